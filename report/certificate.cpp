#include "report/certificate.h"

#include "history/sensor_history.h"

#include <QDateTime>
#include <cjson/cJSON.h>
#include <memory>
#include <sys/stat.h>

namespace kimbx::report {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

JsonPtr Parse(const std::string& text) {
    return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

// What the record's details hold, each read on its own: a missing key or text that is no JSON
// leaves only its own part empty.
class TestRecord {
public:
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
        unreadable = false;
        const std::string* v = DetailOf(r_.details, key);
        if (!v) return JsonPtr(nullptr, cJSON_Delete);
        JsonPtr json = Parse(*v);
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
    const cJSON* v =
        cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, key) : nullptr;
    if (cJSON_IsString(v) && v->valuestring) return v->valuestring;
    if (cJSON_IsNumber(v)) return NumberText(v->valuedouble);
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? Text(o, "ja") : Text(o, "nein");
    return kMissing;
}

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
    return outcome;
}

// "BESTANDEN (PASS)": the verdict in words, with the record's own word.
std::string VerdictText(const std::string& verdict, const DocumentOptions& o) {
    std::string words;
    if (verdict == "PASS") words = Text(o, "BESTANDEN");
    if (verdict == "FAIL") words = Text(o, "NICHT BESTANDEN");
    if (verdict == "ERROR") words = Text(o, "FEHLER");
    if (verdict == "ABORTED") words = Text(o, "ABGEBROCHEN");
    if (verdict.empty() || verdict == kMissing) return kMissing;
    return words.empty() ? verdict : words + " (" + verdict + ")";
}

