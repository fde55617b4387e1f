#pragma once

#include <cstdint>
#include <string_view>

#include <opencv2/core.hpp>

#include "core/Status.h"

namespace velmora {

// Noise of a plate: per-channel level by brightness, channel correlation and grain size.
struct PlateNoiseModel {
    // Standard deviation per channel (R, G, B) and brightness bin b = [b/8, (b+1)/8).
    float sigma[3][8] = {};
    // Lower-triangular L with L L^T = the channels' noise correlation; entries above the diagonal unused.
    float channelMix[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    // Standard deviation in pixels of the Gaussian that shapes the grain; 0 = single-pixel grain.
    float grainSize = 0.0f;
    int32_t blockCount = 0;
    bool valid = false;
};

// Estimates the noise of a CV_32FC3 plate over roi (a roi narrower or lower than 1 means the whole
// image) from its flattest 16 x 16 blocks. Success with an invalid model when too little area is usable.
Status EstimatePlateNoise(const cv::Mat& image, const cv::Rect& roi, PlateNoiseModel& model);

// Noise level of a channel at a brightness, interpolated between bin centres; 0 for an invalid model.
float PlateNoiseSigma(const PlateNoiseModel& model, int channel, float value) noexcept;

// Grain seed from a text key and a time quantised to 2^-20.
uint64_t PlateGrainSeed(std::string_view key, double time) noexcept;

// Unit-variance grain with the model's channel correlation and grain size over a frame rectangle;
// the value at a frame pixel depends only on the seed and its frame coordinates. out is CV_32FC3.
Status SynthesizePlateGrain(uint64_t seed, const PlateNoiseModel& model, const cv::Rect& roi, cv::Mat& out);

// Area-resamples a single-channel grain share to size x size values in [0, 1].
Status ResamplePlateGrainShare(const cv::Mat& share, int size, cv::Mat& out);

}  // namespace velmora
