/*
 * Checks copying between host pixel buffers and drawing masks and notices into them, whichever way
 * the rows run in memory. A helper owns the floats and hands out views; the tests call one library
 * function on those views and read pixels back by frame coordinates, so an expected value is
 * stated once for both row directions. The mask results follow one rule, coverage + (1 - coverage)
 * * (1 - opacity) * old value, with alpha left as it was. The refusal tests look at the return
 * value and in several cases also at the target, which must still hold its fill.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "image/HostPixels.h"

namespace velmora {
namespace {

// A host buffer with bottom-up rows (rowBytes > 0 walks upward in y) or top-down rows
// (data points at the bottom row of a top-down allocation and rowBytes < 0).
struct HostBuffer {
    // The view points into this vector, so a copy of a HostBuffer would still address the
    // original's floats, and a reallocation here would leave view.data dangling.
    std::vector<float> storage;
    PixelBufferView view;

    // Bounds are half-open, so {2, 1, 8, 7} is 6 by 6 pixels. Rows are packed without padding,
    // which lets tests compute storage indices from width and components alone.
    HostBuffer(PixelBounds bounds, int components, float fill, bool topDown = false) {
        const int width = bounds.x2 - bounds.x1;
        const int height = bounds.y2 - bounds.y1;
        storage.assign(static_cast<size_t>(width) * height * components, fill);
        const int64_t rowBytes = static_cast<int64_t>(width) * components * sizeof(float);
        view.bounds = bounds;
        view.components = components;
        if (topDown) {
            // Row y1 is the last row in memory here. For 6 x 6 RGBA, data starts 5 * 6 * 4 = 120
            // floats in and rowBytes is -96, so row y1 + 1 lands on storage row 4.
            view.data = storage.data() + static_cast<size_t>(height - 1) * width * components;
            view.rowBytes = -rowBytes;
        } else {
            view.data = storage.data();
            view.rowBytes = rowBytes;
        }
    }

    // Returns the first component of frame pixel (x, y). The row distance is signed, so one
    // formula serves both layouts; the factor 4 is the size of a float. Coordinates are not
    // checked and must lie inside the bounds.
    float* At(int x, int y) {
        auto* base = reinterpret_cast<unsigned char*>(view.data);
        return reinterpret_cast<float*>(base + (y - view.bounds.y1) * view.rowBytes +
                                        (x - view.bounds.x1) * view.components * 4);
    }

    ConstPixelBufferView Const() const { return {view.data, view.rowBytes, view.bounds, view.components}; }
};

TEST(HostPixels, ComponentCountsAndIntersection) {
    for (int c = -1; c <= 6; ++c) EXPECT_EQ(IsSupportedComponentCount(c), c == 3 || c == 4) << c;

    // The result is the larger of the lower corners and the smaller of the upper ones, without
    // normalising. Disjoint inputs therefore give an inverted rectangle, here x 20..10 and y
    // 30..10, and callers must test for x1 >= x2 or y1 >= y2.
    const PixelBounds disjoint = Intersect({0, 0, 10, 10}, {20, 30, 25, 40});
    EXPECT_EQ(disjoint.x1, 20);
    EXPECT_EQ(disjoint.y1, 30);
    EXPECT_EQ(disjoint.x2, 10);
    EXPECT_EQ(disjoint.y2, 10);

    const PixelBounds overlap = Intersect({-5, -5, 10, 10}, {0, 2, 20, 8});
    EXPECT_EQ(overlap.x1, 0);
    EXPECT_EQ(overlap.y1, 2);
    EXPECT_EQ(overlap.x2, 10);
    EXPECT_EQ(overlap.y2, 8);
}

TEST(HostPixels, CopyRefusesMismatchedOrMissingBuffers) {
    HostBuffer rgba({0, 0, 4, 4}, 4, 1.0f);
    HostBuffer rgb({0, 0, 4, 4}, 3, 2.0f);
    EXPECT_FALSE(CopyFloatPixels(rgba.Const(), rgb.view, {0, 0, 4, 4}));
    // A refused copy must not have touched the destination.
    for (float v : rgb.storage) EXPECT_EQ(v, 2.0f);

    // Equal counts are not enough: two components on both sides match each other but are not a
    // supported count.
    HostBuffer twoComponents({0, 0, 4, 4}, 2, 1.0f);
    HostBuffer other({0, 0, 4, 4}, 2, 2.0f);
    EXPECT_FALSE(CopyFloatPixels(twoComponents.Const(), other.view, {0, 0, 4, 4}));

    ConstPixelBufferView missing = rgb.Const();
    missing.data = nullptr;
    HostBuffer target({0, 0, 4, 4}, 3, 0.0f);
    EXPECT_FALSE(CopyFloatPixels(missing, target.view, {0, 0, 4, 4}));
    // A window that misses the buffers counts as a failure, not as a successful copy of nothing.
    EXPECT_FALSE(CopyFloatPixels(rgb.Const(), target.view, {10, 10, 12, 12}));
}

TEST(HostPixels, CopyAddressesEachBufferByItsOwnBoundsAndRowBytes) {
    // Source bottom-up over [0,6)x[0,5); destination top-down over [2,8)x[1,7); copy limited to a window.
    HostBuffer source({0, 0, 6, 5}, 4, 0.0f);
    // The value encodes its own address, so a misplaced read shows where it came from: 231 is y 2,
    // x 3, component 1.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            for (int k = 0; k < 4; ++k) source.At(x, y)[k] = static_cast<float>(100 * y + 10 * x + k);
    HostBuffer destination({2, 1, 8, 7}, 4, -1.0f, /*topDown=*/true);

    // The window reaches beyond both buffers. Its overlap with source and destination is x 3..5
    // and y 1..3, and pixels outside that must keep -1.
    ASSERT_TRUE(CopyFloatPixels(source.Const(), destination.view, {3, -10, 100, 4}));
    for (int y = 1; y < 7; ++y) {
        for (int x = 2; x < 8; ++x) {
            const bool copied = x >= 3 && x < 6 && y >= 1 && y < 4;
            for (int k = 0; k < 4; ++k) {
                const float expected = copied ? static_cast<float>(100 * y + 10 * x + k) : -1.0f;
                EXPECT_EQ(destination.At(x, y)[k], expected) << x << "," << y << "," << k;
            }
        }
    }
}

