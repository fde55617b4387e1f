/*
 * Drives the preset menu and its save, recall, delete and refresh buttons through a test OFX host
 * and checks what they leave behind: messages, parameter values, edit blocks, log lines, renderer
 * counters and the preset file. Every test begins with Start, which stores the given presets,
 * loads the plugin and creates the instance; Select then picks a menu entry and a button press
 * runs the command. Store and Stored go straight to the preset file with a PresetStore of their
 * own, so they check the plugin's work independently and also stand in for other instances. A
 * refused or failed command still lets the button press return ok, so the tests look for it in
 * Warnings().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/HostInternal.h"
#include "presets/PresetRecall.h"
#include "presets/PresetStore.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

constexpr const char* kPresetMessageId = "com.orrenby.Velmora.preset";

// A valid preset in which nearly every value differs from its default and from its neighbours, so
// that a value written into or read from the wrong parameter shows.
VelmoraPreset DistinctPreset(std::string name) {
    VelmoraPreset p = DefaultVelmoraPreset(std::move(name));
    // The values run 0.01, 0.02, 0.03 and so on in member order, so two face controls that were
    // swapped would each hold the other's number.
    for (std::size_t i = 0; i < inference::kFaceControlCount; ++i) {
        p.face.*inference::kFaceControlMembers[i] = 0.01 * static_cast<double>(i + 1);
    }
    p.input_encoding = 3;
    p.inference_backend = 2;
    p.gpu_device = 7;
    p.cuda_failure_policy = 0;
    p.mix = 0.31;
    p.no_face_behavior = 1;
    p.temporal_consistency = 2;
    p.uhd_detail_reprojection = 2;
    p.uhd_detail_temporal_denoise = 3;
    p.uhd_detail_reprojection_blend = 0.32;
    p.decoded_pixel_cache_mb = 256;
    p.face_selection = 2;
    p.face_detection_crop_left = 0.11;
    p.face_detection_crop_right = 0.12;
    p.face_detection_crop_top = 0.13;
    p.face_detection_crop_bottom = 0.14;
    p.show_face_detectable_region = 1;
    p.preview_policy = 3;
    p.manual_preview_tier = 2;
    p.detail_consistency = 1;
    p.generated_feature_detail = 1;
    p.uhd_mouth_pixels = 1;
    p.automatic_mouth_source = 2;
    p.uhd_eye_pixels = 1;
    p.mouth_motion_smoothing = 21.0;
    p.eye_motion_smoothing = 22.0;
    // The initialiser is positional: it must follow the member order of FaceRegionMaskSettings.
    // Several neighbouring values are equal here, so the compiler and some of the checks would not
    // notice two of them trading places.
    p.mask = FaceRegionMaskSettings{2, -5.5, 4.5, 1, 2, 1, 2, 0, 1, 2, 1, 1};
    p.motion_blur = 2;
    p.motion_blur_shutter_angle = 90.0;
    p.keyframe_stabilizer = 55.0;
    p.keyframe_interval = 7;
    p.keyframe_offset = 5;
    p.keyframe_small_faces = 1;
    p.keyframe_placement = 1;
    p.keyframe_region = 3;
    p.keyframe_region_expand = 12.5;
    p.keyframe_region_softness = 6.5;
    p.frame_edge_fill = 1;
    p.plate_grain_mix = 0.33;
    p.automatic_placement_softness = 2.25;
    return p;
}

// The ASSERT ends only this helper, not the calling test, which goes on with the failure recorded.
void Store(const VelmoraPreset& preset) {
    const Status stored = PresetStore(PresetFile(), {}).Upsert(preset);
    ASSERT_TRUE(stored.ok()) << stored.message;
}

// Each call opens a new store on the file, so the result shows what was really written and not
// what the plugin remembers. The check is an EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::vector<VelmoraPreset> Stored() {
    std::vector<VelmoraPreset> presets;
    const Status loaded = PresetStore(PresetFile(), {}).Load(presets);
    EXPECT_TRUE(loaded.ok()) << loaded.message;
    return presets;
}

// The result points into the caller's vector, so that vector must be a named local that outlives
// the pointer. Passing Stored() directly would leave it dangling after the statement. A name that
// is not there gives null.
const VelmoraPreset* Find(const std::vector<VelmoraPreset>& presets, const std::string& name) {
    for (const VelmoraPreset& preset : presets) {
        if (preset.name == name) return &preset;
    }
    return nullptr;
}

class PresetCommandsTest : public VelmoraHostTest {
protected:
    // Stores the presets first, so that the new instance lists them.
    void Start(const std::vector<VelmoraPreset>& stored = {}) {
        for (const VelmoraPreset& preset : stored) Store(preset);
        ASSERT_TRUE(Load());
        instance_ = Create();
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
        TouchParameter(instance_);
        // Drops messages from loading and creation, so that exact comparisons of Warnings() see
        // only what the test itself causes.
        host_->ClearRecords();
    }

    // Keeps only messages with the preset id, in the order the host recorded them. An empty result
    // therefore says nothing about messages sent under other ids.
    std::vector<std::string> Warnings() const {
        std::vector<std::string> texts;
        for (const host::HostMessage& message : host_->Messages()) {
            if (message.id == kPresetMessageId) texts.push_back(message.text);
        }
        return texts;
    }

    // The choice parameter takes an index, so the name is looked up in the current options on each
    // call. With only "Alpha" stored the entries are "(No Preset)", two built-in presets and
    // "Alpha", which makes its index 3. A name that is not listed fails here before anything is
    // set.
    void Select(const std::string& name) {
        const std::vector<std::string> options = Options(instance_, "preset_selection");
        const auto found = std::find(options.begin(), options.end(), name);
        ASSERT_NE(found, options.end()) << name;
        ASSERT_TRUE(instance_->SetChoice("preset_selection", static_cast<int>(found - options.begin())).ok());
    }

    // Sends the changed action without altering a value, which lets a test choose a reason or a
    // time that differs from the host's own.
    OfxStatus Change(const std::string& name, const char* reason, double time = 0.0) {
        return host::NotifyInstanceChanged(host::InstanceAccess::Effect(*instance_), kOfxTypeParameter, name, reason,
                                           time);
    }

    // Turns the stored index back into text. A missing value becomes -1, and the sign is tested
    // before the cast because a negative number would turn into a huge size_t. An index outside
    // the options gives an empty string.
    std::string SelectedOption() {
        const std::vector<std::string> options = Options(instance_, "preset_selection");
        const int index = instance_->Int("preset_selection").value_or(-1);
        return index >= 0 && static_cast<size_t>(index) < options.size() ? options[static_cast<size_t>(index)]
                                                                         : std::string();
    }

    // Both pointers are null until Start fills them, and a second Start replaces them, so they
    // must not be kept across a change of host.
    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

TEST_F(PresetCommandsTest, SelectionNamesThePresetToSave) {
    Start();
    LogReader log;
    // A different name goes in first, so that the later value can only have come from the
    // selection.
    ASSERT_TRUE(instance_->SetString("preset_name", "Kept").ok());
    Select("Max Quality Preview");
    EXPECT_EQ(instance_->String("preset_name"), "Max Quality Preview");
    Select("(No Preset)");
    EXPECT_EQ(instance_->String("preset_name"), "Max Quality Preview") << "no preset leaves the name alone";
    EXPECT_EQ(log.CountStartingWith("preset selection changed selected=true"), 1u);
    EXPECT_EQ(log.CountStartingWith("preset selection changed selected=false"), 1u);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(PresetCommandsTest, SaveStoresTheTrimmedNameAndSelectsIt) {
    Start();
    LogReader log;
    // Only the ends are trimmed: the inner space stays, which gives the seven bytes the log line
    // reports. The trimmed text must also appear in the menu and return to the name field.
    ASSERT_TRUE(instance_->SetString("preset_name", "  My Look \t").ok());
    ASSERT_TRUE(instance_->PressButton("preset_save").ok());
    EXPECT_TRUE(Warnings().empty());
    const std::vector<VelmoraPreset> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "My Look");
    EXPECT_TRUE(log.Contains("preset saved name_bytes=7"));
    EXPECT_EQ(SelectedOption(), "My Look");
    EXPECT_EQ(instance_->String("preset_name"), "My Look");
}

TEST_F(PresetCommandsTest, SaveRefusals) {
    struct Row {
        const char* name;
        const char* message;
    };
    // The second name consists of whitespace alone, so after trimming it meets the same refusal as
    // the empty one. The third is the name of a preset that the menu lists without any stored
    // file.
    const Row rows[] = {
        {"", "Cannot save Velmora preset: Preset name must not be empty"},
        {" \t\r\n", "Cannot save Velmora preset: Preset name must not be empty"},
        {"Max Quality Preview", "Cannot save Velmora preset: Built-in presets cannot be replaced"},
    };
    Start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row expects exactly one message, so the one from the row before has to go.
        host_->ClearRecords();
        ASSERT_TRUE(instance_->SetString("preset_name", row.name).ok());
        ASSERT_TRUE(instance_->PressButton("preset_save").ok());
        EXPECT_EQ(Warnings(), std::vector<std::string>{row.message});
        EXPECT_FALSE(std::filesystem::exists(PresetFile())) << "nothing is written";
    }
}

TEST_F(PresetCommandsTest, SaveReadsAnimatedControlsAtTheChangeTime) {
    Start();
    ASSERT_TRUE(instance_->SetKey("smile", 0.0, 0.1).ok());
    ASSERT_TRUE(instance_->SetKey("smile", 10.0, 0.9).ok());
    ASSERT_TRUE(instance_->SetKey("mix", 0.0, 1.0).ok());
    ASSERT_TRUE(instance_->SetKey("mix", 10.0, 0.5).ok());
    ASSERT_TRUE(instance_->SetString("preset_name", "Timed").ok());
    // Time 10 is passed in the action while the host stays at 0. Reading at the host's time would
    // save smile 0.1 and mix 1.0 in place of 0.9 and 0.5. Both times lie on keys, so no
    // interpolation enters and exact comparison works.
    ASSERT_EQ(Change("preset_save", kOfxChangeUserEdited, 10.0), kOfxStatOK);  // the host's time stays 0
    const std::vector<VelmoraPreset> stored = Stored();
    const VelmoraPreset* saved = Find(stored, "Timed");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->face.smile, 0.9);
    EXPECT_EQ(saved->mix, 0.5);
}

TEST_F(PresetCommandsTest, RecallWritesEverySettingAndSaveCapturesThemBack) {
    const VelmoraPreset original = DistinctPreset("Distinct");
    // Checked up front, so that a failure further down cannot stem from a preset that was invalid
    // to begin with.
    ASSERT_TRUE(ValidateVelmoraPreset(original).ok());
    Start({original});
    // Switched on first, so that the 0 expected after the recall proves a write.
    ASSERT_TRUE(instance_->SetBool("mask_overlay", true).ok());
    // The counters are read before the selection and the recall, and later compared by difference,
    // because their starting values depend on what loading and creation did.
    const uint64_t analysis = plugin_->Renderer().ReadCacheGenerations().analysisEpoch;
    const uint64_t hardware = plugin_->Renderer().HardwareChangeCount();
    Select("Distinct");
    host_->ClearRecords();
    LogReader log;
    ASSERT_TRUE(instance_->PressButton("preset_recall").ok());
    EXPECT_TRUE(Warnings().empty());

    const std::vector<host::EditBlock> blocks = instance_->EditBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].name, "Recall Velmora Preset");
    EXPECT_TRUE(blocks[0].closed);
    // One parameter too few or too many inside the block changes this count, so a setting added to
    // the recall has to be added to its slot count as well.
    EXPECT_EQ(blocks[0].params.size(), kPresetRecallDoubleSlots + kPresetRecallIntegerSlots);

    EXPECT_EQ(instance_->Double("smile"), original.face.smile);
    EXPECT_EQ(instance_->Double("mouth_mix"), original.face.mouthMix);
    EXPECT_EQ(instance_->Double("face_detection_crop_right"), 0.12);
    EXPECT_EQ(instance_->Double("automatic_placement_softness"), 2.25);
    EXPECT_EQ(instance_->Int("gpu_device"), 7);
    EXPECT_EQ(instance_->Int("mask_jaw"), 2);
    EXPECT_EQ(instance_->Int("mask_overlay"), 0) << "a recall hides the mask overlay";
    EXPECT_EQ(instance_->Int("frame_edge_fill"), 1);

    // The renderer is brought up to date once; the recall's own writes were not dispatched.
    const uint64_t generation = plugin_->Renderer().EditSnapshot().generation;
    EXPECT_TRUE(log.Contains("preset recalled generation=" + std::to_string(generation) +
                             " backend=2 device=7 decoded_cache_mb=256"));
    // Zero lines of these two kinds show that the handlers for single parameters did not run for
    // the recall's writes.
    EXPECT_EQ(log.CountStartingWith("adaptive preview selection reset name="), 0u);
    EXPECT_EQ(log.CountStartingWith("face analysis caches invalidated name="), 0u);
    // All four crop values are part of the recall, yet the epoch rises by one and not by four: the
    // invalidation happens once for the whole set.
    EXPECT_EQ(plugin_->Renderer().ReadCacheGenerations().analysisEpoch, analysis + 1) << "the crops changed";
    EXPECT_EQ(plugin_->Renderer().HardwareChangeCount(), hardware + 1) << "the backend changed";
    EXPECT_EQ(SelectedOption(), "Distinct");

    // The dependent controls follow the recalled switches.
    EXPECT_EQ(instance_->ParamProperties("mask_jaw")->GetInt(kOfxParamPropSecret), 0);
    EXPECT_EQ(instance_->ParamProperties("keyframe_manual")->GetInt(kOfxParamPropSecret), 0);

    // Saving under a second name keeps the original in the file. The names now differ, so the two
    // presets are compared through their slot values and not as whole objects.
    ASSERT_TRUE(instance_->SetString("preset_name", "Copy").ok());
    ASSERT_TRUE(instance_->PressButton("preset_save").ok());
    const std::vector<VelmoraPreset> stored = Stored();
    const VelmoraPreset* copy = Find(stored, "Copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(PresetRecallDoubleValues(*copy), PresetRecallDoubleValues(original));
    EXPECT_EQ(PresetRecallIntegerValues(*copy), PresetRecallIntegerValues(original));
}

// The opposite case to the full recall: this built-in preset changes the preview settings but
// leaves the analysis epoch and the hardware count where they were. The mask preview epoch is read
// before Select, so its difference of 2 covers the selection and the recall together.
TEST_F(PresetCommandsTest, RecallWithTheSameFaceAnalysisKeepsItAndTheBackendKeepsTheHardware) {
    Start();
    const uint64_t analysis = plugin_->Renderer().ReadCacheGenerations().analysisEpoch;
    const uint64_t maskPreview = plugin_->Renderer().ReadCacheGenerations().maskPreviewEpoch;
    const uint64_t hardware = plugin_->Renderer().HardwareChangeCount();
    Select("Max Quality Preview");
    ASSERT_TRUE(instance_->PressButton("preset_recall").ok());
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ(instance_->Int("preview_policy"), 1);
    EXPECT_EQ(instance_->Int("manual_preview_tier"), 1);
    EXPECT_EQ(plugin_->Renderer().ReadCacheGenerations().analysisEpoch, analysis);
    EXPECT_EQ(plugin_->Renderer().ReadCacheGenerations().maskPreviewEpoch, maskPreview + 2);
    EXPECT_EQ(plugin_->Renderer().HardwareChangeCount(), hardware);
}

// smile already has a key at 10, so its value goes from 0.9 to 0.7 and the number of keys stays at
// two. blink has a single key at 0, so the recall adds one at 10 and leaves the old one alone.
TEST_F(PresetCommandsTest, RecallKeysAnimatedControls) {
    VelmoraPreset preset = DefaultVelmoraPreset("Keys");
    preset.face.smile = 0.7;
    preset.face.blink = -3.0;
    Start({preset});
    ASSERT_TRUE(instance_->SetKey("smile", 0.0, 0.1).ok());
    ASSERT_TRUE(instance_->SetKey("smile", 10.0, 0.9).ok());
    ASSERT_TRUE(instance_->SetKey("blink", 0.0, 1.0).ok());
    Select("Keys");
    // A button press carries the host's current time, so this must come before the recall for the
    // keys to land at 10.
    host_->SetCurrentTime(10.0);
    ASSERT_TRUE(instance_->PressButton("preset_recall").ok());
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ(instance_->KeyTimes("smile"), (std::vector<double>{0.0, 10.0}));
    EXPECT_EQ(instance_->Double("smile", 10.0), 0.7) << "the key at the recall time takes the value";
    EXPECT_EQ(instance_->Double("smile", 0.0), 0.1);
    EXPECT_EQ(instance_->KeyTimes("blink"), (std::vector<double>{0.0, 10.0})) << "a new key at the recall time";
    EXPECT_EQ(instance_->Double("blink", 10.0), -3.0);
}

TEST_F(PresetCommandsTest, AFailedWriteRestoresThePreviousSettings) {
    struct Row {
        int faultCount;  // calls of the failing write that fail; -1 fails the restoring write too
        const char* message;
    };
    const Row rows[] = {
        {1, "Preset recall failed: OFX suite call failed with kOfxStatFailed. The previous settings were restored."},
        {-1,
         "Preset recall failed: OFX suite call failed with kOfxStatFailed. The host also rejected part of the "
         "automatic rollback; use Undo to restore the single preset edit block."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.faultCount);
        // The overload with an error code does not throw, and the result is of no interest: the
        // file may not exist yet.
        std::error_code ignored;
        std::filesystem::remove(PresetFile(), ignored);
        // Together with removing the file and dropping the host, this makes each row start without
        // anything from the row before. It has to happen before Start, which stores the preset and
        // loads the plugin again.
        InvalidateUserPresetLibrary();
        host_.reset();
        Start({DistinctPreset("Distinct")});
        // Three different starting points for the rollback: smile has a plain value, blink has one
        // key, and gpu_device is the parameter whose write will fail.
        ASSERT_TRUE(instance_->SetDouble("smile", 0.25).ok());
        ASSERT_TRUE(instance_->SetKey("blink", 0.0, 1.0).ok());
        ASSERT_TRUE(instance_->SetInt("gpu_device", 3).ok());
        Select("Distinct");
        host_->SetCurrentTime(10.0);
        const native::ProductionRenderer::CacheGenerations before = plugin_->Renderer().ReadCacheGenerations();
        const uint64_t generation = plugin_->Renderer().EditSnapshot().generation;
        const std::vector<std::string> options = Options(instance_, "preset_selection");
        host_->ClearRecords();

        // "gpu_device" is written after the 25 face controls, so those are restored.
        host::SuiteFault fault = host::SuiteFault::Status(kOfxStatFailed, "gpu_device");
        // With 1 the recall's write fails and the restoring write succeeds, so the message reports
        // a full restore. With -1 the restoring write fails as well, and the message sends the
        // user to Undo.
        fault.count = row.faultCount;
        host_->Faults().Inject("paramSetValue", fault);
        LogReader log;
        ASSERT_TRUE(instance_->PressButton("preset_recall").ok());
        // A fault with count -1 would otherwise go on failing every write to this parameter.
        host_->Faults().Clear();

        EXPECT_EQ(Warnings(), std::vector<std::string>{row.message});
        // These checks hold for both rows: when the host rejects one restoring write, the rollback
        // still puts the other parameters back.
        EXPECT_EQ(instance_->Double("smile"), 0.25);
        // The recall runs at time 10, where blink had no key. Restoring the value alone would
        // leave a second key behind, so the rollback has to delete it, after which time 10 again
        // reads 1.0 from the key at 0.
        EXPECT_EQ(instance_->KeyTimes("blink"), std::vector<double>{0.0}) << "the recall's key is deleted";
        EXPECT_EQ(instance_->Double("blink", 10.0), 1.0);
        // The preset asks for 3 here, and the test never sets this parameter itself.
        EXPECT_EQ(instance_->Int("input_encoding"), 1);
        const std::vector<host::EditBlock> blocks = instance_->EditBlocks();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_TRUE(blocks[0].closed);

        // The renderer hears of a change but keeps its caches.
        const native::ProductionRenderer::CacheGenerations after = plugin_->Renderer().ReadCacheGenerations();
        EXPECT_EQ(after.analysisEpoch, before.analysisEpoch);
        EXPECT_EQ(after.maskPreviewEpoch, before.maskPreviewEpoch);
        // One step covers the failed recall and its rollback together.
        EXPECT_EQ(plugin_->Renderer().EditSnapshot().generation, generation + 1);
        EXPECT_EQ(log.CountStartingWith("preset recalled "), 0u);
        EXPECT_EQ(Options(instance_, "preset_selection"), options);
    }
}

TEST_F(PresetCommandsTest, RecallRefusals) {
    Start({DefaultVelmoraPreset("Gone")});
    ASSERT_TRUE(instance_->PressButton("preset_recall").ok());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Select a Velmora preset before using this action."});

    // Another process deletes the preset that is still listed.
    Select("Gone");
    bool removed = false;
    // This removal bypasses the plugin, so the instance still lists the name. The flag confirms
    // that the preset was in the file, without which the refusal below would prove little.
    ASSERT_TRUE(PresetStore(PresetFile(), {}).Remove("Gone", &removed).ok());
    ASSERT_TRUE(removed);
    const std::vector<std::string> options = Options(instance_, "preset_selection");
    host_->ClearRecords();
    ASSERT_TRUE(instance_->PressButton("preset_recall").ok());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"The selected Velmora preset no longer exists."});
    EXPECT_EQ(Options(instance_, "preset_selection"), options) << "the recall does not rebuild the options";
    // The preset is looked up before an edit block is opened, so a refusal leaves no empty entry
    // in the host's undo history.
    EXPECT_TRUE(instance_->EditBlocks().empty());
}

TEST_F(PresetCommandsTest, DeleteRemovesAUserPresetAndSelectsNoPreset) {
    Start({DefaultVelmoraPreset("Alpha"), DefaultVelmoraPreset("Beta")});
    Select("Beta");
    LogReader log;
    ASSERT_TRUE(instance_->PressButton("preset_delete").ok());
    EXPECT_TRUE(Warnings().empty());
    const std::vector<VelmoraPreset> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Alpha");
    EXPECT_EQ(Options(instance_, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview", "Alpha"}));
    EXPECT_EQ(instance_->Int("preset_selection"), 0);
    // Deleting clears the name field, whereas choosing "(No Preset)" by hand leaves it as it was.
    EXPECT_EQ(instance_->String("preset_name"), "");
    EXPECT_TRUE(log.Contains("preset deleted name_bytes=4"));
}

TEST_F(PresetCommandsTest, DeleteRefusals) {
    Start({DefaultVelmoraPreset("Alpha")});
    ASSERT_TRUE(instance_->PressButton("preset_delete").ok());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Select a Velmora preset before using this action."});

    // Every refusal is compared with a list of exactly one message, so the earlier one is cleared
    // first.
    host_->ClearRecords();
    Select("Max Responsiveness Preview");
    ASSERT_TRUE(instance_->PressButton("preset_delete").ok());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Built-in Velmora presets cannot be deleted."});

    // Another instance removed it: the options are rebuilt without it.
    Select("Alpha");
    ASSERT_TRUE(PresetStore(PresetFile(), {}).Remove("Alpha").ok());
    host_->ClearRecords();
    ASSERT_TRUE(instance_->PressButton("preset_delete").ok());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"The selected Velmora preset no longer exists."});
    // Unlike a recall, which leaves a stale entry in the menu, a delete rebuilds the options and
    // falls back to index 0 even though it reports a refusal.
    EXPECT_EQ(Options(instance_, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview"}));
    EXPECT_EQ(instance_->Int("preset_selection"), 0);
}

TEST_F(PresetCommandsTest, RefreshListsPresetsSavedElsewhereAndKeepsTheSelection) {
    Start({DefaultVelmoraPreset("Alpha")});
    Select("Alpha");
    Store(DefaultVelmoraPreset("Zeta"));  // saved by another instance
    ASSERT_TRUE(instance_->PressButton("preset_refresh").ok());
    EXPECT_EQ(Options(instance_, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview", "Alpha",
                                        "Zeta"}));
    // Compared by text, because a refresh may move an entry to another index.
    EXPECT_EQ(SelectedOption(), "Alpha");
}

TEST_F(PresetCommandsTest, CommandsRunOnlyForUserEdits) {
    Start({DefaultVelmoraPreset("Alpha")});
    Select("Alpha");
    // Set after Select, which has just filled in "Alpha". Each command that ran by mistake would
    // now leave its own trace: the selection would bring "Alpha" back, a save would store "Other",
    // a recall would open an edit block and a delete would empty the file.
    ASSERT_TRUE(instance_->SetString("preset_name", "Other").ok());
    for (const char* reason : {kOfxChangePluginEdited, kOfxChangeTime}) {
        for (const char* command : {"preset_save", "preset_recall", "preset_delete", "preset_selection"}) {
            SCOPED_TRACE(std::string(command) + " " + reason);
            // A change with another reason is ignored quietly: the status is still OK and no
            // message appears.
            ASSERT_EQ(Change(command, reason), kOfxStatOK);
        }
    }
    const std::vector<VelmoraPreset> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Alpha");
    EXPECT_EQ(instance_->String("preset_name"), "Other");
    EXPECT_TRUE(instance_->EditBlocks().empty());
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(PresetCommandsTest, AHostFailureInsideACommandIsReported) {
    Start();
    // The fault hits the read of the name, before anything is stored, so the save ends with a
    // message and no file. The text begins differently from a save refusal because the host call
    // failed, not the check of the name.
    host_->Faults().Inject("paramGetValue", host::SuiteFault::Status(kOfxStatErrUnknown, "preset_name"));
    ASSERT_TRUE(instance_->PressButton("preset_save").ok());
    host_->Faults().Clear();
    EXPECT_EQ(Warnings(),
              std::vector<std::string>{"Velmora preset action failed: OFX suite call failed with kOfxStatErrUnknown"});
    EXPECT_FALSE(std::filesystem::exists(PresetFile()));
}

}  // namespace
}  // namespace velmora::plugintest
