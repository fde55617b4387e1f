// The automatic certification prompt and the viewer banner's answers. The prompt is a chain of
// short steps on the main thread: a creation pulse arms a fresh value of "rights_auto_trigger"
// and writes it; the host's synchronous callback for that write applies an arrived hash
// completion, starts a ledger lookup or arms the automatic dialog, and leaves a result that tells
// the pulse's dispatcher whether to repeat. The trigger values are atomics because the callback
// and the nested event loop of a modal dialog run re-entrantly.

#include "rights/InstanceRights.h"
#include "rights/InstanceRightsLogTextInternal.h"

namespace velmora::rights {

namespace {

// Used for both the begin and the end call, so the two name the same block.
constexpr std::string_view kCompleteCertificationEditBlock = "Complete Velmora source certification";

using instance_log::Bool;

}  // namespace

// Changes no state: the page flag goes only into the log line, beside the eligibility as it
// stands, and the deferred=true text is fixed.
void InstanceRights::setRightsAutomaticCreationContext(bool edit_page) noexcept {
    Log(std::string("rights automatic creation context edit_page=") + Bool(edit_page) +
        " eligible=" + Bool(automatic_prompt_eligible_) + " deferred=true");
}

// A pending hash is answered before the pulse is tried, so repeated wakeups during a long
// verification add no log line. Other answers come unchanged from
// PulseRightsAutomaticTriggerIfNeeded.
int InstanceRights::deliverDeferredRightsAutomaticCreationPulse() noexcept {
    if (CurrentRightsHashWakeupState() == kRightsHashWakeupPending) return kRightsPulseVerificationPending;
    const int result = PulseRightsAutomaticTriggerIfNeeded();
    Log("rights automatic deferred creation wakeup=" + std::to_string(result));
    return result;
}

// Runs the gates, arms one value, writes it and reads the answer that
// HandleAutomaticTriggerChanged left in automatic_trigger_result_ during the write. Retry means a
// later pulse may succeed; NothingToDo means the present state gives no reason to prompt.
int InstanceRights::PulseRightsAutomaticTriggerIfNeeded() noexcept {
    const int wakeup = CurrentRightsHashWakeupState();
    if (wakeup == kRightsHashWakeupPending) return kRightsPulseVerificationPending;
    try {
        {
            // The lock ends with this block because the write further down re-enters this object,
            // and the callback may arm the deferred dialog record, which this non-recursive mutex
            // guards.
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            if (deferred_dialog_.token != 0 || deferred_dialog_.presenting) return kRightsPulseRetry;
        }
        if (dialog_open.load() || pending_dialog_request.load() != 0) return kRightsPulseRetry;

        // An arrived completion is applied whatever the dialog's chances.
        int result = kRightsPulseDone;
        if (wakeup != kRightsHashWakeupArrived && !host_.CanPresentAutomaticRightsCertificationDialog()) {
            result = kRightsPulseRetry;
        }
        // Checked after the presenter so that it overrides its answer: an approved source with no
        // presentable dialog gives NothingToDo, not Retry. An arrived completion also passes
        // without eligibility, since applying it needs no prompt.
        if (rightsCertificationApproved() || !host_.QualifiedRightsNotificationHost() ||
            (wakeup != kRightsHashWakeupArrived && !automatic_prompt_eligible_)) {
            result = kRightsPulseNothingToDo;
        }
        if (result != kRightsPulseDone) return result;
        if (armed_automatic_trigger.load() != 0) return kRightsPulseRetry;  // the last value awaits its callback

        // Values stay between 1 and kRightsMaximumPulseValue, leaving 0 to mean none armed. After
        // the maximum has been handed out, the next call fetches a value above it, uses 1 instead
        // and stores 2 as the following one. A counter that wrapped to a negative number is caught
        // by the same test.
        int32_t value = next_automatic_trigger.fetch_add(1);
        if (value < 1 || value > kRightsMaximumPulseValue) {
            value = 1;
            next_automatic_trigger.store(2);
        }
        // Generation, cleared result and armed value must all be in place before the write,
        // because the callback reads them from inside it. The zero result is what later shows that
        // no callback acted on this value.
        const uint64_t generation = CurrentSourceGeneration();
        armed_trigger_generation_ = generation;
        automatic_trigger_result_ = 0;
        armed_automatic_trigger.store(value);
        Log("rights automatic trigger arming value=" + std::to_string(value) +
            " source_generation=" + std::to_string(generation) + " flow_id=" + rights_flow_id_ +
            " source_id=" + RightsDiagnosticSourceId(bound_claim_scope()));

        // The host calls HandleAutomaticTriggerChanged from inside this write.
        try {
            // A throwing write is not a verdict by itself: the callback may already have run, so
            // the result it left is judged below either way.
            host_.WriteAutomaticTrigger(value);
            Log("rights automatic trigger delivered value=" + std::to_string(value) +
                " source_generation=" + std::to_string(generation));
        } catch (...) {
        }

        switch (automatic_trigger_result_) {
            case kRightsPulseSourceUnavailable:
            case kRightsPulseVerificationPending:
            case kRightsPulseDone: return automatic_trigger_result_;
            // The callback did not run, or it ran and did not accept the value. The value is
            // retired only if it is still the armed one; left armed, it would make later pulses
            // stop at the check for an outstanding value and answer Retry.
            case 0: {
                int32_t armed = value;
                if (armed_automatic_trigger.compare_exchange_strong(armed, 0)) {
                    Log("rights automatic trigger retired reason=missing-synchronous-callback");
                }
                return kRightsPulseRetry;
            }
            default: return kRightsPulseRetry;
        }
    } catch (...) {
        return kRightsPulseRetry;
    }
}

// For a value that was already taken but cannot be acted on. The dispatcher sees Retry and can arm
// a fresh value, while the stored certification is evaluated again without a UI update.
void InstanceRights::RetryAutomaticTrigger(int32_t reason, int32_t observed, uint64_t armed_generation) noexcept {
    automatic_trigger_result_ = kRightsPulseRetry;
    Log("rights automatic trigger consumed for retry reason=" + std::to_string(reason) +
        " observed=" + std::to_string(observed) + " armed_generation=" + std::to_string(armed_generation) +
        " current_generation=" + std::to_string(CurrentSourceGeneration()));
    SynchronizeRightsCertificationState(false);
}

// Accepts a value once, and only if it is the armed one, then works in a fixed order: apply a hash
// completion, check the stored decision, try the ledger, and last queue the dialog. The outcome
// travels back through automatic_trigger_result_.
void InstanceRights::HandleAutomaticTriggerChanged(int32_t reason) noexcept {
    int32_t observed = 0;
    try {
        observed = host_.ReadAutomaticTrigger();
    } catch (...) {
        // Without the observed value there is nothing to compare, so whatever is armed is dropped
        // and a later pulse starts over with a new one.
        armed_automatic_trigger.store(0);
        automatic_trigger_result_ = kRightsPulseRetry;
        SynchronizeRightsCertificationState(false);
        return;
    }
    try {
        const int32_t armed = armed_automatic_trigger.load();
        const uint64_t armed_generation = armed_trigger_generation_;
        const bool notification_host = host_.QualifiedRightsNotificationHost();
        // With 7 armed and 6 observed, the 7 stays armed and the result is left alone. With
        // nothing armed, any observed value ends here, including a second callback for a value
        // already consumed.
        if (armed <= 0 || observed != armed) {
            Log("rights automatic trigger ignored reason=" + std::to_string(reason) +
                " observed=" + std::to_string(observed) + " armed=" + std::to_string(armed));
            SynchronizeRightsCertificationState(false);
            return;
        }
        int32_t expected = armed;
        const bool consumed = armed_automatic_trigger.compare_exchange_strong(expected, 0);
        if (reason != kRightsChangeReasonPluginEdit || !notification_host) {
            // An undo of the hidden parameter, or a host that may not prompt: taken, not acted on.
            if (consumed) {
                RetryAutomaticTrigger(reason, observed, armed_generation);
            } else {
                SynchronizeRightsCertificationState(false);
            }
            return;
        }
        if (!consumed) {
            SynchronizeRightsCertificationState(false);
            return;
        }
        // The source changed between arming and callback, for example armed at generation 4 and
        // now at 5. Going on would prompt for the wrong source; the next pulse arms with the
        // current generation.
        if (armed_generation != CurrentSourceGeneration()) {
            RetryAutomaticTrigger(reason, observed, armed_generation);
            return;
        }

        if (CurrentRightsHashWakeupState() != kRightsHashWakeupNone) {
            // The earlier value is restored on every way out instead of false, so an enclosing
            // recording keeps its mark.
            const bool saved = recording_rights_decision_;
            recording_rights_decision_ = true;
            try {
                host_.BeginEditBlock(kCompleteCertificationEditBlock);
            } catch (...) {
                // The completion has not been polled yet, so it stays available for a later pulse.
                automatic_trigger_result_ = kRightsPulseRetry;
                recording_rights_decision_ = saved;
                return;
            }
            // Passing true lets an approval-prepared completion be committed, and its parameter
            // writes then fall inside the open edit block.
            const int poll = PollRightsHashCompletionOnUiThread(true);
            try {
                host_.EndEditBlock(kCompleteCertificationEditBlock);
            } catch (...) {
                // The host refused to close the block, so the poll result no longer counts, even
                // an approval. The staged persistence is dropped first, then the certification and
                // its decision are cleared while the instance identity is kept.
                DiscardPendingRightsPersistence("source-content-completion-edit-block-rejected");
                InvalidateRightsCertification(true, false);
                automatic_trigger_result_ = kRightsPulseRetry;
                recording_rights_decision_ = saved;
                return;
            }
            recording_rights_decision_ = saved;
            if (poll == kRightsPollPending) {
                automatic_trigger_result_ = kRightsPulseVerificationPending;
                return;
            }
            if (poll == kRightsPollFailed) {
                automatic_trigger_result_ = kRightsPulseRetry;
                return;
            }
            if (poll == kRightsPollApproved) {
                automatic_trigger_result_ = kRightsPulseDone;
                return;
            }
            // Nothing pending any more, or the source needs a certification: prompt below.
        }

        // Eligibility is derived afresh from the stored state, because the poll may just have
        // changed it. The result is kept in the field, so after a dismissal the next pulse answers
        // NothingToDo unless a completion has arrived.
        SynchronizeRightsCertificationState(false);
        const bool approved = rightsCertificationApproved();
        const bool dismissed = RightsDismissalMatchesCurrentSource();
        automatic_prompt_eligible_ = !approved && !dismissed;
        if (!automatic_prompt_eligible_) {
            automatic_trigger_result_ = kRightsPulseDone;
            Log("rights automatic trigger suppressed by durable state flow_id=" + rights_flow_id_ +
                " source_id=" + RightsDiagnosticSourceId(CurrentRightsFallbackClaimScope()));
            return;
        }

        const std::string scope = CurrentRightsFallbackClaimScope();
        bool connected = false;
        // A failed query counts as disconnected and so ends as SourceUnavailable, not as a general
        // retry.
        try {
            connected = host_.SourceClipConnected();
        } catch (...) {
            connected = false;
        }
        const bool ui_ready = host_.CanPresentAutomaticRightsCertificationDialog();
        const bool source_ready = connected && !scope.empty();
        if (source_ready && ui_ready) {
            // A receipt already in the ledger can spare the user the dialog, so the lookup comes
            // first. If it settled at once without an approval, the answer is Retry and the next
            // pulse decides again from the new state.
            if (TryAdoptLocalRightsLedgerReceipt()) {
                const bool pending = CurrentRightsHashWakeupState() != kRightsHashWakeupNone;
                automatic_trigger_result_ = pending                         ? kRightsPulseVerificationPending
                                            : rightsCertificationApproved() ? kRightsPulseDone
                                                                            : kRightsPulseRetry;
                Log(std::string("rights automatic restore verification pending=") + Bool(pending) +
                    " flow_id=" + rights_flow_id_ + " source_id=" + RightsDiagnosticSourceId(scope));
                return;
            }
            SetBoundClaimScope(scope);
            const bool queued = host_.QueueDeferredRightsAutomaticDialog(armed_generation, scope);
            // Done means that the dialog was armed and posted, not that the user has answered. The
            // status text is written only while the source is neither approved nor declined, so it
            // does not replace the status of a settled one.
            automatic_trigger_result_ = queued ? kRightsPulseDone : kRightsPulseRetry;
            if (!queued && Uncertified()) WriteStatusIgnoringFailure(kRightsStatusDialogUnavailable);
            return;
        }
        // A missing source takes precedence: if neither the source nor the UI is ready, the answer
        // is SourceUnavailable. Retry here means that only the UI was in the way.
        automatic_trigger_result_ = source_ready ? kRightsPulseRetry : kRightsPulseSourceUnavailable;
        Log(std::string("rights automatic trigger deferred source_ready=") + Bool(source_ready) +
            " ui_ready=" + Bool(ui_ready) + " retry=" + (source_ready ? "bounded-ui" : "bounded-source"));
    } catch (...) {
        automatic_trigger_result_ = kRightsPulseRetry;
    }
}

// --- Viewer banner ---------------------------------------------------------------------------

bool InstanceRights::rightsApprovalOverlayRequired() const noexcept {
    try {
        RightsAdmissionPointer admission;  // released after unlocking
        bool approved_or_verifying = false;
        {
            // Both mutexes are taken together, without a lock order to observe, so that admission
            // and pending request are seen as one state. A request pending for generation 4 does
            // not hide the banner once the source is at 5.
            std::scoped_lock lock(admission_mutex_, hash_request_mutex_);
            const uint64_t current = CurrentSourceGeneration();
            admission = CurrentAdmission();
            // A source being hashed hides the banner until its verification answers.
            approved_or_verifying = AdmissionApprovedFor(admission.get(), current) ||
                                    (hash_requests_.pending_hash_request_number != 0 &&
                                     hash_requests_.pending_hash_request_generation == current);
        }
        return !approved_or_verifying;
    } catch (...) {
        // On failure the banner stays away; false here says nothing about approval.
        return false;
    }
}

// Host qualification and need are tested first, so the region is not queried when no banner is
// due.
bool InstanceRights::rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) noexcept {
    try {
        if (!host_.QualifiedRuntimeLoadingHost() || !rightsApprovalOverlayRequired()) return false;
        const std::array<double, 4> region = host_.SourceRegionOfDefinition(time);
        bounds = region;
        // Asked again because an approval or a new verification may have arrived during the host
        // call.
        return rightsApprovalOverlayRequired();
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::rights
