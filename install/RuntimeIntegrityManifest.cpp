/*
 * Decides whether an installed runtime tree is exactly the one described by the plug-in bundle's
 * manifest. The path of the loaded module leads to the bundle, its manifest is parsed line by line
 * into entries, and the support directory is then checked against those entries from both sides:
 * listed files are verified by size and digest, and files found on disk must be listed. The
 * parsing and tree checks can also be called separately, with manifest bytes or another directory.
 * Failures travel as a Status inside the manifest or as the return value, and a manifest has to be
 * accepted before its entries are used.
 */
#include "install/RuntimeIntegrityManifest.h"

#include <dlfcn.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "install/ModelIntegrity.h"
#include "install/PlatformDirectories.h"

#ifndef VELMORA_SOURCE_REVISION
// Stands in when the build defines no revision. The string ends the manifest header, so the
// manifest must carry the same text as the build that reads it.
#define VELMORA_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace velmora::inference {

namespace fs = std::filesystem;

namespace {

// Largest manifest accepted, in bytes (2 MiB); a file of exactly this size still passes.
constexpr uintmax_t kManifestByteLimit = 2097152;
constexpr size_t kEntryLimit = 10000;
constexpr const char* kSharedModelManifest = "model-manifest.json";
// Used twice: as the folders an entry may lie in and as the folders walked for unlisted files.
// Sharing one list means no folder can be accepted in the manifest yet skipped by the walk. Each
// one must exist, since walking a missing folder throws and the check fails.
constexpr const char* kRuntimeDirectories[] = {"models", "model-packs", "accelerators", "notices"};

// The reason is placed in the middle of a sentence, so pass a fragment without a closing full
// stop.
Status Invalid(const std::string& reason) {
    return Status(StatusCode::ModelUnavailable,
                  "Velmora installation integrity failed: " + reason + ". Reinstall the signed Velmora installer.",
                  FailureClass::Unclassified);
}

// Looks at the path itself without following it. A path that is missing or cannot be queried gives
// false, so callers still need their own check that the file exists.
bool IsSymlink(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

// Splits at every slash and keeps empty parts: "models/v1/a" gives three parts and "" gives one
// empty part. The result therefore has at least one element, which makes front() valid for
// callers. The views point into the caller's text.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Keeps entries below the support directory: absolute paths and "." or ".." parts are refused,
// wherever they stand. The first part must equal a runtime folder name as a whole, so "models/a"
// passes and "models-old/a" does not.
bool IsAcceptedEntryPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    const std::vector<std::string_view> parts = Components(path);
    for (std::string_view part : parts) {
        if (part == "." || part == "..") return false;
    }
    if (path == kSharedModelManifest) return true;
    for (const char* directory : kRuntimeDirectories) {
        if (parts.front() == directory) return true;
    }
    return false;
}

// Accepts decimal digits alone, without sign or spaces, and refuses zero. The output is written
// only on success.
bool ParseEntrySize(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With result
        // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes, while digit 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    if (result == 0) return false;
    value = result;
    return true;
}

// Checks characters but not length; ParseManifest guarantees the 64 characters through the
// position of the first tab.
bool IsLowercaseHexDigest(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Bundle layouts whose manifest this build trusts: the bundle directory is the grandparent of the
// folder that holds the executable (Contents/<architecture>/<executable>).
bool IsExpectedBundleLayout(const fs::path& bundle, const fs::path& executable) {
    const fs::path bundle_name = bundle.filename();
    const fs::path executable_name = executable.filename();
    return (bundle_name == "Velmora.ofx.bundle" && executable_name == "Velmora.ofx") ||
           (bundle_name == "Velmora.plugin" && executable_name == "Velmora");
}

RuntimeIntegrityManifest ParseManifest(std::istream& in);

RuntimeIntegrityManifest ReadManifestAt(const fs::path& file) {
    RuntimeIntegrityManifest manifest;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    // The status is taken without following links, so a symbolic link in the manifest's place is
    // refused even when it points to a regular file.
    if (error || status.type() != fs::file_type::regular) {
        manifest.status = Invalid("signed runtime manifest is absent or unsafe");
        return manifest;
    }
    const uintmax_t bytes = fs::file_size(file, error);
    if (error || bytes > kManifestByteLimit) {
        manifest.status = Invalid("signed runtime manifest is absent or unsafe");
        return manifest;
    }

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        manifest.status = Invalid("signed runtime manifest does not match the loaded build");
        return manifest;
    }
    return ParseManifest(in);
}

// Reads the header, then one "digest TAB size TAB path" line per file. The first bad line rejects
// the whole manifest, and the entries are cleared so that a failed result never carries a partial
// list.
RuntimeIntegrityManifest ParseManifest(std::istream& in) {
    RuntimeIntegrityManifest manifest;
    std::string line;
    if (!std::getline(in, line) || line != RuntimeIntegrityManifestHeader()) {
        manifest.status = Invalid("signed runtime manifest does not match the loaded build");
        return manifest;
    }
    std::unordered_set<std::string> seen;
    bool lists_shared_manifest = false;
    while (std::getline(in, line)) {
        const size_t first_tab = line.find('\t');
        const size_t second_tab = first_tab == std::string::npos ? std::string::npos : line.find('\t', first_tab + 1);
        // A first tab at index 64 means the digest fills columns 0 to 63. A line without tabs
        // gives npos and fails here too, so blank lines are refused.
        if (first_tab != 64 || second_tab == std::string::npos) {
            manifest.status = Invalid("malformed runtime manifest");
            manifest.entries.clear();
            return manifest;
        }
        const std::string_view view(line);
        const std::string_view digest = view.substr(0, 64);
        const std::string_view size_text = view.substr(first_tab + 1, second_tab - first_tab - 1);
        const std::string_view path = view.substr(second_tab + 1);
        uint64_t size = 0;
        // The views point into the line buffer, which the next getline overwrites, so whatever is
        // kept below is copied. Duplicate paths are refused, and so is entry 10001.
        if (!IsAcceptedEntryPath(path) || !ParseEntrySize(size_text, size) || !IsLowercaseHexDigest(digest) ||
            seen.count(std::string(path)) != 0 || manifest.entries.size() >= kEntryLimit) {
            manifest.status = Invalid("unsafe runtime manifest entry");
            manifest.entries.clear();
            return manifest;
        }
        seen.emplace(path);
        if (path == kSharedModelManifest) lists_shared_manifest = true;
        manifest.entries.push_back(RuntimeManifestEntry{fs::path(std::string(path)), size, std::string(digest)});
    }
    // The loop also ends on a read error, so reaching the end of the file is required; otherwise a
    // truncated read could pass as a shorter list. The shared model manifest must be listed
    // because VerifyTree always counts it as present.
    if (in.bad() || !in.eof() || manifest.entries.empty() || !lists_shared_manifest) {
        manifest.status = Invalid("runtime manifest verification failed");
        manifest.entries.clear();
        return manifest;
    }
    manifest.status = Status::Success();
    return manifest;
}

RuntimeIntegrityManifest ReadManifestFile(const fs::path& module_file) {
    // The loader may report a relative path, which could have too few parents to climb. From
    // ".../Velmora.ofx.bundle/Contents/<architecture>/Velmora.ofx" the three steps up give the
    // architecture folder, "Contents" and the bundle.
    const fs::path executable = fs::absolute(module_file);
    const fs::path bundle = executable.parent_path().parent_path().parent_path();
    if (!IsExpectedBundleLayout(bundle, executable)) {
        RuntimeIntegrityManifest manifest;
        manifest.status = Invalid("loaded module is not inside the Velmora plug-in bundle");
        return manifest;
    }
    return ReadManifestAt(RuntimeManifestPathInBundle(bundle));
}

// Expects an accepted manifest and may throw from the file system calls;
// VerifyInstalledRuntimeTree turns that into a failure.
Status VerifyTree(const RuntimeIntegrityManifest& manifest, const fs::path& support) {
    // Every folder from the root down to the support directory must be a real folder.
    fs::path prefix = support.root_path();
    if (!prefix.empty() && IsSymlink(prefix)) return Invalid("runtime ancestor is a symbolic link");
    for (const fs::path& part : support.relative_path()) {
        // A trailing slash yields an empty last component; appending it would add nothing but a
        // separator.
        if (part.empty()) continue;
        prefix /= part;
        if (IsSymlink(prefix)) return Invalid("runtime ancestor is a symbolic link");
    }

    std::set<fs::path> expected;
    for (const RuntimeManifestEntry& entry : manifest.entries) {
        expected.insert(entry.path);
        fs::path full = support;
        // Tests each level on the way down, since a linked folder in the middle would lead the
        // digest check to a file outside the tree.
        for (const fs::path& part : entry.path) {
            full /= part;
            if (IsSymlink(full)) return Invalid("runtime contains a symbolic link");
        }
        const Status proven =
            VerifyModelWithExactIdentity(full, full.filename().native(), entry.size, entry.sha256, CancelCallback{});
        if (!proven.ok()) return Invalid("runtime file is missing or changed");
    }

    std::error_code error;
    const fs::file_status shared = fs::symlink_status(support / kSharedModelManifest, error);
    if (error || shared.type() != fs::file_type::regular) return Invalid("shared model manifest is missing or unsafe");

    // The shared manifest lies outside the walked folders, so it is entered by hand to make the
    // two sets comparable.
    std::set<fs::path> present{fs::path(kSharedModelManifest)};
    for (const char* name : kRuntimeDirectories) {
        const fs::path directory = support / name;
        if (IsSymlink(directory)) return Invalid("runtime directory is a symbolic link");
        // Folders are descended into but not recorded, so an empty folder does not count as a
        // difference. Links, sockets, devices and the like end the check at once.
        for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
            const fs::file_type type = it->symlink_status().type();
            if (type == fs::file_type::symlink) return Invalid("runtime contains a symbolic link");
            if (type == fs::file_type::regular) {
                // Made relative to match the manifest's form: "<support>/models/v1/a" becomes
                // "models/v1/a".
                present.insert(it->path().lexically_relative(support));
            } else if (type != fs::file_type::directory) {
                return Invalid("runtime contains a special file");
            }
        }
    }
    // Listed files were already verified above, so this comparison is what catches files on disk
    // that the manifest does not name.
    if (present != expected) return Invalid("runtime file set is mixed or incomplete");
    return Status::Success();
}

