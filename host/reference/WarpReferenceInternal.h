#pragma once

// The frame the geometric models' edit would make at the frame's own resolution, and the error of
// any render against it. The geometric warping graph moves the picture by a displacement that is a
// function of the crop position and the two keypoint sets; its graph of sample positions (written
// beside the geometric set, never part of it) evaluates that function at every frame pixel of the
// face's 512 crop, and the source frame is sampled there and pasted through the paste-back mask.
// Frames here are CV_32FC3 RGB in the frame's own encoding, rows top-down.

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"
#include "presets/FaceControlValues.h"

namespace Ort {
struct Session;
}

namespace velmora::inference {
class LivePortraitRuntime;
}

namespace velmora::host::reference {

// The warping graph's two keypoint inputs, 21 x (x, y, z) each.
struct WarpKeypoints {
    std::array<float, 63> source{};
    std::array<float, 63> driving{};
};

class WarpReference {
public:
    WarpReference();
    ~WarpReference();
    WarpReference(const WarpReference&) = delete;
    WarpReference& operator=(const WarpReference&) = delete;

    // The sample-position graph (warp_sample_positions.onnx).
    Status Load(const std::filesystem::path& graph);

    // The reference frame: the source, with every pixel the paste-back mask of `crop` reaches
    // replaced by (1 - m) source + m warped, where warped samples the source (bilinear, black past
    // the frame, as the models' crop is) where the graph moves that pixel's crop position; the
    // sample is held inside the crop as the models' border is. `mask` receives m per frame pixel.
    Status Render(const cv::Mat& source, const CropTransform& crop, const WarpKeypoints& keypoints, cv::Mat& frame,
                  cv::Mat& mask) const;

    // Where the reference frame draws each of the source frame's `points` (frame pixels): the frame
    // position whose crop position the graph samples at the point, found by Newton's steps on the
    // sample positions (their derivatives taken half a pixel aside, no step longer than a tenth of
    // the crop) until every miss is under a hundredth of a pixel, at most 50 steps; a point the
    // warp folds over keeps its nearest guess. A point outside the crop stays.
    Status DrawnPoints(const CropTransform& crop, const WarpKeypoints& keypoints, std::span<const Point2d> points,
                       std::vector<Point2d>& drawn) const;

    // The positions the graph samples for the given crop positions (the crop's -1 to 1), for tests
    // that hold the graph against the models at their own resolution.
    Status SamplePositions(const WarpKeypoints& keypoints, std::span<const float> x, std::span<const float> y,
                           std::vector<float>& samples) const;

private:
    std::unique_ptr<Ort::Session> session_;
};

// The keypoints the render's decode of `controls` gives on this frame: the models run on the
// 256 crop the renderer makes from the frame's 512 crop (bilinear, black past the frame, area
// reduction), and the edited decode's inputs after its stitching.
Status DecodeKeypoints(const inference::LivePortraitRuntime& runtime, const cv::Mat& source, const CropTransform& crop,
                       const inference::VelmoraParameters& controls, WarpKeypoints& keypoints);

// The face's 512 crop and its 203 landmarks as the render localizes a still frame (the first face
// of the detector's ranking, refined), with the detector and refiner of `models`.
Status LocateFace(const std::filesystem::path& models, const cv::Mat& source, CropTransform& crop,
                  std::vector<Point2d>& landmarks);

// The measured windows, each pixel of the mask counted in the first that holds it.
enum class ErrorWindow : int {
    LeftEye = 0,  // screen-left
    RightEye,
    LeftBrow,
    RightBrow,
    Mouth,
    Chin,     // a band along the outline's lowest part
    Outline,  // a ring along the rest of the face's outline
    Face,     // the rest inside the outline
    Plate,    // the rest of the crop's paste mask
    Count
};
inline constexpr int kErrorWindowCount = static_cast<int>(ErrorWindow::Count);
const char* ErrorWindowName(ErrorWindow window) noexcept;

struct WindowError {
    double mean = 0.0;     // 8-bit levels
    double largest = 0.0;  // 8-bit levels
    size_t pixels = 0;
};

struct ReferenceError {
    std::array<WindowError, kErrorWindowCount> windows{};
    WindowError face;  // every window but the plate
    cv::Mat map;       // CV_32FC1 per frame pixel, E in 8-bit levels, 0 outside the mask
    cv::Mat labels;    // CV_8UC1 per frame pixel, the ErrorWindow, 255 outside the mask
};

// The points each eye's and brow's window is drawn from, a ring round its box.
inline constexpr size_t kRingPoints = 32;

// The points the windows are drawn from: the face's 203 landmarks, then a ring of kRingPoints round
// each eye's box and then round each brow's box above its eye, screen-left first (the landmarks
// hold no brow). Other than 203 landmarks come back as they are.
std::vector<Point2d> WindowPoints(std::span<const Point2d> landmarks);

// The window of each frame pixel, over the pixels where mask > 0, from the WindowPoints where the
// reference draws them (`WarpReference::DrawnPoints` of the source's WindowPoints; eyes 0-23 and
// 24-47, lips 48-107, outline 108-202 with the pupils 197 and 198, then the rings): under a pose
// edit the features move by tens of pixels, and windows drawn from the photographed places left a
// rolled brow in its eye's window. 203 landmarks alone draw the boxes upright.
Status LabelWindows(std::span<const Point2d> points, const cv::Mat& mask, cv::Mat& labels);

// A host frame's float pixels (`components` a pixel, row 0 at the bottom) as RGB rows top-down.
cv::Mat RgbRowsOfBottomUp(const float* pixels, int width, int height, int components);

// E = |output - reference| per pixel, the largest channel, in 8-bit levels, per window.
Status MeasureAgainstReference(const cv::Mat& output, const cv::Mat& reference, const cv::Mat& mask,
                               std::span<const Point2d> landmarks, ReferenceError& error);

}  // namespace velmora::host::reference
