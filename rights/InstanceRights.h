#pragma once

// The rights state of one effect instance and every operation on it that does not depend on the
// OFX instance itself: evaluating the certification stored in the hidden parameters and
// publishing the admission the renderer reads, staging recorded decisions and confirming them
// when the host synchronises private data, keeping the instance fallback identity unique, the
// per-action cache of source queries, certification commits, declines, invalidation and the
// release attachment commit.
//
// The OFX instance owns one InstanceRights, implements InstanceRightsHost over its parameter
// handles and host calls, and forwards its rights members to the functions below. Everything runs
// on the host's UI thread except rightsCertificationApproved (any thread) and the renderer's own
// reads of the admission slot. No instance mutex is held while a parameter is read or written.

#include "rights/ReleaseAttachment.h"
#include "rights/RightsAdmission.h"
#include "rights/RightsCertification.h"
#include "rights/RightsHash.h"
#include "rights/RightsHashManager.h"
#include "rights/RightsParameters.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rights {

// The instance's services the rights state calls, besides its parameters. All are called on the
// UI thread and may throw; the rights operations contain every failure.
class InstanceRightsHost : public RightsParameterAccess {
public:
    // Asks the host to call the sync-private-data action (setParamSetNeedsSyncing).
    virtual void RequestParamSetSync() = 0;
    // Asks the host to redraw the overlays (the viewer banner).
    virtual void RedrawOverlays() = 0;
    // Posts a host message of type warning.
    virtual void PostWarningMessage(std::string_view message_id, std::string_view text) = 0;
    // The UTF-8 path the host reports for the effect's or else the Source clip's source file
    // ("OfxImageEffectPropSrcFilePath"), when the host qualifies for the automatic rights prompt;
    // empty otherwise or when the property cannot be read.
    virtual std::string ClaimScopeSourceFilePath() = 0;
    // The UTF-8 path of the regular media file behind the Source clip, for hosts whose adapter
    // can name it. No host adapter does, so certifications are instance-scoped by default.
    virtual std::string HostSourceFilePath() { return {}; }
    // Schedules the main-queue wakeup that collects a source certification's hash completion.
    virtual bool QueueHashCompletionWakeup() = 0;
    // Reads the backend choice and device and asks for a background runtime load
    // (RequestRightsRuntimePrewarmFor). Called only once the admission is approved.
    virtual void RequestRuntimePrewarm() = 0;
    // Resets the automatic prompt's armed trigger and result and empties the armed dialog record
    // unless it is being presented; part of every invalidation.
    virtual void ResetAutomaticPromptAndArmedDialog() {}

    // One diagnostic line; the default writes it to the process-wide log.
    virtual void Log(std::string line);
    virtual std::chrono::system_clock::time_point SystemClockNow();
    virtual ReceiptStatus GenerateInstanceIdentity(std::string& out);
};

// What the hashing worker verified for the current media source.
struct VerifiedRightsSource {
    std::string identity;
    std::string locator;
    std::string reuse_stamp;
    uint64_t source_generation = 0;
};

// The instance's hash requests (guarded by the instance's hash request mutex).
struct RightsHashRequestState {
    uint64_t last_hash_request_number = 0;
    uint64_t pending_hash_request_number = 0;  // 0 = none
    uint64_t pending_hash_request_generation = 0;
    std::string pending_hash_request_locator;
    RightsHashPurpose pending_hash_request_purpose = RightsHashPurpose::ResolveExisting;
    bool last_resolution_noted = false;
    bool last_resolution_failed = false;
    uint64_t last_resolution_generation = 0;
    std::string last_resolution_locator;
    std::chrono::steady_clock::time_point last_resolution_retry_after{};
};

// Cached source queries of one host action; values are kept only while a scope is open.
struct RightsSourceResolution {
    struct Cached {
        bool known = false;
        std::string value;
    };
    int depth = 0;
    Cached host_source_file_path;
    Cached host_source_locator;
    Cached host_source_reuse_stamp;
    Cached claim_scope;
};

class InstanceRights;

// Opened by each host action (clip change, parameter change, construction) for its whole run so
// that the action sees one consistent source and touches the file system at most once.
class RightsSourceResolutionScope {
public:
    explicit RightsSourceResolutionScope(const InstanceRights& rights) noexcept;
    ~RightsSourceResolutionScope();
    RightsSourceResolutionScope(const RightsSourceResolutionScope&) = delete;
    RightsSourceResolutionScope& operator=(const RightsSourceResolutionScope&) = delete;

private:
    RightsSourceResolution& resolution_;
};

