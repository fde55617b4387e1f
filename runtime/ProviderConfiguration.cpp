/*
 * Turns provider choices into text and back: it parses and names backends, finds the default
 * provider folder and writes the canonical texts that identify a configuration. The route identity
 * and the instance key come from one writer, and the performance identity embeds the whole route
 * identity before adding what resolution decided. Equal settings must give equal bytes, so numbers
 * are written in the classic locale, folders are normalized and the field order is fixed. The
 * functions share no mutable state.
 */
#include "runtime/ProviderConfiguration.h"

#include <dlfcn.h>

#include <cstdio>
#include <locale>
#include <sstream>
#include <system_error>

#include <onnxruntime_c_api.h>

#include "runtime/RuntimeTextInternal.h"

namespace velmora::inference {

namespace {

// The header is the first line of the text and carries its format version. Changing a header, a
// field name or the field order changes the identities, so keys built from the earlier texts no
// longer match.
constexpr std::string_view kRouteHeader = "velmora-provider-route-v2";
constexpr std::string_view kPerformanceHeader = "velmora-provider-performance-v2";

// One framed field line: key length, ":", key, "=", value length, ":", value, line feed.
void Field(std::ostream& out, std::string_view key, std::string_view value) {
    // The key provider_name with the value CoreML becomes "13:provider_name=6:CoreML". The lengths
    // let a value contain "=", ":" or line feeds without being mistaken for further fields.
    out << key.size() << ':' << key << '=' << value.size() << ':' << value << '\n';
}

// The classic locale keeps a host's digit grouping out of the text, so 1024 stays "1024". Enums
// are cast to int32_t by the callers; a character-sized integer type would be streamed as a
// character.
template <typename Integer>
void IntegerField(std::ostream& out, std::string_view key, Integer value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    Field(out, key, text.str());
}

void BoolField(std::ostream& out, std::string_view key, bool value) { Field(out, key, value ? "1" : "0"); }

// Two spellings of one folder (relative or absolute, with "." or ".." parts, with a trailing
// separator) give the same text, so that they name the same runtime.
std::string CanonicalProviderDirectory(const std::filesystem::path& configured) {
    // An empty setting is replaced first, so leaving the folder out and naming the default folder
    // give the same text.
    std::filesystem::path folder = configured.empty() ? DefaultProviderDirectory() : configured;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    // If the absolute path cannot be formed, the configured spelling is normalized as it stands.
    if (!error) folder = absolute;
    folder = folder.lexically_normal();
    // "/a/./providers/" normalizes to "/a/providers/", whose file name is empty, so its parent
    // "/a/providers" is taken. The root "/" has no relative part and is kept.
    if (folder.filename().empty() && !folder.relative_path().empty()) folder = folder.parent_path();
    return folder.string();
}

// With instance false the result depends only on whether there is a compute stream; with instance
// true its address is added, which ties the text to this process.
std::string CanonicalProviderConfiguration(const ProviderConfiguration& configuration, bool instance) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << kRouteHeader << '\n';
    IntegerField(out, "requested_backend", static_cast<int32_t>(configuration.backend));
    IntegerField(out, "requested_device", configuration.device);
    IntegerField(out, "requested_gpu_memory_limit", configuration.gpu_memory_limit);
    Field(out, "requested_provider_directory", CanonicalProviderDirectory(configuration.provider_directory));
    Field(out, "caller_compute_stream_mode", configuration.compute_stream != nullptr ? "external" : "none");
    BoolField(out, "allow_unmeasured_cuda_validation", configuration.allow_unmeasured_cuda_validation);
    // Every negative value means none and leaves the line out, so -1 and -5 give the same text.
    if (configuration.validation_cuda_placement >= 0) {
        IntegerField(out, "validation_cuda_placement", configuration.validation_cuda_placement);
    }
    if (instance) {
        std::ostringstream pointer;
        pointer.imbue(std::locale::classic());
        // Only the address is formatted, in hexadecimal without a prefix. A null stream gives "0".
        pointer << std::hex << reinterpret_cast<uintptr_t>(configuration.compute_stream);
        Field(out, "caller_compute_stream_instance", pointer.str());
    }
    Field(out, "coreml_compute_units", configuration.coreml_compute_units);
    Field(out, "coreml_model_format", configuration.coreml_model_format);
    BoolField(out, "coreml_require_static_shapes", configuration.coreml_require_static_shapes);
    return out.str();
}

bool VersionByteAllowed(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// For each byte, the exclusive-or comes before the multiplication, which wraps modulo 2^64. The
// cast to unsigned char matters where char is signed: a byte above 127 would otherwise be
// sign-extended and alter the upper bits too.
uint64_t Fnv1a64(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

// Apart from "invalid", these names are accepted by ParseInferenceBackend. The switch has no
// default, so a number cast to the enum without a matching enumerator reaches the last return.
const char* ToString(InferenceBackendRequest value) noexcept {
    switch (value) {
        case InferenceBackendRequest::Auto: return "auto";
        case InferenceBackendRequest::Cpu: return "cpu";
        case InferenceBackendRequest::Cuda: return "cuda";
        case InferenceBackendRequest::CoreMl: return "coreml";
    }
    return "invalid";
}

const char* ToString(ResolvedInferenceBackend value) noexcept {
    switch (value) {
        case ResolvedInferenceBackend::Cpu: return "cpu";
        case ResolvedInferenceBackend::Cuda: return "cuda";
        case ResolvedInferenceBackend::CoreMl: return "coreml";
    }
    return "invalid";
}

const char* ToString(CudaPlacement value) noexcept {
    switch (value) {
        case CudaPlacement::All: return "all";
        case CudaPlacement::FullDecoder: return "full-decoder";
        case CudaPlacement::MovingDecoder: return "moving-decoder";
        case CudaPlacement::Preparation: return "preparation";
    }
    return "invalid";
}

Status ValidateBackendChoiceIndex(int32_t index, InferenceBackendRequest& request) {
    // The cast below accepts any number, so the range is checked here. The bounds follow the
    // enumerators 0 to 3 and must grow with them.
    if (index < 0 || index > 3) {
        return Status(StatusCode::InvalidArgument, "Inference backend choice index must be in [0,3]");
    }
    request = static_cast<InferenceBackendRequest>(index);
    return Status::Success();
}

Status ParseInferenceBackend(std::string_view text, InferenceBackendRequest& request) {
    const std::string lowered = detail::Lower(text);
    if (lowered == "auto") {
        request = InferenceBackendRequest::Auto;
    } else if (lowered == "cpu") {
        request = InferenceBackendRequest::Cpu;
    } else if (lowered == "cuda") {
        request = InferenceBackendRequest::Cuda;
    } else if (lowered == "coreml" || lowered == "core ml") {
        request = InferenceBackendRequest::CoreMl;
    } else {
        // Quotes the text as the caller wrote it, not the lowered copy, and leaves request
        // untouched.
        return Status(StatusCode::InvalidArgument, "Unknown inference backend: " + std::string(text));
    }
    return Status::Success();
}

std::filesystem::path DefaultProviderDirectory() {
    Dl_info info{};
    // Looks up the image by the address of this very function. When the code is part of a shared
    // library, that gives the library's folder rather than the host program's: /x/lib/name leads
    // to /x/lib/providers.
    if (dladdr(reinterpret_cast<void*>(&DefaultProviderDirectory), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        return std::filesystem::path(info.dli_fname).parent_path() / "providers";
    }
    // Used when the image cannot be found; it depends on the current directory and throws if that
    // cannot be read.
    return std::filesystem::current_path() / "providers";
}

std::string ProviderConfigurationRouteIdentity(const ProviderConfiguration& configuration) {
    return CanonicalProviderConfiguration(configuration, false);
}

std::string ProviderConfigurationInstanceKey(const ProviderConfiguration& configuration) {
    return CanonicalProviderConfiguration(configuration, true);
}

std::string ProviderPerformanceConfigurationIdentity(const ProviderConfiguration& configuration,
                                                     const ProviderSelection& selection) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << kPerformanceHeader << '\n';
    // The route identity spans several lines but goes in as one value; its length prefix marks
    // where it ends.
    Field(out, "requested_route_identity", ProviderConfigurationRouteIdentity(configuration));
    IntegerField(out, "resolved_request", static_cast<int32_t>(selection.request));
    IntegerField(out, "resolved_backend", static_cast<int32_t>(selection.backend));
    IntegerField(out, "resolved_device", selection.device);
    IntegerField(out, "resolved_accelerated", selection.accelerated ? 1 : 0);
    IntegerField(out, "resolved_artifact_peak", selection.artifact_peak_bytes);
    IntegerField(out, "resolved_safety_headroom", selection.safety_headroom_bytes);
    Field(out, "resolved_artifact_memory_identity", selection.artifact_memory_identity);
    Field(out, "provider_name", selection.provider_name);
    // The memory limit is a budget, not a property of the provider's performance.
    size_t count = 0;
    // Counts just the options that the loop below writes, so both loops must skip the same name.
    // The map is sorted by key, so the order in which options were set does not matter.
    for (const auto& [name, value] : selection.options) {
        if (name != "gpu_mem_limit") ++count;
    }
    IntegerField(out, "option_count", count);
    for (const auto& [name, value] : selection.options) {
        if (name == "gpu_mem_limit") continue;
        Field(out, "option_name", name);
        Field(out, "option_value", value);
    }
    return out.str();
}

std::string OrtRuntimeVersionIdentityFromVersion(std::string_view version) {
    std::string cleaned;
    cleaned.reserve(version.size());
    bool changed = false;
    bool previousReplaced = false;
    for (char c : version) {
        if (VersionByteAllowed(static_cast<unsigned char>(c))) {
            cleaned.push_back(c);
            previousReplaced = false;
        } else {
            changed = true;
            // A run of refused characters leaves a single underscore: "a  b" and "a?b" both become
            // "a_b". The hash of the original bytes, appended below, tells them apart from each
            // other and from a plain "a_b".
            if (!previousReplaced) cleaned.push_back('_');
            previousReplaced = true;
        }
    }
    while (!cleaned.empty() && cleaned.back() == '_') cleaned.pop_back();
    if (cleaned.empty()) {
        // An empty version gives "ort-unknown-" and a hash, whereas the literal version "unknown"
        // gives "ort-unknown" alone.
        cleaned = "unknown";
        changed = true;
    }
    std::string identity = "ort-" + cleaned;
    if (changed) {
        // Sixteen hexadecimal digits, padded with zeros, and the terminating null.
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(version)));
        identity += '-';
        identity += hash;
    }
    return identity;
}

std::string OrtRuntimeVersionIdentity() {
    const char* version = OrtGetApiBase()->GetVersionString();
    // A null version string is treated as an empty one, since a string_view must not be built from
    // null.
    return OrtRuntimeVersionIdentityFromVersion(version != nullptr ? std::string_view(version) : std::string_view());
}

}  // namespace velmora::inference
