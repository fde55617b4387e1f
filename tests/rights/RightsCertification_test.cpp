/*
 * Exercises the text receipt that records a certification: hashing the statement and the source
 * identity, building, parsing and serializing the receipt, and the gate that decides whether a
 * receipt approves a given source. Helpers write the digest framing and the receipt text by hand,
 * so expected values do not come from the code under test. Most tests walk tables of cases that
 * differ from a valid input in one respect. Gate failures that ordinary input cannot cause are
 * reached by swapping function pointers in a GateEnvironment. The last tests cover printable
 * names, random instance identities and approval observations, which are kept per thread.
 */
#include "rights/RightsCertification.h"

#include "install/Sha256.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <thread>

namespace velmora::rights {
namespace {

// Both constants end in 64 hex digits, but the digest code does not insist on the prefixes: later
// cases pass each text in the other's slot, and even the bare word "same".
constexpr std::string_view kMediaIdentity =
    "velmora-source:file-sha256-v1:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kInstanceIdentity =
    "velmora-instance:v1:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Writes the most significant byte first by shifting 56, 48 and so on down to 0; the cast keeps
// the low eight bits. The media identity's length of 94 gives seven zero bytes and then 0x5E.
std::string BigEndian64(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (56 - 8 * i));
    return bytes;
}

// The digest framing written out independently of the implementation.
std::string ExpectedSourceDigest(std::string_view identity, char scope_byte) {
    std::string framed(kSourceIdentityDigestLabel);
    framed.push_back(scope_byte);
    framed += BigEndian64(identity.size());
    framed.append(identity);
    return inference::Sha256Hex(framed);
}

// Writes the header and the seven keys in the one order the parser accepts, with a line feed after
// the last. Values go in verbatim, so a caller can plant a malformed one, and the defaults fill
// the rest with valid values. A test then breaks exactly one field.
std::string ReceiptText(std::string_view scope, std::string_view identity_sha, std::string_view checkbox = "1",
                        std::string_view accepted = "1700000000", std::string_view version = "1",
                        std::string_view statement_sha = kExpectedCertificationStatementSha256,
                        std::string_view id = kCertificationStatementId) {
    std::string text(kReceiptHeader);
    text += "\nstatement-id=" + std::string(id);
    text += "\nstatement-version=" + std::string(version);
    text += "\nstatement-sha256=" + std::string(statement_sha);
    text += "\nsource-scope=" + std::string(scope);
    text += "\nsource-identity-sha256=" + std::string(identity_sha);
    text += "\ncheckbox=" + std::string(checkbox);
    text += "\naccepted-at-unix-seconds=" + std::string(accepted) + "\n";
    return text;
}

// The starting point for the parser and gate cases: accepted as it stands, and approving when
// presented with kMediaIdentity.
std::string MediaReceipt() { return ReceiptText("media", ExpectedSourceDigest(kMediaIdentity, 1)); }

TEST(CertificationStatementTest, DigestConstantIsTheDigestOfTheStatementBytes) {
    // The size is in bytes, so the dash in the title counts as three. Any edit to the wording
    // changes the digest and makes receipts for the old text mismatch.
    EXPECT_EQ(kCertificationStatement.size(), 484u);
    EXPECT_NE(kCertificationStatement.find("ALTERATION \xE2\x80\x94 RIGHTS"), std::string_view::npos);
    std::size_t line_feeds = 0;
    for (char c : kCertificationStatement) line_feeds += c == '\n';
    EXPECT_EQ(line_feeds, 4u);
    // Stepping back by the footer's length plus one for the line feed isolates the last line,
    // which has to be the footer.
    EXPECT_EQ(kCertificationStatement.substr(kCertificationStatement.size() - kCertificationFooter.size() - 1),
              std::string(kCertificationFooter) + "\n");

    // The constant is first compared with a hash computed here, then with what the library
    // function returns. The "stale" start shows that the function really writes its output.
    EXPECT_EQ(inference::Sha256Hex(kCertificationStatement), kExpectedCertificationStatementSha256);
    std::string digest = "stale";
    ASSERT_EQ(CurrentCertificationStatementSha256(digest), ReceiptStatus::Ok);
    EXPECT_EQ(digest, kExpectedCertificationStatementSha256);
}

TEST(CertificationStatementTest, ChangedStatementIsRefused) {
    std::string statement(kCertificationStatement);
    // Changing the case of a single letter is enough to alter the digest. The internal function
    // takes the statement as an argument, so this can be tried without touching the real constant.
    statement[0] = 'd';
    std::string digest = "stale";
    EXPECT_EQ(internal::StatementSha256Matching(statement, kExpectedCertificationStatementSha256, digest),
              ReceiptStatus::InvalidInput);
    // The output is cleared on failure, so a caller that overlooks the status does not go on with
    // an old digest.
    EXPECT_TRUE(digest.empty());
}

TEST(SourceIdentityDigestTest, FramesLabelScopeLengthAndIdentity) {
    // The scope starts at the value that is not expected, so finding Media afterwards proves it
    // was written. The instance call below likewise starts from the Media left by this one.
    SourceIdentityScope scope = SourceIdentityScope::Instance;
    std::string digest;
    ASSERT_EQ(CurrentSourceIdentitySha256({kMediaIdentity, kInstanceIdentity}, scope, digest), ReceiptStatus::Ok);
    EXPECT_EQ(scope, SourceIdentityScope::Media);  // media wins over the instance identity
    EXPECT_EQ(digest, ExpectedSourceDigest(kMediaIdentity, 1));

    ASSERT_EQ(CurrentSourceIdentitySha256({{}, kInstanceIdentity}, scope, digest), ReceiptStatus::Ok);
    EXPECT_EQ(scope, SourceIdentityScope::Instance);
    EXPECT_EQ(digest, ExpectedSourceDigest(kInstanceIdentity, 2));

    // The same text under the two scopes gives two digests.
    std::string as_media, as_instance;
    ASSERT_EQ(CurrentSourceIdentitySha256({"same", {}}, scope, as_media), ReceiptStatus::Ok);
    ASSERT_EQ(CurrentSourceIdentitySha256({{}, "same"}, scope, as_instance), ReceiptStatus::Ok);
    EXPECT_NE(as_media, as_instance);
}

TEST(SourceIdentityDigestTest, RefusesMissingOversizedAndNulIdentities) {
    // The limit of 4096 bytes is inclusive, hence one string exactly at it and one a byte longer.
    const std::string at_limit(4096, 'x');
    const std::string over_limit(4097, 'x');
    // The length of 7 keeps the embedded NUL and what follows it; without it the string would be
    // just "abc", a valid identity.
    const std::string with_nul("abc\0def", 7);
    struct Case {
        SourceIdentityInputs source;
        ReceiptStatus expected;
    };
    // An oversized media identity is an error even with a good instance identity beside it: the
    // instance is used when media is absent, not when it is invalid. Having neither is reported as
    // unavailable, which is a different status from invalid.
    const Case cases[] = {
        {{{}, {}}, ReceiptStatus::SourceIdentityUnavailable},
        {{at_limit, {}}, ReceiptStatus::Ok},
        {{over_limit, kInstanceIdentity}, ReceiptStatus::SourceIdentityInvalid},
        {{{}, over_limit}, ReceiptStatus::SourceIdentityInvalid},
        {{with_nul, {}}, ReceiptStatus::SourceIdentityInvalid},
    };
    for (const Case& c : cases) {
        SourceIdentityScope scope = SourceIdentityScope::Instance;
        std::string digest = "stale";
        EXPECT_EQ(CurrentSourceIdentitySha256(c.source, scope, digest), c.expected) << c.source.media_identity.size();
        if (c.expected != ReceiptStatus::Ok) {
            EXPECT_TRUE(digest.empty());
            EXPECT_EQ(scope, SourceIdentityScope::Instance);  // the scope is written only after the checks
        }
    }
}

TEST(ReceiptParseTest, RejectsEveryBreakOfTheGrammar) {
    const std::string good = MediaReceipt();
    const std::string sha = ExpectedSourceDigest(kMediaIdentity, 1);
    std::string crlf = good;
    // Inserting the CR moves the line feed to at + 1, so the search has to resume at at + 2.
    // Resuming one earlier would find the same line feed again and never finish.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    // Padding with CR makes the text exactly one byte too long and also malformed. The expected
    // TooLarge shows that the size is checked before the contents.
    std::string oversized_with_cr = good + std::string(kMaxReceiptBytes + 1 - good.size(), '\r');
    std::string with_nul = good;
    with_nul[30] = '\0';
    std::string upper_sha = sha;
    // "A" is still a hex digit, so only its case can cause the refusal.
    upper_sha[0] = 'A';
    // The first two keys are swapped with valid values, and the rest is cut from the good text
    // starting at the line feed before statement-sha256, so order is the only fault.
    const std::string reordered = std::string(kReceiptHeader) +
                                  "\nstatement-version=1\nstatement-id=" + std::string(kCertificationStatementId) +
                                  good.substr(good.find("\nstatement-sha256="));

    struct Case {
        const char* name;
        std::string text;
        ReceiptStatus expected;
    };
    // The numeric cases sit on both sides of each bound: versions run from 1 to 4294967295, the
    // largest 32-bit value, and times from 1 to 253402300799, the last second of year 9999.
    // Parsing judges form alone. A cleared checkbox, an instance scope over a media digest and a
    // foreign statement id all parse, and it is left to the gate to refuse them.
    const Case cases[] = {
        {"empty", "", ReceiptStatus::Missing},
        {"513 bytes with CR", oversized_with_cr, ReceiptStatus::TooLarge},
        {"CRLF", crlf, ReceiptStatus::Malformed},
        {"NUL", with_nul, ReceiptStatus::Malformed},
        {"extra LF", good + "\n", ReceiptStatus::Malformed},
        {"trailing blank line", good + " \n", ReceiptStatus::Malformed},
        {"no final LF", good.substr(0, good.size() - 1), ReceiptStatus::Malformed},
        {"header only", std::string(kReceiptHeader) + "\n", ReceiptStatus::Malformed},
        {"no LF at all", std::string(kReceiptHeader), ReceiptStatus::Malformed},
        {"wrong header", "VELMORA-RIGHTS-RECEIPT/2" + good.substr(kReceiptHeader.size()), ReceiptStatus::Malformed},
        {"reordered keys", reordered, ReceiptStatus::Malformed},
        {"version leading zero", ReceiptText("media", sha, "1", "1700000000", "01"), ReceiptStatus::Malformed},
        {"version zero", ReceiptText("media", sha, "1", "1700000000", "0"), ReceiptStatus::Malformed},
        {"version with sign", ReceiptText("media", sha, "1", "1700000000", "+1"), ReceiptStatus::Malformed},
        {"version max", ReceiptText("media", sha, "1", "1700000000", "4294967295"), ReceiptStatus::Ok},
        {"version over max", ReceiptText("media", sha, "1", "1700000000", "4294967296"), ReceiptStatus::Malformed},
        {"accepted zero", ReceiptText("media", sha, "1", "0"), ReceiptStatus::Malformed},
        {"accepted max", ReceiptText("media", sha, "1", "253402300799"), ReceiptStatus::Ok},
        {"accepted over max", ReceiptText("media", sha, "1", "253402300800"), ReceiptStatus::Malformed},
        {"accepted with blank", ReceiptText("media", sha, "1", " 1700000000"), ReceiptStatus::Malformed},
        {"upper-case identity hex", ReceiptText("media", upper_sha), ReceiptStatus::Malformed},
        {"upper-case statement hex",
         ReceiptText("media", sha, "1", "1", "1", "5F45C58BB038A8D287CA6D08DEB3F3D893AA322A15DD79CE5C49007A115EF18D"),
         ReceiptStatus::Malformed},
        {"short digest", ReceiptText("media", sha.substr(1)), ReceiptStatus::Malformed},
        {"capital scope", ReceiptText("Media", sha), ReceiptStatus::Malformed},
        {"instance scope", ReceiptText("instance", sha), ReceiptStatus::Ok},
        {"checkbox cleared", ReceiptText("media", sha, "0"), ReceiptStatus::Ok},
        {"checkbox two", ReceiptText("media", sha, "2"), ReceiptStatus::Malformed},
        {"checkbox long", ReceiptText("media", sha, "11"), ReceiptStatus::Malformed},
        {"id of 96 bytes",
         ReceiptText("media", sha, "1", "1", "1", kExpectedCertificationStatementSha256, std::string(96, 'a')),
         ReceiptStatus::Ok},
        {"id of 97 bytes",
         ReceiptText("media", sha, "1", "1", "1", kExpectedCertificationStatementSha256, std::string(97, 'a')),
         ReceiptStatus::Malformed},
        {"id with slash", ReceiptText("media", sha, "1", "1", "1", kExpectedCertificationStatementSha256, "a/b"),
         ReceiptStatus::Malformed},
        {"empty id", ReceiptText("media", sha, "1", "1", "1", kExpectedCertificationStatementSha256, ""),
         ReceiptStatus::Malformed},
    };
    for (const Case& c : cases) {
        CertificationReceipt receipt;
        // This marker shows that the parser writes its result only on success. That differs from
        // the serializer and the digest functions, which clear their output when they fail.
        receipt.statement_id = "untouched";
        const ReceiptStatus status = ParseCertificationReceipt(c.text, receipt);
        EXPECT_EQ(status, c.expected) << c.name << ": " << ToString(status);
        if (status != ReceiptStatus::Ok) {
            EXPECT_EQ(receipt.statement_id, "untouched") << c.name;
        }
    }
}

TEST(ReceiptParseTest, SerializeOfParseReproducesTheText) {
    // The second text uses the largest numbers, a cleared box and the instance scope. The third
    // uses every kind of character the id cases accept, and digests that match no real statement
    // or source.
    const std::string texts[] = {
        MediaReceipt(),
        ReceiptText("instance", ExpectedSourceDigest(kInstanceIdentity, 2), "0", "253402300799", "4294967295"),
        ReceiptText("media", std::string(64, '0'), "1", "1", "7", std::string(64, 'f'), "A.b-c_9"),
    };
    for (const std::string& text : texts) {
        CertificationReceipt receipt;
        ASSERT_EQ(ParseCertificationReceipt(text, receipt), ReceiptStatus::Ok) << text;
        std::string again;
        ASSERT_EQ(SerializeCertificationReceipt(receipt, again), ReceiptStatus::Ok);
        // Byte equality is possible because signs, leading zeros, CR and reordered keys are all
        // refused, so an accepted receipt has a single spelling.
        EXPECT_EQ(again, text);
        // Parsing once more compares the fields as well, which would catch a field that both the
        // text and the serializer had lost.
        CertificationReceipt reparsed;
        ASSERT_EQ(ParseCertificationReceipt(again, reparsed), ReceiptStatus::Ok);
        EXPECT_EQ(reparsed, receipt);
    }
}

TEST(ReceiptSerializeTest, RefusesInvalidFields) {
    // The scope is left at its default. Serializing this receipt successfully before the loop
    // proves the base valid, so each later refusal is due to its one mutation.
    CertificationReceipt valid;
    valid.statement_id = std::string(kCertificationStatementId);
    valid.statement_version = 1;
    valid.statement_sha256 = std::string(kExpectedCertificationStatementSha256);
    valid.source_identity_sha256 = std::string(64, 'a');
    valid.checkbox = true;
    valid.accepted_at_unix_seconds = 1;

    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so the table needs no
        // std::function; a mutation that captured something would not compile here.
        void (*mutate)(CertificationReceipt&);
    };
    const Case cases[] = {
        {"empty id", [](CertificationReceipt& r) { r.statement_id.clear(); }},
        {"id with blank", [](CertificationReceipt& r) { r.statement_id = "a b"; }},
        {"version 0", [](CertificationReceipt& r) { r.statement_version = 0; }},
        {"upper-case statement digest", [](CertificationReceipt& r) { r.statement_sha256[5] = 'F'; }},
        {"short identity digest", [](CertificationReceipt& r) { r.source_identity_sha256.pop_back(); }},
        {"time 0", [](CertificationReceipt& r) { r.accepted_at_unix_seconds = 0; }},
        {"time past 9999", [](CertificationReceipt& r) { r.accepted_at_unix_seconds = kMaxAcceptedAtUnixSeconds + 1; }},
        {"scope 2", [](CertificationReceipt& r) { r.source_scope = static_cast<SourceIdentityScope>(2); }},
    };
    std::string out;
    ASSERT_EQ(SerializeCertificationReceipt(valid, out), ReceiptStatus::Ok);
    for (const Case& c : cases) {
        // Each case works on its own copy, so mutations do not pile up.
        CertificationReceipt receipt = valid;
        c.mutate(receipt);
        // Refilled on every pass, because the previous case has already emptied the string and the
        // check for clearing would otherwise prove nothing.
        out = "stale";
        EXPECT_EQ(SerializeCertificationReceipt(receipt, out), ReceiptStatus::InvalidInput) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(ReceiptBuildTest, ChecksRequestThenStatementThenSource) {
    const std::string over_limit(4097, 'x');
    struct Case {
        ApprovalRequest request;
        ReceiptStatus expected;
    };
    // Each refused request has a single fault. Times 0 and maximum + 1 lie just outside the range,
    // and the last case shows that the maximum itself is allowed. A bad time is InvalidTimestamp
    // here, while the serializer reports the same range error as InvalidInput.
    const Case cases[] = {
        {{false, 1700000000, {kMediaIdentity, {}}}, ReceiptStatus::CheckboxRequired},
        {{true, 0, {kMediaIdentity, {}}}, ReceiptStatus::InvalidTimestamp},
        {{true, kMaxAcceptedAtUnixSeconds + 1, {kMediaIdentity, {}}}, ReceiptStatus::InvalidTimestamp},
        {{true, 1700000000, {{}, {}}}, ReceiptStatus::SourceIdentityUnavailable},
        {{true, 1700000000, {over_limit, {}}}, ReceiptStatus::SourceIdentityInvalid},
        {{true, kMaxAcceptedAtUnixSeconds, {kMediaIdentity, {}}}, ReceiptStatus::Ok},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(BuildCertificationReceipt(c.request, out), c.expected) << ToString(c.expected);
        // The output is filled exactly when the status is Ok, and the "stale" text never survives
        // a failure.
        EXPECT_EQ(out.empty(), c.expected != ReceiptStatus::Ok);
    }

    // A built receipt approves the source it was built for.
    for (const SourceIdentityInputs& source :
         {SourceIdentityInputs{kMediaIdentity, {}}, SourceIdentityInputs{{}, kInstanceIdentity}}) {
        std::string receipt;
        ASSERT_EQ(BuildCertificationReceipt({true, 1700000000, source}, receipt), ReceiptStatus::Ok);
        // One source per scope makes the full round trip, so building and judging must agree on
        // the digest framing for both media and instance.
        const ApprovalGateResult result = EvaluateApprovalGate({receipt, source});
        EXPECT_TRUE(result.approved);
        EXPECT_EQ(result.reason, GateReason::Approved);
    }
}

// Signatures of these replacements must match the GateEnvironment pointers they are assigned to.
// This one reports that the statement could not be hashed, which the gate passes on as
// CryptographyUnavailable.
ReceiptStatus StatementCryptoFails(std::string& out) {
    out.clear();
    return ReceiptStatus::CryptographyUnavailable;
}
// The status a changed statement produces; the gate must translate it to
// StatementDefinitionInvalid and not blame the receipt.
ReceiptStatus StatementChanged(std::string& out) {
    out.clear();
    return ReceiptStatus::InvalidInput;
}
// The same cryptography failure in the later step, so both places that hash are shown to lead to
// one reason.
ReceiptStatus SourceCryptoFails(const SourceIdentityInputs&, SourceIdentityScope&, std::string& out) {
    out.clear();
    return ReceiptStatus::CryptographyUnavailable;
}
// Throws in place of returning a status. The gate has to turn this into InternalFailure, since an
// escaping exception would give its caller no decision at all.
ReceiptStatus SourceThrows(const SourceIdentityInputs&, SourceIdentityScope&, std::string&) { throw std::bad_alloc(); }

TEST(ApprovalGateTest, EveryReason) {
    const std::string media_sha = ExpectedSourceDigest(kMediaIdentity, 1);
    const std::string receipt = MediaReceipt();
    const std::string over_limit(4097, 'x');
    const SourceIdentityInputs media{kMediaIdentity, {}};
    // A default environment uses the real functions, as its approving case shows. The others
    // replace one pointer each and keep the default for the rest.
    const internal::GateEnvironment builtin;
    internal::GateEnvironment statement_crypto;
    statement_crypto.statement_sha256 = &StatementCryptoFails;
    internal::GateEnvironment statement_changed;
    statement_changed.statement_sha256 = &StatementChanged;
    internal::GateEnvironment source_crypto;
    source_crypto.source_identity_sha256 = &SourceCryptoFails;
    internal::GateEnvironment source_throws;
    source_throws.source_identity_sha256 = &SourceThrows;

    struct Case {
        std::string receipt;
        SourceIdentityInputs source;
        const internal::GateEnvironment* environment;
        GateReason expected;
    };
    // The scope case puts the media text in the instance slot. Its digest differs too, because of
    // the scope byte, so the expected reason shows that scope is compared before identity. The
    // identity case keeps the media scope and changes the text, which leaves the digest as the
    // only difference.
    const Case cases[] = {
        {receipt, media, &builtin, GateReason::Approved},
        {"", media, &builtin, GateReason::ReceiptMissing},
        {receipt + "\n", media, &builtin, GateReason::ReceiptMalformed},
        {ReceiptText("media", media_sha, "0"), media, &builtin, GateReason::ReceiptCheckboxNotChecked},
        {ReceiptText("media", media_sha, "1", "1", "1", kExpectedCertificationStatementSha256, "com.other"), media,
         &builtin, GateReason::StatementIdMismatch},
        {ReceiptText("media", media_sha, "1", "1", "2"), media, &builtin, GateReason::StatementVersionMismatch},
        {ReceiptText("media", media_sha, "1", "1", "1", std::string(64, 'e')), media, &builtin,
         GateReason::StatementHashMismatch},
        {receipt, media, &statement_changed, GateReason::StatementDefinitionInvalid},
        {receipt, {{}, {}}, &builtin, GateReason::SourceIdentityUnavailable},
        {receipt, {over_limit, {}}, &builtin, GateReason::SourceIdentityInvalid},
        {receipt, {{}, kMediaIdentity}, &builtin, GateReason::SourceScopeMismatch},
        {receipt, {kInstanceIdentity, {}}, &builtin, GateReason::SourceIdentityMismatch},
        {receipt, media, &statement_crypto, GateReason::CryptographyUnavailable},
        {receipt, media, &source_crypto, GateReason::CryptographyUnavailable},
        {receipt, media, &source_throws, GateReason::InternalFailure},
    };
    for (const Case& c : cases) {
        const ApprovalGateResult result = internal::EvaluateApprovalGateIn({c.receipt, c.source}, *c.environment);
        EXPECT_EQ(result.reason, c.expected) << ToString(c.expected) << " got " << ToString(result.reason);
        EXPECT_EQ(result.approved, c.expected == GateReason::Approved) << ToString(c.expected);
        // Packed holds the reason in the high byte and the approval in the low one. Approved is
        // reason 0 and gives 0 * 256 + 1 = 1; StatementHashMismatch is reason 6 and gives 1536.
        EXPECT_EQ(result.Packed(), static_cast<uint16_t>(static_cast<int>(c.expected) * 256 + result.approved));
    }
}

TEST(RightsNamesTest, TextNamesIndeterminacyAndFallbacks) {
    // The index is the enumerator's number, so reordering the enum breaks this test. Those numbers
    // also go into Packed, which makes them part of what callers may see.
    const char* gate_names[] = {"approved",
                                "receipt-missing",
                                "receipt-malformed",
                                "receipt-checkbox-not-checked",
                                "statement-id-mismatch",
                                "statement-version-mismatch",
                                "statement-hash-mismatch",
                                "statement-definition-invalid",
                                "source-identity-unavailable",
                                "source-identity-invalid",
                                "source-scope-mismatch",
                                "source-identity-mismatch",
                                "cryptography-unavailable",
                                "internal-failure"};
    for (int value = 0; value < 14; ++value) {
        const auto reason = static_cast<GateReason>(value);
        EXPECT_STREQ(ToString(reason), gate_names[value]);
        // Values 7, 12 and 13 are the invalid statement definition, missing cryptography and
        // internal failure. In these the gate could not reach a verdict; the others are definite
        // answers about the receipt or the source.
        EXPECT_EQ(GateReasonIsIndeterminate(reason), value == 7 || value == 12 || value == 13) << value;
    }
    // 14 is the first number past the named reasons and 255 the largest that fits the reason byte.
    // Unknown values count as definite, not indeterminate.
    EXPECT_STREQ(ToString(static_cast<GateReason>(14)), "unknown");
    EXPECT_FALSE(GateReasonIsIndeterminate(static_cast<GateReason>(14)));
    EXPECT_FALSE(GateReasonIsIndeterminate(static_cast<GateReason>(255)));

    // Here too the position is the numeric value, and 10 below is the first without a name.
    const char* receipt_names[] = {"ok",
                                   "missing",
                                   "too-large",
                                   "malformed",
                                   "invalid-input",
                                   "checkbox-required",
                                   "invalid-timestamp",
                                   "source-identity-unavailable",
                                   "source-identity-invalid",
                                   "cryptography-unavailable"};
    for (int value = 0; value < 10; ++value)
        EXPECT_STREQ(ToString(static_cast<ReceiptStatus>(value)), receipt_names[value]);
    EXPECT_STREQ(ToString(static_cast<ReceiptStatus>(10)), "unknown");

    EXPECT_STREQ(ToString(SourceIdentityScope::Media), "media");
    EXPECT_STREQ(ToString(SourceIdentityScope::Instance), "instance");
    // The first number past the two scopes; the serializer refuses the same value.
    EXPECT_STREQ(ToString(static_cast<SourceIdentityScope>(2)), "unknown");
    EXPECT_STREQ(ToString(RightsHashPurpose::ResolveExisting), "resolve-existing");
    EXPECT_STREQ(ToString(RightsHashPurpose::PrepareApproval), "prepare-approval");
    EXPECT_STREQ(ToString(static_cast<RightsHashPurpose>(2)), "unknown");
    // These names and the origins below follow the same scheme: position equals value, and the
    // next number falls back to "unknown".
    const char* outcome_names[] = {"approved", "approval-prepared", "certification-required", "failed"};
    for (int value = 0; value < 4; ++value)
        EXPECT_STREQ(ToString(static_cast<RightsHashOutcome>(value)), outcome_names[value]);
    EXPECT_STREQ(ToString(static_cast<RightsHashOutcome>(4)), "unknown");
    const char* origin_names[] = {"none", "project-receipt", "ledger-locator", "ledger-moved-source", "new-commit"};
    for (int value = 0; value < 5; ++value)
        EXPECT_STREQ(ToString(static_cast<RightsApprovalOrigin>(value)), origin_names[value]);
    EXPECT_STREQ(ToString(static_cast<RightsApprovalOrigin>(5)), "unknown");
}

TEST(InstanceFallbackIdentityTest, PrefixedRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string identity;
        ASSERT_EQ(GenerateInstanceFallbackIdentity(identity), ReceiptStatus::Ok);
        ASSERT_EQ(identity.substr(0, kInstanceIdentityPrefix.size()), kInstanceIdentityPrefix);
        // What follows the prefix must have the form of a lower-case hex digest, the same form the
        // receipts demand of their digests.
        EXPECT_TRUE(internal::IsLowerHexDigest(identity.substr(kInstanceIdentityPrefix.size()))) << identity;
        seen.insert(identity);
    }
    // A set drops duplicates, so a size of 8 means that no identity came up twice.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(RenderApprovalObservationTest, NestsAndStaysOnItsThread) {
    PublishRenderApprovalDecision(true);  // no observation open: no effect anywhere
    {
        ScopedRenderApprovalObservation outer;
        // An empty optional means that no decision was published, which must stay distinct from a
        // published refusal.
        EXPECT_FALSE(outer.observed_approval().has_value());
        PublishRenderApprovalDecision(false);
        PublishRenderApprovalDecision(true);  // the last call wins
        EXPECT_EQ(outer.observed_approval(), std::optional<bool>(true));
        {
            ScopedRenderApprovalObservation inner;
            EXPECT_FALSE(inner.observed_approval().has_value());
            // The innermost open observation takes the decision. It differs from the outer one's,
            // so a leak would show in the check after the inner scope closes.
            PublishRenderApprovalDecision(false);
            EXPECT_EQ(inner.observed_approval(), std::optional<bool>(false));
        }
        EXPECT_EQ(outer.observed_approval(), std::optional<bool>(true));

        // The other thread opens its own observation and publishes the opposite value while the
        // outer one is still open here. State shared between threads would turn the outer result
        // to false.
        std::thread other([] {
            ScopedRenderApprovalObservation elsewhere;
            PublishRenderApprovalDecision(false);
            EXPECT_EQ(elsewhere.observed_approval(), std::optional<bool>(false));
        });
        other.join();
        EXPECT_EQ(outer.observed_approval(), std::optional<bool>(true));
    }
    // Opened after all others have closed, it must start empty: neither earlier observations nor
    // the decision published with none open may carry over.
    ScopedRenderApprovalObservation fresh;
    EXPECT_FALSE(fresh.observed_approval().has_value());
}

}  // namespace
}  // namespace velmora::rights
