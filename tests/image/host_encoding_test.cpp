/*
 * Checks the conversions between host colour encodings and sRGB, from name lookup, gamut matrices
 * and single curves up to whole pixels and the row converter. Fixed reference numbers anchor the
 * curves; other tests chain the functions, for example decoding a host value to sRGB and encoding
 * it again as LinearRec709 to read its linear light. The row tests take their input from a Frame
 * and fill outputs and counters with marker values beforehand, so that memory left untouched can
 * be recognised. Values that must pass through are compared by their bits, computed ones mostly
 * with a tolerance.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/HostEncoding.h"

namespace velmora {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// The loops that must hold for each encoding run over this list, so a new encoding has to be added
// here by hand to be covered.
const HostEncoding kAllEncodings[] = {HostEncoding::Auto,          HostEncoding::Srgb,
                                      HostEncoding::Rec709Gamma24, HostEncoding::DavinciIntermediateWideGamut,
                                      HostEncoding::AcescctAp1,    HostEncoding::LinearRec709};

// Compares the representation, not the value: unlike ==, it tells -0.0 from 0.0 and accepts a NaN
// that has the same bits.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

TEST(HostEncoding, OfxColourspaceNamesMatchExactly) {
    struct Case {
        const char* name;
        HostEncoding encoding;
        bool known;
    };
    const Case cases[] = {
        {"srgb_tx", HostEncoding::Srgb, true},
        {"srgb_display", HostEncoding::Srgb, true},
        {"g24_rec709_tx", HostEncoding::Rec709Gamma24, true},
        {"rec1886_rec709_display", HostEncoding::Rec709Gamma24, true},
        {"davinci_intermediate_widegamut", HostEncoding::DavinciIntermediateWideGamut, true},
        {"ACEScct", HostEncoding::AcescctAp1, true},
        {"lin_rec709_srgb", HostEncoding::LinearRec709, true},
        {"acescct", HostEncoding::Auto, false},
        {"", HostEncoding::Auto, false},
        {"ACEScct ", HostEncoding::Auto, false},
        {"srgb", HostEncoding::Auto, false},
    };
    for (const Case& c : cases) {
        // An unrecognised name gives Auto with known set to false. Matching is case-sensitive and
        // does not trim, so "acescct" fails, and so does "ACEScct " with its trailing space.
        const HostEncodingMatch match = HostEncodingForOfxColourspace(c.name);
        EXPECT_EQ(match.encoding, c.encoding) << c.name;
        EXPECT_EQ(match.known, c.known) << c.name;
    }
}

TEST(HostEncoding, Names) {
    // Ties the numeric values of the enumerators to their names, so reordering the enum breaks
    // this test. The values 6 and -1 lie just outside the range 0 to 5 and must give the fallback
    // name.
    const std::pair<int, const char*> cases[] = {
        {0, "auto"},        {1, "srgb"},          {2, "rec709-gamma2.4"}, {3, "davinci-intermediate-wide-gamut"},
        {4, "acescct-ap1"}, {5, "linear-rec709"}, {6, "unknown"},         {-1, "unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(HostEncodingName(static_cast<HostEncoding>(value)), name) << value;
    }
}

TEST(HostEncoding, GamutMatrices) {
    // The matrices are row-major: element [i * 3 + j] carries input channel j into output channel
    // i. The first row shows the white point rule checked below: 1.70505 - 0.62179 - 0.08326 = 1.
    const GamutMatrix ap1To709 = HostGamutToRec709(HostEncoding::AcescctAp1);
    const GamutMatrix ap1From709 = Rec709ToHostGamut(HostEncoding::AcescctAp1);
    EXPECT_NEAR(ap1To709[0], 1.705050992657984, 1e-12);
    EXPECT_NEAR(ap1To709[1], -0.6217921206570046, 1e-12);
    EXPECT_NEAR(ap1To709[2], -0.08325887200097865, 1e-12);
    EXPECT_NEAR(ap1From709[0], 0.6130974024011875, 1e-12);
    EXPECT_NEAR(ap1From709[1], 0.3395231461841056, 1e-12);
    EXPECT_NEAR(ap1From709[2], 0.04737945141470667, 1e-12);

    for (HostEncoding encoding : {HostEncoding::AcescctAp1, HostEncoding::DavinciIntermediateWideGamut}) {
        const GamutMatrix to = HostGamutToRec709(encoding);
        const GamutMatrix from = Rec709ToHostGamut(encoding);
        for (int i = 0; i < 3; ++i) {
            // Both gamuts end at the D65 white: equal RGB stays equal.
            EXPECT_NEAR(to[i * 3] + to[i * 3 + 1] + to[i * 3 + 2], 1.0, 1e-9) << HostEncodingName(encoding);
            for (int j = 0; j < 3; ++j) {
                double product = 0.0;
                // Multiplies the two directions. The product must be the identity, or colours
                // would drift with each round trip.
                for (int k = 0; k < 3; ++k) product += to[i * 3 + k] * from[k * 3 + j];
                EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-12);
            }
        }
    }
    // DaVinci Wide Gamut's red primary lies far outside Rec.709.
    EXPECT_GT(HostGamutToRec709(HostEncoding::DavinciIntermediateWideGamut)[0], 1.5);
    // Linear Rec.709 already has the target primaries, so its matrix is compared exactly and not
    // with a tolerance.
    const GamutMatrix identity = HostGamutToRec709(HostEncoding::LinearRec709);
    EXPECT_EQ(identity, (GamutMatrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(HostEncoding, CurveReferencePoints) {
    // Linear 0.18 is sRGB 0.4613561; 0.5 through a 2.4 gamma is linear 0.1894646.
    EXPECT_NEAR(HostEncodedToSrgb(0.18f, HostEncoding::LinearRec709), 0.4613561f, 1e-6f);
    EXPECT_NEAR(SrgbToHostEncoded(0.4613561f, HostEncoding::LinearRec709), 0.18f, 1e-6f);
    // The inner call yields sRGB, so encoding that as LinearRec709 removes the sRGB curve again
    // and leaves the linear light, 0.5 to the power of 2.4.
    EXPECT_NEAR(SrgbToHostEncoded(HostEncodedToSrgb(0.5f, HostEncoding::Rec709Gamma24), HostEncoding::LinearRec709),
                0.1894646f, 1e-6f);
    // The ACEScct toe value decodes to black; the DaVinci break point meets its linear segment.
    EXPECT_NEAR(HostEncodedToSrgb(0.0729055341958355f, HostEncoding::AcescctAp1), 0.0f, 1e-7f);
    // At the break the code value divided by the slope of the linear segment, about 10.444, gives
    // the light value: 0.02740668 / 10.444 = 0.00262409.
    const float daVinciBreak = HostEncodedToSrgb(0.02740668f, HostEncoding::DavinciIntermediateWideGamut);
    EXPECT_NEAR(SrgbToHostEncoded(daVinciBreak, HostEncoding::LinearRec709), 0.00262409f, 1e-8f);
    // This code value is slightly above the break, where the logarithmic part applies. Both parts
    // must agree within 1e-5, or a smooth gradient would show a step.
    EXPECT_NEAR(HostEncodedToSrgb(0.0274068f, HostEncoding::DavinciIntermediateWideGamut), daVinciBreak, 1e-5f);
    // ACEScct mid grey 0.4135884 is linear 0.18.
    EXPECT_NEAR(SrgbToHostEncoded(HostEncodedToSrgb(0.4135884f, HostEncoding::AcescctAp1), HostEncoding::LinearRec709),
                0.18f, 1e-5f);
    // Odd curves keep the sign; log curves take their linear segment for negatives.
    EXPECT_NEAR(HostEncodedToSrgb(-0.18f, HostEncoding::LinearRec709), -0.4613561f, 1e-6f);
    // -0.01 lies on the linear part of the sRGB curve and becomes -0.000774 in linear light. The
    // ACEScct toe turns that into -0.000774 x 10.5402 + 0.0729055 = 0.06475, so negative light has
    // a positive code value here and no logarithm of a negative number is taken.
    EXPECT_NEAR(SrgbToHostEncoded(-0.01f, HostEncoding::AcescctAp1),
                -0.01f / 12.92f * 10.5402377416545f + 0.0729055341958355f, 1e-6f);
    // sRGB and auto pass values through untouched.
    for (HostEncoding e : {HostEncoding::Auto, HostEncoding::Srgb}) {
        // Equal bits rule out a hidden decode and encode, which could change the last digits.
        EXPECT_TRUE(SameBits(HostEncodedToSrgb(0.3f, e), 0.3f));
        EXPECT_TRUE(SameBits(SrgbToHostEncoded(-2.5f, e), -2.5f));
    }
}

TEST(HostEncoding, PixelRoundTripsThroughEveryEncoding) {
    // One colour has a channel below 0 and another above 1. They survive the round trip only if no
    // step clamps to the range 0 to 1.
    const std::array<float, 3> colours[] = {
        {0.0f, 0.0f, 0.0f},  {1.0f, 1.0f, 1.0f},   {0.18f, 0.5f, 0.9f}, {0.9f, 0.2f, 0.05f},
        {0.02f, 0.7f, 0.3f}, {-0.05f, 0.4f, 1.2f}, {0.6f, 0.6f, 0.6f},
    };
    for (HostEncoding encoding : kAllEncodings) {
        for (const auto& colour : colours) {
            float host[3];
            float back[3];
            // Encodes first and decodes second, so curve and matrix are covered in both
            // directions. The tolerance leaves room for float rounding in the power and logarithm
            // steps.
            SrgbToHostEncodedPixel(colour.data(), host, encoding);
            HostEncodedToSrgbPixel(host, back, encoding);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(back[k], colour[k], 2e-5f) << HostEncodingName(encoding) << " channel " << k;
            }
        }
    }
    // Grey stays grey in every gamut.
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    for (HostEncoding encoding : kAllEncodings) {
        float host[3];
        // Grey survives because the matrix rows sum to 1: equal linear channels stay equal, and
        // the same curve is then applied to each.
        SrgbToHostEncodedPixel(grey, host, encoding);
        EXPECT_NEAR(host[0], host[1], 1e-5f) << HostEncodingName(encoding);
        EXPECT_NEAR(host[1], host[2], 1e-5f) << HostEncodingName(encoding);
    }
    // A pure sRGB red becomes a mix of primaries in the wide gamuts.
    const float red[3] = {1.0f, 0.0f, 0.0f};
    float ap1[3];
    SrgbToHostEncodedPixel(red, ap1, HostEncoding::AcescctAp1);
    // 0.0729055 is the ACEScct code for zero light. Green more than 0.01 above it proves that the
    // gamut matrix was applied and not just the curve.
    EXPECT_GT(ap1[1], 0.0729055341958355f + 0.01f);
}

TEST(HostEncoding, SanitizedPixelKeepsFiniteInputAndRepairsTheRest) {
    // A finite pixel comes back bit for bit, even where a round trip would round.
    const float finite[3] = {0.41f, 0.123456f, 0.77f};
    for (HostEncoding encoding : kAllEncodings) {
        float out[3];
        SanitizedHostPixel(finite, out, encoding);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(SameBits(out[k], finite[k])) << HostEncodingName(encoding);
    }

    const float broken[3] = {kNan, kInf, -kInf};
    for (HostEncoding encoding : {HostEncoding::Auto, HostEncoding::Srgb}) {
        float out[3];
        SanitizedHostPixel(broken, out, encoding);
        // With Auto and sRGB the limits apply to the stored values directly: NaN becomes 0 and an
        // infinity becomes 65504 with its sign kept.
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 65504.0f);
        EXPECT_EQ(out[2], -65504.0f);
    }
    for (HostEncoding encoding : {HostEncoding::Rec709Gamma24, HostEncoding::DavinciIntermediateWideGamut,
                                  HostEncoding::AcescctAp1, HostEncoding::LinearRec709}) {
        // The gamut matrix mixes channels, so one NaN or infinity could spread to the other two.
        // The result is therefore checked in the host encoding and once more after decoding.
        const float mixed[3] = {kNan, 0.5f, kInf};
        float out[3];
        SanitizedHostPixel(mixed, out, encoding);
        float srgb[3];
        HostEncodedToSrgbPixel(out, srgb, encoding);
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(std::isfinite(out[k])) << HostEncodingName(encoding);
            EXPECT_TRUE(std::isfinite(srgb[k])) << HostEncodingName(encoding);
        }
    }
    // Linear: NaN becomes black, the finite channel survives, +inf lands on sRGB 65504.
    const float linear[3] = {kNan, 0.5f, kInf};
    float out[3];
    SanitizedHostPixel(linear, out, HostEncoding::LinearRec709);
    EXPECT_EQ(out[0], 0.0f);
    // A finite channel beside a broken one is held to a tolerance, whereas a wholly finite pixel
    // must match bit for bit.
    EXPECT_NEAR(out[1], 0.5f, 1e-6f);
    // The limit applies to the sRGB value and not to the host value, so it shows up again after
    // decoding. A tolerance of 1.0 is about 15 parts per million at this size.
    EXPECT_NEAR(HostEncodedToSrgb(out[2], HostEncoding::LinearRec709), 65504.0f, 1.0f);

    // The single-value form follows the same rules: finite input keeps its bits, and the rest is
    // replaced according to the encoding.
    EXPECT_EQ(SanitizedHostSample(kNan, HostEncoding::Srgb), 0.0f);
    EXPECT_EQ(SanitizedHostSample(-kInf, HostEncoding::Auto), -65504.0f);
    EXPECT_TRUE(SameBits(SanitizedHostSample(0.3f, HostEncoding::AcescctAp1), 0.3f));
    EXPECT_EQ(SanitizedHostSample(kNan, HostEncoding::LinearRec709), 0.0f);
}

TEST(HostEncoding, MixHappensInTheHostEncoding) {
    const float host[3] = {0.2f, 0.4f, 0.0f};
    const float white[3] = {1.0f, 1.0f, 1.0f};
    float out[3];
    // The host pixel is linear and the edited pixel is sRGB, but white is 1 in both. The first
    // channel becomes 0.2 x 0.75 + 0.25 = 0.4, while mixing in sRGB would end at about 0.334 in
    // linear light.
    MixEditedSrgbPixelInHostEncoding(host, white, 0.25f, HostEncoding::LinearRec709, out);
    EXPECT_NEAR(out[0], 0.2f * 0.75f + 0.25f, 1e-6f);
    EXPECT_NEAR(out[1], 0.4f * 0.75f + 0.25f, 1e-6f);
    EXPECT_NEAR(out[2], 0.25f, 1e-6f);

    const float grey[3] = {0.5f, 0.5f, 0.5f};
    // At full strength the host pixel drops out and the result is the edited colour in the host
    // encoding.
    MixEditedSrgbPixelInHostEncoding(host, grey, 1.0f, HostEncoding::LinearRec709, out);
    EXPECT_NEAR(out[0], 0.2140411f, 1e-6f);  // sRGB 0.5 in linear light
    // A strength of 0 or less must return the host pixel bit for bit, so that areas without an
    // edit pick up no conversion error.
    MixEditedSrgbPixelInHostEncoding(host, grey, 0.0f, HostEncoding::LinearRec709, out);
    EXPECT_TRUE(SameBits(out[0], host[0]));
    MixEditedSrgbPixelInHostEncoding(host, grey, -1.0f, HostEncoding::AcescctAp1, out);
    EXPECT_TRUE(SameBits(out[1], host[1]));
    MixEditedSrgbPixelInHostEncoding(host, grey, 0.5f, HostEncoding::Srgb, out);
    // No conversion is needed for sRGB: 0.2 x 0.5 + 0.5 x 0.5 = 0.35.
    EXPECT_FLOAT_EQ(out[0], 0.35f);

    EXPECT_NEAR(MixEditedSrgbInHostEncoding(0.2f, 1.0f, 0.25f, HostEncoding::LinearRec709), 0.4f, 1e-6f);
    EXPECT_EQ(MixEditedSrgbInHostEncoding(0.2f, 1.0f, 0.0f, HostEncoding::LinearRec709), 0.2f);
}

TEST(HostEncoding, UnpremultiplyDivisor) {
    struct Case {
        int components;
        bool premultiplied;
        HostEncoding encoding;
        float alpha;
        float divisor;
    };
    // The divisor is the alpha only for an RGBA pixel that is flagged premultiplied, uses an
    // encoding other than Auto or sRGB, and has an alpha strictly between 0 and 1. In the other
    // cases it is 1, which turns the division into a no-op and keeps zero, negative and NaN alphas
    // out of it.
    const Case cases[] = {
        {4, true, HostEncoding::AcescctAp1, 0.5f, 0.5f}, {4, true, HostEncoding::Rec709Gamma24, 0.25f, 0.25f},
        {4, true, HostEncoding::AcescctAp1, 0.0f, 1.0f}, {4, true, HostEncoding::AcescctAp1, -0.5f, 1.0f},
        {4, true, HostEncoding::AcescctAp1, kNan, 1.0f}, {4, true, HostEncoding::AcescctAp1, 1.0f, 1.0f},
        {4, true, HostEncoding::AcescctAp1, 1.5f, 1.0f}, {4, false, HostEncoding::AcescctAp1, 0.5f, 1.0f},
        {3, true, HostEncoding::AcescctAp1, 0.5f, 1.0f}, {4, true, HostEncoding::Srgb, 0.5f, 1.0f},
        {4, true, HostEncoding::Auto, 0.5f, 1.0f},
    };
    for (const Case& c : cases) {
        // With three components the fourth value is not part of the pixel, so the case with 3
        // components must ignore its 0.5.
        const float pixel[4] = {0.1f, 0.2f, 0.3f, c.alpha};
        EXPECT_EQ(HostUnpremultiplyAlpha(pixel, c.components, c.premultiplied, c.encoding), c.divisor)
            << c.components << " " << c.premultiplied << " " << HostEncodingName(c.encoding) << " " << c.alpha;
    }
}

// Holds tightly packed test pixels together with the row pointers that the converter expects. The
// rows point into pixels, so tests may overwrite elements in place, but resizing pixels or copying
// a Frame would leave the rows pointing at another buffer.
struct Frame {
    std::vector<float> pixels;
    std::vector<const float*> rows;
    Frame(int width, int height, int components, float fill) {
        // The cast comes first so that the whole product is computed in size_t and not in int.
        pixels.assign(static_cast<size_t>(width) * height * components, fill);
        for (int y = 0; y < height; ++y) rows.push_back(pixels.data() + static_cast<size_t>(y) * width * components);
    }
};

TEST(HostEncoding, CapturedRowsRepairAndCountNonFiniteValues) {
    Frame frame(2, 2, 3, 0.25f);
    // Each row has 6 floats, so indices 1 and 5 are green of the first pixel and blue of the
    // second in row 0, and index 9 is red of the second pixel in row 1.
    frame.pixels[1] = kNan;
    frame.pixels[5] = kInf;
    frame.pixels[9] = -kInf;
    std::vector<float> out(12, -7.0f);
    // The start value of 99 shows that the converter overwrites the counter; adding to it would
    // give 102.
    uint64_t count = 99;
    HostRowConversionOptions options;
    options.nonFiniteCount = &count;
    // The stride of 6 is counted in floats, 2 pixels of 3 channels each.
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(frame.rows, 2, 2, 3, HostEncoding::Srgb, out.data(), 6, options).ok());
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[5], 65504.0f);
    EXPECT_EQ(out[9], -65504.0f);
    EXPECT_EQ(out[0], 0.25f);

    // Clean frames report zero.
    Frame clean(2, 1, 3, 0.5f);
    // Set to the marker again, so a clean frame has to write the zero and not just skip the
    // counter.
    count = 99;
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(clean.rows, 2, 1, 3, HostEncoding::Auto, out.data(), 6, options).ok());
    EXPECT_EQ(count, 0u);
}

TEST(HostEncoding, CapturedRgbaRowsDropAlphaWithoutUnpremultiplyingSrgb) {
    Frame frame(2, 1, 4, 0.0f);
    // The alphas are 0.5 and 0. Neither may affect the result: sRGB and Auto values are not
    // divided even with the premultiplied flag set, and a fully transparent pixel keeps its
    // colour.
    const float values[8] = {0.1f, 0.2f, 0.3f, 0.5f, 0.123457f, 0.9f, 0.01f, 0.0f};
    std::copy(values, values + 8, frame.pixels.begin());
    std::vector<float> out(6, -1.0f);
    HostRowConversionOptions options;
    options.premultiplied = true;
    for (HostEncoding encoding : {HostEncoding::Auto, HostEncoding::Srgb}) {
        ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(frame.rows, 2, 1, 4, encoding, out.data(), 6, options).ok());
        const float expected[6] = {0.1f, 0.2f, 0.3f, 0.123457f, 0.9f, 0.01f};
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(SameBits(out[i], expected[i])) << i;
    }
}

TEST(HostEncoding, CapturedPremultipliedAcescctDividesByAlpha) {
    Frame frame(2, 1, 4, 0.0f);
    // The first pixel has an alpha of 0 and is converted as stored. The second has 0.5, so it is
    // divided first: 0.2, 0.25 and 0.3 become 0.4, 0.5 and 0.6.
    const float values[8] = {0.3f, 0.35f, 0.4f, 0.0f, 0.2f, 0.25f, 0.3f, 0.5f};
    std::copy(values, values + 8, frame.pixels.begin());
    std::vector<float> out(6, -1.0f);
    HostRowConversionOptions options;
    options.premultiplied = true;
    ASSERT_TRUE(
        ConvertCapturedHostRowsToSrgb(frame.rows, 2, 1, 4, HostEncoding::AcescctAp1, out.data(), 6, options).ok());
    float expectedFirst[3];
    HostEncodedToSrgbPixel(values, expectedFirst, HostEncoding::AcescctAp1);
    const float divided[3] = {0.4f, 0.5f, 0.6f};
    float expectedSecond[3];
    // The division must come before decoding. The ACEScct curve is not proportional, so dividing
    // the decoded values would give a different colour.
    HostEncodedToSrgbPixel(divided, expectedSecond, HostEncoding::AcescctAp1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(out[k], expectedFirst[k]);
        EXPECT_FLOAT_EQ(out[3 + k], expectedSecond[k]);
    }
    // Without the flag the same pixel is converted as stored.
    options.premultiplied = false;
    ASSERT_TRUE(
        ConvertCapturedHostRowsToSrgb(frame.rows, 2, 1, 4, HostEncoding::AcescctAp1, out.data(), 6, options).ok());
    float asStored[3];
    HostEncodedToSrgbPixel(values + 4, asStored, HostEncoding::AcescctAp1);
    EXPECT_FLOAT_EQ(out[3], asStored[0]);
}

TEST(HostEncoding, CapturedRowsStrides) {
    Frame frame(2, 3, 3, 0.0f);
    // Each element holds its own index, so a misplaced row or channel can be read off the value.
    for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<float>(i);
    std::vector<float> out(18, -1.0f);
    // A stride of -3 x width writes the rows downward in memory from the last row.
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(frame.rows, 2, 3, 3, HostEncoding::Srgb, out.data() + 12, -6, {}).ok());
    for (int row = 0; row < 3; ++row) {
        // With the destination at offset 12 and a stride of -6, row 0 starts at 12, row 1 at 6 and
        // row 2 at 0.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(out[static_cast<size_t>(12 - 6 * row + i)], frame.pixels[row * 6 + i]);
    }
    // Wider strides leave the gaps alone.
    std::vector<float> wide(24, -1.0f);
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(frame.rows, 2, 3, 3, HostEncoding::Srgb, wide.data(), 8, {}).ok());
    // With a stride of 8 and 6 floats per row, elements 6 and 7 are a gap that keeps its marker.
    // Row 1 starts at element 8 with input value 6.
    EXPECT_EQ(wide[6], -1.0f);
    EXPECT_EQ(wide[8], 6.0f);
}

TEST(HostEncoding, CapturedRowsValidation) {
    Frame frame(2, 2, 4, 0.5f);
    std::vector<const float*> withNull = frame.rows;
    // The bad row is the second one, so a converter that checked rows while writing would already
    // have changed row 0 of the output.
    withNull[1] = nullptr;
    std::vector<const float*> tooFew(frame.rows.begin(), frame.rows.begin() + 1);
    std::vector<float> out(12, -3.0f);
    struct Case {
        const char* name;
        // The span does not own its pointers; frame, withNull and tooFew have to outlive the case
        // table.
        std::span<const float* const> rows;
        int width, height, components;
        float* destination;
        int64_t stride;
        StatusCode code;
        const char* message;
    };
    // Dimension errors report InvalidLayout and the others InvalidArgument. The smallest stride is
    // 2 x 3 = 6 floats, and a negative stride is judged by its size, so -5 is as short as 5.
    const Case cases[] = {
        {"zero width", frame.rows, 0, 2, 4, out.data(), 6, StatusCode::InvalidLayout,
         "Host row conversion dimensions must be positive."},
        {"negative height", frame.rows, 2, -1, 4, out.data(), 6, StatusCode::InvalidLayout,
         "Host row conversion dimensions must be positive."},
        {"two components", frame.rows, 2, 2, 2, out.data(), 6, StatusCode::InvalidArgument,
         "Host row conversion supports only RGB or RGBA."},
        {"row count", tooFew, 2, 2, 4, out.data(), 6, StatusCode::InvalidArgument,
         "Host row conversion received incomplete storage."},
        {"null destination", frame.rows, 2, 2, 4, nullptr, 6, StatusCode::InvalidArgument,
         "Host row conversion received incomplete storage."},
        {"null row", withNull, 2, 2, 4, out.data(), 6, StatusCode::InvalidArgument,
         "Host row conversion received an inaccessible row."},
        {"short stride", frame.rows, 2, 2, 4, out.data(), 5, StatusCode::InvalidArgument,
         "Host row conversion destination stride is too small."},
        {"short negative stride", frame.rows, 2, 2, 4, out.data() + 6, -5, StatusCode::InvalidArgument,
         "Host row conversion destination stride is too small."},
    };
    for (const Case& c : cases) {
        uint64_t count = 42;
        HostRowConversionOptions options;
        options.nonFiniteCount = &count;
        const Status status = ConvertCapturedHostRowsToSrgb(c.rows, c.width, c.height, c.components,
                                                            HostEncoding::AcescctAp1, c.destination, c.stride, options);
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified) << c.name;
        // A rejected call leaves both the counter and the output at their markers, which means
        // that validation finishes before the first write.
        EXPECT_EQ(count, 42u) << c.name;
        for (float v : out) EXPECT_EQ(v, -3.0f) << c.name;
    }
}

TEST(HostEncoding, CapturedRowsParallelMatchesSerial) {
    const int width = 257;
    const int height = 300;
    Frame frame(width, height, 4, 0.0f);
    for (size_t i = 0; i < frame.pixels.size(); ++i) {
        // Gives repeatable values from 0 to 0.999 without a random generator.
        frame.pixels[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
        if (i % 997 == 0) frame.pixels[i] = kNan;
        // Runs after the NaN line, so index 0, which is divisible by both 997 and 1009, ends up as
        // -inf. Bad values land in alpha as well as in colour channels.
        if (i % 1009 == 0) frame.pixels[i] = -kInf;
    }
    std::vector<float> serial(static_cast<size_t>(width) * height * 3);
    std::vector<float> parallel(serial.size());
    uint64_t serialCount = 0;
    uint64_t parallelCount = 0;
    HostRowConversionOptions options;
    options.premultiplied = true;
    options.nonFiniteCount = &serialCount;
    // The threshold lies far above the 257 x 300 = 77100 pixels, so this run stays serial. The
    // second run lowers it to 0, which lets the same input go parallel.
    options.parallelMinimumPixels = std::numeric_limits<int64_t>::max();
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(frame.rows, width, height, 4, HostEncoding::DavinciIntermediateWideGamut,
                                              serial.data(), width * 3, options)
                    .ok());
    options.nonFiniteCount = &parallelCount;
    options.parallelMinimumPixels = 0;
    ASSERT_TRUE(ConvertCapturedHostRowsToSrgb(frame.rows, width, height, 4, HostEncoding::DavinciIntermediateWideGamut,
                                              parallel.data(), width * 3, options)
                    .ok());
    EXPECT_GT(serialCount, 0u);
    // The count has to come out the same however the rows are divided among threads.
    EXPECT_EQ(serialCount, parallelCount);
    // Compares bits and not values within a tolerance: splitting the rows must not change the
    // arithmetic for a single pixel.
    EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(float)), 0);
    // ASSERT stops at the first bad value, where EXPECT could print up to 231300 failures.
    for (float v : parallel) ASSERT_TRUE(std::isfinite(v));
}

TEST(HostEncoding, DetectionRegionGuideTint) {
    float pixel[4] = {0.2f, 0.4f, 0.6f, 0.7f};
    // At full strength the colour is replaced by pure red, while alpha keeps its value.
    BlendDetectionRegionGuidePixel(pixel, 4, 1.0f, HostEncoding::Srgb, false);
    EXPECT_EQ(pixel[0], 1.0f);
    EXPECT_EQ(pixel[1], 0.0f);
    EXPECT_EQ(pixel[2], 0.0f);
    EXPECT_EQ(pixel[3], 0.7f);

    float half[3] = {0.2f, 0.4f, 0.6f};
    BlendDetectionRegionGuidePixel(half, 3, 0.5f, HostEncoding::Srgb, false);
    // Half strength gives 0.2 x 0.5 + 1 x 0.5 = 0.6 for red and 0.4 x 0.5 = 0.2 for green.
    EXPECT_FLOAT_EQ(half[0], 0.6f);
    EXPECT_FLOAT_EQ(half[1], 0.2f);

    // Premultiplied log pixel: mixed unpremultiplied, then premultiplied again.
    float premultiplied[4] = {0.1f, 0.1f, 0.1f, 0.5f};
    // A strength of 2 counts as 1, so the old colour drops out completely. What remains is red in
    // ACEScct multiplied by the alpha of 0.5; skipping that last step would leave a pixel that is
    // too bright for its alpha.
    BlendDetectionRegionGuidePixel(premultiplied, 4, 2.0f, HostEncoding::AcescctAp1, true);
    const float pureRed[3] = {1.0f, 0.0f, 0.0f};
    float red[3];
    SrgbToHostEncodedPixel(pureRed, red, HostEncoding::AcescctAp1);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(premultiplied[k], red[k] * 0.5f);
    EXPECT_EQ(premultiplied[3], 0.5f);

    float untouched[3] = {0.2f, 0.4f, 0.6f};
    // A NaN strength, an unsupported component count, a negative strength and a null pixel are
    // each ignored without touching memory. One array serves the calls, so a change made by any of
    // them shows in the checks at the end.
    BlendDetectionRegionGuidePixel(untouched, 3, kNan, HostEncoding::Srgb, false);
    BlendDetectionRegionGuidePixel(untouched, 2, 1.0f, HostEncoding::Srgb, false);
    BlendDetectionRegionGuidePixel(untouched, 3, -1.0f, HostEncoding::Srgb, false);
    BlendDetectionRegionGuidePixel(nullptr, 3, 1.0f, HostEncoding::Srgb, false);
    EXPECT_EQ(untouched[0], 0.2f);
    EXPECT_EQ(untouched[2], 0.6f);
}

}  // namespace
}  // namespace velmora
