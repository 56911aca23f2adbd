// How close a connect and a continuous-readout cycle come to what the line allows. The main
// window (offscreen) connects to the simulated sensor with bbConnectClick, which includes the
// quiet readout and the version query, and the time it takes is compared with its floor: the
// waits the connect sequence prescribes plus the wire time of every byte on the half-duplex
// line (10 bits per byte at 2400 baud; an echo is the same wire time as the byte sent, so each
// byte counts once). Once on the virtual clock (the program's own time), and on the real clock
// in KIMBX_BENCH_ROUNDS rounds (default 5), of which the median is reported. On the real clock
// also one cycle of the continuous readout per round: from pressing sbAbfrage to the end of the
// first readout, against the 400 ms of Timer1 plus the readout's bytes.
//
// Always exits 0: the output is a report. A connect that fails is reported as such.
#include "app/program.h"
#include "bench/support/bench_support.h"
#include "platform/i18n.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kimbx;

// The connect's fixed waits and its frames: request and answer bytes.
constexpr std::int64_t kWaitsMs = 500 + 250 + 50 + 250 + 250;
constexpr int kConnectBytes = 3 + 5;
constexpr int kReadoutBytes = 3 + 75;
constexpr int kVersionBytes = 3 + 5;
constexpr int kWireBytes = kConnectBytes + kReadoutBytes + kVersionBytes;
constexpr std::int64_t kTimerMs = 400;

QString LabelText(const QWidget& w, const char* name) {
    const auto* l = w.findChild<QLabel*>(name);
    return l ? l->text() : QString("?");
}

struct Measured {
    std::int64_t connectUs = 0;
    std::int64_t cycleUs = 0; // 0 when not measured
    bool connected = false;
    bool cycled = false;
    bench::WireTotals seen;
    QString version, required;
    std::size_t frames = 0;
    QStringList asked;
};

// One main window on the given clock against a simulated sensor: a connect, and on request one
// continuous-readout cycle.
Measured Measure(Clock& clock, bool cycle) {
    bench::TracedSimLine line(clock);
    sim::SimAdapter& adapter = line.adapter;
    bench::NoDialogs dialogs;
    Windows windows(Services{line.ftdi, line.sys, dialogs, [](const QUrl&) {}});
    TForm1& form = windows.form1;
    form.show(); // runs the port search
    // The window settles, as it has long done when a technician clicks: its first paint, the
    // pictures and charts that follow it and their repaints (half a second of event loop).
    {
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
    }

    line.restartTrace();
    Measured m;
    const std::int64_t start = clock.nowUs();
    form.bbConnectClick();
    m.connectUs = clock.nowUs() - start;
    m.seen = line.totals();
    // KIMBX_BENCH_TRACE=FILE keeps the connect's trace, to see where time above the floor goes.
    if (const QString keep = qEnvironmentVariable("KIMBX_BENCH_TRACE"); !keep.isEmpty()) {
        QFile::remove(keep);
        QFile::copy(QString::fromStdString(line.tracePath), keep);
    }
    m.connected = form.AdapterHandle != 0 && form.ReadoutSucceeded &&
                  adapter.sensor.mode() == sim::SimSensor::Mode::Config &&
                  adapter.sensor.frames().size() == 3 && dialogs.asked.isEmpty();
    m.version = LabelText(form, "lblVersion");
    m.required = LabelText(form, "lblWVer");
    m.frames = adapter.sensor.frames().size();

    if (cycle && m.connected) {
        // Runs right after the tick handler, which is connected first.
        std::int64_t endUs = 0;
        QEventLoop loop;
        QObject::connect(form.Timer1, &QTimer::timeout, &loop, [&] {
            endUs = clock.nowUs();
            loop.quit();
        });
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        const std::int64_t pressed = clock.nowUs();
        form.findChild<QAbstractButton*>("sbAbfrage")->setChecked(true);
        form.sbAbfrageClick();
        loop.exec();
        m.cycled = endUs > 0 && form.ReadoutSucceeded && adapter.sensor.frames().size() == 4;
        m.cycleUs = endUs - pressed;
        form.findChild<QAbstractButton*>("sbAbfrage")->setChecked(false);
        form.sbAbfrageClick();
    }
    m.asked = dialogs.asked;
    form.close();
    return m;
}

