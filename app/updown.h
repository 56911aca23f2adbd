// An up/down control: two arrow buttons that step a position within limits. An edit
// associated with it shows the position; handlers run after each arrow click.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

class UpDown : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum)
    Q_PROPERTY(int increment READ increment WRITE setIncrement)
    Q_PROPERTY(int position READ position WRITE setPosition)

public:
    enum Button { btNext, btPrev };

    explicit UpDown(QWidget* parent = nullptr);

    int minimum() const { return min_; }
    int maximum() const { return max_; }
    int increment() const { return increment_; }
    int position() const { return position_; }
    void setMinimum(int v);
    void setMaximum(int v);
    void setIncrement(int v) { increment_ = v; }
    // Clamped to the limits; updates the associated edit; runs no handler.
    void setPosition(int v);

    // The edit that shows the position (none for controls whose display is derived).
    void setAssociate(QLineEdit* edit);
    QLineEdit* associate() const { return associate_; }

    // A click on an arrow: steps the position (stopping at the limits), then emits clicked.
    void click(Button button);

signals:
    void clicked(UpDown::Button button);

private:
    void showPosition();

    int min_ = 0;
    int max_ = 100;
    int increment_ = 1;
    int position_ = 0;
    QLineEdit* associate_ = nullptr;
    QToolButton* up_;
    QToolButton* down_;
};
