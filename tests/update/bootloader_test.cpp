// The firmware update on the wire: the update-mode command, the block frames, and the whole
// boot loader dialogue against the simulated sensor on the virtual clock.
#include "link/handshake.h"
#include "support/fixtures.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::Line;
using Boot = kimbx::sim::SimBootLoader;

namespace {

// An application image whose highest address written is `highest`: addresses 0..highest hold
// (address * 7 + 1) mod 256, the rest keeps the fill 0xFF.
struct Image {
    explicit Image(std::uint32_t highest) {
        // The region starts out as the application layout's bounds, all set to the layout's fill,
        // so addresses above highest keep that fill.
        const HexRegionLayout& l = kUpdateApplicationRegion;
        hex2bin_region_init(l.start, l.end, l.mask, l.fill, &region);
        // For example, address 0 gets 1, address 37 gets 260 mod 256 = 4, and address 0x40 gets
        // 449 mod 256 = 193.
        for (std::uint32_t a = 0; a <= highest; ++a)
            region.data[a] = static_cast<std::uint8_t>(a * 7 + 1);
        region.lowest = 0;
        // BlockCount and MakeBlockFrame go by highest, so it must name the last address written.
        region.highest = highest;
    }
    ~Image() { hex2bin_region_free(&region); }
    std::vector<std::uint8_t> bytes() const {
        // Copies the whole application area, fill bytes above highest included.
        return std::vector<std::uint8_t>(region.data, region.data + kUpdateApplicationSize);
    }
    HexRegion region{};
};

// A simulated sensor in its configuration dialogue, an adapter open to it, and the report of a
// programming run collected.
class BootLoaderDialogue : public ::testing::Test {
protected:
    void SetUp() override {
        // The sensor must be held in reset and then released before it reaches the configuration
        // dialogue; the assertion stops every test here if that order fails.
        line.sim.addAdapter(1001, 7);
        handle = adapter.OpenAdapter(1001, kBaud);
        ASSERT_NE(handle, 0u);
        HoldSensorInReset(adapter, handle);
        ReleaseIntoConfiguration(adapter, handle);
        ASSERT_EQ(sensor().mode(), sim::SimSensor::Mode::Config);
        // The report callbacks only collect what ProgramBlocks reports; some tests replace
        // clearLog so that the clear shows up in log as a marker.
        report.log = [this](const std::string& l) { log.push_back(l); };
        report.clearLog = [this] { log.clear(); };
        report.connected = [this](int n) { connectedWith.push_back(n); };
        report.block = [this](int i, int) { blocksAnnounced.push_back(i); };
    }
    sim::SimSensor& sensor() { return line.sim.adapter(0).sensor; }
    Boot& boot() { return sensor().bootLoader; }

    // Update-mode command, then a handle of its own for the boot loader, as the window does.
    ProgramResult program(const HexRegion& image) {
        // Clearing the trace and the beeps after reopening leaves writes() and beeps() with the
        // programming run alone, without the update-mode command.
        SendUpdateModeCommand(adapter, handle);
        adapter.CloseAdapter(handle);
        handle = adapter.OpenAdapter(1001, kBaud);
        line.clearTrace();
        line.sys->clearBeeps();
        return ProgramBlocks(adapter, handle, image, report);
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> w;
        for (const std::string& c : line.calls())
            if (c.rfind("FT_Write", 0) == 0) w.push_back(c);
        return w;
    }
    std::size_t index(const std::string& text) const {
        // Returns log.size() when the text is missing, so a following bounds assertion fails
        // instead of reading past the end.
        return static_cast<std::size_t>(std::find(log.begin(), log.end(), text) - log.begin());
    }

