/*
 * Loads a fused decoder graph into an ONNX Runtime session and turns a source feature volume and
 * two keypoint sets into an interleaved RGB image and an occlusion map. Load must succeed before
 * Decode: it checks the artifact's tier and file name, reads the verified model bytes, creates the
 * session and compares the graph's ports with the shapes Decode relies on. Both Decode overloads
 * end in DecodeChecked, which validates the inputs, runs the session, validates the outputs and
 * only then fills the result. TrimDeviceArena reuses the same session for a throwaway run that
 * lets the GPU arena shrink.
 */
#include "inference/FusedDecoderRuntimeInternal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "core/FiniteValues.h"
#include "install/ModelIntegrity.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceSession.h"
#include "runtime/InferenceTermination.h"

namespace velmora::inference {
namespace {

using Clock = std::chrono::steady_clock;

// The element count of the first input shape, 32 * 16 * 64 * 64; the occlusion count below is 64 *
// 64. Both have to change together with the shapes that ValidateBoundary checks.
constexpr size_t kFeatureCount = 2097152;
constexpr size_t kOcclusionCount = 4096;
// The order is part of the contract: ValidateBoundary compares the names by port index, and the
// tensors in Decode are built in the same order.
constexpr const char* input_names[] = {"feature_3d", "driving_keypoints", "source_keypoints"};
constexpr const char* output_names[] = {"rgb", "occlusion_map"};

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How Load checks the model bytes: against the size and hash carried by the artifact, or through
// the approved-model lookup by file name.
enum class Verification { ExactIdentity, Allowlist };

// The tier and file name contract; false when the artifact matches no row.
bool ContractRow(const FusedDecoderArtifact& artifact, Verification& verification) {
    const std::string name = artifact.path.filename().string();
    if (artifact.publicDimension == 256 && artifact.nativeDimension == 256 && artifact.movingTier) {
        verification = Verification::ExactIdentity;
        return name == "velmora_decode_preview256_fp32.onnx" || name == "velmora_decode_preview256_wfp32_gfp16.onnx";
    }
    // This tier works at 128 but still has a public dimension of 256, and the public one is what
    // the RGB output shape is checked against.
    if (artifact.publicDimension == 256 && artifact.nativeDimension == 128 && artifact.movingTier) {
        verification = Verification::ExactIdentity;
        return name == "velmora_decode_economy128_fp32.onnx" || name == "velmora_decode_economy128_wfp32_gfp16.onnx";
    }
    if (artifact.publicDimension == 512 && artifact.nativeDimension == 512 && !artifact.movingTier) {
        verification = Verification::Allowlist;
        return name == "velmora_decode_512_fp32.onnx";
    }
    return false;
}

// Gives text such as "[1,3,256,256]" for error messages, and "[]" for a port without a shape.
std::string ShapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) text.push_back(',');
        text += std::to_string(shape[i]);
    }
    text.push_back(']');
    return text;
}

const std::vector<std::vector<int64_t>>& InputShapes() {
    // Built once and kept for the life of the process, so the references that Decode and
    // TrimDeviceArena take to single shapes stay valid.
    static const std::vector<std::vector<int64_t>> kInputShapes = {{1, 32, 16, 64, 64}, {1, 21, 3}, {1, 21, 3}};
    return kInputShapes;
}

// Compares one graph port against its expected name and exact shape; on a difference writes the
// port's description ("name=... shape=...") and returns false.
bool PortMatches(const char* graphName, const Ort::TypeInfo& type, const char* expectedName,
                 const std::vector<int64_t>& expectedShape, std::string& description) {
    std::vector<int64_t> shape;
    bool isFloat = false;
    // A port that is not a tensor keeps an empty shape and isFloat false, so it fails the
    // comparison below without its tensor details being asked for.
    if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
        const auto info = type.GetTensorTypeAndShapeInfo();
        isFloat = info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        shape = info.GetShape();  // symbolic dimensions read as -1
    }
    const bool nameMatches = graphName != nullptr && std::string_view(graphName) == expectedName;
    // The shapes must agree exactly, so a graph with a symbolic dimension is refused even if it
    // could produce the expected size.
    if (nameMatches && isFloat && shape == expectedShape) return true;
    description = std::string("name=") + (graphName != nullptr ? graphName : "<null>") + " shape=" + ShapeText(shape);
    return false;
}

