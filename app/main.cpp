// KIMBX-Manager: setup and service tool for the KIMB(X) sensors.
// KIMBX-Manager --station PLAN.ini opens the operator's station screen for that plan instead;
// --help and --version print and end without a display.
#include "app/program.h"
#include "app/qt_dialogs.h"
#include "app/station_window.h"
#include "history/history.h"
#include "link/session.h"

#include <QDesktopServices>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

const char* const kHelp =
    "Usage: KIMBX-Manager [--station PLAN.ini]\n"
    "The setup and service window for one KIMB(X) sensor behind an FTDI USB serial adapter.\n"
    "\n"
    "Options:\n"
    "  --station PLAN.ini  the operator's station screen for that end-of-line test plan,\n"
    "                      instead of the main window\n"
    "  -h, --help          this help\n"
    "  --version           the program's version\n"
    "\n"
    "Environment:\n"
    "  KIMBX_ADAPTER=sim   the simulated adapter and sensor instead of the real adapters\n"
    "  KIMBX_TRACE=FILE    append one line per driver call to FILE\n"
    "  KIMBX_HISTORY=LOCATION\n"
    "                      the sensor history: a SQLite file or a postgresql:// URL\n"
    "  KIMBX_SIM_ADAPTERS=N\n"
    "                      a simulated station of N adapters (1..32)\n"
    "  KIMBX_SIM_EEPROM=FILE\n"
    "                      the simulated sensor's memory, kept between runs\n"
    "  KIMBX_SIM_FAULTS=ADAPTER=FAULT,...\n"
    "                      simulated adapters that misbehave (see kimbx --help)\n"
    "  KIMBX_SIM_FIRMWARE=VERSION\n"
    "                      the simulated sensors' factory firmware (1.2, say)\n"
    "\n"
    "Files:\n"
    "  ~/.config/quendel-electronic/KIMBX.conf                   the window's settings\n"
    "  ~/.local/share/quendel-electronic/KIMBX/history.sqlite    the sensor history\n"
    "\n"
    "The command line for production lines and scripts is kimbx; man KIMBX-Manager, man kimbx.\n";

// --help and --version are answered before the application object exists: they need no
// display. 0 when one of them was answered, -1 otherwise.
int AnswerInformationOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--station") {
            ++i; // its plan, whatever it is called
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "--version") {
            std::printf("KIMBX-Manager %s\n", kimbx::ProgramVersionText().c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return -1;
}

// The station screen for the plan; 2 when the plan is refused or no adapter is found, said in a
// message box and on standard error.
int RunStation(kimbx::Application& app, kimbx::Dialogs& dialogs, kimbx::Runtime& runtime,
               const std::string& plan) {
    const StationServices services{runtime, dialogs,
                                   [](const QUrl& url) { QDesktopServices::openUrl(url); },
                                   kimbx::ChosenHistoryLocation()};
    std::string refused;
    const std::unique_ptr<StationWindow> station =
        StationWindow::Open(services, plan, refused, nullptr);
    if (!station) {
        std::fprintf(stderr, "KIMBX-Manager: %s\n", refused.c_str());
        dialogs.ShowMessage(nullptr, QString::fromStdString(refused), "KIMBX-Manager",
                            kimbx::Dialogs::Icon::Error);
        return 2;
    }
    station->show();
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (const int answered = AnswerInformationOptions(argc, argv); answered >= 0) return answered;
    kimbx::Application app(argc, argv);
    kimbx::QtDialogs dialogs;
    kimbx::SetUpApplication(app, dialogs);
    try {
        kimbx::Runtime runtime;
        const QStringList args = QCoreApplication::arguments();
        if (const qsizetype at = args.indexOf("--station"); at >= 0) {
            if (at + 1 >= args.size()) {
                std::fprintf(stderr, "KIMBX-Manager: --station needs the test plan (PLAN.ini)\n");
                return 2;
            }
            return RunStation(app, dialogs, runtime, QFile::encodeName(args[at + 1]).toStdString());
        }
        kimbx::Services services = kimbx::ProgramServices(runtime, dialogs);
        kimbx::Windows windows(services);
        windows.form1.show();
        return app.exec();
    } catch (const std::exception& e) {
        app.showException(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
