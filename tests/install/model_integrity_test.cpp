/*
 * Tests the public verification calls, in which callers ask for a file to be proven and background
 * workers do the hashing. A request is checked, then answered from the memo, joined to a hash
 * already under way (a flight), or given a flight of its own. The tests see which of these
 * happened through process-wide counters, reading them before and after. For a fixed interleaving,
 * a hash observer holds workers at a gate while the test waits for a counter to move, and only
 * then opens the gate.
 */
#include "install/ModelIntegrity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IntegrityTestSupport.h"
#include "install/ModelFileIdentityInternal.h"
#include "tests/common/Eventually.h"
#include "tests/common/PathSwapper.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using test_support::Eventually;
using testing::Content;
using testing::OverwriteInPlace;
using testing::ScopedHashObserver;
using testing::ScratchDirectory;
using testing::SetOldModificationTime;
using testing::Sha256Of;
using testing::WriteFile;

constexpr size_t kMiB = 1048576;
// An empty callback, for callers that never cancel.
const CancelCallback kNoCancel;

// Returns a snapshot of running totals for the whole process. Tests subtract an earlier snapshot,
// since the absolute values depend on which tests ran before.
ModelIntegrityCounters Counters() { return ModelIntegrityVerificationStatistics(); }

// Holds hashing workers at their first block until opened.
class Gate {
public:
    // The gate never closes again. Blocks that arrive later, including those of later flights in
    // the same test, pass without waiting.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked under the lock before waiting, so a worker that arrives after
        // Open() does not wait for a notification that has already been sent.
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Replaces the allowlist for one test.
class ScopedAllowlist {
public:
    // The replacing call returns the rows it displaced, and the destructor puts these back. Nested
    // use therefore unwinds correctly, as scopes end in reverse order.
    explicit ScopedAllowlist(std::vector<ApprovedModelRow> rows)
        : previous_(ReplaceApprovedModelAllowlistForTesting(std::move(rows))) {}
    ~ScopedAllowlist() { ReplaceApprovedModelAllowlistForTesting(previous_); }

private:
    std::vector<ApprovedModelRow> previous_;
};

// Holds the file's location together with what a caller expects of it. A test can change the bytes
// or digest here without touching the disk, which changes the expectation alone.
struct ModelFile {
    fs::path path;
    std::string bytes;
    std::string sha256;
};

ModelFile MakeModel(const ScratchDirectory& dir, const std::string& name, size_t size, char seed) {
    ModelFile model{dir / name, Content(size, seed), ""};
    model.sha256 = Sha256Of(model.bytes);
    WriteFile(model.path, model.bytes);
    return model;
}

// Takes the name from the path itself, so the filename check passes and the outcome depends on
// size, digest and content.
Status Verify(const ModelFile& model, const CancelCallback& cancel = kNoCancel) {
    return VerifyModelWithExactIdentity(model.path, model.path.filename().native(), model.bytes.size(), model.sha256,
                                        cancel);
}

// Opens the file again to work out the key under which its proof is stored. The provider flag must
// match the way the file was verified, because the two kinds of key differ for the same file.
VerificationKey KeyOf(const ModelFile& model, bool provider_artifact = false) {
    OpenedArtifact artifact;
    EXPECT_TRUE(
        OpenVerificationArtifact(model.path, model.bytes.size(), model.sha256, provider_artifact, artifact).ok());
    return artifact.key;
}

// The limit is threads / 2, held between 1 and 4: 5 threads give 2 workers and 16 give 4. The row
// for 0 matters because hardware_concurrency() may return 0 when the number is unknown, and one
// worker is still needed.
TEST(ModelIntegrityWorkerLimit, HalfTheHardwareThreadsCappedAtFour) {
    const std::pair<unsigned, size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                 {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
    for (const auto& [threads, workers] : cases) EXPECT_EQ(ModelIntegrityWorkerLimit(threads), workers) << threads;
}

TEST(ApprovedModels, CompiledSetDigestIdentifiesTheCompiledRows) {
    // Rebuilds the text that the digest covers: a header line, then name, size and digest per row,
    // separated by tabs and ended by a newline. Row order is part of it, so moving a row changes
    // the digest even if the set stays the same.
    std::string identity = "velmora-model-set-v1\n";
    for (const ApprovedModelRow& row : CompiledApprovedModels()) {
        identity += row.name + "\t" + std::to_string(row.size) + "\t" + row.sha256 + "\n";
    }
    EXPECT_EQ(CompiledModelSetSha256(), Sha256Of(identity));
    if (!CompiledModelSetIsSynthetic()) {
        // A release set names the nine approved files with their exact sizes; a build without a
        // digest file approves nothing.
        const std::vector<ApprovedModelRow> rows = CompiledApprovedModels();
        EXPECT_TRUE(rows.empty() || rows.size() == 9u);
    }
}

TEST(ApprovedModels, ExpectationComesFromTheAllowlist) {
    ScopedAllowlist allowlist(
        {{"landmark.onnx", 42, std::string(64, 'b')}, {"landmark.onnx", 7, std::string(64, 'c')}});
    IntegrityExpectation out;
    // A marker value: a failed lookup must leave the caller's structure as it was.
    out.name = "untouched";
    // Differs from the listed name only in the first letter's case, which is enough to be refused.
    EXPECT_FALSE(ApprovedModelExpectation("/m/Landmark.onnx", "Landmark.onnx", out));
    EXPECT_EQ(out.name, "untouched");
    ASSERT_TRUE(ApprovedModelExpectation("/m/landmark.onnx", "landmark.onnx", out));
    EXPECT_EQ(out.path, "/m/landmark.onnx");
    EXPECT_EQ(out.name, "landmark.onnx");
    EXPECT_EQ(out.size, 42u);  // the first row of a name wins
    EXPECT_EQ(out.sha256, std::string(64, 'b'));
    EXPECT_FALSE(out.provider_artifact);
}

TEST(VerifyApprovedModel, VerifiesAgainstTheAllowlistRow) {
    ScratchDirectory dir;
    const ModelFile model = MakeModel(dir, "stitching.onnx", 3000, 's');
    ScopedAllowlist allowlist({{"stitching.onnx", model.bytes.size(), model.sha256}});

    int cancel_calls = 0;
    // Would cancel at the first poll. Getting the allowlist error with a count of 0 therefore
    // shows that the name is looked up before the callback is asked.
    const CancelCallback counting = [&] {
        ++cancel_calls;
        return true;
    };
    // Not allowlisted (names match byte for byte): refused before the callback or the file is touched.
    Status status = VerifyApprovedModel(dir / "Stitching.onnx", "Stitching.onnx", counting);
    EXPECT_EQ(status.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(status.message, "Model is not in the compiled allowlist: Stitching.onnx");
    EXPECT_EQ(cancel_calls, 0);

    status = VerifyApprovedModel(model.path, "stitching.onnx", kNoCancel);
    EXPECT_TRUE(status.ok()) << status.message;

    // Has the approved name and the approved size, so only hashing can tell it apart from the real
    // file.
    WriteFile(dir / "other" / "stitching.onnx", Content(3000, 't'));
    status = VerifyApprovedModel(dir / "other" / "stitching.onnx", "stitching.onnx", kNoCancel);
    EXPECT_EQ(status.message, "Validation model SHA-256 mismatch: " + (dir / "other" / "stitching.onnx").native());
}

// Most rows break several rules at once, and the error reported shows which check comes first. The
// first row has a missing file, a wrong name and a malformed digest, yet reports cancellation.
// After that come the name, the digest format, opening the file and the size.
TEST(VerifyModelWithExactIdentity, ChecksRunInOrderBeforeAnyHashing) {
    ScratchDirectory dir;
    const ModelFile model = MakeModel(dir, "m.onnx", 500, 'm');
    const std::string missing = (dir / "missing.onnx").native();
    const CancelCallback yes = [] { return true; };
    const CancelCallback throws = []() -> bool { throw 7; };
    std::string upper = model.sha256;
    // The conversion to unsigned char is required because toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the test itself: a digest made of decimal digits alone has no upper-case form, and
    // the upper-case row would then check nothing.
    ASSERT_NE(upper, model.sha256);

    struct Case {
        const char* label;
        fs::path path;
        std::string name;
        uint64_t size;
        std::string sha256;
        CancelCallback cancel;
        StatusCode code;
        std::string message;
    } cases[] = {
        {"cancelled first", dir / "missing.onnx", "other.onnx", 1, "bad", yes, StatusCode::Cancelled,
         "Model integrity verification was cancelled"},
        {"throwing callback cancels", model.path, "m.onnx", 500, model.sha256, throws, StatusCode::Cancelled,
         "Model integrity verification was cancelled"},
        {"name before digest", dir / "missing.onnx", "m.onnx", 1, "bad", kNoCancel, StatusCode::ModelUnavailable,
         "Validation model filename mismatch: " + missing},
        {"upper-case digest before opening", dir / "missing.onnx", "missing.onnx", 1, upper, kNoCancel,
         StatusCode::InvalidArgument, "Validation model SHA-256 must be 64 lowercase hexadecimal characters"},
        {"short digest", model.path, "m.onnx", 500, model.sha256.substr(1), kNoCancel, StatusCode::InvalidArgument,
         "Validation model SHA-256 must be 64 lowercase hexadecimal characters"},
        {"missing file", dir / "missing.onnx", "missing.onnx", 1, model.sha256, kNoCancel, StatusCode::ModelUnavailable,
         "Model is missing or unreadable: " + missing},
        {"size", model.path, "m.onnx", 501, model.sha256, kNoCancel, StatusCode::ModelUnavailable,
         "Validation model size mismatch: " + model.path.native()},
    };
    const ModelIntegrityCounters before = Counters();
    for (const Case& c : cases) {
        const Status status = VerifyModelWithExactIdentity(c.path, c.name, c.size, c.sha256, c.cancel);
        EXPECT_EQ(status.code, c.code) << c.label;
        EXPECT_EQ(status.message, c.message) << c.label;
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified) << c.label;
    }
    // None of the refusals may reach a worker, not even the wrong size, where the file was opened.
    EXPECT_EQ(Counters().hash_jobs_started, before.hash_jobs_started);
}

TEST(VerifyModelWithExactIdentity, UnchangedFileIsHashedOnceAndRewrittenFileAgain) {
    ScratchDirectory dir;
    // The 10 extra bytes make a third, partial block, which the counter includes: hence 3 blocks
    // below and not 2.
    ModelFile model = MakeModel(dir, "m.onnx", 2 * kMiB + 10, 'r');
    // Dating the file back makes sure that the rewrite further down gives a different modification
    // time, even where the clock advances in coarse steps.
    SetOldModificationTime(model.path);

    ModelIntegrityCounters before = Counters();
    ASSERT_TRUE(Verify(model).ok());
    ModelIntegrityCounters after = Counters();
    EXPECT_EQ(after.hash_jobs_started - before.hash_jobs_started, 1u);
    EXPECT_EQ(after.mebibyte_blocks_hashed - before.mebibyte_blocks_hashed, 3u);

    before = after;
    ASSERT_TRUE(Verify(model).ok());
    after = Counters();
    EXPECT_EQ(after.memo_hits - before.memo_hits, 1u);
    EXPECT_EQ(after.hash_jobs_started, before.hash_jobs_started);

    // Same size, same inode, new content: the changed modification time forces a new hash.
    const std::string rewritten = Content(model.bytes.size(), 'q');
    OverwriteInPlace(model.path, rewritten);
    before = after;
    Status status = Verify(model);
    EXPECT_EQ(status.message, "Validation model SHA-256 mismatch: " + model.path.native());
    after = Counters();
    EXPECT_EQ(after.hash_jobs_started - before.hash_jobs_started, 1u);

    // A failure is not remembered: asking again hashes again.
    before = after;
    EXPECT_FALSE(Verify(model).ok());
    EXPECT_EQ(Counters().hash_jobs_started - before.hash_jobs_started, 1u);

    // The new content under a matching expectation verifies.
    model.bytes = rewritten;
    model.sha256 = Sha256Of(rewritten);
    EXPECT_TRUE(Verify(model).ok());
}

// Two requests for the same file and expectation must cost one hash. The order of the waits below
// creates the overlap: the first caller's hash is running and held before the second caller
// starts.
TEST(VerifyModelWithExactIdentity, ConcurrentCallersShareOneFlight) {
    ScratchDirectory dir;
    const ModelFile model = MakeModel(dir, "shared.onnx", 2 * kMiB, 'h');
    Gate gate;
    ScopedHashObserver observer([&](const fs::path&, uint64_t block) {
        if (block == 0) gate.Pass();
    });
    const ModelIntegrityCounters before = Counters();
    auto first = std::async(std::launch::async, [&] { return Verify(model); });
    ASSERT_TRUE(Eventually([&] { return Counters().hash_jobs_started > before.hash_jobs_started; }));
    auto second = std::async(std::launch::async, [&] { return Verify(model); });
    // The gate stays shut until the second caller is counted as joined. Opened sooner, the hash
    // could finish first, and the second caller would be answered from the memo.
    ASSERT_TRUE(Eventually([&] { return Counters().coalesced_waiters > before.coalesced_waiters; }));
    gate.Open();
    const Status a = first.get();
    const Status b = second.get();
    EXPECT_TRUE(a.ok()) << a.message;
    EXPECT_TRUE(b.ok()) << b.message;
    const ModelIntegrityCounters after = Counters();
    EXPECT_EQ(after.hash_jobs_started - before.hash_jobs_started, 1u);
    EXPECT_EQ(after.coalesced_waiters - before.coalesced_waiters, 1u);
}

Status Read(const ModelFile& model, VerifiedModelBytes& out) {
    return ReadModelWithExactIdentity(model.path, model.path.filename().native(), model.bytes.size(), model.sha256,
                                      kNoCancel, out);
}

// Avoids building a string from the data pointer of an empty result, which may not point to
// anything.
std::string BytesOf(const VerifiedModelBytes& read) {
    return read.empty() ? std::string() : std::string(reinterpret_cast<const char*>(read.data()), read.size());
}

// A reader gets the bytes and not only a verdict. That has to work when it started the hash
// itself, when the memo already knows the file, and when it joins a flight begun by a caller that
// asked for no bytes.
TEST(ReadModelWithExactIdentity, HandsOutTheVerifiedBytesWhicheverWayTheFileWasProven) {
    ScratchDirectory dir;
    struct Case {
        const char* name;
        bool joinAPlainVerification;  // else the first reader hashes, and the second reads after it
    };
    const Case cases[] = {{"fresh hash, then memo", false}, {"joined a plain verification", true}};
    char seed = 'j';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed goes into both name and content, giving each case a file of its own. With a
        // shared file, the second case would find the proof of the first in the memo and never
        // start a flight.
        const ModelFile model = MakeModel(dir, std::string("read-") + seed + ".onnx", 2 * kMiB + 3, seed);
        ++seed;
        VerifiedModelBytes first;
        VerifiedModelBytes second;
        if (c.joinAPlainVerification) {
            Gate gate;
            ScopedHashObserver observer([&](const fs::path&, uint64_t block) {
                if (block == 0) gate.Pass();
            });
            const ModelIntegrityCounters before = Counters();
            auto plain = std::async(std::launch::async, [&] { return Verify(model); });
            ASSERT_TRUE(Eventually([&] { return Counters().hash_jobs_started > before.hash_jobs_started; }));
            auto reader = std::async(std::launch::async, [&] { return Read(model, first); });
            // Confirms that the reader joined the running flight before it is released, as
            // otherwise this would be another memo case.
            ASSERT_TRUE(Eventually([&] { return Counters().coalesced_waiters > before.coalesced_waiters; }));
            gate.Open();
            ASSERT_TRUE(plain.get().ok());
            ASSERT_TRUE(reader.get().ok());
            EXPECT_EQ(Counters().hash_jobs_started - before.hash_jobs_started, 1u);
        } else {
            ModelIntegrityCounters before = Counters();
            ASSERT_TRUE(Read(model, first).ok());
            EXPECT_EQ(Counters().hash_jobs_started - before.hash_jobs_started, 1u);
            before = Counters();
            ASSERT_TRUE(Read(model, second).ok());
            // The read counts as a memo hit and still has to deliver the full content.
            EXPECT_EQ(Counters().memo_hits - before.memo_hits, 1u);
            EXPECT_EQ(BytesOf(second), model.bytes);
            EXPECT_EQ(second.path(), model.path);
        }
        // Holds for both cases. The three bytes beyond 2 MiB also check that a partial last block
        // is not lost.
        EXPECT_EQ(BytesOf(first), model.bytes);
        EXPECT_EQ(first.path(), model.path);
    }
}

TEST(ReadModelWithExactIdentity, AFailedVerificationHandsOutNothing) {
    ScratchDirectory dir;
    const ModelFile good = MakeModel(dir, "kept.onnx", 1000, 'k');
    ModelFile wrong = MakeModel(dir, "wrong.onnx", 1000, 'w');
    // The content keeps its own bytes but is expected to have the other file's digest. Name and
    // size fit, so the refusal comes from the hash.
    wrong.sha256 = good.sha256;
    VerifiedModelBytes out;
    ASSERT_TRUE(Read(good, out).ok());
    // Reuses an object that already holds a good result. A refused read must leave the old bytes
    // and path in place and not hand back a mixture.
    const Status refused = Read(wrong, out);
    EXPECT_EQ(refused.message, "Validation model SHA-256 mismatch: " + wrong.path.native());
    EXPECT_EQ(BytesOf(out), good.bytes);
    EXPECT_EQ(out.path(), good.path);
}

// Files are exchanged at the path while it is being read over and over. A read may fail, but one
// that succeeds must return the approved bytes.
TEST(ReadModelWithExactIdentity, AFileRenamedOverThePathIsNeverHandedOut) {
    ScratchDirectory dir;
    const ModelFile approved = MakeModel(dir, "swapped.onnx", 64 * 1024, 'a');
    // The same size as the approved file, so a size check cannot notice the exchange.
    const ModelFile other = MakeModel(dir, "swapped.onnx.other", approved.bytes.size(), 'b');
    int handedOut = 0;
    int foreign = 0;
    {
        // Lives in an inner block, so the swapping has ended before the totals are judged.
        velmora::testing::PathSwapper swapper(approved.path, other.path, std::chrono::microseconds(200));
        int refusedInARow = 0;
        // Ends after 100 successful reads, or after 2000 attempts if refusals are frequent, so the
        // running time is bounded either way.
        for (int attempt = 0; attempt < 2000 && handedOut < 100; ++attempt) {
            VerifiedModelBytes read;
            if (!Read(approved, read).ok()) {  // a swap seen during verification refuses the read
                // Eight refusals in a row mean that swaps come too fast for a read to fit between
                // them. The count then starts again, so sixteen in a row slow the swapper twice.
                if (++refusedInARow == 8) {
                    swapper.SlowDown();  // let some reads end between two swaps
                    refusedInARow = 0;
                }
                continue;
            }
            refusedInARow = 0;
            ++handedOut;
            // Hashes the bytes that were handed out. Hashing the file again would say nothing, as
            // it may have been swapped since.
            if (Sha256Of(BytesOf(read)) != approved.sha256) ++foreign;
        }
    }
    // Without a single successful read, the check for foreign bytes would pass while proving
    // nothing.
    EXPECT_GT(handedOut, 0);
    EXPECT_EQ(foreign, 0) << "of " << handedOut << " reads";
}

TEST(VerifyModelWithExactIdentity, OnlyWaiterCancellingAbandonsTheFlight) {
    ScratchDirectory dir;
    const ModelFile model = MakeModel(dir, "abandoned.onnx", 3 * kMiB, 'a');
    Gate gate;
    // Counts across all flights in the test, so only the first flight is ever held and the one
    // started later runs straight through.
    std::atomic<int> blocks{0};
    ScopedHashObserver observer([&](const fs::path&, uint64_t) {
        if (blocks.fetch_add(1) == 0) gate.Pass();  // only the very first block waits
    });
    const ModelIntegrityCounters before = Counters();
    std::atomic<bool> stop{false};
    auto caller = std::async(std::launch::async, [&] { return Verify(model, [&] { return stop.load(); }); });
    ASSERT_TRUE(Eventually([&] { return blocks.load() > 0; }));  // the first block is hashed and held
    stop = true;
    // Returns while the worker is still held at the gate: a cancelled caller does not wait for the
    // hash it leaves behind.
    const Status cancelled = caller.get();
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(cancelled.message, "Model integrity verification was cancelled");
    EXPECT_EQ(Counters().cancelled_waiters - before.cancelled_waiters, 1u);
    // Opened only after the caller has gone. When the worker resumes, it finds no one waiting and
    // stops before block two.
    gate.Open();

    // The abandoned flight stops before its next block; a new request starts a flight of its own.
    const Status again = Verify(model);
    EXPECT_TRUE(again.ok()) << again.message;
    const ModelIntegrityCounters after = Counters();
    // The new request must not join the abandoned flight, which would give it a cancellation it
    // never asked for.
    EXPECT_EQ(after.coalesced_waiters, before.coalesced_waiters);
    EXPECT_EQ(after.hash_jobs_started - before.hash_jobs_started, 2u);
    // One block from the abandoned flight plus all three of the new one. A larger sum would mean
    // that the first flight read on.
    EXPECT_EQ(after.mebibyte_blocks_hashed - before.mebibyte_blocks_hashed, 1u + 3u);
}

// Flights that outlive their waiters: a prefetch and a provider artifact keep hashing when the
// caller that joined them cancels, and their success still reaches the memo.
TEST(VerifyModelWithExactIdentity, PrefetchAndProviderFlightsSurviveACancelledWaiter) {
    for (const bool provider : {false, true}) {
        SCOPED_TRACE(provider ? "provider artifact" : "prefetch");
        ScratchDirectory dir;
        // Each round has its own content, so its digest and key differ from those of the other
        // round.
        const ModelFile model = MakeModel(dir, "kept.onnx", 2 * kMiB, provider ? 'v' : 'w');
        Gate gate;
        std::atomic<int> blocks{0};
        ScopedHashObserver observer([&](const fs::path&, uint64_t) {
            if (blocks.fetch_add(1) == 0) gate.Pass();
        });
        const ModelIntegrityCounters before = Counters();
        std::atomic<bool> stop{false};
        // Shared by both callers in the provider round, so setting the flag leaves that flight
        // with no waiter at all.
        const CancelCallback cancel = [&] { return stop.load(); };
        std::future<Status> owner;  // the provider flight's own first caller
        if (provider) {
            owner = std::async(std::launch::async, [&] {
                return VerifyProviderArtifactWithExactIdentity(model.path, "kept.onnx", model.bytes.size(),
                                                               model.sha256, cancel);
            });
        } else {
            // A prefetch has no caller waiting on it, so the joiner below is its only waiter.
            PrefetchIntegrityVerification({{model.path, "kept.onnx", model.bytes.size(), model.sha256, false}});
            EXPECT_EQ(Counters().prefetches_queued - before.prefetches_queued, 1u);
        }
        ASSERT_TRUE(Eventually([&] { return Counters().hash_jobs_started > before.hash_jobs_started; }));
        auto joiner = std::async(std::launch::async, [&] {
            return provider ? VerifyProviderArtifactWithExactIdentity(model.path, "kept.onnx", model.bytes.size(),
                                                                      model.sha256, cancel)
                            : Verify(model, cancel);
        });
        // The joiner must be attached before the flag is set; a caller cancelled at its first
        // check would never have been a waiter.
        ASSERT_TRUE(Eventually([&] { return Counters().coalesced_waiters > before.coalesced_waiters; }));
        stop = true;
        EXPECT_EQ(joiner.get().code, StatusCode::Cancelled);
        if (provider) {
            EXPECT_EQ(owner.get().code, StatusCode::Cancelled);
        }
        gate.Open();

        const VerificationKey key = KeyOf(model, provider);
        // No caller is left to report the result, so the memo is polled until the proof appears
        // there.
        ASSERT_TRUE(Eventually([&] { return MemoContains(key); }));
        EXPECT_EQ(Counters().hash_jobs_started - before.hash_jobs_started, 1u);
        // Both blocks of the file, counted once, show that the original flight ran to its end and
        // was not started again.
        EXPECT_EQ(Counters().mebibyte_blocks_hashed - before.mebibyte_blocks_hashed, 2u);
    }
}

// A prefetch reports nothing back to its caller, so entries that cannot succeed or need no work
// are dropped silently. The counter of queued prefetches is what shows it.
TEST(PrefetchIntegrityVerification, QueuesOnlyWhatCanStillBeProven) {
    ScratchDirectory dir;
    const ModelFile small = MakeModel(dir, "small.onnx", 1000, '1');
    const ModelFile large = MakeModel(dir, "large.onnx", 3 * kMiB, '2');
    const ModelFile verified = MakeModel(dir, "verified.onnx", 2000, '3');
    ASSERT_TRUE(Verify(verified).ok());

    const ModelIntegrityCounters before = Counters();
    PrefetchIntegrityVerification({});
    PrefetchIntegrityVerification({
        {small.path, "other.onnx", 1000, small.sha256, false},            // name mismatch
        {small.path, "small.onnx", 1000, std::string(64, 'A'), false},    // malformed digest
        {dir / "absent.onnx", "absent.onnx", 1000, small.sha256, false},  // cannot be opened
        {small.path, "small.onnx", 999, small.sha256, false},             // size mismatch
        {verified.path, "verified.onnx", 2000, verified.sha256, false},   // already in the memo
    });
    EXPECT_EQ(Counters().prefetches_queued, before.prefetches_queued);

    PrefetchIntegrityVerification({{small.path, "small.onnx", 1000, small.sha256, false},
                                   {large.path, "large.onnx", large.bytes.size(), large.sha256, false}});
    // Read straight after the call, so the entries are counted by the time it returns and not when
    // a worker picks them up.
    EXPECT_EQ(Counters().prefetches_queued - before.prefetches_queued, 2u);
    // The keys are taken once, before the polling, so the files are not opened again on each poll.
    const VerificationKey small_key = KeyOf(small), large_key = KeyOf(large);
    ASSERT_TRUE(Eventually([&] { return MemoContains(small_key) && MemoContains(large_key); }));

    // Proven in the background: the callers are answered from the memo.
    const ModelIntegrityCounters proven = Counters();
    EXPECT_TRUE(Verify(small).ok());
    EXPECT_TRUE(Verify(large).ok());
    EXPECT_EQ(Counters().memo_hits - proven.memo_hits, 2u);
    EXPECT_EQ(Counters().hash_jobs_started, proven.hash_jobs_started);
}

// Fills every worker, queues one more request, shuts down while all of them are stuck, and then
// checks that service resumes. Each phase waits for proof that the previous one was reached,
// because the expected counts hold only for this exact state.
TEST(ShutdownModelIntegrityVerification, CancelsRunningAndQueuedFlightsAndRecovers) {
    ScratchDirectory dir;
    const size_t limit = ModelIntegrityWorkerLimit(std::thread::hardware_concurrency());
    Gate gate;
    // The probe file is let through, so that if one of its requests did get hashed, it would not
    // hang at the gate.
    ScopedHashObserver observer([&](const fs::path& path, uint64_t) {
        if (path.filename() != "probe.onnx") gate.Pass();
    });
    const ModelIntegrityCounters before = Counters();

    // Occupy every worker, then queue one more flight behind them.
    std::vector<ModelFile> models;
    // Makes one model more than there are workers. With a limit of 4 that is five files, the last
    // being the one that has to queue.
    for (size_t i = 0; i <= limit; ++i) {
        models.push_back(MakeModel(dir, "busy" + std::to_string(i) + ".onnx", 2 * kMiB, static_cast<char>('A' + i)));
    }
    std::vector<std::future<Status>> callers;
    for (size_t i = 0; i < limit; ++i) {
        // The index is captured by value because the loop goes on while the tasks start. The
        // vector may be captured by reference, since it is complete by now and no longer moves its
        // elements.
        callers.push_back(std::async(std::launch::async, [&, i] { return Verify(models[i]); }));
    }
    // Waits for every worker to be busy before the extra request is made; otherwise that request
    // could get a worker and not be queued.
    ASSERT_TRUE(Eventually([&] { return Counters().hash_jobs_started - before.hash_jobs_started == limit; }));
    std::atomic<int> queued_polls{0};
    callers.push_back(std::async(std::launch::async, [&] {
        return Verify(models[limit], [&] {
            ++queued_polls;
            return false;
        });
    }));
    ASSERT_TRUE(Eventually([&] { return queued_polls.load() >= 2; }));  // polled while waiting: it is queued

    // Runs on its own thread because the hashes in progress are held at the gate, which is opened
    // further down on this one.
    auto shutdown = std::async(std::launch::async, [] { ShutdownModelIntegrityVerification(); });
    // A verification that arrives while shutdown runs is refused.
    const ModelFile probe = MakeModel(dir, "probe.onnx", 100, 'p');
    for (;;) {
        int polls = 0;
        // Answers false at the first poll and true afterwards. A probe that arrives before
        // shutdown has begun gets past the entry check and then cancels itself instead of waiting
        // behind the stuck workers. It returns a different message, and the loop tries again until
        // the refusal shows that shutdown is under way.
        const Status status = Verify(probe, [&] { return polls++ > 0; });
        ASSERT_EQ(status.code, StatusCode::Cancelled);
        if (status.message == "Model integrity verification is shutting down") break;
    }
    // Opened only after a probe has been refused, so the held workers resume with the shutdown
    // already in force.
    gate.Open();
    shutdown.get();
    // Running and queued callers must get the ordinary cancellation message. The shutdown message
    // is for requests that arrive too late.
    for (auto& caller : callers) {
        const Status status = caller.get();
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Model integrity verification was cancelled");
    }
    const ModelIntegrityCounters after = Counters();
    EXPECT_EQ(after.hash_jobs_started - before.hash_jobs_started, limit);  // the queued flight was never hashed
    // Compared as an absolute value, because a peak is a maximum and not a running total. It also
    // covers the tests that ran earlier in this process, none of which may have exceeded the
    // limit.
    EXPECT_EQ(after.peak_concurrent_hashes, limit) << "every worker hashed at once, and never more";

    // Verification works again after shutdown.
    const Status again = Verify(models[0]);
    EXPECT_TRUE(again.ok()) << again.message;
    // A second shutdown, after verification has resumed, has to return just as the first did.
    ShutdownModelIntegrityVerification();
}

}  // namespace
}  // namespace velmora::inference
