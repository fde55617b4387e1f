// The host's suites other than properties and parameters: image effect (clips and images), memory,
// multi-thread, message, progress, interact and dialog.

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <opencv2/core.hpp>

#include "host/HostInternal.h"
#include "host/LiveHandlesInternal.h"
#include "platform/ui/MainQueue.h"

namespace velmora::host {

namespace {

// Each thread has its own slot, null until something on that thread assigns it through
// CurrentRender(). Renders running in parallel therefore never see each other's context.
thread_local RenderContext* tRender = nullptr;

}  // namespace

// Returns a reference, so callers both read and replace the calling thread's context through it.
RenderContext*& CurrentRender() noexcept { return tRender; }

// Returns null and fills error on failure. The code matters to ClipGetImageUnguarded: NoFrame
// means the clip has nothing at that time, while any other code is a real read failure that gets
// reported on the render.
std::shared_ptr<const FloatFrame> SourceFrame(InstanceState& state, double time, Status& error) {
    if (!state.source) {
        error = Status::Error(StatusCode::NoFrame, "the Source clip is not connected");
        return nullptr;
    }
    const double rounded = std::nearbyint(time);
    // Only whole frame numbers are served, with a small tolerance for rounding noise. A time of
    // 12.0000000001 becomes frame 12, while 12.5 is off by 0.5 and is refused, as are NaN and
    // infinity.
    if (!std::isfinite(time) || std::fabs(time - rounded) > 1e-9) {
        error = Status::Error(StatusCode::NoFrame, "no source frame at time " + FormatDouble(time));
        return nullptr;
    }
    const auto frame = static_cast<int64_t>(rounded);
    // Both ends are inclusive: with a range of 1 to 100, frame 100 passes and 101 does not.
    if (frame < state.source->First() || frame > state.source->Last()) {
        error = Status::Error(StatusCode::NoFrame, "frame " + std::to_string(frame) + " is outside the source clip");
        return nullptr;
    }
    {
        // The lock covers the lookup only and is released before the read, so a slow load does not
        // hold up threads whose frame is already cached. Two threads that miss the same frame at
        // once will both load it.
        std::lock_guard<std::mutex> lock(state.cacheMutex);
        for (const auto& [number, cached] : state.cache) {
            if (number == frame) return cached;
        }
    }
    // Called on render threads from within the plug-in's actions: nothing may be thrown from here.
    try {
        auto loaded = std::make_shared<FloatFrame>();
        // Frames are read at the instance's size, so every cached frame shares the dimensions that
        // ClipGetRegionOfDefinition reports. A failed read is not cached, and the next call tries
        // again.
        Status read = state.source->ReadSized(frame, FrameSize{state.width, state.height}, *loaded);
        if (!read.ok()) {
            error = read;
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(state.cacheMutex);
        state.cache.emplace_back(frame, loaded);
        // Eviction follows load order, not use: a hit does not move its entry. Loading frames 1 to
        // 5 in turn drops frame 1. Dropping an entry only gives up the cache's share of the frame;
        // an image still held by the plug-in keeps its pixels.
        while (state.cache.size() > 4) {
            state.cache.pop_front();
        }
        return loaded;
    } catch (...) {
        error = Status::Error(StatusCode::OutOfMemory,
                              "cannot read image " + state.source->Name(frame) + ": out of memory for the frame");
        return nullptr;
    }
}

// Any depth other than byte or short is counted as float.
size_t BytesPerComponent(const std::string& depth) {
    if (depth == kOfxBitDepthByte) return 1;
    if (depth == kOfxBitDepthShort) return 2;
    return sizeof(float);
}

// Meant for byte and short only, because every depth that is not byte is written as 16-bit.
// ClipGetImageUnguarded skips the call for float. At byte depth 1.2 becomes 306 and is stored as
// 255, and -0.1 is stored as 0.
void ConvertFromFloat(const std::vector<float>& rgba, const std::string& depth, std::vector<unsigned char>& converted) {
    const bool bytes = depth == kOfxBitDepthByte;
    converted.resize(rgba.size() * BytesPerComponent(depth));
    const cv::Mat from(1, static_cast<int>(rgba.size()), CV_32F, const_cast<float*>(rgba.data()));
    // Both Mats are headers over the vectors' own memory. Size and type already match what
    // convertTo produces, so it writes straight into converted; a mismatch would make OpenCV
    // allocate a new buffer and leave the vector unfilled.
    cv::Mat to(1, static_cast<int>(rgba.size()), bytes ? CV_8U : CV_16U, converted.data());
    // convertTo rounds to nearest and saturates, so out-of-range samples clamp to 0 and full scale.
    from.convertTo(to, to.type(), bytes ? 255.0 : 65535.0);
}

// The reverse of ConvertFromFloat, with the same limit to byte and short. Rounding is not undone:
// 0.5 stored as byte 128 comes back as about 0.502.
void ConvertToFloat(const std::vector<unsigned char>& converted, const std::string& depth, std::vector<float>& rgba) {
    const bool bytes = depth == kOfxBitDepthByte;
    // The vector's size is in bytes, so 16 bytes of short samples give 8 floats, or two RGBA
    // pixels.
    const size_t count = converted.size() / BytesPerComponent(depth);
    rgba.resize(count);
    const cv::Mat from(1, static_cast<int>(count), bytes ? CV_8U : CV_16U,
                       const_cast<unsigned char*>(converted.data()));
    cv::Mat to(1, static_cast<int>(count), CV_32F, rgba.data());
    from.convertTo(to, CV_32F, bytes ? 1.0 / 255.0 : 1.0 / 65535.0);
}

namespace {

// ---- Image effect suite ---------------------------------------------------------------------------

EffectObject* EffectOf(OfxImageEffectHandle handle) { return EffectObject::FromHandle(handle); }

OfxStatus GetPropertySet(OfxImageEffectHandle handle, OfxPropertySetHandle* props) {
    // An injected fault wins over every check below: its status is returned before the handle is
    // examined or an output is written. The other suite functions that call CheckFault follow the
    // same pattern.
    if (auto fault = CheckFault("getPropertySet")) return *fault;
    EffectObject* effect = EffectOf(handle);
    if (effect == nullptr || props == nullptr) return kOfxStatErrBadHandle;
    *props = effect->props.Handle();
    return kOfxStatOK;
}

// The handle is the address of the effect's own paramSet member, so it is valid only as long as
// the effect is.
OfxStatus GetParamSet(OfxImageEffectHandle handle, OfxParamSetHandle* paramSet) {
    if (auto fault = CheckFault("getParamSet")) return *fault;
    EffectObject* effect = EffectOf(handle);
    if (effect == nullptr || paramSet == nullptr) return kOfxStatErrBadHandle;
    *paramSet = reinterpret_cast<OfxParamSetHandle>(&effect->paramSet);
    return kOfxStatOK;
}

OfxStatus ClipDefine(OfxImageEffectHandle handle, const char* name, OfxPropertySetHandle* props) {
    if (auto fault = CheckFault("clipDefine", name)) return *fault;
    EffectObject* effect = EffectOf(handle);
    // Clips can be added while the effect is being described, not on an instance.
    if (effect == nullptr || effect->kind == EffectKind::Instance) return kOfxStatErrBadHandle;
    if (name == nullptr || *name == '\0') return kOfxStatErrValue;
    if (effect->FindClip(name) != nullptr) return kOfxStatErrExists;
    PropertySet templateProps(name);
    DefineClipDescriptorProperties(templateProps, name);
    auto clip = std::make_unique<ClipObject>(effect, name, templateProps);
    Host::Impl* host = effect->host;
    // Installed after the clip has been built from its template, so the recorder sees what is set
    // from here on and not the defaults.
    clip->props.SetRecorder([host](const DescriptorCall& call) { host->RecordDescriptorCall(call); });
    host->RecordDescriptorCall(DescriptorCall{"clipDefine", name, "", 0});
    // The handle stays good when the clips vector grows, because the vector holds unique_ptrs and
    // the ClipObject itself does not move.
    if (props != nullptr) *props = clip->props.Handle();
    effect->clips.push_back(std::move(clip));
    return kOfxStatOK;
}

OfxStatus ClipGetHandle(OfxImageEffectHandle handle, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
    if (auto fault = CheckFault("clipGetHandle", name)) return *fault;
    EffectObject* effect = EffectOf(handle);
    if (effect == nullptr) return kOfxStatErrBadHandle;
    // A null name is answered like an unknown one, with kOfxStatErrUnknown. Both outputs are
    // optional, so a plug-in may ask for just the clip or just its properties.
    ClipObject* found = name == nullptr ? nullptr : effect->FindClip(name);
    if (found == nullptr) return kOfxStatErrUnknown;
    if (clip != nullptr) *clip = found->Handle();
    if (props != nullptr) *props = found->props.Handle();
    return kOfxStatOK;
}

OfxStatus ClipGetPropertySet(OfxImageClipHandle handle, OfxPropertySetHandle* props) {
    ClipObject* clip = ClipObject::FromHandle(handle);
    if (clip == nullptr || props == nullptr) return kOfxStatErrBadHandle;
    *props = clip->props.Handle();
    return kOfxStatOK;
}

// Fills a new image's property set. Only the raw data pointer is stored, so the caller must keep
// the buffer alive for as long as the image is.
void DefineImageProperties(PropertySet& props, ClipObject& clip, void* data, int width, int height,
                           const std::string& identifier) {
    const std::string& depth = clip.effect->host->pixelDepth;
    props.DefineString(kOfxPropType, 1, {kOfxTypeImage});
    props.DefineString(kOfxImageEffectPropPixelDepth, 1, {depth});
    props.DefineString(kOfxImageEffectPropComponents, 1, {kOfxImageComponentRGBA});
    props.DefineString(kOfxImageEffectPropPreMultiplication, 1,
                       {clip.props.GetString(kOfxImageEffectPropPreMultiplication)});
    props.DefineDouble(kOfxImageEffectPropRenderScale, 2, {1.0, 1.0});
    props.DefineDouble(kOfxImagePropPixelAspectRatio, 1, {clip.props.GetDouble(kOfxImagePropPixelAspectRatio)});
    props.DefinePointer(kOfxImagePropData, 1, {data});
    props.DefineInt(kOfxImagePropBounds, 4, {0, 0, width, height});
    props.DefineInt(kOfxImagePropRegionOfDefinition, 4, {0, 0, width, height});
    // Rows are packed without padding, four components per pixel. A width of 1920 gives 7680 bytes
    // at byte depth, 15360 at short and 30720 at float.
    props.DefineInt(kOfxImagePropRowBytes, 1, {width * 4 * static_cast<int>(BytesPerComponent(depth))});
    props.DefineString(kOfxImagePropField, 1, {kOfxImageFieldNone});
    props.DefineString(kOfxImagePropUniqueIdentifier, 1, {identifier});
    // Must stay last, since it closes the whole set once all the properties above are defined.
    props.MakeAllReadOnly();
}

// Does the work of ClipGetImage and may throw; its caller turns exceptions into a status. Output
// is served from the current render's buffers, any other clip from the source frames, and either
// way the image is registered in liveImages until it is released.
OfxStatus ClipGetImageUnguarded(ClipObject* clip, OfxTime time, OfxPropertySetHandle* image) {
    EffectObject& effect = *clip->effect;
    InstanceState& state = *effect.state;
    auto object = std::make_unique<ImageObject>();
    if (clip->name == "Output") {
        RenderContext* render = CurrentRender();
        // The output image exists only on a thread that is rendering this very effect, and only
        // for exactly the time being rendered. Source frames may be fetched for other times too.
        if (render == nullptr || render->effect != &effect || render->time != time || render->output == nullptr) {
            return kOfxStatFailed;
        }
        // A filled convertedOutput means the plug-in writes at a lower bit depth, so it takes the
        // place of the float frame. Width and height come from the float frame in both cases.
        void* data = render->convertedOutput.empty() ? static_cast<void*>(render->output->rgba.data())
                                                     : static_cast<void*>(render->convertedOutput.data());
        DefineImageProperties(object->props, *clip, data, render->output->width, render->output->height,
                              "output:" + FormatDouble(time));
    } else {
        if (clip->props.GetInt(kOfxImageClipPropConnected) == 0) return kOfxStatFailed;
        Status error;
        std::shared_ptr<const FloatFrame> frame = SourceFrame(state, time, error);
        if (!frame) {
            // An unreadable file is what the user must hear of, not the plug-in's reaction to it.
            if (RenderContext* render = CurrentRender(); render != nullptr && error.code != StatusCode::NoFrame) {
                // Only the first error of a render is kept, so later failures cannot hide the
                // cause.
                if (render->sourceError.ok()) render->sourceError = error;
            }
            return kOfxStatFailed;
        }
        // Shares ownership with the cache, so the pixels outlive an eviction for as long as the
        // plug-in holds the image.
        object->frame = frame;
        // The property holds a writable pointer; the plug-in only reads through it.
        void* data = const_cast<float*>(frame->rgba.data());
        if (effect.host->pixelDepth != kOfxBitDepthFloat) {
            // The converted copy belongs to this image alone. The cached frame stays float and can
            // serve other calls.
            ConvertFromFloat(frame->rgba, effect.host->pixelDepth, object->converted);
            data = object->converted.data();
        }
        const auto frameNumber = static_cast<int64_t>(std::nearbyint(time));
        DefineImageProperties(object->props, *clip, data, frame->width, frame->height,
                              "velmora-host:" + clip->name + ":" + state.source->Name(frameNumber));
    }
    // The address is taken before the move, and moving the unique_ptr does not move the object.
    // ClipReleaseImage finds the image again by this same address.
    PropertySet* props = &object->props;
    std::lock_guard<std::mutex> lock(state.imageMutex);
    state.liveImages.emplace(props, std::move(object));
    *image = props->Handle();
    return kOfxStatOK;
}

// The requested region is ignored and the full frame is handed out. Clips of a descriptor are
// refused, since only instances have the state the fetch relies on.
OfxStatus ClipGetImage(OfxImageClipHandle handle, OfxTime time, const OfxRectD*, OfxPropertySetHandle* image) {
    ClipObject* clip = ClipObject::FromHandle(handle);
    if (clip == nullptr || image == nullptr || clip->effect->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("clipGetImage", clip->name.c_str())) return *fault;
    NoteSuiteThread("clipGetImage");
    // The copies handed to the plug-in are frame-sized allocations; their failure is the frame's
    // failure, which must not unwind into the plug-in's code.
    try {
        return ClipGetImageUnguarded(clip, time, image);
    } catch (...) {
        RenderContext* render = CurrentRender();
        const InstanceState& state = *clip->effect->state;
        // Outside a render there is nowhere to leave the error, and an error already recorded is
        // kept. The plug-in gets kOfxStatErrMemory in every case.
        if (render != nullptr && render->sourceError.ok() && state.source) {
            render->sourceError =
                Status::Error(StatusCode::OutOfMemory,
                              "cannot read image " + state.source->Name(static_cast<int64_t>(std::nearbyint(time))) +
                                  ": out of memory for the frame");
        }
        return kOfxStatErrMemory;
    }
}

OfxStatus ClipReleaseImage(OfxPropertySetHandle handle) {
    if (auto fault = CheckFault("clipReleaseImage")) return *fault;
    NoteSuiteThread("clipReleaseImage");
    Host::Impl* host = ActiveHost();
    PropertySet* props = PropertySet::FromHandle(handle);
    if (host == nullptr || props == nullptr) return kOfxStatErrBadHandle;
    // The handle does not say which instance it belongs to, so each live instance is searched in
    // turn. A second release of the same image finds nothing and ends in kOfxStatErrBadHandle.
    for (Instance* instance : host->instances) {
        InstanceState& state = *InstanceAccess::State(*instance);
        // Declared outside the locked block so that the frame-sized buffers are freed after
        // imageMutex has been let go, without stalling threads that fetch images.
        std::unique_ptr<ImageObject> released;
        {
            std::lock_guard<std::mutex> lock(state.imageMutex);
            auto found = state.liveImages.find(props);
            if (found == state.liveImages.end()) continue;
            released = std::move(found->second);
            state.liveImages.erase(found);
        }
        return kOfxStatOK;
    }
    return kOfxStatErrBadHandle;
}

// The region is the same at every time: the instance's size with its origin at 0,0. The clip's
// connection is not consulted.
OfxStatus ClipGetRegionOfDefinition(OfxImageClipHandle handle, OfxTime, OfxRectD* bounds) {
    ClipObject* clip = ClipObject::FromHandle(handle);
    if (clip == nullptr || bounds == nullptr || clip->effect->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("clipGetRegionOfDefinition", clip->name.c_str())) return *fault;
    const InstanceState& state = *clip->effect->state;
    *bounds = OfxRectD{0.0, 0.0, static_cast<double>(state.width), static_cast<double>(state.height)};
    return kOfxStatOK;
}

// Answers 1 or 0, not an OfxStatus, and asks the active host, so the flag applies to all effects
// alike. Without an active host nothing is aborted.
int Abort(OfxImageEffectHandle) {
    NoteSuiteThread("abort");
    Host::Impl* host = ActiveHost();
    return host != nullptr && host->abort.load() ? 1 : 0;
}

// The plug-in's handle is this block's address. The vector is sized once on allocation, so its
// data pointer stays the same until the block is freed.
struct ImageMemory {
    uint32_t magic = 0x56494D47;
    std::vector<unsigned char> bytes;
};

OfxStatus ImageMemoryAlloc(OfxImageEffectHandle, size_t bytes, OfxImageMemoryHandle* memory) {
    if (auto fault = CheckFault("imageMemoryAlloc")) return *fault;
    if (memory == nullptr) return kOfxStatErrBadHandle;
    try {
        auto* block = new ImageMemory();
        // resize fills the block with zeros, unlike the malloc behind MemoryAlloc.
        block->bytes.resize(bytes);
        LiveHandles::Add(block);
        *memory = reinterpret_cast<OfxImageMemoryHandle>(block);
        return kOfxStatOK;
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    }
}

ImageMemory* MemoryOf(OfxImageMemoryHandle handle) {
    auto* block = reinterpret_cast<ImageMemory*>(handle);
    // The order matters: the address is looked up among the live handles first, and only then is
    // magic read, so a handle that has been freed is turned down without touching its memory.
    return LiveHandles::Contains(block) && block->magic == 0x56494D47 ? block : nullptr;
}

OfxStatus ImageMemoryFree(OfxImageMemoryHandle handle) {
    ImageMemory* block = MemoryOf(handle);
    if (block == nullptr) return kOfxStatErrBadHandle;
    // Unregistered before deletion, so no lookup can find the address once the memory is gone.
    LiveHandles::Remove(block);
    block->magic = 0;
    delete block;
    return kOfxStatOK;
}

// Locking keeps no count and pins nothing; it just hands out the data pointer. ImageMemoryUnlock
// accordingly does no more than check the handle.
OfxStatus ImageMemoryLock(OfxImageMemoryHandle handle, void** pointer) {
    ImageMemory* block = MemoryOf(handle);
    if (block == nullptr || pointer == nullptr) return kOfxStatErrBadHandle;
    *pointer = block->bytes.data();
    return kOfxStatOK;
}

OfxStatus ImageMemoryUnlock(OfxImageMemoryHandle handle) {
    return MemoryOf(handle) == nullptr ? kOfxStatErrBadHandle : kOfxStatOK;
}

// ---- Memory and threads -----------------------------------------------------------------------------

OfxStatus MemoryAlloc(void*, size_t bytes, void** data) {
    if (auto fault = CheckFault("memoryAlloc")) return *fault;
    if (data == nullptr) return kOfxStatErrBadHandle;
    *data = std::malloc(bytes == 0 ? 1 : bytes);
    // malloc(0) may return null, so an empty request asks for one byte instead and null here can
    // only mean that the allocation failed.
    return *data == nullptr ? kOfxStatErrMemory : kOfxStatOK;
}

// A null pointer is accepted, as free ignores it.
OfxStatus MemoryFree(void* data) {
    std::free(data);
    return kOfxStatOK;
}

// Index 0 is also what a thread not started by MultiThread reports; tSpawned tells it apart from
// the first worker.
thread_local unsigned tThreadIndex = 0;
thread_local bool tSpawned = false;

// Runs function once per index on new threads and returns when all have finished. Even a count of
// 1 gets a thread of its own, and a count of 0 is treated as 1.
OfxStatus MultiThread(OfxThreadFunctionV1 function, unsigned int count, void* argument) {
    if (auto fault = CheckFault("multiThread")) return *fault;
    if (function == nullptr) return kOfxStatErrValue;
    if (count == 0) count = 1;
    // Read here, on the calling thread, because the workers have to reproduce the caller's depth.
    // At depth 2 each worker enters two contexts before the function runs and leaves two after it.
    const int depth = CurrentActionDepth();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) {
        // Everything is captured by value: the loop changes i while earlier workers are already
        // running, so a reference would give them wrong indices.
        threads.emplace_back([=] {
            tThreadIndex = i;
            tSpawned = true;
            // Spawned threads work for the action that spawned them.
            for (int d = 0; d < depth; ++d) EnterActionContext();
            function(i, count, argument);
            for (int d = 0; d < depth; ++d) LeaveActionContext();
        });
    }
    // argument has to stay valid only until this call returns. Joining is also required by
    // std::thread, which terminates the program if a joinable thread is destroyed.
    for (std::thread& thread : threads) thread.join();
    return kOfxStatOK;
}

OfxStatus MultiThreadNumCPUs(unsigned int* count) {
    if (count == nullptr) return kOfxStatErrBadHandle;
    // hardware_concurrency returns 0 when the number is unknown; the plug-in is then told 1, so it
    // can divide by the count.
    const unsigned hardware = std::thread::hardware_concurrency();
    *count = hardware == 0 ? 1 : hardware;
    return kOfxStatOK;
}

OfxStatus MultiThreadIndex(unsigned int* index) {
    if (index == nullptr) return kOfxStatErrBadHandle;
    *index = tThreadIndex;
    return kOfxStatOK;
}

int MultiThreadIsSpawnedThread() { return tSpawned ? 1 : 0; }

// Recursive because MutexCreate may lock several times on one thread, and a plug-in may lock again
// a mutex that it already holds.
struct HostMutex {
    uint32_t magic = 0x564D5458;
    std::recursive_mutex mutex;
};

HostMutex* MutexOf(OfxMutexHandle handle) {
    auto* mutex = reinterpret_cast<HostMutex*>(handle);
    // As in MemoryOf, magic is read only once the address is known to be live.
    return LiveHandles::Contains(mutex) && mutex->magic == 0x564D5458 ? mutex : nullptr;
}

OfxStatus MutexCreate(OfxMutexHandle* handle, int lockCount) {
    if (auto fault = CheckFault("mutexCreate")) return *fault;
    if (handle == nullptr) return kOfxStatErrBadHandle;
    auto* mutex = new HostMutex();
    LiveHandles::Add(mutex);
    // The creating thread becomes the owner. With a lockCount of 2 it must unlock twice before
    // another thread can get the mutex; zero or a negative count leaves it unlocked.
    for (int i = 0; i < lockCount; ++i) mutex->mutex.lock();
    *handle = reinterpret_cast<OfxMutexHandle>(mutex);
    return kOfxStatOK;
}

// The mutex must no longer be held by any thread, since destroying a locked standard mutex is
// undefined.
OfxStatus MutexDestroy(const OfxMutexHandle handle) {
    HostMutex* mutex = MutexOf(handle);
    if (mutex == nullptr) return kOfxStatErrBadHandle;
    LiveHandles::Remove(mutex);
    mutex->magic = 0;
    delete mutex;
    return kOfxStatOK;
}

OfxStatus MutexLock(const OfxMutexHandle handle) {
    HostMutex* mutex = MutexOf(handle);
    if (mutex == nullptr) return kOfxStatErrBadHandle;
    mutex->mutex.lock();
    return kOfxStatOK;
}

// Must be called by the thread that holds the lock, once for each time it locked.
OfxStatus MutexUnLock(const OfxMutexHandle handle) {
    HostMutex* mutex = MutexOf(handle);
    if (mutex == nullptr) return kOfxStatErrBadHandle;
    mutex->mutex.unlock();
    return kOfxStatOK;
}

OfxStatus MutexTryLock(const OfxMutexHandle handle) {
    HostMutex* mutex = MutexOf(handle);
    if (mutex == nullptr) return kOfxStatErrBadHandle;
    // kOfxStatFailed normally means that another thread holds the mutex. The owner itself succeeds
    // and then owes one more unlock.
    return mutex->mutex.try_lock() ? kOfxStatOK : kOfxStatFailed;
}

// ---- Messages and progress --------------------------------------------------------------------------

std::string Format(const char* format, va_list arguments) {
    if (format == nullptr) return std::string();
    va_list copy;
    // vsnprintf uses up the va_list it is given. The measuring pass works on a copy so that the
    // original is still intact for the writing pass.
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error and an empty result both end as an empty string.
    if (size <= 0) return std::string();
    // One extra byte for the terminator vsnprintf writes, cut off again below. "frame %d" with 12
    // measures 8, is written into 9 bytes and ends as 8 characters.
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(size));
    return text;
}

// Common path of the message and progress calls that carry only text. Null type and id become
// empty strings, because a std::string must not be built from null. The record goes to the active
// host, whichever effect the plug-in named.
OfxStatus Post(HostMessage::Kind kind, const char* type, const char* id, std::string text) {
    Host::Impl* host = ActiveHost();
    if (host == nullptr) return kOfxStatErrBadHandle;
    HostMessage message;
    message.kind = kind;
    message.type = type == nullptr ? std::string() : type;
    message.id = id == nullptr ? std::string() : id;
    message.text = std::move(text);
    host->RecordMessage(std::move(message));
    return kOfxStatOK;
}

OfxStatus Message(void*, const char* type, const char* id, const char* format, ...) {
    if (auto fault = CheckFault("message", id)) return *fault;
    NoteSuiteThread("message");
    va_list arguments;
    va_start(arguments, format);
    std::string text = Format(format, arguments);
    va_end(arguments);
    const OfxStatus status = Post(HostMessage::Kind::Message, type, id, std::move(text));
    // Nobody is there to answer, so a question gets a yes, but only once it has been recorded; a
    // failed Post keeps its own status.
    if (status == kOfxStatOK && type != nullptr && std::string(type) == kOfxMessageQuestion) {
        return kOfxStatReplyYes;
    }
    return status;
}

// Recorded under its own kind, and a question type gets no special reply here, unlike in Message.
OfxStatus SetPersistentMessage(void*, const char* type, const char* id, const char* format, ...) {
    if (auto fault = CheckFault("setPersistentMessage", id)) return *fault;
    NoteSuiteThread("setPersistentMessage");
    va_list arguments;
    va_start(arguments, format);
    std::string text = Format(format, arguments);
    va_end(arguments);
    return Post(HostMessage::Kind::Persistent, type, id, std::move(text));
}

OfxStatus ClearPersistentMessage(void*) {
    if (auto fault = CheckFault("clearPersistentMessage")) return *fault;
    NoteSuiteThread("clearPersistentMessage");
    return Post(HostMessage::Kind::ClearPersistent, nullptr, nullptr, std::string());
}

OfxStatus ProgressStartV2(void*, const char* message, const char* id) {
    if (auto fault = CheckFault("progressStart", id)) return *fault;
    NoteSuiteThread("progressStart");
    return Post(HostMessage::Kind::ProgressStart, nullptr, id, message == nullptr ? std::string() : message);
}

// The first version has no message id, so null is passed on and recorded as an empty id.
OfxStatus ProgressStartV1(void* effect, const char* label) { return ProgressStartV2(effect, label, nullptr); }

// Builds its record directly because Post has no argument for the progress value. The value is
// stored as given, without clamping.
OfxStatus ProgressUpdate(void*, double progress) {
    if (auto fault = CheckFault("progressUpdate")) return *fault;
    NoteSuiteThread("progressUpdate");
    Host::Impl* host = ActiveHost();
    if (host == nullptr) return kOfxStatErrBadHandle;
    HostMessage message;
    message.kind = HostMessage::Kind::ProgressUpdate;
    message.progress = progress;
    host->RecordMessage(std::move(message));
    return kOfxStatOK;
}

OfxStatus ProgressEnd(void*) {
    if (auto fault = CheckFault("progressEnd")) return *fault;
    NoteSuiteThread("progressEnd");
    return Post(HostMessage::Kind::ProgressEnd, nullptr, nullptr, std::string());
}

// ---- Interacts and dialogs --------------------------------------------------------------------------

OfxStatus InteractSwapBuffers(OfxInteractHandle handle) {
    return InteractObject::FromHandle(handle) == nullptr ? kOfxStatErrBadHandle : kOfxStatOK;
}

OfxStatus InteractRedraw(OfxInteractHandle handle) {
    if (auto fault = CheckFault("interactRedraw")) return *fault;
    InteractObject* interact = InteractObject::FromHandle(handle);
    if (interact == nullptr) return kOfxStatErrBadHandle;
    // Requests are counted, not drawn. The atomic add lets several threads ask at once without
    // losing any.
    interact->redraws.fetch_add(1);
    return kOfxStatOK;
}

OfxStatus InteractGetPropertySet(OfxInteractHandle handle, OfxPropertySetHandle* props) {
    InteractObject* interact = InteractObject::FromHandle(handle);
    if (interact == nullptr || props == nullptr) return kOfxStatErrBadHandle;
    *props = interact->props.Handle();
    return kOfxStatOK;
}

OfxStatus RequestDialog(void* userData) {
    if (auto fault = CheckFault("RequestDialog")) return *fault;
    Host::Impl* host = ActiveHost();
    if (host == nullptr || host->plugin == nullptr) return kOfxStatFailed;
    {
        // Held just for the append and released before posting, so the queue is never entered with
        // recordMutex locked.
        std::lock_guard<std::mutex> lock(host->recordMutex);
        host->dialogRequests.push_back(reinterpret_cast<uintptr_t>(userData));
    }
    // The host shows dialogs later, from its main loop, as a real application does.
    Host* owner = &host->self;
    OfxPluginEntryPoint* entry = host->plugin->mainEntry;
    // Runs later, after this call has returned, so the host, the plug-in's entry point and
    // whatever userData points to must still exist by then. userData is passed back in place of
    // the action's handle.
    const bool posted = host->queue->Post([owner, entry, userData] {
        const OfxStatus status = owner->RunAction(entry, kOfxActionDialog, userData, nullptr, nullptr, "dialog");
        Host::Impl& impl = owner->Internals();
        // Locked only after the action is done. The dialog action may itself call RequestDialog,
        // which takes the same non-recursive mutex and would deadlock if it were held across
        // RunAction.
        std::lock_guard<std::mutex> lock(impl.recordMutex);
        impl.dialogResults.push_back(status);
    });
    // When the queue refuses the task the plug-in sees a failure, yet the request remains in
    // dialogRequests.
    return posted ? kOfxStatOK : kOfxStatFailed;
}

// Nothing is redrawn; the call serves only as a point where a fault can be injected.
OfxStatus NotifyRedrawPending() {
    if (auto fault = CheckFault("NotifyRedrawPending")) return *fault;
    return kOfxStatOK;
}

}  // namespace

