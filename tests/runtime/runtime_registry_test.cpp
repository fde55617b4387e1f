/*
 * Checks how runtime states are identified, shared, evicted and shut out. The plain tests build
 * NativeState objects or compute RuntimeStateKey values directly, while the fixture tests go
 * through the shared registry and the admission state. Eviction is observed through weak pointers,
 * because a shared pointer held by a test counts as use and keeps the state in place. Purging and
 * reopening are done with RuntimePressureOperationMutex held, and a shutdown outlasts a later
 * reopen.
 */
#include "runtime/RuntimeRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeRegistryTestSupport.h"
#include "install/PlatformDirectories.h"
#include "runtime/RuntimeAdmission.h"

namespace velmora::native::runtime {
namespace {

using inference::InferenceBackendRequest;
using inference::ProviderConfiguration;
using inference::ValidationModelOverride;
using testing::RuntimeRegistryTest;

// The device number is the setting the tests vary to get distinct keys. The backend is set
// explicitly so that nothing here depends on its default.
ProviderConfiguration Configuration(int device) {
    ProviderConfiguration configuration;
    configuration.backend = InferenceBackendRequest::Cpu;
    configuration.device = device;
    return configuration;
}

// Paths, sizes and digests are made up: the tests in this file only carry or compare them and load
// no model.
ValidationModelOverride Override(std::string filename, std::string path, uint64_t size, std::string sha) {
    ValidationModelOverride item;
    item.filename = std::move(filename);
    item.path = std::move(path);
    item.byteSize = size;
    item.sha256 = std::move(sha);
    return item;
}

// 64 characters is the length of a SHA-256 digest written in hex.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

TEST(NativeStateIdentity, IsUniqueAndNeverZero) {
    std::vector<uint64_t> identities(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes its own range, so the shared vector needs no lock: t = 2 fills 2000
        // to 2999. t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                identities[static_cast<size_t>(t * 1000 + i)] = AllocateNativeStateIdentity();
        });
    }
    // All writes must be finished before the vector is read below.
    for (std::thread& thread : threads) thread.join();
    const std::set<uint64_t> distinct(identities.begin(), identities.end());
    // The set drops duplicates, so equal sizes mean that all 4000 identities differ.
    EXPECT_EQ(distinct.size(), identities.size());
    EXPECT_EQ(distinct.count(0), 0u);

    inference::BindFaceRuntimeSessions();
    NativeState first(Configuration(0), "/m", {});
    NativeState second(Configuration(0), "/m", {});
    EXPECT_NE(first.identity, 0u);
    // Identities grow in order of construction, even for states with equal settings.
    EXPECT_GT(second.identity, first.identity);
}

TEST(NativeStateConstruction, StartsUnloadedOnTheCpuSelection) {
    inference::BindFaceRuntimeSessions();
    NativeState state(Configuration(2), "/models", {Override("warping_module.onnx", "/w.onnx", 5, kShaA)});
    EXPECT_FALSE(state.loaded);
    EXPECT_FALSE(state.movingTierWarmedUp);
    EXPECT_EQ(state.configuration.device, 2);
    EXPECT_EQ(state.modelDirectory, "/models");
    ASSERT_EQ(state.validationOverrides.size(), 1u);
    EXPECT_EQ(state.selection.request, InferenceBackendRequest::Cpu);
    EXPECT_EQ(state.selection.backend, inference::ResolvedInferenceBackend::Cpu);
    EXPECT_EQ(state.selection.provider_name, "CPUExecutionProvider");
    EXPECT_FALSE(state.selection.accelerated);
    EXPECT_TRUE(state.selection.options.empty());
    EXPECT_FALSE(state.temporalLocalizationLoaded);
    EXPECT_TRUE(state.temporalLocalizationFailure.ok());
    // Construction computes no fingerprint; 0 stands until a load sets it.
    EXPECT_EQ(state.manifestFingerprint, 0u);
    EXPECT_FALSE(state.loadFailure.recorded);
    // The first call takes the only permit and the second fails without waiting. Releasing
    // afterwards returns the semaphore to its starting count.
    EXPECT_TRUE(state.semaphore.TryAcquire());
    EXPECT_FALSE(state.semaphore.TryAcquire()) << "one permit";
    state.semaphore.Release();
}

TEST(RuntimeStateKeyRule, FollowsTheSettingsThatIdentifyARuntime) {
    const ProviderConfiguration cpu = Configuration(0);
    const std::string key = RuntimeStateKey(cpu, "/opt/models/v1", {});
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Lexically equal directories share a key.
    for (const char* same : {"/opt/./models/v1", "/opt//models/v1", "/opt/x/../models/v1"}) {
        EXPECT_EQ(RuntimeStateKey(cpu, same, {}), key) << same;
    }
    EXPECT_NE(RuntimeStateKey(cpu, "/opt/models/v2", {}), key);
    EXPECT_NE(RuntimeStateKey(Configuration(1), "/opt/models/v1", {}), key);

    const ValidationModelOverride w = Override("warping_module.onnx", "/v/w.onnx", 10, kShaA);
    const ValidationModelOverride g = Override("spade_generator.onnx", "/v/g.onnx", 20, kShaB);
    const std::string wg = RuntimeStateKey(cpu, "/opt/models/v1", {w, g});
    EXPECT_NE(wg, key);
    EXPECT_NE(RuntimeStateKey(cpu, "/opt/models/v1", {g, w}), wg) << "override order is part of the key";
    ValidationModelOverride resized = w;
    resized.byteSize = 999;
    EXPECT_EQ(RuntimeStateKey(cpu, "/opt/models/v1", {resized, g}), wg) << "sizes are not part of the key";
    ValidationModelOverride moved = w;
    // Override paths are normalized as well: "/v/./w.onnx" becomes "/v/w.onnx".
    moved.path = "/v/./w.onnx";
    EXPECT_EQ(RuntimeStateKey(cpu, "/opt/models/v1", {moved, g}), wg);
    ValidationModelOverride redigested = w;
    // The digest does count, so new contents under the same name and path lead to a different
    // state.
    redigested.sha256 = kShaB;
    EXPECT_NE(RuntimeStateKey(cpu, "/opt/models/v1", {redigested, g}), wg);
}

