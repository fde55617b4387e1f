/*
 * Tests the manager from its public side: requests go in through Submit, a worker thread serves
 * them, and answers are read back from the client's completion. Tests that need a known queue
 * start the worker behind a closed gate, submit, check the counters, and then open the gate or
 * shut down with it still closed. Answers arrive on another thread, so a test waits with
 * Eventually for the expected request number before it reads outcomes or statistics. A manager
 * accepts requests only between Initialize and Shutdown, and both the gate and the temporary
 * folder belong to the fixture, so they outlive the manager declared inside a test.
 */
#include "rights/RightsHashManager.h"

#include "rights/RightsHashWorkerInternal.h"

#include "LedgerTestSupport.h"
#include "tests/common/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;

constexpr uint64_t kAcceptedAt = 1700000000;

// Holds the worker back before it serves any flight, so that tests can queue work first.
class WorkerGate {
public:
    RightsHashManager::WorkerEntry Entry() {
        return [this](RightsHashWorkState& state, std::stop_token stop) {
            {
                // The inner scope releases the gate's mutex before Run starts, so the lock is not
                // held for the whole life of the worker.
                std::unique_lock<std::mutex> lock(mutex_);
                // The wait ends when the gate opens or a stop is requested. It returns the
                // predicate's value, so a stop with the gate still closed gives false and the
                // worker leaves without entering Run. Without the token, shutting down behind a
                // closed gate would wait forever. Opening the gate before the worker gets here
                // also works, because the predicate is tested before sleeping.
                if (!opened_.wait(lock, stop, [this] { return open_; })) return;
            }
            state.Run(std::move(stop));
        };
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    // The condition_variable_any type is needed because std::condition_variable has no wait that
    // takes a stop token.
    std::condition_variable_any opened_;
    bool open_ = false;
};

using test_support::Eventually;

class RightsHashManagerTest : public ::testing::Test {
protected:
    fs::path Media(const std::string& name, const std::string& content) const {
        const fs::path file = dir / name;
        WriteBytes(file, content);
        return file;
    }

    // The locator is taken from the file when the request is built, so the file must already have
    // its final content. A later edit would make the request stale. No receipt is set, so with an
    // empty ledger such a request ends in CertificationRequired.
    RightsHashRequest Resolve(uint64_t number, const fs::path& file, uint64_t generation = 1) const {
        RightsHashRequest request;
        request.purpose = RightsHashPurpose::ResolveExisting;
        request.request_number = number;
        request.source_generation = generation;
        request.source_path = file;
        request.locator = LocatorOf(file);
        return request;
    }

    // Comparing the number keeps an answer to an earlier request from being taken for the awaited
    // one. The completion is fetched once, so the null test and the comparison see the same
    // object.
    static bool HasCompletion(const std::shared_ptr<RightsHashClientState>& client, uint64_t number) {
        const auto completion = client->completion();
        return completion && completion->request_number == number;
    }

    TempDir dir{"hash-manager"};
    // Initialised from dir, so it has to stay declared after it.
    fs::path ledger = dir / "rights-ledger-v1.txt";
    WorkerGate gate;
};

TEST_F(RightsHashManagerTest, SubmitRefusesMalformedRequestsBeforeQueueing) {
    RightsHashManager manager(gate.Entry());
    auto client = manager.CreateClient();
    ASSERT_TRUE(client);
    RightsHashRequest file_request;
    file_request.request_number = 1;
    file_request.source_path = dir / "clip.mov";
    file_request.locator = LocatorFor(7);
    EXPECT_FALSE(manager.Submit(client, file_request)) << "not initialised";
    ASSERT_TRUE(manager.Initialize(ledger));

    auto sequence = std::make_shared<const RightsSequenceSource>(RightsSequenceSource{1, 1, {dir / "f1.exr"}});
    // Starts from the valid file request, so that only the checkbox and the acceptance time can
    // decide the result.
    auto prepare = [&](uint64_t accepted_at, bool checkbox) {
        RightsHashRequest request = file_request;
        request.purpose = RightsHashPurpose::PrepareApproval;
        request.checkbox = checkbox;
        request.accepted_at_unix_seconds = accepted_at;
        return request;
    };
    struct Case {
        const char* name;
        std::function<RightsHashRequest()> make;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"number zero",
         [&] {
             auto r = file_request;
             r.request_number = 0;
             return r;
         },
         false},
        {"file without path",
         [&] {
             auto r = file_request;
             r.source_path.clear();
             return r;
         },
         false},
        {"file without locator",
         [&] {
             auto r = file_request;
             r.locator.clear();
             return r;
         },
         false},
        {"sequence with path",
         [&] {
             auto r = file_request;
             r.locator.clear();
             r.sequence = sequence;
             return r;
         },
         false},
        {"sequence with locator",
         [&] {
             auto r = file_request;
             r.source_path.clear();
             r.sequence = sequence;
             return r;
         },
         false},
        {"prepare unchecked", [&] { return prepare(kAcceptedAt, false); }, false},
        {"prepare at time 0", [&] { return prepare(0, true); }, false},
        {"prepare after 9999", [&] { return prepare(253402300800ULL, true); }, false},
        {"prepare at time 1", [&] { return prepare(1, true); }, true},
        {"prepare at the last second of 9999", [&] { return prepare(253402300799ULL, true); }, true},
        {"sequence",
         [&] {
             RightsHashRequest r;
             r.request_number = 1;
             r.sequence = sequence;
             return r;
         },
         true},
        {"resolve without receipt", [&] { return file_request; }, true},
    };
    // A fresh client per case means that number 1 has not been used yet, so a refusal comes from
    // the field under test and not from the number. For the acceptance time the cases pin both
    // ends of the range: 0 is refused, 1 and 253402300799 pass, and 253402300800 is refused.
    for (const Case& test : cases) {
        auto fresh = manager.CreateClient();
        EXPECT_EQ(manager.Submit(fresh, test.make()), test.accepted) << test.name;
    }
    EXPECT_FALSE(manager.Submit(nullptr, file_request));

