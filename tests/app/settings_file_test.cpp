// Saving and loading settings files, and continuous readout, in the real window.
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

class SettingsFile : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        build();
        sensor().animate = false;
        path = files.filePath("set.ini");
    }
    // Replaces the file with the given bytes; a failed ASSERT leaves only this helper, so the
    // test's later checks fail as well.
    void write(const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // Returns the file's bytes, or an empty array together with a failed check when the file
    // cannot be opened.
    QByteArray read() {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // Loads through the load button with the log cleared first, so logLines() holds only what the
    // load reports.
    void load() {
        dialogs.files = {path};
        form->ui->Memo1->clear();
        form->bbLoadClick();
    }
    QTemporaryDir files;
    QString path;
};

// Before any readout the hardware ID label still holds its initial text, which is written as it
// stands; lines end in CR LF, and the header, HWID and Version come first.
TEST_F(SettingsFile, SavingBeforeAnyReadoutWritesTheLabelAsItStands) {
    dialogs.files = {path};
    form->bbSaveClick();
    EXPECT_EQ(dialogs.filters, QStringList{"Setup (*.ini)|*.ini"});
    EXPECT_TRUE(read().startsWith("[KIMBX]\r\nHWID=HW-ID?\r\nVersion=250\r\n"));
}

// An empty name cancels the save after the controls are already packed, so byte 14 holds 33 and no
// file is created.
TEST_F(SettingsFile, SavingPacksTheControlsEvenWhenCancelled) {
    form->ui->udOffsetDyn->setPosition(33);
    dialogs.files = {""};
    form->bbSaveClick();
    EXPECT_EQ(form->ParameterBlock[14], 33);
    EXPECT_FALSE(QFile::exists(path));
}

// The legend is written in Latin-1 (ü as 0xFC) and read back as the same text; on load, keys set
// their controls, while udPoti0, which has no key, is set back from the block to 128.
TEST_F(SettingsFile, SaveAfterReadoutAndLoadBack) {
    form->bbConnectClick();
    form->ui->edComment->setText("Band 3 für Müller");
    form->ui->udOffsetMin->setPosition(111);
    dialogs.files = {path};
    form->bbSaveClick();
    const QByteArray text = read();
    EXPECT_TRUE(text.contains("HWID=258\r\n"));
    EXPECT_TRUE(text.contains("ucOffsetMin=111\r\n"));
    EXPECT_TRUE(text.contains(QByteArray("Legend=Band 3 f\xFCr M\xFCller\r\n")));

    form->ui->udOffsetMin->setPosition(5);
    form->ui->udPoti0->setPosition(9); // not in the file: restored from the block
    form->ui->edComment->setText("x");
    load();
    EXPECT_EQ(logLines().value(0), "Datei: V2.50");
    EXPECT_EQ(form->ui->udOffsetMin->position(), 111);
    EXPECT_EQ(form->ui->udPoti0->position(), 128);
    EXPECT_EQ(form->ui->edComment->text(), "Band 3 für Müller");
    EXPECT_EQ(dialogs.filters.last(), "Setup (*.ini)|*.ini|Setup (*.ini)|*.ini");
}

// A file without the section reads every key as 0, so the version logs as V0.00 and the listed
// bytes become 0, while byte 4 keeps the sensor's value.
TEST_F(SettingsFile, AFileWithoutTheSectionLoadsZeros) {
    form->bbConnectClick();
    write("[Other]\nConfig=5\n");
    load();
    EXPECT_EQ(logLines().value(0), "Datei: V0.00");
    for (int i : {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23})
        EXPECT_EQ(form->ParameterBlock[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(form->ParameterBlock[4], 0x12); // not in the file
    EXPECT_EQ(form->ui->lblHWID->text(), "");
    EXPECT_EQ(form->ui->edComment->text(), "");
}

// The section name matches in any letter case, malformed lines are skipped, a cycle exponent of 9
// is capped at 6, a slope of 0 stays at the control's minimum of 1, and the legend's 0xC4 decodes
// as Ä.
TEST_F(SettingsFile, OddValuesAreTakenAsTheyCome) {
    write("[kimbx]\nucZyklen=9\nVersion=506\nucSteigungMin=0\nConfig=99999999999999\n"
          "garbage line\n=\n[\nLegend=\xC4rger\n");
    load();
    EXPECT_EQ(logLines().value(0), "Datei: V2.50");
    EXPECT_EQ(form->ui->tbZyklen->value(), 6);
    EXPECT_EQ(form->ParameterBlock[8], 6);
    EXPECT_EQ(form->ui->udSteigungMin->position(), 1); // the control keeps its limits
    EXPECT_EQ(form->ui->edComment->text(), "Ärger");
}

TEST_F(SettingsFile, EachMissingOrInvalidKeyIsNamedAndTheFileTakenAsBefore) {
    write("[KIMBX]\nVersion=250\nucZyklen=9999\nConfig=abc\nucQTmin=40\nucWaitACQtime=1\n"
          "ucOffsetMin=1\nucOffsetMax=2\nucOffsetDyn=3\nucSteigungMin=4\nucSteigungMax=5\n"
          "ucSteigungDyn=6\n");
    load();
    EXPECT_EQ(
        logLines().mid(0, 4),
        (QStringList{"Datei: V2.50", "Settings file line 3: ucZyklen=9999 is out of range (0..255)",
                     "Settings file line 4: Config=abc is not a number",
                     "Settings file line 1: ucTempKompFaktor is missing"}));
    EXPECT_EQ(form->ParameterBlock[8], 6); // 9999's low byte 15, as the control holds it
    EXPECT_EQ(form->ui->udMinTime->position(), 40);
}

// Only the section's keys are rewritten: the comment, other sections and spacing stay, Config is
// updated in place, and unknown keys such as Notiz stay ahead of the appended ones.
TEST_F(SettingsFile, ExistingContentIsKeptByteForByte) {
    write("; Anlage 7\r\n[Anlage]\r\nOrt = Halle 2\r\n\r\n[KIMBX]\r\nConfig=1\r\nNotiz=bleibt\r\n");
    dialogs.files = {path};
    form->bbSaveClick();
    const QByteArray text = read();
    EXPECT_TRUE(
        text.startsWith("; Anlage 7\r\n[Anlage]\r\nOrt = Halle 2\r\n\r\n[KIMBX]\r\nConfig="));
    EXPECT_TRUE(text.contains("\r\nNotiz=bleibt\r\nHWID="));
}

// A save into a missing folder logs its path; loading a folder logs one line naming it and leaves
// the block unchanged.
TEST_F(SettingsFile, UnwritableAndUnreadableFilesAreReported) {
    form->ui->Memo1->clear();
    dialogs.files = {files.filePath("no/such/dir/x.ini")};
    form->bbSaveClick();
    EXPECT_EQ(logLines(),
              QStringList{"Error: file cannot open: " + files.filePath("no/such/dir/x.ini")});
    const auto before = form->ParameterBlock;
    path = files.path(); // a folder cannot be read as a file
    load();
    EXPECT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines()[0].contains(files.path()));
    EXPECT_EQ(form->ParameterBlock, before);
}

TEST_F(SettingsFile, DevicesAndPipesAreRefusedAtOnce) {
    // Packing once here means the saves below, which pack again, leave the block equal to the
    // snapshot.
    form->set_var(); // saving packs the controls first
    const auto before = form->ParameterBlock;
    for (const char* device : {"/dev/zero", "/dev/full"}) {
        path = device;
        load();
        EXPECT_EQ(logLines(), QStringList{QString("Error: file cannot open: ") + device});
        form->ui->Memo1->clear();
        dialogs.files = {path};
        form->bbSaveClick();
        EXPECT_EQ(logLines(), QStringList{QString("Error: file cannot open: ") + device});
    }
    EXPECT_EQ(form->ParameterBlock, before);
}

// Line breaks in the legend become spaces before writing, so the header-like text stays inside the
// Legend value and loading keeps the real Config value; the two saves each consume one dialog
// answer.
TEST_F(SettingsFile, ALegendWithLineBreaksStaysOneLine) {
    write("[KIMBX]\r\nConfig=1\r\n");
    form->ui->edComment->setText("first\n[KIMBX]\nConfig=255\nlast");
    dialogs.files = {path, path};
    form->bbSaveClick();
    const int config = form->ParameterBlock[9];
    ASSERT_NE(config, 255);
    EXPECT_EQ(form->ui->edComment->text(), "first [KIMBX] Config=255 last");
    form->bbSaveClick();
    const QByteArray text = read();
    EXPECT_EQ(text.count("[KIMBX]"), 2); // the header and the legend's text, nothing more
    EXPECT_EQ(text.count("Config="), 2);
    load();
    EXPECT_EQ(form->ui->edComment->text(), "first [KIMBX] Config=255 last");
    EXPECT_EQ(form->ParameterBlock[9], config);
}

// ---- continuous readout

class Polling : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        buildConnected();
    }
    // Flips the switch first, because the handler acts on the new checked state.
    void press() {
        form->ui->sbAbfrage->setChecked(!form->ui->sbAbfrage->isChecked());
        form->sbAbfrageClick();
    }
    // Counts the frames the sensor received that begin with 0xED 0xFF; each timer tick is expected
    // to add exactly one.
    int readouts() {
        int n = 0;
        for (const auto& f : line.sim.adapter(0).sensor.frames()) n += f[0] == 0xED && f[1] == 0xFF;
        return n;
    }
};

