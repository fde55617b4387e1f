/*
 * Connects a render thread with the host thread that alone may fetch images and controls for it.
 * The render side posts one request at a time and sleeps until a reply, a finish or a
 * cancellation; the host side loops over waiting, replying and collecting notices and released
 * image handles. One mutex and one condition variable guard that traffic, while the presented
 * layer has a mutex of its own. Cancellation is an atomic flag that is set first and then
 * announced to the waits, including the queue for the runtime. Finish stores the result that the
 * host reads at the end.
 */
#include "render/RenderExchange.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::native {
namespace {

constexpr const char* kAcquisitionCancelled = "Render acquisition was cancelled.";
// A plain mutex cannot be waited for together with a cancellation, so the lock is tried again at
// this interval.
constexpr auto kRuntimeMutexPoll = std::chrono::milliseconds(2);

std::atomic<uint64_t> g_nextExchangeIdentity{1};

}  // namespace

// Counting starts at 1, and the atomic increment gives exchanges made on different threads
// different numbers. Reply uses the number to refuse an answer meant for another exchange.
uint64_t NextExchangeIdentity() noexcept { return g_nextExchangeIdentity.fetch_add(1); }

// ---- RenderImage -------------------------------------------------------------------------------

RenderImage::~RenderImage() {
    // An image without an exchange or with handle 0 has nothing to give back. The exchange is held
    // by plain pointer, so an image must not outlive it.
    if (exchange != nullptr && hostHandle != 0) exchange->ReleaseImage(hostHandle);
}

// Gives null for a pixel outside the half-open bounds, so x2 and y2 are already outside. With
// bounds starting at (10, 5), 4 components and 1600 bytes per row, pixel (12, 7) lies 2 * 1600 + 2
// * 4 * 4 = 3232 bytes after pixels.
float* RenderImage::getPixelAddress(int32_t x, int32_t y) const noexcept {
    if (pixels == nullptr || components < 1 || components > 4) return nullptr;
    if (x < bounds.x1 || x >= bounds.x2 || y < bounds.y1 || y >= bounds.y2) return nullptr;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The smallest 64-bit value has no positive counterpart, so negating it for the magnitude
    // would overflow.
    if (rowBytes == std::numeric_limits<int64_t>::min()) return nullptr;
    const int64_t rows = static_cast<int64_t>(y) - bounds.y1;     // 0 .. 2^32 - 2
    const int64_t columns = static_cast<int64_t>(x) - bounds.x1;  // 0 .. 2^32 - 2
    const int64_t magnitude = rowBytes < 0 ? -rowBytes : rowBytes;
    // Division tests the product before it is formed; the first row is left out because it would
    // divide by zero.
    if (rows != 0 && magnitude > kMax / rows) return nullptr;
    const int64_t rowOffset = rowBytes * rows;
    const int64_t columnOffset = static_cast<int64_t>(components) * columns * static_cast<int64_t>(sizeof(float));
    // The column offset is not negative and stays below 2^36, so the sum can overflow only
    // upwards, from a positive row offset.
    if (rowOffset > 0 && rowOffset > kMax - columnOffset) return nullptr;
    // Byte arithmetic on the address: the rows of a host image may lie below `pixels`.
    const auto address =
        reinterpret_cast<std::uintptr_t>(pixels) + static_cast<std::uintptr_t>(rowOffset + columnOffset);
    return reinterpret_cast<float*>(address);
}

// ---- RenderSettings ----------------------------------------------------------------------------

double RenderSettings::Number(std::string_view name) const {
    const auto found = values.find(name);
    // There is no default value: a control that was not sampled stops the render instead of
    // quietly changing the picture.
    if (found == values.end() || !std::isfinite(found->second)) {
        throw std::invalid_argument("Missing or invalid sampled control: " + std::string(name));
    }
    return found->second;
}

// ---- RenderExchange ----------------------------------------------------------------------------

RenderExchange::RenderExchange() : identity_(NextExchangeIdentity()) {}

// Wakes whatever still waits on the exchange.
RenderExchange::~RenderExchange() { Cancel(); }

// The caller must hold the mutex. A cancelled exchange reports nothing pending, so the host is not
// asked for data that nobody will use.
bool RenderExchange::PendingUnansweredLocked() const noexcept {
    return !cancelled_.load() && pending_ && !response_.has_value();
}

