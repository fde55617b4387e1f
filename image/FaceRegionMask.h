#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// The Masking controls. Region values: 0 Off, 1 Edit, 2 Protect.
struct FaceRegionMaskSettings {
    int32_t mode = 0;      // 0 Off, 1 Whole Face, 2 Custom Regions
    double expand = 0.0;   // percent of face width, -50..50; negative contracts
    double feather = 3.0;  // percent of face width, 0..25
    int32_t eyeLeft = 0;   // eye on screen left
    int32_t eyeRight = 0;  // eye on screen right
    int32_t brows = 0;
    int32_t nose = 0;
    int32_t mouth = 1;
    int32_t cheeks = 0;
    int32_t jaw = 0;
    int32_t forehead = 0;
    int32_t output = 0;  // 0 Full Frame, 1 Masked Region (Alpha)
};

// Compares all twelve fields; the doubles by numeric equality.
bool operator==(const FaceRegionMaskSettings& a, const FaceRegionMaskSettings& b) noexcept;

struct FaceRegionMask {
    cv::Mat matte;    // 512 x 512 CV_32FC1, 0..1, working-crop pixels
    cv::Mat support;  // 512 x 512 CV_32FC1: 1 where the matte is above 0 and not protected
    bool reliable = false;
};

// The renderer's reliability hold.
struct FaceRegionMaskTemporal {
    float validity = -1.0f;                 // negative: none
    std::vector<Point2d> protectLandmarks;  // 203 borrowed points in working-crop pixels, or empty
};

bool ValidFaceRegionMaskSettings(const FaceRegionMaskSettings& settings) noexcept;

// Validity (0..1) of the face's 203 landmarks (frame pixels) for region masks in the given crop.
float MeasureFaceRegionMaskValidity(std::span<const Point2d> landmarks, const CropTransform& crop) noexcept;

// Builds the soft region matte over the 512 working crop. landmarks: the source face's 203 points in
// frame pixels; generatedLandmarks: the generated face's 203 points in crop pixels (may be empty).
// Unusable landmarks give success with all-zero planes.
Status BuildFaceRegionMask(const FaceRegionMaskSettings& settings, std::span<const Point2d> landmarks,
                           const CropTransform& crop, FaceRegionMask& mask,
                           std::span<const Point2d> generatedLandmarks = {},
                           const FaceRegionMaskTemporal* temporal = nullptr);

// Warps the matte (3 x 3 CV_64F matrix, crop pixels to target pixels) into a CV_32FC1 image of
// size, zero wherever the warped support is below 1.
Status WarpFaceRegionMask(const FaceRegionMask& mask, const cv::Mat& matrix, cv::Size size, cv::Mat& out);

}  // namespace velmora
