/*
 * Builds Intel HEX record text and feeds it to hex2bin_parse through temporary files. record lays
 * out the length, the address high byte first, the type and the data, then appends the checksum,
 * each byte written as two digits by hexPair; dataRecord and extendedLinearAddress fill in types 0
 * and 4. parseText writes the text with openText, rewinds, parses and records how far the stream
 * was read. regionBytes reads a region's buffer by address.
 */
#include "hex_test_support.h"

#include <stdexcept>

namespace hextest {

std::uint8_t checksum(const Bytes& bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    // E.g. bytes summing to 0x07 give 0xF9; a sum whose low byte is 0 gives 0x100, which the cast
    // turns into 0.
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::string hexPair(std::uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[value >> 4], digits[value & 0x0F]};
}

std::string record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
    Bytes bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::string text = ":";
    for (std::uint8_t b : bytes) text += hexPair(b);
    return text + hexPair(checksum(bytes));
}

std::string dataRecord(std::uint16_t address, const Bytes& data) {
    return record(0, address, data);
}

std::string extendedLinearAddress(std::uint16_t upper) {
    return record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

Bytes sequence(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

FilePtr openText(const std::string& text) {
    FilePtr file(std::tmpfile(), &std::fclose);
    if (!file) throw std::runtime_error("cannot create a temporary file");
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
        throw std::runtime_error("cannot write the temporary file");
    }
    std::rewind(file.get());
    return file;
}

ParseOutcome parseText(const std::string& text, HexRegion* regions, std::size_t count) {
    const FilePtr file = openText(text);
    ParseOutcome outcome;
    outcome.result = hex2bin_parse(file.get(), count, regions, &outcome.errors);
    // The stream position shows how far the parse read before it returned.
    outcome.position = std::ftell(file.get());
    return outcome;
}

Bytes regionBytes(const HexRegion& region, std::uint32_t first, std::size_t count) {
    // Addresses map to buffer offsets from region.start, so first must lie at or above it.
    const std::uint8_t* begin = region.data + (first - region.start);
    return Bytes(begin, begin + count);
}

} // namespace hextest
