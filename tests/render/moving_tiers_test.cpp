// Moving-preview tiers and the runtime-load callbacks of the render attempt: the preview-profile
// labels and identity, the foreground progress and background completion callbacks, the
// cold-loading banner, the decoded-result fast path, queued-edit collapse, background cold loading
// and the out-of-memory evidence of a moving decoder.

#include "tests/common/TestPaths.h"
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/LivePortraitRuntimeImplInternal.h"
#include "inference/RuntimeSessionBinding.h"
#include "install/MachineIdentity.h"
#include "platform/PointerButton.h"
#include "render/stages/AttemptStateInternal.h"
#include "render/stages/08_RuntimeLoadCallbacksInternal.h"
#include "runtime/RuntimeLoadFailure.h"

namespace velmora::inference {
// Reaches the state behind a runtime (a friend of LivePortraitRuntime), to open the moving routes
// the way a loader of moving decoders would.
struct LivePortraitRuntimeTestAccess {
    // Returns a reference into the runtime, valid as long as the runtime lives. It takes no lock,
    // so a caller that changes the state has to hold its stateMutex, as OpenPreviewRoute does.
    static LivePortraitRuntime::Impl& State(LivePortraitRuntime& runtime) { return *runtime.impl_; }
};
}  // namespace velmora::inference

