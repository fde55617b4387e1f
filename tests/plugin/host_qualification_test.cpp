/*
 * Pins down which host processes may load the runtime, which may show the automatic rights prompt,
 * and how a host's name and version select its cadence and message handling. The first tests call
 * the predicates on a flat record that starts out qualified and is then changed. The later ones
 * call the Evaluate functions, which combine the description a host gives through OFX with the
 * identity of its process and return both a value and a line of text. Renaming or reordering a
 * field in that text breaks the exact comparisons here.
 */
#include "plugin/HostQualificationInternal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmora {
namespace {

// A Resolve 21 process on Apple silicon under macOS 15 that passes all ten conditions.
RuntimeLoadingHostQualification QualifiedResolve() {
    // Returned by value, so a caller can spoil its own copy. The values match those of
    // ResolveDescription and ResolveIdentity below, which feed the same facts in as two halves.
    RuntimeLoadingHostQualification host;
    host.platform = 2;
    host.hostName = "DaVinci Resolve";
    host.hostLabel = "DaVinci Resolve";
    host.hostVersionMajor = 21;
    host.hostVersionMinor = 0;
    host.hostVersionMicro = 3;
    host.processArchitecture = "arm64";
    host.operatingSystemVersion = "15.1.0";
    host.operatingSystemBuild = "24B83";
    host.executableFilename = "Resolve";
    host.bundleIdentifier = "com.blackmagic-design.DaVinciResolve";
    host.marketingVersion = "21.0.3";
    host.bundleVersion = "21.0.3.0007";
    return host;
}

// A change to a qualified record and the answer expected afterwards. Since the rest of the record
// stays valid, a wrong answer points at the condition the case is listed under.
struct FamilyCase {
    const char* what;
    // A plain function pointer: only lambdas without captures convert to it, so a case has to
    // write its values as literals. The record is edited in place.
    void (*change)(RuntimeLoadingHostQualification&);
    bool qualifies;
};

// One case per failing condition, in the order the family test checks them, plus variations that
// still qualify.
const FamilyCase kFamilyCases[] = {
    {"all ten conditions", [](RuntimeLoadingHostQualification&) {}, true},
    // 1 platform
    {"platform 0", [](RuntimeLoadingHostQualification& h) { h.platform = 0; }, false},
    // 2 architecture
    {"x86_64 build", [](RuntimeLoadingHostQualification& h) { h.processArchitecture = "x86_64"; }, false},
    {"ARM64 case", [](RuntimeLoadingHostQualification& h) { h.processArchitecture = "ARM64"; }, false},
    // 3 operating system version
    {"macOS 14.7.2", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "14.7.2"; }, false},
    {"macOS 15..1", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "15..1"; }, false},
    {"macOS 15.", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "15."; }, false},
    {"macOS .15", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = ".15"; }, false},
    {"macOS 15.0b", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "15.0b"; }, false},
    {"macOS empty", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = ""; }, false},
    {"macOS above int32", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "2147483648"; }, false},
    {"macOS 15.0.0", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "15.0.0"; }, true},
    {"macOS 15", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "15"; }, true},
    {"macOS 26.0.1.2.3", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "26.0.1.2.3"; }, true},
    {"macOS int32 max", [](RuntimeLoadingHostQualification& h) { h.operatingSystemVersion = "2147483647"; }, true},
    // 4 operating system build
    {"no OS build", [](RuntimeLoadingHostQualification& h) { h.operatingSystemBuild = ""; }, false},
    // 5 host name or label
    {"neither name nor label",
     [](RuntimeLoadingHostQualification& h) {
         // Either field alone is enough to qualify, as the two cases after this one show, so both
         // have to be wrong here. This one also shows that a longer name starting with the right
         // text does not match.
         h.hostName = "DaVinci Resolve Studio";
         // The right words in lower case: the comparison must not fold case.
         h.hostLabel = "davinci resolve";
     },
     false},
    {"label alone", [](RuntimeLoadingHostQualification& h) { h.hostName = "com.blackmagicdesign.resolve"; }, true},
    {"name alone", [](RuntimeLoadingHostQualification& h) { h.hostLabel = ""; }, true},
    // 6 host version
    {"host version 20", [](RuntimeLoadingHostQualification& h) { h.hostVersionMajor = 20; }, false},
    {"host version 22", [](RuntimeLoadingHostQualification& h) { h.hostVersionMajor = 22; }, false},
    {"negative minor", [](RuntimeLoadingHostQualification& h) { h.hostVersionMinor = -1; }, false},
    {"negative micro", [](RuntimeLoadingHostQualification& h) { h.hostVersionMicro = -1; }, false},
    // 7 executable
    {"lower-case executable", [](RuntimeLoadingHostQualification& h) { h.executableFilename = "resolve"; }, false},
    {"longer executable", [](RuntimeLoadingHostQualification& h) { h.executableFilename = "Resolve "; }, false},
    // 8 bundle identifier
    {"other bundle", [](RuntimeLoadingHostQualification& h) { h.bundleIdentifier = "com.blackmagic-design.Fusion"; },
     false},
    // 9 marketing version
    {"marketing 21b", [](RuntimeLoadingHostQualification& h) { h.marketingVersion = "21b"; }, false},
    {"marketing empty", [](RuntimeLoadingHostQualification& h) { h.marketingVersion = ""; }, false},
    {"marketing 20.2", [](RuntimeLoadingHostQualification& h) { h.marketingVersion = "20.2"; }, false},
    {"marketing 21", [](RuntimeLoadingHostQualification& h) { h.marketingVersion = "21"; }, true},
    {"marketing 21.1", [](RuntimeLoadingHostQualification& h) { h.marketingVersion = "21.1"; }, true},
    // 10 bundle version
    {"bundle version empty", [](RuntimeLoadingHostQualification& h) { h.bundleVersion = ""; }, false},
    {"bundle version any text", [](RuntimeLoadingHostQualification& h) { h.bundleVersion = "x"; }, true},
};

