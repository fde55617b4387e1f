#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailReprojectionInternal.h"

namespace velmora {
namespace {

using namespace uhd_reprojection;

constexpr int kRow = 40;
constexpr int kCol = 100;

cv::Mat Map(float value) { return cv::Mat(512, 512, CV_32FC1, cv::Scalar(value)); }
cv::Mat Field(float x, float y) { return cv::Mat(512, 512, CV_32FC2, cv::Scalar(x, y)); }
cv::Mat Rgb(float value) { return cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(value)); }

// A still, fully visible and fully covered frame of n = 512; uniform images make every sample exact:
// neutral 0.5, edit 0.6, photograph blurs 0.3 (blend) and 0.2 (Automatic).
struct PullScene {
    ReprojectionFrame frame;
    PullInputs in;
    std::vector<float> field;
    std::vector<double> coverage = std::vector<double>(512, 0.0);
    cv::Mat invented;

    explicit PullScene(int channels) {
        frame.nativeCoverage = Map(1.0f);
        frame.forward = Field(0.0f, 0.0f);
        frame.backward = Field(0.0f, 0.0f);
        frame.editedVisibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar(1.0f));
        in.frame = &frame;
        in.channels = channels;
        in.workingEdit = Rgb(0.6f);
        in.edited = Rgb(0.6f);
        in.neutral = Rgb(0.5f);
        in.residual = Field(0.0f, 0.0f);
        in.pull = Field(0.0f, 0.0f);
        in.detailWeight = Map(1.0f);
        in.blurredPhotograph = Rgb(0.3f);
        if (channels == 10) {
            in.fieldA = Field(2.0f, 3.0f);
            in.fieldB = Map(0.5f);
            in.sourceOnlySupport = Map(0.0f);
        }
    }

    const float* Run() {
        field.assign(static_cast<size_t>(in.channels) * kGridPixels, 0.0f);
        for (int y = 0; y < 512; ++y) PullRow(in, field.data(), coverage.data(), invented, y);
        return Record(kCol, kRow);
    }
    const float* Record(int x, int y) const {
        return field.data() +
               (static_cast<size_t>(y) * 512 + static_cast<size_t>(x)) * static_cast<size_t>(in.channels);
    }
};

// The automatic detail of weight 0.8 over a blurred photograph of 0.2 at the registration (-3, 1),
// the edit-motion pull at (1.5, -2), and a mouth road of `road` everywhere.
void AutomaticWithRoad(PullScene& s, float road) {
    s.in.pull = Field(1.5f, -2.0f);
    s.in.automaticRegistration = Field(-3.0f, 1.0f);
    s.in.automaticWeight = Map(0.8f);
    s.in.automaticBlurred = Rgb(0.2f);
    s.in.mouthRoad = Map(road);
}

// The automatic detail above with a scale zone over the whole grid whose band is `band`.
void AutomaticWithZone(PullScene& s, float band) {
    AutomaticWithRoad(s, 0.0f);
    s.in.automaticScaleZones[1] = {Map(1.0f), Rgb(band), cv::Point(0, 0), cv::Mat()};
}

// The same with a band rising along x by 0.01 a native pixel (0 at x = 60) and a shift of `shift`
// grid pixels along x.
void AutomaticWithZoneRamp(PullScene& s, float shift) {
    AutomaticWithZone(s, 0.0f);
    cv::Mat& band = s.in.automaticScaleZones[1].blurred;
    for (int x = 0; x < band.cols; ++x) band.col(x).setTo(cv::Scalar::all(0.01 * (x - 60)));
    s.in.automaticScaleZones[1].shift = Field(shift, 0.0f);
}

void ExpectRecord(const float* record, const std::vector<float>& expected, const char* name) {
    for (size_t c = 0; c < expected.size(); ++c) EXPECT_NEAR(record[c], expected[c], 1e-5f) << name << " channel " << c;
}

