/*
 * Provokes file system faults around a durable write and checks what is left on disk afterwards.
 * Each replacement case prepares a target, runs a replacement and then compares the target, a
 * bystander file and finally the whole folder listing with what should be there. New files are
 * tried at names already taken by a file or a link. Temporary names are checked for length, for
 * uniqueness and for cuts that respect UTF-8.
 */
#include "platform/DurableFileWrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "tests/common/ScratchDirectory.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Runs the replacement in a child whose files may not grow past `limit` bytes, with SIGXFSZ ignored
// so that the write fails with EFBIG as on a full disk. The exit code says what the child saw: 0
// replaced, 1 refused with the reason "File too large", 2 refused for another reason.
int ReplaceUnderFileSizeLimit(const fs::path& target, const std::string& bytes, rlim_t limit) {
    // The size limit and the ignored signal apply to a whole process, and an ordinary process
    // cannot raise a lowered hard limit again, so they are set in a child that exits right after
    // its one write.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(3);
        const Status replaced = ReplaceFileDurably(target, bytes);
        ::_exit(replaced.ok() ? 0 : replaced.message == "File too large" ? 1 : 2);
    }
    int status = 0;
    // A failed fork is tested first because waitpid(-1) would wait for any child. The result -1
    // also covers a child ended by a signal, and 3 means the limit could not be set, so neither
    // can pass for the expected 1.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(DurableFileWrite, FileSystemFaultsNeverLeaveAPartFileOrWriteThroughALink) {
    const test_support::ScratchDirectory scratch("durable-write");
    const fs::path folder = scratch.path();
    const std::string oldText = "the old content\n";
    const std::string newText(4096, 'n');
    struct Case {
        const char* what;
        // Changes what stands at `target`, which holds oldText.
        std::function<void(const fs::path& target)> plant;
        std::function<Status(const fs::path& target)> replace;
        // True when the target must end up with newText, false when it must still hold oldText.
        bool replaced;
    };
    const auto plain = [&](const fs::path& target) { return ReplaceFileDurably(target, newText); };
    const Case cases[] = {
        {"a whole write replaces the file", [](const fs::path&) {}, plain, true},
        {"a full disk keeps the old file", [](const fs::path&) {},
         [&](const fs::path& target) {
             // Half of the 4096 bytes fit under the limit, so the failure comes partway through
             // the content rather than at the start.
             const int code = ReplaceUnderFileSizeLimit(target, newText, newText.size() / 2);
             EXPECT_EQ(code, 1) << "refused with the reason the write got";
             // The child's exit code becomes a Status again, so that the loop below can judge this
             // case like the others.
             return code == 0 ? Status::Success() : Status::Error(StatusCode::Internal, std::to_string(code));
         },
         false},
        {"a read-back that disagrees keeps the old file", [](const fs::path&) {},
         [&](const fs::path& target) {
             // The last argument judges the content. One that refuses whatever it is given forces
             // the mismatch without damaging a real file.
             return ReplaceFileDurably(target, newText, 0600, [](std::string_view) { return false; });
         },
         false},
        {"a link at the target is replaced, not written through",
         [&](const fs::path& target) {
             fs::remove(target);
             fs::create_symlink(folder / "victim", target);
         },
         plain, true},
    };
    std::ofstream(folder / "victim") << "victim";
    int index = 0;
    for (const Case& c : cases) {
        const fs::path target = folder / ("file" + std::to_string(index++));
        // The unnamed stream closes at the end of the statement, so the old text is in the file
        // before the case changes or replaces it.
        std::ofstream(target) << oldText;
        c.plant(target);
        const Status result = c.replace(target);
        EXPECT_EQ(result.ok(), c.replaced) << c.what << ": " << result.message;
        EXPECT_FALSE(fs::is_symlink(target)) << c.what;
        // FileText follows links, so the text alone could not tell a replaced link from one
        // written through. The link check above and the victim's text below settle that.
        EXPECT_EQ(FileText(target), c.replaced ? newText : oldText) << c.what;
        EXPECT_EQ(FileText(folder / "victim"), "victim") << c.what;
    }
    // The listing must be exactly the victim and one file per case, so a leftover under any name
    // makes the sets differ.
    std::set<std::string> expected{"victim"};
    for (int i = 0; i < index; ++i) expected.insert("file" + std::to_string(i));
    EXPECT_EQ(Names(folder), expected) << "no temporary file stays behind";
}

TEST(DurableFileWrite, ANewFileIsNeverOneThatIsAlreadyThereOrALink) {
    const test_support::ScratchDirectory scratch("durable-new");
    const fs::path folder = scratch.path();
    std::ofstream(folder / "existing") << "someone else's";
    // Nothing exists at "elsewhere", so an ordinary open that creates files would follow this link
    // and make it.
    fs::create_symlink(folder / "elsewhere", folder / "dangling");
    fs::create_symlink(folder / "existing", folder / "to-existing");
    for (const char* name : {"existing", "dangling", "to-existing"}) {
        EXPECT_FALSE(WriteNewFileDurably(folder / name, "planted over").ok()) << name;
    }
    EXPECT_EQ(FileText(folder / "existing"), "someone else's");
    EXPECT_FALSE(fs::exists(folder / "elsewhere")) << "nothing is created where a link points";
    EXPECT_TRUE(fs::is_symlink(folder / "dangling"));

    // Two calls for one target must differ, or two writers could share a temporary file. Staying
    // in the target's folder matters because a rename cannot cross file systems.
    EXPECT_NE(TemporaryPathBeside(folder / "a"), TemporaryPathBeside(folder / "a"));
    EXPECT_EQ(TemporaryPathBeside(folder / "a").parent_path(), folder);
}

TEST(DurableFileWrite, TemporaryNamesStayWithinTheNameLimitAndKeepWholeCharacters) {
    const std::string accented = "\xc3\xa9";  // two bytes of UTF-8
    std::string manyAccents;
    for (int i = 0; i < 100; ++i) manyAccents += accented;
    struct Case {
        std::string target;
        size_t limit;
    };
    const Case cases[] = {
        {"frame.png", 255},       {std::string(200, 'n'), 255},  {std::string(255, 'n'), 255},
        {"n" + manyAccents, 255},  // 201 bytes: the cut falls inside a character one way or the other
        {manyAccents + "n", 255}, {std::string(300, 'n'), 1024},
    };
    for (const Case& c : cases) {
        const std::string name = TemporaryNameBeside(c.target, c.limit);
        EXPECT_LE(name.size(), c.limit) << c.target.size();
        // Splits the name at its last ".tmp.": what comes before is the part kept from the target,
        // and the rest is the added suffix.
        const std::string kept = name.substr(0, name.rfind(".tmp."));
        EXPECT_EQ(c.target.compare(0, kept.size(), kept), 0) << "a prefix of the target's name";
        if (c.target.size() + (name.size() - kept.size()) <= c.limit) {
            EXPECT_EQ(kept, c.target) << "the whole name where it fits";
        } else {
            // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80.
            // If the first dropped byte were one, such as 0xA9 of the accented letter, the cut
            // would have split a character.
            EXPECT_NE(static_cast<unsigned char>(c.target[kept.size()]) & 0xC0, 0x80) << "cut between characters";
            // The left side is the name's size plus one, so a cut name may be one byte under the
            // limit, the most that stepping back over a two-byte character can cost.
            EXPECT_GE(kept.size() + 1 + (name.size() - kept.size()), c.limit) << "cut no shorter than it must be";
        }
    }
    EXPECT_NE(TemporaryNameBeside("a"), TemporaryNameBeside("a"));
}

}  // namespace
}  // namespace velmora::platform
