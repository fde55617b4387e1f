/*
 * Pins the text forms of a provider configuration: enumeration names, parsed backend names, and
 * the identity strings built from the settings. The route identity lists the requested settings,
 * the instance key adds the compute stream's address, and the performance identity wraps the route
 * together with the resolved selection. The golden strings are compared byte for byte, so a
 * renamed field, a new line or a changed order fails here. SampleConfiguration supplies the
 * settings for the golden tests.
 */
#include "runtime/ProviderConfiguration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

// Values outside an enumeration must give "invalid" rather than a null or a neighbouring name.
// Zero is already outside ResolvedInferenceBackend, while for InferenceBackendRequest the first
// value past the end is 4.
TEST(ProviderConfiguration, EnumerationNames) {
    EXPECT_STREQ(ToString(InferenceBackendRequest::Auto), "auto");
    EXPECT_STREQ(ToString(InferenceBackendRequest::Cpu), "cpu");
    EXPECT_STREQ(ToString(InferenceBackendRequest::Cuda), "cuda");
    EXPECT_STREQ(ToString(InferenceBackendRequest::CoreMl), "coreml");
    EXPECT_STREQ(ToString(static_cast<InferenceBackendRequest>(4)), "invalid");
    EXPECT_STREQ(ToString(static_cast<InferenceBackendRequest>(-1)), "invalid");
    EXPECT_STREQ(ToString(ResolvedInferenceBackend::Cpu), "cpu");
    EXPECT_STREQ(ToString(ResolvedInferenceBackend::Cuda), "cuda");
    EXPECT_STREQ(ToString(ResolvedInferenceBackend::CoreMl), "coreml");
    EXPECT_STREQ(ToString(static_cast<ResolvedInferenceBackend>(0)), "invalid");
    EXPECT_STREQ(ToString(CudaPlacement::All), "all");
    EXPECT_STREQ(ToString(CudaPlacement::FullDecoder), "full-decoder");
    EXPECT_STREQ(ToString(CudaPlacement::MovingDecoder), "moving-decoder");
    EXPECT_STREQ(ToString(CudaPlacement::Preparation), "preparation");
    EXPECT_STREQ(ToString(static_cast<CudaPlacement>(4)), "invalid");
}

TEST(ProviderConfiguration, BackendChoiceIndex) {
    for (int32_t index = 0; index <= 3; ++index) {
        InferenceBackendRequest request = InferenceBackendRequest::Cpu;
        ASSERT_TRUE(ValidateBackendChoiceIndex(index, request).ok()) << index;
        // The index is the enumerator's own number, so reordering InferenceBackendRequest would
        // change what a stored or displayed index means.
        EXPECT_EQ(static_cast<int32_t>(request), index);
    }
    for (int32_t index : {-1, 4, 1000}) {
        // Seeded with a valid value so that the last check can show that a refused index leaves
        // the output untouched.
        InferenceBackendRequest request = InferenceBackendRequest::CoreMl;
        const Status status = ValidateBackendChoiceIndex(index, request);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << index;
        EXPECT_EQ(status.message, "Inference backend choice index must be in [0,3]");
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        EXPECT_EQ(request, InferenceBackendRequest::CoreMl);
    }
}

TEST(ProviderConfiguration, ParsesBackendNames) {
    struct Case {
        const char* text;
        InferenceBackendRequest expected;
    };
    // Letter case is ignored, and "Core ML" with one inner space is a second spelling of coreml.
    const Case accepted[] = {
        {"auto", InferenceBackendRequest::Auto},      {"AUTO", InferenceBackendRequest::Auto},
        {"cpu", InferenceBackendRequest::Cpu},        {"Cuda", InferenceBackendRequest::Cuda},
        {"coreml", InferenceBackendRequest::CoreMl},  {"CoreML", InferenceBackendRequest::CoreMl},
        {"Core ML", InferenceBackendRequest::CoreMl},
    };
    for (const Case& c : accepted) {
        // 99 is no enumerator, so a match with the expected value proves that the parser wrote the
        // output.
        auto request = static_cast<InferenceBackendRequest>(99);
        ASSERT_TRUE(ParseInferenceBackend(c.text, request).ok()) << c.text;
        EXPECT_EQ(request, c.expected) << c.text;
    }
    // Spaces are neither trimmed nor collapsed: a leading space or a double inner space makes the
    // name unknown.
    for (const char* text : {" coreml", "core  ml", "gpu", ""}) {
        InferenceBackendRequest request = InferenceBackendRequest::Cuda;
        const Status status = ParseInferenceBackend(text, request);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        // The rejected text is repeated as typed; for the empty name the message ends right after
        // the colon and space.
        EXPECT_EQ(status.message, std::string("Unknown inference backend: ") + text);
        EXPECT_EQ(request, InferenceBackendRequest::Cuda);
    }
}

