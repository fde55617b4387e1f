/*
 * Renders a range of frames through a plug-in and hands each finished frame to a sink.
 * Instance::Render checks the range, opens the sequence with the plug-in, and starts threads that
 * draw frame numbers from a shared counter, while the calling thread keeps serving the main queue.
 * For each frame the plug-in is first asked whether the result equals a source frame, and it
 * renders only if not. The first failure stops further frames from being started, but the sequence
 * is still closed once it was opened.
 */
#include "host/internal/Host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"

namespace velmora::host {

namespace {

std::mutex gUnsafeRenderMutex;  // for plug-ins that are not render thread safe at all

// The render window covers the full frame at scale 1: a 1920 by 1080 frame gives 0, 0, 1920, 1080.
// The GPU flags are 0, which tells the plug-in to work on the CPU.
void DefineRenderArguments(PropertySet& in, double time, int width, int height, const RenderSettings& settings) {
    in.DefineDouble(kOfxPropTime, 1, {time});
    in.DefineString(kOfxImageEffectPropFieldToRender, 1, {kOfxImageFieldNone});
    in.DefineInt(kOfxImageEffectPropRenderWindow, 4, {0, 0, width, height});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    in.DefineInt(kOfxImageEffectPropSequentialRenderStatus, 1, {settings.sequential ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropInteractiveRenderStatus, 1, {settings.interactive ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropRenderQualityDraft, 1, {settings.draft ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
    in.DefineInt(kOfxImageEffectPropOpenGLEnabled, 1, {0});
    in.DefineInt(kOfxImageEffectPropOpenCLEnabled, 1, {0});
    in.DefineInt(kOfxImageEffectPropCudaEnabled, 1, {0});
    in.DefineInt(kOfxImageEffectPropMetalEnabled, 1, {0});
}

// These arguments serve both the begin and the end action, so the plug-in sees the same range and
// flags in both. The range includes both ends and the step is one frame.
void DefineSequenceArguments(PropertySet& in, int64_t first, int64_t last, const RenderSettings& settings) {
    in.DefineDouble(kOfxImageEffectPropFrameRange, 2, {static_cast<double>(first), static_cast<double>(last)});
    in.DefineDouble(kOfxImageEffectPropFrameStep, 1, {1.0});
    in.DefineInt(kOfxPropIsInteractive, 1, {settings.interactive ? 1 : 0});
    in.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    in.DefineInt(kOfxImageEffectPropSequentialRenderStatus, 1, {settings.sequential ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropInteractiveRenderStatus, 1, {settings.interactive ? 1 : 0});
    in.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
}

// Renders one frame on the calling render thread; `premultiplied` is what the output clip says of
// its images.
Status RenderOneFrame(Host& host, EffectObject& effect, int64_t frame, FrameSink& sink, const RenderSettings& settings,
                      bool premultiplied) {
    InstanceState& state = *effect.state;
    OfxPluginEntryPoint* entry = host.Plugin()->mainEntry;
    Status error;
    // Fetched before any action runs, so a frame without a source fails without the plug-in being
    // called. It also supplies the file format and buffer size of the output.
    std::shared_ptr<const FloatFrame> source = SourceFrame(state, static_cast<double>(frame), error);
    if (!source) return error;
    FloatFrame output;
    output.width = state.width;
    output.height = state.height;
    output.fileDepth = source->fileDepth;
    output.fileChannels = source->fileChannels;
    output.premultiplied = premultiplied;
    // Starts at zero, so pixels the plug-in leaves alone come out as 0.
    output.rgba.assign(source->rgba.size(), 0.0f);

    RenderContext context;
    context.effect = &effect;
    context.time = static_cast<double>(frame);
    context.output = &output;
    context.pixelDepth = effect.host->pixelDepth;
    if (context.pixelDepth != kOfxBitDepthFloat) {
        // A second buffer in the host's pixel depth for the plug-in to fill: 8 components at 2
        // bytes take 16 bytes. For float it stays empty, which later tells that no conversion is
        // needed.
        context.convertedOutput.assign(output.rgba.size() * BytesPerComponent(context.pixelDepth), 0);
    }
    CurrentRender() = &context;
    // The context lives on this stack frame, so the pointer to it has to be cleared on every way
    // out, including early returns and exceptions.
    struct ClearRender {
        ~ClearRender() { CurrentRender() = nullptr; }
    } clearRender;

    // An unsafe plug-in shares one mutex across all instances, a fully safe one takes no lock, and
    // any other value locks per instance. The lock covers both the identity check and the render.
    const std::string safety = effect.props.GetString(kOfxImageEffectPluginRenderThreadSafety);
    std::unique_lock<std::mutex> serial;
    if (safety == kOfxImageEffectRenderUnsafe) {
        serial = std::unique_lock<std::mutex>(gUnsafeRenderMutex);
    } else if (safety != kOfxImageEffectRenderFullySafe) {
        serial = std::unique_lock<std::mutex>(state.renderMutex);
    }
    const std::string detail = "frame " + std::to_string(frame);
    PropertySet identityIn;
    identityIn.DefineDouble(kOfxPropTime, 1, {context.time});
    identityIn.DefineString(kOfxImageEffectPropFieldToRender, 1, {kOfxImageFieldNone});
    identityIn.DefineInt(kOfxImageEffectPropRenderWindow, 4, {0, 0, state.width, state.height});
    identityIn.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    identityIn.DefineInt(kOfxImageEffectPropThumbnailRender, 1, {0});
    PropertySet identityOut;
    identityOut.DefineString(kOfxPropName, 1, {""});
    // The time starts as the current one, so a plug-in that names only a clip means the same
    // frame. If it answers with time 9 while frame 10 is rendered, source frame 9 is used.
    identityOut.DefineDouble(kOfxPropTime, 1, {context.time});
    OfxStatus status = host.RunAction(entry, kOfxImageEffectActionIsIdentity, effect.Handle(), identityIn.Handle(),
                                      identityOut.Handle(), detail);
    // kOfxStatOK means the frame equals a source frame and no render is needed;
    // kOfxStatReplyDefault means it has to be rendered. Other statuses fail the frame.
    if (status == kOfxStatOK) {
        const std::string clip = identityOut.GetString(kOfxPropName);
        const double time = identityOut.GetDouble(kOfxPropTime);
        if (clip != kSourceClip) {
            return HostRequestError("the instance named '" + clip + "' as the identity of " + detail);
        }
        std::shared_ptr<const FloatFrame> identity = SourceFrame(state, time, error);
        if (!identity) return error;
        output.rgba = identity->rgba;
    } else if (status == kOfxStatReplyDefault) {
        PropertySet in;
        DefineRenderArguments(in, context.time, state.width, state.height, settings);
        status = host.RunAction(entry, kOfxImageEffectActionRender, effect.Handle(), in.Handle(), nullptr, detail);
        // A source error kept in the context comes before the action's status, so the cause is
        // reported and not just the failed render that may follow from it.
        if (!context.sourceError.ok()) return context.sourceError;
        if (status != kOfxStatOK) {
            return Status::Error(StatusCode::Internal,
                                 "render of frame " + std::to_string(frame) + " failed with " + OfxStatusName(status));
        }
        if (!context.convertedOutput.empty()) {
            ConvertToFloat(context.convertedOutput, context.pixelDepth, output.rgba);
        }
    } else {
        return Status::Error(StatusCode::Internal, "identity check of frame " + std::to_string(frame) +
                                                       " failed with " + OfxStatusName(status));
    }
    // Released before writing, so a slow sink does not hold up other renders. The sink must
    // therefore accept calls from several threads at once, with frames arriving out of order.
    serial = std::unique_lock<std::mutex>();
    return sink.Write(frame, output);
}

// Nothing thrown while a frame is rendered may reach the render thread's end, which would end the
// process: it becomes that frame's failure.
Status RenderFrameCaught(Host& host, EffectObject& effect, int64_t frame, FrameSink& sink,
                         const RenderSettings& settings, bool premultiplied) {
    try {
        return RenderOneFrame(host, effect, frame, sink, settings, premultiplied);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to come first to keep its own
        // status code.
        return Status::Error(StatusCode::OutOfMemory,
                             "render of frame " + std::to_string(frame) + " failed: out of memory");
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal,
                             "render of frame " + std::to_string(frame) + " failed: " + error.what());
    } catch (...) {
        return Status::Error(StatusCode::Internal,
                             "render of frame " + std::to_string(frame) + " failed: unexpected failure");
    }
}

}  // namespace

// Blocks until the render threads have ended. Both ends of the range are included, so first equal
// to last renders one frame. Frames written before a failure stay with the sink.
Status Instance::Render(int64_t first, int64_t last, FrameSink& sink, const RenderSettings& settings) {
    InstanceState& state = *effect_->state;
    if (!state.source) return HostRequestError("the Source clip is not connected");
    if (last < first) return HostRequestError("the frame range is empty");
    if (first < state.source->First() || last > state.source->Last()) {
        return HostRequestError("frames " + std::to_string(first) + " to " + std::to_string(last) +
                                " are outside the source clip (" + std::to_string(state.source->First()) + " to " +
                                std::to_string(state.source->Last()) + ")");
    }
    OfxPluginEntryPoint* entry = host_.Plugin()->mainEntry;
    // Runs before the output clip's premultiplication is read below, and that one answer then
    // holds for the whole range.
    RunClipPreferences(*effect_);
    const ClipObject* outputClip = effect_->FindClip(kOutputClip);
    const bool premultiplied =
        outputClip != nullptr &&
        outputClip->props.GetString(kOfxImageEffectPropPreMultiplication) == kOfxImagePreMultiplied;
    PropertySet sequence;
    DefineSequenceArguments(sequence, first, last, settings);
    OfxStatus status =
        host_.RunAction(entry, kOfxImageEffectActionBeginSequenceRender, effect_->Handle(), sequence.Handle(), nullptr);
    // Leaving here skips the end action, as the sequence was not opened.
    if (!ActionSucceeded(status)) {
        return Status::Error(StatusCode::Internal,
                             "the begin-sequence-render action failed with " + OfxStatusName(status));
    }

    std::atomic<int64_t> next{first};
    std::atomic<bool> failed{false};
    std::mutex doneMutex;
    std::condition_variable done;
    Status firstError;
    const bool inOrder = effect_->props.GetInt(kOfxImageEffectInstancePropSequentialRender) == 1;
    // No more threads than frames: 8 available threads for frames 10 to 12 give 3. An instance
    // that asks for sequential rendering gets one thread, which keeps the frames in ascending
    // order.
    const unsigned threadCount = static_cast<unsigned>(
        std::min<int64_t>(inOrder ? 1 : effect_->host->RenderThreadCount(settings.threads), last - first + 1));
    unsigned running = threadCount;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            // After a failure the other threads finish the frame they are on and take no new one.
            while (!failed.load()) {
                // fetch_add gives each number to one thread only. The counter runs past last, as
                // each thread may draw one number too many before it stops.
                const int64_t frame = next.fetch_add(1);
                if (frame > last) break;
                Status result = RenderFrameCaught(host_, *effect_, frame, sink, settings, premultiplied);
                if (!result.ok()) {
                    std::lock_guard<std::mutex> lock(doneMutex);
                    // Keeps the failure that came first in time, which need not be the lowest
                    // frame number.
                    if (firstError.ok()) firstError = result;
                    failed.store(true);
                }
            }
            std::lock_guard<std::mutex> lock(doneMutex);
            --running;
            done.notify_all();
        });
    }
    // The main thread keeps the main queue moving while the render threads work.
    for (;;) {
        // Runs without doneMutex held, so queued work does not block a thread that is reporting
        // its end. The wait below lasts at most about 2 ms before the queue is served again.
        host_.PumpMainQueue();
        std::unique_lock<std::mutex> lock(doneMutex);
        if (done.wait_for(lock, std::chrono::milliseconds(2), [&] { return running == 0; })) break;
    }
    // The threads use this function's locals by reference, so they must be joined before it
    // returns; destroying a joinable std::thread would also end the process.
    for (std::thread& thread : threads) thread.join();
    // Runs even after a failed frame, so that a begun sequence is also ended. Its own status is
    // reported only if no frame failed.
    status =
        host_.RunAction(entry, kOfxImageEffectActionEndSequenceRender, effect_->Handle(), sequence.Handle(), nullptr);
    // Serves work queued since the last pass of the loop, including by the end action.
    host_.PumpMainQueue();
    if (!firstError.ok()) return firstError;
    if (!ActionSucceeded(status)) {
        return Status::Error(StatusCode::Internal,
                             "the end-sequence-render action failed with " + OfxStatusName(status));
    }
    return Status::Success();
}

// A snapshot taken under the image lock; the count may change as soon as this returns if a render
// is running.
size_t Instance::LiveImages() const {
    std::lock_guard<std::mutex> lock(effect_->state->imageMutex);
    return effect_->state->liveImages.size();
}

}  // namespace velmora::host
