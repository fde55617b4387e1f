/*
 * Exercises ResolveProvider, which turns a requested backend and its settings into a selection
 * with a provider name and options. An explicit request that cannot be met returns an error, while
 * an automatic one falls back to the CPU and keeps the error text as its reason. The fixture
 * redirects the user caches folder into a scratch directory and clears the profiling variable,
 * since both are process-wide state that resolution reads. Core ML cases then check the options
 * and the cache folder that resolution creates on disk.
 */
#include "runtime/ProviderResolution.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "RuntimeTestSupport.h"
#include "platform/UserDirectories.h"

namespace velmora::inference {
namespace {

// Puts the user caches folder where the test says (or nowhere) for the life of the fixture.
class CachesAt final : public platform::DirectorySource {
public:
    explicit CachesAt(std::filesystem::path caches) : caches_(std::move(caches)) {}
    // Any other kind or domain gets an empty path, so a lookup of the wrong folder shows up as a
    // failure instead of landing in the scratch directory.
    std::filesystem::path Directory(platform::DirectoryKind kind, platform::DirectoryDomain domain) const override {
        if (kind == platform::DirectoryKind::Caches && domain == platform::DirectoryDomain::User) return caches_;
        return {};
    }

private:
    std::filesystem::path caches_;
};

class ProviderResolution : public ::testing::Test {
protected:
    void SetUp() override {
        const char* profile = std::getenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN");
        // The value is copied into a string because the pointer from getenv may not survive the
        // unsetenv that follows.
        if (profile != nullptr) savedProfile_ = profile;
        unsetenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN");
        UseCaches(scratch_.path() / "caches");
    }
    // The directory source and the environment variable outlive the fixture object, so later tests
    // in the process would otherwise see them. An empty savedProfile_ means the variable was not
    // set before, and it is removed again.
    void TearDown() override {
        platform::SetDirectorySource(nullptr);
        if (savedProfile_) {
            setenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN", savedProfile_->c_str(), 1);
        } else {
            unsetenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN");
        }
    }
    // Can be called again within a test: the new source replaces the one that SetUp installed.
    void UseCaches(const std::filesystem::path& caches) {
        platform::SetDirectorySource(std::make_shared<CachesAt>(caches));
    }
    // Folder expected below the redirected caches path. The const method only builds the path, so
    // checking that it exists says something about the resolver.
    std::filesystem::path CacheRoot() const { return scratch_.path() / "caches" / "com.orrenby.Velmora" / "CoreML"; }

    // Device 3 and a 6 GiB limit are nonzero on purpose for the checks: a selection that resets
    // them to 0 can be told from one that carries them over.
    static ProviderConfiguration Configuration(InferenceBackendRequest backend) {
        ProviderConfiguration configuration;
        configuration.backend = backend;
        configuration.device = 3;
        configuration.gpu_memory_limit = 6442450944ull;
        return configuration;
    }

    testing::ScratchDirectory scratch_;
    std::optional<std::string> savedProfile_;
};

// The limit is checked even for a CPU request, which makes no use of it, and an automatic request
// reports the error instead of falling back.
TEST_F(ProviderResolution, GpuMemoryLimitIsCheckedForEveryRequest) {
    struct Case {
        uint64_t limit;
        bool ok;
    };
    for (InferenceBackendRequest backend : {InferenceBackendRequest::Cpu, InferenceBackendRequest::Auto}) {
        // 256 MiB is 268435456 bytes, so that value passes and one byte less fails. Zero passes as
        // a special case, although 1 does not.
        for (const Case& c : {Case{0, true}, Case{268435456, true}, Case{268435455, false}, Case{1, false}}) {
            ProviderConfiguration configuration = Configuration(backend);
            configuration.gpu_memory_limit = c.limit;
            ProviderSelection selection;
            const Status status = ResolveProvider(configuration, selection, {});
            EXPECT_EQ(status.ok(), c.ok) << c.limit;
            if (!c.ok) {
                EXPECT_EQ(status.code, StatusCode::InvalidArgument);
                EXPECT_EQ(status.message, "GPU memory limit must be zero or at least 256 MiB");
                // Partial state: a CPU default carrying the request and device, without a provider name.
                EXPECT_EQ(selection.request, backend);
                EXPECT_EQ(selection.device, 3);
                EXPECT_EQ(selection.backend, ResolvedInferenceBackend::Cpu);
                EXPECT_TRUE(selection.provider_name.empty());
            }
        }
    }
}

TEST_F(ProviderResolution, CpuRequest) {
    ProviderSelection selection;
    // The output may be reused from an earlier call, so resolution has to clear old fields and not
    // just fill in new ones.
    selection.fallback_reason = "stale";
    ASSERT_TRUE(ResolveProvider(Configuration(InferenceBackendRequest::Cpu), selection, {}).ok());
    EXPECT_EQ(selection.request, InferenceBackendRequest::Cpu);
    EXPECT_EQ(selection.backend, ResolvedInferenceBackend::Cpu);
    // The requested device 3 and the 6 GiB limit are dropped, as neither applies to the CPU.
    EXPECT_EQ(selection.device, 0);
    EXPECT_EQ(selection.gpu_memory_limit, 0u);
    EXPECT_FALSE(selection.accelerated);
    EXPECT_EQ(selection.provider_name, "CPUExecutionProvider");
    EXPECT_TRUE(selection.fallback_reason.empty());
    EXPECT_EQ(selection.fallback_class, FailureClass::Unclassified);
    const std::map<std::string, std::string> expected{{"cpu_fallback", "not_applicable"}};
    EXPECT_EQ(selection.options, expected);
    // A CPU request must not leave an empty Core ML cache folder behind.
    EXPECT_FALSE(std::filesystem::exists(CacheRoot()));
}

// An explicit CUDA request is refused outright, with no CPU fallback, so the caller learns that
// its choice was not honoured.
TEST_F(ProviderResolution, CudaAndInvalidRequestsAreRefused) {
    ProviderSelection selection;
    Status status = ResolveProvider(Configuration(InferenceBackendRequest::Cuda), selection, {});
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "CUDA is unavailable on this platform build");
    EXPECT_EQ(status.failureClass, FailureClass::Unclassified);

