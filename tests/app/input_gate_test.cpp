// The gate that keeps input away from the windows while an operation with the sensor runs.
#include "app/input_gate.h"

#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace kimbx;

TEST(InputGate, DropsInputToTheWindowsButLetsTheLogScrollAndQuestionsBeAnswered) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton("Version ?");
    auto* log = new QPlainTextEdit;
    layout->addWidget(button);
    layout->addWidget(log);
    QDialog question(&window);
    auto* yes = new QPushButton("Yes", &question);
    QWidget elsewhere; // not one of the program's windows
    InputGate gate([&window] { return std::vector<QWidget*>{&window, nullptr}; }, log);

    const QPointF at(2, 2);
    QMouseEvent click(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QWheelEvent wheel(at, at, {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QEvent paint(QEvent::Paint);

    gate.close();
    const struct {
        QObject* receiver;
        QEvent* event;
        bool dropped;
    } cases[] = {
        {button, &click, true},
        {&window, &click, true},
        {log, &key, true},
        {log->viewport(), &click, true}, // a double click would empty it
        {log->viewport(), &wheel, false},
        {log->verticalScrollBar(), &click, false},
        {button, &wheel, true},
        {button, &paint, false},
        {yes, &click, false},
        {&elsewhere, &click, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gate.drops(c.receiver, c.event), c.dropped)
            << c.receiver->metaObject()->className() << " " << c.event->type();
    EXPECT_EQ(window.cursor().shape(), Qt::BusyCursor);
    gate.open(); // once the event loop has delivered what was queued
    EXPECT_TRUE(gate.closed());
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(gate.closed());
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);

    // The next operation starts before the gate opened: it stays closed for that one.
    gate.close();
    gate.open();
    gate.close();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(gate.closed());
    EXPECT_TRUE(gate.drops(button, &click));
    gate.openNow();
    EXPECT_FALSE(gate.drops(button, &click) && gate.closed());
}
