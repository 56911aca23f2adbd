/*
 * Builds the history window. Its controls make a HistoryFilter, and the host's ReadRecords streams
 * the records for it through a callback. bbShowClick keeps the first kShownRecords records handed
 * over in shown_, and the table mirrors shown_ row for row, so Selected maps the table's current
 * row back to a record. Selecting a row fills the change text and decides whether restore is
 * offered. The CSV export reads again with the same filter and writes every record, while the PDF
 * takes only shown_. Restore and a new store location both end in bbShowClick, and read failures
 * go through ShowReadError to the log and the count label.
 */
#include "app/history_view.h"

#include "app/translate.h"
#include "platform/dialogs.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/registry.h"
#include "report/history_report.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeZone>
#include <QVBoxLayout>
#include <algorithm>

using namespace kimbx;

namespace {
// Converts through fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
} // namespace

// The widgets are created here and become children of the window once the layouts below are set on
// it. host_ is not owned, and every action calls it.
HistoryWindow::HistoryWindow(HistoryViewHost* host, QWidget* parent)
    : QWidget(parent, Qt::Window), edSensor(new QLineEdit), cbSince(new QCheckBox("Seit")),
      cbChangesOnly(new QCheckBox("Nur Änderungen")), dtSince(new QDateEdit),
      bbShow(new QPushButton("Anzeigen")), twRecords(new QTableWidget),
      mmChanges(new QPlainTextEdit), lblCount(new QLabel), bbExport(new QPushButton("CSV...")),
      bbPdf(new QPushButton("PDF...")), bbRestore(new QPushButton("Wiederherstellen...")),
      edLocation(new QLineEdit), bbLocation(new QPushButton("Speicherort übernehmen")),
      host_(host) {
    setObjectName("HistoryWindow");
    setWindowTitle("Verlauf");
    // Closing this window does not end the application, even when it is the last one shown.
    setAttribute(Qt::WA_QuitOnClose, false);
    edSensor->setObjectName("edSensor");
    cbSince->setObjectName("cbSince");
    cbChangesOnly->setObjectName("cbChangesOnly");
    cbChangesOnly->setChecked(true);
    cbChangesOnly->setToolTip("Verbindungen ausblenden");
    dtSince->setObjectName("dtSince");
    bbShow->setObjectName("bbShow");
    twRecords->setObjectName("twRecords");
    mmChanges->setObjectName("mmChanges");
    lblCount->setObjectName("lblCount");
    bbExport->setObjectName("bbExport");
    bbPdf->setObjectName("bbPdf");
    bbRestore->setObjectName("bbRestore");
    edLocation->setObjectName("edLocation");
    bbLocation->setObjectName("bbLocation");

    // Only whole numbers from 0 to 65535 can be typed, but the field may stay empty, which Filter
    // reads as every sensor.
    edSensor->setValidator(new QIntValidator(0, 65535, edSensor));
    edSensor->setToolTip("Sensor-ID, leer für alle Sensoren");
    dtSince->setDisplayFormat("yyyy-MM-dd");
    dtSince->setCalendarPopup(true);
    // Defaults to one month back. The date counts only while cbSince is checked, and the toggled
    // connection below enables the editor at the same moment.
    dtSince->setDate(QDate::currentDate().addMonths(-1));
    dtSince->setEnabled(false);
    connect(cbSince, &QCheckBox::toggled, dtSince, &QWidget::setEnabled);

    const QStringList heads = {"Zeit",    "Sensor",   "Vorgang",  "Ergebnis",
                               "Station", "Benutzer", "Programm", "Anschluss"};
    // Eight columns, in the order bbShowClick fills its eight cells per row.
    twRecords->setColumnCount(static_cast<int>(heads.size()));
    twRecords->setHorizontalHeaderLabels(heads);
    // Whole rows, one at a time and never edited, so currentRow names exactly one entry of shown_.
    twRecords->setSelectionBehavior(QAbstractItemView::SelectRows);
    twRecords->setSelectionMode(QAbstractItemView::SingleSelection);
    twRecords->setEditTriggers(QAbstractItemView::NoEditTriggers);
    twRecords->verticalHeader()->setVisible(false);
    twRecords->horizontalHeader()->setStretchLastSection(true);
    mmChanges->setReadOnly(true);
    mmChanges->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmChanges->setMaximumHeight(160);
    edLocation->setToolTip("SQLite-Datei oder postgresql://-Adresse (Passwort nur in ~/.pgpass)");
    bbRestore->setToolTip("Den Stand dieses Eintrags in den verbundenen Sensor übertragen");
    bbExport->setToolTip("Die angezeigten Einträge als CSV-Datei speichern");
    bbPdf->setToolTip("Die angezeigten Einträge als PDF-Bericht speichern");

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel("Sensor-ID:"));
    filters->addWidget(edSensor);
    filters->addWidget(cbSince);
    filters->addWidget(dtSince);
    filters->addWidget(cbChangesOnly);
    filters->addWidget(bbShow);
    filters->addStretch(1);
    filters->addWidget(lblCount);
    auto* actions = new QHBoxLayout;
    actions->addWidget(bbExport);
    actions->addWidget(bbPdf);
    actions->addWidget(bbRestore);
    actions->addStretch(1);
    actions->addWidget(new QLabel("Speicherort:"));
    actions->addWidget(edLocation, 2);
    actions->addWidget(bbLocation);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(twRecords, 1);
    layout->addWidget(mmChanges);
    layout->addLayout(actions);

    connect(bbShow, &QPushButton::clicked, this, &HistoryWindow::bbShowClick);
    connect(edSensor, &QLineEdit::returnPressed, this, &HistoryWindow::bbShowClick);
    // Toggling changes-only rereads at once. Toggling cbSince or changing the date takes effect
    // only on the next show.
    connect(cbChangesOnly, &QCheckBox::toggled, this, &HistoryWindow::bbShowClick);
    connect(bbExport, &QPushButton::clicked, this, &HistoryWindow::bbExportClick);
    connect(bbPdf, &QPushButton::clicked, this, &HistoryWindow::bbPdfClick);
    connect(bbRestore, &QPushButton::clicked, this, &HistoryWindow::bbRestoreClick);
    connect(bbLocation, &QPushButton::clicked, this, &HistoryWindow::bbLocationClick);
    connect(twRecords, &QTableWidget::itemSelectionChanged, this, &HistoryWindow::twRecordsSelect);

    // The header labels are translated separately below, by column, from their German texts.
    TranslateComponent(this);
    for (int c = 0; c < twRecords->columnCount(); ++c)
        twRecords->horizontalHeaderItem(c)->setText(q(_(heads[c].toStdString())));
    // Shows the store the host uses now.
    edLocation->setText(q(host_->HistoryStore()));
    bbRestore->setEnabled(false); // until a record with settings is selected
    resize(980, 600);             // within a 1366 x 768 screen with its panels
}

