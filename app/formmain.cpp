#include "app/formmain.h"

#include "app/hand_over.h"

#include "app/charts.h"
#include "app/data_logger_window.h"
#include "app/eeprom_editor.h"
#include "app/history_view.h"
#include "app/station_open.h"
#include "app/translate.h"
#include "calibration/gain.h"
#include "eeprom/eeprom_access.h"
#include "history/restore.h"
#include "identity/id_transfer.h"
#include "identity/idfile.h"
#include "link/session.h"
#include "params/display.h"
#include "params/readout.h"
#include "params/send.h"
#include "params/settings_file.h"
#include "platform/i18n.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "ui_formmain.h"
#include "update/bootloader.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

using namespace kimbx;

namespace {
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
constexpr const char* kMakerPage = "https://www.quendel-electronic.de";

// Fonts are named by a family that is installed: a family that is missing makes Qt ask
// fontconfig for a substitute, a sort over every font that costs milliseconds at start.

// Courier New where it is installed, else its metric twin Liberation Mono (the substitute
// fontconfig names for it), else whatever fontconfig substitutes.
QFont FixedFont() {
    const QStringList installed = QFontDatabase::families();
    QString family = "Courier New";
    if (!installed.contains(family) && installed.contains("Liberation Mono"))
        family = "Liberation Mono";
    QFont font(family);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

// The widget's own font, bold and italic, by the family it is drawn with.
QFont BoldItalicFont(const QWidget* w) {
    QFont font(QFontInfo(w->font()).family());
    font.setPointSizeF(w->font().pointSizeF());
    font.setBold(true);
    font.setItalic(true);
    return font;
}

// A text colour through the palette; a style sheet would put the widget under a style-sheet
// style, parsed at start and slower to paint, for nothing more than a colour. A disabled
// widget keeps the style's grey, so that it looks as disabled as the others.
void SetTextColour(QWidget* w, const QColor& colour) {
    QPalette palette = w->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, colour);
        palette.setColor(group, QPalette::ButtonText, colour);
    }
    w->setPalette(palette);
}
} // namespace

TForm1::TForm1(Services services, QWidget* parent)
    : QWidget(parent), ui(new Ui::TForm1), Timer1(new QTimer(this)), services_(services),
      adapter_(services.ftdi, services.sys) {
    // 1. the window from its design
    ui->setupUi(this);
    // The log keeps its newest lines: days of polling or logging never fill the memory.
    ui->Memo1->setMaximumBlockCount(kLogLines);
    ui->Memo1->setUndoRedoEnabled(false); // an undo step per line would grow for ever
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(400);
    Timer1->setSingleShot(false);
    Timer1->setTimerType(Qt::PreciseTimer); // the polling period is 400 ms, not about 400 ms
    adapter_.comColour = [this](bool opened) { setComColour(opened); };

    // The picture buttons of the window keep the place of their pictures, which come right
    // after the first paint (FinishStart), as do the charts' contents.
    {
        QPixmap none(16, 16);
        none.fill(Qt::transparent);
        const QIcon placeholder(none);
        for (QPushButton* b : {ui->bbSearchCom, ui->bbRead, ui->sbAbfrage, ui->bbSend})
            b->setIcon(placeholder);
    }

    const QFont fixed = FixedFont();
    for (QLabel* l : ui->gbInfo->findChildren<QLabel*>()) l->setFont(fixed);
    SetTextColour(ui->lblInfo4, QColor(0, 0, 255));
    SetTextColour(ui->lblInfo18, QColor(255, 0, 255));
    for (QWidget* w : {ui->bbLevel0, ui->bbLevel1, ui->bbLevel, ui->bKal, ui->bbKalPotis})
        SetTextColour(w, QColor(255, 0, 0));
    ui->Image3->setFont(BoldItalicFont(ui->Image3)); // the maker's name, a link
    SetTextColour(ui->Image3, QColor(0, 0, 160));

    // Up/down controls with an edit that shows their position
    ui->udRef0->setAssociate(ui->edRef0);
    ui->udRef1->setAssociate(ui->edRef1);
    ui->udOffsetMin->setAssociate(ui->edOffsetMin);
    ui->udOffsetMax->setAssociate(ui->edOffsetMax);
    ui->udOffsetDyn->setAssociate(ui->edOffsetDyn);
    ui->udPoti0->setAssociate(ui->edPoti0);
    ui->udPoti1->setAssociate(ui->edPoti1);
    ui->udPoti2->setAssociate(ui->edPoti2);
    ui->udADC_TempRef->setAssociate(ui->edADC_TempRef);

    connect(ui->bbSearchCom, &QPushButton::clicked, this, &TForm1::bbSearchComClick);
    connect(ui->cbCom, &QComboBox::activated, this, &TForm1::cbComChange);
    connect(ui->bbConnect, &QPushButton::clicked, this, &TForm1::bbConnectClick);
    connect(ui->bbDisconnect, &QPushButton::clicked, this, &TForm1::bbDisconnectClick);
    connect(ui->bbReadVersion, &QPushButton::clicked, this, &TForm1::bbReadVersionClick);
    connect(ui->bbRead, &QPushButton::clicked, this, &TForm1::bbReadClick);
    connect(ui->bbSend, &QPushButton::clicked, this, &TForm1::bbSendClick);
    connect(ui->bbSave, &QPushButton::clicked, this, &TForm1::bbSaveClick);
    connect(ui->bbLoad, &QPushButton::clicked, this, &TForm1::bbLoadClick);
    connect(ui->sbAbfrage, &QPushButton::clicked, this, &TForm1::sbAbfrageClick);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(ui->udMinTime, &UpDown::clicked, this, &TForm1::udMinTimeClick);
    connect(ui->udWaitACQ0, &UpDown::clicked, this, &TForm1::udWaitACQ0Click);
    connect(ui->udWaitACQ1, &UpDown::clicked, this, &TForm1::udWaitACQ1Click);
    connect(ui->udWaitACQ2, &UpDown::clicked, this, &TForm1::udWaitACQ2Click);
    connect(ui->udSteigungMax, &UpDown::clicked, this, &TForm1::udSteigungMaxClick);
    connect(ui->udSteigungMin, &UpDown::clicked, this, &TForm1::udSteigungMinClick);
    connect(ui->udSteigungDyn, &UpDown::clicked, this, &TForm1::udSteigungDynClick);
    connect(ui->udOffsetMin, &UpDown::clicked, this, &TForm1::udOffsetMinClick);
    connect(ui->udOffsetMax, &UpDown::clicked, this, &TForm1::udOffsetMinClick);
    connect(ui->udOffsetDyn, &UpDown::clicked, this, &TForm1::udOffsetDynClick);
    connect(ui->cbZyklenDynamic, &QComboBox::activated, this, &TForm1::cbZyklenDynamicClick);
    connect(ui->udTempKomp, &UpDown::clicked, this, &TForm1::udTempKompClick);
    ConnectCalibrationHandlers();
    connect(ui->bbUpdate, &QPushButton::clicked, this, &TForm1::bbUpdateClick);
    connect(ui->cbLanguage, &QComboBox::activated, this, &TForm1::cbLanguageChange);
    connect(ui->bbHistory, &QPushButton::clicked, this, &TForm1::bbHistoryClick);
    bbStation = new QPushButton("Station...", this);
    bbStation->setObjectName("bbStation");
    bbStation->setToolTip("Ein Prüfplan auf allen Adaptern: der Bildschirm des Bedieners");
    bbStation->setVisible(false); // the administrator's
    ui->layLanguage->insertWidget(ui->layLanguage->indexOf(ui->bbHistory), bbStation);
    connect(bbStation, &QPushButton::clicked, this, &TForm1::bbStationClick);
    ConnectIdAndLoggerHandlers();
    ui->Memo1->installEventFilter(this);
    ui->Memo1->viewport()->installEventFilter(this);
    ui->edMinTime->installEventFilter(this);
    ui->edTempKomp->installEventFilter(this);
    ui->Image3->installEventFilter(this);
    gate_ = std::make_unique<InputGate>(ProgramWindows, ui->Memo1);

    // Enabled states of the window design
    setEnabledList({ui->bbRead, ui->sbAbfrage, ui->bbSend, ui->bbReadVersion, ui->bbLevel,
                    ui->bbLevel0, ui->bbLevel1, ui->bbKalPotis, ui->bInfo, ui->bMess, ui->bKal,
                    ui->bbSendID},
                   false);

    // 2. settings load, 3. width, 4. parameters into the controls, 5. translation
    LoadSettings();
    if (AdminMode) SetAdminView(true, true); // the twelve controls; else they stay as designed
    SetFormA();
    FormCreate();
    building_ = false;
    SetViewWidth(AdminMode); // the size for the view chosen above, with the texts as shown
    CentreOnScreen();
}

