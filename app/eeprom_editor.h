// The EEPROM editor window: reads and writes single bytes of the sensor's EEPROM; its
// output goes into the main window's log.
#pragma once

#include "link/link.h"

#include <QWidget>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLineEdit;
class UpDown;
namespace Ui {
class TForm2;
}
namespace kimbx {
class Dialogs;
class SensorHistory;
} // namespace kimbx

// What the EEPROM editor needs of the main window: the link to the sensor, its log, its
// dialogs and its recorder, and the mark of an operation with the sensor.
class EepromEditorHost {
public:
    // Runs an operation with the sensor: meanwhile the windows take no input.
    virtual void RunOperation(const std::function<void()>& operation) = 0;
    virtual kimbx::Link link() = 0;
    virtual kimbx::Dialogs& dialogs() = 0;
    virtual kimbx::SensorHistory& Recorder() = 0;
    virtual void Log(const std::string& line) = 0;
    virtual void ClearLog() = 0;
    virtual kimbx::LogSink logSink() = 0;

protected:
    ~EepromEditorHost() = default;
};

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(EepromEditorHost* host, QWidget* parent = nullptr);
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

    EepromEditorHost* host_;
    std::vector<std::pair<QLineEdit*, UpDown*>> fields_;
};
