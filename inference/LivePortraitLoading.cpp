// Loading the runtime: the graph table, verification and schema-checked opening of graph sessions,
// and the generic graph runner with its failure conversion.

#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "inference/LivePortraitRuntimeImplInternal.h"
#include "install/ModelIntegrity.h"
#include "runtime/CudaCapacity.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceSession.h"
#include "runtime/InferenceTermination.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {

namespace liveportrait {
namespace {

constexpr const char* kInitializationCancelled = "Runtime initialization was cancelled";

// Whether a graph port matches: float tensor, same rank, every positive expected dimension equal.
bool PortMatches(const Ort::TypeInfo& type, const std::vector<int64_t>& expected) {
    // The kind of port is tested first because the tensor shape info below may only be read from a
    // tensor type.
    if (type.GetONNXType() != ONNX_TYPE_TENSOR) return false;
    const auto info = type.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return false;
    const std::vector<int64_t> shape = info.GetShape();
    if (shape.size() != expected.size()) return false;
    for (size_t j = 0; j < shape.size(); ++j) {
        // An expected -1 skips the comparison. Expected {-1, 3, 256, 256} accepts {1, 3, 256, 256}
        // and an open batch of -1, but a graph whose height is itself open reports -1 there, which
        // differs from 256 and is refused.
        if (expected[j] > 0 && shape[j] != expected[j]) return false;
    }
    return true;
}

// Does the work of OpenSession and may throw; the wrapper turns exceptions into a status. The
// session is stored in record before the schema is checked, so after a failure record can hold a
// session without names and must be discarded, as LoadForValidation does by dropping its fresh
// state.
Status OpenSessionUnchecked(const VerifiedModelBytes& model, const std::vector<std::string>& inputNames,
                            const std::vector<std::string>& outputNames,
                            const std::vector<std::vector<int64_t>>& inputShapes,
                            const std::vector<std::vector<int64_t>>& outputShapes, const ProviderSelection& selection,
                            Session& record) {
    if (model.empty()) {
        return Status(StatusCode::ModelUnavailable, "Missing model: " + model.path().string());
    }
    Status created = CreateInferenceSession(model, selection, record.session);
    if (!created.ok()) return created;
    Ort::Session& session = *record.session;
    const std::string fileName = model.path().filename().string();
    // Comparing all four counts first keeps the loops below within bounds and refuses a graph with
    // an extra port that the spec does not list.
    if (session.GetInputCount() != inputNames.size() || session.GetOutputCount() != outputNames.size() ||
        inputShapes.size() != inputNames.size() || outputShapes.size() != outputNames.size()) {
        return Status(StatusCode::ModelUnavailable, "Graph I/O count mismatch: " + fileName);
    }
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < inputNames.size(); ++i) {
        Ort::AllocatedStringPtr name = session.GetInputNameAllocated(i, allocator);
        // Names must match by position as well as by text, so the same ports in another order
        // count as a schema mismatch.
        if (name == nullptr || inputNames[i] != name.get() ||
            !PortMatches(session.GetInputTypeInfo(i), inputShapes[i])) {
            return Status(StatusCode::ModelUnavailable, "Graph input schema mismatch: " + fileName);
        }
    }
    for (size_t i = 0; i < outputNames.size(); ++i) {
        Ort::AllocatedStringPtr name = session.GetOutputNameAllocated(i, allocator);
        if (name == nullptr || outputNames[i] != name.get() ||
            !PortMatches(session.GetOutputTypeInfo(i), outputShapes[i])) {
            return Status(StatusCode::ModelUnavailable, "Graph output schema mismatch: " + fileName);
        }
    }
    // Filled in only after every port has passed. Run takes both the names and the expected number
    // of inputs from here.
    record.inputNames = inputNames;
    record.outputNames = outputNames;
    record.inputShapes = inputShapes;
    record.backend = selection.backend;
    record.device = selection.device;
    // Only an accelerated CUDA selection with a memory limit gets an arena name, for example
    // "gpu:0" for device 0. In every other case the field keeps the value it had, which is empty
    // in a new record.
    if (selection.backend == ResolvedInferenceBackend::Cuda && selection.accelerated &&
        selection.gpu_memory_limit != 0) {
        record.arenaDevice = "gpu:" + std::to_string(selection.device);
    }
    return Status::Success();
}

// The pointers borrow the characters of names, so the vector must stay alive and unchanged until
// the run that uses them has returned.
std::vector<const char*> NamePointers(const std::vector<std::string>& names) {
    std::vector<const char*> pointers;
    pointers.reserve(names.size());
    for (const std::string& name : names) pointers.push_back(name.c_str());
    return pointers;
}

// The one refusal Run gives for a record without a session, a wrong number of inputs, a
// non-positive dimension, a null buffer or a non-finite value.
Status InvalidInput() { return Status(StatusCode::InvalidArgument, "Non-finite or invalid input tensor"); }

}  // namespace