class InstanceRights {
public:
    // `admission` names the renderer's slot and source generation counter; both must outlive
    // this object. The hash client is created here.
    InstanceRights(InstanceRightsHost& host, RightsAdmissionChannel admission,
                   RightsHashManager& hash_manager = RightsHashManager::Instance());
    // Releases the instance's identity claim and drops its hash client.
    ~InstanceRights();
    InstanceRights(const InstanceRights&) = delete;
    InstanceRights& operator=(const InstanceRights&) = delete;

    // Saves, sets and restores the "writing rights parameters" flag around the instance's own
    // writes; parameter-changed callbacks reported meanwhile must be ignored.
    class ParameterWrite {
    public:
        explicit ParameterWrite(InstanceRights& rights) noexcept
            : flag_(rights.writing_rights_parameters_), saved_(flag_) {
            flag_ = true;
        }
        ~ParameterWrite() { flag_ = saved_; }
        ParameterWrite(const ParameterWrite&) = delete;
        ParameterWrite& operator=(const ParameterWrite&) = delete;

    private:
        bool& flag_;
        bool saved_;
    };

    // --- Construction --------------------------------------------------------------------
    // Inside one resolution scope: restores the stored identity and its claim, stores the claim
    // scope as the bound scope, runs the first evaluation and sets the automatic prompt's
    // eligibility. The instance asks for a prewarm once its caches exist, when approved.
    void RestoreRightsStateAtConstruction() noexcept;
    // The identity part of the above.
    void RestoreRightsInstanceIdentity() noexcept;

    // --- Epoch and persistence -----------------------------------------------------------
    void AdvanceRightsEpoch() noexcept;
    bool StageRightsPersistence(uint64_t source_generation, std::string_view claim_scope, int32_t decision) noexcept;
    void DiscardPendingRightsPersistence(std::string_view reason) noexcept;
    bool FlushPendingRightsPersistence() noexcept;
    // The sync-private-data action: throws std::runtime_error with kRightsSyncFailureMessage
    // when the rights state failed to synchronise.
    void SyncPrivateData();
    std::optional<PendingRightsPersistence> pending_persistence() const;

    // --- Admission and synchronisation ---------------------------------------------------
    bool PublishRightsAdmission(bool approved, uint64_t source_generation, std::string receipt,
                                std::string source_identity, std::string source_locator) noexcept;
    bool RevokeRightsAdmission(uint64_t source_generation) noexcept;
    // Safe on any thread.
    bool rightsCertificationApproved() const noexcept;
    void SynchronizeRightsCertificationState(bool update_ui) noexcept;
    bool RightsDismissalMatchesCurrentSource() const noexcept;
    void RefreshRightsUiFromHostChange() noexcept;
    void PrepareRightsCertificationForForegroundAction() noexcept;
    bool CommitRightsCertification(bool checkbox, uint64_t source_generation, std::string_view claim_scope,
                                   bool* persistence_staged) noexcept;
    void InvalidateRightsCertification(bool clear_decision, bool new_identity) noexcept;
    void InvalidateRightsHashRequests(uint64_t source_generation) noexcept;
    void RequestRightsRuntimePrewarm() noexcept;

    // --- Identity and source resolution --------------------------------------------------
    void EnsureUniqueRightsInstanceIdentity(bool force_new) noexcept;
    std::string CurrentRightsFallbackClaimScope() const;
    std::string CurrentHostSourceFilePath() const;
    std::string CurrentHostSourceLocator() const;
    std::string CurrentHostSourceReuseStamp() const;
    std::string CurrentRightsDismissalBinding() const;

    // --- Decisions and the release attachment --------------------------------------------
    void RefreshReleaseAttachmentSnapshot() noexcept;
    std::string ReleaseAttachmentSourceBinding(std::string_view claim_scope) const;
    // Throws std::runtime_error "Cannot bind the release attachment to this source." when the
    // binding cannot be hashed.
    ReleaseAttachmentEdit rightsReleaseAttachmentSnapshot(std::string_view claim_scope) const;
    bool CommitReleaseAttachment(const ReleaseAttachmentEdit& edit, std::string_view claim_scope) noexcept;
    bool RecordRightsDecline(uint64_t source_generation, std::string_view claim_scope) noexcept;
    // The published copy of "rights_release_attachment"; empty before the first refresh.
    std::shared_ptr<const std::string> release_attachment_snapshot() const noexcept;

