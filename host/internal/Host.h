#pragma once

// The headless OFX host. It loads one image-effect plug-in (from a bundle with dlopen, or from entry
// points linked into the calling program), runs load, describe and describe-in-context (Filter),
// creates instances with a source clip of image frames, changes their parameters as a user would
// (the instance hears of every change synchronously, inside the call that made it), renders frame
// ranges on its own render threads, and unloads. Between actions it pumps the process's main queue.
//
// For tests it records what the plug-in did: descriptor calls in order, parameter writes and edit
// blocks, messages and progress, the actions it ran; parameters keep keys; any suite call can be
// made to fail or throw (FaultTable); the dialog suite can be present or absent.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Status.h"
#include "host/FrameSourcesInternal.h"
#include "host/HostFaultsInternal.h"
#include "host/HostPropertySetInternal.h"
#include "host/ProjectFileInternal.h"
#include "platform/ofx/OfxApi.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/OverlaySink.h"

namespace velmora::host {

// The standard's name of an OFX status, such as "kOfxStatFailed".
std::string OfxStatusName(OfxStatus status);

struct HostOptions {
    std::string hostName = "com.orrenby.VelmoraHost";
    std::string hostLabel = "Velmora Headless Host";
    int versionMajor = 1;
    int versionMinor = 0;
    int versionMicro = 0;
    std::string versionLabel = "1.0.0";
    bool hostIsBackground = false;
    bool supportsOverlays = true;
    bool supportsCustomInteract = false;
    bool dialogSuite = true;
    bool messageSuiteV2 = true;
    bool progressSuiteV2 = true;
    // Stand in for the qualified host application: its OFX name and version and, through the
    // platform layer, its process identity (see host/QualifiedHostEmulationInternal.h).
    bool emulateQualifiedHost = false;
    bool autoKeying = false;
    // Render threads; 0 picks min(hardware threads, 4).
    unsigned renderThreads = 0;
    double frameRate = 24.0;
    // The plug-in to take from the binary; empty takes the first image-effect plug-in.
    std::string pluginIdentifier;
    // The page the qualified host creates instances on. Only a host emulating the qualified one
    // passes it, as "OfxImageEffectPropResolvePage" of create-instance's arguments; every other
    // create-instance gets no arguments, as the standard has it.
    std::optional<std::string> resolvePage;
    // The Source clip's "OfxImageClipPropColourspace"; the clip has no such property when unset.
    std::optional<std::string> sourceColourspace;
    // Effect descriptor properties this host does not know (a plug-in setting one is told so).
    std::set<std::string> unknownEffectProperties;
    // Messages and progress are also written here (the command line passes standard error).
    std::ostream* messageEcho = nullptr;
    // The main queue the host pumps; it is installed as the process's main queue while the host
    // lives. Null: the host makes its own on the steady clock.
    platform::PumpedMainQueue* mainQueue = nullptr;
};

struct HostMessage {
    enum class Kind { Message, Persistent, ClearPersistent, ProgressStart, ProgressUpdate, ProgressEnd };
    Kind kind = Kind::Message;
    std::string type;  // "OfxMessageError", "OfxMessageWarning", ...
    std::string id;
    std::string text;
    double progress = 0.0;
};

// One action the host ran, with what it was about and what the plug-in answered. depth counts
// actions nested inside others (a parameter change made while handling a change).
struct ActionRecord {
    std::string action;
    std::string detail;
    OfxStatus status = kOfxStatOK;
    int depth = 0;
};

struct ParamWrite {
    std::string param;
    std::string value;
    std::optional<double> time;  // set for a key
    bool byPlugin = false;
    std::string editBlock;  // the open edit block's name, empty outside one
};

struct EditBlock {
    std::string name;
    std::vector<std::string> params;  // written inside the block, in order
    bool closed = false;
};

struct IdentityAnswer {
    OfxStatus status = kOfxStatReplyDefault;
    std::string clip;
    double time = 0.0;
};

// What the instance answered to the clip-preferences action: the components asked of each clip
// (the host's own value where it asked nothing) and the output premultiplication.
struct ClipPreferencesAnswer {
    std::map<std::string, std::string> components;
    std::string premultiplication;
};

struct RenderSettings {
    bool interactive = false;
    bool sequential = true;
    bool draft = false;
    unsigned threads = 0;  // 0: the host's render threads
};

class Host;
struct EffectObject;
struct InstanceState;

class Instance {
public:
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    OfxImageEffectHandle Handle() const noexcept;
    Host& OwnerHost() const noexcept;

    // ---- Parameters as the user edits them (the instance hears of each change) ----
    bool HasParam(const std::string& name) const;
    std::vector<std::string> ParamNames() const;  // declaration order
    std::string ParamType(const std::string& name) const;
    // Parses the text by the parameter's kind: a number, true/false/on/off/1/0, a choice index or
    // option text, any text for strings; a push button is pressed whatever the text.
    Status SetParamText(const std::string& name, const std::string& text);
    Status SetDouble(const std::string& name, double value);
    Status SetInt(const std::string& name, int value);
    Status SetBool(const std::string& name, bool value);
    Status SetChoice(const std::string& name, int index);
    Status SetString(const std::string& name, const std::string& value);
    Status SetKey(const std::string& name, double time, double value);
    Status DeleteAllKeys(const std::string& name);
    Status PressButton(const std::string& name);

