/*
 * Checks how preset records are filled, listed, looked up and validated. Default records are
 * compared with the parameter schema, and the built-in presets with default records. The
 * validation tests start from a valid default record, break a name, a face control or an
 * operational value, and compare the returned status with an exact message. Validation yields one
 * status per record, so the last checks also fix the order of the rules: name, then face controls,
 * then operational values. The tests share only two constants and each builds its own records, so
 * they can run in any order.
 */
#include "presets/VelmoraPreset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "presets/ParameterSchema.h"
#include "presets/PresetFormatInternal.h"

namespace velmora {
namespace {

// NaN compares false with everything, so a range check written as "below minimum or above maximum"
// would let it through. The NaN cases below catch such a rewrite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VelmoraPreset, DefaultsEqualTheSchemaDefaults) {
    const VelmoraPreset p = DefaultVelmoraPreset("Anything");
    EXPECT_EQ(p.name, "Anything");
    for (size_t i = 0; i < inference::kFaceControlCount; ++i) {
        // Member pointer and schema row are paired by index alone, so both arrays must keep the
        // same order; a swapped pair shows here only where the two defaults differ.
        EXPECT_EQ(p.face.*inference::kFaceControlMembers[i], FaceParameterSchema()[i].defaultValue);
    }
    // Every stored operational key takes the schema row of the same identifier as its default.
    const auto& fields = preset_format::OperationalFields();
    // Without this count, an empty or shortened field list would let the loop below pass while
    // checking little or nothing.
    ASSERT_EQ(fields.size(), preset_format::kOperationalFieldCount);
    for (const auto& field : fields) {
        const OperationalParameterSpec* row = FindOperationalParameter(field.key);
        // An assertion that stops the test, because the row is dereferenced just below.
        ASSERT_NE(row, nullptr) << field.key;
        // A field is read through the accessor that matches its storage, and either result becomes
        // a double so that one comparison with the schema's default serves both kinds.
        const double value = field.integer ? IntField(p, field) : DoubleField(p, field);
        EXPECT_EQ(value, row->defaultValue) << field.key;
        // Every schema kind other than Double must be stored as an integer, so adding a kind
        // affects this rule too.
        EXPECT_EQ(field.integer, row->kind != OperationalParameterKind::Double) << field.key;
    }
    // A literal value, because the loop above compares two sources that could change together and
    // still agree.
    EXPECT_EQ(p.decoded_pixel_cache_mb, 128);
    EXPECT_TRUE(ValidateVelmoraPreset(p).ok());
}

TEST(VelmoraPreset, BuiltIns) {
    const std::vector<VelmoraPreset> builtIns = BuiltInVelmoraPresets();
    // Stops the test on a wrong count, since the lines below index both entries. Their order is
    // fixed as well.
    ASSERT_EQ(builtIns.size(), 2u);
    EXPECT_EQ(builtIns[0].name, "Max Quality Preview");
    EXPECT_EQ(builtIns[0].preview_policy, 1);
    EXPECT_EQ(builtIns[0].manual_preview_tier, 1);
    EXPECT_EQ(builtIns[1].name, "Max Responsiveness Preview");
    EXPECT_EQ(builtIns[1].preview_policy, 2);
    EXPECT_EQ(builtIns[1].manual_preview_tier, 0);
    for (const VelmoraPreset& p : builtIns) {
        EXPECT_TRUE(ValidateVelmoraPreset(p).ok()) << p.name;
        // Nothing else differs from the default record.
        VelmoraPreset expected = DefaultVelmoraPreset(p.name);
        // Copying the two preview fields across cancels the differences that are allowed, so any
        // other stored field that departs from its default makes the serialized texts differ.
        expected.preview_policy = p.preview_policy;
        expected.manual_preview_tier = p.manual_preview_tier;
        EXPECT_EQ(preset_format::SerializeStore({p}), preset_format::SerializeStore({expected}));
    }
    EXPECT_TRUE(IsBuiltInVelmoraPresetName("Max Quality Preview"));
    EXPECT_TRUE(IsBuiltInVelmoraPresetName("Max Responsiveness Preview"));
    // The match is exact: a change of case or one trailing space makes it a different name.
    EXPECT_FALSE(IsBuiltInVelmoraPresetName("max quality preview"));
    EXPECT_FALSE(IsBuiltInVelmoraPresetName("Max Quality Preview "));
    EXPECT_FALSE(IsBuiltInVelmoraPresetName(""));
}

TEST(VelmoraPreset, SelectionIndex) {
    const std::vector<VelmoraPreset> list = {DefaultVelmoraPreset("Alpha"), DefaultVelmoraPreset("Beta"),
                                             DefaultVelmoraPreset("Beta")};
    // Results are one-based, with 0 kept for "no match". "Alpha" sits at list position 0 and gives
    // 1; "Beta" sits at 1 and 2 and gives 2, not 3.
    EXPECT_EQ(VelmoraPresetSelectionIndex(list, "Alpha"), 1);
    EXPECT_EQ(VelmoraPresetSelectionIndex(list, "Beta"), 2);  // first match
    EXPECT_EQ(VelmoraPresetSelectionIndex(list, "beta"), 0);
    EXPECT_EQ(VelmoraPresetSelectionIndex(list, ""), 0);
    EXPECT_EQ(VelmoraPresetSelectionIndex({}, "Alpha"), 0);
}

TEST(VelmoraPreset, NameRules) {
    struct Case {
        std::string name;
        std::string message;  // empty: valid
    };
    const std::string empty = "Preset name must not be empty";
    const std::string tooLong = "Preset name exceeds 64 UTF-8 bytes";
    const std::string utf8 = "Preset name is not valid UTF-8";
    const std::string reserved = "Preset name is reserved by the preset selector";
    const std::string blank = "Preset name must not begin or end with a space";
    const std::string control = "Preset name contains a control character";
    std::string threeByteChars;
    // The limit of 64 counts bytes. Counted as characters, these 22 would pass.
    for (int i = 0; i < 22; ++i) threeByteChars += "\xE2\x82\xAC";  // 22 characters, 66 bytes
    // Several rows separate neighbouring rules. A leading space before the reserved name gives the
    // space message, since the reserved rule needs the whole name to match, and a trailing tab
    // gives the control message, since the space rule does not cover tabs. When adding rows, note
    // that a hex escape swallows every hex digit after it, so the character that follows must not
    // be one.
    const std::vector<Case> cases = {
        {"", empty},
        {std::string(64, 'a'), ""},
        {std::string(65, 'a'), tooLong},
        {threeByteChars, tooLong},
        {std::string("\xC0\x80", 2), utf8},  // overlong NUL
        {"a\xE0\x80\xAF", utf8},             // overlong three-byte form
        {"\xED\xA0\x80", utf8},              // surrogate
        {"\xF4\x90\x80\x80", utf8},          // above U+10FFFF
        {"abc\xE2", utf8},                   // truncated sequence
        {"\x80x", utf8},                     // stray continuation byte
        {"\xF8\x88\x80\x80\x80", utf8},      // five-byte lead
        {"a\xC3(", utf8},                    // bad continuation byte
        {"caf\xC3\xA9", ""},
        {"\xF0\x9F\x98\x80 smile", ""},  // four-byte form
        {"\xF4\x8F\xBF\xBF", ""},        // U+10FFFF
        {"(No Preset)", reserved},
        {"(no preset)", ""},
        {" (No Preset)", blank},
        {" lead", blank},
        {"trail ", blank},
        {" ", blank},
        {"tab\t", control},
        {"\tlead", control},
        {"del\x7F", control},
        {"line\nbreak", control},
        {"inner space ok", ""},
        {"quote\"and\\slash", ""},
        {"(No Preset\xFF", utf8},  // the UTF-8 rule comes before the reserved rule
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default builder has to accept any name unchanged, even an empty or malformed one;
        // rejection is expected only from validation.
        VelmoraPreset p = DefaultVelmoraPreset(c.name);
        const Status status = ValidateVelmoraPreset(p);
        if (c.message.empty()) {
            EXPECT_TRUE(status.ok()) << status.message;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument);
            EXPECT_EQ(status.message, c.message);
            EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        }
    }
}

