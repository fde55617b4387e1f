/*
 * Turns load requests from many threads into a single stream of builds on one worker thread. A
 * request finds or creates a shared record for its key under the coordinator's mutex, the worker
 * takes records from the queue, runs their operation without that lock, then publishes and
 * completes them. Foreground callers poll their record until it completes, while background
 * callers return at once and may leave an observer. Invalidation bumps a generation number that
 * the running build compares with its own, so an outdated build stops and its payload is not
 * published. Whichever side completes a record first settles its outcome.
 */
#include "runtime/RuntimeLoadCoordinator.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/Cancellation.h"

namespace velmora::inference {

namespace {

// The unit is nanoseconds, so a slice is 2 ms. It bounds how long a foreground wait goes without
// polling its callbacks: a 50 ms load gives about 25 polls at most.
constexpr std::chrono::nanoseconds kWaitSlice{2000000};

// The last two messages go out with StatusCode::Internal and the others with
// StatusCode::Cancelled, so for a cancelled result the text alone tells the causes apart.
constexpr const char* kUnavailable = "Runtime load coordinator is unavailable";
constexpr const char* kAdmissionClosed = "Runtime load admission is closed";
constexpr const char* kWaiterCancelled = "Runtime load waiter was cancelled";
constexpr const char* kInvalidatedByPressure = "Runtime load invalidated by memory pressure";
constexpr const char* kStopped = "Runtime load coordinator stopped";
constexpr const char* kLostRace = "Runtime load candidate lost publication race";
constexpr const char* kInvalidatedBeforePublication = "Runtime load candidate was invalidated before publication";
constexpr const char* kEmptyOperation = "Runtime load operation is empty";
constexpr const char* kOperationThrew = "Runtime load operation threw";

RuntimeLoadResult Refusal(const char* message, bool waitedOnBackground = false) {
    RuntimeLoadResult result;
    result.status = Status(StatusCode::Cancelled, message);
    result.waited_on_background_provider_call = waitedOnBackground;
    return result;
}

// NaN needs its own test because it fails both comparisons and would otherwise pass through
// unchanged. For example, NaN and -0.2 become 0.0, and 1.7 becomes 1.0.
double ClampedProgress(double fraction) {
    if (std::isnan(fraction) || fraction < 0.0) return 0.0;
    if (fraction > 1.0) return 1.0;
    return fraction;
}

// An exception from the caller's callback must not escape the wait loop, which would skip the
// waiter count's decrement; it is turned into a request to give up instead.
bool CallbackSaysGoOn(const RuntimeLoadProgress& progress, RuntimeLoadPhase phase, double fraction) {
    try {
        return progress(phase, fraction);
    } catch (...) {
        return false;
    }
}

}  // namespace

// All shared state lives here, behind the public class's pointer, so the worker's captured this
// stays valid when the public object is moved.
struct RuntimeLoadCoordinator::Impl {
    // One load shared by every request that joins it. The map, the queue, active and each waiter
    // hold it by shared_ptr, so it can leave the map while others still read its outcome.
    struct Flight {
        // Fixed at creation.
        std::string key;
        RuntimeLoadOperation operation;
        RuntimeLoadPublication publish;
        // Tells how the flight was first requested and does not change on promotion. The warm-up
        // rule in Build and ActiveBackgroundProviderCall both depend on that origin, not on the
        // current priority.
        bool background = false;
        // The coordinator's generation at creation. A flight made at 1 stops being current once an
        // invalidation advances the counter to 2.
        uint64_t generation = 0;
        // Guarded by the coordinator's mutex (it orders the queue).
        RuntimeLoadPriority priority = RuntimeLoadPriority::Background;
        // Read without locks by the worker's cancel callback.
        std::atomic<bool> cancelled{false};

        std::mutex mutex;  // guards the fields below
        std::condition_variable changed;
        // Foreground callers inside LoadForeground for this flight. Each one adds itself in
        // FindOrCreate and removes itself exactly once, on taking the outcome or on giving up.
        int64_t waiters = 0;
        // Set when a background request wants the load: the flight then goes on even after the
        // last foreground waiter gives up. Completion clears it so that the flight can leave the
        // map.
        bool keep_alive = false;
        bool started = false;
        // Goes from false to true once and never back. Status and payload are settled in the same
        // locked section, so a reader that sees true sees the final outcome.
        bool completed = false;
        RuntimeLoadPhase phase = RuntimeLoadPhase::NotStarted;
        double progress = 0.0;
        Status status;
        std::shared_ptr<void> payload;
        std::vector<RuntimeLoadObserver> observers;
    };
    using FlightPtr = std::shared_ptr<Flight>;

