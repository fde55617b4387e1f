#include "runtime/RuntimeDiagnostics.h"

#include <memory>
#include <mutex>

#if __has_include("diagnostics/DiagnosticLog.h")
#include "diagnostics/DiagnosticLog.h"
#define VELMORA_RUNTIME_HAS_DIAGNOSTIC_LOG 1
#else
// TRANSITIONAL: the diagnostic log is being written in parallel; until its header exists the
// agreed entry point is declared here, weakly, so that the runtime links without it.
namespace velmora {
[[gnu::weak]] void WriteDiagnosticLogLine(std::string_view line);
}
#define VELMORA_RUNTIME_HAS_DIAGNOSTIC_LOG 0
#endif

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
#if VELMORA_RUNTIME_HAS_DIAGNOSTIC_LOG
        velmora::WriteDiagnosticLogLine(line);
#else
        if (&velmora::WriteDiagnosticLogLine != nullptr) velmora::WriteDiagnosticLogLine(line);
#endif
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
