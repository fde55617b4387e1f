#pragma once

// Base folders of the per-user and machine-wide files. The rest of the system asks for a folder by
// the kind and domain a macOS file manager knows; the Linux form answers with the XDG base folders.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

// Values as the macOS file manager numbers them, so that logs and keys stay comparable.
enum class DirectoryKind : int {
    Library = 5,
    Caches = 13,
    ApplicationSupport = 14,
};

enum class DirectoryDomain : unsigned {
    User = 1,
    Local = 2,  // machine-wide
};

class DirectorySource {
public:
    virtual ~DirectorySource() = default;
    // The folder of that kind in that domain, or an empty path when the platform names none.
    // Never creates or checks anything.
    virtual std::filesystem::path Directory(DirectoryKind kind, DirectoryDomain domain) const = 0;
};

// Returns the value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Returns the home folder of the account running the process, or nothing.
using AccountHomeLookup = std::function<std::optional<std::string>()>;

// Linux form:
//   user Library              -> $XDG_STATE_HOME, else $HOME/.local/state
//   user Application Support  -> $XDG_DATA_HOME,  else $HOME/.local/share
//   user Caches               -> $XDG_CACHE_HOME, else $HOME/.cache
//   local Application Support -> first absolute entry of $XDG_DATA_DIRS, else /usr/local/share
// $HOME falls back to the account database. Relative values are ignored, as XDG requires.
class XdgDirectorySource final : public DirectorySource {
public:
    XdgDirectorySource();  // the process environment and the account database
    XdgDirectorySource(EnvironmentLookup environment, AccountHomeLookup accountHome);

    std::filesystem::path Directory(DirectoryKind kind, DirectoryDomain domain) const override;

private:
    std::optional<std::filesystem::path> AbsoluteVariable(const std::string& name) const;
    std::optional<std::filesystem::path> Home() const;

    EnvironmentLookup environment_;
    AccountHomeLookup accountHome_;
};

// The source every lookup uses; the Linux form until one is installed.
std::shared_ptr<const DirectorySource> CurrentDirectorySource();
// Installs a source (tests, hosts that relocate the user folders); null restores the Linux form.
void SetDirectorySource(std::shared_ptr<const DirectorySource> source);

// CurrentDirectorySource()->Directory(kind, domain).
std::filesystem::path SystemDirectory(DirectoryKind kind, DirectoryDomain domain);

}  // namespace velmora::platform
