/*
 * Adds model-generated detail to a 512 x 512 decoded face in two stages. The first runs the model
 * on tiles near nonzero coverage, keeps only the fine part of its change, and stores the
 * difference from a plain cubic upscale as a 2048-space residual with a byte map of the enhanced
 * tiles. The second samples that residual at the requested output size and offset and writes an
 * RGB change weighted by coverage. It can run again for another geometry without the model. Caller
 * outputs are replaced only on success; a failed or cancelled call leaves them as they were.
 */
#include "inference/internal/GeneratedFeatureEnhancement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"
#include "core/RenderScratchPeaks.h"
#include "detail/UhdSamplingKernels.h"
#include "inference/GeneratedFeatureEnhancementInternal.h"

namespace velmora {

namespace {

constexpr int kFaceSide = kGeneratedFeatureCoverageDimension;  // 512
constexpr int kSpace = kGeneratedFeatureModelSpace;            // 2048
constexpr int kTileSide = 112;
constexpr int kContextBefore = 40;
// The padded face is 40 + 512 + 88 = 640 pixels wide, so a model crop starting at the last tile
// offset, 448, has 192 pixels to read before it would leave the image. Both context sizes, the
// tile side and the model's input side depend on each other.
constexpr int kContextAfter = 88;
// A 9 x 9 square widens the coverage by 4 pixels on every side. At the smallest output size the
// filter radius is 2, and the window used for a covered pixel p then reaches from p - 1 to p + 2,
// within that margin.
constexpr int kDilationSide = 9;
// Where a tile's own pixels start in the model output: the context before it, four times.
constexpr int kOutputTileOrigin = 4 * kContextBefore;
// The tiles do not overlap and together span the face; the last row and column are cut to 512 -
// 448 = 64 pixels.
constexpr std::array<int, 5> kTileOffsets{0, 112, 224, 336, 448};

Status InvalidInputs() {
    return Status::Error(StatusCode::InvalidArgument, "Invalid generated feature enhancement inputs.");
}
Status CoverageOutOfRange() {
    return Status::Error(StatusCode::InvalidArgument, "Generated feature coverage is out of range.");
}
Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Generated feature enhancement cancelled."); }

// checkRange without limits rejects NaN and infinity, which the later minimum and maximum
// comparisons could let through.
bool IsImage(const cv::Mat& image, int type) {
    return image.rows == kFaceSide && image.cols == kFaceSide && image.type() == type && cv::checkRange(image);
}

// The size range keeps the 2048 / outputSize scale between 1 and 4, so composition never has to
// enlarge the residual.
bool GeometryValid(int outputSize, Point2d offset) {
    return std::isfinite(offset.x) && std::isfinite(offset.y) && outputSize >= kFaceSide && outputSize <= kSpace;
}

void ClampUnit(cv::Mat& image) {
    cv::min(image, 1.0, image);
    cv::max(image, 0.0, image);
}

// The model output reduced to the bicubic upscale of its input plus the part of the model's change
// finer than the upscale factor, clamped to [0, 1].
cv::Mat HighPassed(const cv::Mat& input, const cv::Mat& output) {
    cv::Mat base;
    if (input.size() == output.size()) {
        base = input;
    } else {
        cv::resize(input, base, output.size(), 0.0, 0.0, cv::INTER_CUBIC);
    }
    const cv::Mat residual = output - base;
    // For a fourfold upscale sigma is 4 and the kernel side is 2 x 16 + 1 = 33, which covers four
    // sigmas each way.
    const double sigma = static_cast<double>(output.rows) / static_cast<double>(input.rows);
    const int side = 2 * static_cast<int>(std::ceil(4.0 * sigma)) + 1;
    cv::Mat blurred;
    cv::GaussianBlur(residual, blurred, cv::Size(side, side), sigma, sigma, cv::BORDER_REFLECT_101);
    // With output = base + residual, this equals base + (residual - blurred): slow shifts of
    // colour or brightness made by the model drop out and its fine detail stays.
    cv::Mat corrected = output - blurred;
    ClampUnit(corrected);
    return corrected;
}

// Row-major 512 x 512 bytes.
bool TileCoverageSet(const std::vector<uint8_t>& coverage, int row, int column) {
    return coverage[static_cast<std::size_t>(row) * kFaceSide + static_cast<std::size_t>(column)] != 0;
}

}  // namespace

namespace generated_feature_detail {

cv::Mat FilterFootprint(const std::vector<float>& residual, const cv::Rect& region, double scale, int& radius) {
    const double f = std::max(scale, 1.0);
    const int r = static_cast<int>(std::ceil((f - 1.0) / 2.0));
    radius = r;
    // The residual is only read through the view.
    cv::Mat view(region.height, region.width, CV_32FC3, const_cast<float*>(residual.data()));
    // Without filtering, the returned matrix points into `residual`, so that vector must outlive
    // it and keep its storage.
    if (r == 0) return view;
    cv::Mat kernel(1, 2 * r + 1, CV_32F);
    for (int k = -r; k <= r; ++k) {
        // Each tap is the length of its pixel that lies inside a box of width f centred on 0. For
        // f = 4 and r = 2 the lengths are 0.5, 1, 1, 1, 0.5, giving weights 0.125, 0.25, 0.25,
        // 0.25, 0.125, which sum to 1.
        const double overlap = std::min(k + 0.5, f / 2.0) - std::max(k - 0.5, -f / 2.0);
        kernel.at<float>(0, k + r) = static_cast<float>(std::max(overlap, 0.0) / f);
    }
    cv::Mat filtered;
    cv::sepFilter2D(view, filtered, CV_32F, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    return filtered;
}

}  // namespace generated_feature_detail

Status GenerateFeatureModelResult(int mode, const cv::Mat& decodedFace, const cv::Mat& coverage,
                                  const GeneratedFeatureModel& model, GeneratedFeatureModelResult& result,
                                  const CancelCallback& cancel) {
    // Mode 0 succeeds with an empty result before the images or the model are examined.
    if (mode == 0) {
        result = GeneratedFeatureModelResult{};
        return Status::Success();
    }
    if (mode != 1 || !model || !IsImage(decodedFace, CV_32FC3) || !IsImage(coverage, CV_32FC1)) {
        return InvalidInputs();
    }
    double minimum = 0.0;
    double maximum = 0.0;
    cv::minMaxLoc(coverage, &minimum, &maximum);
    if (minimum < 0.0 || maximum > 1.0) return CoverageOutOfRange();
    // With no coverage anywhere the model is not called; the empty result later composes to an
    // empty delta.
    if (maximum == 0.0) {
        result = GeneratedFeatureModelResult{};
        return Status::Success();
    }
    if (CancelRequested(cancel)) return Cancelled();

    // The default border of a dilation never wins the maximum.
    cv::Mat dilated;
    cv::dilate(coverage, dilated, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kDilationSide, kDilationSide)));