    // Guarded by the coordinator's mutex, not by a flight's, so every increment happens in a
    // section that holds it.
    struct Counters {
        uint64_t accepted_background = 0;
        uint64_t accepted_foreground = 0;
        uint64_t coalesced_foreground = 0;
        uint64_t promoted_background = 0;
        uint64_t cancelled_waits = 0;
        uint64_t builds_started = 0;
        uint64_t published = 0;
        uint64_t superseded = 0;
        uint64_t late_rejected = 0;
        uint64_t failed = 0;
    };

    // Lock order: mutex before any flight's mutex; only FindOrCreate holds both.
    mutable std::mutex mutex;
    std::condition_variable work;
    // Holds at most one flight per key. It is not a cache of results: a request that finds a
    // completed flight here replaces it and loads again.
    std::map<std::string, FlightPtr> flights;
    // Foreground-priority flights first, each group in arrival order.
    std::deque<FlightPtr> queue;
    // The flight the worker has taken from the queue. It is set in the same locked section as the
    // removal, so a flight is never seen as neither queued nor active before its build.
    FlightPtr active;
    // Written under the mutex but atomic, because the worker's cancel callback reads it without a
    // lock.
    std::atomic<uint64_t> generation{1};
    bool accepting = true;
    std::atomic<bool> stopping{false};
    Counters statistics;
    std::mutex joinMutex;  // serialises joining the worker between concurrent shutdowns
    std::thread worker;

    // The thread starts in the constructor body, after every member is initialised, because
    // WorkerMain uses the mutex and the queue at once.
    Impl() {
        worker = std::thread([this] { WorkerMain(); });
    }

    // Also covers move assignment of the public class, which destroys the old Impl without calling
    // the public destructor. The worker has to be joined before the members it uses go away.
    ~Impl() { Shutdown(); }

    // Queue position of a new or promoted foreground flight: before the first background one.
    void InsertForeground(const FlightPtr& flight) {
        auto at = queue.begin();
        while (at != queue.end() && (*at)->priority != RuntimeLoadPriority::Background) ++at;
        // With F1, B1, B2 queued, a new F2 gives F1, F2, B1, B2: it passes the background flights
        // but not the earlier foreground one.
        queue.insert(at, flight);
    }

    // Returns the flight to use, or nullptr when admission is closed. The arguments come by
    // reference and are moved from only when taken: a joined flight keeps its own operation and
    // publication, and the caller's are dropped.
    FlightPtr FindOrCreate(const std::string& key, RuntimeLoadOperation& operation, RuntimeLoadPublication& publication,
                           RuntimeLoadPriority priority, bool backgroundRequest, RuntimeLoadObserver& observer,
                           bool attachAlways, bool& created, bool& promoted) {
        created = false;
        promoted = false;
        std::lock_guard<std::mutex> lock(mutex);
        // Checked under the mutex that Invalidate also takes, so no flight can enter the queue
        // after an invalidation has emptied it.
        if (stopping.load() || !accepting) return nullptr;
        const bool foreground = priority == RuntimeLoadPriority::Foreground;
        auto found = flights.find(key);
        if (found != flights.end()) {
            const FlightPtr& flight = found->second;
            std::unique_lock<std::mutex> flightLock(flight->mutex);
            bool revived = false;
            // A flight given up by its last waiter stays queued with the cancelled flag set, so
            // clearing the flag is enough to bring it back. The test against active covers the
            // short gap in which the worker has taken the flight but not yet set started; by then
            // the build may already have seen the flag.
            if (flight->cancelled.load() && !flight->started && !flight->completed && flight != active) {
                flight->cancelled.store(false);
                revived = true;
            }
            if (!flight->completed && !flight->cancelled.load()) {
                // With attachAlways false a live flight is left as it is and the observer is not
                // attached. A revived flight counts as new, so it takes the observer and is kept
                // alive in either mode.
                if (backgroundRequest && (attachAlways || revived)) {
                    flight->keep_alive = true;
                    if (observer) flight->observers.push_back(std::move(observer));
                }
                if (foreground) ++flight->waiters;
                if (foreground && flight->priority == RuntimeLoadPriority::Background && !flight->started) {
                    flight->priority = RuntimeLoadPriority::Foreground;
                    // Promotion moves the flight within the queue. With F1, B1, B2 queued,
                    // promoting B2 gives F1, B2, B1. The loop must end after the erase, which
                    // invalidates its iterator.
                    for (auto it = queue.begin(); it != queue.end(); ++it) {
                        if (*it == flight) {
                            queue.erase(it);
                            InsertForeground(flight);
                            break;
                        }
                    }
                    promoted = true;
                }
                created = revived;
                return flight;
            }
            // Completed, or cancelled past reviving: a fresh flight replaces it.
        }
        auto flight = std::make_shared<Flight>();
        flight->key = key;
        flight->operation = std::move(operation);
        flight->publish = std::move(publication);
        flight->priority = priority;
        flight->background = backgroundRequest;
        // A new flight starts with exactly one reason to live: keep_alive for a background
        // request, or one waiter for a foreground one. Without either, nothing would hold off its
        // removal from the map.
        flight->keep_alive = backgroundRequest;
        flight->generation = generation.load();
        flight->waiters = foreground ? 1 : 0;
        if (observer) flight->observers.push_back(std::move(observer));
        // Replaces a finished or abandoned flight of the same key. Callers still attached to the
        // old one keep it through their own pointers.
        flights[key] = flight;
        if (foreground) {
            InsertForeground(flight);
        } else {
            queue.push_back(flight);
        }
        created = true;
        // Only a new flight needs the wake-up; a revived or promoted one was already in the queue,
        // so the worker is not asleep on an empty queue.
        work.notify_one();
        return flight;
    }

