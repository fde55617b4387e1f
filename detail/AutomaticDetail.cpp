#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"
#include "core/RenderScratchPeaks.h"
#include "detail/AutomaticDetailInternal.h"
#include "detail/AutomaticRegistration.h"
#include "image/BandedGaussianBlur.h"
#include "image/WorkingCrop.h"
#include "detail/LipContactLinesInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora {
namespace {

using uhd_source::IsGridImage;
using uhd_source::kGrid;

constexpr std::size_t kLandmarkSetSize = 203;
constexpr int kEyePoints = 24;
constexpr int kFirstInnerLip = 84;
constexpr int kLastInnerLip = 107;
constexpr int kContactGridScale = 4;
constexpr int kContactGridLast = 2047;
constexpr double kFarFromContact = 1e9;
constexpr double kHullLimit = 4096.0;

using uhd_reprojection::GradedWeight;

bool FinitePoint(const Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A landmark coordinate on an integer grid, rounded half to even; far-off values stop at +-2^30 so
// that the conversion stays defined (they lie outside every grid either way).
int GridCoordinate(double value) {
    return static_cast<int>(std::clamp(std::nearbyint(value), -1073741824.0, 1073741824.0));
}

double PixelLuma(const cv::Vec3f& p) {
    return 0.2126 * static_cast<double>(p[0]) + 0.7152 * static_cast<double>(p[1]) + 0.0722 * static_cast<double>(p[2]);
}

cv::Mat Luma(const cv::Mat& rgb) {
    cv::Mat luma(rgb.size(), CV_64FC1);
    ForRowBands(rgb.rows, 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3f* p = rgb.ptr<cv::Vec3f>(y);
            double* l = luma.ptr<double>(y);
            for (int x = 0; x < rgb.cols; ++x) l[x] = PixelLuma(p[x]);
        }
    });
    return luma;
}

