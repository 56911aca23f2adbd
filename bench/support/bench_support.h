// What the benchmark programs share: dialogs that refuse everything, a simulated adapter behind
// the tracing driver, the totals of a trace (waits and bytes on the line), the wire time of a
// byte, and the offscreen set-up.
#pragma once

#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kimbx::bench {

// Answers every question with No and cancels every file dialog, noting what was asked.
class NoDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget*, const QString& text, const QString&) override {
        asked << text;
        return false;
    }
    bool AskYesNoWithOption(QWidget*, const QString& text, const QString&, const QString&,
                            bool& checked) override {
        asked << text;
        checked = false;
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

// 10 bits per byte at 2400 baud, in microseconds.
inline double ByteUs() {
    return 10.0 / 2400.0 * 1e6;
}

// What a trace shows: its waits and the bytes the adapter received (every byte on the
// half-duplex line arrives at the adapter once, as echo or as answer).
struct WireTotals {
    std::int64_t sleepMs = 0;
    long receivedBytes = 0;
    int reads = 0;
};

inline WireTotals ReadWireTotals(const std::string& path) {
    WireTotals o;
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

// One simulated adapter (port ID 1001) with its sensor on the given clock, behind the tracing
// driver, the trace in a folder of its own.
struct TracedSimLine {
    explicit TracedSimLine(Clock& clock)
        : tracePath(dir.filePath("trace.txt").toStdString()), trace(clock, tracePath),
          sys(clock, &trace), sim(clock), adapter(sim.addAdapter(1001, 7)), ftdi(sim, trace) {}

    // The trace appends: this starts it afresh.
    void restartTrace() const { std::ofstream(tracePath, std::ios::trunc).close(); }
    WireTotals totals() const { return ReadWireTotals(tracePath); }

    QTemporaryDir dir;
    std::string tracePath;
    Trace trace;
    Sys sys;
    sim::SimFtdi sim;
    sim::SimAdapter& adapter;
    TracingFtdi ftdi;
};

// Offscreen unless a platform is chosen, with a private runtime folder as Qt wants it.
inline void PrepareOffscreen() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        static char runtimeDir[] = "/tmp/kimbx-bench-XXXXXX";
        if (mkdtemp(runtimeDir)) qputenv("XDG_RUNTIME_DIR", runtimeDir);
    }
}

} // namespace kimbx::bench
