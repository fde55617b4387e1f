#include "detail/internal/SourceOnlyWarp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"

#include "detail/AutomaticMouthMapInternal.h"
#include "detail/FeatureFieldSolversInternal.h"
#include "detail/FeatureReferenceFittingInternal.h"
#include "detail/MouthFieldRepairInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyReferenceMapsInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace feature_geometry {
namespace {

// Bounds of an accepted feature field: a cell may shrink to a fifth and grow to four times its
// area, and a pixel step may stretch to 2.5 pixels.
constexpr double kSmallestDeterminant = 0.2;
constexpr double kLargestDeterminant = 4.0;
constexpr double kLongestEdge = 2.5;

// Whether a cell's warp keeps within those bounds.
bool CellBounded(const CellJacobian& jacobian) {
    for (const double length : jacobian.edgeLengths) {
        if (!(length <= kLongestEdge)) return false;
    }
    for (const double det : jacobian.determinants) {
        if (!(det >= kSmallestDeterminant && det <= kLargestDeterminant)) return false;
    }
    return true;
}

}  // namespace

cv::Mat PoseField(const cv::Matx23d& pose) {
    cv::Mat field(kGrid, kGrid, CV_32FC2);
    for (int y = 0; y < kGrid; ++y) {
        cv::Vec2f* row = field.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kGrid; ++x) {
            row[x] = cv::Vec2f(static_cast<float>(pose(0, 0) * x + pose(0, 1) * y + pose(0, 2)),
                               static_cast<float>(pose(1, 0) * x + pose(1, 1) * y + pose(1, 2)));
        }
    }
    return field;
}

MouthOpeningShare MouthOpening(const Region& region) {
    if (!region.weighted || !region.source.usable || !region.transported.usable) return {};
    const double transported = region.transported.opening;
    const double added = transported - region.source.opening;
    const double relative = Smoothstep(0.3, 0.6, added / std::max(1.0, transported), 0.0);
    const double absolute = Smoothstep(1.0, 2.0, added, 0.0);
    return {static_cast<float>(absolute * relative), static_cast<float>(relative)};
}

cv::Mat ApertureCoverage(const std::vector<cv::Point2f>& polygon) {
    cv::Mat coverage(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    if (polygon.size() < 3) return coverage;
    for (const cv::Point2f& p : polygon) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return coverage;
    }
    const cv::Rect box = cv::boundingRect(polygon);
    const cv::Rect rect = cv::Rect(box.x - 2, box.y - 2, box.width + 4, box.height + 4) & cv::Rect(0, 0, kGrid, kGrid);
    ForRowBands(rect.height, 4, [&](int begin, int end) {
        for (int y = rect.y + begin; y < rect.y + end; ++y) {
            float* row = coverage.ptr<float>(y);
            for (int x = rect.x; x < rect.x + rect.width; ++x) {
                row[x] = static_cast<float>(Smoothstep(-0.75, 0.75, PolygonSignedDistance(polygon, x, y), 0.0));
            }
        }
    });
    return coverage;
}

bool BoundedSamplingMap(const cv::Mat& field, const cv::Mat& weight, cv::Rect rect, double maxOffset,
                        const cv::Mat* reference) {
    CV_Assert(field.type() == CV_32FC2 && weight.type() == CV_32FC1 && weight.size() == field.size());
    const bool hasReference = reference != nullptr && !reference->empty();
    CV_Assert(!hasReference || (reference->type() == CV_32FC2 && reference->size() == field.size()));
    if (!uhd_source::FiniteMatrix(field)) return false;
    const int x0 = std::max(rect.x, 0), x1 = std::min(rect.x + rect.width, field.cols - 1);
    const int y0 = std::max(rect.y, 0), y1 = std::min(rect.y + rect.height, field.rows - 1);
    for (int y = y0; y < y1; ++y) {
        const float* wTop = weight.ptr<float>(y);
        const float* wBottom = weight.ptr<float>(y + 1);
        for (int x = x0; x < x1; ++x) {
            if (!(std::max({wTop[x], wTop[x + 1], wBottom[x], wBottom[x + 1]}) > 0.0f)) continue;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    cv::Vec2d offset = field.at<cv::Vec2f>(y + dy, x + dx);
                    if (hasReference) offset -= cv::Vec2d(reference->at<cv::Vec2f>(y + dy, x + dx));
                    if (cv::norm(offset) > maxOffset) return false;
                }
            }
            if (!CellBounded(CellJacobianAt(field, x, y))) return false;
        }
    }
    return true;
}

namespace {

constexpr int kRelaxIterations = 600;
constexpr int kRelaxCancelEvery = 8;
constexpr int kRelaxLastForcedIteration = 23;
constexpr double kRelaxOmega = 1.6;
constexpr double kRelaxTolerance = 1e-4;
constexpr double kConflictDistance = 1e-4;
constexpr double kGlobalOffset = 64.0;

cv::Rect Union(const cv::Rect& a, const cv::Rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a | b;
}

cv::Rect Grown(const cv::Rect& r, int by) {
    if (r.empty()) return {};
    const cv::Rect grown =
        cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by) & cv::Rect(0, 0, kGrid, kGrid);
    return grown.empty() ? cv::Rect() : grown;
}

cv::Mat ZeroField() { return cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f)); }
cv::Mat ZeroMap() { return cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f)); }

// The working state of one warp call.
struct WarpState {
    WarpState(const UhdFeatureGeometry& g, UhdFeaturePixelPolicy p, const CancelCallback& c)
        : geometry(g), policy(p), cancel(c) {}

    const UhdFeatureGeometry& geometry;
    UhdFeaturePixelPolicy policy;
    const CancelCallback& cancel;
    float fieldScale = 1.0f;
    bool holdStillMouth = false;    // FitAutomaticMouthMap's holdStill
    bool keepUncrossed = false;     // the caller asked for the mask less the outline crossings
    cv::Mat input;                  // the field the features are fitted on
    cv::Mat support;                // support of the features that keep generated pixels
    NarrowEyeSupports eyeSupports;  // the eyes' share of `support`, as far as it was built
    cv::Mat combined;
    cv::Mat trust;
    cv::Mat combinedWeight;
    cv::Mat automaticWeight;
    cv::Mat manualWeight;
    cv::Mat claimed;
    cv::Mat eyePose;  // empty until an accepted eye brings a pose field
    cv::Mat cap;
    cv::Mat generatedDelta;  // empty until the mouth produces one
    cv::Mat generatedMask;
    cv::Mat uncrossedMask;  // generatedMask less the automatic mouth's outline crossings
    std::vector<cv::Point> knownFolds;
    bool conflict = false;
    bool automaticAccepted = false;
    bool mouthReached = false;  // a weighted mouth region came to be fitted
    bool mouthAccepted = false;
    std::array<bool, 2> eyeDone{false, false};
    UhdSourceOnlyWarpDiagnostics diagnostics;
};

