#include "app/data_logger_window.h"

#include "app/translate.h"
#include "app/trend_plot.h"
#include "params/display.h"
#include "platform/dialogs.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/sys.h"
#include "ui_data_logger_window.h"

#include <QButtonGroup>
#include <QChartView>
#include <QCloseEvent>
#include <QFile>
#include <QScrollBar>
#include <QShowEvent>

using namespace kimbx;

namespace {
QButtonGroup* groupOf(QWidget* owner, std::initializer_list<QRadioButton*> items) {
    auto* group = new QButtonGroup(owner);
    int id = 0;
    for (QRadioButton* b : items) group->addButton(b, id++);
    return group;
}

// Window texts are ISO-8859-1 in the files; a character outside it is written as "?".
std::string latin1(const QString& s) {
    return s.toLatin1().toStdString();
}
} // namespace

TForm3::TForm3(LoggerHost* host, QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TForm3), Timer1(new QTimer(this)), host_(host) {
    ui->setupUi(this);
    trendTimer_.setSingleShot(true);
    connect(&trendTimer_, &QTimer::timeout, this, [this] {
        if (plot_ && isVisible()) ShowTrend();
    });
    // The list shows the newest lines of a long run; the file keeps every record.
    ui->Memo1->setMaximumBlockCount(kListLines);
    ui->Memo1->setUndoRedoEnabled(false); // an undo step per line would grow for ever
    setAttribute(Qt::WA_QuitOnClose, false);
    // While the logger is open the main window takes no input.
    setWindowModality(Qt::ApplicationModal);
    Timer1->setObjectName("Timer1");
    daten_ = groupOf(this, {ui->rgDaten_0, ui->rgDaten_1, ui->rgDaten_2});
    storeLogic_ = groupOf(this, {ui->rgStoreLogic_0, ui->rgStoreLogic_1, ui->rgStoreLogic_2});
    connect(ui->bbStart, &QPushButton::clicked, this, &TForm3::bbStartClick);
    connect(ui->bbStop, &QPushButton::clicked, this, &TForm3::bbStopClick);
    connect(Timer1, &QTimer::timeout, this, &TForm3::Timer1Timer);
    FormCreate();
}

TForm3::~TForm3() {
    delete ui;
}

LoggerOutput TForm3::Output() const {
    return static_cast<LoggerOutput>(std::max(0, daten_->checkedId()));
}

StoreRule TForm3::Rule() const {
    return static_cast<kimbx::StoreRule>(std::max(0, storeLogic_->checkedId()));
}

void TForm3::FormCreate() {
    TranslateComponent(this);
}

void TForm3::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown by the program, not merely restored from an icon.
    if (!event->spontaneous()) FormShow();
}

void TForm3::FormShow() {
    ui->cbTimer->setCurrentIndex(1); // 2Sec
    if (!plot_) {
        plot_ = std::make_unique<TrendPlot>(ui->plotArea);
        ui->layPlot->addWidget(plot_->view());
        plot_->show(Trend);
    }
}

void TForm3::closeEvent(QCloseEvent* event) {
    FormClose();
    QWidget::closeEvent(event);
}

void TForm3::FormClose() {
    bbStopClick();
}

void TForm3::Append(const QString& line) {
    ui->Memo1->appendPlainText(line);
    ui->Memo1->verticalScrollBar()->setValue(ui->Memo1->verticalScrollBar()->maximum());
}

void TForm3::bbStartClick() {
    if (host_->PollingOn()) return;
    ui->Memo1->clear();
    const LoggerOutput output = Output();
    if (output == LoggerOutput::Ascii) {
        dlgName.filter = "Daten (*.txt)|*.txt";
        dlgName.defaultExt = "txt";
    } else if (output == LoggerOutput::Csv) {
        dlgName.filter = "Daten (*.csv)|*.csv";
        dlgName.defaultExt = "csv";
    }
    dlgName.fileName = "Log0_60";
    if (ui->edTZ->text().isEmpty()) ui->edTZ->setText(";");
    if (output != LoggerOutput::DisplayOnly) {
        // A new name is accepted; an existing file is appended to, so nothing is asked.
        const QString chosen = host_->dialogs().SaveFileName(this, dlgName.filter,
                                                             dlgName.defaultExt, dlgName.fileName);
        if (chosen.isEmpty()) return;
        dlgName.fileName = chosen;
        ui->edFile->setText(chosen);
    }
    ui->bbStart->setVisible(false);
    ui->rgDaten->setEnabled(false);
    ui->rgStoreLogic->setEnabled(false);
    ui->edTZ->setEnabled(false);
    ui->bbStop->setEnabled(true);
    StartRun(State, Rule());
    fileErrorReported_ = false;
    pendingHeader_.clear();
    Trend.clear();
    startUs_ = host_->sys().clock().nowUs();
    if (plot_) plot_->show(Trend);
    Timer1->setInterval((ui->cbTimer->currentIndex() + 1) * 1000);
    Timer1->start();
    Timer1Timer();
}

