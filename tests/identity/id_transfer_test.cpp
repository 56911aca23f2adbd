// Writing a sensor ID and the ID file's temperature factor into the sensor from the
// administrator view.
#include "identity/id_transfer.h"
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QMouseEvent>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

const char* const kIds = R"({"DATE":"2026-11-03","IDS":[
    {"ID":4660,"TYP":"KIMB-X","LEGENDE":"Band 1","TK":12},
    {"ID":65535,"TYP":"KIMB","LEGENDE":"Halle 2"},
    {"ID":0,"TYP":"KIMB-T","LEGENDE":"Test","TK":200},
    {"ID":300,"TYP":"KIMB-W","LEGENDE":"Warm","TK":300},
    {"ID":301,"TYP":"KIMB-N","LEGENDE":"Kalt","TK":-7}]})";

const QString kRangeBox = "Error:\nThe registered ID it is wrong!\n\n(Bereich 0-65535)\n";
const QString kIdOk = "The ID was properly transferred.";
const QString kIdFailed = "The ID was not transferred or wrong!!!";
const QString kTkOk = "Temperature TK was properly transferred.";
const QString kTkFailed = "Temperature TK was not transferred or wrong!!!";

class IdTransfer : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // A fresh temporary directory per test holds the ID file; the registry points the
        // administrator view at it before the window is built and connected, so the path field
        // starts filled.
        idFile = dir.filePath("ID.json");
        std::ofstream(idFile.toStdString()) << kIds;
        setRegistry("Admin", 1);
        setRegistry("edPfadID", idFile);
        buildConnected();
        form->WarningsEnabled = false; // the transfer asks all the same
        // Connecting already wrote frames to the line; clearing the trace leaves only what the
        // transfer itself sends.
        line.clearTrace();
    }
    // Answers Yes and sends the ID typed into edID.
    void send(const QString& typed) {
        form->ui->edID->setText(typed);
        // One queued Yes answers the confirmation question; the trace is cleared again so each
        // call to send starts from an empty trace.
        dialogs.answers = {true};
        line.clearTrace();
        form->bbSendIDClick();
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> w;
        for (const std::string& c : line.calls())
            if (c.rfind("FT_Write", 0) == 0) w.push_back(c.substr(c.find(':') + 2));
        return w;
    }
    // Frames that write to an EEPROM address (read frames carry FE there).
    std::vector<std::string> writesTo(int address) const {
        std::vector<std::string> out;
        for (const std::string& w : writes())
            if (w.size() == 8 && std::stoi(w.substr(3, 2), nullptr, 16) == address)
                out.push_back(w);
        return out;
    }

    QTemporaryDir dir;
    QString idFile;
};

