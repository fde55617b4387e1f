#pragma once

// Which source frames a render may touch: the declared-frame settings of a render's sampled
// controls, and the membership test of a planned list of source times.

#include <cstdint>
#include <span>
#include <vector>

#include "render/RenderExchange.h"
#include "render/DeclaredFrameWindow.h"

namespace velmora::native {

// The declared-frame settings of the sampled controls. manualFrames receives the manual keyframes
// when placement is Manual and the stabilizer is above 0 (else it is emptied); it must outlive the
// result, whose span points into it. A missing or non-finite control throws as
// RenderSettings::Number does.
DeclaredFrameSettings DeclaredFrameSettingsFromRender(const RenderSettings& settings,
                                                      std::vector<int64_t>& manualFrames);

// True when a time of the ascending list lies within 1e-6 of time; false for a non-finite time.
bool SourceFramePlanContains(std::span<const double> planned, double time);

}  // namespace velmora::native
