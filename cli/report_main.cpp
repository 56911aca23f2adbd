// kimbx-report: the documents of `kimbx report`, with Qt's PDF writer. kimbx starts it in its own
// place (exec); started by hand it takes the same command line.
#include "cli/documents.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <cstdio>

namespace {

// Qt's own messages, but for the one that only says the session has no runtime folder (a
// service or a root shell): the offscreen platform does not need one, and a script that reads
// this program's standard error should not meet that line.
void QtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    std::fprintf(stderr, "kimbx: %s\n", text.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(QtMessage);
    // The documents need fonts, never a screen: the offscreen platform, whatever the desktop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees the program's name only, so that it takes none of the command's words as its own.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QGuiApplication application(qtArgc, qtArgv);
    return kimbx::cli::RunReport(argc, argv);
}
