/*
 * Turns the host's C action calls into calls on factories, descriptors and effects. Factories are
 * registered by unique id first; each call then enters through mainEntryStr, which finds its
 * factory and handles load, unload, describe and the life of instances itself. The remaining
 * actions go to InstanceAction, which unpacks the in-arguments, calls one virtual method of the
 * effect and writes its answer to the out-arguments. The registry and the descriptors sit behind
 * one mutex, which is held for lookups and for clearing but not while plug-in code describes or
 * renders.
 */
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ofx/OfxSupportPrivateInternal.h"

namespace OFX::Private {

namespace {

struct DispatcherState {
    // Guards the two maps and not the objects they lead to. It is not recursive, so code that runs
    // under it must not call back into the functions below that lock it.
    std::mutex mutex;
    // The pointers are not owned; the factories must outlive every action call.
    std::map<std::string, PluginFactory*> factories;  // by unique id
    std::map<OfxImageEffectHandle, std::unique_ptr<ImageEffectDescriptor>> descriptors;
};

// Created on first use, so it is ready even if factories are registered during static
// initialisation. It is never deleted, which keeps the mutex and maps usable while other static
// objects are destroyed at exit; descriptors are released by the unload action.
DispatcherState& State() {
    static DispatcherState* state = new DispatcherState();
    return *state;
}

// Null for a null or unregistered id. The factory is used after the lock is released, which works
// because map entries are only added or replaced and the factories are not owned here.
PluginFactory* FindFactory(const char* uid) {
    if (uid == nullptr) {
        return nullptr;
    }
    DispatcherState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.factories.find(uid);
    return found == state.factories.end() ? nullptr : found->second;
}

ImageEffectDescriptor& DescriptorFor(OfxImageEffectHandle handle) {
    DispatcherState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // operator[] adds an empty slot for a new handle. If the constructor below throws, the slot
    // stays empty and the next call with this handle tries again.
    auto& slot = state.descriptors[handle];
    if (!slot) {
        slot = std::make_unique<ImageEffectDescriptor>(handle);
    }
    // The reference stays valid after the lock is released, even when other handles are added,
    // because the descriptor lives on the heap. It ends when the unload action clears the map.
    return *slot;
}

// Fills the global suite pointers that the rest of the layer calls through. It runs on every load
// action, so with several plug-ins in a module the pointers are simply fetched again.
void FetchHostSuites() {
    gPropSuite = static_cast<OfxPropertySuiteV1*>(fetchSuite(kOfxPropertySuite, 1));
    gEffectSuite = static_cast<OfxImageEffectSuiteV1*>(fetchSuite(kOfxImageEffectSuite, 1));
    gParamSuite = static_cast<OfxParameterSuiteV1*>(fetchSuite(kOfxParameterSuite, 1));
    gMessageSuiteV1 = static_cast<OfxMessageSuiteV1*>(fetchSuite(kOfxMessageSuite, 1, true));
    gMessageSuiteV2 = static_cast<OfxMessageSuiteV2*>(fetchSuite(kOfxMessageSuite, 2, true));
    gProgressSuiteV1 = static_cast<OfxProgressSuiteV1*>(fetchSuite(kOfxProgressSuite, 1, true));
    gProgressSuiteV2 = static_cast<OfxProgressSuiteV2*>(fetchSuite(kOfxProgressSuite, 2, true));
    gInteractSuite = static_cast<OfxInteractSuiteV1*>(fetchSuite(kOfxInteractSuite, 1, true));
}

OfxPointD ReadRenderScale(const PropertySet& in) {
    return OfxPointD{in.propGetDouble(kOfxImageEffectPropRenderScale, 0, false),
                     in.propGetDouble(kOfxImageEffectPropRenderScale, 1, false)};
}

// The four indices follow the member order of the rectangle: x1, y1, x2, y2. A property of 0, 0,
// 640, 360 therefore means a window 640 wide and 360 high.
OfxRectI ReadRenderWindow(const PropertySet& in) {
    return OfxRectI{in.propGetInt(kOfxImageEffectPropRenderWindow, 0, false),
                    in.propGetInt(kOfxImageEffectPropRenderWindow, 1, false),
                    in.propGetInt(kOfxImageEffectPropRenderWindow, 2, false),
                    in.propGetInt(kOfxImageEffectPropRenderWindow, 3, false)};
}

// A template because the begin and end structs are unrelated types that share member names.
template <class Args>
void ReadSequenceArguments(const PropertySet& in, Args& args) {
    args.frameRange.min = in.propGetDouble(kOfxImageEffectPropFrameRange, 0, false);
    args.frameRange.max = in.propGetDouble(kOfxImageEffectPropFrameRange, 1, false);
    args.frameStep = in.propGetDouble(kOfxImageEffectPropFrameStep, 0, false);
    args.isInteractive = in.propGetInt(kOfxPropIsInteractive, 0, false) != 0;
    args.renderScale = ReadRenderScale(in);
    args.sequentialRenderStatus = in.propGetInt(kOfxImageEffectPropSequentialRenderStatus, 0, false) != 0;
    args.interactiveRenderStatus = in.propGetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, false) != 0;
}

// Compares the action with each known name and returns from the first match. OK means that the
// effect dealt with the action or that the out-arguments hold its answer; the default reply tells
// the host to apply its own behaviour.
OfxStatus InstanceAction(const std::string& action, ImageEffect& effect, const PropertySet& in, PropertySet& out) {
    if (action == kOfxImageEffectActionRender) {
        RenderArguments args;
        args.time = in.propGetDouble(kOfxPropTime);
        args.renderScale = ReadRenderScale(in);
        args.renderWindow = ReadRenderWindow(in);
        args.sequentialRenderStatus = in.propGetInt(kOfxImageEffectPropSequentialRenderStatus, 0, false) != 0;
        args.interactiveRenderStatus = in.propGetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, false) != 0;
        args.renderQualityDraft = in.propGetInt(kOfxImageEffectPropRenderQualityDraft, 0, false) != 0;
        effect.render(args);
        return kOfxStatOK;
    }
    if (action == kOfxImageEffectActionIsIdentity) {
        IsIdentityArguments args;
        args.time = in.propGetDouble(kOfxPropTime);
        args.renderScale = ReadRenderScale(in);
        args.renderWindow = ReadRenderWindow(in);
        Clip* clip = nullptr;
        // Starts at the requested time, so an effect that only picks a clip passes the same frame
        // through. For a request at 12, setting the time to 11 makes the host use frame 11 of that
        // clip.
        double time = args.time;
        // A true result without a clip counts as no identity, since there would be no name to send
        // and the host goes on to render.
        if (!effect.isIdentity(args, clip, time) || clip == nullptr) {
            return kOfxStatReplyDefault;
        }
        out.propSetString(kOfxPropName, clip->getName());
        out.propSetDouble(kOfxPropTime, time);
        return kOfxStatOK;
    }
    if (action == kOfxImageEffectActionGetFramesNeeded) {
        FramesNeededArguments args;
        args.time = in.propGetDouble(kOfxPropTime);
        FramesNeededSetter setter(out.propSetHandle());
        effect.getFramesNeeded(args, setter);
        // Nothing gathered means the default reply, on which the host asks for just the current
        // frame of each clip.
        return setter.commit() ? kOfxStatOK : kOfxStatReplyDefault;
    }
    if (action == kOfxImageEffectActionGetClipPreferences) {
        ClipPreferencesSetter setter(out.propSetHandle());
        effect.getClipPreferences(setter);
        return setter.changed() ? kOfxStatOK : kOfxStatReplyDefault;
    }
    if (action == kOfxImageEffectActionGetRegionOfDefinition) {
        RegionOfDefinitionArguments args;
        args.time = in.propGetDouble(kOfxPropTime);
        args.renderScale = ReadRenderScale(in);
        // Written to the out-arguments only when the effect returns true, so a rectangle that was
        // half filled before a false result never reaches the host.
        OfxRectD rod{};
        if (!effect.getRegionOfDefinition(args, rod)) {
            return kOfxStatReplyDefault;
        }
        out.propSetDouble(kOfxImageEffectPropRegionOfDefinition, rod.x1, 0);
        out.propSetDouble(kOfxImageEffectPropRegionOfDefinition, rod.y1, 1);
        out.propSetDouble(kOfxImageEffectPropRegionOfDefinition, rod.x2, 2);
        out.propSetDouble(kOfxImageEffectPropRegionOfDefinition, rod.y2, 3);
        return kOfxStatOK;
    }
    if (action == kOfxImageEffectActionGetRegionsOfInterest) {
        RegionsOfInterestArguments args;
        args.time = in.propGetDouble(kOfxPropTime);
        args.renderScale = ReadRenderScale(in);
        args.regionOfInterest = OfxRectD{in.propGetDouble(kOfxImageEffectPropRegionOfInterest, 0, false),
                                         in.propGetDouble(kOfxImageEffectPropRegionOfInterest, 1, false),
                                         in.propGetDouble(kOfxImageEffectPropRegionOfInterest, 2, false),
                                         in.propGetDouble(kOfxImageEffectPropRegionOfInterest, 3, false)};
        RegionOfInterestSetter setter(out.propSetHandle());
        effect.getRegionsOfInterest(args, setter);
        return setter.changed() ? kOfxStatOK : kOfxStatReplyDefault;
    }
    if (action == kOfxImageEffectActionGetTimeDomain) {
        OfxRangeD range{};
        if (!effect.getTimeDomain(range)) {
            return kOfxStatReplyDefault;
        }
        out.propSetDouble(kOfxImageEffectPropFrameRange, range.min, 0);
        out.propSetDouble(kOfxImageEffectPropFrameRange, range.max, 1);
        return kOfxStatOK;
    }
    if (action == kOfxImageEffectActionBeginSequenceRender) {
        BeginSequenceRenderArguments args;
        ReadSequenceArguments(in, args);
        effect.beginSequenceRender(args);
        return kOfxStatOK;
    }
    if (action == kOfxImageEffectActionEndSequenceRender) {
        EndSequenceRenderArguments args;
        ReadSequenceArguments(in, args);
        effect.endSequenceRender(args);
        return kOfxStatOK;
    }
    if (action == kOfxActionPurgeCaches) {
        effect.purgeCaches();
        return kOfxStatOK;
    }
    if (action == kOfxActionSyncPrivateData) {
        effect.syncPrivateData();
        return kOfxStatOK;
    }
    if (action == kOfxActionInstanceChanged) {
        InstanceChangedArgs args;
        args.reason = mapInstanceChangedReasonStringToEnum(in.propGetString(kOfxPropChangeReason));
        args.time = in.propGetDouble(kOfxPropTime, 0, false);
        args.renderScale = ReadRenderScale(in);
        const std::string type = in.propGetString(kOfxPropType);
        const std::string name = in.propGetString(kOfxPropName);
        // The name may belong to a parameter or to a clip, and only the type tells which. A change
        // of any other type is acknowledged with OK without calling the effect.
        if (type == kOfxTypeParameter) {
            effect.changedParam(args, name);
        } else if (type == kOfxTypeClip) {
            effect.changedClip(args, name);
        }
        return kOfxStatOK;
    }
    if (action == kOfxActionBeginInstanceChanged) {
        effect.beginChanged(mapInstanceChangedReasonStringToEnum(in.propGetString(kOfxPropChangeReason)));
        return kOfxStatOK;
    }
    if (action == kOfxActionEndInstanceChanged) {
        effect.endChanged(mapInstanceChangedReasonStringToEnum(in.propGetString(kOfxPropChangeReason)));
        return kOfxStatOK;
    }
    if (action == kOfxActionBeginInstanceEdit) {
        effect.beginEdit();
        return kOfxStatOK;
    }
    if (action == kOfxActionEndInstanceEdit) {
        effect.endEdit();
        return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
}

// The actions that carry an effect instance as their handle.
bool IsInstanceAction(const std::string& action) {
    // Has to be kept in step with InstanceAction: a new branch there is never reached until its
    // action is listed here as well. Destroy-instance is listed too, although mainEntryStr handles
    // it, because it also needs the effect looked up.
    static const char* const kActions[] = {
        kOfxActionDestroyInstance,
        kOfxImageEffectActionRender,
        kOfxImageEffectActionIsIdentity,
        kOfxImageEffectActionGetFramesNeeded,
        kOfxImageEffectActionGetClipPreferences,
        kOfxImageEffectActionGetRegionOfDefinition,
        kOfxImageEffectActionGetRegionsOfInterest,
        kOfxImageEffectActionGetTimeDomain,
        kOfxImageEffectActionBeginSequenceRender,
        kOfxImageEffectActionEndSequenceRender,
        kOfxActionPurgeCaches,
        kOfxActionSyncPrivateData,
        kOfxActionInstanceChanged,
        kOfxActionBeginInstanceChanged,
        kOfxActionEndInstanceChanged,
        kOfxActionBeginInstanceEdit,
        kOfxActionEndInstanceEdit,
    };
    for (const char* known : kActions) {
        if (action == known) return true;
    }
    return false;
}

}  // namespace