// The spec is a function-local static: it is built once on the first call, even with concurrent
// callers, and the reference stays valid afterwards. LoadForValidation relies on that when it
// keeps pointers to the specs. The other graph functions work the same way.
const GraphSpec& AppearanceGraph() {
    static const GraphSpec spec{"appearance_feature_extractor.onnx",
                                {"source_image"},
                                {{-1, 3, 256, 256}},
                                {"feature_3d"},
                                {{-1, 32, 16, 64, 64}}};
    return spec;
}

// The order of the outputs is a contract, because Run returns plain vectors without names. For a
// batch of one they hold 66, 66, 66, 3, 63, 1 and 63 values, the sequence that
// ValidateLivePortraitPreparationOutputShapes is declared to expect.
const GraphSpec& MotionGraph() {
    static const GraphSpec spec{"motion_extractor.onnx",
                                {"image"},
                                {{-1, 3, 256, 256}},
                                {"pitch", "yaw", "roll", "translation", "expression", "scale", "canonical_keypoints"},
                                {{-1, 66}, {-1, 66}, {-1, 66}, {-1, 3}, {-1, 63}, {-1, 1}, {-1, 63}}};
    return spec;
}

const GraphSpec& StitchingGraph() {
    static const GraphSpec spec{"stitching.onnx", {"features"}, {{-1, 126}}, {"delta"}, {{-1, 65}}};
    return spec;
}

const GraphSpec& RetargetEyeGraph() {
    static const GraphSpec spec{"retarget_eye.onnx", {"features"}, {{-1, 66}}, {"delta"}, {{-1, 63}}};
    return spec;
}

const GraphSpec& RetargetLipGraph() {
    static const GraphSpec spec{"retarget_lip.onnx", {"features"}, {{-1, 65}}, {"delta"}, {{-1, 63}}};
    return spec;
}

// The first input has the shape of the appearance graph's output, so a prepared feature fits
// unchanged: 32 x 16 x 64 x 64 = 2,097,152 values, which is kPreparedFeatureValueCount. Each
// keypoint input takes 21 x 3 = 63 values, the size of the keypoint arrays in PreparedSource.
const GraphSpec& WarpingGraph() {
    static const GraphSpec spec{"warping_module.onnx",
                                {"feature_3d", "driving_keypoints", "source_keypoints"},
                                {{-1, 32, 16, 64, 64}, {-1, 21, 3}, {-1, 21, 3}},
                                {"warped_feature", "occlusion_map", "deformation"},
                                {{-1, 256, 64, 64}, {-1, 1, 64, 64}, {-1, 16, 64, 64, 3}}};
    return spec;
}

// The input repeats the name and shape of the warping graph's first output, so the two specs must
// be changed together. For a batch of one the output is 3 x 512 x 512 = 786,432 planar values.
const GraphSpec& GeneratorGraph() {
    static const GraphSpec spec{
        "spade_generator.onnx", {"warped_feature"}, {{-1, 256, 64, 64}}, {"rgb"}, {{-1, 3, 512, 512}}};
    return spec;
}

Status VerifySessionModel(const std::filesystem::path& modelDirectory,
                          const std::vector<ValidationModelOverride>& overrides, std::string_view fileName,
                          VerifiedModelBytes& model, const CancelCallback& cancel) {
    // The first override with this file name wins, and its own path, size and digest replace the
    // lookup in the model directory. LoadForValidation refuses duplicates beforehand, so the order
    // of the list does not matter there.
    for (const ValidationModelOverride& candidate : overrides) {
        if (candidate.filename != fileName) continue;
        return ReadModelWithExactIdentity(candidate.path, fileName, candidate.byteSize, candidate.sha256, cancel,
                                          model);
    }
    return ReadApprovedModel(modelDirectory / std::string(fileName), fileName, cancel, model);
}

Status OpenSession(const VerifiedModelBytes& model, const std::vector<std::string>& inputNames,
                   const std::vector<std::string>& outputNames, const std::vector<std::vector<int64_t>>& inputShapes,
                   const std::vector<std::vector<int64_t>>& outputShapes, const ProviderSelection& selection,
                   Session& record) {
    // ONNX Runtime reports its errors as exceptions derived from std::exception, so a graph that
    // cannot be opened or inspected becomes ModelUnavailable with the library's text.
    try {
        return OpenSessionUnchecked(model, inputNames, outputNames, inputShapes, outputShapes, selection, record);
    } catch (const std::exception& e) {
        return Status(StatusCode::ModelUnavailable, e.what());
    }
}

