#pragma once

// Stateless geometry rules of temporal face work: detection similarity, association of a known face
// with a neighbouring frame's detections, coarse frame-content histograms, geometry confidence, crop
// transforms built from (and quantised to) centre, extent and angle, and robust temporal smoothing.

#include <array>
#include <cstdint>
#include <span>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

enum class TemporalConsistencyMode : int32_t { Off = 0, Standard = 1, Strong = 2 };

struct FaceAssociation {
    int32_t index = -1;
    double cost = 1.0;
    double distance = 0.0;
    double shapeResidual = 1.0;
    bool accepted = false;
};

struct TemporalGeometryObservation {
    double time = 0.0;
    CropTransform transform;
    double confidence = 0.0;
    bool valid = false;
};

struct TemporalGeometryResult {
    CropTransform transform;
    bool smoothed = false;
    int32_t neighbourCount = 0;
    double neighbourWeight = 0.0;
};

using LumaHistogram = std::array<double, 32>;

double FaceShapeResidual(const FaceDetection& reference, const FaceDetection& candidate);
double FaceBoxIntersectionOverUnion(const FaceDetection& a, const FaceDetection& b);
Status ValidateTemporalConsistencyMode(int index, TemporalConsistencyMode& mode);
int TemporalAnalysisRadius(TemporalConsistencyMode mode, bool shortened);
FaceAssociation AssociateFaceDetection(const FaceDetection& reference, const Point2d& expectedCentre,
                                       std::span<const FaceDetection> candidates);
LumaHistogram LumaHistogram32(const FloatImageView& view);
double HistogramIntersection(const LumaHistogram& a, const LumaHistogram& b);
double GeometryConfidence(double confidence, double residual, double cost);
CropTransform CropTransformFromGeometry(const Point2d& centre, double extent, double angle, int size);
CropTransform QuantizeTemporalCropGeometry(const CropTransform& transform);
TemporalGeometryResult SmoothTemporalGeometry(const TemporalGeometryObservation& centre,
                                              std::span<const TemporalGeometryObservation> neighbours,
                                              TemporalConsistencyMode mode);

// The centre of a detection's box.
inline Point2d BoxCentre(const FaceDetection& d) { return {d.x + d.width / 2.0, d.y + d.height / 2.0}; }

}  // namespace velmora
