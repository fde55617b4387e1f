/*
 * Drives the bridge's C functions against a fake backend and checks result codes, exact messages,
 * output values and call counts. The fixture installs a fresh backend and a one-line function
 * file, and the tests then replace the decoder registered for that path before they create a
 * handle. Creating a handle runs the decoder once as a warm-up, so decoders that count their calls
 * treat call 1 as the warm-up and later ones as decodes. Executor and backend are process-wide, so
 * SetUp and TearDown reset both. The last two tests run without the fake and expect the missing
 * GPU to be reported.
 */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlx_bridge/MlxDecoderBridge.h"
#include "tests/common/Eventually.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/mlx_bridge/FakeMlx.h"

namespace velmora::mlx_bridge {
namespace {

using test_support::Eventually;

using testing::AsFake;
using testing::FakeBackend;
using testing::MakeArray;

// Floats in one source feature: 32 channels of 16 * 64 * 64 values, since 32 * 65536 = 2097152.
constexpr size_t kFeature = 2097152;

// The caller must fill in the size and version before a call. The bridge checks the size first and
// leaves a record of another size untouched.
VelmoraMlxBridgeStatusV1 FreshStatus() {
    VelmoraMlxBridgeStatusV1 status{};
    status.struct_size = 576;
    status.abi_version = 1;
    return status;
}

// The defaults form a valid pair: role 0 goes with 512 and role 1 with 256. The remaining fields
// stay zero, which means default limits, no compilation and no cache clearing after a decode.
VelmoraMlxBridgeCreateOptionsV1 Options(uint32_t role = 0, uint32_t dimension = 512) {
    VelmoraMlxBridgeCreateOptionsV1 options{};
    options.struct_size = 40;
    options.abi_version = 1;
    options.rgb_dimension = dimension;
    options.role = role;
    return options;
}

// A decoder that echoes a few inputs into its first pixels so the tests can see what it was given:
// rgb[0] is feature element 1 in channels-last order, rgb[1] the first driving keypoint value,
// rgb[2] and rgb[3] are out of range to show the clamp; everything else is 0.5.
Function EchoDecoder(int64_t d, FakeBackend* log = nullptr, std::string tag = "decoder") {
    return [d, log, tag](const ArrayList& inputs) {
        if (log) log->Log("fn:" + tag);
        auto rgb = MakeArray({1, d, d, 3}, 0.5f);
        // FakeArray gives read-only access to its values, so the pixels are changed in a copy and
        // a new array is built from it.
        std::vector<float> values = rgb->Values();
        values[0] = AsFake(inputs[0]).Values()[1];
        values[1] = AsFake(inputs[2]).Values()[0];
        values[2] = -0.25f;
        values[3] = 1.5f;
        return ArrayList{std::make_shared<testing::FakeArray>(rgb->Shape(), values), MakeArray({1, 64, 64, 1}, 0.25f)};
    };
}

class BridgeTest : public ::testing::Test {
protected:
    // The executor is reset before the new backend is installed, so nothing left from an earlier
    // test carries over into this one.
    void SetUp() override {
        ResetExecutorForTesting();
        backend_ = std::make_shared<FakeBackend>();
        SetBackendForTesting(backend_);
        dir_ = test_support::MakeScratchFolder("bridge").string();
        path_ = dir_ + "/decoder.mlxfn";
        // The content is not meaningful to the fake, which looks functions up by path, but the
        // bridge requires a regular file to exist there.
        std::ofstream(path_) << "function";
        backend_->functions[path_] = EchoDecoder(512);
        feature_.assign(kFeature, 0.0f);
        // Neighbouring elements differ, so a wrong layout shows: element 1 is 0.001, while element
        // 65536 is 536 / 1000 = 0.536.
        for (size_t i = 0; i < kFeature; ++i) feature_[i] = static_cast<float>(i % 1000) / 1000.0f;
        sourceKeypoints_.assign(63, 0.1f);
        driving_.assign(63, 0.75f);
        // Outputs start at -1, which lies outside the clamped range 0 to 1, so an element that was
        // not written cannot pass for a result.
        rgb_.assign(512 * 512 * 3, -1.0f);
        occlusion_.assign(4096, -1.0f);
    }
    // Drops the hooks, counters and flags set by an earlier case. The path stays the same, so the
    // function file made by SetUp is used again.
    void FreshBackend() {
        backend_ = std::make_shared<FakeBackend>();
        backend_->functions[path_] = EchoDecoder(512);
        SetBackendForTesting(backend_);
    }

    void TearDown() override {
        // Handles go first, while the backend and executor they were created with are still
        // installed.
        for (auto* handle : handles_) velmora_mlx_bridge_destroy_v1(handle);
        SetBackendForTesting(nullptr);
        ResetExecutorForTesting();
        std::remove(path_.c_str());
        // rmdir removes only an empty directory, so the function file has to be deleted before it.
        // A test that adds other files here must remove them itself.
        rmdir(dir_.c_str());
    }

