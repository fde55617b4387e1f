// Which decoder serves each decode tier, and which decoders are resident: descriptors and their
// identities, on-demand loading of the moving decoders, the lazily loaded Full decoder with its
// load back-off, arena trimming and the release of accelerated decoders under memory pressure.

#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "inference/CudaPoisonRetentionInternal.h"
#include "inference/LivePortraitRuntimeImplInternal.h"
#include "inference/MlxOperatingContext.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceTermination.h"
#include "runtime/ProviderResolution.h"
#include "runtime/RuntimeDiagnostics.h"

namespace velmora::inference {

using namespace liveportrait;

namespace {

// Counts every entry into LoadWg, including calls that return at once because the decoder is
// already resident or backing off. The load itself does not read it, so relaxed ordering is
// enough.
std::atomic<uint64_t> gFullDecoderLoadRequests{0};
// Counts attempts to build an ONNX moving decoder, failed ones included. MLX loads do not add to
// it.
std::atomic<uint64_t> gMovingDecoderBuilds{0};

constexpr const char* kReleasedUnderPressure = "released under memory pressure";

LivePortraitDecoderDescriptor OnnxFullDescriptor(uint64_t runtimeSetIdentity) {
    LivePortraitDecoderDescriptor d;
    d.tier = 0;
    d.kind = 0;
    d.nativeDimension = 512;
    d.outputDimension = 512;
    d.graphIdentity = kLivePortraitFullGraphIdentity;
    d.runtimeSetIdentity = runtimeSetIdentity;
    d.precision = 0;
    d.preprocessingAbi = 1;
    return d;
}

// Tier indexes the graph identities directly, so it must be 0, 1 or 2. Tier 1 is the only tier
// whose precision and preprocessing values depend on the accelerator identity: V4 yields 2 and 9,
// anything else 1 and 1. A decoder that keeps its tier but changes these values gets a different
// descriptor.
LivePortraitDecoderDescriptor MlxDescriptor(const LivePortraitRuntime::Impl& impl, uint32_t tier) {
    LivePortraitDecoderDescriptor d;
    d.tier = tier;
    d.kind = 1;
    d.graphIdentity = impl.mlxGraphIdentities[tier];
    d.runtimeSetIdentity = impl.mlxRuntimeSetIdentity;
    if (tier == 0) {
        d.nativeDimension = 512;
        d.outputDimension = 512;
        d.precision = 0;
        d.preprocessingAbi = 1;
    } else if (tier == 1) {
        const bool v4 = impl.mlxIdentity == MlxAcceleratorIdentity::V4;
        d.nativeDimension = 256;
        d.outputDimension = 256;
        d.precision = v4 ? 2 : 1;
        d.preprocessingAbi = v4 ? 9 : 1;
    } else {
        d.nativeDimension = 128;
        d.outputDimension = 256;
        d.precision = 2;
        d.preprocessingAbi = 3;
    }
    return d;
}

// Meant for tiers 1 and 2 only, since any other value takes the tier 2 branch of each choice. Both
// tiers report a 256 output, but tier 2 has a native dimension of 128.
LivePortraitDecoderDescriptor FusedDescriptor(uint32_t tier, uint64_t runtimeSetIdentity) {
    LivePortraitDecoderDescriptor d;
    d.tier = tier;
    d.kind = 0;
    d.nativeDimension = tier == 1 ? 256 : 128;
    d.outputDimension = 256;
    d.graphIdentity = tier == 1 ? kLivePortraitFusedPreviewGraphIdentity : kLivePortraitFusedEconomyGraphIdentity;
    d.runtimeSetIdentity = runtimeSetIdentity;
    d.precision = 0;
    d.preprocessingAbi = tier == 1 ? 8 : 5;
    return d;
}

// A missing health record counts as selectable, so a decoder that has never had a record is not
// held back.
bool Selectable(const std::shared_ptr<NativeDescriptorHealth>& health, SteadyClock::time_point now) {
    return !health || health->Selectable(now);
}

uint32_t TierValue(LivePortraitDecodeTier tier) { return static_cast<uint32_t>(tier); }

// Zero inputs of the recorded shapes (dynamic dimensions as 1), run with the arena-shrink option.
Status TrimSessionArena(const Session& session) {
    // Trimming needs a live session and a named arena device. Without them, or once CUDA is
    // poisoned, there is nothing to run and the call reports success.
    if (!session.session || session.arenaDevice.empty() || CudaPoisoned()) return Status::Success();
    bool terminated = false;
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<std::vector<float>> buffers;
        std::vector<std::vector<int64_t>> shapes;
        std::vector<Ort::Value> tensors;
        // The tensors borrow the memory of these vectors, so buffers must stay alive until the run
        // below has returned. Reserving up front also keeps the outer vectors from reallocating
        // while tensors are being added.
        buffers.reserve(session.inputShapes.size());
        shapes.reserve(session.inputShapes.size());
        for (const std::vector<int64_t>& recorded : session.inputShapes) {
            std::vector<int64_t> shape = recorded;
            size_t count = 1;
            for (int64_t& dimension : shape) {
                // A recorded shape of {-1, 3, 256, 256} becomes {1, 3, 256, 256}, which gives a
                // count of 196608 floats. A dynamic dimension left at -1 would turn into a huge
                // size_t in the product.
                if (dimension <= 0) dimension = 1;
                count *= static_cast<size_t>(dimension);
            }
            buffers.emplace_back(count, 0.0f);
            shapes.push_back(std::move(shape));
            tensors.push_back(Ort::Value::CreateTensor<float>(memory, buffers.back().data(), count,
                                                              shapes.back().data(), shapes.back().size()));
        }
        std::vector<const char*> inputNames;
        for (const std::string& name : session.inputNames) inputNames.push_back(name.c_str());
        std::vector<const char*> outputNames;
        for (const std::string& name : session.outputNames) outputNames.push_back(name.c_str());
        Ort::RunOptions options;
        // ONNX Runtime shrinks the named arenas at the end of a run that carries this entry, which
        // is why trimming needs a real inference. The outputs are discarded.
        options.AddConfigEntry("memory.enable_memory_arena_shrinkage", session.arenaDevice.c_str());
        RunWatched(*session.session, &options, inputNames.data(), tensors.data(), tensors.size(), outputNames.data(),
                   outputNames.size(), terminated);
        return Status::Success();
    } catch (const std::exception& e) {
        return ConfirmedInferenceFailure(e.what(), session.backend, session.device, terminated);
    }
}

}  // namespace

