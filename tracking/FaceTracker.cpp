/*
 * Links the face detections of successive frames into tracks in one forward pass, and solves the
 * assignment problem that the linking rests on. For each frame the live tracks are moved to a
 * predicted box, and pairs of track and detection are priced and matched in two stages, high
 * scores first and low scores for what is left. Matches update motion and colour samples, misses
 * are recorded as empty observations, and unused high-score detections start new tracks. Confirmed
 * tracks alone are emitted: at a shot cut, after too many misses or at the end of the input. Frame
 * numbers are indexes into the input span.
 */
#include "tracking/FaceTrackerInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tracking/FaceAssociation.h"

namespace velmora {
namespace {

// Finite on purpose: the solver adds and subtracts costs, and infinity minus infinity would give
// NaN. Costs at or above this value count as not allowed.
constexpr double kForbidden = 1e6;
// Leaving a row and a column both unmatched costs 500 + 500 = 1000, against the pair's own cost if
// they are matched. Any allowed pair cheaper than 1000 is therefore worth taking, and a forbidden
// one at 1e6 is not.
constexpr double kUnassignedPrice = 500.0;

enum class LiveTrackState { Tentative = 0, Tracked = 1, Lost = 2 };

// A track being built. Its observations run without gaps from firstFrame to the last processed
// frame, while last and lastFrame stay at the latest match, so during a loss lastFrame lies behind
// the end of the observations.
struct LiveTrack {
    int32_t id = 0;
    LiveTrackState state = LiveTrackState::Tentative;
    bool confirmed = false;
    int64_t firstFrame = 0;
    std::vector<TrackObservation> observations;
    FaceDetection last;
    int64_t lastFrame = 0;
    double velocity[2] = {0.0, 0.0};
    double logScaleRate = 0.0;
    bool hasVelocity = false;
    // Misses since the latest match; a match sets this back to 0, whereas hits counts all matches
    // since birth.
    int32_t misses = 0;
    int32_t hits = 0;
    std::vector<FaceColour> colours;
};

// A detection that fails is left out of matching and births but keeps its place in the frame, so
// indexes in observations still refer to the caller's list.
bool Usable(const FaceDetection& d) {
    return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.width) && std::isfinite(d.height) &&
           std::isfinite(d.score) && d.width > 0.0 && d.height > 0.0;
}

bool FiniteFields(const FaceDetection& d) {
    return std::isfinite(d.score) && std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.width) &&
           std::isfinite(d.height);
}

// Canonical order; detections with non-finite fields go last so the order stays strict and weak.
std::vector<int> CanonicalOrder(const std::vector<FaceDetection>& detections) {
    std::vector<int> order(detections.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int ia, int ib) {
        const FaceDetection& a = detections[static_cast<size_t>(ia)];
        const FaceDetection& b = detections[static_cast<size_t>(ib)];
        const bool fa = FiniteFields(a), fb = FiniteFields(b);
        if (fa != fb) return fa;
        if (fa) {
            if (a.score != b.score) return a.score > b.score;
            if (a.x != b.x) return a.x < b.x;
            if (a.y != b.y) return a.y < b.y;
            if (a.width != b.width) return a.width < b.width;
            if (a.height != b.height) return a.height < b.height;
        }
        // std::sort is not stable, so the index settles full ties and keeps the order repeatable.
        // Scores 0.9, 0.7, 0.9 with x 40, 0, 10 give the order 2, 0, 1.
        return ia < ib;
    });
    return order;
}

double PairCost(const FaceDetection& predicted, const FaceDetection& last, const FaceDetection& d, double& distance,
                double& shape) {
    const Point2d dc = BoxCentre(d), pc = BoxCentre(predicted);
    // Measured in diagonals of the last box, so the limit works alike for near and far faces. It
    // is returned uncapped for the callers' gate, and only the cost caps it at 1.
    distance = std::hypot(dc.x - pc.x, dc.y - pc.y) / std::max(std::hypot(last.width, last.height), 1e-9);
    // The absolute logarithm charges doubling and halving the area the same, 0.69, and the term is
    // full from a factor of about 2.72.
    const double areaTerm = std::min(1.0, std::abs(std::log(std::max(d.width * d.height, 1e-9) /
                                                            std::max(predicted.width * predicted.height, 1e-9))));
    const double iou = FaceBoxIntersectionOverUnion(predicted, d);
    shape = FaceShapeResidual(last, d);
    double cost = 0.35 * std::min(1.0, std::max(0.0, distance));
    cost += 0.2 * areaTerm;
    cost += 0.25 * (1.0 - iou);
    cost += 0.2 * shape;
    return cost;
}

