// Which source the instance is bound to: its fallback instance identity, the claim scope, the host's
// source file, locator and reuse stamp, and the dismissal binding a decline is stored under.

#include "rights/InstanceRights.h"

#include <string>

#include "rights/InstanceRightsLogTextInternal.h"
#include "rights/RightsIdentityClaims.h"
#include "rights/SourceIdentityInternal.h"

namespace velmora::rights {

namespace {

using instance_log::Bool;

// Upper bound on the candidates tried when a fresh identity keeps colliding with claimed ones.
constexpr int kIdentityAttempts = 8;

}  // namespace

// Takes up the identity stored in the project and claims it under the current scope. It never
// creates one: with nothing stored, or on a conflict, finding a replacement is left to
// EnsureUniqueRightsInstanceIdentity.
void InstanceRights::RestoreRightsInstanceIdentity() noexcept {
    try {
        const std::string stored = host_.ReadText(RightsTextParameter::InstanceIdentity);
        const std::string scope = CurrentRightsFallbackClaimScope();
        SetBoundClaimScope(scope);
        // This start value is also what the log line shows when no identity is stored and no claim
        // was tried.
        int claim = kRightsIdentityConflict;
        if (!stored.empty()) {
            // Set before the claim is tried, so that the handler below knows which identity to
            // release if a later step throws.
            claimed_instance_identity_ = stored;
            claim = TryClaimRightsFallbackIdentity(stored, scope, this);
            // On a conflict the parameter keeps the identity until it is replaced.
            if (claim == kRightsIdentityConflict) claimed_instance_identity_.clear();
        }
        Log(std::string("rights restore identity_present=") + Bool(!stored.empty()) +
            " source_scope_available=" + Bool(!scope.empty()) + " claim=" + std::to_string(claim));
    } catch (...) {
        ReleaseRightsFallbackIdentity(claimed_instance_identity_, this);
        claimed_instance_identity_.clear();
    }
}

// A stored decline counts only while its binding equals the one computed now, so it lapses when
// the source changes. An empty binding on either side is no match, and a failed host read answers
// false.
bool InstanceRights::RightsDismissalMatchesCurrentSource() const noexcept {
    try {
        const int32_t decision = host_.ReadInt(RightsIntParameter::Decision);
        const std::string binding = host_.ReadText(RightsTextParameter::DismissalBinding);
        if (decision != kRightsDecisionDeclined || binding.empty()) return false;
        const std::string current = CurrentRightsDismissalBinding();
        return !current.empty() && current == binding;
    } catch (...) {
        return false;
    }
}

// Resets the certification parameters and both controls but leaves the instance identity and the
// release attachment alone. It opens no ParameterWrite itself; the callers here hold one around
// it.
void InstanceRights::WriteClearedCertification() {
    host_.WriteText(RightsTextParameter::Receipt, {});
    host_.WriteText(RightsTextParameter::SourceIdentity, {});
    host_.WriteText(RightsTextParameter::SourceLocator, {});
    host_.WriteText(RightsTextParameter::DismissalBinding, {});
    host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionNone);
    host_.WriteCheckbox(false);
    host_.SetYesEnabled(false);
}

