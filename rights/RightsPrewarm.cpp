/*
 * Turns a backend choice and a GPU number into a runtime configuration, logs it and asks the
 * runtime to load it in the background; a rejected choice index ends the request before anything
 * is logged or bound.
 */
#include "rights/RightsPrewarm.h"

#include "diagnostics/DiagnosticLog.h"
#include "inference/RuntimeSessionBinding.h"
#include "runtime/RuntimeLifecycle.h"

#include <utility>

namespace velmora::rights {

bool BuildRightsPrewarmConfiguration(int32_t backend_choice_index, int32_t gpu_device,
                                     inference::ProviderConfiguration& configuration) {
    inference::InferenceBackendRequest backend = inference::InferenceBackendRequest::Auto;
    if (!inference::ValidateBackendChoiceIndex(backend_choice_index, backend).ok()) return false;
    // Filled as a local and moved out last, so an exception on the way leaves the caller's object
    // as it was.
    inference::ProviderConfiguration built;
    built.backend = backend;
    built.device = gpu_device;
    built.gpu_memory_limit = kRightsPrewarmGpuMemoryLimit;
    built.provider_directory = inference::DefaultProviderDirectory();
    configuration = std::move(built);
    return true;
}

std::string RightsPrewarmLogLine(const inference::ProviderConfiguration& configuration) {
    return std::string("runtime prewarm requested trigger=rights-approved backend=") +
           inference::ToString(configuration.backend) + " device=" + std::to_string(configuration.device);
}

void RequestRightsRuntimePrewarmFor(int32_t backend_choice_index, int32_t gpu_device) noexcept {
    // An exception leaving a noexcept function would terminate the process.
    try {
        inference::ProviderConfiguration configuration;
        if (!BuildRightsPrewarmConfiguration(backend_choice_index, gpu_device, configuration)) return;
        // Logged before the queueing call, which moves `configuration` away.
        WriteDiagnosticLogLine(RightsPrewarmLogLine(configuration));
        inference::BindFaceRuntimeSessions();
        native::runtime::RequestConfiguredRuntimePrewarm(std::move(configuration));
    } catch (...) {
    }
}

}  // namespace velmora::rights
