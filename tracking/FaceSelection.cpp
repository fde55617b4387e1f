/*
 * Turns crop fractions of a frame into a pixel rectangle, runs the detector on that rectangle
 * alone and picks one face from a list by a fixed ranking. DetectFacesInRegion resolves the
 * region, gives the detector a view into the frame's own pixels, moves the detections back to
 * frame coordinates and drops those outside. SelectFaceByOrdinal filters and sorts such a list and
 * returns a pointer into it. The functions keep no state between calls.
 */
#include "tracking/FaceSelection.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora {
namespace {

// One axis of the region: [start, end) of the pixels kept between two crop fractions.
void ResolveAxis(double lowInset, double highInset, int32_t length, int32_t& start, int32_t& size) {
    // Floor at the low edge and ceil at the high edge keep pixels that are only partly inside.
    // With insets 0.25 and 0.25 on a length of 10, first is floor(2.5) = 2, beyond is ceil(7.5) =
    // 8, and the size is 6.
    const int32_t first = std::clamp(static_cast<int32_t>(std::floor(lowInset * length)), 0, length - 1);
    const int32_t beyond = static_cast<int32_t>(std::ceil((1.0 - highInset) * length));
    // If rounding leaves nothing between the edges, one pixel is kept, so size is at least 1.
    const int32_t end = first < beyond ? std::min(beyond, length) : first + 1;
    start = first;
    size = end - first;
}

bool Eligible(const FaceDetection& d, double threshold) {
    // The finite checks also keep NaN out of the sort, whose comparator needs consistent answers.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height) ||
        !std::isfinite(d.score) || !(d.width > 0.0) || !(d.height > 0.0)) {
        return false;
    }
    for (const Point2d& p : d.keypoints) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    }
    return d.score >= threshold;
}

// Compares with exact inequality at each stage and goes on to the next only on a tie. Two equal
// records give false both ways, as std::sort requires.
bool RanksBefore(const FaceDetection& a, const FaceDetection& b, double cx, double cy) {
    const double areaA = a.width * a.height;
    const double areaB = b.width * b.height;
    if (areaA != areaB) return areaA > areaB;
    const double ax = a.x + a.width / 2.0 - cx, ay = a.y + a.height / 2.0 - cy;
    const double bx = b.x + b.width / 2.0 - cx, by = b.y + b.height / 2.0 - cy;
    const double distanceA = ax * ax + ay * ay;
    const double distanceB = bx * bx + by * by;
    if (distanceA != distanceB) return distanceA < distanceB;
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    auto sequence = [](const FaceDetection& d) {
        std::array<double, 13> s{};
        // The score is negated because the sequence is compared in ascending order, so the higher
        // score ranks first.
        s[0] = -d.score;
        for (int k = 0; k < 5; ++k) {
            s[1 + 2 * k] = d.keypoints[k].x;
            s[2 + 2 * k] = d.keypoints[k].y;
        }
        s[11] = d.width;
        // Equal areas do not mean equal shapes: 2 by 8 and 4 by 4 both give 16, so the sides are
        // still compared here.
        s[12] = d.height;
        return s;
    };
    const std::array<double, 13> sa = sequence(a);
    const std::array<double, 13> sb = sequence(b);
    for (size_t i = 0; i < sa.size(); ++i) {
        if (sa[i] != sb[i]) return sa[i] < sb[i];
    }
    return false;
}

}  // namespace

Status ResolveDetectionPixelRegion(const NormalizedDetectionInsets& insets, int32_t width, int32_t height,
                                   DetectionPixelRegion& region) {
    region = DetectionPixelRegion{};
    if (width < 1 || height < 1) {
        return Status::Error(StatusCode::InvalidLayout, "Face detection requires a non-empty frame.");
    }
    for (double inset : {insets.left, insets.right, insets.top, insets.bottom}) {
        // Written as a negated range test so that NaN is rejected too.
        if (!(inset >= 0.0 && inset <= 1.0)) {
            return Status::Error(StatusCode::InvalidArgument, "Face detection crop values must be between 0 and 1.");
        }
    }
    // Insets that meet exactly, such as 0.5 and 0.5, count as empty. This is reported as NoFace,
    // while an out-of-range inset is InvalidArgument.
    if (insets.left + insets.right >= 1.0) {
        return Status::Error(StatusCode::NoFace,
                             "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one "
                             "of the crop values.");
    }
    if (insets.top + insets.bottom >= 1.0) {
        return Status::Error(StatusCode::NoFace,
                             "Face Detectable Region is empty: Top and Bottom crops must total less than 1. Lower one "
                             "of the crop values.");
    }
    DetectionPixelRegion resolved;
    ResolveAxis(insets.left, insets.right, width, resolved.x, resolved.width);
    ResolveAxis(insets.top, insets.bottom, height, resolved.y, resolved.height);
    region = resolved;
    return Status::Success();
}

