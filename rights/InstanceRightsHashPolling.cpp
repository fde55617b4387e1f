// The instance's side of source hashing: which request is pending, whether its completion has
// arrived, and applying a consumed completion to the hidden rights parameters, the admission and
// the status text. All of it runs on the host's UI thread except the wake-up state, which only
// reads. The hash request mutex is never held while another lock is taken or the host is called.

#include "rights/InstanceRights.h"
#include "rights/InstanceRightsLogTextInternal.h"

#include "rights/RightsIdentityClaims.h"

#include <system_error>

namespace velmora::rights {

namespace {

constexpr auto kFailedResolutionRetry = std::chrono::seconds(30);
constexpr auto kFailedResolutionRetryWithoutStamp = std::chrono::seconds(600);

using instance_log::Bool;

struct PendingRequest {
    uint64_t number = 0;
    uint64_t generation = 0;
    std::string locator;
};

bool CompletionMatches(const RightsHashCompletion* completion, const PendingRequest& pending) {
    return completion != nullptr && completion->request_number == pending.number &&
           completion->source_generation == pending.generation && completion->locator == pending.locator;
}

}  // namespace

int InstanceRights::CurrentRightsHashWakeupState() const noexcept {
    try {
        PendingRequest pending;
        {
            std::lock_guard<std::mutex> lock(hash_request_mutex_);
            pending.number = hash_requests_.pending_hash_request_number;
            pending.generation = hash_requests_.pending_hash_request_generation;
            pending.locator = hash_requests_.pending_hash_request_locator;
        }
        if (pending.number == 0 || pending.locator.empty() || !hash_client_) return kRightsHashWakeupNone;
        const std::shared_ptr<const RightsHashCompletion> completion = hash_client_->completion();
        return CompletionMatches(completion.get(), pending) ? kRightsHashWakeupArrived : kRightsHashWakeupPending;
    } catch (...) {
        return kRightsHashWakeupPending;
    }
}

int InstanceRights::PollRightsHashCompletionOnUiThread(bool allow_commit) noexcept {
    if (!hash_client_) return kRightsPollNothingPending;
    PendingRequest pending;
    std::shared_ptr<const RightsHashCompletion> completion;
    try {
        completion = hash_client_->completion();
        std::lock_guard<std::mutex> lock(hash_request_mutex_);
        pending.number = hash_requests_.pending_hash_request_number;
        pending.generation = hash_requests_.pending_hash_request_generation;
        pending.locator = hash_requests_.pending_hash_request_locator;
    } catch (...) {
        return kRightsPollPending;
    }
    if (pending.number == 0) return kRightsPollNothingPending;
    if (!CompletionMatches(completion.get(), pending)) return kRightsPollPending;

    try {
        const uint64_t current = CurrentSourceGeneration();
        const std::string host_locator = CurrentHostSourceLocator();
        if (current != pending.generation || host_locator.empty() || host_locator != pending.locator) {
            // The source moved on while it was hashed; the invalidation discards the completion.
            InvalidateRightsHashRequests(current);
            RevokeRightsAdmission(current);
            AdvanceRightsEpoch();
            return kRightsPollFailed;
        }

        const RightsHashCompletion& done = *completion;
        bool adopt = false;
        if (done.purpose == RightsHashPurpose::PrepareApproval) {
            if (done.outcome == RightsHashOutcome::ApprovalPrepared) {
                // A fresh certification is recorded only inside the host edit block that completes it.
                if (!allow_commit) return kRightsPollPending;
                adopt = true;
            }
        } else {
            adopt = done.outcome == RightsHashOutcome::Approved;
        }

        {
            std::lock_guard<std::mutex> lock(hash_request_mutex_);
            RightsHashRequestState& state = hash_requests_;
            if (state.pending_hash_request_number != pending.number) return kRightsPollPending;
            state.pending_hash_request_number = 0;
            state.pending_hash_request_generation = 0;
            state.pending_hash_request_locator.clear();
        }
        hash_client_->clear_completion();

        return adopt ? AdoptHashCompletion(done, pending.generation) : RejectHashCompletion(done, pending.generation);
    } catch (...) {
        const uint64_t current = CurrentSourceGeneration();
        InvalidateRightsHashRequests(current);
        RevokeRightsAdmission(current);
        AdvanceRightsEpoch();
        return kRightsPollFailed;
    }
}

int InstanceRights::RejectHashCompletion(const RightsHashCompletion& completion, uint64_t generation) {
    const bool required = completion.outcome == RightsHashOutcome::CertificationRequired;
    Log(std::string("rights source resolution outcome=") + (required ? "certification-required" : "failed") +
        " ledger_status=" + ToString(completion.ledger_status) + " source_generation=" + std::to_string(generation));

    RevokeRightsAdmission(generation);
    ClearVerifiedSource();

    const std::string host_locator = CurrentHostSourceLocator();
    const bool failed = completion.outcome == RightsHashOutcome::Failed;
    auto retry_after = std::chrono::steady_clock::time_point::max();
    if (failed && completion.source_status == SourceLedgerStatus::Ok) {
        // The file itself was fine, so the failure may pass; look again after a while.
        retry_after = host_.SteadyClockNow() +
                      (completion.reuse_stamp.empty() ? kFailedResolutionRetryWithoutStamp : kFailedResolutionRetry);
    }
    {
        std::lock_guard<std::mutex> lock(hash_request_mutex_);
        RightsHashRequestState& state = hash_requests_;
        state.last_resolution_noted = true;
        state.last_resolution_failed = failed;
        state.last_resolution_generation = generation;
        state.last_resolution_locator = host_locator;
        state.last_resolution_retry_after = retry_after;
    }

    {
        ParameterWrite write(*this);
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
        if (required) {
            host_.WriteText(RightsTextParameter::Receipt, {});
            host_.WriteText(RightsTextParameter::SourceIdentity, {});
            host_.WriteText(RightsTextParameter::SourceLocator, {});
            host_.WriteText(RightsTextParameter::DismissalBinding, {});
            host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionNone);
            host_.WriteText(RightsTextParameter::Status, std::string(kRightsStatusRequired));
        } else {
            // The stored receipt and decision stay: the source may verify later.
            host_.WriteText(RightsTextParameter::Status, std::string(kRightsStatusVerificationFailed));
        }
    }
    AdvanceRightsEpoch();
    host_.RedrawOverlays();
    return required ? kRightsPollCertificationRequired : kRightsPollFailed;
}

