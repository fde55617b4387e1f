/*
 * Lets a test script the answers of an effect instance and read back, with virtual times, the
 * calls that reached it. The registry takes VelmoraPlugin pointers, so the probe passes its
 * DeferredRightsWorkInstance base under that type, and the resolver the fixture installs turns it
 * back. The dialog platform consists of plain functions, which find the current test's
 * DialogScreen through one static pointer. One virtual clock drives the queue, the call times and
 * the screen times, so they can be compared. A test calls Load before Create, and TearDown
 * destroys the host while the test hooks are still installed.
 */
#pragma once

// An image-effect plug-in linked into the test program that stands in for the Velmora effect in
// the instance registry: its load and unload open and drain the registry as the real module does,
// each instance registers itself, answers the deferred-work operations from a per-instance
// script, and its main entry answers the host's dialog action. Tests run it in the headless host
// on a virtual-clock main queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/internal/Host.h"
#include "platform/ofx/OfxSupport.h"
#include "platform/ofx/OfxSupportPrivateInternal.h"
#include "platform/ui/MainQueue.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/InstanceRegistryInternal.h"
#include "plugin/RightsDialogTicketsInternal.h"
#include "rights/RightsCertification.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::probe {

using velmora::rights::ReleaseAttachmentEdit;
using velmora::rights::RightsCertificationDecision;

// The instance: every operation records itself and answers from the script.
class RightsProbeEffect final : public OFX::ImageEffect, public DeferredRightsWorkInstance {
public:
    // Tests replace single answers and keep the defaults for the rest. Except for beginEdit, no
    // member may be left empty: the operations call them without a test, and calling an empty
    // std::function throws.
    struct Script {
        std::function<uint32_t()> poll = [] { return 0u; };
        std::function<int()> pulse = [] { return 0; };
        std::function<bool()> begin = [] { return true; };
        // Puts the requested scope into source_binding, the same field that ShowOnScreen records.
        std::function<ReleaseAttachmentEdit(const std::string&)> snapshot = [](const std::string& scope) {
            ReleaseAttachmentEdit edit;
            edit.source_binding = scope;
            return edit;
        };
        std::function<OfxStatus(RightsCertificationDecision)> complete = [](RightsCertificationDecision) {
            return kOfxStatOK;
        };
        std::function<bool()> armAutomatic = [] { return true; };
        // The string is passed by reference, so a script can hand a claim scope back to the
        // caller; the default leaves it as it came.
        std::function<int(std::string&)> prepare = [](std::string&) { return 2; };
        std::function<bool()> armDecision = [] { return true; };
        std::function<int(RightsCertificationDecision)> deliver = [](RightsCertificationDecision) { return 0; };
        std::function<void()> beginEdit;
    };

    // Registers in the constructor body, when both bases are complete, so the registered pointer
    // refers to a finished base object.
    explicit RightsProbeEffect(OfxImageEffectHandle handle) : OFX::ImageEffect(handle) {
        RegisterVelmoraPluginInstance(handle, AsPlugin());
    }
    // Runs before the base destructors, so getHandle() still works and the pair matches the one
    // registered in the constructor.
    ~RightsProbeEffect() override { UnregisterVelmoraPluginInstance(getHandle(), AsPlugin()); }

    // The static_cast comes first because the DeferredRightsWorkInstance base need not start at
    // the address of the whole effect. The result only carries that address under another type: no
    // VelmoraPlugin lives there, so it must go back through FromPlugin before use.
    VelmoraPlugin* AsPlugin() noexcept {
        return reinterpret_cast<VelmoraPlugin*>(static_cast<DeferredRightsWorkInstance*>(this));
    }
    // Exact inverse of AsPlugin: it yields the base pointer, with no further address adjustment.
    static DeferredRightsWorkInstance* FromPlugin(VelmoraPlugin* plugin) noexcept {
        return reinterpret_cast<DeferredRightsWorkInstance*>(plugin);
    }

    void render(const OFX::RenderArguments&) override {}
    void beginEdit() override {
        if (script.beginEdit) script.beginEdit();
    }

