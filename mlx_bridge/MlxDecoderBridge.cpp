/*
 * Runs an exported decoder function behind a C interface, handing the work of create, decode,
 * status and destroy to one worker thread while the caller waits. Create imports the function,
 * warms it up and returns a handle; decode takes that handle, reuses or uploads the source arrays,
 * evaluates the function and copies clamped values into the caller's buffers. Handles share the
 * backend, its memory limits and a small source cache, guarded by g_mlx_mutex. Failures in create
 * and decode come back as result codes with a message in the status record. Destroying the last
 * handle empties the source cache.
 */
#include "mlx_bridge/MlxDecoderBridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "mlx_bridge/MlxBackendInternal.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with hidden symbols.
#define VELMORA_BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

struct VelmoraMlxBridgeHandle {
    velmora::mlx_bridge::Function imported;
    // Empty when the caller did not ask for compilation, and again once a decode has had to fall
    // back to the imported function.
    velmora::mlx_bridge::Function compiled;
    bool clearCache = false;
    // The limits as resolved at create, with zero options already replaced. Decode sets them again
    // because handles share one backend.
    uint64_t memoryLimit = 0;
    uint64_t cacheLimit = 0;
    uint32_t rgbDimension = 512;
    uint32_t role = 0;
    int32_t lastResult = 0;
    char lastMessage[VELMORA_MLX_BRIDGE_MESSAGE_CAPACITY] = "MLX decoder is ready";
};

