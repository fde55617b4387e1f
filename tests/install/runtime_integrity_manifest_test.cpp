/*
 * Exercises the reader of the installed runtime manifest and the check that compares a support
 * directory with it. Tests build a good bundle and support tree in a scratch directory, change one
 * thing on disk, then read or verify again and compare the exact failure message. A tree is
 * complete and its manifest written once its constructor returns, so later damage is measured
 * against the undamaged state. Reading depends on the module path and the manifest file;
 * verification takes the result of that read plus the support directory.
 */
#include "install/RuntimeIntegrityManifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "IntegrityTestSupport.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using testing::Content;
using testing::ScratchDirectory;
using testing::Sha256Of;
using testing::WriteFile;

// Wraps a short reason in the fixed text around it. Tests compare whole messages for equality, so
// a change to this wording must match the production text character for character.
std::string Reason(const std::string& reason) {
    return "Velmora installation integrity failed: " + reason + ". Reinstall the signed Velmora installer.";
}

// Produces one manifest line: lower-case digest, tab, decimal byte count, tab, path, line feed.
// For the bytes "{}" the size field is 2. The path is copied in as given, and the closing line
// feed lets lines be concatenated directly.
std::string EntryLine(const std::string& path, const std::string& bytes) {
    return Sha256Of(bytes) + "\t" + std::to_string(bytes.size()) + "\t" + path + "\n";
}

// A plug-in bundle with a manifest and a support directory with the files it lists.
class RuntimeTree {
public:
    // Lays out a tree that verifies as it stands. The manifest is written last because it holds
    // the lines that the AddFile calls have collected up to that point.
    RuntimeTree() {
        bundle_ = dir_ / "Plug-Ins" / "Velmora.ofx.bundle";
        // Just a path: no file is written here, so the accepted cases depend on the shape of the
        // path and on the manifest beside it, not on a real module.
        module_ = bundle_ / "Contents" / "Linux-x86-64" / "Velmora.ofx";
        support_ = dir_ / "support" / "Orrenby" / "Velmora";
        AddFile("model-manifest.json", "{\"models\":[]}");
        AddFile("models/landmark.onnx", Content(3000, 'l'));
        AddFile("models/v1/stitching.onnx", Content(700, 's'));
        AddFile("notices/THIRD-PARTY.txt", "notice text");
        // No listed file lives in these two folders, so they have to be made explicitly. Without
        // them verification would fail, as the missing folder case below shows.
        fs::create_directories(support_ / "model-packs");
        fs::create_directories(support_ / "accelerators");
        WriteManifest();
    }

    // Writes the file and records its line, in call order. A file added after WriteManifest stays
    // unlisted until the manifest is written again.
    void AddFile(const std::string& relative, const std::string& bytes) {
        WriteFile(support_ / relative, bytes);
        entries_.push_back(EntryLine(relative, bytes));
    }

    void WriteManifest() { WriteManifestText(RuntimeIntegrityManifestHeader() + "\n" + Join(entries_)); }
    // Takes raw text and leaves entries_ and the support files alone, so a test can write a
    // manifest that is malformed or that describes files which do not exist.
    void WriteManifestText(const std::string& text) { WriteFile(ManifestPath(), text); }

    fs::path ManifestPath() const { return bundle_ / "Contents" / "Resources" / "runtime-integrity.sha256"; }
    const fs::path& module() const { return module_; }
    const fs::path& support() const { return support_; }
    const fs::path& root() const { return dir_.path(); }

    // Asks the reader again on each call, so a test can rewrite or remove the manifest between two
    // calls and see the new result.
    RuntimeIntegrityManifest Read() const { return ReadRuntimeIntegrityManifest(module_); }
    // Passes the read result on even when reading failed; the refused manifest test relies on the
    // verifier handing that status back.
    Status Verify() const { return VerifyInstalledRuntimeTree(Read(), support_); }

    // Adds no separator, since each line already ends in a line feed.
    static std::string Join(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line;
        return text;
    }

private:
    // Root of everything a tree creates, including link targets placed outside the support
    // directory. Declared first, so it is destroyed after the members that hold paths into it.
    ScratchDirectory dir_;
    fs::path bundle_, module_, support_;
    // Finished manifest lines in AddFile order. Damage done directly to the files does not touch
    // them.
    std::vector<std::string> entries_;
};

