/*
 * Reads an end-of-line test plan file and returns either a filled TestPlan or the first PlanError
 * found. LoadTestPlan first splits the text into lines, gathering [plan] keys in a map by
 * lower-case key and [limits] lines in file order, and refuses bad lines, unknown sections or keys
 * and repeats as it goes. It then checks the keys in a fixed order: name, version, the steps and
 * their order, the numeric options, the certificates and reports folders, then each file a chosen
 * step needs (firmware image, ID file, settings file), the keep fields and last the limits against
 * the live fields in PlanChecks. The plan file and every file it names are hashed with SHA-256
 * into sha256 and fileSha256. The anonymous helpers parse words, whole numbers and ranges with
 * from_chars, so the locale never changes how a number reads.
 */
#include "station/plan.h"

#include "params/display.h"
#include "params/parameter_block.h"
#include "params/settings_file.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/ini_file.h"
#include "update/update_file.h"

#include <QCryptographicHash>
#include <QString>
#include <algorithm>
#include <cJSON.h>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx::station {

namespace {

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 127 (UTF-8) from reaching
// tolower as negative values, which is undefined; multibyte letters stay as they are.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only, at both ends; a string of nothing but blanks gives an empty one.
// Example: "  a b \t" gives "a b".
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The SHA-256 of a file's bytes, as hex digits.
std::string Sha256(const std::string& bytes) {
    // Callers pass the bytes exactly as read, so a byte-order mark or CR line ends are part of the
    // hash.
    return QCryptographicHash::hash(
               QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Splits on spaces, tabs and commas, any run of them counting as one break, so "firmware, id
// settings" gives three words. The appended space flushes the last word; empty input gives no
// words.
std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> words;
    std::string word;
    for (char c : s + ' ') {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// A version the sensor can report: "1.3" or "V1.3", a whole major and one digit after the point,
// as the sensor's version byte (major * 10 + minor, 0..255) gives it.
bool SensorVersion(const std::string& text) {
    std::string t = text;
    if (!t.empty() && (t[0] == 'V' || t[0] == 'v')) t.erase(0, 1);
    const auto dot = t.find('.');
    // One or two digits before the point and exactly one after: "1.3" and "V25.5" pass, "1.30",
    // ".3" and "100.1" fail.
    if (dot == std::string::npos || dot == 0 || dot > 2 || dot + 2 != t.size()) return false;
    int major = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        major = major * 10 + (t[i] - '0');
    }
    if (!std::isdigit(static_cast<unsigned char>(t[dot + 1]))) return false;
    // Example: "25.5" gives 255 and passes; "25.6" gives 256 and fails.
    return major * 10 + (t[dot + 1] - '0') <= 255;
}

// A whole decimal number with a point, whatever the locale.
bool Number(const std::string& text, double& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    const char* end = t.data() + t.size();
    const auto [p, ec] = std::from_chars(t.data(), end, value);
    // All of the trimmed text must be consumed, so "1,5" or "12 V" fail. "inf" and "nan" parse but
    // isfinite refuses them, and from_chars takes no leading '+'.
    return ec == std::errc() && p == end && std::isfinite(value);
}

// Accepts a trimmed decimal int only when all of it parses and it lies in low..high, both ends
// included: with 0..5, "5" passes, while "6", "-1", "3x" and "" fail.
bool Integer(const std::string& text, int low, int high, int& value) {
    const std::string t = Trim(text);
    const char* end = t.data() + t.size();
    const auto [p, ec] = std::from_chars(t.data(), end, value);
    return !t.empty() && ec == std::errc() && p == end && value >= low && value <= high;
}

// "LOW..HIGH"
bool Range(const std::string& text, double& low, double& high) {
    // Splits at the first ".." and parses both sides with Number, which trims them, so "400 ..
    // 600" works; whether low is below high is left to the callers.
    const auto dots = text.find("..");
    return dots != std::string::npos && Number(text.substr(0, dots), low) &&
           Number(text.substr(dots + 2), high);
}

// One key=value line as read: its trimmed value, its line number for errors, and the key in its
// written case so errors quote it as the author typed it.
struct Entry {
    std::string value;
    int line = 0;
    std::string key; // as written
};

// Relative paths are taken against the plan's folder; absolute paths and the empty string pass
// through. Example: folder "plans" and "ids.json" give "plans/ids.json".
std::string Resolve(const std::string& folder, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return folder + "/" + path;
}

// The only keys [plan] accepts, all lower case because each key is compared after Lower; any other
// key refuses the plan.
const std::vector<std::string>& PlanKeys() {
    static const std::vector<std::string> keys = {
        "name",    "version",      "steps",     "firmware", "firmware-version", "firmware-always",
        "id-file", "ids",          "settings",  "keep",     "retries",          "samples",
        "issuer",  "certificates", "blank-ids", "reports"};
    return keys;
}

} // namespace

// These names are both the words steps= accepts (after Lower) and what error messages print. The
// trailing empty return is reached only by a value outside the enum.
const char* StepName(Step step) {
    switch (step) {
    case Step::Firmware:
        return "firmware";
    case Step::Id:
        return "id";
    case Step::Settings:
        return "settings";
    case Step::Verify:
        return "verify";
    case Step::Measure:
        return "measure";
    }
    return "";
}

bool TestPlan::has(Step step) const {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

bool TestPlan::isBlankId(int id) const {
    return std::find(blankIds.begin(), blankIds.end(), id) != blankIds.end();
}

std::string PlanError::text() const {
    std::string t = file;
    if (line > 0) t += ":" + std::to_string(line);
    t += ": ";
    if (!key.empty()) t += key + ": ";
    return t + reason;
}

std::vector<std::string> LiveFieldNames() {
    std::vector<std::string> names;
    for (const NamedField& f : ReadoutFields()) names.emplace_back(f.name);
    // Appended after the readout's own fields.
    names.emplace_back("temperatureC");
    return names;
}

std::pair<double, double> LiveFieldRange(const std::string& field) {
    if (field == "temperatureC") {
        // What the conversion gives over every reading of the temperature channel.
        static const std::pair<double, double> range = [] {
            int low = TemperatureC(1), high = low;
            for (int adc = 2; adc <= 65535; ++adc) {
                low = std::min(low, TemperatureC(adc));
                high = std::max(high, TemperatureC(adc));
            }
            return std::pair<double, double>(low, high);
        }();
        return range;
    }
    for (const NamedField& f : ReadoutFields())
        if (field == f.name) return {0, f.width == 2 ? 65535 : 255};
    // A name that is neither gets a range so wide that in practice no limit on it is refused here.
    return {-1e9, 1e9};
}

std::string NumberText(double value) {
    char text[32];
    // to_chars with no format gives the shortest text that reads back to the same double, for
    // example 38.0 as "38"; "?" appears only if the buffer is too short.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : "?";
}

std::string LiveFieldUnit(const std::string& field) {
    if (field == "temperatureC") return "°C";
    if (field == "ucDynTime") return "ms";
    return {};
}

std::variant<TestPlan, PlanError> LoadTestPlan(const std::string& path, const PlanChecks& checks) {
    // Every fault in the plan's own lines names the plan file; the settings file's fault builds
    // its PlanError itself to name that file instead.
    const auto refuse = [&path](int line, const std::string& key, const std::string& reason) {
        return PlanError{path, line, key, reason};
    };
    std::string text;
    if (ReadRegularFile(path, text) != FileRead::Ok) return refuse(0, "", "cannot be read");

    TestPlan plan;
    plan.path = path;
    const auto slash = path.rfind('/');
    // Example: "plans/x30.ini" gives "plans", "/x30.ini" gives "/", and a bare "x30.ini" gives
    // ".".
    plan.folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    plan.sha256 = Sha256(text);

    // The lines: sections, keys, comments (';' or '#') and blank lines.
    std::map<std::string, Entry> keys; // [plan], by lower-case key
    std::vector<Entry> limitLines;     // [limits], in order
    std::string section;
    std::set<std::string> sections;
    std::set<std::string> limitKeys; // [limits], lower case
    // Counts every line, blank and comment lines too, so errors carry the line number an editor
    // shows.
    int number = 0;
    // A byte-order mark before the first line is no part of it (editors on Windows write one).
    std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(at, end - at);
        // Steps past the newline; text ending in "\n" ends the loop there with no extra empty
        // line, and text without one ends at its size.
        at = end + 1;
        ++number;
        // A CRLF file's CR is dropped before the NUL check and before trimming.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // A NUL byte marks a binary file; it is refused before anything else on the line is looked
        // at.
        if (raw.find('\0') != std::string::npos) return refuse(number, "", "is no text");
        const std::string l = Trim(raw);
        // Only a ';' or '#' first after trimming makes a comment; one later in the line stays part
        // of the value.
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (!IsUtf8(l)) {
            // The plan's texts go into records and certificates as they stand.
            const auto eq = l.find('=');
            const std::string key = eq == std::string::npos ? "" : Trim(l.substr(0, eq));
            // When the bad byte lies in the key itself, the key is left out, so the error message
            // stays UTF-8.
            return refuse(number, IsUtf8(key) ? key : "", "holds a byte that is not UTF-8");
        }
        if (l[0] == '[') {
            if (l.back() != ']') return refuse(number, l, "is no section header");
            // The name inside the brackets is trimmed and lower-cased, so "[ Limits ]" is
            // [limits].
            section = Lower(Trim(l.substr(1, l.size() - 2)));
            if (section != "plan" && section != "limits")
                return refuse(number, "[" + section + "]", "unknown section");
            if (!sections.insert(section).second)
                return refuse(number, "[" + section + "]", "given twice");
        } else {
            const auto eq = l.find('=');
            if (eq == std::string::npos) return refuse(number, l, "is no key=value line");
            const std::string key = Trim(l.substr(0, eq));
            // Splits at the first '=', so a value may itself hold '='. An empty value is kept
            // here; need() refuses it later for keys that must have one.
            Entry e{Trim(l.substr(eq + 1)), number, key};
            if (section.empty()) return refuse(number, key, "stands before [plan]");
            if (section == "plan") {
                const std::string k = Lower(key);
                if (std::find(PlanKeys().begin(), PlanKeys().end(), k) == PlanKeys().end())
                    return refuse(number, key, "unknown key");
                // The map is keyed by lower case, so "Name" after "name" counts as given twice.
                if (!keys.emplace(k, e).second) return refuse(number, key, "given twice");
            } else {
                // Repeats are found by lower case in limitKeys, while limitLines keeps the file
                // order, which becomes the order of plan.limits.
                if (!limitKeys.insert(Lower(key)).second) return refuse(number, key, "given twice");
                limitLines.push_back(e);
            }
        }
    }
    // Points into keys, which no longer changes after the parse, so the pointers stay valid.
    const auto get = [&keys](const char* k) -> const Entry* {
        const auto it = keys.find(k);
        return it == keys.end() ? nullptr : &it->second;
    };
    const auto need = [&](const char* k, const char* why) -> std::optional<PlanError> {
        const Entry* e = get(k);
        if (!e) return refuse(0, k, std::string("missing; ") + why);
        if (e->value.empty()) return refuse(e->line, e->key, std::string("is empty; ") + why);
        return std::nullopt;
    };
    // Checked after the parse, so a file holding only [limits] is refused here.
    if (!sections.count("plan")) return refuse(0, "[plan]", "missing");

    if (auto e = need("name", "the article's name")) return *e;
    plan.name = get("name")->value;
    if (auto e = need("version", "the plan's version")) return *e;
    if (!Integer(get("version")->value, 0, 1000000, plan.version))
        return refuse(get("version")->line, get("version")->key, "is no whole number");
    if (auto e = need("steps", "the steps to run")) return *e;
    {
        const Entry& s = *get("steps");
        // Each word is matched case-insensitively against StepName, and steps keeps the order
        // written.
        for (const std::string& w : Words(s.value)) {
            std::optional<Step> step;
            for (Step candidate :
                 {Step::Firmware, Step::Id, Step::Settings, Step::Verify, Step::Measure})
                if (Lower(w) == StepName(candidate)) step = candidate;
            if (!step) return refuse(s.line, s.key, "unknown step \"" + w + "\"");
            if (plan.has(*step)) return refuse(s.line, s.key, "step \"" + w + "\" given twice");
            plan.steps.push_back(*step);
        }
        if (plan.steps.empty()) return refuse(s.line, s.key, "names no step");
        // A check comes after what it checks: the read-back after the settings it reads back,
        // the measurement after the firmware, ID and settings the unit is measured with.
        const auto at = [&plan](Step step) {
            return std::find(plan.steps.begin(), plan.steps.end(), step) - plan.steps.begin();
        };
        // Example: "steps=verify settings" is refused, "settings verify" passes, and verify
        // without settings is allowed.
        if (plan.has(Step::Verify) && plan.has(Step::Settings) &&
            at(Step::Verify) < at(Step::Settings))
            return refuse(s.line, s.key, "verify comes before the settings it reads back");
        // Measure must follow each of firmware, id and settings that is present: "measure
        // firmware" is refused, "firmware measure" passes.
        if (plan.has(Step::Measure))
            for (const Step before : {Step::Firmware, Step::Id, Step::Settings})
                if (plan.has(before) && at(Step::Measure) < at(before))
                    return refuse(s.line, s.key,
                                  std::string("measure comes before ") + StepName(before) +
                                      ", which it is to check");
    }
    // Both are optional; when absent, TestPlan's defaults (0 retries, 1 sample) stay.
    if (const Entry* e = get("retries"); e && !Integer(e->value, 0, 5, plan.retries))
        return refuse(e->line, e->key, "is no number from 0 to 5");
    if (const Entry* e = get("samples"); e && !Integer(e->value, 1, 100, plan.samples))
        return refuse(e->line, e->key, "is no number from 1 to 100");
    if (const Entry* e = get("firmware-always")) {
        int v = 0;
        if (!Integer(e->value, 0, 1, v)) return refuse(e->line, e->key, "is neither 0 nor 1");
        plan.firmwareAlways = v == 1;
    }
    if (const Entry* e = get("issuer")) plan.issuer = e->value;
    if (const Entry* e = get("certificates")) {
        // Where each unit's certificate goes: a folder that takes files, known before any
        // sensor is touched.
        plan.certificates = Resolve(plan.folder, e->value);
        struct stat st {};
        // Checked after Resolve, which passes an empty value through unchanged.
        if (e->value.empty()) return refuse(e->line, e->key, "is empty; the certificates' folder");
        if (::stat(plan.certificates.c_str(), &st) != 0)
            return refuse(e->line, e->key, e->value + " does not exist");
        if (!S_ISDIR(st.st_mode)) return refuse(e->line, e->key, e->value + " is no folder");
        // Write access lets files be created in the folder, execute access lets them be reached
        // through it.
        if (::access(plan.certificates.c_str(), W_OK | X_OK) != 0)
            return refuse(e->line, e->key, e->value + " does not take files (no write access)");
    }

    // Documents: a certificate names who issues it; the test reports of units that did not
    // pass go into a folder of their own (none without reports=), never among the certificates.
    if (const Entry* e = get("certificates"); e && plan.issuer.empty())
        return refuse(e->line, e->key,
                      "a plan that writes certificates names their issuer (issuer=)");
    if (const Entry* e = get("reports")) {
        plan.reports = Resolve(plan.folder, e->value);
        struct stat st {};
        if (e->value.empty()) return refuse(e->line, e->key, "names no folder");
        if (::stat(plan.reports.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return refuse(e->line, e->key, e->value + " is no folder");
        if (::access(plan.reports.c_str(), W_OK | X_OK) != 0)
            return refuse(e->line, e->key, e->value + " cannot be written");
        struct stat certs {};
        // Device and inode are compared, so the same folder reached by another path or a link is
        // still refused.
        if (!plan.certificates.empty() && ::stat(plan.certificates.c_str(), &certs) == 0 &&
            certs.st_dev == st.st_dev && certs.st_ino == st.st_ino)
            return refuse(e->line, e->key,
                          "is the certificates' folder; test reports go into a folder of their "
                          "own");
    }

    // The files the plan names, each read whole and checked as its step will use it.
    const auto fileOf = [&](const Entry& e, std::string& content) -> std::optional<PlanError> {
        const std::string resolved = Resolve(plan.folder, e.value);
        if (ReadRegularFile(resolved, content) != FileRead::Ok)
            return refuse(e.line, e.key, e.value + " cannot be read");
        plan.fileSha256[resolved] = Sha256(content);
        return std::nullopt;
    };
    std::string content;
    if (plan.has(Step::Firmware)) {
        if (auto e = need("firmware", "the firmware step updates from it")) return *e;
        if (auto e = need("firmware-version", "the firmware step checks it")) return *e;
        const Entry& f = *get("firmware");
        // The file is read and hashed before its name and image are checked.
        if (auto e = fileOf(f, content)) return *e;
        plan.firmware = Resolve(plan.folder, f.value);
        if (!IsUpdateFileName(QString::fromStdString(plan.firmware)))
            return refuse(f.line, f.key, f.value + " is no firmware file name (KIMB...hex)");
        UpdateImage image;
        // Loads the image only to prove it parses; the loaded image is not kept.
        if (LoadUpdateFile(plan.firmware, image) != UpdateFileStatus::Loaded)
            return refuse(f.line, f.key, f.value + " is no usable Intel HEX image");
        const Entry& v = *get("firmware-version");
        if (!SensorVersion(v.value))
            return refuse(v.line, v.key,
                          "is no version the sensor can report (such as 1.3: up to 25, then one "
                          "digit after the point)");
        plan.firmwareVersion = v.value;
    }
    // Without blank-ids= the factory ID is the only blank one; given, the list is replaced by the
    // words as written, duplicates included.
    plan.blankIds = {kFactoryId};
    if (const Entry* b = get("blank-ids")) {
        plan.blankIds.clear();
        for (const std::string& w : Words(b->value)) {
            int id = 0;
            if (!Integer(w, 0, 65535, id))
                return refuse(b->line, b->key, "\"" + w + "\" is no ID (0..65535)");
            plan.blankIds.push_back(id);
        }
        if (plan.blankIds.empty())
            return refuse(b->line, b->key, "names no ID; blank units answer one");
    }
    if (plan.has(Step::Id)) {
        if (auto e = need("id-file", "the id step takes each ID's TK from it")) return *e;
        if (auto e = need("ids", "FIRST-LAST or scan")) return *e;
        const Entry& f = *get("id-file");
        if (auto e = fileOf(f, content)) return *e;
        plan.idFile = Resolve(plan.folder, f.value);
        const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(
            cJSON_ParseWithLength(content.data(), content.size()), cJSON_Delete);
        // Only a top-level "IDS" array is required here; its entries are looked at only for a
        // FIRST-LAST range.
        if (!json || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(json.get(), "IDS")))
            return refuse(f.line, f.key, f.value + " is no ID file (no \"IDS\" list)");
        const Entry& ids = *get("ids");
        plan.idsLine = ids.line;
        // "scan" matches in any case; with scan, no range is checked against the ID file.
        if (Lower(ids.value) == "scan") {
            plan.scanIds = true;
        } else {
            const auto dash = ids.value.find('-');
            // Splits at the first dash: "4660-4999" gives 4660 and 4999, while "-5", "7" or "9-3"
            // are refused; both ends start at 1, so ID 0 is never in a range.
            if (dash == std::string::npos ||
                !Integer(ids.value.substr(0, dash), 1, 65535, plan.firstId) ||
                !Integer(ids.value.substr(dash + 1), 1, 65535, plan.lastId) ||
                plan.firstId > plan.lastId)
                return refuse(ids.line, ids.key, "is neither FIRST-LAST (1..65535) nor scan");
            // Example: with the default blank ID 258, ids=200-300 is refused.
            for (const int blank : plan.blankIds)
                if (blank >= plan.firstId && blank <= plan.lastId)
                    return refuse(ids.line, ids.key,
                                  "holds " + std::to_string(blank) +
                                      ", which blank units answer (blank-ids); a unit given it "
                                      "could not be told from a new one");
            // Every ID of the range must be in the ID file, or its unit would end at the id step.
            std::vector<bool> listed(static_cast<std::size_t>(plan.lastId - plan.firstId) + 1);
            const cJSON* element = nullptr;
            cJSON_ArrayForEach(element, cJSON_GetObjectItemCaseSensitive(json.get(), "IDS")) {
                const cJSON* id = cJSON_GetObjectItemCaseSensitive(element, "ID");
                // Entries whose ID is no number or lies outside the range are ignored; an ID
                // listed twice only sets its flag again.
                if (cJSON_IsNumber(id) && id->valueint >= plan.firstId &&
                    id->valueint <= plan.lastId)
                    listed[static_cast<std::size_t>(id->valueint - plan.firstId)] = true;
            }
            int missing = 0, firstMissing = -1;
            for (std::size_t i = 0; i < listed.size(); ++i)
                if (!listed[i]) {
                    // Example: range 10-14 with 11 and 13 unlisted gives missing 2 and
                    // firstMissing 11.
                    if (missing++ == 0) firstMissing = plan.firstId + static_cast<int>(i);
                }
            if (missing > 0)
                return refuse(ids.line, ids.key,
                              std::to_string(missing) + " ID(s) of the range are not in " +
                                  f.value + ", the first " + std::to_string(firstMissing));
        }
    }
    if (plan.has(Step::Settings) || plan.has(Step::Verify)) {
        if (auto e = need("settings", "the settings and verify steps use it")) return *e;
        const Entry& f = *get("settings");
        if (auto e = fileOf(f, content)) return *e;
        plan.settings = Resolve(plan.folder, f.value);
        // The settings go to every unit: the file must be complete, each value a number in
        // 0..255. Its first fault is named with the settings file's own line and key.
        IniFile ini;
        // Only the first problem CheckSettingsFile finds is reported.
        ini.parse(content);
        if (const auto problems = CheckSettingsFile(ini); !problems.empty()) {
            const SettingsFileProblem& p = problems.front();
            std::string reason = SettingsProblemText(p); // "line 7: ..."
            if (const auto colon = reason.find(": ");
                reason.rfind("line ", 0) == 0 && colon != std::string::npos)
                reason.erase(0, colon + 2);
            // Names the settings file, with its own line and key, and adds the plan's path so the
            // two files can be told apart.
            return PlanError{plan.settings, static_cast<int>(p.line), p.key,
                             reason + " (the settings of " + path + ")"};
        }
    }
    if (const Entry* e = get("keep")) {
        for (const std::string& w : Words(e->value)) {
            const auto& fields = BlockFields();
            // Words match the settings fields case-insensitively; keep stores the field's own
            // spelling, and a repeated word is accepted.
            const auto it = std::find_if(fields.begin(), fields.end(), [&w](const NamedField& f) {
                return Lower(f.name) == Lower(w);
            });
            if (it == fields.end()) return refuse(e->line, e->key, "unknown field \"" + w + "\"");
            plan.keep.emplace_back(it->name);
        }
    }

    for (const Entry& e : limitLines) {
        const auto it =
            std::find_if(checks.liveFields.begin(), checks.liveFields.end(),
                         [&e](const std::string& f) { return Lower(f) == Lower(e.key); });
        if (it == checks.liveFields.end())
            return refuse(e.line, e.key, "no live field of the readout");
        Limit limit;
        limit.field = *it;
        limit.line = e.line;
        std::string outer = e.value, inner;
        // Example: "400..600, marginal 450..550" splits into outer "400..600" and inner
        // "450..550"; without a comma the whole value is the outer range.
        if (const auto comma = e.value.find(','); comma != std::string::npos) {
            outer = e.value.substr(0, comma);
            inner = Trim(e.value.substr(comma + 1));
            // "marginal" must be followed by one space; substr is safe on shorter text and then
            // simply fails the match.
            if (Lower(inner.substr(0, 9)) != "marginal ")
                return refuse(e.line, e.key, "expects LOW..HIGH, marginal LOW..HIGH");
            inner = inner.substr(9);
        }
        if (!Range(outer, limit.low, limit.high))
            return refuse(e.line, e.key, "expects LOW..HIGH, two finite numbers");
        if (limit.low > limit.high) return refuse(e.line, e.key, "LOW is above HIGH");
        // Example: a two-byte field reads 0..65535, so 0..70000 is refused.
        const auto [lowest, highest] = LiveFieldRange(limit.field);
        if (limit.low < lowest || limit.high > highest)
            return refuse(e.line, e.key,
                          "the limits lie outside what " + limit.field + " can read (" +
                              NumberText(lowest) + ".." + NumberText(highest) + ")");
        if (!inner.empty()) {
            std::pair<double, double> band;
            if (!Range(inner, band.first, band.second))
                return refuse(e.line, e.key, "expects marginal LOW..HIGH, two finite numbers");
            if (band.first > band.second)
                return refuse(e.line, e.key, "the marginal band's LOW is above its HIGH");
            // Both ends are included, so a band equal to the limits is accepted.
            if (band.first < limit.low || band.second > limit.high)
                return refuse(e.line, e.key, "the marginal band lies outside the limits");
            limit.marginal = band;
        }
        plan.limits.push_back(limit);
    }
    // Limits without a measure step are accepted and kept.
    if (plan.has(Step::Measure) && plan.limits.empty())
        return refuse(0, "[limits]", "the measure step has no limit to check");
    return plan;
}

} // namespace kimbx::station
