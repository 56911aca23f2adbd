// The command line `kimbx` as a process against its simulated sensor: exit codes, what it prints
// and the bytes on the line (its trace), the simulated sensor's memory between runs, and the
// sensor history it records and reads. The simulated line runs on the virtual clock
// (KIMBX_CLOCK=virtual) except where Ctrl-C must meet a running dialogue. Every test has a folder
// of its own for the window's settings, the history and the simulated sensor's memory.
#include "app/program.h"
#include "cli/cli_runner.h"
#include "history/history.h"
#include "history/history_support.h"
#include "params/parameter_block.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "runtime/runtime.h"
#include "sim/sim_ftdi.h"
#include "sim/sim_sensor.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "ui_formmain.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cjson/cJSON.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <pwd.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kimbx;
using kimbx::test::Result;
using kimbx::test::Runner;

namespace {

// The simulated sensor of `kimbx --sim` (its adapter's seed), for the values it holds.
sim::SimSensor SimulatedSensor() {
    return sim::SimSensor(2400);
}

class Cli : public ::testing::Test, public Runner {
protected:
    // A settings file of the simulated sensor as `kimbx read --save` wrote it (a connect with
    // its readout), with one field changed.
    QString settingsWith(const char* field, int value) {
        const QString ini = path("changed.ini");
        EXPECT_EQ(kimbx({"--sim", "read", "--save", ini}).code, 0);
        IniFile file;
        EXPECT_TRUE(file.load(ini.toStdString()));
        file.setString("KIMBX", field, std::to_string(value));
        EXPECT_TRUE(file.save(ini.toStdString()));
        return ini;
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// The value printed for a name in the lines of `kimbx read`.
std::string Value(const std::string& out, const std::string& name) {
    for (const std::string& l : Lines(out))
        if (l.rfind(name + " ", 0) == 0) return l.substr(l.find_first_not_of(' ', name.size()));
    return "(none)";
}

std::string Hex(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X", b);
        s += (s.empty() ? "" : " ") + std::string(t);
    }
    return s;
}

// ---------------------------------------------------------------- read

TEST_F(Cli, ReadPrintsTheSensorsBlockLiveValuesAndIdentityAndReleasesIt) {
    const Result r = kimbx({"--sim", "read"});
    ASSERT_EQ(r.code, 0) << r.err;
    sim::SimSensor sensor = SimulatedSensor();
    for (const NamedField& f : BlockFields())
        EXPECT_EQ(Value(r.out, f.name), std::to_string(FieldValue(sensor.eeprom().data(), f)))
            << f.name;
    EXPECT_EQ(Value(r.out, "firmware"), "V1.3");
    EXPECT_EQ(Value(r.out, "id"), std::to_string(sensor.id()));
    EXPECT_EQ(Value(r.out, "manager"), "V2.5x");
    EXPECT_EQ(Value(r.out, "compatible"), "yes");
    EXPECT_EQ(Value(r.out, "uiRefMax"), "1900");
    EXPECT_EQ(Value(r.out, "port"), std::to_string(kSimPortId));
    // The window's connect, then its disconnect: identity, readout, version; no other frame.
    EXPECT_EQ(r.writes(), (std::vector<std::string>{"F0 FF EF", "ED FF EC", "02 FF 01"}));
    EXPECT_NE(r.err.find("Connected to device. ID: 258"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Manager software V2.50.x is compatible"), std::string::npos);
    ASSERT_GE(r.trace.size(), 11u);
    const std::vector<std::string> tail(r.trace.end() - 11, r.trace.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"FT_Purge mask=3", "FT_GetBitMode pins=07",
                                        "FT_SetBitMode value=F7 mode=20", "FT_GetBitMode pins=07",
                                        "FT_SetBitMode value=F3 mode=20", "Sleep 500",
                                        "FT_GetBitMode pins=03", "FT_SetBitMode value=F7 mode=20",
                                        "FT_GetStatus rx=0 tx=0", "Sleep 150", "FT_Close"}));
    EXPECT_EQ(Lines(r.err).back(), "Connection closed, device in operating mode!");
}

TEST_F(Cli, ReadAsJsonAndInGerman) {
    const Result r = kimbx({"read", "--json", "--sim", "--lang", "de"});
    ASSERT_EQ(r.code, 0) << r.err;
    cJSON* doc = cJSON_Parse(r.out.c_str());
    ASSERT_NE(doc, nullptr) << r.out;
    sim::SimSensor sensor = SimulatedSensor();
    const cJSON* parameters = cJSON_GetObjectItemCaseSensitive(doc, "parameters");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(parameters, "ucTempKompFaktor")->valueint,
              sensor.eeprom()[23]);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(parameters, "uiReserved0")->valueint,
              sensor.eeprom()[4] * 256 + sensor.eeprom()[5]);
    const cJSON* identity = cJSON_GetObjectItemCaseSensitive(doc, "identity");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(identity, "compatible")));
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(identity, "firmware")->valuestring, "V1.3");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(doc, "block")), 24);
    EXPECT_TRUE(cJSON_HasObjectItem(cJSON_GetObjectItemCaseSensitive(doc, "live"), "uiSummeTK"));
    cJSON_Delete(doc);
    // --lang de keeps the program's German texts.
    EXPECT_NE(r.err.find("Mit Gerät verbunden. ID: 258"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Verbindung getrennt, Gerät im Betriebsmodus !"), std::string::npos);
}

// Without --lang, kimbx speaks the language chosen in the window; --lang still wins.
TEST_F(Cli, TheWindowsLanguageIsTheDefaultAndLangWins) {
    const QString folder = path("config") + "/quendel-electronic";
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct {
        const char* stored; // nullptr: nothing stored
        QStringList args;
        const char* expected;
    } cases[] = {
        {nullptr, {}, "Connected to device. ID: 258"},
        {"de", {}, "Mit Gerät verbunden. ID: 258"},
        {"en", {}, "Connected to device. ID: 258"},
        {"de", {"--lang", "en"}, "Connected to device. ID: 258"},
        {"en", {"--lang", "de"}, "Mit Gerät verbunden. ID: 258"},
    };
    for (const auto& c : cases) {
        QFile conf(folder + "/KIMBX.conf");
        if (c.stored) {
            ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
            conf.write(QByteArray("[General]\nLanguage=") + c.stored + "\n");
            conf.close();
        } else {
            conf.remove();
        }
        const Result r = kimbx(QStringList{"read", "--sim"} + c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos)
            << (c.stored ? c.stored : "-") << " " << c.args.join(' ').toStdString() << "\n"
            << r.err;
    }
}

// Issue 30: a catalogue whose connect line has a width msgfmt -c accepts made kimbx read write
// 100 MB of zeros to standard error in one line. The entry is not used: the German line is shown,
// and the catalogue's entry is named once.
TEST_F(Cli, ATranslationWithAnUnboundedWidthIsNamedAndTheGermanTextShown) {
    ASSERT_TRUE(QDir().mkpath(path("bin/locale/en/LC_MESSAGES")));
    ASSERT_TRUE(QFile::copy(KIMBX_CLI, path("bin/kimbx")));
    writeFile("bad.po", "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                        "#, c-format\nmsgid \"Mit Gerät verbunden. ID: %d\"\n"
                        "msgstr \"Connected to device. ID: %099999999d\"\n\n"
                        "msgid \"Verbindung getrennt, Gerät im Betriebsmodus !\"\n"
                        "msgstr \"Connection closed, device in operating mode!\"\n");
    const QString mo = path("bin/locale/en/LC_MESSAGES/default.mo");
    ASSERT_EQ(QProcess::execute("msgfmt", {"-c", "-o", mo, path("bad.po")}), 0);
    program = path("bin/kimbx");
    const Result r = kimbx({"--sim", "read"});
    ASSERT_EQ(r.code, 0) << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 4000u);
    EXPECT_NE(r.err.find("Mit Gerät verbunden. ID: 258\n"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).front(),
              "kimbx: the catalogue " + mo.toStdString() +
                  ": the translation of \"Mit Gerät verbunden. ID: %d\" is not used, the German "
                  "text is shown (its placeholder 1 \"%099999999d\" has a field width above 255)");
    EXPECT_EQ(Lines(r.err).back(), "Connection closed, device in operating mode!");
    const std::string err = r.err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '%'), 2) << err; // named once
}

// ---------------------------------------------------------------- settings files

