// The EEPROM editor window: reads and writes single bytes of the sensor's EEPROM.
#pragma once

#include <QWidget>

class TForm1;

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(TForm1* main, QWidget* parent = nullptr);

private:
    TForm1* main_;
};