    Line line;
    Adapter adapter{*line.ftdi, *line.sys};
    FtHandle handle = 0;
    ProgramReport report;
    std::vector<std::string> log;
    std::vector<int> connectedWith;
    std::vector<int> blocksAnnounced;
};

using Lines = std::vector<std::string>;
const std::string kStillInBootLoader = "Device is still in update mode! Leave it by switching off!";

// ---- the update-mode command

TEST_F(BootLoaderDialogue, UpdateModeCommandSwitchesTheSensorToItsBootLoader) {
    // Emptied so calls() holds just this command's exchange: three bytes written, their echo, then
    // one answer byte.
    line.clearTrace();
    const UpdateModeAnswer a = SendUpdateModeCommand(adapter, handle);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.byte, 0xEA);
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Boot);
    EXPECT_EQ(line.calls(), (Lines{"FT_Write n=3 written=3 : EA FF E9",
                                   "FT_Read n=3 got=3 : EA FF E9", "FT_Read n=1 got=1 : EA"}));
}

TEST_F(BootLoaderDialogue, UpdateModeCommandReportsSilenceAndDriverFailure) {
    sensor().failNextAnswers(sim::AnswerFault::Silent);
    const std::int64_t t0 = line.clock.nowUs();
    UpdateModeAnswer a = SendUpdateModeCommand(adapter, handle);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.byte, 0);
    // echo of 3 bytes, then the read time-out
    EXPECT_EQ(line.clock.nowUs() - t0, 3 * sim::SimFtdi::byteTimeUs(2400) + 1'500'000);
    // A driver that fails is reported as -1, unlike 0 for a sensor that stays silent.
    line.sim.adapter(0).unplugged = true;
    a = SendUpdateModeCommand(adapter, handle);
    EXPECT_EQ(a.count, -1);
}

// ---- block count and frames

TEST(BlockFrames, BlockCountFollowsTheHighestAddressWritten) {
    // Each block holds 64 bytes and the count is (highest + 1) / 64 rounded up: 0x3F gives 1, 0x40
    // gives 2, 0x39BF gives 0x39C0 / 64 = 231, 0x39FF gives 232.
    const std::pair<std::uint32_t, int> cases[] = {{0x0000, 1}, {0x003F, 1},   {0x0040, 2},
                                                   {0x007F, 2}, {0x39BF, 231}, {0x39FF, 232}};
    for (const auto& [highest, blocks] : cases) {
        Image image(highest);
        EXPECT_EQ(BlockCount(image.region), blocks) << std::hex << highest;
    }
}

