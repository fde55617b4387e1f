/*
 * Exercises the handoff between a render worker, which blocks in Request, Image or Settings, and
 * the host side, which picks the request up with WaitRequest and answers it with Reply. Most
 * exchange tests play the host on the test thread and run the worker in a std::thread, using
 * AwaitRequest to know that the worker is blocked before they act. Notices, released image handles
 * and the final status travel the other way and are drained by the host. The later tests cover
 * pixel addressing, sampled control lookup, and the runtime locks, where an exchange's Cancel must
 * end a wait without losing a permit or leaving a mutex locked.
 */
#include "render/RenderExchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Eventually.h"

namespace velmora::native {
namespace {

using test_support::Eventually;

using std::chrono::milliseconds;
constexpr auto kForever = std::chrono::hours(1);  // a wait that must end early; a hang fails the test

// Waits on the host side until the worker's request is pending.
RenderDataRequest AwaitRequest(RenderExchange& exchange) {
    // WaitRequest may come back empty because of a timeout or because there is other work to
    // drain, so an empty result means ask again. The loop has no deadline of its own: a caller
    // needs a worker that really posts a request.
    for (;;) {
        if (auto request = exchange.WaitRequest(milliseconds(8))) return *request;
    }
}

// The image has no pixels, because these tests follow only its ownership. The handle is the value
// that TakeReleasedImages reports once an accepted image is destroyed.
std::unique_ptr<RenderImage> HostImage(uint64_t handle) {
    auto image = std::make_unique<RenderImage>();
    image->hostHandle = handle;
    image->components = 4;
    image->bounds = {0, 0, 4, 2};
    return image;
}

TEST(RenderExchangeTest, IdentitiesAndSequencesCount) {
    RenderExchange first;
    RenderExchange second;
    EXPECT_GE(first.Identity(), 1u);
    // Identities come from a counter shared by the exchanges, so the two must be constructed back
    // to back; another exchange created between them would break the + 1.
    EXPECT_EQ(second.Identity(), first.Identity() + 1);

    RenderExchange exchange;
    // Request blocks until its reply arrives, so the worker posts its three requests strictly one
    // after another. Sequences start at 1 while i starts at 0, which is why the time expected
    // below is sequence - 1: the second request has sequence 2 and time 1.0.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) exchange.Request(RenderRequestKind::Settings, i);
    });
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        const RenderDataRequest request = AwaitRequest(exchange);
        EXPECT_EQ(request.exchangeIdentity, exchange.Identity());
        EXPECT_EQ(request.sequence, sequence);
        EXPECT_EQ(request.time, static_cast<double>(sequence - 1));
        RenderDataResponse response;
        response.settings.emplace();
        EXPECT_TRUE(exchange.Reply(request, std::move(response)));
    }
    worker.join();
}

