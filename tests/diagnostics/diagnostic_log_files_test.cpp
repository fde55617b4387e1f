#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/DiagnosticLogImplInternal.h"
#include "tests/diagnostics/LogFileTestSupport.h"

namespace velmora {
namespace {

using testing::FixedPath;
using testing::MakeScratchFolder;
using testing::ReadFile;
using testing::WriteFile;

constexpr std::uint64_t kLimit = 8388608;
const std::string kBanner = "diagnostic log rotated; session header follows\n";

std::filesystem::path Generation(const std::filesystem::path& file, int n) {
    return std::filesystem::path(file.native() + "." + std::to_string(n));
}

// Text of whole lines, each `lineLength` bytes with its newline, at least `bytes` long.
std::string NumberedLines(std::uint64_t bytes, size_t lineLength, char fill) {
    std::string text;
    text.reserve(bytes + lineLength);
    for (int i = 0; text.size() < bytes; ++i) {
        std::string line = std::to_string(i) + " ";
        line.resize(lineLength - 1, fill);
        text += line;
        text += '\n';
    }
    return text;
}

// What a trim keeps: the last 8 MiB, starting after the first newline in them.
std::string ExpectedTail(const std::string& text) {
    if (text.size() <= kLimit) return text;
    const std::string last = text.substr(text.size() - kLimit);
    const size_t newline = last.find('\n');
    return newline == std::string::npos ? std::string() : last.substr(newline + 1);
}

std::vector<std::string> PartialFilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".partial-") != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST(DiagnosticLogFiles, RotationShiftsGenerationsAndStartsWithTheRotationBlock) {
    const auto folder = MakeScratchFolder("files-rotate");
    const auto file = folder / "Velmora.log";
    WriteFile(file, std::string(kLimit - 100, 'a') + "\n");
    WriteFile(Generation(file, 1), "generation one\n");
    WriteFile(Generation(file, 2), "generation two\n");
    WriteFile(Generation(file, 3), "generation three\n");

    DiagnosticLog log(FixedPath(file), 5000, {});
    log.SetSessionHeader("velmora session build=1");
    for (const char* backend : {"A", "B", "A", "C"}) log.SetSessionBackend(backend);
    log.WriteLine("fits");  // 5 bytes: still within the limit
    log.WriteLine(std::string(200, 'n'));
    log.Finalize();

    EXPECT_EQ(std::filesystem::file_size(Generation(file, 1)), kLimit - 100 + 1 + 5);
    EXPECT_EQ(ReadFile(Generation(file, 2)), "generation one\n");
    EXPECT_EQ(ReadFile(Generation(file, 3)), "generation two\n");
    EXPECT_FALSE(std::filesystem::exists(Generation(file, 4)));
    EXPECT_EQ(ReadFile(file),
              kBanner + "velmora session build=1\nsession B\nsession A\nsession C\n" + std::string(200, 'n') + "\n");
}

TEST(DiagnosticLogFiles, RotationBlockRules) {
    struct Case {
        const char* what;
        std::string header;
        std::vector<std::string> backends;
        std::string expectedTop;
    };
    const std::string longHeader(5000, 'h');
    const std::vector<Case> cases = {
        {"no header: no block", "", {"A"}, ""},
        {"header gets its newline", "header", {}, kBanner + "header\n"},
        {"CR and LF in a backend become blanks",
         "header\n",
         {"cpu\r\nfallback"},
         kBanner + "header\nsession cpu  fallback\n"},
        {"a long header leaves no room for backends", longHeader, {"A"}, kBanner + longHeader.substr(0, 4095) + "\n"},
        // 47 + 3,000 + the first backend line (8 + 1,024 + 1) fits in 4,096; the second does not,
        // the short third still does.
        {"backend lines that do not fit are skipped",
         std::string(2999, 'x'),
         {std::string(1100, 'l'), std::string(1024, 'm'), "short"},
         kBanner + std::string(2999, 'x') + "\nsession " + std::string(1024, 'l') + "\nsession short\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = MakeScratchFolder("files-block");
        const auto file = folder / "Velmora.log";
        WriteFile(file, std::string(kLimit, 'a'));
        DiagnosticLog log(FixedPath(file), 5000, {});
        log.SetSessionHeader(c.header);
        for (const std::string& backend : c.backends) log.SetSessionBackend(backend);
        log.WriteLine("first line");
        log.Finalize();
        EXPECT_EQ(ReadFile(file), c.expectedTop + "first line\n");
    }
}

TEST(DiagnosticLogFiles, NoFileGrowsBeyondTheLimit) {
    const auto folder = MakeScratchFolder("files-limit");
    const auto file = folder / "Velmora.log";
    DiagnosticLog log(FixedPath(file), 5000, {});
    log.SetSessionHeader("header");
    const std::string line(262143, 'w');  // full 256 KiB chunks
    for (int i = 0; i < 72; ++i) {        // 18 MiB: two rotations
        log.WriteLine(line);
        // Paced: the queue holds only 3.5 MiB of ordinary text.
        ASSERT_TRUE(test_support::Eventually(
            [&] { return log.Statistics().writtenRecords == static_cast<std::uint64_t>(i + 1); }));
    }
    log.Finalize();
    EXPECT_EQ(log.Statistics().writtenRecords, 72u);
    std::uint64_t total = 0;
    for (int n = 0; n <= 3; ++n) {
        const auto path = n == 0 ? file : Generation(file, n);
        if (!std::filesystem::exists(path)) continue;
        EXPECT_LE(std::filesystem::file_size(path), kLimit) << path;
        total += std::filesystem::file_size(path);
    }
    EXPECT_TRUE(std::filesystem::exists(Generation(file, 2)));
    EXPECT_FALSE(std::filesystem::exists(Generation(file, 3)));
    const std::uint64_t block = kBanner.size() + 7;
    EXPECT_EQ(total, 72u * 262144u + 2 * block);
}

TEST(DiagnosticLogFiles, OversizeFilesFoundAtOpenAreTrimmedAtALineStart) {
    const auto folder = MakeScratchFolder("files-trim");
    const auto file = folder / "Velmora.log";
    const std::string active = NumberedLines(kLimit + 500000, 1000, 'a');
    const std::string second = NumberedLines(kLimit + 12345, 777, 'b');
    const std::string oldFirst = "old generation one\n";
    WriteFile(file, active);
    WriteFile(Generation(file, 1), oldFirst);
    WriteFile(Generation(file, 2), second);
    WriteFile(Generation(file, 3), std::string(kLimit + 10, 'c'));  // no newline in its tail

    DiagnosticLog log(FixedPath(file), 5000, {});
    log.SetSessionHeader("header");  // opening writes no rotation block
    log.WriteLine("fresh");
    log.Finalize();

    EXPECT_EQ(ReadFile(file), "fresh\n");
    const std::string trimmed = ReadFile(Generation(file, 1));
    EXPECT_EQ(trimmed, ExpectedTail(active));
    EXPECT_LE(trimmed.size(), kLimit);
    EXPECT_EQ(trimmed.substr(0, trimmed.find(' ')), std::to_string((active.size() - trimmed.size()) / 1000));
    EXPECT_EQ(ReadFile(Generation(file, 2)), oldFirst);  // shifted up by the preservation
    // The old generation 2 became 3 (and was trimmed there); the untrimmable old 3 was discarded.
    EXPECT_EQ(ReadFile(Generation(file, 3)), ExpectedTail(second));
    EXPECT_TRUE(PartialFilesIn(folder).empty());
}

TEST(DiagnosticLogFiles, OversizeGenerationsAreTrimmedInPlaceOrRemoved) {
    const auto folder = MakeScratchFolder("files-generations");
    const auto file = folder / "Velmora.log";
    const std::string second = NumberedLines(kLimit + 4096, 4096, 's');
    WriteFile(file, "active\n");
    WriteFile(Generation(file, 2), second);
    WriteFile(Generation(file, 3), std::string(kLimit + 1, 'z'));

    DiagnosticLog log(FixedPath(file), 5000, {});
    log.WriteLine("more");
    log.Finalize();

    EXPECT_EQ(ReadFile(file), "active\nmore\n");
    EXPECT_FALSE(std::filesystem::exists(Generation(file, 1)));
    EXPECT_EQ(ReadFile(Generation(file, 2)), ExpectedTail(second));
    EXPECT_FALSE(std::filesystem::exists(Generation(file, 3)));
}

TEST(DiagnosticLogFiles, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    const auto folder = MakeScratchFolder("files-planted");
    const auto file = folder / "Velmora.log";
    const auto victim = folder / "victim.txt";
    WriteFile(victim, "must stay\n");
    const std::string second = NumberedLines(kLimit + 100, 100, 'p');
    WriteFile(file, "active\n");
    WriteFile(Generation(file, 2), second);
    // The temporary file is named after its destination, the process id and a process-wide counter;
    // plant a link for each counter value this test program can reach.
    const std::string prefix = Generation(file, 2).native() + ".partial-" + std::to_string(::getpid()) + "-";
    for (int n = 1; n <= 200; ++n) {
        std::filesystem::create_symlink(victim, prefix + std::to_string(n));
    }

    DiagnosticLog log(FixedPath(file), 5000, {});
    log.WriteLine("more");
    log.Finalize();

    EXPECT_EQ(ReadFile(victim), "must stay\n");
    EXPECT_EQ(ReadFile(Generation(file, 2)), ExpectedTail(second));
    EXPECT_EQ(std::filesystem::status(Generation(file, 2)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(PartialFilesIn(folder).size(), 199u);  // exactly one planted name was used
}

// A link at one of the log's names (planted by another program, or left by a restore), symbolic or
// a second name of another file, is not the log's: its target is never written, trimmed or read,
// and the log goes on in a file of its own.
TEST(DiagnosticLogFiles, ALinkAtALogNameIsReplacedAndItsTargetUntouched) {
    struct Case {
        const char* what;
        int generation;             // the name the link takes: 0 the active log, n its generation n
        std::uint64_t targetBytes;  // 0: a dangling link
        bool hard;                  // a hard link: the target's second name
    };
    const std::vector<Case> cases = {
        {"active log linked to a small file", 0, 100, false},
        {"active log linked to an oversize file", 0, kLimit + 4096, false},
        {"dangling link at the active log", 0, 0, false},
        {"generation 1 linked to an oversize file", 1, kLimit + 4096, false},
        {"dangling link at generation 2", 2, 0, false},
        {"active log a hard link to a small file", 0, 100, true},
        {"active log a hard link to an oversize file", 0, kLimit + 4096, true},
        {"generation 1 a hard link to an oversize file", 1, kLimit + 4096, true},
        {"generation 3 a hard link to a small file", 3, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = MakeScratchFolder("files-link");
        const auto file = folder / "Velmora.log";
        const auto target = folder / "elsewhere" / "target.txt";
        std::filesystem::create_directories(target.parent_path());
        const std::string targetText = NumberedLines(c.targetBytes, 64, 't');
        if (c.targetBytes > 0) WriteFile(target, targetText);
        const auto linkName = c.generation == 0 ? file : Generation(file, c.generation);
        if (c.hard) {
            std::filesystem::create_hard_link(target, linkName);
        } else {
            std::filesystem::create_symlink(target, linkName);
        }
        if (c.generation != 0) WriteFile(file, "active\n");

        DiagnosticLog log(FixedPath(file), 5000, {});
        log.WriteLine("ours");
        log.Finalize();

        if (c.targetBytes > 0) {
            EXPECT_EQ(ReadFile(target), targetText);
            EXPECT_EQ(std::filesystem::hard_link_count(target), 1u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
        EXPECT_FALSE(std::filesystem::is_symlink(linkName));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
        EXPECT_EQ(ReadFile(file), c.generation == 0 ? std::string("ours\n") : std::string("active\nours\n"));
        for (int n = 1; n <= 3; ++n) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Generation(file, n)))) << n;
        }
        EXPECT_EQ(log.Statistics().droppedNonterminalRecords, 0u);
    }
}

// A link made at the active name after the names were checked, just before the log opens it (at
// the first open, or at the reopen of a rotation), is never written through, nor cut by the
// rotation's truncation: that chunk is lost, and the next open after the retry interval replaces
// the link and goes on in a file of the log's own.
TEST(DiagnosticLogFiles, ALinkPlantedBetweenTheCheckAndTheOpenIsNotWrittenThrough) {
    struct Case {
        const char* what;
        bool hard;
        bool atRotation;  // planted at the rotation's reopen; else at the first open
    };
    const std::vector<Case> cases = {
        {"symbolic link at the first open", false, false},
        {"hard link at the first open", true, false},
        {"symbolic link at the rotation", false, true},
        {"hard link at the rotation", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = MakeScratchFolder("files-planted-at-open");
        const auto file = folder / "Velmora.log";
        const auto victim = folder / "elsewhere" / "victim.txt";
        std::filesystem::create_directories(victim.parent_path());
        WriteFile(victim, "must stay\n");
        const std::string old = c.atRotation ? std::string(kLimit - 100, 'o') + "\n" : std::string();
        if (c.atRotation) WriteFile(file, old);

        int opens = 0;
        struct ClearObserver {
            ~ClearObserver() { SetLogFileOpenObserverForTesting({}); }
        } clearObserver;
        SetLogFileOpenObserverForTesting([&](const std::filesystem::path& name) {
            if (name != file || ++opens != (c.atRotation ? 2 : 1)) return;
            std::filesystem::remove(name);
            if (c.hard) {
                std::filesystem::create_hard_link(victim, name);
            } else {
                std::filesystem::create_symlink(victim, name);
            }
        });
        testing::ManualClock clock;
        DiagnosticLog log(FixedPath(file), 5000, clock.Function());
        log.WriteLine(std::string(200, 'x'));  // more than the rotation case's file has room for
        ASSERT_TRUE(test_support::Eventually([&] {
            const DiagnosticLogStatistics now = log.Statistics();
            return now.writtenRecords + now.droppedNonterminalRecords == 1;
        }));
        EXPECT_EQ(log.Statistics().droppedNonterminalRecords, 1u);
        EXPECT_EQ(ReadFile(victim), "must stay\n");

        clock.Advance(std::chrono::milliseconds(5001));
        log.WriteLine("after");
        log.Finalize();

        EXPECT_EQ(ReadFile(victim), "must stay\n");
        EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        const std::string text = ReadFile(file);
        EXPECT_EQ(text.find(std::string(200, 'x')), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 6), "after\n");
        if (c.atRotation) {
            EXPECT_EQ(ReadFile(Generation(file, 1)), old);  // preserved before the reopen
        }
        EXPECT_EQ(log.Statistics().writtenRecords, 1u);
    }
}

TEST(DiagnosticLogFiles, AGenerationThatIsNotARegularFileFailsTheOpen) {
    const auto folder = MakeScratchFolder("files-not-regular");
    const auto file = folder / "Velmora.log";
    std::filesystem::create_directories(Generation(file, 2));
    testing::PathSwitch path(file);
    DiagnosticLog log(path.Function(), 5000, {});
    log.WriteLine("lost");
    log.Finalize();
    EXPECT_EQ(log.Statistics().droppedNonterminalRecords, 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace velmora