// One feature's masks, field and weight while it is decided.
struct FeatureFit {
    cv::Mat m, d, m2;
    cv::Rect r, r2;
    cv::Mat map;
    cv::Mat poseField;    // empty without a pose
    cv::Mat surfaceMask;  // automatic mouth only
    cv::Mat pinned, protect;
    cv::Mat interior;  // mouth only; may be empty
    double opening = 0.0;
    cv::Mat weight;
    cv::Rect u;
    cv::Mat generatedMask, generatedDelta;  // empty unless the feature hands pixels over
    cv::Mat uncrossedMask;                  // generatedMask less its outline crossings; empty: the same
    cv::Mat fitted;                         // warped features: where the map is the fit's reference
};

// The relaxation's share of the fitted reference at a pixel of support `w`, signed distance `d`
// and aperture distance `a` (null without an aperture): 1 where the map keeps the reference (inside
// the feature's outlines), 0 where only the neighbours and the input field decide.
double ReferenceShare(double w, double d, const float* a, double opening) {
    if (!(w > 0.0)) return 0.0;
    double t = Smoothstep(-2.0, 0.0, d, 0.0);
    if (a) t += (Smoothstep(-1.0, 0.0, *a, 0.0) - t) * opening;
    return t;
}

// Relaxes a fitted feature map towards the input field where the feature's support fades out,
// keeping the fitted reference inside the feature's outlines. False when cancelled.
bool RelaxFeatureMap(FeatureFit& fit, const cv::Mat& input, const cv::Mat& aperture, const CancelCallback& cancel) {
    const cv::Mat reference = fit.map.clone();
    const cv::Rect& r = fit.r;
    const bool hasAperture = !aperture.empty();
    fit.fitted = cv::Mat(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    for (int y = r.y; y < r.y + r.height; ++y) {
        const float* m = fit.m.ptr<float>(y);
        const float* d = fit.d.ptr<float>(y);
        const float* a = hasAperture ? aperture.ptr<float>(y) : nullptr;
        const cv::Vec2f* in = input.ptr<cv::Vec2f>(y);
        cv::Vec2f* out = fit.map.ptr<cv::Vec2f>(y);
        uint8_t* fitted = fit.fitted.ptr<uint8_t>(y);
        for (int x = r.x; x < r.x + r.width; ++x) {
            if (d[x] < 0.0f || m[x] <= 0.0f) out[x] = in[x];
            if (ReferenceShare(m[x], d[x], a ? a + x : nullptr, fit.opening) >= 1.0) fitted[x] = 255;
        }
    }
    const int y0 = std::max(r.y, 1), y1 = std::min(r.y + r.height, kGrid - 1);
    const int x0 = std::max(r.x, 1), x1 = std::min(r.x + r.width, kGrid - 1);
    for (int iteration = 0; iteration < kRelaxIterations; ++iteration) {
        if (iteration % kRelaxCancelEvery == 0 && CancelRequested(cancel)) return false;
        double largest = 0.0;
        for (int colour = 0; colour < 2; ++colour) {
            for (int y = y0; y < y1; ++y) {
                const float* m = fit.m.ptr<float>(y);
                const float* d = fit.d.ptr<float>(y);
                const float* a = hasAperture ? aperture.ptr<float>(y) : nullptr;
                const cv::Vec2f* ref = reference.ptr<cv::Vec2f>(y);
                const cv::Vec2f* in = input.ptr<cv::Vec2f>(y);
                const cv::Vec2f* above = fit.map.ptr<cv::Vec2f>(y - 1);
                const cv::Vec2f* below = fit.map.ptr<cv::Vec2f>(y + 1);
                cv::Vec2f* row = fit.map.ptr<cv::Vec2f>(y);
                const int first = x0 + (((x0 + y) & 1) != colour ? 1 : 0);
                for (int x = first; x < x1; x += 2) {
                    const double w = m[x];
                    if (!(w > 0.0)) continue;
                    const double t = ReferenceShare(w, d[x], a ? a + x : nullptr, fit.opening);
                    const cv::Vec2d old = row[x];
                    cv::Vec2d updated;
                    if (t >= 1.0) {
                        updated = ref[x];
                    } else {
                        const double k1 = 16.0 * t / std::max(1.0 - t, 0.0001);
                        const double k2 = 16.0 * (1.0 - w) / std::max(w, 0.0001);
                        const cv::Vec2d neighbours =
                            cv::Vec2d(row[x - 1]) + cv::Vec2d(row[x + 1]) + cv::Vec2d(above[x]) + cv::Vec2d(below[x]);
                        const cv::Vec2d target =
                            (neighbours + k1 * cv::Vec2d(ref[x]) + k2 * cv::Vec2d(in[x])) / (4.0 + k1 + k2);
                        updated = old + kRelaxOmega * (target - old);
                    }
                    largest = std::max(largest, cv::norm(updated - old));
                    row[x] = cv::Vec2f(static_cast<float>(updated[0]), static_cast<float>(updated[1]));
                }
            }
        }
        if (iteration > kRelaxLastForcedIteration && largest < kRelaxTolerance) break;
    }
    return true;
}

// The generated share of a warped (not automatic) mouth: where the fitted field expands,
// compresses or stretches cells, or carries lip pixels across the lip outline, scaled by how far
// the edit opens the mouth. Fills the feature's generated mask and delta and clears its weight
// where the mask is (nearly) full.
void MouthRisk(const Region& region, FeatureFit& fit) {
    cv::Mat risk = ZeroMap();
    const cv::Rect& u = fit.u;
    const int x0 = std::max(u.x, 0), x1 = std::min(u.x + u.width, kGrid - 1);
    const int y0 = std::max(u.y, 0), y1 = std::min(u.y + u.height, kGrid - 1);
    for (int y = y0; y < y1; ++y) {
        const float* wTop = fit.weight.ptr<float>(y);
        const float* wBottom = fit.weight.ptr<float>(y + 1);
        for (int x = x0; x < x1; ++x) {
            if (!(std::max({wTop[x], wTop[x + 1], wBottom[x], wBottom[x + 1]}) > 0.0f)) continue;
            const CellJacobian jacobian = CellJacobianAt(fit.map, x, y);
            double cell = 0.0;
            for (const double det : jacobian.determinants) {
                const double expansion = Smoothstep(2.5, 4.0, det, 0.0);
                const double compression = 1.0 - Smoothstep(0.4, 0.5, det, 0.0);
                cell = std::max({cell, expansion, compression});
            }
            for (const double length : jacobian.edgeLengths) {
                cell = std::max(cell, Smoothstep(2.0, 2.5, length, 0.0));
            }
            for (int dy = 0; dy < 2; ++dy) {
                float* row = risk.ptr<float>(y + dy);
                for (int dx = 0; dx < 2; ++dx) {
                    row[x + dx] = std::max(row[x + dx], static_cast<float>(cell));
                }
            }
        }
    }

    // Samples inside the photographed lips for pixels outside the transported lips, and the
    // reverse.
    const cv::Rect clipped = u & cv::Rect(0, 0, kGrid, kGrid);
    for (int y = clipped.y; y < clipped.y + clipped.height; ++y) {
        const float* w = fit.weight.ptr<float>(y);
        const cv::Vec2f* offsets = fit.map.ptr<cv::Vec2f>(y);
        float* row = risk.ptr<float>(y);
        for (int x = clipped.x; x < clipped.x + clipped.width; ++x) {
            if (!(w[x] > 0.0f)) continue;
            const double dS =
                PolygonSignedDistance(region.source.outline, x + offsets[x][0], y + static_cast<double>(offsets[x][1]));
            const double dT = PolygonSignedDistance(region.transported.outline, x, y);
            const double r1 = Smoothstep(0.0, 1.5, dS, 0.0) * (1.0 - Smoothstep(-1.5, 0.0, dT, 0.0));
            const double r2 = (1.0 - Smoothstep(-1.5, 0.0, dS, 0.0)) * Smoothstep(0.0, 1.5, dT, 0.0);
            row[x] = std::max({row[x], static_cast<float>(r1), static_cast<float>(r2)});
        }
    }

    cv::Mat blurred;
    cv::GaussianBlur(risk, blurred, cv::Size(0, 0), 0.75, 0.75, cv::BORDER_REFLECT_101);
    cv::max(risk, blurred, risk);
    risk *= fit.opening;

    fit.generatedDelta = ZeroMap();
    fit.generatedMask = cv::Mat(kGrid, kGrid, CV_32FC1);
    for (int y = 0; y < kGrid; ++y) {
        const float* interior = fit.interior.ptr<float>(y);
        const float* r = risk.ptr<float>(y);
        float* delta = fit.generatedDelta.ptr<float>(y);
        float* mask = fit.generatedMask.ptr<float>(y);
        for (int x = 0; x < kGrid; ++x) {
            if (interior[x] < 1.0f && interior[x] < r[x]) {
                delta[x] = (r[x] - interior[x]) / (1.0f - interior[x]);
            }
            mask[x] = std::max(interior[x], r[x]);
        }
    }
    fit.weight.setTo(0.0f, fit.generatedMask >= 0.999f);
}

// The cells of a warped eye's fading support that fold, squeeze or stretch beyond the bounds
// while none of their corners takes the fitted reference: there the relaxation follows the motion
// around the eye, which over a lid that rises or falls is the skin's own fold or an undecided
// match on flat skin, not the eye's fit. They are handed to the generated face (their weight
// cleared, a generated share softened over a pixel) so that the eye itself stays carried; a
// fold where the fit enters the field still rejects the eye.
void HandFadeFoldsToGenerated(FeatureFit& fit) {
    cv::Mat folds = ZeroMap();
    const cv::Rect& u = fit.u;
    const int x0 = std::max(u.x, 0), x1 = std::min(u.x + u.width, kGrid - 1);
    const int y0 = std::max(u.y, 0), y1 = std::min(u.y + u.height, kGrid - 1);
    bool any = false;
    for (int y = y0; y < y1; ++y) {
        const float* wTop = fit.weight.ptr<float>(y);
        const float* wBottom = fit.weight.ptr<float>(y + 1);
        const uint8_t* fTop = fit.fitted.ptr<uint8_t>(y);
        const uint8_t* fBottom = fit.fitted.ptr<uint8_t>(y + 1);
        for (int x = x0; x < x1; ++x) {
            if (!(std::max({wTop[x], wTop[x + 1], wBottom[x], wBottom[x + 1]}) > 0.0f)) continue;
            if ((fTop[x] | fTop[x + 1] | fBottom[x] | fBottom[x + 1]) != 0) continue;
            if (CellBounded(CellJacobianAt(fit.map, x, y))) continue;
            folds(cv::Rect(x, y, 2, 2)).setTo(1.0f);
            any = true;
        }
    }
    if (!any) return;
    cv::Mat share;
    cv::GaussianBlur(folds, share, cv::Size(0, 0), 0.75, 0.75, cv::BORDER_REFLECT_101);
    cv::max(folds, share, share);
    fit.weight = fit.weight.mul(1.0 - share);
    fit.weight.setTo(0.0f, folds > 0.0f);
    fit.generatedDelta = share.clone();
    fit.generatedMask = std::move(share);
}

// Where the automatic mouth's field may not carry the photograph across the face's outline: a read
// that lies kOutlineMissBegins deeper into the face, or further out of it, than its pixel begins to
// be handed to the generated face, and kOutlineMissWhole hands it whole. Reads are compared within
// a few outline widths of the edge only.
constexpr double kOutlineWidth = 3.0;
constexpr double kOutlineReach = 4.0 * kOutlineWidth;
// Grid pixels: the outline's landmarks lie on the face's edge within about a pixel.
constexpr double kOutlineMissBegins = 1.0;
constexpr double kOutlineMissWhole = 2.0;
// The landmarks trace the jaw from temple to temple; past its ends the line goes on along its last
// stretch for this share of the distance between them.
constexpr float kJawContinued = 0.3f;

// How much further onto the photographed lips than the pixel lies off the edited ones a read may
// land before the mouth's field begins to give the pixel up, and gives it up whole (grid pixels);
// and how far outside the photographed lips' landmarks a read still counts as one on the lips
// whole, and at all: the landmarks lie on the lips' edge within about a pixel (at a square mouth end
// 1 to 1.3 grid pixels inside it), and the edge is soft for a fraction of a pixel more.
constexpr double kLipMissBegins = 1.0;
constexpr double kLipMissWhole = 2.0;
constexpr double kLipLandmarkMiss = 1.0;
constexpr int kLipColourReach = 2;

}  // namespace

