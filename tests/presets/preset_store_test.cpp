/*
 * Exercises the preset store on real files in a scratch folder and checks both the returned status
 * and the bytes left on disk. Store() builds a new object on the same path, so a preset saved
 * through one object reaches another through the file. A change takes the lock file, reads the
 * store, checks the new text and writes it to a temporary, which a replace function moves over the
 * target. When one of these steps fails, the old file has to stay as it was. The closing tests let
 * threads and then processes save at the same time.
 */
#include "presets/PresetStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "presets/PresetFormatInternal.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder. SetUp only composes the store path and does not create
// the folders above the file, so tests can see whether the store creates them itself.
class PresetStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::MakeScratchFolder("presets");
        file = root / "Orrenby" / "Velmora" / "presets-v1.json";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    static std::string ReadText(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }
    // Creates missing parent folders and replaces old content. The temporary stream closes at the
    // end of the statement, so the text is on file when the function returns.
    static void WriteText(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Sorted because a directory iterator gives no fixed order. The result can then be compared
    // directly with kStoreAndLock, which is in the same order.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // With no argument the store receives an empty replace function; a test passes its own to
    // watch or refuse the final step of a save.
    PresetStore Store(PresetStore::ReplaceFunction replace = {}) const { return PresetStore(file, std::move(replace)); }

    fs::path root;
    fs::path file;
};

// The store and the companion file its changes lock, and nothing else (no temporary left).
const std::vector<std::string> kStoreAndLock = {"presets-v1.json", "presets-v1.json.lock"};

VelmoraPreset Named(const std::string& name, double smile = 0.0) {
    VelmoraPreset p = DefaultVelmoraPreset(name);
    p.face.smile = smile;
    return p;
}

std::vector<std::string> Names(const std::vector<VelmoraPreset>& presets) {
    std::vector<std::string> names;
    for (const auto& p : presets) names.push_back(p.name);
    return names;
}

TEST_F(PresetStoreTest, MissingFileIsAnEmptyLibrary) {
    // Starts with a stale entry to show that a successful load replaces the caller's list and does
    // not append to it.
    std::vector<VelmoraPreset> presets = {Named("stale")};
    ASSERT_TRUE(Store().Load(presets).ok());
    EXPECT_TRUE(presets.empty());
    EXPECT_FALSE(fs::exists(file.parent_path()));  // loading creates nothing
}

TEST_F(PresetStoreTest, FirstUpsertCreatesFoldersAndFile) {
    VelmoraPreset p = Named("First", 0.5);
    p.mask.expand = -3.25;
    ASSERT_TRUE(Store().Upsert(p).ok());
    EXPECT_EQ(ReadText(file), preset_format::SerializeStore({p}));
    std::vector<VelmoraPreset> back;
    ASSERT_TRUE(Store().Load(back).ok());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(preset_format::SerializeStore(back), preset_format::SerializeStore({p}));
    EXPECT_EQ(FolderEntries(), kStoreAndLock);  // no temporary left
}

