#include "host/internal/Host.h"
#include "host/QualifiedHostEmulationInternal.h"
#include "host/HostSyncInternal.h"
#include "platform/ofx/OfxStatusNames.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <thread>

#include "host/HostInternal.h"
#include "host/LiveHandlesInternal.h"

namespace velmora::host {

std::string OfxStatusName(OfxStatus status) {
    const char* name = OFX::KnownStatusName(status);
    return name != nullptr ? std::string(name) : "OFX status " + std::to_string(status);
}

namespace {

Status Fail(std::string message) { return Status::Error(StatusCode::InvalidArgument, std::move(message)); }

bool Succeeded(OfxStatus status) { return status == kOfxStatOK || status == kOfxStatReplyDefault; }

std::mutex gUnsafeRenderMutex;  // for plug-ins that are not render thread safe at all

const char* kSourceClip = "Source";
const char* kOutputClip = "Output";

}  // namespace

// ---- Handle objects -------------------------------------------------------------------------------

EffectObject::EffectObject(Host::Impl* owner, EffectKind effectKind) : host(owner), kind(effectKind) {
    paramSet.effect = this;
    LiveHandles::Add(this);
    LiveHandles::Add(&paramSet);
}

EffectObject::~EffectObject() {
    LiveHandles::Remove(&paramSet);
    LiveHandles::Remove(this);
    magic = 0;
    paramSet.magic = 0;
}

EffectObject* EffectObject::FromHandle(OfxImageEffectHandle handle) noexcept {
    auto* effect = reinterpret_cast<EffectObject*>(handle);
    return LiveHandles::Contains(effect) && effect->magic == kEffectMagic ? effect : nullptr;
}

ClipObject* EffectObject::FindClip(const std::string& name) const {
    for (const auto& clip : clips) {
        if (clip->name == name) return clip.get();
    }
    return nullptr;
}

ParamObject* EffectObject::FindParam(const std::string& name) const {
    auto found = paramsByName.find(name);
    return found == paramsByName.end() ? nullptr : found->second;
}

ClipObject::ClipObject(EffectObject* owner, std::string clipName, const PropertySet& source)
    : effect(owner), name(std::move(clipName)), props(source) {
    LiveHandles::Add(this);
}

ClipObject::~ClipObject() {
    LiveHandles::Remove(this);
    magic = 0;
}

ClipObject* ClipObject::FromHandle(OfxImageClipHandle handle) noexcept {
    auto* clip = reinterpret_cast<ClipObject*>(handle);
    return LiveHandles::Contains(clip) && clip->magic == kClipMagic ? clip : nullptr;
}

InteractObject::InteractObject() { LiveHandles::Add(this); }

InteractObject::~InteractObject() {
    LiveHandles::Remove(this);
    magic = 0;
}

InteractObject* InteractObject::FromHandle(OfxInteractHandle handle) noexcept {
    auto* interact = reinterpret_cast<InteractObject*>(handle);
    return LiveHandles::Contains(interact) && interact->magic == kInteractMagic ? interact : nullptr;
}

// ---- Host::Impl -----------------------------------------------------------------------------------

namespace {

const void* FetchSuiteEntry(OfxPropertySetHandle hostHandle, const char* name, int version) {
    Host::Impl* host = ActiveHost();
    if (host == nullptr || name == nullptr || hostHandle != host->hostProps.Handle()) {
        return nullptr;
    }
    return host->FetchSuite(name, version);
}

void DefineEffectDescriptorProperties(PropertySet& props, const std::string& binaryPath) {
    props.DefineString(kOfxPropType, 1, {kOfxTypeImageEffect}, true);
    props.DefineString(kOfxPropLabel, 1, {""});
    props.DefineString(kOfxPropShortLabel, 1, {""});
    props.DefineString(kOfxPropLongLabel, 1, {""});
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
    props.DefineString(kOfxPluginPropFilePath, 1, {binaryPath}, true);
}

}  // namespace

Host::Impl::Impl(Host& owner, HostOptions hostOptions) : self(owner), options(std::move(hostOptions)) {
    if (options.mainQueue != nullptr) {
        queue = options.mainQueue;
    } else {
        ownQueue = std::make_unique<platform::PumpedMainQueue>();
        queue = ownQueue.get();
    }
    DefineHostProperties();
    ofxHost.host = hostProps.Handle();
    ofxHost.fetchSuite = &FetchSuiteEntry;
}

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
    hostProps.MakeAllReadOnly();
}

const void* Host::Impl::FetchSuite(const char* name, int version) {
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
    if (suite == kOfxMessageSuite && version == 2 && options.messageSuiteV2) return &MessageSuiteV2();
    if (suite == kOfxProgressSuite && version == 1) return &ProgressSuiteV1();
    if (suite == kOfxProgressSuite && version == 2 && options.progressSuiteV2) return &ProgressSuiteV2();
    if (suite == kOfxInteractSuite && version == 1) return &InteractSuite();
    if (suite == kOfxDialogSuite && version == 1 && options.dialogSuite) return &DialogSuite();
    if (suite == kOfxTimeLineSuite && version == 1) return &TimeLineSuite();
    return nullptr;
}

void Host::Impl::RecordDescriptorCall(const DescriptorCall& call) {
    std::lock_guard<std::mutex> lock(recordMutex);
    descriptorCalls.push_back(call);
}

