// The calibrations in the real window against the simulated sensor: reference values, the
// information query, the gain adjustment and the acquisition-delay sweep.
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

// Separator of 71 dashes, logged between an announcement and the error message that follows it.
const QString kSep(71, '-');
const char* const kLowerAnnounced = "-> comparison for lower reference value value is explained!";
const char* const kUpperAnnounced = "-> comparison for upper reference value value is explained!";
const char* const kTransferError = "MISTAKE IN THE DATA TRANSFER!!!";
using Strings = std::vector<std::string>;

// Every test starts from a connected window with the trace and the beeps cleared, so the expected
// calls and sounds are only those the test itself causes.
class Calibration : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        buildConnected();
        line.clearTrace();
        line.sys->clearBeeps();
    }
    // The trace, with the 75 bytes of each readout answer left out.
    Strings calls() const {
        Strings out;
        for (std::string c : line.calls()) {
            // rfind with position 0 is a prefix test. A 75-byte readout keeps only its head, so
            // traces compare without the readout's content.
            if (c.rfind("FT_Read n=75 ", 0) == 0) c = c.substr(0, c.find(" :"));
            out.push_back(c);
        }
        return out;
    }
    Strings only(const char* prefix) const {
        Strings out;
        for (const std::string& c : line.calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // The frames written, as hex bytes.
    Strings writes() const {
        Strings w;
        // The hex bytes start two characters after the first colon, past the colon and its space.
        for (const std::string& c : only("FT_Write")) w.push_back(c.substr(c.find(':') + 2));
        return w;
    }
    Strings sleeps() const { return only("Sleep"); }
    void unplug() {
        // Marking the adapter unplugged and then searching makes the window notice it. The log and
        // trace the search leaves are cleared so the test sees only its own calls.
        adapter().unplugged = true;
        form->bbSearchComClick();
        form->ui->Memo1->clear();
        line.clearTrace();
    }
    // A reference is two EEPROM bytes, high byte first. ref(0) is the lower one, 100 at the start,
    // and ref(2) is the upper one, 2000 at the start.
    int ref(std::size_t at) { return sensor().eeprom()[at] << 8 | sensor().eeprom()[at + 1]; }
};

// ---- reference values

TEST_F(Calibration, LowerReferenceTakenThenReadOutPurgedAndWaited) {
    // With warnings off, no question comes before the calibration.
    form->WarningsEnabled = false;
    sensor().live.summe = 1200;
    form->bbLevel0Click();
    EXPECT_TRUE(dialogs.questions.isEmpty());
    // The command EE FF ED carries its own check byte (0xEE + 0xFF = 0x1ED, low byte ED) and is
    // echoed back. After 400 ms the answer 04 B0 00 B4 gives 0x04B0 = 1200 with status 0 and check
    // 0x04 + 0xB0 = 0xB4. A quiet readout follows, then both queues are purged twice and the
    // window waits 250 ms.
    EXPECT_EQ(calls(), (Strings{"FT_Write n=3 written=3 : EE FF ED", "FT_Read n=3 got=3 : EE FF ED",
                                "Sleep 400",
                                "FT_Read n=4 got=4 : 04 B0 00 B4",   // the new lower reference 1200
                                "FT_Write n=3 written=3 : ED FF EC", // the quiet readout
                                "FT_Read n=3 got=3 : ED FF EC", "FT_Read n=75 got=75",
                                "FT_Purge mask=3", "FT_Purge mask=3", "Sleep 250"}));
    EXPECT_EQ(logLines(), (QStringList{kLowerAnnounced, "Comparison OK-> 1200"}));
    EXPECT_EQ(ref(0), 1200);
    EXPECT_EQ(form->ui->udRef0->position(), 1200);
    EXPECT_EQ(form->ui->edComment->text(), "Default values"); // quiet: no readout number
    EXPECT_TRUE(form->isEnabled());
    EXPECT_TRUE(line.sys->beeps().empty());
}

TEST_F(Calibration, UpperReferenceAlsoTakesTheTemperatureReference) {
    // The upper command is EF FF EE. Its readout also sets the temperature reference from the
    // sensor's ADC value, while the lower reference keeps 100.
    form->WarningsEnabled = false;
    sensor().live.summe = 2500;
    sensor().live.adcTemp = 600;
    form->bbLevel1Click();
    EXPECT_EQ(writes(), (Strings{"EF FF EE", "ED FF EC"}));
    EXPECT_EQ(logLines(), (QStringList{kUpperAnnounced, "Comparison OK-> 2500"}));
    EXPECT_EQ(form->ui->udRef1->position(), 2500);
    EXPECT_EQ(form->ui->udADC_TempRef->position(), 600);
    EXPECT_EQ(form->ui->udRef0->position(), 100);
}

// A check byte over a sum of 256 or more is its low byte.
TEST_F(Calibration, CheckByteIsTheLowByteOfTheSum) {
    // 0x0B + 0xF8 + 0x00 = 0x103, so the check byte 0x03 is accepted and gives 0x0BF8 = 3064.
    form->WarningsEnabled = false;
    sensor().replaceNextAnswer({0x0B, 0xF8, 0x00, 0x03});
    form->bbLevel0Click();
    EXPECT_EQ(logLines(), (QStringList{kLowerAnnounced, "Comparison OK-> 3064"}));
    EXPECT_EQ(writes(), (Strings{"EE FF ED", "ED FF EC"}));
}

TEST_F(Calibration, RefusedOrUnreportedReferenceIsNotReadOut) {
    struct Case {
        bool upper;
        int status; // -1: the sensor's own verdict
        int summe;
        QStringList log;
    };
    // A rejected reference logs the error together with the sensor's value. Status 2 or 0x80,
    // which mean not reported, log only the announcement. None of these changes the references in
    // the EEPROM or in the controls.
    const Case cases[] = {
        {false, -1, 1950, {kLowerAnnounced, "ERROR: Difference to reference Max too small-> 1950"}},
        {true, -1, 150, {kUpperAnnounced, "ERROR: Difference to reference min. too small-> 150"}},
        {false, 2, 1200, {kLowerAnnounced}},
        {true, 0x80, 1200, {kUpperAnnounced}},
    };
    form->WarningsEnabled = false;
    for (const Case& c : cases) {
        form->ui->Memo1->clear();
        line.clearTrace();
        sensor().live.summe = static_cast<std::uint16_t>(c.summe);
        // Only cases with a status of their own replace the sensor's answer; -1 lets the simulated
        // sensor judge the sum itself.
        if (c.status >= 0) sensor().answerNextCalibrationWith(static_cast<std::uint8_t>(c.status));
        c.upper ? form->bbLevel1Click() : form->bbLevel0Click();
        EXPECT_EQ(logLines(), c.log) << c.summe;
        // no readout; the queues are still purged and the window enabled again
        EXPECT_EQ(writes(), Strings{c.upper ? "EF FF EE" : "EE FF ED"});
        // Even without a readout, the calibration ends with the purge and the 250 ms wait.
        EXPECT_EQ(calls().back(), "Sleep 250");
        EXPECT_EQ(calls()[calls().size() - 2], "FT_Purge mask=3");
        EXPECT_TRUE(form->isEnabled());
        EXPECT_EQ(ref(0), 100);
        EXPECT_EQ(ref(2), 2000);
        EXPECT_EQ(form->ui->udRef0->position(), 100);
        EXPECT_EQ(form->ui->udRef1->position(), 2000);
    }
    EXPECT_TRUE(line.sys->beeps().empty());
}

TEST_F(Calibration, MissingOrDamagedAnswerIsATransferErrorWithBeep) {
    form->WarningsEnabled = false;
    form->SetAdminView(true, true);
    // While the sensor is being calibrated the window is disabled and the button hidden.
    bool windowEnabled = true, buttonHidden = false;
    // The beep sounds while the calibration runs, so the callback records the window's state at
    // that moment, to be compared with its state afterwards.
    line.sys->setBeepSound([&](unsigned) {
        windowEnabled = form->isEnabled();
        buttonHidden = form->ui->bbLevel0->isHidden();
    });
    // No answer, a short answer and one with a wrong check byte all end the same way: one beep
    // 0x30, the separator, the transfer error, and no readout after the command.
    for (auto fault :
         {sim::AnswerFault::Silent, sim::AnswerFault::Short, sim::AnswerFault::BadChecksum}) {
        form->ui->Memo1->clear();
        line.clearTrace();
        line.sys->clearBeeps();
        sensor().failNextAnswers(fault);
        form->bbLevel0Click();
        EXPECT_EQ(logLines(), (QStringList{kLowerAnnounced, kSep, kTransferError}));
        EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{0x30});
        EXPECT_EQ(writes(), Strings{"EE FF ED"});
        EXPECT_FALSE(windowEnabled);
        EXPECT_TRUE(buttonHidden);
        EXPECT_TRUE(form->isEnabled());
        EXPECT_FALSE(form->ui->bbLevel0->isHidden());
    }
}

