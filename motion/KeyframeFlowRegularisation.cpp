/*
 * Turns a noisy 512 x 512 flow into a global motion model plus a small smooth correction, and
 * derives a weight for how far the result may be reused. The public function validates the inputs,
 * empties the outputs and converts exceptions to a Status; Regularize does the work. It fits the
 * model on a 256 x 256 sample grid, smooths what the model leaves over with robust weights, fills
 * poorly covered areas from coarser levels, and bounds the correction before adding it back.
 * Confidence times region weights the fit and the smoothing, while the reuse weight comes from
 * confidence alone and the strength of the fit. Outputs are assigned only after both have been
 * checked to be finite.
 */
#include "motion/KeyframeFlowRegularisation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/RenderScratchPeaks.h"
#include "image/BandedGaussianBlur.h"
#include "motion/KeyframeImageLoopsInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
constexpr int kGridSide = 256;  // every second row and column
constexpr int kSmallSide = 128;
constexpr int kPyramidFloor = 8;
constexpr int kFitCount = 5;
constexpr int kSmoothingPasses = 5;
// Each grid sample weighs at most 1, so the total cannot exceed 256 x 256 = 65536; below 2000,
// about 3 percent of that, no model is fitted.
constexpr double kMinimumFitWeight = 2000.0;
// The fit amount rises from 0 at a weight of 2000 to 1 at 6000; a weight of 4000 gives 0.5.
constexpr double kFitWeightRamp = 4000.0;
constexpr double kHuberThreshold = 0.5;
// Each full sigma is four times its small counterpart because 512 / 128 = 4. Changing kSmallSide
// or one sigma alone would make the two smoothing modes differ in strength.
constexpr double kFullSmoothingSigma = 12.0;
constexpr double kSmallSmoothingSigma = 3.0;
constexpr double kFullConfidenceSigma = 8.0;
constexpr double kSmallConfidenceSigma = 2.0;
constexpr double kQuotientFloor = 0.001;
constexpr float kFullTrustWeight = 0.2f;
// The support ramp ends at 0.005 + 0.195 = 0.2, which is kFullTrustWeight, so support reaches 1
// without a jump where the quotient becomes fully trusted.
constexpr float kSupportLow = 0.005f;
constexpr float kSupportRange = 0.195f;
constexpr double kMaxCorrection = 4.0;
// Smoothed confidence up to 0.25 gives no reuse and 0.6 or more gives full reuse; halfway, at
// 0.425, the factor is 0.5.
constexpr double kReuseLow = 0.25;
constexpr double kReuseRange = 0.35;
constexpr double kUnitTolerance = 0.0001;
// Maps pixel 0 to -1 and pixel 511 to 1 around the centre 255.5. Keeping the coordinates near the
// size of the constant term 1 keeps the normal equations well scaled.
constexpr double kCoordinateScale = 2.0 / 511.0;
constexpr double kCentre = 255.5;

