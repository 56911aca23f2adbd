// The data logger window: at a fixed period it reads the sensor out through the main window,
// shows the temperature, the sums, the raw temperature reading and the switching output,
// stores records by the chosen rule into its list and an ASCII or CSV file, and plots the
// run's trend. Opened modally from the main window.
#pragma once

#include "app/input_gate.h"

#include "logger/datalogger.h"

#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class QButtonGroup;
namespace Ui {
class TForm3;
}
namespace kimbx {
class Dialogs;
class Sys;
class TrendPlot;
} // namespace kimbx

// What the data logger needs of the main window: its readout, whether its continuous readout
// runs, its dialogs and its clock.
class LoggerHost {
public:
    // The continuous readout is on: the logger then does nothing.
    virtual bool PollingOn() const = 0;
    // A readout with no lines in the log: the sensor's answer when it succeeded, else null.
    virtual const std::uint8_t* LoggerReadout() = 0;
    // Runs one round of the logger as an operation with the sensor: the windows take no input
    // meanwhile, but for a click on stop.control, which is handed to stop.stop.
    virtual void RunRound(kimbx::StopControl stop, const std::function<void()>& round) = 0;
    virtual kimbx::Dialogs& dialogs() = 0;
    virtual kimbx::Sys& sys() = 0;

protected:
    ~LoggerHost() = default;
};

class TForm3 : public QWidget {
    Q_OBJECT

public:
    explicit TForm3(LoggerHost* host, QWidget* parent = nullptr);
    ~TForm3() override;

    // The list keeps this many lines, the newest.
    static constexpr int kListLines = 10000;
    // The trend plot is drawn at most this often (real time).
    static constexpr int kTrendRedrawMs = 250;

    Ui::TForm3* ui;
    QTimer* Timer1; // the sampling timer

    // What the file dialog dlgName is set to: its filter and file name, and the extension
    // added to a name typed without one.
    struct FileDialog {
        QString filter = "Logger (*.csv)|*.csv";
        QString fileName;
        QString defaultExt = "csv";
    } dlgName;

    // The last stored reading and Q and the record counter, kept for the life of the program.
    kimbx::LoggerState State;
    // The running recording's trend, one point per successful tick.
    kimbx::TrendBuffer Trend;

    kimbx::LoggerOutput Output() const;
    kimbx::StoreRule Rule() const;
    // The trend plot, made when the window is first shown (nullptr before).
    kimbx::TrendPlot* Plot() const { return plot_.get(); }

public slots:
    void FormCreate();
    void FormShow();
    void FormClose();
    void bbStartClick();
    void bbStopClick();
    void Timer1Timer();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Appends the header (record 0) or the record to the file in edFile. A file that cannot be
    // written is reported in the list once, until a write succeeds again. A header that could
    // not be written goes into the file together with the first record that can be: a file of
    // this program always begins with its header.
    void StoreToFile(int record, const kimbx::LoggerSample& sample);
    void AddTrendPoint(const kimbx::LoggerSample& sample);
    void ShowTrend();
    void Append(const QString& line);
    // One tick: a quiet readout, the labels, the trend and the record.
    void Tick();
    // A click on bbStop while a tick runs or has just returned: the logger ends once the tick
    // has (no further tick, the file closed as by bbStopClick).
    void RequestStop();

    LoggerHost* host_;
    QButtonGroup* daten_;
    QButtonGroup* storeLogic_;
    std::unique_ptr<kimbx::TrendPlot> plot_;
    std::int64_t startUs_ = 0;
    bool fileErrorReported_ = false;
    bool ticking_ = false;      // a tick is under way
    bool stopAsked_ = false;    // bbStop was clicked during it
    std::string pendingHeader_; // the run's header while it is not in the file yet
    QTimer trendTimer_;         // the plot's redraw that waits for kTrendRedrawMs to pass
    std::chrono::steady_clock::time_point lastDrawn_{};
};
