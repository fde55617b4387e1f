#pragma once

// Helpers with which the UHD detail stages fill and hand over their diagnostics records. Not part of
// the library's public interface: only files of detail/ include this.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "detail/UhdTemporalDiagnostics.h"

namespace velmora::uhd_diagnostics {

inline constexpr std::size_t kRejectedNeighborListLimit = 240;

// Milliseconds of a clock interval, from whole nanoseconds.
template <typename Duration>
double ElapsedMilliseconds(Duration elapsed) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0;
}

// Counts a turned-away neighbour and appends "offset:reason" to the capped list. The count always
// grows; the list stops growing once it is full and is cut to its limit.
inline void RecordRejectedNeighbor(UhdDetailTemporalDiagnostics& diagnostics, int offset, std::string_view reason) {
    ++diagnostics.rejected_neighbors;
    std::string& list = diagnostics.rejected_neighbor_list;
    if (list.size() > kRejectedNeighborListLimit - 1) return;
    if (!list.empty()) list += "; ";
    list += std::to_string(offset);
    list += ':';
    list += reason;
    if (list.size() > kRejectedNeighborListLimit) list.resize(kRejectedNeighborListLimit);
}

// Hands a stage's local record to its caller on every exit, an exception included: stamps total_ms
// with the time since `start`, then replaces the caller's record (when there is one) with a copy.
// Construct it right after taking the start time and after the local record, so that it runs last.
template <typename Record, typename Clock = std::chrono::steady_clock>
class ScopedDiagnosticsPublisher {
public:
    ScopedDiagnosticsPublisher(Record* local, Record* caller, typename Clock::time_point start) noexcept
        : local_(local), caller_(caller), start_(start) {}
    ScopedDiagnosticsPublisher(const ScopedDiagnosticsPublisher&) = delete;
    ScopedDiagnosticsPublisher& operator=(const ScopedDiagnosticsPublisher&) = delete;

    ~ScopedDiagnosticsPublisher() {
        local_->total_ms = ElapsedMilliseconds(Clock::now() - start_);
        if (caller_ == nullptr) return;
        try {
            *caller_ = *local_;
        } catch (...) {
            // Copying the texts failed (out of memory). The local record is not read after this guard,
            // so hand it over by move, which cannot fail, rather than leave the caller's half-written.
            *caller_ = std::move(*local_);
        }
    }

private:
    Record* local_;
    Record* caller_;
    typename Clock::time_point start_;
};

}  // namespace velmora::uhd_diagnostics
