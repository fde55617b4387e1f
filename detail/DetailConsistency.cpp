/*
 * Steadies one frame's edited 512 x 512 output by blending in colour differences from the outputs
 * of neighbouring frames. The public call supplies the flow estimator to a wrapper that turns
 * exceptions into statuses around Stabilization::Run. Run obtains the frame's edit motion, then
 * follows each usable neighbour from output to neutral to source, across to the neighbour's source
 * and on to its output, summing weights and weighted differences. After the last neighbour the
 * sums are applied under a cap. When a native size is given, the same neighbours also correct a
 * detail transfer field. Results are built locally and handed over only on success.
 */
#include "detail/DetailConsistency.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "detail/DetailConsistencyInternal.h"
#include "detail/DetailCropSamplingInternal.h"
#include "detail/DetailRowBlocksInternal.h"
#include "detail/RefinedDetailFlow.h"
#include "detail/UhdSamplingKernels.h"
#include "image/Resample.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

using namespace detail_crop_sampling;

constexpr int kSide = 512;
constexpr int kGridSide = 64;
constexpr double kPixels = static_cast<double>(kSide) * kSide;
// Lets a mask overshoot 1 by rounding; the places that use the mask cut it back to 1.
constexpr float kMaskLimit = 1.000001f;

Status InvalidInputs() { return Status::Error(StatusCode::InvalidArgument, "Invalid detail consistency inputs"); }
Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Detail consistency cancelled"); }
Status AllocationFailure() { return Status::Error(StatusCode::Internal, "Detail consistency allocation failed"); }

bool Finite(const cv::Mat& m) { return uhd_source::FiniteMatrix(m); }

bool Crop(const cv::Mat& m) { return HasShape(m, CV_32FC3, kSide) && Finite(m); }

// The frame holds the three crops and the support grid that every step reads.
bool Valid(const DetailOutputFrame& frame) {
    return Crop(frame.source) && Crop(frame.neutral) && Crop(frame.output) &&
           HasShape(frame.supportGrid, CV_32FC1, kGridSide) && Finite(frame.supportGrid);
}

// Both flows are complete and usable as they are.
bool Supplied(const cv::Mat& forward, const cv::Mat& backward) {
    return HasShape(forward, CV_32FC2, kSide) && Finite(forward) && HasShape(backward, CV_32FC2, kSide) &&
           Finite(backward);
}

bool ValidMask(const cv::Mat& mask) {
    if (!HasShape(mask, CV_32FC1, kSide)) return false;
    for (int y = 0; y < mask.rows; ++y) {
        const float* row = mask.ptr<float>(y);
        for (int x = 0; x < mask.cols; ++x) {
            if (!(std::isfinite(row[x]) && row[x] >= 0.0f && row[x] < kMaskLimit)) return false;
        }
    }
    return true;
}

// Rows of a 512-wide job in blocks of 64, each spread over OpenCV's parallel loop; the callback is
// asked before every block. False when it asked to stop.
bool ParallelRows(int rows, const CancelCallback& cancel, const std::function<void(int, int)>& body) {
    return DetailRowBlocks(rows, kSide, cancel, body);
}

// Bilinear reads of the 64 x 64 support grid are valid for coordinates 0 to 63; the finite test
// also keeps NaN out.
bool OnGrid(cv::Vec2f g) {
    return std::isfinite(g[0]) && std::isfinite(g[1]) && g[0] >= 0.0f && g[1] >= 0.0f &&
           g[0] <= static_cast<float>(kGridSide - 1) && g[1] <= static_cast<float>(kGridSide - 1);
}

