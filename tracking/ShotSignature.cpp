/*
 * Condenses frames into small colour and structure signatures and finds shot limits by comparing
 * neighbours. A signature holds histograms and a coarse luma grid; the distance mixes both, and a
 * cut is judged from up to four consecutive signatures. The search for a shot walks outward from
 * one frame, fetching signatures through a caller's lookup, until it meets a cut or the end of its
 * range. Separately, a detected face gets hue and saturation histograms of its inside and of the
 * area below it, for comparing two faces by colour. Both distances run from 0 to 1 and give 1 for
 * invalid input.
 */
#include "tracking/ShotSignature.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {
namespace {

// One of 128 x 128 samples, so that each signature histogram sums to 1. Being a power of two, it
// adds up in float without rounding.
constexpr float kSampleMass = 1.0f / 16384.0f;

// Yields a channel in 0 to 1, with non-finite values read as 0. The copies by memcpy avoid
// assuming that the pixel address is aligned for its type.
float ReadChannel(const unsigned char* pixel, int depth, int channel) {
    float v = 0.0f;
    switch (depth) {
        case 0: v = static_cast<float>(pixel[channel]) / 255.0f; break;
        case 1: {
            uint16_t raw;
            std::memcpy(&raw, pixel + channel * 2, sizeof(raw));
            v = static_cast<float>(raw) / 65535.0f;
            break;
        }
        default: std::memcpy(&v, pixel + channel * 4, sizeof(v)); break;
    }
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

// Bytes per channel; 0 marks an unsupported depth, which ComputeShotSignature must reject because
// ReadChannel would read it as float.
int ElementSize(int depth) { return depth == 0 ? 1 : depth == 1 ? 2 : depth == 2 ? 4 : 0; }

// Shared mass of two histograms that sum to 1: equal ones give 1, ones without a common bin give
// 0. For {0.75, 0.25} and {0.5, 0.5} it is 0.5 + 0.25 = 0.75.
template <size_t N>
double Intersection(const std::array<float, N>& a, const std::array<float, N>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < N; ++i) sum += std::min(a[i], b[i]);
    return sum;
}

// Hellinger distance of two 64-bin histograms through their Bhattacharyya coefficient.
double Hellinger(const std::array<float, 64>& a, const std::array<float, 64>& b) {
    double bc = 0.0;
    for (size_t i = 0; i < 64; ++i) bc += std::sqrt(std::max(a[i], 0.0f) * std::max(b[i], 0.0f));
    // Rounding can lift the coefficient slightly above 1, which would otherwise put a negative
    // number under the root.
    return std::sqrt(std::max(0.0, 1.0 - std::min(bc, 1.0)));
}

// Samples a 24 x 24 lattice of cell centres in the rectangle and counts hue and saturation.
// Returns false, with histogram untouched, if no sample qualifies. The frame must be at least 2 x
// 2 for the interpolation.
bool RegionHistogram(const FloatRgbFrame& frame, double x0, double x1, double y0, double y1,
                     std::array<float, 64>& histogram) {
    std::array<double, 64> bins{};
    uint64_t count = 0;
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 24; ++j) {
            const double x = x0 + (j + 0.5) / 24.0 * (x1 - x0);
            const double y = y0 + (i + 0.5) / 24.0 * (y1 - y0);
            // Samples outside the frame are dropped, not moved to its edge. The negated test also
            // drops NaN coordinates.
            if (!(x >= 0.0 && x <= frame.width - 1 && y >= 0.0 && y <= frame.height - 1)) continue;
            // Stopping at width - 2 keeps the right neighbour inside the frame; at x = width - 1,
            // fx is 1 and that neighbour gets the full weight.
            const int cx = std::min(frame.width - 2, static_cast<int>(x));
            const int cy = std::min(frame.height - 2, static_cast<int>(y));
            const double fx = x - cx, fy = y - cy;
            double rgb[3];
            bool finite = true;
            for (int c = 0; c < 3; ++c) {
                const float* r0 = frame.pixels + static_cast<int64_t>(cy) * frame.rowStride;
                const float* r1 = r0 + frame.rowStride;
                const double v = (1 - fx) * (1 - fy) * r0[cx * 3 + c] + fx * (1 - fy) * r0[(cx + 1) * 3 + c] +
                                 (1 - fx) * fy * r1[cx * 3 + c] + fx * fy * r1[(cx + 1) * 3 + c];
                if (!std::isfinite(v)) finite = false;
                rgb[c] = std::clamp(v, 0.0, 1.0);
            }
            if (!finite) continue;
            const double r = rgb[0], g = rgb[1], b = rgb[2];
            const double v = std::max({r, g, b});
            const double chroma = v - std::min({r, g, b});
            const double s = v > 0.0 ? chroma / v : 0.0;
            // Dark or nearly grey samples have no dependable hue. The test also keeps chroma above
            // zero for the divisions below.
            if (v < 0.08 || s < 0.1) continue;
            double h;
            if (v == r) {
                h = std::fmod((g - b) / chroma, 6.0);
            } else if (v == g) {
                h = (b - r) / chroma + 2.0;
            } else {
                h = (r - g) / chroma + 4.0;
            }
            if (h < 0.0) h += 6.0;
            // Sixteen hue bins times four saturation bins. Orange (1, 0.5, 0) has h = 0.5 and s =
            // 1: hue bin 1, saturation bin 4 clamped to 3, hence bin 7.
            const int hueBin = std::clamp(static_cast<int>(h / 6.0 * 16.0), 0, 15);
            const int satBin = std::clamp(static_cast<int>(s * 4.0), 0, 3);
            bins[static_cast<size_t>(hueBin * 4 + satBin)] += 1.0;
            ++count;
        }
    }
    if (count == 0) return false;
    // Dividing by the samples counted, not by 576, keeps regions with many dropped samples
    // comparable.
    for (size_t i = 0; i < 64; ++i) histogram[i] = static_cast<float>(bins[i] / static_cast<double>(count));
    return true;
}

}  // namespace

