// velmora-compare SOURCE EDITED OUTPUT FIRST:LAST
//
// Writes, for every frame of the range, the source frame and the edited frame side by side into
// OUTPUT (frame patterns such as out/compare_%04d.png), so an edit shows at a glance, and says how
// many pixels of each frame the edit changed.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>

#include "host/FrameFilesInternal.h"

namespace {

using velmora::Status;
using velmora::host::FloatFrame;

int Fail(const std::string& message) {
    std::cerr << "velmora-compare: " << message << "\n";
    return 1;
}

// Both numbers must fill their side of the colon: "1:5x" fails because parsing stops before the
// end, and ":5" fails because the first number is empty. The outputs may already be written when
// this returns false.
bool ParseRange(const std::string& text, int64_t& first, int64_t& last) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const char* begin = text.data();
    const auto a = std::from_chars(begin, begin + colon, first);
    const auto b = std::from_chars(begin + colon + 1, begin + text.size(), last);
    return a.ec == std::errc() && a.ptr == begin + colon && b.ec == std::errc() && b.ptr == begin + text.size() &&
           first <= last;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: velmora-compare SOURCE_PATTERN EDITED_PATTERN OUTPUT_PATTERN FIRST:LAST\n";
        // Status 2 marks wrong usage; a run that fails later returns 1 through Fail.
        return 2;
    }
    const std::string source = argv[1];
    const std::string edited = argv[2];
    const std::string output = argv[3];
    int64_t first = 0;
    int64_t last = 0;
    if (!ParseRange(argv[4], first, last))
        return Fail("the frame range must be FIRST:LAST, not " + std::string(argv[4]));
    // All three patterns are checked before any frame is read, so a bad output pattern fails
    // before any work is done.
    for (const std::string& pattern : {source, edited, output}) {
        if (Status check = velmora::host::CheckFramePattern(pattern); !check.ok()) return Fail(check.message);
    }
    for (int64_t frame = first; frame <= last; ++frame) {
        FloatFrame before;
        FloatFrame after;
        if (Status read = velmora::host::ReadImageFile(velmora::host::FramePath(source, frame), before); !read.ok()) {
            return Fail(read.message);
        }
        if (Status read = velmora::host::ReadImageFile(velmora::host::FramePath(edited, frame), after); !read.ok()) {
            return Fail(read.message);
        }
        // The copies and the comparison below walk both frames with one row index and one width,
        // so the sizes must agree first.
        if (before.width != after.width || before.height != after.height) {
            return Fail("frame " + std::to_string(frame) + ": the edited frame is not the source's size");
        }
        FloatFrame pair;
        pair.width = before.width * 2;
        pair.height = before.height;
        pair.fileDepth = 8;
        pair.fileChannels = 3;
        // Four floats a pixel: two 100 x 50 frames make a pair 200 wide and 40000 floats long.
        pair.rgba.resize(static_cast<size_t>(pair.width) * pair.height * 4);
        int64_t changed = 0;
        for (int y = 0; y < before.height; ++y) {
            const float* left = before.Row(y);
            const float* right = after.Row(y);
            float* row = pair.Row(y);
            // The source fills the left half of the row, and the edited frame starts before.width
            // * 4 floats in.
            std::copy(left, left + before.width * 4, row);
            std::copy(right, right + after.width * 4, row + before.width * 4);
            for (int x = 0; x < before.width * 4; x += 4) {
                // x steps over floats, four to a pixel, and only the first three are compared, so
                // a change in alpha alone is not counted. The comparison is exact: the smallest
                // difference in one channel counts the pixel once.
                if (!std::equal(left + x, left + x + 3, right + x)) ++changed;
            }
        }
        if (Status written = velmora::host::WriteImageFile(velmora::host::FramePath(output, frame), pair);
            !written.ok()) {
            // A failed write ends the run, and the pairs written for earlier frames stay.
            return Fail(written.message);
        }
        std::cout << "velmora-compare: frame " << frame << ": " << changed << " of "
                  << static_cast<int64_t>(before.width) * before.height << " pixels edited\n";
    }
    return 0;
}
