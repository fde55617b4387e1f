// The certification dialog's rules, run through the scripted and the terminal presenters.

#include "rights/RightsCertificationDialog.h"

#include "install/Sha256.h"
#include "rights/RightsCertification.h"

#include "LedgerTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;
using platform::RightsDialogInput;
using platform::RightsDialogInputKind;
using platform::ScriptedRightsDialogPresenter;

// An empty path stands for a cancelled open or save panel when the kind is AttachRelease or
// ExportCopy; the other kinds are scripted without one.
RightsDialogInput In(RightsDialogInputKind kind, std::string path = {}) { return {kind, std::move(path)}; }

// GoogleTest builds a new fixture for each TEST_F, so edits and presenters never carry over and
// every test gets its own TempDir object.
class RightsCertificationDialogTest : public ::testing::Test {
protected:
    // Passing no edit leaves the pointer null, which is what hides the attachment section. The
    // four texts stay fixed, so a test varies only the scripted inputs and the edit.
    RightsCertificationDecision Run(ScriptedRightsDialogPresenter& presenter, ReleaseAttachmentEdit* edit = nullptr) {
        return RunRightsCertificationDialog(presenter, texts.title, texts.notice, texts.certification, texts.footer,
                                            edit);
    }

    // A VLRA1 text for `pdf` made for the edit's source.
    std::string Attachment(const std::string& name, const std::string& pdf = "%PDF-1.7 signed release") {
        // The digest is taken from the same bytes that go into the content, and the binding is the
        // fixture's own, so the record agrees with itself and with an edit made from `binding`.
        ReleaseAttachment attachment;
        attachment.file_name = name;
        attachment.mime_type = "application/pdf";
        attachment.sha256 = inference::Sha256Hex(pdf);
        attachment.source_binding = binding;
        attachment.attached_at = "1700000000";
        attachment.content = pdf;
        std::string text;
        // An empty string is the success result here, and any other text is the error message.
        // EXPECT is needed because ASSERT can only be used in functions returning void.
        EXPECT_EQ(SerializeReleaseAttachment(attachment, text), "");
        return text;
    }

    const CertificationDialogTexts texts = CertificationStatementDialogTexts();
    // One binding serves as both the edit's source and the attachment's source, so the two match
    // wherever a test combines them.
    const std::string binding = inference::Sha256Hex("scope");
    TempDir dir{"rights-dialog"};
};

TEST_F(RightsCertificationDialogTest, TheStatementIsShownAsItsFourLines) {
    // Joining the four parts with a line feed after each, the last one included, must give back
    // the exact statement bytes. This matters because the receipt's digest is taken over those
    // bytes, not over the split texts.
    EXPECT_EQ(texts.title + "\n" + texts.notice + "\n" + texts.certification + "\n" + texts.footer + "\n",
              kCertificationStatement);
    EXPECT_EQ(texts.footer, kCertificationFooter);
    EXPECT_EQ(texts.title, "DIGITAL ALTERATION \xE2\x80\x94 RIGHTS CERTIFICATION");

    // With no scripted inputs the dialog opens, finds nothing to read and ends, which leaves
    // exactly the opening view to inspect.
    ScriptedRightsDialogPresenter presenter;
    Run(presenter);
    ASSERT_EQ(presenter.OpenCount(), 1);
    const platform::RightsDialogView& shown = presenter.Views().front();
    EXPECT_EQ(shown.title, texts.title);
    // The view joins notice and certification with a blank line, unlike the single line feed in
    // the hashed statement; title and footer travel in their own fields.
    EXPECT_EQ(shown.statement, texts.notice + "\n\n" + texts.certification);
    EXPECT_EQ(shown.checkboxTitle, "I have read and certify the statement above.");
    EXPECT_EQ(shown.footer, "Recorded in project. Certify?");
    EXPECT_FALSE(shown.checkboxTicked);
    EXPECT_FALSE(shown.yesEnabled);
    EXPECT_FALSE(shown.hasAttachmentSection) << "no edit, no attachment section";
    EXPECT_EQ(presenter.CloseCount(), 1);
}

