// How close a connect comes to what the line allows. The main window (offscreen, on the
// virtual clock) connects to the simulated sensor with bbConnectClick, which includes the
// quiet readout and the version query, and the virtual time it takes is compared with its
// floor: the waits the connect sequence prescribes plus the wire time of every byte on the
// half-duplex line (10 bits per byte at 2400 baud; an echo is the same wire time as the byte
// sent, so each byte counts once).
//
// Always exits 0: the output is a report. A connect that fails is reported as such.
#include "app/application.h"
#include "app/formmain.h"
#include "eeprom/unit2.h"
#include "logger/unit3.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/i18n.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"

#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace kimbx;

// Answers every question with No and cancels every file dialog, noting what was asked.
class ScriptedDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget*, const QString& text, const QString&) override {
        asked << text;
        return false;
    }
    void ShowMessage(QWidget*, const QString& text, const QString&, Icon) override {
        asked << text;
    }
    QString OpenFileName(QWidget*, const QString& filter, const QString&) override {
        asked << filter;
        return {};
    }
    QString SaveFileName(QWidget*, const QString& filter, const QString&, const QString&) override {
        asked << filter;
        return {};
    }

    QStringList asked;
};

// The connect's fixed waits and its frames: request and answer bytes.
constexpr std::int64_t kWaitsMs = 500 + 250 + 50 + 250 + 250;
constexpr int kConnectBytes = 3 + 5;
constexpr int kReadoutBytes = 3 + 75;
constexpr int kVersionBytes = 3 + 5;
constexpr int kWireBytes = kConnectBytes + kReadoutBytes + kVersionBytes;
constexpr double kLineBaud = 2400.0;
constexpr double kBitsPerByte = 10.0;

// What the trace of one connect shows: its waits and the bytes the adapter received (every
// byte on the line arrives at the adapter once, as echo or as answer).
struct Observed {
    std::int64_t sleepMs = 0;
    long receivedBytes = 0;
    int reads = 0;
};

Observed ReadTrace(const std::string& path) {
    Observed o;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto call = line.find_first_not_of(' ', line.find(' ', line.find_first_not_of(' ')));
        if (call == std::string::npos) continue;
        const std::string text = line.substr(call);
        unsigned n = 0, got = 0;
        long ms = 0;
        if (std::sscanf(text.c_str(), "Sleep %ld", &ms) == 1) {
            o.sleepMs += ms;
        } else if (std::sscanf(text.c_str(), "FT_Read n=%u got=%u", &n, &got) == 2) {
            o.receivedBytes += got;
            ++o.reads;
        }
    }
    return o;
}

QString LabelText(const QWidget& w, const char* name) {
    const auto* l = w.findChild<QLabel*>(name);
    return l ? l->text() : QString("?");
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        char runtimeDir[] = "/tmp/kimbx-bench-XXXXXX"; // private, as Qt wants it
        if (mkdtemp(runtimeDir)) qputenv("XDG_RUNTIME_DIR", runtimeDir);
    }
    Application app(argc, argv);
    BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    QTemporaryDir config; // first-run settings, and the user's own stay untouched
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());

    VirtualClock clock;
    QTemporaryDir dir;
    const std::string tracePath = dir.filePath("trace.txt").toStdString();
    Trace trace(clock, tracePath);
    Sys sys(clock, &trace);
    sim::SimFtdi sim(clock);
    sim::SimAdapter& adapter = sim.addAdapter(1001, 7);
    TracingFtdi ftdi(sim, trace);
    ScriptedDialogs dialogs;

    Services services{ftdi, sys, dialogs, [](const QUrl&) {}};
    TForm1 form(services);
    TForm2 form2(&form);
    TForm3 form3(&form);
    form.Form2 = &form2;
    form.Form3 = &form3;
    form.show(); // runs the port search
    QCoreApplication::processEvents();

    std::ofstream(tracePath, std::ios::trunc).close(); // the trace appends: start it afresh
    const std::int64_t start = clock.nowUs();
    form.bbConnectClick();
    const std::int64_t tookUs = clock.nowUs() - start;
    const Observed seen = ReadTrace(tracePath);

    const double byteUs = kBitsPerByte / kLineBaud * 1e6;
    const double floorUs = static_cast<double>(kWaitsMs) * 1000.0 + kWireBytes * byteUs;
    const double ratio = static_cast<double>(tookUs) / floorUs;
    const bool connected = form.AdapterHandle != 0 && form.ReadoutSucceeded &&
                           adapter.sensor.mode() == sim::SimSensor::Mode::Config &&
                           adapter.sensor.frames().size() == 3 && dialogs.asked.isEmpty();

    std::printf("connect against the simulated sensor (virtual clock, 2400 baud)\n");
    std::printf("  result: %s (device %s, needs manager %s, readout %s, %zu frames)\n",
                connected ? "connected" : "NOT CONNECTED AS EXPECTED",
                LabelText(form, "lblVersion").toUtf8().constData(),
                LabelText(form, "lblWVer").toUtf8().constData(),
                form.ReadoutSucceeded ? "done" : "failed", adapter.sensor.frames().size());
    for (const QString& q : dialogs.asked)
        std::printf("  unexpected dialog: %s\n", q.toUtf8().constData());
    std::printf("  measured:  %10.3f ms\n", static_cast<double>(tookUs) / 1000.0);
    std::printf("  floor:     %10.3f ms = waits %lld ms + %d bytes x %.3f ms "
                "(connect %d, readout %d, version %d)\n",
                floorUs / 1000.0, static_cast<long long>(kWaitsMs), kWireBytes, byteUs / 1000.0,
                kConnectBytes, kReadoutBytes, kVersionBytes);
    std::printf("  ratio:     %10.5f (goal 1.00)\n", ratio);
    std::printf("  the trace shows waits of %lld ms and %ld bytes received in %d reads%s\n",
                static_cast<long long>(seen.sleepMs), seen.receivedBytes, seen.reads,
                seen.sleepMs == kWaitsMs && seen.receivedBytes == kWireBytes
                    ? ", as the floor assumes"
                    : ": NOT what the floor assumes");
    const double restUs = static_cast<double>(tookUs) - floorUs;
    std::printf("  above the floor: %.1f us (the simulated line rounds a byte to %lld us)\n",
                restUs, static_cast<long long>(sim::SimFtdi::byteTimeUs(2400)));
    std::printf("summary\tconnect (virtual clock)\t%.3f ms\t%.3f ms\t%.3f\t1.00\t%s\n",
                static_cast<double>(tookUs) / 1000.0, floorUs / 1000.0, ratio,
                connected && ratio < 1.005 ? "met" : "MISSED");

    form.close();
    return 0;
}
