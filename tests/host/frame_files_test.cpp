/*
 * Checks how frames and project files are named, written and read back, calling the reading and
 * writing functions directly instead of through the command line. Image tests build small float
 * frames or hand-made PNG and TIFF files, pass them through ReadImageFile and WriteImageFile, and
 * compare pixels exactly. Project tests do the same with parameter lists and with malformed text,
 * whose error must name the offending line. Files go into scratch folders made by the tests, and
 * several tests also look at what is left there afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <tiffio.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
    // The rules follow printf. The width counts the minus sign, so -3 under %04d becomes "-003",
    // and under %4d it is padded with spaces. A number wider than its field is never cut, "%%"
    // gives one percent sign, and a pattern without a number gives the same path for any frame.
    const Case cases[] = {
        {"in/frame_%04d.png", 7, "in/frame_0007.png"},
        {"in/frame_%04d.png", 12345, "in/frame_12345.png"},
        {"f%d.tif", -3, "f-3.tif"},
        {"f%4d.tif", 42, "f  42.tif"},
        {"f%4d.tif", -3, "f  -3.tif"},
        {"f%04d.tif", -3, "f-003.tif"},
        {"f%02d.tif", -12345, "f-12345.tif"},
        {"f%d.tif", -9007199254740992, "f-9007199254740992.tif"},
        {"100%%_%02d.png", 5, "100%_05.png"},
        {"still.png", 9, "still.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FramePath(c.pattern, c.frame), c.path) << c.pattern;
    }
    // A pattern holds at most one number, in decimal, and each other percent sign must be doubled.
    // An empty pattern is refused too.
    for (const char* bad : {"a%s.png", "a%d%d.png", "a%.png", "a%0x.png", "a%d%.png", "a%d%", ""}) {
        EXPECT_FALSE(CheckFramePattern(bad).ok()) << bad;
    }
    EXPECT_TRUE(PatternHasFrameNumber("x%03d.png"));
    // The doubled percent sign is literal text, so this pattern names a single file.
    EXPECT_FALSE(PatternHasFrameNumber("x100%%.png"));
}

TEST(FramePatternTest, FrameRangeCountsOnlyNamesThePatternMakes) {
    const std::string folder = testing::MakeScratchFolder();
    // The pattern would write frame 12 as "shot_0012.png", so "shot_12.png" is not one of its
    // names and the last frame stays 9. The .jpg file and the other prefix do not match either.
    for (const char* name : {"shot_0002.png", "shot_0009.png", "shot_12.png", "shot_0005.jpg", "other_0001.png"}) {
        // The content is no picture at all, which shows that the range is found from the names
        // without decoding a file.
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

// Builds a frame whose values survive a trip through a file of the given depth unchanged. For 8
// and 16 bits each value is rounded to a code the file can hold: with step 0.0371, element 1
// becomes round(0.0371 * 255) = 9, stored as 9 / 255. Without that rounding the exact comparisons
// in the tests would fail.
FloatFrame Frame(int width, int height, int depth, int channels, float step) {
    FloatFrame frame;
    frame.width = width;
    frame.height = height;
    frame.fileDepth = depth;
    frame.fileChannels = channels;
    frame.rgba.resize(static_cast<size_t>(width) * height * 4);
    const float levels = depth == 8 ? 255.0f : 65535.0f;
    for (size_t i = 0; i < frame.rgba.size(); ++i) {
        // The remainder keeps the ramp from 0 up to but not including 1, however large the index
        // gets.
        const float value = std::fmod(static_cast<float>(i) * step, 1.0f);
        frame.rgba[i] = depth == 32 ? value : std::round(value * levels) / levels;
        // Each fourth float is alpha. Without an alpha channel in the file it must be 1, since a
        // lower value would make the writer add one.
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
    // The 32-bit float cases use TIFF alone, while 8 and 16 bits are covered in both formats.
    const Case cases[] = {{"rgb8.png", 8, 3},  {"rgba8.png", 8, 4},   {"rgba16.png", 16, 4}, {"rgb16.tif", 16, 3},
                          {"rgba8.tif", 8, 4}, {"rgba16.tif", 16, 4}, {"rgb32.tif", 32, 3},  {"rgba32.tif", 32, 4}};
    for (const Case& c : cases) {
        const FloatFrame written = Frame(7, 5, c.depth, c.channels, 0.0371f);
        const std::string path = folder + "/" + c.name;
        ASSERT_TRUE(WriteImageFile(path, written).ok()) << c.name;
        FloatFrame read;
        ASSERT_TRUE(ReadImageFile(path, read).ok()) << c.name;
        // Exact equality is intended: Frame has already rounded the values to what the file can
        // store, so any difference comes from writing or reading.
        EXPECT_EQ(read.rgba, written.rgba) << c.name;
        EXPECT_EQ(read.fileDepth, c.depth) << c.name;
        EXPECT_EQ(read.fileChannels, c.channels) << c.name;
    }
}

TEST(ImageFileTest, RowsAreStoredBottomUp) {
    const std::string folder = testing::MakeScratchFolder();
    FloatFrame frame = Frame(2, 2, 8, 3, 0.0f);
    std::fill(frame.rgba.begin(), frame.rgba.end(), 0.0f);
    // Row 0 is the bottom row, so in a frame two rows high Row(1) is the top one.
    frame.Row(1)[0] = 1.0f;  // red in the top-left pixel
    // The fill above also cleared alpha, at indices 3, 7, 11 and 15. It has to be 1 again, or the
    // file would get a fourth channel and the check for three channels below would fail.
    for (int i = 3; i < 16; i += 4) frame.rgba[static_cast<size_t>(i)] = 1.0f;
    ASSERT_TRUE(WriteImageFile(folder + "/corner.png", frame).ok());
    // IMREAD_UNCHANGED keeps the channel count of the file; the default mode would turn any
    // picture into three channels and hide an extra alpha.
    const cv::Mat file = cv::imread(folder + "/corner.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(file.channels(), 3);
    // OpenCV orders the channels blue, green, red, so a red pixel has its 255 in the last place.
    EXPECT_EQ(file.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // OpenCV's first row is the top
    EXPECT_EQ(file.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 0));
}

TEST(ImageFileTest, AlphaIsKeptWhenTheFrameNeedsIt) {
    const std::string folder = testing::MakeScratchFolder();
    FloatFrame frame = Frame(3, 3, 8, 3, 0.1f);
    // Index 3 is the alpha of the first pixel in the buffer, the bottom-left one. A single value
    // below 1 is enough to need the channel.
    frame.rgba[3] = 0.0f;  // an RGB source whose render produced transparency
    ASSERT_TRUE(WriteImageFile(folder + "/matte.png", frame).ok());
    FloatFrame read;
    ASSERT_TRUE(ReadImageFile(folder + "/matte.png", read).ok());
    // The frame was marked as having three channels, yet the file has four: the alpha values
    // decide here, as dropping them would lose the transparency.
    EXPECT_EQ(read.fileChannels, 4);
    EXPECT_EQ(read.rgba[3], 0.0f);
    // The writer goes by the extension and returns an error for one it does not support.
    EXPECT_FALSE(WriteImageFile(folder + "/frame.bmp", frame).ok());
    EXPECT_EQ(ReadImageFile(folder + "/absent.png", read).message, "image file not found: " + folder + "/absent.png");
}

// Reads in binary mode, so the text is byte for byte what is on disk. A file that cannot be opened
// gives an empty string and no error.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CRC-32 a PNG chunk ends with (ISO 3309, bit by bit).
uint32_t PngCrc(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and its sign
    // bits would spread over the whole crc.
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Subtracting the low bit from 0 gives a mask of all ones when it is set and 0 when it is
        // not, so the constant is applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// PNG stores chunk lengths and checksums with the highest byte first, whatever the machine's own
// order: 26 becomes the bytes 0, 0, 0, 26.
std::string BigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A PNG of `image` with an "eXIf" chunk, little-endian this time, whose one tag is the orientation.
std::string PngWithOrientation(const cv::Mat& image, int orientation) {
    std::vector<unsigned char> encoded;
    EXPECT_TRUE(cv::imencode(".png", image, encoded));
    const std::string png(encoded.begin(), encoded.end());
    // The lengths are passed because the literals contain zero bytes, at which a conversion from a
    // plain C string would stop. The pieces add up to 8 + 2 + 8 + 1 + 3 + 4 = 26 bytes.
    const std::string exif = std::string("II\x2a\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                             std::string("\x12\x01\x03\0\x01\0\0\0", 8) + static_cast<char>(orientation) +
                             std::string(3, '\0') + std::string(4, '\0');
    const std::string chunk = "eXIf" + exif;
    // The IHDR chunk takes 4 bytes of length, 4 of type, 13 of data and 4 of checksum, 25 in all.
    // It must stay the first chunk, so the new one goes in right behind it.
    const size_t afterHeader = 8 + 25;  // the signature and the IHDR chunk
    // The length counts the data alone, while the checksum also covers the four type letters; that
    // is why one uses exif and the other uses chunk.
    return png.substr(0, afterHeader) + BigEndian32(static_cast<uint32_t>(exif.size())) + chunk +
           BigEndian32(PngCrc(chunk)) + png.substr(afterHeader);
}

// A strip TIFF of an 8-bit image (blue first) with the orientation tag, as a scanner may write it.
std::string TiffWithOrientation(const cv::Mat& image, int orientation, const std::string& path) {
    TIFF* file = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    // EXPECT_NE records the failure but lets the function go on, so the null handle has to be
    // caught before the libtiff calls.
    if (file == nullptr) return {};
    const int channels = image.channels();
    TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.cols));
    TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.rows));
    TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(file, TIFFTAG_ORIENTATION, orientation);
    if (channels == 4) {
        // Declares the fourth sample as alpha that has not been multiplied into the colours, so a
        // reader has no reason to scale them back.
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(file, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    cv::Mat rgb;
    // OpenCV holds blue first while an RGB TIFF stores red first, so the order is swapped before
    // the rows are written.
    cv::cvtColor(image, rgb, channels == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGB);
    for (int y = 0; y < rgb.rows; ++y) TIFFWriteScanline(file, rgb.ptr(y), static_cast<uint32_t>(y), 0);
    // Closing writes out the directory and any buffered data. Reading the file before that would
    // give an incomplete TIFF.
    TIFFClose(file);
    return Bytes(path);
}

TEST(ImageFileTest, FramesAreTheirPicturesAsAViewerTurnsThem) {
    const std::string folder = testing::MakeScratchFolder();
    // An upright picture 6 wide and 4 high whose every pixel differs, and how it is stored for each
    // orientation: the viewer turns the stored pixels back into it.
    cv::Mat upright(4, 6, CV_8UC4);
    // The largest values are 200, 180, 56 and 123, so nothing overflows a byte. Blue depends on
    // the column and green on the row, which makes each pixel recognisable even without the alpha
    // channel.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x)
            upright.at<cv::Vec4b>(y, x) = cv::Vec4b(x * 40, y * 60, 7 * (x + y), 100 + x + 6 * y);
    }
    // Returns the pixels as a file with this orientation would store them, which is the reverse of
    // the turn a viewer makes. Orientation 6 asks the viewer for a clockwise quarter turn, so the
    // picture is stored turned counterclockwise, 4 wide and 6 high.
    const auto stored = [&](int orientation, int channels) {
        cv::Mat picture;
        if (channels == 3) {
            cv::cvtColor(upright, picture, cv::COLOR_BGRA2BGR);
        } else {
            picture = upright.clone();
        }
        cv::Mat turned;
        switch (orientation) {
            case 2: cv::flip(picture, turned, 1); break;
            case 3: cv::rotate(picture, turned, cv::ROTATE_180); break;
            case 4: cv::flip(picture, turned, 0); break;
            case 5: cv::transpose(picture, turned); break;
            case 6: cv::rotate(picture, turned, cv::ROTATE_90_COUNTERCLOCKWISE); break;
            // The quarter turn followed by a left-right flip mirrors the picture across its other
            // diagonal. Doing that twice gives the picture back, so the same steps serve for
            // storing and for viewing.
            case 7:
                cv::rotate(picture, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
                cv::flip(turned, turned, 1);
                break;
            case 8: cv::rotate(picture, turned, cv::ROTATE_90_CLOCKWISE); break;
            default: turned = picture;
        }
        return turned;
    };
    for (const char* format : {"png", "tif"}) {
        for (int channels : {3, 4}) {
            for (int orientation = 1; orientation <= 8; ++orientation) {
                const std::string path =
                    folder + "/" + format + std::to_string(channels) + "_" + std::to_string(orientation) + "." + format;
                const cv::Mat picture = stored(orientation, channels);
                if (std::string(format) == "png") {
                    std::ofstream(path, std::ios::binary) << PngWithOrientation(picture, orientation);
                } else {
                    TiffWithOrientation(picture, orientation, path);
                }
                FloatFrame read;
                // The expected size is that of the upright picture. For orientations 5 to 8 the
                // file itself is 4x6, so this read succeeds only if the size is compared after the
                // turn is taken into account.
                const Status status = ReadImageFile(path, read, FrameSize{6, 4});
                ASSERT_TRUE(status.ok()) << path << ": " << status.message;
                ASSERT_EQ(read.width, 6) << path;
                ASSERT_EQ(read.height, 4) << path;
                for (int y = 0; y < 4; ++y) {
                    for (int x = 0; x < 6; ++x) {
                        const cv::Vec4b want = upright.at<cv::Vec4b>(y, x);
                        // Row 0 of the upright picture is the top, which is Row(3) of the frame.
                        const float* pixel = read.Row(3 - y) + x * 4;  // rows bottom-up
                        for (int c = 0; c < channels; ++c) {
                            // The wanted pixel is blue first and the frame red first: channel 0
                            // takes element 2, channel 2 takes element 0, and alpha keeps its
                            // place.
                            const int code = c < 3 ? want[2 - c] : want[3];
                            EXPECT_EQ(pixel[c], code / 255.0f) << path << " at " << x << "," << y << " channel " << c;
                        }
                    }
                }
            }
        }
    }
}

// The start of a video a camera appends after the picture, zero bytes and a JPEG start marker in it.
constexpr char kAppendedClip[] =
    "\x00\x00\x00\x18"
    "ftypmp42 appended clip\xff\xd8";

TEST(ImageFileTest, DamagedFilesAreRefusedNamingThem) {
    const std::string folder = testing::MakeScratchFolder();
    const FloatFrame frame = Frame(32, 20, 8, 3, 0.0173f);
    ASSERT_TRUE(WriteImageFile(folder + "/whole.jpg", frame).ok());
    ASSERT_TRUE(WriteImageFile(folder + "/whole.png", frame).ok());
    const std::string jpeg = Bytes(folder + "/whole.jpg");
    const std::string png = Bytes(folder + "/whole.png");
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;
    };
    // The missing last byte cuts the two-byte end marker in half, and that alone must be enough to
    // refuse the file. The appended clip is passed with its length, less the literal's terminator,
    // because it begins with zero bytes that would end a C string. The last case shows that the
    // content decides the format and not the extension.
    const Case cases[] = {
        {"cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), false},
        {"last-byte-missing.jpg", jpeg.substr(0, jpeg.size() - 1), false},
        {"cut.png", png.substr(0, png.size() * 2 / 3), false},
        {"empty.jpg", std::string(), false},
        // Zero bytes some writers pad after the end marker, data a camera appends after the image,
        // and a JPEG under another name, are whole.
        {"padded.jpg", jpeg + std::string(16, '\0'), true},
        {"appended.jpg", jpeg + std::string(kAppendedClip, sizeof kAppendedClip - 1), true},
        {"jpeg-named.png", jpeg, true},
    };
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        std::ofstream(path, std::ios::binary) << c.bytes;
        FloatFrame read;
        const Status status = ReadImageFile(path, read);
        EXPECT_EQ(status.ok(), c.readable) << c.name << ": " << status.message;
        if (c.readable) {
            EXPECT_EQ(read.width, 32) << c.name;
            EXPECT_EQ(read.height, 20) << c.name;
        } else {
            // A match at position 0 tests for a prefix. What follows the path may differ with the
            // kind of damage, so it is left open.
            EXPECT_EQ(status.message.rfind("cannot read image " + path, 0), 0u) << status.message;
        }
    }
    // A frame of another size than the clip's is refused naming it.
    FloatFrame read;
    // The width agrees and the height is off by one, so a check of the width or a rough comparison
    // would not be enough.
    EXPECT_EQ(ReadImageFile(folder + "/whole.png", read, FrameSize{32, 21}).message,
              "source frame " + folder + "/whole.png is 32x20, the clip is 32x21");
}

TEST(ProjectFileTest, TextWithLineBreaksAndControlsRoundTrips) {
    const std::string folder = testing::MakeScratchFolder();
    ProjectState state;
    // The format is made of lines, so a line break inside a value has to be escaped, and so does
    // the backslash that marks an escape. The tab and the control character must come back
    // unchanged too.
    state.params.push_back({"rights_receipt", "OfxParamTypeString", "line one\nline\ttwo \\ \x01 end", {}});
    // Values stay text, so all digits of 0.30000000000000004 must survive; the key times are
    // doubles.
    state.params.push_back({"smile", "OfxParamTypeDouble", "0.1", {{0.0, "0.30000000000000004"}, {12.5, "-7"}}});
    state.params.push_back({"odd name", "OfxParamTypeString", "", {}});
    ASSERT_TRUE(WriteProjectFile(folder + "/p.vhp", state).ok());
    ProjectState read;
    ASSERT_TRUE(ReadProjectFile(folder + "/p.vhp", read).ok());
    ASSERT_EQ(read.params.size(), 3u);
    EXPECT_EQ(read.params[0].value, state.params[0].value);
    EXPECT_EQ(read.params[1].keys, state.params[1].keys);
    // Lines are split at spaces, so a name with a space in it must be written in a way that still
    // reads back as one word.
    EXPECT_EQ(read.params[2].name, "odd name");
    // The temporary name contains the process id; after a successful save no such file may remain.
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
    // The scratch folder itself serves as the path: it exists but is a directory.
    EXPECT_EQ(ReadProjectFile(folder, state).message, "project file " + folder + " is not a regular file");
}

TEST(ProjectFileTest, ASaveNeverWritesThroughWhatIsPlantedAtItsTemporaryName) {
    const std::string folder = testing::MakeScratchFolder();
    const std::string path = folder + "/p.vhp";
    // Must be the project path plus the suffix that the name source below adds. If the two
    // differed, the save would not meet the planted entry and the cases would test nothing.
    const std::string planted = folder + "/p.vhp.planted";
    std::ofstream(folder + "/victim") << "victim";
    ProjectState old;
    old.params.push_back({"gain", "OfxParamTypeDouble", "0.5", {}});
    ASSERT_TRUE(WriteProjectFile(path, old).ok());
    const std::string oldText = Bytes(path);
    ProjectState state;
    state.params.push_back({"gain", "OfxParamTypeDouble", "0.25", {}});
    // The save's temporary file gets the name planted on.
    const platform::TemporaryNameSource names = [](const std::string& target) { return target + ".planted"; };
    // The plant step puts something at the temporary name, and the intact step tells whether it is
    // still the same thing after the refused save. Both capture the paths by reference, so they
    // must run within this test.
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::function<bool()> intact;
    };
    // Each check fits what was planted: the link still has its target, the missing target was not
    // created, or the foreign text is unchanged. For the hard link a count of 2 means that both
    // names still share one file; removing or replacing the planted name would lower it.
    const Case cases[] = {
        {"a link to another file", [&] { std::filesystem::create_symlink(folder + "/victim", planted); },
         [&] { return std::filesystem::read_symlink(planted) == folder + "/victim"; }},
        {"a link to nothing yet", [&] { std::filesystem::create_symlink(folder + "/elsewhere", planted); },
         [&] { return std::filesystem::is_symlink(planted) && !std::filesystem::exists(folder + "/elsewhere"); }},
        {"a hard link to another file", [&] { std::filesystem::create_hard_link(folder + "/victim", planted); },
         [&] { return std::filesystem::hard_link_count(planted) == 2; }},
        {"a file another writer made", [&] { std::ofstream(planted) << "someone else's"; },
         [&] { return Bytes(planted) == "someone else's"; }},
    };
    for (const Case& c : cases) {
        // Removes a link itself and not the file it points to, and does nothing when the name is
        // free, as in the first round.
        std::filesystem::remove(planted);
        c.plant();
        // "File exists" is the system's text for EEXIST, which a create that insists on a new file
        // gives for an existing name, links included. The message names the project path and not
        // the temporary one.
        EXPECT_EQ(WriteProjectFile(path, state, names).message, "cannot write project file " + path + ": File exists")
            << c.what;
        EXPECT_TRUE(c.intact()) << c.what;
        EXPECT_EQ(Bytes(folder + "/victim"), "victim") << c.what;
        EXPECT_EQ(Bytes(path), oldText) << c.what;
        // Had the planted link been renamed over the project, the project path would now be a
        // link.
        EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.what;
    }
    // With nothing planted the same name serves, and is gone after the save.
    std::filesystem::remove(planted);
    ASSERT_TRUE(WriteProjectFile(path, state, names).ok());
    ProjectState read;
    ASSERT_TRUE(ReadProjectFile(path, read).ok());
    ASSERT_EQ(read.params.size(), 1u);
    EXPECT_EQ(read.params[0].value, "0.25");
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.insert(entry.path().filename());
    // The full listing is compared: the project and the victim file remain, and neither the
    // temporary name nor the target of the dangling link is there.
    EXPECT_EQ(files, (std::set<std::string>{"p.vhp", "victim"})) << "no temporary file stays behind";
}

TEST(ProjectFileTest, AFileLargerThanEightMebibytesIsRefusedWithoutBeingRead) {
    const std::string folder = testing::MakeScratchFolder();
    // 8 * 1048576 = 8388608 bytes. A file of exactly this size is still read, and one byte more is
    // refused.
    constexpr size_t kBound = size_t{8} << 20;
    const std::string head = "velmora-host-project-v1\nparam note OfxParamTypeString ";
    struct Case {
        const char* name;
        uintmax_t size;  // a valid project of this many bytes, or a sparse file where it is above 64 MiB
        bool readable;
    };
    const Case cases[] = {
        {"at-bound.vhp", kBound, true},
        {"one-over.vhp", kBound + 1, false},
        {"sparse-12-gib.vhp", uintmax_t{12} << 30, false},
    };
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        if (c.size > (uintmax_t{64} << 20)) {
            std::ofstream(path) << head;
            // Extending the file this way writes no data, so on a file system with sparse files
            // the 12 GiB take up hardly any space. Reading it all would be slow and need a huge
            // buffer.
            std::filesystem::resize_file(path, c.size);
        } else {
            // The last byte is the line break, hence the - 1. The head is 54 bytes long, so at the
            // bound the value has 8388608 - 54 - 1 = 8388553 letters.
            std::ofstream(path, std::ios::binary) << head << std::string(c.size - head.size() - 1, 'x') << "\n";
        }
        // Confirms the size on disk first, so that a mistake in building the file is not taken for
        // a wrong limit.
        ASSERT_EQ(std::filesystem::file_size(path), c.size) << c.name;
        ProjectState state;
        const Status read = ReadProjectFile(path, state);
        EXPECT_EQ(read.ok(), c.readable) << c.name << ": " << read.message;
        if (c.readable) {
            ASSERT_EQ(state.params.size(), 1u);
            EXPECT_EQ(state.params[0].value.size(), c.size - head.size() - 1);
        } else {
            EXPECT_EQ(read.message, "project file " + path + " is larger than 8 MiB");
        }
    }
}

TEST(ProjectFileTest, AnEmptyStringValueIsAValueToo) {
    const std::string folder = testing::MakeScratchFolder();
    // The space after the type word ends it, and what follows up to the line break is the value,
    // here nothing. This is the counterpart of the cases above in which the text stops at the type
    // word.
    std::ofstream(folder + "/empty.vhp") << "velmora-host-project-v1\nparam note OfxParamTypeString \n"
                                            "param gain OfxParamTypeDouble 0.5\nkey gain -2 1e3\n";
    ProjectState state;
    const Status read = ReadProjectFile(folder + "/empty.vhp", state);
    ASSERT_TRUE(read.ok()) << read.message;
    ASSERT_EQ(state.params.size(), 2u);
    EXPECT_EQ(state.params[0].value, "");
    EXPECT_EQ(state.params[1].value, "0.5");
    // The key time is parsed, so "-2" becomes -2.0 and a negative time is accepted, while the
    // value keeps its spelling "1e3" and is not rewritten as 1000.
    EXPECT_EQ(state.params[1].keys, (std::vector<std::pair<double, std::string>>{{-2.0, "1e3"}}));
}

}  // namespace
}  // namespace velmora::host
