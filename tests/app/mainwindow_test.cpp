// The main window's life: start-up settings, port search and choice, connect and
// disconnect against the simulated sensor, close.
#include "app/application.h"
#include "app/data_logger_window.h"
#include "platform/i18n.h"
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

const char* const kDeviceControls[] = {
    "bbSendID", "bbRead",   "sbAbfrage", "bbUpdate",   "bbConnect", "bbDisconnect", "bbReadVersion",
    "bbLevel",  "bbLevel0", "bbLevel1",  "bbKalPotis", "bInfo",     "bMess",        "bKal"};

class MainWindow : public MainWindowTest {};

TEST_F(MainWindow, FirstStartUsesTheDefaults) {
    Services services{*line.ftdi, *line.sys, dialogs, {}};
    TForm1 f(services); // built, not yet shown
    EXPECT_EQ(f.PortId, 1u);
    EXPECT_TRUE(f.WarningsEnabled);
    EXPECT_FALSE(f.AdminMode);
    EXPECT_FALSE(f.VerboseOutput);
    EXPECT_GE(f.width(), kWidthNormal);
    EXPECT_FALSE(f.ui->adminColumn->isVisibleTo(&f));
    EXPECT_EQ(f.ui->edPfadID->text(), "ID.txt");
    EXPECT_EQ(f.ParameterBlock, ParameterBlock{});
    EXPECT_TRUE(QFile::exists(
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "quendel-electronic", "KIMBX")
            .fileName()));
}

TEST_F(MainWindow, DesignStatesAfterStartWithoutAdapter) {
    addDefaultAdapter = false;
    build();
    EXPECT_EQ(searchLog(),
              (QStringList{"------ Searching ports ------", "0 Ports found:", QString(35, '-')}));
    for (const char* name : {"bbRead", "sbAbfrage", "bbSend", "bbSendID", "bbUpdate", "bbConnect",
                             "bbDisconnect", "bbReadVersion", "bbLevel", "bbLevel0", "bbLevel1",
                             "bbKalPotis", "bInfo", "bMess", "bKal"})
        EXPECT_FALSE(enabled(name)) << name;
    EXPECT_TRUE(enabled("bbSearchCom"));
    EXPECT_TRUE(enabled("bbLoad"));
    EXPECT_TRUE(enabled("bbSave"));
    EXPECT_EQ(form->windowTitle(), "KIMB(X)-Manager V2.50.1");
}

TEST_F(MainWindow, AdminStoredOpensTheWideWindowWithTheTwelveControls) {
    setRegistry("Admin", 1);
    build();
    EXPECT_TRUE(form->AdminMode);
    EXPECT_GE(form->width(), kWidthAdmin);
    for (const char* name : {"gbRef", "gbSetup", "gbLevel", "gbLevelDyn", "gbPoti", "gbUpdate",
                             "gbID", "bInfo", "bMess", "bbLevel0", "bbLevel1", "lblTypID"})
        EXPECT_TRUE(find<QWidget>(name)->isVisible()) << name;
}

TEST_F(MainWindow, NormalViewHidesTheAdministratorColumn) {
    setRegistry("Admin", 1);
    build();
    const int adminWidth = form->width();
    form->SetAdminView(false, false);
    EXPECT_LT(form->width(), adminWidth);
    EXPECT_GE(form->width(), kWidthNormal);
    for (const char* name : {"gbSetup", "gbLevel", "gbPoti", "gbUpdate", "gbID", "lblTypID"})
        EXPECT_FALSE(find<QWidget>(name)->isVisible()) << name;
}

// The EEPROM editor and the data logger are not built with the main window, only when the
// technician first opens them; each is built once.
TEST_F(MainWindow, TheEditorAndTheLoggerAreBuiltWhenFirstOpened) {
    setRegistry("Admin", 1);
    buildConnected();
    EXPECT_EQ(form->Form2, nullptr);
    EXPECT_EQ(form->Form3, nullptr);
    form->bMessClick();
    ASSERT_NE(form->Form3, nullptr);
    EXPECT_TRUE(form->Form3->isVisible());
    EXPECT_EQ(form->Form2, nullptr);
    TForm3* logger = form->Form3;
    logger->close();
    form->bMessClick();
    EXPECT_EQ(form->Form3, logger);
    EXPECT_EQ(form3(), logger);
    logger->close();
}

