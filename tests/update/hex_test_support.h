// Helpers for the firmware-file loader tests: building Intel HEX records and parsing text.
#pragma once

#include "update/hex2bin.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace hextest {

using Bytes = std::vector<std::uint8_t>;

// The checksum byte of a record: the sum of its bytes, negated, reduced to 8 bits.
std::uint8_t checksum(const Bytes& bytes);

// Two upper-case hexadecimal digits.
std::string hexPair(std::uint8_t value);

// One well-formed record ":LLAAAATT<data>CC" without its line end.
std::string record(std::uint8_t type, std::uint16_t address, const Bytes& data);

std::string dataRecord(std::uint16_t address, const Bytes& data);
std::string extendedLinearAddress(std::uint16_t upper);
inline const std::string kEndOfFile = ":00000001FF";

// count bytes counting up from first (wrapping at 256).
Bytes sequence(std::size_t count, std::uint8_t first = 0);

struct ParseOutcome {
    int result = 0;
    std::vector<std::string> errors;
    long position = 0; // stream position when the parse returned
};

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A temporary file holding text (bytes as they stand, no line end translation), rewound.
FilePtr openText(const std::string& text);

// Writes text to a temporary file (bytes as they stand, no line end translation), rewinds it and
// runs the parse on it with an error list.
ParseOutcome parseText(const std::string& text, HexRegion* regions, std::size_t count);

// Region bytes at addresses [first, first + count).
Bytes regionBytes(const HexRegion& region, std::uint32_t first, std::size_t count);

} // namespace hextest
