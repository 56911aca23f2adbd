/*
 * Makes the PDF documents of kimbx report and checks them afterwards. RunReport parses the command
 * line, binds the message catalogue and hands the first argument to Certificates, HistoryDocument
 * or Verify. Certificates and HistoryDocument check their output paths first. They then push the
 * history's spool, open the history with readOnly set and collect records by ID, lot or sensor
 * filter. They pass those records, with the options from DocumentsFor, to the report writers.
 * Verify remakes a PDF from its JSON twin and from its history record and compares the bytes,
 * besides checking its SHA-256 file.
 */
#include "cli/documents.h"

#include "cli/common.h"
#include "cli/options.h"
#include "history/history.h"
#include "history/record.h"
#include "history/sensor_history.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/registry.h"
#include "report/certificate.h"
#include "report/history_report.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx::cli {

namespace {

void Error(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The catalogue beside the program (the build folder), else the one of the kimbx it serves:
// from <prefix>/libexec/kimbx-manager that is <prefix>/bin's.
std::string CatalogueFolderFor(const std::string& programDir) {
    const std::string beside = programDir + "/locale";
    // The error_code overload keeps a failing check from throwing: a folder that cannot be
    // examined counts as absent, and the installed catalogue is used.
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) return beside;
    return CatalogueFolder(
        (std::filesystem::path(programDir) / ".." / ".." / "bin").lexically_normal().string());
}

bool CannotBeRead(const History& history, const std::string& command) {
    // Only a failed read is reported; a read that simply found nothing leaves the verdict to the
    // caller.
    if (!history.lastReadFailed()) return false;
    Error("kimbx report " + command + ": the history " + history.location() +
          " cannot be read: " + history.lastError());
    return true;
}

// --out (or --reports) of the certificates: a folder that exists and takes files.
int CheckFolder(const std::string& dir, const char* option = "--out") {
    // Checked in order: the path exists, it is a folder, and the process may both write and search
    // it (W_OK and X_OK), which together let a file be created inside; each failure gives
    // kExitFile with its own message.
    const std::string prefix = std::string("kimbx report certificate: ") + option + " " + dir;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        Error(prefix + ": no such folder");
        return kExitFile;
    }
    if (!S_ISDIR(st.st_mode)) {
        Error(prefix + ": not a folder");
        return kExitFile;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        Error(prefix + ": cannot be written");
        return kExitFile;
    }
    return kExitOk;
}

