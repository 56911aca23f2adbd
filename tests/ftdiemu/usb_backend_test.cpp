// The libftdi1 backend against the emulated FT232R: the real libftdi1 drives the emulator in
// place of libusb, with the simulated sensor behind the chip. CTest starts this program with
// the emulator in LD_PRELOAD.
#include "ftdiemu/ftdiemu.h"
#include "link/adapter.h"
#include "link/handshake.h"
#include "platform/ftdi_usb.h"
#include "platform/i18n.h"
#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "ui_formmain.h"
#include "update/bootloader.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <ftdi.h>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kimbx::test {
namespace {

ftdiemu::Emulator* Emulator() {
    using Entry = ftdiemu::Emulator* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, "kimbx_ftdiemu"));
    return entry ? entry() : nullptr;
}

std::uint32_t SerialPortId(const std::string& serial) {
    return fnv1a32("sn:" + serial);
}

template <typename T> int Count(const std::vector<T>& v, const T& x) {
    return static_cast<int>(std::count(v.begin(), v.end(), x));
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& head) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
}

// What the chip notices as wrong (see ftdiemu.h); none of it may happen in a sound run.
std::vector<std::string> Problems(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events)
        for (const char* p : {"sensor cannot read", "unsupported", "without", "asynchronous",
                              "not yet sent", "closed with"})
            if (e.find(p) != std::string::npos) out.push_back(e);
    return out;
}

// The USB line: virtual clock, trace, the libftdi1 backend (traced).
struct UsbLine {
    UsbLine() {
        tracePath = dir.filePath("trace.txt").toStdString();
        trace = std::make_unique<Trace>(clock, tracePath);
        sys = std::make_unique<Sys>(clock, trace.get());
        usb = std::make_unique<UsbFtdi>(clock);
        ftdi = std::make_unique<TracingFtdi>(*usb, *trace);
    }
    std::vector<std::string> calls() const { return TraceCalls(tracePath); }
    void clearTrace() { std::ofstream(tracePath, std::ios::trunc).close(); }

    VirtualClock clock;
    QTemporaryDir dir;
    std::string tracePath;
    std::unique_ptr<Trace> trace;
    std::unique_ptr<Sys> sys;
    std::unique_ptr<UsbFtdi> usb;
    std::unique_ptr<TracingFtdi> ftdi;
};

class UsbBackend : public ::testing::Test {
protected:
    void SetUp() override {
        emu = Emulator();
        ASSERT_NE(emu, nullptr) << "the emulator is not loaded: run with LD_PRELOAD="
                                << KIMBX_FTDIEMU_PRELOAD << " (CTest does)";
        emu->reset();
        emu->setListReversed(false);
        emu->useClock(&line.clock);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    }

    void TearDown() override {
        windows.reset();
        line.ftdi.reset();
        line.usb.reset();
        if (emu) {
            // Everything libftdi took from libusb was given back.
            EXPECT_EQ(emu->openHandles(), 0);
            EXPECT_EQ(emu->contexts(), 0);
            EXPECT_EQ(emu->deviceReferences(), 0);
            emu->useClock(nullptr);
        }
    }

    ftdiemu::Chip& addChip(const std::string& serial, std::vector<std::uint8_t> ports = {1},
                           std::uint32_t seed = 7) {
        ftdiemu::Chip& chip = emu->addChip({serial, 1, std::move(ports), seed});
        chip.sensor().animate = false;
        return chip;
    }

    void build() {
        windows = std::make_unique<Windows>(Services{*line.ftdi, *line.sys, dialogs, {}});
        form = &windows->form1;
        form->show();
        QCoreApplication::processEvents();
    }

    QStringList logLines() const {
        const QString text = form->ui->Memo1->toPlainText();
        return text.isEmpty() ? QStringList() : text.split('\n');
    }

    std::int64_t nowMs() { return line.clock.nowUs() / 1000; }

    ftdiemu::Emulator* emu = nullptr;
    QTemporaryDir config;
    UsbLine line;
    ScriptedDialogs dialogs;
    std::unique_ptr<Windows> windows;
    TForm1* form = nullptr;
};

// ------------------------------------------------------------------ the program's own start

// KIMBX_ADAPTER unset or "usb": the program's runtime takes the libftdi1 backend, and the
// port search at start-up lists the emulated adapter with the hash of its serial number.
TEST_F(UsbBackend, TheProgramFindsTheAdapterWithItsPortId) {
    emu->useClock(nullptr); // the program's own clock is the real one
    const std::string trace = config.filePath("program-trace.txt").toStdString();
    for (const char* kind : {static_cast<const char*>(nullptr), "usb"}) {
        SCOPED_TRACE(kind ? kind : "(unset)");
        emu->reset();
        emu->addChip({"A50285BI", 3, {2, 4}, 1});
        if (kind)
            setenv("KIMBX_ADAPTER", kind, 1);
        else
            unsetenv("KIMBX_ADAPTER");
        setenv("KIMBX_TRACE", trace.c_str(), 1);
        std::remove(trace.c_str());
        {
            Runtime runtime;
            EXPECT_FALSE(runtime.simulated);
            Windows program(ProgramServices(runtime, dialogs));
            program.form1.show();
            QCoreApplication::processEvents();
            const QStringList log = program.form1.ui->Memo1->toPlainText().split('\n');
            const auto id = QString::number(SerialPortId("A50285BI"));
            EXPECT_TRUE(log.contains("1 Ports found:")) << log.join('\n').toStdString();
            EXPECT_TRUE(log.contains("1. port-ID: " + id)) << log.join('\n').toStdString();
            EXPECT_EQ(program.form1.ui->cbCom->currentText(), id);
            program.form1.close();
        }
        const auto calls = TraceCalls(trace);
        EXPECT_EQ(Count(calls, std::string("FT_CreateDeviceInfoList n=1")), 1);
        EXPECT_EQ(Count(calls, "FT_GetPortId index=0 id=" +
                                   std::to_string(SerialPortId("A50285BI")) + " status=0"),
                  1);
    }
    unsetenv("KIMBX_TRACE");
    unsetenv("KIMBX_ADAPTER");
}

