#pragma once

// The rendezvous between the host's render thread and the render worker of one render call. OFX
// lets only the host thread fetch images, read parameters and talk to the host, so the worker asks
// through the exchange and the host thread, waiting on it in short slices, answers, projects the
// worker's notices onto the host and releases host images the worker no longer needs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "render/InteractiveEditTracker.h"
#include "runtime/RuntimeLease.h"

namespace velmora::native {

class RenderExchange;

enum class RenderRequestKind : int32_t {
    SourceImage = 0,
    OutputImage = 1,
    Settings = 2,  // all controls sampled at a time
};

struct RenderDataRequest {
    uint64_t exchangeIdentity = 0;
    uint64_t sequence = 0;  // 1 for an exchange's first request
    RenderRequestKind kind = RenderRequestKind::SourceImage;
    double time = 0.0;
};

// A float image lent to the worker. Host images point at host memory and carry the handle under
// which the host thread keeps the host image; destroying such an image after the worker received it
// hands the handle back to its exchange, so the host image is released on the host thread.
struct RenderImage {
    float* pixels = nullptr;  // the pixel at (bounds.x1, bounds.y1)
    int64_t rowBytes = 0;     // from row y to row y + 1; negative for rows stored top row first
    PixelBounds bounds;
    PixelBounds regionOfDefinition;
    int32_t components = 0;  // 4 RGBA, 3 RGB, 0 unusable
    double pixelAspectRatio = 1.0;
    int32_t alpha = 1;  // HostAlpha: 0 opaque, 1 straight, 2 premultiplied
    bool floatPixels = true;
    std::string contentIdentifier;
    std::vector<float> ownedPixels;  // for images the renderer creates itself
    uint64_t hostHandle = 0;         // 0 for images that are not host images
    RenderExchange* exchange = nullptr;
    bool isOutput = false;

    RenderImage() = default;
    RenderImage(const RenderImage&) = delete;
    RenderImage& operator=(const RenderImage&) = delete;
    ~RenderImage();

    // The address of pixel (x, y), or null when it lies outside the bounds, the layout is unusable
    // or the byte offset would not fit a signed 64-bit integer.
    float* getPixelAddress(int32_t x, int32_t y) const noexcept;
};

struct RenderSettings {
    std::map<std::string, double, std::less<>> values;
    std::string generatedDetailModelPack;
    std::vector<int64_t> manualKeyframes;
    InteractiveEditSnapshot editSnapshot;

    // The sampled value; throws std::invalid_argument when it is missing or not finite.
    double Number(std::string_view name) const;
};

struct RenderDataResponse {
    std::unique_ptr<RenderImage> image;
    std::optional<RenderSettings> settings;
    std::string error;  // non-empty: the host side failed, and this names the failure

    RenderDataResponse() = default;
    RenderDataResponse(RenderDataResponse&&) noexcept = default;
    RenderDataResponse& operator=(RenderDataResponse&&) noexcept = default;
    RenderDataResponse(const RenderDataResponse&) = delete;
    RenderDataResponse& operator=(const RenderDataResponse&) = delete;
};

// Kinds of RenderNotice: how the host thread projects them.
inline constexpr int32_t kRenderNoticeDeferredMessage = 0;  // posted after the render
inline constexpr int32_t kRenderNoticeWarning = 1;
inline constexpr int32_t kRenderNoticeMessage = 2;
inline constexpr int32_t kRenderNoticeClearMessage = 3;
inline constexpr int32_t kRenderNoticeProgressStart = 4;
inline constexpr int32_t kRenderNoticeProgressUpdate = 5;
inline constexpr int32_t kRenderNoticeProgressEnd = 6;

struct RenderNotice {
    int32_t kind = kRenderNoticeMessage;
    std::string channel;  // also the OFX message identifier, e.g. "velmora.render"
    std::string text;
    double value = 0.0;  // progress fraction for updates
};

// Requested data that cannot be delivered.
class RenderAcquisitionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The layer last presented to the host (kind 1 for a composite layer).
struct PresentedLayer {
    int32_t kind = 0;
    PixelBounds bounds;
    std::vector<float> firstBuffer;
    std::vector<float> secondBuffer;
};

class RenderExchange {
public:
    static constexpr std::size_t kMaxQueuedNotices = 64;

    RenderExchange();
    // Cancels (waking any waiter) before the members go.
    ~RenderExchange();
    RenderExchange(const RenderExchange&) = delete;
    RenderExchange& operator=(const RenderExchange&) = delete;

    uint64_t Identity() const noexcept { return identity_; }

    // ---- Worker side ----
    // Posts one request and blocks until it is answered, or throws RenderAcquisitionError when the
    // exchange is cancelled or finished, or with the host's error text.
    RenderDataResponse Request(RenderRequestKind kind, double time);
    // Null when the host supplied no image; throws std::invalid_argument for a non-image kind.
    std::unique_ptr<RenderImage> Image(RenderRequestKind kind, double time);
    RenderSettings Settings(double time);
    void Notice(RenderNotice notice);
    void Finish(const Status& status);
    // Empty lock when cancelled.
    std::unique_lock<std::mutex> AcquireRuntimeLock(std::mutex& runtimeMutex);
    // First come, first served over the semaphore, then the runtime mutex; empty when cancelled.
    RuntimeLease AcquireRuntimeLock(FairRuntimeSemaphore& semaphore, std::mutex& runtimeMutex);
    void ReleaseImage(uint64_t hostHandle) noexcept;

    void SetObservedApproval(int32_t approval) noexcept { observedApproval_.store(approval); }
    void SetPresentedLayer(PresentedLayer layer);

    // ---- Host side ----
    // The pending request, or nothing when the wait ended otherwise (timeout, notices or released
    // handles to drain, finish, cancellation).
    std::optional<RenderDataRequest> WaitRequest(std::chrono::milliseconds timeout);
    // Stores the response only when `request` matches the pending one exactly.
    bool Reply(const RenderDataRequest& request, RenderDataResponse response);
    std::vector<RenderNotice> TakeNotices();
    std::vector<uint64_t> TakeReleasedImages();
    bool Finished() const;
    Status Result() const;
    // -1 until the renderer recorded its render-approval observation, then 0 or 1.
    int32_t ObservedApproval() const noexcept { return observedApproval_.load(); }
    PresentedLayer CopyPresentedLayer() const;

    // ---- Either side ----
    void Cancel() noexcept;
    bool Cancelled() const noexcept { return cancelled_.load(); }

private:
    bool PendingUnansweredLocked() const noexcept;
    void ClearWaitedSemaphore() noexcept;

    const uint64_t identity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    RenderDataRequest pendingRequest_;
    bool pending_ = false;
    std::optional<RenderDataResponse> response_;
    uint64_t requestCounter_ = 0;
    std::deque<RenderNotice> notices_;
    std::string persistentMessage_;
    std::vector<uint64_t> releasedHandles_;
    bool finished_ = false;
    StatusCode resultCode_ = StatusCode::Ok;
    std::string resultMessage_;
    FailureClass resultFailureClass_ = FailureClass::Unclassified;
    std::atomic<bool> cancelled_{false};
    std::atomic<int32_t> observedApproval_{-1};
    FairRuntimeSemaphore* waitedSemaphore_ = nullptr;

    mutable std::mutex presentedLayerMutex_;
    PresentedLayer presentedLayer_;
};

// The process-wide exchange counter: 1 for the first exchange, then 2, 3, ...
uint64_t NextExchangeIdentity() noexcept;

}  // namespace velmora::native
