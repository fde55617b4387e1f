/*
 * Decides how much of a decoder a CUDA device can hold and reads CUDA error numbers out of text.
 * Memory readings are first merged into one usable and free pair. Admission then takes device
 * capabilities and a policy of measured peaks, subtracts the headroom, applies the configured
 * limit and picks the largest placement that fits. That placement, carried in a provider
 * selection, drives the split between GPU and CPU decoders and the message shown to the user. The
 * functions share nothing but constant tables, and the device probes return a refusal here.
 */
#include "runtime/CudaCapacity.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "runtime/ProviderResolution.h"
#include "runtime/RuntimeTextInternal.h"

namespace velmora::inference {

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
// Smallest non-zero limit that admission accepts; a limit of zero means that no limit applies.
constexpr uint64_t kMinimumGpuMemoryLimit = 256ull * kMiB;

// The runtime-set identity and build digest of the measured decoder artifacts.
constexpr std::string_view kGovernedIdentityText =
    "lp512-final-rs"
    "73816429055107268"
    "-ort1.26.0-cuda12.8-sm75-80-86-89-120-ptx89-pc"
    "9f3c2a71d0b85e46";
// The text is joined from adjacent literals and compared as a whole, so one lost character would
// make the table lookup miss. The length check stops an edit that drops or adds characters at
// compile time.
static_assert(kGovernedIdentityText.size() == 93);

// One measured artifact with its peaks in bytes. The identity is a view, so it must point at text
// with static lifetime, as the literal above does.
struct GovernedRow {
    std::string_view identity;
    uint64_t artifact_peak;
    uint64_t full_decoder_peak;
    uint64_t moving_decoder_peak;
    uint64_t preparation_peak;
};

// The peaks must fall from left to right (4191, 3068, 2156, 1049), because admission ignores the
// lower placements of a policy whose peaks are out of order. The first product is 4,394,582,016
// bytes, more than 32 bits hold, so kMiB has to stay a 64-bit value.
constexpr GovernedRow kGoverned[] = {
    {kGovernedIdentityText, 4191 * kMiB, 3068 * kMiB, 2156 * kMiB, 1049 * kMiB},
};

struct NamedCudaError {
    std::string_view name;
    int32_t code;
};

// Names are stored in lower case because they are searched for in lowered text. Row order matters
// when a text holds several names: one with both cudaErrorUnknown and cudaErrorNoDevice gives 100,
// whichever comes first in the text.
constexpr NamedCudaError kNames[] = {
    {"cudaerrormemoryallocation", 2},
    {"cuda_error_out_of_memory", 2},
    {"cudaerrorinsufficientdriver", 35},
    {"cudaerrornodevice", 100},
    {"cudaerrorinvaliddevice", 101},
    {"cudaerrornokernelimagefordevice", 209},
    {"cudaerrorinvalidptx", 218},
    {"cudaerrorjitcompilernotfound", 221},
    {"cudaerrorunsupportedptxversion", 222},
    {"cudaerrorjitcompilationdisabled", 223},
    {"cudaerrorillegaladdress", 700},
    {"cudaerrorlaunchtimeout", 702},
    {"cudaerrorcontextisdestroyed", 709},
    {"cudaerrorhardwarestackerror", 714},
    {"cudaerrorillegalinstruction", 715},
    {"cudaerrormisalignedaddress", 716},
    {"cudaerrorinvalidaddressspace", 717},
    {"cudaerrorinvalidpc", 718},
    {"cudaerrorlaunchfailure", 719},
    {"cudaerrorsystemdrivermismatch", 803},
    {"cudaerrorcompatnotsupportedondevice", 804},
    {"cudaerrorunknown", 999},
};

// Tests the usable figure alone; callers check the free figure themselves, since either one may be
// unread.
bool Present(const std::optional<CudaCapacitySample>& sample) {
    return sample.has_value() && sample->usable_bytes != 0;
}

// Splits off the last decimal digit as the minor version: 89 gives "8.9" and 120 gives "12.0".
std::string ArchitectureText(int32_t architecture) {
    return std::to_string(architecture / 10) + "." + std::to_string(architecture % 10);
}

// Joins for a sentence: one entry gives "7.5", two give "7.5 and 8.0", three give "7.5, 8.0 and
// 8.6".
std::string ArchitectureList(const std::vector<int32_t>& architectures) {
    std::string list;
    for (size_t i = 0; i < architectures.size(); ++i) {
        if (i > 0) list += (i + 1 == architectures.size()) ? " and " : ", ";
        list += ArchitectureText(architectures[i]);
    }
    return list;
}

bool BuiltInArchitecture(int32_t architecture) {
    return std::find(std::begin(kBuiltInCudaArchitectures), std::end(kBuiltInCudaArchitectures), architecture) !=
           std::end(kBuiltInCudaArchitectures);
}

// Comparing each entry with its neighbour is enough to prove both order and uniqueness. {75, 80,
// 120} passes, while {80, 75}, {80, 80}, {90} and an empty list are refused.
bool GovernedArchitecturesValid(const std::vector<int32_t>& architectures) {
    if (architectures.empty()) return false;
    for (size_t i = 0; i < architectures.size(); ++i) {
        if (!BuiltInArchitecture(architectures[i])) return false;
        if (i > 0 && architectures[i] <= architectures[i - 1]) return false;  // unordered or repeated
    }
    return true;
}

// Each offered lower peak lies strictly below the nearest offered peak above it; the full-decoder
// peak (offered or not) lies below the artifact peak.
bool LowerPeaksOrdered(const CudaDeviceAdmissionPolicy& policy) {
    if (policy.full_decoder_peak_bytes >= policy.artifact_peak_bytes) return false;
    // A placement that is not offered must not serve as a bound, as its zero would reject every
    // peak below it. The nearest offered peak takes its place.
    uint64_t above = policy.full_decoder_peak_bytes != 0 ? policy.full_decoder_peak_bytes : policy.artifact_peak_bytes;
    if (policy.moving_decoder_peak_bytes != 0) {
        if (policy.moving_decoder_peak_bytes >= above) return false;
        above = policy.moving_decoder_peak_bytes;
    }
    if (policy.preparation_peak_bytes != 0 && policy.preparation_peak_bytes >= above) return false;
    return true;
}

ProviderSelection PlacementCpuSelection(const ProviderSelection& selection) {
    return CpuProviderSelection(selection.request, std::string("CUDA placement ") + ToString(selection.cuda_placement) +
                                                       " keeps this decoder on the CPU");
}

}  // namespace

