/*
 * Implements the header's test seams: dialogs that answer from queues and record every prompt, a
 * simulated line whose trace file lives in a temporary folder, and the main-window fixture, plus
 * the test program's main. SetUp sends settings and the history to a per-test folder, build()
 * creates the windows against the traced driver and the scripted dialogs, and TearDown destroys
 * them before restoring the environment and language. main() prepares an offscreen environment
 * with private folders before the application, the catalogue and the tests start.
 */
#include "support/fixtures.h"

#include "app/application.h"
#include "platform/i18n.h"
#include "ui_formmain.h"

#include <QCoreApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QSettings>
#include <cstdio>
#include <fstream>

namespace kimbx::test {

bool ScriptedDialogs::AskYesNo(QWidget*, const QString& text, const QString& caption) {
    // Text and caption are noted before answering, so questions asked with an empty queue still
    // appear in questions and captions.
    questions << text;
    captions << caption;
    if (answers.empty()) return false;
    const bool a = answers.front();
    answers.pop_front();
    return a;
}

bool ScriptedDialogs::AskYesNoWithOption(QWidget* parent, const QString& text,
                                         const QString& caption, const QString& option,
                                         bool& checked) {
    // One options entry is used up on each call even when the answer is No: options {true} with no
    // answers leaves checked false, returns false and empties options.
    optionTexts << option;
    checked = false;
    if (!options.empty()) {
        checked = options.front();
        options.pop_front();
    }
    const bool yes = AskYesNo(parent, text, caption);
    if (!yes) checked = false;
    return yes;
}

void ScriptedDialogs::ShowMessage(QWidget*, const QString& text, const QString&, Icon) {
    messages << text;
}

QString ScriptedDialogs::OpenFileName(QWidget*, const QString& filter, const QString&) {
    // Shares the files queue and filters list with SaveFileName, so a test queues names in the
    // order the dialogs come up; an empty queue gives an empty name, meaning cancelled.
    filters << filter;
    if (files.empty()) return {};
    const QString f = files.front();
    files.pop_front();
    return f;
}

QString ScriptedDialogs::SaveFileName(QWidget*, const QString& filter, const QString&,
                                      const QString&) {
    filters << filter;
    if (files.empty()) return {};
    const QString f = files.front();
    files.pop_front();
    return f;
}

std::vector<std::string> TraceCalls(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) {
        // Leading spaces and the first word are dropped, so "  12 FT_Write n=1" gives "FT_Write
        // n=1"; a line with no second word gives an empty string.
        const auto start = l.find_first_not_of(' ');
        const auto blank = l.find(' ', start);
        out.push_back(blank == std::string::npos ? std::string() : l.substr(blank + 1));
    }
    return out;
}

Line::Line() {
    // Members are built in declaration order, so clock and dir already exist here; trace must be
    // made before sys and ftdi, which are handed it.
    tracePath = dir.filePath("trace.txt").toStdString();
    trace = std::make_unique<Trace>(clock, tracePath);
    sys = std::make_unique<Sys>(clock, trace.get());
    ftdi = std::make_unique<TracingFtdi>(sim, *trace);
}

// The trace appends, so truncating the file starts it afresh.
void Line::clearTrace() {
    std::ofstream(tracePath, std::ios::trunc).close();
}

void MainWindowTest::SetUp() {
    // Native user settings go to the per-test folder, which setRegistry and registry then read and
    // write.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    // Each test records into a history of its own.
    qputenv("KIMBX_HISTORY", (config.path() + "/history.sqlite").toLocal8Bit());
}

void MainWindowTest::TearDown() {
    windows.reset();
    qunsetenv("KIMBX_HISTORY");
    UseLanguage("en"); // a window built in German leaves the next test as every test starts
}

void MainWindowTest::build() {
    // Skipped when the test has already added adapters or cleared addDefaultAdapter.
    if (addDefaultAdapter && line.sim.adapterCount() == 0) line.sim.addAdapter(1001, 7);
    Services services{*line.ftdi, *line.sys, dialogs, [this](const QUrl& u) { urls.push_back(u); },
                      resetSimulatedSensor};
    windows = std::make_unique<Windows>(services);
    form = &windows->form1;
    form->show();
    // Lets the queued start-up work, the port search among it, run before the test inspects the
    // window.
    QCoreApplication::processEvents();
}

void MainWindowTest::buildConnected() {
    build();
    sensor().animate = false;
    form->bbConnectClick();
    form->ui->Memo1->clear();
}

QStringList MainWindowTest::logLines() const {
    const QString text = form->ui->Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

QStringList MainWindowTest::searchLog() const {
    const QStringList lines = logLines();
    // Keeps the log from the last search header on, header included; without a header the result
    // is empty.
    const qsizetype start = lines.lastIndexOf("------ Searching ports ------");
    return start < 0 ? QStringList() : lines.mid(start);
}

QString MainWindowTest::logText() const {
    return form->ui->Memo1->toPlainText();
}

bool MainWindowTest::enabled(const char* name) const {
    auto* w = find<QWidget>(name);
    return w && w->isEnabled();
}

bool MainWindowTest::shown(const char* name) const {
    auto* w = find<QWidget>(name);
    return w && !w->isHidden();
}

void MainWindowTest::setRegistry(const QString& name, const QVariant& value) {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "quendel-electronic", "KIMBX");
    s.setValue(name, value);
}

QVariant MainWindowTest::registry(const QString& name) const {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "quendel-electronic", "KIMBX");
    return s.value(name);
}

} // namespace kimbx::test

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // mkdtemp replaces the X's in place, so the array holds the new folder's name afterwards.
        char runtimeDir[] = "/tmp/kimbx-tests-XXXXXX"; // private, as Qt wants it
        if (mkdtemp(runtimeDir)) qputenv("XDG_RUNTIME_DIR", runtimeDir);
    }
    // No test writes into the user's data folder (the history, the simulated sensor's memory).
    char dataDir[] = "/tmp/kimbx-tests-data-XXXXXX";
    if (!mkdtemp(dataDir)) {
        std::perror("kimbx_tests: a private data folder cannot be made");
        return 1;
    }
    qputenv("XDG_DATA_HOME", dataDir);
    kimbx::Application app(argc, argv);
    kimbx::BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    kimbx::UseLanguage("en"); // as every main window does at start-up
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(QString::fromLocal8Bit(dataDir)).removeRecursively();
    return result;
}
