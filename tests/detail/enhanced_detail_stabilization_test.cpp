/*
 * Checks the pass that pulls the fine detail of the current frame toward that of neighbouring
 * frames and returns a correction image with diagnostics. Scene builds frames that differ only in
 * the strength of one known texture, Library or a local callback hands out the reference frames,
 * and ZeroFlow replaces the measured motion, so the expected correction can be calculated. Most
 * tests call StabilizeEnhancedDetailReferencesUsing with explicit references; some use
 * StabilizeEnhancedDetail, which chooses references from the mode. A bad reference is counted in
 * the diagnostics while the call succeeds, whereas bad arguments and cancellation fail the call
 * and leave no correction.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/EnhancedDetailReferences.h"
#include "detail/EnhancedDetailStabilization.h"
#include "detail/EnhancedDetailStabilizationInternal.h"

namespace velmora {
namespace {

using detail_consistency_internal::DetailFlowEstimator;
using detail_consistency_internal::StabilizeEnhancedDetailReferencesUsing;

constexpr int kSide = 512;
constexpr int kNative = 1024;
// The feature on the 512 grid and, at twice the scale, the native region the pass reads: the box
// widened by 3 grid pixels, doubled, widened by 2 native pixels.
const cv::Rect kFeature(200, 200, 100, 60);
// Worked out from kFeature: the corner is (200 - 3) x 2 - 2 = 392, the width (100 + 6) x 2 + 4 =
// 216 and the height (60 + 6) x 2 + 4 = 136. Changing the feature box means changing this one too.
const cv::Rect kReadRegion(392, 392, 216, 136);

cv::Mat SmoothTexture(int side, uint64_t seed, float lo, float hi) {
    cv::Mat noise(side, side, CV_32FC3);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
    // Viewing the image as one channel stretches all three channels by a single minimum and
    // maximum, so the whole image spans lo to hi. The last line restores the three channels.
    cv::normalize(smooth.reshape(1), smooth, lo, hi, cv::NORM_MINMAX);
    return smooth.reshape(3);
}

// Zero-mean fine texture at the native side, about 0.05 in amplitude.
cv::Mat FineTexture(uint64_t seed) {
    cv::Mat noise(kNative, kNative, CV_32FC3);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(0.05));
    // This blur is much narrower than the sigma 2 used in HighPass, so a good part of the texture
    // survives the high-pass and remains available to the correction.
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 0.7);
    return noise;
}

// The high-pass part of an image as the pass sees it inside the feature: the image minus its
// Gaussian blur of sigma 2 (two native pixels per grid pixel).
cv::Mat HighPass(const cv::Mat& image) {
    cv::Mat blurred;
    // The 17 pixel kernel reaches 8 pixels, four sigmas, to each side. The tests therefore compare
    // only well inside the feature, where no other surroundings can enter.
    cv::GaussianBlur(image, blurred, cv::Size(17, 17), 2.0, 2.0, cv::BORDER_REFLECT_101);
    return image - blurred;
}

// The seeds differ, so source, face and fine texture are unrelated to each other. Frames from one
// scene share source and face, which leaves the amplitude of the fine texture as the only
// difference between a current frame and its reference.
struct Scene {
    cv::Mat source = SmoothTexture(kSide, 1, 0.2f, 0.8f);
    cv::Mat face = SmoothTexture(kSide, 2, 0.3f, 0.7f);
    cv::Mat fine = FineTexture(3);
    cv::Mat classes = cv::Mat::zeros(kSide, kSide, CV_8UC1);
    cv::Mat coverage = cv::Mat::zeros(kSide, kSide, CV_32FC1);

    explicit Scene(int featureClass = 3) {
        classes(kFeature).setTo(featureClass);
        // Full coverage extends 20 grid pixels beyond the feature on each side. That contains the
        // whole of kReadRegion, so coverage does not weaken the correction there.
        coverage(cv::Rect(180, 180, 140, 100)).setTo(1.0f);
    }

    // A frame whose generated detail is `amplitude` times the fine texture.
    EnhancedDetailFrame Frame(float amplitude, const cv::Mat* otherSource = nullptr) const {
        std::vector<float> detail(static_cast<size_t>(kNative) * kNative * 3);
        const cv::Mat scaled = fine * amplitude;
        // Copies the image as one block, which relies on its rows being contiguous; a newly
        // computed matrix of this kind is.
        std::memcpy(detail.data(), scaled.ptr<float>(), detail.size() * sizeof(float));
        // The builder reads the detail as the native delta multiplied by its coverage; the coverage
        // is 1 over the feature.
        cv::Mat nativeCoverage;
        // Nearest-neighbour scaling keeps the coverage at exactly 0 or 1, where a smoother method
        // would create values in between along the edge.
        cv::resize(coverage, nativeCoverage, cv::Size(kNative, kNative), 0, 0, cv::INTER_NEAREST);
        // Three interleaved floats belong to each pixel, hence i / 3. Where coverage is 1 the
        // builder's division changes nothing, so native becomes the upsampled face plus amplitude
        // x fine; elsewhere the detail is zero.
        for (size_t i = 0; i < detail.size(); ++i) detail[i] *= nativeCoverage.ptr<float>()[i / 3];
        EnhancedDetailFrame frame;
        const Status status = BuildEnhancedDetailFrame(otherSource ? *otherSource : source, face, coverage, detail,
                                                       kNative, {}, frame, {}, classes);
        // This check records a failure but does not stop, so after a failed build the caller still
        // receives the frame and goes on with it.
        EXPECT_TRUE(status.ok()) << status.message;
        return frame;
    }
};

EnhancedDetailFrame Clone(const EnhancedDetailFrame& f) {
    EnhancedDetailFrame c;
    // Assigning a cv::Mat shares its pixels. Tests that damage a frame, for example by writing a
    // NaN or clearing the coverage, need these deep copies or they would alter the frame used by
    // the other cases.
    c.source = f.source.clone();
    c.native = f.native.clone();
    c.nativeCoverage = f.nativeCoverage.clone();
    c.aligned = f.aligned.clone();
    c.alignedClasses = f.alignedClasses.clone();
    c.generated = f.generated.clone();
    c.offset = f.offset;
    return c;
}

// Zero motion in both directions maps each pixel to itself, so references are compared in place
// and forward and backward flow agree exactly. The optional counter is held by pointer and must
// outlive the estimator.
DetailFlowEstimator ZeroFlow(std::atomic<int>* calls = nullptr) {
    return [calls](const cv::Mat& first, const cv::Mat&, cv::Mat& forward, cv::Mat& backward, const CancelCallback&) {
        if (calls) ++*calls;
        forward = cv::Mat::zeros(first.size(), CV_32FC2);
        backward = cv::Mat::zeros(first.size(), CV_32FC2);
        return Status::Success();
    };
}

// Hands out copies of one frame for every offset and records the offsets asked for.
struct Library {
    // Stores only the pointer, so the frame has to live as long as the library.
    explicit Library(const EnhancedDetailFrame* f) : frame(f) {}
    const EnhancedDetailFrame* frame;
    std::vector<int> asked;
    EnhancedDetailReferenceCallback Callback() {
        // Captures this, so the library must stay alive and in place while the callback is in use.
        // The order of asked is the order of the requests.
        return [this](int offset, EnhancedDetailFrame& out) {
            asked.push_back(offset);
            out = Clone(*frame);
            return Status::Success();
        };
    }
};

cv::Mat CorrectionImage(const std::vector<float>& correction) {
    // The matrix constructor wants a non-const pointer, but nothing is written through it: clone()
    // copies the values at once, and the result no longer depends on the vector. The vector must
    // hold a full 1024 x 1024 x 3 image, so callers first assert that it is not empty.
    return cv::Mat(kNative, kNative, CV_32FC3, const_cast<float*>(correction.data())).clone();
}

TEST(StabilizeEnhancedDetail, StrongerReferenceTextureMovesTheResidualTowardIt) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    Library library{&reference};
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    const EnhancedDetailReference references[] = {{-1, 0.5f}, {1, 0.5f}};
    const Status status = StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, library.Callback(),
                                                                 correction, diagnostics, {});
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(diagnostics.accepted, 2);
    EXPECT_EQ(diagnostics.rejected, 0);
    EXPECT_FALSE(diagnostics.retryableFailure);
    ASSERT_EQ(correction.size(), static_cast<size_t>(kNative) * kNative * 3);
    const cv::Mat c = CorrectionImage(correction);

    // Both references carry twice the current residual R; each pulls with 0.65 x 0.5 of the
    // difference, so the correction is 0.65 R, limited to 0.12.
    cv::Mat expected = HighPass(scene.fine) * 0.65;
    // For example, a high-pass value of 0.1 gives a correction of 0.065, while 0.2 would give 0.13
    // and is cut to 0.12.
    expected = cv::max(cv::min(expected, 0.12), -0.12);
    // Lies 20 native pixels inside the doubled feature box on all sides, which keeps the feature's
    // edge out of the exact comparison.
    const cv::Rect inner(420, 420, 160, 80);
    EXPECT_LT(cv::norm(c(inner), expected(inner), cv::NORM_INF), 1e-4);
    // Makes sure that the match above is not simply one between two nearly empty images.
    EXPECT_GT(cv::norm(c(inner), cv::NORM_INF), 0.02);

    EXPECT_LE(cv::norm(c, cv::NORM_INF), 0.12f);
    // Works on a copy because c is still needed below. After the read region is blanked, whatever
    // remains was written where the pass must leave zeros.
    cv::Mat outside = c.clone();
    outside(kReadRegion).setTo(cv::Scalar::all(0.0));
    EXPECT_EQ(cv::norm(outside, cv::NORM_INF), 0.0);
    const cv::Mat magnitude = cv::abs(c);
    cv::Mat nonZero;
    // The reshape gives one row per pixel with its three channels as columns, and the row maximum
    // is non-zero if any channel changed. changedPixels thus counts pixels, not channel values.
    cv::reduce(magnitude.reshape(1, kNative * kNative), nonZero, 1, cv::REDUCE_MAX);
    EXPECT_EQ(diagnostics.changedPixels, cv::countNonZero(nonZero));
}

TEST(StabilizeEnhancedDetail, LargeCorrectionsAreLimited) {
    Scene scene;
    // Texture four times as strong pushes the pull past the limit in both directions, so the
    // smallest and largest values must land on the limits themselves.
    scene.fine *= 4.0;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    Library library{&reference};
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    const EnhancedDetailReference references[] = {{1, 1.0f}};
    ASSERT_TRUE(StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 2, references, library.Callback(),
                                                       correction, diagnostics, {})
                    .ok());
    ASSERT_FALSE(correction.empty());
    const auto [lo, hi] = std::minmax_element(correction.begin(), correction.end());
    EXPECT_FLOAT_EQ(*lo, -0.12f);
    EXPECT_FLOAT_EQ(*hi, 0.12f);
}

TEST(StabilizeEnhancedDetail, MeasuredFlowOfIdenticalFacesAgreesWithTheTexture) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    Library library{&reference};
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    const Status status = StabilizeEnhancedDetail(current, 1, library.Callback(), correction, diagnostics, {});
    ASSERT_TRUE(status.ok()) << status.message;
    // No references are passed here: mode 1 itself asks for the frames just before and just after.
    EXPECT_EQ(library.asked, (std::vector<int>{-1, 1}));
    EXPECT_EQ(diagnostics.accepted, 2);
    ASSERT_FALSE(correction.empty());
    const cv::Rect inner(420, 420, 160, 80);
    const cv::Mat c = CorrectionImage(correction)(inner);
    const cv::Mat r = HighPass(scene.fine)(inner);
    // Normalised by both lengths, this is 1 for any positive multiple of the texture. It checks
    // the pattern and direction of the correction but not its strength, leaving room for small
    // errors in the measured flow.
    const double correlation = c.dot(r) / (cv::norm(c) * cv::norm(r));
    EXPECT_GT(correlation, 0.95);
}

TEST(StabilizeEnhancedDetail, ReferenceChecks) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame good = scene.Frame(2.0f);
    // Its values from 0.85 to 0.95 do not overlap the 0.2 to 0.8 of the scene's own source, so the
    // two cannot pass for the same footage.
    const cv::Mat foreignSource = SmoothTexture(kSide, 9, 0.85f, 0.95f);
    const EnhancedDetailFrame foreign = scene.Frame(2.0f, &foreignSource);
    Scene smaller;
    const EnhancedDetailFrame noCoverage = [&] {
        EnhancedDetailFrame f = Clone(good);
        f.nativeCoverage.setTo(0.0f);
        return f;
    }();
    using Build = std::function<Status(EnhancedDetailFrame&)>;
    const struct {
        const char* name;
        Build build;
        StatusCode flowCode;
        // A reference is counted as accepted or rejected, except when the callback succeeds
        // without filling the frame: then both counts stay 0. Retryable marks failures to obtain a
        // usable frame or its flow; missing geometry, other footage or no contributing pixel do
        // not set it.
        int accepted, rejected;
        bool retryable;
    } cases[] = {
        {"usable",
         [&](EnhancedDetailFrame& f) {
             f = Clone(good);
             return Status();
         },
         StatusCode::Ok, 1, 0, false},
        {"unavailable", [&](EnhancedDetailFrame&) { return Status::Error(StatusCode::ModelUnavailable, "missing"); },
         StatusCode::Ok, 0, 1, true},
        {"nothing to offer", [&](EnhancedDetailFrame&) { return Status(); }, StatusCode::Ok, 0, 0, false},
        {"not finite",
         [&](EnhancedDetailFrame& f) {
             f = Clone(good);
             // Pixel (3, 3) is far outside the read region, yet it spoils the reference: the whole
             // frame has to be finite, not just the part that is used.
             f.native.at<cv::Vec3f>(3, 3)[1] = std::numeric_limits<float>::quiet_NaN();
             return Status();
         },
         StatusCode::Ok, 0, 1, true},
        {"other native size",
         [&](EnhancedDetailFrame& f) {
             f = Clone(good);
             // Native image and coverage are resized together, so the frame still agrees with
             // itself and is refused for differing from the current one.
             cv::resize(good.native, f.native, cv::Size(768, 768));
             cv::resize(good.nativeCoverage, f.nativeCoverage, cv::Size(768, 768));
             return Status();
         },
         StatusCode::Ok, 0, 1, true},
        {"other aligned size",
         [&](EnhancedDetailFrame& f) {
             f = Clone(good);
             cv::resize(good.aligned, f.aligned, cv::Size(256, 256));
             cv::resize(good.alignedClasses, f.alignedClasses, cv::Size(256, 256), 0, 0, cv::INTER_NEAREST);
             cv::resize(good.generated, f.generated, cv::Size(256, 256));
             return Status();
         },
         StatusCode::Ok, 0, 1, true},
        {"no geometry",
         [&](EnhancedDetailFrame& f) {
             f = Clone(good);
             // Without a class map the reference has no geometry to compare. Unlike the size
             // mismatches above, this rejection is not retryable.
             f.alignedClasses.release();
             return Status();
         },
         StatusCode::Ok, 0, 1, false},
        {"other footage",
         [&](EnhancedDetailFrame& f) {
             f = Clone(foreign);
             return Status();
         },
         StatusCode::Ok, 0, 1, false},
        {"flow failed",
         [&](EnhancedDetailFrame& f) {
             f = Clone(good);
             return Status();
         },
         StatusCode::OptionalUnavailable, 0, 1, true},
        {"no pixel contributes",
         [&](EnhancedDetailFrame& f) {
             f = Clone(noCoverage);
             return Status();
         },
         StatusCode::Ok, 0, 1, false},
    };
    for (const auto& c : cases) {
        std::atomic<int> flows{0};
        const DetailFlowEstimator estimator = [&](const cv::Mat& a, const cv::Mat& b, cv::Mat& f, cv::Mat& g,
                                                  const CancelCallback& cancel) {
            // Returns before the counter is touched. A failed flow costs only this reference, and
            // the call as a whole still succeeds.
            if (c.flowCode != StatusCode::Ok) return Status::Error(c.flowCode, "no device");
            return ZeroFlow(&flows)(a, b, f, g, cancel);
        };
        const EnhancedDetailReferenceCallback callback = [&](int, EnhancedDetailFrame& f) { return c.build(f); };
        const EnhancedDetailReference references[] = {{2, 0.75f}};
        std::vector<float> correction;
        EnhancedDetailDiagnostics diagnostics;
        const Status status = StabilizeEnhancedDetailReferencesUsing(estimator, current, 1, references, callback,
                                                                     correction, diagnostics, {});
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_EQ(diagnostics.accepted, c.accepted) << c.name;
        EXPECT_EQ(diagnostics.rejected, c.rejected) << c.name;
        EXPECT_EQ(diagnostics.retryableFailure, c.retryable) << c.name;
        // The correction is either a full image or empty. With nothing accepted it must be empty,
        // not an image of zeros.
        EXPECT_EQ(correction.empty(), c.accepted == 0) << c.name;
        EXPECT_EQ(diagnostics.changedPixels > 0, c.accepted > 0) << c.name;
        // References that cannot be used are refused before any flow is measured.
        if (c.rejected > 0 && c.flowCode == StatusCode::Ok && std::string(c.name) != "no pixel contributes") {
            // Keeps flow estimation from being spent on frames that simple checks can refuse. The
            // case without coverage is exempt from this check.
            EXPECT_EQ(flows.load(), 0) << c.name;
        }
    }
}

TEST(StabilizeEnhancedDetail, FailedReferenceDoesNotStopTheNextOne) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame good = scene.Frame(2.0f);
    const EnhancedDetailReferenceCallback callback = [&](int offset, EnhancedDetailFrame& f) {
        if (offset < 0) return Status::Error(StatusCode::ModelUnavailable, "missing");
        f = Clone(good);
        return Status();
    };
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    // Listed with 1 first, but references run by increasing offset. The failing -1 is therefore
    // handled before the good one, which is the order this test needs.
    const EnhancedDetailReference references[] = {{1, 0.5f}, {-1, 0.5f}};
    ASSERT_TRUE(StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, callback, correction,
                                                       diagnostics, {})
                    .ok());
    EXPECT_EQ(diagnostics.rejected, 1);
    EXPECT_EQ(diagnostics.accepted, 1);
    EXPECT_TRUE(diagnostics.retryableFailure);
    EXPECT_FALSE(correction.empty());
}

TEST(StabilizeEnhancedDetail, StructureTestOutsideTheMouthOnly) {
    const struct {
        int featureClass;
        // The current frame carries the texture at one amplitude and the reference at another. A
        // negative amplitude inverts the pattern, and 0.1 keeps the pattern but makes it ten times
        // weaker, so the pairs separate a test of correlation from a test of strength.
        float currentAmplitude, referenceAmplitude;
        bool accepted;
    } cases[] = {
        {3, 1.0f, -1.0f, false},                         // anti-correlated texture
        {1, 1.0f, -1.0f, true},                          // the mouth takes it anyway
        {4, 1.0f, 0.1f, false},                          // a tenth of the amplitude is too faint
        {1, 1.0f, 0.1f, true},   {2, 0.0f, 1.0f, true},  // a flat current texture accepts any texture
        {3, 1.0f, 0.5f, true},
    };
    for (const auto& c : cases) {
        // The cases have no names, so this trace identifies the failing one in the output.
        SCOPED_TRACE(testing::Message() << "class " << c.featureClass << " amplitudes " << c.currentAmplitude << " "
                                        << c.referenceAmplitude);
        const Scene scene(c.featureClass);
        const EnhancedDetailFrame current = scene.Frame(c.currentAmplitude);
        const EnhancedDetailFrame reference = scene.Frame(c.referenceAmplitude);
        Library library{&reference};
        std::vector<float> correction;
        EnhancedDetailDiagnostics diagnostics;
        const EnhancedDetailReference references[] = {{1, 1.0f}};
        ASSERT_TRUE(StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, library.Callback(),
                                                           correction, diagnostics, {})
                        .ok());
        // Each case offers a single reference, so accepted and rejected must be exact opposites.
        EXPECT_EQ(diagnostics.accepted, c.accepted ? 1 : 0);
        EXPECT_EQ(diagnostics.rejected, c.accepted ? 0 : 1);
        EXPECT_EQ(correction.empty(), !c.accepted);
    }
}

TEST(StabilizeEnhancedDetail, ArgumentChecks) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    EnhancedDetailFrame overCovered = Clone(current);
    // One pixel above full coverage is enough to make the current frame invalid, even in the
    // corner far from the feature.
    overCovered.nativeCoverage.at<float>(0, 0) = 1.5f;
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    using Refs = std::vector<EnhancedDetailReference>;
    const struct {
        const char* name;
        int mode;
        // At most two references, with distinct offsets from -4 to 4. Weights must be above 0 and
        // sum to no more than 1: 0.5 + 0.5 is accepted, 0.6 + 0.6 = 1.2 is refused.
        Refs references;
        bool withCallback;
        const EnhancedDetailFrame* frame;
        bool ok;
    } cases[] = {
        {"mode -1", -1, {{1, 0.5f}}, true, &current, false},
        {"mode 3", 3, {{1, 0.5f}}, true, &current, false},
        {"mode 0", 0, {{1, 0.5f}}, true, &current, true},
        {"three references", 1, {{-1, 0.3f}, {1, 0.3f}, {2, 0.3f}}, true, &current, false},
        {"offset 5", 1, {{5, 0.5f}}, true, &current, false},
        {"offset -5", 1, {{-5, 0.5f}}, true, &current, false},
        {"offset 4", 1, {{4, 0.5f}}, true, &current, true},
        {"same offset twice", 1, {{1, 0.5f}, {1, 0.5f}}, true, &current, false},
        {"weights 0.6 and 0.6", 1, {{-1, 0.6f}, {1, 0.6f}}, true, &current, false},
        {"weights 0.5 and 0.5", 1, {{-1, 0.5f}, {1, 0.5f}}, true, &current, true},
        {"weight 0", 1, {{1, 0.0f}}, true, &current, false},
        {"weight NaN", 1, {{1, std::numeric_limits<float>::quiet_NaN()}}, true, &current, false},
        {"weight above 1", 1, {{1, 1.5f}}, true, &current, false},
        {"no callback", 1, {{1, 0.5f}}, false, &current, false},
        {"current not valid", 1, {{1, 0.5f}}, true, &overCovered, false},
        {"no references", 1, {}, true, &current, true},
    };
    for (const auto& c : cases) {
        Library library{&reference};
        // Both outputs start with leftovers, five floats here and a count of 7 below, so the
        // checks show that they are reset even when the arguments are refused.
        std::vector<float> correction(5, 1.0f);
        EnhancedDetailDiagnostics diagnostics;
        diagnostics.accepted = 7;
        const EnhancedDetailReferenceCallback callback = c.withCallback ? library.Callback() : nullptr;
        const Status status = StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), *c.frame, c.mode, c.references,
                                                                     callback, correction, diagnostics, {});
        if (c.ok) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.message;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
            EXPECT_EQ(status.message, "Invalid enhanced temporal frame") << c.name;
            // Arguments are checked first, so a refused call requests no reference frame.
            EXPECT_TRUE(library.asked.empty()) << c.name;
            EXPECT_EQ(diagnostics.accepted, 0) << c.name;
        }
        // Mode 0 switches the pass off: valid arguments still succeed, but nothing is fetched or
        // counted.
        if (c.mode == 0) {
            EXPECT_TRUE(library.asked.empty());
            EXPECT_EQ(diagnostics.accepted, 0);
        }
        if (!c.ok || c.mode == 0 || c.references.empty()) {
            EXPECT_TRUE(correction.empty()) << c.name;
        }
    }
}

TEST(StabilizeEnhancedDetail, ReferencesRunInIncreasingOffsetOrder) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    Library library{&reference};
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    // Given in falling order on purpose of the check below: the pass sorts by offset itself, so
    // callers need not.
    const EnhancedDetailReference references[] = {{2, 0.5f}, {-2, 0.5f}};
    ASSERT_TRUE(StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 2, references, library.Callback(),
                                                       correction, diagnostics, {})
                    .ok());
    EXPECT_EQ(library.asked, (std::vector<int>{-2, 2}));
}

TEST(StabilizeEnhancedDetail, NothingToStabilizeWithoutFeaturesOrCoverage) {
    const Scene scene;
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    EnhancedDetailFrame noClasses = scene.Frame(1.0f);
    noClasses.alignedClasses.setTo(0);
    EnhancedDetailFrame noCoverage = scene.Frame(1.0f);
    noCoverage.nativeCoverage.setTo(0.0f);
    EnhancedDetailFrame noGeometry = scene.Frame(1.0f);
    noGeometry.alignedClasses.release();
    // Three ways of having nothing to do: no feature pixel, no covered pixel, or no class map at
    // all. Each is a success, decided from the current frame alone before any reference is
    // requested.
    for (const EnhancedDetailFrame* frame : {&noClasses, &noCoverage, &noGeometry}) {
        Library library{&reference};
        std::vector<float> correction;
        EnhancedDetailDiagnostics diagnostics;
        const Status status = StabilizeEnhancedDetail(*frame, 2, library.Callback(), correction, diagnostics, {});
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(library.asked.empty());
        EXPECT_TRUE(correction.empty());
        EXPECT_EQ(diagnostics.rejected, 0);
    }
}

TEST(StabilizeEnhancedDetail, CancellationPoints) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    const EnhancedDetailReference references[] = {{-1, 0.5f}, {1, 0.5f}};
    int calls = 0;
    int stopAt = 0;
    // Counts from 1, so stopAt = 0 matches no call and the first run completes. The answer is true
    // for one query only, so the pass has to stop right there and cannot rely on being told again.
    const CancelCallback cancel = [&] { return ++calls == stopAt; };
    Library counting{&reference};
    std::vector<float> correction;
    EnhancedDetailDiagnostics diagnostics;
    ASSERT_TRUE(StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, counting.Callback(),
                                                       correction, diagnostics, cancel)
                    .ok());
    // Saved because calls is reset for each run below. Those runs repeat the same inputs, so query
    // number stopAt falls at the same step as in the complete run.
    const int checks = calls;
    ASSERT_GT(checks, 10);
    for (stopAt = 1; stopAt <= checks; ++stopAt) {
        calls = 0;
        Library library{&reference};
        const Status status = StabilizeEnhancedDetailReferencesUsing(
            ZeroFlow(), current, 1, references, library.Callback(), correction, diagnostics, cancel);
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "Enhanced detail canceled") << stopAt;
        // The vector still held the full correction of the complete run when the loop began, so
        // the first pass also proves that an old result is cleared.
        EXPECT_TRUE(correction.empty()) << stopAt;
    }

    // A callback that reports cancellation, and a flow that was cancelled, end the call too.
    const EnhancedDetailReferenceCallback cancelled = [](int, EnhancedDetailFrame&) {
        return Status::Error(StatusCode::Cancelled, "stopped by the renderer");
    };
    Status status = StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, cancelled, correction,
                                                           diagnostics, {});
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    // The reference callback's own text is replaced by the standard message, whereas a cancelled
    // flow, tested next, keeps the estimator's text.
    EXPECT_EQ(status.message, "Enhanced detail canceled");
    const DetailFlowEstimator flowCancelled = [](const cv::Mat&, const cv::Mat&, cv::Mat&, cv::Mat&,
                                                 const CancelCallback&) {
        return Status::Error(StatusCode::Cancelled, "Detail consistency cancelled");
    };
    Library library{&reference};
    status = StabilizeEnhancedDetailReferencesUsing(flowCancelled, current, 1, references, library.Callback(),
                                                    correction, diagnostics, {});
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Detail consistency cancelled");
    EXPECT_TRUE(correction.empty());
    // A throwing cancel callback ends the public entry point as cancelled too, and the exception
    // stays inside.
    status = StabilizeEnhancedDetail(current, 1, library.Callback(), correction, diagnostics,
                                     []() -> bool { throw std::runtime_error("gone"); });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
}

TEST(EnhancedDetailThreads, ConcurrentCallsMatchASerialRun) {
    const Scene scene;
    const EnhancedDetailFrame current = scene.Frame(1.0f);
    const EnhancedDetailFrame reference = scene.Frame(2.0f);
    // Only reads the shared reference and records nothing, so several threads can call it at once.
    // Library would not do here, because its asked vector would be written without a lock.
    const EnhancedDetailReferenceCallback callback = [&](int, EnhancedDetailFrame& f) {
        f = Clone(reference);
        return Status();
    };
    const EnhancedDetailReference references[] = {{-1, 0.5f}, {1, 0.5f}};
    std::vector<float> serial;
    EnhancedDetailDiagnostics serialDiagnostics;
    ASSERT_TRUE(StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, callback, serial,
                                                       serialDiagnostics, {})
                    .ok());
    ASSERT_FALSE(serial.empty());

    constexpr int kThreads = 4;
    // Sized before the threads start, so each thread writes only to its own element and no vector
    // is reallocated meanwhile.
    std::vector<std::vector<float>> corrections(kThreads);
    std::vector<EnhancedDetailDiagnostics> diagnostics(kThreads);
    std::vector<Status> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            statuses[t] = StabilizeEnhancedDetailReferencesUsing(ZeroFlow(), current, 1, references, callback,
                                                                 corrections[t], diagnostics[t], {});
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(statuses[t].ok()) << statuses[t].message;
        // Exact equality of the floats, with no tolerance: the result must not depend on what
        // other calls are running at the same time.
        EXPECT_EQ(corrections[t], serial);
        EXPECT_EQ(diagnostics[t].changedPixels, serialDiagnostics.changedPixels);
        EXPECT_EQ(diagnostics[t].accepted, serialDiagnostics.accepted);
    }
}

}  // namespace
}  // namespace velmora