// Runs the table against three predicates that have to agree while the prompt's background flag is
// false. With the flag true the prompt is refused in every case, even the one that meets all ten
// conditions.
TEST(HostQualificationTest, ResolveFamilyConditions) {
    for (const FamilyCase& c : kFamilyCases) {
        // Built anew for each case. Reusing one record would let an earlier failure carry over and
        // hide whether the current change matters.
        RuntimeLoadingHostQualification host = QualifiedResolve();
        c.change(host);
        EXPECT_EQ(IsQualifiedRuntimeLoadingHost(host), c.qualifies) << c.what;
        EXPECT_EQ(IsQualifiedMacosRuntimeLoadingHost(host), c.qualifies) << c.what;
        EXPECT_EQ(IsQualifiedMacosAutomaticRightsPromptHost(host, false), c.qualifies) << c.what;
        // The second argument is the background flag. It overrides the record, so the expectation
        // does not depend on c.qualifies.
        EXPECT_FALSE(IsQualifiedMacosAutomaticRightsPromptHost(host, true)) << c.what;
    }
}

// The reporting mode needs the exact Nuke name and a major version of at least 8. Version 7 falls
// just below the limit, while a trailing space or a capital N makes the name a different one; all
// of these get Settle, as does a Resolve whose version 21 is well above 8.
TEST(HostQualificationTest, CadenceModeForNukeEightAndLater) {
    struct Case {
        // Views of string literals, which live as long as the program, so the table owns no text.
        std::string_view name;
        int32_t major;
        InteractiveCadenceMode mode;
    };
    const Case cases[] = {
        {"uk.co.thefoundry.nuke", 8, InteractiveCadenceMode::ReportMoving},
        {"uk.co.thefoundry.nuke", 15, InteractiveCadenceMode::ReportMoving},
        {"uk.co.thefoundry.nuke", 7, InteractiveCadenceMode::Settle},
        {"uk.co.thefoundry.nuke ", 8, InteractiveCadenceMode::Settle},
        {"uk.co.thefoundry.Nuke", 8, InteractiveCadenceMode::Settle},
        {"DaVinci Resolve", 21, InteractiveCadenceMode::Settle},
    };
    for (const Case& c : cases) {
        RuntimeLoadingHostQualification host;  // platform and the other fields are not read
        host.hostName = c.name;
        host.hostVersionMajor = c.major;
        EXPECT_EQ(SelectInteractiveCadenceMode(host), c.mode) << c.name << " " << c.major;
    }
    // A record that meets the other conditions but carries Nuke's names. Getting the special
    // cadence mode must not make a host eligible for runtime loading.
    RuntimeLoadingHostQualification nuke = QualifiedResolve();
    nuke.hostName = "uk.co.thefoundry.nuke";
    // The label has to change as well, because "DaVinci Resolve" in the label alone would still
    // qualify.
    nuke.hostLabel = "Nuke";
    EXPECT_FALSE(IsQualifiedRuntimeLoadingHost(nuke));
}

