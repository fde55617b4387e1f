/*
 * Runs the generated-detail models from the test model folder and checks when a session is built,
 * kept, dropped or refused. Most tests see this through a load counter: a run that adds nothing to
 * it used a kept session or needed none. The fixture swaps the clock, the memory figures and the
 * device probe for values in SeamState, so residency decisions follow what a test sets. Kept
 * sessions outlive a fixture, so they are released before and after each test. CUDA tests read
 * their outcome from the diagnostic log, which goes to a scratch folder set up before main starts.
 */
#include "tests/common/TestPaths.h"
#include "inference/internal/GeneratedFeatureRuntime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "inference/CachedGeneratedDetail.h"
#include "inference/internal/GeneratedFeatureEnhancement.h"
#include "inference/GeneratedFeatureResidencyInternal.h"
#include "inference/GeneratedFeatureRuntimeInternal.h"
#include "install/ModelIntegrity.h"
#include "install/PlatformDirectories.h"
#include "runtime/CudaPoison.h"
#include "tests/common/DiagnosticLogTail.h"
#include "tests/common/Eventually.h"
#include "tests/inference/GeneratedFeatureTestSupport.h"

namespace velmora::inference {
namespace {

using test_support::Eventually;

namespace fs = std::filesystem;
using generatedtest::BicubicModel;
using generatedtest::CoverageAt;
using generatedtest::SmoothFace;

constexpr uint64_t kGiB = 1ull << 30;
// In nanoseconds, the unit the clock seam returns.
constexpr int64_t kSecond = 1'000'000'000;

// The diagnostic log of this test program goes to a scratch folder.
const fs::path& Scratch() {
    // A static local is set up once, however many callers there are, so the folder and the
    // environment variable stay the same for the whole program.
    static const fs::path scratch = [] {
        fs::create_directories(VELMORA_TEST_TMP_DIR);
        std::string pattern = std::string(VELMORA_TEST_TMP_DIR) + "/generated-runtime-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters in the string itself, so the
        // pattern holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        ::setenv("XDG_STATE_HOME", (fs::path(pattern) / "state").c_str(), 1);
        return fs::path(pattern);
    }();
    return scratch;
}
// The initializer calls Scratch while globals are set up, so the log folder is redirected before a
// test can write the first line. The comma only yields a value to store.
const bool kScratchInstalled = (Scratch(), true);

// The "generated detail" lines written since the reader was made.
class LogTail {
public:
    std::vector<std::string> Lines() const { return tail_.Lines("generated detail"); }

private:
    test_support::DiagnosticLogTail tail_;
};

fs::path ModelFolder() { return fs::path(VELMORA_TEST_MODEL_DIR); }

// EXPECT is used because ASSERT needs a function that returns nothing. After a failure the caller
// still gets a pack, an empty one, and the test goes on.
GeneratedFeaturePack ReadPack(const fs::path& json) {
    GeneratedFeaturePack pack;
    const Status status = ReadGeneratedFeaturePack(json, 1, pack);
    EXPECT_TRUE(status.ok()) << status.message;
    return pack;
}

GeneratedFeaturePack SyntheticPack() { return ReadPack(ModelFolder() / "generated-detail-v1" / "pack.json"); }

// A selection with no other field set means the CPU backend on device 0, as the cache test below
// confirms. The tests pass short made-up artifact texts to get different session keys.
ProviderSelection Cpu(std::string artifact = {}) {
    ProviderSelection selection;
    selection.artifact_sha256 = std::move(artifact);
    return selection;
}

// A CUDA selection built by hand: this build has no CUDA provider, but the residency probe is reached.
ProviderSelection Cuda(int32_t device) {
    ProviderSelection selection;
    selection.request = InferenceBackendRequest::Cuda;
    selection.backend = ResolvedInferenceBackend::Cuda;
    selection.device = device;
    selection.provider_name = "CUDAExecutionProvider";
    return selection;
}

// What the seams report; the runtime calls them under its lock, possibly on other threads.
struct SeamState {
    // The clock moves only when a test calls Advance, so time limits do not depend on how long a
    // model run takes.
    std::atomic<int64_t> now{1000 * kSecond};
    // The starting figures lie above the 16 and 4 GiB that CPU runs need, so sessions are kept
    // unless a test calls Tight.
    std::atomic<uint64_t> physical{32 * kGiB};
    std::atomic<uint64_t> available{8 * kGiB};
    std::atomic<int> memoryQueries{0};
    std::atomic<int> observations{0};
    // Probes fail from the start; a test has to switch this off to see one succeed.
    std::atomic<bool> observeFails{true};
};

class GeneratedFeatureRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This state belongs to the process, not to the fixture, so whatever an earlier test left
        // must go before the first run.
        ResetCudaPoisonForTesting();
        ReleaseResidentGeneratedFeatureSessions();
        InstallSeams(true);
    }
    void TearDown() override {
        ReleaseResidentGeneratedFeatureSessions();
        // The installed seams capture this fixture, so they must be taken out before it is
        // destroyed; a later run would otherwise call into a dead object.
        SetGeneratedFeatureRuntimeSeamsForTesting({});
    }

