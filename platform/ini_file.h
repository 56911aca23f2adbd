// INI files with the semantics of the Windows private-profile calls: sections and keys match
// without regard to case, a missing key yields its default, and writing replaces only the
// keys written, keeping every other line of the file (other sections, comments, blank lines,
// unknown keys, order, line endings) as it was. Text is handled as single bytes.
//
// The first section of a name counts, and within it the first key of a name. Loading splits
// the file into lines and indexes the section headers in one pass; a section's keys are
// indexed the first time the section is looked up, so load, lookups and save stay linear in
// the file's size. Only regular files are read; the file is rewritten through a temporary
// file and a rename. A line break or NUL in a value written is folded to a blank, so that a
// value can never add lines (keys, sections) of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kimbx {

// The text with every line break and NUL turned into a blank: a value of the file is one line.
std::string OneLine(std::string text);

class IniFile {
public:
    // Reads the file; a missing file is an empty document. False when it exists but cannot
    // be read (no regular file, no rights, a read error).
    bool load(const std::string& path);
    // Loads the document from text, as if it were the file's content.
    void parse(std::string_view text);
    // The document as it would be written.
    std::string text() const;
    // Writes the document back (creating the file). False when it cannot be written; an
    // existing file is then left as it was.
    bool save(const std::string& path) const;

    // The value with surrounding blanks (and one pair of enclosing quotes) removed, or def.
    std::string getString(const std::string& section, const std::string& key,
                          const std::string& def) const;
    // The leading decimal number of the value (wrapping modulo 2^32), or def when the key
    // is missing or empty.
    std::int64_t getInt(const std::string& section, const std::string& key, std::int64_t def) const;
    // The document has a section of this name.
    bool hasSection(const std::string& section) const { return findSection(section) != nullptr; }
    // The line (from 1) of the section's header, or of the key's line in it (the one getString
    // reads); 0 when there is none.
    std::size_t sectionLine(const std::string& section) const;
    std::size_t keyLine(const std::string& section, const std::string& key) const;
    // Replaces the key's line in the section, or adds it after the section's last key; adds
    // the section at the end of the file when it is missing.
    void setString(const std::string& section, const std::string& key, const std::string& value);

private:
    struct Section {
        std::size_t header; // index of the section line
        std::size_t end;    // first line after the section
        bool indexed = false;
        std::size_t lastKey = 0;                           // last key line, or header
        std::unordered_map<std::string, std::size_t> keys; // lower-case key -> its first line
    };
    Section* findSection(const std::string& section) const;
    void indexKeys(Section& s) const;

    std::vector<std::string> lines_; // without their line endings
    std::string eol_ = "\r\n";
    bool finalEol_ = true;
    // Lower-case name -> the first section of that name. Mutable: key indexes are built on
    // the first lookup.
    mutable std::unordered_map<std::string, Section> sections_;
};

} // namespace kimbx