TEST(UhdSourcePullField, PhotographicPullRecords) {
    struct Case {
        const char* name;
        void (*setup)(PullScene&);
        std::vector<float> expected;  // channels 0..5
    };
    const Case cases[] = {
        {"no detail weight: the photograph itself",
         [](PullScene& s) { s.in.detailWeight = Map(0.0f); },
         {0, 0, 1, 0, 0, 0}},
        // The photograph's detail plus the edit's colour change: W = 1, corr = 0.6 - 0.5.
        {"full blend and preservation", [](PullScene&) {}, {0, 0, 1, 0.1f, 0.1f, 0.1f}},
        {"displacement follows pull motion and carried offset",
         [](PullScene& s) {
             s.in.pull = Field(1.5f, -2.0f);
             s.frame.transferOffset = Field(0.25f, 0.5f);
         },
         {1.75f, -1.5f, 1, 0.1f, 0.1f, 0.1f}},
        // No fine detail survives: corr = 0.6 - 0.5 + 1 x 0.3 (blurred photograph).
        {"blend 0", [](PullScene& s) { s.in.blend = 0.0f; }, {0, 0, 0, 0.4f, 0.4f, 0.4f}},
        {"blend 0.25",
         [](PullScene& s) { s.in.blend = 0.25f; },
         {0, 0, 0.25f, 0.1f + 0.75f * 0.3f, 0.1f + 0.75f * 0.3f, 0.1f + 0.75f * 0.3f}},
        {"residual off the grid: the generation alone",
         [](PullScene& s) { s.in.residual = Field(-1000.0f, 0.0f); },
         {0, 0, 0, 0.6f, 0.6f, 0.6f}},
        // The blurred read (p + 900) leaves the native crop when the blend is below 1.
        {"photographic position off the crop",
         [](PullScene& s) {
             s.in.blend = 0.5f;
             s.in.pull = Field(900.0f, 0.0f);
         },
         {900.0f, 0, 0, 0.6f, 0.6f, 0.6f}},
        {"preservation 0.5 blends the generations",
         [](PullScene& s) {
             s.in.preservation = 0.5f;
             s.in.edited = Rgb(0.2f);
         },
         {0, 0, 0.5f, 0.5f * 0.6f + 0.5f * 0.2f - 0.25f, 0.15f, 0.15f}},
        // Only the fine detail: gen - W x blurred, read at the registration plus the carried offset.
        {"automatic detail",
         [](PullScene& s) {
             s.in.blurredPhotograph.release();  // never read with blend 1
             s.in.automaticRegistration = Field(-3.0f, 1.0f);
             s.in.automaticWeight = Map(0.8f);
             s.in.automaticBlurred = Rgb(0.2f);
             s.frame.transferOffset = Field(0.5f, 0.0f);
         },
         {-2.5f, 1.0f, 0.8f, 0.6f - 0.8f * 0.2f, 0.44f, 0.44f}},
        // Where the edit leaves an open eye unchanged the coarse band is the neutral generation
        // (0.5) read along the registration: corr = 0.6 - 0.8 x 0.5, and the photograph stands as
        // it is beside the edit's colour change; half unchanged takes half of each band.
        {"an open eye the edit leaves unchanged",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.0f);
             s.in.automaticEyeUnchanged = Map(1.0f);
         },
         {-3.0f, 1.0f, 0.8f, 0.2f, 0.2f, 0.2f}},
        {"an open eye the edit leaves half unchanged",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.0f);
             s.in.automaticEyeUnchanged = Map(0.5f);
         },
         {-3.0f, 1.0f, 0.8f, 0.32f, 0.32f, 0.32f}},
        // A mouth setting's road: its own pull (W 1, corr 0.1 at the pull motion) where the road
        // holds the pixel, the automatic one (W 0.8, corr 0.44 at the registration) beyond it, and
        // both by their shares across the fade, read where the larger share reads.
        {"beyond the mouth road: the automatic pull",
         [](PullScene& s) { AutomaticWithRoad(s, 0.0f); },
         {-3.0f, 1.0f, 0.8f, 0.44f, 0.44f, 0.44f}},
        {"on the mouth road: the setting's own pull",
         [](PullScene& s) { AutomaticWithRoad(s, 1.0f); },
         {1.5f, -2.0f, 1.0f, 0.1f, 0.1f, 0.1f}},
        {"a quarter on the road",
         [](PullScene& s) { AutomaticWithRoad(s, 0.25f); },
         {-3.0f, 1.0f, 0.75f * 0.8f + 0.25f, 0.75f * 0.44f + 0.025f, 0.355f, 0.355f}},
        // Below half a share the pixel is read at the pull motion, 5.4 grid pixels from the
        // registration (-3, 1): the automatic share adds no detail there, only the generation
        // (W 0.75 x 1, corr 0.25 x 0.6 + 0.75 x 0.1). Registered within a pixel of the pull, at
        // (1, -1.5), it keeps its share of both.
        {"three quarters on the road, read far from the registration",
         [](PullScene& s) { AutomaticWithRoad(s, 0.75f); },
         {1.5f, -2.0f, 0.75f, 0.225f, 0.225f, 0.225f}},
        {"three quarters on the road, read beside the registration",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.75f);
             s.in.automaticRegistration = Field(1.0f, -1.5f);
         },
         {1.5f, -2.0f, 0.25f * 0.8f + 0.75f, 0.25f * 0.44f + 0.075f, 0.185f, 0.185f}},
        // A zone splits its coarse band off at the scale the decode draws it at (here the jaw's
        // share 1): corr = 0.6 - 0.8 x band. The band takes out no more than the softness the
        // edit shows: it lies between the fine band's (0.2) and the edit's own value (0.6).
        {"a zone's band between the fine band and the edit",
         [](PullScene& s) { AutomaticWithZone(s, 0.35f); },
         {-3.0f, 1.0f, 0.8f, 0.32f, 0.32f, 0.32f}},
        {"a zone's band beyond the edit's value stops at it",
         [](PullScene& s) { AutomaticWithZone(s, 0.7f); },
         {-3.0f, 1.0f, 0.8f, 0.12f, 0.12f, 0.12f}},
        {"a zone's band beyond the fine band's stops at it",
         [](PullScene& s) { AutomaticWithZone(s, 0.1f); },
         {-3.0f, 1.0f, 0.8f, 0.44f, 0.44f, 0.44f}},
        // The lips' zone takes the edit itself (0.6) as its coarse band, whatever its blur holds:
        // corr = 0.6 - 0.8 x 0.6, the photograph and the edit sharing the pixel by the weight; at
        // half a share half of each band, 0.6 - 0.8 x (0.5 x 0.2 + 0.5 x 0.6).
        {"the lips' zone: the edit as its band",
         [](PullScene& s) {
             AutomaticWithZone(s, 0.35f);
             s.in.automaticScaleZones[1].editBand = true;
         },
         {-3.0f, 1.0f, 0.8f, 0.12f, 0.12f, 0.12f}},
        {"half in the lips' zone",
         [](PullScene& s) {
             AutomaticWithZone(s, 0.35f);
             s.in.automaticScaleZones[1].share = Map(0.5f);
             s.in.automaticScaleZones[1].editBand = true;
         },
         {-3.0f, 1.0f, 0.8f, 0.28f, 0.28f, 0.28f}},
        // A band rising by 0.01 a native pixel from 0 at x = 60 is read at the registration (x = 97,
        // 0.37) and, where the zone keeps a shift of 2 grid pixels, beyond it (x = 99, 0.39): corr
        // 0.6 - 0.8 x 0.37 and 0.6 - 0.8 x 0.39.
        {"a zone's band at the registration",
         [](PullScene& s) { AutomaticWithZoneRamp(s, 0.0f); },
         {-3.0f, 1.0f, 0.8f, 0.304f, 0.304f, 0.304f}},
        {"a zone's band read as far beyond the registration as its shift",
         [](PullScene& s) { AutomaticWithZoneRamp(s, 2.0f); },
         {-3.0f, 1.0f, 0.8f, 0.288f, 0.288f, 0.288f}},
        // A registration of weight 0 was rejected: the record reads the photograph at the pixel
        // itself (the carried offset only), not at the registration nor at the edit motion, alone
        // (corr 0.6, the generation) and with the setting's pull beside it (W 0.25, corr
        // 0.75 x 0.6 + 0.25 x 0.1).
        {"a rejected registration reads the pixel itself",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.0f);
             s.in.automaticWeight = Map(0.0f);
             s.frame.transferOffset = Field(0.25f, 0.5f);
         },
         {0.25f, 0.5f, 0.0f, 0.6f, 0.6f, 0.6f}},
        {"a rejected registration a quarter on the road",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.25f);
             s.in.automaticWeight = Map(0.0f);
             s.frame.transferOffset = Field(0.25f, 0.5f);
         },
         {0.25f, 0.5f, 0.25f, 0.475f, 0.475f, 0.475f}},
    };
    for (const Case& c : cases) {
        PullScene scene(6);
        c.setup(scene);
        ExpectRecord(scene.Run(), c.expected, c.name);
    }
}

