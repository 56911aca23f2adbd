#include "platform/ini_file.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kimbx {

namespace {

constexpr std::size_t npos = std::string::npos;

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "[name]" gives name; any other line gives npos in ok.
bool sectionName(const std::string& line, std::string& name) {
    const std::string t = trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    const auto close = t.find(']');
    if (close == npos) return false;
    name = trim(t.substr(1, close - 1));
    return true;
}

bool keyOf(const std::string& line, std::string& key) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    const auto eq = line.find('=');
    if (eq == npos) return false;
    key = trim(line.substr(0, eq));
    return true;
}

} // namespace

bool IniFile::load(const std::string& path) {
    lines_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return !ec; // a new file: empty document
    std::ifstream in(path, std::ios::binary);
    if (!in || std::filesystem::is_directory(path, ec)) return false;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    std::size_t crlf = 0, lf = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == npos) {
            lines_.push_back(text.substr(start));
            finalEol_ = false;
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') {
            --end;
            ++crlf;
        } else {
            ++lf;
        }
        lines_.push_back(text.substr(start, end - start));
        start = nl + 1;
        finalEol_ = true;
    }
    if (crlf + lf > 0) eol_ = crlf >= lf ? "\r\n" : "\n";
    return true;
}

bool IniFile::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        out << lines_[i];
        if (i + 1 < lines_.size() || finalEol_) out << eol_;
    }
    out.flush();
    return out.good();
}

IniFile::Range IniFile::findSection(const std::string& section) const {
    Range r{npos, npos, lines_.size()};
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        std::string name;
        if (!sectionName(lines_[i], name)) continue;
        if (r.header != npos) {
            r.end = i;
            break;
        }
        if (sameText(name, section)) r.header = r.lastKey = i;
    }
    if (r.header == npos) return r;
    for (std::size_t i = r.header + 1; i < r.end; ++i) {
        std::string key;
        if (keyOf(lines_[i], key)) r.lastKey = i;
    }
    return r;
}

std::size_t IniFile::findKey(const Range& r, const std::string& key) const {
    if (r.header == npos) return npos;
    for (std::size_t i = r.header + 1; i < r.end; ++i) {
        std::string k;
        if (keyOf(lines_[i], k) && sameText(k, key)) return i;
    }
    return npos;
}

std::string IniFile::getString(const std::string& section, const std::string& key,
                               const std::string& def) const {
    const std::size_t i = findKey(findSection(section), key);
    if (i == npos) return def;
    std::string v = trim(lines_[i].substr(lines_[i].find('=') + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

std::int64_t IniFile::getInt(const std::string& section, const std::string& key,
                             std::int64_t def) const {
    const std::string v = getString(section, key, "");
    if (v.empty()) return def;
    std::size_t p = 0;
    bool negative = false;
    if (v[p] == '-' || v[p] == '+') negative = v[p++] == '-';
    std::uint32_t n = 0;
    for (; p < v.size() && std::isdigit(static_cast<unsigned char>(v[p])); ++p)
        n = n * 10u + static_cast<std::uint32_t>(v[p] - '0');
    if (negative) n = 0u - n;
    return static_cast<std::int32_t>(n);
}

void IniFile::setString(const std::string& section, const std::string& key,
                        const std::string& value) {
    const Range r = findSection(section);
    const std::string line = key + "=" + value;
    if (r.header == npos) {
        lines_.push_back("[" + section + "]");
        lines_.push_back(line);
        finalEol_ = true;
        return;
    }
    const std::size_t i = findKey(r, key);
    if (i != npos) {
        lines_[i] = line;
        return;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(r.lastKey + 1), line);
    if (r.lastKey + 1 == lines_.size() - 1) finalEol_ = true;
}

} // namespace kimbx