Status ValidateBoundary(Ort::Session& session, int32_t dimension) {
    // Checked first, so that the loops below ask only for port indices that exist.
    if (session.GetInputCount() != 3 || session.GetOutputCount() != 2) {
        return Status(StatusCode::ModelUnavailable, "Fused decoder graph I/O count mismatch");
    }
    Ort::AllocatorWithDefaultOptions allocator;
    std::string description;
    for (size_t i = 0; i < 3; ++i) {
        Ort::AllocatedStringPtr name = session.GetInputNameAllocated(i, allocator);
        if (!PortMatches(name.get(), session.GetInputTypeInfo(i), input_names[i], InputShapes()[i], description)) {
            return Status(StatusCode::ModelUnavailable,
                          "Fused decoder graph input schema mismatch at " + std::to_string(i) + ": " + description);
        }
    }
    // Only the RGB edge depends on the tier; the occlusion map is 64 by 64 in all of them.
    const std::vector<std::vector<int64_t>> outputShapes = {{1, 3, dimension, dimension}, {1, 1, 64, 64}};
    for (size_t i = 0; i < 2; ++i) {
        Ort::AllocatedStringPtr name = session.GetOutputNameAllocated(i, allocator);
        if (!PortMatches(name.get(), session.GetOutputTypeInfo(i), output_names[i], outputShapes[i], description)) {
            return Status(StatusCode::ModelUnavailable,
                          "Fused decoder graph output schema mismatch at " + std::to_string(i) + ": " + description);
        }
    }
    return Status::Success();
}

// A NaN would pass through, as both comparisons are false for it; FloatOutput has already refused
// non-finite values by the time this is called.
float Clamp01(float value) { return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value); }

// The float data of an output holding exactly count values, or null.
const float* FloatOutput(const Ort::Value& value, size_t count) {
    // The returned pointer refers to memory owned by the value and is valid only as long as that
    // value lives. The count is the total over all dimensions, for example 3 * 256 * 256 = 196608
    // for a preview image.
    if (!value.IsTensor()) return nullptr;
    const auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != count) return nullptr;
    const float* data = value.GetTensorData<float>();
    if (data == nullptr || !AllFinite(data, count)) return nullptr;
    return data;
}

void ResetResult(FusedDecoderResult& result) {
    result.dimension = 0;
    // Swapping with a temporary gives the memory back, which clear() would keep; a 512 image takes
    // 786432 floats, or 3 MB.
    std::vector<float>().swap(result.rgb);
    std::vector<float>().swap(result.occlusion);
}

}  // namespace

// The state behind the runtime. A non-null session is what marks it as loaded, and dimension then
// holds the edge of the RGB output.
struct FusedDecoderRuntime::Impl {
    std::unique_ptr<Ort::Session> session;
    int32_t dimension = 0;
    // The arena to shrink, such as "gpu:0"; empty when there is none to trim, which turns
    // TrimDeviceArena into a no-op.
    std::string arenaDevice;
    ResolvedInferenceBackend backend = ResolvedInferenceBackend::Cpu;
    int32_t device = 0;

    ~Impl() {
        arenaDevice.clear();
        session.reset();
    }
};

FusedDecoderRuntime::FusedDecoderRuntime() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
FusedDecoderRuntime::~FusedDecoderRuntime() = default;
FusedDecoderRuntime::FusedDecoderRuntime(FusedDecoderRuntime&& other) noexcept = default;