    VelmoraMlxBridgeHandle* Create(VelmoraMlxBridgeCreateOptionsV1 options, const std::string& path,
                                   int32_t expected = 0) {
        auto status = FreshStatus();
        // Starts as a non-null marker, so a null result after a failed create proves that the
        // bridge wrote to the slot.
        VelmoraMlxBridgeHandle* handle = reinterpret_cast<VelmoraMlxBridgeHandle*>(0x1);
        EXPECT_EQ(velmora_mlx_bridge_create_v1(path.c_str(), &options, &handle, &status), expected) << status.message;
        lastStatus_ = status;
        // A created handle is owned by the fixture from here on and destroyed in TearDown. Use
        // Forget to destroy one earlier.
        if (handle) handles_.push_back(handle);
        return handle;
    }

    // Passes the fixture's own buffers. The default rgbCount fits a handle of dimension 512; a 256
    // handle needs 256 * 256 * 3 and so its own call.
    int32_t Decode(VelmoraMlxBridgeHandle* handle, uint64_t identity, VelmoraMlxBridgeStatusV1* status,
                   uint64_t rgbCount = 512 * 512 * 3) {
        return velmora_mlx_bridge_decode_v1(handle, identity, feature_.data(), kFeature, sourceKeypoints_.data(), 63,
                                            driving_.data(), 63, rgb_.data(), rgbCount, occlusion_.data(), 4096,
                                            status);
    }

    // Destroys the handle now and takes it off the list, since TearDown would otherwise destroy it
    // a second time. The handle must have come from Create, because erase needs an iterator to an
    // existing element.
    void Forget(VelmoraMlxBridgeHandle* handle) {
        velmora_mlx_bridge_destroy_v1(handle);
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
    }

