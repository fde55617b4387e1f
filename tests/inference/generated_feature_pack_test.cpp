/*
 * Checks how a pack.json description becomes a GeneratedFeaturePack, and which description is
 * picked when an installed, a user and a configured one compete. MakePack lays down a model file
 * and a description that points to it; the reader is then called on it and its status message
 * compared word for word. The fixture points XDG_DATA_HOME and XDG_DATA_DIRS into a scratch folder
 * before a test body runs, so packs present on the machine cannot change which one is picked. A
 * failed read must also empty the pack it was handed, which several tests show by reusing or
 * prefilling one.
 */
#include "tests/common/TestPaths.h"
#include "inference/GeneratedFeaturePack.h"
#include "tests/common/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;

// Truncation lets a test write the same path again with shorter text and leave no tail of the old
// one. The stream closes on return, so the text is in the file before the caller reads it.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The artifact goes in as raw JSON and not as a quoted value, so a row can put a plain string
// where an object belongs.
std::string Description(const std::string& artifact) {
    return "{\"schema\": \"velmora.generated-detail.v1\", \"realesrgan\": " + artifact + "}";
}

// The byte count is text, not a number, because the tests depend on its spelling: 1500000.0 and
// 02000 would lose their form in an integer.
std::string Artifact(const std::string& bytes, const std::string& digest = std::string(64, 'a'),
                     const std::string& file = "realesr-general-x4v3.onnx") {
    return "{\"file\": \"" + file + "\", \"sha256\": \"" + digest + "\", \"bytes\": " + bytes + "}";
}

// The installed and user pack folders live below a scratch folder for the test's duration.
class GeneratedFeaturePackTest : public ::testing::Test {
protected:
    // The old values must be saved before the first setenv; the lookup reads the variables at call
    // time, so both are in place before a test body starts.
    void SetUp() override {
        root_ = test_support::MakeScratchFolder("pack");
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            const char* value = ::getenv(name);
            // The value is copied into a string, as a pointer from getenv may go stale once setenv
            // changes the variable. An unset variable is kept as nullopt, apart from one set to an
            // empty text.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (root_ / "user").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
    }
    // A variable that was unset before is removed again instead of set to empty, so later tests in
    // the process see the environment as it was.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(root_);
    }

    // Both paths must match what the lookup appends to the XDG folders: "system" stands in for
    // XDG_DATA_DIRS and "user" for XDG_DATA_HOME. Neither folder exists until a test creates it.
    fs::path InstalledFolder() const { return root_ / "system/Orrenby/Velmora/model-packs/generated-detail-v1"; }
    fs::path UserFolder() const { return root_ / "user/Orrenby/Velmora/model-packs/generated-detail-v1"; }

    // A description in `folder` with a model file of `modelBytes` bytes.
    static fs::path MakePack(const fs::path& folder, const std::string& artifact, uint64_t modelBytes) {
        // The empty write creates the folder and the file, since resize_file works only on a file
        // that exists.
        Write(folder / "realesr-general-x4v3.onnx", "");
        fs::resize_file(folder / "realesr-general-x4v3.onnx", modelBytes);  // sparse: large sizes cost nothing
        Write(folder / "pack.json", Description(artifact));
        return folder / "pack.json";
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Rows pair a description with a real file size, so a row can break the description alone or make
// it disagree with the file.
TEST_F(GeneratedFeaturePackTest, ValidationTable) {
    struct Case {
        std::string artifact;
        uint64_t modelBytes;
        std::string message;  // empty: accepted
    };
    const std::string digest = std::string(64, 'a');
    // The accepted range includes both ends, 1024 and 1073741824 (2^30). The row with 1073741825
    // has a file of 1024 bytes and still gets the byte count message, so the range is judged
    // before the file size. The wrapping rows are 2^32 + 1024 = 4294968320 and 1024 - 2^32 =
    // -4294966272; octal 02000 is 1024 too. A digest must be 64 characters in lower case: the
    // upper-case one and the one of 63 characters are refused.
    const Case cases[] = {
        {Artifact("1024"), 1024, ""},
        {Artifact("1073741824"), 1073741824, ""},
        {Artifact("1500000.0"), 1500000, ""},
        {Artifact("1023"), 1023, "Invalid optional artifact byte count."},
        {Artifact("1073741825"), 1024, "Invalid optional artifact byte count."},
        {Artifact("1500000.5"), 1500000, "Invalid optional artifact byte count."},
        // Literals the JSON reader cannot hold in its 32-bit integers (each would read as 1024).
        {Artifact("4294968320"), 1024, "Invalid optional artifact byte count."},
        {Artifact("-4294966272"), 1024, "Invalid optional artifact byte count."},
        {Artifact("02000"), 1024, "Invalid optional artifact byte count."},  // read as octal
        {Artifact("4294968320.0"), 1024, "Invalid optional artifact byte count."},
        {Artifact("2048", std::string(64, 'A')), 2048,
         "Optional artifact is missing or has changed: realesr-general-x4v3.onnx"},
        {Artifact("2048", digest.substr(1)), 2048,
         "Optional artifact is missing or has changed: realesr-general-x4v3.onnx"},
        {Artifact("2049"), 2048, "Optional artifact is missing or has changed: realesr-general-x4v3.onnx"},
        {Artifact("2048", digest, "other.onnx"), 2048, "Missing or malformed optional artifact: realesrgan"},
        {"{\"file\": \"realesr-general-x4v3.onnx\", \"bytes\": 2048}", 2048,
         "Missing or malformed optional artifact: realesrgan"},
        {"\"not a section\"", 2048, "Missing or malformed optional artifact: realesrgan"},
    };
    // Every row gets a folder of its own (case0, case1 and so on), so no row finds the model file
    // of the row before.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.artifact);
        const fs::path json = MakePack(root_ / ("case" + std::to_string(n++)), c.artifact, c.modelBytes);
        GeneratedFeaturePack pack;
        // A value left from an earlier read makes the check below meaningful: a refusal has to
        // clear it, not just leave a new pack empty.
        pack.identity = "stale";
        const Status status = ReadGeneratedFeaturePack(json, 1, pack);
        EXPECT_EQ(status.message, c.message);
        if (c.message.empty()) {
            EXPECT_TRUE(status.ok());
            EXPECT_EQ(pack.realesrgan.bytes, c.modelBytes);
            EXPECT_EQ(pack.realesrgan.sha256, digest);
            EXPECT_EQ(pack.realesrgan.path, json.parent_path() / "realesr-general-x4v3.onnx");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The identity opens with the canonical path of the description and a line
            // break; what follows is left open here.
            EXPECT_EQ(pack.identity.rfind(fs::weakly_canonical(json).generic_string() + "\n", 0), 0u);
        } else {
            EXPECT_EQ(status.code, StatusCode::ModelUnavailable);
            EXPECT_TRUE(pack.identity.empty()) << "every failure leaves the pack empty";
        }
    }
}

