/*
 * Exercises the adaptive preview repository from first read to shutdown, along with the functions
 * that load, save and print its data. Samples go in through Record, a background writer saves them
 * after a debounce, and the tests look at the result in a save hook's log or in the file on disk.
 * With a zero debounce the writer may save at any moment after a change, so tests settle it with
 * Flush or a wait on the log before they compare counts. Clock, sleep and save hooks refer to
 * objects on the test's stack, which therefore have to be declared before the repository that
 * calls them.
 */
#include "inference/AdaptivePreviewRepository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "PreviewTestSupport.h"
#include "inference/PreviewProfileDatabaseInternal.h"
#include "platform/UserDirectories.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using preview_testing::AcceptedSample;
using preview_testing::ScratchFolder;
using preview_testing::ValidIdentity;
using SteadyTime = std::chrono::steady_clock::time_point;

using preview_testing::Names;
using preview_testing::ReadText;
using preview_testing::WriteText;

// A clock the test moves by hand, and the writer's sleep hook that waits for it.
class ManualTime {
public:
    explicit ManualTime(SteadyTime start) : now_(start) {}

    SteadyTime Now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    // Moves the clock and wakes sleepers, which then compare their deadlines with the new time.
    // Setting the time to exactly the deadline is enough to end a sleep.
    void Set(SteadyTime time) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = time;
        changed_.notify_all();
    }
    // Notes the deadline before it waits, so the test can learn through WaitForSleep that the
    // writer is asleep and until when. The wait gives up the mutex, which lets Set and Release get
    // in. A deadline already reached returns at once but still counts as a sleep.
    void SleepUntil(SteadyTime deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeps_.push_back(deadline);
        changed_.notify_all();
        changed_.wait(lock, [&] { return now_ >= deadline || released_; });
    }
    // Blocks until sleep number index, counted from 0, has begun and returns its deadline. There
    // is no timeout, so a sleep that does not come hangs the test. Tests also use it as a meeting
    // point: once it returns, the writer has worked out its deadline and the clock may be moved
    // without changing it.
    SteadyTime WaitForSleep(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return sleeps_.size() > index; });
        return sleeps_[index];
    }
    size_t Sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_.size();
    }
    // Lets the current sleeper and later ones go whatever their deadlines. The flag stays set, so
    // this belongs at the end of a test.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // Shared by two kinds of waiter: the sleep hook waiting for time and the test waiting for a
    // sleep. Hence notify_all; notify_one could wake the one whose condition is still false and
    // leave the other asleep.
    std::condition_variable changed_;
    SteadyTime now_;
    // Entries are added and not removed, so an index handed to WaitForSleep keeps its meaning and
    // the size tells how often the writer slept.
    std::vector<SteadyTime> sleeps_;
    bool released_ = false;
};

// A save function that records what it was asked to write, and when.
class SaveLog {
public:
    struct Entry {
        SteadyTime at;
        PreviewProfileDatabase database;
    };

    // The returned function holds plain pointers to this log and to the clock, so both have to
    // outlive the repository. Without a clock, entries are stamped with the real steady clock. The
    // log's mutex is held while the clock's is taken; ManualTime does not call back into the log,
    // so the two cannot deadlock.
    AdaptivePreviewRepository::SaveFunction Function(ManualTime* time = nullptr) {
        return [this, time](const fs::path&, const PreviewProfileDatabase& database) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Logged before the result is known to the caller, and also when that result is a
            // failure, so Count gives attempts rather than successful saves.
            entries_.push_back({time ? time->Now() : std::chrono::steady_clock::now(), database});
            changed_.notify_all();
            return result_;
        };
    }
    // Sets the result of the following saves until it is called again. Passing a success status
    // ends the failures.
    void Fail(Status status) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(status);
    }
    // Waits for the save numbered count, from 1, and returns it; zero is not allowed, since the
    // entry is read at count - 1. It returns a copy because a later save may make the vector
    // reallocate once the lock is gone.
    Entry WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entries_.size() >= count; });
        return entries_[count - 1];
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    Status result_;
};

size_t SampleCount(const PreviewProfileDatabase& database) {
    size_t n = 0;
    for (const PreviewProfileRecord& record : database.profiles) n += record.samples.size();
    return n;
}

