/*
 * Checks how the renderer sizes its caches from the machine's memory, counts itself in the shared
 * budget, ties rights approval to a source generation, and renders while it is not approved.
 * Memory figures come from a fake source that has to be installed before the caches are
 * initialised, since the budgets are derived there. The render tests play the host: Execute runs
 * on a worker thread and asks for settings and images through a RenderExchange, while the test
 * thread answers, lends pixel buffers and collects the handles given back. Those buffers belong to
 * the test and are written in place, so the assertions read the result directly from them.
 */
#include "render/ProductionRenderer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/SystemMemory.h"

namespace velmora::native {
namespace {

// Opens the renderer's members to the test.
class TestRenderer : public ProductionRenderer {
public:
    using ProductionRenderer::decodedResults;
    using ProductionRenderer::frameLocalReferences;
    using ProductionRenderer::referenceResults;
    using ProductionRenderer::referenceSources;
    using ProductionRenderer::rightsAdmission;
    using ProductionRenderer::rightsEpoch;
    using ProductionRenderer::runtimeBudget;
};

// Reports the same two figures on each call, which makes the derived budgets independent of the
// machine that runs the tests. The available amount is passed on as the remaining process limit,
// marked as reported even when it is 0.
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

class ProductionRendererTest : public ::testing::Test {
protected:
    // The memory source is global to the process. Taking the fake out here also covers a test that
    // stopped at a failed assertion, so it does not leak into the next one.
    void TearDown() override { platform::SetMemorySource(nullptr); }
};

constexpr uint64_t kGiB = 1073741824ull;
constexpr uint64_t kMiB = 1048576ull;

// Rows two and three have the same 8 GiB available, yet 32 GiB of physical memory doubles the
// runtime budget of 16 GiB and adds a reference cache. Both figures therefore have to be part of
// the table.
TEST_F(ProductionRendererTest, CachesFollowTheMachine) {
    struct Case {
        uint64_t physical;
        uint64_t available;
        RuntimeMemoryBudget budget;
        // 0 means that no reference cache is created at all, not that one exists with an empty
        // budget.
        uint64_t reference;
    };
    const Case cases[] = {
        {0, 0, {2, 192 * kMiB}, 0},
        {16 * kGiB, 8 * kGiB, {3, 384 * kMiB}, 0},
        {32 * kGiB, 8 * kGiB, {6, 768 * kMiB}, 256 * kMiB},
        {64 * kGiB, 16 * kGiB, {8, 2 * kGiB}, 512 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.physical);
        // Must come before InitializeProcessingCaches, which reads the memory figures; a source
        // set later would leave the budgets of the previous row or of the real machine.
        platform::SetMemorySource(std::make_shared<FixedMemory>(c.physical, c.available));
        TestRenderer renderer;
        EXPECT_FALSE(renderer.ReadCacheGenerations().initialized);
        renderer.InitializeProcessingCaches(64 * kMiB);
        EXPECT_TRUE(renderer.ReadCacheGenerations().initialized);
        EXPECT_EQ(renderer.runtimeBudget.maxEntries, c.budget.maxEntries);
        EXPECT_EQ(renderer.runtimeBudget.maxBytes, c.budget.maxBytes);
        EXPECT_EQ(renderer.referenceResults != nullptr, c.reference != 0);
        if (renderer.referenceResults) {
            EXPECT_EQ(renderer.referenceResults->GetStats().maxBytes, c.reference);
        }
        // The decoded budget is the argument passed above and the frame-local one is 96 MiB in
        // each row; neither follows the machine.
        EXPECT_EQ(renderer.decodedResults->GetStats().maxBytes, 64 * kMiB);
        EXPECT_EQ(renderer.frameLocalReferences->GetStats().maxBytes, 96 * kMiB);
    }
}

TEST_F(ProductionRendererTest, DecodedBudgetOfZeroTurnsTheReferencesOff) {
    // The large machine is needed because the test dereferences referenceResults, which stays null
    // on small ones.
    platform::SetMemorySource(std::make_shared<FixedMemory>(64 * kGiB, 16 * kGiB));
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(128 * kMiB);
    // Zero reaches past the decoded cache: the reference caches drop to 0 bytes and the sources
    // are disabled, but the objects stay, so a later budget can bring them back.
    renderer.SetDecodedResultBudget(0);
    EXPECT_EQ(renderer.decodedResults->GetStats().maxBytes, 0u);
    EXPECT_EQ(renderer.referenceResults->GetStats().maxBytes, 0u);
    EXPECT_EQ(renderer.frameLocalReferences->GetStats().maxBytes, 0u);
    EXPECT_FALSE(renderer.referenceSources->enabled);

    renderer.SetDecodedResultBudget(256 * kMiB);
    EXPECT_EQ(renderer.decodedResults->GetStats().maxBytes, 256 * kMiB);
    // The reference budget returns to the 512 MiB derived from the machine, not to the 256 MiB
    // passed in.
    EXPECT_EQ(renderer.referenceResults->GetStats().maxBytes, 512 * kMiB);
    EXPECT_TRUE(renderer.referenceSources->enabled);
    // 96 MiB per render with one render as the minimum: 0 and 1 both give 96, 2 gives 192, and 3
    // would give 288 but is held at 256.
    const std::pair<int32_t, uint64_t> sizes[] = {{0, 96 * kMiB}, {1, 96 * kMiB}, {2, 192 * kMiB}, {3, 256 * kMiB}};
    for (const auto& [renders, bytes] : sizes) {
        renderer.ResizeFrameLocalReferences(renders);
        EXPECT_EQ(renderer.frameLocalReferences->GetStats().maxBytes, bytes) << renders;
    }
}

TEST_F(ProductionRendererTest, RendererRegistersWithTheSharedBudget) {
    // The count is shared by the process, so the test compares against its starting value instead
    // of assuming 0.
    const uint64_t before = ProductionRenderer::SharedCacheBudgetInstanceCount();
    {
        TestRenderer first;
        TestRenderer second;
        EXPECT_EQ(ProductionRenderer::SharedCacheBudgetInstanceCount(), before) << "only initialised renderers count";
        // Initialising registers the renderer even with a decoded budget of 0; the end of this
        // scope destroys both and takes them out again.
        first.InitializeProcessingCaches(0);
        second.InitializeProcessingCaches(0);
        EXPECT_EQ(ProductionRenderer::SharedCacheBudgetInstanceCount(), before + 2);
    }
    EXPECT_EQ(ProductionRenderer::SharedCacheBudgetInstanceCount(), before);
}

// Approval needs both an approved snapshot and a source generation equal to the current epoch. A
// new renderer starts at epoch 0 with no approval.
TEST_F(ProductionRendererTest, RightsApprovalBelongsToTheCurrentEpoch) {
    TestRenderer renderer;
    EXPECT_FALSE(renderer.RightsApproved());
    auto snapshot = std::make_shared<rights::RightsAdmissionSnapshot>();
    snapshot->approved = true;
    snapshot->source_generation = 0;
    rights::ExchangeRightsAdmission(renderer.rightsAdmission, snapshot);
    EXPECT_TRUE(renderer.RightsApproved());
    // Only the epoch moves, to 1. The stored snapshot still says approved for generation 0, so
    // approval lapses without a new exchange.
    renderer.rightsEpoch.fetch_add(1);
    EXPECT_FALSE(renderer.RightsApproved()) << "a snapshot of an earlier source generation does not count";
}

// ---- The render -----------------------------------------------------------------------------------

struct HostImage {
    // Owns the samples. Lend passes out a raw pointer to them, so the vector must neither be
    // resized nor destroyed while a render is running.
    std::vector<float> pixels;
    PixelBounds bounds;
    int32_t components = 4;
};

// Fills the image with a ramp in steps of 0.001, so that a sample copied to the wrong place shows.
// A 6 x 4 RGBA image has 96 samples: base 0.1 runs to 0.195 and base 9.0 to 9.095, and the two
// ranges never meet.
HostImage MakeImage(PixelBounds bounds, int32_t components, float base) {
    HostImage image;
    image.bounds = bounds;
    image.components = components;
    // x2 and y2 are exclusive and must not lie below x1 and y1; a negative extent would wrap to a
    // huge unsigned count.
    const size_t count = static_cast<size_t>(bounds.x2 - bounds.x1) * (bounds.y2 - bounds.y1) * components;
    image.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) image.pixels[i] = base + static_cast<float>(i) / 1000.0f;
    return image;
}

// Wraps the image without copying it, so what the renderer writes lands in the HostImage. The
// handle is what comes back through TakeReleasedImages.
std::unique_ptr<RenderImage> Lend(HostImage& image, uint64_t handle) {
    auto lent = std::make_unique<RenderImage>();
    lent->pixels = image.pixels.data();
    // Rows are packed without padding, 4 bytes per float: 6 pixels x 4 components x 4 = 96 bytes.
    lent->rowBytes = static_cast<int64_t>(image.bounds.x2 - image.bounds.x1) * image.components * 4;
    lent->bounds = image.bounds;
    lent->regionOfDefinition = image.bounds;
    lent->components = image.components;
    lent->hostHandle = handle;
    return lent;
}

struct RenderOutcome {
    Status status;
    int32_t observed = -1;
    std::vector<uint64_t> released;
};

// Runs Execute on a worker thread while this thread serves it, as the host render action does.
RenderOutcome Render(ProductionRenderer& renderer, HostImage* source, HostImage* output, RenderRect window) {
    RenderExchange exchange;
    ProductionRenderArguments arguments;
    arguments.time = 3.0;
    arguments.renderWindow = window;
    // The worker holds references to locals of this function, which is why it must be joined
    // before the function returns.
    std::thread worker([&] { renderer.Execute(exchange, arguments); });
    RenderOutcome outcome;
    while (!exchange.Finished()) {
        for (uint64_t handle : exchange.TakeReleasedImages()) outcome.released.push_back(handle);
        // The wait is limited so that the loop gets back to checking Finished and collecting
        // handles; the worker may finish without another request.
        std::optional<RenderDataRequest> request = exchange.WaitRequest(std::chrono::milliseconds(8));
        if (!request) continue;
        EXPECT_EQ(request->time, 3.0);
        RenderDataResponse response;
        HostImage* image = request->kind == RenderRequestKind::SourceImage ? source : output;
        if (request->kind == RenderRequestKind::Settings) {
            response.error = "no settings in this test";
        } else if (image != nullptr) {
            // The request's sequence number serves as the handle, so images lent for different
            // requests can be told apart. For a missing image the reply stays empty, with neither
            // image nor error.
            response.image = Lend(*image, request->sequence);
        }
        exchange.Reply(*request, std::move(response));
    }
    worker.join();
    // Collects handles released after the loop last looked; without this second pass the count
    // could come out short depending on thread timing.
    for (uint64_t handle : exchange.TakeReleasedImages()) outcome.released.push_back(handle);
    outcome.status = exchange.Result();
    outcome.observed = exchange.ObservedApproval();
    return outcome;
}

TEST_F(ProductionRendererTest, UncertifiedRenderCopiesTheSourceInsideTheWindowAndIsNotApproved) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(0);
    // An admission that is not approved, and an approved one of an older source generation, both
    // leave the frame as the source.
    auto declined = std::make_shared<rights::RightsAdmissionSnapshot>();
    declined->approved = false;
    auto stale = std::make_shared<rights::RightsAdmissionSnapshot>();
    stale->approved = true;
    // The renderer's epoch is 0, so generation 7 does not match it and the approved flag has no
    // effect.
    stale->source_generation = 7;
    for (const auto& snapshot : {declined, stale}) {
        rights::ExchangeRightsAdmission(renderer.rightsAdmission, snapshot);
        // Fresh images for each snapshot, because the render overwrites part of the output.
        HostImage source = MakeImage({0, 0, 6, 4}, 4, 0.1f);
        HostImage output = MakeImage({0, 0, 6, 4}, 4, 9.0f);
        const HostImage untouched = output;
        // The window's far edges are exclusive: x 1 to 4 and y 1 to 2, so 8 of the 24 pixels are
        // copied. The rest must keep the output's own values.
        const RenderOutcome outcome = Render(renderer, &source, &output, {1, 1, 5, 3});
        ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
        EXPECT_EQ(outcome.observed, 0);
        EXPECT_EQ(outcome.released.size(), 2u) << "both host images are handed back";
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) {
                const bool inside = x >= 1 && x < 5 && y >= 1 && y < 3;
                for (int c = 0; c < 4; ++c) {
                    // Row-major with interleaved components: pixel (1,1) starts at sample (1 x 6 +
                    // 1) x 4 = 28. The comparison is exact because a copy must not change any bit
                    // of the value.
                    const size_t i = (static_cast<size_t>(y) * 6 + x) * 4 + c;
                    EXPECT_EQ(output.pixels[i], inside ? source.pixels[i] : untouched.pixels[i]) << x << "," << y;
                }
            }
        }
    }
}

