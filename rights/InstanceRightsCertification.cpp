// The certification state of the current source: restoring it at construction, synchronising the
// status and the admission with the stored parameters, recording a certification or a decline, and
// invalidating it when the source changes.

#include "rights/InstanceRights.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "rights/InstanceRightsLogTextInternal.h"
#include "rights/RightsIdentityClaims.h"
#include "rights/SourceIdentityInternal.h"

namespace velmora::rights {

namespace {

using instance_log::Bool;
using instance_log::Text;

// A commit failure whose message the status text shows.
class CommitError : public std::runtime_error {
public:
    explicit CommitError(const char* message) : std::runtime_error(message) {}
};

}  // namespace

// The identity is restored first because the synchronisation compares the stored instance identity
// with claimed_instance_identity_. Passing false publishes the admission without writing
// parameters or advancing the epoch. Eligibility for the automatic prompt comes last, since it
// depends on the admission just published.
void InstanceRights::RestoreRightsStateAtConstruction() noexcept {
    RightsSourceResolutionScope scope(*this);
    RestoreRightsInstanceIdentity();
    SynchronizeRightsCertificationState(false);
    automatic_prompt_eligible_ = !rightsCertificationApproved() && !RightsDismissalMatchesCurrentSource();
}

// Derives the admission anew from the stored parameters, so a stored decision alone never
// approves: the receipt must also pass the gate for the source as it is now. With update_ui false
// only the admission is published; with true the epoch, the Yes button, a stale decline and the
// status text are brought in line as well.
void InstanceRights::SynchronizeRightsCertificationState(bool update_ui) noexcept {
    // Declared outside the try so that the handler can still name the generation when it withdraws
    // the admission.
    uint64_t generation = 0;
    try {
        generation = CurrentSourceGeneration();
        // A refresh that throws lands in the handler below, so without a snapshot the source ends
        // up unapproved.
        if (!release_attachment_snapshot()) RefreshReleaseAttachmentSnapshotOrThrow();

        const std::string receipt = host_.ReadText(RightsTextParameter::Receipt);
        const std::string stored_identity = host_.ReadText(RightsTextParameter::SourceIdentity);
        const std::string stored_locator = host_.ReadText(RightsTextParameter::SourceLocator);
        const std::string instance_identity = host_.ReadText(RightsTextParameter::InstanceIdentity);
        const int32_t decision = host_.ReadInt(RightsIntParameter::Decision);
        const std::string claim_scope = CurrentRightsFallbackClaimScope();
        const std::string host_locator = CurrentHostSourceLocator();

        // A media identity counts only while the file is provably the one the hashing worker
        // verified in this generation.
        std::string media_identity;
        std::string verified_stamp;
        {
            std::lock_guard<std::mutex> lock(rights_state_mutex_);
            // All of these must agree under one lock. For example, an identity verified in
            // generation 5 stops counting once the generation is 6, even if the locator and the
            // stored identity are unchanged.
            if (!host_locator.empty() && host_locator == stored_locator && stored_identity == verified_.identity &&
                host_locator == verified_.locator && generation == verified_.source_generation) {
                media_identity = stored_identity;
                verified_stamp = verified_.reuse_stamp;
            }
        }
        // An empty stamp counts as no proof, and a stamp that differs from the one kept with the
        // verification drops the identity. The host is asked for the current stamp only after the
        // mutex has been released.
        if (!media_identity.empty() && (verified_stamp.empty() || CurrentHostSourceReuseStamp() != verified_stamp)) {
            media_identity.clear();
        }

        std::string instance;
        // The instance identity stands in only when the host reports no source locator. A media
        // identity needs a non-empty host locator, so at most one of the two reaches the gate.
        if (host_locator.empty() && claim_scope == stored_locator && instance_identity == claimed_instance_identity_) {
            instance = instance_identity;
        }

        const ApprovalGateResult gate = EvaluateApprovalGate({receipt, {media_identity, instance}});
        std::string locator;
        if (!media_identity.empty()) {
            locator = host_locator;
        } else if (!instance.empty()) {
            locator = stored_locator;
        }
        // Both halves are needed: a receipt that passes the gate does not approve while the stored
        // decision is a decline or none.
        const bool approved = gate.approved && decision == kRightsDecisionCertified;
        const bool changed = approved ? PublishRightsAdmission(true, generation, receipt, media_identity, locator)
                                      : PublishRightsAdmission(false, generation, {}, {}, {});
        // Callers that pass false compare the approval themselves where they need to, as
        // RefreshRightsUiFromHostChange does, so a flip seen there is not counted twice.
        if (changed && update_ui) AdvanceRightsEpoch();

        // The status follows the published admission rather than the local result. An approval
        // takes precedence over a decline when the text is chosen.
        const bool approved_now = rightsCertificationApproved();
        const bool dismissed = decision == kRightsDecisionDeclined && RightsDismissalMatchesCurrentSource();
        if (update_ui) {
            ParameterWrite write(*this);
            if (decision == kRightsDecisionDeclined && !dismissed) {
                // A decline made for another source no longer applies.
                host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionNone);
                host_.WriteText(RightsTextParameter::DismissalBinding, {});
            }
            host_.SetYesEnabled(false);
            host_.WriteText(RightsTextParameter::Status, Text(approved_now ? kRightsStatusCertified
                                                              : dismissed  ? kRightsStatusDeclined
                                                                           : kRightsStatusRequired));
        }
    } catch (...) {
        // Any failure ends unapproved. The visible variant also reports it in the status text,
        // with its own try because the host may refuse these writes too and the method must not
        // throw.
        if (update_ui) {
            RevokeRightsAdmission(generation);
            try {
                ParameterWrite write(*this);
                host_.SetYesEnabled(false);
                host_.WriteText(RightsTextParameter::Status, Text(kRightsStatusUnavailable));
            } catch (...) {
            }
        } else {
            PublishRightsAdmission(false, generation, {}, {}, {});
        }
    }
}

