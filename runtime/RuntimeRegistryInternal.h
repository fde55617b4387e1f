#pragma once

// The runtime registry's own structures, shared by the runtime sources that load, publish, trim,
// release, reset and quarantine registered states (not part of the runtime's interface).
//
// Whoever needs the registry locks StatePointerMutex(), reads StatePointer() and then locks the
// registry's mutex. Only the memory-pressure release, the quarantine and the publication lock a
// state's mutex while holding the registry's mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Status.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime::detail {

struct RuntimeRegistry {
    struct Entry {
        std::shared_ptr<NativeState> state;  // may be empty
        uint64_t lastUse = 0;
    };

    std::mutex mutex;                      // guards the fields below
    std::map<std::string, Entry> entries;  // std::string orders byte-wise
    uint64_t useClock = 0;
};

std::mutex& StatePointerMutex();
// Null until the first State call or publication, and again after the shutdown.
RuntimeRegistry*& StatePointer();

// With the registry locked: while it holds more than three entries, erases the least recently
// used idle one (not keep, not held by anyone else).
void EvictIdleRuntimeStates(RuntimeRegistry& registry, const std::string& keep);

// Records a failed load with its retry time. The caller holds the state's mutex when the state is
// shared.
void RecordLoadFailure(NativeState& state, const Status& failure);

using RuntimeLoadProgressFunction = std::function<bool(double)>;
using RuntimeLoadBody = std::function<Status(NativeState&, const RuntimeLoadProgressFunction&)>;
// The installed load-body replacement (see SetRuntimeLoadBodyForTesting), or an empty function.
RuntimeLoadBody RuntimeLoadBodyOverride();

}  // namespace velmora::native::runtime::detail