// 4660 is 0x1234: 0x12 goes to address 200 (C8), 0x34 to address 201 (C9), and the file's factor
// 12 (0x0C) to address 23 (17), each followed by its read frame.
TEST_F(IdTransfer, WritesIdAndFactorWithReadBack) {
    form->ui->udTempKomp->setPosition(0);
    send("4660");
    EXPECT_EQ(dialogs.questions,
              QStringList{"Attention:\nIt should be transferred the registered ID ?\n"});
    // Each byte: the write frame, then after 333 ms the read frame for its read-back.
    EXPECT_EQ(writes(), (std::vector<std::string>{"12 C8 DA", "C8 FE C6", "34 C9 FD", "C9 FE C7",
                                                  "0C 17 23", "17 FE 15"}));
    EXPECT_EQ(sensor().id(), 4660);
    EXPECT_EQ(sensor().eeprom()[23], 12);
    EXPECT_EQ(logLines(), (QStringList{kIdOk, kTkOk}));
    EXPECT_EQ(form->ui->lblHWID->text(), "4660");
    EXPECT_EQ(form->ui->lblTypID->text(), "KIMB-X, Band 1, TK=12, 2026-11-03");
    // A factor that was written is also taken over into the spin box and its caption.
    EXPECT_EQ(form->ui->udTempKomp->position(), 12);
    EXPECT_EQ(form->ui->edTempKomp->text(), "12 = 0.09375");
    EXPECT_TRUE(enabled("bbSendID"));
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

// The entry for 65535 has no TK, so only the two ID bytes are written and the caption leaves out
// the TK part.
TEST_F(IdTransfer, WithoutAFactorInTheFileNothingGoesToItsAddress) {
    send("65535");
    EXPECT_EQ(sensor().id(), 65535);
    EXPECT_TRUE(writesTo(kTkAddress).empty());
    EXPECT_EQ(logLines(), QStringList{kIdOk});
    EXPECT_EQ(form->ui->lblTypID->text(), "KIMB, Halle 2, 2026-11-03");
    EXPECT_EQ(sensor().eeprom()[23], 100); // the sensor's own factor stays
}

// A factor outside 0..255 is not cut to its low byte (300 would become 44): nothing is sent
// to address 23, the caption shows the file's factor and the log says that it is out of range
// and was not written (not a line fault).
TEST_F(IdTransfer, AFactorThatDoesNotFitAByteIsNotWritten) {
    // Both entries have factors outside a byte: 300 above it, -7 below it, so the spin box set to
    // 77 must stay at 77 each time.
    for (const int id : {300, 301}) {
        form->ui->udTempKomp->setPosition(77);
        send(QString::number(id));
        EXPECT_EQ(sensor().id(), id);
        EXPECT_TRUE(writesTo(kTkAddress).empty()) << id;
        EXPECT_EQ(sensor().eeprom()[23], 100) << id;
        const QString tk = id == 300 ? "300" : "-7";
        EXPECT_EQ(logLines(), (QStringList{kIdOk, "Temperature TK " + tk +
                                                      " out of range (0..255), not transferred!"}))
            << id;
        EXPECT_FALSE(logLines().contains(kTkFailed));
        EXPECT_EQ(form->ui->udTempKomp->position(), 77) << id;
    }
    // The caption follows the last looked-up entry, 301, and shows its factor unchanged even
    // though it was not written.
    EXPECT_EQ(form->ui->lblTypID->text(), "KIMB-N, Kalt, TK=-7, 2026-11-03");
    send("300");
    EXPECT_EQ(form->ui->lblTypID->text(), "KIMB-W, Warm, TK=300, 2026-11-03");
}

// The high and low ID bytes and the factor are each written and read back separately, so one
// failure decides only its own log line.
TEST_F(IdTransfer, EachWriteIsJudgedOnItsOwn) {
    // The ID's high byte is lost; the factor still goes in.
    sensor().failWritesTo(kIdAddressHigh, sim::WriteFault::Drop);
    form->ui->lblHWID->setText("HW?");
    send("4660");
    EXPECT_EQ(logLines(), (QStringList{kIdFailed, kTkOk}));
    EXPECT_EQ(writesTo(kIdAddressLow).size(), 1u); // the low byte is tried all the same
    EXPECT_EQ(sensor().eeprom()[201], 0x34);
    // A failed ID leaves the hardware ID label untouched, while the factor that went in still
    // updates the spin box and caption.
    EXPECT_EQ(form->ui->lblHWID->text(), "HW?");
    EXPECT_EQ(form->ui->udTempKomp->position(), 12);
    EXPECT_EQ(form->ui->lblTypID->text(), "KIMB-X, Band 1, TK=12, 2026-11-03");

    // The factor is stored wrongly: its read-back differs.
    sensor().failWritesTo(kIdAddressHigh, sim::WriteFault::Corrupt);
    sensor().failWritesTo(kTkAddress, sim::WriteFault::Corrupt);
    form->ui->udTempKomp->setPosition(5);
    // The file's entry for 0 has TK 200, which fits a byte, so it is sent, and only its corrupted
    // read-back makes it fail and keeps the spin box at 5.
    send("0");
    EXPECT_EQ(logLines(), (QStringList{kIdFailed, kTkFailed}));
    EXPECT_EQ(form->ui->udTempKomp->position(), 5);
    EXPECT_TRUE(enabled("bbSendID"));
}

// With the adapter unplugged both parts are reported as failed, and the button is enabled again
// afterwards.
TEST_F(IdTransfer, WithoutAdapterNothingIsTransferred) {
    adapter().unplugged = true;
    send("4660");
    EXPECT_EQ(logLines(), (QStringList{kIdFailed, kTkFailed}));
    EXPECT_TRUE(enabled("bbSendID"));
}

TEST_F(IdTransfer, RefusedEntriesSendNothing) {
    struct Case {
        const char* typed;
        QString message; // "" = none
    };
    // Numbers outside 0..65535, including one too long for any integer type, get the range box,
    // while text that does not parse gets the integer message.
    const Case cases[] = {
        {"65536", kRangeBox},
        {"-1", kRangeBox},
        {"99999999999999999999", kRangeBox},
        {"12a", "'12a' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
        {"0x12", "'0x12' is not a valid integer value"},
        {"1.5", "'1.5' is not a valid integer value"},
        {"-", "'-' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        form->Log(std::string("old line"));
        dialogs.messages.clear();
        send(c.typed);
        EXPECT_EQ(dialogs.messages, QStringList{c.message}) << c.typed;
        EXPECT_TRUE(writes().empty()) << c.typed;
        EXPECT_EQ(logLines().value(0), "old line") << c.typed; // the log is not even cleared
        // The log is cleared by hand so the next case's check of its first line sees only its own
        // old line.
        form->ui->Memo1->clear();
    }
    // No path, no transfer.
    form->ui->edPfadID->setText("");
    dialogs.messages.clear();
    send("4660");
    EXPECT_EQ(dialogs.messages, QStringList{"Error:\nNo path for the ID file registered !!!\n"});
    EXPECT_TRUE(writes().empty());
    // Anything but Yes ends it at once.
    form->ui->edPfadID->setText(idFile);
    form->ui->edID->setText("4660");
    dialogs.answers = {false};
    line.clearTrace();
    form->bbSendIDClick();
    EXPECT_TRUE(writes().empty());
    // 258 is the ID the sensor already had, so answering No wrote nothing.
    EXPECT_EQ(sensor().id(), 258);
}

TEST_F(IdTransfer, AnIdTheFileDoesNotKnowIsNotWritten) {
    form->Log(std::string("old line"));
    send("4711");
    // Unlike the refused entries, a lookup that fails clears the log first, so "old line" is gone.
    EXPECT_EQ(logLines(), QStringList{"The ID was NOT found!!!"});
    EXPECT_EQ(form->ui->lblTypID->text(), "The ID was NOT found!!!");
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(enabled("bbSendID"));
    // A path to a file that does not exist is reported just like an unknown ID.
    form->ui->edPfadID->setText(dir.filePath("missing.json"));
    send("4660");
    EXPECT_EQ(logLines(), QStringList{"The ID was NOT found!!!"});
    EXPECT_TRUE(writes().empty());
}

TEST_F(IdTransfer, ByteTracesInTheLogWhenAsked) {
    form->VerboseOutput = true;
    send("4660");
    // Each byte yields two identical trace lines before the outcome line of its part.
    EXPECT_EQ(logLines(), (QStringList{"Adr:200 -> 0x12 (18)", "Adr:200 -> 0x12 (18)",
                                       "Adr:201 -> 0x34 (52)", "Adr:201 -> 0x34 (52)", kIdOk,
                                       "Adr:23 -> 0x0C (12)", "Adr:23 -> 0x0C (12)", kTkOk}));
}

TEST_F(IdTransfer, DoubleClickOnThePathChoosesTheIdFile) {
    auto doubleClick = [this] {
        QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        // Two calls to processEvents let the window accept input again before the double-click is
        // sent.
        QCoreApplication::processEvents(); // as the event loop runs between two clicks: the
        QCoreApplication::processEvents(); // windows take input again after the last operation
        QCoreApplication::sendEvent(form->ui->edPfadID, &event);
    };
    // Only one file name is queued, so the second dialog returns nothing, as a cancel does.
    dialogs.files = {"/data/ids/ID.json"};
    doubleClick();
    EXPECT_EQ(dialogs.filters, QStringList{" (*.json)|*.json"});
    EXPECT_EQ(form->ui->edPfadID->text(), "/data/ids/ID.json");
    doubleClick(); // cancelled
    EXPECT_EQ(form->ui->edPfadID->text(), "/data/ids/ID.json");
}

TEST(IdText, DecimalIntegersOnly) {
    struct Case {
        const char* text;
        bool number;
        long long value;
    };
    // Surrounding spaces, a leading sign and leading zeros are accepted; empty or blank text, a
    // dollar prefix, an exponent, an inner space and a lone sign are not numbers.
    for (const Case c : {Case{"4660", true, 4660}, Case{" 17 ", true, 17}, Case{"+5", true, 5},
                         Case{"-1", true, -1}, Case{"007", true, 7}, Case{"", false, 0},
                         Case{"  ", false, 0}, Case{"$12", false, 0}, Case{"1e3", false, 0},
                         Case{"1 2", false, 0}, Case{"+", false, 0}}) {
        const IdText t = ParseIdText(c.text);
        EXPECT_EQ(t.isNumber, c.number) << c.text;
        if (c.number) {
            EXPECT_EQ(t.value, c.value) << c.text;
        }
    }
    // A number too long to parse must still fall outside the range rather than wrap into it.
    EXPECT_FALSE(IdInRange(ParseIdText("123456789012345678901234567890").value));
    EXPECT_TRUE(IdInRange(0));
    EXPECT_TRUE(IdInRange(65535));
    EXPECT_FALSE(IdInRange(65536));
    EXPECT_FALSE(IdInRange(-1));
}

} // namespace
