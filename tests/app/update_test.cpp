// The firmware update from the main window: confirmation, file choice and checks, the update-mode
// command, the boot loader dialogue with its progress display, and the end of the procedure.
#include "platform/i18n.h"
#include "support/fixtures.h"
#include "ui_eeprom_editor.h"
#include "ui_formmain.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <gtest/gtest.h>
#include <map>

using namespace kimbx;
using kimbx::test::MainWindowTest;
using Boot = kimbx::sim::SimBootLoader;

namespace {

const QString kStillInBootLoader = "Device is still in update mode! Leave it by switching off!";
const QColor kRed(255, 0, 0), kBlue(0, 0, 255), kYellow(255, 255, 0), kLime(0, 255, 0);

// One Intel HEX record ":LLAAAATT<data>CC" with its line end.
std::string Record(std::uint8_t type, std::uint16_t address,
                   const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes(4 + data.size());
    bytes[0] = static_cast<std::uint8_t>(data.size());
    bytes[1] = static_cast<std::uint8_t>(address >> 8);
    bytes[2] = static_cast<std::uint8_t>(address & 0xFF);
    bytes[3] = type;
    std::copy(data.begin(), data.end(), bytes.begin() + 4);
    unsigned sum = 0;
    std::string text = ":";
    char pair[3];
    for (std::uint8_t b : bytes) {
        sum += b;
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    std::snprintf(pair, sizeof pair, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return text + pair + "\n";
}
const std::string kEndOfFile = ":00000001FF\n";

// Intel HEX text with the addresses 0..highest written, (address * 7 + 1) mod 256 each.
std::string HexText(std::uint32_t highest) {
    std::string text;
    for (std::uint32_t a = 0; a <= highest; a += 16) {
        std::vector<std::uint8_t> data;
        for (std::uint32_t k = a; k <= highest && k < a + 16; ++k)
            data.push_back(static_cast<std::uint8_t>(k * 7 + 1));
        text += Record(0, static_cast<std::uint16_t>(a), data);
    }
    return text + kEndOfFile;
}

// What the window shows each time the update lets the toolkit run (once per block frame).
struct Snapshot {
    int value, maximum;
    bool barShown;
    QColor bar, label, memo;
    bool windowEnabled, labelShown, logoShown, readEnabled;
};

// Counts the paints of one widget.
struct PaintCounter : QObject {
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
    int count = 0;
};

class Update : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        buildConnected();
        form->WarningsEnabled = false;
        line.clearTrace();
        line.sys->clearBeeps();
        memoColour = form->ui->Memo1->palette().color(QPalette::Base);
    }
    QString write(const QString& name, const std::string& text) {
        const QString path = files.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
        return path;
    }
    // Runs bbUpdateClick with `path` chosen, noting what the window shows at every block.
    void update(const QString& path) {
        dialogs.files = {path};
        QTimer watch;
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, [this] {
            if (form->isEnabled()) return; // before the update starts or after it has ended
            Ui::TForm1* ui = form->ui;
            seen.push_back({ui->pbAktiv->value(), ui->pbAktiv->maximum(), !ui->pbAktiv->isHidden(),
                            ui->pbAktiv->palette().color(QPalette::Highlight),
                            ui->lblUpdate->grab().toImage().pixelColor(1, 1),
                            ui->Memo1->palette().color(QPalette::Base), form->isEnabled(),
                            !ui->lblUpdate->isHidden(), !ui->Image3->isHidden(),
                            ui->bbRead->isEnabled()});
            if (atBlock) atBlock(static_cast<int>(seen.size()) - 1);
        });
        watch.start();
        form->bbUpdateClick();
        watch.stop();
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> w;
        for (const std::string& c : line.calls())
            if (c.rfind("FT_Write", 0) == 0) w.push_back(c);
        return w;
    }
    bool traced(const std::string& call) const {
        const auto c = line.calls();
        return std::find(c.begin(), c.end(), call) != c.end();
    }
    // The window is back as it was apart from the device buttons an update leaves disabled.
    void expectRestored() {
        EXPECT_TRUE(form->isEnabled());
        EXPECT_TRUE(enabled("bbUpdate"));
        EXPECT_FALSE(shown("lblUpdate"));
        EXPECT_TRUE(shown("Image3"));
        EXPECT_EQ(form->ui->Memo1->palette().color(QPalette::Base), memoColour);
    }