cv::Mat BoxMean(const cv::Mat& image, int side) {
    cv::Mat mean;
    cv::boxFilter(image, mean, CV_64F, cv::Size(side, side), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    return mean;
}

// A luma plane's squared gradient (central differences).
cv::Mat SquaredGradient(const cv::Mat& luma) {
    cv::Mat gx, gy;
    cv::Sobel(luma, gx, CV_64F, 1, 0, 1, 0.5, 0.0, cv::BORDER_REPLICATE);
    cv::Sobel(luma, gy, CV_64F, 0, 1, 1, 0.5, 0.0, cv::BORDER_REPLICATE);
    return gx.mul(gx) + gy.mul(gy);
}

// The 7 x 7 mean of a luma plane's squared gradient: how sharp its edges are there.
cv::Mat EdgeEnergy(const cv::Mat& luma) { return BoxMean(SquaredGradient(luma), 7); }

// The photographed lip seam: where the source lips touch and the edit opens the mouth, the
// distance field to the source inner lip on the 2048 grid. Sets `exclusion` (0 without a field).
void ContactField(const UhdFeatureGeometry* geometry, float& exclusion, ContactLineDistance& contact) {
    exclusion = 0.0f;
    contact = ContactLineDistance{};
    if (geometry == nullptr || geometry->source.size() != kLandmarkSetSize) return;
    for (int i = kFirstInnerLip; i <= kLastInnerLip; ++i) {
        if (!FinitePoint(geometry->source[static_cast<std::size_t>(i)])) return;
    }
    const float measured = static_cast<float>(AutomaticContactLineExclusion(geometry->source, geometry->edited));
    if (!(measured > 0.0f)) return;
    std::vector<cv::Point> line;
    for (int i = kFirstInnerLip; i <= kLastInnerLip; ++i) {
        const Point2d& p = geometry->source[static_cast<std::size_t>(i)];
        line.emplace_back(GridCoordinate(kContactGridScale * p.x), GridCoordinate(kContactGridScale * p.y));
    }
    BuildContactLineDistance(line, contact, false);
    exclusion = measured;
    // The float distance plus the 8-bit drawing it was computed from.
    detail::RaiseRenderScratchPeak(detail::kUhdDetailScratchSlot, static_cast<uint64_t>(contact.distance.total()) * 5u);
}

// Distance in 512-grid pixels from q to the seam; far when there is no field or q's row lies
// outside its band; not a number when q is not.
double ContactDistance(const ContactLineDistance& contact, bool hasField, double qx, double qy) {
    if (!hasField) return kFarFromContact;
    if (!std::isfinite(qx) || !std::isfinite(qy)) return std::nan("");
    const auto cell = [](double v) {
        return static_cast<int>(
            std::floor(std::clamp(kContactGridScale * v, 0.0, static_cast<double>(kContactGridLast))));
    };
    const int row = cell(qy) - contact.first_row;
    if (row < 0 || row >= contact.distance.rows) return kFarFromContact;
    return 0.25 * static_cast<double>(contact.distance.at<float>(row, cell(qx)));
}

// How far closed eye `eye`'s edited contour covers the edited pixel (px, py): fully from 1.5 grid px
// inside it, not at all up to 0.5 px inside.
double EditedEyeCovers(const uhd_reprojection::ClosedEye& eye, int px, int py) {
    const double de =
        cv::pointPolygonTest(eye.edited, cv::Point2f(static_cast<float>(px), static_cast<float>(py)), true);
    return GradedWeight(de, 0.5, 1.5);
}

// How much of the detail at edited pixel p, registered to q, belongs to photographed eyelid skin
// that the edit closes: the largest share over the closed eyes.
double ClosedEyeShare(const std::vector<uhd_reprojection::ClosedEye>& eyes, int px, int py, double qx, double qy) {
    if (eyes.empty() || !std::isfinite(qx) || !std::isfinite(qy)) return 0.0;
    const double fx = std::floor(qx);
    const double fy = std::floor(qy);
    double share = 0.0;
    for (const uhd_reprojection::ClosedEye& eye : eyes) {
        if (fx < eye.box.x || fx >= static_cast<double>(eye.box.x) + eye.box.width || fy < eye.box.y ||
            fy >= static_cast<double>(eye.box.y) + eye.box.height) {
            continue;
        }
        const double ds =
            cv::pointPolygonTest(eye.source, cv::Point2f(static_cast<float>(qx), static_cast<float>(qy)), true);
        // From half a pixel inside the photographed contour: the lash line on it is the line a lid
        // lowered with the gaze carries, and over a shut lid's flat skin the placement test refuses it.
        const double inside = GradedWeight(ds, 0.5, 1.5);
        if (!(inside > 0.0)) continue;
        share = std::max(share, (1.0 - EditedEyeCovers(eye, px, py)) * inside * static_cast<double>(eye.weight));
    }
    return share;
}

// The 8-bit mask of a face hull, empty when fewer than three usable points.
cv::Mat LandmarkHull(std::span<const Point2d> landmarks) {
    if (landmarks.size() != kLandmarkSetSize) return cv::Mat();
    std::vector<cv::Point> points;
    for (const Point2d& p : landmarks) {
        if (FinitePoint(p) && std::fabs(p.x) < kHullLimit && std::fabs(p.y) < kHullLimit) {
            points.emplace_back(GridCoordinate(p.x), GridCoordinate(p.y));
        }
    }
    if (points.size() < 3) return cv::Mat();
    std::vector<cv::Point> hull;
    cv::convexHull(points, hull);
    cv::Mat mask(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8);
    return mask;
}

// The 8-bit mask of the source face hull, empty when fewer than three usable points.
cv::Mat SourceHull(const UhdFeatureGeometry* geometry) {
    return geometry == nullptr ? cv::Mat() : LandmarkHull(geometry->source);
}

// The edges the edit draws in and around the eyes it leaves open keep the detail the placement
// test would take from them. The decode draws an eye's outline, lids and pupil softer than the
// photograph shows them (the 512 grid spans more native pixels than a decoder resolves at UHD),
// and the comparison at the grid's own resolution reads every such edge, where it stands, as one
// placed off the edit's, the rejection widened over the whole eye. Inside an eye the feature
// visibility already judges the carried detail (the edit motion's reliability, the shape, colour
// and gaze mismatch). An eye the edit closes keeps the test, in step with how far it closes its
// aperture: a shut lid lies over the photographed open eye, whose pupil and rim the test keeps out,
// while a lid lowered with the gaze still draws the outline round the pupil and white it leaves
// open (under Pupil Y -15, spared by how far the eye stayed open alone, the lowered lid kept the
// decode's soft line a grid pixel wide where its registration read the photographed lid). Full up
// to kEyeEdgeFull grid pixels outside the edited contour (the outline drawn across it), none from
// kEyeEdgeReach.
constexpr double kEyeEdgeFull = -1.5;
constexpr double kEyeEdgeReach = -3.0;
// The aperture an eye keeps while its lids close is spared by as much as it stays open, fully from
// kApertureFull grid pixels inside the edited contour: the contour itself is the lid the closing
// draws over the photographed eye.
constexpr double kApertureFull = 1.5;
// The edit motion keeps an eye whose contour points it carries within kEyeMotionKept grid pixels
// of their neutral places on average, and has lost it from kEyeMotionLost.
constexpr double kEyeMotionKept = 1.0;
constexpr double kEyeMotionLost = 3.0;
// The generations confirm a correction to the start fully where it leaves at most this share of
// the start's mismatch between them, not at all where it leaves as much.
constexpr double kEyeFollowConfirmed = 0.5;

// The smoothing's registration misreads where it reads the neutral generation further from the edit
// than the flow's did, mean absolute luma over 5 x 5 pixels: by kMisreadFull (about a level) it
// begins to go back to the flow's, by kMisreadWhole (three levels) it goes whole.
constexpr double kMisreadFull = 0.004;
constexpr double kMisreadWhole = 0.012;

// The window (grid px) over which an open eye's pixel compares the generations along its
// registration and in place.
constexpr int kStillEyeWindow = 5;
// An open eye's pixel is one the edit leaves unchanged where that comparison along the
// registration differs by at most kUnchangedEyeFull (luma, 0..1; about one 8-bit level), not at
// all from kUnchangedEyeReach (three levels).
constexpr double kUnchangedEyeFull = 0.004;
constexpr double kUnchangedEyeReach = 0.012;
// How far along its row or column an open eye's pixel looks for a neighbour's registration that
// draws the edit better (grid px).
constexpr int kEyeStepReach = 2;

// The kStillEyeWindow square mean of `image` at the pixels of `where`, zero elsewhere (CV_64FC1).
// The filter reads the image's real pixels around `where`, so inside it the mean is the whole
// plane's.
cv::Mat StillEyeMeanOver(const cv::Mat& image, const cv::Rect& where) {
    cv::Mat mean = cv::Mat::zeros(image.size(), CV_64FC1);
    const cv::Rect inside = where & cv::Rect(0, 0, image.cols, image.rows);
    if (inside.empty()) return mean;
    cv::Mat part = mean(inside);
    cv::boxFilter(image(inside), part, CV_64F, cv::Size(kStillEyeWindow, kStillEyeWindow), cv::Point(-1, -1), true,
                  cv::BORDER_REPLICATE);
    return mean;
}

// How far the `neutralLuma` generation pulled along `field` differs from `editedLuma`: the mean
// absolute luma difference over the kStillEyeWindow square around each pixel of `where` (the eyes
// that read it), zero elsewhere (CV_64FC1).
cv::Mat PulledMismatch(const cv::Mat& neutralLuma, const cv::Mat& editedLuma, const cv::Mat& field,
                       const cv::Rect& where) {
    const cv::Rect grid(0, 0, field.cols, field.rows);
    const int r = kStillEyeWindow / 2;
    const cv::Rect read = cv::Rect(where.x - r, where.y - r, where.width + 2 * r, where.height + 2 * r) & grid;
    if (where.empty() || read.empty()) return cv::Mat::zeros(field.size(), CV_64FC1);
    // The pull over the window's reach around `where` alone: each pixel reads only its own place.
    cv::Mat mapX(read.size(), CV_32FC1), mapY(read.size(), CV_32FC1);
    for (int y = 0; y < read.height; ++y) {
        const cv::Vec2f* d = field.ptr<cv::Vec2f>(read.y + y) + read.x;
        float* mx = mapX.ptr<float>(y);
        float* my = mapY.ptr<float>(y);
        for (int x = 0; x < read.width; ++x) {
            mx[x] = static_cast<float>(read.x + x) + d[x][0];
            my[x] = static_cast<float>(read.y + y) + d[x][1];
        }
    }
    cv::Mat pulled;
    cv::remap(neutralLuma, pulled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // Placed back on the grid, so that the window reads the grid's own border where `read` meets it.
    cv::Mat difference = cv::Mat::zeros(field.size(), CV_64FC1);
    cv::absdiff(pulled, editedLuma(read), difference(read));
    return StillEyeMeanOver(difference, where);
}

// The fine band the Automatic detail adds: the photograph less its blur with this sigma (grid px).
constexpr double kFineDetailSigma = 0.8;
// Blurs of a scale zone are tried in steps of kDetailScaleStep.
constexpr double kDetailScaleStep = 0.1;
// The tiles (native px) a scale is tried over, and how far beside a read the cubic read reaches.
constexpr int kScaleTile = 64;
constexpr int kCubicReach = 3;
// The neighbourhood (grid px square) over which each read of a zone picks its scale, and the
// improvement in mean luma difference a coarser step must bring to be taken.
constexpr int kLocalScaleWindow = 7;
constexpr float kLocalScaleTie = 1e-4f;
// The decode draws the jaw's edge against the plate softer still than the eyes.
constexpr double kWidestJawDetailSigma = 2.0;
// The softnesses (grid px) at which the placement test also compares the other picture's edges
// with the edit's, and how near the edit's edge energy must lie to the blurred picture's for one
// to be tried (a factor either way).
constexpr std::array<double, 3> kPlacementSoftnesses{0.0, 0.6, 1.0};
constexpr double kPlacementEnergyBand = 2.0;
// The placement test's grading of the luma deviations' difference: full agreement up to
// kPlacementLow, none from kPlacementHigh; and, read along the Automatic registration, up to that
// many times the edit's luma gradient (a misplacement in grid pixels).
constexpr double kPlacementLow = 0.02;
constexpr double kPlacementHigh = 0.08;
constexpr double kPlacedShiftFull = 0.35;
constexpr double kPlacedShiftNone = 0.9;

// The 24 contour points of eye k, empty unless all are finite and within the hull's limit.
std::vector<cv::Point2f> EyeContour(std::span<const Point2d> landmarks, int k) {
    std::vector<cv::Point2f> eye;
    if (landmarks.size() != kLandmarkSetSize) return eye;
    for (int i = kEyePoints * k; i < kEyePoints * (k + 1); ++i) {
        const Point2d& p = landmarks[static_cast<std::size_t>(i)];
        if (!FinitePoint(p) || std::fabs(p.x) > kHullLimit || std::fabs(p.y) > kHullLimit) return {};
        eye.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return eye;
}

// How far edited eye k (its contour `eye`) stays open against the photographed one: 1 for an eye the
// edit leaves open, 0 for a shut one.
double OpenShare(const UhdFeatureGeometry& geometry, const std::vector<cv::Point2f>& eye, int k) {
    const std::vector<cv::Point2f> open = EyeContour(geometry.source, k);
    return 1.0 - (open.empty() ? 0.0 : feature_geometry::EyeClosing(open, eye));
}

// How much of edited eye k's aperture the edit still draws as an open eye: the share of its height
// the edit keeps over the share at which the lids' closing is full (1 - kEyeClosingFull), at most 1,
// and 0 for a shut eye. The closing of the lids is full at a third of the height lost, but a lid
// lowered with the gaze, or halfway through a blink, leaves an aperture of two thirds with the
// pupil, the white and the rim in it, which the decode draws as it draws an open eye's. Graded
// from the closing's start instead, an eye lowered with the gaze to seven tenths of its height kept
// a fifth of the decode's soft pupil rim, a lavender ring above and below the photographed pupil
// (Pupil Y -15's eyes 5.7 and 6.2 levels off the reference at 1920 x 1080, now 4.1 and 5.1).
double ApertureShare(const UhdFeatureGeometry& geometry, const std::vector<cv::Point2f>& eye, int k) {
    const std::vector<cv::Point2f> open = EyeContour(geometry.source, k);
    if (open.empty()) return 1.0;
    const double kept = 1.0 - feature_geometry::EyeHeightLost(open, eye);
    return std::min(kept / (1.0 - feature_geometry::kEyeClosingFull), 1.0);
}

// The contour's bounding box grown by `grow` pixels on every side, within the grid.
cv::Rect GrownBox(const std::vector<cv::Point2f>& contour, int grow) {
    const cv::Rect bounds = cv::boundingRect(contour);
    return cv::Rect(bounds.x - grow, bounds.y - grow, bounds.width + 2 * grow, bounds.height + 2 * grow) &
           cv::Rect(0, 0, kGrid, kGrid);
}

void KeepEyeEdges(const UhdFeatureGeometry& geometry, cv::Mat& placement) {
    const cv::Mat zone = uhd_reprojection::OpenEyeZone(geometry);
    if (!zone.empty()) cv::max(placement, zone, placement);
}

// The jaw line the edit draws keeps the detail the placement test would take from it, for the
// same reason as an open eye's outline: the decode draws the face's edge against the plate softer
// than the photograph shows it, and the test, at the grid's own resolution and widened by its
// erosion, rejects the edge where it stands in blocks of seven columns: under an edit that moves
// the chin by a pixel the jaw came out crisp and blurred by turns, with a strip of the decode's
// flat plate below it, and the blocks moved from frame to frame. The smoothed agreement still
// judges the registered edge. Full within kJawEdgeFull grid pixels of the edited contour
// (landmarks 108 to 144, and on up the temples where they stop: under the three turns at once a
// mouth setting's field read the outline above the jaw's end 10 frame pixels out over the plate
// at 3840 x 2160, beyond the reach of the jaw's hand-over), as far as the erosion reaches beside
// the edge; none from kJawEdgeReach.
constexpr int kFirstJawPoint = 108;
constexpr int kLastJawPoint = 144;
constexpr double kJawEdgeFull = 3.0;
constexpr double kJawEdgeReach = 4.5;
// The band along the lips' outer and inner contours the edit draws, whose detail is split off at
// the scale the decode draws the lips at: full within kLipEdgeFull grid pixels of either contour,
// none from kLipEdgeReach, its blurs tried up to kWidestLipDetailSigma.
constexpr double kLipEdgeFull = 3.0;
constexpr double kLipEdgeReach = 4.5;
constexpr double kWidestLipDetailSigma = 2.0;
// The side (grid px) of the square over which a pixel's disagreement at a zone's own scale spreads:
// the band split off at that scale adds its edge's light or dark half a pixel beyond the pixels where
// a misplaced edge shows (the light rim a smile's upper lip put on the skin without the spread), and
// a wider spread refuses the bends of lips the edit stretches, where the edge stands in its place.
constexpr int kScaleAgreementSpread = 3;
// The side (grid px) of the neighbourhood whose pixels share the shift an edge is drawn off its
// registered place by, and the summed squared gradient below which it is taken as flat. The shift is
// graded as the placement test grades a misplacement along the registration.
constexpr int kSharedShiftWindow = 5;
constexpr double kFlatGradient = 1e-3;
// An edge the edit draws in place but softer than the zone's blur there differs by a multiple of
// the blur's Laplacian (a Gaussian's blur grows by s x its Laplacian for s of half the variance
// added), opposite in sign on the edge's two sides, which no shift explains: at a lip's end, which
// the decode draws softer along the lip than across it, or at the stretched end of a brow. So the
// neighbourhood's difference is also fitted as a shift and such a softening together, the softening
// up to kMostSoftening grid px^2 (half the variance of the zones' widest blur, sigma 2). That fit
// takes the second-order part of a shift (its square over two times the Laplacian) for softening
// and reads a shift of a pixel as about half of one (0.49 to 0.61 grid pixels across a stroke
// drawn a grid pixel off), so its shift is graded to nothing at half the placement test's.
constexpr double kMostSoftening = 2.0;
constexpr double kSoftenedShiftNone = kPlacedShiftNone / 2.0;
// How far beyond the box of an eye's contour (grid px) the soft edges take no shared shift.
constexpr int kEyeShiftMargin = 4;
// The edges the placement test refuses (placement below kRefusedPlacement) where the smoothed
// pictures agree (agreement above kSmoothAgreeing), inside the photographed face and away from
// the mouth, are a scale zone of their own: the decode draws a brow, a lid or the face's outline
// a pose or a gaze moves as a ramp several grid pixels wide. So are the edit's edges the test lets
// through there (its luma off its 7 x 7 mean by more than the test's kPlacementLow), outside the
// eyes', jaw's and lips' zones. Blurs tried up to kWidestSoftEdgeSigma.
constexpr float kRefusedPlacement = 0.95f;
constexpr float kSmoothAgreeing = 0.5f;
constexpr double kWidestSoftEdgeSigma = 2.0;
// The soft edges' blurs are tried in coarser steps than the other zones': the zone holds every edge
// the test refuses (some 6,500 grid pixels under a smile), and the steps of 0.1 took 19 ms a frame
// at 3840 x 2160 for a face mean E 0.001 nearer the reference on average.
constexpr double kSoftEdgeScaleStep = 0.2;

void KeepJawEdges(const UhdFeatureGeometry& geometry, const cv::Mat* jawEdgeZone, cv::Mat& placement) {
    const cv::Mat zone = jawEdgeZone != nullptr ? *jawEdgeZone : uhd_reprojection::JawEdgeZone(geometry);
    if (!zone.empty()) cv::max(placement, zone, placement);
}

// The photographed picture's edges as the placement test reads the edit's, its luma less its 7 x 7
// mean, each spread over `reach` (CV_64FC1).
cv::Mat PhotographedReach(const cv::Mat& photographed, const cv::Mat& reach) {
    const cv::Mat lp = Luma(photographed);
    cv::Mat spread = cv::abs(lp - BoxMean(lp, 7));
    cv::dilate(spread, spread, reach, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    return spread;
}

// The registered picture is the photograph resampled along the registration, and where the
// registration squeezes the photograph into the edit (skin the edit leaves where a feature was,
// reading the few photographed pixels beside the feature's old edge) the resampling widens a
// photographed edge into a ramp the comparison of 7 x 7 deviations does not see. The detail read
// there adds the edge's bright or dark half on the edit's skin. So the photograph's edges are also
// measured where they are photographed: an edited pixel whose registered place lies within three
// pixels of a photographed edge while no edge of the edit lies within three pixels of the pixel
// itself disagrees, by the same grading. `photographedReach` is PhotographedReach of the
// photographed picture over the same `reach`.
void PhotographedEdgesOffTheEdit(const cv::Mat& editedDeviation, const cv::Mat& photographedReach,
                                 const cv::Mat& registration, const cv::Mat& reach, cv::Mat& placement) {
    cv::Mat editedReach;
    cv::dilate(editedDeviation, editedReach, reach, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    const int rows = placement.rows, cols = placement.cols;
    ForRowBands(rows, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
            const double* e = editedReach.ptr<double>(y);
            float* out = placement.ptr<float>(y);
            for (int x = 0; x < cols; ++x) {
                const float qx = std::round(static_cast<float>(x) + r[x][0]);
                const float qy = std::round(static_cast<float>(y) + r[x][1]);
                if (!(qx >= 0.0f && qy >= 0.0f && qx < static_cast<float>(cols) && qy < static_cast<float>(rows)))
                    continue;
                const double missing = photographedReach.at<double>(static_cast<int>(qy), static_cast<int>(qx)) - e[x];
                out[x] = std::min(out[x], static_cast<float>(1.0 - GradedWeight(missing, 0.02, 0.08)));
            }
        }
    });
}

// Of the neighbours up to kEyeStepReach pixels along the row or column of (x, y), the registration
// in `field` whose `cost` is least, where that is below `best` (which then takes it); `chosen`
// where none is. A negative cost is a registration that cannot be read.
template <typename Cost>
cv::Vec2f LeastCostNeighbour(const cv::Mat& field, int x, int y, cv::Vec2f chosen, double& best, const Cost& cost) {
    for (int step = -kEyeStepReach; step <= kEyeStepReach; ++step) {
        if (step == 0) continue;
        for (const cv::Point& q : {cv::Point(x + step, y), cv::Point(x, y + step)}) {
            if (q.x < 0 || q.y < 0 || q.x >= field.cols || q.y >= field.rows) continue;
            const cv::Vec2f candidate = field.at<cv::Vec2f>(q);
            const double e = cost(candidate);
            if (e >= 0.0 && e < best) best = e, chosen = candidate;
        }
    }
    return chosen;
}

}  // namespace

namespace uhd_reprojection {

void AgreeAtTheirScale(const cv::Mat& edited, const cv::Mat& registration, const DetailScaleZone& zone, float ax,
                       float ay, float ns, cv::Mat& placement, const cv::Mat* guard, const cv::Mat* shiftable) {
    if (zone.blurred.empty() || zone.blurred.type() != CV_32FC3 || !IsGridImage(zone.share, CV_32FC1) ||
        !IsGridImage(edited, CV_32FC3) || !IsGridImage(registration, CV_32FC2) || !IsGridImage(placement, CV_32FC1) ||
        (guard != nullptr && !IsGridImage(*guard, CV_32FC1)) ||
        (shiftable != nullptr && !IsGridImage(*shiftable, CV_32FC1))) {
        return;
    }
    const float lastX = static_cast<float>(zone.blurred.cols - 1);
    const float lastY = static_cast<float>(zone.blurred.rows - 1);
    // The zone's blur read along the registration on the grid (the edit's own luma where the zone
    // does not read), `reads` where it does, and `apart` the edit's luma less the read.
    cv::Mat apart(kGrid, kGrid, CV_64FC1, cv::Scalar(0.0));
    cv::Mat read(kGrid, kGrid, CV_64FC1, cv::Scalar(0.0));
    cv::Mat reads(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    ForRowBands(kGrid, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* k = zone.share.ptr<float>(y);
            const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
            const cv::Vec3f* e = edited.ptr<cv::Vec3f>(y);
            double* d = apart.ptr<double>(y);
            double* z = read.ptr<double>(y);
            uint8_t* zoned = reads.ptr<uint8_t>(y);
            for (int x = 0; x < kGrid; ++x) {
                z[x] = PixelLuma(e[x]);
                if (!(k[x] > 0.0f)) continue;
                const float sx = (static_cast<float>(x) + ax + r[x][0]) * ns - static_cast<float>(zone.origin.x);
                const float sy = (static_cast<float>(y) + ay + r[x][1]) * ns - static_cast<float>(zone.origin.y);
                if (!(sx >= 0.0f && sy >= 0.0f && sx <= lastX && sy <= lastY)) continue;
                z[x] = PixelLuma(SampleSourceRgb(zone.blurred, sx, sy));
                d[x] = PixelLuma(e[x]) - z[x];
                zoned[x] = 1;
            }
        }
    });
    // The decode draws an edge a fraction of a pixel off where the registration places the
    // photographed one, the more as the edge's phase on the models' grid moves from frame to frame
    // (a wink's untouched mouth on the drifting clip's fourth frame at 3840 x 2160: the upper lip's
    // edge 0.4 grid pixels above both the registered photograph's and the reference's, refused along
    // half the lip, and the mouth's E rose from 0.72 on its first frame to 2.15; a brow a gaze moves
    // 0.5 grid pixels below the registered photograph's on the second frame, Pupil Y -15's brows
    // 3.1 on the first frame and 6.7 on the second). Where `shiftable` holds and the difference is
    // such a shift, one the pixels of a 5 x 5 neighbourhood share along the blur's gradient, the
    // pixel agrees as far as what the shift leaves agrees, times the placement test's grading of a
    // misplacement along the registration. An edge the edit draws crisper or softer than the zone's
    // blur differs with opposite signs on its two sides, which no shared shift explains across its
    // middle; one drawn softer agrees as far as a shift and a softening together explain it.
    cv::Mat shifted;
    if (shiftable != nullptr) {
        shifted = cv::Mat::zeros(kGrid, kGrid, CV_64FC1);
        // Only over the zone's box and the reach of a neighbourhood's gradients and sums around it.
        const int reach = kSharedShiftWindow / 2 + 2;
        const cv::Rect found = cv::boundingRect(zone.share > 0.0f);
        const cv::Rect box = found.area() > 0 ? cv::Rect(found.x - reach, found.y - reach, found.width + 2 * reach,
                                                         found.height + 2 * reach) &
                                                    cv::Rect(0, 0, kGrid, kGrid)
                                              : cv::Rect();
        if (box.area() > 0) {
            const cv::Mat boxRead = read(box), boxApart = apart(box);
            cv::Mat gx, gy;
            cv::Sobel(boxRead, gx, CV_64F, 1, 0, 1, 0.5, 0.0, cv::BORDER_REPLICATE);
            cv::Sobel(boxRead, gy, CV_64F, 0, 1, 1, 0.5, 0.0, cv::BORDER_REPLICATE);
            const auto sum = [](const cv::Mat& m) {
                cv::Mat s;
                cv::boxFilter(m, s, CV_64F, cv::Size(kSharedShiftWindow, kSharedShiftWindow), cv::Point(-1, -1), false,
                              cv::BORDER_REPLICATE);
                return s;
            };
            const cv::Mat sxx = sum(gx.mul(gx)), sxy = sum(gx.mul(gy)), syy = sum(gy.mul(gy));
            const cv::Mat bx = sum(boxApart.mul(gx)), by = sum(boxApart.mul(gy)), sdd = sum(boxApart.mul(boxApart));
            cv::Mat lap;
            cv::Laplacian(boxRead, lap, CV_64F, 1, 1.0, 0.0, cv::BORDER_REPLICATE);
            const cv::Mat sxl = sum(gx.mul(lap)), syl = sum(gy.mul(lap)), sll = sum(lap.mul(lap));
            const cv::Mat bl = sum(boxApart.mul(lap));
            ForRowBands(box.height, 4, [&](int begin, int end) {
                for (int y = begin; y < end; ++y) {
                    double* out = shifted.ptr<double>(box.y + y) + box.x;
                    const float* where = shiftable->ptr<float>(box.y + y) + box.x;
                    const double* d = boxApart.ptr<double>(y);
                    for (int x = 0; x < box.width; ++x) {
                        if (!(where[x] > 0.0f)) continue;
                        // The neighbourhood's sums of the gradient's and the Laplacian's products, and
                        // the normal equations of its least squares in the shift (vx, vy) and the
                        // softening s, kept to 0 where the read is flat.
                        const cv::Matx33d sums(sxx.at<double>(y, x), sxy.at<double>(y, x), sxl.at<double>(y, x),
                                               sxy.at<double>(y, x), syy.at<double>(y, x), syl.at<double>(y, x),
                                               sxl.at<double>(y, x), syl.at<double>(y, x), sll.at<double>(y, x));
                        const cv::Matx33d normal = sums + cv::Matx33d::eye() * kFlatGradient;
                        const cv::Vec3d along(bx.at<double>(y, x), by.at<double>(y, x), bl.at<double>(y, x));
                        const cv::Vec3d at(gx.at<double>(y, x), gy.at<double>(y, x), lap.at<double>(y, x));
                        // How far a fit u explains the difference, graded: what it leaves at the
                        // pixel and over the neighbourhood (the root mean square of the differences
                        // less the fit's), times its shift's grading.
                        const auto agreement = [&](const cv::Vec3d& u, double shiftNone) {
                            const double left = d[x] - u.dot(at);
                            const double unexplained = sdd.at<double>(y, x) - 2.0 * u.dot(along) + u.dot(sums * u);
                            const double spread =
                                std::sqrt(std::max(0.0, unexplained) / (kSharedShiftWindow * kSharedShiftWindow));
                            return (1.0 -
                                    GradedWeight(std::max(std::fabs(left), spread), kPlacementLow, kPlacementHigh)) *
                                   (1.0 - GradedWeight(std::hypot(u[0], u[1]), kPlacedShiftFull, shiftNone));
                        };
                        // The shift alone.
                        const double a = normal(0, 0), b = normal(0, 1), c = normal(1, 1);
                        const double det = a * c - b * b;
                        const cv::Vec3d shift((c * along[0] - b * along[1]) / det, (a * along[1] - b * along[0]) / det,
                                              0.0);
                        out[x] = agreement(shift, kPlacedShiftNone);
                        // The shift with a softening; an edge the edit draws crisper keeps what the
                        // shift alone gives it.
                        const cv::Vec3d softened = normal.solve(along, cv::DECOMP_CHOLESKY);
                        if (softened[2] > 0.0 && softened[2] <= kMostSoftening) {
                            out[x] = std::max(out[x], agreement(softened, kSoftenedShiftNone));
                        }
                    }
                }
            });
        }
    }
    cv::Mat agreed(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    ForRowBands(kGrid, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* k = zone.share.ptr<float>(y);
            const uint8_t* zoned = reads.ptr<uint8_t>(y);
            const double* d = apart.ptr<double>(y);
            const double* moved = shifted.empty() ? nullptr : shifted.ptr<double>(y);
            float* out = agreed.ptr<float>(y);
            for (int x = 0; x < kGrid; ++x) {
                if (zoned[x] == 0) continue;
                double agreement = 1.0 - GradedWeight(std::fabs(d[x]), kPlacementLow, kPlacementHigh);
                if (moved != nullptr) agreement = std::max(agreement, moved[x]);
                out[x] = static_cast<float>(static_cast<double>(std::min(k[x], 1.0f)) * agreement);
            }
        }
    });
    cv::erode(agreed, agreed,
              cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kScaleAgreementSpread, kScaleAgreementSpread)),
              cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    if (guard != nullptr) agreed = agreed.mul(*guard);
    cv::max(placement, agreed, placement);
}

