#pragma once

// Runs slow runtime loads one at a time on a worker thread of its own. Loads are keyed by an
// identity string: every request for one key shares one flight, foreground requests go ahead of
// background ones (and promote a queued background flight they join), a foreground caller waits in
// short slices so that it can report progress and give up, and a finished load is published only
// while it is still current: a load that finishes after an invalidation or a shutdown is never
// installed. The coordinator knows nothing about runtimes; a flight's work is an operation that
// builds a payload and a publication that installs it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Status.h"

namespace velmora::inference {

enum class RuntimeLoadPhase : uint8_t {
    NotStarted = 0,
    VerifyingModels = 1,
    CreatingSessions = 2,
    WarmingUp = 3,
    Finished = 4,  // set by the coordinator when the flight completes
};

enum class RuntimeLoadPriority : uint8_t {
    Background = 0,
    Foreground = 1,
};

// What an operation returns.
struct [[nodiscard]] RuntimeLoadBuildResult {
    Status status;
    std::shared_ptr<void> payload;  // empty when there is nothing to publish
};

// What a foreground caller and the observers receive.
struct [[nodiscard]] RuntimeLoadResult {
    Status status;
    std::shared_ptr<void> payload;  // empty unless the flight published
    // During the wait the worker was busy with a background flight creating its sessions.
    bool waited_on_background_provider_call = false;
    RuntimeLoadPhase phase = RuntimeLoadPhase::NotStarted;
    double progress = 0.0;  // 0 to 1
};

// True means stop. A callback that throws counts as a request to stop.
using RuntimeLoadCancel = std::function<bool()>;
// Reports a phase and a fraction; false means stop.
using RuntimeLoadProgress = std::function<bool(RuntimeLoadPhase, double)>;
// Runs on the worker thread; must stop early when cancel returns true or progress returns false.
using RuntimeLoadOperation =
    std::function<RuntimeLoadBuildResult(const RuntimeLoadCancel& cancel, const RuntimeLoadProgress& progress)>;
// Installs a payload; false when it refuses it. Runs on the worker thread while the coordinator's
// mutex is held, so it must not call the coordinator; its own locks rank after that mutex.
using RuntimeLoadPublication = std::function<bool(const std::shared_ptr<void>& payload)>;
// Told once when a background flight completes. Usually on the worker thread; for a flight that
// InvalidateForPressure or Shutdown completes, on the invalidating thread, which may hold the
// runtime load lifecycle mutex: an observer must therefore never take that mutex (nor any lock
// ranked before the coordinator's), or an invalidation deadlocks on its own observer.
using RuntimeLoadObserver = std::function<void(const RuntimeLoadResult& result)>;

struct RuntimeLoadCoordinatorStatistics {
    uint64_t accepted_background = 0;   // background requests that created (or revived) a flight
    uint64_t accepted_foreground = 0;   // foreground requests that created (or revived) a flight
    uint64_t coalesced_foreground = 0;  // foreground requests that joined a live flight
    uint64_t promoted_background = 0;   // foreground requests that promoted a queued background flight
    uint64_t cancelled_waits = 0;       // foreground waits given up through their callbacks
    uint64_t builds_started = 0;
    uint64_t published = 0;
    uint64_t superseded = 0;     // publication refused the payload or threw
    uint64_t late_rejected = 0;  // the payload was no longer current
    uint64_t failed = 0;         // builds with a status code other than 0 and 1
    uint64_t generation = 1;
    bool building = false;
    bool stopped = false;
};

class RuntimeLoadCoordinator {
public:
    // Starts the worker thread; throws when it cannot.
    RuntimeLoadCoordinator();
    // Shuts down and joins the worker.
    ~RuntimeLoadCoordinator();
    RuntimeLoadCoordinator(RuntimeLoadCoordinator&&) noexcept;
    RuntimeLoadCoordinator& operator=(RuntimeLoadCoordinator&&) noexcept;
    RuntimeLoadCoordinator(const RuntimeLoadCoordinator&) = delete;
    RuntimeLoadCoordinator& operator=(const RuntimeLoadCoordinator&) = delete;

    // Runs or joins the flight of key with foreground priority and waits for its outcome, or for
    // cancel (true) or progress (false) to give up. Callers must not hold locks that a publication
    // takes.
    RuntimeLoadResult LoadForeground(std::string key, RuntimeLoadOperation operation,
                                     RuntimeLoadPublication publication, RuntimeLoadCancel cancel,
                                     RuntimeLoadProgress progress);

    // Queues or joins a background flight, which then runs to its end without waiters. True when
    // this call created (or revived) the flight.
    bool QueueBackground(std::string key, RuntimeLoadOperation operation, RuntimeLoadPublication publication);
    // The same, attaching observer in every case; false only when the coordinator refused.
    bool QueueBackgroundObserved(std::string key, RuntimeLoadOperation operation, RuntimeLoadPublication publication,
                                 RuntimeLoadObserver observer);
    // 0 refused; 1 created (or revived) the flight and attached observer; 2 a live flight existed
    // and was left unchanged.
    uint8_t QueueBackgroundObservedIfNew(std::string key, RuntimeLoadOperation operation,
                                         RuntimeLoadPublication publication, RuntimeLoadObserver observer);

    // Refuses new flights for good, advances the generation and completes every queued and running
    // flight with code 1 "Runtime load invalidated by memory pressure". The worker keeps running.
    void InvalidateForPressure();
    // The same with "Runtime load coordinator stopped", then stops and joins the worker.
    // Idempotent; from the worker thread itself it does not join.
    void Shutdown();

    RuntimeLoadCoordinatorStatistics Statistics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::inference
