#include "rights/RightsHashManager.h"

#include "rights/RightsHashWorkerInternal.h"

#include <thread>
#include <utility>

namespace velmora::rights {

namespace {

constexpr uint64_t kLatestAcceptanceTime = kMaxAcceptedAtUnixSeconds;  // 9999-12-31 23:59:59 UTC

// The request's own shape, tested before any lock: which source it names and, for a fresh
// certification, whether it can become a receipt at all. Fills the flight key.
bool RequestIsWellFormed(const RightsHashRequest& request, std::string& key) {
    if (request.sequence) {
        if (!request.source_path.empty() || !request.locator.empty()) return false;
        if (ComposeSequenceObservationKey(*request.sequence, key) != SourceLedgerStatus::Ok) return false;
    } else {
        if (request.source_path.empty() || request.locator.empty()) return false;
        key = request.locator;
    }
    if (request.purpose == RightsHashPurpose::PrepareApproval) {
        if (!request.checkbox) return false;
        if (request.accepted_at_unix_seconds < 1 || request.accepted_at_unix_seconds > kLatestAcceptanceTime) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct RightsHashManager::Implementation : RightsHashWorkState {
    explicit Implementation(WorkerEntry entry) : entry(std::move(entry)) {}

    ~Implementation() {
        // Process exit without an orderly shutdown: stop a still-attached worker before the
        // state it works on goes away.
        if (!worker.joinable()) return;
        try {
            std::lock_guard<std::mutex> lock(state_mutex);
            stopping = true;
            worker.request_stop();
            wake.notify_all();
        } catch (...) {
            worker.request_stop();
            wake.notify_all();
        }
        worker.join();
    }

    bool RunningLocked() const { return initialized && !stopping && worker.joinable(); }

    // Asks the attached worker to stop and joins it; the caller holds `lifecycle_mutex` and
    // `lock` (on `state_mutex`), which is released while joining.
    void StopAttachedWorkerLocked(std::unique_lock<std::mutex>& lock) {
        if (!worker.joinable()) return;
        stopping = true;
        worker.request_stop();
        wake.notify_all();
        std::jthread joining = std::move(worker);
        lock.unlock();
        joining.join();
        lock.lock();
    }

    void ForgetWorkLocked() {
        queue.clear();
        flights.clear();
        identity_memo = {};
        sequence_memo = {};
        frame_memo = {};
        ledger_path.clear();
    }

    std::mutex lifecycle_mutex;
    bool initialized = false;  // guarded by state_mutex
    std::jthread worker;       // changed under lifecycle_mutex and state_mutex
    WorkerEntry entry;
};

RightsHashManager& RightsHashManager::Instance() noexcept {
    static RightsHashManager manager;
    return manager;
}

RightsHashManager::RightsHashManager() noexcept : RightsHashManager(WorkerEntry{}) {}

RightsHashManager::RightsHashManager(WorkerEntry entry) noexcept {
    try {
        impl_ = std::make_unique<Implementation>(std::move(entry));
    } catch (...) {
        impl_.reset();
    }
}

RightsHashManager::~RightsHashManager() {
    Shutdown();
    impl_.reset();
}

bool RightsHashManager::Initialize(const std::filesystem::path& ledger_path) noexcept {
    if (!impl_ || ledger_path.empty()) return false;
    Implementation& impl = *impl_;
    try {
        std::lock_guard<std::mutex> lifecycle(impl.lifecycle_mutex);
        std::unique_lock<std::mutex> lock(impl.state_mutex);
        if (impl.initialized) return !impl.stopping && impl.ledger_path == ledger_path;
        impl.StopAttachedWorkerLocked(lock);
        try {
            impl.ledger_path = ledger_path;
            impl.stopping = false;
            impl.statistics = RightsHashStatistics{};
            WorkerEntry entry = impl.entry;
            impl.worker = std::jthread([&impl, entry = std::move(entry)](std::stop_token stop) {
                try {
                    if (entry) {
                        entry(impl, std::move(stop));
                    } else {
                        impl.Run(std::move(stop));
                    }
                } catch (...) {
                    // The worker never takes the process down; queued work waits for Shutdown.
                }
            });
            impl.initialized = true;
            return true;
        } catch (...) {
            impl.initialized = false;
            impl.stopping = false;
            impl.ledger_path.clear();
            return false;
        }
    } catch (...) {
        return false;
    }
}

bool RightsHashManager::initialized() const noexcept {
    if (!impl_) return false;
    try {
        std::lock_guard<std::mutex> lock(impl_->state_mutex);
        return impl_->RunningLocked();
    } catch (...) {
        return false;
    }
}

std::shared_ptr<RightsHashClientState> RightsHashManager::CreateClient() const noexcept {
    if (!impl_) return nullptr;
    try {
        return std::make_shared<RightsHashClientState>();
    } catch (...) {
        return nullptr;
    }
}

bool RightsHashManager::Submit(const std::shared_ptr<RightsHashClientState>& client,
                               RightsHashRequest request) noexcept {
    if (!impl_ || !client || request.request_number == 0) return false;
    Implementation& impl = *impl_;
    try {
        std::string key;
        if (!RequestIsWellFormed(request, key)) return false;

        std::lock_guard<std::mutex> lock(impl.state_mutex);
        if (!impl.RunningLocked()) return false;
        // From here on every earlier request of this client is superseded, whatever follows.
        if (!client->MarkCurrent(request.request_number, request.source_generation)) return false;

        const auto open = impl.flights.find(key);
        if (open != impl.flights.end() && open->second && open->second->open) {
            open->second->waiters.push_back(PendingRequest{client, std::move(request)});
            ++impl.statistics.coalesced_requests;
            return true;
        }

        auto flight = std::make_shared<HashFlight>();
        flight->source_path = request.source_path;
        flight->key = key;
        flight->sequence = request.sequence;
        flight->waiters.push_back(PendingRequest{client, std::move(request)});
        flight->open = true;
        // A flight leaves the map when it is closed, and an open one was joined above, so the
        // key is free here; an entry that is there anyway is never overwritten.
        const bool inserted = impl.flights.try_emplace(key, flight).second;
        try {
            impl.queue.push_back(flight);
        } catch (...) {
            if (inserted) impl.flights.erase(key);
            throw;
        }
        impl.wake.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

bool RightsHashManager::InvalidateClient(const std::shared_ptr<RightsHashClientState>& client, uint64_t request_number,
                                         uint64_t source_generation) noexcept {
    if (!impl_ || !client || request_number == 0) return false;
    return client->MarkCurrent(request_number, source_generation);
}

RightsHashStatistics RightsHashManager::statistics() const noexcept {
    if (!impl_) return {};
    try {
        std::lock_guard<std::mutex> lock(impl_->state_mutex);
        return impl_->statistics;
    } catch (...) {
        return {};
    }
}

void RightsHashManager::Shutdown() noexcept {
    if (!impl_) return;
    Implementation& impl = *impl_;
    try {
        std::lock_guard<std::mutex> lifecycle(impl.lifecycle_mutex);
        std::unique_lock<std::mutex> lock(impl.state_mutex);
        if (!impl.initialized && !impl.worker.joinable()) return;
        // The flight being worked on ends at its next cancellation test and publishes nothing.
        impl.StopAttachedWorkerLocked(lock);
        impl.ForgetWorkLocked();
        impl.initialized = false;
        impl.stopping = false;
    } catch (...) {
    }
}

}  // namespace velmora::rights
