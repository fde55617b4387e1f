/*
 * Exercises the warped paste-back blend and the matte step on tiny synthetic images whose results
 * can be worked out by hand. A local owning image hands out borrowed views, which the tests pass
 * to the calls under test, and then reads the output back through the same buffer. Values that
 * must be copied are compared bit for bit, blended ones with float tolerance. Larger images check
 * the choice between serial and parallel work, and malformed layouts, options and modes check the
 * status codes and messages.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "image/HostEncoding.h"
#include "image/PasteBackBlend.h"

namespace velmora {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Owns interleaved floats with no row padding. Views taken from it borrow data.data(), so the
// Image must outlive them and the vector must not grow while one is in use.
struct Image {
    std::vector<float> data;
    int width;
    int height;
    int channels;
    // The pixel must hold exactly c values, since nothing here checks it: a 6 x 1 image with 4
    // channels needs 24 floats, and a shorter pixel would make At() and the views run past the
    // buffer.
    Image(int w, int h, int c, std::vector<float> pixel) : width(w), height(h), channels(c) {
        for (int i = 0; i < w * h; ++i) data.insert(data.end(), pixel.begin(), pixel.end());
    }
    // Not bounds checked. Widening y to size_t first keeps the row offset out of int arithmetic.
    // In a 6-wide, 4-channel image, At(4, 0) is float 16.
    float* At(int x, int y) { return data.data() + (static_cast<size_t>(y) * width + x) * channels; }
    // The stride counts floats, not bytes: 300 pixels of 3 channels give 900.
    FloatImageView View(bool premultiplied = false) const {
        return {data.data(), width, height, channels, static_cast<int64_t>(width) * channels, premultiplied};
    }
    MutableFloatImageView Mutable() {
        return {data.data(), width, height, channels, static_cast<int64_t>(width) * channels};
    }
};

TEST(BlendWarpedPasteBackRoi, MaskRulesInSrgb) {
    Image plate(6, 1, 4, {0.2f, 0.4f, 0.6f, 0.8f});
    Image warped(6, 1, 3, {1.0f, 0.0f, 0.5f});
    Image mask(6, 1, 1, {0.0f});
    // The first four masks give no blend at all. Infinity belongs with them: it counts as no mask
    // instead of being clamped to 1 as the finite 2.0 is.
    const float masks[6] = {0.0f, -1.0f, kInf, kNan, 0.5f, 2.0f};
    for (int x = 0; x < 6; ++x) mask.At(x, 0)[0] = masks[x];
    // The -1 fill differs from the plate, so a pixel that the blend skipped instead of copying
    // would show up.
    Image out(6, 1, 4, {-1.0f, -1.0f, -1.0f, -1.0f});
    WarpedPasteBackBlendOptions options;
    options.amount = 0.5;
    options.encoding = HostEncoding::Srgb;
    ASSERT_TRUE(BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), out.Mutable(), options).ok());
    for (int x = 0; x < 4; ++x) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(out.At(x, 0)[k], plate.At(x, 0)[k]) << x;  // copied as is
    }
    // Mask 0.5 x amount 0.5 = 0.25; mask 2 acts as 1, so the weight is the amount.
    EXPECT_FLOAT_EQ(out.At(4, 0)[0], 0.2f * 0.75f + 1.0f * 0.25f);
    // 0.45 + 0.125 = 0.575. Red and blue start from different plate and warped values, so swapped
    // channels would fail.
    EXPECT_FLOAT_EQ(out.At(4, 0)[2], 0.6f * 0.75f + 0.5f * 0.25f);
    // Weight 0.5 gives 0.2 x 0.5 + 1.0 x 0.5 = 0.6.
    EXPECT_FLOAT_EQ(out.At(5, 0)[0], 0.6f);
    // Alpha comes from the plate even where colour is blended; the warped image has three channels
    // and carries none.
    EXPECT_EQ(out.At(5, 0)[3], 0.8f);

    // Full weight in a direct encoding copies the warped colour bit for bit.
    options.amount = 1.0;
    mask.At(5, 0)[0] = 1.0f;
    // A value with many significant bits, so that a detour through extra arithmetic is likely to
    // change its last bits and fail the byte comparison.
    warped.At(5, 0)[1] = 0.123456789f;
    ASSERT_TRUE(BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), out.Mutable(), options).ok());
    // Three floats cover the colour alone; the fourth float of the output is alpha, which has no
    // counterpart in the warped pixel.
    EXPECT_EQ(std::memcmp(out.At(5, 0), warped.At(5, 0), 3 * sizeof(float)), 0);
    // Amounts above 1 are clamped.
    options.amount = 7.0;
    ASSERT_TRUE(BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), out.Mutable(), options).ok());
    // Amount 7 acts as 1, so mask 0.5 gives weight 0.5 and 0.1 + 0.5 = 0.6. An unclamped weight of
    // 3.5 would give 3.0.
    EXPECT_FLOAT_EQ(out.At(4, 0)[0], 0.6f);
}

TEST(BlendWarpedPasteBackRoi, HostEncodingsAndPremultipliedAlpha) {
    // Premultiplied linear pixel with alpha 0.5: mixed unpremultiplied, in linear light.
    Image plate(1, 1, 4, {0.1f, 0.1f, 0.1f, 0.5f});
    Image warped(1, 1, 3, {1.0f, 1.0f, 1.0f});
    Image mask(1, 1, 1, {1.0f});
    Image out(1, 1, 4, {0, 0, 0, 0});
    WarpedPasteBackBlendOptions options;
    options.amount = 0.25;
    options.encoding = HostEncoding::LinearRec709;
    ASSERT_TRUE(BlendWarpedPasteBackRoi(plate.View(true), warped.View(), mask.View(), out.Mutable(), options).ok());
    // Dividing by alpha gives 0.1 / 0.5 = 0.2, the mix gives 0.15 + 0.25 = 0.4, and multiplying by
    // alpha again gives 0.2.
    EXPECT_FLOAT_EQ(out.At(0, 0)[0], 0.5f * (0.2f * 0.75f + 1.0f * 0.25f));
    EXPECT_EQ(out.At(0, 0)[3], 0.5f);
    // The same pixel flagged straight is not divided.
    ASSERT_TRUE(BlendWarpedPasteBackRoi(plate.View(false), warped.View(), mask.View(), out.Mutable(), options).ok());
    // 0.075 + 0.25 = 0.325, against 0.2 for the premultiplied reading of the same numbers, so the
    // flag on the plate view decides the result.
    EXPECT_FLOAT_EQ(out.At(0, 0)[0], 0.1f * 0.75f + 0.25f);

    // A NaN plate colour under a positive mask is sanitised before blending; under a zero mask it is copied.
    Image broken(2, 1, 3, {kNan, 0.5f, 0.5f});
    Image masks(2, 1, 1, {0.0f});
    masks.At(1, 0)[0] = 1.0f;
    Image grey(2, 1, 3, {0.5f, 0.5f, 0.5f});
    Image result(2, 1, 3, {0, 0, 0});
    options.amount = 0.5;
    options.encoding = HostEncoding::Srgb;
    ASSERT_TRUE(BlendWarpedPasteBackRoi(broken.View(), grey.View(), masks.View(), result.Mutable(), options).ok());
    // NaN never compares equal to itself, so the copy has to be tested with isnan.
    EXPECT_TRUE(std::isnan(result.At(0, 0)[0]));
    // The NaN is replaced by 0, so the result is 0 x 0.5 + 0.5 x 0.5 = 0.25.
    EXPECT_FLOAT_EQ(result.At(1, 0)[0], 0.25f);
}

TEST(BlendWarpedPasteBackRoi, MaskOverlayAndInPlace) {
    Image plate(2, 1, 4, {0.2f, 0.2f, 0.2f, 0.7f});
    Image warped(2, 1, 3, {1.0f, 1.0f, 1.0f});
    Image mask(2, 1, 1, {0.0f});
    mask.At(1, 0)[0] = 1.0f;
    WarpedPasteBackBlendOptions options;
    // With amount 0 the warped image has no weight, so a change in the output can come from the
    // overlay alone. It also shows that the overlay does not scale with the amount.
    options.amount = 0.0;
    options.maskOverlay = true;
    options.encoding = HostEncoding::Srgb;
    // In place: output and plate share memory; alpha stays.
    ASSERT_TRUE(BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), plate.Mutable(), options).ok());
    EXPECT_EQ(plate.At(0, 0)[0], 0.2f);
    // At mask 1 the overlay colour (0.05, 1.0, 0.3) gets weight 0.45 over the plate: red becomes
    // 0.11 + 0.0225 = 0.1325, green 0.56 and blue 0.245.
    EXPECT_FLOAT_EQ(plate.At(1, 0)[0], 0.2f * 0.55f + 0.05f * 0.45f);
    EXPECT_FLOAT_EQ(plate.At(1, 0)[1], 0.2f * 0.55f + 1.0f * 0.45f);
    EXPECT_FLOAT_EQ(plate.At(1, 0)[2], 0.2f * 0.55f + 0.3f * 0.45f);
    EXPECT_EQ(plate.At(1, 0)[3], 0.7f);
}

TEST(BlendWarpedPasteBackRoi, ParallelDecisionAndErrors) {
    // 300 x 220 is 66,000 pixels, just above the 65,535 of the small image below, so the two sizes
    // bracket the point where parallel work starts.
    Image plate(300, 220, 3, {0.3f, 0.3f, 0.3f});
    Image warped(300, 220, 3, {0.9f, 0.1f, 0.5f});
    Image mask(300, 220, 1, {0.5f});
    Image serialOut(300, 220, 3, {0, 0, 0});
    Image parallelOut(300, 220, 3, {0, 0, 0});
    WarpedPasteBackBlendOptions options;
    options.amount = 0.8;
    options.encoding = HostEncoding::AcescctAp1;
    WarpedPasteBackBlendDiagnostics diagnostics;
    ASSERT_TRUE(
        BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), parallelOut.Mutable(), options, &diagnostics)
            .ok());
    EXPECT_TRUE(diagnostics.parallel);
    options.serial = true;
    ASSERT_TRUE(
        BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), serialOut.Mutable(), options, &diagnostics)
            .ok());
    EXPECT_FALSE(diagnostics.parallel);
    // Exact equality, without tolerance: splitting the work must not change a single value.
    EXPECT_EQ(serialOut.data, parallelOut.data);
    Image small(255, 257, 3, {0.3f, 0.3f, 0.3f});  // 65,535 pixels: serial
    Image smallMask(255, 257, 1, {0.5f});
    options.serial = false;
    // The small image serves as plate, warped input and output at once. Its colours are not
    // checked here, as the call is about the decision in the diagnostics.
    ASSERT_TRUE(
        BlendWarpedPasteBackRoi(small.View(), small.View(), smallMask.View(), small.Mutable(), options, &diagnostics)
            .ok());
    EXPECT_FALSE(diagnostics.parallel);

    Image rgba(300, 220, 4, {0.3f, 0.3f, 0.3f, 1.0f});
    // One row shorter than the plate.
    Image shortMask(300, 219, 1, {0.5f});
    // Each entry spoils one thing in an otherwise valid call. The stride of 899 is one float less
    // than the 300 x 3 = 900 a row needs.
    const struct {
        const char* name;
        FloatImageView plate, warped, mask;
        MutableFloatImageView output;
    } layouts[] = {
        {"output channels", plate.View(), warped.View(), mask.View(), rgba.Mutable()},
        {"warped channels", plate.View(), rgba.View(), mask.View(), serialOut.Mutable()},
        {"mask size", plate.View(), warped.View(), shortMask.View(), serialOut.Mutable()},
        {"mask channels", plate.View(), warped.View(), warped.View(), serialOut.Mutable()},
        {"null plate", {nullptr, 300, 220, 3, 900, false}, warped.View(), mask.View(), serialOut.Mutable()},
        {"short stride", {plate.data.data(), 300, 220, 3, 899, false}, warped.View(), mask.View(), serialOut.Mutable()},
    };
    for (const auto& c : layouts) {
        // Set to true beforehand, so that false afterwards proves that a rejected call resets the
        // diagnostics too.
        diagnostics.parallel = true;
        const Status status = BlendWarpedPasteBackRoi(c.plate, c.warped, c.mask, c.output, {}, &diagnostics);
        EXPECT_EQ(status.code, StatusCode::InvalidLayout) << c.name;
        EXPECT_EQ(status.message, "Invalid warped paste-back ROI layout.") << c.name;
        EXPECT_FALSE(diagnostics.parallel);
    }
    // The layouts are valid here, so the rejection comes from the options: a NaN amount, unlike
    // 7.0 above, is refused instead of clamped, and encodings outside the known range are refused
    // on both sides. These calls also omit the diagnostics pointer, which is optional.
    for (const WarpedPasteBackBlendOptions& bad :
         {WarpedPasteBackBlendOptions{kNan, HostEncoding::Srgb, false, false},
          WarpedPasteBackBlendOptions{0.5, static_cast<HostEncoding>(6), false, false},
          WarpedPasteBackBlendOptions{0.5, static_cast<HostEncoding>(-1), false, false}}) {
        const Status status =
            BlendWarpedPasteBackRoi(plate.View(), warped.View(), mask.View(), serialOut.Mutable(), bad);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid warped paste-back blend options.");
    }
}

TEST(ApplyPremultipliedMatteRoi, AlphaModes) {
    struct Case {
        const char* name;
        int channels;
        HostAlpha alpha;
        float matte;
        std::vector<float> expected;
    };
    // The start pixel is (0.8, 0.6, 0.4), with alpha 0.5 when there are four channels. Straight
    // colour is multiplied by its alpha as well as by the matte, 0.8 x 0.5 x 0.5 = 0.2, while
    // premultiplied colour takes the matte alone, 0.8 x 0.5 = 0.4. Alpha becomes 0.5 x 0.5 = 0.25
    // in both. Mattes are clamped to 0..1, so 1.7 leaves the premultiplied pixel unchanged, and
    // NaN acts as 0.
    const Case cases[] = {
        {"rgb", 3, HostAlpha::Opaque, 0.5f, {0.4f, 0.3f, 0.2f}},
        {"opaque", 4, HostAlpha::Opaque, 0.5f, {0.4f, 0.3f, 0.2f, 0.5f}},
        {"straight", 4, HostAlpha::Straight, 0.5f, {0.2f, 0.15f, 0.1f, 0.25f}},
        {"premultiplied", 4, HostAlpha::Premultiplied, 0.5f, {0.4f, 0.3f, 0.2f, 0.25f}},
        {"negative matte", 4, HostAlpha::Straight, -0.2f, {0, 0, 0, 0}},
        {"matte above one", 4, HostAlpha::Premultiplied, 1.7f, {0.8f, 0.6f, 0.4f, 0.5f}},
        {"nan matte", 3, HostAlpha::Opaque, kNan, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The matte is applied in place, so each case needs a fresh image holding the start pixel.
        Image out(1, 1, c.channels,
                  c.channels == 4 ? std::vector<float>{0.8f, 0.6f, 0.4f, 0.5f} : std::vector<float>{0.8f, 0.6f, 0.4f});
        Image matte(1, 1, 1, {c.matte});
        ASSERT_TRUE(ApplyPremultipliedMatteRoi(out.Mutable(), matte.View(), c.alpha).ok()) << c.name;
        for (int k = 0; k < c.channels; ++k) EXPECT_FLOAT_EQ(out.data[k], c.expected[k]) << c.name << " " << k;
    }
    Image out(4, 4, 4, {0.5f, 0.5f, 0.5f, 1.0f});
    Image matte(4, 3, 1, {1.0f});
    EXPECT_EQ(ApplyPremultipliedMatteRoi(out.Mutable(), matte.View(), HostAlpha::Opaque).message,
              "Invalid matte output ROI layout.");
    Image fits(4, 4, 1, {1.0f});
    // The sizes match this time, so the unknown alpha mode is what fails. It is reported as
    // InvalidLayout, not as InvalidArgument like the bad blend options.
    const Status status = ApplyPremultipliedMatteRoi(out.Mutable(), fits.View(), static_cast<HostAlpha>(3));
    EXPECT_EQ(status.code, StatusCode::InvalidLayout);
    EXPECT_EQ(status.message, "Invalid matte output ROI layout.");
    // The rejected calls have left the pixel data as it was.
    EXPECT_EQ(out.data[0], 0.5f);
}

}  // namespace
}  // namespace velmora