// The file that holds this code: the plug-in's executable when it is loaded by a host.
bool LoadedModuleFile(fs::path& out) {
    Dl_info info{};
    // Looks up the address of a function defined here, which yields the binary containing this
    // code rather than the host's executable. dladdr returns 0 on failure, unlike most POSIX
    // calls.
    if (::dladdr(reinterpret_cast<const void*>(&VerifyMacInstalledRuntimeIntegrity), &info) == 0) return false;
    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return false;
    out = info.dli_fname;
    return true;
}

RuntimeIntegrityManifest LoadProcessManifest() {
    fs::path module_file;
    if (!LoadedModuleFile(module_file)) {
        RuntimeIntegrityManifest manifest;
        manifest.status = Invalid("loaded module lookup failed");
        return manifest;
    }
    return ReadRuntimeIntegrityManifest(module_file);
}

}  // namespace

const std::string& RuntimeIntegrityManifestHeader() {
    static const std::string header =
        std::string("velmora-macos-runtime-integrity-v1\t1.0.0\t136\t") + VELMORA_SOURCE_REVISION;
    return header;
}

fs::path InstalledRuntimeSupportDirectory() {
    // InstalledModelDirectory() is <support>/models/v1.
    return velmora::InstalledModelDirectory().parent_path().parent_path();
}

