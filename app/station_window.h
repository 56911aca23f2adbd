// The operator's station screen: one tile per slot of the fixture, in the order of the slots' USB
// locations, Start and Stop for a lot, a tile's own button for a retest, the lot's counts and
// yield. A front end over the station core: the lot runs through RunLot (as `kimbx test` runs
// it) on a thread of its own, each unit on the core's threads; what they tell comes to the
// window through its event loop, so that the window never waits for a sensor or the store.
#pragma once

#include "app/input_gate.h"
#include "history/record.h"
#include "runtime/runtime.h"
#include "station/lot.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
namespace kimbx {
class Dialogs;
}

// What the station window runs on.
struct StationServices {
    kimbx::Runtime& runtime;
    kimbx::Dialogs& dialogs;
    std::function<void(const QUrl&)> openUrl; // opens a certificate
    std::string historyLocation;              // the store every unit records to
};

// One slot of the fixture.
class StationTile : public QFrame {
public:
    enum class State { Empty, Ready, Running, Pass, Fail, Error, Aborted, NotRecorded };

    StationTile(const kimbx::station::UnitPort& port, bool scanIds, QWidget* parent);

    kimbx::station::UnitPort port;
    State state = State::Ready;
    int sensorId = -1;
    QElapsedTimer started;                          // while it runs
    std::optional<kimbx::HistoryRecord> lastRecord; // the record of its last unit
    std::string certificate;                        // where that unit's certificate went

    // The word of the state as the tile shows it ("PASS", "leer" translated).
    static QString StateWord(State state);
    void setState(State state);
    void setStep(const std::string& step); // "programming 20/232": the bar shows the blocks
    void showSeconds(double seconds);
    void setCause(const QString& cause); // empty: none
    void setCounts(const kimbx::station::SlotCounts& counts, bool standsOut);

    QLabel* lblLocation;
    QLabel* lblSensor;
    QLabel* lblState;
    QLabel* lblSeconds;
    QLabel* lblStep;
    QProgressBar* pbStep;
    QLabel* lblCause;
    QLabel* lblCounts;
    QLineEdit* edId; // the scanned ID (ids=scan), else hidden
    // The operator's word that the slot holds a new unit, not the one that ended there without
    // an ID: for the next start only.
    QCheckBox* cbNewUnit;
    QPushButton* bbRetest;
    QPushButton* bbCertificate;

private:
    void updateAccessibleName();
};

class StationWindow : public QWidget {
    Q_OBJECT

public:
    // The window for the plan, or null with `refused` (the plan's file, line and key, or why no
    // adapter can be used) when it cannot open.
    static std::unique_ptr<StationWindow> Open(const StationServices& services,
                                               const std::string& planPath, std::string& refused,
                                               QWidget* parent = nullptr);
    StationWindow(const StationServices& services, kimbx::station::TestInputs inputs,
                  std::vector<kimbx::station::UnitPort> ports, QWidget* parent = nullptr);
    // A lot still running is stopped and waited for (the units end after their frame).
    ~StationWindow() override;

    // A lot (or a retest) runs.
    bool Running() const { return running_; }
    const kimbx::station::TestInputs& Inputs() const { return inputs_; }
    const std::vector<StationTile*>& Tiles() const { return tiles_; }
    // The lot's yield as the last run left it.
    const kimbx::station::Yield& LotYield() const { return yield_; }

    QLabel* lblPlan;
    QLineEdit* edLot;
    QLabel* lblOperator;
    QPushButton* bbStart;
    QPushButton* bbStop;
    QLabel* lblYield;
    QLabel* lblMessage;
    QPlainTextEdit* mmMessages;

public slots:
    // Every slot that holds a sensor (not one found empty, unless an ID was scanned there).
    void bbStartClick();
    // The units end after the step under way.
    void bbStopClick();
    // The slot alone, for a retest (or a sensor put into an empty slot).
    void bbRetestClick(std::size_t slot);
    // The certificate of the slot's last unit: opened when written, else written where asked.
    void bbCertificateClick(std::size_t slot);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct UnitEnd;
    struct LotEnd;
    // Starts the lot on these which; false (with the message shown) when it is refused.
    bool StartLot(const std::vector<std::size_t>& which);
    void ShowStep(std::size_t slot, const std::string& step);
    void ShowUnitEnd(const UnitEnd& end);
    void LotEnded(const LotEnd& end);
    void ShowCounts();
    // The lot is over (or did not start): Start, the lot and the tiles' buttons take input.
    void TakeInputAgain();
    void Say(const QString& text, bool problem);
    void AddMessages(const std::string& text);
    void TickSeconds();
    // Enter in a tile's ID field: the next occupied slot's field, after the last Start.
    void IdEntered(std::size_t slot);

    StationServices services_;
    const kimbx::station::TestInputs inputs_;
    std::vector<StationTile*> tiles_;
    // The states the tiles of the last start showed before it: back when the start is refused.
    std::vector<std::pair<std::size_t, int>> before_;
    std::unique_ptr<kimbx::InputGate> gate_;
    QTimer* seconds_;
    std::thread worker_;
    bool running_ = false;
    bool closeAsked_ = false;
    kimbx::station::Yield yield_;
    bool wholeLot_ = true;
    std::string yieldLot_;   // the lot the counts below are of
    int testsRun_ = 0;       // tests of that lot run in this window
    std::int64_t runUs_ = 0; // and the time they ran
    std::string issuer_;     // who issues the certificates
};
