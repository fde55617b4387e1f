// The process-wide division of the renderers' cache budgets among the renderers that are rendering.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "platform/SystemMemory.h"

namespace velmora::native {
namespace {

using testing::LogLines;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1024 * kMiB;

// Brings inherited members into public scope so the tests can set activity times, fill caches and
// read limits directly, without running a render.
class BudgetRenderer : public ProductionRenderer {
public:
    using ProductionRenderer::analysisCache;
    using ProductionRenderer::idleTrimmed;
    using ProductionRenderer::lastRenderActivity;
    using ProductionRenderer::referenceMaxBytes;
    using ProductionRenderer::referenceResults;
    using ProductionRenderer::referenceSources;
    using ProductionRenderer::rendersInFlight;

    // Stores raw steady-clock ticks, the form the activity field holds, so the time must come from
    // the same clock. A time in the past makes a renderer look idle without any waiting.
    void LastActive(Clock::time_point when) { lastRenderActivity.store(when.time_since_epoch().count()); }
    // The key takes the cache's current epoch and differs only by time, and the value is
    // default-constructed, since the tests look only at how many entries remain.
    void InsertAnalysis(double time) {
        Cache::Key key;
        key.epoch = analysisCache->Epoch();
        key.time = time;
        analysisCache->Insert(key, std::make_shared<const Cache::Value>());
    }
    void InsertReferenceSource(double time) {
        inference::DecodedResultCacheKey key;
        key.source.renderTime = time;
        referenceSources->Insert(key, std::make_shared<const inference::PreparedSource>());
    }
    // Reads the entry list directly, so it holds the cache's own mutex while doing so.
    size_t ReferenceSourceCount() {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        return referenceSources->entries.size();
    }
    uint64_t ReferenceSourceLimit() {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        return referenceSources->limit;
    }
};

// Reports the same two figures on every call, so the budgets worked out from them are the same on
// whichever machine runs the tests.
class FixedMemory final : public platform::MemorySource {
public:
    FixedMemory(uint64_t physical, uint64_t available) : physical_(physical), available_(available) {}
    uint64_t PhysicalMemoryBytes() const override { return physical_; }
    platform::ProcessMemoryStatus ProcessMemory() const override {
        platform::ProcessMemoryStatus status;
        status.reported = true;
        status.remainingLimitBytes = available_;
        return status;
    }

private:
    uint64_t physical_;
    uint64_t available_;
};

class SharedCacheBudgetTest : public ::testing::Test {
protected:
    // The source set by ActiveRenderers applies to the whole process and must not carry over into
    // later tests. This hook also runs when a fatal assertion has ended the test body early.
    void TearDown() override { platform::SetMemorySource(nullptr); }