// Across the jaw under the three -15 turns at once the registration changes by more than a grid
// pixel a pixel (by five over four pixels), and the blur read along each pixel's own left a light
// band of skin on the plate along the jaw (chin 3.93 against Off's 6.44 at 1920 x 1080). The pull
// clamps the band between the fine band's value and the edit's, so a read elsewhere never takes
// out more than the fine band.
void ReadTheBlurAcrossSteps(const cv::Mat& edited, const cv::Mat& registration, DetailScaleZone& zone, float ax,
                            float ay, float ns) {
    if (zone.blurred.empty() || !IsGridImage(zone.share, CV_32FC1) || !IsGridImage(edited, CV_32FC3) ||
        !IsGridImage(registration, CV_32FC2)) {
        return;
    }
    const float lastX = static_cast<float>(zone.blurred.cols - 1);
    const float lastY = static_cast<float>(zone.blurred.rows - 1);
    // The luma of the zone's blur read at grid pixel (x, y) along registration r; negative off the blur.
    const auto readAlong = [&](int x, int y, const cv::Vec2f& r) {
        const float sx = (static_cast<float>(x) + ax + r[0]) * ns - static_cast<float>(zone.origin.x);
        const float sy = (static_cast<float>(y) + ay + r[1]) * ns - static_cast<float>(zone.origin.y);
        if (!(sx >= 0.0f && sy >= 0.0f && sx <= lastX && sy <= lastY)) return -1.0;
        return PixelLuma(SampleSourceRgb(zone.blurred, sx, sy));
    };
    const cv::Rect box = cv::boundingRect(zone.share > 0.0f);
    if (box.empty()) return;
    cv::Mat shift = cv::Mat::zeros(kGrid, kGrid, CV_32FC2);
    std::atomic<bool> moved{false};
    ForRowBands(box.height, 2, [&](int begin, int end) {
        for (int y = box.y + begin; y < box.y + end; ++y) {
            const float* k = zone.share.ptr<float>(y);
            const cv::Vec3f* e = edited.ptr<cv::Vec3f>(y);
            const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
            cv::Vec2f* out = shift.ptr<cv::Vec2f>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (!(k[x] > 0.0f)) continue;
                const double want = PixelLuma(e[x]);
                const double mine = readAlong(x, y, r[x]);
                if (mine < 0.0) continue;
                const double own = std::fabs(mine - want);
                double best = own;
                const cv::Vec2f chosen =
                    LeastCostNeighbour(registration, x, y, r[x], best, [&](const cv::Vec2f& candidate) {
                        const double read = readAlong(x, y, candidate);
                        return read < 0.0 ? -1.0 : std::fabs(read - want);
                    });
                if (best < own - kUnchangedEyeFull) {
                    out[x] = chosen - r[x];
                    moved.store(true, std::memory_order_relaxed);
                }
            }
        }
    });
    if (moved.load()) zone.shift = std::move(shift);
}

// How far the edit motion loses an eye: 0 where it carries the eye's edited contour points within
// kEyeMotionKept grid pixels of their neutral places on average, 1 from kEyeMotionLost.
double EyeMotionLost(const std::vector<cv::Point2f>& eye, const std::vector<cv::Point2f>& neutral,
                     const cv::Mat& motion) {
    double missed = 0.0;
    for (int i = 0; i < kEyePoints; ++i) {
        missed += LandmarkMotionMiss(eye[static_cast<std::size_t>(i)], neutral[static_cast<std::size_t>(i)], motion);
    }
    return GradedWeight(missed / kEyePoints, kEyeMotionKept, kEyeMotionLost);
}

cv::Mat UnchangedOpenEyes(const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutralImage,
                          const cv::Mat& registration) {
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(neutralImage, CV_32FC3) ||
        !IsGridImage(registration, CV_32FC2)) {
        return cv::Mat();
    }
    cv::Mat zone = OpenEyeZone(geometry);
    if (zone.empty()) return zone;
    const cv::Mat moved = PulledMismatch(Luma(neutralImage), Luma(edited), registration, cv::boundingRect(zone > 0.0f));
    for (int y = 0; y < kGrid; ++y) {
        const double* m = moved.ptr<double>(y);
        float* z = zone.ptr<float>(y);
        for (int x = 0; x < kGrid; ++x) {
            z[x] = static_cast<float>(static_cast<double>(z[x]) *
                                      (1.0 - GradedWeight(m[x], kUnchangedEyeFull, kUnchangedEyeReach)));
        }
    }
    return zone;
}

namespace {

// Inside an open eye the edit moves one part and leaves the next: a smile lifts the lower lid two
// grid pixels and leaves the pupil a pixel above it, a gaze moves the pupil under still lids. The
// registration steps there, where the flow smoothed over several pixels ramps: under Smile 1 it
// read the photographed lid a third of a pixel short of the lift the generations agree on, and
// the white left between the pupil and the lid carried the decode's grey, a line 20 to 30 levels
// deep at 1080p and under the pupil a bluish ghost where the agreement then took the detail out at
// 2160p. Each pixel of the eye's zone takes the registration of a neighbour up to kEyeStepReach
// pixels along its row or column where the neutral generation read along it differs from the edit
// over the 3 x 3 window around the pixel by at most kEyeFollowConfirmed of what its own leaves and
// by more than a level on average less; a 3 x 3 median of the result then drops the single pixels
// a match elsewhere took.
// `edited` and `neutral` are the generations' lumas as CV_32FC1; `box` lies on the grid.
void FollowEyeSteps(const cv::Mat& zone, const cv::Rect& box, const cv::Mat& edited, const cv::Mat& neutral,
                    cv::Mat& registration) {
    if (box.empty()) return;
    const cv::Mat before = registration.clone();
    const auto mismatch = [&](int px, int py, const cv::Vec2f& d) {
        double sum = 0.0;
        for (int dy = -1; dy <= 1; ++dy) {
            const int qy = std::clamp(py + dy, 0, kGrid - 1);
            for (int dx = -1; dx <= 1; ++dx) {
                const int qx = std::clamp(px + dx, 0, kGrid - 1);
                const float read =
                    Bilinear<1>(neutral, static_cast<float>(qx) + d[0], static_cast<float>(qy) + d[1])[0];
                sum += std::fabs(static_cast<double>(read) - static_cast<double>(edited.at<float>(qy, qx)));
            }
        }
        return sum;
    };
    constexpr double kLevel = 9.0 * kUnchangedEyeFull;  // a level on average over the window
    // Each pixel reads the registration as it was before: the rows run side by side.
    std::atomic<bool> changed{false};
    ForRowBands(box.height, 2, [&](int begin, int end) {
        for (int y = box.y + begin; y < box.y + end; ++y) {
            const float* z = zone.ptr<float>(y);
            const cv::Vec2f* b = before.ptr<cv::Vec2f>(y);
            cv::Vec2f* d = registration.ptr<cv::Vec2f>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (!(z[x] > 0.0f)) continue;
                const double own = mismatch(x, y, b[x]);
                double best = own;
                const cv::Vec2f chosen = LeastCostNeighbour(
                    before, x, y, b[x], best, [&](const cv::Vec2f& candidate) { return mismatch(x, y, candidate); });
                if (best <= kEyeFollowConfirmed * own && best < own - kLevel) {
                    d[x] = b[x] + z[x] * (chosen - b[x]);
                    changed.store(true, std::memory_order_relaxed);
                }
            }
        }
    });
    if (!changed.load()) return;
    cv::Mat part = registration(box).clone();
    std::vector<cv::Mat> components;
    cv::split(part, components);
    for (cv::Mat& c : components) cv::medianBlur(c, c, 3);
    cv::merge(components, part);
    for (int y = box.y; y < box.y + box.height; ++y) {
        const float* z = zone.ptr<float>(y);
        const cv::Vec2f* m = part.ptr<cv::Vec2f>(y - box.y);
        cv::Vec2f* d = registration.ptr<cv::Vec2f>(y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (z[x] > 0.0f) d[x] = m[x - box.x];
        }
    }
}

}  // namespace

