/*
 * Checks the locators, identities and reuse stamps of files and image sequences by building the
 * expected bytes by hand and hashing them with Sha256Hex. A locator covers path, size,
 * modification time, inode and sampled content; an identity covers the content; a stamp covers
 * stat fields. Callers take the locator first and pass it to the identity or stamp call, which
 * answers FileChanged if the file no longer fits it. Sequences go through the same steps frame by
 * frame and fold the results into one digest. The helpers at the top restate the byte formats, so
 * a format change has to be made there too.
 */
#include "rights/SourceIdentityInternal.h"

#include "install/Sha256.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/rights/LedgerTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::rights {
namespace {

namespace fs = std::filesystem;

using testing::LocatorOf;

// Writes the highest byte first: 258 becomes six zero bytes, then 01 and 02. Signed arguments are
// converted to uint64_t on the way in, so -1 becomes eight FF bytes.
std::string BigEndian64(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (56 - 8 * i));
    return bytes;
}

std::string HexToBytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Content with no repeating period, so that a window read at the wrong offset changes the digest.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The seed must not be zero, because the shifts and xors would then yield zero forever. It is
    // also fixed, so equal sizes give equal bytes and a shorter pattern is the beginning of a
    // longer one.
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

std::string ExpectedSampledDigest(const std::string& content) {
    // The NUL is appended as a char of its own; inside the literal it would end the string early.
    // The size is part of the digest, so files that agree in the sampled windows but not in length
    // still differ.
    std::string framed = std::string("velmora-sampled-content-v1") + '\0' + BigEndian64(content.size());
    if (content.size() <= 196608) {
        framed += content;
    } else {
        framed += content.substr(0, 65536);
        // The middle window is centred on size / 2. For 196609 bytes it starts at 98304 - 32768 =
        // 65536 and ends before 131072, while the last window starts at 131073, so the byte at
        // 131072 goes unread. At 196608 bytes three windows would just cover the file, which is
        // why that size is still taken whole.
        framed += content.substr(content.size() / 2 - 32768, 65536);
        framed += content.substr(content.size() - 65536, 65536);
    }
    return inference::Sha256Hex(framed);
}

std::string ExpectedLocator(const fs::path& file, const std::string& content) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // The canonical path is framed, not the one passed in, so a symbolic link and its target get
    // the same locator.
    const std::string path = fs::canonical(file).native();
    const int64_t modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // Order and width of the fields are the format. The path is preceded by its length, so its end
    // cannot be confused with the numbers after it. The sampled digest enters as 32 raw bytes, not
    // as 64 hex digits.
    std::string framed = std::string(kRightsSourceLocatorPrefix) + '\0' + "file-stat-sampled-v2" + '\0' +
                         std::string(8, '\0') + BigEndian64(path.size()) + path + BigEndian64(info.st_size) +
                         BigEndian64(static_cast<uint64_t>(modified_ns)) + '\x01' + BigEndian64(info.st_ino) +
                         HexToBytes(ExpectedSampledDigest(content));
    return std::string(kRightsSourceLocatorPrefix) + inference::Sha256Hex(framed);
}

