/*
 * Checks that a host converts its float frames to a pixel depth the invert plug-in takes, and
 * back. One test loads the plug-in as a bundle; the other passes its linked-in entry points to the
 * host, after declaring a different set of depths and components for each case. Both create an
 * instance over in-memory frames, read the depth from its clip properties, render into a sink and
 * compare every sample with a value computed here without the host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "host/internal/Host.h"
#include "tests/host/HostTestSupport.h"

extern "C" {
void VelmoraInvertDeclare(const char* const* depths, int depthCount, const char* components);
int VelmoraInvertOfxGetNumberOfPlugins(void);
OfxPlugin* VelmoraInvertOfxGetPlugin(int nth);
}

namespace velmora::host {
namespace {

using testing::OddFrames;

// What the invert filter gives for one float sample handed to it in a depth of `scale` levels
// (0: float, kept as it is): the sample is quantised to the depth, inverted unless it is alpha, and
// read back as float.
float ExpectedSample(float value, bool alpha, double scale) {
    // Float samples are neither clamped nor rounded, so 1.5 inverts to -0.5. Returning here also
    // keeps a zero scale out of the division below.
    if (scale == 0.0) return alpha ? value : 1.0f - value;
    // Rounding comes before inversion, and the order shows: at scale 255, 0.5 becomes 127.5,
    // rounds to 128 and inverts to 127, while inverting first would end at 128.
    const double level = std::lround(std::clamp(static_cast<double>(value), 0.0, 1.0) * scale);
    return static_cast<float>((alpha ? level : scale - level) / scale);
}

void ExpectInverted(const FloatFrame& source, const FloatFrame& rendered, double scale, const std::string& what) {
    // The sizes must match before the loop indexes both vectors. A failure here returns from this
    // helper only, not from the calling test.
    ASSERT_EQ(rendered.rgba.size(), source.rgba.size()) << what;
    int wrong = 0;
    for (size_t i = 0; i < source.rgba.size(); ++i) {
        const float expected = ExpectedSample(source.rgba[i], i % 4 == 3, scale);
        // The tolerance is well below one 16-bit step (1/65535, about 1.5e-5), so a result one
        // level off still fails. Every mismatch is counted, but only the first three are printed.
        if (std::fabs(rendered.rgba[i] - expected) > 1e-6f && ++wrong <= 3) {
            ADD_FAILURE() << what << ": sample " << i << " is " << rendered.rgba[i] << ", not " << expected;
        }
    }
    EXPECT_EQ(wrong, 0) << what;
}

// Uses EXPECT because gtest's fatal assertions need a void function. The result can therefore be
// null after a failure, and callers assert on it before use.
Instance* CreateOn(Host& host, const std::vector<FloatFrame>& frames) {
    InstanceSetup setup;
    setup.source = std::make_shared<MemoryFrameSource>(frames);
    Instance* instance = nullptr;
    const Status created = host.CreateInstance(instance, setup);
    EXPECT_TRUE(created.ok()) << created.message;
    return instance;
}

TEST(HostPixelDepth, AnEightBitOnlyBundleRendersThroughConvertedImages) {
    Host host;
    const Status loaded = host.LoadBundle(VELMORA_INVERT_BUNDLE_DIR);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    const std::vector<FloatFrame> frames = OddFrames(3, 13, 7);
    Instance* instance = CreateOn(host, frames);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->ClipProperties("Source")->GetString(kOfxImageEffectPropPixelDepth), "OfxBitDepthByte");
    EXPECT_EQ(instance->ClipProperties("Output")->GetString(kOfxImageEffectPropPixelDepth), "OfxBitDepthByte");

    MemoryFrameSink sink;
    const Status rendered = instance->Render(0, 2, sink);
    ASSERT_TRUE(rendered.ok()) << rendered.message;
    const auto out = sink.Frames();
    ASSERT_EQ(out.size(), 3u);
    // The render range includes both ends, so 0 to 2 gives three frames.
    for (int64_t frame = 0; frame <= 2; ++frame) {
        ExpectInverted(frames[static_cast<size_t>(frame)], out.at(frame), 255.0, "frame " + std::to_string(frame));
    }
    // Checked while the instance still exists, so images must have been released by the render
    // itself, not by teardown.
    EXPECT_EQ(instance->LiveImages(), 0u);
}

struct DepthCase {
    const char* name;
    std::vector<const char*> depths;
    const char* components;
    std::optional<std::string> refusal;  // the load's one line, when the plug-in is refused
    // Null in the refused rows, whose loop pass ends before it is read.
    const char* chosen;                  // otherwise the depth every image comes in
    double scale;                        // its levels; 0 for float
};

TEST(HostPixelDepth, ThePluginGetsTheDeepestDepthItTakesOrIsRefused) {
    const std::vector<DepthCase> cases = {
        {"float first",
         {"OfxBitDepthByte", "OfxBitDepthFloat"},
         "OfxImageComponentRGBA",
         std::nullopt,
         "OfxBitDepthFloat",
         0.0},
        {"16-bit over 8-bit",
         {"OfxBitDepthByte", "OfxBitDepthShort"},
         "OfxImageComponentRGBA",
         std::nullopt,
         "OfxBitDepthShort",
         65535.0},
        {"8-bit only", {"OfxBitDepthByte"}, "OfxImageComponentRGBA", std::nullopt, "OfxBitDepthByte", 255.0},
        {"half is not given",
         {"OfxBitDepthHalf"},
         "OfxImageComponentRGBA",
         "the plug-in takes none of the pixel depths this host gives (OfxBitDepthFloat, OfxBitDepthShort, "
         "OfxBitDepthByte), only OfxBitDepthHalf",
         nullptr,
         0.0},
        {"alpha only is not given",
         {"OfxBitDepthByte"},
         "OfxImageComponentAlpha",
         "the plug-in's Source clip does not take OfxImageComponentRGBA, the only components this host gives, "
         "only OfxImageComponentAlpha",
         nullptr,
         0.0},
    };
    const std::vector<FloatFrame> frames = OddFrames(1, 9, 4);
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Must precede the load, which is where the host accepts or refuses what the plug-in
        // declares.
        VelmoraInvertDeclare(c.depths.data(), static_cast<int>(c.depths.size()), c.components);
        // A new host for each case, so no load result carries over from the previous one.
        Host host;
        const Status loaded = host.LoadEntryPoints(VelmoraInvertOfxGetNumberOfPlugins, VelmoraInvertOfxGetPlugin);
        if (c.refusal) {
            EXPECT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.message, *c.refusal);
            EXPECT_FALSE(host.Loaded());
            continue;
        }
        ASSERT_TRUE(loaded.ok()) << loaded.message;
        Instance* instance = CreateOn(host, frames);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->ClipProperties("Source")->GetString(kOfxImageEffectPropPixelDepth), c.chosen);
        MemoryFrameSink sink;
        const Status rendered = instance->Render(0, 0, sink);
        ASSERT_TRUE(rendered.ok()) << rendered.message;
        ExpectInverted(frames[0], sink.Frames().at(0), c.scale, c.name);
    }
    // The last case declared alpha-only components; this declares 8-bit RGBA in their place.
    const char* byteOnly[] = {"OfxBitDepthByte"};
    VelmoraInvertDeclare(byteOnly, 1, "OfxImageComponentRGBA");
}

}  // namespace
}  // namespace velmora::host
