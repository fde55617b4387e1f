#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/HostPropertySetInternal.h"
#include "plugin/VelmoraFactoryInternal.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using MainEntryTest = VelmoraHostTest;

TEST_F(MainEntryTest, OutputColourspaceIsTheSourceColourspace) {
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    std::string colourspace;
    EXPECT_EQ(instance->OutputColourspace(colourspace), kOfxStatOK);
    EXPECT_EQ(colourspace, kOfxColourspaceSource);

    // Without out-arguments there is nothing to answer into.
    EXPECT_EQ(VelmoraMainEntry(kOfxImageEffectActionGetOutputColourspace, instance->Handle(), nullptr, nullptr),
              kOfxStatErrBadHandle);
}

TEST_F(MainEntryTest, OutputColourspaceBeforeLoadFindsNoPropertySuite) {
    host_.reset();
    ASSERT_EQ(gPropertySuite, nullptr);
    host::PropertySet out;
    out.DefineString(kOfxImageClipPropColourspace, 1, {""});
    EXPECT_EQ(VelmoraMainEntry(kOfxImageEffectActionGetOutputColourspace, nullptr, nullptr, out.Handle()),
              kOfxStatErrBadHandle);
    EXPECT_EQ(out.GetString(kOfxImageClipPropColourspace), "");
}

TEST_F(MainEntryTest, WithoutCreationArgumentsThePageIsUnavailable) {
    // A host other than the qualified one passes create-instance no arguments, whatever page it
    // was set up with; the page read on the qualified host is in tests/plugin_qualified.
    for (const std::optional<std::string>& page : {std::optional<std::string>(), std::optional<std::string>("Edit")}) {
        SCOPED_TRACE(page.value_or("no page"));
        host::HostOptions options;
        options.resolvePage = page;
        ASSERT_TRUE(Load(options));
        LogReader log;
        ASSERT_NE(Create(), nullptr);
        const std::vector<std::string> lines = log.Lines();
        const std::vector<std::string> expected = {
            "rights create context resolve_page=unavailable edit_page=false",
            // A new instance without a certification is eligible for the automatic prompt.
            "rights automatic creation context edit_page=false eligible=true deferred=true",
            // This host does not qualify for the automatic prompt.
            "post-create deferred callbacks automatic_rights=false",
        };
        size_t next = 0;
        for (const std::string& line : lines) {
            if (next < expected.size() && line == expected[next]) ++next;
        }
        EXPECT_EQ(next, expected.size()) << "missing or out of order: "
                                         << (next < expected.size() ? expected[next] : "");
        EXPECT_FALSE(gRightsCreateOnResolveEditPage) << "the flag is restored after the action";
    }
}

TEST_F(MainEntryTest, FailedCreationStillReportsItsCallbacks) {
    ASSERT_TRUE(Load());
    host_->Faults().Inject("paramGetHandle", host::SuiteFault::Status(kOfxStatErrUnknown, "smile"));
    LogReader log;
    host::InstanceSetup setup;
    setup.source = OddSource();
    host::Instance* refused = nullptr;
    EXPECT_FALSE(host_->CreateInstance(refused, setup).ok());
    EXPECT_TRUE(log.Contains("post-create deferred callbacks automatic_rights=false"));
    EXPECT_EQ(ReadVelmoraRegistryState().registrations, 0u);
}

TEST_F(MainEntryTest, DialogActionUsesEachTicketOnce) {
    ASSERT_TRUE(Load());
    EXPECT_EQ(VelmoraMainEntry(kOfxActionDialog, nullptr, nullptr, nullptr), kOfxStatErrBadHandle);
    EXPECT_EQ(VelmoraMainEntry(kOfxActionDialog, reinterpret_cast<const void*>(uintptr_t{4242}), nullptr, nullptr),
              kOfxStatErrBadHandle);

    // A request that a newer one superseded: answered without showing anything, then gone.
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        RightsDialogTicket ticket;
        ticket.requestNumber = 1;
        ticket.abandoned = 1;
        (*gRightsDialogTickets)[77] = ticket;
    }
    const void* token = reinterpret_cast<const void*>(uintptr_t{77});
    EXPECT_EQ(VelmoraMainEntry(kOfxActionDialog, token, nullptr, nullptr), kOfxStatReplyDefault);
    EXPECT_EQ(VelmoraMainEntry(kOfxActionDialog, token, nullptr, nullptr), kOfxStatErrBadHandle);
}

TEST_F(MainEntryTest, DialogActionAfterUnloadFindsNoTicket) {
    ASSERT_TRUE(Load());
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        (*gRightsDialogTickets)[78] = RightsDialogTicket{};
    }
    ASSERT_TRUE(host_->Unload().ok());
    EXPECT_EQ(VelmoraMainEntry(kOfxActionDialog, reinterpret_cast<const void*>(uintptr_t{78}), nullptr, nullptr),
              kOfxStatErrBadHandle);
}

TEST_F(MainEntryTest, OtherActionsReachTheSupportLayerWithTheUniqueId) {
    ASSERT_TRUE(Load());
    // The support layer's answers: it knows the factory (a wrong id would give kOfxStatErrUnknown),
    // finds no instance behind a null handle, and declines what it does not know.
    EXPECT_EQ(VelmoraMainEntry(nullptr, nullptr, nullptr, nullptr), kOfxStatReplyDefault);
    EXPECT_EQ(VelmoraMainEntry(kOfxActionPurgeCaches, nullptr, nullptr, nullptr), kOfxStatErrBadHandle);
    EXPECT_EQ(VelmoraMainEntry("OfxActionNoSuchThing", nullptr, nullptr, nullptr), kOfxStatReplyDefault);
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->PurgeCaches(), kOfxStatOK);
}

}  // namespace
}  // namespace velmora::plugintest
