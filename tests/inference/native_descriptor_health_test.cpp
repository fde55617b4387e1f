/*
 * Drives the health record of a native descriptor through its states: healthy, backing off,
 * probing, suspended and disabled. BeginAttempt hands out a ticket with a generation, and the
 * outcome is reported with that ticket, so a report from an outdated one is ignored. After a
 * failure, the next permitted attempt is a probe whose outcome decides between recovery, a longer
 * wait and disabling. Times are passed in by the tests, so nothing sleeps.
 */
#include "inference/NativeDescriptorHealthInternal.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::inference {
namespace {

using namespace std::chrono_literals;
using State = NativeDescriptorHealthState;
// Lies well after the clock's zero point, which the record uses to mean that no retry is planned.
const auto T0 = std::chrono::steady_clock::time_point{} + 1000s;

TEST(NativeDescriptorHealth, BackOffGrowsWithConsecutiveFailures) {
    NativeDescriptorHealth health;
    EXPECT_TRUE(health.Selectable(T0));
    NativeDescriptorAttempt first = health.BeginAttempt(T0);
    EXPECT_TRUE(first.allowed);
    EXPECT_FALSE(first.probe);
    EXPECT_EQ(first.generation, 1u);
    // The first failure waits one second: refused at 999 ms, selectable at exactly 1 s.
    health.RecordFailure(first, StatusCode::InferenceFailed, "decode failed", T0);
    EXPECT_FALSE(health.Selectable(T0 + 999ms));
    EXPECT_TRUE(health.Selectable(T0 + 1s));
    EXPECT_EQ(health.Message(), "decode failed");

    // Each failing probe waits longer: 2, 4, 8, 16, then 30 s for every later failure.
    auto now = T0 + 1s;
    for (int wait : {2, 4, 8, 16, 30, 30, 30}) {
        // One millisecond early is still refused, and asking early does not push the retry time
        // back.
        EXPECT_FALSE(health.BeginAttempt(now - 1ms).allowed);
        NativeDescriptorAttempt probe = health.BeginAttempt(now);
        ASSERT_TRUE(probe.allowed);
        ASSERT_TRUE(probe.probe);
        EXPECT_EQ(health.Snapshot().state, State::Probing);
        health.RecordFailure(probe, StatusCode::InferenceFailed, "again", now);
        EXPECT_EQ(health.Snapshot().state, State::BackingOff);
        EXPECT_EQ(health.Snapshot().retryAt, now + std::chrono::seconds(wait)) << wait;
        now += std::chrono::seconds(wait);
    }
    // One ordinary failure and seven failed probes make eight.
    EXPECT_EQ(health.Snapshot().failures, 8u);

    NativeDescriptorAttempt probe = health.BeginAttempt(now);
    // A single successful probe clears the count, retry time and message, so a later failure
    // starts again at one second.
    health.RecordSuccess(probe);
    const NativeDescriptorHealthSnapshot healthy = health.Snapshot();
    EXPECT_EQ(healthy.state, State::Healthy);
    EXPECT_EQ(healthy.failures, 0u);
    EXPECT_EQ(healthy.retryAt, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(healthy.message, "");
}

TEST(NativeDescriptorHealth, BackoffTable) {
    const std::vector<int> expected = {1, 2, 4, 8, 16, 30, 30};
    // The delay doubles from 1 s and is capped at 30: n = 4 gives 16, while n = 5 would give 32
    // and becomes 30.
    for (uint32_t n = 0; n < expected.size(); ++n) EXPECT_EQ(NativeBackoffDelay(n).count(), expected[n]) << n;
    // A huge count must hit the cap too; using it directly as a shift count would be undefined.
    EXPECT_EQ(NativeBackoffDelay(UINT32_MAX).count(), 30);
}

// A configuration error gets one more chance: the first only backs off, and the same error from
// the probe disables the descriptor for good.
TEST(NativeDescriptorHealth, ConfigurationFailuresDisableOnlyAProbe) {
    for (StatusCode code : {StatusCode::ModelUnavailable, StatusCode::InvalidArgument}) {
        NativeDescriptorHealth health;
        health.RecordFailure(health.BeginAttempt(T0), code, "bad file set", T0);
        EXPECT_EQ(health.Snapshot().state, State::BackingOff);  // an ordinary attempt only backs off
        NativeDescriptorAttempt probe = health.BeginAttempt(T0 + 1s);
        ASSERT_TRUE(probe.probe);
        health.RecordFailure(probe, code, "still bad", T0 + 1s);
        EXPECT_EQ(health.Snapshot().state, State::Disabled);
        EXPECT_EQ(health.Message(), "still bad");
        // Neither time, here more than a day, nor memory pressure ending or starting brings the
        // record out of Disabled.
        EXPECT_FALSE(health.Selectable(T0 + 100000s));
        EXPECT_FALSE(health.BeginAttempt(T0 + 100000s).allowed);
        health.ResumeAfterPressure(9, T0 + 100000s);
        health.SuspendByPressure(10, "pressure");
        EXPECT_EQ(health.Snapshot().state, State::Disabled);
    }
}

TEST(NativeDescriptorHealth, UnreportedProbeIsReplacedAfterThirtySeconds) {
    NativeDescriptorHealth health;
    health.RecordFailure(health.BeginAttempt(T0), StatusCode::InferenceFailed, "x", T0);
    NativeDescriptorAttempt stale = health.BeginAttempt(T0 + 1s);
    ASSERT_TRUE(stale.probe);
    // The probe began at T0 + 1s, so it is 29 s old here and still blocks others; at T0 + 31s it
    // reaches 30 s and may be replaced.
    EXPECT_FALSE(health.Selectable(T0 + 30s));
    EXPECT_FALSE(health.BeginAttempt(T0 + 30s).allowed);
    EXPECT_TRUE(health.Selectable(T0 + 31s));
    NativeDescriptorAttempt fresh = health.BeginAttempt(T0 + 31s);
    ASSERT_TRUE(fresh.allowed);
    EXPECT_TRUE(fresh.probe);
    // The new generation is what makes both late reports below recognisable as outdated.
    EXPECT_EQ(fresh.generation, stale.generation + 1);
    health.RecordSuccess(stale);  // late report of the old probe: ignored
    EXPECT_EQ(health.Snapshot().state, State::Probing);
    health.RecordFailure(stale, StatusCode::InferenceFailed, "late", T0 + 32s);
    EXPECT_EQ(health.Snapshot().state, State::Probing);
    health.RecordSuccess(fresh);
    EXPECT_EQ(health.Snapshot().state, State::Healthy);
}

// An unfinished probe proves nothing about the descriptor, so the failure count and the earlier
// message stay and the retry time becomes the moment of the report.
TEST(NativeDescriptorHealth, CancelledOrAbandonedProbeIsSelectableAtOnce) {
    for (bool abandon : {false, true}) {
        NativeDescriptorHealth health;
        health.RecordFailure(health.BeginAttempt(T0), StatusCode::InferenceFailed, "x", T0);
        NativeDescriptorAttempt probe = health.BeginAttempt(T0 + 5s);
        if (abandon) {
            health.AbandonAttempt(probe, T0 + 6s);
        } else {
            health.RecordFailure(probe, StatusCode::Cancelled, "cancelled", T0 + 6s);
        }
        const NativeDescriptorHealthSnapshot s = health.Snapshot();
        EXPECT_EQ(s.state, State::BackingOff);
        EXPECT_EQ(s.retryAt, T0 + 6s);
        EXPECT_EQ(s.failures, 1u);
        EXPECT_EQ(s.message, "x");
        EXPECT_TRUE(health.Selectable(T0 + 6s));
    }
    // Cancelling or abandoning an ordinary attempt changes nothing.
    NativeDescriptorHealth health;
    // A healthy record has no probe to release, so both calls leave the state and generation as
    // they were.
    NativeDescriptorAttempt ordinary = health.BeginAttempt(T0);
    health.RecordFailure(ordinary, StatusCode::Cancelled, "c", T0);
    health.AbandonAttempt(ordinary, T0);
    EXPECT_EQ(health.Snapshot().generation, 1u);
    EXPECT_EQ(health.Snapshot().state, State::Healthy);
    // A refused attempt reports nothing.
    health.RecordFailure(NativeDescriptorAttempt{}, StatusCode::InferenceFailed, "no", T0);
    EXPECT_EQ(health.Snapshot().state, State::Healthy);
}

TEST(NativeDescriptorHealth, MemoryPressureSuspendsAndResumes) {
    NativeDescriptorHealth health;
    NativeDescriptorAttempt before = health.BeginAttempt(T0);
    health.SuspendByPressure(3, "memory pressure");
    EXPECT_FALSE(health.Selectable(T0));
    EXPECT_FALSE(health.BeginAttempt(T0).allowed);
    health.RecordSuccess(before);  // outdated by the suspension
    EXPECT_EQ(health.Snapshot().state, State::Suspended);
    health.ResumeAfterPressure(3, T0);  // same epoch: no change
    EXPECT_EQ(health.Snapshot().state, State::Suspended);
    // Epoch 4 comes after the suspending epoch 3, so the pressure has passed. This record had no
    // failures and returns straight to Healthy.
    health.ResumeAfterPressure(4, T0 + 1s);
    EXPECT_EQ(health.Snapshot().state, State::Healthy);
    EXPECT_EQ(health.Snapshot().pressureEpoch, 4u);
    EXPECT_EQ(health.Message(), "");

    NativeDescriptorHealth failed;
    failed.RecordFailure(failed.BeginAttempt(T0), StatusCode::InferenceFailed, "x", T0);
    failed.SuspendByPressure(1, "p");
    // With a failure on record, resuming leads back to BackingOff, but the retry time is the
    // moment of resuming: T0 + 500ms instead of the original T0 + 1s.
    failed.ResumeAfterPressure(2, T0 + 500ms);
    EXPECT_EQ(failed.Snapshot().state, State::BackingOff);
    EXPECT_TRUE(failed.Selectable(T0 + 500ms));
}

// Records are shared through a global lookup, so the names are specific to this test to keep other
// users' records untouched.
TEST(NativeDescriptorHealth, RegistrySharesOneRecordPerIdentity) {
    auto a = DescriptorHealthFor("health-test-descriptor-a");
    auto again = DescriptorHealthFor("health-test-descriptor-a");
    auto b = DescriptorHealthFor("health-test-descriptor-b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), again.get());
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(b->Snapshot().generation, 1u);
    EXPECT_EQ(b->Snapshot().state, State::Healthy);
    // The failure is written through one pointer and read through a fresh lookup, which shows that
    // the state belongs to the identity.
    a->RecordFailure(a->BeginAttempt(T0), StatusCode::InferenceFailed, "kept", T0);
    EXPECT_EQ(DescriptorHealthFor("health-test-descriptor-a")->Message(), "kept");
}

}  // namespace
}  // namespace velmora::inference
