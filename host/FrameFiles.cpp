#include "host/FrameFilesInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>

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
        size_t j = i + 1;
        bool zeroPad = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zeroPad = true;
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
            problem =
                "frame pattern has an unknown % conversion (it may hold one %d, %Nd or %0Nd, and %% for a "
                "percent sign): " +
                pattern;
            return false;
        }
        if (parts.hasNumber) {
            problem = "frame pattern has more than one frame number: " + pattern;
            return false;
        }
        parts.zeroPad = zeroPad;
        parts.width = width;
        parts.hasNumber = true;
        target = &parts.suffix;
        i = j;
    }
    return true;
}

// What the pattern's conversion writes for a number of magnitude `digits` (decimal, without leading
// zeros), as printf's %d, %Nd and %0Nd do: zeros after the sign, or blanks before it, up to the width.
std::string NumberText(const PatternParts& parts, bool negative, const std::string& digits) {
    std::string text = digits;
    const size_t width = static_cast<size_t>(parts.width);
    const size_t length = digits.size() + (negative ? 1 : 0);
    if (parts.zeroPad && length < width) text.insert(0, width - length, '0');
    if (negative) text.insert(0, 1, '-');
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string FrameNumberBounds() { return std::to_string(-kMaxFrameNumber) + " to " + std::to_string(kMaxFrameNumber); }

}  // namespace

Status FrameSizeMismatch(const std::string& name, int64_t width, int64_t height, FrameSize clip) {
    return Status::Error(StatusCode::InvalidLayout, "source frame " + name + " is " + std::to_string(width) + "x" +
                                                        std::to_string(height) + ", the clip is " +
                                                        std::to_string(clip.width) + "x" + std::to_string(clip.height));
}

