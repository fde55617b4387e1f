// How a render attempt takes a frame's localization out of the shared temporal cache: a hit, a
// reservation of its own, or another render's publication after waiting, and the three ways the
// wait ends without a value.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "RenderAttemptTestSupport.h"
#include "render/stages/AttemptStateInternal.h"
#include "tests/common/Eventually.h"

namespace velmora::native {
namespace {

using test_support::Eventually;
using testing::LogLines;
using testing::TestRenderer;

// The using-declaration makes the cache member public here, so a test can play the other render
// itself: reserve, publish, abandon or invalidate a key in the very cache the attempt asks.
class TemporalRenderer : public TestRenderer {
public:
    using ProductionRenderer::temporalCache;
};

// An attempt on a renderer with caches, as far as the acquisition needs one.
class TemporalAnalysisAcquisitionTest : public ::testing::Test {
public:
    TemporalAnalysisAcquisitionTest()
        : telemetry_(RenderHotPathWorkload{}, std::chrono::steady_clock::now()),
          attempt_(renderer_, exchange_, arguments_, telemetry_, nullptr, 0, memory_) {
        // Has to come before the epoch is read below, which goes through the analysis cache
        // pointer. The argument 8u << 20 is 8,388,608.
        renderer_.InitializeProcessingCaches(8u << 20);
        attempt_.hostConversion = &conversions_;
        // Ties the attempt to the analysis cache as it stands now. Once that cache moves on, a
        // wait ends as cancelled even if the temporal key is still current.
        attempt_.runtimeCacheGeneration = renderer_.analysisCache->Epoch();
    }

    // True once the attempt sleeps in the wait for another render's publication: what the caller
    // does next happens while the attempt waits.
    bool AttemptWaits() const {
        // Exactly one sleeper is expected because the fixture has a single attempt.
        return Eventually([this] { return renderer_.temporalCache->SleepingWaiters() == 1; });
    }

    // The generation is read at the call, so a key built before an Invalidate() is stale
    // afterwards and has to be built again.
    ProductionRenderer::TemporalKey KeyAt(double time) const {
        ProductionRenderer::TemporalKey key;
        key.generation = renderer_.temporalCache->CurrentGeneration();
        key.time = time;
        return key;
    }

