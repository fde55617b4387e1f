#pragma once

// The process-wide adaptive preview profile database of the current user and machine. Render
// threads read statistics and record samples at any time; a writer thread persists the database to
// the per-user cache file no more often than once per debounce interval (a temporary file written
// exclusively with mode 0600, read back, then renamed over the target). Identities dispatched in
// this process (cold starts) and memory-pressure epochs live in memory only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/Status.h"
#include "inference/AdaptivePreviewPolicy.h"

namespace velmora::inference {

class AdaptivePreviewRepository {
public:
    using SaveFunction = std::function<Status(const std::filesystem::path&, const PreviewProfileDatabase&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;

    // Empty `save` means SavePreviewProfileDatabaseFile, empty `clock` the steady clock. When
    // `sleep_until` is set the writer calls it (without the lock) to wait for a debounce deadline.
    // A negative debounce counts as 0. Starts the writer thread.
    AdaptivePreviewRepository(std::filesystem::path path, SaveFunction save = {},
                              std::chrono::milliseconds debounce = std::chrono::milliseconds(251), Clock clock = {},
                              SleepUntil sleep_until = {});
    // Writes pending changes once more without waiting, then joins the writer.
    ~AdaptivePreviewRepository();

    AdaptivePreviewRepository(const AdaptivePreviewRepository&) = delete;
    AdaptivePreviewRepository& operator=(const AdaptivePreviewRepository&) = delete;

    PreviewSampleStatistics Statistics(const PreviewProfileIdentity& identity, Status* status = nullptr);
    PassivePreviewDisposition Record(const PreviewProfileIdentity& identity, const PassivePreviewSample& sample,
                                     Status* status = nullptr);
    // Raises the promotion floor of a full-tier profile.
    Status RaisePromotionFloor(const PreviewProfileIdentity& identity, uint64_t floor);
    // True the first time the identity is dispatched in this process (until Reset).
    bool MarkDispatchAndCheckCold(const PreviewProfileIdentity& identity);
    void ReportPressure(RuntimePressureSignal signal);
    // Strongest pressure reported since the caller's epoch; moves the epoch to now.
    RuntimePressureSignal PressureSince(uint64_t& epoch);
    // Forgets all profiles, dispatches and pressure, then flushes.
    Status Reset();
    // Waits until the current state is written, or until a write attempt covering it failed.
    Status Flush();
    Status LoadStatus();
    Status PersistenceStatus();
    bool HasPendingPersistence();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads the profile file; a missing file gives success and an empty database. On failure the
// database is untouched.
Status LoadPreviewProfileDatabaseFile(const std::filesystem::path& path, PreviewProfileDatabase& database);

// Writes the database to a verified temporary file and renames it over `path`.
Status SavePreviewProfileDatabaseFile(const std::filesystem::path& path, const PreviewProfileDatabase& database);

// The "adaptive_preview_status schema=2" line of one preview decision.
std::string FormatAdaptivePreviewDiagnostic(const PreviewProfileIdentity& identity,
                                            const PreviewSampleStatistics& statistics, PreviewTier selected,
                                            std::string_view decision, bool requested, PreviewTier requested_tier,
                                            bool requested_available, bool tier_fallback, bool provider_fallback,
                                            RuntimePressureSignal pressure);

// The process-wide repository, created on first use with the profile file in the user cache folder
// (a failure to find that folder is thrown to the caller and the next call tries again).
AdaptivePreviewRepository& GlobalAdaptivePreviewRepository();

// Destroys the process-wide repository (final write, writer joined); a later call of
// GlobalAdaptivePreviewRepository creates a new one.
void ShutdownGlobalAdaptivePreviewRepository();

}  // namespace velmora::inference
