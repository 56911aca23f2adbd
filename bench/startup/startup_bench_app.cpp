// KIMBX-Manager's start-up as a benchmark program: the same steps as app/main.cpp, always
// with the simulated adapter, and the event loop left as soon as it runs. Showing the main
// window runs the port search synchronously, so leaving the loop right after show() measures
// "main window shown with the port search done" (KIMBX_BENCH_UNTIL=paint: after the first
// paint, see marks.h).
//
// Prints its time marks and the number of ports the search found (the driver checks it).
#include "app/program.h"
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
        kimbx::bench::WindowSteps steps(marks);
        form1.installEventFilter(&steps);
        form1.show();
        marks.mark("shown");
        steps.leaveLoopSoon();
        const int result = app.exec();
        marks.mark("event loop left");
        const auto* ports = form1.findChild<QComboBox*>("cbCom");
        marks.print();
        std::printf("ports %d\n", ports ? ports->count() : -1);
        return result;
    } catch (const std::exception& e) {
        app.showException(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
