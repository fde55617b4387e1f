/*
 * Loads one OpenFX image-effect plug-in on Linux, takes it through load, describe and unload, and
 * answers its requests for suites. Control runs from LoadBundle, which opens the library, to
 * LoadEntryPoints, which picks the plug-in, and on to DescribePlugin, which leaves the context
 * descriptor that the query methods read. The state sits in Host::Impl, and the suite callback
 * finds it through the process-wide active host, set in the constructor and cleared in the
 * destructor. Unload leaves the library open; the next LoadBundle or the destructor closes it.
 */
#include "host/internal/Host.h"
#include "host/QualifiedHostEmulationInternal.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"

namespace velmora::host {

// ---- Host::Impl -----------------------------------------------------------------------------------

namespace {

// The fetchSuite callback is a plain function pointer with no context argument, so the host is
// looked up through ActiveHost. The handle must be that host's own property set: a plug-in still
// holding the handle of a replaced host gets null rather than suites that act on the wrong host.
const void* FetchSuiteEntry(OfxPropertySetHandle hostHandle, const char* name, int version) {
    Host::Impl* host = ActiveHost();
    if (host == nullptr || name == nullptr || hostHandle != host->hostProps.Handle()) {
        return nullptr;
    }
    return host->FetchSuite(name, version);
}

// Fills the descriptor with the values that stand when the plug-in's describe action says nothing.
// Some defaults decide later steps: a context list left empty makes DescribePlugin refuse the
// plug-in, while a pixel-depth list left empty lets ChooseImageFormat fall back to float.
void DefineEffectDescriptorProperties(PropertySet& props, const std::string& binaryPath) {
    props.DefineString(kOfxPropType, 1, {kOfxTypeImageEffect}, true);
    props.DefineString(kOfxPropLabel, 1, {""});
    props.DefineString(kOfxPropShortLabel, 1, {""});
    props.DefineString(kOfxPropLongLabel, 1, {""});
    // Dimension 0 marks a list whose length the plug-in chooses, so a version 1.2.3 can take three
    // entries. The other lists below that start empty work the same way.
    props.DefineInt(kOfxPropVersion, 0, {});
    props.DefineString(kOfxPropVersionLabel, 1, {""});
    props.DefineString(kOfxPropPluginDescription, 1, {""});
    props.DefineString(kOfxImageEffectPropSupportedContexts, 0, {});
    props.DefineString(kOfxImageEffectPluginPropGrouping, 1, {""});
    props.DefineInt(kOfxImageEffectPluginPropSingleInstance, 1, {0});
    props.DefineString(kOfxImageEffectPluginRenderThreadSafety, 1, {kOfxImageEffectRenderInstanceSafe});
    props.DefineInt(kOfxImageEffectPluginPropHostFrameThreading, 1, {1});
    props.DefinePointer(kOfxImageEffectPluginPropOverlayInteractV1, 1, {nullptr});
    props.DefinePointer(kOfxImageEffectPluginPropOverlayInteractV2, 1, {nullptr});
    props.DefineInt(kOfxImageEffectPropSupportsMultiResolution, 1, {1});
    props.DefineInt(kOfxImageEffectPropSupportsTiles, 1, {1});
    props.DefineInt(kOfxImageEffectPropTemporalClipAccess, 1, {0});
    props.DefineString(kOfxImageEffectPropSupportedPixelDepths, 0, {});
    props.DefineInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, 1, {1});
    props.DefineInt(kOfxImageEffectPropSupportsMultipleClipDepths, 1, {0});
    props.DefineInt(kOfxImageEffectPropSupportsMultipleClipPARs, 1, {0});
    props.DefineString(kOfxImageEffectPropClipPreferencesSlaveParam, 0, {});
    // The GPU paths start as "false", so a plug-in that has one must say so itself. The host's own
    // properties offer none of them, which leaves CPU rendering.
    props.DefineString(kOfxImageEffectPropOpenGLRenderSupported, 1, {"false"});
    props.DefineString(kOfxImageEffectPropOpenCLRenderSupported, 1, {"false"});
    props.DefineString(kOfxImageEffectPropOpenCLSupported, 1, {"false"});
    props.DefineString(kOfxImageEffectPropCudaRenderSupported, 1, {"false"});
    props.DefineString(kOfxImageEffectPropCudaStreamSupported, 1, {"false"});
    props.DefineString(kOfxImageEffectPropMetalRenderSupported, 1, {"false"});
    props.DefineString(kOfxImageEffectPropColourManagementStyle, 1, {kOfxImageEffectColourManagementNone});
    props.DefineString(kOfxImageEffectPropNoSpatialAwareness, 1, {"false"});
    props.DefineString(kOfxImageEffectPropCPURenderSupported, 1, {"true"});
    props.DefineInt(kOfxImageEffectInstancePropSequentialRender, 1, {0});
    props.DefineString(kOfxPluginPropParamPageOrder, 0, {});
    // binaryPath has to be set before the descriptor is built, which is why LoadBundle stores it
    // ahead of calling LoadEntryPoints.
    props.DefineString(kOfxPluginPropFilePath, 1, {binaryPath}, true);
}

}  // namespace

