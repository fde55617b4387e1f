#include "image/DecodedFaceWarpInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "image/PasteBackViewsInternal.h"
#include "image/Resample.h"

namespace velmora {
namespace {

constexpr int kMaskSide = 512;
// Frame-edge carries of fewer pixels run on the calling thread.
constexpr int64_t kSerialCarryPixels = 65536;

std::vector<float> BuildPasteBackMask() {
    std::vector<float> mask(static_cast<size_t>(kMaskSide) * kMaskSide);
    auto d = [](int k) { return static_cast<double>(std::max({16 - k, k - 496, 0})); };
    for (int i = 0; i < kMaskSide; ++i) {
        for (int j = 0; j < kMaskSide; ++j) {
            const double v = std::floor((16.0 - std::hypot(d(j), d(i))) * 255.0 * 0.0625);
            mask[static_cast<size_t>(i) * kMaskSide + j] = static_cast<float>(std::clamp(v, 0.0, 255.0) / 255.0);
        }
    }
    return mask;
}

cv::Mat Wrap(const float* data, int width, int height, int64_t stride) {
    return cv::Mat(height, width, CV_32FC3, const_cast<float*>(data), static_cast<size_t>(stride) * sizeof(float));
}

bool RegistrationValid(const std::array<double, 2>& r) {
    return std::isfinite(r[0]) && std::isfinite(r[1]) && std::fabs(r[0]) <= 3.0 && std::fabs(r[1]) <= 3.0;
}

std::array<double, 9> Multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    return r;
}

Status CarryTransformError() {
    return Status::Error(StatusCode::InvalidArgument, "Invalid frame-edge carry transform.");
}

}  // namespace

const std::vector<float>& LivePortraitPasteBackMask512() {
    static const std::vector<float> mask = BuildPasteBackMask();
    return mask;
}

DecodedWarpFilter SelectDecodedWarpFilter(bool interactivePreview, bool uhdDetail, int n, double extent) noexcept {
    if (!interactivePreview && !uhdDetail && n > 0 && extent > 0.0 && extent <= std::numeric_limits<double>::max()) {
        return DecodedWarpFilter::AdaptiveCubic;
    }
    return DecodedWarpFilter::Bilinear;
}

Status WarpDecodedFaceRoi(const FloatImageView& decoded, const std::array<double, 9>& matrix,
                          const std::array<double, 2>& registration, DecodedWarpFilter filter,
                          const MutableFloatImageView& output) {
    const ViewLayout in = LayoutOf(decoded);
    const ViewLayout out = LayoutOf(output);
    const bool layout = decoded.data != nullptr && decoded.channels == 3 && decoded.width == decoded.height &&
                        decoded.rowStride > 0 && ValidViewLayout(in) && output.data != nullptr &&
                        output.channels == 3 && output.rowStride > 0 && ValidViewLayout(out) &&
                        DisjointStorage(in, out);
    if (!layout) return Status::Error(StatusCode::InvalidLayout, "Invalid decoded face warp layout.");
    if (!ValidProjectiveMatrix(matrix) || !RegistrationValid(registration) || static_cast<uint32_t>(filter) >= 2u) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid decoded face warp or registration.");
    }
    try {
        const cv::Mat source = Wrap(decoded.data, decoded.width, decoded.height, decoded.rowStride);
        cv::Mat target = Wrap(output.data, output.width, output.height, output.rowStride);
        const double n = decoded.width;
        const std::array<double, 9> shift{1, 0, registration[0] * n / 512.0, 0, 1, registration[1] * n / 512.0, 0,
                                          0, 1};
        const std::array<double, 9> M = Multiply(matrix, shift);
        const bool replicate = registration[0] != 0.0 || registration[1] != 0.0;
        if (filter == DecodedWarpFilter::Bilinear) {
            const cv::Mat m(3, 3, CV_64F, const_cast<double*>(M.data()));
            cv::warpPerspective(source, target, m, target.size(), cv::INTER_LINEAR,
                                replicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar::all(0));
            return Status::Success();
        }
        const double magnification = LocalMagnification(M, {n / 2.0, n / 2.0});
        ResampleOptions options;
        options.shape = ContinuousCubicShape(magnification);
        options.border = replicate ? ResampleBorder::Replicate : ResampleBorder::Constant;
        options.clamp = ResampleClamp::UnitRange;
        options.prefilterSigma = magnification > 0.0 ? ReductionPrefilterSigma(1.0 / magnification) : 0.0;
        options.inverseMap = false;
        // Sampled straight into the ROI; the views were checked not to overlap.
        return ResamplePerspectiveInto(source, M, options, target);
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Decoded face warp failed: ") + error.what());
    }
}

