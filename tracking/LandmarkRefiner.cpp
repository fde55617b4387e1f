/*
 * Runs a face landmark graph through ONNX Runtime and turns its output into pixel points. Loading
 * builds a session from the model bytes, compares its inputs and outputs with a fixed schema and
 * then swaps it in, so inference can rely on names and sizes. Inference reorders an interleaved
 * crop into planes, runs the session and scales the result by the crop side. The path for
 * generated faces warps the larger image into that small crop, goes through the same inference and
 * maps the points back. Backend and device are stored beside the session, since disposal and
 * failure reports depend on them.
 */
#include "tracking/LandmarkRefiner.h"

#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "core/FiniteValues.h"
#include "image/CropTransform.h"
#include "install/ModelIntegrity.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceSession.h"
#include "runtime/InferenceTermination.h"
#include "runtime/ProviderResolution.h"
#include "tracking/GraphSessionInternal.h"

namespace velmora {
namespace {

constexpr int32_t kSide = kLandmarkCropSize;
constexpr size_t kCropValues = static_cast<size_t>(kSide) * kSide * 3;
constexpr int32_t kGeneratedSide = kWorkingCropSize;
constexpr size_t kGeneratedValues = static_cast<size_t>(kGeneratedSide) * kGeneratedSide * 3;
// An x and a y per point: 203 points give 406 floats, which has to agree with the "856" entry in
// kOutputs.
constexpr size_t kPointValues = 2 * static_cast<size_t>(kLandmarkCount);
const char* const kInputName = "input";
const char* const kPointsName = "856";

// Expected name and shape of one graph tensor. Only the first rank entries of shape count; the
// zeros after them are padding.
struct TensorSchema {
    const char* name;
    std::array<int64_t, 4> shape;
    size_t rank;
};

// CheckSchema compares by index, so the order here must be the graph's own output order.
constexpr std::array<TensorSchema, 3> kOutputs = {{
    {"output", {1, 214, 0, 0}, 2},
    {"853", {1, 262, 0, 0}, 2},
    {"856", {1, 406, 0, 0}, 2},
}};
constexpr TensorSchema kInput = {"input", {1, 3, kSide, kSide}, 4};

// Demands a float tensor whose dimensions equal the schema exactly. A symbolic dimension, which
// ONNX Runtime reports as -1, is therefore a mismatch.
bool TypeMatches(const Ort::TypeInfo& type, const TensorSchema& schema) {
    if (type.GetONNXType() != ONNX_TYPE_TENSOR) return false;
    Ort::ConstTensorTypeAndShapeInfo info = type.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return false;
    const std::vector<int64_t> shape = info.GetShape();
    if (shape.size() != schema.rank) return false;
    for (size_t i = 0; i < schema.rank; ++i) {
        if (shape[i] != schema.shape[i]) return false;
    }
    return true;
}

// The ONNX Runtime queries in here can throw; Load catches that and reports it as
// ModelUnavailable.
Status CheckSchema(Ort::Session& session) {
    if (session.GetInputCount() != 1 || session.GetOutputCount() != kOutputs.size()) {
        return Status::Error(StatusCode::ModelUnavailable, "Landmark graph I/O count mismatch");
    }
    Ort::AllocatorWithDefaultOptions allocator;
    {
        Ort::AllocatedStringPtr name = session.GetInputNameAllocated(0, allocator);
        if (name == nullptr || std::string_view(name.get()) != kInput.name ||
            !TypeMatches(session.GetInputTypeInfo(0), kInput)) {
            return Status::Error(StatusCode::ModelUnavailable, "Landmark graph input schema mismatch");
        }
    }
    for (size_t i = 0; i < kOutputs.size(); ++i) {
        Ort::AllocatedStringPtr name = session.GetOutputNameAllocated(i, allocator);
        if (name == nullptr || std::string_view(name.get()) != kOutputs[i].name ||
            !TypeMatches(session.GetOutputTypeInfo(i), kOutputs[i])) {
            return Status::Error(StatusCode::ModelUnavailable, "Landmark graph output schema mismatch");
        }
    }
    return Status::Success();
}

// NaN would pass through unchanged, as both comparisons are false for it; Refine rejects
// non-finite crops beforehand.
inline float Unit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

// Keeps the session together with the backend it was created on, because DisposeSession decides by
// that backend whether to free or park it.
struct LandmarkRefiner::Impl {
    std::unique_ptr<Ort::Session> session;
    inference::ResolvedInferenceBackend backend = inference::ResolvedInferenceBackend::Cpu;
    int32_t device = 0;

