// velmora-host as a careless or hostile user runs it, as a program in a child process: what it
// leaves on disk, on its streams and as its exit status.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tiffio.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "host/FrameFilesInternal.h"
#include "host/HostCommandInternal.h"
#include "host/ProjectFileInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using testing::FileText;
using testing::ProgramResult;
using testing::ProgramSetup;
using testing::RunHostProgram;
using Stream = ProgramSetup::Stream;

std::map<std::string, std::string> FolderBytes(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().filename()] = FileText(entry.path());
    }
    return files;
}

// Everything below the test folder but the program's own standard streams, links not followed:
// each path with its kind and a link's target or a file's size and a hash of its bytes.
std::map<std::string, std::string> TreeState(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (name == "child.out" || name == "child.err") continue;
        if (entry.is_symlink()) {
            state[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const std::string bytes = FileText(entry.path());
            state[name] = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                          std::to_string(std::hash<std::string>{}(bytes));
        } else {
            state[name] = "folder";
        }
    }
    return state;
}

std::set<std::string> FileNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = testing::MakeScratchFolder();
        ASSERT_FALSE(folder_.empty());
        Generate(folder_ + "/in/frame_%04d.png", "0:7");
    }
    void Generate(const std::string& pattern, const std::string& frames, const std::string& size = "40x24") {
        const ProgramResult generated =
            RunHostProgram({"--generate-test-clip", pattern, "--frames", frames, "--size", size}, folder_);
        ASSERT_EQ(generated.code, 0) << generated.err;
    }
    ProgramResult Render(const std::string& input, const std::string& output, std::vector<std::string> more = {},
                         const ProgramSetup& setup = {}) {
        // The pass-through plug-in refuses frame -1 unless told otherwise.
        std::vector<std::string> arguments{
            "--bundle",        testing::PassThroughBundle(), "--input", input, "--output", output, "--set",
            "fail_frame=-1000"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunHostProgram(arguments, folder_, setup);
    }
    std::string folder_;
};

// Runs that cannot go ahead as asked are refused before anything is rendered: exit status 1, nothing
// on standard output, the one reason on standard error, and nothing below the test folder made,
// moved or changed.
TEST_F(HostProgramTest, ARunThatCannotGoAheadIsRefusedBeforeAnythingIsRendered) {
    const std::string in = folder_ + "/in/frame_%04d.png";
    Generate(folder_ + "/numbers/%d.png", "0:19");
    fs::create_directory_symlink(folder_ + "/in", folder_ + "/linked");
    // An output folder in which frame 4 already is a hard link to the source frame 4.
    fs::create_directory(folder_ + "/hard");
    fs::create_hard_link(folder_ + "/in/frame_0004.png", folder_ + "/hard/frame_0004.png");
    // Two links to one folder, which a pattern numbering the link reaches for every frame.
    fs::create_directories(folder_ + "/shared");
    fs::create_directories(folder_ + "/links");
    for (const char* name : {"0", "1", "2"}) fs::create_directory_symlink("../shared", folder_ + "/links/" + name);
    const std::string project = folder_ + "/state.vhp";
    const std::string header = "velmora-host-project-v1\n";
    struct Case {
        std::string input;
        std::string output;
        std::vector<std::string> more;
        std::string line;              // what standard error says after "velmora-host: "
        std::string projectText = {};  // written to `project` before the run, when not empty
    };
    const std::string never = ": a run never writes over its source";
    const auto oneFile = [&](const std::string& first, const std::string& second, const std::string& file) {
        return "the output frames " + folder_ + first + " and " + folder_ + second + " are one file, " + folder_ +
               file + ": every frame needs a file of its own";
    };
    const auto unwritable = [&](const std::string& pattern) {
        return "cannot write image " + FramePath(pattern, 0) + ": use a .png, .jpg or .tif file name";
    };
    const Case cases[] = {
        // Frames that would write over the source.
        {in,
         in,
         {},
         "the output frame " + folder_ + "/in/frame_0000.png is the source frame " + folder_ + "/in/frame_0000.png" +
             never},
        {in,
         folder_ + "/in/./frame_%04d.png",
         {"--frames", "2:5"},
         "the output frame " + folder_ + "/in/./frame_0002.png is the source frame " + folder_ + "/in/frame_0002.png" +
             never},
        {in,
         folder_ + "/linked/frame_%04d.png",
         {},
         "the output frame " + folder_ + "/linked/frame_0000.png is the source frame " + folder_ +
             "/in/frame_0000.png" + never},
        {in,
         folder_ + "/hard/frame_%04d.png",
         {},
         "the output frame " + folder_ + "/hard/frame_0004.png is the source frame " + folder_ + "/in/frame_0004.png" +
             never},
        // Through folders that do not exist yet: the write makes "new", and its ".." comes back to
        // where it was made, the source's folder or the link to it.
        {in,
         folder_ + "/in/new/../frame_%04d.png",
         {},
         "the output frame " + folder_ + "/in/new/../frame_0000.png is the source frame " + folder_ +
             "/in/frame_0000.png" + never},
        {in,
         folder_ + "/new/../linked/frame_%04d.png",
         {"--frames", "3:4"},
         "the output frame " + folder_ + "/new/../linked/frame_0003.png is the source frame " + folder_ +
             "/in/frame_0003.png" + never},
        // Frame 0 would become "10.png", the source's frame 10.
        {folder_ + "/numbers/%d.png",
         folder_ + "/numbers/1%d.png",
         {},
         "the output frame " + folder_ + "/numbers/10.png is the source frame " + folder_ + "/numbers/10.png" + never},
        {in,
         folder_ + "/out/frame_%04d.png",
         {"--project", folder_ + "/in/frame_0003.png"},
         "the project file " + folder_ + "/in/frame_0003.png is the source frame " + folder_ + "/in/frame_0003.png" +
             never},
        {in,
         folder_ + "/out/frame_%04d.png",
         {"--project", folder_ + "/linked/../in/frame_0006.png"},
         "the project file " + folder_ + "/linked/../in/frame_0006.png is the source frame " + folder_ +
             "/in/frame_0006.png" + never},
        // The frames would make "new", through which the project then reaches the source's folder.
        {in,
         folder_ + "/in/new/frame_%04d.png",
         {"--project", folder_ + "/in/new/../frame_0001.png"},
         "the project file " + folder_ + "/in/new/../frame_0001.png is the source frame " + folder_ +
             "/in/frame_0001.png" + never},
        // Neither exists yet: the paths are compared.
        {in,
         folder_ + "/out/frame_%04d.png",
         {"--project", folder_ + "/out/./frame_0005.png"},
         "the project file " + folder_ + "/out/./frame_0005.png is the output frame " + folder_ +
             "/out/frame_0005.png: the run would write both to it"},
        // Output frames that would be one file.
        {in, folder_ + "/oc/%d/../f.png", {}, oneFile("/oc/0/../f.png", "/oc/1/../f.png", "/oc/f.png")},
        {in,
         folder_ + "/oc/%d/../f.png",
         {"--frames", "5:7"},
         oneFile("/oc/5/../f.png", "/oc/6/../f.png", "/oc/f.png")},
        {in,
         folder_ + "/links/%d/f.png",
         {"--frames", "0:2"},
         oneFile("/links/0/f.png", "/links/1/f.png", "/shared/f.png")},
        // Output names the host cannot write; named as the first frame's file alone, since no frame
        // was rendered to be listed as unwritten.
        {in,
         folder_ + "/out/f_%04d.exr",
         {"--project", project},
         unwritable(folder_ + "/out/f_%04d.exr"),
         header + "param gain OfxParamTypeDouble 1\n"},
        {in, folder_ + "/out/f_%04d/", {"--project", project}, unwritable(folder_ + "/out/f_%04d/")},  // a folder
        {in, folder_ + "/out/f_%04d", {"--project", project}, unwritable(folder_ + "/out/f_%04d")},
        // The number makes the extension.
        {in, folder_ + "/out/f.png%d", {"--project", project}, unwritable(folder_ + "/out/f.png%d")},
        // A project line the plug-in's parameters cannot take.
        {in,
         folder_ + "/out/f_%04d.png",
         {"--project", project},
         "project file " + project +
             ": line 2 gives gain the type OfxParamTypeString, which the plug-in declares as OfxParamTypeDouble",
         header + "param gain OfxParamTypeString hello\n"},
        {in,
         folder_ + "/out/f_%04d.png",
         {"--project", project},
         "project file " + project +
             ": line 3 gives identity the type OfxParamTypeInteger, which the plug-in declares as OfxParamTypeBoolean",
         header + "param fail_frame OfxParamTypeInteger -1000\nparam identity OfxParamTypeInteger 1\n"},
    };
    for (const Case& c : cases) {
        if (!c.projectText.empty()) WriteBytes(project, c.projectText);
        const auto before = TreeState(folder_);
        const ProgramResult result = Render(c.input, c.output, c.more);
        EXPECT_EQ(result.code, 1) << c.line;
        EXPECT_EQ(result.out, "") << c.line;
        EXPECT_EQ(result.err, "velmora-host: " + c.line + "\n");
        EXPECT_EQ(TreeState(folder_), before) << "nothing is made, moved or changed: " << c.line;
    }
}

