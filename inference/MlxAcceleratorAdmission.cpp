/*
 * Decides whether an on-disk MLX decoder set may be used, loads its decoders and hands them to the
 * live portrait runtime. TryLoadMlx runs AdmitMlxAccelerator, which goes from cheap gates
 * (cancellation, backend, memory) to the manifest text, then the directory listing, then the
 * digest of each file, and loads decoders last. The outcome is gathered in a local MlxAdmission,
 * so a refusal part way leaves the caller's state as it was. PublishMlx then moves that outcome
 * into the runtime's members under stateMutex. Tiers are numbered 0 full, 1 preview and 2 economy,
 * except in the reload arrays that PublishMlx fills.
 */
#include "inference/MlxAcceleratorAdmissionInternal.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "inference/LivePortraitRuntimeImplInternal.h"
#include "install/MachineIdentity.h"
#include "install/PlatformDirectories.h"
#include "install/Sha256.h"

namespace velmora {

// The error_code overloads keep a missing or unreadable path from throwing; such a path simply
// counts as having no manifest. When neither directory has one, the installed path is returned and
// AdmitMlxAccelerator refuses it once it asks for the manifest's size.
std::filesystem::path SelectMlxAcceleratorDirectory(const std::filesystem::path& installed,
                                                    const std::filesystem::path& user) {
    std::error_code error;
    if (std::filesystem::is_regular_file(installed / "accelerator-manifest.json", error)) return installed;
    error.clear();
    if (std::filesystem::is_regular_file(user / "accelerator-manifest.json", error)) return user;
    return installed;
}

}  // namespace velmora

