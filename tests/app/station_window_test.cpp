// The operator's station screen, offscreen against the simulated station on the virtual clock: a
// lot of eight with a unit failing a limit and an empty slot, then a retest of the failed slot;
// the tiles as a screen reader reads them, the counts, the yield and the records in the history;
// the scanned IDs slot by slot; Stop during a lot; sixteen tiles on a 1366 x 768 screen.
#include "app/program.h"
#include "app/station_window.h"
#include "history/history.h"
#include "sim/sim_ftdi.h"
#include "station/stop.h"
#include "support/fixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <thread>

using namespace kimbx;
using namespace kimbx::station;

namespace {

std::string ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

class StationScreen : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("config"));
        history = dir.filePath("history.sqlite").toStdString();
        QDir().mkpath(dir.filePath("eol"));
        const QDir examples(KIMBX_EXAMPLES "/eol");
        for (const QString& name : examples.entryList(QDir::Files))
            QFile::copy(examples.filePath(name), dir.filePath("eol/" + name));
    }
    void TearDown() override {
        window.reset();
        runtime.reset();
        ClearStop();
    }

    // The example plan with these keys of [plan] set.
    std::string plan(const std::map<std::string, std::string>& keys = {}) {
        std::string text = ReadAll(dir.filePath("eol/plan.ini"));
        for (const auto& [key, value] : keys) {
            const std::regex line("(^|\n)" + key + "=[^\n]*");
            if (std::regex_search(text, line))
                text = std::regex_replace(text, line, "$1" + key + "=" + value);
            else
                text = std::regex_replace(text, std::regex("\\[plan\\]\n"),
                                          "[plan]\n" + key + "=" + value + "\n");
        }
        const QString path = dir.filePath("eol/station-plan.ini");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(text));
        return path.toStdString();
    }

    // A simulated station of `adapters` blank units (older factory firmware) with these faults,
    // and the window for the plan on it.
    void open(int adapters, const std::string& faults, const std::string& planPath) {
        RuntimeOptions o;
        o.simulated = true;
        o.virtualClock = true;
        o.simAdapters = adapters;
        o.simFaults = faults;
        o.simFirmware = "1.2";
        o.warn = [](const std::string& text) { ADD_FAILURE() << text; };
        runtime = std::make_unique<Runtime>(o);
        const StationServices services{*runtime, dialogs,
                                       [this](const QUrl& url) { urls.push_back(url); }, history};
        std::string refused;
        window = StationWindow::Open(services, planPath, refused);
        ASSERT_TRUE(window) << refused;
        window->show();
        QApplication::setActiveWindow(window.get());
        settle();
    }

    sim::SimFtdi& sim() { return dynamic_cast<sim::SimFtdi&>(*runtime->driver); }

    static void settle() {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
    // The event loop runs until the lot has ended and the window takes input again.
    void runToEnd() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (window->Running() && std::chrono::steady_clock::now() < limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_FALSE(window->Running()) << "the lot never ended";
        settle();
    }

    std::vector<std::string> tileNames() const {
        std::vector<std::string> names;
        for (const StationTile* t : window->Tiles())
            names.push_back(t->accessibleName().toStdString());
        return names;
    }
    StationTile* tile(std::size_t i) const { return window->Tiles().at(i); }

    std::vector<HistoryRecord> lotTests() {
        History h(history, [](const std::string&) {});
        HistoryFilter filter;
        filter.lot = window->edLot->text().toStdString();
        filter.operation = "test";
        filter.oldestFirst = true;
        std::vector<HistoryRecord> records = h.query(filter);
        EXPECT_FALSE(h.lastReadFailed());
        return records;
    }
    static std::string Detail(const HistoryRecord& r, const std::string& key) {
        for (const auto& [k, v] : r.details)
            if (k == key) return v;
        return "<none>";
    }

    // Typed into the field that has the focus, as a scanner types: the digits, then Enter.
    void scan(const QString& id) {
        QWidget* field = window->focusWidget();
        ASSERT_NE(field, nullptr);
        for (const QChar c : id) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + c.digitValue(), Qt::NoModifier, c);
            QCoreApplication::sendEvent(field, &press);
        }
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QCoreApplication::sendEvent(field, &enter);
    }

    QTemporaryDir dir;
    std::string history;
    test::ScriptedDialogs dialogs;
    std::vector<QUrl> urls;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<StationWindow> window;
};