TEST_F(Cli, ReadSaveThenWriteAndDiffRoundTrip) {
    const QString ini = path("line7.ini");
    const Result saved = kimbx({"--sim", "read", "--save", ini, "--legend", "Linie 7"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    const std::string text = readFile("line7.ini");
    EXPECT_EQ(text.rfind("[KIMBX]\r\nHWID=258\r\nVersion=250\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Legend=Linie 7\r\n"), std::string::npos);

    // The sensor already holds the file: nothing differs, and a write sends what it holds.
    const Result same = kimbx({"--sim", "diff", ini});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "");
    const Result written = kimbx({"--sim", "write", ini});
    ASSERT_EQ(written.code, 0) << written.err;
    sim::SimSensor sensor = SimulatedSensor();
    std::vector<std::string> frames = {"F0 FF EF", "ED FF EC", "02 FF 01"};
    for (int j = 0; j < 24; ++j) {
        const int v = sensor.eeprom()[static_cast<std::size_t>(j)];
        frames.push_back(Hex({v, j, (v + j) & 0xFF}));
    }
    frames.push_back("ED FF EC"); // the check
    frames.push_back("ED FF EC"); // the readout that shows the sensor's state
    EXPECT_EQ(written.writes(), frames);
    EXPECT_NE(written.err.find("The settings were transferred!"), std::string::npos);

    // One field changed in the file.
    IniFile changed;
    ASSERT_TRUE(changed.load(ini.toStdString()));
    changed.setString("KIMBX", "ucQTmin", "40");
    ASSERT_TRUE(changed.save(ini.toStdString()));
    const Result differs = kimbx({"--sim", "diff", ini});
    EXPECT_EQ(differs.code, 1) << differs.err;
    EXPECT_EQ(differs.out,
              "ucQTmin            sensor=" + std::to_string(sensor.eeprom()[10]) + " file=40\n");
    EXPECT_EQ(differs.writes(), (std::vector<std::string>{"F0 FF EF", "ED FF EC", "02 FF 01"}));
    const Result sent = kimbx({"--sim", "write", ini});
    EXPECT_EQ(sent.code, 0) << sent.err;
    const std::vector<std::string> w = sent.writes();
    EXPECT_NE(std::find(w.begin(), w.end(), Hex({40, 10, 50})), w.end());
}

TEST_F(Cli, ValuesBeyondTheControlsAreSentAsTheWindowSendsThem) {
    writeFile("wide.ini", "[KIMBX]\nucZyklen=9\nucQTmin=250\nucSteigungMin=0\nucWaitACQtime=255\n"
                          "Config=0\nucOffsetMin=5\nucOffsetMax=5\nucOffsetDyn=5\nucSteigungMax=5\n"
                          "ucSteigungDyn=5\nucTempKompFaktor=5\n");
    const Result r = kimbx({"--sim", "write", path("wide.ini")});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> w = r.writes();
    for (const std::string& frame :
         {Hex({6, 8, 14}), Hex({200, 10, 210}), Hex({1, 15, 16}), Hex({63, 11, 74})})
        EXPECT_NE(std::find(w.begin(), w.end(), frame), w.end()) << frame;
    EXPECT_NE(r.err.find("ucQTmin=250 in the file is taken as 200"), std::string::npos) << r.err;
}

class CliAndWindow : public test::MainWindowTest, public Runner {};

TEST_F(CliAndWindow, TheWindowLoadsTheSavedFileUnchanged) {
    const QString ini = path("saved.ini");
    ASSERT_EQ(kimbx({"--sim", "read", "--save", ini}).code, 0);
    build();
    dialogs.files = {ini};
    form->ui->Memo1->clear();
    form->bbLoadClick();
    EXPECT_EQ(logLines(), QStringList{"Datei: V2.50"});
    sim::SimSensor sensor = SimulatedSensor();
    for (int i : {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23})
        EXPECT_EQ(form->ParameterBlock[static_cast<std::size_t>(i)],
                  sensor.eeprom()[static_cast<std::size_t>(i)])
            << i;
    EXPECT_EQ(form->ui->lblHWID->text(), "258");
}

// ---------------------------------------------------------------- ID, EEPROM, update, list

TEST_F(Cli, IdTransferWithTheFilesFactor) {
    writeFile("ID.json", R"({"DATE":"2026-11-03","IDS":[
        {"ID":4660,"TYP":"KIMB-X","LEGENDE":"Band 1","TK":12},
        {"ID":300,"TYP":"KIMB-W","LEGENDE":"Warm","TK":300}]})");
    const Result r = kimbx({"--sim", "id", "4660", "--id-file", path("ID.json")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "4660 KIMB-X, Band 1, TK=12, 2026-11-03\n");
    const std::vector<std::string> w = r.writes();
    for (const std::string& frame :
         {Hex({0x12, 200, 0xDA}), Hex({0x34, 201, 0xFD}), Hex({12, 23, 35})})
        EXPECT_NE(std::find(w.begin(), w.end(), frame), w.end()) << frame;
    EXPECT_NE(r.err.find("The ID was properly transferred."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Temperature TK was properly transferred."), std::string::npos);

    // A factor that does not fit a byte is not sent, and the exit code says so.
    const Result wide = kimbx({"--sim", "id", "300", "--id-file", path("ID.json")});
    EXPECT_EQ(wide.code, 1) << wide.err;
    for (const std::string& frame : wide.writes()) EXPECT_NE(frame.substr(3, 2), "17") << frame;
    EXPECT_NE(wide.err.find("Temperature TK 300 out of range (0..255), not transferred!"),
              std::string::npos)
        << wide.err;
}

TEST_F(Cli, EepromDumpReadAndWriteWithReadBack) {
    const Result dump = kimbx({"--sim", "eeprom", "dump"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    const std::vector<std::string> lines = Lines(dump.out);
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines[201], "Adr:201 -> 0x02 (2)");

    const Result read = kimbx({"--sim", "eeprom", "read", "200", "0xC9"});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "Adr:200 -> 0x01 (1)\nAdr:201 -> 0x02 (2)\n");

    const Result write = kimbx({"--sim", "eeprom", "write", "30", "77"});
    EXPECT_EQ(write.code, 0) << write.err;
    EXPECT_EQ(write.out, "Adr:30 -> 0x4D (77)\n");
    EXPECT_EQ(write.writes(), (std::vector<std::string>{"F0 FF EF", "ED FF EC", "02 FF 01",
                                                        "4D 1E 6B", "1E FE 1C"}));
}

TEST_F(Cli, UpdateProgramsTheSensorAndReleasesIt) {
    const QString hex = path("kimb_fw.hex");
    ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", hex));
    const Result r = kimbx({"--sim", "update", hex});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> w = r.writes();
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[3], "EA FF E9");
    EXPECT_EQ(w[4], "B5");
    EXPECT_EQ(w.back(), "FF FF"); // the end frame
    EXPECT_NE(r.err.find("Programming successfully!"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Block 0 from"), std::string::npos); // the steps only with -v
    EXPECT_EQ(Lines(r.err).back(), "Connection closed, device in operating mode!");
}

TEST_F(Cli, ListVersionAndHelp) {
    const Result list = kimbx({"list", "--sim"});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(list.out, std::to_string(kSimPortId) +
                            "  KIMBXSIM          sim-1         KIMBX simulated adapter\n");
    EXPECT_FALSE(list.has("FT_Open index=0 status=0"));

    const Result version = kimbx({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "kimbx " + ProgramVersion().toStdString() + "\n");
    EXPECT_EQ(version.out, "kimbx 2.50.1\n");

    const Result help = kimbx({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* part :
         {"Exit codes:", "  0 ", "  1 ", "  2 ", "  3 ", "KIMBX_CLOCK=virtual", "kimbx eeprom dump",
          "--lang de|en", "kimbx history [--sensor ID] [--since DATE] [--json | --csv]",
          "kimbx restore RECORD-ID", "--history LOCATION", "--reset-sim",
          "KIMBX_HISTORY=", "KIMBX_SIM_EEPROM=FILE", "--port all", "KIMBX_SIM_ADAPTERS=N"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    const Result readHelp = kimbx({"read", "--help"});
    EXPECT_EQ(readHelp.code, 0);
    EXPECT_EQ(readHelp.out.rfind("Usage: kimbx read [--save FILE.ini]", 0), 0u) << readHelp.out;
    EXPECT_EQ(kimbx({"help", "update"}).out.rfind("Usage: kimbx update FILE.hex", 0), 0u);
    EXPECT_EQ(kimbx({"history", "--help"}).out.rfind("Usage: kimbx history [--sensor ID]", 0), 0u);
    EXPECT_EQ(kimbx({"restore", "--help"}).out.rfind("Usage: kimbx restore RECORD-ID", 0), 0u);
}

// ---------------------------------------------------------------- the simulated sensor's memory

TEST_F(Cli, SuccessiveSimulatedRunsSeeOneSensorUntilItIsReset) {
    const int factory = SimulatedSensor().eeprom()[10];
    const QString ini = settingsWith("ucQTmin", 40);
    ASSERT_EQ(kimbx({"--sim", "write", ini}).code, 0);
    const Result next = kimbx({"--sim", "read"});
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(Value(next.out, "ucQTmin"), "40");
    // The memory is the sensor's 256 EEPROM bytes in address order.
    const std::string memory = readFile("data/quendel-electronic/KIMBX/sim-sensor.eeprom");
    ASSERT_EQ(memory.size(), 256u);
    EXPECT_EQ(memory[10], 40);
    EXPECT_EQ(memory.substr(200, 2), std::string("\x01\x02", 2)); // the ID 258

    const Result reset = kimbx({"--sim", "--reset-sim", "read"});
    EXPECT_EQ(reset.code, 0) << reset.err;
    EXPECT_EQ(Value(reset.out, "ucQTmin"), std::to_string(factory));
    EXPECT_NE(reset.err.find("starts afresh with its factory EEPROM"), std::string::npos);
    EXPECT_EQ(Value(kimbx({"--sim", "read"}).out, "ucQTmin"), std::to_string(factory));
    // Only the simulated sensor can be reset.
    const Result real = kimbx({"--reset-sim", "list"});
    EXPECT_EQ(real.code, 2);
    EXPECT_NE(real.err.find("--reset-sim starts the simulated sensor afresh and needs --sim"),
              std::string::npos);
    EXPECT_FALSE(real.touchedTheLine());
    // KIMBX_ADAPTER=sim is the same as --sim.
    ASSERT_EQ(kimbx({"--sim", "write", ini}).code, 0);
    environment["KIMBX_ADAPTER"] = "sim";
    const Result byEnvironment = kimbx({"--reset-sim", "read"});
    EXPECT_EQ(byEnvironment.code, 0) << byEnvironment.err;
    EXPECT_EQ(Value(byEnvironment.out, "ucQTmin"), std::to_string(factory));
}

TEST_F(Cli, AMemoryThatIsNoSensorsEepromGivesTheFactoryEepromAndTheLineWorksOn) {
    environment["KIMBX_SIM_EEPROM"] = path("memory.eeprom");
    sim::SimSensor factory = SimulatedSensor();
    const struct {
        const char* what;
        std::string bytes; // "" with folder = false: no file
        bool folder;
        bool told;
    } cases[] = {
        {"missing", "", false, false},
        {"short", std::string(255, '\x07'), false, true},
        {"over-long", std::string(257, '\x07'), false, true},
        {"a folder", "", true, true},
    };
    for (const auto& c : cases) {
        QFile::remove(path("memory.eeprom"));
        QDir(path("memory.eeprom")).removeRecursively();
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(path("memory.eeprom")));
        }
        if (!c.bytes.empty()) writeFile("memory.eeprom", c.bytes);
        const Result r = kimbx({"--sim", "read"});
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        for (const NamedField& f : BlockFields())
            EXPECT_EQ(Value(r.out, f.name), std::to_string(FieldValue(factory.eeprom().data(), f)))
                << c.what << " " << f.name;
        EXPECT_EQ(Value(r.out, "id"), "258") << c.what;
        EXPECT_EQ(r.err.find("memory.eeprom is no file of 256 bytes") != std::string::npos, c.told)
            << c.what << "\n"
            << r.err;
    }
    // A memory that cannot be written is told, and the sensor takes the settings all the same.
    const Result written = kimbx({"--sim", "write", settingsWith("ucQTmin", 40)});
    EXPECT_EQ(written.code, 0) << written.err;
    EXPECT_NE(written.err.find("memory.eeprom cannot be written; the simulated sensor works on"),
              std::string::npos)
        << written.err;
    EXPECT_NE(written.err.find("The settings were transferred!"), std::string::npos);
}

// The window's runtime (KIMBX_ADAPTER=sim) and kimbx talk to one simulated sensor.
TEST_F(Cli, TheWindowsRuntimeAndKimbxShareTheSimulatedSensor) {
    environment["KIMBX_SIM_EEPROM"] = path("shared.eeprom");
    ASSERT_EQ(kimbx({"--sim", "write", settingsWith("ucQTmin", 40)}).code, 0);
    RuntimeOptions options;
    options.simulated = true;
    options.virtualClock = true;
    options.simMemory = path("shared.eeprom").toStdString();
    {
        Runtime runtime(options);
        sim::SimSensor& sensor = static_cast<sim::SimFtdi&>(*runtime.driver).adapter(0).sensor;
        EXPECT_EQ(sensor.eeprom()[10], 40);
        sensor.eeprom()[10] = 33; // as a change in the window; kept when the runtime ends
    }
    EXPECT_EQ(Value(kimbx({"--sim", "read"}).out, "ucQTmin"), "33");
    {
        Runtime runtime(options);
        EXPECT_TRUE(runtime.resetSimulatedSensor());
        EXPECT_EQ(static_cast<sim::SimFtdi&>(*runtime.driver).adapter(0).sensor.eeprom()[10],
                  SimulatedSensor().eeprom()[10]);
    }
    EXPECT_FALSE(QFile::exists(path("shared.eeprom")));
}

// ---------------------------------------------------------------- the sensor history

// A record as `kimbx history --json` prints it.
struct Entry {
    std::vector<std::string> keys; // in their order
    std::string id, time, station, user, program, port, serial, firmware, operation, result, source,
        lot;
    int sensor = -2;
    std::map<std::string, int> before, after;
    std::map<std::string, std::string> details;
};

std::vector<Entry> Entries(const std::string& json) {
    std::vector<Entry> entries;
    cJSON* doc = cJSON_Parse(json.c_str());
    EXPECT_TRUE(cJSON_IsArray(doc)) << json;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, doc) {
        Entry e;
        const cJSON* part = nullptr;
        cJSON_ArrayForEach(part, item) e.keys.push_back(part->string);
        auto text = [item](const char* key) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
            return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("(none)");
        };
        auto numbers = [item](const char* key) {
            std::map<std::string, int> values;
            const cJSON* v = nullptr;
            cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(item, key)) values[v->string] =
                v->valueint;
            return values;
        };
        e.id = text("id");
        e.time = text("time");
        e.station = text("station");
        e.user = text("user");
        e.program = text("program");
        e.port = text("port");
        e.serial = text("serial");
        e.firmware = text("firmware");
        e.operation = text("operation");
        e.result = text("result");
        e.source = text("source");
        e.lot = text("lot");
        if (const cJSON* sensor = cJSON_GetObjectItemCaseSensitive(item, "sensor");
            cJSON_IsNumber(sensor))
            e.sensor = sensor->valueint;
        e.before = numbers("before");
        e.after = numbers("after");
        const cJSON* detail = nullptr;
        cJSON_ArrayForEach(detail, cJSON_GetObjectItemCaseSensitive(item, "details")) {
            if (cJSON_IsString(detail)) e.details[detail->string] = detail->valuestring;
        }
        entries.push_back(std::move(e));
    }
    cJSON_Delete(doc);
    return entries;
}

std::vector<std::string> Operations(const std::vector<Entry>& entries) {
    std::vector<std::string> operations;
    for (const Entry& e : entries) operations.push_back(e.operation);
    return operations;
}

std::vector<std::string> Ids(const std::vector<Entry>& entries) {
    std::vector<std::string> ids;
    for (const Entry& e : entries) ids.push_back(e.id);
    return ids;
}

// The newest record of the operation.
const Entry& Newest(const std::vector<Entry>& entries, const std::string& operation) {
    static const Entry none;
    for (const Entry& e : entries)
        if (e.operation == operation) return e;
    ADD_FAILURE() << "no " << operation << " record";
    return none;
}

class CliHistory : public Cli {
protected:
    std::vector<Entry> history(const QStringList& args = {}) {
        const Result r = kimbx(QStringList{"history", "--json"} + args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(r.touchedTheLine());
        return Entries(r.out);
    }
    void writeIdFile() {
        writeFile("ID.json", R"({"DATE":"2026-11-03","IDS":[
            {"ID":4660,"TYP":"KIMB-X","LEGENDE":"Band 1","TK":12}]})");
    }
};

// On a station's own file --migrate does what any open does: the file at the program's schema.
TEST_F(CliHistory, MigrateBringsTheSchemaUpToDateAndReadsNoRecords) {
    const QString file = path("line7/history.sqlite");
    const Result migrated = kimbx({"--history", file, "history", "--migrate"});
    EXPECT_EQ(migrated.code, 0) << migrated.err;
    EXPECT_EQ(migrated.out, "kimbx history: the history at " + file.toStdString() +
                                " is at schema version " + std::to_string(HistorySchemaVersion()) +
                                "\n");
    EXPECT_EQ(test::Peek("QSQLITE", file).value("SELECT version FROM schema_version").toInt(),
              HistorySchemaVersion());

    for (const QStringList& args :
         {QStringList{"--json"}, QStringList{"--csv"}, QStringList{"--sensor", "5"},
          QStringList{"--limit", "3"}, QStringList{"--since", "2026-12-01"},
          QStringList{"--lot", "L-7"}}) {
        const Result r = kimbx(QStringList{"history", "--migrate"} + args);
        EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
        EXPECT_NE(r.err.find("--migrate reads no records"), std::string::npos) << r.err;
    }
    writeFile("plain.txt", "no folder");
    const Result unwritable =
        kimbx({"--history", path("plain.txt/history.sqlite"), "history", "--migrate"});
    EXPECT_EQ(unwritable.code, 3);
    EXPECT_NE(unwritable.err.find("kimbx history: cannot migrate the history at"),
              std::string::npos)
        << unwritable.err;
}

TEST_F(CliHistory, ListsTheReadAndTheWriteNewestFirstAsJsonLinesAndCsv) {
    // Nothing recorded yet: an empty list, and no store is made for it.
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(QFile::exists(historyFile()));

    // The user is the account the program runs as, whatever USER says.
    environment["USER"] = "Tester, Anna";
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const std::string user = account->pw_name;
    const QString ini = settingsWith("ucQTmin", 40); // a read
    ASSERT_EQ(kimbx({"--sim", "write", ini}).code, 0);
    const std::vector<Entry> records = history();
    // The write's connect found the settings as recorded, so no second readout.
    ASSERT_EQ(Operations(records),
              (std::vector<std::string>{"send", "connect", "readout", "connect"}));
    for (const Entry& e : records) {
        for (const char* key : {"id", "time", "station", "user", "program", "port", "sensor",
                                "firmware", "operation", "result", "before", "after", "details"})
            EXPECT_NE(std::find(e.keys.begin(), e.keys.end(), key), e.keys.end())
                << e.operation << " " << key;
        EXPECT_EQ(e.user, user);
        EXPECT_EQ(e.program, "kimbx 2.50.1");
        EXPECT_EQ(e.port, std::to_string(kSimPortId));
        EXPECT_EQ(e.serial, "KIMBXSIM");
        EXPECT_EQ(e.sensor, 258);
        EXPECT_EQ(e.firmware, "V1.3");
        EXPECT_EQ(e.result, "ok");
        EXPECT_FALSE(e.station.empty());
        EXPECT_EQ(e.lot, "") << "a run outside a lot";
    }
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_GE(records[i - 1].time, records[i].time);
    const Entry& send = records[0];
    for (const auto& [field, value] : send.before)
        EXPECT_EQ(send.after.at(field), field == "ucQTmin" ? 40 : value) << field;
    EXPECT_EQ(send.before.at("ucQTmin"), 0);
    EXPECT_EQ(send.before.size(), BlockFields().size());
    EXPECT_EQ(records[2].after, send.before); // the readout holds the state before the send

    // Lines: the record, then the field it changed.
    const Result text = kimbx({"history"});
    EXPECT_EQ(text.code, 0);
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(send.time + "  258  send ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("  ok  "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("  " + user + "  kimbx 2.50.1  " + send.id), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "    ucQTmin: 0 → 40");
    for (const std::string& line : lines) EXPECT_NE(line.rfind("    lot ", 0), 0u) << line;

    // The newest records only.
    EXPECT_EQ(Ids(history({"--limit", "2"})),
              (std::vector<std::string>{records[0].id, records[1].id}));

    // CSV: the header, then a line per record.
    const Result csv = kimbx({"history", "--csv"});
    EXPECT_EQ(csv.code, 0);
    const std::vector<std::string> rows = Lines(csv.out);
    ASSERT_EQ(rows.size(), records.size() + 1);
    EXPECT_EQ(rows[0], "id,time,station,user,program,port,serial,sensor,firmware,operation,"
                       "result,source,changes,details,lot,made\r");
    EXPECT_EQ(rows[1].rfind(send.id + "," + send.time + ",", 0), 0u) << rows[1];
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_NE(rows[i].find("," + user + ",kimbx 2.50.1,"), std::string::npos) << rows[i];
    EXPECT_NE(rows[1].find(",send,ok,,ucQTmin: 0 → 40,"), std::string::npos) << rows[1];
}

TEST_F(CliHistory, FiltersBySensorAndTime) {
    writeIdFile();
    ASSERT_EQ(kimbx({"--sim", "read"}).code, 0);
    ASSERT_EQ(kimbx({"--sim", "id", "4660", "--id-file", path("ID.json")}).code, 0);
    ASSERT_EQ(kimbx({"--sim", "read"}).code, 0); // the sensor 4660 now
    const std::vector<Entry> all = history();
    const Entry& transfer = Newest(all, "id-transfer");
    const QDateTime at =
        QDateTime::fromString(QString::fromStdString(transfer.time), Qt::ISODateWithMs);
    auto where = [&all](const std::function<bool(const Entry&)>& keep) {
        std::vector<std::string> ids;
        for (const Entry& e : all)
            if (keep(e)) ids.push_back(e.id);
        return ids;
    };
    const std::vector<std::string> of258 = where([](const Entry& e) { return e.sensor == 258; });
    const std::vector<std::string> of4660 = where([](const Entry& e) { return e.sensor == 4660; });
    const std::vector<std::string> fromTransfer =
        where([&](const Entry& e) { return e.time >= transfer.time; });
    ASSERT_FALSE(of258.empty());
    ASSERT_FALSE(of4660.empty());
    ASSERT_LT(fromTransfer.size(), all.size());
    const struct {
        QStringList args;
        std::vector<std::string> ids;
    } cases[] = {
        {{"--sensor", "258"}, of258},
        {{"--sensor", "0x1234"}, of4660},
        {{"--sensor", "7"}, {}},
        {{"--since", QString::fromStdString(transfer.time)}, fromTransfer},
        {{"--since", at.toOffsetFromUtc(3600).toString(Qt::ISODateWithMs)}, fromTransfer},
        {{"--since", QString::fromStdString(all.back().time.substr(0, 10))}, Ids(all)},
        {{"--since", "2999-01-01"}, {}},
        {{"--sensor", "4660", "--since", QString::fromStdString(transfer.time)}, of4660},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ids(history(c.args)), c.ids) << c.args.join(' ').toStdString();
}

// A date alone means its local midnight, as the window's list shows local times; listing reads
// the file as it is and writes nothing to it.
TEST_F(CliHistory, SinceADateIsItsLocalMidnightAndListingWritesNothing) {
    HistoryRecord late = test::SampleRecord(321, "2026-11-30T23:30:00.000Z"); // 00:30 in Berlin
    HistoryRecord early =
        test::SampleRecord(321, "2026-11-30T22:30:00.000Z"); // 23:30 the day before
    {
        SqliteHistoryStore store(historyFile().toStdString());
        ASSERT_TRUE(store.open() && store.append(std::vector<HistoryRecord>{late, early}))
            << store.lastError();
    }
    {
        // As a program that keeps its journal apart (or a copy handed over) leaves it.
        test::Peek other("QSQLITE", historyFile());
        ASSERT_TRUE(other.run("PRAGMA journal_mode=DELETE"));
    }
    QFile file(historyFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    environment["TZ"] = "Europe/Berlin";
    EXPECT_EQ(Ids(history({"--since", "2026-12-01"})), std::vector<std::string>{late.id});
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == before) << "the file was written";
    EXPECT_FALSE(QFile::exists(historyFile() + "-wal"));
}

// The records of a production run carry its lot; --lot lists them, alone or with the other
// filters, and the lines name each record's lot below it.
TEST_F(CliHistory, ListsTheRecordsOfOneLot) {
    ASSERT_EQ(kimbx({"--sim", "read"}).code, 0); // records outside a lot
    const std::string lotA = "20261213-100000-0a0b0c0d", lotB = "LOS:2026.12_a-7";
    HistoryRecord a = test::SampleRecord(301, "2026-12-13T10:00:00.000Z");
    a.after = {{"ucZyklen", 3}};
    a.lot = lotA;
    HistoryRecord b = test::SampleRecord(302, "2026-12-13T10:00:01.000Z", op::kEepromWrite);
    b.before = {{"address", 40}, {"value", 1}};
    b.after = {{"address", 40}, {"value", 2}};
    b.lot = lotA;
    HistoryRecord c = test::SampleRecord(301, "2026-12-13T10:00:02.000Z");
    c.lot = lotB;
    {
        SqliteHistoryStore store(historyFile().toStdString());
        ASSERT_TRUE(store.open()) << store.lastError();
        ASSERT_TRUE(store.append(std::vector<HistoryRecord>{a, b, c})) << store.lastError();
    }
    std::map<std::string, std::string> lotOf = {{a.id, lotA}, {b.id, lotA}, {c.id, lotB}};
    ASSERT_GT(history().size(), 3u);
    const struct {
        QStringList args;
        std::vector<std::string> ids;
    } cases[] = {
        {{"--lot", QString::fromStdString(lotA)}, {b.id, a.id}},
        {{"--lot=" + QString::fromStdString(lotB)}, {c.id}},
        {{"--lot", QString::fromStdString(lotA), "--sensor", "302"}, {b.id}},
        {{"--lot", QString::fromStdString(lotA), "--limit", "1"}, {b.id}},
        {{"--lot", QString::fromStdString(lotA), "--since", "2026-12-13T10:00:01Z"}, {b.id}},
        {{"--lot", "20261213-100000-0a0b0c0e"}, {}},
        {{"--lot", "20261213"}, {}}, // a lot is named whole
    };
    for (const auto& k : cases) {
        const std::vector<Entry> listed = history(k.args);
        EXPECT_EQ(Ids(listed), k.ids) << k.args.join(' ').toStdString();
        for (const Entry& e : listed) EXPECT_EQ(e.lot, lotOf[e.id]) << e.id;
    }

    const Result text = kimbx({"history", "--lot", QString::fromStdString(lotA)});
    EXPECT_EQ(text.code, 0) << text.err;
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 6u) << text.out;
    EXPECT_EQ(lines[0].rfind(b.time + "  302  eeprom-write  ok  ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "    value: 1 → 2");
    EXPECT_EQ(lines[2], "    lot " + lotA);
    EXPECT_EQ(lines[3].rfind(a.time + "  301  readout       ok  ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "    ucZyklen: → 3");
    EXPECT_EQ(lines[5], "    lot " + lotA);

    // The whole history names the lot of each record that has one, and no other.
    const Result whole = kimbx({"history"});
    EXPECT_EQ(whole.code, 0) << whole.err;
    std::vector<std::string> lotLines;
    for (const std::string& line : Lines(whole.out))
        if (line.rfind("    lot ", 0) == 0) lotLines.push_back(line);
    EXPECT_EQ(lotLines,
              (std::vector<std::string>{"    lot " + lotB, "    lot " + lotA, "    lot " + lotA}));

    const Result csv = kimbx({"history", "--csv", "--lot", QString::fromStdString(lotB)});
    EXPECT_EQ(csv.code, 0) << csv.err;
    const std::vector<std::string> rows = Lines(csv.out);
    ASSERT_EQ(rows.size(), 2u) << csv.out;
    EXPECT_EQ(rows[1].rfind(c.id + ",", 0), 0u) << rows[1];
    // The lot, then the time the record was made at (its own time, in a station's file).
    const std::string lotAndMade = "," + lotB + "," + c.time + "\r";
    ASSERT_GE(rows[1].size(), lotAndMade.size());
    EXPECT_EQ(rows[1].substr(rows[1].size() - lotAndMade.size()), lotAndMade) << rows[1];
}

TEST_F(CliHistory, IdEepromWriteAndUpdateAreRecorded) {
    writeIdFile();
    ASSERT_EQ(kimbx({"--sim", "id", "4660", "--id-file", path("ID.json")}).code, 0);
    ASSERT_EQ(kimbx({"--sim", "eeprom", "write", "10", "55"}).code, 0);
    const QString hex = path("kimb_fw.hex");
    ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", hex));
    const Result update = kimbx({"--sim", "update", hex});
    ASSERT_EQ(update.code, 0) << update.err;
    const std::vector<Entry> records = history();

    const Entry& id = Newest(records, "id-transfer");
    EXPECT_EQ(id.sensor, 258);
    EXPECT_EQ(id.before, (std::map<std::string, int>{{"id", 258}, {"tk", 100}}));
    EXPECT_EQ(id.after, (std::map<std::string, int>{{"id", 4660}, {"tk", 12}}));
    EXPECT_EQ(id.result, "ok");
    EXPECT_EQ(id.details.at("id-file"), path("ID.json").toStdString());

    const Entry& byte = Newest(records, "eeprom-write");
    EXPECT_EQ(byte.sensor, 4660);
    EXPECT_EQ(byte.before, (std::map<std::string, int>{{"address", 10}, {"value", 0}}));
    EXPECT_EQ(byte.after, (std::map<std::string, int>{{"address", 10}, {"value", 55}}));
    EXPECT_EQ(byte.details.at("read-back"), "yes");

    // The update: the image as programmed is the bytes of the blocks sent, 64 each.
    const Entry& programmed = Newest(records, "update");
    EXPECT_EQ(programmed.result, "ok");
    EXPECT_EQ(programmed.details.at("file"), "kimb_fw.hex");
    const std::vector<std::string> w = update.writes();
    const auto frames = std::count_if(w.begin(), w.end(), [](const std::string& f) {
        return f.size() == kBlockFrameSize * 3 - 1;
    });
    EXPECT_EQ(programmed.details.at("blocks"), std::to_string(frames));
    EXPECT_EQ(programmed.details.at("repeats"), "0");
    UpdateImage image;
    ASSERT_EQ(LoadUpdateFile(hex.toStdString(), image), UpdateFileStatus::Loaded);
    const QByteArray bytes(reinterpret_cast<const char*>(image.application().data),
                           static_cast<qsizetype>(frames * kBlockSize));
    EXPECT_EQ(programmed.details.at("sha256"),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
}

// The command's result never depends on the store: its records wait in that store's spool, and
// the next run into that store, once it answers, hands them over.
TEST_F(CliHistory, AStoreThatCannotBeWrittenNeitherFailsTheCommandNorLosesItsRecords) {
    writeFile("plain.txt", "no folder\n");
    const QString unusable = path("plain.txt") + "/history.sqlite";
    const Result r = kimbx({"--sim", "read", "--history", unusable});
    EXPECT_EQ(r.code, 0) << r.err;
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit()); // as kimbx sees it
    const std::string spool = SpoolPathFor(unusable.toStdString());
    qputenv("XDG_DATA_HOME", dataHome);
    EXPECT_NE(r.err.find("History could not be written, the record waits in the spool " + spool +
                         "\nkimbx: the history " + unusable.toStdString() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Value(r.out, "id"), "258");
    const Result reading = kimbx({"history", "--history", unusable});
    EXPECT_EQ(reading.code, 3) << reading.err;

    // A run into another store leaves them waiting for theirs.
    ASSERT_EQ(kimbx({"--sim", "read"}).code, 0);
    EXPECT_EQ(Operations(history()), (std::vector<std::string>{"readout", "connect"}));
    // Once their store can be written, the next run into it hands them over.
    ASSERT_TRUE(QFile::remove(path("plain.txt")));
    ASSERT_EQ(kimbx({"--sim", "read", "--history", unusable}).code, 0);
    EXPECT_EQ(Operations(history({"--history", unusable})),
              (std::vector<std::string>{"connect", "readout", "connect"}));
}

// A record that neither the store nor its spool takes is lost with the run: the command's own
// result stands on standard error, and the exit code is 4, whatever the operation did.
TEST_F(CliHistory, ARecordNeitherStoredNorSpooledFailsTheRunWithACodeOfItsOwn) {
    writeFile("plain.txt", "no folder\n");
    const QString unusable = path("plain.txt") + "/history.sqlite";
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit()); // as kimbx sees it
    const std::string spool = SpoolPathFor(unusable.toStdString());
    qputenv("XDG_DATA_HOME", dataHome);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(spool))); // a folder: no spool either
    const Result r = kimbx({"--sim", "read", "--history", unusable});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(Value(r.out, "id"), "258") << "the readout itself worked";
    EXPECT_NE(r.err.find("record(s) of the history could be written neither to " +
                         unusable.toStdString() + " nor to the spool " + spool),
              std::string::npos)
        << r.err;
    // A station's unit says so in its line.
    const Result station = kimbx({"--sim", "--port", "all", "read", "--history", unusable});
    EXPECT_EQ(station.code, 4) << station.err;
    EXPECT_NE(station.out.find("not recorded"), std::string::npos) << station.out;
}

TEST_F(CliHistory, RestoreSendsARecordedStateBackAndNamesItsSource) {
    const QString ini = settingsWith("ucQTmin", 40);
    ASSERT_EQ(kimbx({"--sim", "write", ini}).code, 0);
    const Entry before = Newest(history(), "readout"); // the state before the write

    const Result restored = kimbx({"--sim", "restore", QString::fromStdString(before.id)});
    ASSERT_EQ(restored.code, 0) << restored.err;
    const std::vector<std::string> w = restored.writes();
    EXPECT_NE(std::find(w.begin(), w.end(), Hex({0, 10, 10})), w.end()); // ucQTmin = 0
    EXPECT_NE(restored.err.find("The settings were transferred!"), std::string::npos);
    EXPECT_EQ(restored.err.find("the connected sensor is"), std::string::npos) << restored.err;
    EXPECT_EQ(Value(kimbx({"--sim", "read"}).out, "ucQTmin"), "0");

    const std::vector<Entry> records = history();
    const Entry& restore = Newest(records, "restore");
    EXPECT_EQ(restore.source, before.id);
    EXPECT_EQ(restore.result, "ok");
    EXPECT_EQ(restore.sensor, 258);
    EXPECT_EQ(restore.before.at("ucQTmin"), 40);
    EXPECT_EQ(restore.after, before.after);
    const std::string lines = kimbx({"history"}).out;
    EXPECT_NE(lines.find("    ucQTmin: 40 → 0\n    from the record " + before.id + "\n"),
              std::string::npos)
        << lines;

    // A replacement sensor (another ID) with a calibration of its own: nothing without
    // --to-other-sensor, and the message names both IDs.
    writeIdFile();
    ASSERT_EQ(kimbx({"--sim", "id", "4660", "--id-file", path("ID.json")}).code, 0);
    const int ownPoti = before.after.at("ucPoti0") == 77 ? 78 : 77;
    ASSERT_EQ(kimbx({"--sim", "eeprom", "write", "18", QString::number(ownPoti)}).code, 0);
    ASSERT_EQ(kimbx({"--sim", "write", settingsWith("ucQTmin", 40)}).code, 0);
    const QString id = QString::fromStdString(before.id);
    const Result refused = kimbx({"--sim", "restore", id});
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_NE(refused.err.find("the record is of the sensor 258, the connected sensor is 4660"),
              std::string::npos)
        << refused.err;
    for (const std::string& frame : refused.writes()) EXPECT_NE(frame, Hex({0, 10, 10}));
    EXPECT_EQ(Value(kimbx({"--sim", "read"}).out, "ucQTmin"), "40");

    // With it, the settings go and the replacement keeps its own calibration bytes...
    const Result replacement = kimbx({"--sim", "restore", "--to-other-sensor", id});
    EXPECT_EQ(replacement.code, 0) << replacement.err;
    std::string out = kimbx({"--sim", "read"}).out;
    EXPECT_EQ(Value(out, "ucQTmin"), "0");
    EXPECT_EQ(Value(out, "ucPoti0"), std::to_string(ownPoti));
    const Entry again = Newest(history(), "restore");
    EXPECT_EQ(again.sensor, 4660);
    EXPECT_EQ(again.source, before.id);

    // ...unless the calibration is asked for too.
    const Result whole = kimbx({"--sim", "restore", "--to-other-sensor", "--with-calibration", id});
    EXPECT_EQ(whole.code, 0) << whole.err;
    out = kimbx({"--sim", "read"}).out;
    EXPECT_EQ(Value(out, "ucPoti0"), std::to_string(before.after.at("ucPoti0")));
}

// A record made with another firmware goes only with --force; a recorded value that the
// window's control cannot hold is named, and nothing is sent.
TEST_F(CliHistory, RestoreRefusesAnotherFirmwareAndValuesTheControlsCannotHold) {
    ASSERT_EQ(kimbx({"--sim", "read"}).code, 0);
    const std::vector<Entry> records = history();
    const Entry& read = Newest(records, "readout");
    std::optional<HistoryRecord> recorded;
    {
        SqliteHistoryStore store(historyFile().toStdString());
        ASSERT_TRUE(store.open()) << store.lastError();
        recorded = store.find(read.id);
        ASSERT_TRUE(recorded);
        HistoryRecord otherFirmware = *recorded;
        otherFirmware.id = "0a0a0a0a-0000-4000-8000-000000000001";
        otherFirmware.firmware = "V9.9";
        HistoryRecord sevenCycles = *recorded;
        sevenCycles.id = "0a0a0a0a-0000-4000-8000-000000000002";
        for (auto& [name, value] : sevenCycles.after)
            if (name == "ucZyklen") value = 7;
        ASSERT_TRUE(store.append(std::vector<HistoryRecord>{otherFirmware, sevenCycles}));
    }
    const Result firmware = kimbx({"--sim", "restore", "0a0a0a0a-0000-4000-8000-000000000001"});
    EXPECT_EQ(firmware.code, 2) << firmware.err;
    EXPECT_NE(firmware.err.find("made with firmware V9.9, the connected sensor has V1.3"),
              std::string::npos)
        << firmware.err;
    auto restores = [this] {
        const std::vector<std::string> ops = Operations(history());
        return std::count(ops.begin(), ops.end(), "restore");
    };
    EXPECT_EQ(restores(), 0); // and no restore was recorded
    const Result forced =
        kimbx({"--sim", "restore", "--force", "0a0a0a0a-0000-4000-8000-000000000001"});
    EXPECT_EQ(forced.code, 0) << forced.err;

    const Result seven = kimbx({"--sim", "restore", "0a0a0a0a-0000-4000-8000-000000000002"});
    EXPECT_EQ(seven.code, 2) << seven.err;
    EXPECT_NE(seven.err.find("ucZyklen=7 cannot be held by the window's control (it would be "
                             "taken as 6)"),
              std::string::npos)
        << seven.err;
    // Commands and reads only: not one EEPROM byte was written.
    for (const std::string& frame : seven.writes())
        EXPECT_TRUE(frame.substr(3, 2) == "FF" || frame.substr(3, 2) == "FE") << frame;
    EXPECT_EQ(restores(), 1); // the forced one
}

TEST_F(CliHistory, RestoreRefusesWhatItCannotRestoreBeforeTouchingTheSensor) {
    ASSERT_EQ(kimbx({"--sim", "read"}).code, 0);
    const std::vector<Entry> records = history();
    const struct {
        std::string id;
        std::string message;
    } cases[] = {
        {"0f0f0f0f-0000-4000-8000-000000000000", "no record 0f0f0f0f-0000-4000-8000-000000000000"},
        {Newest(records, "connect").id, "(connect) holds no settings to restore"},
        {"not-a-record", "'not-a-record' is not a record id"},
    };
    for (const auto& c : cases) {
        const Result r = kimbx({"--sim", "restore", QString::fromStdString(c.id)});
        EXPECT_EQ(r.code, 2) << c.id;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(r.touchedTheLine()) << c.id;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Ids(history()), Ids(records)); // nothing was recorded either
}

// ---------------------------------------------------------------- bad input

struct BadInput {
    std::vector<std::string> args; // "@name" is a file in the test's folder
    int code;
    std::string message;
};

class CliBadInput : public Cli, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CliBadInput, IsRefusedWithOneLineAndNothingSent) {
    writeFile("plain.ini", "; no section\nucQTmin=40\n");
    writeFile("other.ini", "[OTHER]\nucQTmin=40\n");
    writeFile("empty.ini", "[KIMBX]\n");
    const std::string keys = "[KIMBX]\nucZyklen=3\nConfig=1\nucWaitACQtime=0\nucOffsetMin=1\n"
                             "ucOffsetMax=2\nucOffsetDyn=3\nucSteigungMin=4\nucSteigungMax=5\n"
                             "ucSteigungDyn=6\nucTempKompFaktor=7\n";
    writeFile("abc.ini", keys + "ucQTmin=abc\n");
    writeFile("big.ini", keys + "ucQTmin=9999\n");
    writeFile("ID.json", R"({"DATE":"x","IDS":[{"ID":4660,"TYP":"T","LEGENDE":"L"}]})");
    writeFile("fw.hex", ":00000001FF\n");
    writeFile("kimb_bad.hex", ":10000000ZZ\n");
    QDir(dir.path()).mkdir("folder.ini");
    QStringList args = {"--sim"};
    for (const std::string& a : GetParam().args)
        args << (a.rfind('@', 0) == 0 ? path(QString::fromStdString(a.substr(1)))
                                      : QString::fromStdString(a));
    const Result r = kimbx(args);
    EXPECT_EQ(r.code, GetParam().code) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(lines.back().rfind("kimbx", 0), 0u) << r.err;
    EXPECT_FALSE(r.touchedTheLine()) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err; // no password is ever told
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBadInput,
    ::testing::Values(
        BadInput{{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        BadInput{{"read", "--bogus"}, 2, "unknown option '--bogus'"},
        BadInput{{}, 2, "a command is missing"},
        BadInput{{"read", "--id-file", "x"}, 2, "belongs to kimbx id"},
        BadInput{{"--lang", "fr", "read"}, 2, "--lang takes de or en"},
        BadInput{{"write"}, 2, "missing argument"},
        BadInput{{"write", "@missing.ini"}, 3, "no such file"},
        BadInput{{"write", "@folder.ini"}, 3, "cannot be read"},
        BadInput{{"write", "@plain.ini"}, 3, "no section [KIMBX]"},
        BadInput{{"diff", "@other.ini"}, 3, "no section [KIMBX]"},
        BadInput{
            {"write", "@empty.ini"}, 3, "empty.ini: line 1: the key ucTempKompFaktor is missing"},
        BadInput{
            {"--port", "all", "write", "@abc.ini"}, 3, "abc.ini: line 12: ucQTmin=abc is not a"},
        BadInput{
            {"diff", "@big.ini"}, 3, "big.ini: line 12: ucQTmin=9999 is out of range (0..255)"},
        BadInput{{"read", "--save", "@nowhere/a.ini"}, 3, "cannot be written"},
        BadInput{{"id", "65536", "--id-file", "@ID.json"}, 2, "out of range (0..65535)"},
        BadInput{{"id", "-1", "--id-file", "@ID.json"}, 2, "out of range (0..65535)"},
        BadInput{{"id", "12a", "--id-file", "@ID.json"}, 2, "is not a sensor ID"},
        BadInput{{"id", "4660"}, 2, "--id-file FILE.json is missing"},
        BadInput{{"id", "4661", "--id-file", "@ID.json"}, 3, "is not in"},
        BadInput{{"id", "4660", "--id-file", "@none.json"}, 3, "no such file"},
        BadInput{{"eeprom", "read", "256"}, 2, "out of range (0..255)"},
        BadInput{{"eeprom", "read", "20", "10"}, 2, "lies below the first"},
        BadInput{{"eeprom", "write", "254", "1"}, 2, "can be read but not written"},
        BadInput{{"eeprom", "write", "23", "256"}, 2, "value 256 is out of range (0..255)"},
        BadInput{{"eeprom", "write", "23", "x"}, 2, "'x' is not a number"},
        BadInput{{"eeprom", "erase"}, 2, "unknown operation 'erase'"},
        BadInput{{"--port", "12345", "read"}, 2, "no adapter with the port ID 12345"},
        BadInput{{"--port", "12x", "read"}, 2, "'12x' is not a port ID"},
        BadInput{{"--port", "sim-9", "read"}, 2, "no adapter at the USB location sim-9"},
        BadInput{{"--port", "@no-tty", "read"}, 2, "is no serial device of a USB adapter"},
        BadInput{{"--port", "all", "id", "4660", "--id-file", "@ID.json"},
                 2,
                 "kimbx id: works on one sensor"},
        BadInput{{"--port", "1", "--port", "2", "eeprom", "write", "23", "1"},
                 2,
                 "kimbx eeprom write: works on one sensor"},
        BadInput{{"--port", "all", "restore", "0f0f0f0f-0000-4000-8000-000000000000"},
                 2,
                 "kimbx restore: works on one sensor"},
        BadInput{{"--port", "all", "read", "--save", "@a.ini"},
                 2,
                 "--save writes the settings of one sensor"},
        BadInput{{"update", "@fw.hex"}, 3, "the name must contain KIMB"},
        BadInput{{"update", "@kimb_bad.hex"}, 3, "refused; nothing was sent"},
        BadInput{{"update", "@kimb_none.hex"}, 3, "refused; nothing was sent"},
        BadInput{{"--trace", "@folder.ini", "read"}, 3, "cannot be written"},
        BadInput{{"history", "--history", "@folder.ini"}, 3, "cannot be read"},
        BadInput{{"restore", "0f0f0f0f-0000-4000-8000-000000000000", "--history", "@folder.ini"},
                 3,
                 "cannot be read"},
        BadInput{
            {"--history", "postgresql://kimbx:secret@dbhost/kimbx", "read"}, 2, "holds a password"},
        BadInput{{"history", "--since", "yesterday"}, 2, "'yesterday' is not an ISO 8601 date"},
        BadInput{{"history", "--sensor", "65536"}, 2, "'65536' is not a sensor ID"},
        BadInput{{"history", "--json", "--csv"}, 2, "cannot be given together"},
        BadInput{{"history", "all"}, 2, "unexpected argument 'all'"},
        BadInput{{"history", "--lot", "Los 7"}, 2, "'Los 7' is not a lot ID"},
        BadInput{{"history", "--lot="}, 2, "'' is not a lot ID"},
        BadInput{{"history", "--lot", std::string(65, '7')}, 2, "is not a lot ID (1 to 64"},
        BadInput{{"history", "--lot", "L1'; DROP TABLE records; --"}, 2, "is not a lot ID"},
        BadInput{{"history", "--lot", "Los\n7"}, 2, "'Los\\n7' is not a lot ID"},
        BadInput{{"history", "--lot"}, 2, "the option --lot needs a value"},
        BadInput{{"id", "4660", "--id-file", "@ID.json", "--lot", "L-7"},
                 2,
                 "the option --lot belongs to kimbx history or kimbx read"},
        BadInput{{"read", "--csv"}, 2, "the option --csv belongs to kimbx history"},
        BadInput{{"id", "4660", "--id-file", "@ID.json", "--json"},
                 2,
                 "the option --json belongs to kimbx read or kimbx history or kimbx write"},
        BadInput{{"restore"}, 2, "missing argument"},
        BadInput{{"restore", "12345"}, 2, "'12345' is not a record id"},
        // A word with a line break or a terminal's escape sequence stays within the error's line
        // (fuzz/corpus/options/crash_error_with_line_break).
        BadInput{{"eerit\ne", "25ite"}, 2, "unknown command 'eerit\\ne'"},
        BadInput{{"--lang", "\x1B[2J\r\x7F", "read"}, 2, "not '\\x1B[2J\\x0D\\x7F'"},
        BadInput{{"--history", "postgresql://h/db?a%0Ab=1", "read"}, 2, "does not take: a\\nb"}));

// ---------------------------------------------------------------- Ctrl-C on the real clock

// Waits until the trace holds a line with `what` (or 20 s pass).
bool WaitForTrace(const QString& trace, const std::string& what) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        for (const std::string& c : test::TraceCalls(trace.toStdString()))
            if (c.find(what) != std::string::npos) return true;
        QThread::msleep(5);
    }
    return false;
}

TEST_F(Cli, CtrlCReleasesTheSensorIntoItsOperatingMode) {
    test::ChildProcess* p = start({"--sim", "read"}, false);
    ASSERT_TRUE(WaitForTrace(tracePath(), "F0 FF EF"));
    ::kill(static_cast<pid_t>(p->processId()), SIGINT);
    const Result r = finish(p);
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; the sensor is back in its operating mode"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, ""); // no results of a read that did not end
    // Pin 2 low (reset), 500 ms, pin 2 high with pin 3 low, then the adapter is closed.
    ASSERT_GE(r.trace.size(), 7u);
    const std::vector<std::string> tail(r.trace.end() - 7, r.trace.end());
    EXPECT_EQ(tail[0], "FT_SetBitMode value=F3 mode=20");
    EXPECT_EQ(tail[1], "Sleep 500");
    EXPECT_EQ(tail[3], "FT_SetBitMode value=F7 mode=20");
    EXPECT_EQ(tail[6], "FT_Close");
}

TEST_F(Cli, CtrlCDuringAnUpdateLeavesTheSensorInItsBootLoader) {
    const QString hex = path("kimb_fw.hex");
    ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", hex));
    test::ChildProcess* p = start({"--sim", "update", hex}, false);
    ASSERT_TRUE(WaitForTrace(tracePath(), "FT_Write n=67"));
    ::kill(static_cast<pid_t>(p->processId()), SIGINT);
    const Result r = finish(p);
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(r.err.find("Device is still in update mode! Leave it by switching off!"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the sensor stays in its boot loader"), std::string::npos);
    const std::vector<std::string> w = r.writes();
    EXPECT_NE(w.back(), "FF FF"); // no end frame
    EXPECT_LT(std::count_if(w.begin(), w.end(),
                            [](const std::string& f) { return f.size() == 67 * 3 - 1; }),
              5);
    // Only the connect's reset: the pins do not touch a sensor in its boot loader.
    EXPECT_EQ(std::count(r.trace.begin(), r.trace.end(), "FT_SetBitMode value=F3 mode=20"), 1);
    EXPECT_EQ(r.trace.back(), "FT_Close");
}

// The state letter of a process (R, S, D, Z, ...) from /proc.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether a signal waits to be handled by the process (its shared or main thread's pending set).
bool SignalPending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if ((line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) &&
            line.find_first_not_of("0\t ", 7) != std::string::npos)
            return true;
    return false;
}

// Ctrl-C while kimbx waits to write its results into a pipe that nobody reads: the write goes on
// once the pipe is read, every result arrives, and the run ends as interrupted (130).
TEST_F(Cli, CtrlCWhileAWriteWaitsForAFullPipeLosesNoOutput) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    const std::string trace = tracePath().toStdString();
    const std::string data = path("data").toStdString(), config = path("config").toStdString();
    const std::string errors = path("errors.txt").toStdString();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        ::setenv("KIMBX_CLOCK", "virtual", 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::unsetenv("KIMBX_HISTORY");
        ::execl(KIMBX_CLI, KIMBX_CLI, "--sim", "--trace", trace.c_str(), "eeprom", "dump",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The 256 lines of the dump fill the pipe; kimbx sleeps in its write.
    int waiting = 0;
    for (int i = 0; i < 20000 && !(waiting >= size && ProcessState(pid) == 'S'); ++i) {
        ::ioctl(fds[0], FIONREAD, &waiting);
        QThread::msleep(1);
    }
    ASSERT_GE(waiting, size);
    ::kill(pid, SIGINT);
    // The pipe is read only once the signal has been handled, inside the waiting write.
    for (int i = 0; i < 20000 && SignalPending(pid); ++i) QThread::msleep(1);
    QThread::msleep(10);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines.back().rfind("Adr:255 ", 0), 0u) << lines.back();
    // The write was not taken for a failed one.
    const std::string err = readFile("errors.txt");
    EXPECT_EQ(err.find("could not be written"), std::string::npos) << err;
    EXPECT_NE(err.find("the sensor is back in its operating mode"), std::string::npos) << err;
}

// ---------------------------------------------------------------- a station of several ports

// A simulated station of four adapters (sim-1 .. sim-4, sensors 258 .. 261).
class CliStation : public Cli {
protected:
    CliStation() { environment.insert("KIMBX_SIM_ADAPTERS", "4"); }

    // The objects of `kimbx --json` on several ports, one per line: the units, then the summary.
    struct Station {
        std::map<std::string, std::unique_ptr<cJSON, void (*)(cJSON*)>> units; // by location
        std::unique_ptr<cJSON, void (*)(cJSON*)> summary{nullptr, &cJSON_Delete};
        std::vector<std::string> order; // the locations in the order the units ended

        const cJSON* unit(const std::string& location) const {
            const auto it = units.find(location);
            return it == units.end() ? nullptr : it->second.get();
        }
        std::string text(const std::string& location, const char* key) const {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(unit(location), key);
            return cJSON_IsString(item) ? item->valuestring : std::string("(none)");
        }
        double number(const std::string& location, const char* key) const {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(unit(location), key);
            return cJSON_IsNumber(item) ? item->valuedouble : -1;
        }
        double total(const char* key) const {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(
                cJSON_GetObjectItemCaseSensitive(summary.get(), "summary"), key);
            return cJSON_IsNumber(item) ? item->valuedouble : -1;
        }
    };
    static Station Parse(const std::string& out) {
        Station st;
        for (const std::string& line : Lines(out)) {
            std::unique_ptr<cJSON, void (*)(cJSON*)> j(cJSON_Parse(line.c_str()), &cJSON_Delete);
            EXPECT_TRUE(j) << "no JSON line: " << line;
            if (!j) continue;
            if (cJSON_GetObjectItemCaseSensitive(j.get(), "summary")) {
                st.summary = std::move(j);
                continue;
            }
            const cJSON* location = cJSON_GetObjectItemCaseSensitive(j.get(), "location");
            EXPECT_TRUE(cJSON_IsString(location)) << line;
            if (!cJSON_IsString(location)) continue;
            st.order.push_back(location->valuestring);
            st.units.emplace(location->valuestring, std::move(j));
        }
        EXPECT_TRUE(st.summary) << out;
        return st;
    }
};

// A simulated line plays a line's units: one whose readout reports a value outside the limits,
// and a factory firmware older than the article's.
TEST_F(CliStation, ASimulatedLineForcesLiveValuesAndSetsItsFactoryFirmware) {
    environment.insert("KIMBX_SIM_FAULTS", "2=live:uiSumme=2000,3=live:uiNothing=1");
    environment.insert("KIMBX_SIM_FIRMWARE", "1.2");
    for (const char* port : {"sim-1", "sim-2"}) {
        SCOPED_TRACE(port);
        const Result r = kimbx({"--sim", "--port", port, "read", "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        cJSON* doc = cJSON_Parse(r.out.c_str());
        ASSERT_NE(doc, nullptr) << r.out;
        const cJSON* live = cJSON_GetObjectItemCaseSensitive(doc, "live");
        const int sum = cJSON_GetObjectItemCaseSensitive(live, "uiSumme")->valueint;
        EXPECT_EQ(sum == 2000, std::string(port) == "sim-2") << sum;
        const cJSON* identity = cJSON_GetObjectItemCaseSensitive(doc, "identity");
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(identity, "firmware")->valuestring, "V1.2");
        cJSON_Delete(doc);
        EXPECT_NE(r.err.find("'3=live:uiNothing=1' names no live field and value; ignored"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(CliStation, WriteGoesToEveryPortAtOnceAndDiffChecksTheLotAgainstOneFile) {
    const QString golden = path("golden.ini");
    ASSERT_EQ(kimbx({"--sim", "--port", "sim-1", "read", "--save", golden}).code, 0);
    IniFile file;
    ASSERT_TRUE(file.load(golden.toStdString()));
    file.setString("KIMBX", "ucZyklen", "5");
    ASSERT_TRUE(file.save(golden.toStdString()));

    // The lot differs from the approved file in one field on every unit.
    const Result before = kimbx({"--sim", "--port", "all", "diff", golden});
    EXPECT_EQ(before.code, 1) << before.err;
    const std::vector<std::string> lines = Lines(before.out);
    ASSERT_EQ(lines.size(), 4u * 2 + 1) << before.out;
    for (int k = 1; k <= 4; ++k) {
        const std::string location = "sim-" + std::to_string(k);
        const auto head = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("location " + location + " ") != std::string::npos;
        });
        ASSERT_NE(head, lines.end()) << before.out;
        EXPECT_NE(head->find("  sensor " + std::to_string(257 + k) + "  differs  "),
                  std::string::npos)
            << *head;
        EXPECT_EQ(*(head + 1), "    ucZyklen           sensor=3 file=5");
    }
    EXPECT_EQ(lines.back().rfind("ports 4, ok 0, failed 4, wall ", 0), 0u) << lines.back();
    EXPECT_EQ(before.err.find("\033["), std::string::npos); // no progress without a terminal
    EXPECT_EQ(Lines(before.err).front(), "File: V2.50");    // in the run's language

    const Result written = kimbx({"--sim", "--port", "all", "--json", "write", golden});
    EXPECT_EQ(written.code, 0) << written.err;
    const Station w = Parse(written.out);
    ASSERT_EQ(w.units.size(), 4u);
    EXPECT_EQ(w.total("ports"), 4);
    EXPECT_EQ(w.total("ok"), 4);
    EXPECT_EQ(w.total("failed"), 0);
    for (int k = 1; k <= 4; ++k) {
        const std::string location = "sim-" + std::to_string(k);
        EXPECT_EQ(w.text(location, "result"), "ok");
        EXPECT_EQ(w.number(location, "sensor"), 257 + k);
        EXPECT_EQ(w.number(location, "port"), double(kSimPortId + k - 1));
        EXPECT_EQ(w.text(location, "serial"), k == 1 ? "KIMBXSIM" : "KIMBXSIM" + std::to_string(k));
        // The ports ran side by side: the lot took no longer than its slowest unit.
        EXPECT_LE(w.number(location, "seconds"), w.total("wall_seconds"));
    }
    double slowest = 0;
    for (const auto& [location, unit] : w.units)
        slowest = std::max(slowest, w.number(location, "seconds"));
    EXPECT_LE(w.total("wall_seconds"), slowest + 0.11);

    // Every unit recorded its own connect and send, all of them under the run's one lot.
    const cJSON* lot = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(w.summary.get(), "summary"), "lot");
    ASSERT_TRUE(cJSON_IsString(lot));
    const Result lotRecords = kimbx({"history", "--lot", lot->valuestring, "--json"});
    ASSERT_EQ(lotRecords.code, 0) << lotRecords.err;
    std::unique_ptr<cJSON, void (*)(cJSON*)> records(cJSON_Parse(lotRecords.out.c_str()),
                                                     &cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(records.get())) << lotRecords.out;
    std::map<int, std::vector<std::string>> operations; // by sensor
    const cJSON* record = nullptr;
    const std::string fileSha =
        QCryptographicHash::hash(QByteArray::fromStdString(readFile("golden.ini")),
                                 QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    cJSON_ArrayForEach(record, records.get()) {
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(record, "lot")->valuestring,
                     lot->valuestring);
        const int sensor = cJSON_GetObjectItemCaseSensitive(record, "sensor")->valueint;
        const std::string operation =
            cJSON_GetObjectItemCaseSensitive(record, "operation")->valuestring;
        operations[sensor].push_back(operation);
        // Each record names its slot; a write's its settings file and the file's SHA-256.
        const cJSON* details = cJSON_GetObjectItemCaseSensitive(record, "details");
        auto detail = [&](const char* key) {
            const cJSON* d = cJSON_GetObjectItemCaseSensitive(details, key);
            return cJSON_IsString(d) ? std::string(d->valuestring) : std::string("(none)");
        };
        EXPECT_EQ(detail("location"), "sim-" + std::to_string(sensor - 257)) << operation;
        if (operation == "send") {
            EXPECT_EQ(detail("settings-file"), golden.toStdString());
            EXPECT_EQ(detail("sha256"), fileSha);
        }
    }
    ASSERT_EQ(operations.size(), 4u) << lotRecords.out;
    for (const auto& [sensor, ops] : operations) {
        EXPECT_GE(sensor, 258);
        EXPECT_LE(sensor, 261);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "connect"), 1) << sensor;
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "send"), 1) << sensor;
    }
    // The diff before was a run of its own, with its own lot.
    const Result all = kimbx({"history", "--json"});
    std::unique_ptr<cJSON, void (*)(cJSON*)> every(cJSON_Parse(all.out.c_str()), &cJSON_Delete);
    EXPECT_GT(cJSON_GetArraySize(every.get()), cJSON_GetArraySize(records.get()));

    // A second command joins the lot with --lot; its diff is recorded.
    const Result after =
        kimbx({"--sim", "--port", "all", "--json", "--lot", lot->valuestring, "diff", golden});
    EXPECT_EQ(after.code, 0) << after.err;
    const Result diffs = kimbx({"history", "--lot", lot->valuestring, "--json", "--limit", "100"});
    std::unique_ptr<cJSON, void (*)(cJSON*)> joined(cJSON_Parse(diffs.out.c_str()), &cJSON_Delete);
    int diffRecords = 0;
    cJSON_ArrayForEach(record, joined.get()) {
        if (std::string(cJSON_GetObjectItemCaseSensitive(record, "operation")->valuestring) !=
            "diff")
            continue;
        ++diffRecords;
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(record, "result")->valuestring, "ok");
        const cJSON* details = cJSON_GetObjectItemCaseSensitive(record, "details");
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(details, "differences")->valuestring, "none");
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(details, "sha256")->valuestring, fileSha);
    }
    EXPECT_EQ(diffRecords, 4) << diffs.out;
    // The diff before, in a lot of its own, found the field that differed on each.
    const Result differed = kimbx({"history", "--json"});
    std::size_t found = 0;
    for (std::size_t at = differed.out.find("\"ucZyklen: sensor 3, file 5\"");
         at != std::string::npos; at = differed.out.find("\"ucZyklen: sensor 3, file 5\"", at + 1))
        ++found;
    EXPECT_EQ(found, 4u) << differed.out;
    const Station d = Parse(after.out);
    for (int k = 1; k <= 4; ++k) {
        const cJSON* differences =
            cJSON_GetObjectItemCaseSensitive(d.unit("sim-" + std::to_string(k)), "differences");
        ASSERT_TRUE(cJSON_IsArray(differences));
        EXPECT_EQ(cJSON_GetArraySize(differences), 0);
    }
}

