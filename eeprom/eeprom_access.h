// The sensor's EEPROM, byte by byte: write (addresses 0..253), read (0..255), dump of all
// 256 bytes, and the write with read-back.
#pragma once

#include "link/link.h"

#include <array>
#include <string>

namespace kimbx {

constexpr int kEepromSize = 256;
constexpr int kEepromLastWritable = 253;

// "Adr:%d -> 0x%02X (%d)"
std::string ByteLine(int address, std::uint8_t value);

// Sends the write frame and reads its echo; no answer follows.
void SendEepromWrite(Link& link, std::uint8_t value, std::uint8_t address);
// Read frame, echo, 250 ms, two bytes; true when both arrived and are equal.
bool ReadEepromByte(Link& link, std::uint8_t address, std::uint8_t& value);
// Dump frame, echo, 250 ms, 256 bytes; true when all arrived. Purges afterwards.
bool DumpEeprom(Link& link, std::array<std::uint8_t, kEepromSize>& bytes);
// Write with read-back after 333 ms: the value read back when it equals value, else -1.
int WriteEepromByte(Link& link, int address, int value);

} // namespace kimbx