// Synchronises quietly, then compares the approval before and after to find out whether anything
// visible has to follow. The epoch advances and the overlays are redrawn only on a flip, so a host
// change that leaves the approval alone costs at most one status write.
void InstanceRights::RefreshRightsUiFromHostChange() noexcept {
    try {
        const bool before = rightsCertificationApproved();
        SynchronizeRightsCertificationState(false);
        const bool after = rightsCertificationApproved();
        const bool flipped = before != after;
        if (flipped) AdvanceRightsEpoch();

        const std::string_view desired = after                                   ? kRightsStatusCertified
                                         : RightsDismissalMatchesCurrentSource() ? kRightsStatusDeclined
                                                                                 : kRightsStatusRequired;
        const std::string current = host_.ReadText(RightsTextParameter::Status);
        // Transient and error texts of other operations stay unless the approval itself changed.
        const bool settled_text = current.empty() || current == kRightsStatusCertified ||
                                  current == kRightsStatusDeclined || current == kRightsStatusRequired;
        // With kRightsStatusRecording on show and no flip, the text stays; if the approval flips,
        // it is replaced whatever it was. An empty status counts as settled and is filled in.
        // Equal text is not written again.
        if (current != desired && (settled_text || flipped)) {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::Status, Text(desired));
        }
        if (flipped) {
            Log(std::string("rights host change refreshed approved=") + Bool(after));
            host_.RedrawOverlays();
        }
    } catch (...) {
    }
}

// Does nothing for a source that is already certified or declined. Otherwise the identity is made
// unique before synchronising, because the synchronisation judges the stored instance identity
// against the claimed one.
void InstanceRights::PrepareRightsCertificationForForegroundAction() noexcept {
    if (rightsCertificationApproved() || RightsDismissalMatchesCurrentSource()) return;
    EnsureUniqueRightsInstanceIdentity(false);
    SynchronizeRightsCertificationState(true);
}

// Called from the handlers of CommitRightsCertification, so it swallows its own failures. It only
// resets the controls and shows the reason; the admission was already revoked before the commit
// was tried.
void InstanceRights::ReportCommitFailure(std::string_view status) noexcept {
    try {
        ParameterWrite write(*this);
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
        host_.WriteText(RightsTextParameter::Status, Text(status));
    } catch (...) {
    }
}

