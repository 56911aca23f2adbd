// The data logger window: samples measurement values into a display and a file.
#pragma once

#include <QTimer>
#include <QWidget>

class TForm1;

class TForm3 : public QWidget {
    Q_OBJECT

public:
    explicit TForm3(TForm1* main, QWidget* parent = nullptr);

    QTimer* Timer1; // the sampling timer

private:
    TForm1* main_;
};