TEST(VelmoraPreset, FaceControlValidation) {
    const std::string message = "Preset contains an invalid or out-of-range face control";
    // Each call edits a fresh default record, so one case's bad value cannot leak into the next.
    auto check = [&](std::function<void(VelmoraPreset&)> edit, bool valid) {
        VelmoraPreset p = DefaultVelmoraPreset("Face");
        edit(p);
        const Status status = ValidateVelmoraPreset(p);
        if (valid) {
            EXPECT_TRUE(status.ok()) << status.message;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument);
            EXPECT_EQ(status.message, message);
        }
    };
    // The upper limit is inclusive: 1200 passes and 1200.5 fails.
    check([](VelmoraPreset& p) { p.face.aaa = 1200; }, true);
    check([](VelmoraPreset& p) { p.face.aaa = 1000; }, true);  // the slider range does not limit presets
    check([](VelmoraPreset& p) { p.face.aaa = 1200.5; }, false);
    check([](VelmoraPreset& p) { p.face.aaa = -1200.5; }, false);
    // Negative zero compares equal to zero, so it must pass; a check on the sign bit would reject
    // it.
    check([](VelmoraPreset& p) { p.face.rotateYaw = -0.0; }, true);
    check([](VelmoraPreset& p) { p.face.poseMix = 1.0000001; }, false);
    check([](VelmoraPreset& p) { p.face.sourceExpressionNeutralize = -0.01; }, false);
    for (size_t i = 0; i < inference::kFaceControlCount; ++i) {
        for (double bad : {kNaN, kInf, -kInf}) {
            // Capturing the loop variables by reference is sound because the edit runs before the
            // call returns.
            check([&](VelmoraPreset& p) { p.face.*inference::kFaceControlMembers[i] = bad; }, false);
        }
    }
}

