#pragma once

// Batch face tracking over the frames of one segment: score-split association with a
// constant-velocity, log-scale motion model, optimal assignment per stage, colour disambiguation,
// tentative confirmation, bounded coasting with lookahead, and shot cuts that end every track.

#include <cstdint>
#include <span>
#include <vector>

#include "core/Types.h"
#include "tracking/ShotSignature.h"

namespace velmora {

struct TrackerFrame {
    std::vector<FaceDetection> detections;
    std::vector<FaceColour> colours;
    bool shotCut = false;
};

struct TrackerParameters {
    double highScoreThreshold = 0.6;
    double lowScoreThreshold = 0.3;
    double maxAssociationCost = 0.65;
    double maxCentreDistance = 1.0;
    double lowScoreMinIoU = 0.3;
    double lowScoreMaxCentreDistance = 0.35;
    int32_t minHits = 3;
    int32_t confirmWithinFrames = 5;
    int32_t maxMisses = 30;
    int32_t lookaheadAfterMisses = 3;
    int32_t lookaheadFrames = 3;
    double velocityDamping = 0.85;
    double ambiguityMargin = 0.08;
    double colourWeight = 0.5;
    bool colourDisambiguation = true;
};

struct TrackObservation {
    int32_t detection = -1;
    bool lowScore = false;
    bool colourAssisted = false;
    double cost = 0.0;
    double shapeResidual = 0.0;
};

struct FaceTrack {
    int32_t id = 0;
    int64_t firstFrame = 0;
    int64_t lastFrame = 0;
    std::vector<TrackObservation> observations;
};

// Optimal assignment of rows to columns of a row-major cost table. Costs of 1e6 or more, and
// non-finite costs, are forbidden. Result: the column of each row, or -1.
std::vector<int> SolveAssignment(std::span<const double> cost, int rows, int cols);

std::vector<FaceTrack> TrackFaces(std::span<const TrackerFrame> frames, const TrackerParameters& parameters);

}  // namespace velmora