TEST(AdaptivePreviewRepository, WithoutAFileStatisticsStartEmpty) {
    ScratchFolder dir;
    SaveLog saves;
    AdaptivePreviewRepository repository(dir / "profiles.json", saves.Function(), 0ms);
    // Starts as an error, so the check below proves that a successful call overwrites the caller's
    // status rather than leaving it alone.
    Status status(StatusCode::Internal, "stale");
    EXPECT_EQ(repository.Statistics(ValidIdentity(), &status), PreviewSampleStatistics{});
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(repository.LoadStatus().ok());
    EXPECT_FALSE(repository.HasPendingPersistence());
    EXPECT_TRUE(repository.Flush().ok());  // nothing pending: no write
    EXPECT_EQ(saves.Count(), 0u);
}

// The file is written after the repository is built. Had the constructor read it, the repository
// would have found no file and the statistics would show 0 samples, not 3 with a median of 110.
TEST(AdaptivePreviewRepository, ReadsTheFileOnFirstUseNotAtCreation) {
    ScratchFolder dir;
    AdaptivePreviewRepository repository(dir / "profiles.json", {}, 0ms);
    PreviewProfileDatabase database;
    PreviewProfileRecord record;
    record.identity = ValidIdentity();
    for (double ms : {100.0, 110.0, 120.0}) RecordPassivePreviewSample(record, AcceptedSample(ms));
    record.use_sequence = 1;
    database.profiles.push_back(record);
    database.next_use_sequence = 2;
    WriteText(dir / "profiles.json", SerializePreviewProfileDatabase(database));

    const PreviewSampleStatistics stats = repository.Statistics(ValidIdentity());
    EXPECT_EQ(stats.samples, 3u);
    EXPECT_EQ(stats.p50_ms, 110.0);
    EXPECT_EQ(stats.confidence, ProfileConfidence::Provisional);
}

// A damaged file does not stop the repository: it reports the fault, goes on with empty statistics
// and still accepts samples. The load error stays until a write succeeds, and that write first
// moves the old content to the ".bad" name.
TEST(AdaptivePreviewRepository, DamagedFileIsReportedAndReplacedByTheNextWrite) {
    struct Case {
        std::string content;
        std::string load_message;
    } cases[] = {
        {"not json", "Adaptive profile file is invalid: unsupported JSON token"},
        {"", "Adaptive profile file is invalid: adaptive preview profile JSON is empty or too large"},
        {std::string(262145, ' '), "Adaptive profile file exceeds its byte limit"},
        {"{\"schema\":\"velmora-adaptive-preview-profile\",\"version\":3,\"next_use_sequence\":1,\"profiles\":[],\"x\":1}",
         "Adaptive profile file is invalid: adaptive preview profile has an unknown or missing field"},
    };
    // The case made of blanks is 256 * 1024 + 1 = 262145 bytes long and is turned away for its
    // size, with a message of its own instead of the "is invalid:" prefix that content errors
    // carry.
    for (const Case& c : cases) {
        ScratchFolder dir;
        const fs::path file = dir / "profiles.json";
        WriteText(file, c.content);
        // With an empty save function the repository writes the real file itself, which the checks
        // on disk below rely on.
        AdaptivePreviewRepository repository(file, {}, 0ms);
        Status status;
        EXPECT_EQ(repository.Statistics(ValidIdentity(), &status), PreviewSampleStatistics{});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.load_message);
        EXPECT_EQ(repository.LoadStatus().message, c.load_message);
        EXPECT_EQ(ReadText(file), c.content);  // kept until a write succeeds

        EXPECT_EQ(repository.Record(ValidIdentity(), AcceptedSample(42)), PassivePreviewDisposition::Accepted);
        ASSERT_TRUE(repository.Flush().ok());
        EXPECT_TRUE(repository.LoadStatus().ok());
        PreviewProfileDatabase written;
        ASSERT_TRUE(ParsePreviewProfileDatabase(ReadText(file), written));
        ASSERT_EQ(written.profiles.size(), 1u);
        EXPECT_EQ(written.profiles[0].samples[0].neural_latency_ms, 42.0);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The damaged file moved aside; no temporary left behind.
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"profiles.json", "profiles.json.bad"}));
        EXPECT_EQ(ReadText(dir / "profiles.json.bad"), c.content);
    }
}