TEST(RenderExchangeTest, ReplyMustMatchThePendingRequestExactly) {
    RenderExchange exchange;
    RenderExchange other;
    std::promise<std::unique_ptr<RenderImage>> received;
    // The promise carries the image out of the thread, and with it the ownership, so the test
    // decides when the image is destroyed.
    std::thread worker([&] { received.set_value(exchange.Image(RenderRequestKind::OutputImage, 12.5)); });
    const RenderDataRequest pending = AwaitRequest(exchange);
    EXPECT_EQ(pending.kind, RenderRequestKind::OutputImage);
    EXPECT_EQ(pending.time, 12.5);

    struct Case {
        const char* what;
        void (*spoil)(RenderDataRequest&, const RenderExchange&);
    };
    // Each case changes one field of a copy of the pending request, so a refusal can be put down
    // to that field alone. The times show that the comparison is exact: the next double after 12.5
    // is refused, and so is NaN, which compares unequal to everything.
    const Case cases[] = {
        {"other exchange", [](RenderDataRequest& r, const RenderExchange& o) { r.exchangeIdentity = o.Identity(); }},
        {"older sequence", [](RenderDataRequest& r, const RenderExchange&) { r.sequence -= 1; }},
        {"newer sequence", [](RenderDataRequest& r, const RenderExchange&) { r.sequence += 1; }},
        {"other kind", [](RenderDataRequest& r, const RenderExchange&) { r.kind = RenderRequestKind::SourceImage; }},
        {"time one ulp later",
         [](RenderDataRequest& r, const RenderExchange&) { r.time = std::nextafter(r.time, 99.0); }},
        {"NaN time", [](RenderDataRequest& r, const RenderExchange&) { r.time = std::nan(""); }},
    };
    for (const Case& c : cases) {
        RenderDataRequest wrong = pending;
        c.spoil(wrong, other);
        EXPECT_FALSE(exchange.Reply(wrong, RenderDataResponse{})) << c.what;
        // A zero wait only polls. AwaitRequest has already returned this request once, so getting
        // it again also shows that WaitRequest leaves it pending; a matching Reply is what
        // completes it.
        const auto still = exchange.WaitRequest(milliseconds(0));
        ASSERT_TRUE(still.has_value()) << c.what << ": the request must stay pending";
        EXPECT_EQ(still->sequence, pending.sequence);
    }

    RenderDataResponse response;
    response.image = HostImage(7);
    EXPECT_TRUE(exchange.Reply(pending, std::move(response)));
    // The worker may or may not have picked up the first response by now. The second reply has to
    // be refused in both cases.
    EXPECT_FALSE(exchange.Reply(pending, RenderDataResponse{})) << "a response is already stored";
    worker.join();

    std::unique_ptr<RenderImage> image = received.get_future().get();
    ASSERT_NE(image, nullptr);
    // HostImage set neither of these two fields. Image fills them in on delivery, and isOutput
    // follows from the OutputImage kind that was requested.
    EXPECT_EQ(image->exchange, &exchange);
    EXPECT_TRUE(image->isOutput);
    EXPECT_TRUE(exchange.TakeReleasedImages().empty());
    // Destroying the image is what queues handle 7, through the image's pointer to its exchange,
    // so the exchange has to outlive the image. Taking the list also empties it, hence the second,
    // empty take.
    image.reset();
    EXPECT_EQ(exchange.TakeReleasedImages(), std::vector<uint64_t>{7});
    EXPECT_TRUE(exchange.TakeReleasedImages().empty());
}

TEST(RenderExchangeTest, RefusedResponseDoesNotReleaseItsImage) {
    RenderExchange exchange;
    // Identity and sequence are what a first request would carry, so the refusal comes from
    // nothing being pending and not from a foreign identity.
    RenderDataRequest stray;
    stray.exchangeIdentity = exchange.Identity();
    stray.sequence = 1;
    RenderDataResponse response;
    response.image = HostImage(3);
    EXPECT_FALSE(exchange.Reply(stray, std::move(response))) << "nothing is pending";
    // Handle 3 was not accepted, so it is not reported as released. Compare handle 7 above, which
    // is reported because its image had been delivered to the worker.
    EXPECT_TRUE(exchange.TakeReleasedImages().empty());
}

TEST(RenderExchangeTest, CancelUnblocksAWaitingRequest) {
    RenderExchange exchange;
    std::promise<std::string> failure;
    std::thread worker([&] {
        try {
            exchange.Request(RenderRequestKind::SourceImage, 1.0);
            failure.set_value("no exception");
        } catch (const RenderAcquisitionError& error) {
            failure.set_value(error.what());
        }
    });
    // Without this wait the cancel could come before the request, and the test would then cover
    // refusal on entry instead of waking a blocked worker.
    const RenderDataRequest pending = AwaitRequest(exchange);
    exchange.Cancel();
    worker.join();
    EXPECT_EQ(failure.get_future().get(), "Render acquisition was cancelled.");
    EXPECT_TRUE(exchange.Cancelled());
    // The request matches in every field, yet cancelling has withdrawn it: it can no longer be
    // answered, and the host no longer sees it.
    EXPECT_FALSE(exchange.Reply(pending, RenderDataResponse{}));
    EXPECT_FALSE(exchange.WaitRequest(milliseconds(0)).has_value());
    EXPECT_THROW(exchange.Settings(2.0), RenderAcquisitionError);

    // Notices, released handles and the final status still pass after a cancel.
    exchange.Notice({kRenderNoticeWarning, "velmora.render", "late", 0.0});
    exchange.ReleaseImage(9);
    exchange.Finish(Status(StatusCode::Cancelled, "Render cancelled."));
    EXPECT_EQ(exchange.TakeNotices().size(), 1u);
    EXPECT_EQ(exchange.TakeReleasedImages(), std::vector<uint64_t>{9});
    EXPECT_TRUE(exchange.Finished());
    EXPECT_EQ(exchange.Result().message, "Render cancelled.");
}