namespace velmora::mlx_bridge {
namespace {

using Handle = VelmoraMlxBridgeHandle;
using StatusRecord = VelmoraMlxBridgeStatusV1;

// The feature volume in floats: 32 * 16 * 64 * 64 = 2097152. The keypoints are 21 * 3 = 63 floats
// and the occlusion map 64 * 64 = 4096.
constexpr uint64_t kFeatureCount = 2097152;
constexpr uint64_t kKeypointCount = 63;
constexpr uint64_t kOcclusionCount = 4096;
// One byte is held back so that a message cut to fit still ends in a NUL.
constexpr size_t kMessageBytes = VELMORA_MLX_BRIDGE_MESSAGE_CAPACITY - 1;

const char kCreateInvalid[] = "MLX bridge create arguments or ABI version are invalid";
const char kDecodeInvalid[] = "MLX decoder input/output schema or values are invalid";
const char kStatusInvalid[] = "MLX bridge status arguments are invalid";
const char kReportingFailed[] = "MLX operation failed while reporting an exception";

// The library's only exception type: the decoder broke its output contract.
class SchemaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Backend selection ------------------------------------------------------------------------

class UnavailableArray final : public Array {
public:
    std::vector<int64_t> Shape() const override { return {}; }
    bool IsFloat32() const override { return false; }
    bool RowContiguous() const override { return false; }
    const float* Data() const override { return nullptr; }
    size_t Size() const override { return 0; }
};

// This build has no MLX: no GPU device, and every operation that would need one refuses.
class UnavailableBackend final : public Backend {
public:
    // The one query that answers instead of throwing, so create can report a missing GPU device as
    // an ordinary result before it touches anything else.
    bool GpuAvailable() override { return false; }
    void UseGpuAsDefaultDevice() override { Refuse(); }
    uint64_t MemoryLimit() override { Refuse(); }
    void SetMemoryLimit(uint64_t) override { Refuse(); }
    void SetCacheLimit(uint64_t) override { Refuse(); }
    uint64_t ActiveMemory() override { Refuse(); }
    uint64_t PeakMemory() override { Refuse(); }
    uint64_t CacheMemory() override { Refuse(); }
    void ResetPeakMemory() override { Refuse(); }
    void ClearCache() override { Refuse(); }
    Function ImportFunction(const std::string&) override { Refuse(); }
    Function Compile(Function) override { Refuse(); }
    ArrayPtr Zeros(const std::vector<int64_t>&) override { Refuse(); }
    ArrayPtr FromBuffer(const float*, const std::vector<int64_t>&) override { Refuse(); }
    ArrayPtr Transpose(const ArrayPtr&, const std::vector<int>&) override { Refuse(); }
    ArrayPtr Contiguous(const ArrayPtr&) override { Refuse(); }
    void Eval(const ArrayList&) override { Refuse(); }
    ArrayPtr Detach(const ArrayPtr&) override { Refuse(); }

private:
    // Being noreturn, it lets overrides with a return type consist of this call alone.
    [[noreturn]] static void Refuse() { throw std::runtime_error("MLX is not available in this build"); }
};

std::mutex& BackendMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out the slot itself, not a copy, so callers hold BackendMutex for as long as they use the
// reference.
std::shared_ptr<Backend>& BackendSlot() {
    static std::shared_ptr<Backend> slot = std::make_shared<UnavailableBackend>();
    return slot;
}

// Returns a copy of the pointer; a caller that keeps it can go on using its backend after
// SetBackendForTesting has replaced the slot.
std::shared_ptr<Backend> CurrentBackend() {
    std::lock_guard<std::mutex> lock(BackendMutex());
    return BackendSlot();
}

// ---- Process-wide MLX state (guarded by g_mlx_mutex) ------------------------------------------

struct CachedSource {
    // The caller's key for a source. A hit is decided by this number alone, so changed feature or
    // keypoint values need a new identity. Zero is refused by DecodeArgumentsValid.
    uint64_t identity = 0;
    ArrayPtr feature;
    ArrayPtr keypoints;
};

// Where both locks are held, this one is taken first and BackendMutex inside it, through
// CurrentBackend.
std::mutex g_mlx_mutex;
// Handles that create has given out and destroy has not yet taken back. The source cache lives
// until this count returns to zero.
uint64_t g_live_handles = 0;
uint64_t g_device_default_memory_limit = 0;
bool g_device_default_memory_limit_read = false;
// Most recently used first, at most two entries between decodes, and shared by the handles of the
// process.
std::list<CachedSource> g_source_cache;

// Cuts the text to kMessageBytes and zeroes the rest of the buffer, so no tail of a longer earlier
// message remains.
void CopyMessage(char* destination, const std::string& text) {
    const size_t n = std::min(text.size(), kMessageBytes);
    std::memcpy(destination, text.data(), n);
    std::memset(destination + n, 0, VELMORA_MLX_BRIDGE_MESSAGE_CAPACITY - n);
}

// The size the caller wrote into the record is the evidence of its layout, so a null record or one
// of another size is left untouched. Error paths can therefore call this before the record has
// been checked.
void FillStatus(StatusRecord* record, const Handle* handle, int32_t result, const std::string& message) {
    if (record == nullptr || record->struct_size != VELMORA_MLX_BRIDGE_STATUS_SIZE) return;
    // Clears the record from byte 16 to its end, so nothing from an earlier call survives there
    // when a step below is skipped.
    std::memset(reinterpret_cast<char*>(record) + 16, 0, sizeof(StatusRecord) - 16);
    record->struct_size = VELMORA_MLX_BRIDGE_STATUS_SIZE;
    record->abi_version = VELMORA_MLX_BRIDGE_ABI_VERSION;
    record->result = result;
    record->has_handle = handle != nullptr ? 1u : 0u;
    if (handle != nullptr) {
        record->rgb_dimension = handle->rgbDimension;
        record->role = handle->role;
    }
    try {
        Backend& backend = *CurrentBackend();
        record->active_memory_bytes = backend.ActiveMemory();
        record->peak_memory_bytes = backend.PeakMemory();
        record->cache_memory_bytes = backend.CacheMemory();
        if (handle != nullptr) {
            record->memory_limit_bytes = handle->memoryLimit;
            record->cache_limit_bytes = handle->cacheLimit;
        } else {
            record->memory_limit_bytes = backend.MemoryLimit();
            // Backend offers no way to read the cache limit, so without a handle there is no
            // figure to report.
            record->cache_limit_bytes = 0;
        }
    } catch (...) {
        // Telemetry is best effort: the fields not reached stay zero.
    }
    // Outside the try block, so the message arrives even when the backend refused the telemetry.
    CopyMessage(record->message, message);
}

// Stores the failure in the handle as well, so that a later status query repeats it. Create passes
// a null handle because none has been given out yet. Callers hold g_mlx_mutex.
void RememberFailure(Handle* handle, StatusRecord* record, int32_t code, const std::string& text) {
    if (handle != nullptr) {
        handle->lastResult = code;
        CopyMessage(handle->lastMessage, text);
    }
    FillStatus(record, handle, code, text);
}

// Picks the result code from the error's text first and from defaultCode otherwise. A
// runtime_error saying "Memory limit exceeded" with a default of EVALUATION_FAILED becomes
// OUT_OF_MEMORY. The text "std::bad_alloc" contains none of the three phrases, so handlers for
// bad_alloc pass OUT_OF_MEMORY as the default themselves.
int32_t ClassifyException(Handle* handle, StatusRecord* record, const char* context, const std::exception& error,
                          int32_t defaultCode) {
    try {
        const std::string what = error.what();
        std::string lower = what;
        // std::tolower is undefined for negative values other than EOF, hence the cast before the
        // call.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int32_t code = defaultCode;
        if (lower.find("out of memory") != std::string::npos || lower.find("memory limit") != std::string::npos ||
            lower.find("allocation") != std::string::npos) {
            code = VELMORA_MLX_BRIDGE_OUT_OF_MEMORY;
        }
        RememberFailure(handle, record, code, std::string(context) + ": " + what);
        return code;
    } catch (...) {
        // Building the strings above can itself run out of memory; this second attempt uses a
        // fixed text and the default code.
        RememberFailure(handle, record, defaultCode, kReportingFailed);
        return defaultCode;
    }
}

// ---- Executor -------------------------------------------------------------------------------

class MlxExecutor {
public:
    // The lock is held while the thread starts, so Loop cannot proceed until the wait releases it.
    // Returning only after started_ is set guarantees that workerId_ is in place before OnWorker
    // is first called.
    MlxExecutor() {
        std::unique_lock<std::mutex> lock(mutex_);
        worker_ = std::thread([this] { Loop(); });
        startedCv_.wait(lock, [this] { return started_; });
    }