TEST(BlockFrames, NumberLowByteFirstAndTheSumOfAllBytesBefore) {
    Image erased(0);
    // Image(0) put 1 at address 0; setting it back to fill makes block 0 all 0xFF.
    erased.region.data[0] = 0xFF;
    const BlockFrame f0 = MakeBlockFrame(erased.region, 0);
    EXPECT_EQ(f0[0], 0x00);
    EXPECT_EQ(f0[1], 0x00);
    EXPECT_TRUE(std::all_of(f0.begin() + 2, f0.begin() + 66, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(f0[66], 0xC0); // 64 x 0xFF = 0x3FC0

    Image image(0x39FF);
    const BlockFrame f = MakeBlockFrame(image.region, 231);
    EXPECT_EQ(f[0], 231);
    EXPECT_EQ(f[1], 0);
    // Block 231's data starts at 231 * 64 = 0x39C0 and fills frame bytes 2 through 65.
    EXPECT_EQ(f[2], image.region.data[231 * 64]);
    EXPECT_EQ(f[65], image.region.data[231 * 64 + 63]);
    unsigned sum = 0;
    for (int k = 0; k < 66; ++k) sum += f[k];
    // The last frame byte is the low byte of the sum of the 66 bytes before it.
    EXPECT_EQ(f[66], sum & 0xFF);
    EXPECT_EQ(MakeBlockFrame(image.region, 0x1234)[0], 0x34); // low byte first
    EXPECT_EQ(MakeBlockFrame(image.region, 0x1234)[1], 0x12);
}

// ---- the dialogue

TEST_F(BootLoaderDialogue, FullImageOf232Blocks) {
    Image image(0x39FF);
    const std::int64_t t0 = line.clock.nowUs();
    line.clearTrace();
    // Done by hand rather than with program() so the update-mode command's time (t0 to t1) is kept
    // apart from the programming run.
    SendUpdateModeCommand(adapter, handle);
    adapter.CloseAdapter(handle);
    handle = adapter.OpenAdapter(1001, kBaud);
    report.clearLog = [this] { log.push_back("<cleared>"); };
    const std::int64_t t1 = line.clock.nowUs();
    EXPECT_EQ(ProgramBlocks(adapter, handle, image.region, report), ProgramResult::Succeeded);
    const std::int64_t byte = sim::SimFtdi::byteTimeUs(2400);
    // connect 2 bytes, 232 x (67 + 1), end frame 2: nothing else takes time
    EXPECT_EQ(line.clock.nowUs() - t1, (2 + 232 * 68 + 2) * byte);
    EXPECT_GT(t1 - t0, 0);

    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 6),
              (Lines{"Establishing connection", "Answer", "Block 0 from 232",
                     "Waiting for block programming:", "Block ok", "Block 1 from 232"}));
    EXPECT_EQ(Lines(log.end() - 5, log.end()),
              (Lines{"Block 231 from 232", "Waiting for block programming:", "Block ok",
                     "<cleared>", "Programming successfully! \nPlease, anew connect!"}));
    EXPECT_EQ(connectedWith, std::vector<int>{232});
    ASSERT_EQ(blocksAnnounced.size(), 232u);
    EXPECT_EQ(blocksAnnounced.front(), 0);
    EXPECT_EQ(blocksAnnounced.back(), 231);
    // A successful run beeps once, with the exclamation sound.
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});

    const auto& memory = boot().programMemory();
    EXPECT_TRUE(
        std::equal(memory.begin(), memory.begin() + kUpdateApplicationSize, image.region.data));
    EXPECT_EQ(boot().programStarts(), 1);
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Operating);
    const Lines w = writes();
    EXPECT_EQ(w.front(), "FT_Write n=3 written=3 : EA FF E9");
    EXPECT_EQ(w[1], "FT_Write n=1 written=1 : B5");
    EXPECT_EQ(w.back(), "FT_Write n=2 written=2 : FF FF");
    // The trace was cleared before the update-mode command, so it adds to the connect byte, the
    // 232 frames and the end frame.
    EXPECT_EQ(w.size(), 3u + 232u);
}

