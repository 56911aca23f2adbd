// A week on a bench, unattended: the data logger at its fastest period (1 s) with the store rule
// "Änderung" writing a CSV file, and separately the continuous readout, against the simulated
// sensor on the virtual clock, in the real windows offscreen. Each tick is what the timer would
// run once a second (the logger) or every 400 ms (the continuous readout), followed by the
// event processing that paints its results; the virtual clock moves on to the next tick.
//
// Reported per run: at its end, the aged window against a fresh one of the same kind built then
// in the same process, driven alternately tick for tick for 10,000 ticks each, as the ratio of
// the medians of their time (and thread CPU time) per tick: the goal, at most 1.2, as both meet
// the machine's load of the same minutes. For information the time per tick over the first and
// the last 10,000 ticks, the resident memory after the first 10,000 ticks and its peak at the
// end, and what the logger's file holds.
// KIMBX_SOAK_TICKS sets the ticks (default 604,800: seven days of the logger at 1 s).
//
// Always exits 0: the output is a report.
#include "app/data_logger_window.h"
#include "app/program.h"
#include "bench/support/bench_support.h"
#include "platform/i18n.h"
#include "ui_data_logger_window.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kimbx;
using Steady = std::chrono::steady_clock;
constexpr long kWindow = 10'000; // ticks in the first and the last measured stretch

// Answers nothing but the logger's file dialog, with the file given.
class FileDialog : public bench::NoDialogs {
public:
    explicit FileDialog(QString path) : path_(std::move(path)) {}
    QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return path_;
    }

private:
    QString path_;
};

// "VmRSS" or "VmHWM" of this process, in KiB.
long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

struct Soak {
    double firstUs = 0, lastUs = 0; // per tick
    long rssAfterFirstKiB = 0, peakKiB = 0, rssEndKiB = 0;
    double agedUs = 0, freshUs = 0, agedCpuUs = 0, freshCpuUs = 0; // paired medians per tick
    long ticks = 0;
    bool ran = false;
    QString note;
};

void Report(const char* name, const Soak& s) {
    const double ratio = s.firstUs > 0 ? s.lastUs / s.firstUs : 0;
    const double growthMiB = static_cast<double>(s.peakKiB - s.rssAfterFirstKiB) / 1024.0;
    std::printf("%s, %ld ticks%s\n", name, s.ticks, s.ran ? "" : " (DID NOT RUN AS EXPECTED)");
    std::printf("  time per tick: first %ld %.1f us, last %ld %.1f us, ratio %.3f\n", kWindow,
                s.firstUs, kWindow, s.lastUs, ratio);
    std::printf("  RSS after the first %ld ticks %.1f MiB, at the end %.1f MiB, peak %.1f MiB "
                "(peak - after first: %.1f MiB)\n",
                kWindow, s.rssAfterFirstKiB / 1024.0, s.rssEndKiB / 1024.0, s.peakKiB / 1024.0,
                growthMiB);
    if (!s.note.isEmpty()) std::printf("  %s\n", s.note.toUtf8().constData());
    const double paired = s.freshUs > 0 ? s.agedUs / s.freshUs : 0;
    const double pairedCpu = s.freshCpuUs > 0 ? s.agedCpuUs / s.freshCpuUs : 0;
    std::printf("  paired, %ld ticks each, aged and fresh window alternately: median %.1f us and "
                "%.1f us per tick (ratio %.3f); thread CPU %.1f us and %.1f us (ratio %.3f)\n",
                kWindow, s.agedUs, s.freshUs, paired, s.agedCpuUs, s.freshCpuUs, pairedCpu);
    std::printf("summary\t%s: aged/fresh window, paired medians\t%.1f us\t%.1f us\t%.3f\t<= "
                "1.2\t%s\n",
                name, s.agedUs, s.freshUs, paired, s.ran && paired <= 1.2 ? "met" : "MISSED");
    std::printf("summary\t%s: aged/fresh window, thread CPU\t%.1f us\t%.1f us\t%.3f\t-\t"
                "information\n",
                name, s.agedCpuUs, s.freshCpuUs, pairedCpu);
    std::printf("summary\t%s: last/first 10,000 ticks\t%.1f us\t%.1f us\t%.3f\t-\t"
                "information\n",
                name, s.lastUs, s.firstUs, ratio);
    std::printf("summary\t%s: peak RSS above the first 10,000 ticks\t%.1f MiB\t%.1f MiB\t%.1f "
                "MiB\t<= 50 MiB\t%s\n",
                name, s.peakKiB / 1024.0, s.rssAfterFirstKiB / 1024.0, growthMiB,
                s.ran && growthMiB <= 50 ? "met" : "MISSED");
    std::fflush(stdout); // a run's figures are out before the next run of an hour begins
}

