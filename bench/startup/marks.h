// Time marks of the start-up benchmark programs: each program notes when it reaches a step
// (monotonic clock, nanoseconds) and prints all marks once at the end, so that the driver can
// place them on the time line of the process it started. Printing only at the end keeps the
// output out of the measured steps.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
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

// Watches the main window: notes when it is asked to close, when it is hidden and when it is
// painted first. With KIMBX_BENCH_UNTIL=paint in the environment the program leaves its event
// loop after that first paint instead of right after show().
class WindowSteps : public QObject {
public:
    explicit WindowSteps(Marks& marks)
        : marks_(marks), untilPaint_(qgetenv("KIMBX_BENCH_UNTIL") == "paint") {}

    // Call after show(): the event loop is left as soon as it runs, or after the first paint
    // (at the latest after ten seconds, then without the "first paint starts" mark).
    void leaveLoopSoon() {
        QTimer::singleShot(untilPaint_ ? 10000 : 0, qApp, &QCoreApplication::quit);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Paint:
            if (!painted_) {
                painted_ = true;
                marks_.mark("first paint starts");
                if (untilPaint_) QTimer::singleShot(0, qApp, &QCoreApplication::quit);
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
    bool untilPaint_;
    bool painted_ = false;
};

} // namespace kimbx::bench