namespace velmora::inference {
namespace {

constexpr uint64_t kGiB = 1073741824ULL;
constexpr uint64_t kMiB = 1048576ULL;
// Compared with the file's size before the buffer is allocated, so an oversized manifest is
// refused without being read.
constexpr uint64_t kManifestLimit = kMiB;

constexpr const char* kManifest = "accelerator-manifest.json";
constexpr const char* kBridge = "libvelmora_mlx_bridge.dylib";
constexpr const char* kMlx = "libmlx.dylib";
constexpr const char* kJaccl = "libjaccl.dylib";
constexpr const char* kMetallib = "mlx.metallib";
// Both sets share the full function, each has its own preview function, and the economy function
// belongs to V4 alone. SetFiles and the tier table in AdmitMlxAccelerator must make the same
// choice, or a tier would point at a file that its set does not contain.
constexpr const char* kFullFunction = "velmora-liveportrait-wg-fp32-512.mlxfn";
constexpr const char* kPreviewV1Function = "velmora-liveportrait-wg-fp16-256.mlxfn";
constexpr const char* kPreviewV4Function = "velmora-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn";
constexpr const char* kEconomyFunction = "velmora-liveportrait-wg-w32-wfp16-gbf16-g128-public256.mlxfn";
constexpr const char* kNotices[] = {"MLX-LICENSE.txt", "FasterLivePortrait-MLX-ATTRIBUTION.txt",
                                    "FasterLivePortrait-MLX-MIT.txt", "FasterLivePortrait-MLX-NOTICE.md"};

constexpr const char* kCancelled = "MLX initialization was cancelled";

// Gate refusals share the code OptionalUnavailable. Cancellation is returned as Cancelled instead,
// and a failed file verification passes its own status on.
Status Refused(std::string message) { return Status(StatusCode::OptionalUnavailable, std::move(message)); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position of the value of the first occurrence of "key" (after its colon and blanks), or npos.
size_t ValueStart(std::string_view json, std::string_view key) {
    // The quotes are part of the search, so a key does not match inside a longer name. In
    // {"manifest_version": 4} the quoted key starts at 1, the colon is at 19 and the result is 21,
    // the index of the 4. This is a text search without any tracking of nesting.
    const std::string quoted = "\"" + std::string(key) + "\"";
    const size_t at = json.find(quoted);
    if (at == std::string_view::npos) return std::string_view::npos;
    const size_t colon = json.find(':', at + quoted.size());
    if (colon == std::string_view::npos || colon + 1 >= json.size()) return std::string_view::npos;
    size_t p = colon + 1;
    while (p < json.size() && IsBlank(json[p])) ++p;
    return p < json.size() ? p : std::string_view::npos;
}

// The value ends at the next quote mark and escapes are not decoded, so this suits expected texts
// without quotes or backslashes. A missing key, an unquoted value or a missing closing quote
// counts as not equal.
bool JsonStringFieldEquals(std::string_view json, std::string_view key, std::string_view expected) {
    const size_t p = ValueStart(json, key);
    if (p == std::string_view::npos || json[p] != '"') return false;
    const size_t close = json.find('"', p + 1);
    if (close == std::string_view::npos) return false;
    return json.substr(p + 1, close - p - 1) == expected;
}

bool JsonBoolFieldEquals(std::string_view json, std::string_view key, bool expected) {
    const size_t p = ValueStart(json, key);
    if (p == std::string_view::npos) return false;
    const std::string_view word = expected ? "true" : "false";
    // ValueStart returns a position below json.size(), so the subtraction cannot wrap. A quoted
    // "true" does not match, because the value has to begin with the bare word.
    return json.size() - p >= word.size() && json.substr(p, word.size()) == word;
}

// Compares decimal text instead of parsing a number, so a very long digit string in the manifest
// cannot overflow.
bool JsonIntegerFieldEquals(std::string_view json, std::string_view key, uint64_t expected) {
    const size_t p = ValueStart(json, key);
    if (p == std::string_view::npos) return false;
    const std::string digits = std::to_string(expected);
    if (json.substr(p, digits.size()) != digits) return false;
    size_t q = p + digits.size();
    while (q < json.size() && IsBlank(json[q])) ++q;
    // The character after the digits must end the value. With 4 expected, "4," and "4 }" match,
    // while 42 and 4.0 fail because a 2 or a point follows the 4.
    return q == json.size() || json[q] == ',' || json[q] == ']' || json[q] == '}';
}

// Recognises a V1 manifest by set name and digest alone. The approval fields are left to
// AdmitMlxAccelerator, which gives an unapproved V1 set its own message. The released digest must
// be well formed before the manifest is looked at, so the manifest cannot vouch for a set that has
// none.
bool AdmitMlxV1Manifest(std::string_view manifest, const MlxArtifactSetRelease& release) {
    return inference::IsLowercaseSha256Hex(release.setSha256) &&
           JsonStringFieldEquals(manifest, "artifact_set_id", "velmora-native-mlx-decoder-v1") &&
           JsonStringFieldEquals(manifest, "artifact_set_sha256", release.setSha256);
}

// The files of a set (without the manifest) in verification order.
std::vector<std::string> SetFiles(MlxAcceleratorIdentity identity) {
    // Gives 9 names for V1 and 11 for V4, which adds the jaccl library and the economy function.
    // The manifest is left out because the release data holds no size or digest for it.
    const bool v4 = identity == MlxAcceleratorIdentity::V4;
    std::vector<std::string> files = {kBridge, kMlx};
    if (v4) files.push_back(kJaccl);
    files.push_back(kMetallib);
    files.push_back(kFullFunction);
    files.push_back(v4 ? kPreviewV4Function : kPreviewV1Function);
    if (v4) files.push_back(kEconomyFunction);
    for (const char* notice : kNotices) files.push_back(notice);
    return files;
}

// Requires the directory to hold exactly the declared names. Names within one directory are unique
// and each must be on the list, so a matching count proves that none is missing.
Status VerifyMlxAcceleratorFileSet(const std::filesystem::path& directory, MlxAcceleratorIdentity identity) {
    std::vector<std::string> declared = SetFiles(identity);
    declared.push_back(kManifest);
    // The count is SetFiles plus the manifest: 11 + 1 for V4 and 9 + 1 for V1. A change to
    // SetFiles or kNotices needs a change here too, or complete sets are refused.
    const size_t expected = identity == MlxAcceleratorIdentity::V4 ? 12 : 10;
    const Status incomplete = Refused("MLX accelerator atomic file set is incomplete");
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    size_t count = 0;
    // A failure to open the directory or to step to the next entry lands in error instead of
    // throwing. The loop then stops, and the check after it refuses the set even if the count
    // happens to fit.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        const Status undeclared = Refused("MLX accelerator contains an undeclared file: " + name);
        std::error_code typeError;
        // Links are tested first because is_regular_file follows them, and a link to a regular
        // file would pass that test.
        const bool link = entry.is_symlink(typeError);
        if (typeError || link) return undeclared;
        const bool regular = entry.is_regular_file(typeError);
        if (typeError || !regular) return undeclared;
        // Hidden files count as well: a stray .DS_Store is enough to refuse the whole set.
        if (std::find(declared.begin(), declared.end(), name) == declared.end()) return undeclared;
        ++count;
    }
    if (error || count != expected) return incomplete;
    return Status::Success();
}

// The pointer leads into release.files, so it holds only while that vector lives and is not
// changed. Null means the release data does not list the name.
const MlxAcceleratorFileRelease* FindRelease(const MlxArtifactSetRelease& release, std::string_view name) {
    for (const MlxAcceleratorFileRelease& file : release.files) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

// An expectation that cannot be met (no released digest) when the release data lacks the file.
IntegrityExpectation Expectation(const std::filesystem::path& directory, const MlxArtifactSetRelease& release,
                                 const std::string& name) {
    IntegrityExpectation expectation;
    expectation.path = directory / name;
    expectation.name = name;
    if (const MlxAcceleratorFileRelease* file = FindRelease(release, name)) {
        expectation.size = file->size;
        expectation.sha256 = file->sha256;
    }
    return expectation;
}

std::string ReleasedDigest(const MlxArtifactSetRelease& release, std::string_view name) {
    const MlxAcceleratorFileRelease* file = FindRelease(release, name);
    return file != nullptr ? file->sha256 : std::string();
}

}  // namespace

// Built once, on the first call, and not freed, so the reference stays usable even while other
// static objects are destroyed at exit.
const MlxAcceleratorRelease& CompiledMlxAcceleratorRelease() {
    // No released MLX artifact set accompanies this build: both sets stay without digests, and a
    // set without a released digest is never identified.
    static const MlxAcceleratorRelease* release = new MlxAcceleratorRelease();
    return *release;
}

// The lambdas put each lookup off until admission calls it, so a directory lookup that throws does
// so inside AdmitMlxAccelerator and not here. The release data is copied in.
MlxAdmissionEnvironment DefaultMlxAdmissionEnvironment() {
    MlxAdmissionEnvironment environment;
    environment.physicalMemoryBytes = [] { return PhysicalMemoryBytes(); };
    environment.availableMemoryBytes = [] { return AvailableMemoryBytes(); };
    environment.installedDirectory = [] { return InstalledMlxAcceleratorDirectory(); };
    environment.userDirectory = [] { return UserMlxAcceleratorDirectory(); };
    environment.release = CompiledMlxAcceleratorRelease();
    return environment;
}

// One mismatch in this table refuses the manifest. The cache limits are compared, not applied:
// 402653184 is 384 MiB and 805306368 is 768 MiB, the same figures AdmitMlxAccelerator sets itself
// for its V4 tiers, so the two places have to change together.
bool MlxV4ManifestAdmitted(std::string_view m, std::string_view setSha256) {
    return inference::IsLowercaseSha256Hex(setSha256) &&
           JsonStringFieldEquals(m, "schema", "com.orrenby.Velmora.mlx-accelerator") &&
           JsonIntegerFieldEquals(m, "manifest_version", 4) &&
           JsonStringFieldEquals(m, "artifact_set_id", "velmora-native-mlx-decoder-apple-silicon-v4-test-b") &&
           JsonStringFieldEquals(m, "artifact_set_sha256", setSha256) &&
           JsonStringFieldEquals(m, "mlx_version", "0.31.2") &&
           JsonStringFieldEquals(m, "candidate_profile", "economy-g128-preview-g256-full-g512") &&
           JsonStringFieldEquals(m, "minimum_macos", "15.0") && JsonStringFieldEquals(m, "architecture", "arm64") &&
           JsonStringFieldEquals(m, "feature_resample", "linear-64-to-32") &&
           JsonStringFieldEquals(m, "generator_input_resample", "linear-32-to-16") &&
           JsonStringFieldEquals(m, "generator_output_resample", "linear-128-to-256") &&
           JsonStringFieldEquals(m, "visibility_resample", "linear-16-to-64") &&
           JsonIntegerFieldEquals(m, "economy_preprocessing_abi", 3) &&
           JsonIntegerFieldEquals(m, "preview_preprocessing_abi", 9) &&
           JsonIntegerFieldEquals(m, "preview_warping_dimension", 64) &&
           JsonStringFieldEquals(m, "preview_generator_reduction", "skip-up-1-resize") &&
           JsonIntegerFieldEquals(m, "mlx_final_cache_limit_bytes", 402653184) &&
           JsonIntegerFieldEquals(m, "mlx_preview_cache_limit_bytes", 805306368) &&
           JsonIntegerFieldEquals(m, "mlx_economy_cache_limit_bytes", 805306368) &&
           JsonStringFieldEquals(m, "approval_status", "approved") &&
           JsonBoolFieldEquals(m, "runtime_selection_enabled", true);
}

bool LivePortraitMlxV4ManifestAdmittedForCurrentBuild(std::string_view manifest) {
    return MlxV4ManifestAdmitted(manifest, CompiledMlxAcceleratorRelease().v4.setSha256);
}

// Files are checked in list order and the first failure returns before runtime.Load, so a runtime
// that already holds a decoder keeps it. Once Load is reached the old decoder is dropped, even
// when the new load fails.
Status LoadAdmittedMlxDecoder(MlxDecoderRuntime& runtime, const MlxDecoderPaths& paths, const MlxDecoderLimits& limits,
                              const std::vector<IntegrityExpectation>& files, const CancelCallback& cancel) {
    for (const IntegrityExpectation& file : files) {
        Status verified = VerifyModelWithExactIdentity(file.path, file.name, file.size, file.sha256, cancel);
        if (!verified.ok()) return verified;
    }
    return runtime.Load(paths, limits);
}

// The order of steps carries the guarantee: the directory is not read before the backend and
// memory gates pass, and no decoder is loaded before each declared file has matched its release
// data.
Status AdmitMlxAccelerator(const MlxAdmissionEnvironment& environment, const ProviderSelection& selection,
                           const CancelCallback& cancel, MlxAdmission& admission) {
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kCancelled);
    // An explicit Core ML request is refused too; the request must be Auto and must have resolved
    // to Core ML.
    if (selection.request != InferenceBackendRequest::Auto || selection.backend != ResolvedInferenceBackend::CoreMl) {
        return Refused("MLX is selected only by the Auto backend");
    }
    // An unset probe counts as zero bytes and so fails the next test. Both figures are read once
    // here and used again for the full tier's gate, after other work has run.
    const uint64_t physical = environment.physicalMemoryBytes ? environment.physicalMemoryBytes() : 0;
    const uint64_t available = environment.availableMemoryBytes ? environment.availableMemoryBytes() : 0;
    if (physical < 8 * kGiB || available < 5 * kGiB) {
        return Refused(
            "MLX preview admission requires at least 8 GiB physical memory and 5 GiB current allocation headroom");
    }

