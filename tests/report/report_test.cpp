// The certificates and history reports checked as a reader would: poppler's pdftotext finds the
// values on the page, pdffonts shows every font embedded, pdfinfo the PDF/A-1b identification
// and the paper, pdftoppm gives the same page images for the same record. And `kimbx report` as
// a process on a history of its own.
#include "history/history.h"
#include "history/record.h"
#include "history/sensor_history.h"
#include "platform/i18n.h"
#include "report/certificate.h"
#include "report/history_report.h"
#include "support/child_process.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using namespace kimbx;
using namespace kimbx::report;

namespace {

// Collects a child's result: code stays -1 when the program did not start or did not end with a
// normal exit, and out and err hold everything it printed.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs a program with the given environment and blocks until it ends, waiting up to 120 seconds. A
// program that cannot be started returns the default Outcome at once, so its code reads -1 and out
// and err stay empty.
Outcome Start(const QString& program, const QStringList& args,
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    test::ChildProcess p;
    p.setProcessEnvironment(env);
    Outcome r;
    if (!p.start(program, args)) return r;
    EXPECT_TRUE(p.waitForFinished(120000));
    // A crash or kill counts as -1 and not as its signal number, so a test that expects exit 0, 2
    // or 3 also fails on a crash.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// Extracts a PDF's text with pdftotext. Page 0, the default, extracts the whole document; a page
// number n adds -f n -l n so only that page is extracted.
std::string PdfText(const std::string& pdf, int page = 0) {
    QStringList args;
    if (page > 0) args << "-f" << QString::number(page) << "-l" << QString::number(page);
    // The output name "-" makes pdftotext write to standard output, which Start captures in out.
    args << QString::fromStdString(pdf) << "-";
    const Outcome r = Start("pdftotext", args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// Runs pdfinfo with the arguments as given, so callers can add -meta or -isodates before the file.
std::string PdfInfo(const QStringList& args) {
    const Outcome r = Start("pdfinfo", args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// Reads the page count from pdfinfo's "Pages:" line. atoi starts six characters after the label,
// the length of "Pages:", and skips the padding spaces, so "Pages:          7" gives 7. A missing
// line gives 0.
int Pages(const std::string& pdf) {
    const std::string info = PdfInfo({QString::fromStdString(pdf)});
    const auto at = info.find("Pages:");
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
}

// Returns the bytes of a file, or an empty string when it cannot be opened, so a missing file and
// an empty one read the same.
std::string FileContent(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Hashes a byte string with the program's own Sha256Hex, so the test compares hex digests in the
// same form the documents print them.
std::string Sha256(const std::string& bytes) {
    return Sha256Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Digests of the plan and of the two files the record names. The tests only check that each
// reappears verbatim on the certificate.
const std::string kPlanSha = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kHexSha = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kIniSha = "1111222233334444555566667777888899990000aaaabbbbccccddddeeeeffff";

// A unit of an end-of-line test as the test records it.
HistoryRecord TestRecord() {
    // A complete passing test record for sensor 4660, so its documents are named "4660-" plus the
    // id. The time is UTC with milliseconds and a Z; the certificate must show it at offset
    // +00:00, although main sets a German time zone.
    HistoryRecord r;
    r.id = "3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5e";
    r.time = "2026-12-13T06:30:00.123Z";
    r.station = "line7-station";
    r.user = "anna.prueferin";
    r.program = "kimbx 2.50.1";
    r.port = "3055172619";
    r.serial = "A50285BI";
    r.sensor = 4660;
    r.firmware = "V1.3";
    r.operation = "test";
    r.result = "pass";
    r.lot = "20261213-063000-3f9a2c07";
    // The settings read back after the test; each name and value must appear in the certificate's
    // read-back table.
    r.after = {{"uiRef0", 100}, {"uiRef1", 2017}, {"ucQTmin", 40}, {"ucDelay", 7}, {"ucGain", 3}};
    // Details as JSON strings. The "attempts" value of 6 differs from the steps' own attempts (1
    // and 0), which lets a test tell the two apart. "ended-at" and "cause" are empty, as for a
    // pass, and other tests overwrite them. The first measurement has marginal bounds, shown as
    // "1450 … 1650"; the second has a unit and no marginal bounds.
    r.details = {
        {"plan", "X30-Standard"},
        {"plan-version", "3"},
        {"plan-sha256", kPlanSha},
        {"files", "[{\"key\":\"firmware\",\"file\":\"x30-v13.hex\",\"sha256\":\"" + kHexSha +
                      "\"},{\"key\":\"settings\",\"file\":\"x30.ini\",\"sha256\":\"" + kIniSha +
                      "\"}]"},
        {"issuer", "Quendel Prüflabor Nord"},
        {"slot", "1-2.3"},
        {"firmware-before", "V1.2"},
        {"firmware-after", "V1.3"},
        {"verdict", "PASS"},
        {"ended-at", ""},
        {"cause", ""},
        {"attempts", "6"},
        {"samples", "5"},
        {"steps", "[{\"step\":\"firmware\",\"outcome\":\"done\",\"seconds\":12.3,\"attempts\":1},"
                  "{\"step\":\"id-write\",\"outcome\":\"skipped\",\"seconds\":0,\"attempts\":0}]"},
        {"measurements",
         "[{\"field\":\"uiSumme\",\"value\":1550.2,\"lowest\":1540,\"highest\":1561,\"low\":1400,"
         "\"high\":1700,\"marginal_low\":1450,\"marginal_high\":1650,\"marginal\":false,"
         "\"outcome\":\"pass\"},"
         "{\"field\":\"temperatureC\",\"unit\":\"°C\",\"value\":23.5,\"lowest\":23.25,\"highest\":"
         "23.75,"
         "\"low\":-10,\"high\":60,\"marginal\":true,\"outcome\":\"pass\"}]"},
    };
    return r;
}

// Each test gets its own temporary folder, and the certificate helpers write into it and find the
// PDF by CertificateBaseName.
class Report : public ::testing::Test {
protected:
    std::string dir() const { return folder.path().toStdString(); }
    std::string pdfOf(const HistoryRecord& r) const {
        return dir() + "/" + CertificateBaseName(r) + ".pdf";
    }
    // Writes the certificate with EXPECT, not ASSERT, so a failed write is reported with its error
    // and the returned path simply has no file behind it.
    std::string certificate(const HistoryRecord& r, const DocumentOptions& o = {}) {
        std::string error;
        EXPECT_TRUE(WriteCertificate(r, dir(), o, error)) << error;
        return pdfOf(r);
    }
    QTemporaryDir folder;
};

// Every value of the record stands on the certificate, with the number, the local time with its
// offset and the SHA-256 of the JSON file written beside it, which is the record's own JSON.
TEST_F(Report, TheCertificateShowsEveryValueOfTheRecord) {
    // Checks the whole text, then the first page alone, then the JSON and checksum files written
    // beside the PDF.
    const HistoryRecord r = TestRecord();
    const std::string text = PdfText(certificate(r));
    // The JSON beside the PDF must be exactly RecordJson of the record plus one newline; its
    // digest is then expected among the printed values.
    const std::string json = FileContent(dir() + "/4660-" + r.id + ".json");
    EXPECT_EQ(json, RecordJson(r) + "\n");
    const std::vector<std::string> values = {"Quendel Prüflabor Nord",
                                             "KX-" + r.id,
                                             r.id,
                                             "2026-12-13 06:30:00 UTC+00:00", // UTC, any TZ
                                             "X30-Standard",
                                             "4660",
                                             "V1.3",
                                             "V1.2",
                                             "line7-station",
                                             "1-2.3",
                                             "3055172619",
                                             "A50285BI",
                                             r.lot,
                                             "anna.prueferin",
                                             "kimbx 2.50.1",
                                             kPlanSha,
                                             "x30-v13.hex",
                                             kHexSha,
                                             "x30.ini",
                                             kIniSha,
                                             Sha256(json),
                                             "Versuche des", // the step's own attempts
                                             "firmware",
                                             "id-write",
                                             "12.3",
                                             "erledigt",
                                             "übersprungen",
                                             "uiSumme",
                                             "1550.2",
                                             "1540",
                                             "1561",
                                             "1400",
                                             "1700",
                                             "1450 … 1650",
                                             "temperatureC [°C]", // with its unit
                                             "23.5",
                                             "23.25",
                                             "23.75",
                                             "-10",
                                             "60",
                                             "bestanden",
                                             "uiRef1",
                                             "2017",
                                             "Am Ende der Prüfung zurückgelesene Einstellungen",
                                             "ucQTmin",
                                             "40",
                                             "ucDelay",
                                             "ucGain",
                                             "BESTANDEN",
                                             "Seite 1 von",
                                             "Abnahmeprüfzeugnis 3.1 nach EN 10204",
                                             "Name des Freigebenden"};
    // Each value is looked up anywhere in the full text. A miss prints the value and the whole
    // text so the layout can be seen.
    for (const std::string& v : values)
        EXPECT_NE(text.find(v), std::string::npos) << v << "\n" << text;
    // The verdict stands at the top of the first page, before the unit's details; the sum of
    // the steps' attempts is no unit's attempts and is not shown.
    const std::string first = PdfText(pdfOf(r), 1);
    // Only page 1 is searched here, and the verdict must come earlier in its text than the unit's
    // section.
    EXPECT_LT(first.find("BESTANDEN"), first.find("Prüfling")) << first;
    // With the steps' attempts at 1 and 0, a summed "attempts" line would be a made-up figure, so
    // none may be printed.
    EXPECT_EQ(text.find("Versuche insgesamt"), std::string::npos);
    // The raw verdict code must not follow the translated verdict in brackets.
    EXPECT_EQ(text.find("(PASS)"), std::string::npos);
    // The PDF's own SHA-256 beside it, as sha256sum writes it.
    EXPECT_EQ(FileContent(pdfOf(r) + ".sha256"),
              Sha256(FileContent(pdfOf(r))) + "  4660-" + r.id + ".pdf\n");
}

// In English the labels come from the catalogue; the record's values stay as they are.
TEST_F(Report, AnEnglishCertificateOnLetterPaper) {
    // English labels on US Letter paper. The same record's values, such as the field name uiSumme,
    // must still appear unchanged.
    DocumentOptions o;
    o.language = "en";
    o.paper = DocumentOptions::Paper::Letter;
    const std::string pdf = certificate(TestRecord(), o);
    const std::string text = PdfText(pdf);
    for (const char* v : {"Inspection certificate 3.1 per EN 10204", "PASSED", "Page 1 of",
                          "Lowest", "done", "uiSumme"})
        EXPECT_NE(text.find(v), std::string::npos) << v;
    // None of the German labels may leak into the English document.
    for (const char* german : {"Prüfling", "Seite", "bestanden", "Aussteller"})
        EXPECT_EQ(text.find(german), std::string::npos) << german;
    // pdfinfo gives the page size in points; Letter is 8.5 by 11 inches at 72 points each, 612 x
    // 792.
    EXPECT_NE(PdfInfo({QString::fromStdString(pdf)}).find("612 x 792 pts (letter)"),
              std::string::npos);
    // Default options give A4.
    EXPECT_NE(PdfInfo({QString::fromStdString(certificate(TestRecord()))}).find("(A4)"),
              std::string::npos);
}

// Every font is embedded, and the file says it is PDF/A-1b, with the record's time as its date.
TEST_F(Report, FontsAreEmbeddedAndTheFileIsPdfA1b) {
    const std::string pdf = certificate(TestRecord());
    // pdffonts lists one font per line after two header lines.
    const Outcome fonts = Start("pdffonts", {QString::fromStdString(pdf)});
    ASSERT_EQ(fonts.code, 0) << fonts.err;
    const QStringList lines = QString::fromStdString(fonts.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4); // the two header lines, and the normal, bold and mono fonts
    // The font name and type may contain spaces, so the cells are counted from the end. The last
    // five cells are emb, sub, uni and the two-part object id, which puts "emb" at size minus 5.
    for (int i = 2; i < lines.size(); ++i) {
        const QStringList cells = lines[i].split(' ', Qt::SkipEmptyParts);
        ASSERT_GE(cells.size(), 6) << lines[i].toStdString();
        EXPECT_EQ(cells[cells.size() - 5], "yes") << lines[i].toStdString();
    }
    // -meta prints the XMP metadata. Part 1 with conformance B is the PDF/A-1b identification, and
    // the creation date is the record's time without milliseconds.
    const std::string meta = PdfInfo({"-meta", QString::fromStdString(pdf)});
    EXPECT_NE(meta.find("pdfaid:part=\"1\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("pdfaid:conformance=\"B\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("xmp:CreateDate=\"2026-12-13T06:30:00Z\""), std::string::npos) << meta;
    // -isodates makes pdfinfo print its dates in ISO form, so the same second can be matched there
    // too.
    EXPECT_NE(PdfInfo({"-isodates", QString::fromStdString(pdf)}).find("2026-12-13T06:30:00"),
              std::string::npos);
}

// The same record gives the same file and the same page images, whenever it is made.
TEST_F(Report, TheSameRecordGivesTheSamePages) {
    // Writes the same record into two folders, compares the bytes, then renders every page of both
    // and compares the images.
    const HistoryRecord r = TestRecord();
    const std::string first = FileContent(certificate(r));
    QTemporaryDir other;
    std::string error;
    ASSERT_TRUE(WriteCertificate(r, other.path().toStdString(), {}, error)) << error;
    const std::string second = other.path().toStdString() + "/" + CertificateBaseName(r) + ".pdf";
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two whole binary PDFs.
    EXPECT_TRUE(first == FileContent(second));
    for (const std::string& pdf : {pdfOf(r), second}) {
        // Renders at 40 dpi to PNG files named after the prefix. The "-page-N.png" suffix built
        // below matches pdftoppm's names while the page count has one digit.
        const Outcome ppm = Start("pdftoppm", {"-r", "40", "-png", QString::fromStdString(pdf),
                                               QString::fromStdString(pdf + "-page")});
        ASSERT_EQ(ppm.code, 0) << ppm.err;
    }
    const int pages = Pages(second);
    ASSERT_GE(pages, 1);
    for (int p = 1; p <= pages; ++p) {
        const std::string suffix = "-page-" + std::to_string(p) + ".png";
        const std::string a = FileContent(pdfOf(r) + suffix), b = FileContent(second + suffix);
        // An empty image means it was never written; without this check two missing images would
        // compare equal.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b) << "page " << p;
    }
}

// A record from another program: missing keys read "—", text that is no JSON says so, and a
// certificate is written all the same.
TEST_F(Report, ARecordWithMissingOrBadDetailsStillGivesACertificate) {
    // Records as another program may leave them: each case replaces all details, sets the sensor
    // to -1 and drops the read-back settings.
    struct Case {
        const char* name;
        HistoryDetails details;
        const char* shown; // on the certificate
    };
    // "shown" is text the certificate must carry. A missing value reads "—", unparsable JSON is
    // reported under its key, and a value of the wrong type is printed as it is.
    const Case cases[] = {
        {"no details", {}, "—"},
        {"measurements no JSON", {{"measurements", "[{\"field\":"}}, "measurements"},
        {"measurements an object", {{"measurements", "{\"field\":\"x\"}"}}, "measurements"},
        {"steps of numbers", {{"steps", "[1,2]"}}, "—"},
        {"a check of odd types",
         {{"measurements", "[{\"field\":7,\"value\":\"hoch\",\"outcome\":null}]"}},
         "hoch"},
        {"files no JSON", {{"files", "sha"}}, "files"},
    };
    for (const Case& c : cases) {
        HistoryRecord r = TestRecord();
        r.details = c.details;
        r.sensor = -1;
        r.after.clear();
        std::string error;
        ASSERT_TRUE(WriteCertificate(r, dir(), {}, error)) << c.name << ": " << error;
        // A sensor of -1 makes the base name start with "unknown-" and not with a number.
        const std::string pdf = dir() + "/unknown-" + r.id + ".pdf";
        const std::string text = PdfText(pdf);
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.name;
        EXPECT_NE(text.find("Seite 1 von"), std::string::npos) << c.name;
        // The PDF is removed after each case. The JSON and checksum share the same id and are
        // simply rewritten by the next case.
        QFile::remove(QString::fromStdString(pdf));
    }
}

// What cannot be a certificate is refused with the reason, and nothing is written.
TEST_F(Report, RefusesWhatIsNoCertificate) {
    // Records that must be refused: an id that would climb out of the folder, an operation other
    // than a test, and a folder that does not exist.
    struct Case {
        const char* name;
        std::string id, operation, dir;
        const char* error;
    };
    const std::string missing = dir() + "/no-such-folder";
    const Case cases[] = {
        {"an id that names a path", "../../x", "test", dir(), "no record id"},
        {"not a test", TestRecord().id, "send", dir(), "not a test"},
        {"no folder", TestRecord().id, "test", missing, "no such folder"},
    };
    for (const Case& c : cases) {
        HistoryRecord r = TestRecord();
        r.id = c.id;
        r.operation = c.operation;
        std::string error;
        EXPECT_FALSE(WriteCertificate(r, c.dir, {}, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        // The error is a single line, so a caller can print it as one message.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // No refused case may leave a file behind, and the missing folder must not have been created.
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// A PASS gets a certificate, a unit that did not pass at most a test report that says it does not
// conform, a slot where no unit was tested nothing at all.
TEST_F(Report, EachVerdictGetsItsOwnDocument) {
    // Each case sets the verdict, the step it ended at and the cause, then checks which document
    // DocumentFor picks, where WriteUnitDocument puts it and what its first line reads. In these
    // cases an ERROR that ended at "connect" gets no document, while one that ended at "firmware"
    // gets a non-conformance report.
    struct Case {
        const char* name;
        std::string verdict, endedAt, cause;
        TestDocument document;
        const char* firstLine; // of the PDF's text; "" for none
    };
    const Case cases[] = {
        {"pass", "PASS", "", "", TestDocument::Certificate, "Prüfzertifikat"},
        {"fail", "FAIL", "measure", "uiSumme 1800 outside 1400..1700", TestDocument::NonConforming,
         "Prüfbericht: Gerät nicht konform"},
        {"error", "ERROR", "firmware", "a block was refused", TestDocument::NonConforming,
         "Prüfbericht: Gerät nicht konform"},
        {"aborted", "ABORTED", "settings", "interrupted by Ctrl-C", TestDocument::NonConforming,
         "Prüfbericht: Gerät nicht konform"},
        {"empty slot", "ERROR", "connect", "no sensor answered", TestDocument::None, ""},
        {"no adapter", "ERROR", "connect", "the adapter cannot be opened", TestDocument::None, ""},
    };
    for (const Case& c : cases) {
        // Separate folders for certificates and reports show which one a document went to.
        QTemporaryDir certificates, reports;
        HistoryRecord r = TestRecord();
        // The record's result is the verdict in lower case, so "FAIL" becomes "fail".
        r.result = QString::fromStdString(c.verdict).toLower().toStdString();
        // TestRecord already has these three keys, so they are overwritten in place and not added
        // a second time.
        for (auto& [key, value] : r.details) {
            if (key == "verdict") value = c.verdict;
            if (key == "ended-at") value = c.endedAt;
            if (key == "cause") value = c.cause;
        }
        EXPECT_EQ(DocumentFor(r), c.document) << c.name;
        std::string path, error;
        ASSERT_TRUE(WriteUnitDocument(r, certificates.path().toStdString(),
                                      reports.path().toStdString(), {}, path, error))
            << c.name << ": " << error;
        const QStringList certs = QDir(certificates.path()).entryList(QDir::Files);
        const QStringList others = QDir(reports.path()).entryList(QDir::Files);
        if (c.document == TestDocument::None) {
            EXPECT_EQ(path, "") << c.name;
            EXPECT_TRUE(certs.isEmpty() && others.isEmpty()) << c.name;
            // Even a direct request for a test report is refused when no unit was tested.
            EXPECT_FALSE(WriteTestReport(r, dir(), {}, error)) << c.name;
            continue;
        }
        const bool conforms = c.document == TestDocument::Certificate;
        // A written document comes as three files (JSON, PDF and checksum) in the folder for its
        // kind, and the other folder stays empty.
        EXPECT_EQ((conforms ? certs : others).size(), 3) << c.name;
        EXPECT_TRUE((conforms ? others : certs).isEmpty()) << c.name;
        const std::string text = PdfText(path);
        // pdftotext puts the title on the first line, and only the certificate names the standard.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine) << c.name;
        EXPECT_EQ(text.find("EN 10204") == std::string::npos, !conforms) << c.name;
        // Neither is written as the other.
        EXPECT_FALSE(conforms ? WriteTestReport(r, dir(), {}, error)
                              : WriteCertificate(r, dir(), {}, error))
            << c.name;
        // A unit that did not conform must name that fact when a certificate is asked for.
        if (!conforms) {
            EXPECT_NE(error.find("does not conform"), std::string::npos) << error;
        }
    }
    // Every document went to the per-case folders, and the refused calls into the fixture folder
    // left nothing there.
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// A PDF that cannot be written (its name taken by a folder, the folder gone) leaves no JSON or
// checksum without it.
TEST_F(Report, ADocumentThatCannotBeWrittenLeavesNoJsonAlone) {
    // First case: a folder takes the PDF's name, so writing the PDF fails. The error names the
    // PDF, and the folder must hold nothing but that folder, with no JSON and no checksum.
    const HistoryRecord r = TestRecord();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(pdfOf(r))));
    std::string error;
    EXPECT_FALSE(WriteCertificate(r, dir(), {}, error));
    EXPECT_NE(error.find(CertificateBaseName(r) + ".pdf"), std::string::npos) << error;
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QString::fromStdString(CertificateBaseName(r) + ".pdf")});
    QDir(QString::fromStdString(pdfOf(r))).removeRecursively();
    // Second case: a temporary folder removed at once gives a path that surely does not exist.
    QTemporaryDir gone;
    const std::string path = gone.path().toStdString();
    gone.remove();
    EXPECT_FALSE(WriteCertificate(r, path, {}, error));
    EXPECT_NE(error.find("no such folder"), std::string::npos) << error;
}

// Builds count records for sensor 258, one hour apart from a fixed UTC start, with the index in
// the last twelve digits of the id. The operations cycle by i % 5: connect, readout, send,
// restore, test.
std::vector<HistoryRecord> SensorHistory(int count) {
    std::vector<HistoryRecord> records;
    const QDateTime start(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    const char* operations[] = {"connect", "readout", "send", "restore", "test"};
    for (int i = 0; i < count; ++i) {
        HistoryRecord r;
        r.id = QString::asprintf("00000000-0000-4000-8000-%012d", i).toStdString();
        r.time = start.addSecs(i * 3600).toString(Qt::ISODateWithMs).toStdString();
        r.station = "bench-" + std::to_string(i % 3);
        r.user = "anna";
        r.program = "KIMBX-Manager 2.50.1";
        r.port = "3055172619";
        r.sensor = 258;
        r.firmware = "V1.3";
        r.operation = operations[i % 5];
        r.result = "ok";
        // Sends and restores change ucQTmin from i to i + 1; for i = 2, a send, the history shows
        // "ucQTmin: 2 → 3".
        if (r.operation == "send" || r.operation == "restore") {
            r.before = {{"ucQTmin", i}, {"uiRef0", 100}};
            r.after = {{"ucQTmin", i + 1}, {"uiRef0", 100}};
        }
        // A restore has i % 5 == 3, so i is at least 3 and records[i - 1] always exists. Record 3
        // names record 2 as its source.
        if (r.operation == "restore") r.source = records[static_cast<std::size_t>(i - 1)].id;
        if (r.operation == "test")
            r.details = {{"plan", "X30-Standard"}, {"plan-version", "3"}, {"verdict", "FAIL"}};
        records.push_back(r);
    }
    return records;
}

// A long history: "page x of y" right on every page, the table's header on every page it
// continues on, every record once, oldest first, changes and restores and tests as they were.
TEST_F(Report, AHistoryOf300RecordsNumbersEveryPage) {
    std::vector<HistoryRecord> records = SensorHistory(300);
    // The report must reorder the records itself, since they arrive newest first.
    std::reverse(records.begin(), records.end()); // as a store hands them: newest first
    const std::string pdf = dir() + "/history.pdf";
    std::string error;
    ASSERT_TRUE(WriteHistoryReport(records, "Sensor-ID 258", pdf, {}, error)) << error;
    const int pages = Pages(pdf);
    // Three hundred records must fill more than five pages, so continuation pages are really
    // tested.
    ASSERT_GT(pages, 5);
    // The report number, built from the records and the subject, must stand on every page.
    const std::string number = HistoryReportNumber(records, "Sensor-ID 258");
    std::string all;
    for (int p = 1; p <= pages; ++p) {
        const std::string text = PdfText(pdf, p);
        EXPECT_NE(text.find("Seite " + std::to_string(p) + " von " + std::to_string(pages)),
                  std::string::npos)
            << "page " << p;
        EXPECT_NE(text.find(number), std::string::npos) << "page " << p;
        // A page that lists any record must repeat the table's header.
        if (text.find("00000000-0000-4000-8000-") != std::string::npos) {
            EXPECT_NE(text.find("Einzelheiten"), std::string::npos) << "page " << p;
        }
        all += text;
    }
    // The first place each id appears must not come before the previous id's. A restore repeats
    // its source's id after that id's own row, so these repeats never affect the first match.
    std::size_t last = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string id = QString::asprintf("00000000-0000-4000-8000-%012d", i).toStdString();
        // Once as a row; a restore's source names the record before it once more.
        const std::size_t at = all.find(id);
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GE(at, last) << id << " out of time order";
        last = at;
    }
    // The first page names the subject and the number of entries.
    const std::string first = PdfText(pdf, 1);
    for (const char* v : {"Sensor-ID 258", "Anzahl der Einträge", "300"})
        EXPECT_NE(first.find(v), std::string::npos) << v;
    // The restore's source is printed on the line after its label, which pdftotext renders as the
    // newline in the expected text.
    for (const char* v :
         {"ucQTmin: 2 → 3", "aus dem Datensatz:\n00000000-0000-4000-8000-000000000002",
          "Prüfplan X30-Standard, Version 3: FAIL"})
        EXPECT_NE(all.find(v), std::string::npos) << v;
}

// Records in the order they were made on the server's clock, as the history lists them: one
// whose station's clock ran three hours behind comes after those made before it.
TEST_F(Report, AHistoryReportListsTheRecordsInTheOrderTheyWereMade) {
    // Record 0 has the earliest time but is marked as made after record 2's time, so the report
    // must list it last: 1, 2, 0.
    std::vector<HistoryRecord> records = SensorHistory(3); // 08:00, 09:00, 10:00
    records[0].made = "2026-03-01T11:00:00.000Z";
    const std::string pdf = dir() + "/made.pdf";
    std::string error;
    ASSERT_TRUE(WriteHistoryReport(records, "Sensor-ID 258", pdf, {}, error)) << error;
    std::string all;
    for (int p = 1; p <= Pages(pdf); ++p) all += PdfText(pdf, p);
    std::vector<std::size_t> at;
    // Collects where each id first appears, in the expected order, and then requires those
    // positions to be ascending.
    for (const int i : {1, 2, 0}) {
        at.push_back(all.find(QString::asprintf("00000000-0000-4000-8000-%012d", i).toStdString()));
        ASSERT_NE(at.back(), std::string::npos) << i;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << all;
}

// ------------------------------------------------------------------ kimbx report

class KimbxReport : public Report {
protected:
    // Stores four records: a and b are passing tests in the same lot for sensors 4660 and 4661;
    // "connect" shares that lot but is no test; "other" is a test in another lot. The store goes
    // out of scope before any child process opens the same file.
    void SetUp() override {
        history = folder.filePath("history.sqlite").toStdString();
        HistoryOptions options;
        options.spoolPath = folder.filePath("spool.sqlite").toStdString();
        History h(
            history, [](const std::string&) {}, options);
        HistoryRecord a = TestRecord(), b = TestRecord(), other = TestRecord();
        b.id = "3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5f";
        b.sensor = 4661;
        connect = TestRecord();
        connect.id = "3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d60";
        connect.operation = "connect";
        connect.details.clear();
        other.id = "3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d61";
        other.lot = "other-lot";
        for (const HistoryRecord& r : {a, b, connect, other})
            ASSERT_EQ(h.record(r), Recorded::Stored) << h.lastError();
        // A separate output folder, so a test can check that a command wrote nothing into it.
        out = folder.filePath("out").toStdString();
        QDir().mkpath(QString::fromStdString(out));
    }
    // Runs the command-line program with config and data folders inside the test folder.
    // KIMBX_HISTORY is removed so that only the --history option, placed first, chooses the store.
    Outcome kimbx(QStringList args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", folder.filePath("config"));
        env.insert("XDG_DATA_HOME", folder.filePath("data"));
        env.remove("KIMBX_HISTORY");
        // Two prepends put "--history" before the path, giving "--history <path> report ...".
        args.prepend(QString::fromStdString(history));
        args.prepend("--history");
        return Start(KIMBX_CLI, args, env);
    }
    std::string history, out;
    HistoryRecord connect;
};

// Certificates for a whole lot: only the two test records get documents, three files each, while
// the connect record and the other lot are left out.
TEST_F(KimbxReport, CertificatesOfALotAndOfOneRecord) {
    const Outcome lot =
        kimbx({"report", "certificate", "--lot", QString::fromStdString(TestRecord().lot), "--lang",
               "de", "--out", QString::fromStdString(out)});
    ASSERT_EQ(lot.code, 0) << lot.err;
    const QStringList made = QDir(QString::fromStdString(out)).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(made, (QStringList{"4660-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5e.json",
                                 "4660-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5e.pdf",
                                 "4660-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5e.pdf.sha256",
                                 "4661-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5f.json",
                                 "4661-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5f.pdf",
                                 "4661-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5f.pdf.sha256"}));
    // Each written PDF's path is printed on its own line of standard output.
    EXPECT_NE(lot.out.find(out + "/4661-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5f.pdf\n"),
              std::string::npos);
    // What a store hands back is the record as it was written: the same certificate, byte for
    // byte, from another process.
    const std::string pdf = out + "/4660-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5e.pdf";
    // The store must return the record exactly as written: its JSON and its certificate match
    // those made in this process, byte for byte.
    EXPECT_EQ(FileContent(out + "/4660-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5e.json"),
              RecordJson(TestRecord()) + "\n");
    EXPECT_TRUE(FileContent(pdf) == FileContent(certificate(TestRecord())));

    // The id is given in upper case while the files are named in lower case, so the lookup does
    // not depend on case.
    const Outcome one =
        kimbx({"report", "certificate", "--record", "3F2C1A9E-5B7D-4C21-9A0E-7D1F2B3C4D61",
               "--lang", "en", "--paper", "letter", "--out", QString::fromStdString(dir())});
    ASSERT_EQ(one.code, 0) << one.err;
    const std::string text = PdfText(dir() + "/4660-3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d61.pdf");
    EXPECT_NE(text.find("Page 1 of"), std::string::npos);
    EXPECT_NE(text.find("other-lot"), std::string::npos);
}

// Each bad request must fail with its exit code and a reason on standard error, and print nothing
// on standard output. In these cases, problems with the output place end with 3, and everything
// else ends with 2.
TEST_F(KimbxReport, RefusalsSayWhyWithTheirExitCodes) {
    const QString file = folder.filePath("history.sqlite");
    struct Case {
        QStringList args;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {{"report", "certificate", "--lot", "L1", "--out", file}, 3, "not a folder"},
        {{"report", "certificate", "--lot", "L1", "--out", folder.filePath("none")},
         3,
         "no such folder"},
        {{"report", "certificate", "--record", "3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d99", "--out",
          QString::fromStdString(out)},
         2,
         "no record 3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d99"},
        {{"report", "certificate", "--record", QString::fromStdString(connect.id), "--out",
          QString::fromStdString(out)},
         2,
         "is a connect, not an end-of-line test"},
        {{"report", "certificate", "--lot", "empty-lot", "--out", QString::fromStdString(out)},
         2,
         "the lot empty-lot holds no end-of-line test record"},
        {{"report", "history", "--sensor", "999", "--out", folder.filePath("h.pdf")},
         2,
         "no record of the sensor 999"},
        {{"report", "history", "--sensor", "4660", "--out", QString::fromStdString(out)},
         3,
         "a folder, not a file"},
        {{"report", "certificate", "--out", QString::fromStdString(out)},
         2,
         "give either --lot LOT or --record ID"},
        {{"report", "history", "--out", folder.filePath("h.pdf")}, 2, "--sensor ID is missing"},
        {{"report", "history", "--sensor", "4660", "--paper", "a3", "--out", "h.pdf"},
         2,
         "--paper takes a4 or letter"},
        {{"report", "invoice"}, 2, "unknown document 'invoice'"},
    };
    for (const Case& c : cases) {
        const Outcome r = kimbx(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos)
            << c.args.join(' ').toStdString() << "\n"
            << r.err;
        EXPECT_EQ(r.out, "") << c.args.join(' ').toStdString();
    }
    // No refused command may leave a file in the output folder or create the history PDF.
    EXPECT_TRUE(QDir(QString::fromStdString(out)).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFile::exists(folder.filePath("h.pdf")));
}

// kimbx report certificate whose PDF cannot be written: exit 3, and no JSON is left.
TEST_F(KimbxReport, ACertificateThatCannotBeWrittenEndsWith3AndLeavesNoJson) {
    // A folder takes the certificate's PDF name inside the output folder, so the write fails after
    // the record has been found.
    const QString taken = QString::fromStdString(out + "/" + CertificateBaseName(TestRecord()));
    ASSERT_TRUE(QDir().mkpath(taken + ".pdf"));
    const Outcome r =
        kimbx({"report", "certificate", "--record", QString::fromStdString(TestRecord().id),
               "--out", QString::fromStdString(out)});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find(".pdf: cannot be written"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // No JSON or checksum may be left without its PDF.
    EXPECT_FALSE(QFile::exists(taken + ".json"));
    EXPECT_FALSE(QFile::exists(taken + ".pdf.sha256"));
}

// The history of sensor 4660 from a given day: the subject line shows the day from midnight, the
// test and connect records are listed, and sensor 4661's record is not.
TEST_F(KimbxReport, TheHistoryOfASensor) {
    const std::string pdf = dir() + "/4660.pdf";
    const Outcome r = kimbx({"report", "history", "--sensor", "4660", "--since", "2026-12-01",
                             "--lang", "de", "--out", QString::fromStdString(pdf)});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = PdfText(pdf);
    for (const std::string& v :
         {std::string("Sensor-ID 4660; seit 2026-12-01 00:00:00"), TestRecord().id, connect.id,
          std::string("Prüfplan X30-Standard, Version 3: PASS")})
        EXPECT_NE(text.find(v), std::string::npos) << v;
    EXPECT_EQ(text.find("3f2c1a9e-5b7d-4c21-9a0e-7d1f2b3c4d5f"), std::string::npos); // 4661's
}

} // namespace

// Prepares the process environment before Qt and the tests start; child processes inherit it too.
int main(int argc, char** argv) {
    // Local times as a plant in Germany has them, for every run and every child.
    setenv("TZ", "Europe/Berlin", 1);
    // tzset applies the new TZ to this process's own local-time conversions.
    tzset();
    // The offscreen platform lets the GUI application start without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The user's settings (an Issuer of their own) and data stay out of the tests.
    char home[] = "/tmp/kimbx-report-tests-XXXXXX";
    // mkdtemp replaces the Xs and creates a folder only the user may enter, so the user's own
    // settings and data cannot reach the tests.
    if (!mkdtemp(home)) {
        std::perror("report_tests: a private folder cannot be made");
        return 1;
    }
    for (const char* sub : {"config", "data", "runtime"}) QDir(home).mkdir(sub);
    qputenv("XDG_CONFIG_HOME", QByteArray(home) + "/config");
    qputenv("XDG_DATA_HOME", QByteArray(home) + "/data");
    qputenv("XDG_RUNTIME_DIR", QByteArray(home) + "/runtime");
    // The runtime folder is restricted to its owner's read, write and enter rights, the mode
    // expected of a runtime folder.
    QFile::setPermissions(QString(home) + "/runtime",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // One application object lives for the whole run and is made before the catalogue is bound and
    // the tests run.
    QGuiApplication app(argc, argv);
    // KIMBX_CATALOGUE is supplied at build time and gives the translated labels that the English
    // test expects.
    BindCatalogue(KIMBX_CATALOGUE);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The temporary home is removed before the test result is returned, whatever the result.
    QDir(home).removeRecursively();
    return result;
}
