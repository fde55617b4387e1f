// velmora-reference as a user runs it on a frame velmora-host rendered: the reference frame shows
// the edit the controls ask for, keeps the frame away from the face, and the render is nearer to it
// than the unedited frame is.

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "tests/common/RunProgram.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/demo/DemoHostRunsInternal.h"
#include "tests/render/DrawnFaceExpectations.h"
#include "tests/render/DrawnFaceMeasures.h"

namespace velmora {
namespace {

// The mean E of each window the program printed ("NAME MEAN LARGEST PIXELS").
std::map<std::string, double> MeanErrors(const std::string& path) {
    // A file that cannot be opened gives an empty map and no error here; the caller's check on the
    // number of windows turns that into a failure.
    std::ifstream in(path);
    std::map<std::string, double> means;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        double mean = 0.0;
        // Only the first two fields are read, so "mouth 1.5 4.0 900" stores 1.5 under "mouth". A
        // line without a name followed by a number is skipped, and a repeated name keeps its last
        // mean.
        if (fields >> name >> mean) means[name] = mean;
    }
    return means;
}

TEST(DrawnFaceThroughTheHost, TheReferenceMakesTheEditAndTheRenderIsNearerItThanTheSource) {
    const test_support::ScratchDirectory scratch("reference-host");
    test_support::UseDemoRuntime(scratch);
    test_support::HostRenderedFrame frame;
    // A fatal assertion inside the helper returns only from the helper; without this wrapper the
    // test would go on with a frame that was never filled.
    ASSERT_NO_FATAL_FAILURE(
        test_support::RenderDrawnFaceFrame(scratch, VELMORA_DEMO_BUNDLE, "1920x1080", {"smile=1"}, frame));
    const std::string source = (scratch / "in_0000.png").string();
    const std::string reference = (scratch / "reference.png").string();
    const std::vector<std::string> command = {VELMORA_REFERENCE_PROGRAM,
                                              "--models",
                                              VELMORA_REFERENCE_MODELS,
                                              "--graph",
                                              VELMORA_REFERENCE_GRAPH,
                                              "--source",
                                              source,
                                              "--set",
                                              "smile=1",
                                              "--reference",
                                              reference,
                                              "--render"};
    // The shared command ends with "--render", so the first argument appended to each copy must be
    // the picture to measure; further options can only follow it.
    std::vector<std::string> ofRender = command, ofSource = command;
    ofRender.push_back((scratch / "out_0000.png").string());
    ofSource.push_back(source);
    ofRender.insert(ofRender.end(), {"--error-map", (scratch / "error.png").string()});
    // Measuring the source against the reference gives the error of doing nothing, the baseline
    // for the render's error. Both runs name the same reference file, so the picture read below is
    // the one left by the second.
    ASSERT_EQ(test_support::RunProgram(ofSource, (scratch / "source.txt").string()), 0);
    ASSERT_EQ(test_support::RunProgram(ofRender, (scratch / "render.txt").string()), 0);
    const std::map<std::string, double> render = MeanErrors((scratch / "render.txt").string());
    const std::map<std::string, double> unedited = MeanErrors((scratch / "source.txt").string());
    ASSERT_EQ(render.size(), 10u);
    ASSERT_EQ(unedited.size(), 10u);
    for (const char* window : {"mouth", "face"}) {
        // The render must remove more than a fifth of the baseline: with 5.0 for the source, it
        // has to stay below 4.0.
        EXPECT_LT(render.at(window), 0.8 * unedited.at(window)) << window;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch / "error.png"));

    // The reference makes the smile: each of its directions holds between the source and it.
    host::FloatFrame made;
    ASSERT_TRUE(host::ReadImageFile(reference, made).ok());
    ASSERT_EQ(made.width, frame.source.width);
    const test_support::FacePicture was = frame.Was();
    // The reference picture takes the source's placement, so both are measured at the same face
    // coordinates.
    const test_support::FacePicture now{made.rgba.data(), made.width, made.height, frame.placement};
    for (const test_support::UhdControl& row : test_support::UhdControls()) {
        // Only rows that set smile to 1 and nothing else describe this edit. The count is tested
        // first because at() throws on a missing key.
        if (row.controls.size() != 1 || row.controls.count("smile") != 1 || row.controls.at("smile") != 1.0) continue;
        for (const test_support::Case& c : row.directions) test_support::ExpectDirection(c, was, now);
    }
    // Away from the face the smile moves nothing.
    size_t moved = 0;
    for (int y = 0; y < made.height; ++y) {
        for (int x = 0; x < made.width; ++x) {
            const double u = (x + 0.5 - frame.placement.centreX) / frame.placement.unit;
            const double v = (y + 0.5 - frame.placement.centreY) / frame.placement.unit;
            // Pixels inside an ellipse of 1.2 by 1.4 face units are left out. At u = 0.9, v = 1.05
            // both terms are 0.75, which gives about 1.06, so that pixel is checked.
            if (std::hypot(u / 1.2, v / 1.4) <= 1.0) continue;
            const float* a = was.At(x, y);
            const float* b = now.At(x, y);
            // This counts colour channels, not pixels. A difference of one 8-bit step (1/255) is
            // allowed as rounding; two steps count as moved.
            for (int c = 0; c < 3; ++c) moved += std::fabs(a[c] - b[c]) > 1.5f / 255.0f ? 1 : 0;
        }
    }
    EXPECT_EQ(moved, 0u);
}

}  // namespace
}  // namespace velmora
