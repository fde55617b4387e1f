#pragma once

// An effect instance's rights state over an in-memory stand-in for the host: the hidden rights
// parameters as plain values, host calls counted, failures and clocks injectable. Every write is
// checked to happen while the instance has marked itself as writing its own parameters.
//
// The stand-in also plays the instance's registry and main queue in their simplest form: a
// dialog request is filed as a ticket, deferred work arms the instance under a fresh work token
// and waits in a list until the test dispatches it, and the two trigger parameters call the
// instance's handlers synchronously from inside their writes, as a conforming host does.

#include "rights/InstanceRights.h"

#include "LedgerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

    // --- Qualification ---
    bool QualifiedRuntimeLoadingHost() override { return runtime_loading_host; }
    bool QualifiedRightsNotificationHost() override { return notification_host; }
    int QualifiedRightsAutomaticPromptHost() override { return automatic_prompt_host; }
    bool CanPresentAutomaticRightsCertificationDialog() override { return can_present; }

    // --- Registry and main queue ---
    struct DialogTicket {
        uint64_t source_generation = 0;
        std::string key;
        uint64_t request = 0;
        RightsDialogTrigger trigger = kRightsDialogTriggerExplicitLauncher;
    };
    struct DecisionWork {
        uint64_t token = 0;
        uint64_t source_generation = 0;
        std::string scope;
        RightsCertificationDecision decision = kRightsCertificationNone;
        RightsDialogTrigger trigger = kRightsDialogTriggerExplicitLauncher;
        ReleaseAttachmentEdit attachment;
    };
    struct AutomaticDialogWork {
        uint64_t token = 0;
        uint64_t source_generation = 0;
        std::string scope;
    };
    int32_t QueueRightsCertificationDialog(uint64_t generation, std::string_view key, uint64_t request,
                                           RightsDialogTrigger trigger) override {
        suite_tickets.push_back({generation, std::string(key), request, trigger});
        return dialog_suite_result;
    }
    bool QueueDeferredRightsExplicitDialog(uint64_t generation, std::string_view key, uint64_t request,
                                           RightsDialogTrigger trigger) override {
        explicit_tickets.push_back({generation, std::string(key), request, trigger});
        return explicit_fallback_scheduled;
    }
    bool QueueDeferredRightsDialogDecision(uint64_t generation, std::string_view scope,
                                           RightsCertificationDecision decision, RightsDialogTrigger trigger,
                                           const ReleaseAttachmentEdit& attachment) override {
        const uint64_t token = ++last_work_token;
        if (!decision_posting_works ||
            !rights->armDeferredRightsDialogDecision(token, generation, scope, decision, trigger)) {
            return false;
        }
        decision_work.push_back({token, generation, std::string(scope), decision, trigger, attachment});
        return true;
    }
    bool QueueDeferredRightsAutomaticDialog(uint64_t generation, std::string_view scope) override {
        const uint64_t token = ++last_work_token;
        if (!automatic_dialog_posting_works) return false;
        if (!rights->armDeferredRightsAutomaticDialog(token, generation, scope)) return false;
        automatic_dialog_work.push_back({token, generation, std::string(scope)});
        return true;
    }
    bool QueueDeferredRightsAutomaticCreationPulse() override {
        ++creation_pulses_queued;
        return true;
    }

    // --- Trigger parameters: the handlers run inside the writes ---
    int32_t ReadAutomaticTrigger() override {
        if (trigger_reads_fail) Fail("host refused the read");
        return auto_trigger;
    }
    void WriteAutomaticTrigger(int32_t value) override {
        ++auto_trigger_writes;
        auto_trigger = value;
        // A conforming instance ignores every change reported while it writes its own parameters.
        if (synchronous_trigger_callbacks && !rights->writing_rights_parameters()) {
            rights->HandleAutomaticTriggerChanged(kRightsChangeReasonPluginEdit);
        }
    }
    int32_t ReadAutomaticDecisionTrigger() override {
        if (trigger_reads_fail) Fail("host refused the read");
        return auto_decision_trigger;
    }
    void WriteAutomaticDecisionTrigger(int32_t value) override {
        ++auto_decision_trigger_writes;
        auto_decision_trigger = value;
        // A conforming instance ignores every change reported while it writes its own parameters.
        if (synchronous_trigger_callbacks && !rights->writing_rights_parameters()) {
            rights->HandleAutomaticDecisionTriggerChanged(kRightsChangeReasonPluginEdit);
        }
    }

    // --- Edit blocks ---
    void BeginEditBlock(std::string_view name) override {
        if (edit_block_begin_fails) Fail("host refused the edit block");
        edit_blocks.push_back("begin " + std::string(name));
        ++open_edit_blocks;
    }
    void EndEditBlock(std::string_view name) override {
        --open_edit_blocks;
        if (edit_block_end_fails) Fail("host refused to close the edit block");
        edit_blocks.push_back("end " + std::string(name));
    }

    // --- Source clip ---
    bool SourceClipConnected() override { return source_connected; }
    std::array<double, 4> SourceRegionOfDefinition(double time) override {
        region_times.push_back(time);
        if (region_fails) Fail("host refused the region");
        return region;
    }

    void Log(std::string line) override { logs.push_back(std::move(line)); }
    std::chrono::system_clock::time_point SystemClockNow() override {
        return now ? *now : std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point SteadyClockNow() override { return steady_now; }
    std::filesystem::path UserRightsLedgerFile() override { return ledger_file; }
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

    InstanceRights* rights = nullptr;  // set once the rights state exists
    std::map<RightsTextParameter, std::string> texts;
    std::map<RightsIntParameter, int32_t> ints;
    bool checkbox = false;
    bool yes_enabled = true;

    std::set<RightsTextParameter> failing_reads;
    std::set<RightsTextParameter> failing_writes;
    std::set<RightsIntParameter> failing_int_reads;
    std::set<RightsIntParameter> failing_int_writes;
    std::optional<std::size_t> truncate_next_release_to;  // the host keeps only part of one write
    bool failures_are_not_standard = false;               // throw something that is no std::exception
    std::map<RightsTextParameter, int> text_writes;
    int unflagged_writes = 0;

    int sync_requests = 0;
    int redraws = 0;
    int wakeups = 0;
    bool wakeup_accepted = true;
    int prewarms = 0;
    int host_path_queries = 0;
    int identities_generated = 0;
    bool identity_generation_fails = false;
    std::deque<std::string> scripted_identities;
    std::vector<std::string> warnings;
    std::vector<std::string> logs;
    std::string claim_scope_path;
    std::string host_path;
    std::optional<std::chrono::system_clock::time_point> now;
    std::chrono::steady_clock::time_point steady_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::filesystem::path ledger_file;  // empty: no ledger

    bool runtime_loading_host = true;
    bool notification_host = true;
    int automatic_prompt_host = 1;
    bool can_present = true;

    int32_t dialog_suite_result = kRightsDialogQueued;
    bool explicit_fallback_scheduled = true;
    bool decision_posting_works = true;
    bool automatic_dialog_posting_works = true;
    std::vector<DialogTicket> suite_tickets;
    std::vector<DialogTicket> explicit_tickets;
    std::vector<DecisionWork> decision_work;
    std::vector<AutomaticDialogWork> automatic_dialog_work;
    uint64_t last_work_token = 0;
    int creation_pulses_queued = 0;

    int32_t auto_trigger = 0;
    int32_t auto_decision_trigger = 0;
    int auto_trigger_writes = 0;
    int auto_decision_trigger_writes = 0;
    bool synchronous_trigger_callbacks = true;
    bool trigger_reads_fail = false;

    std::vector<std::string> edit_blocks;
    int open_edit_blocks = 0;
    bool edit_block_begin_fails = false;
    bool edit_block_end_fails = false;

    bool source_connected = true;
    std::array<double, 4> region{0.0, 0.0, 1920.0, 1080.0};
    bool region_fails = false;
    std::vector<double> region_times;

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
