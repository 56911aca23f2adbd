// The INI layer: case-blind lookup, defaults, and writes that keep the rest of the file.
#include "params/settings_file.h"
#include "platform/ini_file.h"

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kimbx;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Ini : ::testing::Test {
    QTemporaryDir dir;
    std::string path = dir.filePath("s.ini").toStdString();
};

TEST_F(Ini, LookupIgnoresCaseAndBlanksAndGivesDefaults) {
    writeAll(path, "; comment\n[other]\nConfig=1\n[ kimbx ]\n  CONFIG = 69 \nLegend=\"quoted\"\n"
                   "Huge=99999999999\nNeg=-1\nText=abc\nEmpty=\n");
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    EXPECT_EQ(ini.getInt("KIMBX", "config", 0), 69);
    EXPECT_EQ(ini.getString("KIMBX", "legend", "x"), "quoted");
    EXPECT_EQ(ini.getInt("KIMBX", "Missing", 7), 7);
    EXPECT_EQ(ini.getInt("KIMBX", "Empty", 7), 7);
    EXPECT_EQ(ini.getInt("KIMBX", "Text", 7), 0);
    EXPECT_EQ(ini.getInt("KIMBX", "Neg", 7) & 0xFF, 0xFF);
    EXPECT_EQ(ini.getInt("KIMBX", "Huge", 0), static_cast<std::int32_t>(99999999999 % (1ll << 32)));
    EXPECT_EQ(ini.getInt("Nope", "Config", 3), 3);
}

TEST_F(Ini, WritingKeepsEveryOtherLineByteForByte) {
    const std::string before = "; made by hand\r\n[Other]\r\nx = 1\r\n\r\n[KIMBX]\r\n"
                               "Unknown = keep me\r\nconfig=1\r\n\r\n[Tail]\r\ny=2";
    writeAll(path, before);
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    ini.setString("KIMBX", "Config", "69");
    ini.setString("KIMBX", "Legend", "neu");
    ASSERT_TRUE(ini.save(path));
    EXPECT_EQ(readAll(path), "; made by hand\r\n[Other]\r\nx = 1\r\n\r\n[KIMBX]\r\n"
                             "Unknown = keep me\r\nConfig=69\r\nLegend=neu\r\n\r\n[Tail]\r\ny=2");
}

TEST_F(Ini, ANewFileOrSectionIsCreated) {
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    ini.setString("KIMBX", "A", "1");
    ini.setString("KIMBX", "B", "2");
    ASSERT_TRUE(ini.save(path));
    EXPECT_EQ(readAll(path), "[KIMBX]\r\nA=1\r\nB=2\r\n");
    writeAll(path, "[x]\ny=1\n");
    ASSERT_TRUE(ini.load(path));
    ini.setString("KIMBX", "A", "1");
    ASSERT_TRUE(ini.save(path));
    EXPECT_EQ(readAll(path), "[x]\ny=1\n[KIMBX]\nA=1\n");
}

TEST_F(Ini, UnreadableOrUnwritableFilesFail) {
    IniFile ini;
    EXPECT_FALSE(ini.load(dir.path().toStdString())); // a folder
    EXPECT_FALSE(ini.save(dir.filePath("missing/dir/s.ini").toStdString()));
}

TEST_F(Ini, OnlyRegularFilesAreReadAndNothingWaits) {
    const std::string fifo = dir.filePath("pipe").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p :
         {dir.path().toStdString(), std::string("/dev/zero"), std::string("/dev/null"), fifo}) {
        IniFile ini;
        EXPECT_FALSE(ini.load(p)) << p;
        // Saving reads first: a device or pipe is never written either.
        EXPECT_FALSE(SaveSettingsFile(p, ParameterBlock{}, "1", "x")) << p;
    }
    EXPECT_FALSE(SaveSettingsFile("/dev/full", ParameterBlock{}, "1", "x"));
}

// A write that fails half-way (here at the file size limit, as on a full disk) leaves the old
// file whole and no temporary file behind.
TEST_F(Ini, AFailedWriteKeepsTheOldFile) {
    const std::string before = "[KIMBX]\r\nLegend=old\r\n";
    writeAll(path, before);
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    ini.setString("KIMBX", "Legend", std::string(4096, 'x'));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = ini.save(path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"s.ini"});
}