void TForm1::CentreOnScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QRect frame = rect();
    frame.moveCenter(area.center());
    // A screen smaller than the window keeps at least the title bar and the left edge on it.
    move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
}

TForm1::~TForm1() {
    CloseAdapterHandle(); // whatever ran last, the adapter goes back to its serial driver
    busy_ = 0;
    FlushRecords(); // nothing done to a sensor is lost with the window
    delete ui;
}

void TForm1::RunPendingPaints() {
    // Repaints and timers run; clicks and keys reach the gate, which drops them while an
    // operation runs, so that no second operation starts inside this one or after it.
    QCoreApplication::processEvents(gate_->closed() ? QEventLoop::AllEvents
                                                    : QEventLoop::ExcludeUserInputEvents);
}

TForm1::BusyScope::BusyScope(TForm1& form, kimbx::StopControl stop) : form_(form) {
    if (form_.busy_++ == 0) form_.gate_->close(std::move(stop));
}

TForm1::BusyScope::~BusyScope() {
    if (form_.busy_ == 1) form_.gate_->open(); // after the input that came meanwhile
    if (form_.busy_ == 1 && !form_.pendingRecords_.empty())
        form_.ScheduleFlush(); // the operation's records, once it has returned
    if (--form_.busy_ == 0 && form_.closeAsked_) {
        form_.closeAsked_ = false;
        QTimer::singleShot(0, &form_, &QWidget::close); // the close asked for meanwhile
    }
}

void TForm1::setEnabledList(std::initializer_list<QWidget*> widgets, bool enabled) {
    for (QWidget* w : widgets) w->setEnabled(enabled);
}

void TForm1::SetDeviceCommandsEnabled(bool enabled) {
    setEnabledList({ui->bbRead, ui->sbAbfrage, ui->bbSend, ui->bbReadVersion, ui->bbSendID,
                    ui->bbLevel, ui->bbLevel0, ui->bbLevel1, ui->bbKalPotis, ui->bInfo, ui->bMess,
                    ui->bKal},
                   enabled);
    if (Form2) Form2->SetDeviceCommandsEnabled(enabled);
}

// ---------------------------------------------------------------- log

void TForm1::Log(const std::string& line) {
    Log(q(line));
}

void TForm1::Log(const QString& line) {
    ui->Memo1->appendPlainText(line);
    ui->Memo1->verticalScrollBar()->setValue(ui->Memo1->verticalScrollBar()->maximum());
    // Lines are read from their start: a long line must not leave the log scrolled sideways.
    ui->Memo1->horizontalScrollBar()->setValue(0);
}

void TForm1::ClearLog() {
    ui->Memo1->clear();
}

LogSink TForm1::logSink() {
    return [this](const std::string& line) { Log(line); };
}

Link TForm1::link() {
    return Link{adapter_, AdapterHandle, PortId, logSink(), VerboseOutput, [this] { ClearLog(); }};
}

// ---------------------------------------------------------------- settings

void TForm1::LoadSettings() {
    Registry reg;
    PortId = reg.readDword("ComPort").value_or(1);
    PortIndex = reg.readInt("ComPortIndex").value_or(0);
    WarningsEnabled = reg.readBool("Warning").value_or(true);
    AdminMode = reg.readBool("Admin").value_or(false);
    for (int i = 0; i < 24; ++i)
        if (const auto v = reg.readInt(QString("Setup%1").arg(i)))
            ParameterBlock[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v & 0xFF);
    ui->edPfadID->setText(reg.readString("edPfadID").value_or("ID.txt"));
    Language = StoredLanguage("en");
    HistoryLocation = ChosenHistoryLocation(); // as the command line chooses it
}

// ---------------------------------------------------------------- sensor history

SensorHistory& TForm1::Recorder() {
    if (!recorder_) {
        // The store's thread tells the window through its event loop.
        history_ = std::make_unique<HistoryWorker>(
            HistoryLocation,
            [this](const std::string& line) { PostToWindow(this, [this, line] { Log(line); }); },
            [this] { PostToWindow(this, [this] { ShowRecordsInMemory(); }); });
        recorder_ = std::make_unique<SensorHistory>(
            [this](HistoryRecord record, SensorHistory::Write rule) {
                pendingRecords_.emplace_back(std::move(record), rule);
                if (busy_ == 0) ScheduleFlush(); // else the operation's end schedules it
            },
            "KIMBX-Manager " + ProgramVersionText());
        TellRecorderTheAdapter();
    }
    return *recorder_;
}

HistoryWorker& TForm1::RecordStore() {
    Recorder();
    return *history_;
}

void TForm1::ScheduleFlush() {
    if (flushScheduled_) return;
    flushScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        flushScheduled_ = false;
        FlushRecords();
    });
}

void TForm1::FlushRecords() {
    if (busy_ > 0 || !history_) return;
    std::vector<std::pair<HistoryRecord, SensorHistory::Write>> records;
    records.swap(pendingRecords_);
    for (auto& [record, rule] : records) history_->record(std::move(record), rule);
    ShowRecordsInMemory();
}

void TForm1::ShowRecordsInMemory() {
    // Records on their way to the store are not shown: only those that it and its spool did not
    // take.
    // Records in the store's spool are shown too, with the store they wait for.
    const std::size_t held = history_ ? history_->held() : 0;
    const std::size_t spooled = history_ ? history_->spooled() : 0;
    ui->lblHistoryHeld->setVisible(held > 0 || spooled > 0);
    QStringList lines;
    if (held > 0)
        lines << q(FmtN("%d Verlaufseintrag wartet nur im Arbeitsspeicher",
                        "%d Verlaufseinträge warten nur im Arbeitsspeicher", held,
                        static_cast<int>(held)));
    if (spooled > 0)
        lines << q(FmtN("%d Verlaufseintrag wartet im Spool auf %s",
                        "%d Verlaufseinträge warten im Spool auf %s", spooled,
                        static_cast<int>(spooled), MaskedLocation(history_->location()).c_str()));
    ui->lblHistoryHeld->setText(lines.join('\n'));
    ui->lblHistoryHeld->setToolTip(lines.join('\n'));
}

std::size_t TForm1::RecordsInMemory() const {
    return pendingRecords_.size() + (history_ ? history_->inMemory() : 0);
}

void TForm1::TellRecorderTheAdapter() {
    if (!recorder_) return;
    const auto serial = serials_.find(PortId);
    recorder_->setAdapter(PortId, serial == serials_.end() ? std::string() : serial->second);
}

void TForm1::SetHistoryLocation(const std::string& location) {
    // A URL that holds a password, or that is no URL libpq takes, is refused before it is kept
    // anywhere; the log names it masked.
    PostgresTarget target;
    std::string error;
    if (IsPostgresUrl(location) && !ParsePostgresUrl(location, target, error)) {
        Log(Fmt("Speicherort %s abgelehnt: %s", MaskedLocation(location).c_str(), error.c_str()));
        return;
    }
    FlushRecords(); // what was done so far goes where it was meant to go
    Registry reg;
    reg.writeString("History", QString::fromStdString(location));
    reg.commit();
    HistoryLocation = location.empty() ? DefaultHistoryLocation() : location;
    if (!recorder_) return; // the first record opens the store
    // The recorder keeps the sensor it knows; only the store changes. Records the old store
    // still holds in memory stay with it until they are written.
    history_->use(HistoryLocation);
    recorder_->storeChanged();
}

void TForm1::CalibrationStarts() {
    Recorder().baseline(); // the state to go back to
    ++changing_;
}

std::optional<kimbx::ParameterBlock> TForm1::ReadBackSettings() const {
    if (!ReadoutSucceeded) return std::nullopt;
    kimbx::ParameterBlock block{};
    std::copy(Answer, Answer + block.size(), block.begin());
    return block;
}

void TForm1::CalibrationEnds(const std::string& kind, bool done, HistoryDetails details) {
    --changing_;
    Recorder().calibration(kind, done ? ReadBackSettings() : std::nullopt,
                           done ? result::kOk : result::kFailed, std::move(details));
}

