/*
 * Tests reading and writing of the preset store, a JSON text with a schema name, a version from 1
 * to 18 and a list of presets. Small builders assemble the text bottom up: FaceObject makes the
 * face part, PresetObject adds the keys of a given version, and StoreText wraps the objects in a
 * root. The tests pass that text to ParseStore and check the resulting records, or the exact error
 * message. Other tests serialize records and compare the output with fixed text, down to spacing
 * and digits.
 */
#include "presets/PresetFormatInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velmora::preset_format {
namespace {

// The included file has to expand to a string literal, because it is pasted in as the initializer.
// The directive needs a line of its own, which is why the semicolon stands alone below it.
const std::string kGolden =
#include "golden_presets_v18.inc"
    ;

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Builds the face object with neutral values. The smile text goes in unquoted and unchecked, so a
// caller can pass a number such as 13.5 to test the range, or a quoted string to test the type
// check.
std::string FaceObject(const std::string& smile = "0") {
    std::string s = "{";
    // The reader refuses a face object with missing or unknown fields, so this list of 25 keys
    // must change together with the face controls it accepts.
    const char* keys[] = {"aaa",
                          "eee",
                          "woo",
                          "smile",
                          "retargeting_mouth",
                          "pupil_x",
                          "pupil_y",
                          "rotate_pitch",
                          "rotate_yaw",
                          "rotate_roll",
                          "blink",
                          "eyebrow",
                          "wink",
                          "wink_right",
                          "retargeting_eyes",
                          "source_expression_neutralize",
                          "gaze_left_x",
                          "gaze_left_y",
                          "gaze_right_x",
                          "gaze_right_y",
                          "eyebrow_left",
                          "eyebrow_right",
                          "pose_mix",
                          "eyes_mix",
                          "mouth_mix"};
    for (const char* k : keys) {
        // The three mix keys, pose_mix, eyes_mix and mouth_mix, default to 1 and the other keys to
        // 0.
        std::string v = std::string(k).find("_mix") != std::string::npos ? "1" : "0";
        if (std::string(k) == "smile") v = smile;
        // The string starts as a lone brace, so a size above 1 means a member has already been
        // written and a comma is due.
        s += std::string(s.size() > 1 ? ", " : "") + "\"" + k + "\": " + v;
    }
    return s + "}";
}

// The keys each format version adds to a preset object (with their default values).
std::vector<KeyValues> VersionAdditions() {
    // Nineteen slots let the version number serve as the index. Slots 0 and 4 stay empty: version
    // 4 brought no new key, it only allowed the value 2 for manual_preview_tier.
    std::vector<KeyValues> added(19);
    added[1] = {{"input_encoding", "1"},
                {"inference_backend", "0"},
                {"gpu_device", "0"},
                {"cuda_failure_policy", "1"},
                {"mix", "1"},
                {"no_face_behavior", "0"},
                {"temporal_consistency", "0"},
                {"uhd_detail_reprojection", "1"},
                {"uhd_detail_temporal_denoise", "1"},
                {"uhd_detail_reprojection_blend", "1"},
                {"decoded_pixel_cache_mb", "128"}};
    added[2] = {
        {"face_selection", "0"},          {"face_detection_crop_left", "0"},   {"face_detection_crop_right", "0"},
        {"face_detection_crop_top", "0"}, {"face_detection_crop_bottom", "0"}, {"show_face_detectable_region", "0"}};
    added[3] = {{"preview_policy", "0"}, {"manual_preview_tier", "0"}};
    added[5] = {{"detail_consistency", "0"}};
    added[6] = {{"mask_mode", "0"},      {"mask_expand", "0"}, {"mask_feather", "3"}, {"mask_eye_left", "0"},
                {"mask_eye_right", "0"}, {"mask_brows", "0"},  {"mask_nose", "0"},    {"mask_mouth", "1"},
                {"mask_cheeks", "0"},    {"mask_jaw", "0"},    {"mask_forehead", "0"}};
    added[7] = {{"generated_feature_detail", "0"}};
    added[8] = {{"uhd_mouth_pixels", "0"}, {"uhd_eye_pixels", "0"}};
    added[9] = {{"mouth_motion_smoothing", "0"}, {"eye_motion_smoothing", "0"}};
    added[10] = {{"mask_output", "0"}};
    added[11] = {{"motion_blur", "0"}, {"motion_blur_shutter_angle", "180"}};
    // A version 12 file normally carries 100 here, but a file older than version 12 is read with
    // the stabilizer at 0. The default therefore depends on whether the key could exist in that
    // version.
    added[12] = {{"keyframe_stabilizer", "100"}, {"keyframe_interval", "4"}, {"keyframe_offset", "0"}};
    added[13] = {{"keyframe_placement", "0"},
                 {"keyframe_region", "0"},
                 {"keyframe_region_expand", "10"},
                 {"keyframe_region_softness", "5"}};
    // This key is replaced by automatic_mouth_source in version 15, and its values do not carry
    // over one to one: a legacy 1 is read as 2 in the new field.
    added[14] = {{"legacy_automatic_mouth", "0"}};
    added[15] = {{"automatic_mouth_source", "0"}};
    added[16] = {{"keyframe_small_faces", "0"}};
    added[17] = {{"frame_edge_fill", "0"}};
    added[18] = {{"plate_grain_mix", "0"}, {"automatic_placement_softness", "1.5"}};
    return added;
}

// A preset object of the given version with default values, then the overrides applied
// (a replaced value, or a new key when the key is not there; an empty value removes the key).
std::string PresetObject(int version, const std::string& name, const KeyValues& overrides = {},
                         const std::string& face = FaceObject()) {
    KeyValues kv = {{"name", "\"" + name + "\""}, {"face", face}};
    const auto added = VersionAdditions();
    // Keys accumulate: a version 3 object holds the additions of versions 1, 2 and 3. Version 15
    // gets automatic_mouth_source without the legacy key that came before it.
    for (int v = 1; v <= version; ++v) {
        if (v == 14 && version != 14) continue;  // the legacy key lived in version 14 only
        kv.insert(kv.end(), added[v].begin(), added[v].end());
    }
    // Overrides run in order and each one sees the result of the one before. Removing "mix" and
    // then setting it to 0.5 finds no entry the second time and appends it, which moves the key to
    // the end.
    for (const auto& [key, value] : overrides) {
        auto it = std::find_if(kv.begin(), kv.end(), [&](const auto& e) { return e.first == key; });
        // An empty value means removal, so it cannot be used to write an empty JSON string; that
        // takes two quote characters. Removing a key that is not there does nothing.
        if (value.empty()) {
            if (it != kv.end()) kv.erase(it);
        } else if (it != kv.end()) {
            it->second = value;
        } else {
            kv.emplace_back(key, value);
        }
    }
    std::string s = "{";
    for (const auto& [key, value] : kv) s += std::string(s.size() > 1 ? ", " : "") + "\"" + key + "\": " + value;
    return s + "}";
}

std::string StoreText(int version, const std::vector<std::string>& objects, const std::string& extraRoot = "") {
    // The extra root text is pasted directly after the version number, so it has to bring its own
    // leading comma, as in ", \"extra\": 1".
    std::string s = "{\"schema\": \"com.orrenby.Velmora.presets\", \"version\": " + std::to_string(version) +
                    extraRoot + ", \"presets\": [";
    // An empty string in the list still gets its separator, so a valid object followed by ""
    // produces a trailing comma inside the array. One of the malformed cases relies on this.
    for (size_t i = 0; i < objects.size(); ++i) s += (i ? ", " : "") + objects[i];
    return s + "]}";
}

Status Parse(const std::string& text, std::vector<VelmoraPreset>& out) { return ParseStore(text, out); }

// Reads the golden text, spot-checks values in both presets, then writes the records back. The
// final comparison covers the whole text, so a change in key order, indentation, number format or
// preset order fails here even if the values survive.
TEST(PresetFormat, GoldenFileRoundTripsByteForByte) {
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(Parse(kGolden, presets).ok());
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[0].name, "Alpha");
    // The second name mixes quotes, a backslash and a two-byte UTF-8 letter, so both unescaping on
    // read and escaping on write are exercised.
    EXPECT_EQ(presets[1].name, "Zed \"quoted\" \\ caf\xC3\xA9");
    // Exact comparison is right here: the decimal text and the C++ literal must both give the same
    // nearest double. A tolerance would hide a loss of precision while reading.
    EXPECT_EQ(presets[1].face.smile, 0.1);
    EXPECT_EQ(presets[1].face.eyesMix, 0.00001);
    EXPECT_EQ(presets[1].motion_blur_shutter_angle, 172.8);
    EXPECT_EQ(presets[1].mask.jaw, 2);
    EXPECT_EQ(presets[1].mask.expand, -12.25);
    EXPECT_EQ(presets[1].automatic_mouth_source, 2);
    EXPECT_EQ(presets[1].keyframe_small_faces, 1);
    EXPECT_EQ(SerializeStore(presets), kGolden);
}

