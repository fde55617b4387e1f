/*
 * Sends single actions to a plug-in instance outside a render: identity, frames needed, clip
 * preferences, cache purge, editing, colour space and overlay drawing. Most methods follow one
 * path: fill an in set, give the out set defaults that hold if the plug-in stays silent, call
 * Host::RunAction, read the answer, then pump the main queue so that work the action queued runs
 * before the caller goes on. The property sets live on the stack, so their handles are good only
 * during the action. The overlay is the one part that keeps state between calls.
 */
#include "host/internal/Host.h"

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"

namespace velmora::host {

// Asks about the whole frame at full scale. The answer is filled in whatever the status is, so the
// caller must look at the status before using the clip or the time.
IdentityAnswer Instance::IsIdentity(double time) {
    InstanceState& state = *effect_->state;
    PropertySet in;
    in.DefineDouble(kOfxPropTime, 1, {time});
    in.DefineString(kOfxImageEffectPropFieldToRender, 1, {kOfxImageFieldNone});
    in.DefineInt(kOfxImageEffectPropRenderWindow, 4, {0, 0, state.width, state.height});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    in.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
    PropertySet out;
    out.DefineString(kOfxPropName, 1, {""});
    // The time starts as the one asked about, so a plug-in that names only a clip means that clip
    // at the same time.
    out.DefineDouble(kOfxPropTime, 1, {time});
    IdentityAnswer answer;
    answer.status = host_.RunAction(host_.Plugin()->mainEntry, kOfxImageEffectActionIsIdentity, effect_->Handle(),
                                    in.Handle(), out.Handle());
    answer.clip = out.GetString(kOfxPropName);
    answer.time = out.GetDouble(kOfxPropTime);
    host_.PumpMainQueue();
    return answer;
}

// Asks which source frames the plug-in needs for one output frame. The ranges are cleared first,
// so nothing from an earlier call remains.
OfxStatus Instance::FramesNeeded(double time, std::vector<OfxRangeD>& ranges) {
    ranges.clear();
    PropertySet in;
    in.DefineDouble(kOfxPropTime, 1, {time});
    PropertySet out;
    const std::string property = std::string(kOfxImageClipPropFrameRangePrefix) + kSourceClip;
    // The starting value is the frame itself: a plug-in that leaves it alone at time 5 yields the
    // single range 5 to 5.
    out.DefineDouble(property, 0, {time, time});
    const OfxStatus status = host_.RunAction(host_.Plugin()->mainEntry, kOfxImageEffectActionGetFramesNeeded,
                                             effect_->Handle(), in.Handle(), out.Handle());
    const std::vector<double> values = out.GetDoubles(property);
    // The values are pairs of first and last: {3, 5, 8, 8} gives 3 to 5 and 8 to 8. A last value
    // without a partner is dropped, and writing the test as i + 1 keeps it right for an empty
    // list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < values.size(); i += 2) {
        ranges.push_back(OfxRangeD{values[i], values[i + 1]});
    }
    host_.PumpMainQueue();
    return status;
}

OfxStatus Instance::ClipPreferences(ClipPreferencesAnswer* answer) {
    const OfxStatus status = RunClipPreferences(*effect_, answer);
    host_.PumpMainQueue();
    return status;
}

OfxStatus Instance::PurgeCaches() {
    const OfxStatus status =
        host_.RunAction(host_.Plugin()->mainEntry, kOfxActionPurgeCaches, effect_->Handle(), nullptr, nullptr);
    host_.PumpMainQueue();
    return status;
}

// Nothing here pairs this with EndEdit; the caller keeps the two in balance.
OfxStatus Instance::BeginEdit() {
    const OfxStatus status =
        host_.RunAction(host_.Plugin()->mainEntry, kOfxActionBeginInstanceEdit, effect_->Handle(), nullptr, nullptr);
    host_.PumpMainQueue();
    return status;
}

OfxStatus Instance::EndEdit() {
    const OfxStatus status =
        host_.RunAction(host_.Plugin()->mainEntry, kOfxActionEndInstanceEdit, effect_->Handle(), nullptr, nullptr);
    host_.PumpMainQueue();
    return status;
}