TEST_F(Calibration, NoAdapterIsReportedAndNothingIsPurged) {
    form->WarningsEnabled = false;
    // With no adapter, nothing is written or purged, yet the 250 ms wait still runs and the
    // message differs from the transfer error.
    unplug();
    form->bbLevel1Click();
    EXPECT_EQ(logLines(),
              (QStringList{kUpperAnnounced, kSep, "None or wrong answer of the device!!!"}));
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(only("FT_Purge").empty());
    EXPECT_EQ(sleeps(), Strings{"Sleep 250"});
    EXPECT_TRUE(form->isEnabled());
}

TEST_F(Calibration, SingleCalibrationAsksWithWarningsAndNoDoesNothing) {
    // Warnings are on by default here, so each single calibration asks first. The answers are used
    // in order, and a no sends nothing and logs nothing.
    form->SetAdminView(true, true);
    dialogs.answers = {false, false};
    form->bbLevel0Click();
    form->bbLevel1Click();
    EXPECT_EQ(dialogs.questions,
              (QStringList{"ATTENTION:\nComparison for lower referenz value value explain? \n",
                           "ATTENTION:\nComparison for upper referenz value value explain? \n"}));
    EXPECT_TRUE(line.calls().empty());
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_FALSE(form->ui->bbLevel0->isHidden());
    dialogs.answers = {true};
    form->bbLevel0Click();
    EXPECT_EQ(writes(), (Strings{"EE FF ED", "ED FF EC"}));
    EXPECT_FALSE(form->ui->bbLevel0->isHidden());
}

