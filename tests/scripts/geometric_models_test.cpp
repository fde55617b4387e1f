// The geometric model set's graphs, run through ONNX Runtime as the product runs them, on pictures
// in which they find no drawn face or only part of it: a trained network returns finite values for
// any input, and where the refiner finds no lips or eyes the template's layout stands.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "host/TestClipFaceInternal.h"
#include "tests/common/TestPaths.h"

namespace {

using namespace velmora::host::test_face;

// A planar RGB picture [3, side, side], values 0 to 1, row 0 the top row.
struct Picture {
    int side = 0;
    std::vector<float> planes;

    Picture(int s, float r, float g, float b) : side(s), planes(static_cast<size_t>(3) * s * s) {
        Fill(0, 0, s, s, r, g, b);
    }
    void Fill(int x0, int y0, int w, int h, float r, float g, float b) {
        const float colour[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            for (int y = y0; y < y0 + h; ++y) {
                for (int x = x0; x < x0 + w; ++x) planes[(static_cast<size_t>(c) * side + y) * side + x] = colour[c];
            }
        }
    }
    Picture Scaled(float factor) const {
        Picture scaled = *this;
        for (float& v : scaled.planes) v *= factor;
        return scaled;
    }
};

// Where the drawn face lies in the refiner's crop: its centre and pixels per face unit.
constexpr int kCropSide = 224;
const velmora::host::TestFacePlacement kCropFace{112.0, 104.0, 80.0};

// The drawn face on a crop, in colour or as a one-channel (luma) picture would hold it.
Picture DrawnFace(int side, const velmora::host::TestFacePlacement& placement, bool grey) {
    std::vector<float> rgba(static_cast<size_t>(side) * side * 4);
    velmora::host::DrawTestFace(rgba.data(), side, side, placement, 0);
    Picture picture(side, 0.0f, 0.0f, 0.0f);
    const size_t plane = static_cast<size_t>(side) * side;
    for (int y = 0; y < side; ++y) {
        const float* row = rgba.data() + static_cast<size_t>(side - 1 - y) * side * 4;  // rgba's row 0 is the bottom
        for (int x = 0; x < side; ++x) {
            const float* p = row + static_cast<size_t>(x) * 4;
            const float luma = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
            for (int c = 0; c < 3; ++c) {
                picture.planes[c * plane + static_cast<size_t>(y) * side + x] = grey ? luma : p[c];
            }
        }
    }
    return picture;
}

// The pictures without a face the product hands the graphs: flat crops, a tiny frame's light square
// on its blue plate filling most of a crop, and a frame of one light pixel blown up to the whole crop.
struct Case {
    const char* name;
    std::function<Picture(int side)> make;
};

std::vector<Case> FacelessCases() {
    return {
        {"flat grey", [](int s) { return Picture(s, 0.5f, 0.5f, 0.5f); }},
        {"black", [](int s) { return Picture(s, 0.0f, 0.0f, 0.0f); }},
        {"one light pixel", [](int s) { return Picture(s, 1.0f, 1.0f, 1.0f); }},
        {"one blue pixel", [](int s) { return Picture(s, 0.15f, 0.2f, 0.45f); }},
        {"light square on a blue plate",
         [](int s) {
             Picture p(s, 0.15f, 0.2f, 0.45f);
             p.Fill(s / 4, s / 4, s / 2, s / 2, 1.0f, 1.0f, 1.0f);
             return p;
         }},
        {"grey drawn face",
         [](int s) {
             return DrawnFace(s, {s / 2.0, s * 0.46, s / 2.8}, true);
         }},
    };
}

class Graph {
public:
    explicit Graph(const std::string& file) : session_(Env(), Path(file).c_str(), Options()) {}

    // Runs the graph on `inputs` (name, shape, values) and returns every output's values.
    std::vector<std::vector<float>> Run(
        const std::vector<std::tuple<std::string, std::vector<int64_t>, const std::vector<float>*>>& inputs) {
        Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> values;
        std::vector<const char*> inNames;
        for (const auto& [name, shape, data] : inputs) {
            values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data->data()), data->size(),
                                                             shape.data(), shape.size()));
            inNames.push_back(name.c_str());
        }
        Ort::AllocatorWithDefaultOptions allocator;
        std::vector<Ort::AllocatedStringPtr> held;
        std::vector<const char*> outNames;
        for (size_t i = 0; i < session_.GetOutputCount(); ++i) {
            held.push_back(session_.GetOutputNameAllocated(i, allocator));
            outNames.push_back(held.back().get());
        }
        std::vector<Ort::Value> outputs = session_.Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(),
                                                       values.size(), outNames.data(), outNames.size());
        std::vector<std::vector<float>> result;
        for (Ort::Value& output : outputs) {
            const float* data = output.GetTensorData<float>();
            result.emplace_back(data, data + output.GetTensorTypeAndShapeInfo().GetElementCount());
        }
        return result;
    }

    std::vector<std::vector<float>> Run(const std::string& input, const Picture& picture) {
        return Run({{input, {1, 3, picture.side, picture.side}, &picture.planes}});
    }

private:
    static Ort::Env& Env() {
        static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "velmora-geometric-models");
        return env;
    }
    static Ort::SessionOptions Options() {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        return options;
    }
    static std::string Path(const std::string& file) {
        return std::string(VELMORA_TEST_MODEL_DIR) + "/geometric/" + file;
    }
    Ort::Session session_;
};

void ExpectAllFinite(const std::vector<std::vector<float>>& outputs) {
    for (size_t o = 0; o < outputs.size(); ++o) {
        size_t bad = 0;
        for (const float v : outputs[o]) bad += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(bad, 0u) << "output " << o << " holds " << bad << " non-finite values";
    }
}

// The refiner's 203 points in crop pixels.
std::vector<std::array<double, 2>> RefinedPoints(Graph& refiner, const Picture& crop) {
    const std::vector<std::vector<float>> outputs = refiner.Run("input", crop);
    std::vector<std::array<double, 2>> points;
    const std::vector<float>& flat = outputs.at(2);  // "856": x, y pairs in crop units
    for (size_t i = 0; i + 1 < flat.size(); i += 2) points.push_back({flat[i] * kCropSide, flat[i + 1] * kCropSide});
    return points;
}

// Finite points for every faceless crop, and a face's layout in the crop: level pupils apart, the
// mouth's middle below them, the eyes and mouth inside the crop.
TEST(GeometricModels, RefinerReturnsAFaceLayoutWithoutADrawnFace) {
    Graph refiner("landmark.onnx");
    for (const Case& c : FacelessCases()) {
        SCOPED_TRACE(c.name);
        const Picture crop = c.make(kCropSide);
        ExpectAllFinite(refiner.Run("input", crop));
        const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, crop);
        ASSERT_EQ(points.size(), 203u);
        const std::array<double, 2>& left = points[197];
        const std::array<double, 2>& right = points[198];
        const double eyes = right[0] - left[0];
        EXPECT_GT(eyes, 0.1 * kCropSide);
        EXPECT_NEAR(left[1], right[1], 1e-3 * kCropSide);
        const double mouth = 0.5 * (points[48][1] + points[66][1]);  // the outer lip's corners
        EXPECT_GT(mouth - left[1], 0.5 * eyes);
        EXPECT_TRUE(left[0] > 0.0 && right[0] < kCropSide && left[1] > 0.0 && mouth < kCropSide);
    }
}

