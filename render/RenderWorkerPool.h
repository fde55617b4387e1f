#pragma once

// The render worker threads of one effect instance. A job runs on a worker thread with an explicit
// 8 MiB stack; workers are created on demand, live as long as the pool and are reused.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::native {

using RenderJob = std::function<void()>;

// pthread_create's signature; replaceable so that thread-creation failures can be exercised.
using RenderThreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class RenderWorker {
public:
    static constexpr std::size_t kStackBytes = 8388608;  // 8 MiB

    // Shared between the worker and the submitter; done is set once the job returned or threw.
    struct Completion {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        bool ok = false;  // the job returned normally

        // Blocks until done; returns ok.
        bool Wait();
    };

    explicit RenderWorker(RenderThreadCreateFunction createThread = pthread_create) noexcept;
    // Joins the thread after it finished any job already in the slot.
    ~RenderWorker();
    RenderWorker(const RenderWorker&) = delete;
    RenderWorker& operator=(const RenderWorker&) = delete;

    // Puts the job into the slot, starting the thread on first use. Empty when the worker is
    // stopping or its slot holds a job the thread has not taken yet. Throws std::system_error when
    // the thread cannot be created (the worker stays usable and tries again next time).
    std::optional<std::shared_ptr<Completion>> Submit(RenderJob job);

private:
    static void* ThreadEntry(void* self) noexcept;
    void Loop() noexcept;

    RenderThreadCreateFunction createThread_;
    std::mutex mutex_;
    std::condition_variable condition_;
    RenderJob job_;
    std::shared_ptr<Completion> completion_;
    bool hasJob_ = false;
    pthread_t thread_{};
    bool started_ = false;
    bool stopping_ = false;
};

class RenderWorkerPool {
public:
    explicit RenderWorkerPool(RenderThreadCreateFunction createThread = pthread_create) noexcept;
    // Destroys the workers from the last created to the first, each joining its thread.
    ~RenderWorkerPool();
    RenderWorkerPool(const RenderWorkerPool&) = delete;
    RenderWorkerPool& operator=(const RenderWorkerPool&) = delete;

    // Offers the job to each worker in creation order and creates a new worker only when none
    // accepts. Engaged on return; a thread-creation failure throws std::system_error.
    std::optional<std::shared_ptr<RenderWorker::Completion>> Submit(const RenderJob& job);

    std::size_t WorkerCount();

private:
    RenderThreadCreateFunction createThread_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<RenderWorker>> workers_;
};

}  // namespace velmora::native
