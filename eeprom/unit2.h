// The EEPROM editor window: reads and writes single bytes of the sensor's EEPROM; its
// output goes into the main window's log.
#pragma once

#include <QWidget>
#include <utility>
#include <vector>

class QLineEdit;
class TForm1;
class UpDown;
namespace Ui {
class TForm2;
}

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(TForm1* main, QWidget* parent = nullptr);
    ~TForm2() override;

    Ui::TForm2* ui;

    // Read, Read all and Write: off while the sensor sits in its boot loader.
    void SetDeviceCommandsEnabled(bool enabled);

public slots:
    void bWriteClick();
    void bReadClick();
    void bReadAllClick();
    void udAdrStartClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The field's text as the position of its up/down control, or the position shown again.
    static void TakeTypedNumber(QLineEdit* edit, UpDown* ud);
    void TakeAllTypedNumbers();

    TForm1* main_;
    std::vector<std::pair<QLineEdit*, UpDown*>> fields_;
};