namespace {

// Refuses a frame stored width x height unless, as shown (turned a quarter by the orientations 5 to
// 8), it is of the expected size.
Status CheckShownFrameSize(const std::string& name, int64_t width, int64_t height, int orientation,
                           std::optional<FrameSize> expected) {
    const bool across = orientation >= 5 && orientation <= 8;
    const int64_t shownWidth = across ? height : width;
    const int64_t shownHeight = across ? width : height;
    if (expected && (shownWidth != expected->width || shownHeight != expected->height)) {
        return FrameSizeMismatch(name, shownWidth, shownHeight, *expected);
    }
    return Status::Success();
}

bool StartsAsJpeg(const std::string& raw) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t size = raw.size();
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Classic TIFF (42) or BigTIFF (43), in either byte order.
bool StartsAsTiff(const std::string& raw) {
    return raw.compare(0, 4, "II*\0", 4) == 0 || raw.compare(0, 4, "MM\0*", 4) == 0 ||
           raw.compare(0, 4, "II+\0", 4) == 0 || raw.compare(0, 4, "MM\0+", 4) == 0;
}

bool StartsAsPng(const std::string& raw) { return raw.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0; }

// The orientation (1 to 8, as EXIF and TIFF number them) in the first directory of a TIFF structure,
// the form EXIF data takes; 1, upright, when there is none or it cannot be read.
int TiffStructureOrientation(const unsigned char* data, size_t size) {
    if (size < 8) return 1;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) return 1;
    const auto u16 = [&](size_t at) -> uint32_t {
        return little ? data[at] | (data[at + 1] << 8) : (data[at] << 8) | data[at + 1];
    };
    const auto u32 = [&](size_t at) -> uint64_t {
        return little ? u16(at) | (uint64_t{u16(at + 2)} << 16) : (uint64_t{u16(at)} << 16) | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const uint64_t directory = u32(4);
    if (directory + 2 > size) return 1;
    const uint32_t entries = u16(static_cast<size_t>(directory));
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + uint64_t{12} * i;
        if (entry + 12 > size) return 1;
        const auto at = static_cast<size_t>(entry);
        if (u16(at) != 0x0112) continue;
        const uint32_t value = u16(at + 8);  // a SHORT of count 1 sits in the entry itself
        return u16(at + 2) == 3 && u32(at + 4) == 1 && value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

// The EXIF orientation of a PNG file, from its "eXIf" chunk before the image data.
int PngOrientation(const std::string& raw) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    size_t at = 8;
    while (at + 8 <= raw.size()) {
        const uint64_t length =
            (uint64_t{bytes[at]} << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
        const std::string_view type(raw.data() + at + 4, 4);
        if (type == "IDAT" || at + 12 + length > raw.size()) return 1;
        if (type == "eXIf") return TiffStructureOrientation(bytes + at + 8, static_cast<size_t>(length));
        at += 12 + static_cast<size_t>(length);
    }
    return 1;
}

// What libjpeg warns of in an unusual but whole stream, which the .jpg check lets pass.
constexpr std::array<int, 2> kHarmlessJpegWarnings = {JWRN_JFIF_MAJOR, JWRN_ADOBE_XFORM};

// libjpeg reports through an error manager of ours: an error ends the decoding through `exit`, and
// a warning, which the decoder gives for data it had to fill in or skip, marks the file damaged.
struct JpegErrors {
    jpeg_error_mgr manager;  // first, so that the decoder's pointer to it is one to this
    std::jmp_buf exit;
    bool damaged;
    char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr decoder) {
    auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
    (*decoder->err->format_message)(decoder, errors->message);
    std::longjmp(errors->exit, 1);
}

void JpegEmitMessage(j_common_ptr decoder, int level) {
    if (level >= 0) return;  // trace messages
    const int code = decoder->err->msg_code;
    if (std::find(kHarmlessJpegWarnings.begin(), kHarmlessJpegWarnings.end(), code) != kHarmlessJpegWarnings.end()) {
        return;
    }
    auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
    if (!errors->damaged) (*decoder->err->format_message)(decoder, errors->message);
    errors->damaged = true;
}

struct JpegCheck {
    int orientation = 1;
    char problem[JMSG_LENGTH_MAX] = {};
};

// Runs the JPEG's whole entropy-coded data through the decoder (at an eighth of the size, which
// still reads every coded block), so that data cut short or damaged anywhere is found: false with
// the decoder's reason. Gives the EXIF orientation too. Nothing here may own memory of its own,
// since an error leaves by longjmp.
bool CheckJpeg(const unsigned char* data, size_t size, JpegCheck& check) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegErrorExit;
    errors.manager.emit_message = JpegEmitMessage;
    errors.damaged = false;
    errors.message[0] = '\0';
    if (setjmp(errors.exit) != 0) {
        jpeg_destroy_decompress(&decoder);
        std::memcpy(check.problem, errors.message, sizeof(check.problem));
        return false;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&decoder, TRUE);
    for (jpeg_saved_marker_ptr marker = decoder.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6 &&
            std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
            check.orientation = TiffStructureOrientation(marker->data + 6, marker->data_length - 6);
            break;
        }
    }
    decoder.scale_num = 1;
    decoder.scale_denom = 8;
    decoder.dct_method = JDCT_IFAST;
    decoder.do_fancy_upsampling = FALSE;
    if (decoder.jpeg_color_space == JCS_YCbCr || decoder.jpeg_color_space == JCS_GRAYSCALE) {
        decoder.out_color_space = JCS_GRAYSCALE;  // the colour planes are still read, not converted
    }
    jpeg_start_decompress(&decoder);
    JSAMPARRAY row = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE,
                                                  decoder.output_width * decoder.output_components, 1);
    while (decoder.output_scanline < decoder.output_height) jpeg_read_scanlines(&decoder, row, 1);
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    if (errors.damaged) {
        std::memcpy(check.problem, errors.message, sizeof(check.problem));
        return false;
    }
    return true;
}

