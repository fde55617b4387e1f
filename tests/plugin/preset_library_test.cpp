/*
 * Drives a plugin instance in a test host and checks which presets it offers, what it logs and
 * which warnings reach the host. Helpers write the store file on disk, the instance picks it up on
 * creation or refresh, and the tests compare its options, selection and messages with what was
 * written. That file is the state shared by both sides, so a test puts it in place before the step
 * that should read it. The last test leaves the instance out and calls the cached loader directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "presets/PresetStore.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using PresetLibraryTest = VelmoraHostTest;

// The option list without user presets. Entry 0 stands for no choice, so the built-ins sit at 1
// and 2 and the first user preset at 3; the log lines leave entry 0 out and say count=2.
const std::vector<std::string> kBuiltInOptions = {"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview"};

// Upsert adds to what the file already holds: after {"Alpha"}, a call with {"Gamma"} leaves both
// in it. The function must return void, because ASSERT_TRUE leaves it with a plain return.
void StorePresets(const std::vector<std::string>& names) {
    PresetStore store(PresetFile(), {});
    for (const std::string& name : names) {
        const Status saved = store.Upsert(DefaultVelmoraPreset(name));
        ASSERT_TRUE(saved.ok()) << saved.message;
    }
}

std::vector<std::string> Names(const std::vector<VelmoraPreset>& presets) {
    std::vector<std::string> names;
    for (const VelmoraPreset& preset : presets) names.push_back(preset.name);
    return names;
}

// Picks messages by id alone, so a test that needs a warning has to check the type itself.
std::vector<host::HostMessage> PresetWarnings(host::Host& host) {
    std::vector<host::HostMessage> warnings;
    for (const host::HostMessage& message : host.Messages()) {
        if (message.id == "com.orrenby.Velmora.preset") warnings.push_back(message);
    }
    return warnings;
}

// Loads the file straight through the store to get its exact error text, which keeps the tests
// free of that wording. Call it after the broken file is written.
std::string StoreLoadMessage() {
    std::vector<VelmoraPreset> ignored;
    return PresetStore(PresetFile(), {}).Load(ignored).message;
}

TEST_F(PresetLibraryTest, WithoutAStoreTheLibraryIsTheTwoBuiltIns) {
    ASSERT_TRUE(Load());
    LogReader log;
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(Names(PluginOf(instance)->PresetLibrary()),
              (std::vector<std::string>{"Max Quality Preview", "Max Responsiveness Preview"}));
    // A missing file counts as a valid store without entries: user_store_valid stays true and no
    // warning follows.
    EXPECT_TRUE(log.Contains("preset library initialized data_only=true count=2 user_store_valid=true"));
    TouchParameter(instance);
    EXPECT_EQ(Options(instance, "preset_selection"), kBuiltInOptions);
    EXPECT_TRUE(log.Contains("preset library refreshed count=2 built_in_count=2 selected=false"));
    EXPECT_TRUE(PresetWarnings(*host_).empty());
}

TEST_F(PresetLibraryTest, UserPresetsFollowTheBuiltInsInStoreOrder) {
    // Saved as Beta, Alpha but listed as Alpha, Beta: store order is not the order of saving.
    StorePresets({"Beta", "Alpha"});
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    TouchParameter(instance);
    EXPECT_EQ(Options(instance, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview", "Alpha",
                                        "Beta"}));
}

TEST_F(PresetLibraryTest, RefreshSeesAReplacedStoreFile) {
    StorePresets({"Alpha"});
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    TouchParameter(instance);
    ASSERT_EQ(Options(instance, "preset_selection").size(), 4u);

    StorePresets({"Gamma"});  // the store replaces its file atomically
    // The list is now three fixed entries, then Alpha at 3 and Gamma at 4. Naming Gamma in the
    // refresh also selects index 4 and fills preset_name.
    EXPECT_TRUE(PluginOf(instance)->RefreshPresetOptions("Gamma"));
    EXPECT_EQ(Options(instance, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview", "Alpha",
                                        "Gamma"}));
    EXPECT_EQ(instance->Int("preset_selection"), 4);
    EXPECT_EQ(instance->String("preset_name"), "Gamma");
}

TEST_F(PresetLibraryTest, UnreadableStoreGivesTheBuiltInsAndOneWarningPerLoad) {
    WriteWholeFile(PresetFile(), "{ this is not a presets file");
    const std::string expected = "Cannot load Velmora presets: " + StoreLoadMessage();
    ASSERT_TRUE(Load());
    LogReader log;
    host::Instance* first = Create();
    host::Instance* second = Create();
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(PluginOf(first)->PresetLibrary().size(), 2u);
    EXPECT_EQ(PluginOf(first)->PendingPresetError(), expected);
    // Both instances log the failure, so the count is 2 here while the host shows a single
    // warning.
    EXPECT_EQ(log.CountStartingWith("preset library initialized data_only=true count=2 user_store_valid=false"), 2u);

    TouchParameter(first);
    TouchParameter(second);
    const std::vector<host::HostMessage> warnings = PresetWarnings(*host_);
    ASSERT_EQ(warnings.size(), 1u) << "the shared load failure is shown once";
    EXPECT_EQ(warnings[0].type, kOfxMessageWarning);
    EXPECT_EQ(warnings[0].text, expected);
    EXPECT_TRUE(log.Contains("preset error=" + expected));
    // The second instance meets the same failure, logs that it was already reported and ends with
    // no pending error.
    EXPECT_TRUE(log.Contains("preset load warning already reported"));
    EXPECT_EQ(Options(first, "preset_selection"), kBuiltInOptions);
    EXPECT_TRUE(PluginOf(second)->PendingPresetError().empty());
}

TEST_F(PresetLibraryTest, FailedRefreshKeepsTheCurrentOptions) {
    StorePresets({"Alpha"});
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    TouchParameter(instance);
    const std::vector<std::string> before = Options(instance, "preset_selection");
    ASSERT_EQ(before.size(), 4u);

    // One bracket too many makes the file unreadable. The refresh returns false and must not fall
    // back to the built-ins alone: all four entries stay, Alpha included.
    WriteWholeFile(PresetFile(), "[]]");
    const std::string expected = "Cannot load Velmora presets: " + StoreLoadMessage();
    EXPECT_FALSE(PluginOf(instance)->RefreshPresetOptions(""));
    EXPECT_EQ(Options(instance, "preset_selection"), before);
    const std::vector<host::HostMessage> warnings = PresetWarnings(*host_);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, expected);
}

TEST_F(PresetLibraryTest, SelectingANameOutsideTheListSelectsNoPreset) {
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    TouchParameter(instance);
    // Choosing an option names the preset to save after it; the name typed afterwards stays.
    ASSERT_TRUE(instance->SetChoice("preset_selection", 2).ok());
    ASSERT_TRUE(instance->SetString("preset_name", "kept").ok());
    LogReader log;
    // An unknown name is no error: the call returns true, moves the selection from 2 to 0 and
    // leaves preset_name as typed. A known name, as in the second call, sets both.
    EXPECT_TRUE(PluginOf(instance)->ApplyPresetOptions(BuiltInVelmoraPresets(), "Nope"));
    EXPECT_EQ(instance->Int("preset_selection"), 0);
    EXPECT_EQ(instance->String("preset_name"), "kept");
    EXPECT_TRUE(log.Contains("preset library refreshed count=2 built_in_count=2 selected=false"));

    EXPECT_TRUE(PluginOf(instance)->ApplyPresetOptions(BuiltInVelmoraPresets(), "Max Responsiveness Preview"));
    EXPECT_EQ(instance->Int("preset_selection"), 2);
    EXPECT_EQ(instance->String("preset_name"), "Max Responsiveness Preview");
}

TEST_F(PresetLibraryTest, SharedCacheReadsTheFileAgainOnlyWhenItsStampChanges) {
    StorePresets({"Alpha"});
    std::vector<VelmoraPreset> presets;
    bool shared = false;
    ASSERT_TRUE(LoadUserPresetLibrary(presets, &shared).ok());
    EXPECT_TRUE(shared);
    EXPECT_EQ(Names(presets), (std::vector<std::string>{"Alpha"}));

    // Same size and the old modification time: the cached answer stands.
    const auto stamp = std::filesystem::last_write_time(PresetFile());
    std::string text = ReadWholeFile(PresetFile());
    const size_t at = text.find("Alpha");
    ASSERT_NE(at, std::string::npos);
    // Both names have five letters, so the file size stays the same and only the content differs
    // once the old time is put back.
    text.replace(at, 5, "Omega");
    WriteWholeFile(PresetFile(), text);
    std::filesystem::last_write_time(PresetFile(), stamp);
    presets.clear();
    ASSERT_TRUE(LoadUserPresetLibrary(presets).ok());
    EXPECT_EQ(Names(presets), (std::vector<std::string>{"Alpha"}));

    // Touching the file is enough to read it again.
    std::filesystem::last_write_time(PresetFile(), stamp + std::chrono::seconds(1));
    presets.clear();
    ASSERT_TRUE(LoadUserPresetLibrary(presets).ok());
    EXPECT_EQ(Names(presets), (std::vector<std::string>{"Omega"}));

    // A failed load leaves the caller's list alone.
    WriteWholeFile(PresetFile(), "garbage");
    std::filesystem::last_write_time(PresetFile(), stamp + std::chrono::seconds(1));
    // Drops the cached answer, so the load goes to the broken file whatever its stamp says. The
    // list is not cleared this time: finding Omega in it shows that the failed load wrote nothing.
    InvalidateUserPresetLibrary();
    EXPECT_FALSE(LoadUserPresetLibrary(presets).ok());
    EXPECT_EQ(Names(presets), (std::vector<std::string>{"Omega"}));
}

}  // namespace
}  // namespace velmora::plugintest
