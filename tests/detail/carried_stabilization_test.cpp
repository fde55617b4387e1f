/*
 * Checks three functions on 512 x 512 float fields: one pulls a forward and backward flow pair
 * toward a stabilised motion, one pulls a registration field toward a carried one, and one exposes
 * carried buffers as a seed. Small helpers build constant fields and flat vectors, and tables of
 * cases pass them by pointer, with null standing for an argument not given. Invalid input must
 * return InvalidArgument with an exact message; the blends must then leave their fields untouched,
 * while the seed function must empty its outputs. Valid input is checked against values worked out
 * by hand, including amounts of 0, -0 and 1. The seed and the registration blend run through one
 * shared list of invalid registrations, so their shape and value rules are held equal.
 */
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detail/AutomaticDetailInternal.h"

namespace velmora {
namespace {

using uhd_reprojection::BlendStabilizedEditFlow;
using uhd_reprojection::BlendStabilizedRegistration;
using uhd_reprojection::CarriedRegistrationSeed;

// Side of the square grid. A flat buffer holds kPixels values for an amount, 2 * kPixels for a
// registration and 4 * kPixels for a motion.
constexpr int kGrid = 512;
constexpr std::size_t kPixels = 512u * 512u;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The tests compare these texts for equality, so a change of wording in the messages must be made
// here too. Shape messages cover missing or wrongly sized buffers, value messages cover non-finite
// numbers and amounts outside [0,1].
constexpr const char* kMotionShape = "Stabilized UHD edit motion must be 512 x 512 with an amount.";
constexpr const char* kMotionValue = "Stabilized UHD edit motion must be finite with an amount in [0,1].";
constexpr const char* kCarriedShape = "A carried Auto registration must be 512 x 512 with an amount.";
constexpr const char* kCarriedValue = "A carried Auto registration must be finite with an amount in [0,1].";
constexpr const char* kCarriedMissing = "A carried Auto registration amount needs a carried registration.";

// Each call allocates a new two-channel matrix, so a field built here shares no pixels with
// another one.
cv::Mat Field(float x, float y) { return cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar(x, y)); }
std::vector<float> Amount(float a) { return std::vector<float>(kPixels, a); }

// Size and type are compared first because cv::norm throws on matrices that do not match. The
// infinity norm is the largest absolute difference, so 0 means that no element differs; 0 and -0
// count as equal.
bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// A stabilised motion whose four components are 10, 20, 30 and 40 at every pixel.
std::vector<float> StabilizedMotion() {
    // Four floats per pixel, interleaved: forward x, forward y, backward x, backward y. The blend
    // test relies on this order when it expects (10, 20) in the forward field and (30, 40) in the
    // backward one.
    std::vector<float> motion(4 * kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) {
        motion[4 * i + 0] = 10.0f;
        motion[4 * i + 1] = 20.0f;
        motion[4 * i + 2] = 30.0f;
        motion[4 * i + 3] = 40.0f;
    }
    return motion;
}

// Two floats per pixel with x first, the same layout as a CV_32FC2 matrix, which is what lets a
// seed matrix point straight into such a vector.
std::vector<float> CarriedField(float x, float y) {
    std::vector<float> field(2 * kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) {
        field[2 * i] = x;
        field[2 * i + 1] = y;
    }
    return field;
}

TEST(BlendStabilizedEditFlow, ValidatesEverythingBeforeWriting) {
    const std::vector<float> motion = StabilizedMotion();
    const std::vector<float> half = Amount(0.5f);
    // One float less than a full motion, so the last pixel lacks its fourth component.
    const std::vector<float> shortMotion(4 * kPixels - 1, 0.0f);
    // This one is a value too long, kPixels + 1, and shows that a larger buffer is refused as well
    // as a smaller one.
    const std::vector<float> shortAmount(kPixels + 1, 0.5f);
    // Bad values sit at the last pixel, after pixels that a blend would already have changed.
    auto withMotion = [&](std::size_t component, float value) {
        std::vector<float> m = motion;
        // With component 3 this is index 4 * 262143 + 3 = 1048575, the final element of the
        // vector.
        m[4 * (kPixels - 1) + component] = value;
        return m;
    };
    auto withAmount = [&](float value) {
        std::vector<float> a = half;
        a.back() = value;
        return a;
    };
    // Each of the four components gets its own bad vector, so a finite check that skips one of
    // them fails a case.
    const std::vector<float> nanX = withMotion(0, kNaN), infY = withMotion(1, kInfinity);
    const std::vector<float> nanBackX = withMotion(2, kNaN), infBackY = withMotion(3, -kInfinity);
    // -1e-30 is too small to show in a result: 1 + -1e-30 * 9 is still 1 in float. Only an
    // explicit range check can refuse it.
    const std::vector<float> above = withAmount(1.0001f), negative = withAmount(-1e-30f);
    // -1e-40 lies below the smallest normal float, about 1.2e-38. Arithmetic that flushes
    // subnormals to zero would take it for an allowed 0, yet it must be refused as negative.
    const std::vector<float> subnormal = withAmount(-1e-40f), nanAmount = withAmount(kNaN);
    const std::vector<float> infAmount = withAmount(kInfinity);
    // The vectors are held by pointer and must outlive the table; a null pointer is passed on as a
    // missing argument.
    struct Case {
        const char* name;
        const std::vector<float>* motion;
        const std::vector<float>* amount;
        cv::Mat forward, backward;
        const char* message;
    };
    const Case cases[] = {
        {"motion without an amount", &motion, nullptr, Field(1, 2), Field(3, 4), kMotionShape},
        {"amount without a motion", nullptr, &half, Field(1, 2), Field(3, 4), kMotionShape},
        {"short motion", &shortMotion, &half, Field(1, 2), Field(3, 4), kMotionShape},
        {"long amount", &motion, &shortAmount, Field(1, 2), Field(3, 4), kMotionShape},
        {"one-channel forward", &motion, &half, cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(1)), Field(3, 4),
         kMotionShape},
        {"small backward", &motion, &half, Field(1, 2), cv::Mat(kGrid, 511, CV_32FC2, cv::Scalar(3, 4)), kMotionShape},
        {"NaN forward x", &nanX, &half, Field(1, 2), Field(3, 4), kMotionValue},
        {"infinite forward y", &infY, &half, Field(1, 2), Field(3, 4), kMotionValue},
        {"NaN backward x", &nanBackX, &half, Field(1, 2), Field(3, 4), kMotionValue},
        {"infinite backward y", &infBackY, &half, Field(1, 2), Field(3, 4), kMotionValue},
        {"amount above 1", &motion, &above, Field(1, 2), Field(3, 4), kMotionValue},
        {"amount -1e-30", &motion, &negative, Field(1, 2), Field(3, 4), kMotionValue},
        {"subnormal negative amount", &motion, &subnormal, Field(1, 2), Field(3, 4), kMotionValue},
        {"NaN amount", &motion, &nanAmount, Field(1, 2), Field(3, 4), kMotionValue},
        {"infinite amount", &motion, &infAmount, Field(1, 2), Field(3, 4), kMotionValue},
    };
    for (const Case& c : cases) {
        // Copying a cv::Mat shares its pixels, so without clone the call would write into the
        // table entry and the comparison below would check a buffer against itself.
        cv::Mat forward = c.forward.clone(), backward = c.backward.clone();
        const Status status = BlendStabilizedEditFlow(c.motion, c.amount, forward, backward);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        // Since the bad value comes last, this holds only if the whole input is checked before the
        // first pixel is written, in both fields.
        EXPECT_TRUE(Same(forward, c.forward)) << c.name;
        EXPECT_TRUE(Same(backward, c.backward)) << c.name;
    }
}