const char* const kLocked[] = {"bbRead",       "bbSend",    "bbLevel", "bbLevel0", "bbLevel1",
                               "bbKalPotis",   "bbLoad",    "bbSave",  "bbUpdate", "bbConnect",
                               "bbDisconnect", "gbVersion", "gbSetup", "gbRef",    "gbAdapter",
                               "bInfo",        "bMess",     "bKal",    "gbMinTime"};

// Switching on starts a 400 ms timer and locks the listed controls while bbSendID stays usable;
// switching off stops the timer and unlocks them all.
TEST_F(Polling, OnLocksTheControlsAndEachTickReadsOnce) {
    press();
    EXPECT_TRUE(form->Timer1->isActive());
    EXPECT_EQ(form->Timer1->interval(), 400);
    for (const char* name : kLocked) EXPECT_FALSE(enabled(name)) << name;
    EXPECT_TRUE(enabled("bbSendID"));
    const int before = readouts();
    form->Timer1Timer();
    EXPECT_EQ(readouts(), before + 1);
    EXPECT_TRUE(form->Timer1->isActive()); // restarted by the readout
    EXPECT_FALSE(enabled("bbRead"));
    EXPECT_FALSE(enabled("bbSend"));   // never enabled while polling
    EXPECT_TRUE(logLines().isEmpty()); // and never announced
    press();
    EXPECT_FALSE(form->Timer1->isActive());
    for (const char* name : kLocked) EXPECT_TRUE(enabled(name)) << name;
}