void HistoryWindow::ShowSensor(int sensor) {
    // A negative sensor empties the field, so Filter selects every sensor. The location is
    // refreshed so the field names the store the read will use.
    edSensor->setText(sensor >= 0 ? QString::number(sensor) : QString());
    edLocation->setText(q(host_->HistoryStore()));
    bbShowClick();
}

HistoryFilter HistoryWindow::Filter() const {
    HistoryFilter filter;
    bool ok = false;
    // toInt fails on empty text and leaves filter.sensor unset. For example, " 17 " is trimmed and
    // gives sensor 17.
    const int sensor = edSensor->text().trimmed().toInt(&ok);
    if (ok) filter.sensor = sensor;
    // From the local midnight of the date, as the list's times are local.
    if (cbSince->isChecked()) filter.since = QDateTime(dtSince->date(), QTime(0, 0)).toUTC();
    // Connections are hidden by excluding the connect operation, not by choosing change
    // operations.
    if (cbChangesOnly->isChecked()) filter.notOperation = op::kConnect;
    return filter;
}

void HistoryWindow::bbShowClick() {
    // Every record the filter selects is counted; the newest kShownRecords are listed.
    const HistoryFilter filter = Filter();
    // Old rows, the change text and the restore button are cleared before reading, so no stale
    // record stays selectable during or after the read.
    shown_.clear();
    twRecords->clearContents();
    twRecords->setRowCount(0);
    mmChanges->clear();
    bbRestore->setEnabled(false);
    std::string error;
    int selected = 0;
    lblCount->setText(q(_("Verlauf wird gelesen...")));
    // ShowReadError puts the whole error here, so a previous one is removed.
    lblCount->setToolTip(QString());
    setEnabled(false); // while the records come
    // The callback counts every record but keeps only the first kShownRecords. With 1500 matches,
    // selected ends at 1500 and shown_ holds 1000. It always returns true, so the count covers
    // every match.
    const bool read = host_->ReadRecords(
        filter,
        [this, &selected](HistoryRecord&& r) {
            if (++selected <= kShownRecords) shown_.push_back(std::move(r));
            return true;
        },
        error);
    setEnabled(true);
    // A read that fails halfway may have filled shown_ partly; that part is dropped, so the table
    // shows nothing rather than a partial list.
    if (!read) shown_.clear();
    // Updates stay off while the rows are added, so the table redraws once.
    twRecords->setUpdatesEnabled(false);
    twRecords->clearContents();
    twRecords->setRowCount(static_cast<int>(shown_.size()));
    for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
        const HistoryRecord& r = shown_[static_cast<std::size_t>(row)];
        // The station's own time, whole; the exports keep UTC.
        const QString time = QDateTime::fromString(q(r.time), Qt::ISODateWithMs)
                                 .toLocalTime()
                                 .toString("yyyy-MM-dd HH:mm:ss");
        // A negative sensor number shows as an empty cell.
        const QString cells[] = {time,           r.sensor >= 0 ? QString::number(r.sensor) : "",
                                 q(r.operation), q(r.result),
                                 q(r.station),   q(r.user),
                                 q(r.program),   q(r.port)};
        // The 8 must match both the headers and the cells array.
        for (int c = 0; c < 8; ++c) twRecords->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
    twRecords->setUpdatesEnabled(true);
    // A store that cannot be read is said so, never shown as an empty history; a list that
    // is cut says so too.
    if (!read) {
        ShowReadError(error);
    } else if (selected > static_cast<int>(shown_.size())) {
        lblCount->setText(q(Fmt("%d von %d Einträgen", static_cast<int>(shown_.size()), selected)));
    } else {
        lblCount->setText(
            q(FmtN("%d Eintrag", "%d Einträge", shown_.size(), static_cast<int>(shown_.size()))));
    }
    mmChanges->clear();
    // Selecting the first row raises itemSelectionChanged, and twRecordsSelect then fills the
    // change text and the restore button for that row.
    if (!shown_.empty()) twRecords->selectRow(0);
    // Export stays possible on an empty but readable result, because it reads anew and writes at
    // least the header. The PDF needs listed records.
    bbExport->setEnabled(read);
    bbPdf->setEnabled(read && !shown_.empty());
}