    // Compares the pointer as well as the key, because a newer flight may have taken the key in
    // the meantime and must stay findable. Calling it twice for one flight does no harm.
    void EraseIfCurrent(const FlightPtr& flight) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = flights.find(flight->key);
        if (found != flights.end() && found->second == flight) flights.erase(found);
    }

    // Looks at whatever the worker is running, which may be a different flight from the one the
    // caller waits for. It copies the pointer and drops the coordinator's mutex before locking the
    // flight, so the two locks are not nested.
    bool ActiveBackgroundProviderCall() const {
        FlightPtr current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = active;
        }
        if (!current || !current->background) return false;
        std::lock_guard<std::mutex> lock(current->mutex);
        return current->started && current->phase == RuntimeLoadPhase::CreatingSessions;
    }

    // Observers run in attachment order; a failing one does not keep the others from being told.
    void NotifyBackgroundCompletions(const FlightPtr& flight) {
        std::vector<RuntimeLoadObserver> observers;
        RuntimeLoadResult result;
        {
            std::lock_guard<std::mutex> lock(flight->mutex);
            // Swapping the list out under the lock makes each observer run once, even though both
            // CompleteInvalidated and Build call this for a running flight that is invalidated. No
            // observer can join later, since FindOrCreate attaches none to a completed flight.
            observers.swap(flight->observers);
            result.status = flight->status;
            result.payload = flight->payload;
            result.phase = flight->phase;
            result.progress = flight->progress;
        }
        // Runs with no lock of the coordinator or the flight held, so an observer may queue
        // another load.
        for (const RuntimeLoadObserver& observer : observers) {
            if (!observer) continue;
            try {
                observer(result);
            } catch (...) {
            }
        }
    }

    void CompleteInvalidated(const FlightPtr& flight, const char* message) {
        // Set before completion so that a build in progress sees the request to stop at its next
        // cancel check.
        flight->cancelled.store(true);
        {
            std::lock_guard<std::mutex> lock(flight->mutex);
            // The build finished first: its outcome stands, and Build tells the observers itself.
            if (flight->completed) return;
            flight->completed = true;
            flight->keep_alive = false;
            flight->status = Status(StatusCode::Cancelled, message);
            flight->payload.reset();
        }
        flight->changed.notify_all();
        NotifyBackgroundCompletions(flight);
    }

    void Invalidate(const char* message) {
        std::vector<FlightPtr> unwanted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Nothing sets this back to true, so one invalidation closes this coordinator to new
            // flights for the rest of its life.
            accepting = false;
            generation.fetch_add(1);
            try {
                unwanted.reserve(queue.size() + 1);
            } catch (...) {
                return;
            }
            for (FlightPtr& flight : queue) unwanted.push_back(std::move(flight));
            queue.clear();
            // Copied rather than moved: the worker is still building this flight and clears active
            // itself when Build ends.
            if (active) unwanted.push_back(active);
        }
        // Done after the mutex is released, because completing a flight takes the flight's lock
        // and runs observers.
        for (const FlightPtr& flight : unwanted) CompleteInvalidated(flight, message);
    }

    void InvalidateForPressure() {
        Invalidate(kInvalidatedByPressure);
        work.notify_all();
    }

    void Shutdown() {
        // Only the first shutdown invalidates. Since Invalidate takes the mutex after stopping is
        // set, the worker either sees the flag when it tests its wait condition or is already
        // waiting when the notification comes.
        if (!stopping.exchange(true)) Invalidate(kStopped);
        work.notify_all();
        std::lock_guard<std::mutex> lock(joinMutex);
        // A thread cannot join itself, so a shutdown started by an observer on the worker returns
        // without waiting. A second shutdown finds the thread no longer joinable.
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            try {
                worker.join();
            } catch (...) {
            }
        }
    }

    // None covers a build that returned Cancelled and one that returned Ok without a payload;
    // neither adds to a counter. LateRejected means that a payload arrived after the flight had
    // stopped being current.
    enum class Outcome { None, Published, Superseded, LateRejected, Failed };

    void WorkerMain() {
        while (true) {
            FlightPtr flight;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Stopping wakes the worker too, but it leaves only when the queue is empty.
                work.wait(lock, [&] { return stopping.load() || !queue.empty(); });
                if (queue.empty()) return;  // stopping with nothing left
                flight = std::move(queue.front());
                queue.pop_front();
                active = flight;
                ++statistics.builds_started;
            }
            {
                std::lock_guard<std::mutex> lock(flight->mutex);
                flight->started = true;
            }
            Build(flight);
        }
    }

    void Build(const FlightPtr& flight) {
        Flight* f = flight.get();
        // Takes no lock, so an operation may poll it often. It captures a raw pointer, and
        // progress captures this local by reference: both are valid only until Build returns, and
        // an operation must not keep them.
        RuntimeLoadCancel cancel = [this, f] {
            return stopping.load() || f->cancelled.load() || f->generation != generation.load();
        };
        RuntimeLoadProgress progress = [f, &cancel](RuntimeLoadPhase phase, double fraction) {
            if (cancel()) return false;
            {
                std::lock_guard<std::mutex> lock(f->mutex);
                // A background flight that a render waits for skips its warm-up: the render
                // needs the sessions, not a warmed decoder.
                if (f->completed || (phase == RuntimeLoadPhase::WarmingUp && f->background && f->waiters > 0)) {
                    return false;
                }
                f->phase = phase;
                f->progress = ClampedProgress(fraction);
            }
            f->changed.notify_all();
            return true;
        };

        // The operation runs with no lock held, so requests can join the flight and an
        // invalidation can complete it meanwhile. An exception becomes an Internal status with no
        // payload, which keeps the worker thread alive.
        RuntimeLoadBuildResult built;
        if (!f->operation) {
            built.status = Status(StatusCode::Internal, kEmptyOperation);
        } else {
            try {
                built = f->operation(cancel, progress);
            } catch (...) {
                built = RuntimeLoadBuildResult{Status(StatusCode::Internal, kOperationThrew), nullptr};
            }
        }

        Outcome outcome = Outcome::None;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Evaluated again under the mutex, since an answer taken earlier could be outdated by
            // an invalidation just before the publication.
            const bool current = !stopping.load() && !f->cancelled.load() && f->generation == generation.load();
            if (built.status.code == StatusCode::Cancelled) {
                outcome = Outcome::None;
            } else if (built.status.code != StatusCode::Ok) {
                outcome = Outcome::Failed;
                ++statistics.failed;
            } else if (built.payload && current) {
                // Published under this mutex, which invalidation also takes: a publication and an
                // invalidation never interleave.
                bool accepted = true;
                // Without a publication function the payload counts as accepted and is simply
                // handed to the waiters. A refusal or an exception makes the flight Superseded,
                // and its payload is not handed out.
                if (f->publish) {
                    try {
                        accepted = f->publish(built.payload);
                    } catch (...) {
                        accepted = false;
                    }
                }
                outcome = accepted ? Outcome::Published : Outcome::Superseded;
                ++(accepted ? statistics.published : statistics.superseded);
            } else if (built.payload) {
                outcome = Outcome::LateRejected;
                ++statistics.late_rejected;
            }
        }

        {
            std::lock_guard<std::mutex> lock(f->mutex);
            f->keep_alive = false;
            f->started = false;
            // An invalidation may have completed the flight during the build; its status and
            // message then stay, and waiters may already have read them.
            if (!f->completed) {
                f->completed = true;
                f->phase = RuntimeLoadPhase::Finished;
                if (outcome == Outcome::Published) {
                    f->progress = 1.0;
                    f->status = Status::Success();
                    f->payload = built.payload;
                } else if (outcome == Outcome::Superseded) {
                    f->status = Status(StatusCode::Cancelled, kLostRace);
                } else if (outcome == Outcome::LateRejected || cancel()) {
                    f->status = Status(StatusCode::Cancelled, kInvalidatedBeforePublication);
                } else {
                    f->status = built.status;
                }
            }
        }
        f->changed.notify_all();
        NotifyBackgroundCompletions(flight);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (active == flight) active.reset();
        }
        bool erase = false;
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            // If waiters remain, the last of them removes the flight from the map after reading
            // the outcome; otherwise this is the place that does it.
            erase = f->waiters == 0 && !f->keep_alive;
        }
        if (erase) EraseIfCurrent(flight);
        // An unpublished payload is released here, before the next flight starts.
        built.payload.reset();
    }

    RuntimeLoadResult LoadForeground(std::string key, RuntimeLoadOperation operation,
                                     RuntimeLoadPublication publication, const RuntimeLoadCancel& cancel,
                                     const RuntimeLoadProgress& progress) {
        bool created = false;
        bool promoted = false;
        RuntimeLoadObserver none;
        FlightPtr flight = FindOrCreate(key, operation, publication, RuntimeLoadPriority::Foreground, false, none,
                                        false, created, promoted);
        if (!flight) return Refusal(kAdmissionClosed);
        {
            // A separate locked section from the one in FindOrCreate, so a snapshot taken in
            // between can show the flight as building before it is counted as accepted.
            std::lock_guard<std::mutex> lock(mutex);
            ++(created ? statistics.accepted_foreground : statistics.coalesced_foreground);
            if (promoted) ++statistics.promoted_background;
        }
        bool waitedOnBackground = false;
        while (true) {
            RuntimeLoadPhase phase;
            double fraction;
            {
                std::unique_lock<std::mutex> lock(flight->mutex);
                // Tested before each wait, so a flight that finished between two polls returns its
                // outcome without another callback.
                if (flight->completed) {
                    RuntimeLoadResult result{flight->status, flight->payload, waitedOnBackground, flight->phase,
                                             flight->progress};
                    if (flight->waiters > 0) --flight->waiters;
                    const bool erase = flight->waiters == 0 && !flight->keep_alive;
                    // The flight's lock must go before EraseIfCurrent takes the coordinator's
                    // mutex; the opposite nesting would break the lock order and could deadlock
                    // with FindOrCreate.
                    lock.unlock();
                    if (erase) EraseIfCurrent(flight);
                    return result;
                }
                phase = flight->phase;
                fraction = flight->progress;
                // Only completion ends the wait early. A progress change also wakes it, but the
                // condition sends it back to sleep, so callers see progress at the pace of the
                // slices.
                flight->changed.wait_for(lock, kWaitSlice, [&] { return flight->completed; });
            }
            // Once true it stays true for this wait, even if the worker moves on. The callbacks
            // after it run without locks, so a slow one delays only this caller.
            waitedOnBackground = waitedOnBackground || ActiveBackgroundProviderCall();
            const bool giveUp = (progress && !CallbackSaysGoOn(progress, phase, fraction)) || CancelRequested(cancel);
            if (!giveUp) continue;
            {
                std::lock_guard<std::mutex> lock(flight->mutex);
                if (flight->completed) continue;  // the outcome beats the give-up
                if (flight->waiters > 0) --flight->waiters;
                // Only the last waiter cancels. With two waiters, the first to leave takes the
                // count to 1 and the load goes on; the second takes it to 0, and the flag stops
                // the build unless a background request keeps it alive.
                if (flight->waiters == 0 && !flight->keep_alive) flight->cancelled.store(true);
            }
            flight->changed.notify_all();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++statistics.cancelled_waits;
            }
            return Refusal(kWaiterCancelled, waitedOnBackground);
        }
    }

    RuntimeLoadCoordinatorStatistics Statistics() const {
        RuntimeLoadCoordinatorStatistics out;
        try {
            // One lock around all the copies gives counters that belong to the same moment.
            std::lock_guard<std::mutex> lock(mutex);
            out.accepted_background = statistics.accepted_background;
            out.accepted_foreground = statistics.accepted_foreground;
            out.coalesced_foreground = statistics.coalesced_foreground;
            out.promoted_background = statistics.promoted_background;
            out.cancelled_waits = statistics.cancelled_waits;
            out.builds_started = statistics.builds_started;
            out.published = statistics.published;
            out.superseded = statistics.superseded;
            out.late_rejected = statistics.late_rejected;
            out.failed = statistics.failed;
            out.generation = generation.load();
            out.building = static_cast<bool>(active);
            out.stopped = stopping.load();
        } catch (...) {
            return RuntimeLoadCoordinatorStatistics();
        }
        return out;
    }

    // Background requests: the flight, and whether this call created (or revived) it.
    FlightPtr QueueBackground(std::string key, RuntimeLoadOperation operation, RuntimeLoadPublication publication,
                              RuntimeLoadObserver observer, bool attachAlways, bool& created) {
        bool promoted = false;
        FlightPtr flight = FindOrCreate(key, operation, publication, RuntimeLoadPriority::Background, true, observer,
                                        attachAlways, created, promoted);
        // A request that joined a live flight is not counted here.
        if (flight && created) {
            std::lock_guard<std::mutex> lock(mutex);
            ++statistics.accepted_background;
        }
        return flight;
    }
};