TEST(RuntimeIntegrityManifest, HeaderNamesThisBuild) {
    const std::string& header = RuntimeIntegrityManifestHeader();
    const std::string prefix = "velmora-macos-runtime-integrity-v1\t1.0.0\t136\t";
    // Must stop the test on failure: substr below throws if the header is shorter than the prefix.
    // The 40 characters after the prefix have to be lower-case hex digits.
    ASSERT_EQ(header.size(), prefix.size() + 40);
    EXPECT_EQ(header.substr(0, prefix.size()), prefix);
    for (char c : header.substr(prefix.size())) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(RuntimeIntegrityManifest, ReadsTheEntriesInFileOrder) {
    RuntimeTree tree;
    const RuntimeIntegrityManifest manifest = tree.Read();
    ASSERT_TRUE(manifest.status.ok()) << manifest.status.message;
    // The checks below index into the vector, so a wrong count has to end the test here. Index 2
    // is the third AddFile call of the constructor.
    ASSERT_EQ(manifest.entries.size(), 4u);
    EXPECT_EQ(manifest.entries[0].path, "model-manifest.json");
    EXPECT_EQ(manifest.entries[2].path, "models/v1/stitching.onnx");
    EXPECT_EQ(manifest.entries[2].size, 700u);
    EXPECT_EQ(manifest.entries[2].sha256, Sha256Of(Content(700, 's')));
}

TEST(RuntimeIntegrityManifest, RefusesForeignHeaders) {
    const std::string& header = RuntimeIntegrityManifestHeader();
    std::string other_revision = header;
    // Swaps the last digit for a different valid one, so length and alphabet stay right and just
    // the value differs.
    other_revision.back() = other_revision.back() == '0' ? '1' : '0';
    std::string other_build = header;
    // Replaces five characters, the number and both tabs around it. If the number in the header
    // changes, find no longer matches and replace throws, so this literal must change together
    // with the one in the header test.
    other_build.replace(other_build.find("\t136\t"), 5, "\t137\t");
    const std::string entry = EntryLine("model-manifest.json", "{}");
    // The entry after each altered header is valid, which leaves the header as the sole cause of
    // refusal. The empty string stands for an empty manifest file, which gets the header message
    // and not the one for an absent file.
    const std::string cases[] = {
        other_revision + "\n" + entry,
        other_build + "\n" + entry,
        header + "\r\n" + entry,                 // written with CRLF line ends
        "\xEF\xBB\xBF" + header + "\n" + entry,  // byte-order mark
        header + "\t\n" + entry,
        "",
    };
    for (const std::string& text : cases) {
        RuntimeTree tree;
        tree.WriteManifestText(text);
        EXPECT_EQ(tree.Read().status.message, Reason("signed runtime manifest does not match the loaded build"));
    }
}

TEST(RuntimeIntegrityManifest, ValidatesEveryEntry) {
    const std::string digest = Sha256Of("x");
    std::string upper = digest;
    // An upper-case digit keeps the digest at 64 characters, so the entry is refused as unsafe.
    // Digests one character shorter or longer are refused as malformed instead.
    upper[3] = 'A';
    const std::string shared = EntryLine("model-manifest.json", "{}");
    // Two kinds of refusal are told apart: a line without the right shape (digest length, tabs,
    // blank line) is malformed, while a well-shaped line with a bad value is unsafe. The size
    // limits sit at the edge of 64 bits: 18446744073709551615 is accepted and one more is refused,
    // as is zero.
    struct Case {
        std::string line;
        std::string reason;  // empty: accepted
    } cases[] = {
        {digest + "\t12\tnotices/a/b.txt\n", ""},
        {digest + "\t0012\tmodels/x.onnx\n", ""},
        {digest + "\t18446744073709551615\tmodels/x.onnx\n", ""},
        {digest + "\t18446744073709551616\tmodels/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t0\tmodels/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12a\tmodels/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t+12\tmodels/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t\tmodels/x.onnx\n", "unsafe runtime manifest entry"},
        {upper + "\t12\tmodels/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12\tmodels/../x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12\t./models/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12\tmodels/./x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12\t/models/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12\tother/x.onnx\n", "unsafe runtime manifest entry"},
        {digest + "\t12\tloose.txt\n", "unsafe runtime manifest entry"},
        {digest + "\t12\t\n", "unsafe runtime manifest entry"},
        {shared, "unsafe runtime manifest entry"},  // listed twice
        {digest.substr(1) + "\t12\tmodels/x.onnx\n", "malformed runtime manifest"},
        {digest + "0\t12\tmodels/x.onnx\n", "malformed runtime manifest"},
        {digest + "\t12 models/x.onnx\n", "malformed runtime manifest"},
        {"\n", "malformed runtime manifest"},  // an empty line between entries
    };
    for (const Case& c : cases) {
        RuntimeTree tree;
        // The tested line sits between two valid ones, so an accepted case yields three entries
        // and a refused one cannot be blamed on a missing model manifest entry.
        tree.WriteManifestText(RuntimeIntegrityManifestHeader() + "\n" + shared + c.line +
                               EntryLine("notices/end.txt", "end"));
        const RuntimeIntegrityManifest manifest = tree.Read();
        if (c.reason.empty()) {
            EXPECT_TRUE(manifest.status.ok()) << c.line << manifest.status.message;
            EXPECT_EQ(manifest.entries.size(), 3u) << c.line;
        } else {
            EXPECT_EQ(manifest.status.message, Reason(c.reason)) << c.line;
            EXPECT_EQ(manifest.status.code, StatusCode::ModelUnavailable);
            // The valid first entry must not survive either: a refused manifest exposes no partial
            // list.
            EXPECT_TRUE(manifest.entries.empty());
        }
    }
    // Leading zeros are only notation.
    RuntimeTree tree;
    // The size is read as decimal, giving 12, where an octal reading would give 10.
    tree.WriteManifestText(RuntimeIntegrityManifestHeader() + "\n" + shared + digest + "\t0012\tmodels/x.onnx");
    const RuntimeIntegrityManifest manifest = tree.Read();
    ASSERT_TRUE(manifest.status.ok()) << manifest.status.message;
    EXPECT_EQ(manifest.entries.back().size, 12u);
}

TEST(RuntimeIntegrityManifest, NeedsTheSharedModelManifestAndAtLeastOneEntry) {
    const std::string header = RuntimeIntegrityManifestHeader() + "\n";
    // Header with and without its line feed, then a well-formed entry that is not the shared model
    // manifest. All three pass the header and line checks and fail on what the list lacks.
    const std::string cases[] = {
        header,
        RuntimeIntegrityManifestHeader(),
        header + EntryLine("models/a.onnx", "a"),
    };
    for (const std::string& text : cases) {
        RuntimeTree tree;
        tree.WriteManifestText(text);
        EXPECT_EQ(tree.Read().status.message, Reason("runtime manifest verification failed"));
    }
    // The last line may end without a line feed.
    RuntimeTree tree;
    // The shared entry comes second here, so its position does not matter. It is spelled out by
    // hand because EntryLine would add the line feed that this case leaves off.
    tree.WriteManifestText(header + EntryLine("models/a.onnx", "a") + Sha256Of("{}") + "\t2\tmodel-manifest.json");
    EXPECT_TRUE(tree.Read().status.ok()) << tree.Read().status.message;
}

TEST(RuntimeIntegrityManifest, SizeAndEntryCountAreBounded) {
    const std::string header = RuntimeIntegrityManifestHeader() + "\n";
    const std::string shared = EntryLine("model-manifest.json", "{}");
    const std::string digest = Sha256Of("n");
    // One long notices path fills the file to exactly 2 MiB; one byte more is refused unread.
    const size_t fixed = header.size() + shared.size() + digest.size() + std::string("\t1\tnotices/").size() + 1;
    const std::string exact = header + shared + digest + "\t1\tnotices/" + std::string(2097152 - fixed, 'n') + "\n";
    ASSERT_EQ(exact.size(), 2097152u);
    {
        RuntimeTree tree;
        tree.WriteManifestText(exact);
        EXPECT_TRUE(tree.Read().status.ok()) << tree.Read().status.message;
        // The extra byte is also a blank line, yet the expected message is the one for an unsafe
        // file, so the size limit has to take effect before lines are parsed.
        tree.WriteManifestText(exact + "\n");
        EXPECT_EQ(tree.Read().status.message, Reason("signed runtime manifest is absent or unsafe"));
    }
    // The shared line is entry one, so the inner loop starts at 1 and adds 9999 or 10000 more. A
    // line takes at most 81 bytes, about 810,000 in total, which keeps the text far below the 2
    // MiB limit and leaves the count as the deciding factor. Numbered paths avoid the refusal for
    // duplicates.
    for (const size_t count : {10000u, 10001u}) {
        std::string text = header + shared;
        for (size_t i = 1; i < count; ++i) text += digest + "\t1\tnotices/" + std::to_string(i) + "\n";
        RuntimeTree tree;
        tree.WriteManifestText(text);
        const RuntimeIntegrityManifest manifest = tree.Read();
        if (count == 10000u) {
            EXPECT_TRUE(manifest.status.ok()) << manifest.status.message;
            EXPECT_EQ(manifest.entries.size(), 10000u);
        } else {
            EXPECT_EQ(manifest.status.message, Reason("unsafe runtime manifest entry"));
        }
    }
}

TEST(RuntimeIntegrityManifest, ManifestMustBeARegularFileOfTheExpectedBundle) {
    {
        RuntimeTree tree;
        fs::remove(tree.ManifestPath());
        EXPECT_EQ(tree.Read().status.message, Reason("signed runtime manifest is absent or unsafe"));
    }
    {
        RuntimeTree tree;
        // The link leads to the untouched, valid manifest, so being a link is the only ground for
        // refusal.
        fs::rename(tree.ManifestPath(), tree.root() / "real.sha256");
        fs::create_symlink(tree.root() / "real.sha256", tree.ManifestPath());
        EXPECT_EQ(tree.Read().status.message, Reason("signed runtime manifest is absent or unsafe"));
    }
    {
        RuntimeTree tree;
        fs::remove(tree.ManifestPath());
        fs::create_directories(tree.ManifestPath());
        EXPECT_EQ(tree.Read().status.message, Reason("signed runtime manifest is absent or unsafe"));
    }
    RuntimeTree tree;
    // Two steps up from the module: first the platform folder, then Contents.
    const fs::path contents = tree.module().parent_path().parent_path();
    // The first row is the control. The others vary one thing each: letter case of the module
    // name, name of the bundle, and a module placed directly in Contents without a platform
    // folder.
    const struct {
        fs::path module;
        bool accepted;
    } layouts[] = {
        {tree.module(), true},
        {contents / "Linux-x86-64" / "velmora.ofx", false},
        {contents.parent_path().parent_path() / "Other.ofx.bundle" / "Contents" / "Linux-x86-64" / "Velmora.ofx",
         false},
        {contents / "Velmora.ofx", false},
    };
    for (const auto& layout : layouts) {
        const RuntimeIntegrityManifest manifest = ReadRuntimeIntegrityManifest(layout.module);
        if (layout.accepted) {
            EXPECT_TRUE(manifest.status.ok()) << layout.module;
        } else {
            EXPECT_EQ(manifest.status.message, Reason("loaded module is not inside the Velmora plug-in bundle"))
                << layout.module;
        }
    }
    // The macOS layout is recognised too.
    const fs::path plugin = tree.root() / "Velmora.plugin";
    // A second bundle in the same scratch directory. It is read but not verified against a support
    // tree, so the listed file need not exist.
    WriteFile(plugin / "Contents" / "Resources" / "runtime-integrity.sha256",
              RuntimeIntegrityManifestHeader() + "\n" + EntryLine("model-manifest.json", "{}"));
    EXPECT_TRUE(ReadRuntimeIntegrityManifest(plugin / "Contents" / "MacOS" / "Velmora").status.ok());
}

TEST(InstalledRuntimeTree, MatchingTreeVerifies) {
    RuntimeTree tree;
    // Unlisted, but directly in the support directory. The same kind of stray file inside models
    // makes verification fail in the next test.
    WriteFile(tree.support() / "README.txt", "beside the manifest, outside the four folders");
    const Status status = tree.Verify();
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(status.message.empty());
}

TEST(InstalledRuntimeTree, EveryDeviationHasItsReason) {
    struct Case {
        const char* label;
        // Runs after the manifest is written and changes the support tree alone, so the manifest
        // still describes the original files. The changed file case keeps the size at 3000 bytes,
        // which leaves the digest to reveal it.
        std::function<void(RuntimeTree&)> damage;
        std::string reason;
    } cases[] = {
        {"stray file", [](RuntimeTree& t) { WriteFile(t.support() / "models" / "landmark.onnx~", "backup"); },
         "runtime file set is mixed or incomplete"},
        {"changed file",
         [](RuntimeTree& t) { WriteFile(t.support() / "models" / "landmark.onnx", Content(3000, 'X')); },
         "runtime file is missing or changed"},
        {"missing file", [](RuntimeTree& t) { fs::remove(t.support() / "notices" / "THIRD-PARTY.txt"); },
         "runtime file is missing or changed"},
        {"listed file replaced by a link to an identical file",
         [](RuntimeTree& t) {
             // Following the link would give the right size and digest, so the failure has to come
             // from noticing the link itself.
             const fs::path file = t.support() / "models" / "landmark.onnx";
             fs::rename(file, t.root() / "landmark.onnx");
             fs::create_symlink(t.root() / "landmark.onnx", file);
         },
         "runtime contains a symbolic link"},
        {"folder on a listed path is a link",
         [](RuntimeTree& t) {
             // The listed path models/v1/stitching.onnx still resolves to the original bytes; here
             // a folder in the middle of the path is the link.
             fs::rename(t.support() / "models" / "v1", t.root() / "v1");
             fs::create_symlink(t.root() / "v1", t.support() / "models" / "v1");
         },
         "runtime contains a symbolic link"},
        {"unlisted link in the tree",
         [](RuntimeTree& t) {
             // An unlisted name would also make the file set wrong, but the link is what must be
             // reported.
             fs::create_symlink(t.support() / "model-manifest.json", t.support() / "model-packs" / "alias");
         },
         "runtime contains a symbolic link"},
        {"runtime folder is a link",
         [](RuntimeTree& t) {
             // Removal works because the folder is empty. Its replacement leads to another empty
             // folder, so the contents look the same, and a link at this level has its own
             // message.
             fs::remove(t.support() / "accelerators");
             fs::create_directories(t.root() / "elsewhere");
             fs::create_symlink(t.root() / "elsewhere", t.support() / "accelerators");
         },
         "runtime directory is a symbolic link"},
        {"pipe in the tree",
         [](RuntimeTree& t) { ASSERT_EQ(::mkfifo((t.support() / "accelerators" / "pipe").c_str(), 0600), 0); },
         "runtime contains a special file"},
        {"missing runtime folder", [](RuntimeTree& t) { fs::remove(t.support() / "model-packs"); },
         "runtime could not be verified"},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh tree because the damage is not undone.
        RuntimeTree tree;
        c.damage(tree);
        const Status status = tree.Verify();
        EXPECT_EQ(status.code, StatusCode::ModelUnavailable) << c.label;
        EXPECT_EQ(status.message, Reason(c.reason)) << c.label;
    }
}

TEST(InstalledRuntimeTree, SymbolicLinkAboveTheSupportDirectoryFails) {
    RuntimeTree tree;
    // The link stands in for the parent of the support directory, so the path below it ends at the
    // genuine, matching tree. Verification must still refuse it because of the link further up.
    fs::create_symlink(tree.support().parent_path(), tree.root() / "linked");
    const Status status = VerifyInstalledRuntimeTree(tree.Read(), tree.root() / "linked" / "Velmora");
    EXPECT_EQ(status.message, Reason("runtime ancestor is a symbolic link"));
}

TEST(InstalledRuntimeTree, RefusedManifestIsReturnedAsIs) {
    RuntimeTree tree;
    // The support tree stays intact, so the message can only come from the failed read.
    fs::remove(tree.ManifestPath());
    EXPECT_EQ(tree.Verify().message, Reason("signed runtime manifest is absent or unsafe"));
}

TEST(VerifyMacInstalledRuntimeIntegrity, OutsideTheBundleTheCheckFailsEveryTime) {
    // The test program is not a plug-in bundle, so its manifest cannot be trusted.
    const Status first = VerifyMacInstalledRuntimeIntegrity();
    EXPECT_EQ(first.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(first.message, Reason("loaded module is not inside the Velmora plug-in bundle"));
    // A second call must repeat the same failure; an earlier check must not turn into a pass.
    EXPECT_EQ(VerifyMacInstalledRuntimeIntegrity().message, first.message);
}

}  // namespace
}  // namespace velmora::inference
