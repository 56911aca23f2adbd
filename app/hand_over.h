// Calls that another thread (the history's) hands to a window, to run on the window's thread.
#pragma once

#include <QObject>
#include <functional>

namespace kimbx {

// Runs `call` on the receiver's thread from its event loop, after what is queued before it.
// Qt's event queue orders the hand-over under a lock of its own that ThreadSanitizer cannot see
// (Qt is not built with it), so the thread that made the call and the thread that runs it
// would look unordered to it; a lock of ours, held while the call is posted and taken again
// before it runs, shows the order. It costs an uncontended lock on either side.
void PostToWindow(QObject* receiver, std::function<void()> call);

} // namespace kimbx