    // Numbers must grow per client; a refused number leaves the client as it was.
    EXPECT_TRUE(manager.Submit(client, file_request));
    EXPECT_FALSE(manager.Submit(client, file_request));
    // The generation is 0 because file_request never sets one.
    EXPECT_TRUE(client->IsCurrent(1, 0));
    auto older = file_request;
    older.request_number = 5;
    EXPECT_TRUE(manager.Submit(client, older));
    older.request_number = 4;
    // The new generation does not make up for the lower number: 4 is refused after 5, and the
    // client stays at number 5 with generation 0.
    older.source_generation = 9;
    EXPECT_FALSE(manager.Submit(client, older));
    EXPECT_TRUE(client->IsCurrent(5, 0));
    manager.Shutdown();
}

// Sharing depends on the source and not on the purpose: a resolve and a prepare request for one
// file join the same flight, and each is still answered in its own way.
TEST_F(RightsHashManagerTest, RequestsForTheSameSourceShareOneComputation) {
    const fs::path file = Media("clip.mov", "shared footage");
    RightsHashManager manager(gate.Entry());
    ASSERT_TRUE(manager.Initialize(ledger));
    auto a = manager.CreateClient();
    auto b = manager.CreateClient();
    ASSERT_TRUE(manager.Submit(a, Resolve(1, file)));
    RightsHashRequest prepare = Resolve(1, file);
    prepare.purpose = RightsHashPurpose::PrepareApproval;
    prepare.checkbox = true;
    prepare.accepted_at_unix_seconds = kAcceptedAt;
    ASSERT_TRUE(manager.Submit(b, prepare));
    // Read while the gate is closed. The first request opened the flight and the second joined it,
    // so two submissions count as one coalesced request.
    EXPECT_EQ(manager.statistics().coalesced_requests, 1u);

    gate.Open();
    ASSERT_TRUE(Eventually([&] { return HasCompletion(a, 1) && HasCompletion(b, 1); }));
    EXPECT_EQ(a->completion()->outcome, RightsHashOutcome::CertificationRequired);
    EXPECT_EQ(b->completion()->outcome, RightsHashOutcome::ApprovalPrepared);
    EXPECT_EQ(a->completion()->media_identity, b->completion()->media_identity);
    RightsHashStatistics stats = manager.statistics();
    EXPECT_EQ(stats.file_hashes_started, 1u);
    EXPECT_EQ(stats.file_identities_hashed, 1u);

    // That flight is closed: the next request for the source starts a new one, which finds the
    // identity in the memo.
    ASSERT_TRUE(manager.Submit(a, Resolve(2, file)));
    ASSERT_TRUE(Eventually([&] { return HasCompletion(a, 2); }));
    stats = manager.statistics();
    EXPECT_EQ(stats.coalesced_requests, 1u);
    EXPECT_EQ(stats.file_hashes_started, 1u);
    EXPECT_EQ(stats.file_identity_memo_hits, 1u);
    EXPECT_TRUE(a->completion()->identity_reused);
    manager.Shutdown();
}

