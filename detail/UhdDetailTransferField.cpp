/*
 * Builds, on a 512 x 512 grid, a field that links each grid pixel to a place in the photograph's
 * crop, and steadies it with the fields of neighbour frames. BuildUhdDetailTransferField makes one
 * field per frame; AccumulateUhdDetailTransfer adds a neighbour's weighted correction votes to two
 * matrices the caller owns; FinishUhdDetailTransfer then turns the sums into one small bounded
 * shift per pixel. The purpose picks the layer that carries the mapping: absolute positions in
 * `sampleMap`, or offsets in `displacement`. Both fields of a vote must share it.
 */
#include "detail/UhdDetailTransferField.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "detail/DetailCropSamplingInternal.h"
#include "detail/RefinedDetailFlow.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora {
namespace {

using namespace detail_crop_sampling;

constexpr int kSide = 512;
constexpr int kGridSide = 64;
constexpr int kRowBlock = 64;
constexpr double kLongestOffset = 4.25;
// Upper bounds are exclusive, so a limit of exactly 1 would reject full support; the small excess
// also admits rounding just above 1.
constexpr float kSupportLimit = 1.000001f;
constexpr float kErrorLimit = 1000000.0f;
// Marks pixels where nothing was measured. It stays below kErrorLimit, so the field still
// validates, and interpolating between such a pixel and a measured one yields a large error:
// halfway between 100 and 0.2 gives 50.1.
constexpr float kUnmeasuredError = 100.0f;
// In native pixels. At a native size of 2048 one grid pixel spans 4 native ones, so the step is at
// most 0.0875 grid pixels.
constexpr float kLargestNativeStep = 0.35f;

Status InvalidField() { return Status::Error(StatusCode::InvalidArgument, "Invalid UHD transfer field"); }
Status Cancelled() { return Status::Error(StatusCode::Cancelled, "UHD transfer cancelled"); }
Status AllocationFailure() { return Status::Error(StatusCode::Internal, "UHD transfer allocation failed"); }

// Every element of every channel is finite and, when bounded, lies in [lo, hi). Compared in single
// precision so that a stored 1.000001f is outside [0, 1.000001).
bool AllInRange(const cv::Mat& m, bool bounded, float lo = 0.0f, float hi = 0.0f) {
    // Elements are read as floats whatever the matrix holds, so the type has to be checked first;
    // callers put HasShape ahead of this scan in their conditions. A matrix without rows passes.
    const int count = m.cols * m.channels();
    for (int y = 0; y < m.rows; ++y) {
        const float* row = m.ptr<float>(y);
        for (int i = 0; i < count; ++i) {
            const float v = row[i];
            if (!std::isfinite(v)) return false;
            if (bounded && !(v >= lo && v < hi)) return false;
        }
    }
    return true;
}

// The matrix has the type, is 512 x 512 and finite.
bool Valid(const cv::Mat& m, int type) { return HasShape(m, type, kSide) && AllInRange(m, false); }

bool ValidInRange(const cv::Mat& m, int type, float lo, float hi) {
    return HasShape(m, type, kSide) && AllInRange(m, true, lo, hi);
}

bool KnownPurpose(UhdDetailTransferPurpose purpose) {
    return purpose == UhdDetailTransferPurpose::DetailReprojection ||
           purpose == UhdDetailTransferPurpose::SourcePreservation;
}

bool OffsetInRange(Point2d offset) {
    return std::isfinite(offset.x) && std::isfinite(offset.y) && std::hypot(offset.x, offset.y) <= kLongestOffset;
}

// Runs rowBody(y) over the 512 rows in 8 blocks of 64, one block after another, each spread over
// OpenCV's parallel loop. The callback is asked before every block and once after the last; false
// means the work was cancelled.
template <typename RowBody>
bool ParallelRows(const CancelCallback& cancel, const RowBody& rowBody) {
    // A cancel request waits for at most the running block of 64 rows. Rows of a block run
    // concurrently, so rowBody may write only to row y of its outputs.
    for (int begin = 0; begin < kSide; begin += kRowBlock) {
        if (CancelRequested(cancel)) return false;
        cv::parallel_for_(cv::Range(begin, begin + kRowBlock), [&](const cv::Range& range) {
            for (int y = range.start; y < range.end; ++y) rowBody(y);
        });
    }
    // A request seen here reports cancellation even though all rows are already written.
    return !CancelRequested(cancel);
}

Status BuildField(const cv::Mat& source, const cv::Mat& neutral, const cv::Mat& supportGrid, const cv::Mat& forward,
                  const cv::Mat& backward, Point2d offset, bool aligned, UhdDetailTransferField& field,
                  const CancelCallback& cancel, UhdDetailTransferPurpose purpose) {
    // The short-circuit order matters: supportGrid is scanned as floats only once its shape and
    // type are known. The support is the one 64 x 64 input, the others are 512 x 512.
    if (!Valid(source, CV_32FC3) || !Valid(neutral, CV_32FC3) || !Valid(forward, CV_32FC2) ||
        !Valid(backward, CV_32FC2) || !HasShape(supportGrid, CV_32FC1, kGridSide) || !KnownPurpose(purpose) ||
        !AllInRange(supportGrid, false) || !OffsetInRange(offset)) {
        return InvalidField();
    }
    if (CancelRequested(cancel)) return Cancelled();

    const bool reprojection = purpose == UhdDetailTransferPurpose::DetailReprojection;
    // Filled privately and moved out only at the end, so a cancelled or failed build never exposes
    // a half-written field.
    UhdDetailTransferField local;
    local.purpose = purpose;
    local.offset = offset;
    if (reprojection) {
        local.sampleMap = cv::Mat::zeros(kSide, kSide, CV_32FC2);
    } else {
        // A deep copy, because assigning a cv::Mat shares its pixels and later writes to the
        // caller's flow would change the field.
        local.displacement = forward.clone();
    }
    // These defaults are what an unaligned frame keeps: zero support gives its votes zero weight,
    // and FinishUhdDetailTransfer skips its pixels. The field is valid all the same.
    local.support = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    local.error = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar::all(kUnmeasuredError));