// Extrapolates the last matched box to frame t. Without a velocity, that is before the second
// match, the last box itself is the prediction.
FaceDetection Predict(const LiveTrack& track, int64_t t, double damping) {
    if (!track.hasVelocity) return track.last;
    const int64_t k = std::max<int64_t>(1, t - track.lastFrame);
    // Sums the damped steps 1 + damping + damping squared and so on for k frames: damping 0.5 over
    // 3 frames gives 1.75 frames of motion. From 1 upwards the plain frame count is used, since
    // the closed form would divide by zero at 1.
    const double e =
        damping >= 1.0 ? static_cast<double>(k) : (1.0 - std::pow(damping, static_cast<double>(k))) / (1.0 - damping);
    const double s = std::exp(track.logScaleRate * e);
    FaceDetection p = track.last;
    p.width = s * track.last.width;
    p.height = s * track.last.height;
    // The velocity belongs to the centre, so the centre is moved first and half the new width is
    // taken off. With x 100, width 40, velocity 6, e 1 and s 1.5, the centre goes from 120 to 126
    // and x becomes 96.
    p.x = e * track.velocity[0] + 0.5 * track.last.width + track.last.x - 0.5 * p.width;
    p.y = e * track.velocity[1] + 0.5 * track.last.height + track.last.y - 0.5 * p.height;
    for (int i = 0; i < 5; ++i) {
        p.keypoints[i].x = track.last.keypoints[i].x + (p.x - track.last.x);
        p.keypoints[i].y = track.last.keypoints[i].y + (p.y - track.last.y);
    }
    return p;
}

// Follows the candidate greedily through the next frames, taking the cheapest allowed high-score
// detection each time as the new head. The candidate counts as the first frame, so lookaheadFrames
// 3 inspects t + 1 and t + 2.
bool LookaheadSucceeds(std::span<const TrackerFrame> frames, int64_t t, const FaceDetection& candidate,
                       const TrackerParameters& p) {
    if (p.lookaheadFrames < 2) return true;
    FaceDetection head = candidate;
    for (int64_t k = 1;; ++k) {
        const int64_t index = t + k;
        // Running out of frames counts as failure, so with lookaheadFrames 3 no candidate in the
        // last two frames can pass.
        if (index >= static_cast<int64_t>(frames.size())) return false;
        const TrackerFrame& frame = frames[static_cast<size_t>(index)];
        if (frame.shotCut || frame.detections.empty()) return false;
        double best = kForbidden;
        int bestIndex = -1;
        for (size_t i = 0; i < frame.detections.size(); ++i) {
            const FaceDetection& d = frame.detections[i];
            // Written as a negated comparison so that a NaN score is refused too.
            if (!(d.score >= p.highScoreThreshold) || !Usable(d)) continue;
            double distance = 0.0, shape = 0.0;
            // The head serves as both prediction and last box, so no motion is assumed between the
            // frames looked at.
            const double cost = PairCost(head, head, d, distance, shape);
            if (distance > p.maxCentreDistance || cost > p.maxAssociationCost) continue;
            if (cost < best) {
                best = cost;
                bestIndex = static_cast<int>(i);
            }
        }
        if (bestIndex < 0) return false;
        head = frame.detections[static_cast<size_t>(bestIndex)];
        if (k + 1 >= p.lookaheadFrames) return true;
    }
}

// Also accepts a colour list shorter than the detections, or an empty one: those detections simply
// have no colour.
bool ValidColourAt(const TrackerFrame& frame, int index) {
    return index >= 0 && static_cast<size_t>(index) < frame.colours.size() &&
           frame.colours[static_cast<size_t>(index)].valid;
}

