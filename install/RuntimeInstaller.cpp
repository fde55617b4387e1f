#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "install/RuntimeInstallerInternal.h"
#include "install/RuntimeIntegrityManifest.h"
#include "install/Sha256.h"
#include "platform/DurableFileWrite.h"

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
    json << "{\n  \"format\": \"velmora-model-manifest-v1\",\n  \"modelSet\": \"" << installation.model_set_sha256
         << "\",\n  \"synthetic\": " << (installation.synthetic ? "true" : "false") << ",\n  \"models\": [";
    for (size_t i = 0; i < installation.models.size(); ++i) {
        const ApprovedModelRow& row = installation.models[i];
        json << (i == 0 ? "\n" : ",\n") << "    {\"file\": \"models/v1/" << row.name << "\", \"size\": " << row.size
             << ", \"sha256\": \"" << row.sha256 << "\"}";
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
    for (const fs::path& folder :
         {staging / "models", models, staging / "model-packs", staging / "accelerators", staging / "notices"}) {
        if (::mkdir(folder.c_str(), 0755) != 0)
            return Failed("cannot create " + folder.native() + ": " + Reason(errno));
        std::error_code ignored;
        fs::permissions(folder, kFolderMode, ignored);
    }
    std::string entries;
    for (const ApprovedModelRow& row : installation.models) {
        Status copied = CopyApprovedFile(model_folder / row.name, models / row.name, row, installation.copy_observer);
        if (!copied.ok()) return copied;
        entries += ManifestLine(row.sha256, row.size, "models/v1/" + row.name);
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

// Swaps the staged runtime entries with those in the support folder, keeping the replaced ones in
// the staging folder until the installation is complete; Undo puts everything back.
class RuntimeSwap {
public:
    RuntimeSwap(fs::path support, fs::path staged, fs::path previous)
        : support_(std::move(support)), staged_(std::move(staged)), previous_(std::move(previous)) {}

    Status Commit() {
        for (const char* entry : kRuntimeEntries) {
            std::error_code error;
            if (fs::symlink_status(support_ / entry, error).type() != fs::file_type::not_found) {
                if (::rename((support_ / entry).c_str(), (previous_ / entry).c_str()) != 0) {
                    return Failed("cannot replace " + (support_ / entry).native() + ": " + Reason(errno));
                }
                set_aside_.push_back(entry);
            }
            if (::rename((staged_ / entry).c_str(), (support_ / entry).c_str()) != 0) {
                return Failed("cannot create " + (support_ / entry).native() + ": " + Reason(errno));
            }
            placed_.push_back(entry);
        }
        return Status::Success();
    }

    void Undo() {
        for (const char* entry : placed_) ::rename((support_ / entry).c_str(), (staged_ / entry).c_str());
        for (const char* entry : set_aside_) ::rename((previous_ / entry).c_str(), (support_ / entry).c_str());
        placed_.clear();
        set_aside_.clear();
    }

private:
    fs::path support_, staged_, previous_;
    std::vector<const char*> placed_, set_aside_;
};

}  // namespace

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
    std::error_code error;
    const fs::path module = bundle / "Contents" / kArchitectureFolder / "Velmora.ofx";
    if (bundle.filename() != "Velmora.ofx.bundle" || !fs::is_regular_file(module, error)) {
        return Refused(bundle.native() + " is not a Velmora plug-in bundle (a Velmora.ofx.bundle holding Contents/" +
                       kArchitectureFolder + "/Velmora.ofx)");
    }
    if (Status checked = CheckModelFolder(model_folder, installation.models); !checked.ok()) return checked;

    fs::path created_support;
    if (Status made = CreateFolders(support, created_support); !made.ok()) return made;
    const fs::path resources = RuntimeManifestPathInBundle(bundle).parent_path();
    fs::path created_resources;
    std::string staging_pattern = (support / ".install-XXXXXX").native();
    const bool have_staging = ::mkdtemp(staging_pattern.data()) != nullptr;
    const int staging_error = errno;
    const fs::path staging(staging_pattern);
    const auto clean_up = [&](Status status) {
        std::error_code ignored;
        if (have_staging) fs::remove_all(staging, ignored);
        if (!created_support.empty()) fs::remove_all(created_support, ignored);
        if (!created_resources.empty()) fs::remove_all(created_resources, ignored);
        return status;
    };
    if (!have_staging) {
        return clean_up(Failed("cannot write into the folder " + support.native() + ": " + Reason(staging_error)));
    }
    const fs::path staged = staging / "new";
    const fs::path previous = staging / "previous";
    for (const fs::path& folder : {staged, previous}) {
        if (::mkdir(folder.c_str(), 0700) != 0) {
            return clean_up(Failed("cannot create " + folder.native() + ": " + Reason(errno)));
        }
    }

    std::string manifest;
    if (Status staged_ok = StageRuntime(installation, model_folder, staged, manifest); !staged_ok.ok()) {
        return clean_up(staged_ok);
    }
    if (Status made = CreateFolders(resources, created_resources); !made.ok()) return clean_up(made);

    RuntimeSwap swap(support, staged, previous);
    if (Status committed = swap.Commit(); !committed.ok()) {
        swap.Undo();
        return clean_up(committed);
    }
    // The manifest goes into the bundle only once the tree in its place passes the plug-in's check
    // against exactly the bytes written.
    const fs::path manifest_path = RuntimeManifestPathInBundle(bundle);
    Status tree_check = Status::Success();
    const Status written =
        platform::ReplaceFileDurably(manifest_path, manifest, kFileMode, [&](std::string_view read_back) {
            tree_check = VerifyInstalledRuntimeTree(ParseRuntimeIntegrityManifest(read_back), support);
            return tree_check.ok();
        });
    if (!written.ok()) {
        swap.Undo();
        if (!tree_check.ok())
            return clean_up(Failed("the installed tree failed the plug-in's check: " + tree_check.message));
        return clean_up(Failed("cannot write " + manifest_path.native() + ": " + written.message));
    }
    // Complete: the replaced entries go. A leftover here lies outside the runtime folders and is
    // never examined.
    fs::remove_all(staging, error);
    return Status::Success();
}

}  // namespace velmora::inference
