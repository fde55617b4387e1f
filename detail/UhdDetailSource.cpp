/*
 * Builds the detail source for one face crop: a native-size photograph, its support mask and,
 * where wanted, a high-frequency residual, fused over time with neighbouring frames. The public
 * entry points all lead to Prepare, which carries a single Preparation object through sampling,
 * neighbour fusion, alignment and output. Neighbours are handled one after another: each is
 * aligned to the current frame by optical flow, weighted by how well it agrees and added to
 * accumulators that Fuse later turns into the result. Order matters, because the accumulators need
 * the current frame's residual and 512 reference, and the face alignment must come after fusion to
 * see the averaged reference. A failing neighbour is recorded and skipped, while cancellation ends
 * the whole preparation.
 */
#include "detail/UhdDetailSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/UhdTemporalDiagnosticsInternal.h"
#include "image/Resample.h"
#include "motion/DenseFlowPairs.h"
#include "tracking/FaceAlignment.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using uhd_diagnostics::ElapsedMilliseconds;
using uhd_diagnostics::RecordRejectedNeighbor;
using uhd_diagnostics::ScopedDiagnosticsPublisher;
using uhd_source::Cancelled;
using uhd_source::FiniteMatrix;
using uhd_source::ForIndependentRows;
using uhd_source::FramePresent;
using uhd_source::FrameView;
using uhd_source::Invalid;
using uhd_source::IsCancelled;
using uhd_source::kGrid;
using uhd_source::SmoothUnit;

// A landmark set of exactly this size selects face alignment; with another size and no supplied
// alignment, Prepare falls into phase mode.
constexpr int kFaceLandmarkCount = 203;
constexpr size_t kNeutralValues = static_cast<size_t>(kGrid) * kGrid * 3;
// Held as a double so that dividing an integer pixel count by it gives a fraction and not an
// integer quotient.
constexpr double kGridPixels = static_cast<double>(kGrid) * kGrid;
constexpr double kResidualLimit = 0.18;
constexpr double kFineSigma = 0.8;
// The residual agreement test: the blur (a share of the residual's sigma) over which the two
// residuals' grey difference is taken, and the difference at which the neighbour's confidence
// begins to fall and is gone.
constexpr double kAgreementBlurShare = 0.5;
// Between the two limits the confidence fades: a blurred difference of 0.04 lies halfway, so
// SmoothUnit receives (0.04 - 0.02) / 0.04 = 0.5.
constexpr double kAgreementFull = 0.02;
constexpr double kAgreementReach = 0.06;
constexpr float kFineLimit = 0.02f;
constexpr float kFineShare = 0.15f;
constexpr float kConfidentPixel = 0.05f;
// Shares of the 512 grid that must hold confident pixels: at or below 0.05 a neighbour is
// rejected, from 0.15 it counts in full, and in between its weight is faded in.
constexpr double kRejectedCoverage = 0.05;
constexpr double kFullCoverage = 0.15;
// One sample slot belongs to the current frame, so the neighbours get one fewer than the array
// holds.
constexpr int kRobustNeighbourLimit = uhd_source::kRobustSampleLimit - 1;

double Since(Clock::time_point start) { return ElapsedMilliseconds(Clock::now() - start); }