Status CarryFaceAcrossFrameEdges(const FloatImageView& plate, HostEncoding encoding, const CropTransform& transform,
                                 const std::array<double, 2>& registration, int roiX, int roiY,
                                 const MutableFloatImageView& output, double margin) {
    const ViewLayout plateLayout = LayoutOf(plate);
    const ViewLayout outputLayout = LayoutOf(output);
    if (!ValidViewLayout(plateLayout) || (plate.channels != 3 && plate.channels != 4) ||
        !ValidViewLayout(outputLayout) || output.channels != 3 || roiX < 0 || roiY < 0 ||
        static_cast<int64_t>(roiX) + output.width > plate.width ||
        static_cast<int64_t>(roiY) + output.height > plate.height || !DisjointStorage(plateLayout, outputLayout)) {
        return Status::Error(StatusCode::InvalidLayout, "Invalid frame-edge carry layout.");
    }
    const int S = transform.size;
    if (!ValidProjectiveMatrix(transform.cropToImage) || !std::isfinite(registration[0]) ||
        !std::isfinite(registration[1]) || S <= 0 || !ValidHostEncoding(encoding) || !std::isfinite(margin) ||
        margin < 0.0) {
        return CarryTransformError();
    }
    const std::array<double, 9>& m = transform.cropToImage;
    double bmin[2] = {HUGE_VAL, HUGE_VAL};
    double bmax[2] = {-HUGE_VAL, -HUGE_VAL};
    const double corners[4][2] = {{0.0, 0.0},
                                  {static_cast<double>(S), 0.0},
                                  {static_cast<double>(S), static_cast<double>(S)},
                                  {0.0, static_cast<double>(S)}};
    for (const auto& corner : corners) {
        Point2d p;
        if (!MapPoint(m, corner[0], corner[1], p)) return CarryTransformError();
        bmin[0] = std::min(bmin[0], p.x);
        bmin[1] = std::min(bmin[1], p.y);
        bmax[0] = std::max(bmax[0], p.x);
        bmax[1] = std::max(bmax[1], p.y);
    }
    const double plateSize[2] = {static_cast<double>(plate.width), static_cast<double>(plate.height)};
    if (bmin[0] >= 0.0 && bmin[1] >= 0.0 && bmax[0] <= plateSize[0] - 1.0 && bmax[1] <= plateSize[1] - 1.0) {
        return Status::Success();
    }

    const double h = S / 2.0;
    Point2d centre, shifted, stepX, stepY;
    if (!MapPoint(m, h, h, centre) || !MapPoint(m, h + registration[0], h + registration[1], shifted) ||
        !MapPoint(m, h + 1.0, h, stepX) || !MapPoint(m, h, h + 1.0, stepY)) {
        return CarryTransformError();
    }
    const double d[2] = {shifted.x - centre.x, shifted.y - centre.y};
    const double ax = stepX.x - centre.x, ay = stepX.y - centre.y;
    const double bx = stepY.x - centre.x, by = stepY.y - centre.y;
    const double scale = std::sqrt(std::fabs(ax * by - ay * bx));
    const double marginPixels = margin * scale;

    const double roiStart[2] = {static_cast<double>(roiX), static_cast<double>(roiY)};
    const double roiSize[2] = {static_cast<double>(output.width), static_cast<double>(output.height)};
    double lo[2];
    double hi[2];
    for (int axis = 0; axis < 2; ++axis) {
        lo[axis] = std::max(roiStart[axis], bmin[axis] < 0.0 ? std::ceil(d[axis] + marginPixels) : 0.0);
        hi[axis] =
            std::min(roiStart[axis] + roiSize[axis] - 1.0,
                     bmax[axis] > plateSize[axis] - 1.0 ? std::floor(d[axis] + plateSize[axis] - 1.0 - marginPixels)
                                                        : plateSize[axis] - 1.0);
        if (!(lo[axis] <= hi[axis])) return Status::Success();
    }
    // Both bounds now lie inside the ROI.
    const int loX = static_cast<int>(lo[0]), hiX = static_cast<int>(hi[0]);
    const int loY = static_cast<int>(lo[1]), hiY = static_cast<int>(hi[1]);

    auto outputPixel = [&](int frameX, int frameY) {
        return output.data + static_cast<int64_t>(frameY - roiY) * output.rowStride +
               static_cast<int64_t>(frameX - roiX) * 3;
    };
    auto carry = [&](int y, int x0, int x1) {
        const int qy = std::clamp(y, loY, hiY);
        for (int x = x0; x < x1; ++x) {
            const int qx = std::clamp(x, loX, hiX);
            float V[3];
            float R[3];
            ReadSrgb(plate, x, y, encoding, V);
            ReadSrgb(plate, qx, qy, encoding, R);
            const float* edited = outputPixel(qx, qy);
            float* target = outputPixel(x, y);
            for (int k = 0; k < 3; ++k) {
                const float W = edited[k] - R[k] + V[k];
                target[k] = std::isfinite(W) ? std::clamp(W, std::min(V[k], 0.0f), std::max(V[k], 1.0f)) : V[k];
            }
        }
    };
    // Pixels outside the kept box only read pixels inside it, so rows are independent. Inside the
    // box's rows only the two flanks change.
    auto rows = [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            if (y >= loY && y <= hiY) {
                carry(y, roiX, loX);
                carry(y, hiX + 1, roiX + output.width);
            } else {
                carry(y, roiX, roiX + output.width);
            }
        }
    };
    const int64_t keptPixels = static_cast<int64_t>(hiX - loX + 1) * (hiY - loY + 1);
    const int64_t carriedPixels = static_cast<int64_t>(output.width) * output.height - keptPixels;
    constexpr int kCarryBandRows = 64;
    if (carriedPixels < kSerialCarryPixels || output.height < 2 * kCarryBandRows) {
        rows(roiY, roiY + output.height);
    } else {
        const int bands = (output.height + kCarryBandRows - 1) / kCarryBandRows;
        try {
            cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
                for (int band = range.start; band < range.end; ++band) {
                    const int top = roiY + band * kCarryBandRows;
                    rows(top, std::min(top + kCarryBandRows, roiY + output.height));
                }
            });
        } catch (const std::exception& error) {
            return Status::Error(StatusCode::Internal, std::string("Frame-edge carry failed: ") + error.what());
        }
    }
    return Status::Success();
}

}  // namespace velmora