// The simulated line's convention: a sensor reports the version its new program was built for
// (the image's text "KIMBX-FW V1.4") once that program runs; an image without it, or one that
// never starts, leaves the version as it was.
TEST_F(BootLoaderDialogue, TheSensorReportsTheVersionItsNewProgramWasBuiltFor) {
    sensor().firmwareVersion = 12;
    // Highest 0x40 holds only the computed pattern, so no version text is found.
    Image plain(0x40);
    EXPECT_EQ(program(plain.region), ProgramResult::Succeeded);
    EXPECT_EQ(sensor().firmwareVersion, 12);

    Image marked(0x80);
    const char mark[] = "KIMBX-FW V1.4";
    // The mark is copied without its terminating zero, inside the image's two or three blocks.
    std::copy(mark, mark + sizeof mark - 1, marked.region.data + 0x50);
    // The first run left the sensor running its new program, so it is brought back into
    // configuration before the second.
    HoldSensorInReset(adapter, handle);
    ReleaseIntoConfiguration(adapter, handle);
    EXPECT_EQ(program(marked.region), ProgramResult::Succeeded);
    EXPECT_EQ(sensor().firmwareVersion, 14);

    // The version is found inside surrounding text; "V2.0" gives 20, while a missing minor digit,
    // a non-digit or a comma gives none.
    const struct {
        std::string text;
        std::optional<std::uint8_t> version;
    } cases[] = {{"..KIMBX-FW V2.0..", 20},
                 {"KIMBX-FW V1", std::nullopt},
                 {"KIMBX-FW Vx.3", std::nullopt},
                 {"KIMBX-FW V1,3", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(sim::SimSensor::ImageVersion(reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                               c.text.size()),
                  c.version)
            << c.text;
}

TEST_F(BootLoaderDialogue, HighestAddress0x40SendsTwoBlocks) {
    Image image(0x40);
    EXPECT_EQ(program(image.region), ProgramResult::Succeeded);
    const Lines w = writes();
    // program() cleared the trace after the update-mode command, so the four writes are the
    // connect byte, blocks 0 and 1, and the end frame.
    ASSERT_EQ(w.size(), 4u);
    // block 1 carries the one byte at 0x40 and 63 bytes of fill
    const BlockFrame f1 = MakeBlockFrame(image.region, 1);
    EXPECT_EQ(f1[2], image.region.data[0x40]);
    EXPECT_EQ(f1[3], 0xFF);
    EXPECT_EQ(w[2], "FT_Write n=67 written=67 : " + Trace::hexBytes(f1.data(), 67));
    EXPECT_EQ(boot().blocksReceived(), (std::vector<int>{0, 1}));
    EXPECT_EQ(boot().programMemory()[0x40], image.region.data[0x40]);
    EXPECT_EQ(boot().programMemory()[0x41], 0xFF); // erased by the boot loader, never written
    EXPECT_EQ(log.back(), "Programming successfully! \nPlease, anew connect!");
}

TEST_F(BootLoaderDialogue, BlockAnsweredFaultyOnceIsSentAgainAndTheRunSucceeds) {
    // 0x200 bytes / 64 = 8 blocks, numbered 0 to 7.
    Image image(0x1FF); // 8 blocks
    boot().failBlock(5, Boot::BlockFault::FaultyOnce);
    boot().failBlock(6, Boot::BlockFault::FaultyOnce);
    report.clearLog = [this] { log.push_back("<cleared>"); };
    EXPECT_EQ(program(image.region), ProgramResult::Succeeded);
    const std::size_t first = index("Block 5 from 8");
    ASSERT_LT(first + 7, log.size());
    EXPECT_EQ(
        Lines(log.begin() + first, log.begin() + first + 7),
        (Lines{"Block 5 from 8", "Waiting for block programming:", "Block failed!",
               "Block 5 from 8", "Waiting for block programming:", "Block ok", "Block 6 from 8"}));
    // Each block answered faulty once is sent twice, so blocks 5 and 6 each appear two times in
    // ten frames.
    EXPECT_EQ(boot().blocksReceived(), (std::vector<int>{0, 1, 2, 3, 4, 5, 5, 6, 6, 7}));
    EXPECT_EQ(blocksAnnounced, (std::vector<int>{0, 1, 2, 3, 4, 5, 5, 6, 6, 7}));
    EXPECT_EQ(writes().back(), "FT_Write n=2 written=2 : FF FF");
    // The repeat count is logged after the success message, and only when blocks were repeated.
    EXPECT_EQ(Lines(log.end() - 3, log.end()),
              (Lines{"<cleared>", "Programming successfully! \nPlease, anew connect!",
                     "Repeated blocks: 2"}));
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});
    EXPECT_TRUE(
        std::equal(image.region.data, image.region.data + 0x200, boot().programMemory().begin()));
}

// Every way the dialogue stops early: the reason, the warning, no end frame, no beep, and the
// sensor left waiting in its boot loader.
struct AbortCase {
    const char* name;
    std::function<void(Boot&)> fault;
    std::string reason;
    // Frames counted by their 67-byte writes; connect and end frames are not.
    long blockFrames; // block frames written before the abort
    bool connected;
};

class BootLoaderAborts : public BootLoaderDialogue,
                         public ::testing::WithParamInterface<AbortCase> {};

