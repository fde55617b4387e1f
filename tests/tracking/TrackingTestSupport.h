/*
 * Supplies the detector and refiner tests with files and data whose content is known in advance.
 * The path helpers name model files, and ApprovedModels turns such paths into allowlist rows
 * through RowFor and keeps them in force until it is destroyed. RgbImage owns a float picture that
 * tests draw into and lend out as a frame view, while the landmark template and keypoint offsets
 * give the geometry of the synthetic models.
 */
#pragma once

// Model files, allowlist approval and synthetic frames for the detector and refiner tests.

#include "tests/common/TestPaths.h"
#include <sodium.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Types.h"
#include "install/ModelIntegrity.h"

namespace velmora::testing {

inline std::filesystem::path ModelPath(const std::string& file) {
    return std::filesystem::path(VELMORA_TEST_MODEL_DIR) / file;
}

inline std::filesystem::path VariantPath(const std::string& variant, const std::string& file) {
    return std::filesystem::path(VELMORA_TEST_MODEL_DIR) / "tracking-variants" / variant / file;
}

// Binary mode keeps the size and SHA-256 those of the exact bytes on disk. A file that cannot be
// opened throws; an empty one yields a row of size 0.
inline inference::ApprovedModelRow RowFor(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        // High nibble first, in lower case: byte 0xA7 appends 'a', then '7', so the 32-byte digest
        // becomes 64 characters.
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
    }
    return {path.filename().string(), static_cast<uint64_t>(bytes.size()), hex};
}

// Approves exactly the given files while it lives (the build's own allowlist may approve none).
class ApprovedModels {
public:
    // Every row is built before the swap, so an unreadable file throws while the earlier allowlist
    // is still in place.
    explicit ApprovedModels(const std::vector<std::filesystem::path>& files) {
        std::vector<inference::ApprovedModelRow> rows;
        for (const auto& file : files) rows.push_back(RowFor(file));
        previous_ = inference::ReplaceApprovedModelAllowlistForTesting(std::move(rows));
    }
    // Restores the list the constructor got back, so overlapping objects must end in reverse order
    // of creation.
    ~ApprovedModels() { inference::ReplaceApprovedModelAllowlistForTesting(std::move(previous_)); }
    ApprovedModels(const ApprovedModels&) = delete;
    ApprovedModels& operator=(const ApprovedModels&) = delete;

private:
    std::vector<inference::ApprovedModelRow> previous_;
};

// An interleaved RGB image with a tight row stride.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> pixels;

    RgbImage(int32_t w, int32_t h, float value = 0.0f)
        : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3, value) {}

    // Does no bounds check. In an image 10 wide, (2, 1) starts at float (1 * 10 + 2) * 3 = 36.
    float* At(int32_t x, int32_t y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }

    void Fill(int32_t x0, int32_t y0, int32_t side, float r, float g, float b) {
        for (int32_t y = y0; y < y0 + side; ++y) {
            for (int32_t x = x0; x < x0 + side; ++x) {
                // Clipping here lets a square hang over an edge or start at negative coordinates.
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                float* p = At(x, y);
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
        }
    }
    void Square(int32_t x0, int32_t y0, int32_t side, float value = 1.0f) { Fill(x0, y0, side, value, value, value); }

    // The view borrows the pixels, so the image must outlive it. The stride counts floats, not
    // bytes.
    FloatRgbFrame Frame() const { return {pixels.data(), width, height, static_cast<int64_t>(width) * 3}; }
};

// The synthetic refiner's fixed landmark layout (normalised to the crop).
inline std::vector<Point2d> SyntheticLandmarkTemplate() {
    std::vector<Point2d> points(203);
    for (int i = 0; i < 203; ++i) {
        const double angle = 2.0 * M_PI * i / 203.0;
        points[i] = {static_cast<float>(0.5 + 0.16 * std::cos(angle)),
                     static_cast<float>(0.52 + 0.2 * std::sin(angle))};
    }
    // Overwrites ellipse points 0, 6, ... 42 with a level row from x 0.42 to 0.58.
    for (int k = 0; k < 8; ++k) points[6 * k] = {static_cast<float>(0.42 + 0.16 * k / 7.0), static_cast<float>(0.45)};
    points[48] = {static_cast<float>(0.46), static_cast<float>(0.62)};
    points[66] = {static_cast<float>(0.54), static_cast<float>(0.62)};
    return points;
}

// The synthetic detector's face: side 96 network pixels, keypoints at these offsets from the centre.
inline constexpr double kSyntheticFaceSide = 96.0;
inline constexpr Point2d kSyntheticKeypointOffsets[5] = {{-20, -12}, {20, -12}, {0, 6}, {-16, 26}, {16, 26}};

}  // namespace velmora::testing