void TakeWhatReadsBetter(const cv::Mat& edited, const cv::Mat& neutralImage, const cv::Mat& other, const cv::Mat& held,
                         cv::Mat& registration, double spread) {
    const bool heldFits = held.empty() || IsGridImage(held, CV_32FC1);
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(neutralImage, CV_32FC3) || !IsGridImage(other, CV_32FC2) ||
        !IsGridImage(registration, CV_32FC2) || !heldFits)
        return;
    // Only where `other` differs from the registration can the registration change: the reads run
    // over that box grown by the mismatch's window and the spread's reach, beyond which both fields
    // read alike and the share is nothing.
    std::array<cv::Mat, 2> apart;
    cv::split(other != registration, apart);
    const cv::Rect differs = cv::boundingRect(apart[0] | apart[1]);
    if (differs.empty()) return;
    const int reach = kStillEyeWindow / 2 + (spread > 0.0 ? static_cast<int>(std::ceil(4.0 * spread)) + 1 : 0);
    const cv::Rect region =
        cv::Rect(differs.x - reach, differs.y - reach, differs.width + 2 * reach, differs.height + 2 * reach) &
        cv::Rect(0, 0, kGrid, kGrid);
    const cv::Mat editedLuma = Luma(edited);
    const cv::Mat neutralLuma = Luma(neutralImage);
    // The two are independent filters: side by side.
    cv::Mat now, then;
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            (i == 0 ? now : then) = PulledMismatch(neutralLuma, editedLuma, i == 0 ? registration : other, region);
        }
    });
    cv::Mat share = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
    ForRowBands(region.height, 2, [&](int begin, int end) {
        for (int y = region.y + begin; y < region.y + end; ++y) {
            const double* n = now.ptr<double>(y);
            const double* t = then.ptr<double>(y);
            float* k = share.ptr<float>(y);
            for (int x = region.x; x < region.x + region.width; ++x) {
                k[x] = static_cast<float>(GradedWeight(n[x] - t[x], kMisreadFull, kMisreadWhole));
            }
        }
    });
    if (spread > 0.0) {
        cv::Mat part = share(region);
        cv::GaussianBlur(part, part, cv::Size(0, 0), spread, spread, cv::BORDER_REPLICATE);
    }
    ForRowBands(differs.height, 2, [&](int begin, int end) {
        for (int y = differs.y + begin; y < differs.y + end; ++y) {
            const float* h = held.empty() ? nullptr : held.ptr<float>(y);
            const float* k = share.ptr<float>(y);
            const cv::Vec2f* o = other.ptr<cv::Vec2f>(y);
            cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
            for (int x = differs.x; x < differs.x + differs.width; ++x) {
                const float kept = h != nullptr ? std::clamp(h[x], 0.0f, 1.0f) : 0.0f;
                if (kept >= 1.0f) continue;
                r[x] += (1.0f - kept) * k[x] * (o[x] - r[x]);
            }
        }
    });
}

void KeepWhatTheSmoothingMisreads(const std::vector<ClosedEye>& eyes, const cv::Mat& edited,
                                  const cv::Mat& neutralImage, const cv::Mat& flowed, cv::Mat& registration) {
    // Over a closing lid the generations find no match either way: the lids keep their reset.
    cv::Mat lids;
    const cv::Rect grid(0, 0, kGrid, kGrid);
    for (const ClosedEye& eye : eyes) {
        if (lids.empty()) lids = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
        lids(eye.box & grid).setTo(1.0f);
    }
    TakeWhatReadsBetter(edited, neutralImage, flowed, lids, registration);
}

void KeepStillOpenEyes(const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutralImage,
                       const cv::Mat& motion, cv::Mat& registration) {
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(neutralImage, CV_32FC3) || !IsGridImage(motion, CV_32FC2) ||
        !IsGridImage(registration, CV_32FC2))
        return;
    const cv::Mat zone = OpenEyeZone(geometry);
    if (zone.empty()) return;
    const cv::Mat editedLuma = Luma(edited);
    const cv::Mat neutralLuma = Luma(neutralImage);
    // Below, only the zone's own pixels read the two mismatches.
    const cv::Rect eyes = cv::boundingRect(zone > 0.0f);
    const cv::Mat moved = PulledMismatch(neutralLuma, editedLuma, registration, eyes);
    const cv::Mat still = StillEyeMeanOver(cv::abs(neutralLuma - editedLuma), eyes);
    cv::Mat editedLevels, neutralLevels;  // the lumas in float, for the steps' bilinear reads
    editedLuma.convertTo(editedLevels, CV_32F);
    neutralLuma.convertTo(neutralLevels, CV_32F);
    for (int k = 0; k < 2; ++k) {
        const std::vector<cv::Point2f> eye = EyeContour(geometry.edited, k);
        const std::vector<cv::Point2f> neutral = EyeContour(geometry.neutral, k);
        if (eye.empty() || neutral.empty()) continue;
        const cv::Rect box = GrownBox(eye, static_cast<int>(std::ceil(-kEyeEdgeReach)) + 1);
        // An eye whose landmarks the edit motion loses is not kept in place: a turn carries it across
        // the face, and a gaze drags the smooth motion's contour along with the iris (Pupil X 15 loses
        // a third of one eye, nearly all of the other). Its flat white and skin, matching in place as
        // well, would hold it there. Its steps are followed all the same: under a gaze the moved
        // iris's leading edge, read along the motion's ramp, kept the decode's soft rim of the iris on
        // the white as a lavender ring.
        if (EyeMotionLost(eye, neutral, motion) > 0.0) {
            FollowEyeSteps(zone, box, editedLevels, neutralLevels, registration);
            continue;
        }
        for (int y = box.y; y < box.y + box.height; ++y) {
            const float* z = zone.ptr<float>(y);
            const double* m = moved.ptr<double>(y);
            const double* s = still.ptr<double>(y);
            cv::Vec2f* d = registration.ptr<cv::Vec2f>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (z[x] > 0.0f && s[x] < m[x]) d[x] *= 1.0f - z[x];
            }
        }
        FollowEyeSteps(zone, box, editedLevels, neutralLevels, registration);
    }
}

cv::Mat MouthNeighbourhood(const UhdFeatureGeometry& geometry) {
    namespace fg = feature_geometry;
    const fg::Feature source = fg::ReadFeature(geometry.source, fg::kMouthFeature);
    if (!source.measured || !(source.width > 0.0f)) return cv::Mat();
    cv::Mat mask = fg::Mask(source.outline);
    for (const std::span<const Point2d> landmarks : {geometry.neutral, geometry.edited}) {
        const fg::Feature drawn = fg::ReadFeature(landmarks, fg::kMouthFeature);
        if (drawn.measured) cv::max(mask, fg::Mask(drawn.outline), mask);
    }
    cv::Mat outside = 255 - mask;
    cv::Mat distance;
    cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    const double full = 0.25 * source.width;
    const double gone = 0.5 * source.width;
    cv::Mat road(distance.size(), CV_32FC1);
    for (int y = 0; y < distance.rows; ++y) {
        const float* d = distance.ptr<float>(y);
        float* r = road.ptr<float>(y);
        for (int x = 0; x < distance.cols; ++x) {
            r[x] = static_cast<float>(1.0 - fg::Smoothstep(full, gone, static_cast<double>(d[x]), 0.0));
        }
    }
    return road;
}

namespace {

// Full within `full` grid pixels of the polyline through `points` (closed: back to the first),
// none from `reach` (512 x 512 CV_32FC1).
cv::Mat PolylineZone(const std::vector<cv::Point2f>& points, bool closed, double full, double reach) {
    cv::Mat zone = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
    std::vector<cv::Point2d> line(points.begin(), points.end());
    if (closed && !line.empty()) line.push_back(line.front());
    // Only the pixels a line drawn over the polyline, wider than the zone's reach, covers can lie
    // within it: the exact distance is taken there alone.
    const int grow = static_cast<int>(std::ceil(reach)) + 1;
    cv::Mat near(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    std::vector<cv::Point> drawn;
    for (const cv::Point2d& p : line)
        drawn.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    cv::polylines(near, drawn, false, cv::Scalar(255), 2 * grow + 3, cv::LINE_8);
    const cv::Rect box = cv::boundingRect(near);
    ForRowBands(box.height, 4, [&](int begin, int end) {
        for (int y = box.y + begin; y < box.y + end; ++y) {
            float* out = zone.ptr<float>(y);
            const std::uint8_t* candidate = near.ptr<std::uint8_t>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (candidate[x] == 0) continue;
                const cv::Point2d p(x, y);
                double nearest = std::numeric_limits<double>::infinity();
                for (std::size_t i = 1; i < line.size(); ++i) {
                    const cv::Point2d a = line[i - 1], d = line[i] - line[i - 1];
                    const double length = d.dot(d);
                    const double t = length > 0.0 ? std::clamp((p - a).dot(d) / length, 0.0, 1.0) : 0.0;
                    nearest = std::min(nearest, cv::norm(p - (a + t * d)));
                }
                out[x] = static_cast<float>(1.0 - GradedWeight(nearest, full, reach));
            }
        }
    });
    return zone;
}

}  // namespace

