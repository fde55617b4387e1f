/*
 * Smooths a sequence of per-frame face crops and answers which crop to use at a frame or at a
 * fractional time. SmoothCropTrack splits the measurements into four channels (centre x, centre y,
 * log extent, angle) and runs RtsSmooth1d on each one at two strengths. It then derives a third,
 * pinned sequence that passes through the measured values. The query functions pick one of the
 * three by mode and turn its state back into a crop, so they need a track that was built first.
 * Centres are stored in units of the track's reference extent and rates are per frame.
 */
#include "tracking/CropTrackInternal.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora {
namespace {

constexpr double kPi = 3.14159265358979323846;

using Vec2 = std::array<double, 2>;
using Mat2 = std::array<double, 4>;  // row-major

Mat2 Mul(const Mat2& a, const Mat2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}
Mat2 Transpose(const Mat2& a) { return {a[0], a[2], a[1], a[3]}; }
Mat2 Add(const Mat2& a, const Mat2& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; }
Mat2 Sub(const Mat2& a, const Mat2& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]}; }
Vec2 Apply(const Mat2& a, const Vec2& v) { return {a[0] * v[0] + a[1] * v[1], a[2] * v[0] + a[3] * v[1]}; }
// Divides by the determinant directly, so the matrix must be invertible. RtsSmooth1d passes
// predicted covariances, and for q > 0 the process noise alone has the determinant q * q / 12.
Mat2 Inverse(const Mat2& a) {
    const double det = a[0] * a[3] - a[1] * a[2];
    return {a[3] / det, -a[1] / det, -a[2] / det, a[0] / det};
}

// Takes a copy because sorting reorders it. An even count averages the middle pair, so {1, 2, 4,
// 10} gives 3. Empty input gives 0, which SmoothCropTrack treats as no usable value.
double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Returns a reference into the track, which must outlive it. A mode other than Off or Strong gets
// the standard sequence.
const std::vector<CropState>& Sequence(const SmoothedCropTrack& track, TemporalConsistencyMode mode) {
    switch (mode) {
        case TemporalConsistencyMode::Off: return track.pinnedStates;
        case TemporalConsistencyMode::Strong: return track.strongStates;
        default: return track.standardStates;
    }
}

// Holds frames outside the track at its first or last entry: with firstFrame 100 and 10
// measurements, frame 95 gives 0 and frame 200 gives 9. The track must have at least one
// measurement, since std::clamp needs an upper bound no lower than the lower one.
size_t ClampedIndex(const SmoothedCropTrack& track, int64_t frame) {
    const int64_t count = static_cast<int64_t>(track.measurements.size());
    return static_cast<size_t>(std::clamp<int64_t>(frame - track.firstFrame, 0, count - 1));
}

}  // namespace