std::vector<cv::Point2f> ExtendedJawLine(const std::vector<cv::Point2f>& jaw) {
    if (jaw.size() < 3) return {};
    const float reach = kJawContinued * static_cast<float>(cv::norm(jaw.back() - jaw.front()));
    const auto beyond = [reach](const cv::Point2f& end, const cv::Point2f& inner) {
        const cv::Point2f along = end - inner;
        const float length = std::hypot(along.x, along.y);
        return length > 0.0f ? end + along * (reach / length) : end;
    };
    std::vector<cv::Point2f> line;
    line.reserve(jaw.size() + 2);
    line.push_back(beyond(jaw.front(), jaw[2]));
    line.insert(line.end(), jaw.begin(), jaw.end());
    line.push_back(beyond(jaw.back(), jaw[jaw.size() - 3]));
    return line;
}

double JawLineDistance(const std::vector<cv::Point2f>& line, double x, double y) {
    if (line.size() < 3) return std::numeric_limits<double>::quiet_NaN();
    const auto segment = [x, y](const cv::Point2f& a, const cv::Point2f& b) {
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double length = dx * dx + dy * dy;
        const double t = length > 0.0 ? std::clamp(((x - a.x) * dx + (y - a.y) * dy) / length, 0.0, 1.0) : 0.0;
        return std::hypot(x - a.x - t * dx, y - a.y - t * dy);
    };
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i + 1 < line.size(); ++i) nearest = std::min(nearest, segment(line[i], line[i + 1]));
    if (!(nearest <= segment(line.back(), line.front()))) return std::numeric_limits<double>::quiet_NaN();
    const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
    return cv::pointPolygonTest(line, p, false) >= 0.0 ? nearest : -nearest;
}

