// The device dialogues as plain functions on a link, without a window: the connect with its
// steps, the readout's attempts, the verified send, and a front end's request to stop between
// frames (which the window never makes).
#include "link/session.h"
#include "params/readout.h"
#include "params/send.h"
#include "support/fixtures.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace kimbx;

namespace {

// Each dialogue runs on a Link over a simulated adapter with port ID 1001; the Link's stop
// callback reads stop, so a test ends a dialogue by setting it from inside a step callback.
class Dialogue : public ::testing::Test {
protected:
    void SetUp() override {
        // animate false keeps the sensor's live values fixed; clearing the trace afterwards leaves
        // calls() with only what the test causes.
        line.sim.addAdapter(1001, 7).sensor.animate = false;
        line.clearTrace();
    }
    sim::SimSensor& sensor() { return line.sim.adapter(0).sensor; }
    std::vector<std::string> writes() const {
        // Keeps the FT_Write trace lines and returns the bytes after " : ", so a written command
        // frame appears as "F0 FF EF".
        std::vector<std::string> w;
        for (const std::string& c : line.calls())
            if (c.rfind("FT_Write ", 0) == 0) w.push_back(c.substr(c.find(" : ") + 3));
        return w;
    }
    void connect() {
        // ASSERT_EQ needs a void function; after connecting, the log and trace are emptied so
        // later checks see only the dialogue under test.
        ASSERT_EQ(Connect(link, {}), ConnectResult::Connected);
        log.clear();
        line.clearTrace();
    }
    const std::uint8_t* checkReadout() {
        // Gives SendSteps the answer buffer only when ReadOut calls it valid, and null for every
        // other result.
        return ReadOut(link, answer) == ReadoutResult::Valid ? answer : nullptr;
    }

    // line comes first because adapter and link are built from it in declaration order, and link
    // holds handle, portId, verbose and lambdas over this.
    test::Line line;
    Adapter adapter{*line.ftdi, *line.sys};
    FtHandle handle = 0;
    std::uint32_t portId = 1001;
    bool verbose = false;
    bool stop = false;
    std::vector<std::string> log;
    Link link{adapter,
              handle,
              portId,
              [this](const std::string& l) { log.push_back(l); },
              verbose,
              {},
              [this] { return stop; }};
    std::uint8_t answer[256] = {};
};

TEST_F(Dialogue, ConnectRunsItsStepsInOrderWithTheirWaits) {
    std::vector<std::string> steps;
    ConnectSteps s;
    s.input = [&](bool on) { steps.push_back(on ? "input on" : "input off"); };
    s.connected = [&](const Identity& who) { steps.push_back("id " + std::to_string(who.id)); };
    s.readout = [&] { steps.push_back("readout"); };
    s.version = [&] { steps.push_back("version"); };
    Identity who;
    // The input, readout and version steps are test callbacks, so the identity request is the only
    // frame written; firmware 13 and required 25 come from the simulated sensor's answer.
    EXPECT_EQ(Connect(link, s, &who), ConnectResult::Connected);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"input off", "input on", "id 258", "readout", "version"}));
    EXPECT_EQ(who.firmware, 13);
    EXPECT_EQ(who.required, 25);
    const std::vector<std::string> calls = line.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep 250"), 3); // pins, before each step
    EXPECT_EQ(writes(), std::vector<std::string>{"F0 FF EF"});
}

TEST_F(Dialogue, AStopRequestEndsTheConnectBetweenItsSteps) {
    ConnectSteps s;
    bool versionAsked = false;
    s.readout = [&] { stop = true; };
    s.version = [&] { versionAsked = true; };
    // A stop set inside the readout step is seen before the version step, so Connect returns
    // Stopped without calling it.
    EXPECT_EQ(Connect(link, s), ConnectResult::Stopped);
    EXPECT_FALSE(versionAsked);

    stop = true; // asked before the identity request: nothing is sent at all
    line.clearTrace();
    EXPECT_EQ(Connect(link, {}), ConnectResult::Stopped);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Dialogue, ReadoutGivesUpAfterThreeAttemptsOrWhenAskedToStop) {
    connect();
    // Three silent answers use up all three attempts, one request frame each; the failure logs a
    // dashed rule and two lines and beeps once.
    sensor().failNextAnswers(sim::AnswerFault::Silent, 3);
    line.sys->clearBeeps();
    EXPECT_EQ(ReadOut(link, answer), ReadoutResult::Failed);
    EXPECT_EQ(writes().size(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{std::string(71, '-'),
                                             "None or wrong answer of the device!!!",
                                             "Possibly wrong version"}));
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});

    log.clear();
    line.clearTrace();
    sensor().failNextAnswers(sim::AnswerFault::Silent, 3);
    stop = true;
    // A stop takes precedence over the failure report: the first silent attempt ends the readout
    // and nothing is logged.
    EXPECT_EQ(ReadOut(link, answer), ReadoutResult::Stopped);
    EXPECT_EQ(writes().size(), 1u); // no second attempt
    EXPECT_TRUE(log.empty());
}

