/*
 * Builds ONNX Runtime sessions for a chosen backend and turns each exception on the way into a
 * status. CreateInferenceSession makes the options, lets CreateSessionOptions add the execution
 * provider, registers a termination watch and then constructs the session from memory. Exceptions
 * from building the options object, the watch or the session go to CreationFailure, which empties
 * the caller's session, classifies the text and can poison CUDA. The watch holds a raw pointer to
 * the options, so it has to be gone before they are.
 */
#include "runtime/InferenceSession.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceTermination.h"
#include "runtime/OrtEnvironmentInternal.h"

namespace velmora::inference {

namespace {

constexpr const char* kCoreMlProviderName = "CoreML";
constexpr const char* kCudaProviderName = "CudaPluginExecutionProvider";
constexpr const char* kCudaDeviceIdKey = "cuda_device_id";
constexpr const char* kCudaPartitioningEntry = "session.resource_cuda_partitioning_settings";

// Text without leading digits reads as 0.
int DeviceNumber(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

Status ConfigureCuda(const ProviderSelection& selection, Ort::SessionOptions& options) {
    // Refused before the environment is asked for its devices, so a poisoned process does not
    // start on another CUDA session.
    Status refused = RefuseRunIfCudaPoisoned(ResolvedInferenceBackend::Cuda);
    if (!refused.ok()) return refused;
    Ort::Env& environment = OrtEnvironment();
    std::vector<Ort::ConstEpDevice> chosen;
    for (const Ort::ConstEpDevice& device : environment.GetEpDevices()) {
        // The wrapper can hold a null handle, on which the metadata calls below must not be made.
        if (static_cast<const OrtEpDevice*>(device) == nullptr) continue;
        const char* name = device.EpName();
        if (name == nullptr || std::string_view(name) != kCudaProviderName) continue;
        const char* id = device.EpMetadata().GetValue(kCudaDeviceIdKey);
        if (id == nullptr || DeviceNumber(id) != selection.device) continue;
        chosen.push_back(device);
        break;  // only the first matching device is bound
    }
    if (chosen.empty()) {
        return Status(StatusCode::OptionalUnavailable, "Resolved CUDA device disappeared before session creation");
    }
    // The shift turns bytes into KiB: a limit of 2147483648 gives the entry "2097152,", with the
    // field after the comma left empty. A limit of 0 adds no entry, though gpu_mem_limit below is
    // still passed as 0.
    if (selection.gpu_memory_limit != 0) {
        options.AddConfigEntry(kCudaPartitioningEntry,
                               (std::to_string(selection.gpu_memory_limit >> 10) + ",").c_str());
    }
    const std::unordered_map<std::string, std::string> providerOptions{
        {"gpu_mem_limit", std::to_string(selection.gpu_memory_limit)},
        {"cudnn_conv_algo_search", "HEURISTIC"},
        {"cudnn_conv_use_max_workspace", "1"},
        {"do_copy_in_default_stream", "1"},
        {"use_tf32", "1"},
    };
    options.AppendExecutionProvider_V2(environment, chosen, providerOptions);
    return Status::Success();
}

Status CreationFailure(const std::filesystem::path& model, const ProviderSelection& selection,
                       std::unique_ptr<Ort::Session>& session, const char* text, bool terminated) {
    // Drops any session the caller passed in, so a failed creation cannot leave an older one that
    // looks like the result.
    session.reset();
    std::string message =
        model.filename().string() + " failed on " + ToString(selection.backend) + ": " + std::string(text);
    FailureEvidence evidence;
    // The raw exception text is classified, not message, so digits or words in the model's file
    // name cannot sway the result.
    evidence.text = text;
    evidence.backend = selection.backend;
    evidence.terminated = terminated;
    evidence.session_creation = true;
    evidence.safety_headroom_bytes = selection.safety_headroom_bytes;
    const FailureClass failureClass = ClassifyFailure(evidence);
    // Returned ahead of the confirmation: lack of device memory is no sign of a broken context,
    // and its own status code lets callers tell it apart.
    if (failureClass == FailureClass::GpuOutOfMemory) {
        return Status(StatusCode::GpuOutOfMemory, std::move(message), failureClass);
    }
    if (selection.backend == ResolvedInferenceBackend::Cuda && failureClass != FailureClass::Cancelled) {
        // Called for its check of the context, which may poison CUDA. Only a fatal result is
        // passed on; otherwise its status is dropped and the one below, which names the model and
        // the backend, is returned.
        Status confirmed = ConfirmedInferenceFailure(text, selection.backend, selection.device, false);
        if (confirmed.failureClass == FailureClass::FatalDevice) return confirmed;
    }
    if (failureClass == FailureClass::Cancelled) {
        return Status(StatusCode::Cancelled, std::move(message), FailureClass::Cancelled);
    }
    return Status(StatusCode::OptionalUnavailable, std::move(message), failureClass);
}

}  // namespace

Status CreateSessionOptions(const ProviderSelection& selection, Ort::SessionOptions& options) {
    try {
        options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(99));
        // ONNX Runtime accepts this only with an environment that was created with global thread
        // pools; otherwise constructing the session fails.
        options.DisablePerSessionThreads();
        switch (selection.backend) {
            // The CPU provider is built into the runtime and needs no registration.
            case ResolvedInferenceBackend::Cpu: return Status::Success();
            case ResolvedInferenceBackend::CoreMl: {
                const std::unordered_map<std::string, std::string> providerOptions(selection.options.begin(),
                                                                                   selection.options.end());
                options.AppendExecutionProvider(kCoreMlProviderName, providerOptions);
                return Status::Success();
            }
            case ResolvedInferenceBackend::Cuda: return ConfigureCuda(selection, options);
        }
        return Status(StatusCode::InvalidArgument, "Invalid resolved backend");
    } catch (const std::exception& e) {
        // Exceptions from ConfigureCuda land here too, for instance when the runtime rejects a
        // provider option.
        return Status(StatusCode::OptionalUnavailable,
                      std::string("Execution provider configuration failed: ") + e.what());
    }
}

Status CreateInferenceSession(const VerifiedModelBytes& verified, const ProviderSelection& selection,
                              std::unique_ptr<Ort::Session>& session) {
    const std::filesystem::path& model = verified.path();
    std::unique_ptr<Ort::SessionOptions> options;
    try {
        // Held by pointer so that the options can be destroyed at a chosen moment, after the
        // watch, on both the success and the failure path.
        options = std::make_unique<Ort::SessionOptions>();
    } catch (const std::exception& e) {
        return CreationFailure(model, selection, session, e.what(), false);
    }
    if (verified.empty()) {
        session.reset();
        return Status(StatusCode::ModelUnavailable,
                      "No verified model bytes to build a session from: " + model.string());
    }
    Status configured = CreateSessionOptions(selection, *options);
    if (!configured.ok()) return configured;

    // While the session is created the watcher may set the options' load-cancellation flag, so the
    // options outlive the watch.
    std::unique_ptr<InferenceTerminationWatch> watch;
    try {
        Ort::SessionOptions* cancellable = options.get();
        // Without a termination scope on this thread the watch registers nothing and the load
        // simply runs to its end.
        watch =
            std::make_unique<InferenceTerminationWatch>([cancellable] { cancellable->SetLoadCancellationFlag(true); });
    } catch (const std::exception& e) {
        options.reset();
        return CreationFailure(model, selection, session, e.what(), false);
    }
    try {
        Ort::Env& environment = OrtEnvironment();
        // The runtime parses its own copy of the buffer, which may go once the session exists.
        auto created = std::make_unique<Ort::Session>(environment, verified.data(), verified.size(), *options);
        // Assigned only after the constructor succeeded, so a session the caller already held
        // stays alive, with its memory, while the new one is built.
        session = std::move(created);
        // Destroying the watch waits for a sweep in progress, after which the watcher can no
        // longer set the flag on the options freed next.
        watch.reset();
        options.reset();
        return Status::Success();
    } catch (const std::exception& e) {
        // Has to be read before the watch goes, because the answer is stored in the watch's slot.
        const bool terminated = watch->Terminated();
        watch.reset();
        options.reset();
        return CreationFailure(model, selection, session, e.what(), terminated);
    }
}

}  // namespace velmora::inference