    ~MlxExecutor() { Stop(); }

    // Refuses new tasks, lets the worker finish those already queued and waits for it. A later
    // call finds the thread no longer joinable and returns.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        workCv_.notify_all();
        if (worker_.joinable()) {
            // A thread cannot join itself, so a stop that runs on the worker detaches it instead.
            if (std::this_thread::get_id() == worker_.get_id()) {
                worker_.detach();
            } else {
                worker_.join();
            }
        }
    }

    // Reads workerId_ without the lock, which works because it is written once, before the
    // constructor returns.
    bool OnWorker() const { return std::this_thread::get_id() == workerId_; }

    // Counts waiting tasks only; the one being run has already left its queue.
    size_t Queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return decode_.size() + general_.size();
    }

    // Queues the task and blocks until it has run; an exception thrown by the task is rethrown
    // here by the future. On the worker itself the task runs at once, since waiting for its own
    // queue would deadlock.
    template <typename Result>
    Result Run(std::function<Result()> task, bool decodeQueue) {
        if (OnWorker()) return task();
        // std::function needs a copyable target and packaged_task can only be moved, so the queued
        // lambda holds it through a shared pointer.
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(task));
        std::future<Result> future = packaged->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Tested under the same lock as the push: a task is either refused or queued before
            // Loop can find both queues empty and return, so no caller waits for a task that will
            // not run.
            if (stopping_) throw std::runtime_error("MLX executor is stopping");
            (decodeQueue ? decode_ : general_).push_back([packaged] { (*packaged)(); });
        }
        workCv_.notify_one();
        return future.get();
    }

private:
    void Loop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workerId_ = std::this_thread::get_id();
            started_ = true;
        }
        startedCv_.notify_all();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workCv_.wait(lock, [this] { return stopping_ || !decode_.empty() || !general_.empty(); });
                // Waiting decodes go before all other work. With a create and a status queued and
                // then a decode, the order is decode, create, status. A task already running is
                // not interrupted, and each queue keeps its own order.
                if (!decode_.empty()) {
                    task = std::move(decode_.front());
                    decode_.pop_front();
                } else if (!general_.empty()) {
                    task = std::move(general_.front());
                    general_.pop_front();
                } else {
                    return;  // stopping and drained
                }
            }
            // Runs with mutex_ released, so other threads can queue meanwhile. The packaged_task
            // catches what the body throws, which keeps exceptions from ending the thread.
            task();
        }
    }

    // Guards both queues, started_ and stopping_.
    std::mutex mutex_;
    std::condition_variable startedCv_;
    std::condition_variable workCv_;
    std::deque<std::function<void()>> decode_;
    std::deque<std::function<void()>> general_;
    std::thread worker_;
    std::thread::id workerId_;
    bool started_ = false;
    bool stopping_ = false;
};

std::mutex& ExecutorMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty until Executor() is first called; ExecutorMutex guards it.
std::shared_ptr<MlxExecutor>& ExecutorSlot() {
    static std::shared_ptr<MlxExecutor> slot;
    return slot;
}

// Process exit stops the executor after every static constructed before it; tests stop it early.
struct ExecutorAtExit {
    ~ExecutorAtExit() {
        // The pointer is copied and the mutex released before Stop, because Stop waits for queued
        // tasks and one that calls back into the bridge needs ExecutorMutex. The test functions
        // below follow the same pattern.
        std::shared_ptr<MlxExecutor> executor;
        {
            std::lock_guard<std::mutex> lock(ExecutorMutex());
            executor = ExecutorSlot();
        }
        if (executor) executor->Stop();
    }
};

std::shared_ptr<MlxExecutor> Executor() {
    // The mutex and slot must outlive the exit hook, so they are constructed before it.
    std::mutex& mutex = ExecutorMutex();
    // Called only to construct the slot now: statics are destroyed in reverse order of
    // construction.
    ExecutorSlot();
    static ExecutorAtExit atExit;
    (void)atExit;
    std::lock_guard<std::mutex> lock(mutex);
    // A stopped executor stays in the slot and refuses work in Run; a new one is made only after
    // ResetExecutorForTesting has emptied it.
    if (!ExecutorSlot()) ExecutorSlot() = std::make_shared<MlxExecutor>();
    return ExecutorSlot();
}

// Runs an export on the executor. A failure to reach it is classified under the context given.
int32_t RunExport(std::function<int32_t()> body, bool decodeQueue, Handle* handle, StatusRecord* status,
                  const char* context, const char* unknownText) {
    try {
        std::shared_ptr<MlxExecutor> executor = Executor();
        if (executor->OnWorker()) return body();
        return executor->Run<int32_t>(std::move(body), decodeQueue);
    } catch (const std::exception& error) {
        // This handler runs outside the body's own lock, often on the caller's thread, so it takes
        // the mutex before writing to the handle.
        std::lock_guard<std::mutex> lock(g_mlx_mutex);
        return ClassifyException(handle, status, context, error, VELMORA_MLX_BRIDGE_INTERNAL_FAILURE);
    } catch (...) {
        std::lock_guard<std::mutex> lock(g_mlx_mutex);
        RememberFailure(handle, status, VELMORA_MLX_BRIDGE_INTERNAL_FAILURE, unknownText);
        return VELMORA_MLX_BRIDGE_INTERNAL_FAILURE;
    }
}

