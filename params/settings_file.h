// The settings file: the sensor-independent part of a parameter set with a description, as
// section "KIMBX" of an INI file. Texts in the file are single-byte ISO-8859-1.
#pragma once

#include "params/parameter_block.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kimbx {

constexpr int kSettingsFileVersion = 250; // file format 2.50

class IniFile;

// What is wrong with a settings file, where: the file must have the section "KIMBX" with each of
// the eleven parameter keys (ucZyklen, Config, ucQTmin, ucWaitACQtime, ucOffsetMin, ucOffsetMax,
// ucOffsetDyn, ucSteigungMin, ucSteigungMax, ucSteigungDyn, ucTempKompFaktor), each a decimal
// number from 0 to 255 (blanks around it and one pair of quotes allowed, as the INI layer reads
// values). HWID, Version and Legend describe the file and may be missing.
struct SettingsFileProblem {
    enum class Kind {
        NoSection,  // no section [KIMBX] (line 0)
        Missing,    // the key is not in the section (line: the section's header)
        NotANumber, // the value is no decimal number
        OutOfRange, // a number outside 0..255
    };
    Kind kind;
    std::size_t line = 0; // from 1
    std::string key;
    std::string value; // as the file holds it (NotANumber, OutOfRange)
};
// Every problem of the document, in the order of the keys in the file's key set.
std::vector<SettingsFileProblem> CheckSettingsFile(const IniFile& ini);
// One problem as an English line: "line 7: ucZyklen=9999 is out of range (0..255)". A value is
// shown cut to 40 characters, with every control character escaped ("\x1B"), so that the line
// stays one line on a terminal.
std::string SettingsProblemText(const SettingsFileProblem& problem);
// The same in the window's language, for its log (through the catalogue).
std::string SettingsProblemLogLine(const SettingsFileProblem& problem);

struct SettingsFileContent {
    std::string hwid;                          // ISO-8859-1
    int version = 0;                           // low 8 bits of "Version"
    std::string legend;                        // ISO-8859-1
    bool hasSection = false;                   // the file has a section "KIMBX"
    std::vector<SettingsFileProblem> problems; // CheckSettingsFile's
};

// Writes "HWID", "Version" = 250, bytes 8-17 and 23 of the block and "Legend" (line breaks
// folded to blanks, as every value of the file), keeping every other line of an existing file.
// False when the file cannot be read or written.
bool SaveSettingsFile(const std::string& path, const ParameterBlock& block, const std::string& hwid,
                      const std::string& legend);
// Reads the same keys (missing ones give their defaults, a value is its leading number's low 8
// bits) into content and bytes 8-17 and 23 of the block, and names what is wrong with the file
// in content.problems; the block is untouched when the file cannot be read.
bool LoadSettingsFile(const std::string& path, ParameterBlock& block, SettingsFileContent& content);
// The same from the file's bytes.
void LoadSettingsText(const std::string& text, ParameterBlock& block, SettingsFileContent& content);

// "Datei: V%d.%d%d" with the hundreds, tens and units digit of the version.
std::string SettingsFileVersionLine(int version);

} // namespace kimbx