    // The refined neutral-to-source flow refines the global alignment locally; it is only worth
    // measuring when the sample map will use it.
    cv::Mat refinedForward, refinedBackward, refinedConfidence;
    if (aligned && reprojection) {
        const Status flow = EstimateRefinedDetailFlow(neutral, source, refinedForward, refinedBackward, cancel);
        if (!flow.ok()) return flow;
        refinedConfidence = DetailFlowConfidence(neutral, source, refinedForward, refinedBackward);
        // A failure throws cv::Exception, which BuildUhdDetailTransferField turns into a status.
        CV_Assert(!refinedConfidence.empty());
    }

    const cv::Vec2f o(static_cast<float>(offset.x), static_cast<float>(offset.y));
    const bool completed = ParallelRows(cancel, [&](int y) {
        // `sampleMap` is unallocated for SourcePreservation, so no row pointer may be taken from
        // it.
        cv::Vec2f* sampleRow = reprojection ? local.sampleMap.ptr<cv::Vec2f>(y) : nullptr;
        float* supportRow = local.support.ptr<float>(y);
        float* errorRow = local.error.ptr<float>(y);
        const cv::Vec2f* forwardRow = forward.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kSide; ++x) {
            const cv::Vec2f pixel(static_cast<float>(x), static_cast<float>(y));
            // The identity position stands whenever a check below leaves the pixel early, so every
            // entry of the map is finite.
            if (reprojection) sampleRow[x] = pixel;
            if (!aligned) continue;
            const cv::Vec2f d = forwardRow[x];
            const cv::Vec2f p = pixel + d;
            if (!Inside(p)) continue;
            // The path runs from the grid pixel by `d` to p in the neutral face, then by `t` to q
            // in the photograph. With x = 100, d = (2, 0) and t = (1.5, 0), p is at 102 and q at
            // 103.5.
            cv::Vec2f t = o;
            if (reprojection) {
                const cv::Vec2f f = Bilinear2(refinedForward, p);
                // The local flow replaces the global offset only where it is confident and stays
                // within 2 pixels of it. For o = (1, 0), a flow of (2.5, 0) can be taken, while
                // (3.5, 0) falls back to o.
                if (Length(f - o) <= 2.0f && Bilinear1(refinedConfidence, p) >= 0.25f) t = f;
            }
            const cv::Vec2f q = p + t;
            if (!Inside(q)) continue;
            // `refinedBackward` is empty for SourcePreservation, so its round trip counts as 0
            // there instead of being sampled.
            const float fb = reprojection ? Length(t + Bilinear2(refinedBackward, q)) : 0.0f;
            const float inv = Length(Bilinear2(backward, p) + d);
            if (reprojection) sampleRow[x] = q;
            // The worse of the two round trips decides. If d = (2, 0) and the backward flow at p
            // is (-1.9, 0), `inv` is 0.1.
            errorRow[x] = std::max(inv, fb);
            const cv::Vec3f neutralColour = Bilinear<3>(neutral, p);
            const cv::Vec3f sourceColour = Bilinear<3>(source, q);
            // The largest channel difference is used, so a mismatch in one colour is not averaged
            // away by the other two.
            float c = 0.0f;
            for (int k = 0; k < 3; ++k) c = std::max(c, std::abs(neutralColour[k] - sourceColour[k]));
            supportRow[x] =
                RisingGate(Bilinear1(supportGrid, GridCoordinate(x, y)), 0.25f, 0.5f) * FallingGate(c, 0.04f, 0.16f);
        }
    });
    if (!completed) return Cancelled();
    field = std::move(local);
    return Status::Success();
}