    // Without the observation seam the runtime asks the real device monitor.
    void InstallSeams(bool observationSeam) {
        // A fresh set is built each time and replaces the whole former one, so a second call with
        // false also removes the probe that SetUp installed.
        GeneratedFeatureRuntimeSeams seams;
        seams.steadyNanoseconds = [this] { return state_.now.load(); };
        seams.physicalMemoryBytes = [this] {
            // Only this query is counted. The count tells a new residency decision from one that
            // was reused.
            ++state_.memoryQueries;
            return state_.physical.load();
        };
        seams.availableMemoryBytes = [this] { return state_.available.load(); };
        if (observationSeam) {
            seams.observeDevice = [this](int32_t, uint64_t& total, uint64_t& free) {
                ++state_.observations;
                // On failure the two outputs are left alone, so the runtime has nothing but the
                // status to go by.
                if (state_.observeFails) return Status(StatusCode::OptionalUnavailable, "probe down");
                total = 8 * kGiB;
                free = 4 * kGiB;
                return Status::Success();
            };
        }
        SetGeneratedFeatureRuntimeSeamsForTesting(std::move(seams));
    }

    void Advance(int64_t nanoseconds) { state_.now += nanoseconds; }
    // Takes effect only at the next residency decision; a test also has to move the clock on by
    // two seconds.
    void Roomy() {
        state_.physical = 32 * kGiB;
        state_.available = 8 * kGiB;
    }
    // 8 and 2 GiB would pass the lower limits of 6 and 2 GiB but fail 16 and 4 GiB. CPU runs are
    // held to the higher pair, so their sessions are not kept.
    void Tight() {
        state_.physical = 8 * kGiB;
        state_.available = 2 * kGiB;
    }

    // The loads one run causes.
    uint64_t LoadsOf(const GeneratedFeaturePack& pack, const ProviderSelection& selection, const cv::Mat& coverage) {
        // The counter covers the whole process and is not reset, so only the difference across the
        // run has a meaning.
        const uint64_t before = GeneratedFeatureUpscalerLoadsForTesting();
        GeneratedFeatureModelResult result;
        const Status status = RunGeneratedFeatureModels(pack, 1, selection, face_, coverage, result, {});
        EXPECT_TRUE(status.ok()) << status.message;
        return GeneratedFeatureUpscalerLoadsForTesting() - before;
    }

    SeamState state_;
    cv::Mat face_ = SmoothFace();
    // Both points fall into a single tile, so a run does one inference; the count of four
    // cancellation checks further down depends on that.
    cv::Mat coverage_ = CoverageAt({{200, 200}, {205, 190}});
};

