#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "install/PlatformDirectories.h"
#include "install/RuntimeInstallerInternal.h"
#include "install/RuntimeIntegrityManifest.h"
#include "install/Sha256.h"
#include "platform/DurableFileWrite.h"
#include "platform/ExclusiveFileLock.h"
#include "platform/RegularFileRead.h"

namespace velmora::inference {

namespace fs = std::filesystem;

namespace {

// The runtime's own entries below the support folder, the only ones an installation replaces.
constexpr std::array<const char*, 5> kRuntimeEntries = {"models", "model-packs", "accelerators", "notices",
                                                        "model-manifest.json"};
constexpr const char* kArchitectureFolder = "Linux-x86-64";
constexpr size_t kCopyBlock = 1 << 20;
constexpr fs::perms kFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
constexpr unsigned kFileMode = 0644;
// The folders every installation stages below the support folder (parents first), each with a trailing "/" as in
// the sets of what is an installation's own.
constexpr std::array<const char*, 5> kStagedFolders = {"models/", "models/v1/", "model-packs/", "accelerators/",
                                                       "notices/"};
// The installed models' folder, relative to the support folder.
constexpr std::string_view kModelFolder = "models/v1/";
// Staging folders below the support folder (the prefix and the letters or digits mkdtemp puts in
// place of the template), each an installation's own.
constexpr const char* kStagingPrefix = ".install-";
constexpr std::string_view kStagingTemplate = "XXXXXX";
constexpr const char* kJournalFormat = "velmora-install-journal-v2";
constexpr const char* kModelManifestFormat = "{\n  \"format\": \"velmora-model-manifest-v1\"";
constexpr uintmax_t kLargestManifest = 2 * 1024 * 1024;
// A real model set takes minutes to copy and prove; an installer still holding the lock after this
// long is stuck.
constexpr std::chrono::minutes kLockWait{30};

Status Refused(const std::string& message) { return Status(StatusCode::InvalidArgument, message); }
Status Failed(const std::string& message) { return Status(StatusCode::Internal, message); }

std::string Reason(int error) { return std::strerror(error); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A folder path without a trailing separator, absolute and lexically normal.
fs::path CleanFolder(const fs::path& path) {
    fs::path clean = fs::absolute(path).lexically_normal();
    if (clean.filename().empty() && clean.has_parent_path() && clean != clean.root_path()) clean = clean.parent_path();
    return clean;
}

// Creates `folder` and its missing parents with mode 0755; `created` receives the outermost folder
// this call made (empty when the folder existed).
Status CreateFolders(const fs::path& folder, fs::path& created) {
    created.clear();
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (status.type() != fs::file_type::not_found) break;
        missing.push_back(at);
        if (at == at.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            const int error = errno;
            // Another installation made it in the meantime: that folder is not this call's.
            std::error_code ignored;
            if (error == EEXIST && fs::is_directory(fs::symlink_status(*it, ignored))) continue;
            if (!created.empty()) {
                std::error_code ignored;
                fs::remove_all(created, ignored);
                created.clear();
            }
            return Failed("cannot create the folder " + it->native() + ": " + Reason(error));
        }
        std::error_code ignored;
        fs::permissions(*it, kFolderMode, ignored);  // whatever the umask, readable by every account
        if (created.empty()) created = *it;
    }
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return Failed("cannot create the folder " + folder.native() + ": a file that is not a folder is in the way");
    }
    return Status::Success();
}

// Checks each approved file by name, type and size in table order, then that nothing else lies in
// the folder.
Status CheckModelFolder(const fs::path& folder, const std::vector<ApprovedModelRow>& models) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return Refused("the model folder " + folder.native() + " does not exist");
    for (const ApprovedModelRow& row : models) {
        const fs::path file = folder / row.name;
        const fs::file_status status = fs::symlink_status(file, error);
        if (status.type() == fs::file_type::not_found) return Refused(file.native() + " is missing");
        if (status.type() == fs::file_type::symlink) {
            return Refused(file.native() + " is a symbolic link; the folder must hold the file itself");
        }
        if (status.type() != fs::file_type::regular) return Refused(file.native() + " is not a regular file");
        const uintmax_t size = fs::file_size(file, error);
        if (error) return Refused(file.native() + " cannot be read: " + error.message());
        if (size != row.size) {
            return Refused(file.native() + " has " + std::to_string(size) + " bytes; the approved file has " +
                           std::to_string(row.size));
        }
    }
    std::set<std::string> approved;
    for (const ApprovedModelRow& row : models) approved.insert(row.name);
    std::set<std::string> extra;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (approved.count(name) == 0) extra.insert(name);
    }
    if (error) return Refused("the model folder " + folder.native() + " cannot be read: " + error.message());
    if (!extra.empty()) {
        return Refused((folder / *extra.begin()).native() + " is not one of the approved model files; the folder " +
                       "must hold the approved files and nothing else");
    }
    return Status::Success();
}