    status = ResolveProvider(Configuration(static_cast<InferenceBackendRequest>(4)), selection, {});
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Invalid inference backend request");
}

TEST_F(ProviderResolution, CoreMlSelectionWithCacheFolder) {
    ProviderSelection selection;
    ASSERT_TRUE(ResolveProvider(Configuration(InferenceBackendRequest::CoreMl), selection, {}).ok());
    EXPECT_EQ(selection.request, InferenceBackendRequest::CoreMl);
    EXPECT_EQ(selection.backend, ResolvedInferenceBackend::CoreMl);
    // Unlike the CPU selection, this one keeps the requested device.
    EXPECT_EQ(selection.device, 3);
    EXPECT_TRUE(selection.accelerated);
    EXPECT_EQ(selection.provider_name, "CoreML");
    // The name joins the runtime version identity, the model format in lowercase, dynamic or
    // static input shapes, a fixed tag and the compute units. With the default settings this gives
    // neuralnetwork, dynamic and all.
    const std::filesystem::path folder = CacheRoot() / "ort-1.26.0-neuralnetwork-dynamic-approved-v1-all";
    const std::map<std::string, std::string> expected{
        {"EnableOnSubgraphs", "0"},       {"MLComputeUnits", "ALL"},         {"ModelCacheDirectory", folder.string()},
        {"ModelFormat", "NeuralNetwork"}, {"RequireStaticInputShapes", "0"},
    };
    // The whole map is compared, so an extra option fails as well as a missing one.
    EXPECT_EQ(selection.options, expected);
    // SetUp merely names the caches path and does not create it, so resolution has to make the
    // missing parent folders too.
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // A second resolution finds the folder in place.
    ASSERT_TRUE(ResolveProvider(Configuration(InferenceBackendRequest::Auto), selection, {}).ok());
    // The request stays Auto while the backend says CoreMl, so a caller can still tell a free
    // choice from an explicit one.
    EXPECT_EQ(selection.request, InferenceBackendRequest::Auto);
    EXPECT_EQ(selection.backend, ResolvedInferenceBackend::CoreMl);
}

// Each setting that changes the folder name is varied, so that models compiled for one combination
// are not looked up under another. For example, CPUAndNeuralEngine with MLProgram and static
// shapes ends in "mlprogram-static-approved-v1-cpu-ne".
TEST_F(ProviderResolution, EachVariantHasItsOwnCacheFolder) {
    struct Case {
        const char* units;
        const char* format;
        bool staticShapes;
        const char* folder;
    };
    const Case cases[] = {
        {"ALL", "NeuralNetwork", true, "ort-1.26.0-neuralnetwork-static-approved-v1-all"},
        {"CPUAndGPU", "MLProgram", false, "ort-1.26.0-mlprogram-dynamic-approved-v1-cpu-gpu"},
        {"CPUAndNeuralEngine", "MLProgram", true, "ort-1.26.0-mlprogram-static-approved-v1-cpu-ne"},
    };
    for (const Case& c : cases) {
        ProviderConfiguration configuration = Configuration(InferenceBackendRequest::CoreMl);
        configuration.coreml_compute_units = c.units;
        configuration.coreml_model_format = c.format;
        configuration.coreml_require_static_shapes = c.staticShapes;
        ProviderSelection selection;
        ASSERT_TRUE(ResolveProvider(configuration, selection, {}).ok()) << c.folder;
        // Indexing the map adds an empty value for a missing option, so an absent entry shows up
        // as a failed comparison.
        EXPECT_EQ(selection.options["ModelCacheDirectory"], (CacheRoot() / c.folder).string());
        EXPECT_EQ(selection.options["MLComputeUnits"], c.units);
        EXPECT_EQ(selection.options["ModelFormat"], c.format);
        EXPECT_EQ(selection.options["RequireStaticInputShapes"], c.staticShapes ? "1" : "0");
    }
}

TEST_F(ProviderResolution, InvalidCoreMlSettings) {
    struct Case {
        const char* units;
        const char* format;
        const char* message;
    };
    // Each row spoils one setting and leaves the other valid, so the message shows which check
    // refused it. Both checks are case-sensitive, unlike the parsing of backend names.
    const Case cases[] = {
        {"all", "NeuralNetwork", "Core ML compute units must be ALL, CPUAndGPU, or CPUAndNeuralEngine"},
        {"ALL", "mlprogram", "Core ML model format must be NeuralNetwork or MLProgram"},
    };
    for (const Case& c : cases) {
        ProviderConfiguration configuration = Configuration(InferenceBackendRequest::CoreMl);
        configuration.coreml_compute_units = c.units;
        configuration.coreml_model_format = c.format;
        ProviderSelection selection;
        Status status = ResolveProvider(configuration, selection, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(selection.provider_name, "CoreML");  // the Core ML fields written so far

        // The same bad setting under an automatic request is a success that selects the CPU. The
        // selection still holds fields from the failed Core ML attempt, so these checks also show
        // that the fallback overwrites them.
        configuration.backend = InferenceBackendRequest::Auto;
        status = ResolveProvider(configuration, selection, {});
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(selection.backend, ResolvedInferenceBackend::Cpu);
        EXPECT_EQ(selection.request, InferenceBackendRequest::Auto);
        EXPECT_EQ(selection.fallback_reason, c.message);
        EXPECT_EQ(selection.fallback_class, FailureClass::Other);
        EXPECT_EQ(selection.options.count("cpu_fallback"), 1u);
    }
    EXPECT_TRUE(ValidateCoreMlComputeUnits("CPUAndNeuralEngine").ok());
    EXPECT_EQ(ValidateCoreMlComputeUnits("cpuandgpu").code, StatusCode::InvalidArgument);
    EXPECT_TRUE(ValidateCoreMlModelFormat("MLProgram").ok());
    EXPECT_EQ(ValidateCoreMlModelFormat("").message, "Core ML model format must be NeuralNetwork or MLProgram");
}

TEST_F(ProviderResolution, CacheFolderFailures) {
    // A file where the caches folder should be: the folder cannot be created.
    const std::filesystem::path blocker = scratch_.path() / "not-a-folder";
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // next resolution.
    std::ofstream(blocker) << "x";
    UseCaches(blocker);
    ProviderSelection selection;
    Status status = ResolveProvider(Configuration(InferenceBackendRequest::CoreMl), selection, {});
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
    // Only the prefix is fixed; the remainder describes the failure and may differ between
    // systems.
    EXPECT_EQ(status.message.rfind("Core ML cache directory creation failed: ", 0), 0u) << status.message;
    // The option is absent after a failure, so a selection does not name a cache folder that could
    // not be made.
    EXPECT_EQ(selection.options.count("ModelCacheDirectory"), 0u);

    const std::string reason = status.message;
    ASSERT_TRUE(ResolveProvider(Configuration(InferenceBackendRequest::Auto), selection, {}).ok());
    EXPECT_EQ(selection.backend, ResolvedInferenceBackend::Cpu);
    EXPECT_EQ(selection.provider_name, "CPUExecutionProvider");
    EXPECT_EQ(selection.fallback_reason, reason);
    // The direct request left its failure class Unclassified, but the fallback records the same
    // failure as Other.
    EXPECT_EQ(selection.fallback_class, FailureClass::Other);

    // No user caches folder at all.
    UseCaches({});
    status = ResolveProvider(Configuration(InferenceBackendRequest::CoreMl), selection, {});
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    // With an empty caches path the lookup itself fails, before any folder is attempted, and the
    // full message can be compared.
    EXPECT_EQ(status.message, "Core ML cache directory creation failed: macOS user caches lookup failed");
}

TEST_F(ProviderResolution, ComputePlanProfilingOnlyForExactlyOne) {
    struct Case {
        const char* value;  // null: unset
        bool profiled;
    };
    // The variable is changed between resolutions in one process, so its value must be read each
    // time: "1" comes first, and a remembered value would fail the later rows. Empty and unset are
    // separate rows because getenv tells them apart.
    for (const Case& c :
         {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"", false}, Case{nullptr, false}}) {
        if (c.value != nullptr) {
            setenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN", c.value, 1);
        } else {
            unsetenv("VELMORA_COREML_PROFILE_COMPUTE_PLAN");
        }
        ProviderSelection selection;
        ASSERT_TRUE(ResolveProvider(Configuration(InferenceBackendRequest::CoreMl), selection, {}).ok());
        EXPECT_EQ(selection.options.count("ProfileComputePlan"), c.profiled ? 1u : 0u) << (c.value ? c.value : "unset");
        // Profiling adds one option to the usual five. When it is off the option is missing
        // altogether, not present with the value "0".
        EXPECT_EQ(selection.options.size(), c.profiled ? 6u : 5u);
        if (c.profiled) {
            EXPECT_EQ(selection.options["ProfileComputePlan"], "1");
        }
    }
}

}  // namespace
}  // namespace velmora::inference