// A change in a single channel counts in full, where a mean would dilute it to a third.
float LargestChannelDifference(const cv::Vec3f& a, const cv::Vec3f& b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// Decoded crops are read with the Keys cubic, edge pixels replicated, results limited to 0..1.
cv::Vec3f Cubic(const cv::Mat& image, cv::Vec2f at) {
    const std::array<float, 3> v =
        SampleCubic3(image, at[0], at[1], kDecodedCubicShape, ResampleClamp::UnitRange, ResampleBorder::Replicate);
    return {v[0], v[1], v[2]};
}

// Applies the first two rows of a row-major 3 x 3 matrix; the last three values are not read, so
// the map must be affine.
cv::Vec2f Affine(const std::array<double, 9>& m, cv::Vec2f p) {
    return {static_cast<float>(m[0] * p[0] + m[1] * p[1] + m[2]), static_cast<float>(m[3] * p[0] + m[4] * p[1] + m[5])};
}

// Luma histogram intersection over every fourth row and column of the first image's size.
double HistogramAgreement(const cv::Mat& first, const cv::Mat& second) {
    // The second image must be at least as large as the first, since both are read at the same
    // positions. A 512 x 512 pair gives 128 x 128 = 16384 samples; if the bins share 8192 of them,
    // the agreement is 0.5.
    constexpr int kBins = 32;
    int64_t a[kBins] = {};
    int64_t b[kBins] = {};
    int64_t total = 0;
    // Luma 0.5 falls in bin 16, and 1.0 would give 32 and is held at 31. Pixels must be finite,
    // because converting NaN to int is undefined.
    auto bin = [](const cv::Vec3f& rgb) {
        const float value = (0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2]) * 32.0f;
        if (value < 0.0f) return 0;
        return static_cast<int>(std::min(value, 31.0f));
    };
    for (int y = 0; y < first.rows; y += 4) {
        const cv::Vec3f* rowA = first.ptr<cv::Vec3f>(y);
        const cv::Vec3f* rowB = second.ptr<cv::Vec3f>(y);
        for (int x = 0; x < first.cols; x += 4) {
            ++a[bin(rowA[x])];
            ++b[bin(rowB[x])];
            ++total;
        }
    }
    if (total == 0) return 0.0;
    int64_t common = 0;
    for (int i = 0; i < kBins; ++i) common += std::min(a[i], b[i]);
    return static_cast<double>(common) / static_cast<double>(total);
}

// Mean over all pixels of a smooth step of the confidence from 0.15 to 0.35.
double ConfidentFraction(const cv::Mat& confidence) {
    double sum = 0.0;
    for (int y = 0; y < confidence.rows; ++y) {
        const float* row = confidence.ptr<float>(y);
        for (int x = 0; x < confidence.cols; ++x) sum += RisingGate(row[x], 0.15f, 0.19999999f);
    }
    return sum / static_cast<double>(confidence.total());
}

// The edit motion of one frame: the edit flow pair, where it agrees with itself, and the
// neutral-to-source alignment with its trust.
struct EditMotion {
    cv::Mat forward;      // output to neutral
    cv::Mat backward;     // neutral to output
    cv::Mat consistency;  // 1 where the two flows agree, falling to 0
    // Pixels to add to a position in the neutral generation to reach the source photograph;
    // subtracting it goes the other way.
    cv::Vec2f offset{0.0f, 0.0f};
    bool aligned = false;
    // Scales the neighbours' influence; it stays 0 whenever aligned is false.
    float weight = 0.0f;
};

// A view without ownership, so the crop must outlive it. step1 counts floats rather than bytes,
// which keeps the stride right for rows with padding.
FloatImageView View(const cv::Mat& crop) {
    FloatImageView view;
    view.data = crop.ptr<float>();
    view.width = crop.cols;
    view.height = crop.rows;
    view.channels = 3;
    view.rowStride = static_cast<int64_t>(crop.step1());
    return view;
}

