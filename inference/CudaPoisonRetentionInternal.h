#pragma once

// Decoder holders that ran on a CUDA device must not be destroyed once CUDA is poisoned: freeing
// memory of a faulted context can crash the host. Before dropping such a holder the runtime hands
// it here; a poisoned process keeps it alive until the process ends.

#include <memory>
#include <new>
#include <utility>

#include "runtime/CudaPoison.h"

namespace velmora::inference {

// When gpuBacked is set and CUDA is poisoned, moves the holder into the process-wide retention
// list (the holder is left empty and the object is never destroyed) and returns true. Otherwise
// returns false and leaves the holder untouched, so the caller releases it normally.
template <typename T>
bool LeakIfCudaPoisoned(std::shared_ptr<T>& holder, bool gpuBacked) noexcept {
    if (!gpuBacked || !CudaPoisoned()) return false;
    try {
        auto owner = std::make_shared<std::shared_ptr<T>>(std::move(holder));
        RetainForeverAfterCudaPoison(std::move(owner));
    } catch (...) {
        // No memory for the owner: park the reference where no destructor ever runs.
        union Sink {
            Sink() {}
            ~Sink() {}
            std::shared_ptr<T> value;
        } sink;
        new (&sink.value) std::shared_ptr<T>(std::move(holder));
    }
    return true;
}

}  // namespace velmora::inference
