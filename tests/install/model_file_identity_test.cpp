/*
 * Tests the layer that opens a model file, captures its identity in a key and proves its content
 * by hashing. Opening fills an artifact with a descriptor and a key, CompleteVerification hashes
 * through that artifact, and a success is recorded in a memo looked up by key. Most hashing tests
 * go through OpenAndHash, which can alter files while the hash is running. The memo and the block
 * counter are shared by the whole process, so tests compare counter differences and use fresh
 * scratch directories.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <limits>
#include <string>

#include "IntegrityTestSupport.h"
#include "install/ModelFileIdentityInternal.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using testing::Content;
using testing::ScopedHashObserver;
using testing::ScratchDirectory;
using testing::Sha256Of;
using testing::WriteFile;

// The block counter used below advances once per this many bytes, so a file of three times this
// size counts as three blocks.
constexpr size_t kMiB = 1048576;

// The largest int64_t is 9223372036854775807, which is 9223372036 seconds and 854775807
// nanoseconds. That row lands exactly on the limit, and one nanosecond more must stay there
// instead of overflowing. The negative rows do the same around -9223372036854775808. Negative
// seconds may come with positive nanoseconds: -2 s plus 500000000 ns is -1500000000.
TEST(SaturatingNanoseconds, ConvertsAndSaturatesAtBothEnds) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t seconds, nanoseconds, expected;
    } cases[] = {
        {0, 0, 0},
        {1, 5, 1000000005},
        {-2, 500000000, -1500000000},
        {9223372036, 854775807, kMax},
        {9223372036, 854775808, kMax},
        {9223372037, 0, kMax},
        {-9223372036, -854775808, kMin},
        {-9223372036, -854775809, kMin},
        {-9223372037, 0, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SaturatingNanoseconds(c.seconds, c.nanoseconds), c.expected) << c.seconds << "s " << c.nanoseconds;
    }
}

TEST(OpenVerificationArtifact, CapturesTheOpenFilesIdentity) {
    ScratchDirectory dir;
    const std::string bytes = Content(5000, 'a');
    WriteFile(dir / "sub" / "model.onnx", bytes);
    // Names the same file with "." and ".." in the path. The artifact keeps this spelling as the
    // requested path, while the key holds the resolved one, so different spellings of one file
    // share a key.
    const fs::path roundabout = dir.path() / "sub" / "." / ".." / "sub" / "model.onnx";

    OpenedArtifact artifact;
    ASSERT_TRUE(OpenVerificationArtifact(roundabout, 5000, Sha256Of(bytes), false, artifact).ok());
    EXPECT_GE(artifact.fd, 0);
    EXPECT_EQ(artifact.requested_path, roundabout);
    EXPECT_EQ(artifact.key.canonical_path, dir.path() / "sub" / "model.onnx");
    EXPECT_EQ(artifact.key.file_size, 5000);
    EXPECT_EQ(artifact.key.expected_size, 5000u);
    EXPECT_EQ(artifact.key.expected_sha256, Sha256Of(bytes));
    struct stat st;
    ASSERT_EQ(::stat(roundabout.c_str(), &st), 0);
    // The key stores times as saturated nanoseconds, so the expected values pass through the same
    // conversion instead of being built by hand.
    EXPECT_EQ(artifact.key.modified_ns, SaturatingNanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    EXPECT_EQ(artifact.key.changed_ns, SaturatingNanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
    EXPECT_EQ(artifact.key.device, static_cast<int64_t>(st.st_dev));
    uint64_t inode = 0;
    // The inode number fills the first eight bytes of the file id in the machine's own byte order.
    // The copy avoids reading an integer through a byte pointer, and the bytes after it must be
    // zero because keys are compared as a whole.
    std::memcpy(&inode, artifact.key.file_id.data(), sizeof(inode));
    EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(artifact.key.file_id[i], 0);

    // Moving transfers the descriptor.
    const int fd = artifact.fd;
    OpenedArtifact moved = std::move(artifact);
    EXPECT_EQ(moved.fd, fd);
    // The source must give up the number; otherwise two objects would refer to one descriptor.
    EXPECT_EQ(artifact.fd, -1);
}

// The two messages show how far each attempt came. A missing file fails at the open itself, while
// a folder and a FIFO fail when the identity is read.
TEST(OpenVerificationArtifact, RefusesWhatIsNotAReadableRegularFile) {
    ScratchDirectory dir;
    fs::create_directories(dir / "folder.onnx");
    ASSERT_EQ(::mkfifo((dir / "pipe.onnx").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {dir / "absent.onnx", "Model is missing or unreadable: " + (dir / "absent.onnx").native()},
        {dir / "folder.onnx", "Model file identity could not be read: " + (dir / "folder.onnx").native()},
        // A FIFO must neither block the open nor pass as a model.
        {dir / "pipe.onnx", "Model file identity could not be read: " + (dir / "pipe.onnx").native()},
    };
    for (const Case& c : cases) {
        OpenedArtifact out;
        // A marker value that shows whether a failed open writes to the caller's artifact. It must
        // not.
        out.requested_path = "untouched";
        // The size and digest are well formed but match nothing here. The file is refused before
        // either of them could matter.
        const Status status = OpenVerificationArtifact(c.path, 1, std::string(64, 'a'), false, out);
        EXPECT_EQ(status.code, StatusCode::ModelUnavailable) << c.path;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(out.fd, -1);
        EXPECT_EQ(out.requested_path, "untouched");
    }
}

// Changes the file's status data (not its content) until the file system's clock shows it.
void ChangePermissionsUntilStatusTimeMoves(const fs::path& path, int64_t previous_changed_ns) {
    // File system timestamps can advance in coarse ticks, so one chmod may leave the status time
    // equal to the old one. The mode alternates and the time is read back until it differs, with a
    // bound so that a clock that stands still ends in a failure and not a hang.
    for (int attempt = 0; attempt < 1000000; ++attempt) {
        // A fatal assertion returns from this helper only, which is why it returns void; the
        // calling test carries on.
        ASSERT_EQ(::chmod(path.c_str(), attempt % 2 == 0 ? 0600 : 0640), 0);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (SaturatingNanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) != previous_changed_ns) return;
    }
    FAIL() << "status-change time never moved";
}

// A chmod moves the status time but leaves content and modification time alone. An ordinary key
// includes the status time and so stops matching, while a provider key stores 0 in its place and
// stays equal, which keeps an earlier proof usable.
TEST(VerificationKey, ProviderArtifactKeysIgnoreStatusChanges) {
    ScratchDirectory dir;
    const std::string bytes = Content(100, 'p');
    WriteFile(dir / "provider.so", bytes);
    const std::string digest = Sha256Of(bytes);

    OpenedArtifact ordinary_before, provider_before;
    ASSERT_TRUE(OpenVerificationArtifact(dir / "provider.so", 100, digest, false, ordinary_before).ok());
    ASSERT_TRUE(OpenVerificationArtifact(dir / "provider.so", 100, digest, true, provider_before).ok());
    EXPECT_EQ(provider_before.key.changed_ns, 0);
    // The same file with the same expectation still gives two different keys, so a proof made for
    // one kind does not answer for the other.
    EXPECT_FALSE(ordinary_before.key == provider_before.key);

    ChangePermissionsUntilStatusTimeMoves(dir / "provider.so", ordinary_before.key.changed_ns);

    OpenedArtifact ordinary_after, provider_after;
    ASSERT_TRUE(OpenVerificationArtifact(dir / "provider.so", 100, digest, false, ordinary_after).ok());
    ASSERT_TRUE(OpenVerificationArtifact(dir / "provider.so", 100, digest, true, provider_after).ok());
    EXPECT_FALSE(ordinary_after.key == ordinary_before.key);
    EXPECT_TRUE(provider_after.key == provider_before.key);
    // Equal keys have to hash equally, or a lookup in a hash table would miss an entry that is
    // there.
    EXPECT_EQ(VerificationKeyHash{}(provider_after.key), VerificationKeyHash{}(provider_before.key));
}

TEST(VerificationKey, DiffersPerExpectationAndEqualsForTheSameState) {
    ScratchDirectory dir;
    WriteFile(dir / "m.onnx", "abc");
    OpenedArtifact a, b, other_digest, other_size;
    ASSERT_TRUE(OpenVerificationArtifact(dir / "m.onnx", 3, Sha256Of("abc"), false, a).ok());
    ASSERT_TRUE(OpenVerificationArtifact(dir / "." / "m.onnx", 3, Sha256Of("abc"), false, b).ok());
    ASSERT_TRUE(OpenVerificationArtifact(dir / "m.onnx", 3, Sha256Of("abd"), false, other_digest).ok());
    // Opening succeeds although the file has 3 bytes and 4 are expected. The expected size only
    // becomes part of the key at this stage; it is not compared with the file.
    ASSERT_TRUE(OpenVerificationArtifact(dir / "m.onnx", 4, Sha256Of("abc"), false, other_size).ok());
    EXPECT_TRUE(a.key == b.key);
    EXPECT_EQ(VerificationKeyHash{}(a.key), VerificationKeyHash{}(b.key));
    EXPECT_FALSE(a.key == other_digest.key);
    EXPECT_FALSE(a.key == other_size.key);
}

// Keeps a copy of the key so that a test can query the memo after the artifact is gone. If opening
// fails, the key stays as constructed and says nothing about the file.
struct HashOutcome {
    Status status;
    VerificationKey key;
};

// Opens `requested` against `expected` bytes and runs CompleteVerification while `during` runs at
// the first block.
HashOutcome OpenAndHash(const fs::path& requested, const std::string& expected, std::function<void()> during = {},
                        AbandonmentPredicate abandoned = {}) {
    OpenedArtifact artifact;
    HashOutcome outcome;
    // Size and digest both come from the same text, so this helper can only express expectations
    // that agree with each other. A test that needs them to disagree has to call the two steps
    // itself.
    outcome.status = OpenVerificationArtifact(requested, expected.size(), Sha256Of(expected), false, artifact);
    if (!outcome.status.ok()) return outcome;
    outcome.key = artifact.key;
    // Lives until the function returns, so it covers the whole hash and is gone before the next
    // call installs its own.
    ScopedHashObserver observer([&](const fs::path&, uint64_t block) {
        if (block == 0 && during) during();
    });
    outcome.status = CompleteVerification(artifact.key, artifact, abandoned);
    return outcome;
}

TEST(CompleteVerification, ProvesAMatchingFileAndRemembersIt) {
    ScratchDirectory dir;
    const std::string bytes = Content(3 * kMiB, 'x');
    WriteFile(dir / "big.onnx", bytes);
    const uint64_t blocks_before = MebibyteBlocksHashed();
    const HashOutcome outcome = OpenAndHash(dir / "big.onnx", bytes);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
    // Only the difference is meaningful, because earlier tests in the same process have raised the
    // counter as well.
    EXPECT_EQ(MebibyteBlocksHashed() - blocks_before, 3u);
    EXPECT_TRUE(MemoContains(outcome.key));
}

// With no bytes to read, the size check alone cannot tell a right expectation from a wrong one.
// The digest still has to be compared, and the mismatch must not enter the memo.
TEST(CompleteVerification, EmptyFilePassesOnlyWithTheDigestOfNothing) {
    ScratchDirectory dir;
    WriteFile(dir / "empty.onnx", "");
    EXPECT_EQ(Sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const HashOutcome good = OpenAndHash(dir / "empty.onnx", "");
    EXPECT_TRUE(good.status.ok()) << good.status.message;

    OpenedArtifact artifact;
    // Size 0 with the digest of "x" is a pair that OpenAndHash cannot produce, so the two steps
    // are called directly.
    ASSERT_TRUE(OpenVerificationArtifact(dir / "empty.onnx", 0, Sha256Of("x"), false, artifact).ok());
    const VerificationKey key = artifact.key;
    const Status bad = CompleteVerification(key, artifact, {});
    EXPECT_EQ(bad.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(bad.message, "Validation model SHA-256 mismatch: " + (dir / "empty.onnx").native());
    EXPECT_FALSE(MemoContains(key));
}

TEST(CompleteVerification, AbandonedJobsStopWithinOneBlock) {
    ScratchDirectory dir;
    const std::string bytes = Content(3 * kMiB, 'c');
    WriteFile(dir / "m.onnx", bytes);

    // Abandoned before the first read: nothing is read.
    uint64_t before = MebibyteBlocksHashed();
    // The predicate is asked before the first read, so a job nobody wants costs no reading at all.
    HashOutcome outcome = OpenAndHash(dir / "m.onnx", bytes, {}, [] { return true; });
    EXPECT_EQ(outcome.status.code, StatusCode::Cancelled);
    EXPECT_EQ(outcome.status.message, "Model integrity verification was cancelled");
    EXPECT_EQ(MebibyteBlocksHashed() - before, 0u);

    // A predicate that throws counts as abandoned.
    outcome = OpenAndHash(dir / "m.onnx", bytes, {}, []() -> bool { throw 1; });
    EXPECT_EQ(outcome.status.code, StatusCode::Cancelled);

    // Abandoned after the first block: the second is never read.
    bool gone = false;
    before = MebibyteBlocksHashed();
    // The first lambda runs during block 0 and sets the flag, and the second is the predicate that
    // reports it. Of three blocks only one is counted.
    outcome = OpenAndHash(
        dir / "m.onnx", bytes, [&] { gone = true; }, [&] { return gone; });
    EXPECT_EQ(outcome.status.code, StatusCode::Cancelled);
    EXPECT_EQ(MebibyteBlocksHashed() - before, 1u);
    EXPECT_FALSE(MemoContains(outcome.key));
}

TEST(CompleteVerification, DetectsChangesWhileHashing) {
    ScratchDirectory dir;
    // Two blocks are needed: the change happens at the first, while the second is still to be
    // hashed.
    const std::string bytes = Content(2 * kMiB, 'd');
    const std::string other = Content(2 * kMiB, 'e');

    struct Case {
        const char* label;
        // Receives both paths for every row and uses the one it needs.
        std::function<void(const fs::path& file, const fs::path& link)> change;
        bool through_link;
        const char* message_prefix;
    } cases[] = {
        {"appended",
         [](const fs::path& file, const fs::path&) { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; },
         false, "Model changed during integrity verification: "},
        // Moving the folder leaves the hashed file's own status data untouched, so only the path
        // check can notice that the name now leads to another file.
        {"folder moved away and another file put in its place",
         [&](const fs::path& file, const fs::path&) {
             fs::rename(file.parent_path(), file.parent_path().string() + "-old");
             // Writes the same bytes again, so size and digest would still match. What gives the
             // swap away is that the path now leads to a different file.
             WriteFile(file, bytes);
         },
         false, "Verified model path no longer names the hashed file: "},
        {"link pointed elsewhere",
         [&](const fs::path&, const fs::path& link) {
             // The target of the link has the expected size but other content. The file being
             // hashed is left alone, so its own digest still matches.
             WriteFile(link.parent_path() / "elsewhere.onnx", other);
             fs::remove(link);
             fs::create_symlink(link.parent_path() / "elsewhere.onnx", link);
         },
         true, "Requested model path changed during verification: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The row that renames the folder leaves "case-old" behind. Both names are cleared so that
        // each row starts from the same layout.
        fs::remove_all(dir / "case");
        fs::remove_all(dir / "case-old");
        const fs::path file = dir / "case" / "model.onnx";
        // The link has a folder of its own, so replacing it does not touch the folder that holds
        // the hashed file.
        const fs::path link = dir / "case" / "link" / "model.onnx";
        WriteFile(file, bytes);
        fs::create_directories(link.parent_path());
        fs::create_symlink(file, link);
        const fs::path requested = c.through_link ? link : file;
        const HashOutcome outcome = OpenAndHash(requested, bytes, [&] { c.change(file, link); });
        EXPECT_EQ(outcome.status.code, StatusCode::ModelUnavailable);
        // The message carries the path as the caller gave it, which for the link row is the link
        // and not its target.
        EXPECT_EQ(outcome.status.message, c.message_prefix + requested.native());
        EXPECT_FALSE(MemoContains(outcome.key));
    }
}

// Counterpart to the link row above: a path through a link is acceptable as long as it leads to
// the same file before and after hashing. The key names the target, so the proof belongs to the
// real file.
TEST(CompleteVerification, PathThroughAnUnchangedLinkVerifies) {
    ScratchDirectory dir;
    const std::string bytes = Content(10000, 'l');
    WriteFile(dir / "real" / "model.onnx", bytes);
    fs::create_directories(dir / "alias");
    fs::create_symlink(dir / "real" / "model.onnx", dir / "alias" / "model.onnx");
    const HashOutcome outcome = OpenAndHash(dir / "alias" / "model.onnx", bytes);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
    EXPECT_EQ(outcome.key.canonical_path, dir / "real" / "model.onnx");
    EXPECT_TRUE(MemoContains(outcome.key));
}

}  // namespace
}  // namespace velmora::inference