TEST_F(StationScreen, ALotWithAFailAndAnEmptySlotThenARetestOfTheFailedSlot) {
    open(8, "3=live:uiSumme=1800,4=no-sensor", plan());
    EXPECT_EQ(window->windowTitle(), "Station: KIMB-X 30 end of line, version 3");
    EXPECT_EQ(tileNames()[0], "sim-1 ready");

    window->bbStartClick();
    EXPECT_EQ(tileNames()[0], "sim-1 running");
    runToEnd();
    EXPECT_EQ(tileNames(),
              (std::vector<std::string>{"sim-1 PASS", "sim-2 PASS", "sim-3 FAIL", "sim-4 empty",
                                        "sim-5 PASS", "sim-6 PASS", "sim-7 PASS", "sim-8 PASS"}));
    // The failed check with its value and limits; the unit's ID from the plan's range.
    EXPECT_TRUE(tile(2)->lblCause->toolTip().contains("uiSumme 1800 outside 1000..1700"))
        << tile(2)->lblCause->toolTip().toStdString();
    EXPECT_TRUE(tile(2)->lblCause->isVisibleTo(tile(2)));
    const int failedId = tile(2)->sensorId;
    EXPECT_GE(failedId, 4660);
    EXPECT_EQ(tile(2)->lblSensor->text(), QString("ID %1").arg(failedId));
    EXPECT_EQ(tile(2)->lblCounts->text(), "PASS 0  FAIL 1  ERROR 0");
    EXPECT_EQ(tile(0)->lblCounts->text(), "PASS 1  FAIL 0  ERROR 0");
    // The empty slot is no unit.
    EXPECT_EQ(window->LotYield().units, 7);
    EXPECT_EQ(window->LotYield().firstPass, 6);
    EXPECT_EQ(window->LotYield().finalPass, 6);
    EXPECT_TRUE(window->lblYield->text().contains("85.7 %"))
        << window->lblYield->text().toStdString();

    std::vector<HistoryRecord> tests = lotTests();
    ASSERT_EQ(tests.size(), 8u);
    std::map<std::string, std::string> results;
    for (const HistoryRecord& r : tests) results[Detail(r, "slot")] = r.result;
    EXPECT_EQ(results["sim-3"], "fail");
    EXPECT_EQ(results["sim-4"], "error"); // the empty slot's try is on record too
    EXPECT_EQ(results["sim-8"], "pass");
    EXPECT_TRUE(tile(2)->bbCertificate->isEnabled());

    // The fault cleared, the failed slot again alone, through its own button.
    sim().adapter(2).sensor.forcedLive.clear();
    tile(2)->bbRetest->click();
    ASSERT_TRUE(window->Running());
    EXPECT_EQ(tileNames()[2], "sim-3 running");
    EXPECT_EQ(tileNames()[0], "sim-1 PASS"); // the others keep what they showed
    runToEnd();
    EXPECT_EQ(tileNames()[2], "sim-3 PASS");
    EXPECT_EQ(tileNames()[3], "sim-4 empty");
    EXPECT_EQ(tile(2)->sensorId, failedId); // a retest keeps the unit's ID
    EXPECT_EQ(tile(2)->lblCounts->text(), "PASS 1  FAIL 1  ERROR 0");
    // The same unit: seven units, the first-pass yield as before, the final one up.
    EXPECT_EQ(window->LotYield().units, 7);
    EXPECT_EQ(window->LotYield().firstPass, 6);
    EXPECT_EQ(window->LotYield().finalPass, 7);
    EXPECT_TRUE(window->lblYield->text().contains("100.0 %"))
        << window->lblYield->text().toStdString();
    tests = lotTests();
    ASSERT_EQ(tests.size(), 9u);
    EXPECT_EQ(Detail(tests.back(), "slot"), "sim-3");
    EXPECT_EQ(tests.back().result, "pass");
    EXPECT_EQ(tests.back().sensor, failedId);
}

