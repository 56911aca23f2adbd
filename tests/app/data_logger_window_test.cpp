// The data logger window against the simulated sensor: its controls, a run under each store
// rule, the files it writes, its list, its trend plot and its state across runs.
#include "app/charts.h"
#include "app/data_logger_window.h"
#include "app/qt_dialogs.h"
#include "app/trend_plot.h"
#include "params/display.h"
#include "platform/i18n.h"
#include "support/fixtures.h"
#include "ui_data_logger_window.h"
#include "ui_formmain.h"

#include <QApplication>
#include <QChartView>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineSeries>
#include <QTimer>
#include <QValueAxis>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

std::string content(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Logger : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        setRegistry("Admin", 1);
        buildConnected();
        form->bMessClick();
        QCoreApplication::processEvents();
        csv = dir.filePath("log.csv");
    }
    Ui::TForm3* lg() const { return form3()->ui; }
    void choose(int output, int rule) {
        form3()->findChild<QRadioButton*>(QString("rgDaten_%1").arg(output))->click();
        form3()->findChild<QRadioButton*>(QString("rgStoreLogic_%1").arg(rule))->click();
    }
    void setReading(int reading, bool q) {
        sensor().live.adcTemp = static_cast<std::uint16_t>(reading);
        sensor().live.status =
            static_cast<std::uint8_t>((sensor().live.status & ~0x01) | (q ? 0x01 : 0x00));
    }
    // Start with the sensor at this reading (the first tick runs at once), choosing `file`.
    void start(int reading, const QString& file, bool q = false) {
        setReading(reading, q);
        dialogs.files = {file};
        form3()->bbStartClick();
    }
    void tick(int reading, bool q = false) {
        setReading(reading, q);
        form3()->Timer1Timer();
    }
    QStringList list() const {
        const QString text = lg()->Memo1->toPlainText();
        return text.isEmpty() ? QStringList() : text.split('\n');
    }
    // The list line and the CSV record of a stored reading with the simulated sums.
    static QString listLine(int reading, int q, int record) {
        return QString::fromStdString(
            ListLine(TemperatureC(reading), 1200, 1210, reading, std::to_string(q), record));
    }
    static std::string csvRecord(int reading, int q, const std::string& sep = ";") {
        const std::string fields[] = {std::to_string(TemperatureC(reading)), "1200", "1210",
                                      std::to_string(reading), std::to_string(q)};
        std::string out;
        for (const std::string& f : fields) out += f + sep;
        return out + "\n";
    }
    bool running() const {
        return form3()->Timer1->isActive() && lg()->bbStart->isHidden() &&
               lg()->bbStop->isEnabled() && !lg()->rgDaten->isEnabled() &&
               !lg()->rgStoreLogic->isEnabled() && !lg()->edTZ->isEnabled();
    }
    bool stopped() const {
        return !form3()->Timer1->isActive() && !lg()->bbStart->isHidden() &&
               !lg()->bbStop->isEnabled() && lg()->rgDaten->isEnabled() &&
               lg()->rgStoreLogic->isEnabled() && lg()->edTZ->isEnabled();
    }
    long readouts() const {
        long n = 0;
        for (const std::string& c : line.calls()) n += c == "FT_Write n=3 written=3 : ED FF EC";
        return n;
    }

    QTemporaryDir dir;
    QString csv;
    const std::string kCsvHeader = "RefMax:2000 ADCTempRef:512\n\xB0"
                                   "C;Summe;SummeTK;ADCTemp;Q\n";
};