// ------------------------------------------------------------------ a whole session

struct Session {
    std::vector<std::string> calls;
    QStringList log;
};

// Port search, connect (with its quiet readout and the version query), a readout, sending the
// settings with their check, disconnect, and closing the window, on a registry of its own.
Session RunSession(FtdiApi& ftdi, Sys& sys, const std::string& tracePath) {
    QTemporaryDir config;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    ScriptedDialogs dialogs;
    dialogs.answers = {true}; // transfer all settings: yes
    Session s;
    {
        Windows windows(Services{ftdi, sys, dialogs, {}});
        TForm1& form = windows.form1;
        form.show();
        QCoreApplication::processEvents();
        form.bbConnectClick();
        form.bbReadClick();
        form.bbSendClick();
        form.bbDisconnectClick();
        s.log = form.ui->Memo1->toPlainText().split('\n');
        form.close();
    }
    s.calls = TraceCalls(tracePath);
    return s;
}

// The same session through libftdi1 and the emulated chip as through the simulated adapter:
// the same driver calls with the same results and bytes, the same log. The chip saw 2400 baud
// 8N1 without flow control, the CBUS values of the connect and disconnect sequences, both
// purges for every purge of the program, and the serial driver came back at the end.
TEST_F(UsbBackend, SessionRunsAsAgainstTheSimulatedAdapter) {
    const std::string serial = "FT6ZK3QX";
    ftdiemu::Chip& chip = emu->addChip({serial, 1, {3}, 11});
    const Session usb = RunSession(*line.ftdi, *line.sys, line.tracePath);

    Line simLine;
    simLine.sim.addAdapter(SerialPortId(serial), 11);
    const Session sim = RunSession(*simLine.ftdi, *simLine.sys, simLine.tracePath);

    // Each backend tells its own adapter's serial number and description (the port search asks
    // for them, for the sensor history); everything else is the same.
    auto sameButTheAdapterStrings = [](std::vector<std::string> calls) {
        for (std::string& c : calls)
            if (c.rfind("FT_GetDeviceInfoDetail", 0) == 0)
                c = c.substr(0, c.find(" serial=")) + c.substr(c.rfind(" status="));
        return calls;
    };
    EXPECT_EQ(Count(usb.calls, "FT_GetDeviceInfoDetail index=0 serial=" + serial +
                                   " description=FT232R USB UART status=0"),
              1);
    EXPECT_EQ(sameButTheAdapterStrings(usb.calls), sameButTheAdapterStrings(sim.calls));
    EXPECT_EQ(usb.log, sim.log);
    // The session did what it should: the answers came and the transfer was confirmed.
    EXPECT_GE(Matching(usb.calls, "FT_Read n=75 got=75 : ").size(), 4u);
    EXPECT_TRUE(usb.log.contains("The settings were transferred!"));
    EXPECT_TRUE(usb.log.contains("Connection closed, device in operating mode!"));
    EXPECT_EQ(chip.sensor().mode(), sim::SimSensor::Mode::Operating);

    std::vector<std::string> events;
    for (const std::string& e : chip.events())
        if (e != "open" && e != "close") events.push_back(e);
    EXPECT_EQ(Problems(events), std::vector<std::string>{});
    // libftdi's open resets the chip and sets 9600 baud; then the program's configuration.
    const std::vector<std::string> opening = {"kernel driver detached",
                                              "interface claimed",
                                              "reset",
                                              "baud 9600",
                                              "baud 2400",
                                              "line 8N1",
                                              "flow control off"};
    ASSERT_GE(events.size(), opening.size());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 7), opening);
    std::vector<std::string> bitModes;
    for (const char* value : {"F7", "F3", "FB", "FF", "F7", // connect
                              "F7", "F3", "F7"})            // disconnect
        bitModes.push_back(std::string("bit mode 20 value ") + value);
    EXPECT_EQ(Matching(events, "bit mode"), bitModes);
    EXPECT_EQ(Matching(events, "baud"), (std::vector<std::string>{"baud 9600", "baud 2400"}));
    const int purges = Count(usb.calls, std::string("FT_Purge mask=3"));
    EXPECT_GT(purges, 5);
    EXPECT_EQ(Count(events, std::string("purge receive")), purges);
    EXPECT_EQ(Count(events, std::string("purge transmit")), purges);
    const std::vector<std::string> closing = {"interface released", "kernel driver attached"};
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()), closing);
    EXPECT_TRUE(chip.kernelDriverAttached());
    EXPECT_EQ(chip.baud(), 2400.0);
}

// ------------------------------------------------------------------ the baud rate

