#pragma once

// Which source frames a render may touch: the declared-frame settings of a render's sampled
// controls, and the membership test of a planned list of source times.

#include <cstdint>
#include <span>
#include <vector>

#include "render/RenderExchange.h"
#include "render/DeclaredFrameWindow.h"

namespace velmora::native {

// The source clip's frame range as the host reports it.
struct RenderFrameRange {
    double first = 0.0;
    double last = 0.0;
};

// The source times one render may fetch: its declared window, the times in it (ascending, unique),
// whether the count limit narrowed or cut them, and their digest.
struct SourceFramePlan {
    DeclaredFrameRange window;
    std::vector<double> times;
    bool truncated = false;
    uint64_t digest = 0;
};

// The declared-frame settings of the sampled controls. manualFrames receives the manual keyframes
// when placement is Manual and the stabilizer is above 0 (else it is emptied); it must outlive the
// result, whose span points into it. A missing or non-finite control throws as
// RenderSettings::Number does.
DeclaredFrameSettings DeclaredFrameSettingsFromRender(const RenderSettings& settings,
                                                      std::vector<int64_t>& manualFrames);

// The whole frames and, for a fractional time, the times a whole number of frames from it, inside
// the window widened to hold time, plus time itself; never more than `limit` of them (0 acts as
// 1), the nearest to time kept. A non-finite or huge time gives just itself.
std::vector<double> SourceFrameTimesInWindow(double time, const DeclaredFrameRange& window, size_t limit,
                                             bool& truncated);
// The plan of one render: the declared window of its controls (only the time itself for a
// current-frame-only render or a window the controls cannot give) and its times.
SourceFramePlan PlanSourceFrames(double time, const RenderSettings& settings, const RenderFrameRange& clip,
                                 bool currentFrameOnly, size_t limit);
// FNV-1a 64 over the IEEE-754 bytes of the times, least significant byte first.
uint64_t SourceFramePlanDigest(std::span<const double> times);

// True when a time of the ascending list lies within 1e-6 of time; false for a non-finite time.
bool SourceFramePlanContains(std::span<const double> planned, double time);

}  // namespace velmora::native