// Reads fullDecoderOnCpu, which LoadWg writes while holding both fullLoadMutex and stateMutex. A
// caller therefore needs to hold at least one of the two: the public queries hold stateMutex,
// LoadWg holds fullLoadMutex.
ProviderSelection LivePortraitRuntime::Impl::FullProvider() const {
    if (fullDecoderOnCpu) {
        return CpuProviderSelection(selection.request, "Full decoder moved to the CPU after a GPU out-of-memory");
    }
    return fullSelection;
}

// The identity changes when the Full decoder runs on another backend than the main selection, for
// example after its move to the CPU. Descriptors handed out before and after that move then
// differ.
uint64_t LivePortraitRuntime::Impl::FullRuntimeSetIdentity() const {
    const uint64_t identity = OnnxRuntimeSetIdentity();
    return FullProvider().backend != selection.backend ? LivePortraitCpuDecoderRuntimeSetIdentity(identity) : identity;
}

// Walks a fixed preference list and returns the first decoder that is available and healthy. Tier
// 2 tries MLX 2, ONNX 2, MLX 1, ONNX 1, MLX 0 and finally ONNX Full; tier 1 starts at MLX 1 and
// tier 0 at MLX 0. It loads nothing, so the chosen moving decoder may still need a load before
// use.
LivePortraitDecoderDescriptor LivePortraitRuntime::PreferredDecoder(LivePortraitDecodeTier tier) const {
    if (!impl_ || !impl_->loaded) return OnnxFullDescriptor(OnnxRuntimeSetIdentity());
    Impl& impl = *impl_;
    std::lock_guard<std::mutex> lock(impl.stateMutex);
    const SteadyClock::time_point now = impl.Now();
    const uint32_t t = TierValue(tier);
    // A moving selection on another backend than the main one gets the CPU variant of the fused
    // identity, in the same way as FullRuntimeSetIdentity does for the Full decoder.
    const uint64_t fusedIdentity = impl.movingSelection.backend != impl.selection.backend
                                       ? LivePortraitCpuDecoderRuntimeSetIdentity(kLivePortraitFusedRuntimeSetIdentity)
                                       : kLivePortraitFusedRuntimeSetIdentity;
    if (t == 2) {
        // Being reloadable is as good as being resident here, because loading one moving tier
        // evicts the other and an evicted tier must stay selectable. Note the indexing:
        // mlxDecoders and mlxHealth go by tier, while the arrays that cover only moving tiers use
        // slot 0 for tier 1 and slot 1 for tier 2.
        if ((impl.mlxDecoders[2] || impl.mlxMovingReloadable[1]) && Selectable(impl.mlxHealth[2], now)) {
            return MlxDescriptor(impl, 2);
        }
        if (impl.onnxMovingAvailable[1] && Selectable(impl.onnxMovingHealth[1], now)) {
            return FusedDescriptor(2, fusedIdentity);
        }
    }
    if (t == 1 || t == 2) {
        if ((impl.mlxDecoders[1] || impl.mlxMovingReloadable[0]) && Selectable(impl.mlxHealth[1], now)) {
            return MlxDescriptor(impl, 1);
        }
        if (impl.onnxMovingAvailable[0] && Selectable(impl.onnxMovingHealth[0], now)) {
            return FusedDescriptor(1, fusedIdentity);
        }
    }
    // MLX tier 0 has no reloadable flag, so it is offered only while resident. ONNX Full is the
    // last resort and is returned without a health check, so the caller always gets a descriptor.
    if (impl.mlxDecoders[0] && Selectable(impl.mlxHealth[0], now)) return MlxDescriptor(impl, 0);
    return OnnxFullDescriptor(impl.FullRuntimeSetIdentity());
}

