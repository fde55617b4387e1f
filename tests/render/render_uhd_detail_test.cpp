#include "tests/common/TestPaths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"

namespace velmora::native {
namespace {

using testing::Contains;
using testing::DefaultSettings;
using testing::FaceFrame;
using testing::FaceRender;
using testing::FinalRender;
using testing::HostFrame;
using testing::LinesStartingWith;
using testing::LogFieldNumber;
using testing::LogLines;
using testing::ReadyRenderer;
using testing::RenderAttemptTest;
using testing::RequestHook;
using testing::Serve;
using testing::ServedRender;

// Answers the settings request with the overrides and a generated-detail pack path of its own.
RequestHook WithPackPath(const std::map<std::string, double>& overrides, const std::string& path) {
    return [overrides, path](RenderRequestKind kind, RenderExchange&, RenderDataResponse& response) {
        if (kind != RenderRequestKind::Settings) return;
        response.settings = DefaultSettings(overrides);
        response.settings->generatedDetailModelPack = path;
    };
}

// Pixels that differ from the source, inside and outside a box around the synthetic face.
struct ChangedPixels {
    size_t inside = 0;
    size_t outside = 0;
};

ChangedPixels CountChanged(HostFrame& source, HostFrame& output) {
    ChangedPixels changed;
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            const float* out = output.At(x, y);
            const float* in = source.At(x, y);
            bool same = true;
            for (int c = 0; c < source.components; ++c) same = same && out[c] == in[c];
            // The 512 crop spans 2.3 face extents around the face square's centre (324, 324).
            const bool near = std::abs(x - 324) <= 160 && std::abs(y - 324) <= 160;
            if (!same) ++(near ? changed.inside : changed.outside);
        }
    }
    return changed;
}

// The frame the same render gives with the reprojection off, on a renderer of its own.
HostFrame RenderedWithoutReprojection(HostFrame& source, std::map<std::string, double> controls) {
    controls["uhd_detail_reprojection"] = 0.0;
    ReadyRenderer renderer;
    HostFrame output(640, 640, 4, 9.0f);
    const ServedRender served = Serve(renderer, FinalRender(), source, output, controls);
    EXPECT_TRUE(served.status.ok()) << served.status.message;
    return output;
}

// Pixels in which two renders of the same size differ.
size_t DifferingPixels(const HostFrame& a, const HostFrame& b) {
    size_t differing = 0;
    for (size_t i = 0; i < a.pixels.size(); i += static_cast<size_t>(a.components)) {
        bool same = true;
        for (int c = 0; c < a.components; ++c) same = same && a.pixels[i + c] == b.pixels[i + c];
        if (!same) ++differing;
    }
    return differing;
}

// The largest difference of one component of the pixel at (x, y) of two frames.
float PixelDistance(HostFrame& a, HostFrame& b, int x, int y) {
    float largest = 0.0f;
    for (int c = 0; c < a.components; ++c) largest = std::max(largest, std::abs(a.At(x, y)[c] - b.At(x, y)[c]));
    return largest;
}

// Pixels of two renders of one source: those that either edits, and those in which the renders
// differ, inside and outside the box around the face of CountChanged.
struct RenderDifference {
    size_t edited = 0;
    size_t differingInside = 0;
    size_t differingOutside = 0;
};

RenderDifference CompareRenders(HostFrame& source, HostFrame& a, HostFrame& b) {
    RenderDifference difference;
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            if (PixelDistance(a, source, x, y) > 0.0f || PixelDistance(b, source, x, y) > 0.0f) ++difference.edited;
            if (PixelDistance(a, b, x, y) == 0.0f) continue;
            const bool near = std::abs(x - 324) <= 160 && std::abs(y - 324) <= 160;
            ++(near ? difference.differingInside : difference.differingOutside);
        }
    }
    return difference;
}