// Fills motion for the current frame or a neighbour. The supplied flow pair is used only when both
// directions are complete; otherwise the estimator runs. An alignment that fails is not an error
// here: it comes back as weight 0 and Run decides what that means.
Status EditFlow(const detail_consistency_internal::DetailFlowEstimator& estimate, const DetailOutputFrame& frame,
                EditMotion& motion, const CancelCallback& cancel, bool* supplied) {
    if (Supplied(frame.editFlowForward, frame.editFlowBackward)) {
        *supplied = true;
        if (CancelRequested(cancel)) return Cancelled();
        // Assigning a cv::Mat shares its pixels, so these flows must be treated as read-only.
        motion.forward = frame.editFlowForward;
        motion.backward = frame.editFlowBackward;
    } else {
        *supplied = false;
        const Status flow = estimate(frame.output, frame.neutral, motion.forward, motion.backward, cancel);
        if (!flow.ok()) return flow;
    }

    // Starts at 0 so that pixels whose forward flow leaves the crop get no weight later.
    motion.consistency = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    const bool completed = ParallelRows(kSide, cancel, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* forwardRow = motion.forward.ptr<cv::Vec2f>(y);
            float* consistencyRow = motion.consistency.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                const cv::Vec2f f = forwardRow[x];
                const cv::Vec2f p = cv::Vec2f(static_cast<float>(x), static_cast<float>(y)) + f;
                if (!Inside(p)) continue;
                // Following the flow out and back should return to the start. A forward step of
                // (3, 0) with a backward step of (-2.8, 0) at its landing point leaves an error of
                // 0.2 pixels, and trust falls as that error grows.
                consistencyRow[x] = FallingGate(Length(f + Bilinear2(motion.backward, p)), 0.5f, 1.5f);
            }
        }
    });
    if (!completed) return Cancelled();

    if (frame.alignmentSupplied) {
        const NeutralAlignmentResult& a = frame.alignment;
        // A supplied alignment is checked again before use: a shift of 3.2 pixels on one axis
        // drops it even when it is marked accepted.
        if (a.accepted && std::isfinite(a.dx) && std::isfinite(a.dy) && std::abs(a.dx) <= 3.0 &&
            std::abs(a.dy) <= 3.0 && std::isfinite(a.response)) {
            motion.aligned = true;
            motion.offset = {static_cast<float>(a.dx), static_cast<float>(a.dy)};
            motion.weight = static_cast<float>(FaceAlignmentWeight(a.response));
        } else {
            motion.aligned = false;
            motion.offset = {0.0f, 0.0f};
            motion.weight = 0.0f;
        }
    } else {
        NeutralAlignmentResult measured;
        const Status status = EstimateNeutralAlignment(View(frame.source), View(frame.neutral), measured);
        if (status.ok()) {
            motion.offset = {static_cast<float>(measured.dx), static_cast<float>(measured.dy)};
            motion.aligned = measured.accepted;
        } else {
            motion.offset = {0.0f, 0.0f};
            motion.aligned = false;
        }
        // A measured alignment is trusted fully or not at all, while a supplied one is graded by
        // its response.
        motion.weight = motion.aligned ? 1.0f : 0.0f;
    }
    return Status::Success();
}