// Frame-sized copies take another road than the small ones above; each case checks every pixel
// against the value the row-by-row definition gives.
TEST(HostPixels, FrameSizedCopyMatchesTheRowByRowDefinition) {
    // With x in -3..1020 the term 4 * x + k spans exactly 4096 values, so no two components share
    // a number. The largest is below 2^24, which a float holds exactly, so the comparisons can be
    // exact.
    const auto value = [](int x, int y, int k) { return static_cast<float>(4096 * y + 4 * x + k); };
    const PixelBounds frame{-3, 2, 1021, 802};  // 1024 x 800 RGBA: 12.5 MiB
    HostBuffer source(frame, 4, 0.0f);
    for (int y = frame.y1; y < frame.y2; ++y)
        for (int x = frame.x1; x < frame.x2; ++x)
            for (int k = 0; k < 4; ++k) source.At(x, y)[k] = value(x, y, k);

    {
        // Into a top-down buffer of other bounds, limited to a window.
        HostBuffer destination({0, 0, 1100, 790}, 4, -1.0f, /*topDown=*/true);
        // The source starts at y 2, so the window's rows 0 and 1 have nothing to copy and must
        // stay -1.
        ASSERT_TRUE(CopyFloatPixels(source.Const(), destination.view, {5, 0, 1019, 789}));
        for (int y = 0; y < 790; ++y) {
            for (int x = 0; x < 1100; ++x) {
                const bool copied = x >= 5 && x < 1019 && y >= 2 && y < 789;
                for (int k = 0; k < 4; ++k) {
                    ASSERT_EQ(destination.At(x, y)[k], copied ? value(x, y, k) : -1.0f) << x << "," << y << "," << k;
                }
            }
        }
    }
    {
        // The same memory as both buffers, laid out alike: nothing changes.
        HostBuffer same(frame, 4, 0.0f);
        // Both vectors have the same size, so the assignment has no need to reallocate and the
        // view set up by the constructor goes on addressing this storage.
        same.storage = source.storage;
        ASSERT_TRUE(CopyFloatPixels(same.Const(), same.view, frame));
        EXPECT_EQ(same.storage, source.storage);
    }
    {
        // The same memory seen with bounds one row apart: rows overlap, so the copy must follow the
        // rows in order from the bottom, each moved by one row.
        HostBuffer shared(frame, 4, 0.0f);
        shared.storage = source.storage;
        PixelBufferView shifted = shared.view;
        // With y1 = 2, source row 3 is storage row 1 while destination row 3 is storage row 0.
        // Copying from the highest row down would read rows already replaced and spread the top
        // row over the whole buffer.
        shifted.bounds = PixelBounds{frame.x1, frame.y1 + 1, frame.x2, frame.y2 + 1};
        ASSERT_TRUE(CopyFloatPixels(shared.Const(), shifted, frame));
        // Destination row y is storage row y - y1 - 1; it receives source row y (storage row y - y1),
        // which was not yet overwritten when read because rows are copied upward.
        const size_t row = static_cast<size_t>(frame.x2 - frame.x1) * 4;
        for (int y = frame.y1 + 1; y < frame.y2; ++y) {
            const size_t storageRow = static_cast<size_t>(y - frame.y1 - 1);
            for (size_t i = 0; i < row; ++i) {
                const int x = frame.x1 + static_cast<int>(i / 4);
                ASSERT_EQ(shared.storage[storageRow * row + i], value(x, y, static_cast<int>(i % 4))) << x << "," << y;
            }
        }
        // The top storage row is written by nothing.
        const size_t top = static_cast<size_t>(frame.y2 - frame.y1 - 1);
        for (size_t i = 0; i < row; ++i) {
            ASSERT_EQ(shared.storage[top * row + i],
                      value(frame.x1 + static_cast<int>(i / 4), frame.y2 - 1, static_cast<int>(i % 4)));
        }
    }
}