    QTemporaryDir files;
    QColor memoColour;
    std::vector<Snapshot> seen;
    std::function<void(int block)> atBlock;
};

const char* kQuestion =
    "ACHTUNG:\nDas Update wird auf eigene Gefahr durchgeführt.\n\nWird ein laufendes Update "
    "unterbrochen,\nso ist das Gerät nicht mehr funktionsfähig!\n\nIch erkläre mich damit "
    "einverstanden.\n";

TEST_F(Update, TheRiskIsConfirmedFirst) {
    form->WarningsEnabled = true;
    dialogs.answers = {false};
    form->bbUpdateClick();
    ASSERT_EQ(dialogs.questions.size(), 1);
    EXPECT_EQ(dialogs.questions[0], QString::fromStdString(_(kQuestion)));
    EXPECT_TRUE(dialogs.questions[0].startsWith("The update is carried out on own danger."));
    EXPECT_TRUE(dialogs.filters.isEmpty()); // no file dialog
    EXPECT_TRUE(line.calls().empty());
    EXPECT_TRUE(form->isEnabled());
    EXPECT_TRUE(enabled("bbUpdate"));

    dialogs.answers = {true}; // Yes: the file dialog follows; cancelled, everything comes back
    form->bbUpdateClick();
    EXPECT_EQ(dialogs.filters, QStringList{"code (*.hex)|*.hex"});
    EXPECT_TRUE(line.calls().empty());
    expectRestored();
    EXPECT_TRUE(enabled("bbRead"));
}

TEST_F(Update, WithoutWarningsTheFileDialogComesFirst) {
    form->bbUpdateClick();
    EXPECT_TRUE(dialogs.questions.isEmpty());
    EXPECT_EQ(dialogs.filters, QStringList{"code (*.hex)|*.hex"});
    EXPECT_TRUE(line.calls().empty());
    expectRestored();
}