    std::shared_ptr<FakeBackend> backend_;
    std::string dir_, path_;
    std::vector<float> feature_, sourceKeypoints_, driving_, rgb_, occlusion_;
    std::vector<VelmoraMlxBridgeHandle*> handles_;
    // Copy of the status written by the latest Create call, kept because Create returns just the
    // handle.
    VelmoraMlxBridgeStatusV1 lastStatus_{};
};

TEST(BridgeAbi, VersionIsOneBeforeAnythingElse) { EXPECT_EQ(velmora_mlx_bridge_abi_version_v1(), 1); }

// Each table entry breaks one field of otherwise valid options, so the refusal can be put down to
// that field. The last two entries use values that are valid alone but not together: a role with
// the other role's dimension.
TEST_F(BridgeTest, CreateRefusesEveryBadArgument) {
    struct Case {
        const char* name;
        std::function<void(VelmoraMlxBridgeCreateOptionsV1&)> change;
    };
    const std::vector<Case> cases = {
        {"struct size", [](auto& o) { o.struct_size = 41; }},
        {"abi version", [](auto& o) { o.abi_version = 2; }},
        {"dimension", [](auto& o) { o.rgb_dimension = 384; }},
        {"clear cache 2", [](auto& o) { o.clear_cache_after_decode = 2; }},
        {"compile 2", [](auto& o) { o.compile = 2; }},
        {"role 3", [](auto& o) { o.role = 3; }},
        {"full at 256", [](auto& o) { o.rgb_dimension = 256; }},
        {"preview at 512", [](auto& o) { o.role = 1; }},
    };
    for (const auto& c : cases) {
        auto options = Options();
        c.change(options);
        VelmoraMlxBridgeHandle* handle = Create(options, path_, 1);
        EXPECT_EQ(handle, nullptr) << c.name;
        EXPECT_STREQ(lastStatus_.message, "MLX bridge create arguments or ABI version are invalid") << c.name;
        EXPECT_EQ(lastStatus_.has_handle, 0u);
    }
    EXPECT_EQ(Create(Options(), "", 1), nullptr);

    auto options = Options();
    auto status = FreshStatus();
    // The four pointer arguments are passed as null one at a time; the output slot, the path, the
    // options and the status are all required.
    EXPECT_EQ(velmora_mlx_bridge_create_v1(path_.c_str(), &options, nullptr, &status), 1);
    VelmoraMlxBridgeHandle* slot = nullptr;
    EXPECT_EQ(velmora_mlx_bridge_create_v1(nullptr, &options, &slot, &status), 1);
    EXPECT_EQ(velmora_mlx_bridge_create_v1(path_.c_str(), nullptr, &slot, &status), 1);
    EXPECT_EQ(velmora_mlx_bridge_create_v1(path_.c_str(), &options, &slot, nullptr), 1);

    // A status record of the wrong size is never written to.
    VelmoraMlxBridgeStatusV1 wrong{};
    wrong.struct_size = 575;
    // The marker text shows whether the bridge touched the record. With a size of 575 instead of
    // 576 the call may report through its return value alone.
    std::memset(wrong.message, 'x', sizeof(wrong.message));
    options.role = 2;
    EXPECT_EQ(velmora_mlx_bridge_create_v1(path_.c_str(), &options, &slot, &wrong), 1);
    EXPECT_EQ(wrong.struct_size, 575u);
    EXPECT_EQ(wrong.message[0], 'x');
}

// Pins the result code for each cause: 2 for a file, device or import problem, 3 for output that
// breaks the contract, 4 for an evaluation error, 5 for memory and 6 for an exception not derived
// from std::exception. The code and the message are both part of what callers see, so both are
// compared exactly.
TEST_F(BridgeTest, CreateFailuresByCause) {
    struct Case {
        const char* name;
        // Runs after FreshBackend. The lambdas reach backend_ through the fixture, so they change
        // the backend installed for their own case and not the one present when the table was
        // built.
        std::function<void()> arrange;
        std::string path;
        int32_t result;
        std::string message;
    };
    const std::string missing = dir_ + "/missing.mlxfn";
    const std::vector<Case> cases = {
        {"missing file", [] {}, missing, 2, "MLX function is missing or is not a regular file"},
        {"directory", [] {}, dir_, 2, "MLX function is missing or is not a regular file"},
        {"no gpu", [&] { backend_->gpu = false; }, path_, 2, "MLX GPU device is unavailable"},
        {"import throws",
         [&] { backend_->importHook = [](const std::string&) { throw std::runtime_error("bad file"); }; }, path_, 2,
         "MLX decoder import: bad file"},
        {"import out of memory",
         [&] { backend_->importHook = [](const std::string&) { throw std::runtime_error("Metal Out Of Memory"); }; },
         path_, 5, "MLX decoder import: Metal Out Of Memory"},
        {"import bad_alloc", [&] { backend_->importHook = [](const std::string&) { throw std::bad_alloc(); }; }, path_,
         5, "MLX decoder import: std::bad_alloc"},
        {"import other kind", [&] { backend_->importHook = [](const std::string&) { throw 7; }; }, path_, 6,
         "MLX decoder import failed with an unknown error"},
        {"warm-up wrong shape", [&] { backend_->functions[path_] = EchoDecoder(256); }, path_, 3,
         "MLX decoder warmup: decoder returned an unexpected output schema"},
        {"warm-up non-finite",
         [&] {
             backend_->functions[path_] = [](const ArrayList&) {
                 auto rgb = MakeArray({1, 512, 512, 3}, std::numeric_limits<float>::quiet_NaN());
                 return ArrayList{rgb, MakeArray({1, 64, 64, 1}, 0.0f)};
             };
         },
         path_, 3, "MLX decoder warmup: decoder warmup returned non-finite values"},
        {"warm-up non-contiguous",
         [&] {
             backend_->functions[path_] = [](const ArrayList&) {
                 auto rgb = std::make_shared<testing::FakeArray>(std::vector<int64_t>{1, 512, 512, 3},
                                                                 std::vector<float>(512 * 512 * 3, 0.0f), true, false);
                 // The array is flagged non-contiguous at construction, and this flag makes the
                 // fake's Contiguous return it unchanged, so the bridge cannot get a usable copy.
                 rgb->stayNonContiguous = true;
                 return ArrayList{rgb, MakeArray({1, 64, 64, 1}, 0.0f)};
             };
         },
         path_, 3, "MLX decoder warmup: decoder returned non-contiguous values"},
        {"warm-up evaluation error",
         [&] {
             backend_->functions[path_] = [](const ArrayList&) -> ArrayList {
                 throw std::runtime_error("kernel failed");
             };
         },
         path_, 4, "MLX decoder warmup: kernel failed"},
        {"warm-up other kind", [&] { backend_->functions[path_] = [](const ArrayList&) -> ArrayList { throw 1; }; },
         path_, 6, "MLX decoder warmup failed with an unknown error"},
    };
    for (const auto& c : cases) {
        FreshBackend();
        c.arrange();
        // Counted from here so that the check covers the create call alone.
        const int clearsBefore = backend_->clearCacheCalls;
        EXPECT_EQ(Create(Options(), c.path, c.result), nullptr) << c.name;
        EXPECT_EQ(lastStatus_.result, c.result) << c.name;
        EXPECT_EQ(std::string(lastStatus_.message), c.message) << c.name;
        EXPECT_EQ(lastStatus_.has_handle, 0u) << c.name;
        // The case name selects this check, so an entry that fails in the warm-up must have a name
        // beginning with "warm-up". rfind with position 0 matches at the start of the string and
        // nowhere else.
        if (std::string(c.name).rfind("warm-up", 0) == 0) {
            // A failed warm-up empties the allocation cache once before the handle goes.
            EXPECT_EQ(backend_->clearCacheCalls, clearsBefore + 1) << c.name;
        }
    }
}

TEST_F(BridgeTest, CreateSucceedsWithLimitsAndPrimedMessage) {
    auto options = Options(1, 256);
    options.memory_limit_bytes = 0;
    options.cache_limit_bytes = 0;
    backend_->functions[path_] = EchoDecoder(256);
    // The function is registered under path_ without the "/./" part. The fake compares paths as
    // text, so this create succeeds only if the bridge normalizes the path before importing.
    VelmoraMlxBridgeHandle* handle = Create(options, dir_ + "/./decoder.mlxfn");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lastStatus_.result, 0);
    EXPECT_EQ(lastStatus_.has_handle, 1u);
    EXPECT_EQ(lastStatus_.rgb_dimension, 256u);
    EXPECT_EQ(lastStatus_.role, 1u);
    EXPECT_EQ(lastStatus_.memory_limit_bytes, 1000000u);  // the device default
    EXPECT_EQ(lastStatus_.cache_limit_bytes, 1000000u);   // follows the memory limit
    EXPECT_EQ(lastStatus_.active_memory_bytes, 111u);
    EXPECT_STREQ(lastStatus_.message, "MLX decoder is ready; imported function primed");