// A unit pulled out during its update ended without an ID: tested again at its slot it is the
// same unit, unless the operator ticks that a new unit stands there.
TEST_F(StationScreen, AUnitWithoutItsIdTestedAgainIsOneUnitUnlessTheOperatorSaysNew) {
    open(2, "1=unplug-at-block:30,2=unplug-at-block:30", plan({{"retries", "0"}}));
    window->bbStartClick();
    runToEnd();
    EXPECT_EQ(tileNames(), (std::vector<std::string>{"sim-1 ERROR", "sim-2 ERROR"}));
    EXPECT_EQ(window->LotYield().units, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        sim().adapter(i).unplugAtBlock = -1;
        sim().adapter(i).unplugged = false;
    }
    tile(1)->cbNewUnit->setChecked(true);
    window->bbStartClick();
    runToEnd();
    EXPECT_EQ(tileNames(), (std::vector<std::string>{"sim-1 PASS", "sim-2 PASS"}));
    // sim-1: one unit, tested twice; sim-2: the pulled unit and the new one.
    EXPECT_EQ(window->LotYield().units, 3);
    EXPECT_EQ(window->LotYield().firstPass, 1);
    EXPECT_EQ(window->LotYield().finalPass, 2);
    EXPECT_FALSE(tile(1)->cbNewUnit->isChecked()) << "the word is for one start";
    const std::vector<HistoryRecord> tests = lotTests();
    ASSERT_EQ(tests.size(), 4u);
    EXPECT_EQ(Detail(tests.back(), "slot") == "sim-2" ? Detail(tests.back(), "new-unit")
                                                      : Detail(tests[2], "new-unit"),
              "yes");
}

TEST_F(StationScreen, ScannedIdsTakeFocusSlotBySlotAndStartWaitsForAllOfThem) {
    open(3, "", plan({{"ids", "scan"}}));
    for (StationTile* t : window->Tiles()) EXPECT_TRUE(t->edId->isVisibleTo(t));
    EXPECT_EQ(window->focusWidget(), tile(0)->edId);
    scan("4700");
    EXPECT_EQ(window->focusWidget(), tile(1)->edId);
    scan("4701");
    EXPECT_EQ(window->focusWidget(), tile(2)->edId);

    // Refused while a slot has no ID, and while one is not in the ID file; nothing runs.
    window->bbStartClick();
    EXPECT_FALSE(window->Running());
    EXPECT_TRUE(window->lblMessage->toolTip().contains("no ID scanned for the unit on sim-3"))
        << window->lblMessage->toolTip().toStdString();
    EXPECT_EQ(window->focusWidget(), tile(2)->edId);
    scan("17");
    EXPECT_EQ(window->focusWidget(), window->bbStart); // after the last slot
    window->bbStartClick();
    EXPECT_FALSE(window->Running());
    EXPECT_TRUE(window->lblMessage->toolTip().contains("the ID 17 scanned for sim-3 is not in"))
        << window->lblMessage->toolTip().toStdString();
    EXPECT_TRUE(lotTests().empty());
    EXPECT_EQ(tileNames()[2], "sim-3 ready");

    tile(2)->edId->clear();
    tile(2)->edId->setFocus();
    scan("4702");
    // The space bar starts the lot.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(window.get(), &space);
    ASSERT_TRUE(window->Running());
    runToEnd();
    EXPECT_EQ(tileNames(), (std::vector<std::string>{"sim-1 PASS", "sim-2 PASS", "sim-3 PASS"}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tile(i)->sensorId, 4700 + static_cast<int>(i));
        EXPECT_TRUE(tile(i)->edId->text().isEmpty()); // the next unit needs its own ID
    }
    EXPECT_EQ(lotTests().size(), 3u);
}

// A scanned ID that the store holds for a unit of another lot refuses the start before any sensor
// is touched, naming the slot and who holds it; the tiles stay as they were.
TEST_F(StationScreen, AScannedIdHeldForAnotherUnitRefusesTheStart) {
    {
        SqliteHistoryStore store(history);
        ASSERT_TRUE(store.open()) << store.lastError();
        IdState holder;
        ASSERT_EQ(store.reserveThisId(4701, {.lot = "L-OLD", .slot = "sim-9"}, holder),
                  IdReservation::Reserved);
    }
    open(2, "", plan({{"ids", "scan"}}));
    scan("4700");
    scan("4701");
    window->bbStartClick();
    runToEnd();
    EXPECT_TRUE(window->lblMessage->toolTip().contains("sim-2: the ID 4701 is held (lot L-OLD"))
        << window->lblMessage->toolTip().toStdString();
    EXPECT_EQ(tileNames(), (std::vector<std::string>{"sim-1 ready", "sim-2 ready"}));
    EXPECT_TRUE(lotTests().empty());
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(sim().adapter(i).baud, 0u) << "never opened";
}

