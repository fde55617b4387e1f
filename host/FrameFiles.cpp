#include "host/FrameFilesInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/DurableFileWrite.h"
#include "platform/RegularFileRead.h"

namespace velmora::host {

namespace {

Status Error(std::string message) { return Status::Error(StatusCode::InvalidArgument, std::move(message)); }

std::string LowerExtension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

struct PatternParts {
    std::string prefix;
    std::string suffix;
    bool hasNumber = false;
    bool zeroPad = false;
    int width = 0;
};

// Splits a pattern at its one conversion; "%%" stays a literal percent sign in prefix or suffix.
bool SplitPattern(const std::string& pattern, PatternParts& parts, std::string& problem) {
    parts = PatternParts{};
    std::string* target = &parts.prefix;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *target += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            *target += '%';
            ++i;
            continue;
        }
        if (parts.hasNumber) {
            problem = "frame pattern has more than one frame number: " + pattern;
            return false;
        }
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '0') {
            parts.zeroPad = true;
            ++j;
        }
        int width = 0;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) != 0) {
            width = width * 10 + (pattern[j] - '0');
            if (width > 32) {
                problem = "frame pattern number is too wide: " + pattern;
                return false;
            }
            ++j;
        }
        if (j >= pattern.size() || pattern[j] != 'd') {
            problem = "frame pattern may only hold %d, %Nd or %0Nd: " + pattern;
            return false;
        }
        parts.width = width;
        parts.hasNumber = true;
        target = &parts.suffix;
        i = j;
    }
    return true;
}

}  // namespace

Status FrameSizeMismatch(const std::string& name, int width, int height, FrameSize clip) {
    return Status::Error(StatusCode::InvalidLayout, "source frame " + name + " is " + std::to_string(width) + "x" +
                                                        std::to_string(height) + ", the clip is " +
                                                        std::to_string(clip.width) + "x" + std::to_string(clip.height));
}

namespace {

// The decoder fills what a cut-short JPEG lacks with grey and only warns, so a JPEG counts as whole
// only when its image data reaches the end-of-image marker. The marker segments before the first
// scan are stepped over by their lengths (an embedded thumbnail's own marker does not count), and
// the marker may be followed by anything (padding, or data some cameras append after the image).
bool JpegEndsWhole(const std::string& raw) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t size = raw.size();
    size_t at = 2;  // past the start-of-image marker
    for (;;) {
        while (at < size && bytes[at] != 0xFF) ++at;
        while (at < size && bytes[at] == 0xFF) ++at;  // fill bytes before a marker
        if (at >= size) return false;
        const unsigned char marker = bytes[at++];
        if (marker == 0xD9) return false;                                    // an image with no scan
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length follows
        if (at + 2 > size) return false;
        const size_t length = (static_cast<size_t>(bytes[at]) << 8) | bytes[at + 1];
        if (length < 2 || at + length > size) return false;
        at += length;
        if (marker == 0xDA) break;  // the first scan's entropy-coded data starts here
    }
    // Inside entropy-coded data a 0xFF byte is followed by a stuffed zero or a restart marker, so
    // the first 0xFF 0xD9 pair is the end-of-image marker (later scans' headers may come before it).
    for (size_t i = at; i + 1 < size; ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD9) return true;
    }
    return false;
}

bool StartsAsJpeg(const std::string& raw) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t size = raw.size();
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

Status DecodeImageFile(const std::string& path, FloatFrame& frame, std::optional<FrameSize> expected) {
    std::string bytes;
    if (platform::ReadRegularFile(path, bytes, std::numeric_limits<uint64_t>::max()) != platform::RegularFileRead::Ok) {
        return Error("cannot read image " + path);
    }
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return Error("cannot read image " + path + ": the file is too large");
    }
    if (StartsAsJpeg(bytes) && !JpegEndsWhole(bytes)) {
        return Error("cannot read image " + path + ": the JPEG data is cut short or damaged");
    }
    cv::Mat image;
    try {
        image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        image.release();
    }
    bytes = std::string();
    if (image.empty() || image.dims != 2) {
        return Error("cannot read image " + path);
    }
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
        return Error("cannot read image " + path + ": unsupported channel count " + std::to_string(channels));
    }
    // Integer codes k become k / 255 or k / 65535 divided in float, the value every writer of
    // this host rounds back to k.
    float levels = 1.0f;
    int depth = 8;
    switch (image.depth()) {
        case CV_8U:
            levels = 255.0f;
            depth = 8;
            break;
        case CV_16U:
            levels = 65535.0f;
            depth = 16;
            break;
        case CV_32F:
            levels = 1.0f;
            depth = 32;
            break;
        default: return Error("cannot read image " + path + ": unsupported sample format");
    }
    // A frame of the wrong size is refused before its float copies, the largest allocations, are made.
    if (expected && (image.cols != expected->width || image.rows != expected->height)) {
        return FrameSizeMismatch(path, image.cols, image.rows, *expected);
    }
    cv::Mat samples;
    image.convertTo(samples, CV_MAKETYPE(CV_32F, channels));
    image.release();
    frame.width = samples.cols;
    frame.height = samples.rows;
    frame.fileDepth = depth;
    frame.fileChannels = channels;
    frame.rgba.assign(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 4, 1.0f);
    for (int fileRow = 0; fileRow < frame.height; ++fileRow) {
        const float* in = samples.ptr<float>(fileRow);
        float* out = frame.Row(frame.height - 1 - fileRow);  // files run top-down
        for (int x = 0; x < frame.width; ++x) {
            const float* pixel = in + static_cast<ptrdiff_t>(x) * channels;
            float* target = out + static_cast<ptrdiff_t>(x) * 4;
            if (channels == 1) {
                target[0] = target[1] = target[2] = pixel[0] / levels;
            } else {
                target[0] = pixel[2] / levels;  // OpenCV keeps blue first
                target[1] = pixel[1] / levels;
                target[2] = pixel[0] / levels;
                if (channels == 4) target[3] = pixel[3] / levels;
            }
        }
    }
    return Status::Success();
}

