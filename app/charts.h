// The main window's two charts: Chart1 with the measured bar and the two switching levels,
// Chart2 with the three channel maxima.
#pragma once

class QChartView;

namespace kimbx {

constexpr int kNoLevel = 0xFFFF;

void SetupCharts(QChartView* chart1, QChartView* chart2);
// Bar fuchsia when the output is on, teal otherwise; a level of 0xFFFF is not drawn.
void ShowChartLevels(QChartView* chart1, int bar, int levelOn, int levelOff, bool outputOn);
void ShowChannelMaxima(QChartView* chart2, int m0, int m1, int m2);

} // namespace kimbx
