/*
 * Creates the logger as its own top-level window with its sampling timer; closing it does not quit
 * the application.
 */
#include "logger/unit3.h"

TForm3::TForm3(TForm1* main, QWidget* parent)
    : QWidget(parent, Qt::Window), Timer1(new QTimer(this)), main_(main) {
    setObjectName("TForm3");
    setWindowTitle("Datenlogger");
    setAttribute(Qt::WA_QuitOnClose, false);
    Timer1->setObjectName("Timer1");
}
