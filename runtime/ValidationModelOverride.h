#pragma once

// A model file that replaces the installed file of the same name for validation runs. Runtime
// states are keyed and loaded by their overrides; the face generation runtime opens them in place
// of its Full decoder graphs.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::inference {

// A substitute file for one of the two Full decoder graphs, verified by exact size and digest.
struct ValidationModelOverride {
    std::string filename;  // "warping_module.onnx" or "spade_generator.onnx"
    std::filesystem::path path;
    uint64_t byteSize = 0;  // non-zero
    std::string sha256;     // 64 lower-case hexadecimal characters
};

}  // namespace velmora::inference