LivePortraitNativeDiagnostics LivePortraitRuntime::NativeDiagnostics(LivePortraitDecodeTier tier) const {
    LivePortraitNativeDiagnostics diagnostics;
    // PreferredDecoder takes and releases stateMutex itself, so it has to run before this method
    // locks. State may change in between, which is why the MLX pointer is fetched again and tested
    // for null.
    diagnostics.descriptor = PreferredDecoder(tier);
    if (!impl_) return diagnostics;
    Impl& impl = *impl_;
    const LivePortraitDecoderDescriptor& d = diagnostics.descriptor;

    if (d.kind == 1) {
        std::shared_ptr<MlxDecoderRuntime> runtime;
        {
            std::lock_guard<std::mutex> lock(impl.stateMutex);
            if (d.tier < impl.mlxDecoders.size()) runtime = impl.mlxDecoders[d.tier];
        }
        // The bridge is asked without the state mutex: a status query waits for a decode in flight.
        if (runtime) {
            const MlxDecoderDiagnostics mlx = runtime->Diagnostics();
            diagnostics.resident = mlx.bridge_handle_present;
            diagnostics.activeMemoryBytes = mlx.active_memory_bytes;
            diagnostics.peakMemoryBytes = mlx.peak_memory_bytes;
            diagnostics.cacheMemoryBytes = mlx.cache_memory_bytes;
            diagnostics.memoryLimitBytes = mlx.memory_limit_bytes;
            diagnostics.cacheLimitBytes = mlx.cache_limit_bytes;
            diagnostics.message = mlx.detail;
        }
        return diagnostics;
    }

    std::lock_guard<std::mutex> lock(impl.stateMutex);
    const bool fused = d.tier == 1 || d.tier == 2;
    std::shared_ptr<NativeDescriptorHealth> record;
    if (fused) {
        const size_t index = MovingIndex(d.tier);
        record = impl.onnxMovingHealth[index];
        diagnostics.resident = impl.fusedDecoders[index] != nullptr;
    } else {
        // The answer is ONNX Full, but the switch goes by the tier that was asked for. The message
        // can then tell why that tier's own decoder was passed over: a request for tier 2 reports
        // the ONNX moving record if there is one, otherwise the MLX record.
        switch (TierValue(tier)) {
            case 0: record = impl.mlxHealth[0]; break;
            case 1: record = impl.onnxMovingHealth[0] ? impl.onnxMovingHealth[0] : impl.mlxHealth[1]; break;
            case 2: record = impl.onnxMovingHealth[1] ? impl.onnxMovingHealth[1] : impl.mlxHealth[2]; break;
            default: break;
        }
        diagnostics.resident = impl.fullDecoderResident.load();
    }
    if (record) diagnostics.message = record->Message();
    // The health message wins. Only if it is empty does a stored load error show, and for a fused
    // decoder without an error the text follows from residency.
    if (diagnostics.message.empty()) {
        if (fused) {
            const std::string& error = impl.onnxMovingError[MovingIndex(d.tier)];
            diagnostics.message = !error.empty()         ? error
                                  : diagnostics.resident ? "ONNX moving decoder loaded"
                                                         : "ONNX moving decoder available for lazy load";
        } else {
            diagnostics.message =
                diagnostics.resident ? "ONNX Full decoder loaded" : "ONNX Full decoder available for lazy load";
        }
    }
    return diagnostics;
}

