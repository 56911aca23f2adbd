/*
 * Runs the connect, disconnect and version dialogues over a Link. The pins come from the handshake
 * functions, then 3-byte command frames whose echo is read and dropped, then a 5-byte answer
 * checked by its last byte. Connect chains EnterConfiguration, RequestIdentity and the front end's
 * steps, checking the stop request between them. ReturnToOperation and QueryVersion stand alone
 * and need only the adapter.
 */
#include "link/session.h"

#include "link/handshake.h"
#include "platform/i18n.h"

namespace kimbx {

namespace {
constexpr int kIdentityLength = 5;
} // namespace

// Minor is split into its tens and units digits, so 2, 50, 1 gives "2.50.1". A minor of 5 would
// give "2.05.1".
std::string ProgramVersionText() {
    return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor / 10) +
           std::to_string(kVersionMinor % 10) + "." + std::to_string(kVersionRelease);
}

Identity DecodeIdentity(const std::uint8_t* a) {
    // The ID is big-endian from bytes 1 and 2, so 0x01, 0x02 gives 258. Byte 4, the sum, is not
    // kept.
    return Identity{a[0], static_cast<std::uint16_t>(a[1] * 256 + a[2]), a[3]};
}

bool EnterConfiguration(Link& link) {
    bool ok = HoldSensorInReset(link.adapter, link.handle);
    // The release runs even when the reset failed, because it comes before "&& ok". The purge then
    // drops whatever the pin changes left in both queues.
    ok = ReleaseIntoConfiguration(link.adapter, link.handle) && ok;
    link.purge();
    return ok;
}

IdentityResult RequestIdentity(Link& link, Identity& who) {
    link.sys().Sleep(50);
    std::uint8_t answer[kIdentityLength] = {};
    // The echo lands in answer and is overwritten by the real answer read just below.
    link.request(CommandFrame(kCmdConnect), answer);
    if (link.adapter.AdapterRead(link.handle, answer, kIdentityLength) < kIdentityLength) {
        link.log(_("NICHT verbunden(1) !"));
        return IdentityResult::NoAnswer;
    }
    if (link.verbose) link.clear();
    // The sum of bytes 0-3, kept to 8 bits, must equal byte 4. For example, 13, 0, 7 and 25 sum to
    // 45.
    unsigned sum = 0;
    for (int i = 0; i < kIdentityLength - 1; ++i) {
        sum += answer[i];
        if (link.verbose) link.log(Raw("#%d -> 0x%02X (%d)", i, answer[i], answer[i]));
    }
    if ((sum & 0xFF) != answer[kIdentityLength - 1]) {
        link.log(_("NICHT verbunden(2) !"));
        return IdentityResult::BadSum;
    }
    who = DecodeIdentity(answer);
    link.log(Fmt("Mit Gerät verbunden. ID: %d", static_cast<int>(who.id)));
    return IdentityResult::Connected;
}

ConnectResult Connect(Link& link, const ConnectSteps& steps, Identity* whoOut) {
    if (!link.ensureOpen()) return ConnectResult::NoAdapter;
    if (steps.input) steps.input(false);
    // Its pin result is not checked. A sensor that did not switch shows up as NoAnswer from the
    // identity request.
    EnterConfiguration(link);
    if (steps.input) steps.input(true);
    if (link.stopped()) return ConnectResult::Stopped;
    Identity who;
    switch (RequestIdentity(link, who)) {
    case IdentityResult::NoAnswer:
        return ConnectResult::NoAnswer;
    case IdentityResult::BadSum:
        return ConnectResult::BadSum;
    case IdentityResult::Connected:
        break;
    }
    if (whoOut) *whoOut = who;
    if (steps.connected) steps.connected(who);
    // A stop here still leaves whoOut filled and the connected step done.
    if (link.stopped()) return ConnectResult::Stopped;
    link.sys().Sleep(250);
    if (steps.readout) steps.readout();
    if (link.stopped()) return ConnectResult::Stopped;
    link.sys().Sleep(250);
    if (steps.version) steps.version();
    return ConnectResult::Connected;
}

bool ReturnToOperation(Link& link) {
    bool pinsSet = HoldSensorInReset(link.adapter, link.handle);
    pinsSet = ReleaseIntoOperation(link.adapter, link.handle) && pinsSet;
    // Only pins that were really set release the sensor into its operating mode.
    if (pinsSet)
        link.log(_("Verbindung getrennt, Gerät im Betriebsmodus !"));
    else
        ReportNoAnswer(link.log);
    return pinsSet;
}

VersionResult QueryVersion(Link& link, Identity& who) {
    if (!link.ensureOpen()) return VersionResult::NoAdapter;
    std::uint8_t answer[kIdentityLength] = {};
    link.request(CommandFrame(kCmdVersion), answer);
    VersionResult result = VersionResult::Valid;
    if (link.adapter.AdapterRead(link.handle, answer, kIdentityLength) < kIdentityLength) {
        ReportNoAnswer(link.log);
        result = VersionResult::NoAnswer;
    } else if (!AnswerSumOk(answer, kIdentityLength)) {
        ReportTransferError(link.log, link.sys());
        result = VersionResult::BadSum;
    } else {
        who = DecodeIdentity(answer);
        link.log(Fmt("Gerät V%d.%d", who.firmware / 10, who.firmware % 10));
        if (ManagerFits(who))
            link.log(Fmt("Manager-Software V%d.%d.x ist kompatibel", kVersionMajor, kVersionMinor));
        else
            link.log(Fmt("Falsche Manager-Software Version, benötige V%d.%d.x !!!",
                         who.required / 10, who.required % 10));
    }
    // Purged on every path, also after a short or bad answer.
    link.purge();
    return result;
}

} // namespace kimbx
