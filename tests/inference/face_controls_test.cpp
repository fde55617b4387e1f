#include "inference/FaceControls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "presets/ParameterSchema.h"

namespace velmora::inference {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FaceControls, MembersFollowSchemaOrder) {
    // Each member must line up with its schema row: a neutral record holds every schema default.
    const VelmoraParameters neutral;
    const auto& schema = FaceParameterSchema();
    for (size_t i = 0; i < kFaceControlCount; ++i) {
        EXPECT_EQ(neutral.*kFaceControlMembers[i], schema[i].defaultValue) << schema[i].id;
    }
    // Distinct members: writing row i changes only row i.
    for (size_t i = 0; i < kFaceControlCount; ++i) {
        VelmoraParameters p;
        p.*kFaceControlMembers[i] = 0.5;
        int changed = 0;
        for (size_t j = 0; j < kFaceControlCount; ++j)
            changed += (p.*kFaceControlMembers[j] != neutral.*kFaceControlMembers[j]);
        EXPECT_EQ(changed, 1) << schema[i].id;
    }
    VelmoraParameters smile;
    smile.*kFaceControlMembers[3] = 1.0;
    EXPECT_EQ(smile.smile, 1.0);
    VelmoraParameters yaw;
    yaw.*kFaceControlMembers[8] = 1.0;
    EXPECT_EQ(yaw.rotateYaw, 1.0);
}

TEST(FaceControls, CanonicalizeClampsAndNormalizesZero) {
    struct Case {
        size_t row;
        double in;
        double out;
    };
    const std::vector<Case> cases = {
        {3, 20.0, 13.0},                             // smile above its hard max
        {22, 1.5, 1.0},                              // pose_mix
        {15, -0.2, 0.0},                             // source_expression_neutralize
        {0, -5000.0, -1200.0}, {0, 1000.0, 1000.0},  // beyond the slider but inside the hard range
        {12, -250.0, -250.0},  {13, 251.0, 250.0},  {24, -0.0, 0.0}, {8, -0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FaceParameterSchema()[c.row].id);
        VelmoraParameters in;
        in.*kFaceControlMembers[c.row] = c.in;
        VelmoraParameters out;
        const Status status = CanonicalizeVelmoraParameters(in, out);
        ASSERT_TRUE(status.ok());
        EXPECT_TRUE(status.message.empty());
        EXPECT_EQ(out.*kFaceControlMembers[c.row], c.out);
        EXPECT_EQ(std::signbit(out.*kFaceControlMembers[c.row]), c.out < 0.0);
    }
}

TEST(FaceControls, CanonicalizeRefusesNonFiniteInEveryMember) {
    for (size_t i = 0; i < kFaceControlCount; ++i) {
        for (double bad : {kNaN, kInf, -kInf}) {
            VelmoraParameters in;
            in.*kFaceControlMembers[i] = bad;
            VelmoraParameters out;
            out.aaa = 42.0;  // must survive untouched
            out.mouthMix = 0.25;
            const Status status = CanonicalizeVelmoraParameters(in, out);
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << FaceParameterSchema()[i].id;
            EXPECT_EQ(status.message, "A control contains NaN or infinity");
            EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
            EXPECT_EQ(out.aaa, 42.0);
            EXPECT_EQ(out.mouthMix, 0.25);
        }
    }
}

TEST(FaceControls, CanonicalizeMayWriteIntoItsInput) {
    VelmoraParameters p;
    p.smile = -30.0;
    ASSERT_TRUE(CanonicalizeVelmoraParameters(p, p).ok());
    EXPECT_EQ(p.smile, -13.0);
}

// The groups each mix scales (not the display groups of the parameter page).
const std::vector<size_t> kMouthRows = {0, 1, 2, 3, 4};
const std::vector<size_t> kEyeRows = {5, 6, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21};
const std::vector<size_t> kPoseRows = {7, 8, 9};

TEST(FaceControls, EffectiveParametersScaleMouthAndEyeGroups) {
    VelmoraParameters p;
    for (size_t i = 0; i < 22; ++i) p.*kFaceControlMembers[i] = 8.0;
    p.mouthMix = 0.5;
    p.eyesMix = 0.25;
    p.poseMix = 0.125;
    const VelmoraParameters e = EffectiveVelmoraParameters(p);
    for (size_t i : kMouthRows) EXPECT_EQ(e.*kFaceControlMembers[i], 4.0) << i;
    for (size_t i : kEyeRows) EXPECT_EQ(e.*kFaceControlMembers[i], 2.0) << i;
    for (size_t i : kPoseRows) EXPECT_EQ(e.*kFaceControlMembers[i], 8.0) << i;  // pose mix waits for the pose
    EXPECT_EQ(e.sourceExpressionNeutralize, 8.0);
    EXPECT_EQ(e.mouthMix, 0.5);
    EXPECT_EQ(e.eyesMix, 0.25);
    EXPECT_EQ(e.poseMix, 0.125);
}