TEST_F(GeneratedFeatureRuntimeTest, FirstRunBuildsTheResultOfTheRealModel) {
    const GeneratedFeaturePack pack = SyntheticPack();
    const uint64_t before = GeneratedFeatureUpscalerLoadsForTesting();
    GeneratedFeatureModelResult result;
    ASSERT_TRUE(RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, {}).ok());
    // The extra load shows that SetUp left no kept session behind.
    EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 1);
    EXPECT_TRUE(IsGeneratedFeatureModelResultValid(result));
    EXPECT_EQ(result.region, cv::Rect(448, 448, 448, 448));

    // The synthetic model is a plain cubic x4 upscale: through the planar tensors it gives what the
    // same upscale done in OpenCV gives, and so a residual near zero.
    GeneratedFeatureModelResult reference;
    // The reference goes through the same preparation and blending with only the model call
    // exchanged, so a difference points to the tensors or the session.
    ASSERT_TRUE(GenerateFeatureModelResult(1, face_, coverage_, BicubicModel, reference).ok());
    // The sizes must agree before the loop, which indexes both arrays by the length of the first.
    ASSERT_EQ(result.residual.size(), reference.residual.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < result.residual.size(); ++i) {
        worst = std::max(worst, std::fabs(result.residual[i] - reference.residual[i]));
    }
    // A small tolerance, not equality, because two cubic implementations round their floats
    // differently.
    EXPECT_LT(worst, 1e-4f);
    EXPECT_EQ(result.tileCoverage, reference.tileCoverage);

    GeneratedFeatureModelResult untouched;
    // The prefilled value shows that choice 0 actively clears the result and does not merely
    // return early.
    untouched.residual = {1.0f};
    ASSERT_TRUE(RunGeneratedFeatureModels(pack, 0, Cpu(), face_, coverage_, untouched, {}).ok());
    EXPECT_TRUE(untouched.residual.empty()) << "off gives the empty result";
}

TEST_F(GeneratedFeatureRuntimeTest, ResidencyFollowsMemoryAndIsDecidedEveryTwoSeconds) {
    const GeneratedFeaturePack pack = SyntheticPack();
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 1u);
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 0u) << "resident: the session is kept";

    Tight();
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 0u) << "within 2 s the last decision stands";
    // Exactly two seconds after the first decision is already enough for a new one; the limit
    // itself counts as expired.
    Advance(2 * kSecond);
    const int queries = state_.memoryQueries;
    // The kept session is not used one last time: the new decision drops it, and the run loads its
    // own.
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 1u) << "not resident: the kept session is dropped";
    EXPECT_EQ(state_.memoryQueries, queries + 1);
    Advance(kSecond);
    // One second later the decision still stands, so there is a load but no memory query. This
    // separates the life of a session from the life of a decision.
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 1u) << "a session lives for one run only";
    EXPECT_EQ(state_.memoryQueries, queries + 1) << "the decision is reused without asking again";

    Roomy();
    Advance(2 * kSecond);
    // Going back to resident brings nothing back by itself. The first run has to load again, and
    // only the second finds a kept session.
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 1u);
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 0u);

    ReleaseResidentGeneratedFeatureSessions();
    EXPECT_EQ(LoadsOf(pack, Cpu(), coverage_), 1u) << "a release empties the slots";
    // The session from the line before is still kept, so this only shows that an empty coverage
    // causes no load of its own.
    EXPECT_EQ(LoadsOf(pack, Cpu(), CoverageAt({})), 0u) << "no tile, no session";
}

TEST_F(GeneratedFeatureRuntimeTest, TwoSlotsReplaceTheLeastRecentlyUsed) {
    const GeneratedFeaturePack pack = SyntheticPack();
    struct Step {
        const char* key;
        uint64_t loads;
    };
    // Trace of the slots: a and b fill them, and the second a makes b the older one. So c replaces
    // b, a is found again, b replaces c, c replaces a, and the last b is still there. The clock
    // stands still throughout, so the order of use cannot come from clock readings.
    const Step steps[] = {{"a", 1}, {"b", 1}, {"a", 0}, {"c", 1}, {"a", 0}, {"b", 1}, {"c", 1}, {"b", 0}};
    int n = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(LoadsOf(pack, Cpu(step.key), coverage_), step.loads) << "step " << n << " key " << step.key;
        ++n;
    }
}

