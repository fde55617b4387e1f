// The instance's rights state at its core: the host defaults, the source-resolution scope, the
// instance's lifetime, its source generation, bound claim scope and verified source, and the
// admission it publishes to its renderer. Everything else of the instance's rights builds on this.

#include "rights/InstanceRights.h"

#include <utility>

#include "diagnostics/DiagnosticLog.h"
#include "install/PlatformDirectories.h"
#include "rights/InstanceRightsLogTextInternal.h"
#include "rights/RightsCertificationDialog.h"
#include "rights/RightsIdentityClaims.h"
#include "rights/SourceIdentityInternal.h"

namespace velmora::rights {

namespace {

using instance_log::Bool;

}  // namespace

void InstanceRightsHost::Log(std::string line) { WriteDiagnosticLogLine(line); }

std::chrono::system_clock::time_point InstanceRightsHost::SystemClockNow() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point InstanceRightsHost::SteadyClockNow() { return std::chrono::steady_clock::now(); }

// The velmora:: qualifier is needed: the bare name would find this member first and call itself
// without end. The rights:: qualifiers in this file serve the same purpose.
std::filesystem::path InstanceRightsHost::UserRightsLedgerFile() { return velmora::UserRightsLedgerFile(); }

bool InstanceRightsHost::CanPresentAutomaticRightsCertificationDialog() {
    return rights::CanPresentAutomaticRightsCertificationDialog();
}

ReceiptStatus InstanceRightsHost::GenerateInstanceIdentity(std::string& out) {
    return GenerateInstanceFallbackIdentity(out);
}

// Scopes may nest; each one only raises the shared depth, and the looked-up values stay cached
// while at least one is open.
RightsSourceResolutionScope::RightsSourceResolutionScope(const InstanceRights& rights) noexcept
    : resolution_(rights.source_resolution_) {
    ++resolution_.depth;
}

// Only the outermost scope clears the cache. With two open, the inner one takes the depth from 2
// to 1 and returns; the outer one reaches 0 and forgets all four values, so the next resolution
// reads them afresh.
RightsSourceResolutionScope::~RightsSourceResolutionScope() {
    if (--resolution_.depth > 0) return;
    resolution_.depth = 0;
    for (RightsSourceResolution::Cached* cached : {&resolution_.host_source_file_path, &resolution_.host_source_locator,
                                                   &resolution_.host_source_reuse_stamp, &resolution_.claim_scope}) {
        cached->known = false;
        cached->value.clear();
    }
}

InstanceRights::InstanceRights(InstanceRightsHost& host, RightsAdmissionChannel admission,
                               RightsHashManager& hash_manager)
    : host_(host), admission_(admission), hash_manager_(hash_manager), hash_client_(hash_manager.CreateClient()) {}

// Passes its own address along with the identity, so the release names the instance that gives up
// the claim.
InstanceRights::~InstanceRights() { ReleaseRightsFallbackIdentity(claimed_instance_identity_, this); }

// Copying the line or the host's logging may throw, and an exception leaving a noexcept function
// would end the process. A line that cannot be written is dropped.
void InstanceRights::Log(std::string_view line) const noexcept {
    try {
        host_.Log(std::string(line));
    } catch (...) {
    }
}

// The acquire load pairs with the increment in AdvanceSourceGeneration. Without a counter the
// result is 0.
uint64_t InstanceRights::CurrentSourceGeneration() const noexcept {
    return admission_.source_generation != nullptr ? admission_.source_generation->load(std::memory_order_acquire) : 0;
}

// fetch_add returns the old value, hence the + 1: a counter at 4 yields 5. The caller gets the
// number of its own step even if another thread advances the counter right after.
uint64_t InstanceRights::AdvanceSourceGeneration() noexcept {
    if (admission_.source_generation == nullptr) return 0;
    return admission_.source_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
}

RightsAdmissionPointer InstanceRights::CurrentAdmission() const noexcept {
    if (admission_.slot == nullptr) return nullptr;
    return LoadRightsAdmission(*admission_.slot);
}

std::string InstanceRights::bound_claim_scope() const {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    return bound_claim_scope_;
}

// The swap puts the old text into the parameter, which is destroyed after the lock is released, so
// the mutex is not held while memory is freed. SetVerifiedSource works the same way.
void InstanceRights::SetBoundClaimScope(std::string scope) {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    bound_claim_scope_.swap(scope);
}

VerifiedRightsSource InstanceRights::verified_source() const {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    return verified_;
}

void InstanceRights::SetVerifiedSource(VerifiedRightsSource verified) {
    std::lock_guard<std::mutex> lock(rights_state_mutex_);
    std::swap(verified_, verified);
}

// Locking a mutex can throw, which must not leave this noexcept method; in that case the verified
// source stays as it was.
void InstanceRights::ClearVerifiedSource() noexcept {
    VerifiedRightsSource previous;  // released after unlocking
    try {
        std::lock_guard<std::mutex> lock(rights_state_mutex_);
        std::swap(verified_, previous);
    } catch (...) {
    }
}

void InstanceRights::AdvanceRightsEpoch() noexcept {
    try {
        {
            // The write guard spans both the read and the write of the epoch, and closes before
            // the log line is built.
            ParameterWrite write(*this);
            const int32_t value = host_.ReadInt(RightsIntParameter::Epoch);
            host_.WriteInt(RightsIntParameter::Epoch, NextRightsEpochValue(value));
        }
        Log(std::string("rights viewer image refresh approved=") + Bool(rightsCertificationApproved()) +
            " source_generation=" + std::to_string(CurrentSourceGeneration()));
    } catch (...) {
    }
}

bool InstanceRights::PublishRightsAdmission(bool approved, uint64_t source_generation, std::string receipt,
                                            std::string source_identity, std::string source_locator) noexcept {
    return rights::PublishRightsAdmission(admission_mutex_, admission_, approved, source_generation, std::move(receipt),
                                          std::move(source_identity), std::move(source_locator));
}

// Revoking publishes an unapproved admission with empty texts. The epoch moves only if that
// changed something, so repeated revocations do not keep rewriting the host parameter.
bool InstanceRights::RevokeRightsAdmission(uint64_t source_generation) noexcept {
    const bool changed = PublishRightsAdmission(false, source_generation, {}, {}, {});
    if (changed) AdvanceRightsEpoch();
    return changed;
}

// Approval needs both the slot and the generation counter; with either one absent the answer is
// false.
bool InstanceRights::rightsCertificationApproved() const noexcept {
    if (admission_.slot == nullptr || admission_.source_generation == nullptr) return false;
    return RightsAdmissionApprovedForCurrentSource(*admission_.slot, *admission_.source_generation);
}

}  // namespace velmora::rights
