// A whole firmware update of 232 blocks (the largest image the sensor takes) from the main
// window against the simulated sensor, measured twice:
//
//   1. on the virtual clock, against its floor: the fixed waits of the procedure (the adapter's
//      close 150 ms, the pause of 333 ms, the boot loader handle's close 150 ms) plus the wire
//      time of every byte on the half-duplex line (10 bits at 2400 baud; an echo is the same
//      wire time as the byte sent, so each byte counts once): the update-mode command 3 + 1,
//      the connect 1 + 1, 232 blocks of 67 + 1, the end frame 2.
//   2. on the real clock (skipped with --virtual-only): how the window repaints while the
//      update runs: every paint of the progress bar and of the blinking label is noted with its
//      time, the progress value and the label's colour.
//
// Always exits 0: the output is a report. An update that fails is reported as such.
#include "app/program.h"
#include "bench/support/bench_support.h"
#include "platform/i18n.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kimbx;

// Cancels nothing: every question is answered Yes, every file dialog chooses the update file.
class ScriptedDialogs : public Dialogs {
public:
    explicit ScriptedDialogs(QString file) : file_(std::move(file)) {}
    bool AskYesNo(QWidget*, const QString&, const QString&) override { return true; }
    bool AskYesNoWithOption(QWidget*, const QString&, const QString&, const QString&,
                            bool& checked) override {
        checked = false;
        return true;
    }
    void ShowMessage(QWidget*, const QString& text, const QString&, Icon) override {
        shown << text;
    }
    QString OpenFileName(QWidget*, const QString&, const QString&) override { return file_; }
    QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    QStringList shown;

private:
    QString file_;
};

constexpr int kBlocks = 232;
constexpr std::int64_t kWaitsMs = 150 + 333 + 150;
constexpr int kUpdateModeBytes = 3 + 1;
constexpr int kConnectBytes = 1 + 1;
constexpr int kBlockBytes = 67 + 1;
constexpr int kEndBytes = 2;
constexpr int kWireBytes = kUpdateModeBytes + kConnectBytes + kBlocks * kBlockBytes + kEndBytes;
constexpr double kByteUs = 10.0 / 2400.0 * 1e6;

// An application image of 14848 bytes, every address written (so 232 blocks), as Intel HEX.
QString WriteImage(const QString& dir, std::vector<std::uint8_t>& image) {
    image.clear();
    const QString path = dir + "/kimb_bench.hex";
    std::ofstream out(path.toStdString(), std::ios::binary);
    std::uint32_t seed = 12345;
    for (unsigned a = 0; a < 0x3A00; a += 16) {
        unsigned sum = 16 + (a >> 8) + (a & 0xFF);
        char text[64];
        std::snprintf(text, sizeof text, ":10%04X00", a);
        out << text;
        for (int k = 0; k < 16; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const unsigned b = (seed >> 24) & 0xFF;
            sum += b;
            image.push_back(static_cast<std::uint8_t>(b));
            std::snprintf(text, sizeof text, "%02X", b);
            out << text;
        }
        std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out << text;
    }
    out << ":00000001FF\n";
    return path;
}

// The three windows on one driver, connected to the simulated sensor.
struct Program {
    Program(FtdiApi& ftdi, Sys& sys, Dialogs& dialogs)
        : windows(Services{ftdi, sys, dialogs, [](const QUrl&) {}}), form(windows.form1) {
        form.show(); // port search
        QCoreApplication::processEvents();
        form.WarningsEnabled = false;
        form.bbConnectClick();
    }
    bool succeeded() const {
        return form.findChild<QPlainTextEdit*>("Memo1")->toPlainText().startsWith(
            QString::fromStdString(_("Programmierung erfolgreich!\nBitte neu verbinden!")));
    }
    Windows windows;
    TForm1& form;
};

// The new program runs, and the sensor's program memory holds the image.
bool Programmed(sim::SimSensor& sensor, const std::vector<std::uint8_t>& image) {
    const auto& memory = sensor.bootLoader.programMemory();
    return sensor.bootLoader.programStarts() == 1 &&
           sensor.mode() == sim::SimSensor::Mode::Operating &&
           std::equal(image.begin(), image.end(), memory.begin());
}

void VirtualRun(const QString& file, const std::vector<std::uint8_t>& image) {
    VirtualClock clock;
    bench::TracedSimLine line(clock);
    sim::SimAdapter& adapter = line.adapter;
    ScriptedDialogs dialogs(file);
    Program p(line.ftdi, line.sys, dialogs);
    adapter.sensor.animate = false;

    line.restartTrace();
    const std::int64_t start = clock.nowUs();
    p.form.bbUpdateClick();
    const std::int64_t tookUs = clock.nowUs() - start;
    const bench::WireTotals seen = line.totals();
    const bool done = p.succeeded() && Programmed(adapter.sensor, image) &&
                      adapter.sensor.bootLoader.blocksReceived().size() == kBlocks;

    const double floorUs = static_cast<double>(kWaitsMs) * 1000.0 + kWireBytes * kByteUs;
    const double ratio = static_cast<double>(tookUs) / floorUs;
    std::printf("full update, 232 blocks, against the simulated sensor (virtual clock, 2400 "
                "baud)\n");
    std::printf("  result: %s\n", done ? "programmed" : "NOT PROGRAMMED AS EXPECTED");
    std::printf("  measured:  %11.3f ms\n", static_cast<double>(tookUs) / 1000.0);
    std::printf("  floor:     %11.3f ms = waits %lld ms + %d bytes x %.4f ms\n", floorUs / 1000.0,
                static_cast<long long>(kWaitsMs), kWireBytes, kByteUs / 1000.0);
    std::printf("             (update-mode command %d, connect %d, %d blocks x %d, end frame %d)\n",
                kUpdateModeBytes, kConnectBytes, kBlocks, kBlockBytes, kEndBytes);
    std::printf("  ratio:     %11.5f (goal <= 1.001)\n", ratio);
    std::printf("  the trace shows waits of %lld ms and %ld bytes received%s\n",
                static_cast<long long>(seen.sleepMs), seen.receivedBytes,
                seen.sleepMs == kWaitsMs && seen.receivedBytes == kWireBytes
                    ? ", as the floor assumes"
                    : ": NOT what the floor assumes");
    std::printf("  above the floor: %.1f us (the simulated line rounds a byte to %lld us)\n",
                static_cast<double>(tookUs) - floorUs,
                static_cast<long long>(sim::SimFtdi::byteTimeUs(2400)));
    std::printf(
        "summary\tupdate 232 blocks (virtual clock)\t%.3f ms\t%.3f ms\t%.5f\t<= 1.001\t%s\n",
        static_cast<double>(tookUs) / 1000.0, floorUs / 1000.0, ratio,
        done && ratio <= 1.001 ? "met" : "MISSED");
    p.form.close();
}