RuntimeLoadCoordinator::RuntimeLoadCoordinator() : impl_(std::make_unique<Impl>()) {}

RuntimeLoadCoordinator::~RuntimeLoadCoordinator() {
    if (impl_) impl_->Shutdown();
}

// Defaulted here, where Impl is a complete type, because the unique_ptr needs that to destroy it.
// A moved-from coordinator has no Impl, which is why each public method tests the pointer and
// refuses.
RuntimeLoadCoordinator::RuntimeLoadCoordinator(RuntimeLoadCoordinator&&) noexcept = default;
RuntimeLoadCoordinator& RuntimeLoadCoordinator::operator=(RuntimeLoadCoordinator&&) noexcept = default;

RuntimeLoadResult RuntimeLoadCoordinator::LoadForeground(std::string key, RuntimeLoadOperation operation,
                                                         RuntimeLoadPublication publication, RuntimeLoadCancel cancel,
                                                         RuntimeLoadProgress progress) {
    if (!impl_) return Refusal(kUnavailable);
    return impl_->LoadForeground(std::move(key), std::move(operation), std::move(publication), cancel, progress);
}

bool RuntimeLoadCoordinator::QueueBackground(std::string key, RuntimeLoadOperation operation,
                                             RuntimeLoadPublication publication) {
    if (!impl_) return false;
    bool created = false;
    // The empty observer is not stored, but a joined foreground flight is still kept alive to its
    // end.
    impl_->QueueBackground(std::move(key), std::move(operation), std::move(publication), {}, true, created);
    return created;
}

