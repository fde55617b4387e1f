/*
 * Takes file locks in scratch folders and checks who gets them, what happens to those who do not,
 * and which paths are refused. One test keeps a holder alive while others time out or are
 * cancelled, then destroys it and locks again. Another puts links, a folder and a FIFO where the
 * lock file should be. The last one replaces the file under a held lock, which the lock has to
 * notice.
 */
#include "tests/common/TestPaths.h"
#include "platform/ExclusiveFileLock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Both times are a few milliseconds, so the case that has to run into its timeout ends quickly.
constexpr FileLockTiming kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(20)};

fs::path ScratchFolder() {
    fs::create_directories(VELMORA_TEST_TMP_DIR);
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
    // holds the real folder name. On failure the result is an empty path, which the tests check
    // before they build other paths on it.
    std::string pattern = std::string(VELMORA_TEST_TMP_DIR) + "/file-lock-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

TEST(ExclusiveFileLock, OneHolderAtATimeAndReleasedOnDestruction) {
    const fs::path folder = ScratchFolder();
    ASSERT_FALSE(folder.empty());
    const fs::path lockPath = CompanionLockPath(folder / "store.json");
    EXPECT_EQ(lockPath, folder / "store.json.lock");

    // Held through a pointer so that the test can destroy the lock partway through and see the
    // release.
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

    // No unlock call is made: destroying the holder has to be enough for the next Acquire on the
    // same path to succeed.
    holder.reset();
    ExclusiveFileLock next;
    EXPECT_EQ(next.Acquire(lockPath, kQuick), FileLockResult::Acquired);
    EXPECT_TRUE(fs::exists(lockPath)) << "the lock file stays for the next writer";

    ExclusiveFileLock nowhere;
    // With its parent folder missing, the lock file cannot be made. That is reported as Failed,
    // not as a wait that timed out.
    EXPECT_EQ(nowhere.Acquire(folder / "missing" / "store.json.lock", kQuick), FileLockResult::Failed);
    EXPECT_FALSE(nowhere.Held());

    // The overload taking an error code does not throw, so trouble while cleaning up does not fail
    // the test.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(ExclusiveFileLock, RefusesALockPathThatIsALinkOrNotARegularFile) {
    const fs::path folder = ScratchFolder();
    ASSERT_FALSE(folder.empty());
    const fs::path elsewhere = folder / "elsewhere";
    std::ofstream(folder / "victim") << "kept";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    // A plain open of a FIFO can block until something opens the other end, so that case also
    // shows that Acquire comes back instead of hanging.
    const Case cases[] = {
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
        {"a link to a file", [&](const fs::path& at) { fs::create_symlink(folder / "victim", at); }},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        // The obstacle goes at the companion path itself, such as store0.json.lock, with a new
        // number for each case so that they do not meet.
        const fs::path lockPath = CompanionLockPath(folder / ("store" + std::to_string(index++) + ".json"));
        c.plant(lockPath);
        ExclusiveFileLock lock;
        EXPECT_EQ(lock.Acquire(lockPath, kQuick), FileLockResult::Failed) << c.what;
        EXPECT_FALSE(lock.Held()) << c.what;
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << "no file is created where a link points";
    std::ifstream victim(folder / "victim");
    std::string text;
    victim >> text;
    EXPECT_EQ(text, "kept");

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(ExclusiveFileLock, TellsWhetherTheHeldFileIsStillTheOneAtThePath) {
    const fs::path folder = ScratchFolder();
    ASSERT_FALSE(folder.empty());
    const fs::path lockPath = folder / "store.json.lock";
    ExclusiveFileLock lock;
    EXPECT_FALSE(lock.HoldsFileAt(lockPath)) << "not held yet";
    ASSERT_EQ(lock.Acquire(lockPath, kQuick), FileLockResult::Acquired);
    EXPECT_TRUE(lock.HoldsFileAt(lockPath));
    // Removed and made anew by another process: the lock held is on a file nobody else opens.
    fs::remove(lockPath);
    // The lock is still held here, but on a file that no longer has a name, so holding it keeps
    // out nobody who opens the path.
    EXPECT_FALSE(lock.HoldsFileAt(lockPath)) << "removed";
    // While the held lock keeps the old file open, its inode number cannot be reused, so the new
    // file at the same path can be told apart from it.
    std::ofstream(lockPath) << "";
    EXPECT_FALSE(lock.HoldsFileAt(lockPath)) << "another file at the path";

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace velmora::platform