// libftdi multiplies the rate by four once a bit mode is on; plain libftdi would put 9600 baud
// on the line after the CBUS mode. The backend sets 2400 whatever the order, and the sensor
// still answers.
TEST_F(UsbBackend, BaudRateSetAfterTheCbusModeStays2400) {
    ftdiemu::Chip& chip = addChip("KX000001");
    {
        ftdi_context* ctx = ftdi_new();
        ASSERT_EQ(ftdi_usb_open_desc(ctx, 0x0403, 0x6001, nullptr, "KX000001"), 0);
        ASSERT_EQ(ftdi_set_bitmode(ctx, 0xF7, BITMODE_CBUS), 0);
        ASSERT_EQ(ftdi_set_baudrate(ctx, 2400), 0);
        EXPECT_EQ(chip.baud(), 9600.0); // what the backend must not let happen
        ftdi_usb_close(ctx);
        ftdi_free(ctx);
    }
    Adapter adapter(*line.ftdi, *line.sys);
    const FtHandle h = adapter.OpenAdapter(SerialPortId("KX000001"), 2400);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(HoldSensorInReset(adapter, h));
    ASSERT_TRUE(ReleaseIntoConfiguration(adapter, h));
    chip.clearEvents();
    EXPECT_EQ(line.ftdi->SetBaudRate(h, 2400), FT_OK);
    EXPECT_EQ(chip.events(), std::vector<std::string>{"baud 2400"});
    const std::uint8_t request[3] = {0xF0, 0xFF, 0xEF};
    std::uint8_t answer[8] = {};
    EXPECT_EQ(adapter.AdapterWrite(h, request, 3), 0);
    EXPECT_EQ(adapter.AdapterRead(h, answer, 8), 8);
    EXPECT_EQ(std::vector<std::uint8_t>(answer + 3, answer + 8),
              (std::vector<std::uint8_t>{0x0D, 0x01, 0x02, 0x19, 0x29}));
    adapter.CloseAdapter(h);
}

// ------------------------------------------------------------------ packets and reads

