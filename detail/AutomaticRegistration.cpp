#include "detail/AutomaticRegistration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/ParallelRows.h"
#include "detail/AutomaticDetailInternal.h"
#include "image/BandedGaussianBlur.h"
#include "detail/FeatureVisibilityInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/internal/SourceOnlyWarp.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

using uhd_source::IsGridImage;
using uhd_source::kGrid;

constexpr float kGeneratedCell = 0.999f;  // compared in float: a stored 0.999 is not generated
constexpr int kFillSweeps = 400;
constexpr int kFillCancelInterval = 50;
constexpr int kRefinementIterations = 10;
constexpr double kFlowSmoothingSigma = 2.0;
constexpr double kPlacementSigma = 12.0;
constexpr float kPlacementFloor = 0.01f;
constexpr double kConfidenceLow = 0.1;
constexpr double kConfidenceHigh = 0.3;
// The flow at the grid's own resolution: the medium preset's patches at a stride of four, without
// the variational refinement, which at this resolution would take four times the first flow's time.
constexpr int kFinePatchStride = 4;
constexpr float kFineReach = 2.0f;  // grid pixels
// The inner landmarks, which the refiner places from each generation's own pixels: the eyes' 48
// points and the lips' 60 (the outline's slide along the silhouette, the brows' and pupils' are not
// points of the skin the head carries).
constexpr std::size_t kInnerLandmarks = 108;
constexpr std::size_t kFewestTurnLandmarks = 8;
// The median miss of the inner landmarks beyond which the edit motion has lost the face: the
// expression controls leave it at 0.8 grid pixels at most at 1920 x 1080, the 15 degree pitch, yaw
// and combined turns at 15 to 28 (Rotate Roll 15, which the flow follows, 0.6). It is also the
// median move of those landmarks beyond which the head moves: the expression controls move them
// 1.8 grid pixels at most at 1920 x 1080, the 15 degree turns 14 to 20.
constexpr double kTurnedFaceMiss = 3.0;
// The inner landmarks of each feature (either eye's 24 points, the lips' 60), and the median miss of
// one feature's landmarks beyond which the motion has lost that feature however well it follows the
// rest: a turn the flow follows at the lips loses an eye entirely (Rotate Yaw 10 to 20: 17 to 20
// grid pixels, while the lips' 0.3 to 0.6 hold the median of all 108 below 3), where the expression
// controls, whose lips and lids the flow follows only in part, leave no feature further off than
// 7.5 (EEE -20, Smile 1.3).
constexpr std::array<std::size_t, 4> kFeatureLandmarks{0, 24, 48, kInnerLandmarks};
constexpr double kLostFeatureMiss = 12.0;

// The pixel grid moved by a displacement field: absolute sample positions for remap.
void SampleMaps(const cv::Mat& displacement, cv::Mat& mapX, cv::Mat& mapY) {
    mapX.create(displacement.size(), CV_32FC1);
    mapY.create(displacement.size(), CV_32FC1);
    ForRowBands(displacement.rows, 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* d = displacement.ptr<cv::Vec2f>(y);
            float* mx = mapX.ptr<float>(y);
            float* my = mapY.ptr<float>(y);
            for (int x = 0; x < displacement.cols; ++x) {
                mx[x] = static_cast<float>(x) + d[x][0];
                my[x] = static_cast<float>(y) + d[x][1];
            }
        }
    });
}

using uhd_reprojection::PullAlong;

// first(p) + second(p + first(p)): the displacement of following `first` and then `second`.
cv::Mat ComposeFields(const cv::Mat& first, const cv::Mat& second) { return first + PullAlong(second, first); }

