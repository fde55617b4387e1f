#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velmora {

// Result codes shared by every fallible operation. Code 2 is not used.
enum class StatusCode : int32_t {
    Ok = 0,
    Cancelled = 1,            // cancelled or superseded
    InvalidLayout = 3,        // invalid buffer layout or geometry
    NoFrame = 4,              // the host supplied no frame
    NoFace = 5,               // no face found or empty detection region
    ModelUnavailable = 6,     // model or session unavailable, including failed integrity checks
    InvalidArgument = 7,      // invalid argument or setting
    OptionalUnavailable = 8,  // optional component unavailable
    GpuOutOfMemory = 9,
    InferenceFailed = 10,
    Internal = 11,
    OutOfMemory = 12,
};

// One byte; the numeric values are stable and appear in records and log lines.
enum class FailureClass : uint8_t {
    Unclassified = 0,
    Cancelled = 1,
    GpuOutOfMemory = 2,
    HostOutOfMemory = 3,
    FatalDevice = 4,
    Incompatible = 5,
    IntegrityOrConfiguration = 6,
    Other = 7,
};

// Text name used in log lines ("unclassified", "gpu-out-of-memory", ...); "invalid" out of range.
const char* FailureClassName(FailureClass value) noexcept;

struct [[nodiscard]] Status {
    StatusCode code = StatusCode::Ok;
    std::string message;
    FailureClass failureClass = FailureClass::Unclassified;

    Status() = default;
    Status(StatusCode c, std::string m, FailureClass f = FailureClass::Unclassified)
        : code(c), message(std::move(m)), failureClass(f) {}

    bool ok() const noexcept { return code == StatusCode::Ok; }
    int32_t codeValue() const noexcept { return static_cast<int32_t>(code); }

    static Status Success() { return Status(); }
    static Status Error(StatusCode c, std::string m, FailureClass f = FailureClass::Unclassified) {
        return Status(c, std::move(m), f);
    }
};

inline StatusCode StatusCodeFromInt(int32_t value) noexcept { return static_cast<StatusCode>(value); }

}  // namespace velmora