    std::vector<cv::Rect> tiles;
    cv::Rect united;
    for (int y : kTileOffsets) {
        for (int x : kTileOffsets) {
            const cv::Rect tile(x, y, std::min(kTileSide, kFaceSide - x), std::min(kTileSide, kFaceSide - y));
            if (cv::countNonZero(dilated(tile)) == 0) continue;
            // The union is a bounding box, so it can enclose tiles that were not selected. Those
            // stay zero on the canvas and unmarked in the coverage bytes.
            united = tiles.empty() ? tile : (united | tile);
            tiles.push_back(tile);
        }
    }

    cv::Mat canvas = cv::Mat::zeros(std::max(1, 4 * united.height), std::max(1, 4 * united.width), CV_32FC3);
    std::vector<uint8_t> tileCoverage(static_cast<std::size_t>(kFaceSide) * kFaceSide, 0);
    // The matrix shares the vector's storage: marking a tile through it fills the bytes that are
    // later moved into the result.
    cv::Mat tileCoverageView(kFaceSide, kFaceSide, CV_8UC1, tileCoverage.data());

    cv::Mat padded;
    // Mirrored borders give edge tiles the same amount of context as inner ones.
    cv::copyMakeBorder(decodedFace, padded, kContextBefore, kContextAfter, kContextBefore, kContextAfter,
                       cv::BORDER_REFLECT_101);

