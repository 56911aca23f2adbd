// The window records what it does to the sensor, and its history view shows, exports and
// restores it: against the simulated sensor, offscreen.
#include "app/history_view.h"
#include "app/updown.h"
#include "history/sensor_history.h"
#include "platform/file_io.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "ui_eeprom_editor.h"
#include "ui_formmain.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimeZone>
#include <QTimer>
#include <ctime>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

class WindowHistory : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        buildConnected();
        form->WarningsEnabled = false;
    }
    // What the event loop would have handed over by now, written by the store's thread, and
    // what that thread told the window.
    void settle() {
        form->FlushRecords();
        form->RecordStore().settle();
        QCoreApplication::processEvents();
    }
    std::vector<HistoryRecord> records(std::optional<int> sensor = std::nullopt) {
        HistoryFilter f;
        f.sensor = sensor;
        settle();
        std::vector<HistoryRecord> found;
        form->RecordStore().call([&](History& h) { found = h.query(f); });
        return found; // newest first
    }
    std::string spoolPath() {
        std::string path;
        form->RecordStore().call([&](History& h) { path = h.spoolPath(); });
        return path;
    }
    std::vector<std::string> operations() {
        std::vector<std::string> ops;
        for (const HistoryRecord& r : records()) ops.insert(ops.begin(), r.operation);
        return ops; // oldest first
    }
    HistoryWindow* view() { return form->findChild<HistoryWindow*>("HistoryWindow"); }
    // Changes the minimum on-time and sends it: a change of ucQTmin from its value to 42.
    void sendMinTime(int value) {
        form->ui->udMinTime->setPosition(value);
        form->bbSendClick();
        ASSERT_TRUE(form->SendSucceeded);
    }
};

// Connect and readout are recorded; polling and further readouts of unchanged settings are not;
// a send records the settings before and after, and the state before it is always there.
TEST_F(WindowHistory, EveryOperationOnceAndReadoutsOnlyWhenTheSettingsChanged) {
    EXPECT_EQ(operations(), (std::vector<std::string>{"connect", "readout"}));
    for (int i = 0; i < 5; ++i) form->bbReadClick();
    EXPECT_EQ(operations().size(), 2u);

    const int before = sensor().eeprom()[10];
    sendMinTime(42);
    EXPECT_EQ(operations(), (std::vector<std::string>{"connect", "readout", "send"}));
    const HistoryRecord send = records().front();
    EXPECT_EQ(send.result, "ok");
    EXPECT_EQ(send.sensor, sensor().id());
    EXPECT_EQ(send.program, "KIMBX-Manager 2.50.1");
    EXPECT_EQ(send.port, "1001");
    EXPECT_FALSE(send.station.empty());
    EXPECT_EQ(*FieldOf(send.before, "ucQTmin"), before);
    EXPECT_EQ(*FieldOf(send.after, "ucQTmin"), 42);
    EXPECT_NE(std::find(ChangeLines(send).begin(), ChangeLines(send).end(),
                        "ucQTmin: " + std::to_string(before) + " → 42"),
              ChangeLines(send).end());
    form->bbReadClick(); // the sent state is the last recorded one: nothing new
    EXPECT_EQ(operations().size(), 3u);

    // Changed behind the program's back (another tool, the EEPROM editor): the next readout
    // records it, and the change after it starts from there.
    sensor().eeprom()[12] = static_cast<std::uint8_t>(sensor().eeprom()[12] + 1);
    form->bbReadClick();
    EXPECT_EQ(operations().back(), "readout");
}

