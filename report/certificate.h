// The documents of an end-of-line test, made from the record the test writes into the history:
// a PDF/A-1b with the record's JSON beside it (whose SHA-256 the document names) and the PDF's
// own SHA-256 in sha256sum's format.
//
// What a record gets depends on its verdict:
// - a PASS: the inspection certificate (EN 10204 3.1, ISO/IEC 17025), a certificate of
//   conformity;
// - any other verdict of a unit that answered (FAIL, ERROR, ABORTED): at most a test report,
//   whose head and first line say that the unit does not conform, kept apart from the
//   certificates (a folder of its own);
// - a slot where no sensor answered, or whose adapter could not be opened: nothing, as no unit
//   was tested there.
//
// What a document shows: the issuer, its number and "page x of y" on every page; at the top of
// the first page the verdict in large type beside the unit and the time of the test (UTC, so
// that the same record gives the same bytes in any time zone); the article (plan and version),
// the sensor and its firmware, station, slot, port, lot and operator, the SHA-256 of the plan and
// of each file it named, every step with its own attempts, every check (value, lowest and
// highest sample, limits, marginal band, outcome), the settings read back at the end and empty
// lines for the approver. A record from another program may lack keys or hold text that is no
// JSON: what is missing reads "—", what cannot be read says so.
#pragma once

#include "history/record.h"
#include "report/document.h"

#include <QByteArray>
#include <string>

namespace kimbx::report {

enum class TestDocument {
    Certificate,   // a PASS
    NonConforming, // the test report of a unit that did not pass
    None,          // no unit was tested: no sensor answered, or the adapter could not be opened
};
TestDocument DocumentFor(const HistoryRecord& record);

// "258-<record id>" (or "unknown-<record id>" without a sensor ID): a certificate's files are
// this with .pdf, .json and .pdf.sha256.
std::string CertificateBaseName(const HistoryRecord& record);
// The base name of the record's document: CertificateBaseName for a certificate, with
// "-report" after it for a test report, so that the one is never taken for the other.
std::string DocumentBaseName(const HistoryRecord& record);
// The certificate's number: "KX-" and the record's id.
std::string CertificateNumber(const HistoryRecord& record);

// The record's document (DocumentFor; none for TestDocument::None) as it is written: the PDF's
// bytes and the JSON twin's text. False with error (one line).
bool MakeTestDocument(const HistoryRecord& record, const DocumentOptions& options, QByteArray& pdf,
                      std::string& json, std::string& error);

// Writes DIR/BASE.json, DIR/BASE.pdf.sha256 and DIR/BASE.pdf of the record's document (BASE:
// DocumentBaseName), each through a temporary file and a rename, the PDF last; when the PDF
// cannot be written, the JSON and checksum written for it are removed again, so that no JSON
// stands without its PDF. The record must be a test (operation "test") with a record id and
// DIR a folder. WriteCertificate takes only a PASS, WriteTestReport only a unit that did not
// pass; false with error (one line) otherwise.
bool WriteCertificate(const HistoryRecord& record, const std::string& dir,
                      const DocumentOptions& options, std::string& error);
bool WriteTestReport(const HistoryRecord& record, const std::string& dir,
                     const DocumentOptions& options, std::string& error);

// The document a test's record is due as the unit ends: the certificate into certificates, the
// test report into reports (none when reports is empty), nothing for TestDocument::None. path:
// the PDF written, empty when none was due. False with error when one was due and could not be
// written.
bool WriteUnitDocument(const HistoryRecord& record, const std::string& certificates,
                       const std::string& reports, const DocumentOptions& options,
                       std::string& path, std::string& error);

} // namespace kimbx::report