// Averages the valid samples bin by bin. Returns false when there are none, and the caller then
// leaves the cost without a colour term.
bool MeanColour(const LiveTrack& track, FaceColour& mean) {
    mean = FaceColour{};
    float count = 0.0f;
    for (const FaceColour& c : track.colours) {
        if (!c.valid) continue;
        for (size_t i = 0; i < 64; ++i) {
            mean.face[i] += c.face[i];
            mean.below[i] += c.below[i];
        }
        count += 1.0f;
    }
    if (count == 0.0f) return false;
    for (size_t i = 0; i < 64; ++i) {
        mean.face[i] /= count;
        mean.below[i] /= count;
    }
    mean.valid = true;
    return true;
}

// Smallest two allowed entries of a sequence are both allowed and closer than the margin.
template <typename Get>
bool Ambiguous(int count, Get get, double margin) {
    // Forbidden entries do not get below these starting values, so a single allowed entry leaves
    // second at kForbidden and is not ambiguous. Entries 0.30, 0.34 and 1e6 with margin 0.05 are
    // ambiguous, and so are two equal entries under any positive margin.
    double smallest = kForbidden, second = kForbidden;
    for (int i = 0; i < count; ++i) {
        const double v = get(i);
        if (v < smallest) {
            second = smallest;
            smallest = v;
        } else if (v < second) {
            second = v;
        }
    }
    return smallest < kForbidden && second < kForbidden && second - smallest < margin;
}

FaceTrack Emit(const LiveTrack& track) {
    FaceTrack out;
    out.id = track.id;
    out.firstFrame = track.firstFrame;
    out.observations = track.observations;
    while (!out.observations.empty() && out.observations.back().detection < 0) out.observations.pop_back();
    // Recomputed after trailing misses are removed; misses in the middle stay. A first frame of 10
    // with 5 observations left gives 14. A track is born with a detection, so at least one
    // observation remains.
    out.lastFrame = out.firstFrame + static_cast<int64_t>(out.observations.size()) - 1;
    return out;
}

}  // namespace

