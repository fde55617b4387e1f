/*
 * Builds the map from one 512 crop to another and carries points, offsets, flows and decode images
 * through it. The map runs from requesting pixel to own pixel, so images are warped with it
 * directly, while points and displacements need its inverse. Displacements use the inverse of the
 * linear part alone, since a shift of the crop does not change a difference between two points.
 * The carrying functions for offsets, flows and decodes refuse maps that are not affine or are
 * degenerate before they invert anything.
 */
#include "motion/CropToCropMaps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include <opencv2/imgproc.hpp>

#include "image/Resample.h"

namespace velmora {
namespace {

constexpr int kCropSide = 512;
constexpr int kGridSide = 64;
// Cell k spans crop pixels 8k to 8k + 7, so its centre lies at 8k + 3.5; cell 2 covers 16 to 23
// with centre 19.5.
constexpr double kCellSize = 8.0;
constexpr double kCellCentre = 3.5;  // crop coordinate of the centre of cell 0
constexpr double kAffineTolerance = 1e-12;
constexpr double kIdentityTolerance = 1e-9;
// The determinant is the map's area scale, so a uniform scale of 0.001 or less is refused.
constexpr double kSmallestDeterminant = 1e-6;

constexpr const char* kInvalidMap = "Invalid crop-to-crop map";
constexpr const char* kDegenerateMap = "Degenerate crop-to-crop map";

// Finiteness is tested on all nine elements first, because the last-row comparisons say nothing
// about the other six.
bool IsAffine(const std::array<double, 9>& m) {
    for (const double v : m) {
        if (!std::isfinite(v)) return false;
    }
    return std::abs(m[6]) < kAffineTolerance && std::abs(m[7]) < kAffineTolerance &&
           std::abs(m[8] - 1.0) < kAffineTolerance;
}

double Determinant(const CropMap& m) { return m[0] * m[4] - m[1] * m[3]; }

bool IsDegenerate(const CropMap& m) {
    const double det = Determinant(m);
    // The negated comparison also refuses a NaN determinant. A negative one, from a mirroring map,
    // counts as degenerate as well.
    return !(std::isfinite(det) && det > kSmallestDeterminant);
}

// A^-1 of the map's linear part: (i00, i01, i10, i11).
std::array<double, 4> InverseLinear(const CropMap& m) {
    // Divides by the determinant, so callers must have ruled out a degenerate map.
    const double det = Determinant(m);
    return {m[4] / det, -m[1] / det, -m[3] / det, m[0] / det};
}

bool ValidImage(const cv::Mat& image, int type, int side) {
    if (image.empty() || image.dims != 2 || image.type() != type || image.rows != side || image.cols != side) {
        return false;
    }
    return cv::checkRange(image);
}

cv::Matx33d ToMatx(const CropMap& m) { return cv::Matx33d(m.data()); }

// Accepts positions from -0.5 to 511.5, the outer edges of the first and last pixels when centres
// lie at integers. A zero w gives infinity or NaN, which the finiteness test rejects.
bool MapsIntoCrop(const CropMap& m, double x, double y) {
    const double w = m[6] * x + m[7] * y + m[8];
    const double mx = (m[0] * x + m[1] * y + m[2]) / w;
    const double my = (m[3] * x + m[4] * y + m[5]) / w;
    return std::isfinite(mx) && std::isfinite(my) && mx >= -0.5 && mx <= kCropSide - 0.5 && my >= -0.5 &&
           my <= kCropSide - 0.5;
}

// The probe window reaches 8 px either side of the cell centre, clipped to the crop: cell 0 gives
// 0 to 11.5, cell 1 gives 3.5 to 19.5 and cell 63 gives 499.5 to 511.
double WindowLow(int k) { return std::max(kCellSize * k + kCellCentre - kCellSize, 0.0); }
double WindowHigh(int k) { return std::min(kCellSize * k + kCellCentre + kCellSize, kCropSide - 1.0); }

// A cell is covered when the four corners of its probe window land inside the own crop.
bool CellCovered(const CropMap& m, int row, int column) {
    // Corners are enough for an affine map: it turns the window into a parallelogram, and the crop
    // is convex, so the inside lands within the crop when the corners do.
    const double x0 = WindowLow(column), x1 = WindowHigh(column);
    const double y0 = WindowLow(row), y1 = WindowHigh(row);
    return MapsIntoCrop(m, x0, y0) && MapsIntoCrop(m, x1, y0) && MapsIntoCrop(m, x0, y1) && MapsIntoCrop(m, x1, y1);
}

// Expects images and a map the caller has already validated. Everything is built in a local bundle
// and moved out at the end, so a failed step leaves the caller's output as it was.
Status RemapDecode(const CropDecodeImages& own, const CropMap& map, CropDecodeImages& requesting) {
    CropDecodeImages result;
    ResampleOptions options;
    options.shape = kDecodedCubicShape;
    options.border = ResampleBorder::Replicate;
    options.clamp = ResampleClamp::UnitRange;
    options.prefilterSigma = 0.0;
    // The map already leads from destination pixel to source pixel, so it is passed without being
    // inverted.
    options.inverseMap = true;
    const cv::Size cropSize(kCropSide, kCropSide);
    Status status = ResamplePerspective(own.neutralRgb, map, cropSize, options, result.neutralRgb);
    if (!status.ok()) return status;
    status = ResamplePerspective(own.editedRgb, map, cropSize, options, result.editedRgb);
    if (!status.ok()) return status;
    result.ownNeutralRgb = own.neutralRgb;
    result.ownEditedRgb = own.editedRgb;
    result.requestingToOwn = map;

    // The occlusion grid is warped in grid coordinates: S takes grid cells to crop pixels.
    const cv::Matx33d s(kCellSize, 0, kCellCentre, 0, kCellSize, kCellCentre, 0, 0, 1);
    const cv::Matx33d sInverse(1.0 / kCellSize, 0, -kCellCentre / kCellSize, 0, 1.0 / kCellSize,
                               -kCellCentre / kCellSize, 0, 0, 1);
    // Read right to left: cell to requesting pixel, to own pixel, to own cell. A pure shift of 16
    // px becomes a shift of 2 cells.
    const cv::Matx33d grid = sInverse * ToMatx(map) * s;
    cv::warpPerspective(own.occlusion, result.occlusion, cv::Mat(grid), cv::Size(kGridSide, kGridSide),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
    for (int r = 0; r < kGridSide; ++r) {
        float* row = result.occlusion.ptr<float>(r);
        for (int c = 0; c < kGridSide; ++c) {
            // Interpolation leaves partial values near the border, so cells the own crop does not
            // cover are set to exactly 0, by the same test that OwnCropCoverage counts with.
            if (!CellCovered(map, r, c)) row[c] = 0.0f;
        }
    }

    if (own.alignment) {
        NeutralAlignmentResult converted;
        status = OwnCropAlignmentInRequestingCrop(map, *own.alignment, converted);
        if (!status.ok()) return status;
        result.alignment = converted;
    }

    if (!ValidImage(result.neutralRgb, CV_32FC3, kCropSide) || !ValidImage(result.editedRgb, CV_32FC3, kCropSide) ||
        !ValidImage(result.occlusion, CV_32FC1, kGridSide)) {
        return Status(StatusCode::Internal, "Nonfinite own-crop remap");
    }
    requesting = std::move(result);
    return Status::Success();
}

}  // namespace

// Chains requesting crop to image to own crop. With equal scales, a requesting crop starting at
// image x 100 and an own crop starting at 90, pixel 0 goes to image 100 and then to own pixel 10.
Status RequestingToOwnCropMap(const CropTransform& requesting, const CropTransform& own, CropMap& map) {
    map.fill(0.0);
    if (requesting.size != kCropSide || own.size != kCropSide || !IsAffine(requesting.cropToImage) ||
        !IsAffine(own.imageToCrop)) {
        return Status(StatusCode::InvalidArgument, "Invalid crop transforms for an own-crop reference");
    }
    const std::array<double, 9>& a = own.imageToCrop;
    const std::array<double, 9>& b = requesting.cropToImage;
    CropMap product{};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            product[static_cast<size_t>(3 * r + c)] =
                a[static_cast<size_t>(3 * r)] * b[static_cast<size_t>(c)] +
                a[static_cast<size_t>(3 * r + 1)] * b[static_cast<size_t>(3 + c)] +
                a[static_cast<size_t>(3 * r + 2)] * b[static_cast<size_t>(6 + c)];
        }
    }
    // The last row is written exactly, so residues the affine tolerance let through do not reach
    // the product.
    product[6] = 0.0;
    product[7] = 0.0;
    product[8] = 1.0;
    if (IsDegenerate(product)) return Status(StatusCode::InvalidArgument, kDegenerateMap);
    map = product;
    return Status::Success();
}