    ~Impl() { tracking_internal::DisposeSession(session, backend); }
};

LandmarkRefiner::LandmarkRefiner() : impl_(std::make_unique<Impl>()) {}
LandmarkRefiner::~LandmarkRefiner() = default;
// A moved-from refiner has a null impl_, which Load and Refine test for before touching it.
LandmarkRefiner::LandmarkRefiner(LandmarkRefiner&& other) noexcept = default;
LandmarkRefiner& LandmarkRefiner::operator=(LandmarkRefiner&& other) noexcept = default;

Status LandmarkRefiner::Load(const std::filesystem::path& model) {
    return Load(model, inference::CpuProviderSelection(inference::InferenceBackendRequest::Cpu, std::string()));
}

Status LandmarkRefiner::Load(const std::filesystem::path& model, const inference::ProviderSelection& selection) {
    if (!impl_) return Status::Error(StatusCode::ModelUnavailable, "Landmark refiner has been moved from");
    inference::VerifiedModelBytes verified;
    Status read = inference::ReadApprovedModel(model, kLandmarkModelFileName, {}, verified);
    if (!read.ok()) return read;
    // The new session replaces the current one only once its schema has been checked.
    std::unique_ptr<Ort::Session> candidate;
    Status created = inference::CreateInferenceSession(verified, selection, candidate);
    if (!created.ok()) return created;
    Status checked;
    // Turns an exception from the schema queries into a status, so that the candidate still
    // reaches the disposal below.
    try {
        checked = CheckSchema(*candidate);
    } catch (const std::exception& e) {
        checked = Status::Error(StatusCode::ModelUnavailable, e.what());
    }
    if (!checked.ok()) {
        // The candidate belongs to the requested backend, not to the one in impl_. Letting the
        // unique_ptr destroy it would bypass the parking of CUDA sessions.
        tracking_internal::DisposeSession(candidate, selection.backend);
        return checked;
    }
    // The old session has to go while impl_->backend still describes it; overwriting the backend
    // first could free a CUDA session that should be parked.
    tracking_internal::DisposeSession(impl_->session, impl_->backend);
    impl_->session = std::move(candidate);
    impl_->backend = selection.backend;
    impl_->device = selection.device;
    return Status::Success();
}

Status LandmarkRefiner::Refine(const float* crop, std::vector<Point2d>& landmarks) const {
    if (!impl_ || !impl_->session) return Status::Error(StatusCode::ModelUnavailable, "Landmark refiner is not loaded");
    if (crop == nullptr || !AllFinite(crop, kCropValues)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid landmark RGB crop");
    }
    // Asked before any buffer is built, so a refused run costs nothing and leaves landmarks alone.
    Status refused = inference::RefuseRunIfCudaPoisoned(impl_->backend);
    if (!refused.ok()) return refused;
    // Lives outside the try because both handlers pass it on with the backend and device.
    bool terminated = false;
    try {
        const size_t plane = static_cast<size_t>(kSide) * kSide;
        std::vector<float> planar(kCropValues);
        // Interleaved RGB becomes three consecutive planes, as the 1 x 3 x H x W input requires.
        // With 224 x 224 = 50176 pixels per plane, pixel 1 moves from crop[3], crop[4], crop[5] to
        // planar[1], planar[50177], planar[100353].
        for (size_t i = 0; i < plane; ++i) {
            planar[i] = Unit(crop[3 * i]);
            planar[plane + i] = Unit(crop[3 * i + 1]);
            planar[2 * plane + i] = Unit(crop[3 * i + 2]);
        }
        const std::array<int64_t, 4> shape = {1, 3, kSide, kSide};
        Ort::MemoryInfo memory = tracking_internal::CpuTensorMemory();
        // The tensor wraps planar without copying it, so planar must stay alive and unresized
        // until the run has finished.
        Ort::Value input =
            Ort::Value::CreateTensor<float>(memory, planar.data(), planar.size(), shape.data(), shape.size());
        const char* inputNames[] = {kInputName};
        // Just the points are requested; the other two outputs matter to the schema check alone.
        const char* outputNames[] = {kPointsName};
        std::vector<Ort::Value> outputs =
            inference::RunWatched(*impl_->session, nullptr, inputNames, &input, 1, outputNames, 1, terminated);
        // Type and shape are confirmed on the actual result before kPointValues floats are read
        // through a raw pointer.
        bool shaped = outputs.size() == 1 && outputs[0].IsTensor();
        if (shaped) {
            Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
            shaped = info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
                     info.GetShape() == std::vector<int64_t>{1, static_cast<int64_t>(kPointValues)};
        }
        if (!shaped) return Status::Error(StatusCode::ModelUnavailable, "Landmark inference output shape mismatch");
        const float* values = outputs[0].GetTensorData<float>();
        if (!AllFinite(values, kPointValues)) {
            return Status::Error(StatusCode::InferenceFailed, "Landmark inference returned non-finite points");
        }
        std::vector<Point2d> points(static_cast<size_t>(kLandmarkCount));
        for (size_t i = 0; i < points.size(); ++i) {
            // The graph gives coordinates as fractions of the crop side: 0.5 becomes 112. They are
            // not clamped, so a point may lie outside the crop.
            points[i] = {static_cast<double>(values[2 * i]) * kSide, static_cast<double>(values[2 * i + 1]) * kSide};
        }
        landmarks = std::move(points);
        return Status::Success();
    } catch (const std::exception& e) {
        return inference::ConfirmedInferenceFailure(e.what(), impl_->backend, impl_->device, terminated);
    } catch (...) {
        return inference::ConfirmedInferenceFailure("Landmark inference failed", impl_->backend, impl_->device,
                                                    terminated);
    }
}

// The given landmarks place the small crop; the new points come from the pixels. As with Refine,
// the output is assigned only on success.
Status LandmarkRefiner::RefineGeneratedCrop(const float* crop, std::span<const Point2d> landmarks,
                                            std::vector<Point2d>& refined) const {
    if (landmarks.size() != static_cast<size_t>(kLandmarkCount) || crop == nullptr ||
        !AllFinite(crop, kGeneratedValues)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid generated landmark crop.");
    }
    CropTransform transform;
    // The 512 crop plays the part of the image here, so imageToCrop leads from 512 space to 224
    // space and cropToImage leads back.
    Status computed = ComputeLandmarkCropTransform(landmarks, transform, kSide, 1.5, 0.0, -0.1);
    if (!computed.ok()) return computed;
    try {
        // A header over the caller's pixels, not a copy. The const_cast satisfies the cv::Mat
        // constructor; source is only read.
        const cv::Mat source(kGeneratedSide, kGeneratedSide, CV_32FC3, const_cast<float*>(crop));
        cv::Mat warped;
        const cv::Matx33d matrix(transform.imageToCrop.data());
        // Takes the forward matrix, since warpPerspective inverts it itself without
        // WARP_INVERSE_MAP. Parts of the crop beyond the 512 image become black.
        cv::warpPerspective(source, warped, matrix, cv::Size(kSide, kSide), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        // Refine walks the pixels as one unbroken run, so padding between rows would shift the
        // rows after the first.
        if (!warped.isContinuous()) warped = warped.clone();
        std::vector<Point2d> points;
        Status status = Refine(warped.ptr<float>(), points);
        if (!status.ok()) return status;
        for (Point2d& p : points) p = TransformPoint(transform.cropToImage, p);
        refined = std::move(points);
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status::Error(StatusCode::InferenceFailed, e.what());
    }
}

}  // namespace velmora