// Runs near the refused ones go ahead: frames that only share their names with the source's, in
// another folder; one frame, which is one file however its path goes; a name in any case of an
// extension the host writes.
TEST_F(HostProgramTest, ARunNearARefusedOneIsRendered) {
    const std::string in = folder_ + "/in/frame_%04d.png";
    struct Case {
        std::string output;
        std::vector<std::string> more;
        std::string written;  // the pattern of the files written
        int first;
        int last;
    };
    const Case cases[] = {
        {folder_ + "/apart/frame_%04d.png",
         {"--project", folder_ + "/apart.vhp"},
         folder_ + "/apart/frame_%04d.png",
         0,
         7},
        {folder_ + "/oc/%d/../f.png", {"--frames", "3"}, folder_ + "/oc/f.png", 3, 3},
        {folder_ + "/upper/f_%04d.PNG", {"--frames", "2"}, folder_ + "/upper/f_%04d.PNG", 2, 2},
    };
    for (const Case& c : cases) {
        const ProgramResult result = Render(in, c.output, c.more);
        EXPECT_EQ(result.code, 0) << c.output << ": " << result.err;
        const fs::path folder = fs::path(c.written).parent_path();
        EXPECT_EQ(FileNames(folder).size(), static_cast<size_t>(c.last - c.first + 1)) << c.output;
        for (int frame = c.first; frame <= c.last; ++frame) {
            EXPECT_EQ(FileText(FramePath(c.written, frame)), FileText(FramePath(in, frame)))
                << c.output << " " << frame;
        }
    }
}

// A link made on the output's path once the run has checked where it writes (by the test plug-in's
// begin-sequence-render action, before any frame is written) sends no frame over the source: the
// frames that would go through it are refused. Frames whose path it is not on are written.
TEST_F(HostProgramTest, ALinkMadeOnTheOutputPathWhileTheRunRendersSendsNoFrameOverTheSource) {
    const std::string in = folder_ + "/in/frame_%04d.png";
    fs::create_directories(folder_ + "/out");
    fs::create_directories(folder_ + "/there");
    struct Case {
        std::string output;
        std::string link;     // made a link to the source's folder, what was there moved aside
        std::string refused;  // the folder named as the link: every frame refused; empty: all written
    };
    const Case cases[] = {
        // Folders still to be made when the run checked.
        {folder_ + "/out/sub/frame_%04d.png", folder_ + "/out/sub", folder_ + "/out/sub"},
        {folder_ + "/new/sub/frame_%04d.png", folder_ + "/new", folder_ + "/new"},
        // A folder that was there, replaced.
        {folder_ + "/there/frame_%04d.png", folder_ + "/there", folder_ + "/there"},
        {folder_ + "/fresh/a/frame_%04d.png", folder_ + "/elsewhere", ""},
    };
    const auto source = FolderBytes(folder_ + "/in");
    for (const Case& c : cases) {
        ProgramSetup setup;
        setup.environment = {"VELMORA_TEST_PLUGIN_LINK=" + c.link + "=" + folder_ + "/in"};
        const ProgramResult result = RunHostProgram(
            {"--bundle", VELMORA_INVERT_BUNDLE_DIR, "--input", in, "--output", c.output}, folder_, setup);
        EXPECT_TRUE(fs::is_symlink(c.link)) << "the plug-in made the link: " << c.output;
        EXPECT_TRUE(FolderBytes(folder_ + "/in") == source) << "the source frames stay as they were: " << c.output;
        if (!c.refused.empty()) {
            EXPECT_EQ(result.code, 1) << c.output;
            EXPECT_EQ(result.err, "velmora-host: cannot write image " + FramePath(c.output, 0) + ": " + c.refused +
                                      " became a link after the run checked where it writes (not written: "
                                      "frames 0-7; no frame was written)\n");
            continue;
        }
        EXPECT_EQ(result.code, 0) << result.err;
        for (int frame = 0; frame <= 7; ++frame) {
            const cv::Mat original = cv::imread(FramePath(in, frame), cv::IMREAD_UNCHANGED);
            const cv::Mat written = cv::imread(FramePath(c.output, frame), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(written.type(), original.type()) << frame;
            const cv::Mat inverted = cv::Scalar::all(255) - original;
            EXPECT_EQ(cv::norm(written, inverted, cv::NORM_INF), 0.0) << frame;
        }
    }
    EXPECT_TRUE(fs::is_empty(folder_ + "/there.moved"));
}

// A project saved by an editor with CR LF line ends is read as the same lines, and written back with LF.
TEST_F(HostProgramTest, AProjectWithCrLfLineEndsIsReadAsTheSameLines) {
    const std::string in = folder_ + "/in/frame_%04d.png";
    const std::string project = folder_ + "/state.vhp";
    WriteBytes(project,
               "velmora-host-project-v1\r\nparam note OfxParamTypeString kept\r\n"
               "param gain OfxParamTypeDouble 0.5\r\nkey gain 1 0.25\r\n\r\n");
    const ProgramResult crlf = Render(in, folder_ + "/out/f_%04d.png", {"--project", project, "--frames", "0:1"});
    ASSERT_EQ(crlf.code, 0) << crlf.err;
    ProjectState saved;
    ASSERT_TRUE(ReadProjectFile(project, saved).ok());
    EXPECT_EQ(FileText(project).find('\r'), std::string::npos);
    ASSERT_NE(saved.Find("note"), nullptr);
    EXPECT_EQ(saved.Find("note")->value, "kept");
    ASSERT_NE(saved.Find("gain"), nullptr);
    EXPECT_EQ(saved.Find("gain")->value, "0.5");
    EXPECT_EQ(saved.Find("gain")->keys, (std::vector<std::pair<double, std::string>>{{1.0, "0.25"}}));
}

TEST_F(HostProgramTest, AnEntryNamedLikeAFrameThatIsNoReadableFileIsNamed) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        int64_t number;  // the frame number it is named with
        std::vector<std::string> more;
        const char* line;  // after the entry's path
    };
    const Case cases[] = {
        {"a folder", [](const std::string& path) { fs::create_directory(path); }, 12, {}, "it is a folder"},
        {"a dangling link",
         [](const std::string& path) { fs::create_symlink("frame_9999.png", path); },
         12,
         {},
         "it is a link to nothing"},
        {"a link to a folder",
         [](const std::string& path) { fs::create_directory_symlink(".", path); },
         12,
         {},
         "it is a folder"},
        {"a fifo",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         12,
         {},
         "it is not a regular file"},
        // Named by the range asked for rather than found.
        {"a folder in the range asked for",
         [](const std::string& path) { fs::create_directory(path); },
         8,
         {"--frames", "6:8"},
         "it is a folder"},
    };
    for (const Case& c : cases) {
        const std::string dir = folder_ + "/" + std::to_string(&c - cases);
        fs::create_directories(dir);
        for (int frame = 0; frame < 8; ++frame) {
            fs::copy_file(FramePath(folder_ + "/in/frame_%04d.png", frame), FramePath(dir + "/frame_%04d.png", frame));
        }
        // Found beyond the clip's last frame, the range it widens has missing frames in between.
        const std::string entry = FramePath(dir + "/frame_%04d.png", c.number);
        c.make(entry);
        const ProgramResult result = Render(dir + "/frame_%04d.png", dir + "/out/frame_%04d.png", c.more);
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.err, "velmora-host: " + entry + " is not a readable image file: " + c.line + "\n") << c.what;
        EXPECT_FALSE(fs::exists(dir + "/out")) << c.what;
    }
}

