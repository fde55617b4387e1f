#pragma once

// The host side of the GPU Farneback flow, exposed for tests of its level plan and kernels.

#include <cstdint>

#include "motion/GpuFlowDevicePool.h"

namespace velmora::flow_gpu {

// The base parameter block of a run: the polynomial-expansion kernel (size 7, sigma 1.5) and the
// entries of the inverse moment matrix that the expansion passes need.
Params PolynomialParams();

// Puts the normalised Gaussian window of half-size `halfSize` into the block; entries above it stay.
void GaussianWeights(Params& block, int32_t halfSize, double sigma);

// The coarsest pyramid level used for images of the given size (0 to 4).
int32_t TopPyramidLevel(int32_t width, int32_t height);

struct PyramidLevel {
    double scale = 1.0;
    double sigma = 0.0;  // pre-blur sigma of the level's images
    int kernelSize = 3;  // pre-blur kernel size
    int32_t width = 0;
    int32_t height = 0;
};
PyramidLevel PyramidLevelGeometry(int32_t width, int32_t height, int32_t level);

}  // namespace velmora::flow_gpu
