/*
 * Fills two-channel float fields in two independent ways. SolveFeatureMap fits a thin-plate spline
 * through anchor points and evaluates it over a rectangle of a copied base field. SolveHarmonic
 * fills the free pixels of a field smoothly from its fixed ones: it solves a half-size version
 * first, recursively, uses that as the starting guess and lets RelaxHarmonic refine it at each
 * level. Unsuitable input and cancellation both return false, so the return value alone does not
 * tell them apart.
 */
#include "detail/FeatureFieldSolversInternal.h"
#include "detail/UhdDetailSourceInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core/utility.hpp>

namespace velmora::feature_geometry {
namespace {

// Added to the diagonal of the spline system, so the surface misses anchor i by 0.008 times its
// kernel coefficient instead of passing through it exactly; this softens the fit where anchors
// nearly coincide.
constexpr double kRegularization = 0.008;
// Relaxation stops once no component moved by this much in a full sweep.
constexpr float kConvergedChange = 0.0001f;
// Counts rows in SolveFeatureMap and sweeps in RelaxHarmonic.
constexpr int kCancelPeriod = 16;
// A grid whose shorter side is at most this long is relaxed directly, without a coarser level.
constexpr int kCoarsestSide = 23;
// A row of the thin-plate field is cut into up to this many parts of at least this many pixels, so
// that the few rows between two cancellation checks still spread over every pool thread.
constexpr int kPartsPerRow = 8;
// A width of 200 gives 200 / 32 = 6 parts, 512 is capped at 8, and anything under 64 stays in one
// part.
constexpr int kColumnsPerPart = 32;

// The thin-plate kernel of a squared distance s: s ln(s), 0 at s = 0.
double Kernel(double squaredDistance) { return squaredDistance * std::log(squaredDistance + 1e-12); }

bool FieldAndMaskFit(const cv::Mat& field, const cv::Mat& freeMask) {
    return field.type() == CV_32FC2 && freeMask.type() == CV_8UC1 && field.size() == freeMask.size();
}

}  // namespace

// Anchors are in normalised coordinates, (pixel - centre) / scale, so scale must not be zero. The
// two vectors are taken by value because the ring points are appended to them. Outside rect the
// output equals base; after a false return it may be untouched or partly evaluated.
bool SolveFeatureMap(std::vector<cv::Point2d> anchors, std::vector<cv::Point2d> values,
                     const std::vector<cv::Point2d>& ringAnchors, cv::Point2d centre, double scale, cv::Rect rect,
                     const cv::Mat& base, cv::Mat& out, const CancelCallback& cancel,
                     const std::vector<cv::Point2d>& ringValues) {
    if (anchors.size() != values.size() || base.empty() || base.type() != CV_32FC2) return false;
    for (size_t i = 0; i < ringAnchors.size(); ++i) {
        anchors.push_back(ringAnchors[i]);
        // Ring points without a given value are pinned to zero.
        values.push_back(i < ringValues.size() ? ringValues[i] : cv::Point2d(0.0, 0.0));
    }

    const int n = static_cast<int>(anchors.size());
    // Unknowns are n kernel coefficients followed by a constant, an x and a y term; the two
    // columns of b are the two channels, solved together.
    cv::Mat a = cv::Mat::zeros(n + 3, n + 3, CV_64F);
    cv::Mat b = cv::Mat::zeros(n + 3, 2, CV_64F);
    for (int i = 0; i < n; ++i) {
        const cv::Point2d& p = anchors[static_cast<size_t>(i)];
        double* row = a.ptr<double>(i);
        for (int j = 0; j < n; ++j) {
            const cv::Point2d d = p - anchors[static_cast<size_t>(j)];
            row[j] = Kernel(d.x * d.x + d.y * d.y);
        }
        row[i] += kRegularization;
        row[n] = 1.0;
        row[n + 1] = p.x;
        row[n + 2] = p.y;
        // The last three equations make the kernel coefficients sum to zero and have no first
        // moment in x or y, with right-hand sides left at 0. This keeps the linear trend in the
        // three affine terms.
        a.at<double>(n, i) = 1.0;
        a.at<double>(n + 1, i) = p.x;
        a.at<double>(n + 2, i) = p.y;
        b.at<double>(i, 0) = values[static_cast<size_t>(i)].x;
        b.at<double>(i, 1) = values[static_cast<size_t>(i)].y;
    }
    cv::Mat x;
    // SVD still yields a least-squares answer when the matrix is singular, for example with
    // collinear anchors.
    if (!cv::solve(a, b, x, cv::DECOMP_SVD) || !uhd_source::FiniteMatrix(x)) return false;

    out = base.clone();
    // Parts of the rectangle outside the field are cut off; if nothing remains, the loops below do
    // no work and the output is the copied base.
    rect &= cv::Rect(0, 0, out.cols, out.rows);
    const double* coefficients = x.ptr<double>(0);  // row-major (n + 3) x 2
    const auto coefficient = [&](int row, int channel) { return coefficients[2 * row + channel]; };
    // Each task evaluates one part of one row; every pixel reads only the coefficients.
    const int parts = std::clamp(rect.width / kColumnsPerPart, 1, kPartsPerRow);
    const auto evaluate = [&](int y, int part) {
        const double qy = (y - centre.y) / scale;
        cv::Vec2f* row = out.ptr<cv::Vec2f>(y);
        // Both bounds use the same formula, so neighbouring parts meet without gap or overlap:
        // width 200 in 6 parts gives 0..33, 33..66 and so on up to 166..200. The product is formed
        // in 64 bits to avoid overflow.
        const int first = rect.x + static_cast<int>(static_cast<int64_t>(rect.width) * part / parts);
        const int last = rect.x + static_cast<int>(static_cast<int64_t>(rect.width) * (part + 1) / parts);
        for (int px = first; px < last; ++px) {
            const double qx = (px - centre.x) / scale;
            double vx = coefficient(n, 0) + coefficient(n + 1, 0) * qx + coefficient(n + 2, 0) * qy;
            double vy = coefficient(n, 1) + coefficient(n + 1, 1) * qx + coefficient(n + 2, 1) * qy;
            for (int j = 0; j < n; ++j) {
                const double dx = qx - anchors[static_cast<size_t>(j)].x;
                const double dy = qy - anchors[static_cast<size_t>(j)].y;
                // Must be the same kernel that filled the matrix, or the coefficients lose their
                // meaning.
                const double u = Kernel(dx * dx + dy * dy);
                vx += coefficient(j, 0) * u;
                vy += coefficient(j, 1) * u;
            }
            row[px] = cv::Vec2f(static_cast<float>(vx), static_cast<float>(vy));
        }
    };
    // The callback is asked on this thread before every row that is a multiple of the period, as
    // a row-by-row loop would; the rows up to the next such row are evaluated side by side.
    const int last = rect.y + rect.height;
    // A start at row 5 makes the first batch rows 5 to 15 without asking the callback; it is first
    // asked at row 16.
    for (int y = rect.y; y < last;) {
        if (y % kCancelPeriod == 0 && CancelRequested(cancel)) return false;
        const int end = std::min(last, (y / kCancelPeriod + 1) * kCancelPeriod);
        // Tasks number the parts row by row: with 8 parts, task 19 is part 3 of row y + 2.
        cv::parallel_for_(cv::Range(0, (end - y) * parts), [&](const cv::Range& tasks) {
            for (int task = tasks.start; task < tasks.end; ++task) evaluate(y + task / parts, task % parts);
        });
        y = end;
    }
    // Scans the whole output, so a non-finite value copied from base outside the rectangle also
    // fails the call.
    return uhd_source::FiniteMatrix(out);
}

// Successive over-relaxation in checkerboard order: each free interior pixel is moved towards the
// mean of its four neighbours. Fixed pixels and the outermost rows and columns are never written,
// even where the mask marks them free. Omega above 1 overshoots the mean to speed convergence and
// has to stay below 2.
bool RelaxHarmonic(cv::Mat& field, const cv::Mat& freeMask, int iterations, double omega,
                   const CancelCallback& cancel) {
    if (!FieldAndMaskFit(field, freeMask)) return false;
    const int rows = field.rows;
    const int cols = field.cols;
    const float w = static_cast<float>(omega);
    std::vector<float> rowChange(static_cast<size_t>(std::max(rows, 0)), 0.0f);
    for (int iteration = 0; iteration < iterations; ++iteration) {
        if (iteration % kCancelPeriod == 0 && CancelRequested(cancel)) return false;
        std::fill(rowChange.begin(), rowChange.end(), 0.0f);
        // Without an interior nothing can change, so the sweep counts as converged.
        if (rows >= 3 && cols >= 3) {
            for (int colour = 0; colour < 2; ++colour) {
                // A pixel of one colour reads only pixels of the other, and each row has its own
                // change slot, so the rows of one colour need no lock.
                cv::parallel_for_(cv::Range(1, rows - 1), [&](const cv::Range& range) {
                    for (int y = range.start; y < range.end; ++y) {
                        const uint8_t* free = freeMask.ptr<uint8_t>(y);
                        cv::Vec2f* above = field.ptr<cv::Vec2f>(y - 1);
                        cv::Vec2f* row = field.ptr<cv::Vec2f>(y);
                        cv::Vec2f* below = field.ptr<cv::Vec2f>(y + 1);
                        // Continues from the first colour's result, so the slot ends up with the
                        // largest change of both colours.
                        float largest = rowChange[static_cast<size_t>(y)];
                        // Colour 0 covers pixels with x + y even, colour 1 the odd ones: row 1
                        // starts at column 1 for colour 0 and at 2 for colour 1, and row 2 the
                        // other way round.
                        const int first = 1 + (((y + 1) & 1) != colour ? 1 : 0);
                        for (int x = first; x < cols - 1; x += 2) {
                            if (!free[x]) continue;
                            for (int c = 0; c < 2; ++c) {
                                const float mean = (above[x][c] + below[x][c] + row[x - 1][c] + row[x + 1][c]) * 0.25f;
                                const float d = w * (mean - row[x][c]);
                                row[x][c] += d;
                                // A change that is not a number keeps the iteration unconverged.
                                if (!std::isnan(largest)) {
                                    largest = std::isnan(d) ? d : std::max(largest, std::abs(d));
                                }
                            }
                        }
                        rowChange[static_cast<size_t>(y)] = largest;
                    }
                });
            }
        }
        float largest = 0.0f;
        bool notANumber = false;
        for (const float change : rowChange) {
            largest = std::max(largest, change);
            // std::max keeps its first argument when the second is NaN, so largest alone would
            // hide a NaN row.
            notANumber = notANumber || std::isnan(change);
        }
        if (!notANumber && largest < kConvergedChange) return true;
    }
    // Using up the iterations also counts as success; the field then holds the best estimate so
    // far.
    return true;
}

// Each level halves the grid: 200 x 100 goes to 100 x 50, 50 x 25 and 25 x 13, where the shorter
// side is small enough to stop. Fixed pixels keep their values. On grids above that size the free
// pixels' previous contents are overwritten by the coarse solution.
bool SolveHarmonic(cv::Mat& field, const cv::Mat& freeMask, const CancelCallback& cancel) {
    if (!FieldAndMaskFit(field, freeMask)) return false;
    const int rows = field.rows;
    const int cols = field.cols;
    // The smallest level has no coarser guess, so it gets a far higher sweep limit than the
    // refinement below.
    if (std::min(rows, cols) <= kCoarsestSide) return RelaxHarmonic(field, freeMask, 4000, 1.9, cancel);

    // Coarse level: each cell averages the fixed pixels of its 2 x 2 block; a cell without fixed
    // pixels is solved for when it lies inside the coarse grid and held at 0 on its border.
    const int coarseRows = (rows + 1) / 2;
    // Rounding up gives an odd last column its own cell; the clipping of i and j below keeps that
    // cell inside the field.
    const int coarseCols = (cols + 1) / 2;
    cv::Mat coarse(coarseRows, coarseCols, CV_32FC2, cv::Scalar::all(0.0f));
    cv::Mat coarseFree(coarseRows, coarseCols, CV_8UC1, cv::Scalar(0));
    for (int ci = 0; ci < coarseRows; ++ci) {
        for (int cj = 0; cj < coarseCols; ++cj) {
            double sx = 0.0, sy = 0.0;
            int count = 0;
            for (int i = 2 * ci; i < std::min(2 * ci + 2, rows); ++i) {
                for (int j = 2 * cj; j < std::min(2 * cj + 2, cols); ++j) {
                    if (freeMask.at<uint8_t>(i, j)) continue;
                    const cv::Vec2f& v = field.at<cv::Vec2f>(i, j);
                    sx += v[0];
                    sy += v[1];
                    ++count;
                }
            }
            // One fixed pixel is enough to fix the cell: a block with fixed values 1 and 3 and two
            // free pixels becomes a fixed 2.
            if (count > 0) {
                coarse.at<cv::Vec2f>(ci, cj) =
                    cv::Vec2f(static_cast<float>(sx / count), static_cast<float>(sy / count));
            } else if (ci > 0 && ci < coarseRows - 1 && cj > 0 && cj < coarseCols - 1) {
                coarseFree.at<uint8_t>(ci, cj) = 1;
            }
        }
    }
    if (!SolveHarmonic(coarse, coarseFree, cancel)) return false;

    // Free fine pixels start from the coarse solution, sampled bilinearly.
    for (int i = 0; i < rows; ++i) {
        const uint8_t* free = freeMask.ptr<uint8_t>(i);
        cv::Vec2f* row = field.ptr<cv::Vec2f>(i);
        // Lines up pixel centres of the two grids: row 3 maps to 3.5 / 2 - 0.5 = 1.25, a quarter
        // of the way from coarse row 1 to 2. Row 0 would map to -0.25 and is clamped to 0.
        const double sy = std::clamp((i + 0.5) / 2.0 - 0.5, 0.0, static_cast<double>(coarseRows - 1));
        const int y0 = static_cast<int>(sy);
        const int y1 = std::min(y0 + 1, coarseRows - 1);
        const double fy = sy - y0;
        for (int j = 0; j < cols; ++j) {
            // Fixed pixels are the boundary data of the problem and must not take interpolated
            // values.
            if (!free[j]) continue;
            const double sx = std::clamp((j + 0.5) / 2.0 - 0.5, 0.0, static_cast<double>(coarseCols - 1));
            const int x0 = static_cast<int>(sx);
            const int x1 = std::min(x0 + 1, coarseCols - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 2; ++c) {
                const double top = coarse.at<cv::Vec2f>(y0, x0)[c] * (1.0 - fx) + coarse.at<cv::Vec2f>(y0, x1)[c] * fx;
                const double bottom =
                    coarse.at<cv::Vec2f>(y1, x0)[c] * (1.0 - fx) + coarse.at<cv::Vec2f>(y1, x1)[c] * fx;
                row[j][c] = static_cast<float>(top * (1.0 - fy) + bottom * fy);
            }
        }
    }
    // The coarse start already carries the broad shape, so these sweeps mainly have to settle
    // local differences.
    return RelaxHarmonic(field, freeMask, 400, 1.85, cancel);
}

}  // namespace velmora::feature_geometry
