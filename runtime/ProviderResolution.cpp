/*
 * Decides which backend runs the models and fills a ProviderSelection with its name and options.
 * ResolveProvider resets the selection, checks the memory limit and then branches on the requested
 * backend. Core ML options start from a default map, are overlaid with the configured values and
 * gain a cache folder that is created on the spot. An Auto request turns a Core ML failure into a
 * successful CPU selection that records the reason, while an explicit Core ML request returns the
 * failure itself.
 */
#include "runtime/ProviderResolution.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "install/PlatformDirectories.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

namespace {

// 268435456 bytes. That value passes, 268435455 is refused, and 0 passes because it means no
// limit.
constexpr uint64_t kMinimumGpuMemoryLimit = 256ull * 1024ull * 1024ull;

constexpr const char* kComputeUnitsMessage = "Core ML compute units must be ALL, CPUAndGPU, or CPUAndNeuralEngine";
constexpr const char* kModelFormatMessage = "Core ML model format must be NeuralNetwork or MLProgram";
constexpr const char* kAcceleratedFailed = "Accelerated provider resolution failed";

// Serves as both the validity check and the source of the folder label: null means the value is
// not supported. The match is exact, so "all" is refused although it is the label for "ALL".
const char* ComputeUnitsLabel(std::string_view units) {
    if (units == "ALL") return "all";
    if (units == "CPUAndGPU") return "cpu-gpu";
    if (units == "CPUAndNeuralEngine") return "cpu-ne";
    return nullptr;
}

const char* ModelFormatLabel(std::string_view format) {
    if (format == "MLProgram") return "mlprogram";
    if (format == "NeuralNetwork") return "neuralnetwork";
    return nullptr;
}

// One compiled-model cache folder per model variant, so that variants never reuse each other's
// compiled models.
std::filesystem::path CoreMlCacheFolder(const ProviderConfiguration& configuration, const char* formatLabel,
                                        const char* unitsLabel) {
    // The default configuration gives the runtime identity followed by
    // "-neuralnetwork-dynamic-approved-v1-all". Since the runtime version is part of the name,
    // another ONNX Runtime version uses another folder. A new setting that affects the compiled
    // model needs its own part here.
    const std::string variant = OrtRuntimeVersionIdentity() + "-" + formatLabel + "-" +
                                (configuration.coreml_require_static_shapes ? "static" : "dynamic") + "-approved-v1-" +
                                unitsLabel;
    return velmora::UserCacheDirectory() / "CoreML" / variant;
}

// Fills the selection as it goes, so after a failure it may hold some Core ML values; the caller
// either replaces it or returns the error. Exceptions do not leave this function.
Status ResolveCoreMl(const ProviderConfiguration& configuration, ProviderSelection& selection) {
    try {
        selection.request = configuration.backend;
        selection.backend = ResolvedInferenceBackend::CoreMl;
        selection.accelerated = true;
        selection.provider_name = "CoreML";
        // Replaces the whole map with the defaults, so options without a configuration field, such
        // as EnableOnSubgraphs, keep their default value.
        selection.options = CoreMlProviderOptions();
        const char* unitsLabel = ComputeUnitsLabel(configuration.coreml_compute_units);
        // Units are checked before the format; when both are wrong, the message names the units.
        if (unitsLabel == nullptr) return Status(StatusCode::InvalidArgument, kComputeUnitsMessage);
        const char* formatLabel = ModelFormatLabel(configuration.coreml_model_format);
        if (formatLabel == nullptr) return Status(StatusCode::InvalidArgument, kModelFormatMessage);
        selection.options["MLComputeUnits"] = configuration.coreml_compute_units;
        selection.options["ModelFormat"] = configuration.coreml_model_format;
        selection.options["RequireStaticInputShapes"] = configuration.coreml_require_static_shapes ? "1" : "0";
        // Has its own handler so that a cache problem is reported as such and not as a general
        // resolution failure.
        try {
            const std::filesystem::path folder = CoreMlCacheFolder(configuration, formatLabel, unitsLabel);
            // A folder that already exists is not an error. The option is set only afterwards, so
            // it names a folder that was there at that moment.
            std::filesystem::create_directories(folder);
            selection.options["ModelCacheDirectory"] = folder.string();
        } catch (const std::exception& e) {
            return Status(StatusCode::OptionalUnavailable,
                          std::string("Core ML cache directory creation failed: ") + e.what());
        }
        const char* profile = std::getenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN");
        // Only the exact text "1" adds the option. With any other value, or none, the key is
        // absent rather than "0", which also keeps it out of the performance identity.
        if (profile != nullptr && std::string_view(profile) == "1") selection.options["ProfileComputePlan"] = "1";
        return Status::Success();
    } catch (const std::exception& e) {
        return Status(StatusCode::OptionalUnavailable, std::string(kAcceleratedFailed) + ": " + e.what(),
                      FailureClass::Other);
    } catch (...) {
        return Status(StatusCode::OptionalUnavailable, kAcceleratedFailed, FailureClass::Other);
    }
}

}  // namespace

