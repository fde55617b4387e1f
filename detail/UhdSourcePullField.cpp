// The source pull field of the UHD reprojection: per pull pixel, where the native composer reads the
// photograph, how strongly, and which colour the generation adds on top.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora::uhd_reprojection {
namespace {

constexpr float kFadeReadReach = 1.0f;  // grid pixels

inline float Unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

void PullRow(const PullInputs& in, float* field, double* coverageRows, cv::Mat& invented, int y) {
    const ReprojectionFrame& frame = *in.frame;
    const int channels = in.channels;
    const bool sourceOnly = channels == 10;
    const float ns = frame.nativeScale;
    const float lastNative = static_cast<float>(in.dimension - 1);
    const float s = in.blend;
    const float pres = in.preservation;
    const float py = static_cast<float>(y);
    const float gy = py - frame.ay;
    const float* detail = in.detailWeight.ptr<float>(y);
    const float* carry = in.carryWeight.empty() ? nullptr : in.carryWeight.ptr<float>(y);
    const float* carryShift = in.carryShift.empty() ? nullptr : in.carryShift.ptr<float>(y);
    const float* aligned = in.alignedSupport.empty() ? nullptr : in.alignedSupport.ptr<float>(y);
    const float* region = in.regionWeight.empty() ? nullptr : in.regionWeight.ptr<float>(y);
    const float* editOnly = in.editOnlyWeight.empty() ? nullptr : in.editOnlyWeight.ptr<float>(y);
    float* inventedRow = invented.empty() ? nullptr : invented.ptr<float>(y);
    const bool automatic = !in.automaticRegistration.empty();
    double coverage = 0.0;

    for (int x = 0; x < kGridSide; ++x) {
        float* record = field + (static_cast<std::size_t>(y) * kGridSide + x) * static_cast<std::size_t>(channels);
        record[2] = 1.0f;  // the photograph itself, undisplaced
        const float px = static_cast<float>(x);
        const float gx = px - frame.ax;
        if (!OnGrid(gx, gy)) continue;

        cv::Vec2f sd(0.0f, 0.0f);
        if (sourceOnly) {
            if (carryShift)
                sd = cv::Vec2f(carryShift[2 * x], carryShift[2 * x + 1]);
            else if (!in.fieldA.empty())
                sd = Bilinear<2>(in.fieldA, gx, gy);
            record[6] = sd[0];
            record[7] = sd[1];
            if (carry && carry[x] > 0.0f) {
                record[0] = sd[0];
                record[1] = sd[1];
                continue;
            }
        }
        if (detail[x] <= 0.0f) continue;

        cv::Vec3f gen = SampleDecodedRgbCubic(in.workingEdit, gx, gy);
        if (pres < 1.0f) gen = pres * gen + (1.0f - pres) * SampleDecodedRgbCubic(in.edited, gx, gy);
        const cv::Vec2f r1 = Bilinear<2>(in.residual, gx, gy);
        const float p1x = gx + r1[0];
        const float p1y = gy + r1[1];
        const cv::Vec2f m2 = Bilinear<2>(in.pull, gx, gy);
        const cv::Vec2f t = CarriedOffset(frame, gx, gy);

        // Photographic pull: the photograph's detail at the position the neutral shows for g.
        cv::Vec2f displacement = m2 + t;
        float w = 0.0f;
        float v = 0.0f;
        cv::Vec3f corr = gen;
        cv::Vec3f blurredPart(0.0f, 0.0f, 0.0f);
        float blurredShare = 0.0f;
        const float srcX = (px + displacement[0]) * ns;
        const float srcY = (py + displacement[1]) * ns;
        bool usable = OnGrid(p1x, p1y);
        if (usable && s != 1.0f) usable = WithinSide(srcX, srcY, lastNative);
        if (usable) {
            v = VisibilityWeight(frame, gx, gy, p1x, p1y)[0] * pres;
            if (!in.motionAgreement.empty()) v *= Bilinear<1>(in.motionAgreement, gx, gy)[0];
            if (in.refineDetail) coverage += static_cast<double>(v) / static_cast<double>(kGridPixels);
            w = s * v;
            corr = gen - v * SampleDecodedRgbCubic(in.neutral, p1x, p1y);
            if (s < 1.0f) {
                blurredShare = (1.0f - s) * v;
                blurredPart = blurredShare * SampleSourceRgb(in.blurredPhotograph, srcX, srcY);
                corr += blurredPart;
            }
        }

        // Automatic pull: only the photograph's fine detail, at the registered position. Outside
        // the mouth a mouth setting leaves the face as the default mode makes it.
        bool automaticTook = false;
        const float automaticShare =
            !automatic ? 0.0f : (in.mouthRoad.empty() ? 1.0f : 1.0f - Unit(Bilinear<1>(in.mouthRoad, gx, gy)[0]));
        if (automaticShare > 0.0f) {
            const cv::Vec2f registration = Bilinear<2>(in.automaticRegistration, gx, gy);
            const cv::Vec2f off = t + registration;
            const float va = Bilinear<1>(in.automaticWeight, gx, gy)[0];
            const float wa = s * va;
            const float sx = (px + off[0]) * ns;
            const float sy = (py + off[1]) * ns;
            cv::Vec3f coarse = SampleSourceRgb(in.automaticBlurred, sx, sy);
            const cv::Vec3f fine = coarse;
            // Along the jaw line the coarse band is split off at the scale the decode draws it at;
            // inside the open eyes, over the lips and over the soft edges it is the edit itself.
            for (const uhd_reprojection::DetailScaleZone& zone : in.automaticScaleZones) {
                const float k = zone.share.empty() ? 0.0f : Unit(Bilinear<1>(zone.share, gx, gy)[0]);
                if (!(k > 0.0f)) continue;
                // The photograph blurred to the decode's scale still stood where the registration
                // put it, and where that was a fraction of a pixel off the decode's edge the detail
                // added the edge's other half beside it: a dark rim on a lip and a light one on the
                // skin, a pale ring round a moved pupil.
                if (zone.editBand) {
                    coarse = (1.0f - k) * coarse + k * gen;
                    continue;
                }
                // Read as far beyond the registration as the edit draws the zone's edges off it.
                const cv::Vec2f moved = zone.shift.empty() ? cv::Vec2f(0.0f, 0.0f) : Bilinear<2>(zone.shift, gx, gy);
                const float ex = sx + moved[0] * ns - static_cast<float>(zone.origin.x);
                const float ey = sy + moved[1] * ns - static_cast<float>(zone.origin.y);
                if (ex >= 0.0f && ey >= 0.0f && ex <= static_cast<float>(zone.blurred.cols - 1) &&
                    ey <= static_cast<float>(zone.blurred.rows - 1)) {
                    // The band takes out only the softness the edit itself shows at the pixel: it
                    // lies between the fine band's value and the edit's. Split off beyond it, where
                    // the registration puts a photographed edge a fraction of a pixel beside the
                    // edit's, the photograph's detail left a light rim on the skin beside the edge.
                    cv::Vec3f band = SampleSourceRgb(zone.blurred, ex, ey);
                    for (int c = 0; c < 3; ++c)
                        band[c] = std::clamp(band[c], std::min(fine[c], gen[c]), std::max(fine[c], gen[c]));
                    coarse = (1.0f - k) * coarse + k * band;
                }
            }
            // Where the edit leaves an open eye unchanged, the photograph stands as it is: the
            // generation less the neutral one (read along the registration) plus the photograph.
            const float unchanged =
                in.automaticEyeUnchanged.empty() ? 0.0f : Unit(Bilinear<1>(in.automaticEyeUnchanged, gx, gy)[0]);
            if (unchanged > 0.0f) {
                coarse = (1.0f - unchanged) * coarse +
                         unchanged * SampleDecodedRgbCubic(in.neutral, gx + registration[0], gy + registration[1]);
            }
            const cv::Vec3f corrA = gen - wa * coarse;
            // A registration the detail takes nothing from was rejected: it says nothing of where
            // the photograph shows the pixel, and a reference read there (or along the motion, which
            // beside a raised brow's end still lands on the brow) shows whatever feature it finds.
            // Such a pixel keeps its own place, shifted only by the carried offset.
            const bool registered = va > 0.0f;
            if (automaticShare >= 1.0f) {
                v = va;
                w = wa;
                corr = corrA;
                blurredPart = cv::Vec3f(0.0f, 0.0f, 0.0f);
                blurredShare = 0.0f;
                displacement = registered ? off : t;
            } else {
                // Across the mouth road's fade both pulls share the pixel; it is read where the
                // larger share reads it, which in the flat skin of the fade moves only its grain.
                // Read more than a grid pixel from its registration (a turn the registration follows
                // and the edit motion loses, 15 to 30 grid pixels apart at the jaw), the detail
                // would add the photograph there less its blur at the registration, a ghost of the
                // edges between the two; the Automatic share then adds none.
                const auto apart = [&](const cv::Vec2f& other) {
                    return std::hypot(other[0] - off[0], other[1] - off[1]) > kFadeReadReach;
                };
                const bool readElsewhere = automaticShare < 0.5f && apart(displacement) && (!sourceOnly || apart(sd));
                const float rest = 1.0f - automaticShare;
                v = automaticShare * (readElsewhere ? 0.0f : va) + rest * v;
                w = automaticShare * (readElsewhere ? 0.0f : wa) + rest * w;
                corr = automaticShare * (readElsewhere ? gen : corrA) + rest * corr;
                blurredPart *= rest;
                blurredShare *= rest;
                if (automaticShare >= 0.5f) displacement = registered ? off : t;
            }
            automaticTook = automaticShare >= 0.5f;
        }

        float sourceOnlyWeight = 0.0f;
        float unwarpedWeight = 0.0f;
        if (sourceOnly) {
            float k;
            if (aligned) {
                const float exclusion = in.exclusion.empty() ? 0.0f : Bilinear<1>(in.exclusion, gx, gy)[0];
                k = pres * (aligned[x] * (1.0f - exclusion));
            } else {
                k = pres * Bilinear<1>(in.sourceOnlySupport, gx, gy)[0];
            }
            // A share outside [0, 1] would break the composer's weight invariants.
            k = Unit(k);
            const bool inRegion = region && region[x] > 0.0f;
            const bool noShare = k <= 0.0f && !inRegion;
            const bool unchanged = noShare && (in.mouthMode != 0 || automaticTook ||
                                               (sd[0] == displacement[0] && sd[1] == displacement[1]));
            // The Automatic detail's weight is measured at its registration and its correction takes
            // the blurred photograph there, so a pixel it takes stays read there; the source-only
            // share is read at sd through its own channels. Moved to sd, the detail's weight read the
            // whole photograph at sd less its blur at the registration: where a turned eye's field
            // and the registration part by 20 grid pixels, the photographed eye's white came out on
            // the cheek at the fade of the source-only support.
            if (!unchanged) {
                if (v > 0.0f && s < 1.0f && !automaticTook) {
                    // The blurred part moves with the pixel to the source-only displacement.
                    const cv::Vec3f delta =
                        SampleSourceRgb(in.blurredPhotograph, (px + sd[0]) * ns, (py + sd[1]) * ns) -
                        SampleSourceRgb(in.blurredPhotograph, (px + displacement[0]) * ns, (py + displacement[1]) * ns);
                    corr += (1.0f - s) * v * delta;
                    blurredPart += (1.0f - s) * v * delta;
                }
                if (!noShare) {
                    const float src2X = (px + sd[0]) * ns;
                    const float src2Y = (py + sd[1]) * ns;
                    float q = 0.0f;
                    cv::Vec3f e(0.0f, 0.0f, 0.0f);
                    if (WithinSide(src2X, src2Y, lastNative)) {
                        q = in.fieldB.empty() ? 0.0f : Unit(Bilinear<1>(in.fieldB, gx, gy)[0]);
                        if (s < 1.0f && q > 0.0f)
                            e = (1.0f - s) * q * SampleSourceRgb(in.blurredPhotograph, src2X, src2Y);
                    }
                    w *= 1.0f - k;
                    corr = corr * (1.0f - k) + k * e;
                    blurredPart = blurredPart * (1.0f - k) + k * e;
                    blurredShare = blurredShare * (1.0f - k) + k * (s < 1.0f ? (1.0f - s) * q : 0.0f);
                    sourceOnlyWeight = s * q * k;
                    unwarpedWeight = (1.0f - q) * k;
                    if (editOnly) {
                        // Outside what the edit itself asks for, the photograph at sd takes the pixel.
                        const float ratio = detail[x] > 0.0f ? Unit(editOnly[x] / detail[x]) : 0.0f;
                        w *= ratio;
                        corr *= ratio;
                        blurredPart *= ratio;
                        blurredShare *= ratio;
                        sourceOnlyWeight = sourceOnlyWeight * ratio + (1.0f - unwarpedWeight) * (1.0f - ratio);
                    }
                }
                if (!automaticTook) displacement = sd;
            }
        }

        if (inventedRow) {
            float* inv = inventedRow + 4 * x;
            const cv::Vec3f own = corr - blurredPart;
            inv[0] = own[0];
            inv[1] = own[1];
            inv[2] = own[2];
            inv[3] = Unit(1.0f - (w + sourceOnlyWeight + unwarpedWeight + blurredShare));
        }
        record[0] = displacement[0];
        record[1] = displacement[1];
        record[2] = w;
        record[3] = corr[0];
        record[4] = corr[1];
        record[5] = corr[2];
        if (sourceOnly) {
            record[8] = sourceOnlyWeight;
            record[9] = unwarpedWeight;
        }
    }
    if (in.refineDetail) coverageRows[y] += coverage;
}

void BlurFoldInRow(int channels, float* field, const cv::Mat& invented, const cv::Mat& blurred, int y) {
    const float* inv = invented.ptr<float>(y);
    const float* blur = blurred.ptr<float>(y);
    for (int x = 0; x < kGridSide; ++x) {
        const float* a = inv + 4 * x;
        const float* b = blur + 4 * x;
        if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]) continue;
        float* record = field + (static_cast<std::size_t>(y) * kGridSide + x) * static_cast<std::size_t>(channels);
        const float alpha = a[3];
        float beta = Unit(1.0f - b[3]);
        if (1.0f - alpha > 0.0001f) {
            beta /= 1.0f - alpha;
            record[2] *= beta;
            if (channels == 10) {
                record[8] *= beta;
                record[9] *= beta;
                const float sum = record[2] + record[8] + record[9];
                if (sum > 1.0f) {
                    record[2] /= sum;
                    record[8] /= sum;
                    record[9] /= sum;
                }
            } else if (record[2] > 1.0f) {
                record[2] = 1.0f;
            }
            for (int c = 0; c < 3; ++c) record[3 + c] = beta * (record[3 + c] - a[c]) + b[c];
        } else {
            // The invented detail covered the pixel: its blurred copy replaces the correction.
            record[2] = beta;
            if (channels == 10) {
                record[8] = 0.0f;
                record[9] = 0.0f;
            }
            for (int c = 0; c < 3; ++c) record[3 + c] = b[c];
        }
    }
}

}  // namespace velmora::uhd_reprojection
