#include "detail/FeatureVisibilityInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora {
namespace feature_geometry {
namespace {

constexpr int kRowBlock = 32;

using uhd_reprojection::Bilinear;

// s(t) of the ratio, with `nanResult` for a ratio that is not a number.
double S(double t, double nanResult) { return std::isnan(t) ? nanResult : SmoothUnit(t); }

// 1 - s(t), 0 when t is not a number.
double Falling(double t) { return std::isnan(t) ? 0.0 : 1.0 - SmoothUnit(t); }

double Length(double x, double y) { return std::sqrt(x * x + y * y); }

// Runs the body over rows [first, end) in blocks of 32, each block as one parallel loop; false
// when the callback stops the work before a block.
bool ForRows(const CancelCallback& cancel, int first, int end, const std::function<void(int, int)>& body) {
    ParallelRowOptions options;
    options.blockRows = kRowBlock;
    options.serialBelowPixels = 0;
    return ForEachRowBlock(
        end - first, kGrid, [&](int begin, int stop) { body(first + begin, first + stop); }, cancel, options);
}

bool ValidMap(const cv::Mat& map, int type) {
    return map.rows == kGrid && map.cols == kGrid && map.type() == type && uhd_source::FiniteMatrix(map);
}

cv::Vec3f SampleBilinearRgb(const cv::Mat& image, const cv::Point2d& p) {
    return Bilinear<3>(image, static_cast<float>(p.x), static_cast<float>(p.y));
}

float LargestChannelDifference(const cv::Vec3f& a, const cv::Vec3f& b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// Splats weight 1 of every neutral pixel bilinearly at its edited position: about 1 where the
// motion is smooth, near 0 where the edit reveals pixels, high where it compresses.
cv::Mat Density(const cv::Mat& neutralToEdit) {
    cv::Mat density(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    for (int y = 0; y < kGrid; ++y) {
        const cv::Vec2f* motion = neutralToEdit.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kGrid; ++x) {
            const double nx = x + static_cast<double>(motion[x][0]);
            const double ny = y + static_cast<double>(motion[x][1]);
            if (!OnGrid(nx, ny)) continue;
            const int x0 = static_cast<int>(std::floor(nx));
            const int y0 = static_cast<int>(std::floor(ny));
            const double fx = nx - x0, fy = ny - y0;
            const double weights[2][2] = {{(1.0 - fx) * (1.0 - fy), fx * (1.0 - fy)}, {(1.0 - fx) * fy, fx * fy}};
            for (int dy = 0; dy < 2; ++dy) {
                if (y0 + dy >= kGrid) continue;
                float* row = density.ptr<float>(y0 + dy);
                for (int dx = 0; dx < 2; ++dx) {
                    if (x0 + dx < kGrid) row[x0 + dx] += static_cast<float>(weights[dy][dx]);
                }
            }
        }
    }
    return density;
}

// Reliability of detail carried along the edit motion at each pixel of rows [begin, end).
void ReliabilityRows(const cv::Mat& editToNeutral, const cv::Mat& neutralToEdit, const cv::Mat& density,
                     cv::Mat& reliability, int begin, int end) {
    for (int y = begin; y < end; ++y) {
        const int up = std::max(y - 1, 0), down = std::min(y + 1, kGrid - 1);
        const double rowSpan = down - up;
        const cv::Vec2f* c = editToNeutral.ptr<cv::Vec2f>(y);
        const cv::Vec2f* cUp = editToNeutral.ptr<cv::Vec2f>(up);
        const cv::Vec2f* cDown = editToNeutral.ptr<cv::Vec2f>(down);
        const float* n = density.ptr<float>(y);
        float* out = reliability.ptr<float>(y);
        for (int x = 0; x < kGrid; ++x) {
            const double qx = x + static_cast<double>(c[x][0]);
            const double qy = y + static_cast<double>(c[x][1]);
            if (!OnGrid(qx, qy)) {
                out[x] = 0.0f;
                continue;
            }
            const int left = std::max(x - 1, 0), right = std::min(x + 1, kGrid - 1);
            const double columnSpan = right - left;
            // Columns of the Jacobian of p -> p + c(p).
            const double j11 = 1.0 + (c[right][0] - static_cast<double>(c[left][0])) / columnSpan;
            const double j21 = (c[right][1] - static_cast<double>(c[left][1])) / columnSpan;
            const double j12 = (cDown[x][0] - static_cast<double>(cUp[x][0])) / rowSpan;
            const double j22 = 1.0 + (cDown[x][1] - static_cast<double>(cUp[x][1])) / rowSpan;
            const double stretch = std::max(Length(j11, j21), Length(j12, j22));
            const double det = j11 * j22 - j12 * j21;
            const cv::Vec2f back = Bilinear<2>(neutralToEdit, static_cast<float>(qx), static_cast<float>(qy));
            const double returnError =
                Length(c[x][0] + static_cast<double>(back[0]), c[x][1] + static_cast<double>(back[1]));
            const double d = n[x];
            const double value = Falling((d - 2.5) / 2.5) * S(2.0 * (d - 0.1), 0.0) * S((det - 0.08) / 0.27, 0.0) *
                                 Falling((returnError - 0.5) / 1.5) * Falling((stretch - 3.0) / 3.0);
            out[x] = static_cast<float>(value);
        }
    }
}

// The per-region values of the region pass.
struct RegionPass {
    const Region* region = nullptr;
    cv::Mat covS, covN, covE;
    double w = 1.0;
    double mouthChange = 0.0;
    double gaze = 0.0;
    double radius = 0.0;   // eye radius R
    double closing = 0.0;  // how far the edit closes an eye, 0..1
};

// How far the edit closes an eye from its neutral contour; 0 for a mouth or an eye that cannot be
// measured.
double ClosingOfTheLids(const Region& region) {
    if (region.neutral.inner.size() < 3 || region.edited.inner.size() < 3) return 0.0;
    return EyeClosing(region.neutral.inner, region.edited.inner);
}

// One row of the region pass: pupil guidance of the fields, shape and colour mismatch, the
// reliability and the generated share. Returns the number of re-aimed pixels that keep some
// reliability.
int RegionRow(const RegionPass& pass, const cv::Mat& neutral, const cv::Mat& edited, const cv::Mat& editToNeutral,
              UhdFeatureVisibility& record, cv::Mat& generated, int y, int x0, int x1) {
    const Region& region = *pass.region;
    const uint8_t* mask = region.mask.ptr<uint8_t>(y);
    const float* covE = pass.covE.ptr<float>(y);
    const cv::Vec2f* motion = editToNeutral.ptr<cv::Vec2f>(y);
    const cv::Vec3f* editedRow = edited.ptr<cv::Vec3f>(y);
    cv::Vec2f* neutralField = record.neutralField.ptr<cv::Vec2f>(y);
    cv::Vec2f* sourceField = record.sourceField.ptr<cv::Vec2f>(y);
    float* reliability = record.detailReliability.ptr<float>(y);
    float* share = generated.ptr<float>(y);
    const double strength = region.strength;
    const double radius = pass.radius;
    const cv::Point2d editedPupil = region.edited.pupil;
    const cv::Point2d neutralPupil = region.neutral.pupil;
    const cv::Point2d sourcePupil = region.source.pupil;
    const bool guided = pass.gaze > 0.0;

    int counted = 0;
    for (int x = x0; x < x1; ++x) {
        // The input motion, also where an earlier region rewrote the fields.
        const cv::Point2d q(x + static_cast<double>(motion[x][0]), y + static_cast<double>(motion[x][1]));
        if (mask[x] == 0) {
            // Just outside the region, under a closing lid, the edit motion of the skin may still
            // reach the open eye's rim: the lid's own change pulls it there.
            if (pass.closing > 0.0 && OnGrid(q.x, q.y)) {
                const double onOpenEye = Smoothstep(kLidReachOutside, kLidFullOutside,
                                                    PolygonSignedDistance(region.neutral.inner, q.x, q.y), 0.0);
                const float handed = static_cast<float>(pass.w * strength * pass.closing * onOpenEye);
                share[x] = std::max(share[x], handed);
                // Nor does that motion say where the photograph of this skin lies: the skin keeps
                // its own place, where a photographic reference reads it.
                neutralField[x] *= 1.0f - handed;
                sourceField[x] *= 1.0f - handed;
            }
            continue;
        }
        const double cov = covE[x];
        double rel = reliability[x];
        cv::Point2d q1 = q, q2 = q;
        const cv::Point2d d(x - editedPupil.x, y - editedPupil.y);
        if (guided) {
            const double t = (std::hypot(d.x, d.y) - 0.65 * radius) / (0.35 * radius);
            const double st = S(t, 0.0);
            const double gw = (1.0 - st) * cov * pass.gaze;
            if (gw > 0.0) {
                const cv::Point2d qn(std::clamp(neutralPupil.x + d.x, 0.0, kGrid - 1.0),
                                     std::clamp(neutralPupil.y + d.y, 0.0, kGrid - 1.0));
                const cv::Vec3f neutralColour = SampleBilinearRgb(neutral, qn);
                const double colourDifference = LargestChannelDifference(editedRow[x], neutralColour);
                const double agreement = Falling((colourDifference - 0.035) / 0.105);
                const double disagreement = S(Length(qn.x - q.x, qn.y - q.y) - 0.5, 1.0);
                rel = (1.0 - pass.gaze * st * disagreement) * (rel * (1.0 - gw) + agreement * gw);
                q1 = qn * gw + q * (1.0 - gw);
                q2 = (d + sourcePupil) * gw + q * (1.0 - gw);
                neutralField[x] = cv::Vec2f(static_cast<float>(q1.x - x), static_cast<float>(q1.y - y));
                sourceField[x] = cv::Vec2f(static_cast<float>(q2.x - x), static_cast<float>(q2.y - y));
                if (rel > 0.0) ++counted;
            }
        }

        const bool valid1 = OnGrid(q1.x, q1.y), valid2 = OnGrid(q2.x, q2.y);
        const double covN1 =
            valid1 ? Bilinear<1>(pass.covN, static_cast<float>(q1.x), static_cast<float>(q1.y))[0] : 0.0;
        const double covS2 =
            valid2 ? Bilinear<1>(pass.covS, static_cast<float>(q2.x), static_cast<float>(q2.y))[0] : 0.0;
        const double shapeMismatch = valid1 && valid2 ? std::max(std::abs(cov - covN1), std::abs(cov - covS2)) : 1.0;
        double change = std::max(pass.mouthChange * cov, shapeMismatch);
        if (guided) {
            // A pixel outside the edited iris whose sample falls on the photographed iris.
            const double onSourceIris =
                1.0 - S((Length(q2.x - sourcePupil.x, q2.y - sourcePupil.y) - 0.7 * radius) / (0.3 * radius), 0.0);
            const double outsideEditedIris = S((Length(d.x, d.y) - 0.7 * radius) / (0.3 * radius), 0.0);
            change = std::max(change, pass.gaze * cov * onSourceIris * outsideEditedIris);
        }
        if (pass.closing > 0.0) {
            // A pixel the closing lid covers, outside the edited eye, whose sample falls on the
            // open eye or its rim: the photograph has no lid there.
            const double covered = Smoothstep(0.5, 1.5, PolygonSignedDistance(region.edited.inner, x, y), 0.0);
            const double onOpenEye =
                std::max(valid1 ? Smoothstep(kLidReachOutside, kLidFullOutside,
                                             PolygonSignedDistance(region.neutral.inner, q1.x, q1.y), 0.0)
                                : 0.0,
                         valid2 ? Smoothstep(kLidReachOutside, kLidFullOutside,
                                             PolygonSignedDistance(region.source.inner, q2.x, q2.y), 0.0)
                                : 0.0);
            change = std::max(change, pass.closing * (1.0 - covered) * onOpenEye);
        }
        const cv::Vec3f neutralColour = SampleBilinearRgb(neutral, q1);
        const double colourMismatch = S((LargestChannelDifference(editedRow[x], neutralColour) - 0.04) / 0.12, 1.0);
        reliability[x] = static_cast<float>(rel * (1.0 - std::max({cov, covN1, covS2}) * strength * colourMismatch));
        share[x] = std::max(share[x], static_cast<float>(pass.w * strength * change));
    }
    return counted;
}

// Builds the record; false from a pass means the callback stopped it.
Status BuildRecord(const UhdFeatureGeometry& geometry, const cv::Mat& neutral, const cv::Mat& edited,
                   const cv::Mat& editToNeutral, const cv::Mat& neutralToEdit, UhdFeatureVisibility& record,
                   const CancelCallback& cancel) {
    RegionSet regions;
    Status status = Regions(geometry, neutral, edited, regions, cancel);
    if (!status.ok()) return status;

    record.neutralField = editToNeutral.clone();
    record.sourceField = editToNeutral.clone();
    record.detailReliability = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    record.generatedShare = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    record.fallback = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    cv::Mat generated(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));

    // Splatted on the calling thread: neighbouring neutral pixels land on the same edited pixels.
    const cv::Mat density = Density(neutralToEdit);
    if (!ForRows(cancel, 0, kGrid, [&](int begin, int end) {
            ReliabilityRows(editToNeutral, neutralToEdit, density, record.detailReliability, begin, end);
        })) {
        return Cancelled();
    }

    for (int k = 0; k < kFeatureCount; ++k) {
        const Region& region = regions[static_cast<size_t>(k)];
        const float held = geometry.sourceReliability[static_cast<size_t>(k)];
        const float photographed = held >= 0.0f ? held : region.source.reliability;
        if (photographed < 1.0f) ++record.unreliableSourceRegions;
        record.regionReliability[static_cast<size_t>(k)] = region.weight;
        record.regionGates[static_cast<size_t>(k)] = region.gate;
        if (!region.active) continue;
        ++record.activeFeatureRegions;
        if (!region.weighted) {
            ++record.fallbackFeatureRegions;
            cv::max(record.fallback, region.envelope, record.fallback);
            continue;
        }
        RegionPass pass;
        pass.region = &region;
        double w = region.weight;
        if (w < 1.0) {
            ++record.fallbackFeatureRegions;
            cv::max(record.fallback, region.envelope * (1.0 - w), record.fallback);
        }
        pass.w = std::isnan(w) ? 1.0 : std::min(w, 1.0);
        pass.covS = ApertureCoverage(region.source.inner);
        pass.covN = ApertureCoverage(region.neutral.inner);
        pass.covE = ApertureCoverage(region.edited.inner);
        if (k == kMouthFeature) {
            const double e = region.edited.opening, n = region.neutral.opening;
            const double o = region.source.opening;
            const double r =
                std::max(std::abs(e - n) / std::max(0.08 * n, 0.5), std::abs(e - o) / std::max(0.08 * o, 0.5));
            pass.mouthChange = S(r - 0.5, 0.0);
        } else {
            const double m = std::min({region.source.pupilScore, region.neutral.pupilScore, region.edited.pupilScore});
            if (m > 0.0) {
                const double gx = (region.edited.pupil.x - region.edited.centre.x) -
                                  static_cast<double>(region.neutral.pupil.x - region.neutral.centre.x);
                const double gy = (region.edited.pupil.y - region.edited.centre.y) -
                                  static_cast<double>(region.neutral.pupil.y - region.neutral.centre.y);
                pass.gaze = S((Length(gx, gy) - 0.15) / 0.6, 0.0) * m * pass.w * region.strength;
            }
            pass.radius = kIrisRadiusShare * std::min(region.edited.width, region.source.width);
            pass.closing = ClosingOfTheLids(region);
        }

        std::vector<cv::Point> inside;
        cv::findNonZero(region.mask, inside);
        if (inside.empty()) continue;
        cv::Rect box = cv::boundingRect(inside);
        if (pass.closing > 0.0) {
            // Room for the skin whose edit motion reaches the open eye from beyond the region.
            constexpr int kClosingMargin = 8;
            box = cv::Rect(box.x - kClosingMargin, box.y - kClosingMargin, box.width + 2 * kClosingMargin,
                           box.height + 2 * kClosingMargin) &
                  cv::Rect(0, 0, kGrid, kGrid);
        }
        // One count per image row: each row task writes only its own slot.
        std::vector<int> rowCounts(static_cast<size_t>(kGrid), 0);
        if (!ForRows(cancel, box.y, box.y + box.height, [&](int begin, int end) {
                for (int y = begin; y < end; ++y) {
                    rowCounts[static_cast<size_t>(y)] =
                        RegionRow(pass, neutral, edited, editToNeutral, record, generated, y, box.x, box.x + box.width);
                }
            })) {
            return Cancelled();
        }
        record.guidedIrisPixels += std::accumulate(rowCounts.begin(), rowCounts.end(), 0);
    }

    // An untrusted region's envelope takes the detail carried along the edit motion away from the
    // whole feature, but it is no share of the edit: the reprojection's support takes up the
    // generated share, and where the edit leaves the region as the neutral draws it the photograph
    // stays in place, as the plain paste keeps it, rather than the generation replacing it.
    cv::Mat handed;
    cv::max(generated, record.fallback, handed);
    if (cv::countNonZero(handed) > 0) {
        const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
        // A map dilated by a pixel, then raised to its own soft edge.
        const auto spread = [&](const cv::Mat& map, cv::Mat& dilated) {
            cv::dilate(map, dilated, element);
            cv::Mat blurred, spreadMap;
            cv::GaussianBlur(dilated, blurred, cv::Size(7, 7), 1.0, 1.0, cv::BORDER_CONSTANT);
            cv::max(dilated, blurred, spreadMap);
            return spreadMap;
        };
        // The share of the carried detail withdrawn: the edit's share and the untrusted envelopes.
        cv::Mat dilatedHanded;
        const cv::Mat withdrawn = spread(handed, dilatedHanded);
        if (cv::countNonZero(record.fallback) > 0) {
            cv::Mat dilatedGenerated;
            record.generatedShare = spread(generated, dilatedGenerated);
        } else {
            record.generatedShare = withdrawn;  // nothing untrusted: `handed` is `generated`
        }
        record.rejectedFeaturePixels = cv::countNonZero(dilatedHanded >= 1.0f);
        cv::multiply(record.detailReliability, 1.0 - withdrawn, record.detailReliability);
    }
    if (CancelRequested(cancel)) return Cancelled();
    return Status::Success();
}

}  // namespace
}  // namespace feature_geometry

using namespace feature_geometry;

Status BuildUhdFeatureVisibility(const UhdFeatureGeometry& geometry, const cv::Mat& neutral, const cv::Mat& edited,
                                 const cv::Mat& editToNeutral, const cv::Mat& neutralToEdit, const cv::Mat& envelope,
                                 UhdFeatureVisibility& visibility, const CancelCallback& cancel) {
    if (!ValidMap(editToNeutral, CV_32FC2) || !ValidMap(neutralToEdit, CV_32FC2) || !ValidMap(envelope, CV_32FC1)) {
        return InvalidGeometry();
    }
    try {
        UhdFeatureVisibility record;
        Status status = BuildRecord(geometry, neutral, edited, editToNeutral, neutralToEdit, record, cancel);
        if (!status.ok()) return status;
        visibility = std::move(record);
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Building the UHD feature visibility ran out of memory.");
    }
}

}  // namespace velmora