double Smoothstep(double u) {
    // std::clamp would pass NaN through, so it is turned into 0, meaning no weight.
    if (std::isnan(u)) return 0.0;
    u = std::clamp(u, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

float SmoothstepF(float u) {
    if (std::isnan(u)) return 0.0f;
    u = std::clamp(u, 0.0f, 1.0f);
    return u * u * (3.0f - 2.0f * u);
}

// Weight for a residual length in pixels: 1 up to 0.5, then falling as 0.5 / length, so a residual
// of 2 pixels counts a quarter. A length of 0 takes the first branch and never reaches the
// division.
double Huber(double length) { return length <= kHuberThreshold ? 1.0 : kHuberThreshold / length; }

double NormalisedCoordinate(int pixel) { return (pixel - kCentre) * kCoordinateScale; }

bool IsWorkingImage(const cv::Mat& m, int type) {
    return !m.empty() && m.dims == 2 && m.type() == type && m.rows == kSide && m.cols == kSide;
}

bool InUnitRange(const cv::Mat& m) {
    // Finiteness is tested first because NaN compares false with everything and could slip past
    // the minimum and maximum.
    if (!cv::checkRange(m)) return false;
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(m, &low, &high);
    return low >= -kUnitTolerance && high <= 1.0 + kUnitTolerance;
}

// Removes the overshoot that InUnitRange tolerates, such as 1.0001, so that later weights stay
// within 0 and 1. The result is a new image; the caller's input is not changed.
cv::Mat ClampUnit(const cv::Mat& m) {
    cv::Mat clamped;
    cv::min(m, 1.0, clamped);
    cv::max(clamped, 0.0, clamped);
    return clamped;
}

int64_t Bytes(const cv::Mat& m) { return static_cast<int64_t>(m.total() * m.elemSize()); }

// The smoothing step of the local correction and of the confidence: full resolution, or a 128 x 128
// area-averaged copy blurred with a quarter of the sigma and resized back bilinearly.
cv::Mat Smooth(const cv::Mat& image, double fullSigma, double smallSigma, int border,
               const KeyframeExecutionOptions& options) {
    cv::Mat result;
    if (options.fullResolutionSmoothing) {
        BandedGaussianBlur(image, result, fullSigma, border, options.serial);
        return result;
    }
    cv::Mat small;
    // Going from 512 to 128 averages blocks of 4 x 4 pixels, so the small blur sees the local
    // means rather than single noisy samples.
    cv::resize(image, small, cv::Size(kSmallSide, kSmallSide), 0.0, 0.0, cv::INTER_AREA);
    cv::GaussianBlur(small, small, cv::Size(0, 0), smallSigma, smallSigma, border);
    cv::resize(small, result, cv::Size(kSide, kSide), 0.0, 0.0, cv::INTER_LINEAR);
    return result;
}

// The coefficients apply to normalised coordinates from -1 to 1, not to pixels; the results are in
// pixels of flow. The depth terms stay 0 when the fit has no depth.
struct MotionModel {
    std::array<double, 4> a{};  // flow_x = a0 x + a1 y + a2 (+ a3 d)
    std::array<double, 4> b{};  // flow_y = b0 x + b1 y + b2 (+ b3 d)
    double totalWeight = 0.0;
    double lambda = 0.0;
};

// Holds references and a pointer only, so the images must outlive the fit.
struct FitInputs {
    const cv::Mat& flow;
    const cv::Mat& baseWeight;
    const cv::Mat* depth;  // null without depth
    double depthConfidence;
};

cv::Vec2d Evaluate(const MotionModel& model, bool withDepth, double x, double y, double d) {
    double fx = model.a[0] * x + model.a[1] * y + model.a[2];
    double fy = model.b[0] * x + model.b[1] * y + model.b[2];
    if (withDepth) {
        fx += model.a[3] * d;
        fy += model.b[3] * d;
    }
    return {fx, fy};
}

// Solves weighted least squares five times. Each round accumulates the normal equations over the
// grid, solves them once for each flow component, and then reweights every sample by its distance
// from the new model, so that outliers lose influence. On an error return, model may hold the
// solution of an earlier round and must not be used.
Status FitGlobalModel(const FitInputs& in, const KeyframeExecutionOptions& options, MotionModel& model) {
    const bool withDepth = in.depth != nullptr;
    const int unknowns = withDepth ? 4 : 3;
    // Starting at 1 makes the first round a plain fit weighted by confidence and region alone.
    cv::Mat robust(kGridSide, kGridSide, CV_64FC1, cv::Scalar::all(1.0));
    for (int fit = 0; fit < kFitCount; ++fit) {
        cv::Mat normal(unknowns, unknowns, CV_64FC1, cv::Scalar::all(0.0));
        cv::Mat rightX(unknowns, 1, CV_64FC1, cv::Scalar::all(0.0));
        cv::Mat rightY(unknowns, 1, CV_64FC1, cv::Scalar::all(0.0));
        double total = 0.0;
        // Sums in row order on the calling thread, so the fit does not depend on scheduling.
        for (int gy = 0; gy < kGridSide; ++gy) {
            // Grid row 255 reads image row 510, so the doubled index stays inside the 512 rows.
            const int row = 2 * gy;
            const float* base = in.baseWeight.ptr<float>(row);
            const cv::Vec2f* flow = in.flow.ptr<cv::Vec2f>(row);
            const float* depth = withDepth ? in.depth->ptr<float>(row) : nullptr;
            const double* rw = robust.ptr<double>(gy);
            const double y = NormalisedCoordinate(row);
            for (int gx = 0; gx < kGridSide; ++gx) {
                const int column = 2 * gx;
                const double w = base[column] * rw[gx];
                // Written as a negated comparison so that a NaN weight is skipped along with zero
                // and cannot spoil the sums.
                if (!(w > 0.0)) continue;
                const std::array<double, 4> phi{NormalisedCoordinate(column), y, 1.0,
                                                withDepth ? static_cast<double>(depth[column]) : 0.0};
                for (int i = 0; i < unknowns; ++i) {
                    double* n = normal.ptr<double>(i);
                    for (int j = 0; j < unknowns; ++j) n[j] += w * phi[i] * phi[j];
                    rightX.at<double>(i) += w * phi[i] * flow[column][0];
                    rightY.at<double>(i) += w * phi[i] * flow[column][1];
                }
                total += w;
            }
        }
        // Tested in every round, since reweighting can push a total that was sufficient at first
        // below the minimum.
        if (total < kMinimumFitWeight) {
            return Status::Error(StatusCode::OptionalUnavailable, "Too little trusted face motion for a keyframe fit.");
        }
        double lambda = 0.0;
        if (withDepth) {
            const double s = in.depthConfidence;
            // Low depth confidence raises the penalty on the depth slope: s = 1 gives the floor
            // 1e-6, s = 0.5 gives 0.01 and s = 0.1 gives 0.09. Regularize passes a depth only when
            // s is above 0, which the division relies on.
            lambda = std::max(1e-6, (1.0 - s) * 0.01 / s);
            // Scaling by the total keeps the penalty in proportion to the sums, whatever the size
            // of the trusted area. It also keeps the matrix solvable when the depth is constant
            // and its column merely repeats the constant term.
            normal.at<double>(3, 3) += lambda * total;
        }
        cv::Mat solutionX, solutionY;
        // LU decomposition returns false for a singular matrix, for example when all weighted
        // samples lie on one line.
        if (!cv::solve(normal, rightX, solutionX, cv::DECOMP_LU) ||
            !cv::solve(normal, rightY, solutionY, cv::DECOMP_LU)) {
            return Status::Error(StatusCode::OptionalUnavailable, "Keyframe motion fit is degenerate.");
        }
        model = MotionModel{};
        for (int i = 0; i < unknowns; ++i) {
            model.a[static_cast<size_t>(i)] = solutionX.at<double>(i);
            model.b[static_cast<size_t>(i)] = solutionY.at<double>(i);
        }
        model.totalWeight = total;
        model.lambda = lambda;
        // The last round skips the reweighting, so totalWeight describes the very weights that
        // produced the returned model.
        if (fit + 1 == kFitCount) break;
        // Rows can run in parallel because each one writes only its own row of robust weights.
        RunKeyframeRows(kGridSide, options, [&](int begin, int end) {
            for (int gy = begin; gy < end; ++gy) {
                const int row = 2 * gy;
                const cv::Vec2f* flow = in.flow.ptr<cv::Vec2f>(row);
                const float* depth = withDepth ? in.depth->ptr<float>(row) : nullptr;
                double* rw = robust.ptr<double>(gy);
                const double y = NormalisedCoordinate(row);
                for (int gx = 0; gx < kGridSide; ++gx) {
                    const int column = 2 * gx;
                    const cv::Vec2d m =
                        Evaluate(model, withDepth, NormalisedCoordinate(column), y, withDepth ? depth[column] : 0.0);
                    // The new weight replaces the old one instead of multiplying it, so a sample
                    // rejected early can regain its influence as the model improves.
                    rw[gx] = Huber(std::hypot(flow[column][0] - m[0], flow[column][1] - m[1]));
                }
            }
        });
    }
    return Status::Success();
}

// Push-pull fill of the smoothed weighted residual N by its smoothed weight D: where D is large the
// quotient is trusted, elsewhere it fades into the coarser level's fill.
cv::Mat PushPullFill(const cv::Mat& numerator, const cv::Mat& weight, const KeyframeExecutionOptions& options) {
    // The first level shares its pixels with the arguments; the levels are only read, so the
    // caller's images stay unchanged.
    std::vector<cv::Mat> n{numerator};
    std::vector<cv::Mat> d{weight};
    // Halves from 512 through 256, 128, 64, 32 and 16 down to 8, seven levels in all. Both images
    // shrink by the same averaging, so their quotient remains a weighted mean of the residual.
    while (n.back().cols > kPyramidFloor) {
        const cv::Size half(n.back().cols / 2, n.back().rows / 2);
        cv::Mat nextN, nextD;
        cv::resize(n.back(), nextN, half, 0.0, 0.0, cv::INTER_AREA);
        cv::resize(d.back(), nextD, half, 0.0, 0.0, cv::INTER_AREA);
        n.push_back(nextN);
        d.push_back(nextD);
    }
    cv::Mat previous;
    // Runs from the coarsest level to the finest, each level using the fill of the one before it
    // as its fallback.
    for (size_t level = n.size(); level-- > 0;) {
        const cv::Size size = n[level].size();
        cv::Mat coarse;
        if (previous.empty()) {
            // Nothing lies below the coarsest level, so its weak areas fade to zero correction,
            // that is to the global model.
            coarse = cv::Mat(size, CV_32FC2, cv::Scalar::all(0.0));
        } else {
            cv::resize(previous, coarse, size, 0.0, 0.0, cv::INTER_LINEAR);
        }
        cv::Mat result(size, CV_32FC2);
        const cv::Mat& ln = n[level];
        const cv::Mat& ld = d[level];
        RunKeyframeRows(size.height, options, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const cv::Vec2f* pn = ln.ptr<cv::Vec2f>(y);
                const float* pd = ld.ptr<float>(y);
                const cv::Vec2f* pp = coarse.ptr<cv::Vec2f>(y);
                cv::Vec2f* out = result.ptr<cv::Vec2f>(y);
                for (int x = 0; x < size.width; ++x) {
                    const float dv = pd[x];
                    if (dv >= kFullTrustWeight) {
                        out[x] = pn[x] / dv;
                        continue;
                    }
                    // A weight of 0.05 gives t = 0.25: three quarters come from the coarser fill
                    // and one quarter from the pixel's own quotient. At 0.2 t reaches 1, so the
                    // two branches meet without a seam.
                    const float t = std::max(dv, 0.0f) / kFullTrustWeight;
                    // Without weight there is no quotient to take, and t is 0 as well, so the
                    // coarser fill stands alone.
                    const cv::Vec2f own = dv > 0.0f ? cv::Vec2f(pn[x] / dv) : cv::Vec2f(0.0f, 0.0f);
                    out[x] = (1.0f - t) * pp[x] + t * own;
                }
            }
        });
        previous = result;
    }
    return previous;
}

