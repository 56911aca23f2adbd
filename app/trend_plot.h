// The logger window's live trend: the temperature (right axis, °C), the sum and the
// compensated sum (left axis) over the seconds since Start, with the times the switching
// output was on shaded as a band. It only shows what a TrendBuffer holds.
#pragma once

#include "logger/datalogger.h"

class QAreaSeries;
class QChartView;
class QLineSeries;
class QValueAxis;
class QWidget;

namespace kimbx {

class TrendPlot {
public:
    // The chart view is made inside parent (objectName "TrendPlot").
    explicit TrendPlot(QWidget* parent);
    QChartView* view() const { return view_; }
    // At most about this many points of a series are drawn: half of them the newest points as
    // they are, the other half the older ones thinned.
    static constexpr std::size_t kPlotPoints = 600;
    // The Q band is drawn step by step while the output changed at most kQChanges times in the
    // buffer. An output that switched more often is drawn as the share of the time it was on in
    // each of kQStretches equal stretches of the time axis: a stretch without a change is 0 or 1
    // as before, and no time the output was on drops out of the band.
    static constexpr std::size_t kQChanges = 60;
    static constexpr std::size_t kQStretches = 100;
    // Redraws the series from the buffer and fits the axes to them.
    void show(const TrendBuffer& buffer);

    QLineSeries* temperature() const { return temp_; }
    QLineSeries* summe() const { return summe_; }
    QLineSeries* summeTK() const { return summeTK_; }
    // The upper edge of the Q band: 1 while the output is on, 0 while it is off.
    QLineSeries* q() const { return qEdge_; }

private:
    QChartView* view_;
    QLineSeries* temp_;
    QLineSeries* summe_;
    QLineSeries* summeTK_;
    QLineSeries* qEdge_;
    QAreaSeries* qBand_;
    QValueAxis* x_;
    QValueAxis* ySum_;
    QValueAxis* yTemp_;
    QValueAxis* yQ_;
};

} // namespace kimbx