// The owner is still under construction here, so only the reference to it is kept. A queue passed
// in through the options stays the caller's and must outlive this host, whose destructor still
// clears it; without one, the host makes and owns its queue.
Host::Impl::Impl(Host& owner, HostOptions hostOptions) : self(owner), options(std::move(hostOptions)) {
    if (options.mainQueue != nullptr) {
        queue = options.mainQueue;
    } else {
        ownQueue = std::make_unique<platform::PumpedMainQueue>();
        queue = ownQueue.get();
    }
    DefineHostProperties();
    // The plug-in receives a pointer to ofxHost and the handle of hostProps, so both must stay at
    // one address for as long as it is loaded. Host keeps Impl behind a unique_ptr, which gives
    // them that.
    ofxHost.host = hostProps.Handle();
    ofxHost.fetchSuite = &FetchSuiteEntry;
}

// States what this host can do, partly from the options and partly fixed. An entry here is a
// promise to the plug-in, so changing one means changing the code that keeps it.
void Host::Impl::DefineHostProperties() {
    hostProps.DefineInt(kOfxPropAPIVersion, 2, {1, 4});
    hostProps.DefineString(kOfxPropType, 1, {kOfxTypeImageEffectHost});
    hostProps.DefineString(kOfxPropName, 1, {options.hostName});
    hostProps.DefineString(kOfxPropLabel, 1, {options.hostLabel});
    hostProps.DefineInt(kOfxPropVersion, 3, {options.versionMajor, options.versionMinor, options.versionMicro});
    hostProps.DefineString(kOfxPropVersionLabel, 1, {options.versionLabel});
    hostProps.DefineInt(kOfxImageEffectHostPropIsBackground, 1, {options.hostIsBackground ? 1 : 0});
    hostProps.DefineInt(kOfxImageEffectPropSupportsOverlays, 1, {options.supportsOverlays ? 1 : 0});
    hostProps.DefineInt(kOfxImageEffectPropSupportsMultiResolution, 1, {1});
    hostProps.DefineInt(kOfxImageEffectPropSupportsTiles, 1, {1});
    hostProps.DefineInt(kOfxImageEffectPropTemporalClipAccess, 1, {1});
    // RGBA and the Filter context are the only ones offered, and both are enforced later:
    // DescribePlugin refuses a plug-in without Filter, and ChooseImageFormat refuses a clip that
    // lists components without RGBA.
    hostProps.DefineString(kOfxImageEffectPropSupportedComponents, 1, {kOfxImageComponentRGBA});
    hostProps.DefineString(kOfxImageEffectPropSupportedContexts, 1, {kOfxImageEffectContextFilter});
    // Images are kept as float; a plug-in that takes only integer depths gets converted copies.
    hostProps.DefineString(kOfxImageEffectPropSupportedPixelDepths, 3,
                           {kOfxBitDepthFloat, kOfxBitDepthShort, kOfxBitDepthByte});
    hostProps.DefineInt(kOfxImageEffectPropSupportsMultipleClipDepths, 1, {0});
    hostProps.DefineInt(kOfxImageEffectPropSupportsMultipleClipPARs, 1, {0});
    hostProps.DefineInt(kOfxImageEffectPropSetableFrameRate, 1, {0});
    hostProps.DefineInt(kOfxImageEffectPropSetableFielding, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropSupportsCustomInteract, 1, {options.supportsCustomInteract ? 1 : 0});
    hostProps.DefineInt(kOfxParamHostPropSupportsStringAnimation, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropSupportsChoiceAnimation, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropSupportsBooleanAnimation, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropSupportsCustomAnimation, 1, {0});
    // By the OFX convention -1 means no limit on the number of parameters. The zero page counts
    // below say that the host lays out no parameter pages.
    hostProps.DefineInt(kOfxParamHostPropMaxParameters, 1, {-1});
    hostProps.DefineInt(kOfxParamHostPropMaxPages, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropPageRowColumnCount, 2, {0, 0});
    hostProps.DefineInt(kOfxParamHostPropSupportsParametricAnimation, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropSupportsStrChoice, 1, {0});
    hostProps.DefineInt(kOfxParamHostPropSupportsStrChoiceAnimation, 1, {0});
    hostProps.DefineString(kOfxImageEffectHostPropNativeOrigin, 1, {kOfxHostNativeOriginBottomLeft});
    hostProps.DefineInt(kOfxImageEffectPropRenderQualityDraft, 1, {1});
    hostProps.DefinePointer(kOfxPropHostOSHandle, 1, {nullptr});
    hostProps.DefineString(kOfxImageEffectPropOpenGLRenderSupported, 1, {"false"});
    hostProps.DefineString(kOfxImageEffectPropOpenCLRenderSupported, 1, {"false"});
    hostProps.DefineString(kOfxImageEffectPropCudaRenderSupported, 1, {"false"});
    hostProps.DefineString(kOfxImageEffectPropCudaStreamSupported, 1, {"false"});
    hostProps.DefineString(kOfxImageEffectPropMetalRenderSupported, 1, {"false"});
    // A plug-in that needs its frames in order gets them so, on one render thread.
    hostProps.DefineInt(kOfxImageEffectInstancePropSequentialRender, 1, {1});
    // Sealing comes last because the lines above still have to define the properties. From here on
    // the set is the same for every plug-in this host loads.
    hostProps.MakeAllReadOnly();
}

