#pragma once

// The rights state of one effect instance and every operation on it that does not depend on the
// OFX instance itself: evaluating the certification stored in the hidden parameters and
// publishing the admission the renderer reads, staging recorded decisions and confirming them
// when the host synchronises private data, keeping the instance fallback identity unique, the
// per-action cache of source queries, certification commits, declines, invalidation and the
// release attachment commit; the source hashing requests and the adoption of their completions;
// the certification dialog's requests and the hand-over of its decision; the automatic prompt and
// the viewer banner's answers.
//
// Decisions that change parameters are never written from main-queue work or from inside a modal
// dialog: the work is stored here and a fresh pulse value is written into a hidden integer
// parameter ("rights_auto_trigger", "rights_auto_decision_trigger"), whose synchronous
// parameter-changed callback (HandleAutomaticTriggerChanged, HandleAutomaticDecisionTriggerChanged)
// does it inside a host edit block.
//
// The OFX instance owns one InstanceRights, implements InstanceRightsHost over its parameter
// handles and host calls, and forwards its rights members to the functions below. Everything runs
// on the host's UI thread (the application's main thread) except rightsCertificationApproved,
// CurrentRightsHashWakeupState and rightsApprovalOverlayRequired (any thread) and the renderer's
// own reads of the admission slot. No instance mutex is held while a parameter is read or written.

#include "rights/ReleaseAttachment.h"
#include "rights/RightsAdmission.h"
#include "rights/RightsCertification.h"
#include "rights/RightsDialogTypes.h"
#include "rights/RightsHash.h"
#include "rights/RightsHashManager.h"
#include "rights/RightsParametersInternal.h"

#include <array>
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
    // Schedules the main-queue wakeup that collects a source certification's hash completion: a
    // creation pulse, by default.
    virtual bool QueueHashCompletionWakeup() { return QueueDeferredRightsAutomaticCreationPulse(); }
    // Reads the backend choice and device and asks for a background runtime load
    // (RequestRightsRuntimePrewarmFor). Called only once the admission is approved.
    virtual void RequestRuntimePrewarm() = 0;

    // --- Host qualification (each computed once per process by the instance side) ---
    // Background runtime loading; the user-requested dialog, the delivery of its decision and the
    // viewer banner need it.
    virtual bool QualifiedRuntimeLoadingHost() = 0;
    // Rights notifications; the automatic prompt does nothing without it.
    virtual bool QualifiedRightsNotificationHost() = 0;
    // The automatic-prompt qualification value; the automatic triggers need 1.
    virtual int QualifiedRightsAutomaticPromptHost() = 0;
    // Whether a dialog may appear now unasked; the default asks the process's dialog presenter.
    virtual bool CanPresentAutomaticRightsCertificationDialog();

    // --- Dialog requests and main-queue work (instance registry, dialog tickets) ---
    // Files a dialog ticket and asks the host's dialog suite to show it: kRightsDialogQueued (also
    // when the same request is already with the host), kRightsDialogSuiteUnavailable or
    // kRightsDialogRejected.
    virtual int32_t QueueRightsCertificationDialog(uint64_t source_generation, std::string_view source_key,
                                                   uint64_t request_id, RightsDialogTrigger trigger) = 0;
    // Posts the explicit dialog to the main queue instead; true when scheduled.
    virtual bool QueueDeferredRightsExplicitDialog(uint64_t source_generation, std::string_view source_key,
                                                   uint64_t request_id, RightsDialogTrigger trigger) = 0;
    // Takes a work token, arms this instance with armDeferredRightsDialogDecision and posts the
    // delivery; true when armed and posted.
    virtual bool QueueDeferredRightsDialogDecision(uint64_t source_generation, std::string_view claim_scope,
                                                   RightsCertificationDecision decision, RightsDialogTrigger trigger,
                                                   const ReleaseAttachmentEdit& attachment) = 0;
    // Takes a work token, arms this instance with armDeferredRightsAutomaticDialog and posts the
    // dialog; true when armed and posted (a posting failure cancels the armed record).
    virtual bool QueueDeferredRightsAutomaticDialog(uint64_t source_generation, std::string_view claim_scope) = 0;
    // Posts a creation pulse (deliverDeferredRightsAutomaticCreationPulse) for this instance.
    virtual bool QueueDeferredRightsAutomaticCreationPulse() = 0;

    // --- The hidden trigger parameters "rights_auto_trigger", "rights_auto_decision_trigger" ---
    // The writes happen without the writing flag: the host calls the parameter-changed handler
    // synchronously from inside them, and the handler forwards to HandleAutomaticTriggerChanged
    // and HandleAutomaticDecisionTriggerChanged.
    virtual int32_t ReadAutomaticTrigger() = 0;
    virtual void WriteAutomaticTrigger(int32_t value) = 0;
    virtual int32_t ReadAutomaticDecisionTrigger() = 0;
    virtual void WriteAutomaticDecisionTrigger(int32_t value) = 0;

    // Host edit blocks ("Record Velmora rights decision", "Complete Velmora source
    // certification"); both throw when the host refuses.
    virtual void BeginEditBlock(std::string_view name) = 0;
    virtual void EndEditBlock(std::string_view name) = 0;

    // --- The Source clip ---
    virtual bool SourceClipConnected() = 0;
    // Its region of definition at `time` (x1, y1, x2, y2 in canonical coordinates); may throw.
    virtual std::array<double, 4> SourceRegionOfDefinition(double time) = 0;

    // One diagnostic line; the default writes it to the process-wide log.
    virtual void Log(std::string line);
    virtual std::chrono::system_clock::time_point SystemClockNow();
    virtual std::chrono::steady_clock::time_point SteadyClockNow();
    virtual ReceiptStatus GenerateInstanceIdentity(std::string& out);
    // The per-user rights ledger; the default is velmora::UserRightsLedgerFile. May throw.
    virtual std::filesystem::path UserRightsLedgerFile();
};

