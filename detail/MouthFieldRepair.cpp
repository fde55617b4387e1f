/*
 * Finds cells where the mouth sampling field folds, relaxes them or passes them to the generated
 * share, and judges what is left. The inspection's fold list drives everything else: the repair
 * loop consumes it, changes the field and the share in place, and inspects again, since both
 * changes alter which cells count as folded. Folds that survive can then be tolerated if few and
 * away from the lips, or handed over with a soft edge. Cells are named by their top-left pixel and
 * read one pixel right and down, which sets the loop bounds throughout.
 */
#include "detail/MouthFieldRepairInternal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"
#include "detail/FeatureFieldSolversInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora::feature_geometry {
namespace {

// A determinant near zero means the cell collapses, and a negative one that it is turned over;
// both count as folds.
constexpr double kFoldDeterminant = 0.001;
constexpr double kUnmovedDistance = 0.001;

struct CellCorners {
    cv::Vec2d c00, c10, c01, c11;  // (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)
};

// Reads column x + 1 and row y + 1 without a check, so callers must stop one short of the last
// column and row. An empty field yields zero offsets, the identity warp.
CellCorners Corners(const cv::Mat& field, int x, int y) {
    if (field.empty()) return {};
    const cv::Vec2f* top = field.ptr<cv::Vec2f>(y);
    const cv::Vec2f* bottom = field.ptr<cv::Vec2f>(y + 1);
    return {top[x], top[x + 1], bottom[x], bottom[x + 1]};
}

// The smallest Jacobian determinant of the warp p + field(p) over the four corners of a cell; not
// a number as soon as one corner's is.
double SmallestCornerDeterminant(const CellCorners& c) {
    const std::array<double, 4> d = CellJacobianOfCorners(c.c00, c.c10, c.c01, c.c11).determinants;
    double smallest = d[0];
    for (const double v : d) {
        // Tested explicitly because std::min would keep the old value when v is not a number and
        // so hide it.
        if (std::isnan(v) || std::isnan(smallest)) return std::numeric_limits<double>::quiet_NaN();
        smallest = std::min(smallest, v);
    }
    return smallest;
}

// Comparisons with a value that is not a number are false, so a broken cell counts as moved and
// reaches the determinant test.
bool Unmoved(const CellCorners& f, const CellCorners& r) {
    return cv::norm(f.c00 - r.c00) <= kUnmovedDistance && cv::norm(f.c10 - r.c10) <= kUnmovedDistance &&
           cv::norm(f.c01 - r.c01) <= kUnmovedDistance && cv::norm(f.c11 - r.c11) <= kUnmovedDistance;
}

// The worse of stretching and squeezing of the cell's mean Jacobian: max(a, 1 / b) of its singular
// values a >= b.
double Distortion(const CellCorners& c) {
    // Mean derivative of the offsets, averaged over the two opposite edges; adding the identity
    // below turns it into the Jacobian of the warp.
    const cv::Vec2d dx = ((c.c10 - c.c00) + (c.c11 - c.c01)) * 0.5;
    const cv::Vec2d dy = ((c.c01 - c.c00) + (c.c11 - c.c10)) * 0.5;
    const double j11 = 1.0 + dx[0], j12 = dy[0], j21 = dx[1], j22 = 1.0 + dy[1];
    // f is a² + b² and g is a·b, so root is a² - b² and both singular values follow without a
    // decomposition. Offsets growing by 1 per pixel in x alone give j11 = 2, f = 5, g = 2, root =
    // 3, hence a = 2, b = 1 and a distortion of 2. The floor of 1e-12 caps a fully squeezed cell
    // at a million instead of dividing by zero.
    const double f = j11 * j11 + j12 * j12 + j21 * j21 + j22 * j22;
    const double g = std::abs(j11 * j22 - j12 * j21);
    const double root = std::sqrt(std::max(0.0, f * f - 4.0 * g * g));
    const double a = std::sqrt((f + root) / 2.0);
    const double b2 = std::max((f - root) / 2.0, 1e-12);
    return std::max(a, 1.0 / std::sqrt(b2));
}

float At(const cv::Mat& map, int x, int y) { return map.ptr<float>(y)[x]; }

bool Set(const cv::Mat& mask, int x, int y) { return !mask.empty() && mask.ptr<uint8_t>(y)[x] != 0; }

// The pixel helpers read through raw row pointers, so a wrong type or size has to be stopped here.
void CheckLayout(const cv::Mat& field, const cv::Mat& weight, const cv::Mat& generated, const cv::Mat& reference,
                 const cv::Mat& lipBand) {
    CV_Assert(field.type() == CV_32FC2);
    CV_Assert(weight.empty() || (weight.type() == CV_32FC1 && weight.size() == field.size()));
    CV_Assert(generated.empty() || (generated.type() == CV_32FC1 && generated.size() == field.size()));
    CV_Assert(reference.empty() || (reference.type() == CV_32FC2 && reference.size() == field.size()));
    CV_Assert(lipBand.empty() || (lipBand.type() == CV_8UC1 && lipBand.size() == field.size()));
}

}  // namespace