TEST(RenderExchangeTest, FinishedExchangeRefusesRequests) {
    RenderExchange exchange;
    exchange.Finish(Status());
    try {
        // No worker is needed here, since a request on a finished exchange throws at once instead
        // of blocking. The text is the same as after a cancel, even though the exchange finished
        // with a success status.
        exchange.Request(RenderRequestKind::Settings, 0.0);
        FAIL() << "expected RenderAcquisitionError";
    } catch (const RenderAcquisitionError& error) {
        EXPECT_STREQ(error.what(), "Render acquisition was cancelled.");
    }
}

TEST(RenderExchangeTest, HostErrorTextReachesTheWorker) {
    RenderExchange exchange;
    std::promise<std::string> failure;
    std::thread worker([&] {
        try {
            exchange.Image(RenderRequestKind::SourceImage, 3.0);
            failure.set_value("no exception");
        } catch (const RenderAcquisitionError& error) {
            failure.set_value(error.what());
        }
    });
    RenderDataResponse response;
    // The host's text becomes the exception's message unchanged, so the worker can show it without
    // knowing what failed.
    response.error = "The host could not acquire render data.";
    EXPECT_TRUE(exchange.Reply(AwaitRequest(exchange), std::move(response)));
    worker.join();
    EXPECT_EQ(failure.get_future().get(), "The host could not acquire render data.");
}

TEST(RenderExchangeTest, ImageRequestsOnlyImageKinds) {
    RenderExchange exchange;
    try {
        // This can run on the test thread because the kind is checked before anything is posted; a
        // call that got past the check would block with nobody to answer it.
        exchange.Image(RenderRequestKind::Settings, 0.0);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Expected an image request.");
    }
    EXPECT_THROW(exchange.Image(static_cast<RenderRequestKind>(7), 0.0), std::invalid_argument);
    EXPECT_FALSE(exchange.WaitRequest(milliseconds(0)).has_value()) << "nothing was posted";

    // The next real request is still the first of the exchange; the host supplies no image.
    std::promise<bool> gotNull;
    std::thread worker([&] { gotNull.set_value(exchange.Image(RenderRequestKind::SourceImage, 0.0) == nullptr); });
    const RenderDataRequest request = AwaitRequest(exchange);
    // The refused calls used up no sequence number.
    EXPECT_EQ(request.sequence, 1u);
    // A reply with neither an image nor an error is a valid answer: Image returns null for it.
    // Settings is stricter and throws when its part of the response is missing.
    EXPECT_TRUE(exchange.Reply(request, RenderDataResponse{}));
    worker.join();
    EXPECT_TRUE(gotNull.get_future().get());
}

TEST(RenderExchangeTest, SettingsNeedSampledControls) {
    RenderExchange exchange;
    std::string firstError;
    RenderSettings received;
    // The worker catches the first failure so that it can go on to the second call, which shows
    // that a failed Settings leaves the exchange usable. firstError and received are plain
    // variables; reading them is fine because the test does so after the join.
    std::thread worker([&] {
        try {
            exchange.Settings(1.0);
        } catch (const RenderAcquisitionError& error) {
            firstError = error.what();
        }
        received = exchange.Settings(2.0);
    });
    EXPECT_TRUE(exchange.Reply(AwaitRequest(exchange), RenderDataResponse{}));

    RenderDataResponse response;
    response.settings.emplace();
    response.settings->values["smile"] = 0.25;
    response.settings->generatedDetailModelPack = "/packs/a";
    response.settings->manualKeyframes = {3, 9};
    response.settings->editSnapshot.generation = 4;
    EXPECT_TRUE(exchange.Reply(AwaitRequest(exchange), std::move(response)));
    worker.join();

    EXPECT_EQ(firstError, "Host did not supply sampled controls.");
    EXPECT_EQ(received.Number("smile"), 0.25);
    EXPECT_EQ(received.generatedDetailModelPack, "/packs/a");
    EXPECT_EQ(received.manualKeyframes, (std::vector<int64_t>{3, 9}));
    EXPECT_EQ(received.editSnapshot.generation, 4u);
}

