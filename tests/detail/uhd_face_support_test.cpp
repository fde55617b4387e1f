/*
 * Checks the soft mask that marks the face on the 512 x 512 grid, from building it out of
 * landmarks to the masks derived from it for pasting. Most cases use a square of landmarks under a
 * crop that changes nothing, so expected values can be worked out by hand. The cache tests compare
 * shared pointers: the same pointer means a hit, another one a rebuild. The paste tests then ease
 * the mask by strength and coverage, or combine it with the difference and motion between two
 * generations. The last test sends a cached mask through both paths and checks that it is
 * unchanged.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdFaceSupport.h"
#include "motion/DenseFlowExecution.h"
#include "uhd_source_test_scenes.h"

namespace velmora {
namespace {

using uhd_source::BuildUhdFaceSupport;
using uhd_source_test::AxisCrop;

// The crop maps frame pixels to themselves, so landmarks are given in 512-grid pixels.
CropTransform IdentityCrop() { return AxisCrop(0.0, 0.0, 512.0); }

// The square [200, 312] x [200, 312] as four corners and its edge midpoints.
std::vector<Point2d> Square() {
    // The midpoints lie on the hull's edges and do not change its shape. The centre is (256, 256),
    // so x and 512 - x are mirror positions, which the profile test relies on.
    return {{200, 200}, {256, 200}, {312, 200}, {312, 256}, {312, 312}, {256, 312}, {200, 312}, {200, 256}};
}

// The cubic ease 3t² - 2t³, with t clamped to 0..1: it gives 0.5 at t = 0.5 and is flat at both
// ends.
double Smooth(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Builds a support that is expected to succeed. A failure is recorded but does not stop the
// calling test, which then gets whatever the build left in the matrix.
cv::Mat Support(const std::vector<Point2d>& landmarks, bool serial = true) {
    UhdDetailExecutionOptions options;
    options.serial = serial;
    cv::Mat support;
    int stages = 0;
    const Status status = BuildUhdFaceSupport(IdentityCrop(), landmarks, options, support, stages);
    EXPECT_TRUE(status.ok()) << status.message;
    return support;
}

TEST(UhdFaceSupport, RefusesTooFewLandmarksAndDegenerateHulls) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Point2d> landmarks;
        const char* message;
    };
    // The first three cases end with two usable points, either from the start or after a point
    // that is not finite in single precision is dropped. The collinear case has its three points
    // and fails later, because they enclose no area.
    const Case cases[] = {
        {"two landmarks", {{100, 100}, {200, 120}}, "UHD detail preparation requires at least three finite landmarks."},
        {"NaN leaves two",
         {{100, 100}, {nan, 150}, {200, 120}},
         "UHD detail preparation requires at least three finite landmarks."},
        // 1e39 is a finite double but overflows single precision once mapped.
        {"float overflow leaves two",
         {{100, 100}, {1e39, 150}, {200, 120}},
         "UHD detail preparation requires at least three finite landmarks."},
        {"three collinear", {{100, 100}, {150, 150}, {200, 200}}, "UHD detail landmark hull is degenerate."},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that an empty matrix afterwards proves the refusal cleared it.
        cv::Mat support(4, 4, CV_32FC1, cv::Scalar(7.0));
        int stages = 0;
        const Status status = BuildUhdFaceSupport(IdentityCrop(), c.landmarks, {}, support, stages);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_TRUE(support.empty()) << c.name;
    }
}

TEST(UhdFaceSupport, ProfileFollowsTheHullGrownBy24Pixels) {
    const cv::Mat support = Support(Square());
    ASSERT_EQ(support.type(), CV_32FC1);
    ASSERT_EQ(support.size(), cv::Size(512, 512));
    // Along the row through the centre the grown region ends at pixel 312 + 24 = 336: a pixel x
    // inside lies 337 - x from the first outside pixel, one outside lies x - 336 from the last
    // inside pixel (the 3 x 3 distance mask measures about 5% short).
    struct Sample {
        int x;
        double expected;
        double tolerance;
    };
    // The expected value is Smooth((d + 10) / 20), with d the signed distance to the edge of the
    // grown region. At x = 330, d = 7 gives Smooth(0.85), about 0.939; at x = 341, d = -5 gives
    // Smooth(0.25), about 0.156. From 10 pixels on either side the clamp yields exactly 1 or 0.
    // That absorbs the distance error at 326 (d = 11) and 348 (d = -12), so those samples need no
    // tolerance.
    const Sample samples[] = {
        {256, 1.0, 0.0},
        {326, 1.0, 0.0},
        {330, Smooth((7.0 + 10.0) / 20.0), 0.04},
        {336, Smooth((1.0 + 10.0) / 20.0), 0.04},
        {337, Smooth((-1.0 + 10.0) / 20.0), 0.04},
        {341, Smooth((-5.0 + 10.0) / 20.0), 0.04},
        {348, 0.0, 0.0},
        {500, 0.0, 0.0},
    };
    for (const Sample& s : samples) {
        // at() takes the row first: the row is fixed at 256 here and the column varies.
        EXPECT_NEAR(support.at<float>(256, s.x), s.expected, s.tolerance) << "x " << s.x;
        // The square is symmetric: the same profile on the left and along the columns.
        EXPECT_NEAR(support.at<float>(256, 512 - s.x), s.expected, s.tolerance) << "mirrored x " << s.x;
        EXPECT_NEAR(support.at<float>(s.x, 256), s.expected, s.tolerance) << "y " << s.x;
    }
    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(support, &low, &high);
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 1.0);
}

TEST(UhdFaceSupport, MapsLandmarksThroughTheCrop) {
    // The crop halves frame coordinates: the square at twice the size lands on the same grid place.
    std::vector<Point2d> doubled;
    // The corner (312, 200) becomes (624, 400) in the frame, and the 1024-pixel crop brings it
    // back to (312, 200) on the grid.
    for (const Point2d& p : Square()) doubled.push_back({2.0 * p.x, 2.0 * p.y});
    cv::Mat support;
    int stages = 0;
    ASSERT_TRUE(BuildUhdFaceSupport(AxisCrop(0.0, 0.0, 1024.0), doubled, {}, support, stages).ok());
    EXPECT_LE(cv::norm(support, Support(Square()), cv::NORM_INF), 1e-6);
}

TEST(UhdFaceSupport, ParallelAndSerialRowsAgreeAndOnlyTheParallelOneIsCounted) {
    UhdDetailExecutionOptions serial;
    serial.serial = true;
    const UhdDetailExecutionOptions parallel;
    cv::Mat a;
    cv::Mat b;
    // Starting at 3 instead of 0 tells adding to the counter from overwriting it: the serial build
    // must leave 3 and the parallel one must make it 4.
    int serialStages = 3;
    int parallelStages = 3;
    ASSERT_TRUE(BuildUhdFaceSupport(IdentityCrop(), Square(), serial, a, serialStages).ok());
    ASSERT_TRUE(BuildUhdFaceSupport(IdentityCrop(), Square(), parallel, b, parallelStages).ok());
    // The rows must agree exactly, so the way the work is split may not affect the values.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_EQ(serialStages, 3);
    EXPECT_EQ(parallelStages, 4);
}

TEST(UhdFaceSupport, WildLandmarksNeitherOverflowNorChangeRealSupports) {
    // A landmark far beyond the grid but finite in single precision stretches the hull without
    // breaking the polygon fill; one that overflows single precision is dropped.
    std::vector<Point2d> far = Square();
    // Single precision reaches about 3.4e38, so 1e30 survives the conversion and the point stays
    // in the hull.
    far.push_back({1e30, 256.0});
    const cv::Mat stretched = Support(far);
    ASSERT_FALSE(stretched.empty());
    // checkRange excludes its upper bound, so the small margin lets a value of exactly 1 pass. NaN
    // and infinity fail it too.
    EXPECT_TRUE(cv::checkRange(stretched, true, nullptr, 0.0, 1.0 + 1e-6));
    EXPECT_FLOAT_EQ(stretched.at<float>(256, 256), 1.0f);
    EXPECT_FLOAT_EQ(stretched.at<float>(256, 500), 1.0f);  // the hull now reaches the right edge

    std::vector<Point2d> overflowing = Square();
    // 1e39 lies beyond single precision, so the point is dropped and the support must equal that
    // of the plain square exactly.
    overflowing.push_back({1e39, 256.0});
    EXPECT_EQ(cv::norm(Support(overflowing), Support(Square()), cv::NORM_INF), 0.0);
}

// --- anatomical support cache -----------------------------------------------------------------

std::vector<Point2d> SquareAt(double shift) {
    // Another shift gives another key and another support, while a shift of 0 reproduces the plain
    // square bit for bit.
    std::vector<Point2d> points = Square();
    for (Point2d& p : points) p.x += shift;
    return points;
}

// Returns the cache's own pointer instead of a copy, so that callers can test for a hit by
// comparing pointers.
std::shared_ptr<const cv::Mat> Lookup(UhdAnatomicalSupportCache& cache, const std::vector<Point2d>& landmarks) {
    std::shared_ptr<const cv::Mat> support;
    const Status status = cache.Lookup(IdentityCrop(), landmarks, support);
    EXPECT_TRUE(status.ok()) << status.message;
    return support;
}

TEST(UhdAnatomicalSupportCache, ServesTheBuiltSupportAndRebuildsOnlyEvictedKeys) {
    UhdAnatomicalSupportCache cache;
    // Holding these pointers keeps evicted supports alive. Their addresses cannot be reused, so
    // the later check for a different pointer is reliable.
    std::vector<std::shared_ptr<const cv::Mat>> first;
    // Fills the cache with keys 0 to 3, which leaves key 0 as the least recently used.
    for (int k = 0; k < 4; ++k) first.push_back(Lookup(cache, SquareAt(k)));
    ASSERT_TRUE(first[0]);
    EXPECT_LE(cv::norm(*first[0], Support(Square()), cv::NORM_INF), 1e-6);

    EXPECT_EQ(Lookup(cache, SquareAt(0)), first[0]);  // a hit moves key 0 to the front
    Lookup(cache, SquareAt(4));                       // a fifth key evicts the least recent: key 1
    // Keys 0, 2 and 3 must still be hits. Key 1 is looked up last because that lookup inserts it
    // again and would push out another key.
    EXPECT_EQ(Lookup(cache, SquareAt(0)), first[0]);
    EXPECT_EQ(Lookup(cache, SquareAt(2)), first[2]);
    EXPECT_EQ(Lookup(cache, SquareAt(3)), first[3]);
    const auto rebuilt = Lookup(cache, SquareAt(1));
    EXPECT_NE(rebuilt, first[1]);
    EXPECT_EQ(cv::norm(*rebuilt, *first[1], cv::NORM_INF), 0.0);  // evicted supports stay readable
}

TEST(UhdAnatomicalSupportCache, KeysCompareBitPatterns) {
    UhdAnatomicalSupportCache cache;
    std::vector<Point2d> positive = Square();
    positive.push_back({0.0, 0.0});
    std::vector<Point2d> negative = Square();
    // -0.0 == 0.0 holds for doubles, so a cache comparing keys by value would return one support
    // for both lists. Their bits differ in the sign.
    negative.push_back({-0.0, 0.0});
    EXPECT_NE(Lookup(cache, positive), Lookup(cache, negative));
    EXPECT_EQ(Lookup(cache, positive), Lookup(cache, positive));
}

TEST(UhdAnatomicalSupportCache, FailedBuildsAreReturnedAndLeaveNoEntry) {
    UhdAnatomicalSupportCache cache;
    // Starts non-null so that the null check below proves the failed lookup reset it.
    std::shared_ptr<const cv::Mat> support = std::make_shared<cv::Mat>();
    const std::vector<Point2d> two = {{100, 100}, {200, 100}};
    // The second attempt must fail just like the first: a failure that left an entry behind could
    // turn up here as a hit.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Status status = cache.Lookup(IdentityCrop(), two, support);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "UHD detail preparation requires at least three finite landmarks.");
        EXPECT_FALSE(support);
    }
}

TEST(UhdAnatomicalSupportCache, ConcurrentLookupsOfOneKeyShareOneSupport) {
    UhdAnatomicalSupportCache cache;
    constexpr int kThreads = 8;
    // Sized before the threads start, so that each thread writes to its own element and neither
    // vector reallocates while they run.
    std::vector<std::shared_ptr<const cv::Mat>> results(kThreads);
    std::vector<Status> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&, t] { statuses[t] = cache.Lookup(IdentityCrop(), Square(), results[t]); });
    }
    // The results may be read only after the joins, which order the threads' writes before the
    // checks.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(statuses[t].ok()) << statuses[t].message;
        EXPECT_EQ(results[t], results[0]) << "thread " << t;
    }
    EXPECT_EQ(Lookup(cache, Square()), results[0]);
}

TEST(UhdAnatomicalSupportCache, ClearDropsEveryEntryButNotHandedOutSupports) {
    UhdAnatomicalSupportCache cache;
    const auto before = Lookup(cache, Square());
    // A deep copy taken before Clear, to compare the handed-out support with afterwards.
    const cv::Mat copy = before->clone();
    cache.Clear();
    const auto after = Lookup(cache, Square());
    // The old support is still held here, so the rebuilt one cannot sit at the same address by
    // chance.
    EXPECT_NE(after, before);
    EXPECT_EQ(cv::norm(*before, copy, cv::NORM_INF), 0.0);
}

// --- preview paste support ----------------------------------------------------------------------

TEST(UhdPreviewPasteSupport, EasesTheSupportTowardOne) {
    const cv::Mat support = Support(Square());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    enum class Expect { Empty, Shared, Eased, Invalid };
    struct Case {
        double strength;
        double coverage;
        Expect expect;
        double e;  // the ease of Eased: 1 - e (1 - support)
    };
    // In the eased rows, e is strength x (1 - coverage): 0.8 x 0.75 = 0.6. Out-of-range inputs act
    // as if clamped to 0..1, so strength 3 with coverage -2 counts as 1 and 0 and shares the
    // support. Strength 0 or below gives an empty mask, whereas full coverage gives e = 0, a mask
    // of ones. Values that are not finite are refused, not clamped.
    const Case cases[] = {
        {0.0, 0.0, Expect::Empty, 0},
        {-1.0, 0.0, Expect::Empty, 0},
        {1.0, 0.0, Expect::Shared, 0},
        {3.0, -2.0, Expect::Shared, 0},
        {1.0, 0.5, Expect::Eased, 0.5},
        {0.4, 0.0, Expect::Eased, 0.4},
        {0.8, 0.25, Expect::Eased, 0.6},
        {1.0, 1.0, Expect::Eased, 0.0},
        {nan, 0.0, Expect::Invalid, 0},
        {1.0, nan, Expect::Invalid, 0},
        {std::numeric_limits<double>::infinity(), 0.0, Expect::Invalid, 0},
    };
    for (const Case& c : cases) {
        cv::Mat output(3, 3, CV_32FC1, cv::Scalar(5.0));
        const Status status = UhdPreviewPasteSupport(support, c.coverage, c.strength, output);
        const std::string label = "strength " + std::to_string(c.strength) + " coverage " + std::to_string(c.coverage);
        if (c.expect == Expect::Invalid) {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << label;
            EXPECT_EQ(status.message,
                      "Preview paste support needs a 512 x 512 anatomical support and finite strengths.");
            EXPECT_TRUE(output.empty()) << label;
            continue;
        }
        ASSERT_TRUE(status.ok()) << label << ": " << status.message;
        if (c.expect == Expect::Empty) {
            EXPECT_TRUE(output.empty()) << label;
        } else if (c.expect == Expect::Shared) {
            // An equal data pointer means that the output is the input's own buffer, so writing to
            // it would change the support as well.
            EXPECT_EQ(output.data, support.data) << label;
        } else {
            ASSERT_EQ(output.size(), support.size()) << label;
            EXPECT_NE(output.data, support.data) << label;
            // With e = 0.6, a support of 0 rises to 0.4 and a support of 1 stays at 1.
            const cv::Mat expected = 1.0 - c.e * (1.0 - support);
            EXPECT_LE(cv::norm(output, expected, cv::NORM_INF), 1e-6) << label;
        }
    }
}

TEST(UhdPreviewPasteSupport, RefusesSupportsOfAnotherShape) {
    // An empty matrix, then one wrong in size, one in depth and one in channel count. The
    // strengths passed below are valid, so the shape alone causes the refusal.
    const cv::Mat shapes[] = {cv::Mat(), cv::Mat::ones(256, 256, CV_32FC1), cv::Mat::ones(512, 512, CV_8UC1),
                              cv::Mat::ones(512, 512, CV_32FC3)};
    for (const cv::Mat& support : shapes) {
        cv::Mat output;
        EXPECT_EQ(UhdPreviewPasteSupport(support, 0.0, 0.5, output).code, StatusCode::InvalidArgument);
    }
}

// The identity's definition, written out byte by byte.
uint64_t Fnv1a(const std::vector<double>& values) {
    // The offset basis of 64-bit FNV-1a; the factor in the loop is its prime. FNV-1a applies the
    // XOR before the multiplication, and the unsigned product wraps modulo 2^64 as the hash
    // requires.
    uint64_t hash = 14695981039346656037ull;
    for (double v : values) {
        unsigned char bytes[8];
        std::memcpy(bytes, &v, 8);
        // Bytes enter the hash with the least significant first, so machines of either byte order
        // get the same identity.
        if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + 8);
        for (unsigned char b : bytes) {
            hash ^= b;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

TEST(UhdPreviewPasteSupportIdentity, HashesCropLandmarksAndStrengths) {
    const CropTransform crop = AxisCrop(10.0, 20.0, 700.0);
    const std::vector<Point2d> landmarks = Square();
    // The order is part of the identity: the crop matrix, then x and y of each landmark, then
    // coverage and finally strength.
    std::vector<double> values(crop.imageToCrop.begin(), crop.imageToCrop.end());
    for (const Point2d& p : landmarks) {
        values.push_back(p.x);
        values.push_back(p.y);
    }
    values.push_back(0.25);
    values.push_back(0.75);
    const uint64_t identity = UhdPreviewPasteSupportIdentity(crop, landmarks, 0.25, 0.75);
    EXPECT_EQ(identity, Fnv1a(values));
    EXPECT_NE(identity, 0u);

    struct Change {
        const char* name;
        double coverage;
        double strength;
        double landmarkX;
    };
    // nextafter moves a value to the neighbouring double, the smallest change there is, so
    // rounding inputs before hashing would fail here. The swapped pair shows that position counts
    // as well as value.
    const Change changes[] = {
        {"strength by one bit", 0.25, std::nextafter(0.75, 1.0), 200.0},
        {"coverage by one bit", std::nextafter(0.25, 0.0), 0.75, 200.0},
        {"coverage and strength swapped", 0.75, 0.25, 200.0},
        {"landmark moved", 0.25, 0.75, 200.5},
    };
    for (const Change& c : changes) {
        std::vector<Point2d> moved = landmarks;
        // The first corner has x = 200, so the rows with 200.0 leave the landmarks as they were
        // and change just the strengths.
        moved[0].x = c.landmarkX;
        EXPECT_NE(UhdPreviewPasteSupportIdentity(crop, moved, c.coverage, c.strength), identity) << c.name;
    }
    EXPECT_EQ(UhdPreviewPasteSupportIdentity(crop, landmarks, 0.25, 0.75), identity);

    std::vector<Point2d> positiveZero = landmarks;
    positiveZero.push_back({0.0, 0.0});
    std::vector<Point2d> negativeZero = landmarks;
    // Equal as numbers but different in the sign bit, so the identities must differ, as the cache
    // keys do.
    negativeZero.push_back({-0.0, 0.0});
    EXPECT_NE(UhdPreviewPasteSupportIdentity(crop, positiveZero, 0.25, 0.75),
              UhdPreviewPasteSupportIdentity(crop, negativeZero, 0.25, 0.75));
}

// --- standard edit support ----------------------------------------------------------------------

cv::Mat Generation(uint64_t seed) { return uhd_source_test::Texture(512, 512, seed); }

// A support of 1 inside the disc of radius 120 around the centre and 0 outside.
cv::Mat DiscSupport() {
    cv::Mat support = cv::Mat::zeros(512, 512, CV_32FC1);
    cv::circle(support, {256, 256}, 120, cv::Scalar(1.0), cv::FILLED);
    return support;
}

// What one run leaves behind: its status, its mask and the number of flow estimates it made.
struct EditRun {
    Status status;
    cv::Mat support;
    int flowEstimates = 0;
};

EditRun StandardSupport(const cv::Mat& neutral, const cv::Mat& edited, const cv::Mat& anatomical, double coverage,
                        const CancelCallback& cancel = {}) {
    // The scope covers a single run, so the count below, summed over both backends, belongs to
    // that run.
    ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
    EditRun run;
    // Starts with content, so an empty mask afterwards was emptied by the call.
    run.support = cv::Mat(2, 2, CV_32FC1, cv::Scalar(3.0));
    run.status = UhdStandardEditSupport(neutral, edited, anatomical, coverage, run.support, cancel);
    run.flowEstimates = scope.cpuEstimates + scope.gpuEstimates;
    return run;
}

TEST(UhdStandardEditSupport, RefusesInvalidInputsBeforeAnyWork) {
    const cv::Mat neutral = Generation(3);
    cv::Mat withNan = neutral.clone();
    withNan.at<cv::Vec3f>(100, 100)[1] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat withInf = neutral.clone();
    withInf.at<cv::Vec3f>(5, 7)[0] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        cv::Mat neutral;
        cv::Mat edited;
        cv::Mat support;
        double coverage;
    };
    // Each case spoils one input and leaves the others valid. They share one message, and the flow
    // count of 0 shows that the refusal comes before the costly motion estimate.
    const Case cases[] = {
        {"NaN in edited", neutral, withNan, DiscSupport(), 0.0},
        {"infinity in neutral", withInf, neutral, DiscSupport(), 0.0},
        {"small generation", Generation(3)(cv::Rect(0, 0, 256, 256)).clone(), neutral, DiscSupport(), 0.0},
        {"grey generation", cv::Mat::zeros(512, 512, CV_32FC1), neutral, DiscSupport(), 0.0},
        {"small support", neutral, neutral, cv::Mat::ones(256, 256, CV_32FC1), 0.0},
        {"NaN coverage", neutral, neutral, DiscSupport(), std::numeric_limits<double>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        const EditRun run = StandardSupport(c.neutral, c.edited, c.support, c.coverage);
        EXPECT_EQ(run.status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(run.status.message, "Standard edit support needs matching finite 512 x 512 generations.") << c.name;
        EXPECT_TRUE(run.support.empty()) << c.name;
        EXPECT_EQ(run.flowEstimates, 0) << c.name;
    }
}

TEST(UhdStandardEditSupport, IdenticalGenerationsGiveNoSupportAndNoMotionEstimate) {
    const cv::Mat neutral = Generation(4);
    // The clone has equal values in another buffer, so the equality has to be found in the pixels
    // and not by comparing pointers. An empty mask with an ok status is a regular result here,
    // even at full coverage.
    const EditRun run = StandardSupport(neutral, neutral.clone(), DiscSupport(), 1.0);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    EXPECT_TRUE(run.support.empty());
    EXPECT_EQ(run.flowEstimates, 0);
}

TEST(UhdStandardEditSupport, OutsideTheFaceOnlyHeadPoseCoverageLetsEditsThrough) {
    const cv::Mat neutral = Generation(5);
    // Two flat brightenings: one inside the face support, one in a corner outside it.
    cv::Mat edited = neutral.clone();
    // The rectangle is a view into the image, so the addition changes the image itself. It spans
    // pixels 236 to 275, well inside the disc, while the corner patch is centred about 305 pixels
    // from the disc's centre.
    edited(cv::Rect(236, 236, 40, 40)) += cv::Scalar::all(0.1);
    edited(cv::Rect(20, 20, 40, 40)) += cv::Scalar::all(0.1);
    struct Case {
        double coverage;
        double corner;  // expected support at the corner patch's centre
    };
    // With coverage 0 the face support suppresses the corner edit; with coverage 1 the edit passes
    // in full. The edit inside the face must reach 1 both times.
    for (const Case& c : {Case{0.0, 0.0}, Case{1.0, 1.0}}) {
        const EditRun run = StandardSupport(neutral, edited, DiscSupport(), c.coverage);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        ASSERT_EQ(run.support.size(), cv::Size(512, 512));
        EXPECT_EQ(run.flowEstimates, 1);
        EXPECT_NEAR(run.support.at<float>(256, 256), 1.0, 1e-3) << "coverage " << c.coverage;
        EXPECT_NEAR(run.support.at<float>(40, 40), c.corner, 1e-3) << "coverage " << c.coverage;
        // Far from both edits nothing changed and nothing moved much.
        EXPECT_LT(run.support.at<float>(450, 80), 0.05f) << "coverage " << c.coverage;
        double high = 0.0;
        cv::minMaxLoc(run.support, nullptr, &high);
        EXPECT_LE(high, 1.0);
    }
}

TEST(UhdStandardEditSupport, CancellationAfterTheMotionEstimateReturnsCancelled) {
    const cv::Mat neutral = Generation(6);
    cv::Mat edited = neutral.clone();
    edited(cv::Rect(236, 236, 40, 40)) += cv::Scalar::all(0.1);
    int calls = 0;
    int callsOfUncancelledRun = 0;
    {
        // A first run counts how often the callback is asked. The second run answers true from
        // that last call on: if the count were 12, calls 1 to 11 pass and call 12 cancels. This
        // depends on both runs asking equally often, which the same inputs and backend provide.
        const EditRun run = StandardSupport(neutral, edited, DiscSupport(), 0.0, [&] {
            ++callsOfUncancelledRun;
            return false;
        });
        ASSERT_TRUE(run.status.ok());
    }
    // Let the flow estimate run to its end and stop at the support's own check afterwards.
    const EditRun run =
        StandardSupport(neutral, edited, DiscSupport(), 0.0, [&] { return ++calls >= callsOfUncancelledRun; });
    EXPECT_EQ(run.status.code, StatusCode::Cancelled);
    EXPECT_EQ(run.status.message, "UHD detail processing was cancelled.");
    EXPECT_TRUE(run.support.empty());
}

TEST(UhdFaceSupportPaths, CachedSupportStaysUntouchedByThePastePaths) {
    UhdAnatomicalSupportCache cache;
    const auto support = Lookup(cache, Square());
    const cv::Mat before = support->clone();
    cv::Mat preview;
    // At strength 1 the preview shares the cached buffer. The pass at 0.5 is handed that same
    // matrix as its output, so it must allocate a new one instead of writing the eased values into
    // the cache.
    for (const double strength : {1.0, 0.5}) {
        ASSERT_TRUE(UhdPreviewPasteSupport(*support, 0.0, strength, preview).ok());
    }
    const cv::Mat neutral = Generation(7);
    cv::Mat edited = neutral.clone();
    edited(cv::Rect(230, 230, 50, 50)) += cv::Scalar::all(0.2);
    cv::Mat standard;
    ASSERT_TRUE(UhdStandardEditSupport(neutral, edited, *support, 0.3, standard, {}).ok());
    EXPECT_EQ(cv::norm(*support, before, cv::NORM_INF), 0.0);
    // The entry must also still be in the cache under its key, as the same object.
    EXPECT_EQ(Lookup(cache, Square()), support);
}

}  // namespace
}  // namespace velmora