TEST_F(HostProgramTest, TheRangeCoversEveryNumberThePatternWritesAndNoneBeyondExactTimes) {
    const std::string frame = FileText(folder_ + "/in/frame_0000.png");
    struct Case {
        std::string pattern;             // in folder_/<index>/
        std::vector<std::string> names;  // the files there, named by hand
        std::vector<std::string> more;   // more arguments
        int code;
        std::string out;  // "" to check err only
        std::string err;  // after "velmora-host: ", with @ for the case's folder
    };
    const std::string beyond =
        " is outside the frame numbers this host can carry (-9007199254740992 to "
        "9007199254740992)";
    const Case cases[] = {
        {"f%4d.png",
         {"f 996.png", "f 997.png", "f 998.png", "f 999.png", "f1000.png", "f1001.png"},
         {},
         0,
         "rendered 6 frames",
         ""},
        {"f%d.png", {"f-3.png", "f-2.png", "f-1.png", "f0.png", "f1.png"}, {}, 0, "rendered 5 frames", ""},
        {"f%04d.png", {"f-012.png", "f-011.png", "f-010.png", "f-009.png"}, {}, 0, "rendered 4 frames", ""},
        {"f%020d.png", {"f00000000000000000005.png", "f00000000000000000006.png"}, {}, 0, "rendered 2 frames", ""},
        // The largest frame number there is, alone and at the end of a range.
        {"f%d.png", {"f9007199254740992.png"}, {}, 0, "rendered 1 frame", ""},
        {"f%d.png",
         {"f9007199254740991.png", "f9007199254740992.png"},
         {"--frames", "9007199254740991:9007199254740992"},
         0,
         "rendered 2 frames",
         ""},
        {"f%d.png",
         {"f0.png", "f1.png", "f9007199254740993.png"},
         {},
         1,
         "",
         "the frame number of @/f9007199254740993.png" + beyond},
        {"f%d.png",
         {"f0.png", "f-123456789012345678901234.png"},
         {},
         1,
         "",
         "the frame number of @/f-123456789012345678901234.png" + beyond},
        {"f%d.png",
         {"f0.png"},
         {"--frames", "9223372036854775807:9223372036854775807"},
         2,
         "",
         "--frames takes frame numbers from -9007199254740992 to 9007199254740992, not "
         "'9223372036854775807:9223372036854775807'"},
        {"f%d.png",
         {"f0.png"},
         {"--frames", "-9007199254740993"},
         2,
         "",
         "--frames takes frame numbers from -9007199254740992 to 9007199254740992, not '-9007199254740993'"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string dir = folder_ + "/range" + std::to_string(index++);
        fs::create_directories(dir + "/in");
        for (const std::string& name : c.names) WriteBytes(dir + "/in/" + name, frame);
        const ProgramResult result = Render(dir + "/in/" + c.pattern, dir + "/out/" + c.pattern, c.more);
        EXPECT_EQ(result.code, c.code) << c.pattern << ": " << result.err;
        if (c.code == 0) {
            EXPECT_EQ(result.out, "velmora-host: " + c.out + " to " + dir + "/out/" + c.pattern + "\n");
            const std::set<std::string> names(c.names.begin(), c.names.end());
            EXPECT_EQ(FileNames(dir + "/out"), names) << c.pattern;
        } else {
            EXPECT_EQ(result.err, "velmora-host: " + std::regex_replace(c.err, std::regex("@"), dir + "/in") + "\n");
            EXPECT_FALSE(fs::exists(dir + "/out"));
        }
    }
}

std::string JpegOf(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 95}));
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(HostProgramTest, AJpegDamagedAnywhereIsRefusedNamingIt) {
    Generate(folder_ + "/big/f_%04d.png", "0:0", "640x360");
    const std::string jpeg = JpegOf(cv::imread(folder_ + "/big/f_0000.png", cv::IMREAD_UNCHANGED));
    ASSERT_GT(jpeg.size(), 20000u);
    const size_t middle = jpeg.size() / 2;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"4 KiB zeroed in the middle", jpeg.substr(0, middle) + std::string(4096, '\0') + jpeg.substr(middle + 4096)},
        {"4 KiB missing from the middle", jpeg.substr(0, middle) + jpeg.substr(middle + 4096)},
        {"an end-of-image marker in the middle", jpeg.substr(0, middle) + "\xff\xd9" + jpeg.substr(middle + 2)},
        {"cut to two thirds", jpeg.substr(0, jpeg.size() * 2 / 3)},
    };
    for (const Case& c : cases) {
        // The damaged frame is the second of the clip, read on a render thread.
        const std::string dir = folder_ + "/" + std::to_string(&c - cases);
        fs::create_directories(dir);
        WriteBytes(dir + "/f_0000.jpg", jpeg);
        WriteBytes(dir + "/f_0001.jpg", c.bytes);
        const ProgramResult result = Render(dir + "/f_%04d.jpg", dir + "/out/f_%04d.png");
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        const std::string start =
            "velmora-host: cannot read image " + dir + "/f_0001.jpg: the JPEG data is cut short or damaged (";
        EXPECT_EQ(result.err.rfind(start, 0), 0u) << c.what << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
    }
}

// What libtiff itself makes of a TIFF file: whether it opens, the first strip or tile it cannot
// decode (-1 when it decodes them all) and the first error it reports, as "module: message", and
// the first strip or tile it warns of while decoding it, with that warning.
struct TiffVerdict {
    bool opens = false;
    std::string part;
    int64_t failed = -1;
    std::string reason;
    int64_t warned = -1;
    std::string warning;
};

std::string gTiffError;
std::string gTiffWarning;
void KeepFirstTiffMessage(std::string& kept, const char* module, const char* format, va_list arguments) {
    if (!kept.empty()) return;
    char message[512];
    std::vsnprintf(message, sizeof message, format, arguments);
    kept = std::string(module != nullptr ? module : "") + ": " + message;
}
void KeepFirstTiffError(const char* module, const char* format, va_list arguments) {
    KeepFirstTiffMessage(gTiffError, module, format, arguments);
}
void KeepFirstTiffWarning(const char* module, const char* format, va_list arguments) {
    KeepFirstTiffMessage(gTiffWarning, module, format, arguments);
}

