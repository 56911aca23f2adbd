/*
 * Hands a call to the receiver's thread through Qt's queued invocation, taking one shared mutex
 * when posting and again before running, so both threads appear ordered.
 */
#include "app/hand_over.h"

#include <mutex>

namespace kimbx {

namespace {
std::mutex& HandOver() {
    static std::mutex handOver;
    return handOver;
}
} // namespace

void PostToWindow(QObject* receiver, std::function<void()> call) {
    const std::lock_guard posted(HandOver());
    QMetaObject::invokeMethod(
        receiver,
        [call = std::move(call)] {
            { const std::lock_guard taken(HandOver()); }
            call();
        },
        Qt::QueuedConnection);
}

} // namespace kimbx
