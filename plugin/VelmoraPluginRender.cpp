// The host render action. The renderer runs on one of the instance's worker threads; this host
// thread stays in the action and serves it through the render exchange: it fetches the clip images
// the worker asks for, releases the ones the worker returns, and passes host aborts on as
// cancellation. All OFX calls stay on this thread.

#include <map>
#include <memory>

#include "diagnostics/DiagnosticLog.h"
#include "image/HostEncoding.h"
#include "plugin/HostQualification.h"
#include "plugin/VelmoraPlugin.h"
#include "rights/RightsCertification.h"
#include "runtime/ResidentArenaTrim.h"

namespace {

using velmora::native::RenderDataRequest;
using velmora::native::RenderDataResponse;
using velmora::native::RenderExchange;
using velmora::native::RenderImage;
using velmora::native::RenderNotice;
using velmora::native::RenderRequestKind;

// Cancels the exchange and waits for the job on every exit of the action.
struct JoinProcessing {
    RenderExchange& exchange;
    std::shared_ptr<velmora::native::RenderWorker::Completion> completion;
    ~JoinProcessing() {
        exchange.Cancel();
        if (completion) completion->Wait();
    }
};

int32_t ComponentCount(OFX::PixelComponentEnum components) {
    switch (components) {
    case OFX::ePixelComponentRGBA: return 4;
    case OFX::ePixelComponentRGB: return 3;
    default: return 0;
    }
}

int32_t AlphaOf(OFX::PreMultiplicationEnum premultiplication) {
    switch (premultiplication) {
    case OFX::eImageUnPreMultiplied: return static_cast<int32_t>(velmora::HostAlpha::Straight);
    case OFX::eImagePreMultiplied: return static_cast<int32_t>(velmora::HostAlpha::Premultiplied);
    case OFX::eImageOpaque: break;
    }
    return static_cast<int32_t>(velmora::HostAlpha::Opaque);
}

}  // namespace