std::string Unreadable(const char* key, const DocumentOptions& o) {
    return TextF(o, "Die Angabe %s des Datensatzes ist nicht lesbar.", key);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string CertificateBaseName(const HistoryRecord& record) {
    return (record.sensor < 0 ? std::string("unknown") : std::to_string(record.sensor)) + "-" +
           record.id;
}

std::string CertificateNumber(const HistoryRecord& record) {
    return "KX-" + record.id;
}

bool WriteCertificate(const HistoryRecord& record, const std::string& dir,
                      const DocumentOptions& options, std::string& error) {
    if (!IsRecordId(record.id)) {
        error = "the record's id '" + record.id + "' is no record id; no certificate";
        return false;
    }
    if (record.operation != op::kTest) {
        error = "the record " + record.id + " is a " +
                (record.operation.empty() ? std::string("record without operation")
                                          : record.operation) +
                ", not a test; no certificate";
        return false;
    }
    if (!IsFolder(dir)) {
        error = dir + ": no such folder";
        return false;
    }
    const DocumentOptions& o = options;
    const TestRecord t(record);
    const std::string base = dir + "/" + CertificateBaseName(record);
    const std::string json = RecordJson(record) + "\n";
    const std::string jsonSha =
        Sha256Hex(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    std::string issuer = t.has("issuer") ? t.detail("issuer") : std::string();
    if (issuer.empty()) issuer = options.issuer;
    if (issuer.empty()) issuer = StoredIssuer();

    QDateTime created =
        QDateTime::fromString(QString::fromStdString(record.time), Qt::ISODateWithMs);
    if (!created.isValid()) created = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    const std::string number = CertificateNumber(record);
    PdfDocument doc(o, Text(o, "Prüfzertifikat"), number, created,
                    DocumentId(json + o.language +
                               (o.paper == DocumentOptions::Paper::Letter ? "letter" : "a4")));
    if (!doc.ready(error)) return false;

    doc.line(Text(o, "Abnahmeprüfzeugnis 3.1 nach EN 10204"), 13, true);
    doc.space(1);
    doc.pairs({{Text(o, "Aussteller"), Shown(issuer)},
               {Text(o, "Zertifikat-Nr."), number},
               {Text(o, "Datum und Uhrzeit der Prüfung"), LocalTimeText(record.time)}});

    doc.heading(Text(o, "Prüfling"));
    const std::string plan = t.detail("plan"), version = t.detail("plan-version");
    doc.pairs({{Text(o, "Artikel (Prüfplan)"), Shown(plan)},
               {Text(o, "Planversion"), Shown(version)},
               {Text(o, "Sensor-ID"), record.sensor < 0 ? kMissing : std::to_string(record.sensor)},
               {Text(o, "Firmware"), Shown(record.firmware)},
               {Text(o, "Firmware vor der Prüfung"), Shown(t.detail("firmware-before"))},
               {Text(o, "Firmware nach der Prüfung"), Shown(t.detail("firmware-after"))}});

    doc.heading(Text(o, "Prüfung"));
    std::string ended = t.detail("ended-at");
    if (t.has("ended-at") && ended.empty()) ended = Text(o, "alle Schritte durchlaufen");
    doc.pairs({{Text(o, "Station"), Shown(record.station)},
               {Text(o, "Steckplatz (USB)"), Shown(t.detail("slot"))},
               {Text(o, "Anschluss"), Shown(record.port)},
               {Text(o, "Adapter-Seriennummer"), Shown(record.serial)},
               {Text(o, "Los"), Shown(record.lot)},
               {Text(o, "Prüfer"), Shown(record.user)},
               {Text(o, "Programm"), Shown(record.program)},
               {Text(o, "Versuche insgesamt"), Shown(t.detail("attempts"))},
               {Text(o, "Stichproben je Messung"), Shown(t.detail("samples"))},
               {Text(o, "Beendet bei Schritt"), Shown(ended)},
               {Text(o, "Ursache"), Shown(t.detail("cause"))}});

    doc.heading(Text(o, "Rückverfolgbarkeit"));
    doc.pairs({{Text(o, "SHA-256 des Prüfplans"), Shown(t.detail("plan-sha256"))},
               {Text(o, "Datensatz im Verlauf"), record.id},
               {Text(o, "Datensatz als JSON-Datei"), CertificateBaseName(record) + ".json"},
               {Text(o, "SHA-256 der JSON-Datei"), jsonSha}});
    bool unreadable = false;
    const JsonPtr files = t.array("files", unreadable);
    std::vector<PdfDocument::Row> fileRows;
    for (const cJSON* f = files ? files->child : nullptr; f; f = f->next)
        fileRows.push_back({Member(f, "key", o), Member(f, "file", o), Member(f, "sha256", o)});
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
    doc.table({{Text(o, "Schritt"), 2.5},
               {Text(o, "Ergebnis"), 2},
               {Text(o, "Sekunden"), 1, true},
               {Text(o, "Versuche"), 1, true}},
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
        checkRows.push_back({field, Member(m, "value", o), Member(m, "lowest", o),
                             Member(m, "highest", o), Member(m, "low", o), Member(m, "high", o),
                             band, Member(m, "marginal", o),
                             OutcomeText(Member(m, "outcome", o), o)});
    }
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

    doc.heading(Text(o, "Gesendete Einstellungen"));
    if (record.after.empty()) {
        doc.line(Text(o, "— (nicht zurückgelesen)"), 9);
    } else {
        // Two fields a row, in the record's order.
        std::vector<PdfDocument::Row> rows;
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

    doc.space(2);
    const std::string verdict = t.has("verdict") ? t.detail("verdict") : [&] {
        std::string upper;
        for (const char c : record.result)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }();
    doc.big(TextF(o, "Gesamtergebnis: %s", VerdictText(verdict, o).c_str()));

    doc.heading(Text(o, "Freigabe"));
    doc.writeIns({Text(o, "Name des Freigebenden"), Text(o, "Datum und Unterschrift")});

    QByteArray pdf;
    if (!doc.finish(pdf, error)) return false;
    if (!WriteDocumentFile(base + ".json", json, error)) return false;
    return WriteDocumentFile(base + ".pdf", pdf.toStdString(), error);
}

} // namespace kimbx::report
