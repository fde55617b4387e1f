#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/RenderScratchPeaks.h"
#include "detail/AutomaticDetailInternal.h"
#include "detail/AutomaticRegistration.h"
#include "tests/detail/source_only_test_faces.h"
#include "tests/detail/uhd_source_test_scenes.h"

namespace velmora {
namespace {

using source_only_test::Face;
using source_only_test::Geometry;
using uhd_reprojection::AutomaticDetail;
using uhd_reprojection::BuildAutomaticDetail;
using uhd_reprojection::ClosedEye;
using uhd_reprojection::ClosingApertureField;
using uhd_reprojection::FindClosedEyes;
using uhd_reprojection::FitDetailScale;
using uhd_reprojection::TakeWhatReadsBetter;

constexpr int kGrid = 512;

double S(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double Ramp(double v, double a, double b) { return std::isfinite(v) ? S((v - a) / (b - a)) : 0.0; }

// The agreement of two RGB images computed the slow way: window sums with the border repeated.
struct ReferenceAgreement {
    cv::Mat agreement;  // CV_64FC1
    cv::Mat mismatch;   // the mismatch term Q
};

ReferenceAgreement Reference(const cv::Mat& a, const cv::Mat& b) {
    const int rows = a.rows, cols = a.cols;
    auto luma = [&](const cv::Mat& m, int y, int x) {
        y = std::clamp(y, 0, rows - 1);
        x = std::clamp(x, 0, cols - 1);
        const cv::Vec3f p = m.at<cv::Vec3f>(y, x);
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    ReferenceAgreement out{cv::Mat(rows, cols, CV_64FC1), cv::Mat(rows, cols, CV_64FC1)};
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            double s7[5] = {0, 0, 0, 0, 0}, s31[4] = {0, 0, 0, 0};
            for (int dy = -15; dy <= 15; ++dy) {
                for (int dx = -15; dx <= 15; ++dx) {
                    const double va = luma(a, y + dy, x + dx), vb = luma(b, y + dy, x + dx);
                    s31[0] += va;
                    s31[1] += vb;
                    s31[2] += va * va;
                    s31[3] += vb * vb;
                    if (std::abs(dx) <= 3 && std::abs(dy) <= 3) {
                        s7[0] += va;
                        s7[1] += vb;
                        s7[2] += va * va;
                        s7[3] += vb * vb;
                        s7[4] += va * vb;
                    }
                }
            }
            for (double& v : s7) v /= 49.0;
            for (double& v : s31) v /= 961.0;
            const double va7 = std::max(0.0, s7[2] - s7[0] * s7[0]), vb7 = std::max(0.0, s7[3] - s7[1] * s7[1]);
            const double va31 = std::max(0.0, s31[2] - s31[0] * s31[0]);
            const double vb31 = std::max(0.0, s31[3] - s31[1] * s31[1]);
            const double g = std::clamp(std::sqrt((va31 + 1e-6) / (vb31 + 1e-6)), 1.0 / 3.0, 3.0);
            const double r = std::fabs((luma(a, y, x) - s31[0]) - g * (luma(b, y, x) - s31[1]));
            const double q = Ramp(r, 0.05, 0.12);
            const double texture = Ramp(std::sqrt(std::min(va7, vb7)), 0.004, 0.012);
            const double d = 1.0 - (s7[4] - s7[0] * s7[1]) / std::sqrt(va7 * vb7 + 1e-10);
            out.agreement.at<double>(y, x) = (1.0 - texture * Ramp(d, 0.15, 0.45)) * (1.0 - q);
            out.mismatch.at<double>(y, x) = q;
        }
    }
    return out;
}

cv::Mat Noise(int rows, int cols, uint64_t seed, double low, double high) {
    cv::Mat m(rows, cols, CV_32FC3);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, cv::Scalar::all(low), cv::Scalar::all(high));
    return m;
}

TEST(AutomaticDetailAgreement, RejectsUnequalOrNonRgbImages) {
    const cv::Mat rgb = Noise(20, 30, 1, 0.0, 1.0);
    struct Case {
        const char* name;
        cv::Mat a, b;
    };
    const Case cases[] = {
        {"different sizes", rgb, Noise(20, 31, 2, 0.0, 1.0)},
        {"four channels", cv::Mat(20, 30, CV_32FC4, cv::Scalar::all(0.5)),
         cv::Mat(20, 30, CV_32FC4, cv::Scalar::all(0.5))},
        {"double images", cv::Mat(20, 30, CV_64FC3, cv::Scalar::all(0.5)),
         cv::Mat(20, 30, CV_64FC3, cv::Scalar::all(0.5))},
        {"empty", cv::Mat(), cv::Mat()},
    };
    for (const Case& c : cases) {
        cv::Mat agreement(3, 3, CV_32FC1, cv::Scalar(1.0f));
        const Status status = AutomaticDetailAgreement(c.a, c.b, agreement);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Auto's detail agreement needs two equal RGB float images.") << c.name;
        EXPECT_TRUE(agreement.empty()) << c.name;
    }
}

TEST(AutomaticDetailAgreement, MatchesTheWindowedDefinition) {
    const cv::Mat textured = Noise(40, 36, 3, 0.2, 0.8);
    cv::Mat smooth;
    cv::GaussianBlur(Noise(40, 36, 4, 0.0, 1.0), smooth, cv::Size(0, 0), 1.2);
    cv::Mat mixed = textured.clone();
    mixed(cv::Rect(0, 0, 18, 40)).setTo(cv::Scalar::all(0.5f));
    const cv::Mat contrast = textured * 2.0 - cv::Scalar::all(0.5);
    struct Case {
        const char* name;
        cv::Mat a, b;
    };
    const Case cases[] = {
        {"identical", textured, textured},
        {"flat against textured", cv::Mat(40, 36, CV_32FC3, cv::Scalar::all(0.5f)), textured},
        {"independent textures", textured, Noise(40, 36, 5, 0.2, 0.8)},
        {"smooth against textured", smooth, textured},
        {"half flat", mixed, textured},
        {"contrast doubled", contrast, textured},
    };
    for (const Case& c : cases) {
        cv::Mat agreement;
        ASSERT_TRUE(AutomaticDetailAgreement(c.a, c.b, agreement).ok()) << c.name;
        ASSERT_EQ(agreement.type(), CV_32FC1) << c.name;
        const ReferenceAgreement expected = Reference(c.a, c.b);
        cv::Mat got;
        agreement.convertTo(got, CV_64F);
        EXPECT_LT(cv::norm(got, expected.agreement, cv::NORM_INF), 1e-5) << c.name;
    }
}

TEST(AutomaticDetailAgreement, IdenticalImagesAgreeEverywhere) {
    cv::Mat image = uhd_source_test::Texture(kGrid, kGrid, 9);
    image(cv::Rect(0, 0, 100, 512)).setTo(cv::Scalar::all(0.3f));  // a flat part as well
    cv::Mat agreement;
    ASSERT_TRUE(AutomaticDetailAgreement(image, image, agreement).ok());
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(agreement, &low, &high);
    EXPECT_NEAR(low, 1.0, 1e-6);
    EXPECT_NEAR(high, 1.0, 1e-6);
}

TEST(AutomaticDetailAgreement, FlatImageDependsOnlyOnTheMismatch) {
    const cv::Mat flat(48, 48, CV_32FC3, cv::Scalar::all(0.5f));
    const cv::Mat textured = Noise(48, 48, 6, 0.1, 0.9);
    cv::Mat agreement;
    ASSERT_TRUE(AutomaticDetailAgreement(flat, textured, agreement).ok());
    const ReferenceAgreement expected = Reference(flat, textured);
    double mismatchSeen = 0.0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const double q = expected.mismatch.at<double>(y, x);
            EXPECT_NEAR(agreement.at<float>(y, x), 1.0 - q, 1e-5) << x << "," << y;
            mismatchSeen = std::max(mismatchSeen, q);
        }
    }
    EXPECT_GT(mismatchSeen, 0.5);  // the case tests something
}

// The 24 points of eye 0 of the synthetic face, and the same eye squashed vertically around its
// centre so that its area is `ratio` times the source's.
std::vector<Point2d> EyeFace(double ratio) {
    std::vector<Point2d> points = Face();
    for (int i = 0; i < 24; ++i)
        points[static_cast<size_t>(i)].y = 200.0 + (points[static_cast<size_t>(i)].y - 200.0) * ratio;
    return points;
}

// Eye 0 of Face() narrowed about its centre column (190) to `width` of its span, as a head turn
// narrows an eye it carries towards the face's side, and its height scaled by `height`.
std::vector<Point2d> TurnedEyeFace(double width, double height) {
    std::vector<Point2d> points = EyeFace(height);
    for (int i = 0; i < 24; ++i)
        points[static_cast<size_t>(i)].x = 190.0 + (points[static_cast<size_t>(i)].x - 190.0) * width;
    return points;
}

// A grey picture with a hard vertical edge (luma 0.2 to 0.7) at column `edge`, plus a flat offset.
cv::Mat HardEdge(int edge, float offset) {
    cv::Mat picture(64, 64, CV_32FC3, cv::Scalar::all(0.2f + offset));
    picture(cv::Rect(edge, 0, 64 - edge, 64)).setTo(cv::Scalar::all(0.7f + offset));
    return picture;
}

TEST(EdgePlacementAgreement, AHardEdgeAPixelOffTakesNoDetailBesideIt) {
    struct Case {
        const char* name;
        cv::Mat other;
        double nearEdge;  // expected agreement at columns 30 to 33, beside the edit's edge at 32
    };
    // One pixel off, the deviations from the 7 x 7 means differ by the full step of 0.5 in the
    // column between the two edges, far beyond 0.08; a flat offset of the whole picture cancels
    // against its own mean.
    const std::vector<Case> cases{{"the same picture", HardEdge(32, 0.0f), 1.0},
                                  {"the same picture 0.1 lighter", HardEdge(32, 0.1f), 1.0},
                                  {"its edge a pixel to the right", HardEdge(33, 0.0f), 0.0}};
    const cv::Mat edited = HardEdge(32, 0.0f);
    for (const Case& c : cases) {
        cv::Mat placement;
        uhd_reprojection::EdgePlacementAgreement(edited, c.other, placement);
        ASSERT_EQ(placement.size(), edited.size()) << c.name;
        for (int x = 30; x <= 33; ++x) EXPECT_NEAR(placement.at<float>(20, x), c.nearEdge, 1e-5) << c.name << " " << x;
        // Eleven columns away neither the 7 x 7 means nor the two-pixel widening reach the edges.
        EXPECT_NEAR(placement.at<float>(20, 20), 1.0, 1e-5) << c.name;
        EXPECT_NEAR(placement.at<float>(20, 45), 1.0, 1e-5) << c.name;
    }
}

TEST(EdgePlacementAgreement, AnEdgeTheEditDrawsSofterInItsPlaceKeepsItsDetail) {
    // A decode draws edges softer than the photograph: the comparison also tries the other picture
    // blurred by up to a grid pixel where the edit's edge is the softer. The edit's edge blurred by
    // one of those softnesses then matches it exactly; blurred three times as much (its edge energy
    // a third of the softest tried) it is left to the plain comparison, and so is flat skin over a
    // photographed edge. A soft edge a pixel off the other's agrees at no softness.
    struct Case {
        const char* name;
        cv::Mat edited;
        cv::Mat other;
        double nearEdge;  // expected agreement at columns 30 to 33
    };
    const auto blurred = [](const cv::Mat& picture, double sigma) {
        cv::Mat out;
        cv::GaussianBlur(picture, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        return out;
    };
    const std::vector<Case> cases{
        {"an edge drawn a grid pixel softer in its place", blurred(HardEdge(32, 0.0f), 1.0), HardEdge(32, 0.0f), 1.0},
        {"an edge drawn 0.6 softer in its place", blurred(HardEdge(32, 0.0f), 0.6), HardEdge(32, 0.0f), 1.0},
        {"the softer edge a pixel off", blurred(HardEdge(32, 0.0f), 1.0), HardEdge(33, 0.0f), 0.0},
        {"an edge three times softer", blurred(HardEdge(32, 0.0f), 3.0), HardEdge(32, 0.0f), 0.0},
        {"flat skin over the edge", cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(0.45f)), HardEdge(32, 0.0f), 0.0}};
    for (const Case& c : cases) {
        cv::Mat placement;
        uhd_reprojection::EdgePlacementAgreement(c.edited, c.other, placement);
        for (int x = 30; x <= 33; ++x) EXPECT_NEAR(placement.at<float>(20, x), c.nearEdge, 1e-5) << c.name << " " << x;
    }
}

