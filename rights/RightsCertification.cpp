/*
 * Turns an accepted statement into a short line-based receipt bound to two SHA-256 digests, one of
 * the statement and one of the source, and decides later whether such a receipt approves a given
 * source. Building computes both digests and serializes; the gate parses the text, obtains current
 * digests from its environment and compares. Parser and serializer share the keys and the limits,
 * so the text has one accepted form. The hashing functions initialise libsodium before using it
 * and report a failure as a status. A separate thread-local slot lets a scope on the stack observe
 * the approval decision published on its own thread.
 */
#include "rights/RightsCertification.h"

#include <sodium.h>

#include <array>
#include <charconv>
#include <utility>

#include "install/Sha256.h"

namespace velmora::rights {

namespace {

// The keys are part of the stored format, including the equals sign. Renaming one makes existing
// receipts malformed.
constexpr std::string_view kStatementIdKey = "statement-id=";
constexpr std::string_view kStatementVersionKey = "statement-version=";
constexpr std::string_view kStatementShaKey = "statement-sha256=";
constexpr std::string_view kSourceScopeKey = "source-scope=";
constexpr std::string_view kSourceIdentityKey = "source-identity-sha256=";
constexpr std::string_view kCheckboxKey = "checkbox=";
constexpr std::string_view kAcceptedAtKey = "accepted-at-unix-seconds=";
constexpr std::size_t kMaxStatementIdBytes = 96;
constexpr std::size_t kSerializeReserveBytes = 320;

// sodium_init answers 0 the first time and 1 when it was already initialised, so only a negative
// result is a failure. Repeated calls are harmless.
bool SodiumReady() noexcept { return sodium_init() >= 0; }

bool IsStatementIdByte(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The permitted bytes exclude LF and "=", so an identifier cannot end its line early or imitate
// another field.
bool IsValidStatementId(std::string_view id) noexcept {
    if (id.empty() || id.size() > kMaxStatementIdBytes) return false;
    for (unsigned char c : id) {
        if (!IsStatementIdByte(c)) return false;
    }
    return true;
}

// Canonical decimal: digits only, no sign, no leading zero, not 0, at most `maximum`.
bool ParseCanonicalDecimal(std::string_view text, uint64_t maximum, uint64_t& value) noexcept {
    // Refusing a leading zero covers both "0" and "007", which leaves one spelling for each
    // number.
    if (text.empty() || text.front() == '0') return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars reports a number too large for 64 bits as an error, so 18446744073709551616 is
    // refused rather than wrapped.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    // Applies the field's own limit: 4294967296 fits 64 bits but is refused for a 32-bit version.
    // `value` is untouched on failure.
    if (parsed == 0 || parsed > maximum) return false;
    value = parsed;
    return true;
}

// 32 bytes give 64 lower-case digits; the extra array element holds the terminator, which is not
// copied to the string.
bool DigestToHex(const unsigned char (&digest)[crypto_hash_sha256_BYTES], std::string& out) {
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    if (sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest) == nullptr) return false;
    out.assign(hex.data(), crypto_hash_sha256_BYTES * 2);
    return true;
}

// Takes the line that begins at `offset` and must start with `key`; the value is the rest of the
// line before its LF. Advances `offset` past the LF.
bool TakeFieldLine(std::string_view text, std::size_t& offset, std::string_view key, std::string_view& value) noexcept {
    // The LF is required even on the last line. On failure neither `offset` nor `value` changes.
    const std::size_t lf = text.find('\n', offset);
    if (lf == std::string_view::npos) return false;
    const std::string_view line = text.substr(offset, lf - offset);
    // substr clamps to the line's length, so a line shorter than the key simply compares unequal.
    // With the key "checkbox=", the line "checkbox=1" gives the value "1".
    if (line.substr(0, key.size()) != key) return false;
    value = line.substr(key.size());
    offset = lf + 1;
    return true;
}

}  // namespace

const char* ToString(ReceiptStatus value) noexcept {
    switch (value) {
        case ReceiptStatus::Ok: return "ok";
        case ReceiptStatus::Missing: return "missing";
        case ReceiptStatus::TooLarge: return "too-large";
        case ReceiptStatus::Malformed: return "malformed";
        case ReceiptStatus::InvalidInput: return "invalid-input";
        case ReceiptStatus::CheckboxRequired: return "checkbox-required";
        case ReceiptStatus::InvalidTimestamp: return "invalid-timestamp";
        case ReceiptStatus::SourceIdentityUnavailable: return "source-identity-unavailable";
        case ReceiptStatus::SourceIdentityInvalid: return "source-identity-invalid";
        case ReceiptStatus::CryptographyUnavailable: return "cryptography-unavailable";
    }
    // The switch has no default label; a number cast to the enumeration without a matching case
    // ends up here.
    return "unknown";
}

// These words are also written into receipts, and ParseCertificationReceipt compares against the
// same literals, so they cannot change without breaking stored receipts.
const char* ToString(SourceIdentityScope value) noexcept {
    switch (value) {
        case SourceIdentityScope::Media: return "media";
        case SourceIdentityScope::Instance: return "instance";
    }
    return "unknown";
}

const char* ToString(GateReason value) noexcept {
    switch (value) {
        case GateReason::Approved: return "approved";
        case GateReason::ReceiptMissing: return "receipt-missing";
        case GateReason::ReceiptMalformed: return "receipt-malformed";
        case GateReason::ReceiptCheckboxNotChecked: return "receipt-checkbox-not-checked";
        case GateReason::StatementIdMismatch: return "statement-id-mismatch";
        case GateReason::StatementVersionMismatch: return "statement-version-mismatch";
        case GateReason::StatementHashMismatch: return "statement-hash-mismatch";
        case GateReason::StatementDefinitionInvalid: return "statement-definition-invalid";
        case GateReason::SourceIdentityUnavailable: return "source-identity-unavailable";
        case GateReason::SourceIdentityInvalid: return "source-identity-invalid";
        case GateReason::SourceScopeMismatch: return "source-scope-mismatch";
        case GateReason::SourceIdentityMismatch: return "source-identity-mismatch";
        case GateReason::CryptographyUnavailable: return "cryptography-unavailable";
        case GateReason::InternalFailure: return "internal-failure";
    }
    return "unknown";
}

const char* ToString(RightsHashPurpose value) noexcept {
    switch (value) {
        case RightsHashPurpose::ResolveExisting: return "resolve-existing";
        case RightsHashPurpose::PrepareApproval: return "prepare-approval";
    }
    return "unknown";
}

const char* ToString(RightsHashOutcome value) noexcept {
    switch (value) {
        case RightsHashOutcome::Approved: return "approved";
        case RightsHashOutcome::ApprovalPrepared: return "approval-prepared";
        case RightsHashOutcome::CertificationRequired: return "certification-required";
        case RightsHashOutcome::Failed: return "failed";
    }
    return "unknown";
}

const char* ToString(RightsApprovalOrigin value) noexcept {
    switch (value) {
        case RightsApprovalOrigin::None: return "none";
        case RightsApprovalOrigin::ProjectReceipt: return "project-receipt";
        case RightsApprovalOrigin::LedgerLocator: return "ledger-locator";
        case RightsApprovalOrigin::LedgerMovedSource: return "ledger-moved-source";
        case RightsApprovalOrigin::NewCommit: return "new-commit";
    }
    return "unknown";
}

namespace internal {

// The receipt parser, the serializer and the release attachment all apply this one test to their
// digests.
bool IsLowerHexDigest(std::string_view text) noexcept { return inference::IsLowercaseSha256Hex(text); }

// Pins the statement's wording to a digest kept beside it. Editing the text without updating the
// expected digest gives InvalidInput, which stops new receipts from being built.
ReceiptStatus StatementSha256Matching(std::string_view statement, std::string_view expected_sha256, std::string& out) {
    out.clear();
    std::string digest;
    const ReceiptStatus status = Sha256Hex(statement, digest);
    if (status != ReceiptStatus::Ok) return status;
    if (digest != expected_sha256) return ReceiptStatus::InvalidInput;
    out = std::move(digest);
    return ReceiptStatus::Ok;
}

// Checks run from the receipt's own content to the statement and then the source, and the first
// failure names the reason. Approval is returned in one place, after every comparison has passed.
// An exception, also one thrown by the environment's callables, becomes a refusal.
ApprovalGateResult EvaluateApprovalGateIn(const ApprovalGateInput& input, const GateEnvironment& environment) noexcept {
    const auto refuse = [](GateReason reason) { return ApprovalGateResult{false, reason}; };
    try {
        if (input.receipt.empty()) return refuse(GateReason::ReceiptMissing);
        CertificationReceipt receipt;
        // Too large and malformed texts both end as ReceiptMalformed; the empty text was already
        // told apart above.
        if (ParseCertificationReceipt(input.receipt, receipt) != ReceiptStatus::Ok) {
            return refuse(GateReason::ReceiptMalformed);
        }
        // A receipt with checkbox=0 is well formed and parses, so the consent itself has to be
        // tested here.
        if (!receipt.checkbox) return refuse(GateReason::ReceiptCheckboxNotChecked);
        if (receipt.statement_id != kCertificationStatementId) return refuse(GateReason::StatementIdMismatch);
        if (receipt.statement_version != kCertificationStatementVersion) {
            return refuse(GateReason::StatementVersionMismatch);
        }

        std::string statement_digest;
        const ReceiptStatus statement_status = environment.statement_sha256(statement_digest);
        // Kept apart from the next test so that a failing crypto library is not reported as a
        // faulty statement definition.
        if (statement_status == ReceiptStatus::CryptographyUnavailable) {
            return refuse(GateReason::CryptographyUnavailable);
        }
        if (statement_status != ReceiptStatus::Ok) return refuse(GateReason::StatementDefinitionInvalid);
        if (receipt.statement_sha256 != statement_digest) return refuse(GateReason::StatementHashMismatch);

        SourceIdentityScope scope = SourceIdentityScope::Media;
        std::string source_digest;
        switch (environment.source_identity_sha256(input.source, scope, source_digest)) {
            case ReceiptStatus::Ok: break;
            case ReceiptStatus::SourceIdentityUnavailable: return refuse(GateReason::SourceIdentityUnavailable);
            case ReceiptStatus::SourceIdentityInvalid: return refuse(GateReason::SourceIdentityInvalid);
            case ReceiptStatus::CryptographyUnavailable: return refuse(GateReason::CryptographyUnavailable);
            // Any other status is unexpected from an identity digest and must not fall through to
            // the comparisons.
            default: return refuse(GateReason::InternalFailure);
        }
        // CurrentSourceIdentitySha256 hashes the scope into its digest, so a changed scope would
        // alter that as well; testing the scope first yields the more exact reason.
        if (receipt.source_scope != scope) return refuse(GateReason::SourceScopeMismatch);
        if (receipt.source_identity_sha256 != source_digest) return refuse(GateReason::SourceIdentityMismatch);
        return ApprovalGateResult{true, GateReason::Approved};
    } catch (...) {
        return refuse(GateReason::InternalFailure);
    }
}

}  // namespace internal

ReceiptStatus Sha256Hex(std::string_view bytes, std::string& out) {
    // Cleared before hashing, so `out` is empty on failure; for the same reason `bytes` must not
    // view the string passed as `out`.
    out.clear();
    if (!SodiumReady()) return ReceiptStatus::CryptographyUnavailable;
    unsigned char digest[crypto_hash_sha256_BYTES];
    if (crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 0) {
        return ReceiptStatus::CryptographyUnavailable;
    }
    std::string hex;
    if (!DigestToHex(digest, hex)) return ReceiptStatus::CryptographyUnavailable;
    out = std::move(hex);
    return ReceiptStatus::Ok;
}

ReceiptStatus CurrentCertificationStatementSha256(std::string& out) {
    return internal::StatementSha256Matching(kCertificationStatement, kExpectedCertificationStatementSha256, out);
}

// Digests whichever identity is present, with the media identity taking precedence. An oversized
// media identity, or one containing a NUL, is an error and does not fall back to the instance
// identity.
ReceiptStatus CurrentSourceIdentitySha256(const SourceIdentityInputs& source, SourceIdentityScope& scope,
                                          std::string& out) {
    out.clear();
    std::string_view identity;
    SourceIdentityScope chosen = SourceIdentityScope::Media;
    if (!source.media_identity.empty()) {
        identity = source.media_identity;
    } else if (!source.instance_identity.empty()) {
        identity = source.instance_identity;
        chosen = SourceIdentityScope::Instance;
    } else {
        return ReceiptStatus::SourceIdentityUnavailable;
    }
    if (identity.size() > kMaxSourceIdentityBytes || identity.find('\0') != std::string_view::npos) {
        return ReceiptStatus::SourceIdentityInvalid;
    }
    // Set before hashing, so the caller learns the scope even when cryptography then fails. With a
    // missing or invalid identity it keeps its former value.
    scope = chosen;

    if (!SodiumReady()) return ReceiptStatus::CryptographyUnavailable;
    unsigned char length[8];
    const uint64_t size = identity.size();
    // Writes the length as eight bytes, most significant first: 300 is 0x012C, so the last two
    // bytes are 01 and 2C and the others are zero. The result does not depend on the machine's
    // byte order.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    // The scope byte gives the same identity text different digests as media and as instance, so a
    // receipt for one cannot match the other.
    const unsigned char scope_byte = chosen == SourceIdentityScope::Media ? 1 : 2;

    crypto_hash_sha256_state state;
    unsigned char digest[crypto_hash_sha256_BYTES];
    const auto* label = reinterpret_cast<const unsigned char*>(kSourceIdentityDigestLabel.data());
    // The hashed sequence is label, scope byte, length, identity. Its order and widths are fixed
    // by the receipts already stored: any change makes their source digest mismatch.
    if (crypto_hash_sha256_init(&state) != 0 ||
        crypto_hash_sha256_update(&state, label, kSourceIdentityDigestLabel.size()) != 0 ||
        crypto_hash_sha256_update(&state, &scope_byte, 1) != 0 ||
        crypto_hash_sha256_update(&state, length, sizeof length) != 0 ||
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(identity.data()), identity.size()) !=
            0 ||
        crypto_hash_sha256_final(&state, digest) != 0) {
        return ReceiptStatus::CryptographyUnavailable;
    }
    std::string hex;
    if (!DigestToHex(digest, hex)) return ReceiptStatus::CryptographyUnavailable;
    out = std::move(hex);
    return ReceiptStatus::Ok;
}

