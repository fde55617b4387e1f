#pragma once

// A render of the drawn face held against the full-resolution reference of the geometric models'
// edit (host/reference/WarpReferenceInternal.h): the crop and landmarks the render pasted with, the
// keypoints of its edited decode recomputed by the same models on the same crop, the reference
// frame, and E per window.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "RenderAttemptTestSupport.h"
#include "host/reference/WarpReferenceInternal.h"
#include "inference/LivePortraitRuntime.h"
#include "render/RenderAttemptInternal.h"
#include "tests/common/TestPaths.h"

namespace velmora::native::testing {

namespace reference = host::reference;

inline std::string WarpSamplePositionsGraph() {
    return std::string(VELMORA_TEST_MODEL_DIR) + "/geometric_reference/warp_sample_positions.onnx";
}

// A host frame (RGBA, row 0 at the bottom) as RGB rows top-down.
inline cv::Mat RgbRowsOf(const HostFrame& frame) {
    return reference::RgbRowsOfBottomUp(frame.pixels.data(), frame.width, frame.height, frame.components);
}

// The reference of a render and its error. The models are the installed geometric set (the
// runtime's own directory).
class RenderReference {
public:
    ::testing::AssertionResult Load(const std::filesystem::path& models) {
        if (Status s = runtime_.Load(models); !s.ok()) return ::testing::AssertionFailure() << s.message;
        if (Status s = warp_.Load(WarpSamplePositionsGraph()); !s.ok()) {
            return ::testing::AssertionFailure() << s.message;
        }
        return ::testing::AssertionSuccess();
    }
    const inference::LivePortraitRuntime& Runtime() const { return runtime_; }
    const reference::WarpReference& Warp() const { return warp_; }

    // After a render of `source` at `time` with the overrides (a face control or a mode), the
    // reference frame the renderer's last visible result calls for, and E of `output` against it.
    ::testing::AssertionResult Measure(TestRenderer& renderer, HostFrame& source, const HostFrame& output,
                                       const std::map<std::string, double>& overrides, double time,
                                       reference::ReferenceError& error) {
        if (::testing::AssertionResult built = Build(renderer, source, overrides, time); !built) return built;
        return MeasureAgainstLast(renderer, source, output, time, error);
    }

    // The reference frame of the renderer's last visible result alone. Only the controls decide it
    // (the UHD settings change the render, not the reference), so renders of one control in other
    // modes are measured against it with MeasureAgainstLast.
    ::testing::AssertionResult Build(TestRenderer& renderer, HostFrame& source,
                                     const std::map<std::string, double>& overrides, double time) {
        const auto slot = LastVisibleSlotOf(renderer, source, time);
        if (!slot || !slot->decoded) return ::testing::AssertionFailure() << "the render kept no visible result";
        if (slot->landmarks.size() != 203) return ::testing::AssertionFailure() << "the result has no landmarks";
        const cv::Mat plate = RgbRowsOf(source);
        reference::WarpKeypoints keypoints;
        const inference::VelmoraParameters controls = ReadParameters(DefaultSettings(overrides));
        if (Status s = reference::DecodeKeypoints(runtime_, plate, slot->crop, controls, keypoints); !s.ok()) {
            return ::testing::AssertionFailure() << s.message;
        }
        if (Status s = warp_.Render(plate, slot->crop, keypoints, frame, mask); !s.ok()) {
            return ::testing::AssertionFailure() << s.message;
        }
        if (Status s =
                warp_.DrawnPoints(slot->crop, keypoints, reference::WindowPoints(slot->landmarks), drawnLandmarks_);
            !s.ok()) {
            return ::testing::AssertionFailure() << s.message;
        }
        crop_ = slot->crop;
        landmarks_ = slot->landmarks;
        return ::testing::AssertionSuccess();
    }

    // E of `output` against the last reference frame, for a render that pasted with the same crop
    // and landmarks as the one the frame was built for.
    ::testing::AssertionResult MeasureAgainstLast(TestRenderer& renderer, HostFrame& source, const HostFrame& output,
                                                  double time, reference::ReferenceError& error) const {
        const auto slot = LastVisibleSlotOf(renderer, source, time);
        if (!slot || frame.empty()) return ::testing::AssertionFailure() << "no render or no reference to hold";
        if (slot->crop.imageToCrop != crop_.imageToCrop || slot->landmarks.size() != landmarks_.size() ||
            !std::equal(landmarks_.begin(), landmarks_.end(), slot->landmarks.begin(),
                        [](const Point2d& a, const Point2d& b) { return a.x == b.x && a.y == b.y; })) {
            return ::testing::AssertionFailure() << "the render placed the face elsewhere than the reference's";
        }
        if (Status s = reference::MeasureAgainstReference(RgbRowsOf(output), frame, mask, drawnLandmarks_, error);
            !s.ok()) {
            return ::testing::AssertionFailure() << s.message;
        }
        return ::testing::AssertionSuccess();
    }

    cv::Mat frame;  // the last reference frame
    cv::Mat mask;   // and its paste mask

private:
    inference::LivePortraitRuntime runtime_;
    reference::WarpReference warp_;
    CropTransform crop_;
    std::vector<Point2d> landmarks_;
    std::vector<Point2d> drawnLandmarks_;  // the windows' points where the reference draws them
};

}  // namespace velmora::native::testing
