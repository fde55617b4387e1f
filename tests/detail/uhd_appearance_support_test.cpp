/*
 * Checks ApplyUhdAppearanceSupport, which scales a square three-channel detail layer in place by
 * the ratio of two 512 x 512 maps, appearance over edit support, sampled at each native pixel. The
 * tests build the maps and a layer, make the call and compare the returned Status and the layer
 * with expected values. The layer carries the outcome: a successful call leaves it scaled, or
 * untouched when there is nothing to apply, while a refused or cancelled call leaves it empty. A
 * layer must therefore be built again before it is used after a failure.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "detail/UhdAppearanceSupport.h"

namespace velmora {
namespace {

constexpr int kGrid = 512;
constexpr size_t kGridValues = 512u * 512u;
// The tests compare these four messages in full, so a change of wording in the function has to be
// repeated here.
constexpr const char* kCancelled = "UHD detail processing was cancelled.";
constexpr const char* kDimensions = "UHD appearance support has invalid dimensions.";
constexpr const char* kSupportValues = "UHD appearance support must be finite, bounded, and contained in edit support.";
constexpr const char* kDetailValues = "UHD generated detail contains nonfinite pixels.";

std::vector<float> Detail(int n, float value) { return std::vector<float>(static_cast<size_t>(n) * n * 3u, value); }

// Detail whose channels differ per pixel, so a wrong pixel or channel shows.
std::vector<float> PatternDetail(int n) {
    // The values run from 0.1 to 1.06 and repeat after 97 floats. A row of side 1024 has 3072
    // floats, no multiple of 97, so the pattern also shifts from row to row.
    std::vector<float> detail(static_cast<size_t>(n) * n * 3u);
    for (size_t i = 0; i < detail.size(); ++i) detail[i] = 0.1f + static_cast<float>(i % 97) * 0.01f;
    return detail;
}

float& At(std::vector<float>& map, int x, int y) { return map[static_cast<size_t>(y) * kGrid + x]; }

// Equal maps give a factor of exactly 1 where the edit support is positive. Where both are 0 the
// detail must become 0 and not the NaN of 0 / 0.
TEST(UhdAppearanceSupport, EqualSupportsKeepDetailInsideAndRemoveItOutside) {
    const int n = 1024;
    // Edit support 1 over the grid's left half (x <= 200), 0 from x = 201 on.
    std::vector<float> edit(kGridValues, 0.0f);
    // Columns 190 to 200 hold 0.3 in both maps. The ratio 0.3 / 0.3 still keeps the detail whole,
    // where a plain multiplication by the appearance would leave three tenths of it.
    for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x <= 200; ++x) At(edit, x, y) = x < 190 ? 1.0f : 0.3f;
    const std::vector<float> appearance = edit;
    std::vector<float> detail = PatternDetail(n);
    const std::vector<float> original = detail;
    const Status status = ApplyUhdAppearanceSupport(detail, n, appearance, edit, {});
    ASSERT_EQ(status.code, StatusCode::Ok) << status.message;
    ASSERT_EQ(detail.size(), original.size());
    for (int y = 0; y < n; y += 37) {
        for (int x = 0; x < n; ++x) {
            const size_t i = (static_cast<size_t>(y) * n + x) * 3u;
            // Grid x = x / 2: the support reaches grid 200 and fades to 0 by grid 201.
            const bool inside = x <= 400;
            // Column 401 falls on grid 200.5, in the middle of the fade, and is not compared.
            const bool outside = x >= 402;
            for (int c = 0; c < 3; ++c) {
                if (inside) {
                    ASSERT_EQ(detail[i + c], original[i + c]) << x << "," << y;
                } else if (outside) {
                    ASSERT_EQ(detail[i + c], 0.0f) << x << "," << y;
                }
            }
        }
    }
}

TEST(UhdAppearanceSupport, NativeSide512ReadsTheGridAtThePixel) {
    std::vector<float> edit(kGridValues);
    std::vector<float> appearance(kGridValues);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            At(edit, x, y) = 0.5f + 0.5f * static_cast<float>((x * 7 + y * 3) % 11) / 10.0f;
            // The share is 0, 0.25, 0.5, 0.75 or 1, so the appearance stays contained in the edit
            // support. At (1, 0) the edit support is 0.85, the appearance 0.2125 and the factor
            // 0.25.
            At(appearance, x, y) = At(edit, x, y) * static_cast<float>((x + 2 * y) % 5) / 4.0f;
        }
    }
    std::vector<float> detail = Detail(512, 1.0f);
    ASSERT_EQ(ApplyUhdAppearanceSupport(detail, 512, appearance, edit, {}).code, StatusCode::Ok);
    for (int y = 0; y < kGrid; y += 5) {
        for (int x = 0; x < kGrid; x += 3) {
            // The quotient is taken from the stored floats instead of the share above, so both
            // sides round alike and can be compared exactly.
            const float expected = std::clamp(At(appearance, x, y) / At(edit, x, y), 0.0f, 1.0f);
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(detail[(static_cast<size_t>(y) * 512 + x) * 3 + c], expected) << x << "," << y;
            }
        }
    }
}

TEST(UhdAppearanceSupport, LargerSidesSampleTheGridBilinearly) {
    // Edit support 1 everywhere; appearance a ramp along x, constant along y.
    std::vector<float> edit(kGridValues, 1.0f);
    std::vector<float> appearance(kGridValues);
    // The ramp falls back to 0 every eight columns. The tested positions lie between columns 1 and
    // 3 or past the last column, which holds 511 % 8 = 7, so no jump from 7/8 to 0 enters an
    // expected value.
    for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x < kGrid; ++x) At(appearance, x, y) = static_cast<float>(x % 8) / 8.0f;

    struct Case {
        int n;
        int x;
        float expected;
    };
    const Case cases[] = {
        {1024, 2, 1.0f / 8.0f},          // grid 1
        {1024, 3, 1.5f / 8.0f},          // grid 1.5
        {2048, 5, 1.25f / 8.0f},         // grid 1.25
        {2048, 2047, 7.0f / 8.0f},       // grid 511.75 reads the border
        {768, 4, (4.0f / 1.5f) / 8.0f},  // grid 2.667
    };
    for (const Case& c : cases) {
        std::vector<float> detail = Detail(c.n, 1.0f);
        ASSERT_EQ(ApplyUhdAppearanceSupport(detail, c.n, appearance, edit, {}).code, StatusCode::Ok);
        // The last row maps beyond grid row 511, for example 1023 / 2 = 511.5, so the border is
        // read along y too. The ramp is constant along y, which leaves the expected value to x
        // alone.
        const size_t i = (static_cast<size_t>(c.n - 1) * c.n + c.x) * 3u;  // last row
        EXPECT_NEAR(detail[i], c.expected, 1e-6f) << "n " << c.n << " x " << c.x;
        EXPECT_EQ(detail[i + 1], detail[i]);
        EXPECT_EQ(detail[i + 2], detail[i]);
    }
}

TEST(UhdAppearanceSupport, RatioIsLimitedToOne) {
    // Within the containment slack the appearance may exceed a tiny edit support.
    const std::vector<float> edit(kGridValues, 0.000001f);
    const std::vector<float> appearance(kGridValues, 0.0000015f);
    std::vector<float> detail = Detail(512, 0.8f);
    ASSERT_EQ(ApplyUhdAppearanceSupport(detail, 512, appearance, edit, {}).code, StatusCode::Ok);
    // The raw ratio is 1.5, which would raise the detail from 0.8 to 1.2.
    EXPECT_EQ(detail.front(), 0.8f);
    EXPECT_EQ(detail.back(), 0.8f);
}

TEST(UhdAppearanceSupport, EmptyAppearanceOrDetailChangesNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> detail = Detail(512, nan);
    const std::vector<float> edit(kGridValues, 1.0f);
    // Not even the detail's own values or size are looked at.
    EXPECT_EQ(ApplyUhdAppearanceSupport(detail, 512, {}, edit, {}).code, StatusCode::Ok);
    EXPECT_EQ(ApplyUhdAppearanceSupport(detail, 7, {}, {}, {}).code, StatusCode::Ok);
    ASSERT_EQ(detail.size(), 512u * 512u * 3u);
    EXPECT_TRUE(std::isnan(detail[12345]));

    // An empty layer is a success although its length does not fit side 512, so this case has to
    // be settled before the dimension check.
    std::vector<float> none;
    EXPECT_EQ(ApplyUhdAppearanceSupport(none, 512, edit, edit, {}).code, StatusCode::Ok);
    EXPECT_TRUE(none.empty());
}

TEST(UhdAppearanceSupport, InvalidDimensionsClearTheDetail) {
    const std::vector<float> full(kGridValues, 0.5f);
    const std::vector<float> shortMap(kGridValues - 1, 0.5f);
    struct Case {
        const char* what;
        int n;
        size_t detailValues;
        const std::vector<float>* appearance;
        const std::vector<float>* edit;
        bool emptyEdit;
    };
    const Case cases[] = {
        {"side 511", 511, 511u * 511u * 3u, &full, &full, false},
        {"side 2049", 2049, 3u, &full, &full, false},
        {"detail one value short", 512, 512u * 512u * 3u - 1u, &full, &full, false},
        {"detail for another side", 600, 512u * 512u * 3u, &full, &full, false},
        {"short appearance", 512, 512u * 512u * 3u, &shortMap, &full, false},
        {"short edit", 512, 512u * 512u * 3u, &full, &shortMap, false},
        {"no edit support", 512, 512u * 512u * 3u, &full, &full, true},
    };
    for (const Case& c : cases) {
        std::vector<float> detail(c.detailValues, 0.25f);
        // An empty edit support beside a filled appearance is an error, unlike an empty
        // appearance, which means that there is nothing to apply.
        const std::span<const float> edit = c.emptyEdit ? std::span<const float>() : std::span<const float>(*c.edit);
        const Status status = ApplyUhdAppearanceSupport(detail, c.n, *c.appearance, edit, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.what;
        EXPECT_EQ(status.message, kDimensions) << c.what;
        EXPECT_TRUE(detail.empty()) << c.what;
    }
}

TEST(UhdAppearanceSupport, SupportValuesMustBeFiniteBoundedAndContained) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float appearance;
        float edit;
        bool valid;
    };
    // The cases bracket the slack: an excess of 0.0000005 passes and one of 0.00001 does not. The
    // slack does not widen the range 0 to 1, so 1.0000005 over 1 is refused. In the negative pair
    // the appearance is the smaller value, so containment holds and the sign is what fails.
    const Case cases[] = {
        {"slack of 0.0000005", 0.5000005f, 0.5f, true},
        {"equal", 0.7f, 0.7f, true},
        {"both zero", 0.0f, 0.0f, true},
        {"excess of 0.00001", 0.50001f, 0.5f, false},
        {"appearance NaN", nan, 0.5f, false},
        {"edit NaN", 0.0f, nan, false},
        {"edit infinite", 0.0f, inf, false},
        {"appearance negative", -0.001f, 0.5f, false},
        {"edit negative", -0.001f, -0.0005f, false},
        {"edit above one", 0.5f, 1.001f, false},
        {"appearance above one", 1.0000005f, 1.0f, false},
    };
    for (const Case& c : cases) {
        std::vector<float> appearance(kGridValues, 0.2f);
        std::vector<float> edit(kGridValues, 0.4f);
        // One pixel among 262144 carries the case and the rest stay valid at 0.2 under 0.4, so a
        // check that skips pixels would miss it.
        At(appearance, 300, 17) = c.appearance;
        At(edit, 300, 17) = c.edit;
        std::vector<float> detail = Detail(512, 0.5f);
        const Status status = ApplyUhdAppearanceSupport(detail, 512, appearance, edit, {});
        if (c.valid) {
            EXPECT_EQ(status.code, StatusCode::Ok) << c.what << ": " << status.message;
            EXPECT_FALSE(detail.empty()) << c.what;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.what;
            EXPECT_EQ(status.message, kSupportValues) << c.what;
            EXPECT_TRUE(detail.empty()) << c.what;
        }
    }
}

TEST(UhdAppearanceSupport, NonFiniteDetailIsRefused) {
    const std::vector<float> support(kGridValues, 1.0f);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        std::vector<float> detail = Detail(1000, 0.5f);
        // This is the middle channel of the last pixel, so the scan has to reach the end of the
        // layer.
        detail[detail.size() - 2] = bad;
        const Status status = ApplyUhdAppearanceSupport(detail, 1000, support, support, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, kDetailValues);
        EXPECT_TRUE(detail.empty());
    }
}

TEST(UhdAppearanceSupport, CancellationAtEveryCheckClearsTheDetail) {
    const std::vector<float> support(kGridValues, 1.0f);
    const std::vector<float> half(kGridValues, 0.5f);
    // 600 rows: ten blocks (the last of 24 rows), so the callback is asked 1 + 10 + 1 times.
    const int n = 600;
    int calls = 0;
    std::vector<float> detail = Detail(n, 1.0f);
    ASSERT_EQ(ApplyUhdAppearanceSupport(detail, n, half, support,
                                        [&] {
                                            ++calls;
                                            return false;
                                        })
                  .code,
              StatusCode::Ok);
    EXPECT_EQ(calls, 12);
    EXPECT_EQ(detail.back(), 0.5f);  // the short last block was processed
    EXPECT_EQ(detail.front(), 0.5f);

    // The stops cover the check before the work, each block and the check after the last block. A
    // request that arrives when the pixels are already finished must still empty the layer.
    for (int stopAt = 1; stopAt <= 12; ++stopAt) {
        calls = 0;
        detail = Detail(n, 1.0f);
        // The callback answers yes on one call alone. With the count below this shows that the
        // function does not ask again after that answer.
        const Status status = ApplyUhdAppearanceSupport(detail, n, half, support, [&] { return ++calls == stopAt; });
        EXPECT_EQ(status.code, StatusCode::Cancelled) << "stop at call " << stopAt;
        EXPECT_EQ(status.message, kCancelled);
        EXPECT_TRUE(detail.empty()) << "stop at call " << stopAt;
        EXPECT_EQ(calls, stopAt);
    }

    // A throwing callback counts as a request to stop, also before the inputs are looked at.
    detail = Detail(n, 1.0f);
    // An empty appearance otherwise returns Ok, so Cancelled shows that the first check comes
    // before that shortcut. The exception itself must not leave the function.
    const Status thrown =
        ApplyUhdAppearanceSupport(detail, n, {}, {}, []() -> bool { throw std::runtime_error("host gone"); });
    EXPECT_EQ(thrown.code, StatusCode::Cancelled);
    EXPECT_TRUE(detail.empty());
}

}  // namespace
}  // namespace velmora
