/*
 * Runs the modal rights certification dialog and turns its outcome into a decision. Incoming texts
 * must be valid UTF-8 without NUL and long enough to scroll; then a controller holds the dialog
 * state and a presenter draws it. The run loop takes one input at a time from the presenter,
 * applies it to the controller, shows an alert if there is one, and either stops on a decision or
 * pushes the changed view back. Failures come out as kRightsCertificationNone, which stays
 * distinct from the decline that No, Escape or closing the window gives.
 */
#include "rights/RightsCertificationDialog.h"

#include "platform/ui/MainQueue.h"
#include "rights/RightsCertification.h"
#include "rights/RightsIdentityClaims.h"

#include <utility>

namespace velmora::rights {

namespace {

// The statement area: what 540 x 80 points less the text insets hold in the system font.
constexpr std::size_t kStatementAreaColumns = 78;
constexpr std::size_t kStatementAreaLines = 4;

// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them when counting makes the
// three-byte dash U+2014 one column wide, not three.
bool IsContinuationByte(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Lines that one paragraph takes when its words are wrapped at `columns` code points; a word
// wider than a line is broken.
std::size_t WrappedLines(std::string_view paragraph, std::size_t columns) noexcept {
    // Starts at one, so an empty paragraph still takes a line. The blank line between notice and
    // certification is counted this way.
    std::size_t lines = 1;
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < paragraph.size()) {
        if (paragraph[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = at;
        std::size_t width = 0;
        while (end < paragraph.size() && paragraph[end] != ' ') {
            if (!IsContinuationByte(static_cast<unsigned char>(paragraph[end]))) ++width;
            ++end;
        }
        // A word that is not first on its line costs one extra column for the space before it.
        // Runs of spaces were skipped above, so they count as a single space.
        const std::size_t needed = used == 0 ? width : used + 1 + width;
        if (needed <= columns) {
            used = needed;
        } else {
            if (used != 0) ++lines;
            // A word wider than the line fills whole lines and leaves the rest on the last one.
            lines += (width - 1) / columns;
            // With 78 columns, a word of 160 on an empty line adds 159 / 78 = 2 lines and leaves
            // 159 % 78 + 1 = 4 columns used, since 78 + 78 + 4 = 160. Subtracting one first keeps
            // a word of exactly 78 on one full line. This needs width to be at least 1, which
            // holds for valid UTF-8.
            used = (width - 1) % columns + 1;
        }
        at = end;
    }
    return lines;
}

}  // namespace

const char* ToString(RightsDialogTrigger trigger) noexcept {
    switch (trigger) {
        case kRightsDialogTriggerExplicitLauncher: return "explicit-launcher";
        case kRightsDialogTriggerQualifiedCreationPulse: return "qualified-creation-pulse";
        case kRightsDialogTriggerInstanceCreationPulse: return "instance-creation-pulse";
    }
    // Reached only by a value outside the enumerators above. Without a default case, the compiler
    // can warn when a new enumerator is not handled.
    return "unknown";
}

// Splits the built-in statement at its LFs and returns the four lines in order, without the LFs.
// The result is filled by position, so the order of lines in the statement matters; a statement
// with fewer lines would leave the last texts empty.
CertificationDialogTexts CertificationStatementDialogTexts() {
    std::string_view lines[4];
    std::string_view rest = kCertificationStatement;
    for (std::string_view& line : lines) {
        const std::size_t end = rest.find('\n');
        line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return {std::string(lines[0]), std::string(lines[1]), std::string(lines[2]), std::string(lines[3])};
}

// Adds up the wrapped lines of each LF-separated paragraph; a trailing LF counts as one more empty
// line. With the built-in notice and certification, the notice takes 1 line, the blank 1, and the
// 339-character certification at least 5, so the total exceeds the 4 that fit.
bool CertificationStatementNeedsScrolling(std::string_view statement) noexcept {
    std::size_t lines = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = statement.find('\n', start);
        lines +=
            WrappedLines(statement.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                         kStatementAreaColumns);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines > kStatementAreaLines;
}

// Strict UTF-8 check that also refuses NUL. Empty text passes, and so do other control characters
// such as LF.
bool IsDisplayableDialogText(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        uint32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;  // a continuation byte, an overlong two-byte lead, or beyond U+10FFFF
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // refused without reading past the text.
        if (text.size() - at < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if (!IsContinuationByte(next)) return false;
            // Each continuation byte adds six bits: E2 80 94 gives 0x2, then 0x80, then 0x2014.
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone cannot rule out overlong forms of three or four bytes, nor F4 90 80
        // 80, which decodes to 0x110000. The next line refuses UTF-16 surrogates.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        at += length;
    }
    return true;
}

// --- Controller ------------------------------------------------------------------------------

RightsCertificationDialogController::RightsCertificationDialogController(std::string_view title,
                                                                         std::string_view notice,
                                                                         std::string_view certification,
                                                                         std::string_view footer,
                                                                         ReleaseAttachmentEdit* attachment)
    : attachment_(attachment) {
    // The view owns copies of the texts, but the attachment is kept as a pointer and edited in
    // place, so it must outlive the controller. A null attachment means the dialog has no
    // attachment section.
    view_.title = std::string(title);
    view_.statement = std::string(notice) + "\n\n" + std::string(certification);
    view_.checkboxTitle = std::string(kRightsDialogCheckboxTitle);
    view_.footer = std::string(footer);
    view_.hasAttachmentSection = attachment_ != nullptr;
    if (attachment_ != nullptr) view_.attachmentExplanation = std::string(kReleaseAttachmentExplanation);
    RefreshAttachment();
}

// Recomputes the label, the buttons and the export name from the attachment text. It must run
// after each edit, because ChangeAttachment relies on the enabled flags set here.
void RightsCertificationDialogController::RefreshAttachment() {
    if (attachment_ == nullptr) return;
    std::string label = ReleaseAttachmentLabel(*attachment_);
    view_.attachmentLabel =
        IsDisplayableDialogText(label) ? std::move(label) : std::string(kReleaseAttachmentInvalidFilename);
    const bool present = !attachment_->text.empty();
    view_.exportEnabled = present;
    view_.removeEnabled = present;
    view_.exportFileName.clear();
    if (present) {
        ReleaseAttachment parsed;
        // The suggested export name comes from the attachment only if it parses and has a
        // displayable, non-empty name; otherwise the default name is used.
        const bool named = ParseReleaseAttachment(attachment_->text, parsed).empty() && !parsed.file_name.empty() &&
                           IsDisplayableDialogText(parsed.file_name);
        view_.exportFileName = named ? parsed.file_name : std::string(kReleaseAttachmentDefaultExportName);
    }
}

// Returns the alert text, empty when there is nothing to report. The attachment must not be null;
// Apply checks that first.
std::string RightsCertificationDialogController::ChangeAttachment(const platform::RightsDialogInput& input) {
    ReleaseAttachmentEdit& edit = *attachment_;
    switch (input.kind) {
        case platform::RightsDialogInputKind::RemoveAttachment:
            if (!view_.removeEnabled) return {};
            edit.text.clear();
            edit.changed = true;
            return {};
        case platform::RightsDialogInputKind::ExportCopy: {
            if (!view_.exportEnabled) return {};
            ReleaseAttachment parsed;
            // Parsing comes before the cancel check, so an unreadable attachment is reported even
            // when no path was chosen. The export receives the stored text, not the parsed form.
            std::string error = ParseReleaseAttachment(edit.text, parsed);
            if (!error.empty()) return error;
            if (input.path.empty()) return {};  // the save panel was cancelled
            return ExportReleaseAttachment(FileSystemPathFromUtf8(input.path), edit.text);
        }
        default:
            if (input.path.empty()) return {};  // the open panel was cancelled
            return ImportReleaseAttachment(FileSystemPathFromUtf8(input.path), edit);
    }
}

// Applies one input to the view. An empty decision in the returned step means the dialog stays
// open; only Yes, No, Escape and closing the window can set it.
RightsCertificationDialogController::Step RightsCertificationDialogController::Apply(
    const platform::RightsDialogInput& input) {
    Step step;
    switch (input.kind) {
        case platform::RightsDialogInputKind::ToggleCheckbox:
            view_.checkboxTicked = !view_.checkboxTicked;
            view_.yesEnabled = view_.checkboxTicked;
            break;
        case platform::RightsDialogInputKind::PressYes:
            // "Yes" (and Return) does nothing while it is disabled.
            if (view_.yesEnabled)
                step.decision = view_.checkboxTicked ? kRightsCertificationCertify : kRightsCertificationNone;
            break;
        case platform::RightsDialogInputKind::PressNo:
        case platform::RightsDialogInputKind::PressEscape:
        case platform::RightsDialogInputKind::CloseWindow: step.decision = kRightsCertificationDecline; break;
        case platform::RightsDialogInputKind::AttachRelease:
        case platform::RightsDialogInputKind::ExportCopy:
        case platform::RightsDialogInputKind::RemoveAttachment:
            if (attachment_ == nullptr) break;
            try {
                step.alert = ChangeAttachment(input);
                RefreshAttachment();
            } catch (...) {
                // An attachment failure must not end the certification, so the exception stops
                // here and shows up only as the label text.
                step.alert.clear();
                view_.attachmentLabel = std::string(kReleaseAttachmentUpdateFailed);
            }
            break;
    }
    return step;
}

// --- Running the dialog ----------------------------------------------------------------------

RightsCertificationDecision RunRightsCertificationDialog(platform::RightsDialogPresenter& presenter,
                                                         std::string_view title, std::string_view notice,
                                                         std::string_view certification, std::string_view footer,
                                                         ReleaseAttachmentEdit* attachment) noexcept {
    try {
        // All four texts are checked before anything is built or opened, which also gives the line
        // counting the valid UTF-8 it needs.
        for (std::string_view text : {title, notice, certification, footer}) {
            if (!IsDisplayableDialogText(text)) return kRightsCertificationNone;
        }
        RightsCertificationDialogController controller(title, notice, certification, footer, attachment);
        // A statement that fits the area without scrolling ends the run before the presenter
        // opens.
        if (!CertificationStatementNeedsScrolling(controller.view().statement)) return kRightsCertificationNone;
        if (!presenter.Open(controller.view())) return kRightsCertificationNone;

        RightsCertificationDecision decision = kRightsCertificationNone;
        try {
            for (;;) {
                const RightsCertificationDialogController::Step step = controller.Apply(presenter.NextInput());
                if (!step.alert.empty()) presenter.ShowAlert(std::string(kReleaseAttachmentAlertTitle), step.alert);
                if (step.decision) {
                    decision = *step.decision;
                    break;
                }
                presenter.Update(controller.view());
            }
        } catch (...) {
            // An exception while the dialog is open counts as no decision, and control still goes
            // on to Close.
            decision = kRightsCertificationNone;
        }
        // Close has its own handler so that a failure while closing cannot replace the decision
        // already taken.
        try {
            presenter.Close();
        } catch (...) {
        }
        return decision;
    } catch (...) {
        return kRightsCertificationNone;
    }
}

RightsCertificationDecision ShowRightsCertificationDialog(std::string_view title, std::string_view notice,
                                                          std::string_view certification, std::string_view footer,
                                                          ReleaseAttachmentEdit* attachment) noexcept {
    // The thread is checked before the presenter is fetched, so calls from other threads never
    // touch it.
    if (!platform::IsMainThread()) return kRightsCertificationNone;
    platform::RightsDialogPresenter* presenter = platform::ProcessRightsDialogPresenter();
    if (presenter == nullptr) return kRightsCertificationNone;
    return RunRightsCertificationDialog(*presenter, title, notice, certification, footer, attachment);
}

// Asks whether a dialog could be shown now, without opening one. A wrong thread, a missing
// presenter or an exception all answer false.
bool CanPresentAutomaticRightsCertificationDialog() noexcept {
    try {
        if (!platform::IsMainThread()) return false;
        platform::RightsDialogPresenter* presenter = platform::ProcessRightsDialogPresenter();
        return presenter != nullptr && presenter->CanPresent();
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::rights
