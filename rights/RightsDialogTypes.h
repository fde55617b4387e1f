#pragma once

// The small values that travel with a rights certification dialog: what asked for it, what the
// user decided, the change reasons of the two hidden trigger parameters, and the result codes of
// the automatic prompt's steps.

#include <cstdint>

namespace velmora::rights {

// What asked for the certification dialog. Log lines show the name (ToString) or the decimal.
enum RightsDialogTrigger : int32_t {
    kRightsDialogTriggerExplicitLauncher = 0,        // "explicit-launcher": "Open legal notice" pressed
    kRightsDialogTriggerQualifiedCreationPulse = 1,  // "qualified-creation-pulse": automatic, for a claim scope
    kRightsDialogTriggerInstanceCreationPulse = 2,   // "instance-creation-pulse": automatic, for a new instance
};

// The dialog's result.
enum RightsCertificationDecision : int32_t {
    kRightsCertificationDecline = 0,  // "No", Escape or the window closed
    kRightsCertificationCertify = 1,  // "Yes" with the box ticked
    kRightsCertificationNone = 2,     // no decision: the dialog was not shown
};

// "explicit-launcher", "qualified-creation-pulse", "instance-creation-pulse"; "unknown" otherwise.
const char* ToString(RightsDialogTrigger trigger) noexcept;

// Whether the trigger is one of the two automatic pulses.
inline bool IsAutomaticRightsDialogTrigger(RightsDialogTrigger trigger) noexcept {
    return trigger == kRightsDialogTriggerQualifiedCreationPulse ||
           trigger == kRightsDialogTriggerInstanceCreationPulse;
}

// The OFX statuses a completed dialog answers the host with (kOfxStatOK, kOfxStatReplyDefault).
inline constexpr int32_t kRightsDialogStatusOk = 0;
inline constexpr int32_t kRightsDialogStatusReplyDefault = 14;

// Why the host reports a parameter change (the OFX change reasons, in this order).
inline constexpr int32_t kRightsChangeReasonUserEdit = 0;
inline constexpr int32_t kRightsChangeReasonPluginEdit = 1;
inline constexpr int32_t kRightsChangeReasonTime = 2;

// Pulse values of "rights_auto_trigger" and "rights_auto_decision_trigger" run 1 to this value
// and wrap to 1; 0 means "nothing armed".
inline constexpr int32_t kRightsMaximumPulseValue = 2147483646;

// Hands out the pulse value `next` holds when it lies in 1 to kRightsMaximumPulseValue, else 1,
// and leaves the value after it in `next`.
inline int32_t TakeRightsDecisionPulse(int32_t& next) noexcept {
    const int32_t value = next >= 1 && next <= kRightsMaximumPulseValue ? next : 1;
    next = value + 1;
    return value;
}

// Results of a creation pulse, of the automatic trigger and of its callback.
inline constexpr int kRightsPulseNothingToDo = 0;          // approved, unqualified host, or no longer eligible
inline constexpr int kRightsPulseDone = 1;                 // dialog armed, completion adopted, or settled
inline constexpr int kRightsPulseRetry = 2;                // try again later
inline constexpr int kRightsPulseSourceUnavailable = 3;    // no connected source clip or no claim scope
inline constexpr int kRightsPulseVerificationPending = 4;  // a source hash request has not completed

// Results of PollRightsHashCompletionOnUiThread.
inline constexpr int kRightsPollNothingPending = 0;
inline constexpr int kRightsPollPending = 1;
inline constexpr int kRightsPollApproved = 2;
inline constexpr int kRightsPollCertificationRequired = 3;
inline constexpr int kRightsPollFailed = 4;

// Results of CurrentRightsHashWakeupState.
inline constexpr int kRightsHashWakeupNone = 0;
inline constexpr int kRightsHashWakeupPending = 1;
inline constexpr int kRightsHashWakeupArrived = 2;

// Results of prepareDeferredRightsAutomaticDialog.
inline constexpr int kRightsAutomaticDialogShowNow = 0;
inline constexpr int kRightsAutomaticDialogNotNow = 1;
inline constexpr int kRightsAutomaticDialogDrop = 2;

// Results of deliverDeferredRightsAutomaticDecision.
inline constexpr int kRightsDecisionDelivered = 0;
inline constexpr int kRightsDecisionSourceChanged = 1;
inline constexpr int kRightsDecisionNothingToDeliver = 2;
inline constexpr int kRightsDecisionNotDelivered = 3;

// Results of the host's dialog-suite request.
inline constexpr int32_t kRightsDialogQueued = 0;
inline constexpr int32_t kRightsDialogSuiteUnavailable = 1;
inline constexpr int32_t kRightsDialogRejected = 2;

}  // namespace velmora::rights