TEST_F(Calibration, CombinedAsksOnceTakesBothAndReadsOut) {
    // A minimum distance of 0 lets the upper reference accept the same sum, 1200, that the lower
    // one would take.
    sensor().live.summe = 1200;
    sensor().minReferenceDistance = 0;
    sensor().failNextAnswers(sim::AnswerFault::Silent); // the lower one fails ...
    dialogs.answers = {true};
    // One question covers both calibrations, whose own questions stay silent, and warnings are
    // back on afterwards.
    form->bbLevelClick();
    EXPECT_EQ(dialogs.questions,
              QStringList{"ATTENTION:\nadjustment for the reference values explain?\n"});
    // ... and the upper one runs all the same
    EXPECT_EQ(writes(), (Strings{"EE FF ED", "EF FF EE", "ED FF EC", "ED FF EC"}));
    // The two readouts are the upper calibration's own and the combined one's at the end; the
    // failed lower one has none. Each calibration waits 400 ms for its answer and 250 ms at its
    // end, the failed one too.
    EXPECT_EQ(sleeps(), (Strings{"Sleep 400", "Sleep 250", "Sleep 400", "Sleep 250"}));
    EXPECT_EQ(logLines(), (QStringList{kLowerAnnounced, kSep, kTransferError, kUpperAnnounced,
                                       "Comparison OK-> 1200"}));
    EXPECT_EQ(form->ui->udRef1->position(), 1200);
    EXPECT_TRUE(form->WarningsEnabled);
    EXPECT_FALSE(form->ui->bbLevel->isHidden());
}

TEST_F(Calibration, CombinedNoStillReadsOut) {
    // Declining skips both calibrations, but the closing readout ED FF EC still runs.
    dialogs.answers = {false};
    form->bbLevelClick();
    EXPECT_EQ(dialogs.questions.size(), 1);
    EXPECT_EQ(writes(), Strings{"ED FF EC"});
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_TRUE(form->WarningsEnabled);
    EXPECT_FALSE(form->ui->bbLevel->isHidden());
}

// The single calibrations give their buttons back as they were.
TEST_F(Calibration, CombinedKeepsTheSingleButtonsAsTheViewHasThem) {
    form->WarningsEnabled = false;
    sensor().minReferenceDistance = 0;
    form->bbLevelClick();
    EXPECT_TRUE(form->ui->bbLevel0->isHidden());
    EXPECT_TRUE(form->ui->bbLevel1->isHidden());
    // Each single calibration does its own readout and the combined one adds a last one: lower,
    // readout, upper, readout, readout. The single buttons stay hidden in the default view and
    // shown in the admin view.
    EXPECT_EQ(writes(), (Strings{"EE FF ED", "ED FF EC", "EF FF EE", "ED FF EC", "ED FF EC"}));
    form->SetAdminView(true, true);
    form->bbLevelClick();
    EXPECT_FALSE(form->ui->bbLevel0->isHidden());
    EXPECT_FALSE(form->ui->bbLevel1->isHidden());
    EXPECT_TRUE(dialogs.questions.isEmpty());
    EXPECT_FALSE(form->WarningsEnabled);
}

TEST_F(Calibration, TheButtonsRunTheCalibrations) {
    form->WarningsEnabled = false;
    form->SetAdminView(true, true);
    form->ui->bbLevel0->click();
    form->ui->bbLevel1->click();
    form->ui->bbLevel->click();
    form->ui->bInfo->click();
    // bbLevel0 and bbLevel each send one lower command, and bbLevel1 and bbLevel each send one
    // upper command. The information query ends with FC FE FA, the gain adjustment starts with EB
    // FF EA, and the delay sweep leaves 0x13 at address 11.
    const Strings w = writes();
    EXPECT_EQ(std::count(w.begin(), w.end(), "EE FF ED"), 2);
    EXPECT_EQ(std::count(w.begin(), w.end(), "EF FF EE"), 2);
    EXPECT_EQ(w.back(), "FC FE FA");
    form->ui->bbKalPotis->click();
    EXPECT_EQ(writes()[w.size()], "EB FF EA");
    form->ui->bKal->click();
    EXPECT_EQ(sensor().eeprom()[11], 0x13);
}