double OutlineCrossing(double there, double read) {
    const auto missed = [](double miss) { return Smoothstep(kOutlineMissBegins, kOutlineMissWhole, miss, 0.0); };
    if (!std::isfinite(there)) {
        // Beyond the edited outline's ends nothing tells skin from plate at the pixel: a read of the
        // plate beside the photographed outline keeps none of it.
        return std::isfinite(read) && std::abs(read) <= kOutlineReach ? missed(-read) : 0.0;
    }
    if (std::abs(there) > kOutlineReach) return 0.0;
    // Read beyond the photographed outline's ends: a pixel the edit leaves on the plate keeps none.
    if (!std::isfinite(read)) return missed(-there);
    const double deeper = read - there;
    return there < 0.0 ? missed(deeper) * Smoothstep(-kOutlineWidth, 0.0, read, 0.0)
                       : missed(-deeper) * (1.0 - Smoothstep(0.0, kOutlineWidth, read, 0.0));
}

double PlateReadOnPlate(double there, double read) {
    if (!(there < 0.0) || !(read < 0.0)) return 0.0;
    return Smoothstep(kOutlineMissBegins, kOutlineMissWhole, std::min(-there, -read), 0.0);
}

double LipReadOntoSkin(double there, double read) {
    if (!(there < 0.0) || !std::isfinite(read)) return 0.0;
    return Smoothstep(kLipMissBegins, kLipMissWhole, read - there, 0.0) *
           Smoothstep(-static_cast<double>(kLipColourReach), -kLipLandmarkMiss, read, 0.0);
}