// Weight of one neighbour vote from the round trip of the source flows, the geometric error of both
// fields and the size of the proposed correction, each measured in native pixels.
float VoteWeight(float weight, float supportA, float supportN, float kTerms, float k, float fb, float e,
                 cv::Vec2f correction) {
    // The factors multiply, so a single zero vetoes the vote. Scaling by `k` makes the gates
    // stricter for larger crops: a round trip error of 0.15 grid pixels counts as 0.15 at native
    // size 512 but as 0.6 at 2048.
    return weight * supportA * supportN * kTerms * FallingGate(k * fb, 0.25f, 0.75f) *
           FallingGate(k * e, 0.25f, 0.75f) * FallingGate(k * Length(correction), 0.5f, 1.5f);
}

}  // namespace

// Exactly one of the two mapping layers may be present, chosen by the purpose. The offset is
// checked only for SourcePreservation, the one case in which voting and finishing depend on it.
bool UhdDetailTransferField::valid() const {
    switch (purpose) {
        case UhdDetailTransferPurpose::SourcePreservation:
            if (!sampleMap.empty() || !Valid(displacement, CV_32FC2) || !OffsetInRange(offset)) return false;
            break;
        case UhdDetailTransferPurpose::DetailReprojection:
            if (!Valid(sampleMap, CV_32FC2) || !displacement.empty()) return false;
            break;
        default: return false;
    }
    if (!ValidInRange(support, CV_32FC1, 0.0f, kSupportLimit)) return false;
    if (!ValidInRange(error, CV_32FC1, 0.0f, kErrorLimit)) return false;
    // No adjustment is a normal state: a new field has none, and neither has a finished one in
    // which no pixel moved.
    return adjustment.empty() || Valid(adjustment, CV_32FC2);
}

Status BuildUhdDetailTransferField(const cv::Mat& source, const cv::Mat& neutral, const cv::Mat& supportGrid,
                                   const cv::Mat& forward, const cv::Mat& backward, Point2d offset, bool aligned,
                                   UhdDetailTransferField& field, const CancelCallback& cancel,
                                   UhdDetailTransferPurpose purpose) {
    // The old content is dropped before any input is checked, so the input matrices must not be
    // members of `field` itself.
    field = UhdDetailTransferField{};
    try {
        return BuildField(source, neutral, supportGrid, forward, backward, offset, aligned, field, cancel, purpose);
    } catch (const cv::Exception& error) {
        field = UhdDetailTransferField{};
        return OpenCvFailure(error);
    } catch (const std::bad_alloc&) {
        field = UhdDetailTransferField{};
        return AllocationFailure();
    }
}