TEST_F(Ini, AValueNeverAddsLines) {
    writeAll(path, "[KIMBX]\r\nConfig=1\r\n");
    ASSERT_TRUE(
        SaveSettingsFile(path, ParameterBlock{}, "7\n[x]", "first\n[KIMBX]\r\nConfig=255\nlast"));
    const std::string text = readAll(path);
    EXPECT_NE(text.find("\r\nLegend=first [KIMBX]  Config=255 last\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nHWID=7 [x]\r\n"), std::string::npos);
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    EXPECT_EQ(ini.getInt("KIMBX", "Config", -1), 0);
    EXPECT_EQ(ini.getString("x", "Config", "none"), "none");
}

// A CR at a line's end belongs to its line break, at the end of the file too: a line that kept
// one was written back as "...\r" plus the document's line break, which reads back as another
// line (the settings file's fuzz target found both: fuzz/corpus/settings_file/
// crash_cr_before_crlf and crash_cr_at_the_end).
TEST_F(Ini, ACarriageReturnAtALinesEndBelongsToItsLineBreak) {
    IniFile ini;
    ini.parse("[KIMBX]\nConfig=69\r\r\nLegend=abc\r\r\r\n; x\nHWID=7\n");
    EXPECT_EQ(ini.getString("KIMBX", "Config", ""), "69");
    EXPECT_EQ(ini.getString("KIMBX", "Legend", ""), "abc");
    EXPECT_EQ(ini.getString("KIMBX", "HWID", ""), "7");
    EXPECT_EQ(ini.text(), "[KIMBX]\nConfig=69\nLegend=abc\n; x\nHWID=7\n");
    IniFile again;
    again.parse(ini.text());
    EXPECT_EQ(again.text(), ini.text());
    EXPECT_EQ(again.getString("KIMBX", "Legend", ""), "abc");

    // A file that ends with a CR: its last line ends there, and what is added after it stays.
    IniFile cr;
    cr.parse("[KIMBX]\r\nHWID=7\r");
    EXPECT_EQ(cr.getString("KIMBX", "HWID", ""), "7");
    cr.setString("Neu", "A", "1");
    EXPECT_EQ(cr.text(), "[KIMBX]\r\nHWID=7\r\n[Neu]\r\nA=1\r\n");
    IniFile crAgain;
    crAgain.parse(cr.text());
    EXPECT_EQ(crAgain.text(), cr.text());
    EXPECT_EQ(crAgain.getString("KIMBX", "HWID", ""), "7");
}

// Keys added to one section move the lines of the sections after it; their lookups and
// writes must follow.
TEST_F(Ini, LookupsFollowAddedLines) {
    writeAll(path, "[A]\na=1\n[B]\nb=2\n; note\n[a]\na=shadowed\n[C]\nc=3\n");
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    EXPECT_EQ(ini.getString("C", "c", ""), "3"); // indexes C before the lines move
    ini.setString("A", "x", "9");
    ini.setString("B", "y", "8");
    ini.setString("C", "c", "4");
    ini.setString("A", "a", "5");
    EXPECT_EQ(ini.getString("B", "b", ""), "2");
    EXPECT_EQ(ini.getString("A", "x", ""), "9");
    EXPECT_EQ(ini.text(), "[A]\na=5\nx=9\n[B]\nb=2\ny=8\n; note\n[a]\na=shadowed\n[C]\nc=4\n");
}

