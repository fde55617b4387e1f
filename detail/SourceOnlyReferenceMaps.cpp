/*
 * Works out, on the working grid, where the photographed eyes and mouth are kept and which
 * displacement carries them into the edited pose. Both builders walk the features in index order,
 * measure a Region for each selected one, derive its mask and combine or store the result. The
 * mouth also needs an interior map, where 1 means generate: one form intersects the new aperture
 * with the inner lips, the other fits a displacement map and adds its folds and the closed-lip
 * seam. Outputs are cleared on entry and assigned last, so an error or a cancellation leaves them
 * empty.
 */
#include "detail/SourceOnlyReferenceMapsInternal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detail/FeatureReferenceFittingInternal.h"
#include "detail/LipApertureInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyWarpInternal.h"

namespace velmora {
namespace feature_geometry {
namespace {

constexpr int kBandPoints = 13;

// The bounding rectangle of the points grown by `grow` on every side and clipped to the grid.
cv::Rect GrownBounds(const std::vector<cv::Point2f>& points, int grow) {
    if (points.empty()) return {};
    const cv::Rect box = cv::boundingRect(points);
    // Points spanning columns 10 to 20 give a box 11 wide; with a grow of 3 it starts at 7 and is
    // 17 wide, reaching column 23 before clipping.
    const cv::Rect grown(box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow);
    const cv::Rect clipped = grown & cv::Rect(0, 0, kGrid, kGrid);
    return clipped.empty() ? cv::Rect() : clipped;
}

cv::Mat AutomaticInterior(const UhdFeatureGeometry& geometry, const Region& region, float scale) {
    // The negated comparison also turns away an opening that is NaN. An empty result means there
    // is nothing to generate, so callers test for it before doing arithmetic on the map.
    if (!region.weighted || !(region.transported.opening > 1.0f)) return {};
    const ApertureBands bands(geometry, region);
    std::vector<cv::Point2f> aperture(bands.apertureFirst.begin(), bands.apertureFirst.end());
    // The second band is appended backwards so that the two join end to end into one closed
    // polygon; in forward order the outline would cross itself.
    aperture.insert(aperture.end(), bands.apertureSecond.rbegin(), bands.apertureSecond.rend());
    if (!(std::abs(cv::contourArea(aperture)) >= 0.0001)) return {};

    // A closed photographed mouth widens the interior by up to 1.5 pixels.
    const double inset = 1.5 * (1.0 - Smoothstep(1.0, 3.0, region.source.opening, 0.0));
    const std::vector<cv::Point2f>& inner = region.transported.inner;
    cv::Mat map(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    // The ramp below starts at most 1.5 pixels outside the inner lips, so a margin of 3 holds
    // every nonzero pixel.
    const cv::Rect rect = GrownBounds(inner, 3);
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        float* row = map.ptr<float>(y);
        for (int x = rect.x; x < rect.x + rect.width; ++x) {
            // Taking the smaller distance intersects the two polygons: a pixel counts as deep
            // inside only when it is deep inside both.
            const double m = std::min(PolygonSignedDistance(aperture, x, y), PolygonSignedDistance(inner, x, y));
            // With scale 1 and a photographed opening of 1 or less, inset is 1.5 and the ramp runs
            // from 1.5 to 0.5 pixels outside the edge. From an opening of 3 upwards inset is 0 and
            // the ramp runs from the edge to 1 pixel inside.
            row[x] = static_cast<float>(Smoothstep(-inset, scale - inset, m, 0.0));
        }
    }
    return map;
}

cv::Mat FittedInterior(const UhdFeatureGeometry& geometry, const Region& region, float scale) {
    if (!region.weighted || !region.source.usable || !region.transported.usable) return {};
    const double oT = region.transported.opening, oS = region.source.opening;
    const double d = oT - oS;
    // The opening must grow both in pixels and in proportion. From 1 to 4 it adds 3, a share of
    // 0.75, and the gain is 1; from 10 to 12 it adds 2, a share of about 0.17, and the gain is 0.
    // The floor of 1 on the divisor keeps a nearly shut mouth from inflating the share.
    const double gain = Smoothstep(0.0, 1.0, d - 1.0, 0.0) * Smoothstep(0.3, 0.6, d / std::max(1.0, oT), 0.0);
    if (!(gain > 0.0)) return {};

    // The new opening between the photographed lip edges.
    const std::vector<cv::Point2f> edge = PhotographedLipEdge(region);
    cv::Mat map(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    const cv::Rect edgeRect = GrownBounds(edge, 1);
    for (int y = edgeRect.y; y < edgeRect.y + edgeRect.height; ++y) {
        float* row = map.ptr<float>(y);
        for (int x = edgeRect.x; x < edgeRect.x + edgeRect.width; ++x) {
            row[x] = static_cast<float>(Smoothstep(0.0, scale, PolygonSignedDistance(edge, x, y), 0.0));
        }
    }

    const std::vector<cv::Point2f>& lips = region.transported.outline;
    // Only the bounds of the joined list are used, so the order of its points does not matter. The
    // fit has to cover the lips both where they were and where they go.
    std::vector<cv::Point2f> bothLips = lips;
    bothLips.insert(bothLips.end(), region.source.outline.begin(), region.source.outline.end());
    const cv::Rect r = GrownBounds(bothLips, 4);
    cv::Mat displacement;
    const cv::Mat zero(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f));
    // This fit starts from a zero field and gets no cancel callback, so it runs to its end. If it
    // fails, the folds and the seam are left out and the map keeps the lip-edge opening alone.
    if (FitFeatureReference(geometry, kMouthFeature, region, r, zero, displacement, {}, false, nullptr)) {
        AddMouthFolds(displacement, lips, r, map);

        // Pixels that would sample the photographed closed-lip line are generated.
        const double closed = 1.0 - Smoothstep(1.0, 3.0, oS, 0.0);
        if (closed > 0.0) {
            const std::vector<cv::Point2f>& photographedInner = region.source.inner;
            for (int y = r.y; y < r.y + r.height; ++y) {
                float* row = map.ptr<float>(y);
                const cv::Vec2f* shift = displacement.ptr<cv::Vec2f>(y);
                for (int x = r.x; x < r.x + r.width; ++x) {
                    // Rises from 0 on the transported lip outline to 1 one pixel inside it, which
                    // keeps the seam off the surrounding skin.
                    const double s = Smoothstep(0.0, 1.0, PolygonSignedDistance(lips, x, y), 0.0);
                    if (!(s > 0.0)) continue;
                    // The displacement is an offset, so pixel plus shift is the place read in the
                    // photograph. The absolute distance catches reads on either side of the inner
                    // lip line.
                    const double e = std::abs(PolygonSignedDistance(
                        photographedInner, x + static_cast<double>(shift[x][0]), y + static_cast<double>(shift[x][1])));
                    const double seam = 1.0 - Smoothstep(0.75, 1.5, e, 0.0);
                    // A read within 0.75 pixels of the line counts fully and one 1.5 pixels away
                    // not at all. The maximum keeps any larger share already set by the opening or
                    // the folds.
                    row[x] = std::max(row[x], static_cast<float>(seam * s * closed));
                }
            }
        }
    }
    // The gain scales opening, folds and seam together, so the interior fades in from nothing as
    // the mouth opens instead of appearing at once.
    map *= gain;
    return map;
}

Status ImageFailure(const cv::Exception& e) { return Status(StatusCode::Internal, e.what()); }

}  // namespace

void AddMouthFolds(const cv::Mat& displacement, const std::vector<cv::Point2f>& lips, cv::Rect r, cv::Mat& map) {
    const cv::Size grid(kGrid, kGrid);
    // A displacement or map of the wrong size or type, including an empty one, leaves the map
    // untouched and reports nothing.
    if (displacement.size() != grid || displacement.type() != CV_32FC2 || map.size() != grid ||
        map.type() != CV_32FC1) {
        return;
    }
    r &= cv::Rect(0, 0, kGrid, kGrid);
    cv::Mat fold(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    // A cell reaches to x + 1 and y + 1, so the last one starts one short of the grid's final
    // column and row.
    const int xEnd = std::min(r.x + r.width, kGrid - 1);
    const int yEnd = std::min(r.y + r.height, kGrid - 1);
    for (int y = r.y; y < yEnd; ++y) {
        for (int x = r.x; x < xEnd; ++x) {
            if (!(PolygonSignedDistance(lips, x + 0.5, y + 0.5) >= -2.0)) continue;
            const std::array<double, 4> d = CellJacobianAt(displacement, x, y).determinants;
            const double j = std::min({d[0], d[1], d[2], d[3]});
            // An undistorted cell has determinant 1 and scores 0. The score begins below 0.5 and
            // is full at 0.4 and under, which includes negative, folded-over cells.
            const float value = static_cast<float>(1.0 - Smoothstep(0.4, 0.5, j, 0.0));
            for (int dy = 0; dy < 2; ++dy) {
                float* row = fold.ptr<float>(y + dy);
                // The score goes to all four corners, and a pixel shared by several cells keeps
                // the worst of them.
                for (int dx = 0; dx < 2; ++dx) row[x + dx] = std::max(row[x + dx], value);
            }
        }
    }
    cv::Mat dilated;
    cv::dilate(fold, dilated, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)), cv::Point(-1, -1), 1,
               cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            // Only pixels strictly outside the lips take the spread value, so a fold does not eat
            // up to 3 pixels further into the lips. The size test comes first because fewer than
            // three points form no polygon; then every pixel in the rectangle counts as outside.
            if (lips.size() < 3 || cv::pointPolygonTest(lips, p, false) < 0.0) {
                fold.at<float>(y, x) = dilated.at<float>(y, x);
            }
        }
    }
    cv::Mat blurred;
    cv::GaussianBlur(fold, blurred, cv::Size(0, 0), 0.75, 0.75, cv::BORDER_REFLECT_101);
    // Taking the maximum with the unblurred folds adds a soft rim without lowering the peaks.
    cv::max(fold, blurred, fold);
    cv::max(map, fold, map);
}