// ---- information query

TEST_F(Calibration, InformationQueryReadsFourBytesFromTheTop) {
    form->Log(std::string("old line"));
    // The earlier line is gone from the log. A frame X FE with its check reads address X, here
    // 0xFF down to 0xFC, and each is followed by a 250 ms wait with no purge.
    form->bInfoClick();
    EXPECT_EQ(logLines(), (QStringList{"Update: 37", "adjustment RefMax: 19",
                                       "adjustment RefMin: 2", "adjustment poti: 1"}));
    EXPECT_EQ(writes(), (Strings{"FF FE FD", "FE FE FC", "FD FE FB", "FC FE FA"}));
    EXPECT_EQ(sleeps(), Strings(4, "Sleep 250"));
    EXPECT_TRUE(only("FT_Purge").empty());
}

TEST_F(Calibration, InformationQuerySkipsAnAnswerOfTwoDifferentBytes) {
    // An answer counts only when its two bytes are equal: 05 05 shows as 5. In the second query,
    // 05 06 and then a silent answer leave the first two lines out.
    sensor().replaceNextAnswer({0x05, 0x05});
    form->bInfoClick();
    EXPECT_EQ(logLines().value(0), "Update: 5");
    sensor().replaceNextAnswer({0x05, 0x06});
    sensor().failNextAnswers(sim::AnswerFault::Silent);
    form->bInfoClick();
    EXPECT_EQ(logLines(), (QStringList{"adjustment RefMin: 2", "adjustment poti: 1"}));
}

TEST_F(Calibration, InformationQueryNeitherOpensNorPurges) {
    unplug();
    // While unplugged, the query neither opens nor enumerates the adapter, and it logs nothing.
    form->bInfoClick();
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_TRUE(only("FT_Open").empty());
    EXPECT_TRUE(only("FT_CreateDeviceInfoList").empty());
    EXPECT_TRUE(only("FT_Purge").empty());
}

// ---- gain

TEST_F(Calibration, GainAdjustsReTakesTheReferencesReconnectsAndWarnsAtTheLimits) {
    form->WarningsEnabled = false;
    // The sensor reports potentiometers 0, 64 and 200. After the gain command EB FF EA, both
    // references are taken again with readouts, and the upper one is refused at the same sum,
    // 1200. Then F0 FF EF reconnects and logs the device lines, and the range messages close the
    // log: 0 and 200 give one message each, 64 none.
    sensor().gainResult = std::array<std::uint8_t, 3>{0, 64, 200};
    form->Log(std::string("old line"));
    form->bbKalPotisClick();
    EXPECT_TRUE(dialogs.questions.isEmpty());
    EXPECT_EQ(writes(), (Strings{"EB FF EA", "EE FF ED", "ED FF EC", "EF FF EE", "ED FF EC",
                                 "F0 FF EF", "ED FF EC", "02 FF 01"}));
    EXPECT_EQ(sleeps(), (Strings{"Sleep 400", "Sleep 800", "Sleep 400", "Sleep 250", "Sleep 400",
                                 "Sleep 250", "Sleep 500", "Sleep 500", "Sleep 250", "Sleep 50",
                                 "Sleep 250", "Sleep 250"}));
    EXPECT_EQ(
        logLines(),
        (QStringList{"-> comparison for strengthening is explained!", "Comparison ready!",
                     kLowerAnnounced, "Comparison OK-> 1200", kUpperAnnounced,
                     "ERROR: Difference to reference min. too small-> 1200",
                     "Connected to device. ID: 258", "Device V1.3",
                     "Manager software V2.50.x is compatible", "Poti0, the lowest value reaches!",
                     "Poti2, the highest value reaches!"}));
    EXPECT_EQ(form->ui->udPoti0->position(), 0);
    EXPECT_EQ(form->ui->udPoti2->position(), 200);
    EXPECT_FALSE(form->WarningsEnabled);
    EXPECT_FALSE(form->ui->bbKalPotis->isHidden());
}

TEST_F(Calibration, GainAsksOnlyItsOwnQuestionAndRestoresTheFlag) {
    // Only 128 is out of range, so the only range message is Poti1 at its highest. The inner
    // reference calibrations ask nothing, and warnings are on again afterwards.
    sensor().gainResult = std::array<std::uint8_t, 3>{127, 128, 127};
    dialogs.answers = {true};
    form->bbKalPotisClick();
    EXPECT_EQ(dialogs.questions, QStringList{"ATTENTION:\ngain calibrate?\n"});
    EXPECT_TRUE(form->WarningsEnabled);
    EXPECT_EQ(logLines().last(), "Poti1, the highest value reaches!");
    EXPECT_EQ(logLines().count("Poti1, the highest value reaches!"), 1);
    EXPECT_EQ(logLines()[logLines().size() - 2], "Manager software V2.50.x is compatible");
}