TEST_F(CliStation, AFailingPortEndsAloneWhereItStoppedAndTheOthersFinishAsIfAlone) {
    const QString hex = path("kimb_fw.hex");
    ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", hex));
    // One sensor on its own, for comparison.
    const Result alone = kimbx({"--sim", "--port", "sim-1", "--json", "update", hex});
    ASSERT_EQ(alone.code, 0) << alone.err;
    const Station one = Parse(alone.out);

    // No sensor behind the second adapter, the third refuses block 5, the fourth is pulled out
    // after block 20.
    environment.insert("KIMBX_SIM_FAULTS", "2=no-sensor,3=refuse-block:5,4=unplug-at-block:20");
    const Result r = kimbx({"--sim", "--port", "all", "--json", "update", hex});
    EXPECT_EQ(r.code, 1) << r.err;
    const Station st = Parse(r.out);
    ASSERT_EQ(st.units.size(), 4u) << r.out;
    EXPECT_EQ(st.text("sim-1", "result"), "ok");
    EXPECT_EQ(st.number("sim-1", "seconds"), one.number("sim-1", "seconds"));
    EXPECT_EQ(st.text("sim-1", "stopped_at"), "(none)");
    const std::map<std::string, std::pair<std::string, std::string>> stopped = {
        {"sim-2", {"connecting", "no sensor answered"}},
        {"sim-3", {"programming 5/", "the block 5 was refused"}},
        {"sim-4", {"programming 20/", "the adapter is gone"}}};
    for (const auto& [location, at] : stopped) {
        const auto& [where, cause] = at;
        EXPECT_EQ(st.text(location, "cause"), cause) << location;
        EXPECT_EQ(st.text(location, "result"), "failed") << location;
        EXPECT_EQ(st.number(location, "exit"), 1) << location;
        EXPECT_EQ(st.text(location, "stopped_at").rfind(where, 0), 0u)
            << location << ": " << st.text(location, "stopped_at");
    }
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(st.unit("sim-2"), "sensor")));
    EXPECT_EQ(st.total("ok"), 1);
    EXPECT_EQ(st.total("failed"), 3);
    // The messages name their port; the good port's update ended as it does alone.
    EXPECT_NE(r.err.find("sim-1: Programming successfully! \nsim-1: Please, anew connect!"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sim-4: Device is still in update mode!"), std::string::npos) << r.err;
    // Every message in the run's language, the boot loader's unknown answer too.
    EXPECT_NE(r.err.find("sim-4: Error: Unknown block answer"), std::string::npos) << r.err;
    for (const char* german : {"Unbekannte", "Fehler", "Gerät", "Datei"})
        EXPECT_EQ(r.err.find(german), std::string::npos) << german << "\n" << r.err;
    EXPECT_NE(r.err.find("sim-2: kimbx: the sensor did not answer as it should"),
              std::string::npos);
    // A failed update's record names the block it reached and why it stopped.
    const Result records = kimbx({"history", "--json"});
    std::unique_ptr<cJSON, void (*)(cJSON*)> list(cJSON_Parse(records.out.c_str()), &cJSON_Delete);
    std::map<int, std::pair<std::string, std::string>> updates; // sensor -> where, why
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, list.get()) {
        if (std::string(cJSON_GetObjectItemCaseSensitive(record, "operation")->valuestring) !=
                "update" ||
            std::string(cJSON_GetObjectItemCaseSensitive(record, "result")->valuestring) !=
                "failed")
            continue;
        const cJSON* details = cJSON_GetObjectItemCaseSensitive(record, "details");
        updates[cJSON_GetObjectItemCaseSensitive(record, "sensor")->valueint] = {
            cJSON_GetObjectItemCaseSensitive(details, "stopped-at")->valuestring,
            cJSON_GetObjectItemCaseSensitive(details, "stopped")->valuestring};
    }
    const std::map<int, std::pair<std::string, std::string>> expected = {
        {260, {"block 5 of 232", "the block 5 was refused"}},
        {261, {"block 20 of 232", "the adapter is gone"}}};
    EXPECT_EQ(updates, expected) << records.out;
}

