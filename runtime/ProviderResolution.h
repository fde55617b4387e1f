#pragma once

// Turns what the caller asked for into the execution provider that runs the models: the CPU, or
// ONNX Runtime's Core ML provider with its options and compiled-model cache folder. An automatic
// request falls back to the CPU when Core ML cannot be configured; CUDA is refused on this build.

#include <map>
#include <string>
#include <string_view>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

// Fills selection from configuration. The callback is accepted but resolution does no long work.
// After a failure the selection holds partial state and must not be used.
Status ResolveProvider(const ProviderConfiguration& configuration, ProviderSelection& selection,
                       const CancelCallback& cancel);

// The CPU selection for a request, with the single option "cpu_fallback" = "not_applicable".
ProviderSelection CpuProviderSelection(InferenceBackendRequest request, std::string fallback_reason);

// The four default options of the Core ML provider.
std::map<std::string, std::string> CoreMlProviderOptions();

Status ValidateCoreMlComputeUnits(std::string_view units);
Status ValidateCoreMlModelFormat(std::string_view format);

}  // namespace velmora::inference