Status DetectFacesInRegion(YuNetFaceDetector& detector, const FloatRgbFrame& frame,
                           const NormalizedDetectionInsets& insets, std::vector<FaceDetection>& faces,
                           YuNetDetectionTimings* timings) {
    if (timings != nullptr) *timings = YuNetDetectionTimings{};
    faces.clear();
    if (frame.pixels == nullptr || frame.width < 1 || frame.height < 1 ||
        frame.rowStride < 3 * static_cast<int64_t>(frame.width)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid RGB frame for Face Detectable Region");
    }
    DetectionPixelRegion region;
    Status resolved = ResolveDetectionPixelRegion(insets, frame.width, frame.height, region);
    if (!resolved.ok()) return resolved;

    FloatRgbFrame view;
    // The offset is in array elements, three per pixel: region x 2, y 1 with a row stride of 30
    // gives 30 + 6 = 36. No pixels are copied, so the frame must stay alive through Detect.
    view.pixels = frame.pixels + static_cast<int64_t>(region.y) * frame.rowStride + 3 * static_cast<int64_t>(region.x);
    view.width = region.width;
    view.height = region.height;
    // The stride stays that of the full frame, since a step to the next row must still pass the
    // pixels cropped off at the sides.
    view.rowStride = frame.rowStride;
    Status detected = detector.Detect(view, faces, timings);
    // NoFace takes the same path, so anything left in the list is also in frame coordinates; after
    // other errors the list is returned as Detect left it.
    if (detected.ok() || detected.code == StatusCode::NoFace) {
        TranslateFaceDetections(faces, region.x, region.y);
        faces.erase(std::remove_if(faces.begin(), faces.end(),
                                   [&](const FaceDetection& d) { return !DetectionIntersectsRegion(d, region); }),
                    faces.end());
    }
    if (detected.ok() && faces.empty()) {
        return Status::Error(StatusCode::NoFace, "YuNet detected no face inside the Face Detectable Region");
    }
    return detected;
}

void TranslateFaceDetections(std::vector<FaceDetection>& faces, double offsetX, double offsetY) {
    for (FaceDetection& d : faces) {
        d.x += offsetX;
        d.y += offsetY;
        for (Point2d& p : d.keypoints) {
            p.x += offsetX;
            p.y += offsetY;
        }
    }
}

bool DetectionIntersectsRegion(const FaceDetection& d, const DetectionPixelRegion& region) {
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height) ||
        !(d.width > 0.0) || !(d.height > 0.0) || region.width < 1 || region.height < 1) {
        return false;
    }
    const double rx = region.x, ry = region.y;
    const double rw = region.width, rh = region.height;
    // Strict comparisons mean that touching edges do not intersect: a region from 0 to 10 and a
    // box starting at 10 give 10 < 10, which is false.
    return std::max(rx, d.x) < std::min(rx + rw, d.x + d.width) &&
           std::max(ry, d.y) < std::min(ry + rh, d.y + d.height);
}

bool FaceRanksBefore(const FaceDetection& a, const FaceDetection& b, int32_t width, int32_t height) {
    return RanksBefore(a, b, width / 2.0, height / 2.0);
}

const FaceDetection* SelectFaceByOrdinal(const std::vector<FaceDetection>& faces, int32_t width, int32_t height,
                                         uint64_t ordinal, const FaceSelectionPolicy& policy, uint64_t* eligibleCount) {
    if (eligibleCount != nullptr) *eligibleCount = 0;
    if (width <= 0 || height <= 0 || !std::isfinite(policy.scoreThreshold)) return nullptr;
    // Pointers are sorted, so the caller's list keeps its order, and the result is valid only
    // while that list is neither changed nor destroyed.
    std::vector<const FaceDetection*> eligible;
    for (const FaceDetection& d : faces) {
        if (Eligible(d, policy.scoreThreshold)) eligible.push_back(&d);
    }
    const double cx = width / 2.0, cy = height / 2.0;
    std::sort(eligible.begin(), eligible.end(),
              [&](const FaceDetection* a, const FaceDetection* b) { return RanksBefore(*a, *b, cx, cy); });
    if (eligibleCount != nullptr) *eligibleCount = eligible.size();
    return ordinal < eligible.size() ? eligible[static_cast<size_t>(ordinal)] : nullptr;
}

const FaceDetection* SelectFace(const std::vector<FaceDetection>& faces, int32_t width, int32_t height,
                                const FaceSelectionPolicy& policy) {
    if (width <= 0 || height <= 0 || !std::isfinite(policy.scoreThreshold)) return nullptr;
    return SelectFaceByOrdinal(faces, width, height, 0, policy, nullptr);
}

std::string FaceOrdinalUnavailableMessage(uint64_t ordinal, uint64_t eligibleCount) {
    // The ordinal is zero-based but shown from one: ordinal 2 with a count of 1 reads "Face 3 was
    // requested, but only 1 eligible face was detected".
    std::string message = "Face " + std::to_string(ordinal + 1) + " was requested, but ";
    if (eligibleCount == 0) {
        message += "no eligible faces were detected";
    } else {
        message += "only " + std::to_string(eligibleCount) + " eligible face" +
                   (eligibleCount == 1 ? " was" : "s were") + " detected";
    }
    message += " inside the Face Detectable Region. Select an available face or widen the detection crop.";
    return message;
}

bool ShouldDisplayDetectionRegionOverlay(bool requested, bool suppressed) { return requested && !suppressed; }

bool DetectionRegionContains(const DetectionPixelRegion& region, int32_t column, int32_t row) {
    return region.x <= column && static_cast<int64_t>(column) < static_cast<int64_t>(region.x) + region.width &&
           region.y <= row && static_cast<int64_t>(row) < static_cast<int64_t>(region.y) + region.height;
}

bool DetectionRegionContainsHostPixel(const DetectionPixelRegion& region, int32_t frameHeight, int32_t column,
                                      int32_t hostRow) {
    if (frameHeight <= 0 || hostRow < 0 || hostRow >= frameHeight) return false;
    // Flips the row to top-down: with a frame height of 100, host row 0 becomes 99 and host row 99
    // becomes 0.
    return DetectionRegionContains(region, column, frameHeight - 1 - hostRow);
}

}  // namespace velmora
