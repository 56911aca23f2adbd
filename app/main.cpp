// KIMBX-Manager: setup and service tool for the KIMB(X) sensors.
// KIMBX-Manager --station PLAN.ini opens the operator's station screen for that plan instead.
#include "app/program.h"
#include "app/qt_dialogs.h"
#include "app/station_window.h"
#include "history/history.h"

#include <QDesktopServices>
#include <QFile>
#include <cstring>
#include <exception>

namespace {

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