TEST(ProviderConfiguration, DefaultProviderDirectoryIsBesideTheExecutable) {
    const std::filesystem::path folder = DefaultProviderDirectory();
    EXPECT_EQ(folder.filename(), "providers");
    // Links are resolved on the parent folders, not on the providers folder, because canonical
    // fails on a path that does not exist and the folder may be absent in a test run.
    EXPECT_EQ(std::filesystem::canonical(folder.parent_path()),
              std::filesystem::canonical("/proc/self/exe").parent_path());
}

// Leaves compute_stream alone, so the golden route shows the mode "none". The device of -2 makes
// the sign count towards the value length, giving "2:-2", and the limit of 6 GiB needs more than
// 32 bits.
ProviderConfiguration SampleConfiguration() {
    ProviderConfiguration configuration;
    configuration.backend = InferenceBackendRequest::CoreMl;
    configuration.device = -2;
    configuration.gpu_memory_limit = 6442450944ull;
    configuration.provider_directory = "/opt/velmora/providers";
    configuration.allow_unmeasured_cuda_validation = true;
    configuration.validation_cuda_placement = 2;
    configuration.coreml_compute_units = "CPUAndGPU";
    configuration.coreml_model_format = "MLProgram";
    configuration.coreml_require_static_shapes = true;
    return configuration;
}

TEST(ProviderConfiguration, RouteIdentityAndInstanceKeyGolden) {
    // Each line after the title has the form name length, colon, name, equals sign, value length,
    // colon, value. "17:requested_backend=1:3" is a 17-character name with the 1-character value
    // 3. The lengths keep a value that holds separators or line breaks from being read as further
    // fields. The text is split in two where the instance key inserts its extra line.
    const std::string head =
        "velmora-provider-route-v2\n"
        "17:requested_backend=1:3\n"
        "16:requested_device=2:-2\n"
        "26:requested_gpu_memory_limit=10:6442450944\n"
        "28:requested_provider_directory=22:/opt/velmora/providers\n"
        "26:caller_compute_stream_mode=4:none\n"
        "32:allow_unmeasured_cuda_validation=1:1\n"
        "25:validation_cuda_placement=1:2\n";
    const std::string tail =
        "20:coreml_compute_units=9:CPUAndGPU\n"
        "19:coreml_model_format=9:MLProgram\n"
        "28:coreml_require_static_shapes=1:1\n";
    ProviderConfiguration configuration = SampleConfiguration();
    EXPECT_EQ(ProviderConfigurationRouteIdentity(configuration), head + tail);
    EXPECT_EQ(ProviderConfigurationInstanceKey(configuration), head + "30:caller_compute_stream_instance=1:0\n" + tail);

    int stream = 0;
    configuration.compute_stream = &stream;
    std::string pointer;
    {
        char buffer[32];
        // The key prints the address in lowercase hex without a 0x prefix, and its length prefix
        // depends on the address, so both are worked out at run time.
        std::snprintf(buffer, sizeof buffer, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&stream)));
        pointer = buffer;
    }
    const std::string route = ProviderConfigurationRouteIdentity(configuration);
    EXPECT_NE(route.find("26:caller_compute_stream_mode=8:external\n"), std::string::npos);
    // The route records just that a stream was supplied. Its address belongs to the instance key,
    // so two streams with equal settings share a route but not a key.
    EXPECT_EQ(route.find("caller_compute_stream_instance"), std::string::npos);
    EXPECT_NE(ProviderConfigurationInstanceKey(configuration)
                  .find("30:caller_compute_stream_instance=" + std::to_string(pointer.size()) + ":" + pointer + "\n"),
              std::string::npos);
}

TEST(ProviderConfiguration, ValidationPlacementLineOnlyWhenSet) {
    ProviderConfiguration configuration;
    // A negative placement means unset and drops the line, whereas 0 is a real placement and must
    // be printed.
    configuration.validation_cuda_placement = -1;
    EXPECT_EQ(ProviderConfigurationRouteIdentity(configuration).find("validation_cuda_placement"), std::string::npos);
    configuration.validation_cuda_placement = 0;
    // The leading line break ties the match to the start of a line, and the trailing one to the
    // whole value.
    EXPECT_NE(ProviderConfigurationRouteIdentity(configuration).find("\n25:validation_cuda_placement=1:0\n"),
              std::string::npos);
}