// The half of the facts that the host states about itself through OFX. A test that needs a
// background host sets hostIsBackground on its own copy.
OFX::ImageEffectHostDescription ResolveDescription() {
    OFX::ImageEffectHostDescription host;
    host.hostName = "DaVinci Resolve";
    host.hostLabel = "DaVinci Resolve";
    host.versionMajor = 21;
    host.versionMinor = 0;
    host.versionMicro = 3;
    // Free text beside the three numbers. It is printed as version_label in the runtime loading
    // line and does not appear in the prompt line.
    host.versionLabel = "21.0.3";
    return host;
}

// The half of the facts that comes from the running process rather than from the host's
// description. Tests pass it either directly or wrapped in a callable, depending on the function
// called.
MacosHostProcessIdentity ResolveIdentity() {
    MacosHostProcessIdentity identity;
    // Printed in the runtime loading line but left out of the prompt line. The path contains
    // spaces and is printed without quotes, so that line cannot be taken apart by splitting on
    // spaces.
    identity.executablePath = "/Applications/DaVinci Resolve/DaVinci Resolve.app/Contents/MacOS/Resolve";
    identity.executableFilename = "Resolve";
    identity.processArchitecture = "arm64";
    identity.operatingSystemVersion = "15.1.0";
    identity.operatingSystemBuild = "24B83";
    identity.bundleIdentifier = "com.blackmagic-design.DaVinciResolve";
    identity.marketingVersion = "21.0.3";
    identity.bundleVersion = "21.0.3.0007";
    // Needed for a qualified answer: with the other fields unchanged, false is enough to
    // disqualify the host, as a test below shows.
    identity.available = true;
    return identity;
}

TEST(HostQualificationTest, RuntimeLoadingLineOfAQualifiedHost) {
    const OFX::ImageEffectHostDescription host = ResolveDescription();
    // The identity is handed over as a callable, not as a value, which lets the function skip it
    // when there is no description to judge.
    const HostProbeDecision decision = EvaluateRuntimeLoadingHost(&host, [] { return ResolveIdentity(); });
    EXPECT_TRUE(decision.value);
    // Compares the whole text. The three version numbers 21, 0 and 3 are joined to
    // host_version=21.0.3, and the verdict comes last. The adjacent literals are joined by the
    // compiler, so each piece must carry its own space at the break.
    EXPECT_EQ(decision.line,
              "runtime loading host platform=macos host_name=DaVinci Resolve host_label=DaVinci Resolve "
              "host_version=21.0.3 version_label=21.0.3 process_architecture=arm64 operating_system_version=15.1.0 "
              "operating_system_build=24B83 executable_path=/Applications/DaVinci Resolve/DaVinci "
              "Resolve.app/Contents/MacOS/Resolve executable_filename=Resolve "
              "executable_bundle_identifier=com.blackmagic-design.DaVinciResolve executable_marketing_version=21.0.3 "
              "executable_bundle_version=21.0.3.0007 identity_available=true qualified=true");
}