    // As in the other scripted operations below, the note comes before the script runs, so calls
    // that the script itself causes are listed after this one.
    uint32_t pollTemporalViewerFeedback() override {
        Note("poll");
        return script.poll();
    }
    int deliverDeferredRightsAutomaticCreationPulse() override {
        Note("pulse");
        return script.pulse();
    }
    // Generation 3 and request 7 are noted as "begin 3 7 " followed by the trigger name.
    bool beginRightsCertificationDialog(uint64_t sourceGeneration, uint64_t requestNumber,
                                        RightsDialogTrigger trigger) override {
        Note("begin " + std::to_string(sourceGeneration) + " " + std::to_string(requestNumber) + " " +
             RightsDialogTriggerName(trigger));
        return script.begin();
    }
    ReleaseAttachmentEdit rightsReleaseAttachmentSnapshot(const std::string& claimScope) override {
        Note("snapshot " + claimScope);
        return script.snapshot(claimScope);
    }
    // The decision is noted as its integer value. With an empty attachment text the note ends in a
    // space, which an exact comparison has to include.
    OfxStatus completeRightsCertificationDialog(uint64_t sourceGeneration, const std::string& claimScope,
                                                RightsDialogTrigger trigger, RightsCertificationDecision decision,
                                                const ReleaseAttachmentEdit& attachment) override {
        Note("complete " + std::to_string(sourceGeneration) + " " + claimScope + " " +
             RightsDialogTriggerName(trigger) + " " + std::to_string(static_cast<int>(decision)) + " " +
             attachment.text);
        return script.complete(decision);
    }
    void abandonRightsCertificationDialogRequest(uint64_t requestNumber) override {
        Note("abandon " + std::to_string(requestNumber));
    }
    // The token is stored before the script answers, so it is kept even when the script returns
    // false. It stays out of the note, which therefore does not depend on token values.
    bool armDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                          const std::string& claimScope) override {
        armedToken = workToken;
        Note("arm-automatic " + std::to_string(sourceGeneration) + " " + claimScope);
        return script.armAutomatic();
    }
    // After arming with token 5, a call with 5 is noted as "prepare" and one with 4 as "prepare
    // foreign-token". The source generation is neither checked nor noted.
    int prepareDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t, std::string& armedClaimScope) override {
        Note("prepare" + std::string(workToken == armedToken ? "" : " foreign-token"));
        return script.prepare(armedClaimScope);
    }
    void deferDeferredRightsAutomaticDialog(uint64_t) override { Note("defer"); }
    // Leaves armedToken as it is, so a later call with the cancelled token still counts as the
    // armed one.
    void cancelDeferredRightsAutomaticDialog(uint64_t workToken) override {
        Note("cancel" + std::string(workToken == armedToken ? "" : " foreign-token"));
    }
    // Shares armedToken with the automatic dialog: arming a decision with a new token makes the
    // earlier dialog token foreign.
    bool armDeferredRightsDialogDecision(uint64_t workToken, uint64_t sourceGeneration, const std::string& claimScope,
                                         RightsCertificationDecision decision, RightsDialogTrigger trigger) override {
        armedToken = workToken;
        Note("arm-decision " + std::to_string(sourceGeneration) + " " + claimScope + " " +
             std::to_string(static_cast<int>(decision)) + " " + RightsDialogTriggerName(trigger));
        return script.armDecision();
    }
    // The token mark follows the attachment text, so with an empty text two spaces stand before
    // "foreign-token".
    int deliverDeferredRightsAutomaticDecision(uint64_t workToken, uint64_t sourceGeneration,
                                               const std::string& claimScope, RightsCertificationDecision decision,
                                               RightsDialogTrigger trigger,
                                               const ReleaseAttachmentEdit& attachment) override {
        Note("deliver " + std::to_string(sourceGeneration) + " " + claimScope + " " +
             std::to_string(static_cast<int>(decision)) + " " + RightsDialogTriggerName(trigger) + " " +
             attachment.text + std::string(workToken == armedToken ? "" : " foreign-token"));
        return script.deliver(decision);
    }

    // Every call with the virtual time (ms) it happened at.
    struct Call {
        std::string what;
        int64_t atMs = 0;
    };
    std::vector<Call> calls;
    // Compares the whole note: "poll" finds the polls, but "begin" alone finds nothing because its
    // notes carry arguments.
    std::vector<int64_t> TimesOf(const std::string& what) const {
        std::vector<int64_t> times;
        for (const Call& call : calls) {
            if (call.what == what) times.push_back(call.atMs);
        }
        return times;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Call& call : calls) names.push_back(call.what);
        return names;
    }

    Script script;
    // The token of the latest arm call of either kind; 0 until the first one.
    uint64_t armedToken = 0;
    // Not owned. Create sets it after construction, so anything noted earlier has time 0.
    const platform::MainQueueClock* clock = nullptr;

private:
    // Nanoseconds are cut down to whole milliseconds: 1999999 ns is noted as 1.
    void Note(std::string what) {
        calls.push_back(Call{std::move(what), clock == nullptr ? 0 : clock->NowNanoseconds() / 1000000});
    }
};