// Toggling on and off before any tick sends nothing, and bbSend afterwards follows
// ReadoutSucceeded: false keeps it disabled, true enables it.
TEST_F(Polling, OnAndOffBeforeTheFirstTickReadsNothing) {
    const int before = readouts();
    form->ReadoutSucceeded = false;
    press();
    press();
    EXPECT_EQ(readouts(), before);
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_FALSE(enabled("bbSend"));
    form->ReadoutSucceeded = true;
    press();
    press();
    EXPECT_TRUE(enabled("bbSend"));
}

// Three silent answers in one tick end polling and stop both timers; the locked controls other
// than bbRead stay locked until the switch is pressed on and off again.
TEST_F(Polling, ASilentSensorEndsPollingAfterThreeFailedAttempts) {
    form3()->Timer1->start(); // the data logger's readouts stop too
    press();
    sensor().failNextAnswers(sim::AnswerFault::Silent, 3);
    form->Timer1Timer();
    EXPECT_FALSE(form->ui->sbAbfrage->isChecked());
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_FALSE(form3()->Timer1->isActive());
    EXPECT_EQ(logLines().value(1), "None or wrong answer of the device!!!");
    EXPECT_FALSE(enabled("bbLoad")); // stay locked until the button is pressed twice
    EXPECT_TRUE(enabled("bbRead"));  // polling is off: a readout by hand stays possible
    form->bbReadClick();
    EXPECT_TRUE(form->ReadoutSucceeded);
    press();
    press();
    EXPECT_TRUE(enabled("bbLoad"));
    EXPECT_TRUE(enabled("bbRead"));
}

} // namespace
