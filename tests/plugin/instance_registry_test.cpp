/*
 * Exercises the registry that maps effect handles to plugin instances and lets teardown wait for
 * work in progress. Registration stamps a record with a serial and the module epoch; a
 * RegisteredVelmoraCall raises the record's call count while it lives; unregistration makes the
 * record inactive, waits for the count to reach zero and then removes it. Closing does the same
 * kind of wait for the whole registry. Where a state is hard to reach through these functions, the
 * tests set the shared globals directly under gRightsRegistryMutex, and they release that mutex
 * before calling a registry function.
 */
#include "plugin/InstanceRegistryInternal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tests/common/Eventually.h"

namespace {

using velmora::test_support::Eventually;

// The registry never dereferences handles or instances, so any distinct addresses serve.
OfxImageEffectHandle Handle(uintptr_t value) { return reinterpret_cast<OfxImageEffectHandle>(value); }
VelmoraPlugin* Instance(uintptr_t value) { return reinterpret_cast<VelmoraPlugin*>(value); }

// Returns the text of the refusal, or an empty string if registration succeeded. On success the
// instance stays registered, so a caller that expects a refusal also has to get one. Exceptions
// other than runtime_error pass through.
std::string RegistrationError(OfxImageEffectHandle handle, VelmoraPlugin* instance) {
    try {
        RegisterVelmoraPluginInstance(handle, instance);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// Each test starts from an open, empty registry of a fresh module epoch and leaves it closed and empty.
class InstanceRegistryTest : public ::testing::Test {
protected:
    // Clearing comes before opening so that no record or ticket from earlier work is carried in.
    // The epoch is read after opening, because opening is what settles it.
    void SetUp() override {
        ClearVelmoraInstanceRegistry();
        OpenVelmoraInstanceRegistry(nullptr);
        epoch_ = ReadVelmoraRegistryState().moduleEpoch;
    }
    // Closing waits for calls in flight but keeps the records of live instances, so the maps need
    // a separate clear. Calls held in local variables of a test body are already given back when
    // this runs; otherwise the drain would wait for them forever.
    void TearDown() override {
        CloseAndDrainVelmoraInstanceRegistry();
        ClearVelmoraInstanceRegistry();
    }
    // Epoch of the registry as SetUp opened it; tests use it as the matching value and add 1 for a
    // mismatch.
    uint64_t epoch_ = 0;
};

// The next serial is read first, so the test does not rely on a fixed start: if it reads 5, the
// two records must carry 5 and 6. New records begin active, with no calls counted and no pulse or
// poll pending.
TEST_F(InstanceRegistryTest, RegistrationRecordsSerialAndEpoch) {
    const uint64_t serial = ReadVelmoraRegistryState().nextRegistrationSerial;
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    RegisterVelmoraPluginInstance(Handle(0x200), Instance(0x2000));
    const auto first = FindRegisteredVelmoraInstance(Handle(0x100));
    const auto second = FindRegisteredVelmoraInstance(Handle(0x200));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->instance, Instance(0x1000));
    EXPECT_EQ(first->registrationSerial, serial);
    EXPECT_EQ(second->registrationSerial, serial + 1);
    EXPECT_EQ(first->moduleEpoch, epoch_);
    EXPECT_TRUE(first->active);
    EXPECT_EQ(first->callsInFlight, 0u);
    EXPECT_FALSE(first->creationPulsePending || first->viewerPollPending || first->viewerPollIdle);
    EXPECT_EQ(first->viewerPollToken, 0u);
    UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    UnregisterVelmoraPluginInstance(Handle(0x200), Instance(0x2000));
}

// Two kinds of refusal are told apart by what they do to the serial counter: a duplicate handle
// uses one up, while a closed registry or an exhausted identity leaves the counter as it was.
TEST_F(InstanceRegistryTest, RegistrationRefusals) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));

    // A duplicate handle is refused, its serial is spent, and the first registration is untouched.
    const uint64_t before = ReadVelmoraRegistryState().nextRegistrationSerial;
    EXPECT_EQ(RegistrationError(Handle(0x100), Instance(0x1001)), "Velmora received a duplicate OFX instance handle");
    EXPECT_EQ(ReadVelmoraRegistryState().nextRegistrationSerial, before + 1);
    EXPECT_EQ(FindRegisteredVelmoraInstance(Handle(0x100))->instance, Instance(0x1000));

    // The serial and epoch are planted in the globals before the attempt, and open says whether
    // the registry accepts registrations at that moment.
    struct Case {
        const char* name;
        uint64_t serial;
        uint64_t epoch;
        bool open;
        const char* message;
    };
    // The largest serial is refused because the one after it would wrap round to 0. Zero cannot
    // identify a registration: RegisteredVelmoraCall takes a serial or epoch of 0 as no
    // expectation.
    const uint64_t largest = std::numeric_limits<uint64_t>::max();
    // Each row spoils a single condition. The closed row has a usable serial and epoch, and the
    // other rows leave the registry open, so the message points to one cause.
    const Case cases[] = {
        {"closed", before + 1, epoch_, false, "Velmora instance creation attempted during module unload"},
        {"serial 0", 0, epoch_, true, "Velmora rights registration identity exhausted"},
        {"largest serial", largest, epoch_, true, "Velmora rights registration identity exhausted"},
        {"epoch 0", before + 1, 0, true, "Velmora rights registration identity exhausted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t savedSerial = 0;
        uint64_t savedEpoch = 0;
        {
            // Saving and planting happen under one lock, so no other thread can see a half-changed
            // identity.
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            savedSerial = gNextRightsRegistrationSerial;
            savedEpoch = gRightsRegistryModuleEpoch;
            gNextRightsRegistrationSerial = c.serial;
            gRightsRegistryModuleEpoch = c.epoch;
            // The flag is true while the registry accepts registrations and false once it is
            // closed, so c.open is stored unchanged.
            gRightsRegistryUnloading = c.open;
        }
        // Handle 0x300 has not been registered, which rules out the duplicate refusal as the
        // cause.
        EXPECT_EQ(RegistrationError(Handle(0x300), Instance(0x3000)), c.message);
        EXPECT_FALSE(FindRegisteredVelmoraInstance(Handle(0x300)).has_value());
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            EXPECT_EQ(gNextRightsRegistrationSerial, c.serial) << "a refused exhausted serial is not advanced";
            // Puts back the real identity and reopens the registry, so that the next row and the
            // final unregistration start from a normal state.
            gNextRightsRegistrationSerial = savedSerial;
            gRightsRegistryModuleEpoch = savedEpoch;
            gRightsRegistryUnloading = true;
        }
    }
    UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
}