// Copies `source` into a new file beside `target`, hashing the bytes as they are written, and
// renames the copy to `target` only when its size and digest are the approved ones.
Status CopyApprovedFile(const fs::path& source, const fs::path& target, const ApprovedModelRow& row,
                        const RuntimeCopyObserver& observer) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) return Refused(source.native() + " cannot be read: " + Reason(errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return Refused(source.native() + " cannot be read: " + Reason(errno));
    if (!S_ISREG(info.st_mode)) return Refused(source.native() + " is not a regular file");

    const fs::path temporary = platform::TemporaryPathBeside(target);
    Descriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (out.get() < 0) return Failed("cannot create " + temporary.native() + ": " + Reason(errno));
    // From here on the copy is this call's own; every failure removes it.
    const auto fail = [&](Status status) {
        ::unlink(temporary.c_str());
        return status;
    };
    if (sodium_init() < 0) return fail(Failed("libsodium could not be initialised"));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyBlock]);
    uint64_t copied = 0;
    for (uint64_t block = 0;;) {
        const ssize_t n = ::read(in.get(), buffer.get(), kCopyBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Refused(source.native() + " cannot be read: " + Reason(errno)));
        if (n == 0) break;
        if (copied + static_cast<uint64_t>(n) > row.size) {
            return fail(Refused(source.native() + " changed while it was copied"));
        }
        crypto_hash_sha256_update(&state, buffer.get(), static_cast<unsigned long long>(n));
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out.get(), buffer.get() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int error = w < 0 ? errno : ENOSPC;
                return fail(Failed("cannot write " + temporary.native() + ": " + Reason(error)));
            }
            written += w;
        }
        copied += static_cast<uint64_t>(n);
        if (observer) observer(source, block);
        ++block;
    }
    if (copied != row.size) return fail(Refused(source.native() + " changed while it was copied"));
    if (::fchmod(out.get(), kFileMode) != 0 || ::fsync(out.get()) != 0) {
        return fail(Failed("cannot write " + temporary.native() + ": " + Reason(errno)));
    }
    if (!out.Close()) return fail(Failed("cannot write " + temporary.native() + ": " + Reason(errno)));

    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    if (row.sha256 != hex) {
        return fail(Refused(source.native() + " is not the approved file: its SHA-256 is " + hex +
                            ", the approved one is " + row.sha256));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(Failed("cannot create " + target.native() + ": " + Reason(errno)));
    }
    return Status::Success();
}

std::string SharedModelManifest(const RuntimeInstallation& installation) {
    std::ostringstream json;
    json << kModelManifestFormat << ",\n  \"modelSet\": \"" << installation.model_set_sha256
         << "\",\n  \"synthetic\": " << (installation.synthetic ? "true" : "false") << ",\n  \"models\": [";
    for (size_t i = 0; i < installation.models.size(); ++i) {
        const ApprovedModelRow& row = installation.models[i];
        json << (i == 0 ? "\n" : ",\n") << "    {\"file\": \"" << kModelFolder << row.name
             << "\", \"size\": " << row.size << ", \"sha256\": \"" << row.sha256 << "\"}";
    }
    json << "\n  ]\n}\n";
    return json.str();
}

std::string ManifestLine(const std::string& sha256, uint64_t size, const std::string& path) {
    return sha256 + "\t" + std::to_string(size) + "\t" + path + "\n";
}