TEST(HostPixels, MaskCompositeMapsTopDownRowsAndDimsByOpacity) {
    // The fill of 0.5 and the alpha of 0.25 differ, so a composite that also changed alpha would
    // be noticed.
    HostBuffer buffer({0, 0, 4, 4}, 4, 0.5f);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) buffer.At(x, y)[3] = 0.25f;
    // Mask over x 1..2, y 1..2; its first (top) row is frame row 2 and is fully covered.
    const uint8_t mask[2 * 2] = {255, 255, 0, 0};
    const TopDownByteMaskView view{mask, 2, 2, 2};
    // At opacity 0 uncovered pixels keep their value, so what changes is exactly the covered part.
    ASSERT_TRUE(CompositeTopDownMaskOverFloatPixels(buffer.view, {0, 0, 4, 4}, {1, 1, 3, 3}, view, 0.0f));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool covered = y == 2 && (x == 1 || x == 2);
            for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(buffer.At(x, y)[k], covered ? 1.0f : 0.5f) << x << "," << y;
            EXPECT_EQ(buffer.At(x, y)[3], 0.25f);
        }
    }

    HostBuffer black({0, 0, 4, 4}, 3, 0.5f);
    // At opacity 1 the old value is removed completely: uncovered pixels inside the rectangle
    // become 0 and covered ones become 1.
    ASSERT_TRUE(CompositeTopDownMaskOverFloatPixels(black.view, {0, 0, 4, 4}, {1, 1, 3, 3}, view, 1.0f));
    EXPECT_FLOAT_EQ(black.At(1, 1)[0], 0.0f);  // uncovered, inside the rectangle
    EXPECT_FLOAT_EQ(black.At(1, 2)[0], 1.0f);  // covered
    EXPECT_FLOAT_EQ(black.At(0, 0)[0], 0.5f);  // outside the rectangle

    HostBuffer partial({0, 0, 1, 1}, 3, 0.4f);
    const uint8_t half = 51;  // coverage 0.2
    // 51 / 255 is 0.2, which gives 0.2 + 0.8 * 0.5 * 0.4 = 0.36.
    ASSERT_TRUE(CompositeTopDownMaskOverFloatPixels(partial.view, {0, 0, 1, 1}, {0, 0, 1, 1}, {&half, 1, 1, 1}, 0.5f));
    EXPECT_FLOAT_EQ(partial.At(0, 0)[0], 0.2f + 0.8f * 0.5f * 0.4f);
}