Status Regularize(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& region, cv::Mat& regularizedFlow,
                  cv::Mat& reuseWeight, KeyframeMotionDiagnostics* diagnostics, const KeyframeExecutionOptions& options,
                  const FaceDepth* faceDepth, const KeyframeScratchPeakReport& reportScratchPeak) {
    const cv::Mat* depth = nullptr;
    double depthConfidence = 0.0;
    // A missing map or a confidence of 0 or NaN means a fit without depth, not an error. Only a
    // depth that would be used is validated below.
    if (faceDepth != nullptr && faceDepth->confidence > 0.0 && !faceDepth->depth.empty()) {
        depthConfidence = faceDepth->confidence;
        const bool validDepth = IsWorkingImage(faceDepth->depth, CV_32FC1) && cv::checkRange(faceDepth->depth) &&
                                std::isfinite(depthConfidence) && depthConfidence <= 1.0;
        if (!validDepth) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe motion depth.");
        depth = &faceDepth->depth;
    }

    const cv::Mat clampedConfidence = ClampUnit(confidence);
    const cv::Mat clampedRegion = region.empty() ? cv::Mat() : ClampUnit(region);
    // Cloned because the region is multiplied in place, while the unmasked confidence is needed
    // again for the reuse weight.
    cv::Mat baseWeight = clampedConfidence.clone();
    if (!clampedRegion.empty()) cv::multiply(baseWeight, clampedRegion, baseWeight);

    MotionModel model;
    const Status fitted = FitGlobalModel({flow, baseWeight, depth, depthConfidence}, options, model);
    if (!fitted.ok()) return fitted;
    const bool withDepth = depth != nullptr;

    cv::Mat modelFlow(kSide, kSide, CV_32FC2);
    cv::Mat residual(kSide, kSide, CV_32FC2);
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const cv::Vec2f* f = flow.ptr<cv::Vec2f>(row);
            const float* d = withDepth ? depth->ptr<float>(row) : nullptr;
            cv::Vec2f* m = modelFlow.ptr<cv::Vec2f>(row);
            cv::Vec2f* r = residual.ptr<cv::Vec2f>(row);
            const double y = NormalisedCoordinate(row);
            for (int column = 0; column < kSide; ++column) {
                const cv::Vec2d v =
                    Evaluate(model, withDepth, NormalisedCoordinate(column), y, withDepth ? d[column] : 0.0);
                m[column] = cv::Vec2f(static_cast<float>(v[0]), static_cast<float>(v[1]));
                // What the global model does not explain; the rest of the function smooths this
                // part and keeps the model as it is.
                r[column] = f[column] - m[column];
            }
        }
    });

    // Robust normalised smoothing of the residual: the weights are re-derived after each of the first
    // four passes from how far each residual lies from its smoothed neighbourhood.
    cv::Mat w = baseWeight.clone();
    cv::Mat weightedResidual(kSide, kSide, CV_32FC2);
    cv::Mat smoothedResidual, smoothedWeight;
    for (int pass = 0; pass < kSmoothingPasses; ++pass) {
        RunKeyframeRows(kSide, options, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                const float* pw = w.ptr<float>(row);
                const cv::Vec2f* r = residual.ptr<cv::Vec2f>(row);
                cv::Vec2f* out = weightedResidual.ptr<cv::Vec2f>(row);
                // The residual is multiplied by its weight before the blur and the weight is
                // blurred separately; dividing the two later gives a weighted local mean in which
                // untrusted pixels do not count.
                for (int column = 0; column < kSide; ++column) out[column] = pw[column] * r[column];
            }
        });
        smoothedResidual =
            Smooth(weightedResidual, kFullSmoothingSigma, kSmallSmoothingSigma, cv::BORDER_CONSTANT, options);
        // Must use the same sigma and border as the residual. The zero border then lowers both
        // alike near the edge: a constant residual r with half its neighbourhood outside gives 0.5
        // r / 0.5 = r.
        smoothedWeight = Smooth(w, kFullSmoothingSigma, kSmallSmoothingSigma, cv::BORDER_CONSTANT, options);
        // Stops before reweighting so that the smoothed residual and weight used below belong to
        // the same weights.
        if (pass + 1 == kSmoothingPasses) break;
        RunKeyframeRows(kSide, options, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                const float* sw = smoothedWeight.ptr<float>(row);
                const cv::Vec2f* swr = smoothedResidual.ptr<cv::Vec2f>(row);
                const cv::Vec2f* r = residual.ptr<cv::Vec2f>(row);
                const float* base = baseWeight.ptr<float>(row);
                float* pw = w.ptr<float>(row);
                for (int column = 0; column < kSide; ++column) {
                    // With almost no weight nearby the local mean is taken as 0, so the pixel is
                    // judged by its distance from the global model alone.
                    const cv::Vec2f local =
                        sw[column] > kQuotientFloor ? cv::Vec2f(swr[column] / sw[column]) : cv::Vec2f(0.0f, 0.0f);
                    const cv::Vec2f e = r[column] - local;
                    // Starts from the base weight in every pass, so the reductions do not pile up
                    // and a pixel outside the region stays at 0.
                    pw[column] = static_cast<float>(Huber(std::hypot(e[0], e[1])) * base[column]);
                }
            }
        });
    }

    cv::Mat filledCorrection = PushPullFill(smoothedResidual, smoothedWeight, options);
    cv::Mat support(kSide, kSide, CV_32FC1);
    cv::Mat boundedCorrection(kSide, kSide, CV_32FC2);
    cv::Mat regularized(kSide, kSide, CV_32FC2);
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float* d = smoothedWeight.ptr<float>(row);
            float* s = support.ptr<float>(row);
            cv::Vec2f* filled = filledCorrection.ptr<cv::Vec2f>(row);
            cv::Vec2f* bounded = boundedCorrection.ptr<cv::Vec2f>(row);
            const cv::Vec2f* m = modelFlow.ptr<cv::Vec2f>(row);
            cv::Vec2f* out = regularized.ptr<cv::Vec2f>(row);
            for (int column = 0; column < kSide; ++column) {
                // Fades the correction out where little trusted motion lies nearby: a smoothed
                // weight of 0.005 or less gives 0, 0.1025 gives 0.5 and 0.2 gives 1.
                s[column] =
                    d[column] >= kFullTrustWeight ? 1.0f : SmoothstepF((d[column] - kSupportLow) / kSupportRange);
                filled[column] *= s[column];
                cv::Vec2f c = filled[column];
                const double length = std::hypot(c[0], c[1]);
                // Shortens the vector without turning it: (6, 8) has length 10, is scaled by 0.4
                // and becomes (2.4, 3.2), of length 4.
                if (length > kMaxCorrection) c *= static_cast<float>(kMaxCorrection / length);
                bounded[column] = c;
                out[column] = m[column] + c;
            }
        }
    });

    KeyframeMotionDiagnostics stats;
    // The model's slopes are per normalised unit; multiplying by 2 / 511 makes them per pixel. A
    // coefficient of 2.555 becomes 0.01 pixels of flow per pixel.
    stats.slopeXX = model.a[0] * kCoordinateScale;
    stats.slopeXY = model.a[1] * kCoordinateScale;
    stats.slopeYX = model.b[0] * kCoordinateScale;
    stats.slopeYY = model.b[1] * kCoordinateScale;
    // The constant term is the flow where both normalised coordinates are 0, the crop centre at
    // 255.5; a depth term is not included in it.
    stats.translationX = model.a[2];
    stats.translationY = model.b[2];
    stats.fitWeight = model.totalWeight;
    stats.fitAmount = Smoothstep((model.totalWeight - kMinimumFitWeight) / kFitWeightRamp);
    if (withDepth) {
        stats.depthSlopeX = model.a[3];
        stats.depthSlopeY = model.b[3];
        stats.depthConfidence = depthConfidence;
        // The same amount that the last round added to the depth entry of the normal matrix.
        stats.depthPenalty = model.lambda * model.totalWeight;
    }
    // Summed on the calling thread in row order, so the diagnostics do not vary with scheduling.
    double weightSum = 0.0, modelSquares = 0.0, localSquares = 0.0, regionSum = 0.0, supportSum = 0.0;
    for (int row = 0; row < kSide; ++row) {
        const float* base = baseWeight.ptr<float>(row);
        const cv::Vec2f* r = residual.ptr<cv::Vec2f>(row);
        const cv::Vec2f* c = boundedCorrection.ptr<cv::Vec2f>(row);
        const float* s = support.ptr<float>(row);
        const float* g = clampedRegion.empty() ? nullptr : clampedRegion.ptr<float>(row);
        for (int column = 0; column < kSide; ++column) {
            const double wv = base[column];
            weightSum += wv;
            // Weighted by the base weight, not by the robust ones, so outliers count in full in
            // the residual figure.
            modelSquares += wv * (static_cast<double>(r[column][0]) * r[column][0] +
                                  static_cast<double>(r[column][1]) * r[column][1]);
            // Measures the bounded correction that was added to the model, not the error left
            // after it.
            localSquares += wv * (static_cast<double>(c[column][0]) * c[column][0] +
                                  static_cast<double>(c[column][1]) * c[column][1]);
            // Without a region every pixel counts as 1, and the region support becomes the mean
            // support of the whole crop.
            const double regionValue = g == nullptr ? 1.0 : g[column];
            regionSum += regionValue;
            supportSum += s[column] * regionValue;
        }
    }
    stats.modelResidualRms = weightSum > 0.0 ? std::sqrt(modelSquares / weightSum) : 0.0;
    stats.localResidualRms = weightSum > 0.0 ? std::sqrt(localSquares / weightSum) : 0.0;
    stats.regionSupport = regionSum > 0.0 ? supportSum / regionSum : 0.0;

    // The reuse weight follows the flow's own confidence, not the region.
    const cv::Mat smoothedConfidence =
        Smooth(clampedConfidence, kFullConfidenceSigma, kSmallConfidenceSigma, cv::BORDER_REPLICATE, options);
    cv::Mat reuse(kSide, kSide, CV_32FC1);
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float* sc = smoothedConfidence.ptr<float>(row);
            float* out = reuse.ptr<float>(row);
            for (int column = 0; column < kSide; ++column) {
                // The fit amount scales the whole map: a smoothed confidence of 0.425 gives 0.5,
                // and with a fit weight of 4000 the pixel ends at 0.5 x 0.5 = 0.25. A fit barely
                // above the minimum therefore allows almost no reuse, however confident the flow.
                out[column] = static_cast<float>(Smoothstep((sc[column] - kReuseLow) / kReuseRange) * stats.fitAmount);
            }
        }
    });

    // Checked before the outputs are assigned, so this failure leaves them empty.
    if (!cv::checkRange(regularized) || !cv::checkRange(reuse)) {
        return Status::Error(StatusCode::Internal, "Keyframe motion model is not finite.");
    }
    regularizedFlow = regularized;
    reuseWeight = reuse;
    // Seven two-channel images of 2 MiB and four one-channel images of 1 MiB make 18 MiB. The
    // pyramid levels and the matrices of the fit are not part of the sum.
    const int64_t scratch = Bytes(modelFlow) + Bytes(residual) + Bytes(w) + Bytes(weightedResidual) +
                            Bytes(smoothedResidual) + Bytes(smoothedWeight) + Bytes(regularized) + Bytes(support) +
                            Bytes(filledCorrection) + Bytes(reuse) + Bytes(boundedCorrection);
    // Callers that pass no report (the keyframe motion check among them) still leave their scratch in
    // this thread's stabilizer peak, so that the render's memory line shows it.
    if (reportScratchPeak) {
        reportScratchPeak(static_cast<uint64_t>(scratch));
    } else {
        detail::RaiseRenderScratchPeak(detail::kStabilizerScratchSlot, static_cast<uint64_t>(scratch));
    }
    // Written only on success; after an error the caller's diagnostics keep their earlier values.
    if (diagnostics != nullptr) *diagnostics = stats;
    return Status::Success();
}

}  // namespace

