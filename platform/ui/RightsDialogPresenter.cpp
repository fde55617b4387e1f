/*
 * Implements two presenters behind one interface, one fed from a queue of prepared answers and one
 * driven by lines of text, plus access to the process-wide slot for the installed one. The
 * terminal presenter remembers the last view in shown_: Open seeds it, PrintState prints only
 * differences from it and NextInput builds its prompt from it, so Open must come before the first
 * NextInput. Whether a pressed button is enabled is not checked here.
 */
#include "platform/ui/RightsDialogPresenter.h"

#include <istream>
#include <ostream>

#include "platform/ui/ProcessUiServicesInternal.h"

namespace velmora::platform {

ScriptedRightsDialogPresenter::ScriptedRightsDialogPresenter(std::vector<RightsDialogInput> script)
    : script_(script.begin(), script.end()) {}

bool ScriptedRightsDialogPresenter::Open(const RightsDialogView& view) {
    // A refused Open leaves the counters, the open flag and the recorded views as they were, so
    // OpenCount counts successes only.
    if (!openSucceeds_) {
        return false;
    }
    open_ = true;
    ++openCount_;
    views_.push_back(view);
    return true;
}

void ScriptedRightsDialogPresenter::Update(const RightsDialogView& view) { views_.push_back(view); }

RightsDialogInput ScriptedRightsDialogPresenter::NextInput() {
    if (script_.empty()) {
        return RightsDialogInput{RightsDialogInputKind::CloseWindow, {}};
    }
    // The empty check above has to come first, because front() on an empty deque is undefined.
    RightsDialogInput next = std::move(script_.front());
    script_.pop_front();
    return next;
}

void ScriptedRightsDialogPresenter::ShowAlert(const std::string& title, const std::string& message) {
    alerts_.emplace_back(title, message);
}

void ScriptedRightsDialogPresenter::Close() {
    open_ = false;
    ++closeCount_;
}

void ScriptedRightsDialogPresenter::AppendScript(const std::vector<RightsDialogInput>& script) {
    script_.insert(script_.end(), script.begin(), script.end());
}

TerminalRightsDialogPresenter::TerminalRightsDialogPresenter(std::istream& input, std::ostream& output)
    : input_(input), output_(output) {}

bool TerminalRightsDialogPresenter::CanPresent() { return input_.good(); }

bool TerminalRightsDialogPresenter::Open(const RightsDialogView& view) {
    // Once NextInput has reached the end of the input the stream is no longer good, so a later
    // Open fails instead of showing a dialog nobody can answer.
    if (!input_.good()) {
        return false;
    }
    output_ << "\n==== " << view.title << " ====\n\n" << view.statement << "\n\n";
    if (view.hasAttachmentSection && !view.attachmentExplanation.empty()) {
        output_ << "OPTIONAL: " << view.attachmentExplanation << "\n";
    }
    output_ << view.footer << "\n";
    // PrintState prints only what differs from shown_, so shown_ is filled with values that cannot
    // match: both flags are inverted and the label gets an extra newline. A view with the box
    // unticked therefore still prints "[ ] " and the checkbox title.
    shown_ = RightsDialogView{};
    shown_.checkboxTicked = !view.checkboxTicked;  // force every state line out once
    shown_.yesEnabled = !view.yesEnabled;
    shown_.attachmentLabel = view.attachmentLabel + "\n";
    PrintState(view);
    output_.flush();
    return true;
}

void TerminalRightsDialogPresenter::Update(const RightsDialogView& view) {
    PrintState(view);
    output_.flush();
}

void TerminalRightsDialogPresenter::PrintState(const RightsDialogView& view) {
    if (view.checkboxTicked != shown_.checkboxTicked) {
        output_ << "[" << (view.checkboxTicked ? "x" : " ") << "] " << view.checkboxTitle << "\n";
    }
    if (view.yesEnabled != shown_.yesEnabled) {
        output_ << (view.yesEnabled ? "\"Yes\" is enabled.\n" : "\"Yes\" is disabled until the box is ticked.\n");
    }
    if (view.hasAttachmentSection && view.attachmentLabel != shown_.attachmentLabel) {
        output_ << "Release attachment: " << view.attachmentLabel << "\n";
    }
    // Stored even when nothing was printed, because NextInput reads the attachment, export and
    // remove flags from it.
    shown_ = view;
}

RightsDialogInput TerminalRightsDialogPresenter::NextInput() {
    for (;;) {
        output_ << "c tick/untick, y Yes, n No";
        if (shown_.hasAttachmentSection) {
            output_ << ", a PATH attach";
            if (shown_.exportEnabled) {
                output_ << ", e PATH export";
                if (!shown_.exportFileName.empty()) output_ << " (as " << shown_.exportFileName << ")";
            }
            if (shown_.removeEnabled) output_ << ", r remove";
        }
        output_ << ", q close > " << std::flush;
        std::string line;
        if (!std::getline(input_, line)) {
            output_ << "\n";
            return RightsDialogInput{RightsDialogInputKind::CloseWindow, {}};
        }
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            continue;
        }
        // Only the first non-blank character is the command; the argument starts at the next
        // non-blank one. The line "  a /tmp/my file" gives 'a' and "/tmp/my file", and blanks
        // inside or after the path are kept.
        const char command = line[start];
        std::string argument;
        const size_t argumentStart = line.find_first_not_of(" \t", start + 1);
        if (argumentStart != std::string::npos) {
            argument = line.substr(argumentStart);
        }
        switch (command) {
            case 'c': return RightsDialogInput{RightsDialogInputKind::ToggleCheckbox, {}};
            case 'y': return RightsDialogInput{RightsDialogInputKind::PressYes, {}};
            case 'n': return RightsDialogInput{RightsDialogInputKind::PressNo, {}};
            case 'q': return RightsDialogInput{RightsDialogInputKind::CloseWindow, {}};
            case 'a':
                if (shown_.hasAttachmentSection)
                    return RightsDialogInput{RightsDialogInputKind::AttachRelease, argument};
                break;
            case 'e':
                // Accepted even while the prompt hides the export hint; only the attachment
                // section is required.
                if (shown_.hasAttachmentSection) return RightsDialogInput{RightsDialogInputKind::ExportCopy, argument};
                break;
            case 'r':
                if (shown_.hasAttachmentSection) return RightsDialogInput{RightsDialogInputKind::RemoveAttachment, {}};
                break;
            default: break;
        }
        output_ << "Unknown command.\n";
    }
}

void TerminalRightsDialogPresenter::ShowAlert(const std::string& title, const std::string& message) {
    output_ << title << ": " << message << "\n" << std::flush;
}

void TerminalRightsDialogPresenter::Close() { output_ << "==== dialog closed ====\n" << std::flush; }

RightsDialogPresenter* ProcessRightsDialogPresenter() noexcept {
    return ProcessUiServices().rightsDialogPresenter.load();
}

// The exchange is atomic and stores only the pointer. Nothing here deletes either presenter, so an
// installed one must stay alive until it has been replaced and is no longer in use.
RightsDialogPresenter* InstallRightsDialogPresenter(RightsDialogPresenter* presenter) noexcept {
    return ProcessUiServices().rightsDialogPresenter.exchange(presenter);
}

}  // namespace velmora::platform