TEST(PresetFormat, MemberAndObjectOrderIsFree) {
    const std::string b = PresetObject(18, "b", {{"mix", ""}, {"mix", "0.5"}});  // "mix" moved to the end
    const std::string a = PresetObject(18, "a");
    // The root members come in reverse order, and the text is wrapped in spaces, tabs, carriage
    // returns and newlines, which the parser has to skip at both ends.
    const std::string text = "\r\n\t {\"presets\": [" + b + ", " + a +
                             "], \"version\": 18, \"schema\": \"com.orrenby.Velmora.presets\"} \n\t\r";
    std::vector<VelmoraPreset> presets;
    ASSERT_TRUE(Parse(text, presets).ok()) << Parse(text, presets).message;
    ASSERT_EQ(presets.size(), 2u);
    // The text lists b before a, but the parsed list is sorted by name, so a comes first.
    EXPECT_EQ(presets[0].name, "a");
    EXPECT_EQ(presets[1].name, "b");
    EXPECT_EQ(presets[1].mix, 0.5);
}

TEST(PresetFormat, EmptyStoreLayout) {
    EXPECT_EQ(SerializeStore({}),
              "{\n  \"schema\": \"com.orrenby.Velmora.presets\",\n  \"version\": 18,\n  \"presets\": [  ]\n}\n");
    // The vector starts with one preset to prove that a successful parse replaces the old
    // contents: after reading an empty store it must be empty, not still hold "x".
    std::vector<VelmoraPreset> presets = {DefaultVelmoraPreset("x")};
    ASSERT_TRUE(Parse(SerializeStore({}), presets).ok());
    EXPECT_TRUE(presets.empty());
}