Status RegularizeKeyframeFlow(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& region,
                              cv::Mat& regularizedFlow, cv::Mat& reuseWeight, KeyframeMotionDiagnostics* diagnostics,
                              const KeyframeExecutionOptions& options, const FaceDepth* faceDepth,
                              const KeyframeScratchPeakReport& reportScratchPeak) {
    // Emptied first so that every error return leaves no stale result. The outputs must therefore
    // be different objects from the inputs, which would otherwise be emptied before they are read.
    regularizedFlow.release();
    reuseWeight.release();
    const bool valid = IsWorkingImage(flow, CV_32FC2) && cv::checkRange(flow) && IsWorkingImage(confidence, CV_32FC1) &&
                       InUnitRange(confidence) &&
                       (region.empty() || (IsWorkingImage(region, CV_32FC1) && InUnitRange(region)));
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe motion inputs.");
    try {
        return Regularize(flow, confidence, region, regularizedFlow, reuseWeight, diagnostics, options, faceDepth,
                          reportScratchPeak);
    } catch (const std::bad_alloc&) {
        // The outputs may already be set when an exception arrives, for instance from the scratch
        // report, so they are emptied again.
        regularizedFlow.release();
        reuseWeight.release();
        return Status::Error(StatusCode::Internal, "Keyframe motion regularisation ran out of memory.");
    } catch (const std::exception& error) {
        regularizedFlow.release();
        reuseWeight.release();
        return Status::Error(StatusCode::Internal,
                             std::string("Keyframe motion regularisation failed: ") + error.what());
    }
}

}  // namespace velmora