TEST(RenderExchangeTest, SecondConcurrentRequestIsAProgrammingError) {
    RenderExchange exchange;
    std::thread worker(
        [&] { EXPECT_THROW(exchange.Request(RenderRequestKind::Settings, 0.0), RenderAcquisitionError); });
    // The result is dropped on purpose; the call is here for the order. If the test thread asked
    // first, its own request would be the pending one and it would block.
    AwaitRequest(exchange);
    try {
        exchange.Request(RenderRequestKind::Settings, 0.0);
        ADD_FAILURE() << "expected std::logic_error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "A render exchange already has a pending request.");
    }
    // Nobody replies to the worker's request, so the cancel is what lets it return, with the
    // exception it expects. Without it the join would hang.
    exchange.Cancel();
    worker.join();
}

TEST(RenderExchangeTest, NoticeQueueKeepsTheLatest64) {
    RenderExchange exchange;
    // One notice more than the queue holds. The oldest, i = 0, is dropped, so the front is 1 /
    // 65.0 and the back 64 / 65.0. Exact comparison works because both sides compute the same
    // quotient.
    for (int i = 0; i < 65; ++i) exchange.Notice({kRenderNoticeProgressUpdate, "velmora.loading", "", i / 65.0});
    const std::vector<RenderNotice> notices = exchange.TakeNotices();
    ASSERT_EQ(notices.size(), 64u);
    EXPECT_EQ(notices.front().value, 1 / 65.0);
    EXPECT_EQ(notices.back().value, 64 / 65.0);
    EXPECT_TRUE(exchange.TakeNotices().empty());
}

TEST(RenderExchangeTest, DeferredMessageBecomesTheFailureMessage) {
    struct Case {
        StatusCode code;
        const char* expected;
    };
    // The deferred message replaces the text of a failure. A cancel or a success keeps its own
    // message, since neither is explained by an earlier failure. The code and the failure class
    // pass through unchanged in each case.
    const Case cases[] = {
        {StatusCode::InferenceFailed, "Face model failed; showing the source."},
        {StatusCode::OutOfMemory, "Face model failed; showing the source."},
        {StatusCode::InvalidLayout, "Face model failed; showing the source."},
        {StatusCode::Cancelled, "own message"},
        {StatusCode::Ok, "own message"},
    };
    for (const Case& c : cases) {
        RenderExchange exchange;
        exchange.Notice({kRenderNoticeDeferredMessage, "velmora.render", "Face model failed; showing the source.", 0});
        exchange.Notice({kRenderNoticeDeferredMessage, "velmora.render", "", 0});  // empty: ignored
        exchange.Notice({kRenderNoticeMessage, "velmora.render", "not deferred", 0});
        exchange.Finish(Status(c.code, "own message", FailureClass::Other));
        const Status result = exchange.Result();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.expected) << static_cast<int>(c.code);
        EXPECT_EQ(result.failureClass, FailureClass::Other);
    }
    RenderExchange plain;
    EXPECT_FALSE(plain.Finished());
    // Before Finish the result is already an ok status with no text, so ok() alone does not tell
    // that a render is done; Finished() does.
    EXPECT_TRUE(plain.Result().ok());
    EXPECT_TRUE(plain.Result().message.empty());
    plain.Finish(Status(StatusCode::Internal, "Velmora render failed."));
    EXPECT_EQ(plain.Result().message, "Velmora render failed.");
}

