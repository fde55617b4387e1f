/*
 * Builds small synthetic frames and a rectangular face whose gain can be worked out by hand, then
 * compares MeasureEdgeFillGain with those numbers, and checks what MakeFrameEdgeFillPlan copies
 * from a reference and hashes into its identity. In the gain tests a face lies on or near a frame
 * edge, the matrix decides which current pixels have a reference position, and the expected gain
 * is the summed current level over the summed reference level in the strip. The identity tests
 * recompute the hash with a separate byte-wise implementation, so the order and width of the
 * hashed fields are fixed here too.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/EdgeFillPlan.h"

namespace velmora {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 203 landmarks whose convex hull is the rectangle [x0, x0 + faceWidth] x [y0, y1]: the corners,
// landmarks 108 and 144 on the left and right sides, every other point at the centre.
std::vector<Point2d> Rectangle(double x0, double y0, double faceWidth, double y1) {
    // Landmarks 108 and 144 share the height ym, so their distance is exactly faceWidth, and that
    // distance sets the strip thickness and the edge proximity. The centre points lie inside the
    // hull and leave its outline alone.
    const double x1 = x0 + faceWidth;
    const double ym = (y0 + y1) / 2.0;
    std::vector<Point2d> points(203, Point2d{(x0 + x1) / 2.0, ym});
    points[0] = {x0, y0};
    points[1] = {x1, y0};
    points[2] = {x1, y1};
    points[3] = {x0, y1};
    points[108] = {x0, ym};
    points[144] = {x1, ym};
    return points;
}

// Row-major 3 x 3 translation taking a reference position to a current one. With Shift(-50, 0),
// current column 0 corresponds to reference column 50, so the reference has pixels along the whole
// left edge.
std::array<double, 9> Shift(double tx, double ty) { return {1, 0, tx, 0, 1, ty, 0, 0, 1}; }

// A frame whose every channel is f(x, y).
cv::Mat Frame(const std::function<float(int, int)>& f, int width = kWidth, int height = kHeight) {
    cv::Mat m(height, width, CV_32FC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The value is computed once per pixel and written to the three channels, so the gains
            // of the three channels must come out equal.
            const float v = f(x, y);
            m.at<cv::Vec3f>(y, x) = cv::Vec3f(v, v, v);
        }
    }
    return m;
}

cv::Mat Uniform(float v) { return cv::Mat(kHeight, kWidth, CV_32FC3, cv::Scalar::all(v)); }

// One row of the strip table. The slope is kept small enough for the expected gain to stay under
// the upper limit of 1.25.
struct StripCase {
    const char* name;
    std::vector<Point2d> landmarks;
    std::array<double, 9> referenceToCurrent;
    std::function<double(int, int)> depth;  // distance of a pixel from the edge the face touches
    double slope;
    double expected;
};

// The current frame rises by `slope` per pixel of depth; the reference is 0.5 everywhere, so a strip
// of thickness t over full columns (or rows) gives the gain 1 + 2 * slope * mean(depth) over the
// counted depths.
TEST(EdgeFillGain, StripsLieAlongTheEdgesTheFaceApproaches) {
    const auto left = [](int x, int) { return static_cast<double>(x); };
    const auto right = [](int x, int) { return static_cast<double>(kWidth - 1 - x); };
    const auto top = [](int, int y) { return static_cast<double>(y); };
    const auto bottom = [](int, int y) { return static_cast<double>(kHeight - 1 - y); };
    // For ten columns the depths 0 to 9 average 4.5, so slope 0.02 gives 1 + 2 x 0.02 x 4.5 =
    // 1.18. Rows whose mean depth is 7 or 7.5 need slope 0.01: with 0.02 they would reach 1.28 or
    // 1.30 and the limit would hide the mean.
    const auto gain = [](double slope, double meanDepth) { return 1.0 + 2.0 * slope * meanDepth; };
    const StripCase cases[] = {
        // Thickness max(2, trunc(0.1 x face width)): 10, 2, 3, 2, 2, 3.
        {"left, width 100", Rectangle(0, 60, 100, 180), Shift(-50, 0), left, 0.02, gain(0.02, 4.5)},
        {"left, width 25", Rectangle(0, 60, 25, 180), Shift(-50, 0), left, 0.02, gain(0.02, 0.5)},
        {"left, width 35", Rectangle(0, 60, 35, 180), Shift(-50, 0), left, 0.02, gain(0.02, 1.0)},
        {"left, width 10", Rectangle(0, 60, 10, 180), Shift(-50, 0), left, 0.02, gain(0.02, 0.5)},
        {"left, width 29.9", Rectangle(0, 60, 29.9, 180), Shift(-50, 0), left, 0.02, gain(0.02, 0.5)},
        {"left, width 30", Rectangle(0, 60, 30, 180), Shift(-50, 0), left, 0.02, gain(0.02, 1.0)},
        {"right", Rectangle(kWidth - 101, 60, 100, 180), Shift(50, 0), right, 0.02, gain(0.02, 4.5)},
        {"top", Rectangle(100, 0, 100, 120), Shift(0, -50), top, 0.02, gain(0.02, 4.5)},
        {"bottom", Rectangle(100, kHeight - 121, 100, kHeight - 1), Shift(0, 50), bottom, 0.02, gain(0.02, 4.5)},
        // The proximity is 0.05 face widths: a face 4.9 pixels from the edge still gets the strip,
        // counted from its outline (rounded to x = 5) onwards.
        {"left, 4.9 pixels away", Rectangle(4.9, 60, 100, 180), Shift(-50, 0), left, 0.01,
         gain(0.01, (5 + 6 + 7 + 8 + 9) / 5.0)},
        {"left, 5 pixels away", Rectangle(5.0, 60, 100, 180), Shift(-50, 0), left, 0.01, 1.0},
        // Outline vertices round half to even: 2.5 to 2, 3.5 to 4.
        {"outline at 2.5", Rectangle(2.5, 60, 100, 180), Shift(-50, 0), left, 0.01, gain(0.01, 5.5)},
        {"outline at 3.5", Rectangle(3.5, 60, 100, 180), Shift(-50, 0), left, 0.01, gain(0.01, 6.5)},
        // Pixels whose reference position lies less than 1 pixel inside the reference are left out:
        // with the reference 5 pixels to the left, columns 0 to 5 are not counted.
        {"left, reference inset", Rectangle(0, 60, 100, 180), Shift(5, 0), left, 0.01,
         gain(0.01, (6 + 7 + 8 + 9) / 4.0)},
        // 67 rows x 3 columns = 201 counted pixels are enough; 66 x 3 = 198 are not.
        {"201 counted pixels", Rectangle(0, 100, 35, 166), Shift(-50, 0), left, 0.02, gain(0.02, 1.0)},
        {"198 counted pixels", Rectangle(0, 100, 35, 165), Shift(-50, 0), left, 0.02, 1.0},
    };
    const cv::Mat reference = Uniform(0.5f);
    for (const StripCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Away from the edge the ramp climbs far beyond the strip's levels, up to 0.5 + 0.02 x 319
        // = 6.88 at the far column. Counting even a few pixels outside the strip would therefore
        // move the gain well past the tolerance.
        const cv::Mat current = Frame([&](int x, int y) { return static_cast<float>(0.5 + c.slope * c.depth(x, y)); });
        const std::array<float, 3> gains = MeasureEdgeFillGain(current, reference, c.referenceToCurrent, c.landmarks);
        for (const float g : gains) EXPECT_NEAR(g, c.expected, 1e-5);
    }
}

TEST(EdgeFillGain, CornerPixelsCountInBothStrips) {
    // The face fills the top-left 101 x 101 pixels; the current frame is 0.6 in the 10 x 10 corner
    // and 0.5 elsewhere, the reference 0.5. Each strip counts 1010 pixels, 100 of them in the corner.
    const cv::Mat current = Frame([](int x, int y) { return x < 10 && y < 10 ? 0.6f : 0.5f; });
    const std::array<float, 3> gains =
        MeasureEdgeFillGain(current, Uniform(0.5f), Shift(-50, -50), Rectangle(0, 0, 100, 100));
    // This is 1030 / 1010, about 1.0198. Counting the shared corner once would give 970 / 960,
    // about 1.0104, so the tolerance tells the two apart.
    const double expected = (2 * 100 * 0.6 + 2 * 910 * 0.5) / (2 * 1010 * 0.5);
    for (const float g : gains) EXPECT_NEAR(g, expected, 1e-5);
}

// Covers the range 0.8 to 1.25 from both sides and the lower bound on the divisor.
TEST(EdgeFillGain, GainsAreLimitedAndFlooredPerChannel) {
    struct Case {
        const char* name;
        cv::Scalar current;
        // One level for the three channels, so differences between the expected gains come from
        // the current frame alone.
        float reference;
        std::array<double, 3> expected;
    };
    // The plain ratios are 0.3 / 0.6 = 0.5, raised to 0.8, and 0.6 / 0.3 = 2, cut to 1.25. For the
    // small level over black, 0.004 x 255 = 1.02 stays inside the range and shows the divisor
    // itself. A channel that is not a number must come out as 1 and not spread NaN into the gains.
    const Case cases[] = {
        {"per channel", cv::Scalar(0.55, 0.5, 0.45), 0.5f, {1.1, 1.0, 0.9}},
        {"reference twice as bright", cv::Scalar::all(0.3), 0.6f, {0.8, 0.8, 0.8}},
        {"reference half as bright", cv::Scalar::all(0.6), 0.3f, {1.25, 1.25, 1.25}},
        // A black reference is divided by count / 255: 0.01 x 255 = 2.55, limited to 1.25.
        {"black reference", cv::Scalar::all(0.01), 0.0f, {1.25, 1.25, 1.25}},
        {"black reference, small level", cv::Scalar::all(0.004), 0.0f, {1.02, 1.02, 1.02}},
        {"current not a number", cv::Scalar(kNaN, 0.5, 0.5), 0.5f, {1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat current(kHeight, kWidth, CV_32FC3, c.current);
        const std::array<float, 3> gains =
            MeasureEdgeFillGain(current, Uniform(c.reference), Shift(-50, 0), Rectangle(0, 60, 100, 180));
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(gains[k], c.expected[k], 1e-5) << k;
    }
}

TEST(EdgeFillGain, UnusableInputLeavesTheColour) {
    // With usable input these two levels would give 0.6 / 0.5 = 1.2, so a result of 1 in the cases
    // below means the measurement was refused.
    const cv::Mat current = Uniform(0.6f);
    const cv::Mat reference = Uniform(0.5f);
    const std::vector<Point2d> face = Rectangle(0, 60, 100, 180);
    // Landmarks 108 and 144 stay finite, so the face width is still a valid 100 pixels. What is
    // lacking is a third point, without which the hull has no area.
    std::vector<Point2d> twoFinite(203, Point2d{kNaN, kNaN});
    twoFinite[108] = face[108];
    twoFinite[144] = face[144];
    std::vector<Point2d> noWidth = face;
    // Both side landmarks coincide, so the face width is 0 while the hull of the corners is still
    // a full rectangle.
    noWidth[144] = noWidth[108];
    struct Case {
        const char* name;
        cv::Mat current;
        cv::Mat reference;
        std::array<double, 9> referenceToCurrent;
        std::vector<Point2d> landmarks;
    };
    // The list of 144 landmarks ends at index 143, one short of the side landmark 144. The face
    // inside the frame spans x 100 to 200 and y 60 to 180, far from the four edges. The
    // value-initialised matrix is all zeros and cannot be inverted, and a shift of -1000 leaves no
    // current pixel with a position in the reference.
    const Case cases[] = {
        {"reference of another size", current, cv::Mat(kHeight, kWidth + 1, CV_32FC3, cv::Scalar::all(0.5)),
         Shift(-50, 0), face},
        {"empty current", cv::Mat(), reference, Shift(-50, 0), face},
        {"single channel", cv::Mat(kHeight, kWidth, CV_32FC1, cv::Scalar(0.6)),
         cv::Mat(kHeight, kWidth, CV_32FC1, cv::Scalar(0.5)), Shift(-50, 0), face},
        {"double precision", cv::Mat(kHeight, kWidth, CV_64FC3, cv::Scalar::all(0.6)),
         cv::Mat(kHeight, kWidth, CV_64FC3, cv::Scalar::all(0.5)), Shift(-50, 0), face},
        {"144 landmarks", current, reference, Shift(-50, 0), std::vector<Point2d>(face.begin(), face.begin() + 144)},
        {"no face width", current, reference, Shift(-50, 0), noWidth},
        {"two finite landmarks", current, reference, Shift(-50, 0), twoFinite},
        {"face inside the frame", current, reference, Shift(-50, 0), Rectangle(100, 60, 100, 180)},
        {"singular matrix", current, reference, std::array<double, 9>{}, face},
        {"reference entirely elsewhere", current, reference, Shift(-1000, 0), face},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<float, 3> gains =
            MeasureEdgeFillGain(c.current, c.reference, c.referenceToCurrent, c.landmarks);
        // The comparison is exact: a refused measurement returns the literal 1 and not a rounded
        // ratio. The extra parentheses keep the commas of the braced list from splitting the
        // macro's arguments.
        EXPECT_EQ(gains, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    }
}

TEST(EdgeFillGain, WildLandmarkFarOutsideTheFrameStillMeasures) {
    // The three values exceed the range of a 32-bit integer, about 2.1e9 either way, so the
    // outline cannot simply be rounded to int.
    for (const double far : {-1e12, 1e12, -3e9}) {
        SCOPED_TRACE(far);
        std::vector<Point2d> face = Rectangle(0, 60, 100, 180);
        // The two stray points stretch the hull, but landmarks 108 and 144 still give a width of
        // 100. Because both frames are uniform, the gain is 0.55 / 0.5 = 1.1 whichever pixels the
        // stretched outline adds.
        face[50] = {far, 120};
        face[51] = {50, far};
        const std::array<float, 3> gains = MeasureEdgeFillGain(Uniform(0.55f), Uniform(0.5f), Shift(-50, 0), face);
        for (const float g : gains) EXPECT_NEAR(g, 1.1, 1e-5);
    }
}

// FNV-1a from the plan's seed over a byte string; characters enter as one byte and seven zeros.
class Fnv {
public:
    void Bytes(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) h_ = (h_ ^ p[i]) * 0x100000001b3ull;
    }
    // A zero byte leaves the xor unchanged and merely multiplies by the prime. One byte followed
    // by seven zeros is thus one xor and one multiplication by the eighth power, modulo 2^64, of
    // the prime used in Bytes.
    void Character(char c) { h_ = (h_ ^ static_cast<unsigned char>(c)) * 0x1efac7090aef4a21ull; }
    void Double(double v) {
        unsigned char bytes[8];
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        // The bytes are taken from the lowest upwards by shifting, so the hash does not depend on
        // the byte order of the machine.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
        Bytes(bytes, 8);
    }
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 0x8aa8a7e9515db822ull;
};

// Common starting point of the plan tests, which change copies of it field by field.
EdgeFillReference FoundReference() {
    EdgeFillReference r;
    r.found = true;
    r.frame = 92;
    r.frameKey = "frame-92";
    r.distance = 8;
    r.strength = 0.75;
    r.referenceToCurrent = {1.01, -0.02, -80.5, 0.02, 1.01, 3.25, 0, 0, 1};
    r.residual = 0.004;
    r.poseFrames = 5;
    return r;
}

TEST(EdgeFillPlan, CarriesTheReferenceAndItsIdentity) {
    const std::array<float, 3> gains{1.1f, 0.95f, 1.0f};
    EdgeFillReference notFound = FoundReference();
    // The other fields remain filled in, so the flag alone must suppress the plan.
    notFound.found = false;
    EXPECT_EQ(MakeFrameEdgeFillPlan(notFound, gains), nullptr);

    const EdgeFillReference r = FoundReference();
    const auto plan = MakeFrameEdgeFillPlan(r, gains);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->frame, 92);
    EXPECT_EQ(plan->frameKey, "frame-92");
    EXPECT_EQ(plan->referenceToCurrent, r.referenceToCurrent);
    EXPECT_EQ(plan->gains, gains);
    EXPECT_EQ(plan->strength, 0.75);
    EXPECT_EQ(plan->distance, 8);
    EXPECT_EQ(plan->residual, 0.004);

    // The hash order is the key's characters, the nine matrix elements, the three gains, then the
    // strength. Changing this order in the plan changes each identity.
    Fnv fnv;
    for (const char c : std::string("frame-92")) fnv.Character(c);
    for (const double m : r.referenceToCurrent) fnv.Double(m);
    // The gains are floats and are widened before hashing, so 0.95f enters as the double equal to
    // that float, whose bits differ from those of the double 0.95.
    for (const float g : gains) fnv.Double(g);
    fnv.Double(0.75);
    EXPECT_EQ(plan->identity, fnv.value());
}

// Two plans that would fill the same pixels in the same way must share an identity, while
// descriptive values such as the frame number or the residual may differ. The frame is identified
// by its key: a new number with the old key keeps the identity, a new key changes it.
TEST(EdgeFillPlan, IdentityFollowsOnlyWhatChangesTheFill) {
    const std::array<float, 3> gains{1.1f, 0.95f, 1.0f};
    const uint64_t base = MakeFrameEdgeFillPlan(FoundReference(), gains)->identity;
    struct Case {
        const char* name;
        // Edits fresh copies of the reference and the gains, so one case cannot leak into the
        // next.
        std::function<void(EdgeFillReference&, std::array<float, 3>&)> change;
        bool same;
    };
    const Case cases[] = {
        {"frame", [](EdgeFillReference& r, std::array<float, 3>&) { r.frame = 96; }, true},
        {"distance", [](EdgeFillReference& r, std::array<float, 3>&) { r.distance = 4; }, true},
        {"residual", [](EdgeFillReference& r, std::array<float, 3>&) { r.residual = 0.01; }, true},
        {"pose frames", [](EdgeFillReference& r, std::array<float, 3>&) { r.poseFrames = 1; }, true},
        {"one gain", [](EdgeFillReference&, std::array<float, 3>& g) { g[1] = 0.96f; }, false},
        {"strength", [](EdgeFillReference& r, std::array<float, 3>&) { r.strength = 0.7500001; }, false},
        {"key", [](EdgeFillReference& r, std::array<float, 3>&) { r.frameKey = "frame-93"; }, false},
        {"matrix", [](EdgeFillReference& r, std::array<float, 3>&) { r.referenceToCurrent[5] = 3.5; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdgeFillReference r = FoundReference();
        std::array<float, 3> g = gains;
        c.change(r, g);
        EXPECT_EQ(MakeFrameEdgeFillPlan(r, g)->identity == base, c.same);
    }
}

}  // namespace
}  // namespace velmora
