#pragma once

// The objects behind the host's OFX handles. Handles are the addresses of these objects; each is
// registered with LiveHandles while it lives and starts with a magic number for its kind, so that a
// stale, foreign or made-up handle is refused with kOfxStatErrBadHandle instead of being used.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/internal/Host.h"

namespace velmora::host {

constexpr uint32_t kEffectMagic = 0x56454646;
constexpr uint32_t kParamSetMagic = 0x56505354;
constexpr uint32_t kParamMagic = 0x5650524D;
constexpr uint32_t kClipMagic = 0x56434C50;
constexpr uint32_t kInteractMagic = 0x56495443;

enum class EffectKind { Descriptor, ContextDescriptor, Instance };
enum class ParamKind { Double, Int, Boolean, Choice, String, PushButton, Group, Page, Unsupported };

ParamKind ParamKindOf(const std::string& type);
// A type name the standard defines, whether or not this host holds values of it.
bool IsStandardParamType(const std::string& type);
bool HasValue(ParamKind kind);

struct ParamValue {
    int i = 0;
    double d = 0.0;
    std::string s;
    bool operator==(const ParamValue& other) const { return i == other.i && d == other.d && s == other.s; }
};

// Reads a value of the kind from its stored text (the whole text must be the value).
bool ParseValue(ParamKind kind, const std::string& text, ParamValue& value);

struct EffectObject;

struct ParamObject {
    uint32_t magic = kParamMagic;
    EffectObject* effect = nullptr;
    std::string name;
    std::string type;
    ParamKind kind = ParamKind::Unsupported;
    PropertySet props;
    mutable std::mutex mutex;
    ParamValue value;                   // the static value
    std::map<double, ParamValue> keys;  // by time

    ParamObject(EffectObject* owner, std::string paramName, std::string paramType, const PropertySet& source);
    ~ParamObject();
    static ParamObject* FromHandle(OfxParamHandle handle) noexcept;
    OfxParamHandle Handle() noexcept { return reinterpret_cast<OfxParamHandle>(this); }

    // Value at a time: doubles and integers interpolate linearly between keys (integers rounded),
    // the other kinds hold the value of the key at or before the time; the first key's value
    // before it. Without keys, the static value.
    ParamValue ValueAt(double time) const;
    std::string Text(const ParamValue& v) const;
    bool Animates() const;
};

struct ClipObject {
    uint32_t magic = kClipMagic;
    EffectObject* effect = nullptr;
    std::string name;
    PropertySet props;

    ClipObject(EffectObject* owner, std::string clipName, const PropertySet& source);
    ~ClipObject();
    static ClipObject* FromHandle(OfxImageClipHandle handle) noexcept;
    OfxImageClipHandle Handle() noexcept { return reinterpret_cast<OfxImageClipHandle>(this); }
};

struct ImageObject {
    PropertySet props;
    // A source image's frame, held while the plug-in holds the image: its float pixels are handed
    // out as they are (source images are read-only to the plug-in); empty for output images.
    std::shared_ptr<const FloatFrame> frame;
    std::vector<unsigned char> converted;  // the frame in the plug-in's integer depth
};

// The depths this host gives images in, deepest first; frames are kept as float and converted.
inline constexpr const char* kHostPixelDepths[] = {kOfxBitDepthFloat, kOfxBitDepthShort, kOfxBitDepthByte};
// 4 for float, 2 for 16-bit, 1 for 8-bit.
size_t BytesPerComponent(const std::string& depth);
// RGBA float (0..1) to 8- or 16-bit components, rounded and clamped, and back.
void ConvertFromFloat(const std::vector<float>& rgba, const std::string& depth, std::vector<unsigned char>& converted);
void ConvertToFloat(const std::vector<unsigned char>& converted, const std::string& depth, std::vector<float>& rgba);

struct InteractObject {
    uint32_t magic = kInteractMagic;
    EffectObject* effect = nullptr;
    PropertySet props;
    std::atomic<int> redraws{0};

