#pragma once

// The identity under which the adaptive preview policy keeps one latency profile: everything that
// can change how fast a decode runs on this machine. The renderer builds it; the preview profile
// code validates, compares, stores and prints it.

#include <cstdint>
#include <string>

namespace velmora::inference {

// Decode tiers of the moving preview: economy (128-pixel decoder, manual only), preview (256) and
// full (512).
enum class PreviewTier : int32_t {
    Economy = 0,
    Preview = 1,
    Full = 2,
};

// Fields in the order of serialisation and of the diagnostic line. Two identities are equal when
// all 20 fields are equal (texts compared byte for byte).
struct PreviewProfileIdentity {
    std::string policy_version;
    std::string plugin_build_identity;
    std::string platform;
    std::string cpu_identity;
    std::string system_memory_class;
    std::string operating_context_identity;
    std::string provider;
    std::string provider_artifact_sha256;       // empty or 64 hexadecimal digits
    std::string provider_configuration_sha256;  // empty or 64 hexadecimal digits
    int32_t device_id = 0;                      // not negative
    std::string device_identity;
    std::string driver_identity;  // may be empty
    std::string device_memory_class;
    std::string runtime_identity;
    std::string model_identity;
    std::string decoder_descriptor;
    std::string precision;
    std::string input_dimensions;
    std::string preprocessing_identity;
    PreviewTier tier = PreviewTier::Preview;

    bool operator==(const PreviewProfileIdentity& other) const = default;
};

}  // namespace velmora::inference