ProviderSelection LivePortraitRuntime::FullDecoderProvider() const {
    if (!impl_) return CpuProviderSelection(InferenceBackendRequest::Cpu, "");
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    return impl_->FullProvider();
}

// True only when the main selection is accelerated and the Full or the moving decoders run on a
// different backend. A setup that is on the CPU throughout answers false.
bool LivePortraitRuntime::DecodersPartlyOnCpu() const {
    if (!impl_ || !impl_->selection.accelerated) return false;
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    const ResolvedInferenceBackend backend = impl_->selection.backend;
    return impl_->FullProvider().backend != backend || impl_->movingSelection.backend != backend;
}

void LivePortraitRuntime::TrimDeviceArenas() const {
    if (!impl_ || !impl_->loaded) return;
    Impl& impl = *impl_;
    try {
        for (const Session* session :
             {&impl.appearance, &impl.motion, &impl.stitching, &impl.retargetEye, &impl.retargetLip}) {
            // Trimming is best effort: a session that cannot shrink its arena keeps it.
            static_cast<void>(TrimSessionArena(*session));
        }
        // Copies of the shared pointers are taken under the lock and the trimming runs happen
        // after it is released. The copies keep the decoders alive if they are evicted meanwhile,
        // and other users of the state do not wait for inference.
        std::shared_ptr<Impl::FullDecoderGraphs> full;
        std::array<std::shared_ptr<FusedDecoderRuntime>, 2> fused;
        {
            std::lock_guard<std::mutex> lock(impl.stateMutex);
            full = impl.fullDecoder;
            fused = impl.fusedDecoders;
        }
        if (full) {
            static_cast<void>(TrimSessionArena(full->warping));
            static_cast<void>(TrimSessionArena(full->generator));
        }
        for (const auto& runtime : fused) {
            if (runtime) runtime->TrimDeviceArena();
        }
    } catch (...) {
        // Trimming is best effort.
    }
}

