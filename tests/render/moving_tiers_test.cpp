// Moving-preview tiers and the runtime-load callbacks of the render attempt: the preview-profile
// labels and identity, the foreground progress and background completion callbacks, the
// cold-loading banner, the decoded-result fast path, queued-edit collapse, background cold loading
// and the out-of-memory evidence of a moving decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/LivePortraitRuntimeImpl.h"
#include "install/MachineIdentity.h"
#include "platform/PointerButton.h"
#include "render/stages/AttemptState.h"
#include "render/stages/RuntimeLoadCallbacks.h"
#include "runtime/RuntimeLoadFailure.h"

namespace velmora::inference {
// Reaches the state behind a runtime (a friend of LivePortraitRuntime), to open the moving routes
// the way a loader of moving decoders would.
struct LivePortraitRuntimeTestAccess {
    static LivePortraitRuntime::Impl& State(LivePortraitRuntime& runtime) { return *runtime.impl_; }
};
}  // namespace velmora::inference

namespace velmora::native {
namespace {

using testing::FaceFrame;
using testing::HostFrame;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1073741824ull;

bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

bool AnyLine(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part = {}) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0 && Contains(line, part)) return true;
    }
    return false;
}

// ---- Labels -------------------------------------------------------------------------------------

TEST(PreviewProfileLabels, SafeLabelsMemoryClassesAndHexIdentities) {
    struct LabelCase {
        std::string in;
        std::string out;
    };
    const LabelCase labels[] = {
        {"a/b", "a-b"},         {"a\\b", "a-b"},        {"a\tb\nc", "a-b-c"},  {"a..b", "a--b"},
        {"a...b", "a--.b"},     {"a....b", "a----b"},   {"a.b", "a.b"},        {"", "unknown"},
        {"\x01", "-"},          {"x\x7Fy", "x-y"},      {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const LabelCase& c : labels) EXPECT_EQ(SafeProfileLabel(c.in), c.out) << c.in;

    struct MemoryCase {
        uint64_t bytes;
        const char* label;
    };
    const MemoryCase memory[] = {
        {0, "unknown"},
        {1, "up-to-4-gib"},
        {4 * kGiB, "up-to-4-gib"},
        {4 * kGiB + 1, "up-to-6-gib"},
        {8 * kGiB, "up-to-8-gib"},
        {12 * kGiB + 1, "up-to-16-gib"},
        {64 * kGiB, "up-to-64-gib"},
        {64 * kGiB + 1, "over-64-gib"},
    };
    for (const MemoryCase& c : memory) EXPECT_EQ(MemoryClass(c.bytes), c.label) << c.bytes;

    EXPECT_EQ(HexIdentity(0), "0");
    EXPECT_EQ(HexIdentity(255), "ff");
    EXPECT_EQ(HexIdentity(~uint64_t{0}), "ffffffffffffffff");
}

// ---- Identity -----------------------------------------------------------------------------------

inference::LivePortraitDecoderDescriptor Descriptor(uint32_t tier, uint32_t native, uint32_t output) {
    inference::LivePortraitDecoderDescriptor d;
    d.tier = tier;
    d.kind = 0;
    d.nativeDimension = native;
    d.outputDimension = output;
    d.graphIdentity = 0xab;
    d.runtimeSetIdentity = 0xff;
    d.precision = 0;
    d.preprocessingAbi = 8;
    return d;
}

TEST(PreviewProfileIdentity, FieldsTable) {
    runtime::NativeState state(inference::ProviderConfiguration{}, {}, {});
    state.manifestFingerprint = 0x1234;
    const inference::MlxOperatingContextSnapshot unknown;
    const std::string cleanHardware = SafeProfileLabel(HardwarePerformanceIdentity());
    struct Case {
        const char* name;
        std::function<void(runtime::NativeState&, inference::LivePortraitDecoderDescriptor&,
                           inference::MlxOperatingContextSnapshot&)>
            change;
        std::function<void(const inference::PreviewProfileIdentity&)> check;
    };
    const Case cases[] = {
        {"provider with slash and double dot",
         [](auto& s, auto&, auto&) { s.selection.provider_name = "a/b..c"; },
         [](const auto& id) { EXPECT_EQ(id.provider, "a-b--c-onnxruntime"); }},
        {"device -1", [](auto& s, auto&, auto&) { s.selection.device = -1; },
         [](const auto& id) { EXPECT_EQ(id.device_id, 0); }},
        {"precision 3", [](auto&, auto& d, auto&) { d.precision = 3; },
         [](const auto& id) { EXPECT_EQ(id.precision, "unknown"); }},
        {"preview tier with native 128", [](auto&, auto& d, auto&) { d.nativeDimension = 128; },
         [](const auto& id) { EXPECT_EQ(id.tier, inference::PreviewTier::Full); }},
        {"economy shape", [](auto&, auto& d, auto&) { d = Descriptor(2, 128, 256); },
         [](const auto& id) {
             EXPECT_EQ(id.tier, inference::PreviewTier::Economy);
             EXPECT_EQ(id.input_dimensions, "128x128->256x256");
         }},
        {"incomplete context", [](auto&, auto&, auto& c) { c.identity = 7; },
         [](const auto& id) { EXPECT_EQ(id.operating_context_identity, "operating-unknown"); }},
        {"complete context with identity 0", [](auto&, auto&, auto& c) { c.complete = true; },
         [](const auto& id) { EXPECT_EQ(id.operating_context_identity, "operating-unknown"); }},
        {"complete context", [](auto&, auto&, auto& c) {
             c.complete = true;
             c.identity = 0x2f;
         },
         [](const auto& id) { EXPECT_EQ(id.operating_context_identity, "operating-2f"); }},
        {"8 GiB device", [](auto& s, auto&, auto&) { s.selection.device_memory_bytes = 8 * kGiB; },
         [](const auto& id) { EXPECT_EQ(id.device_memory_class, "up-to-8-gib"); }},
        {"device identity text", [](auto& s, auto&, auto&) { s.selection.hardware_identity = "GPU\t0/x"; },
         [](const auto& id) { EXPECT_EQ(id.device_identity, "GPU-0-x"); }},
        {"no device identity text", [](auto&, auto&, auto&) {},
         [&cleanHardware](const auto& id) { EXPECT_EQ(id.device_identity, cleanHardware); }},
        {"CUDA driver", [](auto& s, auto&, auto&) { s.selection.cuda_driver_version = 12040; },
         [](const auto& id) { EXPECT_EQ(id.driver_identity, "cuda-driver-12040"); }},
        {"MLX engine", [](auto&, auto& d, auto&) { d.kind = 1; },
         [](const auto& id) {
             EXPECT_EQ(id.runtime_identity, "mlx-set-ff");
             EXPECT_EQ(id.decoder_descriptor, "mlx-native256-public256-graph-ab");
         }},
        {"preview decoder texts", [](auto&, auto&, auto&) {},
         [](const auto& id) {
             EXPECT_EQ(id.policy_version, "adaptive-v1");
             EXPECT_EQ(id.platform, "linux-x86-64");
             EXPECT_EQ(id.provider, "CPUExecutionProvider-onnxruntime");
             EXPECT_EQ(id.runtime_identity, "onnxruntime-set-ff");
             EXPECT_EQ(id.model_identity, "model-set-1234");
             EXPECT_EQ(id.decoder_descriptor, "onnxruntime-native256-public256-graph-ab");
             EXPECT_EQ(id.precision, "fp32");
             EXPECT_EQ(id.input_dimensions, "256x256->256x256");
             EXPECT_EQ(id.preprocessing_identity, "abi-8");
             EXPECT_EQ(id.tier, inference::PreviewTier::Preview);
             EXPECT_EQ(id.provider_configuration_sha256.size(), 64u);
             EXPECT_TRUE(inference::ValidatePreviewProfileIdentity(id));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::NativeState changed(inference::ProviderConfiguration{}, {}, {});
        changed.manifestFingerprint = state.manifestFingerprint;
        inference::LivePortraitDecoderDescriptor d = Descriptor(1, 256, 256);
        inference::MlxOperatingContextSnapshot context = unknown;
        c.change(changed, d, context);
        c.check(MakePreviewProfileIdentity(changed, d, context));
    }
}

TEST(PreviewProfileIdentity, HeadroomIsAvailableOverPhysicalOrUnknown) {
    EXPECT_EQ(AdaptiveHeadroom(8 * kGiB, 2 * kGiB), 0.25);
    EXPECT_EQ(AdaptiveHeadroom(8 * kGiB, 8 * kGiB), 1.0);
    EXPECT_EQ(AdaptiveHeadroom(8 * kGiB, 8 * kGiB + 1), -1.0) << "available above physical";
    EXPECT_EQ(AdaptiveHeadroom(0, 0), -1.0);
}

TEST(MovingTierChoice, ManualTiersAndDecodedHitOutcomes) {
    EXPECT_EQ(ManualPreviewTierOf(0), inference::PreviewTier::Preview);
    EXPECT_EQ(ManualPreviewTierOf(1), inference::PreviewTier::Full);
    EXPECT_EQ(ManualPreviewTierOf(2), inference::PreviewTier::Economy);

    struct Case {
        bool current;
        bool moving;
        bool reduced;
        bool approved;
        DecodedHitOutcome outcome;
    };
    const Case cases[] = {
        {true, true, true, true, DecodedHitOutcome::Present},
        {true, false, false, true, DecodedHitOutcome::Present},  // a full face after release still shows
        {true, false, true, true, DecodedHitOutcome::Drop},      // a preview face after release does not
        {false, true, true, true, DecodedHitOutcome::CompatibleMovingPreview},
        {false, true, true, false, DecodedHitOutcome::Drop},
        {false, false, false, true, DecodedHitOutcome::Drop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideDecodedHitPresentation(c.current, c.moving, c.reduced, c.approved), c.outcome)
            << c.current << c.moving << c.reduced << c.approved;
    }
}

// ---- Runtime-load callbacks ---------------------------------------------------------------------

std::vector<double> ProgressValues(RenderExchange& exchange) {
    std::vector<double> values;
    for (const RenderNotice& notice : exchange.TakeNotices()) {
        if (notice.kind == kRenderNoticeProgressUpdate && notice.channel == "velmora.loading") {
            values.push_back(notice.value);
        }
    }
    return values;
}

TEST(ForegroundLoadProgress, PostsOnlyRisingFractionsAndStopsWhenCancelled) {
    RenderExchange exchange;
    std::unique_ptr<ColdRuntimeProgress> progress = std::make_unique<ColdRuntimeProgress>(exchange, "cpu");
    static_cast<void>(exchange.TakeNotices());  // the message and the progress start
    double last = -1.0;
    const ForegroundLoadProgress callback(exchange, progress, last);
    for (const double fraction : {0.1, 0.1, 0.05, 0.3}) EXPECT_TRUE(callback(fraction));
    EXPECT_EQ(ProgressValues(exchange), (std::vector<double>{0.1, 0.3}));

    std::unique_ptr<ColdRuntimeProgress> none;
    double lastNone = -1.0;
    EXPECT_TRUE(ForegroundLoadProgress(exchange, none, lastNone)(0.5)) << "without an indicator nothing is posted";
    EXPECT_TRUE(ProgressValues(exchange).empty());

    exchange.Cancel();
    EXPECT_FALSE(callback(0.9));
    EXPECT_TRUE(ProgressValues(exchange).empty()) << "a cancelled render posts nothing";
}

TEST(BackgroundLoadCompletion, RecordsRealFailuresAndReleasesOnlyItsOwnLoad) {
    inference::ProviderConfiguration cuda;
    cuda.backend = inference::InferenceBackendRequest::Cuda;
    struct Case {
        const char* name;
        Status status;
        std::string stateKey;
        uint64_t stateTicket;
        bool closed;
        bool recorded;
        bool pendingAfter;
        const char* line;  // empty: no completion line
    };
    const Case cases[] = {
        {"success", Status::Success(), "k", 3, false, false, false, "runtime background loading complete key=k "},
        {"cancelled", Status(StatusCode::Cancelled, "stop"), "k", 3, false, false, false,
         "runtime background loading failed key=k "},
        {"GPU out of memory", Status(StatusCode::GpuOutOfMemory, "oom"), "k", 3, false, true, false,
         "runtime background loading failed key=k "},
        {"a newer load of another key", Status(StatusCode::GpuOutOfMemory, "oom"), "other", 3, false, true, true, ""},
        {"a newer ticket", Status::Success(), "k", 4, false, false, true, ""},
        {"renderer gone", Status::Success(), "k", 3, true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ui = std::make_shared<ProductionRenderer::RuntimeLoadingUiState>();
        ui->key = c.stateKey;
        ui->loadGeneration = c.stateTicket;
        ui->pending = true;
        ui->closed = c.closed;
        auto state = std::make_shared<runtime::NativeState>(cuda, std::filesystem::path(),
                                                            std::vector<inference::ValidationModelOverride>{});
        LogLines log;
        const int64_t before = runtime::SteadyNowNanoseconds();
        BackgroundLoadCompletion(ui, state, 3, "k", std::chrono::steady_clock::now())({c.status, {}});
        const int64_t after = runtime::SteadyNowNanoseconds();
        EXPECT_EQ(state->loadFailure.recorded, c.recorded);
        if (c.recorded) {
            // The first retryable failure backs off 2 s with a jitter of 20 % either way.
            EXPECT_GE(state->loadFailure.retryAt - after, 1600000000 - (after - before));
            EXPECT_LE(state->loadFailure.retryAt - before, 2400000000);
            EXPECT_EQ(state->loadFailure.failureCount, 1u);
        }
        EXPECT_EQ(ui->pending, c.pendingAfter);
        EXPECT_EQ(AnyLine(log.Lines(), "runtime background loading "), std::string(c.line) != "");
        if (std::string(c.line) != "") {
            EXPECT_TRUE(AnyLine(log.Lines(), c.line, " elapsed_ms="));
        }
    }
}

TEST(BackgroundLoadCompletion, AFailureNewerThanTheQueuedLoadWinsAndAGoneStateIsSkipped) {
    inference::ProviderConfiguration cuda;
    cuda.backend = inference::InferenceBackendRequest::Cuda;
    auto state = std::make_shared<runtime::NativeState>(cuda, std::filesystem::path(),
                                                        std::vector<inference::ValidationModelOverride>{});
    const auto queued = std::chrono::steady_clock::now();
    state->loadFailure.recorded = true;
    state->loadFailure.failureCount = 5;
    state->loadFailure.failedAt = runtime::SteadyNowNanoseconds();
    BackgroundLoadCompletion({}, state, 1, "k", queued)({Status(StatusCode::GpuOutOfMemory, "oom"), {}});
    EXPECT_EQ(state->loadFailure.failureCount, 5u) << "the newer failure stays";

    std::weak_ptr<runtime::NativeState> gone;
    {
        auto temporary = std::make_shared<runtime::NativeState>(cuda, std::filesystem::path(),
                                                                std::vector<inference::ValidationModelOverride>{});
        gone = temporary;
    }
    BackgroundLoadCompletion({}, gone, 1, "k", queued)({Status(StatusCode::GpuOutOfMemory, "oom"), {}});
    EXPECT_TRUE(gone.expired());
}

// ---- Cold-loading banner ------------------------------------------------------------------------

TEST(ColdRuntimeLoadingFrame, DrawsOnlyOverAWholeFrame) {
    struct Case {
        const char* name;
        RenderRect window;
        int32_t components;
        bool drawn;
        const char* line;
    };
    const Case cases[] = {
        {"whole frame", {0, 0, 640, 360}, 4, true, ""},
        {"partial window", {0, 0, 320, 360}, 4, false,
         "runtime loading provisional frame skipped reason=partial-render-window"},
        {"two components", {0, 0, 640, 360}, 2, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame frame(640, 360, 4, 0.25f);
        const std::vector<float> before = frame.pixels;
        RenderImage output;
        output.pixels = frame.pixels.data();
        output.rowBytes = 640 * 4 * 4;
        output.bounds = PixelBounds{0, 0, 640, 360};
        output.regionOfDefinition = output.bounds;
        output.components = 4;
        ProductionRenderArguments arguments;
        arguments.renderWindow = c.window;
        LogLines log;
        EXPECT_EQ(ApplyColdRuntimeLoadingFrame(output, arguments, output.bounds, c.components), c.drawn);
        EXPECT_EQ(frame.pixels != before, c.drawn);
        if (std::string(c.line) != "") {
            EXPECT_TRUE(AnyLine(log.Lines(), c.line));
        }
    }
}

}  // namespace
}  // namespace velmora::native
