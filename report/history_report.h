// A sensor's history as a PDF/A-1b for an auditor: every record in time order (oldest first)
// with who, where, the changed fields as "old → new", restores with the record they came from,
// tests with their plan and verdict; the filter that chose the records and their number on the
// first page, the document's number and "page x of y" on every page.
#pragma once

#include "history/record.h"
#include "report/document.h"

#include <string>
#include <vector>

namespace kimbx::report {

// The report's number: "KH-" and 16 hex digits of the SHA-256 of the filter and the records'
// ids, so that the same records under the same filter give the same number.
std::string HistoryReportNumber(const std::vector<HistoryRecord>& records,
                                const std::string& filterText);

// Writes the report of the records (in any order) to path (through a temporary file and a
// rename); filterText says how they were chosen. False with error (one line).
bool WriteHistoryReport(const std::vector<HistoryRecord>& records, const std::string& filterText,
                        const std::string& path, const DocumentOptions& options,
                        std::string& error);

} // namespace kimbx::report