// A null description is a valid input with a fixed answer: not qualified, a shorter line that
// gives the reason, and no call for the identity.
TEST(HostQualificationTest, RuntimeLoadingWithoutDescriptionNeverAsksForTheIdentity) {
    bool asked = false;
    // Captures by reference, so that a call made inside the function would show in asked after it
    // returns.
    const HostProbeDecision decision = EvaluateRuntimeLoadingHost(nullptr, [&] {
        asked = true;
        return ResolveIdentity();
    });
    EXPECT_FALSE(decision.value);
    EXPECT_FALSE(asked);
    EXPECT_EQ(decision.line, "runtime loading host qualified=false reason=missing-host-description platform=macos");
}

// The fields still hold qualifying values here, so the availability flag alone causes the refusal.
// Both lines must go on printing what they were given.
TEST(HostQualificationTest, UnavailableIdentityDisqualifiesButIsPrinted) {
    const OFX::ImageEffectHostDescription host = ResolveDescription();
    MacosHostProcessIdentity identity = ResolveIdentity();
    identity.available = false;
    const HostProbeDecision loading = EvaluateRuntimeLoadingHost(&host, [&] { return identity; });
    EXPECT_FALSE(loading.value);
    // The spaces around the searched text make it match a complete field. Without the last one, a
    // longer file name beginning with Resolve would pass too.
    EXPECT_NE(loading.line.find(" executable_filename=Resolve "), std::string::npos) << loading.line;
    EXPECT_NE(loading.line.find(" identity_available=false qualified=false"), std::string::npos) << loading.line;

    // This function takes the identity itself, unlike the one above, and so has it at hand even
    // without a description.
    const HostProbeDecision prompt = EvaluateRightsAutomaticPromptHost(&host, identity);
    EXPECT_FALSE(prompt.value);
    // With a start position of 0, rfind can match nowhere but at the beginning, so this is a
    // prefix test. The verdict opens the prompt line, whereas it closes the runtime loading line.
    EXPECT_EQ(prompt.line.rfind("rights automatic host qualified=false platform=macos ", 0), 0u) << prompt.line;
    EXPECT_NE(prompt.line.find(" identity_available=false background=false"), std::string::npos) << prompt.line;
}

// Takes the prompt decision through three states: a qualified host, the same host in the
// background, and no description at all.
TEST(HostQualificationTest, AutomaticPromptLines) {
    OFX::ImageEffectHostDescription host = ResolveDescription();
    HostProbeDecision decision = EvaluateRightsAutomaticPromptHost(&host, ResolveIdentity());
    EXPECT_TRUE(decision.value);
    EXPECT_EQ(decision.line,
              "rights automatic host qualified=true platform=macos host_name=DaVinci Resolve "
              "host_label=DaVinci Resolve host_version=21.0.3 process_architecture=arm64 "
              "operating_system_version=15.1.0 operating_system_build=24B83 executable_filename=Resolve "
              "executable_bundle_identifier=com.blackmagic-design.DaVinciResolve executable_marketing_version=21.0.3 "
              "executable_bundle_version=21.0.3.0007 identity_available=true background=false");

    // A background Resolve qualifies for runtime loading but not for the automatic prompt.
    host.hostIsBackground = true;
    decision = EvaluateRightsAutomaticPromptHost(&host, ResolveIdentity());
    EXPECT_FALSE(decision.value);
    EXPECT_NE(decision.line.find(" background=true"), std::string::npos);
    EXPECT_TRUE(EvaluateRuntimeLoadingHost(&host, [] { return ResolveIdentity(); }).value);

    // Without a description the line keeps its full form instead of shrinking to a reason. The
    // names become "unavailable", each version number becomes -1, background reads false, and the
    // process fields are still printed.
    decision = EvaluateRightsAutomaticPromptHost(nullptr, ResolveIdentity());
    EXPECT_FALSE(decision.value);
    EXPECT_EQ(decision.line,
              "rights automatic host qualified=false platform=macos host_name=unavailable host_label=unavailable "
              "host_version=-1.-1.-1 process_architecture=arm64 operating_system_version=15.1.0 "
              "operating_system_build=24B83 executable_filename=Resolve "
              "executable_bundle_identifier=com.blackmagic-design.DaVinciResolve executable_marketing_version=21.0.3 "
              "executable_bundle_version=21.0.3.0007 identity_available=true background=false");
}