// Kalman filter forwards, then a Rauch-Tung-Striebel pass backwards, over a state of position and
// velocity. An empty optional in z is a frame without measurement, R is the variance of each
// measurement, q the process noise and V the initial velocity variance. The result is empty if the
// sizes differ or nothing was measured.
Rts1dResult RtsSmooth1d(std::span<const std::optional<double>> z, std::span<const double> R, double q, double V) {
    Rts1dResult out;
    const size_t n = z.size();
    if (n != R.size()) return out;
    size_t first = n;
    for (size_t k = 0; k < n; ++k) {
        if (z[k].has_value()) {
            first = k;
            break;
        }
    }
    if (first == n) return out;
    // One step is one frame, so F adds the velocity to the position once. Q is the matching noise
    // for a velocity that drifts at random during that frame.
    const Mat2 F = {1, 1, 0, 1};
    const Mat2 Q = {q / 3.0, q / 2.0, q / 2.0, q};
    std::vector<Vec2> x(n), xPred(n), xs(n);
    std::vector<Mat2> P(n), PPred(n), Ps(n);
    x[first] = {*z[first], 0.0};
    P[first] = {R[first], 0.0, 0.0, V};
    for (size_t k = first; k + 1 < n; ++k) {
        xPred[k + 1] = Apply(F, x[k]);
        PPred[k + 1] = Add(Mul(Mul(F, P[k]), Transpose(F)), Q);
        if (z[k + 1].has_value()) {
            const Mat2& Pm = PPred[k + 1];
            const double S = Pm[0] + R[k + 1];
            // The gain sets how far the measurement pulls the prediction: a predicted variance of
            // 3 and R of 1 give 3 / 4, so the position moves three quarters of the way.
            const Vec2 K = {Pm[0] / S, Pm[2] / S};
            const double innovation = *z[k + 1] - xPred[k + 1][0];
            x[k + 1] = {xPred[k + 1][0] + K[0] * innovation, xPred[k + 1][1] + K[1] * innovation};
            const Mat2 IKH = {1.0 - K[0], 0.0, -K[1], 1.0};
            const Mat2 KRK = {K[0] * R[k + 1] * K[0], K[0] * R[k + 1] * K[1], K[1] * R[k + 1] * K[0],
                              K[1] * R[k + 1] * K[1]};
            // The longer Joseph form of the covariance update keeps P symmetric and non-negative
            // under rounding, which the backward pass relies on when it inverts predictions.
            P[k + 1] = Add(Mul(Mul(IKH, Pm), Transpose(IKH)), KRK);
        } else {
            x[k + 1] = xPred[k + 1];
            P[k + 1] = PPred[k + 1];
        }
    }
    xs[n - 1] = x[n - 1];
    Ps[n - 1] = P[n - 1];
    // The decrement inside the condition makes the unsigned index run from n - 2 down to first
    // without wrapping in the body. With n = 4 and first = 1 it visits 2 and 1. Each step needs
    // the prediction stored for k + 1 by the forward pass.
    for (size_t k = n - 1; k-- > first;) {
        const Mat2 G = Mul(Mul(P[k], Transpose(F)), Inverse(PPred[k + 1]));
        const Vec2 diff = {xs[k + 1][0] - xPred[k + 1][0], xs[k + 1][1] - xPred[k + 1][1]};
        const Vec2 corr = Apply(G, diff);
        xs[k] = {x[k][0] + corr[0], x[k][1] + corr[1]};
        Ps[k] = Add(P[k], Mul(Mul(G, Sub(Ps[k + 1], PPred[k + 1])), Transpose(G)));
    }
    // Frames before the first measurement are extended backwards at constant velocity: position 10
    // with velocity 1 at first = 2 gives 9 and 8. Their variance is just a copy, so it doesn't
    // grow with distance.
    for (size_t k = 0; k < first; ++k) {
        xs[k] = {xs[first][0] - static_cast<double>(first - k) * xs[first][1], xs[first][1]};
        Ps[k] = Ps[first];
    }
    out.position.resize(n);
    out.velocity.resize(n);
    out.variance.resize(n);
    for (size_t k = 0; k < n; ++k) {
        out.position[k] = xs[k][0];
        out.velocity[k] = xs[k][1];
        out.variance[k] = Ps[k][0];
    }
    return out;
}