cv::Mat Blur(const cv::Mat& image, double sigma) {
    cv::Mat blurred;
    // A size of (0, 0) lets OpenCV derive the kernel from sigma. The replicated border keeps the
    // blur level at the crop's rim, so a residual does not pick up a false edge there.
    cv::GaussianBlur(image, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    return blurred;
}

// The crop's fine detail: the crop minus its blur, limited to +-0.18.
cv::Mat Residual(const cv::Mat& crop, double sigma) {
    // Flat areas come out near 0, and edges and texture come out signed. The limits below keep a
    // hard edge from dominating the later weighted sums.
    cv::Mat residual = crop - Blur(crop, sigma);
    cv::min(residual, kResidualLimit, residual);
    cv::max(residual, -kResidualLimit, residual);
    return residual;
}

std::vector<float> Values(const cv::Mat& image) {
    // Rows may be padded in memory, and one pointer range can cover the image only when they are
    // not; the clone packs them. The image must hold 32-bit floats.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    const float* first = packed.ptr<float>();
    // total() counts pixels, so the channel count is needed to get the number of floats: a 512 x
    // 512 image with three channels gives 786432 values.
    return std::vector<float>(first, first + packed.total() * static_cast<size_t>(packed.channels()));
}

cv::Mat Grey(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

// Multiplies every value of a CV_32FC1 map by a single-precision factor.
void Scale(cv::Mat& map, float factor) {
    for (int y = 0; y < map.rows; ++y) {
        float* row = map.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x) row[x] *= factor;
    }
}

// Rises from 0 at low to 1 at high. Callers subtract the result from 1 to get a weight, so a
// non-finite input returns 1 and ends up with no weight. For example, Ramp(1.875, 0.75, 3.0)
// passes 1.125 / 2.25 = 0.5 to SmoothUnit.
double Ramp(double value, double low, double high) {
    if (!std::isfinite(value)) return 1.0;
    if (value <= low) return 0.0;
    if (value >= high) return 1.0;
    return SmoothUnit((value - low) / (high - low));
}

// One fused neighbour's contribution to the robust fusion.
struct RobustPair {
    cv::Mat residual;    // n x n CV_32FC3, warped onto the current frame
    cv::Mat confidence;  // n x n CV_32FC1
};

// Everything the preparation builds on its way, from the support to the fused residual.
struct Preparation {
    // Frame, crop, options and diagnostics are kept as references, so the caller's objects must
    // outlive this one.
    Preparation(const FloatRgbFrame& frame, const CropTransform& crop, UhdDetailTemporalDenoiseMode mode,
                const UhdDetailExecutionOptions& options, UhdDetailTemporalDiagnostics& diagnostics)
        : frame(frame), crop(crop), mode(mode), options(options), diagnostics(diagnostics) {}

    const FloatRgbFrame& frame;
    const CropTransform& crop;
    UhdDetailTemporalDenoiseMode mode;
    const UhdDetailExecutionOptions& options;
    UhdDetailTemporalDiagnostics& diagnostics;

    // Side of the native crop in pixels; all the maps marked n x n share it, and the row loops
    // index them together on that basis.
    int n = 0;
    double sigma = 1.0;
    // True when alignment has neither supplied data nor a full landmark set to work from; the 512
    // reference is then averaged over time as well.
    bool phaseMode = false;
    cv::Mat native;           // n x n CV_32FC3 photograph crop
    cv::Mat residual;         // fused over time once the neighbours are in
    cv::Mat unfusedResidual;  // the current frame's own residual
    cv::Mat unfusedFine;      // its finest band (refineDetail only)
    cv::Mat nativeSupport;    // n x n CV_32FC1
    cv::Mat reference;        // 512 x 512 CV_32FC3; averaged over time in phase mode
    cv::Mat grainShare;       // 512 x 512 CV_32FC1 when produced
    // Neighbours accumulated so far. While it is 0, Fuse leaves the current frame's residual and
    // reference as they are.
    int fused = 0;

    // Neighbour stage: the current frame's grey reference and the fusion accumulators.
    cv::Mat grey;
    // The grey reference times 255, the scale in which both images are handed to the flow
    // estimation; computed once and reused for each neighbour.
    cv::Mat grey255;
    // The sums start with the current frame at weight 1, so a pixel that no neighbour supports
    // falls back to the current frame's value.
    cv::Mat residualSum;
    cv::Mat weightSum;
    cv::Mat grainSum;
    cv::Mat grainSquareSum;
    cv::Mat referenceSum;
    cv::Mat referenceWeight;
    std::vector<RobustPair> robust;
    double acceptanceSum = 0.0;
    double coverageSum = 0.0;
    double confidenceSum = 0.0;
    bool refine = false;

    // Returned by reference so that the row loops can count their stages straight into the
    // diagnostics.
    int& stages() { return diagnostics.parallel_row_stages; }
};

// The retryable flag is only ever raised here, so one retryable rejection marks the whole
// preparation. Rejections that follow from the input itself, such as a wrong offset or geometry,
// pass false.
void Reject(Preparation& p, int offset, const char* reason, bool retryable) {
    if (retryable) p.diagnostics.retryable_failure = true;
    RecordRejectedNeighbor(p.diagnostics, offset, reason);
}

bool SameGeometry(const FloatRgbFrame& neighbour, const FloatRgbFrame& current) {
    // The stride is compared with three values per pixel, so it counts floats and not bytes. The
    // cast makes the multiplication run in 64 bits, where a large width cannot overflow.
    return neighbour.pixels != nullptr && neighbour.width == current.width && neighbour.height == current.height &&
           neighbour.rowStride >= 3 * static_cast<int64_t>(neighbour.width);
}

// The neighbours that may be fused, in ascending offset order; the others are recorded as rejected.
std::vector<const UhdDetailTemporalFrame*> SelectNeighbours(Preparation& p,
                                                            std::span<const UhdDetailTemporalFrame> neighbours,
                                                            int radius) {
    std::vector<const UhdDetailTemporalFrame*> selected;
    // An offset enters this set before its geometry is checked, so a second copy is a duplicate
    // even when the first copy is then turned away for its size.
    std::set<int> seen;
    for (const UhdDetailTemporalFrame& record : neighbours) {
        const int offset = record.offset;
        // Offset 0 is the current frame itself, which already has its place in the accumulators;
        // fusing it again would count its noise twice.
        if (offset == 0 || offset < -radius || offset > radius) {
            Reject(p, offset, "offset", false);
            continue;
        }
        if (p.options.refineDetail) {
            // With detail consistency no copy of a repeated offset is trusted.
            const auto copies = std::count_if(neighbours.begin(), neighbours.end(),
                                              [&](const UhdDetailTemporalFrame& r) { return r.offset == offset; });
            // The count includes the record at hand, so 1 means unique. With two records at offset
            // -1, both are rejected here, whereas the branch below keeps the first.
            if (copies != 1) {
                Reject(p, offset, "duplicate", false);
                continue;
            }
        } else if (!seen.insert(offset).second) {
            Reject(p, offset, "duplicate", false);
            continue;
        }
        if (!SameGeometry(record.frame, p.frame)) {
            Reject(p, offset, "geometry", false);
            continue;
        }
        // Pointers into the caller's span are stored, not copies, so the span must stay alive and
        // unchanged until the fusion loop has finished.
        selected.push_back(&record);
    }
    // A fixed order makes the result independent of how the caller listed the neighbours:
    // floating-point sums and the sample positions in the robust fusion both depend on it.
    std::stable_sort(
        selected.begin(), selected.end(),
        [](const UhdDetailTemporalFrame* a, const UhdDetailTemporalFrame* b) { return a->offset < b->offset; });
    return selected;
}

void StartAccumulators(Preparation& p) {
    const cv::Size native(p.n, p.n);
    p.grey = Grey(p.reference);
    p.grey255 = p.grey * 255.0;
    // Cloned because a plain Mat assignment shares the pixels, and accumulating would then
    // overwrite the unfused residual that later steps compare against.
    p.residualSum = p.unfusedResidual.clone();
    p.weightSum = cv::Mat::ones(native, CV_32FC1);
    p.grainSum = cv::Mat::ones(native, CV_32FC1);
    p.grainSquareSum = cv::Mat::ones(native, CV_32FC1);
    if (p.mode == UhdDetailTemporalDenoiseMode::Robust) p.robust.reserve(kRobustNeighbourLimit);
    if (p.phaseMode) {
        p.referenceSum = p.reference.clone();
        p.referenceWeight = cv::Mat::ones(kGrid, kGrid, CV_32FC1);
    }
}

// A neighbour's residual is its crop less the crop's blur, so it carries each edge over the
// blur's reach around it. Where the flow misses an edge (a face moving over a still background, a
// lip the flow cannot follow), the forward-backward and colour tests reject only the pixels on the
// edge itself, and the neighbour's edge residual landed beside the current frame's edge as a light
// and a dark band. Noise differs from pixel to pixel and averages out under a small blur; a missed
// edge does not: the confidence falls with the blurred grey difference of the two residuals. Its
// row loop is not counted among the preparation's parallel stages.
void KeepAgreeingResidual(Preparation& p, const cv::Mat& warped, cv::Mat& confidence) {
    cv::Mat agreement;
    cv::cvtColor(warped - p.unfusedResidual, agreement, cv::COLOR_RGB2GRAY);
    // At n = 1024 the residual's sigma is 1024 / 512 = 2, so the difference is blurred with sigma
    // 1 and the minimum below reaches 2 pixels, a 5 x 5 window.
    const double sigma = kAgreementBlurShare * p.sigma;
    cv::GaussianBlur(agreement, agreement, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    int uncounted = 0;
    ForIndependentRows(p.n, p.options.serial, uncounted, [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            float* d = agreement.ptr<float>(y);
            for (int x = 0; x < p.n; ++x) {
                // The map changes meaning in place, from a signed grey difference to an agreement
                // between 0 and 1. A non-finite difference becomes 0, since Ramp returns 1 for it.
                d[x] = static_cast<float>(1.0 -
                                          Ramp(std::fabs(static_cast<double>(d[x])), kAgreementFull, kAgreementReach));
            }
        }
    });
    // Between a missed edge's light and dark bands the blurred difference passes through 0: the
    // agreement is the least over the residual's sigma around the pixel.
    const int reach = static_cast<int>(std::ceil(p.sigma));
    // Erosion takes the minimum over the window, so a single disagreeing pixel lowers the
    // confidence of the pixels around it as well.
    cv::erode(agreement, agreement, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * reach + 1, 2 * reach + 1)),
              cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    // The confidence is changed in place before Accumulate reads it, so the residual weights and
    // the grain sums both see the reduction. The coverage and mean confidence in the diagnostics
    // were measured earlier and do not.
    cv::multiply(confidence, agreement, confidence);
}

