/*
 * Keeps one process-wide set of object addresses behind a mutex, so that an address can be tested
 * for membership without being dereferenced.
 */
#include "host/LiveHandlesInternal.h"

#include <mutex>
#include <unordered_set>

namespace velmora::host {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const void*> objects;
};

Registry& Live() {
    static Registry* registry = new Registry();  // outlives every host object
    return *registry;
}

}  // namespace

void LiveHandles::Add(const void* object) {
    Registry& registry = Live();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A set, not a count: an address added twice is forgotten by a single Remove.
    registry.objects.insert(object);
}

void LiveHandles::Remove(const void* object) {
    Registry& registry = Live();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.objects.erase(object);
}

bool LiveHandles::Contains(const void* object) {
    if (object == nullptr) return false;
    Registry& registry = Live();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The lock ends on return, so the answer describes the moment of the lookup only.
    return registry.objects.count(object) != 0;
}

}  // namespace velmora::host