const std::string_view kGovernedCudaArtifactMemoryIdentity = kGovernedIdentityText;

// Empty because this build holds no device state. It has to be complete before the destructor
// below, since destroying the unique_ptr needs the full type.
struct CudaDeviceMemoryMonitor::Impl {};

CudaDeviceMemoryMonitor::CudaDeviceMemoryMonitor() : impl_(std::make_unique<Impl>()) {}
CudaDeviceMemoryMonitor::~CudaDeviceMemoryMonitor() = default;

Status CudaDeviceMemoryMonitor::Observe(int32_t, uint64_t&, uint64_t&) {
    return Status(StatusCode::OptionalUnavailable, "CUDA memory observation is available only on Windows");
}

// NVML is preferred, then the adapter budget, then the CUDA driver alone. A CUDA reading refines
// either of the first two, and a source with a zero in either figure is passed over.
Status CombineCudaCapacity(const std::optional<CudaCapacitySample>& cuda, const std::optional<CudaCapacitySample>& nvml,
                           const std::optional<CudaCapacitySample>& adapter, CombinedCudaCapacity& out) {
    // Both figures must be read before CUDA takes part; an unread zero would win the minimum below
    // and report a full device.
    const bool cudaComplete = Present(cuda) && cuda->free_bytes != 0;
    CudaCapacitySample combined;
    std::string source;
    if (Present(nvml) && nvml->free_bytes != 0) {
        combined = *nvml;
        source = "nvml-only";
        // Both sources describe the whole device, so the lower figure of each kind wins. NVML with
        // 8 GiB usable and 5 free, and CUDA with 8 and 6, give 8 and 5.
        if (cudaComplete) {
            combined.usable_bytes = std::min(combined.usable_bytes, cuda->usable_bytes);
            combined.free_bytes = std::min(combined.free_bytes, cuda->free_bytes);
            source = "cuda+nvml";
        }
    } else if (Present(adapter) && adapter->free_bytes != 0) {
        combined = *adapter;
        source = "dxgi-only";
        if (cudaComplete) {
            // The adapter budget is a share of the device, not its size.
            combined.usable_bytes = cuda->usable_bytes;
            // Free memory still takes the lower value. An adapter budget of 6 GiB with 4 free, and
            // CUDA with 8 and 5, give 8 usable and 4 free.
            combined.free_bytes = std::min(combined.free_bytes, cuda->free_bytes);
            source = "cuda+dxgi";
        }
    } else if (cudaComplete) {
        combined = *cuda;
        source = "cuda-only";
    } else {
        return Status(StatusCode::OptionalUnavailable,
                      "CUDA usable/free memory is unknown: NVML, the CUDA driver and the adapter memory budget all "
                      "failed",
                      FailureClass::Other);
    }
    out.usable_bytes = combined.usable_bytes;
    // A source may report more free than usable memory; 3 GiB usable with 4 free is stored as 3
    // and 3.
    out.free_bytes = std::min(combined.free_bytes, combined.usable_bytes);
    out.capacity_source = std::move(source);
    return Status::Success();
}

