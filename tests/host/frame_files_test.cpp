#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "host/FrameFilesInternal.h"
#include "host/ProjectFileInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

TEST(FramePatternTest, FramePathsFollowThePattern) {
    struct Case {
        const char* pattern;
        int64_t frame;
        const char* path;
    };
    const Case cases[] = {
        {"in/frame_%04d.png", 7, "in/frame_0007.png"},
        {"in/frame_%04d.png", 12345, "in/frame_12345.png"},
        {"f%d.tif", -3, "f-3.tif"},
        {"f%4d.tif", 42, "f  42.tif"},
        {"100%%_%02d.png", 5, "100%_05.png"},
        {"still.png", 9, "still.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FramePath(c.pattern, c.frame), c.path) << c.pattern;
    }
    for (const char* bad : {"a%s.png", "a%d%d.png", "a%.png", "a%0x.png", ""}) {
        EXPECT_FALSE(CheckFramePattern(bad).ok()) << bad;
    }
    EXPECT_TRUE(PatternHasFrameNumber("x%03d.png"));
    EXPECT_FALSE(PatternHasFrameNumber("x100%%.png"));
}

TEST(FramePatternTest, FrameRangeCountsOnlyNamesThePatternMakes) {
    const std::string folder = testing::MakeScratchFolder();
    for (const char* name : {"shot_0002.png", "shot_0009.png", "shot_12.png", "shot_0005.jpg", "other_0001.png"}) {
        std::ofstream(folder + "/" + name) << "x";
    }
    int64_t first = 0;
    int64_t last = 0;
    ASSERT_TRUE(FindFrameRange(folder + "/shot_%04d.png", first, last).ok());
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 9);
    EXPECT_EQ(FindFrameRange(folder + "/none_%04d.png", first, last).message,
              "no frame files match " + folder + "/none_%04d.png");
}

FloatFrame Frame(int width, int height, int depth, int channels, float step) {
    FloatFrame frame;
    frame.width = width;
    frame.height = height;
    frame.fileDepth = depth;
    frame.fileChannels = channels;
    frame.rgba.resize(static_cast<size_t>(width) * height * 4);
    const float levels = depth == 8 ? 255.0f : 65535.0f;
    for (size_t i = 0; i < frame.rgba.size(); ++i) {
        const float value = std::fmod(static_cast<float>(i) * step, 1.0f);
        frame.rgba[i] = depth == 32 ? value : std::round(value * levels) / levels;
        if (channels != 4 && i % 4 == 3) frame.rgba[i] = 1.0f;
    }
    return frame;
}

TEST(ImageFileTest, FilesReadBackAsTheyWereWritten) {
    const std::string folder = testing::MakeScratchFolder();
    struct Case {
        const char* name;
        int depth;
        int channels;
    };
    const Case cases[] = {
        {"rgb8.png", 8, 3}, {"rgba8.png", 8, 4}, {"rgba16.png", 16, 4}, {"rgb16.tif", 16, 3}, {"rgba32.tif", 32, 4}};
    for (const Case& c : cases) {
        const FloatFrame written = Frame(7, 5, c.depth, c.channels, 0.0371f);
        const std::string path = folder + "/" + c.name;
        ASSERT_TRUE(WriteImageFile(path, written).ok()) << c.name;
        FloatFrame read;
        ASSERT_TRUE(ReadImageFile(path, read).ok()) << c.name;
        EXPECT_EQ(read.rgba, written.rgba) << c.name;
        EXPECT_EQ(read.fileDepth, c.depth) << c.name;
        EXPECT_EQ(read.fileChannels, c.channels) << c.name;
    }
}

