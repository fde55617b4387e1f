#pragma once

// When ONNX Runtime fails, the evidence is the text of an exception plus what the caller knows
// about the call. This turns that evidence into a FailureClass, maps classes to the recovery the
// runtime layer applies, and decides whether a fatal-looking CUDA error really left the device
// unusable; only a confirmed sticky fault poisons CUDA for the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

enum class FailureRecovery : uint8_t {
    None = 0,
    Retryable = 1,
    Permanent = 2,
    Poison = 3,
};

struct FailureEvidence {
    std::string_view text;  // the failure text (an exception's message)
    ResolvedInferenceBackend backend = ResolvedInferenceBackend::Cpu;
    bool terminated = false;                    // the inference watcher terminated the call
    bool session_creation = false;              // a generic allocation failure may then concern host memory
    std::optional<uint64_t> device_free_bytes;  // free device memory observed at the failure
    uint64_t safety_headroom_bytes = 0;
};

FailureClass ClassifyFailure(const FailureEvidence& evidence);

// Code 1 for cancelled, 9 for gpu-out-of-memory, 10 otherwise; no CUDA confirmation.
Status ClassifiedInferenceFailure(std::string message, ResolvedInferenceBackend backend, bool terminated);

// The status of a failed inference call, with CUDA confirmation: a confirmed sticky device fault
// poisons CUDA and returns code 8 with the poisoned message; an unconfirmed one is never
// reported as fatal-device.
Status ConfirmedInferenceFailure(std::string message, ResolvedInferenceBackend backend, int device, bool terminated);

FailureRecovery RecoveryForFailure(FailureClass failureClass) noexcept;
// None for a cancelled status (code 1) whatever its class, else the recovery of its class.
FailureRecovery RecoveryForFailure(const Status& status) noexcept;

// 700, 702, 709 and 714 to 719: errors that leave a CUDA context unusable.
bool IsStickyCudaCode(int code) noexcept;

const char* ToString(FailureClass value) noexcept;
const char* ToString(FailureRecovery value) noexcept;

}  // namespace velmora::inference
