/*
 * Checks the decisions that lead from raw GPU memory readings to the share of the work a CUDA
 * device receives. Readings from several sources are merged into one capacity, a device is
 * admitted against a policy of measured peaks, and the resulting placement decides where the two
 * decoders run and what the user is told. The numbers are made up, so no GPU is asked. Small
 * helpers build a device, a policy and a selection that pass, and the cases then change a detail
 * at a time. Further tests cover the refusals of the platform probes and the reading of failure
 * codes out of error text.
 */
#include "runtime/CudaCapacity.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

// The unsigned 64-bit type carries into each product built from it, so 8 * kGiB does not wrap at 4
// GiB as 32-bit arithmetic would.
constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kGiB = 1024ull * kMiB;

// NVML is preferred when both its numbers are known, then the adapter budget, then the CUDA driver
// alone. A complete CUDA sample next to one of the first two can lower the result, and the source
// text names the sources that took part.
TEST(CudaCapacity, CombinesMemorySources) {
    using Sample = std::optional<CudaCapacitySample>;
    struct Case {
        const char* name;
        // Each sample holds usable bytes first and free bytes second. A missing sample means the
        // source gave no answer; a zero inside one means that number is unknown, which makes the
        // sample incomplete.
        Sample cuda, nvml, adapter;
        uint64_t usable, free;
        const char* source;
    };
    // First row: 7 and 5 GiB from CUDA against 8 and 6 from NVML give the smaller of each, 7 and
    // 5. The adapter follows another rule: with CUDA present, usable stays at CUDA's 8 GiB
    // although the adapter says 6, while free drops to the adapter's 4. Free may not exceed usable
    // either, so an adapter reading of 6 usable and 7 free becomes 6 and 6.
    const Case cases[] = {
        {"nvml lowered by cuda", CudaCapacitySample{7 * kGiB, 5 * kGiB}, CudaCapacitySample{8 * kGiB, 6 * kGiB},
         std::nullopt, 7 * kGiB, 5 * kGiB, "cuda+nvml"},
        {"nvml alone", std::nullopt, CudaCapacitySample{8 * kGiB, 6 * kGiB}, CudaCapacitySample{1 * kGiB, 1 * kGiB},
         8 * kGiB, 6 * kGiB, "nvml-only"},
        {"incomplete cuda does not lower nvml", CudaCapacitySample{1 * kGiB, 0}, CudaCapacitySample{8 * kGiB, 6 * kGiB},
         std::nullopt, 8 * kGiB, 6 * kGiB, "nvml-only"},
        {"adapter alone, free lowered", std::nullopt, std::nullopt, CudaCapacitySample{6 * kGiB, 7 * kGiB}, 6 * kGiB,
         6 * kGiB, "dxgi-only"},
        {"adapter with cuda keeps cuda usable", CudaCapacitySample{8 * kGiB, 5 * kGiB}, std::nullopt,
         CudaCapacitySample{6 * kGiB, 4 * kGiB}, 8 * kGiB, 4 * kGiB, "cuda+dxgi"},
        {"nvml without free falls to adapter", std::nullopt, CudaCapacitySample{8 * kGiB, 0},
         CudaCapacitySample{6 * kGiB, 4 * kGiB}, 6 * kGiB, 4 * kGiB, "dxgi-only"},
        {"cuda alone", CudaCapacitySample{8 * kGiB, 3 * kGiB}, std::nullopt, std::nullopt, 8 * kGiB, 3 * kGiB,
         "cuda-only"},
    };
    for (const Case& c : cases) {
        CombinedCudaCapacity out;
        ASSERT_TRUE(CombineCudaCapacity(c.cuda, c.nvml, c.adapter, out).ok()) << c.name;
        EXPECT_EQ(out.usable_bytes, c.usable) << c.name;
        EXPECT_EQ(out.free_bytes, c.free) << c.name;
        EXPECT_EQ(out.capacity_source, c.source) << c.name;
    }

    // The output starts with recognisable values so that a write on failure would show. CUDA knows
    // only usable (8 GiB) and NVML only free (5 GiB); the two halves must not be joined into one
    // complete reading.
    CombinedCudaCapacity untouched{1, 1, "kept"};
    const Status status =
        CombineCudaCapacity(CudaCapacitySample{8 * kGiB, 0}, CudaCapacitySample{0, 5 * kGiB}, std::nullopt, untouched);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message,
              "CUDA usable/free memory is unknown: NVML, the CUDA driver and the adapter memory budget all failed");
    EXPECT_EQ(status.failureClass, FailureClass::Other);
    EXPECT_EQ(untouched.capacity_source, "kept");
}

