// Test seams: scripted dialogs, a simulated line on the virtual clock with a trace, and a
// fixture that builds the real main window offscreen against it.
#pragma once

#include "app/program.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"

#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// Readable QString output in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '{';
    for (const QString& s : l) *os << "\n  \"" << s.toStdString() << '"';
    *os << " }";
}

namespace kimbx::test {

class ScriptedDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget*, const QString& text, const QString& caption) override;
    // Answered from `answers` like AskYesNo; the box is left as `options` says (unchecked when
    // empty), and the option's text is noted in `optionTexts`.
    bool AskYesNoWithOption(QWidget*, const QString& text, const QString& caption,
                            const QString& option, bool& checked) override;
    void ShowMessage(QWidget*, const QString& text, const QString& caption, Icon icon) override;
    QString OpenFileName(QWidget*, const QString& filter, const QString& initialDir) override;
    QString SaveFileName(QWidget*, const QString& filter, const QString& defaultSuffix,
                         const QString& initialDir) override;

    std::deque<bool> answers;  // next Yes/No answers (No when empty)
    std::deque<QString> files; // next file names ("" = cancelled)
    std::deque<bool> options;  // how the next questions' check boxes are left
    QStringList optionTexts;   // every check box's text
    QStringList questions;     // every question asked
    QStringList captions;      // the caption of every question asked
    QStringList messages;      // every message shown
    QStringList filters;       // every file-dialog filter
};

// Lines of a trace file without their time stamps.
std::vector<std::string> TraceCalls(const std::string& path);

// The simulated line: virtual clock, trace file, driver (traced), adapters.
struct Line {
    Line();
    VirtualClock clock;
    QTemporaryDir dir;
    std::string tracePath;
    std::unique_ptr<Trace> trace;
    std::unique_ptr<Sys> sys;
    sim::SimFtdi sim{clock};
    std::unique_ptr<TracingFtdi> ftdi;

    std::vector<std::string> calls() const { return TraceCalls(tracePath); }
    // Forget the trace so far.
    void clearTrace();
};

// A main window with the EEPROM editor and the logger, built offscreen against one
// simulated adapter (port ID 1001) unless the test adds others before calling build().
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds and shows the windows (running the port search).
    void build();
    // build(), live values held still, connected, and the log emptied.
    void buildConnected();
    sim::SimAdapter& adapter(std::size_t i = 0) { return line.sim.adapter(i); }
    sim::SimSensor& sensor(std::size_t i = 0) { return line.sim.adapter(i).sensor; }
    QStringList logLines() const;
    // The log from the last port search on (start-up may log level messages before it).
    QStringList searchLog() const;
    QString logText() const;
    template <typename T> T* find(const char* name) const {
        T* w = form->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    bool enabled(const char* name) const;
    // Not hidden by itself (visible once the window shows its part of the layout).
    bool shown(const char* name) const;
    void setRegistry(const QString& name, const QVariant& value);
    QVariant registry(const QString& name) const;

    Line line;
    QTemporaryDir config;
    ScriptedDialogs dialogs;
    std::vector<QUrl> urls;
    bool addDefaultAdapter = true;
    // What the program's runtime would do for the memo word that resets the simulated sensor.
    std::function<bool()> resetSimulatedSensor;
    std::unique_ptr<Windows> windows;
    TForm1* form = nullptr;
    // The EEPROM editor and the data logger (built here when not yet opened).
    TForm2* form2() const { return &windows->form2(); }
    TForm3* form3() const { return &windows->form3(); }
};

} // namespace kimbx::test
