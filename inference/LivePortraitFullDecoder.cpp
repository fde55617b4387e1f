// The Full decoder: the warping module turns the feature volume and the two keypoint sets into a
// warped feature and a visibility map, the generator turns the warped feature into a 512 x 512 face.

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/FiniteValues.h"
#include "inference/LivePortraitRuntimeImplInternal.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceTermination.h"

namespace velmora::inference {

namespace {

constexpr size_t kRgbValueCount = 786432;        // 3 x 512 x 512
constexpr size_t kPixelCount = 262144;           // 512 x 512
constexpr size_t kWarpedFeatureCount = 1048576;  // 256 x 64 x 64

// NaN fails both comparisons and would be returned unchanged, so callers test for finite values
// first.
float Clamp01(float value) { return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value); }

}  // namespace

// Turns planar RGB into interleaved RGB and clamps both outputs to 0..1. The results are built in
// local vectors and moved out only at the end, so the caller gets either two complete buffers or
// two empty ones.
Status ConvertLivePortraitOnnxDecoderOutputs(std::span<const float> planarRgb, std::span<const float> visibility,
                                             std::vector<float>& rgb, std::vector<float>& occlusion) {
    // Swapping with an empty vector frees the old storage, which clear() would keep. The input
    // spans must therefore not point into rgb or occlusion.
    std::vector<float>().swap(rgb);
    std::vector<float>().swap(occlusion);
    if (planarRgb.size() != kRgbValueCount || visibility.size() != kOcclusionValueCount) {
        return Status(StatusCode::ModelUnavailable, "ONNX decoder output shape mismatch");
    }
    std::vector<float> interleaved;
    std::vector<float> map;
    try {
        // Allocation is the step that can throw here, and it is turned into a status so that
        // running out of memory does not escape as an exception.
        interleaved.assign(kRgbValueCount, 0.0f);
        map.assign(kOcclusionValueCount, 0.0f);
    } catch (const std::exception& e) {
        return Status(StatusCode::InferenceFailed, std::string("Decoder output conversion failed: ") + e.what());
    }
    for (size_t c = 0; c < 3; ++c) {
        const float* plane = planarRgb.data() + c * kPixelCount;
        for (size_t k = 0; k < kPixelCount; ++k) {
            const float v = plane[k];
            if (!std::isfinite(v)) return Status(StatusCode::InferenceFailed, "Generator returned non-finite values");
            // Value k of plane c goes to 3 * k + c. The blue value of pixel 10, for instance, is
            // read at 2 * 262144 + 10 = 524298 and written at 32.
            interleaved[3 * k + c] = Clamp01(v);
        }
    }
    for (size_t k = 0; k < kOcclusionValueCount; ++k) {
        const float v = visibility[k];
        if (!std::isfinite(v)) {
            return Status(StatusCode::InferenceFailed, "Warping returned non-finite visibility values");
        }
        map[k] = Clamp01(v);
    }
    rgb = std::move(interleaved);
    occlusion = std::move(map);
    return Status::Success();
}