class TempDir : public test_support::ScratchDirectory {
public:
    TempDir() : test_support::ScratchDirectory("identity") {}
    fs::path File(const std::string& name, const std::string& bytes) const {
        const fs::path file = path() / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the path is returned. Writing to an existing name truncates that file in
        // place and keeps its inode.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }
};

std::string Identity(const fs::path& file) {
    std::string identity;
    // The locator is taken right before hashing, so this helper suits only files that nobody
    // changes meanwhile.
    EXPECT_EQ(ComputeRegularFileIdentity(file, LocatorOf(file), identity, {}), SourceLedgerStatus::Ok) << file;
    return identity;
}

void SetModifiedTime(const fs::path& file, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(SourceIdentityTest, KnownDigestsOfSmallFiles) {
    TempDir dir;
    // The digests are literals here, so these cases do not depend on Sha256Hex as the other
    // expectations do. An empty file counts as a regular file and has an identity.
    const struct {
        std::string content;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.File("known.bin", c.content);
        EXPECT_EQ(Identity(file), std::string(kRightsSourceIdentityPrefix) + c.sha256);
    }
    // Larger than one read: the identity is still the plain digest of all bytes.
    const std::string big = Pattern(600000);
    EXPECT_EQ(Identity(dir.File("big.bin", big)), std::string(kRightsSourceIdentityPrefix) + inference::Sha256Hex(big));
}

TEST(SourceIdentityTest, SampledDigestReadsWholeFilesOrThreeWindows) {
    TempDir dir;
    for (std::size_t size :
         {std::size_t{0}, std::size_t{5}, std::size_t{196608}, std::size_t{196609}, std::size_t{1000003}}) {
        const std::string content = Pattern(size);
        const fs::path file = dir.File("sampled-" + std::to_string(size), content);
        std::string hex;
        ASSERT_EQ(ComputeSampledContentDigest(file, hex), SourceLedgerStatus::Ok);
        EXPECT_EQ(hex, ExpectedSampledDigest(content)) << size;
        EXPECT_EQ(LocatorOf(file), ExpectedLocator(file, content)) << size;
    }
    // Outputs start with old text here and in later tests, to show that a failed call clears them
    // rather than leaving an earlier result for the caller to pick up.
    std::string hex = "stale";
    EXPECT_EQ(ComputeSampledContentDigest(dir.path() / "missing", hex), SourceLedgerStatus::NotRegularFile);
    EXPECT_EQ(ComputeSampledContentDigest(dir.path(), hex), SourceLedgerStatus::NotRegularFile);
    EXPECT_TRUE(hex.empty());
}

TEST(SourceIdentityTest, LocatorFollowsPlaceAndLookIdentityFollowsContent) {
    TempDir dir;
    const fs::path file = dir.File("clip.mov", Pattern(1000));
    // A fixed time makes the later step of one second a certain change, whatever the resolution of
    // the file system clock.
    SetModifiedTime(file, 1600000000);
    const std::string locator = LocatorOf(file);
    const std::string identity = Identity(file);

    const fs::path moved = dir.path() / "renamed.mov";
    // A rename keeps inode, modification time and bytes, so the path is the only locator field
    // that moves.
    fs::rename(file, moved);
    EXPECT_NE(LocatorOf(moved), locator);
    EXPECT_EQ(Identity(moved), identity);
    fs::rename(moved, file);
    EXPECT_EQ(LocatorOf(file), locator);  // same path, size, time, inode and bytes

    SetModifiedTime(file, 1600000001);
    EXPECT_NE(LocatorOf(file), locator);
    EXPECT_EQ(Identity(file), identity);

    // A link resolves to the file it names.
    fs::create_symlink(file, dir.path() / "link.mov");
    EXPECT_EQ(LocatorOf(dir.path() / "link.mov"), LocatorOf(file));
}

TEST(SourceIdentityTest, ComposedLocatorIgnoresAnUnstableInode) {
    internal::SampledLocatorFields fields;
    fields.kind = "file-stat-sampled-v2";
    fields.path_bytes = "/media/clip.mov";
    fields.size = 10;
    // A negative time, before 1970, is accepted. Until inode_stable is set the inode has no
    // influence, so 42 and 43 give the same locator.
    fields.modified_ns = -5;
    std::string a, b, c;
    fields.inode = 42;
    ASSERT_EQ(internal::ComposeSampledSourceLocator(fields, a), SourceLedgerStatus::Ok);
    fields.inode = 43;
    ASSERT_EQ(internal::ComposeSampledSourceLocator(fields, b), SourceLedgerStatus::Ok);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(IsWellFormedLocator(a));
    fields.inode_stable = true;
    ASSERT_EQ(internal::ComposeSampledSourceLocator(fields, c), SourceLedgerStatus::Ok);
    EXPECT_NE(a, c);

    const std::string long_path(65537, 'p');
    // The unary plus turns both lambdas into plain function pointers; without it they would have
    // different types and could not stand in one braced list. One field is emptied at a time in a
    // copy, so the other fields stay valid.
    for (auto mutate : {+[](internal::SampledLocatorFields& f) { f.kind = {}; },
                        +[](internal::SampledLocatorFields& f) { f.path_bytes = {}; }}) {
        internal::SampledLocatorFields bad = fields;
        mutate(bad);
        std::string out = "stale";
        EXPECT_EQ(internal::ComposeSampledSourceLocator(bad, out), SourceLedgerStatus::InvalidArgument);
        EXPECT_TRUE(out.empty());
    }
    fields.path_bytes = long_path;
    EXPECT_EQ(internal::ComposeSampledSourceLocator(fields, a), SourceLedgerStatus::InvalidArgument);
}

TEST(SourceIdentityTest, PathsThatNameNoRegularFile) {
    TempDir dir;
    const fs::path file = dir.File("plain.bin", "x");
    struct Case {
        fs::path path;
        SourceLedgerStatus expected;
    };
    // Only the empty path is an invalid argument. A missing file, a directory and a path that goes
    // through a regular file as if it were a directory share one status.
    const Case cases[] = {
        {"", SourceLedgerStatus::InvalidArgument},
        {dir.path() / "missing.bin", SourceLedgerStatus::NotRegularFile},
        {dir.path(), SourceLedgerStatus::NotRegularFile},
        {file / "child", SourceLedgerStatus::NotRegularFile},
    };
    for (const Case& c : cases) {
        std::string locator = "stale";
        EXPECT_EQ(ResolveRegularFileLocator(c.path, locator), c.expected) << c.path;
        EXPECT_TRUE(locator.empty());
    }
}

TEST(SourceIdentityTest, IdentityRefusesBadOrStaleLocators) {
    TempDir dir;
    const fs::path file = dir.File("a.bin", "aaaa");
    const fs::path other = dir.File("b.bin", "bbbb");
    // A locator has to be exact text: lowercase hex of full length. The capital A and the missing
    // digit are therefore refused as arguments, whereas the well-formed locator of the other file
    // is reported as a change.
    std::string upper = LocatorOf(file);
    upper.back() = 'A';
    std::string short_locator = LocatorOf(file);
    short_locator.pop_back();
    struct Case {
        std::string locator;
        SourceLedgerStatus expected;
    };
    const Case cases[] = {
        {upper, SourceLedgerStatus::InvalidArgument},
        {short_locator, SourceLedgerStatus::InvalidArgument},
        {"", SourceLedgerStatus::InvalidArgument},
        {LocatorOf(other), SourceLedgerStatus::FileChanged},
    };
    for (const Case& c : cases) {
        std::string identity = "stale";
        // The stamp starts out valid, so the checks below prove that both its digest and its flag
        // are reset when the identity fails. Capturing a stamp must report the same status for the
        // same locator.
        SourceReuseStamp stamp{"stale", true};
        EXPECT_EQ(ComputeRegularFileIdentity(file, c.locator, identity, {}, &stamp), c.expected);
        EXPECT_TRUE(identity.empty());
        EXPECT_TRUE(stamp.digest.empty());
        EXPECT_FALSE(stamp.valid);
        EXPECT_EQ(CaptureSourceReuseStamp(file, c.locator, stamp), c.expected);
        EXPECT_TRUE(stamp.digest.empty());
    }
}

TEST(SourceIdentityTest, FileChangedWhileHashing) {
    TempDir dir;
    const std::string content = Pattern(700000);
    const fs::path file = dir.File("growing.bin", content);
    // The replacement has the same length and the same bytes as the first file, since equal sizes
    // give equal patterns. A comparison of content or size could not tell them apart; only
    // path-independent file state such as the inode can.
    const fs::path replacement = dir.File("replacement.bin", Pattern(700000));

    // Appending after the first chunk was read: the file is longer and its state moved on.
    int calls = 0;
    std::string identity;
    const std::string locator = LocatorOf(file);
    EXPECT_EQ(ComputeRegularFileIdentity(file, locator, identity,
                                         [&] {
                                             // The cancellation callback doubles as a hook into
                                             // the middle of the hashing: it changes the file on
                                             // its third call and returns false, so the work goes
                                             // on. The count checked below proves that polling
                                             // continued after the append.
                                             if (++calls == 3) std::ofstream(file, std::ios::app) << "more";
                                             return false;
                                         }),
              SourceLedgerStatus::FileChanged);
    EXPECT_TRUE(identity.empty());
    EXPECT_GT(calls, 3);

    // Another file renamed over the path before it is opened for hashing.
    dir.File("growing.bin", content);
    const std::string fresh = LocatorOf(file);
    calls = 0;
    EXPECT_EQ(ComputeRegularFileIdentity(file, fresh, identity,
                                         [&] {
                                             if (++calls == 1) fs::rename(replacement, file);
                                             return false;
                                         }),
              SourceLedgerStatus::FileChanged);
    EXPECT_TRUE(identity.empty());
}

TEST(SourceIdentityTest, CancellationStopsHashing) {
    TempDir dir;
    const fs::path file = dir.File("long.bin", Pattern(600000));
    const std::string locator = LocatorOf(file);
    // The file is long enough to be polled at least three times. The count must equal stop_at
    // exactly: once the callback has returned true it is not asked again.
    for (int stop_at : {1, 2, 3}) {
        int calls = 0;
        std::string identity;
        EXPECT_EQ(ComputeRegularFileIdentity(file, locator, identity, [&] { return ++calls == stop_at; }),
                  SourceLedgerStatus::Cancelled);
        EXPECT_EQ(calls, stop_at);
        EXPECT_TRUE(identity.empty());
    }
    std::string identity;
    // A callback that throws counts as a request to stop, and the exception does not reach the
    // caller. The return type is spelled out because a body that only throws would be deduced as
    // void.
    EXPECT_EQ(ComputeRegularFileIdentity(file, locator, identity, []() -> bool { throw 1; }),
              SourceLedgerStatus::Cancelled);
}

TEST(SourceIdentityTest, ReuseStampDescribesTheFileState) {
    TempDir dir;
    const fs::path file = dir.File("stamp.bin", Pattern(3000));
    const std::string locator = LocatorOf(file);
    SourceReuseStamp stamp;
    ASSERT_EQ(CaptureSourceReuseStamp(file, locator, stamp), SourceLedgerStatus::Ok);
    EXPECT_TRUE(stamp.valid);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Unlike the locator format, no NUL follows the prefix, and seconds and nanoseconds are framed
    // as separate numbers. The digest is compared as bare hex without a prefix.
    const std::string framed = std::string("velmora-source-reuse-stamp-v1") + BigEndian64(info.st_dev) +
                               BigEndian64(info.st_ino) + BigEndian64(info.st_size) + BigEndian64(info.st_mtim.tv_sec) +
                               BigEndian64(info.st_mtim.tv_nsec) + BigEndian64(info.st_ctim.tv_sec) +
                               BigEndian64(info.st_ctim.tv_nsec);
    EXPECT_EQ(stamp.digest, inference::Sha256Hex(framed));

    // The identity computation hands out the same stamp for the file it hashed.
    std::string identity;
    SourceReuseStamp from_identity;
    ASSERT_EQ(ComputeRegularFileIdentity(file, locator, identity, {}, &from_identity), SourceLedgerStatus::Ok);
    EXPECT_EQ(from_identity.digest, stamp.digest);

    // A status change alone (ctime) changes the stamp but not the locator.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    SourceReuseStamp after_chmod;
    ASSERT_EQ(CaptureSourceReuseStamp(file, locator, after_chmod), SourceLedgerStatus::Ok);
    struct stat changed {};
    ASSERT_EQ(::stat(file.c_str(), &changed), 0);
    // The chmod may fall into the same clock tick as the last change, which leaves ctime as it
    // was. The stamps would then be equal, so they must differ only if stat shows a new ctime.
    if (changed.st_ctim.tv_sec != info.st_ctim.tv_sec || changed.st_ctim.tv_nsec != info.st_ctim.tv_nsec) {
        EXPECT_NE(after_chmod.digest, stamp.digest);
    }

    dir.File("stamp.bin", Pattern(3001));
    SourceReuseStamp stale{"stale", true};
    EXPECT_EQ(CaptureSourceReuseStamp(file, locator, stale), SourceLedgerStatus::FileChanged);
    EXPECT_TRUE(stale.digest.empty());
    EXPECT_FALSE(stale.valid);
    EXPECT_EQ(CaptureSourceReuseStamp(dir.path() / "missing", locator, stale), SourceLedgerStatus::NotRegularFile);
}

TEST(SequenceIdentityTest, ObservationKeyUsesOnlyTheListedPaths) {
    // These paths need not exist: the key is made from their text without looking at the files. An
    // empty entry stays in the list, and the order counts.
    const RightsSequenceSource forward{1, 3, {"/nowhere/f1.exr", "", "/nowhere/f3.exr"}};
    const RightsSequenceSource reversed{1, 3, {"/nowhere/f3.exr", "", "/nowhere/f1.exr"}};
    std::string key, reversed_key;
    ASSERT_EQ(ComposeSequenceObservationKey(forward, key), SourceLedgerStatus::Ok);
    ASSERT_EQ(ComposeSequenceObservationKey(reversed, reversed_key), SourceLedgerStatus::Ok);
    EXPECT_NE(key, reversed_key);

    std::string framed =
        std::string("velmora-image-sequence-observation-v1") + '\0' + BigEndian64(1) + BigEndian64(3) + BigEndian64(3);
    // The length goes before the text, so neighbouring paths cannot run together.
    // "/nowhere/f1.exr" adds the number 15 and 15 bytes, the empty path just eight zero bytes.
    for (const fs::path& p : forward.frame_paths) framed += BigEndian64(p.native().size()) + p.native();
    EXPECT_EQ(key, std::string(kSequenceObservationPrefix) + inference::Sha256Hex(framed));

    RightsSequenceSource empty{0, 0, {}};
    // The range 0 to 50000 includes both ends and so agrees with 50001 paths. What is refused is
    // the number of frames, not a mismatch with the range.
    RightsSequenceSource too_many{0, 50000, std::vector<fs::path>(50001, "/f")};
    for (const RightsSequenceSource* s : {&empty, &too_many}) {
        std::string out = "stale";
        EXPECT_EQ(ComposeSequenceObservationKey(*s, out), SourceLedgerStatus::InvalidArgument);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(ResolveSequenceLocator(*s, out, nullptr, {}), SourceLedgerStatus::InvalidArgument);
    }
}

TEST(SequenceIdentityTest, MissingFramesAreToleratedUntilAllAreMissing) {
    TempDir dir;
    const fs::path f1 = dir.File("f1.exr", "frame one");
    const fs::path f3 = dir.File("f3.exr", "frame three");
    // The range -1 to 2 asks for four frames, of which one is absent on disk and one has no path.
    // Both are treated alike and keep their place in the results.
    const RightsSequenceSource sequence{-1, 2, {f1, dir.path() / "f2.exr", "", f3}};

    std::string locator;
    std::vector<std::string> frames;
    ASSERT_EQ(ResolveSequenceLocator(sequence, locator, &frames, {}), SourceLedgerStatus::Ok);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], LocatorOf(f1));
    EXPECT_TRUE(frames[1].empty());
    EXPECT_TRUE(frames[2].empty());
    EXPECT_EQ(frames[3], LocatorOf(f3));
    // A present frame adds the byte 01 and its locator text, a missing one a single zero byte, so
    // the position of a gap changes the result. Locators have a fixed length and need no length in
    // front. The first number, -1, enters as eight FF bytes.
    std::string framed = std::string(kRightsSourceLocatorPrefix) + '\0' + "image-sequence-v1" + '\0' +
                         BigEndian64(static_cast<uint64_t>(-1)) + BigEndian64(2) + BigEndian64(4) + '\x01' + frames[0] +
                         '\0' + '\0' + '\x01' + frames[3];
    EXPECT_EQ(locator, std::string(kRightsSourceLocatorPrefix) + inference::Sha256Hex(framed));