    const std::filesystem::path installed =
        environment.installedDirectory ? environment.installedDirectory() : std::filesystem::path();
    const std::filesystem::path user =
        environment.userDirectory ? environment.userDirectory() : std::filesystem::path();
    const std::filesystem::path directory = SelectMlxAcceleratorDirectory(installed, user);

    const std::filesystem::path manifestPath = directory / kManifest;
    std::error_code sizeError;
    const uintmax_t manifestSize = std::filesystem::file_size(manifestPath, sizeError);
    if (sizeError || manifestSize == 0 || manifestSize > kManifestLimit) {
        return Refused("MLX accelerator manifest is missing or invalid");
    }
    std::string manifest(static_cast<size_t>(manifestSize), '\0');
    {
        std::ifstream stream(manifestPath, std::ios::binary);
        if (stream) stream.read(manifest.data(), static_cast<std::streamsize>(manifest.size()));
        // A file that shrank after its size was taken makes the read fail, and is refused here
        // instead of being searched with zero bytes at its end.
        if (!stream || static_cast<uintmax_t>(stream.gcount()) != manifestSize) {
            return Refused("MLX accelerator manifest identity is not approved");
        }
    }

    MlxAcceleratorIdentity identity;
    // The two sets require different artifact_set_id values, so a manifest can match at most one
    // branch.
    if (AdmitMlxV1Manifest(manifest, environment.release.v1)) {
        identity = MlxAcceleratorIdentity::V1;
        // The V4 table contains these two conditions already, so an unapproved V4 manifest ends in
        // the identity refusal below instead of this message.
        if (!JsonStringFieldEquals(manifest, "approval_status", "approved") ||
            !JsonBoolFieldEquals(manifest, "runtime_selection_enabled", true)) {
            return Refused("MLX accelerator is not approved for runtime selection");
        }
    } else if (MlxV4ManifestAdmitted(manifest, environment.release.v4.setSha256)) {
        identity = MlxAcceleratorIdentity::V4;
    } else {
        return Refused("MLX accelerator manifest identity is not approved");
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kCancelled);