TEST(UhdSourcePullField, UnshiftedGridAndAlignment) {
    // With the alignment (600, 0) no pull pixel has a generator position: every record is the
    // photograph itself.
    PullScene scene(6);
    scene.frame.ax = 600.0f;
    scene.Run();
    for (int y = 0; y < 512; y += 73)
        for (int x = 0; x < 512; x += 61) ExpectRecord(scene.Record(x, y), {0, 0, 1, 0, 0, 0}, "off grid");
}

TEST(UhdSourcePullField, CoverageIsCountedOnlyWhenRefining) {
    for (const bool refine : {false, true}) {
        PullScene scene(6);
        scene.in.refineDetail = refine;
        scene.frame.editedVisibility.setTo(0.4f);  // w = s(0.5) = 0.5
        scene.in.preservation = 0.5f;              // v = 0.25
        scene.in.detailWeight.colRange(256, 512).setTo(0.0f);
        scene.Run();
        const double expected = refine ? 256.0 * 0.25 / 262144.0 : 0.0;
        EXPECT_NEAR(scene.coverage[kRow], expected, 1e-9) << refine;
    }
}

TEST(UhdSourcePullField, SourceOnlyRecords) {
    struct Case {
        const char* name;
        void (*setup)(PullScene&);
        std::vector<float> expected;  // channels 0..9
    };
    const Case cases[] = {
        {"no detail weight keeps sd in 6, 7",
         [](PullScene& s) { s.in.detailWeight = Map(0.0f); },
         {0, 0, 1, 0, 0, 0, 2, 3, 0, 0}},
        {"carry weight stops after the displacement",
         [](PullScene& s) {
             s.in.carryWeight = Map(0.4f);
             s.in.carryShift = Field(-1.0f, 0.5f);
         },
         {-1.0f, 0.5f, 1, 0, 0, 0, -1.0f, 0.5f, 0, 0}},
        // No share in mouth mode 0: the photographic pull moves to sd, the weights stay.
        {"no share moves to sd", [](PullScene&) {}, {2, 3, 1, 0.1f, 0.1f, 0.1f, 2, 3, 0, 0}},
        // Beyond the mouth road of a mode-0 mouth the automatic pull keeps its registered read.
        {"no share beyond the mouth road keeps the automatic pull",
         [](PullScene& s) { AutomaticWithRoad(s, 0.0f); },
         {-3.0f, 1.0f, 0.8f, 0.44f, 0.44f, 0.44f, 2, 3, 0, 0}},
        {"no share leaves a generated mouth alone",
         [](PullScene& s) { s.in.mouthMode = 2; },
         {0, 0, 1, 0.1f, 0.1f, 0.1f, 2, 3, 0, 0}},
        // k = 1, q = 0.5, s = 1: the photograph at sd split into a warped and an unwarped half.
        {"full share", [](PullScene& s) { s.in.sourceOnlySupport = Map(1.0f); }, {2, 3, 0, 0, 0, 0, 2, 3, 0.5f, 0.5f}},
        // k = 0.5: W = 0.5, corr = 0.05, ch8 = 0.25, ch9 = 0.25.
        {"half share",
         [](PullScene& s) { s.in.sourceOnlySupport = Map(0.5f); },
         {2, 3, 0.5f, 0.05f, 0.05f, 0.05f, 2, 3, 0.25f, 0.25f}},
        // Half share beside the automatic pull: its detail (W = 0.8 x 0.5, corr = 0.44 x 0.5) stays
        // read at the registration, whose blur its correction took; the share reads sd through
        // channels 6 to 9 (0.5 x 0.5 each).
        {"half share beside the automatic pull keeps its registered read",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.0f);
             s.in.sourceOnlySupport = Map(0.5f);
         },
         {-3.0f, 1.0f, 0.4f, 0.22f, 0.22f, 0.22f, 2, 3, 0.25f, 0.25f}},
        // A quarter automatic share across the road's fade, read at sd: 5.4 grid pixels from the
        // registration it adds no detail (W 0.75, corr 0.25 x 0.6 + 0.75 x 0.1); with sd within a
        // pixel of the registration it keeps its share (W 0.25 x 0.8 + 0.75, corr
        // 0.25 x 0.44 + 0.75 x 0.1).
        {"a fade's automatic share read far from its registration adds no detail",
         [](PullScene& s) { AutomaticWithRoad(s, 0.75f); },
         {2, 3, 0.75f, 0.225f, 0.225f, 0.225f, 2, 3, 0, 0}},
        {"a fade's automatic share read beside its registration keeps its detail",
         [](PullScene& s) {
             AutomaticWithRoad(s, 0.75f);
             s.in.fieldA = Field(-2.5f, 1.5f);
         },
         {-2.5f, 1.5f, 0.95f, 0.185f, 0.185f, 0.185f, -2.5f, 1.5f, 0, 0}},
        // Aligned support 0.8 at p, exclusion 0.5 at g: k = 0.4.
        {"aligned support with exclusion",
         [](PullScene& s) {
             s.in.alignedSupport = Map(0.8f);
             s.in.exclusion = Map(0.5f);
         },
         {2, 3, 0.6f, 0.06f, 0.06f, 0.06f, 2, 3, 0.2f, 0.2f}},
        // Inside the region without support share: the pull moves to sd with no source-only weight.
        {"region without share",
         [](PullScene& s) {
             s.in.regionWeight = Map(0.3f);
             s.in.mouthMode = 2;
         },
         {2, 3, 1, 0.1f, 0.1f, 0.1f, 2, 3, 0, 0}},
        // Half share, edit-only weight 0.25 of a detail weight 1: ratio 0.25.
        {"edit-only ratio",
         [](PullScene& s) {
             s.in.sourceOnlySupport = Map(0.5f);
             s.in.editOnlyWeight = Map(0.25f);
         },
         {2, 3, 0.125f, 0.0125f, 0.0125f, 0.0125f, 2, 3, 0.25f * 0.25f + 0.75f * 0.75f, 0.25f}},
        // Blend 0.5, k = 1, q = 0.5: e = 0.5 x 0.5 x 0.3; b = 0.25; ch8 = 0.25, ch9 = 0.5.
        {"share with a blurred part",
         [](PullScene& s) {
             s.in.sourceOnlySupport = Map(1.0f);
             s.in.blend = 0.5f;
         },
         {2, 3, 0, 0.075f, 0.075f, 0.075f, 2, 3, 0.25f, 0.5f}},
        // sd leaves the native crop: q = 0, the whole share stays unwarped.
        {"share off the crop",
         [](PullScene& s) {
             s.in.sourceOnlySupport = Map(1.0f);
             s.in.fieldA = Field(-500.0f, 0.0f);
         },
         {-500.0f, 0, 0, 0, 0, 0, -500.0f, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        PullScene scene(10);
        c.setup(scene);
        ExpectRecord(scene.Run(), c.expected, c.name);
    }
}

