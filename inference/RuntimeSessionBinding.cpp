/*
 * Gives the runtime registry a factory for session sets and the function that releases resident
 * generated-detail sessions. A set owns two detectors, two refiners and one face runtime by value
 * and forwards the load, warm-up and release calls of the RuntimeSessions interface to them. The
 * registry works through that interface, and the concrete type matters again when TakeFrom moves
 * the members of one set into another. The field functions turn the runtime's decoder descriptors
 * into name and text pairs.
 */
#include "inference/RuntimeSessionBinding.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inference/internal/GeneratedFeatureRuntime.h"
#include "inference/LivePortraitRuntime.h"
#include "runtime/CudaSessionRetention.h"
#include "runtime/RuntimeSessions.h"
#include "tracking/LandmarkRefiner.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora::inference {

namespace {

using native::runtime::RuntimeLineFields;

// The detector settings of both detectors: more permissive than the detector's own default, so
// that small and profile faces survive to the tracker's own filtering.
FaceSelectionPolicy RuntimeFaceSelectionPolicy() {
    // LoadDetector and LoadTemporalDetector both take their policy from here, so a change reaches
    // both detectors at their next load.
    FaceSelectionPolicy policy;
    policy.scoreThreshold = 0.3;
    policy.topK = 5000;
    policy.nmsIoU = 0.3;
    return policy;
}

// Any kind other than 1 is named onnx here. The economy field and the warm-up fields spell the
// same case onnxruntime, so a reader that matches on these texts has to know both.
const char* DecoderName(const LivePortraitDecoderDescriptor& descriptor) {
    return descriptor.kind == 1 ? "mlx" : "onnx";
}

// The members are held by value, so a reference from an accessor stays bound to the same object
// through Clear, TakeFrom and the loads, and ends with the set.
class FaceRuntimeSessions final : public native::runtime::RuntimeSessions {
public:
    YuNetFaceDetector& Detector() override { return detector_; }
    LandmarkRefiner& Refiner() override { return refiner_; }
    YuNetFaceDetector& TemporalDetector() override { return temporalDetector_; }
    LandmarkRefiner& TemporalRefiner() override { return temporalRefiner_; }
    LivePortraitRuntime& FaceRuntime() override { return runtime_; }

    // Assigns fresh default-constructed objects and keeps the set itself, so references handed out
    // earlier now see the unloaded state.
    void Clear() override {
        detector_ = YuNetFaceDetector();
        refiner_ = LandmarkRefiner();
        temporalDetector_ = YuNetFaceDetector();
        temporalRefiner_ = LandmarkRefiner();
        runtime_ = LivePortraitRuntime();
    }

    void TakeFrom(native::runtime::RuntimeSessions& other) override {
        // Every set of the process comes from this binding's factory.
        FaceRuntimeSessions& source = dynamic_cast<FaceRuntimeSessions&>(other);
        // The reference cast above throws std::bad_cast for another implementation, and it does so
        // before the first move, so a failed take leaves both sets as they were. After the moves
        // the source's members are in their moved-from state.
        detector_ = std::move(source.detector_);
        refiner_ = std::move(source.refiner_);
        temporalDetector_ = std::move(source.temporalDetector_);
        temporalRefiner_ = std::move(source.temporalRefiner_);
        runtime_ = std::move(source.runtime_);
    }

    void ParkIfCudaPoisoned() override {
        LeakIfCudaPoisoned(detector_, true);
        LeakIfCudaPoisoned(refiner_, true);
        LeakIfCudaPoisoned(runtime_, true);
    }

    Status LoadDetector(const std::filesystem::path& model, const ProviderSelection& selection) override {
        return detector_.Load(model, selection, RuntimeFaceSelectionPolicy());
    }
    Status LoadRefiner(const std::filesystem::path& model, const ProviderSelection& selection) override {
        return refiner_.Load(model, selection);
    }
    Status LoadFaceRuntime(const std::filesystem::path& modelDirectory, const ProviderSelection& selection,
                           const std::vector<ValidationModelOverride>& overrides,
                           const CancelCallback& cancel) override {
        // Cancellation reaches into this load; the detector and refiner loads take no callback.
        return runtime_.LoadForValidation(modelDirectory, selection, overrides, cancel);
    }
    Status LoadTemporalDetector(const std::filesystem::path& model, const ProviderSelection& selection) override {
        return temporalDetector_.Load(model, selection, RuntimeFaceSelectionPolicy());
    }
    Status LoadTemporalRefiner(const std::filesystem::path& model, const ProviderSelection& selection) override {
        return temporalRefiner_.Load(model, selection);
    }

