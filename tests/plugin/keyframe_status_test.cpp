/*
 * Checks the status texts shown to the user and the reading of mask settings. The keyframe text is
 * first tested as a plain function from a list of frames to a sentence, then through a live
 * instance, where changed parameters lead to a synchronising call that writes the text back to a
 * host parameter. The generated detail text depends on parameters and also on folders on disk, so
 * the fixture removes the model pack folders before and after each test. TouchParameter has to run
 * once after creation before the texts can be read.
 */
#include "plugin/StatusTextsInternal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

// Ending shared by the rows that have at least one keyframe; a gap warning, if there is one, comes
// after it.
const char* const kReach = " Each keyframe reaches 24 frames fully and fades out by 48.";

// A frame is uncovered when it is more than 48 away from both neighbouring keyframes, so between
// keys a and b the range is a+49 to b-49. For 40 and 200 that is 89 to 151. For 0 and 97 it would
// be 49 to 48, which is empty, so there is no warning; for 0 and 98 a single frame, 49, remains.
TEST(KeyframeStatusText, Table) {
    struct Case {
        std::vector<int64_t> frames;
        std::string text;
    };
    // The frames are given in rising order without repeats. The longest gap appears from two
    // keyframes on. Up to ten frames are listed in full; with eleven, the first eight are followed
    // by dots and the last one.
    const Case cases[] = {
        {{}, "No manual keyframes. Add keyframes on Manual Keyframes at the frames to use."},
        {{12}, std::string("1 keyframe: 12.") + kReach},
        {{-3}, std::string("1 keyframe: -3.") + kReach},
        {{10, 40, 200},
         std::string("3 keyframes: 10, 40, 200. Longest gap 160 frames.") + kReach +
             " Frames 89-151 are more than 48 frames from any keyframe and keep their own generation."},
        // 97 apart: every frame between lies within 48 frames of one of them.
        {{0, 97}, std::string("2 keyframes: 0, 97. Longest gap 97 frames.") + kReach},
        {{0, 98},
         std::string("2 keyframes: 0, 98. Longest gap 98 frames.") + kReach +
             " Frames 49-49 are more than 48 frames from any keyframe and keep their own generation."},
        // Only the first uncovered gap in frame order is reported; the longest gap is the largest.
        {{0, 100, 150, 400},
         std::string("4 keyframes: 0, 100, 150, 400. Longest gap 250 frames.") + kReach +
             " Frames 49-51 are more than 48 frames from any keyframe and keep their own generation."},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         std::string("10 keyframes: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9. Longest gap 1 frames.") + kReach},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         std::string("11 keyframes: 0, 1, 2, 3, 4, 5, 6, 7, ... 10. Longest gap 1 frames.") + kReach},
        {{-20, -10}, std::string("2 keyframes: -20, -10. Longest gap 10 frames.") + kReach},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ManualKeyframeStatusText(c.frames), c.text);
    }
}

// ---- Through the instance ---------------------------------------------------------------------------

class StatusUiTest : public VelmoraHostTest {
protected:
    // The base fixture comes first because it prepares the host environment. The pack folders are
    // removed before Load, so that a pack left by another test cannot change the status text.
    void SetUp() override {
        VelmoraHostTest::SetUp();
        for (const char* folder : {"system", "data"}) {
            std::filesystem::remove_all(ProcessScratch() / folder / "Orrenby" / "Velmora" / "model-packs");
        }
        ASSERT_TRUE(Load());
        instance_ = Create();
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
        TouchParameter(instance_);  // the pending initialisation has written both texts
    }
    // An installed pack folder takes precedence over the path in the project, so a folder left
    // behind would change later results. It is removed before the base fixture ends.
    void TearDown() override {
        for (const char* folder : {"system", "data"}) {
            std::filesystem::remove_all(ProcessScratch() / folder / "Orrenby" / "Velmora" / "model-packs");
        }
        VelmoraHostTest::TearDown();
    }

    // A pack description with a model file of `bytes` bytes beside it.
    static std::filesystem::path MakePack(const std::filesystem::path& folder, uint64_t bytes = 2048) {
        // The length of the model file and the bytes field in the description come from the same
        // argument, so the two agree.
        std::filesystem::create_directories(folder);
        WriteWholeFile(folder / "realesr-general-x4v3.onnx", std::string(bytes, 'm'));
        WriteWholeFile(folder / "pack.json",
                       "{\"schema\": \"velmora.generated-detail.v1\", \"realesrgan\": {\"file\": "
                       "\"realesr-general-x4v3.onnx\", \"sha256\": \"" +
                           std::string(64, 'a') + "\", \"bytes\": " + std::to_string(bytes) + "}}");
        return folder / "pack.json";
    }

    // Counts the writes recorded since the last ClearRecords call. This shows whether a text was
    // really written again, which its value alone cannot tell.
    size_t WritesOf(const std::string& param) {
        size_t count = 0;
        for (const host::ParamWrite& write : instance_->ParamWrites()) {
            if (write.param == param) ++count;
        }
        return count;
    }

