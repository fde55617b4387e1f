#include <stdexcept>

#include "motion/GpuFlowDevicePool.h"
#include "motion/GpuMotionBlurInternal.h"

// The GPU devices of this system run on Metal, which exists only on Apple silicon. On any other
// platform both creators fail, so the pools' creation back-off turns every GPU request into a CPU run.

namespace velmora::flow_gpu {

std::unique_ptr<Device> CreatePlatformDevice(int32_t /*deviceIndex*/) {
    throw std::runtime_error("Metal flow requires Apple silicon");
}

}  // namespace velmora::flow_gpu

namespace velmora::motion_blur_gpu {

std::unique_ptr<Device> CreatePlatformDevice(int32_t /*deviceIndex*/) {
    throw std::runtime_error("Metal motion blur requires Apple silicon");
}

}  // namespace velmora::motion_blur_gpu