TiffVerdict LibtiffVerdict(const std::string& path) {
    TiffVerdict verdict;
    gTiffError.clear();
    const TIFFErrorHandler previous = TIFFSetErrorHandler(KeepFirstTiffError);
    const TIFFErrorHandler previousWarning = TIFFSetWarningHandler(nullptr);
    if (TIFF* file = TIFFOpen(path.c_str(), "rm")) {
        verdict.opens = true;
        gTiffWarning.clear();  // what it says of the directory is not of the data
        TIFFSetWarningHandler(KeepFirstTiffWarning);
        const bool tiled = TIFFIsTiled(file) != 0;
        verdict.part = tiled ? "tile" : "strip";
        const tmsize_t size = tiled ? TIFFTileSize(file) : TIFFStripSize(file);
        std::vector<unsigned char> buffer(static_cast<size_t>(size));
        const uint32_t count = tiled ? TIFFNumberOfTiles(file) : TIFFNumberOfStrips(file);
        for (uint32_t i = 0; i < count && verdict.failed < 0; ++i) {
            const tmsize_t read = tiled ? TIFFReadEncodedTile(file, i, buffer.data(), size)
                                        : TIFFReadEncodedStrip(file, i, buffer.data(), size);
            if (read < 0) verdict.failed = i;
            if (verdict.warned < 0 && !gTiffWarning.empty()) {
                verdict.warned = i;
                verdict.warning = gTiffWarning;
            }
        }
        TIFFClose(file);
    }
    TIFFSetErrorHandler(previous);
    TIFFSetWarningHandler(previousWarning);
    verdict.reason = gTiffError;
    return verdict;
}

// How a test TIFF of an 8-bit RGB picture is laid out.
struct TiffLayout {
    uint16_t compression = COMPRESSION_LZW;
    bool big = false;   // BigTIFF
    uint32_t tile = 0;  // square tiles of this side; strips when 0
    uint32_t rowsPerStrip = 8;
    bool unknownTag = false;   // a private tag that libtiff does not know when it reads the file
    bool oldStyleLzw = false;  // LZW strips in the early form (codes packed from the low bit up)
};

// `data` in the early form of LZW that libtiff still reads (and warns of): a clear code, then each
// byte as a 9-bit literal, the table cleared again before its codes would need 10 bits, and the
// end code, packed from the lowest bit up.
std::string OldStyleLzw(const unsigned char* data, size_t size) {
    constexpr uint32_t kClear = 256, kEnd = 257;
    std::string packed;
    uint32_t bits = 0;
    int held = 0;
    const auto put = [&](uint32_t code) {
        bits |= code << held;
        for (held += 9; held >= 8; held -= 8, bits >>= 8) packed += static_cast<char>(bits & 0xFF);
    };
    for (size_t i = 0; i < size; ++i) {
        if (i % 200 == 0) put(kClear);
        put(data[i]);
    }
    put(kEnd);
    if (held > 0) packed += static_cast<char>(bits & 0xFF);
    return packed;
}

// The picture as a TIFF laid out as `layout` says, written with libtiff.
std::string TiffOf(const cv::Mat& bgr, const std::string& path, const TiffLayout& layout) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    TIFF* file = TIFFOpen(path.c_str(), layout.big ? "w8" : "w");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgb.cols));
    TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgb.rows));
    TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(file, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.unknownTag) {
        static const TIFFFieldInfo kNote[] = {
            {65000, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("Note")}};
        EXPECT_EQ(TIFFMergeFieldInfo(file, kNote, 1), 0);
        TIFFSetField(file, 65000, "a note of the scanner's");
    }
    if (layout.oldStyleLzw) {
        TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
        const size_t rowBytes = static_cast<size_t>(rgb.cols) * 3;
        for (int y = 0; y < rgb.rows; y += static_cast<int>(layout.rowsPerStrip)) {
            const int rows = std::min(static_cast<int>(layout.rowsPerStrip), rgb.rows - y);
            std::string strip = OldStyleLzw(rgb.ptr(y), rowBytes * rows);
            EXPECT_EQ(TIFFWriteRawStrip(file, static_cast<uint32_t>(y) / layout.rowsPerStrip, strip.data(),
                                        static_cast<tmsize_t>(strip.size())),
                      static_cast<tmsize_t>(strip.size()));
        }
        TIFFClose(file);
        return FileText(path);
    }
    if (layout.tile == 0) {
        TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
        for (int y = 0; y < rgb.rows; ++y)
            EXPECT_EQ(TIFFWriteScanline(file, rgb.ptr(y), static_cast<uint32_t>(y), 0), 1);
        TIFFClose(file);
        return FileText(path);
    }
    const int side = static_cast<int>(layout.tile);
    TIFFSetField(file, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(file, TIFFTAG_TILELENGTH, layout.tile);
    std::vector<unsigned char> tile(static_cast<size_t>(side) * side * 3);
    for (int y = 0; y < rgb.rows; y += side) {
        for (int x = 0; x < rgb.cols; x += side) {
            std::fill(tile.begin(), tile.end(), 0);
            for (int row = 0; row < side && y + row < rgb.rows; ++row) {
                const int width = std::min(side, rgb.cols - x);
                std::memcpy(&tile[static_cast<size_t>(row) * side * 3], rgb.ptr(y + row) + x * 3,
                            static_cast<size_t>(width) * 3);
            }
            EXPECT_GE(TIFFWriteTile(file, tile.data(), x, y, 0, 0), 0);
        }
    }
    TIFFClose(file);
    return FileText(path);
}

// Where libtiff finds the stored bytes of each strip or tile of a TIFF file.
struct StoredPart {
    uint64_t offset = 0;
    uint64_t count = 0;
};
std::vector<StoredPart> StoredParts(const std::string& path) {
    std::vector<StoredPart> parts;
    TIFF* file = TIFFOpen(path.c_str(), "rm");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return parts;
    const uint32_t count = TIFFIsTiled(file) != 0 ? TIFFNumberOfTiles(file) : TIFFNumberOfStrips(file);
    for (uint32_t i = 0; i < count; ++i)
        parts.push_back({TIFFGetStrileOffset(file, i), TIFFGetStrileByteCount(file, i)});
    TIFFClose(file);
    return parts;
}

// `bytes` with the stored bytes of part `index` overwritten by `fill` repeated.
std::string Overwritten(std::string bytes, const StoredPart& part, const std::string& fill) {
    for (uint64_t i = 0; i < part.count; ++i) bytes[part.offset + i] = fill[i % fill.size()];
    return bytes;
}

