/*
 * Builds and fills the main window's two bar charts. makeChart gives each view a new chart with
 * one bar series on a category axis and a value axis from 0 to the given maximum. SetupCharts then
 * adds Chart1's two named level lines and colours Chart2. The Show functions look their series up
 * again on every call, by type or by the names set here, and do nothing if any is missing.
 */
#include "app/charts.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPainter>
#include <QPen>
#include <QValueAxis>

namespace kimbx {

namespace {

const QColor kTeal(0, 128, 128);
const QColor kFuchsia(255, 0, 255);
const QColor kRed(255, 0, 0);
const QColor kLime(0, 255, 0);

// Half the width of a level mark, in bar positions: the mark spans the bar at x = 0.
constexpr qreal kMarkHalfWidth = 0.45;

// The new chart is handed to the view, which then owns it. The chart is returned so the caller can
// add more series.
QChart* makeChart(QChartView* view, int axisMax, const QStringList& categories) {
    auto* chart = new QChart();
    chart->legend()->hide();
    chart->setMargins(QMargins(2, 2, 2, 2));
    auto* bars = new QBarSeries();
    bars->setName("Daten");
    bars->append(new QBarSet("Daten"));
    chart->addSeries(bars);
    auto* x = new QBarCategoryAxis();
    x->append(categories);
    auto* y = new QValueAxis();
    y->setRange(0, axisMax);
    y->setLabelFormat("%d");
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    bars->attachAxis(x);
    bars->attachAxis(y);
    // The view gives up the chart it made for itself without deleting it.
    QChart* const made = view->chart();
    view->setChart(chart);
    delete made;
    view->setRenderHint(QPainter::Antialiasing);
    return chart;
}

// Returns the first set of the first bar series. Each chart here gets exactly one bar series, and
// value(0) gives null when it has no set.
QBarSet* barSet(QChartView* view) {
    for (QAbstractSeries* s : view->chart()->series())
        if (auto* b = qobject_cast<QBarSeries*>(s)) return b->barSets().value(0);
    return nullptr;
}

// A series with that name that is not a line series yields null through qobject_cast.
QLineSeries* line(QChartView* view, const QString& name) {
    for (QAbstractSeries* s : view->chart()->series())
        if (s->name() == name) return qobject_cast<QLineSeries*>(s);
    return nullptr;
}

} // namespace

void SetupCharts(QChartView* chart1, QChartView* chart2) {
    QChart* c1 = makeChart(chart1, 2400, {"0"});
    for (auto [name, colour] :
         {std::pair{"SwitchLevel0", kRed}, std::pair{"SwitchLevel1", kLime}}) {
        auto* s = new QLineSeries();
        s->setName(name);
        s->setColor(colour);
        QPen pen(colour);
        pen.setWidth(4);
        s->setPen(pen);
        c1->addSeries(s);
        // The level lines share the bar's value axis; their x axis spans the one bar.
        auto* x = new QValueAxis();
        // The axis is one unit wide and centred on the bar at position 0, so a mark from -0.45 to
        // 0.45 nearly fills the bar's slot.
        x->setRange(-0.5, 0.5);
        x->setVisible(false);
        c1->addAxis(x, Qt::AlignTop);
        s->attachAxis(x);
        // At this point the only vertical axis is makeChart's value axis, because the hidden x
        // axes are all horizontal.
        s->attachAxis(c1->axes(Qt::Vertical).first());
    }
    makeChart(chart2, 800, {"0", "1", "2"});
    if (QBarSet* set = barSet(chart2)) {
        set->setColor(kTeal);
        qobject_cast<QBarSeries*>(chart2->chart()->series().first())->setLabelsVisible(true);
    }
}

void ShowChartLevels(QChartView* chart1, int bar, int levelOn, int levelOff, bool outputOn) {
    QBarSet* set = barSet(chart1);
    QLineSeries* on = line(chart1, "SwitchLevel0");
    QLineSeries* off = line(chart1, "SwitchLevel1");
    if (!set || !on || !off) return;
    set->remove(0, set->count());
    on->clear();
    off->clear();
    set->append(bar);
    set->setColor(outputOn ? kFuchsia : kTeal);
    // Each level is a wide horizontal mark across the bar at x = 0.
    if (levelOn < kNoLevel)
        on->append({QPointF(-kMarkHalfWidth, levelOn), QPointF(kMarkHalfWidth, levelOn)});
    // levelOff 900 draws a line at height 900 from x -0.45 to 0.45. A level of kNoLevel or more
    // leaves the cleared series empty, so no mark is drawn.
    if (levelOff < kNoLevel)
        off->append({QPointF(-kMarkHalfWidth, levelOff), QPointF(kMarkHalfWidth, levelOff)});
}

// The three values go to categories "0", "1" and "2" in order and replace the previous ones.
void ShowChannelMaxima(QChartView* chart2, int m0, int m1, int m2) {
    QBarSet* set = barSet(chart2);
    if (!set) return;
    set->remove(0, set->count());
    set->append({static_cast<qreal>(m0), static_cast<qreal>(m1), static_cast<qreal>(m2)});
    set->setColor(kTeal);
}

} // namespace kimbx
