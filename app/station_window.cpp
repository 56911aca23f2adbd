/*
 * Shows the end-of-line station: one tile per adapter port in a grid of at most four columns, a
 * lot field, Start and Stop, a yield line and a message log. Open reads the plan on a helper
 * thread while an input gate drops input, then finds the ports and builds the window. StartLot
 * disables the controls, closes the gate to everything but Stop, and runs the lot on worker_. The
 * worker hands each unit's end and the lot's end back through PostToWindow, so tiles change only
 * on the window's thread. LotEnded joins the worker, gives the controls back and reopens the gate.
 */
#include "app/station_window.h"

#include "app/hand_over.h"
#include "app/input_gate.h"
#include "app/station_open.h"
#include "app/translate.h"
#include "platform/dialogs.h"
#include "platform/i18n.h"
#include "platform/registry.h"
#include "report/certificate.h"
#include "station/exit_codes.h"
#include "station/stop.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

using namespace kimbx;
using namespace kimbx::station;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The font is taken by value, so the caller's font stays as it was.
QFont Sized(QFont font, int points, bool bold) {
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// The tile's colours: background, text.
std::pair<const char*, const char*> Colours(StationTile::State state) {
    // Every state has its own background and text colour; the return after the switch only serves
    // a value outside the enumeration.
    switch (state) {
    case StationTile::State::Empty:
        return {"#e0e0e0", "#606060"};
    case StationTile::State::Ready:
        return {"#ffffff", "#202020"};
    case StationTile::State::Running:
        return {"#dce9f7", "#102040"};
    case StationTile::State::Pass:
        return {"#2e7d32", "#ffffff"};
    case StationTile::State::Fail:
        return {"#c62828", "#ffffff"};
    case StationTile::State::Error:
        return {"#ffb300", "#000000"};
    case StationTile::State::Aborted:
        return {"#9e9e9e", "#000000"};
    case StationTile::State::NotRecorded:
        return {"#6a1b9a", "#ffffff"};
    }
    return {"#ffffff", "#000000"};
}

// The part of a step the progress bar shows: "programming 20/232" gives 20 of 232.
std::optional<std::pair<int, int>> StepBlocks(const std::string& step) {
    // The pattern is built once. It needs a space, two numbers and a slash at the very end:
    // "programming 20/232" matches, "step 20/232 done" does not.
    static const std::regex blocks(" ([0-9]+)/([0-9]+)$");
    std::smatch m;
    if (!std::regex_search(step, m, blocks)) return std::nullopt;
    const int total = std::stoi(m[2].str());
    // A zero total would give the bar an empty range, so such a step counts as having no blocks.
    if (total <= 0) return std::nullopt;
    // The count is capped at the total: "programming 300/232" shows 232 of 232.
    return std::make_pair(std::min(std::stoi(m[1].str()), total), total);
}

QString Percent(double share) {
    // The share is a fraction: 0.953 gives "95.3 %" in an English locale and "95,3 %" in a German
    // one.
    return QLocale().toString(share * 100, 'f', 1) + " %";
}

} // namespace

// ---------------------------------------------------------------- a tile