    options.memory_limit_bytes = 5000;
    options.cache_limit_bytes = 300;
    // Once a limit is set, the fake's MemoryLimit returns that limit and no longer the device
    // default. A second read could therefore mistake an earlier handle's limit for the default,
    // which is why the count must not grow.
    const int reads = backend_->memoryLimitReads;
    VelmoraMlxBridgeHandle* second = Create(options, path_);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(lastStatus_.memory_limit_bytes, 5000u);
    EXPECT_EQ(lastStatus_.cache_limit_bytes, 300u);
    EXPECT_EQ(backend_->memoryLimitReads.load(), reads) << "the device default is read once per process";
}

TEST_F(BridgeTest, DecodeRefusesBadArgumentsAndRemembersThem) {
    VelmoraMlxBridgeHandle* handle = Create(Options(), path_);
    ASSERT_NE(handle, nullptr);
    // Each call below departs from valid arguments in one place, and the lambda checks the shared
    // message every time. The handle and the buffers stay the same, so a refused call must leave
    // the handle able to take the next one.
    auto call = [&](uint64_t identity, uint64_t sourceCount, uint64_t drivingCount, uint64_t featureCount,
                    uint64_t rgbCount, uint64_t occlusionCount, bool nullOutput) {
        auto status = FreshStatus();
        const int32_t r = velmora_mlx_bridge_decode_v1(
            handle, identity, feature_.data(), featureCount, sourceKeypoints_.data(), sourceCount, driving_.data(),
            drivingCount, nullOutput ? nullptr : rgb_.data(), rgbCount, occlusion_.data(), occlusionCount, &status);
        EXPECT_STREQ(status.message, "MLX decoder input/output schema or values are invalid");
        return r;
    };
    const uint64_t rgb = 512 * 512 * 3;
    // Identity 0 is refused even though all buffers are valid, so source identities start at 1.
    EXPECT_EQ(call(0, 63, 63, kFeature, rgb, 4096, false), 1);
    EXPECT_EQ(call(7, 62, 63, kFeature, rgb, 4096, false), 1);
    EXPECT_EQ(call(7, 63, 62, kFeature, rgb, 4096, false), 1);
    EXPECT_EQ(call(7, 63, 63, kFeature - 1, rgb, 4096, false), 1);
    // This count would suit a 256 handle. The output size has to match the handle's own dimension
    // exactly.
    EXPECT_EQ(call(7, 63, 63, kFeature, 256 * 256 * 3, 4096, false), 1);
    EXPECT_EQ(call(7, 63, 63, kFeature, rgb, 4095, false), 1);
    EXPECT_EQ(call(7, 63, 63, kFeature, rgb, 4096, true), 1);
    // Comes after the count checks because the NaN stays in driving_; placed earlier, it would
    // make the later calls fail for this reason as well.
    driving_[10] = std::nanf("");
    EXPECT_EQ(call(7, 63, 63, kFeature, rgb, 4096, false), 1);

    // The failure is the handle's last result: status reports it and itself returns 0.
    auto status = FreshStatus();
    EXPECT_EQ(velmora_mlx_bridge_status_v1(handle, &status), 0);
    EXPECT_EQ(status.result, 1);
    EXPECT_STREQ(status.message, "MLX decoder input/output schema or values are invalid");

    // Without a handle there is nowhere to remember a failure, so the status query itself returns
    // 1 here instead of 0.
    auto noHandle = FreshStatus();
    EXPECT_EQ(Decode(nullptr, 7, &noHandle), 1);
    EXPECT_EQ(noHandle.has_handle, 0u);
    EXPECT_EQ(velmora_mlx_bridge_status_v1(nullptr, &noHandle), 1);
    EXPECT_STREQ(noHandle.message, "MLX bridge status arguments are invalid");
}

TEST_F(BridgeTest, DecodeWritesClampedOutputsFromChannelsLastFeatures) {
    VelmoraMlxBridgeHandle* handle = Create(Options(), path_);
    ASSERT_NE(handle, nullptr);
    auto status = FreshStatus();
    ASSERT_EQ(Decode(handle, 42, &status), 0) << status.message;
    EXPECT_STREQ(status.message, "MLX decode completed");
    // Channels-last element 1 is channel 1 at the first position: flat index 16 * 64 * 64.
    EXPECT_FLOAT_EQ(rgb_[0], feature_[16 * 64 * 64]);
    // Driving keypoints are filled with 0.75 and source keypoints with 0.1, so swapping the two
    // inputs would show here.
    EXPECT_FLOAT_EQ(rgb_[1], 0.75f);
    // The decoder returned -0.25 and 1.5 for these two pixels; they arrive as the ends of the
    // range 0 to 1.
    EXPECT_EQ(rgb_[2], 0.0f);
    EXPECT_EQ(rgb_[3], 1.0f);
    EXPECT_EQ(rgb_[4], 0.5f);
    // The last element shows that the copy covers all 64 * 64 = 4096 occlusion values.
    EXPECT_EQ(occlusion_[4095], 0.25f);

    auto query = FreshStatus();
    EXPECT_EQ(velmora_mlx_bridge_status_v1(handle, &query), 0);
    EXPECT_EQ(query.result, 0);
    EXPECT_STREQ(query.message, "MLX decode completed");
}

TEST_F(BridgeTest, DecodeMessagesForCacheGrowthAndClearing) {
    auto options = Options();
    options.cache_limit_bytes = 5;
    VelmoraMlxBridgeHandle* handle = Create(options, path_);
    ASSERT_NE(handle, nullptr);
    // One byte above the limit of 5 is enough to change the message. The decode still succeeds
    // with result 0.
    backend_->cacheMemory = 6;
    auto status = FreshStatus();
    ASSERT_EQ(Decode(handle, 1, &status), 0);
    EXPECT_STREQ(status.message, "MLX decode completed; allocation cache reclaim pending");

    options.clear_cache_after_decode = 1;
    VelmoraMlxBridgeHandle* clearing = Create(options, path_);
    ASSERT_NE(clearing, nullptr);
    // Read after the create call, so the difference counts the decode alone.
    const int before = backend_->clearCacheCalls;
    ASSERT_EQ(Decode(clearing, 1, &status), 0);
    EXPECT_EQ(backend_->clearCacheCalls, before + 1);
}

// Uploads are counted through FromBuffer calls: 1 on a cache hit, for the driving keypoints, and 3
// on a miss, when the source feature and source keypoints are uploaded too. Identities 100, 200
// and 300 are used in an order that pushes one entry out of the two-entry cache.
TEST_F(BridgeTest, SourceCacheKeepsTwoMostRecentAcrossHandles) {
    VelmoraMlxBridgeHandle* full = Create(Options(), path_);
    // The first handle keeps its 512 decoder, because the fake handed out a copy of the function
    // at import. Replacing the map entry affects later imports only.
    backend_->functions[path_] = EchoDecoder(256);
    VelmoraMlxBridgeHandle* preview = Create(Options(1, 256), path_);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(preview, nullptr);
    auto status = FreshStatus();
    auto uploads = [&] { return backend_->fromBufferCalls.load(); };

    ASSERT_EQ(Decode(full, 100, &status), 0);
    const int perDecode = 1;  // driving keypoints only, on a hit
    int before = uploads();
    // With NaN in the buffer, success proves that a hit neither uploads nor validates the caller's
    // feature. The same NaN makes the first decode of identity 200 fail further down.
    std::fill(feature_.begin(), feature_.begin() + 10, std::nanf(""));  // ignored on a hit
    ASSERT_EQ(Decode(full, 100, &status), 0) << status.message;
    EXPECT_EQ(uploads() - before, perDecode);

    // A hit from the other handle's role.
    std::vector<float> smallRgb(256 * 256 * 3);
    // Needed because Decode writes to rgb_ with a 512 handle in mind; this version takes the
    // buffer and count that a 256 handle requires.
    auto call = [&](VelmoraMlxBridgeHandle* h, uint64_t id, float* rgb, uint64_t count) {
        auto s = FreshStatus();
        return velmora_mlx_bridge_decode_v1(h, id, feature_.data(), kFeature, sourceKeypoints_.data(), 63,
                                            driving_.data(), 63, rgb, count, occlusion_.data(), 4096, &s);
    };
    before = uploads();
    EXPECT_EQ(call(preview, 100, smallRgb.data(), smallRgb.size()), 0);
    EXPECT_EQ(uploads() - before, perDecode);

    // A miss validates the buffers.
    EXPECT_EQ(Decode(full, 200, &status), 1);
    EXPECT_STREQ(status.message, "MLX source feature or keypoint values are invalid");
    std::fill(feature_.begin(), feature_.begin() + 10, 0.0f);
    // From here the cache goes from 100 to 100 and 200, and then to 200 and 300 after the next
    // decode.
    ASSERT_EQ(Decode(full, 200, &status), 0);
    ASSERT_EQ(Decode(full, 300, &status), 0);  // drops 100
    before = uploads();
    ASSERT_EQ(Decode(full, 200, &status), 0);
    EXPECT_EQ(uploads() - before, perDecode) << "200 is still cached";
    before = uploads();
    ASSERT_EQ(Decode(full, 100, &status), 0);
    EXPECT_EQ(uploads() - before, 3) << "100 was dropped and is uploaded again";

    // Destroying one handle keeps the cache; destroying the last empties it.
    Forget(preview);
    before = uploads();
    ASSERT_EQ(Decode(full, 100, &status), 0);
    EXPECT_EQ(uploads() - before, perDecode);
    const int clears = backend_->clearCacheCalls;
    Forget(full);
    EXPECT_EQ(backend_->clearCacheCalls, clears + 1);
    // The map still holds the 256 decoder registered for the preview handle, which would fail the
    // warm-up of a handle with dimension 512.
    backend_->functions[path_] = EchoDecoder(512);
    VelmoraMlxBridgeHandle* again = Create(Options(), path_);
    // Taken after the create call, so uploads made while creating are left out. Identity 100 was
    // cached before the last handle went, and the 3 uploads show that the entry did not survive.
    before = uploads();
    ASSERT_EQ(Decode(again, 100, &status), 0);
    EXPECT_EQ(uploads() - before, 3);
}

TEST_F(BridgeTest, CompiledFailureFallsBackForGood) {
    int compiledRuns = 0;
    // The hook ignores the function it is given and returns one that throws, while the imported
    // function keeps working. That separates a broken compiled graph from a broken decoder.
    backend_->compileHook = [&](Function) -> Function {
        return [&](const ArrayList&) -> ArrayList {
            ++compiledRuns;
            throw std::runtime_error("graph broke");
        };
    };
    auto options = Options();
    options.compile = 1;
    VelmoraMlxBridgeHandle* handle = Create(options, path_);
    ASSERT_NE(handle, nullptr);
    auto status = FreshStatus();
    ASSERT_EQ(Decode(handle, 5, &status), 0);
    EXPECT_STREQ(status.message, "MLX decode completed with uncompiled fallback");
    ASSERT_EQ(Decode(handle, 5, &status), 0);
    EXPECT_STREQ(status.message, "MLX decode completed");
    // A count of 1 covers the create call and both decodes: the warm-up did not run the compiled
    // function, and the second decode went straight to the imported one. This is also why the
    // second message no longer mentions a fallback.
    EXPECT_EQ(compiledRuns, 1);
}

TEST_F(BridgeTest, BothRunsFailingKeepsTheCompiledFunction) {
    // The imported function passes its warm-up, then breaks its output contract on every decode.
    int calls = 0;
    backend_->functions[path_] = [&](const ArrayList& in) -> ArrayList {
        // Call 1 is the warm-up and must pass, or no handle would exist to decode with. Later
        // calls return one array instead of two.
        if (++calls == 1) return EchoDecoder(512)(in);
        return {MakeArray({1, 64, 64, 1}, 0.0f)};
    };
    int compiledRuns = 0;
    backend_->compileHook = [&](Function) -> Function {
        return [&](const ArrayList&) -> ArrayList {
            ++compiledRuns;
            throw std::runtime_error("compiled boom");
        };
    };
    auto options = Options();
    options.compile = 1;
    VelmoraMlxBridgeHandle* handle = Create(options, path_);
    ASSERT_NE(handle, nullptr);
    auto status = FreshStatus();
    // The fallback's failure decides the code: a wrong output schema gives 3, although the
    // compiled run failed with an ordinary error. The message carries both causes.
    EXPECT_EQ(Decode(handle, 9, &status), 3);
    EXPECT_STREQ(status.message,
                 "compiled graph failed (compiled boom); uncompiled fallback failed (decoder returned an unexpected "
                 "output schema)");
    EXPECT_EQ(Decode(handle, 9, &status), 3);
    EXPECT_EQ(compiledRuns, 2) << "the compiled function is kept after a failed fallback";

    // A fallback that fails with an ordinary error is classified as an evaluation failure.
    backend_->functions[path_] = [&](const ArrayList& in) -> ArrayList {
        // The counter carries on from the first handle: call 1 was its warm-up and calls 2 and 3
        // its two fallbacks, so call 4 is the warm-up of the second handle.
        if (++calls == 4) return EchoDecoder(512)(in);
        throw std::runtime_error("uncompiled boom");
    };
    VelmoraMlxBridgeHandle* second = Create(options, path_);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Decode(second, 9, &status), 4);
    EXPECT_STREQ(status.message,
                 "MLX decoder evaluation: compiled graph failed (compiled boom); uncompiled fallback failed "
                 "(uncompiled boom)");
}