TEST_F(GeneratedFeatureRuntimeTest, ModelVariantsAreRefusedWithTheirContractMessage) {
    struct Case {
        const char* variant;
        const char* message;
        uint64_t loadsOfASecondRun;  // a session refused by its contract is never kept
    };
    // The first four models break the input and output contract, so their sessions are thrown away
    // and a second run loads again. The last keeps the contract and fails only on its values, so
    // its session stays and the second run loads nothing.
    const Case cases[] = {
        {"symbolic-dimensions", "Optional model RGB contract does not match the prepared pack.", 1},
        {"two-outputs", "Optional model must have one RGB input and output.", 1},
        {"renamed-input", "Optional model RGB contract does not match the prepared pack.", 1},
        {"double-input", "Optional model RGB contract does not match the prepared pack.", 1},
        {"nan-output", "Optional model returned nonfinite RGB.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const GeneratedFeaturePack pack =
            ReadPack(ModelFolder() / "generated-detail-variants" / c.variant / "pack.json");
        GeneratedFeatureModelResult result;
        // A failed run must leave the caller's result as it was, unlike the pack reader, which
        // empties its output.
        result.residual = {2.0f};
        const uint64_t before = GeneratedFeatureUpscalerLoadsForTesting();
        const Status status = RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, {});
        EXPECT_EQ(status.code, StatusCode::ModelUnavailable);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(result.residual, std::vector<float>{2.0f});
        // A session refused by its contract still counts as a load, since the contract can be
        // checked only once the model is open.
        EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 1);
        EXPECT_EQ(RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, {}).message, c.message);
        // Counted from the start of the row: two loads in total for a contract refusal, one for
        // the model with bad values.
        EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 1 + c.loadsOfASecondRun);
    }
}

TEST_F(GeneratedFeatureRuntimeTest, CancellationAfterATileRunReplacesItsOutputCheck) {
    const GeneratedFeaturePack pack =
        ReadPack(ModelFolder() / "generated-detail-variants" / "nan-output" / "pack.json");
    GeneratedFeatureModelResult result;
    ASSERT_EQ(RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, {}).message,
              "Optional model returned nonfinite RGB.");  // loads and keeps the session
    // With the session resident, a run asks before building, before the tile, before its inference
    // and right after it; the last ask is the one after the inference.
    int asks = 0;
    // This run never cancels and only counts the checks, so the next one can cancel at the last of
    // them.
    ASSERT_EQ(RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result,
                                        [&] {
                                            ++asks;
                                            return false;
                                        })
                  .message,
              "Optional model returned nonfinite RGB.");
    ASSERT_EQ(asks, 4);
    int asked = 0;
    // Cancels at the fourth check, when the bad output already exists. The cancellation has to win
    // over the message about nonfinite values.
    const Status status =
        RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, [&] { return ++asked >= asks; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Generated detail cancelled.");
    asked = 0;
    // Cancels at the third check, so the model is not run. The message is the same as after the
    // inference.
    EXPECT_EQ(RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, [&] { return ++asked >= 3; }).message,
              "Generated detail cancelled.")
        << "before the inference";
}

// The session must not be built from a file whose content is unproven, so the digest check has to
// come first.
TEST_F(GeneratedFeatureRuntimeTest, ModelWhoseDigestDiffersIsRefusedBeforeASessionExists) {
    const fs::path folder = Scratch() / "wrong-digest";
    fs::create_directories(folder);
    const fs::path model = folder / "realesr-general-x4v3.onnx";
    // Overwriting lets the test run again in the same process, where the scratch folder is still
    // the same.
    fs::copy_file(ModelFolder() / "generated-detail-v1" / "realesr-general-x4v3.onnx", model,
                  fs::copy_options::overwrite_existing);
    // The digest has the right length and form, and the byte count below is the real one. The pack
    // therefore reads without complaint, and only hashing the content can reveal the mismatch.
    const std::string digest(64, '7');
    {
        // The inner block closes the stream, so the description is complete on disk before
        // ReadPack opens it.
        std::ofstream out(folder / "pack.json", std::ios::binary | std::ios::trunc);
        out << "{\"schema\": \"velmora.generated-detail.v1\", \"realesrgan\": {\"file\": \"realesr-general-x4v3.onnx\", "
               "\"sha256\": \""
            << digest << "\", \"bytes\": " << fs::file_size(model) << "}}";
    }
    const GeneratedFeaturePack pack = ReadPack(folder / "pack.json");
    GeneratedFeatureModelResult result;
    const Status status = RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, {});
    // The expected message comes from calling the verifier directly, so the test holds even if its
    // wording changes.
    const Status verified =
        VerifyModelWithExactIdentity(model, model.filename().string(), fs::file_size(model), digest, {});
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(status.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(status.message, verified.message) << "the verification's own refusal, not a session's";
    EXPECT_TRUE(result.residual.empty());
}

