/*
 * Implements the Dialogs interface with modal Qt message boxes and file dialogs. Each question and
 * message is a QMessageBox run with exec(), so the call returns only once the user has answered.
 * File choices go through QFileDialog, and the callers' Windows-style filter strings are first
 * turned into Qt's form by QtFilter.
 */
#include "app/qt_dialogs.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace kimbx {

// Parts come in pairs, description then patterns, and an unpaired last part is ignored. "Text
// (*.ini)|*.ini|Other|*.x" splits into four parts: pair 0 keeps "Text" from before its parenthesis
// and gets " (*.ini)", pair 2 gives "Other (*.x)", and the two are joined by ";;".
QString QtFilter(const QString& windowsFilter) {
    const QStringList parts = windowsFilter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString& text = parts[i];
        // Patterns separated by semicolons become the space-separated list Qt expects: "*.a;*.b"
        // gives "*.a *.b".
        const QString patterns = QString(parts[i + 1]).replace(';', ' ');
        out << (text.contains('(') ? text.left(text.indexOf('(')).trimmed() + " (" + patterns + ")"
                                   : text + " (" + patterns + ")");
    }
    // A filter without any '|' yields no pair, so it is passed on unchanged rather than lost.
    if (out.isEmpty() && !windowsFilter.isEmpty()) out << windowsFilter;
    return out.join(";;");
}

std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& text,
                                         const QString& caption) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, caption, text,
                                             QMessageBox::Yes | QMessageBox::No, parent);
    // No is the default, so Return pressed on the box answers No.
    box->setDefaultButton(QMessageBox::No);
    return box;
}

bool QtDialogs::AskYesNo(QWidget* parent, const QString& text, const QString& caption) {
    return QuestionBox(parent, text, caption)->exec() == QMessageBox::Yes;
}

bool QtDialogs::AskYesNoWithOption(QWidget* parent, const QString& text, const QString& caption,
                                   const QString& option, bool& checked) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    box.setDefaultButton(QMessageBox::No);
    // setCheckBox hands the check box to the message box, which deletes it with itself.
    auto* check = new QCheckBox(option);
    box.setCheckBox(check);
    const bool yes = box.exec() == QMessageBox::Yes;
    // The option only counts with a Yes: No leaves checked false even when the box was ticked.
    checked = yes && check->isChecked();
    return yes;
}

void QtDialogs::ShowMessage(QWidget* parent, const QString& text, const QString& caption,
                            Icon icon) {
    // Any icon other than Error or Warning is shown as information.
    const auto qicon = icon == Icon::Error     ? QMessageBox::Critical
                       : icon == Icon::Warning ? QMessageBox::Warning
                                               : QMessageBox::Information;
    QMessageBox box(qicon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

QString QtDialogs::OpenFileName(QWidget* parent, const QString& filter, const QString& initialDir) {
    return QFileDialog::getOpenFileName(parent, QString(), initialDir, QtFilter(filter));
}

QString QtDialogs::SaveFileName(QWidget* parent, const QString& filter,
                                const QString& defaultSuffix, const QString& initialDir) {
    QFileDialog dialog(parent, QString(), initialDir, QtFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Saving merges into an existing file; nothing is replaced, so nothing is asked.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setDefaultSuffix(defaultSuffix);
    // An empty string stands for a cancelled dialog, as the callers test it.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

} // namespace kimbx
