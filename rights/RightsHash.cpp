/*
 * Keeps one current pair of request number and source generation per mailbox and holds a
 * completion only if it carries that pair. The pair test and the change of the slot happen under
 * one mutex, so a newer request cannot come between them and find an old answer stored after its
 * own reset.
 */
#include "rights/RightsHash.h"

#include <utility>

namespace velmora::rights {

bool RightsHashClientState::MarkCurrent(uint64_t request_number, uint64_t source_generation) noexcept {
    if (request_number == 0) return false;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        // Equal numbers are refused too: with 7 current, 7 or 6 returns false and leaves the held
        // completion in place, while 8 takes over and drops it.
        if (request_number <= current_request_number_) return false;
        current_request_number_ = request_number;
        current_source_generation_ = source_generation;
        latest_completion_.store(nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

bool RightsHashClientState::IsCurrent(uint64_t request_number, uint64_t source_generation) const noexcept {
    if (request_number == 0) return false;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_number == current_request_number_ && source_generation == current_source_generation_;
    } catch (...) {
        return false;
    }
}

void RightsHashClientState::PublishIfCurrent(std::shared_ptr<const RightsHashCompletion> completion) noexcept {
    if (!completion || completion->request_number == 0) return;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completion->request_number == current_request_number_ &&
            completion->source_generation == current_source_generation_) {
            latest_completion_.store(std::move(completion));
        }
    } catch (...) {
    }
}

std::shared_ptr<const RightsHashCompletion> RightsHashClientState::completion() const noexcept {
    return latest_completion_.load();
}

void RightsHashClientState::clear_completion() noexcept { latest_completion_.store(nullptr); }

}  // namespace velmora::rights
