/*
 * Drives a live instance from the host side and compares what the plug-in sees with what the host
 * records. The plug-in half of a test sits in the created or changedParam callback, which is
 * triggered by Create(), SetInt() or PressButton(); results leave it through captured locals, the
 * effect's log or the host's own records. Writes made inside changedParam can raise further change
 * actions before they return, so the callbacks check the parameter name before acting.
 */
#include <gtest/gtest.h>

#include "tests/platform_ofx/OfxLayerFixture.h"

namespace velmora::ofxtest {
namespace {

using InstanceTest = OfxLayerTest;

TEST_F(InstanceTest, ParametersAreFetchedByNameAndKind) {
    std::vector<std::string> seen;
    // Runs during Create(), so seen is complete once that returns.
    Script().created = [&](ScriptedEffect& effect) {
        // Fetching twice yields the same object, not a second wrapper.
        EXPECT_EQ(effect.fetchDoubleParam("amount"), effect.fetchDoubleParam("amount"));
        EXPECT_EQ(effect.fetchDoubleParam("amount")->getDefault(), 0.5);
        EXPECT_TRUE(effect.paramExists("mode"));
        EXPECT_FALSE(effect.paramExists("missing"));
        EXPECT_EQ(effect.getParamType("press"), OFX::ePushButtonParam);
        EXPECT_EQ(effect.fetchChoiceParam("mode")->getNOptions(), 2);
        EXPECT_EQ(effect.fetchChoiceParam("mode")->getOption(1), "B");
        EXPECT_EQ(effect.getContext(), OFX::eContextFilter);
        try {
            // An existing parameter of another kind raises TypeRequest, whereas the missing name
            // below raises a suite exception that carries a status.
            effect.fetchIntParam("amount");
        } catch (const OFX::Exception::TypeRequest&) {
            seen.push_back("wrong kind");
        }
        try {
            effect.fetchDoubleParam("missing");
        } catch (const OFX::Exception::Suite& missing) {
            seen.push_back("missing " + std::to_string(missing.status()));
        }
        try {
            // The default description defines only "Source" and "Output".
            effect.fetchClip("Matte");
        } catch (const OFX::Exception::Suite&) {
            seen.push_back("no clip");
        }
    };
    ASSERT_TRUE(Load());
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"wrong kind", "missing " + std::to_string(kOfxStatErrUnknown), "no clip"}));
}