class RightsProbeFactory final : public OFX::PluginFactoryHelper<RightsProbeFactory> {
public:
    RightsProbeFactory() : OFX::PluginFactoryHelper<RightsProbeFactory>("com.orrenby.RightsProbe", 1, 0) {}
    // The last argument marks the suite as optional, so a host without it gives a null pointer,
    // which is passed on to the registry.
    void load() override {
        OpenVelmoraInstanceRegistry(static_cast<const OfxDialogSuiteV1*>(OFX::fetchSuite(kOfxDialogSuite, 1, true)));
    }
    // Tests load the probe repeatedly in one process, so the registry is emptied here and opened
    // again by the next load.
    void unload() override {
        CloseAndDrainVelmoraInstanceRegistry();
        ClearVelmoraInstanceRegistry();
    }
    void describe(OFX::ImageEffectDescriptor& descriptor) override {
        descriptor.setLabels("Rights Probe", "Rights Probe", "Rights Probe");
        descriptor.addSupportedContext(OFX::eContextFilter);
        descriptor.addSupportedBitDepth(OFX::eBitDepthFloat);
    }
    // A filter effect must define clips with exactly these two names.
    void describeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum) override {
        descriptor.defineClip("Source")->addSupportedComponent(OFX::ePixelComponentRGBA);
        descriptor.defineClip("Output")->addSupportedComponent(OFX::ePixelComponentRGBA);
    }
    // The support layer owns the new object and deletes it when the instance is destroyed, which
    // also unregisters it.
    OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) override {
        return new RightsProbeEffect(handle);
    }
};

// A single factory that lives until the process ends, since the plug-in record keeps a pointer to
// its identifier text.
inline RightsProbeFactory& ProbeFactory() {
    static RightsProbeFactory factory;
    return factory;
}

// The main entry: the dialog action is answered by the dialog tickets, everything else goes to the
// support layer.
inline OfxStatus ProbeMainEntry(const char* action, const void* handle, OfxPropertySetHandle in,
                                OfxPropertySetHandle out) {
    // The null test has to come first, as building a std::string from a null pointer is undefined.
    if (action != nullptr && std::string(action) == kOfxActionDialog) return HandleRightsDialogAction(handle);
    return ProbeFactory().getMainEntry()(action, handle, in, out);
}

// The lambda runs on the first call only, so the factory is registered once however many hosts
// load the probe.
inline OfxPlugin& ProbeRecord() {
    static OfxPlugin record = [] {
        OFX::Private::RegisterFactories({&ProbeFactory()});
        OfxPlugin plugin{};
        plugin.pluginApi = kOfxImageEffectPluginApi;
        plugin.apiVersion = kOfxImageEffectPluginApiVersion;
        plugin.pluginIdentifier = ProbeFactory().getID().c_str();
        // Must agree with the version given to the RightsProbeFactory constructor.
        plugin.pluginVersionMajor = 1;
        plugin.pluginVersionMinor = 0;
        plugin.setHost = &OFX::Private::setHost;
        // Not the factory's own entry, so that ProbeMainEntry sees the dialog action first.
        plugin.mainEntry = &ProbeMainEntry;
        return plugin;
    }();
    return record;
}

inline int ProbeCount() { return 1; }

inline OfxPlugin* ProbeGet(int nth) { return nth == 0 ? &ProbeRecord() : nullptr; }

// The platform dialog the tests control: what each show saw, and what it answers.
struct DialogScreen {
    // Holds copies of the texts, because the string views passed to ShowOnScreen need not outlive
    // the call.
    struct Shown {
        std::string title;
        std::string notice;
        std::string certification;
        std::string footer;
        // The source_binding of the attachment, not its text; empty when no attachment was passed.
        std::string attachment;
        int64_t atMs = 0;
    };
    std::vector<Shown> shown;
    // A replacement may edit the attachment through the pointer, but has to allow for null. It
    // must not be empty.
    std::function<RightsCertificationDecision(ReleaseAttachmentEdit*)> answer = [](ReleaseAttachmentEdit*) {
        return velmora::rights::kRightsCertificationCertify;
    };
    bool canPresent = true;
    // Must be set before the screen becomes active, since ShowOnScreen uses it without a test.
    const platform::MainQueueClock* clock = nullptr;
};

// Returns a reference so the fixture can set and clear the pointer. The screen belongs to the
// fixture.
inline DialogScreen*& ActiveScreen() {
    static DialogScreen* screen = nullptr;
    return screen;
}