bool TForm1::RestoreRecord(const HistoryRecord& record) {
    kimbx::ParameterBlock recorded{};
    const HistoryFields* fields = HasSettings(record);
    if (!fields || !BlockFromFields(*fields, recorded)) {
        Log(_("Dieser Eintrag enthält keine Einstellungen."));
        return false;
    }
    if (Busy() || !ui->bbSend->isEnabled()) {
        dialogs().ShowMessage(this, q(_("Zuerst mit einem Sensor verbinden und auslesen!")), "Info",
                              Dialogs::Icon::Warning);
        return false;
    }
    // The connected sensor as last read: its own calibration bytes, whatever the controls say.
    SensorHistory& recorder = Recorder();
    const RestoreTarget target{recorder.sensorId(), recorder.firmware(),
                               recorder.lastRead().value_or(ParameterBlock)};
    bool withCalibration = false;
    if (record.sensor != target.sensor) {
        // A replacement: the question names both sensors, whatever the warnings say, and the
        // calibration goes only when asked for.
        if (!dialogs().AskYesNoWithOption(
                this,
                q(Fmt("ACHTUNG:\nEinstellungen des Sensors %d auf den verbundenen Sensor %d "
                      "übertragen ?\n",
                      record.sensor, target.sensor)),
                "Info", q(_("Kalibrierung mitübertragen")), withCalibration))
            return false;
    } else if (WarningsEnabled &&
               !dialogs().AskYesNo(
                   this, q(_("ACHTUNG:\nSollen alle Einstellungen übertragen werden ?\n")),
                   "Info")) {
        return false;
    }
    const RestorePlan plan = PlanRestore(record, target, withCalibration);
    if (plan.firmwareDiffers &&
        !dialogs().AskYesNo(this,
                            q(Fmt("ACHTUNG:\nDer Eintrag stammt von Firmware %s, der Sensor hat "
                                  "%s.\nTrotzdem übertragen ?\n",
                                  record.firmware.c_str(), target.firmware.c_str())),
                            "Info"))
        return false;
    if (!plan.unheld.empty()) {
        // Never clamped in silence: named, and nothing is sent.
        for (const UnheldValue& u : plan.unheld)
            Log(Fmt("Wert %s=%d des Eintrags passt in kein Bedienelement (es würde %d), nichts "
                    "übertragen!",
                    u.field.c_str(), u.recorded, u.taken));
        return false;
    }
    ParameterBlock = plan.block;
    SetFormA();
    const bool warnings = WarningsEnabled;
    WarningsEnabled = false; // asked above
    restoreSource_ = record.id;
    bbSendClick();
    restoreSource_.clear();
    WarningsEnabled = warnings;
    return SendSucceeded;
}

void TForm1::bbHistoryClick() {
    if (!historyView_) historyView_ = new HistoryWindow(this, this);
    if (!reading_) historyView_->ShowSensor(Recorder().sensorId()); // else it shows a read
    historyView_->show();
    historyView_->raise();
    historyView_->activateWindow();
}

void TForm1::bbStationClick() {
    if (!services_.runtime) return;
    const QString plan =
        services_.dialogs.OpenFileName(this, q(_("Prüfplan (*.ini)|*.ini")), QString());
    if (plan.isEmpty()) return;
    std::string refused;
    if (!OpenStationScreen(this, *services_.runtime, services_.dialogs, services_.openUrl,
                           HistoryLocation, QFile::encodeName(plan).toStdString(), refused)) {
        Log(refused);
        services_.dialogs.ShowMessage(this, q(refused), "Station", Dialogs::Icon::Error);
    }
}

void TForm1::SaveSettings() {
    Registry reg;
    reg.writeDword("ComPort", PortId);
    reg.writeInt("ComPortIndex", PortIndex);
    for (int i = 0; i < 24; ++i)
        reg.writeDword(QString("Setup%1").arg(i), ParameterBlock[static_cast<std::size_t>(i)]);
    reg.writeString("edPfadID", ui->edPfadID->text());
    reg.commit();
}

void TForm1::SetAdminView(bool admin, bool includeLevelButtons) {
    QList<QWidget*> controls = {ui->gbRef,  ui->gbSetup,  ui->gbLevel, ui->gbLevelDyn,
                                ui->gbPoti, ui->gbUpdate, ui->gbID,    ui->bInfo,
                                ui->bMess,  ui->lblTypID};
    if (includeLevelButtons) controls << ui->bbLevel0 << ui->bbLevel1;
    for (QWidget* w : controls) w->setVisible(admin);
    bbStation->setVisible(admin && services_.runtime);
    SetViewWidth(admin);
}

void TForm1::SetViewWidth(bool admin) {
    // The extra column at the right is uncovered by the wider window.
    ui->adminColumn->setVisible(admin);
    // While the window is built, its size is taken once at the end, with the translated texts.
    if (building_) return;
    const int designWidth = admin ? kWidthAdmin : kWidthNormal;
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    layout()->activate();
    const QSize hint = sizeHint();
    setFixedSize(std::max(designWidth, hint.width()), hint.height());
}

// ---------------------------------------------------------------- start and end

void TForm1::FormCreate() {
    UseLanguage(Language);
    TranslateComponent(this);
    ui->cbLanguage->setCurrentIndex(Language == "de" ? 0 : 1);
}

// The windows keep the language they were built in: texts switched on the fly would leave
// captions, hints and log lines of both languages side by side. The choice is stored at once
// and the technician is told that it applies from the next start.
void TForm1::cbLanguageChange() {
    const std::string chosen = ui->cbLanguage->currentIndex() == 0 ? "de" : "en";
    if (chosen == StoredLanguage(Language)) return;
    StoreLanguage(chosen);
    dialogs().ShowMessage(this,
                          q(_("Die gewählte Sprache gilt ab dem nächsten Start des Programms.")),
                          "Info", Dialogs::Icon::Information);
}

bool TForm1::event(QEvent* event) {
    if (event->type() == QEvent::Paint && !started_)
        QTimer::singleShot(0, this, &TForm1::FinishStart); // runs once the first paint is done
    return QWidget::event(event);
}

void TForm1::FinishStart() {
    if (started_) return;
    started_ = true;
    ui->bbSearchCom->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    ui->bbRead->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    ui->sbAbfrage->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    ui->bbSend->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    EnsureCharts();
    // The history's store is opened now, not at the first connect.
    RecordStore().open();
    // The program's icon, when its resources are linked in.
    if (QApplication::windowIcon().isNull() && QFile::exists(":/kimbx-manager.svg"))
        QApplication::setWindowIcon(QIcon(":/kimbx-manager.svg"));
}

void TForm1::EnsureCharts() {
    if (chartsReady_) return;
    chartsReady_ = true;
    SetupCharts(ui->Chart1, ui->Chart2);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        FormShow();
    }
}

void TForm1::FormShow() {
    ui->edID->setValidator(new QIntValidator(0, 999999999, ui->edID));
    setWindowTitle(q(_("KIMB(X)-Manager V") + ProgramVersionText()));
    bbSearchComClick();
}

namespace {
// A store that has not taken the records on their way within this long at a close is given up
// for the spool: the window closes within a second, whatever the server does.
constexpr std::chrono::milliseconds kCloseWait{300};
} // namespace

void TForm1::closeEvent(QCloseEvent* event) {
    // A close asked for while an operation runs (the window manager reaches even a disabled
    // window) waits for its end.
    if (busy_ > 0 || reading_) {
        closeAsked_ = true;
        event->ignore();
        return;
    }
    // Records that neither the store nor its spool took would go with the program: asked
    // always, whatever the warnings say. What was handed over is written first; what a store
    // has not taken within a moment (a server that stopped answering) goes to its spool at
    // once, and the log and a message say where it waits.
    FlushRecords();
    if (history_ && !history_->settle(kCloseWait)) {
        history_->giveUpStores(true);
        history_->settle();
        if (const HistoryWorker::Spooled spooled = history_->spooledWhileGivenUp();
            spooled.records > 0) {
            std::string spools;
            for (const std::string& s : spooled.spools) spools += (spools.empty() ? "" : ", ") + s;
            const std::string text =
                Fmt("%d Verlaufseinträge warten im Spool %s und werden beim nächsten Start "
                    "übertragen, sobald der Verlauf antwortet",
                    static_cast<int>(spooled.records), spools.c_str());
            Log(text);
            dialogs().ShowMessage(this, q(text), "Info", Dialogs::Icon::Information);
        }
    }
    if (const std::size_t held = RecordsInMemory();
        held > 0 &&
        !dialogs().AskYesNo(this,
                            q(FmtN("ACHTUNG:\n%d Verlaufseintrag konnte nicht gespeichert werden "
                                   "und geht beim Beenden verloren.\nTrotzdem beenden ?\n",
                                   "ACHTUNG:\n%d Verlaufseinträge konnten nicht gespeichert werden "
                                   "und gehen beim Beenden verloren.\nTrotzdem beenden ?\n",
                                   held, static_cast<int>(held))),
                            "Info")) {
        if (history_) history_->giveUpStores(false); // the window goes on with its store
        event->ignore();
        return;
    }
    FormClose();
    QWidget::closeEvent(event);
}

void TForm1::FormClose() {
    PortIndex = ui->cbCom->currentIndex();
    set_var();
    try {
        SaveSettings();
    } catch (...) {
        CloseAdapterHandle(); // a settings store that cannot be written keeps no adapter open
        throw;
    }
    CloseAdapterHandle();
}

void TForm1::Image3Click() {
    if (services_.openUrl) services_.openUrl(QUrl(kMakerPage));
}

