#pragma once

// The Real-ESRGAN model of the generated-detail pack, run for generated feature enhancement. All
// generated-detail inference in the process goes through one lock, which a waiting render takes in
// 20 ms slices so that it can be cancelled while it waits. Up to two sessions stay resident between
// runs, keyed by the model digest and the execution provider, while the machine has the memory for
// them (for CUDA, device memory probed at most every 2 s, backing off for 30 s after the third
// failed probe in a row). A session is created only after the model file's name, size and digest
// are verified, and only when its tensor contract is one float input "input" [1, 3, 192, 192] and
// one float output "output" [1, 3, 768, 768].

#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "inference/GeneratedFeaturePack.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

// The uncached enhancement (see EnhanceGeneratedFeatures) with the pack's model on the selection.
// Mode 0 empties the delta and succeeds; the delta is written only on success.
Status RunGeneratedFeatureEnhancement(const GeneratedFeaturePack& pack, int mode, const ProviderSelection& selection,
                                      const cv::Mat& decodedFace, const cv::Mat& coverage, int outputSize,
                                      Point2d offset, std::vector<float>& delta, const CancelCallback& cancel = {});

// Empties both resident slots and resets the CUDA probe state. Waits for a run in progress; never
// throws. Called at plug-in unload and under memory pressure.
void ReleaseResidentGeneratedFeatureSessions() noexcept;

// How many sessions have been loaded (counted before each model verification).
uint64_t GeneratedFeatureUpscalerLoadsForTesting() noexcept;

// Test seams for the residency decision; an empty member uses the real source.
struct GeneratedFeatureRuntimeSeams {
    std::function<int64_t()> steadyNanoseconds;
    std::function<uint64_t()> physicalMemoryBytes;
    std::function<uint64_t()> availableMemoryBytes;
    std::function<Status(int32_t device, uint64_t& totalBytes, uint64_t& freeBytes)> observeDevice;
};

// Installs the seams once no run is in progress.
void SetGeneratedFeatureRuntimeSeamsForTesting(GeneratedFeatureRuntimeSeams seams);

}  // namespace velmora::inference