// The architecture number is major * 10 + minor, so 7.5 becomes 75 and 12.0 becomes 120. Zero
// stands for an invalid capability.
TEST(CudaCapacity, ComputeArchitecture) {
    CudaDeviceCapabilities capabilities;
    struct Case {
        int32_t major, minor, architecture;
    };
    // The minor has to be a single digit: 8.10 would otherwise compute to 90 and pass for 9.0, and
    // 8.-1 would become 79.
    for (const Case& c : {Case{7, 5, 75}, Case{12, 0, 120}, Case{0, 5, 0}, Case{8, 10, 0}, Case{8, -1, 0}}) {
        capabilities.major = c.major;
        capabilities.minor = c.minor;
        EXPECT_EQ(CudaComputeArchitecture(capabilities), c.architecture) << c.major << "." << c.minor;
    }
}

// Total memory stays at 24 GiB and `usable` goes into the free field. As admission takes the
// smaller of the two, the argument decides the outcome as long as it is not above 24 GiB.
CudaDeviceCapabilities Device(int32_t major, int32_t minor, uint64_t usable) {
    CudaDeviceCapabilities device;
    device.ordinal = 0;
    device.name = "Test GPU";
    device.total_memory_bytes = 24 * kGiB;
    device.free_memory_bytes = usable;
    device.major = major;
    device.minor = minor;
    device.unit_count = 40;
    return device;
}

// A policy that passes every check, with peaks falling strictly from the whole artifact down to
// preparation. With the 512 MiB headroom added, a device needs 4703, 3580, 2668 or 1561 MiB for
// the four placements, which is where the memory sizes in the tests below come from.
CudaDeviceAdmissionPolicy GovernedPolicy() {
    CudaDeviceAdmissionPolicy policy;
    policy.governed_architectures = {75, 80, 86, 89, 120};
    policy.artifact_memory_identity = std::string(kGovernedCudaArtifactMemoryIdentity);
    policy.artifact_peak_bytes = 4191 * kMiB;
    policy.safety_headroom_bytes = 512 * kMiB;
    policy.full_decoder_peak_bytes = 3068 * kMiB;
    policy.moving_decoder_peak_bytes = 2156 * kMiB;
    policy.preparation_peak_bytes = 1049 * kMiB;
    return policy;
}