Status EncodeAndReplace(const std::string& path, const FloatFrame& frame) {
    const std::string extension = LowerExtension(path);
    const bool png = extension == ".png";
    const bool jpeg = extension == ".jpg" || extension == ".jpeg";
    const bool tiff = extension == ".tif" || extension == ".tiff";
    if (!png && !jpeg && !tiff) {
        return Error("cannot write image " + path + ": use a .png, .jpg or .tif file name");
    }
    int depth = frame.fileDepth;
    if (jpeg) depth = 8;
    if (png && depth == 32) depth = 16;
    if (depth != 8 && depth != 16 && depth != 32) depth = 8;

    bool alpha = frame.fileChannels == 4;
    if (!alpha && !jpeg) {
        for (size_t i = 3; i < frame.rgba.size(); i += 4) {
            if (frame.rgba[i] != 1.0f) {
                alpha = true;
                break;
            }
        }
    }
    if (jpeg) alpha = false;
    const int channels = alpha ? 4 : 3;
    const int type = depth == 8 ? CV_8UC(channels) : depth == 16 ? CV_16UC(channels) : CV_32FC(channels);
    cv::Mat image(frame.height, frame.width, type);
    const float maximum = depth == 8 ? 255.0f : 65535.0f;
    for (int fileRow = 0; fileRow < frame.height; ++fileRow) {
        const float* in = frame.Row(frame.height - 1 - fileRow);
        for (int x = 0; x < frame.width; ++x) {
            const float* pixel = in + static_cast<ptrdiff_t>(x) * 4;
            const float ordered[4] = {pixel[2], pixel[1], pixel[0], pixel[3]};
            for (int c = 0; c < channels; ++c) {
                const float value = ordered[c];
                if (depth == 32) {
                    image.ptr<float>(fileRow)[x * channels + c] = value;
                    continue;
                }
                const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
                const auto quantised = static_cast<unsigned>(std::floor(clamped * maximum + 0.5f));
                if (depth == 8) {
                    image.ptr<uint8_t>(fileRow)[x * channels + c] = static_cast<uint8_t>(quantised);
                } else {
                    image.ptr<uint16_t>(fileRow)[x * channels + c] = static_cast<uint16_t>(quantised);
                }
            }
        }
    }
    std::vector<int> parameters;
    if (jpeg) parameters = {cv::IMWRITE_JPEG_QUALITY, 95};
    // The whole file is encoded in memory first: the encoder's own file writing does not report a
    // failed final flush, so a frame cut short by a full disk would pass as written.
    std::vector<unsigned char> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode(extension, image, bytes, parameters);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded || bytes.empty()) {
        return Status::Error(StatusCode::Internal, "cannot write image " + path + ": the frame cannot be encoded");
    }
    image.release();
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            return Status::Error(StatusCode::Internal, "cannot write image " + path + ": " + error.message());
        }
    }
    // Beside the frame and renamed over it only when whole: a failed or interrupted write leaves the
    // frame that was there.
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (Status written = platform::ReplaceFileDurably(path, data, 0666); !written.ok()) {
        return Status::Error(StatusCode::Internal, "cannot write image " + path + ": " + written.message);
    }
    return Status::Success();
}

// What reading or writing a frame throws (a failed allocation above all) is that frame's failure:
// it names the file and reaches no thread that would end the process.
Status FrameException(const std::string& what, const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        return Status::Error(StatusCode::OutOfMemory, what + ": out of memory");
    } catch (const cv::Exception& error) {
        return Status::Error(StatusCode::Internal, what + ": " + error.msg);
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, what + ": " + error.what());
    } catch (...) {
        return Status::Error(StatusCode::Internal, what + ": unexpected failure");
    }
}

}  // namespace