TEST(FaceControls, ScaleEditFadesOnlyMixesAndNeutralize) {
    struct Case {
        double factor;
        double expected;  // multiplier applied to the three mixes and neutralize
    };
    const std::vector<Case> cases = {
        {1.0, 1.0}, {2.0, 1.0}, {kInf, 0.0}, {-kInf, 0.0}, {-0.5, 0.0}, {kNaN, 0.0}, {0.0, 0.0}, {0.25, 0.25},
    };
    VelmoraParameters p;
    p.smile = 1.0;
    p.rotateYaw = 5.0;
    p.sourceExpressionNeutralize = 0.8;
    p.poseMix = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        const VelmoraParameters s = ScaleVelmoraEdit(p, c.factor);
        EXPECT_EQ(s.smile, 1.0);
        EXPECT_EQ(s.rotateYaw, 5.0);
        EXPECT_EQ(s.poseMix, 0.5 * c.expected);
        EXPECT_EQ(s.eyesMix, 1.0 * c.expected);
        EXPECT_EQ(s.mouthMix, 1.0 * c.expected);
        EXPECT_EQ(s.sourceExpressionNeutralize, 0.8 * c.expected);
    }
}

TEST(FaceControls, HasNonDefaultControl) {
    VelmoraParameters neutral;
    EXPECT_FALSE(HasNonDefaultVelmoraControl(neutral));

    VelmoraParameters smileNoMix;
    smileNoMix.smile = 1.0;
    smileNoMix.mouthMix = 0.0;
    EXPECT_FALSE(HasNonDefaultVelmoraControl(smileNoMix));

    VelmoraParameters neutralizeOnly;
    neutralizeOnly.sourceExpressionNeutralize = 0.1;
    neutralizeOnly.poseMix = neutralizeOnly.eyesMix = neutralizeOnly.mouthMix = 0.0;
    EXPECT_TRUE(HasNonDefaultVelmoraControl(neutralizeOnly));

    VelmoraParameters nan;
    nan.aaa = kNaN;
    EXPECT_TRUE(HasNonDefaultVelmoraControl(nan));

    VelmoraParameters mixesOnly;
    mixesOnly.poseMix = 0.3;
    EXPECT_FALSE(HasNonDefaultVelmoraControl(mixesOnly));

    VelmoraParameters negativeNeutralize;  // clamps to 0 first
    negativeNeutralize.sourceExpressionNeutralize = -0.5;
    EXPECT_FALSE(HasNonDefaultVelmoraControl(negativeNeutralize));

    // Every grouped control is an edit at full mix and none once its own group's mix is 0;
    // another group's mix at 0 must not hide it.
    struct Group {
        const std::vector<size_t>* rows;
        double VelmoraParameters::*mix;
    };
    const std::vector<Group> groups = {{&kMouthRows, &VelmoraParameters::mouthMix},
                                       {&kEyeRows, &VelmoraParameters::eyesMix},
                                       {&kPoseRows, &VelmoraParameters::poseMix}};
    for (const Group& g : groups) {
        for (size_t row : *g.rows) {
            SCOPED_TRACE(FaceParameterSchema()[row].id);
            VelmoraParameters p;
            p.*kFaceControlMembers[row] = 0.5;
            EXPECT_TRUE(HasNonDefaultVelmoraControl(p));
            for (const Group& other : groups) {
                if (other.mix != g.mix) p.*other.mix = 0.0;
            }
            EXPECT_TRUE(HasNonDefaultVelmoraControl(p));
            p.*g.mix = 0.0;
            EXPECT_FALSE(HasNonDefaultVelmoraControl(p));
        }
    }
}

TEST(FaceControls, HeadPoseCoverageStrength) {
    struct Case {
        double pitch, yaw, roll, mix, expected;
    };
    const std::vector<Case> cases = {
        {0, 0.5, 0, 1, 0.5},      {3, 4, 0, 1, 1.0},    {3, 4, 0, 0, 0.0},
        {0, 0, 0, 1, 0.0},        {0, -0.5, 0, 1, 0.5},  // magnitude, not sign
        {0, 0, 0.25, 1, 0.15625},                        // 0.0625 x 2.5
        {0, 1, 0, 0.5, 0.5},      {300, 0, 0, 1, 1.0},   // clamped to the hard range first, still 1
    };
    for (const Case& c : cases) {
        VelmoraParameters p;
        p.rotatePitch = c.pitch;
        p.rotateYaw = c.yaw;
        p.rotateRoll = c.roll;
        p.poseMix = c.mix;
        EXPECT_DOUBLE_EQ(HeadPoseCoverageStrength(p), c.expected) << c.pitch << " " << c.yaw << " " << c.roll;
    }
    VelmoraParameters bad;
    bad.rotateYaw = kInf;
    EXPECT_EQ(HeadPoseCoverageStrength(bad), 0.0);
}

}  // namespace
}  // namespace velmora::inference