    InteractObject();
    ~InteractObject();
    static InteractObject* FromHandle(OfxInteractHandle handle) noexcept;
    OfxInteractHandle Handle() noexcept { return reinterpret_cast<OfxInteractHandle>(this); }
};

struct ParamSetObject {
    uint32_t magic = kParamSetMagic;
    EffectObject* effect = nullptr;
};

// What only instances have.
struct InstanceState {
    Instance* owner = nullptr;
    std::shared_ptr<const FrameSource> source;
    int width = 0;
    int height = 0;
    bool sourceHasAlpha = false;
    bool creating = false;

    mutable std::mutex cacheMutex;
    std::deque<std::pair<int64_t, std::shared_ptr<const FloatFrame>>> cache;  // newest last

    std::mutex renderMutex;  // serialises renders of an instance that is not fully thread safe

    mutable std::mutex imageMutex;
    std::map<PropertySet*, std::unique_ptr<ImageObject>> liveImages;

    mutable std::mutex recordMutex;
    std::vector<ParamWrite> writes;
    std::vector<EditBlock> editBlocks;
    bool blockOpen = false;

    std::unique_ptr<InteractObject> overlayDescriptor;
    std::unique_ptr<InteractObject> overlay;
    OfxPluginEntryPoint* overlayEntry = nullptr;
};

struct EffectObject {
    uint32_t magic = kEffectMagic;
    Host::Impl* host = nullptr;
    EffectKind kind = EffectKind::Descriptor;
    PropertySet props;
    ParamSetObject paramSet;
    std::vector<std::unique_ptr<ClipObject>> clips;
    std::vector<std::unique_ptr<ParamObject>> params;
    std::map<std::string, ParamObject*> paramsByName;
    std::unique_ptr<InstanceState> state;

    EffectObject(Host::Impl* owner, EffectKind effectKind);
    ~EffectObject();
    static EffectObject* FromHandle(OfxImageEffectHandle handle) noexcept;
    OfxImageEffectHandle Handle() noexcept { return reinterpret_cast<OfxImageEffectHandle>(this); }
    ClipObject* FindClip(const std::string& name) const;
    ParamObject* FindParam(const std::string& name) const;
};

struct Host::Impl {
    Host& self;
    HostOptions options;
    PropertySet hostProps;
    OfxHost ofxHost{};

    std::unique_ptr<platform::PumpedMainQueue> ownQueue;
    platform::PumpedMainQueue* queue = nullptr;
    platform::MainQueue* previousQueue = nullptr;
    FaultTable faults;
    FaultTable* previousFaults = nullptr;

    void* library = nullptr;
    std::string binaryPath;
    OfxPlugin* plugin = nullptr;
    bool loaded = false;
    std::unique_ptr<EffectObject> descriptor;
    // The depth of every image the plug-in gets, chosen from its supported depths at load.
    std::string pixelDepth = kOfxBitDepthFloat;
    std::unique_ptr<EffectObject> contextDescriptor;
    std::vector<Instance*> instances;
    // The first parameter the plug-in asked to define with a type this host does not hold, as
    // "'name' of type T"; named when describing it fails.
    std::string unheldParam;

    mutable std::mutex recordMutex;
    std::vector<DescriptorCall> descriptorCalls;
    std::vector<HostMessage> messages;
    std::vector<ActionRecord> actions;
    std::vector<uintptr_t> dialogRequests;
    std::vector<OfxStatus> dialogResults;

    std::atomic<int> threadViolations{0};
    std::atomic<bool> abort{false};
    std::atomic<double> currentTime{0.0};

    Impl(Host& owner, HostOptions hostOptions);