namespace velmora::native {
namespace {

// The machine the test runs on as the profile identity names platforms, read from the system
// rather than from the build: "linux-x86-64", "macos-arm64", ...
std::string RunningPlatform() {
    utsname names{};
    // Without the system's answer neither part can be named, so the whole text is "unknown".
    if (uname(&names) != 0) return "unknown";
    const std::string system = names.sysname;
    const std::string machine = names.machine;
    const std::string os = system == "Linux" ? "linux" : system == "Darwin" ? "macos" : "unknown";
    // Linux reports 64-bit ARM as aarch64 and macOS as arm64; both become "arm64", so the expected
    // text has one spelling per processor.
    const std::string processor = machine == "x86_64"                          ? "x86-64"
                                  : machine == "aarch64" || machine == "arm64" ? "arm64"
                                                                               : "unknown";
    return os + "-" + processor;
}

using testing::AnyLine;
using testing::Contains;
using testing::FaceFrame;
using testing::HostFrame;
using testing::LinesInOrder;
using testing::LogLines;
using testing::ReadyRenderer;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;

// 1024 x 1024 x 1024 bytes. The memory classes below have their limits at multiples of it.
constexpr uint64_t kGiB = 1073741824ull;

// ---- Labels -------------------------------------------------------------------------------------

TEST(PreviewProfileLabels, SafeLabelsMemoryClassesAndHexIdentities) {
    struct LabelCase {
        std::string in;
        std::string out;
    };
    // Slashes, backslashes and control bytes, DEL included, each become one dash. Double dots are
    // replaced in pairs from the left: in "a...b" the first two dots become "--" and the third
    // stays, giving "a--.b", while four dots make two pairs. A single dot stays, bytes of a UTF-8
    // letter pass unchanged, and an empty label becomes "unknown" so that the field is not blank.
    const LabelCase labels[] = {
        {"a/b", "a-b"},     {"a\\b", "a-b"},      {"a\tb\nc", "a-b-c"},     {"a..b", "a--b"},
        {"a...b", "a--.b"}, {"a....b", "a----b"}, {"a.b", "a.b"},           {"", "unknown"},
        {"\x01", "-"},      {"x\x7Fy", "x-y"},    {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const LabelCase& c : labels) EXPECT_EQ(SafeProfileLabel(c.in), c.out) << c.in;

    struct MemoryCase {
        uint64_t bytes;
        const char* label;
    };
    // The upper limit belongs to its class: exactly 4 GiB is still "up-to-4-gib", and one byte
    // more moves to the next class, 6. Zero bytes means the size is not known and is kept apart
    // from the smallest class.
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

    // Lowercase hex without a prefix or leading zeros, so zero is a single digit and the largest
    // 64-bit value has sixteen.
    EXPECT_EQ(HexIdentity(0), "0");
    EXPECT_EQ(HexIdentity(255), "ff");
    EXPECT_EQ(HexIdentity(~uint64_t{0}), "ffffffffffffffff");
}

// ---- Identity -----------------------------------------------------------------------------------

inference::LivePortraitDecoderDescriptor Descriptor(uint32_t tier, uint32_t native, uint32_t output) {
    // Builds a decoder description whose numbers are easy to find again in the identity texts:
    // graph 0xab appears as "graph-ab", runtime set 0xff as "set-ff". Kind 0 leads to the
    // onnxruntime texts and kind 1 to the mlx ones, and precision 0 is written as "fp32".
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
    inference::BindFaceRuntimeSessions();  // a runtime state holds the face runtime's sessions
    runtime::NativeState state(inference::ProviderConfiguration{}, {}, {});
    // Appears as "model-set-1234" in the identity, so the fingerprint is written in hex.
    state.manifestFingerprint = 0x1234;
    const inference::MlxOperatingContextSnapshot unknown;
    // Built from the same two functions rather than a fixed text, because the value depends on the
    // machine that runs the test.
    const std::string cleanHardware = SafeProfileLabel(HardwarePerformanceIdentity());
    struct Case {
        const char* name;
        // Edits the state, the descriptor or the operating context before the identity is made; a
        // row that changes nothing checks the baseline.
        std::function<void(runtime::NativeState&, inference::LivePortraitDecoderDescriptor&,
                           inference::MlxOperatingContextSnapshot&)>
            change;
        std::function<void(const inference::PreviewProfileIdentity&)> check;
    };
    // Most rows change one input and check the one field that depends on it. Values that cannot be
    // used fall back instead of failing: device -1 becomes 0, precision 3 becomes "unknown", and a
    // preview tier whose native size is 128 does not fit the preview shape and is reported as
    // full.
    const Case cases[] = {
        {"provider with slash and double dot", [](auto& s, auto&, auto&) { s.selection.provider_name = "a/b..c"; },
         [](const auto& id) { EXPECT_EQ(id.provider, "a-b--c-onnxruntime"); }},
        {"device -1", [](auto& s, auto&, auto&) { s.selection.device = -1; },
         [](const auto& id) { EXPECT_EQ(id.device_id, 0); }},
        {"precision 3", [](auto&, auto& d, auto&) { d.precision = 3; },
         [](const auto& id) { EXPECT_EQ(id.precision, "unknown"); }},
        {"preview tier with native 128", [](auto&, auto& d, auto&) { d.nativeDimension = 128; },
         [](const auto& id) { EXPECT_EQ(id.tier, inference::PreviewTier::Full); }},
        {"economy shape", [](auto&, auto& d, auto&) { d = Descriptor(2, 128, 256); },
         [](const auto& id) {
             // Tier number 2 is accepted as economy here because the shape agrees with it, 128 in
             // and 256 out.
             EXPECT_EQ(id.tier, inference::PreviewTier::Economy);
             EXPECT_EQ(id.input_dimensions, "128x128->256x256");
         }},
        {"incomplete context", [](auto&, auto&, auto& c) { c.identity = 7; },
         [](const auto& id) { EXPECT_EQ(id.operating_context_identity, "operating-unknown"); }},
        {"complete context with identity 0", [](auto&, auto&, auto& c) { c.complete = true; },
         [](const auto& id) { EXPECT_EQ(id.operating_context_identity, "operating-unknown"); }},
        {"complete context",
         [](auto&, auto&, auto& c) {
             // Both parts are needed: the two rows above set only one of them, an identity without
             // completeness and completeness without an identity, and both end as
             // "operating-unknown".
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
             // The engine name comes from the decoder's kind and shows up in two fields, so both
             // are checked.
             EXPECT_EQ(id.runtime_identity, "mlx-set-ff");
             EXPECT_EQ(id.decoder_descriptor, "mlx-native256-public256-graph-ab");
         }},
        {"preview decoder texts", [](auto&, auto&, auto&) {},
         [](const auto& id) {
             // The last row leaves the baseline alone and checks the remaining texts together, so
             // a change to one of these formats shows up here.
             EXPECT_EQ(id.policy_version, "adaptive-v1");
             EXPECT_EQ(id.platform, RunningPlatform());
             EXPECT_EQ(id.provider, "CPUExecutionProvider-onnxruntime");
             EXPECT_EQ(id.runtime_identity, "onnxruntime-set-ff");
             EXPECT_EQ(id.model_identity, "model-set-1234");
             EXPECT_EQ(id.decoder_descriptor, "onnxruntime-native256-public256-graph-ab");
             EXPECT_EQ(id.precision, "fp32");
             EXPECT_EQ(id.input_dimensions, "256x256->256x256");
             EXPECT_EQ(id.preprocessing_identity, "abi-8");
             EXPECT_EQ(id.tier, inference::PreviewTier::Preview);
             // A SHA-256 digest has 32 bytes, which is 64 hex digits; the digest itself depends on
             // the configuration and is not fixed here.
             EXPECT_EQ(id.provider_configuration_sha256.size(), 64u);
             EXPECT_TRUE(inference::ValidatePreviewProfileIdentity(id));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A state of its own per row, since the change writes into it; the outer state only lends
        // its fingerprint.
        runtime::NativeState changed(inference::ProviderConfiguration{}, {}, {});
        changed.manifestFingerprint = state.manifestFingerprint;
        // Tier 1 with 256 in and 256 out is the preview decoder, the starting point that the rows
        // alter.
        inference::LivePortraitDecoderDescriptor d = Descriptor(1, 256, 256);
        inference::MlxOperatingContextSnapshot context = unknown;
        c.change(changed, d, context);
        c.check(MakePreviewProfileIdentity(changed, d, context));
    }
}

TEST(PreviewProfileIdentity, HeadroomIsAvailableOverPhysicalOrUnknown) {
    // The arguments are physical memory first, then available memory: 2 GiB of 8 GiB gives 0.25.
    // The result -1 stands for unknown. It is returned when the numbers contradict each other and
    // when physical memory is zero, where the division would have no meaning.
    EXPECT_EQ(AdaptiveHeadroom(8 * kGiB, 2 * kGiB), 0.25);
    EXPECT_EQ(AdaptiveHeadroom(8 * kGiB, 8 * kGiB), 1.0);
    EXPECT_EQ(AdaptiveHeadroom(8 * kGiB, 8 * kGiB + 1), -1.0) << "available above physical";
    EXPECT_EQ(AdaptiveHeadroom(0, 0), -1.0);
}

TEST(MovingTierChoice, ManualTiersAndDecodedHitOutcomes) {
    // The setting counts differently from the decoder descriptor: here 0 is preview and 1 is full,
    // while tier 1 of a descriptor is preview. The two numbers must not be passed for one another.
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
    // A face of the current generation is shown, except a reduced one when nothing moves any more.
    // A face of an older generation is shown only as a moving preview, which takes both an ongoing
    // drag and approval; if either is absent it is dropped.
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
    // Taking the notices empties the exchange, so a call returns only what was posted since the
    // call before. The tests use this to look at one stretch of progress at a time.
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
    // Starts below any fraction of a load, so the first report counts as a rise and is posted.
    double last = -1.0;
    const ForegroundLoadProgress callback(exchange, progress, last);
    // The second 0.1 is equal and 0.05 is lower, so neither is posted, yet the callback still
    // returns true: a report that does not rise is no reason to stop loading. That leaves 0.1 and
    // 0.3.
    for (const double fraction : {0.1, 0.1, 0.05, 0.3}) EXPECT_TRUE(callback(fraction));
    EXPECT_EQ(ProgressValues(exchange), (std::vector<double>{0.1, 0.3}));

    std::unique_ptr<ColdRuntimeProgress> none;
    double lastNone = -1.0;
    EXPECT_TRUE(ForegroundLoadProgress(exchange, none, lastNone)(0.5)) << "without an indicator nothing is posted";
    EXPECT_TRUE(ProgressValues(exchange).empty());

    exchange.Cancel();
    // 0.9 is above the last posted value and would normally be shown, so both the false result and
    // the silence come from the cancellation.
    EXPECT_FALSE(callback(0.9));
    EXPECT_TRUE(ProgressValues(exchange).empty()) << "a cancelled render posts nothing";
}

// Calls the completion directly, as if a load with key "k" and ticket 3 had ended, against a
// loading state that may have moved on. Two things are checked apart from each other: whether the
// failure is kept in the runtime state, and whether the pending mark is released.
TEST(BackgroundLoadCompletion, RecordsRealFailuresAndReleasesOnlyItsOwnLoad) {
    inference::BindFaceRuntimeSessions();  // a runtime state holds the face runtime's sessions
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
    // The failure belongs to the runtime state and is recorded even if the loading state now
    // follows another key. The pending mark belongs to the load that set it: key and ticket both
    // have to match and the loading state must still be open, otherwise the mark stays and no
    // completion line is logged. A cancelled load releases its mark but does not count as a
    // failure.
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
        // Set up as if a load were under way, with the key and ticket of the row; the completion
        // below always reports for key "k" and ticket 3.
        auto ui = std::make_shared<ProductionRenderer::RuntimeLoadingUiState>();
        ui->key = c.stateKey;
        ui->loadGeneration = c.stateTicket;
        ui->pending = true;
        ui->closed = c.closed;
        auto state = std::make_shared<runtime::NativeState>(cuda, std::filesystem::path(),
                                                            std::vector<inference::ValidationModelOverride>{});
        LogLines log;
        // The failure time is taken inside the completion, so the clock is read on both sides of
        // it. Two seconds less 20 % is 1.6e9 nanoseconds, and the lower bound gives way by the
        // time the call itself took.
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
        // Also checks the opposite: a row without an expected line must not have logged any
        // completion at all.
        EXPECT_EQ(AnyLine(log.Lines(), "runtime background loading "), std::string(c.line) != "");
        if (std::string(c.line) != "") {
            EXPECT_TRUE(AnyLine(log.Lines(), c.line, " elapsed_ms="));
        }
    }
}

TEST(BackgroundLoadCompletion, AFailureNewerThanTheQueuedLoadWinsAndAGoneStateIsSkipped) {
    inference::BindFaceRuntimeSessions();  // a runtime state holds the face runtime's sessions
    inference::ProviderConfiguration cuda;
    cuda.backend = inference::InferenceBackendRequest::Cuda;
    auto state = std::make_shared<runtime::NativeState>(cuda, std::filesystem::path(),
                                                        std::vector<inference::ValidationModelOverride>{});
    // Taken before the failure below is recorded, so that failure is newer than the queued load.
    const auto queued = std::chrono::steady_clock::now();
    state->loadFailure.recorded = true;
    state->loadFailure.failureCount = 5;
    state->loadFailure.failedAt = runtime::SteadyNowNanoseconds();
    // The empty first argument stands for a load without a loading state. Five failures stay five:
    // had the completion recorded its own, it would have replaced or raised the count.
    BackgroundLoadCompletion({}, state, 1, "k", queued)({Status(StatusCode::GpuOutOfMemory, "oom"), {}});
    EXPECT_EQ(state->loadFailure.failureCount, 5u) << "the newer failure stays";

    // The completion can be given a weak pointer, so a load in the background need not keep its
    // runtime state alive. The block below ends the only owner before the completion runs.
    std::weak_ptr<runtime::NativeState> gone;
    {
        auto temporary = std::make_shared<runtime::NativeState>(cuda, std::filesystem::path(),
                                                                std::vector<inference::ValidationModelOverride>{});
        gone = temporary;
    }
    BackgroundLoadCompletion({}, gone, 1, "k", queued)({Status(StatusCode::GpuOutOfMemory, "oom"), {}});
    // The call has to return quietly for a state that is gone.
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
    // The banner is drawn only if the render window covers the frame and the component count suits
    // it. The refusal of a partial window leaves a log line; for the refusal of two components no
    // line is expected.
    const Case cases[] = {
        {"whole frame", {0, 0, 640, 360}, 4, true, ""},
        {"partial window",
         {0, 0, 320, 360},
         4,
         false,
         "runtime loading provisional frame skipped reason=partial-render-window"},
        {"two components", {0, 0, 640, 360}, 2, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame frame(640, 360, 4, 0.25f);
        // Kept for comparison: a refused banner must leave every pixel as it was, not just return
        // false.
        const std::vector<float> before = frame.pixels;
        RenderImage output;
        // The image borrows the frame's pixels, so whatever the banner draws shows up in
        // frame.pixels.
        output.pixels = frame.pixels.data();
        // 640 pixels of four floats of four bytes, 10240 bytes per row.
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

// ---- Renders ------------------------------------------------------------------------------------

ProductionRenderArguments InteractiveRender() {
    // Starts from the arguments of a final render and turns them into those of a render made while
    // the user works in the host.
    ProductionRenderArguments arguments = testing::FinalRender();
    arguments.sequential = false;
    arguments.interactive = true;
    return arguments;
}

// A drag in progress: the pointer is down for the life of the object and renders report moving
// edits at once.
struct PointerDown {
    // The button state is shared by the process, so the destructor has to put it back. It does so
    // too when an ASSERT leaves the test early; otherwise the next test would start in the middle
    // of a drag.
    PointerDown() { platform::SetPrimaryPointerButtonState(true); }
    ~PointerDown() { platform::SetPrimaryPointerButtonState(false); }
};

// An interactive render that declares the edit as moving, so the test does not depend on how
// quickly edits follow one another. It is used together with PointerDown.
ProductionRenderArguments DragRender() {
    ProductionRenderArguments arguments = InteractiveRender();
    arguments.cadenceMode = InteractiveCadenceMode::ReportMoving;
    return arguments;
}

std::string Summary(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // A search from the end limited to position 0 is a test for a prefix. If no summary was
        // logged the result is empty, and the check for a disposition then fails and prints
        // nothing.
        if (line.rfind("render_hot_path_summary ", 0) == 0) return line;
    }
    return std::string();
}

// An edit made while the attempt waited for the runtime: only face controls, Mix, No Face
// Behavior and the UHD blend may change for the attempt to adopt it.
TEST_F(RenderAttemptTest, AQueuedAttemptCollapsesIntoTheNewestEditOrAbandonsItself) {
    struct Case {
        const char* name;
        std::map<std::string, double> first;
        std::map<std::string, double> later;
        std::vector<std::string> lines;
        const char* disposition;  // empty: not checked
        bool edited;
    };
    // The first row may adopt the newer settings because only a face control differs. In the
    // second row the grain mix moves from 0.5 to 0.5000001 and that is already enough to abandon
    // the attempt, so the settings are compared exactly. In the third row Mix may change, but at
    // zero there is nothing left to blend and the source is the result.
    const Case cases[] = {
        {"face controls only",
         {{"smile", 1.0}},
         {{"smile", 0.5}},
         {"render collapsed queued generation from=1 to=2", "render stage=queue ",
          "render stage=commit tier=full admitted_generation=2 "},
         " disposition=completed",
         true},
        {"grain mix by a millionth",
         {{"smile", 1.0}, {"temporal_stabilize", 1.0}, {"plate_grain_mix", 0.5}},
         {{"smile", 1.0}, {"temporal_stabilize", 1.0}, {"plate_grain_mix", 0.5000001}},
         {"render abandoned queued request because a complete preset/runtime snapshot changed"},
         "",
         false},
        {"Mix to zero",
         {{"smile", 1.0}},
         {{"smile", 1.0}, {"mix", 0.0}},
         {"render collapsed queued generation from=1 to=2", "render collapsed to Mix-zero identity"},
         " disposition=identity",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyRenderer renderer;
        // This is generation 1, the one the attempt is queued with.
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame source = FaceFrame();
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        int settingsRequests = 0;
        bool edited = false;
        const ServedRender served =
            Serve(renderer, InteractiveRender(), source, output, c.first,
                  [&](RenderRequestKind kind, RenderExchange&, RenderDataResponse& response) {
                      // The newer edit arrives when the attempt asks for its source image, after
                      // it has read the settings for the first time. The flag keeps a repeated
                      // request from adding further generations.
                      if (kind == RenderRequestKind::SourceImage && !edited) {
                          edited = true;
                          static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
                      }
                      // The first request keeps the earlier settings; from the second on the
                      // attempt sees the newer ones. This is how it finds out that they changed
                      // while it waited.
                      if (kind == RenderRequestKind::Settings && ++settingsRequests > 1) {
                          response.settings = testing::DefaultSettings(c.later);
                      }
                  });
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        for (const std::string& line : c.lines) EXPECT_TRUE(AnyLine(lines, line)) << line;
        if (std::string(c.disposition) != "") {
            EXPECT_TRUE(Contains(Summary(lines), c.disposition)) << Summary(lines);
        }
        // The output starts at 9.0 in every float, so equality with the source proves that the
        // source was really copied there and not that nothing was written.
        EXPECT_EQ(output.pixels != source.pixels, c.edited);
    }
}

// While dragging, a face already decoded for these controls is shown without waiting for the
// runtime, tracking or decoding.
TEST_F(RenderAttemptTest, ADraggedEditWithACachedFullFaceBypassesTheRuntimeQueue) {
    ReadyRenderer renderer;
    // Generation 1 is rendered in full without a drag, which leaves its decoded face in the cache.
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    HostFrame source = FaceFrame();
    HostFrame first(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, first, {{"smile", 1.0}}).status.ok());
    // If the first render had shown the bare source, the later comparison would prove nothing, so
    // the test stops here.
    ASSERT_NE(first.pixels, source.pixels);

    PointerDown drag;
    // A new generation with the same controls: the edit is newer, but smile is still 1.0 and the
    // decoded face matches.
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    HostFrame second(640, 640, 4, 9.0f);
    LogLines log;
    const ServedRender served = Serve(renderer, DragRender(), source, second, {{"smile", 1.0}});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(AnyLine(lines,
                        "render stage=result-cache event=hit queue_bypassed=true tier=full skipped_w=true "
                        "skipped_g=true entries=",
                        " completion_generation_current=true "));
    // The missing queue and tracking lines are what separates this path from an ordinary render,
    // whose pixels could look the same.
    EXPECT_FALSE(AnyLine(lines, "render stage=queue ")) << "the runtime queue was bypassed";
    EXPECT_FALSE(AnyLine(lines, "render detections=")) << "nothing was tracked";
    EXPECT_TRUE(Contains(Summary(lines), " disposition=completed")) << Summary(lines);
    EXPECT_NE(second.pixels, source.pixels) << "the cached face was composited";
}

// A drag over a cold runtime on a qualified host: the runtime loads in the background while the
// host gets one banner frame for the edit; the next render of that edit waits for the load.
TEST_F(RenderAttemptTest, AQualifiedDragOnAColdRuntimeShowsOneBannerFrameWhileItLoadsInTheBackground) {
    // The runtime has not been loaded by any render of this test, so the first one meets it cold.
    ReadyRenderer renderer;
    PointerDown drag;
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    ProductionRenderArguments arguments = DragRender();
    // Allows the load to go on behind the render; the partial render below shows that this
    // permission alone is not enough.
    arguments.backgroundRuntimeLoading = true;
    HostFrame source = FaceFrame();

    HostFrame banner(640, 640, 4, 9.0f);
    LogLines log;
    const ServedRender provisional = Serve(renderer, arguments, source, banner, {{"smile", 1.0}});
    ASSERT_TRUE(provisional.status.ok()) << provisional.status.message;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(AnyLine(lines, "runtime background loading observed-or-queued key="));
    EXPECT_TRUE(AnyLine(lines, "render provisional cold-loading frame key="));
    EXPECT_TRUE(Contains(Summary(lines), " disposition=provisional")) << Summary(lines);
    // Any difference from the source will do: at this point no face can have been decoded, so it
    // comes from the banner.
    EXPECT_NE(banner.pixels, source.pixels) << "the banner was drawn over the source";
    bool progress = false;
    // The foreground progress uses this channel, and it must stay quiet while the load is in the
    // background.
    for (const RenderNotice& notice : provisional.notices) progress = progress || notice.channel == "velmora.loading";
    EXPECT_FALSE(progress) << "no foreground progress while the background load runs";

    HostFrame next(640, 640, 4, 9.0f);
    LogLines again;
    // No new edit is reported in between, so this is the same generation. Its banner has been used
    // up and the render has to wait for the runtime and paste the face.
    const ServedRender foreground = Serve(renderer, arguments, source, next, {{"smile", 1.0}});
    ASSERT_TRUE(foreground.status.ok()) << foreground.status.message;
    const std::vector<std::string> nextLines = again.Lines();
    EXPECT_FALSE(AnyLine(nextLines, "render provisional cold-loading frame key=")) << "one banner per edit";
    EXPECT_TRUE(AnyLine(nextLines, "render stage=runtime-readiness ", " ready=true"));
    EXPECT_TRUE(AnyLine(nextLines, "render stage=paste-back ")) << "the edit itself is shown once loaded";

    // A render of part of the frame never gets the banner: it loads in the foreground with progress.
    ReadyRenderer partialRenderer;
    static_cast<void>(partialRenderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    ProductionRenderArguments partial = arguments;
    // The upper half of the 640 x 640 frame.
    partial.renderWindow = RenderRect{0, 0, 640, 320};
    ResetRuntimeProcessState();  // cold again
    HostFrame partialOutput(640, 640, 4, 9.0f);
    LogLines partialLog;
    const ServedRender partialServed = Serve(partialRenderer, partial, source, partialOutput, {{"smile", 1.0}});
    ASSERT_TRUE(partialServed.status.ok()) << partialServed.status.message;
    EXPECT_FALSE(AnyLine(partialLog.Lines(), "render provisional cold-loading frame key="));
    // This line marks a load made inside the render, in place of one that was observed or queued
    // in the background.
    EXPECT_TRUE(AnyLine(partialLog.Lines(), "runtime loading start backend="));
}

// Opens the ONNX preview route (or with `economy` the economy route) of a loaded runtime, as a
// loader of moving decoders would.
void OpenPreviewRoute(runtime::NativeState& state, bool economy = false) {
    // The runtime must already be loaded: this function only adds a moving decoder to it. The file
    // is chosen by the tier.
    const std::filesystem::path path =
        std::filesystem::path(VELMORA_TEST_MODEL_DIR) /
        (economy ? "velmora_decode_economy128_fp32.onnx" : "velmora_decode_preview256_fp32.onnx");
    inference::FusedDecoderArtifact artifact;
    artifact.path = path;
    // Size and digest are measured from the file itself, so the description matches whichever
    // model file the tests were given.
    artifact.byteSize = std::filesystem::file_size(path);
    artifact.sha256 = inference::Sha256Hex(runtime::testing::ReadFile(path));
    artifact.publicDimension = 256;
    // The economy decoder works at 128 and delivers 256, the preview decoder uses 256 for both.
    // The public size is therefore the same for the two routes.
    artifact.nativeDimension = economy ? 128 : 256;
    artifact.movingTier = true;
    inference::LivePortraitRuntime::Impl& impl = inference::LivePortraitRuntimeTestAccess::State(state.runtime);
    // The tables belong to the runtime and are changed under its own mutex, artifact and
    // availability together, so that another thread does not see a route that is open without its
    // artifact.
    std::lock_guard<std::mutex> lock(impl.stateMutex);
    // Index 0 is the preview route and index 1 the economy route, in both tables.
    const size_t route = economy ? 1 : 0;
    impl.fusedArtifacts[route] = artifact;
    impl.onnxMovingAvailable[route] = true;
}

// The registered runtime state the renders of this test use (the default backend settings).
std::shared_ptr<runtime::NativeState> DefaultRuntimeState() {
    // The state is looked up by its configuration, model directory and overrides. These have to be
    // the same as those a default render builds, otherwise the test would open routes or plant
    // failures in a state that the renders never touch.
    inference::ProviderConfiguration configuration;
    configuration.backend = inference::InferenceBackendRequest::Auto;
    configuration.device = 0;
    // Taken from default render arguments and not written as a number, so it follows the default
    // if that changes.
    configuration.gpu_memory_limit = ProductionRenderArguments{}.gpuMemoryLimitBytes;
    configuration.provider_directory = inference::DefaultProviderDirectory();
    std::filesystem::path directory;
    std::vector<inference::ValidationModelOverride> overrides;
    // Fills in the directory and overrides as well, so it has to run before the lookup.
    EXPECT_TRUE(runtime::ConfigureLocalValidationModels(configuration, directory, overrides).ok());
    return runtime::State(configuration, directory, overrides);
}

// A moving preview decoder out of GPU memory keeps the last visible frame on screen and teaches the
// adaptive policy: a pressure sample for that decoder and a higher promotion floor for the full tier.
TEST_F(RenderAttemptTest, AMovingDecoderOutOfGpuMemoryShowsTheLastVisibleFrameAndRaisesTheFullFloor) {
    // The repository is shared by the process. Samples of earlier tests would raise the accepted
    // count and with it the expected floor of eight.
    ASSERT_TRUE(inference::GlobalAdaptivePreviewRepository().Reset().ok());
    ReadyRenderer renderer;
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    HostFrame source = FaceFrame();
    HostFrame first(640, 640, 4, 9.0f);
    // Gives the frame a last visible result, which the failing decode needs to fall back on.
    ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, first, {{"smile", 1.0}}).status.ok());

    const std::shared_ptr<runtime::NativeState> state = DefaultRuntimeState();
    ASSERT_TRUE(state->loaded);
    OpenPreviewRoute(*state);
    // The injector is asked for each decode and fails only the preview tier; the other tiers
    // decode as usual.
    inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting([](inference::LivePortraitDecodeTier tier) {
        return tier == inference::LivePortraitDecodeTier::Preview
                   ? Status(StatusCode::GpuOutOfMemory, "synthetic GPU out of memory")
                   : Status::Success();
    });
    // The injector is shared by the process as well and has to be removed on each way out of the
    // test, a failed ASSERT included.
    struct ClearInjector {
        ~ClearInjector() { inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting({}); }
    } clear;

    PointerDown drag;
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    HostFrame second(640, 640, 4, 9.0f);
    LogLines log;
    // Smile 0.6 has no decoded face yet, so the cache cannot answer and a decoder has to run.
    // Policy 3 with manual tier 0 picks the preview decoder, the one that fails.
    const ServedRender served = Serve(renderer, DragRender(), source, second,
                                      {{"smile", 0.6}, {"preview_policy", 3.0}, {"manual_preview_tier", 0.0}});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(AnyLine(lines, "render stage=decode event=moving-oom presented=last-visible reason="));
    EXPECT_TRUE(AnyLine(lines, "adaptive_preview_status ", "sample-pressure"));
    EXPECT_TRUE(Contains(Summary(lines), " disposition=fallback")) << Summary(lines);
    // Equality with the source would mean that the picture fell back to the unedited frame during
    // the drag.
    EXPECT_NE(second.pixels, source.pixels) << "the last visible face is shown again, not the bare source";

    // The pressure was met on the preview decoder, but the floor is kept under the identity of the
    // full one, so that identity is built here to read it.
    const inference::LivePortraitDecoderDescriptor full =
        state->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Full);
    const inference::PreviewSampleStatistics statistics = inference::GlobalAdaptivePreviewRepository().Statistics(
        MakePreviewProfileIdentity(*state, full, inference::CurrentMlxOperatingContext()));
    EXPECT_EQ(statistics.promotion_not_before_accepted_sample_count, 8u)
        << "no accepted full samples yet: the floor is eight of them";
}

// A manual preview tier while dragging decodes on the preview decoder and records its adaptive
// sample once the frame is visible; released during the decode, the preview is no longer shown.
TEST_F(RenderAttemptTest, AMovingPreviewDecodeIsShownWhileDraggingAndDroppedAfterARelease) {
    struct Case {
        const char* name;
        bool releaseDuringDecode;
        std::vector<std::string> lines;
        const char* disposition;
    };
    // Both rows decode on the preview decoder. They differ in whether the pointer is still down
    // when the result is ready: a preview is shown as long as the drag lasts, and after the
    // release the attempt ends as obsolete.
    const Case cases[] = {
        {"still dragging",
         false,
         {"render stage=commit tier=preview ",
          "adaptive-visible-v1 disposition=", "render complete backend=cpu tier=preview "},
         " disposition=completed"},
        {"released during the decode",
         true,
         {"render stage=decode event=drop reason=preview-no-longer-eligible"},
         " disposition=obsolete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime state outlives a renderer, so without the reset the second row would start
        // with the route that the first row opened.
        ResetRuntimeProcessState();
        ReadyRenderer renderer;
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame source = FaceFrame();
        HostFrame first(640, 640, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, first, {{"smile", 1.0}}).status.ok());
        OpenPreviewRoute(*DefaultRuntimeState());
        const bool release = c.releaseDuringDecode;
        inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting([release](inference::LivePortraitDecodeTier) {
            // Releases the pointer from inside the decode, after the tier has been chosen and
            // before the result is presented. That moment could not be hit reliably from outside
            // the render.
            if (release) platform::SetPrimaryPointerButtonState(false);
            return Status::Success();
        });
        // Declared after the injector is set and before the drag, so leaving the row lifts the
        // pointer first and then removes the injector.
        struct ClearInjector {
            ~ClearInjector() { inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting({}); }
        } clear;

        PointerDown drag;
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame second(640, 640, 4, 9.0f);
        LogLines log;
        const ServedRender served = Serve(renderer, DragRender(), source, second,
                                          {{"smile", 0.6}, {"preview_policy", 3.0}, {"manual_preview_tier", 0.0}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        // Expected in both rows: the face was decoded even if it is not shown, so the dropped row
        // did not simply skip the decoder.
        EXPECT_TRUE(AnyLine(lines, "render stage=decode tier=preview-edited "));
        for (const std::string& line : c.lines) EXPECT_TRUE(AnyLine(lines, line)) << line;
        EXPECT_TRUE(Contains(Summary(lines), c.disposition)) << Summary(lines);
    }
}

// One render per hardware setting change forgets the runtime's earlier load failure; later renders
// replay a failure as before.
TEST_F(RenderAttemptTest, AHardwareChangeForgetsALoadFailureOnceForTheFirstRenderAfterIt) {
    // Plants a failure that is marked permanent and never due for a retry. A render that succeeds
    // afterwards must therefore have cleared it; waiting would not help. The fields are written
    // under the state's mutex.
    const auto fail = [](runtime::NativeState& state) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.loadFailure.recorded = true;
        state.loadFailure.failureCount = 1;
        state.loadFailure.status = Status(StatusCode::ModelUnavailable, "synthetic earlier failure");
        state.loadFailure.recovery = inference::FailureRecovery::Permanent;
        state.loadFailure.failedAt = runtime::SteadyNowNanoseconds();
        state.loadFailure.retryAt = runtime::kRuntimeLoadNeverRetry;
    };
    // One renderer for all steps, because it remembers the hardware change; the runtime state, in
    // contrast, is made anew for each step.
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    struct Step {
        const char* name;
        bool changeFirst;
        bool ok;
    };
    // The second and third steps belong together: the change noted in the second is used up by its
    // render, so the failure planted for the third is replayed even though the same renderer runs
    // it.
    const Step steps[] = {
        {"no change: the failure is replayed", false, false},
        {"after a change: forgotten and loaded", true, true},
        {"the same change again: replayed", false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ResetRuntimeProcessState();
        // Creates the state that the render will look up and gives it the failure before the
        // render starts.
        fail(*DefaultRuntimeState());
        // Noted between planting the failure and rendering, so the failure is older than the
        // change.
        if (step.changeFirst) renderer.NoteHardwareParameterChange();
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        const ServedRender served = Serve(renderer, testing::FinalRender(), source, output, {{"smile", 1.0}});
        EXPECT_EQ(served.status.ok(), step.ok) << served.status.message;
        // Checked in all steps: the clearing is logged after a change and must not appear without
        // one.
        EXPECT_EQ(AnyLine(log.Lines(), "runtime load failure cleared reason=hardware-setting-change "),
                  step.changeFirst);
    }
}

// The policy state follows the preview policy, the manual tier and the route; the visible profiles
// follow the route only. A memory-pressure report reaches one admission.
TEST_F(RenderAttemptTest, TierStateAndVisibleProfilesFollowTheirIdentities) {
    // Starts without pressure or samples from earlier tests, so the first step sees only the
    // pressure it reports itself.
    ASSERT_TRUE(inference::GlobalAdaptivePreviewRepository().Reset().ok());
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    // Loaded runtime and analysed frame first, so that every drag below reaches its admission well
    // inside the pause that ends a drag.
    HostFrame warm(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, testing::FinalRender(), source, warm, {{"smile", 1.0}}).status.ok());
    // The last step switches to this backend setting, so its runtime has to be loaded beforehand
    // too.
    ASSERT_TRUE(Serve(renderer, testing::FinalRender(), source, warm, {{"smile", 1.0}, {"inference_backend", 1.0}})
                    .status.ok());
    PointerDown drag;
    inference::VisiblePreviewProfile marker;
    // The test frame has 640 x 640 pixels, about 0.4 megapixels, so its own renders fall into
    // another class than this marker.
    marker.workload.resolution = inference::VisibleResolutionClass::Over9mp;
    struct Step {
        const char* name;
        std::map<std::string, double> settings;
        bool reportPressure;
        const char* tierState;  // prefix of the tier-state identity
        bool markerKept;
        const char* pressure;
    };
    // The marker is first added after step one, so it cannot be found there. Changing the manual
    // tier from 0 to 2 alters the tier state but keeps the marker. The last step has the same
    // identity prefix as the one before, and only the lost marker shows that the route is another
    // one and the profiles were started again.
    const Step steps[] = {
        {"first admission after a pressure report",
         {{"preview_policy", 3.0}, {"manual_preview_tier", 0.0}},
         true,
         "3:0:CPUExecutionProvider:0:",
         false,
         " pressure=memory-pressure"},
        {"the pressure is seen once",
         {{"preview_policy", 3.0}, {"manual_preview_tier", 0.0}},
         false,
         "3:0:CPUExecutionProvider:0:",
         true,
         " pressure=none"},
        {"another manual tier",
         {{"preview_policy", 3.0}, {"manual_preview_tier", 2.0}},
         false,
         "3:2:CPUExecutionProvider:0:",
         true,
         " pressure=none"},
        {"another provider",
         {{"preview_policy", 3.0}, {"manual_preview_tier", 2.0}, {"inference_backend", 1.0}},
         false,
         "3:2:CPUExecutionProvider:0:",
         false,
         " pressure=none"},
    };
    double smile = 1.0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Reported once, before the first step. The second step does not report it again and must
        // see "none", so an admission uses the signal up.
        if (step.reportPressure) {
            inference::GlobalAdaptivePreviewRepository().ReportPressure(
                inference::RuntimePressureSignal::MemoryPressure);
        }
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        std::map<std::string, double> settings = step.settings;
        // The steps use 0.9, 0.8, 0.7 and 0.6, while the warm-up used 1.0.
        smile -= 0.1;  // a new face every time: no decoded face to reuse
        settings["smile"] = smile;
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        ASSERT_TRUE(Serve(renderer, DragRender(), source, output, settings).status.ok());
        EXPECT_TRUE(AnyLine(log.Lines(), "adaptive_preview_status ", step.pressure));
        // The tier identity and the visible profiles are shared with the render code under this
        // mutex, so they are read, and the marker is added, while it is held.
        std::lock_guard<std::mutex> lock(renderer.adaptivePreviewMutex);
        // Only the beginning is compared: policy, manual tier, provider and device. The text after
        // it is left open.
        EXPECT_EQ(renderer.tierProfileIdentity.rfind(step.tierState, 0), 0u) << renderer.tierProfileIdentity;
        bool kept = false;
        for (const auto& profile : renderer.visibleProfiles.profiles)
            kept = kept || profile.workload == marker.workload;
        EXPECT_EQ(kept, step.markerKept);
        // A marker profile no render of this frame would add: it shows whether the table was reset.
        if (!kept) renderer.visibleProfiles.profiles.push_back(marker);
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// An interactive edit superseded while its face decodes, the pointer held down: after a compatible
// newer edit the face is shown provisionally and remembered as the frame's last visible result;
// after an incompatible one it is dropped and the last visible result is shown again. With the
// pointer released as well the drag is over: a face of a moving tier that survives the release
// (economy) loses its commit and the last visible result is shown again; a preview face is dropped
// by the release before it reaches the commit.
TEST_F(RenderAttemptTest, AnEditSupersededDuringItsDecodeIsShownOnlyWhileTheDragStaysCompatible) {
    struct Case {
        const char* name;
        bool compatibleNewerEdit;
        bool releasePointer;
        bool economy;
        std::vector<std::string> lines;  // in this order
        const char* disposition;
        // The generation whose pixels count as last visible afterwards: 3 if the superseded face
        // was shown, 1 if it was dropped and the first render's result remained.
        uint64_t lastVisibleGeneration;
    };
    const char* preserved = "render preserved last-visible decoded pixels while newer generation completes";
    // The order of the lines matters in the rows that drop the face: first the refusal, then the
    // older pixels shown again. The last two rows differ in the tier alone: the economy face gets
    // as far as the commit and loses there, the preview face is already dropped after its decode.
    const Case cases[] = {
        {"a compatible edit",
         true,
         false,
         false,
         {"render stage=commit tier=preview admitted_generation=3 latest_generation=4 "
          "accepted=provisional-visible cache_published=false "},
         " disposition=provisional",
         3},
        {"an incompatible edit",
         false,
         false,
         false,
         {"render stage=commit tier=preview admitted_generation=3 latest_generation=4 accepted=false "
          "reason=obsolete-request",
          preserved},
         " disposition=obsolete",
         1},
        {"a compatible edit and the pointer released, economy tier",
         true,
         true,
         true,
         {"render stage=commit tier=economy admitted_generation=3 latest_generation=4 accepted=false "
          "reason=obsolete-request",
          preserved},
         " disposition=obsolete",
         1},
        {"a compatible edit and the pointer released, preview tier",
         true,
         true,
         false,
         {"render stage=decode event=drop reason=preview-no-longer-eligible", preserved},
         " disposition=obsolete",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRuntimeProcessState();
        ReadyRenderer renderer;
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame source = FaceFrame();
        HostFrame first(640, 640, 4, 9.0f);
        // Generation 1, the full result that the dropped rows fall back to.
        ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, first, {{"smile", 1.0}}).status.ok());
        OpenPreviewRoute(*DefaultRuntimeState(), c.economy);

        PointerDown drag;
        // Generation 2. The attempt starts with it and takes over generation 3 while it is in the
        // queue.
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        const bool compatible = c.compatibleNewerEdit;
        const bool release = c.releasePointer;
        bool notified = false;
        bool decoding = false;
        inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting(
            [&renderer, &decoding, compatible, release](inference::LivePortraitDecodeTier) {
                // Acts on the first decode only, so there is exactly one newer edit and the latest
                // generation is 4.
                if (!decoding) {
                    decoding = true;  // a newer edit arrives while the face decodes
                    // The pointer goes up before the edit is reported, so the tracker already sees
                    // the released button when generation 4 arrives.
                    if (release) platform::SetPrimaryPointerButtonState(false);
                    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(compatible, false, 0.0, true));
                }
                return Status::Success();
            });
        struct ClearInjector {
            ~ClearInjector() { inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting({}); }
        } clear;

        HostFrame second(640, 640, 4, 9.0f);
        LogLines log;
        // Generation 3 arrives before the images are lent, so the cadence answers rapid at once and
        // the queue admits it; generation 4 arrives while its face decodes.
        const ServedRender served =
            Serve(renderer, InteractiveRender(), source, second,
                  {{"smile", 0.6}, {"preview_policy", 3.0}, {"manual_preview_tier", c.economy ? 2.0 : 0.0}},
                  [&renderer, &notified](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                      // Reports generation 3 once, however often the output image is asked for; a
                      // second report would shift the generation numbers in the expected lines.
                      if (kind == RenderRequestKind::OutputImage && !notified) {
                          notified = true;
                          static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
                      }
                  });
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        // Without a decode generation 4 would never have been reported and the row would test
        // something else.
        EXPECT_TRUE(decoding) << "the moving decoder ran";
        EXPECT_TRUE(LinesInOrder(lines, c.lines));
        EXPECT_TRUE(Contains(Summary(lines), c.disposition)) << Summary(lines);
        EXPECT_EQ(testing::LastVisibleGeneration(renderer, source, InteractiveRender().time),
                  std::optional<uint64_t>(c.lastVisibleGeneration));
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// A face the decoded-result cache already holds for an edit the user moved past while the attempt
// ran: shown as a provisional moving preview while the newer edit stays compatible with it and the
// viewer shows an older one; after an incompatible edit it is dropped for the last visible result.
TEST_F(RenderAttemptTest, ACachedFaceOfASupersededEditIsShownOnlyWhileTheDragStaysCompatible) {
    struct Case {
        const char* name;
        bool compatibleNewerEdit;
        std::vector<std::string> lines;  // in this order
        const char* disposition;
        uint64_t lastVisibleGeneration;
    };
    // No reduced tier takes part here: the cached face is a full one. The compatible row shows it
    // and makes generation 3 the last visible one; the other row drops it and returns to
    // generation 1.
    const Case cases[] = {
        {"a compatible edit",
         true,
         {"render stage=commit tier=full admitted_generation=3 latest_generation=4 accepted=provisional-visible "
          "cache=hit paste_back_ms="},
         " disposition=provisional",
         3},
        {"an incompatible edit",
         false,
         {"render stage=result-cache event=drop reason=obsolete-request",
          "render preserved last-visible decoded pixels while newer generation completes"},
         " disposition=obsolete",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyRenderer renderer;
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame source = FaceFrame();
        HostFrame first(640, 640, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, first, {{"smile", 1.0}}).status.ok());
        const std::vector<ProductionRenderer::Cache::Key> keys = renderer.analysisCache->Keys();
        // One frame was analysed, so its single entry is the one the next attempt will look up.
        ASSERT_EQ(keys.size(), 1u);
        const std::shared_ptr<const ProductionRenderer::Cache::Value> analysis =
            renderer.analysisCache->Lookup(keys.front());
        ASSERT_NE(analysis, nullptr);

        PointerDown drag;
        // Generation 2, with the same controls as the cached face.
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        // The attempt takes the adaptive-preview mutex first when it admits its decoder, after it
        // looked the frame's analysis up; the newer edit arrives while it waits there, past the
        // queue that would have adopted it.
        std::promise<void> locked;
        bool located = false;
        // Counted while this test already holds a reference, so any rise above it means that
        // someone else, here the attempt, has taken the analysis.
        const long owners = analysis.use_count();
        // Holds the admission back until the attempt is known to be past its queue, then reports
        // generation 4 and lets it go on. It works on locals of this row by reference, so it has
        // to be joined before they go out of scope.
        std::thread holder([&renderer, &analysis, &located, &locked, owners, compatible = c.compatibleNewerEdit] {
            std::lock_guard<std::mutex> admission(renderer.adaptivePreviewMutex);
            // Announced only once the mutex is held. If the render started earlier, it could pass
            // its admission before the holder had the lock.
            locked.set_value();
            located = testing::AwaitAnotherHolder(analysis, owners);
            // Still under the mutex, so the attempt cannot be admitted before the newer edit is in
            // place.
            static_cast<void>(renderer.editTracker.NotifyUserParameterChange(compatible, false, 0.0, true));
        });
        locked.get_future().wait();
        HostFrame second(640, 640, 4, 9.0f);
        LogLines log;
        bool notified = false;
        // Generation 3 arrives before the images are lent: the cadence answers rapid at once and
        // the queue admits it. Generation 4 supersedes it before its decode.
        const ServedRender served =
            Serve(renderer, InteractiveRender(), source, second, {{"smile", 1.0}},
                  [&renderer, &notified](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                      if (kind == RenderRequestKind::OutputImage && !notified) {
                          notified = true;
                          static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
                      }
                  });
        // Joined before located is read: the thread writes that variable without a lock, and the
        // join makes the value visible here.
        holder.join();
        ASSERT_TRUE(located) << "the attempt never looked the frame's analysis up";
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        // Proves that the attempt took over generation 3 in the queue, so that generation 4 is the
        // one that superseded it afterwards.
        EXPECT_GE(testing::Find(lines, 0, "render collapsed queued generation from=2 to=3"), 0);
        EXPECT_LT(testing::Find(lines, 0, "render stage=decode "), 0) << "the cached face is not decoded again";
        EXPECT_TRUE(LinesInOrder(lines, c.lines));
        EXPECT_TRUE(Contains(Summary(lines), c.disposition)) << Summary(lines);
        EXPECT_EQ(testing::LastVisibleGeneration(renderer, source, InteractiveRender().time),
                  std::optional<uint64_t>(c.lastVisibleGeneration));
        EXPECT_NE(second.pixels, source.pixels) << "a face is shown either way";
    }
}

// An attempt superseded while its face decodes and then left by an exception from the decoder: the
// exit shows no last visible result, although one exists for the frame; the output keeps the
// source and the failure is reported.
TEST_F(RenderAttemptTest, AnAttemptLeftByAnExceptionNeverShowsTheLastVisibleResultAtItsExit) {
    ReadyRenderer renderer;
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    HostFrame source = FaceFrame();
    HostFrame first(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, first, {{"smile", 1.0}}).status.ok());
    // Opened after the first render, which loads the runtime and leaves generation 1 as the last
    // visible result.
    OpenPreviewRoute(*DefaultRuntimeState());

    PointerDown drag;
    static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
    bool thrown = false;
    inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting(
        [&renderer, &thrown](inference::LivePortraitDecodeTier) -> Status {
            thrown = true;
            // The incompatible edit comes first and the exception second. The attempt is thus
            // already obsolete when it fails, the situation in which an ordinary exit would show
            // the last visible result.
            static_cast<void>(renderer.editTracker.NotifyUserParameterChange(false, false, 0.0, true));
            throw std::runtime_error("synthetic decoder exception");
        });
    struct ClearInjector {
        ~ClearInjector() { inference::LivePortraitRuntime::SetDecoderFaultInjectorForTesting({}); }
    } clear;

    HostFrame second(640, 640, 4, 9.0f);
    LogLines log;
    bool notified = false;
    const ServedRender served =
        Serve(renderer, InteractiveRender(), source, second,
              {{"smile", 0.6}, {"preview_policy", 3.0}, {"manual_preview_tier", 0.0}},
              [&renderer, &notified](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                  if (kind == RenderRequestKind::OutputImage && !notified) {
                      notified = true;
                      // Generation 3, as in the tests above; the edit reported by the injector is
                      // then generation 4.
                      static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
                  }
              });
    ASSERT_TRUE(thrown) << "the moving decoder ran";
    // The failure is found in the log and in the disposition, not in the status, because the host
    // still gets a usable picture.
    ASSERT_TRUE(served.status.ok()) << "an interactive render keeps its source copy: " << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_GE(testing::Find(lines, 0, "Velmora render failed: synthetic decoder exception"), 0);
    EXPECT_LT(testing::Find(lines, 0, "render cancelled_exit "), 0) << "the exit presentation did not run";
    EXPECT_LT(testing::Find(lines, 0, "render preserved last-visible "), 0);
    EXPECT_TRUE(Contains(Summary(lines), " disposition=failed")) << Summary(lines);
    EXPECT_TRUE(second.pixels == source.pixels) << "the output keeps the source copy";
    // Without this check the test would also pass if there had been nothing to show.
    EXPECT_EQ(testing::LastVisibleGeneration(renderer, source, InteractiveRender().time), std::optional<uint64_t>(1))
        << "a result the exit could have shown was there";
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// A queued attempt abandoned because a newer edit changed more than the face controls pastes
// nothing itself: at its exit the frame's last visible result is shown again, unless the rights
// were revoked meanwhile, when the source stays.
TEST_F(RenderAttemptTest, ASupersededAttemptThatPastedNothingShowsTheLastVisibleResultAtItsExit) {
    struct Case {
        const char* name;
        bool revokeRights;
        bool outputIsSource;
    };
    // Both rows take the same path up to the exit; only the renewed rights decide whether the
    // older face may be pasted or the source stays.
    const Case cases[] = {
        {"rights kept", false, false},
        {"rights revoked during the attempt", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyRenderer renderer;
        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame source = FaceFrame();
        const std::map<std::string, double> first{{"smile", 1.0}};
        HostFrame shown(640, 640, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer, InteractiveRender(), source, shown, first).status.ok());
        // Makes sure that the first result differs from the source, since the final comparison
        // tells the two outcomes apart by that.
        ASSERT_NE(shown.pixels, source.pixels);

        static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        int settingsRequests = 0;
        bool edited = false;
        const ServedRender served =
            Serve(renderer, InteractiveRender(), source, output, first,
                  [&](RenderRequestKind kind, RenderExchange&, RenderDataResponse& response) {
                      if (kind == RenderRequestKind::SourceImage && !edited) {
                          edited = true;
                          // Generation 3 arrives while the attempt for generation 2 fetches its
                          // source, so its settings are read again afterwards.
                          static_cast<void>(renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true));
                      }
                      if (kind == RenderRequestKind::Settings && ++settingsRequests > 1) {
                          // Smile is unchanged, but the preview policy is not among the settings
                          // an attempt may adopt, so the attempt is abandoned instead of
                          // collapsed.
                          response.settings = testing::DefaultSettings({{"smile", 1.0}, {"preview_policy", 1.0}});
                          if (c.revokeRights) renderer.Certify();  // the same approval in a new snapshot object
                      }
                  });
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(
            AnyLine(lines, "render abandoned queued request because a complete preset/runtime snapshot changed"));
        // This line is expected in both rows, so it does not tell whether a face was really
        // pasted. The comparison of the pixels at the end decides that.
        EXPECT_TRUE(AnyLine(lines, "render cancelled_exit stage=other presented_last_visible=true"));
        if (!c.revokeRights) {
            EXPECT_TRUE(Contains(Summary(lines), " disposition=obsolete")) << Summary(lines);
        }
        EXPECT_EQ(output.pixels == source.pixels, c.outputIsSource) << "the last visible face is pasted again";
    }
}

}  // namespace
}  // namespace velmora::native
