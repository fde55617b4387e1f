#pragma once

// The rights certification as data: the built-in statement, the certification receipt and its
// canonical text, the source identity digest that binds a receipt to one source, the approval
// gate that decides whether a render may alter the image, and the per-thread render-approval
// observation. Pure computation on the calling thread; SHA-256 and random bytes from libsodium.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rights {

// The statement the user certifies: four lines, each ended by one LF, 484 bytes of UTF-8 (the
// dash of the first line is U+2014). The dialog shows exactly these lines.
inline constexpr std::string_view kCertificationStatement =
    "DIGITAL ALTERATION \xE2\x80\x94 RIGHTS CERTIFICATION\n"
    "This tool alters a real person's facial expression and head position.\n"
    "I certify: everyone depicted was 18+ when recorded; written consent to digitally alter and "
    "distribute their facial performance has been obtained (by the employer, where a SAG-AFTRA or "
    "other CBA applies); I hold the rights in this media; and I will not create sexual, deceptive, "
    "defamatory, or false-endorsement depictions of a real person.\n"
    "Recorded in project. Certify?\n";
inline constexpr std::string_view kCertificationFooter = "Recorded in project. Certify?";
inline constexpr std::string_view kCertificationStatementId = "com.orrenby.Velmora.adult-consent-attestation";
inline constexpr uint32_t kCertificationStatementVersion = 1;
// SHA-256 of kCertificationStatement. A statement edited without updating this constant makes
// every gate evaluation indeterminate instead of silently certifying a different text.
inline constexpr std::string_view kExpectedCertificationStatementSha256 =
    "5f45c58bb038a8d287ca6d08deb3f3d893aa322a15dd79ce5c49007a115ef18d";

inline constexpr std::string_view kReceiptHeader = "VELMORA-RIGHTS-RECEIPT/1";
inline constexpr std::size_t kMaxReceiptBytes = 512;
// 9999-12-31 23:59:59 UTC, the latest certification time a receipt may carry.
inline constexpr uint64_t kMaxAcceptedAtUnixSeconds = 253402300799ULL;
inline constexpr std::size_t kMaxSourceIdentityBytes = 4096;
inline constexpr std::string_view kInstanceIdentityPrefix = "velmora-instance:v1:";
inline constexpr std::string_view kSourceIdentityDigestLabel = "com.orrenby.Velmora.rights.source-identity.v1";

enum class ReceiptStatus : uint8_t {
    Ok = 0,
    Missing = 1,
    TooLarge = 2,
    Malformed = 3,
    InvalidInput = 4,
    CheckboxRequired = 5,
    InvalidTimestamp = 6,
    SourceIdentityUnavailable = 7,
    SourceIdentityInvalid = 8,
    CryptographyUnavailable = 9,
};

enum class SourceIdentityScope : uint8_t {
    Media = 0,
    Instance = 1,
};

// The gate's reason; the numbering is the order in which the gate checks.
enum class GateReason : uint8_t {
    Approved = 0,
    ReceiptMissing = 1,
    ReceiptMalformed = 2,
    ReceiptCheckboxNotChecked = 3,
    StatementIdMismatch = 4,
    StatementVersionMismatch = 5,
    StatementHashMismatch = 6,
    StatementDefinitionInvalid = 7,
    SourceIdentityUnavailable = 8,
    SourceIdentityInvalid = 9,
    SourceScopeMismatch = 10,
    SourceIdentityMismatch = 11,
    CryptographyUnavailable = 12,
    InternalFailure = 13,
};

enum class RightsHashPurpose : uint8_t {
    ResolveExisting = 0,
    PrepareApproval = 1,
};

enum class RightsHashOutcome : uint8_t {
    Approved = 0,
    ApprovalPrepared = 1,
    CertificationRequired = 2,
    Failed = 3,
};

enum class RightsApprovalOrigin : uint8_t {
    None = 0,
    ProjectReceipt = 1,
    LedgerLocator = 2,
    LedgerMovedSource = 3,
    NewCommit = 4,
};

// Fixed text names; "unknown" for a value outside each enumeration.
const char* ToString(ReceiptStatus value) noexcept;
const char* ToString(SourceIdentityScope value) noexcept;
const char* ToString(GateReason value) noexcept;
const char* ToString(RightsHashPurpose value) noexcept;
const char* ToString(RightsHashOutcome value) noexcept;
const char* ToString(RightsApprovalOrigin value) noexcept;