    // Names and types are checked before the digests, so a stray or missing file is found without
    // hashing the set.
    Status fileSet = VerifyMlxAcceleratorFileSet(directory, identity);
    if (!fileSet.ok()) return fileSet;
    const bool v4 = identity == MlxAcceleratorIdentity::V4;
    const MlxArtifactSetRelease& release = v4 ? environment.release.v4 : environment.release.v1;
    // The notices are verified here as well, although no tier's load list names them.
    for (const std::string& name : SetFiles(identity)) {
        const IntegrityExpectation expected = Expectation(directory, release, name);
        Status verified =
            VerifyModelWithExactIdentity(expected.path, expected.name, expected.size, expected.sha256, cancel);
        if (!verified.ok()) return verified;
    }

    // Paths, limits and the files every tier's load opens.
    MlxAdmission result;
    result.identity = identity;
    const std::string previewFunction = v4 ? kPreviewV4Function : kPreviewV1Function;
    const std::string functions[3] = {kFullFunction, previewFunction, v4 ? kEconomyFunction : ""};
    // Half of the physical memory, capped at 12 GiB: 8 GiB gives 4, 16 GiB gives 8, and 32 GiB
    // gives 12 because its half, 16, is over the cap.
    const uint64_t memoryLimit = std::min<uint64_t>(physical / 2, 12 * kGiB);
    const uint64_t cacheLimits[3] = {384 * kMiB, (v4 ? 768 : 384) * kMiB, 768 * kMiB};
    for (uint32_t tier = 0; tier < 3; ++tier) {
        // V1 has no economy function, so its tier 2 paths, limits and file list keep their
        // defaults.
        if (tier == 2 && !v4) continue;
        MlxDecoderPaths& paths = result.paths[tier];
        paths.bridge_library = (directory / kBridge).string();
        paths.mlx_library = (directory / kMlx).string();
        paths.metallib = (directory / kMetallib).string();
        paths.function_file = (directory / functions[tier]).string();
        paths.dependency_library = v4 ? (directory / kJaccl).string() : std::string();
        MlxDecoderLimits& limits = result.limits[tier];
        limits.memory_limit_bytes = memoryLimit;
        limits.cache_limit_bytes = cacheLimits[tier];
        limits.clear_cache_after_decode = false;
        limits.compile = true;
        // Decode sizes its output from this value and rejects a result when the bridge reports
        // another dimension.
        limits.rgb_dimension = tier == 0 ? 512 : 256;
        limits.role = tier;
        // This list travels with the tier so that LoadAdmittedMlxDecoder can repeat the check
        // before a load. It must name each file the paths above point to, or that file would be
        // opened without the repeat.
        std::vector<IntegrityExpectation>& files = result.loadFiles[tier];
        files.push_back(Expectation(directory, release, kBridge));
        files.push_back(Expectation(directory, release, kMlx));
        if (v4) files.push_back(Expectation(directory, release, kJaccl));
        files.push_back(Expectation(directory, release, kMetallib));
        files.push_back(Expectation(directory, release, functions[tier]));
    }