void ReportConnect(const char* clockName, const Measured& m) {
    const double floorUs = static_cast<double>(kWaitsMs) * 1000.0 + kWireBytes * bench::ByteUs();
    const double ratio = static_cast<double>(m.connectUs) / floorUs;
    std::printf("connect against the simulated sensor (%s clock, 2400 baud)\n", clockName);
    std::printf("  result: %s (device %s, needs manager %s, %zu frames)\n",
                m.connected ? "connected" : "NOT CONNECTED AS EXPECTED",
                m.version.toUtf8().constData(), m.required.toUtf8().constData(), m.frames);
    for (const QString& q : m.asked)
        std::printf("  unexpected dialog: %s\n", q.toUtf8().constData());
    std::printf("  measured:  %10.3f ms\n", static_cast<double>(m.connectUs) / 1000.0);
    std::printf("  floor:     %10.3f ms = waits %lld ms + %d bytes x %.3f ms "
                "(connect %d, readout %d, version %d)\n",
                floorUs / 1000.0, static_cast<long long>(kWaitsMs), kWireBytes,
                bench::ByteUs() / 1000.0, kConnectBytes, kReadoutBytes, kVersionBytes);
    std::printf("  ratio:     %10.5f\n", ratio);
    std::printf("  the trace shows waits of %lld ms and %ld bytes received in %d reads%s\n",
                static_cast<long long>(m.seen.sleepMs), m.seen.receivedBytes, m.seen.reads,
                m.seen.sleepMs == kWaitsMs && m.seen.receivedBytes == kWireBytes
                    ? ", as the floor assumes"
                    : ": NOT what the floor assumes");
    std::printf("  above the floor: %.1f us\n", static_cast<double>(m.connectUs) - floorUs);
    std::printf("summary\tconnect (%s clock)\t%.3f ms\t%.3f ms\t%.5f\t<= 1.01\t%s\n", clockName,
                static_cast<double>(m.connectUs) / 1000.0, floorUs / 1000.0, ratio,
                m.connected && ratio <= 1.01 ? "met" : "MISSED");
}

void ReportCycle(const Measured& m) {
    const double floorUs = static_cast<double>(kTimerMs) * 1000.0 + kReadoutBytes * bench::ByteUs();
    const double ratio = static_cast<double>(m.cycleUs) / floorUs;
    std::printf("one continuous-readout cycle (real clock): sbAbfrage pressed to the end of the "
                "readout\n");
    std::printf("  result: %s\n", m.cycled ? "one readout" : "NO READOUT AS EXPECTED");
    std::printf("  measured:  %10.3f ms\n", static_cast<double>(m.cycleUs) / 1000.0);
    std::printf("  floor:     %10.3f ms = Timer1 %lld ms + %d bytes x %.3f ms\n", floorUs / 1000.0,
                static_cast<long long>(kTimerMs), kReadoutBytes, bench::ByteUs() / 1000.0);
    std::printf("  ratio:     %10.5f\n", ratio);
    std::printf("summary\tcontinuous-readout cycle (real clock)\t%.3f ms\t%.3f ms\t%.5f\t<= "
                "1.01\t%s\n",
                static_cast<double>(m.cycleUs) / 1000.0, floorUs / 1000.0, ratio,
                m.cycled && ratio <= 1.01 ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv) {
    bench::PrepareOffscreen();
    Application app(argc, argv);
    BindCatalogue(CatalogueFolder(QCoreApplication::applicationDirPath().toStdString()));
    QTemporaryDir config; // first-run settings, and the user's own stay untouched
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());

    VirtualClock virtualClock;
    ReportConnect("virtual", Measure(virtualClock, false));
    std::printf("\n");
    // On the real clock the median of several rounds (a busy machine delays a wake-up now and
    // then); each round is a fresh window, settled, connected and polled once.
    const int rounds = qEnvironmentVariableIsSet("KIMBX_BENCH_ROUNDS")
                           ? std::max(1, qEnvironmentVariableIntValue("KIMBX_BENCH_ROUNDS"))
                           : 5;
    std::vector<Measured> real;
    for (int i = 0; i < rounds; ++i) {
        RealClock realClock;
        real.push_back(Measure(realClock, true));
    }
    auto median = [&real](std::int64_t Measured::*field) {
        std::vector<Measured> sorted = real;
        std::sort(sorted.begin(), sorted.end(),
                  [field](const Measured& a, const Measured& b) { return a.*field < b.*field; });
        return sorted[sorted.size() / 2];
    };
    std::printf("real clock, %zu rounds, connect ratios:", real.size());
    const double connectFloorUs =
        static_cast<double>(kWaitsMs) * 1000.0 + kWireBytes * bench::ByteUs();
    for (const Measured& m : real)
        std::printf(" %.5f", static_cast<double>(m.connectUs) / connectFloorUs);
    std::printf("; the median round:\n");
    ReportConnect("real", median(&Measured::connectUs));
    std::printf("\n");
    ReportCycle(median(&Measured::cycleUs));
    return 0;
}