// Malformed input is refused as InvalidArgument and stays Unclassified. A well-formed request that
// cannot be served is OptionalUnavailable and carries a failure class, so callers can tell an
// unsuitable GPU from a full one or a bad configuration.
TEST(CudaCapacity, AdmissionRefusals) {
    struct Case {
        const char* name;
        CudaDeviceCapabilities device;
        CudaDeviceAdmissionPolicy policy;
        uint64_t limit;
        StatusCode code;
        FailureClass failureClass;
        std::string message;
    };
    // Each call changes its own new policy, so one row's change cannot reach the next.
    auto policyWith = [](auto change) {
        CudaDeviceAdmissionPolicy policy = GovernedPolicy();
        change(policy);
        return policy;
    };
    // The base device has 16 GiB, far above the 4703 MiB for everything, so a refusal comes from
    // the changed field and not from lack of memory.
    auto deviceWith = [](auto change) {
        CudaDeviceCapabilities device = Device(8, 6, 16 * kGiB);
        change(device);
        return device;
    };
    const std::string badArchitectures = "CUDA admission architectures must be governed, unique, and ordered";
    const std::string unmeasured = "CUDA artifact peak, safety headroom, and identity are not measured-approved";
    // Some rows sit right at an edge. A peak of the largest 64-bit value plus headroom would wrap
    // to just under 512 MiB and let nearly any device in, so it counts as unmeasured. 1500 MiB
    // misses the lowest requirement, 1049 + 512 = 1561, and the message names that one. A 1 GiB
    // limit is below the 1049 MiB peak while the device has room, so the configuration is blamed
    // and not GPU memory.
    const Case cases[] = {
        {"negative ordinal", deviceWith([](auto& d) { d.ordinal = -1; }), GovernedPolicy(), 0,
         StatusCode::InvalidArgument, FailureClass::Unclassified, "CUDA device capabilities are incomplete"},
        {"no units", deviceWith([](auto& d) { d.unit_count = 0; }), GovernedPolicy(), 0, StatusCode::InvalidArgument,
         FailureClass::Unclassified, "CUDA device capabilities are incomplete"},
        {"no name", deviceWith([](auto& d) { d.name.clear(); }), GovernedPolicy(), 0, StatusCode::InvalidArgument,
         FailureClass::Unclassified, "CUDA device capabilities are incomplete"},
        {"minor 10", deviceWith([](auto& d) { d.minor = 10; }), GovernedPolicy(), 0, StatusCode::InvalidArgument,
         FailureClass::Unclassified, "CUDA compute capability is invalid"},
        {"unordered", Device(8, 6, 16 * kGiB), policyWith([](auto& p) {
             // The device's own 86 is not in this list either, yet the list is what gets reported:
             // the policy is validated before the device is looked up in it.
             p.governed_architectures = {80, 75};
         }),
         0, StatusCode::InvalidArgument, FailureClass::Unclassified, badArchitectures},
        {"repeated", Device(8, 6, 16 * kGiB), policyWith([](auto& p) {
             // Equal neighbours are refused too, so the order has to be strictly ascending.
             p.governed_architectures = {75, 75};
         }),
         0, StatusCode::InvalidArgument, FailureClass::Unclassified, badArchitectures},
        {"not built in", Device(8, 6, 16 * kGiB), policyWith([](auto& p) {
             // Ordered and unique, but 90 is not among the governed architectures. A policy may
             // narrow that set, as the row with 120 alone shows, but not extend it.
             p.governed_architectures = {75, 90};
         }),
         0, StatusCode::InvalidArgument, FailureClass::Unclassified, badArchitectures},
        {"empty", Device(8, 6, 16 * kGiB), policyWith([](auto& p) { p.governed_architectures.clear(); }), 0,
         StatusCode::InvalidArgument, FailureClass::Unclassified, badArchitectures},
        {"too old", Device(7, 0, 16 * kGiB), GovernedPolicy(), 0, StatusCode::OptionalUnavailable,
         FailureClass::Incompatible,
         "CUDA device 'Test GPU' has compute capability 7.0. Velmora's CUDA backend requires 7.5 or newer."},
        {"no code", Device(9, 0, 16 * kGiB), GovernedPolicy(), 0, StatusCode::OptionalUnavailable,
         FailureClass::Incompatible,
         "This Velmora build has no CUDA code for 'Test GPU' (compute capability 9.0); it supports 7.5, 8.0, 8.6, 8.9 "
         "and 12.0."},
        {"no code, single architecture", Device(8, 6, 16 * kGiB),
         policyWith([](auto& p) { p.governed_architectures = {120}; }), 0, StatusCode::OptionalUnavailable,
         FailureClass::Incompatible,
         "This Velmora build has no CUDA code for 'Test GPU' (compute capability 8.6); it supports 12.0."},
        {"free unknown", Device(8, 6, 0), GovernedPolicy(), 0, StatusCode::OptionalUnavailable, FailureClass::Other,
         "CUDA usable/free memory could not be determined for device 'Test GPU'"},
        {"no identity", Device(8, 6, 16 * kGiB), policyWith([](auto& p) { p.artifact_memory_identity.clear(); }), 0,
         StatusCode::OptionalUnavailable, FailureClass::IntegrityOrConfiguration, unmeasured},
        {"no headroom", Device(8, 6, 16 * kGiB), policyWith([](auto& p) { p.safety_headroom_bytes = 0; }), 0,
         StatusCode::OptionalUnavailable, FailureClass::IntegrityOrConfiguration, unmeasured},
        {"peak overflows", Device(8, 6, 16 * kGiB),
         policyWith([](auto& p) { p.artifact_peak_bytes = std::numeric_limits<uint64_t>::max(); }), 0,
         StatusCode::OptionalUnavailable, FailureClass::IntegrityOrConfiguration, unmeasured},
        {"small limit", Device(8, 6, 16 * kGiB), GovernedPolicy(), 256 * kMiB - 1, StatusCode::InvalidArgument,
         FailureClass::Unclassified, "GPU memory limit must be zero or at least 256 MiB"},
        {"too little memory", Device(8, 6, 1500 * kMiB), GovernedPolicy(), 0, StatusCode::OptionalUnavailable,
         FailureClass::GpuOutOfMemory,
         "CUDA device 'Test GPU' has " + std::to_string(1500 * kMiB) +
             " usable bytes, below the artifact peak plus safety headroom requirement of " +
             std::to_string((1049 + 512) * kMiB)},
        {"limit stands in the way", Device(8, 6, 16 * kGiB), GovernedPolicy(), 1 * kGiB,
         StatusCode::OptionalUnavailable, FailureClass::IntegrityOrConfiguration,
         "Configured CUDA provider limit is below the declared artifact peak"},
    };
    for (const Case& c : cases) {
        // Filled with values no successful evaluation of these cases would give; the budget of 2
        // is the one checked afterwards to show that a refusal leaves the output alone.
        CudaDeviceAdmission admission{1, 2, CudaPlacement::Preparation, 3};
        const Status status = EvaluateCudaDeviceAdmission(c.device, c.policy, c.limit, admission);
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.failureClass, c.failureClass) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(admission.admitted_budget_bytes, 2u) << c.name << ": written on failure";
    }
}

