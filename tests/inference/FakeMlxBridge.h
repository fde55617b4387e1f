/*
 * Replaces the decoder bridge with in-process functions that tests script and observe through one
 * shared FakeBridge. ScopedFakeBridge resets that state and installs the entry points; create then
 * hands out a FakeHandle, decode fills the outputs and remembers its result in the handle, status
 * replays it, and destroy frees it. Script fields are read at the moment of each call, so a test
 * can change them between calls.
 */
#pragma once

// A scripted stand-in for the MLX decoder bridge library with the bridge's five C entry points.
// It follows the bridge's status-record contract: a record is written only when its struct_size
// reads 576, everything from offset 16 is zeroed and the header written again.

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "inference/MlxDecoderRuntimeInternal.h"
#include "mlx_bridge/MlxDecoderBridge.h"

namespace velmora::inference::testing {

// The defaults describe a bridge on which create and decode succeed, so a test sets only what
// should differ.
struct FakeBridge {
    // Script.
    int32_t abiVersion = 1;
    std::set<uint32_t> failCreateRoles;  // create fails (code 2) for these roles
    std::string createFailure = "MLX GPU device is unavailable";
    int32_t decodeResult = 0;
    std::string decodeMessage = "MLX decode completed";
    // Overrides only the record written by a decode. The handle keeps its own dimension, which a
    // later status query reports.
    uint32_t reportedDimension = 0;  // 0: the handle's own dimension
    bool corruptStatusAfterDecode = false;
    float fill = 0.5f;
    uint64_t activeBytes = 100, peakBytes = 200, cacheBytes = 300, memoryLimitBytes = 400, cacheLimitBytes = 500;