cv::Mat JawEdgeZone(const UhdFeatureGeometry& geometry) {
    if (geometry.edited.size() != kLandmarkSetSize) return cv::Mat();
    std::vector<cv::Point2f> jaw;
    for (int i = kFirstJawPoint; i <= kLastJawPoint; ++i) {
        const Point2d& p = geometry.edited[static_cast<std::size_t>(i)];
        if (!FinitePoint(p) || std::fabs(p.x) > kHullLimit || std::fabs(p.y) > kHullLimit) return cv::Mat();
        jaw.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return PolylineZone(feature_geometry::ExtendedJawLine(jaw), false, kJawEdgeFull, kJawEdgeReach);
}

cv::Mat LipEdgeZone(const UhdFeatureGeometry& geometry) {
    namespace fg = feature_geometry;
    const fg::Feature mouth = fg::ReadFeature(geometry.edited, fg::kMouthFeature);
    if (!mouth.measured) return cv::Mat();
    cv::Mat zone = PolylineZone(mouth.outline, true, kLipEdgeFull, kLipEdgeReach);
    cv::max(zone, PolylineZone(mouth.inner, true, kLipEdgeFull, kLipEdgeReach), zone);
    return zone;
}

cv::Mat OpenEyeZone(const UhdFeatureGeometry& geometry) {
    cv::Mat zone;
    for (int k = 0; k < 2; ++k) {
        const std::vector<cv::Point2f> eye = EyeContour(geometry.edited, k);
        if (eye.empty()) continue;
        const double kept = OpenShare(geometry, eye, k);
        const double aperture = ApertureShare(geometry, eye, k);
        if (!(kept > 0.0) && !(aperture > 0.0)) continue;
        if (zone.empty()) zone = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
        const cv::Rect box = GrownBox(eye, static_cast<int>(std::ceil(-kEyeEdgeReach)) + 1);
        ForRowBands(box.height, 2, [&](int begin, int end) {
            for (int y = box.y + begin; y < box.y + end; ++y) {
                float* out = zone.ptr<float>(y);
                for (int x = box.x; x < box.x + box.width; ++x) {
                    const double ds =
                        cv::pointPolygonTest(eye, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
                    const double edge = std::max(kept, aperture) * GradedWeight(ds, kEyeEdgeReach, kEyeEdgeFull);
                    const double open = aperture * GradedWeight(ds, 0.0, kApertureFull);
                    out[x] = static_cast<float>(std::max({static_cast<double>(out[x]), edge, open}));
                }
            }
        });
    }
    return zone;
}

double FitDetailScale(const cv::Mat& edited, const cv::Mat& registration, const cv::Mat& share,
                      const cv::Mat& photograph, float ax, float ay, float ns, double widest, cv::Mat& blurred,
                      cv::Point& origin, double stepSize) {
    blurred.release();
    origin = cv::Point(0, 0);
    // The native positions the share reads, and their box.
    struct Read {
        float x, y, weight, luma;
        int gx, gy;
    };
    std::vector<Read> reads;
    float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (int y = 0; y < share.rows; ++y) {
        const float* k = share.ptr<float>(y);
        const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
        const cv::Vec3f* e = edited.ptr<cv::Vec3f>(y);
        for (int x = 0; x < share.cols; ++x) {
            if (!(k[x] > 0.0f)) continue;
            const float sx = (static_cast<float>(x) + ax + r[x][0]) * ns;
            const float sy = (static_cast<float>(y) + ay + r[x][1]) * ns;
            if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
            reads.push_back({sx, sy, k[x], static_cast<float>(PixelLuma(e[x])), x, y});
            x0 = std::min(x0, sx), y0 = std::min(y0, sy), x1 = std::max(x1, sx), y1 = std::max(y1, sy);
        }
    }
    if (reads.empty()) return kFineDetailSigma;
    // The box with the reach of the widest blur and of the cubic read around it.
    const int margin = static_cast<int>(std::ceil(3.0 * widest * static_cast<double>(ns))) + 2;
    const cv::Rect box =
        cv::Rect(
            cv::Point(static_cast<int>(std::floor(x0)) - margin, static_cast<int>(std::floor(y0)) - margin),
            cv::Point(static_cast<int>(std::ceil(x1)) + margin + 1, static_cast<int>(std::ceil(y1)) + margin + 1)) &
        cv::Rect(0, 0, photograph.cols, photograph.rows);
    if (box.empty()) return kFineDetailSigma;
    const cv::Mat region = photograph(box).clone();
    // Each scale tried is needed only where the share reads: the tiles of the box that hold a read
    // and the pixels its cubic read takes around it. A jaw line's box holds the whole lower face
    // and its reads a band a few pixels wide. A tile is blurred as a view of the whole region, whose
    // pixels beyond the tile the filter reads, so it comes out as the whole region's blur has it.
    // The reprojection reads the share between grid pixels too, up to a grid pixel from a read, and
    // its cubic read reaches kCubicReach beyond.
    const int reach = static_cast<int>(std::ceil(static_cast<double>(ns))) + kCubicReach;
    const int tilesX = (region.cols + kScaleTile - 1) / kScaleTile;
    const int tilesY = (region.rows + kScaleTile - 1) / kScaleTile;
    std::vector<std::uint8_t> needed(static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY), 0);
    for (const Read& read : reads) {
        const int rx = static_cast<int>(std::floor(read.x)) - box.x, ry = static_cast<int>(std::floor(read.y)) - box.y;
        for (int ty = std::max(ry - reach, 0) / kScaleTile; ty <= std::min(ry + reach, region.rows - 1) / kScaleTile;
             ++ty) {
            for (int tx = std::max(rx - reach, 0) / kScaleTile;
                 tx <= std::min(rx + reach, region.cols - 1) / kScaleTile; ++tx) {
                needed[static_cast<std::size_t>(ty * tilesX + tx)] = 1;
            }
        }
    }
    std::vector<cv::Rect> tiles;
    for (int ty = 0; ty < tilesY; ++ty) {
        for (int tx = 0; tx < tilesX; ++tx) {
            if (needed[static_cast<std::size_t>(ty * tilesX + tx)] == 0) continue;
            tiles.push_back(cv::Rect(tx * kScaleTile, ty * kScaleTile, kScaleTile, kScaleTile) &
                            cv::Rect(0, 0, region.cols, region.rows));
        }
    }
    if (!(stepSize > 0.0)) stepSize = kDetailScaleStep;
    const int steps = static_cast<int>(std::lround((widest - kFineDetailSigma) / stepSize));
    const auto sigmaOf = [&](int step) { return kFineDetailSigma + step * stepSize; };
    // The photograph blurred by each step's sigma over the needed tiles: every step's tiles side by
    // side, as a zone holds only a few tiles. The blurs are kept for the zone's own blur below (a
    // few megabytes for an eye, some tens for a 2160p jaw).
    const std::size_t stepCount = static_cast<std::size_t>(steps + 1);
    std::vector<cv::Mat> blurs(stepCount);
    for (cv::Mat& blur : blurs) blur = cv::Mat(region.size(), region.type(), cv::Scalar::all(0.0));
    cv::parallel_for_(cv::Range(0, static_cast<int>(stepCount * tiles.size())), [&](const cv::Range& range) {
        for (int job = range.start; job < range.end; ++job) {
            const std::size_t step = static_cast<std::size_t>(job) / tiles.size();
            const cv::Rect& tile = tiles[static_cast<std::size_t>(job) % tiles.size()];
            const double sigma = sigmaOf(static_cast<int>(step)) * static_cast<double>(ns);
            cv::Mat out = blurs[step](tile);
            cv::GaussianBlur(region(tile), out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        }
    });
    // Each read's luma difference at each step, the reads side by side; then the share's mean over
    // the zone, summed in the reads' order.
    std::vector<double> differences(reads.size() * stepCount);
    ForRowBands(static_cast<int>(reads.size()), 4, [&](int begin, int end) {
        for (std::size_t i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            const Read& read = reads[i];
            for (std::size_t step = 0; step < stepCount; ++step) {
                const cv::Vec3f c = SampleSourceRgb(blurs[step], read.x - static_cast<float>(box.x),
                                                    read.y - static_cast<float>(box.y));
                differences[i * stepCount + step] = std::fabs(PixelLuma(c) - static_cast<double>(read.luma));
            }
        }
    });
    int best = 0;
    double bestError = std::numeric_limits<double>::infinity();
    for (std::size_t step = 0; step < stepCount; ++step) {
        double error = 0.0, weight = 0.0;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            error += static_cast<double>(reads[i].weight) * differences[i * stepCount + step];
            weight += static_cast<double>(reads[i].weight);
        }
        error /= weight;
        if (error < bestError) {
            bestError = error;
            best = static_cast<int>(step);
        }
    }
    // The decode draws one zone softer in some places than in others (a lip it stretches, beside
    // one it leaves), so each read takes the step nearest the edit over its own neighbourhood
    // (kLocalScaleWindow grid pixels square, weighted by the share): split off at the zone's one
    // scale, an edge the decode draws sharper than the rest of the zone took a coarse band the
    // edit does not have there, and the photograph's detail added to it a light rim beside it.
    std::vector<int> chosen(reads.size(), best);
    if (steps > 0) {
        const cv::Rect grid(0, 0, share.cols, share.rows);
        cv::Rect zoneBox;
        for (const Read& read : reads) zoneBox |= cv::Rect(read.gx, read.gy, 1, 1);
        const int half = kLocalScaleWindow / 2;
        zoneBox =
            cv::Rect(zoneBox.x - half, zoneBox.y - half, zoneBox.width + 2 * half, zoneBox.height + 2 * half) & grid;
        cv::Mat weights = cv::Mat::zeros(zoneBox.size(), CV_32FC1);
        for (const Read& read : reads) weights.at<float>(read.gy - zoneBox.y, read.gx - zoneBox.x) = read.weight;
        cv::Mat weightSum;
        cv::boxFilter(weights, weightSum, -1, cv::Size(kLocalScaleWindow, kLocalScaleWindow), cv::Point(-1, -1), false,
                      cv::BORDER_CONSTANT);
        std::vector<float> nearest(reads.size(), std::numeric_limits<float>::infinity());
        cv::Mat weighted(zoneBox.size(), CV_32FC1), sum;
        for (int step = 0; step <= steps; ++step) {
            weighted.setTo(0.0f);
            for (std::size_t i = 0; i < reads.size(); ++i) {
                weighted.at<float>(reads[i].gy - zoneBox.y, reads[i].gx - zoneBox.x) =
                    reads[i].weight * static_cast<float>(differences[i * stepCount + static_cast<std::size_t>(step)]);
            }
            cv::boxFilter(weighted, sum, -1, cv::Size(kLocalScaleWindow, kLocalScaleWindow), cv::Point(-1, -1), false,
                          cv::BORDER_CONSTANT);
            for (std::size_t i = 0; i < reads.size(); ++i) {
                const int y = reads[i].gy - zoneBox.y, x = reads[i].gx - zoneBox.x;
                const float w = weightSum.at<float>(y, x);
                if (!(w > 0.0f)) continue;
                const float e = sum.at<float>(y, x) / w;
                // A flat neighbourhood reads alike at every step and keeps the finest.
                if (e < nearest[i] - kLocalScaleTie) {
                    nearest[i] = e;
                    chosen[i] = step;
                }
            }
        }
    }
    // The native pixels each read takes (its place and the cubic read's reach around it) carry
    // its step; a pixel no read reaches keeps the zone's.
    cv::Mat stepOf(region.size(), CV_8SC1, cv::Scalar(best));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const int rx = static_cast<int>(std::lround(reads[i].x)) - box.x;
        const int ry = static_cast<int>(std::lround(reads[i].y)) - box.y;
        const cv::Rect around =
            cv::Rect(rx - reach, ry - reach, 2 * reach + 1, 2 * reach + 1) & cv::Rect(0, 0, region.cols, region.rows);
        if (!around.empty()) stepOf(around).setTo(chosen[i]);
    }
    std::vector<std::uint8_t> used(static_cast<std::size_t>(steps + 1), 0);
    for (int y = 0; y < stepOf.rows; ++y) {
        const std::int8_t* k = stepOf.ptr<std::int8_t>(y);
        for (int x = 0; x < stepOf.cols; ++x) used[static_cast<std::size_t>(k[x])] = 1;
    }
    if (std::all_of(used.begin() + 1, used.end(), [](std::uint8_t u) { return u == 0; })) {
        return sigmaOf(best);
    }
    blurred = cv::Mat(region.size(), region.type(), cv::Scalar::all(0.0));
    for (int step = 0; step <= steps; ++step) {
        if (used[static_cast<std::size_t>(step)] == 0) continue;
        blurs[static_cast<std::size_t>(step)].copyTo(blurred, stepOf == step);
    }
    origin = box.tl();
    return sigmaOf(best);
}

std::vector<ClosedEye> FindClosedEyes(const UhdFeatureGeometry& geometry) {
    std::vector<ClosedEye> eyes;
    if (geometry.source.size() != kLandmarkSetSize || geometry.edited.size() != kLandmarkSetSize) return eyes;
    for (int k = 0; k < 2; ++k) {
        ClosedEye eye;
        bool finite = true;
        for (int i = kEyePoints * k; i < kEyePoints * (k + 1); ++i) {
            const Point2d& s = geometry.source[static_cast<std::size_t>(i)];
            const Point2d& e = geometry.edited[static_cast<std::size_t>(i)];
            finite = finite && FinitePoint(s) && FinitePoint(e);
            eye.source.emplace_back(static_cast<float>(s.x), static_cast<float>(s.y));
            eye.edited.emplace_back(static_cast<float>(e.x), static_cast<float>(e.y));
        }
        if (!finite) continue;
        eye.weight = static_cast<float>(feature_geometry::EyeClosing(eye.source, eye.edited));
        if (!(eye.weight > 0.0f)) continue;
        const cv::Rect bounds = cv::boundingRect(eye.source);
        // The box reaches as far outside the contour as a closing lid's reads count as the open
        // eye's lash line: there its registration goes back to the start (`ResetClosingLids`).
        const int grow = static_cast<int>(std::ceil(-feature_geometry::kLidReachOutside));
        eye.box = cv::Rect(bounds.x - grow, bounds.y - grow, bounds.width + 2 * grow, bounds.height + 2 * grow);
        eyes.push_back(std::move(eye));
    }
    return eyes;
}

void ResetClosingLids(const std::vector<ClosedEye>& eyes, const cv::Mat& edited, const cv::Mat& neutralImage,
                      const cv::Mat& reference, cv::Mat& registration) {
    if (reference.size() != registration.size() || reference.type() != CV_32FC2 || registration.type() != CV_32FC2) {
        return;
    }
    const bool judged = edited.size() == registration.size() && neutralImage.size() == registration.size() &&
                        edited.type() == CV_32FC3 && neutralImage.type() == CV_32FC3;
    cv::Mat along, atStart;
    const cv::Rect grid(0, 0, registration.cols, registration.rows);
    if (judged && !eyes.empty()) {
        const cv::Mat editedLuma = Luma(edited);
        const cv::Mat neutralLuma = Luma(neutralImage);
        cv::Rect boxes;
        for (const ClosedEye& eye : eyes) boxes |= eye.box & grid;
        along = PulledMismatch(neutralLuma, editedLuma, registration, boxes);
        atStart = PulledMismatch(neutralLuma, editedLuma, reference, boxes);
    }
    for (const ClosedEye& eye : eyes) {
        const cv::Rect box = eye.box & grid;
        ForRowBands(box.height, 2, [&](int begin, int end) {
            for (int y = box.y + begin; y < box.y + end; ++y) {
                const cv::Vec2f* r = reference.ptr<cv::Vec2f>(y);
                cv::Vec2f* d = registration.ptr<cv::Vec2f>(y);
                for (int x = box.x; x < box.x + box.width; ++x) {
                    // How far the decodes confirm the flow's correction at a read that stays on the eye.
                    double confirmed = 0.0;
                    const double qx = x + static_cast<double>(d[x][0]), qy = y + static_cast<double>(d[x][1]);
                    const bool onEye = qx >= box.x && qy >= box.y && qx < box.x + box.width && qy < box.y + box.height;
                    if (!along.empty() && onEye) {
                        const double startMismatch = atStart.at<double>(y, x);
                        if (startMismatch > 0.0) {
                            confirmed =
                                1.0 - GradedWeight(along.at<double>(y, x) / startMismatch, kEyeFollowConfirmed, 1.0);
                        }
                    }
                    const float back = static_cast<float>((1.0 - confirmed) * (1.0 - EditedEyeCovers(eye, x, y)) *
                                                          static_cast<double>(eye.weight));
                    d[x] += back * (r[x] - d[x]);
                }
            }
        });
    }
}