TEST_P(BootLoaderAborts, LeaveTheSensorInItsBootLoader) {
    const AbortCase& c = GetParam();
    c.fault(boot());
    Image image(0x1FF);
    EXPECT_EQ(program(image.region), ProgramResult::Aborted);
    // Only a boot loader that has answered is said to hold the sensor.
    const Lines ending =
        c.connected ? Lines{c.reason, kStillInBootLoader} : Lines{"Answer", c.reason};
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.end() - 2, log.end()), ending);
    const Lines w = writes();
    EXPECT_EQ(std::count_if(w.begin(), w.end(),
                            [](const std::string& s) { return s.rfind("FT_Write n=67", 0) == 0; }),
              c.blockFrames);
    // Without an end frame the simulated boot loader never starts the program, which the mode and
    // programStarts checks confirm.
    EXPECT_NE(w.back(), "FT_Write n=2 written=2 : FF FF");
    EXPECT_EQ(connectedWith.empty(), !c.connected);
    EXPECT_TRUE(line.sys->beeps().empty());
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Boot);
    EXPECT_EQ(boot().programStarts(), 0);
}

// A fault at block 3 still sees blocks 0 to 3 written, four frames; an always-faulty block 3 adds
// its kMaxBlockRepeats repeats, while connect faults send no frame and report no connection.
INSTANTIATE_TEST_SUITE_P(
    Faults, BootLoaderAborts,
    ::testing::Values(
        AbortCase{"Answer01", [](Boot& b) { b.failBlock(3, Boot::BlockFault::UnknownAnswer); },
                  "Error: Unbekannte Blockantwort", 4, true},
        AbortCase{"NoAnswer", [](Boot& b) { b.failBlock(3, Boot::BlockFault::Silent); },
                  "Error: Unbekannte Blockantwort", 4, true},
        AbortCase{"AlwaysFaulty", [](Boot& b) { b.failBlock(3, Boot::BlockFault::FaultyAlways); },
                  "Error: DEMOLITION of the update process!", 3 + 1 + kMaxBlockRepeats, true},
        AbortCase{"ConnectAnsweredC4",
                  [](Boot& b) { b.connectFault = Boot::ConnectFault::WrongAnswer; },
                  "Error: Invalid or no answer with the connecting", 0, false},
        AbortCase{"ConnectSilent", [](Boot& b) { b.connectFault = Boot::ConnectFault::Silent; },
                  "Error: Invalid or no answer with the connecting", 0, false}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

TEST_F(BootLoaderDialogue, FaultyAlwaysGivesUpAfterTenRepeats) {
    // Highest 0x7F gives two blocks, so block 1 is the one that keeps failing.
    Image image(0x7F);
    boot().failBlock(1, Boot::BlockFault::FaultyAlways);
    EXPECT_EQ(program(image.region), ProgramResult::Aborted);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Block 1 from 2"), 1 + kMaxBlockRepeats);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Block failed!"), 1 + kMaxBlockRepeats);
}

TEST_F(BootLoaderDialogue, NoHandleAbortsAtTheConnect) {
    Image image(0x7F);
    SendUpdateModeCommand(adapter, handle);
    // Handle 0 stands for no open adapter; the run stops at the connect with the same reason as a
    // connect fault.
    EXPECT_EQ(ProgramBlocks(adapter, 0, image.region, report), ProgramResult::Aborted);
    EXPECT_EQ(log, (Lines{"Establishing connection", "Answer",
                          "Error: Invalid or no answer with the connecting"}));
}

// ---- the simulated boot loader on its own

std::vector<std::uint8_t> Feed(Boot& b, const std::vector<std::uint8_t>& bytes, std::int64_t& t) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t x : bytes) {
        // Each byte moves the time forward by 4167 before it reaches the boot loader, so a run of
        // bytes looks like a steady stream without long gaps.
        t += 4167;
        for (std::uint8_t a : b.receive(x, t)) out.push_back(a);
    }
    return out;
}