// Turns an image decoded as stored (rows top-down) into the picture a viewer shows for its EXIF
// orientation.
void ApplyOrientation(cv::Mat& image, int orientation) {
    cv::Mat turned;
    switch (orientation) {
        case 2: cv::flip(image, turned, 1); break;
        case 3: cv::flip(image, turned, -1); break;
        case 4: cv::flip(image, turned, 0); break;
        case 5: cv::transpose(image, turned); break;
        case 6: cv::rotate(image, turned, cv::ROTATE_90_CLOCKWISE); break;
        case 7:
            cv::transpose(image, turned);
            cv::flip(turned, turned, -1);
            break;
        case 8: cv::rotate(image, turned, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        default: return;
    }
    image = std::move(turned);
}

// A TIFF file in memory for libtiff: the file operations it asks for, over the bytes of a file read
// (`data`) or over a growing byte vector (`written`).
struct TiffMemory {
    std::vector<unsigned char>* written = nullptr;
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t at = 0;
    std::string problem;  // the first error libtiff reported
    // While `strict`, the first warning libtiff gave that is not known to leave the data whole; before
    // that, whether it had to work out a strip's byte count because the one stored cannot be right.
    bool strict = false;
    std::string warning;
    bool byteCountReplaced = false;

    const unsigned char* Bytes() const { return written != nullptr ? written->data() : data; }
    uint64_t Size() const { return written != nullptr ? written->size() : size; }
};

tmsize_t TiffMemoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* memory = static_cast<TiffMemory*>(handle);
    if (size < 0 || memory->at > memory->Size()) return -1;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(size), memory->Size() - memory->at);
    if (count > 0) std::memcpy(buffer, memory->Bytes() + memory->at, static_cast<size_t>(count));
    memory->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t TiffMemoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* memory = static_cast<TiffMemory*>(handle);
    if (size < 0 || memory->written == nullptr) return -1;
    try {
        if (memory->at + static_cast<uint64_t>(size) > memory->written->size()) {
            memory->written->resize(static_cast<size_t>(memory->at + static_cast<uint64_t>(size)));
        }
    } catch (const std::exception&) {
        return -1;  // nothing may be thrown through the library
    }
    if (size > 0) std::memcpy(memory->written->data() + memory->at, buffer, static_cast<size_t>(size));
    memory->at += static_cast<uint64_t>(size);
    return size;
}

toff_t TiffMemorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* memory = static_cast<TiffMemory*>(handle);
    const uint64_t base = whence == SEEK_CUR ? memory->at : whence == SEEK_END ? memory->Size() : 0;
    memory->at = base + offset;
    return memory->at;
}

int TiffMemoryClose(thandle_t) { return 0; }
toff_t TiffMemorySize(thandle_t handle) { return static_cast<TiffMemory*>(handle)->Size(); }
int TiffMemoryMap(thandle_t, void**, toff_t*) { return 0; }
void TiffMemoryUnmap(thandle_t, void*, toff_t) {}

int TiffMemoryError(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* memory = static_cast<TiffMemory*>(user);
    if (memory->problem.empty()) {
        char message[512];
        std::vsnprintf(message, sizeof(message), format, arguments);
        try {
            // As libtiff itself says it: the part of the library that failed, then what failed.
            memory->problem = module != nullptr && module[0] != '\0' ? std::string(module) + ": " + message : message;
        } catch (const std::exception&) {
            // the reading fails all the same, without the library's reason
        }
    }
    return 1;  // said here, not on the process's stderr
}

// One of the harmless JPEG warnings, formatted as libtiff passes its messages on: the text before
// the first conversion of each.
bool IsHarmlessJpegWarning(const char* message) {
    jpeg_error_mgr manager;
    jpeg_std_error(&manager);
    for (const int code : kHarmlessJpegWarnings) {
        const std::string_view format = manager.jpeg_message_table[code];
        const std::string_view fixed = format.substr(0, format.find('%'));
        if (std::string_view(message).substr(0, fixed.size()) == fixed) return true;
    }
    return false;
}

// libtiff's warnings about a whole image stored in an old form (each strip of such a file gives one).
bool IsOldFormWarning(const char* format) {
    const std::string_view text(format);
    return text == "Old-style LZW codes, convert file" ||
           text.starts_with("Deprecated and troublesome old-style JPEG compression mode");
}

int TiffMemoryWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* memory = static_cast<TiffMemory*>(user);
    if (!memory->strict) {
        // libtiff takes a single strip's byte count of zero, past the end of the file or short of an
        // uncompressed strip's rows for a writer's mistake and reads on past it: the rows may not be there.
        if (std::string_view(format).starts_with("Bogus \"StripByteCounts\" field")) {
            memory->byteCountReplaced = true;
        }
        return 1;  // what it says of the tags (one it does not know, for one) leaves the image whole
    }
    if (!memory->warning.empty() || IsOldFormWarning(format)) return 1;
    char message[512];
    std::vsnprintf(message, sizeof(message), format, arguments);
    if (module != nullptr && std::strcmp(module, "JPEGLib") == 0 && IsHarmlessJpegWarning(message)) return 1;
    try {
        memory->warning = module != nullptr && module[0] != '\0' ? std::string(module) + ": " + message : message;
    } catch (const std::exception&) {
        memory->warning = "?";  // still damage, without the library's words
    }
    return 1;
}

