// The reference for the start-up benchmark: the least a Qt Widgets program does to show a
// window, one empty QWidget, left the same way as kimbx_startup_bench_app leaves.
#include "bench/startup/marks.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    kimbx::bench::Marks marks;
    marks.mark("main entered");
    QApplication app(argc, argv);
    marks.mark("application built");
    QWidget window;
    marks.mark("main window built");
    kimbx::bench::WindowSteps steps(marks);
    window.installEventFilter(&steps);
    window.show();
    marks.mark("shown");
    steps.leaveLoopSoon();
    const int result = app.exec();
    marks.mark("event loop left");
    marks.print();
    return result;
}