void Host::Impl::RecordMessage(HostMessage message) {
    if (options.messageEcho != nullptr) {
        std::ostream& echo = *options.messageEcho;
        switch (message.kind) {
            case HostMessage::Kind::Message:
            case HostMessage::Kind::Persistent:
                echo << "velmora-host: " << (message.kind == HostMessage::Kind::Persistent ? "persistent " : "")
                     << message.type << " [" << message.id << "] " << message.text << "\n";
                break;
            case HostMessage::Kind::ClearPersistent: break;
            case HostMessage::Kind::ProgressStart:
                echo << "velmora-host: progress [" << message.id << "] " << message.text << "\n";
                break;
            case HostMessage::Kind::ProgressUpdate:
                echo << "velmora-host: progress " << static_cast<int>(std::lround(message.progress * 100.0)) << "%\n";
                break;
            case HostMessage::Kind::ProgressEnd: echo << "velmora-host: progress done\n"; break;
        }
    }
    std::lock_guard<std::mutex> lock(recordMutex);
    messages.push_back(std::move(message));
}

unsigned Host::Impl::RenderThreadCount(unsigned requested) const {
    unsigned count = requested != 0 ? requested : options.renderThreads;
    if (count == 0) {
        count = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    }
    return count;
}

Status Host::Impl::DescribePlugin() {
    OfxPluginEntryPoint* entry = plugin->mainEntry;
    descriptor = std::make_unique<EffectObject>(this, EffectKind::Descriptor);
    DefineEffectDescriptorProperties(descriptor->props, binaryPath);
    for (const std::string& unknown : options.unknownEffectProperties) {
        descriptor->props.Remove(unknown);
    }
    descriptor->props.SetRecorder([this](const DescriptorCall& call) { RecordDescriptorCall(call); });
    OfxStatus status = self.RunAction(entry, kOfxActionDescribe, descriptor->Handle(), nullptr, nullptr);
    if (!Succeeded(status)) {
        return Fail("the plug-in's describe action failed with " + OfxStatusName(status));
    }
    const std::vector<std::string> contexts = descriptor->props.GetStrings(kOfxImageEffectPropSupportedContexts);
    if (std::find(contexts.begin(), contexts.end(), kOfxImageEffectContextFilter) == contexts.end()) {
        return Fail("the plug-in does not offer the Filter context");
    }
    contextDescriptor = std::make_unique<EffectObject>(this, EffectKind::ContextDescriptor);
    contextDescriptor->props.CopyPropertiesFrom(descriptor->props);  // what describe set carries over to the context
    contextDescriptor->props.SetRecorder([this](const DescriptorCall& call) { RecordDescriptorCall(call); });
    PropertySet in;
    in.DefineString(kOfxImageEffectPropContext, 1, {kOfxImageEffectContextFilter});
    status = self.RunAction(entry, kOfxImageEffectActionDescribeInContext, contextDescriptor->Handle(), in.Handle(),
                            nullptr, kOfxImageEffectContextFilter);
    if (!Succeeded(status)) {
        return Fail("the plug-in's describe-in-context action failed with " + OfxStatusName(status));
    }
    return ChooseImageFormat();
}

namespace {

std::string Joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : ", ") + value;
    return text;
}

bool Contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

Status Host::Impl::ChooseImageFormat() {
    // A plug-in that names no depth or components gets what this host always gave: RGBA float.
    const std::vector<std::string> depths =
        contextDescriptor->props.GetStrings(kOfxImageEffectPropSupportedPixelDepths);
    pixelDepth = kOfxBitDepthFloat;
    if (!depths.empty()) {
        const auto deepest = std::find_if(std::begin(kHostPixelDepths), std::end(kHostPixelDepths),
                                          [&](const char* depth) { return Contains(depths, depth); });
        if (deepest == std::end(kHostPixelDepths)) {
            return Fail("the plug-in takes none of the pixel depths this host gives (" +
                        Joined({std::begin(kHostPixelDepths), std::end(kHostPixelDepths)}) + "), only " +
                        Joined(depths));
        }
        pixelDepth = *deepest;
    }
    for (const auto& clip : contextDescriptor->clips) {
        const std::vector<std::string> components = clip->props.GetStrings(kOfxImageEffectPropSupportedComponents);
        if (!components.empty() && !Contains(components, kOfxImageComponentRGBA)) {
            return Fail("the plug-in's " + clip->name + " clip does not take " + kOfxImageComponentRGBA +
                        ", the only components this host gives, only " + Joined(components));
        }
    }
    return Status::Success();
}

// ---- Host -----------------------------------------------------------------------------------------

Host::Host(HostOptions options)
    : impl_(std::make_unique<Impl>(*this, (ApplyQualifiedHostOptions(options), std::move(options)))) {
    PublishQualifiedHostIdentity(impl_->options.emulateQualifiedHost);
    SetActiveHost(impl_.get());
    impl_->previousFaults = ActiveFaultTable();
    SetActiveFaultTable(&impl_->faults);
    impl_->previousQueue = platform::InstallMainQueue(impl_->queue);
}

