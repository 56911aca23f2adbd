/*
 * Turns a set of history records into an auditor's PDF and writes it to a file. The records are
 * sorted by made time and id. The report number and the document ID are hashed from the ids, the
 * filter, the language and the paper, and the creation date comes from the last record, so the
 * same records give the same bytes. The document holds a summary of pairs, then a six-column table
 * with one row per record, then two sign-off lines. Nothing is written unless the document is
 * ready and finishes.
 */
#include "report/history_report.h"

#include "report/certificate.h"

#include <QDateTime>
#include <algorithm>
#include <set>

namespace kimbx::report {

namespace {

// An empty field shows kMissing, so no pair or table cell is left blank.
std::string Shown(const std::string& text) {
    return text.empty() ? std::string(kMissing) : text;
}

// What a record says beyond its columns: the firmware, the changed fields, where a restore
// came from, a test's plan and verdict, the lot.
std::string DetailLines(const HistoryRecord& r, const DocumentOptions& o) {
    // The lines are gathered first and then joined with newlines. The record's id is always the
    // last line, so the details cell is never empty.
    std::vector<std::string> lines;
    if (!r.firmware.empty()) lines.push_back(TextF(o, "Firmware %s", r.firmware.c_str()));
    for (const std::string& change : ChangeLines(r)) lines.push_back(change);
    if (!r.source.empty()) {
        lines.push_back(Text(o, "aus dem Datensatz:"));
        lines.push_back(r.source);
    }
    if (r.operation == op::kTest) {
        const std::string* plan = DetailOf(r.details, "plan");
        const std::string* version = DetailOf(r.details, "plan-version");
        const std::string* verdict = DetailOf(r.details, "verdict");
        // A test always gets this line, even when the plan, version or verdict detail is absent;
        // each absent one shows as kMissing.
        lines.push_back(TextF(o, "Prüfplan %s, Version %s: %s", plan ? plan->c_str() : kMissing,
                              version ? version->c_str() : kMissing,
                              verdict ? verdict->c_str() : kMissing));
    }
    if (!r.lot.empty()) lines.push_back(TextF(o, "Los %s", r.lot.c_str()));
    lines.push_back(r.id);
    std::string text;
    for (const std::string& l : lines) text += (text.empty() ? "" : "\n") + l;
    return text;
}

} // namespace

std::string HistoryReportNumber(const std::vector<HistoryRecord>& records,
                                const std::string& filterText) {
    // Sorting the ids makes the number independent of the records' order. With filter "F" and ids
    // "b", "a", the text hashed is always "F\na\nb".
    std::vector<std::string> ids;
    for (const HistoryRecord& r : records) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    std::string basis = filterText;
    for (const std::string& id : ids) basis += "\n" + id;
    // DocumentId gives 32 hex digits, and only the first 16 are kept.
    return "KH-" + DocumentId(basis).substr(0, 16);
}

bool WriteHistoryReport(const std::vector<HistoryRecord>& records, const std::string& filterText,
                        const std::string& path, const DocumentOptions& options,
                        std::string& error) {
    const DocumentOptions& o = options;
    // Oldest first by when they were made, as the history lists them (a station whose clock was
    // off still takes its place); records of one moment in the order of their ids, so that any
    // order of the same records gives the same report.
    std::vector<const HistoryRecord*> sorted;
    for (const HistoryRecord& r : records) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(), [](const HistoryRecord* a, const HistoryRecord* b) {
        return std::tie(MadeTime(*a), a->id) < std::tie(MadeTime(*b), b->id);
    });
    const std::string number = HistoryReportNumber(records, filterText);
    // The creation date is the latest record's time, not the clock. When there are no records, or
    // the time does not parse, it falls back to the epoch, so the output stays reproducible.
    QDateTime created =
        sorted.empty()
            ? QDateTime()
            : QDateTime::fromString(QString::fromStdString(sorted.back()->time), Qt::ISODateWithMs);
    if (!created.isValid()) created = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    // The ID also hashes the language and the paper. A German and an English copy, or an A4 and a
    // Letter copy, of one report share the number but differ in ID.
    PdfDocument doc(o, Text(o, "Verlaufsbericht"), number, created,
                    DocumentId(number + o.language +
                               (o.paper == DocumentOptions::Paper::Letter ? "letter" : "a4")));
    // Stops before anything is drawn when the writer cannot work; error then holds the reason.
    if (!doc.ready(error)) return false;

    // The std::set lists each sensor once, in ascending order. A negative number shows as kMissing
    // and sorts first.
    std::set<int> sensors;
    for (const HistoryRecord* r : sorted) sensors.insert(r->sensor);
    std::string sensorText;
    for (const int s : sensors)
        sensorText +=
            (sensorText.empty() ? "" : ", ") + (s < 0 ? std::string(kMissing) : std::to_string(s));
    // An issuer given in the options takes precedence over the stored setting.
    std::string issuer = options.issuer.empty() ? StoredIssuer() : options.issuer;

    doc.line(Text(o, "Verlauf der Vorgänge an Sensoren"), 13, true);
    doc.space(1);
    doc.pairs({{Text(o, "Aussteller"), Shown(issuer)},
               {Text(o, "Bericht-Nr."), number},
               {Text(o, "Sensor-ID"), Shown(sensorText)},
               {Text(o, "Auswahl"), Shown(filterText)},
               {Text(o, "Anzahl der Einträge"), std::to_string(records.size())},
               {Text(o, "Erster Eintrag"),
                sorted.empty() ? kMissing : LocalTimeText(sorted.front()->time)},
               {Text(o, "Letzter Eintrag"),
                sorted.empty() ? kMissing : LocalTimeText(sorted.back()->time)}});
    doc.heading(Text(o, "Vorgänge in zeitlicher Reihenfolge"));
    std::vector<PdfDocument::Row> rows;
    for (const HistoryRecord* r : sorted)
        rows.push_back({LocalTimeText(r->time),
                        r->sensor < 0 ? kMissing : std::to_string(r->sensor),
                        Shown(r->operation) + "\n" + Shown(r->result),
                        Shown(r->station) + "\n" + Shown(r->port),
                        Shown(r->user) + "\n" + Shown(r->program), DetailLines(*r, o)});
    // The shares are relative and sum to 9.65. The details column therefore gets 4.0/9.65, about
    // 41 % of the width, and Sensor gets about 8 %.
    doc.table({{Text(o, "Zeit"), 1.4},
               {Text(o, "Sensor"), 0.75, true},
               {Text(o, "Vorgang, Ergebnis"), 1.1},
               {Text(o, "Station, Anschluss"), 1.2},
               {Text(o, "Benutzer, Programm"), 1.2},
               {Text(o, "Einzelheiten"), 4.0}},
              rows);
    doc.heading(Text(o, "Freigabe"));
    doc.writeIns({Text(o, "Name des Prüfers"), Text(o, "Datum und Unterschrift")});

    QByteArray pdf;
    if (!doc.finish(pdf, error)) return false;
    return WriteDocumentFile(path, pdf.toStdString(), error);
}

} // namespace kimbx::report