int32_t CudaComputeArchitecture(const CudaDeviceCapabilities& capabilities) {
    // A minor version above 9 would collide with another architecture: 8.10 would give 90, the
    // same as 9.0.
    if (capabilities.major <= 0 || capabilities.minor < 0 || capabilities.minor > 9) return 0;
    return capabilities.major * 10 + capabilities.minor;
}

Status DiscoverCudaDeviceCapabilities(int32_t, CudaDeviceCapabilities&) {
    return Status(StatusCode::OptionalUnavailable, "CUDA device discovery is available only on Windows");
}

// The checks run from device data to architecture to memory, so an unsupported device is reported
// as incompatible even when its free memory is unknown too. The admission is written in one place,
// after a placement has been found.
Status EvaluateCudaDeviceAdmission(const CudaDeviceCapabilities& capabilities, const CudaDeviceAdmissionPolicy& policy,
                                   uint64_t gpu_memory_limit, CudaDeviceAdmission& admission) {
    // Free memory is left out here because a zero there has its own, non-argument failure further
    // down.
    if (capabilities.ordinal < 0 || capabilities.name.empty() || capabilities.total_memory_bytes == 0 ||
        capabilities.unit_count <= 0) {
        return Status(StatusCode::InvalidArgument, "CUDA device capabilities are incomplete");
    }
    if (capabilities.major <= 0 || capabilities.minor < 0 || capabilities.minor > 9) {
        return Status(StatusCode::InvalidArgument, "CUDA compute capability is invalid");
    }
    if (!GovernedArchitecturesValid(policy.governed_architectures)) {
        return Status(StatusCode::InvalidArgument,
                      "CUDA admission architectures must be governed, unique, and ordered");
    }
    const int32_t architecture = capabilities.major * 10 + capabilities.minor;
    // The first built-in entry is the lowest, as that list is ascending.
    if (architecture < kBuiltInCudaArchitectures[0]) {
        return Status(StatusCode::OptionalUnavailable,
                      "CUDA device '" + capabilities.name + "' has compute capability " +
                          ArchitectureText(architecture) + ". Velmora's CUDA backend requires " +
                          ArchitectureText(kBuiltInCudaArchitectures[0]) + " or newer.",
                      FailureClass::Incompatible);
    }
    // The match is exact, not a minimum: capability 9.0 (90) lies above 7.5 but is refused because
    // it is not listed. A policy may also list fewer architectures than the build carries.
    if (std::find(policy.governed_architectures.begin(), policy.governed_architectures.end(), architecture) ==
        policy.governed_architectures.end()) {
        return Status(StatusCode::OptionalUnavailable,
                      "This Velmora build has no CUDA code for '" + capabilities.name + "' (compute capability " +
                          ArchitectureText(architecture) + "); it supports " +
                          ArchitectureList(policy.governed_architectures) + ".",
                      FailureClass::Incompatible);
    }
    if (capabilities.free_memory_bytes == 0) {
        return Status(StatusCode::OptionalUnavailable,
                      "CUDA usable/free memory could not be determined for device '" + capabilities.name + "'",
                      FailureClass::Other);
    }
    // The last test keeps peak plus headroom from wrapping. The sum in the shortage message below
    // relies on it, as the lower peaks are smaller still.
    if (policy.artifact_memory_identity.empty() || policy.artifact_peak_bytes == 0 ||
        policy.safety_headroom_bytes == 0 ||
        policy.artifact_peak_bytes > std::numeric_limits<uint64_t>::max() - policy.safety_headroom_bytes) {
        return Status(StatusCode::OptionalUnavailable,
                      "CUDA artifact peak, safety headroom, and identity are not measured-approved",
                      FailureClass::IntegrityOrConfiguration);
    }
    if (gpu_memory_limit != 0 && gpu_memory_limit < kMinimumGpuMemoryLimit) {
        return Status(StatusCode::InvalidArgument, "GPU memory limit must be zero or at least 256 MiB");
    }

    const uint64_t usable = std::min(capabilities.total_memory_bytes, capabilities.free_memory_bytes);
    // The subtraction is unsigned, so a device with less memory than the headroom must give 0
    // instead of wrapping to a huge value.
    const uint64_t available = usable > policy.safety_headroom_bytes ? usable - policy.safety_headroom_bytes : 0;
    // The limit is applied after the headroom has been taken off, so it is not reduced itself.
    // With 6144 MiB usable, 512 headroom and a 4096 limit, 5632 is available and the budget is
    // 4096.
    const uint64_t budget = gpu_memory_limit != 0 ? std::min(available, gpu_memory_limit) : available;

    // Misordered lower peaks switch off the partial placements but leave the full one available.
    const bool ordered = LowerPeaksOrdered(policy);
    std::optional<CudaPlacement> placement;
    uint64_t required = 0;
    // Tracks the smallest peak tried, for choosing the error below; required holds the peak of the
    // placement chosen.
    uint64_t requirement = policy.artifact_peak_bytes;
    if (budget >= policy.artifact_peak_bytes) {
        placement = CudaPlacement::All;
        required = policy.artifact_peak_bytes;
    } else if (ordered) {
        const std::pair<CudaPlacement, uint64_t> lower[] = {
            {CudaPlacement::FullDecoder, policy.full_decoder_peak_bytes},
            {CudaPlacement::MovingDecoder, policy.moving_decoder_peak_bytes},
            {CudaPlacement::Preparation, policy.preparation_peak_bytes},
        };
        // Goes from the largest peak down, so the first fit keeps the most on the GPU. With the
        // governed peaks, a budget of 2500 MiB passes over 3068 and takes MovingDecoder at 2156.
        for (const auto& [candidate, peak] : lower) {
            // Without this skip, a peak of zero would fit any budget and grant a placement that is
            // not offered.
            if (peak == 0) continue;
            requirement = peak;  // the peaks are descending, so the last one tried is the smallest
            if (peak <= budget) {
                placement = candidate;
                required = peak;
                break;
            }
        }
    }
    if (placement) {
        admission.compute_architecture = architecture;
        admission.admitted_budget_bytes = budget;
        admission.placement = *placement;
        admission.required_peak_bytes = required;
        return Status::Success();
    }
    // Tells a short device from a tight limit. If even the memory before the limit is below the
    // smallest peak tried, the device is at fault; otherwise the limit alone cut the budget. With
    // 5000 MiB available, a 4096 limit and 4191 as the sole peak, the limit error follows.
    if (available < requirement) {
        return Status(StatusCode::OptionalUnavailable,
                      "CUDA device '" + capabilities.name + "' has " + std::to_string(usable) +
                          " usable bytes, below the artifact peak plus safety headroom requirement of " +
                          std::to_string(requirement + policy.safety_headroom_bytes),
                      FailureClass::GpuOutOfMemory);
    }
    return Status(StatusCode::OptionalUnavailable, "Configured CUDA provider limit is below the declared artifact peak",
                  FailureClass::IntegrityOrConfiguration);
}