// ---------------------------------------------------------------- adapters

void TForm1::CloseAdapterHandle() {
    if (AdapterHandle == 0) return;
    adapter_.CloseAdapter(AdapterHandle);
    AdapterHandle = 0;
}

void TForm1::setComColour(bool opened) {
    QPalette p = ui->cbCom->palette();
    const QColor c = opened ? QColor(0, 255, 0) : QColor(255, 0, 0);
    p.setColor(QPalette::Button, c);
    p.setColor(QPalette::Base, c);
    ui->cbCom->setPalette(p);
    ui->cbCom->setAutoFillBackground(true);
}

void TForm1::bbSearchComClick() {
    CloseAdapterHandle();
    const std::uint32_t last = PortId; // the adapter used last, chosen again when it is found
    PortList list;
    const int n = adapter_.ListAdapters(kSearchCapacity, list);
    Log(_("------ Suche Ports ------"));
    Log(Fmt("%d Ports gefunden:", n));
    ui->cbCom->clear();
    int k = 1;
    serials_.clear();
    for (const PortEntry& e : list) {
        Log(Fmt("%d. port-ID: %lu", k++, static_cast<unsigned long>(e.portId)));
        ui->cbCom->addItem(QString::number(e.portId));
        // The USB serial number, for the records of the sensor history.
        std::string serial, description;
        if (services_.ftdi.GetDeviceInfoDetail(static_cast<std::uint32_t>(e.deviceIndex), serial,
                                               description) == FT_OK)
            serials_[e.portId] = serial;
    }
    Log(Separator35());
    if (ui->cbCom->count() == 0) {
        setEnabledList({ui->bbRead, ui->sbAbfrage, ui->bbSend, ui->bbSendID, ui->bbUpdate,
                        ui->bbConnect, ui->bbDisconnect, ui->bbReadVersion, ui->bbLevel,
                        ui->bbLevel0, ui->bbLevel1, ui->bbKalPotis, ui->bInfo, ui->bMess, ui->bKal},
                       false);
        return;
    }
    const int lastIndex = ui->cbCom->findText(QString::number(last));
    ui->cbCom->setCurrentIndex(lastIndex >= 0 ? lastIndex : 0);
    cbComChange();
    ui->bbUpdate->setEnabled(true);
    ui->bbConnect->setEnabled(true);
}

void TForm1::cbComChange() {
    CloseAdapterHandle();
    if (ui->cbCom->currentIndex() < 0) return;
    bool ok = false;
    const qulonglong id = ui->cbCom->currentText().toULongLong(&ok, 10);
    const std::uint32_t before = PortId;
    PortId = ok ? static_cast<std::uint32_t>(id) : 0;
    if (recorder_ && PortId != before) recorder_->forgetSensor(); // another adapter, another sensor
    TellRecorderTheAdapter();
}

// ---------------------------------------------------------------- connect and disconnect

void TForm1::bbConnectClick() {
    const BusyScope busy(*this);
    Link l = link();
    ConnectSteps steps;
    steps.input = [this](bool enabled) { setEnabled(enabled); };
    steps.connected = [this](const Identity& who) {
        Recorder().connected(who);
        if (AdminMode) {
            std::string date, type, legend;
            int tk = -1;
            if (FindIdInFile(ui->edPfadID->text().toStdString(), who.id, date, type, tk, legend) !=
                0) {
                ui->lblTypID->setText(q(_(kIdNotFound)));
                Log(_(kIdNotFound));
            } else {
                ui->edID->setText(QString::number(who.id));
                ui->lblTypID->setText(q(IdentityCaption(type, legend, tk, date)));
            }
        }
        ShowDeviceIdentity(who.firmware, who.id, who.required);
        SensorInBootLoader = false; // the sensor answers its dialogue again
        if (Form2) Form2->SetDeviceCommandsEnabled(true);
        setEnabledList({ui->bbSendID, ui->bbRead, ui->sbAbfrage, ui->bbUpdate, ui->bbConnect,
                        ui->bbDisconnect, ui->bbReadVersion, ui->bbLevel, ui->bbLevel0,
                        ui->bbLevel1, ui->bbKalPotis, ui->bInfo, ui->bMess, ui->bKal},
                       true);
    };
    steps.readout = [this] {
        ReadoutQuiet = true;
        bbReadClick();
    };
    steps.version = [this] { bbReadVersionClick(); };
    const ConnectResult result = Connect(l, steps);
    if (result == ConnectResult::NoAnswer || result == ConnectResult::BadSum)
        Recorder().connectFailed(result == ConnectResult::NoAnswer ? "no identity answer"
                                                                   : "identity answer damaged");
}

void TForm1::bbDisconnectClick() {
    const BusyScope busy(*this);
    Link l = link();
    if (!l.ensureOpen()) return;
    setEnabled(false);
    ReturnToOperation(l);
    ui->gbAdapter->setPalette(QPalette());
    ui->gbAdapter->setAutoFillBackground(false);
    setEnabledList({ui->bbRead, ui->sbAbfrage, ui->bbReadVersion, ui->bbSend, ui->bbSendID,
                    ui->bbLevel, ui->bbLevel0, ui->bbLevel1, ui->bbKalPotis, ui->bInfo, ui->bMess,
                    ui->bKal},
                   false);
    setEnabled(true);
}

// ---------------------------------------------------------------- version query

void TForm1::bbReadVersionClick() {
    const BusyScope busy(*this);
    ui->bbReadVersion->setEnabled(false);
    RunPendingPaints();
    Link l = link();
    Identity who;
    switch (QueryVersion(l, who)) {
    case VersionResult::NoAdapter:
        return; // the button stays disabled until a later connect
    case VersionResult::NoAnswer:
        ui->lblVersion->setText("V?.?");
        ui->lblWVer->setText("V?.?");
        break;
    case VersionResult::BadSum:
        ui->lblVersion->setText("V?.?");
        ui->lblHWID->setText("HW?");
        ui->lblWVer->setText("V?.?");
        break;
    case VersionResult::Valid:
        ShowDeviceIdentity(who.firmware, who.id, who.required);
        break;
    }
    ui->bbReadVersion->setEnabled(true);
}

// ---------------------------------------------------------------- readout

void TForm1::bbReadClick() {
    const BusyScope busy(*this);
    ui->bbRead->setEnabled(false);
    ReadoutSucceeded = false;
    RunPendingPaints();
    Link l = link();
    l.ensureOpen();
    ReadoutSteps steps;
    steps.valid = [this] {
        QPalette p = ui->gbAdapter->palette();
        p.setColor(QPalette::Window, QColor(0, 255, 0));
        ui->gbAdapter->setPalette(p);
        ui->gbAdapter->setAutoFillBackground(true);
        if (!ReadoutVerifyOnly) TakeOverReadout();
        // A change's own readouts belong to its record; any other readout is recorded when the
        // settings differ from the sensor's last recorded ones.
        if (!changing_) Recorder().readout(Answer);
        ReadoutQuiet = false;
        ReadoutVerifyOnly = false;
        ReadoutSucceeded = true;
    };
    steps.attemptDone = [this] { ui->bbRead->setEnabled(true); };
    const ReadoutResult result = ReadOut(l, Answer, steps);
    if (ReadoutSucceeded && ui->sbAbfrage->isChecked()) Timer1->start();
    if (result != ReadoutResult::Valid) {
        ui->lblVersion->setText("V?.?");
        ui->lblHWID->setText("HW?");
        Timer1->stop();
        if (Form3) Form3->Timer1->stop();
        ui->sbAbfrage->setChecked(false);
    }
}

void TForm1::TakeOverReadout() {
    std::copy(Answer, Answer + 24, ParameterBlock.begin());
    SetFormA();
    const ReadoutAnswer r = DecodeReadout(Answer);
    const InfoTexts t = MakeInfoTexts(r, ui->cbBKR->isChecked());
    ShowChannelMaxima(r.max[0], r.max[1], r.max[2]);
    QLabel* labels[19] = {nullptr,       ui->lblInfo1,  ui->lblInfo2,  ui->lblInfo3,  ui->lblInfo4,
                          ui->lblInfo5,  ui->lblInfo6,  ui->lblInfo7,  ui->lblInfo8,  nullptr,
                          ui->lblInfo10, ui->lblInfo11, ui->lblInfo12, ui->lblInfo13, ui->lblInfo14,
                          ui->lblInfo15, ui->lblInfo16, ui->lblInfo17, ui->lblInfo18};
    for (int i = 1; i < 19; ++i)
        if (labels[i]) labels[i]->setText(q(t.info[i]));
    ui->lblInfo9_0->setText(q(t.info9[0]));
    ui->lblInfo9_1->setText(q(t.info9[1]));
    ui->lblInfo9_2->setText(q(t.info9[2]));
    if (t.staticDisplay)
        ShowChartLevels(t.barValue, r.levelMin, r.levelMax);
    else
        ShowChartLevels(t.barValue, 0xFFFF, 0xFFFF);
    ShowDeviceIdentity(r.version, r.hwid, r.managerVersion);
    if (!ui->sbAbfrage->isChecked() && !pollingStopAsked_) {
        ui->bbSend->setEnabled(true);
        if (!ReadoutQuiet) {
            Log(_("Gerät wurde ausgelesen!"));
            ui->edComment->setText(q(_("Ausgelesene Werte Nr.")) + QString::number(ReadoutCounter));
            ++ReadoutCounter;
        }
    }
}

