/*
 * Runs one MLX decoder through a table of C function pointers and reports how each decode went.
 * Load copies the table from a process-wide pointer and creates a bridge handle; Decode sizes the
 * output, calls the bridge and judges the status record it filled in. Handle, table, status record
 * and last diagnostics live in Impl behind one mutex, so calls on the same runtime take turns. The
 * graph state kept in the stored diagnostics carries over from one decode to the next and is reset
 * by Load or Unload. Each decode that reaches the bridge also produces one diagnostic text line,
 * written after the mutex is released.
 */
#include "inference/MlxDecoderRuntimeInternal.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "runtime/RuntimeDiagnostics.h"

namespace velmora::inference {
namespace {

constexpr const char* kPlatformUnsupported = "MLX acceleration requires the arm64 plugin slice";
constexpr const char* kNotLoaded = "Optional MLX decoder is not loaded";
constexpr const char* kInvalidStatusAbi = "MLX bridge returned an invalid status ABI";
// This text and the next are matched against messages from the bridge: this one must equal the
// whole message, the next may appear anywhere in it. Their wording is thus part of the interface,
// and a change on one side alone stops Decode from noticing a fallback.
constexpr const char* kUncompiledFallback = "MLX decode completed with uncompiled fallback";
constexpr std::string_view kCompiledGraphFailed = "compiled graph failed (";
// Counts of floats, not bytes. Decode refuses a feature vector of a different size, because the
// bridge is handed a raw pointer and a length.
constexpr size_t kFeatureCount = 2097152;
constexpr size_t kKeypointCount = 63;
constexpr size_t kOcclusionCount = 4096;

// Points to a table owned by whoever set it, which must stay alive until a running Load has copied
// it. Null makes Load refuse.
std::atomic<const MlxBridgeEntryPoints*> gTestEntryPoints{nullptr};

// Must run before each bridge call that fills the record, or numbers and text from an earlier call
// could be taken for new ones.
void ResetStatusRecord(VelmoraMlxBridgeStatusV1& status) {
    std::memset(&status, 0, sizeof status);
    status.struct_size = VELMORA_MLX_BRIDGE_STATUS_SIZE;
    status.abi_version = VELMORA_MLX_BRIDGE_ABI_VERSION;
}

// The header is filled in before the call, so a bridge that writes nothing still passes. In Decode
// such a record is caught later, since its rgb_dimension of 0 differs from the loaded 512 or 256.
bool StatusHeaderValid(const VelmoraMlxBridgeStatusV1& status) {
    return status.struct_size == VELMORA_MLX_BRIDGE_STATUS_SIZE && status.abi_version == VELMORA_MLX_BRIDGE_ABI_VERSION;
}

// The record's message up to its first zero byte; the bridge may have filled all 512 bytes.
std::string StatusMessage(const VelmoraMlxBridgeStatusV1& status) {
    const char* begin = status.message;
    const void* zero = std::memchr(begin, '\0', sizeof status.message);
    const size_t length = zero == nullptr ? sizeof status.message : static_cast<const char*>(zero) - begin;
    return std::string(begin, length);
}

// Meant for a nonzero code. Memory exhaustion (5) keeps a status of its own, codes 2 and 3 share
// ModelUnavailable, and an unknown code falls back to InferenceFailed. An empty bridge message is
// replaced, so the failure still carries a text.
Status FromBridgeResult(int32_t code, const VelmoraMlxBridgeStatusV1& status) {
    StatusCode mapped = StatusCode::InferenceFailed;
    switch (code) {
        case 1: mapped = StatusCode::InvalidArgument; break;
        case 2:
        case 3: mapped = StatusCode::ModelUnavailable; break;
        case 4: mapped = StatusCode::InferenceFailed; break;
        case 5: mapped = StatusCode::GpuOutOfMemory; break;
        case 6: mapped = StatusCode::Internal; break;
        default: mapped = StatusCode::InferenceFailed; break;
    }
    std::string message = StatusMessage(status);
    if (message.empty()) message = "Optional MLX bridge failed";
    return Status(mapped, std::move(message));
}

// Overwrites the handle, role, dimension, memory and detail fields alone. Graph, path, outcome,
// sequence and timing are worked out by Decode and must survive this call. The status header has
// to be checked first, since these fields mean nothing in a record of another layout.
void CopyBridgeTelemetry(const VelmoraMlxBridgeStatusV1& status, MlxDecoderDiagnostics& diagnostics) {
    diagnostics.bridge_handle_present = status.has_handle != 0;
    diagnostics.role = status.role;
    diagnostics.rgb_dimension = status.rgb_dimension;
    diagnostics.active_memory_bytes = status.active_memory_bytes;
    diagnostics.peak_memory_bytes = status.peak_memory_bytes;
    diagnostics.cache_memory_bytes = status.cache_memory_bytes;
    diagnostics.memory_limit_bytes = status.memory_limit_bytes;
    diagnostics.cache_limit_bytes = status.cache_limit_bytes;
    diagnostics.detail = StatusMessage(status);
}

void CopyOperatingContext(const MlxOperatingContextObservation& observation, MlxDecoderDiagnostics& diagnostics) {
    const MlxOperatingContextSnapshot& snapshot = observation.snapshot;
    diagnostics.available_memory_bytes = snapshot.available_memory_bytes;
    diagnostics.power_source = snapshot.power_source;
    diagnostics.low_power_mode = snapshot.low_power_mode;
    diagnostics.thermal_state = snapshot.thermal_state;
    diagnostics.operating_context_identity = snapshot.identity;
    diagnostics.operating_context_capture = snapshot.capture_sequence;
    diagnostics.operating_context_pressure_epoch = snapshot.pressure_epoch;
    diagnostics.operating_context_age_ms = observation.age_ms;
    diagnostics.operating_context_state = observation.state;
    // Derived from the state, so the two cannot disagree; stale and unknown both count as not
    // fresh.
    diagnostics.operating_context_fresh = observation.state == MlxOperatingContextFreshness::Valid;
}

// Failed still counts as requested, so a later good decode returns the graph to Active. Demoted
// does not, so after a fallback the graph stays Demoted until the next Load.
bool CompiledGraphRequested(MlxGraphState graph) {
    return graph == MlxGraphState::Pending || graph == MlxGraphState::Active || graph == MlxGraphState::Failed;
}

// Gives the path expected from the state before the decode; Decode replaces it when the bridge's
// message tells of a fallback.
MlxExecutionPath PathFromGraph(MlxGraphState graph) {
    switch (graph) {
        case MlxGraphState::NotRequested:
        case MlxGraphState::Demoted: return MlxExecutionPath::Uncompiled;
        case MlxGraphState::Pending:
        case MlxGraphState::Active:
        case MlxGraphState::Failed: return MlxExecutionPath::Compiled;
        default: return MlxExecutionPath::None;
    }
}

// Swapping with a temporary frees the memory, which clear() would keep reserved. A 512 by 512 RGB
// result is 786432 floats, about 3 MiB.
void EmptyResult(MlxDecoderResult& result) {
    result.rgb_dimension = 0;
    std::vector<float>().swap(result.rgb);
    std::vector<float>().swap(result.occlusion);
}

// Values are written as they are, so they must not contain blanks or the fields could not be split
// again. Free text goes through AppendEscapedDetail inside quotes instead.
void AppendField(std::string& line, std::string_view key, std::string_view value) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    line.append(value);
}

// The numbers are the tier indexes that admission writes into limits.role.
const char* RoleName(uint32_t role) {
    switch (role) {
        case 0: return "full";
        case 1: return "preview";
        case 2: return "economy";
        default: return "unknown";
    }
}

const char* OutcomeName(MlxDecodeOutcome outcome) {
    switch (outcome) {
        case MlxDecodeOutcome::Success: return "success";
        case MlxDecodeOutcome::BridgeError: return "bridge-error";
        case MlxDecodeOutcome::InvalidStatus: return "invalid-status";
        case MlxDecodeOutcome::DimensionMismatch: return "dimension-mismatch";
        case MlxDecodeOutcome::CancelledAfterEvaluation: return "cancelled-after-evaluation";
        default: return "none";
    }
}

const char* GraphName(MlxGraphState graph) {
    switch (graph) {
        case MlxGraphState::NotRequested: return "not-requested";
        case MlxGraphState::Pending: return "pending";
        case MlxGraphState::Active: return "active";
        case MlxGraphState::Demoted: return "demoted";
        case MlxGraphState::Failed: return "failed";
        default: return "unknown";
    }
}

const char* PathName(MlxExecutionPath path) {
    switch (path) {
        case MlxExecutionPath::Compiled: return "compiled";
        case MlxExecutionPath::Uncompiled: return "uncompiled";
        case MlxExecutionPath::CompiledFallback: return "compiled-fallback";
        default: return "none";
    }
}

const char* PowerName(MlxPowerSource power) {
    switch (power) {
        case MlxPowerSource::External: return "ac";
        case MlxPowerSource::Battery: return "battery";
        default: return "unknown";
    }
}

const char* ThermalName(MlxThermalState thermal) {
    switch (thermal) {
        case MlxThermalState::Nominal: return "nominal";
        case MlxThermalState::Fair: return "fair";
        case MlxThermalState::Serious: return "serious";
        case MlxThermalState::Critical: return "critical";
        default: return "unknown";
    }
}

const char* FreshnessName(MlxOperatingContextFreshness state) {
    switch (state) {
        case MlxOperatingContextFreshness::Valid: return "valid";
        case MlxOperatingContextFreshness::Stale: return "stale";
        default: return "unknown";
    }
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Keeps the entry on one line and makes an unescaped quote mark the sure end of the detail. Byte
// 0x1b, for example, becomes \x1b from its halves 1 and 11. Bytes from 0x80 up pass unchanged, so
// UTF-8 text stays intact. The cast to unsigned matters there: where char is signed, such bytes
// would be negative and count as control characters.
void AppendEscapedDetail(std::string& line, std::string_view detail) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : detail) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '"': line += "\\\""; break;
            case '\\': line += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    line += "\\x";
                    line.push_back(kHex[byte >> 4]);
                    line.push_back(kHex[byte & 0xf]);
                } else {
                    line.push_back(c);
                }
        }
    }
}

}  // namespace