namespace {

// Where the vertical line through column x crosses the closed polygon `contour`: the top and the
// bottom crossing. False when it does not cross it.
bool ColumnCrossing(const std::vector<cv::Point2f>& contour, double x, double& top, double& bottom) {
    top = std::numeric_limits<double>::infinity();
    bottom = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < contour.size(); ++i) {
        const cv::Point2f& a = contour[i];
        const cv::Point2f& b = contour[(i + 1) % contour.size()];
        const double ax = a.x, bx = b.x;
        if ((ax - x) * (bx - x) > 0.0 || ax == bx) continue;
        const double t = (x - ax) / (bx - ax);
        const double y = static_cast<double>(a.y) + t * (static_cast<double>(b.y) - static_cast<double>(a.y));
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    return top <= bottom;
}

// The photographed lid line's colour: along the eye's photographed contour, the darkest native pixel
// within a grid pixel of each point; of those, the one of median luma. False when no point reads
// the photograph.
bool PhotographedLidInk(const ClosedEye& eye, const cv::Mat& photograph, float ax, float ay, float ns, cv::Vec3f& ink) {
    const int reach = std::max(1, static_cast<int>(std::ceil(ns)));
    std::vector<std::pair<double, cv::Vec3f>> darkest;
    for (const cv::Point2f& p : eye.source) {
        const int cx = static_cast<int>(std::lround((p.x + ax) * ns));
        const int cy = static_cast<int>(std::lround((p.y + ay) * ns));
        double least = std::numeric_limits<double>::infinity();
        cv::Vec3f colour;
        for (int y = std::max(0, cy - reach); y <= std::min(photograph.rows - 1, cy + reach); ++y) {
            for (int x = std::max(0, cx - reach); x <= std::min(photograph.cols - 1, cx + reach); ++x) {
                const cv::Vec3f& c = photograph.at<cv::Vec3f>(y, x);
                const double l = PixelLuma(c);
                if (l < least) {
                    least = l;
                    colour = c;
                }
            }
        }
        if (std::isfinite(least)) darkest.emplace_back(least, colour);
    }
    if (darkest.empty()) return false;
    const auto middle = darkest.begin() + static_cast<std::ptrdiff_t>(darkest.size() / 2);
    std::nth_element(darkest.begin(), middle, darkest.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ink = middle->second;
    return true;
}

// The decode's pixel in grid pixels, and the whole grid columns it spans.
const double kDecodePixel = static_cast<double>(kGrid) / static_cast<double>(kModelInputSide);
const int kColumnsAcrossADecodePixel = static_cast<int>(std::ceil(kDecodePixel));

// A closing eye's aperture, read column by column. The decode squeezes what it keeps of the eye
// onto the lower lid by as much as four times near the lid and less above, and the flow, which
// takes its motion as even over patches of eight grid pixels, misreads that: under Blink -10 it
// drew the photographed pupil as an oval above the lid with a V-shaped upper lid, and the detail
// was refused along the lower lid (the eyes 0.66 of the plain paste's E at 1920 x 1080); under
// Pupil Y -15, where the lowered lids shorten the eyes, the screen-right eye stayed at 0.41. Each
// column's colours are matched in order against the photographed column's, at a quarter of a grid
// pixel, the lids pinned where the contours put them.
// Lid lines carried with their lids beyond the edited contour, grid pixels.
constexpr int kApertureLidReach = 5;
// The match's step along the photographed column, grid pixels, and how many steps one edited row may
// take (a column squeezed four times, or stretched as far).
constexpr double kApertureMatchStep = 0.25;
constexpr int kApertureMostSteps = 16;
// Over flat stretches (the white), the match keeps to the even squeeze: per step off it, this much
// colour (RGB, summed) counts against it.
constexpr double kApertureEvenPull = 0.001;
// A match that puts a lid row more than half a pixel off the contour's lid pays this per pixel.
constexpr double kApertureLidPin = 1.0;
// Beyond this turn of the eye's corner line (degrees) its columns no longer meet the photographed
// ones: the eye is left to the flow.
constexpr double kApertureMostTurn = 3.0;

// The photographed row each edited row y0 .. y0 + n - 1 of `column` (the edited colours) matches:
// rows s0, s0 + step, ... of `photographed` (m colours), in order, with the first and last rows
// matched to the first and last; the rows at the edited lids `te` and `be` pinned to the source
// lids `ts` and `bs`. Empty when no order fits.
std::vector<double> MatchColumn(const std::vector<cv::Vec3f>& column, const std::vector<cv::Vec3f>& photographed,
                                int y0, double s0, double te, double be, double ts, double bs) {
    const int n = static_cast<int>(column.size()), m = static_cast<int>(photographed.size());
    const double even = static_cast<double>(m - 1) / static_cast<double>(n - 1);
    const auto pinned = [&](int i, int j) {
        const double y = y0 + i, s = s0 + j * kApertureMatchStep;
        double off = 0.0;
        if (std::fabs(y - te) < 0.5) off += std::max(0.0, std::fabs(s - (ts + (y - te))) - 0.5);
        if (std::fabs(y - be) < 0.5) off += std::max(0.0, std::fabs(s - (bs + (y - be))) - 0.5);
        return kApertureLidPin * off;
    };
    const double none = std::numeric_limits<double>::infinity();
    std::vector<double> cost(static_cast<std::size_t>(n) * static_cast<std::size_t>(m), none);
    std::vector<int> from(cost.size(), -1);
    const auto at = [m](int i, int j) { return static_cast<std::size_t>(i) * static_cast<std::size_t>(m) + j; };
    cost[0] = cv::norm(photographed[0] - column[0], cv::NORM_L1) + pinned(0, 0);
    for (int i = 1; i < n; ++i) {
        // Only the rows from which the last row can still be reached, a step or up to
        // kApertureMostSteps a row.
        const int first = std::max(i, m - 1 - kApertureMostSteps * (n - 1 - i));
        const int last = std::min(kApertureMostSteps * i, m - 1 - (n - 1 - i));
        for (int j = first; j <= last; ++j) {
            double best = none;
            int previous = -1;
            for (int d = 1; d <= kApertureMostSteps && j - d >= 0; ++d) {
                const double c = cost[at(i - 1, j - d)];
                if (!std::isfinite(c)) continue;
                const double v = c + kApertureEvenPull * std::fabs(d - even) * kApertureMatchStep;
                if (v < best) {
                    best = v;
                    previous = j - d;
                }
            }
            if (previous < 0) continue;
            const cv::Vec3f apart = photographed[static_cast<std::size_t>(j)] - column[static_cast<std::size_t>(i)];
            cost[at(i, j)] = best + cv::norm(apart, cv::NORM_L1) + pinned(i, j);
            from[at(i, j)] = previous;
        }
    }
    if (!std::isfinite(cost[at(n - 1, m - 1)])) return {};
    std::vector<double> rows(static_cast<std::size_t>(n));
    for (int i = n - 1, j = m - 1; i >= 0; --i) {
        rows[static_cast<std::size_t>(i)] = s0 + j * kApertureMatchStep;
        if (i > 0) j = from[at(i, j)];
    }
    // The match moves by whole steps: a [1 2 1] smoothing takes the stairs out of it.
    std::vector<double> smooth(rows.size());
    for (int i = 0; i < n; ++i) {
        const double before = rows[static_cast<std::size_t>(std::max(0, i - 1))];
        const double after = rows[static_cast<std::size_t>(std::min(n - 1, i + 1))];
        smooth[static_cast<std::size_t>(i)] = 0.25 * before + 0.5 * rows[static_cast<std::size_t>(i)] + 0.25 * after;
    }
    return smooth;
}

}  // namespace

cv::Mat ClosingApertureField(const std::vector<ClosedEye>& eyes, const cv::Mat& edited, const cv::Mat& neutralImage,
                             const cv::Mat& registration) {
    cv::Mat field = registration.clone();
    if (!IsGridImage(registration, CV_32FC2) || !IsGridImage(edited, CV_32FC3) ||
        !IsGridImage(neutralImage, CV_32FC3)) {
        return field;
    }
    for (const ClosedEye& eye : eyes) {
        if (eye.source.size() != static_cast<std::size_t>(kEyePoints) ||
            eye.edited.size() != static_cast<std::size_t>(kEyePoints)) {
            continue;
        }
        const cv::Point2f sourceLine = eye.source[12] - eye.source[0], editedLine = eye.edited[12] - eye.edited[0];
        const double turn =
            std::fabs(std::remainder(std::atan2(editedLine.y, editedLine.x) - std::atan2(sourceLine.y, sourceLine.x),
                                     2.0 * CV_PI)) *
            180.0 / CV_PI;
        if (!(turn <= kApertureMostTurn)) continue;
        // The exact corners: cv::boundingRect would round a float contour out to whole pixels.
        const auto byX = [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; };
        const auto [editedLeftmost, editedRightmost] = std::minmax_element(eye.edited.begin(), eye.edited.end(), byX);
        const auto [sourceLeftmost, sourceRightmost] = std::minmax_element(eye.source.begin(), eye.source.end(), byX);
        const float editedLeft = editedLeftmost->x, editedRight = editedRightmost->x;
        const float sourceLeft = sourceLeftmost->x, sourceRight = sourceRightmost->x;
        if (!(editedRight - editedLeft > 1.0f) || !(sourceRight - sourceLeft > 1.0f)) continue;
        const double across = static_cast<double>(sourceRight - sourceLeft) / (editedRight - editedLeft);
        const int begin = std::max(0, static_cast<int>(std::ceil(editedLeft)));
        const int end = std::min(kGrid - 1, static_cast<int>(std::floor(editedRight)));
        // The columns are matched side by side: each writes its own.
        ForRowBands(end - begin + 1, 1, [&](int from, int to) {
            for (int x = begin + from; x < begin + to; ++x) {
                const double xs = sourceLeft + (x - editedLeft) * across;
                double te, be, ts, bs;
                if (!ColumnCrossing(eye.edited, x, te, be) || !ColumnCrossing(eye.source, xs, ts, bs)) continue;
                if (be - te < 2.0 * kDecodePixel) continue;  // shutting: the lid line is drawn where it shuts
                const int y0 = std::max(0, static_cast<int>(std::floor(te)) - kApertureLidReach);
                const int y1 = std::min(kGrid - 1, static_cast<int>(std::ceil(be)) + kApertureLidReach);
                const int n = y1 - y0 + 1;
                const double s0 = ts - (te - y0), s1 = bs + (y1 - be);
                const int m = static_cast<int>(std::lround((s1 - s0) / kApertureMatchStep)) + 1;
                if (n < 3 || m < n || m > kApertureMostSteps * (n - 1) + 1) continue;
                std::vector<cv::Vec3f> column(static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) column[static_cast<std::size_t>(i)] = edited.at<cv::Vec3f>(y0 + i, x);
                std::vector<cv::Vec3f> photographed(static_cast<std::size_t>(m));
                for (int j = 0; j < m; ++j) {
                    photographed[static_cast<std::size_t>(j)] = Bilinear<3>(
                        neutralImage, static_cast<float>(xs), static_cast<float>(s0 + j * kApertureMatchStep));
                }
                const std::vector<double> rows = MatchColumn(column, photographed, y0, s0, te, be, ts, bs);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const int y = y0 + static_cast<int>(i);
                    field.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(xs - x), static_cast<float>(rows[i] - y));
                }
            }
        });
    }
    return field;
}

namespace {

// A column of a shut eye as the decode draws its lid line: how far the column is shut (times the
// eye's weight), the rows its line may reach, the skin at their two ends, and the ink the decode
// draws between them (its mass in grid pixels and its middle row).
struct ShutColumn {
    int x = 0;
    double share = 0.0;
    int first = 0, last = 0;
    cv::Vec3f above, below;
    double mass = 0.0;
    double middle = 0.0;
};

// The shut columns of `eye` over `edited` (512 x 512 CV_32FC3), in the lid ink `ink`, left to right.
// Each pixel's ink is its luma between the skin, shaded straight from the column's one end to the
// other, and the ink's, signed: the decode's skin grain, lighter and darker by turns, adds none.
std::vector<ShutColumn> ShutColumns(const ClosedEye& eye, const cv::Vec3f& ink, const cv::Mat& edited) {
    std::vector<ShutColumn> columns;
    const int reach = static_cast<int>(std::ceil(-feature_geometry::kLidReachOutside));
    const double inkLuma = PixelLuma(ink);
    const cv::Rect bounds = cv::boundingRect(eye.edited);
    const int begin = std::max(0, bounds.x), end = std::min(edited.cols, bounds.x + bounds.width);
    if (begin >= end) return columns;
    std::vector<double> tops(static_cast<std::size_t>(end - begin)), bottoms(tops.size());
    std::vector<bool> crossed(tops.size(), false);
    for (int x = begin; x < end; ++x) {
        const std::size_t i = static_cast<std::size_t>(x - begin);
        crossed[i] = ColumnCrossing(eye.edited, static_cast<double>(x), tops[i], bottoms[i]);
    }
    // How far each column is shut: its aperture across the lids' line (the column's span times
    // the cosine of the line's slope) against the decode's pixel.
    std::vector<double> shut(tops.size(), 0.0);
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (!crossed[i]) continue;
        const std::size_t before = i > 0 && crossed[i - 1] ? i - 1 : i;
        const std::size_t after = i + 1 < tops.size() && crossed[i + 1] ? i + 1 : i;
        double slope = 0.0;
        if (after > before) {
            slope = 0.5 * ((tops[after] + bottoms[after]) - (tops[before] + bottoms[before])) /
                    static_cast<double>(after - before);
        }
        const double aperture = (bottoms[i] - tops[i]) / std::sqrt(1.0 + slope * slope);
        shut[i] = 1.0 - GradedWeight(aperture, kDecodePixel, 2.0 * kDecodePixel);
    }
    // The lids meet along a line, not only at a corner: a column counts as far as the columns
    // within a decode pixel of it are shut too, so the corners of an eye left open keep the
    // decode's drawing.
    const int across = kColumnsAcrossADecodePixel;
    for (int x = begin; x < end; ++x) {
        const std::size_t i = static_cast<std::size_t>(x - begin);
        if (!crossed[i]) continue;
        double share = shut[i];
        for (int k = std::max(begin, x - across); k <= std::min(end - 1, x + across); ++k) {
            const std::size_t j = static_cast<std::size_t>(k - begin);
            if (crossed[j]) share = std::min(share, shut[j]);
        }
        share *= static_cast<double>(eye.weight);
        if (!(share > 0.0)) continue;
        ShutColumn column;
        column.x = x;
        column.share = share;
        column.first = static_cast<int>(std::floor(tops[i])) - reach;
        column.last = static_cast<int>(std::ceil(bottoms[i])) + reach;
        if (column.first < 0 || column.last >= edited.rows) continue;
        // The refiner may set a shut contour rows off the line the decode draws (a turned shut eye
        // at 3840 x 2160: 5 grid rows above it), and the band then ends on the line, whose ink
        // read as skin made the line's own ink negative and the column was dropped. Where the
        // band's darkest row lies within a decode pixel of an end darker than the other by more
        // than kPlacementHigh, that end moves on, up to `reach` rows, to the first row within
        // kPlacementHigh of the other end's luma and on while the decode grows lighter; with no
        // such row (skin shaded along the column) it stays. A darker end away from the line (a
        // crease beside a lid line the contour finds) keeps the band as it is.
        const auto lumaAt = [&](int y) { return PixelLuma(edited.at<cv::Vec3f>(y, x)); };
        int darkest = column.first;
        for (int y = column.first + 1; y <= column.last; ++y) {
            if (lumaAt(y) < lumaAt(darkest)) darkest = y;
        }
        const auto moveOn = [&](int& end, int direction, double other) {
            if (std::abs(darkest - end) > across) return;
            int at = end;
            for (int step = 0; step < reach; ++step) {
                const int next = at + direction;
                if (next < 0 || next >= edited.rows) break;
                const bool found = lumaAt(at) + kPlacementHigh >= other;
                if (found && !(lumaAt(next) > lumaAt(at))) break;
                at = next;
            }
            if (lumaAt(at) + kPlacementHigh >= other) end = at;
        };
        const double firstLuma = lumaAt(column.first), lastLuma = lumaAt(column.last);
        if (lastLuma + kPlacementHigh < firstLuma) {
            moveOn(column.last, 1, firstLuma);
        } else if (firstLuma + kPlacementHigh < lastLuma) {
            moveOn(column.first, -1, lastLuma);
        }
        column.above = edited.at<cv::Vec3f>(column.first, x);
        column.below = edited.at<cv::Vec3f>(column.last, x);
        if (!(std::min(PixelLuma(column.above), PixelLuma(column.below)) - inkLuma > kPlacementHigh)) continue;
        double moment = 0.0;
        for (int y = column.first; y <= column.last; ++y) {
            const float t = static_cast<float>(y - column.first) / static_cast<float>(column.last - column.first);
            const double skinLuma = PixelLuma(column.above + t * (column.below - column.above));
            const double d =
                std::clamp((skinLuma - PixelLuma(edited.at<cv::Vec3f>(y, x))) / (skinLuma - inkLuma), -1.0, 1.0);
            column.mass += d;
            moment += d * y;
        }
        if (!(column.mass > 0.0)) continue;
        column.middle =
            std::clamp(moment / column.mass, static_cast<double>(column.first), static_cast<double>(column.last));
        columns.push_back(column);
    }
    return columns;
}