TEST(UpdateFileName, OnlyTheNameCountsAndTheCaseByTheLocale) {
    const QLocale de("de_DE"), tr("tr_TR");
    const struct {
        const char* path;
        QLocale locale;
        bool accepted;
    } cases[] = {
        {"/home/t/fw_kimb_v2.HEX", de, true},
        {"/home/t/KIMB/fw.hex", de, false},
        {"/home/t/kimb.hex.bak", de, false},
        {"/home/t/KimbX.Hex", de, true},
        {"/home/t/kimb", de, false},
        {"/home/t/kimb.hexe", de, false},
        {"/home/t/kimb.hex/fw.bin", de, false},
        {"kimb.hex", de, true},
        // Turkish upper-cases i to a dotted capital I: the name no longer holds "KIMB"
        {"/home/t/kimb.hex", tr, false},
        {"/home/t/KIMB.HEX", tr, true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUpdateFileName(c.path, c.locale), c.accepted) << c.path;
}

TEST_F(Update, AWrongFileNameIsRefusedBeforeAnythingIsSent) {
    QDir(files.path()).mkdir("KIMB");
    for (const QString& name : {QString("KIMB/fw.hex"), QString("kimb.hex.bak")}) {
        const QString path = write(name, HexText(0x40));
        form->Log(std::string("old line"));
        update(path);
        EXPECT_EQ(logLines(), QStringList{"Error: Wrong file!!!"}) << name.toStdString();
        EXPECT_TRUE(line.calls().empty());
        expectRestored();
    }
}

TEST_F(Update, TwoBlocksFromStartToEnd) {
    const QString path = write("fw_kimb_v2.HEX", HexText(0x40)); // accepted by its name
    update(path);

    // on the wire: update-mode command, adapter closed, 333 ms, the boot loader's own handle
    std::vector<std::string> steps;
    for (const std::string& c : line.calls())
        if (c.rfind("FT_Write", 0) == 0 || c.rfind("Sleep", 0) == 0 || c == "FT_Close" ||
            c.rfind("FT_Open", 0) == 0 || c.rfind("MessageBeep", 0) == 0)
            steps.push_back(c.substr(0, 30));
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "FT_Write n=3 written=3 : EA FF", "Sleep 150", "FT_Close", "Sleep 333",
                         "FT_Open index=0 status=0", "FT_Write n=1 written=1 : B5",
                         "FT_Write n=67 written=67 : 00 ", "FT_Write n=67 written=67 : 01 ",
                         "FT_Write n=2 written=2 : FF FF", "MessageBeep 30", "Sleep 150",
                         "FT_Close", "FT_Open index=0 status=0"}));
    EXPECT_FALSE(traced("FT_Purge mask=3"));

    // during the blocks
    ASSERT_EQ(seen.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Snapshot& s = seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(s.value, i);
        EXPECT_EQ(s.maximum, 2);
        EXPECT_TRUE(s.barShown);
        EXPECT_EQ(s.bar, kRed);
        EXPECT_EQ(s.memo, kYellow);
        EXPECT_FALSE(s.windowEnabled);
        EXPECT_TRUE(s.labelShown);
        EXPECT_FALSE(s.logoShown);
        EXPECT_FALSE(s.readEnabled);
    }
    EXPECT_EQ(seen[1].label, kYellow); // block 0 painted it yellow, block 1 lime
    EXPECT_EQ(form->ui->lblUpdate->grab().toImage().pixelColor(1, 1), kLime);

    // the end
    EXPECT_EQ(logLines(), (QStringList{"Programming successfully! ", "Please, anew connect!"}));
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});
    EXPECT_FALSE(shown("pbAktiv"));
    EXPECT_EQ(form->ui->pbAktiv->palette().color(QPalette::Highlight), kBlue);
    EXPECT_FALSE(form->ui->gbAdapter->autoFillBackground()); // the readout's green is gone
    expectRestored();
    for (const char* name : {"bbRead", "bbReadVersion", "sbAbfrage", "bbSend", "bbSendID"})
        EXPECT_FALSE(enabled(name)) << name;
    EXPECT_TRUE(enabled("bbConnect"));
    EXPECT_NE(form->AdapterHandle, 0u);
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Operating);
    EXPECT_EQ(sensor().bootLoader.programMemory()[0x40], (0x40 * 7 + 1) & 0xFF);
    EXPECT_EQ(sensor().bootLoader.programMemory()[0x41], 0xFF);

    // the user connects anew
    form->bbConnectClick();
    EXPECT_TRUE(enabled("bbRead"));
    EXPECT_TRUE(enabled("bbSend"));
}

TEST_F(Update, ARealSizedImageEndsUpInTheSensor) {
    QFile bin(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.bin");
    ASSERT_TRUE(bin.open(QIODevice::ReadOnly));
    const QByteArray firmware = bin.readAll();
    ASSERT_EQ(firmware.size(), 16384);
    const auto& memory = sensor().bootLoader.programMemory();
    const std::vector<std::uint8_t> bootLoader(memory.begin() + kUpdateApplicationSize,
                                               memory.end());

    PaintCounter barPaints(form->ui->pbAktiv), labelPaints(form->ui->lblUpdate);
    update(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex"); // objcopy's output, CR LF lines
    // the window repaints at every block: the bar with its new position, the label's colour
    EXPECT_GE(barPaints.count, 232);
    EXPECT_GE(labelPaints.count, 232);

    EXPECT_EQ(logLines(), (QStringList{"Programming successfully! ", "Please, anew connect!"}));
    EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + kUpdateApplicationSize,
                           reinterpret_cast<const std::uint8_t*>(firmware.constData())));
    // the file's upper region is loaded, never sent: the boot loader stays as it was
    EXPECT_TRUE(
        std::equal(bootLoader.begin(), bootLoader.end(), memory.begin() + kUpdateApplicationSize));
    EXPECT_EQ(form->ui->pbAktiv->maximum(), 232);
    ASSERT_EQ(seen.size(), 232u);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].value, static_cast<int>(i));
    // each block colours the label for the next paint: odd blocks lime, even ones yellow
    EXPECT_EQ(seen[2].label, kLime);     // block 1
    EXPECT_EQ(seen[230].label, kLime);   // block 229
    EXPECT_EQ(seen[231].label, kYellow); // block 230
    EXPECT_EQ(sensor().bootLoader.programStarts(), 1);
}