// The instance's one armed certification dialog or deferred decision (guarded by the instance's
// deferred dialog mutex).
struct DeferredRightsDialog {
    bool presenting = false;           // the armed automatic dialog is on screen
    uint64_t token = 0;                // work token of the deferred work that owns the record; 0 = empty
    uint64_t source_generation = 0;    // generation the dialog was armed for
    std::string scope;                 // claim scope the dialog was armed for
    ReleaseAttachmentEdit attachment;  // the attachment edit returned with the decision
    RightsCertificationDecision decision = kRightsCertificationNone;
    RightsDialogTrigger trigger = kRightsDialogTriggerQualifiedCreationPulse;
    int32_t expected_pulse = 0;   // value the decision callback must observe; 0 = none
    int32_t next_pulse = 1;       // not reset when the record is emptied
    int32_t callback_result = 2;  // 0 not called, 1 decision recorded, 2 not recorded

    // Empties the armed part; the presenting mark, the attachment, the next pulse and the callback
    // result are the caller's to keep or reset.
    void EmptyArmed() noexcept {
        token = 0;
        source_generation = 0;
        scope.clear();
        decision = kRightsCertificationNone;
        trigger = kRightsDialogTriggerQualifiedCreationPulse;
        expected_pulse = 0;
    }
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

    // --- Source hashing requests -------------------------------------------------------------
    // kRightsHashWakeupNone, Pending (also when the state cannot be read) or Arrived; consumes
    // nothing. Safe on any thread.
    int CurrentRightsHashWakeupState() const noexcept;
    // Consumes an arrived completion of the pending request and applies it: kRightsPoll... results.
    // An "approval-prepared" completion is applied only with `allow_commit`.
    int PollRightsHashCompletionOnUiThread(bool allow_commit) noexcept;
    // Starts a "resolve-existing" lookup for the media source before the user is prompted; true
    // means the source is being verified or was just settled, so do not prompt now.
    bool TryAdoptLocalRightsLedgerReceipt() noexcept;

