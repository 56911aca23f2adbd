// The dialogs as Qt's message boxes and file dialogs.
#pragma once

#include "platform/dialogs.h"

#include <QMessageBox>
#include <memory>

namespace kimbx {

// The question of AskYesNo as it is shown: warning icon, Yes and No, No the default.
std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& text,
                                         const QString& caption);

// "Text (*.ini)|*.ini|Other|*.x" becomes "Text (*.ini);;Other (*.x)".
QString QtFilter(const QString& windowsFilter);

class QtDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) override;
    bool AskYesNoWithOption(QWidget* parent, const QString& text, const QString& caption,
                            const QString& option, bool& checked) override;
    void ShowMessage(QWidget* parent, const QString& text, const QString& caption,
                     Icon icon) override;
    QString OpenFileName(QWidget* parent, const QString& filter,
                         const QString& initialDir) override;
    QString SaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                         const QString& initialDir) override;
};

} // namespace kimbx