// Without an active screen nothing is recorded and the answer is "none".
inline RightsCertificationDecision ShowOnScreen(std::string_view title, std::string_view notice,
                                                std::string_view certification, std::string_view footer,
                                                ReleaseAttachmentEdit* attachment) {
    DialogScreen* screen = ActiveScreen();
    if (screen == nullptr) return velmora::rights::kRightsCertificationNone;
    // Recorded before the answer is asked for, so an answer function already finds its own show as
    // the last entry.
    screen->shown.push_back(DialogScreen::Shown{
        std::string(title), std::string(notice), std::string(certification), std::string(footer),
        attachment == nullptr ? std::string() : attachment->source_binding, screen->clock->NowNanoseconds() / 1000000});
    return screen->answer(attachment);
}

inline bool ScreenCanPresent() { return ActiveScreen() != nullptr && ActiveScreen()->canPresent; }

// The headless host with the probe loaded on a virtual-clock main queue, the instance resolver, the
// dialog platform and a capture of the diagnostic lines installed.
class RightsProbeTest : public ::testing::Test {
protected:
    // Each install call returns what was there before, and TearDown puts it back. The log hook
    // captures this fixture, so it must not outlast the test.
    void SetUp() override {
        screen_.clock = &clock_;
        ActiveScreen() = &screen_;
        previousPlatform_ = InstallRightsDialogPlatform({&ShowOnScreen, &ScreenCanPresent});
        previousResolver_ = InstallDeferredRightsWorkInstanceResolver(&RightsProbeEffect::FromPlugin);
        previousLog_ = InstallDeferredRightsWorkLog([this](std::string_view line) { lines_.emplace_back(line); });
        // The flag is shared by the whole process, so a value left by another test must not carry
        // over.
        gRightsAutomaticDialogPresenting.store(false);
    }
    // The host goes first, so instances are destroyed while the queue, log, resolver and screen
    // still exist. Clearing the queue then drops callbacks that would run without them, and the
    // hooks are put back in reverse order.
    void TearDown() override {
        host_.reset();
        queue_.Clear();
        InstallDeferredRightsWorkLog(previousLog_);
        InstallDeferredRightsWorkInstanceResolver(previousResolver_);
        InstallRightsDialogPlatform(previousPlatform_);
        ActiveScreen() = nullptr;
        gRightsAutomaticDialogPresenting.store(false);
    }

    // The old host is destroyed before the new one is made, because both would share the one
    // static factory and registry. A main queue set by the caller is replaced with the test's own.
    bool Load(host::HostOptions options = {}) {
        host_.reset();
        options.mainQueue = &queue_;
        host_ = std::make_unique<host::Host>(std::move(options));
        const Status loaded = host_->LoadEntryPoints(&ProbeCount, &ProbeGet);
        EXPECT_TRUE(loaded.ok()) << loaded.message;
        return loaded.ok();
    }

    // A new instance and its effect object.
    RightsProbeEffect* Create(host::Instance** created = nullptr) {
        host::Instance* instance = nullptr;
        const Status status = host_->CreateInstance(instance);
        EXPECT_TRUE(status.ok()) << status.message;
        if (!status.ok()) return nullptr;
        if (created != nullptr) *created = instance;
        // The property holds an untyped pointer that the support layer stored as an ImageEffect,
        // so it must be cast back to that type first; the dynamic_cast then finds the probe or
        // gives null.
        auto* effect = dynamic_cast<RightsProbeEffect*>(
            static_cast<OFX::ImageEffect*>(instance->Properties().GetPointer(kOfxPropInstanceData)));
        if (effect != nullptr) effect->clock = &clock_;
        return effect;
    }

    int64_t NowMs() const { return clock_.NowNanoseconds() / 1000000; }

    // Runs the main queue while the virtual clock moves on by `ms`, each callback at its due time.
    void RunFor(int64_t ms) { plugintest::RunMainQueueFor(queue_, clock_, ms); }

    // Counts lines equal to the whole text, not lines that contain it.
    size_t CountLines(const std::string& line) const {
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

    // Declared before the queue, which is built on it, and so destroyed after it.
    platform::VirtualClock clock_;
    platform::PumpedMainQueue queue_{clock_};
    std::unique_ptr<host::Host> host_;
    DialogScreen screen_;
    std::vector<std::string> lines_;

private:
    RightsDialogPlatform previousPlatform_;
    DeferredRightsWorkInstanceResolver previousResolver_;
    DeferredRightsWorkLogFunction previousLog_;
};

}  // namespace velmora::probe