void TForm1::ShowDeviceIdentity(std::uint8_t version, std::uint16_t hwid, std::uint8_t required) {
    ui->lblVersion->setText(q(VersionText(version)));
    ui->lblWVer->setText(q(RequiredVersionText(required)));
    ui->lblHWID->setText(QString::number(hwid));
    ui->edID->setText(QString::number(hwid));
    const bool switching = !ui->cbBKR->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(ui->gbMinTime), static_cast<QWidget*>(ui->gbLevel),
                       static_cast<QWidget*>(ui->gbLevelDyn), static_cast<QWidget*>(ui->gbRef),
                       static_cast<QWidget*>(ui->cbZyklenDynamic)})
        w->setVisible(switching);
}

void TForm1::ShowChartLevels(int bar, int levelOn, int levelOff) {
    EnsureCharts();
    kimbx::ShowChartLevels(ui->Chart1, bar, levelOn, levelOff, (Answer[52] & 0x01) != 0);
}

void TForm1::ShowChannelMaxima(int m0, int m1, int m2) {
    EnsureCharts();
    kimbx::ShowChannelMaxima(ui->Chart2, m0, m1, m2);
}

// ---------------------------------------------------------------- sending the settings

void TForm1::bbSendClick() {
    const BusyScope busy(*this);
    SendSucceeded = false;
    SendDeclined = false;
    if (WarningsEnabled &&
        !dialogs().AskYesNo(this, q(_("ACHTUNG:\nSollen alle Einstellungen übertragen werden ?\n")),
                            "Info")) {
        SendDeclined = true;
        return;
    }
    Link l = link();
    l.ensureOpen();
    Recorder().baseline(); // the state to go back to
    ++changing_;
    kimbx::ParameterBlock sent = ParameterBlock;
    SendSteps steps;
    steps.attemptStarts = [this, &sent] {
        ui->bbSend->setEnabled(false);
        ui->pbAktiv->setRange(0, 23);
        ui->pbAktiv->setVisible(true);
        set_var();
        sent = ParameterBlock;
        return ParameterBlock;
    };
    steps.byteSent = [this](int index) { ui->pbAktiv->setValue(index); };
    steps.checkReadout = [this]() -> const std::uint8_t* {
        ReadoutQuiet = true;
        ReadoutVerifyOnly = true;
        bbReadClick();
        return ReadoutSucceeded ? Answer : nullptr;
    };
    steps.lastReadoutSucceeded = [this] { return ReadoutSucceeded; };
    steps.finalReadout = [this] {
        SendSucceeded = true;
        ReadoutQuiet = true;
        bbReadClick();
    };
    const SendResult result = SendParameterBlock(l, steps);
    --changing_;
    const std::optional<kimbx::ParameterBlock> after =
        result == SendResult::Sent ? ReadBackSettings() : std::nullopt;
    const std::vector<std::string> differences = result == SendResult::Differs && ReadoutSucceeded
                                                     ? BlockDifferences(sent, Answer)
                                                     : std::vector<std::string>{};
    Recorder().sent(sent, after,
                    result == SendResult::Sent      ? result::kOk
                    : result == SendResult::Stopped ? result::kCancelled
                                                    : result::kFailed,
                    differences, restoreSource_);
    ui->pbAktiv->setVisible(false);
    ui->bbSend->setEnabled(true);
}

// ---------------------------------------------------------------- settings file

namespace {
// Text in the file is ISO-8859-1; a character it lacks is written as "?".
std::string latin1(const QString& s) {
    return s.toLatin1().toStdString();
}
QString fromLatin1(const std::string& s) {
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}
} // namespace

void TForm1::bbSaveClick() {
    set_var();
    const QString path =
        dialogs().SaveFileName(this, q(_("Einstellungen (*.ini)|*.ini")), "ini", {});
    if (path.isEmpty()) return;
    // The legend is one line in the file: line breaks (and NULs) become blanks.
    ui->edComment->setText(q(OneLine(ui->edComment->text().toStdString())));
    if (!SaveSettingsFile(path.toStdString(), ParameterBlock, latin1(ui->lblHWID->text()),
                          latin1(ui->edComment->text())))
        Log(CannotWriteText(path.toStdString()));
}

void TForm1::bbLoadClick() {
    const QString path = dialogs().OpenFileName(
        this, q(_("Einstellungen (*.ini)|*.ini|Einstellungen (*.ini)|*.ini")), {});
    if (path.isEmpty()) return;
    kimbx::ParameterBlock block = ParameterBlock;
    SettingsFileContent content;
    if (!LoadSettingsFile(path.toStdString(), block, content)) {
        Log(CannotOpenText(path.toStdString()));
        return;
    }
    ParameterBlock = block;
    ui->lblHWID->setText(fromLatin1(content.hwid));
    ui->edComment->setText(fromLatin1(content.legend));
    Log(SettingsFileVersionLine(content.version));
    // The file is taken as it is; each key that is missing or holds no byte value is named.
    for (const SettingsFileProblem& p : content.problems) Log(SettingsProblemLogLine(p));
    SetFormA();
}

// ---------------------------------------------------------------- parameter block

void TForm1::SetFormA() {
    const ParameterFields f = DecodeBlock(ParameterBlock);
    ui->udRef0->setPosition(f.ref0);
    ui->udRef1->setPosition(f.ref1);
    ui->tbZyklen->setValue(f.zyklen);
    ui->cbAutoRef->setChecked(f.autoRef);
    ui->cbTempKomp->setChecked(f.tempKomp);
    ui->cbOutputLogik->setChecked(f.outputLogik);
    ui->cbBKR->setChecked(f.bkr);
    ui->cbZyklenDynamic->setCurrentIndex(f.zyklenDynamic);
    ui->cbOutTyp->setCurrentIndex(f.outTyp);
    cbZyklenDynamicClick();
    ui->udMinTime->setPosition(f.minTime);
    udMinTimeClick();
    ui->udWaitACQ0->setPosition(f.waitAcq[0]);
    udWaitACQ0Click();
    ui->udWaitACQ1->setPosition(f.waitAcq[1]);
    udWaitACQ1Click();
    ui->udWaitACQ2->setPosition(f.waitAcq[2]);
    udWaitACQ2Click();
    ui->udOffsetMin->setPosition(f.offsetMin);
    ui->udOffsetMax->setPosition(f.offsetMax);
    ui->udOffsetDyn->setPosition(f.offsetDyn);
    ui->udSteigungMin->setPosition(f.steigungMin);
    udSteigungMinClick();
    ui->udSteigungMax->setPosition(f.steigungMax);
    udSteigungMaxClick();
    ui->udSteigungDyn->setPosition(f.steigungDyn);
    udSteigungDynClick();
    ui->udPoti0->setPosition(f.poti[0]);
    ui->udPoti1->setPosition(f.poti[1]);
    ui->udPoti2->setPosition(f.poti[2]);
    ui->udADC_TempRef->setPosition(f.adcTempRef);
    ui->udTempKomp->setPosition(f.tempKompFaktor);
    udTempKompClick();
}

void TForm1::set_var() {
    ParameterFields f;
    f.ref0 = ui->udRef0->position();
    f.ref1 = ui->udRef1->position();
    f.zyklen = ui->tbZyklen->value();
    f.autoRef = ui->cbAutoRef->isChecked();
    f.tempKomp = ui->cbTempKomp->isChecked();
    f.outputLogik = ui->cbOutputLogik->isChecked();
    f.bkr = ui->cbBKR->isChecked();
    f.zyklenDynamic = std::max(0, ui->cbZyklenDynamic->currentIndex());
    f.outTyp = std::max(0, ui->cbOutTyp->currentIndex());
    f.minTime = ui->udMinTime->position();
    f.waitAcq[0] = ui->udWaitACQ0->position();
    f.waitAcq[1] = ui->udWaitACQ1->position();
    f.waitAcq[2] = ui->udWaitACQ2->position();
    f.offsetMin = ui->udOffsetMin->position();
    f.offsetMax = ui->udOffsetMax->position();
    f.offsetDyn = ui->udOffsetDyn->position();
    f.steigungMin = ui->udSteigungMin->position();
    f.steigungMax = ui->udSteigungMax->position();
    f.steigungDyn = ui->udSteigungDyn->position();
    f.poti[0] = ui->udPoti0->position();
    f.poti[1] = ui->udPoti1->position();
    f.poti[2] = ui->udPoti2->position();
    f.adcTempRef = ui->udADC_TempRef->position();
    f.tempKompFaktor = ui->udTempKomp->position();
    EncodeBlock(f, ParameterBlock);
}