// `name` is the file libtiff names in its messages.
TIFF* OpenTiffMemory(TiffMemory& memory, const char* mode, const char* name = "frame") {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffMemoryError, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffMemoryWarning, &memory);
    TIFF* file = TIFFClientOpenExt(name, mode, &memory, TiffMemoryRead, TiffMemoryWrite, TiffMemorySeek,
                                   TiffMemoryClose, TiffMemorySize, TiffMemoryMap, TiffMemoryUnmap, options);
    TIFFOpenOptionsFree(options);
    return file;
}

// OpenCV reads 8-bit TIFF files through libtiff's RGBA interface, which multiplies colour by an
// unassociated alpha: a strip-based 8-bit RGBA file with such an alpha is read here instead, as it
// is stored, into `image` (blue first, as OpenCV keeps it). False with `image` empty for any other
// file; false with `problem` set when such a file cannot be read.
bool ReadStraightAlphaTiff(const std::string& bytes, cv::Mat& image, int& orientation, std::string& problem) {
    image.release();
    TiffMemory memory;
    memory.data = reinterpret_cast<const unsigned char*>(bytes.data());
    memory.size = bytes.size();
    TIFF* file = OpenTiffMemory(memory, "rm");
    if (file == nullptr) return false;  // OpenCV says what is wrong with it
    uint16_t bits = 0, samples = 0, planar = 0, photometric = 0, format = 0, extraCount = 0, turn = 1;
    uint16_t* extra = nullptr;
    uint32_t width = 0, height = 0;
    const bool straight =
        TIFFIsTiled(file) == 0 && TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
        TIFFGetField(file, TIFFTAG_IMAGELENGTH, &height) == 1 &&
        TIFFGetFieldDefaulted(file, TIFFTAG_BITSPERSAMPLE, &bits) == 1 && bits == 8 &&
        TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLESPERPIXEL, &samples) == 1 && samples == 4 &&
        TIFFGetFieldDefaulted(file, TIFFTAG_PLANARCONFIG, &planar) == 1 && planar == PLANARCONFIG_CONTIG &&
        TIFFGetField(file, TIFFTAG_PHOTOMETRIC, &photometric) == 1 && photometric == PHOTOMETRIC_RGB &&
        TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLEFORMAT, &format) == 1 && format == SAMPLEFORMAT_UINT &&
        TIFFGetField(file, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1 && extraCount == 1 &&
        extra[0] == EXTRASAMPLE_UNASSALPHA && width > 0 && height > 0 &&
        uint64_t{width} * height <= (uint64_t{1} << 30);  // the most pixels OpenCV decodes
    if (!straight) {
        TIFFClose(file);
        return false;
    }
    TIFFGetFieldDefaulted(file, TIFFTAG_ORIENTATION, &turn);
    orientation = turn >= 1 && turn <= 8 ? turn : 1;
    image.create(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
    bool ok = TIFFScanlineSize(file) == static_cast<tmsize_t>(row.size());
    for (uint32_t y = 0; ok && y < height; ++y) {
        ok = TIFFReadScanline(file, row.data(), y, 0) == 1;
        unsigned char* out = image.ptr<unsigned char>(static_cast<int>(y));
        for (size_t x = 0; ok && x < width; ++x) {
            out[x * 4 + 0] = row[x * 4 + 2];
            out[x * 4 + 1] = row[x * 4 + 1];
            out[x * 4 + 2] = row[x * 4 + 0];
            out[x * 4 + 3] = row[x * 4 + 3];
        }
    }
    TIFFClose(file);
    if (!ok) {
        image.release();
        problem = memory.problem.empty() ? "the TIFF data cannot be read" : memory.problem;
        return false;
    }
    return true;
}

// A compressed strip or tile is decoded first into the larger of these many bytes and 16 times its
// stored bytes, then into 8 times more each time the last piece was all there, up to its whole rows:
// what its check takes stays bounded by what the file holds, however many rows its header declares.
constexpr uint64_t kFirstPieceBytes = uint64_t{1} << 20;

// Decodes strip or tile `index` of `rows` rows (`bytes` decoded) whole. False with the reason.
bool DecodeTiffPart(TIFF* file, TiffMemory& memory, bool tiled, bool uncompressed, uint32_t index, uint32_t rows,
                    uint64_t bytes, std::string& reason) {
    const uint64_t offset = TIFFGetStrileOffset(file, index);
    const uint64_t held =
        std::min(TIFFGetStrileByteCount(file, index), offset < memory.size ? memory.size - offset : 0);
    if (uncompressed && held < bytes) {
        // libtiff would read on past the stored bytes, into what follows them or into zeros.
        reason = "its " + std::to_string(held) + " stored bytes are fewer than its rows take (" +
                 std::to_string(bytes) + ")";
        return false;
    }
    // Pieces of whole groups of 16 rows, which every subsampling and JPEG block height divides.
    const uint64_t rowBytes = std::max<uint64_t>(1, bytes / rows);
    const uint64_t first = uncompressed ? bytes : std::max(kFirstPieceBytes, held * 16);
    uint32_t pieceRows = static_cast<uint32_t>(std::min<uint64_t>(rows, std::max<uint64_t>(16, first / rowBytes)));
    std::vector<unsigned char> buffer;
    while (true) {
        if (pieceRows < rows) pieceRows -= pieceRows % 16;
        const uint64_t pieceBytes = pieceRows == rows ? bytes
                                    : tiled           ? TIFFVTileSize64(file, pieceRows)
                                                      : TIFFVStripSize64(file, pieceRows);
        if (pieceBytes == 0 || pieceBytes > static_cast<uint64_t>(std::numeric_limits<tmsize_t>::max())) {
            reason = memory.problem.empty() ? "its size cannot be worked out" : memory.problem;
            return false;
        }
        buffer.resize(static_cast<size_t>(pieceBytes));
        const auto size = static_cast<tmsize_t>(pieceBytes);
        const tmsize_t read = tiled ? TIFFReadEncodedTile(file, index, buffer.data(), size)
                                    : TIFFReadEncodedStrip(file, index, buffer.data(), size);
        if (read < 0 || !memory.problem.empty() || !memory.warning.empty()) {
            reason = !memory.problem.empty()   ? memory.problem
                     : !memory.warning.empty() ? memory.warning
                                               : "libtiff cannot decode it";
            return false;
        }
        if (pieceRows == rows) return true;
        pieceRows = static_cast<uint32_t>(std::min<uint64_t>(rows, uint64_t{pieceRows} * 8));
    }
}

// Runs every strip or tile of the TIFF's first image (the one that is decoded) through libtiff, so
// that data damaged anywhere is found rather than decoded into a band of black: refused with
// libtiff's reason and the strip or tile it gave up on. Damage libtiff only warns of inside a strip
// (a JPEG strip cut short, a PackBits run past the rows) is damage too, and so is an uncompressed
// strip shorter than its rows; warnings about the tags (one it does not know, for one) and about an
// image stored in an old form leave a file whole. With `expected`, a frame of another size is
// refused from its header, before anything of its size is allocated.
Status CheckTiff(const std::string& path, const std::string& bytes, std::optional<FrameSize> expected) {
    const auto damaged = [&](const std::string& problem) {
        return Error("cannot read image " + path + ": the TIFF data cannot be decoded (" + problem + ")");
    };
    TiffMemory memory;
    memory.data = reinterpret_cast<const unsigned char*>(bytes.data());
    memory.size = bytes.size();
    const std::unique_ptr<TIFF, decltype(&TIFFClose)> file(OpenTiffMemory(memory, "rm", path.c_str()), &TIFFClose);
    if (file == nullptr) {
        return damaged(memory.problem.empty() ? "the TIFF structure cannot be read" : memory.problem);
    }
    uint32_t width = 0, height = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(file.get(), TIFFTAG_ORIENTATION, &orientation);
    if (Status sized = CheckShownFrameSize(path, width, height, orientation, expected); !sized.ok()) return sized;
    const bool tiled = TIFFIsTiled(file.get()) != 0;
    const std::string part = tiled ? "tile" : "strip";
    const uint32_t count = tiled ? TIFFNumberOfTiles(file.get()) : TIFFNumberOfStrips(file.get());
    const uint64_t size = tiled ? TIFFTileSize64(file.get()) : TIFFStripSize64(file.get());
    if (size == 0 || count == 0 || height == 0) {
        return damaged(memory.problem.empty() ? "the TIFF image has no " + part + " to read" : memory.problem);
    }
    if (memory.byteCountReplaced) {
        return damaged(part + " 0 fails: its stored byte count is zero, past the end of the file or short of its rows");
    }
    uint32_t partRows = 0;  // of a tile, or of every strip but the last of each plane
    if (tiled) {
        TIFFGetField(file.get(), TIFFTAG_TILELENGTH, &partRows);
    } else {
        TIFFGetFieldDefaulted(file.get(), TIFFTAG_ROWSPERSTRIP, &partRows);
        partRows = std::min(partRows, height);
    }
    if (partRows == 0) return damaged("the TIFF image has no rows per " + part);
    const uint64_t stripsPerPlane = (uint64_t{height} + partRows - 1) / partRows;
    uint16_t compression = COMPRESSION_NONE;
    const bool uncompressed =
        TIFFGetFieldDefaulted(file.get(), TIFFTAG_COMPRESSION, &compression) == 1 && compression == COMPRESSION_NONE;
    memory.problem.clear();  // what libtiff got past while it read the directory leaves the image whole
    memory.strict = true;
    for (uint32_t index = 0; index < count; ++index) {
        uint32_t rows = partRows;
        uint64_t partBytes = size;
        if (!tiled) {
            const uint64_t firstRow = index % stripsPerPlane * partRows;
            rows = static_cast<uint32_t>(std::min<uint64_t>(partRows, height > firstRow ? height - firstRow : 0));
            partBytes = rows == partRows ? size : TIFFVStripSize64(file.get(), rows);
        }
        std::string reason;
        if (rows == 0 || !DecodeTiffPart(file.get(), memory, tiled, uncompressed, index, rows, partBytes, reason)) {
            return damaged(part + " " + std::to_string(index) +
                           " fails: " + (rows == 0 ? std::string("it has no rows") : reason));
        }
    }
    return Status::Success();
}

Status DecodeImageFile(const std::string& path, FloatFrame& frame, std::optional<FrameSize> expected) {
    // The decoder takes at most INT_MAX bytes: a larger file is refused from its size, unread.
    std::string bytes;
    switch (platform::ReadRegularFile(path, bytes, static_cast<uint64_t>(std::numeric_limits<int>::max()))) {
        case platform::RegularFileRead::Ok: break;
        case platform::RegularFileRead::TooLarge:
            return Error("cannot read image " + path + ": the file is larger than " +
                         std::to_string(std::numeric_limits<int>::max()) + " bytes");
        default: return Error("cannot read image " + path);
    }
    // Frames are taken as a viewer shows them: JPEG and PNG frames turned by their EXIF orientation
    // here, TIFF frames by their own (by the decoder itself for those it reads).
    int orientation = 1;
    if (StartsAsJpeg(bytes)) {
        JpegCheck check;
        if (!CheckJpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), check)) {
            return Error("cannot read image " + path + ": the JPEG data is cut short or damaged (" +
                         std::string(check.problem) + ")");
        }
        orientation = check.orientation;
    } else if (StartsAsPng(bytes)) {
        orientation = PngOrientation(bytes);
    }
    cv::Mat image;
    std::string problem;
    if (StartsAsTiff(bytes)) {
        if (Status checked = CheckTiff(path, bytes, expected); !checked.ok()) return checked;
        if (!ReadStraightAlphaTiff(bytes, image, orientation, problem) && !problem.empty()) {
            return Error("cannot read image " + path + ": " + problem);
        }
    }
    try {
        if (image.empty()) {
            image =
                cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), cv::IMREAD_UNCHANGED);
        }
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
    // A frame of the wrong size (as shown, turned by its orientation) is refused before it is turned
    // and before its float copies, the largest allocations, are made.
    if (Status sized = CheckShownFrameSize(path, image.cols, image.rows, orientation, expected); !sized.ok()) {
        return sized;
    }
    ApplyOrientation(image, orientation);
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