bool SameFolder(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Device and inode are compared, so two spellings of one folder (relative and absolute, or
    // through a link) count as the same; when either stat fails, as for an empty --out, the
    // folders are taken as different.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Pushes what waits in the history's spool first, and says so.
void PushSpool(const Options& o, const std::string& command) {
    const std::string pushed = PushWaitingSpool(HistoryLocation(o));
    if (!pushed.empty()) Error("kimbx report " + command + ": " + pushed);
}

// --out of the history report: no folder, and a folder that takes files.
int CheckFile(const std::string& path) {
    struct stat st {};
    // A path that does not exist yet is accepted; only an existing folder is refused.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Error("kimbx report history: --out " + path + ": a folder, not a file");
        return kExitFile;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as report.pdf has an empty parent path, so the current folder is checked
    // instead.
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        Error("kimbx report history: --out " + path + ": cannot be written (its folder " +
              folder.string() + " takes no files)");
        return kExitFile;
    }
    return kExitOk;
}

// "FAIL": the record's verdict as its result says it.
std::string UpperResult(const HistoryRecord& r) {
    std::string upper;
    // Each byte goes through unsigned char before toupper, since a negative char is no valid
    // argument; "fail" becomes "FAIL".
    for (const char c : r.result)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

report::DocumentOptions DocumentsFor(const Options& o) {
    report::DocumentOptions d;
    // The language is --lang, else the stored setting with English as its default; any paper other
    // than "letter" gives A4.
    d.language = o.language.empty() ? StoredLanguage("en") : o.language;
    d.paper = o.paper == "letter" ? report::DocumentOptions::Paper::Letter
                                  : report::DocumentOptions::Paper::A4;
    d.issuer = report::StoredIssuer();
    return d;
}

// Writes the documents of one record (--record) or of every test of a lot. Both folders are
// checked before the history is touched. A single record is refused with kExitUsage when the given
// folders let it yield no document. Each written path is printed on its own line; a failed write
// sets kExitFile, but the remaining records are still written.
int Certificates(const Options& o) {
    // Without --out (with --reports only) only the test reports are written.
    if (!o.outPath.empty())
        if (const int code = CheckFolder(o.outPath); code != kExitOk) return code;
    if (!o.reportsPath.empty()) {
        if (const int code = CheckFolder(o.reportsPath, "--reports"); code != kExitOk) return code;
        // A test report of a unit that did not pass never lies among the certificates.
        if (SameFolder(o.outPath, o.reportsPath)) {
            Error("kimbx report certificate: --reports " + o.reportsPath +
                  " is the certificates' folder; the test reports go into a folder of their own");
            return kExitUsage;
        }
    }
    PushSpool(o, "certificate");
    History history(
        HistoryLocation(o), [](const std::string& line) { Error(line); },
        [] {
            HistoryOptions h;
            h.readOnly = true;
            return h;
        }());
    // When nothing is recorded yet the store is not queried at all, so a --record lookup ends in
    // "no record" and a lot in "holds no test record", not in a read error.
    const bool nothing = NothingRecordedYet(history.location());
    std::vector<HistoryRecord> tests;
    if (!o.recordId.empty()) {
        std::optional<HistoryRecord> found;
        if (!nothing) {
            found = history.find(o.recordId);
            // Checked right after find, so that a store that failed to answer is told apart from a
            // record that is absent.
            if (CannotBeRead(history, "certificate")) return kExitFile;
        }
        if (!found) {
            Error("kimbx report certificate: no record " + o.recordId + " in the history " +
                  history.location());
            return kExitUsage;
        }
        if (found->operation != op::kTest) {
            Error("kimbx report certificate: the record " + o.recordId + " is a " +
                  (found->operation.empty() ? std::string("record without operation")
                                            : found->operation) +
                  ", not an end-of-line test; a certificate is made from a test record");
            return kExitUsage;
        }
        // The kind decides which folder the record needs: a certificate needs --out, and a
        // non-conforming unit's test report needs --reports. A slot without a unit yields nothing
        // at all.
        const report::TestDocument kind = report::DocumentFor(*found);
        if (kind == report::TestDocument::None) {
            const std::string* cause = report::DetailOf(found->details, "cause");
            Error("kimbx report certificate: the record " + o.recordId +
                  " is of a slot where no unit was tested (" + (cause ? *cause : "") +
                  "); no document");
            return kExitUsage;
        }
        if (kind == report::TestDocument::Certificate && o.outPath.empty()) {
            Error("kimbx report certificate: the record " + o.recordId +
                  " is a PASS: --out DIR writes its certificate");
            return kExitUsage;
        }
        if (kind == report::TestDocument::NonConforming && o.reportsPath.empty()) {
            Error("kimbx report certificate: the record " + o.recordId + " is a " +
                  UpperResult(*found) +
                  ": the unit does not conform, so it gets no certificate (--reports DIR "
                  "writes its test report)");
            return kExitUsage;
        }
        tests.push_back(std::move(*found));
    } else {
        HistoryFilter filter;
        filter.lot = o.lot;
        filter.operation = op::kTest;
        filter.oldestFirst = true;
        // forEach is skipped when nothing is recorded, leaving read true and tests empty; the
        // callback returns true to go on through every record, oldest first.
        const bool read = nothing || history.forEach(filter, [&](HistoryRecord&& r) {
            tests.push_back(std::move(r));
            return true;
        });
        if (!read) {
            Error("kimbx report certificate: the history " + history.location() +
                  " cannot be read: " + history.lastError());
            return kExitFile;
        }
        if (tests.empty()) {
            Error("kimbx report certificate: the lot " + *o.lot +
                  " holds no end-of-line test record in the history " + history.location() +
                  "; no certificate written");
            return kExitUsage;
        }
    }
    const report::DocumentOptions d = DocumentsFor(o);
    int code = kExitOk;
    bool toldIssuer = false;
    // Unlike a single record, records of a lot that do not fit the given folders are skipped, not
    // refused; only a non-conforming unit without --reports gets a message.
    for (const HistoryRecord& r : tests) {
        const report::TestDocument kind = report::DocumentFor(r);
        if (kind == report::TestDocument::None) continue; // no unit: nothing to document
        if (kind == report::TestDocument::NonConforming && o.reportsPath.empty()) {
            Error("kimbx report certificate: no certificate for the record " + r.id + " (" +
                  UpperResult(r) + "): the unit does not conform");
            continue;
        }
        if (kind == report::TestDocument::Certificate && o.outPath.empty()) continue;
        const std::string* issuer = report::DetailOf(r.details, "issuer");
        // The warning comes at most once per run, for the first record without an issuer of its
        // own while the stored setting is empty too.
        if ((!issuer || issuer->empty()) && d.issuer.empty() && !toldIssuer) {
            toldIssuer = true;
            Error("kimbx report certificate: warning: the record " + r.id +
                  " names no issuer (the plan's issuer=) and the setting Issuer is empty; "
                  "the document's issuer reads \"—\"");
        }
        std::string error, path;
        // WriteUnitDocument is given both folders; path comes back empty when it wrote nothing,
        // and then nothing is printed.
        if (!report::WriteUnitDocument(r, o.outPath, o.reportsPath, d, path, error)) {
            Error("kimbx report certificate: " + error);
            code = kExitFile;
            continue;
        }
        if (!path.empty()) std::printf("%s\n", path.c_str());
    }
    return code;
}

int HistoryDocument(const Options& o) {
    // The output file is checked before the spool is pushed or the history read, so a bad --out is
    // refused before any other work.
    if (const int code = CheckFile(o.outPath); code != kExitOk) return code;
    PushSpool(o, "history");
    History history(
        HistoryLocation(o), [](const std::string& line) { Error(line); },
        [] {
            HistoryOptions h;
            h.readOnly = true;
            return h;
        }());
    HistoryFilter filter;
    filter.sensor = o.sensor;
    filter.oldestFirst = true;
    // --since is read as an ISO date and time with optional milliseconds; the records come oldest
    // first.
    if (!o.since.empty())
        filter.since = QDateTime::fromString(QString::fromStdString(o.since), Qt::ISODateWithMs);
    std::vector<HistoryRecord> records;
    // Nothing recorded counts as a successful read of no records, which then ends in the "no
    // record" message with kExitUsage.
    const bool read =
        NothingRecordedYet(history.location()) || history.forEach(filter, [&](HistoryRecord&& r) {
            records.push_back(std::move(r));
            return true;
        });
    if (!read) {
        Error("kimbx report history: the history " + history.location() +
              " cannot be read: " + history.lastError());
        return kExitFile;
    }
    if (records.empty()) {
        Error("kimbx report history: no record of the sensor " + std::to_string(*o.sensor) +
              (o.since.empty() ? std::string() : " since " + o.since) + " in the history " +
              history.location() + "; no report written");
        return kExitUsage;
    }
    const report::DocumentOptions d = DocumentsFor(o);
    // The filter line of the report is built through TextF with the document options; with
    // --since, the local form of that time follows after a semicolon.
    std::string filterText = report::TextF(d, "Sensor-ID %d", *o.sensor);
    if (!o.since.empty())
        filterText += "; " + report::TextF(d, "seit %s", report::LocalTimeText(o.since).c_str());
    std::string error;
    if (!report::WriteHistoryReport(records, filterText, o.outPath, d, error)) {
        Error("kimbx report history: " + error);
        return kExitFile;
    }
    std::printf("%s\n", o.outPath.c_str());
    return kExitOk;
}

// ---------------------------------------------------------------- kimbx report verify

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// The record a document's JSON twin holds (RecordJson's text read back); false for text that
// is no such record.
bool RecordFromJson(const std::string& text, HistoryRecord& r) {
    // The parse tree is owned by a unique_ptr with cJSON_Delete, so every return frees it; text
    // that is no JSON object gives false at once.
    const Json json(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!json || !cJSON_IsObject(json.get())) return false;
    // ok gathers every failure: each field is still tried after one has failed, but the record
    // then counts as unusable.
    bool ok = true;
    const auto string = [&](const char* key, std::string& into) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(json.get(), key);
        if (cJSON_IsString(v) && v->valuestring)
            into = v->valuestring;
        else
            ok = false;
    };
    const auto object = [&](const char* key, auto read, auto& into) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(json.get(), key);
        char* printed = cJSON_IsObject(v) ? cJSON_PrintUnformatted(v) : nullptr;
        // Once ok is false, the reader is no longer called, so a later before, after or details
        // object stays unfilled; the printed text is freed with cJSON_free either way.
        ok = ok && printed && read(printed, into);
        cJSON_free(printed);
    };
    string("id", r.id);
    string("time", r.time);
    string("station", r.station);
    string("user", r.user);
    string("program", r.program);
    string("port", r.port);
    string("serial", r.serial);
    const cJSON* sensor = cJSON_GetObjectItemCaseSensitive(json.get(), "sensor");
    // The range is checked on the double before valueint is taken: -1 up to 65535 is kept, while
    // 70000 or a string makes the record fail.
    if (cJSON_IsNumber(sensor) && sensor->valuedouble >= -1 && sensor->valuedouble <= 65535)
        r.sensor = sensor->valueint;
    else
        ok = false;
    string("firmware", r.firmware);
    string("operation", r.operation);
    string("result", r.result);
    string("source", r.source);
    object("before", FieldsFromJson, r.before);
    object("after", FieldsFromJson, r.after);
    object("details", DetailsFromJson, r.details);
    string("lot", r.lot);
    string("made", r.made);
    // Clearing it gives back the record as the history holds it, which Verify needs when it writes
    // the record again with RecordJson and compares the text.
    if (r.made == r.time) r.made.clear(); // the JSON writes a record's own time as its made
    return ok;
}