// What the reprojection is for: the photograph's own detail kept where the edit can carry it. The
// edit's reach is where the plain paste of the edited decode departs from the plain paste of a
// decode edited next to nothing (the same controls scaled to a thousandth); the reprojected render
// shows the photograph more closely than the plain paste where the edit leaves the face alone,
// shows the edit (differs from the source) where it reaches, and changes nothing outside the face.
// Where the plain paste leaves the face bit for bit and the edit does not reach, the reprojected
// render moves no pixel by half a level: the average over the changed pixels alone would let a
// patch of generation pasted where the plain paste changes nothing pass, seen only by its fringe.
// Eyes warped from the source alone carry the photograph's flat face where the edit reaches them, so
// that they show the source there; the edit's showing is then left to the render without them. The
// edit reaches a pixel that it moves by more than 5 levels and leaves one alone that it moves by
// less than half a level.
void ExpectTheReprojectionKeepsThePhotograph(HostFrame& source, HostFrame& reprojected, HostFrame& generated,
                                             HostFrame& barelyEdited, bool sourceOnlyEyes = false) {
    ASSERT_GT(CompareRenders(source, reprojected, generated).edited, 0u) << "the edit shows";
    EXPECT_EQ(CompareRenders(source, reprojected, generated).differingOutside, 0u) << "only the face differs";
    size_t reached = 0, reachedShown = 0, alone = 0, untouched = 0, untouchedMoved = 0;
    double reprojectedError = 0.0, generatedError = 0.0;
    for (int y = 324 - 160; y <= 324 + 160; ++y) {
        for (int x = 324 - 160; x <= 324 + 160; ++x) {
            const float reach = PixelDistance(generated, barelyEdited, x, y);
            if (reach > 0.02f) {
                ++reached;
                reachedShown += PixelDistance(reprojected, source, x, y) > 0.0f ? 1 : 0;
            } else if (reach < 0.002f && PixelDistance(generated, source, x, y) > 0.0f) {
                ++alone;
                reprojectedError += PixelDistance(reprojected, source, x, y);
                generatedError += PixelDistance(generated, source, x, y);
            } else if (reach < 0.002f) {
                ++untouched;
                untouchedMoved += PixelDistance(reprojected, source, x, y) >= 0.002f ? 1 : 0;
            }
        }
    }
    ASSERT_GT(reached, 0u) << "the edit reaches some of the face";
    ASSERT_GT(alone, 0u) << "the plain paste changes face the edit leaves alone";
    ASSERT_GT(untouched, 0u) << "the plain paste leaves some of the face bit for bit";
    EXPECT_EQ(untouchedMoved, 0u) << untouchedMoved << " of the " << untouched
                                  << " pixels of the face that the plain paste leaves bit for bit move by half a "
                                  << "level or more in the reprojected render";
    if (!sourceOnlyEyes) {
        EXPECT_GE(10 * reachedShown, 9 * reached)
            << reachedShown << " of the " << reached << " pixels the edit reaches show it";
    }
    EXPECT_LT(reprojectedError, generatedError)
        << "where the edit leaves the face alone (" << alone << " pixels) the reprojected render departs from the "
        << "source by " << reprojectedError / alone << " on average, the plain paste by " << generatedError / alone;
}

// The same controls a thousand times weaker.
std::map<std::string, double> Barely(std::map<std::string, double> controls) {
    for (const char* name : {"smile", "aaa", "eee", "woo", "blink", "eyebrow", "pupil_x", "pupil_y"}) {
        const auto found = controls.find(name);
        if (found != controls.end()) found->second *= 0.001;
    }
    return controls;
}