TEST(HostPixels, MaskCompositeClipsToWindowAndRefusesUnusableInput) {
    const uint8_t full[4] = {255, 255, 255, 255};
    const TopDownByteMaskView good{full, 2, 2, 2};
    struct Case {
        const char* name;
        PixelBounds maskBounds;
        TopDownByteMaskView mask;
        float opacity;
        int components;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Apart from the named defect a row is meant to be acceptable, so a refusal can be traced to
    // one check.
    const Case cases[] = {
        {"opacity above one", {0, 0, 2, 2}, good, 1.0001f, 3},
        {"opacity nan", {0, 0, 2, 2}, good, nan, 3},
        {"opacity negative", {0, 0, 2, 2}, good, -0.1f, 3},
        {"opacity infinite", {0, 0, 2, 2}, good, std::numeric_limits<float>::infinity(), 3},
        {"empty mask bounds", {0, 0, 0, 2}, good, 0.5f, 3},
        {"width mismatch", {0, 0, 3, 2}, good, 0.5f, 3},
        {"height mismatch", {0, 0, 2, 1}, good, 0.5f, 3},
        {"zero row bytes", {0, 0, 2, 2}, {full, 0, 2, 2}, 0.5f, 3},
        {"row bytes shorter than a row", {0, 0, 2, 2}, {full, 1, 2, 2}, 0.5f, 3},
        {"negative short row bytes", {0, 0, 2, 2}, {full + 2, -1, 2, 2}, 0.5f, 3},
        {"null mask", {0, 0, 2, 2}, {nullptr, 2, 2, 2}, 0.5f, 3},
        {"unsupported components", {0, 0, 2, 2}, good, 0.5f, 2},
        {"outside the buffer", {10, 10, 12, 12}, good, 0.5f, 3},
    };
    for (const Case& c : cases) {
        // A new buffer for each case keeps an unexpected write in one from showing up in the next.
        HostBuffer buffer({0, 0, 4, 4}, c.components, 0.5f);
        EXPECT_FALSE(CompositeTopDownMaskOverFloatPixels(buffer.view, {0, 0, 4, 4}, c.maskBounds, c.mask, c.opacity))
            << c.name;
        for (float v : buffer.storage) EXPECT_EQ(v, 0.5f) << c.name;
    }

    // A negative row distance walks the mask upward in memory and is accepted.
    const uint8_t rows[4] = {0, 0, 255, 255};
    HostBuffer buffer({0, 0, 2, 2}, 3, 0.5f);
    // The view starts at rows + 2 and steps by -2, so its first row is the pair of 255s and its
    // second row the pair of zeros.
    ASSERT_TRUE(
        CompositeTopDownMaskOverFloatPixels(buffer.view, {0, 0, 2, 2}, {0, 0, 2, 2}, {rows + 2, -2, 2, 2}, 0.0f));
    EXPECT_FLOAT_EQ(buffer.At(0, 1)[0], 1.0f);  // top row reads rows[2]
    EXPECT_FLOAT_EQ(buffer.At(0, 0)[0], 0.5f);

    // Only the window's part of the mask is drawn.
    HostBuffer clipped({0, 0, 4, 4}, 3, 0.5f);
    // The mask covers x 0..1 but the window ends at x 1, so column 1 keeps its fill.
    ASSERT_TRUE(CompositeTopDownMaskOverFloatPixels(clipped.view, {0, 0, 1, 4}, {0, 0, 2, 2}, good, 0.0f));
    EXPECT_FLOAT_EQ(clipped.At(0, 0)[0], 1.0f);
    EXPECT_FLOAT_EQ(clipped.At(1, 0)[0], 0.5f);
}

// Rectangle of pixels that the notice changed in a frame filled with 0.5.
struct Changed {
    // Starts inverted so that the first changed pixel sets all four sides. With 1 << 30 the width
    // of an untouched frame, -2^31, still fits in an int and fails the size checks.
    int x1 = 1 << 30, y1 = 1 << 30, x2 = -(1 << 30), y2 = -(1 << 30);
    float brightest = 0.0f;
};

// Draws the notice on a uniform frame and measures the box of pixels whose first component moved.
// Dimming turns 0.5 into about 0.11, so the panel background marks the extent even where no text
// is drawn.
Changed NoticeFootprint(const PixelBounds& frame, int components = 4) {
    HostBuffer buffer(frame, components, 0.5f);
    EXPECT_TRUE(CompositeColdRuntimeLoadingNotification(buffer.view, frame, frame, frame));
    Changed changed;
    for (int y = frame.y1; y < frame.y2; ++y) {
        for (int x = frame.x1; x < frame.x2; ++x) {
            const float* p = buffer.At(x, y);
            if (components == 4) {
                // Alpha must survive on panel and text pixels as well as outside them.
                EXPECT_EQ(p[3], 0.5f);
            }
            if (p[0] != 0.5f) {
                changed.x1 = std::min(changed.x1, x);
                changed.y1 = std::min(changed.y1, y);
                changed.x2 = std::max(changed.x2, x + 1);
                changed.y2 = std::max(changed.y2, y + 1);
                changed.brightest = std::max(changed.brightest, p[0]);
            }
        }
    }
    return changed;
}

TEST(HostPixels, NoticePanelSizeAndPlacement) {
    struct Case {
        PixelBounds frame;
        int panelWidth;
        int panelHeight;
    };
    // The sizes fit a width of 0.7 of the frame held within 240..760 and a height of a seventh
    // held within 92..150, neither larger than the frame. For example 1000 x 700 gives 700 x 100,
    // while 200 x 80 is filled completely.
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 760, 150}, {{0, 0, 200, 80}, 200, 80},       {{0, 0, 342, 100}, 240, 92},
        {{0, 0, 343, 100}, 240, 92},    {{0, 0, 1087, 700}, 760, 100},    {{0, 0, 1088, 1057}, 760, 150},
        {{0, 0, 800, 644}, 560, 92},    {{-100, 50, 900, 750}, 700, 100},
    };
    for (const Case& c : cases) {
        const int W = c.frame.x2 - c.frame.x1;
        const int H = c.frame.y2 - c.frame.y1;
        const Changed changed = NoticeFootprint(c.frame);
        // Integer division puts an odd leftover pixel on the far side: (343 - 240) / 2 is 51,
        // leaving 52 on the right. The frame with negative x1 shows that the offset counts from
        // the frame corner, -100 + 150 = 50.
        EXPECT_EQ(changed.x1, c.frame.x1 + (W - c.panelWidth) / 2) << W << "x" << H;
        EXPECT_EQ(changed.x2 - changed.x1, c.panelWidth) << W << "x" << H;
        EXPECT_EQ(changed.y1, c.frame.y1 + (H - c.panelHeight) / 2) << W << "x" << H;
        EXPECT_EQ(changed.y2 - changed.y1, c.panelHeight) << W << "x" << H;
        // Text strokes reach (nearly) full white; the background is dimmed to 22 %.
        EXPECT_GT(changed.brightest, 0.9f) << W << "x" << H;
    }
    const Changed rgb = NoticeFootprint({0, 0, 640, 360}, 3);
    // 0.7 * 640 = 448, so three-component buffers get the same panel width rule.
    EXPECT_EQ(rgb.x2 - rgb.x1, 448);
}