TEST(ProviderConfiguration, ProviderFolderSpellingsShareOneIdentity) {
    const std::filesystem::path folder = std::filesystem::absolute(DefaultProviderDirectory()).lexically_normal();
    ProviderConfiguration empty;
    const std::string expectedRoute = ProviderConfigurationRouteIdentity(empty);
    const std::string expectedKey = ProviderConfigurationInstanceKey(empty);
    // Makes sure the absolute, normalized folder really is part of the route; without it the
    // comparisons below would also pass if the folder were left out.
    ASSERT_NE(expectedRoute.find(std::to_string(folder.string().size()) + ":" + folder.string() + "\n"),
              std::string::npos);

    // Trailing slash, dot, dot-dot and relative forms of one folder must all give the text of the
    // default configuration, or equal settings would be treated as different ones.
    const std::filesystem::path spellings[] = {
        folder,
        folder.string() + "/",
        folder.parent_path() / "." / "providers",
        folder.parent_path() / "providers" / "extra" / "..",
        std::filesystem::relative(folder, std::filesystem::current_path()),
    };
    for (const std::filesystem::path& spelling : spellings) {
        ProviderConfiguration configuration;
        configuration.provider_directory = spelling;
        EXPECT_EQ(ProviderConfigurationRouteIdentity(configuration), expectedRoute) << spelling;
        EXPECT_EQ(ProviderConfigurationInstanceKey(configuration), expectedKey) << spelling;
    }

    ProviderConfiguration root;
    // Dropping a trailing slash must stop at the root, which keeps its single character instead of
    // becoming empty.
    root.provider_directory = "/";
    EXPECT_NE(ProviderConfigurationRouteIdentity(root).find("28:requested_provider_directory=1:/\n"),
              std::string::npos);
}

TEST(ProviderConfiguration, PerformanceIdentityGolden) {
    ProviderConfiguration configuration = SampleConfiguration();
    // The fallback reason does not appear in the expected text, so it has no part in the
    // performance identity.
    ProviderSelection selection = CpuProviderSelection(InferenceBackendRequest::Auto, "reason");
    selection.artifact_peak_bytes = 7;
    selection.safety_headroom_bytes = 12;
    selection.artifact_memory_identity = "mem";
    const std::string route = ProviderConfigurationRouteIdentity(configuration);
    // The route is embedded whole behind its length. It ends with its own line break, and the one
    // that closes the outer field follows, which leaves an empty line before resolved_request.
    // Options come last, as a count and then a name line and a value line for each.
    const std::string expected =
        "velmora-provider-performance-v2\n"
        "24:requested_route_identity=" +
        std::to_string(route.size()) + ":" + route +
        "\n"
        "16:resolved_request=1:0\n"
        "16:resolved_backend=1:1\n"
        "15:resolved_device=1:0\n"
        "20:resolved_accelerated=1:0\n"
        "22:resolved_artifact_peak=1:7\n"
        "24:resolved_safety_headroom=2:12\n"
        "33:resolved_artifact_memory_identity=3:mem\n"
        "13:provider_name=20:CPUExecutionProvider\n"
        "12:option_count=1:1\n"
        "11:option_name=12:cpu_fallback\n"
        "12:option_value=14:not_applicable\n";
    EXPECT_EQ(ProviderPerformanceConfigurationIdentity(configuration, selection), expected);

    // The memory limit option is a budget: it changes neither the count nor the lines.
    selection.options["gpu_mem_limit"] = "268435456";
    EXPECT_EQ(ProviderPerformanceConfigurationIdentity(configuration, selection), expected);
}

TEST(ProviderConfiguration, VersionIdentities) {
    struct Case {
        const char* version;
        const char* identity;
    };
    // In "1.26.0 (dev)" the space and opening bracket become one underscore, the closing bracket
    // disappears, and a 16-digit hex suffix is added. A trailing underscore alone is dropped
    // without a suffix. When nothing usable is left, "unknown" stands in and the suffix still
    // tells "__" from the empty text.
    const Case cases[] = {
        {"1.26.0", "ort-1.26.0"},
        {"1.26.0 (dev)", "ort-1.26.0_dev-2d33b86b32726e62"},
        {"1.26.0_", "ort-1.26.0"},
        {"__", "ort-unknown-09532907b5e074e3"},
        {"", "ort-unknown-cbf29ce484222325"},
    };
    for (const Case& c : cases) EXPECT_EQ(OrtRuntimeVersionIdentityFromVersion(c.version), c.identity) << c.version;
    // Tied to the linked runtime, so moving to another ONNX Runtime version means changing this
    // line and the Core ML cache folder names that begin with the same text.
    EXPECT_EQ(OrtRuntimeVersionIdentity(), "ort-1.26.0");
}

}  // namespace
}  // namespace velmora::inference