    // SetUp fills both pointers; the fixture does not delete them itself.
    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

TEST_F(StatusUiTest, KeyframeStatusFollowsTheManualKeys) {
    EXPECT_EQ(instance_->String("keyframe_status"),
              "No manual keyframes. Add keyframes on Manual Keyframes at the frames to use.");
    // Two keys nearest to the same frame count once; halves round away from zero.
    // Each key change re-synchronises the text; the key at 9.6 adds no frame and writes nothing.
    instance_->ClearRecords();
    // The four keys land on frames 10, 10, 40 and 200. The second adds no new frame, so the text
    // changes three times and three writes are expected.
    for (double time : {10.4, 9.6, 40.0, 199.5}) ASSERT_TRUE(instance_->SetKey("keyframe_manual", time, 0.5).ok());
    EXPECT_EQ(plugin_->ReadManualKeyframes(), (std::vector<int64_t>{10, 40, 200}));
    EXPECT_EQ(instance_->String("keyframe_status"), ManualKeyframeStatusText({10, 40, 200}));
    EXPECT_EQ(WritesOf("keyframe_status"), 3u);
    // A direct call with unchanged keys builds the same text, and the write is skipped.
    plugin_->SynchronizeKeyframeStatusUi();
    EXPECT_EQ(WritesOf("keyframe_status"), 3u) << "an unchanged text is not written again";
}

// Walks through the texts in the order in which conditions are met: switched off, switched on but
// without reprojection, no models found, a usable pack named by the project, and last an installed
// folder that overrides it.
TEST_F(StatusUiTest, GeneratedDetailStatusFollowsTheSettings) {
    EXPECT_EQ(instance_->String("generated_detail_pack_status"), "Off");
    ASSERT_TRUE(instance_->SetChoice("generated_feature_detail", 1).ok());
    ASSERT_TRUE(instance_->SetChoice("uhd_detail_reprojection", 0).ok());
    plugin_->SynchronizeGeneratedDetailPackUi();
    EXPECT_EQ(instance_->String("generated_detail_pack_status"),
              "Inactive: set UHD Detail Reprojection to Auto or Always.");

    // Moves past the inactive text, so the status now depends on which models can be found.
    ASSERT_TRUE(instance_->SetChoice("uhd_detail_reprojection", 2).ok());
    plugin_->SynchronizeGeneratedDetailPackUi();
    EXPECT_EQ(instance_->String("generated_detail_pack_status"),
              "Unavailable; using normal UHD. Generated detail models are not installed. Repair the Velmora model "
              "installation.");

    // The path the project names is read as typed.
    const std::filesystem::path configured = MakePack(ProcessScratch() / "project pack ü");
    ASSERT_TRUE(instance_->SetString("generated_detail_model_pack", configured.string()).ok());
    plugin_->SynchronizeGeneratedDetailPackUi();
    EXPECT_EQ(instance_->String("generated_detail_pack_status"), "Real-ESRGAN ready for active UHD renders.");

    // An installed pack folder takes precedence, even when its description is missing.
    std::filesystem::create_directories(ProcessScratch() / "system" / "Orrenby" / "Velmora" / "model-packs" /
                                        "generated-detail-v1");
    // The pack named by the project is still in place and was accepted a moment ago. The new,
    // empty installed folder alone turns the status to missing, so there is no fallback to the
    // project path.
    plugin_->SynchronizeGeneratedDetailPackUi();
    EXPECT_EQ(instance_->String("generated_detail_pack_status"),
              "Unavailable; using normal UHD. Generated detail model pack is missing or invalid.");
}

// Sets each mask parameter to a known value and checks that it arrives in the matching field of
// the settings.
TEST_F(StatusUiTest, MaskSettingsReadEveryRegion) {
    const char* const regions[] = {"mask_eye_left", "mask_eye_right", "mask_brows", "mask_nose",
                                   "mask_mouth",    "mask_cheeks",    "mask_jaw",   "mask_forehead"};
    // The choices run 0, 1, 2, 0, 1, 2, 0, 1, so neighbouring regions differ and a swap between
    // two of them would be noticed.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(instance_->SetChoice(regions[i], (i % 3)).ok());
    ASSERT_TRUE(instance_->SetChoice("mask_mode", 2).ok());
    ASSERT_TRUE(instance_->SetChoice("mask_output", 1).ok());
    // The two keys give different values, -10 at time 0 and 30 at time 10. Reading at 10 must give
    // 30, which shows that the time argument is used.
    ASSERT_TRUE(instance_->SetKey("mask_expand", 0.0, -10.0).ok());
    ASSERT_TRUE(instance_->SetKey("mask_expand", 10.0, 30.0).ok());
    ASSERT_TRUE(instance_->SetDouble("mask_feather", 7.5).ok());
    const FaceRegionMaskSettings settings = plugin_->ReadMaskSettings(10.0);
    EXPECT_EQ(settings.mode, 2);
    EXPECT_EQ(settings.expand, 30.0) << "read at the given time";
    EXPECT_EQ(settings.feather, 7.5);
    // The fields must be listed in the same order as the names in regions, because the loop below
    // compares them by index.
    const int32_t read[] = {settings.eyeLeft, settings.eyeRight, settings.brows, settings.nose,
                            settings.mouth,   settings.cheeks,   settings.jaw,   settings.forehead};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(read[i], i % 3) << regions[i];
    EXPECT_EQ(settings.output, 1);
}

}  // namespace
}  // namespace velmora::plugintest