TEST(RenderExchangeTest, WaitRequestEndsEarlyForWorkToDrain) {
    {
        RenderExchange exchange;
        // The notice is queued before the wait begins, so WaitRequest has to look at the queue on
        // entry and cannot rely on being woken. Each block uses a new exchange so that one cause
        // at a time ends the wait.
        exchange.Notice({kRenderNoticeProgressStart, "velmora.loading", "Loading", 0});
        EXPECT_FALSE(exchange.WaitRequest(kForever).has_value());
    }
    {
        RenderExchange exchange;
        exchange.ReleaseImage(4);
        EXPECT_FALSE(exchange.WaitRequest(kForever).has_value());
    }
    {
        RenderExchange exchange;
        // Finish may run before the wait starts or during it, and the wait has to end either way.
        std::thread worker([&] { exchange.Finish(Status()); });
        EXPECT_FALSE(exchange.WaitRequest(kForever).has_value());
        worker.join();
    }
    {
        RenderExchange exchange;
        EXPECT_FALSE(exchange.WaitRequest(milliseconds(1)).has_value()) << "plain timeout";
    }
}

TEST(RenderExchangeTest, PresentedLayerIsReplaced) {
    RenderExchange exchange;
    EXPECT_EQ(exchange.CopyPresentedLayer().kind, 0);
    PresentedLayer layer;
    layer.kind = 1;
    layer.bounds = {1, 2, 3, 4};
    layer.firstBuffer = {1.0f, 2.0f};
    layer.secondBuffer = {3.0f};
    exchange.SetPresentedLayer(std::move(layer));
    const PresentedLayer stored = exchange.CopyPresentedLayer();
    EXPECT_EQ(stored.kind, 1);
    // The bounds are given in the order x1, y1, x2, y2, so {1, 2, 3, 4} has x2 = 3.
    EXPECT_EQ(stored.bounds.x2, 3);
    EXPECT_EQ(stored.firstBuffer.size(), 2u);
    exchange.SetPresentedLayer(PresentedLayer{});
    EXPECT_TRUE(exchange.CopyPresentedLayer().firstBuffer.empty());
    // -1 stands until an approval has been set.
    EXPECT_EQ(exchange.ObservedApproval(), -1);
    exchange.SetObservedApproval(1);
    EXPECT_EQ(exchange.ObservedApproval(), 1);
}

TEST(RenderImageTest, PixelAddress) {
    std::vector<float> storage(64 * 1024);
    RenderImage image;
    // The base lies in the middle of the buffer, so there is room on both sides for positive and
    // negative row strides. The farthest offset checked, 19 * 4096 + 19 * 16 = 78128 bytes, fits
    // in the 131072 bytes above the base.
    image.pixels = storage.data() + 32 * 1024;
    image.bounds = {10, 20, 30, 40};
    image.components = 4;
    image.rowBytes = 4096;
    const auto base = reinterpret_cast<char*>(image.pixels);
    const auto at = [&](int32_t x, int32_t y) { return reinterpret_cast<char*>(image.getPixelAddress(x, y)); };

    EXPECT_EQ(at(10, 20), base);
    // A pixel is four floats, 16 bytes. Coordinates count from the lower bounds: (29, 39) is 19
    // columns and 19 rows away from (10, 20).
    EXPECT_EQ(at(11, 20), base + 16);
    EXPECT_EQ(at(10, 21), base + 4096);
    EXPECT_EQ(at(29, 39), base + 19 * 4096 + 19 * 16);
    // The bounds are half open: x2 = 30 and y2 = 40 are already outside, while 29 and 39 are the
    // last valid coordinates.
    EXPECT_EQ(at(30, 20), nullptr);
    EXPECT_EQ(at(10, 40), nullptr);
    EXPECT_EQ(at(9, 20), nullptr);
    EXPECT_EQ(at(10, 19), nullptr);

    image.rowBytes = -4096;  // rows stored top row first
    EXPECT_EQ(at(10, 21), base - 4096);
    image.components = 3;
    // With three components a pixel takes 12 bytes, so two columns make 24. The row is the first
    // one, so the negative stride has no part in it.
    EXPECT_EQ(at(12, 20), base + 24);

    for (int32_t components : {0, 5, -1}) {
        image.components = components;
        EXPECT_EQ(at(10, 20), nullptr) << components;
    }
    image.components = 4;
    RenderImage empty;
    empty.bounds = {0, 0, 1, 1};
    empty.components = 4;
    // The coordinates are inside the bounds, but no pixel pointer was set.
    EXPECT_EQ(empty.getPixelAddress(0, 0), nullptr);
}

