/*
 * Holds an INI text as a list of lines, so that a file written back is unchanged apart from the
 * keys that were set. parse splits the text, picks the line break used most, and records for each
 * section its header line and the line just past its end, keyed by the lower-cased name.
 * findSection indexes a section's keys on first lookup. setString then replaces a key line,
 * inserts one after the section's last key and shifts every stored line index, or appends a new
 * section at the end of the file.
 */
#include "platform/ini_file.h"

#include "platform/file_io.h"

namespace kimbx {

namespace {

constexpr std::size_t npos = std::string::npos;

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// ASCII lower case: the match does not depend on the desktop's locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "[name]" gives true and name.
bool sectionName(std::string_view line, std::string_view& name) {
    const std::string_view t = trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    const auto close = t.find(']');
    if (close == npos) return false;
    // Text after the ']' is ignored: "[a] x" gives "a".
    name = trim(t.substr(1, close - 1));
    return true;
}

bool keyOf(std::string_view line, std::string_view& key) {
    const std::string_view t = trim(line);
    // Only ';' starts a comment line; a line without '=' is no key either.
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    const auto eq = line.find('=');
    if (eq == npos) return false;
    key = trim(line.substr(0, eq));
    return true;
}

} // namespace

// Replaces CR, LF and NUL with spaces, so a key, value or section name written by setString cannot
// split into further lines.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return text;
}

bool IniFile::load(const std::string& path) {
    std::string content;
    switch (ReadRegularFile(path, content)) {
    case FileRead::Ok:
        parse(content);
        return true;
    // A missing file loads as an empty document with a CRLF break; an unreadable one does the same
    // but returns false.
    case FileRead::Missing:
        parse({});
        return true; // a new file: empty document
    case FileRead::Unreadable:
        parse({});
        return false;
    }
    return false;
}

void IniFile::parse(std::string_view text) {
    lines_.clear();
    sections_.clear();
    eol_ = "\r\n";
    finalEol_ = true;
    std::size_t crlf = 0, lf = 0;
    std::size_t start = 0;
    Section* open = nullptr; // the section whose end is still to be found
    auto addLine = [&](std::string_view line) {
        const std::size_t index = lines_.size();
        std::string_view name;
        if (sectionName(line, name)) {
            // A repeated header ends the open section, but try_emplace keeps the first one, so the
            // lines under the repeat belong to no section.
            if (open) open->end = index;
            open = nullptr;
            auto [it, added] =
                sections_.try_emplace(lower(name), Section{index, index + 1, false, 0, {}});
            if (added) open = &it->second;
        }
        lines_.emplace_back(line);
    };
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == npos) {
            // The last line: a CR at its end is its line break too (a file that ends "\r").
            std::size_t end = text.size();
            while (end > start && text[end - 1] == '\r') --end;
            addLine(text.substr(start, end - start));
            // "a=1" ends without a line break and is written back without one; "a=1\r" counts as
            // one CRLF break.
            finalEol_ = end != text.size();
            if (finalEol_) ++crlf;
            break;
        }
        // Every CR before the line feed belongs to the line break ("\r\r\n" of a file converted
        // twice): a line that kept one would be written as "...\r" + the document's line
        // break, which reads back as another line. No line ends with a CR.
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') {
            while (end > start && text[end - 1] == '\r') --end;
            ++crlf;
        } else {
            ++lf;
        }
        addLine(text.substr(start, end - start));
        start = nl + 1;
        finalEol_ = true;
    }
    if (open) open->end = lines_.size();
    // A tie goes to CRLF: two CRLF and two LF lines give "\r\n".
    if (crlf + lf > 0) eol_ = crlf >= lf ? "\r\n" : "\n";
}

std::string IniFile::text() const {
    std::size_t size = 0;
    for (const std::string& l : lines_) size += l.size() + eol_.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        out += lines_[i];
        // With finalEol_ false the last line is written without a break, as it was read.
        if (i + 1 < lines_.size() || finalEol_) out += eol_;
    }
    return out;
}

bool IniFile::save(const std::string& path) const {
    return WriteFileAtomically(path, text());
}