TEST_F(RightsCertificationDialogTest, YesCertifiesOnlyWhileTheBoxIsTicked) {
    // Traced by view index: 0 is the opening, 1 follows the ignored Yes, 2 the tick, 3 the untick,
    // 4 the second ignored Yes and 5 the second tick. The last Yes ends the dialog without another
    // view, giving six.
    ScriptedRightsDialogPresenter presenter(
        {In(RightsDialogInputKind::PressYes), In(RightsDialogInputKind::ToggleCheckbox),
         In(RightsDialogInputKind::ToggleCheckbox), In(RightsDialogInputKind::PressYes),
         In(RightsDialogInputKind::ToggleCheckbox), In(RightsDialogInputKind::PressYes)});
    EXPECT_EQ(Run(presenter), kRightsCertificationCertify);
    // Open, then one update per input that did not end the dialog.
    const auto& views = presenter.Views();
    ASSERT_EQ(views.size(), 6u);
    EXPECT_FALSE(views[1].yesEnabled) << "Yes with the box unticked does nothing";
    EXPECT_TRUE(views[2].checkboxTicked);
    EXPECT_TRUE(views[2].yesEnabled);
    EXPECT_FALSE(views[3].yesEnabled) << "unticking disables Yes again";
    EXPECT_FALSE(views[4].yesEnabled) << "and Yes is ignored again";
    EXPECT_TRUE(views[5].yesEnabled);
}

TEST_F(RightsCertificationDialogTest, EveryWayOutButYesDeclines) {
    for (const RightsDialogInputKind kind :
         {RightsDialogInputKind::PressNo, RightsDialogInputKind::PressEscape, RightsDialogInputKind::CloseWindow}) {
        // The box is ticked first so that Yes is available. The decline then comes from the way
        // out that was taken and not from a missing tick.
        ScriptedRightsDialogPresenter presenter({In(RightsDialogInputKind::ToggleCheckbox), In(kind)});
        EXPECT_EQ(Run(presenter), kRightsCertificationDecline) << static_cast<int>(kind);
        EXPECT_FALSE(presenter.IsOpen());
    }
    ScriptedRightsDialogPresenter exhausted;  // the user closes the window: a decline, not "none"
    EXPECT_EQ(Run(exhausted), kRightsCertificationDecline);
}

TEST_F(RightsCertificationDialogTest, NothingIsShownForTextsItCannotShowOrAStatementThatFits) {
    struct Case {
        const char* what;
        std::string title;
        std::string notice;
        std::string certification;
        std::string footer;
    };
    // In the first case 0xC3 announces a two-byte character but "(" is no continuation byte. The
    // footer needs its explicit length of 9, since a plain literal would end at the NUL. The last
    // case makes three lines with the blank one between, which fit the four-line area without
    // scrolling.
    const Case cases[] = {
        {"invalid UTF-8 title", "\xC3(", texts.notice, texts.certification, texts.footer},
        {"NUL in the footer", texts.title, texts.notice, texts.certification, std::string("Certify\0?", 9)},
        {"a statement without scrolling", texts.title, "Short.", "Certify.", texts.footer},
    };
    for (const Case& c : cases) {
        // This script would certify if the dialog ever read it, so a result of "none" shows that
        // the texts were refused before any input counted.
        ScriptedRightsDialogPresenter presenter(
            {In(RightsDialogInputKind::ToggleCheckbox), In(RightsDialogInputKind::PressYes)});
        EXPECT_EQ(RunRightsCertificationDialog(presenter, c.title, c.notice, c.certification, c.footer, nullptr),
                  kRightsCertificationNone)
            << c.what;
        EXPECT_EQ(presenter.OpenCount(), 0) << c.what;
    }

    // A presenter that fails to open gives "none" although a PressNo is waiting, so the script is
    // not consumed. Close is paired with a successful open and must not be called here.
    ScriptedRightsDialogPresenter refusing({In(RightsDialogInputKind::PressNo)});
    refusing.SetOpenSucceeds(false);
    EXPECT_EQ(Run(refusing), kRightsCertificationNone);
    EXPECT_EQ(refusing.CloseCount(), 0);
}