// Certifies along one of two paths. With a host locator it only queues a hash request and returns
// true with *persistence_staged still false; without one it writes an instance receipt at once,
// synchronises and stages the persistence. A caller must therefore read both results: true alone
// does not mean that the source is approved yet.
bool InstanceRights::CommitRightsCertification(bool checkbox, uint64_t source_generation, std::string_view claim_scope,
                                               bool* persistence_staged) noexcept {
    if (persistence_staged != nullptr) *persistence_staged = false;
    // Rejected before anything is revoked, so an unticked box or an outdated generation leaves an
    // existing admission as it is.
    if (!checkbox || source_generation != CurrentSourceGeneration()) return false;
    // The old admission goes before the attempt, so every failure below ends uncertified instead
    // of falling back to the earlier approval.
    RevokeRightsAdmission(source_generation);
    try {
        std::string key = CurrentRightsFallbackClaimScope();
        const std::string host_locator = CurrentHostSourceLocator();
        std::filesystem::path media_path;
        const bool media_scope = !host_locator.empty();
        if (media_scope) {
            key = host_locator;
            media_path = FileSystemPathFromUtf8(CurrentHostSourceFilePath());
        }
        // The scope is what the user was asked about. It must equal the host locator for a media
        // source, or the fallback scope otherwise.
        if (claim_scope != key) throw CommitError("The source changed while certification was open.");
        // The generation is read again because the host was called since the first check.
        if (CurrentSourceGeneration() != source_generation) {
            throw CommitError("The source changed while certification was recorded.");
        }

        const auto since_epoch = host_.SystemClockNow().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        // The cast truncates towards zero, so 0.9 seconds after the epoch becomes 0 and is
        // refused. The test also keeps a negative count from turning into a huge unsigned time.
        if (seconds < 1) throw CommitError("The certification timestamp is unavailable.");
        const uint64_t accepted_at = static_cast<uint64_t>(seconds);

        if (media_scope) {
            if (!hash_manager_.initialized()) throw CommitError("The source certification service is unavailable.");
            // The acceptance time is fixed here and travels with the request, so it does not
            // depend on how long the hashing takes.
            if (!SubmitRightsHashRequest(RightsHashPurpose::PrepareApproval, media_path, key, {}, true, accepted_at)) {
                throw CommitError("The source certification could not be queued.");
            }
            if (!host_.QueueHashCompletionWakeup()) {
                // Without the wakeup the completion would not be announced, so the request just
                // submitted is withdrawn before the failure is reported.
                InvalidateRightsHashRequests(source_generation);
                throw CommitError("The source certification completion wakeup could not be queued.");
            }
            automatic_prompt_eligible_ = false;
            ParameterWrite write(*this);
            host_.WriteCheckbox(false);
            host_.SetYesEnabled(false);
            host_.WriteText(RightsTextParameter::Status, Text(kRightsStatusRecording));
            // The receipt is built and the certification finished when the completion arrives.
            return true;
        }

        // From here on the source has no host locator. Hash requests of this generation belong to
        // earlier attempts and are dropped before the instance receipt is written.
        InvalidateRightsHashRequests(source_generation);
        const std::string instance_identity = host_.ReadText(RightsTextParameter::InstanceIdentity);
        // The test for empty is needed because two empty identities would compare equal.
        if (instance_identity.empty() || instance_identity != claimed_instance_identity_) {
            throw CommitError("The instance certification identity is unavailable.");
        }
        std::string receipt;
        // The media identity is left empty and the instance identity filled, the same pair that
        // SynchronizeRightsCertificationState passes to the gate for a source without a locator.
        if (BuildCertificationReceipt({true, accepted_at, {{}, instance_identity}}, receipt) != ReceiptStatus::Ok) {
            throw CommitError("The project certification receipt could not be created.");
        }
        ClearVerifiedSource();
        {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::SourceIdentity, {});
            // The key is the fallback claim scope here. The synchronisation compares it with the
            // current scope before it accepts the instance identity.
            host_.WriteText(RightsTextParameter::SourceLocator, key);
            host_.WriteText(RightsTextParameter::Receipt, receipt);
            host_.WriteText(RightsTextParameter::DismissalBinding, {});
            host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionCertified);
            host_.WriteCheckbox(false);
            host_.SetYesEnabled(false);
        }
        // The approval is not set directly but derived from the parameters just written, by the
        // same checks that run at construction. The write scope above has ended by then, as the
        // synchronisation opens its own.
        SynchronizeRightsCertificationState(true);
        if (!rightsCertificationApproved()) return false;  // the parameters stay as written

        // A certification that cannot be staged is taken back: the receipt, the source fields and
        // the decision are cleared, while the instance identity is kept.
        if (!StageRightsPersistence(source_generation, claim_scope, kRightsDecisionCertified)) {
            InvalidateRightsCertification(true, false);
            Log("rights approval record result=rejected reason=persistence-stage source_generation=" +
                std::to_string(source_generation));
            return false;
        }
        if (persistence_staged != nullptr) *persistence_staged = true;
        Log("rights approval record result=committed persistence_staged=true source_generation=" +
            std::to_string(source_generation));
        automatic_prompt_eligible_ = false;
        AdvanceRightsEpoch();
        RequestRightsRuntimePrewarm();
        host_.RedrawOverlays();
        // Besides CommitError this takes other standard exceptions, whose what() text is then
        // shown too. Joining the text may itself throw, in which case the fixed message is used.
        return true;
    } catch (const std::exception& error) {
        try {
            ReportCommitFailure(std::string(kRightsStatusNotRecordedPrefix) + error.what());
        } catch (...) {
            ReportCommitFailure(kRightsStatusNotRecorded);
        }
        return false;
    } catch (...) {
        ReportCommitFailure(kRightsStatusNotRecorded);
        return false;
    }
}

