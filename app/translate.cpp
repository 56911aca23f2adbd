/*
 * Replaces a window's title, tool tip and its controls' visible texts with their catalogue texts
 * through `_`. The window's title and tool tip are handled by TranslateComponent, and every child
 * widget by translateOne, which changes only the text that belongs to the widget's kind.
 */
#include "app/translate.h"

#include "platform/i18n.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace kimbx {

namespace {
QString tr_(const QString& text) {
    // An empty text is returned as it is, without a catalogue lookup.
    if (text.isEmpty()) return text;
    return QString::fromStdString(_(text.toStdString()));
}

void translateOne(QWidget* w) {
    if (!w->toolTip().isEmpty()) w->setToolTip(tr_(w->toolTip()));
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(tr_(b->text()));
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        // A label showing a pixmap keeps its text.
        if (l->pixmap().isNull()) l->setText(tr_(l->text()));
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(tr_(g->title()));
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(tr_(e->text()));
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < c->count(); ++i) c->setItemText(i, tr_(c->itemText(i)));
    }
}
} // namespace

void TranslateComponent(QWidget* window) {
    if (!window->windowTitle().isEmpty()) window->setWindowTitle(tr_(window->windowTitle()));
    if (!window->toolTip().isEmpty()) window->setToolTip(tr_(window->toolTip()));
    // findChildren searches recursively by default, so nested controls are reached too.
    for (QWidget* w : window->findChildren<QWidget*>()) translateOne(w);
}

} // namespace kimbx