class UsbExchange : public UsbBackend {
protected:
    // The adapter opened and the sensor in its configuration dialogue.
    void open(ftdiemu::Chip& c) {
        chip = &c;
        adapter = std::make_unique<Adapter>(*line.ftdi, *line.sys);
        handle = adapter->OpenAdapter(SerialPortId(serial), 2400);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(HoldSensorInReset(*adapter, handle));
        ASSERT_TRUE(ReleaseIntoConfiguration(*adapter, handle));
        ASSERT_EQ(line.ftdi->Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
        ASSERT_EQ(c.sensor().mode(), sim::SimSensor::Mode::Config);
    }
    void TearDown() override {
        if (adapter && handle) adapter->CloseAdapter(handle);
        UsbBackend::TearDown();
    }
    std::vector<std::uint8_t> readout() {
        std::vector<std::uint8_t> expected = {0xED, 0xFF, 0xEC};
        const std::vector<std::uint8_t> answer = chip->sensor().readoutAnswer();
        expected.insert(expected.end(), answer.begin(), answer.end());
        return expected;
    }

    std::string serial = "KX000001";
    ftdiemu::Chip* chip = nullptr;
    std::unique_ptr<Adapter> adapter;
    FtHandle handle = 0;
};

// An answer that waits in the chip while the program sleeps comes in full 64-byte packets,
// each headed by the two status bytes: the bytes arrive without them, in order, whatever the
// size of the reads that take them.
TEST_F(UsbExchange, AnswersWaitingInTheChipArriveWithoutTheStatusBytes) {
    open(addChip(serial));
    const std::vector<std::uint8_t> expected = readout(); // echo and 75 bytes
    const std::uint8_t request[3] = {0xED, 0xFF, 0xEC};
    for (const std::vector<std::uint32_t>& chunks :
         {std::vector<std::uint32_t>{78}, {3, 75}, {5, 7, 62, 4}, {1, 64, 13}}) {
        ASSERT_EQ(adapter->AdapterWrite(handle, request, 3), 0);
        line.sys->Sleep(600); // all 78 bytes are in the chip by now
        const int packetsBefore = chip->dataPackets();
        std::vector<std::uint8_t> got;
        for (std::uint32_t n : chunks) {
            std::vector<std::uint8_t> part(n);
            ASSERT_EQ(adapter->AdapterRead(handle, part.data(), n), static_cast<int>(n));
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(chip->dataPackets() - packetsBefore, 2); // 62 + 16 bytes
        ASSERT_EQ(line.ftdi->Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    }
}

// A slow sensor: its answer trickles in over many latency ticks, some of which bring nothing.
// The read keeps going until all 75 bytes have come; a sensor too slow for the time-out gives
// the bytes that came within 1500 ms, and the read ends then.
TEST_F(UsbExchange, SlowSensorIsReadUntilTheAnswerIsComplete) {
    open(addChip(serial));
    const std::vector<std::uint8_t> expected = readout();
    const std::uint8_t request[3] = {0xED, 0xFF, 0xEC};

    chip->setAnswerGapUs(14'000); // 18 ms a byte: 1.36 s for the answer
    ASSERT_EQ(adapter->AdapterWrite(handle, request, 3), 0);
    std::uint8_t echo[3];
    ASSERT_EQ(adapter->AdapterRead(handle, echo, 3), 3);
    const int emptyBefore = chip->statusOnlyPackets();
    const int dataBefore = chip->dataPackets();
    std::vector<std::uint8_t> answer(75);
    const std::int64_t start = nowMs();
    EXPECT_EQ(adapter->AdapterRead(handle, answer.data(), 75), 75);
    EXPECT_EQ(answer, std::vector<std::uint8_t>(expected.begin() + 3, expected.end()));
    EXPECT_GT(nowMs() - start, 1300);
    EXPECT_GE(chip->dataPackets() - dataBefore, 70);       // a byte or so per tick
    EXPECT_GE(chip->statusOnlyPackets() - emptyBefore, 3); // ticks without a byte
    ASSERT_EQ(line.ftdi->Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);

    chip->setAnswerGapUs(30'000); // 34 ms a byte: 2.6 s for the answer
    ASSERT_EQ(adapter->AdapterWrite(handle, request, 3), 0);
    ASSERT_EQ(adapter->AdapterRead(handle, echo, 3), 3);
    const std::int64_t slowStart = nowMs();
    const int n = adapter->AdapterRead(handle, answer.data(), 75);
    EXPECT_GT(n, 40);
    EXPECT_LT(n, 75);
    EXPECT_GE(nowMs() - slowStart, 1500);
    EXPECT_LE(nowMs() - slowStart, 1500 + 20); // a latency tick at most beyond the time-out
    line.sys->Sleep(2000);
    ASSERT_EQ(line.ftdi->Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
}

// A chip that sends no packet at all (not even the status bytes) holds each libusb transfer
// until its time-out: libftdi's own is 5 s. The read ends with what came (nothing) when the
// link's 1500 ms are over, as a short read and not as a driver error; libftdi's time-out for
// its other requests is as before.
TEST_F(UsbExchange, StalledChipEndsTheReadAtTheLinkTimeout) {
    open(addChip(serial));
    const std::uint8_t request[3] = {0xF0, 0xFF, 0xEF};
    ASSERT_EQ(adapter->AdapterWrite(handle, request, 3), 0);
    line.sys->Sleep(100);
    chip->setStalled(true);
    std::uint8_t answer[8];
    const std::int64_t start = nowMs();
    EXPECT_EQ(adapter->AdapterRead(handle, answer, 8), 0);
    EXPECT_EQ(nowMs() - start, 1500);
    chip->setStalled(false);
    EXPECT_EQ(adapter->AdapterRead(handle, answer, 8), 8); // the bytes were kept in the chip
    std::uint8_t pins = 0;
    EXPECT_EQ(line.ftdi->GetBitMode(handle, pins), FT_OK);
    EXPECT_EQ(pins, 0x07);
    EXPECT_EQ(Problems(chip->events()), std::vector<std::string>{});
}

// ------------------------------------------------------------------ closing

// Closing waits until the chip's transmitter is empty: the bytes of a 67-byte frame are all on
// the line before the interface goes back to the serial driver. A chip that never reports its
// transmitter empty does not hold the program: closing goes on once the bytes have had their
// wire time and some slack.
TEST_F(UsbExchange, ClosingWaitsForTheTransmitter) {
    open(addChip(serial));
    std::vector<std::uint8_t> block(67, 0x5A);
    const auto byteMs = 10'000.0 / 2400;
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "transmitter held" : "transmitter free");
        chip->setTransmitterHeld(held);
        chip->clearEvents();
        const std::int64_t start = nowMs();
        ASSERT_EQ(adapter->AdapterWrite(handle, block.data(), 67), 0);
        const int pollsBefore = chip->statusPolls();
        adapter->CloseAdapter(handle);
        handle = 0;
        const std::int64_t took = nowMs() - start;
        EXPECT_GT(chip->statusPolls() - pollsBefore, 100); // polled while the bytes went out
        EXPECT_GE(took, static_cast<std::int64_t>(67 * byteMs) + 150);
        EXPECT_LE(took, static_cast<std::int64_t>(67 * byteMs) + 100 + 150 + 10);
        const auto unsent = Matching(chip->events(), "released with");
        EXPECT_EQ(unsent.empty(), !held) << (unsent.empty() ? "" : unsent[0]);
        if (!held) {
            open(*chip);
        }
    }
    chip->setTransmitterHeld(false);
}

// ------------------------------------------------------------------ in the window

// An adapter pulled out in the middle of a readout: the read fails, the readout reports the
// missing answer, nothing crashes; the next port search closes the stale handle and finds no
// adapter.
TEST_F(UsbBackend, UnplugDuringReadoutIsReportedAndTheSearchFindsNothing) {
    ftdiemu::Chip& chip = addChip("KX000001");
    build();
    form->bbConnectClick();
    ASSERT_EQ(chip.sensor().mode(), sim::SimSensor::Mode::Config);
    form->ui->Memo1->clear();
    line.clearTrace();
    chip.unplugAfterReading(3 + 30); // the echo and 30 bytes of the answer
    form->bbReadClick();
    EXPECT_FALSE(form->ReadoutSucceeded);
    const QStringList log = logLines();
    EXPECT_TRUE(log.contains("None or wrong answer of the device!!!"))
        << log.join('\n').toStdString();
    const auto reads = Matching(line.calls(), "FT_Read n=75 got=");
    ASSERT_FALSE(reads.empty());
    EXPECT_NE(reads.front().find("status=4"), std::string::npos) << reads.front();
    form->ui->Memo1->clear();
    form->bbSearchComClick();
    EXPECT_EQ(form->AdapterHandle, 0u);
    EXPECT_TRUE(logLines().contains("0 Ports found:")) << logLines().join('\n').toStdString();
    EXPECT_EQ(form->ui->cbCom->count(), 0);
    EXPECT_FALSE(form->ui->bbConnect->isEnabled());
    EXPECT_EQ(emu->openHandles(), 0);
}

// Two adapters: both listed with their own IDs; the chosen one is opened and its sensor
// connected, the other stays untouched.
TEST_F(UsbBackend, TwoAdaptersEachWithItsSensor) {
    ftdiemu::Chip& first = addChip("FTA1B2C3", {1}, 1);
    ftdiemu::Chip& second = addChip("FTD4E5F6", {2}, 2);
    second.sensor().setId(4711);
    build();
    EXPECT_EQ(form->ui->cbCom->count(), 2);
    EXPECT_EQ(form->ui->cbCom->itemText(0), QString::number(SerialPortId("FTA1B2C3")));
    EXPECT_EQ(form->ui->cbCom->itemText(1), QString::number(SerialPortId("FTD4E5F6")));
    form->ui->cbCom->setCurrentIndex(1);
    form->cbComChange();
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(logLines().value(0), "Connected to device. ID: 4711");
    EXPECT_EQ(second.sensor().mode(), sim::SimSensor::Mode::Config);
    EXPECT_EQ(first.sensor().mode(), sim::SimSensor::Mode::Operating);
    EXPECT_TRUE(first.sensor().frames().empty());
    EXPECT_TRUE(Matching(first.events(), "interface claimed").empty());
    EXPECT_FALSE(second.kernelDriverAttached());
    EXPECT_TRUE(first.kernelDriverAttached());
}

// Opening looks at every adapter the search lists: the 22nd of a station opens as the first does.
TEST_F(UsbBackend, EveryAdapterTheSearchListsOpens) {
    std::vector<ftdiemu::Chip*> chips;
    for (int k = 1; k <= 22; ++k) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "KXS%05d", k);
        chips.push_back(
            &addChip(serial, {static_cast<std::uint8_t>(k)}, static_cast<std::uint32_t>(k)));
    }
    chips.back()->sensor().setId(4722);
    build();
    ASSERT_EQ(form->ui->cbCom->count(), 22);
    form->ui->cbCom->setCurrentIndex(21);
    form->cbComChange();
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(logLines().value(0), "Connected to device. ID: 4722");
    EXPECT_EQ(chips.back()->sensor().mode(), sim::SimSensor::Mode::Config);
}

// ------------------------------------------------------------------ port IDs

struct PortIdCase {
    const char* name;
    std::vector<std::string> serials;
    std::vector<std::vector<std::uint8_t>> ports;
};

void PrintTo(const PortIdCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbPortIds : public UsbBackend, public ::testing::WithParamInterface<PortIdCase> {};

// Every adapter gets an ID of its own, also when clones or unprogrammed chips share a serial
// number or have none; a unique serial number keeps its plain hash; the IDs stay the same for
// a new start of the program and whatever order the bus lists the adapters in; each ID opens
// its own adapter.
TEST_P(UsbPortIds, EveryAdapterHasItsOwnStableId) {
    const PortIdCase& c = GetParam();
    std::vector<ftdiemu::Chip*> chips;
    for (std::size_t i = 0; i < c.serials.size(); ++i)
        chips.push_back(&addChip(c.serials[i], c.ports[i], static_cast<std::uint32_t>(100 + i)));
    for (std::size_t i = 0; i < chips.size(); ++i)
        chips[i]->sensor().setId(static_cast<std::uint16_t>(1000 + i));

    auto ids = [&](bool reversed) {
        emu->setListReversed(reversed);
        UsbFtdi fresh(line.clock); // as after a new start
        std::uint32_t n = 0;
        EXPECT_EQ(fresh.CreateDeviceInfoList(n), FT_OK);
        std::vector<std::uint32_t> v(n);
        for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(fresh.GetPortId(i, v[i]), FT_OK);
        if (reversed) std::reverse(v.begin(), v.end());
        return v;
    };
    const std::vector<std::uint32_t> plugged = ids(false);
    ASSERT_EQ(plugged.size(), chips.size());
    std::vector<std::uint32_t> sorted = plugged;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "IDs collide";
    EXPECT_EQ(ids(true), plugged);
    EXPECT_EQ(ids(false), plugged);
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const std::string& s = c.serials[i];
        if (!s.empty() && Count(c.serials, s) == 1) {
            EXPECT_EQ(plugged[i], SerialPortId(s));
        }
    }

    Adapter adapter(*line.ftdi, *line.sys);
    for (std::size_t i = 0; i < chips.size(); ++i) {
        SCOPED_TRACE(i);
        const FtHandle h = adapter.OpenAdapter(plugged[i], 2400);
        ASSERT_NE(h, 0u);
        HoldSensorInReset(adapter, h);
        ReleaseIntoConfiguration(adapter, h);
        for (std::size_t k = 0; k < chips.size(); ++k)
            EXPECT_EQ(chips[k]->sensor().mode() == sim::SimSensor::Mode::Config, k == i);
        HoldSensorInReset(adapter, h);
        ReleaseIntoOperation(adapter, h);
        adapter.CloseAdapter(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    UsbAdapters, UsbPortIds,
    ::testing::Values(
        PortIdCase{"UniqueSerials", {"FTA1B2C3", "FTD4E5F6"}, {{1}, {2}}},
        PortIdCase{"SharedSerial", {"A9WX7PLM", "A9WX7PLM"}, {{1}, {2}}},
        PortIdCase{
            "SharedSerialBehindAHub", {"FT000001", "FT000001", "FT000001"}, {{1, 1}, {1, 2}, {3}}},
        PortIdCase{"SharedAndUnique", {"A9WX7PLM", "FTQ7R8S9", "A9WX7PLM"}, {{1}, {2}, {3}}},
        PortIdCase{"NoSerialNumbers", {"", ""}, {{1}, {2}}}),
    [](const ::testing::TestParamInfo<PortIdCase>& info) { return info.param.name; });

// ------------------------------------------------------------------ several threads

// An application image of `blocks` blocks whose bytes differ from those of another `mark`.
struct TestImage {
    TestImage(int blocks, int mark) {
        hex2bin_region_init(kUpdateApplicationRegion.start, kUpdateApplicationRegion.end,
                            kUpdateApplicationRegion.mask, kUpdateApplicationRegion.fill, &region);
        const auto size = static_cast<std::uint32_t>(blocks * kBlockSize);
        for (std::uint32_t a = 0; a < size; ++a)
            region.data[a] = static_cast<std::uint8_t>(a * 7 + 1 + 37 * mark);
        region.lowest = 0;
        region.highest = size - 1;
        bytes.assign(region.data, region.data + size);
    }
    ~TestImage() { hex2bin_region_free(&region); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    HexRegion region{};
    std::vector<std::uint8_t> bytes;
};

// What one thread's update came to.
struct UpdateRun {
    UpdateModeAnswer modeAnswer;
    ProgramResult result = ProgramResult::Failed;
    std::vector<std::string> log;
};

// The update as the program runs it on one adapter: the sensor switched into its configuration
// dialogue, the update-mode command, the program-wide handle closed, then the boot loader
// dialogue on a handle of its own.
UpdateRun UpdateOneSensor(FtdiApi& ftdi, Clock& clock, std::uint32_t portId,
                          const HexRegion& image) {
    Sys sys(clock);
    Adapter adapter(ftdi, sys);
    UpdateRun run;
    const FtHandle h = adapter.OpenAdapter(portId, 2400);
    if (h == 0) return run;
    HoldSensorInReset(adapter, h);
    ReleaseIntoConfiguration(adapter, h);
    ftdi.Purge(h, FT_PURGE_RX | FT_PURGE_TX);
    run.modeAnswer = SendUpdateModeCommand(adapter, h);
    adapter.CloseAdapter(h);
    sys.Sleep(333);
    ProgramReport report;
    report.log = [&run](const std::string& line) { run.log.push_back(line); };
    report.clearLog = [&run] { run.log.clear(); };
    report.stepLog = [](const std::string&) {};
    run.result = ProgramOnOwnHandle(adapter, portId, image, report);
    return run;
}

// Four adapters on one shared driver, four threads each updating its own sensor at the same
// time on the emulator's real time. Every list tells each adapter's bus and port path. One chip
// is pulled out in the middle of its second block: its update ends as aborted with the sensor
// left in its boot loader, while the three others take their whole images (no block twice,
// nothing of another image) and start them. The transfers of the threads overlapped, and every
// handle was given back.
TEST_F(UsbBackend, FourThreadsUpdateFourSensorsAndOneIsPulledOut) {
    emu->useClock(nullptr);
    RealClock clock;
    UsbFtdi usb(clock);
    struct Fixture {
        ftdiemu::ChipSetup setup;
        std::string location;
    };
    const std::vector<Fixture> fixtures = {{{"KXP00001", 1, {1}, 21}, "1-1"},
                                           {{"KXP00002", 1, {2, 3}, 22}, "1-2.3"},
                                           {{"KXP00003", 2, {1}, 23}, "2-1"},
                                           {{"KXP00004", 3, {4, 1, 2}, 24}, "3-4.1.2"}};
    const std::size_t pulled = 2;
    constexpr int kBlocks = 4;
    std::vector<ftdiemu::Chip*> chips;
    std::vector<std::unique_ptr<TestImage>> images;
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        chips.push_back(&emu->addChip(fixtures[i].setup));
        chips.back()->sensor().animate = false;
        images.push_back(std::make_unique<TestImage>(kBlocks, static_cast<int>(i)));
    }
    // The update-mode command (3 bytes), the connect byte, block 0 and 20 bytes of block 1.
    chips[pulled]->unplugAfterReceiving(3 + 1 + kBlockFrameSize + 20);

    {
        const std::lock_guard lock(usb.listLock());
        std::uint32_t n = 0;
        ASSERT_EQ(usb.CreateDeviceInfoList(n), FT_OK);
        ASSERT_EQ(n, fixtures.size());
        std::map<std::uint32_t, std::string> locations;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t id = 0;
            std::string location;
            EXPECT_EQ(usb.GetPortId(i, id), FT_OK);
            EXPECT_EQ(usb.GetLocation(i, location), FT_OK);
            locations[id] = location;
        }
        for (const Fixture& f : fixtures)
            EXPECT_EQ(locations[SerialPortId(f.setup.serial)], f.location) << f.setup.serial;
        std::string none = "unchanged";
        EXPECT_EQ(usb.GetLocation(n, none), FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(none, "unchanged");
    }

    std::vector<UpdateRun> runs(fixtures.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < fixtures.size(); ++i)
            threads.emplace_back([&, i] {
                runs[i] = UpdateOneSensor(usb, clock, SerialPortId(fixtures[i].setup.serial),
                                          images[i]->region);
            });
        for (std::thread& t : threads) t.join();
    }

    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        SCOPED_TRACE(fixtures[i].setup.serial);
        const sim::SimBootLoader& boot = chips[i]->sensor().bootLoader;
        const auto& memory = chips[i]->sensor().bootLoader.programMemory();
        const std::vector<std::uint8_t>& image = images[i]->bytes;
        EXPECT_EQ(runs[i].modeAnswer.count, 1);
        EXPECT_EQ(runs[i].modeAnswer.byte, kCmdUpdateMode);
        if (i == pulled) {
            EXPECT_EQ(runs[i].result, ProgramResult::Aborted);
            EXPECT_EQ(runs[i].log.back(),
                      _("Gerät ist noch im Updatemodus! Verlassen durch Ausschalten!"));
            EXPECT_EQ(Count(chips[i]->events(), std::string("unplugged")), 1);
            EXPECT_EQ(chips[i]->sensor().mode(), sim::SimSensor::Mode::Boot);
            EXPECT_EQ(boot.blocksReceived(), std::vector<int>{0});
            EXPECT_EQ(boot.programStarts(), 0);
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + kBlockSize, memory.begin()));
            EXPECT_TRUE(std::all_of(memory.begin() + kBlockSize,
                                    memory.begin() + sim::SimBootLoader::kApplicationSize,
                                    [](std::uint8_t b) { return b == 0xFF; }));
        } else {
            EXPECT_EQ(runs[i].result, ProgramResult::Succeeded);
            EXPECT_EQ(runs[i].log, std::vector<std::string>{
                                       _("Programmierung erfolgreich!\nBitte neu verbinden!")});
            EXPECT_EQ(Count(chips[i]->events(), std::string("unplugged")), 0);
            EXPECT_EQ(Problems(chips[i]->events()), std::vector<std::string>{});
            EXPECT_EQ(chips[i]->sensor().mode(), sim::SimSensor::Mode::Operating);
            EXPECT_EQ(boot.blocksReceived(), (std::vector<int>{0, 1, 2, 3}));
            EXPECT_EQ(boot.programStarts(), 1);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
            EXPECT_TRUE(std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(image.size()),
                                    memory.begin() + sim::SimBootLoader::kApplicationSize,
                                    [](std::uint8_t b) { return b == 0xFF; }));
            EXPECT_TRUE(chips[i]->kernelDriverAttached());
        }
    }
    EXPECT_GT(emu->mostTransfersWaitingAtOnce(), 1);
    EXPECT_EQ(emu->openHandles(), 0);

    // The next search lists the three adapters left, each still where it sits.
    std::uint32_t n = 0;
    ASSERT_EQ(usb.CreateDeviceInfoList(n), FT_OK);
    ASSERT_EQ(n, fixtures.size() - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t id = 0;
        std::string location;
        EXPECT_EQ(usb.GetPortId(i, id), FT_OK);
        EXPECT_EQ(usb.GetLocation(i, location), FT_OK);
        EXPECT_NE(id, SerialPortId(fixtures[pulled].setup.serial));
    }
}