// Returns the prefix followed by 64 hex digits from 32 random bytes. Each call draws a new
// identity, so the caller has to keep the result if a receipt made for it is to match again.
ReceiptStatus GenerateInstanceFallbackIdentity(std::string& out) {
    out.clear();
    if (!SodiumReady()) return ReceiptStatus::CryptographyUnavailable;
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    std::array<char, sizeof random * 2 + 1> hex{};
    if (sodium_bin2hex(hex.data(), hex.size(), random, sizeof random) == nullptr) {
        return ReceiptStatus::CryptographyUnavailable;
    }
    std::string identity(kInstanceIdentityPrefix);
    identity.append(hex.data(), sizeof random * 2);
    out = std::move(identity);
    return ReceiptStatus::Ok;
}

// Accepts exactly the layout that SerializeCertificationReceipt writes. The fields are collected
// in a local record, and `receipt` is replaced only when all of them are valid.
ReceiptStatus ParseCertificationReceipt(std::string_view text, CertificationReceipt& receipt) {
    if (text.empty()) return ReceiptStatus::Missing;
    if (text.size() > kMaxReceiptBytes) return ReceiptStatus::TooLarge;
    // Refusing CR means that a receipt whose line ends were converted to CRLF is malformed, not
    // quietly repaired.
    if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
        return ReceiptStatus::Malformed;
    }
    const std::size_t header_end = text.find('\n');
    if (header_end == std::string_view::npos || text.substr(0, header_end) != kReceiptHeader) {
        return ReceiptStatus::Malformed;
    }

    std::size_t offset = header_end + 1;
    std::string_view id, version, statement_sha, scope, identity_sha, checkbox, accepted_at;
    // Each call continues where the one before stopped, so missing, repeated or reordered fields
    // fail on their key. The final offset test refuses anything after the last LF, even one blank
    // line.
    if (!TakeFieldLine(text, offset, kStatementIdKey, id) ||
        !TakeFieldLine(text, offset, kStatementVersionKey, version) ||
        !TakeFieldLine(text, offset, kStatementShaKey, statement_sha) ||
        !TakeFieldLine(text, offset, kSourceScopeKey, scope) ||
        !TakeFieldLine(text, offset, kSourceIdentityKey, identity_sha) ||
        !TakeFieldLine(text, offset, kCheckboxKey, checkbox) ||
        !TakeFieldLine(text, offset, kAcceptedAtKey, accepted_at) || offset != text.size()) {
        return ReceiptStatus::Malformed;
    }

    CertificationReceipt parsed;
    uint64_t version_value = 0;
    uint64_t accepted_value = 0;
    // UINT32_MAX as the limit makes the later cast of the version lossless.
    if (!IsValidStatementId(id) || !ParseCanonicalDecimal(version, UINT32_MAX, version_value) ||
        !internal::IsLowerHexDigest(statement_sha) || !internal::IsLowerHexDigest(identity_sha) ||
        !(checkbox == "0" || checkbox == "1") ||
        !ParseCanonicalDecimal(accepted_at, kMaxAcceptedAtUnixSeconds, accepted_value)) {
        return ReceiptStatus::Malformed;
    }
    if (scope == "media") {
        parsed.source_scope = SourceIdentityScope::Media;
    } else if (scope == "instance") {
        parsed.source_scope = SourceIdentityScope::Instance;
    } else {
        return ReceiptStatus::Malformed;
    }
    parsed.statement_id.assign(id);
    parsed.statement_version = static_cast<uint32_t>(version_value);
    parsed.statement_sha256.assign(statement_sha);
    parsed.source_identity_sha256.assign(identity_sha);
    // An unchecked box is kept as data; refusing it is left to the approval gate.
    parsed.checkbox = checkbox == "1";
    parsed.accepted_at_unix_seconds = accepted_value;
    receipt = std::move(parsed);
    return ReceiptStatus::Ok;
}

