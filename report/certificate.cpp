/*
 * Builds the PDF test document for one history record and writes it beside its JSON twin and a
 * checksum file. DocumentFor chooses between a certificate, a non-conforming report and no
 * document. MakeTestDocument checks the record and lays out its sections through PdfDocument,
 * returning the PDF bytes and the record's JSON. TestRecord reads each detail on its own, so a
 * missing or unreadable part shows only as kMissing or a note. WriteDocument checks the wanted
 * kind against the record and writes JSON, checksum and PDF in that order.
 */
#include "report/certificate.h"

#include "history/sensor_history.h"

#include <QDateTime>
#include <cjson/cJSON.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx::report {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// A text that is no JSON gives a null JsonPtr; a parsed tree is freed with cJSON_Delete when the
// pointer goes.
JsonPtr Parse(const std::string& text) {
    return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

// What the record's details hold, each read on its own: a missing key or text that is no JSON
// leaves only its own part empty.
class TestRecord {
public:
    // Keeps only a reference, so the record must outlive this object.
    explicit TestRecord(const HistoryRecord& r) : r_(r) {}

    // A detail's text, kMissing when the record has none (an empty text stays empty).
    std::string detail(const char* key) const {
        const std::string* v = DetailOf(r_.details, key);
        return v ? *v : kMissing;
    }
    bool has(const char* key) const { return DetailOf(r_.details, key) != nullptr; }
    // A detail that must hold a JSON array: nullptr when it is missing or no array (unreadable
    // is then true for one that is there).
    JsonPtr array(const char* key, bool& unreadable) const {
        // Reset on every call, so a flag reused for several arrays reports only the latest one.
        unreadable = false;
        const std::string* v = DetailOf(r_.details, key);
        if (!v) return JsonPtr(nullptr, cJSON_Delete);
        JsonPtr json = Parse(*v);
        // E.g. "{}" or text that does not parse: unreadable becomes true and the result is null,
        // while a missing key leaves it false.
        if (!json || !cJSON_IsArray(json.get())) {
            unreadable = true;
            return JsonPtr(nullptr, cJSON_Delete);
        }
        return json;
    }

private:
    const HistoryRecord& r_;
};

// A member of a JSON object as text: a string as it is, a number as NumberText, a truth value as
// yes or no in the document's language, kMissing for anything else.
std::string Member(const cJSON* object, const char* key, const DocumentOptions& o) {
    // Anything that is no object yields kMissing for every key, and key case must match exactly.
    const cJSON* v =
        cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, key) : nullptr;
    if (cJSON_IsString(v) && v->valuestring) return v->valuestring;
    if (cJSON_IsNumber(v)) return NumberText(v->valuedouble);
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? Text(o, "ja") : Text(o, "nein");
    return kMissing;
}

// An empty text is shown as kMissing, the same as a detail the record lacks.
std::string Shown(const std::string& text) {
    return text.empty() ? std::string(kMissing) : text;
}

std::string OutcomeText(const std::string& outcome, const DocumentOptions& o) {
    if (outcome == "pass") return Text(o, "bestanden");
    if (outcome == "fail") return Text(o, "nicht bestanden");
    if (outcome == "done") return Text(o, "erledigt");
    if (outcome == "skipped") return Text(o, "übersprungen");
    if (outcome == "error") return Text(o, "Fehler");
    if (outcome == "aborted") return Text(o, "abgebrochen");
    // Any other outcome, kMissing included, is shown as it is, untranslated.
    return outcome;
}

// "BESTANDEN": the verdict in words (a word of another program's record as it is).
std::string VerdictText(const std::string& verdict, const DocumentOptions& o) {
    if (verdict == "PASS") return Text(o, "BESTANDEN");
    if (verdict == "FAIL") return Text(o, "NICHT BESTANDEN");
    if (verdict == "ERROR") return Text(o, "FEHLER");
    if (verdict == "ABORTED") return Text(o, "ABGEBROCHEN");
    // An empty verdict also shows as kMissing.
    if (verdict.empty() || verdict == kMissing) return kMissing;
    return verdict;
}