TEST_F(CliStation, AnExceptionInAPortsThreadEndsThatPortAloneAsAnError) {
    environment.insert("KIMBX_SIM_FAULTS", "3=driver-exception,2=open-fails");
    const Result r = kimbx({"--sim", "--port", "all", "--json", "read"});
    EXPECT_EQ(r.code, 1) << r.err;
    const Station st = Parse(r.out);
    ASSERT_EQ(st.units.size(), 4u) << r.out;
    for (const char* location : {"sim-1", "sim-4"})
        EXPECT_EQ(st.text(location, "result"), "ok") << location;
    EXPECT_EQ(st.text("sim-2", "result"), "failed");
    EXPECT_EQ(st.text("sim-2", "cause"), "the adapter cannot be opened");
    EXPECT_EQ(st.text("sim-3", "result"), "error");
    EXPECT_EQ(st.text("sim-3", "cause"), "internal error: the simulated driver failed on opening");
    EXPECT_EQ(st.text("sim-3", "stopped_at"), "connecting");
    EXPECT_EQ(st.total("ok"), 2);
    EXPECT_NE(r.err.find("sim-3: kimbx: internal error: the simulated driver failed on opening; "
                         "this port stops here"),
              std::string::npos)
        << r.err;
}

TEST_F(CliStation, Edges) {
    // No adapter at all: the JSON summary all the same (the real backend finds none here).
    const Result none = kimbx({"--port", "all", "--json", "read"});
    EXPECT_EQ(none.code, 1) << none.err;
    const Station empty = Parse(none.out);
    EXPECT_TRUE(empty.units.empty());
    EXPECT_EQ(empty.total("ports"), 0);
    EXPECT_EQ(empty.total("exit"), 1);

    // One port named by its location and by its ID runs once, as when it is named once.
    const Result once = kimbx({"--sim", "--port", "sim-2", "eeprom", "read", "200", "201"});
    const Result twice = kimbx({"--sim", "--port", "sim-2", "--port",
                                QString::number(kSimPortId + 1), "eeprom", "read", "200", "201"});
    EXPECT_EQ(twice.code, 0) << twice.err;
    EXPECT_EQ(twice.out, once.out);
    EXPECT_EQ(twice.err, once.err);
    EXPECT_EQ(twice.writes(), once.writes());

    // A record that neither the store nor its spool takes fails its unit, and says why.
    {
        environment["XDG_DATA_HOME"] = "/proc/self/nowhere"; // no folder can be made there
        const Result lost = kimbx({"--sim", "--port", "sim-1", "--port", "sim-2", "--json",
                                   "--history", "/proc/self/nowhere/h.sqlite", "read"});
        environment.remove("XDG_DATA_HOME");
        EXPECT_EQ(lost.code, 4) << lost.err; // a code of its own: not recorded
        const Station st = Parse(lost.out);
        ASSERT_EQ(st.units.size(), 2u) << lost.out;
        for (const char* location : {"sim-1", "sim-2"}) {
            EXPECT_EQ(st.text(location, "result"), "not recorded") << location;
            EXPECT_EQ(st.text(location, "cause").rfind("history: ", 0), 0u)
                << st.text(location, "cause");
        }
    }

    // A station's trace names the port of each line.
    const Result station =
        kimbx({"--sim", "--port", "sim-1", "--port", "sim-3", "eeprom", "read", "200"});
    ASSERT_EQ(station.code, 0) << station.err;
    std::map<std::string, int> opened; // by port
    for (const std::string& call : station.trace)
        if (call.find("] FT_Open index=") != std::string::npos)
            ++opened[call.substr(0, call.find(']') + 1)];
    EXPECT_EQ(opened, (std::map<std::string, int>{{"[sim-1]", 1}, {"[sim-3]", 1}}));
    EXPECT_TRUE(std::any_of(station.trace.begin(), station.trace.end(), [](const std::string& c) {
        return c.rfind("[sim-3] FT_Write n=3 written=3 : C8 FE C6", 0) == 0;
    }));
}