Host::~Host() {
    // A destructor has no one to report an unload failure to.
    static_cast<void>(Unload());
    // Work still queued belongs to a plug-in that is about to go away.
    impl_->queue->Clear();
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

Status Host::LoadBundle(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path binary(path);
    if (fs::is_directory(binary, error)) {
        std::string name = binary.filename().string();
        if (name.empty()) name = binary.parent_path().filename().string();
        const std::string suffix = ".ofx.bundle";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return Fail("not an OFX bundle (the folder name must end in .ofx.bundle): " + path);
        }
        binary = binary / "Contents" / "Linux-x86-64" / (name.substr(0, name.size() - suffix.size()) + ".ofx");
        if (!fs::is_regular_file(binary, error)) {
            return Fail("plug-in bundle has no Linux-x86-64 binary: " + binary.string());
        }
    } else if (!fs::is_regular_file(binary, error)) {
        return Fail("plug-in bundle not found: " + path);
    }
    if (impl_->loaded) {
        return Fail("a plug-in is already loaded");
    }
    if (impl_->library != nullptr) {
        dlclose(impl_->library);
        impl_->library = nullptr;
    }
    void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        return Fail("cannot load plug-in binary " + binary.string() + ": " + (reason != nullptr ? reason : "unknown"));
    }
    auto count = reinterpret_cast<OfxGetNumberOfPluginsFunction>(dlsym(library, "OfxGetNumberOfPlugins"));
    auto get = reinterpret_cast<OfxGetPluginFunction>(dlsym(library, "OfxGetPlugin"));
    if (count == nullptr || get == nullptr) {
        dlclose(library);
        return Fail("plug-in binary " + binary.string() + " does not export " +
                    (count == nullptr ? "OfxGetNumberOfPlugins" : "OfxGetPlugin"));
    }
    impl_->library = library;
    impl_->binaryPath = binary.string();
    return LoadEntryPoints(count, get);
}

Status Host::LoadEntryPoints(OfxGetNumberOfPluginsFunction count, OfxGetPluginFunction get) {
    if (impl_->loaded) {
        return Fail("a plug-in is already loaded");
    }
    if (count == nullptr || get == nullptr) {
        return Fail("the plug-in entry points are missing");
    }
    const int plugins = count();
    OfxPlugin* chosen = nullptr;
    for (int i = 0; i < plugins; ++i) {
        OfxPlugin* plugin = get(i);
        if (plugin == nullptr || plugin->pluginApi == nullptr ||
            std::string(plugin->pluginApi) != kOfxImageEffectPluginApi ||
            plugin->apiVersion != kOfxImageEffectPluginApiVersion || plugin->mainEntry == nullptr) {
            continue;
        }
        if (!impl_->options.pluginIdentifier.empty() &&
            (plugin->pluginIdentifier == nullptr || impl_->options.pluginIdentifier != plugin->pluginIdentifier)) {
            continue;
        }
        chosen = plugin;
        break;
    }
    if (chosen == nullptr) {
        return Fail(impl_->options.pluginIdentifier.empty()
                        ? "the plug-in binary holds no image-effect plug-in"
                        : "the plug-in binary holds no plug-in " + impl_->options.pluginIdentifier);
    }
    impl_->plugin = chosen;
    if (chosen->setHost != nullptr) {
        chosen->setHost(&impl_->ofxHost);
    }
    const OfxStatus status = RunAction(chosen->mainEntry, kOfxActionLoad, nullptr, nullptr, nullptr);
    if (!Succeeded(status)) {
        impl_->plugin = nullptr;
        return Fail("the plug-in's load action failed with " + OfxStatusName(status));
    }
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

Status Host::Unload() {
    if (!impl_->loaded) {
        return Status::Success();
    }
    while (!impl_->instances.empty()) {
        DestroyInstance(impl_->instances.back());
    }
    const OfxStatus status = RunAction(impl_->plugin->mainEntry, kOfxActionUnload, nullptr, nullptr, nullptr);
    impl_->loaded = false;
    impl_->contextDescriptor.reset();
    impl_->descriptor.reset();
    PumpMainQueue();
    if (!Succeeded(status)) {
        return Fail("the plug-in's unload action failed with " + OfxStatusName(status));
    }
    return Status::Success();
}

bool Host::Loaded() const noexcept { return impl_->loaded; }

const OfxPlugin* Host::Plugin() const noexcept { return impl_->plugin; }

OfxStatus Host::RunAction(OfxPluginEntryPoint* entry, const char* action, const void* handle,
                          OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs, const std::string& detail) {
    if (entry == nullptr) {
        return kOfxStatErrBadHandle;
    }
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->recordMutex);
        index = impl_->actions.size();
        impl_->actions.push_back(
            ActionRecord{action == nullptr ? "" : action, detail, kOfxStatOK, CurrentActionDepth()});
    }
    OfxStatus status = kOfxStatErrFatal;
    {
        ActionContextScope scope;
        try {
            status = entry(action, handle, inArgs, outArgs);
        } catch (...) {
            // An exception must not leave a plug-in's entry point; the host survives it as fatal.
            status = kOfxStatErrFatal;
        }
    }
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    impl_->actions[index].status = status;
    return status;
}

const std::vector<DescriptorCall>& Host::DescriptorCalls() const noexcept { return impl_->descriptorCalls; }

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

size_t Host::PumpMainQueue() {
    ActionContextScope scope;
    return impl_->queue->RunDue();
}

std::vector<HostMessage> Host::Messages() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    return impl_->messages;
}

std::vector<ActionRecord> Host::Actions() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    return impl_->actions;
}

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