TEST_F(WindowHistory, CalibrationIdTransferAndEepromWriteAreRecorded) {
    form->bbLevel0Click();
    HistoryRecord r = records().front();
    EXPECT_EQ(r.operation, "calibration");
    EXPECT_EQ(r.details.front(), (std::pair<std::string, std::string>{"kind", "reference-lower"}));
    EXPECT_FALSE(r.after.empty());

    form2()->ui->udAdress->setPosition(100);
    form2()->ui->udData->setPosition(7);
    dialogs.answers = {true};
    form2()->bWriteClick();
    r = records().front();
    EXPECT_EQ(r.operation, "eeprom-write");
    EXPECT_EQ(r.after, (HistoryFields{{"address", 100}, {"value", 7}}));
}

// The view lists the connected sensor's records newest first, filters by sensor and date,
// shows a record's changes, exports what it shows and fits a laptop screen.
TEST_F(WindowHistory, TheViewListsFiltersShowsChangesAndExports) {
    sendMinTime(42);
    form->bbHistoryClick();
    HistoryWindow* v = view();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->isVisible());
    EXPECT_LE(v->width(), 1366);
    EXPECT_LE(v->height(), 740);
    EXPECT_EQ(v->edSensor->text(), QString::number(sensor().id()));
    // Changes only at first: the connect is hidden.
    EXPECT_TRUE(v->cbChangesOnly->isChecked());
    ASSERT_EQ(v->twRecords->rowCount(), 2);
    EXPECT_EQ(v->twRecords->item(1, 2)->text(), "readout");
    v->cbChangesOnly->setChecked(false);
    ASSERT_EQ(v->twRecords->rowCount(), 3);
    EXPECT_EQ(v->twRecords->item(0, 2)->text(), "send");
    EXPECT_EQ(v->twRecords->item(2, 2)->text(), "connect");
    EXPECT_TRUE(v->mmChanges->toPlainText().contains("ucQTmin: "));
    EXPECT_TRUE(v->mmChanges->toPlainText().contains(" → 42"));

    v->edSensor->setText("4711");
    v->bbShowClick();
    EXPECT_EQ(v->twRecords->rowCount(), 0);
    v->edSensor->clear();
    v->cbSince->setChecked(true);
    v->dtSince->setDate(QDate::currentDate().addDays(2));
    v->bbShowClick();
    EXPECT_EQ(v->twRecords->rowCount(), 0);
    v->dtSince->setDate(QDate::currentDate().addDays(-2));
    v->bbShowClick();
    EXPECT_EQ(v->twRecords->rowCount(), 3);

    const QString csv = line.dir.filePath("history.csv");
    dialogs.files = {csv};
    v->bbExportClick();
    std::string text;
    ASSERT_EQ(ReadRegularFile(csv.toStdString(), text), FileRead::Ok);
    EXPECT_EQ(text, RecordsCsv(v->Shown()));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4); // header and three records
}

// "PDF..." saves the records listed as a report: each of them in it, with the filter's words;
// cancelling the dialog writes nothing.
TEST_F(WindowHistory, ThePdfButtonSavesTheRecordsListed) {
    sendMinTime(42);
    form->bbHistoryClick();
    HistoryWindow* v = view();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->twRecords->rowCount(), 2);
    ASSERT_TRUE(v->bbPdf->isEnabled());
    const QString pdf = line.dir.filePath("history.pdf");
    dialogs.files = {""};
    v->bbPdf->click();
    EXPECT_FALSE(QFile::exists(pdf));
    dialogs.files = {pdf};
    v->bbPdf->click();
    ASSERT_TRUE(QFile::exists(pdf));
    test::ChildProcess text;
    ASSERT_TRUE(text.start("pdftotext", {pdf, "-"}));
    ASSERT_TRUE(text.waitForFinished());
    const std::string words = text.readAllStandardOutput().toStdString();
    for (const HistoryRecord& r : v->Shown()) EXPECT_NE(words.find(r.id), std::string::npos);
    EXPECT_NE(words.find("ucQTmin: "), std::string::npos);
    EXPECT_NE(words.find("without connects"), std::string::npos); // the window's English
    EXPECT_NE(words.find("Page 1 of"), std::string::npos);

    v->edSensor->setText("4711");
    v->bbShowClick();
    EXPECT_FALSE(v->bbPdf->isEnabled()); // nothing listed, nothing to report
}

