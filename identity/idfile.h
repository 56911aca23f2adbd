// Lookup of a sensor ID in the ID file: a JSON object with a "DATE" text and an "IDS" array
// of {"ID", "TYP", "LEGENDE", "TK"} elements.
#pragma once

#include <string>

namespace kimbx {

// 0 when an element with this ID was found, -1 otherwise. Each out value is written only
// when its member is found; date is taken from the file even when the ID is not.
int FindIdInFile(const std::string& path, int id, std::string& date, std::string& type, int& tk,
                 std::string& legend);

// The same lookup in the file's text. The texts come out in UTF-8; a file that is not valid
// UTF-8 is read as ISO-8859-1.
int FindIdInText(const std::string& text, int id, std::string& date, std::string& type, int& tk,
                 std::string& legend);

// The caption of lblTypID for a found ID.
std::string IdentityCaption(const std::string& type, const std::string& legend, int tk,
                            const std::string& date);

inline constexpr const char* kIdNotFound = "Die ID wurde NICHT gefunden!!!";

} // namespace kimbx