TEST_F(GeneratedFeatureRuntimeTest, WaitingRunCanBeCancelled) {
    const GeneratedFeaturePack pack = SyntheticPack();
    std::mutex gate;
    // The test thread closes the gate before the other thread starts, so the first cancellation
    // check there is sure to block.
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> holding{false};
    Status first;
    // The first run holds the lock while its cancellation check waits at the gate.
    std::thread holder([&] {
        GeneratedFeatureModelResult result;
        first = RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, [&] {
            // exchange returns false only on the first call, so only that one waits. The guard
            // lives for this statement alone and frees the gate at once; later checks pass
            // straight through.
            if (!holding.exchange(true)) std::lock_guard<std::mutex> wait(gate);
            return false;
        });
    });
    // The second run may start only when the first is inside its check and so holds the runtime
    // lock; otherwise it could get the lock itself.
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));

    std::atomic<int> tries{0};
    GeneratedFeatureModelResult result;
    // The lock is not free, so this run gets no further than waiting and asks once for each slice:
    // false, false, then true. Its message names the wait, unlike a cancellation during a run.
    const Status waiting = RunGeneratedFeatureModels(pack, 1, Cpu(), face_, coverage_, result, [&] {
        return ++tries >= 3;  // cancelled on the third slice
    });
    EXPECT_EQ(waiting.code, StatusCode::Cancelled);
    EXPECT_EQ(waiting.message, "Generated detail cancelled while waiting.");
    EXPECT_EQ(tries, 3);
    // The gate must open before the join, as the other thread would otherwise wait for it forever.
    // Its status is read only after the join, so the two threads do not race for it.
    closed.unlock();
    holder.join();
    EXPECT_TRUE(first.ok()) << first.message;
}

TEST_F(GeneratedFeatureRuntimeTest, CudaResidencyProbeBacksOffAndRecovers) {
    const GeneratedFeaturePack pack = SyntheticPack();
    const cv::Mat none = CoverageAt({});  // the probe runs; no session is ever needed
    LogTail log;
    const auto run = [&] {
        GeneratedFeatureModelResult result;
        const Status status = RunGeneratedFeatureModels(pack, 1, Cuda(1), face_, none, result, {});
        EXPECT_TRUE(status.ok()) << status.message;
    };
    const std::string failed = "generated detail residency probe failed device=1 consecutive=";
    struct Step {
        int64_t advance;  // before the run
        bool observeFails;
        int observations;                // total after the run
        std::vector<std::string> lines;  // all lines so far
    };
    // Measured from the first run, the probes fail at 0, 2 and 4 s, and the third failure starts
    // the back-off. Runs at 7 and 27 s do not probe, though the device would answer by then. The
    // run at 35 s, 31 s after the third failure, probes and recovers. The failure at 38 s counts
    // from 1 again.
    const Step steps[] = {
        {0, true, 1, {failed + "1 decision=keep-previous reason=probe down"}},
        {kSecond, true, 1, {}},  // decided 1 s ago: no probe
        {kSecond, true, 2, {failed + "2 decision=keep-previous reason=probe down"}},
        {2 * kSecond, true, 3, {failed + "3 decision=release-and-back-off reason=probe down"}},
        {3 * kSecond, false, 3, {}},   // backing off
        {20 * kSecond, false, 3, {}},  // 23 s after the third failure
        {8 * kSecond, false, 4, {"generated detail residency probe recovered device=1 after=3"}},
        {3 * kSecond, true, 5, {failed + "1 decision=keep-previous reason=probe down"}},
    };
    std::vector<std::string> expected;
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        Advance(step.advance);
        state_.observeFails = step.observeFails;
        run();
        EXPECT_EQ(state_.observations, step.observations);
        // The lines pile up and the whole log is compared each time, so a surplus line fails the
        // test as surely as a missing one.
        expected.insert(expected.end(), step.lines.begin(), step.lines.end());
        EXPECT_EQ(log.Lines(), expected);
    }

    // A release resets the count.
    Advance(3 * kSecond);
    // The last step left the count at 1 with probes still failing, so this run logs 2. After the
    // release the next failure logs 1, not 3.
    run();
    ReleaseResidentGeneratedFeatureSessions();
    Advance(3 * kSecond);
    run();
    const std::vector<std::string> lines = log.Lines();
    // The checks below index from the end, which needs at least two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], failed + "2 decision=keep-previous reason=probe down");
    EXPECT_EQ(lines.back(), failed + "1 decision=keep-previous reason=probe down");
}

