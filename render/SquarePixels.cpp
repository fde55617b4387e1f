/*
 * Converts float image rows from host columns to square columns, and the processed rows back
 * again. Both directions get their weights from BuildTaps, which works them out once per image, so
 * the row loops only multiply and add. A session joins the two halves: Square has to have kept a
 * host output and a render-time host source before Commit can write anything. Commit then compares
 * square source with square output to choose, column by column, between copying the host source
 * and summing processed pixels.
 */
#include "render/SquarePixelsInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace velmora::native {

namespace {

// The weights of one destination column add up to 1 apart from rounding, so a flat area keeps its
// value through resampling.
struct Tap {
    int column = 0;  // absolute source column
    double weight = 0.0;
};

// Destination column i (counted from the first) owns taps[offsets[i]] .. taps[offsets[i + 1]).
struct ColumnTaps {
    // Has one entry more than there are destination columns; the closing entry gives the last
    // column its end without a special case.
    std::vector<size_t> offsets;
    std::vector<Tap> taps;
};

// The negated comparison also catches NaN, which becomes the minimum. Casting NaN or an
// out-of-range double to int32_t would be undefined behaviour.
int32_t ClampToInt(double value) noexcept {
    if (!(value > static_cast<double>(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

// Low edges round down and high edges round up, so the square range covers the whole host range:
// host columns 101 to 103 at ratio 1.5 give 151.5 to 154.5, stored as 151 to 155. The 1e-9 stops
// rounding noise around a whole product from adding an extra column.
int32_t SquareLow(int32_t x, double ratio) noexcept { return ClampToInt(std::floor(x * ratio + 1e-9)); }
int32_t SquareHigh(int32_t x, double ratio) noexcept { return ClampToInt(std::ceil(x * ratio - 1e-9)); }

// Both resampling directions run this check before touching pixels. The non-empty bounds matter to
// BuildTaps, whose clamp needs at least one source column.
bool Qualifies(const RenderImage& image) noexcept {
    return image.floatPixels && (image.components == 3 || image.components == 4) && image.pixels != nullptr &&
           image.bounds.x2 > image.bounds.x1 && image.bounds.y2 > image.bounds.y1;
}

// Destination columns first .. last-1 over source columns sourceFirst .. sourceLast-1, destination
// column d lying at source position d x scale.
ColumnTaps BuildTaps(int32_t first, int32_t last, int32_t sourceFirst, int32_t sourceLast, double scale) {
    ColumnTaps result;
    // Widened before subtracting, because the difference of two int32_t values may not fit in 32
    // bits.
    const size_t columns = last > first ? static_cast<size_t>(static_cast<int64_t>(last) - first) : 0;
    result.offsets.reserve(columns + 1);
    const auto add = [&](size_t begin, int64_t column, double weight) {
        // Requires sourceFirst < sourceLast, since std::clamp is undefined when its limits are
        // reversed. The callers reject empty ranges first.
        const int32_t clamped = static_cast<int32_t>(std::clamp<int64_t>(column, sourceFirst, sourceLast - 1));
        // The search begins at this destination column's first tap, so weights are not merged into
        // a tap that belongs to an earlier column.
        for (size_t k = begin; k < result.taps.size(); ++k) {
            if (result.taps[k].column == clamped) {
                result.taps[k].weight += weight;  // clamp-to-edge folds the outside weight onto the border
                return;
            }
        }
        result.taps.push_back(Tap{clamped, weight});
    };
    for (int64_t d = first; d < last; ++d) {
        const size_t begin = result.taps.size();
        result.offsets.push_back(begin);
        // Coarser destination: each source column counts by the share of the destination column it
        // overlaps. With scale 1.5, column 1 spans 1.5 to 3.0 and takes 0.5 / 1.5 = 1/3 of source
        // column 1 and 1 / 1.5 = 2/3 of source column 2.
        if (scale > 1.0) {
            const double low = static_cast<double>(d) * scale;
            const double high = static_cast<double>(d + 1) * scale;
            const int64_t from = static_cast<int64_t>(std::floor(low));
            const int64_t to = static_cast<int64_t>(std::ceil(high));
            for (int64_t i = from; i < to; ++i) {
                const double weight =
                    (std::min(static_cast<double>(i + 1), high) - std::max(static_cast<double>(i), low)) / scale;
                if (weight > 0.0) add(begin, i, weight);
            }
        } else {
            // Pixel centres lie at half positions, hence the 0.5 added and taken off. With scale
            // 0.5, column 1 gives p = 0.25, so 0.75 of column 0 and 0.25 of column 1. Column 0
            // gives p = -0.25, and its share of column -1 folds onto the border.
            const double p = (static_cast<double>(d) + 0.5) * scale - 0.5;
            const double i = std::floor(p);
            const double f = p - i;
            // For a tiny negative p the subtraction can round f up to exactly 1, which leaves this
            // tap without weight.
            if (1.0 - f > 0.0) add(begin, static_cast<int64_t>(i), 1.0 - f);
            // A tap of zero weight would do harm in the commit: a change in that neighbour would
            // mark the host column as changed although it contributes nothing.
            if (f > 0.0) add(begin, static_cast<int64_t>(i) + 1, f);
        }
    }
    result.offsets.push_back(result.taps.size());
    return result;
}

// A blank square-pixel image shaped after the host image.
std::unique_ptr<RenderImage> OwnedSquareImage(const RenderImage& host, const SquarePixelPlan& plan) {
    const double r = plan.pixel_aspect_ratio;
    auto image = std::make_unique<RenderImage>();
    image->bounds =
        PixelBounds{SquareLow(host.bounds.x1, r), host.bounds.y1, SquareHigh(host.bounds.x2, r), host.bounds.y2};
    image->regionOfDefinition = PixelBounds{SquareLow(host.regionOfDefinition.x1, r), host.regionOfDefinition.y1,
                                            SquareHigh(host.regionOfDefinition.x2, r), host.regionOfDefinition.y2};
    image->components = host.components;
    image->alpha = host.alpha;
    image->floatPixels = true;
    image->pixelAspectRatio = 1.0;
    // The width is taken in 64 bits because the bounds may already have been clamped to the
    // int32_t limits.
    const int64_t width = std::max<int64_t>(0, static_cast<int64_t>(image->bounds.x2) - image->bounds.x1);
    const int64_t height = std::max<int64_t>(0, static_cast<int64_t>(image->bounds.y2) - image->bounds.y1);
    image->ownedPixels.assign(
        static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(image->components), 0.0f);
    // Points into the image's own vector, so ownedPixels must not be resized or reassigned
    // afterwards without setting this again.
    image->pixels = image->ownedPixels.empty() ? nullptr : image->ownedPixels.data();
    image->rowBytes = width * image->components * static_cast<int64_t>(sizeof(float));
    return image;
}

// Compares bits, not values: 0.0 and -0.0 count as different, while two NaNs with the same bits
// count as equal and so do not force a resample.
bool SamePixel(const float* a, const float* b, int32_t components) noexcept {
    return std::memcmp(a, b, static_cast<size_t>(components) * sizeof(float)) == 0;
}

}  // namespace

std::optional<SquarePixelPlan> PlanSquarePixels(double pixelAspectRatio) noexcept {
    // NaN fails every comparison that follows, so without the finiteness test it would be accepted
    // as a ratio.
    if (!std::isfinite(pixelAspectRatio) || pixelAspectRatio > 20.0 || pixelAspectRatio < 0.05 ||
        std::fabs(pixelAspectRatio - 1.0) < 1e-6) {
        return std::nullopt;
    }
    return SquarePixelPlan{pixelAspectRatio};
}

RenderRect SquareRect(const RenderRect& rect, const SquarePixelPlan& plan) noexcept {
    return RenderRect{SquareLow(rect.x1, plan.pixel_aspect_ratio), rect.y1,
                      SquareHigh(rect.x2, plan.pixel_aspect_ratio), rect.y2};
}

std::unique_ptr<RenderImage> ResampleToSquarePixels(const RenderImage& host, const SquarePixelPlan& plan) {
    if (!Qualifies(host)) return nullptr;
    std::unique_ptr<RenderImage> square = OwnedSquareImage(host, plan);
    if (!host.contentIdentifier.empty()) {
        char ratio[48];
        std::snprintf(ratio, sizeof ratio, "%.17g", plan.pixel_aspect_ratio);
        // The suffix keeps a cache keyed by content from mixing up the square copy and the host
        // image. Seventeen significant digits tell any two different doubles apart.
        square->contentIdentifier = host.contentIdentifier + ":square-par=" + ratio;
    }
    // The scale is source columns per destination column, so it is the inverse of the ratio: ratio
    // 2 gives 0.5 and interpolates, ratio 0.5 gives 2 and averages.
    const ColumnTaps taps =
        BuildTaps(square->bounds.x1, square->bounds.x2, host.bounds.x1, host.bounds.x2, 1.0 / plan.pixel_aspect_ratio);
    const int32_t components = host.components;
    const int64_t columns = static_cast<int64_t>(square->bounds.x2) - square->bounds.x1;
    for (int32_t y = host.bounds.y1; y < host.bounds.y2; ++y) {
        const float* from = host.getPixelAddress(host.bounds.x1, y);
        float* to = square->getPixelAddress(square->bounds.x1, y);
        // One unreachable row discards the whole copy, so callers do not get a partly filled
        // image.
        if (from == nullptr || to == nullptr) return nullptr;
        for (int64_t j = 0; j < columns; ++j) {
            for (int32_t c = 0; c < components; ++c) {
                double sum = 0.0;
                for (size_t k = taps.offsets[static_cast<size_t>(j)]; k < taps.offsets[static_cast<size_t>(j) + 1];
                     ++k) {
                    // Taps hold absolute columns, whereas the row pointer starts at the host's
                    // first column.
                    const int64_t index = static_cast<int64_t>(taps.taps[k].column) - host.bounds.x1;
                    sum += static_cast<double>(from[index * components + c]) * taps.taps[k].weight;
                }
                to[j * components + c] = static_cast<float>(sum);
            }
        }
    }
    return square;
}

bool CommitSquarePixelOutput(const RenderImage& squareSource, const RenderImage& squareOutput,
                             const RenderImage& hostSource, RenderImage& hostOutput, const RenderRect& window,
                             const SquarePixelPlan& plan) {
    if (!Qualifies(squareSource) || !Qualifies(squareOutput) || !Qualifies(hostSource) || !Qualifies(hostOutput)) {
        return false;
    }
    const int32_t components = hostSource.components;
    if (squareSource.components != components || squareOutput.components != components ||
        hostOutput.components != components) {
        return false;
    }
    // Writes stay inside the columns and rows that the window and both host images share.
    const int32_t hx1 = std::max({hostSource.bounds.x1, window.x1, hostOutput.bounds.x1});
    const int32_t hx2 = std::min({hostSource.bounds.x2, window.x2, hostOutput.bounds.x2});
    const int32_t hy1 = std::max({hostSource.bounds.y1, window.y1, hostOutput.bounds.y1});
    const int32_t hy2 = std::min({hostSource.bounds.y2, window.y2, hostOutput.bounds.y2});
    if (hx1 >= hx2 || hy1 >= hy2) return false;
    const RenderRect squareWindow = SquareRect(window, plan);
    const int32_t sx1 = std::max({squareSource.bounds.x1, squareWindow.x1, squareOutput.bounds.x1});
    const int32_t sx2 = std::min({squareSource.bounds.x2, squareWindow.x2, squareOutput.bounds.x2});
    if (sx1 >= sx2) return false;

    ColumnTaps taps;
    try {
        // Here the scale is the ratio itself. At ratio 2, host column 3 spans square columns 6 and
        // 7, with weight 0.5 each.
        taps = BuildTaps(hx1, hx2, sx1, sx2, plan.pixel_aspect_ratio);
    } catch (...) {
        // Building the taps allocates memory; a failure is caught before the first write, so the
        // host output is still untouched.
        return false;
    }
    const int64_t columns = static_cast<int64_t>(hx2) - hx1;
    const size_t pixelBytes = static_cast<size_t>(components) * sizeof(float);
    for (int32_t y = hy1; y < hy2; ++y) {
        const float* source = hostSource.getPixelAddress(hx1, y);
        float* output = hostOutput.getPixelAddress(hx1, y);
        if (source == nullptr || output == nullptr) continue;
        const float* squareIn = squareSource.getPixelAddress(sx1, y);
        const float* squareOut = squareOutput.getPixelAddress(sx1, y);
        if (squareIn == nullptr || squareOut == nullptr) {
            // Without square pixels for this row the host source passes through, so the row is not
            // left unwritten. Source and output may share memory, which memmove tolerates.
            if (source != output) std::memmove(output, source, static_cast<size_t>(columns) * pixelBytes);
            continue;
        }
        for (int64_t i = 0; i < columns; ++i) {
            const size_t first = taps.offsets[static_cast<size_t>(i)];
            const size_t last = taps.offsets[static_cast<size_t>(i) + 1];
            bool unchanged = true;
            // Stops at the first differing tap; one changed square pixel is enough to recompute
            // the host pixel.
            for (size_t k = first; k < last && unchanged; ++k) {
                const int64_t at = (static_cast<int64_t>(taps.taps[k].column) - sx1) * components;
                unchanged = SamePixel(squareIn + at, squareOut + at, components);
            }
            float* to = output + i * components;
            if (unchanged) {
                if (source != output) std::memcpy(to, source + i * components, pixelBytes);
                continue;
            }
            for (int32_t c = 0; c < components; ++c) {
                double sum = 0.0;
                for (size_t k = first; k < last; ++k) {
                    const int64_t at = (static_cast<int64_t>(taps.taps[k].column) - sx1) * components;
                    sum += static_cast<double>(squareOut[at + c]) * taps.taps[k].weight;
                }
                to[c] = static_cast<float>(sum);
            }
        }
    }
    // Reached even when single rows were skipped above, so true does not promise that each row was
    // written.
    hostOutput.alpha = squareOutput.alpha;
    return true;
}

std::unique_ptr<RenderImage> SquarePixelSession::Square(std::unique_ptr<RenderImage> image, RenderRequestKind kind,
                                                        bool atRenderTime) {
    if (!image) return nullptr;
    if (kind == RenderRequestKind::OutputImage) {
        if (!Qualifies(*image)) return nullptr;
        std::unique_ptr<RenderImage> square = OwnedSquareImage(*image, plan);
        // Moved only after the blank image has been built from it. On a retry the assignment
        // releases the host output kept before.
        host_output = std::move(image);
        return square;
    }
    std::unique_ptr<RenderImage> square = ResampleToSquarePixels(*image, plan);
    // If resampling failed, the host image is released on return and any source kept earlier stays
    // in place.
    if (atRenderTime && square) host_source = std::move(image);
    return square;
}

// The host images stay with the session after the commit; its destruction releases them.
bool SquarePixelSession::Commit(const RenderImage& squareSource, const RenderImage& squareOutput) {
    if (!host_source || !host_output) return false;
    return CommitSquarePixelOutput(squareSource, squareOutput, *host_source, *host_output, window, plan);
}

}  // namespace velmora::native
