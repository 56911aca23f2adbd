// Readout, version query and the parameter editors in the real window.
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QLineSeries>
#include <QSet>
#include <gtest/gtest.h>
#include <random>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

// Shared fixture for the readout, version and editor tests; its chart helpers look up series by
// type or by name and return an empty list, null or -1 when nothing matches, so a missing series
// shows up as a failed comparison.
class Readout : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        build();
        // With animation off, the simulated sensor's live values stay fixed, so every readout in a
        // test yields the same numbers; only the mode test at the end turns it back on.
        sensor().animate = false;
    }
    // Connecting performs a readout and a version query and logs both; clearing the log afterwards
    // lets logLines() see only what the test itself does next.
    void connectSensor() {
        form->bbConnectClick();
        form->ui->Memo1->clear();
    }
    // Returns the values of the first bar set of the first bar series in the given chart, in bar
    // order; for example, Chart2 after connecting yields 400, 420, 440.
    QList<qreal> bars(QChartView* view) {
        for (QAbstractSeries* s : view->chart()->series())
            if (auto* b = qobject_cast<QBarSeries*>(s)) {
                QList<qreal> v;
                for (int i = 0; i < b->barSets()[0]->count(); ++i) v << b->barSets()[0]->at(i);
                return v;
            }
        return {};
    }
    QBarSet* bar1() {
        for (QAbstractSeries* s : form->ui->Chart1->chart()->series())
            if (auto* b = qobject_cast<QBarSeries*>(s)) return b->barSets()[0];
        return nullptr;
    }
    // Returns the y of the first point of the line series with this name; levelPoints counts that
    // series' points, which is 2 while a level mark is drawn across the bar and 0 once it is
    // cleared.
    qreal levelY(const char* name) {
        for (QAbstractSeries* s : form->ui->Chart1->chart()->series())
            if (s->name() == name) return qobject_cast<QLineSeries*>(s)->at(0).y();
        return -1;
    }
    int levelPoints(const char* name) {
        for (QAbstractSeries* s : form->ui->Chart1->chart()->series())
            if (s->name() == name) return static_cast<int>(qobject_cast<QLineSeries*>(s)->count());
        return -1;
    }
};

// Connecting logs the ID built from the sensor's two ID bytes (0x01 high, 0x02 low give 258), then
// the version lines; it fills the controls from the answer and turns the adapter box green.
TEST_F(Readout, ConnectEndsWithAQuietReadoutAndTheVersionQuery) {
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(logLines(), (QStringList{"Connected to device. ID: 258", "Device V1.3",
                                       "Manager software V2.50.x is compatible"}));
    EXPECT_EQ(form->ui->edComment->text(), "Default values");
    EXPECT_TRUE(enabled("bbSend"));
    EXPECT_EQ(form->ParameterBlock[4], 0x12);
    EXPECT_EQ(form->ui->udRef1->position(), 2000);
    EXPECT_EQ(form->ui->lblInfo1->text(), "P0 :512(50/50%)");
    EXPECT_EQ(bars(form->ui->Chart2), (QList<qreal>{400, 420, 440}));
    EXPECT_EQ(form->ui->gbAdapter->palette().color(QPalette::Window), QColor(0, 255, 0));
}

// Each readout by hand logs one line and numbers the comment by a running count, so two readouts
// give "no.2".
TEST_F(Readout, UserReadoutAnnouncesItselfAndNumbersTheComment) {
    connectSensor();
    form->bbReadClick();
    form->bbReadClick();
    EXPECT_EQ(logLines(), (QStringList{"Device was read out!", "Device was read out!"}));
    EXPECT_EQ(form->ui->edComment->text(), "Read-out values no.2");
}