TEST(BlendStabilizedEditFlow, PullsTheEstimateByItsAmount) {
    const std::vector<float> motion = StabilizedMotion();
    std::vector<float> mixed = Amount(0.0f);
    mixed[0] = -0.0f;           // -0 passes and changes nothing
    mixed[1] = 0.25f;           // pixel (1, 0)
    mixed[kPixels - 1] = 1.0f;  // the last pixel
    struct Case {
        const char* name;
        const std::vector<float>* motion;
        const std::vector<float>* amount;
    };
    const std::vector<float> zero = Amount(0.0f);
    const Case neither{"neither given", nullptr, nullptr};
    const Case zeros{"all amounts 0", &motion, &zero};
    // No input at all and an amount of 0 everywhere are both successes that must leave every pixel
    // as it was.
    for (const Case& c : {neither, zeros}) {
        cv::Mat forward(kGrid, kGrid, CV_32FC2), backward(kGrid, kGrid, CV_32FC2);
        // Fixed seeds make the run repeatable, and varied values reveal changes, such as moved
        // pixels, that a constant field would hide.
        cv::RNG(3).fill(forward, cv::RNG::UNIFORM, cv::Scalar::all(-5), cv::Scalar::all(5));
        cv::RNG(4).fill(backward, cv::RNG::UNIFORM, cv::Scalar::all(-5), cv::Scalar::all(5));
        const cv::Mat forwardBefore = forward.clone(), backwardBefore = backward.clone();
        ASSERT_TRUE(BlendStabilizedEditFlow(c.motion, c.amount, forward, backward).ok()) << c.name;
        EXPECT_TRUE(Same(forward, forwardBefore)) << c.name;
        EXPECT_TRUE(Same(backward, backwardBefore)) << c.name;
    }

    cv::Mat forward = Field(2.0f, -2.0f), backward = Field(6.0f, 8.0f);
    ASSERT_TRUE(BlendStabilizedEditFlow(&motion, &mixed, forward, backward).ok());
    EXPECT_EQ(forward.at<cv::Vec2f>(0, 0), cv::Vec2f(2.0f, -2.0f));
    EXPECT_EQ(backward.at<cv::Vec2f>(0, 0), cv::Vec2f(6.0f, 8.0f));
    // 2 + 0.25 (10 - 2) = 4, -2 + 0.25 (20 + 2) = 3.5, 6 + 0.25 (30 - 6) = 12, 8 + 0.25 (40 - 8) = 16.
    EXPECT_EQ(forward.at<cv::Vec2f>(0, 1), cv::Vec2f(4.0f, 3.5f));
    // at takes the row first, so (0, 1) is row 0, column 1, which is flat index 1 and has the
    // amount 0.25.
    EXPECT_EQ(backward.at<cv::Vec2f>(0, 1), cv::Vec2f(12.0f, 16.0f));
    // At amount 1 these numbers are exact: 2 + 1 (10 - 2) = 10 and -2 + 1 (20 + 2) = 20.
    EXPECT_EQ(forward.at<cv::Vec2f>(511, 511), cv::Vec2f(10.0f, 20.0f));
    EXPECT_EQ(backward.at<cv::Vec2f>(511, 511), cv::Vec2f(30.0f, 40.0f));
    EXPECT_EQ(forward.at<cv::Vec2f>(100, 100), cv::Vec2f(2.0f, -2.0f));

    // An amount of 1 is computed as x + 1 (s - x): with x = 0.1 and s = 1e-9 the difference rounds
    // to -0.1 in float, so the result is 0 and not s.
    std::vector<float> tinyMotion(4 * kPixels, 1e-9f);
    const std::vector<float> one = Amount(1.0f);
    cv::Mat f = Field(0.1f, 0.1f), b = Field(0.1f, 0.1f);
    ASSERT_TRUE(BlendStabilizedEditFlow(&tinyMotion, &one, f, b).ok());
    // The registration blend differs on this point: its test expects the target value itself at
    // amount 1. Giving both blends the same formula would break one of the two tests.
    EXPECT_EQ(f.at<cv::Vec2f>(7, 7), cv::Vec2f(0.0f, 0.0f));
    EXPECT_EQ(b.at<cv::Vec2f>(7, 7), cv::Vec2f(0.0f, 0.0f));
}