    // `count` renderers on a machine of that memory, all rendering right now.
    static std::vector<std::unique_ptr<BudgetRenderer>> ActiveRenderers(size_t count, uint64_t physical,
                                                                        uint64_t available) {
        // Must come before the caches are initialized, because each renderer takes its starting
        // budget from the memory reported at that moment.
        platform::SetMemorySource(std::make_shared<FixedMemory>(physical, available));
        // Held by pointer, so the references the tests take to single renderers do not depend on
        // where the vector keeps its elements.
        std::vector<std::unique_ptr<BudgetRenderer>> renderers;
        for (size_t i = 0; i < count; ++i) {
            renderers.push_back(std::make_unique<BudgetRenderer>());
            renderers.back()->InitializeProcessingCaches(64 * kMiB);
            renderers.back()->LastActive(Clock::now());
        }
        return renderers;
    }
};

// Only the first renderer rebalances in each case, so its budget shows the divided share while the
// last one still shows the undivided budget. With one renderer both are the same object, and the
// two expectations agree at 24 entries.
TEST_F(SharedCacheBudgetTest, ActiveRenderersShareTheMachineBudgetWithFloors) {
    struct Case {
        const char* name;
        uint64_t physical;
        uint64_t available;
        size_t active;
        uint64_t entries;
        uint64_t bytes;
        uint64_t reference;
        uint64_t machineEntries;  // the whole machine budget, which the others keep
    };
    // Hand-computed from the floors: an entry floor of E/8 from 16 entries (else 1), a byte floor
    // of B/8 from 512 MiB (else min(B, 64 MiB)) and a reference floor of R/8 from 256 MiB.
    const Case cases[] = {
        {"128 GiB alone", 128 * kGiB, 64 * kGiB, 1, 24, 2 * kGiB, 512 * kMiB, 24},
        {"128 GiB by two", 128 * kGiB, 64 * kGiB, 2, 12, kGiB, 256 * kMiB, 24},
        {"128 GiB by ten", 128 * kGiB, 64 * kGiB, 10, 3, 256 * kMiB, 64 * kMiB, 24},
        {"128 GiB by sixteen", 128 * kGiB, 64 * kGiB, 16, 3, 256 * kMiB, 64 * kMiB, 24},
        {"8 GiB by two", 8 * kGiB, 4 * kGiB, 2, 1, 96 * kMiB, 0, 2},
        {"8 GiB by three", 8 * kGiB, 4 * kGiB, 3, 1, 64 * kMiB, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before this case creates its renderers, so instances alive elsewhere in the process
        // are allowed for in the expected live count.
        const uint64_t liveBefore = ProductionRenderer::SharedCacheBudgetInstanceCount();
        auto renderers = ActiveRenderers(c.active, c.physical, c.available);
        BudgetRenderer& first = *renderers.front();
        LogLines log;
        first.RebalanceSharedCacheBudget();

        const RuntimeMemoryBudget budget = first.analysisCache->Budget();
        EXPECT_EQ(budget.maxEntries, c.entries);
        EXPECT_EQ(budget.maxBytes, c.bytes);
        EXPECT_EQ(first.referenceMaxBytes, c.reference);
        // The result cache may be absent, as the reference budget is 0 in the 8 GiB cases, so its
        // limit is checked only when it exists.
        if (first.referenceResults) {
            EXPECT_EQ(first.referenceResults->GetStats().maxBytes, c.reference);
        }
        // Two sources are allowed per analysis entry, up to 12: a share of 3 entries gives 6,
        // while 12 and 24 entries both give 12.
        EXPECT_EQ(first.ReferenceSourceLimit(), std::min<uint64_t>(2 * c.entries, 12));

        const std::vector<std::string> lines = log.StartingWith("runtime cache share ");
        if (c.active == 1) {
            EXPECT_TRUE(lines.empty()) << "a renderer alone keeps its whole budget: nothing changed";
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "runtime cache share active_instances=" + std::to_string(c.active) +
                                    " live_instances=" + std::to_string(liveBefore + c.active) + " entry_limit=" +
                                    std::to_string(c.entries) + " byte_limit=" + std::to_string(c.bytes) +
                                    " reference_max_bytes=" + std::to_string(c.reference) + " idle_trimmed=0");
        }
        // Another renderer's rebalance does not recompute this one's share.
        EXPECT_EQ(renderers.back()->analysisCache->Budget().maxEntries, c.machineEntries);
    }
}

// Three renderers exist and count as active, yet each keeps the full machine budget, because the
// division happens on a rebalance and not when a renderer is initialized.
TEST_F(SharedCacheBudgetTest, RegistrationAloneDividesNothing) {
    auto renderers = ActiveRenderers(3, 128 * kGiB, 64 * kGiB);
    for (const auto& renderer : renderers) {
        EXPECT_EQ(renderer->analysisCache->Budget().maxEntries, 24u);
        EXPECT_EQ(renderer->analysisCache->Budget().maxBytes, 2 * kGiB);
        EXPECT_EQ(renderer->referenceMaxBytes, 512 * kMiB);
    }
}

TEST_F(SharedCacheBudgetTest, AnIdleRendererIsTrimmedToNothingOnceUntilItRendersAgain) {
    auto renderers = ActiveRenderers(3, 128 * kGiB, 64 * kGiB);
    BudgetRenderer& active = *renderers[0];
    BudgetRenderer& idle = *renderers[2];
    idle.InsertAnalysis(1.0);
    idle.InsertReferenceSource(1.0);
    ASSERT_EQ(idle.analysisCache->EntryCount(), 1u);
    ASSERT_EQ(idle.ReferenceSourceCount(), 1u);
    // With no render in flight, activity 31 seconds old counts as idle. The other two renderers
    // were stamped just now and stay active.
    idle.LastActive(Clock::now() - std::chrono::seconds(31));

    LogLines first;
    // The call is made on another renderer, yet it also empties the idle one's caches and sets its
    // limits to zero: trimming reaches across instances, whereas an active renderer's share
    // changes only by its own rebalance.
    active.RebalanceSharedCacheBudget();
    EXPECT_EQ(active.analysisCache->Budget().maxEntries, 12u) << "two renderers are active";
    EXPECT_EQ(idle.analysisCache->Budget().maxEntries, 0u);
    EXPECT_EQ(idle.analysisCache->Budget().maxBytes, 0u);
    EXPECT_EQ(idle.analysisCache->EntryCount(), 0u);
    EXPECT_EQ(idle.ReferenceSourceCount(), 0u);
    EXPECT_EQ(idle.referenceMaxBytes, 0u);
    EXPECT_EQ(idle.referenceResults->GetStats().maxBytes, 0u);
    EXPECT_TRUE(idle.idleTrimmed.load());
    const std::vector<std::string> shares = first.StartingWith("runtime cache share ");
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_NE(shares[0].find(" active_instances=2 "), std::string::npos) << shares[0];
    EXPECT_NE(shares[0].find(" idle_trimmed=1"), std::string::npos) << shares[0];
    ASSERT_EQ(first.StartingWith("runtime cache accounting cause=share ").size(), 1u) << "the idle entry was evicted";

    // Nothing changed since: no line, and the idle renderer is not counted again.
    LogLines second;
    // This renderer still holds the undivided 24 entries, so its first rebalance lowers it to 12
    // and logs one line. The active renderer already has 12 and logs nothing.
    renderers[1]->RebalanceSharedCacheBudget();
    active.RebalanceSharedCacheBudget();
    const std::vector<std::string> again = second.StartingWith("runtime cache share ");
    ASSERT_EQ(again.size(), 1u) << "only the second renderer's first rebalance changes its own share";
    EXPECT_NE(again[0].find(" idle_trimmed=0"), std::string::npos) << again[0];

    // Rendering again rebalances at once and restores a share.
    idle.NoteRenderActivity();
    EXPECT_FALSE(idle.idleTrimmed.load());
    EXPECT_EQ(idle.analysisCache->Budget().maxEntries, 8u) << "three active renderers: 24 / 3";
}

TEST_F(SharedCacheBudgetTest, ARenderInFlightCountsAsActiveHoweverOldItsActivity) {
    auto renderers = ActiveRenderers(2, 128 * kGiB, 64 * kGiB);
    renderers[1]->LastActive(Clock::now() - std::chrono::seconds(120));
    // The in-flight count alone has to keep this renderer active, since its last activity is two
    // minutes old. Were it taken for idle, the other would keep all 24 entries instead of 12.
    renderers[1]->rendersInFlight.store(1);
    renderers[0]->RebalanceSharedCacheBudget();
    EXPECT_EQ(renderers[0]->analysisCache->Budget().maxEntries, 12u);
    EXPECT_FALSE(renderers[1]->idleTrimmed.load());
    // No real render ran to lower the count, so it is put back by hand before the renderers are
    // destroyed.
    renderers[1]->rendersInFlight.store(0);
}

}  // namespace
}  // namespace velmora::native
