#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/AutomaticDetailInternal.h"
#include "detail/AutomaticRegistration.h"
#include "tests/detail/source_only_test_faces.h"
#include "tests/detail/uhd_source_test_scenes.h"

namespace velmora {
namespace {

using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::Translate;
using uhd_reprojection::AutomaticMouthStartScale;
using uhd_reprojection::RegisterAutomaticDetail;

constexpr int kGrid = 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

cv::Mat Field(float x, float y) { return cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar(x, y)); }

// A textured neutral generation and an edit that shows it moved by (dx, dy) pixels, (-2, +1) unless
// given, so that edited(p) = neutral(p - (dx, dy)) exactly; the landmarks move with it. The texture
// reaches `margin` pixels beyond the grid on each side.
struct ShiftedPair {
    cv::Mat neutral, edited;
    std::vector<Point2d> source = Face();
    std::vector<Point2d> editedPoints = Face();

    explicit ShiftedPair(int dx = -2, int dy = 1, int margin = 8, uint64_t seed = 52) {
        const cv::Mat texture = uhd_source_test::Texture(kGrid + 2 * margin, kGrid + 2 * margin, seed);
        neutral = texture(cv::Rect(margin, margin, kGrid, kGrid)).clone();
        edited = texture(cv::Rect(margin - dx, margin - dy, kGrid, kGrid)).clone();
        Translate(editedPoints, 0, kLandmarkCount, dx, dy);
    }
    UhdFeatureGeometry geometry() const { return Geometry(source, source, editedPoints); }
};

// Distance from (x, y) to the nearest feature region of the synthetic face, counting the eyes'
// and the mouth's boxes grown by a margin.
bool NearFeature(int x, int y) {
    const cv::Rect eyes(130, 150, 260, 100);
    const cv::Rect mouth(160, 290, 200, 110);
    const cv::Point p(x, y);
    return eyes.contains(p) || mouth.contains(p);
}

TEST(AutomaticMouthStartScale, FollowsTheNativeSizeWithinItsClamp) {
    struct Case {
        int native;
        double scale;  // 1280 / max(n, 512) by hand, clamped to [0.5, 8]
    };
    const Case cases[] = {{100, 2.5}, {511, 2.5}, {512, 2.5}, {1280, 1.0}, {2048, 0.625}, {2560, 0.5}, {4000, 0.5}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(AutomaticMouthStartScale(c.native), c.scale) << c.native;
}

TEST(EstimateUhdAutomaticRegistration, RejectsInvalidInputAndReleasesTheOutput) {
    const ShiftedPair pair;
    const cv::Mat forward = Field(2.0f, -1.0f);
    const cv::Mat backward = Field(-2.0f, 1.0f);
    cv::Mat nanMotion = backward.clone();
    nanMotion.at<cv::Vec2f>(100, 200)[1] = kNaN;
    cv::Mat infiniteEdit = pair.edited.clone();
    infiniteEdit.at<cv::Vec3f>(5, 6)[2] = kInfinity;
    struct Case {
        const char* name;
        cv::Mat edited, neutral, forward, backward;
        int native;
    };
    const Case cases[] = {
        {"native 511", pair.edited, pair.neutral, forward, backward, 511},
        {"small edit", pair.edited(cv::Rect(0, 0, 511, 512)).clone(), pair.neutral, forward, backward, 1024},
        {"grey neutral", pair.edited, cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.5)), forward, backward, 1024},
        {"one-channel motion", pair.edited, pair.neutral, cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0)), backward,
         1024},
        {"empty backward", pair.edited, pair.neutral, forward, cv::Mat(), 1024},
        {"NaN motion", pair.edited, pair.neutral, forward, nanMotion, 1024},
        {"infinite edit", infiniteEdit, pair.neutral, forward, backward, 1024},
    };
    for (const Case& c : cases) {
        cv::Mat field = Field(9.0f, 9.0f);
        const Status status = EstimateUhdAutomaticRegistration(pair.geometry(), c.edited, c.neutral, c.forward,
                                                               c.backward, c.native, field, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message,
                  "Auto registration needs finite 512 x 512 generations, edit motion and a native size.")
            << c.name;
        EXPECT_TRUE(field.empty()) << c.name;
    }
}