// A little-endian classic TIFF (as libtiff writes one on this machine) whose StripByteCounts entry
// says `count` for strip `index`, read from the file's own first directory.
std::string WithStripByteCount(std::string bytes, uint32_t index, uint32_t count) {
    const auto u16 = [&](size_t at) { return uint32_t{uint8_t(bytes[at])} | uint32_t{uint8_t(bytes[at + 1])} << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(bytes.compare(0, 4, "II*\0", 4), 0);
    const size_t directory = u32(4);
    for (uint32_t entry = 0; entry < u16(directory); ++entry) {
        const size_t at = directory + 2 + size_t{12} * entry;
        if (u16(at) != TIFFTAG_STRIPBYTECOUNTS) continue;
        const size_t width = u16(at + 2) == TIFF_SHORT ? 2 : 4;
        EXPECT_TRUE(u16(at + 2) == TIFF_SHORT || u16(at + 2) == TIFF_LONG);
        const size_t values = u32(at + 4) * width <= 4 ? at + 8 : u32(at + 8);
        for (size_t b = 0; b < width; ++b) bytes[values + index * width + b] = static_cast<char>(count >> (8 * b));
        return bytes;
    }
    ADD_FAILURE() << "no StripByteCounts entry";
    return bytes;
}

TEST_F(HostProgramTest, ATiffDamagedAnywhereIsRefusedNamingItAndLibtiffsReason) {
    // The host's own LZW TIFF frames of a clip, the same picture in tiles, and as a BigTIFF.
    Generate(folder_ + "/tif/f_%04d.tif", "0:2", "640x360");
    const std::string stripped = FileText(folder_ + "/tif/f_0002.tif");
    const cv::Mat picture = cv::imread(folder_ + "/tif/f_0002.tif", cv::IMREAD_COLOR);
    const std::string tiled = TiffOf(picture, folder_ + "/tiled.tif", {.tile = 64});
    const std::string big = TiffOf(picture, folder_ + "/big.tif", {.big = true});
    ASSERT_GT(stripped.size(), 100000u);
    ASSERT_GT(tiled.size(), 100000u);
    ASSERT_EQ(big.compare(0, 4, "II+\0", 4), 0);
    const auto zeroed = [](const std::string& bytes) {
        const size_t third = bytes.size() / 3;
        return bytes.substr(0, third) + std::string(4096, '\0') + bytes.substr(third + 4096);
    };
    // The last strip or tile's stored bytes, all zero.
    const auto lastZeroed = [](const std::string& bytes, const std::string& path) {
        const std::vector<StoredPart> parts = StoredParts(path);
        return parts.empty() ? bytes : Overwritten(bytes, parts.back(), std::string(1, '\0'));
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"strips with 4 KiB zeroed a third of the way in", zeroed(stripped)},
        {"tiles with 4 KiB zeroed a third of the way in", zeroed(tiled)},
        {"strips cut to two thirds", stripped.substr(0, stripped.size() * 2 / 3)},
        {"a BigTIFF's strips with 4 KiB zeroed a third of the way in", zeroed(big)},
        {"the last strip zeroed", lastZeroed(stripped, folder_ + "/tif/f_0002.tif")},
        {"the last tile zeroed", lastZeroed(tiled, folder_ + "/tiled.tif")},
    };
    for (const Case& c : cases) {
        // The damaged frame is the third of the clip, read on a render thread.
        const std::string dir = folder_ + "/" + std::to_string(&c - cases);
        fs::create_directories(dir);
        fs::copy_file(folder_ + "/tif/f_0000.tif", dir + "/f_0000.tif");
        fs::copy_file(folder_ + "/tif/f_0001.tif", dir + "/f_0001.tif");
        const std::string damaged = dir + "/f_0002.tif";
        WriteBytes(damaged, c.bytes);
        const TiffVerdict libtiff = LibtiffVerdict(damaged);
        ASSERT_TRUE(!libtiff.opens || libtiff.failed >= 0) << c.what << ": libtiff reads it whole";
        ASSERT_FALSE(libtiff.reason.empty()) << c.what;
        const std::string where =
            libtiff.opens ? libtiff.part + " " + std::to_string(libtiff.failed) + " fails: " : std::string();
        const ProgramResult result = Render(dir + "/f_%04d.tif", dir + "/out/f_%04d.png");
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err, "velmora-host: cannot read image " + damaged + ": the TIFF data cannot be decoded (" +
                                  where + libtiff.reason + ")\n")
            << c.what;
    }
    // The whole frames of the clip, stripped, tiled and BigTIFF, are read as they are.
    fs::copy_file(folder_ + "/tiled.tif", folder_ + "/tif/f_0003.tif");
    fs::copy_file(folder_ + "/big.tif", folder_ + "/tif/f_0004.tif");
    const ProgramResult whole = Render(folder_ + "/tif/f_%04d.tif", folder_ + "/tif/out/f_%04d.tif");
    EXPECT_EQ(whole.code, 0) << whole.err;
    for (int frame = 0; frame < 5; ++frame) {
        const cv::Mat in = cv::imread(FramePath(folder_ + "/tif/f_%04d.tif", frame), cv::IMREAD_UNCHANGED);
        const cv::Mat out = cv::imread(FramePath(folder_ + "/tif/out/f_%04d.tif", frame), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(in.empty());
        ASSERT_EQ(out.size(), in.size()) << frame;
        EXPECT_EQ(cv::norm(out, in, cv::NORM_INF), 0.0) << frame;
    }
}

// The JPEG TIFF at `from` with an Adobe marker of colour transform code `transform` after the start
// of each strip's stream, as another JPEG writer may put one there, written to `to`.
void JpegTiffWithAdobeMarker(const std::string& from, int transform, const std::string& to) {
    TIFF* in = TIFFOpen(from.c_str(), "r");
    TIFF* out = TIFFOpen(to.c_str(), "w");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    uint32_t width = 0, height = 0, rows = 0, tablesSize = 0;
    void* tables = nullptr;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rows);
    ASSERT_EQ(TIFFGetField(in, TIFFTAG_JPEGTABLES, &tablesSize, &tables), 1);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(out, TIFFTAG_JPEGTABLES, tablesSize, tables);
    // APP14 "Adobe": its length, the name, version 100, two flag words and the transform code.
    const std::string marker = std::string(
                                   "\xff\xee\x00\x0e"
                                   "Adobe"
                                   "\x00\x64\x00\x00\x00\x00",
                                   15) +
                               static_cast<char>(transform);
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(in); ++strip) {
        std::string data(static_cast<size_t>(TIFFRawStripSize(in, strip)), '\0');
        ASSERT_EQ(TIFFReadRawStrip(in, strip, data.data(), static_cast<tmsize_t>(data.size())),
                  static_cast<tmsize_t>(data.size()));
        ASSERT_EQ(data.compare(0, 2, "\xff\xd8", 2), 0);
        data.insert(2, marker);
        ASSERT_EQ(TIFFWriteRawStrip(out, strip, data.data(), static_cast<tmsize_t>(data.size())),
                  static_cast<tmsize_t>(data.size()));
    }
    TIFFClose(in);
    TIFFClose(out);
}

TEST_F(HostProgramTest, ATiffStripLibtiffOnlyWarnsOfOrStoredShortOfItsRowsIsRefused) {
    Generate(folder_ + "/w/f_%04d.png", "0:0", "160x96");
    const cv::Mat picture = cv::imread(folder_ + "/w/f_0000.png", cv::IMREAD_COLOR);
    const auto written = [&](const char* name, const TiffLayout& layout) {
        return TiffOf(picture, folder_ + "/w/" + name, layout);
    };
    const std::string jpeg = written("jpeg.tif", {.compression = COMPRESSION_JPEG, .rowsPerStrip = 16});
    const std::string packbits = written("packbits.tif", {.compression = COMPRESSION_PACKBITS});
    const std::string plain = written("plain.tif", {.compression = COMPRESSION_NONE});
    const std::string single = written("single.tif", {.compression = COMPRESSION_NONE, .rowsPerStrip = 96});
    written("noted.tif", {.unknownTag = true});
    written("old-lzw.tif", {.oldStyleLzw = true});
    const std::vector<StoredPart> jpegParts = StoredParts(folder_ + "/w/jpeg.tif");
    const std::vector<StoredPart> packbitsParts = StoredParts(folder_ + "/w/packbits.tif");
    ASSERT_EQ(jpegParts.size(), 6u);
    ASSERT_EQ(packbitsParts.size(), 12u);
    JpegTiffWithAdobeMarker(folder_ + "/w/jpeg.tif", 7, folder_ + "/w/jpeg-adobe.tif");
    // Whole files that libtiff warns of as it decodes them: in the early form of LZW, or unusual.
    const std::pair<const char*, const char*> warnedOfWhole[] = {
        {"old-lzw.tif", "LZWPreDecode: Old-style LZW codes, convert file"},
        {"jpeg-adobe.tif", "JPEGLib: Unknown Adobe color transform code 7"},
    };
    for (const auto& [name, warning] : warnedOfWhole) {
        const TiffVerdict libtiff = LibtiffVerdict(folder_ + "/w/" + name);
        ASSERT_TRUE(libtiff.opens && libtiff.failed < 0) << name << ": " << libtiff.reason;
        ASSERT_EQ(libtiff.warning, warning) << name;
    }
    const uint32_t rowBytes = 160 * 3;
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;  // empty: the first warning libtiff gives while it decodes the data
    };
    const Case cases[] = {
        {"a JPEG strip cut short", WithStripByteCount(jpeg, 5, static_cast<uint32_t>(jpegParts[5].count / 2)), ""},
        // Runs of 100 copies, which overrun the last row of the strip.
        {"PackBits garbage", Overwritten(packbits, packbitsParts[11], "\x9d\x55"), ""},
        {"an uncompressed last strip short of its rows", WithStripByteCount(plain, 11, 8 * rowBytes - 1),
         "strip 11 fails: its " + std::to_string(8 * rowBytes - 1) + " stored bytes are fewer than its rows take (" +
             std::to_string(8 * rowBytes) + ")"},
        {"a single uncompressed strip short of its rows", WithStripByteCount(single, 0, 50 * rowBytes),
         "strip 0 fails: its stored byte count is zero, past the end of the file or short of its rows"},
    };
    for (const Case& c : cases) {
        const std::string dir = folder_ + "/" + std::to_string(&c - cases);
        fs::create_directories(dir);
        const std::string damaged = dir + "/f_0000.tif";
        WriteBytes(damaged, c.bytes);
        std::string reason = c.reason;
        if (reason.empty()) {
            const TiffVerdict libtiff = LibtiffVerdict(damaged);
            ASSERT_TRUE(libtiff.opens && libtiff.failed < 0) << c.what << ": libtiff refuses it: " << libtiff.reason;
            ASSERT_GE(libtiff.warned, 0) << c.what << ": libtiff decodes it without a warning";
            reason = libtiff.part + " " + std::to_string(libtiff.warned) + " fails: " + libtiff.warning;
        }
        const ProgramResult result = Render(dir + "/f_%04d.tif", dir + "/out/f_%04d.png");
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err,
                  "velmora-host: cannot read image " + damaged + ": the TIFF data cannot be decoded (" + reason + ")\n")
            << c.what;
    }
    // The same files whole, one with a tag libtiff does not know and those it warns of whole are read
    // as they are.
    const char* const whole[] = {"jpeg.tif",  "packbits.tif", "plain.tif",     "single.tif",
                                 "noted.tif", "old-lzw.tif",  "jpeg-adobe.tif"};
    for (const char* name : whole) {
        const std::string dir = folder_ + "/whole-" + name;
        fs::create_directories(dir);
        fs::copy_file(folder_ + "/w/" + name, dir + "/f_0000.tif");
        const ProgramResult result = Render(dir + "/f_%04d.tif", dir + "/out/f_%04d.tif");
        EXPECT_EQ(result.code, 0) << name << ": " << result.err;
        const cv::Mat in = cv::imread(dir + "/f_0000.tif", cv::IMREAD_UNCHANGED);
        const cv::Mat out = cv::imread(dir + "/out/f_0000.tif", cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(in.empty()) << name;
        ASSERT_EQ(out.size(), in.size()) << name;
        EXPECT_EQ(cv::norm(out, in, cv::NORM_INF), 0.0) << name;
    }
}