// Coloured and special texts keep their looks: the info labels in the fixed font, the two
// marked info values and the calibration buttons in their colours, the maker's name bold and
// italic in dark blue.
TEST_F(MainWindow, TextsKeepTheirColoursAndFonts) {
    build();
    auto colour = [this](const char* name) {
        QWidget* w = find<QWidget>(name);
        const bool button = qobject_cast<QAbstractButton*>(w) != nullptr;
        // as shown while enabled (the level buttons are off until a sensor is connected)
        return w->palette().color(QPalette::Active,
                                  button ? QPalette::ButtonText : QPalette::WindowText);
    };
    EXPECT_EQ(colour("lblInfo4"), QColor(0, 0, 255));
    EXPECT_EQ(colour("lblInfo18"), QColor(255, 0, 255));
    for (const char* name : {"bbLevel0", "bbLevel1", "bbLevel", "bKal", "bbKalPotis"}) {
        EXPECT_EQ(colour(name), QColor(255, 0, 0)) << name;
        // Disabled (as during an update), it looks as disabled as any other button.
        const QWidget* w = find<QWidget>(name);
        EXPECT_EQ(
            w->palette().color(QPalette::Disabled, QPalette::ButtonText),
            find<QWidget>("bbConnect")->palette().color(QPalette::Disabled, QPalette::ButtonText))
            << name;
    }
    EXPECT_EQ(colour("Image3"), QColor(0, 0, 160));
    const QFontInfo maker(find<QWidget>("Image3")->font());
    EXPECT_TRUE(maker.bold());
    EXPECT_TRUE(maker.italic());
    EXPECT_EQ(maker.pointSizeF(), QFontInfo(form->font()).pointSizeF());
    // The fixed font is the same whether Courier New is named or its substitute.
    QFont courier("Courier New");
    courier.setStyleHint(QFont::TypeWriter);
    EXPECT_EQ(QFontInfo(find<QWidget>("lblInfo1")->font()).family(), QFontInfo(courier).family());
    EXPECT_TRUE(QFontInfo(find<QWidget>("lblInfo1")->font()).fixedPitch());
}

// Both views fit a 1366 x 768 laptop screen with room for the desktop's panels, in both
// languages, and the window starts in the middle of the screen.
class LaptopScreen : public MainWindowTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (std::string(GetParam()) == "de") BindCatalogue("/nonexistent"); // no catalogue: German
    }
    void TearDown() override {
        BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
        UseLanguage("en");
        MainWindowTest::TearDown();
    }
};