StationTile::StationTile(const UnitPort& p, bool scanIds, QWidget* parent)
    : QFrame(parent), port(p), lblLocation(new QLabel), lblSensor(new QLabel), lblState(new QLabel),
      lblSeconds(new QLabel), lblStep(new QLabel), pbStep(new QProgressBar), lblCause(new QLabel),
      lblCounts(new QLabel), edId(new QLineEdit), cbNewUnit(new QCheckBox),
      bbRetest(new QPushButton("Wiederholen")), bbCertificate(new QPushButton("Zertifikat...")) {
    // The object name is what the stylesheet in setState selects (QFrame#StationTile), so the
    // colours reach this frame and its labels and not the window around it.
    setObjectName("StationTile");
    setFrameShape(QFrame::StyledPanel);
    lblLocation->setObjectName("lblLocation");
    lblSensor->setObjectName("lblSensor");
    lblState->setObjectName("lblState");
    lblSeconds->setObjectName("lblSeconds");
    lblStep->setObjectName("lblStep");
    pbStep->setObjectName("pbStep");
    lblCause->setObjectName("lblCause");
    lblCounts->setObjectName("lblCounts");
    edId->setObjectName("edId");
    cbNewUnit->setObjectName("cbNewUnit");
    bbRetest->setObjectName("bbRetest");
    bbCertificate->setObjectName("bbCertificate");

    const QFont base = font();
    lblLocation->setFont(Sized(base, 14, true));
    lblSensor->setFont(Sized(base, 14, false));
    lblState->setFont(Sized(base, 20, true));
    lblSeconds->setFont(Sized(base, 12, false));
    lblStep->setFont(Sized(base, 11, false));
    lblCause->setFont(Sized(base, 11, true));
    lblCounts->setFont(Sized(base, 10, false));
    edId->setFont(Sized(base, 12, false));
    lblLocation->setText(q(port.name()));
    lblSeconds->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pbStep->setTextVisible(false);
    pbStep->setMaximumHeight(10);
    pbStep->setVisible(false);
    lblCause->setVisible(false);
    lblStep->setMinimumWidth(1); // a long step is cut, never widens the tile
    lblCause->setMinimumWidth(1);
    lblCause->setWordWrap(true);
    // Only whole numbers from 0 to 65535 can be typed. The validator is parented to the field and
    // goes with it.
    edId->setValidator(new QIntValidator(0, 65535, edId));
    edId->setPlaceholderText(q(_("ID scannen")));
    // Every tile has an ID field, but it is shown only when the plan scans IDs.
    edId->setVisible(scanIds);
    edId->setMaximumWidth(110);
    bbRetest->setToolTip("Nur diesen Platz prüfen (Wiederholungsprüfung)");
    bbCertificate->setToolTip("Das Zertifikat der letzten Einheit dieses Platzes");
    bbCertificate->setEnabled(false);
    // Tab focus only: a click on these controls leaves the focus where it is, so a scanner keeps
    // typing into the ID field.
    for (QPushButton* b : {bbRetest, bbCertificate}) b->setFocusPolicy(Qt::TabFocus);
    cbNewUnit->setText(q(_("Neue Einheit")));
    cbNewUnit->setToolTip(q(_("Der Platz hält eine neue Einheit, nicht die, die hier ohne ID "
                              "endete (gilt für den nächsten Start)")));
    // The port name makes each tile's check box distinct for assistive tools.
    cbNewUnit->setAccessibleName(q(_("Neue Einheit")) + " " + q(port.name()));
    cbNewUnit->setFocusPolicy(Qt::TabFocus);

    auto* head = new QHBoxLayout;
    head->addWidget(lblLocation);
    head->addWidget(lblSensor, 1);
    head->addWidget(lblSeconds);
    auto* state = new QHBoxLayout;
    state->addWidget(lblState, 1);
    state->addWidget(edId);
    auto* step = new QHBoxLayout;
    step->addWidget(lblStep, 1);
    step->addWidget(pbStep, 1);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    buttons->addStretch(1);
    buttons->addWidget(cbNewUnit);
    buttons->addWidget(bbRetest);
    buttons->addWidget(bbCertificate);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addLayout(head);
    text->addLayout(state);
    text->addLayout(step);
    text->addWidget(lblCause);
    text->addWidget(lblCounts);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 6, 4);
    layout->setSpacing(6);
    layout->addLayout(text, 1);
    layout->addLayout(buttons);
    // The tile starts Ready with zero counts. The window sets Ready again after translating, so
    // that the state word is translated too.
    setState(State::Ready);
    setCounts({}, false);
}

// Pass, Fail, Error and Aborted take the verdicts' own names, so the tile shows the same word as
// the records.
QString StationTile::StateWord(State state) {
    switch (state) {
    case State::Empty:
        return q(_("leer"));
    case State::Ready:
        return q(_("bereit"));
    case State::Running:
        return q(_("läuft"));
    case State::Pass:
        return VerdictName(Verdict::Pass);
    case State::Fail:
        return VerdictName(Verdict::Fail);
    case State::Error:
        return VerdictName(Verdict::Error);
    case State::Aborted:
        return VerdictName(Verdict::Aborted);
    case State::NotRecorded:
        return q(_("NICHT AUFGEZEICHNET"));
    }
    return {};
}

void StationTile::setState(State s) {
    state = s;
    lblState->setText(StateWord(s));
    const auto [background, text] = Colours(s);
    // The whole stylesheet is replaced on each state change, so the border and radius are written
    // out every time.
    setStyleSheet(QString("QFrame#StationTile { background-color: %1; border: 2px solid #808080; "
                          "border-radius: 6px; } QFrame#StationTile QLabel { color: %2; }")
                      .arg(background, text));
    // Entering Running resets the bar to 0 of 1 and clears the step text, so a tile never shows
    // the progress of the last run.
    const bool running = s == State::Running;
    pbStep->setVisible(running);
    if (running) {
        lblStep->clear();
        pbStep->setRange(0, 1);
        pbStep->setValue(0);
    }
    updateAccessibleName();
}

void StationTile::setStep(const std::string& step) {
    lblStep->setText(q(step));
    lblStep->setToolTip(q(step));
    // A step with a block count moves the bar. Any other step sets the range 0..0, which Qt draws
    // as a busy indicator.
    if (const auto blocks = StepBlocks(step)) {
        pbStep->setRange(0, blocks->second);
        pbStep->setValue(blocks->first);
    } else {
        pbStep->setRange(0, 0); // busy
    }
}

void StationTile::showSeconds(double seconds) {
    lblSeconds->setText(QLocale().toString(seconds, 'f', 1) + " s");
}

void StationTile::setCause(const QString& cause) {
    // An empty cause hides the label. A cause that is not empty clears the step text, so only the
    // cause explains how the unit ended.
    lblCause->setVisible(!cause.isEmpty());
    lblCause->setToolTip(cause);
    lblCause->setText(cause); // wrapped within the tile
    if (!cause.isEmpty()) lblStep->clear();
}