// Drops the MLX decoders of all three tiers and both fused ONNX decoders, and withdraws the moving
// routes. The ONNX Full decoder is left alone, so PreferredDecoder still has something to return.
void LivePortraitRuntime::ReleaseNativeAcceleration() {
    if (!impl_) return;
    Impl& impl = *impl_;
    InvalidateMlxOperatingContextForMemoryPressure();
    std::array<std::shared_ptr<MlxDecoderRuntime>, 3> mlx;
    std::array<std::shared_ptr<FusedDecoderRuntime>, 2> fused;
    {
        // Taking both load mutexes first waits for moving loads in progress and blocks new ones
        // until the release is done. The loaders take their load mutex before stateMutex, and this
        // order must match or the threads can deadlock.
        std::lock_guard<std::mutex> mlxLock(impl.mlxLoadMutex);
        std::lock_guard<std::mutex> onnxLock(impl.onnxLoadMutex);
        {
            std::lock_guard<std::mutex> stateLock(impl.stateMutex);
            for (size_t i = 0; i < 3; ++i) mlx[i] = std::move(impl.mlxDecoders[i]);
            for (size_t i = 0; i < 2; ++i) fused[i] = std::move(impl.fusedDecoders[i]);
            // Clearing these flags is what makes the release last: the on-demand loaders then
            // answer OptionalUnavailable with the pressure message instead of building the decoder
            // again.
            impl.mlxMovingReloadable = {false, false};
            impl.onnxMovingAvailable = {false, false};
            for (std::string& error : impl.mlxError) error = kReleasedUnderPressure;
            for (std::string& error : impl.onnxMovingError) error = kReleasedUnderPressure;
        }
        const bool movingOnCuda = impl.movingSelection.backend == ResolvedInferenceBackend::Cuda;
        for (auto& runtime : fused) {
            if (runtime) LeakIfCudaPoisoned(runtime, movingOnCuda);
        }
        // The references are dropped after stateMutex is released, so a slow teardown does not
        // block state queries, but still under the load mutexes. A decode that holds its own
        // reference keeps its runtime alive until it finishes.
        mlx = {};
        fused = {};
    }
}

// Makes one moving MLX tier resident and evicts the other. The load mutex serialises callers, so a
// second request for the same tier waits and then finds the decoder in place. The slow load runs
// without stateMutex.
Status LivePortraitRuntime::Impl::EnsureMovingMlxLoaded(LivePortraitDecodeTier tier, const CancelCallback& cancel) {
    const uint32_t t = TierValue(tier);
    if (t != 1 && t != 2) {
        return Status(StatusCode::InvalidArgument, "Only moving MLX tiers support on-demand residency");
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "MLX moving-tier load was cancelled");
    const size_t index = MovingIndex(t);
    std::lock_guard<std::mutex> loadLock(mlxLoadMutex);
    MlxDecoderPaths paths;
    MlxDecoderLimits limits;
    std::vector<IntegrityExpectation> files;
    {
        std::shared_ptr<MlxDecoderRuntime> evicted;
        {
            std::lock_guard<std::mutex> stateLock(stateMutex);
            if (mlxDecoders[t]) return Status::Success();
            if (!mlxMovingReloadable[index]) return Status(StatusCode::OptionalUnavailable, mlxError[t]);
            paths = mlxPaths[index];
            limits = mlxLimits[index];
            files = mlxLoadFiles[index];
            // Loading tier 1 evicts tier 2 and the reverse. The old runtime is let go at the end
            // of this block, before the new load begins, so this method does not itself keep both
            // in memory. If the new load fails, neither is resident, but both stay reloadable.
            evicted = std::move(mlxDecoders[t == 1 ? 2 : 1]);
        }
        // The evicted runtime goes when its last user (a decode in flight) lets go of it.
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "MLX moving-tier load was cancelled");
    auto runtime = std::make_shared<MlxDecoderRuntime>();
    Status loaded = LoadAdmittedMlxDecoder(*runtime, paths, limits, files, cancel);
    std::lock_guard<std::mutex> stateLock(stateMutex);
    // stateMutex was free during the load, so the route is checked again before anything is
    // published. If it was withdrawn, the new runtime is dropped even when it loaded well.
    if (!mlxMovingReloadable[index]) {
        return Status(StatusCode::OptionalUnavailable, "MLX acceleration was released during tier load");
    }
    if (!loaded.ok()) {
        mlxError[t] = loaded.message;
    } else {
        mlxDecoders[t] = std::move(runtime);
        mlxError[t].clear();
    }
    return loaded;
}