void TForm3::bbStopClick() {
    stopAsked_ = false;
    Timer1->stop();
    ui->bbStart->setVisible(true);
    ui->rgDaten->setEnabled(true);
    ui->rgStoreLogic->setEnabled(true);
    ui->edTZ->setEnabled(true);
    ui->bbStop->setEnabled(false);
}

void TForm3::Timer1Timer() {
    if (host_->PollingOn()) return;
    {
        // bbStop stays heard while the tick runs; it ends the logger once the tick has returned.
        host_->RunRound({ui->bbStop, [this] { RequestStop(); }}, [this] {
            ticking_ = true;
            Tick();
            ticking_ = false;
        });
    }
    if (stopAsked_) bbStopClick();
}

void TForm3::RequestStop() {
    if (!Timer1->isActive() && !ticking_) return; // not running: the click is dropped
    ui->bbStop->setEnabled(false);                // shows at once that the logger is ending
    Timer1->stop();                               // no further tick starts
    stopAsked_ = true;
    if (!ticking_) bbStopClick(); // the tick has returned already
}

void TForm3::Tick() {
    const std::uint8_t* answer = host_->LoggerReadout();
    if (!answer) return;
    const LoggerSample s = TakeSample(answer);
    ui->lblSumme->setText(QString::number(s.summe));
    ui->lblSummeTK->setText(QString::number(s.summeTK));
    ui->lblADCTemp->setText(QString::number(s.adcTemp));
    ui->lblQ->setText(s.q ? "1" : "0");
    AddTrendPoint(s);
    if (s.adcTemp == 0) return; // no temperature: nothing shown, nothing stored
    const int t = TemperatureC(s.adcTemp);
    ui->lblTemp->setText(QString::number(t));
    const std::optional<int> record = StoreTick(State, Rule(), s.adcTemp, s.q);
    if (!record) return;
    if (*record != 0)
        Append(QString::fromStdString(
            ListLine(t, s.summe, s.summeTK, s.adcTemp, ui->lblQ->text().toStdString(), *record)));
    if (Output() != LoggerOutput::DisplayOnly) StoreToFile(*record, s);
}

void TForm3::StoreToFile(int record, const LoggerSample& s) {
    const LoggerOutput output = Output();
    if (record == 0) pendingHeader_ = HeaderText(output, s.refMax, s.tempRef);
    const std::string text =
        pendingHeader_ +
        (record == 0
             ? std::string()
             : RecordText(output,
                          RecordFields{latin1(ui->lblTemp->text()), latin1(ui->lblSumme->text()),
                                       latin1(ui->lblSummeTK->text()),
                                       latin1(ui->lblADCTemp->text()), latin1(ui->lblQ->text())},
                          latin1(ui->edTZ->text())));
    const QString path = ui->edFile->text();
    if (AppendToRegularFile(QFile::encodeName(path).toStdString(), text)) {
        fileErrorReported_ = false;
        pendingHeader_.clear();
        return;
    }
    if (fileErrorReported_) return;
    fileErrorReported_ = true;
    Append(QString::fromStdString(CannotWriteText(path.toStdString())));
}

void TForm3::AddTrendPoint(const LoggerSample& s) {
    TrendPoint p;
    p.seconds = double(host_->sys().clock().nowUs() - startUs_) / 1e6;
    if (s.adcTemp != 0) p.temperature = TemperatureC(s.adcTemp);
    p.summe = s.summe;
    p.summeTK = s.summeTK;
    p.q = s.q;
    Trend.add(p);
    if (plot_ && isVisible()) ShowTrend();
}

// Drawing the plot costs far more than a tick: ticks that follow each other faster than the
// eye can follow (a run catching up, a fast sampling) are drawn together, at most every
// kTrendRedrawMs; at the logger's periods of a second and more every tick is drawn at once.
void TForm3::ShowTrend() {
    const auto now = std::chrono::steady_clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastDrawn_);
    if (since.count() >= kTrendRedrawMs) {
        trendTimer_.stop();
        lastDrawn_ = now;
        plot_->show(Trend);
    } else if (!trendTimer_.isActive()) {
        trendTimer_.start(static_cast<int>(kTrendRedrawMs - since.count()));
    }
}