int Host::SuiteThreadViolations() const noexcept { return impl_->threadViolations.load(); }

void Host::SetAbort(bool abort) noexcept { impl_->abort.store(abort); }

void Host::SetCurrentTime(double time) noexcept { impl_->currentTime.store(time); }

double Host::CurrentTime() const noexcept { return impl_->currentTime.load(); }

const HostOptions& Host::Options() const noexcept { return impl_->options; }

bool Host::EmulatesQualifiedHost() const noexcept { return impl_->options.emulateQualifiedHost; }

// ---- Instances ------------------------------------------------------------------------------------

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
    if (source) {
        if (source->Last() < source->First()) {
            return Fail("the source clip has no frames");
        }
        FloatFrame first;
        Status read = source->Read(source->First(), first);
        if (!read.ok()) {
            return read;
        }
        width = first.width;
        height = first.height;
        alpha = first.fileChannels == 4;
    }
    {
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
    effect.props.SetDouble(kOfxImageEffectInstancePropEffectDuration, state.source ? last - first + 1.0 : 0.0);
    return Status::Success();
}

}  // namespace

bool ParseValue(ParamKind kind, const std::string& text, ParamValue& value) {
    switch (kind) {
        case ParamKind::Double: {
            auto result = std::from_chars(text.data(), text.data() + text.size(), value.d);
            return result.ec == std::errc() && result.ptr == text.data() + text.size();
        }
        case ParamKind::Int:
        case ParamKind::Boolean:
        case ParamKind::Choice: {
            auto result = std::from_chars(text.data(), text.data() + text.size(), value.i);
            return result.ec == std::errc() && result.ptr == text.data() + text.size();
        }
        case ParamKind::String: value.s = text; return true;
        default: return false;
    }
}

namespace {

void ApplyProject(EffectObject& effect, const ProjectState& project) {
    for (const ProjectParam& stored : project.params) {
        ParamObject* param = effect.FindParam(stored.name);
        if (param == nullptr || param->type != stored.type || !HasValue(param->kind)) {
            continue;  // a parameter the plug-in no longer declares
        }
        ParamValue value;
        if (!ParseValue(param->kind, stored.value, value)) {
            continue;
        }
        std::map<double, ParamValue> keys;
        bool keysValid = true;
        for (const auto& [time, text] : stored.keys) {
            ParamValue key;
            keysValid = keysValid && param->Animates() && ParseValue(param->kind, text, key);
            keys[time] = key;
        }
        std::lock_guard<std::mutex> lock(param->mutex);
        param->value = value;
        if (keysValid) param->keys = std::move(keys);
        param->props.SetInt(kOfxParamPropIsAnimating, param->keys.empty() ? 0 : 1);
    }
}

}  // namespace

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
    if (answer != nullptr) {
        answer->components.clear();
        for (const auto& clip : effect.clips) {
            answer->components[clip->name] = out.GetString(std::string(kOfxImageClipPropComponentsPrefix) + clip->name);
        }
        answer->premultiplication = out.GetString(kOfxImageEffectPropPreMultiplication);
    }
    if (status == kOfxStatOK && output != nullptr) {
        // Images are always RGBA in the one depth chosen at load; only the output's premultiplication
        // can follow the wish.
        output->props.SetString(kOfxImageEffectPropPreMultiplication,
                                out.GetString(kOfxImageEffectPropPreMultiplication));
    }
    return status;
}

Status Host::CreateInstance(Instance*& instance, const InstanceSetup& setup) {
    instance = nullptr;
    if (!impl_->loaded || !impl_->contextDescriptor) {
        return Fail("no plug-in is loaded");
    }
    const EffectObject& context = *impl_->contextDescriptor;
    auto effect = std::make_unique<EffectObject>(impl_.get(), EffectKind::Instance);
    effect->props.CopyPropertiesFrom(context.props);
    effect->props.DefineString(kOfxPropType, 1, {kOfxTypeImageEffectInstance}, true);
    effect->props.DefineString(kOfxImageEffectPropContext, 1, {kOfxImageEffectContextFilter}, true);
    effect->props.DefinePointer(kOfxPropInstanceData, 1, {nullptr});
    effect->props.DefineInt(kOfxPropIsInteractive, 1, {0}, true);
    effect->props.DefinePointer(kOfxImageEffectPropPluginHandle, 1,
                                {impl_->descriptor ? static_cast<void*>(impl_->descriptor->Handle()) : nullptr}, true);
    // Set by the instance when it wants the sync-private-data action before the project is saved.
    effect->props.DefineInt(kHostParamSetNeedsSyncingProperty, 1, {0});
    if (!effect->props.Has(kOfxImageEffectInstancePropSequentialRender)) {
        effect->props.DefineInt(kOfxImageEffectInstancePropSequentialRender, 1, {0});
    }
    if (impl_->options.resolvePage) {
        effect->props.DefineString(kOfxImageEffectPropResolvePage, 1, {*impl_->options.resolvePage}, true);
    }
    effect->props.DefineDouble(kOfxImageEffectPropFrameRate, 1, {impl_->options.frameRate}, true);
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
        switch (copy->kind) {
            case ParamKind::Double: copy->value.d = copy->props.GetDouble(kOfxParamPropDefault); break;
            case ParamKind::Int:
            case ParamKind::Boolean:
            case ParamKind::Choice: copy->value.i = copy->props.GetInt(kOfxParamPropDefault); break;
            case ParamKind::String: copy->value.s = copy->props.GetString(kOfxParamPropDefault); break;
            default: break;
        }
        ParamObject* raw = copy.get();
        effect->params.push_back(std::move(copy));
        effect->paramsByName[raw->name] = raw;
    }
    effect->state = std::make_unique<InstanceState>();
    Status bound = BindSource(*effect, setup.source);
    if (!bound.ok()) {
        return bound;
    }
    if (setup.project != nullptr) {
        ApplyProject(*effect, *setup.project);
    }
    auto created = std::unique_ptr<Instance>(new Instance(*this, std::move(effect)));
    EffectObject& object = InstanceAccess::Effect(*created);
    object.state->owner = created.get();
    impl_->instances.push_back(created.get());

    object.state->creating = true;
    const OfxStatus status =
        RunAction(impl_->plugin->mainEntry, kOfxActionCreateInstance, object.Handle(), nullptr, nullptr);
    object.state->creating = false;
    if (!Succeeded(status)) {
        impl_->instances.pop_back();
        PumpMainQueue();
        return Fail("the plug-in's create-instance action failed with " + OfxStatusName(status));
    }
    RunClipPreferences(object);
    instance = created.release();
    PumpMainQueue();
    return Status::Success();
}

