/*
 * Pins the results of the rights helpers with plain values: counters, the check of a decision read
 * back from staging, a diagnostic id, the fallback identity claims and the prewarm configuration.
 * Most tests stand alone, but the claim tests work on one table that outlives them. There a
 * claimant is known by its address alone, so local ints serve as claimants, and a test releases
 * what it claimed before those ints go out of scope.
 */
#include "rights/RightsIdentityClaims.h"
#include "rights/RightsParametersInternal.h"
#include "rights/RightsPrewarm.h"

#include "install/Sha256.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::rights {
namespace {

// The epoch stays in the non-negative signed 32-bit range: 2147483647 is followed by 0, where a
// plain increment would overflow. Zero is an ordinary epoch here, unlike a revision.
TEST(RightsParametersTest, EpochWrapsAtTheDeclaredMaximum) {
    EXPECT_EQ(NextRightsEpochValue(0), 1);
    EXPECT_EQ(NextRightsEpochValue(41), 42);
    EXPECT_EQ(NextRightsEpochValue(2147483646), 2147483647);
    EXPECT_EQ(NextRightsEpochValue(2147483647), 0);
}

TEST(RightsParametersTest, RevisionsAreNeverZero) {
    uint64_t next = 1;
    EXPECT_EQ(TakeRightsPersistenceRevision(next), 1u);
    EXPECT_EQ(TakeRightsPersistenceRevision(next), 2u);
    EXPECT_EQ(next, 3u);
    // The counter holds the next revision to hand out, but its largest value is skipped: the call
    // returns 1 and leaves 2 behind. A counter found at 0 also gives 1, so 0 does not come out as
    // a revision.
    next = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(TakeRightsPersistenceRevision(next), 1u);
    EXPECT_EQ(TakeRightsPersistenceRevision(next), 2u);
    next = 0;
    EXPECT_EQ(TakeRightsPersistenceRevision(next), 1u);
}

TEST(RightsParametersTest, StagedReadbackMustBeExactlyTheDecision) {
    const std::string identity = "velmora-instance:v1:" + std::string(64, 'a');
    // Both states are filled by position, so the field order of StoredRightsState matters: the
    // receipt comes first, the identity fourth, the dismissal binding fifth and the decision last.
    const StoredRightsState certified{"receipt", "", "", identity, "", kRightsDecisionCertified};
    const StoredRightsState declined{"", "", "", identity, "instance:" + std::string(64, 'd'), kRightsDecisionDeclined};
    const std::string scope = "velmora-source-locator:file-stat-v1:" + std::string(64, '5');
    auto with = [](StoredRightsState state, auto change) {
        change(state);
        return state;
    };
    // The fields up to dismissal_matches feed CheckStagedReadback, the last three are its expected
    // result. Rows are filled by position. Acceptance is more than both matches together: an
    // unapproved certification matches twice and is still refused.
    struct Case {
        const char* name;
        StoredRightsState read;
        int32_t decision;
        std::string claim_scope;
        bool approved_now;
        bool dismissal_matches;
        bool accepted;
        bool instance_match;
        bool locator_match;
    };
    // Most rows spoil one thing in an accepted state. With an empty scope locator_match is true
    // whatever locator is stored; with a scope the stored locator must equal it. A certified state
    // needs that match, while a declined one under a scope is accepted with locator_match false,
    // because its binding names the scope as "locator:" plus the scope. An instance binding is
    // refused there even though dismissal_matches is true.
    const std::vector<Case> cases = {
        {"certified", certified, 1, "", true, false, true, true, true},
        {"certified, any stored locator without a scope",
         with(certified, [](auto& s) { s.source_locator = "somewhere"; }), 1, "", true, false, true, true, true},
        {"certified for the scope", with(certified, [&](auto& s) { s.source_locator = scope; }), 1, scope, true, false,
         true, true, true},
        {"certified, other locator than the scope", certified, 1, scope, true, false, false, true, false},
        {"certified but not approved", certified, 1, "", false, false, false, true, true},
        {"certified with a decline binding left", with(certified, [](auto& s) { s.dismissal_binding = "x"; }), 1, "",
         true, false, false, true, true},
        {"certified without receipt", with(certified, [](auto& s) { s.receipt.clear(); }), 1, "", true, false, false,
         true, true},
        {"another identity", certified, 1, "", true, false, false, false, true},
        {"decision read back differs", certified, 2, "", false, true, false, true, true},
        {"declined", declined, 2, "", false, true, true, true, true},
        {"declined while approved", declined, 2, "", true, true, false, true, true},
        {"declined, binding no longer matching", declined, 2, "", false, false, false, true, true},
        {"declined for the scope", with(declined, [&](auto& s) { s.dismissal_binding = "locator:" + scope; }), 2, scope,
         false, true, true, true, false},
        {"declined, instance binding under a scope", declined, 2, scope, false, true, false, true, false},
        {"declined with a receipt left", with(declined, [](auto& s) { s.receipt = "r"; }), 2, "", false, true, false,
         true, true},
        {"no decision", with(certified, [](auto& s) { s.decision = 0; }), 0, "", true, false, false, true, true},
    };
    for (const Case& test : cases) {
        // This row is picked by its name, since the claimed identity is not a field of Case.
        // Renaming the row would make the identities agree and its expectations fail.
        const std::string claimed =
            std::string(test.name) == "another identity" ? "velmora-instance:v1:other" : identity;
        const StagedReadbackCheck check = CheckStagedReadback(test.read, test.decision, test.claim_scope, claimed,
                                                              test.approved_now, test.dismissal_matches);
        EXPECT_EQ(check.accepted, test.accepted) << test.name;
        EXPECT_EQ(check.instance_match, test.instance_match) << test.name;
        EXPECT_EQ(check.locator_match, test.locator_match) << test.name;
    }
}

TEST(RightsParametersTest, DiagnosticSourceIdHidesTheSource) {
    // An empty source gives a fixed word instead of the digest of the bare prefix. Otherwise the
    // id is 64 lowercase hex digits, and the path itself does not show in it.
    EXPECT_EQ(RightsDiagnosticSourceId(""), "unavailable");
    const std::string id = RightsDiagnosticSourceId("/Volumes/Media/take 1.mov");
    EXPECT_EQ(id, inference::Sha256Hex("velmora-rights-source-v1:/Volumes/Media/take 1.mov"));
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RightsParametersTest, ParameterNames) {
    EXPECT_EQ(RightsParameterName(RightsTextParameter::DismissalBinding), "rights_dismissal_binding");
    EXPECT_EQ(RightsParameterName(RightsTextParameter::ReleaseAttachment), "rights_release_attachment");
    EXPECT_EQ(RightsParameterName(RightsIntParameter::Epoch), "rights_epoch");
}

// Each test uses identities of its own: the claim table is shared by the whole process.
TEST(RightsIdentityClaimsTest, EmptyScopesNeverShare) {
    int a = 0;
    int b = 0;
    const std::string x = "velmora-instance:v1:claims-empty-scope";
    internal::RightsFallbackIdentityClaimView view;
    EXPECT_EQ(TryClaimRightsFallbackIdentity("", "", &a), kRightsIdentityConflict);
    EXPECT_FALSE(internal::LookUpRightsFallbackIdentityClaim("", view));
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", nullptr), kRightsIdentityConflict);
    EXPECT_FALSE(internal::LookUpRightsFallbackIdentityClaim(x, view));

    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &a), kRightsIdentityClaimed);
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &a), kRightsIdentityClaimed) << "claiming again is fine";
    // An empty scope says nothing about which file is meant, so a second claimant is turned away,
    // even when it brings a scope of its own. The first claimant may repeat its claim.
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &b), kRightsIdentityConflict);
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "scope", &b), kRightsIdentityConflict);
    ReleaseRightsFallbackIdentity(x, &b);  // not a claimant: nothing happens
    ASSERT_TRUE(internal::LookUpRightsFallbackIdentityClaim(x, view));
    EXPECT_EQ(view.claimants, 1u);
    ReleaseRightsFallbackIdentity(x, &a);
    EXPECT_FALSE(internal::LookUpRightsFallbackIdentityClaim(x, view));
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &b), kRightsIdentityClaimed);
    ReleaseRightsFallbackIdentity(x, &b);
    ReleaseRightsFallbackIdentity(x, &b);  // a missing entry is not an error
}