// Encodes an 8-, 16-bit or float image of 3 or 4 channels (OpenCV's blue-first order) as an RGB(A)
// TIFF: integer samples LZW-compressed, float ones as they are, and a fourth channel marked as
// alpha, associated (premultiplied) or not as `premultiplied` says.
bool EncodeTiff(const cv::Mat& image, bool premultiplied, std::vector<unsigned char>& bytes) {
    bytes.clear();
    TiffMemory memory;
    memory.written = &bytes;
    TIFF* file = OpenTiffMemory(memory, "w");
    if (file == nullptr) return false;
    const int channels = image.channels();
    const int bits = static_cast<int>(image.elemSize1() * 8);
    const bool floating = image.depth() == CV_32F;
    bool ok = TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.cols)) == 1 &&
              TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.rows)) == 1 &&
              TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits)) == 1 &&
              TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(channels)) == 1 &&
              TIFFSetField(file, TIFFTAG_SAMPLEFORMAT,
                           static_cast<uint16_t>(floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT)) == 1 &&
              TIFFSetField(file, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(PHOTOMETRIC_RGB)) == 1 &&
              TIFFSetField(file, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG)) == 1 &&
              TIFFSetField(file, TIFFTAG_COMPRESSION,
                           static_cast<uint16_t>(floating ? COMPRESSION_NONE : COMPRESSION_LZW)) == 1 &&
              TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(file, 0)) == 1;
    if (ok && channels == 4) {
        const uint16_t alpha = premultiplied ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(file, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(1), &alpha) == 1;
    }
    const size_t sample = image.elemSize1();
    std::vector<unsigned char> row(static_cast<size_t>(image.cols) * image.elemSize());
    for (int y = 0; ok && y < image.rows; ++y) {
        const unsigned char* in = image.ptr<unsigned char>(y);
        for (int x = 0; x < image.cols; ++x) {
            const size_t pixel = static_cast<size_t>(x) * image.elemSize();
            for (int c = 0; c < channels; ++c) {
                const int from = c < 3 ? 2 - c : c;  // red, green and blue from blue-first
                std::memcpy(&row[pixel + c * sample], in + pixel + static_cast<size_t>(from) * sample, sample);
            }
        }
        ok = TIFFWriteScanline(file, row.data(), static_cast<uint32_t>(y), 0) == 1;
    }
    ok = ok && TIFFFlush(file) == 1;
    TIFFClose(file);
    return ok && !bytes.empty();
}