// The composer refuses a field with a non-finite value, a weight outside [0, 1] or weights of a
// 10-channel record adding up to more than 1.000001.
void ExpectComposerInvariants(const std::vector<float>& field, int channels, const char* name) {
    size_t bad = 0;
    for (size_t i = 0; i < kGridPixels; ++i) {
        const float* r = field.data() + i * static_cast<size_t>(channels);
        bool ok = true;
        for (int c = 0; c < channels; ++c) ok = ok && std::isfinite(r[c]);
        ok = ok && r[2] >= 0.0f && r[2] <= 1.0f;
        if (channels == 10)
            ok = ok && r[8] >= 0.0f && r[8] <= 1.0f && r[9] >= 0.0f && r[9] <= 1.0f && r[2] + r[8] + r[9] <= 1.000001f;
        if (!ok) ++bad;
    }
    EXPECT_EQ(bad, 0u) << name;
}

TEST(UhdSourcePullField, VaryingMapsKeepTheComposerInvariants) {
    PullScene scene(10);
    cv::RNG rng(7);
    const auto randomMap = [&rng](double lo, double hi) {
        cv::Mat m(512, 512, CV_32FC1);
        rng.fill(m, cv::RNG::UNIFORM, lo, hi);
        return m;
    };
    scene.in.blend = 0.4f;
    scene.in.preservation = 0.7f;
    scene.in.detailWeight = randomMap(-0.2, 1.0);
    scene.in.sourceOnlySupport = randomMap(0.0, 1.0);
    scene.in.exclusion = randomMap(0.0, 1.5);  // an exclusion above 1 must not make the share negative
    scene.in.alignedSupport = randomMap(0.0, 1.0);
    scene.in.fieldB = randomMap(-0.5, 1.5);
    scene.in.editOnlyWeight = randomMap(0.0, 1.2);
    scene.in.regionWeight = randomMap(-1.0, 1.0);
    cv::Mat field(512, 512, CV_32FC2);
    rng.fill(field, cv::RNG::UNIFORM, -30.0, 30.0);
    scene.in.fieldA = field;
    scene.frame.editedVisibility = cv::Mat(64, 64, CV_32FC1);
    rng.fill(scene.frame.editedVisibility, cv::RNG::UNIFORM, 0.0, 1.0);
    scene.invented = cv::Mat(512, 512, CV_32FC4, cv::Scalar::all(0.0));
    scene.Run();
    ExpectComposerInvariants(scene.field, 10, "pull pass");

    cv::Mat blurred;
    cv::blur(scene.invented, blurred, cv::Size(9, 9));
    for (int y = 0; y < 512; ++y) BlurFoldInRow(10, scene.field.data(), scene.invented, blurred, y);
    ExpectComposerInvariants(scene.field, 10, "after the blur fold-in");
}

