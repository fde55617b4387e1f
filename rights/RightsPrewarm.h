#pragma once

// Once a source is certified the instance asks for a background load of its configured model
// runtime, so that the first edited render does not wait for it. Rendering never depends on it.

#include "runtime/ProviderConfiguration.h"

#include <cstdint>
#include <string>

namespace velmora::rights {

// GPU memory a prewarmed runtime may hold: 6 GiB.
inline constexpr uint64_t kRightsPrewarmGpuMemoryLimit = 6442450944ULL;

// The configuration to prewarm for the "inference_backend" choice index and the "gpu_device"
// number: defaults except backend, device, memory limit and provider folder. False for a choice
// index outside 0 to 3, leaving `configuration` untouched.
bool BuildRightsPrewarmConfiguration(int32_t backend_choice_index, int32_t gpu_device,
                                     inference::ProviderConfiguration& configuration);
// "runtime prewarm requested trigger=rights-approved backend=<name> device=<n>".
std::string RightsPrewarmLogLine(const inference::ProviderConfiguration& configuration);
// Builds the configuration, logs the request and queues the load; an invalid index does nothing.
// Never throws.
void RequestRightsRuntimePrewarmFor(int32_t backend_choice_index, int32_t gpu_device) noexcept;

}  // namespace velmora::rights