    for (const cv::Rect& tile : tiles) {
        if (CancelRequested(cancel)) return Cancelled();
        // Padding shifted the face by 40 pixels, so a crop at the tile's unpadded position begins
        // 40 pixels before the tile. The clone gives the model tightly packed rows, separate from
        // the padded image.
        const cv::Mat input =
            padded(cv::Rect(tile.x, tile.y, kGeneratedFeatureModelInputSide, kGeneratedFeatureModelInputSide)).clone();
        cv::Mat output;
        Status status = model(input, output);
        if (!status.ok()) return status;
        // The exact size matters because the copy below takes a fixed rectangle from the output; a
        // non-finite value would spread through the blur.
        if (output.rows != kGeneratedFeatureModelOutputSide || output.cols != kGeneratedFeatureModelOutputSide ||
            output.type() != CV_32FC3 || !cv::checkRange(output)) {
            return Status::Error(StatusCode::InvalidArgument, "Malformed Real-ESRGAN output.");
        }
        const cv::Mat corrected = HighPassed(input, output);
        // Only the tile's own pixels are kept and the context is dropped. A full tile takes 448 x
        // 448 pixels starting at (160, 160), a corner tile of 64 x 64 takes 256 x 256.
        corrected(cv::Rect(kOutputTileOrigin, kOutputTileOrigin, 4 * tile.width, 4 * tile.height))
            .copyTo(
                canvas(cv::Rect(4 * (tile.x - united.x), 4 * (tile.y - united.y), 4 * tile.width, 4 * tile.height)));
        tileCoverageView(tile).setTo(255);
    }
    if (CancelRequested(cancel)) return Cancelled();

    if (!tiles.empty()) {
        // One plain upscale of a full-width band with two rows of context on either side.
        const int y0 = std::max(united.y, 2) - 2;
        // Cubic interpolation reads up to two rows beyond the tile edge, so the context makes the
        // band match an upscale of the whole face. For united rows 112 to 223 the band takes 110
        // to 225, and the wanted part starts at band row 4 x 2 = 8.
        const int y1 = std::min(united.y + united.height, kFaceSide - 2) + 2;
        cv::Mat band;
        cv::resize(decodedFace.rowRange(y0, y1), band, cv::Size(kSpace, 4 * (y1 - y0)), 0.0, 0.0, cv::INTER_CUBIC);
        ClampUnit(band);
        detail::RaiseRenderScratchPeak(detail::kGeneratedDetailScratchSlot,
                                       static_cast<uint64_t>(canvas.total() * canvas.elemSize()) +
                                           static_cast<uint64_t>(band.total() * band.elemSize()));
        // The canvas turns from enhanced colour into a residual. Unselected tiles inside the box
        // now hold the negated upscale, so they must not be sampled; the coverage bytes mark which
        // tiles may be.
        canvas -= band(cv::Rect(4 * united.x, 4 * (united.y - y0), canvas.cols, canvas.rows));
    }

    GeneratedFeatureModelResult built;
    if (!tiles.empty()) {
        built.region = cv::Rect(4 * united.x, 4 * united.y, 4 * united.width, 4 * united.height);
        // The canvas was allocated whole, so its rows are contiguous and one range copies them
        // all.
        const float* first = canvas.ptr<float>(0);
        built.residual.assign(first, first + canvas.total() * 3);
        built.tileCoverage = std::move(tileCoverage);
    }
    if (CancelRequested(cancel)) return Cancelled();
    result = std::move(built);
    return Status::Success();
}

