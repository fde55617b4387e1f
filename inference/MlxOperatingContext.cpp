/*
 * Takes snapshots of memory, power and thermal facts, shares them for up to one second, and later
 * tells how old a snapshot has become. Current returns the cached snapshot while it is young
 * enough; otherwise one thread runs the queries outside the mutex while other callers wait for its
 * result. A memory-pressure invalidation drops the cached snapshot and advances an epoch, so a
 * capture that was already running is discarded and repeated. Observe judges a snapshot by age and
 * completeness alone and does not consult the cache or the epoch. The free functions at the end
 * share one process-wide cache.
 */
#include "inference/MlxOperatingContext.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "install/MachineIdentity.h"

namespace velmora::inference {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr int64_t kReuseWindowNs = 1000000000;
// The longest age that still truncates to 1000 ms: 1,000,999,999 ns reports as 1000 and is valid,
// 1,001,000,000 ns reports as 1001 and is stale.
constexpr int64_t kValidObservationNs = 1000999999;

// This platform has no power-source or process-information service: these facts are unknown,
// which leaves every platform snapshot incomplete.
MlxPowerSource PlatformPowerSource() { return MlxPowerSource::Unknown; }
bool PlatformLowPowerMode() { return false; }
MlxThermalState PlatformThermalState() { return MlxThermalState::Unknown; }

// Signed: negative when to lies before from, which Current and Observe both handle.
int64_t NanosecondsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

}  // namespace

