/*
 * Lets a blocking ONNX Runtime call be stopped from another thread. A scope puts a predicate in a
 * thread-local pointer; a watch created under it registers a slot, and one shared watcher thread
 * polls the slots and runs a slot's action once its predicate asks for a stop. The slot list and
 * the fired flags are guarded by the watcher's mutex. A scope must outlive the watches made under
 * it, since slots keep a bare pointer to it.
 */
#include "runtime/InferenceTermination.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velmora::inference {

struct InferenceTerminationWatch::Slot {
    const ScopedInferenceTermination* scope;
    std::function<void()> terminate;
    bool fired = false;  // guarded by the watcher's mutex
};

namespace {

// The innermost active scope of this thread, or null.
thread_local ScopedInferenceTermination* termination_check = nullptr;

// 5,000,000 ns is 5 ms, so a stop request is normally noticed about that long after it is made,
// plus the time of a sweep.
constexpr std::chrono::nanoseconds kSweepPause{5000000};

struct WatcherState {
    std::mutex mutex;
    std::condition_variable wake;
    // The pointers are not owned: each slot belongs to its watch, which must take it off the list
    // before freeing it.
    std::vector<InferenceTerminationWatch::Slot*> slots;  // registration order
    std::thread thread;
    bool stopping = false;
};

WatcherState& Watcher() {
    static WatcherState* watcher = new WatcherState();  // never destroyed
    return *watcher;
}

// Runs with the watcher's mutex held except while it waits, so a watch being destroyed waits for
// the sweep in progress and an action never runs after its watch is gone.
void InferenceWatcherLoop() {
    WatcherState& watcher = Watcher();
    std::unique_lock<std::mutex> lock(watcher.mutex);
    while (!watcher.stopping) {
        if (watcher.slots.empty()) {
            watcher.wake.wait(lock, [&] { return watcher.stopping || !watcher.slots.empty(); });
            if (watcher.stopping) return;
        }
        for (InferenceTerminationWatch::Slot* slot : watcher.slots) {
            if (slot->fired) continue;
            // The predicate runs on the watcher thread, so whatever it reads must be readable from
            // there. Like the action, it runs with the mutex held and must not create or destroy a
            // registered watch, which would deadlock.
            if (!slot->scope->StopRequested()) continue;
            // Set before the action runs, so an action that throws is not repeated and Terminated
            // still reports the stop.
            slot->fired = true;
            try {
                if (slot->terminate) slot->terminate();
            } catch (...) {
            }
        }
        // A fixed pause: registrations do not shorten it, only a shutdown does.
        const auto resume = std::chrono::steady_clock::now() + kSweepPause;
        watcher.wake.wait_until(lock, resume, [&] { return watcher.stopping; });
    }
}

}  // namespace

ScopedInferenceTermination::ScopedInferenceTermination(std::function<bool()> predicate)
    : predicate_(std::move(predicate)), previous_(termination_check) {
    // An empty predicate hides the outer scope instead of inheriting it, so calls made under it
    // run unwatched.
    termination_check = predicate_ ? this : nullptr;
}

// Restoring the saved pointer is right only if scopes and suspensions end in reverse order on the
// thread that created them.
ScopedInferenceTermination::~ScopedInferenceTermination() { termination_check = previous_; }

bool ScopedInferenceTermination::StopRequested() const noexcept {
    try {
        return !predicate_ || predicate_();
    } catch (...) {
        // A predicate that throws counts as a stop request, as the exception must not leave this
        // noexcept function.
        return true;
    }
}

ScopedInferenceTerminationSuspension::ScopedInferenceTerminationSuspension() : previous_(termination_check) {
    termination_check = nullptr;
}

ScopedInferenceTerminationSuspension::~ScopedInferenceTerminationSuspension() { termination_check = previous_; }

InferenceTerminationWatch::InferenceTerminationWatch(std::function<void()> terminate) {
    if (termination_check == nullptr || !terminate) return;
    std::unique_ptr<Slot> slot;
    try {
        slot = std::make_unique<Slot>(Slot{termination_check, std::move(terminate), false});
    } catch (...) {
        // slot_ stays empty, so the call goes ahead unwatched, Terminated returns false and the
        // destructor has nothing to remove.
        return;
    }
    WatcherState& watcher = Watcher();
    std::lock_guard<std::mutex> lock(watcher.mutex);
    if (watcher.stopping) return;  // the call runs unwatched
    try {
        watcher.slots.push_back(slot.get());
        // The thread starts with the first watch and is kept for later ones. It cannot see the
        // list until this constructor releases the mutex.
        if (!watcher.thread.joinable()) watcher.thread = std::thread(InferenceWatcherLoop);
    } catch (...) {
        // If starting the thread failed, the list already holds the pointer, and the slot is freed
        // on return.
        watcher.slots.erase(std::remove(watcher.slots.begin(), watcher.slots.end(), slot.get()), watcher.slots.end());
        return;
    }
    watcher.wake.notify_all();
    slot_ = std::move(slot);
}

InferenceTerminationWatch::~InferenceTerminationWatch() {
    if (!slot_) return;
    WatcherState& watcher = Watcher();
    {
        std::lock_guard<std::mutex> lock(watcher.mutex);
        watcher.slots.erase(std::remove(watcher.slots.begin(), watcher.slots.end(), slot_.get()), watcher.slots.end());
    }
    slot_.reset();
}

bool InferenceTerminationWatch::Terminated() const {
    if (!slot_) return false;
    WatcherState& watcher = Watcher();
    std::lock_guard<std::mutex> lock(watcher.mutex);
    return slot_->fired;
}

std::vector<Ort::Value> RunWatched(Ort::Session& session, Ort::RunOptions* options, const char* const* input_names,
                                   const Ort::Value* inputs, size_t input_count, const char* const* output_names,
                                   size_t output_count, bool& terminated) {
    terminated = false;
    std::vector<Ort::Value> outputs;
    outputs.reserve(output_count);
    // Null values tell the runtime to allocate the outputs itself.
    for (size_t i = 0; i < output_count; ++i) outputs.emplace_back(nullptr);
    if (termination_check == nullptr) {
        // Unwatched calls cost nothing extra: no run options, no registration.
        if (options != nullptr) {
            session.Run(*options, input_names, inputs, input_count, output_names, outputs.data(), output_count);
        } else {
            session.Run(Ort::RunOptions{nullptr}, input_names, inputs, input_count, output_names, outputs.data(),
                        output_count);
        }
        return outputs;
    }
    std::optional<Ort::RunOptions> fresh;
    if (options == nullptr) fresh.emplace();
    Ort::RunOptions& run = options != nullptr ? *options : *fresh;
    // Declared after the run options so that it is destroyed first; the action refers to them and
    // must not outlive them.
    InferenceTerminationWatch watch([&run] { run.SetTerminate(); });
    try {
        session.Run(run, input_names, inputs, input_count, output_names, outputs.data(), output_count);
    } catch (...) {
        terminated = watch.Terminated();
        throw;
    }
    // Can be true although the run succeeded, when the stop request came just as the call was
    // finishing.
    terminated = watch.Terminated();
    return outputs;
}

void ShutdownInferenceWatcher() {
    WatcherState& watcher = Watcher();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(watcher.mutex);
        watcher.stopping = true;
        // The thread is taken out under the lock but joined without it, because the loop needs the
        // mutex to wake, see stopping and return.
        thread = std::move(watcher.thread);
    }
    watcher.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(watcher.mutex);
    // Cleared after the join so that a later watch can start a new thread; watches created in
    // between ran unwatched.
    watcher.stopping = false;
}

}  // namespace velmora::inference
