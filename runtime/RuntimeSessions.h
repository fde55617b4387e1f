#pragma once

// The sessions that one runtime state holds: the face detector and landmark refiner, their
// CPU-only pair for temporal localization, and the face generation runtime. The runtime management
// decides when they are emptied, loaded, handed over to the registered state, parked after a CUDA
// poisoning, warmed up, trimmed and released, but the sessions themselves belong to the face
// tracking and face generation libraries above it. Those libraries supply the concrete set through
// BindRuntimeSessions, once per process and before the first runtime state is created.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/ValidationModelOverride.h"

namespace velmora {
class LandmarkRefiner;
class YuNetFaceDetector;
}  // namespace velmora

namespace velmora::inference {
class LivePortraitRuntime;
}  // namespace velmora::inference

namespace velmora::native::runtime {

// Key and value pairs for a diagnostic line, in the order they are written.
using RuntimeLineFields = std::vector<std::pair<std::string, std::string>>;

// One set of the five session holders. A set is created empty (every holder as it is when
// default-constructed); the holders never change address while the set lives.
class RuntimeSessions {
public:
    virtual ~RuntimeSessions() = default;

    virtual YuNetFaceDetector& Detector() = 0;
    virtual LandmarkRefiner& Refiner() = 0;
    virtual YuNetFaceDetector& TemporalDetector() = 0;
    virtual LandmarkRefiner& TemporalRefiner() = 0;
    virtual inference::LivePortraitRuntime& FaceRuntime() = 0;

    // Empties the five holders in the order detector, refiner, temporal detector, temporal
    // refiner, face runtime.
    virtual void Clear() = 0;
    // Moves the five holders of other (a set of the same binding) into this one, in the order of
    // Clear; other is left empty.
    virtual void TakeFrom(RuntimeSessions& other) = 0;
    // Once CUDA is poisoned, moves the detector, the refiner and the face runtime into holders that
    // are never destroyed, so that their sessions outlive the process's use of them.
    virtual void ParkIfCudaPoisoned() = 0;

    // Open the holders on selection: the detectors with the runtime's permissive face selection,
    // the face runtime with the overrides and its cancellation.
    virtual Status LoadDetector(const std::filesystem::path& model, const inference::ProviderSelection& selection) = 0;
    virtual Status LoadRefiner(const std::filesystem::path& model, const inference::ProviderSelection& selection) = 0;
    virtual Status LoadFaceRuntime(const std::filesystem::path& modelDirectory,
                                   const inference::ProviderSelection& selection,
                                   const std::vector<inference::ValidationModelOverride>& overrides,
                                   const CancelCallback& cancel) = 0;
    virtual Status LoadTemporalDetector(const std::filesystem::path& model,
                                        const inference::ProviderSelection& selection) = 0;
    virtual Status LoadTemporalRefiner(const std::filesystem::path& model,
                                       const inference::ProviderSelection& selection) = 0;

    // The decoders that serve the Full, Preview and Economy tiers, as the "backend initialized"
    // line names them (final_decoder ... economy_graph_identity).
    virtual RuntimeLineFields BackendDecoderFields() const = 0;
    // Warms the face runtime's decoders up; totalMs receives the time it took.
    virtual Status WarmUp(const CancelCallback& cancel, double& totalMs) const = 0;
    // The decoders after a warm-up, as the "runtime prewarm completed" line names them.
    virtual RuntimeLineFields WarmDecoderFields() const = 0;
    virtual bool DecodersPartlyOnCpu() const = 0;
    virtual void TrimDeviceArenas() const = 0;
    // Memory pressure: the face runtime lets go of its native decoders.
    virtual void ReleaseNativeAcceleration() = 0;
};

// What the libraries above the runtime management supply.
struct RuntimeSessionBinding {
    // A new, empty set; never null.
    std::unique_ptr<RuntimeSessions> (*create)() = nullptr;
    // Releases the sessions those libraries keep resident process-wide, outside every runtime
    // state (the generated-detail sessions); called by the memory-pressure release and the
    // shutdown.
    void (*releaseResidentSessions)() noexcept = nullptr;
};

// Installs binding for the process, replacing an earlier one.
void BindRuntimeSessions(RuntimeSessionBinding binding);

// A new, empty set from the installed binding. Throws std::logic_error when nothing is bound: a
// runtime state cannot exist without its sessions.
std::unique_ptr<RuntimeSessions> CreateRuntimeSessions();

// Runs the installed release of resident sessions; does nothing while nothing is bound.
void ReleaseResidentRuntimeSessions() noexcept;

}  // namespace velmora::native::runtime