TEST_P(LaptopScreen, BothViewsFitWithoutClippedTexts) {
    setRegistry("Admin", 1);
    buildConnected(); // the info labels, levels and the ID caption hold their texts
    EXPECT_EQ(form->ui->bbConnect->text(),
              std::string(GetParam()) == "de" ? "&Verbinden" : "&Connect");
    EXPECT_EQ(form->width(), kWidthAdmin);
    EXPECT_LE(form->height(), 740);
    // Centred on the screen; on a screen smaller than the window, its top left corner stays on it.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize size = form->size();
    const QPoint at = form->frameGeometry().topLeft();
    EXPECT_EQ(at.x(), std::max(screen.left(), screen.center().x() - size.width() / 2 + 1));
    EXPECT_EQ(at.y(), std::max(screen.top(), screen.center().y() - size.height() / 2 + 1));
    // No text is clipped: every label and captioned button gets at least the size it asks for.
    auto expectWhole = [this] {
        form->layout()->activate();
        for (QWidget* w : form->findChildren<QWidget*>()) {
            const auto* button = qobject_cast<QAbstractButton*>(w);
            const bool captioned =
                (button && !button->text().isEmpty()) || qobject_cast<QLabel*>(w);
            if (!w->isVisible() || !captioned) continue;
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->objectName().toStdString();
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << w->objectName().toStdString();
        }
        // The language choice sits in free room inside the window: it covers no control.
        QWidget* choice = form->findChild<QWidget*>("cbLanguage");
        ASSERT_NE(choice, nullptr);
        ASSERT_TRUE(choice->isVisible());
        const QRect at = choice->geometry();
        for (QWidget* w : form->findChildren<QWidget*>()) {
            if (w == choice || choice->isAncestorOf(w) || !w->isVisible()) continue;
            if (qobject_cast<QComboBox*>(w->parentWidget())) continue; // the choice's own parts
            const QRect r(w->mapTo(form, QPoint(0, 0)), w->size());
            if (r.contains(at)) continue; // a container the choice lies in, like the window
            EXPECT_FALSE(r.intersects(at)) << w->objectName().toStdString();
        }
    };
    expectWhole();
    form->SetAdminView(false, true);
    form->ui->gbUpdate->setVisible(true); // as the update word shows it in the normal view
    EXPECT_EQ(form->width(), kWidthNormal);
    EXPECT_LE(form->height(), 740);
    expectWhole();
    form->SetAdminView(true, true);
    form->ui->lblTypID->setText(
        "KIMB-TX 2000 Sonderausführung, Halle 2 Band 7, TK=128, 2026-11-03");
    expectWhole();

    // The language choice and the history's button have a row of their own below the others:
    // every other control is where it would be without them, in both views.
    for (const bool admin : {true, false}) {
        form->SetAdminView(admin, true);
        auto places = [this] {
            std::map<QString, QRect> at;
            for (QWidget* w : form->findChildren<QWidget*>())
                if (!w->objectName().isEmpty() && w->isVisible() &&
                    w->objectName() != "cbLanguage" && w->objectName() != "bbHistory")
                    at[w->objectName()] = QRect(w->mapTo(form, QPoint(0, 0)), w->size());
            return at;
        };
        const auto with = places();
        form->ui->cbLanguage->setVisible(false);
        form->ui->bbHistory->setVisible(false);
        form->SetViewWidth(admin);
        const auto without = places();
        form->ui->cbLanguage->setVisible(true);
        form->ui->bbHistory->setVisible(true);
        form->SetViewWidth(admin);
        for (const auto& [name, rect] : without) {
            if (name == "adminColumn") continue; // it reaches down to the window's bottom
            EXPECT_EQ(with.at(name), rect) << name.toStdString() << (admin ? " admin" : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, LaptopScreen, ::testing::Values("en", "de"));

// The level message logged while the window is built is wider than the administrator view's
// log; the log still shows every line from its start.
TEST_F(MainWindow, TheLogShowsItsLinesFromTheStart) {
    setRegistry("Admin", 1);
    build();
    QCoreApplication::processEvents();
    ASSERT_GT(form->ui->Memo1->horizontalScrollBar()->maximum(), 0); // a line is wider
    EXPECT_EQ(form->ui->Memo1->horizontalScrollBar()->value(), 0);
}

TEST_F(MainWindow, RegistryValuesOfTheWrongTypeReadAsDefaults) {
    setRegistry("ComPort", "abc");
    setRegistry("Warning", "yes please");
    setRegistry("Admin", QStringList{"1", "2"});
    setRegistry("Setup3", "x");
    setRegistry("Setup4", 0x1FF);
    Services services{*line.ftdi, *line.sys, dialogs, {}};
    TForm1 f(services);
    EXPECT_EQ(f.PortId, 1u);
    EXPECT_TRUE(f.WarningsEnabled);
    EXPECT_FALSE(f.AdminMode);
    EXPECT_EQ(f.ParameterBlock[3], 0);
    EXPECT_EQ(f.ParameterBlock[4], 0xFF); // low 8 bits
}

// The adapter used last (the stored port ID) is chosen when the search finds it again.
TEST_F(MainWindow, TwoAdaptersAreListedAndTheOneUsedLastIsChosen) {
    setRegistry("ComPort", 2002);
    line.sim.addAdapter(1001);
    line.sim.addAdapter(2002);
    build();
    EXPECT_EQ(searchLog(), (QStringList{"------ Searching ports ------", "2 Ports found:",
                                        "1. port-ID: 1001", "2. port-ID: 2002", QString(35, '-')}));
    EXPECT_EQ(form->ui->cbCom->count(), 2);
    EXPECT_EQ(form->ui->cbCom->currentIndex(), 1);
    EXPECT_EQ(form->PortId, 2002u);
    EXPECT_TRUE(enabled("bbConnect"));
    EXPECT_TRUE(enabled("bbUpdate"));
    EXPECT_FALSE(enabled("bbRead"));
}

TEST_F(MainWindow, WithoutTheAdapterUsedLastTheFirstIsChosen) {
    setRegistry("ComPort", 3003);
    line.sim.addAdapter(1001);
    line.sim.addAdapter(2002);
    build();
    EXPECT_EQ(form->ui->cbCom->currentIndex(), 0);
    EXPECT_EQ(form->PortId, 1001u);
}

TEST_F(MainWindow, ChoosingAnotherAdapterClosesTheOpenOne) {
    line.sim.addAdapter(1001);
    line.sim.addAdapter(2002);
    build();
    form->bbConnectClick();
    ASSERT_NE(form->AdapterHandle, 0u);
    line.clearTrace();
    form->ui->cbCom->setCurrentIndex(1);
    form->cbComChange();
    EXPECT_EQ(form->AdapterHandle, 0u);
    EXPECT_EQ(form->PortId, 2002u);
    EXPECT_FALSE(adapter(0).isOpen);
    const auto calls = line.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "Sleep 150");
    EXPECT_EQ(calls[2], "FT_Close");
}

TEST_F(MainWindow, ConnectPulsesThePinsAndChecksTheIdentity) {
    build();
    line.clearTrace();
    form->ui->Memo1->clear();
    form->bbConnectClick();
    const std::vector<std::string> expected = {
        "FT_CreateDeviceInfoList n=1",
        "FT_GetPortId index=0 id=1001 status=0",
        "FT_Open index=0 status=0",
        "FT_SetBaudRate 2400",
        "FT_SetDataCharacteristics 8 0 0",
        "FT_SetFlowControl 0 0 0",
        "FT_SetTimeouts 1500 0",
        "FT_GetBitMode pins=0F",
        "FT_SetBitMode value=F7 mode=20", // pin 3 low
        "FT_GetBitMode pins=07",
        "FT_SetBitMode value=F3 mode=20", // pin 2 low
        "Sleep 500",
        "FT_GetBitMode pins=03",
        "FT_SetBitMode value=FB mode=20", // pin 3 high
        "FT_GetBitMode pins=0B",
        "FT_SetBitMode value=FF mode=20", // pin 2 high: configuration dialogue
        "Sleep 250",
        "FT_GetBitMode pins=0F",
        "FT_SetBitMode value=F7 mode=20", // pin 3 low again
        "FT_Purge mask=3",
        "Sleep 50",
        "FT_Write n=3 written=3 : F0 FF EF",
        "FT_Read n=3 got=3 : F0 FF EF",
        "FT_Read n=5 got=5 : 0D 01 02 19 29",
        "Sleep 250",
        "FT_Write n=3 written=3 : ED FF EC",
    };
    const auto calls = line.calls();
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    EXPECT_EQ(logLines().value(0), "Connected to device. ID: 258");
    EXPECT_EQ(form->ui->lblVersion->text(), "V1.3");
    EXPECT_EQ(form->ui->lblWVer->text(), "V2.5x");
    EXPECT_EQ(form->ui->lblHWID->text(), "258");
    for (const char* name : kDeviceControls) EXPECT_TRUE(enabled(name)) << name;
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Config);
    EXPECT_EQ(form->ui->cbCom->palette().color(QPalette::Button), QColor(0, 255, 0));
}

TEST_F(MainWindow, ConnectAcceptsASumThatWrapsAround) {
    build();
    sensor().firmwareVersion = 0xFF;
    sensor().setId(0xFF01);
    sensor().managerVersion = 0x00; // 0xFF+0xFF+0x01+0x00 = 0x1FF
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(logLines().value(0), "Connected to device. ID: 65281");
}

struct ConnectFailure {
    sim::AnswerFault fault;
    const char* line;
};

class ConnectFails : public MainWindowTest, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFails, ReportsAndStopsWithoutReadout) {
    build();
    sensor().failNextAnswers(GetParam().fault);
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(logLines(), QStringList{GetParam().line});
    ASSERT_EQ(sensor().frames().size(), 1u); // the connect request only
    EXPECT_FALSE(enabled("bbRead"));
    EXPECT_TRUE(form->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectFails,
    ::testing::Values(ConnectFailure{sim::AnswerFault::Short, "NOT connected(1)!"},
                      ConnectFailure{sim::AnswerFault::Silent, "NOT connected(1)!"},
                      ConnectFailure{sim::AnswerFault::BadChecksum, "NOT connected(2)!"}));

TEST_F(MainWindow, SilentSensorCostsOneReadTimeout) {
    build();
    sensor().failNextAnswers(sim::AnswerFault::Silent);
    const std::int64_t t0 = line.clock.nowUs();
    form->bbConnectClick();
    // 150 ms close-free open, pins 750 ms, 50 ms, echo 3 bytes, then the 1.5 s time-out.
    EXPECT_EQ(line.clock.nowUs() - t0, 800'000 + 3 * sim::SimFtdi::byteTimeUs(2400) + 1'500'000);
}

TEST_F(MainWindow, VerboseConnectTracesTheFourIdentityBytes) {
    build();
    form->VerboseOutput = true;
    form->bbConnectClick();
    const QStringList lines = logLines();
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines.mid(0, 5), (QStringList{"#0 -> 0x0D (13)", "#1 -> 0x01 (1)", "#2 -> 0x02 (2)",
                                            "#3 -> 0x19 (25)", "Connected to device. ID: 258"}));
}

TEST_F(MainWindow, UnpluggedAdapterGivesTheNoAnswerReport) {
    build();
    form->bbConnectClick();
    adapter().unplugged = true;
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(logLines(), QStringList{"NOT connected(1)!"});
    form->bbSearchComClick(); // recovers: closes the stale handle
    EXPECT_EQ(form->AdapterHandle, 0u);
    EXPECT_TRUE(logText().contains("0 Ports found:"));
}

TEST_F(MainWindow, DisconnectReturnsTheSensorToOperatingMode) {
    build();
    form->bbConnectClick();
    line.clearTrace();
    form->ui->Memo1->clear();
    form->bbDisconnectClick();
    const std::vector<std::string> expected = {"FT_GetBitMode pins=07",
                                               "FT_SetBitMode value=F7 mode=20",
                                               "FT_GetBitMode pins=07",
                                               "FT_SetBitMode value=F3 mode=20",
                                               "Sleep 500",
                                               "FT_GetBitMode pins=03",
                                               "FT_SetBitMode value=F7 mode=20"};
    EXPECT_EQ(line.calls(), expected);
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Operating);
    EXPECT_EQ(logLines(), QStringList{"Connection closed, device in operating mode!"});
    for (const char* name :
         {"bbRead", "sbAbfrage", "bbReadVersion", "bbSend", "bbSendID", "bbLevel", "bbLevel0",
          "bbLevel1", "bbKalPotis", "bInfo", "bMess", "bKal"})
        EXPECT_FALSE(enabled(name)) << name;
    for (const char* name : {"bbConnect", "bbDisconnect", "bbUpdate"})
        EXPECT_TRUE(enabled(name)) << name;
    EXPECT_NE(form->AdapterHandle, 0u); // the adapter stays open
    EXPECT_FALSE(form->ui->gbAdapter->autoFillBackground());
}