bool RuntimeLoadCoordinator::QueueBackgroundObserved(std::string key, RuntimeLoadOperation operation,
                                                     RuntimeLoadPublication publication, RuntimeLoadObserver observer) {
    if (!impl_) return false;
    bool created = false;
    // True also for a flight that already existed, since the observer is attached to it as well.
    return impl_->QueueBackground(std::move(key), std::move(operation), std::move(publication), std::move(observer),
                                  true, created) != nullptr;
}

uint8_t RuntimeLoadCoordinator::QueueBackgroundObservedIfNew(std::string key, RuntimeLoadOperation operation,
                                                             RuntimeLoadPublication publication,
                                                             RuntimeLoadObserver observer) {
    if (!impl_) return 0;
    bool created = false;
    auto flight = impl_->QueueBackground(std::move(key), std::move(operation), std::move(publication),
                                         std::move(observer), false, created);
    if (!flight) return 0;
    // After 2 the observer will not be called, so the caller must not wait for it.
    return created ? 1 : 2;
}

void RuntimeLoadCoordinator::InvalidateForPressure() {
    if (impl_) impl_->InvalidateForPressure();
}

void RuntimeLoadCoordinator::Shutdown() {
    if (impl_) impl_->Shutdown();
}

RuntimeLoadCoordinatorStatistics RuntimeLoadCoordinator::Statistics() const {
    if (!impl_) return RuntimeLoadCoordinatorStatistics();
    return impl_->Statistics();
}

}  // namespace velmora::inference
