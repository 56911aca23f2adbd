// Opening the station screen from another window (the administrator's "Station..."), without
// the station's headers in that window's.
#pragma once

#include <QUrl>
#include <functional>
#include <string>

class QWidget;
namespace kimbx {
struct Runtime;
class Dialogs;
} // namespace kimbx

// The station screen for the plan as a window of parent, gone when it is closed; false with
// `refused` (the plan's file, line and key) when it cannot open.
bool OpenStationScreen(QWidget* parent, kimbx::Runtime& runtime, kimbx::Dialogs& dialogs,
                       std::function<void(const QUrl&)> openUrl, const std::string& history,
                       const std::string& plan, std::string& refused);
