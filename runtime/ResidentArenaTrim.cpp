/*
 * Runs one trim pass after a spell without new schedules. ScheduleResidentArenaTrim sets the
 * deadline, marks it pending and wakes the worker, which it starts when there is none; the worker
 * loop sleeps until the deadline, starts over when a newer generation appears, and otherwise runs
 * the pass with the mutex released. Scheduling, worker and test seams meet in one
 * ArenaTrimWorkerState under its mutex.
 */
#include "runtime/ResidentArenaTrim.h"

#include <atomic>
#include <string>

#include "runtime/NativeRuntimeTextInternal.h"
#include "runtime/RuntimeAdmissionInternal.h"
#include "runtime/RuntimeDiagnostics.h"

namespace velmora::native::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The caller holds state.mutex, because a test may install or step manualNow from another thread.
Clock::time_point Now(const detail::ArenaTrimWorkerState& state) {
    return state.manualNow ? *state.manualNow : Clock::now();
}

// One wait of the worker: until woken, or until deadline when one is given and the steady clock
// drives the worker. Under a manual clock only a wake ends it.
void WorkerWait(detail::ArenaTrimWorkerState& state, std::unique_lock<std::mutex>& lock,
                const Clock::time_point* deadline) {
    // Counted under the mutex just before the wait gives it up, so a changed count means the
    // worker has finished its previous step.
    ++state.waitEntries;
    state.workerWaiting.notify_all();
    if (deadline != nullptr && !state.manualNow) {
        state.wake.wait_until(lock, *deadline);
    } else {
        state.wake.wait(lock);
    }
}

// Enters and leaves with lock held but runs the pass without it, so a schedule made meanwhile does
// not wait for the trim.
void RunPass(detail::ArenaTrimWorkerState& state, std::unique_lock<std::mutex>& lock) {
    std::function<uint64_t()> pass = state.passOverride;
    lock.unlock();
    try {
        const Clock::time_point started = [&] {
            std::lock_guard<std::mutex> relock(state.mutex);
            return Now(state);
        }();
        const uint64_t trimmed = pass ? pass() : TrimResidentDeviceArenas();
        if (trimmed > 0) {
            Clock::time_point finished;
            {
                std::lock_guard<std::mutex> relock(state.mutex);
                finished = Now(state);
            }
            const double elapsedMs =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started).count()) /
                1000000.0;
            inference::WriteRuntimeDiagnosticLine("runtime arena trim after idle runtimes=" + std::to_string(trimmed) +
                                                  " elapsed_ms=" + detail::FixedSix(elapsedMs));
        }
    } catch (...) {
        // A failed pass leaves the runtimes as they were; the next idle period tries again.
    }
    lock.lock();
}

void ArenaTrimWorkerLoop() {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping) {
        if (!state.pending) {
            WorkerWait(state, lock, nullptr);
            continue;
        }
        const Clock::time_point deadline = state.deadline;
        // Detects a newer schedule: armed at 0 s, the deadline is 10 s; a schedule at 4 s raises
        // the generation and moves it to 14 s, so the worker starts over and trims at 14 s.
        const uint64_t generation = state.generation;
        bool restart = false;
        while (Now(state) < deadline) {
            if (state.stopping || state.generation != generation) {
                restart = true;  // a newer schedule moved the deadline, or the worker must stop
                break;
            }
            WorkerWait(state, lock, &deadline);
        }
        if (restart || state.stopping || state.generation != generation) continue;
        if (!state.pending || Now(state) < state.deadline) continue;
        // Cleared before the pass: a schedule made while the mutex is free sets it again, and
        // clearing it afterwards would lose that request.
        state.pending = false;
        RunPass(state, lock);
    }
    state.workerRunning = false;
    state.workerWaiting.notify_all();
}

}  // namespace

namespace detail {

// Destroying a std::thread that is still joinable terminates the process, so this state must
// outlive static destruction.
ArenaTrimWorkerState& ArenaTrimWorker() {
    static auto* state = new ArenaTrimWorkerState();  // never destroyed
    return *state;
}

}  // namespace detail

void ScheduleResidentArenaTrim() noexcept {
    try {
        detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopping) return;
        ++state.generation;
        state.pending = true;
        state.deadline = Now(state) + state.idleDelay;
        if (!state.thread.joinable()) {
            // The new thread blocks on the mutex held here, so workerRunning is set before its
            // loop can clear it. If the start throws, the handle stays empty and the next schedule
            // tries again.
            state.thread = std::thread(ArenaTrimWorkerLoop);
            state.workerRunning = true;
        }
        state.wake.notify_all();
    } catch (...) {
        // No trim this time; the next render schedules again.
    }
}

void InstallManualArenaTrimClockForTesting(Clock::time_point start) {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.manualNow = start;
    state.wake.notify_all();
}

void AdvanceArenaTrimClockForTesting(Clock::duration step) {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.manualNow) return;
    *state.manualNow += step;
    // Read before the mutex is given up: from 7, the worker's next wait makes it 8 and ends this
    // call. A worker that exits instead ends it through workerRunning.
    const uint64_t entries = state.waitEntries;
    state.wake.notify_all();
    if (!state.workerRunning) return;
    state.workerWaiting.wait(lock, [&] { return state.waitEntries != entries || !state.workerRunning; });
}

void RemoveManualArenaTrimClockForTesting() {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.manualNow.reset();
    // A worker in an untimed wait must wake here to go back to a timed one.
    state.wake.notify_all();
}

void SetArenaTrimPassForTesting(std::function<uint64_t()> pass) {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.passOverride = std::move(pass);
}

bool ArenaTrimWorkerStartedForTesting() {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.thread.joinable();
}

}  // namespace velmora::native::runtime