SmoothedCropTrack SmoothCropTrack(int64_t firstFrame, std::span<const CropMeasurement> m,
                                  const CropTrackParameters& p) {
    SmoothedCropTrack track;
    track.firstFrame = firstFrame;
    track.measurements.assign(m.begin(), m.end());
    const size_t n = m.size();
    // Both ends must be measured, so each gap has a measurement on either side. A return here or
    // at the extent check below leaves before valid is set to true.
    if (n == 0 || !m.front().measured || !m.back().measured) return track;

    std::vector<double> extents, confidences;
    for (const CropMeasurement& e : m) {
        if (!e.measured) continue;
        extents.push_back(e.crop.extent);
        if (e.confidence > 0.0 && std::isfinite(e.confidence)) confidences.push_back(e.confidence);
    }
    track.referenceExtent = Median(extents);
    if (!(track.referenceExtent > 0.0)) return track;
    const double medianConfidence = Median(confidences);

    std::array<std::vector<std::optional<double>>, 4> channels;
    std::array<std::vector<double>, 4> variances;
    const std::array<double, 4> sigmas = {p.centreSigma, p.centreSigma, p.logExtentSigma, p.angleSigma};
    for (auto& c : channels) c.resize(n);
    for (auto& v : variances) v.resize(n);
    bool haveAngle = false;
    double previousAngle = 0.0;
    for (size_t j = 0; j < n; ++j) {
        double w = 1.0;
        // Low confidence relative to the median widens the variance: half the median gives w = 0.5
        // and four times the variance, unless minimumWeight is higher. If no measured frame has a
        // positive confidence, the median is 0 and w stays 1.
        if (medianConfidence > 0.0) w = std::max(std::min(1.0, m[j].confidence / medianConfidence), p.minimumWeight);
        if (!(w >= p.minimumWeight)) w = p.minimumWeight;  // NaN confidence
        for (int c = 0; c < 4; ++c) variances[c][j] = sigmas[c] * sigmas[c] / (w * w);
        if (!m[j].measured) continue;
        // Dividing by the reference extent makes centre noise relative to face size, so one
        // centreSigma fits large and small faces. The logarithm below does the same for extent and
        // keeps the restored value positive.
        channels[0][j] = m[j].crop.centre.x / track.referenceExtent;
        channels[1][j] = m[j].crop.centre.y / track.referenceExtent;
        channels[2][j] = std::log(m[j].crop.extent);
        double angle = m[j].crop.angle;
        // Unwraps against the last measured angle so that the smoother sees no false jump: 3.1
        // followed by -3.1 becomes about 3.18, a step of 0.08 instead of -6.2.
        if (haveAngle) {
            while (angle - previousAngle > kPi) angle -= 2.0 * kPi;
            while (angle - previousAngle < -kPi) angle += 2.0 * kPi;
        }
        channels[3][j] = angle;
        previousAngle = angle;
        haveAngle = true;
    }

    auto smooth = [&](double strength) {
        std::vector<CropState> states(n);
        for (int c = 0; c < 4; ++c) {
            // At full weight the ratio of measurement to process noise is strength to the fourth
            // power, so doubling the strength cuts q to a sixteenth and flattens the curve.
            const double q = sigmas[c] * sigmas[c] / std::pow(strength, 4.0);
            const Rts1dResult r = RtsSmooth1d(channels[c], variances[c], q, p.velocitySigma * p.velocitySigma);
            for (size_t j = 0; j < n; ++j) {
                double* values[4] = {&states[j].centreX, &states[j].centreY, &states[j].logExtent, &states[j].angle};
                double* rates[4] = {&states[j].centreXRate, &states[j].centreYRate, &states[j].logExtentRate,
                                    &states[j].angleRate};
                *values[c] = r.position[j];
                *rates[c] = r.velocity[j];
            }
        }
        return states;
    };
    track.standardStates = smooth(p.standardSmoothing);
    track.strongStates = smooth(p.strongSmoothing);

    track.pinnedStates = track.standardStates;
    auto value = [](CropState& s, int c) -> double& {
        return c == 0 ? s.centreX : c == 1 ? s.centreY : c == 2 ? s.logExtent : s.angle;
    };
    auto rate = [](CropState& s, int c) -> double& {
        return c == 0 ? s.centreXRate : c == 1 ? s.centreYRate : c == 2 ? s.logExtentRate : s.angleRate;
    };
    std::vector<size_t> measuredIndices;
    for (size_t j = 0; j < n; ++j) {
        if (m[j].measured) measuredIndices.push_back(j);
    }
    // Only values are overwritten here. The rates at measured frames stay those of the standard
    // sequence.
    for (size_t j : measuredIndices) {
        for (int c = 0; c < 4; ++c) value(track.pinnedStates[j], c) = *channels[c][j];
    }
    for (size_t i = 0; i + 1 < measuredIndices.size(); ++i) {
        const size_t a = measuredIndices[i], b = measuredIndices[i + 1];
        if (b - a <= 1) continue;
        for (int c = 0; c < 4; ++c) {
            // The offsets must be read from standardStates, because the pinned entries at a and b
            // already hold the measurements and would give zero. The correction fades linearly
            // across the gap: with a = 10, b = 14, ra = 0.4 and rb = 0, frame 11 gets 0.3 and each
            // rate in the gap changes by -0.1.
            const double ra = *channels[c][a] - value(track.standardStates[a], c);
            const double rb = *channels[c][b] - value(track.standardStates[b], c);
            for (size_t j = a + 1; j < b; ++j) {
                const double u = static_cast<double>(j - a) / static_cast<double>(b - a);
                value(track.pinnedStates[j], c) += (1.0 - u) * ra + u * rb;
                rate(track.pinnedStates[j], c) += (rb - ra) / static_cast<double>(b - a);
            }
        }
    }
    track.valid = true;
    return track;
}

CropState CropStateAtFrame(const SmoothedCropTrack& track, int64_t frame, TemporalConsistencyMode mode) {
    return Sequence(track, mode)[ClampedIndex(track, frame)];
}

CropTransform CropFromState(const CropState& state, double referenceExtent, int size) {
    return CropTransformFromGeometry({state.centreX * referenceExtent, state.centreY * referenceExtent},
                                     std::exp(state.logExtent), state.angle, size);
}

CropTransform CropAtFrame(const SmoothedCropTrack& track, int64_t frame, TemporalConsistencyMode mode) {
    const int64_t index = frame - track.firstFrame;
    // With smoothing off, a measured frame returns its stored crop untouched, without the round
    // trip through log and exp or the quantization used below.
    if (mode == TemporalConsistencyMode::Off && index >= 0 && index < static_cast<int64_t>(track.measurements.size()) &&
        track.measurements[static_cast<size_t>(index)].measured) {
        return track.measurements[static_cast<size_t>(index)].crop;
    }
    return QuantizeTemporalCropGeometry(
        CropFromState(CropStateAtFrame(track, frame, mode), track.referenceExtent, 512));
}

