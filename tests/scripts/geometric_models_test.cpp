// The geometric model set's graphs, run through ONNX Runtime as the product runs them, on pictures
// in which they find no drawn face or only part of it: a trained network returns finite values for
// any input, and where the refiner finds no lips or eyes the template's layout stands.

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

}  // namespace
