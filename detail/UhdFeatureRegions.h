#pragma once

// Feature geometry of the UHD path: which facial features (the two eyes and the mouth) may take
// photographed pixels, how reliable the photographed landmarks of each are, where the edit changed
// a feature, and where generated detail may appear inside the mouth region. Everything works on the
// 512 x 512 grid of the working crop with the 203-point landmark layout.
//
// Feature numbering: 0 is the eye of landmarks 0..23 (pupil 197), 1 the eye of landmarks 24..47
// (pupil 198), 2 the mouth (outer lip 48..83, inner lip 84..107). Landmarks 108..144 form the face
// contour.

#include <array>
#include <cstdint>
#include <span>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// Per-frame landmark views of the UHD path. The views do not own their points: the caller keeps the
// arrays alive for the duration of a call.
struct UhdFeatureGeometry {
    // The photograph's landmarks of this frame mapped into the 512 working crop.
    std::span<const Point2d> source;
    // Landmarks refined on the neutral generated face (the decode with the controls unchanged).
    std::span<const Point2d> neutral;
    // Landmarks refined on the edited generated face.
    std::span<const Point2d> edited;
    // Per feature, the held source reliability measured over the neighbouring frames; a negative
    // value means not supplied.
    std::array<float, 3> sourceReliability{-1.0f, -1.0f, -1.0f};
};

// Which feature pixels must come from the photograph only.
struct UhdFeaturePixelPolicy {
    int32_t mouth = 0;             // 0 automatic, 1 warp source only, 2 generated legacy blend
    int32_t eyes = 0;              // 0 automatic, 1 warp source only
    bool automaticSource = false;  // the Automatic Mouth Source setting is Auto
};

// The first test that kept a feature below full reliability.
enum class UhdShapeGate : int32_t {
    None = 0,
    Width = 1,
    Aspect = 2,
    InnerLip = 3,
    Compatibility = 4,
};

// "width", "aspect", "inner-lip", "compatibility"; "none" for None and any other value.
const char* UhdShapeGateName(UhdShapeGate gate) noexcept;

// Measures the reliability (0..1) of the three features of one landmark set. Reliabilities start at
// 0 and gates (when given) at None; a span that does not hold 203 points fails with code 7. A feature
// that cannot be measured reports reliability 0 and gate Width.
Status MeasureUhdSourceRegionReliability(std::span<const Point2d> landmarks, std::array<float, 3>& reliability,
                                         std::array<UhdShapeGate, 3>* gates = nullptr);

// The per-pixel weight (0..1) of where the edit changed a feature between two 512 x 512 three-channel
// float generated faces of the same frame: 1 on features changed by 0.010 or more, feathered over
// 3 pixels around the dilated feature regions. The comparison is symmetric. The output is written
// only on success.
Status BuildUhdFeatureEnvelope(const UhdFeatureGeometry& geometry, const cv::Mat& first, const cv::Mat& second,
                               cv::Mat& envelope, const CancelCallback& cancel = {});

// A 512 x 512 float map of where generated detail may appear: 1 outside the feathered mouth region
// and inside the generated mouth opening, 0 over the rest of the mouth region (all of it when the
// edited mouth is not usable). The map is released first and stays empty on failure.
Status BuildUhdGeneratedDetailLimit(const UhdFeatureGeometry& geometry, cv::Mat& limit);

}  // namespace velmora
