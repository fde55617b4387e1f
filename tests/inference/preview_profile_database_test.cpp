/*
 * Checks the JSON form of the preview profile database in both directions: the exact bytes
 * written, the documents accepted, and the message given for a refusal. Small builders assemble
 * documents as text so that a case can splice in a fault, and Refusal runs the parser on the
 * result. The parser looks at size first, then JSON syntax, then field sets and values, so a
 * faulty document has to be correct up to the stage a case aims at. The serializer applies
 * matching rules and returns an empty string for a database it will not write.
 */
#include "inference/PreviewProfileDatabaseInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>

#include "PreviewTestSupport.h"

namespace velmora::inference {
namespace {

using preview_testing::AcceptedSample;
using preview_testing::ValidIdentity;

// Compared byte for byte, so it also fixes the member order, the lack of spaces and the starting
// sequence of 1.
constexpr const char* kEmptyDocument =
    "{\"schema\":\"velmora-adaptive-preview-profile\",\"version\":3,\"next_use_sequence\":1,\"profiles\":[]}";

// A valid database that gathers awkward values, used for the round trip and as the starting point
// of the writer's refusal cases. It has to stay serializable, or those cases would no longer show
// which change caused the refusal.
PreviewProfileDatabase SampleDatabase() {
    PreviewProfileDatabase database;
    PreviewProfileRecord full;
    full.identity = ValidIdentity(PreviewTier::Full);
    full.identity.cpu_identity = "Maker \"Turbo\" CPU \xC3\xA9";  // a quote must be escaped, UTF-8 passes
    // Upper-case hex digits are allowed and must come back unchanged, not folded to lower case.
    full.identity.provider_artifact_sha256 = std::string(64, 'B');
    // Covers unknown headroom (-1), both ends of its range, a number written with an exponent, one
    // without an exact binary form, and negative zero.
    full.samples = {{12.5, 0.5}, {0.1, -1.0}, {1.0000000000000001e-05, 1.0}, {-0.0, 0.0}};
    full.cache_hits = 3;
    full.cold_starts = 1;
    full.incomplete = 2;
    full.memory_pressure = 4;
    full.out_of_memory = 5;
    full.accepted_sample_count = 40;
    // The floor may lie above the accepted count of 40; it marks a point still to be reached.
    full.promotion_not_before_accepted_sample_count = 48;
    full.use_sequence = 7;
    PreviewProfileRecord preview;
    preview.identity = ValidIdentity(PreviewTier::Preview);
    preview.identity.driver_identity = "";
    preview.accepted_sample_count = kMaxExactJsonInteger;
    preview.use_sequence = 7;  // two profiles may share a use sequence
    database.profiles = {full, preview};
    // Has to be greater than each stored use sequence. Gaps are fine, so 9 may follow 7.
    database.next_use_sequence = 9;
    return database;
}

std::string Refusal(std::string_view text) {
    PreviewProfileDatabase out;
    // An arbitrary marker: if the parser filled the caller's database while reading and then
    // failed, this value would be overwritten. Results may be handed over only after the whole
    // document has passed.
    out.next_use_sequence = 77;
    std::string error = "stale";
    // EXPECT is needed here, because the ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_FALSE(ParsePreviewProfileDatabase(text, out, &error)) << text;
    EXPECT_EQ(out.next_use_sequence, 77u) << "the output must stay untouched";
    return error;
}

// A document of the given version with one profile; `profile_extra` and `identity_extra` are spliced in.
std::string Document(int version, const std::string& profile_fields, const std::string& top = "") {
    // The next sequence of 5 is one above the use sequence of 4 that ProfileJson writes, so a
    // document with one such profile is consistent. Text passed as `top` must bring its own
    // leading comma.
    return "{\"schema\":\"velmora-adaptive-preview-profile\",\"version\":" + std::to_string(version) +
           ",\"next_use_sequence\":5" + top + ",\"profiles\":[" + profile_fields + "]}";
}

// Writes an identity whose fields all pass validation. The flag adds operating_context_identity,
// which belongs to version 3 alone: versions 1 and 2 refuse it as unknown and version 3 refuses an
// identity without it.
std::string IdentityJson(bool with_context, const std::string& extra = "") {
    std::string text =
        "{\"policy_version\":\"adaptive-v1\",\"plugin_build_identity\":\"b\",\"platform\":\"p\",\"cpu_identity\":\"c\","
        "\"system_memory_class\":\"m\",";
    if (with_context) text += "\"operating_context_identity\":\"operating-1\",";
    text +=
        "\"provider\":\"cpu\",\"provider_artifact_sha256\":\"\",\"provider_configuration_sha256\":\"\",\"device_id\":0,"
        "\"device_identity\":\"d\",\"driver_identity\":\"\",\"device_memory_class\":\"dm\",\"runtime_identity\":\"r\","
        "\"model_identity\":\"mo\",\"decoder_descriptor\":\"de\",\"precision\":\"fp32\",\"input_dimensions\":\"i\","
        "\"preprocessing_identity\":\"pp\",\"tier\":1" +
        extra + "}";
    return text;
}

std::string ProfileJson(int version, const std::string& samples = "[{\"neural_latency_ms\":10,\"headroom\":-1}]",
                        const std::string& identity = "") {
    // An empty `identity` selects the form that fits the version. A test can pass the other form,
    // or put a profile of one version into a document of another, to get a missing or unknown
    // field.
    std::string text = "{\"identity\":" + (identity.empty() ? IdentityJson(version >= 3) : identity) +
                       ",\"samples\":" + samples +
                       ",\"excluded\":{\"cache_hits\":1,\"cold_starts\":2,\"incomplete\":3},"
                       "\"events\":{\"memory_pressure\":4,\"out_of_memory\":5}";
    // Version 2 added these two counters, so a version 1 profile must not have them.
    if (version >= 2) text += ",\"accepted_sample_count\":9,\"promotion_not_before_accepted_sample_count\":2";
    return text + ",\"use_sequence\":4}";
}

TEST(PreviewProfileDatabaseFile, EmptyDatabaseWritesTheMinimalDocument) {
    EXPECT_EQ(SerializePreviewProfileDatabase(PreviewProfileDatabase{}), kEmptyDocument);
    // Starts out full, so the comparison shows that parsing replaces the old contents and does not
    // merge into them. The call also leaves out the error argument, which is optional.
    PreviewProfileDatabase out = SampleDatabase();
    ASSERT_TRUE(ParsePreviewProfileDatabase(kEmptyDocument, out));
    EXPECT_EQ(out, PreviewProfileDatabase{});
}

TEST(PreviewProfileDatabaseFile, RoundTripsByteForByte) {
    const PreviewProfileDatabase database = SampleDatabase();
    const std::string text = SerializePreviewProfileDatabase(database);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("\"cpu_identity\":\"Maker \\\"Turbo\\\" CPU \xC3\xA9\""), std::string::npos) << text;
    EXPECT_NE(text.find("{\"neural_latency_ms\":12.5,\"headroom\":0.5}"), std::string::npos);
    // Seventeen significant digits are enough to restore any double exactly, which is why 0.1 is
    // written in this long form.
    EXPECT_NE(text.find("{\"neural_latency_ms\":0.10000000000000001,\"headroom\":-1}"), std::string::npos);
    EXPECT_NE(text.find("{\"neural_latency_ms\":1.0000000000000001e-05,\"headroom\":1}"), std::string::npos);
    EXPECT_NE(text.find("\"accepted_sample_count\":9007199254740991,"), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    PreviewProfileDatabase parsed;
    std::string error;
    ASSERT_TRUE(ParsePreviewProfileDatabase(text, parsed, &error)) << error;
    EXPECT_EQ(parsed, database);
    // Negative zero equals zero under ==, so the comparison above cannot notice a lost sign.
    EXPECT_TRUE(std::signbit(parsed.profiles[0].samples[3].neural_latency_ms));
    // Writing the parsed copy again guards against a difference that operator== might not see.
    EXPECT_EQ(SerializePreviewProfileDatabase(parsed), text);
}

TEST(PreviewProfileDatabaseFile, WritesNumbersInTheClassicLocaleWhateverTheGlobalOne) {
    // Under this facet a stream would print 12.5 as "12,5" and group digits in threes with dots,
    // which breaks JSON numbers. Streams take the global locale when they are constructed, so the
    // host program's setting could otherwise reach the file.
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::string expected = SerializePreviewProfileDatabase(SampleDatabase());
    // The locale takes ownership of the facet, so there is no delete to add.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string text = SerializePreviewProfileDatabase(SampleDatabase());
    PreviewProfileDatabase parsed;
    const bool read = ParsePreviewProfileDatabase(text, parsed);
    // Restored before the results are checked, and nothing in between returns early, so later
    // tests in the process do not inherit the comma locale.
    std::locale::global(previous);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(read);
}

TEST(PreviewProfileDatabaseFile, OlderVersionsReadAndUpgrade) {
    PreviewProfileDatabase v1;
    std::string error;
    ASSERT_TRUE(ParsePreviewProfileDatabase(Document(1, ProfileJson(1)), v1, &error)) << error;
    ASSERT_EQ(v1.profiles.size(), 1u);
    EXPECT_EQ(v1.profiles[0].identity.operating_context_identity, "operating-unknown");
    // Version 1 has no accepted count, so it is taken from the number of stored samples, here one.
    // The floor starts at 0 and the missing context becomes "operating-unknown".
    EXPECT_EQ(v1.profiles[0].accepted_sample_count, 1u);
    EXPECT_EQ(v1.profiles[0].promotion_not_before_accepted_sample_count, 0u);
    EXPECT_EQ(v1.profiles[0].incomplete, 3u);
    const std::string upgraded = SerializePreviewProfileDatabase(v1);
    // Writing uses version 3 whatever was read, with the filled-in values spelled out, so loading
    // and saving once upgrades a document.
    EXPECT_NE(upgraded.find("\"version\":3"), std::string::npos);
    EXPECT_NE(upgraded.find("\"operating_context_identity\":\"operating-unknown\""), std::string::npos);
    EXPECT_NE(upgraded.find("\"accepted_sample_count\":1,\"promotion_not_before_accepted_sample_count\":0"),
              std::string::npos);

    PreviewProfileDatabase v2;
    ASSERT_TRUE(ParsePreviewProfileDatabase(Document(2, ProfileJson(2)), v2, &error)) << error;
    EXPECT_EQ(v2.profiles[0].identity.operating_context_identity, "operating-unknown");
    // Version 2 brings its own counters, so 9 is kept although only one sample is stored; the
    // total may exceed the samples but not fall below them.
    EXPECT_EQ(v2.profiles[0].accepted_sample_count, 9u);
    EXPECT_EQ(v2.profiles[0].promotion_not_before_accepted_sample_count, 2u);

    PreviewProfileDatabase v3;
    ASSERT_TRUE(ParsePreviewProfileDatabase(Document(3, ProfileJson(3)), v3, &error)) << error;
    // The document parsed next writes its integers as 1e0 and 3.0. Integer fields are therefore
    // judged by value and not by how the number is spelled.
    EXPECT_EQ(v3.profiles[0].identity.operating_context_identity, "operating-1");
    // Member order is free when reading; whitespace between tokens is allowed.
    ASSERT_TRUE(ParsePreviewProfileDatabase(
        " {\"profiles\" : [ ] ,\r\n\t\"next_use_sequence\":1e0,\"version\":3.0,\"schema\":\"velmora-adaptive-preview-profile\"} ",
        v3, &error))
        << error;
}

TEST(PreviewProfileDatabaseFile, RefusesDocumentsOfTheWrongSize) {
    EXPECT_EQ(Refusal(""), "adaptive preview profile JSON is empty or too large");
    std::string padded = kEmptyDocument;
    // Trailing spaces are legal JSON whitespace, so the length is the single fault. Removing one
    // space below brings the text to exactly 262,144 bytes, which is accepted.
    padded += std::string(kPreviewProfileDocumentByteLimit + 1 - padded.size(), ' ');
    ASSERT_EQ(padded.size(), 262145u);
    EXPECT_EQ(Refusal(padded), "adaptive preview profile JSON is empty or too large");
    padded.pop_back();
    PreviewProfileDatabase out;
    EXPECT_TRUE(ParsePreviewProfileDatabase(padded, out));
}

TEST(PreviewProfileDatabaseFile, RefusesStructuralFaultsWithTheirMessages) {
    const std::string sample = "{\"neural_latency_ms\":10,\"headroom\":0.5}";
    // These texts are well-formed JSON, so the refusals come from the checks after the reader. A
    // replace call swaps the first match for a faulty value, and its length argument must equal
    // the length of the text found. In the document with mismatched versions 3 and 1, both profile
    // and identity lack fields; the profile message wins, so the profile's field set is checked
    // before its identity.
    struct Case {
        std::string text;
        // Wrong type and wrong value can give different messages: a use sequence of true is
        // "invalid", whereas 0 "must be positive". The last case has 5 for both the profile's use
        // sequence and the next one, so equality is refused too. The duplicate case is about the
        // identity, since sharing a use sequence is allowed.
        const char* error;
    } cases[] = {
        {Document(3, "", ",\"extra\":1"), "adaptive preview profile has an unknown or missing field"},
        {"{\"schema\":\"velmora-adaptive-preview-profile\",\"version\":3,\"next_use_sequence\":1}",
         "adaptive preview profile has an unknown or missing field"},
        {"[]", "adaptive preview profile has an unknown or missing field"},
        {Document(4, ""), "adaptive preview profile schema or version is invalid"},
        {Document(0, ""), "adaptive preview profile schema or version is invalid"},
        {Document(2, "").replace(Document(2, "").find("5"), 1, "0"),
         "adaptive preview profile schema or version is invalid"},
        {Document(3, "").replace(Document(3, "").find("velmora-adaptive"), 7, "another"),
         "adaptive preview profile schema or version is invalid"},
        {"{\"schema\":\"velmora-adaptive-preview-profile\",\"version\":3,\"next_use_sequence\":1,\"profiles\":{}}",
         "adaptive preview profile count exceeds its bound"},
        {Document(2, ProfileJson(2, "[]", IdentityJson(true))), "profile identity has an unknown or missing field"},
        {Document(3, ProfileJson(3, "[]", IdentityJson(false))), "profile identity has an unknown or missing field"},
        {Document(1, ProfileJson(2)), "profile has an unknown or missing field"},
        {Document(3, ProfileJson(1)), "profile has an unknown or missing field"},
        {Document(3, ProfileJson(3, "[{\"neural_latency_ms\":1,\"headroom\":0,\"extra\":0}]")),
         "profile sample has an unknown or missing field"},
        {Document(3, ProfileJson(3, "[{\"neural_latency_ms\":1,\"headroom\":-1.5}]")), "profile sample is invalid"},
        {Document(3, ProfileJson(3, "[{\"neural_latency_ms\":-1,\"headroom\":0}]")), "profile sample is invalid"},
        {Document(3, ProfileJson(3, "[{\"neural_latency_ms\":\"1\",\"headroom\":0}]")), "profile sample is invalid"},
        {Document(3, ProfileJson(3, "{}")), "profile samples are missing or exceed the rolling bound"},
        {Document(3,
                  ProfileJson(3, "[]",
                              IdentityJson(true).replace(IdentityJson(true).find("\"tier\":1"), 8, "\"tier\":\"1\""))),
         "profile identity field has the wrong JSON type"},
        {Document(3, ProfileJson(3, "[]",
                                 IdentityJson(true).replace(IdentityJson(true).find("\"tier\":1"), 8, "\"tier\":1.5"))),
         "profile identity field has the wrong JSON type"},
        {Document(3, ProfileJson(3, "[]",
                                 IdentityJson(true).replace(IdentityJson(true).find("\"tier\":1"), 8, "\"tier\":7"))),
         "preview profile tier is invalid"},
        {Document(3, ProfileJson(3, "[]", IdentityJson(true).replace(IdentityJson(true).find("\"p\""), 3, "\"a/b\""))),
         "unsafe or missing profile identity field: platform"},
        {Document(3, ProfileJson(3).replace(ProfileJson(3).find("\"accepted_sample_count\":9"), 25,
                                            "\"accepted_sample_count\":0")),
         "profile accepted sample count is invalid"},
        {Document(3, ProfileJson(3).replace(ProfileJson(3).find("\"cold_starts\":2"), 15, "\"cold_starts\":-2")),
         "profile exclusion counters are invalid"},
        {Document(3, ProfileJson(3).replace(ProfileJson(3).find("\"out_of_memory\":5"), 17,
                                            "\"out_of_memory\":9007199254740992")),
         "profile event counters are invalid"},
        {Document(3, ProfileJson(3).replace(ProfileJson(3).find("\"use_sequence\":4"), 16, "\"use_sequence\":0")),
         "adaptive preview profile use sequence must be positive"},
        {Document(3, ProfileJson(3).replace(ProfileJson(3).find("\"use_sequence\":4"), 16, "\"use_sequence\":true")),
         "profile use sequence is invalid"},
        {Document(3, ProfileJson(3) + "," + ProfileJson(3)), "adaptive preview profile contains a duplicate identity"},
        {Document(3, ProfileJson(3).replace(ProfileJson(3).find("\"use_sequence\":4"), 16, "\"use_sequence\":5")),
         "adaptive preview next-use sequence must exceed all profiles"},
    };
    for (const Case& c : cases) EXPECT_EQ(Refusal(c.text), c.error) << c.text;
}

TEST(PreviewProfileDatabaseFile, BoundedReaderRefusesHostileJson) {
    const std::string deep = std::string(10, '[') + std::string(10, ']');
    // The array and its 8192 elements make 8193 values, one too many. The variant below with 8191
    // elements totals 8192 and passes.
    std::string many = "[";
    for (int i = 0; i < 8192; ++i) many += i == 0 ? "0" : ",0";
    many += "]";
    // Some messages name the symptom and not the cause. A number ends after a leading zero, so
    // "[01]" is reported as a missing comma, and "[truex]" likewise after the literal. A lone "-"
    // is truncated because the text ends, while in "[-]" a wrong character follows. Unicode
    // escapes are refused although JSON itself allows them.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"a\\u0041\":1}", "unsupported JSON escape"},
        {"{\"a\":1,\"a\":2}", "duplicate JSON object key"},
        {"{\"a\t\":1}", "unescaped JSON control character"},
        {"[1e999]", "JSON number is out of range"},
        {"[+1]", "unsupported JSON token"},
        {"[1,]", "unsupported JSON token"},
        {"{\"a\":1,}", "expected a JSON string"},
        {"[1 2]", "JSON array is missing a comma"},
        {"{\"a\" 1}", "JSON object is missing a colon"},
        {"{\"a\":1 \"b\":2}", "JSON object is missing a comma"},
        {"[01]", "JSON array is missing a comma"},
        {"[-]", "invalid JSON number"},
        {"-", "truncated JSON number"},
        {"[1.]", "invalid JSON number fraction"},
        {"[1e+]", "invalid JSON number exponent"},
        {"[\"abc", "unterminated JSON string"},
        {"[\"abc\\", "truncated JSON escape"},
        {"[", "unexpected end of JSON"},
        {"[truex]", "JSON array is missing a comma"},
        {"{} x", "trailing JSON data"},
        {"[\"" + std::string(321, 'x') + "\"]", "JSON string is too long"},
        {deep, "JSON nesting is too deep"},
        {many, "JSON has too many values"},
    };
    // Shortened because the longest inputs run to thousands of characters and would drown the
    // failure message.
    for (const Case& c : cases) EXPECT_EQ(Refusal(c.text), c.error) << c.text.substr(0, 60);

