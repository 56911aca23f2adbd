// A second reference for the start-up benchmark: the least a Qt Widgets program does to show a
// window, one empty QWidget that draws no text, taken through its first paint and closed the
// same way as kimbx_startup_bench_app.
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
    return kimbx::bench::RunThroughFirstPaint(marks, window);
}