TEST_F(Calibration, GainNoEndsAtOnce) {
    form->Log(std::string("old line"));
    // Declining sends nothing and waits for nothing, and the log ends empty, without the line
    // written before.
    dialogs.answers = {false};
    form->bbKalPotisClick();
    EXPECT_EQ(dialogs.questions.size(), 1);
    EXPECT_TRUE(line.calls().empty()); // nothing sent, no wait, no reconnect
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_TRUE(form->WarningsEnabled);
    EXPECT_FALSE(form->ui->bbKalPotis->isHidden());
}

TEST_F(Calibration, GainWithoutAcknowledgementGoesOn) {
    // The gain command goes either unanswered or echoed with the single wrong byte 0xEA. Both log
    // the separator, the transfer error and that the calibration was not carried out, beep once
    // while the button is hidden and warnings are off, and still reconnect with F0 FF EF.
    form->WarningsEnabled = false;
    bool hidden = false, warnings = true;
    line.sys->setBeepSound([&](unsigned) {
        hidden = form->ui->bbKalPotis->isHidden();
        warnings = form->WarningsEnabled;
    });
    for (int wrongByte = 0; wrongByte < 2; ++wrongByte) {
        line.clearTrace();
        line.sys->clearBeeps();
        if (wrongByte)
            sensor().replaceNextAnswer({0xEA});
        else
            sensor().failNextAnswers(sim::AnswerFault::Silent);
        form->bbKalPotisClick();
        const QStringList log = logLines();
        ASSERT_GE(log.size(), 4);
        // a failed adjustment never closes with "done"
        EXPECT_EQ(log.mid(0, 3),
                  (QStringList{kSep, kTransferError, "Calibration not carried out !"}));
        EXPECT_FALSE(log.contains("Comparison ready!"));
        EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{0x30});
        EXPECT_TRUE(hidden);
        EXPECT_FALSE(warnings);
        const Strings w = writes();
        EXPECT_NE(std::find(w.begin(), w.end(), "F0 FF EF"), w.end()); // reconnected
        EXPECT_FALSE(form->WarningsEnabled);
        EXPECT_FALSE(form->ui->bbKalPotis->isHidden());
    }
}

TEST_F(Calibration, GainOfTheSensorsOwnChoiceStaysInTheUsefulRange) {
    form->WarningsEnabled = false;
    const int before = sensor().eeprom()[252];
    // Left to its own choice, the sensor lands every potentiometer in 1 to 127, so no range
    // message follows the compatibility line. Address 252 is the byte the information query reads
    // with FC FE FA and shows as the poti adjustment count, and one adjustment raises it by one.
    form->bbKalPotisClick();
    for (UpDown* u : {form->ui->udPoti0, form->ui->udPoti1, form->ui->udPoti2}) {
        EXPECT_GT(u->position(), 0);
        EXPECT_LT(u->position(), 128);
    }
    EXPECT_EQ(logLines().last(), "Manager software V2.50.x is compatible");
    EXPECT_EQ(sensor().eeprom()[252], before + 1);
}

// ---- temperature factor

TEST_F(Calibration, TheFactorShowsAsAFractionAndToggles) {
    QLineEdit* ed = form->ui->edTempKomp;
    UpDown* ud = form->ui->udTempKomp;
    const auto doubleClick = [ed] {
        QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(4, 4), QPointF(4, 4), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::processEvents(); // as the event loop runs between two clicks: the
        QCoreApplication::processEvents(); // windows take input again after the last operation
        QCoreApplication::sendEvent(ed, &e);
    };
    // The text shows the position and position / 128: 1 gives 0.0078125, 200 gives 1.5625 and 255
    // gives 1.9921875. A double click sets any nonzero position to 0, and 0 to 128.
    ud->setPosition(200);
    doubleClick(); // any position but 0 goes to the default
    EXPECT_EQ(ud->position(), 0);
    EXPECT_EQ(ed->text(), "0 = default");
    doubleClick();
    EXPECT_EQ(ud->position(), 128);
    EXPECT_EQ(ed->text(), "128 = 1");
    ud->setPosition(0);
    ud->click(UpDown::btNext);
    EXPECT_EQ(ed->text(), "1 = 0.0078125");
    ud->setPosition(199);
    ud->click(UpDown::btNext);
    EXPECT_EQ(ed->text(), "200 = 1.5625");
    // the upper calibration's readout brings the sensor's factor along
    sensor().eeprom()[23] = 255;
    form->WarningsEnabled = false;
    form->bbLevel1Click();
    EXPECT_EQ(ed->text(), "255 = 1.9921875");
}

// ---- acquisition delays