TEST_F(CliStation, EachSensorKeepsItsOwnMemoryAndTwoWithOneIdAreBothReported) {
    // The second sensor takes the first one's ID (258 = 0x0102) byte by byte.
    ASSERT_EQ(kimbx({"--sim", "--port", "sim-2", "eeprom", "write", "200", "1"}).code, 0);
    ASSERT_EQ(kimbx({"--sim", "--port", "sim-2", "eeprom", "write", "201", "2"}).code, 0);
    EXPECT_TRUE(QFile::exists(path("data/quendel-electronic/KIMBX/sim-sensor-2.eeprom")));

    // Ports by location and by ID, in the order given, each once.
    const Result r = kimbx({"--sim", "--port", "sim-3", "--port", "sim-2", "--port",
                            std::to_string(kSimPortId).c_str(), "--port", "sim-3", "--json",
                            "eeprom", "read", "200", "201"});
    EXPECT_EQ(r.code, 1) << r.err;
    const Station st = Parse(r.out);
    ASSERT_EQ(st.units.size(), 3u) << r.out;
    EXPECT_EQ(st.number("sim-3", "sensor"), 260);
    EXPECT_EQ(st.number("sim-2", "sensor"), 258);
    EXPECT_EQ(st.number("sim-1", "sensor"), 258);
    for (const char* location : {"sim-1", "sim-2", "sim-3"})
        EXPECT_EQ(st.text(location, "result"), "ok") << location;
    // Whichever of the two ended last names the other.
    const std::string later = std::find(st.order.begin(), st.order.end(), "sim-1") >
                                      std::find(st.order.begin(), st.order.end(), "sim-2")
                                  ? "sim-1"
                                  : "sim-2";
    const cJSON* same = cJSON_GetObjectItemCaseSensitive(st.unit(later), "same_sensor_id_as");
    ASSERT_TRUE(cJSON_IsArray(same)) << r.out;
    EXPECT_EQ(cJSON_GetArraySize(same), 1);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(st.unit("sim-3"), "same_sensor_id_as"), nullptr);
    const cJSON* ids = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(st.summary.get(), "summary"), "duplicate_sensor_ids");
    ASSERT_EQ(cJSON_GetArraySize(ids), 1);
    EXPECT_EQ(cJSON_GetArrayItem(ids, 0)->valueint, 258);
    EXPECT_NE(r.err.find("kimbx: the sensor ID 258 answered on 2 ports: sim-2, sim-1"),
              std::string::npos)
        << r.err;
    // Each sensor's own EEPROM: the third kept its factory ID.
    const cJSON* output = cJSON_GetObjectItemCaseSensitive(st.unit("sim-3"), "output");
    ASSERT_EQ(cJSON_GetArraySize(output), 2);
    EXPECT_STREQ(cJSON_GetArrayItem(output, 1)->valuestring, "Adr:201 -> 0x04 (4)");
}

