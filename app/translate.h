// Translation of a window: every caption, hint, edit text, list item and group title of
// the window and its controls is replaced by its catalogue text. Object names and fonts
// are never touched.
#pragma once

class QWidget;

namespace kimbx {
void TranslateComponent(QWidget* window);
}