TEST(EstimateUhdAutomaticRegistration, RecoversAShiftAwayFromTheFeatures) {
    const ShiftedPair pair;
    struct Case {
        const char* name;
        cv::Mat forward, backward;
        bool strict;  // every pixel within a quarter pixel
    };
    // With the shift as the edit motion the flow confirms it; with a still edit motion the flow has
    // to find the two pixels itself.
    const Case cases[] = {
        {"shift as the edit motion", Field(2.0f, -1.0f), Field(-2.0f, 1.0f), true},
        {"still edit motion", Field(0.0f, 0.0f), Field(0.0f, 0.0f), false},
    };
    for (const Case& c : cases) {
        cv::Mat field;
        const Status status = EstimateUhdAutomaticRegistration(pair.geometry(), pair.edited, pair.neutral, c.forward,
                                                               c.backward, 512, field, {});
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        ASSERT_EQ(field.type(), CV_32FC2) << c.name;
        ASSERT_EQ(field.size(), cv::Size(kGrid, kGrid)) << c.name;
        double worst = 0.0;
        int checked = 0, close = 0;
        for (int y = 16; y < kGrid - 16; ++y) {
            for (int x = 16; x < kGrid - 16; ++x) {
                if (NearFeature(x, y)) continue;
                const cv::Vec2f f = field.at<cv::Vec2f>(y, x);
                const double error = std::hypot(f[0] - 2.0, f[1] + 1.0);
                worst = std::max(worst, error);
                if (error < 0.25) ++close;
                ++checked;
            }
        }
        EXPECT_GT(checked, 150000) << c.name;
        if (c.strict) {
            EXPECT_LT(worst, 0.25) << c.name;
        } else {
            // The flow alone is good to a quarter pixel over the texture but for a few small spots.
            EXPECT_GT(close, checked * 99 / 100) << c.name;
            EXPECT_LT(worst, 0.5) << c.name;
        }
    }
}