// A point of an ellipse the template draws its features' contours on, `i` of `count` from the
// screen-left end, the upper half first; in crop pixels for the face at kCropFace.
std::array<double, 2> Contour(double cx, double cy, double halfWidth, double halfHeight, int i, int count) {
    const double angle = std::numbers::pi + 2.0 * std::numbers::pi * i / count;
    return {kCropFace.centreX + kCropFace.unit * (cx + halfWidth * std::cos(angle)),
            kCropFace.centreY + kCropFace.unit * (cy + halfHeight * std::sin(angle))};
}

void ExpectFeaturesAsDrawn(const std::vector<std::array<double, 2>>& points) {
    ASSERT_EQ(points.size(), 203u);
    struct Feature {
        const char* name;
        int first, count;
        double cx, cy, halfWidth, halfHeight;
    };
    // Eyes 0-23 and 24-47, the outer lip 48-83, the inner lip 84-107.
    const Feature features[] = {
        {"screen-left eye", 0, 24, -kEyeX, kEyeY, kEyeHalfWidth, kEyeHalfHeight},
        {"screen-right eye", 24, 24, kEyeX, kEyeY, kEyeHalfWidth, kEyeHalfHeight},
        {"outer lip", 48, 36, 0.0, kMouthY, kMouthHalfLength, 0.06},
        {"inner lip", 84, 24, 0.0, kMouthY, kMouthHalfLength * 0.8, 0.02},
    };
    // The face is placed by its light pixels, drawn on whole pixels: a few hundredths of a face unit.
    const double tolerance = 0.03 * kCropFace.unit;
    for (const Feature& f : features) {
        SCOPED_TRACE(f.name);
        for (int i = 0; i < f.count; ++i) {
            const std::array<double, 2> expected = Contour(f.cx, f.cy, f.halfWidth, f.halfHeight, i, f.count);
            const std::array<double, 2>& got = points[f.first + i];
            EXPECT_NEAR(got[0], expected[0], tolerance) << "point " << f.first + i;
            EXPECT_NEAR(got[1], expected[1], tolerance) << "point " << f.first + i;
        }
    }
}

// The refiner puts the lips and eyes on the drawn face's features as drawn: measured in colour, and
// on a one-channel picture of it, where it finds no red lips and no eye colours, as the template's
// layout on the face it finds.
TEST(GeometricModels, RefinerPutsTheLipsAndEyesOnTheDrawnFeaturesInColourAndGrey) {
    Graph refiner("landmark.onnx");
    for (const bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "grey" : "colour");
        ExpectFeaturesAsDrawn(RefinedPoints(refiner, DrawnFace(kCropSide, kCropFace, grey)));
    }
}

TEST(GeometricModels, DetectorAndMotionExtractorAreFiniteWithoutADrawnFace) {
    Graph detector("face_detection_yunet_2026may.onnx");
    Graph motion("motion_extractor.onnx");
    for (const Case& c : FacelessCases()) {
        SCOPED_TRACE(c.name);
        ExpectAllFinite(detector.Run("input", c.make(640).Scaled(255.0f)));
        ExpectAllFinite(motion.Run("image", c.make(256)));
    }
}

// The feature volume the appearance graph packs a 256 picture into: 4 x 4 blocks of each plane moved
// into the channels (block offset (by, bx), colour c into channel (by * 4 + bx) * 3 + c), the rest 0.
std::vector<float> Packed(const std::function<float(int c, int x, int y)>& picture) {
    std::vector<float> feature(static_cast<size_t>(512) * 64 * 64, 0.0f);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            for (int c = 0; c < 3; ++c) {
                for (int y = 0; y < 64; ++y) {
                    for (int x = 0; x < 64; ++x) {
                        feature[(static_cast<size_t>((by * 4 + bx) * 3 + c) * 64 + y) * 64 + x] =
                            picture(c, x * 4 + bx, y * 4 + by);
                    }
                }
            }
        }
    }
    return feature;
}

// The warp on the keypoints the motion extractor gives each faceless picture, with the eyes driven
// far past any control's reach (each eye point a whole crop up or down): the picture stays finite,
// and its bottom quarter, far from the eyes, stays the source's.
TEST(GeometricModels, WarpOfAnExtremeEyeMotionLeavesThePictureAwayFromTheEyes) {
    Graph motion("motion_extractor.onnx");
    Graph warping("warping_module.onnx");
    const std::vector<float> feature = Packed([](int c, int x, int y) {
        return c == 0 ? (x + 0.5f) / 256.0f : c == 1 ? (y + 0.5f) / 256.0f : 0.5f;
    });
    for (const Case& c : FacelessCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<float>> m = motion.Run("image", c.make(256));
        // The extractor's neutral pose: the canonical keypoints scaled and moved.
        const std::vector<float>& canonical = m.at(6);
        const float scale = m.at(5).at(0);
        std::vector<float> source(63);
        for (int k = 0; k < 21; ++k) {
            for (int a = 0; a < 3; ++a) source[3 * k + a] = canonical[3 * k + a] * scale + m.at(3).at(a);
        }
        for (const float push : {2.0f, -2.0f}) {
            SCOPED_TRACE(push);
            std::vector<float> driving = source;
            for (const int eye : {11, 13, 15, 16}) driving[3 * eye + 1] += push;
            const std::vector<std::vector<float>> warped = warping.Run({{"feature_3d", {1, 32, 16, 64, 64}, &feature},
                                                                        {"driving_keypoints", {1, 21, 3}, &driving},
                                                                        {"source_keypoints", {1, 21, 3}, &source}});
            ExpectAllFinite(warped);
            size_t moved = 0;
            for (size_t channel = 0; channel < 48; ++channel) {
                for (size_t y = 48; y < 64; ++y) {
                    for (size_t x = 0; x < 64; ++x) {
                        const size_t i = (channel * 64 + y) * 64 + x;
                        moved += std::fabs(warped.at(0).at(i) - feature[i]) > 1e-4f ? 1 : 0;
                    }
                }
            }
            EXPECT_EQ(moved, 0u) << "values moved in the bottom quarter";
        }
    }
}

// The drawn face on the refiner's crop with its eyes drawn again where a turn of the head carries
// them, each at its centre (face units) and half width, the template's height and colours.
struct PlacedEye {
    double u, halfWidth;
};