    // Current values; time unset means the host's current time.
    std::optional<double> Double(const std::string& name, std::optional<double> time = std::nullopt) const;
    std::optional<int> Int(const std::string& name, std::optional<double> time = std::nullopt) const;
    std::optional<std::string> String(const std::string& name, std::optional<double> time = std::nullopt) const;
    std::string ParamText(const std::string& name) const;
    std::vector<double> KeyTimes(const std::string& name) const;
    PropertySet* ParamProperties(const std::string& name);
    PropertySet* ClipProperties(const std::string& name);
    PropertySet& Properties();

    // ---- Clips ----
    // Replaces the source clip and tells the instance the "Source" clip changed.
    Status SetSource(std::shared_ptr<const FrameSource> source);

    // ---- Actions ----
    // Renders every frame of the range on the host's render threads: each frame is first offered
    // to the identity action, then rendered; the frames go to the sink.
    Status Render(int64_t first, int64_t last, FrameSink& sink, const RenderSettings& settings = {});
    IdentityAnswer IsIdentity(double time);
    // The source ranges the instance needs for a frame ([time, time] when it does not say).
    OfxStatus FramesNeeded(double time, std::vector<OfxRangeD>& ranges);
    OfxStatus ClipPreferences(ClipPreferencesAnswer* answer = nullptr);
    OfxStatus PurgeCaches();
    OfxStatus BeginEdit();
    OfxStatus EndEdit();
    OfxStatus OutputColourspace(std::string& colourspace);
    // Draws the effect's overlay into the sink; kOfxStatReplyDefault when nothing was drawn or the
    // effect has no overlay.
    OfxStatus DrawOverlay(double time, OfxPointD pixelScale, platform::OverlayDrawingSink& sink);
    int OverlayRedrawRequests() const;

    // ---- Records ----
    std::vector<ParamWrite> ParamWrites() const;
    std::vector<EditBlock> EditBlocks() const;
    void ClearRecords();
    size_t LiveImages() const;
    ProjectState CaptureProject() const;

private:
    friend class Host;
    friend struct InstanceAccess;
    Instance(Host& host, std::unique_ptr<EffectObject> effect);

    Host& host_;
    std::unique_ptr<EffectObject> effect_;
};

struct InstanceSetup {
    std::shared_ptr<const FrameSource> source;  // null: the Source clip is not connected
    const ProjectState* project = nullptr;      // parameter values to start from
};

// One host serves the process's suites at a time: create the next one after the last is gone.
class Host {
public:
    explicit Host(HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A bundle directory ("X.ofx.bundle", binary Contents/Linux-x86-64/X.ofx) or the binary itself.
    Status LoadBundle(const std::string& path);
    // The entry points of a plug-in linked into this program.
    Status LoadEntryPoints(OfxGetNumberOfPluginsFunction count, OfxGetPluginFunction get);
    // Destroys the instances left and runs the unload action.
    Status Unload();
    bool Loaded() const noexcept;
    const OfxPlugin* Plugin() const noexcept;

    Status CreateInstance(Instance*& instance, const InstanceSetup& setup = {});
    void DestroyInstance(Instance* instance);

    // ---- What describe declared ----
    const std::vector<DescriptorCall>& DescriptorCalls() const noexcept;
    PropertySet* EffectDescriptorProperties();
    PropertySet* ParamDescriptorProperties(const std::string& name);
    PropertySet* ClipDescriptorProperties(const std::string& name);
    std::vector<std::string> DeclaredParams() const;
    std::vector<std::string> DeclaredClips() const;

    // ---- Main queue ----
    platform::PumpedMainQueue& MainQueue() noexcept;
    size_t PumpMainQueue();

    // ---- Records and test seams ----
    std::vector<HostMessage> Messages() const;
    std::vector<ActionRecord> Actions() const;
    void ClearRecords();
    FaultTable& Faults() noexcept;
    // User data of every dialog request, and the statuses the dialog actions returned.
    std::vector<uintptr_t> DialogRequests() const;
    std::vector<OfxStatus> DialogResults() const;
    // Suite calls that needed the thread of a running action and came from elsewhere.
    int SuiteThreadViolations() const noexcept;
    void SetAbort(bool abort) noexcept;
    void SetCurrentTime(double time) noexcept;
    double CurrentTime() const noexcept;
    const HostOptions& Options() const noexcept;
    bool EmulatesQualifiedHost() const noexcept;

    // Runs one action of the plug-in's main entry (or another entry) in the host's action context.
    OfxStatus RunAction(OfxPluginEntryPoint* entry, const char* action, const void* handle, OfxPropertySetHandle inArgs,
                        OfxPropertySetHandle outArgs, const std::string& detail = {});

    struct Impl;
    Impl& Internals() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::host