TEST(UhdSourcePullField, InventedDetailIsTheUnexplainedCorrectionAndItsCoverage) {
    PullScene scene(6);
    scene.in.blend = 0.25f;
    scene.invented = cv::Mat(512, 512, CV_32FC4, cv::Scalar::all(-1.0));
    scene.in.detailWeight.at<float>(kRow, kCol + 1) = 0.0f;
    scene.Run();
    // W = 0.25, b = 0.75, B = 0.75 x 0.3, corr = 0.1 + B: the invented part is 0.1, alpha 0.
    const cv::Vec4f inside = scene.invented.at<cv::Vec4f>(kRow, kCol);
    EXPECT_NEAR(inside[0], 0.1f, 1e-5f);
    EXPECT_NEAR(inside[3], 0.0f, 1e-6f);
    // Residual off the grid: everything generated, alpha 1.
    PullScene generated(6);
    generated.in.residual = Field(-1000.0f, 0.0f);
    generated.invented = cv::Mat(512, 512, CV_32FC4, cv::Scalar::all(0.0));
    generated.Run();
    const cv::Vec4f all = generated.invented.at<cv::Vec4f>(kRow, kCol);
    EXPECT_NEAR(all[1], 0.6f, 1e-6f);
    EXPECT_EQ(all[3], 1.0f);
    // Pixels that stop early leave their invented detail as the caller zeroed it.
    EXPECT_EQ(scene.invented.at<cv::Vec4f>(kRow, kCol + 1), cv::Vec4f(-1, -1, -1, -1));
}