Status ReadImageFile(const std::string& path, FloatFrame& frame, std::optional<FrameSize> expected) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return Error("image file not found: " + path);
    }
    try {
        return DecodeImageFile(path, frame, expected);
    } catch (...) {
        frame = FloatFrame();
        return FrameException("cannot read image " + path, std::current_exception());
    }
}

Status WriteImageFile(const std::string& path, const FloatFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.rgba.size() != static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 4) {
        return Error("cannot write image " + path + ": the frame is empty");
    }
    try {
        return EncodeAndReplace(path, frame);
    } catch (...) {
        return FrameException("cannot write image " + path, std::current_exception());
    }
}

Status CheckFramePattern(const std::string& pattern) {
    if (pattern.empty()) {
        return Error("frame pattern is empty");
    }
    PatternParts parts;
    std::string problem;
    if (!SplitPattern(pattern, parts, problem)) {
        return Error(problem);
    }
    return Status::Success();
}

bool PatternHasFrameNumber(const std::string& pattern) {
    PatternParts parts;
    std::string problem;
    return SplitPattern(pattern, parts, problem) && parts.hasNumber;
}

std::string FramePath(const std::string& pattern, int64_t frame) {
    PatternParts parts;
    std::string problem;
    if (!SplitPattern(pattern, parts, problem)) {
        return pattern;
    }
    if (!parts.hasNumber) {
        return parts.prefix;
    }
    const std::string format = std::string("%") + (parts.zeroPad ? "0" : "") + std::to_string(parts.width) + "lld";
    char digits[64];
    std::snprintf(digits, sizeof(digits), format.c_str(), static_cast<long long>(frame));
    return parts.prefix + digits + parts.suffix;
}