    std::string identity;
    std::vector<std::string> identities;
    uint64_t hashed = 99;
    ASSERT_EQ(ComputeSequenceIdentity(sequence, frames, identity, {}, {}, &identities, &hashed),
              SourceLedgerStatus::Ok);
    EXPECT_EQ(hashed, 2u);
    ASSERT_EQ(identities.size(), 4u);
    EXPECT_EQ(identities[0], Identity(f1));
    EXPECT_TRUE(identities[1].empty());
    // The same layout as for the locator, with identities in place of the frame locators and a
    // different leading text. The result carries the prefix of a single file's identity.
    const std::string framed_identity = std::string("velmora-image-sequence-identity-v1") + '\0' +
                                        BigEndian64(static_cast<uint64_t>(-1)) + BigEndian64(2) + BigEndian64(4) +
                                        '\x01' + identities[0] + '\0' + '\0' + '\x01' + identities[3];
    EXPECT_EQ(identity, std::string(kRightsSourceIdentityPrefix) + inference::Sha256Hex(framed_identity));

    // Gaps are tolerated only while some frame is present. With none left the call fails and
    // clears the locator and the frame list filled above.
    const RightsSequenceSource all_missing{0, 1, {dir.path() / "x.exr", dir.path() / "y.exr"}};
    EXPECT_EQ(ResolveSequenceLocator(all_missing, locator, &frames, {}), SourceLedgerStatus::NotRegularFile);
    EXPECT_TRUE(locator.empty());
    EXPECT_TRUE(frames.empty());