// Maps a suite name and version to its function table. The version must match exactly, so asking
// for version 3 of a suite gives null, as does an unknown name. The name must not be null, since
// it goes straight into a std::string; FetchSuiteEntry turns a null name away first.
const void* Host::Impl::FetchSuite(const char* name, int version) {
    // The fault table is asked before the name is compared, so a test can make a suite that the
    // host does have look absent.
    if (auto fault = CheckFault("fetchSuite", name)) {
        return nullptr;
    }
    const std::string suite(name);
    if (suite == kOfxPropertySuite && version == 1) return &PropertySet::Suite();
    if (suite == kOfxImageEffectSuite && version == 1) return &ImageEffectSuite();
    if (suite == kOfxParameterSuite && version == 1) return &ParameterSuite();
    if (suite == kOfxMemorySuite && version == 1) return &MemorySuite();
    if (suite == kOfxMultiThreadSuite && version == 1) return &MultiThreadSuite();
    if (suite == kOfxMessageSuite && version == 1) return &MessageSuiteV1();
    // The second message and progress suites and the dialog suite depend on options. When one is
    // switched off, the plug-in gets the same null as for a suite the host has never heard of.
    if (suite == kOfxMessageSuite && version == 2 && options.messageSuiteV2) return &MessageSuiteV2();
    if (suite == kOfxProgressSuite && version == 1) return &ProgressSuiteV1();
    if (suite == kOfxProgressSuite && version == 2 && options.progressSuiteV2) return &ProgressSuiteV2();
    if (suite == kOfxInteractSuite && version == 1) return &InteractSuite();
    if (suite == kOfxDialogSuite && version == 1 && options.dialogSuite) return &DialogSuite();
    if (suite == kOfxTimeLineSuite && version == 1) return &TimeLineSuite();
    return nullptr;
}