TEST(RenderImageTest, PixelAddressRefusesOverflow) {
    float pixel = 0.0f;
    RenderImage image;
    image.pixels = &pixel;
    image.components = 4;
    // The height of these bounds does not fit in 32 bits, so the row distance must be computed in
    // a wider type before it is multiplied by the stride.
    image.bounds = {0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    std::numeric_limits<int32_t>::max()};

    image.rowBytes = std::numeric_limits<int64_t>::min();
    // Refused even for the first row, where the row distance is 0: this stride has no positive
    // counterpart in 64 bits.
    EXPECT_EQ(image.getPixelAddress(0, image.bounds.y1), nullptr) << "most negative row bytes";

    image.rowBytes = int64_t{1} << 32;  // 2^32 bytes per row, 2^32 - 1 rows above y1
    EXPECT_EQ(image.getPixelAddress(0, std::numeric_limits<int32_t>::max() - 1), nullptr);
    image.rowBytes = -(int64_t{1} << 32);
    EXPECT_EQ(image.getPixelAddress(0, std::numeric_limits<int32_t>::max() - 1), nullptr);

    // A row offset that fits, to which the column offset cannot be added.
    image.bounds.y1 = 0;
    // Row 1 gives an offset of exactly the largest int64_t. Column 0 adds nothing and passes;
    // column 1 adds 16 bytes and overflows. The address returned for (0, 1) is compared with null
    // and must not be dereferenced, as the storage is a single float.
    image.rowBytes = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(image.getPixelAddress(1, 1), nullptr);
    EXPECT_NE(image.getPixelAddress(0, 1), nullptr);
    EXPECT_EQ(image.getPixelAddress(0, 0), &pixel);
}