TEST_F(MainWindow, DisconnectWithoutAdapterOnlyTurnsTheComboRed) {
    build();
    adapter().unplugged = true;
    form->ui->Memo1->clear();
    line.clearTrace();
    form->bbDisconnectClick();
    EXPECT_EQ(form->ui->cbCom->palette().color(QPalette::Button), QColor(255, 0, 0));
    EXPECT_TRUE(logLines().isEmpty());
    for (const std::string& c : line.calls()) EXPECT_EQ(c.find("FT_SetBitMode"), std::string::npos);
    EXPECT_TRUE(enabled("bbConnect"));
}

// A pin call that fails leaves the sensor where it was: the disconnect must not claim the
// operating mode.
TEST_F(MainWindow, DisconnectWithFailingPinsReportsNoAnswer) {
    build();
    form->bbConnectClick();
    form->ui->Memo1->clear();
    adapter().bitModeFails = true;
    form->bbDisconnectClick();
    EXPECT_EQ(logLines(), (QStringList{QString(71, '-'), "None or wrong answer of the device!!!"}));
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Config);
    adapter().bitModeFails = false;
    form->ui->Memo1->clear();
    adapter().unplugged = true; // pulled out while open
    form->bbDisconnectClick();
    EXPECT_EQ(logLines().value(1), "None or wrong answer of the device!!!");
    EXPECT_TRUE(enabled("bbConnect"));
}