TEST(VelmoraPreset, OperationalValidation) {
    const std::string message = "Preset contains an invalid operational value";
    struct Case {
        const char* what;
        std::function<void(VelmoraPreset&)> edit;
        bool valid;
    };
    // Neighbouring rows pin the limits from both sides: an interval of 1 fails, 2 and 12 pass, 13
    // fails.
    const std::vector<Case> cases = {
        {"cache 2048", [](VelmoraPreset& p) { p.decoded_pixel_cache_mb = 2048; }, true},
        {"cache 2049", [](VelmoraPreset& p) { p.decoded_pixel_cache_mb = 2049; }, false},
        {"cache -1", [](VelmoraPreset& p) { p.decoded_pixel_cache_mb = -1; }, false},
        {"interval 1", [](VelmoraPreset& p) { p.keyframe_interval = 1; }, false},
        {"interval 2", [](VelmoraPreset& p) { p.keyframe_interval = 2; }, true},
        {"interval 12", [](VelmoraPreset& p) { p.keyframe_interval = 12; }, true},
        {"interval 13", [](VelmoraPreset& p) { p.keyframe_interval = 13; }, false},
        {"offset beyond interval",
         [](VelmoraPreset& p) {
             // An offset of 11 lies beyond an interval of 2 yet passes, because each field is held
             // to its own range and not to the other's value.
             p.keyframe_interval = 2;
             p.keyframe_offset = 11;
         },
         true},
        {"offset 12", [](VelmoraPreset& p) { p.keyframe_offset = 12; }, false},
        {"expand -50", [](VelmoraPreset& p) { p.mask.expand = -50; }, true},
        {"expand 50", [](VelmoraPreset& p) { p.mask.expand = 50; }, true},
        {"expand -50.5", [](VelmoraPreset& p) { p.mask.expand = -50.5; }, false},
        {"feather 25", [](VelmoraPreset& p) { p.mask.feather = 25; }, true},
        {"feather -1", [](VelmoraPreset& p) { p.mask.feather = -1; }, false},
        {"mask mouth 3", [](VelmoraPreset& p) { p.mask.mouth = 3; }, false},
        {"mask output 2", [](VelmoraPreset& p) { p.mask.output = 2; }, false},
        {"mask mode -1", [](VelmoraPreset& p) { p.mask.mode = -1; }, false},
        {"mix -0", [](VelmoraPreset& p) { p.mix = -0.0; }, true},
        {"mix NaN", [](VelmoraPreset& p) { p.mix = kNaN; }, false},
        {"mix 1.5", [](VelmoraPreset& p) { p.mix = 1.5; }, false},
        {"mix -0.1", [](VelmoraPreset& p) { p.mix = -0.1; }, false},
        {"shutter 360", [](VelmoraPreset& p) { p.motion_blur_shutter_angle = 360; }, true},
        {"shutter inf", [](VelmoraPreset& p) { p.motion_blur_shutter_angle = kInf; }, false},
        {"softness 8", [](VelmoraPreset& p) { p.automatic_placement_softness = 8; }, true},
        {"softness 8.01", [](VelmoraPreset& p) { p.automatic_placement_softness = 8.01; }, false},
        {"tier without manual policy",
         [](VelmoraPreset& p) {
             // A tier may be stored while the policy does not use it, so validation must not tie
             // the two fields together.
             p.preview_policy = 0;
             p.manual_preview_tier = 2;
         },
         true},
        {"gpu 31", [](VelmoraPreset& p) { p.gpu_device = 31; }, true},
        {"gpu 32", [](VelmoraPreset& p) { p.gpu_device = 32; }, false},
        {"encoding 5", [](VelmoraPreset& p) { p.input_encoding = 5; }, false},
        {"backend 3", [](VelmoraPreset& p) { p.inference_backend = 3; }, true},
        {"small faces 2", [](VelmoraPreset& p) { p.keyframe_small_faces = 2; }, false},
        {"region 4", [](VelmoraPreset& p) { p.keyframe_region = 4; }, false},
        {"mouth source 3", [](VelmoraPreset& p) { p.automatic_mouth_source = 3; }, false},
        {"generated detail 2", [](VelmoraPreset& p) { p.generated_feature_detail = 2; }, false},
        {"grain 1.0001", [](VelmoraPreset& p) { p.plate_grain_mix = 1.0001; }, false},
        {"crop bottom 1", [](VelmoraPreset& p) { p.face_detection_crop_bottom = 1; }, true},
    };
    for (const Case& c : cases) {
        // The label identifies the failing row, as the edit itself cannot be printed.
        SCOPED_TRACE(c.what);
        VelmoraPreset p = DefaultVelmoraPreset("Ops");
        c.edit(p);
        const Status status = ValidateVelmoraPreset(p);
        if (c.valid) {
            EXPECT_TRUE(status.ok()) << status.message;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument);
            EXPECT_EQ(status.message, message);
        }
    }
    // A bad name is reported before bad values.
    VelmoraPreset both = DefaultVelmoraPreset("");
    // All three groups are now bad, and the name's message must win.
    both.mix = kNaN;
    both.face.aaa = kNaN;
    EXPECT_EQ(ValidateVelmoraPreset(both).message, "Preset name must not be empty");
    VelmoraPreset faceFirst = DefaultVelmoraPreset("x");
    // With a valid name, the face message must win although the operational value is bad too.
    faceFirst.mix = kNaN;
    faceFirst.face.aaa = kNaN;
    EXPECT_EQ(ValidateVelmoraPreset(faceFirst).message, "Preset contains an invalid or out-of-range face control");
}

}  // namespace
}  // namespace velmora