    TemporalRenderer renderer_;
    RenderExchange exchange_;
    ProductionRenderArguments arguments_;
    RenderHotPathTelemetry telemetry_;
    HostConversionDiagnostics conversions_;
    RenderMemoryReport memory_{nullptr, nullptr};
    // Declared last: members are constructed in declaration order, and the constructor passes this
    // one the renderer, exchange, arguments, telemetry and memory report above.
    ProductionRenderer::Attempt attempt_;
};

TEST_F(TemporalAnalysisAcquisitionTest, AMissReservesAndAHitTakesThePublishedValue) {
    LogLines log;
    std::shared_ptr<const ProductionRenderer::TemporalValue> value;
    bool reserved = false;
    const ProductionRenderer::TemporalKey key = KeyAt(3.0);
    ASSERT_TRUE(attempt_.AcquireTemporalAnalysis(key, 3.0, value, reserved).ok());
    EXPECT_TRUE(reserved);
    EXPECT_EQ(value, nullptr);
    auto published = std::make_shared<ProductionRenderer::TemporalValue>();
    // Settles the reservation the first call took. Without it the second call would find the key
    // still in flight and wait, with no other thread to end the wait.
    renderer_.temporalCache->Publish(key.generation, key, published);

    ASSERT_TRUE(attempt_.AcquireTemporalAnalysis(key, 3.0, value, reserved).ok());
    EXPECT_FALSE(reserved);
    EXPECT_EQ(value, published);
    // The counters run over both calls: the first adds the one miss, the second only the hit.
    EXPECT_EQ(conversions_.temporalCacheMisses, 1u);
    EXPECT_EQ(conversions_.temporalCacheHits, 1u);
    EXPECT_EQ(log.StartingWith("temporal analysis cache miss time=3.000000").size(), 1u);
    EXPECT_EQ(log.StartingWith("temporal analysis cache hit time=3.000000").size(), 1u);

    // The key keeps its old generation, so the next call is refused outright, with a message of
    // its own that differs from a cancelled wait's.
    renderer_.temporalCache->Invalidate();
    const Status stale = attempt_.AcquireTemporalAnalysis(key, 3.0, value, reserved);
    EXPECT_EQ(stale.code, StatusCode::Cancelled);
    EXPECT_EQ(stale.message, "Temporal analysis generation is stale.");
}

TEST_F(TemporalAnalysisAcquisitionTest, AWaiterReceivesTheHoldersPublication) {
    LogLines log;
    const ProductionRenderer::TemporalKey key = KeyAt(5.0);
    ProductionRenderer::TemporalCache::ValuePointer none;
    // Reserved directly in the cache, not through the attempt, so the attempt meets a key that
    // someone else holds.
    ASSERT_EQ(renderer_.temporalCache->TryLookupOrReserve(key.generation, key, none), ReservationOutcome::Reserved);
    auto published = std::make_shared<ProductionRenderer::TemporalValue>();
    std::thread holder([&] {
        // Publishing before the attempt sleeps could give it a plain hit and leave the wait count
        // at 0. An EXPECT lets the thread go on to publish even when the check fails, which
        // releases the waiter.
        EXPECT_TRUE(AttemptWaits());
        renderer_.temporalCache->Publish(key.generation, key, published);
    });
    std::shared_ptr<const ProductionRenderer::TemporalValue> value;
    // Starts true so that the check below proves the call cleared it.
    bool reserved = true;
    const Status status = attempt_.AcquireTemporalAnalysis(key, 5.0, value, reserved);
    // Joined before the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable calls std::terminate.
    holder.join();
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_FALSE(reserved);
    EXPECT_EQ(value, published);
    EXPECT_EQ(conversions_.temporalCacheWaits, 1u);
    // A value received after waiting counts as a wait and as a hit.
    EXPECT_EQ(conversions_.temporalCacheHits, 1u);
    EXPECT_EQ(log.StartingWith("temporal analysis cache hit-after-wait time=5.000000").size(), 1u);
}

TEST_F(TemporalAnalysisAcquisitionTest, AnAbandonedFlightIsTakenOverAndObsoleteWaitsEndWithStatusOne) {
    struct Case {
        const char* name;
        const char* message;  // empty: the waiter takes the reservation over
        // A plain function pointer takes only lambdas without captures, so the fixture comes in as
        // an argument. Its members are public because a derived test may not reach protected ones
        // through a reference to the base.
        void (*whileWaiting)(TemporalAnalysisAcquisitionTest&, const ProductionRenderer::TemporalKey&);
    };
    const Case cases[] = {
        {"the holder abandons", "",
         [](TemporalAnalysisAcquisitionTest& t, const ProductionRenderer::TemporalKey& key) {
             t.renderer_.temporalCache->Abandon(key);
         }},
        {"the cache is invalidated", "Temporal analysis wait was cancelled.",
         [](TemporalAnalysisAcquisitionTest& t, const ProductionRenderer::TemporalKey&) {
             t.renderer_.temporalCache->Invalidate();
         }},
        {"the analysis cache moves on", "Temporal analysis wait was cancelled.",
         [](TemporalAnalysisAcquisitionTest& t, const ProductionRenderer::TemporalKey&) {
             t.renderer_.analysisCache->InvalidateAnd({});  // the temporal cache itself stays current
         }},
        // Last: the exchange stays cancelled.
        {"the exchange is cancelled", "Temporal analysis wait was cancelled.",
         [](TemporalAnalysisAcquisitionTest& t, const ProductionRenderer::TemporalKey&) { t.exchange_.Cancel(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalAnalysisAcquisitionTest& t = *this;
        // The case that moves the analysis cache on leaves the attempt with an old epoch. Read
        // afresh, it lets the following case end for its own reason only.
        t.attempt_.runtimeCacheGeneration = t.renderer_.analysisCache->Epoch();
        const ProductionRenderer::TemporalKey key = t.KeyAt(7.0);
        ProductionRenderer::TemporalCache::ValuePointer none;
        ASSERT_EQ(t.renderer_.temporalCache->TryLookupOrReserve(key.generation, key, none),
                  ReservationOutcome::Reserved);
        std::thread other([&] {
            EXPECT_TRUE(t.AttemptWaits());
            c.whileWaiting(t, key);
        });
        std::shared_ptr<const ProductionRenderer::TemporalValue> value;
        bool reserved = false;
        const Status status = t.attempt_.AcquireTemporalAnalysis(key, 7.0, value, reserved);
        other.join();
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(status.ok()) << status.message;
            EXPECT_TRUE(reserved) << "the waiter becomes the holder";
        } else {
            EXPECT_EQ(status.code, StatusCode::Cancelled);
            EXPECT_EQ(status.message, c.message);
            EXPECT_FALSE(reserved);
        }
        EXPECT_EQ(value, nullptr);
        // Each case uses time 7.0. After the takeover the attempt holds the reservation and the
        // generation has not changed, so without this the next case's TryLookupOrReserve would not
        // return Reserved.
        t.renderer_.temporalCache->Abandon(key);  // whichever reservation is left
    }
}

}  // namespace
}  // namespace velmora::native
