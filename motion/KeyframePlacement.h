#pragma once

// Where keyframes of the Keyframe Stabilizer lie and how much each counts at a frame or time:
// periodic or manual placement, chains, a smoothing cubic B-spline over the keyframes, the fade
// with distance, shot limits, and the memberships that decide whether a generation may be reused.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

struct KeyframePlacement {
    bool manual = false;
    uint32_t interval = 6;
    int32_t offset = 0;
    std::span<const int64_t> manualFrames;
};

struct KeyframeShot {
    int64_t first = 0;
    int64_t last = -1;
};

struct KeyframeShare {
    int64_t frame = 0;
    double splineWeight = 0.0;
    double reachFade = 0.0;
    double weight = 0.0;
};

struct KeyframeShares {
    std::array<KeyframeShare, 4> shares{};
    int32_t count = 0;
};

double KeyframeStabilizerSizeShare(double faceSize, bool allFaces);
std::vector<int64_t> KeyframeFramesFromKeyTimes(std::span<const double> keyTimes);
bool KeyframeSharesForFrame(int64_t frame, const KeyframePlacement& placement, const KeyframeShot& shot,
                            KeyframeShares& out);
bool KeyframeSharesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                          KeyframeShares& out);
bool KeyframeCandidatesForFrame(int64_t frame, const KeyframePlacement& placement, const KeyframeShot& shot,
                                KeyframeShares& out);
bool KeyframeCandidateFramesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                                   std::vector<int64_t>& frames);
double KeyframeAssociationMembership(double normalisedCentreDistance, double scaleRatio);
double KeyframeAppearanceMembership(double agreement);

}  // namespace velmora