// The grey image of an RGB float generation quantised to 8 bits, as the flow reads it.
cv::Mat QuantisedGrey(const cv::Mat& rgb) {
    cv::Mat bytes, grey;
    rgb.convertTo(bytes, CV_8UC3, 255.0);
    cv::cvtColor(bytes, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

// The starting flow of a carried seed, (seed - start) x weight; empty when the seed is absent, of
// another shape or not finite somewhere.
cv::Mat SeedFlow(const cv::Mat& start, const cv::Mat* seed, const cv::Mat* seedWeight) {
    if (seed == nullptr || seedWeight == nullptr || !IsGridImage(*seed, CV_32FC2) ||
        !IsGridImage(*seedWeight, CV_32FC1)) {
        return cv::Mat();
    }
    cv::Mat flow(kGrid, kGrid, CV_32FC2);
    for (int y = 0; y < kGrid; ++y) {
        const cv::Vec2f* s = seed->ptr<cv::Vec2f>(y);
        const float* w = seedWeight->ptr<float>(y);
        const cv::Vec2f* d = start.ptr<cv::Vec2f>(y);
        cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kGrid; ++x) f[x] = (s[x] - d[x]) * w[x];
    }
    return uhd_source::FiniteMatrix(flow) ? flow : cv::Mat();
}

// What the first flow leaves of the registration inside `box`: DIS at the grid's resolution from
// the edited grey image to the neutral pulled along `registration`, full inside the box shrunk by
// kFineMargin and fading to nothing at the box's edge (the landmarks' box holds the plate at its
// corners, whose grain this flow would move), smoothed as the first flow is. A correction
// longer than kFineReach fades out by the next pixel: this flow reads patches of eight pixels
// without a coarser scale to guide it, so a longer one is no residue of the first flow's but a
// match found elsewhere (under the combined turn, at a mouth end the first flow missed, it tore
// the photographed mouth line). Empty when the flow is not finite or the box holds no pixel
// beyond its margin.
cv::Mat FineCorrection(const cv::Mat& editedGrey, const cv::Mat& neutral, const cv::Mat& registration,
                       const cv::Rect& box) {
    using uhd_reprojection::kFineMargin;
    const cv::Rect outer = box & cv::Rect(0, 0, kGrid, kGrid);
    if (outer.width <= 2 * kFineMargin || outer.height <= 2 * kFineMargin) return cv::Mat();
    const cv::Rect inner(outer.x + kFineMargin, outer.y + kFineMargin, outer.width - 2 * kFineMargin,
                         outer.height - 2 * kFineMargin);
    const cv::Mat pulledGrey = QuantisedGrey(uhd_reprojection::PullAlong(neutral, registration));
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->setFinestScale(0);
    dis->setPatchStride(kFinePatchStride);
    dis->setVariationalRefinementIterations(0);
    cv::Mat local;
    dis->calc(editedGrey(outer).clone(), pulledGrey(outer).clone(), local);
    if (!uhd_source::FiniteMatrix(local)) return cv::Mat();

    cv::Mat correction(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    for (int y = outer.y; y < outer.y + outer.height; ++y) {
        const int dy = std::max({inner.y - y, y - (inner.y + inner.height - 1), 0});
        const cv::Vec2f* f = local.ptr<cv::Vec2f>(y - outer.y);
        cv::Vec2f* c = correction.ptr<cv::Vec2f>(y);
        for (int x = outer.x; x < outer.x + outer.width; ++x) {
            const int dx = std::max({inner.x - x, x - (inner.x + inner.width - 1), 0});
            const float share = std::max(0.0f, 1.0f - static_cast<float>(std::max(dx, dy)) / kFineMargin);
            const cv::Vec2f v = f[x - outer.x];
            const float size = std::hypot(v[0], v[1]);
            const float small = std::clamp(kFineReach + 1.0f - size, 0.0f, 1.0f);
            c[x] = v * (share * small);
        }
    }
    BandedGaussianBlur(correction, correction, kFlowSmoothingSigma, cv::BORDER_REPLICATE);
    return correction;
}

}  // namespace

namespace uhd_reprojection {

cv::Rect FaceRefinementBox(const UhdFeatureGeometry& geometry) {
    int left = kGrid, top = kGrid, right = -1, bottom = -1;
    for (const std::span<const Point2d> points : {geometry.source, geometry.edited}) {
        for (const Point2d& p : points) {
            if (!feature_geometry::OnGrid(p.x, p.y)) continue;
            left = std::min(left, static_cast<int>(std::floor(p.x)));
            top = std::min(top, static_cast<int>(std::floor(p.y)));
            right = std::max(right, static_cast<int>(std::ceil(p.x)));
            bottom = std::max(bottom, static_cast<int>(std::ceil(p.y)));
        }
    }
    if (right < left || bottom < top) return cv::Rect();
    return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

cv::Mat PullAlong(const cv::Mat& image, const cv::Mat& displacement) {
    cv::Mat mapX, mapY, pulled;
    SampleMaps(displacement, mapX, mapY);
    cv::remap(image, pulled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return pulled;
}

double AutomaticMouthStartScale(int nativeDimension) {
    return std::clamp(1280.0 / static_cast<double>(std::max(nativeDimension, kGrid)), 0.5, 8.0);
}

Status AutomaticMouthStart(const UhdFeatureGeometry& geometry, const cv::Mat& base, int nativeDimension, cv::Mat& start,
                           cv::Mat& generatedCells, double& distortion, const CancelCallback& cancel,
                           cv::Mat* uncrossedCells) {
    start.release();
    generatedCells.release();
    if (uncrossedCells != nullptr) uncrossedCells->release();
    cv::Mat trust, featureWeight, generatedDelta;
    UhdSourceOnlyWarpDiagnostics diagnostics;
    constexpr bool kHoldStillMouth = false;  // the flow refines the start
    const Status status = BuildUhdSourceOnlyWarp(geometry, UhdFeaturePixelPolicy{}, start, trust, cancel, &diagnostics,
                                                 &base, &featureWeight, AutomaticMouthStartScale(nativeDimension),
                                                 &generatedDelta, &generatedCells, kHoldStillMouth, uncrossedCells);
    if (!status.ok()) return status;
    distortion = static_cast<double>(diagnostics.automaticMouthDistortion);
    if (diagnostics.guidedRegions <= 0) {
        start.release();
        generatedCells.release();
        if (uncrossedCells != nullptr) uncrossedCells->release();
    }
    return Status::Success();
}

Status RegisterAutomaticDetail(const cv::Mat& edited, const cv::Mat& neutral, const cv::Mat& start,
                               const cv::Mat& generatedCells, cv::Mat& output, const CancelCallback& cancel,
                               const cv::Mat* seed, const cv::Mat* seedWeight, const cv::Rect& fineBox) {
    output.release();
    // The callers validate; this only keeps the row loops below inside their images.
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(neutral, CV_32FC3) || !IsGridImage(start, CV_32FC2)) {
        return Status(StatusCode::InvalidArgument,
                      "Auto's detail registration needs 512 x 512 generations and a start field.");
    }
    cv::Mat d = start.clone();
    if (!generatedCells.empty() && !FillGeneratedPullCells(d, generatedCells, cancel)) {
        return uhd_source::Cancelled();
    }

    // A seed's flow is where the flow starts. OpenCV's DIS does not read a flow passed in, so the
    // pulled neutral is pulled further along the starting flow, the flow measures what is left, and
    // the two are composed.
    const cv::Mat initial = SeedFlow(d, seed, seedWeight);
    const cv::Mat editedGrey = QuantisedGrey(edited);
    const cv::Mat pulledGrey = QuantisedGrey(PullAlong(neutral, initial.empty() ? d : ComposeFields(initial, d)));
    if (CancelRequested(cancel)) return uhd_source::Cancelled();

    cv::Mat flow;
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->setVariationalRefinementIterations(kRefinementIterations);
    dis->calc(editedGrey, pulledGrey, flow);
    if (!initial.empty()) flow = ComposeFields(flow, initial);
    if (!uhd_source::FiniteMatrix(flow)) return Status::Success();

    BandedGaussianBlur(flow, flow, kFlowSmoothingSigma, cv::BORDER_REPLICATE);
    output = ComposeFields(flow, d);
    if (CancelRequested(cancel)) return uhd_source::Cancelled();
    // The medium preset measures its finest flow at half the grid's resolution, where a lip, a lid
    // or a brow the edit bends or thickens is two to four pixels across: the flow found about half
    // of such a change (under Rotate Pitch 15 a lip's upper edge stayed 2.4 grid pixels off the
    // edit's) and the detail was refused there. Over the face the rest is measured once more at the
    // grid's own resolution.
    if (!fineBox.empty()) {
        const cv::Mat correction = FineCorrection(editedGrey, neutral, output, fineBox);
        if (!correction.empty()) output = ComposeFields(correction, output);
    }
    return Status::Success();
}

double LandmarkMotionMiss(const cv::Point2f& edited, const cv::Point2f& neutral, const cv::Mat& motion) {
    const cv::Point p(std::clamp(static_cast<int>(std::lround(edited.x)), 0, motion.cols - 1),
                      std::clamp(static_cast<int>(std::lround(edited.y)), 0, motion.rows - 1));
    const cv::Vec2f read = motion.at<cv::Vec2f>(p);
    const cv::Point2f moved = neutral - edited;
    return std::hypot(static_cast<double>(read[0] - moved.x), static_cast<double>(read[1] - moved.y));
}

Status FollowTurnedFace(const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutral,
                        const cv::Mat& motion, cv::Mat& followed, const CancelCallback& cancel) {
    followed.release();
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(neutral, CV_32FC3) || !IsGridImage(motion, CV_32FC2) ||
        geometry.edited.size() < kInnerLandmarks || geometry.neutral.size() < kInnerLandmarks) {
        return Status::Success();
    }
    std::vector<cv::Point2f> from, to;
    std::vector<double> misses;
    bool featureLost = false;
    const auto median = [](std::vector<double> values) {
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    };
    for (std::size_t f = 0; f + 1 < kFeatureLandmarks.size(); ++f) {
        std::vector<double> feature;
        for (std::size_t i = kFeatureLandmarks[f]; i < kFeatureLandmarks[f + 1]; ++i) {
            const Point2d& e = geometry.edited[i];
            const Point2d& n = geometry.neutral[i];
            if (!feature_geometry::OnGrid(e.x, e.y) || !feature_geometry::OnGrid(n.x, n.y)) continue;
            from.emplace_back(static_cast<float>(e.x), static_cast<float>(e.y));
            to.emplace_back(static_cast<float>(n.x), static_cast<float>(n.y));
            feature.push_back(LandmarkMotionMiss(from.back(), to.back(), motion));
        }
        if (feature.size() >= kFewestTurnLandmarks && median(feature) > kLostFeatureMiss) featureLost = true;
        misses.insert(misses.end(), feature.begin(), feature.end());
    }
    if (from.size() < kFewestTurnLandmarks) return Status::Success();
    // The landmarks can miss a turn the motion loses where none lies: under Rotate Roll 15 at
    // 1920 x 1080 the motion followed the eyes and lips within 0.6 grid pixels at the median and
    // read the neutral decode half as well over the face as the turn measured again, the brows
    // worst. So whenever the head moves (its inner landmarks by more than kTurnedFaceMiss at the
    // median) the turn is measured again, and the two fields are weighed by what they read.
    std::vector<double> moves;
    moves.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        moves.push_back(std::hypot(static_cast<double>(to[i].x - from[i].x), static_cast<double>(to[i].y - from[i].y)));
    }
    if (!featureLost && !(median(misses) > kTurnedFaceMiss) && !(median(moves) > kTurnedFaceMiss)) {
        return Status::Success();
    }

    // The projective map of the landmarks, least squares over all of them.
    const cv::Mat map = cv::findHomography(from, to, 0);
    if (map.empty() || !cv::checkRange(map)) return Status::Success();
    const double* h = map.ptr<double>();
    cv::Mat seed(kGrid, kGrid, CV_32FC2);
    for (int y = 0; y < kGrid; ++y) {
        cv::Vec2f* d = seed.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kGrid; ++x) {
            const double w = h[6] * x + h[7] * y + h[8];
            if (!(std::abs(w) > 1e-9)) return Status::Success();
            d[x] = cv::Vec2f(static_cast<float>((h[0] * x + h[1] * y + h[2]) / w - x),
                             static_cast<float>((h[3] * x + h[4] * y + h[5]) / w - y));
        }
    }
    if (!uhd_source::FiniteMatrix(seed)) return Status::Success();
    if (CancelRequested(cancel)) return uhd_source::Cancelled();

    // DeepFlow's variational coarse-to-fine refinement follows the map's remaining miss (nine grid
    // pixels along the brow under the combined turn) where the inverse-search flow of the
    // registration, started from the map, lands on a neighbouring edge again.
    const cv::Mat editedGrey = QuantisedGrey(edited);
    const cv::Mat neutralGrey = QuantisedGrey(neutral);
    cv::Mat flow;
    cv::optflow::createOptFlow_DeepFlow()->calc(editedGrey, PullAlong(neutralGrey, seed), flow);
    if (flow.type() != CV_32FC2 || flow.size() != seed.size() || !uhd_source::FiniteMatrix(flow)) {
        return Status::Success();
    }
    cv::Mat candidate = ComposeFields(flow, seed);
    if (CancelRequested(cancel)) return uhd_source::Cancelled();

    const cv::Rect box = FaceRefinementBox(geometry) & cv::Rect(0, 0, kGrid, kGrid);
    if (box.empty()) return Status::Success();
    cv::Mat editedLevels, neutralLevels;
    editedGrey.convertTo(editedLevels, CV_32F);
    neutralGrey.convertTo(neutralLevels, CV_32F);
    const auto mismatch = [&](const cv::Mat& field) {
        const cv::Mat difference = cv::abs(PullAlong(neutralLevels, field) - editedLevels);
        return cv::mean(difference(box))[0];
    };
    if (mismatch(candidate) < mismatch(motion)) followed = std::move(candidate);
    return Status::Success();
}

}  // namespace uhd_reprojection

