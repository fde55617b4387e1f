/*
 * Paints a flat-coloured cartoon face over a noisy gradient and writes it as a clip. For each
 * frame the callback in WriteSyntheticFaceClip asks TestFaceOnFrame where the face sits and passes
 * that placement to DrawTestFace. DrawTestFace turns each pixel centre into face units, and
 * FaceColour either replaces the background colour there or leaves it alone.
 */
#include "host/TestClipFaceInternal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "host/FrameFilesInternal.h"

namespace velmora::host {

namespace {

using namespace test_face;

struct Colour {
    double r, g, b;
};

// Skin is light (channel mean above the models' 0.75) but not white; the eye whites are white
// (every channel above 0.9); the features are dark and told apart by their hue.
constexpr Colour kSkin{0.96, 0.84, 0.72};
constexpr Colour kWhite{1.0, 1.0, 1.0};
constexpr Colour kInk{0.12, 0.1, 0.1};
constexpr Colour kPupil{0.1, 0.15, 0.45};  // blue, so that a pupil is told from the eye's outline
constexpr Colour kBrow{0.3, 0.2, 0.12};
constexpr Colour kMouth{0.6, 0.15, 0.18};

// The colour of face point (u, v) in face units, or false outside the face.
bool FaceColour(double u, double v, Colour& colour) {
    // The head is an ellipse. Outside it `colour` is not touched, so the caller's background
    // stays.
    if ((u / kFaceHalfWidth) * (u / kFaceHalfWidth) + (v / kFaceHalfHeight) * (v / kFaceHalfHeight) > 1.0) {
        return false;
    }
    colour = kSkin;
    for (const double side : {-1.0, 1.0}) {
        const double ex = u - side * kEyeX;
        const double ey = v - kEyeY;
        const double r = (ex / kEyeHalfWidth) * (ex / kEyeHalfWidth) + (ey / kEyeHalfHeight) * (ey / kEyeHalfHeight);
        // Later tests paint over earlier ones: the outline or white, then the pupil, the brow and
        // last the mouth. The outline is the outer band of the eye's ellipse, where r lies between
        // 0.78 and 1.
        if (r <= 1.0) colour = r > 0.78 ? kInk : kWhite;
        if (ex * ex + ey * ey <= kPupilRadius * kPupilRadius) colour = kPupil;
        if (std::fabs(u - side * kBrowX) <= kBrowHalfLength && std::fabs(v - kBrowY) <= kBrowHalfThickness) {
            colour = kBrow;
        }
    }
    if (std::fabs(u) <= kMouthHalfLength && std::fabs(v - kMouthY) <= kMouthHalfThickness) colour = kMouth;
    return true;
}

// Clamps before rounding to a multiple of 1/255: 0.5 becomes 128/255, and 1.2 becomes 1.
float Quantised(double value) { return static_cast<float>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0)) / 255.0f; }

}  // namespace

TestFacePlacement TestFaceOnFrame(int64_t index, int width, int height) {
    // For 1920 x 1080 the scale is min(1/3, 0.59) = 1/3, so a face unit is 120 / (1/3) = 360 frame
    // pixels and the sway below stays within 54 pixels across and 18 down.
    const double scale = std::min(640.0 / width, 640.0 / height);
    TestFacePlacement placement;
    placement.unit = kNetworkPixelsPerUnit / scale;
    const double phase = static_cast<double>(index);
    placement.centreX = width / 2.0 + 0.15 * placement.unit * std::sin(0.25 * phase - 0.9);
    placement.centreY = height / 2.0 + 0.05 * placement.unit * std::sin(0.2 * phase);
    return placement;
}

void DrawTestFace(float* rgba, int width, int height, const TestFacePlacement& placement, int64_t frameNumber) {
    for (int y = 0; y < height; ++y) {
        // y counts from the top while memory starts with the bottom row, so y = 0 writes the last
        // row.
        float* row = rgba + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) * 4;
        const double v = (y + 0.5 - placement.centreY) / placement.unit;
        for (int x = 0; x < width; ++x) {
            const double noise = TestClipNoise(x, y, frameNumber);
            Colour colour{0.15 + 0.5 * x / width + noise, 0.2 + 0.4 * y / height + noise, 0.45 + noise};
            const double u = (x + 0.5 - placement.centreX) / placement.unit;
            static_cast<void>(FaceColour(u, v, colour));
            float* pixel = row + static_cast<std::ptrdiff_t>(x) * 4;
            pixel[0] = Quantised(colour.r);
            pixel[1] = Quantised(colour.g);
            pixel[2] = Quantised(colour.b);
            pixel[3] = 1.0f;
        }
    }
}

Status WriteSyntheticFaceClip(const std::string& pattern, int64_t first, int64_t last, int width, int height) {
    return WriteGeneratedClip(
        pattern, first, last, width, height, [&](FloatFrame& frame, int64_t index, int64_t frameNumber) {
            // The index moves the face and the frame number only changes the noise.
            DrawTestFace(frame.rgba.data(), width, height, TestFaceOnFrame(index, width, height), frameNumber);
        });
}

}  // namespace velmora::host
