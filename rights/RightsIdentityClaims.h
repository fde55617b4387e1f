#pragma once

// The process-wide table of claimed instance fallback identities. An instance-scoped receipt is
// bound to the identity stored in the effect's parameters, so a pasted copy or a second load of
// the same project would carry a live duplicate of it; the table lets two live instances share an
// identity only when both claim it under the same non-empty scope (both see the same source file).
// Thread-safe; the table lives until the process ends, so instances destroyed during process exit
// can still release their claims.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::rights {

// Results of TryClaimRightsFallbackIdentity.
inline constexpr int kRightsIdentityClaimed = 0;
inline constexpr int kRightsIdentityShared = 1;
inline constexpr int kRightsIdentityConflict = 2;

// Claims `identity` for `instance` (compared by address) under `scope`. Only a failed allocation
// inside the table escapes, as an exception.
int TryClaimRightsFallbackIdentity(std::string_view identity, std::string_view scope, const void* instance);
// Drops the instance's claim; a missing entry or claimant is not an error.
void ReleaseRightsFallbackIdentity(std::string_view identity, const void* instance) noexcept;

// A path whose native byte string is exactly `utf8`, without conversion or normalisation.
std::filesystem::path FileSystemPathFromUtf8(std::string_view utf8);

namespace internal {

struct RightsFallbackIdentityClaimView {
    std::string scope;
    std::size_t claimants = 0;
};

// The table's entry for `identity`; false when nobody claims it.
bool LookUpRightsFallbackIdentityClaim(std::string_view identity, RightsFallbackIdentityClaimView& view);

}  // namespace internal

}  // namespace velmora::rights
