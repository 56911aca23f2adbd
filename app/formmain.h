// The main window: its controls hold the sensor's parameters, Memo1 is the log, and its
// handlers run every device command synchronously on the GUI thread.
#pragma once

#include "app/data_logger_window.h"
#include "app/eeprom_editor.h"
#include "app/history_view.h"
#include "app/input_gate.h"
#include "calibration/delay.h"
#include "calibration/reference.h"
#include "history/history_worker.h"
#include "history/sensor_history.h"
#include "link/adapter.h"
#include "link/frames.h"
#include "link/link.h"
#include "link/session.h"
#include "params/parameter_block.h"
#include "platform/dialogs.h"
#include "platform/sys.h"
#include "update/update_file.h"

#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class TForm1;
}

namespace kimbx {

struct Runtime;

// What the program runs on: the adapter driver, clock and beeps, dialogs and the shell.
struct Services {
    FtdiApi& ftdi;
    Sys& sys;
    Dialogs& dialogs;
    std::function<void(const QUrl&)> openUrl;
    // Starts the simulated sensor afresh (its remembered EEPROM back to the factory's); empty
    // when the program runs on real adapters. True when it was done.
    std::function<bool()> resetSimulatedSensor = {};
    // The runtime the program runs on, for the station screen (administrator); null: none.
    Runtime* runtime = nullptr;
};

constexpr int kWidthNormal = 882;
constexpr int kWidthAdmin = 1107;
// The log keeps this many lines, the newest.
constexpr int kLogLines = 10000;

} // namespace kimbx

// The main window is the host of the other windows: each reaches it through its own small
// interface.
class TForm1 : public QWidget, public EepromEditorHost, public LoggerHost, public HistoryViewHost {
    Q_OBJECT

public:
    explicit TForm1(kimbx::Services services, QWidget* parent = nullptr);
    ~TForm1() override;

    Ui::TForm1* ui;
    // The EEPROM editor and the data logger, null until they are built: their windows are
    // built when first opened (BuildForm2/BuildForm3 build them), not with the main window.
    TForm2* Form2 = nullptr;
    TForm3* Form3 = nullptr;
    std::function<TForm2*()> BuildForm2;
    std::function<TForm3*()> BuildForm3;

    // Program-wide state
    kimbx::FtHandle AdapterHandle = 0;
    std::uint32_t PortId = 1;
    std::int32_t PortIndex = 0;
    bool WarningsEnabled = true;
    bool AdminMode = false;
    bool VerboseOutput = false;
    // The language the windows show ("de" or "en"), as stored or English; a new choice in
    // cbLanguage is stored and applies from the next start.
    std::string Language = "en";
    kimbx::ParameterBlock ParameterBlock{};
    std::uint8_t Answer[256] = {}; // echo and answers of the device commands
    bool ReadoutSucceeded = false;
    bool ReadoutQuiet = false;
    bool ReadoutVerifyOnly = false;
    int ReadoutCounter = 1;
    QTimer* Timer1;
    // The last bbSendClick ended with the sensor holding what was sent.
    bool SendSucceeded = false;
    // The last bbSendClick was declined at its question: nothing was sent.
    bool SendDeclined = false;
    // The sensor was switched into its boot loader by an update: the device commands stay
    // unusable until the next connect (a new program runs, or the sensor was switched off).
    bool SensorInBootLoader = false;

