// EEPROM byte access, the EEPROM editor window, and sending the settings with verification.
#include "eeprom/eeprom_access.h"
#include "support/fixtures.h"
#include "ui_eeprom_editor.h"
#include "ui_formmain.h"

#include "platform/i18n.h"
#include <QCoreApplication>
#include <QFocusEvent>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

class Eeprom : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        buildConnected();
        line.clearTrace();
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> w;
        for (const std::string& c : line.calls())
            if (c.rfind("FT_Write", 0) == 0) w.push_back(c.substr(c.find(':') + 2));
        return w;
    }
    Ui::TForm2* ed() { return form2()->ui; }
    long count(const char* frame) const {
        const auto w = writes();
        return std::count(w.begin(), w.end(), frame);
    }
};

TEST_F(Eeprom, ReadARange) {
    ed()->udAdrStart->setPosition(200);
    ed()->udAdrEnd->setPosition(201);
    form->Log(std::string("old line"));
    form2()->bReadClick();
    EXPECT_EQ(logLines(), (QStringList{"Adr:200 -> 0x01 (1)", "Adr:201 -> 0x02 (2)"}));
    EXPECT_EQ(writes(), (std::vector<std::string>{"C8 FE C6", "C9 FE C7"}));
    EXPECT_TRUE(ed()->bRead->isEnabled());
}

TEST_F(Eeprom, ReadEndBelowStartSendsNothingButClears) {
    ed()->udAdrStart->setPosition(10);
    ed()->udAdrEnd->setPosition(9);
    form->Log(std::string("old line"));
    form2()->bReadClick();
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_TRUE(writes().empty());
}

TEST_F(Eeprom, ReadOfTheLastAddressAndASkippedAnswer) {
    ed()->udAdrStart->setPosition(254);
    ed()->udAdrEnd->setPosition(255);
    sensor().failNextAnswers(sim::AnswerFault::BadChecksum); // 254 answers two different bytes
    form2()->bReadClick();
    EXPECT_EQ(writes(), (std::vector<std::string>{"FE FE FC", "FF FE FD"}));
    EXPECT_EQ(logLines(), QStringList{"Adr:255 -> 0x25 (37)"});
}

TEST_F(Eeprom, WriteAlwaysAsksAndSendsOneFrame) {
    form->WarningsEnabled = false;
    ed()->udAdress->setPosition(23);
    ed()->udData->setPosition(0x80);
    dialogs.answers = {false};
    form2()->bWriteClick();
    EXPECT_TRUE(writes().empty());
    dialogs.answers = {true};
    form2()->bWriteClick();
    EXPECT_EQ(dialogs.questions.size(), 2);
    EXPECT_EQ(dialogs.questions[0],
              "ATTENTION:\nShould the EEprom be write over in the given address? \n");
    EXPECT_EQ(writes(), std::vector<std::string>{"80 17 97"});
    EXPECT_EQ(sensor().eeprom()[23], 0x80);
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(Eeprom, AddressLimits) {
    ed()->udAdress->setPosition(300);
    EXPECT_EQ(ed()->udAdress->position(), 253);
    ed()->edData->setText("999");
    emit ed()->edData->editingFinished();
    EXPECT_EQ(ed()->udData->position(), 255);
    ed()->udAdrStart->setPosition(39);
    ed()->udAdrStart->click(UpDown::btNext);
    EXPECT_EQ(ed()->udAdrEnd->position(), 40);
}

// A field whose text is no accepted number is never used silently: Write shows the position
// again and the frame goes to the address the window shows.
TEST_F(Eeprom, WriteGoesToTheAddressTheFieldShows) {
    struct Case {
        const char* typed;
        const char* shown;
        std::uint8_t address;
    };
    for (const Case c : {Case{"", "23", 23}, Case{"999", "253", 253}, Case{"abc", "23", 23},
                         Case{"007", "7", 7}}) {
        ed()->udAdress->setPosition(23);
        ed()->udData->setPosition(5);
        ed()->edAdress->setText(c.typed); // as pasted or emptied: no editingFinished
        line.clearTrace();
        dialogs.answers = {true};
        form2()->bWriteClick();
        EXPECT_EQ(ed()->edAdress->text(), c.shown) << c.typed;
        EXPECT_EQ(ed()->udAdress->position(), c.address) << c.typed;
        ASSERT_EQ(writes().size(), 1u) << c.typed;
        EXPECT_EQ(writes()[0], Raw("05 %02X %02X", c.address, (5 + c.address) & 0xFF)) << c.typed;
    }
}

TEST_F(Eeprom, LeavingAFieldShowsItsPositionAgain) {
    form2()->show();
    ed()->udAdrStart->setPosition(12);
    ed()->edAdrStart->setFocus();
    ed()->edAdrStart->setText("");
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(ed()->edAdrStart, &out);
    EXPECT_EQ(ed()->edAdrStart->text(), "12");
    form2()->hide();
}

TEST_F(Eeprom, DumpShowsAll256Bytes) {
    form2()->bReadAllClick();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 256);
    EXPECT_EQ(lines[0], "Adr:0 -> 0x00 (0)");
    EXPECT_EQ(lines[255], "Adr:255 -> 0x25 (37)");
    EXPECT_EQ(line.calls().back(), "FT_Purge mask=3");
}