    // Observations.
    int creates = 0;
    int destroys = 0;
    int decodes = 0;
    int statusQueries = 0;
    int decodesByRole[3] = {0, 0, 0};
    VelmoraMlxBridgeCreateOptionsV1 lastOptions{};
    std::string lastFunctionPath;
    uint64_t lastSource = 0;
    uint64_t lastCounts[5] = {0, 0, 0, 0, 0};  // feature, source, driving, rgb, occlusion
};

// The entry points take no context argument, so they reach their state here. A static inside an
// inline function is one object for the whole program, shared by all sources that include this
// header.
inline FakeBridge& Fake() {
    static FakeBridge bridge;
    return bridge;
}

struct FakeHandle {
    uint32_t rgbDimension;
    uint32_t role;
    int32_t lastResult;
    std::string lastMessage;
};

// Valid only for handles made by FakeCreate; null stays null.
inline FakeHandle* AsFake(VelmoraMlxBridgeHandle* handle) { return reinterpret_cast<FakeHandle*>(handle); }

inline void WriteFakeStatus(VelmoraMlxBridgeStatusV1* status, int32_t result, const FakeHandle* handle,
                            const std::string& message) {
    // The caller must set struct_size before a call, or the record stays untouched.
    if (status == nullptr || status->struct_size != VELMORA_MLX_BRIDGE_STATUS_SIZE) return;
    std::memset(reinterpret_cast<char*>(status) + 16, 0, sizeof(*status) - 16);
    status->struct_size = VELMORA_MLX_BRIDGE_STATUS_SIZE;
    status->abi_version = VELMORA_MLX_BRIDGE_ABI_VERSION;
    status->result = result;
    status->has_handle = handle != nullptr ? 1u : 0u;
    if (handle != nullptr) {
        status->rgb_dimension = handle->rgbDimension;
        status->role = handle->role;
    }
    const FakeBridge& fake = Fake();
    status->active_memory_bytes = fake.activeBytes;
    status->peak_memory_bytes = fake.peakBytes;
    status->cache_memory_bytes = fake.cacheBytes;
    status->memory_limit_bytes = fake.memoryLimitBytes;
    status->cache_limit_bytes = fake.cacheLimitBytes;
    // Copies at most size - 1 characters, so the last byte keeps the zero from the memset and a
    // long message is cut but still terminated.
    std::strncpy(status->message, message.c_str(), sizeof(status->message) - 1);
}

inline int32_t FakeAbiVersion() { return Fake().abiVersion; }

inline int32_t FakeCreate(const char* path, const VelmoraMlxBridgeCreateOptionsV1* options,
                          VelmoraMlxBridgeHandle** out, VelmoraMlxBridgeStatusV1* status) {
    FakeBridge& fake = Fake();
    // Cleared before anything can fail, so a failed create never leaves an old handle with the
    // caller.
    if (out != nullptr) *out = nullptr;
    ++fake.creates;
    // Returns 1 without touching the status record, unlike the scripted failure below.
    if (path == nullptr || options == nullptr || out == nullptr) return 1;
    // Recorded before the role check, so the options of a create that is scripted to fail can be
    // inspected too.
    fake.lastOptions = *options;
    fake.lastFunctionPath = path;
    if (fake.failCreateRoles.count(options->role) != 0) {
        WriteFakeStatus(status, 2, nullptr, fake.createFailure);
        return 2;
    }
    // The caller owns the handle until it passes it to FakeDestroy.
    auto* handle = new FakeHandle{options->rgb_dimension, options->role, 0, "MLX decoder ready"};
    *out = reinterpret_cast<VelmoraMlxBridgeHandle*>(handle);
    WriteFakeStatus(status, 0, handle, handle->lastMessage);
    return 0;
}

// The input arrays are unnamed because only their counts are recorded. The output buffers are
// written for their full counts, even when the scripted result is a failure.
inline int32_t FakeDecode(VelmoraMlxBridgeHandle* raw, uint64_t source, const float*, uint64_t featureCount,
                          const float*, uint64_t sourceCount, const float*, uint64_t drivingCount, float* rgb,
                          uint64_t rgbCount, float* occlusion, uint64_t occlusionCount,
                          VelmoraMlxBridgeStatusV1* status) {
    FakeBridge& fake = Fake();
    FakeHandle* handle = AsFake(raw);
    ++fake.decodes;
    if (handle == nullptr) return 1;
    // Roles of 3 and above would index past the array, so they appear only in the total.
    if (handle->role < 3) ++fake.decodesByRole[handle->role];
    fake.lastSource = source;
    const uint64_t counts[5] = {featureCount, sourceCount, drivingCount, rgbCount, occlusionCount};
    std::memcpy(fake.lastCounts, counts, sizeof counts);
    for (uint64_t i = 0; i < rgbCount; ++i) rgb[i] = fake.fill;
    for (uint64_t i = 0; i < occlusionCount; ++i) occlusion[i] = 0.25f;
    handle->lastResult = fake.decodeResult;
    handle->lastMessage = fake.decodeMessage;
    WriteFakeStatus(status, fake.decodeResult, handle, fake.decodeMessage);
    // Has to follow WriteFakeStatus, which would overwrite the dimension.
    if (fake.reportedDimension != 0 && status != nullptr) status->rgb_dimension = fake.reportedDimension;
    // Comes last because a zero size makes WriteFakeStatus skip the record; reusing it requires
    // setting struct_size again.
    if (fake.corruptStatusAfterDecode && status != nullptr) status->struct_size = 0;
    return fake.decodeResult;
}

// The return value reports the query itself. After a decode scripted to return 3, this returns 0
// and the record's result is 3.
inline int32_t FakeStatus(VelmoraMlxBridgeHandle* raw, VelmoraMlxBridgeStatusV1* status) {
    FakeBridge& fake = Fake();
    ++fake.statusQueries;
    FakeHandle* handle = AsFake(raw);
    if (handle == nullptr) return 1;
    WriteFakeStatus(status, handle->lastResult, handle, handle->lastMessage);
    return 0;
}

inline void FakeDestroy(VelmoraMlxBridgeHandle* raw) {
    // Null is counted as well; deleting it does nothing.
    ++Fake().destroys;
    delete AsFake(raw);
}

// Installs the fake (with a fresh script) for the lifetime of the object.
class ScopedFakeBridge {
public:
    ScopedFakeBridge() {
        // Wipes script and counters left by an earlier test, so scripting must happen after
        // construction.
        Fake() = FakeBridge{};
        table_.abi_version = &FakeAbiVersion;
        table_.create = &FakeCreate;
        table_.decode = &FakeDecode;
        table_.status = &FakeStatus;
        table_.destroy = &FakeDestroy;
        SetMlxBridgeEntryPointsForTesting(&table_);
    }
    // Counters stay readable through Fake() until the next ScopedFakeBridge is built.
    ~ScopedFakeBridge() { SetMlxBridgeEntryPointsForTesting(nullptr); }
    // A copy's destructor would uninstall the entry points while the original is still in use.
    ScopedFakeBridge(const ScopedFakeBridge&) = delete;
    ScopedFakeBridge& operator=(const ScopedFakeBridge&) = delete;

    FakeBridge& operator*() { return Fake(); }
    FakeBridge* operator->() { return &Fake(); }

private:
    // A member, so the address given to the setter stays valid until the destructor has
    // uninstalled it.
    MlxBridgeEntryPoints table_;
};

}  // namespace velmora::inference::testing