// How much of the pixel spanning [at - 0.5, at + 0.5] a crisp line of `mass` pixels about `middle`
// covers.
double LineCover(double at, double middle, double mass) {
    return std::clamp(std::min(at + 0.5, middle + 0.5 * mass) - std::max(at - 0.5, middle - 0.5 * mass), 0.0, 1.0);
}

}  // namespace

void RestoreShutLidLines(const std::vector<ClosedEye>& eyes, const cv::Mat& photograph, float ax, float ay, float ns,
                         cv::Mat& edited) {
    if (edited.type() != CV_32FC3 || photograph.type() != CV_32FC3 || photograph.empty() || !(ns > 0.0f)) return;
    for (const ClosedEye& eye : eyes) {
        cv::Vec3f ink;
        if (!PhotographedLidInk(eye, photograph, ax, ay, ns, ink)) continue;
        const double inkLuma = PixelLuma(ink);
        for (const ShutColumn& column : ShutColumns(eye, ink, edited)) {
            const int x = column.x;
            const auto skinAt = [&](int y) {
                const float t = static_cast<float>(y - column.first) / static_cast<float>(column.last - column.first);
                return column.above + t * (column.below - column.above);
            };
            for (int y = column.first; y <= column.last; ++y) {
                const cv::Vec3f skin = skinAt(y);
                const double skinLuma = PixelLuma(skin);
                const double covered =
                    std::clamp((skinLuma - PixelLuma(edited.at<cv::Vec3f>(y, x))) / (skinLuma - inkLuma), -1.0, 1.0);
                const double change = column.share * (LineCover(y, column.middle, column.mass) - covered);
                edited.at<cv::Vec3f>(y, x) += static_cast<float>(change) * (ink - skin);
            }
        }
    }
}

std::vector<float> ShutLidLinesAtNativeResolution(const std::vector<ClosedEye>& eyes, const cv::Mat& photograph,
                                                  float ax, float ay, float ns, const cv::Mat& decoded,
                                                  const cv::Mat& drawn) {
    if (decoded.type() != CV_32FC3 || drawn.type() != CV_32FC3 || decoded.size() != drawn.size() ||
        photograph.type() != CV_32FC3 || photograph.empty() || photograph.rows != photograph.cols || !(ns > 0.0f)) {
        return {};
    }
    const int n = photograph.rows;
    std::vector<float> lines;
    for (const ClosedEye& eye : eyes) {
        cv::Vec3f ink;
        if (!PhotographedLidInk(eye, photograph, ax, ay, ns, ink)) continue;
        std::vector<ShutColumn> columns = ShutColumns(eye, ink, decoded);
        if (columns.empty()) continue;
        // The decode's 256 pixels alias the line: its middle and its ink wander by half a grid
        // pixel from column to column, and drawn crisp the line would wave and pinch. Each column
        // takes their mean over the shut columns within a decode pixel of it.
        const int across = kColumnsAcrossADecodePixel;
        std::vector<ShutColumn> alongTheLine = columns;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            double middle = 0.0, mass = 0.0, count = 0.0;
            for (std::size_t j = i - std::min<std::size_t>(i, static_cast<std::size_t>(across));
                 j < columns.size() && columns[j].x <= columns[i].x + across; ++j) {
                if (columns[j].x < columns[i].x - across) continue;
                middle += columns[j].middle;
                mass += columns[j].mass;
                count += 1.0;
            }
            alongTheLine[i].middle = middle / count;
            alongTheLine[i].mass = mass / count;
        }
        // Beyond a run of shut columns the decode's soft drawing of the eye's corner goes on: the
        // crisp line comes in over a decode pixel from either end of the run, or it would stop in a
        // straight cut across the corner.
        for (std::size_t i = 0; i < columns.size();) {
            std::size_t last = i;
            while (last + 1 < columns.size() && columns[last + 1].x == columns[last].x + 1) ++last;
            for (std::size_t j = i; j <= last; ++j) {
                const double fromEnd = static_cast<double>(std::min(j - i, last - j));
                alongTheLine[j].share *= std::min(1.0, (fromEnd + 1.0) / (across + 1.0));
            }
            i = last + 1;
        }
        columns = std::move(alongTheLine);
        if (lines.empty()) lines.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 3, 0.0f);
        // Native columns between two neighbouring shut grid columns take both, each by its nearness.
        const int left = std::max(0, static_cast<int>(std::ceil((columns.front().x + ax) * ns)));
        const int right = std::min(n - 1, static_cast<int>(std::floor((columns.back().x + ax) * ns)));
        std::size_t at = 0;
        for (int xn = left; xn <= right; ++xn) {
            const double gx = xn / static_cast<double>(ns) - ax;
            while (at + 1 < columns.size() && columns[at + 1].x <= gx) ++at;
            if (at + 1 >= columns.size() || columns[at].x > gx || columns[at + 1].x != columns[at].x + 1) continue;
            const ShutColumn& a = columns[at];
            const ShutColumn& b = columns[at + 1];
            const double f = gx - a.x;
            const auto mix = [f](double u, double v) { return u + f * (v - u); };
            const double share = mix(a.share, b.share);
            const double first = mix(a.first, b.first), last = mix(a.last, b.last);
            const cv::Vec3f above = a.above + static_cast<float>(f) * (b.above - a.above);
            const cv::Vec3f below = a.below + static_cast<float>(f) * (b.below - a.below);
            // The decode's ink at the native scale, in native rows.
            const double middle = (mix(a.middle, b.middle) + ay) * ns;
            const double mass = mix(a.mass, b.mass) * ns;
            const int top = std::max(0, static_cast<int>(std::ceil((first + ay) * ns)));
            const int bottom = std::min(n - 1, static_cast<int>(std::floor((last + ay) * ns)));
            for (int yn = top; yn <= bottom; ++yn) {
                const double gy = yn / static_cast<double>(ns) - ay;
                const float t = static_cast<float>((gy - first) / (last - first));
                const cv::Vec3f skin = above + t * (below - above);
                const cv::Vec3f line = skin + static_cast<float>(LineCover(yn, middle, mass)) * (ink - skin);
                // What the paste shows there: it reads the pull's colour by cubic convolution, whose
                // lobes beside the grid's line were light rims on the skin.
                const cv::Vec3f shown = SampleDecodedRgbCubic(drawn, gx, gy);
                float* d =
                    lines.data() +
                    (static_cast<std::size_t>(yn) * static_cast<std::size_t>(n) + static_cast<std::size_t>(xn)) * 3;
                for (int c = 0; c < 3; ++c) d[c] += static_cast<float>(share) * (line[c] - shown[c]);
            }
        }
    }
    return lines;
}

void EdgePlacementAgreement(const cv::Mat& edited, const cv::Mat& other, cv::Mat& placement,
                            const UhdFeatureGeometry* geometry, const cv::Mat* registration,
                            const cv::Mat* photographed, const cv::Mat* jawEdgeZone) {
    // The other picture as it is and blurred to each softness a decode may draw it with. A softness
    // is tried where the edit's edge energy lies within kPlacementEnergyBand of the blurred
    // picture's: an edge the edit draws softer in its place then agrees at the softness it is drawn
    // with, while an edge off its place agrees at none, and flat skin over a photographed edge (the
    // edit has no edge there to be soft) stays at the picture's own sharpness.
    struct Softened {
        cv::Mat mean, deviation, energy;
    };
    std::array<Softened, kPlacementSoftnesses.size()> softened;
    const cv::Mat le = Luma(edited);
    const cv::Mat lo = Luma(other);
    const bool byGradient = registration != nullptr && geometry != nullptr;
    const bool offTheEdit = registration != nullptr && photographed != nullptr;
    // The detail of an edge reaches up to three grid pixels beside it: so does the disagreement.
    const cv::Mat reach = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
    // The softened pictures, the edit's mean and its gradient's planes, and the photograph's edges
    // are independent whole-plane filters, each on one thread: they run side by side.
    cv::Mat me, ee, slope, windowSlope, photographedReach;
    constexpr int kSoftenings = static_cast<int>(kPlacementSoftnesses.size());
    cv::parallel_for_(cv::Range(0, kSoftenings + 3), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            if (i == kSoftenings) {
                me = BoxMean(le, 7);
            } else if (i == kSoftenings + 1) {
                const cv::Mat gradient = SquaredGradient(le);
                ee = BoxMean(gradient, 7);
                if (byGradient) {
                    cv::sqrt(gradient, slope);
                    windowSlope = BoxMean(slope, 7);
                }
            } else if (i == kSoftenings + 2) {
                if (offTheEdit) photographedReach = PhotographedReach(*photographed, reach);
            } else {
                const double sigma = kPlacementSoftnesses[static_cast<std::size_t>(i)];
                cv::Mat l;
                if (sigma > 0.0) {
                    cv::GaussianBlur(lo, l, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
                } else {
                    l = lo;
                }
                // The picture as it is is always compared: only the blurred copies need their energy.
                const cv::Mat mean = BoxMean(l, 7);
                softened[static_cast<std::size_t>(i)] = {mean, l - mean, sigma > 0.0 ? EdgeEnergy(l) : cv::Mat()};
            }
        }
    });
    placement.create(edited.size(), CV_32FC1);
    // Read along the Automatic registration, a steep edge the registration places a fraction of a
    // pixel off the edit's (a brow the edit arches, the face's outline, a lip's edge or end a smile
    // bends) differs in its deviation by that fraction of its gradient, which at the plain grading
    // rejected the whole edge and left the decode's blur. So the grading follows the edge's
    // gradient: full agreement up to a misplacement of kPlacedShiftFull grid pixels, none from
    // kPlacedShiftNone. (The lips were held to the plain grading once, as the detail split off their
    // fitted blur left a rim beside a lip registered a fraction off; their coarse band is now the
    // edit's own, which leaves none.)
    // The deviation is the pixel less its 7 x 7 mean, and the mean moves with every edge of the
    // window: inside a stroke (a brow, a lid's line) whose two edges the edit draws each a fraction
    // of a pixel in, both pictures are flat at the pixel and their means differ by that fraction of
    // the slope summed over the window, which the pixel's own flat gradient rejected: the stroke's
    // middle refused its detail, and the widening below took it from the whole stroke. So the pixel
    // also agrees as far as its luma differs by no more than that misplacement's worth of its own
    // gradient and its mean by no more than that of the window's mean slope.
    ForRowBands(edited.rows, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const double* e = le.ptr<double>(y);
            const double* em = me.ptr<double>(y);
            const double* energy = ee.ptr<double>(y);
            float* out = placement.ptr<float>(y);
            for (int x = 0; x < edited.cols; ++x) {
                double low = kPlacementLow, high = kPlacementHigh;
                double meanLow = kPlacementLow, meanHigh = kPlacementHigh;
                if (byGradient) {
                    const double g = slope.at<double>(y, x);
                    low = std::max(low, kPlacedShiftFull * g);
                    high = std::max(high, kPlacedShiftNone * g);
                    const double m = windowSlope.at<double>(y, x);
                    meanLow = std::max(meanLow, kPlacedShiftFull * m);
                    meanHigh = std::max(meanHigh, kPlacedShiftNone * m);
                }
                // The agreement with softness k: of the deviations, and of the pixel and the mean apart.
                const auto agreeing = [&](std::size_t k) {
                    const double mean = softened[k].mean.at<double>(y, x);
                    const double deviation = softened[k].deviation.at<double>(y, x);
                    double agreed = 1.0 - GradedWeight(std::fabs((e[x] - em[x]) - deviation), low, high);
                    if (byGradient) {
                        const double pixel = 1.0 - GradedWeight(std::fabs(e[x] - (mean + deviation)), low, high);
                        const double window = 1.0 - GradedWeight(std::fabs(em[x] - mean), meanLow, meanHigh);
                        agreed = std::max(agreed, std::min(pixel, window));
                    }
                    return agreed;
                };
                double agreement = agreeing(0);
                for (std::size_t k = 1; k < softened.size(); ++k) {
                    const double blurred = softened[k].energy.at<double>(y, x);
                    if (blurred > kPlacementEnergyBand * energy[x] || kPlacementEnergyBand * blurred < energy[x]) {
                        continue;
                    }
                    agreement = std::max(agreement, agreeing(k));
                }
                out[x] = static_cast<float>(agreement);
            }
        }
    });
    cv::erode(placement, placement, reach, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    if (offTheEdit) PhotographedEdgesOffTheEdit(cv::abs(le - me), photographedReach, *registration, reach, placement);
    if (geometry != nullptr) {
        KeepEyeEdges(*geometry, placement);
        KeepJawEdges(*geometry, jawEdgeZone, placement);
    }
}