TEST_F(Logger, TheWindowAsItOpens) {
    EXPECT_TRUE(form3()->isVisible());
    EXPECT_EQ(form3()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(form3()->windowTitle(), "Data logger");
    EXPECT_EQ(form->ui->bMess->text(), "Data logger");
    EXPECT_EQ(form->ui->bMess->toolTip(), "Measuring row take up");
    EXPECT_EQ(lg()->rgDaten->title(), "Data displays/store as");
    EXPECT_EQ(lg()->rgDaten_0->text(), "Only displays");
    EXPECT_EQ(lg()->rgDaten_1->text(), "ASCII");
    EXPECT_TRUE(lg()->rgDaten_2->isChecked());
    EXPECT_EQ(lg()->rgStoreLogic->title(), "Store by temperature change or Q changes");
    EXPECT_EQ(lg()->rgStoreLogic_0->text(), "ascending ");
    EXPECT_EQ(lg()->rgStoreLogic_1->text(), "descending ");
    EXPECT_EQ(lg()->rgStoreLogic_2->text(), "every change");
    EXPECT_TRUE(lg()->rgStoreLogic_0->isChecked());
    EXPECT_EQ(lg()->edTZ->text(), ";");
    EXPECT_EQ(lg()->edTZ->toolTip(), "Separators for CSV record");
    EXPECT_TRUE(lg()->edFile->isReadOnly());
    EXPECT_EQ(lg()->cbTimer->count(), 10);
    EXPECT_EQ(lg()->cbTimer->itemText(9), "10Sec");
    EXPECT_EQ(lg()->cbTimer->currentText(), "2Sec");
    EXPECT_FALSE(lg()->cbTimer->isEditable()); // no typed period of 0 ms
    EXPECT_EQ(lg()->cbTimer->toolTip(), "Abbot branch rate in seconds");
    EXPECT_EQ(lg()->bbStart->text(), "Start data logger");
    EXPECT_EQ(lg()->bbStart->toolTip(), "File select and begin recording");
    EXPECT_EQ(lg()->bbStop->text(), "Stop data logger");
    EXPECT_EQ(lg()->bbStop->toolTip(), "Recording finish");
    EXPECT_EQ(lg()->lblHeadTemp->text(), QString::fromUtf8("Temp [\u00b0C]"));
    EXPECT_EQ(lg()->lblHeadSumme->text(), "Sum");
    EXPECT_EQ(lg()->lblHeadSummeTK->text(), "SumTK");
    for (QLabel* l :
         {lg()->lblTemp, lg()->lblSumme, lg()->lblSummeTK, lg()->lblADCTemp, lg()->lblQ})
        EXPECT_EQ(l->text(), "0");
    EXPECT_TRUE(stopped());
    EXPECT_EQ(form3()->dlgName.filter, "Logger (*.csv)|*.csv");
    ASSERT_NE(form3()->Plot(), nullptr);
    EXPECT_TRUE(form3()->Plot()->view()->isVisible());
}

TEST_F(Logger, RisingRunIntoACsvFile) {
    start(600, csv);
    EXPECT_EQ(dialogs.filters, QStringList{"Daten (*.csv)|*.csv"});
    EXPECT_EQ(form3()->dlgName.defaultExt, "csv");
    EXPECT_EQ(lg()->edFile->text(), csv);
    EXPECT_TRUE(running());
    EXPECT_EQ(form3()->Timer1->interval(), 2000);
    tick(605);
    tick(598);
    tick(598);
    EXPECT_EQ(content(csv), kCsvHeader + csvRecord(598, 0));
    EXPECT_EQ(list(), QStringList{listLine(598, 0, 1)});
    EXPECT_EQ(lg()->lblTemp->text(), QString::number(TemperatureC(598)));
    EXPECT_EQ(lg()->lblSumme->text(), "1200");
    EXPECT_EQ(lg()->lblSummeTK->text(), "1210");
    EXPECT_EQ(lg()->lblADCTemp->text(), "598");
    EXPECT_EQ(lg()->lblQ->text(), "0");
    EXPECT_EQ(form3()->State.counter, 2);
    form3()->bbStopClick();
    EXPECT_TRUE(stopped());
}

TEST_F(Logger, FallingRunAndAChangeOfQ) {
    choose(2, 1);
    start(600, csv);
    tick(605);
    tick(598);
    tick(598, true); // Q alone
    EXPECT_EQ(content(csv), kCsvHeader + csvRecord(605, 0) + csvRecord(598, 1));
    EXPECT_EQ(list(), (QStringList{listLine(605, 0, 1), listLine(598, 1, 2)}));
    EXPECT_EQ(lg()->lblQ->text(), "1");
}

TEST_F(Logger, ChangeRuleAsciiFileAndANewHeaderAtEveryStart) {
    const QString txt = dir.filePath("log.txt");
    choose(1, 2);
    start(600, txt);
    EXPECT_EQ(dialogs.filters.last(), "Daten (*.txt)|*.txt");
    EXPECT_EQ(form3()->dlgName.defaultExt, "txt");
    tick(600);
    tick(601);
    form3()->bbStopClick();
    start(601, txt); // the same file: appended to, with a new header
    tick(599);
    const std::string t601 = std::to_string(TemperatureC(601));
    const std::string t599 = std::to_string(TemperatureC(599));
    EXPECT_EQ(content(txt), "RefMax:2000 ADCTempRef:512\n" + t601 + "\n1200\n1210\n601\n0\nEnd\n" +
                                "RefMax:2000 ADCTempRef:512\n" + t599 +
                                "\n1200\n1210\n599\n0\nEnd\n");
    EXPECT_EQ(list(), QStringList{listLine(599, 0, 1)}); // the list starts afresh
}

TEST_F(Logger, AReadingOfZeroNeverStores) {
    choose(2, 2);
    start(600, csv);
    const QString temp = lg()->lblTemp->text();
    sensor().live.summe = 1500;
    tick(0, true); // Q changed, but there is no temperature
    EXPECT_EQ(lg()->lblTemp->text(), temp);
    EXPECT_EQ(lg()->lblADCTemp->text(), "0");
    EXPECT_EQ(lg()->lblSumme->text(), "1500");
    EXPECT_EQ(lg()->lblQ->text(), "1");
    EXPECT_EQ(content(csv), kCsvHeader);
    EXPECT_TRUE(list().isEmpty());
    EXPECT_EQ(form3()->State.counter, 1);
}

TEST_F(Logger, SeparatorsEmptyAndLong) {
    lg()->edTZ->setText("");
    start(600, csv);
    EXPECT_EQ(lg()->edTZ->text(), ";");
    form3()->bbStopClick();
    lg()->edTZ->setText(QString::fromUtf8(" \u00a7\u00a7 "));
    start(600, csv);
    tick(590);
    EXPECT_EQ(content(csv), kCsvHeader + kCsvHeader + csvRecord(590, 0, " \xA7\xA7 "));
}

TEST_F(Logger, DisplayOnlyTouchesNoFile) {
    choose(0, 2);
    const QString before = form3()->dlgName.filter;
    lg()->edFile->setText(csv);
    start(600, "");
    EXPECT_TRUE(dialogs.filters.isEmpty()); // no file dialog
    EXPECT_EQ(form3()->dlgName.filter, before);
    tick(601);
    tick(602);
    EXPECT_EQ(list(), (QStringList{listLine(601, 0, 1), listLine(602, 0, 2)}));
    EXPECT_EQ(form3()->State.counter, 3);
    EXPECT_FALSE(QFile::exists(csv));
}

TEST_F(Logger, CancellingTheFileDialogLeavesTheWindowStopped) {
    lg()->Memo1->appendPlainText("old record");
    lg()->edTZ->setText("");
    line.clearTrace();
    start(600, "");
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(list().isEmpty());
    EXPECT_EQ(lg()->edTZ->text(), ";");
    EXPECT_EQ(dialogs.filters, QStringList{"Daten (*.csv)|*.csv"});
    EXPECT_EQ(readouts(), 0);
}

TEST_F(Logger, PeriodFromTheDropDown) {
    lg()->cbTimer->setCurrentIndex(9);
    start(600, csv);
    EXPECT_EQ(form3()->Timer1->interval(), 10000);
    form3()->close();
    EXPECT_TRUE(stopped());
    form->bMessClick();
    EXPECT_EQ(lg()->cbTimer->currentText(), "2Sec"); // each time the window is shown
}

// A file that cannot be written is reported in the list, once until a write succeeds again;
// the records still count. The header that could not be written at the start comes with the
// first record that can be: the file never begins without it.
TEST_F(Logger, AnUnwritableFileIsReported) {
    const QString folder = dir.filePath("gone");
    const QString path = folder + "/log.csv";
    const QString report = "Error: file cannot open: " + path;
    choose(2, 2);
    start(600, path);
    tick(601);
    tick(602);
    EXPECT_EQ(list(), (QStringList{report, listLine(601, 0, 1), listLine(602, 0, 2)}));
    ASSERT_TRUE(QDir().mkdir(folder));
    tick(603);
    EXPECT_EQ(content(path), kCsvHeader + csvRecord(603, 0));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    tick(604);
    tick(605);
    EXPECT_EQ(list().mid(3),
              (QStringList{listLine(603, 0, 3), listLine(604, 0, 4), report, listLine(605, 0, 5)}));
    EXPECT_EQ(form3()->State.counter, 6);
    ASSERT_TRUE(QDir().mkdir(folder));
    tick(606); // a header written at the start is not written again
    EXPECT_EQ(content(path), csvRecord(606, 0));
}

TEST_F(Logger, NothingWhileTheContinuousReadoutRuns) {
    lg()->Memo1->appendPlainText("old record");
    form->ui->sbAbfrage->setChecked(true);
    line.clearTrace();
    start(600, csv);
    form3()->Timer1Timer();
    EXPECT_TRUE(stopped());
    EXPECT_EQ(list(), QStringList{"old record"});
    EXPECT_TRUE(dialogs.filters.isEmpty());
    EXPECT_EQ(readouts(), 0);
    form->ui->sbAbfrage->setChecked(false);
}

TEST_F(Logger, ThreeFailedReadoutsStopTheTimerButNotTheLook) {
    start(600, csv);
    sensor().failNextAnswers(sim::AnswerFault::Silent, 3);
    tick(590);
    EXPECT_FALSE(form3()->Timer1->isActive());
    EXPECT_TRUE(lg()->bbStart->isHidden());
    EXPECT_TRUE(lg()->bbStop->isEnabled());
    EXPECT_EQ(lg()->lblADCTemp->text(), "600"); // the failed tick changed nothing
    EXPECT_EQ(content(csv), kCsvHeader);
    EXPECT_TRUE(logText().contains("None or wrong answer of the device!!!"));
    form3()->bbStopClick();
    EXPECT_TRUE(stopped());
}

TEST_F(Logger, StateOutlivesTheWindow) {
    choose(2, 2);
    start(600, csv, true);
    tick(610, true);
    form3()->close();
    EXPECT_FALSE(form3()->isVisible());
    EXPECT_TRUE(stopped());
    EXPECT_EQ(form3()->State.lastReading, 610);
    EXPECT_TRUE(form3()->State.lastQ);
    EXPECT_EQ(form3()->State.counter, 2);
    form->bMessClick();
    start(610, csv, true); // Start resets reading and counter, not Q
    EXPECT_EQ(form3()->State.counter, 1);
    tick(610, false);
    EXPECT_EQ(list(), QStringList{listLine(610, 0, 1)});
}

TEST_F(Logger, TrendOfEverySuccessfulTick) {
    choose(2, 0);
    start(600, csv);
    tick(605);       // not stored
    tick(0, true);   // no temperature
    tick(598, true); // stored
    sensor().failNextAnswers(sim::AnswerFault::Silent, 3);
    tick(590); // failed
    const TrendPlot* plot = form3()->Plot();
    ASSERT_NE(plot, nullptr);
    // Ticks faster than the eye are drawn together: the plot follows within kTrendRedrawMs.
    EXPECT_LT(plot->summe()->count(), 4);
    QElapsedTimer waited;
    waited.start();
    while (plot->summe()->count() < 4 && waited.elapsed() < 5 * TForm3::kTrendRedrawMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(plot->summe()->count(), 4);
    EXPECT_EQ(plot->summeTK()->count(), 4);
    ASSERT_EQ(plot->temperature()->count(), 3);
    EXPECT_EQ(plot->temperature()->at(2).y(), TemperatureC(598));
    // Seconds since Start, in tick order; the Q band steps up at the third tick.
    const auto& points = form3()->Trend.points();
    ASSERT_EQ(points.size(), 4u);
    EXPECT_GE(points[0].seconds, 0.0);
    EXPECT_LT(points[0].seconds, 1.0);
    for (std::size_t i = 1; i < points.size(); ++i)
        EXPECT_GT(points[i].seconds, points[i - 1].seconds);
    const QList<QPointF> q = plot->q()->points(); // its start, the step, its end
    ASSERT_EQ(q.size(), 4);
    EXPECT_EQ(q[0], QPointF(points[0].seconds, 0));
    EXPECT_EQ(q[1], QPointF(points[2].seconds, 0));
    EXPECT_EQ(q[2], QPointF(points[2].seconds, 1));
    EXPECT_EQ(q[3], QPointF(points[3].seconds, 1));
    // A new run starts a new trend, drawn at once.
    form3()->bbStopClick();
    start(600, csv);
    EXPECT_LE(plot->summe()->count(), 1);
    // The plot changes nothing in the file or the list.
    EXPECT_EQ(content(csv), kCsvHeader + csvRecord(598, 1) + kCsvHeader);
}

// Every chart object goes with its window: the chart a view made for itself before the program
// gave it its own, and the edge of the trend plot's Q band, which the band does not own.
TEST(Charts, NothingOutlivesItsWindow) {
    int gone = 0;
    auto* window = new QWidget;
    auto* view1 = new QChartView(window);
    auto* view2 = new QChartView(window);
    for (QObject* made :
         {static_cast<QObject*>(view1->chart()), static_cast<QObject*>(view2->chart())})
        QObject::connect(made, &QObject::destroyed, [&gone] { ++gone; });
    SetupCharts(view1, view2);
    EXPECT_EQ(gone, 2); // replaced, and gone at once
    TrendPlot plot(window);
    QObject::connect(plot.q(), &QObject::destroyed, [&gone] { ++gone; });
    delete window;
    EXPECT_EQ(gone, 3);
}

// A long recording is drawn with its newest points as they are and the older ones thinned, so
// that drawing it costs no more than a short one; the axes still span every point, and every
// change of Q stays in the band.
TEST(TrendPlotThinning, NewestPointsWholeOlderOnesThinnedAxesAndQWhole) {
    QWidget parent;
    TrendPlot plot(&parent);
    TrendBuffer buffer;
    for (int i = 0; i < 3000; ++i) {
        TrendPoint p;
        p.seconds = i;
        p.temperature = 20 + (i == 10 ? 30 : 0); // an outlier among the thinned points
        p.summe = 1000 + i % 7;
        p.summeTK = 1000;
        p.q = i == 1234; // a one-tick pulse among the thinned points
        buffer.add(p);
    }
    plot.show(buffer);
    const qsizetype drawn = plot.summe()->count();
    EXPECT_LE(drawn, static_cast<qsizetype>(TrendPlot::kPlotPoints) + 1);
    EXPECT_GE(drawn, static_cast<qsizetype>(TrendPlot::kPlotPoints) / 2);
    const QList<QPointF> s = plot.summe()->points();
    for (int k = 1; k <= 300; ++k) // the newest as they are
        EXPECT_EQ(s[s.size() - k], QPointF(3000 - k, 1000 + (3000 - k) % 7));
    EXPECT_EQ(s.front().x(), 0);
    const auto* yTemp = qobject_cast<QValueAxis*>(plot.temperature()->attachedAxes().back());
    ASSERT_NE(yTemp, nullptr);
    EXPECT_GE(yTemp->max(), 50); // the outlier counts for the axis
    const QList<QPointF> q = plot.q()->points();
    EXPECT_NE(q.indexOf(QPointF(1234, 1)), -1);
    EXPECT_NE(q.indexOf(QPointF(1235, 0)), -1);
    EXPECT_LE(q.size(), 8);
}

// An output that switches every few seconds is drawn as the share of the time it was on in
// stretches of the time axis: a bounded number of edges, the same time on as the steps, a lone
// pulse still visible and a stretch without a change exactly 0.
TEST(TrendPlotThinning, AnOutputSwitchingOftenIsDrawnAsItsShareOfTimeOn) {
    QWidget parent;
    TrendPlot plot(&parent);
    TrendBuffer buffer;
    double onSeconds = 0; // a state holds until the next tick
    for (int i = 0; i < 3000; ++i) {
        TrendPoint p;
        p.seconds = i;
        p.temperature = 20;
        p.summe = p.summeTK = 1000;
        p.q = i < 1500 ? i % 8 < 3 : i == 2500; // 375 changes, then one pulse
        if (p.q && i < 2999) onSeconds += 1;
        buffer.add(p);
    }
    plot.show(buffer);
    const QList<QPointF> q = plot.q()->points();
    ASSERT_FALSE(q.isEmpty());
    EXPECT_LE(q.size(), static_cast<qsizetype>(2 * TrendPlot::kQStretches));
    EXPECT_EQ(q.front().x(), 0);
    EXPECT_EQ(q.back().x(), 2999);
    double area = 0, nearPulse = 0;
    for (qsizetype i = 0; i < q.size(); ++i) {
        EXPECT_GE(q[i].y(), 0);
        EXPECT_LE(q[i].y(), 1);
        if (i > 0) {
            EXPECT_GE(q[i].x(), q[i - 1].x());
            area += (q[i].x() - q[i - 1].x()) * (q[i].y() + q[i - 1].y()) / 2;
        }
        if (q[i].x() >= 1650 && q[i].x() <= 2400) {
            EXPECT_EQ(q[i].y(), 0) << q[i].x();
        }
        if (q[i].x() > 100 && q[i].x() < 1460) {
            EXPECT_NEAR(q[i].y(), 3.0 / 8, 0.1) << q[i].x();
        }
        if (std::abs(q[i].x() - 2500) < 40) nearPulse = std::max(nearPulse, q[i].y());
    }
    EXPECT_NEAR(area, onSeconds, 1e-6);
    EXPECT_GT(nearPulse, 0);
}

// The program's file dialog for the logger proposes "Log0_60", takes a name that does not
// exist yet, and adds the extension to a name typed without one.
TEST(LoggerFileDialog, ANewNameGetsTheExtension) {
    QTemporaryDir dir;
    for (const char* ext : {"csv", "txt"}) {
        QStringList proposed;
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!d) return;
            proposed = d->selectedFiles();
            d->selectFile(dir.filePath("run1"));
            QMetaObject::invokeMethod(d, "accept");
        });
        QtDialogs dialogs;
        const QString chosen =
            dialogs.SaveFileName(nullptr, QString("Daten (*.%1)|*.%1").arg(ext), ext, "Log0_60");
        ASSERT_EQ(proposed.size(), 1) << ext;
        EXPECT_TRUE(proposed[0].endsWith(QString("/Log0_60.") + ext)) << proposed[0].toStdString();
        EXPECT_EQ(chosen, dir.filePath(QString("run1.") + ext));
    }
}