// Every block arrived and the end frame went out: that is a success, however many repeats it
// took; the repeats are told on a line of their own.
TEST_F(Update, BlockFiveFaultyOnceIsRepeatedAndTheUpdateStillSucceeds) {
    sensor().bootLoader.failBlock(5, Boot::BlockFault::FaultyOnce);
    update(write("kimb.hex", HexText(0x3FF))); // 16 blocks
    EXPECT_EQ(seen.size(), 17u);
    EXPECT_EQ(seen[5].value, 5);
    EXPECT_EQ(seen[6].value, 5);
    EXPECT_EQ(writes().back(), "FT_Write n=2 written=2 : FF FF");
    EXPECT_EQ(logLines(), (QStringList{"Programming successfully! ", "Please, anew connect!",
                                       "Repeated blocks: 1"}));
    EXPECT_EQ(line.sys->beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});
    EXPECT_FALSE(shown("pbAktiv"));
    EXPECT_EQ(form->ui->pbAktiv->palette().color(QPalette::Highlight), kBlue);
    EXPECT_FALSE(form->ui->gbAdapter->autoFillBackground());
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Operating);
    expectRestored();
}

TEST_F(Update, AnUnknownBlockAnswerAbortsAndSaysTheSensorWaitsInItsBootLoader) {
    sensor().bootLoader.failBlock(3, Boot::BlockFault::UnknownAnswer);
    update(write("kimb.hex", HexText(0x3FF)));
    const QStringList lines = logLines();
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines.mid(lines.size() - 5),
              (QStringList{"Block ok", "Block 3 from 16", "Waiting for block programming:",
                           "Error: Unbekannte Blockantwort", kStillInBootLoader}));
    EXPECT_NE(writes().back(), "FT_Write n=2 written=2 : FF FF");
    EXPECT_TRUE(line.sys->beeps().empty());
    // the progress bar stays where it was, red
    EXPECT_TRUE(shown("pbAktiv"));
    EXPECT_EQ(form->ui->pbAktiv->value(), 3);
    EXPECT_EQ(form->ui->pbAktiv->palette().color(QPalette::Highlight), kRed);
    expectRestored();
    EXPECT_FALSE(enabled("bbRead"));
    EXPECT_NE(form->AdapterHandle, 0u);

    // The sensor stays in its boot loader until it is switched off: the connect sequence's
    // reset pin brings it back.
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Boot);
    form->bbReadVersionClick();
    EXPECT_EQ(logLines().last(), "None or wrong answer of the device!!!");
    form->bbConnectClick();
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Config);
    EXPECT_TRUE(enabled("bbRead"));
}

TEST_F(Update, AWrongConnectAnswerAbortsBeforeAnyBlock) {
    sensor().bootLoader.connectFault = Boot::ConnectFault::WrongAnswer;
    const QString path = write("kimb.hex", HexText(0x3FF));
    update(path);
    EXPECT_EQ(logLines(),
              (QStringList{path, "-> device switches in the update mode!",
                           "Update mode switched on!", "Establishing connection", "Answer",
                           "Error: Invalid or no answer with the connecting"}));
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(shown("pbAktiv"));
    EXPECT_EQ(writes().size(), 2u); // update-mode command and connect byte
    expectRestored();
}