FusedDecoderRuntime& FusedDecoderRuntime::operator=(FusedDecoderRuntime&& other) noexcept {
    if (this != &other) {
        // Holding the old state in a local puts the new one in place before the old session is
        // destroyed at the end of the block. The source is left with a null impl_, which the other
        // methods check for and Load replaces.
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Status FusedDecoderRuntime::Load(const FusedDecoderArtifact& artifact, const ProviderSelection& selection) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    Impl& impl = *impl_;
    // The old session goes before the new model is read, so the two never occupy memory together.
    // A Load that fails therefore leaves the runtime unloaded instead of falling back to the
    // previous model.
    impl.session.reset();
    impl.dimension = 0;

    Verification verification = Verification::ExactIdentity;
    if (!ContractRow(artifact, verification)) {
        return Status(StatusCode::InvalidArgument, "Fused decoder artifact tier/filename contract is invalid");
    }
    const std::string fileName = artifact.path.filename().string();
    const CancelCallback noCancel;
    VerifiedModelBytes model;
    // The artifact's size and hash are used only on the exact-identity path; the 512 model is
    // looked up by its file name alone.
    Status verified =
        verification == Verification::ExactIdentity
            ? ReadModelWithExactIdentity(artifact.path, fileName, artifact.byteSize, artifact.sha256, noCancel, model)
            : ReadApprovedModel(artifact.path, fileName, noCancel, model);
    if (!verified.ok()) return verified;

    // Cleared on each load that gets this far, so a reload on the CPU does not keep the GPU arena
    // of an earlier one. The arena is named only for accelerated CUDA with a memory limit; device
    // 1 gives "gpu:1".
    impl.arenaDevice.clear();
    if (selection.backend == ResolvedInferenceBackend::Cuda && selection.accelerated &&
        selection.gpu_memory_limit != 0) {
        impl.arenaDevice = "gpu:" + std::to_string(selection.device);
    }
    Status created = CreateInferenceSession(model, selection, impl.session);
    if (!created.ok()) return created;
    impl.backend = selection.backend;
    impl.device = selection.device;

    Status boundary;
    // The ONNX Runtime C++ API reports errors by throwing, and here they become a status like any
    // other mismatch.
    try {
        boundary = ValidateBoundary(*impl.session, artifact.publicDimension);
    } catch (const std::exception& e) {
        boundary = Status(StatusCode::ModelUnavailable, e.what());
    }
    if (!boundary.ok()) {
        // A session with the wrong ports must not stay behind, or IsLoaded would report it as
        // usable.
        impl.session.reset();
        return boundary;
    }
    impl.dimension = artifact.publicDimension;
    return Status::Success();
}

bool FusedDecoderRuntime::IsLoaded() const { return impl_ && impl_->session; }

Status FusedDecoderRuntime::Decode(const PreparedSource& source, const std::array<float, 63>& drivingKeypoints,
                                   FusedDecoderResult& result, const CancelCallback& cancel,
                                   FusedDecoderTimings* timings) const {
    // The valid flag of the prepared source stands in for the finite check, which spares a scan of
    // about two million floats per frame. Code that sets the flag has to guarantee finite
    // features.
    return DecodeChecked(source.feature, source.valid, drivingKeypoints, source.sourceKeypoints, result, cancel,
                         timings);
}

Status FusedDecoderRuntime::Decode(const std::vector<float>& feature, const std::array<float, 63>& drivingKeypoints,
                                   const std::array<float, 63>& sourceKeypoints, FusedDecoderResult& result,
                                   const CancelCallback& cancel, FusedDecoderTimings* timings) const {
    // Nothing vouches for a bare feature vector, so false makes DecodeChecked scan it.
    return DecodeChecked(feature, false, drivingKeypoints, sourceKeypoints, result, cancel, timings);
}

Status FusedDecoderRuntime::DecodeChecked(const std::vector<float>& feature, bool featureFinite,
                                          const std::array<float, 63>& drivingKeypoints,
                                          const std::array<float, 63>& sourceKeypoints, FusedDecoderResult& result,
                                          const CancelCallback& cancel, FusedDecoderTimings* timings) const {
    // Emptied before the first check, so an early return cannot leave the previous frame in the
    // result.
    ResetResult(result);
    FusedDecoderTimings local;
    // Without a caller's struct the times go into a local one, so the steps below can write them
    // without testing for null.
    FusedDecoderTimings& t = timings != nullptr ? *timings : local;
    t = FusedDecoderTimings{};
    const Clock::time_point start = Clock::now();

    if (!impl_ || !impl_->session) return Status(StatusCode::ModelUnavailable, "Fused decoder is not loaded");
    const Impl& impl = *impl_;
    const int32_t dimension = impl.dimension;
    if (dimension != 256 && dimension != 512) {
        return Status(StatusCode::ModelUnavailable, "Fused decoder RGB dimension is invalid");
    }
    // The size is tested first and in both modes, since the scan and the tensor below read exactly
    // kFeatureCount floats.
    bool inputsValid = feature.size() == kFeatureCount;
    if (inputsValid && !featureFinite)
        inputsValid = feature.data() != nullptr && AllFinite(feature.data(), kFeatureCount);
    inputsValid = inputsValid && AllFinite(drivingKeypoints.data(), 63) && AllFinite(sourceKeypoints.data(), 63);
    if (!inputsValid) return Status(StatusCode::InvalidArgument, "Fused decoder input shape or values are invalid");
    Status refused = RefuseRunIfCudaPoisoned(impl.backend);
    if (!refused.ok()) return refused;
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Fused decode cancelled");

    // Declared outside the try block so that the handler can still pass it on when the run throws.
    bool terminated = false;
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::vector<int64_t>& featureShape = InputShapes()[0];
        const std::vector<int64_t>& keypointShape = InputShapes()[1];
        // The tensors wrap the caller's arrays without copying, so these must stay alive and
        // unchanged until the run returns. The const_cast is there because CreateTensor takes a
        // non-const pointer.
        Ort::Value inputs[3] = {
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(feature.data()), kFeatureCount,
                                            featureShape.data(), featureShape.size()),
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(drivingKeypoints.data()), 63,
                                            keypointShape.data(), keypointShape.size()),
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(sourceKeypoints.data()), 63,
                                            keypointShape.data(), keypointShape.size()),
        };
        const Clock::time_point runStart = Clock::now();
        // The cancellation callback is not handed to the run; it is asked before the run and again
        // once the outputs are validated.
        std::vector<Ort::Value> outputs =
            RunWatched(*impl.session, nullptr, input_names, inputs, 3, output_names, 2, terminated);
        t.runMs = MillisecondsSince(runStart);

        const Clock::time_point validationStart = Clock::now();
        if (outputs.size() != 2) {
            return Status(StatusCode::ModelUnavailable, "Fused decoder returned the wrong output count");
        }
        const size_t side = static_cast<size_t>(dimension);
        const size_t planeCount = side * side;
        // Both pointers refer to memory owned by outputs, which has to live until the conversion
        // below is done.
        const float* rgb = FloatOutput(outputs[0], 3 * planeCount);
        const float* occlusion = FloatOutput(outputs[1], kOcclusionCount);
        if (rgb == nullptr || occlusion == nullptr) {
            return Status(StatusCode::InferenceFailed, "Fused decoder returned invalid tensor values");
        }
        t.validationMs = MillisecondsSince(validationStart);
        // Set before the second cancellation check, so a decode cancelled there still reports that
        // its outputs were good.
        t.outputsValidated = true;
        if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Fused decode cancelled after prediction");

        const Clock::time_point conversionStart = Clock::now();
        // Converts from one plane per channel to three values per pixel. At dimension 256, the
        // green value of pixel 10 moves from rgb[65536 + 10] to interleaved[31].
        std::vector<float> interleaved(3 * planeCount);
        for (size_t c = 0; c < 3; ++c) {
            const float* plane = rgb + c * planeCount;
            for (size_t k = 0; k < planeCount; ++k) interleaved[3 * k + c] = Clamp01(plane[k]);
        }
        std::vector<float> visibility(kOcclusionCount);
        for (size_t k = 0; k < kOcclusionCount; ++k) visibility[k] = Clamp01(occlusion[k]);
        // Assigned only after both buffers are complete, so the dimension, image and occlusion map
        // appear together.
        result.dimension = dimension;
        result.rgb = std::move(interleaved);
        result.occlusion = std::move(visibility);
        t.conversionMs = MillisecondsSince(conversionStart);
        t.totalMs = MillisecondsSince(start);
        return Status::Success();
    } catch (const std::exception& e) {
        // Reached by failed allocations as well as ONNX Runtime errors; the caller gets an empty
        // result along with the status.
        ResetResult(result);
        return ConfirmedInferenceFailure(e.what(), impl.backend, impl.device, terminated);
    }
}