// Notes every paint while the update runs: of any widget, of the progress bar (with the
// position it shows) and of the blinking label (with its colour), and when the bar appears.
class PaintLog : public QObject {
public:
    struct Paint {
        double t;
        int value;
        QString look; // the label's style sheet: its colour
    };
    PaintLog(QProgressBar* bar, QLabel* label) : bar_(bar), label_(label) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~PaintLog() override { QCoreApplication::instance()->removeEventFilter(this); }
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    std::vector<Paint> any, bar, label;
    double barShown = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched == bar_ && barShown < 0) barShown = now();
        if (event->type() != QEvent::Paint) return false;
        const double t = now();
        any.push_back({t, 0, {}});
        if (watched == bar_) bar.push_back({t, bar_->value(), {}});
        if (watched == label_) label.push_back({t, 0, label_->styleSheet()});
        return false;
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    QProgressBar* bar_;
    QLabel* label_;
};

double LargestGap(const std::vector<PaintLog::Paint>& paints, double from, double to) {
    double last = from, gap = 0;
    for (const auto& p : paints) {
        if (p.t < from || p.t > to) continue;
        gap = std::max(gap, p.t - last);
        last = p.t;
    }
    return std::max(gap, to - last);
}

void RealRun(const QString& file, const std::vector<std::uint8_t>& image) {
    RealClock clock;
    Sys sys(clock);
    sim::SimFtdi sim(clock);
    sim::SimAdapter& adapter = sim.addAdapter(1001, 7);
    ScriptedDialogs dialogs(file);
    Program p(sim, sys, dialogs);
    adapter.sensor.animate = false;
    auto* bar = p.form.findChild<QProgressBar*>("pbAktiv");
    auto* label = p.form.findChild<QLabel*>("lblUpdate");
    QCoreApplication::processEvents(); // the connect's paints are done

    PaintLog paints(bar, label);
    p.form.bbUpdateClick();
    const double end = paints.now();
    // The bar shows at the first block and is hidden after the last one.
    const double blocksFrom = paints.barShown;
    const double blocksTo = paints.bar.empty() ? end : paints.bar.back().t;

    std::vector<int> values;
    for (const auto& b : paints.bar) values.push_back(b.value);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    int changes = 0;
    for (std::size_t i = 1; i < paints.label.size(); ++i)
        if (paints.label[i].look != paints.label[i - 1].look) ++changes;
    const bool done = p.succeeded() && Programmed(adapter.sensor, image);
    const double barGap = LargestGap(paints.bar, blocksFrom, blocksTo);
    const double labelGap = LargestGap(paints.label, blocksFrom, blocksTo);
    const double anyGap = LargestGap(paints.any, 0, end);

    std::printf("\nfull update, 232 blocks, against the simulated sensor (real clock)\n");
    std::printf("  result: %s in %.2f s (blocks from %.2f s to %.2f s)\n",
                done ? "programmed" : "NOT PROGRAMMED AS EXPECTED", end, blocksFrom, blocksTo);
    std::printf("  window:       %zu paints, largest pause %.0f ms (from the click to the end)\n",
                paints.any.size(), anyGap * 1000);
    std::printf("  progress bar: %zu paints showing %zu different positions, largest pause "
                "%.0f ms\n",
                paints.bar.size(), values.size(), barGap * 1000);
    std::printf("  label:        %zu paints, colour changed %d times, largest pause %.0f ms\n",
                paints.label.size(), changes, labelGap * 1000);
    std::printf("  one block on the wire: %.0f ms\n", kBlockBytes * kByteUs / 1000.0);
    std::printf("summary\tupdate 232 blocks (real clock), window\t%zu paints\tlargest pause "
                "%.0f ms\n",
                paints.any.size(), anyGap * 1000);
    std::printf("summary\tupdate 232 blocks (real clock), progress bar\t%zu paints\tlargest "
                "pause %.0f ms\n",
                paints.bar.size(), barGap * 1000);
    std::printf("summary\tupdate 232 blocks (real clock), label\t%zu paints, %d colour "
                "changes\tlargest pause %.0f ms\n",
                paints.label.size(), changes, labelGap * 1000);
    p.form.close();
}

} // namespace

int main(int argc, char** argv) {
    bench::PrepareOffscreen();
    bool real = true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--virtual-only") == 0) real = false;
    Application app(argc, argv);
    BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    UseLanguage("en");
    QTemporaryDir config; // first-run settings, and the user's own stay untouched
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QTemporaryDir files;
    std::vector<std::uint8_t> image;
    const QString file = WriteImage(files.path(), image);

    VirtualRun(file, image);
    if (real) RealRun(file, image);
    return 0;
}