TEST_F(Update, FilesThatCannotBeProgrammedNeverReachTheSensor) {
    QDir(files.path()).mkdir("kimb_dir.hex");
    const std::string upperOnly =
        Record(0, 0x3A00, std::vector<std::uint8_t>(16, 0x12)) + kEndOfFile;
    std::string faultyLine = HexText(0x100); // a record with a wrong checksum before the end
    faultyLine.insert(faultyLine.rfind(kEndOfFile), ":0100000000FE\n");
    const struct {
        QString path;
        QStringList expected; // after the path
    } cases[] = {
        {files.filePath("kimb_missing.hex"), {"Error: file cannot open"}},
        {files.filePath("kimb_dir.hex"), {"Error: file cannot open"}},
        {write("kimb_bad.hex", faultyLine),
         {"Error: File " + files.filePath("kimb_bad.hex") + " is nobody valid Hex-File", ""}},
        {write("kimb_upper.hex", upperOnly), {"Error: Wrong file!!!"}},
        {write("kimb_empty.hex", kEndOfFile), {"Error: Wrong file!!!"}},
    };
    for (const auto& c : cases) {
        form->ui->Memo1->clear();
        line.clearTrace();
        update(c.path);
        EXPECT_EQ(logLines(), QStringList{c.path} + c.expected);
        EXPECT_TRUE(line.calls().empty()) << c.path.toStdString(); // not even the adapter
        EXPECT_TRUE(seen.empty());
        expectRestored();
        EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Config);
    }
    form->bbReadVersionClick(); // the sensor still talks
    EXPECT_EQ(logLines().last(), "Manager software V2.50.x is compatible");
}

TEST_F(Update, AFailedUpdateModeCommandIsReported) {
    const QString path = write("kimb.hex", HexText(0x40));
    adapter().unplugged = true; // the open handle fails from now on
    update(path);
    EXPECT_EQ(logLines(), (QStringList{path, "-> device switches in the update mode!",
                                       "-> CALL of update mode FAILED!"}));
    EXPECT_FALSE(traced("Sleep 333"));
    EXPECT_FALSE(traced("FT_Close"));
    expectRestored();
}

TEST_F(Update, AnAdapterThatCannotBeOpenedIsReported) {
    form->bbSearchComClick(); // closes the adapter
    adapter().openFails = true;
    const QString path = write("kimb.hex", HexText(0x40));
    form->ui->Memo1->clear();
    line.clearTrace();
    update(path);
    EXPECT_EQ(logLines(), (QStringList{path, "-> CALL of update mode FAILED!"}));
    EXPECT_EQ(form->ui->cbCom->palette().color(QPalette::Button), kRed);
    EXPECT_EQ(writes().size(), 0u);
    expectRestored();
}

TEST_F(Update, AReopenThatFailsLeavesTheHandleClosedAndTheComboAsItWas) {
    atBlock = [this](int) { adapter().openFails = true; }; // after the boot loader's own open
    update(write("kimb.hex", HexText(0x40)));
    EXPECT_EQ(logLines(), (QStringList{"Programming successfully! ", "Please, anew connect!"}));
    EXPECT_EQ(form->AdapterHandle, 0u);
    EXPECT_EQ(form->ui->cbCom->palette().color(QPalette::Button), kLime);
}

TEST_F(Update, VerboseShowsTheByteAfterTheEchoAndTheCountRead) {
    form->VerboseOutput = true;
    sensor().bootLoader.connectFault = Boot::ConnectFault::WrongAnswer; // keeps the log
    const QString path = write("kimb.hex", HexText(0x40));
    update(path);
    EXPECT_EQ(logLines().mid(0, 2), (QStringList{"Read: 234, 1", "Update mode switched on!"}));

    form->bbConnectClick();                             // the reset pin ends the boot loader
    sensor().failNextAnswers(sim::AnswerFault::Silent); // no byte: the sensor did not switch
    update(path);
    EXPECT_EQ(logLines(), (QStringList{"Read: 0, 0", "-> CALL of update mode FAILED!"}));
}