TEST_F(Dialogue, SendCountsOnlyWhenTheSensorHoldsEveryComparedByte) {
    connect();
    ParameterBlock block{};
    // The block starts as the sensor's first 24 EEPROM bytes, so only bytes 5 and 10 differ from
    // what it holds.
    std::copy_n(sensor().eeprom().begin(), 24, block.begin());
    block[10] = 40;
    block[5] ^= 0xFF; // a carried byte is sent but not compared
    SendSteps steps;
    steps.attemptStarts = [&] { return block; };
    steps.checkReadout = [this] { return checkReadout(); };
    steps.lastReadoutSucceeded = [] { return true; };
    int finalReadouts = 0;
    steps.finalReadout = [&] { ++finalReadouts; };
    // Writes to address 5 are dropped, yet the send succeeds because byte 5 is not compared;
    // address 10 must read back 40.
    sensor().failWritesTo(5, sim::WriteFault::Drop);
    EXPECT_EQ(SendParameterBlock(link, steps), SendResult::Sent);
    EXPECT_EQ(sensor().eeprom()[10], 40);
    EXPECT_EQ(finalReadouts, 1);

    // A byte the sensor keeps otherwise fails all three transfers, and says which.
    log.clear();
    line.clearTrace();
    // Corrupt writes to address 10 store 45 for the 44 sent, so each attempt fails its compare.
    sensor().failWritesTo(10, sim::WriteFault::Corrupt);
    block[10] = 44;
    EXPECT_EQ(SendParameterBlock(link, steps), SendResult::Differs);
    // Each of the three attempts writes 24 byte frames plus the one readout request made through
    // checkReadout, 75 frames in all.
    EXPECT_EQ(writes().size(), 3u * (24 + 1));
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"Mistake while transferring the settings!",
                                        "Adr:10 Send:44 Read:45"}));
    // Still 1: the failed send calls no final readout.
    EXPECT_EQ(finalReadouts, 1);
}

TEST_F(Dialogue, SendStopsBetweenTwoFramesWhenAsked) {
    connect();
    SendSteps steps;
    steps.attemptStarts = [] { return ParameterBlock{}; };
    // byteSent runs after each byte; setting stop at index 5 ends the send before byte 6.
    steps.byteSent = [this](int index) { stop = index == 5; };
    steps.checkReadout = [this] { return checkReadout(); };
    EXPECT_EQ(SendParameterBlock(link, steps), SendResult::Stopped);
    EXPECT_EQ(writes().size(), 6u); // bytes 0 to 5, no check
}

TEST_F(Dialogue, AnUpdateStoppedBetweenBlocksLeavesTheSensorInItsBootLoader) {
    UpdateImage image;
    ASSERT_EQ(LoadUpdateFile(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", image),
              UpdateFileStatus::Loaded);
    connect();
    ASSERT_EQ(EnterUpdateMode(link), UpdateModeResult::Entered);
    // EnterUpdateMode leaves the shared handle at 0; ProgramOnOwnHandle opens the adapter again by
    // portId on its own handle.
    EXPECT_EQ(handle, 0u);
    ProgramReport report;
    std::vector<std::string> steps;
    report.log = [this](const std::string& l) { log.push_back(l); };
    report.stepLog = [&steps](const std::string& l) { steps.push_back(l); };
    // Once block 2 is reported, report.stop answers true, so block 3 is never written.
    report.block = [this](int block, int) { stop = block == 2; };
    report.stop = [this] { return stop; };
    log.clear();
    line.clearTrace();
    EXPECT_EQ(ProgramOnOwnHandle(adapter, portId, image.application(), report),
              ProgramResult::Aborted);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Error: DEMOLITION of the update process!",
                       "Device is still in update mode! Leave it by switching off!"}));
    EXPECT_EQ(steps.front(), "Establishing connection");
    const std::vector<std::string> w = writes();
    EXPECT_EQ(w.size(), 1u + 3u); // the connect byte, blocks 0 to 2
    // The aborted update leaves the sensor in boot mode, as the second log line warns.
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Boot);
}

} // namespace
