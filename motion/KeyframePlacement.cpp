/*
 * Works out which keyframes count at a frame or time, and with what weight. The public lookups
 * hand their frame or time to SharesForFrame, which gathers keyframes near it, splits them into
 * chains at wide gaps, weighs them with a cubic B-spline, fades them by distance and returns at
 * most four in ascending order. Lookups of shares also fade out tiny weights, while lookups of
 * candidates keep them. SharesForFrame returns true with no shares when nothing counts at the
 * frame, and false for input it refuses.
 */
#include "motion/KeyframePlacement.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// Up to 24 frames from a keyframe its weight is whole; it then falls to 0 at 48, with half left at
// 36.
constexpr double kReach = 24.0;
constexpr int64_t kChainGap = 48;
// Up to this size a frame and the one after it are exact as doubles, so the range test on x holds.
constexpr int64_t kLargestFrame = (int64_t{1} << 52) - 1;
constexpr double kLargestTime = 4503599627370496.0;  // 2^52

double Smoothstep(double u) {
    u = std::clamp(u, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

struct Entry {
    int64_t frame;
    double spline;
    double fade;
    double product;
};

// Needs f <= x < f + 1: f picks the knot interval and x is the exact place in it. The test is
// written so that a NaN x is refused.
bool SharesForFrame(int64_t f, double x, const KeyframePlacement& placement, const KeyframeShot& shot, bool forBlending,
                    KeyframeShares& out) {
    out = KeyframeShares{};
    if (shot.first > shot.last || f < shot.first || f > shot.last || !(x >= static_cast<double>(f)) ||
        !(x < static_cast<double>(f) + 1.0) || f > kLargestFrame || f < -kLargestFrame) {
        return false;
    }
    std::vector<int64_t> candidates;
    if (placement.manual) {
        const auto& list = placement.manualFrames;
        for (size_t i = 1; i < list.size(); ++i) {
            if (!(list[i] > list[i - 1])) return false;
        }
        // Takes up to four keyframes at or before f and four after it; the spline below reaches at
        // most three each way.
        const auto it = std::upper_bound(list.begin(), list.end(), f);
        const size_t pivot = static_cast<size_t>(it - list.begin());
        const size_t from = pivot >= 4 ? pivot - 4 : 0;
        const size_t to = std::min(list.size(), pivot + 4);
        for (size_t i = from; i < to; ++i) {
            if (list[i] <= kLargestFrame && list[i] >= -kLargestFrame) candidates.push_back(list[i]);
        }
        if (candidates.empty()) return true;
    } else {
        if (placement.interval < 2 || placement.interval > 12 || placement.offset < 0) return false;
        const int64_t c = placement.interval;
        // The second remainder keeps the phase at 0 or above for frames before the offset: f = -1,
        // offset 2 and interval 6 give 3, so e = -4.
        const int64_t phase = ((f - (placement.offset % c)) % c + c) % c;
        const int64_t e = f - phase;
        for (int64_t k = -3; k <= 4; ++k) candidates.push_back(e + k * c);
    }
    // Chains split where neighbours are more than 48 frames apart.
    std::vector<std::vector<int64_t>> chains(1);
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0 && candidates[i] - candidates[i - 1] > kChainGap) chains.emplace_back();
        chains.back().push_back(candidates[i]);
    }
    std::vector<const std::vector<int64_t>*> chosen;
    for (const auto& chain : chains) {
        if (chain.front() <= f && f <= chain.back()) {
            chosen = {&chain};
            break;
        }
    }
    if (chosen.empty()) {
        const std::vector<int64_t>* before = nullptr;
        const std::vector<int64_t>* after = nullptr;
        for (const auto& chain : chains) {
            if (chain.back() < f) before = &chain;
            if (chain.front() > f && after == nullptr) after = &chain;
        }
        if (before) chosen.push_back(before);
        if (after) chosen.push_back(after);
        if (chosen.empty()) return true;
    }

    std::vector<Entry> kept;
    double sum = 0.0;
    for (const std::vector<int64_t>* chainPtr : chosen) {
        const std::vector<int64_t>& k = *chainPtr;
        const int64_t n = static_cast<int64_t>(k.size());
        const double s0 = n > 1 ? static_cast<double>(k[1] - k[0]) : kReach;
        const double s1 =
            n > 1 ? static_cast<double>(k[static_cast<size_t>(n - 1)] - k[static_cast<size_t>(n - 2)]) : kReach;
        // Knots beyond the chain go on with the spacing at that end, or with 24 for a lone
        // keyframe.
        auto K = [&](int64_t i) -> double {
            if (i < 0) return static_cast<double>(k[0]) + static_cast<double>(i) * s0;
            if (i >= n) return static_cast<double>(k[static_cast<size_t>(n - 1)]) + static_cast<double>(i - n + 1) * s1;
            return static_cast<double>(k[static_cast<size_t>(i)]);
        };
        // v is the interval with K(v) <= f < K(v + 1) and may lie outside the chain: keys 100 and
        // 110 with f = 95 give v = -1, as K(-1) = 90. This keeps Q above 0, so the divisions below
        // never meet a zero sum.
        int64_t v;
        if (f < k[0]) {
            v = -static_cast<int64_t>(std::ceil(static_cast<double>(k[0] - f) / s0));
        } else if (f >= k[static_cast<size_t>(n - 1)]) {
            v = n - 1 + static_cast<int64_t>(std::floor(static_cast<double>(f - k[static_cast<size_t>(n - 1)]) / s1));
        } else {
            v = static_cast<int64_t>(std::upper_bound(k.begin(), k.end(), f) - k.begin()) - 1;
        }
        const double R = x - K(v), Q = K(v + 1) - x, U = x - K(v - 1), V = K(v + 2) - x, W = K(v + 3) - x,
                     Y = x - K(v - 2);
        const double S = 1.0 / (R + Q);
        const double alpha = Q * S / (Q + U);
        const double beta = Q * alpha / (Q + Y);
        const double gamma = R * S / (R + V);
        const double delta = R * gamma / (R + W);
        const double epsilon = (V * gamma + U * alpha) / (U + V);
        // The four basis weights sum to 1. With even spacing, x on a keyframe gives 1/6, 2/3, 1/6
        // and 0, so its neighbours count even there.
        const std::array<double, 4> weights = {Q * beta, V * epsilon + Y * beta, W * delta + U * epsilon, R * delta};
        std::array<int64_t, 4> control{};
        // Indexes outside the chain repeat its end keyframe, so their weight goes to a real one.
        for (int j = 0; j < 4; ++j) control[j] = k[static_cast<size_t>(std::clamp<int64_t>(v - 1 + j, 0, n - 1))];
        auto inShot = [&](int64_t frame) { return frame >= shot.first && frame <= shot.last; };
        int firstInside = -1, lastInside = -1;
        for (int j = 0; j < 4; ++j) {
            if (inShot(control[j])) {
                if (firstInside < 0) firstInside = j;
                lastInside = j;
            }
        }
        if (firstInside < 0) continue;
        // Keyframes outside the shot pass their weight to the nearest control inside it: with a
        // shot from 10 on, 6, 12, 18, 24 become 12, 12, 18, 24.
        const int64_t firstFrame = control[firstInside], lastFrame = control[lastInside];
        for (int j = 0; j < 4; ++j) {
            if (control[j] < shot.first) control[j] = firstFrame;
            if (control[j] > shot.last) control[j] = lastFrame;
        }
        std::vector<Entry> entries;
        for (int j = 0; j < 4; ++j) {
            if (!(weights[j] > 0.0)) continue;
            // Control frames never descend, so repeats are adjacent and merge here.
            if (!entries.empty() && entries.back().frame == control[j]) {
                entries.back().spline += weights[j];
            } else {
                entries.push_back({control[j], weights[j], 0.0, 0.0});
            }
        }
        for (Entry& e : entries) {
            double fade = 1.0 - Smoothstep((std::abs(x - static_cast<double>(e.frame)) - kReach) / kReach);
            if (std::isnan(fade)) fade = 1.0;
            e.fade = fade;
            e.product = e.spline * fade;
            if (e.product > 0.0) {
                kept.push_back(e);
                sum += e.product;
            }
        }
    }
    // Each chain's weights can reach 1 on their own, so two may pass it. Lone keyframes at 0 and
    // 60 each give 0.84375 at frame 30 and become 0.5. A sum below 1 is left alone, which
    // preserves the fade with distance.
    if (chosen.size() == 2 && !kept.empty() && sum > 1.0) {
        for (Entry& e : kept) e.product /= sum;
    }
    for (const Entry& e : kept) {
        double weight = e.product;
        if (forBlending) {
            // Fades weights out between 0.012 and 0.004, so that a keyframe does not vanish with a
            // jump: 0.008 becomes 0.004.
            double fade = Smoothstep((e.product - 0.004) / 0.008);
            if (std::isnan(fade)) fade = 0.0;
            weight = e.product * fade;
            if (weight < 1e-6) continue;
        }
        // Two chains fit in four places, because a chain wholly on one side of f gives at most two
        // distinct keyframes.
        if (out.count >= 4) {
            out = KeyframeShares{};
            return false;
        }
        out.shares[static_cast<size_t>(out.count++)] = {e.frame, e.spline, e.fade, weight};
    }
    std::sort(out.shares.begin(), out.shares.begin() + out.count,
              [](const KeyframeShare& a, const KeyframeShare& b) { return a.frame < b.frame; });
    return true;
}

}  // namespace

