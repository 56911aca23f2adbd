// The history view: what was done to a sensor, newest first, for the connected sensor or any
// sensor by its ID, from a date on; each record's changes as "field: old → new"; the records
// shown exported to CSV for a plant's quality records or as a PDF report for an auditor; and any
// record that holds a settings state restored to the connected sensor through the verified send.
#pragma once

#include "history/record.h"
#include "history/store.h"

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
namespace kimbx {
class Dialogs;
}

// What the history view needs of the main window: where the history is kept and choosing
// another store, the records, a restore through its verified send, its log and its dialogs.
class HistoryViewHost {
public:
    // Where the history is kept now.
    virtual std::string HistoryStore() const = 0;
    // Points the history at another store (kept as the setting "History").
    virtual void SetHistoryLocation(const std::string& location) = 0;
    // The records the filter selects, with those of the operations that have ended, handed to
    // take one at a time as they are read (take returns false to stop); the window answers
    // while they are read. False with error when the store could not be read, also halfway.
    virtual bool ReadRecords(const kimbx::HistoryFilter& filter,
                             const std::function<bool(kimbx::HistoryRecord&&)>& take,
                             std::string& error) = 0;
    // Restores the record's settings to the connected sensor; true when the sensor took them.
    virtual bool RestoreRecord(const kimbx::HistoryRecord& record) = 0;
    virtual void Log(const std::string& line) = 0;
    virtual kimbx::Dialogs& dialogs() = 0;
    // The language the window shows ("de" or "en"), for its documents: by default the stored
    // choice.
    virtual std::string DocumentLanguage() const;

protected:
    ~HistoryViewHost() = default;
};

class HistoryWindow : public QWidget {
    Q_OBJECT

public:
    // At most this many records are listed (the newest), and the count says of how many; the
    // export takes every record the filter selects.
    static constexpr int kShownRecords = 1000;

    // A window of its own, owned by parent.
    HistoryWindow(HistoryViewHost* host, QWidget* parent);

    // Lists the records of that sensor (-1: every sensor).
    void ShowSensor(int sensor);
    const std::vector<kimbx::HistoryRecord>& Shown() const { return shown_; }

    QLineEdit* edSensor;
    QCheckBox* cbSince;
    QCheckBox* cbChangesOnly; // connects hidden (on at first)
    QDateEdit* dtSince;
    QPushButton* bbShow;
    QTableWidget* twRecords;
    QPlainTextEdit* mmChanges;
    QLabel* lblCount;
    QPushButton* bbExport;
    QPushButton* bbPdf;
    QPushButton* bbRestore;
    QLineEdit* edLocation;
    QPushButton* bbLocation;

public slots:
    void bbShowClick();
    void bbExportClick();
    void bbPdfClick();
    void bbRestoreClick();
    void bbLocationClick();
    void twRecordsSelect();

private:
    const kimbx::HistoryRecord* Selected() const;
    // Says that the store could not be read: one line that fits in the label, all of it in
    // the log.
    void ShowReadError(const std::string& error);
    // The records the controls select, without the list's limit.
    kimbx::HistoryFilter Filter() const;
    // What the controls select, as words in the document's language.
    std::string FilterText(const std::string& language) const;

    HistoryViewHost* host_;
    std::vector<kimbx::HistoryRecord> shown_;
};