class LoggerClosed : public MainWindowTest {};

// Built hidden with the program, the logger makes its plot only when it is first shown.
TEST_F(LoggerClosed, NoPlotUntilShown) {
    build();
    EXPECT_FALSE(form3()->isVisible());
    EXPECT_EQ(form3()->Plot(), nullptr);
    form->bMessClick();
    EXPECT_NE(form3()->Plot(), nullptr);
}

// The simulated sensor's temperature drifts and Q changes now and then: within a minute at
// the default period every store rule stores some ticks and passes over others.
TEST_F(Logger, TheSimulatedSensorDrifts) {
    sensor().animate = true;
    for (int rule : {0, 1, 2}) {
        choose(0, rule);
        QSet<int> readings;
        QSet<QString> qs;
        int withReading = 0;
        auto observe = [&] {
            if (lg()->lblADCTemp->text() != "0") {
                ++withReading;
                readings << lg()->lblADCTemp->text().toInt();
            }
            qs << lg()->lblQ->text();
        };
        form3()->bbStartClick();
        observe();
        for (int n = 1; n < 30; ++n) {
            form3()->Timer1Timer();
            observe();
        }
        const int stored = form3()->State.counter; // the header tick included
        EXPECT_GT(stored, 3) << rule;
        EXPECT_LT(stored, withReading) << rule; // some ticks pass unstored
        EXPECT_GT(readings.size(), 5) << rule;
        EXPECT_EQ(qs.size(), 2) << rule;
        form3()->bbStopClick();
    }
}

} // namespace
