/*
 * Renders short in-memory clips through the pass-through bundle and checks the pixels, the
 * recorded actions, the posted messages and the error texts. Each test calls Load, which builds
 * the host, and then Create, which needs that host and returns an instance fed by a
 * MemoryFrameSource. Parameters are set on the instance before Render, and the sink collects
 * output by frame number. Frame numbers follow the source's first frame, so a test has to subtract
 * it to find the matching input frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "host/internal/Host.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

using testing::MemorySinkWithThreads;
using testing::OddFrames;
using testing::PassThroughBundle;

class HostRenderTest : public ::testing::Test {
protected:
    // ASSERT_TRUE leaves only this helper, not the test that called it; a failed load is reported,
    // but the test body goes on.
    void Load(HostOptions options = {}) {
        host_ = std::make_unique<Host>(options);
        ASSERT_TRUE(host_->LoadBundle(PassThroughBundle()).ok());
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. The caller therefore
    // checks the pointer for null itself. With the default first of 10, a clip of six frames
    // covers 10 to 15.
    Instance* Create(std::vector<FloatFrame> frames, int64_t first = 10) {
        InstanceSetup setup;
        setup.source = std::make_shared<MemoryFrameSource>(std::move(frames), first);
        Instance* instance = nullptr;
        Status created = host_->CreateInstance(instance, setup);
        EXPECT_TRUE(created.ok()) << created.message;
        return instance;
    }
    std::unique_ptr<Host> host_;
};

TEST_F(HostRenderTest, MultiFrameClipPassesThroughBitExactlyOnRenderThreads) {
    HostOptions options;
    options.renderThreads = 3;
    Load(options);
    // Create takes its frames by value, so this vector stays intact for the comparison below.
    const std::vector<FloatFrame> frames = OddFrames(6, 17, 9);
    Instance* instance = Create(frames);
    ASSERT_NE(instance, nullptr);
    MemorySinkWithThreads sink;
    ASSERT_TRUE(instance->Render(10, 15, sink).ok());
    const auto rendered = sink.Frames();
    ASSERT_EQ(rendered.size(), 6u);
    for (int64_t frame = 10; frame <= 15; ++frame) {
        ASSERT_EQ(rendered.count(frame), 1u);
        // Undoes the offset of the source: frame 12 is compared with frames[2]. The comparison is
        // exact, with no tolerance for rounding.
        EXPECT_EQ(rendered.at(frame).rgba, frames[static_cast<size_t>(frame - 10)].rgba) << "frame " << frame;
        EXPECT_EQ(rendered.at(frame).fileDepth, 32);
    }
    // Frames were rendered away from the main thread and every OFX call stayed on a render thread.
    EXPECT_FALSE(sink.WroteOnMainThread());
    EXPECT_EQ(host_->SuiteThreadViolations(), 0);
    EXPECT_EQ(instance->LiveImages(), 0u);
    const auto actions = host_->Actions();
    // Counts only renders that succeeded. Six for six frames means that no frame was skipped,
    // taken as an identity or rendered twice.
    const auto renders = std::count_if(actions.begin(), actions.end(), [](const ActionRecord& record) {
        return record.action == kOfxImageEffectActionRender && record.status == kOfxStatOK;
    });
    EXPECT_EQ(renders, 6);
}

TEST_F(HostRenderTest, KeyedGainIsSampledAtEachFrame) {
    Load();
    std::vector<FloatFrame> frames = OddFrames(5, 4, 3);
    Instance* instance = Create(frames, 0);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->SetKey("gain", 0.0, 1.0).ok());
    ASSERT_TRUE(instance->SetKey("gain", 4.0, 3.0).ok());
    EXPECT_EQ(instance->ParamProperties("gain")->GetInt(kOfxParamPropIsAnimating), 1);
    MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 4, sink).ok());
    const auto rendered = sink.Frames();
    ASSERT_EQ(rendered.size(), frames.size());
    // Linear between the keys: 1 at frame 0, 3 at frame 4, so 1 + f / 2 at frame f, a gain float
    // holds exactly. Alpha is never scaled.
    for (int64_t frame = 0; frame <= 4; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const float gain = 1.0f + static_cast<float>(frame) / 2.0f;
        ASSERT_EQ(rendered.count(frame), 1u);
        const FloatFrame& out = rendered.at(frame);
        const FloatFrame& in = frames[static_cast<size_t>(frame)];
        ASSERT_EQ(out.rgba.size(), in.rgba.size());
        for (size_t i = 0; i < in.rgba.size(); ++i) {
            // Samples are interleaved RGBA, so every fourth one, at index 3, 7 and so on, is
            // alpha. At frame 1 the gain is 1.5 and a colour sample of 0.5 must come out as 0.75.
            const float expected = i % 4 == 3 ? in.rgba[i] : in.rgba[i] * gain;
            ASSERT_EQ(out.rgba[i], expected) << "sample " << i;
        }
    }
}

TEST_F(HostRenderTest, IdentityFramesAreCopiedWithoutRenderCalls) {
    Load();
    const std::vector<FloatFrame> frames = OddFrames(3, 5, 5);
    Instance* instance = Create(frames, 0);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->SetBool("identity", true).ok());
    // A gain of 4 would change the colours if the plug-in did render, so unchanged pixels show
    // that the frame was copied.
    ASSERT_TRUE(instance->SetDouble("gain", 4.0).ok());
    // Drops what was recorded while loading and creating, so the loop below sees only the actions
    // of this render.
    host_->ClearRecords();
    MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 2, sink).ok());
    EXPECT_EQ(sink.Frames()[1].rgba, frames[1].rgba);
    for (const ActionRecord& record : host_->Actions()) {
        EXPECT_NE(record.action, kOfxImageEffectActionRender);
    }
    // An identity answer names a clip and a time to copy from; here it is the source at the very
    // time that was asked.
    const IdentityAnswer answer = instance->IsIdentity(2.0);
    EXPECT_EQ(answer.status, kOfxStatOK);
    EXPECT_EQ(answer.clip, "Source");
    EXPECT_EQ(answer.time, 2.0);
}

TEST_F(HostRenderTest, FailedFrameStopsTheRenderAndNamesTheFrame) {
    Load();
    Instance* instance = Create(OddFrames(4, 3, 3), 0);
    ASSERT_NE(instance, nullptr);
    // Makes the plug-in refuse frame 2 of 0 to 3, which leaves frame 3 to show whether the render
    // stopped.
    ASSERT_TRUE(instance->SetInt("fail_frame", 2).ok());
    MemoryFrameSink sink;
    const Status rendered = instance->Render(0, 3, sink, RenderSettings{false, true, false, 1});
    EXPECT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.message, "render of frame 2 failed with kOfxStatFailed");
    EXPECT_EQ(sink.Frames().count(3), 0u);
    bool posted = false;
    for (const HostMessage& message : host_->Messages()) {
        // The refusal may stand anywhere among the messages, so one full match of kind, type, id
        // and text is enough. This text comes from the plug-in, whereas the status message above
        // is the host's own.
        posted = posted || (message.kind == HostMessage::Kind::Persistent && message.type == kOfxMessageError &&
                            message.id == "velmora.test" && message.text == "frame 2 refused");
    }
    EXPECT_TRUE(posted);
}

TEST_F(HostRenderTest, FramesNeededAndRangeChecks) {
    Load();
    Instance* instance = Create(OddFrames(3, 2, 2), 5);
    ASSERT_NE(instance, nullptr);
    std::vector<OfxRangeD> ranges;
    EXPECT_EQ(instance->FramesNeeded(6.0, ranges), kOfxStatOK);
    // A plug-in that needs just the current frame gives one range whose ends are equal, here 6 to
    // 6.
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].min, 6.0);
    EXPECT_EQ(ranges[0].max, 6.0);
    MemoryFrameSink sink;
    // Three frames starting at 5 end at 7. Frame 4 lies before the clip, so the whole request is
    // refused although frames 5 and 6 exist.
    EXPECT_EQ(instance->Render(4, 6, sink).message, "frames 4 to 6 are outside the source clip (5 to 7)");
    const std::vector<double> range = instance->ClipProperties("Source")->GetDoubles(kOfxImageEffectPropFrameRange);
    EXPECT_EQ(range, (std::vector<double>{5.0, 7.0}));
}

}  // namespace
}  // namespace velmora::host