// Ends with this instance holding a claimed identity that is also stored in the project, or with
// its admission revoked. A stored identity is kept if it can be claimed; a conflict, an empty
// parameter or force_new leads to a generated one.
void InstanceRights::EnsureUniqueRightsInstanceIdentity(bool force_new) noexcept {
    std::string created;  // claimed here and not yet owned by the instance
    try {
        const std::string scope = CurrentRightsFallbackClaimScope();
        std::string stored;
        if (!force_new) {
            stored = host_.ReadText(RightsTextParameter::InstanceIdentity);
            if (!stored.empty() && TryClaimRightsFallbackIdentity(stored, scope, this) != kRightsIdentityConflict) {
                // Must be worked out before the member is overwritten below. It is false when the
                // instance held nothing, so a first claim of the stored identity keeps the
                // certification.
                const bool held_other = !claimed_instance_identity_.empty() && claimed_instance_identity_ != stored;
                if (claimed_instance_identity_ != stored) {
                    ReleaseRightsFallbackIdentity(claimed_instance_identity_, this);
                    claimed_instance_identity_ = stored;
                }
                if (held_other) {
                    // The project now carries another identity than the one this instance held
                    // (an undo, or a paste into this instance): its certification is not ours.
                    const bool changed = RevokeRightsAdmission(CurrentSourceGeneration());
                    {
                        ParameterWrite write(*this);
                        WriteClearedCertification();
                    }
                    automatic_prompt_eligible_ = true;
                    // The epoch is advanced here only if the revocation reported no change.
                    if (!changed) AdvanceRightsEpoch();
                }
                return;
            }
        }

        // A conflict moves on to another candidate, while a failed or empty generation ends the
        // loop at once, as asking again is not expected to help.
        for (int attempt = 0; attempt < kIdentityAttempts && created.empty(); ++attempt) {
            std::string candidate;
            if (host_.GenerateInstanceIdentity(candidate) != ReceiptStatus::Ok || candidate.empty()) break;
            if (TryClaimRightsFallbackIdentity(candidate, scope, this) != kRightsIdentityConflict) {
                created = std::move(candidate);
            }
        }
        if (created.empty()) {
            // Without an identity of its own the instance may not stay admitted. The stored
            // parameters are left as they are.
            RevokeRightsAdmission(CurrentSourceGeneration());
            return;
        }

        // False only for a first identity: not forced, nothing stored and nothing held. Then just
        // the identity is written and an existing certification stays. If "a" was stored but is
        // claimed elsewhere, the new identity "b" must not inherit the certification made under
        // "a".
        const bool clear = force_new || !stored.empty() || !claimed_instance_identity_.empty();
        bool changed = false;
        if (clear) changed = RevokeRightsAdmission(CurrentSourceGeneration());
        {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::InstanceIdentity, created);
            if (clear) WriteClearedCertification();
        }
        // The old claim is given up only after the new identity is written, so a throwing write
        // leaves the old claim held and the handler releases the new one.
        if (claimed_instance_identity_ != created) ReleaseRightsFallbackIdentity(claimed_instance_identity_, this);
        claimed_instance_identity_ = std::move(created);
        // Ownership has passed to the member. Clearing the moved-from string keeps the handler
        // from releasing an identity that is now in use.
        created.clear();
        if (clear) {
            automatic_prompt_eligible_ = true;
            // A forced replacement is advanced by its caller.
            if (!force_new && !changed) AdvanceRightsEpoch();
        }
    } catch (...) {
        if (!created.empty()) ReleaseRightsFallbackIdentity(created, this);
        RevokeRightsAdmission(CurrentSourceGeneration());
    }
}

// Locator of the host's claim scope file, or empty if there is none or it cannot be resolved.
// While the resolution depth is above zero the first answer is reused, an empty one included, so
// all steps of one resolution see the same scope.
std::string InstanceRights::CurrentRightsFallbackClaimScope() const {
    RightsSourceResolution& resolution = source_resolution_;
    if (resolution.depth > 0 && resolution.claim_scope.known) {
        try {
            return resolution.claim_scope.value;
        } catch (...) {
            return {};
        }
    }
    std::string scope;
    try {
        const std::string path = host_.ClaimScopeSourceFilePath();
        if (!path.empty() && ResolveRegularFileLocator(FileSystemPathFromUtf8(path), scope) != SourceLedgerStatus::Ok) {
            scope.clear();
        }
    } catch (...) {
        scope.clear();
    }
    if (resolution.depth > 0) {
        try {
            // The value is stored before the known flag, so a copy that throws cannot pass for a
            // cached answer.
            resolution.claim_scope.value = scope;
            resolution.claim_scope.known = true;
        } catch (...) {
            resolution.claim_scope.known = false;
        }
    }
    return scope;
}