Picture WithEyesAt(const PlacedEye (&eyes)[2]) {
    Picture picture = DrawnFace(kCropSide, kCropFace, false);
    const size_t plane = static_cast<size_t>(kCropSide) * kCropSide;
    const float skin[3] = {0.96f, 0.84f, 0.72f}, white[3] = {1.0f, 1.0f, 1.0f}, ink[3] = {0.12f, 0.1f, 0.1f},
                pupil[3] = {0.1f, 0.15f, 0.45f};
    for (int y = 0; y < kCropSide; ++y) {
        for (int x = 0; x < kCropSide; ++x) {
            const double u = (x + 0.5 - kCropFace.centreX) / kCropFace.unit;
            const double v = (y + 0.5 - kCropFace.centreY) / kCropFace.unit;
            if (std::fabs(v - kEyeY) > 1.2 * kEyeHalfHeight || std::fabs(u) > 0.66) continue;
            const float* colour = skin;
            for (const PlacedEye& e : eyes) {
                const double r = std::hypot((u - e.u) / e.halfWidth, (v - kEyeY) / kEyeHalfHeight);
                if (r <= 1.0) colour = r * r > 0.78 ? ink : white;
                if (std::hypot((u - e.u) / e.halfWidth * kEyeHalfWidth, v - kEyeY) <= kPupilRadius) colour = pupil;
            }
            for (int c = 0; c < 3; ++c) picture.planes[c * plane + static_cast<size_t>(y) * kCropSide + x] = colour[c];
        }
    }
    return picture;
}

// The refiner finds each eye where the picture shows it: an eye a turn of the head carries across the
// face and narrows or widens (Rotate Yaw 15 on the template's bulge: 0.15 face units to screen left,
// the screen-left eye 0.69 and the screen-right one 1.25 times as wide), its contour's corners on the
// eye's ends and its pupil point on the pupil.
TEST(GeometricModels, RefinerFindsTheEyesATurnCarriesAcrossTheFace) {
    Graph refiner("landmark.onnx");
    const PlacedEye eyes[2] = {{-0.47, 0.69 * kEyeHalfWidth}, {0.17, 1.25 * kEyeHalfWidth}};
    const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, WithEyesAt(eyes));
    ASSERT_EQ(points.size(), 203u);
    const double tolerance = 0.03 * kCropFace.unit;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const double y = kCropFace.centreY + kCropFace.unit * kEyeY;
        const double ends[2] = {kCropFace.centreX + kCropFace.unit * (eyes[k].u - eyes[k].halfWidth),
                                kCropFace.centreX + kCropFace.unit * (eyes[k].u + eyes[k].halfWidth)};
        EXPECT_NEAR(points[24 * k][0], ends[0], tolerance);  // the corners, 0 and 12 of each eye
        EXPECT_NEAR(points[24 * k + 12][0], ends[1], tolerance);
        EXPECT_NEAR(points[24 * k][1], y, tolerance);
        EXPECT_NEAR(points[197 + k][0], kCropFace.centreX + kCropFace.unit * eyes[k].u, tolerance);
        EXPECT_NEAR(points[197 + k][1], y, tolerance);
    }
}

// The drawn face on the refiner's crop slid by (dx, dy) crop pixels: drawn at kSupersample times the
// crop's resolution and averaged down, so that each edge pixel holds the share of it the feature
// covers, as a crop resampled from a frame holds it.
constexpr int kSupersample = 4;

// A picture drawn at kSupersample times the crop's resolution, averaged down to the crop.
Picture AveragedDown(const Picture& drawn) {
    const int fine = drawn.side;
    const int side = fine / kSupersample;
    Picture picture(side, 0.0f, 0.0f, 0.0f);
    const double cell = 1.0 / (kSupersample * kSupersample);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                double sum = 0.0;
                for (int j = 0; j < kSupersample; ++j) {
                    const size_t row = (static_cast<size_t>(c) * fine + kSupersample * y + j) * fine;
                    for (int i = 0; i < kSupersample; ++i) sum += drawn.planes[row + kSupersample * x + i];
                }
                picture.planes[(static_cast<size_t>(c) * side + y) * side + x] = static_cast<float>(sum * cell);
            }
        }
    }
    return picture;
}

// The drawn face at kSupersample times the crop's resolution, slid by (dx, dy) crop pixels.
Picture FineDrawnFace(double dx, double dy) {
    return DrawnFace(kSupersample * kCropSide,
                     {kSupersample * (kCropFace.centreX + dx), kSupersample * (kCropFace.centreY + dy),
                      kSupersample * kCropFace.unit},
                     false);
}

Picture SlidDrawnFace(double dx, double dy) { return AveragedDown(FineDrawnFace(dx, dy)); }

// The eye and lip contours follow the picture by fractions of a pixel: the face slid by a quarter, a
// half and three quarters of a crop pixel, along x and along y, carries every point of both eyes'
// contours and of the lips (0 to 107) by the slide, within 0.4 crop pixels (an end read between two
// pixels' shares sits up to a fifth of a pixel off the drawn edge, differently at each slide); a
// contour that steps by whole pixels lies half a pixel or more off at one of these slides.
TEST(GeometricModels, RefinersEyeAndLipContoursSlideWithThePictureByFractionsOfAPixel) {
    Graph refiner("landmark.onnx");
    const std::vector<std::array<double, 2>> still = RefinedPoints(refiner, SlidDrawnFace(0.0, 0.0));
    ASSERT_EQ(still.size(), 203u);
    constexpr double kTolerance = 0.4;  // crop pixels
    for (const int axis : {0, 1}) {
        for (const double slide : {0.25, 0.5, 0.75}) {
            SCOPED_TRACE((axis == 0 ? "x by " : "y by ") + std::to_string(slide));
            const std::vector<std::array<double, 2>> slid =
                RefinedPoints(refiner, SlidDrawnFace(axis == 0 ? slide : 0.0, axis == 1 ? slide : 0.0));
            ASSERT_EQ(slid.size(), 203u);
            for (int i = 0; i < 108; ++i) {
                EXPECT_NEAR(slid[i][axis] - still[i][axis], slide, kTolerance) << "point " << i;
                EXPECT_NEAR(slid[i][1 - axis] - still[i][1 - axis], 0.0, kTolerance) << "point " << i;
            }
        }
    }
}

// The drawn face rolled by `degrees` about its centre (screen-left eye up for a positive roll), the
// plate turned with it, drawn at kSupersample times the crop's resolution and averaged down.
Picture RolledDrawnFace(double degrees) {
    const Picture fine = FineDrawnFace(0.0, 0.0);
    Picture rolled = fine;
    const int side = fine.side;
    const size_t plane = static_cast<size_t>(side) * side;
    const double a = degrees * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
    const double cx = kSupersample * kCropFace.centreX, cy = kSupersample * kCropFace.centreY;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // The drawn pixel this one shows: turned back about the face's centre.
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            const int sx = std::clamp(static_cast<int>(std::floor(cx + c * dx - s * dy)), 0, side - 1);
            const int sy = std::clamp(static_cast<int>(std::floor(cy + s * dx + c * dy)), 0, side - 1);
            for (int ch = 0; ch < 3; ++ch) {
                rolled.planes[ch * plane + static_cast<size_t>(y) * side + x] =
                    fine.planes[ch * plane + static_cast<size_t>(sy) * side + sx];
            }
        }
    }
    return AveragedDown(rolled);
}