// Adds one aligned neighbour: its warped native residual with native confidence w, and in phase
// mode its warped 512 crop with 512 confidence c.
void Accumulate(Preparation& p, cv::Mat warped, cv::Mat nativeConfidence, const cv::Mat& warped512,
                const cv::Mat& confidence512) {
    const bool grain = p.options.estimatePlateNoise;
    // The grain sums must be gathered before the Robust branch below, which moves nativeConfidence
    // away. They hold the sum of the weights and the sum of their squares, from which Fuse
    // estimates how much grain remains.
    ForIndependentRows(p.n, p.options.serial, p.stages(), [&](const cv::Range& rows) {
        if (!grain) return;
        for (int y = rows.start; y < rows.end; ++y) {
            const float* w = nativeConfidence.ptr<float>(y);
            float* s1 = p.grainSum.ptr<float>(y);
            float* s2 = p.grainSquareSum.ptr<float>(y);
            for (int x = 0; x < p.n; ++x) {
                s1[x] += w[x];
                s2[x] += w[x] * w[x];
            }
        }
    });
    // The robust fusion needs all samples of a pixel side by side, so the maps are kept whole
    // until Fuse. The other modes need just running sums, which hold memory steady however many
    // neighbours arrive.
    if (p.mode == UhdDetailTemporalDenoiseMode::Robust) {
        p.robust.push_back(RobustPair{std::move(warped), std::move(nativeConfidence)});
    } else {
        ForIndependentRows(p.n, p.options.serial, p.stages(), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const cv::Vec3f* r = warped.ptr<cv::Vec3f>(y);
                const float* w = nativeConfidence.ptr<float>(y);
                cv::Vec3f* sum = p.residualSum.ptr<cv::Vec3f>(y);
                float* weight = p.weightSum.ptr<float>(y);
                for (int x = 0; x < p.n; ++x) {
                    // Adds to a weighted mean that Fuse finishes. With a current value of 0.10 at
                    // weight 1 and a neighbour's 0.04 at weight 0.5, the sum is 0.12 and the
                    // weight 1.5, giving 0.08.
                    sum[x] += r[x] * w[x];
                    weight[x] += w[x];
                }
            }
        });
    }
    // The reference is averaged by weighted mean in the Robust mode too; only the native residual
    // gets the robust treatment.
    if (p.phaseMode) {
        ForIndependentRows(kGrid, p.options.serial, p.stages(), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const cv::Vec3f* crop = warped512.ptr<cv::Vec3f>(y);
                const float* c = confidence512.ptr<float>(y);
                cv::Vec3f* sum = p.referenceSum.ptr<cv::Vec3f>(y);
                float* weight = p.referenceWeight.ptr<float>(y);
                for (int x = 0; x < kGrid; ++x) {
                    // Pixels the flow could not place have confidence 0, so the black that the
                    // remap leaves there does not darken the average.
                    sum[x] += crop[x] * c[x];
                    weight[x] += c[x];
                }
            }
        });
    }
}

