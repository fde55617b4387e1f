#pragma once

// ONNX Runtime calls block their thread and cannot poll a cancellation callback; they can only be
// told from another thread to give up. A thread declares, for a stretch of its work, the predicate
// that says whether to stop (a termination scope); every watched call on that thread registers its
// terminate action with one process-wide watcher thread, which polls the predicates every 5 ms and
// runs the action of each call whose predicate fires.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace velmora::inference {

// Makes predicate (true means stop) the calling thread's termination predicate until destroyed.
// The predicate is evaluated on the watcher thread: it must be thread-safe and short, and one that
// throws counts as a request to stop. An empty predicate suspends any outer scope instead. Scopes
// end in the reverse order of their creation on the same thread.
class ScopedInferenceTermination {
public:
    explicit ScopedInferenceTermination(std::function<bool()> predicate);
    ~ScopedInferenceTermination();
    ScopedInferenceTermination(const ScopedInferenceTermination&) = delete;
    ScopedInferenceTermination& operator=(const ScopedInferenceTermination&) = delete;

    // True when the predicate asks to stop, or throws, or is empty. Called by the watcher.
    bool StopRequested() const noexcept;

private:
    std::function<bool()> predicate_;
    ScopedInferenceTermination* previous_;
};

// Leaves the calling thread without a termination scope until destroyed.
class ScopedInferenceTerminationSuspension {
public:
    ScopedInferenceTerminationSuspension();
    ~ScopedInferenceTerminationSuspension();
    ScopedInferenceTerminationSuspension(const ScopedInferenceTerminationSuspension&) = delete;
    ScopedInferenceTerminationSuspension& operator=(const ScopedInferenceTerminationSuspension&) = delete;

private:
    ScopedInferenceTermination* previous_;
};

// Registers terminate with the watcher for the life of the watch when the calling thread has a
// termination scope; otherwise (or while the watcher shuts down) the watch is inert. The action
// runs at most once, on the watcher thread, and never after the destructor has returned; it must be
// short and must not open or close watches.
class InferenceTerminationWatch {
public:
    struct Slot;

    explicit InferenceTerminationWatch(std::function<void()> terminate);
    ~InferenceTerminationWatch();
    InferenceTerminationWatch(const InferenceTerminationWatch&) = delete;
    InferenceTerminationWatch& operator=(const InferenceTerminationWatch&) = delete;

    // Whether the watcher has run this watch's action (false for an inert watch).
    bool Terminated() const;

private:
    std::unique_ptr<Slot> slot_;
};

// Runs the session (with options, or default run options when null) and returns its outputs.
// Under a termination scope the run is watched: terminated tells whether the watcher stopped it.
// The run's exception propagates after terminated has been set.
std::vector<Ort::Value> RunWatched(Ort::Session& session, Ort::RunOptions* options, const char* const* input_names,
                                   const Ort::Value* inputs, size_t input_count, const char* const* output_names,
                                   size_t output_count, bool& terminated);

// Stops and joins the watcher thread. Watches opened meanwhile stay inert; a later registration
// starts a new watcher.
void ShutdownInferenceWatcher();

}  // namespace velmora::inference