TEST_F(RightsCertificationDialogTest, TheProcessPresenterShowsTheDialogOnlyOnTheMainThread) {
    // This has to come before the install below, because the presenter is shared by the whole
    // process and the check needs it to be absent.
    EXPECT_EQ(ShowRightsCertificationDialog(texts.title, texts.notice, texts.certification, texts.footer, nullptr),
              kRightsCertificationNone)
        << "no presenter installed";
    EXPECT_FALSE(CanPresentAutomaticRightsCertificationDialog());

    ScriptedRightsDialogPresenter presenter(
        {In(RightsDialogInputKind::ToggleCheckbox), In(RightsDialogInputKind::PressYes)});
    platform::InstallRightsDialogPresenter(&presenter);
    EXPECT_TRUE(CanPresentAutomaticRightsCertificationDialog());
    // Both results start at the opposite of what is expected, so the checks pass only if the
    // worker really wrote them.
    RightsCertificationDecision elsewhere = kRightsCertificationCertify;
    bool presentable_elsewhere = true;
    std::thread worker([&] {
        presentable_elsewhere = CanPresentAutomaticRightsCertificationDialog();
        elsewhere =
            ShowRightsCertificationDialog(texts.title, texts.notice, texts.certification, texts.footer, nullptr);
    });
    // The worker writes these locals by reference; joining first makes reading them free of a data
    // race.
    worker.join();
    EXPECT_FALSE(presentable_elsewhere);
    EXPECT_EQ(elsewhere, kRightsCertificationNone);
    EXPECT_EQ(presenter.OpenCount(), 0);

    // The refused call on the worker consumed none of the script, so the same tick and Yes are
    // still there for this call on the test's own thread.
    EXPECT_EQ(ShowRightsCertificationDialog(texts.title, texts.notice, texts.certification, texts.footer, nullptr),
              kRightsCertificationCertify);
    // Being installed and on the right thread is not enough: the presenter's own answer is asked
    // as well.
    presenter.SetCanPresent(false);
    EXPECT_FALSE(CanPresentAutomaticRightsCertificationDialog());
    // The installed pointer refers to a local object, so it must be reset before the test returns
    // or later callers would reach a destroyed presenter.
    platform::InstallRightsDialogPresenter(nullptr);
}

TEST_F(RightsCertificationDialogTest, AttachmentsAreAttachedExportedAndRemovedInTheEdit) {
    const fs::path release = dir / "Signed Release.pdf";
    WriteBytes(release, "%PDF-1.4 the signed release");
    const fs::path exported = dir / "copy.pdf";
    // The fields are the serialized attachment text, the source it must be bound to and the
    // changed flag. Empty text means that nothing is attached.
    ReleaseAttachmentEdit edit{{}, binding, false};
    ScriptedRightsDialogPresenter presenter({
        In(RightsDialogInputKind::ExportCopy, exported.string()),  // disabled: nothing attached
        In(RightsDialogInputKind::RemoveAttachment),               // disabled too
        In(RightsDialogInputKind::AttachRelease),                  // the open panel was cancelled
        In(RightsDialogInputKind::AttachRelease, release.string()),
        In(RightsDialogInputKind::ExportCopy),  // the save panel was cancelled
        In(RightsDialogInputKind::ExportCopy, exported.string()),
        In(RightsDialogInputKind::ToggleCheckbox),
        In(RightsDialogInputKind::PressYes),
    });
    EXPECT_EQ(Run(presenter, &edit), kRightsCertificationCertify);
    // Disabled buttons and cancelled panels are ignored silently; neither counts as an error to
    // report.
    EXPECT_TRUE(presenter.Alerts().empty());

    const auto& views = presenter.Views();
    // Eight inputs give the opening view plus seven updates, as the final Yes adds none. View n
    // therefore shows the state after input n: view 3 follows the cancelled attach and view 4 the
    // real one.
    ASSERT_EQ(views.size(), 8u);
    EXPECT_TRUE(views[0].hasAttachmentSection);
    EXPECT_EQ(views[0].attachmentExplanation, kReleaseAttachmentExplanation);
    EXPECT_EQ(views[0].attachmentLabel, ReleaseAttachmentLabel({{}, binding, false}));
    EXPECT_FALSE(views[0].exportEnabled);
    EXPECT_FALSE(views[0].removeEnabled);
    EXPECT_FALSE(views[3].exportEnabled) << "a cancelled panel attaches nothing";
    EXPECT_TRUE(views[4].exportEnabled);
    EXPECT_TRUE(views[4].removeEnabled);
    // The suggested export name is taken from the imported file, its space included.
    EXPECT_EQ(views[4].exportFileName, "Signed Release.pdf");
    EXPECT_EQ(views[4].attachmentLabel, ReleaseAttachmentLabel(edit));

    EXPECT_TRUE(edit.changed);
    // The text is parsed back to show that the import kept the bytes and bound them to the edit's
    // source; the exported copy must hold the same bytes.
    ReleaseAttachment stored;
    ASSERT_EQ(ParseReleaseAttachment(edit.text, stored), "");
    EXPECT_EQ(stored.content, "%PDF-1.4 the signed release");
    EXPECT_EQ(stored.source_binding, binding);
    EXPECT_EQ(ReadBytes(exported), "%PDF-1.4 the signed release");

    // Removing it empties the text and marks the edit, so that a certification stores the removal.
    ReleaseAttachmentEdit kept{edit.text, binding, false};
    // Declining does not roll the edit back: the removal and the flag both remain. A caller has to
    // look at the decision as well as at `changed` before storing anything.
    ScriptedRightsDialogPresenter remover(
        {In(RightsDialogInputKind::RemoveAttachment), In(RightsDialogInputKind::PressNo)});
    EXPECT_EQ(Run(remover, &kept), kRightsCertificationDecline);
    EXPECT_TRUE(kept.text.empty());
    EXPECT_TRUE(kept.changed);
    EXPECT_FALSE(remover.Views().back().exportEnabled);
    EXPECT_FALSE(remover.Views().back().removeEnabled);
}