// Where the edit acts: the dilated hull of the edit points, where the edited output visibly differs
// from the neutral generation, and where the hull lands after the edit motion, feathered outward.
cv::Mat EditSupport(const DetailOutputFrame& frame, std::span<const Point2d> editPoints, const EditMotion& motion) {
    // At full strength the edit is taken to act on the whole crop, so no hull is needed.
    if (frame.editStrength == 1.0) return cv::Mat::ones(kSide, kSide, CV_32FC1);
    std::vector<cv::Point> points;
    points.reserve(editPoints.size());
    for (const Point2d& p : editPoints) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        // Clamping before the cast keeps huge coordinates within int range, where the conversion
        // is defined. The limits lie well outside the crop, so points beyond its edge still shape
        // the hull.
        points.emplace_back(static_cast<int>(std::nearbyint(std::clamp(p.x, -1024.0, 1536.0))),
                            static_cast<int>(std::nearbyint(std::clamp(p.y, -1024.0, 1536.0))));
    }
    // Fewer than three points span no area, so support falls back to the whole crop.
    if (points.size() < 3) return cv::Mat::ones(kSide, kSide, CV_32FC1);

    cv::Mat hull = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    std::vector<cv::Point> outline;
    cv::convexHull(points, outline);
    cv::fillConvexPoly(hull, outline, cv::Scalar(1.0), cv::LINE_8, 0);
    // The 49 x 49 ellipse grows the hull by 24 pixels on each side before the blur feathers it.
    cv::dilate(hull, hull, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49)), cv::Point(-1, -1), 1,
               cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::GaussianBlur(hull, hull, cv::Size(31, 31), 6.0);
    cv::Mat neutral, output;
    cv::GaussianBlur(frame.neutral, neutral, cv::Size(0, 0), 2.0);
    cv::GaussianBlur(frame.output, output, cv::Size(0, 0), 2.0);

    cv::Mat support(kSide, kSide, CV_32FC1);
    const bool completed = ParallelRows(kSide, {}, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3f* neutralRow = neutral.ptr<cv::Vec3f>(y);
            const cv::Vec3f* outputRow = output.ptr<cv::Vec3f>(y);
            const cv::Vec2f* forwardRow = motion.forward.ptr<cv::Vec2f>(y);
            const float* hullRow = hull.ptr<float>(y);
            float* supportRow = support.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                // Compared on blurred copies, so that single-pixel noise does not count as an
                // edit. The gate starts at a channel difference of 0.025 and is full at 0.1.
                const float g = RisingGate(LargestChannelDifference(neutralRow[x], outputRow[x]), 0.025f, 0.075f);
                const cv::Vec2f moved =
                    cv::Vec2f(static_cast<float>(x), static_cast<float>(y)) + forwardRow[x] + motion.offset;
                // Reads the hull at the source position this output pixel came from, so content
                // that the edit moved out of the hull is still covered.
                const float h2 = Inside(moved) ? Bilinear1(hull, moved) : 0.0f;
                supportRow[x] = std::max({g, hullRow[x], h2});
            }
        }
    });
    static_cast<void>(completed);  // no callback, so every block runs
    cv::dilate(support, support, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
    cv::GaussianBlur(support, support, cv::Size(15, 15), 3.0);
    if (frame.editStrength > 0.0) {
        const float strength = static_cast<float>(frame.editStrength);
        for (int y = 0; y < kSide; ++y) {
            float* row = support.ptr<float>(y);
            // Lifts the support towards 1 by the strength: 0.2 at strength 0.5 becomes 0.6.
            for (int x = 0; x < kSide; ++x) row[x] = row[x] + (1.0f - row[x]) * strength;
        }
    }
    return support;
}

// The arguments of one call, held partly by reference, so an instance must not outlive that call.
// A nativeSize of 0 means no transfer field, and a null mask means nothing is protected.
struct Stabilization {
    const detail_consistency_internal::DetailFlowEstimator& estimate;
    const DetailOutputFrame& frame;
    std::span<const DetailOutputNeighbor> neighbors;
    std::span<const Point2d> editPoints;
    int mode;
    bool bypass;
    const CancelCallback& cancel;
    int nativeSize;
    // True compares what the edit changed (output minus neutral) and selects source preservation
    // for the transfer field; false compares the output colours themselves.
    bool purpose;
    const cv::Mat* mask;

    Status Run(DetailConsistencyResult& result) const;
};