// No larger epoch is left to move to. Opening must then leave the registry closed and the epoch
// where it is, and must not wrap to 0, a value that registration refuses.
TEST_F(InstanceRegistryTest, EpochAtItsLargestValueKeepsTheRegistryClosed) {
    // SetUp has already opened the registry, so it has to be closed before a new opening can be
    // tried.
    CloseAndDrainVelmoraInstanceRegistry();
    uint64_t saved = 0;
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        saved = gRightsRegistryModuleEpoch;
        gRightsRegistryModuleEpoch = std::numeric_limits<uint64_t>::max();
    }
    OpenVelmoraInstanceRegistry(nullptr);
    const VelmoraRegistryState state = ReadVelmoraRegistryState();
    EXPECT_FALSE(state.open);
    EXPECT_EQ(state.moduleEpoch, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(RegistrationError(Handle(0x100), Instance(0x1000)),
              "Velmora instance creation attempted during module unload");
    // Taken after the last registry call and held to the end of the body. The old epoch must come
    // back, because with the largest value left in place the SetUp of later tests could not open
    // the registry.
    std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
    gRightsRegistryModuleEpoch = saved;
}

// A call is granted only if the handle is registered and each expectation given agrees with the
// record. A null instance, serial 0 or epoch 0 leaves that point unchecked, which is why the row
// with only a handle succeeds.
TEST_F(InstanceRegistryTest, CountedCallsRequireACurrentRegistration) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    const uint64_t serial = FindRegisteredVelmoraInstance(Handle(0x100))->registrationSerial;
    struct Case {
        const char* name;
        OfxImageEffectHandle handle;
        VelmoraPlugin* instance;
        uint64_t serial;
        uint64_t epoch;
        bool current;
    };
    const Case cases[] = {
        {"no expectations", Handle(0x100), nullptr, 0, 0, true},
        {"all expectations", Handle(0x100), Instance(0x1000), serial, epoch_, true},
        {"unknown handle", Handle(0x999), nullptr, 0, 0, false},
        {"other instance", Handle(0x100), Instance(0x1001), 0, 0, false},
        {"another serial", Handle(0x100), Instance(0x1000), serial + 1, 0, false},
        {"another epoch", Handle(0x100), Instance(0x1000), serial, epoch_ + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call lives for one pass of the loop. A granted call shows a count of 1 here and has
        // returned it before the next row; a refused call has no instance and adds nothing to the
        // count.
        RegisteredVelmoraCall call(c.handle, c.instance, c.serial, c.epoch);
        EXPECT_EQ(static_cast<bool>(call), c.current);
        EXPECT_EQ(call.instance(), c.current ? Instance(0x1000) : nullptr);
        EXPECT_EQ(FindRegisteredVelmoraInstance(Handle(0x100))->callsInFlight, c.current ? 1u : 0u);
    }
    EXPECT_EQ(FindRegisteredVelmoraInstance(Handle(0x100))->callsInFlight, 0u);

    // A closed registry grants no new call, but a call taken before is still given back.
    auto held = std::make_unique<RegisteredVelmoraCall>(Handle(0x100));
    ASSERT_TRUE(*held);
    {
        // Only the flag is changed. CloseAndDrainVelmoraInstanceRegistry would wait for the held
        // call, which this same thread gives back later.
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gRightsRegistryUnloading = false;
    }
    EXPECT_FALSE(RegisteredVelmoraCall(Handle(0x100)));
    held.reset();
    EXPECT_EQ(FindRegisteredVelmoraInstance(Handle(0x100))->callsInFlight, 0u);
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gRightsRegistryUnloading = true;
    }
    UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
}