// Ctrl-C twice on the real clock while one sensor is in its update and another has ended: the
// ended unit reports its own result, the running one where it stopped and the state its sensor is
// in, and both have their records and the run its summary.
TEST_F(CliStation, TwoCtrlCsStillWriteEveryRecordAndTheSummary) {
    const QString hex = path("kimb_fw.hex");
    ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", hex));
    environment.insert("KIMBX_SIM_FAULTS", "2=refuse-block:0");
    test::ChildProcess* p =
        start({"--sim", "--port", "sim-1", "--port", "sim-2", "--json", "update", hex}, false);
    // Wait until sim-2 has ended (its result is out) while sim-1 sends its blocks.
    std::string out;
    while (out.find("\"location\":\"sim-2\"") == std::string::npos && p->waitForReadyRead(20000))
        out += p->readAllStandardOutput().toStdString();
    ASSERT_NE(out.find("\"location\":\"sim-2\""), std::string::npos) << out;
    ASSERT_TRUE(WaitForTrace(tracePath(), "FT_Write n=67"));
    const auto pid = static_cast<pid_t>(p->processId());
    ::kill(pid, SIGINT);
    for (int i = 0; i < 20000 && SignalPending(pid); ++i) QThread::msleep(1);
    ::kill(pid, SIGINT); // the second, once the first has been handled
    Result r = finish(p);
    r.out = out + r.out;
    EXPECT_EQ(r.code, 130) << r.err;
    const Station st = Parse(r.out);
    ASSERT_EQ(st.units.size(), 2u) << r.out;
    EXPECT_EQ(st.text("sim-2", "result"), "failed");
    EXPECT_EQ(st.text("sim-2", "cause"), "the block 0 was refused");
    EXPECT_EQ(st.text("sim-1", "result"), "interrupted");
    EXPECT_EQ(st.text("sim-1", "cause"),
              "interrupted by Ctrl-C; the sensor stays in its boot loader until it is switched "
              "off or updated again");
    EXPECT_EQ(st.total("ports"), 2);
    EXPECT_NE(r.err.find("kimbx: stopping at once"), std::string::npos) << r.err;
    // Both updates are recorded under the run's lot: the refused one failed, the other cancelled.
    const cJSON* lot = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(st.summary.get(), "summary"), "lot");
    ASSERT_TRUE(cJSON_IsString(lot));
    const Result records = kimbx({"history", "--lot", lot->valuestring, "--json"});
    std::unique_ptr<cJSON, void (*)(cJSON*)> list(cJSON_Parse(records.out.c_str()), &cJSON_Delete);
    std::map<int, std::string> updates; // sensor -> result
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, list.get()) {
        if (std::string(cJSON_GetObjectItemCaseSensitive(record, "operation")->valuestring) ==
            "update")
            updates[cJSON_GetObjectItemCaseSensitive(record, "sensor")->valueint] =
                cJSON_GetObjectItemCaseSensitive(record, "result")->valuestring;
    }
    EXPECT_EQ(updates, (std::map<int, std::string>{{258, "cancelled"}, {259, "failed"}}))
        << records.out;
}

