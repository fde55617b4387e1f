/*
 * Sends each line to the diagnostic log first and then to an optional test observer kept in one
 * mutex-guarded slot; an exception from either step is swallowed.
 */
#include "runtime/RuntimeDiagnostics.h"

#include <memory>
#include <mutex>

#include "diagnostics/DiagnosticLog.h"

namespace velmora::inference {

namespace {

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const std::function<void(std::string_view)>> observer;
};

ObserverSlot& Observer() {
    static ObserverSlot* slot = new ObserverSlot();  // never destroyed: lines may come during exit
    return *slot;
}

}  // namespace

void WriteRuntimeDiagnosticLine(std::string_view line) noexcept {
    try {
        velmora::WriteDiagnosticLogLine(line);
        // Copied under the mutex but called outside it, so replacing the observer never waits for
        // a running call, and the copy keeps the old one alive until that call returns.
        std::shared_ptr<const std::function<void(std::string_view)>> observer;
        {
            ObserverSlot& slot = Observer();
            std::lock_guard<std::mutex> lock(slot.mutex);
            observer = slot.observer;
        }
        if (observer && *observer) (*observer)(line);
    } catch (...) {
    }
}

void SetRuntimeDiagnosticObserverForTesting(std::function<void(std::string_view)> observer) {
    auto next = observer ? std::make_shared<const std::function<void(std::string_view)>>(std::move(observer)) : nullptr;
    ObserverSlot& slot = Observer();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.observer = std::move(next);
}

}  // namespace velmora::inference