// The largest placement whose peak fits the budget wins. The budget is usable memory minus
// headroom, lowered to the limit when one is set; a limit of 0 means none.
TEST(CudaCapacity, AdmissionPlacements) {
    struct Case {
        const char* name;
        uint64_t usable;
        uint64_t limit;
        CudaPlacement placement;
        uint64_t budget;
        uint64_t required;
    };
    // 3600 - 512 = 3088 MiB holds the full decoder's 3068 but not the 4191 for everything. In the
    // last row the 2200 MiB limit becomes the budget as it stands: taking the headroom off it as
    // well would leave 1688 and drop the placement to preparation.
    const Case cases[] = {
        {"everything fits", 8 * kGiB, 0, CudaPlacement::All, 8 * kGiB - 512 * kMiB, 4191 * kMiB},
        {"full decoder", 3600 * kMiB, 0, CudaPlacement::FullDecoder, 3088 * kMiB, 3068 * kMiB},
        {"moving decoder", 3000 * kMiB, 0, CudaPlacement::MovingDecoder, 2488 * kMiB, 2156 * kMiB},
        {"preparation", 2000 * kMiB, 0, CudaPlacement::Preparation, 1488 * kMiB, 1049 * kMiB},
        {"limit lowers the budget", 16 * kGiB, 2200 * kMiB, CudaPlacement::MovingDecoder, 2200 * kMiB, 2156 * kMiB},
    };
    for (const Case& c : cases) {
        CudaDeviceAdmission admission;
        ASSERT_TRUE(EvaluateCudaDeviceAdmission(Device(8, 9, c.usable), GovernedPolicy(), c.limit, admission).ok())
            << c.name;
        EXPECT_EQ(admission.compute_architecture, 89) << c.name;
        EXPECT_EQ(admission.placement, c.placement) << c.name;
        EXPECT_EQ(admission.admitted_budget_bytes, c.budget) << c.name;
        EXPECT_EQ(admission.required_peak_bytes, c.required) << c.name;
    }

    // Usable is the smaller of total and free.
    CudaDeviceCapabilities small = Device(8, 6, 16 * kGiB);
    // With 16 GiB free, reading the free number alone would place everything. The smaller total
    // gives the same 3088 MiB budget as the full decoder row above.
    small.total_memory_bytes = 3600 * kMiB;
    CudaDeviceAdmission admission;
    ASSERT_TRUE(EvaluateCudaDeviceAdmission(small, GovernedPolicy(), 0, admission).ok());
    EXPECT_EQ(admission.placement, CudaPlacement::FullDecoder);
}

