#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PreviewTestSupport.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/PreviewProfileDatabaseInternal.h"
#include "tests/common/DiagnosticLogTail.h"
#include "tests/common/Eventually.h"
#include "tests/common/ProcessScratchHome.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using preview_testing::AcceptedSample;
using preview_testing::ScratchFolder;
using preview_testing::ValidIdentity;

const bool kScratchHome = (test_support::ProcessScratchHome(), true);

constexpr const char* kFallbackLine = "adaptive profile load fallback reason=";

using preview_testing::Names;
using preview_testing::ReadText;
using preview_testing::WriteText;

// A profile file of three samples, cut off in the middle as a full disk or a crash leaves it.
std::string CutShortProfileFile() {
    PreviewProfileDatabase database;
    PreviewProfileRecord record;
    record.identity = ValidIdentity();
    for (double ms : {100.0, 110.0, 120.0}) RecordPassivePreviewSample(record, AcceptedSample(ms));
    record.use_sequence = 1;
    database.profiles.push_back(record);
    database.next_use_sequence = 2;
    const std::string whole = SerializePreviewProfileDatabase(database);
    return whole.substr(0, whole.size() / 2);
}

// Every way the writer replaces the file: a debounced write after a sample, a flush, a reset and the
// final write at shut-down. Each keeps the damaged file beside the new one as "<file>.bad" and says
// why in one log line.
TEST(AdaptivePreviewRepositoryDamagedFile, EveryReplacementMovesTheDamagedFileAsideAndLogsWhy) {
    using Trigger = std::function<void(std::unique_ptr<AdaptivePreviewRepository>&)>;
    struct Case {
        const char* name;
        std::chrono::milliseconds debounce;
        Trigger replace;
        size_t samples;  // in the file that replaces the damaged one
    };
    const Case cases[] = {
        {"debounced write", 0ms,
         [](std::unique_ptr<AdaptivePreviewRepository>& repository) {
             repository->Record(ValidIdentity(), AcceptedSample(42));
             ASSERT_TRUE(test_support::Eventually([&] { return !repository->HasPendingPersistence(); }));
         },
         1},
        {"flush", 3600000ms,
         [](std::unique_ptr<AdaptivePreviewRepository>& repository) {
             repository->Record(ValidIdentity(), AcceptedSample(42));
             ASSERT_TRUE(repository->Flush().ok());
         },
         1},
        {"reset", 3600000ms,
         [](std::unique_ptr<AdaptivePreviewRepository>& repository) { ASSERT_TRUE(repository->Reset().ok()); }, 0},
        {"shut-down", 3600000ms,
         [](std::unique_ptr<AdaptivePreviewRepository>& repository) {
             repository->Record(ValidIdentity(), AcceptedSample(42));
             repository.reset();
         },
         1},
    };
    const std::string damaged = CutShortProfileFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const fs::path file = dir / "profiles.json";
        WriteText(file, damaged);
        auto repository = std::make_unique<AdaptivePreviewRepository>(file, nullptr, c.debounce);
        const Status load = repository->LoadStatus();
        ASSERT_EQ(load.code, StatusCode::InvalidArgument);
        ASSERT_EQ(load.message.rfind("Adaptive profile file is invalid: ", 0), 0u) << load.message;
        test_support::DiagnosticLogTail log;

        c.replace(repository);
        repository.reset();

        EXPECT_EQ(ReadText(dir / "profiles.json.bad"), damaged) << "the damaged file is kept, byte for byte";
        PreviewProfileDatabase written;
        ASSERT_TRUE(ParsePreviewProfileDatabase(ReadText(file), written));
        size_t samples = 0;
        for (const PreviewProfileRecord& record : written.profiles) samples += record.samples.size();
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"profiles.json", "profiles.json.bad"}));
        EXPECT_EQ(log.Lines(kFallbackLine), std::vector<std::string>{kFallbackLine + load.message});
    }
}

// When the damaged file cannot be moved aside it is not replaced either: the write fails, says so,
// and leaves the file as it was; nothing is logged as replaced.
TEST(AdaptivePreviewRepositoryDamagedFile, AFileThatCannotBeMovedAsideIsNotReplaced) {
    ScratchFolder dir;
    const fs::path file = dir / "profiles.json";
    const std::string damaged = CutShortProfileFile();
    WriteText(file, damaged);
    fs::create_directories(dir / "profiles.json.bad" / "occupied");  // a rename cannot replace a full folder
    AdaptivePreviewRepository repository(file, nullptr, 0ms);
    test_support::DiagnosticLogTail log;
    repository.Record(ValidIdentity(), AcceptedSample(42));
    const Status flushed = repository.Flush();
    EXPECT_EQ(flushed.code, StatusCode::Internal);
    EXPECT_EQ(flushed.message, "Cannot move the damaged adaptive profile file aside");
    EXPECT_TRUE(repository.HasPendingPersistence());
    EXPECT_EQ(ReadText(file), damaged);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"profiles.json", "profiles.json.bad"}));
    EXPECT_TRUE(log.Lines(kFallbackLine).empty());
}

}  // namespace
}  // namespace velmora::inference
