/*
 * Reads and writes single EEPROM bytes through its host. Four edits show the positions of their
 * UpDown controls. Typed text becomes that position when editing finishes, when focus leaves, and
 * again at the start of every device command. Each command runs inside the host's RunOperation and
 * opens the host's link. It greys its own button while it talks to the sensor and sends results to
 * the host's log and recorder.
 */
#include "app/eeprom_editor.h"

#include "eeprom/eeprom_access.h"
#include "history/sensor_history.h"
#include "platform/dialogs.h"
#include "platform/i18n.h"
#include "ui_eeprom_editor.h"

#include <QEvent>
#include <QIntValidator>
#include <QScreen>

using namespace kimbx;

TForm2::TForm2(EepromEditorHost* host, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint), ui(new Ui::TForm2),
      host_(host) {
    ui->setupUi(this);
    setAttribute(Qt::WA_QuitOnClose, false);
    // The edits show their up/down positions; a typed number is taken within the limits.
    const std::pair<QLineEdit*, UpDown*> pairs[] = {{ui->edAdress, ui->udAdress},
                                                    {ui->edData, ui->udData},
                                                    {ui->edAdrStart, ui->udAdrStart},
                                                    {ui->edAdrEnd, ui->udAdrEnd}};
    for (auto [edit, ud] : pairs) {
        ud->setAssociate(edit);
        // While typing, the validator lets partial input through but holds back editingFinished
        // for text outside the range. For that reason the event filter also takes the text on
        // focus out.
        edit->setValidator(new QIntValidator(0, 999, edit));
        connect(edit, &QLineEdit::editingFinished, ud, [edit, ud] { TakeTypedNumber(edit, ud); });
        edit->installEventFilter(this);
        fields_.push_back({edit, ud});
    }
    connect(ui->bWrite, &QPushButton::clicked, this, &TForm2::bWriteClick);
    connect(ui->bRead, &QPushButton::clicked, this, &TForm2::bReadClick);
    connect(ui->bReadAll, &QPushButton::clicked, this, &TForm2::bReadAllClick);
    connect(ui->udAdrStart, &UpDown::clicked, this, &TForm2::udAdrStartClick);
    adjustSize();
    setFixedSize(sizeHint());
    // The window is centred on the primary screen's free area. With no screen it stays where it
    // was placed.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TForm2::~TForm2() {
    delete ui;
}

void TForm2::TakeTypedNumber(QLineEdit* edit, UpDown* ud) {
    // A decimal number is taken within the limits; anything else (an emptied field, letters)
    // is never used: the field shows the position again.
    bool ok = false;
    // " 42 " trims to 42 and becomes the position. "4x" does not parse, so the current position is
    // set again and the field shows it.
    const int typed = edit->text().trimmed().toInt(&ok, 10);
    ud->setPosition(ok ? typed : ud->position());
}

// Runs first in every command, so a number typed into a field that still has focus is used.
void TForm2::TakeAllTypedNumbers() {
    for (const auto& [edit, ud] : fields_) TakeTypedNumber(edit, ud);
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    // Leaving a field takes its text even when the validator keeps editingFinished back.
    if (event->type() == QEvent::FocusOut)
        for (const auto& [edit, ud] : fields_)
            if (watched == edit) TakeTypedNumber(edit, ud);
    // The event is never consumed, so the edit still handles its own focus out.
    return QWidget::eventFilter(watched, event);
}

void TForm2::SetDeviceCommandsEnabled(bool enabled) {
    for (QWidget* w : {ui->bWrite, ui->bRead, ui->bReadAll}) w->setEnabled(enabled);
}

void TForm2::bWriteClick() {
    host_->RunOperation([this] {
        TakeAllTypedNumbers();
        const QString question = QString::fromStdString(
            _("ACHTUNG:\nSoll das EEprom an der angegebenen Adresse überschrieben werden?\n"));
        // Declining, or a link that will not open, returns before the button is greyed, so the
        // button never stays disabled.
        if (!host_->dialogs().AskYesNo(this, question, "Info")) return;
        Link link = host_->link();
        if (!link.ensureOpen()) return;
        ui->bWrite->setEnabled(false);
        host_->Recorder().baseline(); // the state to go back to
        const int address = ui->udAdress->position(), value = ui->udData->position();
        SendEepromWrite(link, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(address));
        // The editor's write has no read-back: the record says so.
        host_->Recorder().eepromWrite(address, value, false, result::kOk);
        ui->bWrite->setEnabled(true);
    });
}

void TForm2::bReadClick() {
    host_->RunOperation([this] {
        TakeAllTypedNumbers();
        Link link = host_->link();
        if (!link.ensureOpen()) return;
        ui->bRead->setEnabled(false);
        host_->ClearLog();
        // Both ends are inclusive: start 5 and end 7 read 5, 6 and 7. A start above the end reads
        // nothing. A byte that gets no answer is left out of both the log and the recorder.
        for (int a = ui->udAdrStart->position(); a <= ui->udAdrEnd->position(); ++a) {
            std::uint8_t value = 0;
            if (ReadEepromByte(link, static_cast<std::uint8_t>(a), value)) {
                host_->Log(ByteLine(a, value));
                host_->Recorder().byteSeen(a, value);
            }
        }
        ui->bRead->setEnabled(true);
    });
}

void TForm2::bReadAllClick() {
    host_->RunOperation([this] {
        ui->bReadAll->setEnabled(false);
        host_->ClearLog();
        Link link = host_->link();
        if (!link.ensureOpen()) {
            ui->bReadAll->setEnabled(true);
            return;
        }
        std::array<std::uint8_t, kEepromSize> bytes{};
        // Either every byte is logged and recorded, or a single no-answer report goes to the log.
        if (DumpEeprom(link, bytes)) {
            for (int a = 0; a < kEepromSize; ++a) {
                host_->Log(ByteLine(a, bytes[static_cast<std::size_t>(a)]));
                host_->Recorder().byteSeen(a, bytes[static_cast<std::size_t>(a)]);
            }
        } else {
            ReportNoAnswer(host_->logSink());
        }
        ui->bReadAll->setEnabled(true);
    });
}

void TForm2::udAdrStartClick() {
    // Moving the start also moves the end to it, so the range is that one byte until the end is
    // raised.
    ui->udAdrEnd->setPosition(ui->udAdrStart->position());
}
