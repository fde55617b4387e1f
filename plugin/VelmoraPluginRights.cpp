// The instance's side of rights certification as far as construction, clip changes and the
// render gate need it. Until certifications can be recorded for an instance, every admission this
// instance publishes is "not approved" for the current rights epoch, so renders pass the source
// through unchanged; nothing here ever publishes an approval.

#include "plugin/VelmoraPlugin.h"

#include "diagnostics/DiagnosticLog.h"
#include "rights/RightsAdmission.h"

VelmoraPlugin::RightsSourceResolutionScope::RightsSourceResolutionScope(const VelmoraPlugin& plugin) noexcept
    : plugin_(plugin) {
    ++plugin_.rightsResolutionDepth_;
}

VelmoraPlugin::RightsSourceResolutionScope::~RightsSourceResolutionScope() {
    --plugin_.rightsResolutionDepth_;
}

void VelmoraPlugin::RestoreRightsStateAtConstruction() {
    try {
        const std::string identity = rightsParams_.instanceIdentity->getValue();
        automaticPromptNeeded_ = identity.empty();
        std::lock_guard<std::mutex> lock(rightsClaimScopeMutex_);
        rightsClaimScope_ = CurrentRightsFallbackClaimScope();
    } catch (...) {
        automaticPromptNeeded_ = true;
    }
    SynchronizeRightsCertificationState(false);
    automaticPromptNeeded_ = !RightsApproved() && !RightsDismissalMatchesCurrentSource();
}

void VelmoraPlugin::setRightsAutomaticCreationContext(bool editPage) {
    rightsCreatedOnEditPage_ = editPage;
    velmora::WriteDiagnosticLogLine(std::string("rights automatic creation context edit_page=") +
                                    (editPage ? "true" : "false"));
}

bool VelmoraPlugin::rightsCertificationApproved() const noexcept {
    return RightsApproved();
}

std::string VelmoraPlugin::CurrentRightsFallbackClaimScope() const {
    return {};  // no host of this platform names the source file of the footage
}

std::string VelmoraPlugin::CurrentHostSourceLocator() const {
    return {};
}

std::string VelmoraPlugin::RightsClaimScope() const {
    std::lock_guard<std::mutex> lock(rightsClaimScopeMutex_);
    return rightsClaimScope_;
}

void VelmoraPlugin::SynchronizeRightsCertificationState(bool) {
    velmora::rights::PublishRightsAdmission(rightsAdmissionMutex_,
                                            velmora::rights::RightsAdmissionChannel{&rightsAdmission, &rightsEpoch},
                                            false, rightsEpoch.load(), {}, {}, {});
}

void VelmoraPlugin::PrepareRightsCertificationForForegroundAction() {
    SynchronizeRightsCertificationState(false);
}

void VelmoraPlugin::InvalidateRightsCertification(bool, bool) {
    SynchronizeRightsCertificationState(false);
}

int VelmoraPlugin::PulseRightsAutomaticTriggerIfNeeded() {
    return 0;  // nothing is due while no certification dialog can be shown
}

void VelmoraPlugin::EnsureUniqueRightsInstanceIdentity(bool) {}

bool VelmoraPlugin::RightsDismissalMatchesCurrentSource() const {
    return false;
}

// Only an approved instance asks for a prewarm, and no instance is approved yet.
void VelmoraPlugin::RequestRightsRuntimePrewarm() {}

void VelmoraPlugin::HandleRightsParameterChange(const OFX::InstanceChangedArgs&, const std::string&) {}

void VelmoraPlugin::RefreshReleaseAttachmentSnapshot() {}