double KeyframeStabilizerSizeShare(double faceSize, bool allFaces) {
    if (!std::isfinite(faceSize)) return 0.0;
    if (allFaces) return 1.0;
    // Ramps from 0 at a size of 512 to 1 at 576; 544 gives 0.5.
    return Smoothstep((faceSize - 512.0) / 64.0);
}

std::vector<int64_t> KeyframeFramesFromKeyTimes(std::span<const double> keyTimes) {
    std::vector<int64_t> frames;
    for (double t : keyTimes) {
        if (!std::isfinite(t) || std::abs(t) >= 9e15) continue;
        frames.push_back(static_cast<int64_t>(std::round(t)));
    }
    // Sorted without duplicates, as SharesForFrame demands of manual frames: 2.5 and 3.2 both
    // round to 3 and leave one entry.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

bool KeyframeSharesForFrame(int64_t frame, const KeyframePlacement& placement, const KeyframeShot& shot,
                            KeyframeShares& out) {
    return SharesForFrame(frame, static_cast<double>(frame), placement, shot, true, out);
}

bool KeyframeSharesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                          KeyframeShares& out) {
    out = KeyframeShares{};
    if (!std::isfinite(time) || std::abs(time) >= kLargestTime || shot.first > shot.last) return false;
    // A time outside the shot is held at its first or last frame, so the floor below is a frame of
    // the shot.
    const double x = std::clamp(time, static_cast<double>(shot.first), static_cast<double>(shot.last));
    return SharesForFrame(static_cast<int64_t>(std::floor(x)), x, placement, shot, true, out);
}