TEST_F(GeneratedFeatureRuntimeTest, RealDeviceMonitorFailsOnThisPlatform) {
    // Replaces the seams from SetUp, so the probe reaches the device monitor itself while clock
    // and memory stay under control.
    InstallSeams(false);
    const GeneratedFeaturePack pack = SyntheticPack();
    LogTail log;
    GeneratedFeatureModelResult result;
    // The run succeeds although the probe fails: residency only decides whether sessions are kept.
    // The empty coverage means that no CUDA session is asked for.
    ASSERT_TRUE(RunGeneratedFeatureModels(pack, 1, Cuda(0), face_, CoverageAt({}), result, {}).ok());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"generated detail residency probe failed device=0 consecutive=1 "
                                                    "decision=keep-previous reason=CUDA memory observation is "
                                                    "available only on Windows"});
}

TEST_F(GeneratedFeatureRuntimeTest, UncachedEnhancement) {
    const GeneratedFeaturePack pack = SyntheticPack();
    std::vector<float> delta{5.0f};
    // 511 and 2049 are sizes just refused, while 1024 here and 2048 in the cache test are
    // accepted. The third case has a good size and fails only through its NaN offset.
    for (const auto& [size, offset] :
         {std::pair{511, Point2d{}}, std::pair{2049, Point2d{}}, std::pair{1024, Point2d{0.0, std::nan("")}}}) {
        const Status status = RunGeneratedFeatureEnhancement(pack, 1, Cpu(), face_, coverage_, size, offset, delta);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid enhancement sampling geometry");
        // A refused geometry leaves the caller's buffer as it was; choice 0 below succeeds and
        // empties it.
        EXPECT_EQ(delta, std::vector<float>{5.0f});
    }
    ASSERT_TRUE(RunGeneratedFeatureEnhancement(pack, 1, Cpu(), face_, coverage_, 1024, {0.5, 0.5}, delta).ok());
    // Three floats for each output pixel, 1024 x 1024 x 3 = 3,145,728 values.
    EXPECT_EQ(delta.size(), 1024u * 1024u * 3u);
    ASSERT_TRUE(RunGeneratedFeatureEnhancement(pack, 0, Cpu(), face_, coverage_, 1024, {}, delta).ok());
    EXPECT_TRUE(delta.empty());
}