CropTransform CropAtTime(const SmoothedCropTrack& track, double time, TemporalConsistencyMode mode) {
    const double a = std::floor(time);
    const double x = time - a;
    const int64_t frame = static_cast<int64_t>(a);
    const int64_t last = track.firstFrame + static_cast<int64_t>(track.measurements.size()) - 1;
    // Only a fractional time before the last frame is interpolated: 10.25 blends frames 10 and 11
    // with x = 0.25. Whole times and times from the last frame on go to CropAtFrame.
    if (x != 0.0 && frame < last) {
        const std::vector<CropState>& seq = Sequence(track, mode);
        const CropState& s0 = seq[ClampedIndex(track, frame)];
        const CropState& s1 = seq[ClampedIndex(track, frame + 1)];
        // Cubic Hermite weights, where h00 and h01 apply to the values and h10 and h11 to the
        // rates. The interval is one frame long, so per-frame rates need no scaling. At x = 0.5
        // the weights are 0.5, 0.125, 0.5 and -0.125.
        const double h00 = 2 * x * x * x - 3 * x * x + 1;
        const double h10 = x * x * x - 2 * x * x + x;
        const double h01 = 3 * x * x - 2 * x * x * x;
        const double h11 = x * x * x - x * x;
        auto hermite = [&](double v0, double r0, double v1, double r1) {
            return h00 * v0 + h10 * r0 + h01 * v1 + h11 * r1;
        };
        double angle1 = s1.angle;
        while (angle1 - s0.angle > kPi) angle1 -= 2.0 * kPi;
        while (angle1 - s0.angle < -kPi) angle1 += 2.0 * kPi;
        const double cx = hermite(s0.centreX, s0.centreXRate, s1.centreX, s1.centreXRate);
        const double cy = hermite(s0.centreY, s0.centreYRate, s1.centreY, s1.centreYRate);
        const double le = hermite(s0.logExtent, s0.logExtentRate, s1.logExtent, s1.logExtentRate);
        const double angle = hermite(s0.angle, s0.angleRate, angle1, s1.angleRate);
        return QuantizeTemporalCropGeometry(CropTransformFromGeometry(
            {cx * track.referenceExtent, cy * track.referenceExtent}, std::exp(le), angle, 512));
    }
    return CropAtFrame(track, frame, mode);
}

// Moves a state by dt frames while its rates decay geometrically, so the distance is a geometric
// sum. Decay 0.5 over 2 frames gives g = 0.25 and a step of 0.75 / 0.5 = 1.5, which is 1 + 0.5. A
// decay of 1 would divide by zero and uses |dt| instead. Negative dt moves backwards, but the
// rates shrink all the same.
CropState ExtrapolateCropState(const CropState& state, double dt, double decay) {
    const double g = std::pow(decay, std::abs(dt));
    double step = decay < 1.0 ? (1.0 - g) / (1.0 - decay) : std::abs(dt);
    if (dt < 0.0) step = -step;
    CropState out = state;
    out.centreX += state.centreXRate * step;
    out.centreY += state.centreYRate * step;
    out.logExtent += state.logExtentRate * step;
    out.angle += state.angleRate * step;
    out.centreXRate *= g;
    out.centreYRate *= g;
    out.logExtentRate *= g;
    out.angleRate *= g;
    return out;
}

// Measures how much each input sample contributes to the smoothed centre sample. The smoother is
// linear in its input, so a single 1 among zeros yields that sample's weight directly, at the cost
// of one full run per sample. The length is made odd to have a centre: 8 becomes 9, and results
// below 5 become 3.
std::vector<double> CropSmootherImpulseWeights(double smoothing, int length) {
    int n = length | 1;
    if (n < 5) n = 3;
    std::vector<double> weights(static_cast<size_t>(n));
    const std::vector<double> variances(static_cast<size_t>(n), 1.0);
    const double q = 1.0 / std::pow(smoothing, 4.0);
    for (int i = 0; i < n; ++i) {
        std::vector<std::optional<double>> z(static_cast<size_t>(n), 0.0);
        z[static_cast<size_t>(i)] = 1.0;
        const Rts1dResult r = RtsSmooth1d(z, variances, q, 1.0);
        weights[static_cast<size_t>(i)] = r.position[static_cast<size_t>(n / 2)];
    }
    return weights;
}

}  // namespace velmora