// A directory is neither a profile file nor a damaged one, so it is not moved aside as ".bad". The
// save fails at the replacing step, the change stays pending, and the folder listing shows that no
// temporary file is left over.
TEST(AdaptivePreviewRepository, DirectoryAtThePathFailsEverySave) {
    ScratchFolder dir;
    const fs::path file = dir / "profiles.json";
    fs::create_directories(file);
    AdaptivePreviewRepository repository(file, {}, 0ms);
    EXPECT_EQ(repository.LoadStatus().message, "Adaptive profile path is not a regular file");
    repository.Record(ValidIdentity(), AcceptedSample(10));
    const Status flushed = repository.Flush();
    EXPECT_EQ(flushed.code, StatusCode::Internal);
    EXPECT_EQ(flushed.message, "Cannot atomically replace the adaptive profile file");
    EXPECT_EQ(repository.PersistenceStatus().message, flushed.message);
    EXPECT_TRUE(repository.HasPendingPersistence());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"profiles.json"});
}

TEST(AdaptivePreviewRepository, FailedWriteIsRetriedOnlyOnRequest) {
    ScratchFolder dir;
    SaveLog saves;
    // Set before the repository exists, so that the writer's own first attempt fails as well as
    // the flush.
    saves.Fail(Status(StatusCode::Internal, "disk full"));
    AdaptivePreviewRepository repository(dir / "profiles.json", saves.Function(), 0ms);
    repository.Record(ValidIdentity(), AcceptedSample(10));
    const Status first = repository.Flush();
    EXPECT_EQ(first.message, "disk full");
    EXPECT_TRUE(repository.HasPendingPersistence());
    EXPECT_EQ(repository.PersistenceStatus().message, "disk full");
    // The writer may have tried once by itself before the flush did, so the exact number is not
    // fixed. It is remembered here, and the later check for one more attempt shows that nothing
    // was retried in between.
    const size_t attempts = saves.Count();
    EXPECT_GE(attempts, 1u);

    // A flush asks again; success clears the pending state.
    saves.Fail(Status::Success());
    EXPECT_TRUE(repository.Flush().ok());
    EXPECT_EQ(saves.Count(), attempts + 1);
    EXPECT_FALSE(repository.HasPendingPersistence());
    EXPECT_TRUE(repository.PersistenceStatus().ok());
}

// Covers both kinds of throw: a std::exception, whose text is added to the message, and any other
// value, which has no text to add. An exception that escaped from a thread would end the process
// through std::terminate.
TEST(AdaptivePreviewRepository, WriterExceptionsBecomeStatuses) {
    const std::pair<AdaptivePreviewRepository::SaveFunction, std::string> cases[] = {
        {[](const fs::path&, const PreviewProfileDatabase&) -> Status { throw std::runtime_error("disk on fire"); },
         "Adaptive profile writer failed: disk on fire"},
        {[](const fs::path&, const PreviewProfileDatabase&) -> Status { throw 5; }, "Adaptive profile writer failed"},
    };
    for (const auto& [save, message] : cases) {
        ScratchFolder dir;
        // The clock throws too, yet the reported message has to be the save function's, so a
        // failing clock must neither stop the write nor hide its error.
        AdaptivePreviewRepository repository(dir / "profiles.json", save, 0ms,
                                             []() -> SteadyTime { throw std::runtime_error("no clock"); });
        repository.Record(ValidIdentity(), AcceptedSample(10));
        const Status status = repository.Flush();
        EXPECT_EQ(status.code, StatusCode::Internal);
        EXPECT_EQ(status.message, message);
    }
}