Status OpenSession(const VerifiedModelBytes& model, const GraphSpec& spec, const ProviderSelection& selection,
                   Session& record) {
    // The spec stores each shape list beside its names, while the callee takes both name lists
    // first. The lists have matching types, so swapped arguments would still compile.
    return OpenSession(model, spec.inputNames, spec.outputNames, spec.inputShapes, spec.outputShapes, selection,
                       record);
}

Status Run(const Session& session, const std::vector<RunInput>& inputs, std::vector<std::vector<float>>& outputs,
           RunTimings* timings, bool skipInputCheck) {
    // This check comes before everything else, so a refused run leaves both the timings and the
    // outputs as the caller passed them.
    Status refused = RefuseRunIfCudaPoisoned(session.backend);
    if (!refused.ok()) return refused;
    if (timings != nullptr) *timings = RunTimings{};
    // A record that was never opened has no session and is stopped here, before the session
    // pointer is dereferenced.
    if (!session.session || inputs.size() != session.inputNames.size()) return InvalidInput();

    // Declared outside the try block so that the handler can still pass it to the failure
    // conversion after RunWatched has thrown.
    bool terminated = false;
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> tensors;
        tensors.reserve(inputs.size());
        for (const RunInput& input : inputs) {
            size_t count = 1;
            for (const int64_t dimension : input.second) {
                // The -1 of a graph spec is not allowed here; callers give the actual size. Shape
                // {1, 3, 256, 256} makes count 1 x 3 x 256 x 256 = 196,608, which is how many
                // floats are then read from the buffer.
                if (dimension <= 0) return InvalidInput();
                count *= static_cast<size_t>(dimension);
            }
            if (count == 0 || input.first == nullptr) return InvalidInput();
            // The flag skips only this scan for NaN and infinity. Dimensions and null buffers are
            // checked either way.
            if (!skipInputCheck) {
                for (size_t i = 0; i < count; ++i) {
                    if (!std::isfinite(input.first[i])) return InvalidInput();
                }
            }
            // The tensor wraps the caller's memory, so each buffer must stay alive and unchanged
            // until the run returns. The cast is there because the API takes a non-const pointer
            // even for inputs.
            tensors.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.first), count,
                                                              input.second.data(), input.second.size()));
        }
        const std::vector<const char*> inputNames = NamePointers(session.inputNames);
        const std::vector<const char*> outputNames = NamePointers(session.outputNames);

        const SteadyClock::time_point runStart = SteadyClock::now();
        // Results come back in the order of the requested names, so outputs[i] belongs to
        // session.outputNames[i].
        std::vector<Ort::Value> values = RunWatched(*session.session, nullptr, inputNames.data(), tensors.data(),
                                                    tensors.size(), outputNames.data(), outputNames.size(), terminated);
        if (timings != nullptr) timings->runMs = MillisecondsSince(runStart);

        const SteadyClock::time_point conversionStart = SteadyClock::now();
        // Cleared only after the run, so a run that throws leaves the caller's old outputs in
        // place. A bad value found below leaves the outputs copied before it, so the vectors may
        // be used only after Success.
        outputs.clear();
        outputs.reserve(values.size());
        for (const Ort::Value& value : values) {
            const size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
            const float* data = value.GetTensorData<float>();
            if (data == nullptr) return Status(StatusCode::InferenceFailed, "Model returned non-finite values");
            for (size_t i = 0; i < count; ++i) {
                if (!std::isfinite(data[i])) {
                    return Status(StatusCode::InferenceFailed, "Model returned non-finite values");
                }
            }
            // A copy is needed because the memory belongs to values, which is destroyed when this
            // function returns.
            outputs.emplace_back(data, data + count);
        }
        // Written only when all outputs have passed; after a non-finite value runMs is set and
        // conversionMs is still 0.
        if (timings != nullptr) timings->conversionMs = MillisecondsSince(conversionStart);
        return Status::Success();
    } catch (const std::exception& e) {
        return ConfirmedInferenceFailure(e.what(), session.backend, session.device, terminated);
    }
}

// Compares the number of elements, not the dimensions: with expectedCount 4096 both {1, 1, 64, 64}
// and {4096} pass. The pointer handed out refers to memory owned by value and must not outlive it,
// and data is left untouched on failure.
Status ValidateFloatTensor(const Ort::Value& value, size_t expectedCount, std::string_view name, const float*& data) {
    if (!value.IsTensor()) return Status(StatusCode::ModelUnavailable, std::string(name) + " is not a tensor");
    const auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != expectedCount) {
        return Status(StatusCode::ModelUnavailable, std::string(name) + " shape or type mismatch");
    }
    const float* values = value.GetTensorData<float>();
    if (values == nullptr) return Status(StatusCode::InferenceFailed, std::string(name) + " data is unavailable");
    data = values;
    return Status::Success();
}

}  // namespace liveportrait

using namespace liveportrait;

