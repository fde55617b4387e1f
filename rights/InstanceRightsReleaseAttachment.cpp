// The release attachment of the current source: the snapshot the dialog shows, and committing an
// edit of it to its hidden parameter.

#include "rights/InstanceRights.h"

#include <memory>
#include <stdexcept>

#include "rights/InstanceRightsLogTextInternal.h"

namespace velmora::rights {

namespace {

using instance_log::Text;

constexpr std::string_view kReleaseAttachmentMessageId = "com.orrenby.Velmora.releaseAttachment";
constexpr std::string_view kReleaseAttachmentWarning =
    "The release attachment could not be saved. Reopen the notice and try a smaller PDF, JPG or PNG.";
constexpr std::string_view kReleaseAttachmentBindingError = "Cannot bind the release attachment to this source.";

}  // namespace

// The acquire load pairs with the exchange in RefreshReleaseAttachmentSnapshotOrThrow, and the
// returned pointer shares ownership, so a reader's text stays alive when a refresh swaps in a new
// one.
std::shared_ptr<const std::string> InstanceRights::release_attachment_snapshot() const noexcept {
    return std::atomic_load_explicit(&release_attachment_snapshot_, std::memory_order_acquire);
}

void InstanceRights::RefreshReleaseAttachmentSnapshotOrThrow() {
    // The host is read before anything is published, so a throw here leaves the earlier snapshot
    // in place.
    auto text = std::make_shared<const std::string>(host_.ReadText(RightsTextParameter::ReleaseAttachment));
    std::shared_ptr<const std::string> previous = std::atomic_exchange_explicit(
        &release_attachment_snapshot_, std::shared_ptr<const std::string>(std::move(text)), std::memory_order_acq_rel);
}

void InstanceRights::RefreshReleaseAttachmentSnapshot() noexcept {
    try {
        RefreshReleaseAttachmentSnapshotOrThrow();
    } catch (...) {
    }
}

// A non-empty claim scope wins. Without one, a claimed identity "abc" gives "instance:abc", and
// with neither the binding is empty.
std::string InstanceRights::ReleaseAttachmentSourceBinding(std::string_view claim_scope) const {
    if (!claim_scope.empty()) return std::string(claim_scope);
    if (!claimed_instance_identity_.empty()) return "instance:" + claimed_instance_identity_;
    return {};
}

// The text comes from the published snapshot, not from the host, and a null snapshot gives empty
// text. A digest failure throws, so no edit goes out without its binding.
ReleaseAttachmentEdit InstanceRights::rightsReleaseAttachmentSnapshot(std::string_view claim_scope) const {
    ReleaseAttachmentEdit edit;
    if (const std::shared_ptr<const std::string> text = release_attachment_snapshot()) edit.text = *text;
    if (Sha256Hex(ReleaseAttachmentSourceBinding(claim_scope), edit.source_binding) != ReceiptStatus::Ok) {
        throw std::runtime_error(Text(kReleaseAttachmentBindingError));
    }
    return edit;
}

bool InstanceRights::CommitReleaseAttachment(const ReleaseAttachmentEdit& edit, std::string_view claim_scope) noexcept {
    if (!edit.changed) return true;
    bool written = false;  // the previous value was taken and a write may have happened
    std::string previous;
    try {
        bool valid = true;
        // Empty text skips the checks, since clearing the attachment leaves nothing to parse or to
        // match with a source.
        if (!edit.text.empty()) {
            ReleaseAttachment parsed;
            std::string binding;
            valid = ParseReleaseAttachment(edit.text, parsed).empty() &&
                    Sha256Hex(ReleaseAttachmentSourceBinding(claim_scope), binding) == ReceiptStatus::Ok &&
                    parsed.source_binding == binding;  // made for another source otherwise
        }
        if (valid) {
            // The flag is set only once this read has succeeded; otherwise the rollback below
            // would overwrite the parameter with an empty previous value.
            previous = host_.ReadText(RightsTextParameter::ReleaseAttachment);
            written = true;
            {
                ParameterWrite write(*this);
                host_.WriteText(RightsTextParameter::ReleaseAttachment, edit.text);
            }
            // A host that kept only part of the release did not store it.
            if (host_.ReadText(RightsTextParameter::ReleaseAttachment) == edit.text) {
                RefreshReleaseAttachmentSnapshot();
                return true;
            }
        }
    } catch (...) {
    }
    // Reached with the flag set when the read-back differs or a call throws after the old value
    // was taken. An edit that fails validation has written nothing, so there is nothing to
    // restore.
    if (written) {
        try {
            ParameterWrite write(*this);
            host_.WriteText(RightsTextParameter::ReleaseAttachment, previous);
        } catch (...) {
        }
        // Reads the host again rather than publishing the previous text, because the restoring
        // write may itself have failed.
        RefreshReleaseAttachmentSnapshot();
    }
    try {
        host_.PostWarningMessage(kReleaseAttachmentMessageId, kReleaseAttachmentWarning);
    } catch (...) {
    }
    return false;
}

}  // namespace velmora::rights
