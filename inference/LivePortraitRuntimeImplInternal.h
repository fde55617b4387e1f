#pragma once

// Internal to the face generation runtime (and its tests): the state behind LivePortraitRuntime,
// the record of one opened graph, and the helpers its source files share.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/FusedDecoderRuntimeInternal.h"
#include "inference/KeypointMathInternal.h"
#include "inference/LivePortraitRecords.h"
#include "inference/LivePortraitRuntime.h"
#include "inference/MlxAcceleratorAdmissionInternal.h"
#include "install/ModelIntegrity.h"
#include "inference/MlxDecoderRuntimeInternal.h"
#include "inference/NativeDescriptorHealthInternal.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

namespace liveportrait {

using SteadyClock = std::chrono::steady_clock;

// One opened graph.
struct Session {
    std::unique_ptr<Ort::Session> session;
    std::vector<std::string> inputNames;  // set after a successful schema check
    std::vector<std::string> outputNames;
    std::vector<std::vector<int64_t>> inputShapes;
    std::string arenaDevice;  // "gpu:<device>" for CUDA sessions with a GPU memory limit
    ResolvedInferenceBackend backend = ResolvedInferenceBackend::Cpu;
    int32_t device = 0;
};

// A row of the graph table: file, input and output names and shapes (-1 accepts any size).
struct GraphSpec {
    const char* file;
    std::vector<std::string> inputNames;
    std::vector<std::vector<int64_t>> inputShapes;
    std::vector<std::string> outputNames;
    std::vector<std::vector<int64_t>> outputShapes;
};

// Rows in load order: appearance, motion, stitching, eye retargeting, lip retargeting; then the
// Full decoder's warping module and generator.
const GraphSpec& AppearanceGraph();
const GraphSpec& MotionGraph();
const GraphSpec& StitchingGraph();
const GraphSpec& RetargetEyeGraph();
const GraphSpec& RetargetLipGraph();
const GraphSpec& WarpingGraph();
const GraphSpec& GeneratorGraph();

// Verifies one graph file (an override by exact identity, else the model directory's file against
// the allowlist) and hands out in model the verified bytes to open.
Status VerifySessionModel(const std::filesystem::path& modelDirectory,
                          const std::vector<ValidationModelOverride>& overrides, std::string_view fileName,
                          VerifiedModelBytes& model, const CancelCallback& cancel);

// Opens the verified graph into record and checks its schema (names by position, float, rank,
// every fixed dimension).
Status OpenSession(const VerifiedModelBytes& model, const std::vector<std::string>& inputNames,
                   const std::vector<std::string>& outputNames, const std::vector<std::vector<int64_t>>& inputShapes,
                   const std::vector<std::vector<int64_t>>& outputShapes, const ProviderSelection& selection,
                   Session& record);
Status OpenSession(const VerifiedModelBytes& model, const GraphSpec& spec, const ProviderSelection& selection,
                   Session& record);

// The caller's float buffer and its shape; wrapped without copying.
using RunInput = std::pair<const float*, std::vector<int64_t>>;

// Runs a graph: inputs by position under the record's input names, outputs copied in the order of
// its output names.
Status Run(const Session& session, const std::vector<RunInput>& inputs, std::vector<std::vector<float>>& outputs,
           RunTimings* timings, bool skipInputCheck);

// Checks one output (a float tensor of expectedCount values with data) and hands out its data.
Status ValidateFloatTensor(const Ort::Value& value, size_t expectedCount, std::string_view name, const float*& data);

// FNV-1a 64 with the published offset basis and prime.
uint64_t Fnv1a64(std::string_view text) noexcept;
inline uint64_t NonZero(uint64_t value) noexcept { return value == 0 ? 1 : value; }

// The ONNX runtime-set identity, computed once per process.
uint64_t OnnxRuntimeSetIdentity();

struct OnnxDecoderRunTimings {
    double warpingStageMs = 0.0;
    double warpingRunMs = 0.0;
    double finiteScanMs = 0.0;
    double generatorStageMs = 0.0;
    double generatorRunMs = 0.0;
    double conversionMs = 0.0;
};

// The Full decoder: warping module, then generator, into the result's RGB and occlusion vectors.
Status RunOnnxDecoder(const Session& warping, const Session& generator, const PreparedSource& source,
                      const KeypointArray& drivingKeypoints, LivePortraitDecodeResult& result,
                      const CancelCallback& cancel, OnnxDecoderRunTimings* timings);

// Moving tiers index two-element arrays: preview 0, economy 1.
inline size_t MovingIndex(uint32_t tier) noexcept { return tier == 2 ? 1 : 0; }

double MillisecondsSince(SteadyClock::time_point start) noexcept;

}  // namespace liveportrait