// Each call builds a new map, so ResolveCoreMl can overwrite entries without affecting later
// calls.
std::map<std::string, std::string> CoreMlProviderOptions() {
    return {
        {"ModelFormat", "NeuralNetwork"},
        {"MLComputeUnits", "ALL"},
        {"RequireStaticInputShapes", "0"},
        {"EnableOnSubgraphs", "0"},
    };
}

// The reason is empty when the CPU was asked for and holds the Core ML message after a fallback.
// The device is always 0, whatever the configuration named.
ProviderSelection CpuProviderSelection(InferenceBackendRequest request, std::string fallback_reason) {
    ProviderSelection selection;
    selection.request = request;
    selection.backend = ResolvedInferenceBackend::Cpu;
    selection.device = 0;
    selection.gpu_memory_limit = 0;
    selection.accelerated = false;
    selection.provider_name = "CPUExecutionProvider";
    selection.fallback_reason = std::move(fallback_reason);
    selection.options = {{"cpu_fallback", "not_applicable"}};
    return selection;
}

// Uses the same label lookup as ResolveCoreMl, so a value accepted here cannot be refused there.
Status ValidateCoreMlComputeUnits(std::string_view units) {
    if (ComputeUnitsLabel(units) == nullptr) return Status(StatusCode::InvalidArgument, kComputeUnitsMessage);
    return Status::Success();
}

Status ValidateCoreMlModelFormat(std::string_view format) {
    if (ModelFormatLabel(format) == nullptr) return Status(StatusCode::InvalidArgument, kModelFormatMessage);
    return Status::Success();
}

Status ResolveProvider(const ProviderConfiguration& configuration, ProviderSelection& selection,
                       const CancelCallback&) {
    // Clears what an earlier resolution left behind, since several paths below set only some of
    // the fields.
    selection = ProviderSelection();
    selection.request = configuration.backend;
    selection.device = configuration.device;
    // A new selection names the CPU provider by default; clearing the name keeps a refused request
    // from appearing to have chosen it.
    selection.provider_name.clear();
    // Checked before the branch, so too small a limit is an error for every backend, and Auto does
    // not fall back to the CPU for it.
    if (configuration.gpu_memory_limit != 0 && configuration.gpu_memory_limit < kMinimumGpuMemoryLimit) {
        return Status(StatusCode::InvalidArgument, "GPU memory limit must be zero or at least 256 MiB");
    }
    switch (configuration.backend) {
        case InferenceBackendRequest::Auto: {
            Status coreMl = ResolveCoreMl(configuration, selection);
            // Unsupported settings fall back as well: with the compute units "GPU", Auto gets
            // InvalidArgument, code 7, and ends on the CPU with that message as the reason,
            // whereas an explicit Core ML request fails.
            if (coreMl.codeValue() >= 2) {
                const FailureClass failureClass =
                    coreMl.failureClass == FailureClass::Unclassified ? FailureClass::Other : coreMl.failureClass;
                // Replaces the selection as a whole, so no Core ML option survives into the CPU
                // selection. The failure class is set after this, as the assignment would reset
                // it.
                selection = CpuProviderSelection(InferenceBackendRequest::Auto, std::move(coreMl.message));
                selection.fallback_class = failureClass;
                return Status::Success();
            }
            return coreMl;
        }
        case InferenceBackendRequest::Cpu:
            selection = CpuProviderSelection(InferenceBackendRequest::Cpu, std::string());
            return Status::Success();
        case InferenceBackendRequest::Cuda:
            try {
                return Status(StatusCode::OptionalUnavailable, "CUDA is unavailable on this platform build");
            } catch (const std::exception& e) {
                return Status(StatusCode::OptionalUnavailable, std::string(kAcceleratedFailed) + ": " + e.what(),
                              FailureClass::Other);
            } catch (...) {
                return Status(StatusCode::OptionalUnavailable, kAcceleratedFailed, FailureClass::Other);
            }
        case InferenceBackendRequest::CoreMl: return ResolveCoreMl(configuration, selection);
    }
    // Reached only by a number cast to the enum without a matching enumerator.
    return Status(StatusCode::InvalidArgument, "Invalid inference backend request");
}

}  // namespace velmora::inference
