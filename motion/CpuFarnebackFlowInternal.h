#pragma once

// The host device under the parallel CPU flow, for tests that emulate a GPU flow device with it.

#include <memory>

#include "motion/GpuFlowDevicePool.h"

namespace velmora::cpu_flow {

// The instruction sets the passes are compiled for: the baseline of the build's target, or the
// widest one this processor runs. Both compute the same floats.
enum class CpuFlowInstructions { Baseline, Widest };

// A flow device whose nine slots are host buffers and whose passes run in row bands over OpenCV's
// parallel loop. It reports the CPU backend, synchronises trivially and retains nothing.
std::unique_ptr<flow_gpu::Device> MakeCpuFlowDevice(CpuFlowInstructions instructions = CpuFlowInstructions::Widest);

}  // namespace velmora::cpu_flow