TEST_F(StationScreen, StopEndsTheUnitsAbortedAndInputMeanwhileIsDropped) {
    open(4, "", plan());
    // Each unit waits at its first wait on the line until the stop has come.
    std::atomic<bool> hold{true};
    static_cast<VirtualClock&>(runtime->clock).advanced = [&hold] {
        while (hold && !StopRequested()) std::this_thread::yield();
    };
    window->bbStartClick();
    ASSERT_TRUE(window->Running());
    // A click on a tile's button and on Start while the units run: dropped, never replayed.
    for (QWidget* w :
         {static_cast<QWidget*>(tile(0)->bbRetest), static_cast<QWidget*>(window->bbStart)})
        for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            const QPointF at = QRectF(w->rect()).center();
            QCoreApplication::postEvent(
                w, new QMouseEvent(t, at, w->mapToGlobal(at), Qt::LeftButton,
                                   t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                   Qt::NoModifier));
        }
    // Stop is heard although the windows take no other input.
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QWidget* w = window->bbStop;
        const QPointF at = QRectF(w->rect()).center();
        QCoreApplication::postEvent(
            w, new QMouseEvent(t, at, w->mapToGlobal(at), Qt::LeftButton,
                               t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                               Qt::NoModifier));
    }
    runToEnd();
    hold = false;
    static_cast<VirtualClock&>(runtime->clock).advanced = nullptr;
    EXPECT_EQ(tileNames(), (std::vector<std::string>{"sim-1 ABORTED", "sim-2 ABORTED",
                                                     "sim-3 ABORTED", "sim-4 ABORTED"}));
    std::vector<HistoryRecord> tests = lotTests();
    ASSERT_EQ(tests.size(), 4u);
    for (const HistoryRecord& r : tests) EXPECT_EQ(r.result, "aborted");
    EXPECT_FALSE(StopRequested());

    // The next lot runs to its end: the stop was for the one before.
    window->bbStartClick();
    runToEnd();
    EXPECT_EQ(tileNames(),
              (std::vector<std::string>{"sim-1 PASS", "sim-2 PASS", "sim-3 PASS", "sim-4 PASS"}));
    EXPECT_EQ(lotTests().size(), 8u); // and nothing else ran
}

TEST_F(StationScreen, ARefusedPlanNamesFileLineAndKeyAndOpensNoWindow) {
    RuntimeOptions o;
    o.simulated = true;
    o.virtualClock = true;
    runtime = std::make_unique<Runtime>(o);
    const std::string path = plan({{"samples", "500"}});
    const StationServices services{*runtime, dialogs, {}, history};
    std::string refused;
    EXPECT_EQ(StationWindow::Open(services, path, refused), nullptr);
    EXPECT_NE(refused.find(path + ":"), std::string::npos) << refused;
    EXPECT_NE(refused.find("samples"), std::string::npos) << refused;
}

TEST_F(StationScreen, SixteenTilesFitTheScreenInTheOrderOfTheirLocations) {
    open(16, "", plan());
    window->resize(1366, 738);
    settle();
    EXPECT_LE(window->minimumSizeHint().width(), 1366);
    EXPECT_LE(window->minimumSizeHint().height(), 738);
    // sim-10 after sim-9, not after sim-1.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(tile(i)->port.location, "sim-" + std::to_string(i + 1));
    // A grid of 4 x 4, every tile within the window, its texts whole and large enough to read.
    for (StationTile* t : window->Tiles()) {
        const QRect r(t->mapTo(window.get(), QPoint(0, 0)), t->size());
        EXPECT_TRUE(window->rect().contains(r)) << t->port.location;
        // The widest counts and state word a lot shows.
        t->setCounts({10, 20, 30, 0}, true);
        t->setState(StationTile::State::NotRecorded);
        t->sensorId = 4999;
        t->lblSensor->setText("ID 4999");
        t->showSeconds(1234.5);
        settle();
        for (QLabel* l : {t->lblLocation, t->lblSensor, t->lblSeconds, t->lblState, t->lblCounts}) {
            EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()))
                << t->port.location << " " << l->objectName().toStdString();
            EXPECT_GE(l->height(), l->fontMetrics().height()) << l->objectName().toStdString();
            EXPECT_GE(QFontInfo(l->font()).pointSize(), 10);
        }
    }
}

