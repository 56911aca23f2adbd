// The control that ends a repeating operation (the continuous readout, the data logger) hears
// its click wherever in the cycle it arrives: during the exchange with the sensor (queued until
// the program looks again), when the round lets the window repaint, or in the pause. The round
// under way ends, no further frame follows, and the window takes clicks again.
#include "app/data_logger_window.h"
#include "support/fixtures.h"
#include "ui_data_logger_window.h"
#include "ui_formmain.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

std::unique_ptr<QMouseEvent> mouse(QWidget* w, QEvent::Type type) {
    const QPointF at = QRectF(w->rect()).center();
    return std::make_unique<QMouseEvent>(
        type, at, w->mapToGlobal(at), Qt::LeftButton,
        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
}

// A click delivered at once, as the event loop does when the program lets events run.
void click(QWidget* w) {
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::sendEvent(w, mouse(w, t).get());
}

// A click that the window system queued while the program was busy on the wire.
void postClick(QWidget* w) {
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(w, mouse(w, t).release());
}

class StopClick : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        setRegistry("Admin", 1);
        buildConnected();
        settle(); // the connect's input gate has opened
    }
    void TearDown() override {
        line.clock.advanced = nullptr;
        MainWindowTest::TearDown();
    }
    long frames() const {
        long n = 0;
        for (const std::string& c : line.calls()) n += c.rfind("FT_Write", 0) == 0;
        return n;
    }
    long readouts() const {
        long n = 0;
        for (const std::string& c : line.calls()) n += c == "FT_Write n=3 written=3 : ED FF EC";
        return n;
    }
    // Lets the event loop run a few rounds, as it does after a round has returned.
    static void settle() {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }

    // Runs one round through `round` with the stop control clicked at the `at`-th wait of its
    // exchange (queued), or, for at == 0, when the round lets events run (delivered at once).
    // Returns false when the round had fewer waits than `at`.
    bool roundWithStopClick(QWidget* stop, int at, const std::function<void()>& round) {
        int waits = 0;
        bool clicked = false;
        line.clock.advanced = [&] {
            if (at > 0 && ++waits == at) {
                postClick(stop);
                clicked = true;
            }
        };
        QTimer poke;
        poke.setSingleShot(true);
        QObject::connect(&poke, &QTimer::timeout, [&] {
            if (at == 0 && form->Busy()) {
                click(stop);
                clicked = true;
            }
        });
        if (at == 0) poke.start(0);
        round();
        line.clock.advanced = nullptr;
        settle();
        return clicked;
    }
};

TEST_F(StopClick, TheContinuousReadoutEndsAfterTheRoundUnderWay) {
    QPushButton* sb = form->ui->sbAbfrage;
    int heardDuringExchange = 0;
    for (int at = 0;; ++at) {
        SCOPED_TRACE(at);
        click(sb); // switched on in the pause
        ASSERT_TRUE(sb->isChecked());
        ASSERT_TRUE(form->Timer1->isActive());
        line.clearTrace();
        const bool clicked = roundWithStopClick(sb, at, [this] { form->Timer1Timer(); });
        if (!clicked) {
            ASSERT_GE(at, 3); // the exchange has waits to click in
            click(sb);        // the click in the pause switches it off as always
            EXPECT_FALSE(form->Timer1->isActive());
            break;
        }
        heardDuringExchange += at > 0;
        EXPECT_EQ(readouts(), 1); // the round under way, and no further frame
        EXPECT_FALSE(sb->isChecked());
        EXPECT_TRUE(sb->isEnabled());
        EXPECT_FALSE(form->Timer1->isActive());
        EXPECT_TRUE(form->ui->bbRead->isEnabled());
        EXPECT_TRUE(form->ui->bbConnect->isEnabled());
        // the window takes clicks again
        line.clearTrace();
        click(form->ui->bbRead);
        EXPECT_EQ(readouts(), 1);
        settle();
    }
    EXPECT_GE(heardDuringExchange, 2);
}

