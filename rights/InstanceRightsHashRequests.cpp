// Submitting source-hash requests to the hashing service, and invalidating the ones pending when the
// source changes.

#include "rights/InstanceRights.h"

#include <limits>
#include <utility>

namespace velmora::rights {

void InstanceRights::InvalidateRightsHashRequests(uint64_t source_generation) noexcept {
    try {
        std::lock_guard<std::mutex> lock(hash_request_mutex_);
        RightsHashRequestState& state = hash_requests_;
        if (state.last_hash_request_number != std::numeric_limits<uint64_t>::max()) {
            ++state.last_hash_request_number;
            hash_manager_.InvalidateClient(hash_client_, state.last_hash_request_number, source_generation);
        }
        state.pending_hash_request_number = 0;
        state.pending_hash_request_generation = 0;
        state.pending_hash_request_locator.clear();
        state.last_resolution_noted = false;
        state.last_resolution_failed = false;
        state.last_resolution_generation = 0;
        state.last_resolution_locator.clear();
        if (hash_client_) hash_client_->clear_completion();
    } catch (...) {
    }
}

bool InstanceRights::SubmitRightsHashRequest(RightsHashPurpose purpose, const std::filesystem::path& source_path,
                                             std::string locator, std::string receipt, bool checkbox,
                                             uint64_t accepted_at_unix_seconds) noexcept {
    if (!hash_client_ || source_path.empty() || locator.empty()) return false;
    try {
        const uint64_t generation = CurrentSourceGeneration();
        std::lock_guard<std::mutex> lock(hash_request_mutex_);
        RightsHashRequestState& state = hash_requests_;
        if (state.pending_hash_request_number != 0 && state.pending_hash_request_generation == generation &&
            state.pending_hash_request_locator == locator && state.pending_hash_request_purpose == purpose) {
            return true;  // the same request is already pending
        }
        if (state.last_hash_request_number == std::numeric_limits<uint64_t>::max()) return false;
        const uint64_t number = ++state.last_hash_request_number;

        RightsHashRequest request;
        request.purpose = purpose;
        request.request_number = number;
        request.source_generation = generation;
        request.source_path = source_path;
        request.locator = locator;
        request.receipt = std::move(receipt);
        request.checkbox = checkbox;
        request.accepted_at_unix_seconds = accepted_at_unix_seconds;
        if (!hash_manager_.Submit(hash_client_, std::move(request))) return false;

        state.pending_hash_request_number = number;
        state.pending_hash_request_generation = generation;
        state.pending_hash_request_locator = std::move(locator);
        state.pending_hash_request_purpose = purpose;
        state.last_resolution_noted = false;
        state.last_resolution_failed = false;
        state.last_resolution_generation = 0;
        state.last_resolution_locator.clear();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::rights