// Same scheme as the MLX loader, with one moving decoder resident at a time, plus the CUDA poison
// checks: a poisoned backend must not get a new session, and runtimes that are let go pass through
// LeakIfCudaPoisoned.
Status LivePortraitRuntime::Impl::EnsureMovingOnnxLoaded(LivePortraitDecodeTier tier, const CancelCallback& cancel) {
    const uint32_t t = TierValue(tier);
    if (t != 1 && t != 2) {
        return Status(StatusCode::InvalidArgument, "Only moving ONNX tiers support on-demand residency");
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "ONNX moving-tier load was cancelled");
    const size_t index = MovingIndex(t);
    std::lock_guard<std::mutex> loadLock(onnxLoadMutex);
    ProviderSelection moving;
    bool resident = false;
    {
        std::lock_guard<std::mutex> stateLock(stateMutex);
        moving = movingSelection;
        resident = fusedDecoders[index] != nullptr;
    }
    const bool movingOnCuda = moving.backend == ResolvedInferenceBackend::Cuda;
    Status refused = RefuseRunIfCudaPoisoned(moving.backend);
    // Poisoning refuses only new builds. If the tier is already resident, the call goes on and
    // returns success below without creating anything.
    if (!refused.ok() && !resident) return refused;

    FusedDecoderArtifact artifact;
    {
        std::shared_ptr<FusedDecoderRuntime> evicted;
        {
            std::lock_guard<std::mutex> stateLock(stateMutex);
            if (fusedDecoders[index]) return Status::Success();
            if (!onnxMovingAvailable[index]) return Status(StatusCode::OptionalUnavailable, onnxMovingError[index]);
            artifact = fusedArtifacts[index];
            // The two fused slots are 0 and 1, so 1 - index is the other moving tier. It leaves
            // the table under the lock but is released outside it.
            evicted = std::move(fusedDecoders[1 - index]);
        }
        if (evicted) LeakIfCudaPoisoned(evicted, movingOnCuda);
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "ONNX moving-tier load was cancelled");

    auto runtime = std::make_shared<FusedDecoderRuntime>();
    gMovingDecoderBuilds.fetch_add(1, std::memory_order_relaxed);
    Status loaded = runtime->Load(artifact, moving);
    Status outcome;
    {
        std::lock_guard<std::mutex> stateLock(stateMutex);
        if (!onnxMovingAvailable[index]) {
            outcome = Status(StatusCode::OptionalUnavailable, "ONNX moving-tier route was released during load");
        } else if (!loaded.ok()) {
            onnxMovingError[index] = loaded.message;
            outcome = loaded;
        } else {
            fusedDecoders[index] = std::move(runtime);
            onnxMovingError[index].clear();
            outcome = loaded;
        }
    }
    // A published runtime was moved into fusedDecoders, which leaves this pointer null. It is
    // non-null only when the load failed or the route was withdrawn, and then the unused runtime
    // needs the poison check before it goes.
    if (runtime) LeakIfCudaPoisoned(runtime, movingOnCuda);
    return outcome;
}