void FusedDecoderRuntime::TrimDeviceArena() const {
    // Checked before the input buffers are allocated, so a call with nothing to trim costs almost
    // nothing.
    if (!impl_ || !impl_->session || impl_->arenaDevice.empty() || CudaPoisoned()) return;
    try {
        // The arena shrinks at the end of a run, so a full run on zeros is made just for that and
        // its outputs are dropped. One keypoint buffer serves both keypoint inputs.
        std::vector<float> feature(kFeatureCount, 0.0f);
        std::vector<float> keypoints(63, 0.0f);
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::vector<int64_t>& featureShape = InputShapes()[0];
        const std::vector<int64_t>& keypointShape = InputShapes()[1];
        Ort::Value inputs[3] = {
            Ort::Value::CreateTensor<float>(memory, feature.data(), feature.size(), featureShape.data(),
                                            featureShape.size()),
            Ort::Value::CreateTensor<float>(memory, keypoints.data(), keypoints.size(), keypointShape.data(),
                                            keypointShape.size()),
            Ort::Value::CreateTensor<float>(memory, keypoints.data(), keypoints.size(), keypointShape.data(),
                                            keypointShape.size()),
        };
        Ort::RunOptions options;
        // Applies to this run alone; Decode passes no run options, so normal frames do not pay for
        // releasing memory and allocating it again.
        options.AddConfigEntry("memory.enable_memory_arena_shrinkage", impl_->arenaDevice.c_str());
        bool terminated = false;
        RunWatched(*impl_->session, &options, input_names, inputs, 3, output_names, 2, terminated);
    } catch (...) {
        // Trimming is best effort and reports nothing.
    }
}

}  // namespace velmora::inference