TEST(ImageFileTest, RowsAreStoredBottomUp) {
    const std::string folder = testing::MakeScratchFolder();
    FloatFrame frame = Frame(2, 2, 8, 3, 0.0f);
    std::fill(frame.rgba.begin(), frame.rgba.end(), 0.0f);
    frame.Row(1)[0] = 1.0f;  // red in the top-left pixel
    for (int i = 3; i < 16; i += 4) frame.rgba[static_cast<size_t>(i)] = 1.0f;
    ASSERT_TRUE(WriteImageFile(folder + "/corner.png", frame).ok());
    const cv::Mat file = cv::imread(folder + "/corner.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(file.channels(), 3);
    EXPECT_EQ(file.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // OpenCV's first row is the top
    EXPECT_EQ(file.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 0));
}

TEST(ImageFileTest, AlphaIsKeptWhenTheFrameNeedsIt) {
    const std::string folder = testing::MakeScratchFolder();
    FloatFrame frame = Frame(3, 3, 8, 3, 0.1f);
    frame.rgba[3] = 0.0f;  // an RGB source whose render produced transparency
    ASSERT_TRUE(WriteImageFile(folder + "/matte.png", frame).ok());
    FloatFrame read;
    ASSERT_TRUE(ReadImageFile(folder + "/matte.png", read).ok());
    EXPECT_EQ(read.fileChannels, 4);
    EXPECT_EQ(read.rgba[3], 0.0f);
    EXPECT_FALSE(WriteImageFile(folder + "/frame.bmp", frame).ok());
    EXPECT_EQ(ReadImageFile(folder + "/absent.png", read).message, "image file not found: " + folder + "/absent.png");
}

TEST(ProjectFileTest, TextWithLineBreaksAndControlsRoundTrips) {
    const std::string folder = testing::MakeScratchFolder();
    ProjectState state;
    state.params.push_back({"rights_receipt", "OfxParamTypeString", "line one\nline\ttwo \\ \x01 end", {}});
    state.params.push_back({"smile", "OfxParamTypeDouble", "0.1", {{0.0, "0.30000000000000004"}, {12.5, "-7"}}});
    state.params.push_back({"odd name", "OfxParamTypeString", "", {}});
    ASSERT_TRUE(WriteProjectFile(folder + "/p.vhp", state).ok());
    ProjectState read;
    ASSERT_TRUE(ReadProjectFile(folder + "/p.vhp", read).ok());
    ASSERT_EQ(read.params.size(), 3u);
    EXPECT_EQ(read.params[0].value, state.params[0].value);
    EXPECT_EQ(read.params[1].keys, state.params[1].keys);
    EXPECT_EQ(read.params[2].name, "odd name");
    EXPECT_FALSE(std::filesystem::exists(folder + "/p.vhp.tmp." + std::to_string(getpid())));
}

TEST(ProjectFileTest, MalformedFilesAreRefusedWithTheLine) {
    const std::string folder = testing::MakeScratchFolder();
    struct Case {
        const char* text;
        const char* problem;
    };
    const Case cases[] = {
        {"something else\n", "not a velmora-host project (first line must be velmora-host-project-v1)"},
        {"velmora-host-project-v1\nparam a\n", "line 2 is malformed"},
        {"velmora-host-project-v1\nkey a 1 2\n", "line 2 keys an unlisted parameter a"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble 1\nkey a soon 2\n", "line 3 has a bad key time"},
        {"velmora-host-project-v1\nparam a OfxParamTypeString bad\\q\n", "line 2 has a bad escape"},
        {"velmora-host-project-v1\nparam a T 1\nparam a T 2\n", "line 3 repeats a"},
        {"velmora-host-project-v1\nvalue a 1\n", "line 2 is neither a param nor a key line"},
        // Cut after the type word (no final line break): the value is missing, not empty.
        {"velmora-host-project-v1\nparam a OfxParamTypeString", "line 2 lacks its value"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble 1\nkey a 2", "line 3 lacks its value"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble 1\nkey a nan 2\n", "line 3 has a bad key time"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble 1\nkey a -inf 2\n", "line 3 has a bad key time"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble nan\n",
         "line 2 has a value that is not a valid OfxParamTypeDouble"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble \n",
         "line 2 has a value that is not a valid OfxParamTypeDouble"},
        {"velmora-host-project-v1\nparam a OfxParamTypeDouble 1\nkey a 0 inf\n",
         "line 3 has a value that is not a valid OfxParamTypeDouble"},
        {"velmora-host-project-v1\nparam a OfxParamTypeInteger 1.5\n",
         "line 2 has a value that is not a valid OfxParamTypeInteger"},
        {"velmora-host-project-v1\nparam a OfxParamTypeBoolean yes\n",
         "line 2 has a value that is not a valid OfxParamTypeBoolean"},
        {"velmora-host-project-v1\nparam a OfxParamTypeChoice\n", "line 2 lacks its value"},
    };
    for (const Case& c : cases) {
        const std::string path = folder + "/bad.vhp";
        std::ofstream(path, std::ios::trunc) << c.text;
        ProjectState state;
        EXPECT_EQ(ReadProjectFile(path, state).message, "project file " + path + ": " + c.problem);
    }

    // Only a regular file is read (the command's tests cover a FIFO).
    ProjectState state;
    EXPECT_EQ(ReadProjectFile(folder, state).message, "project file " + folder + " is not a regular file");
}

TEST(ProjectFileTest, AnEmptyStringValueIsAValueToo) {
    const std::string folder = testing::MakeScratchFolder();
    std::ofstream(folder + "/empty.vhp") << "velmora-host-project-v1\nparam note OfxParamTypeString \n"
                                            "param gain OfxParamTypeDouble 0.5\nkey gain -2 1e3\n";
    ProjectState state;
    const Status read = ReadProjectFile(folder + "/empty.vhp", state);
    ASSERT_TRUE(read.ok()) << read.message;
    ASSERT_EQ(state.params.size(), 2u);
    EXPECT_EQ(state.params[0].value, "");
    EXPECT_EQ(state.params[1].value, "0.5");
    EXPECT_EQ(state.params[1].keys, (std::vector<std::pair<double, std::string>>{{-2.0, "1e3"}}));
}

}  // namespace
}  // namespace velmora::host
