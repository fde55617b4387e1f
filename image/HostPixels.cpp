/*
 * Copies float pixels between host buffers and draws a two-line white notice over a dimmed panel
 * in the middle of a frame. Buffers and rectangles share one pixel coordinate system, so an
 * address comes from a pixel's distance to its buffer's own bounds, and rectangles are intersected
 * before addresses are formed. A copy goes to the OpenCV pool when it is large and its rows cannot
 * disturb one another. The notice is rendered as text into a byte mask, which the mask compositor
 * then blends into the float pixels. The functions that write pixels are noexcept and report
 * failure by returning false.
 */
#include "image/HostPixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

// Inverted bounds count as empty too, which matters because Intersect returns such bounds for
// rectangles that do not meet.
bool Empty(const PixelBounds& b) noexcept { return b.x2 <= b.x1 || b.y2 <= b.y1; }

// The pixel must lie inside view.bounds, as nothing is checked here. Subtraction is done in 64
// bits, so far-apart bounds do not overflow. With x1 = -10, y1 = 5, 4 components and 1600 bytes
// per row, pixel (-8, 7) is at 2 * 1600 + 2 * 4 * 4 = 3232 bytes.
float* PixelAddress(const PixelBufferView& view, int32_t x, int32_t y) noexcept {
    auto* base = reinterpret_cast<unsigned char*>(view.data);
    const int64_t offset =
        (static_cast<int64_t>(y) - view.bounds.y1) * view.rowBytes +
        (static_cast<int64_t>(x) - view.bounds.x1) * view.components * static_cast<int64_t>(sizeof(float));
    return reinterpret_cast<float*>(base + offset);
}

// Same arithmetic as the writable form. A negative rowBytes works as long as data points at the
// row for y1.
const float* PixelAddress(const ConstPixelBufferView& view, int32_t x, int32_t y) noexcept {
    const auto* base = reinterpret_cast<const unsigned char*>(view.data);
    const int64_t offset =
        (static_cast<int64_t>(y) - view.bounds.y1) * view.rowBytes +
        (static_cast<int64_t>(x) - view.bounds.x1) * view.components * static_cast<int64_t>(sizeof(float));
    return reinterpret_cast<const float*>(base + offset);
}

// Copies below this many bytes stay on the calling thread; larger ones run in blocks of about
// kParallelCopyBlockBytes each.
constexpr uint64_t kParallelCopyBytes = uint64_t{2} << 20;
constexpr uint64_t kParallelCopyBlockBytes = uint64_t{1} << 20;

// The bytes `rows` rows of `rowLength` bytes cover, the first at `first` and each next `rowBytes`
// further (negative for rows stored bottom-up).
struct ByteSpan {
    // The span is half-open: end is one past the last byte, so two spans that merely touch are
    // apart.
    uintptr_t begin = 0;
    uintptr_t end = 0;
    bool Apart(const ByteSpan& other) const noexcept { return end <= other.begin || other.end <= begin; }
};

// Needs at least one row. For a negative rowBytes the last row has the lowest address, hence the
// min and max: first = 1000, rowBytes = -100, 3 rows of 80 bytes gives a last row at 800 and the
// span [800, 1080). Gaps between rows count as covered, so interleaved buffers are treated as
// overlapping.
ByteSpan ByteSpanOf(const unsigned char* first, int64_t rowBytes, int32_t rows, size_t rowLength) noexcept {
    const auto start = reinterpret_cast<uintptr_t>(first);
    const auto lastRow = static_cast<uintptr_t>(start + static_cast<uintptr_t>(rowBytes * (rows - 1)));
    return ByteSpan{std::min(start, lastRow), std::max(start, lastRow) + rowLength};
}

constexpr const char* kNoticeFirstLine = "AI MODEL INITIALIZING";
constexpr const char* kNoticeSecondLine = "TRY AGAIN IN A MOMENT";
constexpr int kNoticeFont = cv::FONT_HERSHEY_SIMPLEX;
// Leaves 0.22 of the picture's own value behind the text.
constexpr float kNoticeOpacity = 0.78f;

// Strokes become two pixels wide from scale 0.72, which CompositeViewerNotification reaches at a
// panel width of 490 (490 / 680 = 0.7206).
int ThicknessForScale(double scale) { return scale >= 0.72 ? 2 : 1; }

}  // namespace

bool IsSupportedComponentCount(int components) noexcept { return components == 3 || components == 4; }

