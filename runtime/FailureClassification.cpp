/*
 * Turns the text of a failed call into a failure class and, for inference on CUDA, decides whether
 * the device is lost. ClassifyFailure works from the strongest evidence to the weakest: numeric
 * library codes, then named errors, then phrases, then the circumstances of the call.
 * ConfirmedInferenceFailure builds on it by asking the device's context before it poisons CUDA,
 * whereas ClassifiedInferenceFailure stops at the text. RecoveryForFailure then maps the resulting
 * class to what the caller may do next.
 */
#include "runtime/FailureClassification.h"

#include <algorithm>
#include <limits>

#include "runtime/CudaCapacity.h"
#include "runtime/CudaPoison.h"
#include "runtime/RuntimeDiagnostics.h"
#include "runtime/RuntimeTextInternal.h"

namespace velmora::inference {

namespace {

constexpr uint64_t kMinimumAllocationMargin = 268435456ull;  // 256 MiB

// Code 709 yields Other here although IsStickyCudaCode accepts it. ConfirmedInferenceFailure still
// asks the context about it, because it also follows up an Other failure that carries a CUDA code.
FailureClass ClassOfCudaCode(int32_t code) {
    switch (code) {
        case 2: return FailureClass::GpuOutOfMemory;
        case 35:
        case 100:
        case 101:
        case 209:
        case 218:
        case 221:
        case 222:
        case 223:
        case 803:
        case 804: return FailureClass::Incompatible;
        case 700:
        case 702:
        case 714:
        case 715:
        case 716:
        case 717:
        case 718:
        case 719: return FailureClass::FatalDevice;
        default: return FailureClass::Other;
    }
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The unsigned number directly after the first "of size ", or 0 when there is none or it does not
// fit in 64 bits.
uint64_t RequestedAllocationSize(std::string_view lowered) {
    // The text must already be lowercase. For example "failed to allocate memory of size 1024"
    // gives 1024; the offset 8 below is the length of the searched phrase.
    const size_t at = lowered.find("of size ");
    if (at == std::string_view::npos) return 0;
    uint64_t value = 0;
    size_t i = at + 8;
    if (i >= lowered.size() || lowered[i] < '0' || lowered[i] > '9') return 0;
    for (; i < lowered.size() && lowered[i] >= '0' && lowered[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(lowered[i] - '0');
        // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so
        // far, a next digit of 5 still fits and gives the 64-bit maximum, while a 6 returns 0.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Status BaseStatus(FailureClass failureClass, std::string message) {
    // Classes other than the two below share the code InferenceFailed; the class passed along
    // keeps them apart for RecoveryForFailure.
    StatusCode code = StatusCode::InferenceFailed;
    if (failureClass == FailureClass::Cancelled) code = StatusCode::Cancelled;
    if (failureClass == FailureClass::GpuOutOfMemory) code = StatusCode::GpuOutOfMemory;
    return Status(code, std::move(message), failureClass);
}

}  // namespace

bool IsStickyCudaCode(int code) noexcept {
    return code == 700 || code == 702 || code == 709 || (code >= 714 && code <= 719);
}

FailureClass ClassifyFailure(const FailureEvidence& evidence) {
    const std::string lowered = detail::Lower(evidence.text);
    const std::optional<int32_t> cudaCode = LibraryFailureCode(lowered, "cuda");
    // Error names are searched only when no numeric CUDA code was found, so a number takes
    // precedence over a name in the same text.
    const std::optional<int32_t> named = cudaCode ? std::nullopt : NamedCudaErrorCode(lowered);
    const std::optional<int32_t> known = cudaCode ? cudaCode : named;

    // A sticky device fault or an unknown CUDA error outranks a termination: the stop request may
    // only be how the fault surfaced.
    if (!(known && (IsStickyCudaCode(*known) || *known == 999))) {
        // With terminated set, a text carrying code 2 ends here as Cancelled, but one carrying 700
        // goes on and becomes FatalDevice, and 999 becomes Other.
        if (evidence.terminated) return FailureClass::Cancelled;
        if (Contains(lowered, "exiting due to terminate flag")) return FailureClass::Cancelled;
    }
    if (cudaCode) return ClassOfCudaCode(*cudaCode);

    if (const auto cublas = LibraryFailureCode(lowered, "cublas")) {
        if (*cublas == 3) return FailureClass::GpuOutOfMemory;
        if (*cublas == 8) return FailureClass::Incompatible;
        return FailureClass::Other;
    }
    if (const auto cudnn = LibraryFailureCode(lowered, "cudnn")) {
        if (*cudnn == 4003) return FailureClass::HostOutOfMemory;
        if (*cudnn == 4004) return FailureClass::GpuOutOfMemory;
        if (*cudnn == 3005 || *cudnn == 3006 || *cudnn == 3007) return FailureClass::Incompatible;
        return FailureClass::Other;
    }
    // A CUDA error name decides only after the cuBLAS and cuDNN codes, since a numeric code from
    // either library is answered above.
    if (named) return ClassOfCudaCode(*named);

    // These specific phrases must precede the generic test below: "cuda out of memory" also
    // contains "out of memory" and would otherwise be judged by the backend and the free memory.
    if (Contains(lowered, "cudnn_status_alloc_failed") ||
        Contains(lowered, "cudnn_status_internal_error_device_allocation_failed") ||
        Contains(lowered, "cublas_status_alloc_failed") || Contains(lowered, "cuda out of memory")) {
        return FailureClass::GpuOutOfMemory;
    }
    if (Contains(lowered, "cudnn_status_internal_error_host_allocation_failed") || Contains(lowered, "bad_alloc") ||
        Contains(lowered, "bad allocation")) {
        return FailureClass::HostOutOfMemory;
    }
    if (!Contains(lowered, "failed to allocate memory") && !Contains(lowered, "out of memory")) {
        return FailureClass::Other;
    }

    // A generic allocation failure: which memory ran out depends on where the call ran.
    if (evidence.backend != ResolvedInferenceBackend::Cuda) return FailureClass::HostOutOfMemory;
    if (!evidence.session_creation) return FailureClass::GpuOutOfMemory;
    // While a session is being created either memory may have run out, and without a reading of
    // the free device memory the two cannot be told apart.
    if (!evidence.device_free_bytes) return FailureClass::Other;
    const uint64_t requested = RequestedAllocationSize(lowered);
    // If the device had room for the request plus the margin, host memory is blamed. With no
    // headroom, a request of 1 GiB needs 1.25 GiB: 2 GiB free gives HostOutOfMemory, 1 GiB free
    // gives GpuOutOfMemory. A request without a readable size counts as 0, so the margin alone
    // decides. The sum saturates at the 64-bit maximum instead of wrapping to a small need.
    const uint64_t margin = std::max(kMinimumAllocationMargin, evidence.safety_headroom_bytes);
    const uint64_t need = requested > std::numeric_limits<uint64_t>::max() - margin
                              ? std::numeric_limits<uint64_t>::max()
                              : requested + margin;
    return *evidence.device_free_bytes >= need ? FailureClass::HostOutOfMemory : FailureClass::GpuOutOfMemory;
}

Status ClassifiedInferenceFailure(std::string message, ResolvedInferenceBackend backend, bool terminated) {
    FailureEvidence evidence;
    evidence.text = message;
    evidence.backend = backend;
    evidence.terminated = terminated;
    // The evidence only views message, so the classification has to finish before message is moved
    // into the status.
    const FailureClass failureClass = ClassifyFailure(evidence);
    return BaseStatus(failureClass, std::move(message));
}

Status ConfirmedInferenceFailure(std::string message, ResolvedInferenceBackend backend, int device, bool terminated) {
    FailureEvidence evidence;
    evidence.text = message;
    evidence.backend = backend;
    evidence.terminated = terminated;
    const FailureClass observed = ClassifyFailure(evidence);
    if (backend != ResolvedInferenceBackend::Cuda) return BaseStatus(observed, std::move(message));
    // Once CUDA is poisoned, every later CUDA failure gets the poisoned message, whatever its own
    // text or class.
    if (CudaPoisoned()) {
        return Status(StatusCode::OptionalUnavailable, CudaPoisonedMessage(), FailureClass::FatalDevice);
    }
    const std::optional<int32_t> cudaCode = CudaFailureCode(message);
    // Cancelled, out-of-memory and incompatible failures say nothing about a broken context, so
    // they return without the context check.
    if (!(observed == FailureClass::FatalDevice || (observed == FailureClass::Other && cudaCode))) {
        return BaseStatus(observed, std::move(message));
    }

    int contextCode = 0;
    const Status health = CheckCudaContextHealth(device, contextCode);
    // A sticky context code confirms on its own; another nonzero code confirms only a failure that
    // already looked fatal. A call that failed with 999 is confirmed by a context reporting 700
    // but not by one reporting 999, while a call that failed with 700 is confirmed by either.
    const bool confirmed =
        health.ok() && (IsStickyCudaCode(contextCode) || (observed == FailureClass::FatalDevice && contextCode != 0));
    const std::string codeText = std::to_string(cudaCode.value_or(0));
    if (confirmed) {
        std::string reason =
            "cuda_code=" + codeText + " context_check=" + std::to_string(contextCode) + " message=" + message;
        // Built before reason is moved away, and written only by the call that actually set the
        // poison.
        const std::string line = "cuda poisoned for process reason=" + reason;
        if (PoisonCudaForProcess(std::move(reason))) WriteRuntimeDiagnosticLine(line);
        return Status(StatusCode::OptionalUnavailable, CudaPoisonedMessage(), FailureClass::FatalDevice);
    }

    WriteRuntimeDiagnosticLine("cuda failure not confirmed sticky device=" + std::to_string(device) +
                               " cuda_code=" + codeText +
                               " context_check=" + (health.ok() ? std::to_string(contextCode) : health.message));
    // Reached with terminated set when a fault code outranked the stop request in ClassifyFailure.
    // As the context did not confirm the fault, the stop request counts again.
    if (terminated) return Status(StatusCode::Cancelled, std::move(message), FailureClass::Cancelled);
    // Unconfirmed, a fatal-looking error must not poison anything downstream.
    const FailureClass lowered = observed == FailureClass::FatalDevice ? FailureClass::Other : observed;
    return Status(StatusCode::InferenceFailed, std::move(message), lowered);
}

FailureRecovery RecoveryForFailure(FailureClass failureClass) noexcept {
    switch (failureClass) {
        case FailureClass::Cancelled: return FailureRecovery::None;
        case FailureClass::FatalDevice: return FailureRecovery::Poison;
        case FailureClass::Incompatible:
        case FailureClass::IntegrityOrConfiguration: return FailureRecovery::Permanent;
        case FailureClass::Unclassified:
        case FailureClass::GpuOutOfMemory:
        case FailureClass::HostOutOfMemory:
        case FailureClass::Other: return FailureRecovery::Retryable;
    }
    return FailureRecovery::Retryable;
}

FailureRecovery RecoveryForFailure(const Status& status) noexcept {
    // The code is tested first because a status can say Cancelled while its class says something
    // else.
    if (status.code == StatusCode::Cancelled) return FailureRecovery::None;
    return RecoveryForFailure(status.failureClass);
}

const char* ToString(FailureClass value) noexcept { return FailureClassName(value); }

const char* ToString(FailureRecovery value) noexcept {
    switch (value) {
        case FailureRecovery::None: return "none";
        case FailureRecovery::Retryable: return "retryable";
        case FailureRecovery::Permanent: return "permanent";
        case FailureRecovery::Poison: return "poison";
    }
    return "invalid";
}

}  // namespace velmora::inference
