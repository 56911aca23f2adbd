// KIMBX-Manager: setup and service tool for the KIMB(X) sensors.
#include "app/program.h"
#include "app/qt_dialogs.h"

#include <exception>

int main(int argc, char** argv) {
    kimbx::Application app(argc, argv);
    kimbx::QtDialogs dialogs;
    kimbx::SetUpApplication(app, dialogs);
    try {
        kimbx::Runtime runtime;
        kimbx::Windows windows(kimbx::ProgramServices(runtime, dialogs));
        windows.form1.show();
        return app.exec();
    } catch (const std::exception& e) {
        app.showException(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
