// The yardstick for the start-up benchmark: the main window's own Designer form, built by uic
// and shown by plain Qt: setupUi on a plain widget, the form's custom widgets (the up/down
// controls, the chart views) as they are, and nothing of the program: no translation, no
// settings, no fonts or colours set, no port search. Taken through its first paint and closed
// the same way as kimbx_startup_bench_app. What the program takes beyond this is its own.
#include "bench/startup/marks.h"
#include "ui_formmain.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    kimbx::bench::Marks marks;
    marks.mark("main entered");
    QApplication app(argc, argv);
    marks.mark("application built");
    QWidget window;
    Ui::TForm1 ui;
    ui.setupUi(&window);
    marks.mark("main window built");
    return kimbx::bench::RunThroughFirstPaint(marks, window);
}