TEST_F(Eeprom, DumpMissingItsLastByteShowsOnlyTheReport) {
    sensor().failNextAnswers(sim::AnswerFault::Short);
    form2()->bReadAllClick();
    EXPECT_EQ(logLines(), (QStringList{QString(71, '-'), "None or wrong answer of the device!!!"}));
    EXPECT_TRUE(ed()->bReadAll->isEnabled());
}

TEST_F(Eeprom, WriteWithReadBack) {
    Link l = form->link();
    EXPECT_EQ(WriteEepromByte(l, 200, 0), 0);
    EXPECT_EQ(sensor().eeprom()[200], 0);
    const std::int64_t t0 = line.clock.nowUs();
    EXPECT_EQ(WriteEepromByte(l, 201, 7), 7);
    const std::int64_t byte = sim::SimFtdi::byteTimeUs(2400);
    // the two answer bytes arrive during the 250 ms wait
    EXPECT_EQ(line.clock.nowUs() - t0, 6 * byte + 333'000 + 250'000);
    sensor().failWritesTo(201, sim::WriteFault::Drop);
    EXPECT_EQ(WriteEepromByte(l, 201, 9), -1);
    sensor().failNextAnswers(sim::AnswerFault::Short);
    EXPECT_EQ(WriteEepromByte(l, 202, 9), -1);
    EXPECT_EQ(WriteEepromByte(l, 254, 9), -1); // not writable
    form->VerboseOutput = true;
    EXPECT_EQ(WriteEepromByte(l, 201, 10), -1);
    EXPECT_EQ(logLines(), (QStringList{"Adr:201 -> 0x0A (10)", "Adr:201 -> 0x07 (7)"}));
    adapter().unplugged = true;
    form->bbSearchComClick();
    Link none = form->link();
    EXPECT_EQ(WriteEepromByte(none, 202, 9), -1);
}

// ---- sending the settings

TEST_F(Eeprom, SendWithoutWarningsStartsAtOnceAndWritesTheBlock) {
    form->WarningsEnabled = false;
    sensor().eeprom()[5] = 200;
    form->bbReadClick();
    form->ui->udTempKomp->setPosition(240);
    line.clearTrace();
    form->bbSendClick();
    EXPECT_TRUE(dialogs.questions.isEmpty());
    const auto w = writes();
    ASSERT_GE(w.size(), 25u);
    EXPECT_EQ(w[5], "C8 05 CD");
    EXPECT_EQ(w[23], "F0 17 07");
    EXPECT_EQ(w[24], "ED FF EC"); // the check readout follows the 24 frames
    EXPECT_EQ(sensor().eeprom()[23], 240);
    EXPECT_EQ(logLines(), (QStringList{"Transfer the settings...", "Check the transference...",
                                       "The settings were transferred!"}));
    EXPECT_EQ(form->ui->udTempKomp->position(), 240);
    EXPECT_TRUE(form->ui->pbAktiv->isHidden());
    EXPECT_TRUE(enabled("bbSend"));
}