TEST(UhdSourcePullField, BlurFoldIn) {
    struct Case {
        const char* name;
        int channels;
        cv::Vec4f invented;
        cv::Vec4f blurred;
        std::vector<float> before;  // channel 2, 3, 4, 5 and, for 10 channels, 8, 9
        std::vector<float> after;
    };
    const Case cases[] = {
        {"unchanged",
         6,
         {0.2f, 0.1f, 0.0f, 0.5f},
         {0.2f, 0.1f, 0.0f, 0.5f},
         {0.4f, 0.3f, 0.3f, 0.3f},
         {0.4f, 0.3f, 0.3f, 0.3f}},
        // beta = (1 - 0.25) / (1 - 0.5) = 1.5.
        {"partial",
         6,
         {0.2f, 0.1f, 0.0f, 0.5f},
         {0.1f, 0.1f, 0.1f, 0.25f},
         {0.4f, 0.3f, 0.3f, 0.3f},
         {0.6f, 1.5f * 0.1f + 0.1f, 1.5f * 0.2f + 0.1f, 1.5f * 0.3f + 0.1f}},
        {"capped at 1",
         6,
         {0.0f, 0.0f, 0.0f, 0.5f},
         {0.0f, 0.0f, 0.0f, 0.0f},
         {0.8f, 0.0f, 0.0f, 0.0f},
         {1.0f, 0.0f, 0.0f, 0.0f}},
        // beta = 2: 0.3, 0.2, 0.1 become 0.6, 0.4, 0.2 (sum 1.2), then normalised.
        {"ten channels normalised",
         10,
         {0.0f, 0.0f, 0.0f, 0.5f},
         {0.0f, 0.0f, 0.0f, 0.0f},
         {0.3f, 0.0f, 0.0f, 0.0f, 0.2f, 0.1f},
         {0.5f, 0.0f, 0.0f, 0.0f, 1.0f / 3.0f, 1.0f / 6.0f}},
        // 1 - A = 0.00005: the invented detail covered the pixel.
        {"covered",
         10,
         {0.2f, 0.2f, 0.2f, 0.99995f},
         {0.05f, 0.06f, 0.07f, 0.6f},
         {0.0f, 0.5f, 0.5f, 0.5f, 0.3f, 0.3f},
         {0.4f, 0.05f, 0.06f, 0.07f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        cv::Mat invented(512, 512, CV_32FC4, cv::Scalar::all(0.0));
        cv::Mat blurred = invented.clone();
        invented.at<cv::Vec4f>(3, 7) = c.invented;
        blurred.at<cv::Vec4f>(3, 7) = c.blurred;
        std::vector<float> field(static_cast<size_t>(c.channels) * kGridPixels, 0.0f);
        float* r = field.data() + (3 * 512 + 7) * static_cast<size_t>(c.channels);
        const int slots[] = {2, 3, 4, 5, 8, 9};
        for (size_t i = 0; i < c.before.size(); ++i) r[slots[i]] = c.before[i];
        BlurFoldInRow(c.channels, field.data(), invented, blurred, 3);
        for (size_t i = 0; i < c.after.size(); ++i)
            EXPECT_NEAR(r[slots[i]], c.after[i], 1e-5f) << c.name << " " << slots[i];
    }
}

}  // namespace
}  // namespace velmora