// Builds the new runtime entries in `staging` and returns the manifest text that lists them.
Status StageRuntime(const RuntimeInstallation& installation, const fs::path& model_folder, const fs::path& staging,
                    std::string& manifest) {
    const fs::path models = staging / "models" / "v1";
    for (const char* staged : kStagedFolders) {
        const fs::path folder = (staging / staged).parent_path();
        if (::mkdir(folder.c_str(), 0755) != 0)
            return Failed("cannot create " + folder.native() + ": " + Reason(errno));
        std::error_code ignored;
        fs::permissions(folder, kFolderMode, ignored);
    }
    std::string entries;
    for (const ApprovedModelRow& row : installation.models) {
        Status copied = CopyApprovedFile(model_folder / row.name, models / row.name, row, installation.copy_observer);
        if (!copied.ok()) return copied;
        entries += ManifestLine(row.sha256, row.size, std::string(kModelFolder) + row.name);
    }
    const std::string shared = SharedModelManifest(installation);
    const fs::path shared_path = staging / "model-manifest.json";
    if (Status written = platform::WriteNewFileDurably(shared_path, shared, kFileMode); !written.ok()) {
        return Failed("cannot write " + shared_path.native() + ": " + written.message);
    }
    entries += ManifestLine(Sha256Hex(shared), shared.size(), "model-manifest.json");
    manifest = RuntimeIntegrityManifestHeader() + "\n" + entries;
    return Status::Success();
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what lies at `path` itself (a link is not followed); nothing when nothing does.
std::optional<FileIdentity> IdentityAt(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

bool Present(const fs::path& path) { return IdentityAt(path).has_value(); }

// A small file of ours, read whole; none when it is missing, a link, not a regular file or too large.
std::optional<std::string> ReadSmallRegularFile(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || status.type() != fs::file_type::regular) return std::nullopt;
    std::string bytes;
    if (platform::ReadRegularFile(path.native(), bytes, kLargestManifest) != platform::RegularFileRead::Ok) {
        return std::nullopt;
    }
    return bytes;
}

// ---- The lock --------------------------------------------------------------------------------

enum class LockOutcome { Held, Vanished, Failed };

// Takes the exclusive lock at `lock_path`, waiting for another installation that holds it (saying so
// once through `notice`). Vanished: the lock file or its folder was removed meanwhile by a failed
// installation that had made that folder; the caller makes it again and retries.
LockOutcome TakeLock(const fs::path& lock_path, const RuntimeLockWaitNotice& notice,
                     std::unique_ptr<platform::ExclusiveFileLock>& lock, Status& failure) {
    auto attempt = std::make_unique<platform::ExclusiveFileLock>();
    platform::FileLockResult result = attempt->Acquire(lock_path, {std::chrono::milliseconds(1), {}});
    if (result == platform::FileLockResult::TimedOut) {
        if (notice) notice(lock_path);
        attempt = std::make_unique<platform::ExclusiveFileLock>();
        result = attempt->Acquire(lock_path, {std::chrono::milliseconds(50), kLockWait});
    }
    std::error_code error;
    if (result == platform::FileLockResult::Failed && !fs::is_directory(lock_path.parent_path(), error)) {
        return LockOutcome::Vanished;
    }
    if (result == platform::FileLockResult::TimedOut) {
        failure = Failed("another installation has held " + lock_path.native() + " for over " +
                         std::to_string(kLockWait.count()) + " minutes");
        return LockOutcome::Failed;
    }
    if (result != platform::FileLockResult::Acquired) {
        failure = Failed("cannot lock " + lock_path.native() + " (it must be a regular file this account can write)");
        return LockOutcome::Failed;
    }
    if (!attempt->HoldsFileAt(lock_path)) return LockOutcome::Vanished;
    lock = std::move(attempt);
    return LockOutcome::Held;
}

// ---- What earlier installations put in place -------------------------------------------------

// The files below the support folder that an earlier installation listed: the entries of its
// "model-manifest.json" (and that file itself) and those of the bundle's manifest, as paths
// relative to the support folder.
std::set<std::string> FilesOfEarlierInstallations(const fs::path& support, const fs::path& bundle_manifest) {
    std::set<std::string> listed;
    if (const std::optional<std::string> shared = ReadSmallRegularFile(support / "model-manifest.json");
        shared && shared->starts_with(kModelManifestFormat)) {
        listed.insert("model-manifest.json");
        static constexpr std::string_view kFile = "{\"file\": \"";
        for (size_t at = shared->find(kFile); at != std::string::npos; at = shared->find(kFile, at)) {
            at += kFile.size();
            const size_t end = shared->find('"', at);
            if (end == std::string::npos) break;
            // A name across lines is no file an installation wrote (nor could the journal name it).
            if (const std::string file = shared->substr(at, end - at); file.find('\n') == std::string::npos) {
                listed.insert(file);
            }
        }
    }
    if (const std::optional<std::string> bytes = ReadSmallRegularFile(bundle_manifest)) {
        const RuntimeIntegrityManifest manifest = ParseRuntimeIntegrityManifest(*bytes);
        if (manifest.status.ok()) {
            for (const RuntimeManifestEntry& entry : manifest.entries) listed.insert(entry.path.generic_string());
        }
    }
    return listed;
}

// What an earlier installation made: the listed files, the folders every installation stages and
// the folders that hold a listed file.
std::set<std::string> OwnOfEarlierInstallations(const std::set<std::string>& listed) {
    std::set<std::string> own(listed.begin(), listed.end());
    own.insert(kStagedFolders.begin(), kStagedFolders.end());
    for (const std::string& file : listed) {
        for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
            own.insert(file.substr(0, slash + 1));
        }
    }
    return own;
}

Status NotTheInstallersOwn(const fs::path& path, const char* what, const fs::path& support) {
    return Refused(path.native() + " is " + what +
                   " that no earlier installation put there; the installer replaces only its own files: "
                   "move it out of " +
                   support.native() + " and run the installer again");
}

// Calls `visit` with each path below the folder `top` and its type (links are not followed) until
// one returns a failure, which is returned; `error` receives a failure to read the folder, which
// ends the walk.
Status WalkBelow(const fs::path& top, const std::function<Status(const fs::path&, fs::file_type)>& visit,
                 std::error_code& error) {
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        const fs::file_type type = it->symlink_status(error).type();
        if (error) break;
        if (Status visited = visit(it->path(), type); !visited.ok()) return visited;
    }
    return Status::Success();
}

// Refuses, naming it, the first file in `base`/`name` (that entry itself included) whose path
// relative to `base` is not in `own`, else the first such folder (a folder's path with a trailing
// "/" in `own`); a link or a special file is never an installation's own. `seen`, when given,
// receives every path found.
Status CheckOwnTree(const fs::path& base, const std::string& name, const std::set<std::string>& own,
                    const fs::path& support, std::set<std::string>* seen = nullptr) {
    std::optional<fs::path> foreign_folder;
    const auto check = [&](const fs::path& path, fs::file_type type) {
        std::string key = path.lexically_relative(base).generic_string();
        if (type == fs::file_type::symlink) return NotTheInstallersOwn(path, "a symbolic link", support);
        if (type == fs::file_type::directory) key += "/";
        if (type != fs::file_type::directory && (type != fs::file_type::regular || own.count(key) == 0)) {
            return NotTheInstallersOwn(path, "a file", support);
        }
        if (own.count(key) == 0 && !foreign_folder) foreign_folder = path;
        if (seen) seen->insert(key);
        return Status::Success();
    };
    const fs::path top = base / name;
    std::error_code error;
    const fs::file_type type = fs::symlink_status(top, error).type();
    if (type == fs::file_type::not_found) return Status::Success();
    if (Status checked = check(top, type); !checked.ok()) return checked;
    if (type != fs::file_type::directory) return Status::Success();
    if (Status checked = WalkBelow(top, check, error); !checked.ok()) return checked;
    if (error) return Refused("the folder " + top.native() + " cannot be read: " + error.message());
    if (foreign_folder) return NotTheInstallersOwn(*foreign_folder, "a folder", support);
    return Status::Success();
}

