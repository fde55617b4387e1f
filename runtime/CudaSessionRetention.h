#pragma once

// Once CUDA is poisoned, destroying a session that was created on the poisoned context can crash
// the host. Session holders that are about to be dropped are parked for the life of the process
// instead.

#include <memory>
#include <new>
#include <utility>

#include "runtime/CudaPoison.h"

namespace velmora::inference {

// When leak is set and CUDA is poisoned, moves object's sessions into an object that is never
// destroyed (object is left empty) and returns true; otherwise leaves it alone and returns false.
// T must be default-constructible and move-assignable.
template <typename T>
bool LeakIfCudaPoisoned(T& object, bool leak) {
    if (!leak || !CudaPoisoned()) return false;
    try {
        auto parked = std::make_shared<T>();
        *parked = std::move(object);
        RetainForeverAfterCudaPoison(std::move(parked));
        return true;
    } catch (...) {
    }
    try {
        // Without room for a shared holder: a plain heap object that is never freed.
        T* parked = new (std::nothrow) T();
        if (parked != nullptr) *parked = std::move(object);
    } catch (...) {
        // Even that failed: the object stays where it is.
    }
    return true;
}

}  // namespace velmora::inference