TEST(CudaCapacity, UnorderedLowerPeaksOfferOnlyEverything) {
    CudaDeviceAdmissionPolicy policy = GovernedPolicy();
    // Two equal peaks break the strict descent, so none of the lower placements is offered. 3600
    // MiB would hold the full decoder, but the whole artifact's 4703 MiB is now the sole
    // requirement, and the message names it.
    policy.moving_decoder_peak_bytes = policy.full_decoder_peak_bytes;
    CudaDeviceAdmission admission;
    const Status status = EvaluateCudaDeviceAdmission(Device(8, 6, 3600 * kMiB), policy, 0, admission);
    EXPECT_EQ(status.failureClass, FailureClass::GpuOutOfMemory);
    EXPECT_EQ(status.message, "CUDA device 'Test GPU' has " + std::to_string(3600 * kMiB) +
                                  " usable bytes, below the artifact peak plus safety headroom requirement of " +
                                  std::to_string((4191 + 512) * kMiB));

    // Peaks that are not offered (0) are skipped; the ones that are must still descend.
    policy = GovernedPolicy();
    // The zeros do not count as a break in the order: 4191 is followed by 1049, which still
    // descends. The 3088 MiB budget then goes straight to preparation.
    policy.full_decoder_peak_bytes = 0;
    policy.moving_decoder_peak_bytes = 0;
    ASSERT_TRUE(EvaluateCudaDeviceAdmission(Device(8, 6, 3600 * kMiB), policy, 0, admission).ok());
    EXPECT_EQ(admission.placement, CudaPlacement::Preparation);
}

// The lower peaks were measured for one artifact, so they are handed out only when both its
// identity and its peak match exactly. Otherwise they are 0, which admission reads as not offered.
TEST(CudaCapacity, GovernedPeaks) {
    EXPECT_EQ(kGovernedCudaArtifactMemoryIdentity.size(), 93u);
    CudaArtifactMemoryRequirement requirement{std::string(kGovernedCudaArtifactMemoryIdentity), 4191 * kMiB};
    CudaPlacementPeaks peaks = GovernedCudaPlacementPeaks(requirement);
    EXPECT_EQ(peaks.full_decoder_peak_bytes, 3068 * kMiB);
    EXPECT_EQ(peaks.moving_decoder_peak_bytes, 2156 * kMiB);
    EXPECT_EQ(peaks.preparation_peak_bytes, 1049 * kMiB);

    // One byte of difference in the peak is enough to lose all three.
    requirement.artifact_peak_bytes += 1;
    peaks = GovernedCudaPlacementPeaks(requirement);
    EXPECT_EQ(peaks.full_decoder_peak_bytes + peaks.moving_decoder_peak_bytes + peaks.preparation_peak_bytes, 0u);
    // The peak is right again here, so the longer identity alone causes the refusal; a matching
    // prefix does not suffice.
    requirement = {std::string(kGovernedCudaArtifactMemoryIdentity) + "x", 4191 * kMiB};
    EXPECT_EQ(GovernedCudaPlacementPeaks(requirement).full_decoder_peak_bytes, 0u);
}

