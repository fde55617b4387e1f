#pragma once

// A memory source that reports a fixed amount of physical memory, for tests of what the plug-in
// decides from the machine's size.

#include <cstdint>

#include "platform/SystemMemory.h"

namespace velmora::plugintest {

class FixedMemory final : public platform::MemorySource {
public:
    explicit FixedMemory(uint64_t bytes) : bytes_(bytes) {}
    uint64_t PhysicalMemoryBytes() const override { return bytes_; }
    platform::ProcessMemoryStatus ProcessMemory() const override { return {}; }

private:
    uint64_t bytes_;
};

}  // namespace velmora::plugintest