// Applies the parser's field rules before writing, so an invalid record yields InvalidInput and an
// empty `out` instead of a text that could not be read back.
ReceiptStatus SerializeCertificationReceipt(const CertificationReceipt& receipt, std::string& out) {
    out.clear();
    // An enumeration can hold a number without a name; ToString would write "unknown" for it,
    // which the parser refuses.
    const bool scope_valid =
        receipt.source_scope == SourceIdentityScope::Media || receipt.source_scope == SourceIdentityScope::Instance;
    if (!IsValidStatementId(receipt.statement_id) || receipt.statement_version == 0 ||
        !internal::IsLowerHexDigest(receipt.statement_sha256) ||
        !internal::IsLowerHexDigest(receipt.source_identity_sha256) || receipt.accepted_at_unix_seconds == 0 ||
        receipt.accepted_at_unix_seconds > kMaxAcceptedAtUnixSeconds || !scope_valid) {
        return ReceiptStatus::InvalidInput;
    }

    // A size hint only: a receipt with a long statement identifier is longer than this.
    std::string text;
    text.reserve(kSerializeReserveBytes);
    const auto line = [&text](std::string_view key, std::string_view value) {
        text.append(key);
        text.append(value);
        text.push_back('\n');
    };
    text.append(kReceiptHeader);
    text.push_back('\n');
    line(kStatementIdKey, receipt.statement_id);
    line(kStatementVersionKey, std::to_string(receipt.statement_version));
    line(kStatementShaKey, receipt.statement_sha256);
    line(kSourceScopeKey, ToString(receipt.source_scope));
    line(kSourceIdentityKey, receipt.source_identity_sha256);
    line(kCheckboxKey, receipt.checkbox ? "1" : "0");
    line(kAcceptedAtKey, std::to_string(receipt.accepted_at_unix_seconds));
    // The same limit as in the parser, so a text returned from here is not rejected for its size
    // later.
    if (text.size() > kMaxReceiptBytes) return ReceiptStatus::TooLarge;
    out = std::move(text);
    return ReceiptStatus::Ok;
}

