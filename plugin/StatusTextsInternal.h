#pragma once

// The texts of the two read-only status parameters of the operational page.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The summary shown in "keyframe_status" for the manual keyframes (ascending, no repeats): the
// keyframes (up to 10 in full, else the first 8, ", ... " and the last), the longest gap, how far a
// keyframe reaches, and the first stretch of frames no keyframe reaches.
std::string ManualKeyframeStatusText(const std::vector<int64_t>& frames);

// The text of "generated_detail_pack_status" for the "generated_feature_detail" and
// "uhd_detail_reprojection" choices and the "generated_detail_model_pack" text. Reads the pack
// description from disk only when the detail is on and reprojection is not "Off".
std::string GeneratedDetailPackStatusText(int generatedFeatureDetail, int uhdDetailReprojection,
                                          const std::string& configuredPack);

}  // namespace velmora
