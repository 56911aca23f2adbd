/*
 * Byte-level EEPROM exchanges over a Link. Each request sends its frame and takes the three-byte
 * echo, and reads wait before collecting the answer. WriteEepromByte checks the range, opens the
 * link, writes, pauses and reads back.
 */
#include "eeprom/eeprom_access.h"

#include "platform/i18n.h"

namespace kimbx {

std::string ByteLine(int address, std::uint8_t value) {
    return Raw("Adr:%d -> 0x%02X (%d)", address, value, value);
}

void SendEepromWrite(Link& link, std::uint8_t value, std::uint8_t address) {
    std::uint8_t echo[3];
    link.request(WriteFrame(value, address), echo);
}

bool ReadEepromByte(Link& link, std::uint8_t address, std::uint8_t& value) {
    std::uint8_t answer[3];
    link.request(ReadFrame(address), answer);
    link.sys().Sleep(250);
    // The sensor answers with the byte twice; a short read or a mismatch fails and leaves value
    // unchanged.
    if (link.adapter.AdapterRead(link.handle, answer, 2) != 2 || answer[0] != answer[1])
        return false;
    value = answer[0];
    return true;
}

bool DumpEeprom(Link& link, std::array<std::uint8_t, kEepromSize>& bytes) {
    std::uint8_t echo[3];
    link.request(CommandFrame(kCmdDump), echo);
    link.sys().Sleep(250);
    const bool complete =
        link.adapter.AdapterRead(link.handle, bytes.data(), kEepromSize) == kEepromSize;
    // Discards any leftover bytes so the next request starts with an empty queue.
    link.purge();
    return complete;
}

int WriteEepromByte(Link& link, int address, int value) {
    int result = -1;
    // Addresses 254 and 255 can be read but never written.
    if (address < 0 || address > kEepromLastWritable || value < 0 || value > 255) return result;
    if (!link.ensureOpen()) return result;
    const auto a = static_cast<std::uint8_t>(address);
    const auto v = static_cast<std::uint8_t>(value);
    SendEepromWrite(link, v, a);
    if (link.verbose) link.log(ByteLine(a, v));
    link.sys().Sleep(333);
    std::uint8_t back = 0;
    if (ReadEepromByte(link, a, back)) {
        // A failed or differing read-back keeps -1.
        if (back == v) result = back;
        if (link.verbose) link.log(ByteLine(a, back));
    }
    return result;
}

} // namespace kimbx
