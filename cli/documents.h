// `kimbx report`: the certificates and history reports as PDF. They need Qt's PDF writer (QtGui),
// which kimbx itself does not link: kimbx hands the command line over to the program
// kimbx-report (exec, the same process), which makes the documents.
#pragma once

#include <string>

namespace kimbx::cli {

// kimbx-report: parses argv as kimbx does, makes the documents of `kimbx report`, returns the
// exit code. A QGuiApplication must exist.
int RunReport(int argc, char** argv);

} // namespace kimbx::cli