TEST(RightsIdentityClaimsTest, TheSameSourceFileSharesAnIdentity) {
    int a = 0;
    int b = 0;
    int c = 0;
    const std::string x = "velmora-instance:v1:claims-shared";
    internal::RightsFallbackIdentityClaimView view;
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "S", &a), kRightsIdentityClaimed);
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "S", &b), kRightsIdentityShared);
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "T", &c), kRightsIdentityConflict);
    // Being a claimant already does not allow a change of scope while another one shares the
    // entry. The empty scope that follows is accepted, and it leaves "S" in place, as the lookup
    // after the release of a shows.
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "T", &a), kRightsIdentityConflict) << "a claimant under another scope";
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &a), kRightsIdentityClaimed);
    ReleaseRightsFallbackIdentity(x, &a);
    ASSERT_TRUE(internal::LookUpRightsFallbackIdentityClaim(x, view));
    EXPECT_EQ(view.claimants, 1u);
    EXPECT_EQ(view.scope, "S");
    ReleaseRightsFallbackIdentity(x, &b);
    EXPECT_FALSE(internal::LookUpRightsFallbackIdentityClaim(x, view));
}

TEST(RightsIdentityClaimsTest, SoleClaimantAdoptsTheFirstScopeItSees) {
    int a = 0;
    int b = 0;
    const std::string x = "velmora-instance:v1:claims-adopt";
    internal::RightsFallbackIdentityClaimView view;
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &a), kRightsIdentityClaimed);
    // The entry was made without a scope and has one claimant, so it takes over "S". Only this
    // lets b share it below; against an empty scope b would get a conflict.
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "S", &a), kRightsIdentityClaimed);
    ASSERT_TRUE(internal::LookUpRightsFallbackIdentityClaim(x, view));
    EXPECT_EQ(view.scope, "S");
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "S", &b), kRightsIdentityShared);
    // With two claimants the scope no longer moves.
    EXPECT_EQ(TryClaimRightsFallbackIdentity(x, "", &a), kRightsIdentityClaimed);
    ASSERT_TRUE(internal::LookUpRightsFallbackIdentityClaim(x, view));
    EXPECT_EQ(view.scope, "S");
    ReleaseRightsFallbackIdentity(x, &a);
    ReleaseRightsFallbackIdentity(x, &b);
}