// ------------------------------------------------------------------ chips from the environment

std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A program started under the emulator (no test to set it up) takes its chips from the
// environment: one per serial number on bus 1, the k-th on port k, and the unplugs asked for.
// The test runs itself again as such a program: there it lists the chips, sends bytes to two of
// them until each is pulled out (one right at the end of a write, one in the middle of one) and
// lists again; here it reads what that process wrote in the chips' log and on standard error.
TEST(UsbEnvironment, ChipsAndUnplugsComeFromTheEnvironment) {
    if (std::getenv("KIMBX_USB_TESTS_CHILD")) {
        RealClock clock;
        UsbFtdi usb(clock);
        std::uint32_t n = 0;
        ASSERT_EQ(usb.CreateDeviceInfoList(n), FT_OK);
        ASSERT_EQ(n, 3u);
        const std::vector<std::string> serials = {"KXE00001", "", "KXE00003"};
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string serial, description, location;
            std::uint32_t id = 0;
            EXPECT_EQ(usb.GetDeviceInfoDetail(i, serial, description), FT_OK);
            EXPECT_EQ(serial, serials[i]);
            EXPECT_EQ(usb.GetLocation(i, location), FT_OK);
            EXPECT_EQ(location, "1-" + std::to_string(i + 1));
            EXPECT_EQ(usb.GetPortId(i, id), FT_OK);
            EXPECT_EQ(id,
                      serials[i].empty() ? fnv1a32("usb:" + location) : SerialPortId(serials[i]));
        }
        struct Writes {
            int index;
            std::vector<std::uint32_t> sizes;
            std::vector<FtStatus> statuses; // of each write, then of one byte more
        };
        const std::vector<Writes> cases = {
            {0, {1, 3}, {FT_OK, FT_OK, FT_IO_ERROR}},       // KXE00001:4, gone right after a write
            {2, {3, 3}, {FT_OK, FT_IO_ERROR, FT_IO_ERROR}}, // KXE00003:5, gone within one
        };
        for (const Writes& c : cases) {
            SCOPED_TRACE(c.index);
            FtHandle h = 0;
            ASSERT_EQ(usb.Open(c.index, h), FT_OK);
            const std::uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
            std::vector<FtStatus> statuses;
            std::uint32_t written = 0;
            for (std::uint32_t size : c.sizes)
                statuses.push_back(usb.Write(h, bytes, size, written));
            statuses.push_back(usb.Write(h, bytes, 1, written));
            EXPECT_EQ(statuses, c.statuses);
            EXPECT_EQ(usb.Close(h), FT_OK);
        }
        ASSERT_EQ(usb.CreateDeviceInfoList(n), FT_OK);
        ASSERT_EQ(n, 1u);
        std::string location;
        EXPECT_EQ(usb.GetLocation(0, location), FT_OK);
        EXPECT_EQ(location, "1-2");
        return;
    }

    QTemporaryDir dir;
    const std::string log = dir.filePath("chips.log").toStdString();
    const std::string err = dir.filePath("stderr.txt").toStdString();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        "KIMBX_USB_TESTS_CHILD=1 KIMBX_FTDIEMU_SERIALS=KXE00001,-,KXE00003 "
        "KIMBX_FTDIEMU_UNPLUG=KXE00003:5,NOCHIP:3,KXE00001:4,KXE00001:x KIMBX_FTDIEMU_LOG=" +
        log + " '" + self + "' --gtest_filter=UsbEnvironment.* > /dev/null 2> " + err;
    const int status = test::Shell(command);
    EXPECT_EQ(status, 0) << "the test failed in its own process";

    const std::vector<std::string> lines = FileLines(log);
    EXPECT_EQ(Matching(lines, "KXE00001 unplugged"),
              std::vector<std::string>{"KXE00001 unplugged"});
    EXPECT_EQ(Matching(lines, "KXE00003 unplugged"),
              std::vector<std::string>{"KXE00003 unplugged"});
    EXPECT_TRUE(Matching(lines, "- unplugged").empty());
    EXPECT_FALSE(Matching(lines, "- open").empty()); // the chip without a serial number was listed
    const std::vector<std::string> errors = FileLines(err);
    for (const char* item : {"\"NOCHIP:3\"", "\"KXE00001:x\""}) {
        SCOPED_TRACE(item);
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [item](const std::string& e) {
                                    return e.find("KIMBX_FTDIEMU_UNPLUG") != std::string::npos &&
                                           e.find(item) != std::string::npos;
                                }),
                  1);
    }
}