TEST(CarriedRegistrationSeed, SeedsFromTheCallersBuffers) {
    const std::vector<float> carried = CarriedField(1.5f, -2.5f);
    const std::vector<float> own = Amount(0.25f);
    const std::vector<float> fallback = Amount(0.75f);
    const std::vector<float> zero = Amount(0.0f);
    struct Case {
        const char* name;
        const std::vector<float>* registration;
        const std::vector<float>* amount;
        const std::vector<float>* fallback;
        // Also tells which buffer must be chosen, because the address of the seed amount is
        // compared with it.
        const std::vector<float>* expectedAmount;  // null: no seed
    };
    // The registration's own amount wins over the fallback. When it is 0 everywhere there is no
    // seed, and the fallback of 0.75 does not step in. An amount without a registration is
    // accepted here, while BlendStabilizedRegistration refuses it.
    const Case cases[] = {
        {"no carried registration", nullptr, nullptr, nullptr, nullptr},
        {"only a carried amount", nullptr, &own, &fallback, nullptr},
        {"its own amount", &carried, &own, &fallback, &own},
        {"the stabilisation amount", &carried, nullptr, &fallback, &fallback},
        {"all amounts 0", &carried, &zero, &fallback, nullptr},
    };
    for (const Case& c : cases) {
        // Both outputs start filled, so finding them empty afterwards proves that the call cleared
        // them.
        cv::Mat seed = Field(9, 9), seedAmount(4, 4, CV_32FC1, cv::Scalar(1));
        ASSERT_TRUE(CarriedRegistrationSeed(c.registration, c.amount, c.fallback, seed, seedAmount).ok()) << c.name;
        if (c.expectedAmount == nullptr) {
            EXPECT_TRUE(seed.empty()) << c.name;
            EXPECT_TRUE(seedAmount.empty()) << c.name;
            // The checks below read pixels, which an empty matrix does not have.
            continue;
        }
        // ASSERT stops the test here, since reading elements as Vec2f makes sense only for this
        // type.
        ASSERT_EQ(seed.type(), CV_32FC2) << c.name;
        ASSERT_EQ(seedAmount.type(), CV_32FC1) << c.name;
        EXPECT_EQ(seed.size(), cv::Size(kGrid, kGrid)) << c.name;
        EXPECT_EQ(seedAmount.size(), cv::Size(kGrid, kGrid)) << c.name;
        // Views of the caller's buffers, not copies.
        EXPECT_EQ(seed.ptr<float>(), carried.data()) << c.name;
        // Because the seed points into the caller's memory, the vectors must stay alive and keep
        // their size for as long as the seed is used.
        EXPECT_EQ(seedAmount.ptr<float>(), c.expectedAmount->data()) << c.name;
        // All pixels are equal, so this checks the channel order rather than the pixel position.
        EXPECT_EQ(seed.at<cv::Vec2f>(300, 200), cv::Vec2f(1.5f, -2.5f)) << c.name;
    }
}