class DelaySweep : public Calibration {
protected:
    void SetUp() override {
        // The sensor starts at 0x15, code 1 on every channel, while its narrowest codes are 3, 0
        // and 1, so a chosen byte of 0x13 can be told apart from the starting one.
        Calibration::SetUp();
        ASSERT_EQ(sensor().eeprom()[11], 0x15); // codes 1, 1, 1
        ASSERT_EQ(sensor().bestDelay, (std::array<int, 3>{3, 0, 1}));
    }
    std::array<int, 3> controls() {
        return {form->ui->udWaitACQ0->position(), form->ui->udWaitACQ1->position(),
                form->ui->udWaitACQ2->position()};
    }
    // The lines from the closing message of a transfer on.
    QStringList closing() {
        const QStringList log = logLines();
        const qsizetype at = log.indexOf("Kalibrierung beendet, Werte sind übertragen");
        // An empty list means the success message never appeared, so the transfer did not succeed.
        return at < 0 ? QStringList() : log.mid(at);
    }
    // The table of the tries, from its first heading on.
    QStringList table() {
        const QStringList log = logLines();
        // lastIndexOf picks the most recent table when several were logged.
        const qsizetype at = log.lastIndexOf("CH0:");
        return at < 0 ? QStringList() : log.mid(at);
    }
    static constexpr const char* kNotTransferred = "Mistake while transferring the settings!";
    static constexpr const char* kDeclined = "Transfer declined, the values were not transferred!";
    static constexpr const char* kNothingMeasured = "No measured values, nothing was transferred!";
};

// The sweep writes codes 0 to 3 on all channels to address 11, as 0x00, 0x15, 0x2A and 0x3F, each
// followed by a readout.
const Strings kSweepFrames = {"00 0B 0B", "ED FF EC", "15 0B 20", "ED FF EC",
                              "2A 0B 35", "ED FF EC", "3F 0B 4A", "ED FF EC"};

TEST_F(DelaySweep, ChoosesTheNarrowestRangePerChannelAndSendsIt) {
    form->WarningsEnabled = false;
    form->bKalClick();
    const Strings w = writes();
    // The frames are the 8 of the sweep, the 24 of the transfer and 2 readouts. The transfer's
    // frame at index 11 writes the delay byte 0x13 to address 0x0B, with check 0x13 + 0x0B = 0x1E.
    ASSERT_EQ(w.size(), 8u + 24u + 2u);
    EXPECT_EQ(Strings(w.begin(), w.begin() + 8), kSweepFrames);
    EXPECT_EQ(w[8 + 11], "13 0B 1E"); // codes 3, 0, 1
    EXPECT_EQ(Strings(w.end() - 2, w.end()), (Strings{"ED FF EC", "ED FF EC"}));
    // Each sweep frame waits 500 ms, and the transfer waits 450 ms once.
    Strings expectedSleeps(8, "Sleep 500");
    expectedSleeps.push_back("Sleep 450");
    EXPECT_EQ(sleeps(), expectedSleeps);
    EXPECT_EQ(sensor().eeprom()[11], 0x13);
    EXPECT_EQ(controls(), (std::array<int, 3>{3, 0, 1}));
    // 0x13 unpacks to codes 3, 0 and 1, shown as 8,5us and 5,5us.
    EXPECT_EQ(form->ui->edWaitACQ0->text(), "8,5us");
    EXPECT_EQ(form->ui->edWaitACQ1->text(), "5,5us");
    EXPECT_EQ(logLines().mid(0, 3),
              (QStringList{"Transfer the settings...", "Check the transference...",
                           "The settings were transferred!"}));
    // channel 0 (maximum 400) is narrowest at its best code 3
    EXPECT_EQ(
        closing(),
        (QStringList{"Kalibrierung beendet, Werte sind übertragen",
                     "CH0:", "5,5us Max:246  Max:554  Diff:308", "6,5us Max:294  Max:506  Diff:212",
                     "7,5us Max:342  Max:458  Diff:116", "8,5us Max:390  Max:410  Diff:20",
                     "CH1:", "5,5us Max:410  Max:430  Diff:20", "6,5us Max:362  Max:478  Diff:116",
                     "7,5us Max:314  Max:526  Diff:212", "8,5us Max:266  Max:574  Diff:308",
                     "CH2:", "5,5us Max:382  Max:498  Diff:116", "6,5us Max:430  Max:450  Diff:20",
                     "7,5us Max:382  Max:498  Diff:116", "8,5us Max:334  Max:546  Diff:212"}));
    // The 3 transfer lines and the 16 closing lines make up the whole log.
    EXPECT_EQ(logLines().size(), 3 + 16);
}

TEST_F(DelaySweep, TheOnlyQuestionIsTheTransfers) {
    // With warnings on, only the transfer asks.
    dialogs.answers = {true};
    form->bKalClick();
    EXPECT_EQ(dialogs.questions, QStringList{"Attention:\nShould all settings be transferred? \n"});
    EXPECT_EQ(sensor().eeprom()[11], 0x13);
    EXPECT_EQ(closing().size(), 16);
}