// Dark ellipses of an eye's size (20 x 6 half-axes) on light skin at the synthetic face's eyes,
// (190, 200) and (322, 200), and where no eye is, (256, 340); blurred by `sigma` (0 leaves them
// hard).
cv::Mat EyeShapes(double sigma) {
    cv::Mat picture(kGrid, kGrid, CV_32FC3, cv::Scalar::all(0.8f));
    for (const cv::Point centre : {cv::Point(190, 200), cv::Point(322, 200), cv::Point(256, 340)})
        cv::ellipse(picture, centre, cv::Size(20, 6), 0.0, 0.0, 360.0, cv::Scalar::all(0.2f), cv::FILLED, cv::LINE_8);
    if (sigma > 0.0) cv::GaussianBlur(picture, picture, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    return picture;
}

// A vertical edge from luma 0.2 to 0.7 drawn as a decode draws it (a Gaussian ramp of sigma 1) at
// column `edge` of the 512 grid.
cv::Mat SoftEdge(double edge) {
    cv::Mat picture(kGrid, kGrid, CV_32FC3);
    for (int x = 0; x < kGrid; ++x) {
        const float v = static_cast<float>(0.2 + 0.5 * 0.5 * std::erfc(-(x - edge) / std::sqrt(2.0)));
        picture.col(x).setTo(cv::Scalar::all(v));
    }
    return picture;
}

TEST(EdgePlacementAgreement, AlongTheRegistrationAnEdgeHalfAPixelOffKeepsItsDetail) {
    // The edit's edge at column 256 runs through Face()'s forehead (row 120) and its mouth (row 340).
    // Half a pixel off, the deviations from the 7 x 7 means differ by at most 0.04 (half the
    // ramp's steepest slope, 0.5 / sqrt(2 pi) = 0.2, less its mean's 0.5 / 7): within a
    // misplacement of 0.35 px (0.35 x 0.2 = 0.07), in the mouth as on the forehead. A pixel and a
    // half off, the pixels on the ramp's flanks differ by more than 0.9 px's worth of their own,
    // smaller slope, and the refusal spreads over the edge: refused everywhere. Without the
    // registration the plain grading (0.02 to 0.08) holds, which takes a fifth of the detail or
    // more.
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    const cv::Mat edited = SoftEdge(256.0);
    const cv::Mat registration = cv::Mat::zeros(kGrid, kGrid, CV_32FC2);
    struct Case {
        const char* name;
        double offset;
        bool registered;
        double atLeast, atMost;  // the agreement on the edge at rows 120 and 340
    };
    const std::vector<Case> cases{{"half a pixel off", 0.5, true, 0.98, 1.0},
                                  {"half a pixel off, no registration", 0.5, false, 0.0, 0.8},
                                  {"a pixel and a half off", 1.5, true, 0.0, 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat other = SoftEdge(256.0 + c.offset);
        cv::Mat placement;
        uhd_reprojection::EdgePlacementAgreement(edited, other, placement, &geometry,
                                                 c.registered ? &registration : nullptr,
                                                 c.registered ? &other : nullptr);
        for (const int row : {120, 340}) {
            SCOPED_TRACE(row == 120 ? "the forehead" : "the mouth");
            EXPECT_GE(placement.at<float>(row, 256), c.atLeast);
            EXPECT_LE(placement.at<float>(row, 256), c.atMost);
        }
    }
}

// A dark vertical stroke (luma 0.86 to 0.22, a brow's width) centred on column `centre` of the 512
// grid, each of its edges a Gaussian ramp of sigma 1 at `half` pixels from the centre.
cv::Mat SoftStroke(double centre, double half) {
    cv::Mat picture(kGrid, kGrid, CV_32FC3);
    for (int x = 0; x < kGrid; ++x) {
        const double inside = 0.5 * std::erfc(-(x - (centre - half)) / std::sqrt(2.0)) -
                              0.5 * std::erfc(-(x - (centre + half)) / std::sqrt(2.0));
        picture.col(x).setTo(cv::Scalar::all(static_cast<float>(0.86 - 0.64 * inside)));
    }
    return picture;
}

TEST(EdgePlacementAgreement, AlongTheRegistrationAStrokeDrawnThinnerKeepsItsDetail) {
    // A stroke 6 pixels wide through Face()'s forehead (row 120), drawn thinner by the edit: each
    // edge moved in by d. Inside the stroke the luma is flat in both pictures, and the deviations
    // differ by the 7 x 7 means, which both edges' moves shift: by up to 2 d x 0.64 / 7 (0.055 at
    // d = 0.3, 0.09 at 0.5), which the plain grading (0.02 to 0.08) refuses in part. Against the slope
    // summed over the window the move is d itself: within the 0.35 px the registered test keeps in
    // full, and at 0.5 px 1 - s((0.5 - 0.35) / (0.9 - 0.35)) = 0.82 or more. Each edge a pixel and
    // a quarter in (beyond the 0.9 px the test refuses from) and the stroke a pixel and a half off
    // are refused across it; through the mouth (row 340) the half pixel keeps its detail as on the
    // forehead, and without the registration the plain grading refuses it.
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    const cv::Mat registration = cv::Mat::zeros(kGrid, kGrid, CV_32FC2);
    const cv::Mat other = SoftStroke(256.0, 3.0);
    struct Case {
        const char* name;
        double centre, half;
        bool registered;
        int row;
        double atLeast, atMost;  // the lowest agreement across the stroke on the row
    };
    const std::vector<Case> cases{{"each edge 0.3 px in", 256.0, 2.7, true, 120, 0.98, 1.0},
                                  {"each edge half a pixel in", 256.0, 2.5, true, 120, 0.7, 1.0},
                                  {"each edge half a pixel in, no registration", 256.0, 2.5, false, 120, 0.0, 0.3},
                                  {"each edge half a pixel in, through the mouth", 256.0, 2.5, true, 340, 0.7, 1.0},
                                  {"each edge a pixel and a quarter in", 256.0, 1.75, true, 120, 0.0, 0.01},
                                  {"a pixel and a half off", 257.5, 3.0, true, 120, 0.0, 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat edited = SoftStroke(c.centre, c.half);
        cv::Mat placement;
        uhd_reprojection::EdgePlacementAgreement(edited, other, placement, &geometry,
                                                 c.registered ? &registration : nullptr,
                                                 c.registered ? &other : nullptr);
        double lowest = 0.0;
        cv::minMaxLoc(placement(cv::Rect(250, c.row, 13, 1)), &lowest);
        EXPECT_GE(lowest, c.atLeast);
        EXPECT_LE(lowest, c.atMost);
    }
}

TEST(EdgePlacementAgreement, TheEditsEyesKeepTheirSofterEdgesDetail) {
    // The edit draws both shapes far softer (sigma 3) than the other picture (hard), at the same
    // places: softer than any softness the comparison tries. Beside every edge the deviations from
    // the 7 x 7 means then differ by more than 0.08, which the comparison cannot tell from an edge
    // placed off the edit's. Given the geometry, the edges of the eye its landmarks draw keep full
    // agreement (inside the contour and up to 1.5 pixels outside); the same shape where no eye is,
    // and the skin 4 pixels above the eye, keep the rejection; without the geometry nothing
    // changes.
    const cv::Mat edited = EyeShapes(3.0);
    const cv::Mat other = EyeShapes(0.0);
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    struct Probe {
        const char* where;
        cv::Point at;
        double withEyes;  // expected agreement given the geometry
    };
    const Probe probes[] = {
        {"the eye's upper rim", {190, 194}, 1.0},    {"the eye's lower rim", {190, 206}, 1.0},
        {"the eye's left corner", {170, 200}, 1.0},  {"a pixel outside the upper rim", {190, 193}, 1.0},
        {"4 pixels above the eye", {190, 190}, 0.0}, {"the same shape's upper rim where no eye is", {256, 334}, 0.0}};
    cv::Mat plain, withEyes;
    uhd_reprojection::EdgePlacementAgreement(edited, other, plain);
    uhd_reprojection::EdgePlacementAgreement(edited, other, withEyes, &geometry);
    for (const Probe& p : probes) {
        EXPECT_NEAR(plain.at<float>(p.at), 0.0, 1e-5) << p.where;
        EXPECT_NEAR(withEyes.at<float>(p.at), p.withEyes, 1e-5) << p.where;
    }
    // Far from both shapes the pictures agree either way.
    EXPECT_NEAR(withEyes.at<float>(100, 100), 1.0, 1e-5);
}

TEST(EdgePlacementAgreement, TheEditsJawKeepsItsSofterEdgesDetail) {
    // Light skin above row 420 and a dark plate below it across the whole grid, drawn softer
    // (sigma 3, beyond the softnesses the comparison tries) by the edit than by the other picture;
    // the edited jaw (landmarks 108 to 144) runs along the edge from column 120 to 392. Along the
    // jaw, within 3 pixels of it (the 7 x 7 erosion's reach), the edge keeps full agreement, and so
    // it does where the line goes on past the jaw's end (for 0.3 of the 272 pixels between the
    // ends, to column 38); 100 pixels beyond the end the edge keeps the rejection, and so does every
    // pixel without the geometry.
    cv::Mat hard(kGrid, kGrid, CV_32FC3, cv::Scalar::all(0.8f));
    hard(cv::Rect(0, 420, kGrid, kGrid - 420)).setTo(cv::Scalar::all(0.2f));
    cv::Mat soft;
    cv::GaussianBlur(hard, soft, cv::Size(0, 0), 3.0, 3.0, cv::BORDER_REPLICATE);
    std::vector<Point2d> face = Face();
    for (int i = 108; i <= 144; ++i) face[static_cast<size_t>(i)] = {120.0 + 272.0 * (i - 108) / 36.0, 420.0};
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    cv::Mat plain, withJaw;
    uhd_reprojection::EdgePlacementAgreement(soft, hard, plain);
    uhd_reprojection::EdgePlacementAgreement(soft, hard, withJaw, &geometry);
    for (const int y : {418, 419, 420, 421, 422}) {
        EXPECT_NEAR(plain.at<float>(y, 256), 0.0, 1e-5) << y;
        EXPECT_NEAR(withJaw.at<float>(y, 256), 1.0, 1e-5) << y;
        EXPECT_NEAR(withJaw.at<float>(y, 123), 1.0, 1e-5) << y;
        EXPECT_NEAR(withJaw.at<float>(y, 60), 1.0, 1e-5) << y;
        EXPECT_NEAR(withJaw.at<float>(y, 20), 0.0, 1e-5) << y;
    }
    // The skin above the jaw keeps what the comparison gives it: the pictures agree there.
    EXPECT_NEAR(withJaw.at<float>(300, 256), 1.0, 1e-5);
}

// The share of its height an eye keeps when the lids' closing is full: the aperture of an eye that
// keeps more is spared whole, one that keeps less by the share it keeps over this.
constexpr double kClosedKept = 0.65;

TEST(EdgePlacementAgreement, AnEyeTheEditClosesKeepsTheTest) {
    // The edit closes eye 0 about row 200: its lid lies over the photographed open eye, and the
    // open eye's rim and pupil must not show through it. The soft edge 2 pixels below the open eye's
    // top (row 196) is spared the test by as much as the edit leaves the eye open: the larger of
    // 1 - s((lost - 0.15) / 0.2) of the height lost and the height kept over the 65 % at which the
    // closing is full (the aperture the lid is drawn round). Half the height lost (the closed
    // contour's top a pixel below the probe, still within the 1.5 pixels of full sparing) spares
    // 0.5 / 0.65; a quarter lost spares it fully (the closing alone would spare half), and so does a
    // tenth lost (the probe inside the contour). An eye shut to a line keeps the rejection there,
    // 4 pixels above its line. The open eye 1 keeps its detail at the same place throughout.
    struct Case {
        double height;  // the edited eye's height over the photographed one's
        double spared;
    };
    const Case cases[] = {{0.01, 0.0}, {0.5, 0.5 / kClosedKept}, {0.75, 1.0}, {0.9, 1.0}};
    const cv::Mat edited = EyeShapes(3.0);
    const cv::Mat other = EyeShapes(0.0);
    const std::vector<Point2d> source = Face();
    cv::Mat plain;
    uhd_reprojection::EdgePlacementAgreement(edited, other, plain);
    ASSERT_NEAR(plain.at<float>(196, 190), 0.0, 1e-5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const std::vector<Point2d> closing = EyeFace(c.height);
        const UhdFeatureGeometry geometry = Geometry(source, source, closing);
        cv::Mat placement;
        uhd_reprojection::EdgePlacementAgreement(edited, other, placement, &geometry);
        EXPECT_NEAR(placement.at<float>(196, 190), c.spared, 1e-3);
        EXPECT_NEAR(placement.at<float>(196, 322), 1.0, 1e-5);
    }
}

TEST(JawEdgeZone, GoesOnUpTheTemplesPastTheJawsLandmarks) {
    // The jaw's landmarks (108 to 144) on the lower half of a circle of radius 150 about (256, 200),
    // temple to temple, 5 degrees apart. The face's outline goes on where they stop: the zone is
    // full within 3 grid pixels of the line continued past each end along its last stretch (from
    // the point two before the end) for 0.3 of the 300 pixels between the ends, and gone from 4.5
    // pixels beyond that; the directions and lengths are the test's own.
    std::vector<Point2d> face = Face();
    source_only_test::PlaceJawOnHalfCircle(face, 256.0, 200.0, 150.0);
    std::vector<cv::Point2d> jaw;
    for (int i = 108; i <= 144; ++i) jaw.emplace_back(face[static_cast<size_t>(i)].x, face[static_cast<size_t>(i)].y);
    const cv::Mat zone = uhd_reprojection::JawEdgeZone(Geometry(face, face, face));
    ASSERT_EQ(zone.size(), cv::Size(512, 512));
    const auto at = [&](const cv::Point2d& p) { return zone.at<float>(cvRound(p.y), cvRound(p.x)); };
    for (const auto& [end, inner] : {std::pair{jaw.front(), jaw[2]}, std::pair{jaw.back(), jaw[34]}}) {
        const cv::Point2d along = (end - inner) / cv::norm(end - inner);
        const cv::Point2d across(-along.y, along.x);
        for (const double beyond : {10.0, 45.0, 85.0}) {
            SCOPED_TRACE(beyond);
            EXPECT_NEAR(at(end + beyond * along), 1.0f, 1e-6f);
            EXPECT_NEAR(at(end + beyond * along + 2.0 * across), 1.0f, 1e-6f);
            EXPECT_NEAR(at(end + beyond * along + 8.0 * across), 0.0f, 1e-6f);
            EXPECT_NEAR(at(end + beyond * along - 8.0 * across), 0.0f, 1e-6f);
        }
        EXPECT_NEAR(at(end + 96.0 * along), 0.0f, 1e-6f);
    }
    // Along the landmarks themselves the zone is full; between the temples, inside the face, none.
    EXPECT_NEAR(at(jaw[18]), 1.0f, 1e-6f);
    EXPECT_NEAR(zone.at<float>(200, 256), 0.0f, 1e-6f);
}

TEST(LipEdgeZone, FullNearEitherLipContourAndNoneFarFromBoth) {
    // The synthetic face's mouth: an outer ellipse of half axes 60 and 10 about (256, 340) through
    // points 48 to 83, an inner one of 40 and 4 through points 84 to 107. The zone is full within 3
    // grid pixels of either closed contour and gone from 4.5; the distances are the test's own, to
    // the polylines through the points.
    const std::vector<Point2d> face = Face();
    const auto contour = [&](int first, int count) {
        std::vector<cv::Point2d> line;
        for (int i = first; i < first + count; ++i)
            line.emplace_back(face[static_cast<size_t>(i)].x, face[static_cast<size_t>(i)].y);
        line.push_back(line.front());
        return line;
    };
    const std::vector<cv::Point2d> lines[] = {contour(48, 36), contour(84, 24)};
    const auto distance = [&](const cv::Point2d& p) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const std::vector<cv::Point2d>& line : lines) {
            for (size_t i = 1; i < line.size(); ++i) {
                const cv::Point2d d = line[i] - line[i - 1];
                const double t = std::clamp((p - line[i - 1]).dot(d) / d.dot(d), 0.0, 1.0);
                nearest = std::min(nearest, cv::norm(p - (line[i - 1] + t * d)));
            }
        }
        return nearest;
    };
    const cv::Mat zone = uhd_reprojection::LipEdgeZone(Geometry(face, face, face));
    ASSERT_EQ(zone.size(), cv::Size(512, 512));
    int full = 0, none = 0;
    for (int y = 320; y <= 360; ++y) {
        for (int x = 186; x <= 326; ++x) {
            const double d = distance(cv::Point2d(x, y));
            const float z = zone.at<float>(y, x);
            if (d <= 3.0) {
                ++full;
                EXPECT_NEAR(z, 1.0f, 1e-6f) << x << ", " << y << " at " << d;
            } else if (d >= 4.5) {
                ++none;
                EXPECT_NEAR(z, 0.0f, 1e-6f) << x << ", " << y << " at " << d;
            } else {
                EXPECT_GT(z, 0.0f) << x << ", " << y << " at " << d;
                EXPECT_LT(z, 1.0f) << x << ", " << y << " at " << d;
            }
        }
    }
    EXPECT_GT(full, 1000);
    EXPECT_GT(none, 1000);
    // Far from the mouth (an eye) the zone is empty; a mouth that cannot be measured gives none.
    EXPECT_EQ(zone.at<float>(200, 190), 0.0f);
    std::vector<Point2d> broken = face;
    broken[60].x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(uhd_reprojection::LipEdgeZone(Geometry(face, face, broken)).empty());
}

TEST(OpenEyeZone, AnEyeTheEditNarrowsKeepsItsAperture) {
    // Eye 0 (half axes 20 and 6 about (190, 200)) with its height scaled by h: an eye scaled about
    // its corner axis keeps its span, so it keeps the share h of its mean height and loses 1 - h.
    // A lid lowered with the gaze or halfway through a blink loses a quarter to a half: the closing
    // of the lids is full from 35 %, but the aperture left still shows the eye. Its inside, from 1.5
    // grid pixels within the edited contour, is spared by the height kept over the 65 % at which the
    // lids' closing is full (full from there up: a gaze lowered to seven tenths of the eye's height
    // still shows the whole pupil), and so is the outline drawn round it, up to 1.5 grid pixels
    // outside the contour: the lid 1 pixel above the half-shut contour, and the whole of an eye shut
    // to a line. The open eye 1 is spared throughout.
    struct Case {
        double height;
        double aperture;  // expected at the eye's centre
    };
    const Case cases[] = {{1.0, 1.0},
                          {0.9, 1.0},
                          {0.75, 1.0},
                          {0.7, 1.0},
                          {0.5, 0.5 / kClosedKept},
                          {0.3, 0.3 / kClosedKept},
                          {0.02, 0.02 / kClosedKept}};
    const std::vector<Point2d> source = Face();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const cv::Mat zone = uhd_reprojection::OpenEyeZone(Geometry(source, source, EyeFace(c.height)));
        ASSERT_FALSE(zone.empty());
        EXPECT_NEAR(zone.at<float>(200, 190), c.aperture, 1e-3);
        EXPECT_NEAR(zone.at<float>(200, 322), 1.0, 1e-5);
    }
    const cv::Mat halfShut = uhd_reprojection::OpenEyeZone(Geometry(source, source, EyeFace(0.5)));
    EXPECT_NEAR(halfShut.at<float>(196, 190), 0.5 / kClosedKept, 1e-3);
}

