// What `kimbx read` prints: the parameter block field by field, the live values and the
// identity, as lines of "name value" or as one JSON document. Names are the sensor's field
// names, the same in every language (the settings file uses them as keys).
#pragma once

#include "link/session.h"

#include <cstdint>
#include <string>

namespace kimbx::cli {

// answer: the 75-byte readout answer; who: the version query's identity.
std::string ReadoutLines(const std::uint8_t* answer, const Identity& who, std::uint32_t portId);
std::string ReadoutJson(const std::uint8_t* answer, const Identity& who, std::uint32_t portId);

} // namespace kimbx::cli