// The picture softened as a decoder draws it: a 3 x 3 box mean, twice.
Picture Softened(Picture picture) {
    const int side = picture.side;
    const size_t plane = static_cast<size_t>(side) * side;
    for (int pass = 0; pass < 2; ++pass) {
        const Picture before = picture;
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    double sum = 0.0;
                    for (int j = -1; j <= 1; ++j) {
                        for (int i = -1; i <= 1; ++i) {
                            const int sx = std::clamp(x + i, 0, side - 1), sy = std::clamp(y + j, 0, side - 1);
                            sum += before.planes[c * plane + static_cast<size_t>(sy) * side + sx];
                        }
                    }
                    picture.planes[c * plane + static_cast<size_t>(y) * side + x] = static_cast<float>(sum / 9.0);
                }
            }
        }
    }
    return picture;
}

// Where a roll of `a` radians about the face's centre carries the drawing's point (u, v), face
// units about that centre: crop pixels.
std::array<double, 2> Rolled(double a, double u, double v) {
    return {kCropFace.centreX + kCropFace.unit * (std::cos(a) * u + std::sin(a) * v),
            kCropFace.centreY + kCropFace.unit * (-std::sin(a) * u + std::cos(a) * v)};
}

// Under a roll of the head the contours turn with it, drawn as softly as a decoder draws it. Each
// eye's contour stays on the rolled eye: the mean of its 24 points within half a crop pixel of the
// eye's rolled centre, its ends within a crop pixel of the rolled eye's leftmost and rightmost
// columns and within three quarters of one of the heights the rolled eye's outline has there (2.6
// crop pixels above and below the centre at 15 degrees: a contour kept level puts both ends at the
// centre's height). Counted by the face's upright outline ellipse alone, the plate's blue blurred
// into the face's edge beside the raised eye drew that eye's contour 4 crop pixels up and out. The
// face's outline turns about the face's centre, as a trained refiner's follows the jaw: its two
// ends (108 and 144) within a crop pixel and a half of where the roll carries the drawn outline's
// (an upright outline leaves the chin 19 crop pixels off at 15 degrees), and the chin (126) within
// three quarters of one: scaled by the spreads along the crop's own axes, which a roll mixes, the
// turned outline came out short, its chin 1.4 crop pixels high.
TEST(GeometricModels, RefinersContoursTurnWithARolledHead) {
    Graph refiner("landmark.onnx");
    for (const double degrees : {-15.0, 15.0}) {
        SCOPED_TRACE(degrees);
        const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, Softened(RolledDrawnFace(degrees)));
        ASSERT_EQ(points.size(), 203u);
        const double a = degrees * std::numbers::pi / 180.0;
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const double ex = k == 0 ? -kEyeX : kEyeX;
            const auto [cx, cy] = Rolled(a, ex, kEyeY);
            // The rolled ellipse's half extent across: sqrt((w cos a)^2 + (h sin a)^2).
            const double half = kCropFace.unit * std::hypot(kEyeHalfWidth * std::cos(a), kEyeHalfHeight * std::sin(a));
            double mx = 0.0, my = 0.0, left = 1e9, right = -1e9;
            for (int i = 24 * k; i < 24 * (k + 1); ++i) {
                mx += points[static_cast<size_t>(i)][0] / 24.0;
                my += points[static_cast<size_t>(i)][1] / 24.0;
                left = std::min(left, points[static_cast<size_t>(i)][0]);
                right = std::max(right, points[static_cast<size_t>(i)][0]);
            }
            EXPECT_NEAR(mx, cx, 0.5);
            EXPECT_NEAR(my, cy, 0.5);
            EXPECT_NEAR(left, cx - half, 1.0);
            EXPECT_NEAR(right, cx + half, 1.0);
            // The rolled eye outline's leftmost and rightmost points, by sampling it.
            std::array<double, 2> leftmost{1e9, 0.0}, rightmost{-1e9, 0.0};
            for (int j = 0; j < 3600; ++j) {
                const double t = 2.0 * std::numbers::pi * j / 3600.0;
                const std::array<double, 2> p =
                    Rolled(a, ex + kEyeHalfWidth * std::cos(t), kEyeY + kEyeHalfHeight * std::sin(t));
                if (p[0] < leftmost[0]) leftmost = p;
                if (p[0] > rightmost[0]) rightmost = p;
            }
            EXPECT_NEAR(points[static_cast<size_t>(24 * k)][1], leftmost[1], 0.75);
            EXPECT_NEAR(points[static_cast<size_t>(24 * k + 12)][1], rightmost[1], 0.75);
        }
        const struct {
            int index;
            double u, v;       // the drawn outline's point, face units about the face's centre
            double tolerance;  // crop pixels
        } outline[] = {
            {108, -kFaceHalfWidth, 0.0, 1.5}, {126, 0.0, kFaceHalfHeight, 0.75}, {144, kFaceHalfWidth, 0.0, 1.5}};
        for (const auto& point : outline) {
            const std::array<double, 2> p = Rolled(a, point.u, point.v);
            EXPECT_NEAR(points[static_cast<size_t>(point.index)][0], p[0], point.tolerance) << "point " << point.index;
            EXPECT_NEAR(points[static_cast<size_t>(point.index)][1], p[1], point.tolerance) << "point " << point.index;
        }
    }
}

// The drawn face with each eye's lower lid lifted at its middle, as a smile lifts it: below
// y = centre + (half height - lift * exp(-(dx / reach)^2)), in face units, the eye gives way to skin.
constexpr double kLidLift = 0.04;
constexpr double kLidReach = 0.06;

double LiftedLowerLid(double dx) {
    const double r = dx / kEyeHalfWidth;
    const double ellipse = kEyeHalfHeight * std::sqrt(std::max(0.0, 1.0 - r * r));
    return std::min(ellipse, kEyeHalfHeight - kLidLift * std::exp(-(dx / kLidReach) * (dx / kLidReach)));
}

Picture WithLiftedLowerLids() {
    Picture fine = FineDrawnFace(0.0, 0.0);
    const int side = fine.side;
    const double unit = kSupersample * kCropFace.unit;
    const size_t plane = static_cast<size_t>(side) * side;
    const float skin[3] = {0.96f, 0.84f, 0.72f};
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double u = (x + 0.5 - kSupersample * kCropFace.centreX) / unit;
            const double v = (y + 0.5 - kSupersample * kCropFace.centreY) / unit;
            for (const double eye : {-kEyeX, kEyeX}) {
                const double dx = u - eye, dy = v - kEyeY;
                if (std::fabs(dx) > kEyeHalfWidth || dy <= 0.0 || dy > 1.1 * kEyeHalfHeight) continue;
                if (dy <= LiftedLowerLid(dx)) continue;
                for (int c = 0; c < 3; ++c) fine.planes[c * plane + static_cast<size_t>(y) * side + x] = skin[c];
            }
        }
    }
    return AveragedDown(fine);
}

