/*
 * Checks the functions that name Velmora's installed and per-user locations, first against a table
 * of fixed base folders and then against the XDG source. A guard sets the directory source for the
 * length of one test, and the lookups, which take no arguments, get their base folders from
 * whatever source is set. One shared table pairs each lookup with its expected path and its
 * failure text, so that the same rows serve the good paths, the missing base folders and the XDG
 * run.
 */
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/PlatformDirectories.h"
#include "platform/UserDirectories.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora {
namespace {

using platform::DirectoryDomain;
using platform::DirectoryKind;

// Answers from constants, without touching the file system. Machine and user answers begin
// differently, so a lookup that asks for the wrong domain fails the path comparison. With `empty_`
// set, every query yields an empty path, which is how a missing base folder looks to the lookups.
class TableDirectorySource final : public platform::DirectorySource {
public:
    explicit TableDirectorySource(bool empty) : empty_(empty) {}
    std::filesystem::path Directory(DirectoryKind kind, DirectoryDomain domain) const override {
        if (empty_) {
            return {};
        }
        if (domain == DirectoryDomain::Local) {
            // Only Application Support has a machine-wide answer. Any other kind gets an empty
            // path here, the same answer as a folder that cannot be found.
            return kind == DirectoryKind::ApplicationSupport ? "/machine/support" : "";
        }
        switch (kind) {
            case DirectoryKind::ApplicationSupport: return "/home/u/support";
            case DirectoryKind::Library: return "/home/u/library";
            case DirectoryKind::Caches: return "/home/u/caches";
        }
        return {};
    }

private:
    bool empty_;
};

// Installs a directory source for one test and restores the Linux form afterwards.
class DirectorySourceGuard {
public:
    explicit DirectorySourceGuard(std::shared_ptr<const platform::DirectorySource> source) {
        // The source stays set until the destructor runs. Two guards must not overlap: the one
        // destroyed first would clear the other's source as well.
        platform::SetDirectorySource(std::move(source));
    }
    ~DirectorySourceGuard() { platform::SetDirectorySource(nullptr); }
};

struct Location {
    const char* name;
    std::function<std::filesystem::path()> lookup;
    const char* expected;
    const char* failure;
};

// The expected paths hold for TableDirectorySource only; the XDG test uses just the lookup
// functions of these rows. A new location needs one row to be covered by all three tests.
const std::vector<Location>& Locations() {
    static const std::vector<Location> locations = {
        {"InstalledModelDirectory", &InstalledModelDirectory, "/machine/support/Orrenby/Velmora/models/v1",
         "macOS local Application Support lookup failed"},
        {"InstalledMlxAcceleratorDirectory", &InstalledMlxAcceleratorDirectory,
         "/machine/support/Orrenby/Velmora/accelerators/mlx/v1", "macOS local Application Support lookup failed"},
        {"InstalledGeneratedDetailDirectory", &InstalledGeneratedDetailDirectory,
         "/machine/support/Orrenby/Velmora/model-packs/generated-detail-v1",
         "macOS local Application Support lookup failed"},
        {"UserMlxAcceleratorDirectory", &UserMlxAcceleratorDirectory,
         "/home/u/support/Orrenby/Velmora/accelerators/mlx/v1", "macOS user Application Support lookup failed"},
        {"UserGeneratedDetailDirectory", &UserGeneratedDetailDirectory,
         "/home/u/support/Orrenby/Velmora/model-packs/generated-detail-v1",
         "macOS user Application Support lookup failed"},
        {"UserPresetFile", &UserPresetFile, "/home/u/support/Orrenby/Velmora/presets-v1.json",
         "macOS user Application Support lookup failed"},
        {"UserRightsLedgerFile", &UserRightsLedgerFile, "/home/u/support/Orrenby/Velmora/rights-ledger-v1.txt",
         "macOS user Application Support lookup failed"},
        {"UserLogFile", &UserLogFile, "/home/u/library/Logs/Orrenby/Velmora/Velmora.log",
         "macOS user Library lookup failed"},
        {"UserCacheDirectory", &UserCacheDirectory, "/home/u/caches/com.orrenby.Velmora",
         "macOS user caches lookup failed"},
    };
    return locations;
}

TEST(PlatformDirectories, LocationsBelowTheirBaseFolders) {
    DirectorySourceGuard guard(std::make_shared<TableDirectorySource>(false));
    for (const Location& location : Locations()) {
        EXPECT_EQ(location.lookup(), std::filesystem::path(location.expected)) << location.name;
    }
}

TEST(PlatformDirectories, MissingBaseFolderThrowsItsLookupText) {
    DirectorySourceGuard guard(std::make_shared<TableDirectorySource>(true));
    for (const Location& location : Locations()) {
        try {
            location.lookup();
            // This records a failure without leaving the loop, so the remaining lookups are still
            // tried.
            ADD_FAILURE() << location.name << " returned a path without a base folder";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), location.failure) << location.name;
        }
    }
}

TEST(PlatformDirectories, XdgLookupsCreateNothing) {
    const test_support::ScratchDirectory scratch("platform-directories");
    const std::filesystem::path& root = scratch.path();
    // A name that is not in this map reads as unset, so the XDG source falls back to folders below
    // HOME: the preset file, for example, comes out below home/.local/share.
    const std::map<std::string, std::string> environment = {{"HOME", (root / "home").string()},
                                                            {"XDG_DATA_DIRS", (root / "machine").string()}};
    DirectorySourceGuard guard(std::make_shared<platform::XdgDirectorySource>(
        [environment](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        []() { return std::optional<std::string>(); }));

    // The library base becomes .local/state here, where the table source gives /home/u/library for
    // the same lookup.
    EXPECT_EQ(UserLogFile(), root / "home/.local/state/Logs/Orrenby/Velmora/Velmora.log");
    EXPECT_EQ(UserPresetFile(), root / "home/.local/share/Orrenby/Velmora/presets-v1.json");
    EXPECT_EQ(UserCacheDirectory(), root / "home/.cache/com.orrenby.Velmora");
    EXPECT_EQ(InstalledModelDirectory(), root / "machine/Orrenby/Velmora/models/v1");
    for (const Location& location : Locations()) {
        location.lookup();
    }
    // Neither "home" nor "machine" was made below the root, so a lookup that created its folder
    // would leave an entry here.
    EXPECT_TRUE(std::filesystem::is_empty(root));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velmora
