#pragma once

// The window side of the rights certification dialog. A presenter only shows what it is given and
// reports what the user did; the rules (when "Yes" is enabled, what a decision means, what the
// attachment buttons do) belong to the dialog's controller, which drives a presenter through one
// modal run: Open, then NextInput and Update until the controller ends it, then Close.

#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::platform {

// What the dialog shows at one moment.
struct RightsDialogView {
    std::string title;
    std::string statement;  // the scrolling statement text
    std::string checkboxTitle;
    std::string footer;
    bool checkboxTicked = false;
    bool yesEnabled = false;
    bool hasAttachmentSection = false;
    std::string attachmentExplanation;
    std::string attachmentLabel;
    bool exportEnabled = false;
    bool removeEnabled = false;
    std::string exportFileName;  // the name a save panel suggests for "Export copy..."
};

enum class RightsDialogInputKind {
    ToggleCheckbox,
    PressYes,
    PressNo,
    PressEscape,
    CloseWindow,
    AttachRelease,  // path: the file chosen in the open panel; empty when the panel was cancelled
    ExportCopy,     // path: the file chosen in the save panel; empty when the panel was cancelled
    RemoveAttachment,
};

struct RightsDialogInput {
    RightsDialogInputKind kind = RightsDialogInputKind::CloseWindow;
    std::string path;
};

class RightsDialogPresenter {
public:
    virtual ~RightsDialogPresenter() = default;
    // Whether the application is in a state where a dialog may appear unasked.
    virtual bool CanPresent() = 0;
    // Puts the dialog on screen; false when it cannot be shown.
    virtual bool Open(const RightsDialogView& view) = 0;
    // Shows the controller's new state after an input.
    virtual void Update(const RightsDialogView& view) = 0;
    // Waits for the user's next input.
    virtual RightsDialogInput NextInput() = 0;
    // A modal alert over the dialog, such as "Release attachment" with an error message.
    virtual void ShowAlert(const std::string& title, const std::string& message) = 0;
    virtual void Close() = 0;
};

// Answers from a script, for tests and unattended runs; keeps what it was shown. After the script
// runs out every input is CloseWindow.
class ScriptedRightsDialogPresenter final : public RightsDialogPresenter {
public:
    explicit ScriptedRightsDialogPresenter(std::vector<RightsDialogInput> script = {});

    bool CanPresent() override { return canPresent_; }
    bool Open(const RightsDialogView& view) override;
    void Update(const RightsDialogView& view) override;
    RightsDialogInput NextInput() override;
    void ShowAlert(const std::string& title, const std::string& message) override;
    void Close() override;

    void SetCanPresent(bool value) noexcept { canPresent_ = value; }
    void SetOpenSucceeds(bool value) noexcept { openSucceeds_ = value; }
    // Appends another dialog's worth of answers.
    void AppendScript(const std::vector<RightsDialogInput>& script);

    int OpenCount() const noexcept { return openCount_; }
    int CloseCount() const noexcept { return closeCount_; }
    bool IsOpen() const noexcept { return open_; }
    // Every view shown, by Open and by Update, in order.
    const std::vector<RightsDialogView>& Views() const noexcept { return views_; }
    const std::vector<std::pair<std::string, std::string>>& Alerts() const noexcept { return alerts_; }

private:
    std::deque<RightsDialogInput> script_;
    bool canPresent_ = true;
    bool openSucceeds_ = true;
    bool open_ = false;
    int openCount_ = 0;
    int closeCount_ = 0;
    std::vector<RightsDialogView> views_;
    std::vector<std::pair<std::string, std::string>> alerts_;
};

// The dialog as a form on a terminal: the texts and state are printed to the output stream and
// every input is one command line read from the input stream. End of input closes the window.
//   c          tick or untick the certification checkbox
//   y / n      press "Yes" / "No"
//   a PATH     attach the release file at PATH      e PATH   export a copy to PATH
//   r          remove the attachment                q        close the window
class TerminalRightsDialogPresenter final : public RightsDialogPresenter {
public:
    TerminalRightsDialogPresenter(std::istream& input, std::ostream& output);

    bool CanPresent() override;
    bool Open(const RightsDialogView& view) override;
    void Update(const RightsDialogView& view) override;
    RightsDialogInput NextInput() override;
    void ShowAlert(const std::string& title, const std::string& message) override;
    void Close() override;

private:
    void PrintState(const RightsDialogView& view);

    std::istream& input_;
    std::ostream& output_;
    RightsDialogView shown_;
};

// The presenter the application installed for this process; null when none (a dialog then cannot
// be shown). Shared by every module of the process.
RightsDialogPresenter* ProcessRightsDialogPresenter() noexcept;
// Installs a presenter (null removes it); returns the one it replaces.
RightsDialogPresenter* InstallRightsDialogPresenter(RightsDialogPresenter* presenter) noexcept;

}  // namespace velmora::platform