// Runs `tick` the given number of times with the event processing after each, and measures.
template <typename Tick> Soak Run(long ticks, Tick tick) {
    Soak s;
    s.ticks = ticks;
    Steady::time_point stretch = Steady::now();
    // Progress on standard error: the time per tick of each twentieth of the run.
    const long step = std::max(1L, ticks / 20);
    Steady::time_point part = stretch;
    for (long i = 0; i < ticks; ++i) {
        if (i > 0 && i % step == 0) {
            const double us =
                std::chrono::duration<double, std::micro>(Steady::now() - part).count() / step;
            std::fprintf(stderr, "  %ld ticks, %.1f us per tick, RSS %.1f MiB\n", i, us,
                         StatusKiB("VmRSS") / 1024.0);
            part = Steady::now();
        }
        if (i == kWindow) {
            s.firstUs = std::chrono::duration<double, std::micro>(Steady::now() - stretch).count() /
                        kWindow;
            s.rssAfterFirstKiB = StatusKiB("VmRSS");
        }
        if (i == ticks - kWindow) stretch = Steady::now();
        tick();
        QCoreApplication::processEvents();
    }
    s.lastUs = std::chrono::duration<double, std::micro>(Steady::now() - stretch).count() / kWindow;
    s.rssEndKiB = StatusKiB("VmRSS");
    s.peakKiB = StatusKiB("VmHWM");
    return s;
}

// One window of either kind on its own simulated line and virtual clock; tick() is what its
// timer would run once, on that clock.
struct Rig {
    virtual ~Rig() = default;
    virtual void tick() = 0;
};

struct LoggerRig : Rig {
    explicit LoggerRig(const QString& csv) : dialogs(csv) {
        sim.addAdapter(1001, 7);
        form.show();
        QCoreApplication::processEvents();
        form.bbConnectClick();
        form.bMessClick();
        logger.ui->rgDaten_2->setChecked(true);      // CSV
        logger.ui->rgStoreLogic_2->setChecked(true); // "Änderung": stores at every change
        logger.ui->cbTimer->setCurrentIndex(0);      // 1 s
        logger.bbStartClick();
        logger.Timer1->stop(); // the ticks stand for it, on the virtual clock
        next = clock.nowUs();
    }
    void tick() override {
        next += 1'000'000;
        clock.sleepUntilUs(next);
        logger.Timer1Timer();
    }
    VirtualClock clock;
    Sys sys{clock};
    sim::SimFtdi sim{clock};
    FileDialog dialogs;
    Windows windows{Services{sim, sys, dialogs, [](const QUrl&) {}}};
    TForm1& form = windows.form1;
    TForm3& logger = windows.form3();
    std::int64_t next = 0;
};