// The claim scope comes first, and the host source locator is only consulted when that is empty.
std::string InstanceRights::CurrentRightsSourceKey() const {
    std::string key = CurrentRightsFallbackClaimScope();
    if (key.empty()) key = CurrentHostSourceLocator();
    return key;
}

std::string InstanceRights::CurrentHostSourceFilePath() const {
    RightsSourceResolution& resolution = source_resolution_;
    if (resolution.depth > 0 && resolution.host_source_file_path.known) return resolution.host_source_file_path.value;
    std::string path;
    try {
        path = host_.HostSourceFilePath();
    } catch (...) {
        path.clear();
    }
    if (resolution.depth > 0) {
        try {
            resolution.host_source_file_path.value = path;
            resolution.host_source_file_path.known = true;
        } catch (...) {
            // The locator is derived from this path, so both are forgotten together; a later call
            // then resolves them anew.
            resolution.host_source_file_path.known = false;
            resolution.host_source_locator.known = false;
            return {};
        }
    }
    return path;
}

std::string InstanceRights::CurrentHostSourceLocator() const {
    try {
        const std::string path = CurrentHostSourceFilePath();
        // No path means no locator, and this result is not cached. A path that fails to resolve
        // further down does cache its empty locator.
        if (path.empty()) return {};
        RightsSourceResolution& resolution = source_resolution_;
        if (resolution.depth > 0 && resolution.host_source_locator.known) return resolution.host_source_locator.value;
        std::string locator;
        if (ResolveRegularFileLocator(FileSystemPathFromUtf8(path), locator) != SourceLedgerStatus::Ok) locator.clear();
        if (resolution.depth > 0) {
            resolution.host_source_locator.value = locator;
            resolution.host_source_locator.known = true;
        }
        return locator;
    } catch (...) {
        return {};
    }
}

// Digest of the source's reuse stamp, or empty without a locator or when the capture fails. Inside
// a resolution the locator and the path below come from the same cached lookup.
std::string InstanceRights::CurrentHostSourceReuseStamp() const {
    try {
        RightsSourceResolution& resolution = source_resolution_;
        if (resolution.depth > 0 && resolution.host_source_reuse_stamp.known) {
            return resolution.host_source_reuse_stamp.value;
        }
        std::string digest;
        const std::string locator = CurrentHostSourceLocator();
        if (!locator.empty()) {
            SourceReuseStamp stamp;
            if (CaptureSourceReuseStamp(FileSystemPathFromUtf8(CurrentHostSourceFilePath()), locator, stamp) ==
                SourceLedgerStatus::Ok) {
                digest = stamp.digest;
            }
        }
        if (resolution.depth > 0) {
            resolution.host_source_reuse_stamp.value = digest;
            resolution.host_source_reuse_stamp.known = true;
        }
        return digest;
    } catch (...) {
        return {};
    }
}

// Tries the claim scope, then the host locator, then the instance identity. The identity counts
// only if this instance holds the claim to it, so a copy whose stored identity belongs to another
// instance gets no binding from it.
std::string InstanceRights::CurrentRightsDismissalBinding() const {
    try {
        const std::string scope = CurrentRightsFallbackClaimScope();
        if (!scope.empty()) return RightsLocatorDismissalBinding(scope);
        const std::string host_locator = CurrentHostSourceLocator();
        if (!host_locator.empty()) return RightsLocatorDismissalBinding(host_locator);
        const std::string identity = host_.ReadText(RightsTextParameter::InstanceIdentity);
        if (!identity.empty() && identity == claimed_instance_identity_) {
            // Starts as the scope that is not wanted, so the check below passes only if the call
            // itself reports Instance.
            SourceIdentityScope identity_scope = SourceIdentityScope::Media;
            std::string digest;
            if (CurrentSourceIdentitySha256({{}, identity}, identity_scope, digest) == ReceiptStatus::Ok &&
                identity_scope == SourceIdentityScope::Instance) {
                return "instance:" + digest;
            }
        }
    } catch (...) {
    }
    return {};
}

}  // namespace velmora::rights
