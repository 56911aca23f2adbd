#include "cli/documents.h"

#include "cli/common.h"
#include "cli/options.h"
#include "history/history.h"
#include "history/record.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/registry.h"
#include "report/certificate.h"
#include "report/history_report.h"

#include <QDateTime>
#include <cerrno>
#include <cstdio>
#include <filesystem>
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
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) return beside;
    return CatalogueFolder(
        (std::filesystem::path(programDir) / ".." / ".." / "bin").lexically_normal().string());
}

bool CannotBeRead(const History& history, const std::string& command) {
    if (!history.lastReadFailed()) return false;
    Error("kimbx report " + command + ": the history " + history.location() +
          " cannot be read: " + history.lastError());
    return true;
}

// --out of the certificates: a folder that exists and takes files.
int CheckFolder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        Error("kimbx report certificate: --out " + dir + ": no such folder");
        return kExitFile;
    }
    if (!S_ISDIR(st.st_mode)) {
        Error("kimbx report certificate: --out " + dir + ": not a folder");
        return kExitFile;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        Error("kimbx report certificate: --out " + dir + ": cannot be written");
        return kExitFile;
    }
    return kExitOk;
}

// --out of the history report: no folder, and a folder that takes files.
int CheckFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Error("kimbx report history: --out " + path + ": a folder, not a file");
        return kExitFile;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        Error("kimbx report history: --out " + path + ": cannot be written (its folder " +
              folder.string() + " takes no files)");
        return kExitFile;
    }
    return kExitOk;
}

report::DocumentOptions DocumentsFor(const Options& o) {
    report::DocumentOptions d;
    d.language = o.language.empty() ? StoredLanguage("en") : o.language;
    d.paper = o.paper == "letter" ? report::DocumentOptions::Paper::Letter
                                  : report::DocumentOptions::Paper::A4;
    d.issuer = report::StoredIssuer();
    return d;
}

int Certificates(const Options& o) {
    if (const int code = CheckFolder(o.outPath); code != kExitOk) return code;
    History history(
        HistoryLocation(o), [](const std::string& line) { Error(line); },
        [] {
            HistoryOptions h;
            h.readOnly = true;
            return h;
        }());
    const bool nothing = NothingRecordedYet(history.location());
    std::vector<HistoryRecord> tests;
    if (!o.recordId.empty()) {
        std::optional<HistoryRecord> found;
        if (!nothing) {
            found = history.find(o.recordId);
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
        tests.push_back(std::move(*found));
    } else {
        HistoryFilter filter;
        filter.lot = o.lot;
        filter.operation = op::kTest;
        filter.oldestFirst = true;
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
    for (const HistoryRecord& r : tests) {
        std::string error;
        if (!report::WriteCertificate(r, o.outPath, d, error)) {
            Error("kimbx report certificate: " + error);
            code = kExitFile;
            continue;
        }
        std::printf("%s/%s.pdf\n", o.outPath.c_str(), report::CertificateBaseName(r).c_str());
    }
    return code;
}

int HistoryDocument(const Options& o) {
    if (const int code = CheckFile(o.outPath); code != kExitOk) return code;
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
    if (!o.since.empty())
        filter.since = QDateTime::fromString(QString::fromStdString(o.since), Qt::ISODateWithMs);
    std::vector<HistoryRecord> records;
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

} // namespace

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
    BindCatalogue(CatalogueFolderFor(ProgramFolder(argc > 0 ? argv[0] : "kimbx-report")));
    UseLanguage("en"); // the command line's messages are English; the documents take --lang
    const int code = o.arguments[0] == "certificate" ? Certificates(o) : HistoryDocument(o);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Error("kimbx report: the results could not be written to standard output");
        return code == kExitOk ? kExitFile : code;
    }
    return code;
}

} // namespace kimbx::cli