// ---------------------------------------------------------------- parameter editors

void TForm1::udMinTimeClick() {
    ui->edMinTime->setText(q(MinTimeText(ui->udMinTime->position())));
}

void TForm1::edMinTimeDblClick() {
    ui->udMinTime->setPosition(ui->udMinTime->position() == 0 ? 30 : 0);
    udMinTimeClick();
}

void TForm1::udWaitACQ0Click() {
    ui->edWaitACQ0->setText(q(WaitAcqText(ui->udWaitACQ0->position())));
}
void TForm1::udWaitACQ1Click() {
    ui->edWaitACQ1->setText(q(WaitAcqText(ui->udWaitACQ1->position())));
}
void TForm1::udWaitACQ2Click() {
    ui->edWaitACQ2->setText(q(WaitAcqText(ui->udWaitACQ2->position())));
}

void TForm1::udSteigungMaxClick() {
    ui->edSteigungMax->setText(QString::number(SlopeValue(ui->udSteigungMax->position())));
    ShowStaticLevels();
}

void TForm1::udSteigungMinClick() {
    ui->edSteigungMin->setText(QString::number(SlopeValue(ui->udSteigungMin->position())));
    ShowStaticLevels();
}

void TForm1::udSteigungDynClick() {
    ui->edSteigungDyn->setText(QString::number(SlopeValue(ui->udSteigungDyn->position())));
    ShowDynamicLevel();
}

void TForm1::udOffsetMinClick() {
    if (!(ui->udOffsetMin->position() > ui->udOffsetMax->position()))
        Log(_("Offset-Min muss immer grösser als Offset-Max sein !!!"));
    ShowStaticLevels();
}

void TForm1::udOffsetDynClick() {
    ShowDynamicLevel();
}

void TForm1::ShowStaticLevels() {
    const StaticLevels s =
        MakeStaticLevels(ui->udOffsetMin->position(), ui->edSteigungMin->text().toInt(),
                         ui->udOffsetMax->position(), ui->edSteigungMax->text().toInt());
    ui->lblMax->setText(q(s.lblMax));
    ui->lblMin->setText(q(s.lblMin));
    ui->lblDiff->setText(q(s.lblDiff));
    if (s.levelsInconsistent)
        Log(_("Min(Einschaltwert) muss immer grösser als Max(Ausschaltwert) sein !!!"));
}

void TForm1::ShowDynamicLevel() {
    ui->lblDyn->setText(
        q(MakeDynamicLevel(ui->udOffsetDyn->position(), ui->edSteigungDyn->text().toInt())));
}

void TForm1::cbZyklenDynamicClick() {
    ui->gbZyklen->setVisible(ui->cbZyklenDynamic->currentIndex() != 3);
}

void TForm1::udTempKompClick() {
    const QString point = QLocale::system().decimalPoint();
    ui->edTempKomp->setText(
        q(TempKompText(ui->udTempKomp->position(), point.isEmpty() ? '.' : point[0].toLatin1())));
}

void TForm1::edTempKompDblClick() {
    ui->udTempKomp->setPosition(ui->udTempKomp->position() == 0 ? 128 : 0);
    udTempKompClick();
}

// ---------------------------------------------------------------- continuous readout

void TForm1::sbAbfrageClick() {
    if (ui->sbAbfrage->isChecked()) {
        Timer1->start();
        setEnabledList({ui->bbRead, ui->bbSend, ui->bbLevel, ui->bbLevel0, ui->bbLevel1,
                        ui->bbKalPotis, ui->bbLoad, ui->bbSave, ui->bbUpdate, ui->bbConnect,
                        ui->bbDisconnect, ui->gbVersion, ui->gbSetup, ui->gbRef, ui->gbAdapter,
                        ui->bInfo, ui->bMess, ui->bKal, ui->gbMinTime},
                       false);
    } else {
        Timer1->stop();
        ui->bbRead->setEnabled(true);
        if (ReadoutSucceeded) ui->bbSend->setEnabled(true);
        setEnabledList({ui->bbLevel, ui->bbLevel0, ui->bbLevel1, ui->bbKalPotis, ui->bbLoad,
                        ui->bbSave, ui->bbUpdate, ui->gbVersion, ui->gbSetup, ui->gbRef,
                        ui->gbAdapter, ui->bbConnect, ui->bbDisconnect, ui->gbMinTime, ui->bInfo,
                        ui->bMess, ui->bKal},
                       true);
    }
}

void TForm1::Timer1Timer() {
    {
        const BusyScope busy(*this, {ui->sbAbfrage, [this] { RequestPollingStop(); }});
        pollingRound_ = true;
        Timer1->stop();
        ui->bbRead->setEnabled(true);
        bbReadClick();
        pollingRound_ = false;
        // After three failed readouts the polling is off and bbRead stays usable.
        if (ui->sbAbfrage->isChecked()) ui->bbRead->setEnabled(false);
    }
    if (pollingStopAsked_) EndPolling();
}

void TForm1::RequestPollingStop() {
    if (!ui->sbAbfrage->isChecked()) return; // already off: the click is dropped
    // The button comes up at once, greyed until the readout under way has ended.
    ui->sbAbfrage->setChecked(false);
    ui->sbAbfrage->setEnabled(false);
    pollingStopAsked_ = true;
    if (!pollingRound_) EndPolling(); // the round has returned already
}

void TForm1::EndPolling() {
    pollingStopAsked_ = false;
    ui->sbAbfrage->setEnabled(true);
    sbAbfrageClick(); // the button is up: switched off, the controls given back
}

// ---------------------------------------------------------------- log memo commands

void TForm1::Memo1KeyDown() {
    const QString text = ui->Memo1->toPlainText().toLower();
    auto has = [&text](const char* word) { return text.contains(QLatin1String(word)); };
    // Each word's flag is stored first: a store that fails changes and reports nothing.
    auto store = [](const char* name, bool value) {
        Registry reg;
        reg.writeBool(name, value);
        reg.commit();
    };
    if (has("hoptrel") && has("no")) {
        store("Warning", false);
        ClearLog();
        Log(_("Warnhinweise wurden deaktiviert !"));
        WarningsEnabled = false;
    }
    if (has("hoptrel") && has("yes")) {
        store("Warning", true);
        ClearLog();
        Log(_("Warnhinweise wurden aktiviert !"));
        WarningsEnabled = true;
    }
    if (has("tolvu") && has("yes")) {
        store("Admin", true);
        ClearLog();
        Log(_("... wurde aktiviert !"));
        AdminMode = true;
        SetAdminView(true, true); // the same controls as a start in the administrator view
    }
    if (has("tolvu") && has("no")) {
        store("Admin", false);
        ClearLog();
        Log(_("... wurde deaktiviert !"));
        AdminMode = false;
        SetAdminView(false, true);
    }
    if (has("presko")) ui->gbUpdate->setVisible(true);
    if (has("mirvax")) {
        if (!Form2 && BuildForm2) {
            BuildForm2();
            if (Form2) Form2->SetDeviceCommandsEnabled(!SensorInBootLoader);
        }
        if (Form2) {
            Form2->show();
            Form2->raise();
        }
    }
    if (has("simneu") && services_.resetSimulatedSensor) {
        ClearLog();
        Log(services_.resetSimulatedSensor()
                ? _("Der simulierte Sensor beginnt von vorn.")
                : _("Der simulierte Sensor konnte nicht zurückgesetzt werden!"));
    }
    if (has("kandu")) {
        ClearLog();
        Log(_("Datenausgabe wurde temporär aktiviert !"));
        VerboseOutput = true;
    }
}