// Hungarian method with potentials on a square matrix of size rows + cols, where the extra rows
// and columns stand for staying unmatched. Returns the column for each row, or -1. The time grows
// with the cube of rows + cols.
std::vector<int> SolveAssignment(std::span<const double> cost, int rows, int cols) {
    if (rows <= 0) return {};
    std::vector<int> result(static_cast<size_t>(rows), -1);
    // With no columns, or a span whose size does not fit, all rows come back unassigned and the
    // costs are not read.
    if (cols <= 0 || cost.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols)) return result;
    const int n = rows, m = cols, N = n + m;
    auto input = [&](int r, int c) {
        const double v = cost[static_cast<size_t>(r) * static_cast<size_t>(m) + static_cast<size_t>(c)];
        // NaN and infinities become kForbidden here, because NaN would defeat the comparisons of
        // the search.
        return (!std::isfinite(v) || v >= kForbidden) ? kForbidden : v;
    };
    // Each real row has one private column for staying unmatched, and each real column one private
    // row. With 2 rows and 3 columns, columns 4 and 5 belong to rows 1 and 2, and rows 3 to 5
    // belong to columns 1 to 3. The remaining corner is free, so unused extras pair up at no cost.
    auto A = [&](int i, int j) -> double {  // 1-based
        if (i <= n && j <= m) return input(i - 1, j - 1);
        if (i <= n) return (j - m == i) ? kUnassignedPrice : kForbidden;
        if (j <= m) return (j == i - n) ? kUnassignedPrice : kForbidden;
        return 0.0;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Potentials of rows and columns. They start at 0 and are adjusted so that no reduced cost of
    // a placed row becomes negative, which is what makes the final matching cheapest.
    std::vector<double> u(static_cast<size_t>(N) + 1, 0.0), v(static_cast<size_t>(N) + 1, 0.0);
    // p holds the row matched to each column, with 0 for a free one, and way holds the previous
    // column on the search path. Index 0 is a sentinel, which is why the arrays have N + 1 places.
    std::vector<int> p(static_cast<size_t>(N) + 1, 0), way(static_cast<size_t>(N) + 1, 0);
    for (int i = 1; i <= N; ++i) {
        // Rows enter one at a time. The new row sits on sentinel column 0, from which the search
        // for a free column starts.
        p[0] = i;
        int j0 = 0;
        std::vector<double> minv(static_cast<size_t>(N) + 1, inf);
        std::vector<char> used(static_cast<size_t>(N) + 1, 0);
        do {
            used[static_cast<size_t>(j0)] = 1;
            const int i0 = p[static_cast<size_t>(j0)];
            double delta = inf;
            int j1 = 0;
            for (int j = 1; j <= N; ++j) {
                if (used[static_cast<size_t>(j)]) continue;
                const double cur = A(i0, j) - u[static_cast<size_t>(i0)] - v[static_cast<size_t>(j)];
                if (cur < minv[static_cast<size_t>(j)]) {
                    minv[static_cast<size_t>(j)] = cur;
                    way[static_cast<size_t>(j)] = j0;
                }
                // The strict comparison keeps the lowest column on ties, so equal costs give the
                // same result on each run.
                if (minv[static_cast<size_t>(j)] < delta) {
                    delta = minv[static_cast<size_t>(j)];
                    j1 = j;
                }
            }
            // Shifting by delta brings the reduced cost on the way to j1 to zero and keeps matched
            // pairs at zero. The columns not yet reached get the same shift through minv, which
            // saves recomputing them.
            for (int j = 0; j <= N; ++j) {
                if (used[static_cast<size_t>(j)]) {
                    u[static_cast<size_t>(p[static_cast<size_t>(j)])] += delta;
                    v[static_cast<size_t>(j)] -= delta;
                } else {
                    minv[static_cast<size_t>(j)] -= delta;
                }
            }
            j0 = j1;
        } while (p[static_cast<size_t>(j0)] != 0);
        // Walks back along the path and moves each row one column on, ending at the sentinel,
        // which hands over the new row. All rows placed earlier stay matched.
        do {
            const int j1 = way[static_cast<size_t>(j0)];
            p[static_cast<size_t>(j0)] = p[static_cast<size_t>(j1)];
            j0 = j1;
        } while (j0 != 0);
    }
    for (int j = 1; j <= m; ++j) {
        const int r = p[static_cast<size_t>(j)];
        // Private rows are skipped, and a pair at the forbidden price is not reported, so its row
        // keeps -1.
        if (r >= 1 && r <= n && input(r - 1, j - 1) < kForbidden) result[static_cast<size_t>(r - 1)] = j - 1;
    }
    return result;
}

