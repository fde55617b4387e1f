/*
 * Turns a directory kind and domain into a path by the XDG conventions: an absolute environment
 * variable first, then a fixed folder below the home directory, and an empty path when neither is
 * available. It only computes paths; it does not create them or check that they exist. The
 * environment and account lookups are functions handed to the source, and SystemDirectory asks
 * whichever source is installed.
 */
#include "platform/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace velmora::platform {
namespace {

std::optional<std::string> ProcessEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(value);
}

std::optional<std::string> AccountDatabaseHome() {
    // sysconf gives -1 when the system states no size, and then 16384 bytes are used.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) {
        size = 16384;
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // strings of the entry lie in buffer, which is why the home path is copied out before
    // returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(result->pw_dir);
}

std::mutex& SourceMutex() {
    static std::mutex* const mutex = new std::mutex;  // never destroyed: the log writer may ask at exit
    return *mutex;
}

std::shared_ptr<const DirectorySource>& InstalledSource() {
    static auto* const source = new std::shared_ptr<const DirectorySource>();
    return *source;
}

}  // namespace

XdgDirectorySource::XdgDirectorySource() : XdgDirectorySource(&ProcessEnvironment, &AccountDatabaseHome) {}

XdgDirectorySource::XdgDirectorySource(EnvironmentLookup environment, AccountHomeLookup accountHome)
    : environment_(environment ? std::move(environment) : EnvironmentLookup(&ProcessEnvironment)),
      accountHome_(accountHome ? std::move(accountHome) : AccountHomeLookup(&AccountDatabaseHome)) {}

std::optional<std::filesystem::path> XdgDirectorySource::AbsoluteVariable(const std::string& name) const {
    const std::optional<std::string> value = environment_(name);
    // A relative value is treated like an unset one: XDG_CACHE_HOME set to "cache" is ignored and
    // the fallback applies.
    if (!value || value->empty() || (*value)[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

// HOME wins over the account database, which is asked only when HOME is unset, empty or relative.
std::optional<std::filesystem::path> XdgDirectorySource::Home() const {
    if (auto home = AbsoluteVariable("HOME")) {
        return home;
    }
    const std::optional<std::string> account = accountHome_();
    if (!account || account->empty() || (*account)[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*account);
}

std::filesystem::path XdgDirectorySource::Directory(DirectoryKind kind, DirectoryDomain domain) const {
    if (domain == DirectoryDomain::Local) {
        if (kind != DirectoryKind::ApplicationSupport) {
            return {};
        }
        if (const std::optional<std::string> dirs = environment_("XDG_DATA_DIRS")) {
            std::string_view rest(*dirs);
            while (!rest.empty()) {
                const size_t colon = rest.find(':');
                // The first absolute entry is taken. For "share::/opt/share:/usr/share" the
                // relative "share" and the empty entry are skipped and "/opt/share" is returned.
                // Without a colon, substr takes the whole remainder.
                const std::string_view entry = rest.substr(0, colon);
                if (!entry.empty() && entry[0] == '/') {
                    return std::filesystem::path(std::string(entry));
                }
                // Needed to end the loop: npos + 1 wraps to 0, so removing that prefix would leave
                // the same entry to be looked at forever.
                if (colon == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(colon + 1);
            }
        }
        return std::filesystem::path("/usr/local/share");
    }

    const char* variable = nullptr;
    const char* fallback = nullptr;
    switch (kind) {
        case DirectoryKind::Library:
            variable = "XDG_STATE_HOME";
            fallback = ".local/state";
            break;
        case DirectoryKind::ApplicationSupport:
            variable = "XDG_DATA_HOME";
            fallback = ".local/share";
            break;
        case DirectoryKind::Caches:
            variable = "XDG_CACHE_HOME";
            fallback = ".cache";
            break;
        default: return {};
    }
    // The variable names the complete folder, so nothing is appended to it; the fallback is
    // relative and is joined to the home directory, as in "/home/user" giving "/home/user/.cache".
    if (auto folder = AbsoluteVariable(variable)) {
        return *folder;
    }
    if (auto home = Home()) {
        return *home / fallback;
    }
    return {};
}

std::shared_ptr<const DirectorySource> CurrentDirectorySource() {
    std::lock_guard<std::mutex> lock(SourceMutex());
    std::shared_ptr<const DirectorySource>& source = InstalledSource();
    if (!source) {
        source = std::make_shared<XdgDirectorySource>();
    }
    return source;
}

// Installing null empties the slot, and the next CurrentDirectorySource call fills it with a new
// XdgDirectorySource.
void SetDirectorySource(std::shared_ptr<const DirectorySource> source) {
    std::lock_guard<std::mutex> lock(SourceMutex());
    InstalledSource() = std::move(source);
}

std::filesystem::path SystemDirectory(DirectoryKind kind, DirectoryDomain domain) {
    // The temporary shared pointer keeps the source alive for the whole call, even if another
    // thread replaces it. Directory runs after the mutex is released, so it may be entered by
    // several threads at once.
    return CurrentDirectorySource()->Directory(kind, domain);
}

}  // namespace velmora::platform