// A count named by the caller wins, then the one in the options, and neither is capped here. Only
// when both are 0 does the machine decide, between 1 and 4 threads: 16 cores give min(4, 16) = 4
// and 2 cores give 2.
unsigned Host::Impl::RenderThreadCount(unsigned requested) const {
    unsigned count = requested != 0 ? requested : options.renderThreads;
    if (count == 0) {
        // hardware_concurrency may return 0 when the number is not known; the inner max turns that
        // into one thread.
        count = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    }
    return count;
}

// Runs describe and then describe-in-context for Filter, each on a descriptor of its own, and ends
// by settling the pixel format. It expects plugin to be set and the load action to have succeeded.
// On failure the descriptors stay in place, and LoadEntryPoints clears them through Unload.
Status Host::Impl::DescribePlugin() {
    OfxPluginEntryPoint* entry = plugin->mainEntry;
    descriptor = std::make_unique<EffectObject>(this, EffectKind::Descriptor);
    // A parameter name left from an earlier load would otherwise turn up in this load's error
    // text.
    unheldParam.clear();
    DefineEffectDescriptorProperties(descriptor->props, binaryPath);
    // Taking these properties out before describe runs lets the host behave like one that does not
    // know them.
    for (const std::string& unknown : options.unknownEffectProperties) {
        descriptor->props.Remove(unknown);
    }
    // Attached after the host has put in its own defaults, so the log covers what happens from the
    // describe action on. Capturing this is sound because Impl owns the descriptor that holds the
    // recorder.
    descriptor->props.SetRecorder([this](const DescriptorCall& call) { RecordDescriptorCall(call); });
    OfxStatus status = self.RunAction(entry, kOfxActionDescribe, descriptor->Handle(), nullptr, nullptr);
    if (!ActionSucceeded(status)) {
        std::string line = "the plug-in's describe action failed with " + OfxStatusName(status);
        if (!unheldParam.empty())
            line += " after this host refused its parameter " + unheldParam + ", a type it does not hold";
        return HostRequestError(line);
    }
    // Read only after describe has returned, since that action is where the plug-in fills the
    // list.
    const std::vector<std::string> contexts = descriptor->props.GetStrings(kOfxImageEffectPropSupportedContexts);
    if (std::find(contexts.begin(), contexts.end(), kOfxImageEffectContextFilter) == contexts.end()) {
        return HostRequestError("the plug-in does not offer the Filter context");
    }
    // The clips and parameters are looked up on this second descriptor, which is why the query
    // methods below read it and not the first one.
    contextDescriptor = std::make_unique<EffectObject>(this, EffectKind::ContextDescriptor);
    contextDescriptor->props.CopyPropertiesFrom(descriptor->props);  // what describe set carries over to the context
    contextDescriptor->props.SetRecorder([this](const DescriptorCall& call) { RecordDescriptorCall(call); });
    PropertySet in;
    in.DefineString(kOfxImageEffectPropContext, 1, {kOfxImageEffectContextFilter});
    // The context goes in twice: in the property set for the plug-in, and as the detail text that
    // RunAction stores with the action record.
    status = self.RunAction(entry, kOfxImageEffectActionDescribeInContext, contextDescriptor->Handle(), in.Handle(),
                            nullptr, kOfxImageEffectContextFilter);
    if (!ActionSucceeded(status)) {
        std::string line = "the plug-in's describe-in-context action failed with " + OfxStatusName(status);
        if (!unheldParam.empty())
            line += " after this host refused its parameter " + unheldParam + ", a type it does not hold";
        return HostRequestError(line);
    }
    return ChooseImageFormat();
}

namespace {

// Joins with ", " between the values: {"a", "b"} becomes "a, b", and an empty list gives an empty
// string.
std::string Joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : ", ") + value;
    return text;
}