    // One locator per frame is required.
    frames = {LocatorOf(f1)};
    EXPECT_EQ(ComputeSequenceIdentity(sequence, frames, identity, {}, {}, &identities, &hashed),
              SourceLedgerStatus::InvalidArgument);
    EXPECT_EQ(hashed, 0u);
}

TEST(SequenceIdentityTest, LookupSkipsKnownFramesOnly) {
    TempDir dir;
    const fs::path f1 = dir.File("f1.exr", "frame one");
    const fs::path f2 = dir.File("f2.exr", "frame two");
    const RightsSequenceSource sequence{1, 2, {f1, f2}};
    const std::vector<std::string> frames = {LocatorOf(f1), LocatorOf(f2)};
    const std::string known = Identity(f1);

    std::vector<std::string> asked;
    // The lookup lets a caller supply identities it knows already, so that those frames need not
    // be read. Its answer is used only if it is well formed, and the hashed count covers only
    // frames that were really read.
    const FrameIdentityLookup lookup = [&](std::string_view locator, std::string& identity) {
        asked.emplace_back(locator);
        if (locator == frames[0]) {
            identity = known;
            return true;
        }
        identity = "velmora-source:file-sha256-v1:NOT-HEX";  // malformed: the frame is hashed anyway
        return true;
    };
    std::string identity, reference;
    std::vector<std::string> identities;
    uint64_t hashed = 0;
    ASSERT_EQ(ComputeSequenceIdentity(sequence, frames, identity, {}, lookup, &identities, &hashed),
              SourceLedgerStatus::Ok);
    EXPECT_EQ(asked, frames);
    EXPECT_EQ(hashed, 1u);
    EXPECT_EQ(identities[1], Identity(f2));
    // A run without a lookup must give the same identity, since a lookup may save work but not
    // change the result. Both optional outputs may be null.
    ASSERT_EQ(ComputeSequenceIdentity(sequence, frames, reference, {}, {}, nullptr, nullptr), SourceLedgerStatus::Ok);
    EXPECT_EQ(identity, reference);

    // A throwing lookup is the same as not knowing the frame.
    ASSERT_EQ(
        ComputeSequenceIdentity(
            sequence, frames, identity, {}, [](std::string_view, std::string&) -> bool { throw 1; }, nullptr, &hashed),
        SourceLedgerStatus::Ok);
    EXPECT_EQ(hashed, 2u);
}