// Checks consent and time before any hashing. The time comes from the caller, in seconds from 1 to
// the maximum. The checkbox can then be written as true because an unchecked request has already
// returned.
ReceiptStatus BuildCertificationReceipt(const ApprovalRequest& request, std::string& out) {
    out.clear();
    if (!request.checkbox) return ReceiptStatus::CheckboxRequired;
    if (request.accepted_at_unix_seconds == 0 || request.accepted_at_unix_seconds > kMaxAcceptedAtUnixSeconds) {
        return ReceiptStatus::InvalidTimestamp;
    }
    CertificationReceipt receipt;
    ReceiptStatus status = CurrentCertificationStatementSha256(receipt.statement_sha256);
    if (status != ReceiptStatus::Ok) return status;
    // Fills scope and digest in one call, so the receipt cannot pair the digest of one identity
    // with the scope of the other.
    status = CurrentSourceIdentitySha256(request.source, receipt.source_scope, receipt.source_identity_sha256);
    if (status != ReceiptStatus::Ok) return status;
    receipt.statement_id.assign(kCertificationStatementId);
    receipt.statement_version = kCertificationStatementVersion;
    receipt.checkbox = true;
    receipt.accepted_at_unix_seconds = request.accepted_at_unix_seconds;
    return SerializeCertificationReceipt(receipt, out);
}