    // Descriptor identities and the health keys of the three tiers.
    const std::string suffix = "|runtime=" + release.setSha256 + "|provider=" + selection.provider_name +
                               "|device=" + std::to_string(selection.device) +
                               "|device_name=" + selection.hardware_identity +
                               "|bridge_abi=1|mlx_runtime_abi=" + (v4 ? "0.31.2" : "0.29.3");
    const std::string fullDigest = ReleasedDigest(release, kFullFunction);
    const std::string previewDigest = ReleasedDigest(release, previewFunction);
    const std::string economyDigest = v4 ? ReleasedDigest(release, kEconomyFunction) : std::string();
    // A key joins the tier's graph digest and precision with the set, provider, device and ABI
    // texts in the suffix. A change in one of them gives a different key, so the tier then looks
    // up a different health record.
    result.healthKeys[0] = "role=full|graph=" + fullDigest + "|precision=fp32|preprocess=1" + suffix;
    result.healthKeys[1] = "role=preview|graph=" + previewDigest +
                           (v4 ? "|precision=wfp16-gbf16|preprocess=2" : "|precision=fp16|preprocess=1") + suffix;
    // Filled for V1 too, with no graph digest, because PublishMlx asks for a health record for
    // each of the three tiers.
    result.healthKeys[2] =
        "role=economy|graph=" + economyDigest + "|precision=wfp16-gbf16|native=128|public=256|preprocess=3" + suffix;
    result.graphIdentities = {liveportrait::Fnv1a64(fullDigest), liveportrait::Fnv1a64(previewDigest),
                              liveportrait::Fnv1a64(economyDigest)};
    result.runtimeSetIdentity = liveportrait::NonZero(liveportrait::Fnv1a64(release.setSha256));