void StationTile::setCounts(const SlotCounts& c, bool standsOut) {
    // Counts of {3, 1, 0} give "PASS 3  FAIL 1  ERROR 0".
    QString text = QString("PASS %1  FAIL %2  ERROR %3").arg(c.pass).arg(c.fail).arg(c.error);
    if (standsOut) text += "  " + q(_("auffällig"));
    lblCounts->setText(text);
    lblCounts->setToolTip(standsOut ? q(_("Die Fehler dieses Platzes fallen auf: Kontakte der "
                                          "Aufnahme prüfen"))
                                    : QString());
    // A slot that stands out gets bold black text on yellow; otherwise the label's own style is
    // cleared.
    lblCounts->setStyleSheet(standsOut ? "font-weight: bold; background-color: #fff176; "
                                         "color: #000000;"
                                       : QString());
}

void StationTile::updateAccessibleName() {
    setAccessibleName(q(port.name()) + " " + StateWord(state));
}

// ---------------------------------------------------------------- the window

struct StationWindow::UnitEnd {
    // What the worker learned about one unit, copied to the window's thread so the tile is changed
    // there. slot is the tile index, not the unit's index within the lot.
    std::size_t slot = 0;
    UnitTestResult result;
    bool recorded = false;
    std::string cause; // the unit's, with the history's when it was not recorded
    // The unit's own run time in microseconds, its end minus its start.
    std::int64_t us = 0;
    HistoryRecord record;
    std::string certificate, certificateError; // the unit's document: its PDF, or why none
    bool conforms = false;                     // the document is a certificate
};

// What the worker reports once the lot is over. LotEnded reads none of the other fields when
// refused is set.
struct StationWindow::LotEnd {
    std::string refused; // the lot did not start: no sensor was touched
    std::string lot;
    Yield yield;
    bool wholeLot = false;
    int tests = 0;
    std::int64_t wallUs = 0;
    // At most one entry: every duplicate-ID line of the lot, joined with newlines.
    std::vector<std::string> duplicates;
};

