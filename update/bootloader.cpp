/*
 * Switches a sensor into its boot loader and programs the application region into it block by
 * block over an adapter. EnterUpdateMode sends the update-mode command through
 * SendUpdateModeCommand and, once it is answered, closes the link's handle; ProgramOnOwnHandle
 * opens a fresh handle and runs ProgramBlocks. ProgramBlocks starts with a connect handshake,
 * sends BlockCount frames built by MakeBlockFrame, reads an answer byte after each, and finishes
 * with an end frame. ProgramReport's optional callbacks receive progress and can ask for a stop,
 * and each early exit goes through Abort.
 */
#include "update/bootloader.h"

#include "platform/i18n.h"

namespace kimbx {

UpdateModeAnswer SendUpdateModeCommand(Adapter& adapter, FtHandle handle) {
    const Frame request = CommandFrame(kCmdUpdateMode);
    // The three bytes read back after the command are discarded; only the byte after them is the
    // answer.
    std::uint8_t echo[3] = {};
    adapter.AdapterWrite(handle, request.data(), 3);
    adapter.AdapterRead(handle, echo, 3);
    UpdateModeAnswer answer;
    answer.count = adapter.AdapterRead(handle, &answer.byte, 1);
    // Unless exactly one byte was read, byte is 0, while count keeps AdapterRead's result, which
    // may be negative.
    if (answer.count != 1) answer.byte = 0;
    return answer;
}

namespace {

std::uint32_t RegionSize(const HexRegion& r) {
    // No buffer, or an end below start, counts as size 0.
    return r.data == nullptr || r.end < r.start ? 0 : r.end - r.start + 1;
}

} // namespace

int BlockCount(const HexRegion& application) {
    const std::uint32_t size = RegionSize(application);
    if (size == 0) return 0;
    // The offset of the highest stored byte, or 0 if highest lies below start; a region with
    // nothing stored still yields one block.
    const std::uint32_t highest =
        application.highest >= application.start ? application.highest - application.start : 0;
    // Counts the blocks up to and including the one that holds highest, capped at the region's
    // size divided by kBlockSize and rounded up.
    const std::uint32_t blocks = highest / kBlockSize + 1;
    const std::uint32_t most = (size + kBlockSize - 1) / kBlockSize;
    return static_cast<int>(blocks < most ? blocks : most);
}

BlockFrame MakeBlockFrame(const HexRegion& application, int block) {
    BlockFrame f{};
    // The block number goes little-endian into the first two bytes, then come kBlockSize data
    // bytes, and the last byte is the Sum8 of everything before it.
    f[0] = static_cast<std::uint8_t>(block & 0xFF);
    f[1] = static_cast<std::uint8_t>((block >> 8) & 0xFF);
    const std::uint32_t size = RegionSize(application);
    for (int k = 0; k < kBlockSize; ++k) {
        const std::uint32_t offset = static_cast<std::uint32_t>(block) * kBlockSize + k;
        // A block reaching past the region (none does in the sensor's layout) reads as erased.
        f[2 + k] = offset < size ? application.data[offset] : 0xFF;
    }
    f[kBlockFrameSize - 1] = Sum8(f.data(), kBlockFrameSize - 1);
    return f;
}

namespace {

// The dialogue stops: its reason, and, once the boot loader has answered, the warning that the
// sensor now waits in it. Without its answer nothing says the sensor is there.
ProgramResult Abort(const ProgramReport& report, UpdateAbort why, int block,
                    const std::string& reason, bool bootLoaderSeen) {
    if (report.aborted) report.aborted(why, block);
    report.log(Fmt("Fehler: %s", reason.c_str()));
    if (bootLoaderSeen)
        report.log(_("Gerät ist noch im Updatemodus! Verlassen durch Ausschalten!"));
    return ProgramResult::Aborted;
}

} // namespace

ProgramResult ProgramBlocks(Adapter& adapter, FtHandle handle, const HexRegion& application,
                            const ProgramReport& report) {
    // Step messages go to the main log when no step log is given.
    const LogSink& step = report.stepLog ? report.stepLog : report.log;

    step(_("Verbindungsaufbau"));
    const std::uint8_t connect = kBootConnect;
    adapter.AdapterWrite(handle, &connect, 1);
    std::uint8_t reply[2] = {};
    const int first = adapter.AdapterRead(handle, &reply[0], 1);
    const int second = adapter.AdapterRead(handle, &reply[1], 1);
    step(_("Antwort"));
    // The boot loader must send back kBootConnect and then kBootConnectAnswer, each read as a
    // single byte.
    if (first != 1 || second != 1 || reply[0] != kBootConnect || reply[1] != kBootConnectAnswer)
        return Abort(report, UpdateAbort::NoBootLoader, -1,
                     _("Ungültige oder keine Antwort beim Verbindungsaufbau"), false);

    const int blocks = BlockCount(application);
    if (report.connected) report.connected(blocks);

    int repeats = 0;      // of the block being sent
    int totalRepeats = 0; // of the whole run
    // i moves on only when a block is accepted, and a faulty answer resends the same block.
    // repeats resets with each accepted block, so kMaxBlockRepeats + 1 faulty answers in a row
    // abort.
    for (int i = 0; i < blocks;) {
        if (report.stop && report.stop())
            return Abort(report, UpdateAbort::Stopped, i, _("ABBRUCH des Updatevorganges!"), true);
        if (report.block) report.block(i, blocks);
        const BlockFrame frame = MakeBlockFrame(application, i);
        step(Fmt("Block %d von %d", i, blocks));
        adapter.AdapterWrite(handle, frame.data(), kBlockFrameSize);
        std::uint8_t echo[kBlockFrameSize];
        // The read-back of the frame is discarded before the answer byte is read.
        adapter.AdapterRead(handle, echo, kBlockFrameSize);
        std::uint8_t answer = 0;
        const int got = adapter.AdapterRead(handle, &answer, 1);
        step(_("Warte auf Blockprogrammierung:"));
        if (got == 1 && answer == kBlockAccepted) {
            step(_("Block ok"));
            repeats = 0;
            ++i;
        } else if (got == 1 && answer == kBlockFaulty) {
            step(_("Block fehlerhaft!"));
            ++totalRepeats;
            if (++repeats > kMaxBlockRepeats)
                return Abort(report, UpdateAbort::BlockRefused, i,
                             _("ABBRUCH des Updatevorganges!"), true);
        } else {
            // The window shows it as it stands.
            return Abort(report, UpdateAbort::UnknownAnswer, i,
                         report.translateEveryText ? _("Unbekannte Blockantwort")
                                                   : std::string("Unbekannte Blockantwort"),
                         true);
        }
    }

    // Every block is in the sensor; the end frame starts the new program.
    const std::uint8_t end[2] = {kEndFrameByte, kEndFrameByte};
    const int endWritten = adapter.AdapterWrite(handle, end, 2);
    std::uint8_t endEcho[2];
    adapter.AdapterRead(handle, endEcho, 2);

    // When clearLog is given, the final outcome is written to a freshly cleared log.
    if (report.clearLog) report.clearLog();
    if (endWritten == 0) {
        report.log(_("Programmierung erfolgreich!\nBitte neu verbinden!"));
        if (totalRepeats > 0) report.log(Fmt("Wiederholte Blöcke: %d", totalRepeats));
        adapter.sys().MessageBeep(MB_ICONEXCLAMATION);
        return ProgramResult::Succeeded;
    }
    report.log(_("Programmierung fehlgeschlagen!"));
    adapter.sys().MessageBeep(MB_ICONHAND);
    return ProgramResult::Failed;
}

UpdateModeResult EnterUpdateMode(Link& link, const std::function<void()>& opened) {
    // A link that cannot be opened reports NoAdapter without sending anything.
    if (!link.ensureOpen()) {
        link.log(_("-> AUFRUF Updatemodus FEHLGESCHLAGEN!"));
        return UpdateModeResult::NoAdapter;
    }
    if (opened) opened();
    link.log(_("-> schalte Gerät in den Updatemodus !"));
    const UpdateModeAnswer answer = SendUpdateModeCommand(link.adapter, link.handle);
    // A negative count is a read failure, kept apart from count 0, which means no answer came.
    if (answer.count < 0) {
        link.log(_("-> AUFRUF Updatemodus FEHLGESCHLAGEN!"));
        return UpdateModeResult::Failed;
    }
    if (link.verbose) {
        link.clear();
        link.log(Raw("Read: %d, %d", answer.byte, answer.count));
    }
    // A sensor in its operating mode (or none at all) leaves the command unanswered: it has not
    // switched, and nothing may say it has.
    if (answer.count == 0) {
        link.log(_("-> AUFRUF Updatemodus FEHLGESCHLAGEN!"));
        return UpdateModeResult::NotAcknowledged;
    }
    // Once the sensor answers, the handle is closed and zeroed; ProgramOnOwnHandle opens a handle
    // of its own for programming.
    link.adapter.CloseAdapter(link.handle);
    link.handle = 0;
    link.log(_("Updatemodus eingeschaltet!"));
    link.sys().Sleep(333);
    return UpdateModeResult::Entered;
}

ProgramResult ProgramOnOwnHandle(Adapter& adapter, std::uint32_t portId,
                                 const HexRegion& application, const ProgramReport& report,
                                 const std::function<void(ProgramResult)>& finished) {
    const FtHandle boot = adapter.OpenAdapter(portId, kBaud);
    const ProgramResult result = ProgramBlocks(adapter, boot, application, report);
    // finished sees the result while the handle is still open; the handle is closed afterwards,
    // and only when OpenAdapter returned a non-zero handle.
    if (finished) finished(result);
    if (boot != 0) adapter.CloseAdapter(boot);
    return result;
}

} // namespace kimbx