TEST_F(RenderAttemptTest, UhdAlwaysReprojectsTheEditOntoThePhotographAndReusesTheDetailSource) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    const std::map<std::string, double> controls{{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}};
    LogLines log;
    const ServedRender served = Serve(renderer, FinalRender(), source, output, controls);
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const ChangedPixels changed = CountChanged(source, output);
    EXPECT_GT(changed.inside, 0u) << "the smile changed the face";
    EXPECT_EQ(changed.outside, 0u) << "nothing outside the face crop changed";

    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(LinesStartingWith(lines, "support_mask_ms=").size(), 1u) << "one preparation timing line";
    EXPECT_EQ(LinesStartingWith(lines, "render lazy uhd_detail prepared after shared analysis cache hit ").size(), 1u);
    EXPECT_EQ(LinesStartingWith(lines, "optical_flow_ms=").size(), 1u) << "one reprojection timing line";
    const std::vector<std::string> application = LinesStartingWith(lines, "render stage=uhd-application ");
    ASSERT_EQ(application.size(), 1u);
    EXPECT_TRUE(Contains(application[0], " activation=1.000000 applied=true")) << application[0];
    const std::vector<std::string> complete = LinesStartingWith(lines, "render complete ");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_TRUE(Contains(complete[0], " uhd_detail=enhanced ")) << complete[0];
    EXPECT_TRUE(LinesStartingWith(lines, "render uhd_detail fallback ").empty());
    EXPECT_TRUE(LinesStartingWith(lines, "render generated_detail ").empty()) << "generated detail is off";

    // The same frame again, rendered anew rather than replayed from the composite the first render
    // published: the published detail source fits the request and is reused.
    renderer.decodedResults->Clear();
    HostFrame again(640, 640, 4, 9.0f);
    LogLines second;
    ASSERT_TRUE(Serve(renderer, FinalRender(), source, again, controls).status.ok());
    const std::vector<std::string> secondLines = second.Lines();
    EXPECT_TRUE(LinesStartingWith(secondLines, "support_mask_ms=").empty()) << "no second preparation";
    EXPECT_TRUE(LinesStartingWith(secondLines, "render lazy uhd_detail prepared ").empty());
    const std::vector<std::string> secondApplication = LinesStartingWith(secondLines, "render stage=uhd-application ");
    ASSERT_EQ(secondApplication.size(), 1u);
    EXPECT_TRUE(Contains(secondApplication[0], " applied=true"));
    EXPECT_EQ(again.pixels, output.pixels) << "the reused source gives the same frame";

    // Last, so that its lines stay out of the ones read above.
    HostFrame generated = RenderedWithoutReprojection(source, controls);
    HostFrame barely = RenderedWithoutReprojection(source, Barely(controls));
    ExpectTheReprojectionKeepsThePhotograph(source, output, generated, barely);
}

