// The certification dialog's requests and the hand-over of its decision. A modal dialog runs a
// nested event loop in which host callbacks and main-queue work of this and other instances run,
// so the request flags are atomics changed only by compare-and-swap, and the armed record is
// guarded by a mutex that is never held across a host call. A decision reaches the parameters
// only through the synchronous callback of "rights_auto_decision_trigger", inside the host edit
// block "Record Velmora rights decision".

#include "rights/InstanceRights.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "rights/InstanceRightsLogTextInternal.h"

namespace velmora::rights {

namespace {

// Begin and end of the edit block pass the same name, so both take it from here.
constexpr std::string_view kRecordDecisionEditBlock = "Record Velmora rights decision";

using instance_log::Bool;

// kRightsCertificationNone and values outside the enumeration are not decisions, which keeps them
// from being queued, armed as an answer or written to the trigger.
bool IsDecision(RightsCertificationDecision decision) {
    return decision == kRightsCertificationDecline || decision == kRightsCertificationCertify;
}

// Arms the empty record for one piece of deferred work; false when another already holds it. The
// scope is copied before the lock so that a failed allocation leaves the record untouched.
bool ArmEmptyRecord(std::mutex& mutex, DeferredRightsDialog& record, uint64_t token, uint64_t source_generation,
                    std::string_view claim_scope, RightsCertificationDecision decision, RightsDialogTrigger trigger) {
    std::string scope(claim_scope);
    std::lock_guard<std::mutex> lock(mutex);
    // A token of 0 marks the record as empty, which is why the arming methods refuse 0 as a token.
    if (record.token != 0) return false;
    record.token = token;
    record.source_generation = source_generation;
    record.scope.swap(scope);
    record.decision = decision;
    record.trigger = trigger;
    // The trigger callback accepts only values above 0, so a record that is armed but not yet
    // delivered matches no trigger change.
    record.expected_pulse = 0;
    return true;
}

// Sets the "recording a rights decision" flag for one scope and restores the previous value.
class RecordingDecision {
public:
    // The previous value is kept, so an inner scope that ends does not switch the flag off for an
    // outer one.
    explicit RecordingDecision(InstanceRights& rights) noexcept
        : rights_(rights), saved_(rights.recording_rights_decision()) {
        rights_.set_recording_rights_decision(true);
    }
    ~RecordingDecision() { rights_.set_recording_rights_decision(saved_); }
    // A copy would restore the flag a second time, possibly while the original scope is still
    // running.
    RecordingDecision(const RecordingDecision&) = delete;
    RecordingDecision& operator=(const RecordingDecision&) = delete;

private:
    InstanceRights& rights_;
    bool saved_;
};

}  // namespace

// Asks the host whether this kind of trigger may show or deliver a dialog now. scope_given tells a
// scope that is not yet known from one that is empty: for the qualified creation pulse, an empty
// scope passes with false and fails with true.
bool InstanceRights::DialogTriggerQualified(RightsDialogTrigger trigger, std::string_view claim_scope,
                                            bool scope_given) {
    switch (trigger) {
        case kRightsDialogTriggerExplicitLauncher: return host_.QualifiedRuntimeLoadingHost();
        case kRightsDialogTriggerQualifiedCreationPulse:
            return (!scope_given || !claim_scope.empty()) && host_.QualifiedRightsAutomaticPromptHost() == 1;
        case kRightsDialogTriggerInstanceCreationPulse: return host_.QualifiedRightsAutomaticPromptHost() == 1;
    }
    // Reached only for a value that is none of the listed triggers, which is refused.
    return false;
}

// Hands out the next id without a lock. If two callers both read 7, one gets 7; the other's
// exchange fails and reloads 8 into id, so the zero test runs again before the next try. 0 means
// that no id is left, and in pending_dialog_request that nothing is pending.
uint64_t InstanceRights::TakeDialogRequestId() noexcept {
    // A counter that wrapped to 0 stays there: ids are never handed out twice.
    uint64_t id = next_dialog_request.load();
    do {
        if (id == 0) return 0;
    } while (!next_dialog_request.compare_exchange_weak(id, id + 1));
    return id;
}

// Clears the slot only while it still holds this request, so a late clean-up cannot remove a newer
// one.
void InstanceRights::ClearPendingDialogRequest(uint64_t request) noexcept {
    uint64_t expected = request;
    pending_dialog_request.compare_exchange_strong(expected, 0);
}

// Returns a copy made under the lock, which may be outdated as soon as the caller looks at it.
DeferredRightsDialog InstanceRights::deferred_dialog() const {
    std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
    return deferred_dialog_;
}

// --- Requesting ------------------------------------------------------------------------------

bool InstanceRights::QueueRightsCertificationDialogIfNeeded(RightsDialogTrigger trigger) noexcept {
    // An open dialog already serves the request. True here means that a dialog is open or on its
    // way, not that this call queued one.
    if (dialog_open.load()) return true;
    // Kept outside the try so that the handler can release the pending slot. It is non-zero only
    // while this call may own that slot.
    uint64_t request = 0;
    try {
        if (!DialogTriggerQualified(trigger, {}, false)) return false;
        Log(std::string("rights dialog request trigger=") + ToString(trigger) + " editor_open=" + Bool(editor_open));

        if (trigger == kRightsDialogTriggerExplicitLauncher) {
            // The user asked: the dialog opens even for a source already certified or declined.
            SynchronizeRightsCertificationState(true);
        } else {
            // Tested on both sides of the synchronisation: the first test spares the work for a
            // settled source, the second catches an approval or a decline that the stored
            // parameters have just brought back. The ledger is tried last, before the user is
            // bothered.
            if (rightsCertificationApproved() || RightsDismissalMatchesCurrentSource()) return false;
            SynchronizeRightsCertificationState(true);
            if (rightsCertificationApproved() || RightsDismissalMatchesCurrentSource()) return false;
            if (TryAdoptLocalRightsLedgerReceipt()) return false;
        }

        const std::string key = CurrentRightsSourceKey();
        // An empty key leaves the scope bound earlier in place.
        if (!key.empty()) SetBoundClaimScope(key);
        const uint64_t generation = CurrentSourceGeneration();
        request = TakeDialogRequestId();
        if (request == 0) return false;
        uint64_t idle = 0;
        // Only one request can be pending, as the slot is taken only from 0. The loser resets its
        // id so that it does not clean up a slot it never held; the unused id is simply skipped.
        if (!pending_dialog_request.compare_exchange_strong(idle, request)) {
            request = 0;
            return true;  // the request already pending shows the dialog
        }
        // The source may have changed between reading the generation and taking the slot. A dialog
        // queued now would carry an outdated generation.
        if (CurrentSourceGeneration() != generation) {
            ClearPendingDialogRequest(request);
            return false;
        }

        // Three outcomes follow: queued, unavailable, which leads to the native fallback, and any
        // other answer, which counts as a rejection without a fallback. After success the slot
        // stays taken until the dialog begins or its request is abandoned or reset.
        const int32_t queued = host_.QueueRightsCertificationDialog(generation, key, request, trigger);
        if (queued == kRightsDialogQueued) {
            Log("rights dialog suite request queued");
            return true;
        }
        if (queued != kRightsDialogSuiteUnavailable) {
            Log("rights dialog suite request rejected");
            ClearPendingDialogRequest(request);
            return false;
        }
        Log("rights dialog suite unavailable");
        // The host was called in between, so the generation is tested again before the fallback is
        // scheduled with it.
        if (CurrentSourceGeneration() != generation) {
            ClearPendingDialogRequest(request);
            return false;
        }
        const bool scheduled = host_.QueueDeferredRightsExplicitDialog(generation, key, request, trigger);
        Log(std::string("rights dialog native fallback scheduled=") + Bool(scheduled));
        if (!scheduled) {
            ClearPendingDialogRequest(request);
            return false;
        }
        return true;
    } catch (...) {
        if (request != 0) ClearPendingDialogRequest(request);
        return false;
    }
}

// --- Presenting ------------------------------------------------------------------------------

bool InstanceRights::beginRightsCertificationDialog(uint64_t source_generation, uint64_t request,
                                                    RightsDialogTrigger trigger) noexcept {
    // 0 is the idle value of the slot, so it would match when nothing is pending.
    if (request == 0) return false;
    bool closed = false;
    // The dialog is claimed before the request is consumed, so a request that arrives while
    // another dialog is open stays pending.
    if (!dialog_open.compare_exchange_strong(closed, true)) return false;
    uint64_t expected = request;
    // Each request opens at most one dialog: the exchange succeeds only for the id now pending and
    // empties the slot. A stale id gives the claim on dialog_open back.
    if (!pending_dialog_request.compare_exchange_strong(expected, 0)) {
        dialog_open.store(false);
        return false;
    }
    try {
        Log(std::string("rights dialog action received trigger=") + ToString(trigger) +
            " editor_open=" + Bool(editor_open) + " flow_id=" + rights_flow_id_ +
            " source_id=" + RightsDiagnosticSourceId(bound_claim_scope()) + " phase=prepare");
        bool qualified = false;
        if (trigger == kRightsDialogTriggerExplicitLauncher) {
            qualified = host_.QualifiedRuntimeLoadingHost();
        } else if (IsAutomaticRightsDialogTrigger(trigger)) {
            qualified =
                host_.QualifiedRightsAutomaticPromptHost() == 1 && host_.CanPresentAutomaticRightsCertificationDialog();
        }
        // On success dialog_open stays set, and completeRightsCertificationDialog has to release
        // it. The failures below release it here, but the request is already used up and has to be
        // made anew.
        if (qualified && source_generation == CurrentSourceGeneration()) return true;
    } catch (...) {
    }
    dialog_open.store(false);
    return false;
}

void InstanceRights::abandonRightsCertificationDialogRequest(uint64_t request) noexcept {
    // Without this test 0 would match the idle slot and log an abandonment of a request that never
    // existed.
    if (request == 0) return;
    uint64_t expected = request;
    if (pending_dialog_request.compare_exchange_strong(expected, 0)) {
        Log("rights dialog request abandoned reason=not-presentable");
    }
}

// Ends what beginRightsCertificationDialog started. The decision is not recorded here but queued
// with the host for later, and the reply is OK only if that queueing worked. An outdated
// generation, a host that no longer qualifies or an answer that is no decision keeps the default
// reply.
int32_t InstanceRights::completeRightsCertificationDialog(uint64_t source_generation, std::string_view claim_scope,
                                                          RightsDialogTrigger trigger,
                                                          RightsCertificationDecision decision,
                                                          const ReleaseAttachmentEdit& attachment) noexcept {
    int32_t result = kRightsDialogStatusReplyDefault;
    try {
        bool qualified = false;
        if (trigger == kRightsDialogTriggerExplicitLauncher) {
            qualified = host_.QualifiedRuntimeLoadingHost();
        } else if (IsAutomaticRightsDialogTrigger(trigger)) {
            qualified = host_.QualifiedRightsAutomaticPromptHost() == 1;
        }
        if (IsDecision(decision) && qualified && source_generation == CurrentSourceGeneration()) {
            const bool queued =
                host_.QueueDeferredRightsDialogDecision(source_generation, claim_scope, decision, trigger, attachment);
            Log("rights dialog decision deferred decision=" + std::to_string(decision) +
                " trigger=" + std::to_string(trigger) + " queued=" + Bool(queued) +
                " source_generation=" + std::to_string(source_generation));
            if (queued) result = kRightsDialogStatusOk;
        }
    } catch (...) {
    }
    // Reached on every path, including after an exception; otherwise no further dialog could open.
    dialog_open.store(false);
    return result;
}

// --- The armed record ------------------------------------------------------------------------

bool InstanceRights::armDeferredRightsDialogDecision(uint64_t token, uint64_t source_generation,
                                                     std::string_view claim_scope, RightsCertificationDecision decision,
                                                     RightsDialogTrigger trigger) noexcept {
    // A record armed with token 0 would look empty and could be overwritten.
    if (token == 0 || !IsDecision(decision)) return false;
    try {
        // The host and the generation are asked before ArmEmptyRecord takes the mutex, so no host
        // call happens under it.
        if (!DialogTriggerQualified(trigger, claim_scope, true)) return false;
        if (source_generation != CurrentSourceGeneration()) return false;
        return ArmEmptyRecord(deferred_dialog_mutex_, deferred_dialog_, token, source_generation, claim_scope, decision,
                              trigger);
    } catch (...) {
        return false;
    }
}

// Arms the record for a prompt that has yet to be shown. It holds no decision, which lets
// deliverDeferredRightsAutomaticDecision accept whichever answer the dialog brings. A scope is
// required because prepareDeferredRightsAutomaticDialog drops a record without one.
bool InstanceRights::armDeferredRightsAutomaticDialog(uint64_t token, uint64_t source_generation,
                                                      std::string_view claim_scope) noexcept {
    if (token == 0 || claim_scope.empty() || source_generation != CurrentSourceGeneration()) return false;
    try {
        return ArmEmptyRecord(deferred_dialog_mutex_, deferred_dialog_, token, source_generation, claim_scope,
                              kRightsCertificationNone, kRightsDialogTriggerQualifiedCreationPulse);
    } catch (...) {
        return false;
    }
}

// Decides whether the armed prompt may go on screen. Drop means that the record is not this one or
// no longer due, not-now leaves it armed for another try, and show-now marks it as presenting and
// returns its scope. claim_scope is empty unless the answer is show-now.
int InstanceRights::prepareDeferredRightsAutomaticDialog(uint64_t token, uint64_t source_generation,
                                                         std::string& claim_scope) noexcept {
    claim_scope.clear();
    try {
        // The host's answers are taken before the record is locked.
        const bool host_qualified = host_.QualifiedRightsAutomaticPromptHost() == 1;
        const bool current = source_generation == CurrentSourceGeneration();
        // An approval or a decline since the arming ends the need for the prompt, because the user
        // is not to be asked again about a settled source.
        const bool due = automatic_prompt_eligible_ && !rightsCertificationApproved();
        const bool presentable = host_.CanPresentAutomaticRightsCertificationDialog();
        std::string scope;
        {
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            DeferredRightsDialog& record = deferred_dialog_;
            if (record.token != token || record.source_generation != source_generation || record.scope.empty() ||
                !host_qualified || !current || !due) {
                return kRightsAutomaticDialogDrop;
            }
            // Tested after the reasons to drop, so a prompt that is no longer wanted is not kept
            // waiting for a better moment. A record already presenting is not shown a second time.
            if (!presentable || record.presenting) return kRightsAutomaticDialogNotNow;
            scope = record.scope;
            // Set under the same lock as the tests, so two callers cannot both be told to show.
            // While it is set, ResetAutomaticPromptAndArmedDialog leaves the record alone.
            record.presenting = true;
        }
        claim_scope.swap(scope);
        return kRightsAutomaticDialogShowNow;
    } catch (...) {
        claim_scope.clear();
        return kRightsAutomaticDialogDrop;
    }
}

// Puts a prompt back to waiting: the record stays armed and a later prepare may show it. A token
// that no longer owns the record changes nothing.
void InstanceRights::deferDeferredRightsAutomaticDialog(uint64_t token) noexcept {
    try {
        std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
        if (deferred_dialog_.token == token) deferred_dialog_.presenting = false;
    } catch (...) {
    }
}

// Empties the record if this token still owns it. Calling it again, or after someone else has
// armed the record, does not disturb the newer work.
void InstanceRights::cancelDeferredRightsAutomaticDialog(uint64_t token) noexcept {
    ReleaseAttachmentEdit dropped;  // released after unlocking
    try {
        std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
        DeferredRightsDialog& record = deferred_dialog_;
        if (record.token != token) return;
        record.EmptyArmed();
        std::swap(dropped, record.attachment);
        record.presenting = false;
    } catch (...) {
    }
}

// --- Handing over ----------------------------------------------------------------------------

int InstanceRights::deliverDeferredRightsAutomaticDecision(uint64_t token, uint64_t source_generation,
                                                           std::string_view claim_scope,
                                                           RightsCertificationDecision decision,
                                                           RightsDialogTrigger trigger,
                                                           const ReleaseAttachmentEdit& attachment) noexcept {
    // Passes the answer on through the host's trigger parameter: the answer is put into the record
    // with an expected pulse, the pulse is written, and the callback running inside that write
    // takes the record and stores the outcome in callback_result, which is read afterwards. Every
    // path that gives up cancels the record; an answer that decided nothing keeps it.
    try {
        if (!DialogTriggerQualified(trigger, claim_scope, true)) {
            cancelDeferredRightsAutomaticDialog(token);
            return kRightsDecisionNotDelivered;
        }
        if (source_generation != CurrentSourceGeneration()) {
            cancelDeferredRightsAutomaticDialog(token);
            return kRightsDecisionSourceChanged;
        }
        if (IsAutomaticRightsDialogTrigger(trigger) && rightsCertificationApproved()) {
            // Approved meanwhile (by the ledger, or another path): the prompt's answer is moot.
            cancelDeferredRightsAutomaticDialog(token);
            return kRightsDecisionNotDelivered;
        }

        // Copied before locking, so an exception from the copy leaves the record unchanged. The
        // swap below puts the old attachment into this local, which is released after the lock.
        ReleaseAttachmentEdit copy = attachment;
        int32_t pulse = 0;
        bool matches = false;
        {
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            DeferredRightsDialog& record = deferred_dialog_;
            // A record armed with no decision takes any answer, but one armed with a certification
            // refuses a decline. Token, generation, scope and trigger must all be the ones it was
            // armed with.
            matches = record.token == token && record.source_generation == source_generation &&
                      record.scope == claim_scope && record.trigger == trigger &&
                      (record.decision == kRightsCertificationNone || record.decision == decision);
            if (matches) {
                // The callback acts only on this exact value, so other writes to the trigger do
                // not hand over the decision.
                pulse = TakeRightsDecisionPulse(record.next_pulse);
                record.decision = decision;
                std::swap(record.attachment, copy);
                record.expected_pulse = pulse;
            }
        }
        if (!matches) {
            cancelDeferredRightsAutomaticDialog(token);
            return kRightsDecisionNotDelivered;
        }

        if (!IsDecision(decision)) {
            // Nothing was decided: the record stays armed for the presenter's retry.
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            if (deferred_dialog_.token == token) deferred_dialog_.presenting = false;
            return kRightsDecisionNothingToDeliver;
        }

        {
            // callback_result starts at 0, so a 1 left by an earlier delivery is not mistaken for
            // the outcome of this one.
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            if (deferred_dialog_.token == token) deferred_dialog_.presenting = false;
            deferred_dialog_.callback_result = 0;
        }
        // The host calls HandleAutomaticDecisionTriggerChanged from inside this write.
        bool written = true;
        try {
            // The mutex must be free here. The callback runs inside this call and locks it, and
            // std::mutex cannot be locked twice by the same thread.
            host_.WriteAutomaticDecisionTrigger(pulse);
        } catch (...) {
            written = false;
        }
        int32_t callback_result = 0;
        {
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            callback_result = deferred_dialog_.callback_result;
        }
        if (written) {
            Log("rights deferred decision pulse delivered value=" + std::to_string(pulse) +
                " source_generation=" + std::to_string(source_generation) + " trigger=" + std::to_string(trigger) +
                " callback_result=" + std::to_string(callback_result));
        }
        // Only 1 means recorded. 0 means that no callback took the record, and 2 that it was taken
        // but not recorded. The result is judged even if the write threw, because the callback may
        // have finished before that.
        if (callback_result != 1) {
            // Cancelled before the lock below is taken, because the cancellation locks the same
            // mutex itself.
            cancelDeferredRightsAutomaticDialog(token);
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            deferred_dialog_.callback_result = 2;
            return kRightsDecisionNotDelivered;
        }
        return kRightsDecisionDelivered;
    } catch (...) {
        cancelDeferredRightsAutomaticDialog(token);
        return kRightsDecisionNotDelivered;
    }
}

// Runs inside the trigger write of deliverDeferredRightsAutomaticDecision, and also for trigger
// changes from elsewhere. It moves the record out under the lock and records the decision only
// after unlocking, since recording makes many host calls.
void InstanceRights::HandleAutomaticDecisionTriggerChanged(int32_t reason) noexcept {
    int32_t observed = 0;
    try {
        observed = host_.ReadAutomaticDecisionTrigger();
    } catch (...) {
        return;
    }
    DeferredRightsDialog taken;
    bool match = false;
    try {
        std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
        DeferredRightsDialog& record = deferred_dialog_;
        // If 3 is expected, only a plugin edit that leaves 3 in the parameter matches; the same
        // value with another change reason does not. Requiring more than 0 excludes a record whose
        // pulse has not been set.
        match = reason == kRightsChangeReasonPluginEdit && observed > 0 && observed == record.expected_pulse;
        // The outcome is set to 2 in advance, so an early return or an exception during recording
        // reads as not recorded. Only RecordDeliveredDecision raises it to 1.
        if (match) {
            // Taken exactly once, however often the host reports the same change.
            record.callback_result = 2;
            taken.token = record.token;
            taken.source_generation = record.source_generation;
            taken.scope.swap(record.scope);
            std::swap(taken.attachment, record.attachment);
            taken.decision = record.decision;
            taken.trigger = record.trigger;
            record.EmptyArmed();
            record.attachment = ReleaseAttachmentEdit{};
            record.presenting = false;
        }
    } catch (...) {
        return;
    }
    Log("rights deferred decision callback reason=" + std::to_string(reason) + " observed=" + std::to_string(observed) +
        " capability_match=" + Bool(match));
    // Done for reports without a match as well, so that the admission follows the stored
    // parameters whatever caused the change.
    SynchronizeRightsCertificationState(false);
    if (!match) return;
    RecordDeliveredDecision(std::move(taken));
}

// Records a decision already taken out of the armed record. It first makes sure that the source is
// still the one asked about, then writes inside one host edit block, and finally sets the callback
// result or clears what was written. It throws nothing to its caller.
void InstanceRights::RecordDeliveredDecision(DeferredRightsDialog taken) {
    try {
        const uint64_t current = CurrentSourceGeneration();
        const std::string key = CurrentRightsSourceKey();
        bool restart = taken.source_generation != current;
        // The generation can be unchanged although the key differs, when the change had not been
        // noticed yet. It is then handled here as a source change.
        if (!restart && key != taken.scope) {
            // The source changed under the dialog: what was decided was for another source.
            if (!key.empty()) {
                // The generation advances before the invalidation, which reads it, so the clearing
                // runs under the new generation and work tied to the old one becomes outdated.
                AdvanceSourceGeneration();
                SetBoundClaimScope(key);
                InvalidateRightsCertification(true, true);
            }
            restart = true;
        }
        // The answer is discarded, not carried over to the new source. An automatic prompt is
        // started again at once, while a dialog the user opened is left for the user to open
        // again.
        if (restart) {
            automatic_prompt_eligible_ = true;
            if (taken.trigger != kRightsDialogTriggerExplicitLauncher) {
                const int pulse = PulseRightsAutomaticTriggerIfNeeded();
                // These two results mean that the prompt could not be settled yet, so the host is
                // asked for another creation pulse later.
                if (pulse == kRightsPulseRetry || pulse == kRightsPulseVerificationPending) {
                    host_.QueueDeferredRightsAutomaticCreationPulse();
                }
            }
            return;
        }

        if (taken.token == 0) return;
        if (taken.trigger == kRightsDialogTriggerQualifiedCreationPulse && taken.scope.empty()) return;
        // An automatic answer is dropped if the source was settled in the meantime. An explicit
        // one goes on, because the user may open the dialog to change an earlier answer.
        if (taken.trigger != kRightsDialogTriggerExplicitLauncher && !Uncertified()) return;

        // Lives to the end of the try block, so the flag also covers the closing of the edit block
        // and the invalidation after a failure.
        RecordingDecision recording(*this);
        try {
            // If the block cannot be opened, nothing is written and no end call follows. The
            // prompt becomes eligible again so that the question is not lost.
            host_.BeginEditBlock(kRecordDecisionEditBlock);
        } catch (...) {
            Log("rights deferred decision rejected reason=edit-block-begin");
            automatic_prompt_eligible_ = true;
            return;
        }
        bool recorded = false;
        bool committed = false;
        if (taken.decision == kRightsCertificationDecline) {
            PrepareRightsCertificationForForegroundAction();
            // RecordRightsDecline returns true only once its persistence is staged, so one result
            // serves for both flags.
            recorded = committed = RecordRightsDecline(taken.source_generation, taken.scope);
        } else if (taken.decision == kRightsCertificationCertify) {
            PrepareRightsCertificationForForegroundAction();
            // The attachment goes first; if it cannot be committed, the certification is not
            // attempted and the decision counts as rejected.
            if (CommitReleaseAttachment(taken.attachment, taken.scope)) {
                recorded = CommitRightsCertification(true, taken.source_generation, taken.scope, &committed);
            }
        }
        bool closed = true;
        // Attempted after failed records too, because the block was opened. If closing fails, the
        // decision is treated as rejected even though it was recorded.
        try {
            host_.EndEditBlock(kRecordDecisionEditBlock);
        } catch (...) {
            Log("rights deferred decision rejected reason=edit-block-end");
            closed = false;
        }
        // A certified media source gives recorded true and committed false, logged as
        // "pending-content-hash"; a certified instance or a decline that was staged gives
        // "committed".
        const char* result = !recorded ? "rejected" : committed ? "committed" : "pending-content-hash";
        Log("rights deferred decision callback consumed ticket_present=true decision=" +
            std::to_string(taken.decision) + " record_result=" + result + " edit_block_closed=" + Bool(closed) +
            " source_generation=" + std::to_string(taken.source_generation) +
            " trigger=" + std::to_string(taken.trigger) + " flow_id=" + rights_flow_id_ +
            " source_id=" + RightsDiagnosticSourceId(taken.scope));
        // A certification still waiting for its hash counts as success here, so the delivery is
        // reported as done before the approval exists.
        if (closed && recorded) {
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            deferred_dialog_.callback_result = 1;
        } else {
            DiscardPendingRightsPersistence("automatic-decision-transaction-rejected");
            // Clears the decision and its receipt but keeps the instance identity, since the
            // source itself has not changed.
            InvalidateRightsCertification(true, false);
            std::lock_guard<std::mutex> lock(deferred_dialog_mutex_);
            deferred_dialog_.callback_result = 2;
        }
        // Taken from the final state: after a recorded decline it is false, and after a rejection
        // cleared above the source may be asked about again.
        automatic_prompt_eligible_ = Uncertified();
    } catch (...) {
        // The callback result stays "not recorded"; the delivery cancels what is left.
    }
}

}  // namespace velmora::rights