// Checks four questions that are answered from the host description alone, including the defaults
// they fall back on when it is null.
TEST(HostQualificationTest, HostNameProbes) {
    OFX::ImageEffectHostDescription nuke;
    nuke.hostName = "uk.co.thefoundry.nuke";
    nuke.versionMajor = 14;
    // A copy that differs in its version alone. Both count as Nuke and take direct messages, but
    // 14 gives ReportMoving and 7 gives Settle.
    OFX::ImageEffectHostDescription oldNuke = nuke;
    oldNuke.versionMajor = 7;
    OFX::ImageEffectHostDescription fusion;
    fusion.hostName = "com.blackmagicdesign.Fusion";
    fusion.versionMajor = 19;
    // Differs from the entry above by one capital letter, which is enough to lose both Fusion
    // answers.
    OFX::ImageEffectHostDescription fusionLower = fusion;
    fusionLower.hostName = "com.blackmagicdesign.fusion";
    const OFX::ImageEffectHostDescription resolve = ResolveDescription();

    struct Case {
        const char* what;
        const OFX::ImageEffectHostDescription* host;
        bool nuke;
        // Expected for both Nuke versions and for the exact Fusion name.
        bool direct;
        // True is the default, which a missing description gets as well. Of the hosts here, Fusion
        // alone answers false.
        bool namesContent;
        InteractiveCadenceMode mode;
    };
    // The pointers refer to the locals above, which outlive the loop.
    const Case cases[] = {
        {"no description", nullptr, false, false, true, InteractiveCadenceMode::Settle},
        {"nuke 14", &nuke, true, true, true, InteractiveCadenceMode::ReportMoving},
        {"nuke 7", &oldNuke, true, true, true, InteractiveCadenceMode::Settle},
        {"fusion", &fusion, false, true, false, InteractiveCadenceMode::Settle},
        {"fusion in lower case", &fusionLower, false, false, true, InteractiveCadenceMode::Settle},
        {"resolve", &resolve, false, false, true, InteractiveCadenceMode::Settle},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvaluateHostIsNuke(c.host), c.nuke) << c.what;
        EXPECT_EQ(EvaluateHostTakesDirectMessages(c.host), c.direct) << c.what;
        EXPECT_EQ(EvaluateHostImageIdentifierNamesContent(c.host), c.namesContent) << c.what;
        EXPECT_EQ(EvaluateHostInteractiveCadenceMode(c.host), c.mode) << c.what;
    }
}

// The fetch runs only for hosts that take direct messages, and a fetch that throws or finds
// nothing ends in a null pointer rather than an error.
TEST(HostQualificationTest, DirectMessageSuiteFetch) {
    // Zero-filled, since the test compares its address and calls none of its functions.
    OfxMessageSuiteV2 suite{};
    int fetches = 0;
    const auto fetch = [&]() -> void* {
        ++fetches;
        return &suite;
    };
    EXPECT_EQ(EvaluateDirectMessageSuite(true, fetch), &suite);
    EXPECT_EQ(EvaluateDirectMessageSuite(false, fetch), nullptr);
    // Two calls were made with this callable so far, and the one with false must not have reached
    // it.
    EXPECT_EQ(fetches, 1) << "hosts without direct messages are not asked";
    // The exception has to be caught inside the function; if it escaped, the test would fail. The
    // explicit return type is required because this body would otherwise be deduced as returning
    // void.
    EXPECT_EQ(EvaluateDirectMessageSuite(true, []() -> void* { throw std::runtime_error("no suite"); }), nullptr);
    EXPECT_EQ(EvaluateDirectMessageSuite(true, []() -> void* { return nullptr; }), nullptr);
}

}  // namespace
}  // namespace velmora