// Loads the ONNX Full decoder once; the tier argument is ignored. The backingOff flag, if given,
// is set to true only when the call was refused because of an earlier failure, which lets a caller
// tell a skipped attempt from a real one.
Status LivePortraitRuntime::Impl::LoadWg(LivePortraitDecodeTier, const CancelCallback& cancel, bool* backingOff) {
    if (backingOff != nullptr) *backingOff = false;
    gFullDecoderLoadRequests.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> loadLock(fullLoadMutex);
    // Checked under the load mutex, so callers that waited for another thread's load return here
    // instead of loading twice.
    if (fullDecoderResident.load()) return Status::Success();
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Full decoder load was cancelled");
    Status refused = RefuseRunIfCudaPoisoned(FullProvider().backend);
    if (!refused.ok()) return refused;
    // The back-off repeats the code of the last failure without touching the model files. The
    // poison check comes first and returns directly, so a refusal for poisoning does not count as
    // a load failure.
    if (fullLoadFailures > 0 && Now() < fullRetryAt) {
        if (backingOff != nullptr) *backingOff = true;
        return Status(fullLoadFailure.code, "Full decoder load is backing off after: " + fullLoadFailure.message);
    }

    auto load = [this, &cancel](const ProviderSelection& provider) -> Status {
        auto graphs = std::make_shared<FullDecoderGraphs>();
        // The exits after this point go through finish, so a half-built pair is also checked for
        // poisoning. With neither session created there is nothing to keep, and the status passes
        // straight through.
        auto finish = [&](Status status) {
            if (graphs->warping.session || graphs->generator.session) {
                LeakIfCudaPoisoned(graphs, provider.backend == ResolvedInferenceBackend::Cuda);
            }
            return status;
        };
        const auto cancelled = [] { return Status(StatusCode::Cancelled, "Full decoder load was cancelled"); };
        VerifiedModelBytes model;
        Status step = VerifySessionModel(modelDirectory, overrides, WarpingGraph().file, model, cancel);
        if (!step.ok()) return finish(step);
        if (CancelRequested(cancel)) return finish(cancelled());
        step = OpenSession(model, WarpingGraph(), provider, graphs->warping);
        if (!step.ok()) return finish(step);
        if (CancelRequested(cancel)) return finish(cancelled());
        model = VerifiedModelBytes();  // the warping bytes are no longer needed once its session exists
        step = VerifySessionModel(modelDirectory, overrides, GeneratorGraph().file, model, cancel);
        if (!step.ok()) return finish(step);
        if (CancelRequested(cancel)) return finish(cancelled());
        step = OpenSession(model, GeneratorGraph(), provider, graphs->generator);
        if (!step.ok()) return finish(step);
        {
            // The pair is published only after both sessions are open, so readers of fullDecoder
            // do not meet a warping session without its generator.
            std::lock_guard<std::mutex> stateLock(stateMutex);
            fullDecoder = graphs;
        }
        return finish(Status::Success());
    };

    const ProviderSelection provider = FullProvider();
    Status loaded = load(provider);
    // Running out of GPU memory on CUDA gets one immediate second try on the CPU. The flag is set
    // first, because FullProvider reads it to return the CPU provider for that try and for later
    // loads. Other failures go straight to the back-off.
    if (!loaded.ok() && provider.backend == ResolvedInferenceBackend::Cuda &&
        (loaded.code == StatusCode::GpuOutOfMemory || loaded.failureClass == FailureClass::GpuOutOfMemory)) {
        {
            std::lock_guard<std::mutex> stateLock(stateMutex);
            fullDecoderOnCpu = true;
        }
        WriteRuntimeDiagnosticLine("liveportrait full decoder moved to cpu after gpu out-of-memory: " + loaded.message);
        loaded = load(FullProvider());
    }
    // A cancelled load says nothing about whether the decoder can load, so it neither raises the
    // failure count nor starts a back-off.
    if (loaded.code == StatusCode::Cancelled) return loaded;
    if (!loaded.ok()) {
        // The delay is derived from the count before this failure, so the first failure asks for
        // NativeBackoffDelay(0) and the second for NativeBackoffDelay(1). The counter stops at its
        // maximum, since wrapping to 0 would switch the back-off off.
        const uint32_t before = fullLoadFailures;
        if (fullLoadFailures != std::numeric_limits<uint32_t>::max()) ++fullLoadFailures;
        fullRetryAt = Now() + NativeBackoffDelay(before);
        fullLoadFailure = loaded;
        return loaded;
    }
    fullLoadFailures = 0;
    fullRetryAt = SteadyClock::time_point{};
    fullLoadFailure = Status::Success();
    // Set last, after fullDecoder was published, so a thread that sees true can expect to find the
    // sessions.
    fullDecoderResident.exchange(true);
    return Status::Success();
}

uint64_t LivePortraitRuntime::FullDecoderLoadRequestsForTesting() { return gFullDecoderLoadRequests.load(); }
uint64_t LivePortraitRuntime::MovingDecoderBuildsForTesting() { return gMovingDecoderBuilds.load(); }

}  // namespace velmora::inference
