#pragma once

// Failures a test makes the host's suites report. A fault names a suite function ("propSetString",
// "setPersistentMessage", "progressUpdate", "RequestDialog", "fetchSuite", ...) and optionally a
// detail it must match (the property, parameter, clip or suite name the call is about); it either
// returns a status or throws from inside the suite call.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ofx/OfxApi.h"

namespace velmora::host {

struct SuiteFault {
    OfxStatus status = kOfxStatFailed;
    bool throws = false;  // throw std::runtime_error instead of returning the status
    std::string detail;   // empty matches every call of the function
    int count = -1;       // how many calls it affects; -1 for all

    static SuiteFault Status(OfxStatus status, std::string detail = std::string()) {
        SuiteFault fault;
        fault.status = status;
        fault.detail = std::move(detail);
        return fault;
    }
    static SuiteFault Throw(std::string detail = std::string()) {
        SuiteFault fault;
        fault.throws = true;
        fault.detail = std::move(detail);
        return fault;
    }
};

class FaultTable {
public:
    void Inject(const std::string& function, SuiteFault fault);
    void Clear();
    // The status a matching fault imposes, or nothing. Throws for a throwing fault.
    std::optional<OfxStatus> Check(const char* function, const char* detail);
    // Calls that a fault answered, in order, as "function" or "function:detail".
    std::vector<std::string> Triggered() const;

private:
    struct Entry {
        std::string function;
        SuiteFault fault;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> triggered_;
    std::atomic<bool> any_{false};
};

// The fault table of the host that currently serves the suites (null when none).
FaultTable* ActiveFaultTable() noexcept;
void SetActiveFaultTable(FaultTable* table) noexcept;

// Shorthand for the suite functions: the imposed status, or nothing.
inline std::optional<OfxStatus> CheckFault(const char* function, const char* detail = nullptr) {
    FaultTable* table = ActiveFaultTable();
    return table == nullptr ? std::nullopt : table->Check(function, detail);
}

}  // namespace velmora::host
