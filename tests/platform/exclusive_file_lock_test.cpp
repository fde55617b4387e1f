#include "tests/common/TestPaths.h"
#include "platform/ExclusiveFileLock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

constexpr FileLockTiming kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(20)};

fs::path ScratchFolder() {
    fs::create_directories(VELMORA_TEST_TMP_DIR);
    std::string pattern = std::string(VELMORA_TEST_TMP_DIR) + "/file-lock-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

TEST(ExclusiveFileLock, OneHolderAtATimeAndReleasedOnDestruction) {
    const fs::path folder = ScratchFolder();
    ASSERT_FALSE(folder.empty());
    const fs::path lockPath = CompanionLockPath(folder / "store.json");
    EXPECT_EQ(lockPath, folder / "store.json.lock");

    auto holder = std::make_unique<ExclusiveFileLock>();
    ASSERT_EQ(holder->Acquire(lockPath, kQuick), FileLockResult::Acquired);
    EXPECT_TRUE(holder->Held());
    EXPECT_TRUE(fs::is_regular_file(lockPath));

    // A second open of the lock file waits for the holder: locks of one process conflict too.
    struct Case {
        const char* what;
        CancelCallback cancel;
        FileLockResult expected;
    };
    const Case cases[] = {
        {"no cancel: gives up after the timeout", {}, FileLockResult::TimedOut},
        {"cancel asked: stops waiting", [] { return true; }, FileLockResult::Cancelled},
    };
    for (const Case& c : cases) {
        ExclusiveFileLock waiter;
        EXPECT_EQ(waiter.Acquire(lockPath, kQuick, c.cancel), c.expected) << c.what;
        EXPECT_FALSE(waiter.Held()) << c.what;
    }

    holder.reset();
    ExclusiveFileLock next;
    EXPECT_EQ(next.Acquire(lockPath, kQuick), FileLockResult::Acquired);
    EXPECT_TRUE(fs::exists(lockPath)) << "the lock file stays for the next writer";

    ExclusiveFileLock nowhere;
    EXPECT_EQ(nowhere.Acquire(folder / "missing" / "store.json.lock", kQuick), FileLockResult::Failed);
    EXPECT_FALSE(nowhere.Held());

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace velmora::platform