TEST(RenderSettingsTest, NumberNeedsAFiniteValue) {
    RenderSettings settings;
    settings.values["mix"] = std::nan("");
    settings.values["blink"] = std::numeric_limits<double>::infinity();
    settings.values["smile"] = -0.5;
    EXPECT_EQ(settings.Number(std::string_view("smile")), -0.5);
    // Two names are stored with values that are not finite and one is not stored at all; they
    // share one message, which ends with the name asked for. The negative value above passes, so
    // finiteness is checked but no range.
    for (const char* name : {"mix", "blink", "absent"}) {
        try {
            settings.Number(name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Missing or invalid sampled control: ") + name);
        }
    }
}

// ---- Runtime locks ----------------------------------------------------------------------------

TEST(RuntimeLockTest, PlainMutexLockAndCancel) {
    // The blocks share this mutex, so each has to leave it unlocked for the next.
    std::mutex runtime;
    {
        RenderExchange exchange;
        std::unique_lock<std::mutex> lock = exchange.AcquireRuntimeLock(runtime);
        EXPECT_TRUE(lock.owns_lock());
    }
    {
        RenderExchange exchange;
        exchange.Cancel();
        EXPECT_FALSE(exchange.AcquireRuntimeLock(runtime).owns_lock());
        EXPECT_TRUE(runtime.try_lock()) << "a cancelled wait leaves the mutex alone";
        runtime.unlock();
    }
    {
        RenderExchange exchange;
        std::unique_lock<std::mutex> held(runtime);
        std::atomic<bool> entered{false};
        std::promise<bool> owned;
        std::thread worker([&] {
            entered.store(true);
            owned.set_value(exchange.AcquireRuntimeLock(runtime).owns_lock());
        });
        // The flag tells only that the worker is about to ask for the lock. The cancel may reach
        // it just before the wait or during it, and both must give a lock that owns nothing.
        ASSERT_TRUE(Eventually([&] { return entered.load(); }));
        exchange.Cancel();
        // The test still holds the mutex here, so the worker can return only because of the
        // cancel.
        worker.join();
        EXPECT_FALSE(owned.get_future().get());
    }
}

// One exchange per waiter lets a test cancel a single one. held is written by the waiter's thread
// and read after its join, so it needs no lock.
struct Waiter {
    RenderExchange exchange;
    std::thread thread;
    bool held = false;
};

TEST(RuntimeLockTest, WaitersAreServedInArrivalOrder) {
    FairRuntimeSemaphore semaphore;
    std::mutex runtime;
    ASSERT_TRUE(semaphore.TryAcquire());  // the test holds the only permit
    std::mutex orderMutex;
    std::vector<char> order;
    std::atomic<bool> gate{false};
    Waiter waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i].thread = std::thread([&, i] {
            RuntimeLease lease = waiters[i].exchange.AcquireRuntimeLock(semaphore, runtime);
            waiters[i].held = lease.Held();
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(static_cast<char>('A' + i));
            }
            ASSERT_TRUE(Eventually([&] { return gate.load(); }));  // keep the lease until the test looked
        });
        // The next thread starts only when this one's ticket is queued. That fixes the arrival
        // order as A, B, C; threads started together could queue in any order.
        ASSERT_TRUE(Eventually([&] { return semaphore.QueuedTickets() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_FALSE(semaphore.TryAcquire()) << "no permit";
    semaphore.Release();
    // Either the permit is free and A is still queued, or A holds it: both must refuse.
    EXPECT_FALSE(semaphore.TryAcquire()) << "queued waiters come first";
    // Opened only after the second TryAcquire. Without the gate all three waiters could have
    // finished by then, and the free permit would make that call succeed.
    gate.store(true);
    for (Waiter& waiter : waiters) waiter.thread.join();
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
    for (const Waiter& waiter : waiters) EXPECT_TRUE(waiter.held);
    EXPECT_EQ(semaphore.QueuedTickets(), 0u);
    EXPECT_EQ(semaphore.FreePermits(), 1u);
    EXPECT_TRUE(runtime.try_lock());
    runtime.unlock();
}

TEST(RuntimeLockTest, CancelledWaiterLeavesTheQueue) {
    FairRuntimeSemaphore semaphore;
    std::mutex runtime;
    ASSERT_TRUE(semaphore.TryAcquire());
    std::mutex orderMutex;
    std::vector<char> order;
    Waiter waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i].thread = std::thread([&, i] {
            RuntimeLease lease = waiters[i].exchange.AcquireRuntimeLock(semaphore, runtime);
            waiters[i].held = lease.Held();
            // The label is added while the lease, if there is one, is still held, so A is recorded
            // before C can get the permit. B records itself as well, although its lease is empty,
            // which is why it comes first in the expected order.
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(static_cast<char>('A' + i));
        });
        ASSERT_TRUE(Eventually([&] { return semaphore.QueuedTickets() == static_cast<std::size_t>(i + 1); }));
    }
    waiters[1].exchange.Cancel();
    waiters[1].thread.join();
    EXPECT_FALSE(waiters[1].held);
    // A and C keep their places. The test has not released its permit yet, so B left because of
    // the cancel and not because it was served.
    EXPECT_EQ(semaphore.QueuedTickets(), 2u);
    semaphore.Release();
    waiters[0].thread.join();
    waiters[2].thread.join();
    EXPECT_EQ(order, (std::vector<char>{'B', 'A', 'C'}));
    EXPECT_TRUE(waiters[0].held);
    EXPECT_TRUE(waiters[2].held);
    EXPECT_EQ(semaphore.FreePermits(), 1u);
}