bool IsIdentityCropMap(const CropMap& map) {
    static constexpr CropMap kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (size_t i = 0; i < map.size(); ++i) {
        // Written as a negated comparison so that a NaN element makes the map differ from the
        // identity.
        if (!(std::abs(map[i] - kIdentity[i]) <= kIdentityTolerance)) return false;
    }
    return true;
}

Point2d OwnCropPointInRequestingCrop(const CropMap& map, const Point2d& ownPoint) {
    cv::Matx33d inverse;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // cv::invert returns 0 for a singular matrix. There is no affine check here, which is why the
    // result is still divided by w.
    if (cv::invert(ToMatx(map), inverse, cv::DECOMP_LU) == 0.0) return {nan, nan};
    const double x = ownPoint.x;
    const double y = ownPoint.y;
    const double w = inverse(2, 0) * x + inverse(2, 1) * y + inverse(2, 2);
    return {(inverse(0, 0) * x + inverse(0, 1) * y + inverse(0, 2)) / w,
            (inverse(1, 0) * x + inverse(1, 1) * y + inverse(1, 2)) / w};
}

Status OwnCropAlignmentInRequestingCrop(const CropMap& map, const NeutralAlignmentResult& own,
                                        NeutralAlignmentResult& requesting) {
    // The offsets are read before the copy and used after it, so the result does not depend on
    // whether both arguments are one object.
    const double dx = own.dx;
    const double dy = own.dy;
    requesting = own;
    if (!IsAffine(map)) return Status(StatusCode::InvalidArgument, kInvalidMap);
    if (IsDegenerate(map)) return Status(StatusCode::InvalidArgument, kDegenerateMap);
    const std::array<double, 4> inv = InverseLinear(map);
    // With a map that scales by 2, an own-crop offset of 4 px becomes 2 px in the requesting crop.
    requesting.dx = inv[0] * dx + inv[1] * dy;
    requesting.dy = inv[2] * dx + inv[3] * dy;
    return Status::Success();
}