// A declined source counts as settled, so this is true only while no answer applies to the current
// source.
bool InstanceRights::Uncertified() const noexcept {
    return !rightsCertificationApproved() && !RightsDismissalMatchesCurrentSource();
}

// Clearing the pending request makes a dialog already queued for it fail in
// beginRightsCertificationDialog, which must find its own id there.
void InstanceRights::ResetAutomaticPromptAndArmedDialog() noexcept {
    pending_dialog_request.store(0);
    armed_automatic_trigger.store(0);
    automatic_trigger_result_ = kRightsPulseRetry;
    try {
        std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
        // A dialog on screen keeps its record; its delivery finds the source changed.
        if (!deferred_dialog_.presenting) deferred_dialog_.EmptyArmed();
    } catch (...) {
    }
}

// Withdraws the approval in memory first and then clears the parameters that could restore it.
// clear_decision also forgets the stored decision and its binding; new_identity is for a changed
// source, and makes the automatic prompt eligible again and renews the instance identity.
void InstanceRights::InvalidateRightsCertification(bool clear_decision, bool new_identity) noexcept {
    const uint64_t generation = CurrentSourceGeneration();
    DiscardPendingRightsPersistence("certification-invalidated");
    const bool changed = RevokeRightsAdmission(generation);
    InvalidateRightsHashRequests(generation);

    ResetAutomaticPromptAndArmedDialog();
    if (new_identity) {
        automatic_prompt_eligible_ = true;
        EnsureUniqueRightsInstanceIdentity(true);
    }
    // The first write the host refuses skips the rest of this block. The admission and the hash
    // requests have been dealt with above, so they do not depend on it.
    try {
        ParameterWrite write(*this);
        host_.WriteText(RightsTextParameter::Receipt, {});
        host_.WriteText(RightsTextParameter::SourceIdentity, {});
        host_.WriteText(RightsTextParameter::SourceLocator, {});
        if (clear_decision) {
            host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionNone);
            host_.WriteText(RightsTextParameter::DismissalBinding, {});
        }
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
        // Once per invalidation: through the revocation or here.
        if (!changed) AdvanceRightsEpoch();
        host_.WriteText(RightsTextParameter::Status, Text(kRightsStatusRequired));
    } catch (...) {
    }
    // The verification belongs to the certification just cleared, whatever the host refused.
    ClearVerifiedSource();
    try {
        host_.RedrawOverlays();
    } catch (...) {
    }
}