// Aligns one neighbour with the current frame and hands it to the accumulators, or records why it
// was turned away. A non-success status ends the preparation (cancellation only).
Status AlignNeighbour(Preparation& p, const UhdDetailTemporalFrame& neighbour, Clock::time_point loopStart) {
    const int offset = neighbour.offset;
    const CancelCallback& cancel = p.options.cancel;
    if (IsCancelled(p.options)) return Cancelled();

    cv::Mat crop512;
    if (!SampleAntialiasedDetailCrop(neighbour.frame, p.crop, kGrid, crop512, DetailCropBorder::Zero,
                                     DetailCropKernel::Bilinear)
             .ok()) {
        // Rejection returns success on purpose: FuseNeighbours stops at any other status, while a
        // rejected neighbour should merely be passed over.
        Reject(p, offset, "antialias", true);
        return Status::Success();
    }
    if (!FiniteMatrix(crop512)) {
        Reject(p, offset, "nonfinite-crop", false);
        return Status::Success();
    }

    const cv::Mat grey = Grey(crop512);
    cv::Mat forward;
    cv::Mat backward;
    const Clock::time_point flowStart = Clock::now();
    // The current frame goes first, so forward leads from a current pixel to its place in the
    // neighbour, and backward leads the other way.
    const Status flow = EstimateDenseFlowPair(p.grey255, grey * 255.0, forward, backward, cancel);
    // FuseNeighbours returns at once on cancellation, before it would write the loop time, so both
    // times are recorded here.
    if (flow.code == StatusCode::Cancelled) {
        p.diagnostics.flow_abort_stall_ms += Since(flowStart);
        p.diagnostics.temporal_neighbors_ms = Since(loopStart);
        return Cancelled();
    }
    if (!flow.ok()) {
        Reject(p, offset, "flow", true);
        return Status::Success();
    }
    if (!FiniteMatrix(forward) || !FiniteMatrix(backward)) {
        Reject(p, offset, "nonfinite-flow", true);
        return Status::Success();
    }
    if (IsCancelled(p.options)) return Cancelled();

    // Forward-backward and photometric consistency at 512: where the neighbour's pixel can be
    // trusted, and how much.
    const int distance = offset < 0 ? -offset : offset;
    // The weight depends on the distance alone, so frames equally far before and after the current
    // one start out equal.
    const double base = uhd_source::TemporalBaseWeight(p.mode, distance);
    // Coordinates of -1 lie outside the image, so a pixel that fails the tests below keeps a map
    // entry that the remap fills from its zero border, together with a confidence of 0.
    cv::Mat mapX(kGrid, kGrid, CV_32FC1, cv::Scalar(-1.0));
    cv::Mat mapY(kGrid, kGrid, CV_32FC1, cv::Scalar(-1.0));
    cv::Mat confidence = cv::Mat::zeros(kGrid, kGrid, CV_32FC1);
    constexpr float kLast = static_cast<float>(kGrid - 1);
    ForIndependentRows(kGrid, p.options.serial, p.stages(), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
            const float* g = p.grey.ptr<float>(y);
            float* mx = mapX.ptr<float>(y);
            float* my = mapY.ptr<float>(y);
            float* conf = confidence.ptr<float>(y);
            for (int x = 0; x < kGrid; ++x) {
                const float px = static_cast<float>(x) + f[x][0];
                const float py = static_cast<float>(y) + f[x][1];
                // The landing point must lie within 0 to 511 on both axes; outside it there is no
                // neighbour pixel to compare, and the initial map and confidence values stand.
                if (!(std::isfinite(px) && std::isfinite(py) && px >= 0.0f && px <= kLast && py >= 0.0f &&
                      py <= kLast)) {
                    continue;
                }
                // The backward flow is read where the forward flow lands, between pixels if need
                // be. For a consistent match the two vectors cancel, so the length of their sum is
                // the error in pixels.
                const cv::Vec2f b = uhd_reprojection::Bilinear<2>(backward, px, py);
                const float np = uhd_reprojection::Bilinear<1>(grey, px, py)[0];
                const double error =
                    std::hypot(static_cast<double>(f[x][0] + b[0]), static_cast<double>(f[x][1] + b[1]));
                // An error up to 0.75 pixels costs nothing and one of 3 pixels removes the match.
                // Forward (3, 0) with backward (-2, 0) leaves an error of 1, which gives a ramp
                // input of 0.25 / 2.25, about 0.11.
                const double errorWeight = Ramp(error, 0.75, 3.0);
                const double photometric = Ramp(std::abs(static_cast<double>(g[x]) - np), 0.04, 0.2);
                // The factors are multiplied, so failing either test outright brings the
                // confidence to 0 however well the other one went.
                const float c = static_cast<float>((1.0 - errorWeight) * base * (1.0 - photometric));
                if (c > 0.0f && c < std::numeric_limits<float>::infinity()) {
                    mx[x] = px;
                    my[x] = py;
                    conf[x] = c;
                }
            }
        }
    });

    // Two measures are taken: coverage counts pixels with a confidence of at least 0.05, while the
    // mean divides by the whole grid, so rejected pixels pull it down.
    int confident = 0;
    double confidenceTotal = 0.0;
    for (int y = 0; y < kGrid; ++y) {
        const float* conf = confidence.ptr<float>(y);
        for (int x = 0; x < kGrid; ++x) {
            if (conf[x] >= kConfidentPixel) ++confident;
            if (conf[x] > 0.0f) confidenceTotal += conf[x];
        }
    }
    const double coverage = confident / kGridPixels;
    const double meanConfidence = confidenceTotal / kGridPixels;
    // On a 512 x 512 grid the limit is 13107.2 pixels: 13107 confident pixels are rejected and
    // 13108 pass.
    if (coverage <= kRejectedCoverage) {
        Reject(p, offset, "low-confidence", false);
        return Status::Success();
    }
    double acceptance = 1.0;
    if (coverage < kFullCoverage) {
        // Fades a weakly covered neighbour in, so that it does not jump to full weight as coverage
        // crosses the rejection limit between frames. A coverage of 0.10 passes 0.05 / 0.10 = 0.5
        // to SmoothUnit.
        acceptance = SmoothUnit((coverage - kRejectedCoverage) / (kFullCoverage - kRejectedCoverage));
        // Applied after the mean confidence was taken, so the diagnostics report that mean without
        // the acceptance factor.
        confidence *= acceptance;
    }

    cv::Mat warped512;
    // Outside phase mode warped512 stays empty, which is fine because Accumulate reads it in phase
    // mode alone.
    if (p.phaseMode) {
        cv::remap(crop512, warped512, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0.0));
    }

    cv::Mat nativeCrop;
    // Border and kernel match those used for the current frame's native crop in Prepare. With
    // different ones, the two residuals would differ even for identical frames.
    if (!SampleAntialiasedDetailCrop(neighbour.frame, p.crop, p.n, nativeCrop, DetailCropBorder::Replicate,
                                     DetailCropKernel::PhotographCubic)
             .ok()) {
        Reject(p, offset, "antialias", true);
        return Status::Success();
    }

    cv::Mat refinedForward;
    cv::Mat nativeConfidence;
    if (p.refine) {
        cv::Mat refinedBackward;
        int dimension = 0;
        const Clock::time_point refineStart = Clock::now();
        const Status refined = RefineDetailFlowFromSeed(p.native, nativeCrop, forward, backward, refinedForward,
                                                        refinedBackward, cancel, &dimension);
        // Time and dimension are recorded before the status is looked at, so failed and cancelled
        // refinements are counted in them too.
        p.diagnostics.native_refine_ms += Since(refineStart);
        p.diagnostics.native_refine_dimension = std::max(p.diagnostics.native_refine_dimension, dimension);
        if (refined.code == StatusCode::Cancelled) return refined;
        if (refined.ok()) {
            nativeConfidence = DetailFlowConfidence(p.native, nativeCrop, refinedForward, refinedBackward);
            // The refined confidence is computed without knowledge of temporal distance or
            // coverage, so both factors are applied here; the 512 confidence already contains
            // them.
            if (!nativeConfidence.empty()) Scale(nativeConfidence, static_cast<float>(base * acceptance));
        }
        if (!refined.ok() || nativeConfidence.empty()) {
            // The upscaled seed flow stands in; the result may be better on another attempt.
            refinedForward.release();
            // Flow and confidence are dropped as a pair. The empty matrices make the code below
            // upscale both from the 512 stage, so a confidence is not combined with a flow it was
            // not measured on.
            nativeConfidence.release();
            p.diagnostics.retryable_failure = true;
            ++p.diagnostics.native_refine_fallbacks;
        } else {
            ++p.diagnostics.native_refined;
        }
    }

    // The residual is taken before warping. Blurring a warped crop instead would turn the constant
    // border around unmapped areas into false edges.
    const cv::Mat nativeResidual = Residual(nativeCrop, p.sigma);
    nativeCrop.release();

    cv::Mat nativeFlow = refinedForward;
    if (nativeFlow.empty()) {
        cv::resize(forward, nativeFlow, cv::Size(p.n, p.n), 0.0, 0.0, cv::INTER_LINEAR);
        // Resizing changes the number of vectors but not their length, which is still in 512-grid
        // pixels. At n = 1024 a displacement of 3 has to become 6.
        nativeFlow *= static_cast<double>(p.n) / kGrid;
    }
    // The resampler takes absolute source positions, so each pixel's own coordinates are added to
    // its displacement.
    cv::Mat map(p.n, p.n, CV_32FC2);
    ForIndependentRows(p.n, p.options.serial, p.stages(), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const cv::Vec2f* f = nativeFlow.ptr<cv::Vec2f>(y);
            cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
            for (int x = 0; x < p.n; ++x)
                m[x] = cv::Vec2f(static_cast<float>(x) + f[x][0], static_cast<float>(y) + f[x][1]);
        }
    });
    nativeFlow.release();

    ResampleOptions remap;
    // A Catmull-Rom kernel has negative lobes and can overshoot next to strong edges, hence the
    // clamp chosen with it.
    remap.shape = kCatmullRomShape;
    remap.border = ResampleBorder::Constant;
    remap.clamp = ResampleClamp::SourceRange;
    cv::Mat warped;
    if (!ResampleRemap(nativeResidual, map, remap, warped).ok()) {
        Reject(p, offset, "remap", true);
        return Status::Success();
    }
    map.release();

    if (nativeConfidence.empty()) {
        cv::resize(confidence, nativeConfidence, cv::Size(p.n, p.n), 0.0, 0.0, cv::INTER_LINEAR);
    }
    // One non-finite value would spread through the sums into the fused result, so both maps are
    // checked before anything is accumulated.
    if (!FiniteMatrix(warped) || !FiniteMatrix(nativeConfidence)) {
        Reject(p, offset, "nonfinite-remap", true);
        return Status::Success();
    }
    KeepAgreeingResidual(p, warped, nativeConfidence);

    // The two native maps are moved and must not be used after this call. The 512 confidence
    // passed last already carries the acceptance factor.
    Accumulate(p, std::move(warped), std::move(nativeConfidence), warped512, confidence);
    ++p.diagnostics.accepted_neighbors;
    ++p.fused;
    p.acceptanceSum += acceptance;
    p.coverageSum += coverage;
    p.confidenceSum += meanConfidence;

    if (IsCancelled(p.options)) return Cancelled();
    return Status::Success();
}