AutomaticMouthQuality InspectAutomaticMouthMap(const cv::Mat& field, const cv::Mat& weight, const cv::Mat& generated,
                                               const cv::Mat& reference, cv::Rect rect, const cv::Mat& lipBand) {
    CheckLayout(field, weight, generated, reference, lipBand);
    AutomaticMouthQuality quality;
    // The upper bounds are exclusive and end at cols - 1 and rows - 1, so the last cell's right
    // and lower corners are still on the grid.
    const int x0 = std::max(rect.x, 0), x1 = std::min(rect.x + rect.width, field.cols - 1);
    const int y0 = std::max(rect.y, 0), y1 = std::min(rect.y + rect.height, field.rows - 1);
    // Each row collects its own folds and samples; joined in row order they are what one pass
    // over the rows finds, in the same order.
    const int rows = std::max(y1 - y0, 0);
    std::vector<std::vector<cv::Point>> rowFolds(static_cast<size_t>(rows));
    std::vector<std::vector<double>> rowSamples(static_cast<size_t>(rows));
    ForRowBands(rows, 4, [&](int begin, int end) {
        for (int y = y0 + begin; y < y0 + end; ++y) {
            std::vector<cv::Point>& folds = rowFolds[static_cast<size_t>(y - y0)];
            std::vector<double>& samples = rowSamples[static_cast<size_t>(y - y0)];
            for (int x = x0; x < x1; ++x) {
                // A sum of 2 is a mean share of one half: two corners at 1 and two at 0 already
                // skip the cell.
                if (!generated.empty() && At(generated, x, y) + At(generated, x + 1, y) + At(generated, x, y + 1) +
                                                  At(generated, x + 1, y + 1) >=
                                              2.0f) {
                    continue;  // mostly generated already
                }
                const CellCorners f = Corners(field, x, y);
                const CellCorners r = Corners(reference, x, y);
                // Cells still equal to the reference are left out of both folds and samples, even
                // where the reference itself folds.
                if (Unmoved(f, r)) continue;
                const double smallest = SmallestCornerDeterminant(f);
                // A non-finite determinant is reported whatever the reference holds, unlike an
                // ordinary fold.
                if (!std::isfinite(smallest)) {
                    folds.emplace_back(x, y);
                    continue;
                }
                if (smallest <= kFoldDeterminant) {
                    // Folds that the reference already has are not counted.
                    if (SmallestCornerDeterminant(r) > kFoldDeterminant) folds.emplace_back(x, y);
                    continue;
                }
                if (weight.empty()) continue;
                const float lowestWeight =
                    std::min({At(weight, x, y), At(weight, x + 1, y), At(weight, x, y + 1), At(weight, x + 1, y + 1)});
                // The weight must hold at all four corners, but the lip band is looked up at the
                // top-left corner alone.
                if (lowestWeight >= 0.5f && (lipBand.empty() || Set(lipBand, x, y))) {
                    samples.push_back(Distortion(f));
                }
            }
        }
    });
    std::vector<double> samples;
    for (int row = 0; row < rows; ++row) {
        const std::vector<cv::Point>& folds = rowFolds[static_cast<size_t>(row)];
        const std::vector<double>& found = rowSamples[static_cast<size_t>(row)];
        quality.folds.insert(quality.folds.end(), folds.begin(), folds.end());
        samples.insert(samples.end(), found.begin(), found.end());
    }
    if (!samples.empty()) {
        // The rank rounds down: 100 samples give index 98, the second largest, so a single extreme
        // cell does not set the result. The guard above also keeps size() - 1 from wrapping around
        // at zero.
        const size_t rank = static_cast<size_t>(std::floor((samples.size() - 1) * 0.99));
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
        quality.distortion = static_cast<float>(samples[rank]);
    }
    return quality;
}