Status Stabilization::Run(DetailConsistencyResult& result) const {
    // Checked before the mode 0 and bypass exits, so bad input fails even when nothing would be
    // blended.
    if ((mode != 0 && mode != 1 && mode != 2) || !Valid(frame) || !std::isfinite(frame.editStrength) ||
        frame.editStrength < 0.0 || frame.editStrength > 1.0 ||
        (nativeSize != 0 && (nativeSize < 512 || nativeSize > 2048)) || (mask != nullptr && !ValidMask(*mask))) {
        return InvalidInputs();
    }
    if (CancelRequested(cancel)) return Cancelled();

    DetailConsistencyResult local;
    // A deep copy: the blend at the end writes here, while frame.output stays the unchanged
    // reference that every neighbour is compared with.
    local.output = frame.output.clone();
    if (mode == 0) {
        local.support = cv::Mat::ones(kSide, kSide, CV_32FC1);
        result = std::move(local);
        return Status::Success();
    }
    // Bypass also returns the output unchanged, but with support 0 where mode 0 reports 1.
    if (bypass) {
        local.support = cv::Mat::zeros(kSide, kSide, CV_32FC1);
        result = std::move(local);
        return Status::Success();
    }

    EditMotion E;
    bool supplied = false;
    {
        const Status status = EditFlow(estimate, frame, E, cancel, &supplied);
        if (!status.ok()) return status;
    }
    ++(supplied ? local.editFlowReuses : local.editFlowsMeasured);
    local.support = EditSupport(frame, editPoints, E);
    local.registrationAccepted = E.aligned;
    local.registrationWeight = E.weight;

    const UhdDetailTransferPurpose transferPurpose =
        purpose ? UhdDetailTransferPurpose::SourcePreservation : UhdDetailTransferPurpose::DetailReprojection;
    cv::Mat transferCorrection, transferWeight;
    // Built before the alignment test below, so a frame that cannot use neighbours still returns
    // its own transfer field.
    if (nativeSize != 0) {
        const Status status =
            BuildUhdDetailTransferField(frame.source, frame.neutral, frame.supportGrid, E.forward, E.backward,
                                        {E.offset[0], E.offset[1]}, E.aligned, local.transfer, cancel, transferPurpose);
        if (!status.ok()) return status;
        transferCorrection = cv::Mat::zeros(kSide, kSide, CV_32FC2);
        transferWeight = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    }

    // Without a trusted alignment there is no path from this frame to its neighbours. All of them
    // count as rejected, and the unblended output is returned as a success.
    if (!E.aligned || E.weight <= 0.0f) {
        local.considered = local.rejected = static_cast<int>(neighbors.size());
        if (CancelRequested(cancel)) return Cancelled();
        result = std::move(local);
        return Status::Success();
    }

    std::vector<const DetailOutputNeighbor*> order;
    order.reserve(neighbors.size());
    for (const DetailOutputNeighbor& n : neighbors) order.push_back(&n);
    // Sorting makes the floating-point sums independent of the order the caller lists neighbours
    // in, and puts equal offsets side by side for the duplicate test.
    std::stable_sort(order.begin(), order.end(), [](const DetailOutputNeighbor* a, const DetailOutputNeighbor* b) {
        return a->offset < b->offset;
    });
    cv::Mat D = cv::Mat::zeros(kSide, kSide, CV_32FC3);
    cv::Mat W = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    const int radius = mode;
    double alignmentWeightSum = 0.0;

    for (size_t index = 0; index < order.size(); ++index) {
        const DetailOutputNeighbor& P = *order[index];
        if (CancelRequested(cancel)) return Cancelled();
        ++local.considered;

        // Every neighbour that shares its offset with another is dropped, not just the later ones:
        // offsets 1, -1, 1 sort to -1, 1, 1 and only -1 remains.
        const bool repeated = (index > 0 && order[index - 1]->offset == P.offset) ||
                              (index + 1 < order.size() && order[index + 1]->offset == P.offset);
        // The radius equals the mode, so mode 1 accepts offsets -1 and 1, and mode 2 also -2 and
        // 2. Offset 0 would be the frame itself.
        if (!P.available || P.offset == 0 || std::abs(P.offset) > radius || repeated || !Valid(P.frame) ||
            !std::isfinite(P.weight) || P.weight <= 0.0 || P.weight > 1.0) {
            ++local.rejected;
            continue;
        }
        // A neighbour read through its own crop needs that crop's images and a finite map;
        // without them its colours would be read as black.
        if (P.frame.useOwnCrop &&
            (P.frame.ownCropOutput.empty() || P.frame.ownCropOutput.type() != CV_32FC3 ||
             !Finite(P.frame.ownCropOutput) ||
             (purpose && (P.frame.ownCropNeutral.empty() || P.frame.ownCropNeutral.type() != CV_32FC3 ||
                          !Finite(P.frame.ownCropNeutral))) ||
             !std::all_of(P.frame.ownCropMap.begin(), P.frame.ownCropMap.begin() + 6,
                          [](double v) { return std::isfinite(v); }))) {
            ++local.rejected;
            continue;
        }
        // A verdict the caller already has replaces the histogram test. Below 0.5 agreement the
        // two photographs are taken as too different to compare.
        if (P.agreementKnown ? !P.sourcesMayMatch : HistogramAgreement(frame.source, P.frame.source) < 0.5) {
            ++local.rejected;
            continue;
        }

        EditMotion N;
        {
            const Status status = EditFlow(estimate, P.frame, N, cancel, &supplied);
            // Cancellation ends the run; another flow failure costs only this neighbour and is
            // flagged as retryable.
            if (status.code == StatusCode::Cancelled) return status;
            if (!status.ok()) {
                local.retryableFailure = true;
                ++local.rejected;
                continue;
            }
        }
        ++(supplied ? local.editFlowReuses : local.editFlowsMeasured);
        if (!N.aligned || N.weight <= 0.0f) {
            ++local.rejected;
            continue;
        }

        cv::Mat F, B;
        // F leads from this frame's source to the neighbour's source and B leads back.
        if (Supplied(P.sourceFlowForward, P.sourceFlowBackward)) {
            F = P.sourceFlowForward;
            B = P.sourceFlowBackward;
            ++local.sourceFlowReuses;
        } else {
            const Status status = estimate(frame.source, P.frame.source, F, B, cancel);
            if (status.code == StatusCode::Cancelled) return status;
            if (!status.ok()) {
                local.retryableFailure = true;
                ++local.rejected;
                continue;
            }
            ++local.sourceFlowsMeasured;
        }
        // Stored before the confidence tests, so the caller can reuse the flows even when this
        // neighbour is rejected just below.
        local.sourceFlows.push_back(DetailSourceFlow{P.offset, F, B});

        const cv::Mat K = DetailFlowConfidence(frame.source, P.frame.source, F, B);
        if (K.empty()) {
            // Only a flow that is not a usable pair gives no confidence map.
            local.retryableFailure = true;
            ++local.rejected;
            continue;
        }
        // The gate is 0 up to a confident fraction of 0.05 and full from about 0.15, so a flow
        // that holds in only a few places removes the neighbour.
        const float q =
            RisingGate(static_cast<float>(ConfidentFraction(K)), 0.05f, 0.10000001f) * static_cast<float>(P.weight);
        if (q <= 0.0f) {
            ++local.rejected;
            continue;
        }

        ++local.accepted;
        alignmentWeightSum += N.weight;
        // Nearer frames count more. With q = 0.8, offset 1 and both alignment weights at 1, the
        // neighbour's overall factor b is 0.8 * 0.55 = 0.44.
        const float f = std::abs(P.offset) == 1 ? 0.55f : 0.3f;
        const float b = q * f * E.weight * N.weight;

        if (nativeSize != 0) {
            UhdDetailTransferField T;
            // The neighbour's own transfer field, built the same way as this frame's and then
            // added through the source flows. Unlike a failed flow, an error here ends the whole
            // run.
            Status status =
                BuildUhdDetailTransferField(P.frame.source, P.frame.neutral, P.frame.supportGrid, N.forward, N.backward,
                                            {N.offset[0], N.offset[1]}, N.aligned, T, cancel, transferPurpose);
            if (!status.ok()) return status;
            status = AccumulateUhdDetailTransfer(local.transfer, T, F, B, K, b, nativeSize, transferCorrection,
                                                 transferWeight, cancel);
            if (!status.ok()) return status;
        }

        const DetailOutputFrame& pf = P.frame;
        const bool completed = ParallelRows(kSide, cancel, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const cv::Vec2f* forwardRow = E.forward.ptr<cv::Vec2f>(y);
                const cv::Vec3f* outputRow = frame.output.ptr<cv::Vec3f>(y);
                const float* consistencyRow = E.consistency.ptr<float>(y);
                cv::Vec3f* dRow = D.ptr<cv::Vec3f>(y);
                float* wRow = W.ptr<float>(y);
                for (int x = 0; x < kSide; ++x) {
                    const cv::Vec2f pixel(static_cast<float>(x), static_cast<float>(y));
                    // The path to the neighbour, step by step: pixel (100, 100) with forward (2,
                    // 0) and offset (0.5, 0) reaches the source at u = (102.5, 100). A source flow
                    // of (4, 0) less the neighbour's offset (1, 0) gives its neutral position c =
                    // (105.5, 100), and its backward flow (-2, 0) gives its output position i =
                    // (103.5, 100). Leaving the crop at a tested step skips the pixel.
                    const cv::Vec2f a = pixel + forwardRow[x];
                    const cv::Vec2f u = a + E.offset;
                    if (!Inside(u)) continue;
                    const cv::Vec2f c = u + Bilinear2(F, u) - N.offset;
                    if (!Inside(c)) continue;
                    const cv::Vec2f i = c + Bilinear2(N.backward, c);
                    if (!Inside(i)) continue;
                    // Distance from c after going to i and back along the neighbour's forward
                    // flow; 0 when its two flows are exact inverses here.
                    const float rt = Length(Bilinear2(N.forward, i) + i - c);
                    cv::Vec3f v = outputRow[x];
                    cv::Vec3f n =
                        pf.useOwnCrop ? Cubic(pf.ownCropOutput, Affine(pf.ownCropMap, i)) : Cubic(pf.output, i);
                    // Subtracting each frame's neutral colour leaves only the edit's change.
                    // Outputs 0.6 and 0.66 over neutrals 0.5 and 0.55 then differ by 0.01 instead
                    // of 0.06, so a brightness shift between frames is mostly not blended in.
                    if (purpose) {
                        // Only u was tested so far, and the alignment offset can put u inside
                        // while a lies outside.
                        if (!Inside(a)) continue;
                        v -= Cubic(frame.neutral, a);
                        n -= pf.useOwnCrop ? Cubic(pf.ownCropNeutral, Affine(pf.ownCropMap, c)) : Cubic(pf.neutral, c);
                    }
                    const cv::Vec2f gn = GridCoordinate(i);
                    const cv::Vec2f gc = GridCoordinate(pixel);
                    if (!OnGrid(gn) || !OnGrid(gc)) continue;
                    // The weaker support of the two frames decides, so both must support the
                    // detail.
                    const float m = std::min(Bilinear1(pf.supportGrid, gn), Bilinear1(frame.supportGrid, gc));
                    const float d = LargestChannelDifference(v, n);
                    // The factors multiply, so a single zero removes the neighbour at this pixel.
                    // A large colour difference d is read as a real change or a mismatch rather
                    // than flicker and fades the weight out. K is read at u because it is laid out
                    // on this frame's source.
                    const float w = FallingGate(d, 0.04f, 0.11f) * RisingGate(m, 0.25f, 0.5f) *
                                    FallingGate(rt, 0.5f, 1.5f) * Bilinear1(K, u) * b * consistencyRow[x];
                    wRow[x] += w;
                    dRow[x] += w * (n - v);
                }
            }
        });
        if (!completed) return Cancelled();
    }

    // The largest share that neighbours may take of a pixel, whatever their summed weight.
    const float cap = mode == 1 ? 0.2f : 0.35f;
    double weightSum = 0.0;
    for (int y = 0; y < kSide; ++y) {
        const float* wRow = W.ptr<float>(y);
        const cv::Vec3f* dRow = D.ptr<cv::Vec3f>(y);
        const float* maskRow = mask != nullptr ? mask->ptr<float>(y) : nullptr;
        cv::Vec3f* outputRow = local.output.ptr<cv::Vec3f>(y);
        for (int x = 0; x < kSide; ++x) {
            const float w = wRow[x];
            // Pixels without neighbours keep their output exactly, and the division by w below
            // never meets 0.
            if (!(w > 0.0f)) continue;
            // The frame's own output counts as weight 1. A sum of w = 0.44 gives 0.44 / 1.44 =
            // 0.306, which mode 1 caps at 0.2; a mean difference of 0.03 then moves the pixel by
            // 0.006.
            float a = std::min(w / (w + 1.0f), cap);
            // A mask of 1 blocks the blend and 0.25 leaves three quarters of it. The min keeps a
            // slight overshoot from turning the share negative.
            if (maskRow != nullptr) a *= 1.0f - std::min(maskRow[x], 1.0f);
            outputRow[x] += dRow[x] * (a / w);
            weightSum += a;
        }
    }
    // Averaged over all pixels, including those no neighbour reached.
    local.meanWeight = weightSum / kPixels;
    if (local.accepted > 0) local.neighborAlignmentWeight = alignmentWeightSum / local.accepted;

    if (nativeSize != 0) {
        const Status status = FinishUhdDetailTransfer(local.transfer, transferCorrection, transferWeight, mode,
                                                      nativeSize, local.uhdAdjustmentNativePx);
        if (!status.ok()) return status;
        if (mask != nullptr && !local.transfer.adjustment.empty()) {
            const float k = static_cast<float>(nativeSize) / static_cast<float>(kSide);
            // The field that carries the adjustment depends on the purpose, so the masked part has
            // to be taken out of that one.
            cv::Mat& active = local.transfer.purpose == UhdDetailTransferPurpose::SourcePreservation
                                  ? local.transfer.displacement
                                  : local.transfer.sampleMap;
            double sum = 0.0;
            for (int y = 0; y < kSide; ++y) {
                const float* maskRow = mask->ptr<float>(y);
                cv::Vec2f* activeRow = active.ptr<cv::Vec2f>(y);
                cv::Vec2f* adjustmentRow = local.transfer.adjustment.ptr<cv::Vec2f>(y);
                for (int x = 0; x < kSide; ++x) {
                    // The complement of the share that the colour blend keeps. With a mask of 0.25
                    // and an adjustment of (0.4, 0), 0.1 is removed from both the active field and
                    // the adjustment, which leaves (0.3, 0) and keeps the two in step.
                    const float m = 1.0f - (1.0f - std::min(maskRow[x], 1.0f));
                    const cv::Vec2f removed = m * adjustmentRow[x];
                    activeRow[x] -= removed;
                    adjustmentRow[x] -= removed;
                    sum += static_cast<double>(Length(adjustmentRow[x]) * k);
                }
            }
            // Replaces the figure from the finishing step, which was taken before the mask
            // applied. The factor k turns grid pixels into native ones, for example 2 at a native
            // size of 1024.
            local.uhdAdjustmentNativePx = sum / kPixels;
        }
    }

    if (CancelRequested(cancel)) return Cancelled();
    result = std::move(local);
    return Status::Success();
}

}  // namespace

