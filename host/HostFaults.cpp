/*
 * Matches suite calls against injected faults and makes them fail on demand. CheckFault consults
 * the table set through SetActiveFaultTable; Check takes the first matching entry with calls left,
 * logs the call, then returns the status or throws. One mutex guards entries and log, while an
 * atomic flag lets calls skip the lock when nothing is injected.
 */
#include "host/HostFaultsInternal.h"

#include <stdexcept>

namespace velmora::host {

namespace {
std::atomic<FaultTable*> gActiveFaults{nullptr};
}  // namespace

void FaultTable::Inject(const std::string& function, SuiteFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(Entry{function, std::move(fault)});
    any_.store(true);
}

// Leaves triggered_ alone, so calls answered before a Clear still show up in Triggered.
void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    any_.store(false);
}

std::optional<OfxStatus> FaultTable::Check(const char* function, const char* detail) {
    if (!any_.load() || function == nullptr) {
        return std::nullopt;
    }
    bool throws = false;
    OfxStatus status = kOfxStatOK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* match = nullptr;
        for (Entry& entry : entries_) {
            if (entry.function == function && entry.fault.count != 0 &&
                (entry.fault.detail.empty() || (detail != nullptr && entry.fault.detail == detail))) {
                match = &entry;
                break;
            }
        }
        if (match == nullptr) {
            return std::nullopt;
        }
        // A negative count never runs down. A count of 2 answers two calls, reaches 0 and is then
        // passed over, so a later matching entry can take its turn.
        if (match->fault.count > 0) {
            --match->fault.count;
        }
        triggered_.push_back(detail == nullptr ? std::string(function) : std::string(function) + ":" + detail);
        throws = match->fault.throws;
        status = match->fault.status;
    }
    if (throws) {
        throw std::runtime_error(std::string("injected host failure in ") + function);
    }
    return status;
}

std::vector<std::string> FaultTable::Triggered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return triggered_;
}

FaultTable* ActiveFaultTable() noexcept { return gActiveFaults.load(); }

void SetActiveFaultTable(FaultTable* table) noexcept { gActiveFaults.store(table); }

}  // namespace velmora::host