// The invalid carried registrations shared by the seed and the blend; bad values sit at the last
// pixel, after pixels a blend would already have changed.
struct CarriedCase {
    const char* name;
    std::vector<float> registration;
    // Decides whether amount is passed as the registration's own or as the fallback. False with an
    // empty amount means that neither is given.
    bool withOwnAmount;
    std::vector<float> amount;
    const char* message;
};

std::vector<CarriedCase> InvalidCarriedCases() {
    const std::vector<float> good = CarriedField(1.0f, 2.0f);
    auto registration = [&](std::size_t component, float value) {
        std::vector<float> r = good;
        // For y this is index 2 * 262143 + 1 = 524287, the last element.
        r[2 * (kPixels - 1) + component] = value;
        return r;
    };
    auto amount = [](float value) {
        std::vector<float> a = Amount(0.5f);
        a.back() = value;
        return a;
    };
    // The last case pairs a NaN with amounts of 0: the values must be checked before the shortcut
    // that treats zero amounts as nothing to do. The short registration lacks one whole pixel, so
    // its length is still even.
    return {
        {"no amount at all", good, false, {}, kCarriedShape},
        {"short registration", std::vector<float>(2 * kPixels - 2, 0.0f), true, Amount(0.5f), kCarriedShape},
        {"long amount", good, true, std::vector<float>(kPixels + 1, 0.5f), kCarriedShape},
        {"short fallback amount", good, false, std::vector<float>(kPixels - 1, 0.5f), kCarriedShape},
        {"NaN x", registration(0, kNaN), true, Amount(0.5f), kCarriedValue},
        {"infinite y", registration(1, kInfinity), true, Amount(0.5f), kCarriedValue},
        {"amount -1e-30", good, true, amount(-1e-30f), kCarriedValue},
        {"subnormal negative amount", good, true, amount(-1e-40f), kCarriedValue},
        {"amount above 1", good, true, amount(1.5f), kCarriedValue},
        {"NaN fallback amount", good, false, amount(kNaN), kCarriedValue},
        {"NaN x under zero amounts", registration(0, kNaN), true, Amount(0.0f), kCarriedValue},
    };
}

TEST(CarriedRegistrationSeed, RejectsInvalidCarriedRegistrations) {
    for (const CarriedCase& c : InvalidCarriedCases()) {
        const std::vector<float>* own = c.withOwnAmount ? &c.amount : nullptr;
        // At most one of the two pointers is set, so a bad fallback is tested without an own
        // amount that would hide it.
        const std::vector<float>* fallback = c.withOwnAmount || c.amount.empty() ? nullptr : &c.amount;
        cv::Mat seed = Field(9, 9), seedAmount = Field(9, 9);
        const Status status = CarriedRegistrationSeed(&c.registration, own, fallback, seed, seedAmount);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        // A failed call must not leave an earlier seed behind, so the outputs are emptied on
        // errors too.
        EXPECT_TRUE(seed.empty()) << c.name;
        EXPECT_TRUE(seedAmount.empty()) << c.name;
    }
}