// What takes a frame's whole encoded file and puts it in place; the status names the file.
using EncodedFileStore = std::function<Status(std::string_view bytes)>;

// Encodes the frame for the file `path` names and hands the whole file to `store`.
Status EncodeAndStore(const std::string& path, const FloatFrame& frame, const EncodedFileStore& store) {
    if (Status name = CheckWritableImageName(path); !name.ok()) return name;
    const std::string extension = LowerExtension(path);
    const bool png = extension == ".png";
    const bool jpeg = extension == ".jpg" || extension == ".jpeg";
    const bool tiff = extension == ".tif" || extension == ".tiff";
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
        encoded =
            tiff ? EncodeTiff(image, frame.premultiplied, bytes) : cv::imencode(extension, image, bytes, parameters);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded || bytes.empty()) {
        return Status::Error(StatusCode::Internal, "cannot write image " + path + ": the frame cannot be encoded");
    }
    image.release();
    return store(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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

Status WriteFailure(const std::string& path, const std::string& reason) {
    return Status::Error(StatusCode::Internal, "cannot write image " + path + ": " + reason);
}

// Checks the frame, encodes it and stores it; what either throws is that frame's failure.
Status WriteFrame(const std::string& path, const FloatFrame& frame, const EncodedFileStore& store) {
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.rgba.size() != static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 4) {
        return Error("cannot write image " + path + ": the frame is empty");
    }
    try {
        return EncodeAndStore(path, frame, store);
    } catch (...) {
        return FrameException("cannot write image " + path, std::current_exception());
    }
}

