/*
 * Runs ReprojectUhdDetail on a small synthetic scene and checks the composed native image, the
 * detail weight, the pull field and the diagnostics. Each test builds a fresh Scene, changes the
 * edit, the input or the options, makes the call, then compares the result with the photograph,
 * the edited generation or fixed values. Two grids meet here: the generations, the weight and the
 * pull field are 512 pixels wide, the photograph and the output 900, with kScale between them.
 * Later tests add face geometry and motion blur, and a table of failing inputs ends the file.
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

#include "detail/UhdDetailReprojection.h"
#include "detail/UhdSamplingKernels.h"
#include "motion/DenseFlowExecution.h"
#include "tests/detail/failing_opencv_allocator.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

constexpr size_t kGridPixels = 512 * 512;
constexpr int kNative = 900;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// 900 / 512 is 1.7578125, so pull column 200 lies at native 351.6 and the first native pixel
// inside it is 352. Dividing a native coordinate by this gives its pull position.
const double kScale = kNative / 512.0;  // native pixels per pull pixel

// A 900-pixel source of a finely textured photograph with full face support, and two identical flat
// generations; `AddPatch` turns the edit into a colour change of one square.
struct Scene {
    // `edited` is copied from `neutral` in its initialiser, so `neutral` has to be declared first.
    // `input` holds pointers to the members of this same object: a copied Scene would still point
    // into the first one. Assigning new contents to a member vector is fine, since the pointers
    // name the vector and not its buffer.
    std::vector<float> neutral = std::vector<float>(kGridPixels * 3, 0.5f);
    std::vector<float> edited = neutral;
    std::vector<float> visibility = std::vector<float>(64 * 64, 1.0f);
    UhdDetailSource source;
    UhdDetailReprojectionInput input;

    Scene() {
        source.dimension = kNative;
        source.photograph.resize(static_cast<size_t>(kNative) * kNative * 3);
        for (int y = 0; y < kNative; ++y) {
            for (int x = 0; x < kNative; ++x) {
                for (int c = 0; c < 3; ++c) {
                    // Values stay within 0.3 and 0.5, so an edit of 0.1 still ends at 0.6 or
                    // below. One horizontal wave takes about 4.8 native pixels, under 3 pull
                    // pixels, so detail this fine is easily lost when an image passes through the
                    // 512 grid. The channel number shifts the phase, which makes the three
                    // channels differ.
                    source.photograph[(static_cast<size_t>(y) * kNative + x) * 3 + c] =
                        0.4f + 0.1f * std::sin(1.3f * x + c) * std::cos(0.7f * y);
                }
            }
        }
        source.face_support.assign(static_cast<size_t>(kNative) * kNative, 1.0f);
        input.neutral = &neutral;
        input.edited = &edited;
        input.edited_visibility = &visibility;
        input.source = &source;
        input.reprojection_blend = 1.0;
        input.source_preservation = 1.0;
        // The fields are the mouth mode, the eye mode and the automatic mouth flag. Mouth mode 2
        // asks for no source-only mouth; mode 0 does ask for one unless the flag is set. Eye mode
        // 1 asks for source-only eyes.
        input.pixel_policy = {2, 0, false};  // no source-only feature
    }

    // Adds `amount` to every channel of the square [first, last) of the edited generation.
    void AddPatch(int first = 200, int last = 312, float amount = 0.1f) {
        // Only `edited` changes, so the difference from `neutral` is the edit the reprojection
        // sees. The default square covers 112 of 512 pixels each way, just under 5% of the grid,
        // and holds the point (256, 256) that tests read as its centre.
        for (int y = first; y < last; ++y)
            for (int x = first; x < last; ++x)
                for (int c = 0; c < 3; ++c) edited[(static_cast<size_t>(y) * 512 + x) * 3 + c] += amount;
    }

    float Photo(int x, int y, int c) const { return source.photograph[(static_cast<size_t>(y) * kNative + x) * 3 + c]; }
};

UhdDetailExecutionOptions Serial() {
    UhdDetailExecutionOptions options;
    options.serial = true;
    return options;
}

// Counts the pixels of a pull field that break the original-source composer's invariants.
size_t BrokenRecords(const std::vector<float>& field, int channels) {
    // Reads kGridPixels * channels floats without looking at the size, so the field must hold that
    // many. Channel 2 is the share of the photograph's detail; a ten-channel record adds the
    // source-only shares in 8 and 9. Each share lies in [0, 1].
    size_t broken = 0;
    for (size_t i = 0; i < kGridPixels; ++i) {
        const float* r = field.data() + i * static_cast<size_t>(channels);
        bool ok = true;
        for (int c = 0; c < channels; ++c) ok = ok && std::isfinite(r[c]);
        ok = ok && r[2] >= 0.0f && r[2] <= 1.0f;
        if (channels == 10) {
            // The three shares divide one pixel between them and may not add up to more than 1.
            // The small excess allowed covers float rounding in the sum.
            ok = ok && r[8] >= 0.0f && r[8] <= 1.0f && r[9] >= 0.0f && r[9] <= 1.0f && r[2] + r[8] + r[9] <= 1.000001f;
        }
        if (!ok) ++broken;
    }
    return broken;
}

// With `edited` equal to `neutral` there is no motion to estimate, and the result must be the same
// with serial and with parallel execution.
TEST(ReprojectUhdDetail, UneditedFrameIsThePhotographWithoutAnyFlow) {
    for (const bool serial : {true, false}) {
        Scene scene;
        ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
        UhdDetailExecutionOptions options;
        options.serial = serial;
        std::vector<float> out, weight, field;
        UhdDetailReprojectionDiagnostics d;
        const Status status =
            ReprojectUhdDetail(scene.input, out, &d, options, &weight, &field, nullptr, nullptr, nullptr);
        ASSERT_TRUE(status.ok()) << status.message;
        // The scope counts flow estimates on either backend while it lives, so it has to exist
        // before the call. A zero sum proves the shortcut was taken and not merely that the flow
        // came out as zero.
        EXPECT_EQ(scope.cpuEstimates + scope.gpuEstimates, 0);
        EXPECT_EQ(d.optical_flow_ms, 0.0);
        EXPECT_TRUE(d.source_preserving);
        EXPECT_GT(d.total_ms, 0.0);
        EXPECT_EQ(d.region_reliability[0], 1.0f);
        ASSERT_EQ(weight.size(), kGridPixels);
        EXPECT_EQ(std::count(weight.begin(), weight.end(), 0.0f), static_cast<long>(kGridPixels));
        ASSERT_EQ(field.size(), kGridPixels * 6);
        size_t wrong = 0;
        // The identity record is six channels with 1 in channel 2 and 0 elsewhere: no offset, the
        // whole photographed detail, no generated colour. Each comparison adds 0 or 1 to the
        // count, and the match is exact.
        for (size_t i = 0; i < field.size(); ++i) wrong += field[i] != ((i % 6) == 2 ? 1.0f : 0.0f);
        EXPECT_EQ(wrong, 0u);
        ASSERT_EQ(out.size(), scene.source.photograph.size());
        // memcmp asks for identical bits, so even a copy that went through harmless-looking
        // arithmetic would fail. The size check before it keeps the read inside `out`.
        EXPECT_EQ(std::memcmp(out.data(), scene.source.photograph.data(), out.size() * sizeof(float)), 0);
    }
}

TEST(ReprojectUhdDetail, ColourEditKeepsThePhotographedDetail) {
    Scene scene;
    scene.AddPatch();
    std::vector<float> out, weight, field;
    UhdDetailReprojectionDiagnostics d;
    const Status status =
        ReprojectUhdDetail(scene.input, out, &d, Serial(), &weight, &field, nullptr, nullptr, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(out.size(), scene.source.photograph.size());
    ASSERT_EQ(weight.size(), kGridPixels);
    ASSERT_EQ(field.size(), kGridPixels * 6);  // the layers also come back when composed
    EXPECT_GT(d.detail_fusion_ms, 0.0);

    // Well inside the patch (pull pixels 200..311, native 352..547): the photograph plus 0.1.
    const cv::Mat photo(kNative, kNative, CV_32FC3, scene.source.photograph.data());
    // The Mat headers wrap the vectors' memory without copying it, so the vectors must not be
    // resized while these are in use.
    const cv::Mat composed(kNative, kNative, CV_32FC3, out.data());
    // Native 390..509 is pull 221.9..289.6, about 22 pull pixels from either edge of the patch.
    // That keeps the box clear of the weight's soft edge and of the blur below, whose kernel
    // reaches only some 12 native pixels at sigma 3.
    const cv::Rect inside(390, 390, 120, 120);
    double worst = 0.0;
    for (int y = inside.y; y < inside.br().y; ++y)
        for (int x = inside.x; x < inside.br().x; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, static_cast<double>(std::fabs(composed.at<cv::Vec3f>(y, x)[c] -
                                                                      (photo.at<cv::Vec3f>(y, x)[c] + 0.1f))));
    EXPECT_LT(worst, 0.005);
    // Its high-pass detail is the photograph's, not a smoothed copy.
    cv::Mat photoLow, outLow;
    cv::GaussianBlur(photo, photoLow, cv::Size(0, 0), 3.0);
    cv::GaussianBlur(composed, outLow, cv::Size(0, 0), 3.0);
    const cv::Mat photoHigh = (photo - photoLow)(inside);
    const cv::Mat outHigh = (composed - outLow)(inside);
    // Guards the next check against passing on nothing. The photograph has high-pass detail above
    // 0.05 in the box, so a composed image that had lost it would miss the 0.005 bound about
    // tenfold. The uniform 0.1 of the edit cancels out, because the blur carries it into both
    // terms of the difference.
    EXPECT_GT(cv::norm(photoHigh, cv::NORM_INF), 0.05);
    EXPECT_LT(cv::norm(photoHigh, outHigh, cv::NORM_INF), 0.005);

    // Wherever the detail weight reads 0 the photograph is untouched, bit for bit.
    const cv::Mat weightMap(512, 512, CV_32FC1, weight.data());
    size_t outsidePixels = 0, changed = 0;
    for (int y = 0; y < kNative; ++y) {
        for (int x = 0; x < kNative; ++x) {
            // Samples the pull weight at the native pixel's place on the 512 grid: native 450
            // reads pull 256. A pixel between a zero and a nonzero weight gets a positive value
            // and is skipped, so only pixels with no weighted neighbour have to match.
            const float w = uhd_reprojection::Bilinear<1>(weightMap, static_cast<float>(x / kScale),
                                                          static_cast<float>(y / kScale))[0];
            if (w > 0.0f) continue;
            ++outsidePixels;
            const size_t at = (static_cast<size_t>(y) * kNative + x) * 3;
            changed += std::memcmp(&out[at], &scene.source.photograph[at], 3 * sizeof(float)) != 0;
        }
    }
    // More than half of the image must have been compared, or a weight that is positive everywhere
    // would leave `changed` at 0 without testing a pixel.
    EXPECT_GT(outsidePixels, static_cast<size_t>(kNative) * kNative / 2);
    EXPECT_EQ(changed, 0u);
}

TEST(ReprojectUhdDetail, DetailWeightOfTheEditAndTheCoverage) {
    struct Case {
        const char* name;
        float amount;
        float support;
        double headPose;
        bool controlsAtDefaults;
        float expected;  // detail weight at the patch centre
        bool headPoseFlag;
    };
    // The weight joins two factors, how clearly the pixel changed and how well the face covers it.
    // An edit of 0.001 against the threshold 0.002 gives t = 0.5 and 3 * 0.25 - 2 * 0.125 = 0.5.
    // With no face support, a head-pose coverage of 0.5 becomes the floor and a clear edit reads 1
    // * 0.5.
    const Case cases[] = {
        {"clear edit", 0.1f, 1.0f, 0.0, false, 1.0f, false},
        // Below 0.02 the threshold stays 0.002: a faint edit still reaches full weight...
        {"faint edit", 0.005f, 1.0f, 0.0, false, 1.0f, false},
        // ...and half the threshold gives smoothstep(0.5).
        {"fainter edit", 0.001f, 1.0f, 0.0, false, 0.5f, false},
        {"uncovered, head pose", 0.1f, 0.0f, 0.5, false, 0.5f, true},
        // Controls at their defaults drop the head-pose floor: nothing is covered, nothing shows.
        {"uncovered, controls at defaults", 0.1f, 0.0f, 0.5, true, 0.0f, false},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.AddPatch(200, 312, c.amount);
        std::fill(scene.source.face_support.begin(), scene.source.face_support.end(), c.support);
        scene.input.head_pose_coverage = c.headPose;
        scene.input.controls_at_defaults = c.controlsAtDefaults;
        UhdDetailExecutionOptions options = Serial();
        // Together with a pull field this stops after the layers, so the test skips the native
        // composition it has no use for.
        options.deferComposition = true;
        std::vector<float> out, weight, field;
        UhdDetailReprojectionDiagnostics d;
        const Status status =
            ReprojectUhdDetail(scene.input, out, &d, options, &weight, &field, nullptr, nullptr, nullptr);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        ASSERT_EQ(weight.size(), kGridPixels) << c.name;
        EXPECT_NEAR(weight[256 * 512 + 256], c.expected, 1e-4f) << c.name;
        // Far outside the patch the weight is 0 in each case, also under the head-pose floor: the
        // floor raises coverage but does not make an unchanged pixel count as changed.
        EXPECT_EQ(weight[5 * 512 + 5], 0.0f) << c.name;
        EXPECT_EQ(d.head_pose_coverage, c.headPoseFlag) << c.name;
    }
}

TEST(ReprojectUhdDetail, EveryChangedPixelTakesTheFullDetailWeight) {
    // The paste fades the face into the plate by the detail weight: its soft edge lies outside the
    // changed square [200, 312), so that no changed pixel shows the unedited plate, and it still
    // fades out beyond the square.
    Scene scene;
    scene.AddPatch(200, 312, 0.1f);
    UhdDetailExecutionOptions options = Serial();
    options.deferComposition = true;
    std::vector<float> out, weight, field;
    ASSERT_TRUE(
        ReprojectUhdDetail(scene.input, out, nullptr, options, &weight, &field, nullptr, nullptr, nullptr).ok());
    ASSERT_EQ(weight.size(), kGridPixels);
    // Takes x before y, while the storage is row by row.
    const auto at = [&](int x, int y) { return weight[static_cast<size_t>(y) * 512 + static_cast<size_t>(x)]; };
    // 200 and 311 are the first and last changed rows and columns. Pairing them with points along
    // the side covers the corners too, where a soft edge drawn inwards would show first.
    for (const int edge : {200, 311}) {
        for (const int along : {200, 230, 256, 311}) {
            EXPECT_EQ(at(edge, along), 1.0f) << edge << " " << along;
            EXPECT_EQ(at(along, edge), 1.0f) << along << " " << edge;
        }
    }
    // Column 196 is four pixels outside the square, within the fade; column 150 is fifty outside
    // and past it. Both bounds are strict so that neither a hard step nor a weight that never
    // fades can pass.
    EXPECT_GT(at(196, 256), 0.0f);
    EXPECT_LT(at(196, 256), 1.0f);
    EXPECT_EQ(at(150, 256), 0.0f);
}

TEST(ReprojectUhdDetail, AutomaticMouthNeedsNoSourceOnlyGeometry) {
    // Mouth mode 0 with the automatic flag is the generated mouth plus the Automatic detail: no
    // source-only feature is asked for, so no feature geometry is needed.
    Scene scene;
    scene.AddPatch();
    // The flag alone makes the difference: {0, 0, false} without geometry is refused in the
    // failure table at the end.
    scene.input.pixel_policy = {0, 0, true};
    std::vector<float> out, field;
    UhdDetailReprojectionDiagnostics d;
    const Status status =
        ReprojectUhdDetail(scene.input, out, &d, Serial(), nullptr, &field, nullptr, nullptr, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(d.source_only_mouth, 0);
    ASSERT_EQ(field.size(), kGridPixels * 6);
    EXPECT_EQ(BrokenRecords(field, 6), 0u);
    EXPECT_EQ(out.size(), scene.source.photograph.size());
}

TEST(ReprojectUhdDetail, LayerFormsAndBlendBounds) {
    struct Case {
        const char* name;
        bool pullField;
        bool defer;
        double blend;
        bool composed;
    };
    // Deferral takes effect only when the caller also accepts a pull field, since otherwise there
    // would be nothing to compose from later. For the blend, -0.0 counts as zero and 5.0 is
    // accepted, whereas the failure table shows that -1e-300 and NaN are refused.
    const Case cases[] = {
        {"direct form returns only the layers", true, true, 1.0, false},
        {"deferral without a pull field composes", false, true, 1.0, true},
        {"pull field without deferral composes too", true, false, 1.0, true},
        {"negative zero blend", false, false, -0.0, true},
        {"blend above 1", false, false, 5.0, true},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.input.reprojection_blend = c.blend;
        UhdDetailExecutionOptions options = Serial();
        options.deferComposition = c.defer;
        // Each output starts with one stale element, so an output that is cleared, replaced or
        // left alone can be told apart by its size. A `field` that is not passed must still have
        // size 1.
        std::vector<float> out{1.0f}, weight{1.0f}, field{1.0f}, temporal{1.0f};
        UhdDetailReprojectionDiagnostics d;
        const Status status = ReprojectUhdDetail(scene.input, out, &d, options, &weight, c.pullField ? &field : nullptr,
                                                 &temporal, nullptr, nullptr);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_EQ(out.size(), c.composed ? scene.source.photograph.size() : 0u) << c.name;
        EXPECT_EQ(weight.size(), kGridPixels) << c.name;
        EXPECT_EQ(field.size(), c.pullField ? kGridPixels * 6 : 1u) << c.name;
        EXPECT_TRUE(temporal.empty()) << c.name << ": the source has no temporal detail";
        // No composition means no fusion time, so the diagnostics also tell which path ran.
        if (!c.composed) {
            EXPECT_EQ(d.detail_fusion_ms, 0.0) << c.name;
        }
    }
    // The short form composes as well.
    Scene scene;
    std::vector<float> out;
    ASSERT_TRUE(ReprojectUhdDetail(scene.input, out).ok());
    // The scene has no edit, so the composed image is the photograph itself.
    EXPECT_EQ(std::memcmp(out.data(), scene.source.photograph.data(), out.size() * sizeof(float)), 0);
}

TEST(ReprojectUhdDetail, WithoutPreservationThePullIsTheEditedGeneration) {
    Scene scene;
    scene.AddPatch();
    scene.input.source_preservation = 0.0;
    scene.input.pixel_policy = {0, 0, true};  // asks for nothing without preservation
    // With preservation 0 the caller's paste support is the detail weight. The flat 0.3 cannot
    // come from the edit or the face support, which would give 0 or 1 over most of the grid.
    std::vector<float> paste(kGridPixels, 0.3f);
    scene.input.paste_support = &paste;
    UhdDetailExecutionOptions options = Serial();
    options.deferComposition = true;
    std::vector<float> out, weight, field;
    const Status status =
        ReprojectUhdDetail(scene.input, out, nullptr, options, &weight, &field, nullptr, nullptr, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(field.size(), kGridPixels * 6);
    size_t wrongWeight = 0, wrongRecord = 0;
    // Steps of 7 rows and 5 columns take 74 * 103 = 7622 samples, spread over the patch and the
    // untouched area alike.
    for (int y = 0; y < 512; y += 7) {
        for (int x = 0; x < 512; x += 5) {
            const size_t i = static_cast<size_t>(y) * 512 + x;
            wrongWeight += std::fabs(weight[i] - 0.3f) > 1e-6f;
            const float* r = &field[i * 6];
            // Channel 2 at 0 means that no photographed detail is carried, so channels 3 to 5 must
            // hold the edited generation's own colour.
            bool ok = r[2] == 0.0f;
            for (int c = 0; c < 3; ++c) ok = ok && std::fabs(r[3 + c] - scene.edited[i * 3 + c]) < 1e-6f;
            wrongRecord += !ok;
        }
    }
    EXPECT_EQ(wrongWeight, 0u);
    EXPECT_EQ(wrongRecord, 0u);
}

// A mouth the edit touches at one end keeps the photograph at the other, however far the
// photograph's mouth is trusted: the edit brightens the left end of the test face's mouth (x 196..316,
// y 330..350) and leaves its right end as the neutral draws it, where the plain paste keeps the
// photograph bit for bit. The settled frame's decode is the edited generation, so the feature
// envelope's blend toward it changes nothing. An untrusted mouth hands the edit's pixels to the
// generated face, not the mouth as a whole: the brightened box carries the photograph's detail as
// far as the mouth is trusted.
TEST(ReprojectUhdDetail, TheMouthKeepsThePhotographWhereTheEditLeavesIt) {
    const std::vector<Point2d> face = source_only_test::Face();
    const cv::Mat picture = source_only_test::FacePicture(face);
    const cv::Rect brightened(176, 320, 40, 40);  // the mouth's left corner and the skin around it
    const cv::Rect alone(290, 326, 40, 28);       // its right end, 74 pixels beyond the brightened box
    struct Case {
        const char* name;
        float held;  // the photographed mouth's reliability held by the neighbours, -1 for its own
        UhdFeaturePixelPolicy policy;
        float carried;  // the share of the photograph's detail carried into the brightened box
    };
    // Only the reliability and the policy change between the rows. The carried share follows the
    // reliability directly: 1 gives 1, 0.5 gives 0.5 and 0 gives 0. The last row repeats the
    // untrusted mouth under the automatic policy.
    const Case cases[] = {
        {"trusted mouth", -1.0f, {2, 0, false}, 1.0f},
        {"half-trusted mouth", 0.5f, {2, 0, false}, 0.5f},
        {"untrusted mouth", 0.0f, {2, 0, false}, 0.0f},
        {"untrusted Auto mouth", 0.0f, {0, 0, true}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // Copies kGridPixels * 3 floats from the first row's pointer, which needs a continuous 512
        // x 512 picture of three float channels.
        scene.neutral.assign(picture.ptr<float>(), picture.ptr<float>() + kGridPixels * 3);
        cv::Mat edited = picture.clone();
        // The rectangle is a view into `edited`, so adding to it changes the picture itself. The
        // clone keeps `picture`, which later cases use again, as it was.
        edited(brightened) += cv::Scalar::all(0.1);
        scene.edited.assign(edited.ptr<float>(), edited.ptr<float>() + kGridPixels * 3);
        UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, face);
        // The third entry is the mouth. A value of -1 leaves a region to its own measured
        // reliability, which reads 1 for this mouth; a value from 0 up replaces it.
        geometry.sourceReliability = {-1.0f, -1.0f, c.held};
        scene.input.feature_geometry = &geometry;
        // Feature geometry is refused without the current decode, so the two are set together.
        scene.input.current_edited_decode = &scene.edited;
        scene.input.pixel_policy = c.policy;
        std::vector<float> out, weight, field;
        UhdDetailReprojectionDiagnostics d;
        const Status status =
            ReprojectUhdDetail(scene.input, out, &d, Serial(), &weight, &field, nullptr, nullptr, nullptr);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(d.active_feature_regions, 1) << "the edit changes the mouth alone";
        EXPECT_NEAR(d.region_reliability[2], c.held < 0.0f ? 1.0f : c.held, 1e-6f);
        ASSERT_EQ(weight.size(), kGridPixels);
        ASSERT_EQ(field.size(), kGridPixels * 6);
        ASSERT_EQ(out.size(), scene.source.photograph.size());

        // The brightened box is the edit's: the face takes it whole. Under the still edit motion
        // its centre carries the photograph's detail as far as the mouth is trusted.
        const size_t centre = static_cast<size_t>(brightened.y + 20) * 512 + brightened.x + 20;
        EXPECT_EQ(weight[centre], 1.0f);
        EXPECT_NEAR(field[centre * 6 + 2], c.carried, 1e-4f) << "the share of the photograph's detail carried";

        // The right end is the photograph, bit for bit, at every native pixel it covers.
        float heaviest = 0.0f;
        for (int y = alone.y; y < alone.br().y; ++y) {
            for (int x = alone.x; x < alone.br().x; ++x) heaviest = std::max(heaviest, weight[y * 512 + x]);
        }
        EXPECT_EQ(heaviest, 0.0f) << "the right end of the mouth takes the reprojection";
        size_t changed = 0, native = 0;
        // Rounding up keeps to native pixels that start inside the box. Columns run from 510 to
        // 580 and rows from 574 to 622, which makes 71 * 49 = 3479 pixels, above the 3000 asked
        // for below.
        for (int y = static_cast<int>(std::ceil(alone.y * kScale)); y < alone.br().y * kScale; ++y) {
            for (int x = static_cast<int>(std::ceil(alone.x * kScale)); x < alone.br().x * kScale; ++x) {
                const size_t at = (static_cast<size_t>(y) * kNative + x) * 3;
                changed += std::memcmp(&out[at], &scene.source.photograph[at], 3 * sizeof(float)) != 0;
                ++native;
            }
        }
        EXPECT_GT(native, 3000u);
        EXPECT_EQ(changed, 0u) << "of the " << native << " photographed pixels of the mouth's right end";
    }
}

TEST(ReprojectUhdDetail, SourceOnlyEyesGiveATenChannelFieldTheComposerAccepts) {
    Scene scene;
    const std::vector<Point2d> face = source_only_test::Face();
    std::vector<Point2d> moved = face;
    // Shifts points 0 to 47. Points 197 and 198 lie outside that range and are moved by hand, so
    // that they stay with the eyes.
    source_only_test::Translate(moved, 0, 48, 2.0, 1.0);
    moved[197].x += 2.0;
    moved[198].x += 2.0;
    // The third argument carries the edited face; the first two stay the same, so the photograph
    // and the neutral agree and the whole motion belongs to the edit.
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, moved);
    const cv::Mat neutralPicture = source_only_test::FacePicture(face);
    const cv::Mat editedPicture = source_only_test::FacePicture(moved);
    scene.neutral.assign(neutralPicture.ptr<float>(), neutralPicture.ptr<float>() + kGridPixels * 3);
    scene.edited.assign(editedPicture.ptr<float>(), editedPicture.ptr<float>() + kGridPixels * 3);
    scene.input.feature_geometry = &geometry;
    scene.input.current_edited_decode = &scene.edited;
    scene.input.pixel_policy = {2, 1, false};
    std::vector<float> out, field;
    UhdDetailReprojectionDiagnostics d;
    const Status status =
        ReprojectUhdDetail(scene.input, out, &d, Serial(), nullptr, &field, nullptr, nullptr, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(d.source_only_eyes, 1);
    EXPECT_EQ(d.source_only_mouth, 0);
    // Source-only eyes widen the record from six to ten channels. The width follows the request
    // and not the outcome: the slit case of the next test also has ten, with both extra shares at
    // 0.
    ASSERT_EQ(field.size(), kGridPixels * 10);
    EXPECT_EQ(BrokenRecords(field, 10), 0u);
    EXPECT_EQ(out.size(), scene.source.photograph.size());
}

TEST(ReprojectUhdDetail, ASourceOnlyEyeTheWarpCannotCarryGoesBackToTheEdit) {
    // Both eyes source-only. Moved by 2 pixels the photographed eyes are carried and keep their
    // source-only share (channels 8 and 9) at the eye's centre. Closed to a slit a quarter of their
    // height the warp cannot carry them (a fourfold squeeze), and the photographed open eye must
    // not stay where it was: the eye's share goes, so the edit's own pull takes the pixel.
    struct Case {
        const char* name;
        bool closes;
    };
    const Case cases[] = {{"eyes moved", false}, {"eyes closed to a slit", true}};
    for (const Case& c : cases) {
        Scene scene;
        const std::vector<Point2d> face = source_only_test::Face();
        std::vector<Point2d> edited = face;
        if (c.closes) {
            for (int i = 0; i < 48; ++i) {
                // Scales the height by a quarter about row 206, which stays in place: 204.5 + (206
                // - 200) * 0.25 = 206. A point at row 200 lands on 204.5, which is the value given
                // to points 197 and 198 below.
                Point2d& p = edited[static_cast<size_t>(i)];
                p.y = 204.5 + (p.y - 200.0) * 0.25;  // about the lower lid at row 206
            }
            edited[197].y = edited[198].y = 204.5;
        } else {
            source_only_test::Translate(edited, 0, 48, 2.0, 1.0);
            edited[197].x += 2.0;
            edited[198].x += 2.0;
        }
        const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, edited);
        const cv::Mat neutralPicture = source_only_test::FacePicture(face);
        const cv::Mat editedPicture = source_only_test::FacePicture(edited);
        scene.neutral.assign(neutralPicture.ptr<float>(), neutralPicture.ptr<float>() + kGridPixels * 3);
        scene.edited.assign(editedPicture.ptr<float>(), editedPicture.ptr<float>() + kGridPixels * 3);
        scene.input.feature_geometry = &geometry;
        scene.input.current_edited_decode = &scene.edited;
        scene.input.pixel_policy = {2, 1, false};
        UhdDetailExecutionOptions options = Serial();
        options.deferComposition = true;
        std::vector<float> out, weight, field;
        UhdDetailReprojectionDiagnostics d;
        ASSERT_TRUE(ReprojectUhdDetail(scene.input, out, &d, options, &weight, &field, nullptr, nullptr, nullptr).ok())
            << c.name;
        ASSERT_EQ(field.size(), kGridPixels * 10) << c.name;
        EXPECT_EQ(BrokenRecords(field, 10), 0u) << c.name;
        // One point in each eye, on row 200, where the photographed eyes are centred. Both are
        // read so that one eye cannot hide a failure of the other.
        for (const int x : {190, 322}) {
            const float* record = field.data() + (static_cast<size_t>(200) * 512 + static_cast<size_t>(x)) * 10;
            const float share = record[8] + record[9];
            if (c.closes) {
                // Exactly 0 and not merely small: any rest of the share would blend the open eye
                // into the closed one.
                EXPECT_EQ(share, 0.0f) << c.name << " eye at " << x;
            } else {
                EXPECT_GT(share, 0.5f) << c.name << " eye at " << x;
            }
        }
    }
}

TEST(ReprojectUhdDetail, MotionBlurOfInventedDetailFallsBackToTheCpu) {
    Scene scene;
    scene.AddPatch();
    scene.input.reprojection_blend = 0.5;
    std::vector<float> velocity(kGridPixels * 2);
    // Two floats per pixel, x then y. The vector (6, 8) has length 10, so an amount of 0.5 must
    // give a longest streak of 5 pixels.
    for (size_t i = 0; i < kGridPixels; ++i) {
        velocity[2 * i] = 6.0f;
        velocity[2 * i + 1] = 8.0f;
    }
    scene.input.motion_velocity = &velocity;
    scene.input.motion_blur_amount = 0.5;
    // A render that asks for a GPU backend where none can be created.
    ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 0});
    std::vector<float> out, field;
    UhdDetailReprojectionDiagnostics d;
    const Status status =
        ReprojectUhdDetail(scene.input, out, &d, Serial(), nullptr, &field, nullptr, nullptr, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    // The lost GPU pass is counted once as a fallback while the call still succeeds, so the
    // counters are the only sign of which path did the blur.
    EXPECT_EQ(d.motion_blur_gpu_passes, 0);
    EXPECT_EQ(d.motion_blur_fallbacks, 1);
    EXPECT_NEAR(d.motion_blur_max_streak_px, 10.0 * 0.5, 1e-9);
    EXPECT_GT(d.motion_blur_ms, 0.0);
    // Blurring averages neighbouring records, and the shares must still be finite and within [0,
    // 1] afterwards.
    EXPECT_EQ(BrokenRecords(field, 6), 0u);
    EXPECT_EQ(out.size(), scene.source.photograph.size());
}

using opencv_test::FailingAllocator;
using opencv_test::ScopedAllocator;

TEST(ReprojectUhdDetail, FailuresLeaveTheOutputsEmptyAndPublishTheDiagnostics) {
    const std::string cancelled = "UHD detail processing was cancelled.";
    const std::string invalid = "UHD detail reprojection received invalid inputs.";
    const std::string nonfinite = "Source-anchored UHD received nonfinite pixels or alignment.";
    // These are static so that the setup lambdas below can use them without a capture. The input
    // keeps only their addresses, so they also have to outlive each call.
    static const std::vector<Point2d> face = source_only_test::Face();
    static const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, face);
    static std::vector<float> shortVector(10, 0.0f);
    static std::vector<float> nanVisibility(64 * 64, kNaN);
    static std::vector<float> brightPaste(kGridPixels, 1.5f);
    static std::vector<float> stabilised(kGridPixels * 4, 0.0f);
    static const Point2d nanOffset{kNaN, 0.0};
    // The flag picks the kind of failure: false leads to the out-of-memory message, true to the
    // general one that names an image-library error.
    static FailingAllocator noMemory(false);
    static FailingAllocator libraryError(true);
    struct Case {
        const char* name;
        std::function<void(Scene&, UhdDetailExecutionOptions&)> setup;
        cv::MatAllocator* allocator;
        StatusCode code;
        std::string message;  // a prefix of the message
    };
    // Most rows start from a valid scene and break a single requirement, so the message shows
    // which check refused it. The tiny blend of -1e-300 is below zero only as a double; narrowed
    // to float first it would become -0 and be accepted. NaN is placed both inside the photograph
    // and in its last value, which catches a scan that stops short of the end.
    const std::vector<Case> cases = {
        {"no neutral", [](Scene& s, auto&) { s.input.neutral = nullptr; }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"short edited", [](Scene& s, auto&) { s.input.edited = &shortVector; }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"short visibility", [](Scene& s, auto&) { s.input.edited_visibility = &shortVector; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"short neutral visibility", [](Scene& s, auto&) { s.input.neutral_visibility = &shortVector; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"no source", [](Scene& s, auto&) { s.input.source = nullptr; }, nullptr, StatusCode::InvalidArgument, invalid},
        {"invalid source", [](Scene& s, auto&) { s.source.face_support.clear(); }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"tiny negative blend", [](Scene& s, auto&) { s.input.reprojection_blend = -1e-300; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"NaN blend", [](Scene& s, auto&) { s.input.reprojection_blend = NAN; }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"head pose above 1", [](Scene& s, auto&) { s.input.head_pose_coverage = 1.5; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"mouth mode 3", [](Scene& s, auto&) { s.input.pixel_policy.mouth = 3; }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"eye mode 2", [](Scene& s, auto&) { s.input.pixel_policy.eyes = 2; }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"cancelled on entry", [](Scene&, auto& o) { o.cancel = [] { return true; }; }, nullptr, StatusCode::Cancelled,
         cancelled},
        {"cancelled inside the pass",
         [](Scene& s, auto& o) {
             // The patch gives the pass real work, so that it asks about cancellation often
             // enough.
             s.AddPatch();
             // The counter is shared, because copies of the std::function must go on counting
             // together. It is a plain int, which suits the serial options used here.
             auto calls = std::make_shared<int>(0);
             // The first four calls answer no and the fifth answers yes, so the stop comes after
             // entry has already been allowed.
             o.cancel = [calls] { return ++*calls > 4; };
         },
         nullptr, StatusCode::Cancelled, cancelled},
        {"nonfinite neutral visibility", [](Scene& s, auto&) { s.input.neutral_visibility = &nanVisibility; }, nullptr,
         StatusCode::InvalidArgument, "UHD detail received nonfinite neutral visibility."},
        {"no photograph",
         [](Scene& s, auto&) {
             // With a residual of the right size the source passes the general check, and the
             // missing photograph gets its own message.
             s.source.detail_residual.assign(s.source.photograph.size(), 0.0f);
             s.source.photograph.clear();
         },
         nullptr, StatusCode::InvalidArgument, "UHD detail requires the prepared native photograph."},
        {"preservation above 1", [](Scene& s, auto&) { s.input.source_preservation = 1.01; }, nullptr,
         StatusCode::InvalidArgument, "UHD detail received invalid source preservation."},
        {"blur amount above 1", [](Scene& s, auto&) { s.input.motion_blur_amount = 2.0; }, nullptr,
         StatusCode::InvalidArgument, "UHD detail received invalid motion blur velocity."},
        {"short blur velocity",
         [](Scene& s, auto&) {
             // The amount is valid here, which leaves the ten-element velocity as the only fault.
             s.input.motion_blur_amount = 0.5;
             s.input.motion_velocity = &shortVector;
         },
         nullptr, StatusCode::InvalidArgument, "UHD detail received invalid motion blur velocity."},
        // Even an unedited frame must name the features it keeps photographic.
        {"source-only mouth without geometry",
         [](Scene& s, auto&) {
             s.input.pixel_policy = {0, 0, false};
         },
         nullptr, StatusCode::InvalidArgument, "Source-only UHD requires source feature geometry."},
        {"geometry without the current decode", [](Scene& s, auto&) { s.input.feature_geometry = &geometry; }, nullptr,
         StatusCode::InvalidArgument, "UHD feature visibility requires the current edited decode."},
        {"nonfinite photograph", [](Scene& s, auto&) { s.source.photograph[1234] = kNaN; }, nullptr,
         StatusCode::InvalidArgument, nonfinite},
        {"nonfinite last photograph value", [](Scene& s, auto&) { s.source.photograph.back() = kNaN; }, nullptr,
         StatusCode::InvalidArgument, nonfinite},
        {"nonfinite alignment", [](Scene& s, auto&) { s.input.alignment_override = &nanOffset; }, nullptr,
         StatusCode::InvalidArgument, nonfinite},
        {"nonfinite temporal detail",
         [](Scene& s, auto&) {
             // Sized like the photograph, so that the NaN is at fault and not the length.
             s.source.temporal_detail.assign(s.source.photograph.size(), 0.0f);
             s.source.temporal_detail[7] = kNaN;
         },
         nullptr, StatusCode::InvalidArgument, "Source-anchored UHD received nonfinite temporal detail."},
        {"paste support size",
         [](Scene& s, auto&) {
             // Preservation below 1 brings the paste support into play; the next case does the
             // same with a support of the right size but a value of 1.5.
             s.input.source_preservation = 0.5;
             s.input.paste_support = &shortVector;
         },
         nullptr, StatusCode::InvalidArgument, "Standard paste-back support has invalid dimensions."},
        {"paste support range",
         [](Scene& s, auto&) {
             s.input.source_preservation = 0.5;
             s.input.paste_support = &brightPaste;
         },
         nullptr, StatusCode::InvalidArgument, "Standard paste-back support must be finite and within [0,1]."},
        {"stabilised motion without its amount",
         [](Scene& s, auto&) {
             // An unedited frame estimates no motion, so the patch is needed for the stabilised
             // motion to matter. Its size is right and only the amount is absent.
             s.AddPatch();
             s.input.stabilized_edit_motion = &stabilised;
         },
         nullptr, StatusCode::InvalidArgument, "Stabilized UHD edit motion must be 512 x 512 with an amount."},
        {"out of memory", [](Scene&, auto&) {}, &noMemory, StatusCode::Internal,
         "UHD detail reprojection ran out of memory."},
        {"image-library error", [](Scene&, auto&) {}, &libraryError, StatusCode::Internal,
         "UHD detail reprojection failed: "},
    };
    for (const Case& c : cases) {
        Scene scene;
        UhdDetailExecutionOptions options = Serial();
        c.setup(scene, options);
        // The outputs start filled, so finding them empty afterwards proves that the failing call
        // cleared them.
        std::vector<float> out{1.0f}, p1{1.0f}, p2{1.0f}, p3{1.0f}, p4{1.0f}, p5{1.0f};
        UhdDetailReprojectionDiagnostics d;
        // Starting below zero, a positive total shows that the diagnostics were written even
        // though the call failed.
        d.total_ms = -1.0;
        Status status;
        {
            // The block keeps the replaced allocator to the call alone. The scene is built before
            // it, and the guard ends before the checks run.
            const ScopedAllocator guard(c.allocator);
            status = ReprojectUhdDetail(scene.input, out, &d, options, &p1, &p2, &p3, &p4, &p5);
        }
        EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
        // Compares only the start of the message, because the image-library case ends in text that
        // comes from the library.
        EXPECT_EQ(status.message.rfind(c.message, 0), 0u) << c.name << ": " << status.message;
        EXPECT_GT(d.total_ms, 0.0) << c.name;
        for (const std::vector<float>* v : {&out, &p1, &p2, &p3, &p4, &p5}) EXPECT_TRUE(v->empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmora
