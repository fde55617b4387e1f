#pragma once

// Frames as the headless host keeps them (float RGBA, rows bottom-up as OFX images lay them out),
// image files read and written with OpenCV (PNG, JPEG, TIFF), and frame-numbered file patterns such
// as "in/frame_%04d.png".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Status.h"

namespace velmora::host {

struct FloatFrame {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;  // width * height * 4, row 0 is the bottom row
    // How the frame was stored on disk, so that it is written back the same way.
    int fileDepth = 8;     // 8, 16 or 32 bits per channel
    int fileChannels = 4;  // 1, 3 or 4
    // Whether red, green and blue are multiplied by alpha, which a TIFF file records with its alpha.
    bool premultiplied = false;

    float* Row(int y) { return rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4; }
    const float* Row(int y) const { return rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4; }
};

struct FrameSize {
    int width = 0;
    int height = 0;
};

// The error for a source frame whose size is not the clip's; `name` names the frame.
Status FrameSizeMismatch(const std::string& name, int64_t width, int64_t height, FrameSize clip);

// Reads an image file into float RGBA: 8- and 16-bit channels are scaled to 0..1, float TIFF is
// taken as it is, grey is spread over red, green and blue, and a missing alpha is 1. The frame is
// the picture a viewer shows: turned as its EXIF (JPEG, PNG) or TIFF orientation says. A file the
// decoder cannot read whole (a JPEG cut short or damaged anywhere, a TIFF or BigTIFF with a strip or
// tile libtiff cannot decode or warns of damage in, or an uncompressed strip stored shorter than its
// rows, with libtiff's reason) or larger than the decoder takes (checked before it is read) is
// refused naming it, and so is, before it is converted, a frame that is not of the `expected` size
// (a TIFF from its header, before it is decoded). Checking a TIFF takes no more memory for a strip
// than its stored bytes have proved to decode to. Nothing it does throws: a failure of any kind, an
// exhausted memory included, is the returned error naming the file.
Status ReadImageFile(const std::string& path, FloatFrame& frame, std::optional<FrameSize> expected = std::nullopt);

// Success when `path` is a regular file, or a link to one, that this process can open for reading;
// else the error names it: "image file not found" when nothing is there, or what is there instead
// (a folder, a link to nothing, a device) or why it cannot be opened.
Status CheckFrameFile(const std::string& path);

// Success when WriteImageFile can write to `path` by its name: a ".png", ".jpg", ".jpeg", ".tif" or
// ".tiff" file name in any case; else the error names the path.
Status CheckWritableImageName(const std::string& path);

// Writes the frame with the bit depth it was read with where the format allows it (PNG: 8 or 16,
// JPEG: 8, TIFF: 8, 16 or 32), and with alpha when it was read with alpha or carries any alpha
// other than 1; a TIFF file marks that alpha as associated when the frame is premultiplied. Values are clamped to 0..1
// and rounded for integer formats. The frame is encoded in memory and written beside the file, every byte checked and
// synced, and renamed over the file only when whole: on failure the error names the file and what was there before
// stays.
Status WriteImageFile(const std::string& path, const FloatFrame& frame);

// Writes the frame as WriteImageFile does, as the file `name` of `folder`: an absolute path that
// names no link (as a run's check of where it writes resolves it), reached name by name from the
// root without following a link, the folders that are missing made on the way. A link made on that
// path after the check (at a folder still to be made, or in place of one) sends the frame nowhere
// else: the write is refused. `path` names the frame's file, as the user named it, in the errors;
// the file is checked to be there after the write.
Status WriteImageFileInFolder(const std::string& folder, const std::string& name, const std::string& path,
                              const FloatFrame& frame);

// Frame numbers are OFX times, doubles: the host takes those it can carry exactly, |n| <= 2^53.
constexpr int64_t kMaxFrameNumber = int64_t{1} << 53;

// A frame pattern holds exactly one integer conversion: "%d", "%4d" or "%04d" ("%%" is a literal
// percent sign). A pattern without a conversion names one file used for every frame.
Status CheckFramePattern(const std::string& pattern);
bool PatternHasFrameNumber(const std::string& pattern);
std::string FramePath(const std::string& pattern, int64_t frame);
// The lowest and highest frame numbers of existing files that match the pattern: every name its
// conversion writes (padded with zeros or blanks, negative), refused when a number is beyond
// kMaxFrameNumber.
Status FindFrameRange(const std::string& pattern, int64_t& first, int64_t& last);

// A synthetic clip for demonstrations and tests: a gradient with fine noise, different in every
// frame, and a white square that moves from anchor to anchor of the synthetic face detector (the
// side of its 96-pixel face in the detector's letterbox, 48 pixels at 320 x 180), so that the
// detector finds that face on every frame. Written as 8-bit RGB files.
Status WriteSyntheticClip(const std::string& pattern, int64_t first, int64_t last, int width, int height);

// Writes frames first..last of a generated 8-bit RGB clip, each drawn by `draw` (given the frame,
// its index in the clip and its frame number) after the pattern, size and range are checked.
Status WriteGeneratedClip(const std::string& pattern, int64_t first, int64_t last, int width, int height,
                          const std::function<void(FloatFrame&, int64_t index, int64_t frameNumber)>& draw);

// The repeatable per-pixel noise (about ±0.03) that textures the generated clips' backgrounds.
double TestClipNoise(int x, int y, int64_t frameNumber);

}  // namespace velmora::host
