#pragma once

// Turns the stream of a user's parameter changes into a few summary lines: at most one ordinary
// line per 251 ms window while one parameter is edited, and one terminal line when the run ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct UserEditDiagnosticRecord {
    std::string text;       // without a newline
    bool terminal = false;  // write with WriteDiagnosticTerminalLine
};

class UserEditDiagnosticCoalescer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An empty clock reads the steady clock.
    explicit UserEditDiagnosticCoalescer(Clock clock = {});

    // The lines to write for this change, in order: none, one, or a parameter-switch line of the
    // previous run followed by the first line of the new one.
    std::vector<UserEditDiagnosticRecord> ObserveChange(std::string_view name, uint64_t generation,
                                                        bool fullQualityPreview);

    // Ends the open run with `trigger`; nothing when no run is open.
    std::optional<UserEditDiagnosticRecord> End(std::string_view trigger);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    UserEditDiagnosticRecord FormatLocked(std::string_view trigger, TimePoint now, bool terminal) const;
    UserEditDiagnosticRecord EndLocked(std::string_view trigger, TimePoint now);

    Clock clock_;
    std::mutex mutex_;
    std::string parameterName_;
    uint64_t generation_ = 0;
    uint64_t suppressedTicks_ = 0;
    bool fullQualityPreview_ = false;
    bool runOpen_ = false;
    bool windowOpen_ = false;
    TimePoint runStart_{};
    TimePoint lastLine_{};
};

}  // namespace velmora
