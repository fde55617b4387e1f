/*
 * Each test writes a made-up artifact set into a scratch folder, records its sizes and digests as
 * the release, runs the accelerator admission on it and compares status codes and messages. Memory
 * figures, folders and release data come from an environment built out of the fixture's fields, so
 * a test sets those before it admits. Without a fake bridge an admitted set still ends in a
 * platform failure. With one, decoders load, and the second fixture publishes them into the face
 * runtime and decodes through them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "FakeMlxBridge.h"
#include "LivePortraitTestSupport.h"
#include "inference/MlxAcceleratorAdmissionInternal.h"

namespace velmora::inference {
namespace {

using namespace testing;

constexpr uint64_t kGiB = 1073741824ULL;
constexpr uint64_t kMiB = 1048576ULL;

// Admission compares the folder with such a list by name. Version one has a single 256 graph and
// no libjaccl.dylib.
const std::vector<std::string> kV1Files = {"libvelmora_mlx_bridge.dylib",
                                           "libmlx.dylib",
                                           "mlx.metallib",
                                           "velmora-liveportrait-wg-fp32-512.mlxfn",
                                           "velmora-liveportrait-wg-fp16-256.mlxfn",
                                           "MLX-LICENSE.txt",
                                           "FasterLivePortrait-MLX-ATTRIBUTION.txt",
                                           "FasterLivePortrait-MLX-MIT.txt",
                                           "FasterLivePortrait-MLX-NOTICE.md"};
// Of the two 256 graphs, w64 belongs to the preview tier and w32 to Economy.
const std::vector<std::string> kV4Files = {"libvelmora_mlx_bridge.dylib",
                                           "libmlx.dylib",
                                           "libjaccl.dylib",
                                           "mlx.metallib",
                                           "velmora-liveportrait-wg-fp32-512.mlxfn",
                                           "velmora-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn",
                                           "velmora-liveportrait-wg-w32-wfp16-gbf16-g128-public256.mlxfn",
                                           "MLX-LICENSE.txt",
                                           "FasterLivePortrait-MLX-ATTRIBUTION.txt",
                                           "FasterLivePortrait-MLX-MIT.txt",
                                           "FasterLivePortrait-MLX-NOTICE.md"};

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// Values are raw JSON, so strings carry their own quotes and a test can put in text of another
// type. manifest_version has to stay at index 1, because the manifest test erases that position.
Fields V4Fields(const std::string& setSha256) {
    return {{"schema", "\"com.orrenby.Velmora.mlx-accelerator\""},
            {"manifest_version", "4"},
            {"artifact_set_id", "\"velmora-native-mlx-decoder-apple-silicon-v4-test-b\""},
            {"artifact_set_sha256", "\"" + setSha256 + "\""},
            {"mlx_version", "\"0.31.2\""},
            {"candidate_profile", "\"economy-g128-preview-g256-full-g512\""},
            {"minimum_macos", "\"15.0\""},
            {"architecture", "\"arm64\""},
            {"feature_resample", "\"linear-64-to-32\""},
            {"generator_input_resample", "\"linear-32-to-16\""},
            {"generator_output_resample", "\"linear-128-to-256\""},
            {"visibility_resample", "\"linear-16-to-64\""},
            {"economy_preprocessing_abi", "3"},
            {"preview_preprocessing_abi", "9"},
            {"preview_warping_dimension", "64"},
            {"preview_generator_reduction", "\"skip-up-1-resize\""},
            {"mlx_final_cache_limit_bytes", "402653184"},
            {"mlx_preview_cache_limit_bytes", "805306368"},
            {"mlx_economy_cache_limit_bytes", "805306368"},
            {"approval_status", "\"approved\""},
            {"runtime_selection_enabled", "true"}};
}

Fields V1Fields(const std::string& setSha256) {
    return {{"artifact_set_id", "\"velmora-native-mlx-decoder-v1\""},
            {"artifact_set_sha256", "\"" + setSha256 + "\""},
            {"approval_status", "\"approved\""},
            {"runtime_selection_enabled", "true"}};
}

// Works on its own copy, so the caller's fields stay as they are. A key that is not in the list
// changes nothing, so a misspelt one would give back the valid manifest.
Fields With(Fields fields, const std::string& key, const std::string& value) {
    for (auto& [k, v] : fields) {
        if (k == key) v = value;
    }
    return fields;
}

// Keys and values are written without escaping. The closing brace is the last one in the text,
// which lets a test find it with rfind.
std::string Json(const Fields& fields) {
    std::string text = "{\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        text += "  \"" + fields[i].first + "\": " + fields[i].second + (i + 1 < fields.size() ? ",\n" : "\n");
    }
    return text + "}\n";
}

// Passes the backend gate with its default request. The provider name, device and hardware
// identity come back in the health key, so a change here changes that expected string.
ProviderSelection CoreMlSelection(InferenceBackendRequest request = InferenceBackendRequest::Auto) {
    ProviderSelection selection;
    selection.request = request;
    selection.backend = ResolvedInferenceBackend::CoreMl;
    selection.accelerated = true;
    selection.provider_name = "CoreMLExecutionProvider";
    selection.device = 0;
    selection.hardware_identity = "Test GPU";
    return selection;
}

class MlxAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        installed_ = scratch_ / "installed";
        user_ = scratch_ / "user";
        // The test's full name goes into the file contents and the set digest, so two tests get
        // different digests for files of the same name.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        token_ = std::string(info->test_suite_name()) + "." + info->name();
        // Above the highest limits named in the messages, 16 GiB physical and 7 GiB of headroom. A
        // test that wants a memory refusal lowers these.
        physical_ = 32 * kGiB;
        available_ = 8 * kGiB;
    }

    // Writes every file of a set into dir and records its release data.
    void WriteSet(const fs::path& dir, bool v4) {
        fs::create_directories(dir);
        MlxArtifactSetRelease& release = v4 ? release_.v4 : release_.v1;
        // The set digest is taken from a label, not from the files. Admission has to find the same
        // text in the manifest and the release; the files have their own digests below.
        release.setSha256 = Sha256Hex("set:" + token_ + (v4 ? ":v4" : ":v1"));
        // A test may write the same kind of set more than once, and the list would otherwise hold
        // duplicates.
        release.files.clear();
        for (const std::string& name : v4 ? kV4Files : kV1Files) {
            const std::string content = name + ":" + token_;
            WriteBytes(dir / name, content);
            release.files.push_back({name, content.size(), Sha256Hex(content)});
        }
        // The manifest is not entered in release.files, yet it does not count as an undeclared
        // file.
        WriteBytes(dir / "accelerator-manifest.json",
                   Json(v4 ? V4Fields(release.setSha256) : V1Fields(release.setSha256)));
    }
    void WriteManifest(const fs::path& dir, const std::string& text) {
        WriteBytes(dir / "accelerator-manifest.json", text);
    }

    // The callbacks capture local copies, so they keep the numbers of this moment and do not refer
    // to the fixture. release_ is copied too, so WriteSet has to come before this call.
    MlxAdmissionEnvironment Environment() const {
        MlxAdmissionEnvironment environment;
        const uint64_t physical = physical_;
        const uint64_t available = available_;
        environment.physicalMemoryBytes = [physical] { return physical; };
        environment.availableMemoryBytes = [available] { return available; };
        const fs::path installed = installed_;
        const fs::path user = user_;
        environment.installedDirectory = [installed] { return installed; };
        environment.userDirectory = [user] { return user; };
        environment.release = release_;
        return environment;
    }

    Status Admit(MlxAdmission& admission, const ProviderSelection& selection = CoreMlSelection(),
                 const CancelCallback& cancel = {}) {
        return AdmitMlxAccelerator(Environment(), selection, cancel, admission);
    }
    Status Admit() {
        MlxAdmission admission;
        return Admit(admission);
    }

    ScratchDirectory scratch_;
    fs::path installed_;
    fs::path user_;
    std::string token_;
    uint64_t physical_;
    uint64_t available_;
    MlxAcceleratorRelease release_;
};

// The reason a tier gives when no fake bridge is in place. Seeing it shows that the manifest, file
// and memory checks have passed.
const char* const kPlatform = "MLX acceleration requires the arm64 plugin slice";

// Each step removes the cause of the previous refusal and so uncovers the next gate: cancellation,
// backend choice, memory, manifest. No set is written, so the last machine stops at the missing
// manifest.
TEST_F(MlxAdmissionTest, GatesRunInOrder) {
    MlxAdmission admission;
    Status status = Admit(admission, CoreMlSelection(InferenceBackendRequest::CoreMl), [] { return true; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "MLX initialization was cancelled");

    status = Admit(admission, CoreMlSelection(InferenceBackendRequest::CoreMl));
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "MLX is selected only by the Auto backend");
    // Auto is not enough by itself: the resolved backend has to be Core ML too.
    ProviderSelection cpu = CoreMlSelection();
    cpu.backend = ResolvedInferenceBackend::Cpu;
    EXPECT_EQ(Admit(admission, cpu).message, "MLX is selected only by the Auto backend");

    const char* const memory =
        "MLX preview admission requires at least 8 GiB physical memory and 5 GiB current allocation headroom";
    struct Machine {
        uint64_t physical;
        uint64_t available;
        const char* message;
    };
    // Both limits are inclusive. One byte under 8 GiB physical or 5 GiB available is refused,
    // while exactly 8 and 5 GiB go on to the manifest gate.
    for (const Machine& m : {Machine{8 * kGiB - 1, 5 * kGiB, memory}, Machine{8 * kGiB, 5 * kGiB - 1, memory},
                             Machine{8 * kGiB, 5 * kGiB, "MLX accelerator manifest is missing or invalid"}}) {
        physical_ = m.physical;
        available_ = m.available;
        EXPECT_EQ(Admit().message, m.message);
    }
}

// The set's files stay valid throughout, so the manifest alone decides. A case that expects the
// full message was accepted and then stopped at the platform check in all three tiers.
TEST_F(MlxAdmissionTest, TheManifestIsBoundedAndMatchedBySubstrings) {
    WriteSet(installed_, true);
    const std::string digest = release_.v4.setSha256;
    const std::string full = "MLX final, preview, and Economy initialization failed: " + std::string(kPlatform) + "; " +
                             kPlatform + "; " + kPlatform;
    const std::string notApproved = "MLX accelerator manifest identity is not approved";
    const std::string missing = "MLX accelerator manifest is missing or invalid";
    std::string exactLimit = Json(V4Fields(digest));
    // Spaces after the closing brace fill the text to 1048576 bytes, the largest accepted length.
    exactLimit.resize(1048576, ' ');
    Fields trailingVersion = With(V4Fields(digest), "manifest_version", "");
    trailingVersion.erase(trailingVersion.begin() + 1);
    std::string versionLast = Json(trailingVersion);
    // The version is now followed by two spaces and the brace instead of a comma, so the end of
    // the number has to be recognised there as well.
    versionLast.insert(versionLast.rfind('}'), ", \"manifest_version\": 4  ");
    struct Case {
        const char* name;
        std::string manifest;
        std::string message;
    };
    // The version has to be the bare text 4; 4.0 and 04 are refused although they are numerically
    // equal. In the escaped quote case, cutting at the inner quote leaves 0.31.2 with a trailing
    // backslash, which is not the expected version.
    const Case cases[] = {
        {"empty", "", missing},
        {"one byte over", std::string(1048577, ' '), missing},
        {"exactly 1 MiB", exactLimit, full},
        {"version 4.0", Json(With(V4Fields(digest), "manifest_version", "4.0")), notApproved},
        {"version 04", Json(With(V4Fields(digest), "manifest_version", "04")), notApproved},
        {"version as text", Json(With(V4Fields(digest), "manifest_version", "\"4\"")), notApproved},
        {"version before a closing brace", versionLast, full},
        {"escaped quote cuts the value", Json(With(V4Fields(digest), "mlx_version", "\"0.31.2\\\" \"")), notApproved},
        {"another set digest", Json(With(V4Fields(digest), "artifact_set_sha256", "\"" + std::string(64, 'a') + "\"")),
         notApproved},
        {"not approved", Json(With(V4Fields(digest), "approval_status", "\"pending\"")), notApproved},
        {"selection disabled", Json(With(V4Fields(digest), "runtime_selection_enabled", "false")), notApproved},
        {"field missing", Json(With(V4Fields(digest), "architecture", "\"x86_64\"")), notApproved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteManifest(installed_, c.manifest);
        EXPECT_EQ(Admit().message, c.message);
    }
    EXPECT_TRUE(MlxV4ManifestAdmitted(Json(V4Fields(digest)), digest));
}

TEST_F(MlxAdmissionTest, ASetWithoutReleasedDigestsIsNeverAdmitted) {
    WriteSet(installed_, true);
    // The release data built into this program holds no set; a manifest naming an empty digest
    // must not match it.
    EXPECT_FALSE(LivePortraitMlxV4ManifestAdmittedForCurrentBuild(Json(V4Fields(""))));
    EXPECT_FALSE(MlxV4ManifestAdmitted(Json(V4Fields("")), ""));
    // The version one path keeps the same rule: release and manifest agree in having no digest,
    // yet the identity is refused before approval is considered.
    release_.v1.setSha256.clear();
    WriteManifest(installed_, Json(V1Fields("")));
    EXPECT_EQ(Admit().message, "MLX accelerator manifest identity is not approved");
    EXPECT_TRUE(CompiledMlxAcceleratorRelease().v4.setSha256.empty());
}

// The digest matches, so the identity is accepted and the approval check gives its own message. A
// v4 manifest with approval or selection turned off is refused as an unapproved identity instead.
TEST_F(MlxAdmissionTest, AVersionOneManifestMustBeApprovedForSelection) {
    WriteSet(installed_, false);
    const std::string digest = release_.v1.setSha256;
    for (const Fields& fields : {With(V1Fields(digest), "approval_status", "\"draft\""),
                                 With(V1Fields(digest), "runtime_selection_enabled", "false")}) {
        WriteManifest(installed_, Json(fields));
        EXPECT_EQ(Admit().message, "MLX accelerator is not approved for runtime selection");
    }
}

// An extra entry is named in the message, while the absence of a declared file gives the general
// incomplete message.
TEST_F(MlxAdmissionTest, TheDirectoryMustHoldExactlyTheDeclaredFiles) {
    struct Case {
        const char* name;
        bool v4;
        std::function<void(const fs::path&)> change;
        std::string message;
    };
    const std::string incomplete = "MLX accelerator atomic file set is incomplete";
    const Case cases[] = {
        {"a stray file", true, [](const fs::path& d) { WriteBytes(d / ".DS_Store", "x"); },
         "MLX accelerator contains an undeclared file: .DS_Store"},
        {"a declared file as a link", true,
         [](const fs::path& d) {
             // The link points at the identical file, kept outside the folder.
             const fs::path real = d.parent_path() / "metallib-outside";
             fs::remove(real);
             fs::rename(d / "mlx.metallib", real);
             // Name and bytes are the released ones, so the file type alone makes the entry
             // undeclared. Keeping the real file inside the folder would add a stray name of its
             // own.
             fs::create_symlink(real, d / "mlx.metallib");
         },
         "MLX accelerator contains an undeclared file: mlx.metallib"},
        {"a folder", true, [](const fs::path& d) { fs::create_directory(d / "MLX-LICENSE.txt.d"); },
         "MLX accelerator contains an undeclared file: MLX-LICENSE.txt.d"},
        {"the v4 dependency in a v1 set", false, [](const fs::path& d) { WriteBytes(d / "libjaccl.dylib", "x"); },
         "MLX accelerator contains an undeclared file: libjaccl.dylib"},
        {"a v4 set without its dependency", true, [](const fs::path& d) { fs::remove(d / "libjaccl.dylib"); },
         incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // WriteSet overwrites but deletes nothing, so leftovers of the previous case, or v4 files
        // before a version one case, would otherwise decide the result.
        fs::remove_all(installed_);
        WriteSet(installed_, c.v4);
        c.change(installed_);
        EXPECT_EQ(Admit().message, c.message);
    }
}

TEST_F(MlxAdmissionTest, EveryFileIsCheckedForItsReleasedSizeAndDigest) {
    WriteSet(installed_, true);
    const fs::path function = installed_ / "velmora-liveportrait-wg-fp32-512.mlxfn";
    std::string content = ReadBytes(function);
    // The content begins with the file's own name, so this turns v into w. The length stays the
    // same, which leaves the digest to reveal the change.
    content[0] = content[0] == 'v' ? 'w' : 'v';
    fs::remove(function);
    WriteBytes(function, content);
    Status status = Admit();
    EXPECT_EQ(status.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(status.message.rfind("Validation model SHA-256 mismatch: ", 0), 0u) << status.message;

    fs::remove(function);
    // The first byte is still changed, so size and digest are both wrong now. The size message
    // shows that the length is compared first.
    WriteBytes(function, content + "!");
    EXPECT_EQ(Admit().message.rfind("Validation model size mismatch: ", 0), 0u);
}

// With no manifest in either folder the installed one is chosen. The user folder is taken when it
// has a manifest and the installed folder has no usable one.
TEST(MlxAcceleratorDirectory, TheInstalledManifestWins) {
    ScratchDirectory scratch;
    const fs::path installed = scratch / "installed";
    const fs::path user = scratch / "user";
    fs::create_directories(installed);
    fs::create_directories(user);
    EXPECT_EQ(SelectMlxAcceleratorDirectory(installed, user), installed);
    WriteBytes(user / "accelerator-manifest.json", "{}");
    EXPECT_EQ(SelectMlxAcceleratorDirectory(installed, user), user);
    // A folder with the manifest's name does not count as a manifest.
    fs::create_directory(installed / "accelerator-manifest.json");
    EXPECT_EQ(SelectMlxAcceleratorDirectory(installed, user), user);
    fs::remove(installed / "accelerator-manifest.json");
    WriteBytes(scratch / "real.json", "{}");
    // A link to a regular file does count here, unlike a link among the set's own files, which
    // admission refuses.
    fs::create_symlink(scratch / "real.json", installed / "accelerator-manifest.json");
    EXPECT_EQ(SelectMlxAcceleratorDirectory(installed, user), installed);
}

// The reasons are joined in the order final, preview, Economy. The set first lies in the user
// folder, so this also covers the choice of folder during admission.
TEST_F(MlxAdmissionTest, OnThisBuildAnAdmittedSetEndsWithTheCombinedFailure) {
    WriteSet(user_, true);
    // 16 and 6 GiB satisfy the v4 Full limit of 16 and 5 GiB, so all three tiers get as far as the
    // platform check.
    physical_ = 16 * kGiB;
    available_ = 6 * kGiB;
    Status status = Admit();
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "MLX final, preview, and Economy initialization failed: " + std::string(kPlatform) +
                                  "; " + kPlatform + "; " + kPlatform);

    fs::remove_all(user_);
    // The same machine is short for version one, whose final tier asks for 7 GiB of headroom
    // against 6 available. Economy is refused because of the set, not the platform.
    WriteSet(installed_, false);
    EXPECT_EQ(Admit().message,
              "MLX final, preview, and Economy initialization failed: MLX final admission requires at least 16 GiB "
              "physical memory and 7 GiB current allocation headroom; " +
                  std::string(kPlatform) + "; Economy requires the governed MLX accelerator v4 artifact set");

    // 12 GiB is below the 16 that Full needs but above the 8 of the common gate, so just the first
    // reason is about memory.
    physical_ = 12 * kGiB;
    fs::remove_all(installed_);
    WriteSet(installed_, true);
    EXPECT_EQ(Admit().message,
              "MLX final, preview, and Economy initialization failed: MLX 0.31.2 Full admission requires at least 16 "
              "GiB physical memory and 5 GiB current allocation headroom; " +
                  std::string(kPlatform) + "; " + kPlatform);
}

// Economy gets its paths, limits and load files here, but no runtime. In all the arrays index 0 is
// Full, 1 is preview and 2 is Economy. The fake bridge has to be in place before Admit.
TEST_F(MlxAdmissionTest, WithABridgeTheAdmittedTiersAreLoaded) {
    ScopedFakeBridge bridge;
    WriteSet(installed_, true);
    // 20 GiB gives a limit of 10 GiB per tier, half of it, which stays under the 12 GiB cap tested
    // at the end.
    physical_ = 20 * kGiB;
    MlxAdmission admission;
    const Status status = Admit(admission);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(admission.identity, MlxAcceleratorIdentity::V4);
    EXPECT_TRUE(admission.runtimes[0] && admission.runtimes[1]);
    EXPECT_FALSE(admission.runtimes[2]);  // economy waits until it is needed
    for (const std::string& error : admission.errors) EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(bridge->creates, 2);

    // These equal the cache limits in the v4 manifest: 384 MiB is 402653184 bytes and 768 MiB is
    // 805306368.
    const uint64_t cacheLimits[3] = {384 * kMiB, 768 * kMiB, 768 * kMiB};
    for (uint32_t tier = 0; tier < 3; ++tier) {
        SCOPED_TRACE(tier);
        const MlxDecoderLimits& limits = admission.limits[tier];
        EXPECT_EQ(limits.memory_limit_bytes, 10 * kGiB);
        EXPECT_EQ(limits.cache_limit_bytes, cacheLimits[tier]);
        EXPECT_FALSE(limits.clear_cache_after_decode);
        EXPECT_TRUE(limits.compile);
        EXPECT_EQ(limits.rgb_dimension, tier == 0 ? 512u : 256u);
        EXPECT_EQ(limits.role, tier);
        EXPECT_EQ(admission.paths[tier].bridge_library, (installed_ / "libvelmora_mlx_bridge.dylib").string());
        EXPECT_EQ(admission.paths[tier].dependency_library, (installed_ / "libjaccl.dylib").string());
        EXPECT_EQ(admission.loadFiles[tier].size(), 5u);
    }
    EXPECT_EQ(admission.paths[2].function_file,
              (installed_ / "velmora-liveportrait-wg-w32-wfp16-gbf16-g128-public256.mlxfn").string());

    // The expected key is put together from the graph's content digest, the set digest and the
    // provider fields of CoreMlSelection, so a new graph, set or device gives a new key.
    const std::string previewDigest =
        FileSha256(installed_ / "velmora-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn");
    EXPECT_EQ(admission.healthKeys[1], "role=preview|graph=" + previewDigest +
                                           "|precision=wfp16-gbf16|preprocess=2|runtime=" + release_.v4.setSha256 +
                                           "|provider=CoreMLExecutionProvider|device=0|device_name=Test GPU"
                                           "|bridge_abi=1|mlx_runtime_abi=0.31.2");
    // Identities are 64-bit hashes of the digest text, not of the file bytes.
    EXPECT_EQ(admission.graphIdentities[1], Fnv1a64(previewDigest));
    EXPECT_EQ(admission.runtimeSetIdentity, Fnv1a64(release_.v4.setSha256));

    // Physical memory caps every tier at 12 GiB.
    physical_ = 64 * kGiB;
    ASSERT_TRUE(Admit(admission).ok());
    EXPECT_EQ(admission.limits[0].memory_limit_bytes, 12 * kGiB);
}

// One loaded tier is enough for an ok status. When role 1 cannot be created, Economy is loaded
// during admission, and the preview's error is kept.
TEST_F(MlxAdmissionTest, EconomyLoadsAtOnceOnlyWhenThePreviewTierFailed) {
    ScopedFakeBridge bridge;
    bridge->failCreateRoles = {1};
    WriteSet(installed_, true);
    MlxAdmission admission;
    ASSERT_TRUE(Admit(admission).ok());
    EXPECT_TRUE(admission.runtimes[0]);
    EXPECT_FALSE(admission.runtimes[1]);
    EXPECT_TRUE(admission.runtimes[2]);
    EXPECT_EQ(admission.errors[1], "MLX GPU device is unavailable");

    // Economy is now tried and fails as well, so no tier is left and the admission as a whole
    // fails.
    bridge->failCreateRoles = {0, 1, 2};
    EXPECT_EQ(Admit(admission).message,
              "MLX final, preview, and Economy initialization failed: MLX GPU device is unavailable; MLX GPU device is "
              "unavailable; MLX GPU device is unavailable");
}

// Economy is not loaded during admission, so its file can change between the first check and its
// use. Loading compares the digests again, from the recorded load files.
TEST_F(MlxAdmissionTest, AFileSwappedAfterAdmissionIsNeverLoaded) {
    ScopedFakeBridge bridge;
    WriteSet(installed_, true);
    MlxAdmission admission;
    ASSERT_TRUE(Admit(admission).ok());
    // Admission has already created decoders of its own. An unchanged count later proves that the
    // refused load did not reach the bridge.
    const int creates = bridge->creates;

    const fs::path economy = installed_ / "velmora-liveportrait-wg-w32-wfp16-gbf16-g128-public256.mlxfn";
    std::string content = ReadBytes(economy);
    content.back() = content.back() == 'x' ? 'y' : 'x';
    fs::remove(economy);
    WriteBytes(economy, content);
    MlxDecoderRuntime runtime;
    const Status loaded =
        LoadAdmittedMlxDecoder(runtime, admission.paths[2], admission.limits[2], admission.loadFiles[2], {});
    EXPECT_EQ(loaded.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(loaded.message.rfind("Validation model SHA-256 mismatch: ", 0), 0u) << loaded.message;
    EXPECT_FALSE(runtime.IsLoaded());
    EXPECT_EQ(bridge->creates, creates);

    // The unchanged preview files still load.
    EXPECT_TRUE(
        LoadAdmittedMlxDecoder(runtime, admission.paths[1], admission.limits[1], admission.loadFiles[1], {}).ok());
}

// The face runtime with an admitted MLX set published into it.
class MlxDecodePath : public MlxAdmissionTest {
protected:
    // The order matters: the base SetUp names the folders, the set has to be on disk before Admit,
    // and the runtime is loaded before the admission is moved into it.
    void SetUp() override {
        MlxAdmissionTest::SetUp();
        WriteSet(installed_, true);
        MlxAdmission admission;
        ASSERT_TRUE(Admit(admission).ok());
        fullDigest_ = FileSha256(installed_ / "velmora-liveportrait-wg-fp32-512.mlxfn");
        ASSERT_TRUE(runtime_.Load(folder_.path()).ok());
        LivePortraitRuntimeTestAccess::State(runtime_).PublishMlx(std::move(admission));
        crop_ = FaceCrop();
        ASSERT_TRUE(runtime_.PrepareSource(crop_.data(), source_, {}).ok());
    }
    LivePortraitRuntime::Impl& State() { return LivePortraitRuntimeTestAccess::State(runtime_); }
    Status Decode(LivePortraitDecodeTier tier, LivePortraitDecodeResult& result, const CancelCallback& cancel = {}) {
        return runtime_.ApplyControlsAndDecodeDetailed(source_, VelmoraParameters{}, result, cancel, nullptr, nullptr,
                                                       tier);
    }

    // Members are destroyed in reverse order, so runtime_ goes first, with any decoders it still
    // holds, while the bridge is in place.
    ScopedFakeBridge bridge_;
    ModelFolder folder_;
    LivePortraitRuntime runtime_;
    std::vector<float> crop_;
    PreparedSource source_;
    std::string fullDigest_;
};

// Kind 1 is the MLX decoder, and the ONNX fallback reports kind 0. The preprocessing ABIs 9 and 3
// are the values in the v4 manifest.
TEST_F(MlxDecodePath, EachTierIsOfferedTheAdmittedMlxDecoder) {
    const LivePortraitDecoderDescriptor full = runtime_.PreferredDecoder(LivePortraitDecodeTier::Full);
    EXPECT_EQ(full.kind, 1u);
    EXPECT_EQ(full.tier, 0u);
    EXPECT_EQ(full.graphIdentity, Fnv1a64(fullDigest_));
    EXPECT_EQ(full.runtimeSetIdentity, Fnv1a64(release_.v4.setSha256));
    const LivePortraitDecoderDescriptor preview = runtime_.PreferredDecoder(LivePortraitDecodeTier::Preview);
    EXPECT_EQ(preview.tier, 1u);
    EXPECT_EQ(preview.precision, 2u);
    EXPECT_EQ(preview.preprocessingAbi, 9u);
    // Economy is offered although admission has not loaded it.
    const LivePortraitDecoderDescriptor economy = runtime_.PreferredDecoder(LivePortraitDecodeTier::Economy);
    EXPECT_EQ(economy.tier, 2u);
    EXPECT_EQ(economy.nativeDimension, 128u);
    EXPECT_EQ(economy.outputDimension, 256u);
    EXPECT_EQ(economy.preprocessingAbi, 3u);

    const LivePortraitNativeDiagnostics diagnostics = runtime_.NativeDiagnostics(LivePortraitDecodeTier::Full);
    EXPECT_TRUE(diagnostics.resident);
    EXPECT_EQ(diagnostics.peakMemoryBytes, 200u);
    EXPECT_EQ(diagnostics.message, "MLX decoder ready");
}

// Preview and Economy take turns: a decode in one of these tiers loads its decoder and drops the
// other's. The counts at the end show that each decode reached the bridge once.
TEST_F(MlxDecodePath, DecodesGoThroughTheBridgeAndEconomyLoadsOnDemand) {
    bridge_->fill = 0.75f;
    LivePortraitDecodeResult result;
    ASSERT_TRUE(Decode(LivePortraitDecodeTier::Full, result).ok());
    EXPECT_EQ(result.kind, 1u);
    EXPECT_EQ(result.tier, 0u);
    EXPECT_EQ(result.rgbDimension, 512u);
    EXPECT_EQ(result.graphIdentity, Fnv1a64(fullDigest_));
    EXPECT_EQ(result.rgb[12345], 0.75f);
    EXPECT_EQ(bridge_->lastSource, source_.fingerprint);
    // The ONNX Full decoder is not made resident while the MLX one does the work.
    EXPECT_FALSE(State().fullDecoderResident.load());
    std::vector<float> rgb;
    // The call without a tier also goes to role 0, which therefore counts two decodes below.
    // 786432 is 512 x 512 pixels times 3 channels.
    ASSERT_TRUE(runtime_.ApplyControlsAndDecode(source_, VelmoraParameters{}, rgb, {}).ok());
    EXPECT_EQ(rgb.size(), 786432u);

    ASSERT_TRUE(Decode(LivePortraitDecodeTier::Economy, result).ok());
    EXPECT_EQ(result.kind, 1u);
    EXPECT_EQ(result.tier, 2u);
    EXPECT_EQ(result.rgbDimension, 256u);
    EXPECT_EQ(result.nativeDimension, 128u);
    EXPECT_TRUE(State().mlxDecoders[2]);
    EXPECT_FALSE(State().mlxDecoders[1]);  // the preview decoder made room

    ASSERT_TRUE(Decode(LivePortraitDecodeTier::Preview, result).ok());
    EXPECT_EQ(result.tier, 1u);
    EXPECT_FALSE(State().mlxDecoders[2]);
    EXPECT_EQ(bridge_->decodesByRole[0], 2);
    EXPECT_EQ(bridge_->decodesByRole[1], 1);
    EXPECT_EQ(bridge_->decodesByRole[2], 1);
}

// A failed MLX decode does not reach the caller as an error: the status is ok, and kind 0 tells
// which decoder did the work. The bridge's message stays readable in the diagnostics.
TEST_F(MlxDecodePath, AFailingMlxDecodeFallsBackToTheFullOnnxDecoder) {
    bridge_->decodeResult = 4;
    bridge_->decodeMessage = "evaluation failed";
    LivePortraitDecodeResult result;
    ASSERT_TRUE(Decode(LivePortraitDecodeTier::Full, result).ok());
    EXPECT_EQ(result.kind, 0u);
    EXPECT_EQ(result.tier, 0u);
    EXPECT_EQ(result.graphIdentity, kLivePortraitFullGraphIdentity);
    EXPECT_EQ(State().mlxError[0], "evaluation failed");
    // The failed descriptor backs off; the ONNX Full decoder serves meanwhile.
    EXPECT_EQ(runtime_.PreferredDecoder(LivePortraitDecodeTier::Full).kind, 0u);
    EXPECT_EQ(runtime_.NativeDiagnostics(LivePortraitDecodeTier::Full).message, "evaluation failed");

    // A cancellation is never absorbed.
    bridge_->decodeResult = 0;
    // The argument has to fit how often the decode path asks the callback, since the expected
    // message belongs to the check after evaluation. A check added before that point would shift
    // it.
    const Status cancelled = Decode(LivePortraitDecodeTier::Preview, result, CancelFromCall(6));
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(cancelled.message, "MLX decode cancelled after evaluation");
    // Unlike a failure, a cancellation does not make the tier back off.
    EXPECT_EQ(runtime_.PreferredDecoder(LivePortraitDecodeTier::Preview).kind, 1u);
}

// Economy is left out; loading it would drop the preview decoder.
TEST_F(MlxDecodePath, WarmUpDecodesTheFullAndPreviewTiers) {
    ASSERT_TRUE(runtime_.WarmUp(nullptr, {}).ok());
    EXPECT_EQ(bridge_->decodesByRole[0], 1);
    EXPECT_EQ(bridge_->decodesByRole[1], 1);
    EXPECT_EQ(bridge_->decodesByRole[2], 0);
}

TEST_F(MlxDecodePath, ReleaseUnderMemoryPressureDropsTheMlxDecoders) {
    // Full and preview are loaded at this point and Economy is not, so the release adds two to
    // this count.
    const int destroys = bridge_->destroys;
    runtime_.ReleaseNativeAcceleration();
    EXPECT_EQ(bridge_->destroys, destroys + 2);
    EXPECT_EQ(runtime_.PreferredDecoder(LivePortraitDecodeTier::Economy).kind, 0u);
    // The release lasts: a new load is refused with the stored reason, and the decode below is
    // served by the ONNX decoder instead.
    const Status reload = State().EnsureMovingMlxLoaded(LivePortraitDecodeTier::Preview, {});
    EXPECT_EQ(reload.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(reload.message, "released under memory pressure");
    LivePortraitDecodeResult result;
    ASSERT_TRUE(Decode(LivePortraitDecodeTier::Preview, result).ok());
    EXPECT_EQ(result.kind, 0u);
}

}  // namespace
}  // namespace velmora::inference