// ---- Decoder contract -----------------------------------------------------------------------

bool HasShape(const ArrayPtr& array, const std::vector<int64_t>& shape) {
    // Every dimension must match exactly, and a null array fails the test instead of being
    // dereferenced.
    return array && array->IsFloat32() && array->Shape() == shape;
}

ArrayList CheckedOutputs(Backend& backend, const Function& function, const ArrayList& inputs, uint32_t d) {
    ArrayList outputs = function(inputs);
    const int64_t dim = d;
    // MLX knows type and shape before evaluation, so a decoder with the wrong schema is refused
    // before the costly Eval. With d = 256 the first output must be {1, 256, 256, 3}; the second
    // is {1, 64, 64, 1} for either dimension.
    if (outputs.size() != 2 || !HasShape(outputs[0], {1, dim, dim, 3}) || !HasShape(outputs[1], {1, 64, 64, 1})) {
        throw SchemaError("decoder returned an unexpected output schema");
    }
    outputs[0] = backend.Contiguous(outputs[0]);
    outputs[1] = backend.Contiguous(outputs[1]);
    backend.Eval(outputs);
    // Checked after Eval because the layout belongs to the evaluated array. The readers walk
    // Data() as a flat row-major run, which would give values in the wrong order for any other
    // layout.
    if (!outputs[0]->RowContiguous() || !outputs[1]->RowContiguous()) {
        throw SchemaError("decoder returned non-contiguous values");
    }
    return outputs;
}

void PrimeImportedFunction(Backend& backend, Handle& handle) {
    // Zeros in the shapes and order that DecodeOnWorker passes: feature, source keypoints, driving
    // keypoints. A change to one of the two places needs the same change in the other.
    ArrayList inputs = {backend.Zeros({1, 16, 64, 64, 32}), backend.Zeros({1, 21, 3}), backend.Zeros({1, 21, 3})};
    // Only the imported function is tried here; a compiled one first runs in a decode, where the
    // imported one stands behind it.
    ArrayList outputs = CheckedOutputs(backend, handle.imported, inputs, handle.rgbDimension);
    for (const ArrayPtr& output : outputs) {
        const float* data = output->Data();
        if (data == nullptr) throw SchemaError("decoder warmup returned non-finite values");
        for (size_t i = 0, n = output->Size(); i < n; ++i) {
            if (!std::isfinite(data[i])) throw SchemaError("decoder warmup returned non-finite values");
        }
    }
    CopyMessage(handle.lastMessage, "MLX decoder is ready; imported function primed");
}

// Swallows its own failure so that the warmup error remains the one reported.
void ClearCacheAfterFailedWarmup(Backend& backend) {
    try {
        backend.ClearCache();
    } catch (...) {
    }
}

