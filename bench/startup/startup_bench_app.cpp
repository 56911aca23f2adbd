// KIMBX-Manager's start-up as a benchmark program: the same steps as app/main.cpp, always
// with the simulated adapter, and the event loop left as soon as it runs. Showing the main
// window runs the port search synchronously, so leaving the loop right after show() measures
// "main window shown with the port search done" (KIMBX_BENCH_UNTIL=paint: after the first
// paint, see marks.h).
//
// Prints its time marks and the number of ports the search found (the driver checks it).
#include "app/application.h"
#include "app/formmain.h"
#include "app/runtime.h"
#include "bench/startup/marks.h"
#include "eeprom/unit2.h"
#include "logger/unit3.h"
#include "platform/i18n.h"

#include <QComboBox>
#include <QDesktopServices>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    kimbx::bench::Marks marks;
    marks.mark("main entered");
    qputenv("KIMBX_ADAPTER", "sim"); // never real adapters in a benchmark

    kimbx::Application app(argc, argv);
    marks.mark("application built");
    kimbx::QtDialogs dialogs;
    app.setDialogs(&dialogs);
    app.setApplicationName("KIMBY");
    app.setApplicationDisplayName("KIMBY");
    kimbx::BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    kimbx::UseLanguage("en");

    try {
        kimbx::Runtime runtime;
        runtime.sys->setBeepSound([](unsigned) { QApplication::beep(); });
        kimbx::Services services{*runtime.ftdi, *runtime.sys, dialogs,
                                 [](const QUrl& url) { QDesktopServices::openUrl(url); }};
        TForm1 form1(services);
        marks.mark("main window built");
        TForm2 form2(&form1);
        TForm3 form3(&form1);
        form1.Form2 = &form2;
        form1.Form3 = &form3;
        marks.mark("other windows built");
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
