/*
 * Runs scripted effect callbacks through the host's actions and checks both sides of the exchange:
 * what the effect reads from its clips and images, and what the host receives as frames, messages
 * and statuses. The scripts write into locals captured by reference, which the test body checks
 * after the action has returned. Host faults and options are set before the action they should
 * affect, and a test that loads a second time creates a new instance before going on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/platform_ofx/OfxLayerFixture.h"

namespace velmora::ofxtest {
namespace {

using RenderTest = OfxLayerTest;

TEST_F(RenderTest, ImagesRunBottomUpWithinTheirBounds) {
    struct Seen {
        OfxRectI bounds{};
        int rowBytes = 0;
        int components = 0;
        OFX::BitDepthEnum depth = OFX::eBitDepthNone;
        // The floats start at -1, a value the checks below never expect, so a script that did not
        // run cannot pass.
        float bottomLeftY = -1.0f;
        float topRightX = -1.0f;
        float topRightY = -1.0f;
        bool outsideIsNull = false;
        OfxRangeD range{};
        bool connected = false;
        double aspect = 0.0;
    } seen;
    Script().render = [&](ScriptedEffect& effect, const OFX::RenderArguments& args) {
        OFX::Clip* sourceClip = effect.fetchClip("Source");
        // The caller owns a fetched image. The unique_ptr hands it back when the callback ends,
        // and the LiveImages check after the render depends on that.
        std::unique_ptr<OFX::Image> source(sourceClip->fetchImage(args.time));
        std::unique_ptr<OFX::Image> output(effect.fetchClip("Output")->fetchImage(args.time));
        // A failed ASSERT leaves only this lambda, not the test; the checks after Render then fail
        // on the start values.
        ASSERT_TRUE(source && output);
        seen.bounds = source->getBounds();
        seen.rowBytes = source->getRowBytes();
        seen.components = source->getPixelComponentCount();
        seen.depth = source->getPixelDepth();
        // The source carries x in component 0 and y in component 1. The pixel data starts at the
        // bottom-left pixel, so its y reads 0, while pixel (3, 2) at the top right reads 3 and 2.
        seen.bottomLeftY = static_cast<const float*>(source->getPixelData())[1];
        const auto* topRight = static_cast<const float*>(source->getPixelAddress(3, 2));
        seen.topRightX = topRight[0];
        seen.topRightY = topRight[1];
        // The upper bounds are exclusive: with a width of 4, x = 4 is the first column outside,
        // and y = -1 lies just below the bottom row. Both must give null and not an address beyond
        // the pixels.
        seen.outsideIsNull = source->getPixelAddress(4, 0) == nullptr && source->getPixelAddress(0, -1) == nullptr;
        seen.range = sourceClip->getFrameRange();
        seen.connected = sourceClip->isConnected();
        seen.aspect = sourceClip->getPixelAspectRatio();
        // Write the row number into every output pixel.
        for (int y = args.renderWindow.y1; y < args.renderWindow.y2; ++y) {
            for (int x = args.renderWindow.x1; x < args.renderWindow.x2; ++x) {
                static_cast<float*>(output->getPixelAddress(x, y))[0] = static_cast<float>(y);
            }
        }
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create(4, 3, 2);
    ASSERT_NE(instance, nullptr);
    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(1, 1, sink).ok());
    EXPECT_EQ(seen.bounds.x2, 4);
    EXPECT_EQ(seen.bounds.y2, 3);
    // 4 pixels of 4 components of 4 bytes each make 64 bytes, so the rows carry no padding.
    EXPECT_EQ(seen.rowBytes, 4 * 4 * 4);
    EXPECT_EQ(seen.components, 4);
    EXPECT_EQ(seen.depth, OFX::eBitDepthFloat);
    EXPECT_EQ(seen.bottomLeftY, 0.0f);
    EXPECT_EQ(seen.topRightX, 3.0f);
    EXPECT_EQ(seen.topRightY, 2.0f);
    EXPECT_TRUE(seen.outsideIsNull);
    EXPECT_EQ(seen.range.min, 0.0);
    EXPECT_EQ(seen.range.max, 1.0);
    EXPECT_TRUE(seen.connected);
    EXPECT_EQ(seen.aspect, 1.0);
    const host::FloatFrame out = sink.Frames().at(1);
    // The script wrote y into row y, so finding 2 in Row(2) shows that the sink counts its rows in
    // the same direction as the effect.
    EXPECT_EQ(out.Row(2)[0], 2.0f);
    EXPECT_EQ(instance->LiveImages(), 0u);  // the images went back to the host
}

TEST_F(RenderTest, PersistentMessagesAndProgressTakeTheirTextLiterally) {
    std::vector<std::string> seen;
    Script().render = [&](ScriptedEffect& effect, const OFX::RenderArguments&) {
        // The message suite takes a printf-style format. Text with percent signs survives only if
        // it is passed as an argument and not as the format itself.
        effect.setPersistentMessage(OFX::Message::eMessageWarning, "velmora.render", "50% done, %s and %d stay");
        effect.clearPersistentMessage();
        effect.progressStart("Loading models", "velmora.loading");
        seen.push_back(effect.progressUpdate(0.25) ? "go on" : "stop");
        seen.push_back(effect.progressUpdate(0.5) ? "go on" : "stop");
        effect.progressEnd();
        seen.push_back(effect.abort() ? "aborted" : "running");
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    // Drops what loading and creating may have recorded, so that index 0 below is the first
    // message of the render.
    host_->ClearRecords();
    // With a count of 1 the fault answers only the first progressUpdate. kOfxStatReplyNo becomes
    // false there, giving "stop", and the second update gives "go on". The lambda is called on the
    // spot because the count has to be set on a fault that already exists.
    host_->Faults().Inject("progressUpdate", [] {
        host::SuiteFault fault = host::SuiteFault::Status(kOfxStatReplyNo);
        fault.count = 1;
        return fault;
    }());
    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 0, sink).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"stop", "go on", "running"}));
    const std::vector<host::HostMessage> messages = host_->Messages();
    // Guards the indexing below: the warning, its clearing and the start of the progress are at
    // least three records.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "50% done, %s and %d stay");
    EXPECT_EQ(messages[0].type, kOfxMessageWarning);
    EXPECT_EQ(messages[1].kind, host::HostMessage::Kind::ClearPersistent);
    EXPECT_EQ(messages[2].text, "Loading models");
    EXPECT_EQ(messages[2].id, "velmora.loading");
    EXPECT_EQ(host_->SuiteThreadViolations(), 0);
}

// Covers two ways to be refused: the host lacks the suite version that has persistent messages, or
// it has the suite and the call fails. Each must arrive in the effect as an exception carrying its
// own status.
TEST_F(RenderTest, RefusedMessagesThrowTheSuiteStatus) {
    std::vector<std::string> seen;
    Script().render = [&](ScriptedEffect& effect, const OFX::RenderArguments&) {
        // The exception is caught inside the script, so Render still succeeds and the status can
        // be compared afterwards.
        try {
            effect.setPersistentMessage(OFX::Message::eMessageError, "velmora.render", "text");
        } catch (const OFX::Exception::Suite& refused) {
            seen.push_back(std::to_string(refused.status()));
        }
    };
    host::HostOptions withoutDirectMessages;
    withoutDirectMessages.messageSuiteV2 = false;
    ASSERT_TRUE(Load(withoutDirectMessages));
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 0, sink).ok());
    ASSERT_TRUE(Load());
    // The pointer from the first Load is replaced before it is used again.
    instance = Create();
    host_->Faults().Inject("setPersistentMessage", host::SuiteFault::Status(kOfxStatFailed));
    ASSERT_TRUE(instance->Render(0, 0, sink).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(kOfxStatErrMissingHostFeature),
                                              std::to_string(kOfxStatFailed)}));
}

TEST_F(RenderTest, IdentityFramesNeededAndClipPreferencesGoThroughTheSetters) {
    // Clip and time are filled in whatever the result, but count only when it is true. At 2.0 the
    // answer is Source at 2 - 1 = 1; at 0.0 the script returns false and the host gets the default
    // reply.
    Script().isIdentity = [](ScriptedEffect& effect, const OFX::IsIdentityArguments& args, OFX::Clip*& clip,
                             double& time) {
        clip = effect.fetchClip("Source");
        time = args.time - 1.0;
        return args.time >= 1.0;
    };
    Script().framesNeeded = [](ScriptedEffect& effect, const OFX::FramesNeededArguments& args,
                               OFX::FramesNeededSetter& setter) {
        setter.setFramesNeeded(*effect.fetchClip("Source"), OfxRangeD{args.time - 2.0, args.time});
        // A second range for the same clip is added to the first, neither replacing it nor merging
        // with it. At time 4 the host gets 2 to 4 and then 9 to 9.
        setter.setFramesNeeded(*effect.fetchClip("Source"), OfxRangeD{args.time + 5.0, args.time + 5.0});
    };
    Script().clipPreferences = [](ScriptedEffect& effect, OFX::ClipPreferencesSetter& setter) {
        setter.setClipComponents(*effect.fetchClip("Output"), OFX::ePixelComponentRGBA);
        setter.setOutputPremultiplication(OFX::eImagePreMultiplied);
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    const host::IdentityAnswer identity = instance->IsIdentity(2.0);
    EXPECT_EQ(identity.status, kOfxStatOK);
    EXPECT_EQ(identity.clip, "Source");
    EXPECT_EQ(identity.time, 1.0);
    EXPECT_EQ(instance->IsIdentity(0.0).status, kOfxStatReplyDefault);
    std::vector<OfxRangeD> ranges;
    EXPECT_EQ(instance->FramesNeeded(4.0, ranges), kOfxStatOK);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].min, 2.0);
    EXPECT_EQ(ranges[1].max, 9.0);
    EXPECT_EQ(instance->ClipPreferences(), kOfxStatOK);
    // The setter's choice is read back from the host's own properties of the output clip, which
    // shows that it left the plug-in.
    EXPECT_EQ(instance->ClipProperties("Output")->GetString(kOfxImageEffectPropPreMultiplication),
              kOfxImagePreMultiplied);
    // Frame 1 of the render is the identity of frame 0.
    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(1, 1, sink).ok());
    EXPECT_EQ(sink.Frames().at(1).Row(0)[2], 0.0f);
}

TEST_F(RenderTest, ColourspaceIsReadOnlyWhenTheHostHasOne) {
    std::string seen = "unset";
    Script().render = [&](ScriptedEffect& effect, const OFX::RenderArguments&) {
        // The last argument asks for no exception when the property is missing, so a host without
        // a colour space gives an empty string. Because the variable starts as "unset", the empty
        // result also proves that the script ran.
        seen = effect.fetchClip("Source")->getPropertySet().propGetString(kOfxImageClipPropColourspace, 0, false);
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 0, sink).ok());
    EXPECT_EQ(seen, "");
    host::HostOptions options;
    options.sourceColourspace = "srgb_texture";
    ASSERT_TRUE(Load(options));
    instance = Create();
    ASSERT_TRUE(instance->Render(0, 0, sink).ok());
    EXPECT_EQ(seen, "srgb_texture");
}

// Alpha is read twice per case, from the clip and from an image fetched from it, since each
// answers with its own property.
TEST_F(RenderTest, TheSourcesAlphaIsReadAsTheHostLabelsIt) {
    // The labels as a host built on the standard writes them.
    struct Case {
        const char* label;
        OFX::PreMultiplicationEnum expected;
    };
    const std::vector<Case> cases = {
        {"OfxImageAlphaUnPremultiplied", OFX::eImageUnPreMultiplied},
        {"OfxImageAlphaPremultiplied", OFX::eImagePreMultiplied},
        {"OfxImageOpaque", OFX::eImageOpaque},
    };
    OFX::PreMultiplicationEnum clipSeen = OFX::eImageOpaque;
    OFX::PreMultiplicationEnum imageSeen = OFX::eImageOpaque;
    Script().render = [&](ScriptedEffect& effect, const OFX::RenderArguments& args) {
        OFX::Clip* source = effect.fetchClip("Source");
        clipSeen = source->getPreMultiplication();
        std::unique_ptr<OFX::Image> image(source->fetchImage(args.time));
        ASSERT_TRUE(image);
        imageSeen = image->getPreMultiplication();
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    for (const Case& c : cases) {
        // The label is changed on the host's clip of the same instance, so each render must read
        // it afresh; a value cached from the case before would fail.
        instance->ClipProperties("Source")->SetString(kOfxImageEffectPropPreMultiplication, c.label);
        // Starts both results at a value other than the expected one, so a render that leaves them
        // untouched cannot pass: the opaque case starts as premultiplied, the others as opaque.
        clipSeen = imageSeen = c.expected == OFX::eImageOpaque ? OFX::eImagePreMultiplied : OFX::eImageOpaque;
        host::MemoryFrameSink sink;
        ASSERT_TRUE(instance->Render(0, 0, sink).ok());
        EXPECT_EQ(clipSeen, c.expected) << c.label;
        EXPECT_EQ(imageSeen, c.expected) << c.label;
    }
}

TEST_F(RenderTest, CallsFromThreadsOutsideAnActionAreCounted) {
    Script().render = [](ScriptedEffect& effect, const OFX::RenderArguments& args) {
        // The worker is joined before the callback returns, so its calls happen while the render
        // is in progress but on a thread that is not running the action. Deleting the image is a
        // suite call as well, hence two violations.
        std::thread worker([&] { delete effect.fetchClip("Source")->fetchImage(args.time); });
        worker.join();
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    host::MemoryFrameSink sink;
    // Calls from the wrong thread are counted but do not make the render fail.
    ASSERT_TRUE(instance->Render(0, 0, sink).ok());
    EXPECT_EQ(host_->SuiteThreadViolations(), 2);  // the fetch and the release
}

}  // namespace
}  // namespace velmora::ofxtest