// Opens `folder`, an absolute path, name by name from the root, never following a link and making
// the folders that are missing; `path` names the frame in the errors.
Status OpenFolderWithoutLinks(const std::string& folder, const std::string& path, int& fd) {
    if (!std::filesystem::path(folder).is_absolute()) return WriteFailure(path, std::strerror(EINVAL));
    int held = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) return WriteFailure(path, std::strerror(errno));
    std::filesystem::path reached = "/";
    for (const std::filesystem::path& part : std::filesystem::path(folder).relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        reached /= name;
        int next = ::openat(held, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(held, name.c_str(), 0777) == 0 || errno == EEXIST) {
                next = ::openat(held, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        if (next < 0) {
            const int reason = errno;
            struct stat info;
            const bool link = ::fstatat(held, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            ::close(held);
            // The checked path named no link: this one was made since.
            return WriteFailure(path, link ? reached.string() + " became a link after the run checked where it writes"
                                           : std::strerror(reason));
        }
        ::close(held);
        held = next;
    }
    fd = held;
    return Status::Success();
}

}  // namespace

Status CheckFrameFile(const std::string& path) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Error("image file not found: " + path);
        return Error("cannot read image " + path + ": " + std::strerror(errno));
    }
    const std::string refused = path + " is not a readable image file: ";
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        const int reason = errno;
        if (reason == ENOENT) return Error(refused + "it is a link to nothing");
        return Error(refused + "it is a link that cannot be followed (" + std::strerror(reason) + ")");
    }
    if (S_ISDIR(info.st_mode)) return Error(refused + "it is a folder");
    if (!S_ISREG(info.st_mode)) return Error(refused + "it is not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Error(refused + std::strerror(errno));
    ::close(fd);
    return Status::Success();
}