namespace {

// The share of each pixel of the automatic mouth's support that its field carries across the
// face's outline (OutlineCrossing), spread as folds are spread when they are handed over. Beside a
// jaw an edit turns and slides along itself the field between the outline's landmarks squeezes the
// plate onto the photographed edge: under the three turns at once the photograph's skin was drawn
// up to 6 grid pixels out over the plate and the plate a few pixels into the face. With
// `plateStays` the plate the field reads as plate goes over too (PlateReadOnPlate): the automatic
// mouth's support reaches 6 pixels past the jaw, and the photographed mouth, carried into the
// picture, would read the background there where its field puts it, a fraction of a pixel off
// under any mouth edit: the plate's grain beside the jaw moved (under Eee 15 at 1920 x 1080 279
// pixels of it by more than 8 levels) where the edit leaves the background. The start's mouth,
// which the flow refines, keeps it.
// The share `share`(x, y, read x, read y) gives each pixel of a feature's support within its union
// rectangle (512 x 512 CV_32FC1, 0 elsewhere); the read is where the pixel samples the photograph.
template <typename Share>
cv::Mat ShareOfSupportedReads(const FeatureFit& fit, const Share& share) {
    cv::Mat shares(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    const cv::Rect u = fit.u & cv::Rect(0, 0, kGrid, kGrid);
    ForRowBands(u.height, 4, [&](int begin, int end) {
        for (int y = u.y + begin; y < u.y + end; ++y) {
            const cv::Vec2f* f = fit.map.ptr<cv::Vec2f>(y);
            const float* own = fit.m2.ptr<float>(y);
            const float* w = fit.weight.ptr<float>(y);
            float* out = shares.ptr<float>(y);
            for (int x = u.x; x < u.x + u.width; ++x) {
                if (!(own[x] > 0.0f) && !(w[x] > 0.0f)) continue;
                out[x] = static_cast<float>(share(x, y, x + f[x][0], y + f[x][1]));
            }
        }
    });
    return shares;
}

cv::Mat OutlineCrossings(const UhdFeatureGeometry& geometry, const FeatureFit& fit, bool plateStays) {
    if (!HasCheekGeometry(geometry)) return cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    const std::vector<cv::Point2f> edited = ExtendedJawLine(TransportedFaceContour(geometry));
    if (edited.empty()) return cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    const std::vector<cv::Point2f> photographed = ExtendedJawLine(FaceContour(geometry.source));
    cv::Mat across = ShareOfSupportedReads(fit, [&](int x, int y, float rx, float ry) {
        // Most of the support lies deep in the face, where no read is compared.
        const double there = JawLineDistance(edited, x, y);
        const bool nearTheOutline = std::abs(there) <= kOutlineReach;
        if (!nearTheOutline && !(plateStays && there < 0.0)) return 0.0;
        const double read = JawLineDistance(photographed, rx, ry);
        const double crossing = nearTheOutline ? OutlineCrossing(there, read) : 0.0;
        return plateStays ? std::max(crossing, PlateReadOnPlate(there, read)) : crossing;
    });
    if (cv::countNonZero(across) > 0) SpreadHandedShare(across);
    return across;
}

// Hands the outline crossings `across` to the generated face: the fit's weight goes by their share
// and its generated delta and mask take them; the mask as it was before them is kept as the mask
// less the crossings. Nothing changes when no pixel crosses.
void HandOverCrossings(FeatureFit& fit, const cv::Mat& across) {
    if (cv::countNonZero(across) == 0) return;
    fit.weight = fit.weight.mul(1.0f - across);
    if (fit.generatedDelta.empty()) fit.generatedDelta = ZeroMap();
    if (fit.generatedMask.empty()) fit.generatedMask = ZeroMap();
    fit.uncrossedMask = fit.generatedMask.clone();
    cv::max(fit.generatedDelta, across, fit.generatedDelta);
    cv::max(fit.generatedMask, across, fit.generatedMask);
}

// The share of each mouth pixel whose read lands on a photographed eye (1 - the clip's keep there):
// beside an eye a turned head moves, the cheek field can carry a pixel onto the photographed eye
// and would paste that eye's corner on the cheek.
cv::Mat PhotographedEyeReads(const CheekSupportClip& clip, const FeatureFit& fit) {
    return ShareOfSupportedReads(
        fit, [&](int, int, float rx, float ry) { return 1.0 - clip.KeepAtRead(cv::Point2f(rx, ry)); });
}

// The share of each mouth pixel outside the edited lips whose read lands on the photographed lips
// (LipReadOntoSkin). The lip surfaces carry the edited lips onto the photographed ones exactly, so
// such a read is a second copy of a lip pixel: the fold's other sheet. Beside a mouth end the edit
// moves further than the face's motion around it (under the three turns at once 10 grid pixels
// further at 1920 x 1080), the fill between the surfaces and the cheeks squeezes the skin there to a
// fold; the fold's own cells went to the generated face, but the sheet around them still read the
// photographed lip's end, and it came out as a wedge of lip colour on the skin beside the mouth.
cv::Mat PhotographedLipReads(const Region& region, const FeatureFit& fit) {
    const std::vector<cv::Point2f>& edited = region.transported.outline;
    const std::vector<cv::Point2f>& photographed = region.source.outline;
    if (edited.size() < 3 || photographed.size() < 3) return cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    // The photographed lips' box, as far wider each side as their colour reaches.
    const cv::Rect lips = cv::boundingRect(photographed);
    const cv::Rect reach(lips.x - kLipColourReach, lips.y - kLipColourReach, lips.width + 2 * kLipColourReach,
                         lips.height + 2 * kLipColourReach);
    return ShareOfSupportedReads(fit, [&](int x, int y, float rx, float ry) {
        if (!(rx >= reach.x && ry >= reach.y && rx <= reach.x + reach.width && ry <= reach.y + reach.height)) {
            return 0.0;
        }
        const double there = PolygonSignedDistance(edited, x, y);
        if (there >= 0.0) return 0.0;
        return LipReadOntoSkin(there, PolygonSignedDistance(photographed, rx, ry));
    });
}

// Inspects the automatic mouth field, repairs its folds and hands what cannot be repaired to the
// generated face. Always accepts the feature unless cancelled.
Status AutomaticMouthQualityCheck(WarpState& state, const Region& region, const CheekSupportClip& clip,
                                  FeatureFit& fit) {
    cv::Mat generated = fit.interior.empty() ? ZeroMap() : fit.interior.clone();
    const double reach = -0.6 * region.source.width;
    const cv::Mat lips = fit.d >= reach;
    cv::Mat opening;
    cv::dilate(ApertureCoverage(region.transported.inner) > 0.0f, opening,
               cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    cv::Mat lipBand = lips.clone();
    lipBand.setTo(0, opening);

    AutomaticMouthQuality quality =
        InspectAutomaticMouthMap(fit.map, fit.weight, generated, state.combined, fit.u, lipBand);
    UhdSourceOnlyWarpDiagnostics& diagnostics = state.diagnostics;
    if (!quality.folds.empty()) {
        const bool repaired = RepairAutomaticMouthMap(fit.map, fit.weight, generated, state.combined, fit.u,
                                                      fit.surfaceMask, fit.pinned, fit.protect, lipBand, quality,
                                                      diagnostics.automaticMouthGeneratedCells, state.cancel);
        if (CancelRequested(state.cancel)) return Cancelled();
        if (!repaired) {
            // A few folds away from the lips are tolerated; the rest is generated.
            if (!ResidualFoldsAcceptable(quality, lips)) {
                diagnostics.automaticMouthGeneratedCells += HandFoldsToGenerated(quality.folds, generated);
            }
            state.knownFolds = quality.folds;
        }
    }
    diagnostics.automaticMouthDistortion = quality.distortion;
    // What the field carries across the face's outline is generated too, and the mouth's own
    // share there goes with it. The mask is also kept without it: a crossing says only that this
    // field may not read the pixel, not that the photograph cannot show it. A read on a
    // photographed eye says the same and hands over the mouth's share alone: the pixel is made as
    // the default mode makes it, the mouth's start and the detail's refusals are left as they are.
    // So does skin that reads the photographed lips: the fold the repair left beside it is the
    // mouth's field's alone. The mouth the pass carries into the picture leaves the plate beyond
    // the jaw to the detail, which reads it in place; the start's leaves it to the flow.
    const cv::Mat across = OutlineCrossings(state.geometry, fit, state.holdStillMouth);
    cv::Mat misread = PhotographedEyeReads(clip, fit);
    cv::max(misread, PhotographedLipReads(region, fit), misread);
    const bool handsAcross = cv::countNonZero(across) > 0;
    const bool misreads = cv::countNonZero(misread) > 0;
    if (cv::countNonZero(generated) > 0 || handsAcross || misreads) {
        fit.weight.setTo(0.0f, generated >= 0.999f);
        fit.generatedDelta = generated.clone();
        fit.generatedMask = generated;
        HandOverCrossings(fit, across);
        if (misreads) {
            fit.weight = fit.weight.mul(1.0f - misread);
            cv::max(fit.generatedDelta, misread, fit.generatedDelta);
        }
    }
    return Status::Success();
}

// Writes an accepted feature's field and trust into the combined maps.
void WriteBack(WarpState& state, int k, const Region& region, bool automatic, const FeatureFit& fit) {
    const cv::Mat photographed = ApertureCoverage(region.source.inner);
    const int first = k == kMouthFeature ? 84 : 24 * k;
    std::vector<cv::Point2f> transported;
    transported.reserve(24);
    for (int i = first; i < first + 24; ++i) {
        const size_t j = static_cast<size_t>(i);
        transported.emplace_back(
            static_cast<float>(state.geometry.source[j].x + state.geometry.edited[j].x - state.geometry.neutral[j].x),
            static_cast<float>(state.geometry.source[j].y + state.geometry.edited[j].y - state.geometry.neutral[j].y));
    }
    const cv::Mat generated = ApertureCoverage(transported);
    const bool eye = k < kMouthFeature;
    const bool unchanged =
        eye || (region.edited.opening - region.neutral.opening) <= std::max(0.4 * region.source.opening, 2.0);
    const float weight = region.weight;

    const cv::Rect u = fit.u & cv::Rect(0, 0, kGrid, kGrid);
    for (int y = u.y; y < u.y + u.height; ++y) {
        const float* w = fit.weight.ptr<float>(y);
        const float* total = state.combinedWeight.ptr<float>(y);
        const float* d = fit.d.ptr<float>(y);
        const float* gen = generated.ptr<float>(y);
        const float* unselected = state.support.ptr<float>(y);
        const cv::Vec2f* map = fit.map.ptr<cv::Vec2f>(y);
        cv::Vec2f* combined = state.combined.ptr<cv::Vec2f>(y);
        float* trust = state.trust.ptr<float>(y);
        uint8_t* claimed = state.claimed.ptr<uint8_t>(y);
        for (int x = u.x; x < u.x + u.width; ++x) {
            if (!(w[x] > 0.0f || total[x] <= 0.0f)) continue;
            if (claimed[x] != 0 && cv::norm(cv::Vec2d(map[x]) - cv::Vec2d(combined[x])) > kConflictDistance) {
                state.conflict = true;
            }
            combined[x] = map[x];
            const double qx = x + static_cast<double>(map[x][0]);
            const double qy = y + static_cast<double>(map[x][1]);
            double v = OnGrid(qx, qy) ? 1.0 : 0.0;
            if (!automatic && !eye && !unchanged) v *= 1.0 - gen[x] * (1.0 - fit.opening);
            if (eye && v > 0.0) {
                const float covered =
                    uhd_reprojection::Bilinear<1>(photographed, static_cast<float>(qx), static_cast<float>(qy))[0];
                v *= 1.0 - std::abs(static_cast<double>(gen[x]) - covered);
            }
            double value;
            if (automatic) {
                value = unselected[x] < 1.0f ? v : 0.0;
            } else {
                value = weight >= 1.0f ? v : weight * v;
            }
            trust[x] = static_cast<float>(value);
            if (d[x] >= 0.0f) claimed[x] = 255;
        }
    }
    if (weight < 1.0f) {
        for (int y = u.y; y < u.y + u.height; ++y) {
            float* cap = state.cap.ptr<float>(y);
            for (int x = u.x; x < u.x + u.width; ++x) cap[x] = std::min(cap[x], weight);
        }
    }
}

// Fits, checks and (when accepted) writes back feature k. Passing a feature over is success.
Status ProcessFeature(WarpState& state, int k) {
    UhdSourceOnlyWarpDiagnostics& diagnostics = state.diagnostics;
    ++diagnostics.selectedFeatures;
    if (CancelRequested(state.cancel)) return Cancelled();

    Region region;
    Status status = SourceOnlyRegionGeometry(state.geometry, k, region);
    if (!status.ok()) return status;
    if (region.source.reliability < 1.0f) ++diagnostics.unreliableSourceRegions;
    diagnostics.regionWeight[static_cast<size_t>(k)] = region.weight;
    const auto outcome = [&](UhdSourceOnlyEyeOutcome o) {
        if (k < kMouthFeature) diagnostics.eyeOutcome[static_cast<size_t>(k)] = static_cast<int32_t>(o);
    };
    if (!region.weighted) {
        outcome(UhdSourceOnlyEyeOutcome::NotWeighted);
        return Status::Success();
    }
    if (k == kMouthFeature) state.mouthReached = true;

    const bool automatic = state.policy.mouth == 0 && k == kMouthFeature;
    const bool cheek = automatic && HasCheekGeometry(state.geometry);
    FeatureFit fit;
    {
        SourceOnlyMaskPlanes transportedOnly;
        SourceOnlyMaskPlanes all;
        SourceOnlyMaskPair(region, false, cheek, transportedOnly, all);
        fit.m = std::move(transportedOnly.support);
        fit.d = std::move(transportedOnly.distance);
        fit.r = transportedOnly.rect;
        fit.m2 = std::move(all.support);
        fit.r2 = all.rect;
    }
    CheekSupportClip clip(state.geometry, k, state.policy, &state.eyeSupports);
    clip.Apply(fit.m, true);
    clip.Apply(fit.m2, false);
    const cv::Mat keep = 1.0 - state.support;
    fit.m = fit.m.mul(keep);
    fit.m2 = fit.m2.mul(keep);
    if (automatic) fit.r = Grown(Union(fit.r, fit.r2), 12);

    // A source-only feature whose outline overlaps a feature that keeps generated pixels stays
    // generated.
    for (int y = fit.r.y; y < fit.r.y + fit.r.height; ++y) {
        const float* d = fit.d.ptr<float>(y);
        const float* s = state.support.ptr<float>(y);
        for (int x = fit.r.x; x < fit.r.x + fit.r.width; ++x) {
            if (d[x] >= 0.0f && s[x] > 0.001f) {
                outcome(UhdSourceOnlyEyeOutcome::BesideGenerated);
                return Status::Success();
            }
        }
    }

    bool fitted;
    if (automatic) {
        fit.pinned = fit.m <= 0.0f;
        fit.protect = state.support > 0.0f;
        fitted = FitAutomaticMouthMap(state.geometry, region, fit.r, state.combined, fit.pinned, fit.protect, fit.map,
                                      &fit.surfaceMask, state.cancel, state.holdStillMouth);
    } else {
        cv::Matx23d pose = cv::Matx23d::zeros();
        fitted =
            FitFeatureReference(state.geometry, k, region, fit.r, state.input, fit.map, state.cancel, false, &pose);
        if (fitted && pose != cv::Matx23d::zeros()) fit.poseField = PoseField(pose);
    }
    if (!fitted) {
        if (CancelRequested(state.cancel)) return Cancelled();
        outcome(UhdSourceOnlyEyeOutcome::NotFitted);
        return Status::Success();
    }

    cv::Mat aperture;
    if (k == kMouthFeature) {
        fit.interior = MouthInterior(state.geometry, region, state.fieldScale, automatic);
        fit.opening = MouthOpening(region).combined;
        if (fit.opening > 0.0 && !automatic) {
            aperture = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(kOutsideDistance));
            for (int y = fit.r.y; y < fit.r.y + fit.r.height; ++y) {
                float* row = aperture.ptr<float>(y);
                for (int x = fit.r.x; x < fit.r.x + fit.r.width; ++x) {
                    row[x] = static_cast<float>(PolygonSignedDistance(region.transported.outline, x, y));
                }
            }
        }
    }
    if (!automatic && !RelaxFeatureMap(fit, state.input, aperture, state.cancel)) {
        return Cancelled();
    }

    cv::Mat own = fit.m.clone();
    if (automatic) clip.Apply(own, false);
    cv::max(own, fit.m2, fit.weight);
    fit.u = Union(fit.r, fit.r2);

    if (!automatic && k == kMouthFeature && !fit.interior.empty()) MouthRisk(region, fit);
    // A warped mouth's support reaches past the jaw as the automatic one's does, and what its field
    // carries across the face's outline goes to the generated face the same way: under a turn the
    // field near the jaw follows the mouth, not the jaw, and would keep the photographed jaw where
    // the edit has moved it (Yaw 15, a crescent of skin 5 frame pixels wide over the plate). It
    // keeps the plate it reads as plate: handed over, its chin under Eee 15 and Smile 1 went
    // further from the full-resolution edit (0.23 to 0.28 and 1.12 to 1.17 at 1920 x 1080).
    if (!automatic && k == kMouthFeature) HandOverCrossings(fit, OutlineCrossings(state.geometry, fit, false));
    if (k < kMouthFeature) HandFadeFoldsToGenerated(fit);

    bool accepted = true;
    if (automatic) {
        status = AutomaticMouthQualityCheck(state, region, clip, fit);
        if (!status.ok()) return status;
    } else {
        const double limit = std::min(0.65 * region.source.width, 64.0);
        accepted =
            BoundedSamplingMap(fit.map, fit.weight, fit.u, limit, fit.poseField.empty() ? nullptr : &fit.poseField);
    }
    if (!accepted) {
        outcome(UhdSourceOnlyEyeOutcome::OutOfBounds);
        return Status::Success();
    }
    outcome(UhdSourceOnlyEyeOutcome::Carried);

    cv::max(state.combinedWeight, fit.weight, state.combinedWeight);
    ++diagnostics.guidedRegions;
    if (k == kMouthFeature) state.mouthAccepted = true;
    if (automatic) {
        cv::max(state.automaticWeight, fit.weight, state.automaticWeight);
        state.automaticAccepted = true;
    } else {
        cv::max(state.manualWeight, fit.weight, state.manualWeight);
        if (k < kMouthFeature) {
            state.eyeDone[static_cast<size_t>(k)] = true;
            if (!fit.poseField.empty()) {
                if (state.eyePose.empty()) state.eyePose = ZeroField();
                cv::Mat reach;
                cv::dilate(fit.weight > 0.0f, reach, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
                fit.poseField.copyTo(state.eyePose, reach);
            }
        }
    }
    if (!fit.generatedDelta.empty()) {
        if (state.generatedDelta.empty()) state.generatedDelta = ZeroMap();
        if (state.generatedMask.empty()) state.generatedMask = ZeroMap();
        cv::max(state.generatedDelta, fit.generatedDelta, state.generatedDelta);
        cv::max(state.generatedMask, fit.generatedMask, state.generatedMask);
        if (state.keepUncrossed) {
            if (state.uncrossedMask.empty()) state.uncrossedMask = ZeroMap();
            cv::max(state.uncrossedMask, fit.uncrossedMask.empty() ? fit.generatedMask : fit.uncrossedMask,
                    state.uncrossedMask);
        }
    }
    WriteBack(state, k, region, automatic, fit);
    return Status::Success();
}

// Whether the combined field as a whole may stand: no conflicting feature offsets, the warped
// features within their bounds and no new fold in the automatic mouth.
bool CombinedFieldStands(const WarpState& state) {
    if (state.conflict) return false;
    if (!BoundedSamplingMap(state.combined, state.manualWeight, cv::Rect(0, 0, kGrid, kGrid), kGlobalOffset,
                            state.eyePose.empty() ? nullptr : &state.eyePose)) {
        return false;
    }
    if (!state.automaticAccepted) return true;
    const AutomaticMouthQuality quality =
        InspectAutomaticMouthMap(state.combined, state.automaticWeight, state.generatedMask, state.input,
                                 cv::Rect(0, 0, kGrid, kGrid), cv::Mat());
    for (const cv::Point& fold : quality.folds) {
        if (std::find(state.knownFolds.begin(), state.knownFolds.end(), fold) == state.knownFolds.end()) {
            return false;
        }
    }
    return true;
}

// Fills an eye whose own field was not accepted with a harmonic fill of the field around it,
// provided that fill is close to an affine motion.
Status CarryEyeBoundary(WarpState& state, int k) {
    Region region;
    Status status = SourceOnlyRegionGeometry(state.geometry, k, region);
    if (!status.ok()) return status;
    if (!region.weighted) return Status::Success();

    cv::Mat m, d, m2, d2;
    cv::Rect r, r2;
    SourceOnlyMasks(region, m, d, r, false, false, false);
    SourceOnlyMasks(region, m2, d2, r2, true, false, false);
    m = m.mul(1.0 - state.support);
    const cv::Rect area = Union(r, r2);
    const cv::Rect box = Grown(area, 2);
    if (box.width <= 2 || box.height <= 2) return Status::Success();

    cv::Mat patch = state.input(box).clone();
    cv::Mat freeMask(box.size(), CV_8UC1, cv::Scalar(0));
    const double reach = -std::clamp(0.08 * region.source.width, 3.0, 64.0);
    for (int row = 1; row < box.height - 1; ++row) {
        const float* distance = d2.ptr<float>(box.y + row) + box.x;
        uint8_t* free = freeMask.ptr<uint8_t>(row);
        for (int col = 1; col < box.width - 1; ++col) {
            if (distance[col] >= reach) free[col] = 255;
        }
    }
    if (!SolveHarmonic(patch, freeMask, state.cancel)) return Cancelled();

    // Least-squares affine fit offset = A (column, row, 1) over the free pixels.
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Matx<double, 3, 2> rhs = cv::Matx<double, 3, 2>::zeros();
    int freeCount = 0;
    for (int row = 0; row < box.height; ++row) {
        const uint8_t* free = freeMask.ptr<uint8_t>(row);
        const cv::Vec2f* value = patch.ptr<cv::Vec2f>(row);
        for (int col = 0; col < box.width; ++col) {
            if (free[col] == 0) continue;
            const cv::Vec3d b(col, row, 1.0);
            normal += b * b.t();
            for (int i = 0; i < 3; ++i) {
                rhs(i, 0) += b[i] * value[col][0];
                rhs(i, 1) += b[i] * value[col][1];
            }
            ++freeCount;
        }
    }
    double residual = std::numeric_limits<double>::infinity();
    cv::Mat solution;
    if (freeCount > 0 && cv::solve(cv::Mat(normal), cv::Mat(rhs), solution, cv::DECOMP_SVD) &&
        uhd_source::FiniteMatrix(solution)) {
        residual = 0.0;
        for (int row = 0; row < box.height; ++row) {
            const uint8_t* free = freeMask.ptr<uint8_t>(row);
            const cv::Vec2f* value = patch.ptr<cv::Vec2f>(row);
            for (int col = 0; col < box.width; ++col) {
                if (free[col] == 0) continue;
                const double fx =
                    solution.at<double>(0, 0) * col + solution.at<double>(1, 0) * row + solution.at<double>(2, 0);
                const double fy =
                    solution.at<double>(0, 1) * col + solution.at<double>(1, 1) * row + solution.at<double>(2, 1);
                residual = std::max(residual, std::hypot(value[col][0] - fx, value[col][1] - fy));
            }
        }
    }
    if (!(residual <= 0.1 * region.source.width)) return Status::Success();

    bool written = false;
    for (int y = area.y; y < area.y + area.height; ++y) {
        const float* own = m.ptr<float>(y);
        const float* total = state.combinedWeight.ptr<float>(y);
        const cv::Vec2f* filled = patch.ptr<cv::Vec2f>(y - box.y);
        cv::Vec2f* combined = state.combined.ptr<cv::Vec2f>(y);
        float* trust = state.trust.ptr<float>(y);
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (!(own[x] > 0.0f && total[x] <= 0.0f)) continue;
            const cv::Vec2f value = filled[x - box.x];
            combined[x] = value;
            trust[x] = OnGrid(x + static_cast<double>(value[0]), y + static_cast<double>(value[1])) ? 1.0f : 0.0f;
            written = true;
        }
    }
    if (written) {
        ++state.diagnostics.boundaryCarriedRegions;
        state.diagnostics.eyeOutcome[static_cast<size_t>(k)] =
            static_cast<int32_t>(UhdSourceOnlyEyeOutcome::BoundaryCarried);
    }
    return Status::Success();
}

Status RunWarp(WarpState& state) {
    Status status =
        UnselectedFeatureSupport(state.geometry, state.policy, state.support, state.cancel, &state.eyeSupports);
    if (!status.ok()) return status;
    state.combined = state.input.clone();
    state.trust = ZeroMap();
    state.combinedWeight = ZeroMap();
    state.automaticWeight = ZeroMap();
    state.manualWeight = ZeroMap();
    state.claimed = cv::Mat(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    state.cap = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(1.0f));

    // Features in the order 0, 1, 2: an earlier feature's claimed pixels decide its conflicts
    // with a later one.
    for (int k = 0; k < kFeatureCount; ++k) {
        if (!SourceOnlyFeatureSelected(state.policy, k)) continue;
        status = ProcessFeature(state, k);
        if (!status.ok()) return status;
    }
    if (CancelRequested(state.cancel)) return Cancelled();

    UhdSourceOnlyWarpDiagnostics& diagnostics = state.diagnostics;
    if (diagnostics.guidedRegions > 0 && !CombinedFieldStands(state)) {
        state.combined = state.input.clone();
        state.trust.setTo(0.0f);
        state.combinedWeight.setTo(0.0f);
        diagnostics.guidedRegions = 0;
        for (size_t e = 0; e < state.eyeDone.size(); ++e) {
            if (state.eyeDone[e]) diagnostics.eyeOutcome[e] = static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Withdrawn);
        }
        state.eyeDone = {false, false};
        state.automaticAccepted = false;
        state.mouthAccepted = false;
    }
    if (state.policy.eyes == 1) {
        for (int k = 0; k < kMouthFeature; ++k) {
            if (state.eyeDone[static_cast<size_t>(k)]) continue;
            status = CarryEyeBoundary(state, k);
            if (!status.ok()) return status;
        }
    }
    diagnostics.automaticMouthFallback = state.policy.mouth == 0 && !state.automaticAccepted ? 1 : 0;
    // A photographed mouth that no field carries into the edited pose would stay where the
    // photograph has it, beside the generated face's moved one: it is handed to the generated face.
    if (state.policy.mouth == 1 && state.mouthReached && !state.mouthAccepted) {
        diagnostics.automaticMouthFallback = kUncarriedMouthFallback;
    }
    diagnostics.rejectedRegions = diagnostics.selectedFeatures - diagnostics.guidedRegions;
    return Status::Success();
}

}  // namespace
}  // namespace feature_geometry