// Path and stream operations can throw; here that becomes a failed status, so callers have one
// kind of failure to handle.
RuntimeIntegrityManifest ReadRuntimeIntegrityManifest(const fs::path& module_file) {
    try {
        return ReadManifestFile(module_file);
    } catch (...) {
        RuntimeIntegrityManifest manifest;
        manifest.status = Invalid("runtime manifest could not be read");
        return manifest;
    }
}

fs::path RuntimeManifestPathInBundle(const fs::path& bundle_directory) {
    return bundle_directory / "Contents" / "Resources" / "runtime-integrity.sha256";
}

RuntimeIntegrityManifest ParseRuntimeIntegrityManifest(std::string_view bytes) {
    try {
        // Applies the same limit and message as the file route, so bytes checked before
        // installation meet the same rule as the installed file.
        if (bytes.size() > kManifestByteLimit) {
            RuntimeIntegrityManifest manifest;
            manifest.status = Invalid("signed runtime manifest is absent or unsafe");
            return manifest;
        }
        std::istringstream in{std::string(bytes)};
        return ParseManifest(in);
    } catch (...) {
        RuntimeIntegrityManifest manifest;
        manifest.status = Invalid("runtime manifest could not be read");
        return manifest;
    }
}

Status VerifyInstalledRuntimeTree(const RuntimeIntegrityManifest& manifest, const fs::path& support_directory) {
    if (!manifest.status.ok()) return manifest.status;
    try {
        return VerifyTree(manifest, support_directory);
    } catch (...) {
        return Invalid("runtime could not be verified");
    }
}

Status VerifyMacInstalledRuntimeIntegrity() {
    // Initialised once, on the first call, even with several threads. A failed read is kept as
    // well, so a repaired manifest is not noticed until the process restarts, whereas the tree is
    // hashed again on each call.
    static const RuntimeIntegrityManifest manifest = LoadProcessManifest();
    if (!manifest.status.ok()) return manifest.status;
    fs::path support;
    try {
        support = InstalledRuntimeSupportDirectory();
    } catch (...) {
        return Invalid("runtime could not be verified");
    }
    return VerifyInstalledRuntimeTree(manifest, support);
}

}  // namespace velmora::inference