// Declined: the sensor would keep code 3 on every channel; it gets its own byte back.
TEST_F(DelaySweep, DeclinedTransferRestoresTheSensorsDelays) {
    // The last sweep frame left 0x3F, so the old byte 0x15 is written back and address 11 is read
    // back. The controls, the parameter block and the log all show the old codes.
    dialogs.answers = {false};
    form->bKalClick();
    const Strings w = writes();
    ASSERT_EQ(w.size(), 8u + 2u);
    EXPECT_EQ(Strings(w.begin(), w.begin() + 8), kSweepFrames);
    EXPECT_EQ(Strings(w.begin() + 8, w.end()), (Strings{"15 0B 20", "0B FE 09"}));
    EXPECT_EQ(sensor().eeprom()[11], 0x15);
    EXPECT_EQ(controls(), (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(form->ui->edWaitACQ2->text(), "6,5us");
    EXPECT_EQ(form->ParameterBlock[11], 0x15);
    const QStringList log = logLines();
    // The log is the running line, the declined line, the restore line and the 15-line table.
    ASSERT_EQ(log.size(), 2 + 16);
    EXPECT_EQ(log[0], "Kalibrierung läuft, bitte warten....");
    EXPECT_EQ(log[1], kDeclined);             // what happened, once, and not as a failure
    EXPECT_EQ(log[2], "Adr:11 -> 0x15 (21)"); // the byte held before, written back
    EXPECT_EQ(log.mid(3), table());
    EXPECT_FALSE(log.contains(kNotTransferred));
    EXPECT_FALSE(log.contains("Kalibrierung beendet, Werte sind übertragen"));
}

TEST_F(DelaySweep, FailedTransferRestoresAndSaysWhetherThatWorked) {
    form->WarningsEnabled = false;
    // Writes to address 11 arrive corrupted, so both the transfer and the restore fail. The
    // restore line shows 21, the decimal of 0x15, as sent and nothing as read.
    sensor().failWritesTo(11, sim::WriteFault::Corrupt);
    form->bKalClick();
    const QStringList log = logLines();
    // the send's own failure, once; then the restore, which the corrupted byte defeats too
    EXPECT_EQ(log.filter(kNotTransferred).size(), 1);
    const qsizetype restore = log.indexOf("The delays could not be written back!");
    ASSERT_GT(restore, log.indexOf(kNotTransferred));
    EXPECT_EQ(log[restore + 1], "Adr:11 Send:21 Read:-");
    EXPECT_EQ(log.mid(restore + 2), table());
    EXPECT_FALSE(log.contains("Kalibrierung beendet, Werte sind übertragen"));
    EXPECT_FALSE(log.contains(kDeclined));
    EXPECT_EQ(writes().back(), "0B FE 09");
    // The controls show the old codes even though the restore failed.
    EXPECT_EQ(controls(), (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(table().size(), 15);
}

TEST_F(DelaySweep, ATryWithoutReadoutTakesNoPart) {
    form->WarningsEnabled = false;
    // Three silent answers use up every readout attempt for code 0, so code 0 counts nowhere.
    // Channel 1, narrowest at 0, takes its next narrowest code, 1, and 0x17 packs 3, 1, 1.
    sensor().failNextAnswers(sim::AnswerFault::Silent, 3); // all attempts of the first try
    form->bKalClick();
    EXPECT_EQ(sensor().eeprom()[11], 0x17); // channel 1 takes its best measured code, 1
    EXPECT_EQ(controls(), (std::array<int, 3>{3, 1, 1}));
    const QStringList table = closing();
    ASSERT_EQ(table.size(), 16);
    // table[2 + 5n] is the code-0 row of channel n, after the closing line and that channel's
    // heading.
    for (int n : {0, 1, 2}) EXPECT_EQ(table[2 + 5 * n], "5,5us Max:-  Max:-  Diff:-");
    EXPECT_EQ(table[4], "7,5us Max:342  Max:458  Diff:116");
}

TEST_F(DelaySweep, NothingMeasuredSendsNothingAndRestores) {
    // Twelve silent answers are three attempts for each of the four readouts, so no try is
    // measured.
    sensor().failNextAnswers(sim::AnswerFault::Silent, 12);
    form->bKalClick();
    EXPECT_TRUE(dialogs.questions.isEmpty()); // warnings on, but no transfer
    const Strings w = writes();               // three attempts per readout, then the restore
    // There are 4 delay frames, each with three readout attempts, then the restore write and its
    // read back.
    ASSERT_EQ(w.size(), 4u * 4u + 2u);
    EXPECT_EQ(Strings(w.end() - 2, w.end()), (Strings{"15 0B 20", "0B FE 09"}));
    EXPECT_EQ(sensor().eeprom()[11], 0x15);
    EXPECT_EQ(controls(), (std::array<int, 3>{1, 1, 1}));
    const QStringList log = logLines();
    const qsizetype said = log.indexOf(kNothingMeasured);
    ASSERT_GE(said, 0);
    EXPECT_EQ(log[said + 1], "Adr:11 -> 0x15 (21)");
    EXPECT_FALSE(log.contains(kNotTransferred));
    const QStringList rows = table();
    ASSERT_EQ(rows.size(), 15);
    for (int n : {0, 1, 2})
        for (int c : {0, 1, 2, 3})
            EXPECT_TRUE(rows[1 + 5 * n + c].endsWith("Max:-  Max:-  Diff:-"));
}

// Clicks and keys that arrive while the sweep runs are dropped, whether they come at once or
// wait in the queue: nothing they would start runs, neither inside the sweep nor after its end.
TEST_F(DelaySweep, InputDuringTheSweepIsDroppedNotReplayed) {
    form->WarningsEnabled = false;
    // postEvent takes ownership of its event, so press returns a heap event; the direct sends hand
    // theirs to a unique_ptr instead.
    auto press = [](QWidget* w, QEvent::Type type) {
        const QPointF at = QRectF(w->rect()).center();
        return new QMouseEvent(type, at, w->mapToGlobal(at), Qt::LeftButton,
                               type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                               Qt::NoModifier);
    };
    auto click = [&press](QWidget* w) {
        for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            std::unique_ptr<QMouseEvent> e(press(w, t));
            QCoreApplication::sendEvent(w, e.get());
        }
    };
    bool busyCursor = false;
    int pokes = 0;
    QTimer poke;
    poke.setInterval(0);
    // A zero-interval timer fires whenever the sweep lets events run. Only the first timeout acts:
    // it records the cursor, sends two clicks and a key at once, and posts one more click to wait
    // in the queue.
    QObject::connect(&poke, &QTimer::timeout, [&] {
        if (pokes++ > 0) return;
        busyCursor = form->cursor().shape() == Qt::BusyCursor;
        click(form->ui->bbReadVersion);
        click(form->ui->bbSend);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        QCoreApplication::sendEvent(form->ui->Memo1, &key);
        // and a click that waits in the queue until the program looks again
        for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(form->ui->bbReadVersion, press(form->ui->bbReadVersion, t));
    });
    poke.start();
    line.clearTrace();
    form->bKalClick();
    poke.stop();
    ASSERT_GE(pokes, 1);
    EXPECT_TRUE(busyCursor);
    // the sweep, its one transfer and the readouts: no version query, no second transfer
    EXPECT_EQ(writes().size(), 8u + 24u + 2u);
    line.clearTrace();
    // Running the event loop lets any queued click through, and it must send nothing.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(writes().empty()); // nothing after the sweep's end either
    EXPECT_NE(form->cursor().shape(), Qt::BusyCursor);
    // the window takes input again
    click(form->ui->bbReadVersion);
    EXPECT_FALSE(writes().empty());
}

// A close that arrives while the sweep lets the window repaint waits for the sweep's end; the
// adapter is closed after it, never left open behind a hidden window.
TEST_F(DelaySweep, ACloseDuringTheSweepWaitsForItsEnd) {
    form->WarningsEnabled = false;
    bool closedDuringSweep = false;
    // The close is queued and runs when the sweep lets events run; the window must still be
    // visible right after the close call.
    QTimer::singleShot(0, form, [this, &closedDuringSweep] {
        form->close();
        closedDuringSweep = !form->isVisible();
    });
    form->bKalClick();
    EXPECT_FALSE(closedDuringSweep);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(sensor().eeprom()[11], 0x13); // the sweep ran to its end
    EXPECT_EQ(closing().size(), 16);
    // After the sweep, the next event run carries out the held-back close, and the adapter ends
    // closed.
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(adapter().isOpen);
}

TEST_F(DelaySweep, WithoutAnEarlierReadoutNothingHappens) {
    // Without a successful earlier readout, the sweep starts nothing and the log keeps its old
    // line.
    form->ReadoutSucceeded = false;
    form->Log(std::string("old line"));
    form->bKalClick();
    EXPECT_EQ(logLines(), QStringList{"old line"});
    EXPECT_TRUE(line.calls().empty());
    EXPECT_TRUE(dialogs.questions.isEmpty());
}

TEST_F(DelaySweep, TheSensorsRangesFollowTheDelayCode) {
    // Every channel has one clearly narrowest code, a different one per channel.
    sensor().animate = true;
    // animate makes the sensor's ranges depend on the written code, and the chosen codes must
    // match its narrowest ones, 3, 0 and 1.
    form->WarningsEnabled = false;
    form->bKalClick();
    EXPECT_EQ(controls(), (std::array<int, 3>{3, 0, 1}));
    EXPECT_EQ(sensor().eeprom()[11], 0x13);
}

} // namespace
