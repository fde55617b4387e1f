#pragma once

// The process-wide service that identifies media sources for rights certification off the host's
// UI thread. Instances submit requests through their own mailbox (RightsHashClientState); the
// one worker thread settles each source's media identity, consults the per-user ledger and
// publishes a completion into the mailbox while that request is still the instance's current one.
// Requests for the same source that arrive while its computation is open share it.
//
// Every operation may be called from any thread and never lets an exception escape. Lock order:
// the lifecycle mutex, then the state mutex, then a client's mutex, then its completion slot;
// hashing, ledger I/O and publication run outside the state mutex.

#include "rights/RightsHash.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

namespace velmora::rights {

struct RightsHashWorkState;

class RightsHashManager {
public:
    // What the worker thread runs; the default calls the work state's Run. Tests substitute an
    // entry that holds the worker back before it starts serving flights.
    using WorkerEntry = std::function<void(RightsHashWorkState& state, std::stop_token stop)>;

    // The process-wide manager, created on first use; at process exit it is shut down.
    static RightsHashManager& Instance() noexcept;

    RightsHashManager() noexcept;
    explicit RightsHashManager(WorkerEntry entry) noexcept;
    ~RightsHashManager();
    RightsHashManager(const RightsHashManager&) = delete;
    RightsHashManager& operator=(const RightsHashManager&) = delete;

    // Starts the worker with the per-user ledger path. Once running, only the same path answers
    // true again; the first path stays in force until Shutdown.
    bool Initialize(const std::filesystem::path& ledger_path) noexcept;
    // Initialised, not stopping, and the worker thread exists.
    bool initialized() const noexcept;
    // A new mailbox with both numbers 0 and no completion; empty when it cannot be made.
    std::shared_ptr<RightsHashClientState> CreateClient() const noexcept;
    // Queues the request or joins it to the open flight for the same source. False for a refused
    // request, a request number that is not newer than the client's, or a manager not running.
    bool Submit(const std::shared_ptr<RightsHashClientState>& client, RightsHashRequest request) noexcept;
    // Makes the number and generation current in the mailbox, dropping its completion; the worker
    // then abandons the client's earlier requests.
    bool InvalidateClient(const std::shared_ptr<RightsHashClientState>& client, uint64_t request_number,
                          uint64_t source_generation) noexcept;
    RightsHashStatistics statistics() const noexcept;
    // Stops and joins the worker and forgets every queued flight and memo. The counters stay
    // until the next Initialize.
    void Shutdown() noexcept;

private:
    struct Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace velmora::rights