// The options the PDF was made with, found by making it again from the record in each language
// and paper: true when one gives these very bytes.
bool MakesThePdf(const HistoryRecord& record, const std::string& pdf, report::DocumentOptions d) {
    // Four tries: German and English, each on A4 and Letter. d is a copy, so only its language and
    // paper change, and the issuer stays as given. The sizes are compared before the bytes.
    for (const char* language : {"de", "en"})
        for (const auto paper :
             {report::DocumentOptions::Paper::A4, report::DocumentOptions::Paper::Letter}) {
            d.language = language;
            d.paper = paper;
            QByteArray made;
            std::string json, error;
            if (report::MakeTestDocument(record, d, made, json, error) &&
                made.size() == static_cast<qsizetype>(pdf.size()) &&
                std::equal(made.begin(), made.end(), pdf.begin()))
                return true;
        }
    return false;
}

// Checks a PDF against its .sha256 file, its JSON twin and its record in the history, printing one
// line per check. Any mismatch gives kExitSensor, which wins over kExitFile for a check that could
// not be read; kExitOk comes only when all three match.
int Verify(const Options& o) {
    const std::string path = o.arguments[1];
    const std::string name = std::filesystem::path(path).filename().string();
    // The name must be longer than ".pdf" and end in it exactly, so a file named just .pdf, or
    // report.PDF, is refused.
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".pdf") {
        Error("kimbx report verify: " + path + ": no .pdf file");
        return kExitUsage;
    }
    // base drops the extension: /docs/unit.pdf gives /docs/unit, whose twin is /docs/unit.json.
    const std::string base = path.substr(0, path.size() - 4);
    std::string pdf;
    if (ReadRegularFile(path, pdf) != FileRead::Ok) {
        Error("kimbx report verify: " + path + ": cannot be read");
        return kExitFile;
    }
    bool differs = false, unreadable = false;
    const auto say = [&](const std::string& what, const std::string& outcome) {
        std::printf("%s: %s: %s\n", path.c_str(), what.c_str(), outcome.c_str());
    };

    // The checksum beside it, as sha256sum writes it.
    const std::string sumsPath = path + ".sha256";
    std::string sums;
    const std::string sha =
        Sha256Hex(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size());
    if (ReadRegularFile(sumsPath, sums) != FileRead::Ok) {
        say("checksum " + sumsPath, "cannot be read");
        unreadable = true;
    } else if (sums == sha + "  " + name + "\n") {
        say("checksum " + sumsPath, "matches");
    } else {
        say("checksum " + sumsPath, "differs (the PDF's SHA-256 is " + sha + ")");
        differs = true;
    }

    // The JSON twin: the PDF made again from it must be these bytes.
    const report::DocumentOptions d = DocumentsFor(o);
    const std::string twinPath = base + ".json";
    std::string twin;
    HistoryRecord fromTwin;
    bool twinRead = false;
    if (ReadRegularFile(twinPath, twin) != FileRead::Ok) {
        say("JSON twin " + twinPath, "cannot be read");
        unreadable = true;
    } else if (!RecordFromJson(twin, fromTwin) || RecordJson(fromTwin) + "\n" != twin) {
        say("JSON twin " + twinPath, "differs (it is no record as a certificate's twin holds it)");
        differs = true;
    } else {
        twinRead = true;
        if (MakesThePdf(fromTwin, pdf, d)) {
            say("JSON twin " + twinPath, "matches");
        } else {
            say("JSON twin " + twinPath, "differs (the PDF is not the one the twin gives)");
            differs = true;
        }
    }

    // The record in the history: the twin's, else the one the file's name gives.
    std::string id = twinRead ? fromTwin.id : std::string();
    // Without a readable twin, the ID comes from the file name: a trailing -report is dropped, and
    // the last 36 characters must form a record ID.
    if (id.empty()) {
        std::string stem = name.substr(0, name.size() - 4);
        if (stem.size() > 7 && stem.substr(stem.size() - 7) == "-report")
            stem.resize(stem.size() - 7);
        if (stem.size() >= 36 && IsRecordId(stem.substr(stem.size() - 36)))
            id = stem.substr(stem.size() - 36);
    }
    History history(
        HistoryLocation(o), [](const std::string& line) { Error(line); },
        [] {
            HistoryOptions h;
            h.readOnly = true;
            return h;
        }());
    const std::string where =
        "record " + (id.empty() ? std::string("?") : id) + " in the history " + history.location();
    std::optional<HistoryRecord> stored;
    // The store is queried only with an ID and when something is recorded; otherwise stored stays
    // empty and the record is "not found", which counts as unreadable, not as different.
    if (!id.empty() && !NothingRecordedYet(history.location())) stored = history.find(id);
    if (history.lastReadFailed()) {
        say(where, "cannot be read (" + history.lastError() + ")");
        unreadable = true;
    } else if (!stored) {
        say(where, "not found");
        unreadable = true;
    } else if (MakesThePdf(*stored, pdf, d)) {
        say(where, "matches");
    } else {
        // When the twin was read and the stored record is not equal to it, the message blames the
        // history rather than the PDF.
        say(where, twinRead && *stored != fromTwin
                       ? "differs (the record in the history is not the twin's)"
                       : "differs (the PDF is not the one the record gives)");
        differs = true;
    }
    // Example: checksum matches, twin unreadable, record differs gives kExitSensor; checksum and
    // record match but the twin is missing gives kExitFile.
    return differs ? kExitSensor : unreadable ? kExitFile : kExitOk;
}

} // namespace

// Parses the words after the program name as kimbx does and serves only the report command; any
// first argument other than certificate or verify makes the history report.
int RunReport(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const ParseResult parsed = ParseCommandLine(words);
    if (!parsed.error.empty()) {
        Error(parsed.error);
        return kExitUsage;
    }
    const Options& o = parsed.options;
    if (o.command != Command::Report) {
        Error("kimbx-report: makes the documents of kimbx report only (see kimbx report --help)");
        return kExitUsage;
    }
    // The catalogue folder is found from the program's own folder; without argv[0], the name
    // kimbx-report is used for that lookup.
    BindCatalogue(CatalogueFolderFor(ProgramFolder(argc > 0 ? argv[0] : "kimbx-report")));
    UseLanguage("en"); // the command line's messages are English; the documents take --lang
    const int code = o.arguments[0] == "certificate" ? Certificates(o)
                     : o.arguments[0] == "verify"    ? Verify(o)
                                                     : HistoryDocument(o);
    // A write error on standard output turns a success into kExitFile but keeps any earlier
    // failure code, so the first cause stays visible.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Error("kimbx report: the results could not be written to standard output");
        return code == kExitOk ? kExitFile : code;
    }
    return code;
}

} // namespace kimbx::cli