struct MlxDecoderRuntime::Impl {
    // Guards the fields below. It is held for the whole of a bridge call, because the handle and
    // the status record are shared between calls.
    mutable std::mutex mutex;
    void* bridgeLibrary = nullptr;
    void* mlxLibrary = nullptr;
    void* dependencyLibrary = nullptr;
    VelmoraMlxBridgeHandle* handle = nullptr;
    MlxBridgeEntryPoints entry;
    mutable VelmoraMlxBridgeStatusV1 status{};
    // Diagnostics of the last decode or status query. Its graph field is also working state:
    // Decode reads it to learn what the previous decode left behind.
    mutable MlxDecoderDiagnostics stored;
    // Numbers the decodes since the last load, so the first one is 1.
    mutable uint64_t decodeCounter = 0;
    uint32_t expectedRgbDimension = 0;

    Impl() { ResetStatusRecord(status); }
    ~Impl() { UnloadLocked(); }

    // The caller holds the mutex (or owns the object exclusively).
    void UnloadLocked() {
        // The handle is destroyed first, while entry still holds the destroy function and before a
        // library is closed. Each pointer is cleared after its release, which makes a second call
        // harmless.
        if (handle != nullptr && entry.destroy != nullptr) entry.destroy(handle);
        handle = nullptr;
        entry = MlxBridgeEntryPoints{};
        for (void** library : {&bridgeLibrary, &mlxLibrary, &dependencyLibrary}) {
            if (*library != nullptr) dlclose(*library);
            *library = nullptr;
        }
        ResetStatusRecord(status);
        stored = MlxDecoderDiagnostics{};
        decodeCounter = 0;
        expectedRgbDimension = 0;
    }