// Each point of an eye's lower contour (13 to 23) lies on the lower lid at its own column, where a lid
// lifted at the middle of the eye (3.2 crop pixels) and not at its ends leaves the eye's edge, within
// a third of a crop pixel. A contour that keeps the template's shape and takes only the eye's height
// puts the points beside the middle a pixel or more above the lid.
TEST(GeometricModels, RefinersLowerEyeContourFollowsALidLiftedAtItsMiddle) {
    Graph refiner("landmark.onnx");
    const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, WithLiftedLowerLids());
    ASSERT_EQ(points.size(), 203u);
    for (int k = 0; k < 2; ++k) {
        const double eye = kCropFace.centreX + kCropFace.unit * (k == 0 ? -kEyeX : kEyeX);
        for (int i = 13; i < 24; ++i) {
            const std::array<double, 2>& p = points[static_cast<size_t>(24 * k + i)];
            const double lid =
                kCropFace.centreY + kCropFace.unit * (kEyeY + LiftedLowerLid((p[0] - eye) / kCropFace.unit));
            EXPECT_NEAR(p[1], lid, 0.33) << "eye " << k << " point " << i;
        }
    }
}

// ---- The lips' ends --------------------------------------------------------------------------

// The drawn face on the refiner's crop with a tail of lip beyond each end of the mouth: `length`
// crop pixels long, over the mouth's middle rows, holding `share` of the drawn lips' thickness (whole
// rows of lip colour and one mixed with the skin by what is left, as an antialiased edge holds it).
Picture WithLipTails(double share, int length) {
    Picture picture = DrawnFace(kCropSide, kCropFace, false);
    const size_t plane = static_cast<size_t>(kCropSide) * kCropSide;
    const auto at = [&](int c, int x, int y) -> float& {
        return picture.planes[c * plane + static_cast<size_t>(y) * kCropSide + x];
    };
    const int middle = static_cast<int>(std::lround(kCropFace.centreX));
    const int row = static_cast<int>(std::floor(kCropFace.centreY + kCropFace.unit * kMouthY));
    const int lipX = middle, skinX = middle, skinY = row - 8;
    const double rows = share * 2.0 * kMouthHalfThickness * kCropFace.unit;
    for (const int side : {-1, 1}) {
        // The drawn mouth covers the columns whose centres lie within its half length.
        const int end = side < 0
                            ? static_cast<int>(std::ceil(kCropFace.centreX - kCropFace.unit * kMouthHalfLength - 0.5))
                            : static_cast<int>(std::floor(kCropFace.centreX + kCropFace.unit * kMouthHalfLength - 0.5));
        for (int i = 1; i <= length; ++i) {
            const int x = end + side * i;
            for (int r = 0; r < static_cast<int>(std::ceil(rows)); ++r) {
                const double lip = std::min(1.0, rows - r);
                for (int c = 0; c < 3; ++c) {
                    at(c, x, row - 1 + r) =
                        static_cast<float>(lip * at(c, lipX, row) + (1.0 - lip) * at(c, skinX, skinY));
                }
            }
        }
    }
    return picture;
}

// The mouth's corners are the ends of the lips as the picture shows them: a smile's ends taper as
// they turn, and a tail holding 0.4 of the lips' thickness is part of the mouth, where one holding
// 0.2 (a faint line beside the lips) is not. Both lips' corners, outer (48, 66) and inner (84, 96),
// lie on the ends found, the inner ones at 0.8 of the mouth's half length from its middle.
TEST(GeometricModels, RefinerEndsTheMouthWhereTheLipsHoldAThirdOfTheirThickness) {
    Graph refiner("landmark.onnx");
    constexpr int kTail = 5;
    const double left = std::ceil(kCropFace.centreX - kCropFace.unit * kMouthHalfLength - 0.5);  // pixel edges
    const double right = std::floor(kCropFace.centreX + kCropFace.unit * kMouthHalfLength - 0.5) + 1.0;
    const struct {
        double share;
        double left, right;
    } cases[] = {{0.4, left - kTail, right + kTail}, {0.2, left, right}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, WithLipTails(c.share, kTail));
        ASSERT_EQ(points.size(), 203u);
        const double middle = 0.5 * (c.left + c.right), half = 0.5 * (c.right - c.left);
        EXPECT_NEAR(points[48][0], c.left, 0.5);
        EXPECT_NEAR(points[66][0], c.right, 0.5);
        EXPECT_NEAR(points[84][0], middle - 0.8 * half, 0.5);
        EXPECT_NEAR(points[96][0], middle + 0.8 * half, 0.5);
    }
}

// The inner lip contour lies about the lips' centre line by a share of their thickness, as a trained
// refiner's closes on lips a pose or an edit draws thinner: with the drawn lips' top and bottom rows
// painted over with skin the upper and lower inner points at the mouth's middle (90 and 102) close
// in with the lips, 0.8 of the thickness apart (0.04 face units on the 0.05 drawn), about the same
// line.
TEST(GeometricModels, RefinersInnerLipContourFollowsTheLipsThickness) {
    Graph refiner("landmark.onnx");
    const Picture plain = DrawnFace(kCropSide, kCropFace, false);
    Picture thin = plain;
    const size_t plane = static_cast<size_t>(kCropSide) * kCropSide;
    const auto red = [&](const Picture& picture, int x, int y) {
        const size_t i = static_cast<size_t>(y) * kCropSide + x;
        return picture.planes[i] - picture.planes[plane + i] > 0.2f;  // red well above green: the lips
    };
    const int middle = static_cast<int>(std::lround(kCropFace.centreX));
    const int line = static_cast<int>(std::lround(kCropFace.centreY + kCropFace.unit * kMouthY));
    std::vector<int> rows;
    for (int y = line - 6; y <= line + 6; ++y)
        if (red(plain, middle, y)) rows.push_back(y);
    ASSERT_EQ(rows.size(), 4u) << "the drawn lips' rows at the middle column";
    const int skinY = rows.front() - 8;
    for (int x = 0; x < kCropSide; ++x) {
        for (const int y : {rows.front(), rows.back()}) {
            if (!red(plain, x, y)) continue;
            for (int c = 0; c < 3; ++c) {
                thin.planes[c * plane + static_cast<size_t>(y) * kCropSide + x] =
                    plain.planes[c * plane + static_cast<size_t>(skinY) * kCropSide + middle];
            }
        }
    }
    const std::vector<std::array<double, 2>> wide = RefinedPoints(refiner, plain);
    const std::vector<std::array<double, 2>> narrow = RefinedPoints(refiner, thin);
    ASSERT_EQ(wide.size(), 203u);
    ASSERT_EQ(narrow.size(), 203u);
    const struct {
        const char* lips;
        const std::vector<std::array<double, 2>>& points;
        double thickness;  // crop pixels
    } cases[] = {{"as drawn", wide, 4.0}, {"two rows thinner", narrow, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lips);
        EXPECT_NEAR(c.points[102][1] - c.points[90][1], 0.8 * c.thickness, 0.25);
        EXPECT_NEAR(0.5 * (c.points[102][1] + c.points[90][1]), 0.5 * (wide[102][1] + wide[90][1]), 0.25);
    }
}