// Four submissions make three flights: first, second and kept. The second request for kept joins
// the flight already queued, although its generation differs.
TEST_F(RightsHashManagerTest, SupersededRequestsAbandonTheirFlightUnlessTheSourceIsTheSame) {
    const fs::path first = Media("first.mov", "first source");
    const fs::path second = Media("second.mov", "second source");
    const fs::path kept = Media("kept.mov", "kept source");
    RightsHashManager manager(gate.Entry());
    ASSERT_TRUE(manager.Initialize(ledger));
    auto moving = manager.CreateClient();
    auto staying = manager.CreateClient();
    ASSERT_TRUE(manager.Submit(moving, Resolve(1, first)));
    ASSERT_TRUE(manager.Submit(moving, Resolve(2, second)));  // the instance moved to another source
    ASSERT_TRUE(manager.Submit(staying, Resolve(1, kept)));
    ASSERT_TRUE(manager.Submit(staying, Resolve(2, kept, 2)));  // newer request, same source
    EXPECT_EQ(manager.statistics().coalesced_requests, 1u);

    gate.Open();
    ASSERT_TRUE(Eventually([&] { return HasCompletion(moving, 2) && HasCompletion(staying, 2); }));
    EXPECT_EQ(staying->completion()->source_generation, 2u);
    const RightsHashStatistics stats = manager.statistics();
    // The flight for first lost its only waiter when moving went on to request 2, so it is
    // cancelled. That leaves second and kept to be hashed, which gives the 2 below.
    EXPECT_EQ(stats.cancelled_flights, 1u);
    EXPECT_EQ(stats.file_hashes_started, 2u) << "the abandoned source is never hashed";
    manager.Shutdown();
}

// Uses the default worker without a gate, since each request is awaited before the next step and
// no queue has to build up.
TEST_F(RightsHashManagerTest, InitializeKeepsTheFirstPathAndRestartsClean) {
    const fs::path file = Media("clip.mov", "footage");
    RightsHashManager manager;
    manager.Shutdown();  // never initialised: nothing to do
    EXPECT_FALSE(manager.initialized());
    EXPECT_FALSE(manager.Initialize({}));
    ASSERT_TRUE(manager.Initialize(ledger));
    // Repeating the path in use succeeds, while another path is refused until Shutdown has ended
    // the current run.
    EXPECT_TRUE(manager.Initialize(ledger));
    EXPECT_FALSE(manager.Initialize(dir / "other-ledger.txt"));
    EXPECT_TRUE(manager.initialized());

    auto a = manager.CreateClient();
    auto b = manager.CreateClient();
    ASSERT_TRUE(manager.Submit(a, Resolve(1, file)));
    ASSERT_TRUE(Eventually([&] { return HasCompletion(a, 1); }));
    ASSERT_TRUE(manager.Submit(b, Resolve(1, file)));
    ASSERT_TRUE(Eventually([&] { return HasCompletion(b, 1); }));
    EXPECT_EQ(manager.statistics().file_identity_memo_hits, 1u);

    manager.Shutdown();
    EXPECT_FALSE(manager.initialized());
    EXPECT_FALSE(manager.Submit(a, Resolve(2, file)));
    EXPECT_EQ(manager.statistics().file_identity_memo_hits, 1u) << "counters survive the shutdown";
    EXPECT_TRUE(a->completion()) << "clients keep what they hold";

    ASSERT_TRUE(manager.Initialize(dir / "other-ledger.txt"));
    // Counters are reset by the new Initialize and not by Shutdown. They are compared before the
    // next Submit, as any request would change them.
    EXPECT_EQ(manager.statistics(), RightsHashStatistics{});
    ASSERT_TRUE(manager.Submit(a, Resolve(3, file)));
    ASSERT_TRUE(Eventually([&] { return HasCompletion(a, 3); }));
    // The file has not changed, so a surviving memo would have answered and left this count at 0.
    EXPECT_EQ(manager.statistics().file_hashes_started, 1u) << "the memo was forgotten";
    manager.Shutdown();
}

// The worker is still waiting at the gate when Shutdown asks it to stop, so it never reaches Run.
// The shared flight is dropped, both mailboxes stay empty and nothing has been hashed.
TEST_F(RightsHashManagerTest, ShutdownDropsQueuedFlightsWithoutAnswering) {
    const fs::path file = Media("clip.mov", "footage");
    RightsHashManager manager(gate.Entry());
    ASSERT_TRUE(manager.Initialize(ledger));
    auto a = manager.CreateClient();
    auto b = manager.CreateClient();
    ASSERT_TRUE(manager.Submit(a, Resolve(1, file)));
    ASSERT_TRUE(manager.Submit(b, Resolve(1, file)));
    manager.Shutdown();
    EXPECT_FALSE(a->completion());
    EXPECT_FALSE(b->completion());
    EXPECT_EQ(manager.statistics().coalesced_requests, 1u);
    EXPECT_EQ(manager.statistics().file_hashes_started, 0u);
}

