/*
 * Tests the two parameter tables, face controls and operational settings, through their accessors
 * and lookup functions. One test walks every row for id, range and default rules; the others pin
 * chosen positions, the hard-limit formula, the animated rows, exact id matching and the kind
 * names. Positions are written as plain indexes, so inserting or moving a row can break several
 * tests even when the row itself is valid.
 */
#include "presets/ParameterSchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Floor leaves a whole number unchanged, so -3.0 passes and 1.5 fails. NaN fails too, because it
// does not equal itself.
bool IsWhole(double v) { return std::floor(v) == v; }

TEST(ParameterSchema, InvariantsHoldForEveryRow) {
    // One set spans both loops, so an id taken by a face row cannot come back in the operational
    // table.
    std::set<std::string> ids;
    const std::set<std::string> groups = {"Mouth", "Eyes", "Pose", "Expression", "Fine-Tuning"};
    for (const FaceParameterSpec& row : FaceParameterSchema()) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id";
        EXPECT_EQ(groups.count(row.group), 1u);
        // The ranges nest: the default lies inside min..max, which lies inside hardMin..hardMax.
        // Ends may coincide, except that min must stay strictly below max.
        EXPECT_LE(row.hardMin, row.min);
        EXPECT_LT(row.min, row.max);
        EXPECT_LE(row.max, row.hardMax);
        EXPECT_GE(row.defaultValue, row.min);
        EXPECT_LE(row.defaultValue, row.max);
        EXPECT_GT(row.increment, 0.0);
        EXPECT_NE(std::string(row.label), "");
    }
    for (const OperationalParameterSpec& row : OperationalParameterSchema()) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id across both tables";
        EXPECT_GE(row.defaultValue, row.min);
        EXPECT_LE(row.defaultValue, row.max);
        EXPECT_LT(row.min, row.max);
        // Min, max and default are compared as doubles for all kinds, so the discrete kinds need
        // this extra check that no fraction has slipped in.
        if (row.kind != OperationalParameterKind::Double) {
            EXPECT_TRUE(IsWhole(row.min) && IsWhole(row.max) && IsWhole(row.defaultValue));
            EXPECT_FALSE(row.animates) << "only doubles animate";
        }
        if (row.kind == OperationalParameterKind::Choice) {
            EXPECT_EQ(row.min, 0.0);
        }
        if (row.kind == OperationalParameterKind::Boolean) {
            EXPECT_EQ(row.min, 0.0);
            EXPECT_EQ(row.max, 1.0);
        }
    }
    // Counts the distinct ids of both tables together, so adding or removing a row means changing
    // this number.
    EXPECT_EQ(ids.size(), 79u);
}

TEST(ParameterSchema, RowOrderAndEnds) {
    const auto& face = FaceParameterSchema();
    const auto& ops = OperationalParameterSchema();
    EXPECT_STREQ(face.front().id, "aaa");
    EXPECT_STREQ(face[15].id, "source_expression_neutralize");
    EXPECT_STREQ(face.back().id, "mouth_mix");
    EXPECT_STREQ(ops.front().id, "input_encoding");
    EXPECT_STREQ(ops[31].id, "mask_overlay");
    EXPECT_STREQ(ops[44].id, "keyframe_manual");
    EXPECT_STREQ(ops.back().id, "temporal_stabilize");
    // The groups interleave: row order is the parameter record's order, not display order.
    EXPECT_STREQ(face[5].group, "Eyes");
    EXPECT_STREQ(face[7].group, "Pose");
    EXPECT_STREQ(face[10].group, "Eyes");
}

TEST(ParameterSchema, HardRangeRule) {
    const std::set<std::string> equalRange = {"source_expression_neutralize", "pose_mix", "eyes_mix", "mouth_mix"};
    for (const FaceParameterSpec& row : FaceParameterSchema()) {
        SCOPED_TRACE(row.id);
        if (equalRange.count(row.id) != 0) {
            EXPECT_EQ(row.hardMin, row.min);
            EXPECT_EQ(row.hardMax, row.max);
        } else {
            // The larger magnitude of the two soft ends sets a symmetric hard range. For aaa the
            // hard minimum is -1200, which means its larger soft end has magnitude 120.
            const double expected = 10.0 * std::max(std::fabs(row.min), std::fabs(row.max));
            EXPECT_DOUBLE_EQ(row.hardMax, expected);
            EXPECT_DOUBLE_EQ(row.hardMin, -expected);
        }
    }
}

TEST(ParameterSchema, AnimatedOperationalRows) {
    std::vector<size_t> animated;
    const auto& ops = OperationalParameterSchema();
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].animates) animated.push_back(i);
    }
    // These are row indexes, not ids: a row inserted at index 10 would shift each later entry by
    // one.
    EXPECT_EQ(animated, (std::vector<size_t>{4, 9, 12, 13, 14, 15, 21, 22, 35, 36, 39, 40, 44, 46, 47}));
    EXPECT_FALSE(FindOperationalParameter("plate_grain_mix")->animates);
    EXPECT_FALSE(FindOperationalParameter("automatic_placement_softness")->animates);
}

TEST(ParameterSchema, LookupsById) {
    const OperationalParameterSpec* cache = FindOperationalParameter("decoded_pixel_cache_mb");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->kind, OperationalParameterKind::Integer);
    EXPECT_EQ(cache->defaultValue, 128.0);
    EXPECT_EQ(cache->min, 0.0);
    EXPECT_EQ(cache->max, 2048.0);

    const FaceParameterSpec* aaa = FindFaceParameter("aaa");
    ASSERT_NE(aaa, nullptr);
    // Compares addresses: the lookup must return a pointer into the table itself, and the accessor
    // must hand out the same table on each call.
    EXPECT_EQ(aaa, &FaceParameterSchema()[0]);
    EXPECT_EQ(aaa->hardMin, -1200.0);
    EXPECT_EQ(FindFaceParameter("AAA"), nullptr);
    EXPECT_EQ(FindFaceParameter(""), nullptr);
    EXPECT_EQ(FindOperationalParameter("aaa"), nullptr);
    // "mix" is the tail of "pose_mix", so a lookup that accepted partial ids would fail here.
    EXPECT_EQ(FindFaceParameter("mix"), nullptr);
}

TEST(ParameterSchema, KindNames) {
    EXPECT_STREQ(OperationalParameterKindName(OperationalParameterKind::Choice), "choice");
    EXPECT_STREQ(OperationalParameterKindName(OperationalParameterKind::Double), "double");
    EXPECT_STREQ(OperationalParameterKindName(OperationalParameterKind::Integer), "integer");
    EXPECT_STREQ(OperationalParameterKindName(OperationalParameterKind::Boolean), "boolean");
}

}  // namespace
}  // namespace velmora