bool Contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Settles pixelDepth and checks that each clip can take RGBA. It reads the context descriptor, so
// it has to run after describe-in-context.
Status Host::Impl::ChooseImageFormat() {
    // A plug-in that names no depth or components gets what this host always gave: RGBA float.
    const std::vector<std::string> depths =
        contextDescriptor->props.GetStrings(kOfxImageEffectPropSupportedPixelDepths);
    pixelDepth = kOfxBitDepthFloat;
    if (!depths.empty()) {
        // The order of kHostPixelDepths decides, not the order in which the plug-in lists its
        // depths: the first host depth found anywhere in the plug-in's list is taken.
        const auto deepest = std::find_if(std::begin(kHostPixelDepths), std::end(kHostPixelDepths),
                                          [&](const char* depth) { return Contains(depths, depth); });
        if (deepest == std::end(kHostPixelDepths)) {
            return HostRequestError("the plug-in takes none of the pixel depths this host gives (" +
                                    Joined({std::begin(kHostPixelDepths), std::end(kHostPixelDepths)}) + "), only " +
                                    Joined(depths));
        }
        pixelDepth = *deepest;
    }
    // A clip that lists no components passes. One that lists some must have RGBA among them, and
    // the first clip that does not ends the load with its name in the message.
    for (const auto& clip : contextDescriptor->clips) {
        const std::vector<std::string> components = clip->props.GetStrings(kOfxImageEffectPropSupportedComponents);
        if (!components.empty() && !Contains(components, kOfxImageComponentRGBA)) {
            return HostRequestError("the plug-in's " + clip->name + " clip does not take " + kOfxImageComponentRGBA +
                                    ", the only components this host gives, only " + Joined(components));
        }
    }
    return Status::Success();
}

// ---- Host -----------------------------------------------------------------------------------------

Host::Host(HostOptions options)
    : impl_(std::make_unique<Impl>(*this, (ApplyQualifiedHostOptions(options), std::move(options)))) {
    // The options are adjusted before they move into Impl, because Impl's constructor already
    // builds the host properties from them.
    PublishQualifiedHostIdentity(impl_->options.emulateQualifiedHost);
    // From here on suite calls without a handle reach this host, and a host that was active before
    // no longer gets them.
    SetActiveHost(impl_.get());
    // The earlier fault table and main queue are remembered so that the destructor can put them
    // back.
    impl_->previousFaults = ActiveFaultTable();
    SetActiveFaultTable(&impl_->faults);
    impl_->previousQueue = platform::InstallMainQueue(impl_->queue);
}

// The order matters. The plug-in is unloaded while this host is still active, because its unload
// action may call suites; the queue is emptied before dlclose, because queued work may point at
// code in the library; the process-wide pointers go last.
Host::~Host() {
    // A destructor has no one to report an unload failure to.
    static_cast<void>(Unload());
    // Work still queued belongs to a plug-in that is about to go away.
    impl_->queue->Clear();
    // Each process-wide pointer is put back only if it is still this host's own. If a newer host
    // has installed its own in the meantime, that one stays.
    if (&platform::ProcessMainQueue() == impl_->queue) {
        platform::InstallMainQueue(impl_->previousQueue);
    }
    if (impl_->library != nullptr) {
        dlclose(impl_->library);
    }
    if (ActiveFaultTable() == &impl_->faults) {
        SetActiveFaultTable(impl_->previousFaults);
    }
    if (ActiveHost() == impl_.get()) {
        SetActiveHost(nullptr);
    }
    PublishQualifiedHostIdentity(false);
}

