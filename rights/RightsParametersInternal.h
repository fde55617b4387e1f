#pragma once

// An effect instance keeps its rights certification in hidden parameters of the host's project,
// so the host saves, copies, undoes and redoes it with the effect. This header names those
// parameters, the status texts the instance shows, the record of the persisted values, and the
// small rules over them (epoch steps, staging revisions, the read-back check of a staged
// decision). Parameters are reached only through RightsParameterAccess, which the OFX instance
// implements over its parameter handles; every access may throw when the host fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::rights {

// Names of the fifteen rights parameters, as declared in the "Rights Certification" group.
inline constexpr std::string_view kRightsParamOpenNotice = "rights_open_notice";
inline constexpr std::string_view kRightsParamCheckbox = "rights_checkbox";
inline constexpr std::string_view kRightsParamYes = "rights_yes";
inline constexpr std::string_view kRightsParamNo = "rights_no";
inline constexpr std::string_view kRightsParamStatus = "rights_status";
inline constexpr std::string_view kRightsParamReceipt = "rights_receipt";
inline constexpr std::string_view kRightsParamReleaseAttachment = "rights_release_attachment";
inline constexpr std::string_view kRightsParamSourceIdentity = "rights_source_identity";
inline constexpr std::string_view kRightsParamSourceLocator = "rights_source_locator";
inline constexpr std::string_view kRightsParamInstanceIdentity = "rights_instance_identity";
inline constexpr std::string_view kRightsParamDismissalBinding = "rights_dismissal_binding";
inline constexpr std::string_view kRightsParamDecision = "rights_decision";
inline constexpr std::string_view kRightsParamEpoch = "rights_epoch";
inline constexpr std::string_view kRightsParamAutoTrigger = "rights_auto_trigger";
inline constexpr std::string_view kRightsParamAutoDecisionTrigger = "rights_auto_decision_trigger";

// Texts of the read-only "Certification Status" parameter.
inline constexpr std::string_view kRightsStatusCertified = "Certified - recorded in this project.";
inline constexpr std::string_view kRightsStatusDeclined = "Not certified - Velmora is exact pass-through.";
inline constexpr std::string_view kRightsStatusRequired = "Certification required - Velmora is bypassed.";
inline constexpr std::string_view kRightsStatusUnavailable = "Certification unavailable - Velmora is bypassed.";
inline constexpr std::string_view kRightsStatusDialogUnavailable =
    "Certification dialog unavailable - Velmora is bypassed.";
inline constexpr std::string_view kRightsStatusVerifying = "Verifying source rights - Velmora is bypassed.";
inline constexpr std::string_view kRightsStatusVerificationFailed = "Source verification failed - Velmora is bypassed.";
inline constexpr std::string_view kRightsStatusRecording = "Recording source certification - Velmora is bypassed.";
inline constexpr std::string_view kRightsStatusNotRecorded = "Certification was not recorded; Velmora is bypassed.";
// Followed by the reason, e.g. "The source changed while certification was open.".
inline constexpr std::string_view kRightsStatusNotRecordedPrefix = "Certification was not recorded: ";

// The message of the failed sync-private-data action.
inline constexpr std::string_view kRightsSyncFailureMessage = "Velmora rights state could not be synchronized.";

// Values of "rights_decision".
inline constexpr int32_t kRightsDecisionNone = 0;
inline constexpr int32_t kRightsDecisionCertified = 1;
inline constexpr int32_t kRightsDecisionDeclined = 2;

// "rights_epoch" (and the two trigger parameters) range from 0 to this value.
inline constexpr int32_t kRightsEpochMaximum = 2147483647;

enum class RightsTextParameter : uint8_t {
    Status,
    Receipt,
    ReleaseAttachment,
    SourceIdentity,
    SourceLocator,
    InstanceIdentity,
    DismissalBinding,
};

enum class RightsIntParameter : uint8_t {
    Decision,
    Epoch,
};

std::string_view RightsParameterName(RightsTextParameter parameter) noexcept;
std::string_view RightsParameterName(RightsIntParameter parameter) noexcept;

// The instance's view of its rights parameters. Any call may throw when the host fails.
class RightsParameterAccess {
public:
    virtual ~RightsParameterAccess() = default;
    virtual std::string ReadText(RightsTextParameter parameter) = 0;
    virtual void WriteText(RightsTextParameter parameter, const std::string& value) = 0;
    virtual int32_t ReadInt(RightsIntParameter parameter) = 0;
    virtual void WriteInt(RightsIntParameter parameter, int32_t value) = 0;
    // "rights_checkbox"; the instance only ever writes false.
    virtual void WriteCheckbox(bool value) = 0;
    // Enables or disables the "rights_yes" button; the instance only ever disables it.
    virtual void SetYesEnabled(bool enabled) = 0;
};

// The six persisted values that describe a decision, as the host holds them.
struct StoredRightsState {
    std::string receipt;
    std::string source_identity;
    std::string source_locator;
    std::string instance_identity;
    std::string dismissal_binding;
    int32_t decision = kRightsDecisionNone;

    bool operator==(const StoredRightsState&) const = default;
};

// Reads receipt, source identity, source locator, instance identity, dismissal binding and
// decision, in that order.
StoredRightsState ReadStoredRightsState(RightsParameterAccess& parameters);

// A decision written into the parameters that the next synchronisation must still find there.
struct PendingRightsPersistence {
    uint64_t revision = 0;           // never 0 once staged
    uint64_t source_generation = 0;  // when the decision was recorded
    std::string claim_scope;         // the claim scope it was made for; empty when none
    std::string receipt;
    std::string source_identity;
    std::string source_locator;
    std::string instance_identity;
    std::string dismissal_binding;
    int32_t decision = kRightsDecisionNone;

    StoredRightsState stored() const;
};

// The epoch value after `value`: one more, wrapping from the maximum to 0.
int32_t NextRightsEpochValue(int32_t value) noexcept;
// Hands out the next staging revision: never 0, restarting at 1 after the largest value.
uint64_t TakeRightsPersistenceRevision(uint64_t& next_revision) noexcept;

// "locator:" followed by the locator: the dismissal binding of a decline made for a source file.
std::string RightsLocatorDismissalBinding(std::string_view locator);

// Whether the values read back after writing a decision are exactly that decision.
struct StagedReadbackCheck {
    bool accepted = false;
    bool instance_match = false;  // the stored instance identity is the one this instance claims
    bool locator_match = false;   // no claim scope, or the stored source locator is that scope
};

// `approved_now`: the admission is approved for the current source; `dismissal_matches`: the
// stored decline matches the current source.
StagedReadbackCheck CheckStagedReadback(const StoredRightsState& read, int32_t decision, std::string_view claim_scope,
                                        std::string_view claimed_instance_identity, bool approved_now,
                                        bool dismissal_matches);

// A non-reversible id of a source text for log lines: "unavailable" for the empty text, else the
// SHA-256 of "velmora-rights-source-v1:" and the text.
std::string RightsDiagnosticSourceId(std::string_view source) noexcept;

}  // namespace velmora::rights
