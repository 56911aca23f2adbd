/*
 * Checks the adapter layer against a simulated FTDI driver: listing adapters by port ID, opening
 * and configuring one, writing, reading, setting CBUS pins and closing, plus the request frames
 * and their checksums. Each test gets a fresh Line whose sim holds the adapters and whose trace
 * records every driver and system call in order, so tests compare calls() with exact strings after
 * clearTrace drops what setup produced. Waits are measured as differences of line.clock in
 * microseconds.
 */
#include "link/adapter.h"
#include "link/frames.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::Line;

namespace {

struct AdapterTest : ::testing::Test {
    Line line;
    // adapter is declared after line because members are built in declaration order and the
    // Adapter is bound to the driver and system objects that line owns.
    Adapter adapter{*line.ftdi, *line.sys};
};

// With no adapter in the simulation the search counts 0, and opening any port ID gives the handle
// 0 that the other tests treat as failure.
TEST_F(AdapterTest, NoAdaptersListsNothingAndOpensNothing) {
    PortList list;
    EXPECT_EQ(adapter.ListAdapters(kSearchCapacity, list), 0);
    EXPECT_EQ(adapter.OpenAdapter(1, kBaud), 0u);
}

TEST_F(AdapterTest, EveryAdapterTheSearchListsCanBeOpened) {
    // 55 adapters with port IDs 100 to 154 exceed the search capacity: the list stops at 50
    // entries, and deviceIndex is the driver's index, here equal to the list position.
    for (std::uint32_t i = 0; i < 55; ++i) line.sim.addAdapter(100 + i);
    PortList list;
    EXPECT_EQ(adapter.ListAdapters(kSearchCapacity, list), 50);
    EXPECT_EQ(list[20].portId, 120u);
    EXPECT_EQ(list[20].deviceIndex, 20);
    // The simulated adapter for port ID id sits at index id - 100; each handle is closed again
    // before the next open.
    for (const std::uint32_t id : {100u, 120u, 121u, 149u}) { // the 1st, 21st, 22nd, 50th
        const FtHandle h = adapter.OpenAdapter(id, kBaud);
        EXPECT_NE(h, 0u) << id;
        EXPECT_TRUE(line.sim.adapter(id - 100).isOpen) << id;
        adapter.CloseAdapter(h);
    }
    EXPECT_EQ(adapter.OpenAdapter(150, kBaud), 0u); // the 51st is not listed either
}

TEST_F(AdapterTest, AnAdapterWhosePortIdCannotBeReadIsSkipped) {
    // The adapter whose port ID cannot be read is left out, so the single entry keeps the driver
    // index 1 rather than its list position 0.
    line.sim.addAdapter(5).portIdFails = true;
    line.sim.addAdapter(6);
    PortList list;
    ASSERT_EQ(adapter.ListAdapters(kSearchCapacity, list), 1);
    EXPECT_EQ(list[0].portId, 6u);
    EXPECT_EQ(list[0].deviceIndex, 1);
}

TEST_F(AdapterTest, DuplicatePortIdOpensTheFirst) {
    line.sim.addAdapter(7);
    line.sim.addAdapter(7);
    // With two adapters reporting port ID 7 the lookup takes the first match, index 0, and leaves
    // the second closed.
    const FtHandle h = adapter.OpenAdapter(7, kBaud);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(line.sim.adapter(0).isOpen);
    EXPECT_FALSE(line.sim.adapter(1).isOpen);
}

TEST_F(AdapterTest, OpenConfiguresTheLineInOrder) {
    line.sim.addAdapter(42);
    line.clearTrace();
    ASSERT_NE(adapter.OpenAdapter(42, kBaud), 0u);
    // After the open by index: 2400 baud from kBaud, 8 data bits with 0 0 for stop bits and
    // parity, no flow control, then a 1500 ms read timeout and 0 for the write timeout.
    const std::vector<std::string> expected = {"FT_CreateDeviceInfoList n=1",
                                               "FT_GetPortId index=0 id=42 status=0",
                                               "FT_Open index=0 status=0",
                                               "FT_SetBaudRate 2400",
                                               "FT_SetDataCharacteristics 8 0 0",
                                               "FT_SetFlowControl 0 0 0",
                                               "FT_SetTimeouts 1500 0"};
    EXPECT_EQ(line.calls(), expected);
    EXPECT_EQ(line.sim.adapter(0).readTimeoutMs, 1500u);
}

TEST_F(AdapterTest, OpenFailureGivesNoHandle) {
    line.sim.addAdapter(42).openFails = true;
    EXPECT_EQ(adapter.OpenAdapter(42, kBaud), 0u);
}

TEST_F(AdapterTest, EnsureOpenColoursTheComboOnlyWhenItOpens) {
    line.sim.addAdapter(42);
    std::vector<bool> colours;
    // comColour reports each open that EnsureAdapterOpen attempts: false for port 43, which has no
    // adapter, true for 42; the third call finds h nonzero and neither opens nor reports.
    adapter.comColour = [&](bool ok) { colours.push_back(ok); };
    FtHandle h = 0;
    adapter.EnsureAdapterOpen(h, 43, kBaud);
    EXPECT_EQ(h, 0u);
    adapter.EnsureAdapterOpen(h, 42, kBaud);
    EXPECT_NE(h, 0u);
    adapter.EnsureAdapterOpen(h, 42, kBaud); // already open: nothing at all
    EXPECT_EQ(colours, (std::vector<bool>{false, true}));
}

TEST_F(AdapterTest, WriteResults) {
    auto& a = line.sim.addAdapter(42);
    const FtHandle h = adapter.OpenAdapter(42, kBaud);
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(adapter.AdapterWrite(h, bytes, 3), 0);
    a.shortWrites = 1;
    EXPECT_EQ(adapter.AdapterWrite(h, bytes, 3), -2); // driver wrote 2 of 3
    a.unplugged = true;
    EXPECT_EQ(adapter.AdapterWrite(h, bytes, 3), -2); // failed and wrote 0: the count wins
    // A zero length gives -1, a code distinct from the short write's -2, and so does a read into a
    // null buffer of length 0.
    EXPECT_EQ(adapter.AdapterWrite(h, bytes, 0), -1);
    EXPECT_EQ(adapter.AdapterRead(h, nullptr, 0), -1);
}

TEST_F(AdapterTest, ReadWaitsForTheEchoOnTheWireAndTimesOutAfter1500ms) {
    line.sim.addAdapter(42);
    const FtHandle h = adapter.OpenAdapter(42, kBaud);
    const std::uint8_t bytes[3] = {1, 2, 3}; // operating mode: echo only
    const std::int64_t t0 = line.clock.nowUs();
    adapter.AdapterWrite(h, bytes, 3);
    std::uint8_t buf[8];
    // The simulated adapter echoes what was written, so the read gets the three bytes after three
    // byte times at 2400 baud.
    EXPECT_EQ(adapter.AdapterRead(h, buf, 3), 3);
    EXPECT_EQ(line.clock.nowUs() - t0, 3 * sim::SimFtdi::byteTimeUs(2400));
    const std::int64_t t1 = line.clock.nowUs();
    // With nothing left to receive, asking for 5 bytes waits out the whole 1500 ms read timeout
    // set at open and returns 0.
    EXPECT_EQ(adapter.AdapterRead(h, buf, 5), 0);
    EXPECT_EQ(line.clock.nowUs() - t1, 1'500'000);
}

// One SetCbusPins case: the simulated pin levels before, the mask passed, and the value expected
// in the FT_SetBitMode call.
struct CbusCase {
    std::uint8_t before;
    std::uint8_t mask;
    std::uint8_t value;
};

class CbusMaskTest : public AdapterTest, public ::testing::WithParamInterface<CbusCase> {};

TEST_P(CbusMaskTest, ChangesOnlyTheSelectedPins) {
    auto& a = line.sim.addAdapter(42);
    const FtHandle h = adapter.OpenAdapter(42, kBaud);
    a.pinLevels = GetParam().before;
    line.clearTrace();
    EXPECT_EQ(adapter.SetCbusPins(h, 0x0F, GetParam().mask), 0);
    char expected[40];
    std::snprintf(expected, sizeof expected, "FT_SetBitMode value=%02X mode=20", GetParam().value);
    // The call makes two traced calls; only the second, FT_SetBitMode, is checked.
    ASSERT_EQ(line.calls().size(), 2u);
    EXPECT_EQ(line.calls()[1], expected);
}

// In each case the expected high nibble is F and the low nibble is the pins before with the mask's
// high-nibble bits cleared and its low-nibble bits set; where both name a pin, setting wins, as
// 0x03 with 0x44 gives 0xF7.
INSTANTIATE_TEST_SUITE_P(Masks, CbusMaskTest,
                         ::testing::Values(CbusCase{0x0F, 0x80, 0xF7}, CbusCase{0x05, 0x80, 0xF5},
                                           CbusCase{0x05, 0x88, 0xFD}, CbusCase{0x0F, 0x40, 0xFB},
                                           CbusCase{0x03, 0x44, 0xF7}, CbusCase{0x0A, 0x00, 0xFA}));

TEST_F(AdapterTest, CbusFailureIsMinusOne) {
    auto& a = line.sim.addAdapter(42);
    const FtHandle h = adapter.OpenAdapter(42, kBaud);
    a.bitModeFails = true;
    EXPECT_EQ(adapter.SetCbusPins(h, 0x0F, 0x80), -1);
}

TEST_F(AdapterTest, CloseWaitsForTheTransmitQueueThen150ms) {
    auto& a = line.sim.addAdapter(42);
    const FtHandle h = adapter.OpenAdapter(42, kBaud);
    // The first three FT_GetStatus calls report a busy transmit queue and cost 3 ms together; the
    // fourth reports tx=0, then come the 150 ms sleep and FT_Close.
    a.txBusyPolls = 3;
    line.clearTrace();
    const std::int64_t t0 = line.clock.nowUs();
    EXPECT_EQ(adapter.CloseAdapter(h), FT_OK);
    EXPECT_EQ(line.clock.nowUs() - t0, 3'000 + 150'000);
    const auto calls = line.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[3], "FT_GetStatus rx=0 tx=0");
    EXPECT_EQ(calls[4], "Sleep 150");
    EXPECT_EQ(calls[5], "FT_Close");
}