Status BuildAutomaticDetail(const UhdFeatureGeometry* geometry, const cv::Mat& edited, cv::Mat registration,
                            const cv::Mat& generatedCells, const cv::Mat& photograph, float ax, float ay, float ns,
                            AutomaticDetail& output, const CancelCallback& cancel, const cv::Mat* mouthNeighbourhood,
                            const cv::Mat* jawEdgeZone) {
    output = AutomaticDetail{};
    // The reprojection hands over checked images; this only keeps the row loops inside them.
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(registration, CV_32FC2) || photograph.empty() ||
        photograph.type() != CV_32FC3) {
        return Status(StatusCode::InvalidArgument,
                      "Auto's detail needs a 512 x 512 edit, its registration and a photograph.");
    }
    const double photographSigma = kFineDetailSigma * static_cast<double>(ns);
    cv::Mat blurred;
    BandedGaussianBlur(photograph, blurred, photographSigma, cv::BORDER_REPLICATE);

    float exclusion = 0.0f;
    ContactLineDistance contact;
    ContactField(geometry, exclusion, contact);
    const bool hasContact = !contact.distance.empty();
    const std::vector<ClosedEye> eyes = geometry != nullptr ? FindClosedEyes(*geometry) : std::vector<ClosedEye>{};

    // Inside the eyes the edit leaves open the decode draws the pupil's rim and the lids softer than
    // the fine band's scale (the 512 grid spans more native pixels than a decoder resolves at UHD),
    // and softer still where the edit narrows the white between them: a smile lifting the lower
    // lid towards the iris. The fine band alone then leaves the decode's ramp beside the
    // photograph's crisp edges, the decoder's remains of the pupil below it and a grey line above
    // the lid. There the coarse band is the edit itself, so that the registered photograph stands
    // as it is: split off the photograph blurred to the decode's scale, the blur stood where the
    // registration put it, and a fraction of a grid pixel off the decode's edge the detail added the
    // edge's other half beside it, a pale ring round a moved pupil and grey smudges on the lids
    // (Pupil X 15's eyes 2.81 / 2.96 at 1920 x 1080, now 1.95 / 2.26).
    // The jaw's edge: the decode draws the face against the plate as a ramp several grid pixels
    // wide, where the photograph's edge is crisp, and the fine band alone left the chin a short
    // crisp step between blurred shoulders with a halo of skin colour on the plate. There the
    // detail is split off at the scale the decode draws the jaw at (its band holds the plate the
    // edit moves, which the edit's own colour there does not).
    // And the lips: the decode draws the edges of lips it moves, stretches or thins two grid pixels
    // wide and more, and the fine band alone left the photographed lip a crisp core inside the
    // decode's soft rim. Their coarse band is the edit itself too: split off their blur, a lip a
    // fraction of a grid pixel off the decode's took a dark rim on the lip and a light one on the
    // skin (Smile 1 at 1920 x 1080 up to 8 levels off any mix of skin and lip). Their blur serves
    // only their agreement below.
    DetailScaleZone eyeScale, jawScale, lipScale;
    cv::Mat jawZone;
    if (geometry != nullptr) {
        const auto fitted = [&](const cv::Mat& share, double widest) {
            DetailScaleZone zone;
            if (share.empty()) return zone;
            FitDetailScale(edited, registration, share, photograph, ax, ay, ns, widest, zone.blurred, zone.origin);
            if (!zone.blurred.empty()) zone.share = share;
            return zone;
        };
        eyeScale.share = OpenEyeZone(*geometry);
        eyeScale.editBand = true;
        jawZone = jawEdgeZone != nullptr ? *jawEdgeZone : JawEdgeZone(*geometry);
        jawScale = fitted(jawZone, kWidestJawDetailSigma);
        ReadTheBlurAcrossSteps(edited, registration, jawScale, ax, ay, ns);
        lipScale = fitted(LipEdgeZone(*geometry), kWidestLipDetailSigma);
        lipScale.editBand = true;
    }

    // The photograph on the edited grid, read along `field` (where it is photographed without one).
    const auto onGrid = [&](const cv::Mat* field) {
        cv::Mat read(kGrid, kGrid, CV_32FC3);
        ForRowBands(kGrid, 4, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const cv::Vec2f* r = field != nullptr ? field->ptr<cv::Vec2f>(y) : nullptr;
                cv::Vec3f* s = read.ptr<cv::Vec3f>(y);
                for (int x = 0; x < kGrid; ++x) {
                    const float sx = (static_cast<float>(x) + ax + (r != nullptr ? r[x][0] : 0.0f)) * ns;
                    const float sy = (static_cast<float>(y) + ay + (r != nullptr ? r[x][1] : 0.0f)) * ns;
                    s[x] = std::isfinite(sx) && std::isfinite(sy) ? SampleSourceRgb(blurred, sx, sy)
                                                                  : cv::Vec3f(0.0f, 0.0f, 0.0f);
                }
            }
        });
        return read;
    };
    const cv::Mat registered = onGrid(&registration);
    cv::Mat editedSmooth, registeredSmooth, agreement;
    BandedGaussianBlur(edited, editedSmooth, 1.5, cv::BORDER_REPLICATE);
    BandedGaussianBlur(registered, registeredSmooth, 1.5, cv::BORDER_REPLICATE);
    Status status = AutomaticDetailAgreement(editedSmooth, registeredSmooth, agreement);
    if (!status.ok()) return status;

    cv::Mat placement;
    const cv::Mat photographed = onGrid(nullptr);
    // The photographed face, which the placement test and the soft edges' zone read, the mouth's
    // neighbourhood, which the soft edges' zone reads, and the hull, which the mean weight reads.
    const cv::Mat hull = SourceHull(geometry);
    const cv::Mat mouth = geometry == nullptr             ? cv::Mat()
                          : mouthNeighbourhood != nullptr ? *mouthNeighbourhood
                                                          : MouthNeighbourhood(*geometry);
    EdgePlacementAgreement(edited, registered, placement, geometry, &registration, &photographed, &jawZone);
    // The placement test compares the lips at the softnesses it tries, and the decode draws the
    // edges of lips it moves or stretches softer still: registered to a pixel's fraction, the lips
    // of Aaa, Eee, a smile or a wink were refused along their bends and ends and kept the decode's
    // blur. Where the edit matches the photograph at the scale it draws the lips, they agree.
    AgreeAtTheirScale(edited, registration, lipScale, ax, ay, ns, placement, nullptr, &lipScale.share);
    // Elsewhere in the face the decode draws a brow, a lid or the outline a pose or a gaze moves as
    // a ramp several grid pixels wide, and the placement test refused them however well registered
    // (under Pupil Y -15 a brow's upper edge stood within 0.1 grid pixels of the edit's). The edges
    // it refuses where the smoothed pictures agree take their detail where the edit matches the
    // photograph at the decode's scale; a photographed edge the edit has no edge beside keeps its
    // refusal, as its ghost would otherwise show at the wider scale.
    // So do the edit's own edges the test lets through, outside the other zones: the fine band alone
    // left the decode's ramp inside them, a brow a pose moves 20 to 30 levels light along its
    // edges with a haze of its colour on the skin beside it. Their coarse band is the edit itself,
    // as the eyes' and the lips' are: split off the blur read along the registration, a brow the
    // registration places a fraction of a pixel off kept the decode's ramp along an edge (Pitch 15's
    // brows 5.00 / 5.25 at 1920 x 1080, now 2.31 / 3.07).
    DetailScaleZone softScale;
    if (geometry != nullptr) {
        // The edit's luma less its 7 x 7 mean: its edges, as the placement test reads them.
        const cv::Mat le = Luma(edited);
        const cv::Mat deviation = cv::abs(le - BoxMean(le, 7));
        cv::Mat refused(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        if (!hull.empty()) {
            const std::array<const cv::Mat*, 3> zones{&eyeScale.share, &jawScale.share, &lipScale.share};
            ForRowBands(kGrid, 4, [&](int begin, int end) {
                for (int y = begin; y < end; ++y) {
                    const uint8_t* inside = hull.ptr<uint8_t>(y);
                    const float* m = mouth.empty() ? nullptr : mouth.ptr<float>(y);
                    const float* placed = placement.ptr<float>(y);
                    const float* a = agreement.ptr<float>(y);
                    const double* edge = deviation.ptr<double>(y);
                    float* out = refused.ptr<float>(y);
                    for (int x = 0; x < kGrid; ++x) {
                        if (inside[x] == 0 || (m != nullptr && m[x] > 0.0f) || !(a[x] > kSmoothAgreeing)) continue;
                        if (placed[x] < kRefusedPlacement) {
                            out[x] = 1.0f;
                        } else if (edge[x] > kPlacementLow &&
                                   std::none_of(zones.begin(), zones.end(), [&](const cv::Mat* zone) {
                                       return !zone->empty() && zone->at<float>(y, x) > 0.0f;
                                   })) {
                            out[x] = 1.0f;
                        }
                    }
                }
            });
            cv::dilate(refused, refused, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
        }
        if (cv::countNonZero(refused) > 0) {
            FitDetailScale(edited, registration, refused, photograph, ax, ay, ns, kWidestSoftEdgeSigma,
                           softScale.blurred, softScale.origin, kSoftEdgeScaleStep);
        }
        if (!softScale.blurred.empty()) {
            softScale.share = std::move(refused);
            // The photograph's edges the edit has none beside, as soft as the widest blur tried.
            cv::Mat wide;
            const double spread =
                std::sqrt(kWidestSoftEdgeSigma * kWidestSoftEdgeSigma - kFineDetailSigma * kFineDetailSigma);
            BandedGaussianBlur(photographed, wide, spread, cv::BORDER_REPLICATE);
            cv::Mat guard(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f));
            const cv::Mat reach = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
            PhotographedEdgesOffTheEdit(deviation, PhotographedReach(wide, reach), registration, reach, guard);
            // Off the eyes: there the same shift took the photograph's lid lines beside the ones the
            // edit draws (a shut lid's specks under Blink -20 at 3840 x 2160, 61 ghost pixels to 98).
            cv::Mat offTheEyes(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f));
            for (int k = 0; k < 2; ++k) {
                for (const std::span<const Point2d> landmarks : {geometry->edited, geometry->source}) {
                    const std::vector<cv::Point2f> eye = EyeContour(landmarks, k);
                    if (!eye.empty()) offTheEyes(GrownBox(eye, kEyeShiftMargin)).setTo(0.0f);
                }
            }
            AgreeAtTheirScale(edited, registration, softScale, ax, ay, ns, placement, &guard, &offTheEyes);
            softScale.editBand = true;
        }
    }

    const bool hasCells = IsGridImage(generatedCells, CV_32FC1);
    cv::Mat weight(kGrid, kGrid, CV_32FC1);
    ForRowBands(kGrid, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
            const float* a = agreement.ptr<float>(y);
            const float* placed = placement.ptr<float>(y);
            const float* cells = hasCells ? generatedCells.ptr<float>(y) : nullptr;
            float* w = weight.ptr<float>(y);
            for (int x = 0; x < kGrid; ++x) {
                const double qx = static_cast<double>(x) + static_cast<double>(r[x][0]);
                const double qy = static_cast<double>(y) + static_cast<double>(r[x][1]);
                const double seam = GradedWeight(ContactDistance(contact, hasContact, qx, qy), 1.5, 3.0);
                const double generated = cells != nullptr ? static_cast<double>(cells[x]) : 0.0;
                const double lid = ClosedEyeShare(eyes, x, y, qx, qy);
                w[x] = static_cast<float>((1.0 - lid) * (1.0 - generated) *
                                          (1.0 - static_cast<double>(exclusion) * (1.0 - seam)) *
                                          static_cast<double>(a[x]) * static_cast<double>(placed[x]));
            }
        }
    });
    BandedGaussianBlur(weight, weight, 1.0, cv::BORDER_REPLICATE);
    if (CancelRequested(cancel)) return uhd_source::Cancelled();

    double meanWeight = cv::mean(weight)[0];
    if (!hull.empty() && cv::countNonZero(hull) > 0) meanWeight = cv::mean(weight, hull)[0];

    output.registration = std::move(registration);
    output.weight = std::move(weight);
    output.blurred_photograph = std::move(blurred);
    output.eye_scale = std::move(eyeScale);
    output.jaw_scale = std::move(jawScale);
    output.lip_scale = std::move(lipScale);
    output.soft_scale = std::move(softScale);
    output.jaw_zone = std::move(jawZone);
    output.mean_weight = meanWeight;
    output.contact_exclusion = exclusion;
    return Status::Success();
}

}  // namespace uhd_reprojection

Status AutomaticDetailAgreement(const cv::Mat& a, const cv::Mat& b, cv::Mat& agreement) {
    agreement.release();
    if (a.empty() || b.empty() || a.type() != CV_32FC3 || b.type() != CV_32FC3 || a.size() != b.size()) {
        return Status(StatusCode::InvalidArgument, "Auto's detail agreement needs two equal RGB float images.");
    }
    try {
        const cv::Mat la = Luma(a);
        const cv::Mat lb = Luma(b);
        const cv::Mat laa = la.mul(la);
        const cv::Mat lbb = lb.mul(lb);
        const cv::Mat lab = la.mul(lb);
        // The nine means are independent whole-plane filters: they run side by side.
        struct MeanJob {
            const cv::Mat* image;
            int side;
        };
        const std::array<MeanJob, 9> jobs{
            {{&la, 7}, {&lb, 7}, {&laa, 7}, {&lbb, 7}, {&lab, 7}, {&la, 31}, {&lb, 31}, {&laa, 31}, {&lbb, 31}}};
        std::array<cv::Mat, 9> means;
        cv::parallel_for_(cv::Range(0, static_cast<int>(jobs.size())), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const std::size_t j = static_cast<std::size_t>(i);
                means[j] = BoxMean(*jobs[j].image, jobs[j].side);
            }
        });
        const cv::Mat &m7a = means[0], &m7b = means[1], &m7aa = means[2], &m7bb = means[3], &m7ab = means[4];
        const cv::Mat &m31a = means[5], &m31b = means[6], &m31aa = means[7], &m31bb = means[8];

        cv::Mat out(a.size(), CV_32FC1);
        ForRowBands(a.rows, 4, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                for (int x = 0; x < a.cols; ++x) {
                    const double ma7 = m7a.at<double>(y, x), mb7 = m7b.at<double>(y, x);
                    const double ma31 = m31a.at<double>(y, x), mb31 = m31b.at<double>(y, x);
                    const double va7 = std::max(0.0, m7aa.at<double>(y, x) - ma7 * ma7);
                    const double vb7 = std::max(0.0, m7bb.at<double>(y, x) - mb7 * mb7);
                    const double va31 = std::max(0.0, m31aa.at<double>(y, x) - ma31 * ma31);
                    const double vb31 = std::max(0.0, m31bb.at<double>(y, x) - mb31 * mb31);

                    const double gain = std::clamp(std::sqrt((va31 + 1e-6) / (vb31 + 1e-6)), 1.0 / 3.0, 3.0);
                    const double mismatch =
                        std::fabs((la.at<double>(y, x) - ma31) - gain * (lb.at<double>(y, x) - mb31));
                    const double q = GradedWeight(mismatch, 0.05, 0.12);
                    const double texture = GradedWeight(std::sqrt(std::min(va7, vb7)), 0.004, 0.012);
                    const double covariance = m7ab.at<double>(y, x) - ma7 * mb7;
                    const double decorrelation = 1.0 - covariance / std::sqrt(va7 * vb7 + 1e-10);
                    const double yTerm = GradedWeight(decorrelation, 0.15, 0.45);
                    out.at<float>(y, x) = static_cast<float>((1.0 - texture * yTerm) * (1.0 - q));
                }
            }
        });
        agreement = std::move(out);
        return Status::Success();
    } catch (const cv::Exception& e) {
        agreement.release();
        return Status(StatusCode::Internal, e.what());
    }
}

}  // namespace velmora
