/*
 * Checks JoinUhdDetailBands, which reworks a native detail layer in place around the pixels where
 * a partial photograph weight in the 512 x 512 pull field meets a positive limit. JoinScene holds
 * the arguments of one call; a test alters weights, displacements or limits, copies the detail,
 * calls the join and compares the result with the copy. Weights are placed in pull pixels, limits
 * in generator pixels, and results are read in native pixels, so most expected numbers are
 * conversions between these. The last test takes the pull field and the limit from a real
 * reprojection.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailBandJoin.h"
#include "detail/UhdDetailReprojection.h"
#include "tests/detail/failing_opencv_allocator.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

constexpr size_t kGridPixels = 512 * 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kInvalid = "The detail band join received invalid inputs.";
const std::string kCancelled = "UHD detail processing was cancelled.";

// A photograph of fine texture, a native detail layer, and a pull field whose records start as
// the photograph itself (no displacement, weight 1) with a limit that allows nothing.
struct JoinScene {
    UhdDetailSource source;
    std::vector<float> pull;
    // Indexed by generator pixel, not by pull pixel; the alignment passed to Join links the two.
    // With these zeros a scene has nothing to join until a test calls SetLimit.
    std::vector<float> limit = std::vector<float>(kGridPixels, 0.0f);
    std::vector<float> detail;
    // Floats per pull record: 0 and 1 hold the displacement in pull pixels and 2 the photograph
    // weight. The tests join records of 6 and 10 floats and expect 8 to be refused.
    int channels = 6;

    explicit JoinScene(int n = 512, int recordChannels = 6) : channels(recordChannels) {
        source.dimension = n;
        source.photograph.resize(static_cast<size_t>(n) * n * 3);
        detail.resize(source.photograph.size());
        cv::RNG rng(7);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const size_t at = (static_cast<size_t>(y) * n + x) * 3 + c;
                    // The wave repeats after about 7 columns and 10 rows. That is fine enough for
                    // a good part of it to survive when a narrow blur is subtracted, so there is
                    // carried detail to join.
                    source.photograph[at] = 0.45f + 0.08f * std::sin(0.9f * x + 0.4f * c) * std::cos(0.6f * y);
                    detail[at] = static_cast<float>(rng.uniform(-0.05, 0.05));
                }
            }
        }
        source.face_support.assign(static_cast<size_t>(n) * n, 1.0f);
        pull.assign(kGridPixels * static_cast<size_t>(channels), 0.0f);
        // A weight of 1 on the whole grid contains no transition, so a test has to lower some
        // weights before anything can be joined.
        for (size_t i = 0; i < kGridPixels; ++i) pull[i * channels + 2] = 1.0f;
    }

    int n() const { return source.dimension; }

    // Sets channel `c` of the pull records in the pull-pixel box [x0, x1] x [y0, y1] (inclusive).
    void SetPull(int x0, int y0, int x1, int y1, int c, float value) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) pull[(static_cast<size_t>(y) * 512 + x) * channels + c] = value;
    }
    void SetWeight(int x0, int y0, int x1, int y1, float w) { SetPull(x0, y0, x1, y1, 2, w); }
    void SetLimit(int x0, int y0, int x1, int y1, float value) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) limit[static_cast<size_t>(y) * 512 + x] = value;
    }
    Status Join(Point2d alignment, UhdDetailBandJoinDiagnostics* d, const CancelCallback& cancel = {}) {
        return JoinUhdDetailBands(source, pull, limit, alignment, detail, d, cancel);
    }
};

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bits lets a NaN equal itself, which the case with a NaN in the detail needs, and
    // tells -0 from 0. The sizes are compared first because memcmp reads a.size() floats from
    // both.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool Zero(const UhdDetailBandJoinDiagnostics& d) {
    return d.roi_left == 0 && d.roi_top == 0 && d.roi_right == 0 && d.roi_bottom == 0 && d.levels == 0 &&
           d.mean_change == 0.0;
}

// Diagnostics that start at zero would hide a call that leaves them alone. With nines in the
// fields, Zero(d) holds afterwards only if the call has cleared them.
UhdDetailBandJoinDiagnostics Garbage() {
    UhdDetailBandJoinDiagnostics d;
    d.roi_left = d.roi_top = d.roi_right = d.roi_bottom = d.levels = 9;
    d.mean_change = 9.0;
    return d;
}

// Counts the detail values that differ, bit for bit, outside the rectangle [l, r) x [t, b).
size_t ChangedOutside(const std::vector<float>& before, const std::vector<float>& after, int n, int l, int t, int r,
                      int b) {
    size_t changed = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (x >= l && x < r && y >= t && y < b) continue;
            const size_t at = (static_cast<size_t>(y) * n + x) * 3;
            // The three channels are compared together, so a pixel adds 1 whether one or all of
            // its channels differ.
            changed += std::memcmp(&before[at], &after[at], 3 * sizeof(float)) != 0;
        }
    }
    return changed;
}

// Mean absolute change over the rectangle and its three channels.
double MeanChange(const std::vector<float>& before, const std::vector<float>& after, int n, int l, int t, int r,
                  int b) {
    double sum = 0.0;
    for (int y = t; y < b; ++y)
        for (int x = l; x < r; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t at = (static_cast<size_t>(y) * n + x) * 3 + c;
                sum += std::fabs(static_cast<double>(after[at]) - before[at]);
            }
    return sum / (static_cast<double>(r - l) * (b - t) * 3.0);
}

TEST(JoinUhdDetailBands, InvalidInputsAreRefusedAndLeaveTheDetail) {
    struct Case {
        const char* name;
        std::function<void(JoinScene&, Point2d&)> setup;
    };
    const std::vector<Case> cases = {
        {"native side below 512",
         [](JoinScene& s, Point2d&) {
             JoinScene small(511);
             s.source = small.source;
             s.detail = small.detail;
         }},
        {"short photograph", [](JoinScene& s, Point2d&) { s.source.photograph.pop_back(); }},
        {"pull one float too long", [](JoinScene& s, Point2d&) { s.pull.push_back(0.0f); }},
        {"pull of eight channels", [](JoinScene& s, Point2d&) { s.pull.resize(kGridPixels * 8, 0.0f); }},
        {"limit of 512 x 511", [](JoinScene& s, Point2d&) { s.limit.resize(512 * 511); }},
        {"NaN alignment", [](JoinScene&, Point2d& a) { a.x = kNaN; }},
        {"infinite alignment", [](JoinScene&, Point2d& a) { a.y = std::numeric_limits<double>::infinity(); }},
        {"short detail", [](JoinScene& s, Point2d&) { s.detail.pop_back(); }},
        // Far from the transition below, which would otherwise be joined.
        {"one NaN in the detail", [](JoinScene& s, Point2d&) { s.detail[(10 * 512 + 10) * 3 + 1] = kNaN; }},
    };
    // Before its setup the scene could be joined: it has partial weights in a box and a limit of 1
    // everywhere. Each setup then spoils one input, so the refusal can be put down to that input.
    for (const Case& c : cases) {
        JoinScene scene;
        scene.SetWeight(200, 200, 300, 300, 0.5f);
        scene.SetLimit(0, 0, 511, 511, 1.0f);
        Point2d alignment{0.0, 0.0};
        c.setup(scene, alignment);
        // Copied after the setup, because some setups shorten the detail or put a NaN into it.
        const std::vector<float> before = scene.detail;
        UhdDetailBandJoinDiagnostics d = Garbage();
        const Status status = scene.Join(alignment, &d);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, kInvalid) << c.name;
        EXPECT_TRUE(SameBits(before, scene.detail)) << c.name;
        EXPECT_TRUE(Zero(d)) << c.name;
    }
}

TEST(JoinUhdDetailBands, NothingToJoinLeavesTheDetail) {
    struct Case {
        const char* name;
        float weight;  // photograph weight of the box 100..300
        float limit;   // limit everywhere
        Point2d alignment;
    };
    // A transition needs a weight strictly between 0.02 and 0.98, so a weight at either bound does
    // not count. A direct jump from 1 to 0 contains no partial weight and is no transition either.
    const Case cases[] = {
        {"weights all 1", 1.0f, 1.0f, {0.0, 0.0}},
        {"weights 0", 0.0f, 1.0f, {0.0, 0.0}},
        {"weight at the lower bound", 0.02f, 1.0f, {0.0, 0.0}},
        {"weight at the upper bound", 0.98f, 1.0f, {0.0, 0.0}},
        {"no limit", 0.5f, 0.0f, {0.0, 0.0}},
        {"generator position off the grid", 0.5f, 1.0f, {320.0, 0.0}},
        {"generator row off the grid", 0.5f, 1.0f, {0.0, 300.0}},
    };
    for (const Case& c : cases) {
        JoinScene scene(600);
        // The generator position is the pull position less the alignment. An alignment of 320 puts
        // columns 100 to 180 at -220 to -140, off the grid; with the sign turned round they would
        // land at 420 to 500 and be joined. Rows 100 to 260 less 300 give -200 to -40.
        scene.SetWeight(100, 100, 180, 260, c.weight);
        scene.SetLimit(0, 0, 511, 511, c.limit);
        const std::vector<float> before = scene.detail;
        UhdDetailBandJoinDiagnostics d = Garbage();
        const Status status = scene.Join(c.alignment, &d);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_TRUE(SameBits(before, scene.detail)) << c.name;
        EXPECT_TRUE(Zero(d)) << c.name;
    }
}

// The rectangle is the transition's box scaled to native pixels, grown by 32 and cut to the image;
// five levels from a smaller side of 128.
TEST(JoinUhdDetailBands, RectangleAndLevelsFollowTheTransition) {
    struct Case {
        const char* name;
        int n;
        int channels;
        cv::Rect weightBox;  // pull pixels at weight 0.5
        cv::Rect limitBox;   // generator pixels with limit 1
        Point2d alignment;
        // Right and bottom are exclusive: 195 - 68 is the width 127 that still gives four levels,
        // and one more column gives five. In the case at twice the grid, 400 - 32 = 368 and 440 +
        // 32 = 472.
        int left, top, right, bottom, levels;
    };
    const Case cases[] = {
        {"127 wide", 512, 6, {100, 100, 63, 200}, {0, 0, 512, 512}, {0.0, 0.0}, 68, 68, 195, 332, 4},
        {"128 wide", 512, 6, {100, 100, 64, 200}, {0, 0, 512, 512}, {0.0, 0.0}, 68, 68, 196, 332, 5},
        // s = 2: 200 -> 400, 220 -> 440.
        {"twice the grid", 1024, 6, {200, 300, 20, 10}, {0, 0, 512, 512}, {0.0, 0.0}, 368, 568, 472, 652, 4},
        // s = 1.5: ceil(1.5 x 11) = 17 and ceil(1.5 x 6) = 9; the growth is cut at the corner.
        {"top-left corner", 768, 10, {0, 0, 11, 6}, {0, 0, 512, 512}, {0.0, 0.0}, 0, 0, 49, 41, 4},
        // s = 1.171875: floor(585.9375) = 585; the right edge reaches the image side.
        {"bottom-right corner", 600, 6, {500, 490, 12, 22}, {0, 0, 512, 512}, {0.0, 0.0}, 553, 542, 600, 600, 4},
        // Generator x = pull x + 50: the limit from generator column 300 admits pull columns from
        // 250, and the grid ends at pull column 461.
        {"aligned limit", 512, 6, {0, 200, 512, 11}, {300, 0, 212, 512}, {-50.0, 0.0}, 218, 168, 494, 243, 4},
    };
    for (const Case& c : cases) {
        JoinScene scene(c.n, c.channels);
        const cv::Rect& w = c.weightBox;
        // SetWeight and SetLimit include both ends while cv::Rect stores a size, hence the - 1.
        scene.SetWeight(w.x, w.y, w.x + w.width - 1, w.y + w.height - 1, 0.5f);
        const cv::Rect& l = c.limitBox;
        scene.SetLimit(l.x, l.y, l.x + l.width - 1, l.y + l.height - 1, 1.0f);
        const std::vector<float> before = scene.detail;
        UhdDetailBandJoinDiagnostics d;
        const Status status = scene.Join(c.alignment, &d);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_EQ(d.roi_left, c.left) << c.name;
        EXPECT_EQ(d.roi_top, c.top) << c.name;
        EXPECT_EQ(d.roi_right, c.right) << c.name;
        EXPECT_EQ(d.roi_bottom, c.bottom) << c.name;
        EXPECT_EQ(d.levels, c.levels) << c.name;
        EXPECT_EQ(ChangedOutside(before, scene.detail, c.n, c.left, c.top, c.right, c.bottom), 0u) << c.name;
        EXPECT_GT(d.mean_change, 0.0) << c.name;
        // The reported mean covers the whole rectangle with its three channels, including values
        // that did not change.
        EXPECT_NEAR(d.mean_change, MeanChange(before, scene.detail, c.n, c.left, c.top, c.right, c.bottom), 1e-9)
            << c.name;
    }
}

// Under a uniform photograph weight the blend weight is uniform too, and the multiband join
// reduces to one of its two inputs: the renormalised native detail below a weight of 0.35, the
// carried detail above 0.65. The stored value is that input less the carried detail at the
// photograph weight, clamped to +-0.12.
TEST(JoinUhdDetailBands, UniformWeightsGiveTheClampedJoinOfOneSide) {
    struct Case {
        const char* name;
        int n;
        float weight;
        float dx, dy;      // pull displacement, pull pixels
        cv::Vec3f detail;  // the native detail everywhere
        bool clamps;       // some joined values pass +-0.12
    };
    const Case cases[] = {
        {"native side", 512, 0.3f, 0.0f, 0.0f, {0.1f, -0.1f, 0.035f}, true},
        {"carried side", 512, 0.8f, 0.0f, 0.0f, {0.1f, -0.1f, 0.035f}, false},
        {"carried side, displaced at twice the grid", 1024, 0.8f, 3.0f, -2.0f, {0.02f, 0.0f, -0.02f}, false},
        {"native side, displaced", 1024, 0.2f, -4.0f, 1.0f, {0.09f, -0.11f, 0.0f}, true},
    };
    for (const Case& c : cases) {
        JoinScene scene(c.n);
        // A strong texture, so that the carried detail shows clearly on either side.
        for (float& v : scene.source.photograph) v = 0.5f + 4.0f * (v - 0.45f);
        // A detail that is constant per channel makes the native input of the join constant too,
        // so the expected value can be written down for each pixel.
        for (size_t i = 0; i < scene.detail.size(); ++i) scene.detail[i] = c.detail[static_cast<int>(i % 3)];
        scene.SetWeight(0, 0, 511, 511, c.weight);
        scene.SetPull(0, 0, 511, 511, 0, c.dx);
        scene.SetPull(0, 0, 511, 511, 1, c.dy);
        // The weights are partial on the whole grid, so this limit box alone sets the rectangle.
        // At side 512 its columns 200 to 299 grow to 168 up to, but not including, 332.
        scene.SetLimit(200, 220, 299, 309, 1.0f);
        const std::vector<float> before = scene.detail;
        UhdDetailBandJoinDiagnostics d;
        const Status status = scene.Join({0.0, 0.0}, &d);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        const int s = c.n / 512;
        const cv::Rect rect(200 * s - 32, 220 * s - 32, 100 * s + 64, 90 * s + 64);
        ASSERT_EQ(d.roi_left, rect.x) << c.name;
        ASSERT_EQ(d.roi_top, rect.y) << c.name;
        ASSERT_EQ(d.roi_right, rect.br().x) << c.name;
        ASSERT_EQ(d.roi_bottom, rect.br().y) << c.name;

        // The carried detail: the photograph less its Gaussian blur (sigma 0.8 s), read at the
        // displaced native position, which is a whole pixel here.
        const cv::Mat photo(c.n, c.n, CV_32FC3, scene.source.photograph.data());
        cv::Mat blurred;
        cv::GaussianBlur(photo, blurred, cv::Size(0, 0), 0.8 * s, 0.8 * s, cv::BORDER_REPLICATE);
        const cv::Mat highPass = photo - blurred;
        const bool carried = c.weight >= 0.65f;
        double worst = 0.0;
        double sum = 0.0;
        size_t clamped = 0;
        for (int Y = rect.y; Y < rect.br().y; ++Y) {
            for (int X = rect.x; X < rect.br().x; ++X) {
                // Displacements are given in pull pixels and scaled to native ones: dx = 3 at side
                // 1024 reads 6 pixels to the right. The limit box lies far enough from the border
                // for the read to stay inside the image.
                const int sx = X + static_cast<int>(c.dx) * s;
                const int sy = Y + static_cast<int>(c.dy) * s;
                const cv::Vec3f a = highPass.at<cv::Vec3f>(sy, sx);
                for (int ch = 0; ch < 3; ++ch) {
                    // The native detail is divided by its share, 1 - weight: at weight 0.3 a value
                    // of 0.1 becomes 0.1 / 0.7, about 0.143. The floor of 0.05 is not reached by
                    // the weights used here.
                    const double native = c.detail[ch] / std::max(0.05, 1.0 - c.weight);
                    // On the carried side at weight 0.8 a fifth of the texture remains, which
                    // stays within the clamp. On the native side 0.143 less 0.3 of the texture
                    // passes 0.12 wherever the texture is below about 0.076.
                    const double raw = (carried ? a[ch] : native) - c.weight * a[ch];
                    const double expected = std::clamp(raw, -0.12, 0.12);
                    clamped += expected != raw;
                    const size_t at = (static_cast<size_t>(Y) * c.n + X) * 3 + ch;
                    worst = std::max(worst, std::fabs(expected - scene.detail[at]));
                    // Built from the expected value and not from the stored one, so the reported
                    // mean is checked independently of the detail that the function wrote.
                    sum += std::fabs(expected - before[at]);
                }
            }
        }
        EXPECT_LT(worst, 2e-5) << c.name;
        EXPECT_EQ(clamped > 0, c.clamps) << c.name;
        EXPECT_NEAR(d.mean_change, sum / (static_cast<double>(rect.area()) * 3.0), 2e-5) << c.name;
        EXPECT_EQ(ChangedOutside(before, scene.detail, c.n, rect.x, rect.y, rect.br().x, rect.br().y), 0u) << c.name;
    }
}

TEST(JoinUhdDetailBands, FailuresDuringTheJoinLeaveTheDetail) {
    static opencv_test::FailingAllocator libraryError(true);
    struct Case {
        const char* name;
        std::function<void(JoinScene&, CancelCallback&)> setup;
        cv::MatAllocator* allocator;
        StatusCode code;
        std::string message;  // a prefix of the message
    };
    // The count sits behind a shared pointer, so copies of the callback go on with the same count
    // and the lambda can raise it without being mutable. From the given ask on, the answer stays
    // yes.
    const auto stopAt = [](int ask) {
        auto calls = std::make_shared<int>(0);
        return CancelCallback([calls, ask] { return ++*calls >= ask; });
    };
    // The stops follow the order of the work, and the third ask comes from the blend, which has a
    // message of its own. A NaN weight is noticed in the joined values and not among the inputs,
    // so it gives Internal instead of InvalidArgument.
    const std::vector<Case> cases = {
        {"cancelled before the row pass", [&](JoinScene&, CancelCallback& c) { c = stopAt(1); }, nullptr,
         StatusCode::Cancelled, kCancelled},
        {"cancelled before the blend", [&](JoinScene&, CancelCallback& c) { c = stopAt(2); }, nullptr,
         StatusCode::Cancelled, kCancelled},
        {"throwing callback", [](JoinScene&, CancelCallback& c) { c = []() -> bool { throw 1; }; }, nullptr,
         StatusCode::Cancelled, kCancelled},
        {"cancelled inside the blend", [&](JoinScene&, CancelCallback& c) { c = stopAt(3); }, nullptr,
         StatusCode::Cancelled, "Multiband blend cancelled."},
        // A weight that is not a number beside the transition makes its joined value not finite.
        {"non-finite weight in the rectangle",
         [](JoinScene& s, CancelCallback&) { s.SetWeight(210, 210, 210, 210, kNaN); }, nullptr, StatusCode::Internal,
         "The detail band join is not finite."},
        {"image-library error", [](JoinScene&, CancelCallback&) {}, &libraryError, StatusCode::Internal,
         "The detail band join failed: "},
    };
    for (const Case& c : cases) {
        JoinScene scene;
        scene.SetWeight(200, 200, 300, 300, 0.5f);
        scene.SetLimit(0, 0, 511, 511, 1.0f);
        CancelCallback cancel;
        c.setup(scene, cancel);
        const std::vector<float> before = scene.detail;
        UhdDetailBandJoinDiagnostics d = Garbage();
        Status status;
        {
            // The inner block ends the guard right after the call, so a failing allocator does not
            // stay in force for the next case.
            const opencv_test::ScopedAllocator guard(c.allocator);
            status = scene.Join({0.0, 0.0}, &d, cancel);
        }
        EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix. The library error adds text of its own after it.
        EXPECT_EQ(status.message.rfind(c.message, 0), 0u) << c.name << ": " << status.message;
        EXPECT_TRUE(SameBits(before, scene.detail)) << c.name;
        EXPECT_TRUE(Zero(d)) << c.name;
    }

    // Running out of memory is left to the caller, with the detail as it was.
    JoinScene scene;
    scene.SetWeight(200, 200, 300, 300, 0.5f);
    scene.SetLimit(0, 0, 511, 511, 1.0f);
    const std::vector<float> before = scene.detail;
    static opencv_test::FailingAllocator noMemory(false);
    const opencv_test::ScopedAllocator guard(&noMemory);
    // Unlike the library error above, std::bad_alloc must pass through instead of becoming a
    // Status. The cast discards the return value, and null stands for diagnostics that are not
    // wanted.
    EXPECT_THROW(static_cast<void>(scene.Join({0.0, 0.0}, nullptr)), std::bad_alloc);
    EXPECT_TRUE(SameBits(before, scene.detail));
}

// The join on the layers of a real reprojection: a mouth opened by the edit, with the photograph
// weight halved by a reprojection blend of 0.5 so that the seam carries partial weights.
TEST(JoinUhdDetailBands, JoinsTheSeamOfAReprojectedMouthEdit) {
    constexpr int n = 900;
    const std::vector<Point2d> face = source_only_test::Face();
    const std::vector<Point2d> opened = source_only_test::Face(120.0, 30.0, 40.0);
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, opened);
    const cv::Mat neutralPicture = source_only_test::FacePicture(face);
    const cv::Mat editedPicture = source_only_test::FacePicture(opened);
    // The copy reads 512 x 512 x 3 floats from the pointer to the first row, which requires a
    // picture stored without gaps between its rows.
    std::vector<float> neutral(neutralPicture.ptr<float>(), neutralPicture.ptr<float>() + kGridPixels * 3);
    std::vector<float> edited(editedPicture.ptr<float>(), editedPicture.ptr<float>() + kGridPixels * 3);
    std::vector<float> visibility(64 * 64, 1.0f);
    // The scene supplies the photograph and a random native detail. Its own pull field and limit
    // stay unused, since the reprojection below provides others.
    JoinScene scene(n);
    UhdDetailReprojectionInput input;
    input.neutral = &neutral;
    input.edited = &edited;
    input.edited_visibility = &visibility;
    input.source = &scene.source;
    input.reprojection_blend = 0.5;
    input.feature_geometry = &geometry;
    input.current_edited_decode = &edited;
    input.pixel_policy = {2, 0, false};
    UhdDetailExecutionOptions options;
    options.serial = true;
    options.deferComposition = true;
    std::vector<float> out;
    std::vector<float> pull;
    std::vector<float> limit;
    // The local pull and limit are outputs of this call and inputs of the join; out is not read
    // afterwards.
    Status status = ReprojectUhdDetail(input, out, nullptr, options, nullptr, &pull, nullptr, &limit, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(pull.size(), kGridPixels * 6);
    ASSERT_EQ(limit.size(), kGridPixels);

    const std::vector<float> before = scene.detail;
    UhdDetailBandJoinDiagnostics d;
    // The alignment is read from the source object that the reprojection was given, so both steps
    // relate pull and generator positions in the same way.
    status = JoinUhdDetailBands(scene.source, pull, limit, {scene.source.alignment_dx, scene.source.alignment_dy},
                                scene.detail, &d, {});
    ASSERT_TRUE(status.ok()) << status.message;
    // The extent of the seam follows from the reprojection, so the test asks for ranges and not
    // for exact edges.
    EXPECT_TRUE(d.levels == 4 || d.levels == 5) << d.levels;
    ASSERT_LT(d.roi_left, d.roi_right);
    ASSERT_LT(d.roi_top, d.roi_bottom);
    EXPECT_GE(d.roi_left, 0);
    EXPECT_GE(d.roi_top, 0);
    EXPECT_LE(d.roi_right, n);
    EXPECT_LE(d.roi_bottom, n);
    // The mouth sits around (256, 340) on the 512 grid: the rectangle holds it.
    const double s = n / 512.0;
    // The scale is 900 / 512, which puts the mouth at about (450, 597.7) in native pixels.
    EXPECT_LT(d.roi_left, 256 * s);
    EXPECT_GT(d.roi_right, 256 * s);
    EXPECT_LT(d.roi_top, 340 * s);
    EXPECT_GT(d.roi_bottom, 340 * s);
    EXPECT_EQ(ChangedOutside(before, scene.detail, n, d.roi_left, d.roi_top, d.roi_right, d.roi_bottom), 0u);
    // The mean below is only what the function reports; this compares the detail itself.
    EXPECT_FALSE(SameBits(before, scene.detail));
    EXPECT_GT(d.mean_change, 0.0);
}

}  // namespace
}  // namespace velmora