TEST_F(GeneratedFeatureRuntimeTest, CachedEntryRunsTheModelOncePerFrame) {
    Tight();  // not resident: every model run loads, so the loads count the runs
    const GeneratedFeaturePack pack = SyntheticPack();
    DecodedResultCache cache(256ull << 20);
    DecodedResultCacheKey decodeKey;
    decodeKey.source.contentIdentity = "frame";
    // Backend and device differ on purpose from those of the CPU selection, so the lookup at the
    // end can tell which of the two went into the stored key.
    decodeKey.source.providerBackend = static_cast<int32_t>(ResolvedInferenceBackend::CoreMl);
    decodeKey.source.providerDevice = 5;
    const uint64_t before = GeneratedFeatureUpscalerLoadsForTesting();
    std::vector<float> delta;
    // Starts as true, so the check for false shows that the call wrote it.
    bool hit = true;
    ASSERT_TRUE(RunCachedGeneratedFeatureEnhancement(cache, decodeKey, pack, 1, Cpu(), face_, coverage_, 1024, {},
                                                     delta, {}, &hit)
                    .ok());
    EXPECT_FALSE(hit);
    EXPECT_EQ(delta.size(), 1024u * 1024u * 3u);
    // Only the output size changes. The model result does not depend on it, so the stored one
    // serves both sizes and just the sampling is done again.
    ASSERT_TRUE(RunCachedGeneratedFeatureEnhancement(cache, decodeKey, pack, 1, Cpu(), face_, coverage_, 2048, {},
                                                     delta, {}, &hit)
                    .ok());
    EXPECT_TRUE(hit);
    EXPECT_EQ(delta.size(), 2048u * 2048u * 3u);
    EXPECT_EQ(GeneratedFeatureUpscalerLoadsForTesting(), before + 1);

    // The result is stored for the selection's backend and device, not the decode key's.
    DecodedResultCacheKey cpuKey = decodeKey;
    cpuKey.source.providerBackend = static_cast<int32_t>(ResolvedInferenceBackend::Cpu);
    cpuKey.source.providerDevice = 0;
    DecodedResultCacheKey modelKey;
    // The key is made from the pack, the choice, the face and the coverage, with no output size or
    // offset. Finding the entry under the CPU key proves which backend and device were used for
    // storing.
    ASSERT_TRUE(MakeGeneratedFeatureModelCacheKey(cpuKey, pack, 1, face_, coverage_, modelKey).ok());
    EXPECT_NE(cache.LookupGeneratedModel(modelKey), nullptr);
}

// The two artifact texts fill both slots while another thread keeps emptying them, so runs meet
// kept, missing and just released sessions.
TEST_F(GeneratedFeatureRuntimeTest, RunsAndReleasesOnManyThreads) {
    const GeneratedFeaturePack pack = SyntheticPack();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                GeneratedFeatureModelResult result;
                const Status status =
                    RunGeneratedFeatureModels(pack, 1, Cpu(t % 2 == 0 ? "even" : "odd"), face_, coverage_, result, {});
                // Workers only count failures, and the test thread checks the total after the
                // joins.
                if (!status.ok() || !IsGeneratedFeatureModelResultValid(result) || result.residual.empty()) ++failures;
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 5; ++i) {
            ReleaseResidentGeneratedFeatureSessions();
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

// The limits are inclusive and both must hold: 6 GiB physical with 2 GiB available when the last
// argument is true, 16 with 4 when it is false. One byte less on either side is refused. The last
// row, 8 and 3 GiB, would pass the lower pair and shows that the two are not mixed up.
TEST(GeneratedFeatureResidencyTest, ResidentSessionsNeedTheMemoryThresholds) {
    EXPECT_TRUE(ResidentEnhancementSessionsAllowed(6 * kGiB, 2 * kGiB, true));
    EXPECT_FALSE(ResidentEnhancementSessionsAllowed(6 * kGiB - 1, 2 * kGiB, true));
    EXPECT_FALSE(ResidentEnhancementSessionsAllowed(6 * kGiB, 2 * kGiB - 1, true));
    EXPECT_TRUE(ResidentEnhancementSessionsAllowed(16 * kGiB, 4 * kGiB, false));
    EXPECT_FALSE(ResidentEnhancementSessionsAllowed(16 * kGiB - 1, 4 * kGiB, false));
    EXPECT_FALSE(ResidentEnhancementSessionsAllowed(16 * kGiB, 4 * kGiB - 1, false));
    EXPECT_FALSE(ResidentEnhancementSessionsAllowed(8 * kGiB, 3 * kGiB, false));
}

}  // namespace
}  // namespace velmora::inference
