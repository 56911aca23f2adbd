// The EEPROM editor window: reads and writes single bytes of the sensor's EEPROM; its
// output goes into the main window's log.
#pragma once

#include <QWidget>

class TForm1;
namespace Ui {
class TForm2;
}

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(TForm1* main, QWidget* parent = nullptr);
    ~TForm2() override;

    Ui::TForm2* ui;

public slots:
    void bWriteClick();
    void bReadClick();
    void bReadAllClick();
    void udAdrStartClick();

private:
    TForm1* main_;
};