// The entries are matched to the suite's function pointers by position, so their order must follow
// the OpenFX struct. The table is static, so its address stays valid for plug-ins that keep it;
// the same goes for the suites below.
const OfxImageEffectSuiteV1& ImageEffectSuite() noexcept {
    static const OfxImageEffectSuiteV1 suite{GetPropertySet,
                                             GetParamSet,
                                             ClipDefine,
                                             ClipGetHandle,
                                             ClipGetPropertySet,
                                             ClipGetImage,
                                             ClipReleaseImage,
                                             ClipGetRegionOfDefinition,
                                             Abort,
                                             ImageMemoryAlloc,
                                             ImageMemoryFree,
                                             ImageMemoryLock,
                                             ImageMemoryUnlock};
    return suite;
}

const OfxMemorySuiteV1& MemorySuite() noexcept {
    static const OfxMemorySuiteV1 suite{MemoryAlloc, MemoryFree};
    return suite;
}

const OfxMultiThreadSuiteV1& MultiThreadSuite() noexcept {
    static const OfxMultiThreadSuiteV1 suite{
        MultiThread, MultiThreadNumCPUs, MultiThreadIndex, MultiThreadIsSpawnedThread, MutexCreate, MutexDestroy,
        MutexLock,   MutexUnLock,        MutexTryLock};
    return suite;
}

const OfxMessageSuiteV1& MessageSuiteV1() noexcept {
    static const OfxMessageSuiteV1 suite{Message};
    return suite;
}

const OfxMessageSuiteV2& MessageSuiteV2() noexcept {
    static const OfxMessageSuiteV2 suite{Message, SetPersistentMessage, ClearPersistentMessage};
    return suite;
}

// Differs from version 2 only in the start function; update and end are shared.
const OfxProgressSuiteV1& ProgressSuiteV1() noexcept {
    static const OfxProgressSuiteV1 suite{ProgressStartV1, ProgressUpdate, ProgressEnd};
    return suite;
}

const OfxProgressSuiteV2& ProgressSuiteV2() noexcept {
    static const OfxProgressSuiteV2 suite{ProgressStartV2, ProgressUpdate, ProgressEnd};
    return suite;
}

const OfxInteractSuiteV1& InteractSuite() noexcept {
    static const OfxInteractSuiteV1 suite{InteractSwapBuffers, InteractRedraw, InteractGetPropertySet};
    return suite;
}

const OfxDialogSuiteV1& DialogSuite() noexcept {
    static const OfxDialogSuiteV1 suite{RequestDialog, NotifyRedrawPending};
    return suite;
}

}  // namespace velmora::host
