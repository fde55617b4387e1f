#pragma once

// The rights hashing worker and the state it shares with the process-wide hash manager that owns
// its thread. The worker takes flights (one computation per source, shared by every request for
// it) oldest first, settles the source's media identity by the cheapest proof (a memo entry whose
// reuse stamp shows the file unchanged, the ledger's record for the locator, or hashing), closes
// the flight and answers every waiter that is still current with a completion for its purpose.
//
// Everything slow (hashing, ledger reads and writes, publication) runs without `state_mutex`; the
// worker takes it only for short steps. Lock order: `state_mutex`, then a client's mutex.

#include "rights/RightsHash.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::rights {

inline constexpr std::size_t kFileIdentityMemoLimit = 4096;
inline constexpr std::size_t kSequenceIdentityMemoLimit = 256;
inline constexpr std::size_t kFrameIdentityMemoLimit = 50000;

// One waiter of a flight.
struct PendingRequest {
    std::weak_ptr<RightsHashClientState> client;
    RightsHashRequest request;
};

// One computation of one source. The key is the file locator, or the sequence observation key.
struct HashFlight {
    std::filesystem::path source_path;
    std::string key;
    std::shared_ptr<const RightsSequenceSource> sequence;
    std::vector<PendingRequest> waiters;  // in arrival order
    bool open = true;
};

struct RememberedIdentity {
    std::string media_identity;
    std::string reuse_stamp;
};

// What the worker learned about a sequence.
struct SequenceProof {
    std::string locator;
    std::shared_ptr<const std::vector<std::string>> frame_locators;
    uint64_t frame_count = 0;
    uint64_t frames_without_locator = 0;
};

// Bounded first-in-first-out map: the order holds each key once, in order of first insertion;
// lookups and overwrites do not move a key.
template <typename Value>
struct BoundedMemo {
    std::unordered_map<std::string, Value> entries;
    std::deque<std::string> order;
};

// The hash manager's state that its worker thread works on. The manager adds its lifecycle (its
// mutex, the thread and the initialised flag) and submits flights into `queue` and `flights`
// under `state_mutex`; everything below `wake` is guarded by `state_mutex`.
struct RightsHashWorkState {
    std::mutex state_mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::filesystem::path ledger_path;
    std::deque<std::shared_ptr<HashFlight>> queue;
    std::unordered_map<std::string, std::shared_ptr<HashFlight>> flights;
    BoundedMemo<RememberedIdentity> identity_memo;  // file locator -> identity and reuse stamp
    BoundedMemo<std::string> sequence_memo;         // sequence locator -> sequence identity
    BoundedMemo<std::string> frame_memo;            // frame locator -> frame identity
    RightsHashStatistics statistics;
    // The digest services the approval gate uses for project receipts; the built-in ones unless
    // replaced before the worker starts.
    internal::GateEnvironment gate_environment;

    // The worker thread's function: processes flights until `stopping` is set or a stop is
    // requested. Notify `wake` after queueing a flight or setting `stopping`.
    void Run(std::stop_token stop);
    // One flight, all three phases: settle the identity, close the flight, answer the waiters.
    void ProcessFlight(const std::shared_ptr<HashFlight>& flight, const std::filesystem::path& ledger_path,
                       const std::stop_token& stop);
    SourceLedgerStatus ProveSequence(HashFlight& flight, const std::filesystem::path& ledger_path,
                                     const std::stop_token& stop, SequenceProof& proof, std::string& media_identity,
                                     bool& reused);
    // True on shutdown or when no waiter of the flight is current any more; in the latter case the
    // flight is closed and leaves `flights`, so the next request for the source starts afresh.
    bool FlightShouldCancel(HashFlight& flight, const std::stop_token& stop) noexcept;

    // Memo inserts; the caller holds `state_mutex`. An empty reuse stamp remembers nothing.
    void RememberIdentityLocked(const std::string& locator, const std::string& media_identity,
                                const std::string& reuse_stamp) noexcept;
    static void RememberLocked(BoundedMemo<std::string>& memo, std::size_t limit, const std::string& key,
                               const std::string& value) noexcept;
};

// The waiter's client still exists and the request is still its current one.
bool RequestIsCurrent(const PendingRequest& waiter) noexcept;

}  // namespace velmora::rights