// Clamps to 0..1: -0.2 becomes 0, 1.7 becomes 1 and 0.4 is kept. Null or short data is refused
// before the first write, but a non-finite value is found on the way, so the destination then
// holds the elements before it.
void CopyClamped(const ArrayPtr& array, float* destination, size_t count) {
    const float* data = array->Data();
    if (data == nullptr || array->Size() < count) throw SchemaError("decoder returned non-finite values");
    for (size_t i = 0; i < count; ++i) {
        const float v = data[i];
        if (!std::isfinite(v)) throw SchemaError("decoder returned non-finite values");
        destination[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }
}

void OutputStep(Backend& backend, const Function& function, const ArrayList& inputs, uint32_t d, float* rgb,
                float* occlusion) {
    ArrayList outputs = CheckedOutputs(backend, function, inputs, d);
    // For d = 512 this writes 786432 floats, for 256 it writes 196608; DecodeArgumentsValid has
    // already matched the caller's count to that figure.
    CopyClamped(outputs[0], rgb, static_cast<size_t>(d) * d * 3);
    CopyClamped(outputs[1], occlusion, kOcclusionCount);
}

bool AllFinite(const float* values, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

// ---- Export bodies (run on the executor) ------------------------------------------------------

int32_t CreateOnWorker(const std::string& path, VelmoraMlxBridgeCreateOptionsV1 options,
                       VelmoraMlxBridgeHandle** outHandle, StatusRecord* status) {
    // The executor already runs the bodies one at a time; the lock also keeps out callers' threads
    // that are recording a failure in RunExport.
    std::lock_guard<std::mutex> lock(g_mlx_mutex);
    std::shared_ptr<Backend> backendRef = CurrentBackend();
    Backend& backend = *backendRef;
    std::unique_ptr<Handle> handle;
    try {
        struct stat info {};
        // stat follows symbolic links, so a link to a regular file passes while a directory does
        // not.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            RememberFailure(nullptr, status, VELMORA_MLX_BRIDGE_FUNCTION_UNAVAILABLE,
                            "MLX function is missing or is not a regular file");
            return VELMORA_MLX_BRIDGE_FUNCTION_UNAVAILABLE;
        }
        if (!backend.GpuAvailable()) {
            RememberFailure(nullptr, status, VELMORA_MLX_BRIDGE_FUNCTION_UNAVAILABLE, "MLX GPU device is unavailable");
            return VELMORA_MLX_BRIDGE_FUNCTION_UNAVAILABLE;
        }
        backend.UseGpuAsDefaultDevice();
        // Read once, before this code first sets a limit. Otherwise a create that asks for the
        // default would inherit whatever limit the previous handle had set.
        if (!g_device_default_memory_limit_read) {
            g_device_default_memory_limit = backend.MemoryLimit();
            g_device_default_memory_limit_read = true;
        }
        // Zero means the default. With a device default of 8 GiB, options 0 and 0 give 8 GiB for
        // both limits, while 4 GiB and 0 give 4 GiB for both.
        const uint64_t memoryLimit =
            options.memory_limit_bytes != 0 ? options.memory_limit_bytes : g_device_default_memory_limit;
        const uint64_t cacheLimit = options.cache_limit_bytes != 0 ? options.cache_limit_bytes : memoryLimit;
        backend.SetMemoryLimit(memoryLimit);
        backend.SetCacheLimit(cacheLimit);
        // Peak memory is counted afresh from here, import and warmup included, for the whole
        // backend and not just this handle.
        backend.ResetPeakMemory();

        // Works on the text alone, without asking the file system: "a/./b/../f" becomes "a/f".
        const std::string normalised = std::filesystem::path(path).lexically_normal().string();
        handle = std::make_unique<Handle>();
        handle->imported = backend.ImportFunction(normalised);
        if (options.compile == 1) {
            Function imported = handle->imported;
            // The lambda owns a copy of the imported function, so the compiled one does not depend
            // on the handle; handle->imported stays for warmup and fallback.
            handle->compiled = backend.Compile([imported](const ArrayList& inputs) { return imported(inputs); });
        }
        handle->rgbDimension = options.rgb_dimension;
        handle->role = options.role;
        handle->clearCache = options.clear_cache_after_decode == 1;
        handle->memoryLimit = memoryLimit;
        handle->cacheLimit = cacheLimit;
    } catch (const std::bad_alloc& error) {
        return ClassifyException(nullptr, status, "MLX decoder import", error, VELMORA_MLX_BRIDGE_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        return ClassifyException(nullptr, status, "MLX decoder import", error, VELMORA_MLX_BRIDGE_FUNCTION_UNAVAILABLE);
    } catch (...) {
        RememberFailure(nullptr, status, VELMORA_MLX_BRIDGE_INTERNAL_FAILURE,
                        "MLX decoder import failed with an unknown error");
        return VELMORA_MLX_BRIDGE_INTERNAL_FAILURE;
    }

    // Separate from the import so that a warmup failure carries its own context and codes and also
    // clears the allocation cache. On each early return the unique_ptr frees the handle.
    try {
        PrimeImportedFunction(backend, *handle);
    } catch (const SchemaError& error) {
        ClearCacheAfterFailedWarmup(backend);
        return ClassifyException(nullptr, status, "MLX decoder warmup", error, VELMORA_MLX_BRIDGE_SCHEMA_VIOLATION);
    } catch (const std::bad_alloc& error) {
        ClearCacheAfterFailedWarmup(backend);
        return ClassifyException(nullptr, status, "MLX decoder warmup", error, VELMORA_MLX_BRIDGE_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        ClearCacheAfterFailedWarmup(backend);
        return ClassifyException(nullptr, status, "MLX decoder warmup", error, VELMORA_MLX_BRIDGE_EVALUATION_FAILED);
    } catch (...) {
        ClearCacheAfterFailedWarmup(backend);
        RememberFailure(nullptr, status, VELMORA_MLX_BRIDGE_INTERNAL_FAILURE,
                        "MLX decoder warmup failed with an unknown error");
        return VELMORA_MLX_BRIDGE_INTERNAL_FAILURE;
    }

    // Counted and released only after the warmup has succeeded, so a create that fails before this
    // point leaves the count alone and the caller's pointer null.
    ++g_live_handles;
    Handle* created = handle.release();
    *outHandle = created;
    FillStatus(status, created, VELMORA_MLX_BRIDGE_OK, created->lastMessage);
    return VELMORA_MLX_BRIDGE_OK;
}

// Arguments of one decode. The pointers belong to the caller and stay valid because the caller is
// blocked until the body has finished.
struct DecodeCall {
    Handle* handle;
    uint64_t sourceIdentity;
    const float* feature;
    uint64_t featureCount;
    const float* sourceKeypoints;
    uint64_t sourceKeypointCount;
    const float* drivingKeypoints;
    uint64_t drivingKeypointCount;
    float* rgb;
    uint64_t rgbCount;
    float* occlusion;
    uint64_t occlusionCount;
    StatusRecord* status;
};

// Checks sizes and pointers before any buffer is read. Of the values it scans only the 63 driving
// keypoints, which are new in each call; the large feature is scanned by DecodeOnWorker, and only
// when it is not cached.
bool DecodeArgumentsValid(const DecodeCall& c) {
    if (c.handle == nullptr || c.sourceIdentity == 0) return false;
    if (c.status == nullptr || c.status->struct_size != VELMORA_MLX_BRIDGE_STATUS_SIZE) return false;
    if (c.drivingKeypointCount != kKeypointCount || c.sourceKeypointCount != kKeypointCount) return false;
    if (c.featureCount != kFeatureCount) return false;
    if (c.feature == nullptr || c.sourceKeypoints == nullptr || c.drivingKeypoints == nullptr) return false;
    if (c.rgb == nullptr || c.occlusion == nullptr) return false;
    if (c.occlusionCount != kOcclusionCount) return false;
    const uint64_t d = c.handle->rgbDimension;
    // The count must match exactly, so a buffer that is larger than needed is refused too.
    if (c.rgbCount != d * d * 3) return false;
    return AllFinite(c.drivingKeypoints, kKeypointCount);
}

int32_t DecodeOnWorker(const DecodeCall& c) {
    std::lock_guard<std::mutex> lock(g_mlx_mutex);
    if (!DecodeArgumentsValid(c)) {
        RememberFailure(c.handle, c.status, VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS, kDecodeInvalid);
        return VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS;
    }
    Handle& handle = *c.handle;
    std::shared_ptr<Backend> backendRef = CurrentBackend();
    Backend& backend = *backendRef;
    try {
        // Another handle may have set different limits since this one was last used.
        backend.SetMemoryLimit(handle.memoryLimit);
        backend.SetCacheLimit(handle.cacheLimit);

        // On a hit the feature and source keypoint values are not read at all, though their
        // pointers and counts must still pass the checks above.
        auto hit = std::find_if(g_source_cache.begin(), g_source_cache.end(),
                                [&](const CachedSource& s) { return s.identity == c.sourceIdentity; });
        if (hit != g_source_cache.end()) {
            // Moves the node to the front without copying it, which marks it as most recent and
            // puts it where front() is read below.
            g_source_cache.splice(g_source_cache.begin(), g_source_cache, hit);
        } else {
            if (!AllFinite(c.feature, kFeatureCount) || !AllFinite(c.sourceKeypoints, kKeypointCount)) {
                RememberFailure(&handle, c.status, VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS,
                                "MLX source feature or keypoint values are invalid");
                return VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS;
            }
            // The caller's buffer has the 32 channels first, {1, 32, 16, 64, 64}. Axes {0, 2, 3,
            // 4, 1} turn it into {1, 16, 64, 64, 32}, the shape used in the warmup.
            ArrayPtr feature = backend.Transpose(backend.FromBuffer(c.feature, {1, 32, 16, 64, 64}), {0, 2, 3, 4, 1});
            ArrayPtr keypoints = backend.FromBuffer(c.sourceKeypoints, {1, 21, 3});
            // Evaluated before it is cached, so that the transpose is done once per source and a
            // failed upload leaves no entry behind.
            backend.Eval({feature, keypoints});
            CachedSource entry{c.sourceIdentity, backend.Detach(feature), backend.Detach(keypoints)};
            // With B and A cached, adding C gives C, B, A; the loop then drops A and leaves C, B.
            // The new entry at the front is not affected.
            g_source_cache.push_front(std::move(entry));
            while (g_source_cache.size() >= 3) g_source_cache.pop_back();
        }
        const CachedSource& source = g_source_cache.front();
        // The driving keypoints change from call to call, so they are uploaded each time and not
        // cached.
        ArrayList inputs = {source.feature, source.keypoints, backend.FromBuffer(c.drivingKeypoints, {1, 21, 3})};

        bool fellBack = false;
        if (handle.compiled) {
            try {
                OutputStep(backend, handle.compiled, inputs, handle.rgbDimension, c.rgb, c.occlusion);
            } catch (const std::exception& compiledError) {
                // Kept so that both texts can be reported if the retry fails as well.
                const std::string first = compiledError.what();
                try {
                    // Gives cached memory back before the retry, which matters when the compiled
                    // graph ran out of it. The retry goes ahead even if this fails.
                    backend.ClearCache();
                } catch (...) {
                }
                try {
                    OutputStep(backend, handle.imported, inputs, handle.rgbDimension, c.rgb, c.occlusion);
                } catch (const SchemaError& second) {
                    // Rethrown as the same type, so the outer handlers still tell a schema
                    // violation from an evaluation failure; bad_alloc passes through unchanged for
                    // the same reason.
                    throw SchemaError("compiled graph failed (" + first + "); uncompiled fallback failed (" +
                                      second.what() + ")");
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (const std::exception& second) {
                    // The first error's text is part of this message, so "out of memory" from the
                    // compiled graph makes ClassifyException report OUT_OF_MEMORY even if the
                    // retry failed differently.
                    throw std::runtime_error("compiled graph failed (" + first + "); uncompiled fallback failed (" +
                                             second.what() + ")");
                }
                // Reached only when the retry succeeded; from then on this handle goes straight to
                // the imported function. If both failed, the compiled one is kept and tried again
                // next time.
                handle.compiled = nullptr;
                fellBack = true;
            }
        } else {
            OutputStep(backend, handle.imported, inputs, handle.rgbDimension, c.rgb, c.occlusion);
        }

        handle.lastResult = VELMORA_MLX_BRIDGE_OK;
        const uint64_t cacheMemory = backend.CacheMemory();
        const char* message = fellBack ? "MLX decode completed with uncompiled fallback"
                              : cacheMemory > handle.cacheLimit
                                  ? "MLX decode completed; allocation cache reclaim pending"
                                  : "MLX decode completed";
        CopyMessage(handle.lastMessage, message);
        // Cleared before FillStatus, so the record shows cache memory after the clear, while the
        // message was chosen from the reading before it.
        if (handle.clearCache) backend.ClearCache();
        FillStatus(c.status, &handle, VELMORA_MLX_BRIDGE_OK, handle.lastMessage);
        return VELMORA_MLX_BRIDGE_OK;
    } catch (const SchemaError& error) {
        // Recorded directly, without ClassifyException, so wording about memory in the text cannot
        // change the schema code.
        RememberFailure(&handle, c.status, VELMORA_MLX_BRIDGE_SCHEMA_VIOLATION, error.what());
        return VELMORA_MLX_BRIDGE_SCHEMA_VIOLATION;
    } catch (const std::bad_alloc& error) {
        return ClassifyException(&handle, c.status, "MLX decoder evaluation", error, VELMORA_MLX_BRIDGE_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        return ClassifyException(&handle, c.status, "MLX decoder evaluation", error,
                                 VELMORA_MLX_BRIDGE_EVALUATION_FAILED);
    } catch (...) {
        RememberFailure(&handle, c.status, VELMORA_MLX_BRIDGE_INTERNAL_FAILURE,
                        "MLX decoder evaluation failed with an unknown error");
        return VELMORA_MLX_BRIDGE_INTERNAL_FAILURE;
    }
}

// The return value says whether the query worked; status->result carries the outcome of the last
// create or decode stored in the handle.
int32_t StatusOnWorker(Handle* handle, StatusRecord* status) {
    try {
        std::lock_guard<std::mutex> lock(g_mlx_mutex);
        FillStatus(status, handle, handle->lastResult, handle->lastMessage);
        return VELMORA_MLX_BRIDGE_OK;
    } catch (...) {
        handle->lastResult = VELMORA_MLX_BRIDGE_INTERNAL_FAILURE;
        CopyMessage(handle->lastMessage, "MLX bridge status query failed");
        FillStatus(status, handle, handle->lastResult, handle->lastMessage);
        return VELMORA_MLX_BRIDGE_INTERNAL_FAILURE;
    }
}

void DestroyOnWorker(Handle* handle) {
    try {
        std::lock_guard<std::mutex> lock(g_mlx_mutex);
        handle->compiled = nullptr;
        handle->imported = nullptr;
        delete handle;
        if (g_live_handles <= 1) {
            g_live_handles = 0;
            // The cached arrays are dropped before ClearCache, because MLX keeps freed buffers in
            // its allocation cache and the clear can then release them.
            g_source_cache.clear();
            try {
                CurrentBackend()->ClearCache();
            } catch (...) {
            }
        } else {
            --g_live_handles;
        }
    } catch (...) {
    }
}

}  // namespace

// A create or decode already running holds its own reference and finishes on the backend it began
// with.
void SetBackendForTesting(std::shared_ptr<Backend> backend) {
    std::lock_guard<std::mutex> lock(BackendMutex());
    BackendSlot() = backend ? std::move(backend) : std::make_shared<UnavailableBackend>();
}

void StopExecutorForTesting() {
    std::shared_ptr<MlxExecutor> executor;
    {
        std::lock_guard<std::mutex> lock(ExecutorMutex());
        executor = ExecutorSlot();
    }
    if (executor) executor->Stop();
}

size_t QueuedExecutorTasksForTesting() {
    std::shared_ptr<MlxExecutor> executor;
    {
        std::lock_guard<std::mutex> lock(ExecutorMutex());
        executor = ExecutorSlot();
    }
    return executor ? executor->Queued() : 0;
}

void ResetExecutorForTesting() {
    std::shared_ptr<MlxExecutor> executor;
    {
        std::lock_guard<std::mutex> lock(ExecutorMutex());
        // Empties the slot before stopping, so a call made during the stop starts a new executor
        // instead of being refused.
        executor = std::move(ExecutorSlot());
    }
    if (executor) executor->Stop();
}

}  // namespace velmora::mlx_bridge

using namespace velmora::mlx_bridge;

VELMORA_BRIDGE_EXPORT int32_t velmora_mlx_bridge_abi_version_v1(void) { return VELMORA_MLX_BRIDGE_ABI_VERSION; }

VELMORA_BRIDGE_EXPORT int32_t velmora_mlx_bridge_create_v1(const char* function_path,
                                                           const VelmoraMlxBridgeCreateOptionsV1* options,
                                                           VelmoraMlxBridgeHandle** out_handle,
                                                           VelmoraMlxBridgeStatusV1* status) {
    auto invalid = [&] {
        FillStatus(status, nullptr, VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS, kCreateInvalid);
        return VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS;
    };
    // Checked first and then cleared, so failures found after this point leave the caller with a
    // null handle.
    if (out_handle == nullptr) return invalid();
    *out_handle = nullptr;
    if (function_path == nullptr || function_path[0] == '\0' || options == nullptr) return invalid();
    // Size and version come before the other options because the layout of those fields depends on
    // them.
    if (options->struct_size != VELMORA_MLX_BRIDGE_CREATE_OPTIONS_SIZE ||
        options->abi_version != VELMORA_MLX_BRIDGE_ABI_VERSION) {
        return invalid();
    }
    if ((options->rgb_dimension != 512 && options->rgb_dimension != 256) || options->clear_cache_after_decode > 1 ||
        options->compile > 1 || options->role > 2) {
        return invalid();
    }
    // The role FULL requires 512 and each other role requires 256; FULL with 256 compares true
    // with false and is refused.
    if ((options->role == VELMORA_MLX_BRIDGE_ROLE_FULL) != (options->rgb_dimension == 512)) return invalid();
    if (status == nullptr || status->struct_size != VELMORA_MLX_BRIDGE_STATUS_SIZE) return invalid();

    std::string path;
    VelmoraMlxBridgeCreateOptionsV1 copy = *options;
    // Copying the path can run out of memory, and an exception must not leave a C function.
    try {
        path = function_path;
    } catch (const std::exception& error) {
        std::lock_guard<std::mutex> lock(g_mlx_mutex);
        return ClassifyException(nullptr, status, "MLX executor create", error, VELMORA_MLX_BRIDGE_INTERNAL_FAILURE);
    }
    return RunExport([path, copy, out_handle, status] { return CreateOnWorker(path, copy, out_handle, status); }, false,
                     nullptr, status, "MLX executor create", "MLX executor create failed with an unknown error");
}

VELMORA_BRIDGE_EXPORT int32_t velmora_mlx_bridge_decode_v1(
    VelmoraMlxBridgeHandle* handle, uint64_t source_identity, const float* feature, uint64_t feature_count,
    const float* source_keypoints, uint64_t source_keypoint_count, const float* driving_keypoints,
    uint64_t driving_keypoint_count, float* rgb, uint64_t rgb_count, float* occlusion, uint64_t occlusion_count,
    VelmoraMlxBridgeStatusV1* status) {
    // Only the null handle is answered here. The other arguments are checked on the worker, where
    // a failure can also be stored in the handle.
    if (handle == nullptr) {
        FillStatus(status, nullptr, VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS, kDecodeInvalid);
        return VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS;
    }
    const DecodeCall call{handle,
                          source_identity,
                          feature,
                          feature_count,
                          source_keypoints,
                          source_keypoint_count,
                          driving_keypoints,
                          driving_keypoint_count,
                          rgb,
                          rgb_count,
                          occlusion,
                          occlusion_count,
                          status};
    // The true selects the decode queue, which the worker empties before the general one.
    return RunExport([call] { return DecodeOnWorker(call); }, true, handle, status, "MLX executor decode",
                     "MLX executor decode failed with an unknown error");
}

VELMORA_BRIDGE_EXPORT int32_t velmora_mlx_bridge_status_v1(VelmoraMlxBridgeHandle* handle,
                                                           VelmoraMlxBridgeStatusV1* status) {
    if (handle == nullptr || status == nullptr || status->struct_size != VELMORA_MLX_BRIDGE_STATUS_SIZE) {
        // Reported without the handle, so a bad query does not overwrite the stored result of the
        // last decode.
        FillStatus(status, nullptr, VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS, kStatusInvalid);
        return VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS;
    }
    return RunExport([handle, status] { return StatusOnWorker(handle, status); }, false, handle, status,
                     "MLX executor status", "MLX executor status failed with an unknown error");
}

VELMORA_BRIDGE_EXPORT void velmora_mlx_bridge_destroy_v1(VelmoraMlxBridgeHandle* handle) {
    if (handle == nullptr) return;
    try {
        std::shared_ptr<MlxExecutor> executor = Executor();
        if (executor->OnWorker()) {
            DestroyOnWorker(handle);
        } else {
            // Waits, so the handle is gone when this returns. Decodes already queued run first
            // because their queue has priority. The 0 only gives Run a result to pass back.
            executor->Run<int32_t>(
                [handle] {
                    DestroyOnWorker(handle);
                    return 0;
                },
                false);
        }
    } catch (...) {
    }
}