TEST(SequenceIdentityTest, CancellationReportsTheFramesHashedSoFar) {
    TempDir dir;
    const fs::path f1 = dir.File("f1.exr", "frame one");
    const fs::path f2 = dir.File("f2.exr", "frame two");
    const fs::path f3 = dir.File("f3.exr", "frame three");
    const RightsSequenceSource sequence{1, 3, {f1, f2, f3}};
    const std::vector<std::string> frames = {LocatorOf(f1), LocatorOf(f2), LocatorOf(f3)};

    bool stop = false;
    // The lookup serves as a hook between frames and knows nothing itself. Setting the flag when
    // frame two is asked for stops the run before that frame is hashed, so one identity is kept
    // while the overall one stays empty.
    const FrameIdentityLookup stop_after_first = [&](std::string_view locator, std::string&) {
        if (locator == frames[1]) stop = true;  // asked for frame two, so frame one is done
        return false;
    };
    std::string identity;
    std::vector<std::string> identities;
    uint64_t hashed = 0;
    EXPECT_EQ(ComputeSequenceIdentity(
                  sequence, frames, identity, [&] { return stop; }, stop_after_first, &identities, &hashed),
              SourceLedgerStatus::Cancelled);
    EXPECT_TRUE(identity.empty());
    EXPECT_EQ(hashed, 1u);
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0], Identity(f1));
    EXPECT_TRUE(identities[1].empty());

    // A frame that vanished after its locator was taken counts as a change of the source.
    fs::remove(f3);
    // A frame with an empty locator would be tolerated as missing, but f3 still has one, so its
    // absence contradicts what was recorded. The first two frames were hashed before that was
    // noticed.
    EXPECT_EQ(ComputeSequenceIdentity(sequence, frames, identity, {}, {}, &identities, &hashed),
              SourceLedgerStatus::FileChanged);
    EXPECT_EQ(hashed, 2u);
}