void Host::DestroyInstance(Instance* instance) {
    if (instance == nullptr) return;
    auto found = std::find(impl_->instances.begin(), impl_->instances.end(), instance);
    if (found == impl_->instances.end()) return;
    EffectObject& effect = InstanceAccess::Effect(*instance);
    InstanceState& state = *effect.state;
    if (state.overlay && state.overlayEntry != nullptr) {
        RunAction(state.overlayEntry, kOfxActionDestroyInstance, state.overlay->Handle(), nullptr, nullptr);
        state.overlay.reset();
    }
    RunAction(impl_->plugin->mainEntry, kOfxActionDestroyInstance, effect.Handle(), nullptr, nullptr);
    impl_->instances.erase(found);
    delete instance;
    PumpMainQueue();
}

// ---- Instance -------------------------------------------------------------------------------------

Instance::Instance(Host& host, std::unique_ptr<EffectObject> effect) : host_(host), effect_(std::move(effect)) {}

Instance::~Instance() = default;

OfxImageEffectHandle Instance::Handle() const noexcept { return effect_->Handle(); }

Host& Instance::OwnerHost() const noexcept { return host_; }

namespace {

Status AcceptedChange(const std::string& name, OfxStatus status) {
    if (Succeeded(status)) return Status::Success();
    return Status::Error(StatusCode::Internal,
                         "the instance did not accept the change of " + name + ": " + OfxStatusName(status));
}

}  // namespace

bool Instance::HasParam(const std::string& name) const { return effect_->FindParam(name) != nullptr; }

std::vector<std::string> Instance::ParamNames() const {
    std::vector<std::string> names;
    for (const auto& param : effect_->params) names.push_back(param->name);
    return names;
}

std::string Instance::ParamType(const std::string& name) const {
    ParamObject* param = effect_->FindParam(name);
    return param == nullptr ? std::string() : param->type;
}

Status Instance::SetParamText(const std::string& name, const std::string& text) {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr) {
        return Fail("unknown parameter '" + name + "'");
    }
    switch (param->kind) {
        case ParamKind::Double: {
            ParamValue value;
            if (!ParseValue(ParamKind::Double, text, value) || !std::isfinite(value.d)) {
                return Fail("parameter '" + name + "' takes a number, not '" + text + "'");
            }
            return SetDouble(name, value.d);
        }
        case ParamKind::Int: {
            ParamValue value;
            if (!ParseValue(ParamKind::Int, text, value)) {
                return Fail("parameter '" + name + "' takes a whole number, not '" + text + "'");
            }
            return SetInt(name, value.i);
        }
        case ParamKind::Boolean: {
            if (text == "1" || text == "true" || text == "on" || text == "yes") return SetBool(name, true);
            if (text == "0" || text == "false" || text == "off" || text == "no") return SetBool(name, false);
            return Fail("parameter '" + name + "' takes true or false, not '" + text + "'");
        }
        case ParamKind::Choice: {
            const std::vector<std::string> options = param->props.GetStrings(kOfxParamPropChoiceOption);
            for (size_t i = 0; i < options.size(); ++i) {
                if (options[i] == text) return SetChoice(name, static_cast<int>(i));
            }
            ParamValue value;
            if (ParseValue(ParamKind::Choice, text, value)) return SetChoice(name, value.i);
            return Fail("parameter '" + name + "' has no option '" + text + "'");
        }
        case ParamKind::String: return SetString(name, text);
        case ParamKind::PushButton: return PressButton(name);
        default: return Fail("parameter '" + name + "' holds no value");
    }
}

namespace {

ParamObject* ParamOfKind(EffectObject& effect, const std::string& name, std::initializer_list<ParamKind> kinds,
                         Status& error) {
    ParamObject* param = effect.FindParam(name);
    if (param == nullptr) {
        error = Fail("unknown parameter '" + name + "'");
        return nullptr;
    }
    if (std::find(kinds.begin(), kinds.end(), param->kind) == kinds.end()) {
        error = Fail("parameter '" + name + "' is a " + param->type + " parameter");
        return nullptr;
    }
    return param;
}

}  // namespace

