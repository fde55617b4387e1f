#include "detail/SourceOnlyFeatureMasksInternal.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"

namespace velmora::feature_geometry {
namespace {

constexpr int kContourFirst = 108;
constexpr int kContourLast = 144;
constexpr double kMinimumContourArea = 400.0;
// The mouth's support keeps the face contour's own width outside it (the contour lies on the face's
// edge only as closely as the landmarks find it) and fades out over as much again. It stops there
// however wide the mouth: beyond the jaw lies the plate, which the photographed mouth carried into
// the edited pose would otherwise drag along (a smile's field reaches well past a chin).
constexpr double kContourWidth = 3.0;
constexpr double kBeyondJawFade = 3.0;

double SignedDistance(const std::vector<cv::Point2f>& polygon, int x, int y) {
    return cv::pointPolygonTest(polygon, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
}

// Whether a comparison feature is close enough to the source feature in size and position to widen
// its masks.
bool Contributes(const Feature& feature, const Feature& source, double scale) {
    if (!feature.usable) return false;
    const double ratio = feature.width / scale;
    return ratio > 0.4 && ratio < 2.5 && Distance(feature.centre, source.centre) < 1.5 * scale;
}

// How far a feature's support reaches beyond its outlines before it fades out over 3 pixels.
double SupportPad(const Feature& source, bool narrow, bool cheek) {
    const bool mouth = source.outline.size() == 36;
    const double fraction = narrow ? 0.08 : (mouth ? (cheek ? 1.5 : 0.5) : 0.08);
    const double cap = cheek ? 160.0 : 64.0;
    return std::max(3.0, std::min(fraction * FeatureScale(source), cap));
}

}  // namespace

// The face contour (landmarks 108..144) of a 203-point set as floats.
std::vector<cv::Point2f> FaceContour(std::span<const Point2d> landmarks) {
    std::vector<cv::Point2f> contour;
    contour.reserve(kContourLast - kContourFirst + 1);
    for (int i = kContourFirst; i <= kContourLast; ++i) {
        const Point2d& p = landmarks[static_cast<size_t>(i)];
        contour.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return contour;
}

// The transported face contour, or empty when a point is not finite, lies off the grid or the
// contour is too small to be a face.
std::vector<cv::Point2f> TransportedFaceContour(const UhdFeatureGeometry& geometry) {
    if (geometry.neutral.size() != static_cast<size_t>(kLandmarkCount) ||
        geometry.edited.size() != static_cast<size_t>(kLandmarkCount)) {
        return {};
    }
    std::vector<cv::Point2f> contour;
    contour.reserve(kContourLast - kContourFirst + 1);
    for (int i = kContourFirst; i <= kContourLast; ++i) {
        const size_t j = static_cast<size_t>(i);
        const double x = geometry.source[j].x + geometry.edited[j].x - geometry.neutral[j].x;
        const double y = geometry.source[j].y + geometry.edited[j].y - geometry.neutral[j].y;
        if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || x > kGrid - 1 || y < 0.0 || y > kGrid - 1) {
            return {};
        }
        contour.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
    if (std::abs(cv::contourArea(contour)) < kMinimumContourArea) return {};
    return contour;
}

std::vector<Point2d> TransportedLandmarks(const UhdFeatureGeometry& geometry) {
    const size_t count = geometry.source.size();
    if (geometry.neutral.size() != count || geometry.edited.size() != count) return {};
    std::vector<Point2d> transported(count);
    for (size_t j = 0; j < count; ++j) {
        transported[j] = {geometry.source[j].x + geometry.edited[j].x - geometry.neutral[j].x,
                          geometry.source[j].y + geometry.edited[j].y - geometry.neutral[j].y};
    }
    return transported;
}

double FeatureScale(const Feature& source) {
    const double r = source.reliability;
    if (r >= 1.0) return source.width;
    const cv::Rect box = source.outline.empty() ? cv::Rect() : cv::boundingRect(source.outline);
    const double extent = std::max(
        {4.0, static_cast<double>(source.width), static_cast<double>(box.width), static_cast<double>(box.height)});
    return r * source.width + (1.0 - r) * extent;
}

Status SourceOnlyRegionGeometry(const UhdFeatureGeometry& geometry, int k, Region& region) {
    Status status = RegionGeometry(geometry, k, region);
    if (!status.ok() || !region.weighted) return status;

    const std::vector<Point2d> transportedPoints = TransportedLandmarks(geometry);
    Feature transported = ReadFeature(transportedPoints, k);
    double factor = 0.0;
    if (transported.usable) {
        // Sized by the plain corner distance of the photographed feature.
        const double scale = region.source.width;
        const double ratio = transported.width / scale;
        const double offset = Distance(transported.centre, region.source.centre) / scale;
        factor = transported.reliability * Smoothstep(0.34, 0.46, ratio, 0.0) *
                 (1.0 - Smoothstep(2.125, 2.875, ratio, 0.0)) * (1.0 - Smoothstep(1.275, 1.725, offset, 0.0));
    }
    region.weight = static_cast<float>(region.weight * factor);
    if (factor < 1.0 && region.gate == UhdShapeGate::None) region.gate = UhdShapeGate::Compatibility;
    if (region.weight > 0.0f) {
        region.transported = std::move(transported);
    } else {
        region.weighted = false;
        region.weight = 0.0f;
    }
    return Status::Success();
}

namespace {

// Fills the masks of SourceOnlyMasks for the transported-only outlines (`nearest`), for all
// contributing outlines (`widest`), or for both in one pass over the outlines they share.
void FillSourceOnlyMasks(const Region& region, bool narrow, bool cheek, SourceOnlyMaskPlanes* nearest,
                         SourceOnlyMaskPlanes* widest) {
    const Feature& source = region.source;
    const double scale = FeatureScale(source);
    const double pad = SupportPad(source, narrow, cheek);

    // The source outline always contributes; the transported one is remembered separately because
    // the signed distance follows the photographed feature and its transport only.
    const bool transportedContributes = Contributes(region.transported, source, scale);
    std::vector<const std::vector<cv::Point2f>*> comparisons;
    if (Contributes(region.neutral, source, scale)) comparisons.push_back(&region.neutral.outline);
    if (Contributes(region.edited, source, scale)) comparisons.push_back(&region.edited.outline);

    const auto rectOf = [&](bool withComparisons) {
        std::vector<const std::vector<cv::Point2f>*> all{&source.outline};
        if (withComparisons) all.insert(all.end(), comparisons.begin(), comparisons.end());
        if (transportedContributes) all.push_back(&region.transported.outline);
        float minX = kGrid - 1, minY = kGrid - 1, maxX = 0.0f, maxY = 0.0f;
        for (const std::vector<cv::Point2f>* outline : all) {
            for (const cv::Point2f& p : *outline) {
                minX = std::min(minX, p.x);
                minY = std::min(minY, p.y);
                maxX = std::max(maxX, p.x);
                maxY = std::max(maxY, p.y);
            }
        }
        const int x0 = static_cast<int>(std::floor(minX - pad - 3.0));
        const int x1 = static_cast<int>(std::ceil(maxX + pad + 3.0));
        const int y0 = static_cast<int>(std::floor(minY - pad - 3.0));
        const int y1 = static_cast<int>(std::ceil(maxY + pad + 3.0));
        const int width = x1 - x0 + 5;
        const int height = y1 - y0 + 5;
        cv::Rect rect = width < 0 || height < 0
                            ? cv::Rect()
                            : cv::Rect(x0 - 2, y0 - 2, width, height) & cv::Rect(0, 0, kGrid, kGrid);
        if (rect.empty()) rect = cv::Rect();
        return rect;
    };
    for (SourceOnlyMaskPlanes* planes : {nearest, widest}) {
        if (planes == nullptr) continue;
        planes->rect = rectOf(planes == widest);
        planes->support = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        planes->distance = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(kOutsideDistance));
    }
    if (widest == nullptr) comparisons.clear();
    // The transported-only outlines are a subset of all of them, so their rectangle lies inside.
    const cv::Rect area = widest != nullptr ? widest->rect : (nearest != nullptr ? nearest->rect : cv::Rect());
    const cv::Rect inner = nearest != nullptr ? nearest->rect : cv::Rect();

    // Every pixel reads only the outlines, so the rows may run in any order.
    ForRowBands(area.height, 4, [&](int begin, int end) {
        for (int y = area.y + begin; y < area.y + end; ++y) {
            const bool innerRow = y >= inner.y && y < inner.y + inner.height;
            for (int x = area.x; x < area.x + area.width; ++x) {
                double own = SignedDistance(source.outline, x, y);
                if (transportedContributes) {
                    own = std::max(own, SignedDistance(region.transported.outline, x, y));
                }
                if (widest != nullptr) {
                    double any = own;
                    // Within the pad of the own outlines the support is 1 whatever the comparisons
                    // add, so they are measured only beyond it.
                    if (!(own >= -pad)) {
                        for (const std::vector<cv::Point2f>* outline : comparisons) {
                            any = std::max(any, SignedDistance(*outline, x, y));
                        }
                    }
                    widest->distance.ptr<float>(y)[x] = static_cast<float>(own);
                    widest->support.ptr<float>(y)[x] = static_cast<float>(1.0 - Smoothstep(0.0, 3.0, -any - pad, 0.0));
                }
                if (nearest != nullptr && innerRow && x >= inner.x && x < inner.x + inner.width) {
                    nearest->distance.ptr<float>(y)[x] = static_cast<float>(own);
                    nearest->support.ptr<float>(y)[x] = static_cast<float>(1.0 - Smoothstep(0.0, 3.0, -own - pad, 0.0));
                }
            }
        }
    });
}

}  // namespace

void SourceOnlyMasks(const Region& region, cv::Mat& support, cv::Mat& distance, cv::Rect& rect, bool transportedOnly,
                     bool narrow, bool cheek) {
    SourceOnlyMaskPlanes planes;
    FillSourceOnlyMasks(region, narrow, cheek, transportedOnly ? &planes : nullptr,
                        transportedOnly ? nullptr : &planes);
    support = std::move(planes.support);
    distance = std::move(planes.distance);
    rect = planes.rect;
}

void SourceOnlyMaskPair(const Region& region, bool narrow, bool cheek, SourceOnlyMaskPlanes& transportedOnly,
                        SourceOnlyMaskPlanes& all) {
    FillSourceOnlyMasks(region, narrow, cheek, &transportedOnly, &all);
}

Status UnselectedFeatureSupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                cv::Mat& support, const CancelCallback& cancel, NarrowEyeSupports* eyeSupports) {
    support = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    const auto add = [&](int k) {
        if (CancelRequested(cancel)) return Cancelled();
        Region region;
        Status status = SourceOnlyRegionGeometry(geometry, k, region);
        if (!status.ok()) return status;
        cv::Mat featureSupport, distance;
        cv::Rect rect;
        SourceOnlyMasks(region, featureSupport, distance, rect, false, true, false);
        cv::max(support, featureSupport, support);
        if (eyeSupports != nullptr && k < kMouthFeature) (*eyeSupports)[static_cast<size_t>(k)] = featureSupport;
        return Status::Success();
    };
    if (policy.eyes != 1) {
        for (int k = 0; k < kMouthFeature; ++k) {
            Status status = add(k);
            if (!status.ok()) return status;
        }
    }
    if (policy.mouth == 2) return add(kMouthFeature);
    return Status::Success();
}

CheekSupportClip::CheekSupportClip(const UhdFeatureGeometry& geometry, int k, const UhdFeaturePixelPolicy& policy,
                                   const NarrowEyeSupports* eyeSupports) {
    if (k != kMouthFeature || policy.mouth != 0 || geometry.source.size() != static_cast<size_t>(kLandmarkCount)) {
        return;
    }
    sourceContour_ = FaceContour(geometry.source);
    transportedContour_ = TransportedFaceContour(geometry);
    if (std::abs(cv::contourArea(sourceContour_)) < kMinimumContourArea) return;
    active_ = true;

    // The photographed eyes never belong to the mouth.
    for (int eye = 0; eye < kMouthFeature; ++eye) {
        Region region;
        const bool readable = SourceOnlyRegionGeometry(geometry, eye, region).ok();
        if (readable && region.source.outline.size() >= 3) {
            PhotographedEye photographed{region.source.outline, SupportPad(region.source, true, false), {}};
            // Beyond this box a read lies farther than the fade from the outline.
            const cv::Rect2f box = cv::boundingRect(photographed.outline);
            const float grow = static_cast<float>(photographed.pad + 4.0);
            photographed.reach =
                cv::Rect2f(box.x - grow, box.y - grow, box.width + 2.0f * grow, box.height + 2.0f * grow);
            photographedEyes_.push_back(std::move(photographed));
        }
        const cv::Mat* built = eyeSupports != nullptr ? &(*eyeSupports)[static_cast<size_t>(eye)] : nullptr;
        if (built != nullptr && !built->empty()) {
            eyeKeep_.push_back(1.0f - *built);
            continue;
        }
        if (!readable) continue;
        cv::Mat eyeSupport, distance;
        cv::Rect rect;
        SourceOnlyMasks(region, eyeSupport, distance, rect, false, true, false);
        eyeKeep_.push_back(1.0f - eyeSupport);
    }

    if (!SourceOnlyRegionGeometry(geometry, kMouthFeature, mouth_).ok() || !mouth_.source.usable) return;
    mouthUsable_ = true;
}

void CheekSupportClip::Apply(cv::Mat& support, bool eyesOnly) {
    if (!active_) return;
    if (support.rows != kGrid || support.cols != kGrid || support.type() != CV_32FC1) return;
    for (const cv::Mat& keep : eyeKeep_) cv::multiply(support, keep, support);
    if (eyesOnly || !mouthUsable_) return;

    // What a pixel keeps depends on its place alone: measured once, where a support first needs it.
    if (keep_.empty()) keep_ = cv::Mat(kGrid, kGrid, CV_64FC1, cv::Scalar(std::nan("")));
    const bool transportedMouth = mouth_.transported.usable;
    ForRowBands(kGrid, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* s = support.ptr<float>(y);
            double* known = keep_.ptr<double>(y);
            for (int x = 0; x < kGrid; ++x) {
                if (!(s[x] > 0.0f)) continue;
                if (std::isnan(known[x])) {
                    // Each ramp ends at 1 (kContourWidth outside the face contour, on the lip outline):
                    // once one outline puts the pixel there, the other cannot change its share.
                    double cheek = SignedDistance(sourceContour_, x, y);
                    if (!transportedContour_.empty() && !(cheek >= -kContourWidth)) {
                        cheek = std::max(cheek, SignedDistance(transportedContour_, x, y));
                    }
                    const double face = Smoothstep(-kContourWidth - kBeyondJawFade, -kContourWidth, cheek, 0.0);
                    if (face >= 1.0) {
                        known[x] = face;
                    } else {
                        double lips = SignedDistance(mouth_.source.outline, x, y);
                        if (transportedMouth && !(lips >= 0.0)) {
                            lips = std::max(lips, SignedDistance(mouth_.transported.outline, x, y));
                        }
                        known[x] = std::max(Smoothstep(-3.0, 0.0, lips, 0.0), face);
                    }
                }
                s[x] = static_cast<float>(s[x] * known[x]);
            }
        }
    });
}

double CheekSupportClip::KeepAtRead(cv::Point2f q) const {
    double keep = 1.0;
    for (const PhotographedEye& eye : photographedEyes_) {
        if (!eye.reach.contains(q)) continue;
        const double d = cv::pointPolygonTest(eye.outline, q, true);
        keep *= Smoothstep(0.0, 3.0, -d - eye.pad, 0.0);
    }
    return keep;
}

void ClipCheekSupport(const UhdFeatureGeometry& geometry, int k, const UhdFeaturePixelPolicy& policy, cv::Mat& support,
                      bool eyesOnly) {
    CheekSupportClip(geometry, k, policy).Apply(support, eyesOnly);
}

}  // namespace velmora::feature_geometry