// Does nothing without an approval, so it has to follow the synchronisation that publishes one. A
// failure is swallowed and does not undo the certification.
void InstanceRights::RequestRightsRuntimePrewarm() noexcept {
    if (!rightsCertificationApproved()) return;
    try {
        host_.RequestRuntimePrewarm();
    } catch (...) {
    }
}

// Checks that the decline is for the current source, writes it, reads it back and then stages it.
// It returns true only if the staging succeeded. On a failed staging the declined parameters stay
// written, and RecordDeliveredDecision clears them.
bool InstanceRights::RecordRightsDecline(uint64_t source_generation, std::string_view claim_scope) noexcept {
    pending_dialog_request.store(0);
    if (source_generation != CurrentSourceGeneration()) {
        Log("rights decline rejected reason=generation");
        return false;
    }
    // The decline overtakes a certification of this generation that is still being hashed.
    InvalidateRightsHashRequests(source_generation);
    try {
        const std::string key = CurrentRightsSourceKey();
        const std::string binding = CurrentRightsDismissalBinding();
        const bool locator_match = claim_scope == key;
        // A non-empty scope must also produce the very binding that is about to be stored; an
        // empty scope matching an empty key needs only some binding. The generation is read again
        // after the source has been queried.
        const bool accepted = locator_match && !binding.empty() &&
                              (claim_scope.empty() || binding == RightsLocatorDismissalBinding(claim_scope)) &&
                              source_generation == CurrentSourceGeneration();
        if (!accepted) {
            // A decline that does not fit the source still withdraws the admission, but leaves the
            // stored parameters alone.
            RevokeRightsAdmission(source_generation);
            Log(std::string("rights decline rejected reason=source-binding locator_match=") + Bool(locator_match) +
                " binding_available=" + Bool(!binding.empty()));
            return false;
        }

        const bool changed = RevokeRightsAdmission(source_generation);
        automatic_prompt_eligible_ = false;
        ParameterWrite write(*this);
        host_.WriteText(RightsTextParameter::Receipt, {});
        host_.WriteText(RightsTextParameter::SourceIdentity, {});
        host_.WriteText(RightsTextParameter::SourceLocator, {});
        // The binding ties the decline to this source. When it no longer matches, the
        // synchronisation drops the decision and the source needs an answer again.
        host_.WriteText(RightsTextParameter::DismissalBinding, binding);
        host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionDeclined);
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
        // Once per decline, whether or not the revocation advanced it.
        if (!changed) AdvanceRightsEpoch();
        host_.WriteText(RightsTextParameter::Status, Text(kRightsStatusDeclined));
        ClearVerifiedSource();

        // The host's stored values are read back instead of assumed. A mismatch short-circuits the
        // staging, so a decline that did not take is not persisted.
        const int32_t read_decision = host_.ReadInt(RightsIntParameter::Decision);
        const std::string read_binding = host_.ReadText(RightsTextParameter::DismissalBinding);
        const bool dismissal_match = read_decision == kRightsDecisionDeclined && read_binding == binding &&
                                     RightsDismissalMatchesCurrentSource();
        const bool staged =
            dismissal_match && StageRightsPersistence(source_generation, claim_scope, kRightsDecisionDeclined);
        Log(std::string("rights decline record result=") + (staged ? "committed" : "rejected") +
            " readback_decision=" + std::to_string(read_decision) + " dismissal_match=" + Bool(dismissal_match) +
            " persistence_staged=" + Bool(staged) + " source_generation=" + std::to_string(source_generation));
        host_.RedrawOverlays();
        return staged;
    } catch (...) {
        RevokeRightsAdmission(source_generation);
        Log("rights decline rejected reason=exception");
        return false;
    }
}

}  // namespace velmora::rights
