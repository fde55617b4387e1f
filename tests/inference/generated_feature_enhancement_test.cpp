/*
 * Checks the step that adds model-made detail to a 512 x 512 face, with small test models taking
 * the network's place. Work runs in two stages. First, coverage picks tiles, the model upscales a
 * 192 x 192 window around each by 4, and the result keeps a residual in 2048-space plus a tile
 * map. Composition then filters that residual and samples it into a delta at an output size from
 * 512 to 2048. The one-call entry must give the same delta as the two stages. A failed or
 * cancelled call must leave its output argument untouched, while a successful call with nothing to
 * add must empty it.
 */
#include "inference/internal/GeneratedFeatureEnhancement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/RenderScratchPeaks.h"
#include "inference/GeneratedFeatureEnhancementInternal.h"
#include "tests/inference/GeneratedFeatureTestSupport.h"

namespace velmora {
namespace {

using generatedtest::BicubicModel;
using generatedtest::CheckerModel;
using generatedtest::CoverageAt;
using generatedtest::SmoothFace;

// Index (0 to 4) of the 112-pixel tile a 512-space coordinate falls in.
int TileIndex(int c) { return std::min(c / 112, 4); }
int TileStart(int index) { return index * 112; }
// Since 512 = 4 x 112 + 64, the last tile is narrower. Coordinate 447 is in tile 3, and 448 to 511
// are in tile 4.
int TileSize(int index) { return index == 4 ? 64 : 112; }

// The tiles (column, row indices) that the 9 x 9 neighbourhoods of the pixels touch.
std::set<std::pair<int, int>> TilesTouchedBy(const std::vector<cv::Point>& pixels) {
    std::set<std::pair<int, int>> tiles;
    for (const cv::Point& p : pixels) {
        // The neighbourhood is cut off at the face's edges before it becomes tile indices. For
        // pixel (110, 50), x runs from 106 to 114 and so reaches tiles 0 and 1, while y runs from
        // 46 to 54 and stays in tile 0, giving two tiles.
        for (int ty = TileIndex(std::max(p.y - 4, 0)); ty <= TileIndex(std::min(p.y + 4, 511)); ++ty) {
            for (int tx = TileIndex(std::max(p.x - 4, 0)); tx <= TileIndex(std::min(p.x + 4, 511)); ++tx) {
                tiles.insert({tx, ty});
            }
        }
    }
    return tiles;
}

// Wraps a test model and records how often it ran and what it was given. The returned function
// holds a pointer to this object, so the object must outlive it and stay at the same address.
struct CountingModel {
    int calls = 0;
    std::vector<cv::Mat> tiles;
    GeneratedFeatureModel Model(float checker = 0.0f) {
        return [this, checker](const cv::Mat& tile, cv::Mat& output) {
            ++calls;
            // A cv::Mat copy shares its pixels, so the input is cloned. Without that, a caller
            // reusing one buffer for its tiles would overwrite the earlier recordings.
            tiles.push_back(tile.clone());
            return checker == 0.0f ? BicubicModel(tile, output) : CheckerModel(tile, output, checker);
        };
    }
};

TEST(GeneratedFeatureEnhancement, SingleCoveragePixelActivatesTheTilesItsNeighbourhoodTouches) {
    const cv::Mat face = SmoothFace();
    // The pixels cover one tile, two tiles across a column border, four around a corner, both
    // extreme corners of the face, and the narrow last column. For (224, 115), x spans 220 to 228
    // and y spans 111 to 119, so four tiles are expected although the pixel itself lies in one.
    const std::vector<cv::Point> pixels[] = {
        {{50, 50}}, {{110, 50}}, {{110, 110}}, {{0, 0}}, {{511, 511}}, {{450, 300}}, {{224, 115}},
    };
    for (const auto& set : pixels) {
        SCOPED_TRACE(::testing::Message() << "pixel " << set[0]);
        const std::set<std::pair<int, int>> expected = TilesTouchedBy(set);
        cv::Rect united;
        for (const auto& [tx, ty] : expected) {
            const cv::Rect tile(TileStart(tx), TileStart(ty), TileSize(tx), TileSize(ty));
            // The first tile replaces the empty starting rectangle, so the point (0, 0) cannot
            // stretch the union. For (450, 300) the tiles are 112 and 64 wide, which makes a union
            // of (336, 224, 176, 112) and a region of (1344, 896, 704, 448).
            united = united.area() == 0 ? tile : (united | tile);
        }
        CountingModel model;
        GeneratedFeatureModelResult result;
        ASSERT_TRUE(GenerateFeatureModelResult(1, face, CoverageAt(set, 0.5f), model.Model(), result).ok());
        EXPECT_EQ(model.calls, static_cast<int>(expected.size()));
        EXPECT_EQ(result.region, cv::Rect(4 * united.x, 4 * united.y, 4 * united.width, 4 * united.height));
        ASSERT_EQ(result.tileCoverage.size(), 512u * 512u);
        int mismatches = 0;
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                // The tile map is kept per 512-space pixel, not per tile, and a chosen tile must
                // be marked over its whole area, not just near the covered pixel.
                const bool enhanced = expected.count({TileIndex(x), TileIndex(y)}) != 0;
                mismatches += (result.tileCoverage[y * 512 + x] == (enhanced ? 255 : 0)) ? 0 : 1;
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_TRUE(IsGeneratedFeatureModelResultValid(result));

        // Every model input is a 192 x 192 window starting 40 pixels before its tile, mirrored at the
        // face's edges without repeating the edge pixel.
        ASSERT_FALSE(model.tiles.empty());
        // The first tile visited: the top row, then the leftmost.
        int firstRow = 5, firstColumn = 5;
        for (const auto& [cx, cy] : expected) {
            // The set sorts by column first, whereas the tiles are visited row by row, so the
            // first one is searched for with rows compared before columns.
            if (cy < firstRow || (cy == firstRow && cx < firstColumn)) {
                firstRow = cy;
                firstColumn = cx;
            }
        }
        const cv::Mat& input = model.tiles.front();
        ASSERT_EQ(input.size(), cv::Size(192, 192));
        // The probes include two opposite corners, where mirroring shows. In tile 0, probe 0 is
        // position -40 and reads pixel 40. In tile 4, probe 191 is position 448 - 40 + 191 = 599
        // and reads 1022 - 599 = 423. Repeating the edge pixel would shift both by one.
        for (const cv::Point probe : {cv::Point(0, 0), cv::Point(191, 191), cv::Point(39, 150), cv::Point(180, 3)}) {
            const int sx = cv::borderInterpolate(TileStart(firstColumn) - 40 + probe.x, 512, cv::BORDER_REFLECT_101);
            const int sy = cv::borderInterpolate(TileStart(firstRow) - 40 + probe.y, 512, cv::BORDER_REFLECT_101);
            EXPECT_EQ(input.at<cv::Vec3f>(probe), face.at<cv::Vec3f>(sy, sx)) << probe;
        }
    }
}

TEST(GeneratedFeatureEnhancement, ResidualKeepsOnlyTheModelsFineDetail) {
    const cv::Mat face = SmoothFace();
    const cv::Mat coverage = CoverageAt({{200, 180}});  // one interior tile: (112, 112, 112, 112)
    CountingModel plain;
    GeneratedFeatureModelResult bicubic;
    ASSERT_TRUE(GenerateFeatureModelResult(1, face, coverage, plain.Model(), bicubic).ok());
    ASSERT_EQ(plain.calls, 1);
    // The window's 40-pixel margin becomes 160 pixels after upscaling and is cut away, so a
    // 112-pixel tile leaves 4 x 112 = 448 on each side of the 768-pixel output.
    ASSERT_EQ(bicubic.residual.size(), 448u * 448u * 3u);
    float largest = 0.0f;
    for (float v : bicubic.residual) largest = std::max(largest, std::fabs(v));
    EXPECT_LT(largest, 1e-4f) << "a model that only upscales adds nothing";

    // The checker alternates its sign from pixel to pixel, the finest detail there is, so it must
    // come through at full strength. The 160-pixel crop offset is even on both axes, so the sign
    // still follows the parity of x + y on the canvas.
    CountingModel checker;
    GeneratedFeatureModelResult detailed;
    ASSERT_TRUE(GenerateFeatureModelResult(1, face, coverage, checker.Model(0.05f), detailed).ok());
    ASSERT_EQ(detailed.residual.size(), 448u * 448u * 3u);
    double worst = 0.0;
    for (int y = 0; y < 448; ++y) {
        for (int x = 0; x < 448; ++x) {
            // Canvas pixel (x, y) is model output pixel (160 + x, 160 + y).
            const float expected = (x + y) % 2 == 0 ? 0.05f : -0.05f;
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst,
                                 static_cast<double>(std::fabs(detailed.residual[(y * 448 + x) * 3 + c] - expected)));
            }
        }
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(GeneratedFeatureEnhancement, ScratchPeakRecordsCanvasAndBand) {
    const cv::Mat face = SmoothFace();
    // The peaks are shared state that outlives a call. The middle slot starts at 0 to receive this
    // call's figure, and the marks 11 and 33 show that its two neighbours are not written.
    detail::RenderScratchThreadPeaks() = {11, 0, 33};
    GeneratedFeatureModelResult result;
    // Tiles at rows 0..111 and 112..223 of one column: U = (224, 0, 112, 224).
    ASSERT_TRUE(GenerateFeatureModelResult(1, face, CoverageAt({{250, 110}}), BicubicModel, result).ok());
    ASSERT_EQ(result.region, cv::Rect(896, 0, 448, 896));
    // Canvas and band are both expected to count towards the peak, so their sizes add up: 448 x
    // 896 x 12 = 4816896 bytes and 904 x 2048 x 12 = 22216704 bytes, together 27033600.
    const uint64_t canvasBytes = 448ull * 896ull * 3 * sizeof(float);
    const uint64_t bandRows = 4ull * (226 - 0);  // rows max(0, 2) - 2 = 0 to min(224, 510) + 2 = 226
    const uint64_t bandBytes = bandRows * 2048ull * 3 * sizeof(float);
    const detail::RenderScratchPeaks peaks = detail::RenderScratchThreadPeaks();
    EXPECT_EQ(peaks[detail::kGeneratedDetailScratchSlot], canvasBytes + bandBytes);
    EXPECT_EQ(peaks[detail::kUhdDetailScratchSlot], 11u);
    EXPECT_EQ(peaks[detail::kStabilizerScratchSlot], 33u);
    // Clears the shared peaks so that the marks do not reach later tests.
    detail::RenderScratchThreadPeaks() = {};
}

TEST(GeneratedFeatureEnhancement, FailuresLeaveTheResultAlone) {
    const cv::Mat face = SmoothFace();
    const cv::Mat coverage = CoverageAt({{200, 200}});
    // Cloned because a plain cv::Mat copy would put the NaN into the coverage that the other cases
    // use.
    cv::Mat nanCoverage = coverage.clone();
    nanCoverage.at<float>(3, 3) = std::numeric_limits<float>::quiet_NaN();
    const auto output = [](cv::Mat produced) {
        return GeneratedFeatureModel([produced](const cv::Mat&, cv::Mat& out) {
            out = produced.clone();
            return Status::Success();
        });
    };
    cv::Mat withNan(768, 768, CV_32FC3, cv::Scalar::all(0.5));
    // Column 10 lies in the margin that is cut away, since the kept part starts at 160. The case
    // therefore requires the whole output to be checked, not just the pixels that end up in the
    // residual.
    withNan.at<cv::Vec3f>(400, 10)[1] = std::numeric_limits<float>::quiet_NaN();
    const GeneratedFeatureModel failing = [](const cv::Mat&, cv::Mat&) {
        return Status::Error(StatusCode::GpuOutOfMemory, "device full", FailureClass::GpuOutOfMemory);
    };
    struct Case {
        const char* name;
        int mode;
        cv::Mat face;
        cv::Mat coverage;
        GeneratedFeatureModel model;
        Status expected;
    };
    const Status invalid(StatusCode::InvalidArgument, "Invalid generated feature enhancement inputs.");
    const Status range(StatusCode::InvalidArgument, "Generated feature coverage is out of range.");
    const Status malformed(StatusCode::InvalidArgument, "Malformed Real-ESRGAN output.");
    // Cases differ from a working call in one respect. NaN coverage gets the general input
    // message, while finite values outside 0 to 1 get the range message. A model's own error must
    // come back unchanged, including its failure class.
    const Case cases[] = {
        {"mode 2", 2, face, coverage, BicubicModel, invalid},
        {"no model", 1, face, coverage, {}, invalid},
        {"small face", 1, face(cv::Rect(0, 0, 511, 512)).clone(), coverage, BicubicModel, invalid},
        {"face of one channel", 1, coverage, coverage, BicubicModel, invalid},
        {"coverage with NaN", 1, face, nanCoverage, BicubicModel, invalid},
        {"coverage below 0", 1, face, CoverageAt({{200, 200}, {5, 5}}, -0.01f), BicubicModel, range},
        {"coverage above 1", 1, face, CoverageAt({{200, 200}}, 1.5f), BicubicModel, range},
        {"output 767 x 768", 1, face, coverage, output(cv::Mat(767, 768, CV_32FC3, cv::Scalar::all(0.5))), malformed},
        {"output of one channel", 1, face, coverage, output(cv::Mat(768, 768, CV_32FC1, cv::Scalar::all(0.5))),
         malformed},
        {"output with NaN", 1, face, coverage, output(withNan), malformed},
        {"failing model", 1, face, coverage, failing,
         Status(StatusCode::GpuOutOfMemory, "device full", FailureClass::GpuOutOfMemory)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneratedFeatureModelResult result;
        // Known contents make a partial write visible: on failure the three values must still be
        // there.
        result.residual = {1.0f, 2.0f, 3.0f};
        const Status status = GenerateFeatureModelResult(c.mode, c.face, c.coverage, c.model, result);
        EXPECT_EQ(status.code, c.expected.code);
        EXPECT_EQ(status.message, c.expected.message);
        EXPECT_EQ(status.failureClass, c.expected.failureClass);
        EXPECT_EQ(result.residual, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    }

    // Cancellation at the first check point, and at the check before a tile.
    int asked = 0;
    // The first ask answers false and later ones true, so the run passes its first check and stops
    // at the second. The answer stays true, as it would for a real cancellation.
    const CancelCallback secondAsk = [&asked] { return ++asked >= 2; };
    GeneratedFeatureModelResult result;
    result.residual = {4.0f};
    const Status cancelled = GenerateFeatureModelResult(1, face, coverage, BicubicModel, result, secondAsk);
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(cancelled.message, "Generated feature enhancement cancelled.");
    EXPECT_EQ(result.residual, std::vector<float>{4.0f});
}

TEST(GeneratedFeatureEnhancement, OffAndEmptyCoverageNeverCallTheModel) {
    const cv::Mat face = SmoothFace();
    // Either condition alone is enough to skip the model: mode 0 with covered pixels, or mode 1
    // with none. The stale residual and region set below must be replaced by the empty result's
    // defaults, in contrast to the failure cases, which keep them.
    for (const auto& [mode, coverage] : {std::pair{0, CoverageAt({{200, 200}})}, std::pair{1, CoverageAt({})}}) {
        CountingModel model;
        GeneratedFeatureModelResult result;
        result.residual = {1.0f};
        result.region = cv::Rect(4, 4, 4, 4);
        ASSERT_TRUE(GenerateFeatureModelResult(mode, face, coverage, model.Model(), result).ok());
        EXPECT_EQ(model.calls, 0);
        EXPECT_TRUE(result.residual.empty());
        EXPECT_TRUE(result.tileCoverage.empty());
        EXPECT_EQ(result.region, cv::Rect(0, 0, 2048, 2048));

        // An empty delta, not a zero-filled one of 1024 x 1024 x 3 values, means that there is
        // nothing to add, so users of the delta must accept size 0.
        std::vector<float> delta{1.0f};
        ASSERT_TRUE(ComposeGeneratedFeatureDelta(result, face, coverage, 1024, {}, delta).ok());
        EXPECT_TRUE(delta.empty()) << "the empty result adds nothing";
    }
    std::vector<float> delta{1.0f};
    CountingModel model;
    ASSERT_TRUE(EnhanceGeneratedFeatures(0, face, CoverageAt({{200, 200}}), 1024, {}, model.Model(), delta).ok());
    EXPECT_TRUE(delta.empty());
    EXPECT_EQ(model.calls, 0);
}

TEST(GeneratedFeatureEnhancement, FootprintIsABoxOfTheSamplingWidth) {
    struct Case {
        double scale;
        int radius;
        std::vector<float> taps;
    };
    // A tap is the share of a box, as wide as the scale, that falls on that pixel. At scale 4 the
    // box runs from -2 to 2: the three inner pixels get 1/4 each and the two end pixels are half
    // covered, so 1/8 each. At 4/3 the centre gets 0.75 and each side (0.6667 - 0.5) / 1.3333 =
    // 0.125. The taps add up to 1, so flat areas keep their level.
    const Case cases[] = {
        {4.0, 2, {0.125f, 0.25f, 0.25f, 0.25f, 0.125f}},  // output size 512
        {2.0, 1, {0.25f, 0.5f, 0.25f}},                   // 1024
        {2048.0 / 1536.0, 1, {0.125f, 0.75f, 0.125f}},    // 1536
        {1.0, 0, {1.0f}},                                 // 2048
    };
    const cv::Rect region(0, 0, 16, 12);
    std::vector<float> residual(16 * 12 * 3, 0.0f);
    // The impulse is far enough from the edges that the widest filter, radius 2, stays inside the
    // 16 x 12 region, so border handling has no part in the expected values.
    residual[(6 * 16 + 8) * 3 + 1] = 1.0f;  // an impulse in green at (8, 6)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        // Starts at -1 because 0 is a real answer at scale 1, which an unwritten radius could
        // otherwise pass for.
        int radius = -1;
        const cv::Mat footprint = generated_feature_detail::FilterFootprint(residual, region, c.scale, radius);
        EXPECT_EQ(radius, c.radius);
        ASSERT_EQ(footprint.size(), cv::Size(16, 12));
        ASSERT_EQ(footprint.type(), CV_32FC3);
        for (int dy = -c.radius; dy <= c.radius; ++dy) {
            for (int dx = -c.radius; dx <= c.radius; ++dx) {
                // The filter is separable, so an impulse spreads into products of row and column
                // taps. At scale 2 the centre is 0.5 x 0.5 = 0.25 and a corner 0.25 x 0.25 =
                // 0.0625.
                const float expected = c.taps[dy + c.radius] * c.taps[dx + c.radius];
                EXPECT_NEAR(footprint.at<cv::Vec3f>(6 + dy, 8 + dx)[1], expected, 1e-6f) << dx << "," << dy;
            }
        }
        EXPECT_EQ(footprint.at<cv::Vec3f>(6, 8)[0], 0.0f);
        EXPECT_EQ(footprint.at<cv::Vec3f>(6 + c.radius + 1, 8)[1], 0.0f);
        if (c.radius == 0) {
            // With radius 0 the returned matrix points into the residual vector itself, so that
            // vector must outlive it and must not be resized while it is in use.
            EXPECT_EQ(footprint.ptr<float>(0), residual.data()) << "the unfiltered residual is not copied";
        }
    }
}

// Clamped bilinear sample of a 512 x 512 single-channel coverage.
double CoverageBilinear(const cv::Mat& coverage, double x, double y) {
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    // Positions must lie in 0 to 511, which the composition test ensures before calling. At
    // exactly 511 the second neighbour would be 512, so it is clamped; its weight is 0 there
    // anyway.
    const int x1 = std::min(x0 + 1, 511);
    const int y1 = std::min(y0 + 1, 511);
    const double fx = x - x0;
    const double fy = y - y0;
    const auto at = [&](int yy, int xx) { return static_cast<double>(coverage.at<float>(yy, xx)); };
    return (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) + fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
}

// OpenCV's own cubic reader (a = -0.75) at one position, clamped to [0, 1].
cv::Vec3f OpenCvCubic(const cv::Mat& face, double x, double y) {
    cv::Mat mapX(1, 1, CV_32FC1, cv::Scalar(x));
    cv::Mat mapY(1, 1, CV_32FC1, cv::Scalar(y));
    cv::Mat out;
    cv::remap(face, out, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    cv::Vec3f v = out.at<cv::Vec3f>(0, 0);
    // Cubic weights are partly negative and can overshoot near strong edges. Clamping keeps the
    // base in the unit range that the expected delta is measured from.
    for (int c = 0; c < 3; ++c) v[c] = std::clamp(v[c], 0.0f, 1.0f);
    return v;
}

TEST(GeneratedFeatureEnhancement, CompositionAtEveryOutputSize) {
    const cv::Mat face = SmoothFace();
    // A coverage blob around the left eye and a separate one at the mouth; strong detail so that the
    // clamp to [0, 1] matters.
    cv::Mat coverage = generatedtest::Coverage();
    cv::circle(coverage, cv::Point(170, 200), 30, cv::Scalar(1.0), cv::FILLED);
    cv::circle(coverage, cv::Point(256, 380), 20, cv::Scalar(0.6), cv::FILLED);
    cv::GaussianBlur(coverage, coverage, cv::Size(9, 9), 2.0);
    // Blurring can round a full-coverage value to slightly above 1, and coverage above 1 is
    // rejected.
    cv::min(coverage, 1.0, coverage);
    GeneratedFeatureModelResult result;
    ASSERT_TRUE(GenerateFeatureModelResult(
                    1, face, coverage, [](const cv::Mat& t, cv::Mat& o) { return CheckerModel(t, o, 0.45f); }, result)
                    .ok());
    // Take the tile at (112, 224) out of the enhancement, so that windows reaching it must stay zero.
    for (int y = 224; y < 336; ++y) {
        // The eye circle spans rows 170 to 230 and crosses into this tile at row 224, so covered
        // pixels near the border lose part of their window. The residual stays as it is: the
        // result remains valid because marked coverage need not fill the region.
        for (int x = 112; x < 224; ++x) result.tileCoverage[y * 512 + x] = 0;
    }
    ASSERT_TRUE(IsGeneratedFeatureModelResultValid(result));

    struct Case {
        int size;
        int radius;
        std::vector<double> taps;
        Point2d offset;
    };
    const Case cases[] = {
        {512, 2, {0.125, 0.25, 0.25, 0.25, 0.125}, {0.0, 0.0}},
        {1024, 1, {0.25, 0.5, 0.25}, {3.25, -2.5}},
        {1536, 1, {0.125, 0.75, 0.125}, {-1.0, 0.75}},
        {2048, 0, {1.0}, {0.0, 0.0}},
    };
    const cv::Rect& region = result.region;
    const auto residualAt = [&](int x, int y, int c) {  // clamped to the region
        x = std::clamp(x, 0, region.width - 1);
        y = std::clamp(y, 0, region.height - 1);
        return static_cast<double>(result.residual[(static_cast<std::size_t>(y) * region.width + x) * 3 + c]);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<float> delta;
        ASSERT_TRUE(ComposeGeneratedFeatureDelta(result, face, coverage, c.size, c.offset, delta).ok());
        ASSERT_EQ(delta.size(), static_cast<std::size_t>(c.size) * c.size * 3);
        const double s = c.size / 512.0;
        int nonZero = 0, outside = 0, uncovered = 0, incomplete = 0, incompleteSeen = 0, outsideSeen = 0, outOfUnit = 0,
            checked = 0, wrong = 0;
        for (int i = 0; i < c.size; ++i) {
            for (int j = 0; j < c.size; ++j) {
                const float* d = &delta[(static_cast<std::size_t>(i) * c.size + j) * 3];
                const bool zero = d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f;
                nonZero += zero ? 0 : 1;
                // Maps an output pixel back to face coordinates, with the offset given in
                // 512-space pixels. At size 1024, s is 2, so j = 100 with offset 3.25 reads x = 50
                // - 3.25 = 46.75.
                const double px = j / s - c.offset.x;
                const double py = i / s - c.offset.y;
                // The checks below go from outside the face, to no coverage, to an incomplete
                // window. Each requires an exact zero and moves on, so a pixel is counted under
                // the first reason that applies.
                if (px < 0 || py < 0 || px > 511 || py > 511) {
                    outside += zero ? 0 : 1;
                    ++outsideSeen;
                    continue;
                }
                const double w = CoverageBilinear(coverage, px, py);
                if (w == 0.0) {
                    uncovered += zero ? 0 : 1;
                    continue;
                }
                // Converts between pixel centres, as one face pixel spans four canvas pixels: px =
                // 46.75 becomes 47.25 x 4 - 0.5 = 188.5. As px is at least 0 here, qx is at least
                // 1.5 and the cast below rounds down.
                const double qx = (px + 0.5) * 4 - 0.5;
                const double qy = (py + 0.5) * 4 - 0.5;
                const int cx = std::clamp(static_cast<int>(qx), 0, 2047);
                const int cy = std::clamp(static_cast<int>(qy), 0, 2047);
                bool complete = true;
                // The bilinear read uses cx and cx + 1, and the filter adds its radius on both
                // sides, hence the extra 1 at the upper end. For cx = 188 and radius 1 the window
                // is 187 to 190, or coverage columns 46 and 47. One unmarked pixel in it is enough
                // to drop the detail.
                for (int yy = std::max(cy - c.radius, 0); yy <= std::min(cy + c.radius + 1, 2047); ++yy) {
                    for (int xx = std::max(cx - c.radius, 0); xx <= std::min(cx + c.radius + 1, 2047); ++xx) {
                        complete = complete && result.tileCoverage[(yy / 4) * 512 + xx / 4] != 0;
                    }
                }
                if (!complete) {
                    incomplete += zero ? 0 : 1;
                    ++incompleteSeen;
                    continue;
                }
                const cv::Vec3f base = OpenCvCubic(face, px, py);
                for (int k = 0; k < 3; ++k) {
                    const double sum = base[k] + d[k];
                    // The delta moves the base only part of the way towards a clamped value, so
                    // their sum must stay in 0 to 1 apart from rounding.
                    outOfUnit += (sum < -1e-5 || sum > 1 + 1e-5) ? 1 : 0;
                }
                // An exact value, away from the region's edges, every 7th pixel.
                const double fx = qx - region.x;
                const double fy = qy - region.y;
                // The margin keeps the filter window inside the region, so the clamp in residualAt
                // does not affect compared values. As 31 leaves 3 when divided by 7, the sampled
                // columns shift by 3 from row to row instead of lining up.
                if ((i * 31 + j) % 7 != 0 || fx < c.radius + 2 || fy < c.radius + 2 ||
                    fx > region.width - c.radius - 3 || fy > region.height - c.radius - 3) {
                    continue;
                }
                const int x0 = static_cast<int>(std::floor(fx));
                const int y0 = static_cast<int>(std::floor(fy));
                const double ax = fx - x0;
                const double ay = fy - y0;
                for (int k = 0; k < 3; ++k) {
                    // Filters directly in two dimensions at one position, which is slow but
                    // independent of the code under test.
                    const auto filtered = [&](int x, int y) {
                        double sum = 0.0;
                        for (int ty = -c.radius; ty <= c.radius; ++ty) {
                            for (int tx = -c.radius; tx <= c.radius; ++tx) {
                                sum += c.taps[ty + c.radius] * c.taps[tx + c.radius] * residualAt(x + tx, y + ty, k);
                            }
                        }
                        return sum;
                    };
                    const double detail = (1 - ay) * ((1 - ax) * filtered(x0, y0) + ax * filtered(x0 + 1, y0)) +
                                          ay * ((1 - ax) * filtered(x0, y0 + 1) + ax * filtered(x0 + 1, y0 + 1));
                    // The sum is clamped before the coverage weight is applied. With base 0.8,
                    // detail 0.45 and w 0.5 the delta is (1 - 0.8) x 0.5 = 0.1; weighting first
                    // would give 0.2 after the clamp.
                    const double expected = (std::clamp(base[k] + detail, 0.0, 1.0) - base[k]) * w;
                    wrong += std::fabs(expected - d[k]) > 3e-3 ? 1 : 0;
                }
                ++checked;
            }
        }
        // The lower bounds here and below show that the pixel classes occurred at all; without
        // them a delta of zeros could satisfy the zero counts.
        EXPECT_GT(nonZero, c.size * c.size / 200) << "the blobs get detail";
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(uncovered, 0);
        EXPECT_EQ(incomplete, 0);
        EXPECT_GT(incompleteSeen, 0) << "covered pixels whose window reaches the tile taken out";
        // At size 512 without an offset, positions end at exactly 511, so no pixel falls outside
        // and the count may be 0.
        if (c.offset.x != 0.0 || c.offset.y != 0.0) {
            EXPECT_GT(outsideSeen, 0);
        }
        EXPECT_EQ(outOfUnit, 0);
        EXPECT_GT(checked, 100);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(GeneratedFeatureEnhancement, CompositionFailures) {
    const cv::Mat face = SmoothFace();
    const cv::Mat coverage = CoverageAt({{200, 200}});
    GeneratedFeatureModelResult result;
    ASSERT_TRUE(GenerateFeatureModelResult(1, face, coverage, BicubicModel, result).ok());
    GeneratedFeatureModelResult offGrid = result;
    // Moves the region off the multiple-of-4 grid while its residual keeps the right size.
    offGrid.region.x += 2;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A pointer avoids copying the large residual into each case; both results outlive the
        // table.
        const GeneratedFeatureModelResult* result;
        cv::Mat coverage;
        int size;
        Point2d offset;
        const char* message;
    };
    const char* invalid = "Invalid generated model composition inputs.";
    const Case cases[] = {
        {"size 511", &result, coverage, 511, {}, invalid},
        {"size 2049", &result, coverage, 2049, {}, invalid},
        {"NaN offset", &result, coverage, 1024, {nan, 0.0}, invalid},
        {"infinite offset", &result, coverage, 1024, {0.0, std::numeric_limits<double>::infinity()}, invalid},
        {"region off the grid", &offGrid, coverage, 1024, {}, invalid},
        {"coverage of 3 channels", &result, face, 1024, {}, invalid},
        {"coverage above 1",
         &result,
         CoverageAt({{200, 200}}, 1.25f),
         1024,
         {},
         "Generated feature coverage is out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> delta{7.0f};
        const Status status = ComposeGeneratedFeatureDelta(*c.result, face, c.coverage, c.size, c.offset, delta);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(delta, std::vector<float>{7.0f});
    }

    // Cancellation before, between and after the row blocks leaves the delta alone.
    for (int stopAt : {1, 2, 3, 9}) {
        // A plain counter is enough only as long as the callback is not run from several threads
        // at once.
        int asked = 0;
        std::vector<float> delta{7.0f};
        const Status status =
            ComposeGeneratedFeatureDelta(result, face, coverage, 512, {}, delta, [&] { return ++asked >= stopAt; });
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "Generated feature enhancement cancelled.");
        EXPECT_EQ(delta, std::vector<float>{7.0f});
    }
    int asks = 0;
    std::vector<float> delta;
    ASSERT_TRUE(ComposeGeneratedFeatureDelta(result, face, coverage, 1024, {}, delta, [&] {
                    ++asks;
                    return false;
                }).ok());
    // That makes 19 asks. A different number of row blocks, or a check added or removed, changes
    // this figure.
    EXPECT_EQ(asks, 1 + 1 + 16 + 1) << "at the start, after filtering, before each of 16 blocks and at the end";
}

TEST(GeneratedFeatureEnhancement, OneCallEnhancement) {
    const cv::Mat face = SmoothFace();
    const cv::Mat coverage = CoverageAt({{200, 200}});
    const auto checker = [](const cv::Mat& t, cv::Mat& o) { return CheckerModel(t, o, 0.1f); };
    // Output size and offset are rejected with a message of the one-call entry's own, different
    // from the one composition gives for the same kind of input.
    for (const auto& [size, offset] : {std::pair{400, Point2d{}}, std::pair{2100, Point2d{}},
                                       std::pair{1024, Point2d{std::numeric_limits<double>::infinity(), 0.0}}}) {
        std::vector<float> delta{3.0f};
        const Status status = EnhanceGeneratedFeatures(1, face, coverage, size, offset, checker, delta);
        EXPECT_EQ(status.message, "Invalid enhancement sampling geometry.");
        EXPECT_EQ(delta, std::vector<float>{3.0f});
    }
    std::vector<float> delta{3.0f};
    EXPECT_EQ(EnhanceGeneratedFeatures(3, face, coverage, 1024, {}, checker, delta).message,
              "Invalid generated feature enhancement inputs.");

    GeneratedFeatureModelResult result;
    ASSERT_TRUE(GenerateFeatureModelResult(1, face, coverage, checker, result).ok());
    std::vector<float> twoSteps;
    ASSERT_TRUE(ComposeGeneratedFeatureDelta(result, face, coverage, 1024, {1.5, 0.5}, twoSteps).ok());
    ASSERT_TRUE(EnhanceGeneratedFeatures(1, face, coverage, 1024, {1.5, 0.5}, checker, delta).ok());
    // Compared for exact equality, without a tolerance: the one-call entry must produce the very
    // same floats, and must replace the old content of delta.
    EXPECT_EQ(delta, twoSteps);
}

}  // namespace
}  // namespace velmora