Status FindFrameRange(const std::string& pattern, int64_t& first, int64_t& last) {
    PatternParts parts;
    std::string problem;
    if (!SplitPattern(pattern, parts, problem)) {
        return Error(problem);
    }
    std::error_code error;
    if (!parts.hasNumber) {
        if (!std::filesystem::is_regular_file(pattern, error)) {
            return Error("image file not found: " + pattern);
        }
        first = last = 0;
        return Status::Success();
    }
    const std::filesystem::path prefixPath(parts.prefix);
    std::filesystem::path directory = prefixPath.parent_path();
    std::string namePrefix = prefixPath.filename().string();
    if (!parts.prefix.empty() && parts.prefix.back() == '/') {
        directory = prefixPath;
        namePrefix.clear();
    }
    if (parts.suffix.find('/') != std::string::npos) {
        return Error("frame pattern may only number file names, not folders: " + pattern);
    }
    const std::filesystem::path searched = directory.empty() ? std::filesystem::path(".") : directory;
    if (!std::filesystem::is_directory(searched, error)) {
        return Error("frame folder not found: " + searched.string());
    }
    bool found = false;
    int64_t lowest = std::numeric_limits<int64_t>::max();
    int64_t highest = std::numeric_limits<int64_t>::min();
    for (const auto& entry : std::filesystem::directory_iterator(searched, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= namePrefix.size() + parts.suffix.size() ||
            name.compare(0, namePrefix.size(), namePrefix) != 0 ||
            name.compare(name.size() - parts.suffix.size(), parts.suffix.size(), parts.suffix) != 0) {
            continue;
        }
        const std::string middle =
            name.substr(namePrefix.size(), name.size() - namePrefix.size() - parts.suffix.size());
        if (middle.empty() || middle.size() > 18 ||
            !std::all_of(middle.begin(), middle.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        const int64_t number = std::stoll(middle);
        // Only names the pattern itself would produce count (so "%04d" does not pick up "12").
        if (std::filesystem::path(FramePath(pattern, number)).filename().string() != name) {
            continue;
        }
        found = true;
        lowest = std::min(lowest, number);
        highest = std::max(highest, number);
    }
    if (!found) {
        return Error("no frame files match " + pattern);
    }
    first = lowest;
    last = highest;
    return Status::Success();
}

namespace {

// The synthetic face detector (scripts/models/tracking_models.py) sees the frame in a 640 x 640
// letterbox and scores the fill of a 96-pixel window around each anchor: a bright square of that
// side centred on an anchor of its finest stride decodes as one face with a score near 1.
constexpr int kDetectorSide = 640;
constexpr double kDetectorFaceSide = 96.0;
constexpr int kDetectorStride = 8;

// The centre, in frame pixels along one axis, of the finest anchor nearest to `wanted`, kept so
// that the face stays inside the frame where it can. `resized` is the frame's extent in the
// letterbox, `scale` letterbox pixels per frame pixel.
double AnchorCentre(double wanted, double scale, int resized) {
    const int pad = (kDetectorSide - resized) / 2;
    const auto centreOf = [&](double cell) { return (cell * kDetectorStride + kDetectorStride / 2.0 - pad) / scale; };
    const double half = kDetectorFaceSide / 2.0;
    const double lowest = std::ceil((half + pad - kDetectorStride / 2.0) / kDetectorStride);
    const double highest = std::floor((resized - half + pad - kDetectorStride / 2.0) / kDetectorStride);
    double cell = std::round((wanted * scale + pad - kDetectorStride / 2.0) / kDetectorStride);
    if (lowest <= highest) cell = std::clamp(cell, lowest, highest);
    return centreOf(cell);
}

}  // namespace

double TestClipNoise(int x, int y, int64_t frameNumber) {
    // A small integer hash gives repeatable per-pixel noise: the test clips' background texture.
    uint32_t hash = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                    static_cast<uint32_t>(frameNumber) * 83492791u;
    hash ^= hash >> 13;
    hash *= 0x5bd1e995u;
    hash ^= hash >> 15;
    return (static_cast<double>(hash & 0xFF) / 255.0 - 0.5) * 0.06;
}

Status WriteGeneratedClip(const std::string& pattern, int64_t first, int64_t last, int width, int height,
                          const std::function<void(FloatFrame&, int64_t index, int64_t frameNumber)>& draw) {
    if (Status check = CheckFramePattern(pattern); !check.ok()) {
        return check;
    }
    if (!PatternHasFrameNumber(pattern) && first != last) {
        return Error("a clip of several frames needs a frame number in the pattern: " + pattern);
    }
    if (width < 8 || height < 8 || width > 8192 || height > 8192 || last < first || last - first > 10000) {
        return Error("synthetic clip size or frame range out of bounds");
    }
    for (int64_t frameNumber = first; frameNumber <= last; ++frameNumber) {
        FloatFrame frame;
        frame.width = width;
        frame.height = height;
        frame.fileDepth = 8;
        frame.fileChannels = 3;
        frame.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
        draw(frame, frameNumber - first, frameNumber);
        if (Status written = WriteImageFile(FramePath(pattern, frameNumber), frame); !written.ok()) {
            return written;
        }
    }
    return Status::Success();
}

Status WriteSyntheticClip(const std::string& pattern, int64_t first, int64_t last, int width, int height) {
    return WriteGeneratedClip(
        pattern, first, last, width, height, [&](FloatFrame& frame, int64_t index, int64_t frameNumber) {
            const double phase = static_cast<double>(index);
            // The white square moves from anchor to anchor of the detector; rows count from the bottom,
            // which the letterbox's symmetry makes no difference to.
            const double scale =
                std::min(static_cast<double>(kDetectorSide) / width, static_cast<double>(kDetectorSide) / height);
            const int resizedWidth = std::max(1, static_cast<int>(std::lround(scale * width)));
            const int resizedHeight = std::max(1, static_cast<int>(std::lround(scale * height)));
            const double side = kDetectorFaceSide / scale;
            const double centreX =
                AnchorCentre(width * (0.5 + 0.25 * std::sin(phase * 0.45 - 1.0)), scale, resizedWidth);
            const double centreY = AnchorCentre(height * (0.5 + 0.12 * std::sin(phase * 0.7)), scale, resizedHeight);
            for (int y = 0; y < height; ++y) {
                float* row = frame.Row(y);
                for (int x = 0; x < width; ++x) {
                    const double noise = TestClipNoise(x, y, frameNumber);
                    const bool inFace =
                        std::fabs(x + 0.5 - centreX) < side / 2.0 && std::fabs(y + 0.5 - centreY) < side / 2.0;
                    double red = 0.15 + 0.6 * x / width + noise;
                    double green = 0.2 + 0.5 * y / height + noise;
                    double blue = 0.45 + noise;
                    if (inFace) {
                        red = 1.0;
                        green = 1.0;
                        blue = 1.0;
                    }
                    float* pixel = row + static_cast<ptrdiff_t>(x) * 4;
                    // Quantise now so that what is written is exactly what the frame holds.
                    pixel[0] = static_cast<float>(std::lround(std::clamp(red, 0.0, 1.0) * 255.0)) / 255.0f;
                    pixel[1] = static_cast<float>(std::lround(std::clamp(green, 0.0, 1.0) * 255.0)) / 255.0f;
                    pixel[2] = static_cast<float>(std::lround(std::clamp(blue, 0.0, 1.0) * 255.0)) / 255.0f;
                    pixel[3] = 1.0f;
                }
            }
        });
}

}  // namespace velmora::host