Status EstimateUhdAutomaticRegistration(const UhdFeatureGeometry& geometry, const cv::Mat& edited,
                                        const cv::Mat& neutral, const cv::Mat& forward, const cv::Mat& backward,
                                        int nativeDimension, cv::Mat& field, const CancelCallback& cancel) {
    field.release();
    const bool valid = IsGridImage(edited, CV_32FC3) && IsGridImage(neutral, CV_32FC3) &&
                       IsGridImage(forward, CV_32FC2) && IsGridImage(backward, CV_32FC2) && nativeDimension >= kGrid &&
                       uhd_source::FiniteMatrix(edited) && uhd_source::FiniteMatrix(neutral) &&
                       uhd_source::FiniteMatrix(forward) && uhd_source::FiniteMatrix(backward);
    if (!valid) {
        return Status(StatusCode::InvalidArgument,
                      "Auto registration needs finite 512 x 512 generations, edit motion and a native size.");
    }
    try {
        cv::Mat envelope;
        Status status = BuildUhdFeatureEnvelope(geometry, neutral, edited, envelope, cancel);
        if (!status.ok()) return status;
        UhdFeatureVisibility visibility;
        status = BuildUhdFeatureVisibility(geometry, neutral, edited, forward, backward, envelope, visibility, cancel);
        if (!status.ok()) return status;

        cv::Mat turned;
        status = uhd_reprojection::FollowTurnedFace(geometry, edited, neutral, forward, turned, cancel);
        if (!status.ok()) return status;
        const cv::Mat& base = !turned.empty()                  ? turned
                              : visibility.sourceField.empty() ? forward
                                                               : visibility.sourceField;
        cv::Mat start = base.clone();
        cv::Mat mouthStart, generatedCells;
        double distortion = 1.0;  // reported by the mouth start; the registration does not use it
        status = uhd_reprojection::AutomaticMouthStart(geometry, base, nativeDimension, mouthStart, generatedCells,
                                                       distortion, cancel);
        if (!status.ok()) return status;
        if (!mouthStart.empty()) start = std::move(mouthStart);

        cv::Mat registered;
        status =
            uhd_reprojection::RegisterAutomaticDetail(edited, neutral, start, generatedCells, registered, cancel,
                                                      nullptr, nullptr, uhd_reprojection::FaceRefinementBox(geometry));
        if (!status.ok()) return status;
        if (registered.empty()) return Status(StatusCode::Internal, "Auto registration is not finite.");
        field = std::move(registered);
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Auto registration ran out of memory.");
    }
}

