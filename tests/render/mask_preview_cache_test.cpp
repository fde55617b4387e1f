/*
 * Checks which renders the cache agrees to store, which keys find them again and which pixels come
 * back. The refusal table builds a full set of inputs per case, lets the case change them and
 * sends them through one store into a cache of its own. The later tests use a pattern image whose
 * values tell where a pixel came from, and follow an entry from store to lookup, restore or
 * overlay. Order matters: a key carries the epoch of the cache it was made for, and a store older
 * than the generation already held is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "render/RendererCaches.h"

namespace velmora {
namespace {

constexpr int kSide = 8;     // the output view is kSide x kSide RGB pixels
constexpr int kDecoded = 4;  // decoded size of the test face
// 4 x 4 x 3 = 48 floats, or 192 bytes; the budget cases below are computed from these numbers.
constexpr size_t kRgbFloats = kDecoded * kDecoded * 3;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Valid inputs of one settled store; each case of the table breaks one of them.
struct SettledInputs {
    uint64_t budget = MaskPreviewCache::kDefaultBudgetBytes;
    MaskPreviewKey key;
    // The store made first for newerStoredFirst uses this plus one, so generation 4 is already
    // held when 3 arrives.
    uint64_t generation = 3;
    std::vector<float> rgb = std::vector<float>(kRgbFloats, 0.5f);
    std::vector<float> warp;
    std::vector<float> base;
    std::vector<float> detail;
    std::vector<Point2d> landmarks;
    // Stays empty unless a case fills it; an empty matrix is accepted, as the unchanged case
    // shows.
    cv::Mat support;
    bool supportFlag = true;
    std::shared_ptr<inference::CompletedFaceResult> completed;
    int decodedSize = kDecoded;
    int outputComponents = 3;
    bool staleEpoch = false;
    bool newerStoredFirst = false;
    // Sized for four components, 8 x 8 x 4 = 256 floats, so the case that raises outputComponents
    // to 4 still has a view inside the buffer.
    std::vector<float> pixels = std::vector<float>(kSide * kSide * 4, 0.25f);

    SettledInputs() {
        key.components = 3;
        key.params.smile = 0.25;  // away from the default, so every array is checked and stored
    }

    // A 6-float warp record layout with all weights 0.5 (third float of each record).
    void SixFloatWarp() {
        warp.assign(MaskPreviewCache::kWarpSixFloats, 0.0f);
        // The weights sit at 2, 8, 14 and so on, one per record; the other floats stay 0.
        for (size_t i = 2; i < warp.size(); i += 6) warp[i] = 0.5f;
    }
    // A 10-float layout with the three weights (third, ninth, tenth floats) set in every record.
    void TenFloatWarp(float a, float b, float c) {
        warp.assign(MaskPreviewCache::kWarpTenFloats, 0.0f);
        // Offsets 2, 8 and 9 of a record are checked together: 0.5 + 0.25 + 0.25 = 1 is accepted,
        // 0.5 + 0.3 + 0.3 = 1.1 is not.
        for (size_t i = 0; i < warp.size(); i += 10) {
            warp[i + 2] = a;
            warp[i + 8] = b;
            warp[i + 9] = c;
        }
    }

    // Runs one store in a fresh cache and returns whether it was accepted. The order is fixed:
    // stamp the key, store the newer generation if asked, clear if asked, then make the store
    // under test.
    bool Store() {
        MaskPreviewCache cache(budget);
        // Read before the optional Clear below, so that a cleared cache meets a key from its
        // earlier epoch.
        key.cacheEpoch = cache.Epoch();
        if (newerStoredFirst) {
            MaskPreviewCache::Settled first;
            first.decodedRgb = rgb;
            first.decodedSize = kDecoded;
            const PixelBufferView view{pixels.data(), kSide * 3 * 4, {0, 0, kSide, kSide}, 3};
            if (!cache.StoreSettled(key, generation + 1, first, view, {0, 0, 2, 2}, false)) {
                // A refused setup store would leave nothing newer in the cache, so it is reported
                // here instead of being mistaken for the outcome of the case.
                ADD_FAILURE() << "the newer store itself was refused";
            }
        }
        if (staleEpoch) cache.Clear();
        MaskPreviewCache::Settled in;
        in.decodedRgb = rgb;
        in.decodedSize = decodedSize;
        in.landmarks = landmarks;
        // Points at the member, which outlives the call.
        in.support = &support;
        in.supportFlag = supportFlag;
        in.warpSamples = warp;
        in.baseRgb = base;
        in.detailRgb = detail;
        in.completed = completed;
        // The row length follows the component count: 96 bytes for three, 128 for four. The key
        // keeps its own count, so the two can be made to disagree.
        const PixelBufferView view{pixels.data(), kSide * outputComponents * 4, {0, 0, kSide, kSide}, outputComponents};
        return cache.StoreSettled(key, generation, in, view, {0, 0, kSide, kSide}, true);
    }
};

// Each row starts from inputs that are accepted, so a refusal comes from the row's own change.
// Several limits are probed from both sides, for example smoothing 100 against 100.5 and weights
// summing to 1 against 1.1.
TEST(MaskPreviewCacheStoreSettled, RefusalTable) {
    struct Case {
        const char* name;
        std::function<void(SettledInputs&)> change;
        bool stored;
    };
    const Case cases[] = {
        {"valid inputs", [](SettledInputs&) {}, true},
        {"components 2", [](SettledInputs& s) { s.key.components = 2; }, false},
        {"key and output components differ", [](SettledInputs& s) { s.outputComponents = 4; }, false},
        {"UHD mouth pixels 2", [](SettledInputs& s) { s.key.uhdMouthPixels = 2; }, false},
        {"UHD eye pixels 2", [](SettledInputs& s) { s.key.uhdEyePixels = 2; }, false},
        {"automatic mouth source 3", [](SettledInputs& s) { s.key.automaticMouthSource = 3; }, false},
        {"mouth smoothing NaN", [](SettledInputs& s) { s.key.mouthMotionSmoothing = kNaN; }, false},
        {"eye smoothing 100.5", [](SettledInputs& s) { s.key.eyeMotionSmoothing = 100.5; }, false},
        {"eye smoothing -1", [](SettledInputs& s) { s.key.eyeMotionSmoothing = -1.0; }, false},
        {"smoothing 100 is allowed", [](SettledInputs& s) { s.key.mouthMotionSmoothing = 100.0; }, true},
        {"decoded size 0", [](SettledInputs& s) { s.decodedSize = 0; }, false},
        {"decoded size 2049", [](SettledInputs& s) { s.decodedSize = 2049; }, false},
        {"decoded RGB one float short", [](SettledInputs& s) { s.rgb.pop_back(); }, false},
        {"short RGB is fine at default controls",
         [](SettledInputs& s) {
             // Puts smile back to its default, so the arrays are not checked: these 47 floats
             // pass, while the row before refuses the same array.
             s.key.params = {};
             s.rgb.pop_back();
         },
         true},
        {"empty RGB with warp samples",
         [](SettledInputs& s) {
             // Empty is not the same as short: without any RGB the warp samples are still stored,
             // but 47 of 48 floats are refused.
             s.rgb.clear();
             s.SixFloatWarp();
         },
         true},
        {"RGB above a quarter of the budget", [](SettledInputs& s) { s.budget = kRgbFloats * 4 - 4; }, false},
        {"support of 256 x 256", [](SettledInputs& s) { s.support = cv::Mat(256, 256, CV_32FC1, 1.0f); }, false},
        {"support of bytes", [](SettledInputs& s) { s.support = cv::Mat(512, 512, CV_8UC1, 1); }, false},
        {"support of 512 x 512 floats", [](SettledInputs& s) { s.support = cv::Mat(512, 512, CV_32FC1, 1.0f); }, true},
        {"warp samples without the support flag",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             // The same samples pass in the detail-plane row below, so the flag alone decides
             // here.
             s.supportFlag = false;
         },
         false},
        {"warp samples of 7 floats per pixel", [](SettledInputs& s) { s.warp.assign(size_t{7} * 512 * 512, 0.0f); },
         false},
        {"base plane of the wrong length",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             // 51 floats are still whole RGB triples, so a test for a multiple of three would not
             // catch this; the length has to match 48.
             s.base.assign(kRgbFloats + 3, 0.5f);
         },
         false},
        {"detail plane of the right length",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             s.detail.assign(kRgbFloats, 0.5f);
         },
         true},
        {"NaN in the detail plane",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             s.detail.assign(kRgbFloats, 0.5f);
             s.detail[7] = kNaN;
         },
         false},
        {"infinite warp sample",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             // The first float of a record is not a weight, so the check for finite values has to
             // cover more than the weights.
             s.warp[0] = std::numeric_limits<float>::infinity();
         },
         false},
        {"6-float weight above 1",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             // Index 602, the third float of record 100: the weight check has to go past the first
             // record.
             s.warp[6 * 100 + 2] = 1.5f;
         },
         false},
        {"10-float weights summing to 1", [](SettledInputs& s) { s.TenFloatWarp(0.5f, 0.25f, 0.25f); }, true},
        {"10-float weights summing to 1.1", [](SettledInputs& s) { s.TenFloatWarp(0.5f, 0.3f, 0.3f); }, false},
        {"10-float ninth weight negative", [](SettledInputs& s) { s.TenFloatWarp(0.5f, -0.1f, 0.1f); }, false},
        {"base plane without warp samples", [](SettledInputs& s) { s.base.assign(kRgbFloats, 0.5f); }, false},
        {"planes and RGB above a quarter of the budget",
         [](SettledInputs& s) {
             s.SixFloatWarp();
             // One float less than both arrays need together. Either array alone would fit, so the
             // sum has to be checked.
             s.budget = (MaskPreviewCache::kWarpSixFloats + kRgbFloats) * 4 - 4;
         },
         false},
        {"completed result of another size",
         [](SettledInputs& s) {
             s.completed = std::make_shared<inference::CompletedFaceResult>();
             s.completed->decoded.rgbDimension = 8;
         },
         false},
        {"completed result that matches",
         [](SettledInputs& s) {
             s.completed = std::make_shared<inference::CompletedFaceResult>();
             // The result's own RGB is left empty; the matching dimension is enough for the store.
             s.completed->decoded.rgbDimension = kDecoded;
         },
         true},
        {"face bytes above the budget",
         [](SettledInputs& s) {
             s.landmarks.assign(40, Point2d{1.0, 2.0});  // 640 bytes of points beside 192 of RGB
             // 800 bytes hold 200 floats, so the 48 RGB floats pass on their own; points and RGB
             // together take 640 + 192 = 832 bytes and do not fit.
             s.budget = 800;
         },
         false},
        {"stale epoch", [](SettledInputs& s) { s.staleEpoch = true; }, false},
        {"a newer generation is stored", [](SettledInputs& s) { s.newerStoredFirst = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New inputs per row, because the change edits them in place.
        SettledInputs inputs;
        c.change(inputs);
        EXPECT_EQ(inputs.Store(), c.stored);
    }
}

// An RGB view over kSide x kSide pixels whose value encodes the pixel and a base.
std::vector<float> Pattern(float base) {
    std::vector<float> pixels(kSide * kSide * 3);
    // Channel c of pixel (x, y) holds base + (y * 8 + x) * 3 + c, so pixel (4, 4) starts at base +
    // 108. Such small whole numbers are exact in a float, which lets the tests compare with
    // equality.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = base + static_cast<float>(i);
    return pixels;
}

// The view borrows the vector's memory: the vector must outlive it and must not be resized
// meanwhile.
PixelBufferView View(std::vector<float>& pixels) { return {pixels.data(), kSide * 3 * 4, {0, 0, kSide, kSide}, 3}; }

MaskPreviewKey KeyOf(const MaskPreviewCache& cache) {
    MaskPreviewKey key;
    // Has to come from the cache the key is used with, since a store under an outdated epoch is
    // refused.
    key.cacheEpoch = cache.Epoch();
    key.components = 3;
    key.sourceIdentity = "frame";
    key.time = 2.0;
    return key;
}

// Stores one key and probes with a copy that differs in a single field, so a miss names the field
// that was compared.
TEST(MaskPreviewCache, LookupMatchesOnlyTheStoredKey) {
    struct Case {
        const char* name;
        std::function<void(MaskPreviewKey&)> change;
        bool found;
    };
    const Case cases[] = {
        {"the stored key", [](MaskPreviewKey&) {}, true},
        {"another source identity", [](MaskPreviewKey& k) { k.sourceIdentity = "other"; }, false},
        {"another render time", [](MaskPreviewKey& k) { k.time = 3.0; }, false},
        {"another face control", [](MaskPreviewKey& k) { k.params.blink = 0.1; }, false},
        {"another model text", [](MaskPreviewKey& k) { k.generatedFeatureModel = "pack"; }, false},
        {"another analysis epoch", [](MaskPreviewKey& k) { k.analysisEpoch = 9; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaskPreviewCache cache;
        const MaskPreviewKey stored = KeyOf(cache);
        std::vector<float> pixels = Pattern(0.0f);
        MaskPreviewCache::Settled settled;
        // No RGB is given: the controls are at their defaults, where the arrays are not needed.
        settled.decodedSize = kDecoded;
        ASSERT_TRUE(cache.StoreSettled(stored, 1, settled, View(pixels), {0, 0, 2, 2}, false));
        MaskPreviewKey probe = stored;
        c.change(probe);
        EXPECT_EQ(cache.Lookup(probe) != nullptr, c.found);
    }
}

TEST(MaskPreviewCache, NaNBlendNeverMatchesItself) {
    MaskPreviewCache cache;
    MaskPreviewKey key = KeyOf(cache);
    // NaN is unequal to itself, so even this very key object does not match its stored copy. The
    // store is still accepted; lookup and restore then miss.
    key.uhdReprojectionBlend = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> pixels = Pattern(0.0f);
    MaskPreviewCache::Settled settled;
    settled.decodedSize = kDecoded;
    ASSERT_TRUE(cache.StoreSettled(key, 1, settled, View(pixels), {0, 0, 2, 2}, true));
    EXPECT_EQ(cache.Lookup(key), nullptr);
    std::vector<float> output = Pattern(1000.0f);
    EXPECT_FALSE(
        cache.Restore(key, {pixels.data(), kSide * 12, {0, 0, kSide, kSide}, 3}, View(output), {0, 0, kSide, kSide}));
}

TEST(MaskPreviewCache, RestoreCopiesTheSourceThenTheStoredRegion) {
    MaskPreviewCache cache;
    const MaskPreviewKey key = KeyOf(cache);
    // The composite holds 500 to 691 and the source below holds 0 to 191, so a value shows which
    // image it came from.
    std::vector<float> composite = Pattern(500.0f);
    MaskPreviewCache::Settled settled;
    settled.decodedSize = kDecoded;
    // Half-open bounds: columns 2 to 4 and rows 3 to 5, nine pixels.
    const PixelBounds region{2, 3, 5, 6};
    ASSERT_TRUE(cache.StoreSettled(key, 1, settled, View(composite), region, true));
    ASSERT_NE(cache.StoredFrame(), nullptr);
    // 36 bytes: the stored rows are packed to the region's width and do not keep the view's
    // 96-byte rows.
    EXPECT_EQ(cache.StoredFrame()->rowBytes, 3 * 3 * 4);

    std::vector<float> source = Pattern(0.0f);
    // -1 occurs in neither image, so a pixel that Restore left unwritten fails the comparison.
    std::vector<float> output(source.size(), -1.0f);
    ASSERT_TRUE(
        cache.Restore(key, {source.data(), kSide * 12, {0, 0, kSide, kSide}, 3}, View(output), {0, 0, kSide, kSide}));
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= 3 && y < 6;
            const size_t i = (static_cast<size_t>(y) * kSide + x) * 3;
            // Pixel (2, 3) has i = 78 and expects 578; pixel (5, 3), just outside, has i = 87 and
            // expects 87.
            const float expected = (inside ? 500.0f : 0.0f) + static_cast<float>(i);
            ASSERT_EQ(output[i], expected) << "pixel " << x << "," << y;
        }
    }
    MaskPreviewKey fourComponents = key;
    fourComponents.components = 4;
    EXPECT_FALSE(cache.Restore(fourComponents, {source.data(), kSide * 12, {0, 0, kSide, kSide}, 3}, View(output),
                               {0, 0, kSide, kSide}));
}

TEST(MaskPreviewCache, CaptureRefusesWhatDoesNotFit) {
    std::vector<float> pixels = Pattern(0.0f);
    struct Case {
        const char* name;
        PixelBounds bounds;
        uint64_t budget;
        bool captured;
    };
    // The budget counts bytes: a 2 x 2 region of three floats needs 48, which is accepted exactly
    // and refused at 44.
    const Case cases[] = {
        {"whole view", {0, 0, kSide, kSide}, 1 << 20, true},
        {"clipped to the view", {4, 4, 20, 20}, 1 << 20, true},
        {"outside the view", {10, 10, 20, 20}, 1 << 20, false},
        {"exactly the region's bytes", {0, 0, 2, 2}, 2 * 2 * 3 * 4, true},
        {"one float short", {0, 0, 2, 2}, 2 * 2 * 3 * 4 - 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = MaskPreviewCache::Capture(View(pixels), c.bounds, c.budget);
        EXPECT_EQ(frame != nullptr, c.captured);
    }
    // The bounds 4 to 20 are cut to 4 to 8, so 4 x 4 pixels remain and the first value is that of
    // pixel (4, 4), 108.
    const auto clipped = MaskPreviewCache::Capture(View(pixels), {4, 4, 20, 20}, 1 << 20);
    ASSERT_NE(clipped, nullptr);
    EXPECT_EQ(clipped->pixels.size(), 4u * 4u * 3u);
    EXPECT_EQ(clipped->pixels[0], static_cast<float>((4 * kSide + 4) * 3));
}

TEST(MaskPreviewCache, OverlayStoreNeedsTheStoredFaceAndACurrentGeneration) {
    MaskPreviewCache cache;
    const MaskPreviewKey key = KeyOf(cache);
    std::vector<float> pixels = Pattern(0.0f);
    MaskPreviewCache::Settled settled;
    settled.decodedSize = kDecoded;
    ASSERT_TRUE(cache.StoreSettled(key, 4, settled, View(pixels), {0, 0, 2, 2}, false));
    const auto face = cache.Lookup(key);
    ASSERT_NE(face, nullptr);
    // Equal contents at another address: the overlay is tied to the stored object itself, not to
    // an equal face.
    const auto other = std::make_shared<const MaskPreviewFace>(*face);
    std::vector<float> overlay = Pattern(100.0f);
    EXPECT_FALSE(cache.StoreOverlay(key, 5, other, View(overlay), {0, 0, 2, 2})) << "a copy is not the stored face";
    EXPECT_FALSE(cache.StoreOverlay(key, 3, face, View(overlay), {0, 0, 2, 2})) << "an older generation";
    EXPECT_TRUE(cache.StoreOverlay(key, 5, face, View(overlay), {0, 0, 2, 2}));
    // The overlay moves the generation from 4 to 5.
    EXPECT_EQ(cache.SettledGeneration(), 5u);
    ASSERT_NE(cache.StoredFrame(), nullptr);
    EXPECT_EQ(cache.StoredFrame()->pixels[0], 100.0f);
    cache.Clear();
    // The test still holds the face and the generation is newer, so the Clear is what makes this
    // store fail.
    EXPECT_FALSE(cache.StoreOverlay(key, 6, face, View(overlay), {0, 0, 2, 2})) << "cleared meanwhile";
}

TEST(MaskPreviewCache, DefaultControlsStoreNoArraysAndCompletedResultsAreShared) {
    MaskPreviewCache cache;
    MaskPreviewKey key = KeyOf(cache);
    std::vector<float> pixels = Pattern(0.0f);
    std::vector<float> rgb(kRgbFloats, 0.5f);
    MaskPreviewCache::Settled settled;
    settled.decodedRgb = rgb;
    settled.decodedSize = kDecoded;
    ASSERT_TRUE(cache.StoreSettled(key, 1, settled, View(pixels), {0, 0, 2, 2}, false));
    // 48 floats were handed in and none kept, because the key has default controls.
    EXPECT_TRUE(cache.Lookup(key)->decodedRgb.empty());
    EXPECT_FALSE(cache.Lookup(key)->nonDefaultControls);

    key.params.smile = 0.5;
    auto completed = std::make_shared<inference::CompletedFaceResult>();
    completed->decoded.rgbDimension = kDecoded;
    // 0.75 differs from the 0.5 of the plain RGB, so the value read back shows which of the two
    // the face uses.
    completed->decoded.rgb.assign(kRgbFloats, 0.75f);
    completed->rendererValues.registrationX = 1.5;
    settled.completed = completed;
    ASSERT_TRUE(cache.StoreSettled(key, 2, settled, View(pixels), {0, 0, 2, 2}, false));
    const auto face = cache.Lookup(key);
    ASSERT_NE(face, nullptr);
    EXPECT_TRUE(face->decodedRgb.empty()) << "the completed result's RGB is not copied";
    ASSERT_EQ(face->DecodedRgb().size(), kRgbFloats);
    EXPECT_EQ(face->DecodedRgb()[0], 0.75f);
    EXPECT_EQ(face->Registration().first, 1.5);
    // The shared RGB counts towards the face's size although the face holds no copy of it.
    EXPECT_GE(face->Bytes(), kRgbFloats * sizeof(float));
}

}  // namespace
}  // namespace velmora