    kimbx::Adapter& adapter() { return adapter_; }
    // The sensor history this window records into, made on first use: KIMBX_HISTORY, else the
    // setting "History", else the station's own file.
    kimbx::SensorHistory& Recorder();
    // Where the history is kept, as chosen at start (or by the history view).
    std::string HistoryLocation;
    // The store the records go to, on a thread of its own (made with the recorder).
    kimbx::HistoryWorker& RecordStore();
    // Hands the records of the operations that have ended over to the store (the window
    // records after its operations, never during one). Nothing while an operation runs.
    void FlushRecords();
    // Records of this window that no store and no spool holds yet: they wait in memory.
    std::size_t RecordsInMemory() const;
    // Points the history at another store (the history view's setting): stored as "History".
    void SetHistoryLocation(const std::string& location);
    // Restores a recorded settings state to the connected sensor through the verified send,
    // after the Transfer question (which names both IDs when the record is of another sensor).
    // The restore is recorded with the record as its source. True when the sensor took it.
    bool RestoreRecord(const kimbx::HistoryRecord& record);
    // Opens the history view (built on first use).
    void bbHistoryClick();
    // Administrator: asks for a test plan and opens the station screen for it.
    void bbStationClick();
    QPushButton* bbStation = nullptr;
    kimbx::Sys& sys() { return services_.sys; }
    kimbx::Dialogs& dialogs() { return services_.dialogs; }

    // Appends one line (UTF-8) to the log.
    void Log(const std::string& line);
    void Log(const QString& line);
    void ClearLog();
    kimbx::LogSink logSink();
    // The program-wide link for device commands of this window and the others.
    kimbx::Link link();

    // Shows or hides the administrator controls (with bbLevel0 and bbLevel1 when asked) and
    // sets the window's width for the view.
    void SetAdminView(bool admin, bool includeLevelButtons);
    // At least 1107 wide for the administrator, else at least 882: the layout's own width.
    void SetViewWidth(bool admin);
    // Puts the window in the middle of the screen (the start position).
    void CentreOnScreen();

    // What the first picture does not need, done right after the first paint: the buttons'
    // pictures, the charts' series and axes, the program's icon. Runs once.
    void FinishStart();
    // The charts' series and axes, built on their first use.
    void EnsureCharts();

    void SetFormA();
    void set_var();
    void ShowDeviceIdentity(std::uint8_t version, std::uint16_t hwid, std::uint8_t required);
    void ShowChartLevels(int bar, int levelOn, int levelOff);
    void ShowChannelMaxima(int m0, int m1, int m2);
    void ShowStaticLevels();
    void ShowDynamicLevel();

public slots:
    void FormCreate();
    void FormShow();
    void FormClose();
    void bbSearchComClick();
    void cbComChange();
    void Image3Click();
    void bbConnectClick();
    void bbDisconnectClick();
    void bbReadVersionClick();
    void bbReadClick();
    void bbSendClick();
    void bbSaveClick();
    void bbLoadClick();
    void sbAbfrageClick();
    void Timer1Timer();
    void Memo1KeyDown();
    void Memo1DblClick();
    void udMinTimeClick();
    void edMinTimeDblClick();
    void udWaitACQ0Click();
    void udWaitACQ1Click();
    void udWaitACQ2Click();
    void udSteigungMaxClick();
    void udSteigungMinClick();
    void udSteigungDynClick();
    void udOffsetMinClick();
    void udOffsetDynClick();
    void cbZyklenDynamicClick();
    void udTempKompClick();
    void edTempKompDblClick();
    // Calibration
    void bbLevel0Click();
    void bbLevel1Click();
    void bbLevelClick();
    void bInfoClick();
    void bbKalPotisClick();
    void bKalClick();
    void bbUpdateClick();
    void ProgramHexFile();
    // ID transfer and the data logger
    void bbSendIDClick();
    void edPfadIDDblClick();
    void bMessClick();
    void cbLanguageChange();

public:
    // The continuous readout is on (sbAbfrage is down): the logger then does nothing.
    bool PollingOn() const;