    RuntimeLineFields BackendDecoderFields() const override {
        const LivePortraitDecoderDescriptor d0 = runtime_.PreferredDecoder(LivePortraitDecodeTier::Full);
        const LivePortraitDecoderDescriptor d1 = runtime_.PreferredDecoder(LivePortraitDecodeTier::Preview);
        const LivePortraitDecoderDescriptor d2 = runtime_.PreferredDecoder(LivePortraitDecodeTier::Economy);
        const auto number = [](auto value) { return std::to_string(value); };
        // PreferredDecoder can answer the economy request with a descriptor of another tier. Then
        // economy_decoder reads unavailable, while the other economy fields still show the numbers
        // of the descriptor that was returned.
        const bool economyItself =
            static_cast<uint32_t>(d2.tier) == static_cast<uint32_t>(LivePortraitDecodeTier::Economy);
        return {
            {"final_decoder", DecoderName(d0)},
            {"final_dimension", number(d0.outputDimension)},
            {"final_graph_identity", number(d0.graphIdentity)},
            {"final_runtime_set_identity", number(d0.runtimeSetIdentity)},
            {"preview_decoder", DecoderName(d1)},
            {"preview_dimension", number(d1.outputDimension)},
            {"preview_precision", number(d1.precision)},
            {"preview_graph_identity", number(d1.graphIdentity)},
            {"economy_decoder", !economyItself ? "unavailable" : (d2.kind == 1 ? "mlx" : "onnxruntime")},
            {"economy_native_dimension", number(d2.nativeDimension)},
            {"economy_public_dimension", number(d2.outputDimension)},
            {"economy_precision", number(d2.precision)},
            {"economy_graph_identity", number(d2.graphIdentity)},
        };
    }

    Status WarmUp(const CancelCallback& cancel, double& totalMs) const override {
        LivePortraitWarmUpTimings timings{};
        const Status warmed = runtime_.WarmUp(&timings, cancel);
        // The timings start at zero and the total is copied whatever the status, so the caller
        // also gets a defined number after a failed or cancelled warm-up.
        totalMs = timings.totalMs;
        return warmed;
    }

    RuntimeLineFields WarmDecoderFields() const override {
        const std::pair<const char*, LivePortraitDecodeTier> tiers[] = {{"final", LivePortraitDecodeTier::Full},
                                                                        {"preview", LivePortraitDecodeTier::Preview},
                                                                        {"economy", LivePortraitDecodeTier::Economy}};
        RuntimeLineFields fields;
        // Each tier adds three fields in the order of the table, nine in all, from final_decoder
        // to economy_resident. The name follows from the descriptor's kind alone; its tier is not
        // compared here.
        for (const auto& [name, tier] : tiers) {
            const LivePortraitNativeDiagnostics diagnostics = runtime_.NativeDiagnostics(tier);
            const std::string prefix(name);
            fields.emplace_back(prefix + "_decoder", diagnostics.descriptor.kind == 1 ? "mlx" : "onnxruntime");
            fields.emplace_back(prefix + "_dimension", std::to_string(diagnostics.descriptor.outputDimension));
            fields.emplace_back(prefix + "_resident", diagnostics.resident ? "true" : "false");
        }
        return fields;
    }

    bool DecodersPartlyOnCpu() const override { return runtime_.DecodersPartlyOnCpu(); }
    void TrimDeviceArenas() const override { runtime_.TrimDeviceArenas(); }
    void ReleaseNativeAcceleration() override { runtime_.ReleaseNativeAcceleration(); }

private:
    // In the order in which a state held them, so that they are destroyed in the same order.
    YuNetFaceDetector detector_;
    LandmarkRefiner refiner_;
    YuNetFaceDetector temporalDetector_;
    LandmarkRefiner temporalRefiner_;
    LivePortraitRuntime runtime_;
};

std::unique_ptr<native::runtime::RuntimeSessions> CreateFaceRuntimeSessions() {
    return std::make_unique<FaceRuntimeSessions>();
}

}  // namespace

void BindFaceRuntimeSessions() {
    // Only the addresses of two functions are handed over, so this call builds no session set
    // itself, and a repeated call passes the same values.
    native::runtime::BindRuntimeSessions({&CreateFaceRuntimeSessions, &ReleaseResidentGeneratedFeatureSessions});
}

}  // namespace velmora::inference
