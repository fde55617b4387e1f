/*
 * Builds preview identities, samples and records in memory, and reads, writes and lists files for
 * the preview tests. A record is never filled in by hand: RecordWithLatencies takes ValidIdentity
 * and passes AcceptedSample values through RecordPassivePreviewSample, so its statistics come from
 * the code under test. The file helpers work in binary mode, so text comes back byte for byte, and
 * a file that cannot be opened reads as an empty string.
 */
#pragma once

// Identities, records and scratch folders shared by the adaptive preview tests.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/AdaptivePreviewPolicy.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::inference::preview_testing {

// An identity that passes validation, as the renderer would build it.
inline PreviewProfileIdentity ValidIdentity(PreviewTier tier = PreviewTier::Preview) {
    PreviewProfileIdentity id;
    id.policy_version = "adaptive-v1";
    id.plugin_build_identity = "1.0.136-dev";
    id.platform = "linux-x86-64";
    id.cpu_identity = "Example CPU 8-core";
    id.system_memory_class = "up-to-32-gib";
    id.operating_context_identity = "operating-unknown";
    id.provider = "cpu-onnxruntime";
    id.provider_artifact_sha256 = "";
    // 64 characters, the length of a SHA-256 written in hex, and 'a' is a valid hex digit.
    id.provider_configuration_sha256 = std::string(64, 'a');
    id.device_id = 0;
    // The device repeats the name and memory class given for the CPU above, because the provider
    // here runs on the CPU.
    id.device_identity = "Example CPU 8-core";
    id.driver_identity = "linux-6.1";
    id.device_memory_class = "up-to-32-gib";
    id.runtime_identity = "onnxruntime-set-1f";
    id.model_identity = "model-set-2e";
    id.decoder_descriptor = "onnxruntime-native256-public256-graph-3d";
    id.precision = "fp32";
    id.input_dimensions = "256x256->256x256";
    id.preprocessing_identity = "abi-1";
    id.tier = tier;
    return id;
}

inline PassivePreviewSample AcceptedSample(double latency_ms, double headroom = 0.5) {
    PassivePreviewSample sample;
    sample.neural_latency_ms = latency_ms;
    sample.headroom = headroom;
    sample.completed = true;
    return sample;
}

inline PreviewProfileRecord RecordWithLatencies(std::initializer_list<double> latencies,
                                                PreviewTier tier = PreviewTier::Preview) {
    PreviewProfileRecord record;
    record.identity = ValidIdentity(tier);
    // Samples go in one at a time in list order; an empty list leaves a record with only its
    // identity set.
    for (double latency : latencies) RecordPassivePreviewSample(record, AcceptedSample(latency));
    return record;
}

class ScratchFolder : public test_support::ScratchDirectory {
public:
    ScratchFolder() : test_support::ScratchDirectory("preview") {}
};

// The whole of a file, and a file written anew with the given text.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of a folder's entries, sorted.
inline std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator returns entries in an unspecified order, so without the sort a comparison
    // with a fixed list could fail from one file system to the next.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velmora::inference::preview_testing