// An unknown mode gives radius 0 here, whereas Run rejects it as invalid input.
int DetailConsistencyRadius(int mode, bool disabled) {
    if (disabled) return 0;
    if (mode == 1) return 1;
    if (mode == 2) return 2;
    return 0;
}

// Returns -1 for crops of the wrong shape or with values that are not finite, which cannot be
// mistaken for an agreement of 0 to 1.
double DetailSourceAgreement(const cv::Mat& first, const cv::Mat& second) {
    if (!Crop(first) || !Crop(second)) return -1.0;
    return HistogramAgreement(first, second);
}

// Invalid crops give -1 and so answer false, the same as sources that differ.
bool DetailSourcesMayMatch(const cv::Mat& first, const cv::Mat& second) {
    return DetailSourceAgreement(first, second) >= 0.5;
}

namespace detail_consistency_internal {

// Takes the estimator as an argument so that callers can choose how flows are measured. The result
// is cleared first and again after an exception, so a failed call does not leave old or partial
// data in it.
Status StabilizeDetailOutputUsing(const DetailFlowEstimator& estimate, const DetailOutputFrame& frame,
                                  std::span<const DetailOutputNeighbor> neighbors, std::span<const Point2d> editPoints,
                                  int mode, bool bypass, DetailConsistencyResult& result, const CancelCallback& cancel,
                                  int nativeSize, bool purpose, const cv::Mat* protectionMask) {
    result = DetailConsistencyResult{};
    try {
        const Stabilization run{estimate, frame,  neighbors,  editPoints, mode,
                                bypass,   cancel, nativeSize, purpose,    protectionMask};
        return run.Run(result);
    } catch (const cv::Exception& error) {
        result = DetailConsistencyResult{};
        return OpenCvFailure(error);
    } catch (const std::bad_alloc&) {
        result = DetailConsistencyResult{};
        return AllocationFailure();
    }
}

}  // namespace detail_consistency_internal

Status StabilizeDetailOutput(const DetailOutputFrame& frame, std::span<const DetailOutputNeighbor> neighbors,
                             std::span<const Point2d> editPoints, int mode, bool bypass,
                             DetailConsistencyResult& result, const CancelCallback& cancel, int nativeSize,
                             bool purpose, const cv::Mat* protectionMask) {
    return detail_consistency_internal::StabilizeDetailOutputUsing(EstimateRefinedDetailFlow, frame, neighbors,
                                                                   editPoints, mode, bypass, result, cancel, nativeSize,
                                                                   purpose, protectionMask);
}

}  // namespace velmora