TEST(StationPorts, LocationsInTheOrderOfTheFixture) {
    const std::vector<std::pair<std::string, std::string>> before = {
        {"1-2.9", "1-2.10"}, {"1-9", "1-10"}, {"sim-2", "sim-10"}, {"1-2", "1-2.1"},
        {"1-2.3", "2-1"},    {"1-02", "1-3"}, {"1-9", ""},
    };
    for (const auto& [a, b] : before) {
        EXPECT_TRUE(LocationBefore(a, b)) << a << " " << b;
        EXPECT_FALSE(LocationBefore(b, a)) << b << " " << a;
    }
    EXPECT_FALSE(LocationBefore("1-2.3", "1-2.3"));
}

} // namespace

namespace {

// A plan with a folder for the certificates gets each unit's certificate as the unit ends, and
// the tile's "Certificate..." offers its last unit's.
TEST_F(StationScreen, EachUnitsCertificateIsWrittenAsItEndsAndTheTileOffersIt) {
    QDir().mkpath(dir.filePath("eol/certs"));
    open(2, "", plan({{"certificates", "certs"}, {"issuer", "QA Line 7"}}));
    window->bbStartClick();
    runToEnd();
    EXPECT_EQ(tileNames(), (std::vector<std::string>{"sim-1 PASS", "sim-2 PASS"}));
    const std::vector<HistoryRecord> tests = lotTests();
    ASSERT_EQ(tests.size(), 2u);
    for (const HistoryRecord& r : tests) {
        const QString base = dir.filePath("eol/certs/" + QString::number(r.sensor) + "-" +
                                          QString::fromStdString(r.id));
        EXPECT_TRUE(QFile::exists(base + ".pdf")) << base.toStdString();
        EXPECT_TRUE(QFile::exists(base + ".json")) << base.toStdString();
    }
    EXPECT_TRUE(tile(0)->bbCertificate->isEnabled());
    tile(0)->bbCertificate->click();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_TRUE(urls[0].toLocalFile().startsWith(dir.filePath("eol/certs/")))
        << urls[0].toString().toStdString();
    EXPECT_TRUE(urls[0].toLocalFile().endsWith(".pdf"));
}

} // namespace

namespace {

// The administrator opens the screen from the main window with a plan; a plan that is refused is
// named there and no screen opens.
TEST_F(StationScreen, TheAdministratorOpensItFromTheMainWindow) {
    RuntimeOptions o;
    o.simulated = true;
    o.virtualClock = true;
    o.simAdapters = 2;
    runtime = std::make_unique<Runtime>(o);
    Services services{*runtime->ftdi, *runtime->sys, dialogs, [](const QUrl&) {}};
    services.runtime = runtime.get();
    Windows windows(services);
    windows.form1.show();
    windows.form1.SetAdminView(false, false);
    EXPECT_FALSE(windows.form1.bbStation->isVisibleTo(&windows.form1));
    windows.form1.SetAdminView(true, false);
    ASSERT_TRUE(windows.form1.bbStation->isVisibleTo(&windows.form1));

    const auto screens = [] {
        std::vector<QWidget*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "StationWindow" && w->isVisible()) found.push_back(w);
        return found;
    };
    {
        QFile bad(dir.filePath("eol/bad-plan.ini"));
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        bad.write("[plan]\nname=x\nversion=1\nsteps=flash\n");
    }
    dialogs.files.push_back(dir.filePath("eol/bad-plan.ini"));
    windows.form1.bbStation->click();
    EXPECT_TRUE(screens().empty());
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].contains("bad-plan.ini:4"))
        << dialogs.messages[0].toStdString();

    dialogs.files.push_back(QString::fromStdString(plan()));
    windows.form1.bbStation->click();
    settle();
    const std::vector<QWidget*> opened = screens();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->windowTitle(), "Station: KIMB-X 30 end of line, version 3");
    opened[0]->close();
    settle();
}

} // namespace