    // --- Dialog requests and decision hand-over -------------------------------------------
    // Asks for the certification dialog; true when one is requested or already showing.
    bool QueueRightsCertificationDialogIfNeeded(RightsDialogTrigger trigger) noexcept;
    // Before a presenter shows the dialog of `request`; true leaves dialog_open set.
    bool beginRightsCertificationDialog(uint64_t source_generation, uint64_t request,
                                        RightsDialogTrigger trigger) noexcept;
    void abandonRightsCertificationDialogRequest(uint64_t request) noexcept;
    // After the dialog: queues the decision for delivery. kRightsDialogStatusOk when queued, else
    // kRightsDialogStatusReplyDefault; always clears dialog_open.
    int32_t completeRightsCertificationDialog(uint64_t source_generation, std::string_view claim_scope,
                                              RightsDialogTrigger trigger, RightsCertificationDecision decision,
                                              const ReleaseAttachmentEdit& attachment) noexcept;
    bool armDeferredRightsDialogDecision(uint64_t token, uint64_t source_generation, std::string_view claim_scope,
                                         RightsCertificationDecision decision, RightsDialogTrigger trigger) noexcept;
    bool armDeferredRightsAutomaticDialog(uint64_t token, uint64_t source_generation,
                                          std::string_view claim_scope) noexcept;
    // kRightsAutomaticDialogShowNow (with `claim_scope` filled and the record marked presenting),
    // NotNow or Drop.
    int prepareDeferredRightsAutomaticDialog(uint64_t token, uint64_t source_generation,
                                             std::string& claim_scope) noexcept;
    void deferDeferredRightsAutomaticDialog(uint64_t token) noexcept;
    void cancelDeferredRightsAutomaticDialog(uint64_t token) noexcept;
    // Stores the decision and writes its pulse into "rights_auto_decision_trigger":
    // kRightsDecisionDelivered, SourceChanged, NothingToDeliver or NotDelivered.
    int deliverDeferredRightsAutomaticDecision(uint64_t token, uint64_t source_generation, std::string_view claim_scope,
                                               RightsCertificationDecision decision, RightsDialogTrigger trigger,
                                               const ReleaseAttachmentEdit& attachment) noexcept;
    // The parameter-changed handler of "rights_auto_decision_trigger" (a kRightsChangeReason...):
    // records the delivered decision inside the edit block "Record Velmora rights decision".
    void HandleAutomaticDecisionTriggerChanged(int32_t reason) noexcept;
    DeferredRightsDialog deferred_dialog() const;

    // --- Automatic prompt and viewer banner -----------------------------------------------
    void setRightsAutomaticCreationContext(bool edit_page) noexcept;
    // A creation pulse: kRightsPulse... results.
    int deliverDeferredRightsAutomaticCreationPulse() noexcept;
    // Arms and writes "rights_auto_trigger" when the automatic prompt is due: kRightsPulse...
    int PulseRightsAutomaticTriggerIfNeeded() noexcept;
    // The parameter-changed handler of "rights_auto_trigger" (a kRightsChangeReason...).
    void HandleAutomaticTriggerChanged(int32_t reason) noexcept;
    // The banner is needed: not approved for the current source and no verification pending.
    bool rightsApprovalOverlayRequired() const noexcept;
    // On a host qualified for runtime loading: whether to draw the banner, with `bounds` the
    // Source clip's region of definition at `time` (left untouched when false).
    bool rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) noexcept;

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
    // The host's parameter editor of this instance is open (the instance maintains it).
    bool editor_open = false;

    // The automatic prompt's next and armed "rights_auto_trigger" values (0 = none armed), the
    // generation it was armed at and the result its callback left.
    std::atomic<int32_t> next_automatic_trigger{1};
    std::atomic<int32_t> armed_automatic_trigger{0};
    uint64_t armed_trigger_generation() const noexcept { return armed_trigger_generation_; }
    int32_t automatic_trigger_result() const noexcept { return automatic_trigger_result_; }

    // The instance's diagnostic flow id, made once at construction.
    const std::string& rights_flow_id() const noexcept { return rights_flow_id_; }
    void set_rights_flow_id(std::string id) noexcept { rights_flow_id_.swap(id); }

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
    // The key a dialog request, a decline and a decision are made for: the claim scope, or the
    // host locator when there is none.
    std::string CurrentRightsSourceKey() const;
    // Part of every invalidation: disarms the automatic trigger and empties the armed dialog
    // record unless it is on screen.
    void ResetAutomaticPromptAndArmedDialog() noexcept;
    // The host qualification a trigger's dialog needs; `scope_given` when a claim scope is handed
    // over, which the qualified creation pulse needs non-empty.
    bool DialogTriggerQualified(RightsDialogTrigger trigger, std::string_view claim_scope, bool scope_given);
    // Neither approved nor declined for the current source.
    bool Uncertified() const noexcept;
    uint64_t TakeDialogRequestId() noexcept;
    void ClearPendingDialogRequest(uint64_t request) noexcept;
    void RetryAutomaticTrigger(int32_t reason, int32_t observed, uint64_t armed_generation) noexcept;
    // Steps of the negative and adoption paths of a consumed completion.
    int RejectHashCompletion(const RightsHashCompletion& completion, uint64_t generation);
    int AdoptHashCompletion(const RightsHashCompletion& completion, uint64_t generation);
    void RecordDeliveredDecision(DeferredRightsDialog taken);
    void WriteStatusIgnoringFailure(std::string_view status) noexcept;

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

    mutable std::mutex deferred_dialog_mutex_;  // never held across a host call
    DeferredRightsDialog deferred_dialog_;

    uint64_t armed_trigger_generation_ = 0;
    int32_t automatic_trigger_result_ = 0;
    std::string rights_flow_id_;
};

}  // namespace velmora::rights
