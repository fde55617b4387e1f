#pragma once

// The rights certification dialog: the statement, a checkbox "I have read and certify the
// statement above.", "Yes" (enabled only while the box is ticked) and "No", and an optional
// section to attach, export or remove a signed release. The rules live in
// RightsCertificationDialogController, which knows nothing of windows; a platform presenter
// (platform/ui) puts its view on screen and reports the user's inputs. The application installs
// the process's presenter; without one no dialog can be shown.
//
// Everything here runs on the main thread. The caller's ReleaseAttachmentEdit is changed in place
// by the attachment actions and travels back with the decision.

#include "platform/ui/RightsDialogPresenter.h"
#include "rights/ReleaseAttachment.h"
#include "rights/RightsDialogTypes.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::rights {

inline constexpr std::string_view kRightsDialogCheckboxTitle = "I have read and certify the statement above.";
inline constexpr std::string_view kReleaseAttachmentExplanation =
    "This release attachment is provided as a convenience if you'd prefer to embed the release form with the "
    "clip being altered for ease-of-auditing.";
inline constexpr std::string_view kReleaseAttachmentAlertTitle = "Release attachment";
inline constexpr std::string_view kReleaseAttachmentInvalidFilename = "Invalid attachment filename.";
inline constexpr std::string_view kReleaseAttachmentUpdateFailed = "The attachment could not be updated.";
// The name an export suggests when the attachment's own name cannot be shown.
inline constexpr std::string_view kReleaseAttachmentDefaultExportName = "release.pdf";

// The four texts every presenter passes: the statement's lines without their line feeds.
struct CertificationDialogTexts {
    std::string title;          // line 1
    std::string notice;         // line 2
    std::string certification;  // line 3
    std::string footer;         // line 4, kCertificationFooter
};
CertificationDialogTexts CertificationStatementDialogTexts();

// Whether the statement overflows the dialog's statement area (540 x 80 points with 8-point
// insets in the system font: 4 lines of 78 columns), so that it is read in a scrolling view. A
// statement that fits means the dialog was built from the wrong texts and is not shown.
bool CertificationStatementNeedsScrolling(std::string_view statement) noexcept;

// True for well-formed UTF-8 without NUL bytes, surrogates or code points above U+10FFFF: the
// texts a dialog can show.
bool IsDisplayableDialogText(std::string_view text) noexcept;

// The dialog's state and rules, without any window.
class RightsCertificationDialogController {
public:
    // What one input did.
    struct Step {
        std::optional<RightsCertificationDecision> decision;  // set when the input ends the dialog
        std::string alert;  // an error for the "Release attachment" alert; empty when none
    };

    // `attachment` may be null: the dialog then has no attachment section. It must outlive the
    // controller.
    RightsCertificationDialogController(std::string_view title, std::string_view notice, std::string_view certification,
                                        std::string_view footer, ReleaseAttachmentEdit* attachment);

    const platform::RightsDialogView& view() const noexcept { return view_; }
    // Applies one input of the user. Inputs on disabled or missing controls change nothing.
    Step Apply(const platform::RightsDialogInput& input);

private:
    void RefreshAttachment();
    std::string ChangeAttachment(const platform::RightsDialogInput& input);

    platform::RightsDialogView view_;
    ReleaseAttachmentEdit* attachment_;
};

// Runs the dialog modally through `presenter`: none (2) without showing anything when a text is
// not displayable, the statement needs no scrolling or the presenter cannot open it; otherwise
// the user's decision. Never throws; a presenter failure ends the dialog with none.
RightsCertificationDecision RunRightsCertificationDialog(platform::RightsDialogPresenter& presenter,
                                                         std::string_view title, std::string_view notice,
                                                         std::string_view certification, std::string_view footer,
                                                         ReleaseAttachmentEdit* attachment) noexcept;

// The same through the process's presenter; none off the main thread or without a presenter.
RightsCertificationDecision ShowRightsCertificationDialog(std::string_view title, std::string_view notice,
                                                          std::string_view certification, std::string_view footer,
                                                          ReleaseAttachmentEdit* attachment) noexcept;

// Whether a dialog may appear now unasked: on the main thread, with a presenter installed that
// says the application can present one.
bool CanPresentAutomaticRightsCertificationDialog() noexcept;

}  // namespace velmora::rights