// The record's verdict: its detail, else its result in capitals.
std::string VerdictOf(const HistoryRecord& record) {
    // A verdict detail wins even when empty; otherwise a result of "pass" gives "PASS".
    if (const std::string* v = DetailOf(record.details, "verdict")) return *v;
    std::string upper;
    for (const char c : record.result)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// stat follows links, and only a regular file counts.
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Unreadable(const char* key, const DocumentOptions& o) {
    return TextF(o, "Die Angabe %s des Datensatzes ist nicht lesbar.", key);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TestDocument DocumentFor(const HistoryRecord& record) {
    const std::string* ended = DetailOf(record.details, "ended-at");
    const std::string* cause = DetailOf(record.details, "cause");
    // The slot's connect found no unit: the slot was empty, or its adapter did not open.
    if (ended && *ended == "connect" && cause &&
        (*cause == "no sensor answered" || *cause == "the adapter cannot be opened"))
        return TestDocument::None;
    // Only the verdict "PASS" earns a certificate; an empty or unknown verdict gives a report.
    return VerdictOf(record) == "PASS" ? TestDocument::Certificate : TestDocument::NonConforming;
}

std::string CertificateBaseName(const HistoryRecord& record) {
    // A negative sensor gives "unknown-<id>", so records without a sensor still get distinct names
    // by their id.
    return (record.sensor < 0 ? std::string("unknown") : std::to_string(record.sensor)) + "-" +
           record.id;
}

std::string DocumentBaseName(const HistoryRecord& record) {
    // Reports get "-report", so a certificate and a report never share a name. Because this name
    // follows DocumentFor, the JSON file named inside the document matches the file WriteDocument
    // writes.
    return CertificateBaseName(record) +
           (DocumentFor(record) == TestDocument::Certificate ? "" : "-report");
}

std::string CertificateNumber(const HistoryRecord& record) {
    return "KX-" + record.id;
}

bool MakeTestDocument(const HistoryRecord& record, const DocumentOptions& options, QByteArray& pdf,
                      std::string& json, std::string& error) {
    // Checked in order: a valid id, a test operation, then a document kind; each failure sets
    // error and produces nothing.
    if (!IsRecordId(record.id)) {
        error = "the record's id '" + record.id + "' is no record id; no document";
        return false;
    }
    if (record.operation != op::kTest) {
        error = "the record " + record.id + " is a " +
                (record.operation.empty() ? std::string("record without operation")
                                          : record.operation) +
                ", not a test; no certificate";
        return false;
    }
    const TestDocument kind = DocumentFor(record);
    if (kind == TestDocument::None) {
        // DocumentFor returns None only when the cause detail exists, so this dereference has a
        // value.
        error = "the record " + record.id + " is of a slot where no unit was tested (" +
                *DetailOf(record.details, "cause") + "); no document";
        return false;
    }
    const bool conforms = kind == TestDocument::Certificate;
    const DocumentOptions& o = options;
    const TestRecord t(record);
    // The trailing newline is part of the hashed text, so jsonSha matches the .json file as
    // written.
    json = RecordJson(record) + "\n";
    const std::string jsonSha =
        Sha256Hex(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    // An issuer detail that is present but empty still falls back to options.issuer.
    std::string issuer = t.has("issuer") ? t.detail("issuer") : std::string();
    if (issuer.empty()) issuer = options.issuer;

    QDateTime created =
        QDateTime::fromString(QString::fromStdString(record.time), Qt::ISODateWithMs);
    // A time that does not parse dates the document at the epoch.
    if (!created.isValid()) created = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    const std::string number = CertificateNumber(record);
    // The document's ID from all that makes it: the record, the language, the paper and an
    // issuer the record does not name itself.
    PdfDocument doc(
        o, conforms ? Text(o, "Prüfzertifikat") : Text(o, "Prüfbericht: Gerät nicht konform"),
        number, created,
        DocumentId(json + o.language +
                   (o.paper == DocumentOptions::Paper::Letter ? "letter" : "a4") +
                   (t.has("issuer") ? std::string() : "\n" + issuer)));
    // On failure, error is already set by ready.
    if (!doc.ready(error)) return false;

    const std::string verdict = VerdictOf(record);
    const std::string sensor = record.sensor < 0 ? kMissing : std::to_string(record.sensor);
    const std::string plan = t.detail("plan"), version = t.detail("plan-version");
    const std::string when = UtcTimeText(record.time);
    std::string ended = t.detail("ended-at");
    // ended-at present but empty means every step ran; a missing ended-at stays kMissing.
    if (t.has("ended-at") && ended.empty()) ended = Text(o, "alle Schritte durchlaufen");
    if (conforms) {
        doc.line(Text(o, "Abnahmeprüfzeugnis 3.1 nach EN 10204"), 13, true);
    } else {
        doc.line(TextF(o,
                       "Das Gerät entspricht nicht dem Prüfplan %s; dies ist kein "
                       "Konformitätsnachweis.",
                       Shown(plan).c_str()),
                 13, true);
    }
    // What an incoming inspection reads first: the verdict, the unit and the time.
    std::string beside = TextF(o, "Sensor-ID %s", sensor.c_str()) + "\n" + when;
    // Only a report says where the test stopped and why.
    if (!conforms)
        beside += "\n" + TextF(o, "Beendet bei Schritt %s: %s", Shown(ended).c_str(),
                               Shown(t.detail("cause")).c_str());
    doc.verdict(VerdictText(verdict, o), beside);
    doc.pairs({{Text(o, "Aussteller"), Shown(issuer)},
               {conforms ? Text(o, "Zertifikat-Nr.") : Text(o, "Bericht-Nr."), number},
               {Text(o, "Datum und Uhrzeit der Prüfung"), when}});

    doc.heading(Text(o, "Prüfling"));
    doc.pairs({{Text(o, "Artikel (Prüfplan)"), Shown(plan)},
               {Text(o, "Planversion"), Shown(version)},
               {Text(o, "Sensor-ID"), sensor},
               {Text(o, "Firmware"), Shown(record.firmware)},
               {Text(o, "Firmware vor der Prüfung"), Shown(t.detail("firmware-before"))},
               {Text(o, "Firmware nach der Prüfung"), Shown(t.detail("firmware-after"))}});

    doc.heading(Text(o, "Prüfung"));
    doc.pairs({{Text(o, "Station"), Shown(record.station)},
               {Text(o, "Steckplatz (USB)"), Shown(t.detail("slot"))},
               {Text(o, "Anschluss"), Shown(record.port)},
               {Text(o, "Adapter-Seriennummer"), Shown(record.serial)},
               {Text(o, "Los"), Shown(record.lot)},
               // The unit's own tests in the lot, this one counted (a retest is the second).
               {Text(o, "Prüfungen dieser Einheit im Los"), Shown(t.detail("unit-tests"))},
               {Text(o, "Prüfer"), Shown(record.user)},
               {Text(o, "Programm"), Shown(record.program)},
               {Text(o, "Stichproben je Messung"), Shown(t.detail("samples"))},
               {Text(o, "Beendet bei Schritt"), Shown(ended)},
               {Text(o, "Ursache"), Shown(t.detail("cause"))}});

    doc.heading(Text(o, "Rückverfolgbarkeit"));
    doc.pairs({{Text(o, "SHA-256 des Prüfplans"), Shown(t.detail("plan-sha256"))},
               {Text(o, "Datensatz im Verlauf"), record.id},
               {Text(o, "Datensatz als JSON-Datei"), DocumentBaseName(record) + ".json"},
               {Text(o, "SHA-256 der JSON-Datei"), jsonSha}});
    // One flag serves files, steps and measurements; array resets it before each read, so each
    // note reflects only its own array.
    bool unreadable = false;
    const JsonPtr files = t.array("files", unreadable);
    std::vector<PdfDocument::Row> fileRows;
    for (const cJSON* f = files ? files->child : nullptr; f; f = f->next)
        fileRows.push_back({Member(f, "key", o), Member(f, "file", o), Member(f, "sha256", o)});
    // A placeholder row keeps the table from being empty when the array is missing, unreadable or
    // empty.
    if (fileRows.empty()) fileRows.push_back({kMissing, kMissing, kMissing});
    doc.table({{Text(o, "Datei des Plans"), 1.1},
               {Text(o, "Datei"), 1.6},
               {Text(o, "SHA-256 (Abbild)"), 4.4, false, true}},
              fileRows);
    if (unreadable) doc.line(Unreadable("files", o), 8);

    doc.heading(Text(o, "Prüfschritte"));
    const JsonPtr steps = t.array("steps", unreadable);
    std::vector<PdfDocument::Row> stepRows;
    for (const cJSON* s = steps ? steps->child : nullptr; s; s = s->next)
        stepRows.push_back({Member(s, "step", o), OutcomeText(Member(s, "outcome", o), o),
                            Member(s, "seconds", o), Member(s, "attempts", o)});
    if (stepRows.empty()) stepRows.push_back({kMissing, kMissing, kMissing, kMissing});
    // A step's attempts are its own: the first try and those after a link error.
    doc.table({{Text(o, "Schritt"), 2.5},
               {Text(o, "Ergebnis"), 2},
               {Text(o, "Sekunden"), 1, true},
               {Text(o, "Versuche des Schritts"), 1.2, true}},
              stepRows);
    if (unreadable) doc.line(Unreadable("steps", o), 8);

    doc.heading(Text(o, "Prüfergebnisse"));
    const JsonPtr checks = t.array("measurements", unreadable);
    std::vector<PdfDocument::Row> checkRows;
    for (const cJSON* m = checks ? checks->child : nullptr; m; m = m->next) {
        const std::string bandLow = Member(m, "marginal_low", o),
                          bandHigh = Member(m, "marginal_high", o);
        const std::string band = bandLow == kMissing && bandHigh == kMissing
                                     ? std::string(kMissing)
                                     : bandLow + " … " + bandHigh;
        // A field with a unit names it: "temperatureC [°C]".
        const std::string unit = Member(m, "unit", o);
        const std::string field =
            Member(m, "field", o) + (unit == kMissing ? std::string() : " [" + unit + "]");
        // Readouts that gave no value fail the check; with none at all there is nothing to show.
        const cJSON* missing = cJSON_GetObjectItemCaseSensitive(m, "missing");
        const cJSON* taken = cJSON_GetObjectItemCaseSensitive(m, "taken");
        // Only a numeric taken of 0 blanks value, lowest and highest; a missing or non-numeric
        // taken leaves them shown.
        const bool none = cJSON_IsNumber(taken) && taken->valueint == 0;
        std::string outcome = OutcomeText(Member(m, "outcome", o), o);
        // E.g. outcome "fail" with missing 2 shows the translated outcome followed by "(2 ohne
        // Wert)".
        if (cJSON_IsNumber(missing) && missing->valueint > 0)
            outcome += " (" + TextF(o, "%d ohne Wert", missing->valueint) + ")";
        checkRows.push_back({field, none ? kMissing : Member(m, "value", o),
                             none ? kMissing : Member(m, "lowest", o),
                             none ? kMissing : Member(m, "highest", o), Member(m, "low", o),
                             Member(m, "high", o), band, Member(m, "marginal", o), outcome});
    }
    // Nine cells, one for each column of the table below.
    if (checkRows.empty()) checkRows.push_back(PdfDocument::Row(9, kMissing));
    doc.table({{Text(o, "Feld"), 2.4},
               {Text(o, "Wert"), 1.1, true},
               {Text(o, "Kleinster Wert"), 1.1, true},
               {Text(o, "Größter Wert"), 1.1, true},
               {Text(o, "Untere Grenze"), 1.1, true},
               {Text(o, "Obere Grenze"), 1.1, true},
               {Text(o, "Warnbereich"), 1.5, true},
               {Text(o, "Grenzwertig"), 1.1},
               {Text(o, "Ergebnis"), 1.4}},
              checkRows);
    if (unreadable) doc.line(Unreadable("measurements", o), 8);

    doc.heading(Text(o, "Am Ende der Prüfung zurückgelesene Einstellungen"));
    if (record.after.empty()) {
        doc.line(Text(o, "— (nicht zurückgelesen)"), 9);
    } else {
        // Two fields a row, in the record's order.
        std::vector<PdfDocument::Row> rows;
        // E.g. five fields give three rows, the last with only two cells.
        for (std::size_t i = 0; i < record.after.size(); i += 2) {
            PdfDocument::Row row{record.after[i].first, std::to_string(record.after[i].second)};
            if (i + 1 < record.after.size()) {
                row.push_back(record.after[i + 1].first);
                row.push_back(std::to_string(record.after[i + 1].second));
            }
            rows.push_back(row);
        }
        doc.table({{Text(o, "Feld"), 2},
                   {Text(o, "Wert"), 1, true},
                   {Text(o, "Feld"), 2},
                   {Text(o, "Wert"), 1, true}},
                  rows);
    }

    doc.heading(Text(o, "Freigabe"));
    doc.writeIns({Text(o, "Name des Freigebenden"), Text(o, "Datum und Unterschrift")});
    // finish fills pdf, or sets error and returns false.
    return doc.finish(pdf, error);
}

namespace {

bool WriteDocument(const HistoryRecord& record, const std::string& dir,
                   const DocumentOptions& options, TestDocument wanted, std::string& error) {
    // The kind is compared only for valid test records; other records reach MakeTestDocument,
    // which reports why.
    if (IsRecordId(record.id) && record.operation == op::kTest) {
        const TestDocument kind = DocumentFor(record);
        if (kind == TestDocument::NonConforming && wanted == TestDocument::Certificate) {
            error = "the record " + record.id + " is a " + VerdictOf(record) +
                    ": the unit does not conform; no certificate";
            return false;
        }
        if (kind == TestDocument::Certificate && wanted == TestDocument::NonConforming) {
            error = "the record " + record.id + " is a PASS: its document is a certificate";
            return false;
        }
    }
    // Checked before anything is built, so a wrong folder costs no rendering.
    if (!IsFolder(dir)) {
        error = dir + ": no such folder";
        return false;
    }
    QByteArray pdf;
    std::string json;
    if (!MakeTestDocument(record, options, pdf, json, error)) return false;
    const std::string name = DocumentBaseName(record);
    const std::string base = dir + "/" + name;
    const std::string sha = Sha256Hex(reinterpret_cast<const std::uint8_t*>(pdf.constData()),
                                      static_cast<std::size_t>(pdf.size()));
    // The PDF last: a document stands with its twin and checksum, or not at all. What was there
    // before under these names is the same record's, and stays when the new one fails.
    const bool hadPdf = IsFile(base + ".pdf");
    // JSON first; if it fails, nothing else is written.
    if (!WriteDocumentFile(base + ".json", json, error)) return false;
    if (!WriteDocumentFile(base + ".pdf.sha256", sha + "  " + name + ".pdf\n", error) ||
        !WriteDocumentFile(base + ".pdf", pdf.toStdString(), error)) {
        // When no PDF stood there before, the JSON and checksum just written are removed, so no
        // twin is left without its PDF. With an earlier PDF they stay.
        if (!hadPdf) {
            ::unlink((base + ".json").c_str());
            ::unlink((base + ".pdf.sha256").c_str());
        }
        return false;
    }
    return true;
}

} // namespace

bool WriteCertificate(const HistoryRecord& record, const std::string& dir,
                      const DocumentOptions& options, std::string& error) {
    // Refuses a record whose verdict is not PASS.
    return WriteDocument(record, dir, options, TestDocument::Certificate, error);
}

bool WriteTestReport(const HistoryRecord& record, const std::string& dir,
                     const DocumentOptions& options, std::string& error) {
    // Refuses a PASS record, whose document is a certificate.
    return WriteDocument(record, dir, options, TestDocument::NonConforming, error);
}

bool WriteUnitDocument(const HistoryRecord& record, const std::string& certificates,
                       const std::string& reports, const DocumentOptions& options,
                       std::string& path, std::string& error) {
    // Cleared first, so a true return with an empty path means no document was written.
    path.clear();
    const TestDocument kind = DocumentFor(record);
    if (kind == TestDocument::None) return true;
    const std::string& dir = kind == TestDocument::Certificate ? certificates : reports;
    // An empty folder for this kind means its documents are not wanted: success without writing.
    if (dir.empty()) return true;
    if (!WriteDocument(record, dir, options, kind, error)) return false;
    // The same name WriteDocument used for the PDF.
    path = dir + "/" + DocumentBaseName(record) + ".pdf";
    return true;
}

} // namespace kimbx::report