struct CertificationReceipt {
    std::string statement_id;
    uint32_t statement_version = 0;
    std::string statement_sha256;
    SourceIdentityScope source_scope = SourceIdentityScope::Media;
    std::string source_identity_sha256;
    bool checkbox = false;
    uint64_t accepted_at_unix_seconds = 0;

    bool operator==(const CertificationReceipt&) const = default;
};

// The identities of the current source, viewed and not owned. The media identity wins when both
// are present.
struct SourceIdentityInputs {
    std::string_view media_identity;
    std::string_view instance_identity;
};

struct ApprovalRequest {
    bool checkbox = false;
    uint64_t accepted_at_unix_seconds = 0;
    SourceIdentityInputs source;
};

struct ApprovalGateInput {
    std::string_view receipt;  // empty when no receipt is stored
    SourceIdentityInputs source;
};

// Two bytes: approved (low) and reason (high); Packed() reads reason * 256 + approved.
struct ApprovalGateResult {
    bool approved = false;
    GateReason reason = GateReason::InternalFailure;

    uint16_t Packed() const noexcept {
        return static_cast<uint16_t>(static_cast<uint16_t>(reason) * 256u + (approved ? 1u : 0u));
    }
};

// Every function below clears its output string first and fills it only on "ok".

ReceiptStatus CurrentCertificationStatementSha256(std::string& out);
ReceiptStatus CurrentSourceIdentitySha256(const SourceIdentityInputs& source, SourceIdentityScope& scope,
                                          std::string& out);
ReceiptStatus Sha256Hex(std::string_view bytes, std::string& out);
ReceiptStatus GenerateInstanceFallbackIdentity(std::string& out);
// The record is replaced only on "ok".
ReceiptStatus ParseCertificationReceipt(std::string_view text, CertificationReceipt& receipt);
ReceiptStatus SerializeCertificationReceipt(const CertificationReceipt& receipt, std::string& out);
ReceiptStatus BuildCertificationReceipt(const ApprovalRequest& request, std::string& out);

ApprovalGateResult EvaluateApprovalGate(const ApprovalGateInput& input) noexcept;
// True for the failures of the environment rather than answers about receipt and source.
bool GateReasonIsIndeterminate(GateReason reason) noexcept;

// Opens a render-approval observation on the calling thread and restores the previous one when
// destroyed, so observations nest without leaking decisions outward.
class ScopedRenderApprovalObservation {
public:
    ScopedRenderApprovalObservation() noexcept;
    ~ScopedRenderApprovalObservation();
    ScopedRenderApprovalObservation(const ScopedRenderApprovalObservation&) = delete;
    ScopedRenderApprovalObservation& operator=(const ScopedRenderApprovalObservation&) = delete;

    // The last decision published on this thread while this observation is the open one. The
    // value's layout puts the approval in bit 0 and "decided" in bit 8.
    std::optional<bool> observed_approval() const noexcept;

private:
    bool saved_active_;
    std::optional<bool> saved_decision_;
};

// Records the decision in the calling thread's open observation; does nothing without one.
void PublishRenderApprovalDecision(bool approved) noexcept;

namespace internal {

// The statement digest check with the statement and its expected digest supplied.
ReceiptStatus StatementSha256Matching(std::string_view statement, std::string_view expected_sha256, std::string& out);

// The digest services the gate depends on; EvaluateApprovalGate uses the built-in ones.
struct GateEnvironment {
    ReceiptStatus (*statement_sha256)(std::string& out) = &CurrentCertificationStatementSha256;
    ReceiptStatus (*source_identity_sha256)(const SourceIdentityInputs& source, SourceIdentityScope& scope,
                                            std::string& out) = &CurrentSourceIdentitySha256;
};

ApprovalGateResult EvaluateApprovalGateIn(const ApprovalGateInput& input, const GateEnvironment& environment) noexcept;

// True for exactly 64 characters of '0'-'9' and 'a'-'f'.
bool IsLowerHexDigest(std::string_view text) noexcept;

}  // namespace internal

}  // namespace velmora::rights