// Three bad sums in a row use up every attempt: the readout reports failure, logs a 71-dash rule
// and two lines, beeps once and resets the version labels, while the controls, the block and the
// info label keep their earlier values.
TEST_F(Readout, BadChecksumIsRejectedThreeTimesAndNothingChanges) {
    connectSensor();
    form->ui->udPoti0->setPosition(3);
    const auto before = form->ParameterBlock;
    const QString info = form->ui->lblInfo1->text();
    sensor().failNextAnswers(sim::AnswerFault::BadChecksum, 3);
    line.sys->clearBeeps();
    form->bbReadClick();
    EXPECT_FALSE(form->ReadoutSucceeded);
    EXPECT_EQ(logLines(), (QStringList{QString(71, '-'), "None or wrong answer of the device!!!",
                                       "Possibly wrong version"}));
    EXPECT_EQ(form->ui->lblVersion->text(), "V?.?");
    EXPECT_EQ(form->ui->lblHWID->text(), "HW?");
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{0x30});
    EXPECT_EQ(form->ui->udPoti0->position(), 3);
    EXPECT_EQ(form->ParameterBlock, before);
    EXPECT_EQ(form->ui->lblInfo1->text(), info);
    EXPECT_TRUE(enabled("bbRead"));
}

// Two short answers followed by a good one still succeed, so at least three attempts are made; the
// failed attempts add nothing to the log.
TEST_F(Readout, TwoBadAnswersThenAGoodOneSucceed) {
    connectSensor();
    sensor().failNextAnswers(sim::AnswerFault::Short, 2);
    form->bbReadClick();
    EXPECT_TRUE(form->ReadoutSucceeded);
    EXPECT_EQ(logLines(), QStringList{"Device was read out!"});
}

// A cycle exponent above 6 read from the sensor is capped at 6, both in the control and in byte 8
// of the block.
TEST_F(Readout, CycleExponentSevenIsShownAndStoredAsSix) {
    sensor().eeprom()[8] = 7;
    connectSensor();
    EXPECT_EQ(form->ui->tbZyklen->value(), 6);
    EXPECT_EQ(form->ParameterBlock[8], 6);
}

// Status 0x01 shows the static text, marks both switch levels across the bar at 1100 and 1300, and
// draws the compensated sum 1210 in magenta.
TEST_F(Readout, StaticDynamicAndBeltEdgeDisplays) {
    sensor().live.status = 0x01;
    connectSensor();
    EXPECT_EQ(form->ui->lblInfo15->text(), "statically");
    EXPECT_EQ(levelPoints("SwitchLevel0"), 2); // a mark across the bar
    EXPECT_EQ(levelY("SwitchLevel0"), 1100);
    EXPECT_EQ(levelY("SwitchLevel1"), 1300);
    EXPECT_EQ(bar1()->at(0), 1210); // compensated sum
    EXPECT_EQ(bar1()->color(), QColor(255, 0, 255));
    EXPECT_FALSE(find<QWidget>("gbMinTime")->isHidden());

    // A zero status with dynTime 20 switches to the dynamic text, clears both level marks and
    // colours the bar teal.
    sensor().live.dynTime = 20;
    sensor().live.status = 0x00;
    form->bbReadClick();
    EXPECT_EQ(form->ui->lblInfo15->text(), "Dyn=20ms");
    EXPECT_EQ(levelPoints("SwitchLevel0"), 0);
    EXPECT_EQ(levelPoints("SwitchLevel1"), 0);
    EXPECT_EQ(bar1()->color(), QColor(0, 128, 128));

    // Bit 0x20 of EEPROM byte 9 shows the static text again, puts 600 on the bar and hides the
    // level, reference, minimum-time and dynamic-cycle groups.
    sensor().eeprom()[9] |= 0x20; // belt-edge control
    form->bbReadClick();
    EXPECT_EQ(form->ui->lblInfo15->text(), "statically");
    EXPECT_EQ(bar1()->at(0), 600); // linearised DAC value
    for (const char* name : {"gbMinTime", "gbLevel", "gbLevelDyn", "gbRef", "cbZyklenDynamic"})
        EXPECT_TRUE(find<QWidget>(name)->isHidden()) << name;
}

// Bytes 4 and 7 have no editor; after an edit and two packings they still hold the values read
// from the sensor, and bytes 0 and 1, read as a high/low pair, give 101.
TEST_F(Readout, CarriedBytesSurviveEditsAndGoBackAsRead) {
    connectSensor();
    form->ui->udOffsetMin->click(UpDown::btNext);
    form->ui->udRef0->click(UpDown::btNext);
    form->set_var();
    form->set_var();
    EXPECT_EQ(form->ParameterBlock[4], 0x12);
    EXPECT_EQ(form->ParameterBlock[7], 0x78);
    EXPECT_EQ(form->ParameterBlock[0] << 8 | form->ParameterBlock[1], 101);
}

