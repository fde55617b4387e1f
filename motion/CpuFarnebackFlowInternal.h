#pragma once

// The host device under the parallel CPU flow, for tests that emulate a GPU flow device with it.

#include <memory>

#include "motion/GpuFlowDevicePool.h"

namespace velmora::cpu_flow {

// A flow device whose nine slots are host buffers and whose passes run in row bands over OpenCV's
// parallel loop. It reports the CPU backend, synchronises trivially and retains nothing.
std::unique_ptr<flow_gpu::Device> MakeCpuFlowDevice();

}  // namespace velmora::cpu_flow