TEST_F(GeneratedFeaturePackTest, DescriptionFileRules) {
    const fs::path folder = root_ / "rules";
    GeneratedFeaturePack pack;
    // The folder has not been created yet, so this is the case of a description that does not
    // exist. The empty path below gets the same answer.
    EXPECT_EQ(ReadGeneratedFeaturePack(folder / "pack.json", 1, pack).message,
              "Generated detail model pack is missing or invalid.");
    EXPECT_EQ(ReadGeneratedFeaturePack({}, 1, pack).message, "Generated detail model pack is missing or invalid.");
    // The path is a folder that does not exist, yet the message is about the choice: 2 is refused
    // before the path matters. Choice 0 succeeds with the same path.
    EXPECT_EQ(ReadGeneratedFeaturePack(folder, 2, pack).message, "Invalid generated detail choice.");
    EXPECT_TRUE(ReadGeneratedFeaturePack(folder, 0, pack).ok());

    Write(folder / "pack.json", "{\"schema\": \"velmora.generated-detail.v2\"}");
    EXPECT_EQ(ReadGeneratedFeaturePack(folder / "pack.json", 1, pack).message,
              "Unsupported generated detail pack schema.");
    // Text that does not parse gets the same message as a wrong schema, so callers cannot tell the
    // two apart.
    Write(folder / "pack.json", "{ not json");
    EXPECT_EQ(ReadGeneratedFeaturePack(folder / "pack.json", 1, pack).message,
              "Unsupported generated detail pack schema.");

    // Exactly 65,536 bytes are read; one byte more is refused.
    Write(folder / "realesr-general-x4v3.onnx", std::string(2048, 'm'));
    std::string text = Description(Artifact("2048"));
    // The line breaks go in just before the closing brace. The count is worked out from the old
    // length, so old length + (65536 - old length) gives exactly the limit.
    text.insert(text.size() - 1, std::string(65536 - text.size(), '\n'));  // blank lines are part of the text
    ASSERT_EQ(text.size(), 65536u);
    Write(folder / "pack.json", text);
    EXPECT_TRUE(ReadGeneratedFeaturePack(folder / "pack.json", 1, pack).ok());
    // One more line break makes 65,537 bytes. The JSON is still well formed, so only its length
    // can cause the refusal.
    text.insert(text.size() - 1, "\n");
    Write(folder / "pack.json", text);
    EXPECT_EQ(ReadGeneratedFeaturePack(folder / "pack.json", 1, pack).message,
              "Generated detail model pack is missing or invalid.");
}