    // Expects UnloadLocked to have run, since it overwrites handle without destroying an earlier
    // one. The members that make the runtime count as loaded are set after the last check, so a
    // failure leaves no half-loaded decoder.
    Status LoadWithEntryPoints(const MlxBridgeEntryPoints& table, const MlxDecoderPaths& paths,
                               const MlxDecoderLimits& limits) {
        if (table.abi_version == nullptr || table.create == nullptr || table.decode == nullptr ||
            table.status == nullptr || table.destroy == nullptr) {
            return Status(StatusCode::OptionalUnavailable, "MLX bridge does not export its complete interface");
        }
        // Asked before create, because the option and status structures passed there follow this
        // version's layout.
        if (table.abi_version() != static_cast<int32_t>(VELMORA_MLX_BRIDGE_ABI_VERSION)) {
            return Status(StatusCode::OptionalUnavailable, "MLX bridge interface version is not supported");
        }
        VelmoraMlxBridgeCreateOptionsV1 options{};
        options.struct_size = VELMORA_MLX_BRIDGE_CREATE_OPTIONS_SIZE;
        options.abi_version = VELMORA_MLX_BRIDGE_ABI_VERSION;
        options.memory_limit_bytes = limits.memory_limit_bytes;
        options.cache_limit_bytes = limits.cache_limit_bytes;
        options.clear_cache_after_decode = limits.clear_cache_after_decode ? 1u : 0u;
        options.compile = limits.compile ? 1u : 0u;
        options.rgb_dimension = limits.rgb_dimension;
        options.role = limits.role;
        ResetStatusRecord(status);
        VelmoraMlxBridgeHandle* created = nullptr;
        const int32_t result = table.create(paths.function_file.c_str(), &options, &created, &status);
        Status failure;
        // The header is judged before the result code: with a wrong header the message field
        // cannot be relied on to explain the code.
        if (!StatusHeaderValid(status)) {
            failure = Status(StatusCode::Internal, kInvalidStatusAbi);
        } else if (result != 0) {
            failure = FromBridgeResult(result, status);
        } else if (created == nullptr) {
            failure = Status(StatusCode::Internal, "MLX bridge returned no decoder handle");
        }
        if (!failure.ok()) {
            // A handle can come back together with an error or a bad header. It is destroyed
            // through table, since entry has not been set yet.
            if (created != nullptr) table.destroy(created);
            ResetStatusRecord(status);
            return failure;
        }
        entry = table;
        handle = created;
        expectedRgbDimension = limits.rgb_dimension;
        stored = MlxDecoderDiagnostics{};
        stored.bridge_handle_present = true;
        stored.role = limits.role;
        stored.rgb_dimension = limits.rgb_dimension;
        // Pending means compilation was asked for but no decode has yet shown whether it works;
        // the first good decode turns it into Active or Demoted.
        stored.graph = limits.compile ? MlxGraphState::Pending : MlxGraphState::NotRequested;
        stored.detail = StatusMessage(status);
        return Status::Success();
    }
};