bool KeyframeCandidatesForFrame(int64_t frame, const KeyframePlacement& placement, const KeyframeShot& shot,
                                KeyframeShares& out) {
    return SharesForFrame(frame, static_cast<double>(frame), placement, shot, false, out);
}

// Joins the candidates of the whole frames on both sides of the time. Unlike KeyframeSharesAtTime
// it does not clamp: at 95.4 with a shot ending at 95, frame 95 alone is looked up. The result is
// false when neither frame lies in the shot.
bool KeyframeCandidateFramesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                                   std::vector<int64_t>& frames) {
    frames.clear();
    if (!std::isfinite(time) || std::abs(time) >= kLargestTime) return false;
    const int64_t lo = static_cast<int64_t>(std::floor(time));
    const int64_t hi = static_cast<double>(lo) == time ? lo : lo + 1;
    auto inShot = [&](int64_t f) { return f >= shot.first && f <= shot.last; };
    bool result = inShot(lo);
    for (int64_t f : {lo, hi}) {
        if (!inShot(f)) continue;
        KeyframeShares shares;
        if (!SharesForFrame(f, static_cast<double>(f), placement, shot, false, shares)) return false;
        for (int i = 0; i < shares.count; ++i) frames.push_back(shares.shares[static_cast<size_t>(i)].frame);
        if (f == hi) result = true;
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return result;
}

double KeyframeAssociationMembership(double d, double s) {
    if (!(d >= 0.0) || !std::isfinite(d) || !(s > 0.0) || !std::isfinite(s)) return 0.0;
    // The logarithm treats growth and shrinkage alike: ratios of 1.15 and 1/1.15 still give 1,
    // while 1.35 and 1/1.35 give 0. The distance term falls from 1 at 0.1 to 0 at 0.2, and either
    // term at 0 makes the result 0.
    return (1.0 - Smoothstep((d - 0.1) / 0.1)) *
           (1.0 - Smoothstep((std::abs(std::log(s)) - std::log(1.15)) / (std::log(1.35) - std::log(1.15))));
}

double KeyframeAppearanceMembership(double a) {
    if (std::isnan(a) || a < 0.0) return 0.0;
    return Smoothstep((a - 0.35) / 0.3);
}

}  // namespace velmora