TEST_F(MainWindow, TheCaptionCarriesNoApplicationSuffix) {
    auto* app = static_cast<Application*>(QCoreApplication::instance());
    SetUpApplication(*app, dialogs); // as the program starts
    app->setDialogs(nullptr);
    build();
    EXPECT_EQ(form->windowTitle(), "KIMB(X)-Manager V2.50.1");
    EXPECT_EQ(QCoreApplication::applicationName(), "KIMBY");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "2.50.1");
    EXPECT_EQ(QGuiApplication::desktopFileName(), "de.quendel_electronic.kimbx_manager");
    // Qt appends a display name to every title only when one was set explicitly; without
    // one, the display name follows the application name.
    QCoreApplication::setApplicationName("probe");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe");
    QCoreApplication::setApplicationName("KIMBY");
}

// The settings store cannot be written (here: a folder stands where its file belongs).
TEST_F(MainWindow, AFailedRegistryWriteIsShown) {
    build();
    const QString store =
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "quendel-electronic", "KIMBX")
            .fileName();
    ASSERT_TRUE(QFile::remove(store));
    ASSERT_TRUE(QDir().mkpath(store));
    auto* app = static_cast<Application*>(QCoreApplication::instance());
    app->setDialogs(&dialogs);
    form->ui->Memo1->setPlainText("hoptrel no");
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QCoreApplication::sendEvent(form->ui->Memo1, &key);
    form->close(); // the store on closing as well; the adapter is closed all the same
    app->setDialogs(nullptr);
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_EQ(dialogs.messages[0], "Error: file cannot open: " + store);
    EXPECT_EQ(dialogs.messages[1], "Error: file cannot open: " + store);
    EXPECT_TRUE(form->WarningsEnabled); // nothing stored, nothing changed
    EXPECT_FALSE(adapter().isOpen);
    QDir(store).removeRecursively();
}