// Names are ordered by their bytes and case matters: Alpha comes before al because A is 0x41 and a
// is 0x61, al comes before alpha as its prefix, and the name starting with 0xC3 goes last. Saving
// beta again changes the entry at index 3 and adds none.
TEST_F(PresetStoreTest, UpsertReplacesInPlaceAndKeepsNameOrder) {
    PresetStore store = Store();
    for (const char* name : {"beta", "Alpha", "alpha", "al", "\xC3\xA9t\xC3\xA9"})
        ASSERT_TRUE(store.Upsert(Named(name)).ok());
    ASSERT_TRUE(store.Upsert(Named("beta", 1.25)).ok());
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(store.Load(presets).ok());
    EXPECT_EQ(Names(presets), (std::vector<std::string>{"Alpha", "al", "alpha", "beta", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(presets[3].face.smile, 1.25);
    // The file itself is written sorted.
    const std::string text = ReadText(file);
    // The quotes belong to the search text, so that al is not found inside alpha.
    EXPECT_LT(text.find("\"Alpha\""), text.find("\"al\""));
    EXPECT_LT(text.find("\"alpha\""), text.find("\"beta\""));
}

TEST_F(PresetStoreTest, EscapedAndNonAsciiNamesRoundTrip) {
    PresetStore store = Store();
    const std::string tricky = "say \"hi\" \\ now";
    // The literal is split because the letter e is a hex digit and would otherwise be read as part
    // of the escape before it.
    const std::string unicode =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC";
    ASSERT_TRUE(store.Upsert(Named(tricky)).ok());
    ASSERT_TRUE(store.Upsert(Named(unicode)).ok());
    const std::string text = ReadText(file);
    EXPECT_NE(text.find("\"name\": \"say \\\"hi\\\" \\\\ now\""), std::string::npos);
    EXPECT_NE(text.find("\"name\": \"" + unicode + "\""), std::string::npos);
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(store.Load(presets).ok());
    // The G of the non-ASCII name (0x47) sorts before the s of the other one (0x73), although it
    // was saved second.
    EXPECT_EQ(Names(presets), (std::vector<std::string>{unicode, tricky}));
}

TEST_F(PresetStoreTest, LimitOf128) {
    std::vector<VelmoraPreset> many;
    // The names run from p100 to p227. Three digits throughout keep byte order equal to number
    // order, so p100 is at index 0 when it is read back.
    for (int i = 0; i < 128; ++i) many.push_back(Named("p" + std::to_string(100 + i)));
    WriteText(file, preset_format::SerializeStore(many));
    const std::string before = ReadText(file);
    PresetStore store = Store();
    const Status full = store.Upsert(Named("new one"));
    EXPECT_EQ(full.code, StatusCode::InvalidArgument);
    EXPECT_EQ(full.message, "Preset store already contains 128 presets");
    EXPECT_EQ(ReadText(file), before);
    ASSERT_TRUE(store.Upsert(Named("p100", 1.0)).ok());  // replacing needs no new slot
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(store.Load(presets).ok());
    EXPECT_EQ(presets.size(), 128u);
    EXPECT_EQ(presets[0].face.smile, 1.0);
}

// The file is not JSON, so reading it first would give a parse error. Getting the name errors
// instead shows that names are checked before the content.
TEST_F(PresetStoreTest, BuiltInNamesAreRefusedBeforeTheFileIsRead) {
    WriteText(file, "not json at all");
    PresetStore store = Store();
    const Status upsert = store.Upsert(Named("Max Quality Preview"));
    EXPECT_EQ(upsert.code, StatusCode::InvalidArgument);
    EXPECT_EQ(upsert.message, "Built-in presets cannot be replaced");
    // Starts as true to show that a refused removal sets the flag to false.
    bool removed = true;
    const Status remove = store.Remove("Max Responsiveness Preview", &removed);
    EXPECT_EQ(remove.code, StatusCode::InvalidArgument);
    EXPECT_EQ(remove.message, "Built-in presets cannot be deleted");
    EXPECT_FALSE(removed);
    const Status invalid = store.Upsert(Named(" padded"));
    EXPECT_EQ(invalid.message, "Preset name must not begin or end with a space");
    EXPECT_EQ(ReadText(file), "not json at all");
}

// The comma after the empty list is what makes this text invalid. A failed load leaves the
// caller's list as it was, and a failed change leaves the lock file but no temporary.
TEST_F(PresetStoreTest, DamagedFileBlocksChangesAndStaysUntouched) {
    const std::string damaged = "{\"schema\": \"com.orrenby.Velmora.presets\", \"version\": 18, \"presets\": [],}";
    WriteText(file, damaged);
    PresetStore store = Store();
    std::vector<VelmoraPreset> presets = {Named("kept")};
    const Status load = store.Load(presets);
    EXPECT_EQ(load.message, "Preset store is not strict JSON");
    EXPECT_EQ(Names(presets), std::vector<std::string>{"kept"});
    EXPECT_EQ(store.Upsert(Named("x")).message, "Preset store is not strict JSON");
    EXPECT_EQ(store.Remove("x").message, "Preset store is not strict JSON");
    EXPECT_EQ(ReadText(file), damaged);
    EXPECT_EQ(FolderEntries(), kStoreAndLock);
}

TEST_F(PresetStoreTest, RemoveBehaviour) {
    PresetStore store = Store();
    ASSERT_TRUE(store.Upsert(Named("a")).ok());
    ASSERT_TRUE(store.Upsert(Named("b")).ok());
    const std::string before = ReadText(file);
    const auto mtime = fs::last_write_time(file);

    // Removing an unknown name succeeds with the flag false. The unchanged write time shows that
    // the file was not even rewritten with equal content.
    bool removed = true;
    ASSERT_TRUE(store.Remove("c", &removed).ok());
    EXPECT_FALSE(removed);
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(fs::last_write_time(file), mtime);

    const Status empty = store.Remove("", &removed);
    EXPECT_EQ(empty.message, "Preset name must not be empty");

    ASSERT_TRUE(store.Remove("a", &removed).ok());
    EXPECT_TRUE(removed);
    ASSERT_TRUE(store.Remove("b").ok());
    EXPECT_EQ(ReadText(file), preset_format::SerializeStore({}));  // the file stays, with no presets
    std::vector<VelmoraPreset> presets = {Named("x")};
    ASSERT_TRUE(store.Load(presets).ok());
    EXPECT_TRUE(presets.empty());
}

TEST_F(PresetStoreTest, FileSystemFailures) {
    fs::create_directories(file);  // the store path names a folder
    std::vector<VelmoraPreset> presets;
    const Status folder = Store().Load(presets);
    EXPECT_EQ(folder.code, StatusCode::InvalidArgument);
    EXPECT_EQ(folder.message, "Preset store is not a regular file");
    fs::remove(file);

    // One byte more than 1 MiB (1048576). The content is not valid JSON either, so the size
    // message shows that the limit is applied before parsing.
    WriteText(file, std::string(1048577, ' '));
    const Status big = Store().Load(presets);
    EXPECT_EQ(big.code, StatusCode::InvalidArgument);
    EXPECT_EQ(big.message, "Preset store exceeds the 1 MiB safety limit");
    fs::remove(file);

    // A parent that is a file: the preset folder cannot be created.
    const fs::path blocked = root / "blocker";
    WriteText(blocked, "x");
    PresetStore store(blocked / "presets-v1.json", {});
    ASSERT_TRUE(store.Load(presets).ok());  // a missing file below a non-folder reads as empty
    const Status mkdir = store.Upsert(Named("a"));
    EXPECT_EQ(mkdir.code, StatusCode::Internal);
    EXPECT_EQ(mkdir.message, "Cannot create the preset directory");
}

// The replace function has to do the rename itself, as the store leaves the final step to it. The
// mode is read before the rename, while the temporary still has its own name.
TEST_F(PresetStoreTest, ReplaceFunctionSeesAPrivateTemporaryBesideTheTarget) {
    fs::path seenTemporary;
    unsigned seenMode = 0;
    PresetStore store = Store([&](const fs::path& temporary, const fs::path& target) {
        seenTemporary = temporary;
        struct stat st {};
        if (::lstat(temporary.c_str(), &st) == 0) seenMode = st.st_mode & 0777;
        fs::rename(temporary, target);
        return Status::Success();
    });
    ASSERT_TRUE(store.Upsert(Named("a")).ok());
    EXPECT_EQ(seenTemporary.parent_path(), file.parent_path());
    const std::string prefix = "presets-v1.json.tmp." + std::to_string(::getpid()) + ".";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The process id in the prefix keeps temporaries of different processes apart.
    EXPECT_EQ(seenTemporary.filename().string().rfind(prefix, 0), 0u) << seenTemporary;
    EXPECT_EQ(seenMode, 0600u);
    // Two dots after the prefix separate the clock ticks and the counter.
    const std::string rest = seenTemporary.filename().string().substr(prefix.size());
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '.'), 1);
}

// A refused replace passes its own message through, and the store removes the temporary. In the
// removal case the flag ends up false although the preset exists, because the change never reached
// the file.
TEST_F(PresetStoreTest, FailedReplaceLeavesNoTemporaryAndKeepsTheFile) {
    ASSERT_TRUE(Store().Upsert(Named("a")).ok());
    const std::string before = ReadText(file);
    PresetStore failing =
        Store([](const fs::path&, const fs::path&) { return Status::Error(StatusCode::Internal, "replace refused"); });
    const Status status = failing.Upsert(Named("b"));
    EXPECT_EQ(status.message, "replace refused");
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(FolderEntries(), kStoreAndLock);
    bool removed = true;
    EXPECT_EQ(failing.Remove("a", &removed).message, "replace refused");
    EXPECT_FALSE(removed);
    EXPECT_EQ(ReadText(file), before);
}

TEST_F(PresetStoreTest, NameTheJsonReaderMisreadsIsRefusedAndTheOldFileKept) {
    // The reader takes a string that starts with "$base64$" for encoded data. The name passes the
    // name rules, so the save's own read-back check is what refuses it.
    PresetStore store = Store();
    ASSERT_TRUE(store.Upsert(Named("a")).ok());
    const std::string before = ReadText(file);
    const VelmoraPreset marker = Named("$base64$abc");
    EXPECT_TRUE(ValidateVelmoraPreset(marker).ok());
    const Status status = store.Upsert(marker);
    EXPECT_EQ(status.code, StatusCode::Internal);
    EXPECT_EQ(status.message, "Serialized preset store failed validation");
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(FolderEntries(), kStoreAndLock);
}

// Two threads save 12 presets each under different names, so a lost update would leave fewer than
// 24. Each thread has its own store, so the exclusion cannot rest on a member of one store object.
TEST_F(PresetStoreTest, ConcurrentWritersDoNotLoseChanges) {
    auto writer = [this](const std::string& prefix) {
        PresetStore store = Store();
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(store.Upsert(Named(prefix + std::to_string(i))).ok());
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(Store().Load(presets).ok());
    EXPECT_EQ(presets.size(), 24u);
    EXPECT_EQ(FolderEntries(), kStoreAndLock);
}

TEST_F(PresetStoreTest, EightConcurrentSavingProcessesKeepAllEightPresets) {
    ASSERT_TRUE(Store().Upsert(Named("Existing")).ok());
    // The processes wait at one gate so that their saves overlap: each reads the store, adds its
    // preset and replaces the file, and holds the gate's read end until the parent closes the
    // write end.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child closes its copy of the write end first. A read reports the end of the pipe
        // only when no write end is open, so a child that kept its own would wait forever.
        if (child == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) > 0) {
            }
            // The child leaves through _exit with the result as its exit code. Returning from the
            // test body would run TearDown in the child and delete the folder the other processes
            // are using.
            const Status saved = Store().Upsert(Named("Process " + std::to_string(i), 0.1 * i));
            ::_exit(saved.ok() ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Both pipe ends are closed in the parent by now, which releases the children. Each one is
    // waited for before the store is read, so the load below sees the finished saves.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    }
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(Store().Load(presets).ok());
    // One preset from before the fork and eight new ones make nine. A process that wrote back an
    // outdated copy of the store would drop a name from this list.
    std::vector<std::string> expected = {"Existing"};
    for (int i = 0; i < 8; ++i) expected.push_back("Process " + std::to_string(i));
    std::vector<std::string> names = Names(presets);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(FolderEntries(), kStoreAndLock);
}

}  // namespace
}  // namespace velmora
