// libFuzzer target for the sensor's answers: the input is every byte the adapter receives, in
// order, and each read takes the next bytes (fewer, or none, once the input runs out: the read
// time-out). On it run the program's dialogues with the sensor as the window and kimbx run them:
// the connect (the identity answer, the readout answer in up to three attempts, the version
// query's answer), the texts and levels shown of the readout answer, what `kimbx read` prints
// of it, the update-mode command and the boot loader dialogue over a firmware of four blocks.
// Writes always succeed; the clock is virtual, so no wait costs time.
#include "cli/report.h"
#include "fuzz/fuzz_support.h"
#include "link/adapter.h"
#include "link/link.h"
#include "link/session.h"
#include "params/display.h"
#include "params/parameter_block.h"
#include "params/readout.h"
#include "platform/clock.h"
#include "platform/sys.h"
#include "update/bootloader.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kPortId = 0x4B494D42;

// One adapter whose received bytes are the input.
class FuzzFtdi : public kimbx::FtdiApi {
public:
    FuzzFtdi(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    kimbx::FtStatus CreateDeviceInfoList(std::uint32_t& n) override {
        n = 1;
        return kimbx::FT_OK;
    }
    kimbx::FtStatus GetPortId(std::uint32_t, std::uint32_t& portId) override {
        portId = kPortId;
        return kimbx::FT_OK;
    }
    kimbx::FtStatus Open(int, kimbx::FtHandle& handle) override {
        handle = 1;
        return kimbx::FT_OK;
    }
    kimbx::FtStatus Close(kimbx::FtHandle) override { return kimbx::FT_OK; }
    kimbx::FtStatus SetBaudRate(kimbx::FtHandle, std::uint32_t) override { return kimbx::FT_OK; }
    kimbx::FtStatus SetDataCharacteristics(kimbx::FtHandle, std::uint8_t, std::uint8_t,
                                           std::uint8_t) override {
        return kimbx::FT_OK;
    }
    kimbx::FtStatus SetFlowControl(kimbx::FtHandle, std::uint16_t, std::uint8_t,
                                   std::uint8_t) override {
        return kimbx::FT_OK;
    }
    kimbx::FtStatus SetTimeouts(kimbx::FtHandle, std::uint32_t, std::uint32_t) override {
        return kimbx::FT_OK;
    }
    kimbx::FtStatus Write(kimbx::FtHandle, const std::uint8_t*, std::uint32_t n,
                          std::uint32_t& written) override {
        written = n;
        return kimbx::FT_OK;
    }
    kimbx::FtStatus Read(kimbx::FtHandle, std::uint8_t* buffer, std::uint32_t n,
                         std::uint32_t& got) override {
        const std::size_t left = size_ - at_;
        got = static_cast<std::uint32_t>(n < left ? n : left);
        if (got) std::memcpy(buffer, data_ + at_, got);
        at_ += got;
        return kimbx::FT_OK;
    }
    kimbx::FtStatus GetStatus(kimbx::FtHandle, std::uint32_t& rx, std::uint32_t& tx,
                              std::uint32_t& events) override {
        rx = static_cast<std::uint32_t>(size_ - at_);
        tx = 0;
        events = 0;
        return kimbx::FT_OK;
    }
    // The bytes that came are the sensor's answers: a purge leaves them for the next read.
    kimbx::FtStatus Purge(kimbx::FtHandle, unsigned) override { return kimbx::FT_OK; }
    kimbx::FtStatus GetBitMode(kimbx::FtHandle, std::uint8_t& pins) override {
        pins = pins_;
        return kimbx::FT_OK;
    }
    kimbx::FtStatus SetBitMode(kimbx::FtHandle, std::uint8_t value, std::uint8_t) override {
        pins_ = value;
        return kimbx::FT_OK;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint8_t pins_ = 0;
};

// The texts and levels the window shows of an answer, and what kimbx read prints of it.
void ShowAnswer(const std::uint8_t* answer, const kimbx::Identity& who) {
    kimbx::ParameterBlock block;
    std::memcpy(block.data(), answer, block.size());
    const kimbx::ParameterFields f = kimbx::DecodeBlock(block);
    FUZZ_CHECK(f.zyklen >= 0 && f.zyklen <= 6);
    const kimbx::ParameterBlock held = kimbx::HeldByControls(block);
    FUZZ_CHECK(kimbx::HeldByControls(held) == held);
    const kimbx::ReadoutAnswer r = kimbx::DecodeReadout(answer);
    const kimbx::InfoTexts texts = kimbx::MakeInfoTexts(r, f.bkr);
    for (const std::string& t : texts.info) FUZZ_CHECK(t.size() < 256);
    (void)kimbx::TemperatureC(r.adcTemp);
    for (int i = 0; i < 3; ++i) (void)kimbx::ChannelPct(r.p[i]);
    (void)kimbx::CyclesInUse(r.status);
    (void)kimbx::VersionText(r.version);
    (void)kimbx::RequiredVersionText(r.managerVersion);
    (void)kimbx::MakeStaticLevels(f.offsetMin, kimbx::SlopeValue(f.steigungMin), f.offsetMax,
                                  kimbx::SlopeValue(f.steigungMax));
    (void)kimbx::MakeDynamicLevel(f.offsetDyn, kimbx::SlopeValue(f.steigungDyn));
    (void)kimbx::MinTimeText(f.minTime);
    for (const int w : f.waitAcq) (void)kimbx::WaitAcqText(w);
    (void)kimbx::TempKompText(f.tempKompFaktor, ',');
    (void)kimbx::cli::ReadoutLines(answer, who, kPortId);
    const std::string json = kimbx::cli::ReadoutJson(answer, who, kPortId);
    cJSON* parsed = cJSON_Parse(json.c_str());
    FUZZ_CHECK(cJSON_IsObject(parsed));
    cJSON_Delete(parsed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzFtdi ftdi(data, size);
    kimbx::VirtualClock clock;
    kimbx::Sys sys(clock);
    kimbx::Adapter adapter(ftdi, sys);
    kimbx::FtHandle handle = 0;
    const std::uint32_t portId = kPortId;
    const bool verbose = (size > 0 && data[0] == 0xAA);
    std::size_t logged = 0;
    const kimbx::LogSink log = [&logged](const std::string& line) {
        FUZZ_CHECK(line.size() < 256);
        ++logged;
    };
    kimbx::Link link(adapter, handle, portId, log, verbose);

    // The connect, with its readout and version query.
    std::uint8_t answer[kimbx::kReadoutLength] = {};
    kimbx::ReadoutResult readout = kimbx::ReadoutResult::Failed;
    kimbx::Identity version;
    kimbx::ConnectSteps steps;
    steps.readout = [&] { readout = kimbx::ReadOut(link, answer); };
    steps.version = [&] { (void)kimbx::QueryVersion(link, version); };
    kimbx::Identity who;
    const kimbx::ConnectResult connected = kimbx::Connect(link, steps, &who);
    if (connected == kimbx::ConnectResult::Connected && readout == kimbx::ReadoutResult::Valid) {
        unsigned sum = 0;
        for (int i = 0; i < kimbx::kReadoutLength - 1; ++i) sum += answer[i];
        FUZZ_CHECK((sum & 0xFF) == answer[kimbx::kReadoutLength - 1]);
        // The window and kimbx read show what a valid answer holds, whatever its bytes are.
        ShowAnswer(answer, version);
    }

    // The update: the command, then the boot loader dialogue over four blocks.
    const kimbx::UpdateModeResult mode = kimbx::EnterUpdateMode(link);
    if (mode == kimbx::UpdateModeResult::Entered) FUZZ_CHECK(handle == 0);
    std::vector<std::uint8_t> image(4 * kimbx::kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    HexRegion application{};
    application.start = 0;
    application.end = static_cast<std::uint32_t>(image.size() - 1);
    application.mask = 0xFFFF;
    application.lowest = 0;
    application.highest = application.end;
    application.data = image.data();
    int blocksSeen = 0, lastBlock = -1;
    kimbx::ProgramReport report;
    report.log = log;
    report.block = [&](int block, int blocks) {
        FUZZ_CHECK(blocks == 4 && block >= 0 && block < blocks && block >= lastBlock);
        lastBlock = block;
        ++blocksSeen;
    };
    const kimbx::ProgramResult programmed =
        kimbx::ProgramOnOwnHandle(adapter, portId, application, report);
    if (programmed == kimbx::ProgramResult::Succeeded) FUZZ_CHECK(lastBlock == 3);
    // Every block is sent at most once more than the repeats allow.
    FUZZ_CHECK(blocksSeen <= 4 * (kimbx::kMaxBlockRepeats + 1));
    FUZZ_CHECK(logged < 1000);
    return 0;
}