// Any state in the history goes back into the sensor through the verified send; the restore is
// a record of its own that names its source. Onto another sensor the question names both IDs.
TEST_F(WindowHistory, ARecordedStateIsRestoredAndTheRestoreRecorded) {
    const int original = sensor().eeprom()[10];
    sendMinTime(42);
    ASSERT_EQ(sensor().eeprom()[10], 42);
    const HistoryRecord readout = records()[1];
    ASSERT_EQ(readout.operation, "readout");

    form->bbHistoryClick();
    HistoryWindow* v = view();
    v->twRecords->selectRow(1);
    EXPECT_TRUE(v->bbRestore->isEnabled());
    form->WarningsEnabled = true;
    dialogs.answers = {true};
    v->bbRestoreClick();
    EXPECT_EQ(dialogs.questions.last(), "Attention:\nShould all settings be transferred? \n");
    EXPECT_EQ(sensor().eeprom()[10], original);
    EXPECT_EQ(form->ui->udMinTime->position(), original);
    const HistoryRecord restore = records().front();
    EXPECT_EQ(restore.operation, "restore");
    EXPECT_EQ(restore.source, readout.id);
    EXPECT_EQ(restore.result, "ok");
    EXPECT_EQ(*FieldOf(restore.after, "ucQTmin"), original);

    // a state recorded of another sensor: the question names both, and No sends nothing
    HistoryRecord other = readout;
    other.sensor = 4711;
    line.clearTrace();
    dialogs.answers = {false};
    EXPECT_FALSE(form->RestoreRecord(other));
    EXPECT_EQ(dialogs.questions.last(),
              "Attention:\nTransfer the settings of sensor 4711 to the connected sensor " +
                  QString::number(sensor().id()) + "?\n");
    EXPECT_TRUE(line.calls().empty());
    // a record without settings cannot be restored
    v->cbChangesOnly->setChecked(false);
    v->twRecords->selectRow(records().size() - 1); // the connect
    EXPECT_FALSE(v->bbRestore->isEnabled());
}

