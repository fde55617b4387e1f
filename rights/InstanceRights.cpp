#include "rights/InstanceRights.h"

#include "diagnostics/DiagnosticLog.h"
#include "install/PlatformDirectories.h"
#include "rights/RightsCertificationDialog.h"
#include "rights/RightsIdentityClaims.h"
#include "rights/SourceIdentityInternal.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora::rights {

namespace {

constexpr int kIdentityAttempts = 8;
constexpr std::string_view kReleaseAttachmentMessageId = "com.orrenby.Velmora.releaseAttachment";
constexpr std::string_view kReleaseAttachmentWarning =
    "The release attachment could not be saved. Reopen the notice and try a smaller PDF, JPG or PNG.";
constexpr std::string_view kReleaseAttachmentBindingError = "Cannot bind the release attachment to this source.";

const char* Bool(bool value) { return value ? "true" : "false"; }

std::string Text(std::string_view text) { return std::string(text); }

// A commit failure whose message the status text shows.
class CommitError : public std::runtime_error {
public:
    explicit CommitError(const char* message) : std::runtime_error(message) {}
};

}  // namespace

// --- Host defaults ---------------------------------------------------------------------------

void InstanceRightsHost::Log(std::string line) { WriteDiagnosticLogLine(line); }

std::chrono::system_clock::time_point InstanceRightsHost::SystemClockNow() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point InstanceRightsHost::SteadyClockNow() { return std::chrono::steady_clock::now(); }

std::filesystem::path InstanceRightsHost::UserRightsLedgerFile() { return velmora::UserRightsLedgerFile(); }

bool InstanceRightsHost::CanPresentAutomaticRightsCertificationDialog() {
    return rights::CanPresentAutomaticRightsCertificationDialog();
}

ReceiptStatus InstanceRightsHost::GenerateInstanceIdentity(std::string& out) {
    return GenerateInstanceFallbackIdentity(out);
}

// --- Resolution scope ------------------------------------------------------------------------

RightsSourceResolutionScope::RightsSourceResolutionScope(const InstanceRights& rights) noexcept
    : resolution_(rights.source_resolution_) {
    ++resolution_.depth;
}

RightsSourceResolutionScope::~RightsSourceResolutionScope() {
    if (--resolution_.depth > 0) return;
    resolution_.depth = 0;
    for (RightsSourceResolution::Cached* cached : {&resolution_.host_source_file_path, &resolution_.host_source_locator,
                                                   &resolution_.host_source_reuse_stamp, &resolution_.claim_scope}) {
        cached->known = false;
        cached->value.clear();
    }
}

// --- Lifetime --------------------------------------------------------------------------------

InstanceRights::InstanceRights(InstanceRightsHost& host, RightsAdmissionChannel admission,
                               RightsHashManager& hash_manager)
    : host_(host), admission_(admission), hash_manager_(hash_manager), hash_client_(hash_manager.CreateClient()) {}

InstanceRights::~InstanceRights() { ReleaseRightsFallbackIdentity(claimed_instance_identity_, this); }

void InstanceRights::Log(std::string_view line) const noexcept {
    try {
        host_.Log(std::string(line));
    } catch (...) {
    }
}

uint64_t InstanceRights::CurrentSourceGeneration() const noexcept {
    return admission_.source_generation != nullptr ? admission_.source_generation->load(std::memory_order_acquire) : 0;
}

uint64_t InstanceRights::AdvanceSourceGeneration() noexcept {
    if (admission_.source_generation == nullptr) return 0;
    return admission_.source_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
}

RightsAdmissionPointer InstanceRights::CurrentAdmission() const noexcept {
    if (admission_.slot == nullptr) return nullptr;
    return LoadRightsAdmission(*admission_.slot);
}

std::string InstanceRights::bound_claim_scope() const {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    return bound_claim_scope_;
}

void InstanceRights::SetBoundClaimScope(std::string scope) {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    bound_claim_scope_.swap(scope);
}

VerifiedRightsSource InstanceRights::verified_source() const {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    return verified_;
}