    // Returns a failure for cancellation alone. Other load failures are noted in errors for that
    // tier and reported as success, so the remaining tiers still get their turn.
    auto load = [&](uint32_t tier) {
        auto runtime = std::make_shared<MlxDecoderRuntime>();
        Status loaded =
            LoadAdmittedMlxDecoder(*runtime, result.paths[tier], result.limits[tier], result.loadFiles[tier], cancel);
        if (loaded.code == StatusCode::Cancelled) return loaded;
        if (loaded.ok()) {
            result.runtimes[tier] = std::move(runtime);
        } else {
            result.errors[tier] = loaded.message;
        }
        return Status::Success();
    };

    // V4 needs no more headroom than the first gate already required, so there the 16 GiB test
    // decides. With 16 GiB physical and 6 GiB available, V4 tries the full tier while V1, which
    // needs 7, skips it.
    const uint64_t fullHeadroom = v4 ? 5 * kGiB : 7 * kGiB;
    if (physical < 16 * kGiB || available < fullHeadroom) {
        result.errors[0] =
            v4 ? "MLX 0.31.2 Full admission requires at least 16 GiB physical memory and 5 GiB current allocation "
                 "headroom"
               : "MLX final admission requires at least 16 GiB physical memory and 7 GiB current allocation headroom";
    } else {
        Status step = load(0);
        // Cancellation ends the whole admission, and runtimes loaded so far are released with the
        // local result.
        if (!step.ok()) return step;
    }
    Status step = load(1);
    if (!step.ok()) return step;
    if (!v4) {
        result.errors[2] = "Economy requires the governed MLX accelerator v4 artifact set";
    } else if (!result.runtimes[1]) {
        // Economy is loaded at once when preview has no runtime. When preview did load, tier 2 has
        // neither runtime nor error text, but its paths, limits and files are filled in for
        // PublishMlx to keep.
        step = load(2);
        if (!step.ok()) return step;
    }
    if (!result.runtimes[0] && !result.runtimes[1] && !result.runtimes[2]) {
        return Refused("MLX final, preview, and Economy initialization failed: " + result.errors[0] + "; " +
                       result.errors[1] + "; " + result.errors[2]);
    }
    admission = std::move(result);
    return Status::Success();
}

// Verification and loading run before PublishMlx takes stateMutex, so this function does not hold
// the lock during the slow part. The caller must not hold it either, since a std::mutex cannot be
// locked twice by one thread.
Status LivePortraitRuntime::Impl::TryLoadMlx(const CancelCallback& cancel) {
    MlxAdmission admission;
    Status admitted = AdmitMlxAccelerator(DefaultMlxAdmissionEnvironment(), selection, cancel, admission);
    if (!admitted.ok()) return admitted;
    PublishMlx(std::move(admission));
    return admitted;
}

void LivePortraitRuntime::Impl::PublishMlx(MlxAdmission&& admission) {
    // Declared before the lock so that it is destroyed after the lock is released. Dropping the
    // last reference to an old runtime destroys its bridge handle, and that then happens outside
    // stateMutex.
    std::array<std::shared_ptr<MlxDecoderRuntime>, 3> replaced;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (size_t tier = 0; tier < 3; ++tier) {
        replaced[tier] = std::move(mlxDecoders[tier]);
        mlxDecoders[tier] = std::move(admission.runtimes[tier]);
    }
    // The reload arrays are shifted by one tier: index 0 is preview and index 1 is economy. The
    // decoders, health records, graph identities and errors use the plain tier number, and the
    // full tier's paths are not kept here.
    mlxPaths[0] = admission.paths[1];
    mlxLimits[0] = admission.limits[1];
    mlxLoadFiles[0] = admission.loadFiles[1];
    // Preview exists in both sets, so it is marked reloadable even when its first load failed;
    // economy is marked so for V4 alone.
    mlxMovingReloadable[0] = true;
    mlxPaths[1] = admission.paths[2];
    mlxLimits[1] = admission.limits[2];
    mlxLoadFiles[1] = admission.loadFiles[2];
    mlxMovingReloadable[1] = admission.identity == MlxAcceleratorIdentity::V4;
    mlxIdentity = admission.identity;
    mlxGraphIdentities = admission.graphIdentities;
    mlxRuntimeSetIdentity = admission.runtimeSetIdentity;
    // Each tier gets its record, including a tier whose runtime did not load.
    for (size_t tier = 0; tier < 3; ++tier) mlxHealth[tier] = DescriptorHealthFor(admission.healthKeys[tier]);
    mlxError = admission.errors;
}

}  // namespace velmora::inference