const char* MlxPowerSourceName(MlxPowerSource value) noexcept {
    switch (value) {
        case MlxPowerSource::Unknown: return "unknown";
        case MlxPowerSource::External: return "ac";
        case MlxPowerSource::Battery: return "battery";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

const char* MlxThermalStateName(MlxThermalState value) noexcept {
    switch (value) {
        case MlxThermalState::Unknown: return "unknown";
        case MlxThermalState::Nominal: return "nominal";
        case MlxThermalState::Fair: return "fair";
        case MlxThermalState::Serious: return "serious";
        case MlxThermalState::Critical: return "critical";
    }
    return "unknown";
}

const char* MlxOperatingContextFreshnessName(MlxOperatingContextFreshness value) noexcept {
    switch (value) {
        case MlxOperatingContextFreshness::Unknown: return "unknown";
        case MlxOperatingContextFreshness::Valid: return "valid";
        case MlxOperatingContextFreshness::Stale: return "stale";
    }
    return "unknown";
}

// Coarsens a byte count so that small changes in free memory do not alter the identity. Zero bytes
// has bucket 0 to itself, upper bounds are inclusive, and anything above 64 GiB is 9. For example,
// 9 GiB and 12 GiB both pass the bound of 8 and stop at 12, giving bucket 4.
uint8_t MlxMemoryBucket(uint64_t bytes) noexcept {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    if (bytes == 0) return 0;
    constexpr uint64_t kBounds[] = {4, 6, 8, 12, 16, 24, 32, 64};
    for (uint8_t i = 0; i < 8; ++i) {
        if (bytes <= kBounds[i] * kGiB) return static_cast<uint8_t>(i + 1);
    }
    return 9;
}

// Hashes the facts only. Capture time, epoch and sequence stay out, so two captures that found the
// same conditions share an identity. The result depends on the byte order and on the numeric enum
// values, so changing either changes the identities.
uint64_t MlxOperatingContextIdentity(const MlxOperatingContextSnapshot& s) noexcept {
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t state = 0x14650fb0739d0383ull;
    const uint8_t bytes[5] = {MlxMemoryBucket(s.available_memory_bytes), static_cast<uint8_t>(s.power_source),
                              static_cast<uint8_t>(s.low_power_mode ? 1 : 0), static_cast<uint8_t>(s.thermal_state),
                              static_cast<uint8_t>(s.complete ? 1 : 0)};
    for (uint8_t b : bytes) state = (state ^ b) * kPrime;
    // Zero is never returned as an identity.
    return state == 0 ? 1 : state;
}

class MlxOperatingContextCache::Impl {
public:
    Impl(MlxOperatingContextQueries q, MlxOperatingContextClock c) : queries(std::move(q)), clock(std::move(c)) {
        if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    }

    // Runs without the mutex, so a supplied clock must tolerate concurrent calls. If it throws,
    // the steady clock stands in.
    TimePoint Now() const {
        try {
            return clock();
        } catch (...) {
            return std::chrono::steady_clock::now();
        }
    }

    // Runs the queries with no lock held. The snapshot carries the time read before them, so slow
    // queries count towards its age.
    MlxOperatingContextSnapshot Capture(TimePoint now, uint64_t epoch) {
        MlxOperatingContextSnapshot s;
        s.captured_at = now;
        s.pressure_epoch = epoch;
        captures.fetch_add(1, std::memory_order_relaxed);
        bool answered = true;
        // A missing query is not counted; one that throws is, because the counter moves first.
        // Either way the snapshot ends up incomplete, which keeps a low-power value of false after
        // a failure from passing as a real answer.
        auto ask = [&](const auto& query, std::atomic<uint64_t>& counter, auto& field) {
            if (!query) {
                answered = false;
                return;
            }
            counter.fetch_add(1, std::memory_order_relaxed);
            try {
                field = query();
            } catch (...) {
                field = {};
                answered = false;
            }
        };
        ask(queries.available_memory_bytes, memoryQueries, s.available_memory_bytes);
        ask(queries.power_source, powerQueries, s.power_source);
        ask(queries.low_power_mode, lowPowerQueries, s.low_power_mode);
        ask(queries.thermal_state, thermalQueries, s.thermal_state);
        s.complete = answered && s.available_memory_bytes != 0 && s.power_source != MlxPowerSource::Unknown &&
                     s.thermal_state != MlxThermalState::Unknown;
        // Must follow the assignment of complete, which is one of the hashed bytes.
        s.identity = MlxOperatingContextIdentity(s);
        return s;
    }

    MlxOperatingContextSnapshot Current() {
        while (true) {
            const TimePoint now = Now();
            std::unique_lock<std::mutex> lock(mutex);
            if (cached) {
                // A cached snapshot can be newer than now, because the clock is read before the
                // lock is taken. A negative age counts as a miss, as does exactly one second.
                const int64_t age = NanosecondsBetween(cached->captured_at, now);
                if (age >= 0 && age < kReuseWindowNs) return *cached;
            }
            if (captureInFlight) {
                changed.wait(lock, [this] { return !captureInFlight; });
                // Starts over with a new clock reading, since the finished capture may have failed
                // or been invalidated.
                continue;
            }
            captureInFlight = true;
            const uint64_t epoch = pressureEpoch;
            lock.unlock();

            std::optional<MlxOperatingContextSnapshot> fresh;
            try {
                fresh = Capture(now, epoch);
            } catch (...) {
            }

            lock.lock();
            // An unchanged epoch proves that no invalidation came in while the lock was released.
            // Otherwise the facts may predate the pressure event and are not published.
            if (fresh && pressureEpoch == epoch) {
                fresh->capture_sequence = ++publishedCaptures;
                cached = *fresh;
            }
            // Cleared after a failure too, before the throw below; otherwise the waiting threads
            // would never wake and no later capture could start.
            captureInFlight = false;
            lock.unlock();
            changed.notify_all();
            if (!fresh) throw std::runtime_error("operating context capture failed");

            lock.lock();
            if (cached && cached->capture_sequence == fresh->capture_sequence) return *cached;
            // An invalidation arrived during the capture (nothing was published), or another
            // capture replaced it: start again.
        }
    }

    MlxOperatingContextQueries queries;
    MlxOperatingContextClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    // The mutex guards this and the next three fields; the atomic counters below are updated
    // without it.
    std::optional<MlxOperatingContextSnapshot> cached;
    bool captureInFlight = false;
    uint64_t pressureEpoch = 0;
    uint64_t publishedCaptures = 0;
    std::atomic<uint64_t> captures{0};
    std::atomic<uint64_t> memoryQueries{0};
    std::atomic<uint64_t> powerQueries{0};
    std::atomic<uint64_t> lowPowerQueries{0};
    std::atomic<uint64_t> thermalQueries{0};
    std::atomic<uint64_t> pressureInvalidations{0};
};

MlxOperatingContextCache::MlxOperatingContextCache(MlxOperatingContextQueries queries, MlxOperatingContextClock clock)
    : impl_(std::make_unique<Impl>(std::move(queries), std::move(clock))) {}

MlxOperatingContextCache::~MlxOperatingContextCache() = default;
// A moved-from cache has no Impl, which is why the public methods test impl_ first.
MlxOperatingContextCache::MlxOperatingContextCache(MlxOperatingContextCache&&) noexcept = default;
MlxOperatingContextCache& MlxOperatingContextCache::operator=(MlxOperatingContextCache&&) noexcept = default;

// Never lets a failure out: the caller gets a default snapshot instead.
MlxOperatingContextSnapshot MlxOperatingContextCache::Current() {
    if (!impl_) return {};
    try {
        return impl_->Current();
    } catch (...) {
        return {};
    }
}

// An incomplete snapshot gets an age but its state keeps the default.
MlxOperatingContextObservation MlxOperatingContextCache::Observe(const MlxOperatingContextSnapshot& snapshot) const {
    MlxOperatingContextObservation observation;
    observation.snapshot = snapshot;
    if (!impl_) return observation;
    const int64_t d = NanosecondsBetween(snapshot.captured_at, impl_->Now());
    if (d > 0) {
        observation.age_ms = static_cast<uint64_t>(d) / 1000000u;
        if (snapshot.complete) {
            observation.state =
                d <= kValidObservationNs ? MlxOperatingContextFreshness::Valid : MlxOperatingContextFreshness::Stale;
        }
    } else if (snapshot.complete) {
        // A snapshot stamped at or after the present counts as new, and its age keeps the default.
        observation.state = MlxOperatingContextFreshness::Valid;
    }
    return observation;
}

// Epoch and cached snapshot change under one lock, so a running capture sees both or neither. No
// notification is needed, because waiters wait only for the capture to end.
void MlxOperatingContextCache::InvalidateForMemoryPressure() {
    if (!impl_) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        ++impl_->pressureEpoch;
        impl_->cached.reset();
    }
    impl_->pressureInvalidations.fetch_add(1, std::memory_order_relaxed);
}

// The counters are read one by one, so under concurrent use they need not describe a single
// moment. Published snapshots can lag behind captures, since discarded ones are not numbered.
MlxOperatingContextStatistics MlxOperatingContextCache::Statistics() const {
    MlxOperatingContextStatistics s;
    if (!impl_) return s;
    s.captures = impl_->captures.load(std::memory_order_relaxed);
    s.available_memory_queries = impl_->memoryQueries.load(std::memory_order_relaxed);
    s.power_source_queries = impl_->powerQueries.load(std::memory_order_relaxed);
    s.low_power_queries = impl_->lowPowerQueries.load(std::memory_order_relaxed);
    s.thermal_queries = impl_->thermalQueries.load(std::memory_order_relaxed);
    s.pressure_invalidations = impl_->pressureInvalidations.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    s.published_snapshots = impl_->publishedCaptures;
    return s;
}

namespace {

// Built on first use, which the language makes safe across threads. The empty clock selects the
// steady clock.
MlxOperatingContextCache& OperatingContextCache() {
    static MlxOperatingContextCache cache(
        MlxOperatingContextQueries{[] { return velmora::AvailableMemoryBytes(); }, PlatformPowerSource,
                                   PlatformLowPowerMode, PlatformThermalState},
        MlxOperatingContextClock{});
    return cache;
}

}  // namespace

MlxOperatingContextSnapshot CurrentMlxOperatingContext() { return OperatingContextCache().Current(); }

MlxOperatingContextObservation ObserveMlxOperatingContext(const MlxOperatingContextSnapshot& snapshot) {
    return OperatingContextCache().Observe(snapshot);
}

void InvalidateMlxOperatingContextForMemoryPressure() { OperatingContextCache().InvalidateForMemoryPressure(); }

}  // namespace velmora::inference
