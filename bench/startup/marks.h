// Time marks of the start-up benchmark programs: each program notes when it reaches a step
// (monotonic clock, nanoseconds) and prints all marks once at the end, so that the driver can
// place them on the time line of the process it started. Printing only at the end keeps the
// output out of the measured steps. The programs also print "peak_at_first_paint <KiB>".
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kimbx::bench {

class Marks {
public:
    void mark(const char* step) {
        if (count_ < marks_.size()) marks_[count_++] = {step, nowNs()};
    }
    // One line per mark: "mark <ns> <step>".
    void print() const {
        for (std::size_t i = 0; i < count_; ++i)
            std::printf("mark %lld %s\n", static_cast<long long>(marks_[i].ns), marks_[i].step);
        std::fflush(stdout);
    }
    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    struct Mark {
        const char* step;
        std::int64_t ns;
    };
    std::array<Mark, 16> marks_{};
    std::size_t count_ = 0;
};

// The peak resident set size of this process so far (VmHWM), in KiB; 0 when unknown.
inline long PeakRssKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Watches the main window through its first paint, then closes it and leaves the event loop:
// marks "first paint starts" when the window gets its first paint event, "first paint done"
// when the event loop runs again after it (with the peak memory at that moment), "close asked"
// and "hidden" around the window's close (the program's closing work lies between them).
class WindowSteps : public QObject {
public:
    explicit WindowSteps(Marks& marks, QWidget& window) : marks_(marks), window_(window) {}

    // Call after show(): at the latest after ten seconds the loop is left without the paint
    // marks (the driver then reports the run as failed).
    void leaveLoopLater() { QTimer::singleShot(10000, qApp, &QCoreApplication::quit); }
    long peakAtFirstPaintKiB() const { return peakKiB_; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Paint:
            if (!painted_) {
                painted_ = true;
                marks_.mark("first paint starts");
                QTimer::singleShot(0, this, [this] {
                    marks_.mark("first paint done");
                    peakKiB_ = PeakRssKiB();
                    window_.close();
                    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                });
            }
            break;
        case QEvent::Close:
            marks_.mark("close asked");
            break;
        case QEvent::Hide:
            marks_.mark("hidden");
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Marks& marks_;
    QWidget& window_;
    bool painted_ = false;
    long peakKiB_ = 0;
};

// Shows the window, takes it through its first paint, closes it and leaves the event loop; then
// prints the marks and the peak memory at the first paint. Returns the event loop's result.
inline int RunThroughFirstPaint(Marks& marks, QWidget& window) {
    WindowSteps steps(marks, window);
    window.installEventFilter(&steps);
    window.show();
    marks.mark("shown");
    steps.leaveLoopLater();
    const int result = QCoreApplication::exec();
    marks.mark("event loop left");
    marks.print();
    std::printf("peak_at_first_paint %ld\n", steps.peakAtFirstPaintKiB());
    return result;
}

} // namespace kimbx::bench