// Doubles are written with up to 17 significant digits, enough for any IEEE double to read back
// unchanged. That is why 0.1 appears as 0.10000000000000001, while whole values such as 180 appear
// without a decimal point.
TEST(PresetFormat, NumberFormatting) {
    VelmoraPreset p = DefaultVelmoraPreset("n");
    p.mix = 0.1;
    // Negative zero keeps its sign in the text and is written as -0.
    p.face.rotateYaw = -0.0;
    p.face.aaa = 0.00001;
    p.mask.expand = -50;
    const std::string text = SerializeStore({p});
    EXPECT_NE(text.find("\"mix\": 0.10000000000000001,\n"), std::string::npos);
    EXPECT_NE(text.find("\"rotate_yaw\": -0,\n"), std::string::npos);
    EXPECT_NE(text.find("\"aaa\": 1.0000000000000001e-05,\n"), std::string::npos);
    EXPECT_NE(text.find("\"mask_expand\": -50,\n"), std::string::npos);
    EXPECT_NE(text.find("\"motion_blur_shutter_angle\": 180,\n"), std::string::npos);
    // This key closes the preset object, so no comma follows it. A field added after it would
    // change this expectation.
    EXPECT_NE(text.find("\"automatic_placement_softness\": 1.5\n"), std::string::npos);
    // Line ends must be a bare newline, so the text stays the same on each platform.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<VelmoraPreset> back;
    ASSERT_TRUE(Parse(text, back).ok());
    EXPECT_EQ(back[0].mix, 0.1);
    EXPECT_EQ(back[0].face.aaa, 0.00001);
    // Zero and negative zero compare equal, so this checks the value but not whether the sign
    // survived.
    EXPECT_EQ(back[0].face.rotateYaw, 0.0);
}

