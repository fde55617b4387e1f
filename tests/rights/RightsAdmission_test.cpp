/*
 * Exercises the publication of approval snapshots that other threads read. A publication puts a
 * new snapshot into a shared slot, and readers load it and check it against the source generation
 * counter. An approval therefore counts only for the generation it was made for, and moving the
 * counter is enough to end it. The returned flag tells whether an earlier approval was withdrawn
 * or replaced.
 */
#include "rights/RightsAdmission.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::rights {
namespace {

class RightsAdmissionTest : public ::testing::Test {
protected:
    bool Publish(bool approved, uint64_t generation, std::string receipt = "receipt", std::string identity = "id",
                 std::string locator = "loc") {
        return PublishRightsAdmission(mutex, {&slot, &generation_counter}, approved, generation, std::move(receipt),
                                      std::move(identity), std::move(locator));
    }

    std::mutex mutex;
    RightsAdmissionPointer slot;
    // GoogleTest builds a new fixture for each test, so each one starts with an empty slot and
    // generation 0.
    std::atomic<uint64_t> generation_counter{0};
};

TEST_F(RightsAdmissionTest, ChangedReportsOnlyWithdrawnOrReplacedApprovals) {
    EXPECT_FALSE(RightsAdmissionApprovedForCurrentSource(slot, generation_counter));
    EXPECT_FALSE(Publish(false, 0, "", "", ""));  // nothing approved before
    EXPECT_FALSE(Publish(true, 0));               // approving is not a change
    EXPECT_TRUE(RightsAdmissionApprovedForCurrentSource(slot, generation_counter));

    // This pointer is read again after the slot has been replaced, so a loaded snapshot has to
    // outlive its time in the slot.
    const RightsAdmissionPointer first = LoadRightsAdmission(slot);
    EXPECT_FALSE(Publish(true, 0));  // the same approval again
    EXPECT_NE(LoadRightsAdmission(slot), first) << "every publication installs a new snapshot";
    EXPECT_TRUE(first->approved) << "a published snapshot is never modified";

    EXPECT_TRUE(Publish(true, 0, "another receipt"));
    // The receipt equals the previous one, so the new locator alone makes this a replacement.
    EXPECT_TRUE(Publish(true, 0, "another receipt", "id", "elsewhere"));
    EXPECT_TRUE(Publish(false, 0, "", "", ""));
    EXPECT_FALSE(RightsAdmissionApprovedForCurrentSource(slot, generation_counter));
}

TEST_F(RightsAdmissionTest, PublicationForAnotherGenerationIsDeniedForTheCurrentOne) {
    generation_counter = 5;
    // The approval is for generation 4 while the source is at 5. It is stored as a denial stamped
    // 5 with empty strings, not dropped.
    EXPECT_FALSE(Publish(true, 4));
    const RightsAdmissionPointer snapshot = LoadRightsAdmission(slot);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->approved);
    EXPECT_EQ(snapshot->source_generation, 5u);
    EXPECT_TRUE(snapshot->receipt.empty());
    EXPECT_TRUE(snapshot->source_identity.empty());
    EXPECT_TRUE(snapshot->source_locator.empty());

    EXPECT_FALSE(Publish(true, 5));
    EXPECT_TRUE(RightsAdmissionApprovedForCurrentSource(slot, generation_counter));
    // The source moves on: the approved snapshot admits nothing before any new publication.
    generation_counter.fetch_add(1);
    EXPECT_FALSE(RightsAdmissionApprovedForCurrentSource(slot, generation_counter));
    EXPECT_TRUE(LoadRightsAdmission(slot)->approved);
    // Withdrawing it for the new generation still reports the withdrawal.
    EXPECT_TRUE(Publish(false, 6, "", "", ""));
}

TEST_F(RightsAdmissionTest, ChannelWithoutSlotPublishesNothing) {
    EXPECT_FALSE(PublishRightsAdmission(mutex, {nullptr, &generation_counter}, true, 0, "r", "", ""));
    EXPECT_FALSE(LoadRightsAdmission(slot));
}

// Readers load and test the slot while the UI thread keeps publishing and the source generation
// moves; every snapshot a reader sees is whole (run under ThreadSanitizer).
TEST_F(RightsAdmissionTest, ReadersSeeWholeSnapshotsWhilePublicationsRun) {
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<uint64_t> approvals_seen{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const RightsAdmissionPointer snapshot = LoadRightsAdmission(slot);
                if (snapshot && snapshot->approved) {
                    // The receipt is built from the generation, so fields mixed from two
                    // publications would disagree. The snapshot's own generation is used because
                    // the counter may already have moved on.
                    EXPECT_EQ(snapshot->receipt, "receipt-" + std::to_string(snapshot->source_generation));
                    approvals_seen.fetch_add(1);
                }
                (void)RightsAdmissionApprovedForCurrentSource(slot, generation_counter);
            }
        });
    }
    for (uint64_t round = 0; round < 2000; ++round) {
        // Only this thread moves the counter, so the value is still current when published. Round
        // 0 approves generation 0, moves to 1, then withdraws.
        const uint64_t generation = generation_counter.load();
        Publish(true, generation, "receipt-" + std::to_string(generation));
        if (round % 3 == 0) generation_counter.fetch_add(1);
        if (round % 5 == 0) Publish(false, generation_counter.load(), "", "", "");
    }
    done = true;
    // The readers use local variables by reference, so they must finish before those go out of
    // scope.
    for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace velmora::rights