void VelmoraPlugin::render(const OFX::RenderArguments& args) {
    struct TrimOnExit {
        ~TrimOnExit() { velmora::native::runtime::ScheduleResidentArenaTrim(); }
    } trim;
    velmora::native::ProductionRenderArguments arguments;
    arguments.time = args.time;
    arguments.renderWindow = {args.renderWindow.x1, args.renderWindow.y1, args.renderWindow.x2, args.renderWindow.y2};
    arguments.renderScaleX = args.renderScale.x;
    arguments.renderScaleY = args.renderScale.y;
    const OfxRangeD range = sourceClip_->getFrameRange();
    arguments.sourceFirstFrame = range.min;
    arguments.sourceLastFrame = range.max;
    arguments.interactive = args.interactiveRenderStatus;
    arguments.draft = args.renderQualityDraft;
    arguments.sequential = args.sequentialRenderStatus;
    arguments.backgroundRuntimeLoading = velmora::QualifiedRuntimeLoadingHost();
    arguments.cadenceMode = velmora::HostInteractiveCadenceMode();
    arguments.hostColourspace = sourceClip_->getPropertySet().propGetString(kOfxImageClipPropColourspace, 0, false);
    const velmora::HostEncodingMatch encoding = velmora::HostEncodingForOfxColourspace(arguments.hostColourspace);
    arguments.hostEncoding = encoding.encoding;
    arguments.hostEncodingKnown = encoding.known;
    if (arguments.hostColourspace.empty() && velmora::HostIsNuke()) {
        arguments.hostEncoding = velmora::HostEncoding::LinearRec709;
        arguments.hostEncodingKnown = true;
        arguments.hostColourspace = "nuke-scene-linear";
    }
    arguments.pixelAspectRatio = sourceClip_->getPixelAspectRatio();

    RenderExchange exchange;
    std::map<uint64_t, std::unique_ptr<OFX::Image>> hostImages;
    std::vector<RenderNotice> deferred;
    JoinProcessing join{exchange, nullptr};
    auto submitted = workerPool_->Submit([this, &exchange, &arguments] { Execute(exchange, arguments); });
    join.completion = *submitted;

    const auto drain = [&] {
        for (uint64_t handle : exchange.TakeReleasedImages()) hostImages.erase(handle);
        for (RenderNotice& notice : exchange.TakeNotices()) {
            if (notice.kind == velmora::native::kRenderNoticeDeferredMessage) deferred.push_back(std::move(notice));
        }
    };
    const auto serve = [&](const RenderDataRequest& request) {
        RenderDataResponse response;
        try {
            if (request.kind == RenderRequestKind::Settings) {
                response.error = "Render settings are not available to this renderer.";
                return response;
            }
            const bool output = request.kind == RenderRequestKind::OutputImage;
            std::unique_ptr<OFX::Image> image((output ? outputClip_ : sourceClip_)->fetchImage(request.time));
            if (!image) {
                const bool aborted = abort();
                if (aborted) exchange.Cancel();
                velmora::WriteDiagnosticLogLine(std::string("render host supplied no image kind=") +
                                                (output ? "output" : "source") +
                                                " aborted=" + (aborted ? "true" : "false"));
                return response;
            }
            auto lent = std::make_unique<RenderImage>();
            const OfxRectI bounds = image->getBounds();
            const OfxRectI rod = image->getRegionOfDefinition();
            lent->pixels = static_cast<float*>(image->getPixelAddress(bounds.x1, bounds.y1));
            lent->rowBytes = image->getRowBytes();
            lent->bounds = {bounds.x1, bounds.y1, bounds.x2, bounds.y2};
            lent->regionOfDefinition = {rod.x1, rod.y1, rod.x2, rod.y2};
            lent->components = ComponentCount(image->getPixelComponents());
            lent->alpha = AlphaOf(image->getPreMultiplication());
            lent->floatPixels = image->getPixelDepth() == OFX::eBitDepthFloat;
            lent->pixelAspectRatio = image->getPixelAspectRatio();
            lent->hostHandle = request.sequence;
            lent->isOutput = output;
            if (velmora::HostImageIdentifierNamesContent()) lent->contentIdentifier = image->getUniqueIdentifier();
            hostImages[request.sequence] = std::move(image);
            response.image = std::move(lent);
        } catch (const std::exception& error) {
            response.error = error.what();
        } catch (...) {
            response.error = "The host could not acquire render data.";
        }
        return response;
    };

    const auto jobDone = [&] {
        std::lock_guard<std::mutex> lock(join.completion->mutex);
        return join.completion->done;
    };
    // The job's completion also ends the loop, in case its finish could not be recorded.
    while (!exchange.Finished() && !jobDone()) {
        if (abort()) exchange.Cancel();
        drain();
        std::optional<RenderDataRequest> request = exchange.WaitRequest(std::chrono::milliseconds(8));
        if (request) exchange.Reply(*request, serve(*request));
    }
    join.completion->Wait();
    drain();
    if (exchange.ObservedApproval() >= 0) {
        velmora::rights::PublishRenderApprovalDecision(exchange.ObservedApproval() != 0);
    }
    const velmora::Status status = exchange.Result();
    const bool aborted = !status.ok() && abort();
    if (!aborted) {
        for (const RenderNotice& notice : deferred) {
            try {
                setPersistentMessage(status.ok() ? OFX::Message::eMessageWarning : OFX::Message::eMessageError,
                                     notice.channel, notice.text);
            } catch (...) {
                velmora::WriteDiagnosticLogLine("host did not accept a render status projection");
            }
        }
    }
    if (!status.ok() && !aborted) {
        const bool memory = status.code == velmora::StatusCode::GpuOutOfMemory ||
                            status.code == velmora::StatusCode::OutOfMemory;
        OFX::throwSuiteStatusException(memory && !velmora::HostIsNuke() ? kOfxStatErrMemory : kOfxStatFailed);
    }
}