    void RecordDescriptorCall(const DescriptorCall& call);
    void RecordMessage(HostMessage message);
    void DefineHostProperties();
    const void* FetchSuite(const char* name, int version);
    Status DescribePlugin();
    // Picks the image depth for the described plug-in; fails when it takes nothing this host gives.
    Status ChooseImageFormat();
    unsigned RenderThreadCount(unsigned requested) const;
};

// The host whose suites are being served; handle-less suite calls (threads, memory, dialogs) use it.
Host::Impl* ActiveHost() noexcept;
void SetActiveHost(Host::Impl* host) noexcept;

// True on a thread that is running one of the host's actions (or pumping its main queue); suite
// calls that must stay on such threads count a violation otherwise.
bool InActionContext() noexcept;
void NoteSuiteThread(const char* function);
int CurrentActionDepth() noexcept;
void EnterActionContext() noexcept;
void LeaveActionContext() noexcept;

struct ActionContextScope {
    ActionContextScope() { EnterActionContext(); }
    ~ActionContextScope() { LeaveActionContext(); }
    ActionContextScope(const ActionContextScope&) = delete;
    ActionContextScope& operator=(const ActionContextScope&) = delete;
};

struct InstanceAccess {
    static EffectObject& Effect(Instance& instance) { return *instance.effect_; }
    static InstanceState* State(Instance& instance) { return instance.effect_->state.get(); }
};

// Tells an instance that a parameter or clip changed, bracketed by begin/end instance changed.
OfxStatus NotifyInstanceChanged(EffectObject& effect, const char* type, const std::string& name, const char* reason,
                                double time);
// Records a write and reports it to the instance (plug-in writes with the plug-in-edited reason).
OfxStatus AfterParamWrite(ParamObject& param, const ParamValue& value, std::optional<double> time, bool byPlugin);

// A user edit through the host API: stored like a plug-in write (a key at the current time for an
// animated parameter with keys), then reported with the user-edited reason.
OfxStatus StoreUserValue(ParamObject& param, const ParamValue& value, std::optional<double> time);
// Asks the instance for its clip preferences and applies them to the clips. When `answer` is given
// it receives what the instance answered.
OfxStatus RunClipPreferences(EffectObject& effect, ClipPreferencesAnswer* answer = nullptr);

// Suite tables.
const OfxImageEffectSuiteV1& ImageEffectSuite() noexcept;
const OfxParameterSuiteV1& ParameterSuite() noexcept;
const OfxMemorySuiteV1& MemorySuite() noexcept;
const OfxMultiThreadSuiteV1& MultiThreadSuite() noexcept;
const OfxMessageSuiteV1& MessageSuiteV1() noexcept;
const OfxMessageSuiteV2& MessageSuiteV2() noexcept;
const OfxProgressSuiteV1& ProgressSuiteV1() noexcept;
const OfxProgressSuiteV2& ProgressSuiteV2() noexcept;
const OfxInteractSuiteV1& InteractSuite() noexcept;
const OfxDialogSuiteV1& DialogSuite() noexcept;
const OfxTimeLineSuiteV1& TimeLineSuite() noexcept;

// Property tables the host knows for descriptors of each parameter type and for clips.
void DefineParamDescriptorProperties(PropertySet& props, const std::string& type, const std::string& name);
void DefineClipDescriptorProperties(PropertySet& props, const std::string& name);

// The frame of the instance's source at a time (cached); null with the error set when unreadable.
std::shared_ptr<const FloatFrame> SourceFrame(InstanceState& state, double time, Status& error);

// Set on a render thread while it renders one frame.
struct RenderContext {
    EffectObject* effect = nullptr;
    double time = 0.0;
    std::optional<double> timelineTime;  // where the render moved the time line to, if it did
    FloatFrame* output = nullptr;
    std::string pixelDepth = kOfxBitDepthFloat;
    std::vector<unsigned char> convertedOutput;  // the output image in an integer depth
    Status sourceError;
};
RenderContext*& CurrentRender() noexcept;

}  // namespace velmora::host