// Blocks the calling thread until the host side replies. Cancellation and finish surface as the
// same exception, whether they came before the call or during the wait.
RenderDataResponse RenderExchange::Request(RenderRequestKind kind, double time) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_.load() || finished_) throw RenderAcquisitionError(kAcquisitionCancelled);
    if (pending_) throw std::logic_error("A render exchange already has a pending request.");

    // A new number for each request keeps a late reply to an earlier one from being taken for the
    // answer to this one, even when kind and time are equal.
    ++requestCounter_;
    pendingRequest_ = RenderDataRequest{identity_, requestCounter_, kind, time};
    pending_ = true;
    changed_.notify_all();

    if (!response_.has_value()) {
        changed_.wait(lock, [&] { return response_.has_value() || cancelled_.load() || finished_; });
    }
    // Tested before the response is used, so a cancellation wins over a reply that arrived at the
    // same time.
    if (cancelled_.load() || finished_) {
        pending_ = false;
        // Destroyed after the lock is released: nothing in it may call back into the exchange
        // while the main mutex is held.
        std::optional<RenderDataResponse> abandoned = std::move(response_);
        response_.reset();
        lock.unlock();
        abandoned.reset();
        throw RenderAcquisitionError(kAcquisitionCancelled);
    }
    RenderDataResponse response = std::move(*response_);
    // The slot is freed before the error is examined, so after an error from the host a further
    // request is possible.
    response_.reset();
    pending_ = false;
    lock.unlock();
    if (!response.error.empty()) throw RenderAcquisitionError(response.error);
    return response;
}

std::unique_ptr<RenderImage> RenderExchange::Image(RenderRequestKind kind, double time) {
    if (kind != RenderRequestKind::SourceImage && kind != RenderRequestKind::OutputImage) {
        throw std::invalid_argument("Expected an image request.");
    }
    RenderDataResponse response = Request(kind, time);
    std::unique_ptr<RenderImage> image = std::move(response.image);
    if (image) {
        // From here on, destroying the image queues its host handle for release.
        image->exchange = this;
        image->isOutput = kind == RenderRequestKind::OutputImage;
    }
    return image;
}

RenderSettings RenderExchange::Settings(double time) {
    RenderDataResponse response = Request(RenderRequestKind::Settings, time);
    if (!response.settings.has_value()) throw RenderAcquisitionError("Host did not supply sampled controls.");
    return std::move(*response.settings);
}

void RenderExchange::Notice(RenderNotice notice) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept apart from the queue, so the text survives when the notice itself is dropped below.
        // The latest text wins, and an empty one does not erase it.
        if (notice.kind == kRenderNoticeDeferredMessage && !notice.text.empty()) persistentMessage_ = notice.text;
        // A full queue loses its oldest notice; the render thread does not wait for the host to
        // collect.
        if (notices_.size() >= kMaxQueuedNotices) notices_.pop_front();
        notices_.push_back(std::move(notice));
    }
    changed_.notify_all();
}

void RenderExchange::Finish(const Status& status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            // Codes from 2 upwards count as failures and take the remembered message if there is
            // one. Lower codes keep the status's own text, so an earlier message does not colour a
            // render that ended well.
            const bool failure = status.codeValue() >= 2;
            std::string message = failure && !persistentMessage_.empty() ? persistentMessage_ : status.message;
            resultCode_ = status.code;
            resultMessage_ = std::move(message);
            resultFailureClass_ = status.failureClass;
            // Set after the other result fields, so a throw while they are stored leaves the
            // exchange unfinished.
            finished_ = true;
        } catch (...) {
            // Without a stored status the host must not wait for a finish that never comes.
            cancelled_.store(true);
        }
    }
    changed_.notify_all();
}

void RenderExchange::ReleaseImage(uint64_t hostHandle) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            // Only noted here: the render thread does not touch the host image, and the host side
            // collects the handle through TakeReleasedImages.
            releasedHandles_.push_back(hostHandle);
        } catch (...) {
            // The host image then stays held until the render action ends.
            return;
        }
    }
    changed_.notify_all();
}

void RenderExchange::SetPresentedLayer(PresentedLayer layer) {
    PresentedLayer previous;
    {
        std::lock_guard<std::mutex> lock(presentedLayerMutex_);
        // The old layer is moved out and destroyed after the lock is gone, so freeing it does not
        // hold up a reader.
        previous = std::move(presentedLayer_);
        presentedLayer_ = std::move(layer);
    }
}

PresentedLayer RenderExchange::CopyPresentedLayer() const {
    std::lock_guard<std::mutex> lock(presentedLayerMutex_);
    return presentedLayer_;
}