TEST(EstimateUhdAutomaticRegistration, CancellationAndInvalidGeometryPassThrough) {
    const ShiftedPair pair;
    cv::Mat field = Field(1.0f, 1.0f);
    Status status = EstimateUhdAutomaticRegistration(pair.geometry(), pair.edited, pair.neutral, Field(2.0f, -1.0f),
                                                     Field(-2.0f, 1.0f), 1024, field, [] { return true; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_TRUE(field.empty());

    // A geometry without landmarks cannot carry a feature envelope.
    field = Field(1.0f, 1.0f);
    status = EstimateUhdAutomaticRegistration(UhdFeatureGeometry{}, pair.edited, pair.neutral, Field(2.0f, -1.0f),
                                              Field(-2.0f, 1.0f), 1024, field, {});
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_TRUE(field.empty());
}

TEST(AutomaticMouthStart, StartsFromTheMouthFieldOnlyWhenItWasGuided) {
    const std::vector<Point2d> source = Face(120.0, 8.0, 20.0);
    std::vector<Point2d> brokenEdit = source;
    brokenEdit[60].x = std::nan("");
    struct Case {
        const char* name;
        std::vector<Point2d> edited;
        bool empty;  // no landmarks at all
        CancelCallback cancel;
        StatusCode code;
        bool started;
        bool cells;  // cells handed in and around the mouth
    };
    const Case cases[] = {
        {"opened mouth", Face(120.0, 30.0, 40.0), false, {}, StatusCode::Ok, true, true},
        {"mouth unchanged", source, false, {}, StatusCode::Ok, true, false},
        {"unusable edited mouth", brokenEdit, false, {}, StatusCode::Ok, false, false},
        {"no landmarks", {}, true, {}, StatusCode::InvalidArgument, false, false},
        {"cancelled", Face(120.0, 30.0, 40.0), false, [] { return true; }, StatusCode::Cancelled, false, false},
    };
    // The base motion moves the picture 2 pixels right where the face's outline (the box 100..412 x
    // 80..420) stays: beside the outline's right edge the start reads the plate 2 pixels into the
    // face, and those cells are handed to the generated face whatever the mouth does. The cells less
    // the outline crossings leave them out and keep the opening.
    const cv::Rect mouth(150, 300, 212, 80);
    const cv::Rect rightEdge(400, 80, 20, 340);
    const cv::Mat base = Field(2.0f, -1.0f);
    for (const Case& c : cases) {
        const UhdFeatureGeometry geometry = c.empty ? UhdFeatureGeometry{} : Geometry(source, source, c.edited);
        cv::Mat start = Field(9.0f, 9.0f), cells(4, 4, CV_32FC1, cv::Scalar(1.0f));
        cv::Mat uncrossed(4, 4, CV_32FC1, cv::Scalar(1.0f));
        double distortion = -1.0;
        const Status status =
            uhd_reprojection::AutomaticMouthStart(geometry, base, 1024, start, cells, distortion, c.cancel, &uncrossed);
        EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
        EXPECT_EQ(!start.empty(), c.started) << c.name;
        EXPECT_EQ(!cells.empty() && cv::countNonZero(cells(mouth) > 0.0f) > 0, c.cells) << c.name;
        if (!c.started) {
            EXPECT_TRUE(cells.empty()) << c.name;
            EXPECT_TRUE(uncrossed.empty()) << c.name;
        }
        if (!status.ok()) continue;
        EXPECT_TRUE(std::isfinite(distortion) && distortion > 0.0) << c.name;
        if (c.started) {
            ASSERT_EQ(start.type(), CV_32FC2) << c.name;
            EXPECT_TRUE(cv::checkRange(start)) << c.name;
            // Far from the mouth the start keeps the base motion.
            EXPECT_EQ(start.at<cv::Vec2f>(40, 40), cv::Vec2f(2.0f, -1.0f)) << c.name;
        }
        if (c.cells) {
            EXPECT_GT(cv::countNonZero(cells(mouth) > 0.999f), 0) << c.name;
        }
        if (c.started) {
            ASSERT_FALSE(cells.empty()) << c.name;
            EXPECT_GT(cv::countNonZero(cells(rightEdge) > 0.999f), 0) << c.name;
            ASSERT_FALSE(uncrossed.empty()) << c.name;
            EXPECT_EQ(cv::countNonZero(uncrossed(rightEdge) > 0.0f), 0) << c.name;
            EXPECT_EQ(cv::countNonZero(uncrossed(mouth) > 0.999f), cv::countNonZero(cells(mouth) > 0.999f)) << c.name;
        }
    }
}

TEST(RegisterAutomaticDetail, FillsGeneratedCellsBeforeTheFlow) {
    const ShiftedPair pair;
    // The start knows the shift except in a block that holds nonsense; the map marks that block.
    cv::Mat start = Field(2.0f, -1.0f);
    const cv::Rect block(240, 100, 24, 24);
    start(block).setTo(cv::Scalar(40.0f, 40.0f));
    cv::Mat cells(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    cells(block).setTo(1.0f);

    struct Case {
        const char* name;
        cv::Mat cells;
        bool recovered;  // whether the block ends up with the shift
    };
    const Case cases[] = {{"with the map", cells, true}, {"without a map", cv::Mat(), false}};
    for (const Case& c : cases) {
        cv::Mat output;
        ASSERT_TRUE(RegisterAutomaticDetail(pair.edited, pair.neutral, start, c.cells, output, {}).ok()) << c.name;
        const cv::Vec2f centre = output.at<cv::Vec2f>(block.y + 12, block.x + 12);
        const double error = std::hypot(centre[0] - 2.0, centre[1] + 1.0);
        if (c.recovered) {
            EXPECT_LT(error, 0.25) << c.name;
        } else {
            EXPECT_GT(error, 5.0) << c.name;
        }
    }
}

TEST(RegisterAutomaticDetail, StartsFromAFiniteSeedOnly) {
    // Flat generations give the flow nothing to measure, so the registration is where the flow
    // started, composed with the start: start + (seed - start) x weight.
    const cv::Mat flat(kGrid, kGrid, CV_32FC3, cv::Scalar::all(0.5f));
    const cv::Mat start = Field(1.0f, 0.5f);
    const cv::Mat seed = Field(4.0f, -1.5f);
    const cv::Mat fullWeight(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f));
    const cv::Mat halfWeight(kGrid, kGrid, CV_32FC1, cv::Scalar(0.5f));
    cv::Mat nanWeight = fullWeight.clone();
    nanWeight.at<float>(300, 17) = kNaN;
    const cv::Mat smallSeed(256, 256, CV_32FC2, cv::Scalar(4.0f, -1.5f));
    struct Case {
        const char* name;
        const cv::Mat* seed;
        const cv::Mat* weight;
        cv::Vec2f expected;
    };
    const Case cases[] = {
        {"no seed", nullptr, nullptr, {1.0f, 0.5f}},
        {"seed without weight", &seed, nullptr, {1.0f, 0.5f}},
        {"NaN in the weight", &seed, &nanWeight, {1.0f, 0.5f}},
        {"seed of another size", &smallSeed, &fullWeight, {1.0f, 0.5f}},
        {"full weight", &seed, &fullWeight, {4.0f, -1.5f}},
        {"half weight", &seed, &halfWeight, {2.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        cv::Mat output;
        ASSERT_TRUE(RegisterAutomaticDetail(flat, flat, start, cv::Mat(), output, {}, c.seed, c.weight).ok()) << c.name;
        ASSERT_FALSE(output.empty()) << c.name;
        const cv::Mat expected(kGrid, kGrid, CV_32FC2, cv::Scalar(c.expected[0], c.expected[1]));
        EXPECT_LT(cv::norm(output, expected, cv::NORM_INF), 1e-4) << c.name;
    }
}

TEST(RegisterAutomaticDetail, StopsWhenCancelled) {
    const ShiftedPair pair;
    cv::Mat cells(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    struct Case {
        const char* name;
        cv::Mat cells;
        int allowedChecks;  // the callback answers false this many times, then true
    };
    // With a map the fill asks first; without one the first question comes after the pull and the
    // second at the end.
    const Case cases[] = {{"fill entry", cells, 0}, {"after the pull", cv::Mat(), 0}, {"at the end", cv::Mat(), 1}};
    for (const Case& c : cases) {
        int calls = 0;
        cv::Mat output;
        const Status status = RegisterAutomaticDetail(pair.edited, pair.neutral, Field(2.0f, -1.0f), c.cells, output,
                                                      [&] { return calls++ >= c.allowedChecks; });
        EXPECT_EQ(status.code, StatusCode::Cancelled) << c.name;
        EXPECT_EQ(status.message, "UHD detail processing was cancelled.") << c.name;
    }
}

// A grey plane with a faint grain (the same in every picture, so that the flow finds where the
// plane stays) crossed by a dark stroke about three pixels thick whose centre row is `centre(x)`,
// drawn from its profile so that every row position is exact to sub-pixel level.
template <typename Centre>
cv::Mat Stroke(Centre centre) {
    const cv::Mat grain = uhd_source_test::Texture(kGrid, kGrid, 11);
    cv::Mat image(kGrid, kGrid, CV_32FC3);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const double t = (y - centre(x)) / 1.5;
            const cv::Vec3f g = grain.at<cv::Vec3f>(y, x);
            for (int c = 0; c < 3; ++c) {
                image.at<cv::Vec3f>(y, x)[c] = static_cast<float>(0.6 + 0.3 * (g[c] - 0.5) - 0.5 * std::exp(-t * t));
            }
        }
    }
    return image;
}

// The row of a column's stroke between two rows: the centroid of its core, where the stroke takes
// the plane below 0.45 (the grain alone stays above 0.5).
double StrokeRow(const cv::Mat& image, int x, int top, int bottom) {
    double mass = 0.0, moment = 0.0;
    for (int y = top; y <= bottom; ++y) {
        const double ink = std::max(0.0, 0.45 - image.at<cv::Vec3f>(y, x)[0]);
        mass += ink;
        moment += ink * y;
    }
    return moment / mass;
}

// A lip-thin stroke along row 256 and the edit that bends it up by three pixels over its middle.
struct BentStroke {
    static constexpr double kRow = 256.0;
    static double Bend(int x) { return 3.0 * std::exp(-std::pow((x - 256.0) / 40.0, 2.0)); }
    cv::Mat neutral = Stroke([](int) { return kRow; });
    cv::Mat edited = Stroke([](int x) { return kRow - Bend(x); });
};

TEST(RegisterAutomaticDetail, MeasuresAThinStrokeAgainAtTheGridsResolution) {
    // Where the face's box covers the bent stroke, the registered photograph's stroke lies where
    // the edit drew it; without the box the half-resolution flow leaves a good part of the bend.
    const BentStroke stroke;
    const cv::Mat start = Field(0.0f, 0.0f);
    const cv::Rect face(120, 200, 272, 110);

    struct Case {
        const char* name;
        cv::Rect box;
        double atMost, atLeast;  // the registered stroke's largest row error over the bend
    };
    const Case cases[] = {{"face box", face, 0.2, 0.0}, {"no box", cv::Rect(), 1e9, 0.35}};
    for (const Case& c : cases) {
        cv::Mat output;
        ASSERT_TRUE(RegisterAutomaticDetail(stroke.edited, stroke.neutral, start, cv::Mat(), output, {}, nullptr,
                                            nullptr, c.box)
                        .ok())
            << c.name;
        ASSERT_FALSE(output.empty()) << c.name;
        const cv::Mat registered = uhd_reprojection::PullAlong(stroke.neutral, output);
        double worst = 0.0;
        for (int x = 216; x <= 296; x += 4) {
            const double expected = BentStroke::kRow - BentStroke::Bend(x);
            worst = std::max(worst, std::abs(StrokeRow(registered, x, 240, 270) - expected));
        }
        EXPECT_LE(worst, c.atMost) << c.name;
        EXPECT_GE(worst, c.atLeast) << c.name;
    }
}

TEST(RegisterAutomaticDetail, LeavesTheFieldOutsideTheBoxAlone) {
    // A box over one end of a bent stroke changes the field only within it and the smoothing's
    // reach (a sigma-2 kernel, eight pixels); elsewhere it is the field without a box. Inside, the
    // correction fades in over the box's margin: full only where the margin ends.
    const BentStroke stroke;
    const cv::Mat& neutral = stroke.neutral;
    const cv::Mat& edited = stroke.edited;
    const cv::Rect box(200, 210, 90, 90);
    cv::Mat withBox, without;
    ASSERT_TRUE(
        RegisterAutomaticDetail(edited, neutral, Field(0.0f, 0.0f), cv::Mat(), withBox, {}, nullptr, nullptr, box)
            .ok());
    ASSERT_TRUE(RegisterAutomaticDetail(edited, neutral, Field(0.0f, 0.0f), cv::Mat(), without, {}).ok());
    constexpr int kReach = 8;
    cv::Mat inside(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    inside(cv::Rect(box.x - kReach, box.y - kReach, box.width + 2 * kReach, box.height + 2 * kReach)).setTo(255);
    cv::Mat difference;
    cv::absdiff(withBox, without, difference);
    difference.setTo(cv::Scalar(0.0f, 0.0f), inside);
    EXPECT_EQ(cv::norm(difference, cv::NORM_INF), 0.0);
    // ... and where the margin ends, it moved the stroke across its length.
    const int m = uhd_reprojection::kFineMargin;
    const cv::Rect full(box.x + m, box.y + m, box.width - 2 * m, box.height - 2 * m);
    cv::Mat across[2], acrossWithout[2];
    cv::split(withBox(full), across);
    cv::split(without(full), acrossWithout);
    EXPECT_GT(cv::norm(across[1], acrossWithout[1], cv::NORM_INF), 0.1);

    // A box with nothing beyond its margin changes nothing.
    cv::Mat narrow;
    const cv::Rect thin(200, 210, 2 * m, 90);
    ASSERT_TRUE(
        RegisterAutomaticDetail(edited, neutral, Field(0.0f, 0.0f), cv::Mat(), narrow, {}, nullptr, nullptr, thin)
            .ok());
    EXPECT_EQ(cv::norm(narrow, without, cv::NORM_INF), 0.0);
}

TEST(FaceRefinementBox, BoundsTheFiniteLandmarksOnTheGrid) {
    std::vector<Point2d> source = Face();
    std::vector<Point2d> edited = Face();
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    for (const std::vector<Point2d>* points : {&source, &edited}) {
        for (const Point2d& p : *points) {
            left = std::min(left, p.x);
            top = std::min(top, p.y);
            right = std::max(right, p.x);
            bottom = std::max(bottom, p.y);
        }
    }
    const cv::Rect face(static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top)),
                        static_cast<int>(std::ceil(right)) - static_cast<int>(std::floor(left)) + 1,
                        static_cast<int>(std::ceil(bottom)) - static_cast<int>(std::floor(top)) + 1);
    ASSERT_GT(face.area(), 0);

    struct Case {
        const char* name;
        std::vector<Point2d> source, edited;
        cv::Rect expected;
    };
    std::vector<Point2d> withStrays = edited;
    withStrays[0] = {std::numeric_limits<double>::quiet_NaN(), 100.0};
    withStrays[1] = {-3.0, 100.0};
    withStrays[2] = {100.0, 600.0};
    withStrays[3] = {std::numeric_limits<double>::infinity(), 5.0};
    std::vector<Point2d> lowered = edited;
    lowered[0] = {200.5, 480.25};  // an edited point below the face grows the box to row 481
    const std::vector<Point2d> allOff(edited.size(), Point2d{-1.0, -1.0});
    const Case cases[] = {
        {"the face", source, edited, face},
        {"strays are skipped", source, withStrays, face},
        {"an edited point counts", source, lowered, cv::Rect(face.x, face.y, face.width, 481 - face.y + 1)},
        {"nothing on the grid", allOff, allOff, cv::Rect()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uhd_reprojection::FaceRefinementBox(Geometry(c.source, c.source, c.edited)), c.expected) << c.name;
    }
}

// The face moved by (6, -24) pixels, further than a dense flow of such a texture reaches.
struct TurnedPair : ShiftedPair {
    TurnedPair() : ShiftedPair(6, -24, 32, 71) {}
};

// The largest distance from (-6, 24) of `field` over the face box less 24 pixels each side.
double LargestMissOfTheTurn(const cv::Mat& field, const UhdFeatureGeometry& geometry) {
    const cv::Rect box = uhd_reprojection::FaceRefinementBox(geometry);
    double largest = 0.0;
    for (int y = box.y + 24; y < box.y + box.height - 24; ++y) {
        for (int x = box.x + 24; x < box.x + box.width - 24; ++x) {
            const cv::Vec2f d = field.at<cv::Vec2f>(y, x);
            largest = std::max(largest, std::hypot(d[0] + 6.0, d[1] - 24.0));
        }
    }
    return largest;
}

TEST(FollowTurnedFace, AFaceTheMotionLosesIsFollowedAlongTheLandmarks) {
    // The motions a flow may make of the turn: none, part of it, nearly all and all of it; all of it
    // but over the first eye, which it misses entirely or by eight pixels; and all of it but over
    // the forehead above the eyes, where no inner landmark lies and it drags the skin 20 pixels
    // sideways (as it dragged a brow's ends under a nod).
    const TurnedPair pair;
    cv::Rect firstEye;
    for (int i = 0; i < 24; ++i) {
        firstEye |= cv::Rect(static_cast<int>(std::floor(pair.editedPoints[i].x)) - 3,
                             static_cast<int>(std::floor(pair.editedPoints[i].y)) - 3, 7, 7);
    }
    const cv::Rect face = uhd_reprojection::FaceRefinementBox(pair.geometry());
    const cv::Rect forehead(face.x + 40, firstEye.y - 50, face.width - 80, 36);
    ASSERT_TRUE((forehead & face) == forehead);
    for (int i = 0; i < 108; ++i) {
        const cv::Point p(static_cast<int>(pair.editedPoints[i].x), static_cast<int>(pair.editedPoints[i].y));
        if (i >= 24) {
            ASSERT_FALSE(firstEye.contains(p)) << i;
        }
        ASSERT_FALSE(forehead.contains(p)) << i;
    }
    const auto turnBut = [&](const cv::Rect& where, float x, float y) {
        cv::Mat motion = Field(-6.0f, 24.0f);
        motion(where).setTo(cv::Scalar(x, y));
        return motion;
    };
    struct Case {
        const char* name;
        cv::Mat motion;
        bool followed;
    };
    // The head moves 25 pixels: the turn is measured again, and kept where it reads better.
    const Case cases[] = {
        {"no motion found", Field(0.0f, 0.0f), true},
        {"four pixels short", Field(-6.0f, 20.0f), true},
        {"two pixels short", Field(-6.0f, 22.0f), true},
        {"the turn but for an eye it loses", turnBut(firstEye, 0.0f, 0.0f), true},
        {"the turn but for an eye eight pixels short", turnBut(firstEye, -6.0f, 16.0f), true},
        {"the turn but for the forehead", turnBut(forehead, 14.0f, 24.0f), true},
    };
    for (const Case& c : cases) {
        cv::Mat followed = Field(9.0f, 9.0f);
        ASSERT_TRUE(
            uhd_reprojection::FollowTurnedFace(pair.geometry(), pair.edited, pair.neutral, c.motion, followed, {}).ok())
            << c.name;
        ASSERT_EQ(!followed.empty(), c.followed) << c.name;
        if (c.followed) {
            EXPECT_LT(LargestMissOfTheTurn(followed, pair.geometry()), 0.5) << c.name;
        }
    }
}

TEST(FollowTurnedFace, AStillHeadLeavesTheMotionTheLandmarksAgreeWith) {
    // An expression: the head stays and the first eye's landmarks move 6 pixels, half as far as a
    // lost feature misses. The motion follows all but that eye, which it misses by those 6 pixels,
    // and the generations (the turned pair) would read better along a measured turn: a motion the
    // landmarks agree with on a still head is left as it is, the turn not measured at all.
    const TurnedPair pair;
    std::vector<Point2d> edited = pair.source;
    Translate(edited, 0, 24, 0.0, 6.0);
    cv::Mat followed = Field(9.0f, 9.0f);
    ASSERT_TRUE(uhd_reprojection::FollowTurnedFace(Geometry(pair.source, pair.source, edited), pair.edited,
                                                   pair.neutral, Field(0.0f, 0.0f), followed, {})
                    .ok());
    EXPECT_TRUE(followed.empty());
}

TEST(FollowTurnedFace, LandmarksTheGenerationsContradictLeaveTheMotion) {
    // The face does not move, and the motion says so; the edited landmarks claim a 30 pixel turn.
    const TurnedPair pair;
    std::vector<Point2d> claimed = pair.source;
    Translate(claimed, 0, kLandmarkCount, 0.0, -30.0);
    cv::Mat followed = Field(9.0f, 9.0f);
    ASSERT_TRUE(uhd_reprojection::FollowTurnedFace(Geometry(pair.source, pair.source, claimed), pair.neutral,
                                                   pair.neutral, Field(0.0f, 0.0f), followed, {})
                    .ok());
    EXPECT_TRUE(followed.empty());
}

TEST(FollowTurnedFace, InputsItCannotUseLeaveTheMotionAndCancellationStops) {
    const TurnedPair pair;
    const std::vector<Point2d> offGrid(pair.source.size(), Point2d{-5.0, -5.0});
    const std::vector<Point2d> few(40, Point2d{256.0, 256.0});
    struct Case {
        const char* name;
        UhdFeatureGeometry geometry;
        cv::Mat edited, neutral, motion;
    };
    const Case cases[] = {
        {"a small edit", pair.geometry(), pair.edited(cv::Rect(0, 0, 511, 512)).clone(), pair.neutral,
         Field(0.0f, 0.0f)},
        {"a grey neutral", pair.geometry(), pair.edited, cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.5)),
         Field(0.0f, 0.0f)},
        {"a one-channel motion", pair.geometry(), pair.edited, pair.neutral, cv::Mat(kGrid, kGrid, CV_32FC1)},
        {"too few landmarks", Geometry(few, few, few), pair.edited, pair.neutral, Field(0.0f, 0.0f)},
        {"landmarks off the grid", Geometry(pair.source, offGrid, offGrid), pair.edited, pair.neutral,
         Field(0.0f, 0.0f)},
    };
    for (const Case& c : cases) {
        cv::Mat followed = Field(9.0f, 9.0f);
        EXPECT_TRUE(uhd_reprojection::FollowTurnedFace(c.geometry, c.edited, c.neutral, c.motion, followed, {}).ok())
            << c.name;
        EXPECT_TRUE(followed.empty()) << c.name;
    }
    cv::Mat followed = Field(9.0f, 9.0f);
    const Status cancelled = uhd_reprojection::FollowTurnedFace(pair.geometry(), pair.edited, pair.neutral,
                                                                Field(0.0f, 0.0f), followed, [] { return true; });
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_TRUE(followed.empty());
}

