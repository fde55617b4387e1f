// What the host runs on an instance when something about it changed: the instance-changed action,
// bracketed by begin and end, after a parameter or clip changed, and the clip-preferences request
// that asks the instance what it wants of its clips.

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"

namespace velmora::host {

// Runs begin, changed and end in that order and returns the status of the middle action alone; the
// statuses of the two brackets are dropped. Without a loaded plug-in or entry point it returns
// kOfxStatFailed before any action runs, which AcceptedChange turns into an error.
OfxStatus NotifyInstanceChanged(EffectObject& effect, const char* type, const std::string& name, const char* reason,
                                double time) {
    Host::Impl& host = *effect.host;
    OfxPluginEntryPoint* entry = host.plugin != nullptr ? host.plugin->mainEntry : nullptr;
    if (entry == nullptr) {
        return kOfxStatFailed;
    }
    // Begin and end share this set, which carries just the reason; the name, time and scale go to
    // the changed action.
    PropertySet bracket;
    bracket.DefineString(kOfxPropChangeReason, 1, {reason});
    PropertySet in;
    in.DefineString(kOfxPropType, 1, {type});
    in.DefineString(kOfxPropName, 1, {name});
    in.DefineString(kOfxPropChangeReason, 1, {reason});
    in.DefineDouble(kOfxPropTime, 1, {time});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    // A label for RunAction: a change of the clip Source gives "clip Source " followed by the
    // reason. The constant is wrapped in std::string so that the text is compared, not the
    // pointers.
    const std::string detail =
        std::string(type == std::string(kOfxTypeClip) ? "clip " : "param ") + name + " " + reason;
    host.self.RunAction(entry, kOfxActionBeginInstanceChanged, effect.Handle(), bracket.Handle(), nullptr, reason);
    const OfxStatus status =
        host.self.RunAction(entry, kOfxActionInstanceChanged, effect.Handle(), in.Handle(), nullptr, detail);
    // Runs whatever the changed action answered, so that each begin gets its end.
    host.self.RunAction(entry, kOfxActionEndInstanceChanged, effect.Handle(), bracket.Handle(), nullptr, reason);
    return status;
}

// The out set is filled with the host's defaults first, so a property the plug-in leaves alone
// reads back as the default. A plug-in must be loaded, as its entry point is used directly.
OfxStatus RunClipPreferences(EffectObject& effect, ClipPreferencesAnswer* answer) {
    Host::Impl& host = *effect.host;
    PropertySet out;
    for (const auto& clip : effect.clips) {
        out.DefineString(std::string(kOfxImageClipPropComponentsPrefix) + clip->name, 1,
                         {clip->props.GetString(kOfxImageEffectPropComponents)});
        out.DefineString(std::string(kOfxImageClipPropDepthPrefix) + clip->name, 1, {host.pixelDepth});
        out.DefineDouble(std::string(kOfxImageClipPropPARPrefix) + clip->name, 1, {1.0});
    }
    ClipObject* output = effect.FindClip(kOutputClip);
    out.DefineString(
        kOfxImageEffectPropPreMultiplication, 1,
        {output != nullptr ? output->props.GetString(kOfxImageEffectPropPreMultiplication) : kOfxImageOpaque});
    out.DefineString(kOfxImageClipPropFieldOrder, 1, {kOfxImageFieldNone});
    out.DefineInt(kOfxImageEffectFrameVarying, 1, {0});
    out.DefineInt(kOfxImageClipPropContinuousSamples, 1, {0});
    out.DefineDouble(kOfxImageEffectPropFrameRate, 1, {host.options.frameRate});
    const OfxStatus status = host.self.RunAction(host.plugin->mainEntry, kOfxImageEffectActionGetClipPreferences,
                                                 effect.Handle(), nullptr, out.Handle());
    // Filled whatever the status, so after a failure it holds the defaults plus whatever the
    // plug-in wrote before failing.
    if (answer != nullptr) {
        answer->components.clear();
        for (const auto& clip : effect.clips) {
            answer->components[clip->name] = out.GetString(std::string(kOfxImageClipPropComponentsPrefix) + clip->name);
        }
        answer->premultiplication = out.GetString(kOfxImageEffectPropPreMultiplication);
    }
    // A kOfxStatReplyDefault answer leaves the output clip as it was.
    if (status == kOfxStatOK && output != nullptr) {
        // Images are always RGBA in the one depth chosen at load; only the output's premultiplication
        // can follow the wish.
        output->props.SetString(kOfxImageEffectPropPreMultiplication,
                                out.GetString(kOfxImageEffectPropPreMultiplication));
    }
    return status;
}

}  // namespace velmora::host