// Follows a 251 ms debounce on a hand-moved clock. The first write starts at 251 after the change
// at 0; the change at 300 waits for 251 + 251 = 502; the change at 5000 is past 502 + 251 = 753
// and needs no sleep.
TEST(AdaptivePreviewRepository, DebouncedWritesCollectChangesAndFollowThePreviousStart) {
    ScratchFolder dir;
    const SteadyTime t0 = SteadyTime{} + 1000s;
    ManualTime time(t0);
    SaveLog saves;
    auto repository = std::make_unique<AdaptivePreviewRepository>(
        dir / "profiles.json", saves.Function(&time), 251ms, [&] { return time.Now(); },
        [&](SteadyTime deadline) { time.SleepUntil(deadline); });

    // The first write waits the debounce from the moment the writer noticed the change.
    repository->Record(ValidIdentity(), AcceptedSample(10));
    // Waiting here keeps the clock at t0 until the writer has read it. If the time moved earlier,
    // the deadline could be counted from the later time.
    EXPECT_EQ(time.WaitForSleep(0), t0 + 251ms);
    EXPECT_EQ(saves.Count(), 0u);
    time.Set(t0 + 251ms);
    SaveLog::Entry first = saves.WaitFor(1);
    EXPECT_EQ(first.at, t0 + 251ms);
    EXPECT_EQ(SampleCount(first.database), 1u);

    // Two samples 10 ms apart within the next interval are written together, 251 ms after the
    // previous write started.
    time.Set(t0 + 300ms);
    repository->Record(ValidIdentity(), AcceptedSample(20));
    EXPECT_EQ(time.WaitForSleep(1), t0 + 502ms);
    time.Set(t0 + 310ms);
    // Arrives while the writer sleeps until 502. It neither starts a new sleep nor moves the
    // deadline, and the write takes it along: 1 + 2 = 3 samples.
    repository->Record(ValidIdentity(), AcceptedSample(30));
    time.Set(t0 + 502ms);
    SaveLog::Entry second = saves.WaitFor(2);
    EXPECT_EQ(second.at, t0 + 502ms);
    EXPECT_EQ(SampleCount(second.database), 3u);
    // WaitFor can return before the repository has dealt with the save's result. The flush must
    // count that write as done, and not start a third.
    EXPECT_TRUE(repository->Flush().ok());
    EXPECT_EQ(saves.Count(), 2u);

    // Long after the last write a change is written at once, without sleeping.
    time.Set(t0 + 5s);
    repository->Record(ValidIdentity(), AcceptedSample(40));
    EXPECT_EQ(saves.WaitFor(3).at, t0 + 5s);
    EXPECT_EQ(time.Sleeps(), 2u);

    // The clock stands still from here on, so a writer asleep until a later deadline would not
    // wake by itself. Releasing it first keeps the destruction from depending on that.
    time.Release();
    repository.reset();
    EXPECT_EQ(saves.Count(), 3u);
}

TEST(AdaptivePreviewRepository, FlushAndDestructionSkipTheDebounce) {
    ScratchFolder dir;
    SaveLog saves;
    {
        // With an hour between writes, a save seen within the test can come only from the flush or
        // the destructor, and the pending check below does not race with the writer.
        AdaptivePreviewRepository repository(dir / "profiles.json", saves.Function(), std::chrono::hours(1));
        repository.Record(ValidIdentity(), AcceptedSample(10));
        EXPECT_TRUE(repository.Flush().ok());
        EXPECT_EQ(saves.Count(), 1u);
        repository.Record(ValidIdentity(), AcceptedSample(11));
        EXPECT_TRUE(repository.HasPendingPersistence());
    }
    // The pending change was written once more at destruction.
    ASSERT_EQ(saves.Count(), 2u);
    EXPECT_EQ(SampleCount(saves.WaitFor(2).database), 2u);
}

// Rejected input must leave no trace: no pending change and no save. A cache hit is different: it
// is not an accepted sample, yet it succeeds, raises the profile's counter and is saved.
TEST(AdaptivePreviewRepository, InvalidInputChangesNothing) {
    ScratchFolder dir;
    SaveLog saves;
    AdaptivePreviewRepository repository(dir / "profiles.json", saves.Function(), 0ms);
    PreviewProfileIdentity bad = ValidIdentity();
    bad.device_id = -3;
    Status status;
    EXPECT_EQ(repository.Statistics(bad, &status), PreviewSampleStatistics{});
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message,
              "Adaptive profile identity is invalid: preview profile device index must be non-negative");
    EXPECT_EQ(repository.Record(ValidIdentity(), AcceptedSample(10, 3.0), &status), PassivePreviewDisposition::Invalid);
    EXPECT_EQ(status.message, "Adaptive profile sample was rejected: passive preview sample is invalid");
    EXPECT_EQ(repository.Record(bad, AcceptedSample(10), &status), PassivePreviewDisposition::Invalid);
    EXPECT_EQ(status.message,
              "Adaptive profile sample was rejected: preview profile device index must be non-negative");
    EXPECT_FALSE(repository.HasPendingPersistence());
    EXPECT_EQ(saves.Count(), 0u);

    PassivePreviewSample cached = AcceptedSample(10);
    cached.cache_hit = true;
    EXPECT_EQ(repository.Record(ValidIdentity(), cached, &status), PassivePreviewDisposition::CacheHit);
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(repository.Flush().ok());
    EXPECT_EQ(saves.WaitFor(1).database.profiles.at(0).cache_hits, 1u);
}