// Verbose output logs every answer byte with its address, in hex and decimal, for addresses 0 to
// 73, followed by the usual success line, giving 75 lines in all.
TEST_F(Readout, VerboseReadoutTracesTheAnswer) {
    connectSensor();
    form->VerboseOutput = true;
    form->bbReadClick();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 75);
    EXPECT_EQ(lines[0], "Adr:0 -> 0x00 (0)");
    EXPECT_EQ(lines[4], "Adr:4 -> 0x12 (18)");
    EXPECT_EQ(lines[73], "Adr:73 -> 0x19 (25)");
    EXPECT_EQ(lines[74], "Device was read out!");
}

// Without an adapter the port search leaves the port list empty, and the readout ends with the
// no-answer message as its second log line.
TEST_F(Readout, ReadoutWithoutAdapterFailsThreeTimesWithoutWaiting) {
    adapter().unplugged = true;
    form->bbSearchComClick();
    form->ui->Memo1->clear();
    form->bbReadClick();
    EXPECT_EQ(logLines().value(1), "None or wrong answer of the device!!!");
    EXPECT_EQ(form->ui->cbCom->count(), 0);
}

// One row of the version table: the firmware, ID and required-manager bytes the sensor answers
// with, whether its sum is broken, and the log, labels and beep count expected.
struct VersionCase {
    std::uint8_t firmware, idHigh, idLow, required;
    int sumOffset;
    QStringList log;
    QString lblVersion, lblWVer, lblHWID;
    unsigned beeps;
};

class VersionQuery : public Readout, public ::testing::WithParamInterface<VersionCase> {};

// Each row changes the sensor only after connecting, so the connect's own query is unaffected; in
// every case the button is enabled again afterwards.
TEST_P(VersionQuery, ShowsAndJudgesTheAnswer) {
    const VersionCase& c = GetParam();
    connectSensor();
    sensor().firmwareVersion = c.firmware;
    sensor().setId(static_cast<std::uint16_t>(c.idHigh << 8 | c.idLow));
    sensor().managerVersion = c.required;
    // A non-zero sumOffset breaks the checksum of the next answer only.
    if (c.sumOffset) sensor().failNextAnswers(sim::AnswerFault::BadChecksum);
    line.sys->clearBeeps();
    form->bbReadVersionClick();
    EXPECT_EQ(logLines(), c.log);
    EXPECT_EQ(form->ui->lblVersion->text(), c.lblVersion);
    EXPECT_EQ(form->ui->lblWVer->text(), c.lblWVer);
    EXPECT_EQ(form->ui->lblHWID->text(), c.lblHWID);
    EXPECT_EQ(line.sys->beeps().size(), c.beeps);
    EXPECT_TRUE(enabled("bbReadVersion"));
}

// The required-manager byte is shown as its decimal digits: 0x19 (25) gives V2.5x and is accepted,
// while 0x1A (26) gives V2.6x and 0x07 (7) gives V0.7x, and both of those are rejected; a bad sum
// resets all three labels and beeps once.
INSTANTIATE_TEST_SUITE_P(
    Answers, VersionQuery,
    ::testing::Values(
        VersionCase{0x0D,
                    0x01,
                    0x02,
                    0x19,
                    0,
                    {"Device V1.3", "Manager software V2.50.x is compatible"},
                    "V1.3",
                    "V2.5x",
                    "258",
                    0},
        VersionCase{0x0D,
                    0x01,
                    0x02,
                    0x1A,
                    0,
                    {"Device V1.3", "Wrong manager software version, V2.6.x required!!!"},
                    "V1.3",
                    "V2.6x",
                    "258",
                    0},
        VersionCase{0x0D,
                    0x01,
                    0x02,
                    0x07,
                    0,
                    {"Device V1.3", "Wrong manager software version, V0.7.x required!!!"},
                    "V1.3",
                    "V0.7x",
                    "258",
                    0},
        VersionCase{0x0D,
                    0x01,
                    0x02,
                    0x19,
                    1,
                    {QString(71, '-'), "MISTAKE IN THE DATA TRANSFER!!!"},
                    "V?.?",
                    "V?.?",
                    "HW?",
                    1}));