Status ComposeGeneratedFeatureDelta(const GeneratedFeatureModelResult& result, const cv::Mat& decodedFace,
                                    const cv::Mat& coverage, int outputSize, Point2d offset, std::vector<float>& delta,
                                    const CancelCallback& cancel) {
    if (CancelRequested(cancel)) return Cancelled();
    if (!GeometryValid(outputSize, offset) || !IsImage(decodedFace, CV_32FC3) || !IsImage(coverage, CV_32FC1) ||
        !IsGeneratedFeatureModelResultValid(result)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid generated model composition inputs.");
    }
    double minimum = 0.0;
    double maximum = 0.0;
    cv::minMaxLoc(coverage, &minimum, &maximum);
    if (minimum < 0.0 || maximum > 1.0) return CoverageOutOfRange();
    // An empty delta stands for no change at any pixel, so callers must accept it as well as a
    // full outputSize x outputSize x 3 buffer.
    if (result.residual.empty() || maximum == 0.0) {
        delta.clear();
        return Status::Success();
    }

    int radius = 0;
    const cv::Mat footprint = generated_feature_detail::FilterFootprint(
        result.residual, result.region, static_cast<double>(kSpace) / static_cast<double>(outputSize), radius);
    if (CancelRequested(cancel)) return Cancelled();

    // Starting from zero lets every skipped pixel below simply mean no change.
    std::vector<float> composed(static_cast<std::size_t>(outputSize) * static_cast<std::size_t>(outputSize) * 3, 0.0f);
    const double s = static_cast<double>(outputSize) / static_cast<double>(kFaceSide);
    const std::vector<uint8_t>& tiles = result.tileCoverage;
    const auto body = [&](int rowBegin, int rowEnd) {
        for (int i = rowBegin; i < rowEnd; ++i) {
            float* out = composed.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(outputSize) * 3;
            // Output row to face row: at output size 1024, s is 2, so row 100 with offset 3 gives
            // 100 / 2 - 3 = 47. Positions outside 0 to 511 have no face pixel and stay zero.
            const double py = i / s - offset.y;
            if (py < 0.0 || py > kFaceSide - 1) continue;
            for (int j = 0; j < outputSize; ++j) {
                const double px = j / s - offset.x;
                if (px < 0.0 || px > kFaceSide - 1) continue;
                const float w =
                    uhd_reprojection::Bilinear<1>(coverage, static_cast<float>(px), static_cast<float>(py))[0];
                if (w == 0.0f) continue;
                const double qx = (px + 0.5) * 4.0 - 0.5;
                const double qy = (py + 0.5) * 4.0 - 0.5;
                // The filter window must lie in enhanced tiles only.
                const int cx = std::clamp(static_cast<int>(qx), 0, kSpace - 1);
                const int cy = std::clamp(static_cast<int>(qy), 0, kSpace - 1);
                // Bilinear sampling reads pixels cy and cy + 1, each already averaged over the
                // radius, so the window runs from cy - radius to cy + radius + 1. Face row 47
                // gives qy = 189.5 and cy = 189; with radius 1 the window is 188 to 191, all in
                // coverage row 47. The check matters when this coverage differs from the one the
                // model ran on, and it also keeps samples inside the residual's region.
                bool complete = true;
                for (int row = std::max(cy - radius, 0) / 4;
                     complete && row <= std::min(cy + radius + 1, kSpace - 1) / 4; ++row) {
                    for (int column = std::max(cx - radius, 0) / 4; column <= std::min(cx + radius + 1, kSpace - 1) / 4;
                         ++column) {
                        if (!TileCoverageSet(tiles, row, column)) {
                            complete = false;
                            break;
                        }
                    }
                }
                if (!complete) continue;
                const cv::Vec3f base = SampleDecodedRgbCubic(decodedFace, px, py);
                const cv::Vec3f d = uhd_reprojection::Bilinear<3>(footprint, static_cast<float>(qx - result.region.x),
                                                                  static_cast<float>(qy - result.region.y));
                for (int c = 0; c < 3; ++c) {
                    // Clamping before subtracting stops the detail from pushing the colour out of
                    // range. A base of 0.9, detail of 0.3 and weight of 0.5 give (1.0 - 0.9) x 0.5
                    // = 0.05.
                    out[3 * j + c] = (std::clamp(base[c] + d[c], 0.0f, 1.0f) - base[c]) * w;
                }
            }
        }
    };
    ParallelRowOptions options;
    options.blockRows = kParallelRowBlock;
    options.serialBelowPixels = 0;
    // Each block writes only its own output rows and otherwise reads shared data, so blocks do not
    // depend on order. A stopped loop discards the partly filled buffer.
    if (!ForEachRowBlock(outputSize, outputSize, body, cancel, options)) return Cancelled();
    if (CancelRequested(cancel)) return Cancelled();
    delta = std::move(composed);
    return Status::Success();
}

Status EnhanceGeneratedFeatures(int mode, const cv::Mat& decodedFace, const cv::Mat& coverage, int outputSize,
                                Point2d offset, const GeneratedFeatureModel& model, std::vector<float>& delta,
                                const CancelCallback& cancel) {
    if (mode == 0) {
        delta.clear();
        return Status::Success();
    }
    // Geometry is checked before the first stage so that a bad size or offset does not cost a
    // model run.
    if (!GeometryValid(outputSize, offset)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid enhancement sampling geometry.");
    }
    GeneratedFeatureModelResult result;
    Status status = GenerateFeatureModelResult(mode, decodedFace, coverage, model, result, cancel);
    if (!status.ok()) return status;
    return ComposeGeneratedFeatureDelta(result, decodedFace, coverage, outputSize, offset, delta, cancel);
}

}  // namespace velmora
