// The history view: what was done to a sensor, newest first, for the connected sensor or any
// sensor by its ID, from a date on; each record's changes as "field: old → new"; the records
// shown exported to CSV for a plant's quality records; and any record that holds a settings
// state restored to the connected sensor through the verified send.
#pragma once

#include "history/record.h"

#include <QWidget>
#include <vector>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class TForm1;

class HistoryWindow : public QWidget {
    Q_OBJECT

public:
    // At most this many records are listed (the newest); the export takes the same.
    static constexpr int kShownRecords = 1000;

    explicit HistoryWindow(TForm1* main);

    // Lists the records of that sensor (-1: every sensor).
    void ShowSensor(int sensor);
    const std::vector<kimbx::HistoryRecord>& Shown() const { return shown_; }

    QLineEdit* edSensor;
    QCheckBox* cbSince;
    QDateEdit* dtSince;
    QPushButton* bbShow;
    QTableWidget* twRecords;
    QPlainTextEdit* mmChanges;
    QLabel* lblCount;
    QPushButton* bbExport;
    QPushButton* bbRestore;
    QLineEdit* edLocation;
    QPushButton* bbLocation;

public slots:
    void bbShowClick();
    void bbExportClick();
    void bbRestoreClick();
    void bbLocationClick();
    void twRecordsSelect();

private:
    const kimbx::HistoryRecord* Selected() const;

    TForm1* main_;
    std::vector<kimbx::HistoryRecord> shown_;
};
