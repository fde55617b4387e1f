/*
 * Swaps freshly built admission snapshots into a shared slot and tests them against a generation
 * counter. A publication builds its snapshot before taking the mutex, then rechecks the counter,
 * compares with the slot and exchanges while holding it. Readers skip the mutex: their acquire
 * load pairs with the release half of the exchange, so a snapshot's fields are complete when seen.
 */
#include "rights/RightsAdmission.h"

#include <utility>

namespace velmora::rights {

RightsAdmissionPointer LoadRightsAdmission(const RightsAdmissionPointer& slot) noexcept {
    return std::atomic_load_explicit(&slot, std::memory_order_acquire);
}

RightsAdmissionPointer ExchangeRightsAdmission(RightsAdmissionPointer& slot, RightsAdmissionPointer value) noexcept {
    return std::atomic_exchange_explicit(&slot, std::move(value), std::memory_order_acq_rel);
}

bool RightsAdmissionApprovedForCurrentSource(const RightsAdmissionPointer& slot,
                                             const std::atomic<uint64_t>& source_generation) noexcept {
    // The local pointer keeps the snapshot alive through the test even if a publication replaces
    // it meanwhile.
    const RightsAdmissionPointer snapshot = LoadRightsAdmission(slot);
    return AdmissionApprovedFor(snapshot.get(), source_generation.load(std::memory_order_acquire));
}

bool PublishRightsAdmission(std::mutex& admission_mutex, const RightsAdmissionChannel& channel, bool approved,
                            uint64_t source_generation, std::string receipt, std::string source_identity,
                            std::string source_locator) noexcept {
    if (channel.slot == nullptr || channel.source_generation == nullptr) return false;
    RightsAdmissionPointer previous;  // released after the mutex, outside the slot
    bool changed = false;
    try {
        auto snapshot = std::make_shared<RightsAdmissionSnapshot>();
        snapshot->approved = approved;
        snapshot->source_generation = source_generation;
        snapshot->receipt = std::move(receipt);
        snapshot->source_identity = std::move(source_identity);
        snapshot->source_locator = std::move(source_locator);

        std::lock_guard<std::mutex> lock(admission_mutex);
        const uint64_t current = channel.source_generation->load(std::memory_order_acquire);
        // The source moved on during evaluation: an approval made for 7 while the counter says 8
        // is stored as a refusal for 8.
        if (current != snapshot->source_generation) {
            snapshot->approved = false;
            snapshot->source_generation = current;
            snapshot->receipt.clear();
            snapshot->source_identity.clear();
            snapshot->source_locator.clear();
        }
        const RightsAdmissionPointer loaded = LoadRightsAdmission(*channel.slot);
        // Only the loss or change of an approval counts; going from not approved to approved
        // returns false.
        if (loaded && loaded->approved) {
            changed = !(snapshot->approved && snapshot->source_generation == loaded->source_generation &&
                        snapshot->receipt == loaded->receipt && snapshot->source_identity == loaded->source_identity &&
                        snapshot->source_locator == loaded->source_locator);
        }
        previous = ExchangeRightsAdmission(*channel.slot, std::move(snapshot));
        return changed;
    } catch (...) {
    }
    // Allocation or locking failed: deny rendering by emptying the slot.
    try {
        std::lock_guard<std::mutex> lock(admission_mutex);
        const RightsAdmissionPointer loaded = LoadRightsAdmission(*channel.slot);
        changed = loaded && loaded->approved;
        previous = ExchangeRightsAdmission(*channel.slot, nullptr);
    } catch (...) {
        // Even without the mutex the atomic exchange can empty the slot, and a null pointer needs
        // no allocation.
        previous = ExchangeRightsAdmission(*channel.slot, nullptr);
    }
    return changed;
}

}  // namespace velmora::rights