// Expects the answers of a build without CUDA support. Besides the status, each probe has to leave
// its outputs as they were, so the outputs start with values that can be recognised.
TEST(CudaCapacity, PlatformProbesRefuse) {
    CudaPlacement placement = CudaPlacement::MovingDecoder;
    Status status = PrecheckCudaAdmission(ProviderConfiguration(), &placement, 123);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "CUDA is unavailable on this platform build");
    EXPECT_EQ(status.failureClass, FailureClass::Incompatible);
    EXPECT_EQ(placement, CudaPlacement::MovingDecoder);

    CudaDeviceCapabilities capabilities;
    status = DiscoverCudaDeviceCapabilities(0, capabilities);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "CUDA device discovery is available only on Windows");
    EXPECT_TRUE(capabilities.name.empty());

    CudaDeviceMemoryMonitor monitor;
    // Two different values, so that swapped outputs would show as well as overwritten ones.
    uint64_t usable = 5, free = 6;
    status = monitor.Observe(0, usable, free);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "CUDA memory observation is available only on Windows");
    EXPECT_EQ(usable, 5u);
    EXPECT_EQ(free, 6u);
}

ProviderSelection CudaSelection(CudaPlacement placement) {
    ProviderSelection selection;
    selection.request = InferenceBackendRequest::Cuda;
    selection.backend = ResolvedInferenceBackend::Cuda;
    selection.accelerated = true;
    selection.provider_name = "CudaPluginExecutionProvider";
    selection.cuda_placement = placement;
    selection.device_memory_bytes = 8 * kGiB;
    // 3.5 GiB, the amount the placement message has to print as "3.5 GB".
    selection.device_free_bytes = 3 * kGiB + 512 * kMiB;
    return selection;
}

// One selection is split into one per decoder. The two flags mark a partial CUDA placement, not
// acceleration as such: with Core ML both decoders keep the selection and both flags stay false.
TEST(CudaCapacity, DecoderPlacement) {
    const ProviderSelection coreMl = [] {
        ProviderSelection s;
        s.backend = ResolvedInferenceBackend::CoreMl;
        s.provider_name = "CoreML";
        return s;
    }();
    DecoderPlacement placement = DecoderPlacementFor(coreMl);
    EXPECT_EQ(placement.moving_decoder.provider_name, "CoreML");
    EXPECT_EQ(placement.full_decoder.provider_name, "CoreML");
    EXPECT_FALSE(placement.full_decoder_placement);
    EXPECT_FALSE(placement.moving_decoder_placement);

    placement = DecoderPlacementFor(CudaSelection(CudaPlacement::FullDecoder));
    EXPECT_TRUE(placement.full_decoder_placement);
    EXPECT_EQ(placement.full_decoder.backend, ResolvedInferenceBackend::Cuda);

    placement = DecoderPlacementFor(CudaSelection(CudaPlacement::MovingDecoder));
    EXPECT_TRUE(placement.moving_decoder_placement);
    EXPECT_EQ(placement.moving_decoder.backend, ResolvedInferenceBackend::Cuda);
    EXPECT_EQ(placement.full_decoder.backend, ResolvedInferenceBackend::Cpu);
    // The request stays Cuda although the backend is now the CPU, so together with the reason a
    // decoder held back by placement can be told from one the user put on the CPU.
    EXPECT_EQ(placement.full_decoder.request, InferenceBackendRequest::Cuda);
    EXPECT_EQ(placement.full_decoder.fallback_reason, "CUDA placement moving-decoder keeps this decoder on the CPU");

    placement = DecoderPlacementFor(CudaSelection(CudaPlacement::Preparation));
    EXPECT_FALSE(placement.moving_decoder_placement);
    EXPECT_FALSE(placement.full_decoder_placement);
    EXPECT_EQ(placement.moving_decoder.backend, ResolvedInferenceBackend::Cpu);
    EXPECT_EQ(placement.full_decoder.backend, ResolvedInferenceBackend::Cpu);
    EXPECT_EQ(placement.full_decoder.fallback_reason, "CUDA placement preparation keeps this decoder on the CPU");
}

