// The process's main queue, found through the process's UI services record. Kept apart from the
// queue itself: the record holds a PumpedMainQueue, so the queue must not depend on the record.

#include "platform/ui/MainQueue.h"
#include "platform/ui/ProcessUiServicesInternal.h"

namespace velmora::platform {

MainQueue& ProcessMainQueue() {
    ProcessUiServicesRecord& services = ProcessUiServices();
    MainQueue* installed = services.mainQueue.load();
    return installed != nullptr ? *installed : services.defaultMainQueue;
}

PumpedMainQueue& DefaultMainQueue() { return ProcessUiServices().defaultMainQueue; }

MainQueue* InstallMainQueue(MainQueue* queue) { return ProcessUiServices().mainQueue.exchange(queue); }

bool Post(MainQueueCallback callback) { return ProcessMainQueue().Post(std::move(callback)); }

bool PostAfter(uint32_t delayMs, MainQueueCallback callback) {
    return ProcessMainQueue().PostAfter(delayMs, std::move(callback));
}

}  // namespace velmora::platform
