// The inspection certificate of a tested unit (EN 10204 3.1, ISO/IEC 17025): made from the test
// record the end-of-line test writes into the history, as a PDF/A-1b with the record's JSON
// beside it, whose SHA-256 the certificate names.
//
// What it shows: the issuer, the certificate number and "page x of y" on every page, the article
// (plan and version), the sensor and its firmware, the local date and time with the offset from
// UTC, station, slot, port, lot and operator, the SHA-256 of the plan and of each file it named,
// every step and every check (value, lowest and highest sample, limits, marginal band, outcome),
// the settings read back at the end, the verdict in large type and empty lines for the
// approver. A record from another program may lack keys or hold text that is no JSON: what is
// missing reads "—", what cannot be read says so.
#pragma once

#include "history/record.h"
#include "report/document.h"

#include <string>

namespace kimbx::report {

// "258-<record id>" (or "unknown-<record id>" without a sensor ID): the certificate's files are
// this with .pdf and .json.
std::string CertificateBaseName(const HistoryRecord& record);
// The certificate's number: "KX-" and the record's id.
std::string CertificateNumber(const HistoryRecord& record);

// Writes DIR/SENSORID-RECORDID.pdf and .json for a test record; false with error (one line).
// The record must be a test (operation "test") with a record id; DIR must be a folder. Each file
// is written through a temporary file and a rename; the PDF last.
bool WriteCertificate(const HistoryRecord& record, const std::string& dir,
                      const DocumentOptions& options, std::string& error);

} // namespace kimbx::report
