/*
 * Checks how scoped batches gather a thread's log lines and hand them to the log as few,
 * contiguous records. Lines written through the log or through the batch object land in the same
 * buffer, which is handed over when the outermost batch closes or a chunk fills up. The tests read
 * the file for order and content, and the statistics for how many records the lines became.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/ScopedDiagnosticBatchInternal.h"
#include "tests/diagnostics/LogFileTestSupport.h"

namespace velmora {
namespace {

using test_support::Eventually;
using testing::FixedPath;
using testing::MakeScratchFolder;
using testing::ReadFile;
using testing::SplitLines;

// Thirty bytes with both newlines; the trailing one lets the next line start cleanly after a cut.
const std::string kMarker = "\n[diagnostic chunk truncated]\n";

class BatchTest : public ::testing::Test {
protected:
    BatchTest()
        : folder_(MakeScratchFolder("batch")), file_(folder_ / "Velmora.log"), log_(FixedPath(file_), 5000, {}) {}

    // Shutdown comes first so that queued records are in the file before it is read. It does not
    // end the log: the first test calls it inside a batch and later lines still arrive.
    std::string Flushed() {
        log_.Shutdown();
        return ReadFile(file_);
    }

    // Declaration order matters: the file path is built from the folder, and the log from the file
    // path.
    std::filesystem::path folder_;
    std::filesystem::path file_;
    DiagnosticLog log_;
};

TEST_F(BatchTest, LinesWaitForTheOutermostBatchAndTerminalLinesGoFirst) {
    {
        ScopedDiagnosticBatch outer(&log_);
        log_.WriteLine("one");
        {
            ScopedDiagnosticBatch inner(&log_);
            inner.WriteLine("two");
            log_.WriteTerminalLine("summary");
        }
        EXPECT_EQ(Flushed(), "summary\n");  // the inner batch handed over nothing
        EXPECT_EQ(log_.Statistics().acceptedRecords, 1u);
        outer.WriteLine("three");
    }
    EXPECT_EQ(Flushed(), "summary\none\ntwo\nthree\n");
    EXPECT_EQ(log_.Statistics().acceptedRecords, 2u);  // the three lines were one record
}

TEST_F(BatchTest, AnEmptyBatchQueuesNothing) {
    { ScopedDiagnosticBatch batch(&log_); }
    {
        ScopedDiagnosticBatch inert(nullptr);
        inert.WriteLine("goes nowhere");
    }
    EXPECT_EQ(log_.Statistics().acceptedRecords, 0u);
}

TEST_F(BatchTest, ALongLineEndsItsOwnChunk) {
    const std::string huge(300000, 'h');
    {
        ScopedDiagnosticBatch batch(&log_);
        log_.WriteLine("before");
        log_.WriteLine(huge);
        log_.WriteLine("after");
        // "before" and the cut line are handed over at once; "after" waits for the batch.
        ASSERT_TRUE(Eventually([&] { return log_.Statistics().writtenRecords == 2; }));
    }
    // The cut keeps 262,114 bytes of the line, which with the 30-byte marker fill one chunk of
    // 262,144.
    EXPECT_EQ(Flushed(), "before\n" + huge.substr(0, 262114) + kMarker + "after\n");
    EXPECT_EQ(log_.Statistics().acceptedRecords, 3u);
}

TEST_F(BatchTest, AFullBufferIsHandedOverInWholeLines) {
    // 1,000-byte lines: 262 fit in one 262,144-byte chunk (262,000 bytes), the 263rd starts the next.
    const int kLines = 600;
    std::vector<std::string> written;
    {
        ScopedDiagnosticBatch batch(&log_);
        for (int i = 0; i < kLines; ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            // One byte short of 1,000, leaving room for the newline the log adds.
            line.resize(999, '-');
            written.push_back(line);
            log_.WriteLine(line);
        }
    }
    EXPECT_EQ(SplitLines(Flushed()), written);
    EXPECT_EQ(log_.Statistics().acceptedRecords, 3u);  // 262 + 262 + 76 lines
}

TEST_F(BatchTest, AChunkOfExactly256KiBIsHandedOverAtOnce) {
    ScopedDiagnosticBatch batch(&log_);
    log_.WriteLine(std::string(131071, 'a'));
    log_.WriteLine(std::string(131071, 'b'));  // together exactly 262,144 bytes with their newlines
    ASSERT_TRUE(Eventually([&] { return log_.Statistics().writtenRecords == 1; }));
    log_.WriteLine("later");
    // The batch is still open, so "later" is gathered and the count stays at the one full chunk.
    EXPECT_EQ(log_.Statistics().acceptedRecords, 1u);
}

TEST_F(BatchTest, OtherThreadsAndOtherLogsAreNotGathered) {
    const auto otherFile = folder_ / "other.log";
    DiagnosticLog other(FixedPath(otherFile), 5000, {});
    {
        ScopedDiagnosticBatch mine(&log_);
        ScopedDiagnosticBatch theirs(&other);
        log_.WriteLine("mine 1");
        other.WriteLine("theirs 1");
        // Gathering belongs to the thread that opened the batch, so this line is queued at once
        // and reaches the file before "mine 1", which was written earlier.
        std::thread([&] { log_.WriteLine("another thread"); }).join();
        ASSERT_TRUE(Eventually([&] { return log_.Statistics().writtenRecords == 1; }));
        log_.WriteLine("mine 2");
        EXPECT_EQ(other.Statistics().acceptedRecords, 0u);
    }
    EXPECT_EQ(Flushed(), "another thread\nmine 1\nmine 2\n");
    other.Shutdown();
    EXPECT_EQ(ReadFile(otherFile), "theirs 1\n");
}

TEST_F(BatchTest, ConcurrentBatchesStayContiguous) {
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            ScopedDiagnosticBatch batch(&log_);
            for (int n = 0; n < kLines; ++n) {
                // A batch holds 200 lines of at most 17 bytes with the newline, about 3,400 bytes,
                // far below a chunk; each thread's lines therefore stay one record.
                log_.WriteLine("batch " + std::to_string(t) + " line " + std::to_string(n));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> lines = SplitLines(Flushed());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (size_t block = 0; block < lines.size(); block += kLines) {
        // Batches may close in any order, so each block of 200 takes its expected prefix from its
        // own first line. The size assertion above keeps the indexing in range.
        const std::string prefix = lines[block].substr(0, lines[block].find(" line "));
        for (int n = 0; n < kLines; ++n) {
            EXPECT_EQ(lines[block + n], prefix + " line " + std::to_string(n));
        }
    }
    EXPECT_EQ(log_.Statistics().acceptedRecords, static_cast<std::uint64_t>(kThreads));
}

TEST_F(BatchTest, LinesOfABatchThatClosesAfterTheStopAreDiscardedUncounted) {
    {
        ScopedDiagnosticBatch batch(&log_);
        log_.WriteLine("gathered");
        // Finalize runs while the line is still gathered, so the batch closes onto a log that has
        // already stopped, and the line counts neither as accepted nor as overflow.
        log_.Finalize();
    }
    const DiagnosticLogStatistics stats = log_.Statistics();
    EXPECT_EQ(stats.acceptedRecords, 0u);
    EXPECT_EQ(stats.overflowRecords, 0u);
    // ReadFile also gives an empty string for a file that does not exist, so this holds whether or
    // not the log created one.
    EXPECT_EQ(ReadFile(file_), "");
}

}  // namespace
}  // namespace velmora