void HistoryWindow::ShowReadError(const std::string& error) {
    // The whole text goes to the log; the label keeps one line that fits beside the filters.
    const std::string whole = Fmt("Verlauf kann nicht gelesen werden: %s", error.c_str());
    host_->Log(whole);
    // Only the first line, with its whitespace collapsed, is shown. It is cut with an ellipsis at
    // half the window width but never below 200 pixels; a 700-pixel window leaves 350.
    QString line = q(whole).section('\n', 0, 0).simplified();
    const int room = std::max(200, width() / 2);
    lblCount->setText(lblCount->fontMetrics().elidedText(line, Qt::ElideRight, room));
    lblCount->setToolTip(q(whole));
}

const HistoryRecord* HistoryWindow::Selected() const {
    const int row = twRecords->currentRow();
    // No current row gives -1, and any row outside shown_ gives null, so every caller checks for
    // null.
    if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
    return &shown_[static_cast<std::size_t>(row)];
}

void HistoryWindow::twRecordsSelect() {
    const HistoryRecord* r = Selected();
    mmChanges->clear();
    // Restore is offered only for a record for which HasSettings holds; with no selection it is
    // off.
    bbRestore->setEnabled(r && HasSettings(*r));
    if (!r) return;
    QStringList lines;
    // The first line is the record id, followed by its source after an arrow when there is one.
    // The change lines and the detail pairs come after it.
    lines << q(r->id + (r->source.empty() ? "" : "  <- " + r->source));
    for (const std::string& line : ChangeLines(*r)) lines << q(line);
    for (const auto& [key, value] : r->details) lines << q(key + ": " + value);
    mmChanges->setPlainText(lines.join('\n'));
}