Status ComputeShotSignature(const ShotPixelView& view, ShotSignature& signature) {
    // Reset first, so a rejected image leaves a signature marked invalid.
    signature = ShotSignature{};
    const int elementSize = ElementSize(view.depth);
    // rowBytes may be negative for rows stored in reverse, hence the absolute value; data then has
    // to point at the row read as row 0.
    if (view.data == nullptr || view.width < 32 || view.height < 32 ||
        (view.components != 1 && view.components != 3 && view.components != 4) || elementSize == 0 ||
        std::abs(view.rowBytes) < static_cast<int64_t>(view.width) * view.components * elementSize) {
        return Status(StatusCode::InvalidArgument, "Invalid shot signature image.");
    }
    std::array<float, 128 * 128> luma{};
    const auto* base = static_cast<const unsigned char*>(view.data);
    for (int r = 0; r < 128; ++r) {
        // Takes the centre of each of 128 bands: at height 1080 the first row is 4 and the last
        // 1075. Below 128 rows, some are read more than once.
        const int row = static_cast<int>((r + 0.5) * view.height / 128.0);
        const unsigned char* line = base + static_cast<int64_t>(row) * view.rowBytes;
        for (int c = 0; c < 128; ++c) {
            const int column = static_cast<int>((c + 0.5) * view.width / 128.0);
            const unsigned char* pixel = line + static_cast<int64_t>(column) * view.components * elementSize;
            float R, G, B;
            if (view.components == 1) {
                R = G = B = ReadChannel(pixel, view.depth, 0);
            } else {
                R = ReadChannel(pixel, view.depth, 0);
                G = ReadChannel(pixel, view.depth, 1);
                B = ReadChannel(pixel, view.depth, 2);
            }
            const float Y = 0.2126f * R + 0.7152f * G + 0.0722f * B;
            // Y = 1 would land in bin 32, so it is folded into the last one.
            const int yBin = std::min(31, static_cast<int>(Y * 32.0f));
            // Colour differences under Rec. 709 weights, shifted so that neutral grey sits around
            // 0.5.
            const float U = (B - Y) / 1.8556f + 0.5f;
            const float V = (R - Y) / 1.5748f + 0.5f;
            auto chromaBin = [](float value) {
                if (!std::isfinite(value)) return 0;
                return std::min(7, static_cast<int>(std::clamp(value, 0.0f, 1.0f) * 8.0f));
            };
            signature.lumaHistogram[static_cast<size_t>(yBin)] += kSampleMass;
            signature.blueDifferenceHistogram[static_cast<size_t>(chromaBin(U))] += kSampleMass;
            signature.redDifferenceHistogram[static_cast<size_t>(chromaBin(V))] += kSampleMass;
            luma[static_cast<size_t>(r * 128 + c)] = Y;
        }
    }
    // Each grid cell is the mean of a 4 x 4 block of samples; 0.0625 is 1/16.
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 32; ++j) {
            double sum = 0.0;
            for (int a = 0; a < 4; ++a) {
                for (int b = 0; b < 4; ++b) sum += luma[static_cast<size_t>((4 * i + a) * 128 + 4 * j + b)];
            }
            signature.lumaGrid[static_cast<size_t>(i * 32 + j)] = static_cast<float>(sum * 0.0625);
        }
    }
    signature.valid = true;
    return Status();
}

