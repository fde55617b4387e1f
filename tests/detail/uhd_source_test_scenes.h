#pragma once

// Synthetic photographs for the UHD detail source tests: a smooth random texture (so that dense
// flow has something to lock on to) with optional independent noise, axis-aligned crops, and
// landmark sets in frame pixels.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/Types.h"

namespace velmora::uhd_source_test {

struct Scene {
    int width = 0;
    int height = 0;
    int64_t stride = 0;  // in floats, with padding at the end of each row
    std::vector<float> pixels;

    cv::Mat Mat() { return cv::Mat(height, width, CV_32FC3, pixels.data(), static_cast<size_t>(stride) * 4); }
    FloatRgbFrame View() const { return {pixels.data(), width, height, stride}; }
};

// A texture of blurred random blobs in [0.2, 0.8]; the same `seed` gives the same texture.
inline cv::Mat Texture(int width, int height, uint64_t seed) {
    cv::Mat noise(height, width, CV_32FC3);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
    cv::normalize(smooth.reshape(1), smooth, 0.2, 0.8, cv::NORM_MINMAX);
    return smooth.reshape(3, height);
}

// The texture plus Gaussian noise of `noiseSigma` (none at 0), stored with 5 floats of row padding.
inline Scene MakeScene(const cv::Mat& texture, double noiseSigma = 0.0, uint64_t noiseSeed = 1) {
    Scene scene;
    scene.width = texture.cols;
    scene.height = texture.rows;
    scene.stride = 3 * static_cast<int64_t>(texture.cols) + 5;
    scene.pixels.assign(static_cast<size_t>(scene.stride) * texture.rows, 0.5f);
    cv::Mat image = texture.clone();
    if (noiseSigma > 0.0) {
        cv::Mat noise(image.size(), CV_32FC3);
        cv::RNG(noiseSeed).fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(noiseSigma));
        image += noise;
    }
    image.copyTo(scene.Mat());
    return scene;
}

// An axis-aligned 512 crop whose top-left corner is (left, top), `extent` frame pixels wide.
inline CropTransform AxisCrop(double left, double top, double extent) {
    CropTransform crop;
    const double s = 512.0 / extent;
    crop.imageToCrop = {s, 0.0, -left * s, 0.0, s, -top * s, 0.0, 0.0, 1.0};
    crop.cropToImage = {1.0 / s, 0.0, left, 0.0, 1.0 / s, top, 0.0, 0.0, 1.0};
    crop.centre = {left + extent / 2.0, top + extent / 2.0};
    crop.extent = extent;
    crop.size = 512;
    return crop;
}

// `count` points on an ellipse around (cx, cy), in frame pixels.
inline std::vector<Point2d> Ring(int count, double cx, double cy, double rx, double ry) {
    std::vector<Point2d> points;
    for (int i = 0; i < count; ++i) {
        const double t = 2.0 * std::numbers::pi * i / count;
        points.push_back({cx + rx * std::cos(t), cy + ry * std::sin(t)});
    }
    return points;
}

// A 512 x 512 RGB image as the interleaved vector the preparation takes.
inline std::vector<float> Interleaved(const cv::Mat& image) {
    const cv::Mat packed = image.clone();
    return std::vector<float>(packed.ptr<float>(), packed.ptr<float>() + packed.total() * 3);
}

inline cv::Mat AsMat(std::vector<float>& values, int side, int channels) {
    return cv::Mat(side, side, CV_32FC(channels), values.data());
}

}  // namespace velmora::uhd_source_test
