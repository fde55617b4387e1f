/*
 * Looks up the exported record accessor once, on first use, and keeps the answer from then on, so
 * an accessor that becomes visible later is not picked up.
 */
#include "platform/ui/ProcessUiServicesInternal.h"

#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) velmora::platform::ProcessUiServicesRecord*
VelmoraProcessUiServicesV1(void) {
    // Never destroyed: callbacks may still be posted while the process exits.
    static auto* record = new velmora::platform::ProcessUiServicesRecord();
    return record;
}

namespace velmora::platform {

ProcessUiServicesRecord& ProcessUiServices() {
    static ProcessUiServicesRecord* record = [] {
        using Function = ProcessUiServicesRecord* (*)();
        auto exported = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, kProcessUiServicesSymbol));
        if (exported != nullptr) {
            ProcessUiServicesRecord* shared = exported();
            // A module built with another record layout reports a different size, and its fields
            // could not be read correctly with this one.
            if (shared != nullptr && shared->structSize == sizeof(ProcessUiServicesRecord)) {
                return shared;
            }
        }
        return VelmoraProcessUiServicesV1();
    }();
    return *record;
}

}  // namespace velmora::platform