// The fused residual, the averaged phase reference and the grain share from the accumulators.
Status Fuse(Preparation& p) {
    if (p.fused > 0) {
        if (p.mode == UhdDetailTemporalDenoiseMode::Robust) {
            const int pairs = static_cast<int>(p.robust.size());
            ForIndependentRows(p.n, p.options.serial, p.stages(), [&](const cv::Range& rows) {
                // Declared inside the row function so that ranges running at the same time do not
                // share one sample buffer.
                std::array<uhd_source::WeightedSample, uhd_source::kRobustSampleLimit> samples;
                for (int y = rows.start; y < rows.end; ++y) {
                    const cv::Vec3f* current = p.unfusedResidual.ptr<cv::Vec3f>(y);
                    cv::Vec3f* out = p.residual.ptr<cv::Vec3f>(y);
                    for (int x = 0; x < p.n; ++x) {
                        cv::Vec3f fusedValue;
                        for (int c = 0; c < 3; ++c) {
                            // The current frame is sample 0 with weight 1 and is present at each
                            // pixel, so the fusion has at least one sample even when no neighbour
                            // is usable there.
                            samples[0] = {current[x][c], 1.0f, 0};
                            int count = 1;
                            // The bound on count, not on k, protects the array: the last write
                            // goes to index kRobustNeighbourLimit, its final slot. Neighbours
                            // skipped for zero weight take up no slot.
                            for (int k = 0; k < pairs && count <= kRobustNeighbourLimit; ++k) {
                                const float w = p.robust[static_cast<size_t>(k)].confidence.ptr<float>(y)[x];
                                const float v = p.robust[static_cast<size_t>(k)].residual.ptr<cv::Vec3f>(y)[x][c];
                                if (w > 0.0f && std::isfinite(w) && std::isfinite(v)) samples[count++] = {v, w, k + 1};
                            }
                            fusedValue[c] = uhd_source::RobustFusedValue(samples, count, current[x][c]);
                        }
                        out[x] = fusedValue;  // all channels from the inputs before any is written
                    }
                }
            });
        } else {
            ForIndependentRows(p.n, p.options.serial, p.stages(), [&](const cv::Range& rows) {
                for (int y = rows.start; y < rows.end; ++y) {
                    const cv::Vec3f* sum = p.residualSum.ptr<cv::Vec3f>(y);
                    const float* weight = p.weightSum.ptr<float>(y);
                    cv::Vec3f* out = p.residual.ptr<cv::Vec3f>(y);
                    // The weight began at 1 for the current frame, so a pixel without neighbour
                    // support divides by 1 and keeps its value.
                    for (int x = 0; x < p.n; ++x) out[x] = sum[x] * (1.0f / weight[x]);
                }
            });
        }
        if (p.phaseMode) {
            cv::Mat averaged(kGrid, kGrid, CV_32FC3);
            ForIndependentRows(kGrid, p.options.serial, p.stages(), [&](const cv::Range& rows) {
                for (int y = rows.start; y < rows.end; ++y) {
                    const cv::Vec3f* sum = p.referenceSum.ptr<cv::Vec3f>(y);
                    const float* weight = p.referenceWeight.ptr<float>(y);
                    cv::Vec3f* out = averaged.ptr<cv::Vec3f>(y);
                    for (int x = 0; x < kGrid; ++x) out[x] = sum[x] * (1.0f / weight[x]);
                }
            });
            p.reference = averaged;
        }
        // The means cover accepted neighbours alone; dividing is possible here because this branch
        // requires at least one.
        p.diagnostics.mean_coverage = p.coverageSum / p.fused;
        p.diagnostics.mean_confidence = p.confidenceSum / p.fused;
        p.diagnostics.mean_acceptance = p.acceptanceSum / p.fused;
        if (p.options.estimatePlateNoise) {
            // The share of the plate grain that survives a weighted mean of independent grains.
            cv::Mat share(p.n, p.n, CV_32FC1);
            ForIndependentRows(p.n, p.options.serial, p.stages(), [&](const cv::Range& rows) {
                for (int y = rows.start; y < rows.end; ++y) {
                    const float* s1 = p.grainSum.ptr<float>(y);
                    const float* s2 = p.grainSquareSum.ptr<float>(y);
                    float* out = share.ptr<float>(y);
                    for (int x = 0; x < p.n; ++x) {
                        const double first = static_cast<double>(s1[x]);
                        const double second = static_cast<double>(s2[x]);
                        // Equals 1 less the variance of the current grain minus the fused grain,
                        // for unit grain and a current weight of 1. Without neighbour weight both
                        // sums are 1 and g is 2 - 1 = 1. One neighbour at weight 1 gives sums of 2
                        // and 2, so g = 1 - 0.5 = 0.5.
                        const double g = first <= 0.0 ? 1.0 : 2.0 / first - second / (first * first);
                        out[x] = static_cast<float>(std::clamp(g, 0.0, 1.0));
                    }
                }
            });
            // Computed at native size, where the weights live, and then brought to the 512 grid on
            // which the share is stored.
            Status status = ResamplePlateGrainShare(share, kGrid, p.grainShare);
            if (!status.ok()) return status;
        }
        p.diagnostics.phase_reference_averaged = p.phaseMode;
    }
    return Status::Success();
}