// Runs the numbered steps once per frame. The predictions and both matching stages work on the
// live tracks as the previous frame left them; states change only after both stages are done.
std::vector<FaceTrack> TrackFaces(std::span<const TrackerFrame> frames, const TrackerParameters& params) {
    std::vector<FaceTrack> emitted;
    std::vector<LiveTrack> live;
    // A number is used up at each birth, including tracks that are later dropped unconfirmed, so
    // emitted ids can have gaps.
    int32_t counter = 1;
    for (int64_t t = 0; t < static_cast<int64_t>(frames.size()); ++t) {
        const TrackerFrame& frame = frames[static_cast<size_t>(t)];
        // 1. Shot cut ends every track.
        if (frame.shotCut) {
            for (const LiveTrack& track : live) {
                if (track.confirmed) emitted.push_back(Emit(track));
            }
            // Clearing before the matching leaves no rows, so the detections of the cut frame
            // itself can only start new tracks.
            live.clear();
        }
        // 2. Detection classes.
        std::vector<int> high, low;
        // The canonical order fixes the column order and the order of births, so ids do not hang
        // on the order in which the detector listed its faces, apart from exact ties.
        for (int index : CanonicalOrder(frame.detections)) {
            const FaceDetection& d = frame.detections[static_cast<size_t>(index)];
            if (!Usable(d) || !(d.score >= params.lowScoreThreshold)) continue;
            (d.score >= params.highScoreThreshold ? high : low).push_back(index);
        }
        const int rows = static_cast<int>(live.size());
        const int cols = static_cast<int>(high.size());
        // 3. Predictions.
        std::vector<FaceDetection> predicted;
        // Stored for all rows because the second stage uses the same predictions again.
        predicted.reserve(live.size());
        for (const LiveTrack& track : live) predicted.push_back(Predict(track, t, params.velocityDamping));
        // 4-5. Stage 1 costs.
        std::vector<double> costs(static_cast<size_t>(rows) * static_cast<size_t>(cols), kForbidden);
        std::vector<double> shapes(costs.size(), 1.0);
        std::vector<char> colourMark(costs.size(), 0);
        for (int r = 0; r < rows; ++r) {
            const LiveTrack& track = live[static_cast<size_t>(r)];
            for (int c = 0; c < cols; ++c) {
                const FaceDetection& d = frame.detections[static_cast<size_t>(high[static_cast<size_t>(c)])];
                double distance = 0.0, shape = 0.0;
                const double cost = PairCost(predicted[static_cast<size_t>(r)], track.last, d, distance, shape);
                // Skipping a cell leaves it at kForbidden, so each test from here on acts as a
                // gate.
                if (distance > params.maxCentreDistance) continue;
                if (!(cost <= params.maxAssociationCost)) continue;
                // Tested last because it scans later frames. A track missing for longer than
                // lookaheadAfterMisses resumes only on a detection that itself continues, which
                // keeps a brief false detection from reviving it.
                if (track.state == LiveTrackState::Lost && track.misses > params.lookaheadAfterMisses &&
                    !LookaheadSucceeds(frames, t, d, params)) {
                    continue;
                }
                costs[static_cast<size_t>(r * cols + c)] = cost;
                shapes[static_cast<size_t>(r * cols + c)] = shape;
            }
        }
        // 6. Colour disambiguation.
        if (params.colourDisambiguation && rows > 0 && cols > 0) {
            // Ambiguity and the forbidden test read the costs as they were before any colour was
            // added.
            const std::vector<double> base = costs;
            // Two kinds of doubt: one track with two nearly equal detections, and one detection
            // wanted by two nearly equal tracks. Either is enough to bring colour in.
            std::vector<char> rowAmbiguous(static_cast<size_t>(rows)), colAmbiguous(static_cast<size_t>(cols));
            for (int r = 0; r < rows; ++r) {
                rowAmbiguous[static_cast<size_t>(r)] = Ambiguous(
                    cols, [&](int c) { return base[static_cast<size_t>(r * cols + c)]; }, params.ambiguityMargin);
            }
            for (int c = 0; c < cols; ++c) {
                colAmbiguous[static_cast<size_t>(c)] = Ambiguous(
                    rows, [&](int r) { return base[static_cast<size_t>(r * cols + c)]; }, params.ambiguityMargin);
            }
            for (int r = 0; r < rows; ++r) {
                FaceColour mean;
                const bool hasMean = MeanColour(live[static_cast<size_t>(r)], mean);
                for (int c = 0; c < cols; ++c) {
                    const size_t cell = static_cast<size_t>(r * cols + c);
                    if (!(base[cell] < kForbidden)) continue;
                    if (!rowAmbiguous[static_cast<size_t>(r)] && !colAmbiguous[static_cast<size_t>(c)]) continue;
                    const int detection = high[static_cast<size_t>(c)];
                    if (!hasMean || !ValidColourAt(frame, detection)) continue;
                    // The association limit was applied before this term, so colour shifts the
                    // balance between allowed pairs without being held to that limit.
                    costs[cell] +=
                        params.colourWeight * FaceColourDistance(mean, frame.colours[static_cast<size_t>(detection)]);
                    // Remembered so that a match helped by colour is not used below as a new
                    // colour sample.
                    colourMark[cell] = 1;
                }
            }
        }
        // 7. Stage 1 assignment.
        std::vector<TrackObservation> match(live.size());
        std::vector<char> matched(live.size(), 0);
        std::vector<char> used(frame.detections.size(), 0);
        // Safe to call with no tracks or no detections: the result is then empty or all -1.
        const std::vector<int> stage1 = SolveAssignment(costs, rows, cols);
        for (int r = 0; r < rows; ++r) {
            const int c = stage1[static_cast<size_t>(r)];
            if (c < 0) continue;
            const size_t cell = static_cast<size_t>(r * cols + c);
            const int detection = high[static_cast<size_t>(c)];
            match[static_cast<size_t>(r)] = {detection, false, colourMark[cell] != 0, costs[cell], shapes[cell]};
            matched[static_cast<size_t>(r)] = 1;
            used[static_cast<size_t>(detection)] = 1;
        }
        // 8. Stage 2: low-score detections continue tracked faces only.
        std::vector<int> stage2Rows;
        // The state is that of the previous frame, so a track that missed even one frame is
        // already Lost and needs a high-score detection to resume.
        for (int r = 0; r < rows; ++r) {
            if (!matched[static_cast<size_t>(r)] && live[static_cast<size_t>(r)].state == LiveTrackState::Tracked) {
                stage2Rows.push_back(r);
            }
        }
        if (!stage2Rows.empty() && !low.empty()) {
            const int r2 = static_cast<int>(stage2Rows.size()), c2 = static_cast<int>(low.size());
            std::vector<double> lowCosts(static_cast<size_t>(r2) * static_cast<size_t>(c2), kForbidden);
            std::vector<double> lowShapes(lowCosts.size(), 1.0);
            for (int i = 0; i < r2; ++i) {
                const int r = stage2Rows[static_cast<size_t>(i)];
                const LiveTrack& track = live[static_cast<size_t>(r)];
                const FaceDetection& p = predicted[static_cast<size_t>(r)];
                for (int c = 0; c < c2; ++c) {
                    const FaceDetection& d = frame.detections[static_cast<size_t>(low[static_cast<size_t>(c)])];
                    const double iou = FaceBoxIntersectionOverUnion(p, d);
                    if (iou < params.lowScoreMinIoU) continue;
                    const Point2d dc = BoxCentre(d), pc = BoxCentre(p);
                    const double distance = std::hypot(dc.x - pc.x, dc.y - pc.y) /
                                            std::max(std::hypot(track.last.width, track.last.height), 1e-9);
                    if (distance > params.lowScoreMaxCentreDistance) continue;
                    // Overlap alone sets the price here: an overlap of 0.6 costs 0.4. These costs
                    // are on another scale than those of the first stage, and the two are not
                    // mixed in one assignment.
                    lowCosts[static_cast<size_t>(i * c2 + c)] = 1.0 - iou;
                    lowShapes[static_cast<size_t>(i * c2 + c)] = FaceShapeResidual(track.last, d);
                }
            }
            const std::vector<int> stage2 = SolveAssignment(lowCosts, r2, c2);
            for (int i = 0; i < r2; ++i) {
                const int c = stage2[static_cast<size_t>(i)];
                if (c < 0) continue;
                const int r = stage2Rows[static_cast<size_t>(i)];
                const int detection = low[static_cast<size_t>(c)];
                const size_t cell = static_cast<size_t>(i * c2 + c);
                // Goes into the same array as the first stage, so the update below handles both
                // alike; the flag marks the low score.
                match[static_cast<size_t>(r)] = {detection, true, false, lowCosts[cell], lowShapes[cell]};
                matched[static_cast<size_t>(r)] = 1;
                used[static_cast<size_t>(detection)] = 1;
            }
        }
        // 9-10. Update, then confirm, end or keep.
        std::vector<LiveTrack> survivors;
        survivors.reserve(live.size());
        for (size_t r = 0; r < live.size(); ++r) {
            LiveTrack& track = live[r];
            if (matched[r]) {
                const TrackObservation& o = match[r];
                const FaceDetection& d = frame.detections[static_cast<size_t>(o.detection)];
                // At least 1, since lastFrame is an earlier frame. After two misses it is 3, and a
                // move of 12 pixels then counts as 4 per frame.
                const double dt = static_cast<double>(t - track.lastFrame);
                const Point2d dc = BoxCentre(d), lc = BoxCentre(track.last);
                const double vx = (dc.x - lc.x) / dt, vy = (dc.y - lc.y) / dt;
                // The square root turns the area ratio into a side ratio, which Predict applies to
                // width and height. An area going from 400 to 1600 in one frame gives ln 2, about
                // 0.69.
                const double rate = std::log(std::sqrt(std::max(d.width * d.height, 1e-9) /
                                                       std::max(track.last.width * track.last.height, 1e-9))) /
                                    dt;
                // The first measurement is taken whole, and later ones count half: an old velocity
                // of 4 and a new one of 8 give 6.
                if (track.hasVelocity) {
                    track.velocity[0] = 0.5 * track.velocity[0] + 0.5 * vx;
                    track.velocity[1] = 0.5 * track.velocity[1] + 0.5 * vy;
                    track.logScaleRate = 0.5 * track.logScaleRate + 0.5 * rate;
                } else {
                    track.velocity[0] = vx;
                    track.velocity[1] = vy;
                    track.logScaleRate = rate;
                    track.hasVelocity = true;
                }
                // Replaced only after the motion has been computed from the old box and frame.
                track.last = d;
                track.lastFrame = t;
                track.misses = 0;
                ++track.hits;
                track.observations.push_back(o);
                if (track.state == LiveTrackState::Lost) track.state = LiveTrackState::Tracked;
                // Only clear matches teach the track its colour. A match that colour helped to
                // decide could otherwise strengthen its own mistake.
                if (!o.lowScore && !o.colourAssisted && ValidColourAt(frame, o.detection)) {
                    bool isolated = true;
                    // Looks at all detections of the frame, whatever their score, since an
                    // overlapping face could mix its colours into the sample.
                    for (size_t i = 0; i < frame.detections.size() && isolated; ++i) {
                        if (static_cast<int>(i) == o.detection) continue;
                        const double iou = FaceBoxIntersectionOverUnion(d, frame.detections[i]);
                        if (iou >= 0.1) isolated = false;
                    }
                    if (isolated) {
                        track.colours.push_back(frame.colours[static_cast<size_t>(o.detection)]);
                        // Keeps the ten latest samples, so the mean follows slow changes of light.
                        if (track.colours.size() > 10) track.colours.erase(track.colours.begin());
                    }
                }
            } else {
                // The empty entry keeps the observations at one per frame, which lets a frame
                // offset serve as an index.
                track.observations.push_back(TrackObservation{});
                ++track.misses;
                if (track.state == LiveTrackState::Tracked) track.state = LiveTrackState::Lost;
            }
            if (!track.confirmed) {
                // Hits need not be consecutive. With firstFrame 20 and confirmWithinFrames 5 the
                // last chance is frame 24, and a track that reaches minHits on that very frame is
                // still confirmed because this test comes first.
                if (track.hits >= params.minHits) {
                    track.confirmed = true;
                    track.state = LiveTrackState::Tracked;
                } else if (t + 1 - track.firstFrame >= params.confirmWithinFrames) {
                    continue;  // dropped, never emitted
                }
            } else if (track.state == LiveTrackState::Lost && track.misses > params.maxMisses) {
                // With maxMisses 10 the track ends on its eleventh miss in a row, and Emit cuts
                // those misses off.
                emitted.push_back(Emit(track));
                continue;
            }
            survivors.push_back(std::move(track));
        }
        // Survivors keep their order and births are appended, so the live tracks stay sorted by
        // id.
        live = std::move(survivors);
        // 11. Births from unused high detections.
        for (int detection : high) {
            if (used[static_cast<size_t>(detection)]) continue;
            LiveTrack track;
            track.id = counter++;
            track.firstFrame = track.lastFrame = t;
            track.observations.push_back({detection, false, false, 0.0, 0.0});
            track.last = frame.detections[static_cast<size_t>(detection)];
            track.hits = 1;
            if (ValidColourAt(frame, detection)) track.colours.push_back(frame.colours[static_cast<size_t>(detection)]);
            // When one hit is enough, the track is confirmed at once, as the test in the update
            // step would first see it a frame later.
            if (params.minHits <= 1) {
                track.confirmed = true;
                track.state = LiveTrackState::Tracked;
            }
            live.push_back(std::move(track));
        }
    }
    // Tracks still live at the end are emitted if confirmed, even when currently lost; tentative
    // ones are dropped.
    for (const LiveTrack& track : live) {
        if (track.confirmed) emitted.push_back(Emit(track));
    }
    // Tracks were added in the order they ended. Ids are unique, so sorting by them gives one
    // definite order, that of birth.
    std::sort(emitted.begin(), emitted.end(), [](const FaceTrack& a, const FaceTrack& b) { return a.id < b.id; });
    return emitted;
}

}  // namespace velmora