// A square two-channel field whose border holds a linear function and whose interior is zero.
cv::Mat LinearBorderField(int n) {
    cv::Mat field(n, n, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (x == 0 || y == 0 || x == n - 1 || y == n - 1) {
                field.at<cv::Vec2f>(y, x) = cv::Vec2f(0.5f * x - 0.25f * y + 1.0f, -0.75f * x + 2.0f * y);
            }
        }
    }
    return field;
}

TEST(FillGeneratedPullCells, FillsInteriorCellsHarmonically) {
    constexpr int n = 8;
    const cv::Mat start = LinearBorderField(n);
    struct Case {
        const char* name;
        cv::Mat cells;
        bool filled;
    };
    cv::Mat almost(n, n, CV_32FC1, cv::Scalar(0.999f));
    const Case cases[] = {
        {"map of ones", cv::Mat(n, n, CV_32FC1, cv::Scalar(1.0f)), true},
        {"0.999 is not generated", almost, false},
        {"map of zeros", cv::Mat(n, n, CV_32FC1, cv::Scalar(0.0f)), false},
        {"map of another size", cv::Mat(n + 1, n + 1, CV_32FC1, cv::Scalar(1.0f)), false},
    };
    for (const Case& c : cases) {
        cv::Mat field = start.clone();
        EXPECT_TRUE(FillGeneratedPullCells(field, c.cells, {})) << c.name;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const cv::Vec2f got = field.at<cv::Vec2f>(y, x);
                const cv::Vec2f before = start.at<cv::Vec2f>(y, x);
                const bool border = x == 0 || y == 0 || x == n - 1 || y == n - 1;
                if (border || !c.filled) {
                    EXPECT_EQ(got, before) << c.name << " " << x << "," << y;
                } else {
                    // The harmonic fill of a linear border is that linear function.
                    EXPECT_NEAR(got[0], 0.5 * x - 0.25 * y + 1.0, 1e-4) << c.name << " " << x << "," << y;
                    EXPECT_NEAR(got[1], -0.75 * x + 2.0 * y, 1e-4) << c.name << " " << x << "," << y;
                }
            }
        }
    }
    // Fields of side 2 have no interior.
    cv::Mat tiny(2, 2, CV_32FC2, cv::Scalar(3.0f, 4.0f));
    EXPECT_TRUE(FillGeneratedPullCells(tiny, cv::Mat(2, 2, CV_32FC1, cv::Scalar(1.0f)), {}));
    EXPECT_EQ(cv::norm(tiny, cv::Mat(2, 2, CV_32FC2, cv::Scalar(3.0f, 4.0f)), cv::NORM_INF), 0.0);
}