// Selection, alignment and fusion of the neighbours into the residual.
Status FuseNeighbours(Preparation& p, std::span<const UhdDetailTemporalFrame> neighbours, int radius) {
    // Asking for detail refinement also turns on native flow refinement, even when the latter
    // option is off.
    p.refine = p.options.refineDetail || p.options.refineNativeFlow;
    p.diagnostics.native_refinement = p.refine;
    const std::vector<const UhdDetailTemporalFrame*> selected = SelectNeighbours(p, neighbours, radius);

    const Clock::time_point loopStart = Clock::now();
    StartAccumulators(p);
    for (const UhdDetailTemporalFrame* neighbour : selected) {
        // The handlers sit inside the loop, so an OpenCV error or a failed allocation costs this
        // one neighbour and the next is still tried.
        try {
            Status status = AlignNeighbour(p, *neighbour, loopStart);
            if (!status.ok()) return status;
        } catch (const cv::Exception&) {
            Reject(p, neighbour->offset, "opencv", true);
        } catch (const std::bad_alloc&) {
            Reject(p, neighbour->offset, "allocation", true);
        }
    }
    p.diagnostics.temporal_neighbors_ms = Since(loopStart);
    if (IsCancelled(p.options)) return Cancelled();

    const Clock::time_point fusionStart = Clock::now();
    Status status = Fuse(p);
    if (!status.ok()) return status;
    // The working maps are no longer needed once fused. Freeing them here lowers peak memory
    // before Prepare allocates the output.
    p.robust.clear();
    p.residualSum.release();
    p.weightSum.release();
    p.grainSum.release();
    p.grainSquareSum.release();
    p.referenceSum.release();
    p.referenceWeight.release();
    p.diagnostics.temporal_fusion_ms = Since(fusionStart);
    if (IsCancelled(p.options)) return Cancelled();
    return Status::Success();
}

// A cheap test on offsets alone, made before any sampling. It may be true while each neighbour is
// later rejected, so code after the fusion checks p.fused instead.
bool HasEligibleNeighbour(std::span<const UhdDetailTemporalFrame> neighbours, int radius) {
    return radius > 0 && std::any_of(neighbours.begin(), neighbours.end(), [&](const UhdDetailTemporalFrame& r) {
               return r.offset != 0 && r.offset >= -radius && r.offset <= radius;
           });
}

