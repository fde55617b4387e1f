/*
 * Loads the LivePortrait runtime on the CPU from a model folder and checks what success, refusal
 * and cancellation leave behind. The first tests go through LoadFrom: a load either replaces the
 * runtime's state or returns a status and leaves the earlier state working, while the full decoder
 * appears only with a decode. The GraphSession tests go one level down, to opening a single graph
 * from verified bytes and running it with input and output checks. The last tests cover tensor
 * validation and the retention of GPU-backed objects after a CUDA fault, which depends on a
 * process-wide flag that has to be reset around the test.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "LivePortraitTestSupport.h"
#include "tests/common/VerifiedTestModel.h"
#include "inference/CudaPoisonRetentionInternal.h"
#include "runtime/CudaPoison.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

using namespace testing;
using liveportrait::OpenSession;
using liveportrait::RunInput;
using liveportrait::Session;
using liveportrait::ValidateFloatTensor;

ProviderSelection Cpu() { return CpuProviderSelection(InferenceBackendRequest::Cpu, ""); }

// With the defaults, a load uses the folder's own files and has an empty cancel callback.
Status LoadFrom(LivePortraitRuntime& runtime, const ModelFolder& folder,
                const std::vector<ValidationModelOverride>& overrides = {}, const CancelCallback& cancel = {}) {
    return runtime.LoadForValidation(folder.path(), Cpu(), overrides, cancel);
}

TEST(LivePortraitLoading, LoadsThePreparationGraphsAndLeavesTheDecodersUnloaded) {
    ModelFolder folder;
    LivePortraitRuntime runtime;
    const Status loaded = LoadFrom(runtime, folder);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    EXPECT_TRUE(runtime.IsLoaded());

    // The test access reaches the private state, because the public interface does not tell which
    // graphs have a session.
    LivePortraitRuntime::Impl& state = LivePortraitRuntimeTestAccess::State(runtime);
    EXPECT_EQ(state.appearance.inputNames, std::vector<std::string>{"source_image"});
    EXPECT_EQ(state.motion.outputNames.size(), 7u);
    // -1 is a dynamic batch dimension, so only the width of 126 is fixed.
    EXPECT_EQ(state.stitching.inputShapes, (std::vector<std::vector<int64_t>>{{-1, 126}}));
    EXPECT_TRUE(state.retargetEye.session && state.retargetLip.session);
    EXPECT_EQ(state.retargetLip.backend, ResolvedInferenceBackend::Cpu);
    EXPECT_TRUE(state.retargetLip.arenaDevice.empty());
    // Loading must not pay for the full decoder; the pointer and the resident flag have to agree
    // that it is absent.
    EXPECT_FALSE(state.fullDecoder);
    EXPECT_FALSE(state.fullDecoderResident.load());
    EXPECT_FALSE(state.onnxMovingAvailable[0] || state.onnxMovingAvailable[1]);
    // MLX is refused before anything is read: the CPU request is not Auto resolved to Core ML.
    for (const std::string& error : state.mlxError) EXPECT_EQ(error, "MLX is selected only by the Auto backend");
}

// Each case swaps one graph of an otherwise good folder. The message tells the kind of mismatch
// and the file: an extra output is reported as a count mismatch, not as an output schema mismatch,
// and a renamed, retyped or resized input as an input schema mismatch. The batch-fixed graph still
// loads, so a fixed batch dimension is accepted there.
TEST(LivePortraitLoading, SchemaVariantsGiveTheirExactStatus) {
    struct Case {
        const char* variant;
        const char* file;
        StatusCode code;
        const char* message;
    };
    const Case cases[] = {
        {"batch-fixed", "motion_extractor.onnx", StatusCode::Ok, ""},
        {"scale-wide", "motion_extractor.onnx", StatusCode::ModelUnavailable,
         "Graph output schema mismatch: motion_extractor.onnx"},
        {"outputs-reordered", "motion_extractor.onnx", StatusCode::ModelUnavailable,
         "Graph output schema mismatch: motion_extractor.onnx"},
        {"input-renamed", "appearance_feature_extractor.onnx", StatusCode::ModelUnavailable,
         "Graph input schema mismatch: appearance_feature_extractor.onnx"},
        {"extra-output", "stitching.onnx", StatusCode::ModelUnavailable, "Graph I/O count mismatch: stitching.onnx"},
        {"input-double", "retarget_eye.onnx", StatusCode::ModelUnavailable,
         "Graph input schema mismatch: retarget_eye.onnx"},
        {"input-width", "retarget_lip.onnx", StatusCode::ModelUnavailable,
         "Graph input schema mismatch: retarget_lip.onnx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        ModelFolder folder;
        folder.UseVariant(c.variant, c.file);
        LivePortraitRuntime runtime;
        const Status loaded = LoadFrom(runtime, folder);
        EXPECT_EQ(loaded.code, c.code);
        EXPECT_EQ(loaded.message, c.message);
        // A refused graph leaves the runtime unloaded as a whole, even though the folder's other
        // graphs are good.
        EXPECT_EQ(runtime.IsLoaded(), c.code == StatusCode::Ok);
    }
}

TEST(LivePortraitLoading, InvalidOverridesAreRefusedBeforeAnythingChanges) {
    ModelFolder folder;
    const ValidationModelOverride warping =
        ModelFolder::OverrideFor("warping_module.onnx", folder.path() / "warping_module.onnx");
    // Only the filename differs from the valid override, so it alone causes the refusal.
    ValidationModelOverride stitching = warping;
    stitching.filename = "stitching.onnx";
    ValidationModelOverride empty = warping;
    empty.byteSize = 0;
    struct Case {
        const char* name;
        std::vector<ValidationModelOverride> overrides;
        const char* message;
    };
    // The last case fixes the order of the checks: its second entry is both a duplicate and empty,
    // and the duplicate is what gets reported.
    const Case cases[] = {
        {"not a decoder file", {stitching}, "Only W/G candidates may use validation overrides"},
        {"zero size", {empty}, "Validation model byte size must be non-zero"},
        {"duplicate, second valid", {warping, warping}, "Duplicate validation model override"},
        {"duplicate, second empty", {warping, empty}, "Duplicate validation model override"},
    };
    LivePortraitRuntime runtime;
    // Loading first gives the refused calls a working state to spoil, which the IsLoaded check in
    // the loop then watches.
    ASSERT_TRUE(LoadFrom(runtime, folder).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status loaded = LoadFrom(runtime, folder, c.overrides);
        EXPECT_EQ(loaded.code, StatusCode::InvalidArgument);
        EXPECT_EQ(loaded.message, c.message);
        EXPECT_TRUE(runtime.IsLoaded());
    }
}

TEST(LivePortraitLoading, AFailedReloadKeepsTheWorkingRuntime) {
    ModelFolder folder;
    LivePortraitRuntime runtime;
    ASSERT_TRUE(LoadFrom(runtime, folder).ok());
    // The address identifies the state object. Finding the same one after the failed reload shows
    // that the new state is built apart and takes over only on success.
    const LivePortraitRuntime::Impl* before = &LivePortraitRuntimeTestAccess::State(runtime);

    folder.Remove("retarget_eye.onnx");
    const Status reloaded = LoadFrom(runtime, folder);
    EXPECT_EQ(reloaded.code, StatusCode::ModelUnavailable);
    // rfind with position 0 tests for a prefix, as the rest of the message is the path, which
    // differs from run to run.
    EXPECT_EQ(reloaded.message.rfind("Model is missing or unreadable: ", 0), 0u) << reloaded.message;
    EXPECT_TRUE(runtime.IsLoaded());
    EXPECT_EQ(&LivePortraitRuntimeTestAccess::State(runtime), before);

    // Preparing a source shows that the kept sessions still run, which the loaded flag alone would
    // not.
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    EXPECT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
}

TEST(LivePortraitLoading, ASuccessfulReloadReplacesEverythingOfTheFirstLoad) {
    ModelFolder folder;
    LivePortraitRuntime runtime;
    ASSERT_TRUE(LoadFrom(runtime, folder).ok());
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
    // The full decoder is not there after a load, so one decode is needed before there is anything
    // to replace.
    LivePortraitDecodeResult result;
    ASSERT_TRUE(runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {}).ok());
    // A weak pointer watches the decoder without owning it. A shared pointer here would keep the
    // graphs alive and expired() could not become true.
    std::weak_ptr<LivePortraitRuntime::Impl::FullDecoderGraphs> firstDecoder =
        LivePortraitRuntimeTestAccess::State(runtime).fullDecoder;
    ASSERT_FALSE(firstDecoder.expired());

    ASSERT_TRUE(LoadFrom(runtime, folder).ok());
    // The old decoder must be destroyed, not just detached, and the resident flag must fall with
    // it, or the runtime would claim a decoder that the new state does not hold.
    EXPECT_TRUE(firstDecoder.expired());
    EXPECT_FALSE(LivePortraitRuntimeTestAccess::State(runtime).fullDecoderResident.load());
}

TEST(LivePortraitLoading, CancellationAtAnyPointLeavesTheRuntimeAsItWas) {
    ModelFolder folder;
    // Cancelling at the first question gives a fixed message, here on a temporary runtime that was
    // never loaded.
    EXPECT_EQ(LivePortraitRuntime().LoadForValidation(folder.path(), Cpu(), {}, [] { return true; }).message,
              "Runtime initialization was cancelled");

    LivePortraitRuntime loaded;
    ASSERT_TRUE(LoadFrom(loaded, folder).ok());
    // Cancel from the nth question on, for every n until the load no longer asks that often.
    bool completed = false;
    // Each round moves the cancellation one question later, so the points where the load can stop
    // are tried in turn. The bound of 200 ends the loop if a load never completes, and the check
    // after it then fails.
    for (int n = 1; n < 200 && !completed; ++n) {
        SCOPED_TRACE(n);
        LivePortraitRuntime fresh;
        // Each load gets its own callback, so both count their questions from one. The same n must
        // then give the same status on an empty runtime and on a loaded one.
        const Status freshStatus = LoadFrom(fresh, folder, {}, CancelFromCall(n));
        const Status reloadStatus = LoadFrom(loaded, folder, {}, CancelFromCall(n));
        // Holds in the cancelled rounds and in the completed one: the reload either leaves the old
        // state or installs a new one.
        EXPECT_TRUE(loaded.IsLoaded());
        EXPECT_EQ(freshStatus.code, reloadStatus.code);
        if (freshStatus.ok()) {
            completed = true;
            EXPECT_TRUE(fresh.IsLoaded());
            continue;
        }
        EXPECT_EQ(freshStatus.code, StatusCode::Cancelled);
        // Which message comes back depends on the stage that asked the question.
        EXPECT_TRUE(freshStatus.message == "Runtime initialization was cancelled" ||
                    freshStatus.message == "MLX initialization was cancelled" ||
                    freshStatus.message == "Model integrity verification was cancelled")
            << freshStatus.message;
        EXPECT_FALSE(fresh.IsLoaded());
    }
    EXPECT_TRUE(completed);
}

// Moving hands over the state object and leaves the source without one. Calls on it must therefore
// answer with a status, or with tier 0 for the preferred decoder, and a new load must give it a
// state again.
TEST(LivePortraitLoading, AMovedFromRuntimeIsNotLoadedAndCanBeLoadedAgain) {
    ModelFolder folder;
    LivePortraitRuntime first;
    ASSERT_TRUE(LoadFrom(first, folder).ok());
    LivePortraitRuntime second;
    second = std::move(first);
    EXPECT_TRUE(second.IsLoaded());
    EXPECT_FALSE(first.IsLoaded());
    EXPECT_FALSE(LivePortraitRuntimeTestAccess::HasState(first));

    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    const Status refused = first.PrepareSource(crop.data(), source, {});
    EXPECT_EQ(refused.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(refused.message, "Runtime is not loaded");
    EXPECT_EQ(first.PreferredDecoder(LivePortraitDecodeTier::Preview).tier, 0u);

    ASSERT_TRUE(LoadFrom(first, folder).ok());
    EXPECT_TRUE(first.PrepareSource(crop.data(), source, {}).ok());
}

// GoogleTest builds a new fixture object for each test, so session_ starts empty every time. Open
// reads the file as a verified test model first, since OpenSession takes bytes and not a path.
class GraphSession : public ::testing::Test {
protected:
    Status Open(const fs::path& path, const liveportrait::GraphSpec& spec) {
        return OpenSession(VerifiedTestModel(path), spec, Cpu(), session_);
    }
    Session session_;
};

TEST_F(GraphSession, OpeningChecksTheFileBeforeTheRuntime) {
    // Only verified bytes open: a record no reader filled is refused before the runtime sees it.
    Status opened = OpenSession(VerifiedModelBytes(), liveportrait::StitchingGraph(), Cpu(), session_);
    EXPECT_EQ(opened.code, StatusCode::ModelUnavailable);
    EXPECT_FALSE(session_.session);

    // A missing file or a folder gives no bytes to open at all.
    ScratchDirectory scratch;
    const fs::path missing = scratch / "absent.onnx";
    // 64 hexadecimal characters have the length of a SHA-256 digest, so the argument is well
    // formed, while the read already fails at the missing file.
    const std::string anyDigest(64, 'a');
    VerifiedModelBytes model;
    Status read = ReadModelWithExactIdentity(missing, "absent.onnx", 1, anyDigest, {}, model);
    EXPECT_EQ(read.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(read.message, "Model is missing or unreadable: " + missing.string());
    // The folder is passed under its own name, so the name agrees with the path and the failure
    // comes from its not being a regular file.
    read = ReadModelWithExactIdentity(scratch.path(), scratch.path().filename().native(), 1, anyDigest, {}, model);
    EXPECT_EQ(read.code, StatusCode::ModelUnavailable);
    EXPECT_TRUE(model.empty());

    // Not an ONNX graph: session creation's own status (code 8, so callers may fall back).
    opened = Open(VariantFile("fused-not-onnx", "velmora_decode_preview256_fp32.onnx"), liveportrait::StitchingGraph());
    // The code differs from the ModelUnavailable of an unreadable file, so a caller can tell the
    // two apart. Only the start of the message is compared, because the text after it comes from
    // session creation.
    EXPECT_EQ(opened.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(opened.message.rfind("velmora_decode_preview256_fp32.onnx failed on cpu: ", 0), 0u) << opened.message;
}

TEST_F(GraphSession, RunRefusesInvalidInputsWithoutRunningTheGraph) {
    ASSERT_TRUE(Open(ModelDirectory() / "stitching.onnx", liveportrait::StitchingGraph()).ok());
    std::vector<float> features(126, 0.25f);
    std::vector<std::vector<float>> outputs;
    struct Case {
        const char* name;
        RunInput input;
        bool skipCheck;
    };
    std::vector<float> withNan = features;
    // The NaN sits in the middle of the buffer, so looking at the first or last value would not
    // find it.
    withNan[40] = std::numeric_limits<float>::quiet_NaN();
    // skipCheck drops only the scan for non-finite values: the null buffer is refused with and
    // without it, before the data could be read.
    const Case cases[] = {
        {"zero dimension", {features.data(), {0, 126}}, false},
        {"negative dimension", {features.data(), {1, -126}}, false},
        {"null buffer", {nullptr, {1, 126}}, false},
        {"NaN checked", {withNan.data(), {1, 126}}, false},
        {"null buffer unchecked", {nullptr, {1, 126}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status ran = liveportrait::Run(session_, {c.input}, outputs, nullptr, c.skipCheck);
        EXPECT_EQ(ran.code, StatusCode::InvalidArgument);
        EXPECT_EQ(ran.message, "Non-finite or invalid input tensor");
    }

    // Unchecked, the NaN reaches the graph and comes back in its output.
    const Status ran = liveportrait::Run(session_, {{withNan.data(), {1, 126}}}, outputs, nullptr, true);
    EXPECT_EQ(ran.code, StatusCode::InferenceFailed);
    EXPECT_EQ(ran.message, "Model returned non-finite values");

    // The timings pointer is optional; the calls above pass null.
    RunTimings timings{5.0, 5.0};
    ASSERT_TRUE(liveportrait::Run(session_, {{features.data(), {1, 126}}}, outputs, &timings, false).ok());
    ASSERT_EQ(outputs.size(), 1u);
    // One row gives 65 values, the 63 deltas and two offsets that the anchored stitching reads.
    EXPECT_EQ(outputs[0].size(), 65u);
    EXPECT_GE(timings.runMs, 0.0);
    EXPECT_LT(timings.runMs, 5.0e3);
}

// The input is finite and passes its check, so the failure can come only from what the graph
// returns.
TEST_F(GraphSession, RunReportsNonFiniteOutputs) {
    ASSERT_TRUE(Open(VariantFile("nan-stitching", "stitching.onnx"), liveportrait::StitchingGraph()).ok());
    std::vector<float> features(126, 0.25f);
    std::vector<std::vector<float>> outputs;
    const Status ran = liveportrait::Run(session_, {{features.data(), {1, 126}}}, outputs, nullptr, false);
    EXPECT_EQ(ran.code, StatusCode::InferenceFailed);
    EXPECT_EQ(ran.message, "Model returned non-finite values");
}

TEST(ValidateFloatTensor, ComparesTypeAndElementCountButNotTheShape) {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<float> values(12, 1.0f);
    const int64_t shape[] = {3, 4};
    // CreateTensor wraps the caller's buffer without copying, so values must outlive the tensor
    // and the pointer returned by the validation must equal values.data(). The 3 x 4 shape passes
    // because only its 12 elements are compared.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape, 2);
    const float* data = nullptr;
    ASSERT_TRUE(ValidateFloatTensor(tensor, 12, "Thing", data).ok());
    EXPECT_EQ(data, values.data());

    Status checked = ValidateFloatTensor(tensor, 13, "Thing", data);
    EXPECT_EQ(checked.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(checked.message, "Thing shape or type mismatch");

    // int32 has the same count and the same element size as float, so only the element type can
    // tell this tensor apart.
    std::vector<int32_t> integers(12, 1);
    Ort::Value integerTensor = Ort::Value::CreateTensor<int32_t>(memory, integers.data(), integers.size(), shape, 2);
    EXPECT_EQ(ValidateFloatTensor(integerTensor, 12, "Thing", data).message, "Thing shape or type mismatch");

    std::vector<Ort::Value> elements;
    elements.push_back(Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape, 2));
    // A sequence has no element count or type of its own to compare, so it has to be recognised
    // first and gets its own message.
    Ort::Value sequence = Ort::Value::CreateSequence(elements);
    checked = ValidateFloatTensor(sequence, 12, "Thing", data);
    EXPECT_EQ(checked.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(checked.message, "Thing is not a tensor");
}

// Reports its destruction through a flag outside the object, which therefore can still be read
// once the object is gone and must outlive it.
struct Tracked {
    explicit Tracked(bool* destroyed) : destroyed_(destroyed) {}
    ~Tracked() { *destroyed_ = true; }
    bool* destroyed_;
};

// The poison flag belongs to the process, so it is cleared on entry and again at the end; left
// set, it would reach other tests in the same run.
TEST(LeakIfCudaPoisoned, RetainsGpuBackedHoldersOnlyOncePoisoned) {
    ResetCudaPoisonForTesting();
    bool destroyed = false;
    auto holder = std::make_shared<Tracked>(&destroyed);
    // Before the fault even a GPU-backed holder is left alone and keeps its object.
    EXPECT_FALSE(LeakIfCudaPoisoned(holder, true));
    EXPECT_TRUE(holder);

    ASSERT_TRUE(PoisonCudaForProcess("test fault"));
    // After the fault the second argument decides: a holder without GPU backing stays with its
    // owner, to be destroyed normally.
    EXPECT_FALSE(LeakIfCudaPoisoned(holder, false));
    EXPECT_TRUE(holder);
    // The holder is emptied while the object lives on. It was the only owner, so a plain reset
    // would have run the destructor and set destroyed.
    EXPECT_TRUE(LeakIfCudaPoisoned(holder, true));
    EXPECT_FALSE(holder);
    ResetCudaPoisonForTesting();
    // Checked after the poison is cleared, so clearing the flag must not release the retained
    // object either.
    EXPECT_FALSE(destroyed);
}

}  // namespace
}  // namespace velmora::inference