TEST(SourceIdentityTest, WellFormedTextsAndStatusNames) {
    const std::string hex(64, 'a');
    EXPECT_TRUE(IsWellFormedLocator(std::string(kRightsSourceLocatorPrefix) + hex));
    EXPECT_FALSE(IsWellFormedLocator(std::string(kRightsSourceLocatorPrefix) + hex + "0"));
    EXPECT_FALSE(IsWellFormedLocator(std::string(kRightsSourceLocatorPrefix) + std::string(64, 'A')));
    EXPECT_FALSE(IsWellFormedLocator(std::string(kRightsSourceIdentityPrefix) + hex));
    EXPECT_TRUE(IsWellFormedIdentity(std::string(kRightsSourceIdentityPrefix) + hex));
    EXPECT_FALSE(IsWellFormedIdentity(std::string(kRightsSourceIdentityPrefix) + std::string(63, 'a')));

    // The index in this list is the numeric value of the status. A status inserted in the middle
    // shifts all later names, and one added at the end would need a new entry, a higher loop bound
    // and another value for the unknown case.
    const char* names[] = {"ok",
                           "not-found",
                           "cancelled",
                           "invalid-argument",
                           "not-regular-file",
                           "file-changed",
                           "io-error",
                           "too-large",
                           "too-many-records",
                           "malformed",
                           "identity-mismatch",
                           "receipt-mismatch",
                           "cryptography-unavailable",
                           "durability-failure",
                           "internal-failure"};
    for (uint32_t value = 0; value < 15; ++value) {
        EXPECT_STREQ(ToString(static_cast<SourceLedgerStatus>(value)), names[value]);
    }
    EXPECT_STREQ(ToString(static_cast<SourceLedgerStatus>(15)), "unknown");
}

}  // namespace
}  // namespace velmora::rights
