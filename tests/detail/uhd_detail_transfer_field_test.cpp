/*
 * Checks the three steps that carry fine detail between frames at a fixed 512 x 512 crop size. A
 * build step turns source, neutral image, flows and offset into a field; an accumulate step adds
 * weighted votes from a neighbour's field to two running sums; a finish step moves the field by a
 * capped share of the mean vote. Each step is tested for its rejections and its arithmetic on
 * constant or shifted images, where the expected values can be worked out by hand. The last test
 * chains the steps in that order. Positions and flows are in crop pixels, while thresholds scale
 * with the native size divided by 512.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailTransferField.h"
#include "tests/common/CountingCancel.h"
#include "tests/common/SameBytes.h"
#include "tests/motion/FlowTestImages.h"

namespace velmora {
namespace {

// The fields and images here share this side. The last valid coordinate is 511, the bound behind
// the edge cases below, and a native size of 1024 gives a scale of k = 1024 / 512 = 2.
constexpr int kSide = 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Purpose = UhdDetailTransferPurpose;

// The side is a parameter because the support grid is smaller than the crop: tests pass 64 for an
// accepted grid and 32 for a rejected one.
cv::Mat Constant1(float value, int side = kSide) { return cv::Mat(side, side, CV_32FC1, cv::Scalar(value)); }
cv::Mat Constant2(float x, float y) { return cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(x, y)); }

// Position map holding (x + dx, y + dy) at every pixel.
cv::Mat ShiftedIdentity(float dx, float dy) {
    cv::Mat map(kSide, kSide, CV_32FC2);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x)
            map.at<cv::Vec2f>(y, x) = {static_cast<float>(x) + dx, static_cast<float>(y) + dy};
    }
    return map;
}

// A neutral generation and a source crop whose content sits `shift` (whole pixels) further on:
// source(p + shift) == neutral(p).
struct Crops {
    cv::Mat neutral;
    cv::Mat source;
};
// The two images differ by a pure whole-pixel translation, so a position that follows the shift
// finds the same colour with no interpolation error. A shift of (0, 0) makes both crops show the
// same content.
Crops ShiftedCrops(int dx, int dy, uint64_t seed = 5) {
    flow_test::ImagePair pair = flow_test::TranslatedColour({kSide, kSide}, dx, dy, seed);
    return {std::move(pair.first), std::move(pair.second)};
}

// A complete, valid field with unit support and no measured error.
UhdDetailTransferField MakeField(Purpose purpose, Point2d offset = {}) {
    // New matrices are allocated on each call. Tests rely on this when they write single pixels,
    // because copies of a cv::Mat header share their pixels and an edit would otherwise reach
    // other fields.
    UhdDetailTransferField field;
    field.purpose = purpose;
    field.offset = offset;
    // The purposes exclude each other's map: reprojection stores absolute source positions in
    // sampleMap, preservation stores a relative displacement to which the offset is added. Filling
    // both, or the wrong one, makes the field invalid, as the cases for valid() show.
    if (purpose == Purpose::DetailReprojection) {
        field.sampleMap = ShiftedIdentity(0.0f, 0.0f);
    } else {
        field.displacement = Constant2(0.0f, 0.0f);
    }
    field.support = Constant1(1.0f);
    field.error = Constant1(0.0f);
    return field;
}

using test_support::SameBytes;

using test_support::CountingCancel;

// ---------------------------------------------------------------------------------------------
// valid()

TEST(UhdDetailTransferField, ValidityOfCompleteAndBrokenFields) {
    // Each case starts from a complete field and makes one change, so a wrong result points at a
    // single rule. Limits are tested on both sides where they matter.
    struct Case {
        const char* name;
        Purpose purpose;
        std::function<void(UhdDetailTransferField&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"complete reprojection field", Purpose::DetailReprojection, [](auto&) {}, true},
        {"complete preservation field", Purpose::SourcePreservation, [](auto&) {}, true},
        {"unknown purpose", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.purpose = static_cast<Purpose>(2); }, false},
        {"preservation with a sample map", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) { f.sampleMap = ShiftedIdentity(0, 0); }, false},
        {"reprojection with a displacement", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.displacement = Constant2(0, 0); }, false},
        {"reprojection without a sample map", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.sampleMap.release(); }, false},
        {"preservation without a displacement", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) { f.displacement.release(); }, false},
        {"offset of exactly 4.25", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) {
             // 4.25 has an exact binary representation, so this hits the inclusive limit itself
             // with no rounding. The negative sign shows that the length counts, not the signed
             // component.
             f.offset = {0.0, -4.25};
         },
         true},
        {"offset longer than 4.25", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) {
             f.offset = {4.26, 0.0};
         },
         false},
        {"non-finite offset", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) {
             f.offset = {std::numeric_limits<double>::infinity(), 0.0};
         },
         false},
        {"reprojection ignores the offset", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) {
             // Reprojection positions are already absolute, so neither the length limit nor the
             // finiteness check applies to the offset for that purpose.
             f.offset = {50.0, kNaN};
         },
         true},
        {"NaN in the sample map", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.sampleMap.at<cv::Vec2f>(7, 9)[1] = kNaN; }, false},
        {"NaN in the displacement", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) { f.displacement.at<cv::Vec2f>(511, 511)[0] = kNaN; }, false},
        {"sample map of the wrong size", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.sampleMap = cv::Mat(511, 512, CV_32FC2, cv::Scalar::all(0)); }, false},
        {"support of exactly 1", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.support.at<float>(3, 3) = 1.0f; }, true},
        {"support of 1.000001", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.support.at<float>(3, 3) = 1.000001f; }, false},
        {"support of negative zero", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.support.at<float>(3, 3) = -0.0f; }, true},
        {"negative support", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.support.at<float>(3, 3) = -1e-6f; }, false},
        {"support of the wrong type", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.support = cv::Mat(kSide, kSide, CV_64FC1, cv::Scalar(0.5)); }, false},
        {"error just below a million", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.error.at<float>(0, 0) = 999999.0f; }, true},
        {"error of a million", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.error.at<float>(0, 0) = 1000000.0f; }, false},
        {"negative error", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.error.at<float>(0, 0) = -0.5f; }, false},
        {"missing error", Purpose::DetailReprojection, [](UhdDetailTransferField& f) { f.error.release(); }, false},
        {"finite adjustment", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) { f.adjustment = Constant2(0.1f, -3.0f); }, true},
        {"NaN in the adjustment", Purpose::DetailReprojection,
         [](UhdDetailTransferField& f) {
             // The adjustment is optional: MakeField leaves it empty and the field is valid. Once
             // present it has to be finite and of full size, so the matrix is created before one
             // value is broken.
             f.adjustment = Constant2(0, 0);
             f.adjustment.at<cv::Vec2f>(100, 200)[0] = kNaN;
         },
         false},
        {"adjustment of the wrong size", Purpose::SourcePreservation,
         [](UhdDetailTransferField& f) { f.adjustment = cv::Mat(64, 64, CV_32FC2, cv::Scalar::all(0)); }, false},
    };
    for (const Case& c : cases) {
        UhdDetailTransferField field = MakeField(c.purpose);
        c.change(field);
        EXPECT_EQ(field.valid(), c.valid) << c.name;
    }
    // A default field counts as invalid, which lets callers recognise the state that a failed or
    // cancelled build leaves behind.
    EXPECT_FALSE(UhdDetailTransferField{}.valid());
}

// ---------------------------------------------------------------------------------------------
// BuildUhdDetailTransferField

struct BuildInputs {
    // Arguments of one build call, gathered so that a case can change one of them by name. Copying
    // the struct copies matrix headers, not pixels, so an in-place edit shows in the copies too.
    cv::Mat source;
    cv::Mat neutral;
    cv::Mat grid;
    cv::Mat forward;
    cv::Mat backward;
    Point2d offset;
    Purpose purpose = Purpose::SourcePreservation;
};

// Inputs that build successfully: identical content, a full 64 x 64 grid, zero flows and zero
// offset. The purpose is left at its default, preservation. New images are made per call, since
// several cases overwrite pixels in place.
BuildInputs PlainInputs() {
    const Crops crops = ShiftedCrops(0, 0);
    return {crops.source, crops.neutral, Constant1(1.0f, 64), Constant2(0, 0), Constant2(0, 0), {}};
}

// Maps the struct to the argument order of the tested function. Without a cancel argument an empty
// callback is passed, and the build then runs to its end.
Status Build(const BuildInputs& in, bool aligned, UhdDetailTransferField& field, const CancelCallback& cancel = {}) {
    return BuildUhdDetailTransferField(in.source, in.neutral, in.grid, in.forward, in.backward, in.offset, aligned,
                                       field, cancel, in.purpose);
}

TEST(BuildUhdDetailTransferField, RejectsInvalidInputsAndLeavesADefaultField) {
    struct Case {
        const char* name;
        std::function<void(BuildInputs&)> change;
    };
    // One input is broken per case while the rest stay acceptable. The offset of 4.2501 lies just
    // past the limit of 4.25 that the next test accepts, so the two together pin the bound.
    const std::vector<Case> cases = {
        {"grey source", [](BuildInputs& in) { in.source = Constant1(0.5f); }},
        {"source of the wrong size", [](BuildInputs& in) { in.source = in.source(cv::Rect(0, 0, 256, 256)).clone(); }},
        {"NaN in the neutral generation", [](BuildInputs& in) { in.neutral.at<cv::Vec3f>(10, 10)[2] = kNaN; }},
        {"empty neutral generation", [](BuildInputs& in) { in.neutral.release(); }},
        {"forward flow of one channel", [](BuildInputs& in) { in.forward = Constant1(0.0f); }},
        {"infinite backward flow",
         [](BuildInputs& in) { in.backward.at<cv::Vec2f>(0, 0)[0] = std::numeric_limits<float>::infinity(); }},
        {"support grid of 32 x 32", [](BuildInputs& in) { in.grid = Constant1(1.0f, 32); }},
        {"NaN in the support grid", [](BuildInputs& in) { in.grid.at<float>(63, 63) = kNaN; }},
        {"unknown purpose", [](BuildInputs& in) { in.purpose = static_cast<Purpose>(-1); }},
        {"offset longer than 4.25",
         [](BuildInputs& in) {
             in.offset = {0.0, -4.2501};
         }},
        {"NaN offset",
         [](BuildInputs& in) {
             in.offset = {kNaN, 0.0};
         }},
    };
    for (const Case& c : cases) {
        BuildInputs in = PlainInputs();
        c.change(in);
        // The field starts out complete so that the emptiness checks below prove a reset. With a
        // default field they would pass even if the function left its output alone.
        UhdDetailTransferField field = MakeField(Purpose::DetailReprojection);
        const Status status = Build(in, true, field);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid UHD transfer field") << c.name;
        EXPECT_TRUE(field.sampleMap.empty() && field.support.empty() && field.error.empty()) << c.name;
    }
}

TEST(BuildUhdDetailTransferField, WithoutAlignmentNothingIsTrusted) {
    BuildInputs in = PlainInputs();
    // Two different non-zero components make a copied flow distinguishable from a zero map and
    // from one with swapped axes.
    in.forward = Constant2(0.75f, -0.25f);
    in.offset = {4.25, 0.0};  // the longest accepted offset
    for (Purpose purpose : {Purpose::DetailReprojection, Purpose::SourcePreservation}) {
        in.purpose = purpose;
        UhdDetailTransferField field;
        const Status status = Build(in, false, field);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(field.valid());
        EXPECT_EQ(field.purpose, purpose);
        EXPECT_EQ(field.offset.x, 4.25);
        // Zero support is what marks the pixels as unusable. The error of 100 is the value for
        // unmeasured pixels; it stays below the limit of a million, so the field is still valid.
        EXPECT_EQ(cv::countNonZero(field.support), 0);
        EXPECT_EQ(cv::norm(field.error, Constant1(100.0f), cv::NORM_INF), 0.0);
        EXPECT_TRUE(field.adjustment.empty());
        if (purpose == Purpose::DetailReprojection) {
            EXPECT_TRUE(field.displacement.empty());
            // An infinity norm of 0 means that the largest difference over all elements is 0, so
            // the whole map is the identity. The given offset is stored in the field but does not
            // shift this map.
            EXPECT_EQ(cv::norm(field.sampleMap, ShiftedIdentity(0, 0), cv::NORM_INF), 0.0);
        } else {
            EXPECT_TRUE(field.sampleMap.empty());
            EXPECT_EQ(cv::norm(field.displacement, in.forward, cv::NORM_INF), 0.0);
            // A deep copy: the caller's edit flow can change without touching the field.
            EXPECT_NE(field.displacement.data, in.forward.data);
        }
    }
}

TEST(BuildUhdDetailTransferField, PreservationSupportFollowsTheGridAndTheColourMatch) {
    // Source content sits at the neutral position plus the offset (2, -1); the edit flow moves
    // every output pixel 1.5 pixels right in the neutral generation.
    const Crops crops = ShiftedCrops(2, -1);
    // Support and error are separate results. The grid value and the colour match drive the
    // support, while the round trip of the edit flow drives the error.
    struct Case {
        const char* name;
        float grid;
        float colourShift;  // added to the source's red channel
        float backwardX;
        float support;
        float error;
    };
    // The colour case of 0.1 lies 0.375 up a smooth ramp S(t) = 3t² - 2t³: 0.421875 - 0.10546875 =
    // 0.31640625, which is taken from full support. In the round trip case 1.5 - 1.0 leaves 0.5 as
    // error, while the support stays at 1.
    const std::vector<Case> cases = {
        {"matching colours, full grid", 1.0f, 0.0f, -1.5f, 1.0f, 0.0f},
        {"grid half way up its ramp", 0.5f, 0.0f, -1.5f, 0.5f, 0.0f},
        {"grid at the foot of its ramp", 0.25f, 0.0f, -1.5f, 0.0f, 0.0f},
        {"colour difference of 0.1", 1.0f, 0.1f, -1.5f, 1.0f - 0.31640625f, 0.0f},
        {"colour difference of 0.25", 1.0f, 0.25f, -1.5f, 0.0f, 0.0f},
        {"edit flow round trip off by 0.5", 1.0f, 0.0f, -1.0f, 1.0f, 0.5f},
    };
    for (const Case& c : cases) {
        // The source is cloned because the colour shift is added in place. Without the clone the
        // shifts would pile up in the shared crop and spoil the later cases.
        BuildInputs in{crops.source.clone(),         crops.neutral, Constant1(c.grid, 64),      Constant2(1.5f, 0.0f),
                       Constant2(c.backwardX, 0.0f), {2.0, -1.0},   Purpose::SourcePreservation};
        in.source += cv::Scalar(c.colourShift, 0.0, 0.0);
        UhdDetailTransferField field;
        ASSERT_TRUE(Build(in, true, field).ok()) << c.name;
        ASSERT_TRUE(field.valid()) << c.name;
        // cv::Point holds (x, y), unlike at(row, column). The last point sits close to two borders
        // and is still inside: 505 + 1.5 + 2 = 508.5 on the right, and 1 - 1 = 0 at the top.
        for (const cv::Point at : {cv::Point(100, 200), cv::Point(3, 500), cv::Point(505, 1)}) {
            EXPECT_NEAR(field.support.at<float>(at), c.support, 2e-5f) << c.name << " at " << at;
            EXPECT_NEAR(field.error.at<float>(at), c.error, 1e-6f) << c.name << " at " << at;
        }
        // The neutral position leaves the crop on the right (x + 1.5 > 511) and the source position
        // leaves it at the top (y - 1 < 0): nothing is measured there.
        for (const cv::Point at : {cv::Point(510, 300), cv::Point(511, 0), cv::Point(200, 0)}) {
            // These values hold in each case, whatever its grid or colours, because a position
            // outside the crop is settled before the ramps matter. Exact comparison fits, as the
            // values are assigned and not computed.
            EXPECT_EQ(field.support.at<float>(at), 0.0f) << c.name << " at " << at;
            EXPECT_EQ(field.error.at<float>(at), 100.0f) << c.name << " at " << at;
        }
    }
}

TEST(BuildUhdDetailTransferField, ReprojectionPrefersTheRefinedAlignmentNearTheGlobalOne) {
    // The true neutral-to-source shift is (2, 1).
    const Crops crops = ShiftedCrops(2, 1);
    // The global offset (1.5, 0.5) is deliberately off by half a pixel on both axes. That is about
    // 0.71 pixel from the true shift, near enough for the measured flow to replace it.
    BuildInputs in{crops.source,    crops.neutral, Constant1(1.0f, 64),        Constant2(0, 0),
                   Constant2(0, 0), {1.5, 0.5},    Purpose::DetailReprojection};
    UhdDetailTransferField field;
    Status status = Build(in, true, field);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(field.valid());
    EXPECT_TRUE(field.displacement.empty());
    // The margin of 40 pixels keeps border effects of the flow estimate out of the averages, which
    // then cover 432 x 432 pixels. The refined shift is an estimate, hence the tolerance of 0.1 on
    // its mean.
    const cv::Rect interior(40, 40, kSide - 80, kSide - 80);
    cv::Mat moved = field.sampleMap - ShiftedIdentity(0, 0);
    const cv::Scalar meanShift = cv::mean(moved(interior));
    EXPECT_NEAR(meanShift[0], 2.0, 0.1);
    EXPECT_NEAR(meanShift[1], 1.0, 0.1);
    EXPECT_GT(cv::mean(field.support(interior))[0], 0.9);
    EXPECT_LT(cv::mean(field.error(interior))[0], 0.2);

    // An offset more than 2 pixels away from the measured flow is kept as it is.
    in.offset = {-2.0, -1.0};
    status = Build(in, true, field);
    ASSERT_TRUE(status.ok()) << status.message;
    moved = field.sampleMap - ShiftedIdentity(0, 0);
    // Equality can be exact here: the kept offset and the pixel coordinates are whole numbers,
    // which float holds without rounding.
    EXPECT_EQ(cv::norm(moved(interior), cv::Mat(interior.size(), CV_32FC2, cv::Scalar(-2.0, -1.0)), cv::NORM_INF), 0.0);
    // Pixels whose source position would leave the crop keep the identity.
    EXPECT_EQ(field.sampleMap.at<cv::Vec2f>(0, 1), cv::Vec2f(1.0f, 0.0f));
    // This is row 0, column 1. With the offset (-2, -1) its source position would be (-1, -1), so
    // the pixel also carries the error of an unmeasured one.
    EXPECT_EQ(field.error.at<float>(0, 1), 100.0f);
}

TEST(BuildUhdDetailTransferField, CancellationBeforeAndBetweenRowBlocks) {
    // The default preservation purpose is kept on purpose: reprojection runs the refined flow,
    // which makes cancel checks of its own and would change the count.
    const BuildInputs in = PlainInputs();
    CountingCancel counter;
    UhdDetailTransferField field;
    ASSERT_TRUE(Build(in, true, field, counter.Callback()).ok());
    // Once before the work, before each of the 8 row blocks and once after the last.
    EXPECT_EQ(counter.calls, 10);
    // The stops cover the check before the work, the one before the first block, the one before
    // the fourth block, and the one after the last. The final stop shows that even a finished
    // result is dropped when cancellation arrives then.
    for (int stopAt : {1, 2, 5, 10}) {
        CountingCancel cancel{0, stopAt};
        UhdDetailTransferField cancelled = MakeField(Purpose::DetailReprojection);
        const Status status = Build(in, true, cancelled, cancel.Callback());
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "UHD transfer cancelled") << stopAt;
        // The count equals the stop, so the callback is not asked again once it has reported
        // cancellation.
        EXPECT_EQ(cancel.calls, stopAt);
        EXPECT_TRUE(cancelled.support.empty() && cancelled.sampleMap.empty()) << stopAt;
    }
    // An exception from the callback does not escape; it is treated as a cancellation. The field
    // still holds the successful result from the start of the test, so its invalid state
    // afterwards shows that old contents are cleared.
    const Status thrown = Build(in, true, field, []() -> bool { throw std::runtime_error("gone"); });
    EXPECT_EQ(thrown.code, StatusCode::Cancelled);
    EXPECT_FALSE(field.valid());
}

TEST(BuildUhdDetailTransferField, CancelledRefinedFlowIsPassedOn) {
    BuildInputs in = PlainInputs();
    in.purpose = Purpose::DetailReprojection;
    // The build makes the first check itself, so a stop at the second call falls inside the
    // refined flow, which reprojection needs.
    CountingCancel cancel{0, 2};  // the first check inside the refined flow
    UhdDetailTransferField field;
    const Status status = Build(in, true, field, cancel.Callback());
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    // The text differs from the build's own cancellation message. The inner status therefore has
    // to be returned unchanged, while the output field is still reset.
    EXPECT_EQ(status.message, "Detail consistency cancelled");
    EXPECT_FALSE(field.valid());
}

// ---------------------------------------------------------------------------------------------
// AccumulateUhdDetailTransfer

struct Accumulators {
    // Running sums over neighbours: correction holds votes multiplied by their weights, and weight
    // holds the weights alone. Their quotient is the mean correction, and both start at zero.
    cv::Mat correction = Constant2(0, 0);
    cv::Mat weight = Constant1(0.0f);
};

// Motion between the current frame and a neighbour. Forward leads from the current frame to the
// neighbour and backward returns; confidence lies between 0 and 1 and lowers the weight of a vote.
struct Flows {
    cv::Mat forward;
    cv::Mat backward;
    cv::Mat confidence;
};
// The backward flow is the exact negative of the forward flow, so the round trip closes and costs
// no trust. Tests that need an inconsistent flow change one direction afterwards.
Flows ConstantFlows(float dx, float confidence = 1.0f) {
    return {Constant2(dx, 0.0f), Constant2(-dx, 0.0f), Constant1(confidence)};
}

// The sums are passed by reference and added to, so one Accumulators can take several neighbours
// in turn.
Status Accumulate(const UhdDetailTransferField& current, const UhdDetailTransferField& neighbor, const Flows& flows,
                  float weight, int nativeSize, Accumulators& acc, const CancelCallback& cancel = {}) {
    return AccumulateUhdDetailTransfer(current, neighbor, flows.forward, flows.backward, flows.confidence, weight,
                                       nativeSize, acc.correction, acc.weight, cancel);
}

// Defaults form an accepted call, and each instance owns new matrices through the member
// initialisers. A case can thus break one argument without affecting the next.
struct AccumulateArgs {
    UhdDetailTransferField current = MakeField(Purpose::DetailReprojection);
    UhdDetailTransferField neighbor = MakeField(Purpose::DetailReprojection);
    Flows flows = ConstantFlows(0.0f);
    float weight = 1.0f;
    int nativeSize = 1024;
    Accumulators acc;
};

TEST(AccumulateUhdDetailTransfer, RejectsInvalidInputsWithoutTouchingTheAccumulators) {
    struct Case {
        const char* name;
        std::function<void(AccumulateArgs&)> change;
    };
    // Limits are approached closely: 1.000001 is still above 1 as a float, and 511 and 2049 lie
    // one step outside the accepted native sizes.
    const std::vector<Case> cases = {
        {"fields of different purposes",
         [](AccumulateArgs& a) { a.neighbor = MakeField(Purpose::SourcePreservation); }},
        {"invalid current field", [](AccumulateArgs& a) { a.current.error.release(); }},
        {"invalid neighbour field", [](AccumulateArgs& a) { a.neighbor.support.at<float>(0, 0) = 2.0f; }},
        {"NaN forward flow", [](AccumulateArgs& a) { a.flows.forward.at<cv::Vec2f>(4, 4)[0] = kNaN; }},
        {"backward flow of the wrong size",
         [](AccumulateArgs& a) { a.flows.backward = a.flows.backward(cv::Rect(0, 0, 64, 64)).clone(); }},
        {"confidence of 1.000001", [](AccumulateArgs& a) { a.flows.confidence.at<float>(0, 0) = 1.000001f; }},
        {"weight above 1", [](AccumulateArgs& a) { a.weight = 1.01f; }},
        {"negative weight", [](AccumulateArgs& a) { a.weight = -0.01f; }},
        {"NaN weight", [](AccumulateArgs& a) { a.weight = kNaN; }},
        {"native size 511", [](AccumulateArgs& a) { a.nativeSize = 511; }},
        {"native size 2049", [](AccumulateArgs& a) { a.nativeSize = 2049; }},
        {"single-channel correction sum", [](AccumulateArgs& a) { a.acc.correction = Constant1(0.0f); }},
        {"NaN in the weight sum", [](AccumulateArgs& a) { a.acc.weight.at<float>(9, 9) = kNaN; }},
    };
    for (const Case& c : cases) {
        AccumulateArgs a;
        c.change(a);
        // Deep copies are needed, since a plain cv::Mat copy would share its pixels with the sums
        // and the comparison could not fail. They are taken after the change, because some cases
        // alter the sums themselves.
        const cv::Mat correctionBefore = a.acc.correction.clone();
        const cv::Mat weightBefore = a.acc.weight.clone();
        const Status status = Accumulate(a.current, a.neighbor, a.flows, a.weight, a.nativeSize, a.acc);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid UHD transfer field") << c.name;
        // Bytes are compared and not values, because one case puts a NaN into the weight sum and a
        // NaN is unequal to itself.
        EXPECT_TRUE(SameBytes(a.acc.correction, correctionBefore)) << c.name;
        EXPECT_TRUE(SameBytes(a.acc.weight, weightBefore)) << c.name;
    }
}

// Current field: detail of pixel (x, y) comes from (x + 1, y). The neighbour's frame content is 2
// pixels further right and its field takes pixel n's detail from (n.x + s, n.y), so carried back it
// proposes (x + s, y): a correction of s - 1.
TEST(AccumulateUhdDetailTransfer, ReprojectionVotesAreWeightedByTrust) {
    // The expected weight is the product of blend weight, neighbour support, flow confidence and
    // the trust left by errors and correction size. For example 0.5 x 0.8 = 0.4, and a confidence
    // of 0.5 at both ends gives 0.25.
    struct Case {
        const char* name;
        float s;
        int nativeSize;
        float weight;
        float errorCurrent;
        float errorNeighbour;
        float supportNeighbour;
        float confidence;
        float expectedWeight;
    };
    // With S(t) = 3t² - 2t³, S(1/3) = 9/27 - 2/27 = 7/27, so the gate is 20/27, about 0.74. Two
    // quantities reach this point at k = 2: an error of 0.25 x 2 = 0.5 native pixels, and a
    // correction of 0.5 x 2 = 1 native pixel.
    const float gate13 = 1.0f - 7.0f / 27.0f;  // 1 - S(1/3)
    const std::vector<Case> cases = {
        {"full trust", 1.2f, 512, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f},
        {"blend weight and neighbour support", 1.2f, 512, 0.5f, 0.0f, 0.0f, 0.8f, 1.0f, 0.4f},
        {"flow confidence at both ends", 1.2f, 512, 1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.25f},
        {"current error a third up its ramp in native pixels", 1.2f, 1024, 1.0f, 0.25f, 0.0f, 1.0f, 1.0f, gate13},
        {"neighbour error dominates", 1.2f, 1024, 1.0f, 0.0f, 0.25f, 1.0f, 1.0f, gate13},
        {"error at the end of its ramp", 1.2f, 512, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f},
        {"correction of one native pixel", 1.5f, 1024, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, gate13},
        {"correction of two native pixels", 3.0f, 512, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        UhdDetailTransferField current = MakeField(Purpose::DetailReprojection);
        current.sampleMap = ShiftedIdentity(1.0f, 0.0f);
        current.error.setTo(c.errorCurrent);
        UhdDetailTransferField neighbor = MakeField(Purpose::DetailReprojection);
        neighbor.sampleMap = ShiftedIdentity(c.s, 0.0f);
        neighbor.error.setTo(c.errorNeighbour);
        neighbor.support.setTo(c.supportNeighbour);
        Accumulators acc;
        // Non-zero starting sums reveal an implementation that overwrites instead of adding. They
        // also make an untouched pixel recognisable by its exact old values.
        acc.correction.setTo(cv::Scalar(0.5, -0.5));
        acc.weight.setTo(0.25f);
        const Status status =
            Accumulate(current, neighbor, ConstantFlows(2.0f, c.confidence), c.weight, c.nativeSize, acc);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        const cv::Point at(200, 100);
        EXPECT_NEAR(acc.weight.at<float>(at), 0.25f + c.expectedWeight, 1e-5f) << c.name;
        // The correction is added after multiplication by the vote's weight. For full trust that
        // is 0.5 + 1 x (1.2 - 1) = 0.7, and with a weight of 0.4 it is 0.58.
        EXPECT_NEAR(acc.correction.at<cv::Vec2f>(at)[0], 0.5f + c.expectedWeight * (c.s - 1.0f), 1e-4f) << c.name;
        EXPECT_NEAR(acc.correction.at<cv::Vec2f>(at)[1], -0.5f, 1e-6f) << c.name;
        // Pixel 510 is read at 512 in the neighbour, outside the crop: no vote, the sums stay.
        EXPECT_EQ(acc.weight.at<float>(50, 510), 0.25f) << c.name;
        EXPECT_EQ(acc.correction.at<cv::Vec2f>(50, 510), cv::Vec2f(0.5f, -0.5f)) << c.name;
    }
}

TEST(AccumulateUhdDetailTransfer, ReprojectionSkipsSourcePositionsOutsideTheCrop) {
    UhdDetailTransferField current = MakeField(Purpose::DetailReprojection);
    // One position is broken in each field, at different pixels, so both lookups are tested
    // separately. The values are finite and therefore valid in a field; lying outside the crop
    // costs the vote, not the call.
    current.sampleMap.at<cv::Vec2f>(20, 30) = {600.0f, 20.0f};
    UhdDetailTransferField neighbor = MakeField(Purpose::DetailReprojection);
    neighbor.sampleMap.at<cv::Vec2f>(40, 70) = {-1.0f, 40.0f};  // read by pixel (70, 40) with zero flow
    Accumulators acc;
    ASSERT_TRUE(Accumulate(current, neighbor, ConstantFlows(0.0f), 1.0f, 512, acc).ok());
    EXPECT_EQ(acc.weight.at<float>(20, 30), 0.0f);
    EXPECT_EQ(acc.weight.at<float>(40, 70), 0.0f);
    // Two columns beyond the skipped pixel the vote has full weight, so one outside position does
    // not suppress its surroundings.
    EXPECT_EQ(acc.weight.at<float>(40, 72), 1.0f);
}

// Current frame: offset (1, 0), displacement 0.5. The neighbour's content is 2 pixels further right,
// its offset 0.5 and displacement 0.8: carried back, it implies a displacement of 0.8, a correction of
// 0.3 over the current one.
TEST(AccumulateUhdDetailTransfer, PreservationVotesForTheNeighbourDisplacement) {
    UhdDetailTransferField current = MakeField(Purpose::SourcePreservation, {1.0, 0.0});
    current.displacement.setTo(cv::Scalar(0.5, 0.0));
    UhdDetailTransferField neighbor = MakeField(Purpose::SourcePreservation, {0.5, 0.0});
    neighbor.displacement.setTo(cv::Scalar(0.8, 0.0));
    neighbor.support.setTo(0.5f);
    Accumulators acc;
    const Status status = Accumulate(current, neighbor, ConstantFlows(2.0f), 0.5f, 512, acc);
    ASSERT_TRUE(status.ok()) << status.message;
    // Weight is 0.5 for the blend times 0.5 for the neighbour's support. The vote itself is 0.8 -
    // 0.5 = 0.3, which enters the correction sum multiplied by that 0.25.
    EXPECT_NEAR(acc.weight.at<float>(300, 100), 0.25f, 1e-6f);
    EXPECT_NEAR(acc.correction.at<cv::Vec2f>(300, 100)[0], 0.25f * 0.3f, 2e-5f);
    EXPECT_NEAR(acc.correction.at<cv::Vec2f>(300, 100)[1], 0.0f, 1e-6f);
    // The neighbour's source position x + 3.8 leaves the crop from x = 508 on.
    EXPECT_GT(acc.weight.at<float>(300, 507), 0.0f);
    EXPECT_EQ(acc.weight.at<float>(300, 508), 0.0f);

    // A second neighbour adds to the same sums.
    ASSERT_TRUE(Accumulate(current, neighbor, ConstantFlows(2.0f), 0.5f, 512, acc).ok());
    // The same vote counted twice doubles the weight from 0.25 to 0.5, so the call does not clear
    // the sums first. Starting a new frame needs new sums.
    EXPECT_NEAR(acc.weight.at<float>(300, 100), 0.5f, 1e-6f);

    // A flow whose round trip is off by 0.5 pixel is trusted less: 1 - S(1/3) at k = 1.
    Flows skewed = ConstantFlows(2.0f);
    // The way out is 2 and the way back 1.5, leaving a gap of 0.5. Separate sums are used because
    // the earlier ones already hold two votes.
    skewed.backward.setTo(cv::Scalar(-1.5, 0.0));
    Accumulators second;
    ASSERT_TRUE(Accumulate(current, neighbor, skewed, 1.0f, 512, second).ok());
    EXPECT_NEAR(second.weight.at<float>(300, 100), 0.5f * (1.0f - 7.0f / 27.0f), 1e-5f);
}

TEST(AccumulateUhdDetailTransfer, CancellationBetweenRowBlocksKeepsThePartialSum) {
    const UhdDetailTransferField current = MakeField(Purpose::DetailReprojection);
    const UhdDetailTransferField neighbor = MakeField(Purpose::DetailReprojection);
    CountingCancel counter;
    Accumulators acc;
    ASSERT_TRUE(Accumulate(current, neighbor, ConstantFlows(0.0f), 1.0f, 512, acc, counter.Callback()).ok());
    // One check before each of the 8 row blocks and one after the last. Unlike the build there is
    // no extra check ahead of the first block.
    EXPECT_EQ(counter.calls, 9);

    CountingCancel cancel{0, 3};  // before the third block
    Accumulators partial;
    const Status status = Accumulate(current, neighbor, ConstantFlows(0.0f), 1.0f, 512, partial, cancel.Callback());
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "UHD transfer cancelled");
    // Two finished blocks of 64 rows leave 128 complete rows, and row 128 is untouched. After a
    // cancellation the caller thus holds sums that cover part of the crop and has to discard them,
    // whereas a cancelled build clears its output.
    EXPECT_EQ(cv::countNonZero(partial.weight), 128 * kSide);
    EXPECT_EQ(partial.weight.at<float>(127, 5), 1.0f);
    EXPECT_EQ(partial.weight.at<float>(128, 5), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// FinishUhdDetailTransfer

TEST(FinishUhdDetailTransfer, AppliesTheCappedMeanCorrection) {
    struct Case {
        const char* name;
        int mode;
        int nativeSize;
        float weight;
        cv::Vec2f correctionSum;
        cv::Vec2f expected;  // in crop pixels
    };
    // The mean vote is multiplied by w / (w + 1), capped at 0.2 for mode 1 and 0.35 for mode 2.
    // With w = 0.25 the factor is 0.2 and the mean 0.1 / 0.25 = 0.4, giving 0.08. With w = 3 the
    // factor 0.75 is capped, so 0.35 x 0.1 = 0.035.
    const std::vector<Case> cases = {
        // min(1/2, 0.35) x 2 = 0.7 crop pixels = 1.4 native pixels, limited to 0.35 native.
        {"strong, limited in native pixels", 2, 1024, 1.0f, {2.0f, 0.0f}, {0.175f, 0.0f}},
        {"standard, limited at k = 1", 1, 512, 1.0f, {0.0f, -2.0f}, {0.0f, -0.35f}},
        {"standard cap", 1, 512, 1.0f, {0.5f, 0.0f}, {0.1f, 0.0f}},
        {"strength grows with the weight", 2, 512, 0.25f, {0.1f, 0.05f}, {0.08f, 0.04f}},
        {"strong cap over a large weight", 2, 512, 3.0f, {0.3f, -0.3f}, {0.035f, -0.035f}},
    };
    for (const Case& c : cases) {
        for (Purpose purpose : {Purpose::DetailReprojection, Purpose::SourcePreservation}) {
            UhdDetailTransferField field = MakeField(purpose, {1.0, -1.0});
            const cv::Point at(250, 260);
            Accumulators acc;
            // A single pixel receives a vote and the rest keep weight 0, so the count and the mean
            // below can be calculated from this one move.
            acc.weight.at<float>(at) = c.weight;
            acc.correction.at<cv::Vec2f>(at) = c.correctionSum;
            // The clone is required because the finish step changes the map in place.
            const cv::Mat before =
                (purpose == Purpose::DetailReprojection ? field.sampleMap : field.displacement).clone();
            double mean = -1.0;
            const Status status =
                FinishUhdDetailTransfer(field, acc.correction, acc.weight, c.mode, c.nativeSize, mean);
            ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
            ASSERT_TRUE(field.valid()) << c.name;
            const cv::Mat& after = purpose == Purpose::DetailReprojection ? field.sampleMap : field.displacement;
            const cv::Vec2f moved = after.at<cv::Vec2f>(at) - before.at<cv::Vec2f>(at);
            EXPECT_NEAR(moved[0], c.expected[0], 1e-5f) << c.name;
            EXPECT_NEAR(moved[1], c.expected[1], 1e-5f) << c.name;
            ASSERT_FALSE(field.adjustment.empty()) << c.name;
            // The adjustment records the move as it was really stored. Near 250 neighbouring
            // floats are about 1.5e-5 apart, so the map holds a rounded shift, and the recorded
            // value has to equal that difference exactly.
            EXPECT_EQ(field.adjustment.at<cv::Vec2f>(at), moved) << c.name;
            // countNonZero needs a single channel, so the two components are laid out side by
            // side. The expected count is the number of components that moved at this pixel, which
            // proves that no other pixel changed.
            EXPECT_EQ(cv::countNonZero(field.adjustment.reshape(1)), (moved[0] != 0.0f) + (moved[1] != 0.0f)) << c.name;
            const double k = c.nativeSize / 512.0;
            // The mean is in native pixels and is divided by all 512 x 512 = 262144 pixels, not
            // just the moved ones. A move of 0.175 crop pixels at k = 2 counts as 0.35 / 262144.
            EXPECT_NEAR(mean, std::hypot(moved[0], moved[1]) * k / 262144.0, 1e-12) << c.name;
        }
    }
}

TEST(FinishUhdDetailTransfer, LeavesUnsupportedUnweightedAndEscapingPixelsAlone) {
    UhdDetailTransferField field = MakeField(Purpose::DetailReprojection);
    Accumulators acc;
    acc.weight.setTo(1.0f);
    acc.correction.setTo(cv::Scalar(0.1, 0.0));
    field.support.setTo(0.0f);
    // The move is min(1/2, 0.35) x 0.1 = 0.035 although the support is 0.5. Support decides here
    // whether a pixel may move, not how far.
    field.support.at<float>(5, 5) = 0.5f;    // moves
    // The target would be 511 + 0.035, just past the last column, so the pixel keeps its position
    // and gets no shortened move.
    field.support.at<float>(6, 511) = 1.0f;  // would leave the crop on the right
    field.support.at<float>(7, 7) = 1.0f;
    // The correction sum is still 0.1 at this pixel, so the zero weight alone has to stop it; a
    // mean would need a division by zero.
    acc.weight.at<float>(7, 7) = 0.0f;  // nothing voted here
    double mean = 0.0;
    ASSERT_TRUE(FinishUhdDetailTransfer(field, acc.correction, acc.weight, 2, 512, mean).ok());
    ASSERT_FALSE(field.adjustment.empty());
    EXPECT_EQ(cv::countNonZero(field.adjustment.reshape(1)), 1);
    EXPECT_NEAR(field.adjustment.at<cv::Vec2f>(5, 5)[0], 0.035f, 1e-6f);
    EXPECT_EQ(field.sampleMap.at<cv::Vec2f>(6, 511), cv::Vec2f(511.0f, 6.0f));
    EXPECT_EQ(field.sampleMap.at<cv::Vec2f>(7, 7), cv::Vec2f(7.0f, 7.0f));

    // A preservation field tests the position (x, y) + offset + displacement.
    UhdDetailTransferField preserved = MakeField(Purpose::SourcePreservation, {-0.05, 0.0});
    preserved.support.setTo(0.0f);
    preserved.support.at<float>(9, 0) = 1.0f;  // 0 - 0.05 + 0.035 < 0: stays
    // One column further in, the same move ends at 1 - 0.05 + 0.035 = 0.985, which is inside, so
    // this pixel is the counterpart that does move.
    preserved.support.at<float>(9, 1) = 1.0f;
    Accumulators toTheLeft;
    toTheLeft.weight.setTo(1.0f);
    toTheLeft.correction.setTo(cv::Scalar(0.1, 0.0));
    ASSERT_TRUE(FinishUhdDetailTransfer(preserved, toTheLeft.correction, toTheLeft.weight, 2, 512, mean).ok());
    EXPECT_EQ(preserved.displacement.at<cv::Vec2f>(9, 0), cv::Vec2f(0.0f, 0.0f));
    EXPECT_NEAR(preserved.displacement.at<cv::Vec2f>(9, 1)[0], 0.035f, 1e-6f);
}

TEST(FinishUhdDetailTransfer, NoChangeLeavesTheAdjustmentEmpty) {
    UhdDetailTransferField field = MakeField(Purpose::DetailReprojection);
    Accumulators acc;
    acc.weight.setTo(2.0f);  // weighted but no correction
    // A value that cannot result from this call shows that the mean is written even when nothing
    // moves.
    double mean = 7.0;
    ASSERT_TRUE(FinishUhdDetailTransfer(field, acc.correction, acc.weight, 1, 2048, mean).ok());
    // An empty adjustment means that no pixel moved, so callers can tell this apart from a real
    // change without scanning a matrix of zeros.
    EXPECT_TRUE(field.adjustment.empty());
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(cv::norm(field.sampleMap, ShiftedIdentity(0, 0), cv::NORM_INF), 0.0);
}

// Defaults are accepted values, with the strong mode and k = 1. Each instance has its own field
// and sums, so the cases stay independent.
struct FinishArgs {
    UhdDetailTransferField field = MakeField(Purpose::DetailReprojection);
    Accumulators acc;
    int mode = 2;
    int nativeSize = 512;
};

TEST(FinishUhdDetailTransfer, RejectsInvalidInputsAndKeepsTheField) {
    struct Case {
        const char* name;
        std::function<void(FinishArgs&)> change;
    };
    const std::vector<Case> cases = {
        {"invalid field", [](FinishArgs& a) { a.field.support.at<float>(1, 1) = kNaN; }},
        {"mode 0", [](FinishArgs& a) { a.mode = 0; }},
        {"mode 3", [](FinishArgs& a) { a.mode = 3; }},
        {"native size 511", [](FinishArgs& a) { a.nativeSize = 511; }},
        {"native size 2049", [](FinishArgs& a) { a.nativeSize = 2049; }},
        {"weight of a million", [](FinishArgs& a) { a.acc.weight.at<float>(2, 2) = 1000000.0f; }},
        {"negative weight", [](FinishArgs& a) { a.acc.weight.at<float>(2, 2) = -1.0f; }},
        {"NaN correction", [](FinishArgs& a) { a.acc.correction.at<cv::Vec2f>(3, 3)[1] = kNaN; }},
        {"correction of the wrong size",
         [](FinishArgs& a) { a.acc.correction = cv::Mat(256, 512, CV_32FC2, cv::Scalar::all(0)); }},
    };
    for (const Case& c : cases) {
        FinishArgs a;
        // These sums would move the default field by 0.035 on both axes. Unchanged positions after
        // the call therefore show that the rejection comes before any pixel is touched.
        a.acc.weight.setTo(1.0f);
        a.acc.correction.setTo(cv::Scalar(0.1, 0.1));
        c.change(a);
        double mean = 3.0;
        const Status status =
            FinishUhdDetailTransfer(a.field, a.acc.correction, a.acc.weight, a.mode, a.nativeSize, mean);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid UHD transfer field") << c.name;
        // The mean is reset to 0 even on failure, replacing the 3.0 set above. The field keeps its
        // contents, because here it is input as well as output, unlike in the build, which clears
        // it.
        EXPECT_EQ(mean, 0.0) << c.name;
        EXPECT_TRUE(a.field.adjustment.empty()) << c.name;
        EXPECT_EQ(cv::norm(a.field.sampleMap, ShiftedIdentity(0, 0), cv::NORM_INF), 0.0) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// The three steps together

TEST(UhdDetailTransfer, NeighbourWithAShiftedEditFlowPullsThePreservedDisplacement) {
    const Crops crops = ShiftedCrops(0, 0);
    BuildInputs in{crops.source,
                   crops.neutral,
                   Constant1(1.0f, 64),
                   Constant2(0.5f, 0.0f),
                   Constant2(-0.5f, 0.0f),
                   {},
                   Purpose::SourcePreservation};
    UhdDetailTransferField current;
    ASSERT_TRUE(Build(in, true, current).ok());
    // The flows are overwritten in place after the first build. This works because the field holds
    // a deep copy; with shared pixels the current displacement would also turn into 0.7 and the
    // correction would vanish.
    in.forward.setTo(cv::Scalar(0.7, 0.0));
    in.backward.setTo(cv::Scalar(-0.7, 0.0));
    UhdDetailTransferField neighbor;
    ASSERT_TRUE(Build(in, true, neighbor).ok());

    Accumulators acc;
    // Both frames show the same content, so zero motion is the right flow between them. The vote
    // is then simply the difference of the two displacements, 0.7 - 0.5 = 0.2.
    ASSERT_TRUE(Accumulate(current, neighbor, ConstantFlows(0.0f), 1.0f, 512, acc).ok());
    double mean = 0.0;
    ASSERT_TRUE(FinishUhdDetailTransfer(current, acc.correction, acc.weight, 2, 512, mean).ok());
    ASSERT_TRUE(current.valid());
    // Weight 1 and a correction of 0.2: moved by min(1/2, 0.35) x 0.2.
    EXPECT_NEAR(current.displacement.at<cv::Vec2f>(256, 256)[0], 0.5f + 0.07f, 5e-5f);
    EXPECT_NEAR(current.adjustment.at<cv::Vec2f>(256, 256)[0], 0.07f, 5e-5f);
    // The mean stays slightly below 0.07: in the last column the edit flow leads outside the crop,
    // so those pixels have no support and do not move, yet they count in the average.
    EXPECT_GT(mean, 0.06);
    EXPECT_LT(mean, 0.0701);
}

}  // namespace
}  // namespace velmora