// Ctrl-C once the send's 24 bytes have been written, during its checking readout: the send
// ends (nothing is stopped inside a readout) and the unit's result is the send's own.
TEST_F(CliStation, AnOperationThatEndedBeforeCtrlCReportsItsOwnResult) {
    const QString golden = path("golden.ini");
    ASSERT_EQ(kimbx({"--sim", "--port", "sim-1", "read", "--save", golden}).code, 0);
    test::ChildProcess* p = start({"--sim", "--port", "sim-1", "--json", "write", golden}, false);
    // The connect's readout, then the send's checking readout.
    QElapsedTimer t;
    t.start();
    for (;;) {
        const std::vector<std::string> calls = test::TraceCalls(tracePath().toStdString());
        if (std::count(calls.begin(), calls.end(), "[sim-1] FT_Write n=3 written=3 : ED FF EC") >=
            2)
            break;
        ASSERT_LT(t.elapsed(), 20000) << "no checking readout";
        QThread::msleep(5);
    }
    ::kill(static_cast<pid_t>(p->processId()), SIGINT);
    const Result r = finish(p);
    EXPECT_EQ(r.code, 130) << r.err; // the run was interrupted
    const Station st = Parse(r.out);
    EXPECT_EQ(st.text("sim-1", "result"), "ok") << r.out;
    EXPECT_EQ(st.text("sim-1", "cause"), "(none)");
    EXPECT_NE(r.err.find("sim-1: kimbx: Ctrl-C came once the operation had ended; the sensor is "
                         "back in its operating mode"),
              std::string::npos)
        << r.err;
}