CudaPlacementPeaks GovernedCudaPlacementPeaks(const CudaArtifactMemoryRequirement& requirement) {
    for (const GovernedRow& row : kGoverned) {
        // The peak must match as well as the identity, so lower peaks are not paired with a
        // different full measurement. The zeros returned otherwise leave a policy with no partial
        // placement to offer.
        if (requirement.artifact_memory_identity == row.identity &&
            requirement.artifact_peak_bytes == row.artifact_peak) {
            return {row.full_decoder_peak, row.moving_decoder_peak, row.preparation_peak};
        }
    }
    return {};
}

Status PrecheckCudaAdmission(const ProviderConfiguration&, CudaPlacement*, uint64_t) {
    return Status(StatusCode::OptionalUnavailable, "CUDA is unavailable on this platform build",
                  FailureClass::Incompatible);
}

// Both halves start as copies of the given selection, and the cases replace those that move to the
// CPU. FullDecoder replaces neither and just sets its flag.
DecoderPlacement DecoderPlacementFor(const ProviderSelection& selection) {
    DecoderPlacement placement{selection, selection, false, false};
    switch (selection.cuda_placement) {
        case CudaPlacement::FullDecoder: placement.full_decoder_placement = true; break;
        case CudaPlacement::MovingDecoder:
            placement.moving_decoder_placement = true;
            placement.full_decoder = PlacementCpuSelection(selection);
            break;
        // Both decoders go to the CPU and no flag is set. The flags therefore look the same as for
        // All, and the selections have to be compared to tell the two apart.
        case CudaPlacement::Preparation:
            placement.moving_decoder = PlacementCpuSelection(selection);
            placement.full_decoder = placement.moving_decoder;
            break;
        case CudaPlacement::All: break;
    }
    return placement;
}