bool IsMlxDecoderPlatformSupported(std::string* reason) {
    // The reason is the text Load returns while no entry table is set; a null pointer asks for the
    // answer alone.
    if (reason != nullptr) *reason = kPlatformUnsupported;
    return false;
}

// Builds a tag followed by key=value fields in fixed order, with the quoted detail last. Renaming
// or reordering a field changes the format, which the version in the tag stands for.
std::string FormatMlxDecodeDiagnostic(const MlxDecoderDiagnostics& d) {
    std::string line;
    line.reserve(d.detail.size() + 512);
    line = "mlx-decode-v2";
    AppendField(line, "seq", std::to_string(d.sequence));
    AppendField(line, "source", std::to_string(d.source_identity));
    AppendField(line, "role", RoleName(d.role));
    AppendField(line, "rgb", std::to_string(d.rgb_dimension));
    AppendField(line, "bridge_result", std::to_string(d.bridge_result));
    AppendField(line, "outcome", OutcomeName(d.outcome));
    AppendField(line, "graph", GraphName(d.graph));
    AppendField(line, "path", PathName(d.path));
    AppendField(line, "active_bytes", std::to_string(d.active_memory_bytes));
    AppendField(line, "peak_bytes", std::to_string(d.peak_memory_bytes));
    AppendField(line, "cache_bytes", std::to_string(d.cache_memory_bytes));
    AppendField(line, "memory_limit_bytes", std::to_string(d.memory_limit_bytes));
    AppendField(line, "cache_limit_bytes", std::to_string(d.cache_limit_bytes));
    AppendField(line, "available_bytes", std::to_string(d.available_memory_bytes));
    AppendField(line, "power", PowerName(d.power_source));
    AppendField(line, "low_power", BoolText(d.low_power_mode));
    AppendField(line, "thermal", ThermalName(d.thermal_state));
    AppendField(line, "operating_context_identity", std::to_string(d.operating_context_identity));
    AppendField(line, "operating_context_capture", std::to_string(d.operating_context_capture));
    AppendField(line, "operating_context_pressure_epoch", std::to_string(d.operating_context_pressure_epoch));
    AppendField(line, "operating_context_state", FreshnessName(d.operating_context_state));
    AppendField(line, "operating_context_age_ms", std::to_string(d.operating_context_age_ms));
    AppendField(line, "operating_context_fresh", BoolText(d.operating_context_fresh));
    // Writes microseconds as milliseconds with three decimals, without floating point. For 12045
    // the whole part is 12 and the fraction 45, so one zero is added and the text is 12.045; for 5
    // two zeros give 0.005.
    const uint64_t fraction = d.elapsed_us % 1000;
    std::string elapsed = std::to_string(d.elapsed_us / 1000) + ".";
    if (fraction < 100) elapsed.push_back('0');
    if (fraction < 10) elapsed.push_back('0');
    elapsed += std::to_string(fraction);
    AppendField(line, "elapsed_ms", elapsed);
    line += " detail=\"";
    AppendEscapedDetail(line, d.detail);
    line.push_back('"');
    return line;
}

