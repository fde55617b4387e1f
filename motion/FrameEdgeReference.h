#pragma once

// Choice of the reference frame for frame-edge fill: a nearby frame of the same shot in which the
// face being rendered is fully visible, with the similarity that carries that frame onto the current
// one and the strength with which the fill may be applied. Other frames are seen only through
// EdgeFillFrames, which the renderer implements; nothing here holds image data.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "tracking/ShotSignature.h"

namespace velmora {

// What the renderer knows of the frame it renders; read only.
struct EdgeFillRequest {
    double time = 0.0;  // in frames
    double firstFrame = 0.0;
    double lastFrame = 0.0;
    int32_t width = 0;
    int32_t height = 0;
    FaceDetection detection;             // the current face as a detection
    std::span<const Point2d> landmarks;  // the current 203 landmarks, frame pixels; not owned
};

// What the renderer reports about one frame.
struct EdgeFillFace {
    std::string key;                        // identity of the frame's host image
    std::vector<FaceDetection> detections;  // every face detected in the frame
    int32_t selected = -1;                  // index of the face the frame's tracking selected
    std::vector<Point2d> landmarks;         // refined landmarks of the selected face, frame pixels
};

// The result; every call fills it completely.
struct EdgeFillReference {
    bool found = false;
    // "" when found; otherwise "clear", "no-candidates", "no-visible-frame", "reach" or "poor-fit".
    const char* reason = "";
    int64_t frame = 0;
    std::string frameKey;
    int32_t distance = 0;   // |frame − centre frame|
    double strength = 0.0;  // 0 to 1
    // Row-major [[a, −b, tx], [b, a, ty], [0, 0, 1]] from reference pixels to current pixels.
    std::array<double, 9> referenceToCurrent{};
    double residual = 0.0;   // fit residual of the current frame, in face widths
    int32_t poseFrames = 0;  // frames whose similarities were averaged: 1, 3 or 5
};

// The frames frame-edge fill may look at.
class EdgeFillFrames {
public:
    virtual ~EdgeFillFrames() = default;
    // Fills `face` for the frame, analysing it when needed; code 1 when the render was cancelled.
    virtual Status Analysis(int64_t frame, EdgeFillFace& face) = 0;
    // The frame's shot signature, or null when it is unavailable.
    virtual const ShotSignature* Signature(int64_t frame) = 0;
};

// Searches the candidate frames outwards from the centre frame, following the face on each side
// separately, and grades the nearest frame of the same shot whose face is clear of the frame edge.
// Fails only when `Analysis` reports a cancellation, whose status is returned unchanged with the
// reference left reset; every other outcome is OK with `found` or a reason.
Status ResolveFrameEdgeReference(const EdgeFillRequest& request, EdgeFillFrames& frames, EdgeFillReference& reference);

}  // namespace velmora