// Update pressed without a connect: the sensor runs its program and leaves the command
// unanswered. Nothing may say it switched, or send the technician to switch it off.
TEST_F(Update, ASensorThatDoesNotAnswerTheCommandIsNotInUpdateMode) {
    form->bbDisconnectClick(); // back in its operating mode: the sensor hears nothing
    ASSERT_EQ(sensor().mode(), sim::SimSensor::Mode::Operating);
    const QString path = write("kimb.hex", HexText(0x40));
    form->ui->Memo1->clear();
    line.clearTrace();
    update(path);
    EXPECT_EQ(logLines(), (QStringList{path, "-> device switches in the update mode!",
                                       "-> CALL of update mode FAILED!"}));
    EXPECT_EQ(writes().size(), 1u); // the command, and no connect byte for a boot loader
    EXPECT_FALSE(traced("Sleep 333"));
    EXPECT_NE(form->AdapterHandle, 0u); // the link stays as it was
    EXPECT_FALSE(form->SensorInBootLoader);
    EXPECT_TRUE(seen.empty());
    expectRestored();
}

// While the sensor listens to its boot loader, nothing else may talk to it: every device control
// of both windows is off during the update and after an abort, until the next connect; an update
// that never reached the boot loader leaves them as they were.
TEST_F(Update, DeviceCommandsWaitForTheNextConnectOnceTheBootLoaderRuns) {
    const char* deviceControls[] = {"bbRead",     "bbReadVersion", "sbAbfrage", "bbSend",
                                    "bbSendID",   "bbLevel",       "bbLevel0",  "bbLevel1",
                                    "bbKalPotis", "bInfo",         "bMess",     "bKal"};
    auto editorButtons = [this] {
        Ui::TForm2* ui = form2()->ui;
        return std::vector<QWidget*>{ui->bRead, ui->bWrite, ui->bReadAll};
    };
    form->bbReadClick(); // bbSend comes with a readout
    std::map<std::string, bool> before;
    for (const char* name : deviceControls) before[name] = enabled(name);
    for (QWidget* w : editorButtons()) ASSERT_TRUE(w->isEnabled());

    // refused before the sensor is asked: everything as it was
    update(write("kimb_empty.hex", kEndOfFile));
    for (const char* name : deviceControls) EXPECT_EQ(enabled(name), before[name]) << name;
    for (QWidget* w : editorButtons()) EXPECT_TRUE(w->isEnabled());

    // aborted inside the boot loader
    std::vector<bool> editorDuringBlocks;
    atBlock = [&](int) {
        for (QWidget* w : editorButtons()) editorDuringBlocks.push_back(w->isEnabled());
    };
    sensor().bootLoader.failBlock(1, Boot::BlockFault::UnknownAnswer);
    update(write("kimb.hex", HexText(0x3FF)));
    ASSERT_FALSE(editorDuringBlocks.empty());
    EXPECT_EQ(std::count(editorDuringBlocks.begin(), editorDuringBlocks.end(), true), 0);
    EXPECT_EQ(sensor().mode(), sim::SimSensor::Mode::Boot);
    for (const char* name : deviceControls) EXPECT_FALSE(enabled(name)) << name;
    for (QWidget* w : editorButtons()) EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(enabled("bbConnect"));
    EXPECT_TRUE(enabled("bbUpdate"));

    form->bbConnectClick();
    for (const char* name :
         {"bbRead", "bbReadVersion", "sbAbfrage", "bbSendID", "bbLevel", "bInfo", "bMess", "bKal"})
        EXPECT_TRUE(enabled(name)) << name;
    for (QWidget* w : editorButtons()) EXPECT_TRUE(w->isEnabled());
}

} // namespace