    // Marks an operation with the sensor as running, for as long as it lives: the windows take
    // no input meanwhile (what arrives is dropped) and show a busy cursor.
    class BusyScope {
    public:
        // `stop`: the control that ends a repeating operation stays heard (see InputGate).
        explicit BusyScope(TForm1& form, kimbx::StopControl stop = {});
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        TForm1& form_;
    };
    // An operation with the sensor is running.
    bool Busy() const { return busy_ > 0; }
    // What the other windows ask of this one beyond the members above (link, log, dialogs,
    // recorder, sys, PollingOn, SetHistoryLocation, RestoreRecord).
    void RunOperation(const std::function<void()>& operation) override;
    void RunRound(kimbx::StopControl stop, const std::function<void()>& round) override;
    const std::uint8_t* LoggerReadout() override;
    std::string HistoryStore() const override;
    std::string DocumentLanguage() const override { return Language; }
    bool ReadRecords(const kimbx::HistoryFilter& filter,
                     const std::function<bool(kimbx::HistoryRecord&&)>& take,
                     std::string& error) override;
    // Every control of the windows that sends something to the sensor, but connect, disconnect
    // and the update itself, in both windows.
    void SetDeviceCommandsEnabled(bool enabled);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LoadSettings();
    void SaveSettings();
    void TakeOverReadout();
    // A click on sbAbfrage while a round of the continuous readout runs or has just returned:
    // the readout ends once that round has (no further frame).
    void RequestPollingStop();
    void EndPolling();
    void setComColour(bool opened);
    // The adapter the records name: port ID and its USB serial number (from the port search).
    void TellRecorderTheAdapter();
    std::map<std::uint32_t, std::string> serials_;
    std::unique_ptr<kimbx::HistoryWorker> history_;
    // The history view's read runs (the window answers meanwhile).
    bool reading_ = false;
    // lblHistoryHeld shows how many records wait in memory only (hidden when none).
    void ShowRecordsInMemory();
    std::unique_ptr<kimbx::SensorHistory> recorder_;
    std::vector<std::pair<kimbx::HistoryRecord, kimbx::SensorHistory::Write>> pendingRecords_;
    bool flushScheduled_ = false;
    void ScheduleFlush();
    HistoryWindow* historyView_ = nullptr;
    // A send, restore or calibration runs: its readouts are its own, not records of their own.
    int changing_ = 0;
    // The restore that the running send carries out: the record it came from.
    std::string restoreSource_;
    // Settings to record with the running calibration: the readout after it.
    void CalibrationStarts();
    // The settings of the last readout's answer, when it succeeded.
    std::optional<kimbx::ParameterBlock> ReadBackSettings() const;
    void CalibrationEnds(const std::string& kind, bool done, kimbx::HistoryDetails details = {});
    // CloseAdapter on the open adapter, if any, and AdapterHandle = 0.
    void CloseAdapterHandle();
    void setEnabledList(std::initializer_list<QWidget*> widgets, bool enabled);
    // Calibration
    void ConnectCalibrationHandlers();
    // ReadoutQuiet, then the readout.
    void QuietReadout();
    // A single reference calibration behind its button, asking `question` with warnings on.
    void ReferenceCalibration(kimbx::Reference which, QWidget* button, const char* question);
    // udWaitACQ0..2 to the codes, each with its display.
    void ShowDelayControls(const kimbx::DelayCodeSet& codes);

    // Firmware update: the image of the chosen file, loaded and checked before the sensor is
    // switched into its update mode, and released when the programming ends.
    void UpdateSteps(const QString& path);
    void SetUpdateLabelBackground(const QColor& colour);
    std::unique_ptr<kimbx::UpdateImage> UpdateFile;
    QString UpdatePath; // the chosen file, for the history

    // ID transfer and the data logger
    void ConnectIdAndLoggerHandlers();

    kimbx::Services services_;
    kimbx::Adapter adapter_;
    std::unique_ptr<kimbx::InputGate> gate_;
    // Lets pending repaints and timers run once; input that arrived is dropped.
    void RunPendingPaints();

    int busy_ = 0;                  // operations with the sensor running (nested ones count)
    bool pollingRound_ = false;     // a round of the continuous readout is under way
    bool pollingStopAsked_ = false; // sbAbfrage was clicked up during that round
    bool closeAsked_ = false;       // a close came while busy
    bool building_ = true;          // the constructor runs
    bool shownOnce_ = false;
    bool started_ = false;
    bool chartsReady_ = false;
};
