/*
 * Creates instances from the described filter context, binds source clips to them and destroys
 * them. Creation copies the descriptor's properties, clips and parameters, binds the source,
 * applies a stored project, and only then runs the plug-in's create action and asks for clip
 * preferences. The host's instance list holds plain pointers: CreateInstance hands the new object
 * to the caller, and DestroyInstance runs the destroy actions, takes it off the list and deletes
 * it. A source can be replaced later through SetSource, which also notifies the plug-in.
 */
#include "host/internal/Host.h"
#include "host/HostSyncInternal.h"

#include <algorithm>

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"
#include "host/QualifiedHostEmulationInternal.h"

namespace velmora::host {

namespace {

void DefineClipInstanceProperties(ClipObject& clip, const HostOptions& options, const std::string& pixelDepth) {
    PropertySet& props = clip.props;
    props.DefineString(kOfxImageEffectPropPixelDepth, 1, {pixelDepth}, true);
    props.DefineString(kOfxImageEffectPropComponents, 1, {kOfxImageComponentRGBA}, true);
    props.DefineString(kOfxImageClipPropUnmappedPixelDepth, 1, {kOfxBitDepthFloat}, true);
    props.DefineString(kOfxImageClipPropUnmappedComponents, 1, {kOfxImageComponentRGBA}, true);
    props.DefineString(kOfxImageEffectPropPreMultiplication, 1, {kOfxImageOpaque}, true);
    props.DefineDouble(kOfxImagePropPixelAspectRatio, 1, {1.0}, true);
    props.DefineDouble(kOfxImageEffectPropFrameRate, 1, {options.frameRate}, true);
    props.DefineDouble(kOfxImageEffectPropFrameRange, 2, {0.0, 0.0}, true);
    props.DefineDouble(kOfxImageEffectPropUnmappedFrameRange, 2, {0.0, 0.0}, true);
    props.DefineDouble(kOfxImageEffectPropUnmappedFrameRate, 1, {options.frameRate}, true);
    props.DefineString(kOfxImageClipPropFieldOrder, 1, {kOfxImageFieldNone}, true);
    // Output counts as connected from the start; Source follows once BindSource runs, and a clip
    // of another name stays unconnected.
    props.DefineInt(kOfxImageClipPropConnected, 1, {clip.name == kOutputClip ? 1 : 0}, true);
    props.DefineInt(kOfxImageClipPropContinuousSamples, 1, {0}, true);
    if (clip.name == kSourceClip && options.sourceColourspace) {
        props.DefineString(kOfxImageClipPropColourspace, 1, {*options.sourceColourspace}, true);
    }
    // The qualified host names the media file behind the Source clip (set when a source is bound).
    if (clip.name == kSourceClip && options.emulateQualifiedHost) {
        props.DefineString(kHostSourceFilePathProperty, 1, {""}, true);
    }
}

// Binds a source to the instance's clips; the first frame gives the clip's size.
Status BindSource(EffectObject& effect, std::shared_ptr<const FrameSource> source) {
    InstanceState& state = *effect.state;
    int width = 0;
    int height = 0;
    bool alpha = false;
    // Everything that can fail happens before the instance is touched, so a refused source leaves
    // the old one bound. A null source is valid and unbinds: size, range and duration become zero.
    if (source) {
        // Last is inclusive, so First equal to Last is a clip of one frame.
        if (source->Last() < source->First()) {
            return HostRequestError("the source clip has no frames");
        }
        FloatFrame first;
        Status read = source->Read(source->First(), first);
        if (!read.ok()) {
            return read;
        }
        width = first.width;
        height = first.height;
        // Taken from the channel count in the file, because the clip always reports its components
        // as RGBA.
        alpha = first.fileChannels == 4;
    }
    {
        // Cache entries do not say which source they came from, so frames of the old source could
        // be served for the new one if they stayed.
        std::lock_guard<std::mutex> lock(state.cacheMutex);
        state.cache.clear();
    }
    state.source = std::move(source);
    state.width = width;
    state.height = height;
    state.sourceHasAlpha = alpha;
    const double first = state.source ? static_cast<double>(state.source->First()) : 0.0;
    const double last = state.source ? static_cast<double>(state.source->Last()) : 0.0;
    for (const auto& clip : effect.clips) {
        clip->props.SetDoubles(kOfxImageEffectPropFrameRange, {first, last});
        clip->props.SetDoubles(kOfxImageEffectPropUnmappedFrameRange, {first, last});
        clip->props.SetString(kOfxImageEffectPropPreMultiplication, alpha ? kOfxImageUnPreMultiplied : kOfxImageOpaque);
        if (clip->name == kSourceClip) {
            clip->props.SetInt(kOfxImageClipPropConnected, state.source ? 1 : 0);
            if (clip->props.Has(kHostSourceFilePathProperty)) {
                clip->props.SetString(kHostSourceFilePathProperty, state.source ? state.source->FilePath() : "");
            }
        }
    }
    effect.props.SetDoubles(kOfxImageEffectPropProjectSize, {static_cast<double>(width), static_cast<double>(height)});
    effect.props.SetDoubles(kOfxImageEffectPropProjectExtent,
                            {static_cast<double>(width), static_cast<double>(height)});
    // Both ends count: frames 1 to 100 last 100 - 1 + 1 = 100 frames.
    effect.props.SetDouble(kOfxImageEffectInstancePropEffectDuration, state.source ? last - first + 1.0 : 0.0);
    return Status::Success();
}

}  // namespace

// The out pointer stays null unless creation succeeds. On success the caller holds the instance
// until it passes it to DestroyInstance.
Status Host::CreateInstance(Instance*& instance, const InstanceSetup& setup) {
    instance = nullptr;
    if (!impl_->loaded || !impl_->contextDescriptor) {
        return HostRequestError("no plug-in is loaded");
    }
    const EffectObject& context = *impl_->contextDescriptor;
    auto effect = std::make_unique<EffectObject>(impl_.get(), EffectKind::Instance);
    // The descriptor's properties come first, so that the definitions below replace those which
    // differ for an instance.
    effect->props.CopyPropertiesFrom(context.props);
    effect->props.DefineString(kOfxPropType, 1, {kOfxTypeImageEffectInstance}, true);
    effect->props.DefineString(kOfxImageEffectPropContext, 1, {kOfxImageEffectContextFilter}, true);
    effect->props.DefinePointer(kOfxPropInstanceData, 1, {nullptr});
    effect->props.DefineInt(kOfxPropIsInteractive, 1, {0}, true);
    effect->props.DefinePointer(kOfxImageEffectPropPluginHandle, 1,
                                {impl_->descriptor ? static_cast<void*>(impl_->descriptor->Handle()) : nullptr}, true);
    // Set by the instance when it wants the sync-private-data action before the project is saved.
    effect->props.DefineInt(kHostParamSetNeedsSyncingProperty, 1, {0});
    // A value already set while describing is kept; the default is added only when there is none.
    if (!effect->props.Has(kOfxImageEffectInstancePropSequentialRender)) {
        effect->props.DefineInt(kOfxImageEffectInstancePropSequentialRender, 1, {0});
    }
    effect->props.DefineDouble(kOfxImageEffectPropFrameRate, 1, {impl_->options.frameRate}, true);
    // The sizes, and the duration below, are zero until BindSource fills them in from the first
    // frame.
    effect->props.DefineDouble(kOfxImageEffectPropProjectSize, 2, {0.0, 0.0}, true);
    effect->props.DefineDouble(kOfxImageEffectPropProjectOffset, 2, {0.0, 0.0}, true);
    effect->props.DefineDouble(kOfxImageEffectPropProjectExtent, 2, {0.0, 0.0}, true);
    effect->props.DefineDouble(kOfxImageEffectPropProjectPixelAspectRatio, 1, {1.0}, true);
    effect->props.DefineDouble(kOfxImageEffectInstancePropEffectDuration, 1, {0.0}, true);
    for (const auto& clip : context.clips) {
        auto copy = std::make_unique<ClipObject>(effect.get(), clip->name, clip->props);
        DefineClipInstanceProperties(*copy, impl_->options, impl_->pixelDepth);
        effect->clips.push_back(std::move(copy));
    }
    for (const auto& param : context.params) {
        auto copy = std::make_unique<ParamObject>(effect.get(), param->name, param->type, param->props);
        copy->props.DefineString(kOfxPropType, 1, {kOfxTypeParameterInstance}, true);
        copy->props.DefineInt(kOfxParamPropIsAnimating, 1, {0}, true);
        copy->props.DefineInt(kOfxParamPropIsAutoKeying, 1, {impl_->options.autoKeying ? 1 : 0}, true);
        // Chosen on the descriptor; an instance keeps what was chosen there.
        copy->props.MakeReadOnly(kOfxParamInterpType);
        // The static value starts at the declared default. Buttons, groups and pages have none to
        // copy.
        switch (copy->kind) {
            case ParamKind::Double: copy->value.d = copy->props.GetDouble(kOfxParamPropDefault); break;
            case ParamKind::Int:
            case ParamKind::Boolean:
            case ParamKind::Choice: copy->value.i = copy->props.GetInt(kOfxParamPropDefault); break;
            case ParamKind::String: copy->value.s = copy->props.GetString(kOfxParamPropDefault); break;
            default: break;
        }
        // Taken before the move empties the unique_ptr. The map does not own the parameters; its
        // pointers stay valid as the vector grows, since only the unique_ptrs move.
        ParamObject* raw = copy.get();
        effect->params.push_back(std::move(copy));
        effect->paramsByName[raw->name] = raw;
    }
    // Must exist before BindSource, which writes the source, size and cache into it.
    effect->state = std::make_unique<InstanceState>();
    Status bound = BindSource(*effect, setup.source);
    if (!bound.ok()) {
        return bound;
    }
    // Applied before the create action, so the plug-in already finds the stored values when it
    // reads its parameters there.
    if (setup.project != nullptr) {
        if (Status applied = ApplyProject(*effect, *setup.project); !applied.ok()) return applied;
    }
    auto created = std::unique_ptr<Instance>(new Instance(*this, std::move(effect)));
    EffectObject& object = InstanceAccess::Effect(*created);
    object.state->owner = created.get();
    // Listed before the create action runs, so a failure has to take it off the list again.
    impl_->instances.push_back(created.get());

    object.state->creating = true;
    // Kept in a local because its handle must stay valid throughout the action; null means the
    // action gets no in-arguments.
    std::unique_ptr<PropertySet> createArguments = QualifiedHostCreateInstanceArguments(impl_->options);
    const OfxStatus status = RunAction(impl_->plugin->mainEntry, kOfxActionCreateInstance, object.Handle(),
                                       createArguments ? createArguments->Handle() : nullptr, nullptr);
    object.state->creating = false;
    if (!ActionSucceeded(status)) {
        // Relies on the new instance still being the last in the list. The object itself is freed
        // on return, and no destroy action is run for an instance whose creation failed.
        impl_->instances.pop_back();
        PumpMainQueue();
        return HostRequestError("the plug-in's create-instance action failed with " + OfxStatusName(status));
    }
    // The status is ignored: a plug-in that fails to answer keeps the default preferences and the
    // instance is still created.
    RunClipPreferences(object);
    instance = created.release();
    PumpMainQueue();
    return Status::Success();
}

void Host::DestroyInstance(Instance* instance) {
    // Null and pointers not in the list are ignored. The search compares addresses only, so an
    // instance destroyed earlier is not dereferenced.
    if (instance == nullptr) return;
    auto found = std::find(impl_->instances.begin(), impl_->instances.end(), instance);
    if (found == impl_->instances.end()) return;
    EffectObject& effect = InstanceAccess::Effect(*instance);
    InstanceState& state = *effect.state;
    // The overlay goes first, while the instance it belongs to still exists. Both destroy actions
    // run before the delete because they pass handles that are the addresses of these objects.
    if (state.overlay && state.overlayEntry != nullptr) {
        RunAction(state.overlayEntry, kOfxActionDestroyInstance, state.overlay->Handle(), nullptr, nullptr);
        state.overlay.reset();
    }
    RunAction(impl_->plugin->mainEntry, kOfxActionDestroyInstance, effect.Handle(), nullptr, nullptr);
    impl_->instances.erase(found);
    delete instance;
    PumpMainQueue();
}

Instance::Instance(Host& host, std::unique_ptr<EffectObject> effect) : host_(host), effect_(std::move(effect)) {}

// Frees the objects without telling the plug-in; the destroy action is run by DestroyInstance.
Instance::~Instance() = default;

OfxImageEffectHandle Instance::Handle() const noexcept { return effect_->Handle(); }

Host& Instance::OwnerHost() const noexcept { return host_; }

// Points into the live clip, so it is valid only as long as the instance; null for an unknown
// name.
PropertySet* Instance::ClipProperties(const std::string& name) {
    ClipObject* clip = effect_->FindClip(name);
    return clip == nullptr ? nullptr : &clip->props;
}

PropertySet& Instance::Properties() { return effect_->props; }

// When binding fails the plug-in is not notified and the old source stays. When the plug-in
// refuses the change, an error is returned but the new source remains bound.
Status Instance::SetSource(std::shared_ptr<const FrameSource> source) {
    Status bound = BindSource(*effect_, std::move(source));
    if (!bound.ok()) return bound;
    const OfxStatus status =
        NotifyInstanceChanged(*effect_, kOfxTypeClip, kSourceClip, kOfxChangeUserEdited, host_.CurrentTime());
    host_.PumpMainQueue();
    return AcceptedChange(kSourceClip, status);
}

}  // namespace velmora::host