Status ReadImageFile(const std::string& path, FloatFrame& frame, std::optional<FrameSize> expected) {
    if (Status file = CheckFrameFile(path); !file.ok()) return file;
    try {
        return DecodeImageFile(path, frame, expected);
    } catch (...) {
        frame = FloatFrame();
        return FrameException("cannot read image " + path, std::current_exception());
    }
}

Status CheckWritableImageName(const std::string& path) {
    const std::string extension = LowerExtension(path);
    if (extension != ".png" && extension != ".jpg" && extension != ".jpeg" && extension != ".tif" &&
        extension != ".tiff") {
        return Error("cannot write image " + path + ": use a .png, .jpg or .tif file name");
    }
    return Status::Success();
}

Status WriteImageFile(const std::string& path, const FloatFrame& frame) {
    return WriteFrame(path, frame, [&](std::string_view bytes) {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) {
            std::error_code error;
            std::filesystem::create_directories(parent, error);
            if (error) return WriteFailure(path, error.message());
        }
        // Beside the frame and renamed over it only when whole: a failed or interrupted write leaves
        // the frame that was there.
        if (Status written = platform::ReplaceFileDurably(path, bytes, 0666); !written.ok()) {
            return WriteFailure(path, written.message);
        }
        return Status::Success();
    });
}

Status WriteImageFileInFolder(const std::string& folder, const std::string& name, const std::string& path,
                              const FloatFrame& frame) {
    return WriteFrame(path, frame, [&](std::string_view bytes) {
        int reached = -1;
        if (Status opened = OpenFolderWithoutLinks(folder, path, reached); !opened.ok()) return opened;
        Status written = platform::ReplaceFileDurablyAt(reached, name, bytes, 0666);
        if (!written.ok()) {
            written = WriteFailure(path, written.message);
        } else if (struct stat info; ::fstatat(reached, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                                     !S_ISREG(info.st_mode) || info.st_size == 0) {
            written = WriteFailure(path, "no file is there after writing");
        }
        ::close(reached);
        return written;
    });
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
    const uint64_t magnitude = frame < 0 ? 0 - static_cast<uint64_t>(frame) : static_cast<uint64_t>(frame);
    return parts.prefix + NumberText(parts, frame < 0, std::to_string(magnitude)) + parts.suffix;
}

Status FindFrameRange(const std::string& pattern, int64_t& first, int64_t& last) {
    PatternParts parts;
    std::string problem;
    if (!SplitPattern(pattern, parts, problem)) {
        return Error(problem);
    }
    std::error_code error;
    if (!parts.hasNumber) {
        if (Status file = CheckFrameFile(pattern); !file.ok()) return file;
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
        // The number as the conversion writes it: blanks or zeros up to the width, a minus sign, digits.
        const std::string middle =
            name.substr(namePrefix.size(), name.size() - namePrefix.size() - parts.suffix.size());
        size_t at = middle.find_first_not_of(' ');
        if (at == std::string::npos) continue;
        const bool negative = middle[at] == '-';
        if (negative) ++at;
        std::string digits = middle.substr(at);
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        const size_t significant = digits.find_first_not_of('0');
        digits = significant == std::string::npos ? "0" : digits.substr(significant);
        // Only names the pattern itself would write count (so "%04d" does not pick up "12").
        if ((negative && digits == "0") || NumberText(parts, negative, digits) != middle) continue;
        const uint64_t magnitude = digits.size() <= 16 ? std::stoull(digits) : std::numeric_limits<uint64_t>::max();
        const std::string path = directory.empty() ? name : (directory / name).string();
        if (magnitude > static_cast<uint64_t>(kMaxFrameNumber)) {
            return Error("the frame number of " + path + " is outside the frame numbers this host can carry (" +
                         FrameNumberBounds() + ")");
        }
        // An entry named like a frame widens the range: it must be a frame the run can read, or the
        // refusal would name some other, missing frame of the range it widened.
        if (Status file = CheckFrameFile(path); !file.ok()) return file;
        const int64_t number = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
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
