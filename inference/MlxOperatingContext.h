#pragma once

// A cached picture of the machine's present condition (memory the process may still take, power
// source, low-power mode, thermal state) for the MLX decode path and the preview policy. One
// capture answers every question for just under a second, only one thread captures at a time, and
// a memory-pressure release invalidates the cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::inference {

enum class MlxPowerSource : uint8_t { Unknown = 0, External = 1, Battery = 2 };
enum class MlxThermalState : uint8_t { Unknown = 0, Nominal = 1, Fair = 2, Serious = 3, Critical = 4 };
enum class MlxOperatingContextFreshness : uint8_t { Unknown = 0, Valid = 1, Stale = 2 };

const char* MlxPowerSourceName(MlxPowerSource value) noexcept;    // "unknown", "ac", "battery"
const char* MlxThermalStateName(MlxThermalState value) noexcept;  // "unknown", "nominal", ...
const char* MlxOperatingContextFreshnessName(
    MlxOperatingContextFreshness value) noexcept;  // "unknown", "valid", "stale"

// The fact sources; any of them may be empty.
struct MlxOperatingContextQueries {
    std::function<uint64_t()> available_memory_bytes;
    std::function<MlxPowerSource()> power_source;
    std::function<bool()> low_power_mode;
    std::function<MlxThermalState()> thermal_state;
};

using MlxOperatingContextClock = std::function<std::chrono::steady_clock::time_point()>;

// All zero when no capture could be made.
struct MlxOperatingContextSnapshot {
    uint64_t available_memory_bytes = 0;
    MlxPowerSource power_source = MlxPowerSource::Unknown;
    bool low_power_mode = false;
    MlxThermalState thermal_state = MlxThermalState::Unknown;
    std::chrono::steady_clock::time_point captured_at{};
    uint64_t identity = 0;          // bucketed facts; never 0 once captured
    uint64_t capture_sequence = 0;  // 0 when the capture was never published
    uint64_t pressure_epoch = 0;
    bool complete = false;  // every query answered, and memory, power source and thermal state known
};

struct MlxOperatingContextObservation {
    MlxOperatingContextSnapshot snapshot;
    uint64_t age_ms = 0;
    MlxOperatingContextFreshness state = MlxOperatingContextFreshness::Unknown;
};

struct MlxOperatingContextStatistics {
    uint64_t captures = 0;
    uint64_t available_memory_queries = 0;
    uint64_t power_source_queries = 0;
    uint64_t low_power_queries = 0;
    uint64_t thermal_queries = 0;
    uint64_t pressure_invalidations = 0;
    uint64_t published_snapshots = 0;
};

// The memory bucket of the identity: 0 for 0 bytes, then bounds of 4, 6, 8, 12, 16, 24, 32 and
// 64 GiB (inclusive) give 1 to 8, and 9 above 64 GiB.
uint8_t MlxMemoryBucket(uint64_t bytes) noexcept;

// FNV-1a 64 over (memory bucket, power source, low-power flag, thermal state, complete flag) from a
// fixed start state; never 0.
uint64_t MlxOperatingContextIdentity(const MlxOperatingContextSnapshot& snapshot) noexcept;

class MlxOperatingContextCache {
public:
    // An empty clock means the steady clock.
    MlxOperatingContextCache(MlxOperatingContextQueries queries, MlxOperatingContextClock clock);
    ~MlxOperatingContextCache();
    MlxOperatingContextCache(MlxOperatingContextCache&&) noexcept;
    MlxOperatingContextCache& operator=(MlxOperatingContextCache&&) noexcept;

    // The cached snapshot when it is less than a second old, else a new capture. Never throws;
    // the all-zero snapshot when nothing can be captured.
    MlxOperatingContextSnapshot Current();

    // Ages a snapshot against the cache's clock.
    MlxOperatingContextObservation Observe(const MlxOperatingContextSnapshot& snapshot) const;

    // Drops the cached snapshot and advances the pressure epoch; a capture under way is discarded.
    void InvalidateForMemoryPressure();

    MlxOperatingContextStatistics Statistics() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide cache over the platform's fact sources.
MlxOperatingContextSnapshot CurrentMlxOperatingContext();
MlxOperatingContextObservation ObserveMlxOperatingContext(const MlxOperatingContextSnapshot& snapshot);
void InvalidateMlxOperatingContextForMemoryPressure();

}  // namespace velmora::inference