// `quality` must come from an inspection of this same field, because the first pass works from its
// folds without looking again.
bool RepairAutomaticMouthMap(cv::Mat& field, const cv::Mat& weight, cv::Mat& generated, const cv::Mat& reference,
                             cv::Rect rect, const cv::Mat& surface, const cv::Mat& pinned, const cv::Mat& protect,
                             const cv::Mat& lipBand, AutomaticMouthQuality& quality, int& handedCells,
                             const CancelCallback& cancel) {
    CheckLayout(field, weight, generated, reference, lipBand);
    for (const cv::Mat* mask : {&surface, &pinned, &protect}) {
        CV_Assert(mask->empty() || (mask->type() == CV_8UC1 && mask->size() == field.size()));
    }
    handedCells = 0;
    // Clipping first keeps the view taken from the field further down inside the image.
    rect &= cv::Rect(0, 0, field.cols, field.rows);
    cv::Mat nearGenerated;
    if (!generated.empty()) {
        // Computed once, before the passes, so cells handed over later do not count as neighbours
        // and the generated area cannot creep outward from fold to fold. The ellipse reaches two
        // pixels. Without a share the mask stays empty and every fold is relaxed.
        cv::Mat mostlyGenerated = generated >= 0.5f;
        cv::dilate(mostlyGenerated, nearGenerated, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
    }

    static constexpr int kRadius[] = {4, 8, 16, 32};
    for (int pass = 0; pass < 4; ++pass) {
        if (quality.folds.empty()) return true;
        const int r = kRadius[pass];
        cv::Mat repair(rect.size(), CV_8UC1, cv::Scalar(0));
        bool relax = false;
        for (const cv::Point& fold : quality.folds) {
            const int x = fold.x, y = fold.y;
            const bool cornersOnGrid = x >= 0 && y >= 0 && x + 1 < field.cols && y + 1 < field.rows;
            if (cornersOnGrid && !nearGenerated.empty() &&
                (Set(nearGenerated, x, y) || Set(nearGenerated, x + 1, y) || Set(nearGenerated, x, y + 1) ||
                 Set(nearGenerated, x + 1, y + 1))) {
                // With all four corners at 1 the next inspection skips this cell, which is what
                // takes it off the fold list.
                generated.at<float>(y, x) = 1.0f;
                generated.at<float>(y, x + 1) = 1.0f;
                generated.at<float>(y + 1, x) = 1.0f;
                generated.at<float>(y + 1, x + 1) = 1.0f;
                ++handedCells;
                continue;
            }
            relax = true;
            // Protected features are never repaired; the exact surfaces yield near the fold and the
            // pinned area yields from the second pass on.
            const int vFirst = std::max(y - r, rect.y + 3), vLast = std::min(y + r + 1, rect.y + rect.height - 4);
            const int uFirst = std::max(x - r, rect.x + 3), uLast = std::min(x + r + 1, rect.x + rect.width - 4);
            for (int v = vFirst; v <= vLast; ++v) {
                uint8_t* row = repair.ptr<uint8_t>(v - rect.y);
                for (int u = uFirst; u <= uLast; ++u) {
                    // The core is a square reaching 2, 4 and 6 pixels from the fold in the second
                    // to fourth pass. Only inside it may exact surfaces be changed, whereas pinned
                    // pixels yield over the whole radius.
                    const bool core = pass > 0 && std::max(std::abs(u - x), std::abs(v - y)) <= 2 * pass;
                    if (!Set(protect, u, v) && (core || !Set(surface, u, v)) && (pass > 0 || !Set(pinned, u, v))) {
                        row[u - rect.x] = 255;
                    }
                }
            }
        }
        if (relax) {
            std::vector<cv::Point> marked;
            cv::findNonZero(repair, marked);
            // When masks or margins leave nothing to relax, the pass changes no offsets and the
            // next, wider one tries again.
            if (!marked.empty()) {
                cv::Rect box = cv::boundingRect(marked);
                // One unmarked pixel is added around the marked ones so the patch also contains
                // the values they have to join.
                box = cv::Rect(box.x - 1, box.y - 1, box.width + 2, box.height + 2) &
                      cv::Rect(0, 0, rect.width, rect.height);
                cv::Mat patch = field(box + rect.tl());  // a view: relaxed in place
                // On this exit `quality` still describes the field before this pass, while shares
                // already handed over in it stay raised.
                if (!RelaxHarmonic(patch, repair(box), 800, 1.85, cancel)) return false;
            }
        }
        // The whole rectangle is inspected again, since relaxing one place can also change cells
        // beside the folds.
        quality = InspectAutomaticMouthMap(field, weight, generated, reference, rect, lipBand);
    }
    return quality.folds.empty();
}

// Without a lip band nothing shows that the folds keep clear of the lips, so any fold is refused.
bool ResidualFoldsAcceptable(const AutomaticMouthQuality& quality, const cv::Mat& lipBand) {
    if (quality.folds.empty()) return true;
    if (quality.folds.size() > 8 || lipBand.empty()) return false;
    for (const cv::Point& fold : quality.folds) {
        for (const cv::Point& corner : {fold, fold + cv::Point(1, 0), fold + cv::Point(0, 1), fold + cv::Point(1, 1)}) {
            // The bounds are tested before Set, which does not check them; corners off the mask
            // are ignored.
            if (corner.x >= 0 && corner.y >= 0 && corner.x < lipBand.cols && corner.y < lipBand.rows &&
                Set(lipBand, corner.x, corner.y)) {
                return false;
            }
        }
    }
    return true;
}

// An empty list still creates the map and returns 0.
int HandFoldsToGenerated(const std::vector<cv::Point>& folds, cv::Mat& generated) {
    if (generated.empty()) generated = cv::Mat(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    CV_Assert(generated.type() == CV_32FC1);
    // New folds are spread in a map of their own, so the existing share is not dilated or blurred
    // again, and the maximum can only raise it.
    cv::Mat handed(generated.size(), CV_32FC1, cv::Scalar(0.0f));
    for (const cv::Point& fold : folds) {
        for (const cv::Point& corner : {fold, fold + cv::Point(1, 0), fold + cv::Point(0, 1), fold + cv::Point(1, 1)}) {
            if (corner.x >= 0 && corner.y >= 0 && corner.x < handed.cols && corner.y < handed.rows) {
                handed.at<float>(corner) = 1.0f;
            }
        }
    }
    SpreadHandedShare(handed);
    cv::max(generated, handed, generated);
    return static_cast<int>(folds.size());
}

void SpreadHandedShare(cv::Mat& share) {
    // Three pixels of reach turn the 2 x 2 corners of one fold into a patch 8 pixels across.
    cv::dilate(share, share, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    cv::Mat feathered;
    cv::GaussianBlur(share, feathered, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
    // Blurring alone would pull the patch's rim below 1; the maximum keeps the patch at full share
    // and adds the falloff outside it.
    cv::max(share, feathered, share);
}

}  // namespace velmora::feature_geometry