    // The limits themselves are accepted by the reader (the document is then refused for its shape).
    EXPECT_EQ(Refusal("[\"" + std::string(320, 'x') + "\"]"),
              "adaptive preview profile has an unknown or missing field");
    // Nine levels pass where ten were refused.
    EXPECT_EQ(Refusal(std::string(9, '[') + std::string(9, ']')),
              "adaptive preview profile has an unknown or missing field");
    std::string most = "[";
    for (int i = 0; i < 8191; ++i) most += i == 0 ? "0" : ",0";
    EXPECT_EQ(Refusal(most + "]"), "adaptive preview profile has an unknown or missing field");
    // The eight two-character escapes, the three literals and a negative number with fraction and
    // exponent get through the reader.
    EXPECT_EQ(Refusal("[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\", true, false, null, -0.5e-3]"),
              "adaptive preview profile has an unknown or missing field");
}

TEST(PreviewProfileDatabaseFile, ProfileAndSampleCountsAreBounded) {
    std::string profiles;
    for (int i = 0; i < 33; ++i) {
        std::string identity = IdentityJson(true);
        // Distinct device indices keep the duplicate check from being the reason, so the count of
        // 33 against a limit of 32 is what fails.
        identity.replace(identity.find("\"device_id\":0"), 13, "\"device_id\":" + std::to_string(i));
        profiles += (i ? "," : "") + ProfileJson(3, "[]", identity);
    }
    EXPECT_EQ(Refusal(Document(3, profiles)), "adaptive preview profile count exceeds its bound");

    std::string samples = "[";
    // The profile around these samples claims 9 accepted, which is also too low for 33 stored. The
    // message is about the rolling bound, so that is checked first.
    for (int i = 0; i < 33; ++i) samples += std::string(i ? "," : "") + "{\"neural_latency_ms\":1,\"headroom\":0}";
    samples += "]";
    EXPECT_EQ(Refusal(Document(3, ProfileJson(3, samples))), "profile samples are missing or exceed the rolling bound");
}

TEST(PreviewProfileDatabaseFile, WriterRefusesWhatTheReaderWouldRefuse) {
    // Each change breaks a rule that the parser also enforces, so the program cannot save a
    // document that it would later refuse to load. An accepted count of 3, for instance, is below
    // the four samples of the first profile.
    struct Case {
        const char* label;
        void (*change)(PreviewProfileDatabase&);
    } cases[] = {
        {"33 profiles",
         [](PreviewProfileDatabase& d) {
             // Two profiles plus 31 copies make 33. The new device indices keep the identities
             // distinct, so only the count is at fault.
             for (int i = 0; i < 31; ++i) {
                 PreviewProfileRecord r = d.profiles[1];
                 r.identity.device_id = 100 + i;
                 d.profiles.push_back(r);
             }
         }},
        {"33 samples",
         [](PreviewProfileDatabase& d) {
             // The accepted count of 40 still covers 33 samples, which leaves the rolling bound as
             // the one broken rule.
             d.profiles[0].samples.resize(33, {1.0, 0.5});
         }},
        {"next sequence 0", [](PreviewProfileDatabase& d) { d.next_use_sequence = 0; }},
        {"next sequence above the bound",
         [](PreviewProfileDatabase& d) { d.next_use_sequence = kMaxExactJsonInteger + 1; }},
        {"use sequence not below next", [](PreviewProfileDatabase& d) { d.profiles[1].use_sequence = 9; }},
        {"use sequence 0", [](PreviewProfileDatabase& d) { d.profiles[1].use_sequence = 0; }},
        {"unsafe identity", [](PreviewProfileDatabase& d) { d.profiles[0].identity.model_identity = "../x"; }},
        {"duplicate identity", [](PreviewProfileDatabase& d) { d.profiles[1].identity = d.profiles[0].identity; }},
        {"counter above the bound",
         [](PreviewProfileDatabase& d) { d.profiles[0].cold_starts = kMaxExactJsonInteger + 1; }},
        {"accepted below samples", [](PreviewProfileDatabase& d) { d.profiles[0].accepted_sample_count = 3; }},
        {"floor above the bound",
         [](PreviewProfileDatabase& d) {
             d.profiles[0].promotion_not_before_accepted_sample_count = kMaxExactJsonInteger + 1;
         }},
        {"NaN latency",
         [](PreviewProfileDatabase& d) {
             d.profiles[0].samples[0].neural_latency_ms = std::numeric_limits<double>::quiet_NaN();
         }},
        {"headroom -0.5", [](PreviewProfileDatabase& d) { d.profiles[0].samples[0].headroom = -0.5; }},
    };
    for (const Case& c : cases) {
        PreviewProfileDatabase database = SampleDatabase();
        // Confirms that the unchanged database can be written, so the empty result below must come
        // from the change.
        ASSERT_FALSE(SerializePreviewProfileDatabase(database).empty());
        c.change(database);
        EXPECT_EQ(SerializePreviewProfileDatabase(database), "") << c.label;
    }
    // More than 262,144 bytes: 32 profiles at every bound, with labels of double quotes (escaped,
    // they take twice their length), do not fit.
    PreviewProfileDatabase big;
    for (int i = 0; i < 32; ++i) {
        PreviewProfileRecord r;
        r.identity = ValidIdentity();
        r.identity.device_id = i;
        // Sixteen labels at their limit of 160 bytes double to 320 when escaped, which is 5,120
        // bytes per profile and 163,840 for all 32. That alone stays under the limit; the digests,
        // counters and 1,024 samples carry it over.
        for (std::string* label :
             {&r.identity.policy_version, &r.identity.plugin_build_identity, &r.identity.platform,
              &r.identity.cpu_identity, &r.identity.system_memory_class, &r.identity.operating_context_identity,
              &r.identity.provider, &r.identity.device_identity, &r.identity.driver_identity,
              &r.identity.device_memory_class, &r.identity.runtime_identity, &r.identity.model_identity,
              &r.identity.decoder_descriptor, &r.identity.precision, &r.identity.input_dimensions,
              &r.identity.preprocessing_identity}) {
            *label = std::string(160, '"');
        }
        r.identity.provider_artifact_sha256 = r.identity.provider_configuration_sha256 = std::string(64, 'f');
        r.cache_hits = r.cold_starts = r.incomplete = r.memory_pressure = r.out_of_memory = kMaxExactJsonInteger;
        // Recording through the policy function raises the accepted count along with the samples,
        // so these records stay valid and size is the only obstacle.
        for (int j = 0; j < 32; ++j)
            RecordPassivePreviewSample(r, AcceptedSample(123.456789012345678 + j, 0.123456789012345));
        r.use_sequence = i + 1;
        big.profiles.push_back(r);
    }
    big.next_use_sequence = 40;
    EXPECT_EQ(SerializePreviewProfileDatabase(big).size(), 0u);
    big.profiles.resize(24);  // the same profiles fit when there are fewer of them
    const size_t fitting = SerializePreviewProfileDatabase(big).size();
    EXPECT_GT(fitting, 0u);
    // Scaling the size of 24 profiles up to 32 gives more than the limit, which ties the empty
    // result above to length and not to some other refusal.
    EXPECT_GT(fitting / 24 * 32, kPreviewProfileDocumentByteLimit);
}

}  // namespace
}  // namespace velmora::inference
