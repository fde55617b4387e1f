#pragma once

// Fixtures for the instance's hash requests, dialogs and automatic prompt: a hash manager whose
// worker never serves a flight (so the test publishes each completion itself, exactly when it
// wants), a media file with its locator, stamp and identity, and the completion records the
// worker would publish for it.

#include "rights/InstanceRights.h"

#include "install/Sha256.h"

#include "InstanceRightsTestSupport.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmora::rights::testing {

// Requests are accepted and queued, and wait until the manager shuts down.
inline RightsHashManager::WorkerEntry IdleWorker() {
    return [](RightsHashWorkState&, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, stop, [] { return false; });
    };
}

struct MediaFile {
    explicit MediaFile(const fs::path& where, std::string bytes = "the media file's frames")
        : path(where), content(std::move(bytes)) {
        WriteBytes(path, content);
        EXPECT_EQ(ResolveRegularFileLocator(path, locator), SourceLedgerStatus::Ok);
        SourceReuseStamp captured;
        EXPECT_EQ(CaptureSourceReuseStamp(path, locator, captured), SourceLedgerStatus::Ok);
        stamp = captured.digest;
        identity = std::string(kRightsSourceIdentityPrefix) + inference::Sha256Hex(content);
    }

    fs::path path;
    std::string content;
    std::string locator;
    std::string stamp;
    std::string identity;
};

// The instance's pending request, read under its mutex.
inline RightsHashRequestState RequestState(InstanceRights& rights) {
    std::lock_guard<std::mutex> lock(rights.hash_request_mutex());
    return rights.hash_request_state();
}

// What the worker publishes for the instance's pending request about `file`.
inline std::shared_ptr<RightsHashCompletion> CompletionFor(InstanceRights& rights, const MediaFile& file,
                                                           RightsHashOutcome outcome) {
    const RightsHashRequestState state = RequestState(rights);
    auto completion = std::make_shared<RightsHashCompletion>();
    completion->purpose = state.pending_hash_request_purpose;
    completion->request_number = state.pending_hash_request_number;
    completion->source_generation = state.pending_hash_request_generation;
    completion->outcome = outcome;
    completion->locator = file.locator;
    completion->reuse_stamp = file.stamp;
    if (outcome == RightsHashOutcome::Approved || outcome == RightsHashOutcome::ApprovalPrepared) {
        completion->media_identity = file.identity;
        completion->receipt = ReceiptFor(file.identity);
        completion->ledger_status = SourceLedgerStatus::Ok;
        completion->ledger_recorded = true;
    }
    return completion;
}

inline void Publish(InstanceRights& rights, std::shared_ptr<RightsHashCompletion> completion) {
    rights.hash_client()->PublishIfCurrent(std::move(completion));
}

}  // namespace velmora::rights::testing