ApprovalGateResult EvaluateApprovalGate(const ApprovalGateInput& input) noexcept {
    return internal::EvaluateApprovalGateIn(input, internal::GateEnvironment{});
}

// True for reasons where the check itself could not be carried out, as opposed to a finding about
// the receipt or the source. A source without an identity is such a finding, so it answers false.
bool GateReasonIsIndeterminate(GateReason reason) noexcept {
    return reason == GateReason::StatementDefinitionInvalid || reason == GateReason::CryptographyUnavailable ||
           reason == GateReason::InternalFailure;
}

namespace {

// An empty decision means that nothing was published since the current scope began; it differs
// from a published false.
struct RenderApprovalSlot {
    bool active = false;
    std::optional<bool> decision;
};

// One slot per thread: a decision published on another thread is not seen by this thread's scope.
thread_local RenderApprovalSlot gRenderApprovalObservation;

}  // namespace

// Saves what an enclosing scope had recorded and starts blank, so scopes can nest without the
// inner one seeing an older decision.
ScopedRenderApprovalObservation::ScopedRenderApprovalObservation() noexcept
    : saved_active_(gRenderApprovalObservation.active), saved_decision_(gRenderApprovalObservation.decision) {
    gRenderApprovalObservation.active = true;
    gRenderApprovalObservation.decision.reset();
}

// Puts the enclosing scope's state back, which drops the inner decision instead of passing it
// outward. Scopes must therefore end on the thread that opened them, in reverse order.
ScopedRenderApprovalObservation::~ScopedRenderApprovalObservation() {
    gRenderApprovalObservation.active = saved_active_;
    gRenderApprovalObservation.decision = saved_decision_;
}

// Reads the thread's slot, not this object: asked while a nested scope is open, an outer object
// reports the inner scope's decision.
std::optional<bool> ScopedRenderApprovalObservation::observed_approval() const noexcept {
    if (!gRenderApprovalObservation.active) return std::nullopt;
    return gRenderApprovalObservation.decision;
}

// Without an open scope the decision is discarded. Within one, the last published decision wins:
// true followed by false is observed as false.
void PublishRenderApprovalDecision(bool approved) noexcept {
    if (gRenderApprovalObservation.active) gRenderApprovalObservation.decision = approved;
}

}  // namespace velmora::rights
