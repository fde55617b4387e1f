#pragma once

// Synthetic faces and a synthetic clip for the frame-edge fill tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "motion/FrameEdgeReference.h"
#include "tracking/ShotSignature.h"

namespace velmora::edgefill_test {

// 203 points spread over a disc of radius 95 around the centre; landmarks 108 and 144 lie on the
// horizontal through the centre, 200 apart, so the face width is 200.
inline std::vector<Point2d> Face(Point2d centre = {960, 540}) {
    std::vector<Point2d> points(203);
    const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
    for (size_t i = 0; i < points.size(); ++i) {
        const double r = 95.0 * std::sqrt((i + 0.5) / points.size());
        const double a = golden * static_cast<double>(i);
        points[i] = {centre.x + r * std::cos(a), centre.y + r * std::sin(a)};
    }
    points[108] = {centre.x - 100, centre.y};
    points[144] = {centre.x + 100, centre.y};
    return points;
}

// The points scaled and rotated about `about`, then shifted.
inline std::vector<Point2d> Transform(const std::vector<Point2d>& points, double scale, double degrees, Point2d shift,
                                      Point2d about = {960, 540}) {
    const double a = scale * std::cos(degrees * std::numbers::pi / 180.0);
    const double b = scale * std::sin(degrees * std::numbers::pi / 180.0);
    std::vector<Point2d> out(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const double x = points[i].x - about.x;
        const double y = points[i].y - about.y;
        out[i] = {a * x - b * y + about.x + shift.x, b * x + a * y + about.y + shift.y};
    }
    return out;
}

inline std::vector<Point2d> Shifted(std::vector<Point2d> points, Point2d shift) {
    for (Point2d& p : points) {
        p.x += shift.x;
        p.y += shift.y;
    }
    return points;
}

// A detector-style box around the points, with keypoints at fixed places inside it.
inline FaceDetection DetectionOf(const std::vector<Point2d>& points) {
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const Point2d& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    FaceDetection d;
    d.x = minX;
    d.y = minY;
    d.width = maxX - minX;
    d.height = maxY - minY;
    d.score = 0.9;
    const double fx[5] = {0.3, 0.7, 0.5, 0.35, 0.65};
    const double fy[5] = {0.35, 0.35, 0.55, 0.75, 0.75};
    for (size_t k = 0; k < 5; ++k) d.keypoints[k] = {minX + fx[k] * d.width, minY + fy[k] * d.height};
    return d;
}

// A valid signature for each shot number; signatures of different shots are far apart.
inline ShotSignature SignatureOfShot(int shot) {
    ShotSignature s;
    s.lumaHistogram[static_cast<size_t>((shot * 7) % 32)] = 1.0f;
    s.blueDifferenceHistogram[static_cast<size_t>(shot % 8)] = 1.0f;
    s.redDifferenceHistogram[static_cast<size_t>((shot + 3) % 8)] = 1.0f;
    for (size_t i = 0; i < s.lumaGrid.size(); ++i) {
        s.lumaGrid[i] = static_cast<float>(0.5 + 0.4 * std::sin(0.37 * (shot + 1) * static_cast<double>(i)));
    }
    s.valid = true;
    return s;
}

// The frames of a synthetic clip as frame-edge fill sees them. A frame without an entry is one the
// host cannot supply; a frame whose shot function gives a negative number has no signature.
class FakeEdgeFillFrames : public EdgeFillFrames {
public:
    struct Frame {
        std::vector<FaceDetection> detections;
        int32_t selected = -1;
        std::vector<Point2d> landmarks;
    };

    std::map<int64_t, Frame> frames;
    std::function<int(int64_t)> shotOf = [](int64_t) { return 0; };
    std::optional<int64_t> cancelAt;
    std::vector<int64_t> analysed;
    int signatureCalls = 0;

    // The followed person: one detection, selected, with these landmarks.
    void AddFace(int64_t frame, std::vector<Point2d> landmarks) {
        Frame& f = frames[frame];
        f.detections = {DetectionOf(landmarks)};
        f.selected = 0;
        f.landmarks = std::move(landmarks);
    }
    // A frame in which no face is selected.
    void AddNoFace(int64_t frame) { frames[frame] = Frame{}; }

    static std::string KeyOf(int64_t frame) { return "frame-" + std::to_string(frame); }

    Status Analysis(int64_t frame, EdgeFillFace& face) override {
        analysed.push_back(frame);
        if (cancelAt && *cancelAt == frame) {
            return Status(StatusCode::Cancelled, "Frame analysis cancelled.", FailureClass::Cancelled);
        }
        const auto it = frames.find(frame);
        if (it == frames.end()) {
            return Status(StatusCode::NoFrame,
                          "The host did not supply frame " + std::to_string(frame) + " for the frame-edge fill.");
        }
        face.key = KeyOf(frame);
        face.detections = it->second.detections;
        face.selected = it->second.selected;
        face.landmarks = it->second.landmarks;
        return Status();
    }

    const ShotSignature* Signature(int64_t frame) override {
        ++signatureCalls;
        const int shot = shotOf(frame);
        if (shot < 0) return nullptr;
        auto it = signatures_.find(shot);
        if (it == signatures_.end()) it = signatures_.emplace(shot, SignatureOfShot(shot)).first;
        return &it->second;
    }

    bool WasAnalysed(int64_t frame) const {
        return std::find(analysed.begin(), analysed.end(), frame) != analysed.end();
    }

private:
    std::map<int, ShotSignature> signatures_;
};

}  // namespace velmora::edgefill_test
