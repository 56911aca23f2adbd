/*
 * Builds the EEPROM editor as its own window; closing it never quits the program.
 */
#include "eeprom/unit2.h"

TForm2::TForm2(TForm1* main, QWidget* parent) : QWidget(parent, Qt::Window), main_(main) {
    setObjectName("TForm2");
    setWindowTitle("EEprom");
    setAttribute(Qt::WA_QuitOnClose, false);
}