std::string CudaPlacementMessage(const ProviderSelection& selection) {
    // FullDecoder gives no message, since that placement leaves both decoders on the given
    // selection.
    if (selection.backend != ResolvedInferenceBackend::Cuda ||
        (selection.cuda_placement != CudaPlacement::MovingDecoder &&
         selection.cuda_placement != CudaPlacement::Preparation)) {
        return std::string();
    }
    const double gib =
        static_cast<double>(std::min(selection.device_memory_bytes, selection.device_free_bytes)) / 1073741824.0;
    // The largest 64-bit byte count prints as 17179869184.0, which fits with room to spare.
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.1f", gib);
    return std::string("Velmora is using CPU for part of its work because the GPU has only ") + amount +
           " GB free. For full speed, close other applications that use the GPU, then restart the host or change "
           "Inference Backend.";
}

bool HasGenerousCudaFullPreviewHeadroom(const ProviderSelection& selection) {
    // A zero figure counts as unknown and gives false rather than a guess.
    if (!selection.accelerated || selection.backend != ResolvedInferenceBackend::Cuda ||
        selection.device_memory_bytes == 0 || selection.device_free_bytes == 0 || selection.artifact_peak_bytes == 0 ||
        selection.safety_headroom_bytes == 0) {
        return false;
    }
    if (selection.artifact_peak_bytes > std::numeric_limits<uint64_t>::max() - selection.safety_headroom_bytes) {
        return false;
    }
    const uint64_t need = selection.artifact_peak_bytes + selection.safety_headroom_bytes;
    // Doubling 2^63 would wrap to zero, which any device would satisfy.
    if (need >= (1ull << 63)) return false;
    // Room for two full loads is required: a 4191 MiB peak with 512 MiB headroom needs 9406 MiB.
    return std::min(selection.device_memory_bytes, selection.device_free_bytes) >= 2 * need;
}

std::optional<int32_t> LibraryFailureCode(std::string_view text, std::string_view library) {
    const std::string pattern = std::string(library) + " failure ";
    size_t from = 0;
    while (true) {
        const size_t at = text.find(pattern, from);
        if (at == std::string_view::npos) return std::nullopt;
        // Set before any of the skips below, so each retry moves forward and the loop ends.
        from = at + 1;
        if (at > 0) {
            const unsigned char before = static_cast<unsigned char>(text[at - 1]);
            const bool alnum = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
                               (before >= '0' && before <= '9');
            // Rejects a library name that is the tail of a longer word, as in "xcuda failure 2:",
            // and searches on.
            if (alnum) continue;
        }
        size_t i = at + pattern.size();
        bool negative = false;
        if (i < text.size() && text[i] == '-') {
            negative = true;
            ++i;
        }
        int64_t value = 0;
        size_t digits = 0;
        bool fits = true;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (fits) {
                value = value * 10 + (text[i] - '0');
                // Allows one more than the int32 maximum so that -2147483648 can be read; the same
                // number without a sign is refused below. Once the value is too large it stops
                // growing, so it cannot overflow, while the remaining digits are still consumed.
                if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) fits = false;
            }
            ++digits;
            ++i;
        }
        if (negative) value = -value;
        if (digits == 0 || !fits || value > std::numeric_limits<int32_t>::max() ||
            value < std::numeric_limits<int32_t>::min()) {
            continue;
        }
        // The colon must follow the digits directly; "cuda failure 2 at" is passed over and a
        // later match can still count.
        if (i >= text.size() || text[i] != ':') continue;
        return static_cast<int32_t>(value);
    }
}

std::optional<int32_t> NamedCudaErrorCode(std::string_view lowered) {
    for (const NamedCudaError& row : kNames) {
        if (lowered.find(row.name) != std::string_view::npos) return row.code;
    }
    return std::nullopt;
}

std::optional<int32_t> CudaFailureCode(std::string_view text) {
    const std::string lowered = detail::Lower(text);
    // The numeric form goes first, so "CUDA failure 700: cudaErrorUnknown" gives 700 and not 999.
    // Both searches expect lower case, hence the single lowered copy.
    if (auto code = LibraryFailureCode(lowered, "cuda")) return code;
    return NamedCudaErrorCode(lowered);
}

}  // namespace velmora::inference