// A soft dark pupil of radius 4 on white, centred at (190, cy), on the 512 grid.
cv::Mat SoftPupil(double cy) {
    cv::Mat picture(512, 512, CV_32FC3, cv::Scalar::all(1.0f));
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const double r = std::hypot(x - 190.0, y - cy);
            picture.at<cv::Vec3f>(y, x) = cv::Vec3f::all(static_cast<float>(0.15 + 0.85 * Ramp(r, 3.0, 5.0)));
        }
    }
    return picture;
}

// An open eye whose pupil the edit does not move keeps it in place against a smooth edit motion
// that carries a lower lid's lift up through the eye (0.25 grid pixels down per row from row 194),
// and keeps a registration the generations confirm (the neutral pupil 1.5 pixels lower); outside
// the eye the registration is left as it is. An eye whose landmarks the edit motion loses (its
// neutral contour 8 pixels across, the motion still) keeps its registration: a turn carries it.
TEST(KeepStillOpenEyes, AnEyeTheEditDoesNotMoveKeepsItsPlace) {
    const std::vector<Point2d> face = Face();
    std::vector<Point2d> across = face;
    for (int i = 0; i < 24; ++i) across[static_cast<size_t>(i)].x += 8.0;
    struct Case {
        const char* what;
        double neutralPupil;  // the neutral pupil's centre row
        bool ramp;            // the lid's lift, else 1.5 rows everywhere
        int x, y;
        double dy;
        bool lost = false;  // the neutral landmarks of eye 0 lie 8 pixels across
    };
    const auto lift = [](int y) { return std::max(0.0, 0.25 * (y - 194)); };
    const Case cases[] = {
        {"still pupil, lower rim", 200.0, true, 190, 204, 0.0},
        {"still pupil, beside the rim", 200.0, true, 194, 203, 0.0},
        {"still pupil, outside the eye", 200.0, true, 190, 213, lift(213)},
        {"moved pupil, lower rim", 201.5, false, 190, 204, 1.5},
        {"an eye the motion loses, lower rim", 200.0, true, 190, 204, lift(204), true},
    };
    const cv::Mat edited = SoftPupil(200.0);
    const cv::Mat still(512, 512, CV_32FC2, cv::Scalar::all(0.0f));  // the edit motion
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat registration(512, 512, CV_32FC2);
        for (int y = 0; y < 512; ++y) {
            const float dy = static_cast<float>(c.ramp ? lift(y) : 1.5);
            for (int x = 0; x < 512; ++x) registration.at<cv::Vec2f>(y, x) = cv::Vec2f(0.0f, dy);
        }
        const UhdFeatureGeometry geometry = Geometry(face, c.lost ? across : face, face);
        uhd_reprojection::KeepStillOpenEyes(geometry, edited, SoftPupil(c.neutralPupil), still, registration);
        EXPECT_NEAR(registration.at<cv::Vec2f>(c.y, c.x)[0], 0.0, 1e-6);
        EXPECT_NEAR(registration.at<cv::Vec2f>(c.y, c.x)[1], c.dy, 1e-6);
    }
}

// An eye whose lower lid the edit lifts two rows under a pupil it leaves: the soft pupil of radius 3
// at (190, 198) and a dark lid line two rows thick across the eye, at rows 204 and 205 in the edit
// and two rows lower in the neutral generation. A smooth flow ramps from the pupil's place to the
// lid's lift (0.35 rows per row from row 200), and reads the lid a third to a half of a row short;
// the lid's rows take the lift the rows below them carry, the pupil keeps its place, and the skin
// outside the eye keeps the ramp. A registration that already steps is left as it is.
cv::Mat LiddedEye(double lidTop) {
    cv::Mat picture(512, 512, CV_32FC3, cv::Scalar::all(1.0f));
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const double pupil = 0.15 + 0.85 * Ramp(std::hypot(x - 190.0, y - 198.0), 2.0, 3.5);
            const double lid = y >= lidTop && y < lidTop + 2.0 && x >= 172 && x <= 208 ? 0.1 : 1.0;
            picture.at<cv::Vec3f>(y, x) = cv::Vec3f::all(static_cast<float>(std::min(pupil, lid)));
        }
    }
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 0.7);
    return picture;
}

TEST(KeepStillOpenEyes, ALidLiftedUnderAStillPupilTakesItsLift) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    const cv::Mat edited = LiddedEye(204.0), neutral = LiddedEye(206.0);
    const cv::Mat still(512, 512, CV_32FC2, cv::Scalar::all(0.0f));
    const auto ramp = [](int y) { return std::clamp(0.35 * (y - 200), 0.0, 2.0); };
    const auto stepped = [](int y) { return y >= 203 ? 2.0 : 0.0; };
    struct Case {
        const char* what;
        bool ramped;  // the flow's ramp, else the step the generations draw
        int x, y;
        double dy, tolerance;
    };
    const Case cases[] = {
        {"ramp, the lid's upper row below the pupil", true, 190, 204, 2.0, 0.2},
        {"ramp, the lid's lower row below the pupil", true, 190, 205, 2.0, 0.2},
        {"ramp, the lid beside the pupil", true, 180, 204, 2.0, 0.2},
        {"ramp, the pupil's lower rim", true, 190, 201, 0.0, 1e-6},
        {"ramp, the skin below the eye", true, 190, 214, ramp(214), 1e-6},
        {"step, the lid", false, 190, 204, 2.0, 1e-6},
        {"step, the pupil's rim", false, 190, 201, 0.0, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat registration(512, 512, CV_32FC2);
        for (int y = 0; y < 512; ++y) {
            const float dy = static_cast<float>(c.ramped ? ramp(y) : stepped(y));
            for (int x = 0; x < 512; ++x) registration.at<cv::Vec2f>(y, x) = cv::Vec2f(0.0f, dy);
        }
        uhd_reprojection::KeepStillOpenEyes(geometry, edited, neutral, still, registration);
        EXPECT_NEAR(registration.at<cv::Vec2f>(c.y, c.x)[0], 0.0, 1e-6);
        EXPECT_NEAR(registration.at<cv::Vec2f>(c.y, c.x)[1], c.dy, c.tolerance);
    }
}

// A gaze moves the soft pupil of radius 4 four columns right, from (190, 200) to (194, 200), under
// lids it leaves; the smooth motion drags the contour with it, so the eye counts as lost (here a
// motion of three columns everywhere) and is not held in place. The registration ramps from the
// iris's shift (-4 columns up to column 197) to the white's none (from column 201): the pupil's
// leading rim takes the iris's shift, the white beyond it keeps its place.
TEST(KeepStillOpenEyes, AMovedIrisLeadingRimTakesTheIrisShift) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    const auto pupil = [](double cx) {
        cv::Mat picture(512, 512, CV_32FC3);
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                const double r = std::hypot(x - cx, y - 200.0);
                picture.at<cv::Vec3f>(y, x) = cv::Vec3f::all(static_cast<float>(0.15 + 0.85 * Ramp(r, 3.0, 5.0)));
            }
        }
        return picture;
    };
    const cv::Mat dragged(512, 512, CV_32FC2, cv::Scalar(3.0f, 0.0f));
    const auto ramp = [](int x) { return std::clamp(-4.0 + (x - 197), -4.0, 0.0); };
    cv::Mat registration(512, 512, CV_32FC2);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) registration.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(ramp(x)), 0.0f);
    }
    uhd_reprojection::KeepStillOpenEyes(geometry, pupil(194.0), pupil(190.0), dragged, registration);
    struct Probe {
        const char* what;
        int x, y;
        double dx, tolerance;
    };
    for (const Probe& p :
         {Probe{"the leading rim", 198, 200, -4.0, 0.3}, Probe{"the rim below it", 198, 202, -4.0, 0.3},
          Probe{"the pupil", 194, 200, -4.0, 1e-6}, Probe{"the white ahead", 202, 200, 0.0, 1e-6}}) {
        SCOPED_TRACE(p.what);
        EXPECT_NEAR(registration.at<cv::Vec2f>(p.y, p.x)[0], p.dx, p.tolerance);
        EXPECT_NEAR(registration.at<cv::Vec2f>(p.y, p.x)[1], 0.0, 1e-6);
    }
}

// The share of an open eye the edit leaves unchanged: full inside the eye where the neutral
// generation read along the registration draws what the edit draws (in place, or moved with the
// registration following it), none where the pupil the edit moves differs there, nor outside the eye.
TEST(UnchangedOpenEyes, WeighsWhereTheNeutralAlongTheRegistrationDrawsTheEdit) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    struct Case {
        const char* what;
        double neutralPupil;  // the neutral pupil's centre row
        float dy;             // the registration, rows
        int x, y;
        double share;
    };
    const Case cases[] = {
        {"still pupil, its lower rim", 200.0, 0.0f, 190, 204, 1.0},
        {"moved pupil, the registration follows", 202.0, 2.0f, 190, 204, 1.0},
        {"moved pupil, the registration does not follow", 202.0, 0.0f, 190, 204, 0.0},
        {"still pupil, outside the eye", 200.0, 0.0f, 190, 230, 0.0},
    };
    const cv::Mat edited = SoftPupil(200.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat registration(512, 512, CV_32FC2, cv::Scalar(0.0f, c.dy));
        const cv::Mat share =
            uhd_reprojection::UnchangedOpenEyes(geometry, edited, SoftPupil(c.neutralPupil), registration);
        ASSERT_EQ(share.size(), cv::Size(512, 512));
        EXPECT_NEAR(share.at<float>(c.y, c.x), c.share, 1e-6);
    }
    EXPECT_TRUE(uhd_reprojection::UnchangedOpenEyes(geometry, edited, cv::Mat(), cv::Mat()).empty());
}