// A store that cannot be written never stops the device operation: the send's result stands,
// the log says once that the history could not be written.
TEST_F(WindowHistory, AStoreThatCannotBeWrittenStandsNotInTheWay) {
    QFile blocker(line.dir.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    form->SetHistoryLocation(line.dir.filePath("not-a-folder/history.sqlite").toStdString());
    sendMinTime(42);
    EXPECT_EQ(sensor().eeprom()[10], 42);
    EXPECT_EQ(logLines().last(), "The settings were transferred!"); // the send is done first
    settle(); // its records follow once it has returned
    EXPECT_EQ(logLines().last(), "History could not be written, the record waits in the spool " +
                                     QString::fromStdString(spoolPath()));
    form->ui->udMinTime->setPosition(43);
    form->bbSendClick(); // the same outage: not said again
    settle();
    EXPECT_TRUE(form->SendSucceeded);
    EXPECT_EQ(sensor().eeprom()[10], 43);
    EXPECT_EQ(logLines().last(), "The settings were transferred!");
    // the records wait in the spool
    EXPECT_TRUE(QFile::exists(QString::fromStdString(spoolPath())));
}

// Choosing a store, even the same one, keeps what is known of the connected sensor: the next
// send is recorded for it, with its state before.
TEST_F(WindowHistory, ChoosingAStoreKeepsTheConnectedSensor) {
    for (const QString& store :
         {line.dir.filePath("second.sqlite"), line.dir.filePath("second.sqlite")}) {
        form->SetHistoryLocation(store.toStdString());
        sendMinTime(form->ui->udMinTime->position() == 42 ? 43 : 42);
        const HistoryRecord send = records().front();
        EXPECT_EQ(send.operation, "send");
        EXPECT_EQ(send.sensor, sensor().id());
        EXPECT_EQ(send.firmware, "V1.3");
        EXPECT_FALSE(send.before.empty());
        EXPECT_EQ(form->RecordStore().location(), store.toStdString());
    }
}

// Records that neither the store nor its spool takes wait in memory: the window shows how
// many, and asks before a close would lose them.
TEST_F(WindowHistory, RecordsInMemoryOnlyAreShownAndAskedForAtClose) {
    QFile blocker(line.dir.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::string store = line.dir.filePath("not-a-folder/history.sqlite").toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(SpoolPathFor(store)))); // no spool either
    form->SetHistoryLocation(store);
    QLabel* held = find<QLabel>("lblHistoryHeld");
    EXPECT_TRUE(held->isHidden());
    sendMinTime(42);
    settle();
    EXPECT_EQ(logLines().last(), "History and spool could not be written, the record waits in "
                                 "memory only and is lost when the program ends");
    const int n = static_cast<int>(form->RecordsInMemory());
    EXPECT_GE(n, 1);
    EXPECT_FALSE(held->isHidden());
    EXPECT_EQ(held->text(), n == 1 ? QString("1 history record waits in memory only")
                                   : QString::number(n) + " history records wait in memory only");

    dialogs.answers = {false};
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(dialogs.questions.last(), "Attention:\n" + QString::number(n) +
                                            " history records could not be stored and will be "
                                            "lost when the program ends.\nEnd all the same?\n");
    // Once the store answers again, they are written and the close asks nothing.
    ASSERT_TRUE(QFile::remove(line.dir.filePath("not-a-folder")));
    const int asked = static_cast<int>(dialogs.questions.size());
    bool flushed = false;
    form->RecordStore().call([&](History& h) { flushed = h.flushSpool(); });
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(form->close());
    EXPECT_EQ(dialogs.questions.size(), asked);
    EXPECT_EQ(form->RecordsInMemory(), 0u);
}

