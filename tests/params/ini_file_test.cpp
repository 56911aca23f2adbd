// The INI layer: case-blind lookup, defaults, and writes that keep the rest of the file.
#include "params/settings_file.h"
#include "platform/ini_file.h"

#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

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

TEST(SettingsFileVersion, Digits) {
    EXPECT_EQ(SettingsFileVersionLine(250), "Datei: V2.50");
    EXPECT_EQ(SettingsFileVersionLine(0), "Datei: V0.00");
    EXPECT_EQ(SettingsFileVersionLine(506 & 0xFF), "Datei: V2.50");
}

} // namespace