bool FillGeneratedPullCells(cv::Mat& field, const cv::Mat& cells, const CancelCallback& cancel) {
    if (CancelRequested(cancel)) return false;
    const int n = field.rows;
    if (field.type() != CV_32FC2 || field.cols != n || !field.isContinuous() || cells.type() != CV_32FC1 ||
        cells.size() != field.size()) {
        return true;
    }
    if (n < 3) return true;

    std::vector<int> listed;
    for (int y = 1; y < n - 1; ++y) {
        const float* c = cells.ptr<float>(y);
        for (int x = 1; x < n - 1; ++x) {
            if (c[x] > kGeneratedCell) listed.push_back(y * n + x);
        }
    }
    cv::Vec2f* d = field.ptr<cv::Vec2f>();
    for (int sweep = 0; sweep < kFillSweeps; ++sweep) {
        if (sweep % kFillCancelInterval == 0 && CancelRequested(cancel)) return false;
        bool changed = false;
        for (const int i : listed) {
            const cv::Vec2f mean = (d[i - 1] + d[i + 1] + d[i - n] + d[i + n]) * 0.25f;
            changed = changed || mean[0] != d[i][0] || mean[1] != d[i][1];
            d[i] = mean;
        }
        if (!changed) break;
    }
    return true;
}

Status RegularizeAutomaticRegistration(const cv::Mat& edited, double softness, cv::Mat& registration) {
    // -0 passes the "< 0" test on purpose: it is a softness of zero.
    if (!IsGridImage(edited, CV_32FC3) || !IsGridImage(registration, CV_32FC2) || !std::isfinite(softness) ||
        softness < 0.0) {
        return Status(StatusCode::InvalidArgument,
                      "Auto's detail placement needs 512 x 512 images and a softness of at least zero.");
    }
    try {
        cv::Mat grey, dx, dy, magnitude;
        cv::cvtColor(edited, grey, cv::COLOR_RGB2GRAY);
        cv::Sobel(grey, dx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
        cv::Sobel(grey, dy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
        cv::magnitude(dx, dy, magnitude);
        if (softness > 0.0) {
            BandedGaussianBlur(magnitude, magnitude, softness, cv::BORDER_REPLICATE);
        }

        cv::Mat confidence(kGrid, kGrid, CV_32FC1);
        cv::Mat floored(kGrid, kGrid, CV_32FC1);
        cv::Mat weighted(kGrid, kGrid, CV_32FC2);
        ForRowBands(kGrid, 2, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float* m = magnitude.ptr<float>(y);
                const cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
                float* c = confidence.ptr<float>(y);
                float* f = floored.ptr<float>(y);
                cv::Vec2f* w = weighted.ptr<cv::Vec2f>(y);
                for (int x = 0; x < kGrid; ++x) {
                    c[x] = static_cast<float>(uhd_reprojection::GradedWeight(m[x], kConfidenceLow, kConfidenceHigh));
                    f[x] = c[x] + kPlacementFloor;
                    w[x] = r[x] * f[x];
                }
            }
        });
        cv::Mat numerator, denominator;
        BandedGaussianBlur(weighted, numerator, kPlacementSigma, cv::BORDER_REPLICATE);
        BandedGaussianBlur(floored, denominator, kPlacementSigma, cv::BORDER_REPLICATE);

        ForRowBands(kGrid, 2, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float* c = confidence.ptr<float>(y);
                const cv::Vec2f* nu = numerator.ptr<cv::Vec2f>(y);
                const float* de = denominator.ptr<float>(y);
                cv::Vec2f* r = registration.ptr<cv::Vec2f>(y);
                for (int x = 0; x < kGrid; ++x) r[x] = c[x] * r[x] + (1.0f - c[x]) * (nu[x] / de[x]);
            }
        });
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    }
}

Status RegularizeAutomaticCorrection(const cv::Mat& edited, double softness, const cv::Mat& reference,
                                     cv::Mat& registration) {
    if (!IsGridImage(reference, CV_32FC2) || !IsGridImage(registration, CV_32FC2)) {
        return Status(StatusCode::InvalidArgument,
                      "Auto's detail placement needs 512 x 512 images and a softness of at least zero.");
    }
    try {
        cv::Mat correction;
        cv::subtract(registration, reference, correction);
        const Status status = RegularizeAutomaticRegistration(edited, softness, correction);
        if (!status.ok()) return status;
        cv::add(reference, correction, registration);
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    }
}

}  // namespace velmora