// Accepts a bundle folder or the plug-in binary itself. For the folder /p/Foo.ofx.bundle it opens
// /p/Foo.ofx.bundle/Contents/Linux-x86-64/Foo.ofx; a plain file is opened whatever its name. The
// path is checked before the loaded state, so a wrong path is what gets reported even while a
// plug-in is loaded.
Status Host::LoadBundle(const std::string& path) {
    namespace fs = std::filesystem;
    // With an error_code the filesystem checks do not throw; a path that cannot be examined counts
    // as absent.
    std::error_code error;
    fs::path binary(path);
    if (fs::is_directory(binary, error)) {
        std::string name = binary.filename().string();
        // A path ending in a slash has an empty filename, so the folder name is taken from the
        // parent path: "/p/Foo.ofx.bundle/" still gives "Foo.ofx.bundle".
        if (name.empty()) name = binary.parent_path().filename().string();
        const std::string suffix = ".ofx.bundle";
        // The length test comes first and keeps the subtraction from wrapping around. It also
        // refuses a folder named just ".ofx.bundle", which would leave no name for the binary.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return HostRequestError("not an OFX bundle (the folder name must end in .ofx.bundle): " + path);
        }
        binary = binary / "Contents" / "Linux-x86-64" / (name.substr(0, name.size() - suffix.size()) + ".ofx");
        if (!fs::is_regular_file(binary, error)) {
            return HostRequestError("plug-in bundle has no Linux-x86-64 binary: " + binary.string());
        }
    } else if (!fs::is_regular_file(binary, error)) {
        return HostRequestError("plug-in bundle not found: " + path);
    }
    if (impl_->loaded) {
        return HostRequestError("a plug-in is already loaded");
    }
    // A library can still be open here after an Unload or a failed load, since neither closes it.
    if (impl_->library != nullptr) {
        dlclose(impl_->library);
        impl_->library = nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than in the middle of
    // a later call. RTLD_LOCAL keeps the plug-in's symbols from serving libraries opened after it.
    void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        return HostRequestError("cannot load plug-in binary " + binary.string() + ": " +
                                (reason != nullptr ? reason : "unknown"));
    }
    auto count = reinterpret_cast<OfxGetNumberOfPluginsFunction>(dlsym(library, "OfxGetNumberOfPlugins"));
    auto get = reinterpret_cast<OfxGetPluginFunction>(dlsym(library, "OfxGetPlugin"));
    if (count == nullptr || get == nullptr) {
        dlclose(library);
        return HostRequestError("plug-in binary " + binary.string() + " does not export " +
                                (count == nullptr ? "OfxGetNumberOfPlugins" : "OfxGetPlugin"));
    }
    // Stored before the entry points run, so the library is closed later even if the load fails
    // from here on.
    impl_->library = library;
    impl_->binaryPath = binary.string();
    return LoadEntryPoints(count, get);
}

// Picks a plug-in, hands it the host, and runs load and describe. The checks from LoadBundle are
// repeated so that they also hold for a caller who brings entry points directly.
Status Host::LoadEntryPoints(OfxGetNumberOfPluginsFunction count, OfxGetPluginFunction get) {
    if (impl_->loaded) {
        return HostRequestError("a plug-in is already loaded");
    }
    if (count == nullptr || get == nullptr) {
        return HostRequestError("the plug-in entry points are missing");
    }
    const int plugins = count();
    OfxPlugin* chosen = nullptr;
    for (int i = 0; i < plugins; ++i) {
        OfxPlugin* plugin = get(i);
        // Entries of another API or API version, or without a main entry point, are passed over,
        // so a binary may mix them with image effects.
        if (plugin == nullptr || plugin->pluginApi == nullptr ||
            std::string(plugin->pluginApi) != kOfxImageEffectPluginApi ||
            plugin->apiVersion != kOfxImageEffectPluginApiVersion || plugin->mainEntry == nullptr) {
            continue;
        }
        // With an identifier in the options only that plug-in will do; with none, the first usable
        // image effect in the binary is taken.
        if (!impl_->options.pluginIdentifier.empty() &&
            (plugin->pluginIdentifier == nullptr || impl_->options.pluginIdentifier != plugin->pluginIdentifier)) {
            continue;
        }
        chosen = plugin;
        break;
    }
    if (chosen == nullptr) {
        return HostRequestError(impl_->options.pluginIdentifier.empty()
                                    ? "the plug-in binary holds no image-effect plug-in"
                                    : "the plug-in binary holds no plug-in " + impl_->options.pluginIdentifier);
    }
    impl_->plugin = chosen;
    // The plug-in needs the host before its first action, because it fetches its suites through
    // it.
    if (chosen->setHost != nullptr) {
        chosen->setHost(&impl_->ofxHost);
    }
    const OfxStatus status = RunAction(chosen->mainEntry, kOfxActionLoad, nullptr, nullptr, nullptr);
    if (!ActionSucceeded(status)) {
        // The loaded flag is still false here, so no unload action will follow a load action that
        // failed.
        impl_->plugin = nullptr;
        return HostRequestError("the plug-in's load action failed with " + OfxStatusName(status));
    }
    // Set before describe, because Unload does nothing while the flag is false: a plug-in that
    // loaded but failed to describe would otherwise never get its unload action.
    impl_->loaded = true;
    Status described = impl_->DescribePlugin();
    PumpMainQueue();
    if (!described.ok()) {
        // The describe failure is what the caller needs to see, not the unload's outcome.
        static_cast<void>(Unload());
        return described;
    }
    return Status::Success();
}