TEST_F(MainWindow, CloseStoresTheSettingsAndClosesTheAdapter) {
    build();
    form->bbConnectClick();
    form->ui->udPoti1->setPosition(77);
    form->ui->edPfadID->setText("/tmp/ids.json");
    form->close();
    EXPECT_FALSE(adapter().isOpen);
    EXPECT_EQ(registry("ComPort").toUInt(), 1001u);
    EXPECT_EQ(registry("ComPortIndex").toInt(), 0);
    EXPECT_EQ(registry("Setup19").toInt(), 77);
    EXPECT_EQ(registry("Setup4").toInt(), 0x12); // carried from the sensor
    EXPECT_EQ(registry("edPfadID").toString(), "/tmp/ids.json");
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Config); // no disconnect sequence
}

// Closing stores the settings only when a value changed: a close without changes touches no
// file.
TEST_F(MainWindow, ACloseWithoutChangesTouchesNoFile) {
    build();
    form->close(); // the first start stores its settings
    const QString store =
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "quendel-electronic", "KIMBX")
            .fileName();
    struct stat before {};
    ASSERT_EQ(::stat(store.toLocal8Bit().constData(), &before), 0);
    windows.reset();
    build();
    form->close();
    struct stat after {};
    ASSERT_EQ(::stat(store.toLocal8Bit().constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // not replaced
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    windows.reset();
    build();
    form->ui->udPoti1->setPosition(77);
    form->close();
    EXPECT_EQ(registry("Setup19").toInt(), 77); // a change is stored
}

TEST_F(MainWindow, StoredParametersComeBackAtTheNextStart) {
    for (int i = 0; i < 24; ++i) setRegistry(QString("Setup%1").arg(i), i == 19 ? 77 : 0);
    setRegistry("Setup8", 4);
    build();
    EXPECT_EQ(form->ui->udPoti1->position(), 77);
    EXPECT_EQ(form->ui->tbZyklen->value(), 4);
}

// A double click into the ID file's path chooses the file; a cancelled choice keeps the path.
TEST_F(MainWindow, DoubleClickOnTheIdPathChoosesTheFile) {
    setRegistry("Admin", 1);
    build();
    auto* path = find<QLineEdit>("edPfadID");
    auto doubleClick = [path] {
        QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(path, &e);
    };
    dialogs.files = {"/data/ids.json"};
    doubleClick();
    EXPECT_EQ(path->text(), "/data/ids.json");
    dialogs.files = {""};
    doubleClick();
    EXPECT_EQ(path->text(), "/data/ids.json");
}

TEST_F(MainWindow, LogoOpensTheMakersPage) {
    build();
    form->Image3Click();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_TRUE(urls[0].toString().startsWith("https://"));
}

class Thrower : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("kaputt");
        return QObject::event(e);
    }
};

TEST_F(MainWindow, AnExceptionInAHandlerIsShownAndTheProgramGoesOn) {
    auto* app = static_cast<Application*>(QCoreApplication::instance());
    app->setDialogs(&dialogs);
    Thrower t;
    QCoreApplication::postEvent(&t, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    app->setDialogs(nullptr);
    EXPECT_EQ(dialogs.messages, QStringList{"kaputt"});
}

} // namespace

namespace {
// Days of polling or logging never fill the memory with log lines: the log keeps its newest.
TEST_F(MainWindow, TheLogKeepsItsNewestLines) {
    build();
    form->ClearLog();
    for (int i = 0; i < kLogLines + 50; ++i) form->Log(QString("line %1").arg(i));
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), kLogLines);
    EXPECT_EQ(lines.front(), "line 50");
    EXPECT_EQ(lines.back(), QString("line %1").arg(kLogLines + 49));
}
} // namespace
