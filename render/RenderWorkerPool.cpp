/*
 * Runs jobs on pthreads with an explicit stack size and reports each result through a Completion
 * shared with the submitter. The pool offers a job to its workers, and a worker accepts it by
 * filling a one-job slot under its mutex. The worker's loop moves the job out, runs it unlocked
 * and then publishes the outcome. Shutdown sets a flag under the same mutex, lets a pending job
 * run and joins the thread.
 */
#include "render/RenderWorkerPool.h"

#include <system_error>

namespace velmora::native {

bool RenderWorker::Completion::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate handles spurious wakeups and a job that finished before this call, whose
    // notification would otherwise be missed.
    condition.wait(lock, [&] { return done; });
    return ok;
}

RenderWorker::RenderWorker(RenderThreadCreateFunction createThread) noexcept
    : createThread_(createThread != nullptr ? createThread : pthread_create) {}

RenderWorker::~RenderWorker() {
    bool joinThread = false;
    pthread_t thread{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        condition_.notify_all();
        joinThread = started_;
        started_ = false;
        thread = thread_;
    }
    // The join happens after mutex_ is released, because Loop must take it again to see stopping_;
    // joining while holding it would deadlock.
    if (joinThread) pthread_join(thread, nullptr);
    // A job can be left only when the thread never started; it is dropped without running.
    job_ = nullptr;
    completion_.reset();
}

std::optional<std::shared_ptr<RenderWorker::Completion>> RenderWorker::Submit(RenderJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // hasJob_ covers the waiting job, not the running one, so a worker can run A and hold B, but
    // refuses C.
    if (stopping_ || hasJob_) return std::nullopt;
    auto completion = std::make_shared<Completion>();
    if (!started_) {
        pthread_attr_t attributes;
        int error = pthread_attr_init(&attributes);
        if (error != 0) throw std::system_error(error, std::generic_category());
        error = pthread_attr_setstacksize(&attributes, kStackBytes);
        if (error != 0) {
            pthread_attr_destroy(&attributes);
            throw std::system_error(error, std::generic_category());
        }
        // The new thread blocks on mutex_, still held here, until the slot is filled.
        error = createThread_(&thread_, &attributes, &RenderWorker::ThreadEntry, this);
        const int destroyError = pthread_attr_destroy(&attributes);
        if (error != 0) throw std::system_error(error, std::generic_category());
        started_ = true;
        // The thread runs; a failure to destroy the attributes no longer matters to it.
        (void)destroyError;
    }
    job_ = std::move(job);
    completion_ = completion;
    hasJob_ = true;
    condition_.notify_one();
    return completion;
}

void* RenderWorker::ThreadEntry(void* self) noexcept {
    static_cast<RenderWorker*>(self)->Loop();
    return nullptr;
}

void RenderWorker::Loop() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!stopping_) condition_.wait(lock, [&] { return hasJob_ || stopping_; });
        // Without a job the wait ends only for stopping, so a pending job runs before the thread
        // exits.
        if (!hasJob_) return;
        RenderJob job = std::move(job_);
        job_ = nullptr;
        std::shared_ptr<Completion> completion = std::move(completion_);
        hasJob_ = false;
        lock.unlock();

        bool ok = true;
        // An exception leaving this noexcept function would terminate the process, so it becomes
        // ok = false.
        try {
            job();
        } catch (...) {
            ok = false;
        }
        job = nullptr;  // destroyed before the submitter learns that the job is done
        {
            std::lock_guard<std::mutex> done(completion->mutex);
            completion->ok = ok;
            completion->done = true;
        }
        completion->condition.notify_all();
        completion.reset();
        lock.lock();
    }
}

RenderWorkerPool::RenderWorkerPool(RenderThreadCreateFunction createThread) noexcept
    : createThread_(createThread != nullptr ? createThread : pthread_create) {}

RenderWorkerPool::~RenderWorkerPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!workers_.empty()) workers_.pop_back();
}

std::optional<std::shared_ptr<RenderWorker::Completion>> RenderWorkerPool::Submit(const RenderJob& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<RenderWorker>& worker : workers_) {
        // The worker takes the job by value, so a refusal uses up a copy and the next worker still
        // gets the original.
        auto completion = worker->Submit(job);
        if (completion) return completion;
    }
    // If thread creation throws, the new worker stays in the list and is offered later jobs.
    workers_.push_back(std::make_unique<RenderWorker>(createThread_));
    return workers_.back()->Submit(job);
}

std::size_t RenderWorkerPool::WorkerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

}  // namespace velmora::native
