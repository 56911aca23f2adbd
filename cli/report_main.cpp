// kimbx-report: the documents of `kimbx report`, with Qt's PDF writer. kimbx starts it in its own
// place (exec); started by hand it takes the same command line.
#include "cli/documents.h"

#include <QByteArray>
#include <QGuiApplication>

int main(int argc, char** argv) {
    // The documents need fonts, never a screen: the offscreen platform, whatever the desktop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees the program's name only, so that it takes none of the command's words as its own.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QGuiApplication application(qtArgc, qtArgv);
    return kimbx::cli::RunReport(argc, argv);
}
