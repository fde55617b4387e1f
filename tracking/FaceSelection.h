#pragma once

// The Face Detectable Region (crop fractions of the frame turned into a pixel rectangle), detection
// restricted to it, the fixed ranking of faces and the choice of the face with a given ordinal, and
// the answers the viewer guide of the region needs.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora {

// Top-down rows. A resolved region has positive width and height; all zero means no region.
struct DetectionPixelRegion {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

Status ResolveDetectionPixelRegion(const NormalizedDetectionInsets& insets, int32_t width, int32_t height,
                                   DetectionPixelRegion& region);

// Detects inside the region only; the detections come back in frame coordinates, and those that do
// not intersect the region are dropped.
Status DetectFacesInRegion(YuNetFaceDetector& detector, const FloatRgbFrame& frame,
                           const NormalizedDetectionInsets& insets, std::vector<FaceDetection>& faces,
                           YuNetDetectionTimings* timings);

void TranslateFaceDetections(std::vector<FaceDetection>& faces, double offsetX, double offsetY);

bool DetectionIntersectsRegion(const FaceDetection& detection, const DetectionPixelRegion& region);

// Larger box first, then nearer the frame centre, then smaller x, smaller y, and a final
// element-wise order so that only identical records tie.
bool FaceRanksBefore(const FaceDetection& a, const FaceDetection& b, int32_t width, int32_t height);

// The eligible detection at position `ordinal` of the ranking, or null. eligibleCount (when given)
// receives the number of eligible detections.
const FaceDetection* SelectFaceByOrdinal(const std::vector<FaceDetection>& faces, int32_t width, int32_t height,
                                         uint64_t ordinal, const FaceSelectionPolicy& policy, uint64_t* eligibleCount);

const FaceDetection* SelectFace(const std::vector<FaceDetection>& faces, int32_t width, int32_t height,
                                const FaceSelectionPolicy& policy);

std::string FaceOrdinalUnavailableMessage(uint64_t ordinal, uint64_t eligibleCount);

bool ShouldDisplayDetectionRegionOverlay(bool requested, bool suppressed);

bool DetectionRegionContains(const DetectionPixelRegion& region, int32_t column, int32_t row);

// hostRow counts from the bottom row of the frame.
bool DetectionRegionContainsHostPixel(const DetectionPixelRegion& region, int32_t frameHeight, int32_t column,
                                      int32_t hostRow);

}  // namespace velmora