// ------------------------------------------------------------------ kimbx on a station

// An Intel HEX file of `blocks` blocks of application bytes from address 0.
std::string TinyHexFile(int blocks) {
    std::string text;
    for (int address = 0; address < blocks * kBlockSize; address += 16) {
        std::vector<int> record = {16, address >> 8, address & 0xFF, 0};
        for (int i = 0; i < 16; ++i) record.push_back(((address + i) * 13 + 5) & 0xFF);
        int sum = 0;
        for (int b : record) sum += b;
        record.push_back((0x100 - (sum & 0xFF)) & 0xFF);
        text += ":";
        for (int b : record) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            text += hex;
        }
        text += "\n";
    }
    return text + ":00000001FF\n";
}

// Runs kimbx with the emulator's chips from the environment; its exit code.
int RunKimbx(const std::string& environment, const std::string& arguments, const std::string& out,
             const std::string& err) {
    const std::string command = "LD_PRELOAD='" KIMBX_FTDIEMU_PRELOAD "' " + environment + " '" +
                                KIMBX_CLI + "' " + arguments + " > '" + out + "' 2> '" + err + "'";
    return test::Shell(command);
}

// `kimbx --port all update` through the real libftdi1 backend: four emulated adapters are
// updated at once, each sensor's image arrives whole (the boot loader starts the program that
// one adapter alone gets), and the one pulled out in the middle of its blocks ends alone.
TEST(UsbStation, KimbxUpdatesFourAdaptersAtOnceAndTheOnePulledOutEndsAlone) {
    QTemporaryDir dir;
    auto file = [&dir](const char* name) { return dir.filePath(name).toStdString(); };
    std::ofstream(file("KIMB_tiny.hex")) << TinyHexFile(4);
    const std::string common = "XDG_CONFIG_HOME='" + file("config") + "' XDG_DATA_HOME='" +
                               file("data") + "' KIMBX_FTDIEMU_SERIALS=KXS00001,KXS00002," +
                               "KXS00003,KXS00004 KIMBX_ADAPTER=usb KIMBX_FTDIEMU_LOG=";

    // One adapter alone: the bytes it takes before the boot loader's first block, and the
    // program its sensor starts.
    ASSERT_EQ(RunKimbx(common + "'" + file("alone.log") + "'",
                       "--port 1-1 --trace '" + file("alone.trace") + "' update '" +
                           file("KIMB_tiny.hex") + "'",
                       file("alone.out"), file("alone.err")),
              0)
        << FileLines(file("alone.err")).back();
    int before = 0;
    for (const std::string& call : TraceCalls(file("alone.trace"))) {
        if (call.rfind("FT_Write n=67", 0) == 0) break;
        if (call.rfind("FT_Write n=", 0) == 0) before += std::stoi(call.substr(11));
    }
    ASSERT_GT(before, 0);
    const std::vector<std::string> started =
        Matching(FileLines(file("alone.log")), "KXS00001 program started ");
    ASSERT_EQ(started.size(), 1u);
    const std::string program = started[0].substr(started[0].rfind(' ') + 1);

    // Four at once; the third is pulled out in the middle of its second block.
    const int code =
        RunKimbx(common + "'" + file("station.log") +
                     "' KIMBX_FTDIEMU_UNPLUG=KXS00003:" + std::to_string(before + 67 + 30),
                 "--port all --json update '" + file("KIMB_tiny.hex") + "'", file("station.out"),
                 file("station.err"));
    EXPECT_EQ(code, 1);
    const std::vector<std::string> results = FileLines(file("station.out"));
    ASSERT_EQ(results.size(), 5u);
    std::map<std::string, std::string> byLocation;
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        const std::size_t at = results[i].find("\"location\":\"");
        ASSERT_NE(at, std::string::npos) << results[i];
        byLocation[results[i].substr(at + 12, 3)] = results[i];
    }
    ASSERT_EQ(byLocation.size(), 4u);
    for (int k = 1; k <= 4; ++k) {
        const std::string& unit = byLocation["1-" + std::to_string(k)];
        SCOPED_TRACE(unit);
        EXPECT_NE(unit.find("\"sensor\":" + std::to_string(257 + k) + ","), std::string::npos);
        EXPECT_NE(unit.find(k == 3 ? "\"result\":\"failed\"" : "\"result\":\"ok\""),
                  std::string::npos);
    }
    EXPECT_NE(byLocation["1-3"].find("\"stopped_at\":\"programming 1/4\""), std::string::npos)
        << byLocation["1-3"];
    EXPECT_EQ(results.back().rfind("{\"summary\":{\"ports\":4,\"ok\":3,\"failed\":1,", 0), 0u)
        << results.back();

    const std::vector<std::string> log = FileLines(file("station.log"));
    for (const char* serial : {"KXS00001", "KXS00002", "KXS00004"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(Matching(log, std::string(serial) + " program started "),
                  std::vector<std::string>{std::string(serial) + " program started " + program});
        EXPECT_TRUE(Matching(log, std::string(serial) + " unplugged").empty());
    }
    EXPECT_TRUE(Matching(log, "KXS00003 program started").empty());
    EXPECT_EQ(Matching(log, "KXS00003 unplugged").size(), 1u);
}

} // namespace
} // namespace kimbx::test