TEST_F(RenderAttemptTest, AnotherDenoiseWindowPreparesTheDetailSourceAgain) {
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    struct Step {
        double denoise;
        size_t preparations;  // expected preparation lines of this render
    };
    // The first render prepares; the same window reuses it; a denoise window over neighbours is
    // another request and prepares again, which the same window then reuses.
    const Step steps[] = {{0.0, 1}, {0.0, 0}, {1.0, 1}, {1.0, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.denoise);
        renderer.decodedResults->Clear();  // each render is made anew, not replayed from the one before
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        const ServedRender served = Serve(renderer, FinalRender(), source, output,
                                          {{"smile", 1.0},
                                           {"uhd_detail_reprojection", 2.0},
                                           {"temporal_stabilize", 1.0},
                                           {"uhd_detail_temporal_denoise", step.denoise}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(LinesStartingWith(lines, "render lazy uhd_detail prepared ").size(), step.preparations);
        const std::vector<std::string> application = LinesStartingWith(lines, "render stage=uhd-application ");
        ASSERT_EQ(application.size(), 1u);
        EXPECT_TRUE(Contains(application[0], " applied=true")) << application[0];
    }
}

TEST_F(RenderAttemptTest, EyePixelsReachTheReprojectionTable) {
    struct Case {
        double eyePixels;
        const char* field;  // the reprojection's count of source-only eye regions
    };
    const Case cases[] = {{0.0, " source_only_eyes=0 "}, {1.0, " source_only_eyes=1 "}};
    HostFrame source = FaceFrame();
    std::vector<HostFrame> outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eyePixels);
        ReadyRenderer renderer;
        HostFrame& output = outputs.emplace_back(640, 640, 4, 9.0f);
        LogLines log;
        const std::map<std::string, double> controls{
            {"smile", 1.0}, {"uhd_detail_reprojection", 2.0}, {"uhd_eye_pixels", c.eyePixels}};
        ASSERT_TRUE(Serve(renderer, FinalRender(), source, output, controls).status.ok());
        const std::vector<std::string> lines = log.Lines();
        const std::vector<std::string> timings = LinesStartingWith(lines, "optical_flow_ms=");
        ASSERT_EQ(timings.size(), 1u);
        EXPECT_TRUE(Contains(timings[0], c.field)) << timings[0];
        // The timing text ends with the contact exclusion; the eyes' outcome has its own line.
        const std::string last = " automatic_contact_exclusion=";
        const size_t at = timings[0].rfind(last);
        ASSERT_NE(at, std::string::npos) << timings[0];
        EXPECT_EQ(timings[0].find(' ', at + last.size()), std::string::npos) << timings[0];
        EXPECT_EQ(LinesStartingWith(lines, "render uhd_detail source_only_eye_outcome=").size(), 1u);
        const std::vector<std::string> application = LinesStartingWith(lines, "render stage=uhd-application ");
        ASSERT_EQ(application.size(), 1u);
        EXPECT_TRUE(Contains(application[0], " applied=true")) << "source-only eyes still apply UHD detail";
        EXPECT_EQ(CountChanged(source, output).outside, 0u);
        HostFrame generated = RenderedWithoutReprojection(source, controls);
        HostFrame barely = RenderedWithoutReprojection(source, Barely(controls));
        ExpectTheReprojectionKeepsThePhotograph(source, output, generated, barely, c.eyePixels != 0.0);
    }
    // Source-only eyes put the photograph back in the eyes: where the two renders differ, the
    // source-eye render shows the source itself but for the blend at the regions' edges (a third of
    // those pixels at most), and strays from it by a quarter of what the generated eyes do at most.
    HostFrame& generatedEyes = outputs[0];
    HostFrame& sourceEyes = outputs[1];
    size_t differing = 0;
    size_t differingOutside = 0;
    size_t sourcePixels = 0;
    double generatedDeviation = 0.0;
    double sourceDeviation = 0.0;
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            if (PixelDistance(generatedEyes, sourceEyes, x, y) == 0.0f) continue;
            ++differing;
            if (std::abs(x - 324) > 160 || std::abs(y - 324) > 160) ++differingOutside;
            const float fromSource = PixelDistance(sourceEyes, source, x, y);
            if (fromSource == 0.0f) ++sourcePixels;
            sourceDeviation += fromSource;
            generatedDeviation += PixelDistance(generatedEyes, source, x, y);
        }
    }
    ASSERT_GT(differing, 0u) << "source-only eyes change the render";
    EXPECT_EQ(differingOutside, 0u);
    EXPECT_GE(3 * sourcePixels, 2 * differing) << sourcePixels << " of " << differing << " are source pixels";
    EXPECT_LE(4 * sourceDeviation, generatedDeviation);
}