// Uses handles without compilation, so the exception from the imported function reaches the
// classification directly, with no fallback in between. The codes match those for warm-up
// failures, but a contract failure here carries no "MLX decoder evaluation" prefix.
TEST_F(BridgeTest, DecodeExceptionsAreClassified) {
    struct Case {
        std::function<ArrayList()> fail;
        int32_t result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[]() -> ArrayList { throw std::runtime_error("kernel failed"); }, 4, "MLX decoder evaluation: kernel failed"},
        {[]() -> ArrayList { throw std::runtime_error("buffer Allocation failed"); }, 5,
         "MLX decoder evaluation: buffer Allocation failed"},
        {[]() -> ArrayList { throw std::bad_alloc(); }, 5, "MLX decoder evaluation: std::bad_alloc"},
        {[]() -> ArrayList { throw 3; }, 6, "MLX decoder evaluation failed with an unknown error"},
        {[]() -> ArrayList {
             return {MakeArray({1, 512, 512, 3}, std::numeric_limits<float>::infinity()), MakeArray({1, 64, 64, 1}, 0)};
         },
         3, "decoder returned non-finite values"},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto fail = c.fail;
        // The counter belongs to this round of the loop and is captured by reference, so the
        // function must not run after the round ends. The next round registers a new one.
        backend_->functions[path_] = [&calls, fail](const ArrayList& in) -> ArrayList {
            if (++calls == 1) return EchoDecoder(512)(in);
            return fail();
        };
        VelmoraMlxBridgeHandle* handle = Create(Options(), path_);
        ASSERT_NE(handle, nullptr);
        auto status = FreshStatus();
        EXPECT_EQ(Decode(handle, 77, &status), c.result);
        EXPECT_EQ(std::string(status.message), c.message);
        EXPECT_EQ(status.has_handle, 1u);
        auto query = FreshStatus();
        // The query succeeds and reports the decode's code, so a failed decode leaves the handle
        // alive and its failure on record.
        EXPECT_EQ(velmora_mlx_bridge_status_v1(handle, &query), 0);
        EXPECT_EQ(query.result, c.result);
    }
}