double ShotSignatureDistance(const ShotSignature& p, const ShotSignature& q) {
    if (!p.valid || !q.valid) return 1.0;
    const double iy = Intersection(p.lumaHistogram, q.lumaHistogram);
    const double iu = Intersection(p.blueDifferenceHistogram, q.blueDifferenceHistogram);
    const double iv = Intersection(p.redDifferenceHistogram, q.redDifferenceHistogram);
    // Histogram part, with luma weighing most: intersections of 0.5, 1 and 1 give 1 - (0.3 + 0.2 +
    // 0.2) = 0.3.
    const double h = std::clamp(1.0 - (0.6 * iy + 0.2 * iu + 0.2 * iv), 0.0, 1.0);

    constexpr double n = 1024.0;
    double mp = 0.0, mq = 0.0;
    for (size_t i = 0; i < 1024; ++i) {
        mp += p.lumaGrid[i];
        mq += q.lumaGrid[i];
    }
    mp /= n;
    mq /= n;
    double vp = 0.0, vq = 0.0, cov = 0.0;
    for (size_t i = 0; i < 1024; ++i) {
        const double a = p.lumaGrid[i] - mp, b = q.lumaGrid[i] - mq;
        vp += a * a;
        vq += b * b;
        cov += a * b;
    }
    // Correlation is undefined without variance. Two flat grids count as alike in structure,
    // leaving a brightness change to the histograms; one flat grid counts as uncorrelated, so s
    // becomes 0.5.
    const bool flatP = vp / n < 1e-6, flatQ = vq / n < 1e-6;
    double rho;
    if (flatP && flatQ) {
        rho = 1.0;
    } else if (flatP || flatQ) {
        rho = 0.0;
    } else {
        rho = cov / std::sqrt(vp * vq);
    }
    // Maps correlation 1 to 0 and -1 to 1. The means are removed, so a uniform brightness shift
    // does not register here.
    const double s = std::clamp((1.0 - rho) / 2.0, 0.0, 1.0);
    return 0.5 * h + 0.5 * s;
}

// Decides whether a cut lies between a and b. A null before or after stands for a neighbour beyond
// the clip, and its tests are skipped.
bool IsShotCut(const ShotSignature* before, const ShotSignature& a, const ShotSignature& b, const ShotSignature* after,
               const ShotBoundaryThresholds& t) {
    const double d = ShotSignatureDistance(a, b);
    const double dPrev = before ? ShotSignatureDistance(*before, a) : 0.0;
    const double dNext = after ? ShotSignatureDistance(b, *after) : 0.0;
    const double cross = t.crossRatio * d;
    if (before) {
        // Guards against a brief disturbance: if a is one odd frame between similar ones, before
        // and b stay close and no cut is reported.
        if (!(ShotSignatureDistance(*before, b) > cross)) return false;
        if (after && !(ShotSignatureDistance(a, *after) > cross)) return false;
    } else if (after) {
        if (!(ShotSignatureDistance(a, *after) > cross)) return false;
    }
    // The change must be a strict peak; one merely equal to a neighbouring change is motion or a
    // fade. Identical frames have d = 0 and fail here too.
    if (!(d > dPrev && d > dNext)) return false;
    // A large jump suffices alone; a moderate one must stand out from its surroundings. With high
    // 0.5, low 0.2 and ratio 3, d = 0.3 passes beside a neighbour of 0.05 but not beside 0.15.
    return d >= t.high || (d >= t.low && d >= t.ratio * std::max(dPrev, dNext));
}