// The scale the decode resolves a zone at: an edit drawn as the photograph blurred with a known
// sigma (grid pixels; the native crop at twice the grid) is fitted to that sigma, up to the widest
// the zone tries (the eyes' 1.6, the jaw's 2.0), and the blur handed back is the photograph's at
// that scale over the box the share reads. An edit as sharp as the fine band keeps the fine band:
// nothing is handed back.
TEST(FitDetailScale, FindsTheBlurTheEditDrawsThePhotographWith) {
    constexpr int kNative = 1024;
    constexpr float kScale = 2.0f;
    cv::Mat photograph(kNative, kNative, CV_32FC3);
    cv::RNG rng(7);
    cv::Mat noise(kNative / 8, kNative / 8, CV_32FC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::resize(noise, photograph, photograph.size(), 0.0, 0.0, cv::INTER_NEAREST);  // crisp 8-pixel cells
    cv::Mat share = cv::Mat::zeros(512, 512, CV_32FC1);
    share(cv::Rect(200, 220, 60, 30)).setTo(1.0f);
    const cv::Mat registration = cv::Mat::zeros(512, 512, CV_32FC2);
    struct Case {
        double sigma, widest, fitted;
        double step = 0.0;  // the default steps of 0.1
    };
    const std::vector<Case> cases{{0.8, 1.6, 0.8}, {1.2, 1.6, 1.2},      {1.5, 1.6, 1.5},     {1.9, 2.0, 1.9},
                                  {1.9, 1.6, 1.6}, {1.6, 2.0, 1.6, 0.2}, {1.3, 2.0, 1.2, 0.4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << ", widest " << c.widest << ", step " << c.step);
        cv::Mat blurred;
        cv::GaussianBlur(photograph, blurred, cv::Size(), c.sigma * kScale, c.sigma * kScale, cv::BORDER_REPLICATE);
        cv::Mat edited(512, 512, CV_32FC3);
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) edited.at<cv::Vec3f>(y, x) = blurred.at<cv::Vec3f>(2 * y, 2 * x);
        }
        cv::Mat zoneBlurred;
        cv::Point origin;
        const double fitted = FitDetailScale(edited, registration, share, photograph, 0.0f, 0.0f, kScale, c.widest,
                                             zoneBlurred, origin, c.step);
        EXPECT_NEAR(fitted, c.fitted, 0.051);
        if (c.fitted <= 0.8) {
            EXPECT_TRUE(zoneBlurred.empty());
            continue;
        }
        ASSERT_FALSE(zoneBlurred.empty());
        // The box holds every native pixel the share reads, 400..518 x 440..498.
        EXPECT_LE(origin.x, 400);
        EXPECT_LE(origin.y, 440);
        EXPECT_GE(origin.x + zoneBlurred.cols, 519);
        EXPECT_GE(origin.y + zoneBlurred.rows, 499);
        if (c.fitted != c.sigma) continue;
        const cv::Vec3f inside = zoneBlurred.at<cv::Vec3f>(470 - origin.y, 450 - origin.x);
        const cv::Vec3f truth = blurred.at<cv::Vec3f>(470, 450);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(inside[ch], truth[ch], 0.01f);
    }
}

// A decode draws one zone softer in some places than in others: each part of the zone takes the
// blur the edit draws it with there, not one scale for the whole zone. The edit's left part is the
// photograph blurred by 1.0 grid pixels, its right part by 1.8; well inside each part the blur
// handed back is the photograph's at that part's sigma.
TEST(FitDetailScale, EachPartOfAZoneTakesTheBlurTheEditDrawsItThere) {
    constexpr int kNative = 1024;
    constexpr float kScale = 2.0f;
    constexpr int kSplit = 230;  // grid column where the edit's softness changes
    cv::Mat photograph(kNative, kNative, CV_32FC3);
    cv::RNG rng(11);
    cv::Mat noise(kNative / 8, kNative / 8, CV_32FC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::resize(noise, photograph, photograph.size(), 0.0, 0.0, cv::INTER_NEAREST);
    const auto blurredBy = [&](double sigma) {
        cv::Mat out;
        cv::GaussianBlur(photograph, out, cv::Size(), sigma * kScale, sigma * kScale, cv::BORDER_REPLICATE);
        return out;
    };
    const cv::Mat sharper = blurredBy(1.0), softer = blurredBy(1.8);
    cv::Mat edited(512, 512, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x)
            edited.at<cv::Vec3f>(y, x) = (x < kSplit ? sharper : softer).at<cv::Vec3f>(2 * y, 2 * x);
    }
    cv::Mat share = cv::Mat::zeros(512, 512, CV_32FC1);
    share(cv::Rect(200, 220, 60, 30)).setTo(1.0f);
    cv::Mat zoneBlurred;
    cv::Point origin;
    FitDetailScale(edited, cv::Mat::zeros(512, 512, CV_32FC2), share, photograph, 0.0f, 0.0f, kScale, 2.0, zoneBlurred,
                   origin);
    ASSERT_FALSE(zoneBlurred.empty());
    struct Probe {
        const char* part;
        cv::Point grid;
        const cv::Mat* truth;
    };
    const Probe probes[] = {{"the sharper part", {210, 232}, &sharper},
                            {"the sharper part", {218, 240}, &sharper},
                            {"the softer part", {245, 232}, &softer},
                            {"the softer part", {252, 240}, &softer}};
    for (const Probe& p : probes) {
        const cv::Point native(2 * p.grid.x, 2 * p.grid.y);
        const cv::Vec3f got = zoneBlurred.at<cv::Vec3f>(native - origin);
        const cv::Vec3f want = p.truth->at<cv::Vec3f>(native);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], 0.01f) << p.part << " at " << p.grid;
    }
}

// A photograph of skin above a horizontal edge at native row 600 (grid row 300 at ns = 2) with
// `below` beneath it, the scale zone of its blur by `sigma` grid pixels full over `share`, and a
// native picture on the grid with its rows read `shift` grid pixels further down (linear between
// native rows).
constexpr int kEdgeNative = 1024;
constexpr float kEdgeScale = 2.0f;
cv::Mat EdgePhotograph(const cv::Scalar& below) {
    cv::Mat photograph(kEdgeNative, kEdgeNative, CV_32FC3, cv::Scalar::all(0.85f));
    photograph.rowRange(600, kEdgeNative).setTo(below);
    return photograph;
}
uhd_reprojection::DetailScaleZone EdgeZone(const cv::Mat& photograph, double sigma, const cv::Rect& share) {
    uhd_reprojection::DetailScaleZone zone;
    cv::GaussianBlur(photograph, zone.blurred, cv::Size(), sigma * kEdgeScale, sigma * kEdgeScale,
                     cv::BORDER_REPLICATE);
    zone.share = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
    zone.share(share).setTo(1.0f);
    return zone;
}
// An RGB pixel's luma, with the placement test's weights.
double EdgeLuma(const cv::Vec3f& p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }
// The plain grading at grid pixel (x, y): the least over its 3 x 3 neighbourhood of `share` (1 where
// empty) times 1 - Ramp(luma apart, 0.02, 0.08), the zone's blur at ns = 2 read `rows` native rows
// further down.
double PlainGrading(const cv::Mat& edited, const cv::Mat& blurred, const cv::Mat& share, int x, int y, int rows = 0) {
    double least = 1.0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int qx = x + dx, qy = y + dy;
            const double k = share.empty() ? 1.0 : share.at<float>(qy, qx);
            const cv::Vec3f read = blurred.at<cv::Vec3f>(2 * qy + rows, 2 * qx);
            const double apart = std::fabs(EdgeLuma(edited.at<cv::Vec3f>(qy, qx)) - EdgeLuma(read));
            least = std::min(least, k * (1.0 - Ramp(apart, 0.02, 0.08)));
        }
    }
    return least;
}
cv::Mat ShiftedOnGrid(const cv::Mat& native, double shift) {
    cv::Mat grid(kGrid, kGrid, CV_32FC3);
    for (int y = 0; y < kGrid; ++y) {
        const double row = kEdgeScale * (y + shift);
        const int r0 = static_cast<int>(std::floor(row));
        const float f = static_cast<float>(row - r0);
        for (int x = 0; x < kGrid; ++x) {
            grid.at<cv::Vec3f>(y, x) =
                (1.0f - f) * native.at<cv::Vec3f>(r0, 2 * x) + f * native.at<cv::Vec3f>(r0 + 1, 2 * x);
        }
    }
    return grid;
}

// The lips' scale zone judges a lip edge the decode draws softer against the photograph at that
// softness: in place it agrees, a grid pixel off it does not, on both sides of the edge and one
// pixel beyond (two rows each side). A crisp lip edge (native row 600, ns = 2) drawn by the edit with a blur of 1.6
// grid pixels; the zone's blur is the photograph's at that sigma.
TEST(AgreeAtTheirScale, ASoftLipEdgeAgreesInPlaceAndNotAPixelOff) {
    constexpr float kScale = kEdgeScale;
    uhd_reprojection::DetailScaleZone lips =
        EdgeZone(EdgePhotograph(cv::Scalar(0.55f, 0.2f, 0.2f)), 1.6, cv::Rect(200, 285, 60, 30));
    lips.share(cv::Rect(200, 285, 10, 30)).setTo(0.5f);
    cv::Mat edited(kGrid, kGrid, CV_32FC3);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) edited.at<cv::Vec3f>(y, x) = lips.blurred.at<cv::Vec3f>(2 * y, 2 * x);
    }
    struct Case {
        const char* what;
        float shift;  // the registration's vertical offset, grid px
    };
    for (const Case c : {Case{"in place", 0.0f}, Case{"a grid pixel off", 1.0f}}) {
        SCOPED_TRACE(c.what);
        const cv::Mat registration(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, c.shift));
        cv::Mat placement(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        placement.at<float>(320, 230) = 0.25f;  // outside the zone: left as it is
        placement.at<float>(292, 240) = 1.0f;   // already agreeing: kept
        uhd_reprojection::AgreeAtTheirScale(edited, registration, lips, 0.0f, 0.0f, kScale, placement);
        // The expected agreement: the plain grading, the zone's blur read along the registration.
        for (const cv::Point p : {cv::Point(230, 293), cv::Point(230, 298), cv::Point(230, 300), cv::Point(230, 302),
                                  cv::Point(204, 300), cv::Point(240, 308)}) {
            EXPECT_NEAR(placement.at<float>(p),
                        PlainGrading(edited, lips.blurred, lips.share, p.x, p.y, static_cast<int>(2 * c.shift)), 1e-3)
                << p;
        }
        EXPECT_FLOAT_EQ(placement.at<float>(320, 230), 0.25f);
        EXPECT_FLOAT_EQ(placement.at<float>(292, 240), 1.0f);
        if (c.shift == 0.0f) {
            EXPECT_GT(placement.at<float>(300, 230), 0.99f) << "the soft edge in place agrees";
            EXPECT_NEAR(placement.at<float>(300, 204), 0.5f, 1e-3) << "half a share agrees by half";
        } else {
            for (int y = 298; y <= 302; ++y) EXPECT_LT(placement.at<float>(y, 230), 0.01f) << "row " << y;
            EXPECT_GT(placement.at<float>(292, 230), 0.99f) << "flat skin well away from the edge still agrees";
        }
    }
    // A pixel the placement test let through stays agreeing, bounded or not, a grid pixel off: the
    // zone only ever adds agreement.
    {
        const cv::Mat off(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 1.0f));
        for (const bool shifting : {false, true}) {
            SCOPED_TRACE(shifting ? "taking the shared shift" : "plain");
            cv::Mat placement(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f));
            uhd_reprojection::AgreeAtTheirScale(edited, off, lips, 0.0f, 0.0f, kScale, placement, nullptr,
                                                shifting ? &lips.share : nullptr);
            EXPECT_EQ(cv::countNonZero(placement != 1.0f), 0);
        }
    }
    // A zone without blurs leaves the placement alone.
    cv::Mat placement(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    uhd_reprojection::DetailScaleZone withoutBlurs{lips.share, cv::Mat(), {}, {}};
    uhd_reprojection::AgreeAtTheirScale(edited, cv::Mat::zeros(kGrid, kGrid, CV_32FC2), withoutBlurs, 0.0f, 0.0f,
                                        kScale, placement);
    EXPECT_EQ(cv::countNonZero(placement), 0);
}