// Must run before the host calls a plug-in's main entry, since an id that is not found makes every
// action fail with kOfxStatErrUnknown.
void RegisterFactories(const PluginFactoryArray& factories) {
    DispatcherState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (PluginFactory* factory : factories) {
        if (factory != nullptr) {
            // Null entries are skipped, and a second factory with the same unique id replaces the
            // first.
            state.factories[factory->getUID()] = factory;
        }
    }
}

// Gets from the host's handle back to the C++ object through the instance data pointer in the
// effect's property set. Null when the handle is null, the effect suite has not been fetched or
// the host refuses the property set.
ImageEffect* RetrieveImageEffect(OfxImageEffectHandle handle) {
    if (handle == nullptr || gEffectSuite == nullptr) {
        return nullptr;
    }
    OfxPropertySetHandle props = nullptr;
    if (gEffectSuite->getPropertySet(handle, &props) != kOfxStatOK) {
        return nullptr;
    }
    // The stored pointer must have been an ImageEffect* when it was turned into void*. This cast
    // makes no adjustment, so storing the address as some other base or derived type could yield a
    // wrong object address.
    return static_cast<ImageEffect*>(PropertySet(props).propGetPointer(kOfxPropInstanceData, 0, false));
}

OfxStatus mainEntryStr(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                       OfxPropertySetHandle outArgs, const char* plugname) {
    if (action == nullptr) {
        return kOfxStatReplyDefault;
    }
    PluginFactory* factory = FindFactory(plugname);
    if (factory == nullptr) {
        return kOfxStatErrUnknown;
    }
    const std::string name(action);
    // The OFX entry point takes its handle as const void*, while the suites expect the non-const
    // handle type.
    auto* effectHandle = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    return GuardAction([&]() -> OfxStatus {
        PropertySet in(inArgs);
        PropertySet out(outArgs);
        if (name == kOfxActionLoad) {
            // Comes first because the host description is read through the property suite, and the
            // factory's load may already call either.
            FetchHostSuites();
            ReadHostDescription();
            factory->load();
            return kOfxStatOK;
        }
        if (name == kOfxActionUnload) {
            factory->unload();
            DispatcherState& state = State();
            std::lock_guard<std::mutex> lock(state.mutex);
            // Drops the descriptors only. The factories stay registered, so a later load action
            // still finds them.
            state.descriptors.clear();
            return kOfxStatOK;
        }
        if (name == kOfxActionDescribe) {
            // The lock taken in DescriptorFor is already released here, so the factory's code is
            // free to take its time or call into the host.
            factory->describe(DescriptorFor(effectHandle));
            return kOfxStatOK;
        }
        if (name == kOfxImageEffectActionDescribeInContext) {
            const ContextEnum context = mapContextStringToEnum(in.propGetString(kOfxImageEffectPropContext));
            factory->describeInContext(DescriptorFor(effectHandle), context);
            return kOfxStatOK;
        }
        if (name == kOfxActionCreateInstance) {
            PropertySet effectProps;
            OfxPropertySetHandle props = nullptr;
            throwSuiteStatusException(gEffectSuite->getPropertySet(effectHandle, &props));
            // The context is read from the new instance's own property set and not from the
            // in-arguments, so that set is fetched from the host first.
            effectProps.propSetHandle(props);
            const ContextEnum context =
                mapContextStringToEnum(effectProps.propGetString(kOfxImageEffectPropContext, 0, false));
            // The pointer is not kept here. Later actions find the effect through
            // kOfxPropInstanceData on the same handle, so it has to be stored there by the time
            // this action ends.
            ImageEffect* effect = factory->createInstance(effectHandle, context);
            return effect != nullptr ? kOfxStatOK : kOfxStatFailed;
        }
        // Tested before the effect is looked up, because the handle of an unlisted action need not
        // be an effect instance. Such an action gets the default reply and not a bad handle error.
        if (!IsInstanceAction(name)) {
            return kOfxStatReplyDefault;  // an action this layer does not know, such as the dialog action
        }
        ImageEffect* effect = RetrieveImageEffect(effectHandle);
        if (effect == nullptr) {
            return kOfxStatErrBadHandle;
        }
        // Handled here and not in InstanceAction, which works on a reference to the effect that
        // must stay alive for the whole call.
        if (name == kOfxActionDestroyInstance) {
            delete effect;
            return kOfxStatOK;
        }
        return InstanceAction(name, *effect, in, out);
    });
}

}  // namespace OFX::Private