// The full text would be 20 + 700 = 720 bytes. The 511 that are kept leave one byte of a 512-byte
// field for the terminator: the 20-byte prefix and 491 of the 700 letters.
TEST_F(BridgeTest, LongMessagesAreCutTo511Bytes) {
    const std::string longText(700, 'e');
    backend_->importHook = [&](const std::string&) { throw std::runtime_error(longText); };
    EXPECT_EQ(Create(Options(), path_, 2), nullptr);
    EXPECT_EQ(std::strlen(lastStatus_.message), 511u);
    EXPECT_EQ(std::string(lastStatus_.message, 20), "MLX decoder import: ");
}

// Shows that a waiting decode runs before a status query that was queued earlier. One decode is
// held inside the executor while the query and then a second decode are queued behind it; after
// the release, the event log gives the order in which they ran.
TEST_F(BridgeTest, DecodeOvertakesQueuedStatus) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool entered = false;
    int calls = 0;
    backend_->functions[path_] = [&](const ArrayList& in) -> ArrayList {
        if (++calls == 2) {  // the first decode blocks the executor
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        backend_->Log("fn");
        return EchoDecoder(512)(in);
    };
    VelmoraMlxBridgeHandle* handle = Create(Options(), path_);
    ASSERT_NE(handle, nullptr);
    // Two decodes are in flight at the same time, so each has its own output buffers. The input
    // buffers are shared because they are only read.
    std::vector<float> rgbA(512 * 512 * 3), rgbB(512 * 512 * 3), occA(4096), occB(4096);
    std::thread blocker([&] {
        auto s = FreshStatus();
        velmora_mlx_bridge_decode_v1(handle, 1, feature_.data(), kFeature, sourceKeypoints_.data(), 63, driving_.data(),
                                     63, rgbA.data(), rgbA.size(), occA.data(), 4096, &s);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits until the blocked decode is really running. Otherwise it might still be in the
        // queue and be counted as the waiting status query below.
        cv.wait(lock, [&] { return entered; });
    }
    std::thread statusCaller([&] {
        auto s = FreshStatus();
        velmora_mlx_bridge_status_v1(handle, &s);
        backend_->Log("status-returned");
    });
    // The query must be in the queue before the decoder thread starts; if the decode arrived
    // first, running first would prove nothing.
    ASSERT_TRUE(Eventually([] { return QueuedExecutorTasksForTesting() >= 1; }));
    std::thread decoder([&] {
        auto s = FreshStatus();
        velmora_mlx_bridge_decode_v1(handle, 1, feature_.data(), kFeature, sourceKeypoints_.data(), 63, driving_.data(),
                                     63, rgbB.data(), rgbB.size(), occB.data(), 4096, &s);
        backend_->Log("decode-returned");
    });
    ASSERT_TRUE(Eventually([] { return QueuedExecutorTasksForTesting() >= 2; }));
    {
        // Clearing drops the events logged during create. It is done while the executor is still
        // held, so no other thread is logging, and release is set under the mutex so that the
        // waiting function cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m);
        backend_->events.clear();
        release = true;
    }
    cv.notify_all();
    blocker.join();
    statusCaller.join();
    decoder.join();
    // After the blocked decode finishes, the second decode's function runs before the status query.
    std::vector<std::string> order;
    for (const auto& e : backend_->events) order.push_back(e);
    // Six events are logged in all, but where the two "returned" entries fall depends on thread
    // timing. The check therefore covers just the first three, whose order is fixed.
    ASSERT_GE(order.size(), 4u);
    // events: fn (blocked decode), memory (its status), fn (second decode), memory, memory (status)
    EXPECT_EQ(order[0], "fn");
    EXPECT_EQ(order[1], "memory");
    // If the queue ran in order of arrival, the status query would come first and this entry would
    // be "memory".
    EXPECT_EQ(order[2], "fn");
}

TEST_F(BridgeTest, StoppedExecutorRefusesWork) {
    VelmoraMlxBridgeHandle* handle = Create(Options(), path_);
    ASSERT_NE(handle, nullptr);
    // The handle is created beforehand, so the refusals below come from the stopped executor and
    // not from a missing handle. All three calls return 6 and name their own operation in the
    // message.
    StopExecutorForTesting();
    auto status = FreshStatus();
    EXPECT_EQ(Decode(handle, 3, &status), 6);
    EXPECT_STREQ(status.message, "MLX executor decode: MLX executor is stopping");
    auto query = FreshStatus();
    EXPECT_EQ(velmora_mlx_bridge_status_v1(handle, &query), 6);
    EXPECT_STREQ(query.message, "MLX executor status: MLX executor is stopping");
    auto options = Options();
    VelmoraMlxBridgeHandle* slot = nullptr;
    EXPECT_EQ(velmora_mlx_bridge_create_v1(path_.c_str(), &options, &slot, &status), 6);
    EXPECT_STREQ(status.message, "MLX executor create: MLX executor is stopping");
    // TearDown destroys the handle before it resets the executor, so the reset has to happen here
    // first.
    ResetExecutorForTesting();
}

TEST(BridgeUnavailable, ThisBuildReportsNoGpuDevice) {
    // With no test backend set, the bridge uses the one built into this binary, which reports that
    // no GPU is available.
    SetBackendForTesting(nullptr);
    char path[] = "/tmp/velmora-bridge-fn-XXXXXX";
    // The file has to exist, because a missing one also gives result 2 but with a different
    // message.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto options = Options();
    auto status = FreshStatus();
    VelmoraMlxBridgeHandle* handle = nullptr;
    EXPECT_EQ(velmora_mlx_bridge_create_v1(path, &options, &handle, &status), 2);
    EXPECT_STREQ(status.message, "MLX GPU device is unavailable");
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(status.active_memory_bytes, 0u);  // telemetry queries refuse; fields stay zero
    unlink(path);
}

}  // namespace
}  // namespace velmora::mlx_bridge