// Called once per neighbour. The caller zeroes both sums before the first call, since votes are
// added to what is there. `flowForward` leads from the current frame to the neighbour,
// `flowBackward` the other way. After a cancellation the sums may already hold the rows of
// finished blocks and must be discarded.
Status AccumulateUhdDetailTransfer(const UhdDetailTransferField& current, const UhdDetailTransferField& neighbor,
                                   const cv::Mat& flowForward, const cv::Mat& flowBackward,
                                   const cv::Mat& flowConfidence, float weight, int nativeSize,
                                   cv::Mat& accumulatedCorrection, cv::Mat& accumulatedWeight,
                                   const CancelCallback& cancel) {
    if (!current.valid() || !neighbor.valid() || current.purpose != neighbor.purpose || !Valid(flowForward, CV_32FC2) ||
        !Valid(flowBackward, CV_32FC2) || !ValidInRange(flowConfidence, CV_32FC1, 0.0f, kSupportLimit) ||
        !Valid(accumulatedCorrection, CV_32FC2) || nativeSize < 512 || nativeSize > 2048 ||
        !Valid(accumulatedWeight, CV_32FC1) || !std::isfinite(weight) || weight < 0.0f || weight > 1.0f) {
        return InvalidField();
    }

    const float k = static_cast<float>(nativeSize) / static_cast<float>(kSide);
    const cv::Mat& F = flowForward;
    const cv::Mat& B = flowBackward;
    const cv::Mat& K = flowConfidence;
    bool completed = false;

    if (current.purpose == UhdDetailTransferPurpose::DetailReprojection) {
        completed = ParallelRows(cancel, [&](int y) {
            const cv::Vec2f* sampleRow = current.sampleMap.ptr<cv::Vec2f>(y);
            const float* supportRow = current.support.ptr<float>(y);
            const float* errorRow = current.error.ptr<float>(y);
            const cv::Vec2f* forwardRow = F.ptr<cv::Vec2f>(y);
            const float* confidenceRow = K.ptr<float>(y);
            cv::Vec2f* correctionRow = accumulatedCorrection.ptr<cv::Vec2f>(y);
            float* weightRow = accumulatedWeight.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                const cv::Vec2f pixel(static_cast<float>(x), static_cast<float>(y));
                const cv::Vec2f u = sampleRow[x];
                if (!Inside(u)) continue;
                const cv::Vec2f n = pixel + forwardRow[x];
                if (!Inside(n)) continue;
                // The neighbour's source position, carried back into the current source crop.
                const cv::Vec2f g = Bilinear2(neighbor.sampleMap, n);
                if (!Inside(g)) continue;
                const cv::Vec2f carried = g + Bilinear2(B, g);
                if (!Inside(carried)) continue;
                // Example: u at 103, pixel 100 and forward flow 5 give n at 105. If the neighbour
                // samples 108.4 there and the backward flow is -5.1, it is carried to 103.3 and
                // proposes a correction of 0.3.
                const cv::Vec2f correction = carried - u;
                const float fb = Length(forwardRow[x] + Bilinear2(B, n));
                const float kTerms = confidenceRow[x] * Bilinear1(K, u);
                const float e = std::max(Bilinear1(neighbor.error, n), errorRow[x]);
                const float w =
                    VoteWeight(weight, supportRow[x], Bilinear1(neighbor.support, n), kTerms, k, fb, e, correction);
                // Both sums use the same `w`, which lets FinishUhdDetailTransfer recover the
                // weighted mean by division.
                correctionRow[x] += w * correction;
                weightRow[x] += w;
            }
        });
    } else {
        const cv::Vec2f oA(static_cast<float>(current.offset.x), static_cast<float>(current.offset.y));
        const cv::Vec2f oN(static_cast<float>(neighbor.offset.x), static_cast<float>(neighbor.offset.y));
        completed = ParallelRows(cancel, [&](int y) {
            const cv::Vec2f* displacementRow = current.displacement.ptr<cv::Vec2f>(y);
            const float* supportRow = current.support.ptr<float>(y);
            const float* errorRow = current.error.ptr<float>(y);
            cv::Vec2f* correctionRow = accumulatedCorrection.ptr<cv::Vec2f>(y);
            float* weightRow = accumulatedWeight.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                // Here the flows are sampled in the photograph's crop, so the pixel is first moved
                // by the current offset; `n` later removes the neighbour's own offset to get back
                // to its grid.
                const cv::Vec2f b = cv::Vec2f(static_cast<float>(x), static_cast<float>(y)) + oA;
                if (!Inside(b)) continue;
                const cv::Vec2f d = displacementRow[x];
                const cv::Vec2f P = b + d;
                if (!Inside(P)) continue;
                const cv::Vec2f flowAtB = Bilinear2(F, b);
                const cv::Vec2f Q = b + flowAtB;
                if (!Inside(Q)) continue;
                const cv::Vec2f n = Q - oN;
                if (!Inside(n)) continue;
                const cv::Vec2f Sn = Q + Bilinear2(neighbor.displacement, n);
                if (!Inside(Sn)) continue;
                // Both ends of the neighbour's displacement are carried back, so a flow error
                // common to both cancels in their difference. With a displacement of 2.0 and
                // backward flows of -5.0 at Q and -5.1 at Sn, the implied displacement is 1.9;
                // against d = 1.8 the correction is 0.1.
                const cv::Vec2f flowAtQ = Bilinear2(B, Q);
                const cv::Vec2f QBack = Q + flowAtQ;
                const cv::Vec2f SnBack = Sn + Bilinear2(B, Sn);
                if (!Inside(QBack) || !Inside(SnBack)) continue;
                // The displacement the neighbour implies, minus the current one.
                const cv::Vec2f correction = (SnBack - QBack) - d;
                const float fb = Length(flowAtB + flowAtQ);
                const float kTerms = Bilinear1(K, b) * Bilinear1(K, P);
                const float e = std::max(Bilinear1(neighbor.error, n), errorRow[x]);
                const float w =
                    VoteWeight(weight, supportRow[x], Bilinear1(neighbor.support, n), kTerms, k, fb, e, correction);
                correctionRow[x] += w * correction;
                weightRow[x] += w;
            }
        });
    }
    if (!completed) return Cancelled();
    return Status::Success();
}

