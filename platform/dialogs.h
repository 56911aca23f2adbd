// Every message box and file dialog of the program goes through this interface, so that
// tests can answer them.
#pragma once

#include <QString>

class QWidget;

namespace kimbx {

class Dialogs {
public:
    enum class Icon { Information, Warning, Error };

    virtual ~Dialogs() = default;
    // A question with buttons Yes and No, exclamation icon, No as the default button.
    // True only for Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) = 0;
    // The same question with one check box below it, unchecked at first; `checked` tells how
    // it was left (false when the answer is No).
    virtual bool AskYesNoWithOption(QWidget* parent, const QString& text, const QString& caption,
                                    const QString& option, bool& checked) = 0;
    virtual void ShowMessage(QWidget* parent, const QString& text, const QString& caption,
                             Icon icon) = 0;
    // File dialogs take filters written as "Text (*.ini)|*.ini|..."; an empty result
    // means the user cancelled.
    virtual QString OpenFileName(QWidget* parent, const QString& filter,
                                 const QString& initialDir) = 0;
    virtual QString SaveFileName(QWidget* parent, const QString& filter,
                                 const QString& defaultSuffix, const QString& initialDir) = 0;
};

} // namespace kimbx