TEST(AdaptivePreviewRepository, RaisePromotionFloorOnlyRaisesFullTierProfiles) {
    ScratchFolder dir;
    SaveLog saves;
    AdaptivePreviewRepository repository(dir / "profiles.json", saves.Function(), 0ms);
    const PreviewProfileIdentity full = ValidIdentity(PreviewTier::Full);
    Status status = repository.RaisePromotionFloor(full, 5);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Adaptive full-tier profile is unavailable");
    status = repository.RaisePromotionFloor(ValidIdentity(PreviewTier::Preview), 5);
    // The reason after the colon is empty because the identity itself is valid; it is refused just
    // for its tier.
    EXPECT_EQ(status.message, "Adaptive full-tier promotion identity is invalid: ");
    PreviewProfileIdentity bad = full;
    bad.platform = "C:linux";
    EXPECT_EQ(repository.RaisePromotionFloor(bad, 5).message,
              "Adaptive full-tier promotion identity is invalid: unsafe or missing profile identity field: platform");

    repository.Record(full, AcceptedSample(10));
    ASSERT_TRUE(repository.Flush().ok());
    const size_t writes = saves.Count();
    EXPECT_TRUE(repository.RaisePromotionFloor(full, 20).ok());
    // With no debounce the writer may already have saved the new floor. The order of the two reads
    // matters: once nothing is pending, the save has been logged, whereas a count read first could
    // miss a save that lands before the second read.
    EXPECT_TRUE(repository.HasPendingPersistence() || saves.Count() > writes);
    ASSERT_TRUE(repository.Flush().ok());
    EXPECT_EQ(saves.WaitFor(writes + 1).database.profiles[0].promotion_not_before_accepted_sample_count, 20u);
    EXPECT_EQ(repository.Statistics(full).promotion_not_before_accepted_sample_count, 20u);

    // A lower floor succeeds and changes nothing.
    EXPECT_TRUE(repository.RaisePromotionFloor(full, 3).ok());
    EXPECT_FALSE(repository.HasPendingPersistence());
    EXPECT_EQ(repository.Statistics(full).promotion_not_before_accepted_sample_count, 20u);
}

TEST(AdaptivePreviewRepository, PressureEpochsDispatchesAndReset) {
    ScratchFolder dir;
    SaveLog saves;
    AdaptivePreviewRepository repository(dir / "profiles.json", saves.Function(), 0ms);
    uint64_t epoch = 0;
    EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::None);
    // Takes no epoch number: the two real signals that follow bring the counter to 2, not 3.
    repository.ReportPressure(RuntimePressureSignal::None);  // nothing to stamp
    repository.ReportPressure(RuntimePressureSignal::MemoryPressure);
    repository.ReportPressure(RuntimePressureSignal::OutOfMemory);
    EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::OutOfMemory);
    EXPECT_EQ(epoch, 2u);
    EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::None);
    repository.ReportPressure(RuntimePressureSignal::MemoryPressure);
    // A second reader with its own position. Having seen everything up to epoch 2, it gets the
    // signal of epoch 3 and not the older out-of-memory one.
    uint64_t other = 2;
    EXPECT_EQ(repository.PressureSince(other), RuntimePressureSignal::MemoryPressure);

    EXPECT_TRUE(repository.MarkDispatchAndCheckCold(ValidIdentity()));
    EXPECT_FALSE(repository.MarkDispatchAndCheckCold(ValidIdentity()));
    // Coldness is kept per identity, and the tier is part of it, so the full tier is still cold
    // after the preview tier was dispatched.
    EXPECT_TRUE(repository.MarkDispatchAndCheckCold(ValidIdentity(PreviewTier::Full)));

    repository.Record(ValidIdentity(), AcceptedSample(10));
    EXPECT_TRUE(repository.Reset().ok());
    EXPECT_EQ(repository.Statistics(ValidIdentity()).samples, 0u);
    EXPECT_TRUE(repository.MarkDispatchAndCheckCold(ValidIdentity()));
    // Count is evaluated before WaitFor takes the lock, so this fetches the latest save, which has
    // to be the empty database written by the reset.
    EXPECT_EQ(saves.WaitFor(saves.Count()).database, PreviewProfileDatabase{});
    // A caller ahead of the restarted counter sees nothing and is brought back to it.
    EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::None);
    // The reader stood at 2 while the counter restarted at 0. Left at 2, it would miss the next
    // signals until the counter passed it; brought back to 0, it sees the very next one.
    EXPECT_EQ(epoch, 0u);
    repository.ReportPressure(RuntimePressureSignal::OutOfMemory);
    EXPECT_EQ(repository.PressureSince(epoch), RuntimePressureSignal::OutOfMemory);
}