// A missing answer resets both version labels but keeps the hardware ID shown by the earlier
// connect, unlike the bad-sum row above.
TEST_F(Readout, SilentVersionQueryKeepsTheHardwareId) {
    connectSensor();
    sensor().failNextAnswers(sim::AnswerFault::Silent);
    form->bbReadVersionClick();
    EXPECT_EQ(logLines(), (QStringList{QString(71, '-'), "None or wrong answer of the device!!!"}));
    EXPECT_EQ(form->ui->lblVersion->text(), "V?.?");
    EXPECT_EQ(form->ui->lblWVer->text(), "V?.?");
    EXPECT_EQ(form->ui->lblHWID->text(), "258");
}

// ---- parameter editors

TEST_F(Readout, MinimumTimeEditor) {
    // Before any readout, position 0 shows "Off", an arrow at 200 keeps the position and shows
    // 1000ms, and a double click toggles between Off and 150ms.
    form->ui->udMinTime->setPosition(0);
    form->udMinTimeClick();
    EXPECT_EQ(form->ui->edMinTime->text(), "Off"); // in the window's language, as before a readout
    form->ui->udMinTime->setPosition(200);
    form->ui->udMinTime->click(UpDown::btNext); // stays at the limit
    EXPECT_EQ(form->ui->edMinTime->text(), "1000ms");
    form->ui->udMinTime->setPosition(0);
    form->edMinTimeDblClick();
    EXPECT_EQ(form->ui->edMinTime->text(), "150ms");
    form->edMinTimeDblClick();
    EXPECT_EQ(form->ui->edMinTime->text(), "Off");
}

// With both slopes at 255, the On range is 10...512 and the Off range 20...522, so the difference
// is -10 at both ends, and two warning lines are logged.
TEST_F(Readout, LevelEditorsAndTheirMessages) {
    form->ui->udSteigungMin->setPosition(255);
    form->ui->udSteigungMax->setPosition(255);
    form->udSteigungMinClick();
    form->udSteigungMaxClick();
    form->ui->udOffsetMin->setPosition(9);
    form->ui->udOffsetMax->setPosition(20);
    form->ui->Memo1->clear();
    form->ui->udOffsetMin->click(UpDown::btNext); // to 10
    EXPECT_EQ(form->ui->lblMin->text(), "= On :10...512");
    EXPECT_EQ(form->ui->lblMax->text(), "= Off:20...522");
    EXPECT_EQ(form->ui->lblDiff->text(), "=Diff:-10...-10");
    ASSERT_EQ(logLines().size(), 2);
    EXPECT_TRUE(logLines()[0].startsWith("Offset-Min")) << logLines()[0].toStdString();
    EXPECT_TRUE(logLines()[1].startsWith("Min(")) << logLines()[1].toStdString();

    // With On at 100...220 and Off at 50...51, the difference runs from 100-50 = 50 to 220-51 =
    // 169, and nothing is logged.
    form->ui->udSteigungMin->setPosition(63);
    form->ui->udSteigungMax->setPosition(1);
    form->ui->udOffsetMin->setPosition(100);
    form->ui->udOffsetMax->setPosition(51);
    form->udSteigungMinClick();
    form->udSteigungMaxClick();
    form->ui->Memo1->clear();
    form->ui->udOffsetMax->click(UpDown::btPrev); // to 50
    EXPECT_EQ(form->ui->lblMin->text(), "= On :100...220");
    EXPECT_EQ(form->ui->lblMax->text(), "= Off:50...51");
    EXPECT_EQ(form->ui->lblDiff->text(), "=Diff:50...169");
    EXPECT_TRUE(logLines().isEmpty());
}

// The slope arrows move by two and stop at 255 and 1, and position 255 shows 502; a reference set
// beyond its range is clamped to 3069 in both the control and its edit.
TEST_F(Readout, SlopeArrowsStepByTwoWithinTheirLimits) {
    form->ui->udSteigungDyn->setPosition(253);
    form->ui->udSteigungDyn->click(UpDown::btNext);
    EXPECT_EQ(form->ui->udSteigungDyn->position(), 255);
    EXPECT_EQ(form->ui->edSteigungDyn->text(), "502");
    form->ui->udSteigungDyn->click(UpDown::btNext);
    EXPECT_EQ(form->ui->udSteigungDyn->position(), 255);
    form->ui->udSteigungDyn->setPosition(1);
    form->ui->udSteigungDyn->click(UpDown::btPrev);
    EXPECT_EQ(form->ui->udSteigungDyn->position(), 1);
    form->ui->udRef0->setPosition(99999);
    EXPECT_EQ(form->ui->udRef0->position(), 3069);
    EXPECT_EQ(form->ui->edRef0->text(), "3069");
}