MlxDecoderRuntime::MlxDecoderRuntime() : impl_(std::make_unique<Impl>()) {}
MlxDecoderRuntime::~MlxDecoderRuntime() = default;
// The source is left without an Impl. Its methods test for that and act as not loaded, and Load
// makes a new one.
MlxDecoderRuntime::MlxDecoderRuntime(MlxDecoderRuntime&& other) noexcept = default;

MlxDecoderRuntime& MlxDecoderRuntime::operator=(MlxDecoderRuntime&& other) noexcept {
    if (this != &other) {
        // The old Impl is held until the new one is in place and is destroyed at the end of this
        // block, which frees its handle. No mutex is taken, so neither object may be in use by
        // another thread.
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// Waits for a running decode, then drops the current decoder before trying the new one. A failed
// load therefore leaves the runtime unloaded instead of falling back to the earlier decoder.
Status MlxDecoderRuntime::Load(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->UnloadLocked();
    // The acquire load pairs with the release store in SetMlxBridgeEntryPointsForTesting, so the
    // table's contents are visible along with its pointer.
    const MlxBridgeEntryPoints* table = gTestEntryPoints.load(std::memory_order_acquire);
    if (table == nullptr) return Status(StatusCode::OptionalUnavailable, kPlatformUnsupported);
    Status loaded = impl_->LoadWithEntryPoints(*table, paths, limits);
    if (!loaded.ok()) impl_->UnloadLocked();
    return loaded;
}

void MlxDecoderRuntime::Unload() {
    if (!impl_) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->UnloadLocked();
}

// The answer can be out of date once the mutex is released, so Decode makes the same test again
// under its own lock.
bool MlxDecoderRuntime::IsLoaded() const {
    if (!impl_) return false;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->handle != nullptr && impl_->entry.decode != nullptr;
}

// Returns an image only on success; each failure leaves result empty. Calls refused before the
// bridge is reached (bad input, early cancellation, nothing loaded) leave the stored diagnostics
// alone and write no line.
Status MlxDecoderRuntime::Decode(uint64_t sourceIdentity, const std::vector<float>& feature,
                                 const std::array<float, 63>& sourceKeypoints,
                                 const std::array<float, 63>& drivingKeypoints, MlxDecoderResult& result,
                                 const CancelCallback& cancel, const MlxOperatingContextSnapshot* context) const {
    EmptyResult(result);
    if (!impl_) return Status(StatusCode::OptionalUnavailable, kNotLoaded);
    if (sourceIdentity == 0 || feature.size() != kFeatureCount) {
        return Status(StatusCode::InvalidArgument, "MLX source identity or appearance feature shape is invalid");
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "MLX decode cancelled");
    // Taken before the lock, so a decode that has to wait reports the context from when it was
    // requested. It is turned into a state and an age after the bridge call.
    const MlxOperatingContextSnapshot snapshot = context != nullptr ? *context : CurrentMlxOperatingContext();

    Status outcome;
    MlxDecoderDiagnostics diagnostics;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Impl& impl = *impl_;
        if (impl.handle == nullptr || impl.entry.decode == nullptr) {
            return Status(StatusCode::OptionalUnavailable, kNotLoaded);
        }
        // The size comes from the limits given to Load, not from the bridge. A dimension of 256
        // gives 196608 floats and 512 gives 786432; widening to size_t first keeps the product out
        // of 32-bit arithmetic.
        const uint32_t dimension = impl.expectedRgbDimension;
        result.rgb_dimension = dimension;
        result.rgb.resize(static_cast<size_t>(dimension) * dimension * 3);
        result.occlusion.resize(kOcclusionCount);
        ResetStatusRecord(impl.status);
        // Stops at the largest value instead of wrapping to 0, so a sequence number does not start
        // over within one load.
        if (impl.decodeCounter != std::numeric_limits<uint64_t>::max()) ++impl.decodeCounter;

        const auto started = std::chrono::steady_clock::now();
        // The bridge writes straight into the result vectors and is told their lengths. It gets no
        // cancel callback, so a cancellation during this call is noticed only after it returns.
        const int32_t code =
            impl.entry.decode(impl.handle, sourceIdentity, feature.data(), feature.size(), sourceKeypoints.data(),
                              kKeypointCount, drivingKeypoints.data(), kKeypointCount, result.rgb.data(),
                              result.rgb.size(), result.occlusion.data(), result.occlusion.size(), &impl.status);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();

        // Filled in before the record is judged, so that even an invalid status yields a line
        // naming the source, sequence, code and time.
        diagnostics.bridge_handle_present = true;
        diagnostics.rgb_dimension = dimension;
        diagnostics.source_identity = sourceIdentity;
        diagnostics.sequence = impl.decodeCounter;
        diagnostics.bridge_result = code;
        diagnostics.graph = impl.stored.graph;
        diagnostics.path = MlxExecutionPath::None;
        diagnostics.outcome = MlxDecodeOutcome::None;
        // Nanoseconds become whole microseconds, so 12345678 gives 12345. Zero or less is stored
        // as 0 before the cast to unsigned.
        diagnostics.elapsed_us = elapsed > 0 ? static_cast<uint64_t>(elapsed) / 1000 : 0;

        if (StatusHeaderValid(impl.status)) {
            CopyBridgeTelemetry(impl.status, diagnostics);
            // What this decode means for the graph depends on the state before it, so that state
            // is read from the stored record.
            const MlxGraphState previous = impl.stored.graph;
            diagnostics.path = PathFromGraph(previous);
            if (code != 0) {
                // Only an error whose message names the compiled graph marks it Failed. Other
                // errors, such as running out of memory, leave the graph state as it was. The call
                // still ends as a bridge error below.
                if (CompiledGraphRequested(previous) &&
                    diagnostics.detail.find(kCompiledGraphFailed) != std::string::npos) {
                    diagnostics.graph = MlxGraphState::Failed;
                    diagnostics.path = MlxExecutionPath::CompiledFallback;
                }
            } else if (diagnostics.detail == kUncompiledFallback) {
                // The image is valid here: the bridge succeeded but reported that it ran without
                // the compiled graph.
                diagnostics.graph = MlxGraphState::Demoted;
                diagnostics.path = MlxExecutionPath::CompiledFallback;
            } else if (CompiledGraphRequested(previous)) {
                diagnostics.graph = MlxGraphState::Active;
                diagnostics.path = MlxExecutionPath::Compiled;
            }

            // Tested before the result code, so a mismatch is reported as Internal even when the
            // bridge also returned an error. The output was sized for the other dimension and
            // cannot be used.
            if (impl.status.rgb_dimension != dimension) {
                EmptyResult(result);
                diagnostics.outcome = MlxDecodeOutcome::DimensionMismatch;
                diagnostics.detail = "MLX bridge changed its RGB dimension during decode";
                outcome = Status(StatusCode::Internal, diagnostics.detail);
            } else if (code != 0) {
                EmptyResult(result);
                diagnostics.outcome = MlxDecodeOutcome::BridgeError;
                outcome = FromBridgeResult(code, impl.status);
            } else if (CancelRequested(cancel)) {
                // The finished image is dropped, but the graph state worked out above is kept,
                // since the evaluation did take place.
                EmptyResult(result);
                diagnostics.outcome = MlxDecodeOutcome::CancelledAfterEvaluation;
                outcome = Status(StatusCode::Cancelled, "MLX decode cancelled after evaluation");
            } else {
                diagnostics.outcome = MlxDecodeOutcome::Success;
            }
        } else {
            EmptyResult(result);
            diagnostics.outcome = MlxDecodeOutcome::InvalidStatus;
            diagnostics.detail = kInvalidStatusAbi;
            outcome = Status(StatusCode::Internal, kInvalidStatusAbi);
        }
        CopyOperatingContext(ObserveMlxOperatingContext(snapshot), diagnostics);
        // Stored for failed decodes as well, which is how a Failed or Demoted graph reaches the
        // next call.
        impl.stored = diagnostics;
    }
    // Runs outside the mutex, so writing the line does not hold up the next decode. Lines of two
    // threads can therefore appear out of order, and seq tells the true order within one load.
    try {
        WriteRuntimeDiagnosticLine(FormatMlxDecodeDiagnostic(diagnostics));
    } catch (...) {
        // A line that cannot be built is dropped; the decode's outcome stands.
    }
    return outcome;
}

// Returns the last decode's record refreshed with what the bridge reports now. Sequence, graph,
// path, outcome and elapsed time stay those of the last decode, while memory figures, detail and
// result code come from the status record.
MlxDecoderDiagnostics MlxDecoderRuntime::Diagnostics() const {
    MlxDecoderDiagnostics diagnostics;
    if (!impl_) {
        diagnostics.detail = kNotLoaded;
        return diagnostics;
    }
    const MlxOperatingContextSnapshot snapshot = CurrentMlxOperatingContext();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& impl = *impl_;
    diagnostics = impl.stored;
    // Without a handle the record is used as it stands; UnloadLocked has reset it, so the header
    // check passes and the telemetry reads as zero with no handle present.
    if (impl.handle != nullptr && impl.entry.status != nullptr) {
        ResetStatusRecord(impl.status);
        impl.entry.status(impl.handle, &impl.status);
    }
    if (StatusHeaderValid(impl.status)) {
        CopyBridgeTelemetry(impl.status, diagnostics);
        diagnostics.bridge_result = impl.status.result;
    } else {
        diagnostics.bridge_handle_present = impl.handle != nullptr;
        diagnostics.detail = kInvalidStatusAbi;
    }
    CopyOperatingContext(ObserveMlxOperatingContext(snapshot), diagnostics);
    // Saving the refreshed copy does not disturb later decodes, because the graph state in it is
    // unchanged.
    impl.stored = diagnostics;
    return diagnostics;
}

// The pointer is kept, not the table. Load makes its own copy, so a change here affects later
// loads and leaves loaded decoders on the functions they started with. Null brings back Load's
// refusal.
void SetMlxBridgeEntryPointsForTesting(const MlxBridgeEntryPoints* entryPoints) {
    gTestEntryPoints.store(entryPoints, std::memory_order_release);
}

}  // namespace velmora::inference
