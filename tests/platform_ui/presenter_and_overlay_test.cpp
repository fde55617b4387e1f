/*
 * Checks the two replaceable outputs of the UI layer. The rights dialog presenters take a view
 * through Open and Update and give back one user input per NextInput, from a prepared script or
 * from lines of text. The overlay sink receives quads between BeginQuads and EndQuads and records
 * them by batch. Both have a process-wide current object: the sink is set by a scope, the
 * presenter by an explicit install that has to be undone.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/ui/OverlaySink.h"
#include "platform/ui/RightsDialogPresenter.h"

namespace velmora::platform {
namespace {

// Leaves checkboxTicked and yesEnabled at their defaults, which the tests rely on being off. The
// label is set even without an attachment section, so only the flag differs.
RightsDialogView ViewWithAttachment(bool attachment) {
    RightsDialogView view;
    view.title = "TITLE";
    view.statement = "statement text";
    view.checkboxTitle = "I have read and certify the statement above.";
    view.footer = "footer";
    view.hasAttachmentSection = attachment;
    view.attachmentLabel = "No release attached.";
    return view;
}

TEST(ScriptedRightsDialogPresenterTest, AnswersInOrderThenClosesAndKeepsWhatItShowed) {
    ScriptedRightsDialogPresenter presenter({{RightsDialogInputKind::ToggleCheckbox, {}},
                                             {RightsDialogInputKind::AttachRelease, "/tmp/release.pdf"},
                                             {RightsDialogInputKind::PressYes, {}}});
    RightsDialogView view = ViewWithAttachment(true);
    ASSERT_TRUE(presenter.Open(view));
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::ToggleCheckbox);
    // The presenter only reports the toggle. Ticking the box and enabling Yes is up to the caller,
    // who passes the changed view back through Update.
    view.checkboxTicked = true;
    view.yesEnabled = true;
    presenter.Update(view);
    const RightsDialogInput attach = presenter.NextInput();
    EXPECT_EQ(attach.kind, RightsDialogInputKind::AttachRelease);
    EXPECT_EQ(attach.path, "/tmp/release.pdf");
    presenter.ShowAlert("Release attachment", "The file is too large.");
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::PressYes);
    // An exhausted script answers CloseWindow, so a loop over NextInput comes to an end.
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::CloseWindow);
    presenter.Close();

    // Open and Update each record one view; the alert is kept apart. The first view still has Yes
    // disabled although the same variable was changed later, so the records are copies.
    ASSERT_EQ(presenter.Views().size(), 2u);
    EXPECT_FALSE(presenter.Views()[0].yesEnabled);
    EXPECT_TRUE(presenter.Views()[1].yesEnabled);
    ASSERT_EQ(presenter.Alerts().size(), 1u);
    EXPECT_EQ(presenter.Alerts()[0].second, "The file is too large.");
    EXPECT_EQ(presenter.OpenCount(), 1);
    EXPECT_EQ(presenter.CloseCount(), 1);
    EXPECT_FALSE(presenter.IsOpen());
}

TEST(ScriptedRightsDialogPresenterTest, RefusedOpenShowsNothing) {
    ScriptedRightsDialogPresenter presenter;
    presenter.SetOpenSucceeds(false);
    presenter.SetCanPresent(false);
    EXPECT_FALSE(presenter.CanPresent());
    EXPECT_FALSE(presenter.Open(ViewWithAttachment(false)));
    // A refused Open counts as no opening and records no view.
    EXPECT_EQ(presenter.OpenCount(), 0);
    EXPECT_TRUE(presenter.Views().empty());
}

TEST(TerminalRightsDialogPresenterTest, ReadsOneCommandPerLineAndClosesAtEndOfInput) {
    // Covers the reading rules in one go: the empty line is skipped, blanks before "c" are
    // ignored, "x" is rejected, "a" takes the rest of its line as the path, and the end of input
    // after "y" reads as closing the window.
    std::istringstream input("\n  c\nx\na /home/user/release.pdf\ny\n");
    std::ostringstream output;
    TerminalRightsDialogPresenter presenter(input, output);
    ASSERT_TRUE(presenter.Open(ViewWithAttachment(true)));
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::ToggleCheckbox);
    const RightsDialogInput attach = presenter.NextInput();  // the unknown "x" is asked again
    EXPECT_EQ(attach.kind, RightsDialogInputKind::AttachRelease);
    EXPECT_EQ(attach.path, "/home/user/release.pdf");
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::PressYes);
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::CloseWindow);

    const std::string shown = output.str();
    EXPECT_NE(shown.find("TITLE"), std::string::npos);
    EXPECT_NE(shown.find("statement text"), std::string::npos);
    // The box is still shown empty because this test never calls Update after the toggle.
    EXPECT_NE(shown.find("[ ] I have read and certify the statement above."), std::string::npos);
    EXPECT_NE(shown.find("Unknown command."), std::string::npos);
}

TEST(TerminalRightsDialogPresenterTest, AttachmentCommandsNeedTheAttachmentSection) {
    std::istringstream input("r\nn\n");
    std::ostringstream output;
    TerminalRightsDialogPresenter presenter(input, output);
    ASSERT_TRUE(presenter.Open(ViewWithAttachment(false)));
    // Without the section "r" gives no input at all, and the call goes on to the next line, "n".
    EXPECT_EQ(presenter.NextInput().kind, RightsDialogInputKind::PressNo);
}

TEST(TerminalRightsDialogPresenterTest, UpdatePrintsOnlyWhatChanged) {
    std::istringstream input;
    std::ostringstream output;
    TerminalRightsDialogPresenter presenter(input, output);
    RightsDialogView view = ViewWithAttachment(false);
    ASSERT_TRUE(presenter.Open(view));
    // Drops what Open printed, so the comparisons below see only the output of Update.
    output.str("");
    presenter.Update(view);
    EXPECT_EQ(output.str(), "");
    view.checkboxTicked = true;
    view.yesEnabled = true;
    presenter.Update(view);
    EXPECT_EQ(output.str(), "[x] I have read and certify the statement above.\n\"Yes\" is enabled.\n");
}

TEST(OverlaySinkTest, TextSpansBecomeOneQuadEachAtTheirPlace) {
    RecordingOverlaySink sink;
    sink.BeginQuads();
    // A span gives column, row, length and alpha, placed as origin plus position times pixel
    // scale. For the first one, left is 100 + 3 * 2 = 106, right is 106 + 4 * 2 = 114, one edge is
    // 200 + 10 * 0.5 = 205 and the opposite edge, one unit further, is 205.5. The corners go round
    // the quad, so the last is back at the left.
    DrawTextSpans(sink, {{3, 10, 4, 0.5f}, {0, 0, 1, 1.0f}}, Point2d{100.0, 200.0}, Point2d{2.0, 0.5}, 1.0f, 1.0f,
                  1.0f);
    sink.EndQuads();
    ASSERT_EQ(sink.Batches().size(), 1u);
    ASSERT_EQ(sink.Batches()[0].size(), 2u);
    const OverlayQuad& first = sink.Batches()[0][0];
    EXPECT_DOUBLE_EQ(first.corners[0].x, 106.0);
    EXPECT_DOUBLE_EQ(first.corners[0].y, 205.0);
    EXPECT_DOUBLE_EQ(first.corners[1].x, 114.0);
    EXPECT_DOUBLE_EQ(first.corners[2].y, 205.5);
    EXPECT_DOUBLE_EQ(first.corners[3].x, 106.0);
    EXPECT_FLOAT_EQ(first.colour.alpha, 0.5f);
    EXPECT_EQ(sink.UnbatchedQuads(), 0);
    EXPECT_FALSE(sink.BatchOpen());
}

TEST(OverlaySinkTest, QuadsOutsideABatchAreFaults) {
    RecordingOverlaySink sink;
    sink.Quad(OverlayQuad{});
    sink.EndQuads();
    sink.BeginQuads();
    sink.BeginQuads();
    // The three faults are the quad without a batch, the end without a beginning and the second
    // beginning inside an open batch. The first BeginQuads is valid, and its batch is still open
    // at the end.
    EXPECT_EQ(sink.UnbatchedQuads(), 3);
    EXPECT_TRUE(sink.BatchOpen());
}

TEST(OverlaySinkTest, CurrentSinkIsSetOnlyInsideTheScope) {
    EXPECT_EQ(CurrentOverlaySink(), nullptr);
    RecordingOverlaySink outer;
    RecordingOverlaySink inner;
    {
        ScopedOverlaySink a(outer);
        EXPECT_EQ(CurrentOverlaySink(), &outer);
        {
            ScopedOverlaySink b(inner);
            EXPECT_EQ(CurrentOverlaySink(), &inner);
        }
        // Leaving the inner scope restores the sink that was current before it, not null.
        EXPECT_EQ(CurrentOverlaySink(), &outer);
    }
    EXPECT_EQ(CurrentOverlaySink(), nullptr);
}

TEST(RightsDialogPresenterTest, InstalledPresenterIsTheProcessPresenter) {
    ScriptedRightsDialogPresenter presenter;
    // Installing returns the presenter it replaces; null here means that none was installed
    // before.
    EXPECT_EQ(InstallRightsDialogPresenter(&presenter), nullptr);
    EXPECT_EQ(ProcessRightsDialogPresenter(), &presenter);
    // The process holds a bare pointer to a local object, so it must be uninstalled before the
    // test ends or later code would reach a destroyed presenter.
    EXPECT_EQ(InstallRightsDialogPresenter(nullptr), &presenter);
    EXPECT_EQ(ProcessRightsDialogPresenter(), nullptr);
}

}  // namespace
}  // namespace velmora::platform
