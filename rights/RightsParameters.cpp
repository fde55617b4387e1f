/*
 * Maps the parameter enums to host names, takes a snapshot of the persisted decision and judges
 * whether a decision just written reads back intact. ReadStoredRightsState supplies the form of
 * state that CheckStagedReadback examines, and PendingRightsPersistence::stored gives a staged
 * decision the same form, so the two can be compared directly. The functions keep no state of
 * their own; the revision counter belongs to the caller.
 */
#include "rights/RightsParametersInternal.h"

#include "install/Sha256.h"

#include <limits>

namespace velmora::rights {

std::string_view RightsParameterName(RightsTextParameter parameter) noexcept {
    switch (parameter) {
        case RightsTextParameter::Status: return kRightsParamStatus;
        case RightsTextParameter::Receipt: return kRightsParamReceipt;
        case RightsTextParameter::ReleaseAttachment: return kRightsParamReleaseAttachment;
        case RightsTextParameter::SourceIdentity: return kRightsParamSourceIdentity;
        case RightsTextParameter::SourceLocator: return kRightsParamSourceLocator;
        case RightsTextParameter::InstanceIdentity: return kRightsParamInstanceIdentity;
        case RightsTextParameter::DismissalBinding: return kRightsParamDismissalBinding;
    }
    return {};
}

std::string_view RightsParameterName(RightsIntParameter parameter) noexcept {
    switch (parameter) {
        case RightsIntParameter::Decision: return kRightsParamDecision;
        case RightsIntParameter::Epoch: return kRightsParamEpoch;
    }
    return {};
}

StoredRightsState ReadStoredRightsState(RightsParameterAccess& parameters) {
    StoredRightsState state;
    state.receipt = parameters.ReadText(RightsTextParameter::Receipt);
    state.source_identity = parameters.ReadText(RightsTextParameter::SourceIdentity);
    state.source_locator = parameters.ReadText(RightsTextParameter::SourceLocator);
    state.instance_identity = parameters.ReadText(RightsTextParameter::InstanceIdentity);
    state.dismissal_binding = parameters.ReadText(RightsTextParameter::DismissalBinding);
    state.decision = parameters.ReadInt(RightsIntParameter::Decision);
    return state;
}

// The values are matched by position, so their order must follow the fields of StoredRightsState;
// two swapped strings would still compile.
StoredRightsState PendingRightsPersistence::stored() const {
    return {receipt, source_identity, source_locator, instance_identity, dismissal_binding, decision};
}

// Compares before adding because signed overflow is undefined: 2147483646 gives 2147483647, which
// gives 0.
int32_t NextRightsEpochValue(int32_t value) noexcept { return value >= kRightsEpochMaximum ? 0 : value + 1; }

// A counter at 7 hands out 7 and moves to 8. A counter at 0 or at the 64-bit maximum hands out 1
// and moves to 2, so the addition below cannot wrap.
uint64_t TakeRightsPersistenceRevision(uint64_t& next_revision) noexcept {
    uint64_t revision = next_revision;
    if (revision == 0 || revision == std::numeric_limits<uint64_t>::max()) revision = 1;
    next_revision = revision + 1;
    return revision;
}

std::string RightsLocatorDismissalBinding(std::string_view locator) {
    std::string binding = "locator:";
    binding.append(locator);
    return binding;
}

StagedReadbackCheck CheckStagedReadback(const StoredRightsState& read, int32_t decision, std::string_view claim_scope,
                                        std::string_view claimed_instance_identity, bool approved_now,
                                        bool dismissal_matches) {
    StagedReadbackCheck check;
    // An empty stored identity never matches, even when the claimed one is empty too.
    check.instance_match = !read.instance_identity.empty() && read.instance_identity == claimed_instance_identity;
    check.locator_match = claim_scope.empty() || claim_scope == read.source_locator;
    bool accepted = read.decision == decision && check.instance_match;
    if (decision == kRightsDecisionCertified) {
        accepted =
            accepted && !read.receipt.empty() && check.locator_match && read.dismissal_binding.empty() && approved_now;
    } else if (decision == kRightsDecisionDeclined) {
        // A decline must leave the source locator empty, so with a claim scope `locator_match` is
        // false even for an accepted decline. The scope is checked through the dismissal binding
        // instead.
        accepted = accepted && read.receipt.empty() && read.source_identity.empty() && read.source_locator.empty() &&
                   !read.dismissal_binding.empty() &&
                   (claim_scope.empty() || read.dismissal_binding == RightsLocatorDismissalBinding(claim_scope)) &&
                   !approved_now && dismissal_matches;
    } else {
        // No decision, or an unknown value, is never accepted, though both match flags are still
        // reported.
        accepted = false;
    }
    check.accepted = accepted;
    return check;
}

std::string RightsDiagnosticSourceId(std::string_view source) noexcept {
    try {
        if (source.empty()) return "unavailable";
        // The prefix makes the result differ from a plain SHA-256 of the same source text.
        std::string input = "velmora-rights-source-v1:";
        input.append(source);
        return inference::Sha256Hex(input);
    } catch (...) {
        return "unavailable";  // short enough never to allocate
    }
}

}  // namespace velmora::rights