TEST_F(RenderAttemptTest, UhdAutoLeavesASmallFaceToTheStandardPaste) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    LogLines log;
    const std::map<std::string, double> controls{{"smile", 1.0}, {"uhd_detail_reprojection", 1.0}};
    ASSERT_TRUE(Serve(renderer, FinalRender(), source, output, controls).status.ok());
    const std::vector<std::string> lines = log.Lines();
    // The synthetic face is far below the 512 working square, so Auto neither activates nor preserves.
    const std::vector<std::string> mode = LinesStartingWith(lines, "render uhd_detail mode=1 ");
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_TRUE(Contains(mode[0], " activation=0.000000 preservation=0.000000 ")) << mode[0];
    EXPECT_TRUE(LinesStartingWith(lines, "support_mask_ms=").empty()) << "no detail source for a small face";
    const std::vector<std::string> application = LinesStartingWith(lines, "render stage=uhd-application ");
    ASSERT_EQ(application.size(), 1u);
    EXPECT_TRUE(Contains(application[0], " applied=false"));
    const std::vector<std::string> complete = LinesStartingWith(lines, "render complete ");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_TRUE(Contains(complete[0], " uhd_detail=base512 ")) << complete[0];
    EXPECT_TRUE(Contains(complete[0], " uhd_native_dimension=512 ")) << complete[0];
    // A settled edit without a UHD result is pasted through the standard edit support.
    const std::vector<std::string> support = LinesStartingWith(lines, "render standard_edit_support ");
    ASSERT_EQ(support.size(), 1u);
    EXPECT_TRUE(Contains(support[0], " status=ok")) << support[0];
    EXPECT_EQ(DifferingPixels(output, RenderedWithoutReprojection(source, controls)), 0u)
        << "Auto on a small face gives the frame of the reprojection off";
}