Status Instance::SetDouble(const std::string& name, double value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Double}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.d = std::clamp(value, param->props.GetDouble(kOfxParamPropMin), param->props.GetDouble(kOfxParamPropMax));
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetInt(const std::string& name, int value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Int}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.i = std::clamp(value, param->props.GetInt(kOfxParamPropMin), param->props.GetInt(kOfxParamPropMax));
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetBool(const std::string& name, bool value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Boolean}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.i = value ? 1 : 0;
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetChoice(const std::string& name, int index) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Choice}, error);
    if (param == nullptr) return error;
    const int options = param->props.Dimension(kOfxParamPropChoiceOption);
    if (index < 0 || index >= options) {
        return Fail("parameter '" + name + "' has no option " + std::to_string(index));
    }
    ParamValue v;
    v.i = index;
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetString(const std::string& name, const std::string& value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::String}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.s = value;
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetKey(const std::string& name, double time, double value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Double, ParamKind::Int}, error);
    if (param == nullptr) return error;
    if (!param->Animates()) {
        return Fail("parameter '" + name + "' does not animate");
    }
    ParamValue v;
    if (param->kind == ParamKind::Double) {
        v.d = std::clamp(value, param->props.GetDouble(kOfxParamPropMin), param->props.GetDouble(kOfxParamPropMax));
    } else {
        v.i = std::clamp(static_cast<int>(std::lround(value)), param->props.GetInt(kOfxParamPropMin),
                         param->props.GetInt(kOfxParamPropMax));
    }
    Status result = AcceptedChange(name, StoreUserValue(*param, v, time));
    host_.PumpMainQueue();
    return result;
}

Status Instance::DeleteAllKeys(const std::string& name) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Double, ParamKind::Int}, error);
    if (param == nullptr) return error;
    ParamValue now;
    {
        std::lock_guard<std::mutex> lock(param->mutex);
        if (param->keys.empty()) return Status::Success();
        param->keys.clear();
        now = param->value;
    }
    Status result = AcceptedChange(name, AfterParamWrite(*param, now, std::nullopt, false));
    host_.PumpMainQueue();
    return result;
}

Status Instance::PressButton(const std::string& name) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::PushButton}, error);
    if (param == nullptr) return error;
    Status result = AcceptedChange(name, AfterParamWrite(*param, ParamValue{}, std::nullopt, false));
    host_.PumpMainQueue();
    return result;
}

std::optional<double> Instance::Double(const std::string& name, std::optional<double> time) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr || param->kind != ParamKind::Double) return std::nullopt;
    return param->ValueAt(time.value_or(host_.CurrentTime())).d;
}

std::optional<int> Instance::Int(const std::string& name, std::optional<double> time) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr ||
        (param->kind != ParamKind::Int && param->kind != ParamKind::Boolean && param->kind != ParamKind::Choice)) {
        return std::nullopt;
    }
    return param->ValueAt(time.value_or(host_.CurrentTime())).i;
}

std::optional<std::string> Instance::String(const std::string& name, std::optional<double> time) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr || param->kind != ParamKind::String) return std::nullopt;
    return param->ValueAt(time.value_or(host_.CurrentTime())).s;
}

std::string Instance::ParamText(const std::string& name) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr) return std::string();
    return param->Text(param->ValueAt(host_.CurrentTime()));
}

std::vector<double> Instance::KeyTimes(const std::string& name) const {
    std::vector<double> times;
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr) return times;
    std::lock_guard<std::mutex> lock(param->mutex);
    for (const auto& entry : param->keys) times.push_back(entry.first);
    return times;
}

PropertySet* Instance::ParamProperties(const std::string& name) {
    ParamObject* param = effect_->FindParam(name);
    return param == nullptr ? nullptr : &param->props;
}

PropertySet* Instance::ClipProperties(const std::string& name) {
    ClipObject* clip = effect_->FindClip(name);
    return clip == nullptr ? nullptr : &clip->props;
}

PropertySet& Instance::Properties() { return effect_->props; }

Status Instance::SetSource(std::shared_ptr<const FrameSource> source) {
    Status bound = BindSource(*effect_, std::move(source));
    if (!bound.ok()) return bound;
    const OfxStatus status =
        NotifyInstanceChanged(*effect_, kOfxTypeClip, kSourceClip, kOfxChangeUserEdited, host_.CurrentTime());
    host_.PumpMainQueue();
    return AcceptedChange(kSourceClip, status);
}

// ---- Actions ----------------------------------------------------------------------------------------

