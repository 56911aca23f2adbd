// The settings file: the sensor-independent part of a parameter set with a description, as
// section "KIMBX" of an INI file. Texts in the file are single-byte ISO-8859-1.
#pragma once

#include "params/parameter_block.h"

#include <string>

namespace kimbx {

constexpr int kSettingsFileVersion = 250; // file format 2.50

struct SettingsFileContent {
    std::string hwid;        // ISO-8859-1
    int version = 0;         // low 8 bits of "Version"
    std::string legend;      // ISO-8859-1
    bool hasSection = false; // the file has a section "KIMBX"
};

// Writes "HWID", "Version" = 250, bytes 8-17 and 23 of the block and "Legend" (line breaks
// folded to blanks, as every value of the file), keeping every other line of an existing file.
// False when the file cannot be read or written.
bool SaveSettingsFile(const std::string& path, const ParameterBlock& block, const std::string& hwid,
                      const std::string& legend);
// Reads the same keys (missing ones give their defaults) into content and bytes 8-17 and 23
// of the block; the block is untouched when the file cannot be read.
bool LoadSettingsFile(const std::string& path, ParameterBlock& block, SettingsFileContent& content);

// "Datei: V%d.%d%d" with the hundreds, tens and units digit of the version.
std::string SettingsFileVersionLine(int version);

} // namespace kimbx
