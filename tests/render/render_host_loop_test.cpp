// A worker job and a host loop talking through the exchange, the way the render action drives a
// render: the host thread answers data requests (first with wrong answers, which must be refused),
// drains notices and released images, and the job waits its turn on a runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "render/RenderExchange.h"
#include "render/RenderWorkerPool.h"
#include "tests/common/Eventually.h"

namespace velmora::native {
namespace {

using test_support::Eventually;

using std::chrono::milliseconds;

// Reads the attributes of the running thread, so it has to be called from inside the job. A failed
// query gives 0, which the stack size expectation rejects.
std::size_t CurrentThreadStackBytes() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

// Written on the worker thread and read by the test after Wait(). Each default differs from the
// value expected later, so a step the job never reached shows up as a failure.
struct JobObservations {
    float sourceFirstPixel = 0.0f;
    bool outputIsOutput = false;
    double smile = 0.0;
    bool leaseHeld = false;
    std::size_t stackBytes = 0;
};

TEST(RenderHostLoopTest, HostThreadServesAWorkerJob) {
    RenderWorkerPool pool;
    RenderExchange exchange;
    FairRuntimeSemaphore semaphore;
    std::mutex runtimeMutex;
    ASSERT_TRUE(semaphore.TryAcquire());  // another render owns the runtime at first

    std::vector<float> sourcePixels(4 * 4 * 2, 0.5f);
    std::vector<float> outputPixels(4 * 4 * 2, 0.0f);
    sourcePixels[0] = 0.75f;

    JobObservations seen;
    const auto job = [&] {
        seen.stackBytes = CurrentThreadStackBytes();
        exchange.Notice({kRenderNoticeProgressStart, "velmora.loading", "Loading Velmora", 0.0});
        {
            // Each of these calls waits for the host loop's reply, so the requests arrive one at a
            // time: source image, output image, then settings.
            std::unique_ptr<RenderImage> source = exchange.Image(RenderRequestKind::SourceImage, 10.0);
            std::unique_ptr<RenderImage> output = exchange.Image(RenderRequestKind::OutputImage, 10.0);
            seen.sourceFirstPixel = *source->getPixelAddress(0, 0);
            seen.outputIsOutput = output->isOutput;
            const RenderSettings settings = exchange.Settings(10.0);
            seen.smile = settings.Number("smile");
            // Has to come before the runtime lock. The host gives up its permit on seeing this
            // notice, so with the two swapped the job would wait for a permit nobody releases.
            exchange.Notice({kRenderNoticeProgressUpdate, "velmora.loading", "", 0.5});
            // Declared after the images, so it is destroyed before them: the runtime is free again
            // by the time the images go back.
            RuntimeLease lease = exchange.AcquireRuntimeLock(semaphore, runtimeMutex);
            seen.leaseHeld = lease.Held();
            *output->getPixelAddress(0, 0) = *source->getPixelAddress(0, 0);
        }  // both host images go back to the host thread here
        exchange.Notice({kRenderNoticeProgressEnd, "velmora.loading", "", 0.0});
        exchange.Notice({kRenderNoticeDeferredMessage, "velmora.render", "Rendered with a stand-in model.", 0.0});
        exchange.SetObservedApproval(1);
        // Ends the host loop, so every notice and the approval are posted first.
        exchange.Finish(Status());
    };
    auto completion = pool.Submit(job);
    ASSERT_TRUE(completion.has_value());

    std::map<uint64_t, std::vector<float>*> heldHostImages;
    std::vector<uint64_t> releasedHandles;
    std::vector<RenderNotice> projected;
    int refusedReplies = 0;
    bool runtimeHandedOver = false;
    const auto drain = [&] {
        for (uint64_t handle : exchange.TakeReleasedImages()) {
            // erase returns 1 just for a handle still on loan, so an unknown or repeated release
            // is not recorded.
            if (heldHostImages.erase(handle) == 1) releasedHandles.push_back(handle);
        }
        for (RenderNotice& notice : exchange.TakeNotices()) {
            // The job waits on the runtime only after its progress update.
            if (notice.kind == kRenderNoticeProgressUpdate && !runtimeHandedOver) {
                // Limits the test to one Release() for its one TryAcquire(), which the final count
                // of free permits relies on.
                runtimeHandedOver = true;
                semaphore.Release();
            }
            projected.push_back(std::move(notice));
        }
    };
    while (!exchange.Finished()) {
        drain();
        // The short timeout keeps the loop draining when no request is pending. While the job
        // waits for the runtime it asks for nothing, and the next drain is what frees the permit.
        const std::optional<RenderDataRequest> request = exchange.WaitRequest(milliseconds(8));
        if (!request) continue;

        // Wrong sequence, kind and time first: each is refused and the request stays pending.
        RenderDataRequest wrong = *request;
        wrong.sequence += 1;
        refusedReplies += exchange.Reply(wrong, RenderDataResponse{}) ? 0 : 1;
        wrong = *request;
        // Picks a kind that differs from the real one in every case: Settings becomes SourceImage,
        // and either image kind becomes Settings.
        wrong.kind =
            request->kind == RenderRequestKind::Settings ? RenderRequestKind::SourceImage : RenderRequestKind::Settings;
        refusedReplies += exchange.Reply(wrong, RenderDataResponse{}) ? 0 : 1;
        wrong = *request;
        // At time 10.0 a double still resolves a step of 1e-9, so a reply this close must be
        // refused too.
        wrong.time += 1e-9;
        refusedReplies += exchange.Reply(wrong, RenderDataResponse{}) ? 0 : 1;

        RenderDataResponse response;
        if (request->kind == RenderRequestKind::Settings) {
            response.settings.emplace();
            response.settings->values["smile"] = 0.4;
        } else {
            std::vector<float>& pixels = request->kind == RenderRequestKind::SourceImage ? sourcePixels : outputPixels;
            auto image = std::make_unique<RenderImage>();
            // Points into the test's own vector without copying, so the job's write lands directly
            // in outputPixels.
            image->pixels = pixels.data();
            // Four pixels of four floats make a 64-byte row; with the two rows of the bounds that
            // is the 32 floats each vector holds.
            image->rowBytes = 4 * 4 * sizeof(float);
            image->bounds = {0, 0, 4, 2};
            image->regionOfDefinition = image->bounds;
            image->components = 4;
            // The request's sequence doubles as the handle, which lets drain match a released
            // image to its entry in heldHostImages.
            image->hostHandle = request->sequence;
            heldHostImages[request->sequence] = &pixels;
            response.image = std::move(image);
        }
        EXPECT_TRUE(exchange.Reply(*request, std::move(response)));
    }
    // Finished() can turn true before the job's function has returned, so the test waits here
    // before it reads what the job saw.
    EXPECT_TRUE((*completion)->Wait());
    // Collects notices and images posted after the loop's last drain but before Finish().
    drain();

    // Three requests, each tried with three wrong replies.
    EXPECT_EQ(refusedReplies, 9);
    EXPECT_EQ(seen.stackBytes, 8388608u);
    EXPECT_EQ(seen.sourceFirstPixel, 0.75f);
    EXPECT_TRUE(seen.outputIsOutput);
    EXPECT_EQ(seen.smile, 0.4);
    EXPECT_TRUE(seen.leaseHeld);
    EXPECT_EQ(outputPixels[0], 0.75f);
    EXPECT_TRUE(heldHostImages.empty()) << "every host image went back to the host thread";
    // The job's locals are destroyed in reverse order, so the output image can come back first;
    // the check is on which handles returned, not their order.
    std::sort(releasedHandles.begin(), releasedHandles.end());
    EXPECT_EQ(releasedHandles, (std::vector<uint64_t>{1, 2}));

    ASSERT_EQ(projected.size(), 4u);
    EXPECT_EQ(projected[0].kind, kRenderNoticeProgressStart);
    EXPECT_EQ(projected[0].text, "Loading Velmora");
    EXPECT_EQ(projected[1].value, 0.5);
    EXPECT_EQ(projected[2].kind, kRenderNoticeProgressEnd);
    EXPECT_EQ(projected[3].kind, kRenderNoticeDeferredMessage);
    EXPECT_TRUE(exchange.Result().ok());
    EXPECT_EQ(exchange.ObservedApproval(), 1);
    EXPECT_EQ(semaphore.FreePermits(), 1u);
}

// The host aborts while the job waits for data and for the runtime: every wait ends, and the job
// finishes with its own cancelled status.
TEST(RenderHostLoopTest, CancellationUnblocksEveryWait) {
    RenderWorkerPool pool;
    FairRuntimeSemaphore semaphore;
    std::mutex runtimeMutex;
    // Held through all three scenarios, so the job in scenario 1 can do nothing but queue.
    ASSERT_TRUE(semaphore.TryAcquire());

    for (int scenario = 0; scenario < 3; ++scenario) {
        RenderExchange exchange;
        std::string failure;
        auto completion = pool.Submit([&] {
            try {
                if (scenario == 0) exchange.Image(RenderRequestKind::SourceImage, 1.0);
                if (scenario == 1 && !exchange.AcquireRuntimeLock(semaphore, runtimeMutex).Held()) {
                    throw RenderAcquisitionError("Render cancelled while awaiting model admission.");
                }
                if (scenario == 2) {
                    std::lock_guard<std::mutex> busy(runtimeMutex);  // held by "someone else"
                    // A second thread is needed because a std::mutex must not be locked again by
                    // the thread that owns it. This job keeps the mutex until after the join, so
                    // the other thread can leave its wait only through cancellation.
                    std::thread other([&] {
                        if (!exchange.AcquireRuntimeLock(runtimeMutex).owns_lock()) failure = "plain lock cancelled";
                    });
                    const bool cancelled = Eventually([&] { return exchange.Cancelled(); });
                    other.join();
                    // Finish() comes before the assertion, which returns from the lambda on
                    // failure and would otherwise leave the host loop waiting for Finished().
                    exchange.Finish(Status(StatusCode::Cancelled, failure));
                    ASSERT_TRUE(cancelled);
                    return;
                }
            } catch (const RenderAcquisitionError& error) {
                failure = error.what();
            }
            exchange.Finish(Status(StatusCode::Cancelled, failure));
        });
        // Wait until the job is blocked, then abort as the host would; the job is ended before a
        // wait that gave up stops the test.
        bool blocked = true;
        if (scenario == 0) {
            // A request that arrives proves the job is inside Image(); it is left unanswered so
            // that cancellation has to end the wait.
            while (!exchange.WaitRequest(milliseconds(8))) {
            }
        } else if (scenario == 1) {
            blocked = Eventually([&] { return semaphore.QueuedTickets() != 0; });
        }
        exchange.Cancel();
        while (!exchange.Finished()) exchange.WaitRequest(milliseconds(8));
        // The job refers to this iteration's exchange and failure, so it has to end before they go
        // out of scope.
        EXPECT_TRUE((*completion)->Wait());
        ASSERT_TRUE(blocked) << "the job waited for the runtime";
        const char* expected[] = {"Render acquisition was cancelled.",
                                  "Render cancelled while awaiting model admission.", "plain lock cancelled"};
        EXPECT_EQ(exchange.Result().message, expected[scenario]) << scenario;
    }
    // The cancelled wait of scenario 1 must have taken its ticket out of the queue.
    EXPECT_EQ(semaphore.QueuedTickets(), 0u);
    EXPECT_EQ(semaphore.FreePermits(), 0u) << "the test still holds its permit";
    semaphore.Release();
}

}  // namespace
}  // namespace velmora::native
