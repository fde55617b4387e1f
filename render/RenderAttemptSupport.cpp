// What the attempt and its stages share of the host: the persistent notices, the host images with
// the square-pixel view, the face-paste count of the thread, and the settings snapshot.

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "diagnostics/DiagnosticLog.h"
#include "image/HostEncoding.h"
#include "presets/ParameterSchema.h"
#include "render/ProductionRenderer.h"
#include "render/RenderAttemptInternal.h"
#include "render/SquarePixelsInternal.h"

namespace velmora::native {

namespace {

// Kept per thread so that renders running side by side do not count each other's pastes. It is not
// set back between attempts, so a caller must remember a baseline and compare with it; the
// absolute number says nothing about one frame.
thread_local uint64_t t_face_pastes = 0;

// Queues the notice in the exchange, from where the host side collects it. Copying the strings can
// throw, so a caller that must not throw needs its own catch.
void PostNotice(RenderExchange& exchange, int32_t kind, const char* channel, const std::string& text) {
    RenderNotice notice;
    notice.kind = kind;
    notice.channel = channel;
    notice.text = text;
    notice.value = 0.0;
    exchange.Notice(std::move(notice));
}

// The seven temporal controls Temporal Stabilize turns off, the denoise last (it does not count as
// "was on").
constexpr const char* kTemporalControls[] = {
    "temporal_consistency", "detail_consistency", "mouth_motion_smoothing",      "eye_motion_smoothing",
    "keyframe_stabilizer",  "motion_blur",        "uhd_detail_temporal_denoise",
};

}  // namespace

// ---- Notices ------------------------------------------------------------------------------------

void SetPersistentMessageBestEffort(RenderExchange& exchange, const std::string& text) {
    // The exchange also remembers a text of this kind, and Finish prefers it to the status message
    // when the render ends in failure.
    PostNotice(exchange, kRenderNoticeDeferredMessage, "velmora.render", text);
}

void SetPersistentFaceSelectionWarningBestEffort(RenderExchange& exchange, const std::string& text) {
    PostNotice(exchange, kRenderNoticeWarning, "velmora.face-selection", text);
}

void ClearPersistentMessageBestEffort(RenderExchange& exchange) {
    PostNotice(exchange, kRenderNoticeClearMessage, "velmora.render", std::string());
}

void SetPersistentBackendWarningBestEffort(RenderExchange& exchange, const std::string& text) noexcept {
    try {
        PostNotice(exchange, kRenderNoticeWarning, "velmora.backend", text);
    } catch (...) {
        // a warning that cannot be posted is not worth failing the render for
    }
}

std::unique_ptr<RenderImage> AcquireHostImage(RenderExchange& exchange, const ProductionRenderArguments& arguments,
                                              RenderRequestKind kind, double time) {
    std::unique_ptr<RenderImage> image = exchange.Image(kind, time);
    if (!arguments.squarePixels) return image;
    // The last argument tells the session whether this is the frame being rendered. The comparison
    // is exact: for a render at time 10 a request for 10 gives true and one for the neighbour at
    // 11 gives false. An empty image is passed on as well.
    return arguments.squarePixels->Square(std::move(image), kind, time == arguments.time);
}

uint64_t FacePastesOnThisThread() noexcept { return t_face_pastes; }
void CountFacePasteOnThisThread() noexcept { ++t_face_pastes; }

// ---- Settings snapshot --------------------------------------------------------------------------

int32_t SettingInteger(const RenderSettings& settings, std::string_view name) {
    // Truncation comes before the range check, so 2147483647.5 is accepted as 2147483647, while
    // 3000000000 gives the smallest value. A fraction is cut, not rounded: 2.9 becomes 2 and -2.9
    // becomes -2. NaN does not reach the comparisons, because Number throws for it.
    const double value = std::trunc(settings.Number(name));
    if (value < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        value > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

void ResolveAutomaticInputEncoding(RenderSettings& settings, const ProductionRenderArguments& arguments,
                                   RenderExchange* exchange) {
    auto found = settings.values.find("input_encoding");
    // Zero stands for the automatic choice. A missing control or an encoding picked by the user is
    // left as it is.
    if (found == settings.values.end() || found->second != 0.0) return;
    const HostEncoding chosen = arguments.hostEncodingKnown ? arguments.hostEncoding : HostEncoding::Srgb;
    // The control then holds the number of the enumerator, so the control's values and
    // HostEncoding must keep the same numbering.
    found->second = static_cast<double>(static_cast<int32_t>(chosen));
    if (exchange == nullptr) return;
    const std::string detail =
        "colourspace=" + (arguments.hostColourspace.empty() ? std::string("none") : arguments.hostColourspace) +
        " encoding=" + HostEncodingName(chosen) + (arguments.hostEncodingKnown ? "" : " assumed=srgb");
    {
        // Shared by all renders of the process, hence the lock. Since just the last text is kept,
        // two clips with different encodings rendered in turn write a line at every switch.
        static std::mutex mutex;
        static std::string last;
        std::lock_guard<std::mutex> lock(mutex);
        if (detail != last) {
            WriteDiagnosticLogLine("render input encoding auto " + detail);
            last = detail;
        }
    }
    static std::atomic<bool> assumed_reported{false};
    // The known case is tested first, so it does not use up the single warning. The atomic
    // exchange returns the former value, which lets one thread through when several arrive
    // together.
    if (!arguments.hostEncodingKnown && !assumed_reported.exchange(true)) {
        PostNotice(*exchange, kRenderNoticeWarning, "velmora.input-encoding",
                   "Input Encoding is Auto, but the host did not report the footage's colour space, so Velmora "
                   "assumes sRGB. Choose the footage's encoding to convert it.");
    }
}

RenderSettings SettingsForRender(RenderExchange& exchange, const ProductionRenderArguments& arguments, bool report) {
    RenderSettings settings = exchange.Settings(arguments.time);
    // The encoding is resolved in either case; without report the exchange is withheld, which
    // keeps the call free of log lines and notices.
    ResolveAutomaticInputEncoding(settings, arguments, report ? &exchange : nullptr);
    auto stabilize = settings.values.find("temporal_stabilize");
    // A missing stabilize control counts as on and changes nothing.
    if (stabilize != settings.values.end() && stabilize->second == 0.0) {
        bool wasOn = false;
        for (const char* name : kTemporalControls) {
            // Indexing adds a control that was not sampled, with 0. After this loop Number finds
            // all of these names instead of throwing.
            double& value = settings.values[name];
            // With only the denoise at 0.5, the value is still set to 0 but no line is written.
            if (value != 0.0 && std::string_view(name) != "uhd_detail_temporal_denoise") wasOn = true;
            value = 0.0;
        }
        settings.manualKeyframes.clear();
        settings.values["frame_edge_fill"] = 1.0;
        if (wasOn && report) WriteDiagnosticLogLine("render Temporal Stabilize off: temporal features off");
    }
    return settings;
}

inference::VelmoraParameters ReadParameters(const RenderSettings& settings) {
    inference::VelmoraParameters parameters;
    // Members and schema are paired by index alone. Reordering one table without the other would
    // put values into the wrong controls with no error. A control that is missing or not finite
    // makes Number throw, so no half-filled set is returned.
    for (size_t i = 0; i < inference::kFaceControlCount; ++i) {
        parameters.*inference::kFaceControlMembers[i] = settings.Number(FaceParameterSchema()[i].id);
    }
    return parameters;
}

// Converts without checking ranges. A number too large for 32 bits arrives as the smallest integer
// and is left for the later checks to refuse; expand and feather keep their fractions.
FaceRegionMaskSettings ReadMaskSettings(const RenderSettings& settings) {
    FaceRegionMaskSettings mask;
    mask.mode = SettingInteger(settings, "mask_mode");
    mask.expand = settings.Number("mask_expand");
    mask.feather = settings.Number("mask_feather");
    mask.eyeLeft = SettingInteger(settings, "mask_eye_left");
    mask.eyeRight = SettingInteger(settings, "mask_eye_right");
    mask.brows = SettingInteger(settings, "mask_brows");
    mask.nose = SettingInteger(settings, "mask_nose");
    mask.mouth = SettingInteger(settings, "mask_mouth");
    mask.cheeks = SettingInteger(settings, "mask_cheeks");
    mask.jaw = SettingInteger(settings, "mask_jaw");
    mask.forehead = SettingInteger(settings, "mask_forehead");
    mask.output = SettingInteger(settings, "mask_output");
    return mask;
}

}  // namespace velmora::native
