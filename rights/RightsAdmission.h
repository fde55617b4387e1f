#pragma once

// The rights admission an effect instance hands to its renderer: an immutable snapshot saying
// whether renders of one source generation may alter the image. The instance publishes a newly
// allocated snapshot into the renderer's slot on the UI thread; render threads load the slot with
// one atomic load and compare its generation with the renderer's source generation counter, so
// they never touch a parameter, a file or an instance lock.
//
// The renderer owns the two objects and names them `rights_admission` and `source_generation`:
//
//     std::shared_ptr<const velmora::rights::RightsAdmissionSnapshot> rights_admission;
//     std::atomic<uint64_t> source_generation{0};
//
// Every access to the slot goes through the functions below (standard atomic shared-pointer
// operations: loads acquire, stores release; the previous snapshot is released outside the slot).
// The source generation is not the "rights_epoch" parameter, which only makes the host render again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::rights {

struct RightsAdmissionSnapshot {
    bool approved = false;           // rendering may alter the image
    uint64_t source_generation = 0;  // the source generation this admission was evaluated for
    std::string receipt;             // the approved receipt; empty when not approved
    std::string source_identity;     // the media identity approved; empty for an instance approval
    std::string source_locator;      // the locator of the approved source; empty when not approved
};

using RightsAdmissionPointer = std::shared_ptr<const RightsAdmissionSnapshot>;

// The renderer's slot and counter as the instance publishes into them.
struct RightsAdmissionChannel {
    RightsAdmissionPointer* slot = nullptr;
    std::atomic<uint64_t>* source_generation = nullptr;
};

RightsAdmissionPointer LoadRightsAdmission(const RightsAdmissionPointer& slot) noexcept;
// Installs `value` and hands back the previous snapshot for the caller to release.
RightsAdmissionPointer ExchangeRightsAdmission(RightsAdmissionPointer& slot, RightsAdmissionPointer value) noexcept;

// The one admission test every reader applies: a snapshot, approved, for this generation.
inline bool AdmissionApprovedFor(const RightsAdmissionSnapshot* snapshot, uint64_t current_generation) noexcept {
    return snapshot != nullptr && snapshot->approved && snapshot->source_generation == current_generation;
}
// Loads the slot and the counter; safe on any thread.
bool RightsAdmissionApprovedForCurrentSource(const RightsAdmissionPointer& slot,
                                             const std::atomic<uint64_t>& source_generation) noexcept;

// Publishes a new snapshot under `admission_mutex`, which serialises publications. A snapshot
// for a generation other than the current one becomes a not-approved snapshot for the current
// generation. Returns true when an approved admission was withdrawn or replaced by a different
// one. When anything fails the slot is emptied, which every reader treats as not approved.
bool PublishRightsAdmission(std::mutex& admission_mutex, const RightsAdmissionChannel& channel, bool approved,
                            uint64_t source_generation, std::string receipt, std::string source_identity,
                            std::string source_locator) noexcept;

}  // namespace velmora::rights