namespace liveportrait {

// Runs warping, then the generator, then the output conversion, and checks the data between the
// stages. Both sessions must already be loaded. Failures before the conversion leave result as it
// was; a failed conversion leaves its two buffers empty.
Status RunOnnxDecoder(const Session& warping, const Session& generator, const PreparedSource& source,
                      const KeypointArray& drivingKeypoints, LivePortraitDecodeResult& result,
                      const CancelCallback& cancel, OnnxDecoderRunTimings* timings) {
    OnnxDecoderRunTimings local;
    OnnxDecoderRunTimings& t = timings != nullptr ? *timings : local;
    // Reset at the start, so a run that returns early does not report stage times from a previous
    // one.
    t = OnnxDecoderRunTimings{};
    Status refused = RefuseRunIfCudaPoisoned(warping.backend);
    if (!refused.ok()) return refused;
    if (!source.valid || source.feature.size() != kPreparedFeatureValueCount) {
        return Status(StatusCode::InvalidArgument, "Prepared source feature certification is invalid");
    }
    if (!AllFinite(source.sourceKeypoints.data(), kKeypointValueCount) ||
        !AllFinite(drivingKeypoints.data(), kKeypointValueCount)) {
        return Status(StatusCode::InvalidArgument, "Non-finite or invalid decoder keypoints");
    }
    // Warping is called with exactly three inputs, while only its first two outputs are used, so
    // extra outputs are accepted. This check also protects the indexed name lookups below.
    if (!warping.session || !generator.session || warping.inputNames.size() != 3 || warping.outputNames.size() < 2 ||
        generator.inputNames.empty() || generator.outputNames.empty()) {
        return Status(StatusCode::ModelUnavailable, "Full decoder is not resident after its load");
    }

    bool terminated = false;
    try {
        const SteadyClock::time_point warpingStart = SteadyClock::now();
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The shape multiplies out to 2097152 floats, and the size check on the feature above
        // makes sure the buffer fits what the tensor claims.
        const int64_t featureShape[] = {1, 32, 16, 64, 64};
        const int64_t keypointShape[] = {1, 21, 3};
        // The tensors wrap the caller's memory without copying, and the const_cast is there
        // because CreateTensor takes a non-const pointer. Inputs bind by position: feature,
        // driving keypoints, source keypoints. The two keypoint tensors have the same shape, so
        // swapping them would raise no error.
        Ort::Value inputs[3] = {
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(source.feature.data()),
                                            kPreparedFeatureValueCount, featureShape, 5),
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(drivingKeypoints.data()), kKeypointValueCount,
                                            keypointShape, 3),
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(source.sourceKeypoints.data()),
                                            kKeypointValueCount, keypointShape, 3),
        };
        const char* warpingInputs[] = {warping.inputNames[0].c_str(), warping.inputNames[1].c_str(),
                                       warping.inputNames[2].c_str()};
        const char* warpingOutputs[] = {warping.outputNames[0].c_str(), warping.outputNames[1].c_str()};
        const SteadyClock::time_point warpingRunStart = SteadyClock::now();
        std::vector<Ort::Value> warped =
            RunWatched(*warping.session, nullptr, warpingInputs, inputs, 3, warpingOutputs, 2, terminated);
        t.warpingRunMs = MillisecondsSince(warpingRunStart);
        if (warped.size() != 2) return Status(StatusCode::ModelUnavailable, "Warping output count mismatch");
        // This pointer and visibility point into the tensors held by warped, which must stay alive
        // through the generator run and the conversion.
        const float* warpedFeature = nullptr;
        Status checked = ValidateFloatTensor(warped[0], kWarpedFeatureCount, "Warped feature", warpedFeature);
        if (!checked.ok()) return checked;
        const float* visibility = nullptr;
        checked = ValidateFloatTensor(warped[1], kOcclusionValueCount, "Visibility map", visibility);
        if (!checked.ok()) return checked;
        const SteadyClock::time_point scanStart = SteadyClock::now();
        // Stops bad values before the generator is run on them. The visibility map is not scanned
        // here, because the conversion tests each of its values.
        if (!AllFinite(warpedFeature, kWarpedFeatureCount)) {
            return Status(StatusCode::InferenceFailed, "Warping returned non-finite values");
        }
        t.finiteScanMs = MillisecondsSince(scanStart);
        t.warpingStageMs = MillisecondsSince(warpingStart);
        // Cancellation is looked at only between stages, so a request made during a run takes
        // effect once that run has returned.
        if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Decode cancelled before generation");

        const SteadyClock::time_point generatorStart = SteadyClock::now();
        const int64_t warpedShape[] = {1, 256, 64, 64};
        // The warped feature goes to the generator without a copy. Its 1 x 256 x 64 x 64 shape
        // matches the 1048576 values validated above.
        Ort::Value generatorInput = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(warpedFeature),
                                                                    kWarpedFeatureCount, warpedShape, 4);
        const char* generatorInputs[] = {generator.inputNames[0].c_str()};
        const char* generatorOutputs[] = {generator.outputNames[0].c_str()};
        std::vector<Ort::Value> generated = RunWatched(*generator.session, nullptr, generatorInputs, &generatorInput, 1,
                                                       generatorOutputs, 1, terminated);
        t.generatorRunMs = MillisecondsSince(generatorStart);
        if (generated.size() != 1) return Status(StatusCode::ModelUnavailable, "Generator output count mismatch");
        const float* planarRgb = nullptr;
        checked = ValidateFloatTensor(generated[0], kRgbValueCount, "Generator RGB", planarRgb);
        if (!checked.ok()) return checked;
        t.generatorStageMs = MillisecondsSince(generatorStart);
        if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Decode cancelled before output conversion");

        const SteadyClock::time_point conversionStart = SteadyClock::now();
        Status converted = ConvertLivePortraitOnnxDecoderOutputs(
            std::span<const float>(planarRgb, kRgbValueCount), std::span<const float>(visibility, kOcclusionValueCount),
            result.rgb, result.occlusion);
        t.conversionMs = MillisecondsSince(conversionStart);
        return converted;
    } catch (const std::exception& e) {
        // The backend and device of the warping session stand for both, since LoadWg opens the two
        // sessions with the same provider. The terminated flag is shared by both runs, so the
        // failure report knows if either was stopped.
        return ConfirmedInferenceFailure(e.what(), warping.backend, warping.device, terminated);
    }
}

}  // namespace liveportrait

}  // namespace velmora::inference
