#pragma once

// Scratch folders for tests, below the build's scratch root (VELMORA_TEST_TMP_DIR).

#include "tests/common/TestPaths.h"
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::test_support {

// Makes a new, empty folder "<scratch root>/<name>-XXXXXX" and returns its canonical path. The caller
// owns it; most tests want ScratchDirectory, which removes it again.
inline std::filesystem::path MakeScratchFolder(std::string_view name) {
    std::filesystem::create_directories(VELMORA_TEST_TMP_DIR);
    std::string pattern =
        std::filesystem::canonical(VELMORA_TEST_TMP_DIR).string() + "/" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return std::filesystem::path(pattern);
}

// A fresh folder that lives as long as the object; removed with everything in it, also when a test
// made parts of it read-only.
class ScratchDirectory {
public:
    explicit ScratchDirectory(std::string_view name = "scratch") : path_(MakeScratchFolder(name)) {}
    ~ScratchDirectory() {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace velmora::test_support