TEST_F(AdapterTest, CloseWithFailingStatusDoesNotWait) {
    auto& a = line.sim.addAdapter(42);
    const FtHandle h = adapter.OpenAdapter(42, kBaud);
    // With FT_GetStatus failing, close does not wait on the 100 busy polls; only the 150 ms sleep
    // remains, and the adapter still ends closed.
    a.getStatusFails = true;
    a.txBusyPolls = 100;
    const std::int64_t t0 = line.clock.nowUs();
    adapter.CloseAdapter(h);
    EXPECT_EQ(line.clock.nowUs() - t0, 150'000);
    EXPECT_FALSE(a.isOpen);
}

TEST(Frames, RequestFramesAndSums) {
    // Each request frame's third byte is the low byte of the sum of the first two: 0xF0 + 0xFF =
    // 0x1EF gives 0xEF, and 240 + 23 = 0x107 gives 0x07.
    EXPECT_EQ(CommandFrame(0xF0), (Frame{0xF0, 0xFF, 0xEF}));
    EXPECT_EQ(CommandFrame(0xED), (Frame{0xED, 0xFF, 0xEC}));
    EXPECT_EQ(ReadFrame(0x10), (Frame{0x10, 0xFE, 0x0E}));
    EXPECT_EQ(WriteFrame(200, 5), (Frame{0xC8, 0x05, 0xCD}));
    EXPECT_EQ(WriteFrame(240, 23), (Frame{0xF0, 0x17, 0x07}));
    // An answer passes when its last byte equals the low byte of the sum of those before it: 0x0D
    // + 0x01 + 0x02 + 0x19 = 0x29.
    const std::uint8_t ok[] = {0x0D, 0x01, 0x02, 0x19, 0x29};
    EXPECT_TRUE(AnswerSumOk(ok, 5));
    const std::uint8_t wraps[] = {0xFF, 0xFF, 0x01, 0x00, 0xFF}; // 0x1FF mod 256
    EXPECT_TRUE(AnswerSumOk(wraps, 5));
    const std::uint8_t bad[] = {0x0D, 0x01, 0x02, 0x19, 0x2A};
    EXPECT_FALSE(AnswerSumOk(bad, 5));
}

TEST(Frames, StandardReports) {
    Line line;
    std::vector<std::string> log;
    LogSink sink = [&](const std::string& l) { log.push_back(l); };
    // Together the two reports log four lines starting with a rule of 71 dashes; only the transfer
    // error, which gets the system object, beeps, once with 0x30, the value of MB_ICONEXCLAMATION.
    ReportNoAnswer(sink);
    ReportTransferError(sink, *line.sys);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], std::string(71, '-'));
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{0x30});
    EXPECT_EQ(line.calls().back(), "MessageBeep 30");
}

} // namespace