TEST_F(RightsCertificationDialogTest, AttachmentErrorsAreShownAndTheDialogStaysOpen) {
    WriteBytes(dir / "notes.txt", "plain text, not a release");
    // The text is not empty, so export is not treated as disabled. The attempt goes ahead and
    // fails on parsing, which yields the first alert.
    ReleaseAttachmentEdit edit{"VLRA1 damaged", binding, false};
    ScriptedRightsDialogPresenter presenter({
        In(RightsDialogInputKind::ExportCopy, (dir / "out.pdf").string()),
        In(RightsDialogInputKind::AttachRelease, (dir / "missing.pdf").string()),
        In(RightsDialogInputKind::AttachRelease, (dir / "notes.txt").string()),
        In(RightsDialogInputKind::PressNo),
    });
    EXPECT_EQ(Run(presenter, &edit), kRightsCertificationDecline);

    ReleaseAttachment ignored;
    ReleaseAttachmentEdit scratch{{}, binding, false};
    // The expected messages come from calling the parser and the importer directly with the same
    // arguments, so the test does not pin their wording. The separate `scratch` keeps these calls
    // away from the edit under test, and the pairs follow the order of the inputs.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Release attachment", ParseReleaseAttachment("VLRA1 damaged", ignored)},
        {"Release attachment", ImportReleaseAttachment(dir / "missing.pdf", scratch)},
        {"Release attachment", ImportReleaseAttachment(dir / "notes.txt", scratch)},
    };
    EXPECT_EQ(presenter.Alerts(), expected);
    // An empty message would mean success, so without this check two unexpected successes could
    // compare as equal.
    for (const auto& alert : expected) EXPECT_FALSE(alert.second.empty());
    EXPECT_EQ(edit.text, "VLRA1 damaged") << "failed imports leave the edit alone";
    EXPECT_FALSE(edit.changed);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_EQ(presenter.Views().size(), 4u) << "the dialog went on after each error";
}

TEST_F(RightsCertificationDialogTest, AnUnshowableFileNameGetsItsOwnLabelAndADefaultExportName) {
    // 0xFF and 0xFE never occur in UTF-8, so the name cannot be displayed, yet the attachment
    // serializes and stays exportable. Only the label and the suggested file name fall back.
    ReleaseAttachmentEdit edit{Attachment("\xFF\xFErelease.pdf"), binding, false};
    ScriptedRightsDialogPresenter presenter({In(RightsDialogInputKind::PressNo)});
    Run(presenter, &edit);
    EXPECT_EQ(presenter.Views()[0].attachmentLabel, "Invalid attachment filename.");
    EXPECT_EQ(presenter.Views()[0].exportFileName, "release.pdf");
    EXPECT_TRUE(presenter.Views()[0].exportEnabled);
}