void HistoryWindow::bbExportClick() {
    const QString path = host_->dialogs().SaveFileName(this, "CSV (*.csv)|*.csv", "csv", QString());
    if (path.isEmpty()) return;
    if (FollowsOthersLink(QFile::encodeName(path).toStdString())) {
        host_->Log(CannotWriteText(path.toStdString()));
        return;
    }
    // Every record the filter selects, written as it is read into a file that takes the old
    // one's place only once it is whole (in the folder opened once, never through a link put
    // in the way meanwhile).
    AtomicFile file(QFile::encodeName(path).toStdString());
    // The host is asked to read only when the file opened and the header was written.
    bool written = file.isOpen() && file.write(CsvHeader());
    std::string error;
    setEnabled(false); // while the records come
    const bool read = written && host_->ReadRecords(
                                     Filter(),
                                     [&file, &written](HistoryRecord&& r) {
                                         // A failed write makes the callback return false, which
                                         // stops the read. Because written is then false, the
                                         // failure is reported as a write error below.
                                         written = file.write(RecordCsvLine(r));
                                         return written;
                                     },
                                     error);
    setEnabled(true);
    // A read failure while the file is still sound cancels the file, so any old one stays in
    // place, and the read error is reported instead.
    if (written && !read) {
        file.cancel();
        ShowReadError(error);
        return;
    }
    // The file replaces the target only through commit. A failed open, write or commit logs the
    // path.
    if (!written || !file.commit()) host_->Log(CannotWriteText(path.toStdString()));
}

std::string HistoryWindow::FilterText(const std::string& language) const {
    report::DocumentOptions d;
    d.language = language;
    const QString sensor = edSensor->text().trimmed();
    // Built from the controls as they stand now, in the order Filter reads them, joined by
    // semicolons: the sensor or all sensors, then the start date, then the exclusion of
    // connections.
    std::string text = sensor.isEmpty()
                           ? report::Text(d, "alle Sensoren")
                           : report::TextF(d, "Sensor-ID %s", sensor.toStdString().c_str());
    if (cbSince->isChecked())
        text += "; " + report::TextF(d, "seit %s",
                                     dtSince->date().toString("yyyy-MM-dd").toStdString().c_str());
    if (cbChangesOnly->isChecked()) text += "; " + report::Text(d, "ohne Verbindungen");
    return text;
}

void HistoryWindow::bbPdfClick() {
    // Without listed records there is no report; the button is disabled then as well.
    if (shown_.empty()) return;
    const QString path = host_->dialogs().SaveFileName(this, "PDF (*.pdf)|*.pdf", "pdf", QString());
    if (path.isEmpty()) return;
    // The records listed, in the window's language, on the paper of the desktop's country.
    report::DocumentOptions d;
    d.language = host_->DocumentLanguage();
    // US customary measurement gives Letter paper; every other system gives A4.
    d.paper = QLocale().measurementSystem() == QLocale::ImperialUSSystem
                  ? report::DocumentOptions::Paper::Letter
                  : report::DocumentOptions::Paper::A4;
    d.issuer = report::StoredIssuer();
    std::string error;
    const std::string file = QFile::encodeName(path).toStdString();
    // The report takes shown_, so it holds at most kShownRecords records, unlike the CSV export.
    if (!report::WriteHistoryReport(shown_, FilterText(d.language), file, d, error)) {
        const std::string text = Fmt("PDF-Bericht nicht geschrieben: %s", error.c_str());
        host_->Log(text);
        // A failure is both logged and shown in a dialog; success is only logged.
        host_->dialogs().ShowMessage(this, q(text), "PDF", Dialogs::Icon::Error);
        return;
    }
    host_->Log(Fmt("PDF-Bericht gespeichert: %s", file.c_str()));
}

std::string HistoryViewHost::DocumentLanguage() const {
    return StoredLanguage("en");
}

void HistoryWindow::bbRestoreClick() {
    const HistoryRecord* r = Selected();
    if (!r) return;
    const HistoryRecord record = *r; // the list is read anew after the restore
    // Whatever RestoreRecord returns, the list is read again afterwards.
    host_->RestoreRecord(record);
    bbShowClick();
}

void HistoryWindow::bbLocationClick() {
    host_->SetHistoryLocation(edLocation->text().trimmed().toStdString());
    // The field is reset to what the host reports, so a location the host did not take shows the
    // store still in use.
    edLocation->setText(q(host_->HistoryStore()));
    bbShowClick();
}
