// The manual's pictures, made by the program itself: each case below builds the real windows
// offscreen against the simulated sensor on the virtual clock, brings them into the state a
// page of the manual shows, and saves a PNG named after the case into the folder that
// KIMBX_SCREENSHOTS names. docs/make_screenshots.sh runs it into docs/images; the test of the
// manual runs it into a folder of its own and checks that every picture the manual names is
// made. A changed window gives a changed picture.
#include "app/history_view.h"
#include "app/qt_dialogs.h"
#include "app/station_window.h"
#include "app/updown.h"
#include "runtime/runtime.h"
#include "support/fixtures.h"
#include "ui_data_logger_window.h"
#include "ui_eeprom_editor.h"
#include "ui_formmain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

class Picture : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        setRegistry("Admin", 1); // the administrator view: every group of the window
        // The port ID the simulated adapter of the program has, not a test's made-up one.
        line.sim.addAdapter(kSimPortId, 7);
        buildConnected();
        form->WarningsEnabled = true;
    }
    static void settle() {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
    // Saves the window as the picture of the running case.
    void save(QWidget* window) {
        settle();
        const QString folder = qEnvironmentVariable("KIMBX_SCREENSHOTS");
        ASSERT_FALSE(folder.isEmpty()) << "KIMBX_SCREENSHOTS names the folder for the pictures";
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        const QString file = QDir(folder).filePath(name.toLower().replace('_', '-') + ".png");
        EXPECT_TRUE(window->grab().save(file, "PNG")) << file.toStdString();
    }
    // The question an operation asked first, in the program's own question box (the one its
    // dialogs show: warning icon, No the default).
    void saveQuestion() {
        ASSERT_FALSE(dialogs.questions.empty());
        ASSERT_EQ(dialogs.captions.value(0), "Info");
        const std::unique_ptr<QMessageBox> box =
            QuestionBox(form, dialogs.questions.front(), dialogs.captions.front());
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->standardButton(box->defaultButton()), QMessageBox::No);
        box->show();
        save(box.get());
    }
};

TEST_F(Picture, main_window) {
    form->bbReadClick();
    save(form);
}

TEST_F(Picture, eeprom_editor) {
    form2()->show();
    form2()->bReadAllClick();
    save(form2());
}

TEST_F(Picture, data_logger) {
    sensor().animate = true; // a temperature that drifts and objects that pass
    form->bMessClick();
    settle();
    const QString folder = QDir::temp().filePath("kimbx-manual"); // the same name in every run
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    dialogs.files = {folder + "/log.csv"};
    form3()->bbStartClick();
    for (int i = 0; i < 90; ++i) { // three minutes at the logger's 2 s
        line.clock.sleepMs(2000);
        form3()->Timer1Timer();
    }
    form3()->bbStopClick();
    save(form3());
}

TEST_F(Picture, history_view) {
    form->WarningsEnabled = false;
    form->ui->udMinTime->setPosition(42);
    form->bbSendClick();
    form->ui->udMinTime->setPosition(60);
    form->bbSendClick();
    form->FlushRecords();
    form->RecordStore().settle();
    form->bbHistoryClick();
    auto* view = form->findChild<HistoryWindow*>("HistoryWindow");
    ASSERT_NE(view, nullptr);
    view->bbShowClick();
    save(view);
}

TEST_F(Picture, calibration_reference) {
    dialogs.answers = {false};
    form->bbLevelClick();
    saveQuestion();
}

TEST_F(Picture, calibration_gain) {
    dialogs.answers = {false};
    form->bbKalPotisClick();
    saveQuestion();
}

TEST_F(Picture, calibration_delay) {
    dialogs.answers = {false};
    form->bKalClick();
    saveQuestion();
}

// The station screen after a lot of eight on the example plan: a unit beyond a limit (FAIL), one
// whose firmware block is refused (ERROR), an empty slot, the others PASS.
TEST(StationPicture, station_window) {
    QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("config"));
    const QDir examples(KIMBX_EXAMPLES "/eol");
    for (const QString& name : examples.entryList(QDir::Files))
        QFile::copy(examples.filePath(name), dir.filePath(name));
    RuntimeOptions o;
    o.simulated = true;
    o.virtualClock = true;
    o.simAdapters = 8;
    o.simFirmware = "1.2";
    o.simFaults = "3=live:uiSumme=1800,6=refuse-block:30,8=no-sensor";
    Runtime runtime(o);
    kimbx::test::ScriptedDialogs dialogs;
    const StationServices services{
        runtime, dialogs, {}, dir.filePath("history.sqlite").toStdString()};
    std::string refused;
    const std::unique_ptr<StationWindow> window =
        StationWindow::Open(services, dir.filePath("plan.ini").toStdString(), refused);
    ASSERT_TRUE(window) << refused;
    window->edLot->setText("L-2026-0412");
    window->show();
    window->bbStartClick();
    while (window->Running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    const QString folder = qEnvironmentVariable("KIMBX_SCREENSHOTS");
    ASSERT_FALSE(folder.isEmpty());
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(window->grab().save(QDir(folder).filePath("station-window.png"), "PNG"));
}

} // namespace