// Refuses, naming it, the first file or folder in the runtime entries that the installation would
// delete although no earlier installation put it there (a user's generated-detail pack, say);
// `replaced` receives everything the entries hold.
Status CheckOnlyListedFilesAreReplaced(const fs::path& support, const std::set<std::string>& listed,
                                       std::set<std::string>& replaced) {
    const std::set<std::string> own = OwnOfEarlierInstallations(listed);
    for (const char* entry : kRuntimeEntries) {
        if (Status checked = CheckOwnTree(support, entry, own, support, &replaced); !checked.ok()) return checked;
    }
    return Status::Success();
}

// ---- The swap and its journal ----------------------------------------------------------------

// A staging folder below the support folder: "new" holds the staged entries (after a swap, the ones
// they replaced), "previous" the replaced ones where the file system cannot exchange, "journal" the
// identity of each staged entry, what the installation staged and replaces, and the manifest that
// completes the installation.
struct Staging {
    fs::path folder;
    fs::path New() const { return folder / "new"; }
    fs::path Previous() const { return folder / "previous"; }
    fs::path Journal() const { return folder / "journal"; }
};

// A name mkdtemp gives a staging folder: the prefix and a letter or digit for each of the template's.
bool IsStagingFolderName(const std::string& name) {
    const std::string_view prefix = kStagingPrefix;
    return name.size() == prefix.size() + kStagingTemplate.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

struct JournalEntry {
    std::string name;
    FileIdentity staged;
};

struct Journal {
    std::string manifest_sha256;  // of the bundle manifest that completes the installation
    fs::path bundle_manifest;
    std::vector<JournalEntry> entries;
    std::set<std::string> staged;    // everything staged, relative to the staging folder's "new"
    std::set<std::string> replaced;  // everything the runtime entries held when they were checked
};

std::string JournalText(const Journal& journal) {
    std::ostringstream text;
    text << kJournalFormat << "\nmanifest\t" << journal.manifest_sha256 << "\t" << journal.bundle_manifest.native()
         << "\n";
    for (const JournalEntry& entry : journal.entries) {
        text << "entry\t" << entry.staged.device << "\t" << entry.staged.inode << "\t" << entry.name << "\n";
    }
    for (const std::string& path : journal.staged) text << "staged\t" << path << "\n";
    for (const std::string& path : journal.replaced) text << "replaced\t" << path << "\n";
    return text.str();
}

std::optional<Journal> ReadJournal(const fs::path& path) {
    const std::optional<std::string> bytes = ReadSmallRegularFile(path);
    if (!bytes) return std::nullopt;
    std::istringstream lines(*bytes);
    std::string line;
    if (!std::getline(lines, line) || line != kJournalFormat) return std::nullopt;
    Journal journal;
    if (!std::getline(lines, line) || !line.starts_with("manifest\t")) return std::nullopt;
    const size_t tab = line.find('\t', 9);
    if (tab == std::string::npos) return std::nullopt;
    journal.manifest_sha256 = line.substr(9, tab - 9);
    journal.bundle_manifest = line.substr(tab + 1);
    while (std::getline(lines, line)) {
        if (line.starts_with("staged\t")) {
            journal.staged.insert(line.substr(7));
            continue;
        }
        if (line.starts_with("replaced\t")) {
            journal.replaced.insert(line.substr(9));
            continue;
        }
        std::istringstream fields(line);
        std::string label, name;
        JournalEntry entry;
        if (!(fields >> label >> entry.staged.device >> entry.staged.inode) || label != "entry") return std::nullopt;
        fields.get();
        std::getline(fields, name);
        if (std::find(kRuntimeEntries.begin(), kRuntimeEntries.end(), name) == kRuntimeEntries.end()) {
            return std::nullopt;
        }
        entry.name = name;
        journal.entries.push_back(entry);
    }
    if (journal.entries.size() != kRuntimeEntries.size()) return std::nullopt;
    return journal;
}

int MoveEntry(const RuntimeEntryRename& rename, const fs::path& from, const fs::path& to, unsigned flags) {
    if (rename) return rename(from, to, flags);
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

bool CannotExchange(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Puts the entry `name` that an installation moved aside into "previous" back where it was. A second
// link of the file still in its place is dropped; anything else in its place is not overwritten.
Status PutBackFromPrevious(const fs::path& support, const Staging& staging, const std::string& name,
                           const RuntimeEntryRename& rename) {
    const fs::path here = support / name;
    const fs::path previous = staging.Previous() / name;
    const std::optional<FileIdentity> kept = IdentityAt(previous);
    if (!kept) return Status::Success();
    const std::optional<FileIdentity> at = IdentityAt(here);
    if (at && *at == *kept) {
        if (::unlink(previous.c_str()) != 0) return Failed("cannot remove " + previous.native() + ": " + Reason(errno));
        return Status::Success();
    }
    if (at) {
        return Refused("cannot put " + previous.native() + " back: " + here.native() +
                       " has taken its place; move that out of " + support.native() + " and run the installer again");
    }
    if (MoveEntry(rename, previous, here, 0) != 0)
        return Failed("cannot put " + here.native() + " back: " + Reason(errno));
    return Status::Success();
}

// Puts back, for each journal entry whose staged form is in place, what it replaced. Touches only
// the entries the journal names, and of those only the ones that are this installation's own;
// nothing moves before each of those holds only what was staged.
Status UndoSwap(const fs::path& support, const Staging& staging, const Journal& journal,
                const RuntimeEntryRename& rename) {
    for (const JournalEntry& entry : journal.entries) {
        const std::optional<FileIdentity> at = IdentityAt(support / entry.name);
        const std::optional<FileIdentity> aside = IdentityAt(staging.New() / entry.name);
        if (at && *at == entry.staged) {
            if (Status own = CheckOwnTree(support, entry.name, journal.staged, support); !own.ok()) return own;
        } else if (at && aside && *aside != entry.staged) {
            // Exchanged out, but what took its place is no longer the staged form.
            return Refused("cannot put " + (staging.New() / entry.name).native() +
                           " back: " + (support / entry.name).native() +
                           " is not what the interrupted installation put there; move that out of " + support.native() +
                           " and run the installer again");
        }
    }
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        const fs::path here = support / it->name;
        const fs::path staged = staging.New() / it->name;
        const fs::path previous = staging.Previous() / it->name;
        const std::optional<FileIdentity> at = IdentityAt(here);
        const std::optional<FileIdentity> aside = IdentityAt(staged);
        if (!at && aside && *aside != it->staged) {
            // Exchanged out, and its place left empty since: it goes back there.
            if (MoveEntry(rename, staged, here, 0) != 0) {
                return Failed("cannot put " + here.native() + " back: " + Reason(errno));
            }
            continue;
        }
        if (at && *at == it->staged) {
            std::error_code error;
            if (Present(staged)) {
                if (MoveEntry(rename, staged, here, RENAME_EXCHANGE) != 0) {
                    return Failed("cannot put " + here.native() + " back: " + Reason(errno));
                }
                continue;
            }
            // A file comes back in one rename over the staged one; a folder cannot.
            const bool file_back = Present(previous) && !fs::is_directory(fs::symlink_status(previous, error));
            if (MoveEntry(rename, file_back ? previous : here, file_back ? here : staged, 0) != 0) {
                return Failed("cannot put " + here.native() + " back: " + Reason(errno));
            }
        }
        if (Status put = PutBackFromPrevious(support, staging, it->name, rename); !put.ok()) return put;
    }
    return Status::Success();
}

// Swaps each staged entry into the support folder in one atomic exchange. Where the file system
// cannot exchange, a file is replaced by one rename once a second link keeps the old one, and a
// folder is moved aside into "previous" just before the new one takes its place.
Status SwapIn(const fs::path& support, const Staging& staging, const RuntimeInstallStepObserver& observer,
              const RuntimeEntryRename& rename) {
    for (const char* entry : kRuntimeEntries) {
        const fs::path here = support / entry;
        const fs::path staged = staging.New() / entry;
        if (Present(here)) {
            if (MoveEntry(rename, staged, here, RENAME_EXCHANGE) != 0) {
                const int error = errno;
                if (!CannotExchange(error)) return Failed("cannot replace " + here.native() + ": " + Reason(error));
                const fs::path previous = staging.Previous() / entry;
                if (!Present(staging.Previous()) && ::mkdir(staging.Previous().c_str(), 0700) != 0) {
                    return Failed("cannot create " + staging.Previous().native() + ": " + Reason(errno));
                }
                std::error_code ignored;
                const bool file = !fs::is_directory(fs::symlink_status(here, ignored));
                if (!file || ::link(here.c_str(), previous.c_str()) != 0) {
                    if (MoveEntry(rename, here, previous, 0) != 0) {
                        return Failed("cannot replace " + here.native() + ": " + Reason(errno));
                    }
                    if (observer) observer(std::string("moved aside ") + entry);
                }
                if (MoveEntry(rename, staged, here, 0) != 0) {
                    return Failed("cannot replace " + here.native() + ": " + Reason(errno));
                }
            }
        } else if (MoveEntry(rename, staged, here, RENAME_NOREPLACE) != 0) {
            const int error = errno;
            if (!CannotExchange(error) || Present(here) || MoveEntry(rename, staged, here, 0) != 0) {
                return Failed("cannot create " + here.native() + ": " + Reason(CannotExchange(error) ? errno : error));
            }
        }
        if (observer) observer(std::string("placed ") + entry);
    }
    return Status::Success();
}

bool FileHasDigest(const fs::path& path, const std::string& sha256) {
    const std::optional<std::string> bytes = ReadSmallRegularFile(path);
    return bytes && Sha256Hex(*bytes) == sha256;
}

Status NotAStagingFolder(const fs::path& folder, const fs::path& found, const fs::path& support) {
    return Refused(folder.native() + " is not a staging folder this installer left (" + found.native() +
                   " is not of its layout), so the installer leaves it as it is: move it out of " + support.native() +
                   " and run the installer again");
}

// Refuses a folder with a staging folder's name that holds anything this installer never writes at
// the top of one: "new", "previous", "journal" and the journal's temporary copies, and in "new" and
// "previous" only runtime entries (and in "new" the shared manifest's temporary copies). A journal
// there must read; it is handed back for the recovery.
Status CheckStagingLayout(const fs::path& support, const Staging& staging, std::optional<Journal>& journal) {
    const auto is_entry = [](const std::string& name) {
        return std::find(kRuntimeEntries.begin(), kRuntimeEntries.end(), name) != kRuntimeEntries.end();
    };
    std::error_code error;
    for (fs::directory_iterator it(staging.folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        const fs::file_type type = it->symlink_status(error).type();
        const bool folder = (name == "new" || name == "previous") && type == fs::file_type::directory;
        const bool journal = (name == "journal" || name.starts_with("journal.tmp.")) && type == fs::file_type::regular;
        if (!folder && !journal) return NotAStagingFolder(staging.folder, it->path(), support);
        if (!folder) continue;
        for (fs::directory_iterator inner(it->path(), error); !error && inner != end; inner.increment(error)) {
            const std::string entry = inner->path().filename().native();
            if (!is_entry(entry) && !(name == "new" && entry.starts_with("model-manifest.json.tmp."))) {
                return NotAStagingFolder(staging.folder, inner->path(), support);
            }
        }
    }
    if (error) return Failed("the folder " + staging.folder.native() + " cannot be read: " + error.message());
    journal.reset();
    if (Present(staging.Journal())) {
        journal = ReadJournal(staging.Journal());
        if (!journal) return NotAStagingFolder(staging.folder, staging.Journal(), support);
    }
    return Status::Success();
}

// Refuses, naming it, anything left in the staging folder that is not the installation's own: a
// staged entry may hold only what was staged, an entry it replaced only what was checked before.
Status CheckLeftEntriesAreOwn(const fs::path& support, const Staging& staging, const Journal& journal) {
    for (const JournalEntry& entry : journal.entries) {
        const std::optional<FileIdentity> left = IdentityAt(staging.New() / entry.name);
        const std::set<std::string>& own = left && *left == entry.staged ? journal.staged : journal.replaced;
        if (Status checked = CheckOwnTree(staging.New(), entry.name, own, support); !checked.ok()) return checked;
        if (Status checked = CheckOwnTree(staging.Previous(), entry.name, journal.replaced, support); !checked.ok()) {
            return checked;
        }
    }
    return Status::Success();
}

// What a run stopped before its journal leaves in "new": the staged folders, model files (some of
// them partial copies) in "models/v1" and the shared manifest, never swapped in.
Status CheckUnjournaledStagingIsOwn(const fs::path& support, const Staging& staging) {
    std::error_code error;
    const Status walked = WalkBelow(
        staging.New(),
        [&](const fs::path& path, fs::file_type type) {
            const std::string relative = path.lexically_relative(staging.New()).generic_string();
            const bool own =
                type == fs::file_type::directory
                    ? std::find(kStagedFolders.begin(), kStagedFolders.end(), relative + "/") != kStagedFolders.end()
                    : type == fs::file_type::regular &&
                          (relative.starts_with(kModelFolder) || relative == "model-manifest.json" ||
                           relative.starts_with("model-manifest.json.tmp.")) &&
                          relative.find('/', relative.starts_with(kModelFolder) ? kModelFolder.size() : 0) ==
                              std::string::npos;
            return own ? Status::Success() : NotAStagingFolder(staging.folder, path, support);
        },
        error);
    if (!walked.ok()) return walked;
    if (error) return Failed("the folder " + staging.New().native() + " cannot be read: " + error.message());
    return Status::Success();
}

// Finishes or undoes the installation an interrupted run left in `staging`, then removes the folder.
// With the bundle already holding the new manifest the new tree is complete and stays; otherwise
// what the run replaced goes back. A folder without a journal was left before any entry was
// swapped, or by an installer that moved entries aside into "previous" first: an entry missing
// from the support folder is put back from there.
Status RecoverInterrupted(const fs::path& support, const Staging& staging, const std::optional<Journal>& journal,
                          const RuntimeEntryRename& rename) {
    if (journal) {
        if (!FileHasDigest(journal->bundle_manifest, journal->manifest_sha256)) {
            if (Status undone = UndoSwap(support, staging, *journal, rename); !undone.ok()) return undone;
        }
        if (Status own = CheckLeftEntriesAreOwn(support, staging, *journal); !own.ok()) return own;
    } else {
        for (const char* entry : kRuntimeEntries) {
            if (Status put = PutBackFromPrevious(support, staging, entry, rename); !put.ok()) return put;
        }
        if (Status own = CheckUnjournaledStagingIsOwn(support, staging); !own.ok()) return own;
    }
    std::error_code error;
    fs::remove_all(staging.folder, error);
    if (error) return Failed("cannot remove " + staging.folder.native() + ": " + error.message());
    return Status::Success();
}

// Recovers every staging folder an interrupted installation left below the support folder and
// removes the manifest copies one left in the bundle (nothing else writes them: the bundle is
// locked). A folder of another name that merely begins like one is not the installer's and stays.
Status RecoverInterruptedInstallations(const fs::path& support, const fs::path& bundle_manifest,
                                       const RuntimeEntryRename& rename) {
    std::error_code error;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(support, error), end; !error && it != end; it.increment(error)) {
        if (IsStagingFolderName(it->path().filename().native()) &&
            it->symlink_status(error).type() == fs::file_type::directory) {
            left.push_back(it->path());
        }
    }
    if (error) return Failed("the folder " + support.native() + " cannot be read: " + error.message());
    std::sort(left.begin(), left.end());
    for (const fs::path& folder : left) {
        std::optional<Journal> journal;
        if (Status layout = CheckStagingLayout(support, Staging{folder}, journal); !layout.ok()) return layout;
        if (Status recovered = RecoverInterrupted(support, Staging{folder}, journal, rename); !recovered.ok()) {
            return Failed("an interrupted installation left " + folder.native() +
                          " and it cannot be undone: " + recovered.message);
        }
    }
    const std::string copy_prefix = bundle_manifest.filename().native() + ".tmp.";
    std::vector<fs::path> copies;
    for (fs::directory_iterator it(bundle_manifest.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const fs::file_type type = it->symlink_status(error).type();
        if (it->path().filename().native().starts_with(copy_prefix) &&
            (type == fs::file_type::regular || type == fs::file_type::symlink)) {
            copies.push_back(it->path());
        }
    }
    for (const fs::path& copy : copies) {
        if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
            return Failed("cannot remove " + copy.native() + ": " + Reason(errno));
        }
    }
    return Status::Success();
}

// ---- Where the installation may go --------------------------------------------------------------

// Refuses a support folder reached through a symbolic link, naming the link: the plug-in refuses a
// runtime whose folder or any folder above it is a link.
Status CheckNoLinkOnTheWay(const fs::path& support) {
    fs::path at = support.root_path();
    for (const fs::path& component : support.relative_path()) {
        at /= component;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (status.type() == fs::file_type::not_found) break;
        if (status.type() == fs::file_type::symlink) {
            return Refused(at.native() +
                           " is a symbolic link; the plug-in reads its runtime only from real folders, so "
                           "give the support folder " +
                           support.native() + " by its real path");
        }
    }
    return Status::Success();
}

bool IsWithin(const fs::path& inner, const fs::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The installation replaces the runtime entries of the support folder and reads the model folder
// throughout: neither may hold the other.
Status CheckFoldersApart(const fs::path& model_folder, const fs::path& support) {
    std::error_code error;
    const fs::path models = fs::weakly_canonical(model_folder, error);
    if (error) return Refused("the model folder " + model_folder.native() + " cannot be read: " + error.message());
    const fs::path runtime = fs::weakly_canonical(support, error);
    if (error) return Refused("the support folder " + support.native() + " cannot be read: " + error.message());
    if (IsWithin(runtime, models)) {
        return Refused("the support folder " + support.native() + " lies inside the model folder " +
                       model_folder.native() + "; give folders apart from each other");
    }
    if (IsWithin(models, runtime)) {
        return Refused("the model folder " + model_folder.native() + " lies inside the support folder " +
                       support.native() + ", which the installation replaces; hold the model files in a folder " +
                       "of their own");
    }
    return Status::Success();
}

// The account's own data folder holds its generated-detail packs and accelerators, which the
// plug-in's check of an installed runtime there would count as foreign files.
Status CheckNotTheAccountsOwnFolder(const fs::path& support) {
    fs::path own;
    try {
        own = CleanFolder(UserPresetFile().parent_path());
    } catch (...) {
        return Status::Success();  // no account folder: nothing to keep apart from
    }
    std::error_code error;
    if (own == support || fs::equivalent(own, support, error)) {
        return Refused("the support folder " + support.native() +
                       " is this account's own Velmora data folder, where the plug-in looks for the account's " +
                       "generated-detail packs and accelerators; install the runtime into a data folder of its own " +
                       "and give that data folder first in XDG_DATA_DIRS");
    }
    return Status::Success();
}

void Step(const RuntimeInstallation& installation, const char* step) {
    if (installation.step_observer) installation.step_observer(step);
}

}  // namespace

int RenameWithoutExchange(const fs::path& from, const fs::path& to, unsigned flags) {
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

Status InstallRuntime(const RuntimeInstallation& installation) {
    if (installation.models.empty()) {
        return Refused(
            "this build approves no model, so there is nothing to install (configure it with "
            "-DVELMORA_MODEL_SET_DIGEST_FILE=<digest file of the approved set>)");
    }
    const fs::path model_folder = CleanFolder(installation.model_directory);
    const fs::path support = CleanFolder(installation.support_directory);
    const fs::path bundle = CleanFolder(installation.bundle_directory);
    // The installation replaces folders here: only a folder that is plainly the product's own.
    if (support.filename() != "Velmora" || support.parent_path().filename() != "Orrenby") {
        return Refused("the support folder must end in Orrenby/Velmora, not " + support.native());
    }
    if (Status checked = CheckNoLinkOnTheWay(support); !checked.ok()) return checked;
    if (Status checked = CheckNotTheAccountsOwnFolder(support); !checked.ok()) return checked;
    std::error_code error;
    const fs::path module = bundle / "Contents" / kArchitectureFolder / "Velmora.ofx";
    if (bundle.filename() != "Velmora.ofx.bundle" || !fs::is_regular_file(module, error)) {
        return Refused(bundle.native() + " is not a Velmora plug-in bundle (a Velmora.ofx.bundle holding Contents/" +
                       kArchitectureFolder + "/Velmora.ofx)");
    }
    if (Status checked = CheckFoldersApart(model_folder, support); !checked.ok()) return checked;
    if (Status checked = CheckModelFolder(model_folder, installation.models); !checked.ok()) return checked;

    // One installation at a time in this support folder, then in this bundle (always in this order,
    // so that two installations never wait for each other).
    fs::path created_support;
    std::unique_ptr<platform::ExclusiveFileLock> support_lock, bundle_lock;
    for (;;) {
        if (Status made = CreateFolders(support, created_support); !made.ok()) return made;
        Status failure;
        const LockOutcome outcome =
            TakeLock(platform::CompanionLockPath(support), installation.lock_wait_notice, support_lock, failure);
        if (outcome == LockOutcome::Held) break;
        if (outcome == LockOutcome::Failed) return failure;
    }
    fs::path created_resources;
    fs::path staging_folder;
    const auto clean_up = [&](Status status) {
        std::error_code ignored;
        if (!staging_folder.empty()) fs::remove_all(staging_folder, ignored);
        if (!created_support.empty()) fs::remove_all(created_support, ignored);
        if (!created_resources.empty()) fs::remove_all(created_resources, ignored);
        return status;
    };
    for (;;) {
        Status failure;
        const LockOutcome outcome =
            TakeLock(platform::CompanionLockPath(bundle), installation.lock_wait_notice, bundle_lock, failure);
        if (outcome == LockOutcome::Held) break;
        if (outcome == LockOutcome::Failed) return clean_up(failure);
        // Only the support folder is ever made and removed by an installation: a bundle whose
        // folder went is no place to install into, and waiting for it would never end.
        std::error_code gone;
        if (!fs::is_directory(bundle, gone)) {
            return clean_up(Failed("the bundle " + bundle.native() + " was removed during the installation"));
        }
    }

    const fs::path manifest_path = RuntimeManifestPathInBundle(bundle);
    if (Status recovered = RecoverInterruptedInstallations(support, manifest_path, installation.entry_rename);
        !recovered.ok()) {
        return clean_up(recovered);
    }
    Journal journal{{}, manifest_path, {}, {}, {}};
    if (Status checked = CheckOnlyListedFilesAreReplaced(support, FilesOfEarlierInstallations(support, manifest_path),
                                                         journal.replaced);
        !checked.ok()) {
        return clean_up(checked);
    }

    std::string staging_pattern = (support / (std::string(kStagingPrefix) + std::string(kStagingTemplate))).native();
    if (::mkdtemp(staging_pattern.data()) == nullptr) {
        return clean_up(Failed("cannot write into the folder " + support.native() + ": " + Reason(errno)));
    }
    staging_folder = staging_pattern;
    const Staging staging{staging_folder};
    if (::mkdir(staging.New().c_str(), 0700) != 0) {
        return clean_up(Failed("cannot create " + staging.New().native() + ": " + Reason(errno)));
    }

    std::string manifest;
    if (Status staged_ok = StageRuntime(installation, model_folder, staging.New(), manifest); !staged_ok.ok()) {
        return clean_up(staged_ok);
    }
    if (Status made = CreateFolders(manifest_path.parent_path(), created_resources); !made.ok()) {
        return clean_up(made);
    }

    // Before the first entry moves, the journal says what is new and what it replaces, so that a run
    // interrupted from here on is finished or undone by the next one, which removes only those.
    journal.manifest_sha256 = Sha256Hex(manifest);
    for (const char* entry : kRuntimeEntries) {
        const std::optional<FileIdentity> staged = IdentityAt(staging.New() / entry);
        if (!staged) return clean_up(Failed("the staged " + (staging.New() / entry).native() + " is missing"));
        journal.entries.push_back({entry, *staged});
        const bool folder = fs::is_directory(fs::symlink_status(staging.New() / entry, error));
        journal.staged.insert(std::string(entry) + (folder ? "/" : ""));
        if (!folder) continue;
        const Status walked = WalkBelow(
            staging.New() / entry,
            [&](const fs::path& path, fs::file_type type) {
                journal.staged.insert(path.lexically_relative(staging.New()).generic_string() +
                                      (type == fs::file_type::directory ? "/" : ""));
                return Status::Success();
            },
            error);
        if (!walked.ok()) return clean_up(walked);
        if (error) {
            return clean_up(Failed("cannot read " + (staging.New() / entry).native() + ": " + error.message()));
        }
    }
    if (Status written = platform::ReplaceFileDurably(staging.Journal(), JournalText(journal)); !written.ok()) {
        return clean_up(Failed("cannot write " + staging.Journal().native() + ": " + written.message));
    }
    Step(installation, "journal");

    const auto undo = [&](Status status) {
        Status undone = UndoSwap(support, staging, journal, installation.entry_rename);
        if (undone.ok()) undone = CheckLeftEntriesAreOwn(support, staging, journal);
        if (!undone.ok()) {
            // What could not be put back stays in the staging folder for the next run to undo.
            return Failed(status.message + "; " + undone.message + " (the next installation puts it back)");
        }
        return clean_up(status);
    };
    if (Status swapped = SwapIn(support, staging, installation.step_observer, installation.entry_rename);
        !swapped.ok()) {
        return undo(swapped);
    }

    // The manifest goes into the bundle only once the tree in its place passes the plug-in's check
    // against exactly the bytes written.
    Status tree_check = Status::Success();
    const Status written =
        platform::ReplaceFileDurably(manifest_path, manifest, kFileMode, [&](std::string_view read_back) {
            Step(installation, "read back");
            tree_check = VerifyInstalledRuntimeTree(ParseRuntimeIntegrityManifest(read_back), support);
            return tree_check.ok();
        });
    if (!written.ok()) {
        if (!tree_check.ok())
            return undo(Failed("the installed tree failed the plug-in's check: " + tree_check.message));
        return undo(Failed("cannot write " + manifest_path.native() + ": " + written.message));
    }
    Step(installation, "complete");
    // Complete: the replaced entries go, when they hold only what was checked before they moved.
    // What is left here is removed, or refused naming it, by the next run.
    if (CheckLeftEntriesAreOwn(support, staging, journal).ok()) fs::remove_all(staging_folder, error);
    return Status::Success();
}

}  // namespace velmora::inference