void TForm1::Memo1DblClick() {
    ClearLog();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->Memo1 && event->type() == QEvent::KeyPress) {
        Memo1KeyDown();
    } else if (watched == ui->Memo1->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        Memo1DblClick();
        return true;
    } else if (watched == ui->edMinTime && event->type() == QEvent::MouseButtonDblClick) {
        edMinTimeDblClick();
        return true;
    } else if (watched == ui->edTempKomp && event->type() == QEvent::MouseButtonDblClick) {
        edTempKompDblClick();
        return true;
    } else if (watched == ui->edPfadID && event->type() == QEvent::MouseButtonDblClick) {
        edPfadIDDblClick();
        return true;
    } else if (watched == ui->Image3 && event->type() == QEvent::MouseButtonRelease) {
        Image3Click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- calibration

void TForm1::ConnectCalibrationHandlers() {
    connect(ui->bbLevel0, &QPushButton::clicked, this, &TForm1::bbLevel0Click);
    connect(ui->bbLevel1, &QPushButton::clicked, this, &TForm1::bbLevel1Click);
    connect(ui->bbLevel, &QPushButton::clicked, this, &TForm1::bbLevelClick);
    connect(ui->bInfo, &QPushButton::clicked, this, &TForm1::bInfoClick);
    connect(ui->bbKalPotis, &QPushButton::clicked, this, &TForm1::bbKalPotisClick);
    connect(ui->bKal, &QPushButton::clicked, this, &TForm1::bKalClick);
}

void TForm1::QuietReadout() {
    ReadoutQuiet = true;
    bbReadClick();
}

// The button comes back as it was: hidden when the combined calibration runs it outside the
// administrator view.
void TForm1::ReferenceCalibration(Reference which, QWidget* button, const char* question) {
    if (WarningsEnabled && !dialogs().AskYesNo(this, q(_(question)), "Info")) return;
    const bool wasHidden = button->isHidden();
    button->setVisible(false);
    setEnabled(false);
    Link l = link();
    CalibrationStarts();
    const bool taken = TakeReference(l, which) == ReferenceResult::Taken;
    if (taken) QuietReadout();
    EndReferenceCalibration(l);
    HistoryDetails details;
    if (taken && ReadoutSucceeded) {
        const ReadoutAnswer r = DecodeReadout(Answer);
        details = {{"refMin", std::to_string(r.refMin)}, {"refMax", std::to_string(r.refMax)}};
    }
    CalibrationEnds(which == Reference::Lower ? "reference-lower" : "reference-upper",
                    taken && ReadoutSucceeded, std::move(details));
    button->setHidden(wasHidden);
    setEnabled(true);
}

void TForm1::bbLevel0Click() {
    const BusyScope busy(*this);
    ReferenceCalibration(Reference::Lower, ui->bbLevel0,
                         "ACHTUNG:\nAbgleich für unteren Referenzwert ausführen?\n");
}

void TForm1::bbLevel1Click() {
    const BusyScope busy(*this);
    ReferenceCalibration(Reference::Upper, ui->bbLevel1,
                         "ACHTUNG:\nAbgleich für oberen Referenzwert ausführen?\n");
}

void TForm1::bbLevelClick() {
    const BusyScope busy(*this);
    ui->bbLevel->setVisible(false);
    const bool warnings = WarningsEnabled;
    WarningsEnabled = false; // the single calibrations ask nothing
    if (!warnings ||
        dialogs().AskYesNo(this, q(_("ACHTUNG:\nAbgleich für die Referenzwerte ausführen?\n")),
                           "Info")) {
        bbLevel0Click();
        bbLevel1Click();
    }
    QuietReadout();
    WarningsEnabled = warnings;
    ui->bbLevel->setVisible(true);
}

void TForm1::bInfoClick() {
    const BusyScope busy(*this);
    ClearLog();
    Link l = link();
    QueryInformation(l);
}

// No ends the operation at once: nothing is sent, the references stay, the link stays.
void TForm1::bbKalPotisClick() {
    const BusyScope busy(*this);
    ui->bbKalPotis->setVisible(false);
    const bool warnings = WarningsEnabled;
    WarningsEnabled = false; // the reference calibration asks nothing
    ClearLog();
    if (!warnings ||
        dialogs().AskYesNo(this, q(_("ACHTUNG:\nVerstärkung abgleichen?\n")), "Info")) {
        Link l = link();
        CalibrationStarts();
        const GainResult gain = AdjustGain(l);
        bbLevelClick();
        sys().Sleep(500);
        ReadoutQuiet = true;
        bbConnectClick(); // the new positions arrive with its readout
        const std::vector<std::string> limits = PotiRangeMessages(
            ui->udPoti0->position(), ui->udPoti1->position(), ui->udPoti2->position());
        for (const std::string& m : limits) Log(m);
        HistoryDetails details;
        for (const std::string& m : limits) details.push_back({"limit", m});
        CalibrationEnds("gain", gain == GainResult::Acknowledged, std::move(details));
    }
    WarningsEnabled = warnings;
    ui->bbKalPotis->setVisible(true);
}

void TForm1::ShowDelayControls(const DelayCodeSet& codes) {
    ui->udWaitACQ0->setPosition(codes[0]);
    udWaitACQ0Click();
    ui->udWaitACQ1->setPosition(codes[1]);
    udWaitACQ1Click();
    ui->udWaitACQ2->setPosition(codes[2]);
    udWaitACQ2Click();
}

// The sweep leaves the sensor holding its last try (code 3 everywhere). When the chosen codes
// are not stored by the transfer (declined, failed, or nothing measured to choose from), the
// byte the sensor held before is written back and the controls show it again.
void TForm1::bKalClick() {
    const BusyScope busy(*this);
    if (!ReadoutSucceeded) return;
    const std::uint8_t before = Answer[kDelayAddress]; // as the last readout showed it
    ClearLog();
    Log(std::string("Kalibrierung läuft, bitte warten...."));
    Link l = link();
    CalibrationStarts();
    const DelaySweepHost host{[this](std::uint8_t packed) {
                                  ParameterBlock[kDelayAddress] = packed;
                                  ShowDelayControls(DelayCodes(packed));
                              },
                              [this] { RunPendingPaints(); },
                              [this]() -> const std::uint8_t* {
                                  QuietReadout();
                                  return ReadoutSucceeded ? Answer : nullptr;
                              }};
    const DelayTries tries = SweepDelays(l, host);
    ShowDelayControls(ChooseDelays(tries, DelayCodes(before)));
    RunPendingPaints();
    SendSucceeded = false;
    SendDeclined = false;
    const bool measured = AnyMeasured(tries);
    if (measured) bbSendClick();
    // One line says what became of the result: transferred, declined, or nothing to transfer.
    // A transfer that failed has said so itself, once.
    if (SendSucceeded)
        Log(std::string("Kalibrierung beendet, Werte sind übertragen"));
    else if (!measured)
        Log(_("Keine Messwerte, es wurde nichts übertragen!"));
    else if (SendDeclined)
        Log(_("Übertragung abgelehnt, die Werte wurden nicht übertragen!"));
    if (!SendSucceeded) {
        RestoreDelays(l, before);
        ParameterBlock[kDelayAddress] = before;
        ShowDelayControls(DelayCodes(before));
    }
    HistoryDetails details;
    const DelayCodeSet chosen = DelayCodes(ParameterBlock[kDelayAddress]);
    details.push_back({"choice", std::to_string(chosen[0]) + "," + std::to_string(chosen[1]) + "," +
                                     std::to_string(chosen[2])});
    for (const std::string& line : DelayTable(tries)) {
        Log(line);
        details.push_back({"table", line});
    }
    CalibrationEnds("delay", SendSucceeded, std::move(details));
}

// ---------------------------------------------------------------- firmware update

void TForm1::bbUpdateClick() {
    const BusyScope busy(*this);
    if (WarningsEnabled &&
        !dialogs().AskYesNo(
            this,
            q(_("ACHTUNG:\nDas Update wird auf eigene Gefahr durchgeführt.\n\nWird ein laufendes "
                "Update unterbrochen,\nso ist das Gerät nicht mehr funktionsfähig!\n\nIch "
                "erkläre mich damit einverstanden.\n")),
            "Info"))
        return;
    ui->bbUpdate->setEnabled(false);
    setEnabled(false);
    auto restore = [this] {
        UpdateFile.reset();
        ui->lblUpdate->setVisible(false);
        ui->Image3->setVisible(true);
        ui->bbUpdate->setEnabled(true);
        ui->Memo1->setPalette(QPalette());
        setEnabled(true);
    };
    try {
        const QString path = dialogs().OpenFileName(this, "code (*.hex)|*.hex", {});
        if (!path.isEmpty()) UpdateSteps(path);
    } catch (...) {
        restore(); // the window never stays disabled
        throw;
    }
    restore();
}

// From the chosen file to the reopened adapter; returning early leaves the rest to the handler.
void TForm1::UpdateSteps(const QString& path) {
    Log(path);
    if (!IsUpdateFileName(path)) {
        ClearLog();
        Log(_("Fehler: Falsche Datei!!!"));
        return;
    }
    // A file that cannot be programmed is refused while the sensor still runs its program.
    UpdateFile = std::make_unique<UpdateImage>();
    const UpdateFileStatus loaded =
        LoadUpdateFile(QFile::encodeName(path).toStdString(), *UpdateFile);
    if (loaded != UpdateFileStatus::Loaded) {
        Log(UpdateFileReport(loaded, path.toStdString()));
        return;
    }
    Link l = link();
    Recorder().baseline(); // the state to go back to
    const UpdateModeResult mode = EnterUpdateMode(l, [this] {
        ui->lblUpdate->setVisible(true);
        ui->Image3->setVisible(false);
    });
    if (mode != UpdateModeResult::Entered) return;
    // From here the sensor listens to its boot loader only: nothing else may reach it until
    // the next connect.
    SensorInBootLoader = true;
    SetDeviceCommandsEnabled(false);
    ui->bbUpdate->setEnabled(false);
    QPalette memo = ui->Memo1->palette();
    memo.setColor(QPalette::Base, QColor(255, 255, 0));
    ui->Memo1->setPalette(memo);
    UpdatePath = path;
    ProgramHexFile();
    AdapterHandle = adapter_.OpenAdapter(PortId, kBaud);
}

void TForm1::ProgramHexFile() {
    if (!UpdateFile) return; // nothing loaded and checked: nothing is programmed
    auto barColour = [this](const QColor& colour) {
        QPalette p = ui->pbAktiv->palette();
        p.setColor(QPalette::Highlight, colour);
        ui->pbAktiv->setPalette(p);
    };
    const HexRegion application = UpdateFile->application();
    const int blocks = BlockCount(application);
    int framesSent = 0;
    ProgramReport report;
    report.log = logSink();
    report.clearLog = [this] { ClearLog(); };
    report.connected = [this, &barColour](int blocks) {
        ui->pbAktiv->setRange(0, blocks);
        ui->pbAktiv->setVisible(true);
        barColour(QColor(255, 0, 0));
    };
    report.block = [this, &framesSent](int block, int) {
        ++framesSent;
        ui->pbAktiv->setValue(block);
        ui->pbAktiv->update(); // every step, also those that the bar alone would not repaint
        RunPendingPaints();
        SetUpdateLabelBackground(block % 2 ? QColor(0, 255, 0) : QColor(255, 255, 0));
    };
    const ProgramResult programmed = ProgramOnOwnHandle(
        adapter_, PortId, application, report, [this, &barColour](ProgramResult result) {
            if (result == ProgramResult::Succeeded) {
                ui->gbAdapter->setPalette(QPalette());
                ui->gbAdapter->setAutoFillBackground(false);
            }
            if (result != ProgramResult::Aborted) {
                ui->pbAktiv->setVisible(false);
                barColour(QColor(0, 0, 255));
            }
        });
    // The image as programmed: the bytes of the blocks sent.
    const std::size_t size = application.data && application.end >= application.start
                                 ? application.end - application.start + 1
                                 : 0;
    const std::size_t programmedBytes =
        std::min<std::size_t>(size, static_cast<std::size_t>(blocks) * kBlockSize);
    const int repeats = programmed == ProgramResult::Aborted ? std::max(0, framesSent - blocks)
                                                             : framesSent - blocks;
    Recorder().update(QFileInfo(UpdatePath).fileName().toStdString(),
                      Sha256Hex(application.data, programmedBytes), blocks, repeats,
                      programmed == ProgramResult::Succeeded ? result::kOk : result::kFailed);
    UpdateFile.reset();
}

void TForm1::SetUpdateLabelBackground(const QColor& colour) {
    ui->lblUpdate->setStyleSheet(
        QString("color: rgb(255, 0, 0); font-weight: bold; background-color: rgb(%1, %2, %3);")
            .arg(colour.red())
            .arg(colour.green())
            .arg(colour.blue()));
}

// ---------------------------------------------------------------- ID transfer and data logger

void TForm1::ConnectIdAndLoggerHandlers() {
    connect(ui->bbSendID, &QPushButton::clicked, this, &TForm1::bbSendIDClick);
    connect(ui->bMess, &QPushButton::clicked, this, &TForm1::bMessClick);
    ui->edPfadID->installEventFilter(this);
}

void TForm1::edPfadIDDblClick() {
    const QString path = dialogs().OpenFileName(this, " (*.json)|*.json", {});
    if (!path.isEmpty()) ui->edPfadID->setText(path);
}

// Always asks. A factor from the ID file that does not fit a byte is not written (its low
// 8 bits would give the sensor another factor): the caption shows the file's factor and the
// log reports that the factor was not transferred.
void TForm1::bbSendIDClick() {
    const BusyScope busy(*this);
    if (!dialogs().AskYesNo(this, q(_("ACHTUNG:\nSoll die eingetragene ID übertragen werden ?\n")),
                            "Info"))
        return;
    const std::string typed = ui->edID->text().toStdString();
    const IdText entry = ParseIdText(typed);
    if (!entry.isNumber) {
        dialogs().ShowMessage(this, q(NotAnIntegerText(typed)), QCoreApplication::applicationName(),
                              Dialogs::Icon::Error);
        return;
    }
    if (!IdInRange(entry.value)) {
        dialogs().ShowMessage(
            this, q(_("FEHLER:\nDie eingetragene ID ist falsch!\n\n(Bereich 0-65535)\n")), "Info",
            Dialogs::Icon::Warning);
        return;
    }
    if (ui->edPfadID->text().isEmpty()) {
        dialogs().ShowMessage(this, q(_("FEHLER:\nKein Pfad für die ID-Datei eingetragen !!!\n")),
                              "Info", Dialogs::Icon::Warning);
        return;
    }
    const int id = static_cast<int>(entry.value);
    std::string date, type, legend;
    int tk = kNoTk;
    const int found = FindIdInFile(ui->edPfadID->text().toStdString(), id, date, type, tk, legend);
    ClearLog();
    if (found != 0) {
        ui->lblTypID->setText(q(_(kIdNotFound)));
        Log(_(kIdNotFound));
        return;
    }
    ui->bbSendID->setEnabled(false);
    Link l = link();
    Recorder().baseline(); // the state to go back to
    const bool idWritten = TransferSensorId(l, id);
    if (idWritten) ui->lblHWID->setText(QString::number(id));
    ui->lblTypID->setText(q(IdentityCaption(type, legend, tk, date)));
    const TkWrite tkWrite = TransferTemperatureFactor(l, tk);
    if (tkWrite == TkWrite::Written) {
        ui->udTempKomp->setPosition(tk);
        udTempKompClick();
    }
    const bool tkDone = tkWrite == TkWrite::Written || tkWrite == TkWrite::NotGiven;
    HistoryDetails details = {{"id", idWritten ? "written" : "failed"},
                              {"tk", tkWrite == TkWrite::Written    ? "written"
                                     : tkWrite == TkWrite::NotGiven ? "none in the ID file"
                                     : tkWrite == TkWrite::Refused  ? "out of range, not written"
                                                                    : "failed"}};
    Recorder().idTransfer(id, tk == kNoTk ? std::nullopt : std::optional<int>(tk),
                          idWritten && tkDone ? result::kOk : result::kFailed, std::move(details));
    ui->bbSendID->setEnabled(true);
}

bool TForm1::PollingOn() const {
    return ui->sbAbfrage->isChecked();
}

// The logger is modal: the main window takes no input while it is open, and its timer drives
// this window's readout.
void TForm1::bMessClick() {
    if (!Form3 && BuildForm3) BuildForm3();
    if (!Form3) return;
    Form3->show();
    Form3->raise();
    Form3->activateWindow();
}

void TForm1::RunOperation(const std::function<void()>& operation) {
    const BusyScope busy(*this);
    operation();
}

void TForm1::RunRound(kimbx::StopControl stop, const std::function<void()>& round) {
    const BusyScope busy(*this, std::move(stop));
    round();
}

const std::uint8_t* TForm1::LoggerReadout() {
    QuietReadout();
    return ReadoutSucceeded ? Answer : nullptr;
}

std::string TForm1::HistoryStore() const {
    return HistoryLocation;
}

bool TForm1::ReadRecords(const HistoryFilter& filter,
                         const std::function<bool(HistoryRecord&&)>& take, std::string& error) {
    if (reading_) {
        error = _("der Verlauf wird schon gelesen");
        return false;
    }
    FlushRecords();
    // Read on the store's thread; the window answers meanwhile (a server that stops answering
    // is given up after its connection's timeout).
    // Whatever ends the read (also an exception of take), the window is no longer reading
    // afterwards, and a close asked for meanwhile comes; the read's handle goes with it,
    // which frees the store's thread.
    struct Reading {
        TForm1& form;
        explicit Reading(TForm1& f) : form(f) { form.reading_ = true; }
        ~Reading() {
            form.reading_ = false;
            if (form.closeAsked_ && form.busy_ == 0) {
                form.closeAsked_ = false;
                QTimer::singleShot(0, &form, &QWidget::close); // the close asked for meanwhile
            }
        }
    } reading(*this);
    const std::shared_ptr<HistoryRead> read = RecordStore().read(filter);
    QTimer wake; // the records come from another thread: looked for every few milliseconds
    wake.start(5);
    while (read->take(take)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (read->ok()) return true;
    error = read->error();
    return false;
}