// A TIFF of 8 bytes of data that declares an 8-bit RGB image of `side` x `side` pixels in one
// strip or tile.
std::string TiffDeclaring(uint32_t side, uint16_t compression, bool tiled, const std::string& path) {
    TIFF* file = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    TIFFSetField(file, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(file, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(file, TIFFTAG_COMPRESSION, compression);
    unsigned char data[8] = {0x80, 0x00, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
    if (tiled) {
        TIFFSetField(file, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(file, TIFFTAG_TILELENGTH, side);
        EXPECT_EQ(TIFFWriteRawTile(file, 0, data, sizeof data), 8);
    } else {
        TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, side);
        EXPECT_EQ(TIFFWriteRawStrip(file, 0, data, sizeof data), 8);
    }
    TIFFClose(file);
    return FileText(path);
}

TEST_F(HostProgramTest, ATinyTiffDeclaringAHugeImageIsRefusedWithoutTheMemoryItDeclares) {
    // 30000 x 30000 RGB pixels are 2.7 GB; the host reading a small clip holds a small part of the
    // bound, a sanitizer's shadow memory included.
    constexpr long kBoundKiB = 1024 * 1024;
    Generate(folder_ + "/clip/f_%04d.tif", "0:0", "640x360");
    struct Case {
        const char* what;
        uint16_t compression;
        bool tiled;
    };
    const Case cases[] = {
        {"an LZW strip", COMPRESSION_LZW, false},
        {"an LZW tile", COMPRESSION_LZW, true},
        {"an uncompressed strip", COMPRESSION_NONE, false},
        {"a Deflate strip", COMPRESSION_ADOBE_DEFLATE, false},
    };
    for (const Case& c : cases) {
        const std::string dir = folder_ + "/" + std::to_string(&c - cases);
        fs::create_directories(dir + "/alone");
        const std::string alone = dir + "/alone/f_0000.tif";
        const std::string tiny = TiffDeclaring(30000, c.compression, c.tiled, alone);
        ASSERT_LT(tiny.size(), 200u) << c.what;
        // Alone, the frame is damaged: its data holds nothing like the rows it declares.
        const ProgramResult first = Render(dir + "/alone/f_%04d.tif", dir + "/alone/out/f_%04d.png");
        EXPECT_EQ(first.code, 1) << c.what;
        const std::string refused = "velmora-host: cannot read image " + alone + ": the TIFF data cannot be decoded (" +
                                    (c.tiled ? "tile" : "strip") + " 0 fails: ";
        EXPECT_EQ(first.err.rfind(refused, 0), 0u) << c.what << ": " << first.err;
        EXPECT_LT(first.peakResidentKiB, kBoundKiB) << c.what;
        // As the second frame of a 640 x 360 clip it has the wrong size, which its header says.
        fs::create_directories(dir + "/clip");
        fs::copy_file(folder_ + "/clip/f_0000.tif", dir + "/clip/f_0000.tif");
        WriteBytes(dir + "/clip/f_0001.tif", tiny);
        const ProgramResult second = Render(dir + "/clip/f_%04d.tif", dir + "/clip/out/f_%04d.png");
        EXPECT_EQ(second.code, 1) << c.what;
        EXPECT_EQ(second.err,
                  "velmora-host: source frame " + dir + "/clip/f_0001.tif is 30000x30000, the clip is 640x360\n")
            << c.what;
        EXPECT_LT(second.peakResidentKiB, kBoundKiB) << c.what;
    }
}

TEST_F(HostProgramTest, AFrameFileTooLargeToDecodeIsRefusedFromItsSizeWithoutBeingRead) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
    // A 64 GiB sparse second frame: reading it whole would take four times the address space the
    // program is given, which is still many times what its libraries, threads and arenas reserve on
    // any machine, however many cores it has.
    const std::string input = folder_ + "/in/frame_%04d.png";
    const std::string huge = FramePath(input, 1);
    fs::resize_file(huge, uintmax_t{64} << 30);
    ProgramSetup limited;
    limited.addressBytes = rlim_t{16} << 30;
    const ProgramResult result = Render(input, folder_ + "/out/frame_%04d.png", {"--render-threads", "4"}, limited);
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_EQ(result.err, "velmora-host: cannot read image " + huge + ": the file is larger than 2147483647 bytes\n");
#endif
}

// An APP1 segment holding EXIF data whose one tag is the orientation, big-endian.
std::string ExifOrientationSegment(int orientation) {
    const std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + static_cast<char>(orientation) +
                             std::string("\0\0", 2) + std::string(4, '\0');
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const size_t length = payload.size() + 2;
    return std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + payload;
}

// How a picture is stored so that a viewer turning it by the orientation shows `upright`, and how
// the viewer turns what was stored.
cv::Mat StoredFor(const cv::Mat& upright, int orientation) {
    cv::Mat stored;
    switch (orientation) {
        case 3: cv::rotate(upright, stored, cv::ROTATE_180); break;
        case 6: cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        case 8: cv::rotate(upright, stored, cv::ROTATE_90_CLOCKWISE); break;
        default: stored = upright.clone();
    }
    return stored;
}

cv::Mat Shown(const cv::Mat& stored, int orientation) {
    cv::Mat shown;
    switch (orientation) {
        case 3: cv::rotate(stored, shown, cv::ROTATE_180); break;
        case 6: cv::rotate(stored, shown, cv::ROTATE_90_CLOCKWISE); break;
        case 8: cv::rotate(stored, shown, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        default: shown = stored.clone();
    }
    return shown;
}

TEST_F(HostProgramTest, EveryJpegFrameOfTheClipIsTurnedAsItsExifOrientationSays) {
    // One picture, stored four ways: upright without a tag, and turned with the tag that turns it back.
    const cv::Mat upright = cv::imread(folder_ + "/in/frame_0002.png", cv::IMREAD_UNCHANGED);
    const int orientations[] = {1, 6, 3, 8};
    const std::string dir = folder_ + "/turned";
    fs::create_directories(dir);
    std::vector<cv::Mat> expected;
    for (int i = 0; i < 4; ++i) {
        const std::string jpeg = JpegOf(StoredFor(upright, orientations[i]));
        const std::string tagged =
            orientations[i] == 1 ? jpeg : jpeg.substr(0, 2) + ExifOrientationSegment(orientations[i]) + jpeg.substr(2);
        WriteBytes(FramePath(dir + "/f_%04d.jpg", i), tagged);
        // What the decoder makes of the stored picture (which ignores the tag with this flag), turned.
        expected.push_back(Shown(
            cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_UNCHANGED), orientations[i]));
    }
    const ProgramResult result = Render(dir + "/f_%04d.jpg", dir + "/out/f_%04d.png");
    ASSERT_EQ(result.code, 0) << result.err;
    for (int i = 0; i < 4; ++i) {
        const cv::Mat written = cv::imread(FramePath(dir + "/out/f_%04d.png", i), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.cols, 40) << "orientation " << orientations[i];
        ASSERT_EQ(written.rows, 24) << "orientation " << orientations[i];
        EXPECT_EQ(cv::norm(written, expected[static_cast<size_t>(i)], cv::NORM_INF), 0.0)
            << "orientation " << orientations[i];
    }
    const ProgramResult help = RunHostProgram({"--help"}, folder_);
    EXPECT_NE(help.out.find("each turned\n                            upright as its EXIF or TIFF orientation says"),
              std::string::npos)
        << help.out;
}

TEST_F(HostProgramTest, OutputThatCannotBeWrittenFailsTheRunAndAClosedPipeEndsItQuietly) {
    const std::vector<std::string> render{"--bundle", testing::PassThroughBundle(),
                                          "--input",  folder_ + "/in/frame_%04d.png",
                                          "--output", folder_ + "/out/f_%04d.png"};
    const std::vector<std::string> listing{"--bundle", testing::PassThroughBundle(), "--list-parameters"};
    const std::vector<std::string> generate{"--generate-test-clip", folder_ + "/gen/g_%04d.png", "--frames", "0:1"};
    const std::string full = "velmora-host: cannot write to standard output: No space left on device\n";
    struct Case {
        std::vector<std::string> arguments;
        Stream out;
        bool pipeSignalIgnored;
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, Stream::Full, false, full},
        {listing, Stream::Full, false, full},
        {generate, Stream::Full, false, full},
        {render, Stream::Full, false, full},
        {{"--help"}, Stream::PipeWithoutReader, false, ""},
        {{"--help"}, Stream::PipeWithoutReader, true, ""},
        {listing, Stream::PipeWithoutReader, true, ""},
        {render, Stream::PipeWithoutReader, false, ""},
    };
    for (const Case& c : cases) {
        ProgramSetup setup;
        setup.out = c.out;
        setup.pipeSignalIgnored = c.pipeSignalIgnored;
        const ProgramResult result = RunHostProgram(c.arguments, folder_, setup);
        EXPECT_EQ(result.code, 1) << c.arguments[0] << " " << c.arguments.back();
        EXPECT_EQ(result.err, c.err) << c.arguments[0] << " " << c.arguments.back();
    }
    // The work itself was done: only its report was lost.
    EXPECT_EQ(FileNames(folder_ + "/out").size(), 8u);
    EXPECT_EQ(FileNames(folder_ + "/gen").size(), 2u);
}

TEST_F(HostProgramTest, AClosedStandardStreamIsNeverTakenByAFileThePluginOpens) {
    const std::string log = folder_ + "/plugin.log";
    struct Case {
        std::vector<std::string> arguments;
        Stream out;
        Stream err;
        int code;
    };
    const Case cases[] = {
        // The listing goes to stdout, which the log would otherwise be.
        {{"--bundle", VELMORA_LOGGING_BUNDLE_DIR, "--list-parameters"}, Stream::Closed, Stream::File, 0},
        // The failure is said on stderr, which the log would otherwise be.
        {{"--bundle", VELMORA_LOGGING_BUNDLE_DIR, "--input", folder_ + "/in/frame_%04d.png", "--output",
          folder_ + "/out/f_%04d.png", "--set", "volume=11"},
         Stream::File,
         Stream::Closed,
         1},
    };
    for (const Case& c : cases) {
        fs::remove(log);
        ProgramSetup setup;
        setup.out = c.out;
        setup.err = c.err;
        setup.environment = {"VELMORA_TEST_PLUGIN_LOG=" + log};
        const ProgramResult result = RunHostProgram(c.arguments, folder_, setup);
        EXPECT_EQ(result.code, c.code) << c.arguments.back();
        EXPECT_EQ(FileText(log), "logging plug-in loaded\n") << c.arguments.back();
    }
}

// A folder below `base` whose path, with "/" and a name of `nameLength` bytes after it, is `total`
// bytes long.
std::string FolderForPathOf(const std::string& base, size_t total, size_t nameLength) {
    std::string folder = base;
    size_t remaining = total - nameLength - 1 - base.size();  // each folder adds "/" and its name
    while (remaining > 0) {
        size_t length = std::min<size_t>(remaining - 1, 200);
        if (remaining - 1 - length == 1) --length;  // room for one more folder of a byte at least
        folder += "/" + std::string(length, 'd');
        remaining -= 1 + length;
    }
    fs::create_directories(folder);
    return folder;
}

TEST_F(HostProgramTest, FramesAndProjectsWithNamesAndPathsAtTheLimitsAreWritten) {
    const std::string in = folder_ + "/in/frame_%04d.png";
    // File names of 255 bytes (NAME_MAX) and paths of 4095 bytes (PATH_MAX, less the closing zero).
    const std::string longFrames = std::string(247, 'n') + "%04d.png";  // 255 bytes with the number in
    const std::string longProject = std::string(251, 'p') + ".vhp";
    const std::string deep = FolderForPathOf(folder_ + "/deep", 4095, 255);
    const std::string deepShort = FolderForPathOf(folder_ + "/short", 4095, 10);
    struct Case {
        std::string output;
        std::string project;
    };
    const Case cases[] = {
        {folder_ + "/long/" + longFrames, folder_ + "/long/" + longProject},
        {deep + "/" + longFrames, deep + "/" + longProject},
        {deepShort + "/f_%04d.png", deepShort + "/projec.vhp"},
    };
    for (const Case& c : cases) {
        const std::string written = FramePath(c.output, 7);
        ASSERT_EQ(fs::path(c.project).filename().string().size(), fs::path(written).filename().string().size());
        ASSERT_LE(written.size(), 4095u);
        const ProgramResult result = Render(in, c.output, {"--frames", "6:7", "--project", c.project});
        EXPECT_EQ(result.code, 0) << written.size() << ": " << result.err;
        const std::string folder = fs::path(written).parent_path();
        const std::set<std::string> names{fs::path(FramePath(c.output, 6)).filename(), fs::path(written).filename(),
                                          fs::path(c.project).filename()};
        EXPECT_EQ(FileNames(folder), names) << "no temporary file stays behind";
        EXPECT_EQ(FileText(written), FileText(FramePath(in, 7)));
    }
    // The generated clip's writer is the same.
    const std::string generated = deepShort + "/g_%04d.png";
    ASSERT_EQ(RunHostProgram({"--generate-test-clip", generated, "--frames", "0:0"}, folder_).code, 0);
    EXPECT_TRUE(fs::is_regular_file(FramePath(generated, 0)));
}

// Counts what libtiff warns of while it reads a file.
int gTiffWarnings = 0;
void CountTiffWarning(const char*, const char*, va_list) { ++gTiffWarnings; }

// A TIFF file's alpha kind (0 when it names none), its bits per sample, and its samples as stored,
// blue first as OpenCV keeps them, read scanline by scanline with libtiff.
struct StoredTiff {
    int alpha = 0;
    int bits = 0;
    cv::Mat samples;
};

StoredTiff ReadStoredTiff(const std::string& path, int type) {
    StoredTiff stored;
    TIFF* file = TIFFOpen(path.c_str(), "r");
    if (file == nullptr) return stored;
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    uint16_t bits = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    if (TIFFGetField(file, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 && count == 1) stored.alpha = kinds[0];
    TIFFGetField(file, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(file, TIFFTAG_IMAGELENGTH, &height);
    stored.bits = bits;
    cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), type);
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(file, rgba.ptr(static_cast<int>(y)), y, 0) != 1) rgba.release();
        if (rgba.empty()) break;
    }
    TIFFClose(file);
    if (!rgba.empty()) cv::cvtColor(rgba, stored.samples, cv::COLOR_RGBA2BGRA);
    return stored;
}