using namespace feature_geometry;

const char* UhdSourceOnlyEyeOutcomeName(int32_t outcome) {
    switch (static_cast<UhdSourceOnlyEyeOutcome>(outcome)) {
        case UhdSourceOnlyEyeOutcome::NotSelected: return "none";
        case UhdSourceOnlyEyeOutcome::Carried: return "carried";
        case UhdSourceOnlyEyeOutcome::BoundaryCarried: return "boundary";
        case UhdSourceOnlyEyeOutcome::NotWeighted: return "unreliable";
        case UhdSourceOnlyEyeOutcome::BesideGenerated: return "beside-generated";
        case UhdSourceOnlyEyeOutcome::NotFitted: return "not-fitted";
        case UhdSourceOnlyEyeOutcome::OutOfBounds: return "out-of-bounds";
        case UhdSourceOnlyEyeOutcome::Withdrawn: return "withdrawn";
        case UhdSourceOnlyEyeOutcome::Uncarried: return "uncarried";
    }
    return "none";
}

Status BuildUhdSourceOnlyWarp(const UhdFeatureGeometry& geometry, UhdFeaturePixelPolicy policy, cv::Mat& warp,
                              cv::Mat& sourceTrust, const CancelCallback& cancel,
                              UhdSourceOnlyWarpDiagnostics* diagnostics, const cv::Mat* field, cv::Mat* featureWeight,
                              double fieldScale, cv::Mat* generatedDelta, cv::Mat* generatedMask, bool holdStillMouth,
                              cv::Mat* uncrossedMask) {
    warp.release();
    sourceTrust.release();
    for (cv::Mat* output : {featureWeight, generatedDelta, generatedMask, uncrossedMask}) {
        if (output) output->release();
    }
    // Checked before the diagnostics are reset, so a caller's record survives a bad scale.
    if (!std::isfinite(fieldScale) || fieldScale < 0.5 || fieldScale > 8.0) return InvalidGeometry();
    if (diagnostics) *diagnostics = UhdSourceOnlyWarpDiagnostics{};
    if (!ValidPixelPolicy(policy)) return InvalidGeometry();
    if (field && (field->rows != kGrid || field->cols != kGrid || field->type() != CV_32FC2 ||
                  !uhd_source::FiniteMatrix(*field))) {
        return InvalidGeometry();
    }

    try {
        WarpState state(geometry, policy, cancel);
        state.fieldScale = static_cast<float>(fieldScale);
        state.holdStillMouth = holdStillMouth;
        state.keepUncrossed = uncrossedMask != nullptr;
        state.input = field ? field->clone() : ZeroField();
        Status status = RunWarp(state);
        if (!status.ok()) return status;

        cv::Mat weight;
        if (featureWeight) weight = state.combinedWeight.mul(state.cap);
        if (featureWeight) *featureWeight = std::move(weight);
        if (diagnostics) *diagnostics = state.diagnostics;
        if (state.diagnostics.guidedRegions > 0) {
            if (generatedDelta && !state.generatedDelta.empty()) {
                *generatedDelta = std::move(state.generatedDelta);
            }
            if (generatedMask && !state.generatedMask.empty()) {
                *generatedMask = std::move(state.generatedMask);
            }
            if (uncrossedMask && !state.uncrossedMask.empty()) {
                *uncrossedMask = std::move(state.uncrossedMask);
            }
        }
        warp = std::move(state.combined);
        sourceTrust = std::move(state.trust);
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Building the UHD source-only warp ran out of memory.");
    }
}

}  // namespace velmora
