// Square-pixel resampling of non-square host images and the commit back onto the host output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render/SquarePixelsInternal.h"

namespace velmora::native {
namespace {

// A float image of its own storage over the bounds, every component of pixel (x, y) = f(x, y, c).
template <class F>
std::unique_ptr<RenderImage> Image(PixelBounds bounds, int components, F value) {
    auto image = std::make_unique<RenderImage>();
    image->bounds = bounds;
    image->regionOfDefinition = bounds;
    image->components = components;
    const int width = bounds.x2 - bounds.x1;
    const int height = bounds.y2 - bounds.y1;
    // Widened to size_t first, so the product is not computed in int.
    image->ownedPixels.resize(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                // Storage is indexed from zero with rows packed without padding, while the value
                // function receives coordinates that include the bounds' origin.
                image->ownedPixels[(static_cast<size_t>(y) * width + x) * components + c] =
                    value(bounds.x1 + x, bounds.y1 + y, c);
            }
        }
    }
    // Taken only after the resize, which may move the storage. Handing on the unique_ptr later
    // leaves the image in place, so the pointer stays valid.
    image->pixels = image->ownedPixels.data();
    // Four bytes per float component: a row of 6 pixels with 4 components takes 96 bytes.
    image->rowBytes = static_cast<int64_t>(width) * components * 4;
    return image;
}

// Every value tells its own position while columns stay below 100 and rows below 10: pixel (3, 2)
// in channel 1 holds 3 + 200 + 1000 = 1203.
std::unique_ptr<RenderImage> Ramp(PixelBounds bounds, int components = 4) {
    return Image(bounds, components, [](int x, int y, int c) { return static_cast<float>(x + 100 * y + 1000 * c); });
}

float At(const RenderImage& image, int x, int y, int c) { return image.getPixelAddress(x, y)[c]; }

// Compares side by side instead of as a whole, so a failure names the edge that differs.
void ExpectBounds(const PixelBounds& actual, const PixelBounds& expected) {
    EXPECT_EQ(actual.x1, expected.x1);
    EXPECT_EQ(actual.y1, expected.y1);
    EXPECT_EQ(actual.x2, expected.x2);
    EXPECT_EQ(actual.y2, expected.y2);
}

