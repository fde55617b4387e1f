#pragma once

// Per-user folders of a test process: the diagnostic log, the user data (presets, rights ledger)
// and the caches (preview profiles) live in one scratch folder of the process, so that test
// programs running side by side never read each other's log lines or files, and never touch the
// real user's. Include this before anything writes a log line.

#include <stdlib.h>

#include <filesystem>

#include "tests/common/ScratchDirectory.h"

namespace velmora::test_support {

// The process's scratch home with its state, data and cache folders, made and installed as the XDG
// user folders on first use. `withSystemData` also points the machine-wide data folders at an
// empty folder of it.
inline const std::filesystem::path& ProcessScratchHome(bool withSystemData = false) {
    static const std::filesystem::path home = [withSystemData] {
        const std::filesystem::path root = MakeScratchFolder("home");
        for (const char* name : {"state", "data", "cache", "system"}) std::filesystem::create_directories(root / name);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        if (withSystemData) ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
        return root;
    }();
    return home;
}

}  // namespace velmora::test_support