TEST(BlendStabilizedRegistration, RejectsInvalidInputWithoutWriting) {
    for (const CarriedCase& c : InvalidCarriedCases()) {
        const std::vector<float>* own = c.withOwnAmount ? &c.amount : nullptr;
        const std::vector<float>* fallback = c.withOwnAmount || c.amount.empty() ? nullptr : &c.amount;
        cv::Mat field = Field(7, 8);
        const Status status = BlendStabilizedRegistration(&c.registration, own, fallback, field);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        // Compared with a newly built field, because the one passed in may have been written to.
        EXPECT_TRUE(Same(field, Field(7, 8))) << c.name;
    }
    const std::vector<float> carried = CarriedField(1.0f, 2.0f);
    const std::vector<float> half = Amount(0.5f);
    struct Case {
        const char* name;
        const std::vector<float>* registration;
        const std::vector<float>* amount;
        const std::vector<float>* fallback;
        cv::Mat field;
        const char* message;
    };
    // An own amount without a registration is an error even beside a valid fallback. The other two
    // cases have good vectors and a wrong target, in channels or in size, and get the shape
    // message.
    const Case cases[] = {
        {"only a carried amount", nullptr, &half, nullptr, Field(7, 8), kCarriedMissing},
        {"only a carried amount beside a fallback", nullptr, &half, &half, Field(7, 8), kCarriedMissing},
        {"one-channel field", &carried, &half, nullptr, cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(7)), kCarriedShape},
        {"small field", &carried, &half, nullptr, cv::Mat(256, 256, CV_32FC2, cv::Scalar(7, 8)), kCarriedShape},
    };
    for (const Case& c : cases) {
        cv::Mat field = c.field.clone();
        const Status status = BlendStabilizedRegistration(c.registration, c.amount, c.fallback, field);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_TRUE(Same(field, c.field)) << c.name;
    }
}

TEST(BlendStabilizedRegistration, PullsTheFieldTowardTheCarriedOne) {
    // Only the stabilisation amount without a registration changes nothing.
    const std::vector<float> half = Amount(0.5f);
    cv::Mat field = Field(7, 8);
    ASSERT_TRUE(BlendStabilizedRegistration(nullptr, nullptr, &half, field).ok());
    EXPECT_TRUE(Same(field, Field(7, 8)));
    // Runs on the same field, which the call before must have left at (7, 8).
    ASSERT_TRUE(BlendStabilizedRegistration(nullptr, nullptr, nullptr, field).ok());
    EXPECT_TRUE(Same(field, Field(7, 8)));

    // Per pixel: amount 1 copies (exactly, even where x + (c - x) would round), 0.25 blends, 0 and
    // -0 keep the field.
    const std::vector<float> carried = CarriedField(1e-9f, 2.0f);
    std::vector<float> amount = Amount(0.0f);
    amount[0] = 1.0f;
    amount[1] = 0.25f;
    amount[2] = -0.0f;
    // If this were used in place of the own amount, the pixels with amount 0 would turn into the
    // carried value and the checks below would fail.
    const std::vector<float> ignoredFallback = Amount(1.0f);
    field = Field(0.1f, 6.0f);
    ASSERT_TRUE(BlendStabilizedRegistration(&carried, &amount, &ignoredFallback, field).ok());
    EXPECT_EQ(field.at<cv::Vec2f>(0, 0), cv::Vec2f(1e-9f, 2.0f));
    // 6 + 0.25 (2 - 6) = 5; in x, 0.1 + 0.25 (1e-9 - 0.1) to float rounding.
    EXPECT_NEAR(field.at<cv::Vec2f>(0, 1)[0], 0.075, 1e-7);
    // Exact equality works here because 6, -4 and 0.25 have exact float forms.
    EXPECT_EQ(field.at<cv::Vec2f>(0, 1)[1], 5.0f);
    EXPECT_EQ(field.at<cv::Vec2f>(0, 2), cv::Vec2f(0.1f, 6.0f));
    EXPECT_EQ(field.at<cv::Vec2f>(400, 3), cv::Vec2f(0.1f, 6.0f));

    // Without its own amount the stabilisation amount applies.
    field = Field(0.1f, 6.0f);
    ASSERT_TRUE(BlendStabilizedRegistration(&carried, nullptr, &ignoredFallback, field).ok());
    // This pixel kept (0.1, 6) above under its own amount of 0; now the fallback of 1 applies and
    // it takes the carried value exactly.
    EXPECT_EQ(field.at<cv::Vec2f>(400, 3), cv::Vec2f(1e-9f, 2.0f));
}

}  // namespace
}  // namespace velmora