IniFile::Section* IniFile::findSection(const std::string& section) const {
    const auto it = sections_.find(lower(section));
    if (it == sections_.end()) return nullptr;
    // Keys are indexed only on first lookup; setString keeps the index current from then on.
    if (!it->second.indexed) indexKeys(it->second);
    return &it->second;
}

void IniFile::indexKeys(Section& s) const {
    s.lastKey = s.header;
    for (std::size_t i = s.header + 1; i < s.end; ++i) {
        std::string_view key;
        if (!keyOf(lines_[i], key)) continue;
        // The first of two equal keys wins. lastKey is the last key line, so a new key goes before
        // trailing blank or comment lines.
        s.keys.try_emplace(lower(key), i);
        s.lastKey = i;
    }
    s.indexed = true;
}

std::size_t IniFile::sectionLine(const std::string& section) const {
    const Section* s = findSection(section);
    // A line number counted from 1 (the first line after the header); 0 when the section is
    // absent.
    return s ? s->header + 1 : 0;
}

std::size_t IniFile::keyLine(const std::string& section, const std::string& key) const {
    const Section* s = findSection(section);
    if (!s) return 0;
    const auto k = s->keys.find(lower(key));
    return k == s->keys.end() ? 0 : k->second + 1;
}

std::string IniFile::getString(const std::string& section, const std::string& key,
                               const std::string& def) const {
    const Section* s = findSection(section);
    if (!s) return def;
    const auto k = s->keys.find(lower(key));
    if (k == s->keys.end()) return def;
    const std::string& line = lines_[k->second];
    // The value starts after the first '='; one pair of matching quotes is removed: "'x'" gives x,
    // "'x\"" stays as it is.
    std::string_view v = trim(std::string_view(line).substr(line.find('=') + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::int64_t IniFile::getInt(const std::string& section, const std::string& key,
                             std::int64_t def) const {
    const std::string v = getString(section, key, "");
    // Only an empty value gives def; reading stops at the first non-digit, so "12ab" gives 12 and
    // "abc" gives 0.
    if (v.empty()) return def;
    std::size_t p = 0;
    bool negative = false;
    if (v[p] == '-' || v[p] == '+') negative = v[p++] == '-';
    std::uint32_t n = 0;
    for (; p < v.size() && v[p] >= '0' && v[p] <= '9'; ++p)
        n = n * 10u + static_cast<std::uint32_t>(v[p] - '0');
    if (negative) n = 0u - n;
    return static_cast<std::int32_t>(n);
}

void IniFile::setString(const std::string& section, const std::string& key,
                        const std::string& value) {
    const std::string line = OneLine(key) + "=" + OneLine(value);
    Section* s = findSection(section);
    if (!s) {
        // A new section is appended at the end of the file and indexed at once; the file then ends
        // with a line break.
        const std::size_t header = lines_.size();
        lines_.push_back("[" + OneLine(section) + "]");
        lines_.push_back(line);
        Section added{header, header + 2, true, header + 1, {}};
        added.keys.emplace(lower(key), header + 1);
        sections_.emplace(lower(section), std::move(added));
        finalEol_ = true;
        return;
    }
    const auto k = s->keys.find(lower(key));
    if (k != s->keys.end()) {
        lines_[k->second] = line;
        return;
    }
    // After the last key, or directly after the header when the section has no key yet.
    const std::size_t at = s->lastKey + 1;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), line);
    if (at == lines_.size() - 1) finalEol_ = true;
    // Every line from at on moved down by one.
    for (auto& [name, other] : sections_) {
        if (other.header >= at) other.header += 1;
        // The edited section's own end and lastKey are set below; its header lies before at and
        // does not move.
        if (other.end >= at && &other != s) other.end += 1;
        if (other.lastKey >= at && &other != s) other.lastKey += 1;
        for (auto& [k2, i] : other.keys)
            if (i >= at) i += 1;
    }
    s->end += 1;
    s->lastKey = at;
    s->keys.emplace(lower(key), at);
}

} // namespace kimbx