// Returns an empty lock after a cancellation, so the caller must check that it owns the mutex
// before using the runtime.
std::unique_lock<std::mutex> RenderExchange::AcquireRuntimeLock(std::mutex& runtimeMutex) {
    while (!cancelled_.load()) {
        std::unique_lock<std::mutex> runtime(runtimeMutex, std::try_to_lock);
        if (runtime.owns_lock()) {
            // A cancellation may have come between the loop test and the lock. The local lock then
            // frees the mutex as it goes out of scope.
            if (cancelled_.load()) return {};
            return runtime;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Sleeps on the exchange's own condition, so a cancellation ends the pause early.
        changed_.wait_for(lock, kRuntimeMutexPoll, [&] { return cancelled_.load(); });
    }
    return {};
}

void RenderExchange::ClearWaitedSemaphore() noexcept {
    // After this, Cancel no longer touches the semaphore.
    std::lock_guard<std::mutex> lock(mutex_);
    waitedSemaphore_ = nullptr;
}

// Serves waiters in the order of their tickets. With tickets 4 and 5 queued and one permit free, 5
// keeps waiting until 4 has left the queue. An empty lease means cancelled.
RuntimeLease RenderExchange::AcquireRuntimeLock(FairRuntimeSemaphore& semaphore, std::mutex& runtimeMutex) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Flag and pointer are handled under the mutex that Cancel takes after setting the flag.
        // Either the flag is seen here or Cancel finds the pointer, so no cancellation slips
        // between the two.
        if (cancelled_.load()) return {};
        waitedSemaphore_ = &semaphore;
    }

    // Never holds the main mutex and the semaphore's mutex together (Cancel takes them in that
    // order), and takes the runtime mutex only after giving up the semaphore's.
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> queue(semaphore.mutex_);
        const uint64_t ticket = semaphore.nextTicket_++;
        try {
            semaphore.waiting_.push_back(ticket);
        } catch (...) {
            // The queue's mutex is given up before ClearWaitedSemaphore takes the main one, which
            // keeps to the lock order.
            queue.unlock();
            ClearWaitedSemaphore();
            throw;
        }
        if (!cancelled_.load()) {
            semaphore.changed_.wait(queue, [&] {
                return cancelled_.load() || (semaphore.permits_ > 0 && semaphore.waiting_.front() == ticket);
            });
        }
        // Removed by value, because a cancelled waiter may stand in the middle of the queue. A
        // ticket left behind would reach the front and block all those after it.
        semaphore.waiting_.erase(std::find(semaphore.waiting_.begin(), semaphore.waiting_.end(), ticket));
        cancelled = cancelled_.load();
        if (!cancelled) --semaphore.permits_;
    }
    // Either way the head of the queue may have changed.
    semaphore.changed_.notify_all();
    ClearWaitedSemaphore();
    if (cancelled) return {};

    // This wait does not watch the flag, so the flag is read again afterwards, and both the mutex
    // and the permit are returned if the render was cancelled meanwhile.
    runtimeMutex.lock();
    if (cancelled_.load()) {
        runtimeMutex.unlock();
        semaphore.Release();
        return {};
    }
    return RuntimeLease(&semaphore, &runtimeMutex);
}

// Returns empty on a timeout, and also when the exchange has finished or there are notices or
// released handles to collect. The caller must drain those, or the next call comes back at once. A
// request stays on offer until it is answered.
std::optional<RenderDataRequest> RenderExchange::WaitRequest(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    changed_.wait_until(lock, deadline, [&] {
        return finished_ || !notices_.empty() || !releasedHandles_.empty() || PendingUnansweredLocked();
    });
    if (PendingUnansweredLocked()) return pendingRequest_;
    return std::nullopt;
}

bool RenderExchange::Reply(const RenderDataRequest& request, RenderDataResponse response) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Exact match only; a NaN time compares unequal to everything, so it never matches.
        const bool matches = request.exchangeIdentity == pendingRequest_.exchangeIdentity &&
                             request.sequence == pendingRequest_.sequence && request.kind == pendingRequest_.kind &&
                             request.time == pendingRequest_.time;
        // A refused response is dropped with the parameter. A second reply to the same request is
        // refused too, because the first one already fills the slot.
        if (!PendingUnansweredLocked() || finished_ || !matches) return false;
        response_.emplace(std::move(response));
    }
    changed_.notify_all();
    return true;
}

std::vector<RenderNotice> RenderExchange::TakeNotices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RenderNotice> taken(std::make_move_iterator(notices_.begin()), std::make_move_iterator(notices_.end()));
    notices_.clear();
    return taken;
}

std::vector<uint64_t> RenderExchange::TakeReleasedImages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> taken;
    // Swapping needs no memory, so handing over the handles cannot fail halfway.
    taken.swap(releasedHandles_);
    return taken;
}

bool RenderExchange::Finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

// Meaningful once Finished returns true; until then it shows the fields as they were initialized.
Status RenderExchange::Result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Status(resultCode_, resultMessage_, resultFailureClass_);
}

void RenderExchange::Cancel() noexcept {
    // Set before any lock is taken, so code that merely polls the flag sees it without delay.
    cancelled_.store(true);
    {
        // Taking the mutex after setting the flag means a thread in Request has either not yet
        // tested the flag or is already asleep and gets the notification below. It also keeps the
        // waiter from clearing the semaphore pointer while it is in use here.
        std::lock_guard<std::mutex> lock(mutex_);
        if (waitedSemaphore_ != nullptr) {
            // Taking the semaphore's mutex once puts its waiter either before its check (it will
            // see the flag) or inside its wait (it will get the notification).
            { std::lock_guard<std::mutex> queue(waitedSemaphore_->mutex_); }
            waitedSemaphore_->changed_.notify_all();
        }
    }
    changed_.notify_all();
}

}  // namespace velmora::native