TEST(RuntimeLockTest, CancelWhileWaitingForTheRuntimeMutexReturnsThePermit) {
    FairRuntimeSemaphore semaphore;
    std::mutex runtime;
    std::unique_lock<std::mutex> held(runtime);  // someone works on the runtime outside the lease
    RenderExchange exchange;
    std::promise<bool> leaseHeld;
    std::thread worker([&] { leaseHeld.set_value(exchange.AcquireRuntimeLock(semaphore, runtime).Held()); });
    ASSERT_TRUE(Eventually([&] { return semaphore.FreePermits() == 0; }));  // the permit is taken; now on the mutex
    // The cancel has to come before the unlock; the other way round, the worker could get the
    // mutex and return a held lease. The permit it already took must go back even though no lease
    // was handed out.
    exchange.Cancel();
    held.unlock();
    worker.join();
    EXPECT_FALSE(leaseHeld.get_future().get());
    EXPECT_EQ(semaphore.FreePermits(), 1u);
    EXPECT_TRUE(runtime.try_lock());
    runtime.unlock();
}

TEST(RuntimeLockTest, LeaseReleasesMutexThenPermit) {
    FairRuntimeSemaphore semaphore;
    std::mutex runtime;
    RenderExchange exchange;
    {
        RuntimeLease lease = exchange.AcquireRuntimeLock(semaphore, runtime);
        ASSERT_TRUE(lease.Held());
        EXPECT_EQ(lease.Semaphore(), &semaphore);
        EXPECT_FALSE(semaphore.TryAcquire());
        EXPECT_FALSE(runtime.try_lock());
        // After the move only the new lease owns the permit and the mutex, so the end of the scope
        // gives them back once.
        RuntimeLease moved = std::move(lease);
        EXPECT_FALSE(lease.Held());
        EXPECT_TRUE(moved.Held());
    }
    EXPECT_TRUE(runtime.try_lock());
    runtime.unlock();
    EXPECT_TRUE(semaphore.TryAcquire());
    semaphore.Release();

    exchange.Cancel();
    // With the exchange already cancelled, the free permit is not taken: the lease is empty, names
    // no semaphore and leaves no ticket behind.
    const RuntimeLease empty = exchange.AcquireRuntimeLock(semaphore, runtime);
    EXPECT_FALSE(empty.Held());
    EXPECT_EQ(empty.Semaphore(), nullptr);
    EXPECT_EQ(semaphore.QueuedTickets(), 0u);
}

// Cancel racing a waiter at every point of its wait: the waiter always returns, and the semaphore
// is left with its permit and no queued ticket.
TEST(RuntimeLockTest, CancelRacingAWaiterNeverHangs) {
    // Shared by all rounds, so a permit or ticket lost in one round shows up in the checks at its
    // end.
    FairRuntimeSemaphore semaphore;
    std::mutex runtime;
    for (int round = 0; round < 2000; ++round) {
        const bool contended = round % 2 == 0;
        if (contended) {
            ASSERT_TRUE(semaphore.TryAcquire());
        }
        RenderExchange exchange;
        std::atomic<bool> started{false};
        bool held = false;
        std::thread worker([&] {
            started.store(true);
            RuntimeLease lease = exchange.AcquireRuntimeLock(semaphore, runtime);
            held = lease.Held();
        });
        // The remainders by 2, 3 and 5 mix contention, waiting for the worker to start and
        // yielding, in a pattern that repeats after 30 rounds. This moves the cancel to different
        // points: before the worker runs, while it enters, or during its wait.
        if (round % 3 == 0) {
            ASSERT_TRUE(Eventually([&] { return started.load(); }));
        }
        if (round % 5 == 0) std::this_thread::yield();
        exchange.Cancel();
        if (contended) semaphore.Release();
        // A waiter that missed its cancel would hang here. The join also makes held readable and
        // means that the worker's lease is gone before the state is checked. Without contention
        // the worker may win or lose the race, so held is not checked then.
        worker.join();
        // Cancelled before the permit came back: a contended waiter can never win it.
        if (contended) {
            ASSERT_FALSE(held) << round;
        }
        ASSERT_EQ(semaphore.QueuedTickets(), 0u) << round;
        ASSERT_EQ(semaphore.FreePermits(), 1u) << round;
        ASSERT_TRUE(runtime.try_lock()) << round;
        runtime.unlock();
    }
}

}  // namespace
}  // namespace velmora::native