PixelBounds Intersect(const PixelBounds& a, const PixelBounds& b) noexcept {
    return PixelBounds{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

bool CopyFloatPixels(const ConstPixelBufferView& source, const PixelBufferView& destination,
                     const PixelBounds& bounds) noexcept {
    if (source.data == nullptr || destination.data == nullptr) return false;
    if (!IsSupportedComponentCount(source.components) || source.components != destination.components) {
        return false;
    }
    // Clipping to both buffers as well as the request keeps the addresses below inside their
    // memory; the empty case has to leave before the row count is used.
    const PixelBounds region = Intersect(Intersect(source.bounds, destination.bounds), bounds);
    if (Empty(region)) return false;
    const size_t rowLength = static_cast<size_t>(static_cast<int64_t>(region.x2) - region.x1) *
                             static_cast<size_t>(source.components) * sizeof(float);
    // The range is in image coordinates, half-open, so the serial path and the pool blocks can
    // share this code.
    const auto copyRows = [&](int32_t first, int32_t last) {
        for (int32_t y = first; y < last; ++y) {
            // memmove: the host may hand the same memory as both buffers.
            std::memmove(PixelAddress(destination, region.x1, y), PixelAddress(source, region.x1, y), rowLength);
        }
    };
    const int32_t rows = region.y2 - region.y1;
    const auto* to = reinterpret_cast<const unsigned char*>(PixelAddress(destination, region.x1, region.y1));
    const auto* from = reinterpret_cast<const unsigned char*>(PixelAddress(source, region.x1, region.y1));
    // Rows may be copied in any order only when no row written is read as another row: the two
    // spans of memory are apart, or every row is copied onto itself (the same memory, laid out alike).
    const bool rowsIndependent = ByteSpanOf(to, destination.rowBytes, rows, rowLength)
                                     .Apart(ByteSpanOf(from, source.rowBytes, rows, rowLength)) ||
                                 (to == from && destination.rowBytes == source.rowBytes);
    // Dependent rows stay on one thread in increasing y, whatever the size of the copy.
    if (!rowsIndependent || static_cast<uint64_t>(rows) * rowLength < kParallelCopyBytes) {
        copyRows(region.y1, region.y2);
        return true;
    }
    try {
        // Memory bandwidth of one core is well below the machine's; a frame-sized copy is spread
        // over the pool in blocks of rows.
        const int blocks = static_cast<int>(std::min<uint64_t>(
            static_cast<uint64_t>(rows), (static_cast<uint64_t>(rows) * rowLength) / kParallelCopyBlockBytes + 1));
        cv::parallel_for_(
            cv::Range(0, rows),
            [&](const cv::Range& range) { copyRows(region.y1 + range.start, region.y1 + range.end); }, blocks);
    } catch (...) {
        // The pool could not run the loop: the rows are copied again here, which is harmless since
        // they do not overlap.
        copyRows(region.y1, region.y2);
    }
    return true;
}

bool CompositeTopDownMaskOverFloatPixels(const PixelBufferView& destination, const PixelBounds& window,
                                         const PixelBounds& maskBounds, const TopDownByteMaskView& mask,
                                         float opacity) noexcept {
    if (destination.data == nullptr || mask.data == nullptr) return false;
    if (!IsSupportedComponentCount(destination.components)) return false;
    if (Empty(maskBounds)) return false;
    // The mask must fit maskBounds exactly, since it is indexed by distance from those bounds and
    // is not scaled.
    if (static_cast<int64_t>(mask.width) != static_cast<int64_t>(maskBounds.x2) - maskBounds.x1 ||
        static_cast<int64_t>(mask.height) != static_cast<int64_t>(maskBounds.y2) - maskBounds.y1) {
        return false;
    }
    // A row distance shorter than a mask row would read past the mask's rows.
    if (mask.rowBytes == 0) return false;
    const int64_t rowMagnitude = mask.rowBytes < 0 ? -mask.rowBytes : mask.rowBytes;
    if (mask.rowBytes == INT64_MIN || rowMagnitude < mask.width) return false;
    // Written as a negated range test so that a NaN opacity is refused as well.
    if (!(opacity >= 0.0f && opacity <= 1.0f)) return false;

    const PixelBounds region = Intersect(Intersect(destination.bounds, window), maskBounds);
    if (Empty(region)) return false;

    const float keep = 1.0f - opacity;
    for (int32_t y = region.y1; y < region.y2; ++y) {
        // Image y grows upwards while mask row 0 is the top, so rows are flipped. For maskBounds
        // from y1 = 10 to y2 = 20, y = 19 reads row 0 and y = 10 reads row 9.
        const int64_t maskRow = static_cast<int64_t>(maskBounds.y2) - 1 - y;
        const uint8_t* maskLine = mask.data + maskRow * mask.rowBytes;
        float* pixel = PixelAddress(destination, region.x1, y);
        for (int32_t x = region.x1; x < region.x2; ++x, pixel += destination.components) {
            // The column is counted from maskBounds.x1 rather than region.x1, so a panel cut off
            // on the left still shows the right part of its mask.
            const float m = static_cast<float>(maskLine[static_cast<int64_t>(x) - maskBounds.x1]) / 255.0f;
            // Coverage m fades the dimmed pixel towards 1.0. With opacity 0.78 and a pixel of 0.5,
            // m = 0 gives 0.22 * 0.5 = 0.11, m = 0.5 gives 0.555 and m = 1 gives 1. Only three
            // channels are touched, so a fourth keeps its value.
            for (int k = 0; k < 3; ++k) pixel[k] = m + (1.0f - m) * keep * pixel[k];
        }
    }
    return true;
}

bool CompositeViewerNotification(const PixelBufferView& destination, const PixelBounds& renderWindow,
                                 const PixelBounds& imageBounds, const PixelBounds& frameBounds,
                                 ViewerNotification kind) noexcept {
    auto same = [](const PixelBounds& a, const PixelBounds& b) {
        return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
    };
    // All three rectangles must agree, so a tile or partial window gets no notice.
    if (!same(renderWindow, imageBounds) || !same(imageBounds, frameBounds)) return false;
    const int64_t frameWidth = static_cast<int64_t>(frameBounds.x2) - frameBounds.x1;
    const int64_t frameHeight = static_cast<int64_t>(frameBounds.y2) - frameBounds.y1;
    if (frameWidth <= 0 || frameHeight <= 0) return false;
    if (kind != ViewerNotification::ColdRuntimeLoading) return false;
    if (!IsSupportedComponentCount(destination.components)) return false;

    try {
        // Amounts to 0.7 of the frame width held between 240 and 760; the limits 343 and 1087 are
        // where 7 * w / 10 reaches 240 and 760, so the size does not jump. A frame narrower than
        // the panel then shrinks it.
        int64_t panelWidth = frameWidth < 343 ? 240 : frameWidth > 1087 ? 760 : (7 * frameWidth) / 10;
        panelWidth = std::min(panelWidth, frameWidth);
        // A seventh of the height held between 92 and 150 in the same way: 644 / 7 = 92 and 1056 /
        // 7 = 150.
        int64_t panelHeight = frameHeight < 644 ? 92 : frameHeight > 1056 ? 150 : frameHeight / 7;
        panelHeight = std::min(panelHeight, frameHeight);
        const int pw = static_cast<int>(panelWidth);
        const int ph = static_cast<int>(panelHeight);

        cv::Mat panel(ph, pw, CV_8UC1, cv::Scalar(0));

        // A 760 wide panel gets about 1.118; a 240 wide one would get 0.353 and is raised to 0.42,
        // which is why the fit is measured below.
        double scale = std::clamp(static_cast<double>(pw) / 680.0, 0.42, 1.12);
        int thickness = ThicknessForScale(scale);
        int baseline = 0;
        cv::Size first = cv::getTextSize(kNoticeFirstLine, kNoticeFont, scale, thickness, &baseline);
        cv::Size second = cv::getTextSize(kNoticeSecondLine, kNoticeFont, scale, thickness, &baseline);

        // Keeps 16 pixels free on each side. The floor of 1 for tiny panels keeps the corrected
        // scale above zero.
        const int available = pw >= 34 ? pw - 32 : 1;
        const int widest = std::max(first.width, second.width);
        if (widest > available) {
            scale = scale * available / widest;
            // A smaller scale may call for the thinner stroke, and both change the text size, so
            // the lines are measured again before they are centred.
            thickness = ThicknessForScale(scale);
            first = cv::getTextSize(kNoticeFirstLine, kNoticeFont, scale, thickness, &baseline);
            second = cv::getTextSize(kNoticeSecondLine, kNoticeFont, scale, thickness, &baseline);
        }

        const int gap = ph < 60 ? 5 : std::min(ph / 12, 12);
        int firstBaseline = first.height + (ph - first.height - gap - second.height) / 2;
        // In a panel too short for both lines, this keeps the top of the first one visible.
        firstBaseline = std::max(firstBaseline, first.height);
        const int secondBaseline = firstBaseline + gap + second.height;

        cv::putText(panel, kNoticeFirstLine, cv::Point((pw - first.width) / 2, firstBaseline), kNoticeFont, scale,
                    cv::Scalar(255), thickness, cv::LINE_AA);
        cv::putText(panel, kNoticeSecondLine, cv::Point((pw - second.width) / 2, secondBaseline), kNoticeFont, scale,
                    cv::Scalar(255), thickness, cv::LINE_AA);

        const int32_t left = static_cast<int32_t>(frameBounds.x1 + (frameWidth - pw) / 2);
        const int32_t bottom = static_cast<int32_t>(frameBounds.y1 + (frameHeight - ph) / 2);
        const PixelBounds panelBounds{left, bottom, left + pw, bottom + ph};
        // The view borrows panel's memory and takes its real row step, so panel has to outlive the
        // call below.
        const TopDownByteMaskView maskView{panel.ptr<uint8_t>(0), static_cast<int64_t>(panel.step[0]), pw, ph};
        return CompositeTopDownMaskOverFloatPixels(destination, renderWindow, panelBounds, maskView, kNoticeOpacity);
    } catch (...) {
        // OpenCV can throw, for example when an allocation fails, and an exception leaving a
        // noexcept function would end the process.
        return false;
    }
}

bool CompositeColdRuntimeLoadingNotification(const PixelBufferView& destination, const PixelBounds& renderWindow,
                                             const PixelBounds& imageBounds, const PixelBounds& frameBounds) noexcept {
    return CompositeViewerNotification(destination, renderWindow, imageBounds, frameBounds,
                                       ViewerNotification::ColdRuntimeLoading);
}

}  // namespace velmora
