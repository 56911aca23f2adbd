// The simulated sensor's EEPROM kept between runs, as a real sensor keeps it while switched off:
// a file of its 256 raw bytes in address order. Only the EEPROM is kept; the firmware in the
// boot loader's program memory starts as the factory program in every run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kimbx::sim {

using EepromBytes = std::array<std::uint8_t, 256>;

enum class EepromFile {
    Loaded,   // the bytes hold the file's 256 bytes
    Missing,  // no such file: the bytes are left as they were
    Unusable, // not a regular file of exactly 256 bytes, or unreadable: left as they were too
};

// Takes the file into bytes when it is a regular file of exactly 256 bytes.
EepromFile LoadEeprom(const std::string& path, EepromBytes& bytes);
// Rewrites the file through a temporary file and a rename, creating its folder first. True when
// the file now holds the bytes; false leaves an earlier file whole.
bool SaveEeprom(const std::string& path, const EepromBytes& bytes);

} // namespace kimbx::sim