// Returns the inclusive first and last frame of the shot, confined to both the window and the
// clip. A frame outside that range gets a shot of its own.
std::pair<int64_t, int64_t> ShotAround(int64_t frame, int64_t lower, int64_t upper, int64_t clipFirst, int64_t clipLast,
                                       const ShotSignatureLookup& lookup, int* missing,
                                       const ShotBoundaryThresholds& thresholds) {
    if (missing) *missing = 0;
    const int64_t lo = std::max(lower, clipFirst);
    const int64_t hi = std::min(upper, clipLast);
    if (frame < lo || frame > hi) return {frame, frame};
    auto get = [&](int64_t k) -> const ShotSignature* {
        if (!lookup) return nullptr;
        const ShotSignature* s = lookup(k);
        return s && s->valid ? s : nullptr;
    };
    // Tests the boundary between k and k + 1. An unavailable signature counts as a cut, so a shot
    // does not extend over unknown frames. Neighbours are required up to the clip's ends, not the
    // window's, so the lookup can be asked for frames outside the window.
    auto cutBetween = [&](int64_t k) {
        const ShotSignature* a = get(k);
        const ShotSignature* b = get(k + 1);
        const ShotSignature* before = k > clipFirst ? get(k - 1) : nullptr;
        const ShotSignature* after = k + 2 <= clipLast ? get(k + 2) : nullptr;
        if (a && b && (before || k <= clipFirst) && (after || k + 2 > clipLast)) {
            return IsShotCut(before, *a, *b, after, thresholds);
        }
        if (missing) ++*missing;
        return true;
    };
    int64_t start = lo;
    // The boundary tested lies just before s, so s itself opens the shot: with a cut between 6 and
    // 7, a walk from 10 stops at 7. Since each walk ends at its first gap, missing reaches 2 at
    // most.
    for (int64_t s = frame; s > lo; --s) {
        if (cutBetween(s - 1)) {
            start = s;
            break;
        }
    }
    int64_t end = hi;
    for (int64_t e = frame; e < hi; ++e) {
        if (cutBetween(e)) {
            end = e;
            break;
        }
    }
    return {start, end};
}

FaceColour MeasureFaceColour(const FloatRgbFrame& frame, const FaceDetection& d) {
    FaceColour colour;
    if (frame.pixels == nullptr || frame.width < 2 || frame.height < 2) return colour;
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height) ||
        !std::isfinite(d.score) || !(d.width > 0.0) || !(d.height > 0.0)) {
        return colour;
    }
    // For a box at (100, 50) of 100 x 100, the face region is x 120 to 180, y 70 to 130, which
    // trims the box edges; the region below is x 110 to 190, y 150 to 210.
    const bool face = RegionHistogram(frame, d.x + 0.2 * d.width, d.x + d.width - 0.2 * d.width, d.y + 0.2 * d.height,
                                      d.y + d.height - 0.2 * d.height, colour.face);
    const bool below = RegionHistogram(frame, d.x + 0.1 * d.width, d.x + 0.9 * d.width, d.y + d.height,
                                       d.y + d.height + 0.6 * d.height, colour.below);
    // Both regions are needed, so a face touching the bottom of the frame, with nothing below it,
    // has no valid colour.
    colour.valid = face && below;
    return colour;
}

double FaceColourDistance(const FaceColour& p, const FaceColour& q) {
    if (!p.valid || !q.valid) return 1.0;
    return (Hellinger(p.face, q.face) + Hellinger(p.below, q.below)) / 2.0;
}

}  // namespace velmora