TEST(HostPixels, NoticeDrawsTextInsideAndDimsTheRest) {
    const PixelBounds frame{0, 0, 1920, 1080};
    // On a white frame the background becomes exactly the dimming factor and full coverage stays
    // 1, which makes the two easy to tell apart.
    HostBuffer buffer(frame, 3, 1.0f);
    ASSERT_TRUE(CompositeColdRuntimeLoadingNotification(buffer.view, frame, frame, frame));
    int dimmed = 0;
    int white = 0;
    // The panel of 760 x 150 is centred: (1920 - 760) / 2 = 580 and (1080 - 150) / 2 = 465.
    for (int y = 465; y < 615; ++y) {
        for (int x = 580; x < 1340; ++x) {
            const float v = buffer.At(x, y)[0];
            dimmed += std::fabs(v - 0.22f) < 1e-6f;
            white += v == 1.0f;
        }
    }
    // More than half of the 114000 panel pixels must be plain background, and enough must be fully
    // white to prove that text was drawn.
    EXPECT_GT(dimmed, 760 * 150 / 2);
    EXPECT_GT(white, 500);
    // No glyph touches the 16-pixel side margins of the panel.
    for (int y = 465; y < 615; ++y) {
        for (int x = 580; x < 596; ++x) EXPECT_NEAR(buffer.At(x, y)[0], 0.22f, 1e-6f);
    }
}

TEST(HostPixels, NoticeRefusesPartialRendersAndOtherKinds) {
    const PixelBounds frame{0, 0, 640, 360};
    HostBuffer buffer(frame, 4, 0.5f);
    // The three rectangles must agree: a half-width first one or a second one a single row short
    // is enough for a refusal.
    EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(buffer.view, {0, 0, 320, 360}, frame, frame));
    EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(buffer.view, frame, {0, 0, 640, 359}, frame));
    EXPECT_FALSE(CompositeViewerNotification(buffer.view, frame, frame, frame, static_cast<ViewerNotification>(2)));
    EXPECT_FALSE(CompositeViewerNotification(buffer.view, frame, frame, frame, static_cast<ViewerNotification>(0)));
    // Here the three rectangles do agree, so it is their zero width that has to be refused.
    const PixelBounds empty{5, 5, 5, 9};
    EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(buffer.view, empty, empty, empty));
    HostBuffer twoComponents(frame, 2, 0.5f);
    EXPECT_FALSE(CompositeColdRuntimeLoadingNotification(twoComponents.view, frame, frame, frame));
    // The refused calls on the four-component buffer share it, so one check at the end covers them
    // together.
    for (float v : buffer.storage) EXPECT_EQ(v, 0.5f);
}

}  // namespace
}  // namespace velmora
