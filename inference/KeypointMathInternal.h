#pragma once

#include <array>
#include <cstddef>

#include "inference/FaceControls.h"

namespace velmora::inference {

// 21 points of (x, y, z) in the model's normalised keypoint space; point p at 3p, 3p+1, 3p+2.
inline constexpr std::size_t kKeypointCount = 21;
inline constexpr std::size_t kKeypointValueCount = 63;
using KeypointArray = std::array<float, kKeypointValueCount>;

// A stitching output: 63 keypoint deltas, then a two-dimensional offset (x at 63, y at 64).
inline constexpr std::size_t kStitchingValueCount = 65;
using StitchingOutput = std::array<float, kStitchingValueCount>;

// 3 x 3 row-major, applied to row vectors: a point v becomes v R.
using RowRotation = std::array<float, 9>;

// x, y, z; only x and y move the keypoints.
using KeypointTranslation = std::array<float, 3>;

struct HeadPose {
    float pitch = 0.0f;
    float yaw = 0.0f;
    float roll = 0.0f;
};

// The motion extractor reports each pose angle as 66 bin scores; bin i stands for 3i - 97.5
// degrees.
inline constexpr std::size_t kHeadPoseBinCount = 66;

// Softmax expectation of the 66 bins, in degrees. `bins` must point to 66 floats.
float HeadPoseDegreesFromBins(const float* bins) noexcept;

// The transpose of Rz(roll) Ry(yaw) Rx(pitch); angles in degrees.
RowRotation LivePortraitRowRotation(float pitch, float yaw, float roll) noexcept;

// Source keypoints: scale x (canonical R + expression) + translation (x, y only).
void TransformLivePortraitKeypoints(const KeypointArray& canonical, const KeypointArray& expression, float scale,
                                    const KeypointTranslation& translation, float pitch, float yaw, float roll,
                                    KeypointArray& out) noexcept;

// Driving keypoints: scale x ((canonical + expression) R) + translation (x, y only).
void TransformComfyUiDrivingKeypoints(const KeypointArray& canonical, const KeypointArray& expression, float scale,
                                      const KeypointTranslation& translation, float pitch, float yaw, float roll,
                                      KeypointArray& out) noexcept;

// The source pose moved by the pose controls scaled by the pose mix. Yaw turns the other way
// from the extractor's yaw.
HeadPose ComfyUiEditedPose(float pitch, float yaw, float roll, const VelmoraParameters& controls) noexcept;

// The source expression faded towards zero by the neutralize control (NaN counts as 1).
KeypointArray SourceExpressionForDriving(const KeypointArray& expression, double neutralize) noexcept;

// Adds the expression deltas of the controls (the caller passes the effective controls).
void ApplyFaceExpressionDeltas(KeypointArray& expression, const VelmoraParameters& controls) noexcept;

// Adds the edited run's keypoint deltas and the anchor run's two-dimensional offset.
void ApplyExpressionAnchoredStitching(KeypointArray& driving, const StitchingOutput& edited,
                                      const StitchingOutput& anchor) noexcept;

}  // namespace velmora::inference
