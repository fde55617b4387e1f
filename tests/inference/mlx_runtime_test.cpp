/*
 * Runs the MLX decoder runtime against a fake bridge and checks what callers see: statuses, the
 * result buffers, the diagnostics and the one log line written for a decode that reaches the
 * bridge. The fixture owns the fake, a capture of those lines and the runtime; a test scripts the
 * fake's next answer, calls Load and Decode, then reads all three. Decoding needs a successful
 * Load first, and graph state persists between decodes until the next Load. Two tests stand
 * outside the fixture: one expects the platform check to refuse without a fake, the other formats
 * hand-made diagnostics.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "FakeMlxBridge.h"
#include "LivePortraitTestSupport.h"
#include "inference/MlxDecoderRuntimeInternal.h"
#include "runtime/RuntimeDiagnostics.h"

namespace velmora::inference {
namespace {

using testing::CancelFromCall;
using testing::Fake;
using testing::ScopedFakeBridge;

// The "mlx-decode-v2" lines written while it lives.
class DecodeLines {
public:
    // The observer captures this, so the object must stay at one address and remove the observer
    // before it dies.
    DecodeLines() {
        SetRuntimeDiagnosticObserverForTesting([this](std::string_view line) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test; other diagnostics are dropped.
            if (line.rfind("mlx-decode-v2", 0) != 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // The view is copied into a string, because its text need not outlive the callback.
            lines_.emplace_back(line);
        });
    }
    // Installing an empty observer stops later diagnostics from reaching a destroyed object.
    ~DecodeLines() { SetRuntimeDiagnosticObserverForTesting({}); }
    // Returns a copy made under the lock, so a caller can walk the lines while new ones arrive.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The last line with its measured elapsed time replaced by "E".
    std::string LastWithoutElapsed() const {
        const std::vector<std::string> lines = Lines();
        if (lines.empty()) return "";
        // The pattern wants three decimals. A time with fewer stays in the line and one with more
        // leaves its extra digits behind, so an exact comparison also catches a changed number
        // format.
        return std::regex_replace(lines.back(), std::regex("elapsed_ms=[0-9]+\\.[0-9]{3}"), "elapsed_ms=E");
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

MlxDecoderPaths Paths() {
    return MlxDecoderPaths{"/acc/libvelmora_mlx_bridge.dylib", "/acc/libmlx.dylib", "/acc/mlx.metallib",
                           "/acc/velmora-preview.mlxfn", ""};
}

// The two byte limits differ from each other and from the numbers the fake reports, so a swapped
// or wrongly sourced field shows up. Role 0 gets 512 pixels and other roles 256.
MlxDecoderLimits Limits(uint32_t role, bool compile) {
    MlxDecoderLimits limits;
    limits.memory_limit_bytes = 123456;
    limits.cache_limit_bytes = 7890;
    limits.clear_cache_after_decode = true;
    limits.compile = compile;
    limits.rgb_dimension = role == 0 ? 512 : 256;
    limits.role = role;
    return limits;
}

// A snapshot that reads as fresh whenever it is observed.
MlxOperatingContextSnapshot Snapshot() {
    MlxOperatingContextSnapshot snapshot;
    snapshot.available_memory_bytes = 4096;
    snapshot.power_source = MlxPowerSource::External;
    snapshot.low_power_mode = true;
    snapshot.thermal_state = MlxThermalState::Fair;
    // A capture time one hour ahead keeps the age at 0 ms however slowly the test runs, which lets
    // the expected line hold a fixed age and fresh=true.
    snapshot.captured_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    snapshot.identity = 4242;
    snapshot.capture_sequence = 3;
    snapshot.pressure_epoch = 2;
    snapshot.complete = true;
    return snapshot;
}

// Member order matters: the fake is built first and destroyed last, so the runtime can still
// release its decoder through it, and the line capture also outlives the runtime.
class MlxRuntimeDecode : public ::testing::Test {
protected:
    Status Load(uint32_t role = 1, bool compile = true) { return runtime_.Load(Paths(), Limits(role, compile)); }
    // Passes the same keypoints for both keypoint arguments. The snapshot is a local whose address
    // is valid only during the call.
    Status Decode(const CancelCallback& cancel = {}, uint64_t source = 77) {
        const MlxOperatingContextSnapshot snapshot = Snapshot();
        return runtime_.Decode(source, feature_, keypoints_, keypoints_, result_, cancel, &snapshot);
    }

    ScopedFakeBridge fake_;
    DecodeLines lines_;
    MlxDecoderRuntime runtime_;
    // The runtime refuses a feature of another length, so the vector has exactly the required
    // count.
    std::vector<float> feature_ = std::vector<float>(kPreparedFeatureValueCount, 0.1f);
    std::array<float, 63> keypoints_{};
    MlxDecoderResult result_;
};

// Uses no fixture and therefore no fake bridge, so the real platform check decides. It passes only
// in a build where that check refuses MLX.
TEST(MlxRuntimePlatform, ThisBuildRefusesMlx) {
    std::string reason;
    EXPECT_FALSE(IsMlxDecoderPlatformSupported(&reason));
    EXPECT_EQ(reason, "MLX acceleration requires the arm64 plugin slice");
    // The reason pointer is optional; leaving it out must give the same answer.
    EXPECT_FALSE(IsMlxDecoderPlatformSupported());

    DecodeLines lines;
    MlxDecoderRuntime runtime;
    const Status loaded = runtime.Load(Paths(), Limits(0, true));
    EXPECT_EQ(loaded.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(loaded.message, "MLX acceleration requires the arm64 plugin slice");
    EXPECT_FALSE(runtime.IsLoaded());
    std::vector<float> feature(kPreparedFeatureValueCount, 0.0f);
    std::array<float, 63> keypoints{};
    MlxDecoderResult result;
    // Stale values are planted so that the checks below prove a refused decode clears the result
    // instead of leaving an old image in it.
    result.rgb_dimension = 5;
    result.rgb.assign(3, 1.0f);
    const Status decoded = runtime.Decode(9, feature, keypoints, keypoints, result, {});
    EXPECT_EQ(decoded.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(decoded.message, "Optional MLX decoder is not loaded");
    EXPECT_EQ(result.rgb_dimension, 0u);
    EXPECT_TRUE(result.rgb.empty());
    // Neither the refused load nor the refused decode writes a decode line.
    EXPECT_TRUE(lines.Lines().empty());
}

// Follows each limit from Load into the options struct that the bridge receives, then counts how
// often decoders are destroyed.
TEST_F(MlxRuntimeDecode, LoadCreatesTheDecoderWithTheLimits) {
    ASSERT_TRUE(Load().ok());
    EXPECT_TRUE(runtime_.IsLoaded());
    EXPECT_EQ(fake_->creates, 1);
    EXPECT_EQ(fake_->lastFunctionPath, "/acc/velmora-preview.mlxfn");
    const VelmoraMlxBridgeCreateOptionsV1& options = fake_->lastOptions;
    // The bridge is told the size and version of the struct. Pinning the size at 40 makes a
    // changed layout fail here.
    EXPECT_EQ(options.struct_size, 40u);
    EXPECT_EQ(options.abi_version, 1u);
    EXPECT_EQ(options.memory_limit_bytes, 123456u);
    EXPECT_EQ(options.cache_limit_bytes, 7890u);
    // The boolean limits cross the bridge as the integers 0 and 1.
    EXPECT_EQ(options.clear_cache_after_decode, 1u);
    EXPECT_EQ(options.compile, 1u);
    EXPECT_EQ(options.rgb_dimension, 256u);
    EXPECT_EQ(options.role, 1u);

    // Loading again releases the first decoder.
    ASSERT_TRUE(Load(0, false).ok());
    EXPECT_EQ(fake_->destroys, 1);
    runtime_.Unload();
    EXPECT_FALSE(runtime_.IsLoaded());
    // One release came from the second Load and one from Unload, so both decoders were released
    // exactly once.
    EXPECT_EQ(fake_->destroys, 2);
}

TEST_F(MlxRuntimeDecode, LoadFailuresLeaveTheRuntimeUnloaded) {
    // The fake refuses to create a decoder for the listed roles; Load must pass on the bridge's
    // own message.
    fake_->failCreateRoles = {1};
    const Status failed = Load(1);
    EXPECT_EQ(failed.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(failed.message, "MLX GPU device is unavailable");
    EXPECT_FALSE(runtime_.IsLoaded());

    // The creation failure is removed first, so the version is the only remaining cause of
    // refusal.
    fake_->failCreateRoles.clear();
    fake_->abiVersion = 2;
    const Status version = Load(1);
    EXPECT_EQ(version.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(version.message, "MLX bridge interface version is not supported");
    EXPECT_FALSE(runtime_.IsLoaded());
    // After a failed load, Decode answers as it does for a runtime that was never loaded.
    EXPECT_EQ(Decode().message, "Optional MLX decoder is not loaded");
}

TEST_F(MlxRuntimeDecode, ASuccessfulDecodeFillsTheResultAndWritesItsLine) {
    ASSERT_TRUE(Load().ok());
    const Status decoded = Decode();
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    EXPECT_EQ(result_.rgb_dimension, 256u);
    // 256 x 256 pixels with 3 channels make 196608 floats. This is an ASSERT because the next line
    // indexes the vector.
    ASSERT_EQ(result_.rgb.size(), 256u * 256u * 3u);
    EXPECT_EQ(result_.rgb[1000], 0.5f);
    EXPECT_EQ(result_.occlusion.size(), 4096u);
    EXPECT_EQ(fake_->lastSource, 77u);
    // The counts handed to the bridge are the feature, the two keypoint arrays and then the
    // capacities of the two outputs, colour and occlusion.
    EXPECT_EQ(fake_->lastCounts[0], kPreparedFeatureValueCount);
    EXPECT_EQ(fake_->lastCounts[1], 63u);
    EXPECT_EQ(fake_->lastCounts[2], 63u);
    EXPECT_EQ(fake_->lastCounts[3], 256u * 256u * 3u);
    EXPECT_EQ(fake_->lastCounts[4], 4096u);
    ASSERT_EQ(lines_.Lines().size(), 1u);
    // The whole line is compared, so field order and spelling are fixed. The memory figures come
    // from the bridge's status: memory_limit_bytes is 400, not the 123456 given to Load. The
    // available bytes, power, thermal and context fields come from Snapshot().
    EXPECT_EQ(lines_.LastWithoutElapsed(),
              "mlx-decode-v2 seq=1 source=77 role=preview rgb=256 bridge_result=0 outcome=success graph=active "
              "path=compiled active_bytes=100 peak_bytes=200 cache_bytes=300 memory_limit_bytes=400 "
              "cache_limit_bytes=500 available_bytes=4096 power=ac low_power=true thermal=fair "
              "operating_context_identity=4242 operating_context_capture=3 operating_context_pressure_epoch=2 "
              "operating_context_state=valid operating_context_age_ms=0 operating_context_fresh=true elapsed_ms=E "
              "detail=\"MLX decode completed\"");

    ASSERT_TRUE(Decode({}, 78).ok());
    EXPECT_NE(lines_.LastWithoutElapsed().find("seq=2 source=78 "), std::string::npos);

    // The count is saved first to show that Diagnostics() asks the bridge for its status exactly
    // once, rather than only returning what the last decode stored.
    const int queries = fake_->statusQueries;
    const MlxDecoderDiagnostics diagnostics = runtime_.Diagnostics();
    EXPECT_EQ(fake_->statusQueries, queries + 1);
    EXPECT_TRUE(diagnostics.bridge_handle_present);
    EXPECT_EQ(diagnostics.sequence, 2u);
    EXPECT_EQ(diagnostics.graph, MlxGraphState::Active);
    EXPECT_EQ(diagnostics.detail, "MLX decode completed");
    EXPECT_EQ(diagnostics.cache_limit_bytes, 500u);
}

// A step gives the fake only a result and a message, so the expected graph and path must follow
// from those two, the compile flag and the earlier steps.
TEST_F(MlxRuntimeDecode, TheCompiledGraphStateCarriesFromDecodeToDecode) {
    struct Step {
        int32_t result;
        const char* message;
        MlxGraphState graph;
        MlxExecutionPath path;
    };
    struct Case {
        const char* name;
        bool compile;
        std::vector<Step> steps;
    };
    // Demotion sticks: after a fallback, the third decode succeeds with the same message as the
    // first but stays Demoted and runs uncompiled. A failed graph does not stick, as the next
    // success reports Active again. Without compile, even a message about a compiled graph leaves
    // the state at NotRequested.
    const Case cases[] = {
        {"demoted by an uncompiled fallback",
         true,
         {{0, "MLX decode completed", MlxGraphState::Active, MlxExecutionPath::Compiled},
          {0, "MLX decode completed with uncompiled fallback", MlxGraphState::Demoted,
           MlxExecutionPath::CompiledFallback},
          {0, "MLX decode completed", MlxGraphState::Demoted, MlxExecutionPath::Uncompiled}}},
        {"failed compiled graph",
         true,
         {{4, "compiled graph failed (kernel)", MlxGraphState::Failed, MlxExecutionPath::CompiledFallback},
          {0, "MLX decode completed", MlxGraphState::Active, MlxExecutionPath::Compiled}}},
        {"never compiled",
         false,
         {{4, "compiled graph failed (kernel)", MlxGraphState::NotRequested, MlxExecutionPath::Uncompiled},
          {0, "MLX decode completed", MlxGraphState::NotRequested, MlxExecutionPath::Uncompiled}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading again for each case resets the graph state, so a demotion in one case can't leak
        // into the next.
        ASSERT_TRUE(Load(1, c.compile).ok());
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.message);
            fake_->decodeResult = step.result;
            fake_->decodeMessage = step.message;
            EXPECT_EQ(Decode().ok(), step.result == 0);
            const MlxDecoderDiagnostics diagnostics = runtime_.Diagnostics();
            EXPECT_EQ(diagnostics.graph, step.graph);
            EXPECT_EQ(diagnostics.path, step.path);
        }
    }
}

// Maps each bridge result to a status code while keeping the bridge's text as the message.
TEST_F(MlxRuntimeDecode, BridgeFailuresBecomeStatuses) {
    struct Case {
        int32_t bridge;
        const char* message;
        StatusCode code;
        const char* text;
    };
    // Results 2 and 3 share one status. Values outside the listed range, here 7 and -3, fall back
    // to InferenceFailed, and an empty message is replaced by a default text.
    const Case cases[] = {
        {1, "bad arguments", StatusCode::InvalidArgument, "bad arguments"},
        {2, "function missing", StatusCode::ModelUnavailable, "function missing"},
        {3, "schema broken", StatusCode::ModelUnavailable, "schema broken"},
        {4, "evaluation failed", StatusCode::InferenceFailed, "evaluation failed"},
        {5, "out of memory", StatusCode::GpuOutOfMemory, "out of memory"},
        {6, "internal", StatusCode::Internal, "internal"},
        {7, "later code", StatusCode::InferenceFailed, "later code"},
        {-3, "", StatusCode::InferenceFailed, "Optional MLX bridge failed"},
    };
    // One load serves all cases, since a failed decode must leave the decoder loaded.
    ASSERT_TRUE(Load().ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bridge);
        fake_->decodeResult = c.bridge;
        fake_->decodeMessage = c.message;
        const Status decoded = Decode();
        EXPECT_EQ(decoded.code, c.code);
        EXPECT_EQ(decoded.message, c.text);
        EXPECT_EQ(decoded.failureClass, FailureClass::Unclassified);
        EXPECT_EQ(result_.rgb_dimension, 0u);
        EXPECT_TRUE(result_.rgb.empty());
        // The line keeps the raw bridge number, which tells apart results that share a status
        // code.
        EXPECT_NE(
            lines_.LastWithoutElapsed().find(" bridge_result=" + std::to_string(c.bridge) + " outcome=bridge-error "),
            std::string::npos);
    }
}

// Covers decodes that the bridge itself reports as successful but the runtime still rejects,
// leaving no image in the result.
TEST_F(MlxRuntimeDecode, BrokenStatusRecordsAndLateCancellation) {
    ASSERT_TRUE(Load().ok());
    fake_->corruptStatusAfterDecode = true;
    Status decoded = Decode();
    EXPECT_EQ(decoded.code, StatusCode::Internal);
    EXPECT_EQ(decoded.message, "MLX bridge returned an invalid status ABI");
    EXPECT_TRUE(result_.rgb.empty());
    std::string line = lines_.LastWithoutElapsed();
    // A rejected status record adds none of its numbers: active_bytes is 0 instead of 100, and the
    // role reads full although role 1 was loaded. The 256 is still known.
    EXPECT_NE(line.find(" role=full rgb=256 bridge_result=0 outcome=invalid-status "), std::string::npos) << line;
    EXPECT_NE(line.find(" active_bytes=0 "), std::string::npos);

    fake_->corruptStatusAfterDecode = false;
    // The decoder was loaded for 256, so a status that reports 512 no longer matches the size of
    // the output buffer.
    fake_->reportedDimension = 512;
    decoded = Decode();
    EXPECT_EQ(decoded.code, StatusCode::Internal);
    EXPECT_EQ(decoded.message, "MLX bridge changed its RGB dimension during decode");
    EXPECT_NE(lines_.LastWithoutElapsed().find("outcome=dimension-mismatch"), std::string::npos);

    fake_->reportedDimension = 0;
    // Cancellation starts at the second poll: the one before the bridge call passes, and the one
    // after evaluation discards the finished image.
    decoded = Decode(CancelFromCall(2));
    EXPECT_EQ(decoded.code, StatusCode::Cancelled);
    EXPECT_EQ(decoded.message, "MLX decode cancelled after evaluation");
    EXPECT_TRUE(result_.rgb.empty());
    EXPECT_NE(lines_.LastWithoutElapsed().find("outcome=cancelled-after-evaluation"), std::string::npos);
    // All three decodes reached the bridge, so each wrote its line despite failing.
    EXPECT_EQ(lines_.Lines().size(), 3u);
}

TEST_F(MlxRuntimeDecode, RefusalsBeforeTheBridgeCallLeaveNoTrace) {
    ASSERT_TRUE(Load().ok());
    // The callback already asks to cancel, so getting the argument error shows that arguments are
    // checked before cancellation.
    const CancelCallback pending = [] { return true; };
    const MlxOperatingContextSnapshot snapshot = Snapshot();
    // Zero is not a valid source identity.
    EXPECT_EQ(runtime_.Decode(0, feature_, keypoints_, keypoints_, result_, pending, &snapshot).message,
              "MLX source identity or appearance feature shape is invalid");
    // One value short is enough for refusal; the length must match exactly.
    std::vector<float> shortFeature(kPreparedFeatureValueCount - 1, 0.0f);
    const Status shape = runtime_.Decode(5, shortFeature, keypoints_, keypoints_, result_, pending, &snapshot);
    EXPECT_EQ(shape.code, StatusCode::InvalidArgument);
    EXPECT_EQ(shape.message, "MLX source identity or appearance feature shape is invalid");
    const Status cancelled = Decode(pending);
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(cancelled.message, "MLX decode cancelled");
    EXPECT_TRUE(lines_.Lines().empty());
    EXPECT_EQ(fake_->decodes, 0);

    ASSERT_TRUE(Decode().ok());
    // The first decode that reaches the bridge gets number 1, so the refusals used up no sequence
    // numbers.
    EXPECT_NE(lines_.LastWithoutElapsed().find("seq=1 "), std::string::npos);
}

// Moving transfers the decoder and leaves an object that reports itself as not loaded, tolerates
// Unload and can be loaded again.
TEST_F(MlxRuntimeDecode, AMovedFromRuntimeHasNoState) {
    ASSERT_TRUE(Load().ok());
    MlxDecoderRuntime other;
    other = std::move(runtime_);
    EXPECT_TRUE(other.IsLoaded());
    EXPECT_FALSE(runtime_.IsLoaded());
    EXPECT_EQ(runtime_.Diagnostics().detail, "Optional MLX decoder is not loaded");
    EXPECT_EQ(Decode().message, "Optional MLX decoder is not loaded");
    runtime_.Unload();
    ASSERT_TRUE(Load().ok());
    EXPECT_TRUE(runtime_.IsLoaded());
}

TEST(MlxDecodeDiagnosticLine, FormatsEveryFieldAndEscapesTheDetail) {
    MlxDecoderDiagnostics d;
    // The largest 64-bit value shows that the number is printed unsigned and in full.
    d.sequence = 18446744073709551615ULL;
    d.source_identity = 12;
    d.role = 2;
    d.rgb_dimension = 256;
    d.bridge_result = -4;
    d.outcome = MlxDecodeOutcome::BridgeError;
    d.graph = MlxGraphState::Failed;
    d.path = MlxExecutionPath::CompiledFallback;
    d.elapsed_us = 1234;
    d.active_memory_bytes = 1;
    d.peak_memory_bytes = 2;
    d.cache_memory_bytes = 3;
    d.memory_limit_bytes = 4;
    d.cache_limit_bytes = 5;
    d.available_memory_bytes = 6;
    d.power_source = MlxPowerSource::Battery;
    d.thermal_state = MlxThermalState::Critical;
    d.operating_context_identity = 7;
    d.operating_context_capture = 8;
    d.operating_context_pressure_epoch = 9;
    d.operating_context_state = MlxOperatingContextFreshness::Stale;
    d.operating_context_age_ms = 10;
    // Quotes, backslashes and control bytes are escaped so that the detail stays on one line
    // inside its quotes. The last two bytes form one UTF-8 character and must pass unchanged.
    d.detail = std::string("a\tb\"c\\d\x01\x7f\n\r\xc3\xa9");
    EXPECT_EQ(FormatMlxDecodeDiagnostic(d),
              "mlx-decode-v2 seq=18446744073709551615 source=12 role=economy rgb=256 bridge_result=-4 "
              "outcome=bridge-error graph=failed path=compiled-fallback active_bytes=1 peak_bytes=2 cache_bytes=3 "
              "memory_limit_bytes=4 cache_limit_bytes=5 available_bytes=6 power=battery low_power=false "
              "thermal=critical operating_context_identity=7 operating_context_capture=8 "
              "operating_context_pressure_epoch=9 operating_context_state=stale operating_context_age_ms=10 "
              "operating_context_fresh=false elapsed_ms=1.234 detail=\"a\\tb\\\"c\\\\d\\x01\\x7f\\n\\r\xc3\xa9\"");

    struct Elapsed {
        uint64_t us;
        const char* text;
    };
    // The microseconds after the point are padded to three digits; without padding, 5 us would
    // read as 0.5 ms instead of 0.005.
    for (const Elapsed& e : {Elapsed{5, "elapsed_ms=0.005 "}, Elapsed{0, "elapsed_ms=0.000 "},
                             Elapsed{1000, "elapsed_ms=1.000 "}, Elapsed{987654, "elapsed_ms=987.654 "}}) {
        d.elapsed_us = e.us;
        EXPECT_NE(FormatMlxDecodeDiagnostic(d).find(e.text), std::string::npos) << e.text;
    }

    MlxDecoderDiagnostics unknown;
    unknown.role = 9;
    // Numbers outside the enums must still give a readable word: none for outcome and path,
    // unknown for the others. The graph is left at its default.
    unknown.outcome = static_cast<MlxDecodeOutcome>(9);
    unknown.path = static_cast<MlxExecutionPath>(9);
    unknown.power_source = static_cast<MlxPowerSource>(9);
    unknown.thermal_state = static_cast<MlxThermalState>(9);
    unknown.operating_context_state = static_cast<MlxOperatingContextFreshness>(9);
    const std::string line = FormatMlxDecodeDiagnostic(unknown);
    for (const char* part : {" role=unknown ", " outcome=none ", " graph=unknown ", " path=none ", " power=unknown ",
                             " thermal=unknown ", " operating_context_state=unknown "}) {
        EXPECT_NE(line.find(part), std::string::npos) << part;
    }
    // The detail is the last field, and an empty one keeps its quotes; the text compared is nine
    // characters long.
    EXPECT_EQ(line.substr(line.size() - 9), "detail=\"\"");
}

}  // namespace
}  // namespace velmora::inference