Status RemapOwnCropFlow(const cv::Mat& ownFlow, const CropMap& map, cv::Mat& requestingFlow) {
    if (ownFlow.empty() || ownFlow.dims != 2 || ownFlow.type() != CV_32FC2 || ownFlow.rows != kCropSide ||
        ownFlow.cols != kCropSide) {
        return Status(StatusCode::InvalidArgument, "Invalid own-crop flow");
    }
    if (!IsAffine(map)) return Status(StatusCode::InvalidArgument, kInvalidMap);
    if (IsIdentityCropMap(map)) {
        requestingFlow = ownFlow;
        return Status::Success();
    }
    if (IsDegenerate(map)) return Status(StatusCode::InvalidArgument, kDegenerateMap);
    try {
        cv::Mat warped;
        cv::warpPerspective(ownFlow, warped, cv::Mat(ToMatx(map)), cv::Size(kCropSide, kCropSide),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        // A displacement measured in own-crop pixels becomes one in requesting-crop pixels.
        const std::array<double, 4> inv = InverseLinear(map);
        const float i00 = static_cast<float>(inv[0]);
        const float i01 = static_cast<float>(inv[1]);
        const float i10 = static_cast<float>(inv[2]);
        const float i11 = static_cast<float>(inv[3]);
        bool finite = true;
        for (int y = 0; y < kCropSide; ++y) {
            cv::Vec2f* row = warped.ptr<cv::Vec2f>(y);
            for (int x = 0; x < kCropSide; ++x) {
                // Both components are read before either is written, since each output mixes the
                // two.
                const float vx = row[x][0];
                const float vy = row[x][1];
                row[x][0] = i00 * vx + i01 * vy;
                row[x][1] = i10 * vx + i11 * vy;
                finite = finite && std::isfinite(row[x][0]) && std::isfinite(row[x][1]);
            }
        }
        if (!finite) return Status(StatusCode::Internal, "Nonfinite own-crop flow");
        // Assigned only after the whole field proved finite, which keeps the caller's output
        // intact on failure.
        requestingFlow = warped;
        return Status::Success();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Own-crop flow allocation failed");
    }
}

// The identity gives 1. A map that adds 256 px to x covers columns 0 to 30, because column 31's
// window ends at 259.5 and lands at 515.5, beyond 511.5; the result is 31/64, about 0.48.
double OwnCropCoverage(const CropMap& map) {
    if (!IsAffine(map)) return 0.0;
    int covered = 0;
    for (int r = 0; r < kGridSide; ++r) {
        for (int c = 0; c < kGridSide; ++c) {
            if (CellCovered(map, r, c)) ++covered;
        }
    }
    return covered / static_cast<double>(kGridSide * kGridSide);
}

Status RemapOwnCropDecode(const CropDecodeImages& own, const CropMap& map, CropDecodeImages& requesting) {
    if (&own == &requesting) {
        // Remapping a bundle onto itself: keep the input alive (shared headers) past the reset.
        const CropDecodeImages input = own;
        // The copy is a different object from the output, so this recurses only once.
        return RemapOwnCropDecode(input, map, requesting);
    }
    // Cleared before the checks, so each refusal below returns an empty bundle.
    requesting = CropDecodeImages{};
    if (!ValidImage(own.neutralRgb, CV_32FC3, kCropSide) || !ValidImage(own.editedRgb, CV_32FC3, kCropSide) ||
        !ValidImage(own.occlusion, CV_32FC1, kGridSide)) {
        return Status(StatusCode::InvalidArgument, "Invalid own-crop decode");
    }
    if (!IsAffine(map)) return Status(StatusCode::InvalidArgument, kInvalidMap);
    if (IsDegenerate(map)) return Status(StatusCode::InvalidArgument, kDegenerateMap);
    if (IsIdentityCropMap(map)) {
        // Copies the bundle as it stands: the own-crop images and requestingToOwn are not filled
        // in on this path and keep whatever the input held.
        requesting = own;
        return Status::Success();
    }
    try {
        return RemapDecode(own, map, requesting);
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Own-crop remap allocation failed");
    }
}

}  // namespace velmora
