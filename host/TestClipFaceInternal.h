#pragma once

// The drawn test face of the geometric model set: a light face with two eyes (whites, outlines
// and pupils), two brows and a mouth line on a textured background. scripts/models/face_template.py
// holds the same numbers, from which the geometric detector, refiner and motion extractor find the
// face and place its keypoints on the drawn features; keep the two in step.

#include <cstdint>
#include <string>

#include "core/Status.h"

namespace velmora::host {

// The template in face units: the face's centre at (0, 0), x to the right, y down.
namespace test_face {
constexpr double kFaceHalfWidth = 0.7;
constexpr double kFaceHalfHeight = 0.9;
constexpr double kEyeX = 0.33;  // the screen-left eye at -kEyeX
constexpr double kEyeY = -0.2;
constexpr double kEyeHalfWidth = 0.17;
constexpr double kEyeHalfHeight = 0.1;
constexpr double kPupilRadius = 0.05;
constexpr double kBrowX = 0.33;
constexpr double kBrowY = -0.45;
constexpr double kBrowHalfLength = 0.17;
constexpr double kBrowHalfThickness = 0.03;
constexpr double kMouthY = 0.45;
constexpr double kMouthHalfLength = 0.27;
constexpr double kMouthHalfThickness = 0.025;
// Detector-network pixels per face unit: the frame's longer side spans the network's 640 pixels.
constexpr double kNetworkPixelsPerUnit = 120.0;
}  // namespace test_face

// Where the face is drawn on a frame: its centre in frame pixels (x from the left, y from the top)
// and the frame pixels per face unit.
struct TestFacePlacement {
    double centreX = 0.0;
    double centreY = 0.0;
    double unit = 0.0;
};

// The face on the frame `index` frames after the clip's first: it drifts slowly across the frame.
TestFacePlacement TestFaceOnFrame(int64_t index, int width, int height);

// Draws the background and the face into interleaved RGBA floats (row 0 the bottom row), quantised
// to 8 bits so that a written file holds exactly the drawn values. `frameNumber` varies the noise.
void DrawTestFace(float* rgba, int width, int height, const TestFacePlacement& placement, int64_t frameNumber);

// Writes the clip of the drawn face as 8-bit RGB files.
Status WriteSyntheticFaceClip(const std::string& pattern, int64_t first, int64_t last, int width, int height);

}  // namespace velmora::host