namespace {

void DefineRenderArguments(PropertySet& in, double time, int width, int height, const RenderSettings& settings) {
    in.DefineDouble(kOfxPropTime, 1, {time});
    in.DefineString(kOfxImageEffectPropFieldToRender, 1, {kOfxImageFieldNone});
    in.DefineInt(kOfxImageEffectPropRenderWindow, 4, {0, 0, width, height});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    in.DefineInt(kOfxImageEffectPropSequentialRenderStatus, 1, {settings.sequential ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropInteractiveRenderStatus, 1, {settings.interactive ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropRenderQualityDraft, 1, {settings.draft ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
    in.DefineInt(kOfxImageEffectPropOpenGLEnabled, 1, {0});
    in.DefineInt(kOfxImageEffectPropOpenCLEnabled, 1, {0});
    in.DefineInt(kOfxImageEffectPropCudaEnabled, 1, {0});
    in.DefineInt(kOfxImageEffectPropMetalEnabled, 1, {0});
}

void DefineSequenceArguments(PropertySet& in, int64_t first, int64_t last, const RenderSettings& settings) {
    in.DefineDouble(kOfxImageEffectPropFrameRange, 2, {static_cast<double>(first), static_cast<double>(last)});
    in.DefineDouble(kOfxImageEffectPropFrameStep, 1, {1.0});
    in.DefineInt(kOfxPropIsInteractive, 1, {settings.interactive ? 1 : 0});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    in.DefineInt(kOfxImageEffectPropSequentialRenderStatus, 1, {settings.sequential ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropInteractiveRenderStatus, 1, {settings.interactive ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
}

// Renders one frame on the calling render thread.
Status RenderOneFrame(Host& host, EffectObject& effect, int64_t frame, FrameSink& sink,
                      const RenderSettings& settings) {
    InstanceState& state = *effect.state;
    OfxPluginEntryPoint* entry = host.Plugin()->mainEntry;
    Status error;
    std::shared_ptr<const FloatFrame> source = SourceFrame(state, static_cast<double>(frame), error);
    if (!source) return error;
    FloatFrame output;
    output.width = state.width;
    output.height = state.height;
    output.fileDepth = source->fileDepth;
    output.fileChannels = source->fileChannels;
    output.rgba.assign(source->rgba.size(), 0.0f);

    RenderContext context;
    context.effect = &effect;
    context.time = static_cast<double>(frame);
    context.output = &output;
    context.pixelDepth = effect.host->pixelDepth;
    if (context.pixelDepth != kOfxBitDepthFloat) {
        context.convertedOutput.assign(output.rgba.size() * BytesPerComponent(context.pixelDepth), 0);
    }
    CurrentRender() = &context;
    struct ClearRender {
        ~ClearRender() { CurrentRender() = nullptr; }
    } clearRender;

    const std::string safety = effect.props.GetString(kOfxImageEffectPluginRenderThreadSafety);
    std::unique_lock<std::mutex> serial;
    if (safety == kOfxImageEffectRenderUnsafe) {
        serial = std::unique_lock<std::mutex>(gUnsafeRenderMutex);
    } else if (safety != kOfxImageEffectRenderFullySafe) {
        serial = std::unique_lock<std::mutex>(state.renderMutex);
    }
    const std::string detail = "frame " + std::to_string(frame);
    PropertySet identityIn;
    identityIn.DefineDouble(kOfxPropTime, 1, {context.time});
    identityIn.DefineString(kOfxImageEffectPropFieldToRender, 1, {kOfxImageFieldNone});
    identityIn.DefineInt(kOfxImageEffectPropRenderWindow, 4, {0, 0, state.width, state.height});
    identityIn.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    identityIn.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
    PropertySet identityOut;
    identityOut.DefineString(kOfxPropName, 1, {""});
    identityOut.DefineDouble(kOfxPropTime, 1, {context.time});
    OfxStatus status = host.RunAction(entry, kOfxImageEffectActionIsIdentity, effect.Handle(), identityIn.Handle(),
                                      identityOut.Handle(), detail);
    if (status == kOfxStatOK) {
        const std::string clip = identityOut.GetString(kOfxPropName);
        const double time = identityOut.GetDouble(kOfxPropTime);
        if (clip != kSourceClip) {
            return Fail("the instance named '" + clip + "' as the identity of " + detail);
        }
        std::shared_ptr<const FloatFrame> identity = SourceFrame(state, time, error);
        if (!identity) return error;
        output.rgba = identity->rgba;
    } else if (status == kOfxStatReplyDefault) {
        PropertySet in;
        DefineRenderArguments(in, context.time, state.width, state.height, settings);
        status = host.RunAction(entry, kOfxImageEffectActionRender, effect.Handle(), in.Handle(), nullptr, detail);
        if (!context.sourceError.ok()) return context.sourceError;
        if (status != kOfxStatOK) {
            return Status::Error(StatusCode::Internal,
                                 "render of frame " + std::to_string(frame) + " failed with " + OfxStatusName(status));
        }
        if (!context.convertedOutput.empty()) {
            ConvertToFloat(context.convertedOutput, context.pixelDepth, output.rgba);
        }
    } else {
        return Status::Error(StatusCode::Internal, "identity check of frame " + std::to_string(frame) +
                                                       " failed with " + OfxStatusName(status));
    }
    serial = std::unique_lock<std::mutex>();
    return sink.Write(frame, output);
}

}  // namespace

Status Instance::Render(int64_t first, int64_t last, FrameSink& sink, const RenderSettings& settings) {
    InstanceState& state = *effect_->state;
    if (!state.source) return Fail("the Source clip is not connected");
    if (last < first) return Fail("the frame range is empty");
    if (first < state.source->First() || last > state.source->Last()) {
        return Fail("frames " + std::to_string(first) + " to " + std::to_string(last) +
                    " are outside the source clip (" + std::to_string(state.source->First()) + " to " +
                    std::to_string(state.source->Last()) + ")");
    }
    OfxPluginEntryPoint* entry = host_.Plugin()->mainEntry;
    RunClipPreferences(*effect_);
    PropertySet sequence;
    DefineSequenceArguments(sequence, first, last, settings);
    OfxStatus status =
        host_.RunAction(entry, kOfxImageEffectActionBeginSequenceRender, effect_->Handle(), sequence.Handle(), nullptr);
    if (!Succeeded(status)) {
        return Status::Error(StatusCode::Internal,
                             "the begin-sequence-render action failed with " + OfxStatusName(status));
    }

    std::atomic<int64_t> next{first};
    std::atomic<bool> failed{false};
    std::mutex doneMutex;
    std::condition_variable done;
    Status firstError;
    const bool inOrder = effect_->props.GetInt(kOfxImageEffectInstancePropSequentialRender) == 1;
    const unsigned threadCount = static_cast<unsigned>(
        std::min<int64_t>(inOrder ? 1 : effect_->host->RenderThreadCount(settings.threads), last - first + 1));
    unsigned running = threadCount;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            while (!failed.load()) {
                const int64_t frame = next.fetch_add(1);
                if (frame > last) break;
                Status result = RenderOneFrame(host_, *effect_, frame, sink, settings);
                if (!result.ok()) {
                    std::lock_guard<std::mutex> lock(doneMutex);
                    if (firstError.ok()) firstError = result;
                    failed.store(true);
                }
            }
            std::lock_guard<std::mutex> lock(doneMutex);
            --running;
            done.notify_all();
        });
    }
    // The main thread keeps the main queue moving while the render threads work.
    for (;;) {
        host_.PumpMainQueue();
        std::unique_lock<std::mutex> lock(doneMutex);
        if (done.wait_for(lock, std::chrono::milliseconds(2), [&] { return running == 0; })) break;
    }
    for (std::thread& thread : threads) thread.join();
    status =
        host_.RunAction(entry, kOfxImageEffectActionEndSequenceRender, effect_->Handle(), sequence.Handle(), nullptr);
    host_.PumpMainQueue();
    if (!firstError.ok()) return firstError;
    if (!Succeeded(status)) {
        return Status::Error(StatusCode::Internal,
                             "the end-sequence-render action failed with " + OfxStatusName(status));
    }
    return Status::Success();
}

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
    out.DefineDouble(kOfxPropTime, 1, {time});
    IdentityAnswer answer;
    answer.status = host_.RunAction(host_.Plugin()->mainEntry, kOfxImageEffectActionIsIdentity, effect_->Handle(),
                                    in.Handle(), out.Handle());
    answer.clip = out.GetString(kOfxPropName);
    answer.time = out.GetDouble(kOfxPropTime);
    host_.PumpMainQueue();
    return answer;
}

OfxStatus Instance::FramesNeeded(double time, std::vector<OfxRangeD>& ranges) {
    ranges.clear();
    PropertySet in;
    in.DefineDouble(kOfxPropTime, 1, {time});
    PropertySet out;
    const std::string property = std::string(kOfxImageClipPropFrameRangePrefix) + kSourceClip;
    out.DefineDouble(property, 0, {time, time});
    const OfxStatus status = host_.RunAction(host_.Plugin()->mainEntry, kOfxImageEffectActionGetFramesNeeded,
                                             effect_->Handle(), in.Handle(), out.Handle());
    const std::vector<double> values = out.GetDoubles(property);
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
        if (!Succeeded(status)) return status;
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
        state.overlay = std::move(overlay);
        status = host_.RunAction(entry, kOfxActionCreateInstance, state.overlay->Handle(), nullptr, nullptr);
        if (!Succeeded(status)) {
            state.overlay.reset();
            return status;
        }
    }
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
        platform::ScopedOverlaySink current(sink);
        status = host_.RunAction(entry, kOfxInteractActionDraw, state.overlay->Handle(), in.Handle(), nullptr);
    }
    host_.PumpMainQueue();
    return status;
}

int Instance::OverlayRedrawRequests() const {
    const InstanceState& state = *effect_->state;
    return state.overlay ? state.overlay->redraws.load() : 0;
}

std::vector<ParamWrite> Instance::ParamWrites() const {
    std::lock_guard<std::mutex> lock(effect_->state->recordMutex);
    return effect_->state->writes;
}

std::vector<EditBlock> Instance::EditBlocks() const {
    std::lock_guard<std::mutex> lock(effect_->state->recordMutex);
    return effect_->state->editBlocks;
}

void Instance::ClearRecords() {
    std::lock_guard<std::mutex> lock(effect_->state->recordMutex);
    effect_->state->writes.clear();
    if (!effect_->state->blockOpen) effect_->state->editBlocks.clear();
}

size_t Instance::LiveImages() const {
    std::lock_guard<std::mutex> lock(effect_->state->imageMutex);
    return effect_->state->liveImages.size();
}

ProjectState Instance::CaptureProject() const {
    ProjectState project;
    for (const auto& param : effect_->params) {
        if (!HasValue(param->kind) || param->props.GetInt(kOfxParamPropPersistant) == 0) continue;
        ProjectParam stored;
        stored.name = param->name;
        stored.type = param->type;
        std::lock_guard<std::mutex> lock(param->mutex);
        stored.value = param->Text(param->value);
        for (const auto& [time, value] : param->keys) {
            stored.keys.emplace_back(time, param->Text(value));
        }
        project.params.push_back(std::move(stored));
    }
    return project;
}

}  // namespace velmora::host
