/*
 * Checks what the describe actions leave behind in the host: which property a setter writes, in
 * what order and with which value, and how a refusal comes back as an exception. The tests that
 * script a describe callback assign it before Load(), which runs it, and afterwards read the
 * recorded calls or the effect descriptor's properties. Where exceptions matter, the callback
 * catches them and notes them in a local vector that the test compares once loading is done.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform_ofx/OfxLayerFixture.h"

namespace velmora::ofxtest {
namespace {

using host::DescriptorCall;
using DescriptorTest = OfxLayerTest;

// The calls recorded after the definition of the named parameter, up to the next definition.
std::vector<DescriptorCall> CallsOf(const std::vector<DescriptorCall>& calls, const std::string& param) {
    // One pass with a flag: a definition with the wanted name switches copying on, and a
    // definition of anything else switches it off. The definition itself is copied too, so element
    // 0 is the define call and element 1 the first setter's write. An unknown name gives an empty
    // list.
    std::vector<DescriptorCall> out;
    bool inside = false;
    for (const DescriptorCall& call : calls) {
        if (call.call == "paramDefine" || call.call == "clipDefine") {
            // Only definitions are tested against the name. Other calls are copied whatever their
            // id, so a write to a page made during a parameter's run is included in that run.
            inside = call.id == param;
        }
        if (inside) out.push_back(call);
    }
    return out;
}

TEST_F(DescriptorTest, EverySetterWritesItsStandardProperty) {
    Script().describeInContext = [](OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum) {
        OFX::ClipDescriptor* source = descriptor.defineClip("Source");
        // Repeated calls append: RGB is recorded at index 0 and RGBA at index 1.
        source->addSupportedComponent(OFX::ePixelComponentRGB);
        source->addSupportedComponent(OFX::ePixelComponentRGBA);
        source->setTemporalClipAccess(true);
        // A false argument is still written, and shows up as "0" in the expected list.
        source->setIsMask(false);
        descriptor.defineClip("Output")->addSupportedComponent(OFX::ePixelComponentRGBA);
        OFX::PageParamDescriptor* page = descriptor.definePageParam("Controls");
        OFX::GroupParamDescriptor* group = descriptor.defineGroupParam("group_Face");
        group->setLabels("Face", "Face", "Face");
        group->setOpen(false);
        OFX::DoubleParamDescriptor* crop = descriptor.defineDoubleParam("crop");
        crop->setLabels("Crop", "Crop", "Crop");
        crop->setHint("How much");
        crop->setScriptName("crop");
        crop->setDefault(0.25);
        crop->setRange(0.0, 1.0);
        crop->setDisplayRange(0.0, 0.5);
        crop->setIncrement(0.01);
        crop->setDoubleType(OFX::eDoubleTypeScale);
        crop->setAnimates(true);
        // The group is recorded by its name, "group_Face".
        crop->setParent(*group);
        // Has to stay ahead of the next definition. The write belongs to the page "Controls", but
        // CallsOf counts it as the last entry of the run for crop.
        page->addChild(*crop);
        OFX::ChoiceParamDescriptor* policy = descriptor.defineChoiceParam("policy");
        policy->appendOption("Adaptive");
        policy->appendOption("Manual");
        // The default is an option index, so 1 selects "Manual".
        policy->setDefault(1);
        policy->setAnimates(false);
        policy->setIsPersistant(false);
        policy->setEvaluateOnChange(false);
        policy->setCanUndo(false);
        OFX::StringParamDescriptor* status = descriptor.defineStringParam("status");
        status->setStringType(OFX::eStringTypeLabel);
        status->setDefault("Certification required - Velmora is bypassed.");
        status->setEnabled(false);
        OFX::StringParamDescriptor* pack = descriptor.defineStringParam("pack");
        pack->setStringType(OFX::eStringTypeFilePath);
        pack->setFilePathExists(true);
        pack->setIsSecret(true);
        OFX::IntParamDescriptor* epoch = descriptor.defineIntParam("epoch");
        // The upper bound is the largest 32-bit signed integer, which shows that the value reaches
        // the host undiminished.
        epoch->setRange(0, 2147483647);
        epoch->setDisplayRange(0, 1);
        OFX::BooleanParamDescriptor* check = descriptor.defineBooleanParam("check");
        check->setDefault(true);
        descriptor.definePushButtonParam("yes")->setIsSecret(true);
        // Comes last on purpose: it writes to the effect and not to a parameter, so its record has
        // an empty id and is looked up as the final call.
        descriptor.addClipPreferencesSlaveParam(*policy);
    };
    ASSERT_TRUE(Load());
    const std::vector<DescriptorCall>& calls = host_->DescriptorCalls();
    // The record keeps values as text, with true as "1" and false as "0". The last field is the
    // index within the property, which is above 0 only for later entries of a list.
    EXPECT_EQ(CallsOf(calls, "Source"),
              (std::vector<DescriptorCall>{
                  {"clipDefine", "Source", "", 0},
                  {kOfxImageEffectPropSupportedComponents, "Source", kOfxImageComponentRGB, 0},
                  {kOfxImageEffectPropSupportedComponents, "Source", kOfxImageComponentRGBA, 1},
                  {kOfxImageEffectPropTemporalClipAccess, "Source", "1", 0},
                  {kOfxImageClipPropIsMask, "Source", "0", 0},
              }));
    // One setter can cause several writes: setLabels gives the label, short label and long label,
    // and setRange gives the minimum and then the maximum. The comparison covers the order as
    // well, so moving a setter in the callback means moving its rows here.
    EXPECT_EQ(CallsOf(calls, "crop"), (std::vector<DescriptorCall>{
                                          {"paramDefine", "crop", kOfxParamTypeDouble, 0},
                                          {kOfxPropLabel, "crop", "Crop", 0},
                                          {kOfxPropShortLabel, "crop", "Crop", 0},
                                          {kOfxPropLongLabel, "crop", "Crop", 0},
                                          {kOfxParamPropHint, "crop", "How much", 0},
                                          {kOfxParamPropScriptName, "crop", "crop", 0},
                                          {kOfxParamPropDefault, "crop", "0.25", 0},
                                          {kOfxParamPropMin, "crop", "0", 0},
                                          {kOfxParamPropMax, "crop", "1", 0},
                                          {kOfxParamPropDisplayMin, "crop", "0", 0},
                                          {kOfxParamPropDisplayMax, "crop", "0.5", 0},
                                          {kOfxParamPropIncrement, "crop", "0.01", 0},
                                          {kOfxParamPropDoubleType, "crop", kOfxParamDoubleTypeScale, 0},
                                          {kOfxParamPropAnimates, "crop", "1", 0},
                                          {kOfxParamPropParent, "crop", "group_Face", 0},
                                          {kOfxParamPropPageChild, "Controls", "crop", 0},
                                      }));
    EXPECT_EQ(CallsOf(calls, "policy"), (std::vector<DescriptorCall>{
                                            {"paramDefine", "policy", kOfxParamTypeChoice, 0},
                                            {kOfxParamPropChoiceOption, "policy", "Adaptive", 0},
                                            {kOfxParamPropChoiceOption, "policy", "Manual", 1},
                                            {kOfxParamPropDefault, "policy", "1", 0},
                                            {kOfxParamPropAnimates, "policy", "0", 0},
                                            {kOfxParamPropPersistant, "policy", "0", 0},
                                            {kOfxParamPropEvaluateOnChange, "policy", "0", 0},
                                            {kOfxParamPropCanUndo, "policy", "0", 0},
                                        }));
    // Index 1 skips the define call and reads the write of setStringType, the first setter used on
    // the parameter.
    EXPECT_EQ(CallsOf(calls, "status")[1],
              (DescriptorCall{kOfxParamPropStringMode, "status", kOfxParamStringIsLabel, 0}));
    // Index 2 is the second setter's write, after the define call and the string mode.
    EXPECT_EQ(CallsOf(calls, "pack")[2], (DescriptorCall{kOfxParamPropStringFilePathExists, "pack", "1", 0}));
    // setRange writes the minimum at index 1 and the maximum at index 2; the display range follows
    // later and does not disturb this.
    EXPECT_EQ(CallsOf(calls, "epoch")[2], (DescriptorCall{kOfxParamPropMax, "epoch", "2147483647", 0}));
    // The run ends where crop is defined, so its last entry is the write of setOpen, after the
    // three labels.
    EXPECT_EQ(CallsOf(calls, "group_Face").back(), (DescriptorCall{kOfxParamPropGroupOpen, "group_Face", "0", 0}));
    EXPECT_EQ(CallsOf(calls, "yes")[1], (DescriptorCall{kOfxParamPropSecret, "yes", "1", 0}));
    EXPECT_EQ(calls.back(), (DescriptorCall{kOfxImageEffectPropClipPreferencesSlaveParam, "", "policy", 0}));
}

TEST_F(DescriptorTest, KindsTheHostRefusesAndRedefinitions) {
    std::vector<std::string> seen;
    Script().describeInContext = [&](OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum context) {
        DefaultDescribeInContext(descriptor, context);
        // The defaults have already defined this parameter as a double. Asking again with the same
        // kind returns the existing descriptor, so both calls give one pointer.
        EXPECT_EQ(descriptor.defineDoubleParam("amount"), descriptor.defineDoubleParam("amount"));
        try {
            // The same name with another kind is refused with an exception instead of replacing
            // the first definition.
            descriptor.defineIntParam("amount");
        } catch (const OFX::Exception::TypeRequest&) {
            seen.push_back("type request");
        }
        try {
            // Push buttons do not animate on this host.
            descriptor.definePushButtonParam("press")->getPropertySet().propSetInt(kOfxParamPropAnimates, 1);
        } catch (const OFX::Exception::PropertyUnknownToHost& unknown) {
            seen.push_back(unknown.what());
        }
        try {
            // The host knows this property but not with a string value for a boolean, so the
            // exception differs from the one for an unknown property.
            descriptor.defineBooleanParam("flag")->getPropertySet().propSetString(kOfxParamPropDefault, "yes");
        } catch (const OFX::Exception::PropertyValueIllegalToHost& illegal) {
            seen.push_back(std::string("illegal ") + illegal.what());
        }
    };
    ASSERT_TRUE(Load());
    // Both property exceptions carry the property's name in what(). Three entries in this order
    // also show that a refusal does not prevent the calls after it.
    EXPECT_EQ(seen, (std::vector<std::string>{"type request", kOfxParamPropAnimates,
                                              std::string("illegal ") + kOfxParamPropDefault}));
}

TEST_F(DescriptorTest, GuardedPropertiesUnknownToTheHostAreSkipped) {
    std::vector<std::string> skipped;
    Script().describe = [&](OFX::ImageEffectDescriptor& descriptor) {
        DefaultDescribe(descriptor);
        // The calls are kept as separate functions so that each gets its own try block. With a
        // single block around them, the Metal refusal would also skip the colour management write
        // that is checked below.
        const std::function<void()> calls[] = {
            [&] { descriptor.setSupportsOpenCLBuffersRender(false); },
            [&] { descriptor.setSupportsMetalRender(false); },
            [&] {
                descriptor.getPropertySet().propSetString(kOfxImageEffectPropColourManagementStyle,
                                                          kOfxImageEffectColourManagementFull);
            },
        };
        for (const auto& call : calls) {
            try {
                call();
            } catch (const OFX::Exception::PropertyUnknownToHost& unknown) {
                skipped.push_back(unknown.what());
            }
        }
    };
    host::HostOptions options;
    // Only the Metal property is made unknown, so exactly one of the three calls ends up in
    // skipped.
    options.unknownEffectProperties = {kOfxImageEffectPropMetalRenderSupported};
    ASSERT_TRUE(Load(options));
    EXPECT_EQ(skipped, (std::vector<std::string>{kOfxImageEffectPropMetalRenderSupported}));
    EXPECT_EQ(host_->EffectDescriptorProperties()->GetString(kOfxImageEffectPropColourManagementStyle),
              kOfxImageEffectColourManagementFull);
    // The setter turned false into the string "false", not into an integer.
    EXPECT_EQ(host_->EffectDescriptorProperties()->GetString(kOfxImageEffectPropOpenCLRenderSupported), "false");
}

TEST_F(DescriptorTest, OverlayEntryIsOfferedOnlyToHostsWithOverlays) {
    for (bool overlays : {true, false}) {
        host::HostOptions options;
        options.supportsOverlays = overlays;
        // Loading again replaces the host, so the second pass describes the plug-in afresh and
        // inherits no properties from the first.
        ASSERT_TRUE(Load(options));
        const void* entry = host_->EffectDescriptorProperties()->GetPointer(kOfxImageEffectPluginPropOverlayInteractV1);
        // The default description sets an overlay in both passes, so a null entry in the second
        // comes from the host option alone.
        EXPECT_EQ(entry != nullptr, overlays);
        EXPECT_EQ(host_->EffectDescriptorProperties()->GetPointer(kOfxImageEffectPluginPropOverlayInteractV2), nullptr);
    }
}

}  // namespace
}  // namespace velmora::ofxtest