// Records that wait in the store's spool are shown beside "Verlauf..." with the store they wait
// for, until they reach it.
TEST_F(WindowHistory, RecordsInTheSpoolAreShownWithTheirStore) {
    QFile blocker(line.dir.filePath("down"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::string store = line.dir.filePath("down/history.sqlite").toStdString();
    form->SetHistoryLocation(store);
    QLabel* waiting = find<QLabel>("lblHistoryHeld");
    sendMinTime(42);
    settle();
    const int n = static_cast<int>(form->RecordStore().spooled());
    ASSERT_GE(n, 1);
    EXPECT_FALSE(waiting->isHidden());
    EXPECT_EQ(waiting->text(), QString::number(n) + " history records wait in the spool for " +
                                   QString::fromStdString(store));
    ASSERT_TRUE(QFile::remove(line.dir.filePath("down")));
    bool flushed = false;
    form->RecordStore().call([&](History& h) { flushed = h.flushSpool(); });
    EXPECT_TRUE(flushed);
    settle();
    EXPECT_TRUE(waiting->isHidden());
}

// The view lists the newest 1000 with the station's local time; the export writes every
// record the filter selects; a store that cannot be read is said so, not shown as empty.
TEST_F(WindowHistory, TheExportTakesEveryRecordAndAStoreThatCannotBeReadIsSaid) {
    std::vector<HistoryRecord> many;
    for (int i = 0; i < 1200; ++i) {
        HistoryRecord r = NewRecord(op::kEepromWrite);
        r.time = NormalRecordTime(QDateTime(QDate(2026, 12, 1), QTime(8, 0), QTimeZone::utc())
                                      .addSecs(i)
                                      .toString(Qt::ISODate)
                                      .toStdString());
        r.sensor = 777;
        r.result = result::kOk;
        many.push_back(r);
    }
    {
        SqliteHistoryStore store(form->HistoryStore());
        ASSERT_TRUE(store.open()) << store.lastError();
        ASSERT_TRUE(store.append(many)) << store.lastError();
    }
    form->bbHistoryClick();
    HistoryWindow* v = view();
    v->edSensor->setText("777");
    // While the records come, the view says it reads (not what it said before).
    v->lblCount->setText("The history cannot be read: an earlier error");
    QString during;
    QTimer::singleShot(0, v, [&] { during = v->lblCount->text(); });
    v->bbShowClick();
    EXPECT_EQ(during, "Reading the history...");
    ASSERT_EQ(v->twRecords->rowCount(), HistoryWindow::kShownRecords);
    EXPECT_EQ(v->lblCount->text(), "1000 of 1200 records") << "a cut list says so";
    const QDateTime newest =
        QDateTime::fromString(QString::fromStdString(many.back().time), Qt::ISODateWithMs);
    EXPECT_EQ(v->twRecords->item(0, 0)->text(),
              newest.toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(v->twRecords->horizontalHeaderItem(0)->text(), "Time");

    const QString csv = line.dir.filePath("all.csv");
    dialogs.files = {csv};
    v->bbExportClick();
    std::string text;
    ASSERT_EQ(ReadRegularFile(csv.toStdString(), text), FileRead::Ok);
    std::vector<HistoryRecord> oldestLast(many.rbegin(), many.rend());
    EXPECT_TRUE(text == RecordsCsv(oldestLast)) << text.size(); // UTC times, every record

    // The store cannot be read: said in the view, nothing to export, the old file kept.
    QFile blocker(line.dir.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString deep = line.dir.filePath("not-a-folder/" + QString(40, 'x') + "/" +
                                           QString(200, 'y') + "/history.sqlite");
    v->edLocation->setText(deep);
    v->bbLocationClick();
    EXPECT_EQ(v->twRecords->rowCount(), 0);
    EXPECT_TRUE(v->lblCount->text().startsWith("The history cannot be read: "))
        << v->lblCount->text().toStdString();
    // One line that fits beside the filters; the whole text in the log.
    EXPECT_FALSE(v->lblCount->text().contains('\n'));
    EXPECT_LE(v->lblCount->fontMetrics().horizontalAdvance(v->lblCount->text()), v->width() / 2);
    EXPECT_TRUE(logText().contains(QFileInfo(deep).path())) << logText().toStdString();
    EXPECT_FALSE(v->bbExport->isEnabled());
    EXPECT_FALSE(v->bbRestore->isEnabled()) << "nothing is selected";
}

// "Since" is the local midnight of its date, as the list's times are local; "Restore..." is
// off while no record with settings is selected.
TEST_F(WindowHistory, SinceIsTheLocalMidnightAndRestoreNeedsASelection) {
    const QByteArray tz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    HistoryRecord late = NewRecord(op::kEepromWrite); // 1 December, 00:30 in Berlin
    late.time = "2026-11-30T23:30:00.000Z";
    late.sensor = 778;
    late.result = result::kOk;
    HistoryRecord early = late; // 30 November, 23:30 in Berlin
    early.id = NewRecordId();
    early.time = "2026-11-30T22:30:00.000Z";
    {
        SqliteHistoryStore store(form->HistoryStore());
        ASSERT_TRUE(store.open() && store.append(std::vector<HistoryRecord>{late, early}))
            << store.lastError();
    }
    form->bbHistoryClick();
    HistoryWindow* v = view();
    v->edSensor->setText("778");
    v->cbSince->setChecked(true);
    v->dtSince->setDate(QDate(2026, 12, 1));
    v->bbShowClick();
    ASSERT_EQ(v->Shown().size(), 1u);
    EXPECT_EQ(v->Shown().front().id, late.id);
    EXPECT_FALSE(v->bbRestore->isEnabled()) << "an EEPROM write holds no settings";
    v->edSensor->setText("779"); // no records
    v->bbShowClick();
    EXPECT_FALSE(v->bbRestore->isEnabled());
    if (tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", tz);
    ::tzset();
}

// Onto a replacement, the settings go and the sensor keeps its own calibration unless the
// question's check box asks for it; another firmware is asked for; a value no control holds is
// named, and nothing is sent.
TEST_F(WindowHistory, ARestoreOntoAReplacementKeepsItsCalibration) {
    HistoryRecord old = records().front(); // the connect's readout
    ASSERT_EQ(old.operation, "readout");
    old.sensor = 4711;
    const int ownPoti = sensor().eeprom()[18];
    const int minTime = sensor().eeprom()[10] == 42 ? 43 : 42;
    const int oldPoti = ownPoti == 99 ? 98 : 99;
    for (auto& [name, value] : old.after) {
        if (name == "ucQTmin") value = minTime;
        if (name == "ucPoti0") value = oldPoti;
    }
    dialogs.answers = {true};
    EXPECT_TRUE(form->RestoreRecord(old));
    EXPECT_EQ(dialogs.optionTexts.last(), "Transfer the calibration too");
    EXPECT_EQ(sensor().eeprom()[10], minTime);
    EXPECT_EQ(sensor().eeprom()[18], ownPoti);

    dialogs.answers = {true};
    dialogs.options = {true};
    EXPECT_TRUE(form->RestoreRecord(old));
    EXPECT_EQ(sensor().eeprom()[18], oldPoti);

    // Recorded with another firmware: asked, and No sends nothing.
    HistoryRecord newer = records().front();
    ASSERT_TRUE(HasSettings(newer));
    newer.firmware = "V9.9";
    line.clearTrace();
    dialogs.answers = {false};
    EXPECT_FALSE(form->RestoreRecord(newer));
    EXPECT_EQ(dialogs.questions.last(), "Attention:\nThe record was made with firmware V9.9, the "
                                        "sensor has V1.3.\nTransfer all the same?\n");
    EXPECT_TRUE(line.calls().empty());

    // A cycle exponent of 7 that the window would take as 6.
    HistoryRecord seven = records().front();
    for (auto& [name, value] : seven.after)
        if (name == "ucZyklen") value = 7;
    seven.before.clear();
    EXPECT_FALSE(form->RestoreRecord(seven));
    EXPECT_EQ(logLines().last(),
              "The record's value ucZyklen=7 fits no control (it would become 6), nothing "
              "transferred!");
    EXPECT_TRUE(line.calls().empty());
}

// A store URL with a password is refused before it is kept anywhere, and logged masked.
TEST_F(WindowHistory, AStoreUrlWithAPasswordIsNeitherKeptNorShown) {
    const std::string before = form->HistoryStore();
    form->SetHistoryLocation("postgresql://kimbx:pa/ss?w@dbhost/kimbx");
    EXPECT_EQ(form->HistoryStore(), before);
    EXPECT_FALSE(registry("History").toString().contains("pa/ss"));
    EXPECT_TRUE(logLines().last().startsWith("Store postgresql://kimbx:***@dbhost/kimbx refused: "))
        << logLines().last().toStdString();
    EXPECT_FALSE(logText().contains("pa/ss"));
}

} // namespace

// A read that its taker ends with an exception leaves the window no longer reading: the next
// read runs and the window closes.
TEST_F(WindowHistory, AReadEndedByAnExceptionLeavesTheWindowFreeToClose) {
    sendMinTime(42);
    settle();
    std::string error;
    EXPECT_THROW(
        form->ReadRecords(
            {}, [](HistoryRecord&&) -> bool { throw std::runtime_error("taker failed"); }, error),
        std::runtime_error);
    int taken = 0;
    EXPECT_TRUE(form->ReadRecords(
        {},
        [&](HistoryRecord&&) {
            ++taken;
            return true;
        },
        error))
        << error;
    EXPECT_GE(taken, 3);
    EXPECT_TRUE(form->close());
}