TEST_F(InstanceTest, WritesInsideAChangeReachTheInstanceBeforeTheyReturn) {
    Script().changedParam = [](ScriptedEffect& effect, const OFX::InstanceChangedArgs& args, const std::string& name) {
        // The write to label comes back as a nested change with reason 1. It fails this test and
        // falls through, leaving only its two log entries.
        if (name == "count" && args.reason == OFX::eChangeUserEdit) {
            effect.fetchStringParam("label")->setValue("seen " +
                                                       std::to_string(effect.fetchIntParam("count")->getValue()));
            effect.log.push_back("label is " + effect.fetchStringParam("label")->getValue());
        }
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    host_->SetCurrentTime(2.0);
    ASSERT_TRUE(instance->SetInt("count", 7).ok());
    // The order is the point: the nested pair for label is finished before setValue returns, so
    // the read that follows already gives "seen 7", and the outer "handled count" comes last.
    EXPECT_EQ(EffectOf(*instance)->log,
              (std::vector<std::string>{"changed count reason=0", "changed label reason=1", "handled label",
                                        "label is seen 7", "handled count"}));
}

TEST_F(InstanceTest, KeysAnimationAndAutoKeying) {
    struct Seen {
        unsigned keys = 0;
        bool animating = false;
        bool autoKeying = false;
        // -2 means never assigned, which keeps it apart from -1, the answer for no key found.
        int near = -2, before = -2, after = -2, beforeFirst = -2, afterLast = -2;
        double secondKey = 0.0;
    } seen;
    Script().changedParam = [&](ScriptedEffect& effect, const OFX::InstanceChangedArgs&, const std::string& name) {
        // Limits the body to the button press, so a change reported for amount cannot run it
        // again.
        if (name != "press") return;
        OFX::DoubleParam* amount = effect.fetchDoubleParam("amount");
        seen.keys = amount->getNumKeys();
        seen.animating = amount->getIsAnimating();
        seen.autoKeying = amount->getIsAutoKeying();
        seen.secondKey = amount->getKeyTime(1);
        // The keys lie at 0, 10 and 20 with indices 0, 1 and 2. Searching at exactly 10, near
        // finds that key itself, while backwards and forwards skip it and give 0 and 2.
        seen.near = amount->getKeyIndex(10.0, OFX::eKeySearchNear);
        seen.before = amount->getKeyIndex(10.0, OFX::eKeySearchBackwards);
        seen.after = amount->getKeyIndex(10.0, OFX::eKeySearchForwards);
        // Nothing lies before the first key or after the last, so both of these searches give -1.
        seen.beforeFirst = amount->getKeyIndex(0.0, OFX::eKeySearchBackwards);
        seen.afterLast = amount->getKeyIndex(20.0, OFX::eKeySearchForwards);
        // Edits come after the reads above, which expect the original keys. No key exists at 15,
        // so one is added; with the key at 0 deleted, 10, 15 and 20 remain.
        amount->setValueAtTime(15.0, 4.0);
        amount->deleteKeyAtTime(0.0);
    };
    host::HostOptions options;
    options.autoKeying = true;
    ASSERT_TRUE(Load(options));
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    for (double time : {0.0, 10.0, 20.0}) {
        // The values are 0, 1 and 2, so the 4 read back at time 15 can be told from its
        // neighbours.
        ASSERT_TRUE(instance->SetKey("amount", time, time / 10.0).ok());
    }
    ASSERT_TRUE(instance->PressButton("press").ok());
    EXPECT_EQ(seen.keys, 3u);
    EXPECT_TRUE(seen.animating);
    EXPECT_TRUE(seen.autoKeying);
    EXPECT_EQ(seen.secondKey, 10.0);
    EXPECT_EQ(seen.near, 1);
    EXPECT_EQ(seen.before, 0);
    EXPECT_EQ(seen.after, 2);
    EXPECT_EQ(seen.beforeFirst, -1);
    EXPECT_EQ(seen.afterLast, -1);
    EXPECT_EQ(instance->KeyTimes("amount"), (std::vector<double>{10.0, 15.0, 20.0}));
    EXPECT_EQ(instance->Double("amount", 15.0), std::optional<double>(4.0));
}

TEST_F(InstanceTest, EditBlocksGroupWritesAndDoNotNest) {
    std::vector<std::string> seen;
    Script().changedParam = [&](ScriptedEffect& effect, const OFX::InstanceChangedArgs&, const std::string& name) {
        if (name != "press") return;
        effect.beginEditBlock("Recall Velmora Preset");
        effect.fetchIntParam("count")->setValue(3);
        effect.fetchBooleanParam("flag")->setValue(true);
        try {
            // The refusal leaves the outer block open: the next endEditBlock still succeeds, and
            // one closed block is recorded.
            effect.beginEditBlock("Inner");
        } catch (const OFX::Exception::Suite& nested) {
            seen.push_back("nested " + std::to_string(nested.status()));
        }
        effect.endEditBlock();
        // Written after the block has ended, so its record names no block.
        effect.fetchChoiceParam("mode")->setValue(1);
        try {
            effect.endEditBlock();
        } catch (const OFX::Exception::Suite&) {
            seen.push_back("unmatched end");
        }
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    // Drops whatever was recorded earlier, because the counts below are exact.
    instance->ClearRecords();
    ASSERT_TRUE(instance->PressButton("press").ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"nested 1", "unmatched end"}));
    const std::vector<host::EditBlock> blocks = instance->EditBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].name, "Recall Velmora Preset");
    EXPECT_TRUE(blocks[0].closed);
    EXPECT_EQ(blocks[0].params, (std::vector<std::string>{"count", "flag"}));
    const std::vector<host::ParamWrite> writes = instance->ParamWrites();
    // Index 0 is the press, followed by count, flag and mode, which puts mode at index 3.
    ASSERT_EQ(writes.size(), 4u);  // the button press, then the plug-in's three writes
    EXPECT_EQ(writes[3].param, "mode");
    EXPECT_EQ(writes[3].editBlock, "");
}

TEST_F(InstanceTest, InstanceSideAttributesAndOptionsReachTheHost) {
    Script().changedParam = [](ScriptedEffect& effect, const OFX::InstanceChangedArgs&, const std::string& name) {
        if (name != "press") return;
        OFX::ChoiceParam* mode = effect.fetchChoiceParam("mode");
        // Without this, the three new options would follow "A" and "B" and make five.
        mode->resetOptions();
        for (const char* option : {"(No Preset)", "Max Quality Preview", "Mine"}) mode->appendOption(option);
        effect.fetchDoubleParam("amount")->setIsSecret(true);
        effect.fetchIntParam("count")->setEnabled(false);
        effect.fetchStringParam("label")->setLabels("Shown", "Shown", "Shown");
    };
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->PressButton("press").ok());
    // These are the instance's own properties. Changing them leaves the descriptor alone, which
    // still counts two options at the end.
    EXPECT_EQ(instance->ParamProperties("mode")->GetStrings(kOfxParamPropChoiceOption),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Mine"}));
    EXPECT_EQ(instance->ParamProperties("amount")->GetInt(kOfxParamPropSecret), 1);
    EXPECT_EQ(instance->ParamProperties("count")->GetInt(kOfxParamPropEnabled), 0);
    EXPECT_EQ(instance->ParamProperties("label")->GetString(kOfxPropLabel), "Shown");
    // The descriptor keeps what describe declared.
    EXPECT_EQ(host_->ParamDescriptorProperties("mode")->Dimension(kOfxParamPropChoiceOption), 2);
}

}  // namespace
}  // namespace velmora::ofxtest