// Runs kimbx with its standard output and error on a terminal (a pseudo-terminal); all it
// wrote there, and its exit code.
std::pair<std::string, int> OnTerminal(const QStringList& args,
                                       const std::map<std::string, std::string>& environment,
                                       unsigned short rows = 24, unsigned short columns = 80) {
    int master = -1;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> words = {KIMBX_CLI};
        for (const QString& a : args) words.push_back(a.toStdString());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(KIMBX_CLI, argv.data());
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break; // EIO once the program has ended
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {seen, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The board's lines as a terminal got them: the text before each "erase to the end of the line"
// back to the line's start (without the escapes before it), and the line counts the cursor went
// up by.
struct DrawnBoard {
    std::vector<std::string> lines;
    std::vector<int> ups;
};
DrawnBoard BoardSeen(const std::string& seen) {
    DrawnBoard b;
    for (std::size_t at = seen.find("\033[K"); at != std::string::npos;
         at = seen.find("\033[K", at + 1)) {
        std::size_t from = seen.find_last_of('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        const std::size_t erased = seen.rfind("\033[J", at);
        if (erased != std::string::npos && erased >= from) from = erased + 3;
        // The line as it shows: without the cursor's moves and erases written before it.
        b.lines.push_back(std::regex_replace(seen.substr(from, at - from),
                                             std::regex("\033\\[[0-9;]*[A-Za-z]|\r"), ""));
    }
    for (std::size_t at = seen.find("\033["); at != std::string::npos;
         at = seen.find("\033[", at + 1)) {
        const std::size_t end = seen.find_first_not_of("0123456789", at + 2);
        if (end != std::string::npos && seen[end] == 'A')
            b.ups.push_back(std::stoi(seen.substr(at + 2, end - at - 2)));
    }
    return b;
}

TEST_F(CliStation, OnATerminalEachPortHasALineRedrawnInPlace) {
    const QString hex = path("kimb_fw.hex");
    ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex", hex));
    const auto [seen, code] =
        OnTerminal({"--sim", "--port", "sim-1", "--port", "sim-2", "update", hex},
                   {{"KIMBX_CLOCK", "virtual"},
                    {"KIMBX_SIM_ADAPTERS", "2"},
                    {"XDG_CONFIG_HOME", path("config").toStdString()},
                    {"XDG_DATA_HOME", path("data").toStdString()}});
    EXPECT_EQ(code, 0) << seen;
    // The two lines go up and are drawn again with each port's step.
    EXPECT_NE(seen.find("\033[2A\r\033[J"), std::string::npos);
    const DrawnBoard board = BoardSeen(seen);
    for (const int up : board.ups) EXPECT_EQ(up, 2);
    for (const char* name : {"sim-1", "sim-2"})
        EXPECT_TRUE(std::any_of(board.lines.begin(), board.lines.end(), [&](const std::string& l) {
            return l.rfind(std::string(name) + "          programming ", 0) == 0 &&
                   l.find("/232") != std::string::npos;
        })) << name;
    // The results and the summary stand below, and no line is left behind them.
    const std::size_t summary = seen.find("ports 2, ok 2, failed 0, wall ");
    ASSERT_NE(summary, std::string::npos) << seen;
    EXPECT_EQ(seen.find("\033[K", summary), std::string::npos);
}

// What a terminal of that size keeps of the bytes: its screen, and the lines that scrolled off
// its top into the scrollback. Enough of a terminal for the board, as tmux keeps it: text (a
// character a cell, wrapping at the right edge), CR, LF, cursor up (ESC [ n A), erase below
// (ESC [ J; from the first cell the screen goes into the scrollback), erase to the end of the
// line (ESC [ K); other escapes are passed over.
struct Screen {
    int rows, columns;
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> scrollback;
    int row = 0, column = 0;

    Screen(int r, int c) : rows(r), columns(c), cells(static_cast<std::size_t>(r), Blank(c)) {}
    static std::vector<std::string> Blank(int c) {
        return std::vector<std::string>(static_cast<std::size_t>(c), " ");
    }
    static std::string Text(const std::vector<std::string>& line) {
        std::string text;
        for (const std::string& cell : line) text += cell;
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    void lineFeed() {
        if (++row < rows) return;
        scrollback.push_back(Text(cells.front()));
        cells.erase(cells.begin());
        cells.push_back(Blank(columns));
        row = rows - 1;
    }
    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end])))
                    ++end;
                if (end >= bytes.size()) return;
                const std::string number = bytes.substr(i + 2, end - i - 2);
                const int n = number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))
                                  ? 1
                                  : std::stoi(number);
                switch (bytes[end]) {
                case 'A':
                    row = std::max(0, row - n);
                    break;
                case 'K':
                    for (int k = std::min(column, columns); k < columns; ++k) cells[row][k] = " ";
                    break;
                case 'J':
                    // From the screen's first cell: the whole screen, which tmux scrolls into
                    // its scrollback first (its scroll-on-clear), up to its last line in use.
                    if (row == 0 && column == 0) {
                        int used = 0;
                        for (int r = 0; r < rows; ++r)
                            if (!Text(cells[r]).empty()) used = r + 1;
                        for (int r = 0; r < used; ++r) scrollback.push_back(Text(cells[r]));
                    }
                    for (int k = std::min(column, columns); k < columns; ++k) cells[row][k] = " ";
                    for (int r = row + 1; r < rows; ++r) cells[r] = Blank(columns);
                    break;
                default:
                    break;
                }
                i = end;
            } else if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                lineFeed();
            } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
                if (column > 0) cells[row][column - 1] += c; // a character's continuation
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                if (column >= columns) { // the line was full: the character goes on the next
                    column = 0;
                    lineFeed();
                }
                cells[row][column++] = std::string(1, c);
            }
        }
    }
};

// More ports than the terminal has rows, and fewer columns than a line needs: the board keeps to
// the screen (one row free), each line cut to the width, the rest of the ports condensed. The
// messages of the ports go through the board's writer too: on a terminal of 80x24 they leave at
// most a screenful in its scrollback beyond the results, and never a copy of the board.
TEST_F(CliStation, TheBoardFitsASmallTerminal) {
    environment["KIMBX_SIM_ADAPTERS"] = "32";
    const QString golden = path("golden.ini");
    ASSERT_EQ(kimbx({"--sim", "--port", "sim-1", "read", "--save", golden}).code, 0);
    const auto [seen, code] = OnTerminal({"--sim", "--port", "all", "diff", golden},
                                         {{"KIMBX_CLOCK", "virtual"},
                                          {"KIMBX_SIM_ADAPTERS", "32"},
                                          {"XDG_CONFIG_HOME", path("config").toStdString()},
                                          {"XDG_DATA_HOME", path("data").toStdString()}},
                                         10, 40);
    EXPECT_EQ(code, 0) << seen;
    const DrawnBoard board = BoardSeen(seen);
    ASSERT_FALSE(board.lines.empty()) << seen;
    for (const std::string& line : board.lines) EXPECT_LE(line.size(), 39u) << line;
    ASSERT_FALSE(board.ups.empty());
    for (const int up : board.ups) EXPECT_EQ(up, 9);
    EXPECT_TRUE(std::any_of(board.lines.begin(), board.lines.end(),
                            [](const std::string& l) { return l.rfind("+24 more: ", 0) == 0; }));
    EXPECT_NE(seen.find("ports 32, ok 32, failed 0"), std::string::npos) << seen;

    const std::string log = path("data/quendel-electronic/KIMBX/station.log").toStdString();
    QFile::remove(QString::fromStdString(log)); // the lines of the run on the small terminal
    const auto [full, fullCode] = OnTerminal({"--sim", "--port", "all", "diff", golden},
                                             {{"KIMBX_CLOCK", "virtual"},
                                              {"KIMBX_SIM_ADAPTERS", "32"},
                                              {"XDG_CONFIG_HOME", path("config").toStdString()},
                                              {"XDG_DATA_HOME", path("data").toStdString()}},
                                             24, 80);
    EXPECT_EQ(fullCode, 0) << full;
    Screen screen(24, 80);
    screen.feed(full);
    // The messages the ports said: one at least from each.
    int messages = 0;
    for (int port = 1; port <= 32; ++port)
        if (full.find("sim-" + std::to_string(port) + ": ") != std::string::npos) ++messages;
    EXPECT_EQ(messages, 32) << full;
    std::vector<std::string> beyond; // what the scrollback holds but results and the summary
    for (const std::string& line : screen.scrollback) {
        EXPECT_FALSE(std::regex_search(line, std::regex("^(sim-[0-9]+ +[a-z]|\\+[0-9]+ more: )")))
            << "a port's line of the board in the scrollback: " << line;
        if (line.rfind("port ", 0) != 0 && line.rfind("    ", 0) != 0 &&
            line.rfind("ports 32, ", 0) != 0 && !line.empty())
            beyond.push_back(line);
    }
    EXPECT_LE(beyond.size(), 24u) << screen.scrollback.size() << " lines in the scrollback";
    std::string all;
    for (const std::string& line : screen.scrollback) all += line + "\n";
    for (const auto& line : screen.cells) all += Screen::Text(line) + "\n";
    for (int port = 1; port <= 32; ++port)
        EXPECT_NE(all.find("sim-" + std::to_string(port) + "  "), std::string::npos)
            << "the result of sim-" << port << " stands in the terminal:\n"
            << all;
    EXPECT_NE(all.find("ports 32, ok 32, failed 0"), std::string::npos) << all;
    // What did not scroll away is in the station's log, and the terminal says so.
    std::string logged;
    ASSERT_EQ(ReadRegularFile(log, logged), FileRead::Ok);
    const auto lines = std::count(logged.begin(), logged.end(), '\n');
    EXPECT_GT(lines, 0);
    EXPECT_NE(full.find("kimbx: " + std::to_string(lines) +
                        " message line(s) beyond a screenful are only in " + log),
              std::string::npos)
        << full;
}

// The window over a simulated station, as the program builds it from the environment: its port
// search lists every adapter, and it talks to the one chosen, one sensor at a time.
TEST_F(CliAndWindow, TheWindowsPortSearchListsTheSimulatedStation) {
    qputenv("KIMBX_ADAPTER", "sim");
    qputenv("KIMBX_SIM_ADAPTERS", "3");
    qputenv("KIMBX_SIM_EEPROM", path("station.eeprom").toLocal8Bit());
    RuntimeOptions options = RuntimeOptions::FromEnvironment();
    qunsetenv("KIMBX_ADAPTER");
    qunsetenv("KIMBX_SIM_ADAPTERS");
    qunsetenv("KIMBX_SIM_EEPROM");
    options.virtualClock = true;
    {
        Runtime runtime(options);
        windows = std::make_unique<Windows>(ProgramServices(runtime, dialogs));
        form = &windows->form1;
        form->show();
        QCoreApplication::processEvents();
        form->bbSearchComClick();
        QStringList listed;
        for (int i = 0; i < form->ui->cbCom->count(); ++i) listed << form->ui->cbCom->itemText(i);
        EXPECT_EQ(listed, (QStringList{QString::number(kSimPortId), QString::number(kSimPortId + 1),
                                       QString::number(kSimPortId + 2)}));
        form->ui->cbCom->setCurrentIndex(2);
        emit form->ui->cbCom->activated(2); // as the technician's choice
        form->bbConnectClick();
        EXPECT_EQ(form->ui->lblHWID->text(), "260");
        // A new search finds it again and keeps it chosen.
        form->bbSearchComClick();
        EXPECT_EQ(form->ui->cbCom->currentText(), QString::number(kSimPortId + 2));
        form->bbConnectClick();
        EXPECT_EQ(form->ui->lblHWID->text(), "260");
        // A change in the window stays with that sensor, in its own memory file.
        auto& sim = static_cast<sim::SimFtdi&>(*runtime.driver);
        sim.adapter(2).sensor.eeprom()[10] = 44;
        windows.reset();
        form = nullptr;
    }
    EXPECT_TRUE(QFile::exists(path("station-3.eeprom")));
    EXPECT_FALSE(QFile::exists(path("station-2.eeprom"))); // nothing changed there
    environment["KIMBX_SIM_EEPROM"] = path("station.eeprom");
    environment["KIMBX_SIM_ADAPTERS"] = "3";
    EXPECT_EQ(Value(kimbx({"--sim", "--port", "sim-3", "read"}).out, "ucQTmin"), "44");
    EXPECT_EQ(Value(kimbx({"--sim", "--port", "sim-1", "read"}).out, "ucQTmin"),
              std::to_string(SimulatedSensor().eeprom()[10]));
    // Starting afresh is for every sensor of the station.
    EXPECT_EQ(kimbx({"--sim", "--reset-sim", "list"}).code, 0);
    EXPECT_FALSE(QFile::exists(path("station-3.eeprom")));
    EXPECT_EQ(Value(kimbx({"--sim", "--port", "sim-3", "read"}).out, "ucQTmin"),
              std::to_string(SimulatedSensor().eeprom()[10]));
    // A count that is no number from 1 to 32 gives the one simulated adapter, and says so.
    environment["KIMBX_SIM_ADAPTERS"] = "33";
    const Result one = kimbx({"--sim", "list"});
    EXPECT_EQ(Lines(one.out).size(), 1u) << one.out;
    EXPECT_NE(
        one.err.find("KIMBX_SIM_ADAPTERS=33 is no number from 1 to 32; one simulated adapter"),
        std::string::npos)
        << one.err;
}

} // namespace