TEST_F(RenderAttemptTest, GeneratedFeatureDetailPacksTable) {
    const std::string models = VELMORA_TEST_MODEL_DIR;
    struct Case {
        const char* name;
        std::string path;
        bool generated;     // the enhancement ran
        const char* field;  // expected in the generated_detail line
    };
    const Case cases[] = {
        {"missing pack", models + "/no-such-pack/pack.json", false, " status=Generated detail"},
        {"broken pack", models + "/liveportrait-variants", false, " status=Generated detail"},
        {"redundant separators", models + "//generated-detail-v1/pack.json", true, " status=ok"},
        {"synthetic pack", models + "/generated-detail-v1/pack.json", true, " status=ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        const std::map<std::string, double> controls{
            {"smile", 1.0}, {"uhd_detail_reprojection", 2.0}, {"generated_feature_detail", 1.0}};
        LogLines log;
        const ServedRender served =
            Serve(renderer, FinalRender(), source, output, controls, WithPackPath(controls, c.path));
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        const std::vector<std::string> generated = LinesStartingWith(lines, "render generated_detail mode=1 ");
        ASSERT_EQ(generated.size(), 1u);
        EXPECT_TRUE(Contains(generated[0], c.field)) << generated[0];
        // The configured path is used as given: normalizing it changes nothing, not even "//".
        EXPECT_TRUE(Contains(generated[0], " pack_path_normalized=0 ")) << generated[0];
        std::string warning;
        for (const RenderNotice& notice : served.notices) {
            if (notice.channel == "velmora.backend" && !notice.text.empty()) warning = notice.text;
        }
        const std::string unavailable = "Generated Feature Detail unavailable. Using normal UHD. ";
        if (c.generated) {
            EXPECT_TRUE(Contains(generated[0], " provider=CPUExecutionProvider ")) << generated[0];
            EXPECT_NE(warning.rfind(unavailable, 0), 0u) << warning;
        } else {
            EXPECT_EQ(warning.rfind(unavailable, 0), 0u) << warning;
            EXPECT_TRUE(Contains(warning, generated[0].substr(generated[0].find(" status=") + 8))) << warning;
        }
        const std::vector<std::string> complete = LinesStartingWith(lines, "render complete ");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_TRUE(Contains(complete[0], " uhd_detail=enhanced ")) << "a pack failure keeps plain UHD";
        EXPECT_EQ(CountChanged(source, output).outside, 0u);
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// A reprojection that fails as the real one does on inputs it refuses; counts its calls.
struct FailingReprojection {
    int* calls;
    Status operator()(const UhdDetailReprojectionInput&, std::vector<float>& out, UhdDetailReprojectionDiagnostics*,
                      const UhdDetailExecutionOptions&, std::vector<float>*, std::vector<float>*, std::vector<float>*,
                      std::vector<float>*, std::vector<float>*) const {
        ++*calls;
        out.clear();
        return Status::Error(StatusCode::InvalidArgument, "UHD detail reprojection received invalid inputs.");
    }
};

// The settled paste asks the compositor for its photographic reference under every mouth setting.
// A reprojection whose pull field adds 0.3 and pulls a fifth from far outside the frame (the frame's
// corner, clamped), under a support of 0.75: the face is 0.3 + 0.2 corner, and the quarter it leaves
// is shared half and half between the photograph the field pulls and the plate at the pixel itself,
// 0.75 (0.3 + 0.2 corner) + 0.125 corner + 0.125 centre where the paste-back mask is full; without
// the reference it would be the plate's alone, 0.75 (0.3 + 0.2 corner) + 0.25 centre.
TEST_F(RenderAttemptTest, TheSettledUhdPasteTakesThePhotographicReferenceUnderEveryMouthSetting) {
    const auto layers = [](const UhdDetailReprojectionInput&, std::vector<float>& out,
                           UhdDetailReprojectionDiagnostics*, const UhdDetailExecutionOptions&,
                           std::vector<float>* weight, std::vector<float>* field, std::vector<float>* temporal,
                           std::vector<float>*, std::vector<float>*) {
        out.clear();
        if (weight != nullptr) weight->assign(size_t{512} * 512, 0.75f);
        if (field != nullptr) {
            field->assign(size_t{6} * 512 * 512, 0.0f);
            for (size_t i = 0; i < field->size(); i += 6) {
                (*field)[i] = (*field)[i + 1] = -10000.0f;
                (*field)[i + 2] = 0.2f;
                (*field)[i + 3] = (*field)[i + 4] = (*field)[i + 5] = 0.3f;
            }
        }
        if (temporal != nullptr) temporal->clear();
        return Status::Success();
    };
    HostFrame source = FaceFrame();
    const float corner = source.At(0, 0)[0];
    const float centre = source.At(324, 324)[0];
    ASSERT_NE(corner, centre);
    const float expected = 0.75f * (0.3f + 0.2f * corner) + 0.125f * corner + 0.125f * centre;  // at the face's centre
    struct Case {
        const char* name;
        std::map<std::string, double> setting;
    };
    const Case cases[] = {{"Auto", {}},
                          {"Mouth Pixels Warp Source Only", {{"uhd_mouth_pixels", 1.0}}},
                          {"Automatic Mouth Source Photographed", {{"automatic_mouth_source", 1.0}}},
                          {"Automatic Mouth Source Generated (Legacy)", {{"automatic_mouth_source", 2.0}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyRenderer renderer;
        renderer.uhdDetailReprojection = layers;
        HostFrame output(640, 640, 4, 9.0f);
        std::map<std::string, double> settings{{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}};
        settings.insert(c.setting.begin(), c.setting.end());
        const ServedRender served = Serve(renderer, FinalRender(), source, output, settings);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(output.At(324, 324)[k], expected, 1e-3f) << k;
    }
}

TEST_F(RenderAttemptTest, AFailedReprojectionFallsBackToTheStandardFaceOrTheSource) {
    HostFrame source = FaceFrame();
    // The standard face: the same edit with UHD detail off.
    HostFrame standard(640, 640, 4, 9.0f);
    {
        ReadyRenderer renderer;
        ASSERT_TRUE(Serve(renderer, FinalRender(), source, standard, {{"smile", 1.0}}).status.ok());
    }
    ASSERT_NE(standard.pixels, source.pixels) << "the smile changes the face";

    struct Case {
        double eyePixels;
        bool sourceOnly;  // the photographed eyes were asked for, so nothing generated may be pasted
    };
    const Case cases[] = {{0.0, false}, {1.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eyePixels);
        ReadyRenderer renderer;
        int calls = 0;
        renderer.uhdDetailReprojection = FailingReprojection{&calls};
        const std::map<std::string, double> controls{
            {"smile", 1.0}, {"uhd_detail_reprojection", 2.0}, {"uhd_eye_pixels", c.eyePixels}};
        // The same frame twice: a fallback result is never replayed from the completed-result cache.
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            HostFrame output(640, 640, 4, 9.0f);
            LogLines log;
            const ServedRender served = Serve(renderer, FinalRender(), source, output, controls);
            ASSERT_TRUE(served.status.ok()) << served.status.message;
            EXPECT_EQ(calls, pass) << "every render reprojects again";
            const std::vector<std::string> lines = log.Lines();
            EXPECT_EQ(
                LinesStartingWith(lines,
                                  "render uhd_detail reprojection fallback reason=UHD detail reprojection received "
                                  "invalid inputs.")
                    .size(),
                1u);
            EXPECT_TRUE(LinesStartingWith(lines, "render stage=completed-result-cache event=publication").empty());
            EXPECT_TRUE(LinesStartingWith(lines, "render stage=completed-result-cache event=hit").empty());
            const std::vector<std::string> sourceOnly =
                LinesStartingWith(lines, "render uhd_detail source_only=true fallback=original-source");
            const std::vector<std::string> summary = LinesStartingWith(lines, "render_hot_path_summary ");
            ASSERT_EQ(summary.size(), 1u);
            if (c.sourceOnly) {
                EXPECT_EQ(sourceOnly.size(), 1u);
                EXPECT_EQ(output.pixels, source.pixels) << "the photograph itself, not the generated face";
                EXPECT_TRUE(Contains(summary[0], " disposition=fallback ")) << summary[0];
                EXPECT_TRUE(LinesStartingWith(lines, "render complete ").empty());
            } else {
                EXPECT_TRUE(sourceOnly.empty());
                EXPECT_EQ(output.pixels, standard.pixels) << "the standard face is pasted";
                const std::vector<std::string> application = LinesStartingWith(lines, "render stage=uhd-application ");
                ASSERT_EQ(application.size(), 1u);
                EXPECT_TRUE(Contains(application[0], " applied=false")) << application[0];
                const std::vector<std::string> complete = LinesStartingWith(lines, "render complete ");
                ASSERT_EQ(complete.size(), 1u);
                EXPECT_TRUE(Contains(complete[0], " uhd_detail=base512 ")) << complete[0];
                EXPECT_EQ(LinesStartingWith(lines, "render standard_edit_support ").size(), 1u);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// Installs the synthetic refiner whose template draws closed, open eyes and lips, so that the
// feature classes of the generated eyes and mouth can be drawn from its landmarks.
void InstallAnatomicalLandmarks(const runtime::testing::InstalledSyntheticRuntime& installed) {
    namespace rt = runtime::testing;
    const std::string variant =
        rt::ReadFile(std::string(VELMORA_TEST_MODEL_DIR) + "/tracking-variants/landmark-anatomical/landmark.onnx");
    ASSERT_FALSE(variant.empty());
    rt::WriteFile(installed.ModelDirectory() / "landmark.onnx", variant);
    std::vector<inference::ApprovedModelRow> rows;
    for (const std::string& name : rt::RuntimeModelFiles()) {
        const std::string bytes = rt::ReadFile(installed.ModelDirectory() / name);
        rows.push_back({name, bytes.size(), inference::Sha256Hex(bytes)});
    }
    // The installation restores the allowlist it replaced when the test ends.
    static_cast<void>(inference::ReplaceApprovedModelAllowlistForTesting(std::move(rows)));
}

TEST_F(RenderAttemptTest, EnhancedTemporalDetailSteadiesGeneratedDetailAgainstTheGridFrames) {
    InstallAnatomicalLandmarks(installed_);
    const std::string pack = std::string(VELMORA_TEST_MODEL_DIR) + "/generated-detail-v1/pack.json";
    const std::map<std::string, double> controls{{"smile", 1.0},
                                                 {"uhd_detail_reprojection", 2.0},
                                                 {"generated_feature_detail", 1.0},
                                                 {"detail_consistency", 1.0},
                                                 {"temporal_stabilize", 1.0}};
    struct Case {
        const char* name;
        double time;
        double first, last;  // the clip
        int references;      // grid frames of Standard (period 2) inside the clip
        int cacheHits;       // coverage references found, published by the earlier renders
    };
    // Frame 1 borrows from frames 0 and 2, half each; frame 0 is on the grid and references itself.
    // Every frame of the clip shows the same photograph with the same controls, so a coverage
    // published for one frame serves the same crop at any other frame.
    const Case cases[] = {
        {"between grid frames", 1.0, 0.0, 10.0, 2, 0},
        {"the same frame again", 1.0, 0.0, 10.0, 2, 2},
        {"on the grid", 0.0, 0.0, 10.0, 1, 1},
        {"a clip of one frame", 1.0, 1.0, 1.0, 0, 0},
    };
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductionRenderArguments arguments = FinalRender();
        arguments.time = c.time;
        arguments.sourceFirstFrame = c.first;
        arguments.sourceLastFrame = c.last;
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        const ServedRender served = Serve(renderer, arguments, source, output, controls, WithPackPath(controls, pack));
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();

        std::vector<std::string> order;
        for (const std::string& line : lines) {
            for (const char* prefix : {"render generated_detail mode=1 ", "render enhanced_detail_temporal ",
                                       "render generated_detail band_join ", "render complete "}) {
                if (line.rfind(prefix, 0) == 0) order.push_back(prefix);
            }
        }
        const std::vector<std::string> expected{"render generated_detail mode=1 ", "render enhanced_detail_temporal ",
                                                "render generated_detail band_join ", "render complete "};
        EXPECT_EQ(order, expected) << "the steadied detail is joined with the bands before the paste";

        const std::vector<std::string> enhanced = LinesStartingWith(lines, "render enhanced_detail_temporal mode=1 ");
        ASSERT_EQ(enhanced.size(), 1u);
        const std::string& line = enhanced[0];
        const auto field = [&line](const std::string& name) { return LogFieldNumber(line, name); };
        EXPECT_TRUE(Contains(line, " status=ok")) << line;
        EXPECT_EQ(field("accepted") + field("rejected"), c.references) << line;
        EXPECT_EQ(field("neighbor_cache_hits"), c.cacheHits) << line;
        EXPECT_EQ(field("retryable_failure"), 0) << line;
        if (c.references == 0) {
            EXPECT_EQ(field("changed_pixels"), 0) << "nothing to steady against: " << line;
        }
        const std::vector<std::string> complete = LinesStartingWith(lines, "render complete ");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_TRUE(Contains(complete[0], " uhd_detail=enhanced ")) << complete[0];
        EXPECT_EQ(CountChanged(source, output).outside, 0u);
    }
}

TEST_F(RenderAttemptTest, EnhancedTemporalDetailNeedsDetailConsistency) {
    InstallAnatomicalLandmarks(installed_);
    const std::string pack = std::string(VELMORA_TEST_MODEL_DIR) + "/generated-detail-v1/pack.json";
    const std::map<std::string, double> controls{{"smile", 1.0},
                                                 {"uhd_detail_reprojection", 2.0},
                                                 {"generated_feature_detail", 1.0},
                                                 {"detail_consistency", 0.0},
                                                 {"temporal_stabilize", 1.0}};
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = 1.0;
    HostFrame output(640, 640, 4, 9.0f);
    LogLines log;
    ASSERT_TRUE(Serve(renderer, arguments, source, output, controls, WithPackPath(controls, pack)).status.ok());
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(LinesStartingWith(lines, "render generated_detail mode=1 ").size(), 1u);
    EXPECT_TRUE(LinesStartingWith(lines, "render enhanced_detail_temporal ").empty()) << "plain generated detail";
    const std::vector<std::string> complete = LinesStartingWith(lines, "render complete ");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_TRUE(Contains(complete[0], " uhd_detail=enhanced ")) << complete[0];
}

}  // namespace
}  // namespace velmora::native