// The drawn face on the refiner's crop with its lips moved by (dx, dy) crop pixels on the face, as a
// pose carries them away from where the face's layout puts them: every pixel the lips touch is
// painted with the skin and drawn again moved.
Picture WithLipsMoved(int dx, int dy) {
    const Picture plain = DrawnFace(kCropSide, kCropFace, false);
    Picture moved = plain;
    const size_t plane = static_cast<size_t>(kCropSide) * kCropSide;
    const auto index = [](int x, int y) { return static_cast<size_t>(y) * kCropSide + x; };
    const int middle = static_cast<int>(std::lround(kCropFace.centreX));
    const int line = static_cast<int>(std::lround(kCropFace.centreY + kCropFace.unit * kMouthY));
    const size_t skin = index(middle, line - 10);
    const auto touched = [&](int x, int y) {
        return plain.planes[index(x, y)] - plain.planes[plane + index(x, y)] >
               0.02f + (plain.planes[skin] - plain.planes[plane + skin]);
    };
    const int top = line - 8, bottom = line + 8;
    for (int y = top; y <= bottom; ++y) {
        for (int x = 0; x < kCropSide; ++x) {
            if (!touched(x, y)) continue;
            for (int c = 0; c < 3; ++c) moved.planes[c * plane + index(x, y)] = plain.planes[c * plane + skin];
        }
    }
    for (int y = top; y <= bottom; ++y) {
        for (int x = 0; x < kCropSide; ++x) {
            if (!touched(x, y)) continue;
            for (int c = 0; c < 3; ++c)
                moved.planes[c * plane + index(x + dx, y + dy)] = plain.planes[c * plane + index(x, y)];
        }
    }
    return moved;
}

// The refiner finds the lips where the picture shows them, however far a pose carries them from
// the place the face's layout gives them: its search window follows the lips it holds. Left at
// that place, a window cut off the far side of lips a nod raised (under Rotate Pitch 15 the lips'
// centre line came out 4 grid pixels low) or a turn carried aside (their end cut short). Moved 10
// crop pixels up, about 20 aside or both ways, each corner (outer 48 and 66) lies on the moved
// lips' ends and the inner contour's middle (90 and 102) on their centre line.
TEST(GeometricModels, RefinerFindsTheLipsAPoseCarriesFromTheirPlace) {
    Graph refiner("landmark.onnx");
    const std::vector<std::array<double, 2>> plain = RefinedPoints(refiner, DrawnFace(kCropSide, kCropFace, false));
    ASSERT_EQ(plain.size(), 203u);
    const struct {
        const char* name;
        int dx, dy;
    } cases[] = {{"raised", 0, -10}, {"carried right", 20, 0}, {"carried left", -18, 0}, {"both", -14, -8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, WithLipsMoved(c.dx, c.dy));
        ASSERT_EQ(points.size(), 203u);
        for (const size_t corner : {48u, 66u}) {
            EXPECT_NEAR(points[corner][0], plain[corner][0] + c.dx, 0.5) << corner;
            EXPECT_NEAR(points[corner][1], plain[corner][1] + c.dy, 0.5) << corner;
        }
        EXPECT_NEAR(0.5 * (points[90][1] + points[102][1]), 0.5 * (plain[90][1] + plain[102][1]) + c.dy, 0.25);
    }
}

// The face's outline keeps its width when the mouth widens into the skin beside it, as a smile's
// does (lips 8 crop pixels longer at each end): each point of it (108 to 202 without the pupils) within
// a hundredth of a crop pixel across the face of its place on the plain face. Sized by the light
// pixels alone it widens by twice that, and the lips' ends of a smiling decode pull the cheeks in.
TEST(GeometricModels, RefinersFaceOutlineKeepsItsWidthWhenTheMouthWidens) {
    Graph refiner("landmark.onnx");
    const std::vector<std::array<double, 2>> plain = RefinedPoints(refiner, DrawnFace(kCropSide, kCropFace, false));
    const std::vector<std::array<double, 2>> wide = RefinedPoints(refiner, WithLipTails(1.0, 8));
    ASSERT_EQ(plain.size(), 203u);
    ASSERT_EQ(wide.size(), 203u);
    EXPECT_GT(wide[66][0] - wide[48][0], plain[66][0] - plain[48][0] + 12.0) << "the mouth widens";
    for (size_t i = 108; i < 203; ++i) {
        if (i == 197 || i == 198) continue;
        EXPECT_NEAR(wide[i][0], plain[i][0], 0.01) << "point " << i;
    }
}

// How far a point lies outside a closed polygon, in its units (0 inside).
double OutsideBy(const std::array<double, 2>& p, const std::vector<std::array<double, 2>>& polygon) {
    bool inside = false;
    double nearest = 1e30;
    for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const std::array<double, 2>& a = polygon[j];
        const std::array<double, 2>& b = polygon[i];
        if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1])) {
            inside = !inside;
        }
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        const double t = std::clamp(((p[0] - a[0]) * ex + (p[1] - a[1]) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
        nearest = std::min(nearest, std::hypot(p[0] - a[0] - t * ex, p[1] - a[1] - t * ey));
    }
    return inside ? 0.0 : nearest;
}

// The outer lip contour encloses the lips, their square ends included: no pixel centre of the drawn
// mouth lies outside it (an ellipse through the corners leaves each end's corner pixels outside, and
// a source-only mouth then carries them as skin).
TEST(GeometricModels, RefinersOuterLipContourEnclosesTheDrawnLips) {
    Graph refiner("landmark.onnx");
    const Picture crop = DrawnFace(kCropSide, kCropFace, false);
    const std::vector<std::array<double, 2>> points = RefinedPoints(refiner, crop);
    ASSERT_EQ(points.size(), 203u);
    const std::vector<std::array<double, 2>> outer(points.begin() + 48, points.begin() + 84);
    const size_t plane = static_cast<size_t>(kCropSide) * kCropSide;
    size_t lips = 0, outside = 0;
    double worst = 0.0;
    for (int y = 0; y < kCropSide; ++y) {
        for (int x = 0; x < kCropSide; ++x) {
            const size_t i = static_cast<size_t>(y) * kCropSide + x;
            const double u = (x + 0.5 - kCropFace.centreX) / kCropFace.unit;
            const double v = (y + 0.5 - kCropFace.centreY) / kCropFace.unit;
            if (std::fabs(u) > kMouthHalfLength + 0.1 || std::fabs(v - kMouthY) > 0.1) continue;
            if (crop.planes[i] - crop.planes[plane + i] <= 0.2f) continue;  // red well above green: the lips
            ++lips;
            const double by = OutsideBy({x + 0.5, y + 0.5}, outer);
            worst = std::max(worst, by);
            outside += by > 0.0 ? 1 : 0;
        }
    }
    EXPECT_GT(lips, 100u);
    EXPECT_EQ(outside, 0u) << "lip pixels outside the outer contour, the farthest by " << worst << " pixels";
}

// ---- The warp's head motion and irises ------------------------------------------------------

// The drawn face on the warp's 256 crop, where the refiner's crop face would be.
constexpr int kWarpSide = 256;
const velmora::host::TestFacePlacement kWarpFace{kCropFace.centreX * kWarpSide / kCropSide,
                                                 kCropFace.centreY* kWarpSide / kCropSide,
                                                 kCropFace.unit* kWarpSide / kCropSide};

std::vector<float> PackedPicture(const Picture& picture) {
    return Packed([&](int c, int x, int y) {
        return picture.planes[(static_cast<size_t>(c) * picture.side + y) * picture.side + x];
    });
}

