/*
 * Drives the plugin through a test host and checks what an instance does from creation to
 * destruction. The tests call Load first, then Create, optionally with a frame source and stored
 * project values, and reach the plugin object through PluginOf. Results are read from three
 * places: the host's view of parameters and rendered frames, the plugin object, and state shared
 * by instances, namely the instance registry and the renderer's cache budget count. The last test
 * adds a second thread to show that destruction and a counted call are kept apart by the registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/SystemMemory.h"
#include "tests/plugin/FixedMemory.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using InstanceConstructionTest = VelmoraHostTest;

// Project values are stored as text, so the number goes in as decimal digits; the fourth member
// stays empty.
host::ProjectParam Choice(const char* name, int value) {
    return {name, kOfxParamTypeChoice, std::to_string(value), {}};
}
host::ProjectParam Integer(const char* name, int value) {
    return {name, kOfxParamTypeInteger, std::to_string(value), {}};
}

// Reads the property the host uses to hide a control; any nonzero value counts as hidden. The
// parameter must exist, because the property set is dereferenced without a check.
bool Secret(host::Instance* instance, const char* param) {
    return instance->ParamProperties(param)->GetInt(kOfxParamPropSecret) != 0;
}

TEST_F(InstanceConstructionTest, CreatesRegistersRendersThroughAndDestroys) {
    ASSERT_TRUE(Load());
    // The count covers other instances as well, so the test compares against this starting value
    // and not against a fixed number.
    const uint64_t budgets = native::ProductionRenderer::SharedCacheBudgetInstanceCount();
    const std::vector<host::FloatFrame> frames = OddFrames(3, 9, 7);
    host::Instance* instance = Create(std::make_shared<host::MemoryFrameSource>(frames));
    ASSERT_NE(instance, nullptr);
    VelmoraPlugin* plugin = PluginOf(instance);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->EffectHandle(), instance->Handle());
    EXPECT_EQ(native::ProductionRenderer::SharedCacheBudgetInstanceCount(), budgets + 1);
    EXPECT_TRUE(plugin->Renderer().ReadCacheGenerations().initialized);
    EXPECT_FALSE(plugin->rightsCertificationApproved()) << "no instance is approved before certification";
    EXPECT_TRUE(plugin->AutomaticPromptNeeded());

    // Uncertified: every frame is the source, bit for bit.
    host::MemoryFrameSink sink;
    // Both ends of the range are rendered: 0 to 2 gives the three frames expected below.
    ASSERT_TRUE(instance->Render(0, 2, sink).ok());
    const auto rendered = sink.Frames();
    ASSERT_EQ(rendered.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(rendered.at(f).rgba, frames[static_cast<size_t>(f)].rgba) << "frame " << f;
    }
    EXPECT_EQ(instance->LiveImages(), 0u) << "every host image was released";
    EXPECT_EQ(host_->SuiteThreadViolations(), 0);

    // Copied before destruction because the instance may not be used afterwards. From here on the
    // handle is just a lookup key.
    const OfxImageEffectHandle handle = instance->Handle();
    host_->DestroyInstance(instance);
    EXPECT_FALSE(FindRegisteredVelmoraInstance(handle).has_value());
    EXPECT_EQ(native::ProductionRenderer::SharedCacheBudgetInstanceCount(), budgets);
}

// regex_match has to match the whole string, so an id of 63 or 65 digits, or one with capital
// letters, fails. Both instances are alive when their ids are compared.
TEST_F(InstanceConstructionTest, FlowIdsDifferPerInstance) {
    ASSERT_TRUE(Load());
    VelmoraPlugin* first = PluginOf(Create());
    VelmoraPlugin* second = PluginOf(Create());
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_TRUE(std::regex_match(first->FlowId(), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(first->FlowId(), second->FlowId());
}

// The stored number is in units of 1048576 bytes: 256 becomes 268435456 bytes. Zero is a valid
// setting that gives a budget of zero, and 2048 is still accepted. The values just outside, 2049
// and -1, give 134217728 bytes (128 units) and leave a correction pending.
TEST_F(InstanceConstructionTest, DecodedCacheSizeFromTheStoredSetting) {
    struct Case {
        int stored;
        uint64_t bytes;
        bool correction;
    };
    const Case cases[] = {
        {0, 0, false},           {256, 256ull * 1048576, false}, {2048, 2048ull * 1048576, false},
        {2049, 134217728, true}, {-1, 134217728, true},
    };
    ASSERT_TRUE(Load());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const host::ProjectState project = Project({Integer("decoded_pixel_cache_mb", c.stored)});
        VelmoraPlugin* plugin = PluginOf(Create(OddSource(), &project));
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->DecodedResultBudgetBytes(), c.bytes);
        EXPECT_EQ(plugin->DecodedCacheCorrectionPending(), c.correction);
    }
}

// The replacement value depends on physical memory: 16 GiB gives 128 and 32 GiB gives 512. The
// correction takes two steps, a pending flag at creation and a parameter write at the first
// change.
TEST_F(InstanceConstructionTest, InvalidStoredCacheSizeIsRewrittenOnTheFirstChange) {
    struct Case {
        uint64_t physical;
        int rewritten;
    };
    const Case cases[] = {{17179869184ull, 128}, {34359738368ull, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.physical);
        // Installed before Load, so the plugin already sees this memory size when it loads and
        // creates the instance.
        platform::SetMemorySource(std::make_shared<FixedMemory>(c.physical));
        ASSERT_TRUE(Load());
        const host::ProjectState project = Project({Integer("decoded_pixel_cache_mb", 5000)});
        host::Instance* instance = Create(OddSource(), &project);
        ASSERT_NE(instance, nullptr);
        // Creation leaves the invalid 5000 in the project; the write happens only after
        // TouchParameter below.
        EXPECT_EQ(instance->Int("decoded_pixel_cache_mb"), 5000);
        TouchParameter(instance);
        EXPECT_EQ(instance->Int("decoded_pixel_cache_mb"), c.rewritten);
        EXPECT_FALSE(PluginOf(instance)->DecodedCacheCorrectionPending());
        // Drops the host together with its instance, so the next pass loads again under the other
        // memory size.
        host_.reset();
    }
    // The memory source is shared state; without this reset the fixed size would carry over into
    // later tests.
    platform::SetMemorySource(nullptr);
}

// Visibility is checked straight after creation, with no parameter change in between, so it has to
// come from the stored values. Mask mode 0 hides details and regions, mode 1 shows the details,
// and mode 2 shows the regions as well. The mode control itself stays visible throughout.
TEST_F(InstanceConstructionTest, DependentParametersFollowTheStoredValues) {
    const char* const regions[] = {"mask_eye_left", "mask_eye_right", "mask_brows", "mask_nose",
                                   "mask_mouth",    "mask_cheeks",    "mask_jaw",   "mask_forehead"};
    struct MaskCase {
        int mode;
        bool maskDetailsHidden;
        bool regionsHidden;
    };
    ASSERT_TRUE(Load());
    for (const MaskCase& c : {MaskCase{0, true, true}, MaskCase{1, false, true}, MaskCase{2, false, false}}) {
        SCOPED_TRACE(c.mode);
        const host::ProjectState project = Project({Choice("mask_mode", c.mode)});
        host::Instance* instance = Create(OddSource(), &project);
        ASSERT_NE(instance, nullptr);
        EXPECT_FALSE(Secret(instance, "mask_mode"));
        for (const char* detail : {"mask_expand", "mask_feather", "mask_overlay", "mask_output"}) {
            EXPECT_EQ(Secret(instance, detail), c.maskDetailsHidden) << detail;
        }
        for (const char* region : regions) EXPECT_EQ(Secret(instance, region), c.regionsHidden) << region;
    }
    // One number is stored in three independent choices, so two passes cover both values of each.
    // With 0 the interval and offset show while the manual keyframes and their status are hidden;
    // with 1 this is reversed. Shutter angle and pack status show only with 1, and the model pack
    // path is hidden in both passes.
    for (int placement : {0, 1}) {
        SCOPED_TRACE(placement);
        const host::ProjectState project =
            Project({Choice("keyframe_placement", placement), Choice("motion_blur", placement),
                     Choice("generated_feature_detail", placement)});
        host::Instance* instance = Create(OddSource(), &project);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(Secret(instance, "keyframe_interval"), placement != 0);
        EXPECT_EQ(Secret(instance, "keyframe_offset"), placement != 0);
        EXPECT_EQ(Secret(instance, "keyframe_manual"), placement != 1);
        EXPECT_EQ(Secret(instance, "keyframe_status"), placement != 1);
        EXPECT_EQ(Secret(instance, "motion_blur_shutter_angle"), placement == 0);
        EXPECT_EQ(Secret(instance, "generated_detail_pack_status"), placement == 0);
        EXPECT_TRUE(Secret(instance, "generated_detail_model_pack"));
    }
}

TEST_F(InstanceConstructionTest, DestructionWaitsForACountedCallInFlight) {
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    const OfxImageEffectHandle handle = instance->Handle();
    // Held through a pointer so that the test can choose the moment at which the call is given
    // back.
    auto call = std::make_unique<RegisteredVelmoraCall>(handle);
    ASSERT_TRUE(*call);

    std::atomic<bool> destroyed{false};
    // Destruction blocks until the call is given back. Run on this thread it would never return,
    // since the call is released further down.
    std::thread destroyer([&] {
        host_->DestroyInstance(instance);
        destroyed = true;
    });
    // An inactive record shows that destruction has begun and is now held up by the call. The
    // record has to be present before its active field can be read.
    while (true) {
        const auto record = FindRegisteredVelmoraInstance(handle);
        if (record && !record->active) break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(destroyed.load());
    call.reset();
    // Joining first makes the two checks below certain, since destruction has then finished.
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(FindRegisteredVelmoraInstance(handle).has_value());
}

}  // namespace
}  // namespace velmora::plugintest
