#pragma once

// An effect instance's rights state over an in-memory stand-in for the host: the hidden rights
// parameters as plain values, host calls counted, failures and clocks injectable. Every write is
// checked to happen while the instance has marked itself as writing its own parameters.

#include "rights/InstanceRights.h"

#include "LedgerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::rights::testing {

class FakeRightsHost : public InstanceRightsHost {
public:
    FakeRightsHost() { texts[RightsTextParameter::Status] = std::string(kRightsStatusRequired); }

    // --- RightsParameterAccess ---
    std::string ReadText(RightsTextParameter parameter) override {
        if (failing_reads.count(parameter) != 0) Fail("host refused the read");
        return texts[parameter];
    }
    void WriteText(RightsTextParameter parameter, const std::string& value) override {
        NoteWrite();
        ++text_writes[parameter];
        if (failing_writes.count(parameter) != 0) Fail("host refused the write");
        std::string stored = value;
        if (parameter == RightsTextParameter::ReleaseAttachment && truncate_next_release_to) {
            stored.resize(std::min(stored.size(), *truncate_next_release_to));
            truncate_next_release_to.reset();
        }
        texts[parameter] = std::move(stored);
    }
    int32_t ReadInt(RightsIntParameter parameter) override {
        if (failing_int_reads.count(parameter) != 0) Fail("host refused the read");
        return ints[parameter];
    }
    void WriteInt(RightsIntParameter parameter, int32_t value) override {
        NoteWrite();
        if (failing_int_writes.count(parameter) != 0) Fail("host refused the write");
        ints[parameter] = value;
    }
    void WriteCheckbox(bool value) override {
        NoteWrite();
        checkbox = value;
    }
    void SetYesEnabled(bool enabled) override {
        NoteWrite();
        yes_enabled = enabled;
    }

    // --- Host services ---
    void RequestParamSetSync() override { ++sync_requests; }
    void RedrawOverlays() override { ++redraws; }
    void PostWarningMessage(std::string_view id, std::string_view text) override {
        warnings.push_back(std::string(id) + "|" + std::string(text));
    }
    std::string ClaimScopeSourceFilePath() override { return claim_scope_path; }
    std::string HostSourceFilePath() override {
        ++host_path_queries;
        return host_path;
    }
    bool QueueHashCompletionWakeup() override {
        ++wakeups;
        return wakeup_accepted;
    }
    void RequestRuntimePrewarm() override { ++prewarms; }
    void ResetAutomaticPromptAndArmedDialog() override { ++prompt_resets; }
    void Log(std::string line) override { logs.push_back(std::move(line)); }
    std::chrono::system_clock::time_point SystemClockNow() override {
        return now ? *now : std::chrono::system_clock::now();
    }
    ReceiptStatus GenerateInstanceIdentity(std::string& out) override {
        ++identities_generated;
        if (identity_generation_fails) return ReceiptStatus::CryptographyUnavailable;
        if (!scripted_identities.empty()) {
            out = scripted_identities.front();
            scripted_identities.pop_front();
            return ReceiptStatus::Ok;
        }
        return InstanceRightsHost::GenerateInstanceIdentity(out);
    }

    StoredRightsState Stored() {
        return {texts[RightsTextParameter::Receipt],          texts[RightsTextParameter::SourceIdentity],
                texts[RightsTextParameter::SourceLocator],    texts[RightsTextParameter::InstanceIdentity],
                texts[RightsTextParameter::DismissalBinding], ints[RightsIntParameter::Decision]};
    }
    const std::string& status() { return texts[RightsTextParameter::Status]; }
    int32_t epoch() { return ints[RightsIntParameter::Epoch]; }
    int32_t decision() { return ints[RightsIntParameter::Decision]; }

    std::size_t CountLogs(std::string_view prefix) const {
        return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& line) {
            return line.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    bool HasLog(std::string_view exact) const { return std::find(logs.begin(), logs.end(), exact) != logs.end(); }

    const InstanceRights* rights = nullptr;  // set once the rights state exists
    std::map<RightsTextParameter, std::string> texts;
    std::map<RightsIntParameter, int32_t> ints;
    bool checkbox = false;
    bool yes_enabled = true;

    std::set<RightsTextParameter> failing_reads;
    std::set<RightsTextParameter> failing_writes;
    std::set<RightsIntParameter> failing_int_reads;
    std::set<RightsIntParameter> failing_int_writes;
    std::optional<std::size_t> truncate_next_release_to;  // the host keeps only part of one write
    bool failures_are_not_standard = false;  // throw something that is no std::exception
    std::map<RightsTextParameter, int> text_writes;
    int unflagged_writes = 0;

    int sync_requests = 0;
    int redraws = 0;
    int wakeups = 0;
    bool wakeup_accepted = true;
    int prewarms = 0;
    int prompt_resets = 0;
    int host_path_queries = 0;
    int identities_generated = 0;
    bool identity_generation_fails = false;
    std::deque<std::string> scripted_identities;
    std::vector<std::string> warnings;
    std::vector<std::string> logs;
    std::string claim_scope_path;
    std::string host_path;
    std::optional<std::chrono::system_clock::time_point> now;

private:
    [[noreturn]] void Fail(const char* message) const {
        if (failures_are_not_standard) throw 42;
        throw std::runtime_error(message);
    }
    void NoteWrite() {
        if (rights != nullptr && !rights->writing_rights_parameters()) ++unflagged_writes;
    }
};

// One effect instance: its host stand-in, the renderer's admission slot and generation counter,
// and its rights state.
struct RightsInstance {
    explicit RightsInstance(RightsHashManager& manager) : manager(manager) {}

    // Builds the rights state as the instance constructor does.
    void Construct() {
        rights = std::make_unique<InstanceRights>(host, RightsAdmissionChannel{&slot, &generation}, manager);
        host.rights = rights.get();
        rights->RestoreRightsStateAtConstruction();
    }
    void Destroy() {
        rights.reset();
        host.rights = nullptr;
    }

    InstanceRights& operator*() { return *rights; }
    InstanceRights* operator->() { return rights.get(); }

    RightsHashManager& manager;
    FakeRightsHost host;
    RightsAdmissionPointer slot;
    std::atomic<uint64_t> generation{0};
    std::unique_ptr<InstanceRights> rights;
};

}  // namespace velmora::rights::testing