// Shows the order inside unregistration: the record first turns inactive, which stops new calls,
// then stays in the map until the last call is given back, and only then disappears.
TEST_F(InstanceRegistryTest, UnregistrationWaitsForTheCountedCallInFlight) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    auto call = std::make_unique<RegisteredVelmoraCall>(Handle(0x100), Instance(0x1000));
    ASSERT_TRUE(*call);

    std::atomic<bool> returned{false};
    // Needs its own thread because unregistration blocks while the call is held, and this thread
    // is the one that releases it.
    std::thread destroyer([&] {
        UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
        returned = true;
    });
    // Unregistration has begun once the record turns inactive; it then waits for the call.
    ASSERT_TRUE(Eventually([] {
        const auto record = FindRegisteredVelmoraInstance(Handle(0x100));
        return record && !record->active;
    }));
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(RegisteredVelmoraCall(Handle(0x100))) << "no new call starts while unregistering";
    EXPECT_TRUE(FindRegisteredVelmoraInstance(Handle(0x100)).has_value());

    // Giving back the last call lets the waiting thread go on; the join then guarantees that the
    // record has been removed before the checks.
    call.reset();
    destroyer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(FindRegisteredVelmoraInstance(Handle(0x100)).has_value());
}

// Handle and instance must both match. A call that names the right handle with another instance
// returns without waiting, and the record stays active.
TEST_F(InstanceRegistryTest, UnregistrationOfAnotherInstanceChangesNothing) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1001));
    const auto record = FindRegisteredVelmoraInstance(Handle(0x100));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->active);
    EXPECT_EQ(record->instance, Instance(0x1000));
    UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
}

// Tickets are matched by handle and instance together. Dialog ticket 1 and work ticket 10 match
// both and go; dialog ticket 2 shares just the handle; dialog ticket 3 and work ticket 11 belong
// to the second instance.
TEST_F(InstanceRegistryTest, UnregistrationDropsOnlyTheTicketsOfThatInstance) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    RegisterVelmoraPluginInstance(Handle(0x200), Instance(0x2000));
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        // Storing a ticket copies it, so the same variable can be changed and filed again without
        // touching the earlier entries.
        RightsDialogTicket dialog;
        dialog.instanceHandle = Handle(0x100);
        dialog.instance = Instance(0x1000);
        (*gRightsDialogTickets)[1] = dialog;
        dialog.instance = Instance(0x1001);  // same handle, another instance: kept
        (*gRightsDialogTickets)[2] = dialog;
        dialog.instanceHandle = Handle(0x200);
        dialog.instance = Instance(0x2000);
        (*gRightsDialogTickets)[3] = dialog;
        DeferredRightsWorkTicket work;
        work.instanceHandle = Handle(0x100);
        work.instance = Instance(0x1000);
        ASSERT_TRUE(gDeferredRightsWorkTickets->Insert(10, work));
        ASSERT_FALSE(gDeferredRightsWorkTickets->Insert(10, work)) << "a token is filed once";
        work.instanceHandle = Handle(0x200);
        work.instance = Instance(0x2000);
        ASSERT_TRUE(gDeferredRightsWorkTickets->Insert(11, work));
    }
    UnregisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
    EXPECT_EQ(gRightsDialogTickets->count(1), 0u);
    EXPECT_EQ(gRightsDialogTickets->count(2), 1u);
    EXPECT_EQ(gRightsDialogTickets->count(3), 1u);
    // Find gives a null pointer for a token that is not filed, so null here means that the ticket
    // was dropped.
    EXPECT_EQ(gDeferredRightsWorkTickets->Find(10), nullptr);
    EXPECT_NE(gDeferredRightsWorkTickets->Find(11), nullptr);
    // Removes what the test left on purpose. The mutex is held up to the end of the body, so the
    // record of 0x200 is erased from the map directly and not through unregistration.
    gRightsDialogTickets->clear();
    gDeferredRightsWorkTickets->Clear();
    gRegisteredVelmoraInstances->erase(Handle(0x200));
}