// Inside an open eye the registration steps from one part's motion to the next: here it reads the
// photograph 8 grid pixels higher above row 299 and in place from it, and the edit draws the
// photograph's edge (grid row 300, ns = 2) with the zone's blur of 1.2 grid pixels, in place. On
// row 298, two grid pixels above the edge, the edit is 0.65 x Phi(-4 / 2.4) (0.031) darker than the
// skin, and its own registration reads the flat skin 8 pixels up: it reads the blur along its
// neighbour's registration, a row below, and keeps the difference (0, 8) as the zone's shift.
// Well above the edge, where the skin reads alike either way, and in the rows that read in place,
// the shift stays 0. A registration without steps, or a zone without blurs, keeps no shift.
TEST(ReadTheBlurAcrossSteps, AtARegistrationStepTheBlurIsReadWhereTheEditDrawsTheEdge) {
    const cv::Rect share(200, 280, 60, 40);
    uhd_reprojection::DetailScaleZone eye = EdgeZone(EdgePhotograph(cv::Scalar::all(0.2f)), 1.2, share);
    const cv::Mat edited = ShiftedOnGrid(eye.blurred, 0.0);
    cv::Mat stepped(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    stepped.rowRange(0, 299).setTo(cv::Scalar(0.0f, -8.0f));
    uhd_reprojection::ReadTheBlurAcrossSteps(edited, stepped, eye, 0.0f, 0.0f, kEdgeScale);
    ASSERT_FALSE(eye.shift.empty());
    for (const int x : {205, 230, 255}) {
        SCOPED_TRACE(x);
        const cv::Vec2f across = eye.shift.at<cv::Vec2f>(298, x);
        EXPECT_NEAR(across[0], 0.0f, 1e-6f);
        EXPECT_NEAR(across[1], 8.0f, 1e-6f);
        for (const int y : {285, 292, 299, 305, 315}) {
            EXPECT_EQ(eye.shift.at<cv::Vec2f>(y, x), cv::Vec2f(0.0f, 0.0f)) << "row " << y;
        }
    }
    EXPECT_EQ(eye.shift.at<cv::Vec2f>(298, 190), cv::Vec2f(0.0f, 0.0f)) << "outside the zone";

    uhd_reprojection::DetailScaleZone still = EdgeZone(EdgePhotograph(cv::Scalar::all(0.2f)), 1.2, share);
    uhd_reprojection::ReadTheBlurAcrossSteps(edited, cv::Mat::zeros(kGrid, kGrid, CV_32FC2), still, 0.0f, 0.0f,
                                             kEdgeScale);
    EXPECT_TRUE(still.shift.empty());
    uhd_reprojection::DetailScaleZone withoutBlurs{eye.share, cv::Mat(), {}, {}};
    uhd_reprojection::ReadTheBlurAcrossSteps(edited, stepped, withoutBlurs, 0.0f, 0.0f, kEdgeScale);
    EXPECT_TRUE(withoutBlurs.shift.empty());
}

// The decode draws a lip's edge a fraction of a pixel off where the registration places the
// photographed one, and softer than the zone's blur at a lip's end. Taking the shared shift over
// the lips' share, an edge drawn 0.14 or 0.3 grid pixels off agrees along its whole ramp, one drawn
// 0.6 pixels off agrees in part (at most the smoothstep grading of a 0.6-pixel misplacement between
// 0.35 and 0.9, above the plain grading where that refuses), one drawn 1.2 pixels off as far as the
// plain grading lets it; one drawn softer (sigma 1.6 against the zone's 1.0) agrees in place and
// 0.2 pixels off, and keeps the refusal across the edge's middle a pixel off; one drawn crisper
// than the zone's blur in its place keeps the refusal there, where no shift and softening the
// neighbourhood shares explain it.
TEST(AgreeAtTheirScale, TheLipsAgreeWithAnEdgeDrawnAFractionOfAPixelOff) {
    constexpr float kScale = kEdgeScale;
    const cv::Mat photograph = EdgePhotograph(cv::Scalar(0.55f, 0.2f, 0.2f));
    const cv::Rect share(200, 285, 60, 30);
    const auto blurred = [&](double sigma) { return EdgeZone(photograph, sigma, share).blurred; };
    const cv::Mat inPlace(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    const double t = (0.6 - 0.35) / (0.9 - 0.35);
    const double partShare = 1.0 - t * t * (3.0 - 2.0 * t);
    enum class Expect { Agrees, InPart, AsPlain, Refused };
    struct Case {
        const char* what;
        double zoneSigma;  // grid px
        cv::Mat edited;
        Expect expect;
        int middle = 0;  // Refused: the row the edge's middle crosses
    };
    const Case cases[] = {{"0.14 pixels off", 1.0, ShiftedOnGrid(blurred(1.0), 0.14), Expect::Agrees},
                          {"0.3 pixels off", 1.0, ShiftedOnGrid(blurred(1.0), 0.3), Expect::Agrees},
                          {"0.6 pixels off", 1.6, ShiftedOnGrid(blurred(1.6), 0.6), Expect::InPart},
                          {"1.2 pixels off", 1.6, ShiftedOnGrid(blurred(1.6), 1.2), Expect::AsPlain},
                          {"softer in place", 1.0, ShiftedOnGrid(blurred(1.6), 0.0), Expect::Agrees},
                          {"softer, 0.2 pixels off", 1.0, ShiftedOnGrid(blurred(1.6), 0.2), Expect::Agrees},
                          {"crisper in place", 1.6, ShiftedOnGrid(blurred(0.6), 0.0), Expect::Refused, 300},
                          {"softer, a pixel off", 1.0, ShiftedOnGrid(blurred(1.6), 1.0), Expect::Refused, 299}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uhd_reprojection::DetailScaleZone lips = EdgeZone(photograph, c.zoneSigma, share);
        cv::Mat placement(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        uhd_reprojection::AgreeAtTheirScale(c.edited, inPlace, lips, 0.0f, 0.0f, kScale, placement, nullptr,
                                            &lips.share);
        double lowestPlain = 1.0;
        for (int y = 296; y <= 304; ++y) {
            const double got = placement.at<float>(y, 230);
            const double expected = PlainGrading(c.edited, lips.blurred, cv::Mat(), 230, y);
            lowestPlain = std::min(lowestPlain, expected);
            switch (c.expect) {
                case Expect::Agrees: EXPECT_GT(got, 0.99) << "row " << y; break;
                case Expect::InPart:
                    EXPECT_GE(got, expected - 1e-6) << "row " << y;
                    EXPECT_LE(got, std::max(expected, partShare) + 0.05) << "row " << y;
                    if (expected < 0.1) {
                        EXPECT_GT(got, 0.3) << "the shift agrees where the plain grading refuses, row " << y;
                    }
                    break;
                case Expect::AsPlain: EXPECT_NEAR(got, expected, 0.02) << "row " << y; break;
                case Expect::Refused:
                    if (std::abs(y - c.middle) <= 2) {
                        EXPECT_LT(got, 0.01) << "row " << y;
                    }
                    break;
            }
        }
        EXPECT_LT(lowestPlain, 0.95) << "the plain grading refuses some of the edge";
    }
}

// The soft edges take the shared shift only where `shiftable` holds: an edge drawn 0.3 grid pixels off
// agrees there along its ramp; where `shiftable` is 0 it agrees only as far as the plain grading
// lets it.
TEST(AgreeAtTheirScale, TheSoftEdgesTakeTheSharedShiftWhereTheyMay) {
    constexpr float kScale = kEdgeScale;
    uhd_reprojection::DetailScaleZone brow =
        EdgeZone(EdgePhotograph(cv::Scalar(0.3f, 0.2f, 0.15f)), 1.2, cv::Rect(180, 285, 100, 30));
    const cv::Mat edited = ShiftedOnGrid(brow.blurred, 0.3);
    cv::Mat shiftable(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    shiftable.colRange(0, 230).setTo(1.0f);
    const cv::Mat inPlace(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    cv::Mat placement(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    uhd_reprojection::AgreeAtTheirScale(edited, inPlace, brow, 0.0f, 0.0f, kScale, placement, nullptr, &shiftable);
    double lowestPlain = 1.0;
    for (int y = 296; y <= 304; ++y) {
        EXPECT_GT(placement.at<float>(y, 210), 0.99) << "shiftable, row " << y;
        const double least = PlainGrading(edited, brow.blurred, cv::Mat(), 250, y);
        lowestPlain = std::min(lowestPlain, least);
        EXPECT_NEAR(placement.at<float>(y, 250), least, 0.02) << "not shiftable, row " << y;
    }
    EXPECT_LT(lowestPlain, 0.5) << "the plain grading refuses the edge";
}

TEST(FindClosedEyes, WeighsHowFarTheEditClosesAnEye) {
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> tinySource = Face();
    for (int i = 0; i < 24; ++i)
        tinySource[static_cast<size_t>(i)].y = 200.0 + (tinySource[static_cast<size_t>(i)].y - 200.0) * 0.01;
    std::vector<Point2d> nanEdit = EyeFace(0.5);
    nanEdit[5].x = std::nan("");
    const std::vector<Point2d> short202(202, Point2d{256.0, 256.0});
    struct Case {
        const char* name;
        std::vector<Point2d> source, edited;
        int eyes;
        float weight;  // of eye 0 when found
    };
    // Closing is the share of the eye's mean height lost. Closing 0.5 lies beyond 0.35: full weight.
    // Closing 0.2: s((0.2 - 0.15) / 0.2) = s(0.25) = 0.0625 * 2.5 = 0.15625. Closing 0.1 stays below
    // 0.15. A turn that narrows the eye keeps its height: no closing.
    const Case cases[] = {
        {"half the area", source, EyeFace(0.5), 1, 1.0f},
        {"0.8 of the area", source, EyeFace(0.8), 1, 0.15625f},
        {"0.9 of the area", source, EyeFace(0.9), 0, 0.0f},
        {"eye opened wider", source, EyeFace(1.5), 0, 0.0f},
        {"eye narrowed by a turn", source, TurnedEyeFace(0.6, 1.0), 0, 0.0f},
        {"eye narrowed by a turn and half shut", source, TurnedEyeFace(0.6, 0.5), 1, 1.0f},
        {"source area of 4 or less", tinySource, EyeFace(0.001), 0, 0.0f},
        {"NaN in the edited eye", source, nanEdit, 0, 0.0f},
        {"202 edited points", source, short202, 0, 0.0f},
    };
    for (const Case& c : cases) {
        const std::vector<ClosedEye> eyes = FindClosedEyes(Geometry(c.source, c.source, c.edited));
        ASSERT_EQ(static_cast<int>(eyes.size()), c.eyes) << c.name;
        if (c.eyes == 0) continue;
        EXPECT_NEAR(eyes[0].weight, c.weight, 1e-3) << c.name;
        ASSERT_EQ(eyes[0].source.size(), 24u) << c.name;
        ASSERT_EQ(eyes[0].edited.size(), 24u) << c.name;
        // The source eye spans x 170..210 and y 194..206: its box grown by 5 on each side, as far
        // as a lid's registered position counts as the open eye.
        EXPECT_EQ(eyes[0].box.x, 165) << c.name;
        EXPECT_EQ(eyes[0].box.y, 189) << c.name;
        EXPECT_GE(eyes[0].box.width, 50) << c.name;
        EXPECT_LE(eyes[0].box.width, 52) << c.name;
    }
}

// A closing eye's lid goes back to the registration's start, by the eye's weight, outside its
// edited contour; the aperture it leaves open, and everything beyond the eye's box, keep theirs.
TEST(ResetClosingLids, TheLidGoesBackToTheStartAndTheApertureKeepsItsRegistration) {
    const std::vector<Point2d> source = Face();
    const cv::Mat start(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    const cv::Vec2f refined(2.0f, 1.0f);
    struct Case {
        const char* name;
        double height;  // of the edited eye, as a share of the source's
        float weight;   // how far it closes: s((lost - 0.15) / 0.2), full from 0.35
    };
    // The source eye: half axes 20 and 6 about (190, 200). (190, 195) lies inside it and above the
    // edited eye's top (200 - 6 h); (190, 200) lies 6 h inside the edited eye; (150, 200) lies
    // beyond the source eye's box (grown by 5 from x 170).
    const Case cases[] = {{"half shut", 0.5, 1.0f}, {"lowered by a fifth", 0.8, 0.15625f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ClosedEye> eyes = FindClosedEyes(Geometry(source, source, EyeFace(c.height)));
        ASSERT_EQ(eyes.size(), 1u);
        ASSERT_NEAR(eyes[0].weight, c.weight, 1e-3);
        cv::Mat registration(kGrid, kGrid, CV_32FC2, cv::Scalar(refined[0], refined[1]));
        ResetClosingLids(eyes, cv::Mat(), cv::Mat(), start, registration);
        const cv::Vec2f lid = registration.at<cv::Vec2f>(195, 190);
        EXPECT_NEAR(lid[0], refined[0] * (1.0f - c.weight), 1e-4);
        EXPECT_NEAR(lid[1], refined[1] * (1.0f - c.weight), 1e-4);
        EXPECT_EQ(registration.at<cv::Vec2f>(200, 190), refined);
        EXPECT_EQ(registration.at<cv::Vec2f>(200, 150), refined);
    }
}

// A lid whose flow the generations confirm keeps it: the neutral generation pulled along the
// registration matches the edit where pulled along the start it does not. The confirmation counts
// only for a read that stays on the eye, and a registration the generations contradict goes back.
TEST(ResetClosingLids, ALidTheGenerationsConfirmKeepsItsRegistration) {
    const std::vector<ClosedEye> eyes = FindClosedEyes(Geometry(Face(), Face(), EyeFace(0.5)));
    ASSERT_EQ(eyes.size(), 1u);
    ASSERT_NEAR(eyes[0].weight, 1.0f, 1e-6);
    const cv::Mat neutral = uhd_source_test::Texture(kGrid, kGrid, 21);
    // The edit as the neutral generation read `by` further on: edit(p) = neutral(p + by).
    const auto shifted = [&](cv::Vec2f by) {
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1.0, 0.0, by[0], 0.0, 1.0, by[1]);
        cv::Mat out;
        cv::warpAffine(neutral, out, m, neutral.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        return out;
    };
    const cv::Mat start(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    struct Case {
        const char* name;
        cv::Vec2f flow;   // the registration before the reset
        cv::Vec2f shown;  // what the edit shows: the neutral generation read that far on
        bool kept;
    };
    // The lid pixel (190, 195) lies outside the edited eye (rows 197 to 203); the box of the
    // photographed eye (rows 194 to 206, grown by 5) starts at row 189.
    const Case cases[] = {
        {"confirmed on the eye", {2.0f, 1.0f}, {2.0f, 1.0f}, true},
        {"confirmed but read above the eye", {0.0f, -12.0f}, {0.0f, -12.0f}, false},
        {"contradicted: the edit matches the start", {2.0f, 1.0f}, {0.0f, 0.0f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat registration(kGrid, kGrid, CV_32FC2, cv::Scalar(c.flow[0], c.flow[1]));
        ResetClosingLids(eyes, shifted(c.shown), neutral, start, registration);
        const cv::Vec2f lid = registration.at<cv::Vec2f>(195, 190);
        const cv::Vec2f expected = c.kept ? c.flow : cv::Vec2f(0.0f, 0.0f);
        EXPECT_NEAR(lid[0], expected[0], 1e-4);
        EXPECT_NEAR(lid[1], expected[1], 1e-4);
        // Inside the edited eye the registration stays whatever the generations say.
        EXPECT_EQ(registration.at<cv::Vec2f>(200, 190), c.flow);
    }
}

// A textured neutral generation and the edit as that generation read `moved` further on:
// edit(p) = neutral(p + moved).
struct ReadFurtherOn {
    cv::Mat neutral = uhd_source_test::Texture(kGrid, kGrid, 33);
    cv::Mat edited;
    explicit ReadFurtherOn(cv::Vec2f moved) {
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1.0, 0.0, moved[0], 0.0, 1.0, moved[1]);
        cv::warpAffine(neutral, edited, m, neutral.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
    }
};

// The smoothing of the flow's correction goes back to the flow where it reads the neutral generation
// further from the edit than the flow did, and only there: a smoothed field that reads as well, or
// one over a closing lid's box, stays.
TEST(KeepWhatTheSmoothingMisreads, TheFlowComesBackWhereTheSmoothingMisreadsTheGenerations) {
    const cv::Vec2f moved(3.0f, -2.0f);
    const ReadFurtherOn generations(moved);
    const cv::Mat flowed(kGrid, kGrid, CV_32FC2, cv::Scalar(moved[0], moved[1]));
    const std::vector<ClosedEye> shut = FindClosedEyes(Geometry(Face(), Face(), EyeFace(0.5)));
    ASSERT_EQ(shut.size(), 1u);
    struct Case {
        const char* name;
        cv::Vec2f smoothed;  // the registration after the smoothing
        bool closing;        // the eye the edit closes
        cv::Vec2f expected;  // at the centre of the lid's box and far from it
    };
    const Case cases[] = {
        {"read in place: the flow's comes back", {0.0f, 0.0f}, false, moved},
        {"a twentieth of a pixel off reads as well", {3.05f, -2.0f}, false, {3.05f, -2.0f}},
        {"a closing lid keeps the smoothing", {0.0f, 0.0f}, true, {0.0f, 0.0f}},
    };
    const cv::Rect box = shut[0].box;
    const cv::Point lid(box.x + box.width / 2, box.y + box.height / 2), far(400, 420);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat registration(kGrid, kGrid, CV_32FC2, cv::Scalar(c.smoothed[0], c.smoothed[1]));
        KeepWhatTheSmoothingMisreads(c.closing ? shut : std::vector<ClosedEye>{}, generations.edited,
                                     generations.neutral, flowed, registration);
        const cv::Vec2f atLid = registration.at<cv::Vec2f>(lid), atFar = registration.at<cv::Vec2f>(far);
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(atLid[k], c.expected[k], 1e-4);
            // Away from the lid the flow comes back whether or not an eye closes.
            EXPECT_NEAR(atFar[k], c.closing ? moved[k] : c.expected[k], 1e-4);
        }
    }
}

// A registration that reads the generations worse goes over to the other one by as much as the
// held share leaves it: whole where nothing holds it, halfway where half does, not at all where
// all of it does.
TEST(TakeWhatReadsBetter, TheBetterReadingTakesThePixelLessWhatIsHeld) {
    const cv::Vec2f moved(3.0f, -2.0f);
    const ReadFurtherOn generations(moved);
    const cv::Mat other(kGrid, kGrid, CV_32FC2, cv::Scalar(moved[0], moved[1]));
    cv::Mat held = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
    held(cv::Rect(200, 0, 100, kGrid)).setTo(0.5f);
    held(cv::Rect(300, 0, kGrid - 300, kGrid)).setTo(1.0f);
    cv::Mat registration(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    TakeWhatReadsBetter(generations.edited, generations.neutral, other, held, registration);
    for (const int x : {100, 250, 400}) {
        SCOPED_TRACE(x);
        const float share = 1.0f - held.at<float>(256, x);
        const cv::Vec2f r = registration.at<cv::Vec2f>(256, x);
        EXPECT_NEAR(r[0], share * moved[0], 1e-4);
        EXPECT_NEAR(r[1], share * moved[1], 1e-4);
    }
    // The other field read as badly: the registration stays.
    cv::Mat same(kGrid, kGrid, CV_32FC2, cv::Scalar(moved[0], moved[1]));
    TakeWhatReadsBetter(generations.edited, generations.neutral,
                        cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar(-3.0f, 2.0f)), cv::Mat(), same);
    EXPECT_EQ(same.at<cv::Vec2f>(256, 100), moved);
}

// A spread share goes over from one registration to the other across a few pixels, where unspread
// it steps across a pixel or two: the edit is the neutral generation read (3, -2) further on left of
// column 256 and in place right of it, and the registration in place goes over to the other field
// on the left only.
TEST(TakeWhatReadsBetter, ASpreadShareGoesOverGradually) {
    const cv::Vec2f moved(3.0f, -2.0f);
    ReadFurtherOn generations(moved);
    const cv::Mat& neutral = generations.neutral;
    cv::Mat& edited = generations.edited;
    neutral(cv::Rect(256, 0, kGrid - 256, kGrid)).copyTo(edited(cv::Rect(256, 0, kGrid - 256, kGrid)));
    const cv::Mat other(kGrid, kGrid, CV_32FC2, cv::Scalar(moved[0], moved[1]));
    // The largest change of the registration's first component from one column to the next along
    // row 300, as a share of the other field's.
    const auto steepest = [&](double spread) {
        cv::Mat registration(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
        TakeWhatReadsBetter(edited, neutral, other, cv::Mat(), registration, spread);
        EXPECT_NEAR(registration.at<cv::Vec2f>(300, 200)[0], moved[0], 1e-3);
        EXPECT_NEAR(registration.at<cv::Vec2f>(300, 320)[0], 0.0f, 1e-3);
        double step = 0.0;
        for (int x = 200; x < 320; ++x) {
            step = std::max(step, std::abs(static_cast<double>(registration.at<cv::Vec2f>(300, x + 1)[0] -
                                                               registration.at<cv::Vec2f>(300, x)[0])));
        }
        return step / moved[0];
    };
    // A unit step blurred with sigma 1.5 rises by at most 1 / (1.5 sqrt(2 pi)) = 0.27 a pixel.
    EXPECT_LE(steepest(1.5), 0.3);
    EXPECT_GT(steepest(0.0), 0.4);
}

// An ellipse of 24 points about (190, `centreY`) with half axes 20 and `halfHeight`.
std::vector<cv::Point2f> EyeContour(float halfHeight, float centreY = 200.0f) {
    std::vector<cv::Point2f> contour;
    for (int i = 0; i < 24; ++i) {
        const double t = 2.0 * CV_PI * i / 24.0;
        contour.emplace_back(static_cast<float>(190.0 + 20.0 * std::cos(t)),
                             static_cast<float>(centreY + halfHeight * std::sin(t)));
    }
    return contour;
}

// An eye whose photographed contour is EyeContour(6) and whose edited one has `halfHeight` about
// row `centreY`.
ClosedEye EyeClosingTo(float halfHeight, float weight, float centreY = 200.0f) {
    ClosedEye eye;
    eye.source = EyeContour(6.0f);
    eye.edited = EyeContour(halfHeight, centreY);
    eye.weight = weight;
    return eye;
}

// A photograph `native` times the grid's size: skin, with the lid ink on the photographed contour.
cv::Mat PhotographedLids(const cv::Vec3f& skin, const cv::Vec3f& lid, float native) {
    const int side = static_cast<int>(native * kGrid);
    cv::Mat photograph(side, side, CV_32FC3, cv::Scalar(skin[0], skin[1], skin[2]));
    for (const cv::Point2f& p : EyeContour(6.0f)) {
        cv::circle(photograph, cv::Point(cvRound(native * p.x), cvRound(native * p.y)), 2,
                   cv::Scalar(lid[0], lid[1], lid[2]), cv::FILLED);
    }
    return photograph;
}

// A shut lid's line keeps the ink the decode draws and its middle, as a line of the photographed
// lid ink with crisp edges; an eye left open (its corners too) and a photograph whose lids are no
// darker than the skin leave the edit alone.
TEST(RestoreShutLidLines, DrawsTheDecodesLineInThePhotographedInk) {
    const cv::Vec3f skin(0.8f, 0.7f, 0.6f);
    const cv::Vec3f ink(0.1f, 0.05f, 0.2f);
    constexpr float kNative = 2.0f;
    // The decode's soft line: in every column of the eye, ink over skin by a discrete Gaussian
    // (sigma 0.8) about row 200 holding 1.5 pixels of ink.
    constexpr double kMass = 1.5;
    std::vector<double> profile;
    double sum = 0.0;
    for (int dy = -4; dy <= 4; ++dy) {
        profile.push_back(std::exp(-0.5 * dy * dy / 0.64));
        sum += profile.back();
    }
    for (double& g : profile) g *= kMass / sum;
    // Over skin shaded by `shading` a row (a lid lit from above grows lighter downwards).
    const auto skinAt = [&](int y, float shading) {
        return skin + cv::Vec3f::all(shading * static_cast<float>(y - 200));
    };
    const auto decoded = [&](float shading) {
        cv::Mat edited(kGrid, kGrid, CV_32FC3);
        for (int y = 0; y < kGrid; ++y) {
            for (int x = 0; x < kGrid; ++x) edited.at<cv::Vec3f>(y, x) = skinAt(y, shading);
        }
        for (int x = 160; x <= 220; ++x) {
            for (int dy = -4; dy <= 4; ++dy) {
                const cv::Vec3f under = skinAt(200 + dy, shading);
                edited.at<cv::Vec3f>(200 + dy, x) =
                    under + static_cast<float>(profile[static_cast<size_t>(dy + 4)]) * (ink - under);
            }
        }
        return edited;
    };
    // The crisp line: rows 199.25 to 200.75 covered, so row 200 fully and rows 199 and 201 by a quarter.
    const auto crisp = [&](int y) { return y == 200 ? 1.0 : (y == 199 || y == 201 ? 0.25 : 0.0); };
    struct Case {
        const char* name;
        float halfHeight;  // of the edited contour
        float weight;
        cv::Vec3f lid;    // the photographed lid's colour
        double restored;  // the share of the crisp line in the eye's middle column
        float shading = 0.0f;
        float contourAt = 200.0f;  // the edited contour's middle row
    };
    const Case cases[] = {
        {"shut", 0.25f, 1.0f, ink, 1.0},
        {"shut, half closing", 0.25f, 0.5f, ink, 0.5},
        {"shut over shaded skin, which keeps its shading", 0.25f, 1.0f, ink, 1.0, 0.01f},
        // The rows the line may reach end on the line's middle (row 200): they go on to the skin.
        {"shut, the contour set 5.5 rows above the line", 0.25f, 1.0f, ink, 1.0, 0.0f, 194.5f},
        {"shut, the contour set 5.5 rows below the line", 0.25f, 1.0f, ink, 1.0, 0.0f, 205.5f},
        {"left open", 6.0f, 1.0f, ink, 0.0},
        {"no ink on the lids", 0.25f, 1.0f, skin, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClosedEye eye = EyeClosingTo(c.halfHeight, c.weight, c.contourAt);
        const cv::Mat edited = decoded(c.shading);
        cv::Mat restored = edited.clone();
        uhd_reprojection::RestoreShutLidLines({eye}, PhotographedLids(skin, c.lid, kNative), 0.0f, 0.0f, kNative,
                                              restored);
        if (c.restored == 0.0) {
            EXPECT_EQ(cv::norm(restored, edited, cv::NORM_INF), 0.0);
            continue;
        }
        for (int y = 192; y <= 208; ++y) {
            const cv::Vec3f before = edited.at<cv::Vec3f>(y, 190);
            const cv::Vec3f under = skinAt(y, c.shading);
            const cv::Vec3f target = under + static_cast<float>(crisp(y)) * (ink - under);
            const cv::Vec3f expected = before + static_cast<float>(c.restored) * (target - before);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(restored.at<cv::Vec3f>(y, 190)[k], expected[k], 1e-4) << y;
        }
        EXPECT_EQ(restored.at<cv::Vec3f>(200, 150), edited.at<cv::Vec3f>(200, 150)) << "beside the eye";
    }
}

// At the native resolution (here twice the grid's) the shut lid's line is drawn crisp in the
// photographed ink with the decode's ink mass and middle, where the grid's line, read bilinearly
// between its rows, is a grey band. A middle the decode's pixels alias from column to column is
// drawn straight. An eye left open gives nothing.
TEST(ShutLidLinesAtNativeResolution, DrawTheDecodesLineCrispAtTheNativeResolution) {
    const cv::Vec3f skin(0.8f, 0.7f, 0.6f);
    const cv::Vec3f ink(0.1f, 0.05f, 0.2f);
    constexpr float kNative = 2.0f;
    const cv::Mat photograph = PhotographedLids(skin, ink, kNative);
    // The decode's line: 1.5 pixels of ink in every column of the eye, over rows 199 and 200 in
    // `wandering` columns of even x and rows 200 and 201 in odd ones, otherwise half a pixel on
    // row 199, a whole one on row 200 and half a pixel on row 201. Either way its middle averages
    // row 200 (native row 400) and it holds three native pixels of ink.
    const auto decoded = [&](bool wandering) {
        cv::Mat edited(kGrid, kGrid, CV_32FC3, cv::Scalar(skin[0], skin[1], skin[2]));
        for (int x = 160; x <= 220; ++x) {
            const auto put = [&](int y, float share) { edited.at<cv::Vec3f>(y, x) = skin + share * (ink - skin); };
            if (!wandering) {
                put(199, 0.25f);
                put(200, 1.0f);
                put(201, 0.25f);
            } else {
                put(x % 2 == 0 ? 199 : 201, 0.75f);
                put(200, 0.75f);
            }
        }
        return edited;
    };
    struct Case {
        const char* name;
        float halfHeight;  // of the edited contour
        float weight;
        bool wandering;
        double share;         // of the crisp native line in the result
        double middleWithin;  // native pixels between the drawn line's middle and row 400
    };
    const Case cases[] = {
        {"shut", 0.25f, 1.0f, false, 1.0, 0.01},
        {"shut, half closing", 0.25f, 0.5f, false, 0.5, 0.0},
        {"shut, the decode's middle wandering by a row", 0.25f, 1.0f, true, 1.0, 0.25},
        {"left open", 6.0f, 1.0f, false, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClosedEye eye = EyeClosingTo(c.halfHeight, c.weight);
        const cv::Mat edited = decoded(c.wandering);
        cv::Mat drawn = edited.clone();
        uhd_reprojection::RestoreShutLidLines({eye}, photograph, 0.0f, 0.0f, kNative, drawn);
        const std::vector<float> lines =
            uhd_reprojection::ShutLidLinesAtNativeResolution({eye}, photograph, 0.0f, 0.0f, kNative, edited, drawn);
        if (c.share == 0.0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), size_t{1024} * 1024 * 3);
        // The native picture the paste makes: the grid read by cubic convolution (Keys, a = -0.75),
        // plus the lines.
        const auto keys = [](double t) {
            constexpr double a = -0.75;
            t = std::fabs(t);
            if (t <= 1.0) return ((a + 2.0) * t - (a + 3.0)) * t * t + 1.0;
            if (t < 2.0) return ((a * t - 5.0 * a) * t + 8.0 * a) * t - 4.0 * a;
            return 0.0;
        };
        const auto shown = [&](int xn, int yn) {
            const double u = xn / static_cast<double>(kNative), v = yn / static_cast<double>(kNative);
            const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
            cv::Vec3d sum(0.0, 0.0, 0.0);
            for (int j = -1; j <= 2; ++j) {
                for (int i = -1; i <= 2; ++i) {
                    const cv::Vec3f& tap = drawn.at<cv::Vec3f>(y0 + j, x0 + i);
                    sum += keys(u - (x0 + i)) * keys(v - (y0 + j)) * cv::Vec3d(tap[0], tap[1], tap[2]);
                }
            }
            const cv::Vec3f grid(static_cast<float>(sum[0]), static_cast<float>(sum[1]), static_cast<float>(sum[2]));
            const float* add = lines.data() + (static_cast<size_t>(yn) * 1024 + static_cast<size_t>(xn)) * 3;
            return std::make_pair(grid, grid + cv::Vec3f(add[0], add[1], add[2]));
        };
        for (const int xn : {372, 380, 381, 391}) {
            double inkMass = 0.0, moment = 0.0;
            int inkedRows = 0, inkedOnTheGrid = 0;
            for (int yn = 392; yn <= 408; ++yn) {
                const auto [grid, result] = shown(xn, yn);
                const double covered = (skin[1] - result[1]) / (skin[1] - ink[1]);
                inkMass += covered;
                moment += covered * yn;
                inkedRows += covered > 0.1 ? 1 : 0;
                inkedOnTheGrid += (skin[1] - grid[1]) / (skin[1] - ink[1]) > 0.1 ? 1 : 0;
                if (c.wandering) continue;
                // Rows 398.5 to 401.5 of ink: rows 399 to 401 whole, the rest skin.
                const cv::Vec3f line = yn >= 399 && yn <= 401 ? ink : skin;
                const cv::Vec3f expected = grid + static_cast<float>(c.share) * (line - grid);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(result[k], expected[k], 1e-4) << xn << "," << yn;
            }
            if (c.share < 1.0) continue;
            EXPECT_NEAR(inkMass, 3.0, 0.05) << xn;
            EXPECT_NEAR(moment / inkMass, 400.0, c.middleWithin) << xn;
            // Read between the grid's rows alone, the same ink spreads over five rows or more.
            EXPECT_LE(inkedRows, 4) << xn;
            EXPECT_GE(inkedOnTheGrid, 5) << xn;
        }
        if (c.wandering || c.share < 1.0) continue;
        // From the ends of the shut columns the crisp line comes in over a decode pixel (two grid
        // columns, four native ones here), where the decode's corner goes on beyond.
        int first = -1;
        for (int xn = 0; xn < 1024 && first < 0; ++xn) {
            const float* add = lines.data() + (static_cast<size_t>(402) * 1024 + static_cast<size_t>(xn)) * 3;
            if (add[0] != 0.0f || add[1] != 0.0f || add[2] != 0.0f) first = xn;
        }
        ASSERT_GE(first, 0);
        // Row 402 lies beyond the crisp line and within the grid's band: its share of the line
        // brings it from the grid's reading to the skin.
        const auto applied = [&](int xn) {
            const auto [grid, result] = shown(xn, 402);
            return (result[1] - grid[1]) / (skin[1] - grid[1]);
        };
        EXPECT_LT(applied(first), 0.5);
        EXPECT_LT(applied(first), applied(first + 2));
        EXPECT_NEAR(applied(first + 6), 1.0, 1e-3);
    }
}

cv::Mat Flat(int side, float value) { return cv::Mat(side, side, CV_32FC3, cv::Scalar::all(value)); }
cv::Mat ZeroField() { return cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f)); }

// A half-shut eye the edit squeezes onto its lower lid, more near the lid than near the top: the
// photographed eye (a 40 x 24 ellipse about (190, 200), its colours ramped from lid to lid) read
// along a squeeze of the test's own, u -> u / 2 + u^2 / 2 of the height above the lower lid, with
// the upper lid coming down to the eye's middle row and its line carried with it. Each column of
// the aperture is read back at the photographed row the squeeze took it from; an eye the edit also
// turns by ten degrees keeps the registration it was given.
TEST(ClosingApertureField, ReadsEachColumnAtTheRowTheSqueezeTookItFrom) {
    constexpr double cx = 190.0, cy = 200.0, halfWidth = 20.0, halfHeight = 12.0;
    const auto lower = [&](double x) {
        const double a = (x - cx) / halfWidth;
        return cy + halfHeight * std::sqrt(std::max(0.0, 1.0 - a * a));
    };
    const auto upper = [&](double x) { return 2.0 * cy - lower(x); };
    // The photographed row the edited row y of column x shows (the edited upper lid is row cy).
    const auto taken = [&](double x, double y) {
        const double bs = lower(x), ts = upper(x), be = bs, te = cy;
        if (!(be - te > 1.0)) return y;
        if (y < te) return ts - (te - y);
        if (y > be) return y;
        const double u = (be - y) / (be - te);
        return bs - (0.5 * u + 0.5 * u * u) * (bs - ts);
    };
    const cv::Vec3f skin(0.8f, 0.6f, 0.5f), ink(0.1f, 0.1f, 0.12f);
    cv::Mat neutral(kGrid, kGrid, CV_32FC3, cv::Scalar(skin[0], skin[1], skin[2]));
    for (int y = 180; y <= 220; ++y) {
        for (int x = 165; x <= 215; ++x) {
            const double bs = lower(x), ts = upper(x);
            if (bs - ts < 0.5 || y < ts || y > bs) continue;
            const float v = static_cast<float>((bs - y) / (bs - ts));
            neutral.at<cv::Vec3f>(y, x) = cv::Vec3f(0.9f - 0.6f * v, 0.3f + 0.5f * v * v, 0.5f);
        }
    }
    ClosedEye eye;
    for (int i = 0; i < 24; ++i) {
        const double t = 2.0 * CV_PI * i / 24.0;
        const double x = cx + halfWidth * std::cos(t), y = cy + halfHeight * std::sin(t);
        eye.source.emplace_back(static_cast<float>(x), static_cast<float>(y));
        eye.edited.emplace_back(static_cast<float>(x), static_cast<float>(std::max(y, cy)));
    }
    eye.weight = 1.0f;
    std::vector<cv::Point> lid;
    for (const cv::Point2f& p : eye.source) lid.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::polylines(neutral, lid, true, cv::Scalar(ink[0], ink[1], ink[2]), 2);
    cv::Mat mapX(kGrid, kGrid, CV_32FC1), mapY(kGrid, kGrid, CV_32FC1);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const bool inEye = x >= 171 && x <= 209 && y >= 180 && y <= 220;
            mapX.at<float>(y, x) = static_cast<float>(x);
            mapY.at<float>(y, x) = static_cast<float>(inEye ? taken(x, y) : y);
        }
    }
    cv::Mat edited;
    cv::remap(neutral, edited, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const cv::Mat start(kGrid, kGrid, CV_32FC2, cv::Scalar(0.25f, -0.5f));

    const cv::Mat field = ClosingApertureField({eye}, edited, neutral, start);
    ASSERT_EQ(field.type(), CV_32FC2);
    double total = 0.0, worst = 0.0;
    int read = 0;
    for (int x = 176; x <= 204; ++x) {
        for (int y = static_cast<int>(std::ceil(cy)) + 1; y < static_cast<int>(std::floor(lower(x))); ++y) {
            const cv::Vec2f f = field.at<cv::Vec2f>(y, x);
            const double off = std::fabs(y + f[1] - taken(x, y));
            EXPECT_NEAR(f[0], 0.0f, 1e-3) << "column " << x;
            total += off;
            worst = std::max(worst, off);
            ++read;
        }
    }
    ASSERT_GT(read, 200);
    EXPECT_LT(total / read, 0.15);
    EXPECT_LT(worst, 0.5);
    // Away from the eye the field is the registration it was given.
    EXPECT_EQ(field.at<cv::Vec2f>(100, 100), start.at<cv::Vec2f>(100, 100));
    EXPECT_EQ(field.at<cv::Vec2f>(200, 240), start.at<cv::Vec2f>(200, 240));

    ClosedEye turned = eye;
    const double turn = 10.0 * CV_PI / 180.0;
    for (cv::Point2f& p : turned.edited) {
        const double dx = p.x - cx, dy = p.y - cy;
        p = cv::Point2f(static_cast<float>(cx + dx * std::cos(turn) - dy * std::sin(turn)),
                        static_cast<float>(cy + dx * std::sin(turn) + dy * std::cos(turn)));
    }
    const cv::Mat left = ClosingApertureField({turned}, edited, neutral, start);
    EXPECT_EQ(cv::norm(left, start, cv::NORM_INF), 0.0);
}

TEST(BuildAutomaticDetail, WithoutGeometryWeighsAgreementAndGeneratedCells) {
    // A flat edit over a flat photograph agrees everywhere; the generated cells take their detail out.
    cv::Mat cells(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    cells(cv::Rect(0, 0, 256, kGrid)).setTo(1.0f);
    const cv::Mat photograph = uhd_source_test::Texture(1024, 1024, 13);
    cv::Mat registration = ZeroField();
    const float* registrationData = registration.ptr<float>();
    AutomaticDetail detail;
    ASSERT_TRUE(BuildAutomaticDetail(nullptr, Flat(kGrid, 0.5f), registration, cells, Flat(1024, 0.5f), 0.0f, 0.0f,
                                     2.0f, detail, {})
                    .ok());
    EXPECT_EQ(detail.contact_exclusion, 0.0f);
    EXPECT_EQ(detail.registration.ptr<float>(), registrationData);  // moved in, not copied
    EXPECT_NEAR(detail.weight.at<float>(200, 400), 1.0f, 1e-5);
    EXPECT_NEAR(detail.weight.at<float>(200, 100), 0.0f, 1e-5);
    EXPECT_NEAR(detail.mean_weight, cv::mean(detail.weight)[0], 1e-9);
    EXPECT_NEAR(detail.mean_weight, 0.5, 0.01);

    // The blurred photograph is the photograph blurred with sigma 0.8 ns.
    AutomaticDetail textured;
    ASSERT_TRUE(BuildAutomaticDetail(nullptr, Flat(kGrid, 0.5f), ZeroField(), cv::Mat(), photograph, 0.0f, 0.0f, 2.0f,
                                     textured, {})
                    .ok());
    cv::Mat expected;
    cv::GaussianBlur(photograph, expected, cv::Size(0, 0), 1.6, 1.6, cv::BORDER_REPLICATE);
    ASSERT_EQ(textured.blurred_photograph.size(), cv::Size(1024, 1024));
    EXPECT_LT(cv::norm(textured.blurred_photograph, expected, cv::NORM_INF), 1e-6);
}

TEST(BuildAutomaticDetail, MeanWeightCountsTheSourceFaceHull) {
    // The synthetic face's hull is the contour box 100..412 x 80..420; detail outside it is removed.
    const std::vector<Point2d> face = Face();
    cv::Mat cells(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f));
    cells(cv::Rect(100, 80, 313, 341)).setTo(0.0f);
    AutomaticDetail detail;
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    ASSERT_TRUE(BuildAutomaticDetail(&geometry, Flat(kGrid, 0.5f), ZeroField(), cells, Flat(kGrid, 0.5f), 0.0f, 0.0f,
                                     1.0f, detail, {})
                    .ok());
    EXPECT_GT(detail.mean_weight, 0.98);
    EXPECT_NEAR(cv::mean(detail.weight)[0], 313.0 * 341.0 / (512.0 * 512.0), 0.01);
}

// An edit that draws a photograph at twice the grid as the photograph blurred by `sigma` grid pixels.
cv::Mat DrawnAtBlur(const cv::Mat& photograph, double sigma) {
    cv::Mat soft;
    cv::GaussianBlur(photograph, soft, cv::Size(), 2.0 * sigma, 2.0 * sigma, cv::BORDER_REPLICATE);
    cv::Mat edited(kGrid, kGrid, CV_32FC3);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) edited.at<cv::Vec3f>(y, x) = soft.at<cv::Vec3f>(2 * y, 2 * x);
    }
    return edited;
}

// The Automatic detail of `edited` over `photograph` (at twice the grid) on Face(), registered in place.
AutomaticDetail DetailOnFace(const cv::Mat& edited, const cv::Mat& photograph) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    AutomaticDetail detail;
    EXPECT_TRUE(
        BuildAutomaticDetail(&geometry, edited, ZeroField(), cv::Mat(), photograph, 0.0f, 0.0f, 2.0f, detail, {}).ok());
    return detail;
}

// Down grid column `x` over rows [y0, y1], at the photograph's own pixels (twice the grid): the
// worst difference from the photograph of the edit plus the photograph's detail split off at
// `zone`'s blur (as far as its share takes it, the fine band's beyond), and of the edit plus the
// fine band alone. The photograph less its band, added to the edit, leaves the edit less the band.
std::pair<double, double> WorstSplits(const AutomaticDetail& detail, const uhd_reprojection::DetailScaleZone& zone,
                                      const cv::Mat& edited, int x, int y0, int y1) {
    double worstZone = 0.0, worstFine = 0.0;
    for (int y = y0; y <= y1; ++y) {
        const float drawn = edited.at<cv::Vec3f>(y, x)[0];
        const float share = zone.share.at<float>(y, x);
        const cv::Point at(2 * x - zone.origin.x, 2 * y - zone.origin.y);
        const float fine = detail.blurred_photograph.at<cv::Vec3f>(2 * y, 2 * x)[0];
        const float band = share * zone.blurred.at<cv::Vec3f>(at)[0] + (1.0f - share) * fine;
        worstZone = std::max(worstZone, static_cast<double>(std::fabs(drawn - band)));
        worstFine = std::max(worstFine, static_cast<double>(std::fabs(drawn - fine)));
    }
    return {worstZone, worstFine};
}

// Face()'s jaw line runs along the contour box's top, right and bottom sides; its bottom, row 420
// of the grid, is row 840 of a photograph at twice the grid, where light skin (0.8) meets a dark
// plate (0.3). An edit that draws that edge as the photograph blurred by 1.6 grid pixels, as a
// decode draws a face against the plate, takes its coarse band at that scale along the jaw, so that
// the edit plus the photograph's detail is the photograph's crisp edge; with the fine band alone
// (0.8) half of the edit's ramp would stay beside it. An edit as sharp as the fine band keeps it.
TEST(BuildAutomaticDetail, TheJawLineTakesItsDetailAtTheScaleTheEditDrawsIt) {
    cv::Mat photograph = Flat(1024, 0.8f);
    photograph(cv::Rect(0, 840, 1024, 184)).setTo(cv::Scalar::all(0.3f));
    for (const double sigma : {1.6, 0.8}) {
        SCOPED_TRACE(sigma);
        const cv::Mat edited = DrawnAtBlur(photograph, sigma);
        const AutomaticDetail detail = DetailOnFace(edited, photograph);
        if (sigma <= 0.8) {
            EXPECT_TRUE(detail.jaw_scale.share.empty());
            EXPECT_TRUE(detail.jaw_scale.blurred.empty());
            continue;
        }
        ASSERT_FALSE(detail.jaw_scale.share.empty());
        ASSERT_FALSE(detail.jaw_scale.blurred.empty());
        EXPECT_NEAR(detail.jaw_scale.share.at<float>(420, 256), 1.0f, 1e-6);  // on the line
        EXPECT_NEAR(detail.jaw_scale.share.at<float>(417, 256), 1.0f, 1e-6);  // 3 px inside, where it is full
        // 4 px inside, two thirds of the way to its reach at 4.5: 1 - (2/3)^2 (3 - 4/3) = 7/27.
        EXPECT_NEAR(detail.jaw_scale.share.at<float>(416, 256), 7.0f / 27.0f, 1e-5);
        EXPECT_EQ(detail.jaw_scale.share.at<float>(300, 256), 0.0f);  // far from it
        EXPECT_EQ(detail.jaw_scale.share.at<float>(250, 96), 0.0f);   // the contour's open side
        // Down the middle column across the edge.
        const auto [worstZone, worstFine] = WorstSplits(detail, detail.jaw_scale, edited, 256, 410, 430);
        EXPECT_LT(worstZone, 0.03);
        EXPECT_GT(worstFine, 0.05);
    }
}

// A brow-like stroke the edit draws softer than any softness the placement test tries (a blur of
// 1.8 grid pixels) keeps its detail where the registration puts the photographed stroke, and none a
// grid pixel off it; beside a photographed stroke the edit removed, the flat skin takes none either
// way. The stroke lies inside the face's hull, away from its eyes and mouth. Without the soft
// edges' zone the stroke in place took none (weights 0.003 to 0.012 at its edges).
TEST(BuildAutomaticDetail, AnEdgeTheEditDrawsSofterThanThePlacementTestTriesKeepsItsDetail) {
    constexpr float kScale = 2.0f;
    cv::Mat kept = Flat(1024, 0.8f);
    kept(cv::Rect(340, 300, 120, 20)).setTo(cv::Scalar::all(0.3f));  // grid rows 150 to 160
    cv::Mat photograph = kept.clone();
    photograph(cv::Rect(600, 500, 120, 20)).setTo(cv::Scalar::all(0.3f));  // removed: grid rows 250 to 260
    cv::Mat soft;
    cv::GaussianBlur(kept, soft, cv::Size(), 1.8 * kScale, 1.8 * kScale, cv::BORDER_REPLICATE);
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    for (const int off : {0, 1}) {
        SCOPED_TRACE(off == 0 ? "in place" : "a grid pixel off");
        cv::Mat edited(kGrid, kGrid, CV_32FC3);
        for (int y = 0; y < kGrid; ++y) {
            for (int x = 0; x < kGrid; ++x)
                edited.at<cv::Vec3f>(y, x) = soft.at<cv::Vec3f>(std::max(0, 2 * (y - off)), 2 * x);
        }
        AutomaticDetail detail;
        ASSERT_TRUE(
            BuildAutomaticDetail(&geometry, edited, ZeroField(), cv::Mat(), photograph, 0.0f, 0.0f, kScale, detail, {})
                .ok());
        if (off == 0) {
            for (const int y : {149, 151, 159, 161})
                EXPECT_GT(detail.weight.at<float>(y, 200), 0.9f) << "the stroke's edge, row " << y;
            ASSERT_FALSE(detail.soft_scale.share.empty());
            EXPECT_GT(detail.soft_scale.share.at<float>(150, 200), 0.0f);
        } else {
            for (const int y : {149, 150, 151, 160, 161})
                EXPECT_LT(detail.weight.at<float>(y, 200), 0.1f) << "the stroke's edge, row " << y;
        }
        // Three and four pixels from the removed stroke's edges the flat skin keeps the refusal the
        // photographed edge puts on it (0.59 and 0.54): judged at the zone's scale alone, it took
        // 0.94 and 0.93, and the stroke's detail there came out as a faint light outline.
        for (const int y : {246, 263}) EXPECT_LT(detail.weight.at<float>(y, 330), 0.75f) << "beside the removed stroke";
    }
}

// A brow-like stroke the edit draws in its place but softer than the photograph (a blur of 1.2 grid
// pixels, within the softnesses the placement test tries, so its detail is let through) takes that
// detail at the scale the edit draws it: the edit plus the photograph's detail split off there is
// the photograph's stroke, inside and beside it, where the fine band alone leaves the edit's ramp
// (a stroke lighter along its edges, a haze of its colour on the skin). A stroke the edit draws as
// sharp as the fine band keeps the fine band.
TEST(BuildAutomaticDetail, AnEdgeTheTestLetsThroughTakesItsDetailAtTheScaleTheEditDrawsIt) {
    cv::Mat photograph = Flat(1024, 0.8f);
    photograph(cv::Rect(340, 300, 120, 10)).setTo(cv::Scalar::all(0.3f));  // grid rows 150 to 155
    for (const double sigma : {1.2, 0.8}) {
        SCOPED_TRACE(sigma);
        const cv::Mat edited = DrawnAtBlur(photograph, sigma);
        const AutomaticDetail detail = DetailOnFace(edited, photograph);
        for (const int y : {149, 150, 155, 156})
            EXPECT_GT(detail.weight.at<float>(y, 200), 0.9f) << "the stroke's edge, row " << y;
        if (sigma <= 0.8) {
            // The fitted scale is the fine band's own: there is nothing to split off wider.
            EXPECT_TRUE(detail.soft_scale.blurred.empty());
            continue;
        }
        ASSERT_FALSE(detail.soft_scale.share.empty());
        ASSERT_FALSE(detail.soft_scale.blurred.empty());
        // Down the middle column across the stroke.
        const auto [worstZone, worstFine] = WorstSplits(detail, detail.soft_scale, edited, 200, 144, 161);
        EXPECT_LT(worstZone, 0.01);
        EXPECT_GT(worstFine, 0.04);  // 12 levels
    }
}

// Touching source lips (the inner lip flat on y = 340) whose edit opens the mouth by an inner lip
// 80 x 16, an area far beyond twice the 120-pixel mouth width; or the edit keeps the mouth closed.
struct LipScene {
    std::vector<Point2d> source = Face(120.0, 0.0, 20.0);
    std::vector<Point2d> edited;
    explicit LipScene(bool opened) : edited(opened ? Face(120.0, 16.0, 20.0) : Face(120.0, 0.0, 20.0)) {}
    UhdFeatureGeometry geometry() const { return Geometry(source, source, edited); }
};

TEST(BuildAutomaticDetail, OpenedMouthDropsThePhotographedLipSeam) {
    // Every inner-lip point lies on row 4 x 340 = 1360 of the 2048 grid: the distance band runs
    // from 1347 up to 1374, 27 rows of 2048 columns, 5 bytes a pixel.
    constexpr uint64_t kContactScratch = 27u * 2048u * 5u;
    struct Case {
        const char* name;
        bool opened;
        float exclusion;
        uint64_t scratch;
        bool seamKept;
    };
    const Case cases[] = {
        {"mouth opened", true, 1.0f, kContactScratch, false},
        {"mouth kept closed", false, 0.0f, 0u, true},
    };
    for (const Case& c : cases) {
        detail::RenderScratchThreadPeaks() = {0u, 0u, 0u};
        const LipScene scene(c.opened);
        const UhdFeatureGeometry geometry = scene.geometry();
        AutomaticDetail detail;
        ASSERT_TRUE(BuildAutomaticDetail(&geometry, Flat(kGrid, 0.5f), ZeroField(), cv::Mat(), Flat(kGrid, 0.5f), 0.0f,
                                         0.0f, 1.0f, detail, {})
                        .ok())
            << c.name;
        EXPECT_NEAR(detail.contact_exclusion, c.exclusion, 1e-6) << c.name;
        EXPECT_EQ(detail::RenderScratchThreadPeaks()[0], c.scratch) << c.name;
        for (const int x : {230, 256, 280}) {
            const float seam = detail.weight.at<float>(340, x);
            if (c.seamKept) {
                EXPECT_GT(seam, 0.99f) << c.name << " " << x;
            } else {
                EXPECT_LT(seam, 0.15f) << c.name << " " << x;
            }
            // More than 3 grid pixels from the seam the detail stays whatever the exclusion.
            EXPECT_GT(detail.weight.at<float>(334, x), 0.99f) << c.name << " " << x;
        }
    }
    detail::RenderScratchThreadPeaks() = {0u, 0u, 0u};
}

TEST(BuildAutomaticDetail, TheSeamFollowsTheRegistration) {
    // Registered 10 pixels down, row 330 of the edit reads the photographed seam at row 340.
    const LipScene scene(true);
    const UhdFeatureGeometry geometry = scene.geometry();
    AutomaticDetail detail;
    ASSERT_TRUE(BuildAutomaticDetail(&geometry, Flat(kGrid, 0.5f),
                                     cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 10.0f)), cv::Mat(),
                                     Flat(kGrid, 0.5f), 0.0f, 0.0f, 1.0f, detail, {})
                    .ok());
    EXPECT_LT(detail.weight.at<float>(330, 256), 0.15f);
    EXPECT_GT(detail.weight.at<float>(340, 256), 0.99f);
    detail::RenderScratchThreadPeaks() = {0u, 0u, 0u};
}

TEST(BuildAutomaticDetail, AnEdgeTheRegistrationSqueezesTakesNoDetailBesideIt) {
    // A flat light edit whose registration squeezes the photograph five to one towards column 300,
    // where a photographed dark area begins: edit column x reads photographed column
    // 300 + (x - 300) / 5, so the registered picture shows the edge as a ramp some twenty columns
    // wide, and edit columns 285 to 300 read the three photographed columns beside the edge. The
    // edit draws no edge there and takes none of its detail; column 250, which reads photographed
    // column 290, ten from the edge, keeps it.
    cv::Mat photograph = Flat(kGrid, 0.8f);
    photograph(cv::Rect(300, 0, kGrid - 300, kGrid)).setTo(cv::Scalar::all(0.2f));
    cv::Mat registration(kGrid, kGrid, CV_32FC2);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) registration.at<cv::Vec2f>(y, x) = cv::Vec2f(-0.8f * (x - 300.0f), 0.0f);
    }
    AutomaticDetail detail;
    ASSERT_TRUE(BuildAutomaticDetail(nullptr, Flat(kGrid, 0.8f), registration, cv::Mat(), photograph, 0.0f, 0.0f, 1.0f,
                                     detail, {})
                    .ok());
    EXPECT_GT(detail.weight.at<float>(256, 250), 0.99f);
    for (const int x : {286, 290, 294}) EXPECT_LT(detail.weight.at<float>(256, x), 0.05f) << x;
}

TEST(BuildAutomaticDetail, ClosedLidTakesNoPhotographedEyeDetail) {
    // Eye 0 (centre (190, 200), 40 x 12) closes to half its height. Pixel (190, 204) lies 2 pixels
    // inside the photographed eye but outside the edited one: its detail goes. The eye's centre is
    // still covered by the edited eye and keeps it.
    struct Case {
        const char* name;
        double ratio;
        bool lidDropped;
    };
    const Case cases[] = {{"eye closed to half", 0.5, true}, {"eye unchanged", 1.0, false}};
    const std::vector<Point2d> source = Face();
    for (const Case& c : cases) {
        const std::vector<Point2d> edited = EyeFace(c.ratio);
        const UhdFeatureGeometry geometry = Geometry(source, source, edited);
        AutomaticDetail detail;
        ASSERT_TRUE(BuildAutomaticDetail(&geometry, Flat(kGrid, 0.5f), ZeroField(), cv::Mat(), Flat(kGrid, 0.5f), 0.0f,
                                         0.0f, 1.0f, detail, {})
                        .ok())
            << c.name;
        const float lid = detail.weight.at<float>(204, 190);
        if (c.lidDropped) {
            EXPECT_LT(lid, 0.35f) << c.name;
        } else {
            EXPECT_GT(lid, 0.99f) << c.name;
        }
        // Rows 198 and 202 lie one pixel inside the edited lid and keep half their detail, which the
        // blur of sigma 1 spreads into the centre.
        EXPECT_GT(detail.weight.at<float>(200, 190), 0.9f) << c.name;
        // The share starts half a pixel inside the photographed contour (row 194): a lid pixel
        // registered one pixel outside it keeps its detail but for the blur of sigma 1 reaching
        // rows 195 (half) and 196 on (none), about 0.97; one registered 8 pixels outside keeps all.
        EXPECT_GT(detail.weight.at<float>(193, 190), 0.95f) << c.name;
        EXPECT_GT(detail.weight.at<float>(186, 190), 0.99f) << c.name;
    }
}

// The photographed lash line lies on the open eye's contour. A closing lid whose registration reads
// it keeps its detail where the edit draws the line there (a lid lowered with the gaze carries it),
// and the placement test refuses it where the edit draws flat skin (the old lash line's ghost over
// a shut lid).
TEST(BuildAutomaticDetail, AClosingLidKeepsTheLashLineItDrawsAndRefusesItOverSkin) {
    cv::Mat photograph = Flat(kGrid, 0.5f);
    photograph(cv::Rect(160, 193, 60, 2)).setTo(cv::Scalar::all(0.1f));
    const std::vector<Point2d> source = Face();
    const std::vector<Point2d> closed = EyeFace(0.5);
    const UhdFeatureGeometry geometry = Geometry(source, source, closed);
    struct Case {
        const char* name;
        cv::Mat edited;
        bool kept;
    };
    // The decode draws the line softer than the photograph shows it.
    cv::Mat drawn;
    cv::GaussianBlur(photograph, drawn, cv::Size(0, 0), 1.0);
    const Case cases[] = {{"the edit draws the line", drawn, true}, {"the edit draws skin", Flat(kGrid, 0.5f), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutomaticDetail detail;
        ASSERT_TRUE(
            BuildAutomaticDetail(&geometry, c.edited, ZeroField(), cv::Mat(), photograph, 0.0f, 0.0f, 1.0f, detail, {})
                .ok());
        // The lid's share leaves the line about 0.97 (the blur of sigma 1 reaching rows 195 and
        // 196, half and none).
        const float line = detail.weight.at<float>(193, 190);
        if (c.kept) {
            EXPECT_GT(line, 0.95f);
        } else {
            EXPECT_LT(line, 0.1f);
        }
    }
}

TEST(BuildAutomaticDetail, CancellationLeavesTheDefaultRecord) {
    const LipScene scene(true);
    const UhdFeatureGeometry geometry = scene.geometry();
    AutomaticDetail detail;
    detail.mean_weight = 3.0;
    detail.weight = cv::Mat(2, 2, CV_32FC1, cv::Scalar(1.0f));
    const Status status = BuildAutomaticDetail(&geometry, Flat(kGrid, 0.5f), ZeroField(), cv::Mat(), Flat(kGrid, 0.5f),
                                               0.0f, 0.0f, 1.0f, detail, [] { return true; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "UHD detail processing was cancelled.");
    EXPECT_TRUE(detail.registration.empty());
    EXPECT_TRUE(detail.weight.empty());
    EXPECT_TRUE(detail.blurred_photograph.empty());
    EXPECT_EQ(detail.mean_weight, 0.0);
    EXPECT_EQ(detail.contact_exclusion, 0.0f);
    detail::RenderScratchThreadPeaks() = {0u, 0u, 0u};
}

}  // namespace
}  // namespace velmora