TEST(PresetFormat, EscapeJsonString) {
    // The result includes the surrounding quotes, and a forward slash stays as it is although JSON
    // would permit escaping it.
    EXPECT_EQ(EscapeJsonString("plain/slash"), "\"plain/slash\"");
    EXPECT_EQ(EscapeJsonString("q\"b\\"), "\"q\\\"b\\\\\"");
    EXPECT_EQ(EscapeJsonString(std::string("\b\t\n\f\r\x01\x1f\x7f", 8)), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"");
    EXPECT_EQ(EscapeJsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

// Each case writes a store in an older format and checks the record it becomes. Fields the version
// did not know must get fixed fallback values, and fields whose meaning changed must be
// translated.
TEST(PresetFormat, OldVersionsMapOntoTheRecord) {
    struct Case {
        int version;
        KeyValues overrides;
        // Runs on the single preset parsed from the case, after the status and the count have been
        // checked.
        std::function<void(const VelmoraPreset&)> check;
    };
    // Three rules are easy to miss: tier 2 is accepted from version 4 on, a legacy mouth value of
    // 1 becomes source 2 while 0 stays 0, and a generated_feature_detail of 2 is read as 1.
    const std::vector<Case> cases = {
        {1,
         {},
         [](const VelmoraPreset& p) {
             EXPECT_EQ(p.keyframe_stabilizer, 0.0);  // stabilizer off before it existed
             EXPECT_EQ(p.keyframe_interval, 4);
             EXPECT_EQ(p.face_selection, 0);
             EXPECT_EQ(p.mask.feather, 3.0);
             EXPECT_EQ(p.automatic_placement_softness, 1.5);
         }},
        {2,
         {{"face_detection_crop_top", "0.25"}},
         [](const VelmoraPreset& p) { EXPECT_EQ(p.face_detection_crop_top, 0.25); }},
        {3, {{"manual_preview_tier", "1"}}, [](const VelmoraPreset& p) { EXPECT_EQ(p.manual_preview_tier, 1); }},
        {4, {{"manual_preview_tier", "2"}}, [](const VelmoraPreset& p) { EXPECT_EQ(p.manual_preview_tier, 2); }},
        {6,
         {{"mask_mode", "2"}},
         [](const VelmoraPreset& p) {
             EXPECT_EQ(p.mask.mode, 2);
             // The output key only arrives in version 10, so a version 6 file must read as 0.
             EXPECT_EQ(p.mask.output, 0);
         }},
        {7,
         {{"generated_feature_detail", "2"}},
         [](const VelmoraPreset& p) { EXPECT_EQ(p.generated_feature_detail, 1); }},
        {11,
         {{"motion_blur", "1"}},
         [](const VelmoraPreset& p) {
             EXPECT_EQ(p.motion_blur, 1);
             // Version 11 is the last one without the stabilizer key, so it marks the upper edge
             // of the rule that missing means off. The interval still falls back to 4, not 0.
             EXPECT_EQ(p.keyframe_stabilizer, 0.0);
             EXPECT_EQ(p.keyframe_interval, 4);
         }},
        {12, {{"keyframe_stabilizer", "100"}}, [](const VelmoraPreset& p) { EXPECT_EQ(p.keyframe_stabilizer, 100.0); }},
        {13, {}, [](const VelmoraPreset& p) { EXPECT_EQ(p.automatic_mouth_source, 0); }},
        {14, {{"legacy_automatic_mouth", "1"}}, [](const VelmoraPreset& p) { EXPECT_EQ(p.automatic_mouth_source, 2); }},
        {14, {{"legacy_automatic_mouth", "0"}}, [](const VelmoraPreset& p) { EXPECT_EQ(p.automatic_mouth_source, 0); }},
        {15, {{"automatic_mouth_source", "1"}}, [](const VelmoraPreset& p) { EXPECT_EQ(p.automatic_mouth_source, 1); }},
        {17,
         {{"frame_edge_fill", "1"}},
         [](const VelmoraPreset& p) {
             EXPECT_EQ(p.frame_edge_fill, 1);
             EXPECT_EQ(p.plate_grain_mix, 0.0);
             EXPECT_EQ(p.automatic_placement_softness, 1.5);
         }},
        {18,
         {{"generated_feature_detail", "2"}, {"mix", "1"}},
         [](const VelmoraPreset& p) {
             // The folding of 2 into 1 also applies to the current version, not just to old files.
             // A value of 3 is refused instead.
             EXPECT_EQ(p.generated_feature_detail, 1);
             EXPECT_EQ(p.mix, 1.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        std::vector<VelmoraPreset> presets;
        // The builder and the root use the same version number; a mismatch would be reported as
        // missing or unsupported fields.
        const Status status = Parse(StoreText(c.version, {PresetObject(c.version, "old", c.overrides)}), presets);
        ASSERT_TRUE(status.ok()) << status.message;
        ASSERT_EQ(presets.size(), 1u);
        c.check(presets[0]);
    }
}

// Spells the store out by hand, so a mistake shared by the builders and their version table cannot
// hide a fault in reading version 1. Most values differ from the defaults, which shows that they
// come from the text.
TEST(PresetFormat, HandWrittenVersionOneFile) {
    const std::string text = R"({
 "schema": "com.orrenby.Velmora.presets", "version": 1,
 "presets": [
  {"name": "First", "face": {"aaa": 12, "eee": 0, "woo": 0, "smile": 0.5, "retargeting_mouth": 0,
   "pupil_x": 0, "pupil_y": 0, "rotate_pitch": 0, "rotate_yaw": 3.5, "rotate_roll": 0, "blink": 0,
   "eyebrow": 0, "wink": 0, "wink_right": 0, "retargeting_eyes": 0, "source_expression_neutralize": 0,
   "gaze_left_x": 0, "gaze_left_y": 0, "gaze_right_x": 0, "gaze_right_y": 0, "eyebrow_left": 0,
   "eyebrow_right": 0, "pose_mix": 1, "eyes_mix": 1, "mouth_mix": 0.5},
   "input_encoding": 2, "inference_backend": 1, "gpu_device": 0, "cuda_failure_policy": 0, "mix": 0.8,
   "no_face_behavior": 1, "temporal_consistency": 2, "uhd_detail_reprojection": 0,
   "uhd_detail_temporal_denoise": 3, "uhd_detail_reprojection_blend": 0.5, "decoded_pixel_cache_mb": 512}
 ]
})";
    std::vector<VelmoraPreset> presets;
    const Status status = Parse(text, presets);
    ASSERT_TRUE(status.ok()) << status.message;
    const VelmoraPreset& p = presets.at(0);
    // The text has the integer token 12, so this also shows that a numeric field accepts whole
    // numbers without a decimal point.
    EXPECT_EQ(p.face.aaa, 12.0);
    EXPECT_EQ(p.face.smile, 0.5);
    EXPECT_EQ(p.face.rotateYaw, 3.5);
    EXPECT_EQ(p.face.mouthMix, 0.5);
    EXPECT_EQ(p.input_encoding, 2);
    EXPECT_EQ(p.uhd_detail_temporal_denoise, 3);
    EXPECT_EQ(p.decoded_pixel_cache_mb, 512);
    EXPECT_EQ(p.keyframe_stabilizer, 0.0);
    // The key first appears in version 3, so the value here is the fallback for a version 1 file.
    EXPECT_EQ(p.preview_policy, 0);
}

// Pairs each broken text with the exact message it must produce. Where a text could fail more than
// one check, the expected message also fixes which check comes first: a duplicate root key is
// reported as a duplicate, not as an unsupported field.
TEST(PresetFormat, MalformedTextsGiveTheirMessages) {
    const std::string notStrict = "Preset store is not strict JSON";
    const std::string version = "Preset store version is unsupported";
    const std::string good = StoreText(18, {PresetObject(18, "ok")});
    std::string nested = "0";
    // Puts 65 arrays inside the root object. Counting the root as depth 0, the innermost array
    // sits at depth 65, beyond what the strict check allows.
    for (int i = 0; i < 65; ++i) nested = "[" + nested + "]";
    std::vector<std::string> many;
    // One preset above the limit of 128. The names p0 to p128 are distinct, so the duplicate-name
    // check cannot be what refuses the store.
    for (int i = 0; i < 129; ++i) many.push_back(PresetObject(18, "p" + std::to_string(i)));
    // The first field labels the case in failure output; the other two are the input and the
    // complete expected message.
    struct Case {
        std::string what;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", "", "Preset store is empty"},
        {"oversize", std::string(1048577, ' '), "Preset store exceeds the 1 MiB safety limit"},
        {"byte-order mark", "\xEF\xBB\xBF" + good, notStrict},
        {"trailing comma in array", StoreText(18, {PresetObject(18, "ok"), ""}), notStrict},
        {"trailing comma in object", "{\"schema\": \"x\",}", notStrict},
        {"comment", good + " // note", notStrict},
        {"second value", good + " {}", notStrict},
        {"true", "{\"schema\": true}", notStrict},
        {"null", "{\"schema\": null}", notStrict},
        {"raw tab in string", "{\"schema\": \"a\tb\"}", notStrict},
        {"plus sign", "{\"version\": +1}", notStrict},
        {"leading zero", "{\"version\": 01}", notStrict},
        {"bare fraction", "{\"version\": .5}", notStrict},
        {"dangling point", "{\"version\": 1.}", notStrict},
        {"dangling exponent", "{\"version\": 1e}", notStrict},
        {"bad escape", "{\"schema\": \"\\x\"}", notStrict},
        {"short unicode escape", "{\"schema\": \"\\u12G4\"}", notStrict},
        {"unterminated string", "{\"schema\": \"abc", notStrict},
        {"unterminated object", "{\"schema\": \"abc\"", notStrict},
        {"single quotes", "{'schema': 1}", notStrict},
        {"missing colon", "{\"schema\" 1}", notStrict},
        {"integer beyond 32 bits", StoreText(18, {}).replace(StoreText(18, {}).find("18"), 2, "4294967314"), notStrict},
        {"depth 65", "{\"schema\": " + nested + "}", notStrict},
        {"version 0", StoreText(0, {}), version},
        {"version 19", StoreText(19, {}), version},
        {"version string", "{\"schema\": \"com.orrenby.Velmora.presets\", \"version\": \"18\", \"presets\": []}",
         version},
        {"version real", "{\"schema\": \"com.orrenby.Velmora.presets\", \"version\": 18.0, \"presets\": []}", version},
        {"schema number", "{\"schema\": 5, \"version\": 18, \"presets\": []}", "Preset store schema must be a string"},
        {"schema other", "{\"schema\": \"com.orrenby.Other\", \"version\": 18, \"presets\": []}",
         "Preset store schema is unsupported"},
        {"extra root key", StoreText(18, {}, ", \"extra\": 1"), "Preset store has missing or unsupported fields"},
        {"missing root key", "{\"schema\": \"com.orrenby.Velmora.presets\", \"version\": 18}",
         "Preset store has missing or unsupported fields"},
        {"duplicate root key", StoreText(18, {}, ", \"version\": 18"),
         "Preset store contains a duplicate field: version"},
        {"presets object", "{\"schema\": \"com.orrenby.Velmora.presets\", \"version\": 18, \"presets\": {}}",
         "Preset store presets must be an array"},
        {"129 presets", StoreText(18, many), "Preset store exceeds the 128-preset limit"},
        {"preset not an object", StoreText(18, {"1"}), "Preset record must be a JSON object"},
        {"extra preset key", StoreText(18, {PresetObject(18, "x", {{"extra", "1"}})}),
         "Preset record has missing or unsupported fields"},
        {"missing preset key", StoreText(18, {PresetObject(18, "x", {{"frame_edge_fill", ""}})}),
         "Preset record has missing or unsupported fields"},
        {"version-18 key in a version-17 file", StoreText(17, {PresetObject(17, "x", {{"plate_grain_mix", "0"}})}),
         "Preset record has missing or unsupported fields"},
        {"version 14 with the new key",
         StoreText(14, {PresetObject(14, "x", {{"legacy_automatic_mouth", ""}, {"automatic_mouth_source", "0"}})}),
         "Preset record has missing or unsupported fields"},
        {"version 15 with the legacy key", StoreText(15, {PresetObject(15, "x", {{"legacy_automatic_mouth", "0"}})}),
         "Preset record has missing or unsupported fields"},
        {"duplicate preset key", StoreText(18, {PresetObject(18, "x", {{"mix", "1"}}).replace(1, 0, "\"mix\": 1, ")}),
         "Preset record contains a duplicate field: mix"},
        {"extra face key", StoreText(18, {PresetObject(18, "x", {}, FaceObject().replace(1, 0, "\"nose\": 1, "))}),
         "Preset face controls has missing or unsupported fields"},
        {"duplicate face key", StoreText(18, {PresetObject(18, "x", {}, FaceObject().replace(1, 0, "\"aaa\": 1, "))}),
         "Preset face controls contains a duplicate field: aaa"},
        {"face not an object", StoreText(18, {PresetObject(18, "x", {}, "[]")}),
         "Preset face controls must be a JSON object"},
        {"name not a string", StoreText(18, {PresetObject(18, "x", {{"name", "7"}})}), "Preset name must be a string"},
        {"face value string", StoreText(18, {PresetObject(18, "x", {}, FaceObject("\"0.5\""))}),
         "Preset face control must be numeric: smile"},
        {"choice written as real", StoreText(18, {PresetObject(18, "x", {{"input_encoding", "1.0"}})}),
         "Preset choice must be an integer: input_encoding"},
        {"double written as string", StoreText(18, {PresetObject(18, "x", {{"mix", "\"1\""}})}),
         "Preset value must be numeric: mix"},
        {"boolean written as array", StoreText(18, {PresetObject(18, "x", {{"keyframe_small_faces", "[]"}})}),
         "Preset choice must be an integer: keyframe_small_faces"},
        {"version-3 economy tier", StoreText(3, {PresetObject(3, "x", {{"manual_preview_tier", "2"}})}),
         "Version-3 Manual Preview Tier must be Preview or Full"},
        {"version-3 negative tier", StoreText(3, {PresetObject(3, "x", {{"manual_preview_tier", "-1"}})}),
         "Version-3 Manual Preview Tier must be Preview or Full"},
        {"version-4 tier 3", StoreText(4, {PresetObject(4, "x", {{"manual_preview_tier", "3"}})}),
         "Preset contains an invalid operational value"},
        {"legacy mouth 2", StoreText(14, {PresetObject(14, "x", {{"legacy_automatic_mouth", "2"}})}),
         "Preset Legacy Automatic Mouth is out of range"},
        {"generated detail 3", StoreText(18, {PresetObject(18, "x", {{"generated_feature_detail", "3"}})}),
         "Preset contains an invalid operational value"},
        {"face out of hard range", StoreText(18, {PresetObject(18, "x", {}, FaceObject("13.5"))}),
         "Preset contains an invalid or out-of-range face control"},
        {"built-in name", StoreText(18, {PresetObject(18, "Max Responsiveness Preview")}),
         "Preset store cannot redefine a built-in preset"},
        {"reserved name", StoreText(18, {PresetObject(18, "(No Preset)")}),
         "Preset name is reserved by the preset selector"},
        {"empty name", StoreText(18, {PresetObject(18, "")}), "Preset name must not be empty"},
        {"duplicate name", StoreText(18, {PresetObject(18, "same"), PresetObject(18, "same")}),
         "Preset store contains a duplicate preset name"},
        {"unicode escape in name", StoreText(18, {PresetObject(18, "\\u0041")}), "Preset store is not valid JSON"},
        {"base64 marker in name", StoreText(18, {PresetObject(18, "$base64$abc")}), "Preset store is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed parse must leave the caller's list alone. The preset placed here has to be
        // there afterwards, so results may only be handed over once the entire store has been
        // accepted.
        std::vector<VelmoraPreset> presets = {DefaultVelmoraPreset("untouched")};
        const Status status = Parse(c.text, presets);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        // A refused store counts as bad input and nothing more specific, so the failure class
        // stays at Unclassified for all cases.
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        ASSERT_EQ(presets.size(), 1u);
        EXPECT_EQ(presets[0].name, "untouched");
    }
}

// Covers the accepting side of the limits that the malformed cases exceed: nesting depth, number
// of presets and the 32-bit integer range.
TEST(PresetFormat, LimitsThatStillPass) {
    std::string nested = "0";
    for (int i = 0; i < 63; ++i) nested = "[" + nested + "]";  // innermost value at depth 64
    std::vector<VelmoraPreset> presets;
    const Status deep = Parse("{\"schema\": " + nested + "}", presets);
    // The store is still refused, since its schema is an array and two root keys are absent. The
    // point is only that the refusal does not come from the depth check.
    EXPECT_NE(deep.message, "Preset store is not strict JSON");
    EXPECT_EQ(deep.code, StatusCode::InvalidArgument);

    std::vector<std::string> objects;
    // Starting at 1000 gives names of equal width, p1000 to p1127, so their byte order matches the
    // order of creation.
    for (int i = 0; i < 128; ++i) objects.push_back(PresetObject(18, "p" + std::to_string(1000 + i)));
    ASSERT_TRUE(Parse(StoreText(18, objects), presets).ok());
    EXPECT_EQ(presets.size(), 128u);

    // Extreme 32-bit integers are read (and then judged by validation).
    const Status big = Parse(StoreText(18, {PresetObject(18, "x", {{"gpu_device", "2147483647"}})}), presets);
    // The largest 32-bit value gets through the number scanner and fails on its meaning. Had the
    // scanner refused it, the message would be the one about strict JSON.
    EXPECT_EQ(big.message, "Preset contains an invalid operational value");
    const Status small = Parse(StoreText(18, {PresetObject(18, "x", {{"gpu_device", "-2147483648"}})}), presets);
    EXPECT_EQ(small.message, "Preset contains an invalid operational value");

    // A top-level value that is not an object is refused either way, always with code 7.
    const Status array = Parse("[]", presets);
    EXPECT_EQ(array.code, StatusCode::InvalidArgument);
    // Either message is accepted, so the test does not depend on which stage notices the wrong
    // top-level type.
    EXPECT_TRUE(array.message == "Preset store is not valid JSON" ||
                array.message == "Preset store must be a JSON object");
}

// Names are ordered by unsigned byte value: Z (0x5A) comes before a (0x61), and the UTF-8 letter
// starting with 0xC3 comes last. Comparing as signed bytes would put that letter first, and a
// locale-aware sort could move Z. A shorter name comes before a longer one it begins, so a
// precedes ab.
TEST(PresetFormat, NamesSortInByteOrder) {
    std::vector<VelmoraPreset> presets;
    const std::string text = StoreText(18, {PresetObject(18, "b"), PresetObject(18, "ab"), PresetObject(18, "a"),
                                            PresetObject(18, "Z"), PresetObject(18, "\xC3\xA9")});
    ASSERT_TRUE(Parse(text, presets).ok());
    std::vector<std::string> names;
    for (const auto& p : presets) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "ab", "b", "\xC3\xA9"}));
}

}  // namespace
}  // namespace velmora::preset_format
