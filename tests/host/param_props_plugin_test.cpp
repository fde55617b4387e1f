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

TEST(ParamPropsPlugin, TheListingOfAnotherBundleShowsWhatItDeclaresOfEveryParameter) {
    Host host;
    ASSERT_TRUE(host.LoadBundle(testing::PassThroughBundle()).ok());
    // What the pass-through plug-in declares through the support library. Where it sets nothing the
    // standard's defaults hold: the label is the name, a string defaults to "", a boolean to false,
    // an integer's ranges span every int, and only the double keeps animating.
    EXPECT_EQ(ParameterListing(host),
              "Velmora Pass-Through (com.orrenby.VelmoraPassThrough 1.0): 5 parameters; change one with --set "
              "NAME=VALUE\n"
              "page Controls  \"Controls\"\n"
              "  gain  \"Gain\"  double  default 1  range 0 .. 10  display 0 .. 2  animates\n"
              "  identity  \"Identity\"  boolean  default false  static\n"
              "  announce  \"Announce\"  push button\n"
              "not on a page\n"
              "  note  \"note\"  string  default \"\"  static  secret\n"
              "  fail_frame  \"fail_frame\"  integer  default -1  range -inf .. inf  display -inf .. inf  static  "
              "secret\n");
}

TEST(ParamPropsPlugin, ListingNeedsABundleAndFailsOnOneThatCannotBeLoaded) {
    const CommandResult noBundle = RunCommand({"--list-parameters"});
    EXPECT_EQ(noBundle.code, 2);
    EXPECT_TRUE(noBundle.out.empty()) << noBundle.out;
    EXPECT_EQ(noBundle.err, "velmora-host: --list-parameters needs --bundle (see --help)\n");
    const CommandResult missing = RunCommand({"--bundle", "/nonexistent/X.ofx.bundle", "--list-parameters"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.empty()) << missing.out;
    EXPECT_EQ(missing.err, "velmora-host: plug-in bundle not found: /nonexistent/X.ofx.bundle\n");
    // The help shows the form of the command and what the option does, each on a line of its own.
    const CommandResult help = RunCommand({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("\n       velmora-host --bundle BUNDLE --list-parameters\n"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("\n  --list-parameters         describe the plug-in and print the parameters it offers, "
                            "then stop\n"),
              std::string::npos)
        << help.out;
}

}  // namespace
}  // namespace velmora::host