// The host may hand out the same handle again, and even the instance address may be the same. The
// serial is then what tells the two registrations apart, so late work that carries the old serial
// is turned away.
TEST_F(InstanceRegistryTest, ReusedHandleGetsANewSerialAndOldCallsFindNothing) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    const uint64_t oldSerial = FindRegisteredVelmoraInstance(Handle(0x100))->registrationSerial;
    auto oldCall = std::make_unique<RegisteredVelmoraCall>(Handle(0x100), Instance(0x1000));
    ASSERT_TRUE(*oldCall);
    // The old registration disappears while its call is held (as after an unload emptied the maps).
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        // The call count disappears with the record, while oldCall still believes that it holds
        // one.
        gRegisteredVelmoraInstances->erase(Handle(0x100));
    }
    // Same handle and same instance address as before, so only the serial differs.
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    const uint64_t newSerial = FindRegisteredVelmoraInstance(Handle(0x100))->registrationSerial;
    EXPECT_GT(newSerial, oldSerial);
    EXPECT_FALSE(RegisteredVelmoraCall(Handle(0x100), Instance(0x1000), oldSerial));

    // Giving back the old call never takes the new registration's count below zero.
    oldCall.reset();
    EXPECT_EQ(FindRegisteredVelmoraInstance(Handle(0x100))->callsInFlight, 0u);
    // With the new serial the same handle and address are accepted. This call ends with the test
    // body, before TearDown drains the registry, so the drain does not wait for it.
    RegisteredVelmoraCall fresh(Handle(0x100), Instance(0x1000), newSerial);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(FindRegisteredVelmoraInstance(Handle(0x100))->callsInFlight, 1u);
}

// Closing has two things to wait for here: the counted call and the dialog request set up through
// gRightsSuiteCallsInFlight. The test releases them one after the other to show that the drain
// needs both.
TEST_F(InstanceRegistryTest, CloseAbandonsDialogTicketsDropsWorkAndWaitsForCalls) {
    RegisterVelmoraPluginInstance(Handle(0x100), Instance(0x1000));
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        RightsDialogTicket dialog;
        dialog.instanceHandle = Handle(0x100);
        dialog.instance = Instance(0x1000);
        (*gRightsDialogTickets)[5] = dialog;
        // This ticket names no instance and is still dropped, since closing empties the work
        // tickets as a whole. Dialog tickets stay filed and are only marked as abandoned.
        gDeferredRightsWorkTickets->Insert(7, DeferredRightsWorkTicket{});
        gRightsSuiteCallsInFlight = 1;  // a dialog request call into the host is in progress
    }
    auto call = std::make_unique<RegisteredVelmoraCall>(Handle(0x100));
    ASSERT_TRUE(*call);

    std::atomic<bool> drained{false};
    // Closing blocks until both holds are gone, so it runs on its own thread while this one
    // observes and releases them.
    std::thread unloader([&] {
        CloseAndDrainVelmoraInstanceRegistry();
        drained = true;
    });
    // The registry reads as closed before the drain has finished. The tickets are checked right
    // after this, so closing has to mark and drop them in the same locked step that closes the
    // registry.
    ASSERT_TRUE(Eventually([] { return !ReadVelmoraRegistryState().open; }));
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        EXPECT_EQ(gRightsDialogTickets->at(5).abandoned, 1);
        EXPECT_TRUE(gDeferredRightsWorkTickets->Empty());
    }
    // Releases the first hold. The suite call count is still 1, so the drain must not return yet.
    call.reset();
    EXPECT_FALSE(drained.load()) << "the dialog request call still holds the drain";
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gRightsSuiteCallsInFlight = 0;
    }
    // The count was changed directly, so nothing else tells the waiting thread to look again.
    // Without this wake-up the drain could sleep on and the join below would hang.
    gRightsRegistryCondition->notify_all();
    unloader.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(ReadVelmoraRegistryState().registrations, 1u)
        << "records of live instances stay until the maps are emptied";
    // Clearing is what finally removes the record that closing left in place; the sum below is
    // zero only when records, dialog tickets and work tickets are all gone.
    ClearVelmoraInstanceRegistry();
    const VelmoraRegistryState state = ReadVelmoraRegistryState();
    EXPECT_EQ(state.registrations + state.dialogTickets + state.workTickets, 0u);
}

}  // namespace