// An empty message means there is nothing to tell. Keeping the full decoder on the GPU counts as
// full speed, so the hint appears only for the two smaller placements.
TEST(CudaCapacity, PlacementMessage) {
    EXPECT_EQ(CudaPlacementMessage(CudaSelection(CudaPlacement::MovingDecoder)),
              "Velmora is using CPU for part of its work because the GPU has only 3.5 GB free. For full speed, close "
              "other applications that use the GPU, then restart the host or change Inference Backend.");
    EXPECT_NE(CudaPlacementMessage(CudaSelection(CudaPlacement::Preparation)), "");
    EXPECT_EQ(CudaPlacementMessage(CudaSelection(CudaPlacement::FullDecoder)), "");
    EXPECT_EQ(CudaPlacementMessage(CudaSelection(CudaPlacement::All)), "");
    // The placement still says moving decoder, but once the backend is the CPU the hint about GPU
    // memory no longer applies.
    ProviderSelection cpu = CudaSelection(CudaPlacement::MovingDecoder);
    cpu.backend = ResolvedInferenceBackend::Cpu;
    EXPECT_EQ(CudaPlacementMessage(cpu), "");
}

// Generous means free memory of at least twice the peak plus headroom: 2 * (1 GiB + 512 MiB) = 3
// GiB passes, one byte less does not.
TEST(CudaCapacity, GenerousPreviewHeadroom) {
    ProviderSelection selection = CudaSelection(CudaPlacement::All);
    selection.artifact_peak_bytes = 1 * kGiB;
    selection.safety_headroom_bytes = 512 * kMiB;
    selection.device_free_bytes = 3 * kGiB;
    EXPECT_TRUE(HasGenerousCudaFullPreviewHeadroom(selection));
    selection.device_free_bytes = 3 * kGiB - 1;
    EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
    selection.device_free_bytes = 3 * kGiB;
    selection.accelerated = false;
    EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
    selection.accelerated = true;
    // Without this check the bar would fall to 2 GiB and the 3 GiB free would pass, so an unknown
    // headroom has to refuse by itself.
    selection.safety_headroom_bytes = 0;
    EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
    selection.safety_headroom_bytes = 1;
    // Doubling that sum wraps to 0 in 64 bits, and any amount of free memory would then look
    // generous.
    selection.artifact_peak_bytes = (1ull << 63) - 1;  // peak plus headroom reaches 2^63
    selection.device_memory_bytes = selection.device_free_bytes = std::numeric_limits<uint64_t>::max();
    EXPECT_FALSE(HasGenerousCudaFullPreviewHeadroom(selection));
}

// The library name must match in case and begin a word, and the number must fit 32 bits and be
// followed by a colon. A candidate that fails is skipped and the search goes on.
TEST(CudaCapacity, LibraryFailureCodes) {
    struct Case {
        const char* text;
        const char* library;
        std::optional<int32_t> code;
    };
    // In the row with 99999999999 the number is too large for the result type, so the later 3 is
    // returned. "xcuda" is passed over in the same way in favour of 700.
    const Case cases[] = {
        {"cuda failure 2: out of memory", "cuda", 2},
        {"libcuda failure 2: x", "cuda", std::nullopt},
        {"cuda failure 2", "cuda", std::nullopt},
        {"cuda failure : x", "cuda", std::nullopt},
        {"cuda failure -1: x", "cuda", -1},
        {"[cuda failure 719: launch]", "cuda", 719},
        {"xcuda failure 1: a; cuda failure 700: b", "cuda", 700},
        {"cuda failure 99999999999: a cuda failure 3: b", "cuda", 3},
        {"cudnn failure 4003: x", "cudnn", 4003},
        {"CUDA failure 2: x", "cuda", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LibraryFailureCode(c.text, c.library), c.code) << c.text;
}

// Accepts the upper-case prefix that the lower-case library name above does not match, and also
// the symbolic names of CUDA errors.
TEST(CudaCapacity, CudaFailureCodes) {
    struct Case {
        const char* text;
        std::optional<int32_t> code;
    };
    // A written number goes before a name: "failure 1" wins although the name after it stands for
    // 700. cudaErrorUnknown does not end the search, so the more telling launch failure gives 719.
    const Case cases[] = {
        {"CUDA failure 2: out of memory", 2},
        {"cudaErrorIllegalAddress", 700},
        {"CUDA_ERROR_OUT_OF_MEMORY", 2},
        {"cudaErrorUnknown after cudaErrorLaunchFailure", 719},
        {"CUDA failure 1: cudaErrorIllegalAddress", 1},
        {"nothing to see", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CudaFailureCode(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace velmora::inference