TEST(SquarePixelPlan, OnlyRatiosFromAFifthOfATenthToTwentyThatAreNotOne) {
    struct Case {
        double ratio;
        bool planned;
    };
    // The limits 0.05 and 20 are themselves accepted. A ratio within 5e-7 of one counts as square
    // and needs no plan, while one 2e-6 away already gets one. NaN and infinity must be turned
    // down as well.
    const Case cases[] = {
        {1.0, false},
        {1.0 + 5e-7, false},
        {1.0 - 5e-7, false},
        {std::nan(""), false},
        {std::numeric_limits<double>::infinity(), false},
        {0.04, false},
        {21.0, false},
        {0.05, true},
        {20.0, true},
        {2.0, true},
        {0.9, true},
        {1.0 + 2e-6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        const std::optional<SquarePixelPlan> plan = PlanSquarePixels(c.ratio);
        ASSERT_EQ(plan.has_value(), c.planned);
        if (plan) {
            // The plan carries the exact ratio it was given, neither rounded nor clamped.
            EXPECT_EQ(plan->pixel_aspect_ratio, c.ratio);
        }
    }
}

TEST(SquarePixelPlan, SquareRectScalesColumnsOutwardOnly) {
    struct Case {
        double ratio;
        RenderRect rect;
        RenderRect square;
    };
    // The left edge rounds down and the right edge up, so the square rectangle covers the whole
    // host one, also for negative columns: at 0.5, -3 becomes -1.5 and then -2, and 3 becomes 1.5
    // and then 2. Rows are never scaled.
    const Case cases[] = {
        {2.0, {10, 3, 101, 7}, {20, 3, 202, 7}},  // exact products stay put despite the 1e-9 nudges
        {0.9, {10, 3, 101, 7}, {9, 3, 91, 7}},    // 9 stays 9; 90.9 rounds up to 91
        {0.5, {-3, 0, 3, 1}, {-2, 0, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(SquareRect(c.rect, SquarePixelPlan{c.ratio}), c.square);
    }
}

TEST(SquarePixelResampling, LinearWhereFinerAreaWhereCoarserClampedAtTheEdges) {
    struct Case {
        const char* name;
        double ratio;
        int hostWidth;
        int squareWidth;
        double (*expected)(int column);  // channel 0 of square column d, from the host ramp v(x) = x
    };
    // At ratio 2, column 0 samples host position -0.25 and is clamped to 0, column 1 reads 0.25,
    // and column 7 samples 3.25 and is clamped to 3. At ratio 0.5, column 3 averages host columns
    // 6 and 7 to 6.5.
    const Case cases[] = {
        // Twice as wide: linear interpolation at (d + 0.5) / 2 - 0.5, clamped to the host columns.
        {"ratio 2", 2.0, 4, 8, [](int d) { return std::clamp(d / 2.0 - 0.25, 0.0, 3.0); }},
        // Half as wide: each square column is the mean of the two host columns it covers.
        {"ratio 0.5", 0.5, 8, 4, [](int d) { return 2.0 * d + 0.5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ramp in channel 0 shows where each column samples. The constant in the other
        // channels survives only if the filter weights sum to one, at the clamped edges too.
        auto host =
            Image(PixelBounds{0, 0, c.hostWidth, 2}, 3, [](int x, int, int ch) { return ch == 0 ? float(x) : 0.5f; });
        std::unique_ptr<RenderImage> square = ResampleToSquarePixels(*host, SquarePixelPlan{c.ratio});
        ASSERT_TRUE(square);
        ExpectBounds(square->bounds, PixelBounds{0, 0, c.squareWidth, 2});
        // The copy has to declare square pixels, or a later reader could apply the ratio a second
        // time.
        EXPECT_EQ(square->pixelAspectRatio, 1.0);
        for (int y = 0; y < 2; ++y) {
            for (int d = 0; d < c.squareWidth; ++d) {
                EXPECT_FLOAT_EQ(At(*square, d, y, 0), static_cast<float>(c.expected(d))) << "column " << d;
                EXPECT_FLOAT_EQ(At(*square, d, y, 1), 0.5f) << "weights of every column sum to 1";
            }
        }
    }
}

TEST(SquarePixelResampling, IdentityCarriesTheRatioAndUnusableImagesGiveNothing) {
    auto host = Ramp(PixelBounds{0, 0, 10, 2});
    host->contentIdentifier = "frame-7";
    std::unique_ptr<RenderImage> square = ResampleToSquarePixels(*host, SquarePixelPlan{0.9});
    ASSERT_TRUE(square);
    // The ratio is written with 17 significant digits, enough to tell any two doubles apart, so
    // copies of one frame made at different ratios get different identifiers.
    EXPECT_EQ(square->contentIdentifier, "frame-7:square-par=0.90000000000000002");
    host->contentIdentifier.clear();
    EXPECT_EQ(ResampleToSquarePixels(*host, SquarePixelPlan{0.9})->contentIdentifier, "");

    // Three kinds of image yield null and no copy: pixels that are not float, a single component,
    // and bounds without any columns.
    auto bytes = Ramp(PixelBounds{0, 0, 4, 2});
    bytes->floatPixels = false;
    EXPECT_FALSE(ResampleToSquarePixels(*bytes, SquarePixelPlan{2.0}));
    EXPECT_FALSE(ResampleToSquarePixels(*Ramp(PixelBounds{0, 0, 4, 2}, 1), SquarePixelPlan{2.0}));
    EXPECT_FALSE(ResampleToSquarePixels(*Ramp(PixelBounds{0, 0, 0, 2}), SquarePixelPlan{2.0}));
}

// The last argument of Square says whether the image belongs to the render time. Only then does
// the session keep the host image, which Commit needs later, and the kind decides whether it is
// held as source or output.
TEST(SquarePixelSession, KeepsOnlyTheRenderTimesHostImages) {
    const RenderRect window{0, 0, 6, 3};
    SquarePixelSession session(SquarePixelPlan{2.0}, window);
    EXPECT_EQ(session.square_window, (RenderRect{0, 0, 12, 3}));

    std::unique_ptr<RenderImage> neighbour =
        session.Square(Ramp(PixelBounds{0, 0, 6, 3}), RenderRequestKind::SourceImage, false);
    ASSERT_TRUE(neighbour) << "a neighbour frame is resampled";
    EXPECT_FALSE(session.host_source) << "but never kept";

    auto bytes = Ramp(PixelBounds{0, 0, 6, 3});
    bytes->floatPixels = false;
    // A refused image must leave the session as it was, so host_output is still empty after both
    // attempts. A null image is accepted as input and gives null back.
    EXPECT_FALSE(session.Square(std::move(bytes), RenderRequestKind::OutputImage, true));
    EXPECT_FALSE(session.Square(Ramp(PixelBounds{0, 0, 6, 3}, 1), RenderRequestKind::OutputImage, true));
    EXPECT_FALSE(session.host_output);
    EXPECT_FALSE(session.Square(nullptr, RenderRequestKind::OutputImage, true));

    std::unique_ptr<RenderImage> output =
        session.Square(Ramp(PixelBounds{0, 0, 6, 3}), RenderRequestKind::OutputImage, true);
    ASSERT_TRUE(output);
    ExpectBounds(output->bounds, PixelBounds{0, 0, 12, 3});
    for (float value : output->ownedPixels) ASSERT_EQ(value, 0.0f) << "the square output starts blank";
    EXPECT_TRUE(session.host_output);
    // The host output is already held here, so the missing host source alone has to make the
    // commit fail and not dereference null.
    EXPECT_FALSE(session.Commit(*neighbour, *output)) << "no host source kept yet";

    std::unique_ptr<RenderImage> source =
        session.Square(Ramp(PixelBounds{0, 0, 6, 3}), RenderRequestKind::SourceImage, true);
    ASSERT_TRUE(source);
    EXPECT_TRUE(session.host_source);
}

TEST(SquarePixelCommit, UnchangedColumnsAreTheHostSourceBitForBitAndChangedOnesResampled) {
    const SquarePixelPlan plan{2.0};
    // The window is in host columns and leaves out columns 0 and 7, so the test can also see that
    // nothing is written on either side.
    const RenderRect window{1, 0, 7, 3};
    // Values a resampling round trip would not reproduce exactly.
    auto hostSource = Image(PixelBounds{0, 0, 8, 3}, 4,
                            [](int x, int y, int c) { return std::sin(1.7f * x + 0.3f * y + c) * 0.37f + 0.41f; });
    // The source values stay between about 0.04 and 0.78, so a 9 left in the output can only mean
    // an unwritten pixel.
    auto hostOutput = Image(PixelBounds{0, 0, 8, 3}, 4, [](int, int, int) { return 9.0f; });
    std::unique_ptr<RenderImage> squareSource = ResampleToSquarePixels(*hostSource, plan);
    ASSERT_TRUE(squareSource);
    // Starts as an exact copy of the square source, because a column counts as changed by
    // comparison with it. Any difference here would make more host pixels be resampled.
    auto squareOutput = Image(squareSource->bounds, 4, [&](int x, int y, int c) { return At(*squareSource, x, y, c); });

    // Processing changed square column 9 of row 1 only; host column 4 covers square columns 8 and 9.
    float* edited = squareOutput->getPixelAddress(9, 1);
    for (int c = 0; c < 4; ++c) edited[c] = 5.0f;
    // Set on the square output only, to check below that the commit passes it on to the host
    // output.
    squareOutput->alpha = 2;

    ASSERT_TRUE(CommitSquarePixelOutput(*squareSource, *squareOutput, *hostSource, *hostOutput, window, plan));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 8; ++x) {
            for (int c = 0; c < 4; ++c) {
                SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y) + " c " + std::to_string(c));
                const float out = At(*hostOutput, x, y, c);
                if (x < window.x1 || x >= window.x2) {
                    EXPECT_EQ(out, 9.0f) << "outside the window nothing is written";
                } else if (x == 4 && y == 1) {
                    const double mean = (At(*squareSource, 8, 1, c) + 5.0) / 2.0;  // area filter over 8 and 9
                    EXPECT_FLOAT_EQ(out, static_cast<float>(mean));
                } else {
                    EXPECT_EQ(out, At(*hostSource, x, y, c)) << "unchanged columns copy the host source verbatim";
                }
            }
        }
    }
    EXPECT_EQ(hostOutput->alpha, 2);
}

TEST(SquarePixelCommit, RefusesWhatDoesNotQualifyAndWritesNothing) {
    const SquarePixelPlan plan{2.0};
    auto hostSource = Ramp(PixelBounds{0, 0, 8, 3});
    std::unique_ptr<RenderImage> squareSource = ResampleToSquarePixels(*hostSource, plan);
    ASSERT_TRUE(squareSource);
    auto squareOutput = Ramp(squareSource->bounds);
    auto threeComponents = Ramp(squareSource->bounds, 3);
    struct Case {
        const char* name;
        RenderRect window;
        // Does not own the image. The unique_ptrs above must outlive the table.
        const RenderImage* output;
    };
    const Case cases[] = {
        {"a window beside the images", {20, 0, 30, 3}, squareOutput.get()},
        {"a window of no rows", {0, 3, 8, 3}, squareOutput.get()},
        {"another component count", {0, 0, 8, 3}, threeComponents.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh output for each case, filled with a value the host ramp never holds, since its
        // columns give 0 to 7 and each row adds 100. A partial write of host source pixels would
        // therefore show.
        auto hostOutput = Image(PixelBounds{0, 0, 8, 3}, 4, [](int, int, int) { return 9.0f; });
        EXPECT_FALSE(CommitSquarePixelOutput(*squareSource, *c.output, *hostSource, *hostOutput, c.window, plan));
        for (float value : hostOutput->ownedPixels) ASSERT_EQ(value, 9.0f);
    }
}

}  // namespace
}  // namespace velmora::native