cv::Mat MouthInterior(const UhdFeatureGeometry& geometry, const Region& region, float scale, bool automatic) {
    return automatic ? AutomaticInterior(geometry, region, scale) : FittedInterior(geometry, region, scale);
}

}  // namespace feature_geometry

using namespace feature_geometry;

Status BuildUhdSourceOnlySupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                 cv::Mat& support, const CancelCallback& cancel, double scale) {
    support.release();
    if (!ValidPixelPolicy(policy) || !std::isfinite(scale) || scale < 0.5 || scale > 8.0) {
        return InvalidGeometry();
    }
    if (CancelRequested(cancel)) return Cancelled();
    // This combination keeps no feature photographic, so the empty support is already the answer.
    if (policy.mouth == 2 && policy.eyes == 0) return Status::Success();

    try {
        cv::Mat unselected;
        Status status = UnselectedFeatureSupport(geometry, policy, unselected, cancel);
        if (!status.ok()) return status;
        cv::Mat total(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        for (int k = 0; k < kFeatureCount; ++k) {
            if (!SourceOnlyFeatureSelected(policy, k)) continue;
            if (CancelRequested(cancel)) return Cancelled();
            Region region;
            status = SourceOnlyRegionGeometry(geometry, k, region);
            if (!status.ok()) return status;
            const bool automatic = k == kMouthFeature && policy.mouth == 0;
            const bool cheek = automatic && region.source.usable && HasCheekGeometry(geometry);
            cv::Mat s, distance;
            cv::Rect rect;
            SourceOnlyMasks(region, s, distance, rect, false, false, cheek);
            ClipCheekSupport(geometry, k, policy, s, false);
            if (k == kMouthFeature && policy.mouth == 1) {
                const cv::Mat interior = MouthInterior(geometry, region, static_cast<float>(scale), false);
                // An interior of 0.25 turns a support of 0.8 into 0.6. The empty check is needed
                // because an empty interior means no change, not a zero map.
                if (!interior.empty()) s = s.mul(1.0 - interior);
            }
            // Only the automatic mouth fades with its region weight here; other features keep
            // their full support.
            if (automatic && region.weighted && region.weight < 1.0f) s *= region.weight;
            // Overlapping features combine by maximum, so the total does not exceed the largest
            // single support.
            cv::max(total, s, total);
        }
        if (CancelRequested(cancel)) return Cancelled();
        // Features that keep generated pixels are taken out last and so win any overlap: a total
        // of 1 under an unselected share of 0.3 leaves 0.7.
        support = total.mul(1.0 - unselected);
        return Status::Success();
    } catch (const cv::Exception& e) {
        support.release();
        return ImageFailure(e);
    } catch (const std::bad_alloc&) {
        support.release();
        return Status(StatusCode::Internal, "Building the UHD source-only support ran out of memory.");
    }
}

Status BuildUhdFeatureReferenceMaps(const UhdFeatureGeometry& geometry, UhdFeaturePixelPolicy policy,
                                    UhdCoherentFeatureWarp& warp, const CancelCallback& cancel) {
    warp = UhdCoherentFeatureWarp{};
    if (!ValidPixelPolicy(policy)) return InvalidGeometry();

    try {
        const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f));
        const bool automatic = policy.mouth == 0;
        // Results gather in locals and move into the warp only after the last feature, so a
        // cancellation halfway hands over no partial set.
        std::array<cv::Mat, kFeatureCount> maps, supports;
        for (int k = 0; k < kFeatureCount; ++k) {
            if (!SourceOnlyFeatureSelected(policy, k)) continue;
            if (CancelRequested(cancel)) return Cancelled();
            Region region;
            Status status = SourceOnlyRegionGeometry(geometry, k, region);
            if (!status.ok()) return status;
            if (region.weight < 0.5f) continue;

            cv::Mat support, distance;
            cv::Rect maskRect;
            SourceOnlyMasks(region, support, distance, maskRect, true, false, false);
            cv::dilate(support, support, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(13, 13)),
                       cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
            // The ellipse above spreads the support by 6 pixels, and the fit rectangle grows by
            // the same amount to cover it. A mask from column 100, 50 wide, becomes 94 and 62
            // wide.
            cv::Rect rect(maskRect.x - 6, maskRect.y - 6, maskRect.width + 12, maskRect.height + 12);
            rect &= cv::Rect(0, 0, kGrid, kGrid);
            if (rect.empty()) rect = cv::Rect();

            cv::Mat map;
            if (!FitFeatureReference(geometry, k, region, rect, field, map, cancel, automatic, nullptr)) {
                // A false fit can mean failure or cancellation, so the callback is asked again;
                // only a real failure moves on to the next feature.
                if (CancelRequested(cancel)) return Cancelled();
                continue;
            }
            if (k == kMouthFeature) {
                const cv::Mat interior = MouthInterior(geometry, region, 1.0f, automatic);
                // This is a hard cut: above 0.5 the support drops to 0, while at 0.5 or less it
                // stays as it was.
                if (!interior.empty()) support.setTo(0.0f, interior > 0.5f);
            }
            // Map and support are stored together after every early exit, so a skipped feature has
            // neither.
            maps[static_cast<size_t>(k)] = std::move(map);
            supports[static_cast<size_t>(k)] = std::move(support);
        }
        if (CancelRequested(cancel)) return Cancelled();
        warp.maps = std::move(maps);
        warp.supports = std::move(supports);
        return Status::Success();
    } catch (const cv::Exception& e) {
        warp = UhdCoherentFeatureWarp{};
        return ImageFailure(e);
    } catch (const std::bad_alloc&) {
        warp = UhdCoherentFeatureWarp{};
        return Status(StatusCode::Internal, "Building the UHD feature reference maps ran out of memory.");
    }
}

}  // namespace velmora