#include <dlfcn.h>

namespace velmora::mlx_bridge {
namespace {

// The built library loads and binds its exports by name, as the plug-in does; without MLX its
// create reports the missing GPU device.
TEST(BridgeLibrary, LoadsAndBindsItsExports) {
    // RTLD_NOW resolves all symbols while loading, so an undefined one fails here with a readable
    // dlerror text and not at some later call.
    void* library = dlopen(VELMORA_MLX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto version = reinterpret_cast<int32_t (*)()>(dlsym(library, "velmora_mlx_bridge_abi_version_v1"));
    auto create =
        reinterpret_cast<decltype(&velmora_mlx_bridge_create_v1)>(dlsym(library, "velmora_mlx_bridge_create_v1"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(create, nullptr);
    EXPECT_NE(dlsym(library, "velmora_mlx_bridge_decode_v1"), nullptr);
    EXPECT_NE(dlsym(library, "velmora_mlx_bridge_status_v1"), nullptr);
    EXPECT_NE(dlsym(library, "velmora_mlx_bridge_destroy_v1"), nullptr);
    // The test hook must stay out of the exported symbols. The mangled name includes the namespace
    // and parameter type, so update this string if either changes; a name that no longer exists
    // would satisfy the check too.
    EXPECT_EQ(dlsym(library, "_ZN7velmora10mlx_bridge20SetBackendForTestingESt10shared_ptrINS0_7BackendEE"), nullptr);
    EXPECT_EQ(version(), 1);
    auto options = Options();
    auto status = FreshStatus();
    VelmoraMlxBridgeHandle* handle = nullptr;
    // The library serves as the function path because it is a regular file known to exist, which
    // gets the call past the file check and on to the device check.
    EXPECT_EQ(create(VELMORA_MLX_BRIDGE_LIBRARY, &options, &handle, &status), 2);
    EXPECT_STREQ(status.message, "MLX GPU device is unavailable");
    // The version and create pointers refer to code inside the library, so they must not be called
    // after this.
    dlclose(library);
}

}  // namespace
}  // namespace velmora::mlx_bridge