Status FinishUhdDetailTransfer(UhdDetailTransferField& field, const cv::Mat& accumulatedCorrection,
                               const cv::Mat& accumulatedWeight, int mode, int nativeSize, double& meanAdjustment) {
    meanAdjustment = 0.0;
    try {
        if (!field.valid() || !Valid(accumulatedCorrection, CV_32FC2) ||
            !ValidInRange(accumulatedWeight, CV_32FC1, 0.0f, kErrorLimit) || nativeSize < 512 || nativeSize > 2048 ||
            (mode != 1 && mode != 2)) {
            return InvalidField();
        }
        // Limits the share of the mean correction that is applied. W = 0.5 gives a share of 0.333,
        // cut to 0.2 in mode 1 and kept in mode 2.
        const float cap = mode == 1 ? 0.2f : 0.35f;
        const float k = static_cast<float>(nativeSize) / static_cast<float>(kSide);
        const bool preservation = field.purpose == UhdDetailTransferPurpose::SourcePreservation;
        // Works on a deep copy that replaces the layer only after the loop, so an exception on the
        // way leaves the field as it was.
        cv::Mat target = (preservation ? field.displacement : field.sampleMap).clone();
        const cv::Vec2f o(static_cast<float>(field.offset.x), static_cast<float>(field.offset.y));
        cv::Mat adjustment;
        double sum = 0.0;

        // Runs serially: `sum` and the late allocation of `adjustment` are shared between rows and
        // would race in a parallel loop.
        for (int y = 0; y < kSide; ++y) {
            const float* weightRow = accumulatedWeight.ptr<float>(y);
            const cv::Vec2f* correctionRow = accumulatedCorrection.ptr<cv::Vec2f>(y);
            const float* supportRow = field.support.ptr<float>(y);
            cv::Vec2f* targetRow = target.ptr<cv::Vec2f>(y);
            for (int x = 0; x < kSide; ++x) {
                const float W = weightRow[x];
                if (!(W > 0.0f) || !(supportRow[x] > 0.0f)) continue;
                // The weighted mean correction, applied more strongly the more weight agrees on it.
                cv::Vec2f v = correctionRow[x] * (std::min(W / (W + 1.0f), cap) / W);
                // Example at native size 2048 in mode 2: a mean correction of 0.6 with W = 1 gives
                // 0.35 x 0.6 = 0.21 grid pixels, or 0.84 native ones, which is then shortened to
                // 0.35.
                const float nativeLength = Length(v) * k;
                if (nativeLength > kLargestNativeStep) v *= kLargestNativeStep / nativeLength;
                const cv::Vec2f updated = targetRow[x] + v;
                const cv::Vec2f position =
                    preservation ? cv::Vec2f(static_cast<float>(x), static_cast<float>(y)) + o + updated : updated;
                if (!Inside(position)) continue;
                // Taken from the stored values, not from `v`, so it records the real change. Near
                // position 400 floats lie about 0.00003 apart, and a much smaller step rounds away
                // and is skipped.
                const cv::Vec2f delta = updated - targetRow[x];
                if (delta[0] == 0.0f && delta[1] == 0.0f) continue;
                if (adjustment.empty()) adjustment = cv::Mat::zeros(kSide, kSide, CV_32FC2);
                targetRow[x] = updated;
                adjustment.at<cv::Vec2f>(y, x) = delta;
                sum += static_cast<double>(Length(delta) * k);
            }
        }

        (preservation ? field.displacement : field.sampleMap) = std::move(target);
        // Replaces any earlier adjustment rather than adding to it. Its vectors are in grid
        // pixels, whereas the mean is in native pixels.
        field.adjustment = std::move(adjustment);
        // Averages over the whole grid, unmoved pixels included: a quarter of the pixels shifted
        // by 0.2 gives 0.05.
        meanAdjustment = sum / (static_cast<double>(kSide) * kSide);
        return Status::Success();
    } catch (const cv::Exception& error) {
        meanAdjustment = 0.0;
        return OpenCvFailure(error);
    } catch (const std::bad_alloc&) {
        meanAdjustment = 0.0;
        return AllocationFailure();
    }
}

}  // namespace velmora