TEST(SavePreviewProfileDatabaseFile, RefusesUnwritableDatabasesAndKeepsTheOldFile) {
    ScratchFolder dir;
    const fs::path file = dir / "nested" / "deeper" / "profiles.json";
    PreviewProfileDatabase database;
    ASSERT_TRUE(SavePreviewProfileDatabaseFile(file, database).ok());  // creates the folders
    const std::string before = ReadText(file);
    EXPECT_EQ(before, SerializePreviewProfileDatabase(database));

    // A zero sequence number makes the database unfit to be written. The refusal must come before
    // the target is touched: the old bytes stay and no temporary file appears beside them.
    database.next_use_sequence = 0;
    const Status status = SavePreviewProfileDatabaseFile(file, database);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Adaptive profile database cannot be serialized safely");
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(Names(file.parent_path()), std::vector<std::string>{"profiles.json"});

    // An ordinary file stands where a folder is needed, so creating the directory below it has to
    // fail.
    WriteText(dir / "plain-file", "x");
    const Status blocked =
        SavePreviewProfileDatabaseFile(dir / "plain-file" / "profiles.json", PreviewProfileDatabase{});
    EXPECT_EQ(blocked.code, StatusCode::Internal);
    EXPECT_EQ(blocked.message, "Cannot create the adaptive profile directory");
}

// The number 9 marks the caller's database. A missing file counts as success and clears it to the
// empty state, while a file that cannot be parsed leaves it as it was.
TEST(LoadPreviewProfileDatabaseFile, MissingFileEmptiesAndFailureKeepsTheDatabase) {
    ScratchFolder dir;
    PreviewProfileDatabase database;
    database.next_use_sequence = 9;
    EXPECT_TRUE(LoadPreviewProfileDatabaseFile(dir / "absent.json", database).ok());
    EXPECT_EQ(database, PreviewProfileDatabase{});
    database.next_use_sequence = 9;
    WriteText(dir / "bad.json", "[]");
    EXPECT_EQ(LoadPreviewProfileDatabaseFile(dir / "bad.json", database).message,
              "Adaptive profile file is invalid: adaptive preview profile has an unknown or missing field");
    EXPECT_EQ(database.next_use_sequence, 9u);
}

