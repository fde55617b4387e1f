// Staging a recorded decision until the host has stored the project's parameters, and checking at
// the host's sync that the parameters still hold what was staged.

#include "rights/InstanceRights.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "rights/InstanceRightsLogTextInternal.h"

namespace velmora::rights {

namespace {

using instance_log::Bool;
using instance_log::Text;

}  // namespace

bool InstanceRights::StageRightsPersistence(uint64_t source_generation, std::string_view claim_scope,
                                            int32_t decision) noexcept {
    try {
        if (decision != kRightsDecisionCertified && decision != kRightsDecisionDeclined) {
            Log("rights persistence stage rejected reason=decision");
            return false;
        }
        if (source_generation != CurrentSourceGeneration()) {
            Log("rights persistence stage rejected reason=generation");
            return false;
        }
        const StoredRightsState read = ReadStoredRightsState(host_);
        PendingRightsPersistence record;
        record.source_generation = source_generation;
        record.claim_scope = std::string(claim_scope);
        record.receipt = read.receipt;
        record.source_identity = read.source_identity;
        record.source_locator = read.source_locator;
        record.instance_identity = read.instance_identity;
        record.dismissal_binding = read.dismissal_binding;
        record.decision = read.decision;

        const bool approved_now = rightsCertificationApproved();
        const bool dismissal_matches = decision == kRightsDecisionDeclined && RightsDismissalMatchesCurrentSource();
        const StagedReadbackCheck check = CheckStagedReadback(read, decision, claim_scope, claimed_instance_identity_,
                                                              approved_now, dismissal_matches);
        if (!check.accepted || CurrentSourceGeneration() != source_generation) {
            Log("rights persistence stage rejected reason=readback decision=" + std::to_string(read.decision) +
                " expected_decision=" + std::to_string(decision) + " instance_match=" + Bool(check.instance_match) +
                " locator_match=" + Bool(check.locator_match));
            return false;
        }

        uint64_t revision = 0;
        std::optional<PendingRightsPersistence> replaced;  // released after unlocking
        {
            std::lock_guard<std::mutex> lock(persistence_mutex_);
            revision = TakeRightsPersistenceRevision(next_persistence_revision_);
            record.revision = revision;
            replaced = std::exchange(pending_persistence_, std::move(record));
        }
        host_.RequestParamSetSync();
        Log("rights persistence staged revision=" + std::to_string(revision) + " decision=" + std::to_string(decision) +
            " source_generation=" + std::to_string(source_generation));
        return true;
    } catch (...) {
        Log("rights persistence stage rejected reason=exception");
        return false;
    }
}

void InstanceRights::DiscardPendingRightsPersistence(std::string_view reason) noexcept {
    try {
        std::optional<PendingRightsPersistence> dropped;
        {
            std::lock_guard<std::mutex> lock(persistence_mutex_);
            dropped.swap(pending_persistence_);
        }
        if (!dropped) return;
        Log("rights persistence discarded revision=" + std::to_string(dropped->revision) + " reason=" + Text(reason));
    } catch (...) {
    }
}

void InstanceRights::DropPendingPersistenceIfRevision(uint64_t revision) noexcept {
    std::optional<PendingRightsPersistence> dropped;  // released after unlocking
    try {
        std::lock_guard<std::mutex> lock(persistence_mutex_);
        if (pending_persistence_ && pending_persistence_->revision == revision) dropped.swap(pending_persistence_);
    } catch (...) {
    }
}

std::optional<PendingRightsPersistence> InstanceRights::pending_persistence() const {
    std::lock_guard<std::mutex> lock(persistence_mutex_);
    return pending_persistence_;
}

bool InstanceRights::FlushPendingRightsPersistence() noexcept {
    std::optional<PendingRightsPersistence> record;
    try {
        std::lock_guard<std::mutex> lock(persistence_mutex_);
        record = pending_persistence_;
    } catch (...) {
        return false;
    }
    if (!record) return true;

    try {
        const std::string bound = bound_claim_scope();
        const uint64_t current = CurrentSourceGeneration();
        const bool same_source =
            current == record->source_generation && (record->claim_scope.empty() || record->claim_scope == bound) &&
            !record->instance_identity.empty() && record->instance_identity == claimed_instance_identity_;
        if (!same_source) {
            PublishRightsAdmission(false, current, {}, {}, {});
            DropPendingPersistenceIfRevision(record->revision);
            Log("rights persistence sync rejected reason=source-mismatch revision=" + std::to_string(record->revision) +
                " source_generation=" + std::to_string(record->source_generation));
            return false;
        }

        const StoredRightsState read = ReadStoredRightsState(host_);
        if (read == record->stored()) {
            DropPendingPersistenceIfRevision(record->revision);
            Log("rights persistence sync confirmed revision=" + std::to_string(record->revision) + " decision=" +
                std::to_string(record->decision) + " source_generation=" + std::to_string(record->source_generation));
            return true;
        }

        // An undo, a redo or another edit changed the project after staging: the parameters
        // stand as they are, and the admission only while they still hold the approved receipt.
        const RightsAdmissionPointer admission = CurrentAdmission();
        const bool keep = AdmissionApprovedFor(admission.get(), CurrentSourceGeneration()) &&
                          read.decision == kRightsDecisionCertified && read.receipt == admission->receipt;
        if (!keep) PublishRightsAdmission(false, CurrentSourceGeneration(), {}, {}, {});
        DropPendingPersistenceIfRevision(record->revision);
        Log("rights persistence sync superseded reason=parameter-state-changed revision=" +
            std::to_string(record->revision) + " decision=" + std::to_string(read.decision) +
            " source_generation=" + std::to_string(record->source_generation));
        return true;
    } catch (...) {
        PublishRightsAdmission(false, CurrentSourceGeneration(), {}, {}, {});
        DropPendingPersistenceIfRevision(record->revision);
        try {
            Log("rights persistence sync rejected reason=exception revision=" + std::to_string(record->revision));
        } catch (...) {
        }
        return false;
    }
}

void InstanceRights::SyncPrivateData() {
    if (!FlushPendingRightsPersistence()) throw std::runtime_error(Text(kRightsSyncFailureMessage));
}

}  // namespace velmora::rights
