/*
 * Drives a log against real files and compares the bytes on disk and the counters with worked-out
 * values. Callers queue lines and a writer thread stores them, so a test calls Shutdown or
 * Finalize before it reads the file, or waits on the counters with Eventually. Finalize leaves the
 * log stopped until Restart, while Shutdown on a log object lets the next line open the file
 * again. Injected path and clock functions let the tests count open attempts, move time by hand
 * and hold the writer at a known record.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/DiagnosticLog.h"
#include "platform/UserDirectories.h"
#include "tests/diagnostics/LogFileTestSupport.h"

namespace velmora {
namespace {

using test_support::Eventually;
using testing::FixedPath;
using testing::MakeScratchFolder;
using testing::ReadFile;
using testing::SplitLines;

// 30 bytes long with both newlines, so a cut line keeps 262,114 bytes of text and the whole record
// comes to 262,144.
const std::string kMarker = "\n[diagnostic chunk truncated]\n";

std::string StatusLine(std::uint64_t overflow, std::uint64_t dropped, std::uint64_t lost) {
    return "diagnostic queue status overflow_records=" + std::to_string(overflow) +
           " dropped_nonterminal_records=" + std::to_string(dropped) + " lost_terminal_records=" + std::to_string(lost);
}

TEST(DiagnosticLog, StoresLinesWithinTheChunkBound) {
    const auto folder = MakeScratchFolder("log-bound");
    const auto file = folder / "Velmora.log";
    // The arguments are the function that yields the file path, the retry interval in milliseconds
    // after a failed open, and a clock, left empty here.
    DiagnosticLog log(FixedPath(file), 5000, {});

    struct Case {
        const char* what;
        std::function<void()> write;
        std::string expected;
    };
    const std::string whole(262143, 'a');
    const std::string longer(262144, 'b');
    const std::string huge(600000, 'c');
    // Cutting this chunk loses its last two bytes, the "h" and the newline, and adds no marker,
    // unlike a cut line.
    const std::string chunkText = std::string(262140, 'd') + "\nefgh\n";  // 262,146 bytes
    const std::vector<Case> cases = {
        {"a line of 262,143 bytes is whole", [&] { log.WriteLine(whole); }, whole + "\n"},
        {"a line of 262,144 bytes is cut", [&] { log.WriteLine(longer); }, longer.substr(0, 262114) + kMarker},
        {"a terminal line is cut the same way", [&] { log.WriteTerminalLine(huge); }, huge.substr(0, 262114) + kMarker},
        {"an empty line is a lone newline", [&] { log.WriteLine(""); }, "\n"},
        {"an empty chunk is ignored", [&] { log.WriteChunk("", false); }, ""},
        {"a chunk is cut at 262,144 bytes", [&] { log.WriteChunk(chunkText, true); }, chunkText.substr(0, 262144)},
        {"embedded newlines are kept", [&] { log.WriteLine("one\ntwo"); }, "one\ntwo\n"},
    };
    // One log serves all cases: Shutdown writes out the queue and closes the file, so the next
    // case can remove it and have the log open a new one.
    for (const Case& c : cases) {
        std::filesystem::remove(file);
        c.write();
        log.Shutdown();
        EXPECT_EQ(ReadFile(file), c.expected) << c.what;
    }
}

// The order between threads is not predictable, so the check is made per thread: the file must
// show each thread's indexes rising without gaps. The 3,200 records stay below the queue limits,
// so no overflow can explain a missing line.
TEST(DiagnosticLog, LinesFromManyThreadsLandWholeAndInOrder) {
    const auto folder = MakeScratchFolder("log-threads");
    const auto file = folder / "Velmora.log";
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    {
        DiagnosticLog log(FixedPath(file), 5000, {});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                const std::string padding(static_cast<size_t>(t) * 37, 'x');
                for (int n = 0; n < kLines; ++n) {
                    const std::string line =
                        "thread t=" + std::to_string(t) + " n=" + std::to_string(n) + " pad=" + padding;
                    // Every 50th line is terminal, 8 per thread, which shows that both kinds keep
                    // one order: a terminal line does not overtake ordinary lines queued before
                    // it.
                    if (n % 50 == 49) {
                        log.WriteTerminalLine(line);
                    } else {
                        log.WriteLine(line);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        log.Finalize();
        const DiagnosticLogStatistics stats = log.Statistics();
        EXPECT_EQ(stats.acceptedRecords, static_cast<std::uint64_t>(kThreads * kLines));
        EXPECT_EQ(stats.writtenRecords, stats.acceptedRecords);
        EXPECT_EQ(stats.overflowRecords, 0u);
        EXPECT_EQ(stats.highestWrittenSequence, static_cast<std::uint64_t>(kThreads * kLines));
    }
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : SplitLines(ReadFile(file))) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread t=%d n=%d", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "thread t=" + std::to_string(t) + " n=" + std::to_string(n) +
                            " pad=" + std::string(static_cast<size_t>(t) * 37, 'x'));
        EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
        next[t] = n + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLines) << "thread " << t;
    }
}

// Holds the writer on its first record, fills the queue behind it, and returns the file.
struct QueueCase {
    const char* what;
    // Without the newline, which adds one byte to the stored record: 65,535 gives records of
    // 65,536 bytes.
    size_t lineBytes;
    int ordinary;  // ordinary lines offered while the writer is held
    int terminal;  // then terminal lines
    // Leaves out the record the writer already holds, which is no longer in the queue.
    std::uint64_t expectedQueued;
    // A record counts once in overflow and once as dropped or lost, so overflow is the sum of the
    // other two.
    std::uint64_t overflow, dropped, lost;
    int firstOrdinaryKept;  // index of the first ordinary line that reaches the file
    int ordinaryKept;
    int firstTerminalKept;
    int terminalKept;
};

TEST(DiagnosticLog, QueueAdmissionAndEvictionWhileTheWriterIsHeld) {
    const std::vector<QueueCase> cases = {
        // 4,032 ordinary records fit, the next is lost; 64 terminal records fill the queue to 4,096,
        // the next one evicts the oldest ordinary record.
        {"record limits", 10, 4033, 65, 4096, 2, 2, 0, 1, 4031, 0, 65},
        // 65,536-byte records: 56 ordinary ones fill 3.5 MiB; 8 terminal ones fill 4 MiB, the ninth
        // evicts the oldest ordinary record.
        {"byte limits", 65535, 57, 9, 64, 2, 2, 0, 1, 55, 0, 9},
        // Only terminal records: the 4,097th evicts the oldest terminal one.
        {"terminal evicts terminal", 10, 0, 4097, 4096, 1, 0, 1, 0, 0, 1, 4096},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = MakeScratchFolder("log-queue");
        const auto file = folder / "Velmora.log";
        // Declared before the log so that it outlives it: the log's writer calls the gate's
        // function, which is passed in place of a clock.
        testing::WriterGate gate;
        DiagnosticLog log(FixedPath(file), 5000, gate.Function());
        gate.Close();
        log.WriteLine("held");
        // Without this wait "held" might still sit in the queue while it is being filled, and the
        // expected counts would no longer hold.
        gate.WaitUntilHeld();

        auto line = [&](const char* kind, int index) {
            std::string text = std::string(kind) + " " + std::to_string(index) + " ";
            // Pads or cuts to the exact size. At 10 bytes the longest start, such as "o 4032 ",
            // takes 7, so the index survives and each line stays unique.
            text.resize(c.lineBytes, '.');
            return text;
        };
        for (int i = 0; i < c.ordinary; ++i) log.WriteLine(line("o", i));
        for (int i = 0; i < c.terminal; ++i) log.WriteTerminalLine(line("t", i));

        const DiagnosticLogStatistics held = log.Statistics();
        EXPECT_EQ(held.queuedRecords, c.expectedQueued);
        EXPECT_LE(held.queuedBytes, 4194304u);
        EXPECT_EQ(held.overflowRecords, c.overflow);
        EXPECT_EQ(held.droppedNonterminalRecords, c.dropped);
        EXPECT_EQ(held.lostTerminalRecords, c.lost);

        gate.Open();
        log.Finalize();

        // The losses happen after "held" has left the queue, so their status line follows it and
        // precedes the first queued record.
        std::vector<std::string> expected = {"held", StatusLine(c.overflow, c.dropped, c.lost)};
        for (int i = 0; i < c.ordinaryKept; ++i) expected.push_back(line("o", c.firstOrdinaryKept + i));
        for (int i = 0; i < c.terminalKept; ++i) expected.push_back(line("t", c.firstTerminalKept + i));
        const std::vector<std::string> lines = SplitLines(ReadFile(file));
        ASSERT_EQ(lines.size(), expected.size());
        EXPECT_TRUE(lines == expected);
        // One less because the status line is not counted as a written record. For the record
        // limits that gives 1 + 4,031 + 65 = 4,097.
        EXPECT_EQ(log.Statistics().writtenRecords, static_cast<std::uint64_t>(expected.size() - 1));
    }
}

TEST(DiagnosticLog, StatusLineOnlyAfterNewLossesWithCumulativeTotals) {
    const auto folder = MakeScratchFolder("log-status");
    const auto file = folder / "Velmora.log";
    testing::WriterGate gate;
    DiagnosticLog log(FixedPath(file), 5000, gate.Function());

    // Each call loses exactly one line: the first is with the writer, 4,032 of the 4,033 fill
    // lines fit and the last is refused. Shutdown then empties the queue but leaves the log usable
    // for the next round.
    auto overfill = [&](const std::string& first) {
        gate.Close();
        log.WriteLine(first);
        gate.WaitUntilHeld();
        for (int i = 0; i < 4033; ++i) log.WriteLine("fill");
        gate.Open();
        log.Shutdown();
    };
    overfill("first");
    // Nothing was lost since the last status line, so this record must go out without a new one.
    log.WriteLine("quiet");
    log.Shutdown();
    overfill("second");
    log.Finalize();

    std::vector<std::string> lines = SplitLines(ReadFile(file));
    std::vector<std::string> statusLines;
    std::vector<std::string> others;
    for (const std::string& line : lines) {
        if (line.rfind("diagnostic queue status", 0) == 0) {
            statusLines.push_back(line);
        } else if (line != "fill") {
            others.push_back(line);
        }
    }
    EXPECT_EQ(statusLines, (std::vector<std::string>{StatusLine(1, 1, 0), StatusLine(2, 2, 0)}));
    EXPECT_EQ(others, (std::vector<std::string>{"first", "quiet", "second"}));
    EXPECT_EQ(lines.size(), 3u + 2u + 4032u * 2u);
    // Each status line stands right before the first record written after the losses.
    EXPECT_EQ(lines[1], StatusLine(1, 1, 0));
}

TEST(DiagnosticLog, FailureLatchSkipsTheDiskForTheRetryInterval) {
    const auto folder = MakeScratchFolder("log-latch");
    testing::WriteFile(folder / "plain", "not a folder");
    testing::PathSwitch path(folder / "plain" / "Velmora.log");  // below a regular file
    testing::ManualClock clock;
    DiagnosticLog log(path.Function(), 5000, clock.Function());
    auto failed = [&] {
        const DiagnosticLogStatistics s = log.Statistics();
        return s.droppedNonterminalRecords + s.lostTerminalRecords;
    };

    log.WriteLine("a");
    log.WriteTerminalLine("b");
    log.WriteLine("c");
    // The clock may move only once the writer has dealt with all three lines; a late one would see
    // the new time and could cause an extra open.
    ASSERT_TRUE(Eventually([&] { return failed() == 3; }));
    EXPECT_EQ(path.Calls(), 1);  // one open attempt; the other two failed without touching the disk
    EXPECT_EQ(log.Statistics().lostTerminalRecords, 1u);

    clock.Advance(std::chrono::milliseconds(4999));
    log.WriteLine("d");
    ASSERT_TRUE(Eventually([&] { return failed() == 4; }));
    EXPECT_EQ(path.Calls(), 1);

    clock.Advance(std::chrono::milliseconds(1));
    log.WriteLine("e");
    ASSERT_TRUE(Eventually([&] { return failed() == 5; }));
    EXPECT_EQ(path.Calls(), 2);  // retried at the end of the interval, and failed again

    path.Set(folder / "logs" / "Velmora.log");
    // The path is good now, but the failure of "e" started a new interval, so this line is dropped
    // without asking for the path.
    log.WriteLine("f");
    ASSERT_TRUE(Eventually([&] { return failed() == 6; }));
    EXPECT_EQ(path.Calls(), 2);

    clock.Advance(std::chrono::milliseconds(5000));
    log.WriteLine("recovered");
    log.Finalize();
    // Lines a, c, d, e and f are the 5 dropped and b is the 1 lost. Overflow stays 0 because the
    // queue itself never ran full. The log has to create the logs folder on its own.
    EXPECT_EQ(ReadFile(folder / "logs" / "Velmora.log"), StatusLine(0, 5, 1) + "\nrecovered\n");
    EXPECT_EQ(log.Statistics().overflowRecords, 0u);
    EXPECT_EQ(log.Statistics().writtenRecords, 1u);
}

TEST(DiagnosticLog, AFolderAtTheLogPathFailsEveryOpenOncePerInterval) {
    const auto folder = MakeScratchFolder("log-folder");
    std::filesystem::create_directories(folder / "Velmora.log");
    testing::PathSwitch path(folder / "Velmora.log");
    testing::ManualClock clock;
    DiagnosticLog log(path.Function(), 5000, clock.Function());
    // In each round x tries to open and fails, and y fails on the latch, so the totals run 2, 4, 6
    // drops against 1, 2, 3 path calls.
    for (int round = 1; round <= 3; ++round) {
        log.WriteLine("x");
        log.WriteLine("y");
        ASSERT_TRUE(Eventually([&] { return log.Statistics().droppedNonterminalRecords == 2u * round; }));
        EXPECT_EQ(path.Calls(), round);
        clock.Advance(std::chrono::milliseconds(5000));
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder / "Velmora.log"));
}

TEST(DiagnosticLog, FinalizeDrainsDiscardsLaterLinesAndRestartContinues) {
    const auto folder = MakeScratchFolder("log-restart");
    const auto file = folder / "Velmora.log";
    DiagnosticLog log(FixedPath(file), 5000, {});
    for (int i = 0; i < 100; ++i) log.WriteLine("line " + std::to_string(i));
    log.Finalize();
    EXPECT_EQ(SplitLines(ReadFile(file)).size(), 100u);

    log.WriteLine("discarded");
    log.WriteTerminalLine("discarded too");
    DiagnosticLogStatistics stopped = log.Statistics();
    EXPECT_EQ(stopped.acceptedRecords, 100u);
    EXPECT_EQ(stopped.overflowRecords, 0u);
    EXPECT_EQ(stopped.droppedNonterminalRecords, 0u);

    log.Restart();
    log.Restart();  // a running log is left alone
    // Restart keeps the counters and the sequence, so this is record 101 and not record 1, and it
    // is appended to the same file.
    log.WriteTerminalLine("resumed");
    log.Finalize();
    const DiagnosticLogStatistics resumed = log.Statistics();
    EXPECT_EQ(resumed.acceptedRecords, 101u);
    EXPECT_EQ(resumed.lastTerminalSequence, 101u);
    EXPECT_EQ(resumed.highestWrittenSequence, 101u);
    const std::vector<std::string> lines = SplitLines(ReadFile(file));
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines.back(), "resumed");
}

TEST(DiagnosticLog, ShutdownClosesAndTheNextLineReopensWithoutRotationBlock) {
    const auto folder = MakeScratchFolder("log-shutdown");
    const auto file = folder / "Velmora.log";
    DiagnosticLog log(FixedPath(file), 5000, {});
    // The header must not appear in any file below, since opening a new or an existing file is not
    // a rotation.
    log.SetSessionHeader("session header");
    log.WriteLine("a");
    log.Shutdown();
    EXPECT_EQ(ReadFile(file), "a\n");
    std::filesystem::rename(file, folder / "moved.log");
    log.WriteLine("b");
    log.Shutdown();
    EXPECT_EQ(ReadFile(file), "b\n");
    EXPECT_EQ(ReadFile(folder / "moved.log"), "a\n");  // the first file was closed, not written on
    log.WriteLine("c");
    log.Shutdown();
    EXPECT_EQ(ReadFile(file), "b\nc\n");  // an existing file is continued
}

// The path function runs on the writer thread, so Finalize can be called from there. A thread
// cannot join itself, so that call has to return without waiting for its own end, and the record
// in hand must still be written.
TEST(DiagnosticLog, StopFromTheWriterThreadDetachesIt) {
    const auto folder = MakeScratchFolder("log-self-stop");
    const auto file = folder / "Velmora.log";
    // These three are captured by reference and used on the writer thread, so they are declared
    // before the log and outlive it.
    std::atomic<DiagnosticLog*> self{nullptr};
    std::atomic<int> opens{0};
    std::atomic<bool> stoppedItself{false};
    auto log = std::make_unique<DiagnosticLog>(
        [&]() -> std::filesystem::path {
            // Only the first open stops the log; the one after Restart goes straight to the file.
            if (opens++ == 0 && Eventually([&] { return self.load() != nullptr; })) {
                self.load()->Finalize();  // on the writer thread
                stoppedItself = true;
            }
            return file;
        },
        5000, DiagnosticLog::Clock());
    self = log.get();
    log->WriteLine("first");
    ASSERT_TRUE(Eventually([&] { return log->Statistics().writtenRecords == 1; }));
    ASSERT_TRUE(stoppedItself.load()) << "the writer thread stopped its own log before writing";
    log->Finalize();  // waits for the detached writer to finish
    EXPECT_EQ(ReadFile(file), "first\n");
    log->Restart();
    log->WriteLine("again");
    log.reset();  // destruction joins the new writer
    EXPECT_EQ(ReadFile(file), "first\nagain\n");
}

TEST(DiagnosticLog, SessionSettersNeverFailAndAnEmptyHeaderClears) {
    const auto folder = MakeScratchFolder("log-setters");
    const auto file = folder / "Velmora.log";
    // Eight bytes short of 8 MiB (8,388,608). The new line takes 18 bytes with its newline and
    // goes past that, so it ends up alone in a new file.
    testing::WriteFile(file, std::string(8388600, 'z'));
    DiagnosticLog log(FixedPath(file), 5000, {});
    log.SetSessionHeader("header");
    log.SetSessionBackend("cpu");
    log.SetSessionHeader("");
    log.WriteLine("crosses the limit");
    log.Finalize();
    EXPECT_EQ(ReadFile(file), "crosses the limit\n");  // no header: no rotation block
}

// The only test that touches the process-wide log; its file goes below a scratch folder.
TEST(GlobalDiagnosticLog, FreeFunctionsWriteToTheUserLogFile) {
    const auto folder = MakeScratchFolder("log-global");
    const std::map<std::string, std::string> environment = {{"HOME", (folder / "home").string()}};
    // Must be in place before the first line is written, or the file would not go below the
    // scratch folder. The map holds only HOME, so other variables read as unset and the path falls
    // back to .local/state.
    platform::SetDirectorySource(std::make_shared<platform::XdgDirectorySource>(
        [environment](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [] { return std::optional<std::string>(); }));
    const auto file = folder / "home/.local/state/Logs/Orrenby/Velmora/Velmora.log";

    RestartDiagnosticLog();  // running already: nothing changes
    SetDiagnosticLogSessionHeader("velmora session");
    SetDiagnosticLogSessionBackend("cpu");
    WriteDiagnosticLogLine("global line");
    WriteDiagnosticTerminalLine("global terminal");
    {
        // While the batch is open, ordinary lines are held back and terminal ones are not, so
        // "terminal first" lands ahead of the line written before it.
        ScopedDiagnosticBatch batch;
        WriteDiagnosticLogLine("batched on the global log");
        WriteDiagnosticTerminalLine("terminal first");
    }
    ShutdownDiagnosticLog();
    // Unlike Shutdown on a log object, the global shutdown stops the log until it is restarted, so
    // this line is discarded.
    WriteDiagnosticLogLine("after shutdown");
    RestartDiagnosticLog();
    WriteDiagnosticLogLine("after restart");
    ShutdownDiagnosticLog();
    platform::SetDirectorySource(nullptr);

    EXPECT_EQ(ReadFile(file),
              "global line\nglobal terminal\nterminal first\nbatched on the global log\nafter restart\n");
    EXPECT_EQ(GlobalDiagnosticLog().Statistics().overflowRecords, 0u);
}

}  // namespace
}  // namespace velmora