// The preferred list goes in empty, so the plug-in is given no preference. The result is
// overwritten in every case and is an empty string if the plug-in names no colour space.
OfxStatus Instance::OutputColourspace(std::string& colourspace) {
    PropertySet in;
    in.DefineString(kOfxImageClipPropPreferredColourspaces, 0, {});
    PropertySet out;
    out.DefineString(kOfxImageClipPropColourspace, 1, {""});
    const OfxStatus status = host_.RunAction(host_.Plugin()->mainEntry, kOfxImageEffectActionGetOutputColourspace,
                                             effect_->Handle(), in.Handle(), out.Handle());
    colourspace = out.GetString(kOfxImageClipPropColourspace);
    host_.PumpMainQueue();
    return status;
}

// Draws the plug-in's overlay into the sink. The interact is described and created on the first
// draw and reused afterwards. A plug-in without an overlay, or a host without overlay support,
// gets the default reply and no action is run.
OfxStatus Instance::DrawOverlay(double time, OfxPointD pixelScale, platform::OverlayDrawingSink& sink) {
    InstanceState& state = *effect_->state;
    auto* entry =
        reinterpret_cast<OfxPluginEntryPoint*>(effect_->props.GetPointer(kOfxImageEffectPluginPropOverlayInteractV1));
    if (entry == nullptr || !host_.Options().supportsOverlays) {
        return kOfxStatReplyDefault;
    }
    if (!state.overlay) {
        state.overlayEntry = entry;
        state.overlayDescriptor = std::make_unique<InteractObject>();
        state.overlayDescriptor->effect = effect_.get();
        OfxStatus status =
            host_.RunAction(entry, kOfxActionDescribe, state.overlayDescriptor->Handle(), nullptr, nullptr);
        // state.overlay is still empty at this point, so the next draw starts again from describe.
        if (!ActionSucceeded(status)) return status;
        auto overlay = std::make_unique<InteractObject>();
        overlay->effect = effect_.get();
        overlay->props.DefinePointer(kOfxPropEffectInstance, 1, {effect_->Handle()}, true);
        overlay->props.DefinePointer(kOfxPropInstanceData, 1, {nullptr});
        overlay->props.DefineDouble(kOfxInteractPropPixelScale, 2, {pixelScale.x, pixelScale.y});
        overlay->props.DefineDouble(kOfxInteractPropBackgroundColour, 3, {0.0, 0.0, 0.0});
        overlay->props.DefineDouble(kOfxInteractPropViewportSize, 2,
                                    {static_cast<double>(state.width), static_cast<double>(state.height)});
        overlay->props.DefineInt(kOfxInteractPropBitDepth, 1, {8});
        overlay->props.DefineInt(kOfxInteractPropHasAlpha, 1, {0});
        // Put in place before the create action runs, so the state already holds the overlay while
        // the plug-in sets it up. A failed create takes it out again, and the next draw makes a
        // new one.
        state.overlay = std::move(overlay);
        status = host_.RunAction(entry, kOfxActionCreateInstance, state.overlay->Handle(), nullptr, nullptr);
        if (!ActionSucceeded(status)) {
            state.overlay.reset();
            return status;
        }
    }
    // The scale follows the viewer's zoom and can differ from draw to draw, so the value set at
    // creation is replaced each time.
    state.overlay->props.SetDoubles(kOfxInteractPropPixelScale, {pixelScale.x, pixelScale.y});
    PropertySet in;
    in.DefinePointer(kOfxPropEffectInstance, 1, {effect_->Handle()});
    in.DefineDouble(kOfxPropTime, 1, {time});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    in.DefineDouble(kOfxInteractPropPixelScale, 2, {pixelScale.x, pixelScale.y});
    in.DefineDouble(kOfxInteractPropBackgroundColour, 3, {0.0, 0.0, 0.0});
    in.DefineDouble(kOfxInteractPropViewportSize, 2,
                    {static_cast<double>(state.width), static_cast<double>(state.height)});
    OfxStatus status;
    {
        // The sink is current for the draw action alone. The block closes before the pump, so
        // queued work does not run with it in place.
        platform::ScopedOverlaySink current(sink);
        status = host_.RunAction(entry, kOfxInteractActionDraw, state.overlay->Handle(), in.Handle(), nullptr);
    }
    host_.PumpMainQueue();
    return status;
}

// Reads 0 until the first draw has created the overlay. Reading does not reset the count, so a
// caller looking for new requests compares it with an earlier value.
int Instance::OverlayRedrawRequests() const {
    const InstanceState& state = *effect_->state;
    return state.overlay ? state.overlay->redraws.load() : 0;
}

}  // namespace velmora::host