int InstanceRights::AdoptHashCompletion(const RightsHashCompletion& completion, uint64_t generation) {
    EnsureUniqueRightsInstanceIdentity(false);

    if (!EvaluateApprovalGate({completion.receipt, {completion.media_identity, {}}}).approved) {
        RevokeRightsAdmission(generation);
        AdvanceRightsEpoch();
        return kRightsPollFailed;
    }
    if (completion.reuse_stamp.empty() || completion.reuse_stamp != CurrentHostSourceReuseStamp()) {
        // The file changed after it was hashed.
        Log("rights approval record result=rejected reason=source-changed source_generation=" +
            std::to_string(generation));
        RevokeRightsAdmission(generation);
        AdvanceRightsEpoch();
        return kRightsPollFailed;
    }

    const std::string host_locator = CurrentHostSourceLocator();
    SetVerifiedSource({completion.media_identity, host_locator, completion.reuse_stamp, generation});
    {
        ParameterWrite write(*this);
        host_.WriteText(RightsTextParameter::SourceIdentity, completion.media_identity);
        host_.WriteText(RightsTextParameter::SourceLocator, host_locator);
        host_.WriteText(RightsTextParameter::Receipt, completion.receipt);
        host_.WriteText(RightsTextParameter::DismissalBinding, {});
        host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionCertified);
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
    }
    SynchronizeRightsCertificationState(true);
    if (!rightsCertificationApproved()) {
        AdvanceRightsEpoch();
        return kRightsPollFailed;
    }

    if (!StageRightsPersistence(generation, host_locator, kRightsDecisionCertified)) {
        InvalidateRightsCertification(true, false);
        Log("rights approval record result=rejected reason=persistence-stage source_generation=" +
            std::to_string(generation));
        return kRightsPollFailed;
    }
    Log("rights approval record result=committed persistence_staged=true source_generation=" +
        std::to_string(generation) + " ledger_status=" + ToString(completion.ledger_status) + " ledger_persisted=" +
        Bool(completion.ledger_recorded) + " identity_reused=" + Bool(completion.identity_reused));
    set_automatic_prompt_eligible(false);
    AdvanceRightsEpoch();
    RequestRightsRuntimePrewarm();
    host_.RedrawOverlays();
    return kRightsPollApproved;
}

bool InstanceRights::TryAdoptLocalRightsLedgerReceipt() noexcept {
    switch (PollRightsHashCompletionOnUiThread(false)) {
        case kRightsPollNothingPending: break;
        case kRightsPollCertificationRequired: return false;
        default: return true;  // pending, just approved, or just failed: not the moment to prompt
    }
    try {
        const uint64_t generation = CurrentSourceGeneration();
        std::string locator = CurrentHostSourceLocator();
        if (locator.empty()) return false;
        const std::filesystem::path path = FileSystemPathFromUtf8(CurrentHostSourceFilePath());
        std::string receipt = host_.ReadText(RightsTextParameter::Receipt);

        if (receipt.empty()) {
            // Without a project receipt only the per-user ledger can know this source.
            std::error_code error;
            const std::filesystem::file_status status = std::filesystem::status(host_.UserRightsLedgerFile(), error);
            if (error || !std::filesystem::is_regular_file(status)) return false;
        }

        const auto now = host_.SteadyClockNow();
        {
            std::lock_guard<std::mutex> lock(hash_request_mutex_);
            const RightsHashRequestState& state = hash_requests_;
            if (state.last_resolution_noted && state.last_resolution_generation == generation &&
                state.last_resolution_locator == locator && now < state.last_resolution_retry_after) {
                // A remembered failure keeps the prompt away; a remembered "certification
                // required" lets it through.
                return state.last_resolution_failed;
            }
        }

        if (!SubmitRightsHashRequest(RightsHashPurpose::ResolveExisting, path, std::move(locator), std::move(receipt),
                                     false, 0)) {
            return false;
        }
    } catch (...) {
        return false;
    }
    WriteStatusIgnoringFailure(kRightsStatusVerifying);
    return true;
}

void InstanceRights::WriteStatusIgnoringFailure(std::string_view status) noexcept {
    try {
        ParameterWrite write(*this);
        host_.WriteText(RightsTextParameter::Status, std::string(status));
    } catch (...) {
    }
}

}  // namespace velmora::rights