struct PollingRig : Rig {
    PollingRig() {
        sim.addAdapter(1001, 7);
        form.show();
        QCoreApplication::processEvents();
        form.bbConnectClick();
        sb = form.findChild<QAbstractButton*>("sbAbfrage");
        sb->setChecked(true);
        form.sbAbfrageClick();
        next = clock.nowUs();
    }
    void tick() override {
        form.Timer1->stop(); // the ticks stand for it, on the virtual clock
        next += 400'000;
        clock.sleepUntilUs(next);
        form.Timer1Timer();
    }
    VirtualClock clock;
    Sys sys{clock};
    sim::SimFtdi sim{clock};
    bench::NoDialogs dialogs;
    Windows windows{Services{sim, sys, dialogs, [](const QUrl&) {}}};
    TForm1& form = windows.form1;
    QAbstractButton* sb = nullptr;
    std::int64_t next = 0;
};

double ThreadCpuUs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The aged window against a fresh one of the same kind, built now in the same process with the
// same settings: driven alternately, tick for tick, kWindow ticks each, so that both meet the
// machine's load of the same minutes. Medians of the wall and the thread CPU time per tick.
void Paired(Soak& s, Rig& aged, const std::function<std::unique_ptr<Rig>()>& make) {
    std::unique_ptr<Rig> fresh = make();
    std::vector<double> agedWall, freshWall, agedCpu, freshCpu;
    for (long i = 0; i < kWindow; ++i) {
        for (Rig* rig : {&aged, fresh.get()}) {
            const auto start = Steady::now();
            const double cpu = ThreadCpuUs();
            rig->tick();
            QCoreApplication::processEvents();
            const double wall =
                std::chrono::duration<double, std::micro>(Steady::now() - start).count();
            (rig == &aged ? agedWall : freshWall).push_back(wall);
            (rig == &aged ? agedCpu : freshCpu).push_back(ThreadCpuUs() - cpu);
        }
    }
    s.agedUs = Median(agedWall);
    s.freshUs = Median(freshWall);
    s.agedCpuUs = Median(agedCpu);
    s.freshCpuUs = Median(freshCpu);
}

Soak Logger(long ticks, const QString& csv) {
    LoggerRig rig(csv);
    Soak s = Run(ticks, [&] { rig.tick(); });
    Paired(s, rig, [&csv] { return std::make_unique<LoggerRig>(csv + ".fresh.csv"); });
    rig.logger.bbStopClick();
    s.ran = rig.form.ReadoutSucceeded && rig.logger.State.counter > 0;
    QFile file(csv);
    s.note = QString("%1 records stored; the file holds %2 bytes; the list shows %3 lines")
                 .arg(rig.logger.State.counter)
                 .arg(file.size())
                 .arg(rig.logger.ui->Memo1->blockCount());
    return s;
}

Soak Polling(long ticks) {
    PollingRig rig;
    Soak s = Run(ticks, [&] { rig.tick(); });
    Paired(s, rig, [] { return std::make_unique<PollingRig>(); });
    s.ran = rig.form.ReadoutSucceeded && rig.sb->isChecked();
    s.note = QString("the log holds %1 lines")
                 .arg(rig.form.findChild<QPlainTextEdit*>("Memo1")->blockCount());
    return s;
}

} // namespace

int main(int argc, char** argv) {
    bench::PrepareOffscreen();
    Application app(argc, argv);
    BindCatalogue(CatalogueFolder(QCoreApplication::applicationDirPath().toStdString()));
    UseLanguage("en");
    QTemporaryDir work; // settings, history and the logger's file, apart from the user's
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, work.path());
    qputenv("KIMBX_HISTORY", (work.path() + "/history.sqlite").toLocal8Bit());
    const long ticks =
        qEnvironmentVariableIsSet("KIMBX_SOAK_TICKS")
            ? std::max(2 * kWindow, qEnvironmentVariableIntValue("KIMBX_SOAK_TICKS") + 0L)
            : 604'800L;
    const QString which = argc > 1 ? QString(argv[1]) : QString("both");
    if (which != "polling")
        Report("data logger at 1 s, CSV", Logger(ticks, work.filePath("log.csv")));
    if (which == "both") std::printf("\n");
    if (which != "logger") Report("continuous readout", Polling(ticks));
    return 0;
}
