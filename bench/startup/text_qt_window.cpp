// The reference for the start-up benchmark: a plain Qt window that shows text, one QLabel and
// one QPushButton in a layout, taken through its first paint and closed the same way as
// kimbx_startup_bench_app. Any window with text pays the font system's start, as this one does.
#include "bench/startup/marks.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    kimbx::bench::Marks marks;
    marks.mark("main entered");
    QApplication app(argc, argv);
    marks.mark("application built");
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("KIMB(X)-Manager"));
    layout->addWidget(new QPushButton("&Connect"));
    marks.mark("main window built");
    return kimbx::bench::RunThroughFirstPaint(marks, window);
}
