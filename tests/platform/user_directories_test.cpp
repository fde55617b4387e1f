/*
 * Checks which folder is chosen for each kind of data from the XDG variables, HOME and the
 * account's home folder. The cases feed a made-up environment and account home to the source, so
 * the result does not depend on who runs the tests. A final test installs another source for the
 * whole process, asks through the global function and then restores the default.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/UserDirectories.h"

namespace velmora::platform {
namespace {

using Environment = std::map<std::string, std::string>;

// Builds a source whose two lookups answer from their own copies of the arguments, so it can
// outlive them.
XdgDirectorySource SourceWith(Environment environment, std::optional<std::string> accountHome) {
    return XdgDirectorySource(
        [environment](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            // An unset variable gives no value, while one set to nothing gives an empty string.
            // The source has to fall back in both cases.
            if (it == environment.end()) {
                return std::nullopt;
            }
            return it->second;
        },
        [accountHome]() { return accountHome; });
}

// One lookup with its surroundings. An empty accountHome means the account has no known home, and
// an empty expected path means there is no folder to offer.
struct DirectoryCase {
    const char* what;
    Environment environment;
    std::optional<std::string> accountHome;
    DirectoryKind kind;
    DirectoryDomain domain;
    std::string expected;
};

TEST(XdgDirectorySource, MapsEveryKindAndDomain) {
    const Environment homeOnly = {{"HOME", "/home/ana"}};
    const Environment xdg = {{"HOME", "/home/ana"},
                             {"XDG_STATE_HOME", "/x/state"},
                             {"XDG_DATA_HOME", "/x/data"},
                             {"XDG_CACHE_HOME", "/x/cache"},
                             {"XDG_DATA_DIRS", "/opt/share:/usr/share"}};
    // None of the three single-folder values is an absolute path, so each lookup falls back to
    // HOME. The list splits at its colons into "share", an empty entry and "/srv/share", and the
    // last is the first absolute one.
    const Environment relative = {{"HOME", "/home/ana"},
                                  {"XDG_STATE_HOME", "state"},
                                  {"XDG_DATA_HOME", ""},
                                  {"XDG_CACHE_HOME", "./cache"},
                                  {"XDG_DATA_DIRS", "share::/srv/share"}};
    // An absolute XDG variable is used as it is, even when no home is known. Otherwise the default
    // is appended to HOME, or to the account's home if HOME is unset or relative: HOME "ana" with
    // account home "/var/lib/ana" gives "/var/lib/ana/.local/state" for Library. The Local domain
    // has a folder for ApplicationSupport and gives an empty path for the other two kinds tried
    // here.
    const std::vector<DirectoryCase> cases = {
        {"library from home", homeOnly, std::nullopt, DirectoryKind::Library, DirectoryDomain::User,
         "/home/ana/.local/state"},
        {"support from home", homeOnly, std::nullopt, DirectoryKind::ApplicationSupport, DirectoryDomain::User,
         "/home/ana/.local/share"},
        {"caches from home", homeOnly, std::nullopt, DirectoryKind::Caches, DirectoryDomain::User, "/home/ana/.cache"},
        {"local support default", homeOnly, std::nullopt, DirectoryKind::ApplicationSupport, DirectoryDomain::Local,
         "/usr/local/share"},
        {"library from xdg", xdg, std::nullopt, DirectoryKind::Library, DirectoryDomain::User, "/x/state"},
        {"support from xdg", xdg, std::nullopt, DirectoryKind::ApplicationSupport, DirectoryDomain::User, "/x/data"},
        {"caches from xdg", xdg, std::nullopt, DirectoryKind::Caches, DirectoryDomain::User, "/x/cache"},
        {"local support from xdg", xdg, std::nullopt, DirectoryKind::ApplicationSupport, DirectoryDomain::Local,
         "/opt/share"},
        {"relative state ignored", relative, std::nullopt, DirectoryKind::Library, DirectoryDomain::User,
         "/home/ana/.local/state"},
        {"empty data ignored", relative, std::nullopt, DirectoryKind::ApplicationSupport, DirectoryDomain::User,
         "/home/ana/.local/share"},
        {"relative cache ignored", relative, std::nullopt, DirectoryKind::Caches, DirectoryDomain::User,
         "/home/ana/.cache"},
        {"relative data dirs skipped", relative, std::nullopt, DirectoryKind::ApplicationSupport,
         DirectoryDomain::Local, "/srv/share"},
        {"account home when HOME unset",
         {},
         "/var/lib/ana",
         DirectoryKind::Caches,
         DirectoryDomain::User,
         "/var/lib/ana/.cache"},
        {"account home when HOME relative",
         {{"HOME", "ana"}},
         "/var/lib/ana",
         DirectoryKind::Library,
         DirectoryDomain::User,
         "/var/lib/ana/.local/state"},
        {"xdg without any home",
         {{"XDG_CACHE_HOME", "/x/cache"}},
         std::nullopt,
         DirectoryKind::Caches,
         DirectoryDomain::User,
         "/x/cache"},
        {"no home at all", {}, std::nullopt, DirectoryKind::Library, DirectoryDomain::User, ""},
        {"relative account home", {}, "ana", DirectoryKind::ApplicationSupport, DirectoryDomain::User, ""},
        {"no local library", homeOnly, std::nullopt, DirectoryKind::Library, DirectoryDomain::Local, ""},
        {"no local caches", homeOnly, std::nullopt, DirectoryKind::Caches, DirectoryDomain::Local, ""},
    };
    for (const DirectoryCase& c : cases) {
        const XdgDirectorySource source = SourceWith(c.environment, c.accountHome);
        EXPECT_EQ(source.Directory(c.kind, c.domain), std::filesystem::path(c.expected)) << c.what;
    }
}

// Answers with a path made from its two arguments, so a test can see both that this source was
// asked and that kind and domain arrived unchanged.
class FixedDirectorySource final : public DirectorySource {
public:
    std::filesystem::path Directory(DirectoryKind kind, DirectoryDomain domain) const override {
        return std::filesystem::path("/fixed") / std::to_string(static_cast<int>(kind)) /
               std::to_string(static_cast<unsigned>(domain));
    }
};

TEST(DirectorySourceSeam, InstalledSourceAnswersUntilReset) {
    SetDirectorySource(std::make_shared<FixedDirectorySource>());
    // The path is built from the enum values, so this line also fixes Caches at 13 and User at 1.
    // Renumbering either one makes the test fail.
    EXPECT_EQ(SystemDirectory(DirectoryKind::Caches, DirectoryDomain::User), std::filesystem::path("/fixed/13/1"));
    // The installed source serves the whole process, so leaving it in place would hand "/fixed"
    // paths to later tests. A null pointer brings the default back.
    SetDirectorySource(nullptr);
    // The type is checked rather than a folder, because the default source's answers depend on the
    // environment the tests run in.
    EXPECT_NE(dynamic_cast<const XdgDirectorySource*>(CurrentDirectorySource().get()), nullptr);
}

}  // namespace
}  // namespace velmora::platform