TEST_F(RuntimeRegistryTest, FindsOrCreatesOneStatePerKey) {
    const auto a = State(Configuration(0), "/m", {});
    const auto again = State(Configuration(0), "/x/../m", {});
    const auto b = State(Configuration(1), "/m", {});
    ASSERT_TRUE(a);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a->loaded);
    EXPECT_EQ(b->configuration.device, 1);
}

TEST_F(RuntimeRegistryTest, EvictsTheLeastRecentlyUsedIdleState) {
    // The temporary shared pointer is gone at the end of the statement, so the state is idle at
    // once and only the registry keeps it alive.
    std::weak_ptr<NativeState> a = State(Configuration(0), "/m", {});
    std::weak_ptr<NativeState> b = State(Configuration(1), "/m", {});
    std::weak_ptr<NativeState> c = State(Configuration(2), "/m", {});
    // A fourth idle state exceeds the three that are kept, so this call pushes out A.
    std::weak_ptr<NativeState> d = State(Configuration(3), "/m", {});
    EXPECT_TRUE(a.expired()) << "A was the least recently used";
    EXPECT_FALSE(b.expired());
    EXPECT_FALSE(c.expired());
    EXPECT_FALSE(d.expired());

    // Using B makes C the oldest.
    EXPECT_EQ(State(Configuration(1), "/m", {}), b.lock());
    // The order from oldest to newest is now C, D, B. Adding device 4 removes C and leaves D, B
    // and the new state.
    State(Configuration(4), "/m", {});
    EXPECT_TRUE(c.expired());
    EXPECT_FALSE(b.expired());
    EXPECT_FALSE(d.expired());
}

TEST_F(RuntimeRegistryTest, NeverEvictsStatesInUse) {
    std::vector<std::shared_ptr<NativeState>> held;
    // Holding the shared pointers marks the states as in use, which lets the registry grow past
    // three.
    for (int device = 0; device < 4; ++device) held.push_back(State(Configuration(device), "/m", {}));
    // Weak copies let the test see what is evicted without keeping anything alive.
    std::vector<std::weak_ptr<NativeState>> watch(held.begin(), held.end());
    held.push_back(State(Configuration(4), "/m", {}));
    watch.push_back(held.back());
    for (const auto& state : watch) EXPECT_FALSE(state.expired());

    // Once let go, the next use shrinks the registry back to three: the two oldest go.
    held.clear();
    // Eviction runs on use, not on release. This call moves device 0 to the newest place, giving
    // 1, 2, 3, 4, 0, and removing the two oldest leaves 3, 4 and 0.
    const auto oldest = State(Configuration(0), "/m", {});
    EXPECT_EQ(oldest, watch[0].lock()) << "the key just used stays, though it was the least recently used";
    EXPECT_TRUE(watch[1].expired());
    EXPECT_TRUE(watch[2].expired());
    EXPECT_FALSE(watch[3].expired());
    EXPECT_FALSE(watch[4].expired());
}

TEST_F(RuntimeRegistryTest, ConfigurationPointsAtTheInstalledModels) {
    testing::InstalledSyntheticRuntime installed;
    ProviderConfiguration configuration = Configuration(3);
    // The directory and the override start with values that must be replaced, while the device
    // number must come through unchanged.
    std::filesystem::path directory = "/elsewhere";
    std::vector<ValidationModelOverride> overrides = {Override("warping_module.onnx", "/w", 1, kShaA)};
    ASSERT_TRUE(ConfigureLocalValidationModels(configuration, directory, overrides).ok());
    EXPECT_EQ(directory, velmora::InstalledModelDirectory());
    EXPECT_EQ(directory, installed.ModelDirectory());
    EXPECT_TRUE(overrides.empty());
    EXPECT_EQ(configuration.device, 3);
}

TEST_F(RuntimeRegistryTest, CoordinatorOnlyWhileAdmissionIsOpen) {
    const auto first = RuntimeLoadCoordinatorInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(RuntimeLoadCoordinatorInstance(), first);

    // A purge detaches the coordinator; after the reopen a fresh one is made.
    {
        // The lock covers both the purge and the reopen, and the block ends before a new
        // coordinator is requested.
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReleaseNativeAccelerationForMemoryPressure();
        EXPECT_FALSE(RuntimeLoadCoordinatorInstance());
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    const auto second = RuntimeLoadCoordinatorInstance();
    ASSERT_TRUE(second);
    // first is still held, so its address cannot be reused and the comparison really tells two
    // objects apart.
    EXPECT_NE(second, first);
    // The purge also stops the coordinator it detaches, which a caller still holding it can see.
    EXPECT_TRUE(first->Statistics().stopped);

    ShutdownRuntimeOwnership();
    EXPECT_FALSE(RuntimeLoadCoordinatorInstance());
}

TEST_F(RuntimeRegistryTest, ReopenAfterPressureNeverOverridesAShutdown) {
    ShutdownRuntimeOwnership();
    // Read after the shutdown, so that an equal value at the end shows the reopen left the epoch
    // alone.
    const uint64_t epoch = RuntimeAdmissionEpoch().load();
    {
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
    EXPECT_TRUE(RuntimeShutdownRequested().load());
    EXPECT_EQ(RuntimeAdmissionEpoch().load(), epoch);
}

}  // namespace
}  // namespace velmora::native::runtime