TEST_F(GeneratedFeaturePackTest, ReadIsBoundedWhateverTheReportedSize) {
    // Files of the process folder report a size of 0 but yield their whole text when read, like a
    // description that grew after its size was checked.
    const std::string maps = [] {
        // Reading through stream iterators runs to the end of the file and does not depend on the
        // reported size, which is 0 here.
        std::ifstream in("/proc/self/smaps", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // Both asserts guard the premise: if the file were short or reported its true size, the case
    // below would prove nothing about the bound.
    ASSERT_GT(maps.size(), 65537u) << "the case needs a file that yields more than the limit";
    ASSERT_EQ(fs::file_size("/proc/self/smaps"), 0u);
    struct Case {
        fs::path path;
        const char* message;
    };
    // The messages tell how far each read got: the long file is stopped at the limit, while the
    // short one reaches the schema check.
    const Case cases[] = {
        {"/proc/self/smaps", "Generated detail model pack is missing or invalid."},
        {"/proc/self/status", "Unsupported generated detail pack schema."},  // within the limit: read and parsed
    };
    for (const Case& c : cases) {
        GeneratedFeaturePack pack;
        EXPECT_EQ(ReadGeneratedFeaturePack(c.path, 1, pack).message, c.message) << c.path;
        EXPECT_TRUE(pack.identity.empty());
    }
}

TEST_F(GeneratedFeaturePackTest, TouchingTheModelChangesTheIdentity) {
    const fs::path json = MakePack(root_ / "touch", Artifact("2048"), 2048);
    GeneratedFeaturePack first;
    ASSERT_TRUE(ReadGeneratedFeaturePack(json, 1, first).ok());
    const fs::path model = json.parent_path() / "realesr-general-x4v3.onnx";
    // Content and size stay the same and only the modification time moves. Five seconds is more
    // than the coarse time steps of common file systems.
    fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
    GeneratedFeaturePack second;
    ASSERT_TRUE(ReadGeneratedFeaturePack(json, 1, second).ok());
    EXPECT_NE(first.identity, second.identity);
}

TEST_F(GeneratedFeaturePackTest, InstalledThenUserThenConfiguredPack) {
    // Neither the installed nor the user folder exists at this point, so the configured path is
    // the one left to use.
    const fs::path configured = MakePack(root_ / "configured", Artifact("2048"), 2048);
    GeneratedFeaturePack pack;
    EXPECT_TRUE(ReadAvailableGeneratedFeaturePack(configured, 1, pack).ok());
    EXPECT_EQ(pack.realesrgan.path.parent_path(), configured.parent_path());

    // The size differs from the configured pack's 2048, so the byte count shows which description
    // was read.
    MakePack(UserFolder(), Artifact("4096"), 4096);
    ASSERT_TRUE(ReadAvailableGeneratedFeaturePack(configured, 1, pack).ok());
    EXPECT_EQ(pack.realesrgan.bytes, 4096u) << "the user's pack wins over the configured path";

    // An installed folder wins even without a description in it.
    fs::create_directories(InstalledFolder());
    EXPECT_EQ(ReadAvailableGeneratedFeaturePack(configured, 1, pack).message,
              "Generated detail model pack is missing or invalid.");
    // The pack still held the user's 4096-byte entry from the read before, so this also shows that
    // it was cleared.
    EXPECT_TRUE(pack.identity.empty());

    // With both folders gone and an empty configured path there is no candidate left, which has a
    // message of its own, distinct from that of an invalid pack.
    fs::remove_all(root_ / "system");
    fs::remove_all(root_ / "user");
    EXPECT_EQ(ReadAvailableGeneratedFeaturePack({}, 1, pack).message,
              "Generated detail models are not installed. Repair the Velmora model installation.");
    EXPECT_TRUE(ReadAvailableGeneratedFeaturePack({}, 0, pack).ok()) << "off reads nothing";
}

// The second and third arguments are tried in that order before the first. A folder that does not
// exist is passed over, and so is an empty path; the configured name then comes back unchanged.
TEST(GeneratedFeaturePackSelection, FolderUsability) {
    const fs::path missing = fs::path(VELMORA_TEST_TMP_DIR) / "no-such-folder-for-packs";
    const fs::path present = fs::path(VELMORA_TEST_TMP_DIR);
    EXPECT_EQ(SelectGeneratedFeaturePackPath("c.json", present, missing), present / "pack.json");
    EXPECT_EQ(SelectGeneratedFeaturePackPath("c.json", missing, present), present / "pack.json");
    EXPECT_EQ(SelectGeneratedFeaturePackPath("c.json", missing, missing), fs::path("c.json"));
    EXPECT_EQ(SelectGeneratedFeaturePackPath("c.json", {}, {}), fs::path("c.json"));
}

}  // namespace
}  // namespace velmora::inference