    // --- Hash requests (shared with the completion polling) ------------------------------
    // Submits a request for the current source generation and remembers it as the one pending
    // request; a request pending for the same purpose, generation and locator is not repeated.
    bool SubmitRightsHashRequest(RightsHashPurpose purpose, const std::filesystem::path& source_path,
                                 std::string locator, std::string receipt, bool checkbox,
                                 uint64_t accepted_at_unix_seconds) noexcept;
    const std::shared_ptr<RightsHashClientState>& hash_client() const noexcept { return hash_client_; }
    RightsHashManager& hash_manager() const noexcept { return hash_manager_; }
    // Guards hash_request_state(); never held while a parameter or the host is called.
    std::mutex& hash_request_mutex() const noexcept { return hash_request_mutex_; }
    RightsHashRequestState& hash_request_state() noexcept { return hash_requests_; }

    // --- State shared with the instance --------------------------------------------------
    uint64_t CurrentSourceGeneration() const noexcept;
    // The clip and parameter handlers advance the renderer's counter when the source binding
    // changes; returns the new generation.
    uint64_t AdvanceSourceGeneration() noexcept;
    RightsAdmissionPointer CurrentAdmission() const noexcept;
    // Serialises publications; the viewer banner takes it together with the hash request mutex.
    std::mutex& admission_mutex() const noexcept { return admission_mutex_; }

    bool writing_rights_parameters() const noexcept { return writing_rights_parameters_; }
    bool recording_rights_decision() const noexcept { return recording_rights_decision_; }
    void set_recording_rights_decision(bool recording) noexcept { recording_rights_decision_ = recording; }
    bool automatic_prompt_eligible() const noexcept { return automatic_prompt_eligible_; }
    void set_automatic_prompt_eligible(bool eligible) noexcept { automatic_prompt_eligible_ = eligible; }
    const std::string& claimed_instance_identity() const noexcept { return claimed_instance_identity_; }

    std::string bound_claim_scope() const;
    void SetBoundClaimScope(std::string scope);
    VerifiedRightsSource verified_source() const;
    void SetVerifiedSource(VerifiedRightsSource verified);
    void ClearVerifiedSource() noexcept;

    // The certification dialog's request in flight (0 = none), the next request id (0 after a
    // wrap means exhausted) and whether a dialog of this instance is on screen.
    std::atomic<uint64_t> pending_dialog_request{0};
    std::atomic<uint64_t> next_dialog_request{1};
    std::atomic<bool> dialog_open{false};

    InstanceRightsHost& host() const noexcept { return host_; }

private:
    friend class RightsSourceResolutionScope;

    void Log(std::string_view line) const noexcept;
    void RefreshReleaseAttachmentSnapshotOrThrow();
    void DropPendingPersistenceIfRevision(uint64_t revision) noexcept;
    // Empties receipt, source identity, source locator and dismissal binding, sets the decision
    // to 0, the checkbox to false and disables "Yes" (the caller holds a ParameterWrite).
    void WriteClearedCertification();
    // Reports a failed commit in the status text.
    void ReportCommitFailure(std::string_view status) noexcept;

    InstanceRightsHost& host_;
    RightsAdmissionChannel admission_;
    RightsHashManager& hash_manager_;

    std::shared_ptr<const std::string> release_attachment_snapshot_;  // atomic access only
    mutable std::mutex admission_mutex_;

    mutable std::mutex rights_state_mutex_;  // guards the verified source and the bound scope
    VerifiedRightsSource verified_;
    std::string bound_claim_scope_;

    std::string claimed_instance_identity_;  // UI thread

    std::shared_ptr<RightsHashClientState> hash_client_;
    mutable std::mutex hash_request_mutex_;
    RightsHashRequestState hash_requests_;

    bool automatic_prompt_eligible_ = false;

    mutable std::mutex persistence_mutex_;
    std::optional<PendingRightsPersistence> pending_persistence_;
    uint64_t next_persistence_revision_ = 1;

    bool writing_rights_parameters_ = false;
    bool recording_rights_decision_ = false;
    mutable RightsSourceResolution source_resolution_;
};

}  // namespace velmora::rights