TEST_F(RightsHashManagerTest, InvalidateClientAdvancesTheMailbox) {
    const fs::path file = Media("clip.mov", "footage");
    RightsHashManager manager;
    ASSERT_TRUE(manager.Initialize(ledger));
    auto client = manager.CreateClient();
    EXPECT_FALSE(manager.InvalidateClient(nullptr, 1, 0));
    // Zero is no more a valid number here than it is in Submit.
    EXPECT_FALSE(manager.InvalidateClient(client, 0, 0));
    ASSERT_TRUE(manager.Submit(client, Resolve(1, file)));
    ASSERT_TRUE(Eventually([&] { return HasCompletion(client, 1); }));

    // Invalidating moves the client to request 2 and generation 4 without queueing work, and drops
    // the answer to request 1. Submit and InvalidateClient draw on the same growing sequence of
    // numbers, so 2 cannot be used again by either of them.
    EXPECT_TRUE(manager.InvalidateClient(client, 2, 4));
    EXPECT_FALSE(client->completion());
    EXPECT_TRUE(client->IsCurrent(2, 4));
    EXPECT_FALSE(manager.InvalidateClient(client, 2, 5));
    EXPECT_FALSE(manager.Submit(client, Resolve(2, file))) << "the invalidated number is spent";
    manager.Shutdown();
}

TEST_F(RightsHashManagerTest, DestroyedClientReceivesNothingAndHoldsNothingBack) {
    const fs::path file = Media("clip.mov", "footage");
    RightsHashManager manager(gate.Entry());
    ASSERT_TRUE(manager.Initialize(ledger));
    auto gone = manager.CreateClient();
    auto survivor = manager.CreateClient();
    ASSERT_TRUE(manager.Submit(gone, Resolve(1, file)));
    // Releases the last reference the test holds. The queued flight does not keep the client
    // alive, so it is left without a waiter and counts as cancelled once the gate opens.
    gone.reset();
    const fs::path other = Media("other.mov", "other footage");
    ASSERT_TRUE(manager.Submit(survivor, Resolve(1, other)));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return HasCompletion(survivor, 1); }));
    EXPECT_EQ(manager.statistics().cancelled_flights, 1u);
    manager.Shutdown();
}

TEST(RightsHashManagerInstanceTest, OneManagerPerProcess) {
    // Compares addresses, so two equal but separate managers would not pass.
    EXPECT_EQ(&RightsHashManager::Instance(), &RightsHashManager::Instance());
}

// Several instances submit and invalidate while the worker serves them (run under
// ThreadSanitizer); every client ends with the completion of its last request.
TEST_F(RightsHashManagerTest, ConcurrentClientsEachGetTheirLastAnswer) {
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i)
        files.push_back(Media("clip" + std::to_string(i) + ".mov", "content " + std::to_string(i)));
    RightsHashManager manager;
    ASSERT_TRUE(manager.Initialize(ledger));
    constexpr int kClients = 4;
    constexpr uint64_t kRounds = 25;
    std::vector<std::shared_ptr<RightsHashClientState>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(manager.CreateClient());
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            for (uint64_t n = 1; n <= kRounds; ++n) {
                // Neighbouring clients work on different files in the same round: in round 1
                // client 0 takes file 1 and client 1 takes file 2. Over the rounds they all meet
                // on the same three sources, so flights are joined and abandoned while the worker
                // runs.
                const fs::path& file = files[(static_cast<std::size_t>(i) + n) % files.size()];
                // Rounds 4, 8, 12, 16, 20 and 24 invalidate and the other 19 submit. Each client
                // belongs to one thread and its numbers rise by one, so every call has to succeed
                // whatever the worker is doing.
                if (n % 4 == 0) {
                    EXPECT_TRUE(manager.InvalidateClient(clients[i], n, n));
                } else {
                    EXPECT_TRUE(manager.Submit(clients[i], Resolve(n, file, n)));
                }
                (void)clients[i]->completion();
            }
            // Request 26 comes after the loop, so the last action is a submission and an answer is
            // certain to be due. Its generation goes back to 0, which is allowed because only the
            // number has to grow.
            EXPECT_TRUE(manager.Submit(clients[i], Resolve(kRounds + 1, files[0], 0)));
        });
    }
    // The threads use the test's locals by reference, so they must be joined before those go out
    // of scope.
    for (std::thread& thread : threads) thread.join();
    for (const auto& client : clients) {
        ASSERT_TRUE(Eventually([&] { return HasCompletion(client, kRounds + 1); }));
        EXPECT_EQ(client->completion()->outcome, RightsHashOutcome::CertificationRequired);
    }
    manager.Shutdown();
}

}  // namespace
}  // namespace velmora::rights
