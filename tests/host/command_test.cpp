/*
 * Exercises the host's command line from end to end, checking the exit code, the text on both
 * output streams and the files a run leaves behind. A fixture first generates a small clip with
 * the command itself, and the tests then add options to a working set of render arguments.
 * RunCommand calls the command inside the test process, while runs that need a limit on file size
 * or address space go through RunHostProgram. Error text is compared whole, so a change of
 * wording, an extra line or a different order of messages fails here.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "host/FrameFilesInternal.h"
#include "host/HostCommandInternal.h"
#include "host/ProjectFileInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

// What one in-process run leaves behind. The tests below expect code 0 for success, 1 for a run
// that failed on its files, project, parameters or plug-in, and 2 for an option that is unknown or
// malformed.
struct CommandResult {
    int code = 0;
    std::string out;
    std::string err;
};

// String streams stand in for the standard streams, so the output can be compared as text. The
// command shares this process with the tests, which is why a run under a resource limit cannot use
// this helper.
CommandResult RunCommand(std::vector<std::string> arguments, const std::string& input = std::string()) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    CommandResult result;
    result.code = RunHostCommand(arguments, in, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

using testing::FileText;
using testing::ProgramSetup;
using testing::RunHostProgram;

// Names of the direct entries, without their folder and without descending into subfolders. The
// set makes a comparison independent of the order in which the directory lists them.
std::set<std::string> FileNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

class HostCommandTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
    // frames 3 to 7 being there. As the clip starts at 3, taking a frame's index for its number
    // would look for files that do not exist.
    void SetUp() override {
        folder_ = testing::MakeScratchFolder();
        ASSERT_FALSE(folder_.empty());
        const CommandResult generated =
            RunCommand({"--generate-test-clip", folder_ + "/in/frame_%04d.png", "--frames", "3:7", "--size", "40x24"});
        ASSERT_EQ(generated.code, 0) << generated.err;
    }
    // The order and the number of entries matter to the callers: index 5 is the output pattern,
    // which one test replaces, and another cuts the list back to these six entries. Options
    // appended later override the ones given here.
    std::vector<std::string> RenderArguments() const {
        return {"--bundle", testing::PassThroughBundle(),   "--input", folder_ + "/in/frame_%04d.png",
                "--output", folder_ + "/out/frame_%04d.png"};
    }
    std::string folder_;
};

TEST_F(HostCommandTest, RendersTheGeneratedClipBitExactlyAndKeepsTheProject) {
    std::vector<std::string> arguments = RenderArguments();
    arguments.insert(arguments.end(), {"--project", folder_ + "/clip.vhp", "--set", "gain=1"});
    const CommandResult first = RunCommand(arguments);
    ASSERT_EQ(first.code, 0) << first.err;
    // No --frames is given, so the count comes from the files found: frames 3 to 7 are 7 - 3 + 1 =
    // 5.
    EXPECT_EQ(first.out, "velmora-host: rendered 5 frames to " + folder_ + "/out/frame_%04d.png\n");
    for (int frame = 3; frame <= 7; ++frame) {
        FloatFrame in;
        FloatFrame out;
        ASSERT_TRUE(ReadImageFile(FramePath(folder_ + "/in/frame_%04d.png", frame), in).ok());
        ASSERT_TRUE(ReadImageFile(FramePath(folder_ + "/out/frame_%04d.png", frame), out).ok());
        // Exact float equality holds because both files store 8-bit codes and a gain of 1 leaves
        // the pixels alone; a single code of difference would fail.
        EXPECT_EQ(out.rgba, in.rgba) << "frame " << frame;
        EXPECT_EQ(out.fileChannels, 3);
        EXPECT_EQ(out.fileDepth, 8);
    }
    // The state the plug-in wrote in the first run is there in the second, which changes nothing.
    arguments.resize(6);
    // Cutting the list to its six base entries dropped --set and the first --project. This run
    // therefore sets no gain, and the note read below can only come from what the first run saved.
    arguments.insert(arguments.end(), {"--project", folder_ + "/clip.vhp", "--frames", "4:5"});
    const CommandResult second = RunCommand(arguments);
    ASSERT_EQ(second.code, 0) << second.err;
    ProjectState project;
    ASSERT_TRUE(ReadProjectFile(folder_ + "/clip.vhp", project).ok());
    // Find returns a pointer, and a missing parameter must stop the test here, before the next
    // line dereferences it.
    ASSERT_NE(project.Find("note"), nullptr);
    EXPECT_EQ(project.Find("note")->value, "gain edited to 1.000000");
}

TEST_F(HostCommandTest, BadInputEndsWithOneLineNamingWhatWasWrong) {
    std::ofstream(folder_ + "/broken.png") << "this is not a picture";
    // A JPEG cut short, as a full disk or an interrupted copy leaves it.
    std::string jpeg;
    {
        FloatFrame frame;
        ASSERT_TRUE(ReadImageFile(FramePath(folder_ + "/in/frame_%04d.png", 3), frame).ok());
        ASSERT_TRUE(WriteImageFile(folder_ + "/whole.jpg", frame).ok());
        jpeg = FileText(folder_ + "/whole.jpg");
        // Two thirds of the bytes keep the start of the JPEG but not its end, so the file is
        // recognised as a JPEG and fails with the decoder's own message about the missing data.
        std::ofstream(folder_ + "/cut.jpg", std::ios::binary) << jpeg.substr(0, jpeg.size() * 2 / 3);
        // A clip whose second frame is wider than its first.
        ASSERT_TRUE(WriteImageFile(folder_ + "/mixed/f_0000.png", frame).ok());
        // The width goes from 40 to 48, and the resize adds 8 * 24 * 4 = 768 floats at the end of
        // the buffer. Existing pixels shift between rows, which does not matter, as the case is
        // about the size alone.
        frame.width += 8;
        frame.rgba.resize(static_cast<size_t>(frame.width) * frame.height * 4, 0.5f);
        ASSERT_TRUE(WriteImageFile(folder_ + "/mixed/f_0001.png", frame).ok());
    }
    struct Case {
        std::vector<std::string> changes;  // appended to a working command line
        int code;
        std::string line;
    };
    const std::string in = folder_ + "/in/frame_%04d.png";
    // Each expected line leaves out the program prefix and the line break, which the loop adds. In
    // the "3:9" case the files end at frame 7, so 8 is the first one missing and the one to be
    // named.
    const Case cases[] = {
        {{"--bundle", folder_ + "/none.ofx.bundle"}, 1, "plug-in bundle not found: " + folder_ + "/none.ofx.bundle"},
        {{"--bundle", VELMORA_EMPTY_BUNDLE},
         1,
         std::string("plug-in binary ") + VELMORA_EMPTY_BUNDLE +
             "/Contents/Linux-x86-64/Empty.ofx does not export "
             "OfxGetNumberOfPlugins"},
        {{"--frames", "3:9"}, 1, "image file not found: " + FramePath(in, 8)},
        {{"--input", folder_ + "/broken.png", "--frames", "0"}, 1, "cannot read image " + folder_ + "/broken.png"},
        {{"--input", folder_ + "/cut.jpg", "--frames", "0"},
         1,
         "cannot read image " + folder_ +
             "/cut.jpg: the JPEG data is cut short or damaged (Premature end of JPEG file)"},
        {{"--input", folder_ + "/mixed/f_%04d.png", "--render-threads", "1"},
         1,
         "source frame " + folder_ + "/mixed/f_0001.png is 48x24, the clip is 40x24"},
        // One file is one frame, however long the range asked for.
        {{"--input", folder_ + "/whole.jpg", "--frames", "0:9007199254740992"},
         1,
         "the input " + folder_ + "/whole.jpg has no frame number, so --frames can name one frame only"},
        {{"--set", "volume=11"}, 1, "unknown parameter 'volume'"},
        {{"--set", "gain"}, 2, "--set takes NAME=VALUE, not 'gain'"},
        {{"--frames", "5:2"}, 2, "--frames takes FIRST:LAST with FIRST <= LAST, not '5:2'"},
        {{"--render-threads", "0"}, 2, "--render-threads takes a number from 1 to 256"},
        {{"--loud"}, 2, "unknown option '--loud' (see --help)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = RenderArguments();
        // The changes come after the base arguments, so a repeated option such as --input or
        // --bundle takes the place of the working value.
        arguments.insert(arguments.end(), c.changes.begin(), c.changes.end());
        const CommandResult result = RunCommand(arguments);
        EXPECT_EQ(result.code, c.code) << c.line;
        // Comparing the whole stream also proves that nothing else was printed before or after the
        // line.
        EXPECT_EQ(result.err, "velmora-host: " + c.line + "\n");
    }
}

TEST_F(HostCommandTest, FailingRenderReportsThePluginMessageAndTheFrame) {
    std::vector<std::string> arguments = RenderArguments();
    arguments.insert(arguments.end(), {"--set", "fail_frame=5", "--render-threads", "1"});
    const CommandResult result = RunCommand(arguments);
    EXPECT_EQ(result.code, 1);
    // The plug-in's own message comes first and the host's line about the failed render second.
    // With one render thread the frames follow one another, which keeps this text the same from
    // run to run.
    EXPECT_EQ(result.err,
              "velmora-host: persistent OfxMessageError [velmora.test] frame 5 refused\n"
              "velmora-host: render of frame 5 failed with kOfxStatFailed\n");
}

TEST_F(HostCommandTest, FramesThatCannotBeWrittenFailTheRunNamingThemAndTheFramesWritten) {
    // "blocked" is a file, so no frame can go below it; in "parts", frame 5's folder is a file.
    std::ofstream(folder_ + "/blocked") << "a file";
    std::filesystem::create_directories(folder_ + "/parts");
    // The output pattern used for this folder puts the frame number in the folder name, so frame 5
    // needs a folder at the very path where this file sits, and the other frames are unaffected.
    std::ofstream(folder_ + "/parts/0005") << "a file";
    const std::string project = folder_ + "/kept.vhp";
    const std::string projectText = "velmora-host-project-v1\nparam gain OfxParamTypeDouble 1\n";
    struct Case {
        std::string output;
        std::string line;
    };
    // The message names the first frame that failed and then sums up the rest as ranges. With 5
    // blocked out of 3 to 7, the written frames become "3-4, 6-7"; with all of them blocked there
    // is no written list.
    const Case cases[] = {
        {folder_ + "/blocked/frame_%04d.png",
         "cannot write image " + folder_ +
             "/blocked/frame_0003.png: Not a directory (not written: frames 3-7; no frame "
             "was written)"},
        {folder_ + "/parts/%04d/frame.png",
         "cannot write image " + folder_ +
             "/parts/0005/frame.png: Not a directory (not written: frame 5; written: "
             "frames 3-4, 6-7)"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so that the second comparison does not depend on what the
        // first run did to the file.
        std::ofstream(project, std::ios::trunc) << projectText;
        std::vector<std::string> arguments = RenderArguments();
        arguments[5] = c.output;
        arguments.insert(arguments.end(), {"--project", project, "--set", "gain=1"});
        const CommandResult result = RunCommand(arguments);
        EXPECT_EQ(result.code, 1) << c.output;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "velmora-host: " + c.line + "\n");
        // Setting the gain makes the plug-in write its note, as the first test shows, so a project
        // saved in spite of the failure would differ from this text.
        EXPECT_EQ(FileText(project), projectText) << "a failed run leaves the project as it was";
    }
    // One frame's failure does not hold back the others: the frames on both sides of 5 are on disk
    // although the run ended with code 1.
    for (int frame : {3, 4, 6, 7}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(FramePath(folder_ + "/parts/%04d/frame.png", frame))) << frame;
    }
}

TEST_F(HostCommandTest, FramesCutShortByAFullDiskFailTheRunAndLeaveTheFramesThatWereThere) {
    struct Case {
        const char* extension;
        int width;
        int height;
    };
    const Case cases[] = {{".png", 40, 24}, {".jpg", 320, 180}, {".tif", 64, 48}};
    for (const Case& c : cases) {
        // Adding 1 to the pointer skips the dot, so ".png" gives the folder "/fullpng" and the
        // formats do not share files.
        const std::string dir = folder_ + "/full" + (c.extension + 1);
        const std::string input = dir + "/in/f_%04d.png";
        const std::string output = dir + "/out/f_%04d" + std::string(c.extension);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        // The source clip is PNG for all three cases; the extension under test applies to the
        // output alone.
        ASSERT_EQ(RunCommand({"--generate-test-clip", input, "--frames", "0:1", "--size", size}).code, 0);
        // Frames of an earlier run, flat grey, which a failed run must leave as they are.
        FloatFrame old;
        old.width = c.width;
        old.height = c.height;
        old.fileChannels = 3;
        old.rgba.assign(static_cast<size_t>(c.width) * c.height * 4, 0.5f);
        std::string oldBytes[2];
        for (int frame = 0; frame < 2; ++frame) {
            // Written from the test process, which has no file size limit, and read back at once
            // so that the later comparison covers the exact bytes.
            ASSERT_TRUE(WriteImageFile(FramePath(output, frame), old).ok());
            oldBytes[frame] = FileText(FramePath(output, frame));
        }
        // What a frame takes on disk, by the encoder itself: the limit allows half of it.
        const cv::Mat source = cv::imread(FramePath(input, 0), cv::IMREAD_UNCHANGED);
        std::vector<unsigned char> encoded;
        // The quality setting affects JPEG alone. The encoded size gives a limit that fits the
        // format and picture, instead of a fixed number that might let a small file through.
        ASSERT_TRUE(cv::imencode(c.extension, source, encoded, {cv::IMWRITE_JPEG_QUALITY, 95}));
        const std::vector<std::string> arguments = {
            "--bundle", testing::PassThroughBundle(), "--input", input, "--output", output};

        ProgramSetup fullDisk;
        fullDisk.fileBytes = encoded.size() / 2;
        const testing::ProgramResult full = RunHostProgram(arguments, dir, fullDisk);
        EXPECT_EQ(full.code, 1) << c.extension << ": " << full.err;
        EXPECT_EQ(full.out, "") << c.extension;
        // "File too large" is the system's text for EFBIG, the error of a write beyond the file
        // size limit. Both frames fail, and the first is the one named.
        EXPECT_EQ(full.err, "velmora-host: cannot write image " + FramePath(output, 0) +
                                ": File too large (not written: frames 0-1; no frame was written)\n");
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_EQ(FileText(FramePath(output, frame)), oldBytes[frame]) << c.extension << " frame " << frame;
        }
        const std::set<std::string> frameNames{"f_0000" + std::string(c.extension),
                                               "f_0001" + std::string(c.extension)};
        // The exact set of names is compared, so a partly written file under another name would
        // show up here as well.
        EXPECT_EQ(FileNames(dir + "/out"), frameNames) << "no temporary file stays behind";

        // With room for a whole frame the same run writes every frame.
        ProgramSetup roomy;
        // Eight times the encoded size leaves a wide margin, so this run shows that the failure
        // above came from the limit and not from the arguments or the folder, which are the same.
        roomy.fileBytes = encoded.size() * 8;
        const testing::ProgramResult room = RunHostProgram(arguments, dir, roomy);
        EXPECT_EQ(room.code, 0) << c.extension << ": " << room.err;
        for (int frame = 0; frame < 2; ++frame) {
            FloatFrame in;
            FloatFrame out;
            ASSERT_TRUE(ReadImageFile(FramePath(input, frame), in).ok());
            ASSERT_TRUE(ReadImageFile(FramePath(output, frame), out).ok()) << c.extension << " frame " << frame;
            EXPECT_EQ(out.width, c.width);
            EXPECT_EQ(out.height, c.height);
            // JPEG changes pixel values, so for it the size is the only thing compared.
            if (std::string(c.extension) != ".jpg") {
                EXPECT_EQ(out.rgba, in.rgba) << c.extension << " frame " << frame;  // lossless formats
            }
        }
        EXPECT_EQ(FileNames(dir + "/out"), frameNames);
    }
}

TEST_F(HostCommandTest, AnOversizedFrameOnARenderThreadIsRefusedNamingItBeforeItIsConverted) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
    // A second frame of 6000 x 6000: 108 MB decoded, and 1 GB more once converted to float RGBA,
    // which the address-space limit does not leave room for.
    const std::string input = folder_ + "/huge/f_%04d.png";
    ASSERT_EQ(RunCommand({"--generate-test-clip", input, "--frames", "0:1", "--size", "40x24"}).code, 0);
    // Replaces the generated frame 1, while frame 0 stays at 40x24 and sets the size of the clip
    // that this one is measured against.
    ASSERT_TRUE(cv::imwrite(FramePath(input, 1), cv::Mat(6000, 6000, CV_8UC3, cv::Scalar(40, 80, 120))));
    ProgramSetup limited;
    // 768 MiB, shifted in rlim_t so that the arithmetic has the type of the limit.
    limited.addressBytes = rlim_t{768} << 20;
    const testing::ProgramResult result =
        RunHostProgram({"--bundle", testing::PassThroughBundle(), "--input", input, "--output",
                        folder_ + "/huge/out/f_%04d.png", "--render-threads", "1"},
                       folder_, limited);
    EXPECT_EQ(result.code, 1) << result.err;
    // The message is about the size and not about memory, which shows that the check came before
    // the large conversion buffer was needed.
    EXPECT_EQ(result.err, "velmora-host: source frame " + FramePath(input, 1) + " is 6000x6000, the clip is 40x24\n");
#endif
}

TEST_F(HostCommandTest, ProjectFilesThatCannotBeReadRefuseTheRunAndStayAsTheyWere) {
    const std::string header = "velmora-host-project-v1\n";
    struct Case {
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {header + "param gain OfxParamTypeDouble 1\nkey gain nan 1\n", "line 3 has a bad key time"},
        {header + "param gain OfxParamTypeDouble nan\n", "line 2 has a value that is not a valid OfxParamTypeDouble"},
        {header + "param gain OfxParamTypeDouble 1\nkey gain 4 nan\n",
         "line 3 has a value that is not a valid OfxParamTypeDouble"},
        {header + "param identity OfxParamTypeBoolean", "line 2 lacks its value"},
        {header + "param gain OfxParamTypeDouble 1.5\nparam fail_frame OfxParamTypeInteger", "line 3 lacks its value"},
        {header + "param fail_frame OfxParamTypeInteger soon\n",
         "line 2 has a value that is not a valid OfxParamTypeInteger"},
    };
    const std::string project = folder_ + "/bad.vhp";
    for (const Case& c : cases) {
        std::ofstream(project, std::ios::trunc) << c.text;
        std::vector<std::string> arguments = RenderArguments();
        arguments.insert(arguments.end(), {"--project", project});
        const CommandResult result = RunCommand(arguments);
        EXPECT_EQ(result.code, 1) << c.problem;
        EXPECT_EQ(result.err, "velmora-host: project file " + project + ": " + c.problem + "\n");
        // A refused project must not be repaired, emptied or saved over: its bytes stay as written
        // above.
        EXPECT_EQ(FileText(project), c.text);
    }
}

TEST_F(HostCommandTest, AProjectThatIsAFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = folder_ + "/project.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the command wait on the FIFO, a writer hands it a valid project and ends it, so that
    // the fault shows as a run that went ahead rather than as a test that never ends.
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        // The command may close its end between this open and the write; the write then fails with
        // EPIPE instead of raising a SIGPIPE that would end the whole test program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const std::string text = "velmora-host-project-v1\nparam gain OfxParamTypeDouble 1\n";
        while (!finished.load()) {
            // Opening a FIFO for writing with O_NONBLOCK fails while nobody reads it, instead of
            // waiting. That lets the loop keep looking at the finished flag; a blocking open would
            // hang the thread when the command never opens the FIFO.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::yield();  // no reader yet
                continue;
            }
            const ssize_t written = ::write(fd, text.data(), text.size());
            static_cast<void>(written);  // a reader that left early reads nothing, which is fine
            ::close(fd);
            return;
        }
    });
    std::vector<std::string> arguments = RenderArguments();
    arguments.insert(arguments.end(), {"--project", fifo});
    // No fatal assertion may stand between the start of the thread and its join: returning early
    // would destroy a joinable std::thread, which ends the program.
    const CommandResult result = RunCommand(arguments);
    // Must come before the join, because with no reader this flag is the writer's only way out of
    // its loop.
    finished.store(true);
    writer.join();
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "velmora-host: project file " + fifo + " is not a regular file\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/out/frame_0003.png"));
    struct stat info;
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    // The path still names the FIFO, so the run did not put a regular project file in its place.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(HostCommandTest, HostIdentityOptionsAreParsed) {
    std::vector<std::string> arguments = RenderArguments();
    arguments.insert(arguments.end(), {"--host-name", "DaVinci Resolve", "--host-version", "21.0.1",
                                       "--emulate-qualified-host", "--no-dialog-suite", "--rights-dialog", "decline"});
    EXPECT_EQ(RunCommand(arguments).code, 0);
    // Appended to a command line that has just succeeded, so the empty part between the two dots
    // is the one thing that can be refused.
    arguments.insert(arguments.end(), {"--host-version", "21..1"});
    EXPECT_EQ(RunCommand(arguments).err, "velmora-host: --host-version takes MAJOR[.MINOR[.MICRO]], not '21..1'\n");
}

}  // namespace
}  // namespace velmora::host