TEST_F(HostProgramTest, TiffFramesWithAlphaSayWhatTheirAlphaIs) {
    struct Case {
        const char* name;
        int type;
        int bits;
    };
    const Case cases[] = {{"rgba8", CV_8UC4, 8}, {"rgba16", CV_16UC4, 16}, {"rgba32", CV_32FC4, 32}};
    const TIFFErrorHandler previous = TIFFSetWarningHandler(CountTiffWarning);
    for (const Case& c : cases) {
        const std::string dir = folder_ + "/" + c.name;
        fs::create_directories(dir);
        cv::Mat source(12, 16, c.type);
        cv::randu(source, 0, c.bits == 32 ? 1.0 : c.bits == 16 ? 65535 : 255);
        ASSERT_TRUE(cv::imwrite(dir + "/f_0000.tif", source));
        // The source, then the frames the first run wrote, which the host reads back as it wrote them.
        for (const char* run : {"out", "again"}) {
            const std::string input = std::string(run) == "out" ? dir + "/f_%04d.tif" : dir + "/out/f_%04d.tif";
            const ProgramResult result = Render(input, dir + "/" + run + "/f_%04d.tif");
            ASSERT_EQ(result.code, 0) << c.name << ": " << result.err;
            gTiffWarnings = 0;
            const StoredTiff written = ReadStoredTiff(dir + "/" + run + "/f_0000.tif", c.type);
            EXPECT_EQ(gTiffWarnings, 0) << c.name << " " << run;
            EXPECT_EQ(written.alpha, EXTRASAMPLE_UNASSALPHA) << c.name << ": the source clip is not premultiplied";
            EXPECT_EQ(written.bits, c.bits) << c.name;
            ASSERT_FALSE(written.samples.empty()) << c.name << " " << run;
            EXPECT_EQ(cv::norm(written.samples, source, cv::NORM_INF), 0.0) << c.name << " " << run;
        }
    }
    TIFFSetWarningHandler(previous);

    // A premultiplied frame says its alpha is associated; a float RGB frame is stored exactly.
    FloatFrame frame;
    frame.width = 3;
    frame.height = 2;
    frame.fileDepth = 32;
    frame.fileChannels = 4;
    frame.premultiplied = true;
    frame.rgba = {0.1f,  0.2f, 0.3f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.5f, 0.125f, 0.5f,
                  1e-7f, 0.3f, 0.7f, 1.0f, 0.4f, 0.4f, 0.4f, 0.4f, 0.9f,  0.1f, 0.9f,   1.0f};
    ASSERT_TRUE(WriteImageFile(folder_ + "/premultiplied.tif", frame).ok());
    EXPECT_EQ(ReadStoredTiff(folder_ + "/premultiplied.tif", CV_32FC4).alpha, EXTRASAMPLE_ASSOCALPHA);
    frame.fileChannels = 3;
    for (size_t i = 3; i < frame.rgba.size(); i += 4) frame.rgba[i] = 1.0f;
    ASSERT_TRUE(WriteImageFile(folder_ + "/rgb32.tif", frame).ok());
    FloatFrame read;
    ASSERT_TRUE(ReadImageFile(folder_ + "/rgb32.tif", read).ok());
    EXPECT_EQ(read.rgba, frame.rgba);
    EXPECT_EQ(read.fileChannels, 3);
}

