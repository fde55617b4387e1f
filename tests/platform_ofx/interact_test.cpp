/*
 * Drives an effect's overlay from the host side: DrawOverlay reaches a scripted draw callback,
 * which paints into the sink that is current for that call, and the callback's boolean result
 * decides the status the host gets back. Redraw requests travel the other way, from a button press
 * in the effect to a counter on the host instance.
 */
#include <gtest/gtest.h>

#include "platform/ui/OverlaySink.h"
#include "tests/platform_ofx/OfxLayerFixture.h"

namespace velmora::ofxtest {
namespace {

using InteractTest = OfxLayerTest;

TEST_F(InteractTest, OverlayIsBoundToItsEffectAndDrawsIntoTheCurrentSink) {
    OFX::ImageEffect* bound = nullptr;
    OfxPointD pixelScale{};
    double time = -1.0;
    Script().draw = [&](const OFX::DrawArgs& args, OFX::ImageEffect* effect) {
        bound = effect;
        pixelScale = args.pixelScale;
        time = args.time;
        platform::OverlayDrawingSink* sink = platform::CurrentOverlaySink();
        // The lambda returns bool, so a gtest ASSERT cannot be used here; a missing sink shows up
        // as a status other than kOfxStatOK.
        if (sink == nullptr) return false;
        sink->BeginQuads();
        platform::DrawTextSpans(*sink, {{0, 0, 3, 0.5f}}, Point2d{1.0, 1.0},
                                Point2d{args.pixelScale.x, args.pixelScale.y}, 1.0f, 1.0f, 1.0f);
        sink->EndQuads();
        return true;
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    platform::RecordingOverlaySink sink;
    EXPECT_EQ(instance->DrawOverlay(2.0, OfxPointD{2.0, 3.0}, sink), kOfxStatOK);
    EXPECT_EQ(bound, EffectOf(*instance));
    EXPECT_EQ(pixelScale.y, 3.0);
    EXPECT_EQ(time, 2.0);
    ASSERT_EQ(sink.Batches().size(), 1u);
    // The right edge is origin plus span end times pixel scale: 1 + (0 + 3) * 2 = 7.
    EXPECT_DOUBLE_EQ(sink.Batches()[0][0].corners[1].x, 7.0);
    EXPECT_EQ(platform::CurrentOverlaySink(), nullptr);  // only current during the draw

    // Replacing the script takes effect on the living instance. Returning false means nothing was
    // drawn, which is a default reply and not an error.
    Script().draw = [](const OFX::DrawArgs&, OFX::ImageEffect*) { return false; };
    EXPECT_EQ(instance->DrawOverlay(2.0, OfxPointD{1.0, 1.0}, sink), kOfxStatReplyDefault);
}

TEST_F(InteractTest, RedrawOverlaysReachesEveryOverlayOfTheEffect) {
    Script().draw = [](const OFX::DrawArgs&, OFX::ImageEffect*) { return false; };
    Script().changedParam = [](ScriptedEffect& effect, const OFX::InstanceChangedArgs&, const std::string& name) {
        if (name == "press") effect.redrawOverlays();
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->PressButton("press").ok());  // no overlay yet: nothing to redraw
    platform::RecordingOverlaySink sink;
    instance->DrawOverlay(0.0, OfxPointD{1.0, 1.0}, sink);
    ASSERT_TRUE(instance->PressButton("press").ok());
    ASSERT_TRUE(instance->PressButton("press").ok());
    // Three presses but two requests, because the first press came before any overlay was drawn.
    EXPECT_EQ(instance->OverlayRedrawRequests(), 2);
    host_->Faults().Inject("interactRedraw", host::SuiteFault::Status(kOfxStatFailed));
    EXPECT_FALSE(instance->PressButton("press").ok());  // the failure reaches the caller as a suite error
}

}  // namespace
}  // namespace velmora::ofxtest