// Built like MakeBlockFrame (number low byte first, 64 bytes of fill, sum byte); a nonzero
// sumOffset spoils the sum, for example 1 makes it one too high.
std::vector<std::uint8_t> Frame(int block, std::uint8_t fill, int sumOffset = 0) {
    std::vector<std::uint8_t> f(67, fill);
    f[0] = static_cast<std::uint8_t>(block & 0xFF);
    f[1] = static_cast<std::uint8_t>(block >> 8);
    unsigned sum = 0;
    for (int k = 0; k < 66; ++k) sum += f[static_cast<std::size_t>(k)];
    f[66] = static_cast<std::uint8_t>(sum + static_cast<unsigned>(sumOffset));
    return f;
}

TEST(SimBootLoader, ChecksFramesAndStartsTheProgramAtTheEndFrame) {
    Boot b;
    // 0x3A00 is 232 * 64, the first address above the highest block, captured before the run to
    // show it is never touched.
    const auto upper =
        std::vector<std::uint8_t>(b.programMemory().begin() + 0x3A00, b.programMemory().end());
    std::int64_t t = 0;
    b.enter();
    EXPECT_TRUE(Feed(b, {0x12, 0xEA}, t).empty()); // nothing but the connect byte counts
    // The connect byte is answered with 0xC5 and erases the program memory.
    EXPECT_EQ(Feed(b, {0xB5}, t), std::vector<std::uint8_t>{0xC5});
    EXPECT_EQ(b.programMemory()[0], 0xFF); // the old program is erased
    EXPECT_EQ(Feed(b, Frame(2, 0x11, 1), t), std::vector<std::uint8_t>{0xFF}); // bad sum
    EXPECT_EQ(b.programMemory()[128], 0xFF);
    EXPECT_EQ(Feed(b, Frame(232, 0x11), t), std::vector<std::uint8_t>{0xFF}); // beyond
    // Block 2 covers addresses 128 to 191, so 192 keeps its erased 0xFF.
    EXPECT_EQ(Feed(b, Frame(2, 0x11), t), std::vector<std::uint8_t>{0x00});
    EXPECT_EQ(b.programMemory()[128], 0x11);
    EXPECT_EQ(b.programMemory()[191], 0x11);
    EXPECT_EQ(b.programMemory()[192], 0xFF);
    EXPECT_FALSE(b.finished());
    // Two 0xFF bytes end the dialogue with no answer and start the program once.
    EXPECT_TRUE(Feed(b, {0xFF, 0xFF}, t).empty());
    EXPECT_TRUE(b.finished());
    EXPECT_EQ(b.programStarts(), 1);
    // Rejected frames are recorded too, both the one with the bad sum and the one beyond the last
    // block.
    EXPECT_EQ(b.blocksReceived(), (std::vector<int>{2, 232, 2}));
    EXPECT_TRUE(std::equal(upper.begin(), upper.end(), b.programMemory().begin() + 0x3A00));
}

TEST(SimBootLoader, AQuietLineStartsTheFrameAnewAndALongOneNeedsANewConnect) {
    Boot b;
    std::int64_t t = 0;
    b.enter();
    Feed(b, {0xB5}, t);
    const auto frame = Frame(0, 0x22);
    // Thirty bytes of a frame, then a quiet gap; the whole frame sent afterwards is taken as a
    // fresh frame and accepted.
    Feed(b, std::vector<std::uint8_t>(frame.begin(), frame.begin() + 30), t);
    t += 200'000; // the rest of the frame is lost; a whole frame follows
    EXPECT_EQ(Feed(b, frame, t), std::vector<std::uint8_t>{0x00});
    // A much longer gap drops the connection, so the next frame gets no answer until a new connect
    // byte.
    t += 2'000'000;
    EXPECT_TRUE(Feed(b, frame, t).empty()); // waits for the connect byte again
    EXPECT_EQ(Feed(b, {0xB5}, t), std::vector<std::uint8_t>{0xC5});
}

} // namespace