TEST(FormatAdaptivePreviewDiagnostic, PrintsOneEncodedLine) {
    PreviewProfileRecord record;
    record.identity = ValidIdentity();
    for (double ms : {123.4567, 200.0, 300.0}) RecordPassivePreviewSample(record, AcceptedSample(ms));
    const PreviewSampleStatistics stats = ComputePreviewSampleStatistics(record, AdaptivePreviewThresholds{});
    // The first flag says whether a tier was requested. It is false here, so the tier and
    // availability passed after it are ignored and print as none and na. The next two flags, for
    // tier and provider fallback, are both set and give tier-and-provider.
    const std::string line =
        FormatAdaptivePreviewDiagnostic(record.identity, stats, PreviewTier::Full, "adaptive-upgrade", false,
                                        PreviewTier::Preview, true, true, true, RuntimePressureSignal::MemoryPressure);
    EXPECT_EQ(line,
              "adaptive_preview_status schema=2 policy_version=adaptive-v1 build=1.0.136-dev platform=linux-x86-64 "
              "cpu=Example%20CPU%208-core system_memory=up-to-32-gib operating_context=operating-unknown "
              "provider=cpu-onnxruntime provider_artifact=none provider_configuration=" +
                  std::string(64, 'a') +
                  " device_id=0 device=Example%20CPU%208-core driver=linux-6.1 device_memory=up-to-32-gib "
                  "runtime=onnxruntime-set-1f model=model-set-2e decoder=onnxruntime-native256-public256-graph-3d "
                  "precision=fp32 input=256x256-%3E256x256 preprocessing=abi-1 profile_tier=preview "
                  "maturity=provisional samples=3 p50_ms=200.000 p90_ms=300.000 p95_ms=300.000 selected=full "
                  "decision=adaptive-upgrade requested=none requested_available=na fallback=tier-and-provider "
                  "pressure=memory-pressure");

    // The signal is cast from a number outside the enum and must print as invalid. The decision
    // text shows the encoding: a space becomes %20 and a slash %2F, which keeps values free of the
    // spaces that separate fields.
    const std::string requested =
        FormatAdaptivePreviewDiagnostic(record.identity, PreviewSampleStatistics{}, PreviewTier::Preview, "a b/c", true,
                                        PreviewTier::Full, false, false, true, static_cast<RuntimePressureSignal>(9));
    EXPECT_NE(requested.find(" p50_ms=0.000 "), std::string::npos);
    EXPECT_NE(requested.find(" decision=a%20b%2Fc requested=full requested_available=false fallback=provider "
                             "pressure=invalid"),
              std::string::npos)
        << requested;
    // An empty decision prints as none, so the field is not left without a value.
    EXPECT_NE(FormatAdaptivePreviewDiagnostic(record.identity, stats, PreviewTier::Preview, "", true,
                                              PreviewTier::Economy, true, true, false, RuntimePressureSignal::None)
                  .find(" decision=none requested=economy requested_available=true fallback=tier pressure=none"),
              std::string::npos);
    EXPECT_EQ(requested.find('\n'), std::string::npos);
}

// Places the user folders below a scratch folder for the process-wide repository.
class ScratchDirectories final : public platform::DirectorySource {
public:
    explicit ScratchDirectories(fs::path root) : root_(std::move(root)) {}
    // Builds root/kind/domain from the numeric enum values, so each pair has a folder of its own
    // and nothing lands in the real user folders.
    fs::path Directory(platform::DirectoryKind kind, platform::DirectoryDomain domain) const override {
        return root_ / std::to_string(static_cast<int>(kind)) / std::to_string(static_cast<unsigned>(domain));
    }

private:
    fs::path root_;
};

TEST(GlobalAdaptivePreviewRepository, LivesInTheUserCacheFolderUntilShutdown) {
    ScratchFolder dir;
    // Has to be set before the first call for the process-wide repository, and before the expected
    // path is worked out, so that both lie below the scratch folder.
    platform::SetDirectorySource(std::make_shared<ScratchDirectories>(dir.path()));
    const fs::path file = platform::SystemDirectory(platform::DirectoryKind::Caches, platform::DirectoryDomain::User) /
                          "com.orrenby.Velmora" / "adaptive-preview-profiles-v1.json";

    // This reference is used only up to the shutdown; afterwards the test asks for the repository
    // again.
    AdaptivePreviewRepository& repository = GlobalAdaptivePreviewRepository();
    EXPECT_EQ(&GlobalAdaptivePreviewRepository(), &repository);
    repository.Record(ValidIdentity(), AcceptedSample(77));
    ShutdownGlobalAdaptivePreviewRepository();  // final write without waiting for the debounce
    ASSERT_TRUE(fs::exists(file));

    // A later call creates a new repository that reads the file back.
    EXPECT_EQ(GlobalAdaptivePreviewRepository().Statistics(ValidIdentity()).p50_ms, 77.0);
    ShutdownGlobalAdaptivePreviewRepository();
    ShutdownGlobalAdaptivePreviewRepository();  // nothing left to shut down
    // Comes after the last shutdown, so no process-wide repository is left using the scratch
    // folder when the test removes its directory source.
    platform::SetDirectorySource(nullptr);
}

}  // namespace
}  // namespace velmora::inference