TEST(FillGeneratedPullCells, AsksTheCallbackOnEntryAndEveryFiftySweeps) {
    struct Case {
        const char* name;
        int n;
        int answerTrueAt;  // the call that asks to stop; 0 never
        bool result;
        int calls;
    };
    // One interior cell settles in one sweep: entry and sweep 0. A 64 x 64 field does not settle
    // within 400 sweeps: entry and sweeps 0, 50, ..., 350.
    const Case cases[] = {
        {"settles at once", 3, 0, true, 2},
        {"runs all sweeps", 64, 0, true, 9},
        {"stopped on entry", 64, 1, false, 1},
        {"stopped before sweep 50", 64, 3, false, 3},
    };
    for (const Case& c : cases) {
        cv::Mat field = LinearBorderField(c.n);
        field.at<cv::Vec2f>(c.n / 2, c.n / 2) = cv::Vec2f(100.0f, -100.0f);
        const cv::Mat untouched = field.clone();
        int calls = 0;
        const bool result = FillGeneratedPullCells(field, cv::Mat(c.n, c.n, CV_32FC1, cv::Scalar(1.0f)), [&] {
            ++calls;
            return calls == c.answerTrueAt;
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
        if (c.answerTrueAt == 1) {
            EXPECT_EQ(cv::norm(field, untouched, cv::NORM_INF), 0.0) << c.name;
        }
    }
}

TEST(RegularizeAutomaticRegistration, RejectsInvalidInput) {
    const cv::Mat edited(kGrid, kGrid, CV_32FC3, cv::Scalar::all(0.5f));
    struct Case {
        const char* name;
        cv::Mat edited, registration;
        double softness;
        bool ok;
    };
    const Case cases[] = {
        {"softness -0", edited, Field(1.0f, 2.0f), -0.0, true},
        {"softness 2", edited, Field(1.0f, 2.0f), 2.0, true},
        {"softness -0.001", edited, Field(1.0f, 2.0f), -0.001, false},
        {"softness NaN", edited, Field(1.0f, 2.0f), std::nan(""), false},
        {"softness infinite", edited, Field(1.0f, 2.0f), std::numeric_limits<double>::infinity(), false},
        {"small edit", cv::Mat(kGrid, 511, CV_32FC3, cv::Scalar::all(0.5f)), Field(1.0f, 2.0f), 0.0, false},
        {"four-channel edit", cv::Mat(kGrid, kGrid, CV_32FC4, cv::Scalar::all(0.5f)), Field(1.0f, 2.0f), 0.0, false},
        {"one-channel registration", edited, cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f)), 0.0, false},
    };
    for (const Case& c : cases) {
        cv::Mat registration = c.registration.clone();
        const Status status = RegularizeAutomaticRegistration(c.edited, c.softness, registration);
        EXPECT_EQ(status.ok(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
            EXPECT_EQ(status.message, "Auto's detail placement needs 512 x 512 images and a softness of at least zero.")
                << c.name;
            EXPECT_EQ(cv::norm(registration, c.registration, cv::NORM_INF), 0.0) << c.name;
        }
    }
}

TEST(RegularizeAutomaticRegistration, FlatSkinTakesTheSmoothedField) {
    // A flat edit has confidence 0 everywhere: the field becomes its sigma-12 smoothing.
    const cv::Mat flat(kGrid, kGrid, CV_32FC3, cv::Scalar::all(0.4f));
    cv::Mat registration(kGrid, kGrid, CV_32FC2);
    cv::RNG(7).fill(registration, cv::RNG::UNIFORM, cv::Scalar::all(-3.0), cv::Scalar::all(3.0));
    cv::Mat expected;
    cv::GaussianBlur(registration, expected, cv::Size(0, 0), 12.0, 12.0, cv::BORDER_REPLICATE);
    ASSERT_TRUE(RegularizeAutomaticRegistration(flat, 0.0, registration).ok());
    EXPECT_LT(cv::norm(registration, expected, cv::NORM_INF), 1e-4);

    // A constant field stays that constant.
    cv::Mat constant = Field(1.5f, -0.5f);
    ASSERT_TRUE(RegularizeAutomaticRegistration(flat, 3.0, constant).ok());
    EXPECT_LT(cv::norm(constant, Field(1.5f, -0.5f), cv::NORM_INF), 1e-5);
}

TEST(RegularizeAutomaticRegistration, StrongEdgesKeepTheirRegistration) {
    // A vertical step of 1 at column 256: the Sobel magnitude is 4 on columns 255 and 256 and 0
    // elsewhere, so only those columns keep their field. Blurred with sigma 3 the magnitude is about
    // 8 g(d) with g the normal density of sigma 3, above 0.3 within 4.7 pixels of the step.
    cv::Mat edited(kGrid, kGrid, CV_32FC3, cv::Scalar::all(0.0f));
    edited.colRange(256, kGrid).setTo(cv::Scalar::all(1.0f));
    cv::Mat original(kGrid, kGrid, CV_32FC2);
    cv::RNG(11).fill(original, cv::RNG::UNIFORM, cv::Scalar::all(-3.0), cv::Scalar::all(3.0));
    struct Case {
        double softness;
        int column;
        bool kept;
    };
    const Case cases[] = {{0.0, 255, true}, {0.0, 256, true}, {0.0, 259, false}, {0.0, 240, false},
                          {3.0, 259, true}, {3.0, 252, true}, {3.0, 240, false}};
    for (const Case& c : cases) {
        cv::Mat registration = original.clone();
        ASSERT_TRUE(RegularizeAutomaticRegistration(edited, c.softness, registration).ok());
        const cv::Vec2f got = registration.at<cv::Vec2f>(200, c.column);
        const cv::Vec2f before = original.at<cv::Vec2f>(200, c.column);
        if (c.kept) {
            EXPECT_EQ(got, before) << c.softness << " " << c.column;
        } else {
            EXPECT_GT(cv::norm(got - before), 1e-3) << c.softness << " " << c.column;
        }
    }
}

// A start that moves a lip's corners far and its middle little, next to the lip's strong edges: the
// flat skin keeps the start's own displacement plus the smoothed correction. (Smoothing the whole
// registration there would pull the skin beside the corners toward the middle's small displacement,
// a step at the lip's edge that reads the photographed edge a second time.)
TEST(RegularizeAutomaticCorrection, FlatSkinKeepsTheStartPlusTheSmoothedCorrection) {
    cv::Mat edited(kGrid, kGrid, CV_32FC3, cv::Scalar::all(1.0f));
    edited.rowRange(250, 258).setTo(cv::Scalar::all(0.0f));  // a dark lip band with strong edges
    // The start: a vertical pull of 12 at the left and right ends falling to 0 in the middle.
    cv::Mat reference(kGrid, kGrid, CV_32FC2);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const float u = static_cast<float>(x - 256) / 256.0f;
            reference.at<cv::Vec2f>(y, x) = cv::Vec2f(0.0f, 12.0f * u * u);
        }
    }
    struct Case {
        const char* name;
        cv::Vec2f correction;
    };
    const Case cases[] = {{"no correction", {0.0f, 0.0f}}, {"a constant correction", {1.5f, -0.5f}}};
    for (const Case& c : cases) {
        cv::Mat registration = reference + cv::Scalar(c.correction[0], c.correction[1]);
        ASSERT_TRUE(RegularizeAutomaticCorrection(edited, 1.5, reference, registration).ok()) << c.name;
        // A constant correction smooths to itself, so every pixel is the start plus the correction.
        const cv::Mat expected = reference + cv::Scalar(c.correction[0], c.correction[1]);
        EXPECT_LT(cv::norm(registration, expected, cv::NORM_INF), 1e-4) << c.name;
    }
    // An invalid reference fails before anything changes.
    cv::Mat untouched = reference.clone();
    const Status status = RegularizeAutomaticCorrection(edited, 1.5, cv::Mat(kGrid, 511, CV_32FC2), untouched);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(cv::norm(untouched, reference, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace velmora