Status LivePortraitRuntime::Load(const std::filesystem::path& modelDirectory) {
    return LoadForValidation(modelDirectory, CpuProviderSelection(InferenceBackendRequest::Cpu, ""), {}, {});
}

Status LivePortraitRuntime::Load(const std::filesystem::path& modelDirectory, const ProviderSelection& selection) {
    return LoadForValidation(modelDirectory, selection, {}, {});
}

// Checks the overrides before any file is read, then builds a complete Impl on the side and swaps
// it in at the end. Each early return destroys that Impl and leaves impl_ alone. The warping
// module and generator are not opened here; the directory, overrides and selections needed for
// them are stored in the new state.
Status LivePortraitRuntime::LoadForValidation(const std::filesystem::path& modelDirectory,
                                              const ProviderSelection& selection,
                                              const std::vector<ValidationModelOverride>& overrides,
                                              const CancelCallback& cancel) {
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kInitializationCancelled);
    for (size_t i = 0; i < overrides.size(); ++i) {
        const ValidationModelOverride& candidate = overrides[i];
        // Only the two graphs that this load does not open can be overridden, so the five graphs
        // opened below always take the approved-model path of VerifySessionModel.
        if (candidate.filename != WarpingGraph().file && candidate.filename != GeneratorGraph().file) {
            return Status(StatusCode::InvalidArgument, "Only W/G candidates may use validation overrides");
        }
        if (candidate.byteSize == 0) {
            return Status(StatusCode::InvalidArgument, "Validation model byte size must be non-zero");
        }
        // Starting at i + 1 compares each pair once. A second entry for the same file would
        // otherwise be silently ignored, since the lookup stops at the first match.
        for (size_t j = i + 1; j < overrides.size(); ++j) {
            if (overrides[j].filename == candidate.filename) {
                return Status(StatusCode::InvalidArgument, "Duplicate validation model override");
            }
        }
    }

    try {
        // The load fills fresh state; the runtime keeps what it held until the load has succeeded.
        auto fresh = std::make_unique<Impl>();
        Impl& impl = *fresh;
        impl.selection = selection;
        // The decoders may be placed on other providers than the preparation graphs, which use the
        // selection exactly as passed in.
        const DecoderPlacement placement = DecoderPlacementFor(selection);
        impl.movingSelection = placement.moving_decoder;
        impl.fullSelection = placement.full_decoder;
        impl.modelDirectory = modelDirectory;
        impl.overrides = overrides;

        Status mlx;
        // MLX is optional, so an exception gets its own handler and becomes a status instead of
        // reaching the outer handlers, which would fail the whole load. Of the statuses, only
        // Cancelled ends the load.
        try {
            mlx = impl.TryLoadMlx(cancel);
        } catch (const std::exception& e) {
            mlx = Status(StatusCode::OptionalUnavailable, e.what());
        }
        if (mlx.code == StatusCode::Cancelled) return mlx;
        if (!mlx.ok()) {
            // No other thread can reach this state yet, but the error texts are guarded by
            // stateMutex everywhere, and the rule is kept here. All three entries receive the same
            // message.
            std::lock_guard<std::mutex> lock(impl.stateMutex);
            for (std::string& error : impl.mlxError) error = mlx.message;
        }

        const std::pair<Session*, const GraphSpec*> graphs[] = {
            {&impl.appearance, &AppearanceGraph()},   {&impl.motion, &MotionGraph()},
            {&impl.stitching, &StitchingGraph()},     {&impl.retargetEye, &RetargetEyeGraph()},
            {&impl.retargetLip, &RetargetLipGraph()},
        };
        for (const auto& [session, spec] : graphs) {
            VerifiedModelBytes model;
            Status verified = VerifySessionModel(modelDirectory, overrides, spec->file, model, cancel);
            if (!verified.ok()) return verified;
            // Asked once after reading and once after opening, as either step can take long. The
            // second check also covers the last graph, so a late cancellation discards even a
            // finished set of sessions.
            if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kInitializationCancelled);
            Status opened = OpenSession(model, *spec, impl.selection, *session);
            if (!opened.ok()) return opened;
            if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kInitializationCancelled);
        }
        // Set only after all five graphs are open, because IsLoaded reports this flag.
        impl.loaded = true;

        // From here on nothing can fail: the remaining steps only move pointers and destroy the
        // old state. That state is held in previous so that impl_ already points at the new one
        // while the old sessions are torn down.
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(fresh);
        previous.reset();
        return Status::Success();
    } catch (const std::bad_alloc&) {
        // This handler has to precede the general one, because std::bad_alloc derives from
        // std::exception and would otherwise be reported as Internal.
        return Status(StatusCode::OutOfMemory, "Out of memory while loading the face generation runtime");
    } catch (const std::exception& e) {
        return Status(StatusCode::Internal, e.what());
    }
}

}  // namespace velmora::inference