void InstanceRights::SetVerifiedSource(VerifiedRightsSource verified) {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    std::swap(verified_, verified);
}

void InstanceRights::ClearVerifiedSource() noexcept {
    VerifiedRightsSource previous;  // released after unlocking
    try {
        std::lock_guard<std::mutex> lock(rights_state_mutex_);
        std::swap(verified_, previous);
    } catch (...) {
    }
}

// --- Construction ----------------------------------------------------------------------------

void InstanceRights::RestoreRightsStateAtConstruction() noexcept {
    RightsSourceResolutionScope scope(*this);
    RestoreRightsInstanceIdentity();
    SynchronizeRightsCertificationState(false);
    automatic_prompt_eligible_ = !rightsCertificationApproved() && !RightsDismissalMatchesCurrentSource();
}

void InstanceRights::RestoreRightsInstanceIdentity() noexcept {
    try {
        const std::string stored = host_.ReadText(RightsTextParameter::InstanceIdentity);
        const std::string scope = CurrentRightsFallbackClaimScope();
        SetBoundClaimScope(scope);
        int claim = kRightsIdentityConflict;
        if (!stored.empty()) {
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

// --- Epoch and persistence -------------------------------------------------------------------

void InstanceRights::AdvanceRightsEpoch() noexcept {
    try {
        {
            ParameterWrite write(*this);
            const int32_t value = host_.ReadInt(RightsIntParameter::Epoch);
            host_.WriteInt(RightsIntParameter::Epoch, NextRightsEpochValue(value));
        }
        Log(std::string("rights viewer image refresh approved=") + Bool(rightsCertificationApproved()) +
            " source_generation=" + std::to_string(CurrentSourceGeneration()));
    } catch (...) {
    }
}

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

// --- Admission -------------------------------------------------------------------------------

bool InstanceRights::PublishRightsAdmission(bool approved, uint64_t source_generation, std::string receipt,
                                            std::string source_identity, std::string source_locator) noexcept {
    return rights::PublishRightsAdmission(admission_mutex_, admission_, approved, source_generation, std::move(receipt),
                                          std::move(source_identity), std::move(source_locator));
}

bool InstanceRights::RevokeRightsAdmission(uint64_t source_generation) noexcept {
    const bool changed = PublishRightsAdmission(false, source_generation, {}, {}, {});
    if (changed) AdvanceRightsEpoch();
    return changed;
}

bool InstanceRights::rightsCertificationApproved() const noexcept {
    if (admission_.slot == nullptr || admission_.source_generation == nullptr) return false;
    return RightsAdmissionApprovedForCurrentSource(*admission_.slot, *admission_.source_generation);
}

void InstanceRights::SynchronizeRightsCertificationState(bool update_ui) noexcept {
    uint64_t generation = 0;
    try {
        generation = CurrentSourceGeneration();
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
            if (!host_locator.empty() && host_locator == stored_locator && stored_identity == verified_.identity &&
                host_locator == verified_.locator && generation == verified_.source_generation) {
                media_identity = stored_identity;
                verified_stamp = verified_.reuse_stamp;
            }
        }
        if (!media_identity.empty() && (verified_stamp.empty() || CurrentHostSourceReuseStamp() != verified_stamp)) {
            media_identity.clear();
        }

        std::string instance;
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
        const bool approved = gate.approved && decision == kRightsDecisionCertified;
        const bool changed = approved ? PublishRightsAdmission(true, generation, receipt, media_identity, locator)
                                      : PublishRightsAdmission(false, generation, {}, {}, {});
        if (changed && update_ui) AdvanceRightsEpoch();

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

void InstanceRights::PrepareRightsCertificationForForegroundAction() noexcept {
    if (rightsCertificationApproved() || RightsDismissalMatchesCurrentSource()) return;
    EnsureUniqueRightsInstanceIdentity(false);
    SynchronizeRightsCertificationState(true);
}

void InstanceRights::ReportCommitFailure(std::string_view status) noexcept {
    try {
        ParameterWrite write(*this);
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
        host_.WriteText(RightsTextParameter::Status, Text(status));
    } catch (...) {
    }
}

bool InstanceRights::CommitRightsCertification(bool checkbox, uint64_t source_generation, std::string_view claim_scope,
                                               bool* persistence_staged) noexcept {
    if (persistence_staged != nullptr) *persistence_staged = false;
    if (!checkbox || source_generation != CurrentSourceGeneration()) return false;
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
        if (claim_scope != key) throw CommitError("The source changed while certification was open.");
        if (CurrentSourceGeneration() != source_generation) {
            throw CommitError("The source changed while certification was recorded.");
        }

        const auto since_epoch = host_.SystemClockNow().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        if (seconds < 1) throw CommitError("The certification timestamp is unavailable.");
        const uint64_t accepted_at = static_cast<uint64_t>(seconds);

        if (media_scope) {
            if (!hash_manager_.initialized()) throw CommitError("The source certification service is unavailable.");
            if (!SubmitRightsHashRequest(RightsHashPurpose::PrepareApproval, media_path, key, {}, true, accepted_at)) {
                throw CommitError("The source certification could not be queued.");
            }
            if (!host_.QueueHashCompletionWakeup()) {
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

        InvalidateRightsHashRequests(source_generation);
        const std::string instance_identity = host_.ReadText(RightsTextParameter::InstanceIdentity);
        if (instance_identity.empty() || instance_identity != claimed_instance_identity_) {
            throw CommitError("The instance certification identity is unavailable.");
        }
        std::string receipt;
        if (BuildCertificationReceipt({true, accepted_at, {{}, instance_identity}}, receipt) != ReceiptStatus::Ok) {
            throw CommitError("The project certification receipt could not be created.");
        }
        ClearVerifiedSource();
        {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::SourceIdentity, {});
            host_.WriteText(RightsTextParameter::SourceLocator, key);
            host_.WriteText(RightsTextParameter::Receipt, receipt);
            host_.WriteText(RightsTextParameter::DismissalBinding, {});
            host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionCertified);
            host_.WriteCheckbox(false);
            host_.SetYesEnabled(false);
        }
        SynchronizeRightsCertificationState(true);
        if (!rightsCertificationApproved()) return false;  // the parameters stay as written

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

void InstanceRights::InvalidateRightsHashRequests(uint64_t source_generation) noexcept {
    try {
        std::lock_guard<std::mutex> lock(hash_request_mutex_);
        RightsHashRequestState& state = hash_requests_;
        if (state.last_hash_request_number != std::numeric_limits<uint64_t>::max()) {
            ++state.last_hash_request_number;
            hash_manager_.InvalidateClient(hash_client_, state.last_hash_request_number, source_generation);
        }
        state.pending_hash_request_number = 0;
        state.pending_hash_request_generation = 0;
        state.pending_hash_request_locator.clear();
        state.last_resolution_noted = false;
        state.last_resolution_failed = false;
        state.last_resolution_generation = 0;
        state.last_resolution_locator.clear();
        if (hash_client_) hash_client_->clear_completion();
    } catch (...) {
    }
}

void InstanceRights::RequestRightsRuntimePrewarm() noexcept {
    if (!rightsCertificationApproved()) return;
    try {
        host_.RequestRuntimePrewarm();
    } catch (...) {
    }
}

// --- Identity and source resolution ----------------------------------------------------------

void InstanceRights::WriteClearedCertification() {
    host_.WriteText(RightsTextParameter::Receipt, {});
    host_.WriteText(RightsTextParameter::SourceIdentity, {});
    host_.WriteText(RightsTextParameter::SourceLocator, {});
    host_.WriteText(RightsTextParameter::DismissalBinding, {});
    host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionNone);
    host_.WriteCheckbox(false);
    host_.SetYesEnabled(false);
}

void InstanceRights::EnsureUniqueRightsInstanceIdentity(bool force_new) noexcept {
    std::string created;  // claimed here and not yet owned by the instance
    try {
        const std::string scope = CurrentRightsFallbackClaimScope();
        std::string stored;
        if (!force_new) {
            stored = host_.ReadText(RightsTextParameter::InstanceIdentity);
            if (!stored.empty() && TryClaimRightsFallbackIdentity(stored, scope, this) != kRightsIdentityConflict) {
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
                    if (!changed) AdvanceRightsEpoch();
                }
                return;
            }
        }

        for (int attempt = 0; attempt < kIdentityAttempts && created.empty(); ++attempt) {
            std::string candidate;
            if (host_.GenerateInstanceIdentity(candidate) != ReceiptStatus::Ok || candidate.empty()) break;
            if (TryClaimRightsFallbackIdentity(candidate, scope, this) != kRightsIdentityConflict) {
                created = std::move(candidate);
            }
        }
        if (created.empty()) {
            RevokeRightsAdmission(CurrentSourceGeneration());
            return;
        }

        const bool clear = force_new || !stored.empty() || !claimed_instance_identity_.empty();
        bool changed = false;
        if (clear) changed = RevokeRightsAdmission(CurrentSourceGeneration());
        {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::InstanceIdentity, created);
            if (clear) WriteClearedCertification();
        }
        if (claimed_instance_identity_ != created) ReleaseRightsFallbackIdentity(claimed_instance_identity_, this);
        claimed_instance_identity_ = std::move(created);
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
            resolution.claim_scope.value = scope;
            resolution.claim_scope.known = true;
        } catch (...) {
            resolution.claim_scope.known = false;
        }
    }
    return scope;
}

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

std::string InstanceRights::CurrentRightsDismissalBinding() const {
    try {
        const std::string scope = CurrentRightsFallbackClaimScope();
        if (!scope.empty()) return RightsLocatorDismissalBinding(scope);
        const std::string host_locator = CurrentHostSourceLocator();
        if (!host_locator.empty()) return RightsLocatorDismissalBinding(host_locator);
        const std::string identity = host_.ReadText(RightsTextParameter::InstanceIdentity);
        if (!identity.empty() && identity == claimed_instance_identity_) {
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

// --- Release attachment ----------------------------------------------------------------------

std::shared_ptr<const std::string> InstanceRights::release_attachment_snapshot() const noexcept {
    return std::atomic_load_explicit(&release_attachment_snapshot_, std::memory_order_acquire);
}

void InstanceRights::RefreshReleaseAttachmentSnapshotOrThrow() {
    auto text = std::make_shared<const std::string>(host_.ReadText(RightsTextParameter::ReleaseAttachment));
    std::shared_ptr<const std::string> previous = std::atomic_exchange_explicit(
        &release_attachment_snapshot_, std::shared_ptr<const std::string>(std::move(text)), std::memory_order_acq_rel);
}

void InstanceRights::RefreshReleaseAttachmentSnapshot() noexcept {
    try {
        RefreshReleaseAttachmentSnapshotOrThrow();
    } catch (...) {
    }
}

std::string InstanceRights::ReleaseAttachmentSourceBinding(std::string_view claim_scope) const {
    if (!claim_scope.empty()) return std::string(claim_scope);
    if (!claimed_instance_identity_.empty()) return "instance:" + claimed_instance_identity_;
    return {};
}

ReleaseAttachmentEdit InstanceRights::rightsReleaseAttachmentSnapshot(std::string_view claim_scope) const {
    ReleaseAttachmentEdit edit;
    if (const std::shared_ptr<const std::string> text = release_attachment_snapshot()) edit.text = *text;
    if (Sha256Hex(ReleaseAttachmentSourceBinding(claim_scope), edit.source_binding) != ReceiptStatus::Ok) {
        throw std::runtime_error(Text(kReleaseAttachmentBindingError));
    }
    return edit;
}

bool InstanceRights::CommitReleaseAttachment(const ReleaseAttachmentEdit& edit, std::string_view claim_scope) noexcept {
    if (!edit.changed) return true;
    bool written = false;  // the previous value was taken and a write may have happened
    std::string previous;
    try {
        bool valid = true;
        if (!edit.text.empty()) {
            ReleaseAttachment parsed;
            std::string binding;
            valid = ParseReleaseAttachment(edit.text, parsed).empty() &&
                    Sha256Hex(ReleaseAttachmentSourceBinding(claim_scope), binding) == ReceiptStatus::Ok &&
                    parsed.source_binding == binding;  // made for another source otherwise
        }
        if (valid) {
            previous = host_.ReadText(RightsTextParameter::ReleaseAttachment);
            written = true;
            {
                ParameterWrite write(*this);
                host_.WriteText(RightsTextParameter::ReleaseAttachment, edit.text);
            }
            // A host that kept only part of the release did not store it.
            if (host_.ReadText(RightsTextParameter::ReleaseAttachment) == edit.text) {
                RefreshReleaseAttachmentSnapshot();
                return true;
            }
        }
    } catch (...) {
    }
    if (written) {
        try {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::ReleaseAttachment, previous);
        } catch (...) {
        }
        RefreshReleaseAttachmentSnapshot();
    }
    try {
        host_.PostWarningMessage(kReleaseAttachmentMessageId, kReleaseAttachmentWarning);
    } catch (...) {
    }
    return false;
}

// --- Decline ---------------------------------------------------------------------------------

bool InstanceRights::RecordRightsDecline(uint64_t source_generation, std::string_view claim_scope) noexcept {
    pending_dialog_request.store(0);
    if (source_generation != CurrentSourceGeneration()) {
        Log("rights decline rejected reason=generation");
        return false;
    }
    InvalidateRightsHashRequests(source_generation);
    try {
        const std::string key = CurrentRightsSourceKey();
        const std::string binding = CurrentRightsDismissalBinding();
        const bool locator_match = claim_scope == key;
        const bool accepted = locator_match && !binding.empty() &&
                              (claim_scope.empty() || binding == RightsLocatorDismissalBinding(claim_scope)) &&
                              source_generation == CurrentSourceGeneration();
        if (!accepted) {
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
        host_.WriteText(RightsTextParameter::DismissalBinding, binding);
        host_.WriteInt(RightsIntParameter::Decision, kRightsDecisionDeclined);
        host_.WriteCheckbox(false);
        host_.SetYesEnabled(false);
        // Once per decline, whether or not the revocation advanced it.
        if (!changed) AdvanceRightsEpoch();
        host_.WriteText(RightsTextParameter::Status, Text(kRightsStatusDeclined));
        ClearVerifiedSource();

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

// --- Hash requests ---------------------------------------------------------------------------

bool InstanceRights::SubmitRightsHashRequest(RightsHashPurpose purpose, const std::filesystem::path& source_path,
                                             std::string locator, std::string receipt, bool checkbox,
                                             uint64_t accepted_at_unix_seconds) noexcept {
    if (!hash_client_ || source_path.empty() || locator.empty()) return false;
    try {
        const uint64_t generation = CurrentSourceGeneration();
        std::lock_guard<std::mutex> lock(hash_request_mutex_);
        RightsHashRequestState& state = hash_requests_;
        if (state.pending_hash_request_number != 0 && state.pending_hash_request_generation == generation &&
            state.pending_hash_request_locator == locator && state.pending_hash_request_purpose == purpose) {
            return true;  // the same request is already pending
        }
        if (state.last_hash_request_number == std::numeric_limits<uint64_t>::max()) return false;
        const uint64_t number = ++state.last_hash_request_number;

        RightsHashRequest request;
        request.purpose = purpose;
        request.request_number = number;
        request.source_generation = generation;
        request.source_path = source_path;
        request.locator = locator;
        request.receipt = std::move(receipt);
        request.checkbox = checkbox;
        request.accepted_at_unix_seconds = accepted_at_unix_seconds;
        if (!hash_manager_.Submit(hash_client_, std::move(request))) return false;

        state.pending_hash_request_number = number;
        state.pending_hash_request_generation = generation;
        state.pending_hash_request_locator = std::move(locator);
        state.pending_hash_request_purpose = purpose;
        state.last_resolution_noted = false;
        state.last_resolution_failed = false;
        state.last_resolution_generation = 0;
        state.last_resolution_locator.clear();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::rights