TEST_F(StopClick, TheRoundBeingEndedStillShowsAsAContinuousOne) {
    QPushButton* sb = form->ui->sbAbfrage;
    const QString comment = form->ui->edComment->text();
    click(sb);
    roundWithStopClick(sb, 0, [this] { form->Timer1Timer(); });
    EXPECT_FALSE(sb->isChecked());
    EXPECT_EQ(form->ui->edComment->text(), comment);
    EXPECT_FALSE(logText().contains("Device was read out!")) << logText().toStdString();
}

TEST_F(StopClick, TheLoggerEndsAfterTheTickUnderWay) {
    form->bMessClick();
    QCoreApplication::processEvents();
    Ui::TForm3* lg = form3()->ui;
    form3()->findChild<QRadioButton*>("rgDaten_0")->click(); // display only
    int heardDuringExchange = 0;
    for (int at = 0;; ++at) {
        SCOPED_TRACE(at);
        click(lg->bbStart); // starts with its first tick
        ASSERT_TRUE(form3()->Timer1->isActive());
        line.clearTrace();
        const bool clicked = roundWithStopClick(lg->bbStop, at, [this] { form3()->Timer1Timer(); });
        if (!clicked) {
            ASSERT_GE(at, 3);
            click(lg->bbStop); // in the pause, as always
            EXPECT_FALSE(form3()->Timer1->isActive());
            EXPECT_FALSE(lg->bbStart->isHidden());
            break;
        }
        heardDuringExchange += at > 0;
        EXPECT_EQ(readouts(), 1);
        EXPECT_FALSE(form3()->Timer1->isActive());
        EXPECT_FALSE(lg->bbStart->isHidden());
        EXPECT_FALSE(lg->bbStop->isEnabled());
        EXPECT_TRUE(lg->rgDaten->isEnabled());
        line.clearTrace();
        settle();
        EXPECT_EQ(frames(), 0);
    }
    EXPECT_GE(heardDuringExchange, 2);
}

// While another operation runs, a click on either control is dropped as before: it neither
// ends the readout nor starts anything after the operation.
TEST_F(StopClick, AnotherOperationStillDropsTheseClicks) {
    QPushButton* sb = form->ui->sbAbfrage;
    click(sb);
    ASSERT_TRUE(sb->isChecked());
    form->WarningsEnabled = false;
    bool clicked = false;
    QTimer::singleShot(0, form, [&] {
        clicked = form->Busy();
        click(sb);
        postClick(sb);
    });
    form->bbReadVersionClick(); // an operation that is not the readout's round
    settle();
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(sb->isChecked());
    EXPECT_TRUE(form->Timer1->isActive());
    click(sb);
    EXPECT_FALSE(sb->isChecked());
}

// Every window of the program is under the gate, not only those the main window built: a click
// in the history view, or in a window opened later, during an operation is dropped (it would run
// a store read or a file dialog inside the operation's round), and taken again afterwards.
TEST_F(StopClick, EveryWindowOfTheProgramDropsClicksDuringAnOperation) {
    form->bbHistoryClick();
    auto* view = form->findChild<QWidget*>("HistoryWindow");
    ASSERT_NE(view, nullptr);
    auto* show = view->findChild<QPushButton*>("bbShow");
    ASSERT_NE(show, nullptr);
    QWidget later; // a window the program opens later, such as the station
    auto* laterButton = new QPushButton("Start", &later);
    later.show();
    settle();
    int shown = 0, started = 0;
    QObject::connect(show, &QPushButton::clicked, [&] { ++shown; });
    QObject::connect(laterButton, &QPushButton::clicked, [&] { ++started; });
    form->WarningsEnabled = false;
    bool busy = false;
    QTimer::singleShot(0, form, [&] {
        busy = form->Busy();
        for (QWidget* w : {static_cast<QWidget*>(show), static_cast<QWidget*>(laterButton)}) {
            click(w);
            postClick(w);
        }
    });
    form->bbReadVersionClick();
    settle();
    ASSERT_TRUE(busy);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(started, 0);
    click(laterButton);
    EXPECT_EQ(started, 1);
}

} // namespace
