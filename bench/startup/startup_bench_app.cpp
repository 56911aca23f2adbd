// KIMBX-Manager's start-up as a benchmark program: the same steps as app/main.cpp, always
// with the simulated adapter, taken through the main window's first paint; then the window is
// closed (the program's closing work, the settings stored) and the event loop left.
//
// Prints its time marks, the peak memory at the first paint and the number of ports the search
// found (the driver checks it).
#include "app/program.h"
#include "app/qt_dialogs.h"
#include "bench/startup/marks.h"

#include <QComboBox>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    kimbx::bench::Marks marks;
    marks.mark("main entered");
    qputenv("KIMBX_ADAPTER", "sim"); // never real adapters in a benchmark

    kimbx::Application app(argc, argv);
    marks.mark("application built");
    kimbx::QtDialogs dialogs;
    kimbx::SetUpApplication(app, dialogs);

    try {
        kimbx::Runtime runtime;
        kimbx::Windows windows(kimbx::ProgramServices(runtime, dialogs));
        TForm1& form1 = windows.form1;
        marks.mark("main window built");
        const int result = kimbx::bench::RunThroughFirstPaint(marks, form1);
        const auto* ports = form1.findChild<QComboBox*>("cbCom");
        std::printf("ports %d\n", ports ? ports->count() : -1);
        return result;
    } catch (const std::exception& e) {
        app.showException(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