// The source keypoints the motion extractor gives a picture, [21, 3] in crop units, and its scale.
struct SourceKeypoints {
    std::vector<float> points;
    std::vector<float> canonical;
    std::array<float, 3> translation{};
    float scale = 0.0f;
};

SourceKeypoints SourceOf(Graph& motion, const Picture& picture) {
    const std::vector<std::vector<float>> m = motion.Run("image", picture);
    SourceKeypoints s;
    s.canonical = m.at(6);
    s.scale = m.at(5).at(0);
    for (int a = 0; a < 3; ++a) s.translation[a] = m.at(3).at(a);
    s.points.resize(63);
    for (int k = 0; k < 21; ++k) {
        for (int a = 0; a < 3; ++a) s.points[3 * k + a] = s.canonical[3 * k + a] * s.scale + s.translation[a];
    }
    return s;
}

// The warped picture, planar [3, 256, 256], from the packed feature volume.
Picture Warped(Graph& warping, const std::vector<float>& feature, const std::vector<float>& source,
               const std::vector<float>& driving) {
    const std::vector<std::vector<float>> out = warping.Run({{"feature_3d", {1, 32, 16, 64, 64}, &feature},
                                                             {"driving_keypoints", {1, 21, 3}, &driving},
                                                             {"source_keypoints", {1, 21, 3}, &source}});
    const std::vector<float>& packed = out.at(0);
    Picture picture(kWarpSide, 0.0f, 0.0f, 0.0f);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            for (int c = 0; c < 3; ++c) {
                for (int y = 0; y < 64; ++y) {
                    for (int x = 0; x < 64; ++x) {
                        picture.planes[(static_cast<size_t>(c) * kWarpSide + y * 4 + by) * kWarpSide + x * 4 + bx] =
                            packed[(static_cast<size_t>((by * 4 + bx) * 3 + c) * 64 + y) * 64 + x];
                    }
                }
            }
        }
    }
    return picture;
}

// A pupil as the picture shows it, from its blue (blue over red, 0 on white, ink and skin, 1 on the
// drawn pupil's colour) in a window around (cx, cy) crop pixels: its mass in pixels, centroid and
// the ratio of its shortest to its longest axis (1 for a disc, less for an oval).
struct PupilShape {
    double mass = 0.0, x = 0.0, y = 0.0, roundness = 0.0;
};

PupilShape PupilIn(const Picture& p, double cx, double cy, double half) {
    const size_t plane = static_cast<size_t>(p.side) * p.side;
    double m = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (int y = std::max(0, static_cast<int>(cy - half)); y < std::min(p.side, static_cast<int>(cy + half)); ++y) {
        for (int x = std::max(0, static_cast<int>(cx - half)); x < std::min(p.side, static_cast<int>(cx + half)); ++x) {
            const size_t i = static_cast<size_t>(y) * p.side + x;
            const double w = std::clamp((p.planes[2 * plane + i] - p.planes[i]) / 0.35, 0.0, 1.0);
            const double px = x + 0.5, py = y + 0.5;
            m += w;
            sx += w * px;
            sy += w * py;
            sxx += w * px * px;
            syy += w * py * py;
            sxy += w * px * py;
        }
    }
    PupilShape s;
    if (m <= 0.0) return s;
    s.mass = m;
    s.x = sx / m;
    s.y = sy / m;
    const double a = sxx / m - s.x * s.x, b = syy / m - s.y * s.y, c = sxy / m - s.x * s.y;
    const double mean = 0.5 * (a + b), spread = std::sqrt(0.25 * (a - b) * (a - b) + c * c);
    s.roundness = std::sqrt(std::max(0.0, mean - spread) / (mean + spread));
    return s;
}

// A gaze moves each iris as one disc: the pupil keeps its round shape and its size where the eye's
// field would squeeze it (the pupil's keypoint moved across the eye as Pupil X 15 moves it, up as
// Pupil Y 15 moves it while opening the eye, and a little down, closing the eye as far as the iris
// stays clear of the lids).
TEST(GeometricModels, WarpMovesEachIrisAsOneDisc) {
    Graph motion("motion_extractor.onnx");
    Graph warping("warping_module.onnx");
    const Picture picture = DrawnFace(kWarpSide, kWarpFace, false);
    const std::vector<float> feature = PackedPicture(picture);
    const SourceKeypoints source = SourceOf(motion, picture);
    const struct {
        const char* name;
        std::array<double, 2> left, right;  // canonical units of the screen-left (11) and right (15) eye points
    } cases[] = {{"across", {0.0105, 0.0}, {0.015, 0.0}},
                 {"up", {0.0, -0.0075}, {0.0, -0.0075}},
                 {"down", {0.0, 0.003}, {0.0, 0.003}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> driving = source.points;
        for (int a = 0; a < 2; ++a) {
            driving[3 * 11 + a] += static_cast<float>(c.left[a] * source.scale);
            driving[3 * 15 + a] += static_cast<float>(c.right[a] * source.scale);
        }
        const Picture warped = Warped(warping, feature, source.points, driving);
        for (const int side : {-1, 1}) {
            SCOPED_TRACE(side);
            const double cx = kWarpFace.centreX + side * kEyeX * kWarpFace.unit;
            const double cy = kWarpFace.centreY + kEyeY * kWarpFace.unit;
            const double window = kEyeHalfWidth * kWarpFace.unit;
            const PupilShape before = PupilIn(picture, cx, cy, window);
            const PupilShape after = PupilIn(warped, cx, cy, window);
            ASSERT_GT(before.mass, 0.0);
            EXPECT_GT(std::hypot(after.x - before.x, after.y - before.y), 1.0) << "the pupil moves";
            EXPECT_GT(after.roundness, 0.93) << "source " << before.roundness;
            EXPECT_NEAR(after.mass, before.mass, 0.05 * before.mass);
        }
    }
}

// An edit that leaves the eyes' own points (a smile lifting the lower lids, points 13 and 16) leaves
// each iris where it is, to the value: the lids' fields reach the pupil only by their tails, which
// moved it by a fraction of a pixel and brought the whole eye out of the soft decode.
TEST(GeometricModels, WarpOfTheLowerLidsLeavesTheIrises) {
    Graph motion("motion_extractor.onnx");
    Graph warping("warping_module.onnx");
    const Picture picture = DrawnFace(kWarpSide, kWarpFace, false);
    const SourceKeypoints source = SourceOf(motion, picture);
    std::vector<float> driving = source.points;
    for (const int lid : {13, 16}) driving[3 * lid + 1] -= static_cast<float>(0.00275 * source.scale);
    const Picture warped = Warped(warping, PackedPicture(picture), source.points, driving);
    const size_t plane = static_cast<size_t>(kWarpSide) * kWarpSide;
    size_t pixels = 0;
    float largest = 0.0f;
    for (const int side : {-1, 1}) {
        const double cx = kWarpFace.centreX + side * kEyeX * kWarpFace.unit;
        const double cy = kWarpFace.centreY + kEyeY * kWarpFace.unit;
        for (int y = 0; y < kWarpSide; ++y) {
            for (int x = 0; x < kWarpSide; ++x) {
                if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > (kPupilRadius + 0.01) * kWarpFace.unit) continue;
                ++pixels;
                const size_t i = static_cast<size_t>(y) * kWarpSide + x;
                for (int c = 0; c < 3; ++c) {
                    largest =
                        std::max(largest, std::fabs(warped.planes[c * plane + i] - picture.planes[c * plane + i]));
                }
            }
        }
    }
    EXPECT_GT(pixels, 50u);
    EXPECT_LT(largest, 1e-3f) << "over the pupils and their rims";
}