std::unique_ptr<StationWindow> StationWindow::Open(const StationServices& services,
                                                   const std::string& planPath,
                                                   std::string& refused, QWidget* parent) {
    // Collects the loader's messages, one per line, for the refusal text.
    std::string said;
    TestInputs inputs;
    int loaded = kExitOk;
    {
        // The plan and its files are read off the window's thread (a long plan takes its time);
        // meanwhile the windows take no input, and what arrives is dropped.
        InputGate gate(
            [] {
                std::vector<QWidget*> windows;
                for (QWidget* w : QApplication::topLevelWidgets()) windows.push_back(w);
                return windows;
            },
            nullptr);
        // Closed without a stop control: nothing can end the reading early.
        gate.close();
        std::atomic<bool> done{false};
        // The thread captures by reference. The loop below does not leave this scope before done
        // is set, and join follows it.
        std::thread reader([&] {
            Messages m(
                [&said](const std::string& line) { said += (said.empty() ? "" : "\n") + line; });
            loaded = LoadTestInputs(planPath, m, inputs);
            // done is set last, after loaded and inputs are written; the join below makes these
            // writes visible to this thread.
            done = true;
        });
        // The window's thread goes on with its events (input dropped) until the plan is read.
        while (!done) {
            // Events run for at most 10 ms, then a 2 ms sleep, so the windows keep painting
            // without spinning the processor.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reader.join();
        gate.open();
        while (gate.closed()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (loaded != kExitOk) {
        // Without any message from the loader, the refusal names only the plan's path.
        refused = said.empty() ? Fmt("Der Prüfplan %s wurde abgelehnt", planPath.c_str()) : said;
        return nullptr;
    }
    // Ports are looked for only after the plan is accepted, so a refused plan never reaches the
    // adapters.
    std::vector<UnitPort> ports = FindPorts(services.runtime);
    if (ports.empty()) {
        refused = _("Kein Adapter gefunden: die Station hat keinen Platz");
        return nullptr;
    }
    SortByLocation(ports);
    // Tiles follow the sorted order, so the grid runs by location.
    return std::make_unique<StationWindow>(services, std::move(inputs), std::move(ports), parent);
}

StationWindow::StationWindow(const StationServices& services, TestInputs inputs,
                             std::vector<UnitPort> ports, QWidget* parent)
    : QWidget(parent, Qt::Window), lblPlan(new QLabel), edLot(new QLineEdit),
      lblOperator(new QLabel), bbStart(new QPushButton("Start")), bbStop(new QPushButton("Stopp")),
      lblYield(new QLabel), lblMessage(new QLabel), mmMessages(new QPlainTextEdit),
      services_(services), inputs_(std::move(inputs)), seconds_(new QTimer(this)) {
    setObjectName("StationWindow");
    // Only a window without a parent ends the application when it closes; a station opened from
    // another window leaves the program running.
    setAttribute(Qt::WA_QuitOnClose, parent == nullptr);
    lblPlan->setObjectName("lblPlan");
    edLot->setObjectName("edLot");
    lblOperator->setObjectName("lblOperator");
    bbStart->setObjectName("bbStart");
    bbStop->setObjectName("bbStop");
    lblYield->setObjectName("lblYield");
    lblMessage->setObjectName("lblMessage");
    mmMessages->setObjectName("mmMessages");

    const TestPlan& plan = inputs_.plan;
    setWindowTitle(q(Fmt("Station: %s, Version %d", plan.name.c_str(), plan.version)));
    const QFont base = font();
    lblPlan->setFont(Sized(base, 14, true));
    lblPlan->setText(q(plan.name) + "  v" + QString::number(plan.version));
    lblPlan->setToolTip(q(plan.path));
    // The Ignored horizontal policy lets a long plan name be cut off rather than widen the top
    // row.
    lblPlan->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lblPlan->setMinimumWidth(200);
    for (QPushButton* b : {bbStart, bbStop}) {
        b->setFont(Sized(base, 14, true));
        b->setMinimumWidth(120);
    }
    bbStart->setToolTip("Alle belegten Plätze prüfen (Leertaste)");
    bbStop->setToolTip("Die Einheiten nach dem laufenden Schritt beenden");
    // Stop is enabled only while a lot runs: StartLot turns it on and TakeInputAgain turns it off.
    bbStop->setEnabled(false);
    edLot->setFont(Sized(base, 12, false));
    edLot->setText(q(NewLotId()));
    // A lot ID as the program makes it is read whole, with room for the frame and the cursor.
    edLot->setMinimumWidth(QFontMetrics(edLot->font()).horizontalAdvance(edLot->text()) + 24);
    edLot->setToolTip("Los-ID: Buchstaben, Ziffern, - _ . :");
    lblOperator->setFont(Sized(base, 12, false));
    lblOperator->setText(q(Fmt("Bediener: %s", LoginName().c_str())));
    lblYield->setFont(Sized(base, 12, true));
    lblMessage->setFont(Sized(base, 12, true));
    lblMessage->setMinimumWidth(1);
    mmMessages->setReadOnly(true);
    mmMessages->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The log keeps the last 2000 lines, and older ones are dropped.
    mmMessages->setMaximumBlockCount(2000);
    mmMessages->setFixedHeight(52);

    auto* lotLabel = new QLabel("Los:");
    lotLabel->setFont(Sized(base, 12, false));
    auto* top = new QHBoxLayout;
    top->addWidget(lblPlan, 1);
    top->addSpacing(16);
    top->addWidget(lotLabel);
    top->addWidget(edLot);
    top->addSpacing(16);
    top->addWidget(lblOperator);
    top->addSpacing(16);
    top->addWidget(bbStart);
    top->addWidget(bbStop);

    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    // Six ports give two rows, of four and of two: port 5 goes to row 5/4 = 1, column 5%4 = 1.
    // Three ports give a single row of three.
    const int columns = ports.size() <= 4 ? static_cast<int>(ports.size()) : 4;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        auto* tile = new StationTile(ports[i], plan.scanIds, this);
        tiles_.push_back(tile);
        grid->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        // Each lambda keeps its own tile index i, so the handlers get the slot without a search.
        connect(tile->bbRetest, &QPushButton::clicked, this, [this, i] { bbRetestClick(i); });
        connect(tile->bbCertificate, &QPushButton::clicked, this,
                [this, i] { bbCertificateClick(i); });
        connect(tile->edId, &QLineEdit::returnPressed, this, [this, i] { IdEntered(i); });
    }
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);
    layout->addLayout(top);
    layout->addWidget(lblYield);
    layout->addLayout(grid, 1);
    layout->addWidget(lblMessage);
    layout->addWidget(mmMessages);

    connect(bbStart, &QPushButton::clicked, this, &StationWindow::bbStartClick);
    connect(bbStop, &QPushButton::clicked, this, &StationWindow::bbStopClick);
    // Space starts (keyPressEvent); clicks leave the focus where the scanner types.
    setFocusPolicy(Qt::StrongFocus);
    bbStop->setFocusPolicy(Qt::TabFocus);
    connect(seconds_, &QTimer::timeout, this, &StationWindow::TickSeconds);
    seconds_->setInterval(250);
    // One gate over every program window, closed by StartLot and opened by LotEnded.
    gate_ = std::make_unique<InputGate>(ProgramWindows, nullptr);
    // The plan's issuer wins; the stored one is used only when the plan names none.
    issuer_ = plan.issuer.empty() ? report::StoredIssuer() : plan.issuer;

    TranslateComponent(this);
    for (StationTile* t : tiles_) t->setState(StationTile::State::Ready); // the words translated
    ShowCounts();
    if (plan.scanIds) Say(q(_("Die ID jedes Sensors an seinem Platz scannen, dann Start")), false);

    // Within a 1366 x 768 screen (less its panels).
    QSize size = sizeHint().expandedTo(QSize(1100, 600));
    // The size starts at least 1100 x 600. It is then kept 30 pixels short of the screen's free
    // height and is never larger than 1366 x 738.
    if (const QScreen* screen = this->screen())
        size = size.boundedTo(screen->availableGeometry().size() - QSize(0, 30));
    resize(size.boundedTo(QSize(1366, 738)));
    // With ID scanning, the first tile's ID field takes the scanner's input; otherwise the window
    // holds focus so the space bar starts the lot.
    if (!tiles_.empty() && plan.scanIds)
        tiles_.front()->edId->setFocus();
    else
        setFocus();
}

void StationWindow::keyPressEvent(QKeyEvent* event) {
    // The space bar that no field or button took.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        if (bbStart->isEnabled()) bbStartClick();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

StationWindow::~StationWindow() {
    // A window destroyed during a lot asks for a stop once, then blocks until the worker has
    // returned.
    if (worker_.joinable()) {
        if (!StopRequested()) RequestStop();
        worker_.join(); // after the frame under way; its records are written
    }
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (running_) {
        // The units end after the step under way, their records are written, then it closes.
        closeAsked_ = true;
        // bbStopClick only asks for the stop; LotEnded sees closeAsked_ and closes the window once
        // the lot has ended.
        bbStopClick();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void StationWindow::Say(const QString& text, bool problem) {
    // The label shows only the first line, elided to the window's width less 20 pixels, and never
    // narrower than 200. The tooltip and the log take the whole text.
    lblMessage->setStyleSheet(problem ? "color: #c62828;" : QString());
    lblMessage->setToolTip(text);
    lblMessage->setText(lblMessage->fontMetrics().elidedText(
        text.section('\n', 0, 0), Qt::ElideRight, std::max(200, width() - 20)));
    if (!text.isEmpty()) AddMessages(text.toStdString());
}

void StationWindow::AddMessages(const std::string& text) {
    std::string lines = text;
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    if (lines.empty()) return;
    mmMessages->appendPlainText(q(lines));
    // The log follows its newest line.
    mmMessages->verticalScrollBar()->setValue(mmMessages->verticalScrollBar()->maximum());
}

void StationWindow::IdEntered(std::size_t slot) {
    // Return moves focus to the next tile that is not Empty, so a scanner steps through the
    // occupied slots; after the last one, Start takes the focus.
    for (std::size_t i = slot + 1; i < tiles_.size(); ++i)
        if (tiles_[i]->state != StationTile::State::Empty) {
            tiles_[i]->edId->setFocus();
            tiles_[i]->edId->selectAll();
            return;
        }
    bbStart->setFocus();
}

void StationWindow::bbStartClick() {
    if (running_) return;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        // A slot is tested when it is not Empty, or when an ID was typed into it with ID scanning
        // on, so an Empty slot that holds a scanned ID is tested too.
        const bool scanned = inputs_.plan.scanIds && !tiles_[i]->edId->text().trimmed().isEmpty();
        if (tiles_[i]->state != StationTile::State::Empty || scanned) which.push_back(i);
    }
    if (which.empty()) {
        Say(q(_("Kein Platz hält einen Sensor; ein leerer Platz wird mit seinem eigenen Knopf "
                "geprüft")),
            true);
        return;
    }
    StartLot(which);
}

void StationWindow::bbRetestClick(std::size_t slot) {
    if (running_ || slot >= tiles_.size()) return;
    // A retest runs one slot, even an Empty one.
    StartLot({slot});
}

void StationWindow::bbStopClick() {
    if (!running_) return;
    // Once: a second stop would leave the sensors unreleased.
    if (!StopRequested()) RequestStop();
    Say(q(_("Stopp: die Einheiten enden nach dem laufenden Schritt")), false);
}

bool StationWindow::StartLot(const std::vector<std::size_t>& which) {
    const std::string lot = edLot->text().trimmed().toStdString();
    if (!IsLotId(lot)) {
        Say(q(Fmt("Keine gültige Los-ID: '%s' (1 bis 64 Buchstaben, Ziffern, - _ . :)",
                  lot.c_str())),
            true);
        edLot->setFocus();
        return false;
    }
    std::vector<UnitPort> ports;
    LotInputs given;
    // A reference into given, so the IDs gathered below travel with the lot's inputs.
    std::vector<std::optional<int>>& scanned = given.scanned;
    for (const std::size_t i : which) {
        ports.push_back(tiles_[i]->port);
        bool ok = false;
        const int id = tiles_[i]->edId->text().trimmed().toInt(&ok);
        // With the plan's ID scanning off, or with text that toInt cannot read, the slot gets no
        // ID. scanned stays parallel to which and ports.
        scanned.push_back(inputs_.plan.scanIds && ok ? std::optional<int>(id) : std::nullopt);
        given.newUnits.push_back(tiles_[i]->cbNewUnit->isChecked());
    }
    if (inputs_.plan.scanIds) {
        if (const std::string why = CheckScannedIds(inputs_, scanned, ports); !why.empty()) {
            Say(q(Fmt("Start abgelehnt: %s", why.c_str())), true);
            // The first slot still without a sound ID takes the scanner's next one.
            for (std::size_t k = 0; k < which.size(); ++k)
                if (!scanned[k]) {
                    // The ID field of the first slot without an ID gets the focus.
                    tiles_[which[k]]->edId->setFocus();
                    break;
                }
            return false;
        }
    }
    // Throughput restarts when the lot ID changes. LotEnded adds a run's tests and time only while
    // its lot is still yieldLot_.
    if (lot != yieldLot_) {
        yieldLot_ = lot;
        testsRun_ = 0;
        runUs_ = 0;
    }

    // A stop left over from the previous lot is cleared before the new one is marked running.
    ClearStop();
    running_ = true;
    bbStart->setEnabled(false);
    bbStop->setEnabled(true);
    edLot->setEnabled(false);
    // The tiles' states before the start, restored by LotEnded when the lot is refused.
    before_.clear();
    for (const std::size_t i : which) {
        StationTile* t = tiles_[i];
        before_.emplace_back(i, static_cast<int>(t->state));
        t->setState(StationTile::State::Running);
        // -1 stands for no ID yet; ShowUnitEnd shows an ID only when it is 0 or more.
        t->sensorId = -1;
        t->lblSensor->clear();
        t->setCause({});
        t->showSeconds(0);
        t->started.start();
    }
    // Retest and certificate buttons are off on every tile, not only on the tested ones, until
    // TakeInputAgain.
    for (StationTile* t : tiles_) {
        t->bbRetest->setEnabled(false);
        t->bbCertificate->setEnabled(false);
    }
    seconds_->start();
    Say(q(FmtN("Los %s: %d Einheit läuft", "Los %s: %d Einheiten laufen", which.size(), lot.c_str(),
               static_cast<int>(which.size()))),
        false);
    // Every input to the windows is dropped while the units run, but a click on Stop.
    gate_->close({bbStop, [this] { bbStopClick(); }});

    StationSetup setup;
    setup.historyLocation = services_.historyLocation;
    setup.lot = lot;
    BoardOutput output;
    output.terminal = false;
    output.size = [] { return TerminalSize{}; };
    // The output callbacks run on the worker thread. Each copies its text into a job that
    // PostToWindow runs on the window's thread.
    output.messages = [this](const std::string& text) {
        PostToWindow(this, [this, text] { AddMessages(text); });
    };
    output.results = output.messages;
    // The worker counts units within the lot; which maps that index to the tile's slot.
    output.stepped = [this, which](std::size_t i, const std::string& step) {
        PostToWindow(this, [this, slot = which[i], step] { ShowStep(slot, step); });
    };
    setup.output = output;
    report::DocumentOptions document;
    document.language = StoredLanguage("en");
    // US customary measurement gives Letter paper; every other locale gives A4.
    document.paper = QLocale().measurementSystem() == QLocale::ImperialUSSystem
                         ? report::DocumentOptions::Paper::Letter
                         : report::DocumentOptions::Paper::A4;
    document.issuer = issuer_;

    // which, ports, given, setup and document are copied into the thread, so StartLot's locals may
    // go. inputs_, services_ and the window itself are reached through this, and the destructor
    // joins the thread before they are gone.
    worker_ = std::thread([this, which, ports, given, setup, document] {
        const std::string certificates = inputs_.plan.certificates;
        const std::string reports = inputs_.plan.reports;
        const LotRun run = RunLot(
            services_.runtime, ports, inputs_, setup, given,
            [&](std::size_t i, const Unit& u, const UnitOutcome& o) {
                UnitEnd end;
                end.slot = which[i];
                end.result = o.result;
                end.recorded = o.recorded;
                end.cause = u.cause;
                end.us = u.endUs - u.startUs;
                end.record = o.record;
                // The unit's document as it ends, here on its own thread: only of a unit whose
                // record is safe; a certificate for a PASS, a test report for a unit that did
                // not pass (where the plan names their folder), nothing for an empty slot.
                if (o.recorded) {
                    // The writer sets path on success and error on failure; the unit end carries
                    // one or the other.
                    std::string error, path;
                    if (report::WriteUnitDocument(o.record, certificates, reports, document, path,
                                                  error))
                        end.certificate = path;
                    else
                        end.certificateError = error;
                    // conforms tells ShowUnitEnd whether to say certificate or test report.
                    end.conforms =
                        report::DocumentFor(o.record) == report::TestDocument::Certificate;
                }
                // The tile is changed later, on the window's thread, from this copy.
                PostToWindow(this, [this, end] { ShowUnitEnd(end); });
                // The same outcome text as the command line, for the lot's own messages.
                return UnitOutcomeText(u, o, false);
            },
            [this](const std::string& note) {
                PostToWindow(this, [this, note] { Say(q(note), true); });
            });
        LotEnd end;
        end.refused = run.refused;
        end.lot = setup.lot;
        end.yield = run.yield;
        end.wholeLot = run.wholeLot;
        end.tests = UnitsTested(run);
        end.wallUs = run.station.wallUs;
        std::string duplicates;
        Messages m([&duplicates](const std::string& line) { duplicates += line + "\n"; });
        // One entry for all duplicate IDs of the lot, or none when there are none.
        if (!DuplicateIds(run.station.units, m).empty()) end.duplicates.push_back(duplicates);
        // Posted as the worker's last act; LotEnded joins it.
        PostToWindow(this, [this, end] { LotEnded(end); });
    });
    return true;
}

void StationWindow::ShowStep(std::size_t slot, const std::string& step) {
    StationTile* t = tiles_.at(slot);
    // A step that arrives after its unit has ended is ignored, since the tile has left Running.
    if (t->state == StationTile::State::Running) t->setStep(step);
}

void StationWindow::TickSeconds() {
    // Runs every 250 ms while a lot runs. Only running tiles whose timer has been started show the
    // time.
    for (StationTile* t : tiles_)
        if (t->state == StationTile::State::Running && t->started.isValid())
            t->showSeconds(static_cast<double>(t->started.elapsed()) / 1000.0);
}

void StationWindow::ShowUnitEnd(const UnitEnd& end) {
    StationTile* t = tiles_.at(end.slot);
    const UnitTestResult& r = end.result;
    // 2500000 microseconds show as 2.5 s.
    t->showSeconds(static_cast<double>(end.us) / 1e6);
    t->sensorId = r.sensorId;
    t->lblSensor->setText(r.sensorId >= 0 ? q(Fmt("ID %d", r.sensorId)) : QString());
    t->lblStep->clear();
    if (!end.recorded) {
        // No verdict without its record.
        t->setState(StationTile::State::NotRecorded);
        t->setCause(q(Fmt("nicht aufgezeichnet: %s", end.cause.c_str())));
        AddMessages(t->port.name() + ": " + Fmt("nicht aufgezeichnet: %s", end.cause.c_str()));
        return;
    }
    t->lastRecord = end.record;
    t->certificate = end.certificate;
    // Error unless a verdict below sets another state.
    StationTile::State state = StationTile::State::Error;
    switch (r.verdict) {
    case Verdict::Pass:
        state = StationTile::State::Pass;
        break;
    case Verdict::Fail:
        state = StationTile::State::Fail;
        break;
    case Verdict::Error:
        // An error where no sensor answered shows the slot as Empty, so Start skips it next time
        // unless an ID is scanned into it.
        state = NoSensorAnswered(r) ? StationTile::State::Empty : StationTile::State::Error;
        break;
    case Verdict::Aborted:
        state = StationTile::State::Aborted;
        break;
    }
    t->setState(state);
    // Only Fail, Error and Aborted show a cause; Pass and Empty leave the label hidden.
    if (state == StationTile::State::Fail || state == StationTile::State::Error ||
        state == StationTile::State::Aborted)
        t->setCause(q((r.endedAt.empty() ? "" : r.endedAt + ": ") + r.cause));
    // This comes after the cause, so any marginal fields replace the cause text on the tile.
    if (const std::vector<std::string> marginal = MarginalFields(r); !marginal.empty()) {
        // A pass near its limits: which fields left their marginal band.
        std::string fields;
        for (const std::string& f : marginal) fields += (fields.empty() ? "" : ", ") + f;
        t->setCause(q(Fmt("grenzwertig: %s", fields.c_str())));
    }
    if (!end.certificateError.empty()) {
        const std::string text =
            end.conforms ? Fmt("Zertifikat nicht geschrieben: %s", end.certificateError.c_str())
                         : Fmt("Prüfbericht nicht geschrieben: %s", end.certificateError.c_str());
        AddMessages(t->port.name() + ": " + text);
        // A document that was not written is also shown as the tooltip of the tile's counts.
        t->lblCounts->setToolTip(q(text));
    } else if (!end.certificate.empty()) {
        AddMessages(t->port.name() + ": " +
                    (end.conforms ? Fmt("Zertifikat gespeichert: %s", end.certificate.c_str())
                                  : Fmt("Prüfbericht gespeichert: %s", end.certificate.c_str())));
    }
    // A passed unit goes out of the fixture: the next one needs its own ID scanned.
    if (state == StationTile::State::Pass) t->edId->clear();
}

void StationWindow::LotEnded(const LotEnd& end) {
    if (worker_.joinable()) worker_.join(); // it has handed over its last word
    running_ = false;
    seconds_->stop();
    // A refused lot touched no sensor: no yield, counts or throughput change.
    if (!end.refused.empty()) {
        // Nothing was touched: the tiles show what they showed before.
        for (const auto& [i, state] : before_) tiles_[i]->setState(StationTile::State(state));
        ClearStop();
        TakeInputAgain();
        gate_->open();
        Say(q(Fmt("Start abgelehnt: %s", end.refused.c_str())), true);
        if (closeAsked_) {
            closeAsked_ = false;
            // The close goes through the event loop after this handler. closeEvent then finds
            // running_ false and lets the window close.
            QTimer::singleShot(0, this, &QWidget::close);
        }
        return;
    }
    // The word that a slot holds a new unit was for this start.
    for (const auto& [i, state] : before_) tiles_[i]->cbNewUnit->setChecked(false);
    yield_ = end.yield;
    wholeLot_ = end.wholeLot;
    // A run whose lot was replaced in the field meanwhile adds nothing to the throughput.
    if (end.lot == yieldLot_) {
        testsRun_ += end.tests;
        runUs_ += end.wallUs;
    }
    // Duplicate IDs are said as problems, and then stay the last message shown.
    for (const std::string& d : end.duplicates) Say(q(d).trimmed(), true);
    // The stop is read before ClearStop, to choose between the stopped and finished messages.
    const bool stopped = StopRequested();
    ClearStop();
    ShowCounts();
    TakeInputAgain();
    if (end.duplicates.empty())
        Say(stopped ? q(_("Gestoppt: die Einheiten sind beendet, ihre Einträge geschrieben"))
                    : q(Fmt("Los %s: fertig", end.lot.c_str())),
            false);
    gate_->open(); // after the input that came meanwhile
    if (inputs_.plan.scanIds)
        for (StationTile* t : tiles_)
            if (t->state != StationTile::State::Empty) {
                t->edId->setFocus();
                break;
            }
    if (closeAsked_) {
        closeAsked_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void StationWindow::TakeInputAgain() {
    bbStart->setEnabled(true);
    bbStop->setEnabled(false);
    edLot->setEnabled(true);
    for (StationTile* t : tiles_) {
        t->bbRetest->setEnabled(true);
        // Certificates can be asked for only on tiles whose last unit was recorded.
        t->bbCertificate->setEnabled(t->lastRecord.has_value());
    }
}

void StationWindow::ShowCounts() {
    // Locations whose failures stand out, to mark their tiles.
    const std::vector<std::string> marked = yield_.standingOut();
    for (StationTile* t : tiles_) {
        const auto it = yield_.bySlot.find(t->port.location);
        t->setCounts(it == yield_.bySlot.end() ? SlotCounts{} : it->second,
                     std::find(marked.begin(), marked.end(), t->port.location) != marked.end());
    }
    // Throughput over the tests and wall time added up for the current lot ID.
    const double perHour = UnitsPerHour(testsRun_, runUs_);
    QString text = q(Fmt("Einheiten %d   Erstausbeute %s   Endausbeute %s   %s Einheiten/h",
                         yield_.units, Percent(yield_.firstPassYield()).toStdString().c_str(),
                         Percent(yield_.finalYield()).toStdString().c_str(),
                         QLocale().toString(perHour, 'f', 0).toStdString().c_str()));
    // Without a readable history, the yield covers this run alone, and the line says so.
    if (!wholeLot_) text += "   " + q(_("(nur dieser Lauf: der Verlauf war nicht lesbar)"));
    lblYield->setText(text);
}

void StationWindow::bbCertificateClick(std::size_t slot) {
    // Ignored during a lot and on tiles without a record, which keeps a posted click from acting
    // on stale state.
    if (running_ || slot >= tiles_.size() || !tiles_[slot]->lastRecord) return;
    StationTile* t = tiles_[slot];
    // A document already written is opened as it is; otherwise one is written now.
    if (!t->certificate.empty() && QFileInfo::exists(q(t->certificate))) {
        if (services_.openUrl) services_.openUrl(QUrl::fromLocalFile(q(t->certificate)));
        Say(q(Fmt("Zertifikat: %s", t->certificate.c_str())), false);
        return;
    }
    // A certificate for a PASS, a test report for a unit that did not pass, nothing where no
    // unit was tested.
    const HistoryRecord& record = *t->lastRecord;
    // The record decides the kind: a certificate for a PASS, a test report for any other tested
    // unit, none for an empty slot.
    const report::TestDocument kind = report::DocumentFor(record);
    if (kind == report::TestDocument::None) {
        Say(q(_("Kein Dokument: an diesem Platz wurde kein Gerät geprüft")), false);
        return;
    }
    const bool conforms = kind == report::TestDocument::Certificate;
    // Written now, into the folder of the file chosen (the document names its files itself).
    const QString chosen =
        services_.dialogs.SaveFileName(this, "PDF (*.pdf)|*.pdf", "pdf", QString());
    if (chosen.isEmpty()) return;
    const std::string dir = QFileInfo(chosen).absolutePath().toStdString();
    report::DocumentOptions d;
    d.language = StoredLanguage("en");
    d.issuer = issuer_;
    std::string error;
    if (!(conforms ? report::WriteCertificate(record, dir, d, error)
                   : report::WriteTestReport(record, dir, d, error))) {
        const QString text = q(conforms ? Fmt("Zertifikat nicht geschrieben: %s", error.c_str())
                                        : Fmt("Prüfbericht nicht geschrieben: %s", error.c_str()));
        Say(text, true);
        services_.dialogs.ShowMessage(this, text, q(_("Zertifikat")), Dialogs::Icon::Error);
        return;
    }
    // The path is rebuilt from the record's base name, since the writer names the file itself; the
    // next click opens it directly.
    t->certificate = dir + "/" + report::DocumentBaseName(record) + ".pdf";
    Say(q(conforms ? Fmt("Zertifikat gespeichert: %s", t->certificate.c_str())
                   : Fmt("Prüfbericht gespeichert: %s", t->certificate.c_str())),
        false);
}

// The station window for the plan, opened from another window, or false with the reason in
// refused.
bool OpenStationScreen(QWidget* parent, Runtime& runtime, Dialogs& dialogs,
                       std::function<void(const QUrl&)> openUrl, const std::string& history,
                       const std::string& plan, std::string& refused) {
    const StationServices services{runtime, dialogs, std::move(openUrl), history};
    std::unique_ptr<StationWindow> window = StationWindow::Open(services, plan, refused, parent);
    if (!window) return false;
    StationWindow* shown = window.release(); // the parent's, gone when closed
    // Deleted by Qt when it closes, since nothing else owns it once it is released.
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->show();
    shown->raise();
    shown->activateWindow();
    return true;
}
