#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "host/FrameFilesInternal.h"
#include "host/HostCommandInternal.h"
#include "host/ParameterListingInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

struct CommandResult {
    int code = 0;
    std::string out;
    std::string err;
};

CommandResult RunCommand(const std::vector<std::string>& arguments) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    CommandResult result;
    result.code = RunHostCommand(arguments, in, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// The bundle sets every standard descriptor property of each of its parameters and fails to be
// described if any is missing, has another default or does not keep what it set.
TEST(ParamPropsPlugin, IsDescribedAndListedWithWhatItSetOnEveryParameter) {
    const CommandResult listed = RunCommand({"--bundle", VELMORA_PARAM_PROPS_BUNDLE_DIR, "--list-parameters"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // What the plug-in declares: every label "A label", all secret and disabled, the value
    // parameters static and in "group", the page holding gain and count.
    EXPECT_EQ(listed.out,
              "Parameter Properties (com.orrenby.test.ParamProps 1.0): 6 parameters; change one with --set "
              "NAME=VALUE\n"
              "page page  \"A label\"\n"
              "  group group  \"A label\"\n"
              "    gain  \"A label\"  double  default 0.5  range -2 .. 2  display 0 .. 1  static  secret  disabled\n"
              "    count  \"A label\"  integer  default 3  range -5 .. 9  display 0 .. 5  static  secret  disabled\n"
              "not on a page\n"
              "  group group  \"A label\"\n"
              "    flag  \"A label\"  boolean  default true  static  secret  disabled\n"
              "    level  \"A label\"  choice  default 1 (Middle)  options 0 Low, 1 Middle, 2 High  static  secret  "
              "disabled\n"
              "    note  \"A label\"  string  default \"some text\"  static  secret  disabled\n"
              "  press  \"A label\"  push button  secret  disabled\n");
}

TEST(ParamPropsPlugin, RendersThroughTheCommandLineWithTheDefaultItDeclared) {
    const std::string folder = testing::MakeScratchFolder();
    ASSERT_FALSE(folder.empty());
    const CommandResult generated =
        RunCommand({"--generate-test-clip", folder + "/in/f_%02d.png", "--frames", "0:1", "--size", "16x12"});
    ASSERT_EQ(generated.code, 0) << generated.err;
    const CommandResult rendered = RunCommand({"--bundle", VELMORA_PARAM_PROPS_BUNDLE_DIR, "--input",
                                               folder + "/in/f_%02d.png", "--output", folder + "/out/f_%02d.png"});
    ASSERT_EQ(rendered.code, 0) << rendered.err;
    for (int frame = 0; frame <= 1; ++frame) {
        FloatFrame in;
        FloatFrame out;
        ASSERT_TRUE(ReadImageFile(FramePath(folder + "/in/f_%02d.png", frame), in).ok());
        ASSERT_TRUE(ReadImageFile(FramePath(folder + "/out/f_%02d.png", frame), out).ok());
        ASSERT_EQ(out.rgba.size(), in.rgba.size());
        // gain 0.5 on colour, alpha kept; within the rounding of 8-bit files.
        for (size_t i = 0; i < in.rgba.size(); ++i) {
            const float expected = i % 4 == 3 ? in.rgba[i] : in.rgba[i] * 0.5f;
            ASSERT_NEAR(out.rgba[i], expected, 0.5 / 255.0 + 1e-6) << "frame " << frame << " component " << i;
        }
    }
}

TEST(ParamPropsPlugin, TheListingOfAnotherBundleHoldsEveryParameterItDeclares) {
    Host host;
    ASSERT_TRUE(host.LoadBundle(testing::PassThroughBundle()).ok());
    const std::string listing = ParameterListing(host);
    const std::vector<std::string> declared = host.DeclaredParams();
    ASSERT_FALSE(declared.empty());
    for (const std::string& name : declared) {
        const std::string type = host.ParamDescriptorProperties(name)->GetString(kOfxParamPropType);
        const std::string start = type == kOfxParamTypeGroup ? "group " : type == kOfxParamTypePage ? "page " : "";
        // Each on a line of its own: indented, then its name (after "group " or "page ").
        const std::string entry = start + name + "  \"";
        EXPECT_TRUE(listing.find(" " + entry) != std::string::npos || listing.find("\n" + entry) != std::string::npos)
            << name << " in\n"
            << listing;
    }
}

TEST(ParamPropsPlugin, ListingNeedsABundleAndFailsOnOneThatCannotBeLoaded) {
    const CommandResult noBundle = RunCommand({"--list-parameters"});
    EXPECT_EQ(noBundle.code, 2);
    EXPECT_NE(noBundle.err.find("--list-parameters needs --bundle"), std::string::npos) << noBundle.err;
    const CommandResult missing = RunCommand({"--bundle", "/nonexistent/X.ofx.bundle", "--list-parameters"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.empty()) << missing.out;
    const CommandResult help = RunCommand({"--help"});
    EXPECT_NE(help.out.find("--list-parameters"), std::string::npos);
}

}  // namespace
}  // namespace velmora::host