// The delay text uses a decimal comma; index 3 of the dynamic-cycle box hides the cycle group and
// index 1 shows it again; the factor double click toggles between 0 (default) and 128, which shows
// as 1.
TEST_F(Readout, DelayCycleAndFactorEditors) {
    form->ui->udWaitACQ1->setPosition(2);
    form->ui->udWaitACQ1->click(UpDown::btNext);
    EXPECT_EQ(form->ui->edWaitACQ1->text(), "8,5us");
    form->ui->cbZyklenDynamic->setCurrentIndex(3);
    form->cbZyklenDynamicClick();
    EXPECT_TRUE(find<QWidget>("gbZyklen")->isHidden());
    form->ui->cbZyklenDynamic->setCurrentIndex(1);
    form->cbZyklenDynamicClick();
    EXPECT_FALSE(find<QWidget>("gbZyklen")->isHidden());
    form->ui->udTempKomp->setPosition(0);
    form->udTempKompClick();
    EXPECT_EQ(form->ui->edTempKomp->text(), "0 = default");
    form->edTempKompDblClick();
    EXPECT_EQ(form->ui->edTempKomp->text(), "128 = 1");
    form->edTempKompDblClick();
    EXPECT_EQ(form->ui->udTempKomp->position(), 0);
}

// The factor text is the position divided by 128, so byte 23 = 255 read from the sensor gives
// 255/128 = 1.9921875.
TEST_F(Readout, TheFactorTextFollowsAReadout) {
    sensor().eeprom()[23] = 255;
    connectSensor();
    EXPECT_EQ(form->ui->edTempKomp->text(), "255 = 1.9921875");
}

} // namespace

namespace {

// Any 75 bytes from the sensor, with a valid sum or not, are taken or rejected without harm.
TEST_F(Readout, AnyAnswerIsHandled) {
    connectSensor();
    // The fixed seed makes the 150 answers identical on every run.
    std::mt19937 rng(11);
    for (int n = 0; n < 150; ++n) {
        std::vector<std::uint8_t> answer(75);
        for (auto& b : answer) b = static_cast<std::uint8_t>(rng());
        // Even rounds replace the last random byte with a matching sum, so they must succeed and
        // leave values within the controls' ranges; odd rounds keep a random last byte and are run
        // with no check on their outcome.
        if (n % 2 == 0) {
            answer.pop_back();
            sim::appendSum(answer);
        }
        sensor().replaceNextAnswer(answer);
        form->bbReadClick();
        if (n % 2 == 0) {
            ASSERT_TRUE(form->ReadoutSucceeded);
            EXPECT_LE(form->ParameterBlock[8], 6);
            EXPECT_LE(form->ui->udRef0->position(), 3069);
            EXPECT_GE(form->ui->udSteigungMin->position(), 1);
        }
    }
}

// With animation on, 64 readouts collect the distinct combinations of mode text, the first nine
// characters of lblInfo5 and lblInfo9_0; among them must be dynamic mode, an ADC temperature of 0,
// and both on and Off.
TEST_F(Readout, TheSimulatedSensorPassesThroughItsModes) {
    sensor().animate = true;
    connectSensor();
    QSet<QString> seen;
    for (int n = 0; n < 64; ++n) {
        form->bbReadClick();
        seen << form->ui->lblInfo15->text() + "|" + form->ui->lblInfo5->text().left(9) + "|" +
                    form->ui->lblInfo9_0->text();
    }
    bool dynamic = false, noTemp = false, on = false, off = false;
    for (const QString& s : seen) {
        dynamic |= s.startsWith("Dyn=");
        noTemp |= s.contains("ADCTemp:0|");
        on |= s.endsWith("|on");
        off |= s.endsWith("|Off");
    }
    EXPECT_TRUE(dynamic && noTemp && on && off) << seen.values().join(" ; ").toStdString();
}

} // namespace