TEST_F(HostProgramTest, MessagesSayWhatHappened) {
    // A project that reads within the 8 MiB limit but grows past it when written again: raw tabs in
    // a value, which the writer escapes to two bytes each.
    const std::string project = folder_ + "/tabs.vhp";
    const std::string projectText =
        "velmora-host-project-v1\nparam note OfxParamTypeString " + std::string(size_t{5} << 20, '\t') + "\n";
    WriteBytes(project, projectText);
    const ProgramResult grown =
        Render(folder_ + "/in/frame_%04d.png", folder_ + "/out/f_%04d.png", {"--project", project, "--frames", "0"});
    EXPECT_EQ(grown.code, 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(grown.err, match,
                                 std::regex("velmora-host: cannot write project file " + project +
                                            ": it would be ([0-9]+) bytes, more than the 8 MiB a project may hold\n")))
        << grown.err;
    EXPECT_GT(std::stoull(match[1]), (uint64_t{10} << 20));
    EXPECT_EQ(FileText(project), projectText);
    EXPECT_EQ(FileNames(folder_), (std::set<std::string>{"in", "out", "tabs.vhp", "child.out", "child.err"}))
        << "no temporary file stays behind";

    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int code;
        std::string line;
    };
    const std::string in = folder_ + "/in/frame_%04d.png";
    const std::string logging = VELMORA_LOGGING_BUNDLE_DIR;
    const Case cases[] = {
        {{"--bundle", logging, "--list-parameters"},
         {"VELMORA_TEST_PLUGIN_PARAM_TYPE=OfxParamTypeRGB"},
         1,
         "the plug-in's describe-in-context action failed with kOfxStatFailed after this host refused its "
         "parameter 'tint' of type OfxParamTypeRGB, a type it does not hold"},
        {{"--bundle", logging, "--input", in, "--output", folder_ + "/o_%04d.png"},
         {"VELMORA_TEST_PLUGIN_PARAM_TYPE=OfxParamTypeRainbow"},
         1,
         "the plug-in's describe-in-context action failed with kOfxStatFailed after this host refused its "
         "parameter 'tint' of type OfxParamTypeRainbow, a type it does not hold"},
        {{"--bundle", testing::PassThroughBundle(), "--input", folder_ + "/in/frame_%04d%.png", "--output",
          folder_ + "/o_%04d.png"},
         {},
         1,
         "frame pattern has an unknown % conversion (it may hold one %d, %Nd or %0Nd, and %% for a percent sign): " +
             folder_ + "/in/frame_%04d%.png"},
        {{"--bundle", testing::PassThroughBundle(), "--input", in, "--output", folder_ + "/o_%04d_%.png"},
         {},
         1,
         "frame pattern has an unknown % conversion (it may hold one %d, %Nd or %0Nd, and %% for a percent sign): " +
             folder_ + "/o_%04d_%.png"},
        {{"--bundle", testing::PassThroughBundle(), "--input", in, "--output", folder_ + "/o_%04d_%d.png"},
         {},
         1,
         "frame pattern has more than one frame number: " + folder_ + "/o_%04d_%d.png"},
    };
    for (const Case& c : cases) {
        ProgramSetup setup;
        setup.environment = c.environment;
        const ProgramResult result = RunHostProgram(c.arguments, folder_, setup);
        EXPECT_EQ(result.code, c.code) << c.line;
        EXPECT_EQ(result.err, "velmora-host: " + c.line + "\n");
    }
}

}  // namespace
}  // namespace velmora::host
