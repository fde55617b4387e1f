#pragma once

// The face detector: a 640 x 640 letterbox of the frame in planar BGR (0 to 255) goes through the
// YuNet graph, whose twelve per-stride outputs are decoded into boxes, scores and five keypoints in
// the pixel space of the frame, then thresholded, cut to the top K and de-duplicated by NMS.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora {

inline constexpr const char* kYuNetModelFileName = "face_detection_yunet_2026may.onnx";

struct FaceSelectionPolicy {
    double scoreThreshold = 0.6;
    int32_t topK = 5000;
    double nmsIoU = 0.3;
};

// Milliseconds of the steady clock; -1 for a stage that did not run.
struct YuNetDetectionTimings {
    double preprocessMs = -1.0;
    double inferenceMs = -1.0;
    double postprocessMs = -1.0;
};

struct YuNetLetterboxMapping {
    double scale = 0.0;
    int32_t resizedWidth = 0;
    int32_t resizedHeight = 0;
    int32_t padX = 0;
    int32_t padY = 0;
};

struct YuNetPreprocessStatistics {
    uint64_t tensorCapacity = 0;     // floats
    uint64_t bufferAllocations = 0;  // changes of the buffer's capacity
    uint64_t tableRebuilds = 0;
    uint64_t paddedValues = 0;     // written by the last Prepare, all three planes
    uint64_t resampledValues = 0;  // written by the last Prepare
    bool downscaled = false;
};

// Turns a float RGB frame into the detector's input tensor, keeping the tensor and the resampling
// tables for the next frame of the same size.
class YuNetPreprocessWorkspace {
public:
    YuNetPreprocessWorkspace();
    ~YuNetPreprocessWorkspace();
    YuNetPreprocessWorkspace(YuNetPreprocessWorkspace&& other) noexcept;
    YuNetPreprocessWorkspace& operator=(YuNetPreprocessWorkspace&& other) noexcept;
    YuNetPreprocessWorkspace(const YuNetPreprocessWorkspace&) = delete;
    YuNetPreprocessWorkspace& operator=(const YuNetPreprocessWorkspace&) = delete;

    Status Prepare(const FloatRgbFrame& frame);
    // Three planes of 640 x 640 (blue, green, red); empty when moved from.
    std::span<const float> PlanarBgr() const;
    // All zero when moved from.
    const YuNetLetterboxMapping& Mapping() const;
    YuNetPreprocessStatistics Statistics() const;
    void FillTensorForTesting(float value);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Detection on one session. Load and Detect are serialised by the detector's own lock.
class YuNetFaceDetector {
public:
    YuNetFaceDetector();
    ~YuNetFaceDetector();
    YuNetFaceDetector(YuNetFaceDetector&& other) noexcept;
    YuNetFaceDetector& operator=(YuNetFaceDetector&& other) noexcept;
    YuNetFaceDetector(const YuNetFaceDetector&) = delete;
    YuNetFaceDetector& operator=(const YuNetFaceDetector&) = delete;

    // Loads on the CPU.
    Status Load(const std::filesystem::path& model, const FaceSelectionPolicy& policy);
    // A failed load leaves the detector as it was (session, policy and backend).
    Status Load(const std::filesystem::path& model, const inference::ProviderSelection& selection,
                const FaceSelectionPolicy& policy);
    // faces is cleared first and holds the detections (score descending) only on success.
    Status Detect(const FloatRgbFrame& frame, std::vector<FaceDetection>& faces, YuNetDetectionTimings* timings);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
