/*
 * Sends parameter changes to a live plug-in instance and checks what the dispatch did, from the
 * renderer's counters, the log, the host's message records and the secret flags. The fixture keeps
 * one instance that has already taken its first change, so initialisation work does not mix with
 * what a test measures. Changes arrive by two routes: Change sends the bare notification with a
 * chosen reason, while the instance setters write a value and reach the plug-in as user edits.
 * Counters run on between changes, so they are compared as differences, and a log reader must
 * exist before the change it watches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "host/HostInternal.h"
#include "platform/PointerButton.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using Generations = native::ProductionRenderer::CacheGenerations;

// What one change did to the renderer, as differences of its counters.
struct Effects {
    uint64_t analysis = 0;     // analysis cache invalidations
    uint64_t temporal = 0;     // temporal cache invalidations
    uint64_t maskPreview = 0;  // mask preview clears
    uint64_t hardware = 0;     // hardware change notices
    uint64_t announced = 0;    // user edits announced to the edit tracker
};

// EXPECT_EQ compares whole effects through this, so a field added to Effects must be added here
// too, or a difference in it passes unnoticed.
bool operator==(const Effects& a, const Effects& b) {
    return a.analysis == b.analysis && a.temporal == b.temporal && a.maskPreview == b.maskPreview &&
           a.hardware == b.hardware && a.announced == b.announced;
}

// GoogleTest prints a failed comparison through this operator; without it the two values would
// show as raw bytes.
std::ostream& operator<<(std::ostream& out, const Effects& e) {
    return out << "{analysis " << e.analysis << ", temporal " << e.temporal << ", mask preview " << e.maskPreview
               << ", hardware " << e.hardware << ", announced " << e.announced << "}";
}

// The base class supplies the host, Load and Create. This fixture adds the counter arithmetic and
// the ways to reach one parameter, so a test body states just the change and the expected result.
class ParamDispatchTest : public VelmoraHostTest {
protected:
    // A failed ASSERT here leaves SetUp early and GoogleTest then skips the test body, so tests
    // may use instance_ and plugin_ without checking them.
    void SetUp() override {
        VelmoraHostTest::SetUp();
        ASSERT_TRUE(Load());
        instance_ = Create();
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
        ASSERT_NE(plugin_, nullptr);
        // Without this, the first change of a test would also carry out the initialisation that
        // TheFirstChangeOfAnInstanceCompletesItsInitialisation checks.
        TouchParameter(instance_);  // the pending host initialisation is behind us
    }
    void TearDown() override {
        // The button state is set through a free function and outlives the instance, so a drag
        // test that stops at a failed ASSERT would otherwise leave it pressed for the next test.
        platform::SetPrimaryPointerButtonState(false);
        VelmoraHostTest::TearDown();
    }

    // Running totals at one moment; a test gets its meaning from the difference of two such
    // readings.
    struct Counters {
        Generations generations;
        uint64_t hardware = 0;
        uint64_t edit = 0;
    };
    // The three values come from separate calls, so they belong together only while no other
    // change is being dispatched.
    Counters Read() const {
        return {plugin_->Renderer().ReadCacheGenerations(), plugin_->Renderer().HardwareChangeCount(),
                plugin_->Renderer().EditSnapshot().generation};
    }
    // The results fill Effects by position, so the order here must match its fields. An analysis
    // epoch of 4 before and 5 after gives analysis 1. The values are unsigned: a counter that went
    // down would wrap to a huge number and fail the comparison.
    static Effects Difference(const Counters& before, const Counters& after) {
        return {after.generations.analysisEpoch - before.generations.analysisEpoch,
                after.generations.temporalGeneration - before.generations.temporalGeneration,
                after.generations.maskPreviewEpoch - before.generations.maskPreviewEpoch,
                after.hardware - before.hardware, after.edit - before.edit};
    }

    // The host tells the instance that the parameter changed, for the reason given.
    OfxStatus Change(const std::string& name, const char* reason, double time = 0.0) {
        // No value is written here; the plug-in sees whatever the parameter already holds.
        return host::NotifyInstanceChanged(host::InstanceAccess::Effect(*instance_), kOfxTypeParameter, name, reason,
                                           time);
    }

    // Gives the host's own object for the parameter, through which a test can change a value
    // without any notification.
    host::ParamObject* HostParam(const std::string& name) {
        return host::InstanceAccess::Effect(*instance_).FindParam(name);
    }

    // Reads the instance's current flag, not the declared one, so it follows what the plug-in
    // hides and shows. The name must be a declared parameter, because the property set is
    // dereferenced at once.
    bool Secret(const std::string& name) { return instance_->ParamProperties(name)->GetInt(kOfxParamPropSecret) != 0; }

    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

// The OFX reasons for a change: edited by the user, edited by the plug-in, or moved in time.
constexpr const char* kUser = kOfxChangeUserEdited;
constexpr const char* kPlugin = kOfxChangePluginEdited;
constexpr const char* kTime = kOfxChangeTime;

// Where a name appears with several reasons, only the announced count differs: smile clears the
// mask preview for all three reasons, but is announced for a user and not for a plug-in edit or a
// time change.
TEST_F(ParamDispatchTest, EachChangeInvalidatesAndAnnouncesWhatItAffects) {
    struct Row {
        const char* name;
        const char* reason;
        // Values in the order analysis, temporal, mask preview, hardware, announced:
        // face_selection edited by a user gives {1, 1, 1, 0, 1}, one of each except a hardware
        // notice.
        Effects effects;
        // Expected for the hardware rows and the two preview policy rows.
        bool selectionResetLine;
        // Goes with the first two counts: it is true exactly in the rows where analysis and
        // temporal are both 1.
        bool faceAnalysisLine;
    };
    const Row rows[] = {
        // Face controls and the other continuous controls: the mask preview, and the edit for a user.
        {"smile", kUser, {0, 0, 1, 0, 1}, false, false},
        {"smile", kPlugin, {0, 0, 1, 0, 0}, false, false},
        {"smile", kTime, {0, 0, 1, 0, 0}, false, false},
        {"mix", kUser, {0, 0, 1, 0, 1}, false, false},
        {"uhd_detail_reprojection_blend", kUser, {0, 0, 1, 0, 1}, false, false},
        // Mask settings: mode, overlay and output empty the mask preview for every reason; a user's
        // edit of the matte's shape is announced but keeps the settled face for the next render.
        {"mask_mode", kUser, {0, 0, 1, 0, 1}, false, false},
        {"mask_overlay", kPlugin, {0, 0, 1, 0, 0}, false, false},
        {"mask_output", kUser, {0, 0, 1, 0, 1}, false, false},
        {"mask_expand", kUser, {0, 0, 0, 0, 1}, false, false},
        {"mask_feather", kUser, {0, 0, 0, 0, 1}, false, false},
        {"mask_jaw", kUser, {0, 0, 0, 0, 1}, false, false},
        {"mask_expand", kPlugin, {0, 0, 0, 0, 0}, false, false},
        // Render settings.
        {"motion_blur", kUser, {0, 0, 1, 0, 1}, false, false},
        {"keyframe_manual", kUser, {0, 0, 1, 0, 1}, false, false},
        {"temporal_stabilize", kTime, {0, 0, 1, 0, 0}, false, false},
        {"generated_detail_model_pack", kUser, {0, 0, 1, 0, 1}, false, false},
        // Hardware settings: noted and reset for every reason, announced only for a user.
        {"inference_backend", kUser, {0, 0, 1, 1, 1}, true, false},
        {"inference_backend", kPlugin, {0, 0, 1, 1, 0}, true, false},
        {"gpu_device", kTime, {0, 0, 1, 1, 0}, true, false},
        {"cuda_failure_policy", kUser, {0, 0, 1, 1, 1}, true, false},
        // Preview settings.
        {"preview_policy", kUser, {0, 0, 1, 0, 1}, true, false},
        {"manual_preview_tier", kPlugin, {0, 0, 1, 0, 0}, true, false},
        // Face-analysis settings are render settings too.
        {"face_selection", kUser, {1, 1, 1, 0, 1}, false, true},
        {"face_detection_crop_left", kTime, {1, 1, 1, 0, 0}, false, true},
        {"face_detection_crop_bottom", kPlugin, {1, 1, 1, 0, 0}, false, true},
        // Not relevant edits.
        {"show_face_detectable_region", kUser, {0, 0, 0, 0, 0}, false, false},
        {"decoded_pixel_cache_mb", kUser, {0, 0, 0, 0, 0}, false, false},
        {"preset_name", kUser, {0, 0, 0, 0, 0}, false, false},
        {"viewer_refresh_epoch", kUser, {0, 0, 0, 0, 0}, false, false},
        {"keyframe_status", kUser, {0, 0, 0, 0, 0}, false, false},
        {"reset_adaptive_profile", kPlugin, {0, 0, 0, 0, 0}, false, false},
        {"preset_refresh", kTime, {0, 0, 0, 0, 0}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.reason);
        // Read anew for each row, because all rows run on the same instance and its counters keep
        // growing.
        const Counters before = Read();
        LogReader log;
        ASSERT_EQ(Change(row.name, row.reason, 3.0), kOfxStatOK);
        EXPECT_EQ(Difference(before, Read()), row.effects);
        // A count of zero matters as much as one: a reset logged for smile would fail its row even
        // if the counters agreed.
        EXPECT_EQ(log.CountStartingWith(std::string("adaptive preview selection reset name=") + row.name),
                  row.selectionResetLine ? 1u : 0u);
        EXPECT_EQ(log.CountStartingWith(std::string("face analysis caches invalidated name=") + row.name),
                  row.faceAnalysisLine ? 1u : 0u);
    }
}

// The snapshot describes the latest edit, and the rows share one instance. After pupil_x has set
// both flags, smile must bring fullQualityPreview back to false, and mix must then clear
// faceControl.
TEST_F(ParamDispatchTest, AnnouncedEditsCarryTheirKind) {
    struct Row {
        const char* name;
        bool faceControl;
        bool fullQuality;
    };
    const Row rows[] = {
        {"pupil_x", true, true},
        {"smile", true, false},
        {"mix", false, false},
        {"keyframe_interval", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Change(row.name, kUser, 5.0), kOfxStatOK);
        const InteractiveEditSnapshot snapshot = plugin_->Renderer().EditSnapshot();
        EXPECT_EQ(snapshot.faceControl, row.faceControl);
        EXPECT_EQ(snapshot.fullQualityPreview, row.fullQuality);
        // The time passed to Change, 5.0, must reach the edit tracker along with the edit.
        EXPECT_TRUE(snapshot.hasTime);
        EXPECT_EQ(snapshot.time, 5.0);
    }
}

// Needs an instance of its own, because the fixture's was already touched in SetUp.
TEST_F(ParamDispatchTest, TheFirstChangeOfAnInstanceCompletesItsInitialisation) {
    host::Instance* fresh = Create();
    ASSERT_NE(fresh, nullptr);
    VelmoraPlugin* plugin = PluginOf(fresh);
    ASSERT_TRUE(plugin->PendingHostInitialization());
    // viewer_refresh_epoch has no effect of its own in the table above, so what is seen afterwards
    // comes from this being the first change.
    ASSERT_EQ(host::NotifyInstanceChanged(host::InstanceAccess::Effect(*fresh), kOfxTypeParameter,
                                          "viewer_refresh_epoch", kOfxChangeTime, 0.0),
              kOfxStatOK);
    EXPECT_FALSE(plugin->PendingHostInitialization());
    EXPECT_EQ(Options(fresh, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview"}));
}

TEST_F(ParamDispatchTest, DependentControlsFollowTheirSwitches) {
    // mask_mode starts at 0, Off, so the matte controls begin hidden. Without this check the next
    // expectation could pass on a control that had been visible all along.
    ASSERT_TRUE(Secret("mask_expand"));
    // Choice 2 is Custom Regions, which shows the general matte controls and also the ones for
    // single regions such as mask_jaw.
    ASSERT_TRUE(instance_->SetChoice("mask_mode", 2).ok());
    EXPECT_FALSE(Secret("mask_expand"));
    EXPECT_FALSE(Secret("mask_jaw"));
    ASSERT_TRUE(instance_->SetChoice("motion_blur", 1).ok());
    EXPECT_FALSE(Secret("motion_blur_shutter_angle"));
    // Choice 1 is Manual: the manual keyframe controls appear, and the interval, which has no part
    // in manual placement, goes away.
    ASSERT_TRUE(instance_->SetChoice("keyframe_placement", 1).ok());
    EXPECT_FALSE(Secret("keyframe_manual"));
    EXPECT_FALSE(Secret("keyframe_status"));
    EXPECT_TRUE(Secret("keyframe_interval"));
}

TEST_F(ParamDispatchTest, ADragArmsTheReleaseTrackerOnceAndOtherControlsDisarmIt) {
    platform::SetPrimaryPointerButtonState(true);
    LogReader log;
    ASSERT_TRUE(instance_->SetDouble("smile", 0.2).ok());
    // Taken right after the first move, because the armed line must carry the generation of the
    // edit that began the drag; the later moves raise the counter further.
    const uint64_t generation = plugin_->Renderer().EditSnapshot().generation;
    ASSERT_TRUE(instance_->SetDouble("smile", 0.3).ok());
    ASSERT_TRUE(instance_->SetDouble("smile", 0.4).ok());
    std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("drag release armed ", 0) == 0; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "drag release armed parameter=smile generation=" + std::to_string(generation) + " poll=0"),
              lines.end());

    // A second reader leaves the earlier lines out of the count, so 1 here means that the return
    // to smile armed the tracker again.
    LogReader after;
    ASSERT_TRUE(instance_->SetDouble("mix", 0.5).ok());  // clears the tracker
    ASSERT_TRUE(instance_->SetDouble("smile", 0.5).ok());
    EXPECT_EQ(after.CountStartingWith("drag release armed parameter=smile "), 1u);

    platform::SetPrimaryPointerButtonState(false);
    LogReader released;
    ASSERT_TRUE(instance_->SetDouble("blink", 0.5).ok());
    EXPECT_EQ(released.CountStartingWith("drag release armed "), 0u) << "no drag without the button";
}

// The flag rises when three things hold together: the controls are open, the reason is a user edit
// and the parameter is a relevant one. The steps leave out one condition at a time before the last
// edit meets all three.
TEST_F(ParamDispatchTest, AUserEditWithTheControlsOpenAsksForTheRightsPrompt) {
    plugin_->SetAutomaticPromptNeeded(false);
    ASSERT_TRUE(instance_->SetDouble("mix", 0.5).ok());
    EXPECT_FALSE(plugin_->AutomaticPromptNeeded()) << "the controls are not shown";

    ASSERT_EQ(instance_->BeginEdit(), kOfxStatOK);
    ASSERT_TRUE(plugin_->EditorOpen());
    // Cleared again so that anything the opening did to the flag does not count.
    plugin_->SetAutomaticPromptNeeded(false);
    ASSERT_EQ(Change("mix", kPlugin), kOfxStatOK);
    EXPECT_FALSE(plugin_->AutomaticPromptNeeded()) << "not a user edit";
    ASSERT_EQ(Change("show_face_detectable_region", kUser), kOfxStatOK);
    EXPECT_FALSE(plugin_->AutomaticPromptNeeded()) << "not a relevant edit";
    ASSERT_TRUE(instance_->SetDouble("mix", 0.25).ok());
    EXPECT_TRUE(plugin_->AutomaticPromptNeeded());
    ASSERT_EQ(instance_->EndEdit(), kOfxStatOK);
}

TEST_F(ParamDispatchTest, DecodedBudgetFollowsValidValuesOnly) {
    LogReader log;
    // Zero is a valid budget that turns the cache off, so it must be applied and not ignored.
    ASSERT_TRUE(instance_->SetInt("decoded_pixel_cache_mb", 0).ok());
    EXPECT_TRUE(
        log.Contains("decoded result cache resized max_bytes=0 retained_entries=0 retained_bytes=0 evictions=0"));

    LogReader resized;
    // 64 MB is 64 * 1024 * 1024 = 67108864 bytes.
    ASSERT_TRUE(instance_->SetInt("decoded_pixel_cache_mb", 64).ok());
    EXPECT_TRUE(resized.Contains(
        "decoded result cache resized max_bytes=67108864 retained_entries=0 retained_bytes=0 evictions=0"));

    // A value the host never offers, as an older project could hold it.
    host::ParamObject* param = HostParam("decoded_pixel_cache_mb");
    ASSERT_NE(param, nullptr);
    {
        // Writing to the object directly avoids both the setter and its notification. The block
        // ends the lock before Change runs, so nothing the dispatch reads has to wait for it.
        std::lock_guard<std::mutex> lock(param->mutex);
        // Twice the declared maximum of 2048.
        param->value.i = 4096;
    }
    LogReader ignored;
    ASSERT_EQ(Change("decoded_pixel_cache_mb", kPlugin), kOfxStatOK);
    EXPECT_EQ(ignored.CountStartingWith("decoded result cache resized "), 0u);
    EXPECT_EQ(instance_->Int("decoded_pixel_cache_mb"), 4096) << "the dispatch does not repair the value";
}

TEST_F(ParamDispatchTest, ResettingThePerformanceProfileStartsThePreviewOver) {
    LogReader log;
    // This button's row in the first table moves no counter, so the log line is the evidence here.
    ASSERT_TRUE(instance_->PressButton("reset_adaptive_profile").ok());
    EXPECT_TRUE(log.Contains("adaptive preview profile reset"));
}

TEST_F(ParamDispatchTest, GeneratedDetailChangesClearThePersistentMessage) {
    // Counts the clear requests recorded since ClearRecords, so the result adds up over several
    // changes.
    auto clears = [this] {
        const std::vector<host::HostMessage> messages = host_->Messages();
        return std::count_if(messages.begin(), messages.end(), [](const host::HostMessage& m) {
            return m.kind == host::HostMessage::Kind::ClearPersistent;
        });
    };
    host_->ClearRecords();
    ASSERT_TRUE(instance_->SetChoice("uhd_detail_reprojection", 0).ok());
    EXPECT_EQ(clears(), 1);
    // A face detection crop clears the message as well, which brings the total to 2.
    ASSERT_TRUE(instance_->SetDouble("face_detection_crop_top", 0.1).ok());
    EXPECT_EQ(clears(), 2);

    // A host that refuses the clear is tolerated and noted once.
    host_->ClearRecords();
    host_->Faults().Inject("clearPersistentMessage", host::SuiteFault::Status(kOfxStatErrMissingHostFeature));
    LogReader log;
    ASSERT_TRUE(instance_->SetChoice("uhd_detail_reprojection", 1).ok());
    ASSERT_TRUE(instance_->SetChoice("generated_feature_detail", 1).ok());
    EXPECT_EQ(clears(), 0);
    // Two changes ran into the refusal, yet the line appears once, and both changes still returned
    // ok.
    EXPECT_EQ(log.CountStartingWith("host does not support clearing persistent messages"), 1u);
    // Removed before teardown, so that closing the instance meets a host without injected faults.
    host_->Faults().Clear();
}

TEST_F(ParamDispatchTest, ChangesWhileTheInstanceRendersInvalidateOncePerChange) {
    std::atomic<bool> stop{false};
    // The render thread just counts its failures; the expectation on them runs in the test thread
    // after the join.
    std::atomic<int> failures{0};
    std::thread renderer([&] {
        while (!stop.load()) {
            host::MemoryFrameSink sink;
            if (!instance_->Render(0, 2, sink).ok()) failures.fetch_add(1);
        }
    });
    LogReader log;
    // Renders may already be running at this point. If a render raised the epoch itself, the total
    // at the end would be too high.
    const uint64_t before = plugin_->Renderer().ReadCacheGenerations().analysisEpoch;
    constexpr int kChanges = 12;
    for (int i = 1; i <= kChanges; ++i) {
        // Runs from 0.01 to 0.12, a new value each time, so each set is a real change.
        ASSERT_TRUE(instance_->SetDouble("face_detection_crop_left", 0.01 * i).ok());
        // Steps through the devices 1, 2, 3, 0 and round again. A device change leaves the
        // analysis epoch alone, so these 12 sets add nothing and the epoch rises by 12, not 24.
        ASSERT_TRUE(instance_->SetInt("gpu_device", i % 4).ok());
    }
    stop.store(true);
    renderer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(plugin_->Renderer().ReadCacheGenerations().analysisEpoch, before + kChanges);
    EXPECT_EQ(log.CountStartingWith("face analysis caches invalidated name=face_detection_crop_left"),
              static_cast<size_t>(kChanges));
}

}  // namespace
}  // namespace velmora::plugintest