// Destroys the instances, runs the unload action and drops the descriptors. A second call finds
// the flag cleared and succeeds without doing anything. If the action fails, the teardown still
// completes and only the returned status tells of it.
Status Host::Unload() {
    if (!impl_->loaded) {
        return Status::Success();
    }
    // The loop ends only because DestroyInstance takes the instance out of this list. The newest
    // goes first.
    while (!impl_->instances.empty()) {
        DestroyInstance(impl_->instances.back());
    }
    const OfxStatus status = RunAction(impl_->plugin->mainEntry, kOfxActionUnload, nullptr, nullptr, nullptr);
    impl_->loaded = false;
    // The descriptors outlive the unload action, so the plug-in can still use their handles during
    // it. Pointers handed out by the query methods below end here.
    impl_->contextDescriptor.reset();
    impl_->descriptor.reset();
    PumpMainQueue();
    if (!ActionSucceeded(status)) {
        return HostRequestError("the plug-in's unload action failed with " + OfxStatusName(status));
    }
    return Status::Success();
}

bool Host::Loaded() const noexcept { return impl_->loaded; }

const OfxPlugin* Host::Plugin() const noexcept { return impl_->plugin; }

const std::vector<DescriptorCall>& Host::DescriptorCalls() const noexcept { return impl_->descriptorCalls; }

// Null until a plug-in has been described and again after Unload. The pointer refers to the live
// descriptor, not to a copy.
PropertySet* Host::EffectDescriptorProperties() {
    return impl_->contextDescriptor ? &impl_->contextDescriptor->props : nullptr;
}

PropertySet* Host::ParamDescriptorProperties(const std::string& name) {
    if (!impl_->contextDescriptor) return nullptr;
    ParamObject* param = impl_->contextDescriptor->FindParam(name);
    return param == nullptr ? nullptr : &param->props;
}

PropertySet* Host::ClipDescriptorProperties(const std::string& name) {
    if (!impl_->contextDescriptor) return nullptr;
    ClipObject* clip = impl_->contextDescriptor->FindClip(name);
    return clip == nullptr ? nullptr : &clip->props;
}

// The names come in the order the descriptor holds them; with no plug-in described the list is
// empty.
std::vector<std::string> Host::DeclaredParams() const {
    std::vector<std::string> names;
    if (impl_->contextDescriptor) {
        for (const auto& param : impl_->contextDescriptor->params) names.push_back(param->name);
    }
    return names;
}

std::vector<std::string> Host::DeclaredClips() const {
    std::vector<std::string> names;
    if (impl_->contextDescriptor) {
        for (const auto& clip : impl_->contextDescriptor->clips) names.push_back(clip->name);
    }
    return names;
}

platform::PumpedMainQueue& Host::MainQueue() noexcept { return *impl_->queue; }

// Returns a copy made under the lock, because plug-in threads may add records while the caller
// reads. The other record getters that take recordMutex do the same.
std::vector<HostMessage> Host::Messages() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    return impl_->messages;
}

std::vector<ActionRecord> Host::Actions() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    return impl_->actions;
}

// The descriptor calls and the count of thread violations are not touched and keep growing over
// the life of the host.
void Host::ClearRecords() {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    impl_->messages.clear();
    impl_->actions.clear();
    impl_->dialogRequests.clear();
    impl_->dialogResults.clear();
}

FaultTable& Host::Faults() noexcept { return impl_->faults; }

std::vector<uintptr_t> Host::DialogRequests() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    return impl_->dialogRequests;
}

std::vector<OfxStatus> Host::DialogResults() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    return impl_->dialogResults;
}

// Counts the checked suite calls that came from a thread with no action running on it, as
// NoteSuiteThread sees them.
int Host::SuiteThreadViolations() const noexcept { return impl_->threadViolations.load(); }

// The flag stays as set until the next call, so a caller who aborts one render has to pass false
// before the next.
void Host::SetAbort(bool abort) noexcept { impl_->abort.store(abort); }

const HostOptions& Host::Options() const noexcept { return impl_->options; }

bool Host::EmulatesQualifiedHost() const noexcept { return impl_->options.emulateQualifiedHost; }

}  // namespace velmora::host
