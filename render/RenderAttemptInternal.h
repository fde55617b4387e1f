#pragma once

// The pieces of the render attempt that other parts of the renderer and its tests name: the error
// that carries a status out of an attempt, the notices every stage posts through the exchange, the
// settings snapshot and its readers, and the per-thread count of face pastes.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/Status.h"
#include "image/FaceRegionMask.h"
#include "inference/FaceControls.h"
#include "render/RenderExchange.h"

namespace velmora::native {

struct ProductionRenderArguments;

// A failed status leaving the attempt; what() is the status message.
class RenderStatusError : public std::runtime_error {
public:
    explicit RenderStatusError(const Status& status) : std::runtime_error(status.message), code_(status.code) {}
    StatusCode code() const noexcept { return code_; }

private:
    StatusCode code_;
};

// Deferred persistent message on "velmora.render", posted by the host thread after the render.
void SetPersistentMessageBestEffort(RenderExchange& exchange, const std::string& text);
// Warning on "velmora.face-selection".
void SetPersistentFaceSelectionWarningBestEffort(RenderExchange& exchange, const std::string& text);
// Clears the persistent message of "velmora.render".
void ClearPersistentMessageBestEffort(RenderExchange& exchange);
// Warning on "velmora.backend"; a failure to post is swallowed.
void SetPersistentBackendWarningBestEffort(RenderExchange& exchange, const std::string& text) noexcept;

// Replaces an automatic "input_encoding" by the host's encoding (sRGB when the host named none).
// With an exchange it logs the choice whenever it differs from the last one any render logged, and
// the first render of the process without a host encoding warns that sRGB is assumed.
void ResolveAutomaticInputEncoding(RenderSettings& settings, const ProductionRenderArguments& arguments,
                                   RenderExchange* exchange);

// Samples every control at the render time, resolves the input encoding and, with Temporal
// Stabilize off, turns the temporal features off (logging it when report is set and one was on).
RenderSettings SettingsForRender(RenderExchange& exchange, const ProductionRenderArguments& arguments, bool report);

// The 25 face controls in schema order, taken as sampled.
inference::VelmoraParameters ReadParameters(const RenderSettings& settings);
FaceRegionMaskSettings ReadMaskSettings(const RenderSettings& settings);

// The sampled value truncated toward zero; values outside 32 bits become the smallest 32-bit value,
// which every range check refuses.
int32_t SettingInteger(const RenderSettings& settings, std::string_view name);

// A host image through the exchange; with a square-pixel session in the arguments, its square-pixel
// form (the session keeps the host output, and the host source of the render time). Empty when the
// host supplied nothing usable.
std::unique_ptr<RenderImage> AcquireHostImage(RenderExchange& exchange, const ProductionRenderArguments& arguments,
                                              RenderRequestKind kind, double time);

// Faces pasted into an output image by this thread so far.
uint64_t FacePastesOnThisThread() noexcept;
void CountFacePasteOnThisThread() noexcept;

}  // namespace velmora::native