TEST_F(Eeprom, SendAsksWithWarningsAndNoDoesNothing) {
    dialogs.answers = {false};
    form->bbSendClick();
    EXPECT_EQ(dialogs.questions, QStringList{"Attention:\nShould all settings be transferred? \n"});
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(Eeprom, SendDoesNotAnnounceTheFinalReadout) {
    form->WarningsEnabled = false;
    form->ui->edComment->setText("mine");
    form->bbSendClick();
    EXPECT_EQ(form->ui->edComment->text(), "mine");
    EXPECT_FALSE(logText().contains("Device was read out!"));
    EXPECT_FALSE(form->ReadoutQuiet);
    EXPECT_FALSE(form->ReadoutVerifyOnly);
}

TEST_F(Eeprom, VerboseSendListsSentAndReadBytes) {
    form->WarningsEnabled = false;
    form->VerboseOutput = true;
    form->bbSendClick();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 24 + 1 + 74); // the readout traces bytes 0-73
    EXPECT_EQ(lines[0], "Send:0 - Read:0");
    EXPECT_EQ(lines[4], "Send:18 - Read:18");
    EXPECT_EQ(lines[24], "The settings were transferred!");
    EXPECT_EQ(lines[25], "Adr:0 -> 0x00 (0)");
}

TEST_F(Eeprom, ALostWriteFrameRepeatsTheTransfer) {
    form->WarningsEnabled = false;
    form->ui->udPoti2->setPosition(99);
    sensor().dropNextWrites(21); // everything up to poti 2 of the first transfer
    form->bbSendClick();
    EXPECT_EQ(count("63 14 77"), 2);
    EXPECT_EQ(sensor().eeprom()[20], 99);
    EXPECT_EQ(logLines().last(), "The settings were transferred!");
}

TEST_F(Eeprom, ABytesThatNeverSticksIsReportedWithItsAddress) {
    form->WarningsEnabled = false;
    form->ui->udPoti2->setPosition(99);
    sensor().failWritesTo(20, sim::WriteFault::Corrupt);
    form->bbSendClick();
    EXPECT_EQ(count("63 14 77"), 3);
    EXPECT_EQ(logLines().mid(logLines().size() - 2),
              (QStringList{"Mistake while transferring the settings!", "Adr:20 Send:99 Read:98"}));
    EXPECT_TRUE(form->ui->pbAktiv->isHidden());
    EXPECT_TRUE(enabled("bbSend"));
}

TEST_F(Eeprom, ASilentSensorEndsWithTheReadoutFailure) {
    form->WarningsEnabled = false;
    sensor().failNextAnswers(sim::AnswerFault::Silent, 9);
    form->bbSendClick();
    EXPECT_EQ(logLines().last(), "Mistake with the selection of the settings!");
    EXPECT_EQ(count("ED FF EC"), 9);
    EXPECT_TRUE(form->ReadoutVerifyOnly); // left set by the failed check readouts
    EXPECT_TRUE(form->ui->pbAktiv->isHidden());
    EXPECT_TRUE(enabled("bbSend"));
}

TEST_F(Eeprom, WithoutAdapterEveryAttemptFailsAtOnce) {
    form->WarningsEnabled = false;
    adapter().unplugged = true;
    form->bbSearchComClick();
    form->ui->Memo1->clear();
    form->bbSendClick(); // the last readout before had succeeded
    EXPECT_EQ(logLines(), QStringList{"Mistake while transferring the settings!"});
}

} // namespace