TEST_F(RightsCertificationDialogTest, TheTerminalFormRunsTheSameDialog) {
    const fs::path release = dir / "release.pdf";
    WriteBytes(release, "%PDF-1.4 terminal release");
    ReleaseAttachmentEdit edit{{}, binding, false};
    // Traced by line: "y" is ignored while the box is unticked, "a" with a path attaches the file,
    // "c" ticks the box, and the second "y" certifies.
    std::istringstream input("y\na " + release.string() + "\nc\ny\n");
    std::ostringstream output;
    platform::TerminalRightsDialogPresenter terminal(input, output);
    EXPECT_EQ(
        RunRightsCertificationDialog(terminal, texts.title, texts.notice, texts.certification, texts.footer, &edit),
        kRightsCertificationCertify);
    EXPECT_TRUE(edit.changed);
    const std::string shown = output.str();
    EXPECT_NE(shown.find(texts.certification), std::string::npos);
    EXPECT_NE(shown.find("[x] I have read and certify the statement above."), std::string::npos);
    // The export hint carries the attached file's name, so it also shows that the attach command
    // took effect before the form was printed again.
    EXPECT_NE(shown.find("e PATH export (as release.pdf)"), std::string::npos);
    EXPECT_NE(shown.find("==== dialog closed ===="), std::string::npos);
}

TEST(RightsDialogTextTest, DisplayableTexts) {
    struct Case {
        std::string text;
        bool displayable;
    };
    // The accepted non-ASCII text mixes two-, three- and four-byte characters. The refused ones
    // each break a single rule, and the NUL case passes its length of 3 so that the byte is kept.
    const Case cases[] = {
        {"plain", true},
        {"", true},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC", true},
        {std::string("a\0b", 3), false},
        {"\x80", false},              // a continuation byte first
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\x80", false},      // overlong three bytes
        {"\xE2\x80", false},          // truncated
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF0\x8F\xBF\xBF", false},  // overlong four bytes
    };
    // A failure prints the size and not the text, because several cases are not valid text to
    // print.
    for (const Case& c : cases) EXPECT_EQ(IsDisplayableDialogText(c.text), c.displayable) << c.text.size();
}

TEST(RightsDialogTextTest, StatementScrollingAtTheAreaEdge) {
    // The area holds four lines of 78 characters. Four full lines fit exactly, and one more
    // character on the last line wraps into a fifth.
    const std::string line(78, 'x');
    EXPECT_FALSE(CertificationStatementNeedsScrolling(line + "\n" + line + "\n" + line + "\n" + line));
    EXPECT_TRUE(CertificationStatementNeedsScrolling(line + "\n" + line + "\n" + line + "\n" + line + "x"));
    EXPECT_TRUE(CertificationStatementNeedsScrolling("a\n\n\n\nb")) << "empty lines count";
    // Without blanks to break at, 312 characters fill four lines of 78, and the 313th in the next
    // check needs another.
    EXPECT_FALSE(CertificationStatementNeedsScrolling(std::string(78 * 4, 'w'))) << "a long word fills whole lines";
    EXPECT_TRUE(CertificationStatementNeedsScrolling(std::string(78 * 4 + 1, 'w')));
    // Words wrap whole: eight words of 38 characters go two to a line, one more word needs a fifth.
    std::string words;
    // Two words and a blank take 38 + 1 + 38 = 77 columns, so a pair fits but a third word does
    // not. The last line then has one column left, and " b" would make it 79.
    for (int i = 0; i < 8; ++i) words += std::string(38, 'a') + (i == 7 ? "" : " ");
    EXPECT_FALSE(CertificationStatementNeedsScrolling(words));
    EXPECT_TRUE(CertificationStatementNeedsScrolling(words + " b"));
    // Multi-byte characters count once.
    std::string dashes;
    // The 312 dashes take 936 bytes, so a count by bytes would come to twelve lines and wrongly
    // ask for scrolling.
    for (int i = 0; i < 78 * 4; ++i) dashes += "\xE2\x80\x94";
    EXPECT_FALSE(CertificationStatementNeedsScrolling(dashes));
}

TEST(RightsDialogTextTest, TriggerNames) {
    EXPECT_STREQ(ToString(kRightsDialogTriggerExplicitLauncher), "explicit-launcher");
    EXPECT_STREQ(ToString(kRightsDialogTriggerQualifiedCreationPulse), "qualified-creation-pulse");
    EXPECT_STREQ(ToString(kRightsDialogTriggerInstanceCreationPulse), "instance-creation-pulse");
    // A value outside the named triggers must still give a printable name and not a null pointer.
    EXPECT_STREQ(ToString(static_cast<RightsDialogTrigger>(7)), "unknown");
}

}  // namespace
}  // namespace velmora::rights
