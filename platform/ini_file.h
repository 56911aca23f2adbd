// INI files with the semantics of the Windows private-profile calls: sections and keys match
// without regard to case, a missing key yields its default, and writing replaces only the
// keys written, keeping every other line of the file (other sections, comments, blank lines,
// unknown keys, order, line endings) as it was. Text is handled as single bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kimbx {

class IniFile {
public:
    // Reads the file; a missing file is an empty document. False when it exists but cannot
    // be read.
    bool load(const std::string& path);
    // Writes the document back (creating the file). False when it cannot be written.
    bool save(const std::string& path) const;

    // The value with surrounding blanks (and one pair of enclosing quotes) removed, or def.
    std::string getString(const std::string& section, const std::string& key,
                          const std::string& def) const;
    // The leading decimal number of the value (wrapping modulo 2^32), or def when the key
    // is missing or empty.
    std::int64_t getInt(const std::string& section, const std::string& key, std::int64_t def) const;
    // Replaces the key's line in the section, or adds it at the section's end; adds the
    // section at the end of the file when it is missing.
    void setString(const std::string& section, const std::string& key, const std::string& value);

private:
    struct Range {
        std::size_t header;  // index of the section line, or npos
        std::size_t lastKey; // index of the last key line in the section, or header
        std::size_t end;     // first line after the section
    };
    Range findSection(const std::string& section) const;
    std::size_t findKey(const Range& r, const std::string& key) const;

    std::vector<std::string> lines_; // without their line endings
    std::string eol_ = "\r\n";
    bool finalEol_ = true;
};

} // namespace kimbx