Status Prepare(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
               const std::vector<float>& neutral, UhdDetailTemporalDenoiseMode mode,
               std::span<const UhdDetailTemporalFrame> neighbours, UhdDetailSource& out,
               UhdDetailTemporalDiagnostics& diagnostics, const UhdDetailExecutionOptions& options) {
    // The negated comparison on the extent also turns away NaN, for which a plain test for at most
    // 0 would be false.
    if (!FramePresent(frame) || crop.size != kGrid || !std::isfinite(crop.extent) || !(crop.extent > 0.0) ||
        neutral.size() != kNeutralValues) {
        return Invalid("UHD detail preparation received invalid source geometry.");
    }
    // An enum can carry a value outside its named ones when cast from an integer. The unsigned
    // cast makes a negative value large, so one comparison covers both ends.
    if (static_cast<uint32_t>(mode) > static_cast<uint32_t>(UhdDetailTemporalDenoiseMode::Robust)) {
        return Invalid("UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
    }
    if (IsCancelled(options)) return Cancelled();

    Preparation p(frame, crop, mode, options, diagnostics);
    Clock::time_point clock = Clock::now();
    cv::Mat support512;
    Status status = uhd_source::BuildUhdFaceSupport(crop, landmarks, options, support512, p.stages());
    // Taken before the status check, so the time is reported even when building the support fails.
    diagnostics.support_mask_ms = Since(clock);
    if (!status.ok()) return status;
    if (IsCancelled(options)) return Cancelled();

    clock = Clock::now();
    const int radius = UhdDetailTemporalDenoiseRadius(mode, false);
    const bool eligible = HasEligibleNeighbour(neighbours, radius);
    // A source-anchored result without neighbours is made from the photograph alone, so the
    // residual work is skipped. With an eligible neighbour the residual is needed either way, as
    // that is what gets fused.
    const bool residualWanted = options.sourceAnchored == 0 || eligible;
    p.phaseMode = options.alignment == nullptr && landmarks.size() != static_cast<size_t>(kFaceLandmarkCount);
    p.n = UhdDetailNativeDimension(crop.extent);
    // Sigma grows with the crop, so the residual covers the same share of the face at each size: 4
    // pixels at n = 2048. The floor of 1 keeps the blur meaningful for small crops.
    p.sigma = std::max(static_cast<double>(p.n) / kGrid, 1.0);

    status = SampleAntialiasedDetailCrop(frame, crop, p.n, p.native, DetailCropBorder::Replicate,
                                         DetailCropKernel::PhotographCubic);
    if (!status.ok()) return status;
    if (residualWanted) {
        p.residual = Residual(p.native, p.sigma);
        // A separate copy, because Fuse writes into p.residual row by row while still reading the
        // unfused values.
        p.unfusedResidual = p.residual.clone();
        if (options.refineDetail) p.unfusedFine = p.unfusedResidual - Blur(p.unfusedResidual, kFineSigma);
    }
    cv::resize(support512, p.nativeSupport, cv::Size(p.n, p.n), 0.0, 0.0, cv::INTER_LINEAR);
    // The 512 reference serves the flow estimation and the phase alignment; when neither will run
    // it stays empty.
    if (eligible || p.phaseMode) {
        status = SampleAntialiasedDetailCrop(frame, crop, kGrid, p.reference, DetailCropBorder::Zero,
                                             DetailCropKernel::Bilinear);
        if (!status.ok()) return status;
    }
    diagnostics.native_residual_ms = Since(clock);
    if (IsCancelled(options)) return Cancelled();

    PlateNoiseModel noise;
    if (options.sourceAnchored != 0 && options.estimatePlateNoise) {
        // The estimate goes into a separate object and is taken over on success, so a failed
        // measurement cannot leave partial values in the model.
        PlateNoiseModel measured;
        // A plate whose noise cannot be measured keeps the default model; nothing depends on why.
        if (EstimatePlateNoise(p.native, cv::Rect(), measured).ok()) noise = measured;
    }

    if (eligible) {
        status = FuseNeighbours(p, neighbours, radius);
        if (!status.ok()) return status;
    }

    clock = Clock::now();
    diagnostics.face_alignment =
        options.alignment != nullptr || landmarks.size() == static_cast<size_t>(kFaceLandmarkCount);
    // Wraps the caller's values without copying them, so the vector must outlive this matrix. The
    // const_cast is there because the Mat constructor takes a non-const pointer; the pixels are
    // meant for reading only.
    const cv::Mat neutralImage(kGrid, kGrid, CV_32FC3, const_cast<float*>(neutral.data()));
    NeutralAlignmentResult alignment;
    status = uhd_source::ResolveUhdFaceAlignment(FrameView(frame), crop, landmarks, neutralImage, p.reference, options,
                                                 alignment);
    if (!status.ok()) return status;
    double dx = alignment.dx;
    double dy = alignment.dy;
    // Applies in phase mode when something was really fused. A shift of 0.30 becomes 16 * 0.30 =
    // 4.8, rounded to 5, so 5 / 16 = 0.3125.
    if (!diagnostics.face_alignment && alignment.accepted && p.fused > 0) {
        // A time-averaged reference measures to sixteenths of a pixel; finer steps would only flicker.
        dx = std::round(16.0 * dx) / 16.0;
        dy = std::round(16.0 * dy) / 16.0;
    }
    diagnostics.alignment_accepted = alignment.accepted;
    // A rejected alignment is reported as no shift, and the source below takes its shift from
    // these fields, so an untrusted measurement does not reach it.
    diagnostics.alignment_dx = alignment.accepted ? dx : 0.0;
    diagnostics.alignment_dy = alignment.accepted ? dy : 0.0;
    diagnostics.alignment_response = alignment.response;
    // Only face alignment is graded by its response; an accepted phase alignment counts in full.
    diagnostics.alignment_weight = !alignment.accepted          ? 0.0
                                   : diagnostics.face_alignment ? FaceAlignmentWeight(alignment.response)
                                                                : 1.0;
    diagnostics.alignment_ms = Since(clock);
    if (IsCancelled(options)) return Cancelled();

    // An empty residual is legitimate here, since it is not built when it is not wanted; the
    // support mask always has to be present and finite.
    if ((!p.residual.empty() && !FiniteMatrix(p.residual)) || !FiniteMatrix(p.nativeSupport)) {
        return Invalid("UHD detail preparation produced non-finite data.");
    }
    clock = Clock::now();
    UhdDetailSource source;
    source.dimension = p.n;
    source.crop_extent = crop.extent;
    source.alignment_dx = diagnostics.alignment_dx;
    source.alignment_dy = diagnostics.alignment_dy;
    if (residualWanted && options.refineDetail) {
        // The coarser detail comes from the fusion; the finest band stays the current frame's, moved
        // only a little towards the fused one.
        const cv::Mat coarse = Blur(p.residual, kFineSigma);
        // Compares the fused finest band with the current frame's own. A difference of 0.05 is cut
        // to 0.02, and 0.15 of that moves the pixel by 0.003.
        cv::Mat delta = (p.residual - coarse) - p.unfusedFine;
        cv::min(delta, kFineLimit, delta);
        cv::max(delta, -kFineLimit, delta);
        cv::Mat fine;
        cv::scaleAdd(delta, kFineShare, p.unfusedFine, fine);
        // Replaces the fused residual, so the temporal change and the photograph computed below
        // already follow the restrained fine band.
        p.residual = coarse + fine;
        if (options.sourceAnchored == 0) source.fine_detail = Values(fine);
    }
    // A source-anchored result leaves the residual empty; valid() accepts that as long as the
    // photograph is full size.
    if (options.sourceAnchored == 0) source.detail_residual = Values(p.residual);
    cv::Mat photograph = p.native;
    if (p.fused > 0) {
        // Holds just what fusion changed. Adding it to the native crop leaves the crop's broad
        // tones and colours alone and alters its detail. A fused count above 0 implies that the
        // unfused residual was built.
        const cv::Mat temporal = p.residual - p.unfusedResidual;
        source.temporal_detail = Values(temporal);
        photograph = p.native + temporal;
    }
    if (!FiniteMatrix(photograph)) return Invalid("UHD source preservation produced nonfinite pixels.");
    source.photograph = Values(photograph);
    source.face_support = Values(p.nativeSupport);
    diagnostics.output_copy_ms = Since(clock);
    if (IsCancelled(options)) return Cancelled();

    source.noise_model = noise;
    if (!p.grainShare.empty()) source.grain_share = Values(p.grainShare);
    // The output is assigned as the last step, so an error or cancellation before it leaves the
    // caller with the emptied source set by the entry point.
    out = std::move(source);
    return Status::Success();
}

}  // namespace

