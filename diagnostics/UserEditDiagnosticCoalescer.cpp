/*
 * Tracks one run of edits to one parameter and decides under a mutex which changes yield a line
 * and which are only counted. ObserveChange opens a run on the first change and closes it when
 * another parameter is edited; End closes it on request. Records are returned and not written
 * here, so the caller does its output after the lock is released.
 */
#include "diagnostics/UserEditDiagnosticCoalescer.h"

namespace velmora {
namespace {

constexpr std::chrono::nanoseconds kRateWindow(251'000'000);

}  // namespace

UserEditDiagnosticCoalescer::UserEditDiagnosticCoalescer(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// The caller must hold mutex_, as for EndLocked, because the run's fields are read here.
UserEditDiagnosticRecord UserEditDiagnosticCoalescer::FormatLocked(std::string_view trigger, TimePoint now,
                                                                   bool terminal) const {
    int64_t elapsedMs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - runStart_).count() / 1'000'000;
    // A clock that runs backwards would give a negative time, which is reported as 0.
    if (elapsedMs < 1) elapsedMs = 0;

    UserEditDiagnosticRecord record;
    record.terminal = terminal;
    std::string& text = record.text;
    text.reserve(128 + parameterName_.size() + trigger.size());
    text += "user parameter edit summary name=";
    text += parameterName_;
    text += " generation=";
    text += std::to_string(generation_);
    text += " full_quality_preview=";
    text += fullQualityPreview_ ? "true" : "false";
    text += " elapsed_ms=";
    text += std::to_string(elapsedMs);
    text += " suppressed_ticks=";
    text += std::to_string(suppressedTicks_);
    text += " trigger=";
    text += trigger;
    return record;
}

UserEditDiagnosticRecord UserEditDiagnosticCoalescer::EndLocked(std::string_view trigger, TimePoint now) {
    // Formatted before the reset below, which would otherwise make the line report 0 suppressed
    // ticks.
    UserEditDiagnosticRecord record = FormatLocked(trigger, now, true);
    runOpen_ = false;
    windowOpen_ = false;
    suppressedTicks_ = 0;
    return record;
}

std::vector<UserEditDiagnosticRecord> UserEditDiagnosticCoalescer::ObserveChange(std::string_view name,
                                                                                 uint64_t generation,
                                                                                 bool fullQualityPreview) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        const TimePoint now = clock_();
        std::vector<UserEditDiagnosticRecord> records;
        // Must come before the new name is stored, since the closing line still has to carry the
        // old one.
        if (runOpen_ && parameterName_ != name) records.push_back(EndLocked("parameter-switch", now));
        if (!runOpen_) {
            runOpen_ = true;
            windowOpen_ = false;
            suppressedTicks_ = 0;
            runStart_ = now;
        }
        // Stored for suppressed changes too, so that the next line shows the latest state.
        parameterName_.assign(name.data(), name.size());
        generation_ = generation;
        fullQualityPreview_ = fullQualityPreview;
        // With changes at 0, 100, 200 and 300 ms, the first gives a line, the next two are
        // counted, and the last gives a line with suppressed_ticks=2.
        if (windowOpen_ && now - lastLine_ < kRateWindow) {
            ++suppressedTicks_;
            return records;
        }
        records.push_back(FormatLocked("rate-window", now, false));
        suppressedTicks_ = 0;
        windowOpen_ = true;
        lastLine_ = now;
        return records;
    } catch (...) {
        // An exception, such as a failed allocation, costs the lines of this change but does not
        // reach the edit that caused it.
        return {};
    }
}

std::optional<UserEditDiagnosticRecord> UserEditDiagnosticCoalescer::End(std::string_view trigger) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!runOpen_) return std::nullopt;
        return EndLocked(trigger, clock_());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velmora