struct LivePortraitRuntime::Impl {
    struct FullDecoderGraphs {
        liveportrait::Session warping;    // "warping_module.onnx"
        liveportrait::Session generator;  // "spade_generator.onnx"
    };

    Impl();

    liveportrait::Session appearance;
    liveportrait::Session motion;
    liveportrait::Session stitching;
    liveportrait::Session retargetEye;
    liveportrait::Session retargetLip;
    bool loaded = false;
    std::atomic<bool> fullDecoderResident{false};
    std::shared_ptr<FullDecoderGraphs> fullDecoder;
    ProviderSelection selection;
    ProviderSelection movingSelection;
    ProviderSelection fullSelection;
    bool fullDecoderOnCpu = false;
    std::filesystem::path modelDirectory;
    std::vector<ValidationModelOverride> overrides;
    std::mutex fullLoadMutex;
    std::mutex stateMutex;
    std::mutex mlxLoadMutex;
    std::mutex onnxLoadMutex;
    std::array<std::shared_ptr<FusedDecoderRuntime>, 2> fusedDecoders;
    std::array<FusedDecoderArtifact, 2> fusedArtifacts;
    std::array<bool, 2> onnxMovingAvailable{};
    std::array<std::shared_ptr<NativeDescriptorHealth>, 2> onnxMovingHealth;
    std::array<std::string, 2> onnxMovingError;
    std::array<std::shared_ptr<MlxDecoderRuntime>, 3> mlxDecoders;
    std::array<MlxDecoderPaths, 2> mlxPaths;
    std::array<MlxDecoderLimits, 2> mlxLimits;
    std::array<bool, 2> mlxMovingReloadable{};
    std::array<std::vector<IntegrityExpectation>, 2> mlxLoadFiles;  // preview, economy
    std::array<std::shared_ptr<NativeDescriptorHealth>, 3> mlxHealth;
    MlxAcceleratorIdentity mlxIdentity = MlxAcceleratorIdentity::V1;
    // The descriptor identities of the admitted MLX set (from its released digests).
    std::array<uint64_t, 3> mlxGraphIdentities{};
    uint64_t mlxRuntimeSetIdentity = 1;
    std::array<std::string, 3> mlxError;
    std::array<bool, 2> movingOutOfMemory{};
    uint32_t fullLoadFailures = 0;
    liveportrait::SteadyClock::time_point fullRetryAt{};
    Status fullLoadFailure;
    // The time source of back-off and health decisions; the steady clock unless a test replaces it
    // before the runtime is used.
    std::function<liveportrait::SteadyClock::time_point()> clock;

    // MLX admission and publication (the admission's runtimes, paths, limits, health records and
    // error texts go into the state under stateMutex).
    Status TryLoadMlx(const CancelCallback& cancel);
    void PublishMlx(MlxAdmission&& admission);

    Status EnsureMovingMlxLoaded(LivePortraitDecodeTier tier, const CancelCallback& cancel);
    Status EnsureMovingOnnxLoaded(LivePortraitDecodeTier tier, const CancelCallback& cancel);
    Status LoadWg(LivePortraitDecodeTier tier, const CancelCallback& cancel, bool* backingOff);
    // Callers hold stateMutex (LoadWg holds fullLoadMutex instead).
    ProviderSelection FullProvider() const;
    uint64_t FullRuntimeSetIdentity() const;

    liveportrait::SteadyClock::time_point Now() const { return clock ? clock() : liveportrait::SteadyClock::now(); }
};

}  // namespace velmora::inference
