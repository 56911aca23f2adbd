#include "app/trend_plot.h"

#include "platform/i18n.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPainter>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <vector>

namespace kimbx {

namespace {

QLineSeries* lineSeries(QChart* chart, const QString& name, const QColor& colour) {
    auto* s = new QLineSeries();
    s->setName(name);
    QPen pen(colour);
    pen.setWidth(2);
    s->setPen(pen);
    chart->addSeries(s);
    return s;
}

// 1, 2 or 5 times a power of ten, the smallest at least `raw`.
double NiceStep(double raw) {
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

// Sets the axis to [lo, hi] rounded out to whole steps (about `steps` of them), with a tick at
// each step. Laying an axis out anew is the dearest part of a redraw: a range that stays the
// same (the values moved within it) leaves the axis alone.
void SetNiceRange(QValueAxis* axis, double lo, double hi, int steps) {
    const double step = NiceStep((hi - lo) / steps);
    lo = std::floor(lo / step) * step;
    hi = std::ceil(hi / step) * step;
    if (axis->min() == lo && axis->max() == hi) return;
    axis->setRange(lo, hi);
    axis->setTickCount(static_cast<int>(std::lround((hi - lo) / step)) + 1);
}

// Fits an axis to [lo, hi] with a little room, at least `span` wide.
void fit(QValueAxis* axis, double lo, double hi, double span) {
    if (hi - lo < span) {
        const double mid = (lo + hi) / 2;
        lo = mid - span / 2;
        hi = mid + span / 2;
    }
    const double room = (hi - lo) * 0.05;
    SetNiceRange(axis, lo - room, hi + room, 5);
}

// The band's upper edge from its steps (as show() builds them: the state of a point holds until
// the next point), as the share of the time the output was on in each of `stretches` equal
// stretches of [steps.front().x, steps.back().x]. Neighbouring stretches of the same share are
// drawn as one.
QList<QPointF> ShareOfTimeOn(const QList<QPointF>& steps, std::size_t stretches) {
    const double first = steps.front().x(), last = steps.back().x();
    const double width = (last - first) / double(stretches);
    if (!(width > 0)) return steps;
    std::vector<double> on(stretches, 0.0); // seconds on in each stretch
    for (qsizetype i = 1; i < steps.size(); ++i) {
        if (steps[i - 1].y() == 0) continue;
        const double a = steps[i - 1].x(), b = steps[i].x();
        const auto k0 = std::min(stretches - 1, std::size_t((a - first) / width));
        const auto k1 = std::min(stretches - 1, std::size_t((b - first) / width));
        for (std::size_t k = k0; k <= k1; ++k) {
            const double lo = first + double(k) * width, hi = first + double(k + 1) * width;
            on[k] += std::max(0.0, std::min(b, hi) - std::max(a, lo));
        }
    }
    QList<QPointF> band;
    for (std::size_t k = 0; k < stretches; ++k) {
        const double share = std::clamp(on[k] / width, 0.0, 1.0);
        const double lo = first + double(k) * width;
        const double hi = k + 1 == stretches ? last : first + double(k + 1) * width;
        if (!band.isEmpty() && band.back().y() == share) {
            band.back().setX(hi); // the same share goes on
            continue;
        }
        band.append(QPointF(lo, share));
        band.append(QPointF(hi, share));
    }
    return band;
}

} // namespace

TrendPlot::TrendPlot(QWidget* parent) {
    auto* chart = new QChart();
    chart->setMargins(QMargins(2, 2, 2, 2));
    chart->legend()->setAlignment(Qt::AlignBottom);

    // The band first, so that the lines are drawn over it.
    // The band does not own its edge: the edge is the band's child, so that both go together.
    qBand_ = new QAreaSeries();
    qEdge_ = new QLineSeries(qBand_);
    qBand_->setUpperSeries(qEdge_);
    qBand_->setName("Q");
    qBand_->setColor(QColor(0, 128, 128, 60));
    qBand_->setBorderColor(QColor(0, 128, 128, 120));
    chart->addSeries(qBand_);
    summe_ = lineSeries(chart, QString::fromStdString(_("Summe")), QColor(0, 0, 255));
    summeTK_ = lineSeries(chart, QString::fromStdString(_("SummeTK")), QColor(255, 0, 255));
    temp_ = lineSeries(chart, QString::fromUtf8("Temp [\u00b0C]"), QColor(220, 90, 0));

    x_ = new QValueAxis();
    x_->setTitleText("s");
    x_->setLabelFormat("%d");
    ySum_ = new QValueAxis();
    ySum_->setLabelFormat("%d");
    yTemp_ = new QValueAxis();
    yTemp_->setLabelFormat("%d");
    yTemp_->setTitleText(QString::fromUtf8("\u00b0C"));
    yQ_ = new QValueAxis();
    yQ_->setRange(0, 1);
    yQ_->setVisible(false);
    chart->addAxis(x_, Qt::AlignBottom);
    chart->addAxis(ySum_, Qt::AlignLeft);
    chart->addAxis(yTemp_, Qt::AlignRight);
    chart->addAxis(yQ_, Qt::AlignRight);
    for (QAbstractSeries* s :
         {static_cast<QAbstractSeries*>(summe_), static_cast<QAbstractSeries*>(summeTK_)}) {
        s->attachAxis(x_);
        s->attachAxis(ySum_);
    }
    temp_->attachAxis(x_);
    temp_->attachAxis(yTemp_);
    qBand_->attachAxis(x_);
    qBand_->attachAxis(yQ_);

    view_ = new QChartView(chart, parent);
    view_->setObjectName("TrendPlot");
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setMinimumSize(360, 220);
    show(TrendBuffer());
}

void TrendPlot::show(const TrendBuffer& buffer) {
    QList<QPointF> temp, summe, summeTK, q;
    const auto& points = buffer.points();
    double sumLo = 0, sumHi = 0, tempLo = 0, tempHi = 0;
    bool anyTemp = false;
    bool lastQ = false;
    std::size_t qChanges = 0;
    // The newest points are drawn as they are; older ones are thinned to every stride-th, so
    // that a long recording costs no more to draw than kPlotPoints. The axes still take every
    // point, and the Q band takes every change of the output (see kQChanges).
    const std::size_t n = points.size();
    const std::size_t stride = n > kPlotPoints ? (n - kPlotPoints / 2) / (kPlotPoints / 2) + 1 : 1;
    const std::size_t whole = n > kPlotPoints / 2 ? n - kPlotPoints / 2 : 0; // from here: all
    for (std::size_t i = 0; i < n; ++i) {
        const TrendPoint& p = points[i];
        const bool drawn = i >= whole || i % stride == 0;
        const int lo = std::min(p.summe, p.summeTK), hi = std::max(p.summe, p.summeTK);
        sumLo = i == 0 ? lo : std::min(sumLo, double(lo));
        sumHi = i == 0 ? hi : std::max(sumHi, double(hi));
        if (drawn) {
            summe.append(QPointF(p.seconds, p.summe));
            summeTK.append(QPointF(p.seconds, p.summeTK));
        }
        if (p.temperature) {
            if (drawn) temp.append(QPointF(p.seconds, *p.temperature));
            tempLo = anyTemp ? std::min(tempLo, double(*p.temperature)) : *p.temperature;
            tempHi = anyTemp ? std::max(tempHi, double(*p.temperature)) : *p.temperature;
            anyTemp = true;
        }
        // A step: the state holds until the tick that saw it change.
        if (i == 0 || p.q != lastQ || i + 1 == n) {
            if (i > 0 && p.q != lastQ) {
                q.append(QPointF(p.seconds, lastQ ? 1 : 0));
                ++qChanges;
            }
            q.append(QPointF(p.seconds, p.q ? 1 : 0));
        }
        lastQ = p.q;
    }
    temp_->replace(temp);
    summe_->replace(summe);
    summeTK_->replace(summeTK);
    // Drawing the band costs time for every edge it has (it is filled with antialiasing): an
    // output that switched every few seconds made a redraw of a full buffer cost 90 ms.
    qEdge_->replace(qChanges > kQChanges ? ShareOfTimeOn(q, kQStretches) : q);
    const double first = points.empty() ? 0 : points.front().seconds;
    const double last = points.empty() ? 0 : points.back().seconds;
    // The time axis reaches a step beyond the newest point, so that it moves on once a step
    // and not at every tick.
    const double width = std::max(last - first, 10.0);
    SetNiceRange(x_, first, last + width / 10, 10);
    fit(ySum_, sumLo, sumHi, 20);
    fit(yTemp_, anyTemp ? tempLo : 20, anyTemp ? tempHi : 20, 4);
}

} // namespace kimbx