UhdDetailSource::UhdDetailSource(UhdDetailSource&& other) noexcept { *this = std::move(other); }

UhdDetailSource& UhdDetailSource::operator=(UhdDetailSource&& other) noexcept {
    // Without this guard, assigning an object to itself would reach the clear() calls below and
    // wipe its own data.
    if (this == &other) return *this;
    dimension = other.dimension;
    crop_extent = other.crop_extent;
    alignment_dx = other.alignment_dx;
    alignment_dy = other.alignment_dy;
    noise_model = other.noise_model;
    // The two arrays are paired by index, so a new vector member has to be added to both at the
    // same position.
    std::vector<float>* const mine[] = {&detail_residual, &face_support,    &fine_detail,
                                        &photograph,      &temporal_detail, &grain_share};
    std::vector<float>* const theirs[] = {&other.detail_residual, &other.face_support,    &other.fine_detail,
                                          &other.photograph,      &other.temporal_detail, &other.grain_share};
    for (size_t i = 0; i < std::size(mine); ++i) {
        *mine[i] = std::move(*theirs[i]);
        // The standard leaves a moved-from vector in an unspecified state; clearing makes it
        // certainly empty, so valid() is false for the object moved from.
        theirs[i]->clear();
    }
    return *this;
}

bool UhdDetailSource::valid() const {
    // Checked first, so the products below start from a positive and bounded side; the largest
    // case is 3 * 2048 * 2048 = 12582912 values.
    if (dimension < 512 || dimension > 2048) return false;
    const size_t plane = static_cast<size_t>(dimension) * static_cast<size_t>(dimension);
    const size_t rgb = 3 * plane;
    const auto emptyOrRgb = [rgb](const std::vector<float>& v) { return v.empty() || v.size() == rgb; };
    // Either the residual is full size, or it is empty and a full-size photograph stands in for
    // it. A residual of some other size fails even when the photograph is good.
    if (!(detail_residual.size() == rgb || (detail_residual.empty() && photograph.size() == rgb))) return false;
    return face_support.size() == plane && emptyOrRgb(fine_detail) && emptyOrRgb(photograph) &&
           emptyOrRgb(temporal_detail);
}

Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours, UhdDetailSource& out,
                                      UhdDetailTemporalDiagnostics* diagnostics,
                                      const UhdDetailExecutionOptions& options) {
    const Clock::time_point start = Clock::now();
    UhdDetailTemporalDiagnostics local;
    local.requested_neighbors = static_cast<int>(neighbours.size());
    // Declared after local, so it is destroyed first and local is still alive at that point. The
    // diagnostics pointer may be null, as it is when called for a single frame.
    const ScopedDiagnosticsPublisher<UhdDetailTemporalDiagnostics> publisher(&local, diagnostics, start);
    // Emptied before any work, so a failed call does not leave an earlier frame's result behind.
    out = UhdDetailSource();
    try {
        return Prepare(frame, crop, landmarks, neutral, mode, neighbours, out, local, options);
    } catch (const cv::Exception& error) {
        // Turns exceptions raised outside the neighbour loop into a status. There is nothing to
        // fall back on at this level, so the whole preparation fails.
        return Status(StatusCode::Internal, std::string("UHD detail preparation failed: ") + error.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "UHD detail preparation ran out of memory.");
    }
}

Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours, UhdDetailSource& out,
                                      UhdDetailTemporalDiagnostics* diagnostics) {
    return PrepareTemporalUhdDetailSource(frame, crop, landmarks, neutral, mode, neighbours, out, diagnostics,
                                          UhdDetailExecutionOptions{});
}

Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral, UhdDetailSource& out) {
    return PrepareUhdDetailSource(frame, crop, landmarks, neutral, out, UhdDetailExecutionOptions{});
}

Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral, UhdDetailSource& out,
                              const UhdDetailExecutionOptions& options) {
    // Preparing a single frame is the temporal path with denoising off and an empty neighbour
    // list: no neighbour is eligible, so the fusion stage is skipped.
    return PrepareTemporalUhdDetailSource(frame, crop, landmarks, neutral, UhdDetailTemporalDenoiseMode::Off, {}, out,
                                          nullptr, options);
}

}  // namespace velmora