TEST_F(Ini, SettingsFileRoundTripWithUmlauts) {
    ParameterBlock b{};
    for (int i = 0; i < 24; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(200 + i);
    const std::string legend = "Gr\xF6\xDF"
                               "e \xC4nderung"; // ISO-8859-1
    ASSERT_TRUE(SaveSettingsFile(path, b, "258", legend));
    const std::string text = readAll(path);
    EXPECT_NE(text.find("[KIMBX]\r\nHWID=258\r\nVersion=250\r\nucZyklen=208\r\nConfig=209\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("ucTempKompFaktor=223\r\nLegend=" + legend + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Poti"), std::string::npos);
    ParameterBlock loaded{};
    SettingsFileContent c;
    ASSERT_TRUE(LoadSettingsFile(path, loaded, c));
    EXPECT_EQ(c.legend, legend);
    EXPECT_EQ(c.hwid, "258");
    EXPECT_EQ(c.version, 250);
    for (int i = 0; i < 24; ++i) {
        const bool inFile = (i >= 8 && i <= 17) || i == 23;
        EXPECT_EQ(loaded[static_cast<std::size_t>(i)], inFile ? b[static_cast<std::size_t>(i)] : 0)
            << i;
    }
}

// The file's key set and value rules: every parameter key there once, each a number 0..255;
// each problem names its line and key.
TEST(SettingsFileCheck, NamesEachMissingOrInvalidKeyWithItsLine) {
    using Kind = SettingsFileProblem::Kind;
    const std::string keys[] = {"ucZyklen",      "Config",          "ucQTmin",
                                "ucWaitACQtime", "ucOffsetMin",     "ucOffsetMax",
                                "ucOffsetDyn",   "ucSteigungMin",   "ucSteigungMax",
                                "ucSteigungDyn", "ucTempKompFaktor"};
    // A whole file (the header on line 2, ucZyklen on line 4, ucQTmin on line 6) with one
    // value replaced.
    auto file = [&](const std::string& key, const std::string& value) {
        std::string text = "; line 7\n[KIMBX]\nHWID=258\n";
        for (const std::string& k : keys) text += k + "=" + (k == key ? value : "7") + "\n";
        return text;
    };
    struct Case {
        std::string text;
        std::vector<SettingsFileProblem> problems;
    };
    const Case cases[] = {
        {file("", ""), {}},
        {file("ucQTmin", " 255 "), {}},
        {file("ucQTmin", "\"0\""), {}},
        {file("ucQTmin", "+12"), {}},
        {file("ucQTmin", "abc"), {{Kind::NotANumber, 6, "ucQTmin", "abc"}}},
        {file("ucQTmin", ""), {{Kind::NotANumber, 6, "ucQTmin", ""}}},
        {file("ucQTmin", "12abc"), {{Kind::NotANumber, 6, "ucQTmin", "12abc"}}},
        {file("ucQTmin", "0x10"), {{Kind::NotANumber, 6, "ucQTmin", "0x10"}}},
        {file("ucQTmin", "-"), {{Kind::NotANumber, 6, "ucQTmin", "-"}}},
        {file("ucZyklen", "9999"), {{Kind::OutOfRange, 4, "ucZyklen", "9999"}}},
        {file("ucZyklen", "256"), {{Kind::OutOfRange, 4, "ucZyklen", "256"}}},
        {file("ucZyklen", "-1"), {{Kind::OutOfRange, 4, "ucZyklen", "-1"}}},
        {file("ucZyklen", "99999999999999999999"),
         {{Kind::OutOfRange, 4, "ucZyklen", "99999999999999999999"}}},
        {"[Other]\nucQTmin=1\n", {{Kind::NoSection, 0, "KIMBX", ""}}},
    };
    auto same = [](const std::vector<SettingsFileProblem>& a,
                   const std::vector<SettingsFileProblem>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            return x.kind == y.kind && x.line == y.line && x.key == y.key && x.value == y.value;
        });
    };
    for (const Case& c : cases) {
        IniFile ini;
        ini.parse(c.text);
        EXPECT_TRUE(same(CheckSettingsFile(ini), c.problems)) << c.text;
    }
    // A section without keys lacks every one of them, named at its header.
    IniFile empty;
    empty.parse("\n[kimbx]\n");
    const std::vector<SettingsFileProblem> missing = CheckSettingsFile(empty);
    ASSERT_EQ(missing.size(), std::size(keys));
    for (std::size_t i = 0; i < missing.size(); ++i) {
        EXPECT_EQ(missing[i].kind, Kind::Missing);
        EXPECT_EQ(missing[i].line, 2u);
        EXPECT_EQ(missing[i].key, keys[i]);
    }
    EXPECT_EQ(SettingsProblemText(missing[2]), "line 2: the key ucQTmin is missing in [KIMBX]");
    EXPECT_EQ(SettingsProblemText({Kind::OutOfRange, 4, "ucZyklen", "9999"}),
              "line 4: ucZyklen=9999 is out of range (0..255)");
    // A value's control characters never reach a terminal as they are.
    EXPECT_EQ(
        SettingsProblemText({Kind::NotANumber, 6, "ucQTmin", "\x1B[2J" + std::string(50, 'x')}),
        "line 6: ucQTmin=\\x1B[2J" + std::string(36, 'x') + "... is not a number");
}

TEST(SettingsFileVersion, Digits) {
    EXPECT_EQ(SettingsFileVersionLine(250), "Datei: V2.50");
    EXPECT_EQ(SettingsFileVersionLine(0), "Datei: V0.00");
    EXPECT_EQ(SettingsFileVersionLine(506 & 0xFF), "Datei: V2.50");
}

} // namespace
