// The sensor's link rules shared by every command: the 3-byte request frame, the 8-bit sum
// of the answers, and the standard reports of a missing or damaged answer.
#pragma once

#include "platform/sys.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace kimbx {

using Frame = std::array<std::uint8_t, 3>;
using LogSink = std::function<void(const std::string& line)>;

// [b0, b1, (b0 + b1) mod 256]
constexpr Frame RequestFrame(std::uint8_t b0, std::uint8_t b1) {
    return {b0, b1, static_cast<std::uint8_t>(b0 + b1)};
}
constexpr Frame CommandFrame(std::uint8_t code) {
    return RequestFrame(code, 0xFF);
}
constexpr Frame ReadFrame(std::uint8_t address) {
    return RequestFrame(address, 0xFE);
}
constexpr Frame WriteFrame(std::uint8_t value, std::uint8_t address) {
    return RequestFrame(value, address);
}

// Command codes
constexpr std::uint8_t kCmdConnect = 0xF0;
constexpr std::uint8_t kCmdVersion = 0x02;
constexpr std::uint8_t kCmdReadout = 0xED;
constexpr std::uint8_t kCmdDump = 0xEC;

// 8-bit sum of n bytes.
std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t n);
// An answer of n bytes whose last byte is the 8-bit sum of the others.
bool AnswerSumOk(const std::uint8_t* answer, std::size_t n);

// The separators of the log.
std::string Separator71();
std::string Separator35();

// The standard error reports: separator, then the translated text; the transmission error
// also sounds the exclamation beep.
void ReportNoAnswer(const LogSink& log);
void ReportTransferError(const LogSink& log, Sys& sys);

} // namespace kimbx