// A full blink (the eye points down and the lower-lid points up as Blink -20 moves them) shuts each
// eye onto its lower outline: over the eye's middle, every column still crosses the dark line of the
// closed lids (darker than the light threshold of 0.75 that parts the drawing's skin from its
// features) between the eye's centre line and the skin below the drawn outline, where the raised
// lower lid carries it. Closed about the lower outline's place alone, the lids left the raised part
// of the outline as a short dash under the eye's middle, with gaps of skin on either side.
TEST(GeometricModels, WarpOfAFullBlinkClosesTheLidsInOneLine) {
    Graph motion("motion_extractor.onnx");
    Graph warping("warping_module.onnx");
    const Picture picture = DrawnFace(kWarpSide, kWarpFace, false);
    const SourceKeypoints source = SourceOf(motion, picture);
    std::vector<float> driving = source.points;
    for (const int eye : {11, 15}) driving[3 * eye + 1] += static_cast<float>(0.021 * source.scale);
    for (const int lid : {13, 16}) driving[3 * lid + 1] -= static_cast<float>(0.0063 * source.scale);
    const Picture warped = Warped(warping, PackedPicture(picture), source.points, driving);
    const size_t plane = static_cast<size_t>(kWarpSide) * kWarpSide;
    for (const int side : {-1, 1}) {
        SCOPED_TRACE(side);
        const double cx = kWarpFace.centreX + side * kEyeX * kWarpFace.unit;
        const double cy = kWarpFace.centreY + kEyeY * kWarpFace.unit;
        int columns = 0, broken = 0;
        double brokenAt = 0.0;
        for (int x = static_cast<int>(std::ceil(cx - 0.12 * kWarpFace.unit));
             x <= static_cast<int>(std::floor(cx + 0.12 * kWarpFace.unit)); ++x) {
            ++columns;
            float darkest = 1.0f;
            for (int y = static_cast<int>(cy); y <= static_cast<int>(cy + (kEyeHalfHeight + 0.04) * kWarpFace.unit);
                 ++y) {
                const size_t i = static_cast<size_t>(y) * kWarpSide + x;
                darkest = std::min(darkest,
                                   (warped.planes[i] + warped.planes[plane + i] + warped.planes[2 * plane + i]) / 3.0f);
            }
            if (darkest >= 0.75f) {
                ++broken;
                brokenAt = (x + 0.5 - cx) / kWarpFace.unit;
            }
        }
        EXPECT_GT(columns, 15);
        EXPECT_EQ(broken, 0) << "columns of the closed eye with no lid line, one at " << brokenAt
                             << " face units from its centre";
    }
}

// A 3-D turn about the keypoints' origin (y down, z towards the viewer) by pitch about x, yaw about
// y and roll about z, in that order.
std::array<double, 3> Turned(const std::array<double, 3>& p, double pitch, double yaw, double roll) {
    const double r = std::numbers::pi / 180.0;
    const double a = pitch * r, b = yaw * r, c = roll * r;
    std::array<double, 3> q{p[0], p[1] * std::cos(a) - p[2] * std::sin(a), p[1] * std::sin(a) + p[2] * std::cos(a)};
    q = {q[0] * std::cos(b) + q[2] * std::sin(b), q[1], -q[0] * std::sin(b) + q[2] * std::cos(b)};
    return {q[0] * std::cos(c) - q[1] * std::sin(c), q[0] * std::sin(c) + q[1] * std::cos(c), q[2]};
}

// The head's pose turns the head and leaves the background: with the keypoints turned in 3-D, the
// pupils land on their turned keypoints, and beyond the face's outline grown by 35 % the picture is
// the source's, the black of a crop past the frame's edge (its bottom rows here) included.
TEST(GeometricModels, WarpTurnsTheHeadAndLeavesTheBackground) {
    Graph motion("motion_extractor.onnx");
    Graph warping("warping_module.onnx");
    Picture picture = DrawnFace(kWarpSide, kWarpFace, false);
    picture.Fill(0, kWarpSide - 20, kWarpSide, 20, 0.0f, 0.0f, 0.0f);
    const std::vector<float> feature = PackedPicture(picture);
    const SourceKeypoints source = SourceOf(motion, picture);
    const double turns[][3] = {{15, 0, 0}, {-15, 0, 0}, {0, 15, 0}, {0, -15, 0}, {0, 0, 15}, {0, 0, -15}, {15, 15, 15}};
    for (const auto& t : turns) {
        SCOPED_TRACE(std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]));
        std::vector<float> driving(63);
        for (int k = 0; k < 21; ++k) {
            const std::array<double, 3> q = Turned(
                {source.canonical[3 * k], source.canonical[3 * k + 1], source.canonical[3 * k + 2]}, t[0], t[1], t[2]);
            for (int a = 0; a < 3; ++a)
                driving[3 * k + a] = static_cast<float>(q[a] * source.scale + source.translation[a]);
        }
        const Picture warped = Warped(warping, feature, source.points, driving);
        const size_t plane = static_cast<size_t>(kWarpSide) * kWarpSide;
        size_t changed = 0, counted = 0;
        for (int y = 0; y < kWarpSide; ++y) {
            for (int x = 0; x < kWarpSide; ++x) {
                const double u = (x + 0.5 - kWarpFace.centreX) / kWarpFace.unit;
                const double v = (y + 0.5 - kWarpFace.centreY) / kWarpFace.unit;
                if (std::hypot(u / kFaceHalfWidth, v / kFaceHalfHeight) < 1.35) continue;
                ++counted;
                const size_t i = static_cast<size_t>(y) * kWarpSide + x;
                float d = 0.0f;
                for (int c = 0; c < 3; ++c)
                    d = std::max(d, std::fabs(warped.planes[c * plane + i] - picture.planes[c * plane + i]));
                changed += d > 1e-3f ? 1 : 0;
            }
        }
        EXPECT_GT(counted, 10000u);
        EXPECT_EQ(changed, 0u) << "of " << counted << " pixels beyond the face changed";
        for (const int eye : {11, 15}) {
            SCOPED_TRACE(eye);
            // Crop units (-1 to 1) to crop pixels.
            const double ex = (driving[3 * eye] + 1.0) * 0.5 * kWarpSide;
            const double ey = (driving[3 * eye + 1] + 1.0) * 0.5 * kWarpSide;
            const PupilShape pupil = PupilIn(warped, ex, ey, 2.0 * kPupilRadius * kWarpFace.unit);
            EXPECT_NEAR(pupil.x, ex, 0.75);
            EXPECT_NEAR(pupil.y, ey, 0.75);
        }
    }
}

}  // namespace