TEST_F(ProductionRendererTest, UncertifiedRenderRefusesImagesItCannotCopy) {
    struct Case {
        const char* name;
        int32_t sourceComponents;
        bool withOutput;
    };
    const Case cases[] = {
        {"an RGB source for an RGBA output", 3, true},
        {"no output image", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No admission is ever stored and no caches are initialised, which already puts this
        // renderer on the copying path.
        TestRenderer renderer;
        HostImage source = MakeImage({0, 0, 2, 2}, c.sourceComponents, 0.3f);
        HostImage output = MakeImage({0, 0, 2, 2}, 4, 5.0f);
        const HostImage untouched = output;
        const RenderOutcome outcome = Render(renderer, &source, c.withOutput ? &output : nullptr, {0, 0, 2, 2});
        EXPECT_EQ(outcome.status.code, StatusCode::InferenceFailed);
        EXPECT_EQ(outcome.status.message, "The host did not provide compatible float source and output images.");
        // A refusal has to come before the first write, so the output still equals the copy taken
        // above.
        EXPECT_EQ(output.pixels, untouched.pixels);
    }
}

TEST_F(ProductionRendererTest, CancelledRenderStillFinishesOnce) {
    TestRenderer renderer;
    RenderExchange exchange;
    exchange.Cancel();
    // Runs on the test thread with nobody answering requests. Execute has to notice the earlier
    // cancellation and record a result by itself; waiting for a reply would hang the test.
    renderer.Execute(exchange, ProductionRenderArguments{});
    EXPECT_EQ(exchange.Result().code, StatusCode::InferenceFailed);
    EXPECT_EQ(exchange.Result().message, "Render acquisition was cancelled.");
}

}  // namespace
}  // namespace velmora::native
