/*
 * Forwards each driver call to the wrapped FtdiApi first, then writes one trace line about it and
 * returns the inner status unchanged, so callers see no difference. Each line is built with fmt
 * and passed with the status to record, which adds the status field. Outputs such as counts, ids
 * and pins are shown only when the call returned FT_OK, and as 0 otherwise. A failed call
 * therefore never traces whatever the driver left in them.
 */
#include "platform/tracing_ftdi.h"

#include <cstdio>

namespace kimbx {

namespace {
// Formats into a 160-byte buffer, and snprintf cuts longer text to 159 characters. The parts of
// varying length (hex dumps, serial, description, location) are therefore appended after fmt, not
// passed through it.
std::string fmt(const char* format, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}
} // namespace

// Calls whose trace line has no status field get one appended when they fail.
void TracingFtdi::record(const std::string& text, FtStatus status, bool statusAlways) {
    // statusAlways is set for GetPortId, GetDeviceInfoDetail, GetLocation and Open. For the other
    // calls a success traces plain, e.g. "FT_Close", and a failure adds " status=<n>".
    if (statusAlways || status != FT_OK)
        trace_.line(text + " status=" + std::to_string(status));
    else
        trace_.line(text);
}

FtStatus TracingFtdi::CreateDeviceInfoList(std::uint32_t& n) {
    const FtStatus s = inner_.CreateDeviceInfoList(n);
    // n is printed as 0 unless the call succeeded.
    record(fmt("FT_CreateDeviceInfoList n=%u", s == FT_OK ? n : 0u), s);
    return s;
}

FtStatus TracingFtdi::GetPortId(std::uint32_t index, std::uint32_t& portId) {
    const FtStatus s = inner_.GetPortId(index, portId);
    record(fmt("FT_GetPortId index=%u id=%u", index, s == FT_OK ? portId : 0u), s, true);
    return s;
}

FtStatus TracingFtdi::GetDeviceInfoDetail(std::uint32_t index, std::string& serialNumber,
                                          std::string& description) {
    const FtStatus s = inner_.GetDeviceInfoDetail(index, serialNumber, description);
    // Serial and description are appended only on success and outside fmt, so long texts are not
    // cut.
    record(fmt("FT_GetDeviceInfoDetail index=%u", index) +
               (s == FT_OK ? " serial=" + serialNumber + " description=" + description : ""),
           s, true);
    return s;
}

FtStatus TracingFtdi::GetLocation(std::uint32_t index, std::string& location) {
    const FtStatus s = inner_.GetLocation(index, location);
    record(fmt("FT_GetLocation index=%u", index) + (s == FT_OK ? " location=" + location : ""), s,
           true);
    return s;
}

FtStatus TracingFtdi::Open(int index, FtHandle& handle) {
    const FtStatus s = inner_.Open(index, handle);
    record(fmt("FT_Open index=%d", index), s, true);
    return s;
}

FtStatus TracingFtdi::Close(FtHandle handle) {
    const FtStatus s = inner_.Close(handle);
    record("FT_Close", s);
    return s;
}

FtStatus TracingFtdi::SetBaudRate(FtHandle handle, std::uint32_t baud) {
    const FtStatus s = inner_.SetBaudRate(handle, baud);
    record(fmt("FT_SetBaudRate %u", baud), s);
    return s;
}

FtStatus TracingFtdi::SetDataCharacteristics(FtHandle handle, std::uint8_t wordLength,
                                             std::uint8_t stopBits, std::uint8_t parity) {
    const FtStatus s = inner_.SetDataCharacteristics(handle, wordLength, stopBits, parity);
    record(fmt("FT_SetDataCharacteristics %u %u %u", wordLength, stopBits, parity), s);
    return s;
}

FtStatus TracingFtdi::SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t xon,
                                     std::uint8_t xoff) {
    const FtStatus s = inner_.SetFlowControl(handle, flow, xon, xoff);
    record(fmt("FT_SetFlowControl %u %u %u", flow, xon, xoff), s);
    return s;
}

FtStatus TracingFtdi::SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t writeMs) {
    const FtStatus s = inner_.SetTimeouts(handle, readMs, writeMs);
    record(fmt("FT_SetTimeouts %u %u", readMs, writeMs), s);
    return s;
}

FtStatus TracingFtdi::Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n,
                            std::uint32_t& written) {
    // Zeroed before the call, so the traced count is 0 when the inner driver fails without setting
    // it.
    written = 0;
    const FtStatus s = inner_.Write(handle, buffer, n, written);
    std::string text = fmt("FT_Write n=%u written=%u", n, written);
    // Dumps all n bytes the caller asked to write, even when fewer were written; the written count
    // shows how many went out.
    if (n) text += " : " + Trace::hexBytes(buffer, n);
    record(text, s);
    return s;
}

FtStatus TracingFtdi::Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t n,
                           std::uint32_t& got) {
    got = 0;
    const FtStatus s = inner_.Read(handle, buffer, n, got);
    std::string text = fmt("FT_Read n=%u got=%u", n, got);
    // Only the got bytes are dumped, because the rest of the buffer holds nothing read by this
    // call.
    if (got) text += " : " + Trace::hexBytes(buffer, got);
    record(text, s);
    return s;
}

FtStatus TracingFtdi::GetStatus(FtHandle handle, std::uint32_t& rxQueue, std::uint32_t& txQueue,
                                std::uint32_t& events) {
    const FtStatus s = inner_.GetStatus(handle, rxQueue, txQueue, events);
    // Queue sizes are traced only on success; events is never traced.
    if (s == FT_OK)
        record(fmt("FT_GetStatus rx=%u tx=%u", rxQueue, txQueue), s);
    else
        record("FT_GetStatus", s);
    return s;
}

FtStatus TracingFtdi::Purge(FtHandle handle, unsigned mask) {
    const FtStatus s = inner_.Purge(handle, mask);
    record(fmt("FT_Purge mask=%u", mask), s);
    return s;
}

FtStatus TracingFtdi::GetBitMode(FtHandle handle, std::uint8_t& pins) {
    const FtStatus s = inner_.GetBitMode(handle, pins);
    // pins prints as two hex digits, and as 00 on failure.
    record(fmt("FT_GetBitMode pins=%02X", s == FT_OK ? pins : 0u), s);
    return s;
}

FtStatus TracingFtdi::SetBitMode(FtHandle handle, std::uint8_t value, std::uint8_t mode) {
    const FtStatus s = inner_.SetBitMode(handle, value, mode);
    record(fmt("FT_SetBitMode value=%02X mode=%02X", value, mode), s);
    return s;
}

} // namespace kimbx
