#include "rights/RightsIdentityClaims.h"

#include <map>
#include <mutex>
#include <set>

namespace velmora::rights {

namespace {

struct RightsFallbackIdentityClaim {
    std::string scope;
    std::set<const void*> claimants;
};

struct ClaimTable {
    std::mutex mutex;
    std::map<std::string, RightsFallbackIdentityClaim, std::less<>> claims;  // byte-wise order
};

// Never destroyed: instances torn down during process exit still release into it.
ClaimTable& Table() {
    static ClaimTable* table = new ClaimTable();
    return *table;
}

}  // namespace

int TryClaimRightsFallbackIdentity(std::string_view identity, std::string_view scope, const void* instance) {
    if (identity.empty() || instance == nullptr) return kRightsIdentityConflict;
    ClaimTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.claims.find(identity);
    if (found == table.claims.end()) {
        RightsFallbackIdentityClaim claim;
        claim.scope = std::string(scope);
        claim.claimants.insert(instance);
        table.claims.emplace(std::string(identity), std::move(claim));
        return kRightsIdentityClaimed;
    }
    RightsFallbackIdentityClaim& claim = found->second;
    if (claim.claimants.count(instance) != 0) {
        if (claim.scope.empty() && !scope.empty() && claim.claimants.size() == 1) {
            claim.scope = std::string(scope);
            return kRightsIdentityClaimed;
        }
        if (claim.scope.empty() || scope.empty()) return kRightsIdentityClaimed;
        return claim.scope == scope ? kRightsIdentityClaimed : kRightsIdentityConflict;
    }
    if (claim.scope.empty() || scope.empty() || claim.scope != scope) return kRightsIdentityConflict;
    claim.claimants.insert(instance);
    return kRightsIdentityShared;
}

void ReleaseRightsFallbackIdentity(std::string_view identity, const void* instance) noexcept {
    if (identity.empty() || instance == nullptr) return;
    try {
        ClaimTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto found = table.claims.find(identity);
        if (found == table.claims.end()) return;
        found->second.claimants.erase(instance);
        if (found->second.claimants.empty()) table.claims.erase(found);
    } catch (...) {
    }
}

std::filesystem::path FileSystemPathFromUtf8(std::string_view utf8) {
    std::string native;
    native.reserve(utf8.size());
    for (const char byte : utf8) native.push_back(byte);
    return std::filesystem::path(std::move(native), std::filesystem::path::native_format);
}

namespace internal {

bool LookUpRightsFallbackIdentityClaim(std::string_view identity, RightsFallbackIdentityClaimView& view) {
    ClaimTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.claims.find(identity);
    if (found == table.claims.end()) return false;
    view.scope = found->second.scope;
    view.claimants = found->second.claimants.size();
    return true;
}

}  // namespace internal

}  // namespace velmora::rights