TEST(RightsIdentityClaimsTest, PathsKeepTheirBytes) {
    // The first two escapes are a valid UTF-8 letter, while FF and FE cannot occur in UTF-8. The
    // conversion must neither reject nor replace them, or the path would name another file.
    const std::string bytes = "/media/caf\xC3\xA9/\xFF\xFEraw take.mov";
    EXPECT_EQ(FileSystemPathFromUtf8(bytes).native(), bytes);
    EXPECT_TRUE(FileSystemPathFromUtf8("").empty());
}

TEST(RightsPrewarmTest, ConfigurationForTheChosenBackend) {
    inference::ProviderConfiguration configuration;
    // The value 99 is a marker: it must survive both refused choices, one above the valid range
    // and one below it, and give way to 2 once choice 1 is accepted.
    configuration.device = 99;
    EXPECT_FALSE(BuildRightsPrewarmConfiguration(4, 0, configuration));
    EXPECT_FALSE(BuildRightsPrewarmConfiguration(-1, 0, configuration));
    EXPECT_EQ(configuration.device, 99) << "an invalid choice leaves the configuration alone";

    ASSERT_TRUE(BuildRightsPrewarmConfiguration(1, 2, configuration));
    EXPECT_EQ(configuration.backend, inference::InferenceBackendRequest::Cpu);
    EXPECT_EQ(configuration.device, 2);
    EXPECT_EQ(configuration.gpu_memory_limit, 6442450944ULL);
    EXPECT_EQ(configuration.provider_directory, inference::DefaultProviderDirectory());
    EXPECT_EQ(configuration.coreml_compute_units, inference::ProviderConfiguration{}.coreml_compute_units);
    EXPECT_EQ(RightsPrewarmLogLine(configuration),
              "runtime prewarm requested trigger=rights-approved backend=cpu device=2");
}

}  // namespace
}  // namespace velmora::rights
