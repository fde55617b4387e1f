/*
 * Exercises release attachments from their text form to files on disk and the label shown to the
 * user. Helpers build a well-formed attachment and serialize it; the cases then alter the struct,
 * the text or the file and pin the exact message that results. An empty returned string means
 * success. Import turns a file into the text form, and parsing, export and labelling all start
 * from that text.
 */
#include "rights/ReleaseAttachment.h"

#include "install/Sha256.h"
#include "tests/common/ScratchDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::rights {
namespace {

namespace fs = std::filesystem;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kPdf = "%PDF-1.7 body";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg body";
// Both bindings are 64 lowercase hex digits, because 63 characters or upper-case letters are
// refused below. They differ only in content, so the second one names another source without
// failing validation.
const std::string kBinding(64, 'b');
const std::string kOtherBinding(64, 'c');

constexpr const char* kMessageSize = "Choose a non-empty PDF, JPG or PNG no larger than 5 MiB.";
constexpr const char* kMessageFileName = "The attachment filename is invalid or too long.";
constexpr const char* kMessageType = "Choose a PDF, JPG or PNG whose contents match its file extension.";
constexpr const char* kMessageSourceOrDate = "The attachment source or date is invalid.";
constexpr const char* kMessageIntegrity =
    "The embedded release failed its integrity check. Attach the original file again.";
constexpr const char* kMessageNoRelease = "No valid embedded release is available.";
constexpr const char* kMessageCorrupt = "The embedded release is corrupt.";
// The cases expect kMessageCorrupt when the line structure is broken, as with five LFs or a
// 1025-byte header line. This message is for text that splits into lines but has a refused magic,
// Base64 or field value.
constexpr const char* kMessageUnsupported = "The embedded release is corrupt or unsupported.";
constexpr const char* kMessageNotRegular = "Choose a regular PDF, JPG or PNG file.";

// Fills in a matching digest, binding and date, so a refusal comes from the name, type or content
// passed in. Nothing is validated here, which lets the refusal cases build bad attachments.
ReleaseAttachment Attachment(std::string name, std::string mime, std::string content) {
    ReleaseAttachment attachment;
    attachment.file_name = std::move(name);
    attachment.mime_type = std::move(mime);
    // The digest has to be taken before content is moved from at the end of the function.
    attachment.sha256 = inference::Sha256Hex(content);
    attachment.source_binding = kBinding;
    attachment.attached_at = "1700000000";
    attachment.content = std::move(content);
    return attachment;
}

std::string Text(const ReleaseAttachment& attachment) {
    std::string text;
    // This check is non-fatal because a fatal GoogleTest assertion needs a function returning
    // void. After a failure the caller still gets whatever text holds.
    EXPECT_EQ(SerializeReleaseAttachment(attachment, text), "");
    return text;
}

class TempDir : public test_support::ScratchDirectory {
public:
    TempDir() : test_support::ScratchDirectory("release") {}
    fs::path File(const std::string& name, const std::string& bytes) const {
        const fs::path file = path() / name;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

TEST(ReleaseAttachmentTextTest, WritesTheSixHeaderLinesAndTheContent) {
    const ReleaseAttachment attachment = Attachment("a.pdf", "application/pdf", kPdf);
    // YS5wZGY= is the Base64 of a.pdf: five bytes give eight characters with one pad. The content
    // follows the sixth LF and has no LF after it.
    const std::string expected = "VLRA1\nYS5wZGY=\napplication/pdf\n" + attachment.sha256 + "\n" + kBinding +
                                 "\n1700000000\nJVBERi0xLjcgYm9keQ==";
    EXPECT_EQ(Text(attachment), expected);
}

TEST(ReleaseAttachmentTextTest, RoundTripsEveryType) {
    // The rows include an upper-case extension, both JPEG extensions, a JPEG of only three
    // signature bytes and a non-ASCII UTF-8 name.
    const ReleaseAttachment attachments[] = {
        Attachment("release.pdf", "application/pdf", kPdf),
        Attachment("Scan.PNG", "image/png", kPng),
        Attachment("photo.jpeg", "image/jpeg", kJpeg),
        Attachment("tiny.jpg", "image/jpeg", "\xFF\xD8\xFF"),
        Attachment("\xC3\xA9t\xC3\xA9.pdf", "application/pdf", kPdf),
    };
    for (const ReleaseAttachment& attachment : attachments) {
        ReleaseAttachment parsed;
        ASSERT_EQ(ParseReleaseAttachment(Text(attachment), parsed), "") << attachment.file_name;
        EXPECT_EQ(parsed, attachment);
    }
}

TEST(ReleaseAttachmentTextTest, ValidationMessages) {
    struct Case {
        const char* name;
        ReleaseAttachment attachment;
        const char* expected;
    };
    ReleaseAttachment wrong_digest = Attachment("a.pdf", "application/pdf", kPdf);
    // Swapping one hex digit for another keeps the digest well formed, so only the comparison with
    // the content's hash can refuse it.
    wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
    ReleaseAttachment short_binding = Attachment("a.pdf", "application/pdf", kPdf);
    short_binding.source_binding.pop_back();
    ReleaseAttachment upper_binding = Attachment("a.pdf", "application/pdf", kPdf);
    upper_binding.source_binding = std::string(64, 'B');
    ReleaseAttachment empty_date = Attachment("a.pdf", "application/pdf", kPdf);
    empty_date.attached_at.clear();
    ReleaseAttachment long_date = Attachment("a.pdf", "application/pdf", kPdf);
    // Twelve digits is the longest accepted date: this one has thirteen, while the twelve nines
    // below pass.
    long_date.attached_at = "1234567890123";
    ReleaseAttachment letter_date = Attachment("a.pdf", "application/pdf", kPdf);
    letter_date.attached_at = "12a";
    ReleaseAttachment twelve_digits = Attachment("a.pdf", "application/pdf", kPdf);
    twelve_digits.attached_at = "999999999999";

    // 236 bytes plus the four of .pdf give 240, the longest accepted name; 237 plus four give 241,
    // the first one refused.
    const std::string pdf_name_240 = std::string(236, 'n') + ".pdf";
    const std::string pdf_name_241 = std::string(237, 'n') + ".pdf";
    // Some rows break two rules and so fix the order of the checks. Empty content also lacks a PDF
    // signature, yet the size message is expected; an empty name also lacks a matching extension,
    // yet the filename message is expected. Reordering the checks would change these results.
    const Case cases[] = {
        {"empty content", Attachment("a.pdf", "application/pdf", ""), kMessageSize},
        {"over 5 MiB", Attachment("a.pdf", "application/pdf", kPdf + std::string(kMaxReleaseAttachmentBytes, 'x')),
         kMessageSize},
        {"exactly 5 MiB",
         Attachment("a.pdf", "application/pdf", kPdf + std::string(kMaxReleaseAttachmentBytes - kPdf.size(), 'x')), ""},
        {"240-byte name", Attachment(pdf_name_240, "application/pdf", kPdf), ""},
        {"241-byte name", Attachment(pdf_name_241, "application/pdf", kPdf), kMessageFileName},
        {"empty name", Attachment("", "application/pdf", kPdf), kMessageFileName},
        {"dot", Attachment(".", "application/pdf", kPdf), kMessageFileName},
        {"dot dot", Attachment("..", "application/pdf", kPdf), kMessageFileName},
        {"colon", Attachment("a:b.pdf", "application/pdf", kPdf), kMessageFileName},
        {"slash", Attachment("a/b.pdf", "application/pdf", kPdf), kMessageFileName},
        {"backslash", Attachment("a\\b.pdf", "application/pdf", kPdf), kMessageFileName},
        {"tab", Attachment("a\tb.pdf", "application/pdf", kPdf), kMessageFileName},
        {"delete", Attachment("a\x7F.pdf", "application/pdf", kPdf), kMessageFileName},
        {"png named jpg", Attachment("a.jpg", "image/png", kPng), kMessageType},
        {"text named pdf", Attachment("a.pdf", "application/pdf", "plain text"), kMessageType},
        {"mime differs from content", Attachment("a.png", "application/pdf", kPng), kMessageType},
        {"four bytes of a pdf", Attachment("a.pdf", "application/pdf", "%PDF"), kMessageType},
        {"no extension", Attachment("release", "application/pdf", kPdf), kMessageType},
        {"short binding", short_binding, kMessageSourceOrDate},
        {"upper-case binding", upper_binding, kMessageSourceOrDate},
        {"empty date", empty_date, kMessageSourceOrDate},
        {"13-digit date", long_date, kMessageSourceOrDate},
        {"date with letter", letter_date, kMessageSourceOrDate},
        {"12-digit date", twelve_digits, ""},
        {"wrong digest", wrong_digest, kMessageIntegrity},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(SerializeReleaseAttachment(c.attachment, out), c.expected) << c.name;
        if (*c.expected != '\0') {
            EXPECT_EQ(out, "untouched") << c.name;
        }
    }
}

TEST(ReleaseAttachmentTextTest, ParseRefusesDamagedTexts) {
    const std::string good = Text(Attachment("a.pdf", "application/pdf", kPdf));
    const std::size_t content_start = good.rfind('\n') + 1;
    std::string flipped = good;
    // Offset 12 starts the fourth Base64 group, which holds content bytes 9 to 11. Y becomes A,
    // turning the b of body into byte 0x02 while the PDF signature stays intact. The text still
    // decodes and passes the type check, so the digest has to catch it.
    flipped[content_start + 12] = flipped[content_start + 12] == 'A' ? 'B' : 'A';
    std::string broken_content = good;
    // The LF goes between two complete Base64 groups, so a decoder that skips line breaks would
    // accept this text.
    broken_content.insert(content_start + 4, "\n");
    std::string five_lines = good.substr(0, content_start - 1);  // drop the sixth LF and the content
    // Searching from offset 6 skips the magic line and its LF and finds the LF ending the name
    // line, so only that line is replaced.
    const std::string long_header = "VLRA1\n" + std::string(1025, 'A') + good.substr(good.find('\n', 6));
    const std::string long_name = Text(Attachment(std::string(236, 'n') + ".pdf", "application/pdf", kPdf));
    // A file name of 241 bytes in otherwise canonical Base64.
    std::string encoded_241;  // "bm5u" encodes "nnn"; 80 of them and "bg==" give 241 bytes
    for (int i = 0; i < 80; ++i) encoded_241 += "bm5u";
    encoded_241 += "bg==";
    const std::string too_long_name = "VLRA1\n" + encoded_241 + "\n" + long_name.substr(long_name.find('\n', 6) + 1);
    std::string non_canonical = good;  // "QQ==" and "QR==" decode alike; only the first is canonical
    // The content has 13 bytes, so the last group carries one byte and four spare bits. Q is
    // 010000 and R is 010001: both yield y, but R sets a spare bit. The decoded bytes are
    // identical, so the digest could not reveal the difference.
    non_canonical.replace(content_start, std::string::npos, "JVBERi0xLjcgYm9keR==");

    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // An overlong name is reported here as unsupported text, not with the filename message that
    // serializing gives.
    const Case cases[] = {
        {"empty", "", kMessageNoRelease},
        {"over the text limit", std::string(kMaxReleaseAttachmentTextBytes + 1, 'A'), kMessageNoRelease},
        {"five LFs", five_lines, kMessageCorrupt},
        {"header line of 1025 bytes", long_header, kMessageCorrupt},
        {"other magic", "VLRB1" + good.substr(5), kMessageUnsupported},
        {"LF after the content", good + "\n", kMessageUnsupported},
        {"line break inside the content", broken_content, kMessageUnsupported},
        {"blank inside the content", good.substr(0, content_start) + " " + good.substr(content_start),
         kMessageUnsupported},
        {"non-canonical Base64", non_canonical, kMessageUnsupported},
        {"name over 240 bytes", too_long_name, kMessageUnsupported},
        {"flipped content byte", flipped, kMessageIntegrity},
    };
    for (const Case& c : cases) {
        ReleaseAttachment parsed;
        // The marker shows that a refused parse leaves the name alone, even for the flipped byte,
        // where the name line itself is valid.
        parsed.file_name = "untouched";
        EXPECT_EQ(ParseReleaseAttachment(c.text, parsed), c.expected) << c.name;
        EXPECT_EQ(parsed.file_name, "untouched") << c.name;
    }
}

TEST(ReleaseAttachmentImportTest, ImportsARegularFile) {
    TempDir dir;
    const fs::path file = dir.File("Signed Release.PNG", kPng);
    ReleaseAttachmentEdit edit{"", kBinding, false};
    // Both times are whole seconds, so an import within the same second compares equal. The
    // 60-second margin below allows for a slow run.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(ImportReleaseAttachment(file, edit), "");
    EXPECT_TRUE(edit.changed);
    ReleaseAttachment parsed;
    ASSERT_EQ(ParseReleaseAttachment(edit.text, parsed), "");
    EXPECT_EQ(parsed.file_name, "Signed Release.PNG");
    EXPECT_EQ(parsed.mime_type, "image/png");
    EXPECT_EQ(parsed.content, kPng);
    EXPECT_EQ(parsed.sha256, inference::Sha256Hex(kPng));
    EXPECT_EQ(parsed.source_binding, kBinding);
    const long long attached = std::stoll(parsed.attached_at);
    EXPECT_GE(attached, before);
    EXPECT_LE(attached, before + 60);

    // A link is followed to the file it names.
    fs::create_symlink(file, dir.path() / "link.png");
    ReleaseAttachmentEdit through_link{"", kBinding, false};
    EXPECT_EQ(ImportReleaseAttachment(dir.path() / "link.png", through_link), "");
    EXPECT_TRUE(through_link.changed);
}

TEST(ReleaseAttachmentImportTest, RefusedFilesLeaveTheEditUntouched) {
    TempDir dir;
    // The directory has a .pdf name so that its kind, not its extension, gets it refused.
    fs::create_directory(dir.path() / "folder.pdf");
    fs::create_directory_symlink(dir.path() / "folder.pdf", dir.path() / "folder-link.pdf");
    const std::string exact = kPdf + std::string(kMaxReleaseAttachmentBytes - kPdf.size(), 'x');
    struct Case {
        const char* name;
        fs::path path;
        const char* expected;
    };
    // Building this array also creates the files. The 241-byte name can exist on disk because
    // common Linux file systems allow 255 bytes, so the attachment's own limit is what refuses it.
    const Case cases[] = {
        {"directory", dir.path() / "folder.pdf", kMessageNotRegular},
        {"link to a directory", dir.path() / "folder-link.pdf", kMessageNotRegular},
        {"missing", dir.path() / "missing.pdf", kMessageNotRegular},
        {"empty", dir.File("empty.pdf", ""), kMessageSize},
        {"one byte over 5 MiB", dir.File("big.pdf", exact + "x"), kMessageSize},
        {"exactly 5 MiB", dir.File("exact.pdf", exact), ""},
        {"png named jpeg", dir.File("photo.jpeg", kPng), kMessageType},
        {"text named pdf", dir.File("notes.pdf", "just text"), kMessageType},
        {"241-byte name", dir.File(std::string(237, 'n') + ".pdf", kPdf), kMessageFileName},
    };
    for (const Case& c : cases) {
        // The non-empty text shows that a failed import neither clears nor replaces what the edit
        // already held.
        ReleaseAttachmentEdit edit{"previous", kBinding, false};
        EXPECT_EQ(ImportReleaseAttachment(c.path, edit), c.expected) << c.name;
        if (*c.expected != '\0') {
            EXPECT_EQ(edit.text, "previous") << c.name;
            EXPECT_FALSE(edit.changed) << c.name;
        }
    }
}

TEST(ReleaseAttachmentImportTest, ExactReadDetectsShortAndGrowingFiles) {
    TempDir dir;
    const fs::path file = dir.File("data.pdf", "0123456789");
    struct Case {
        std::size_t expected_size;
        bool ok;
    };
    // The file has 10 bytes. Expecting 9 leaves a byte over, as if the file had grown since it was
    // measured; expecting 11 reaches the end early, as if it had shrunk. Both must fail and leave
    // the output empty.
    for (const Case c : {Case{10, true}, Case{9, false}, Case{11, false}}) {
        // Each size gets a fresh descriptor, because reading moves the file offset. The test owns
        // it and closes it after the call.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string out = "stale";
        EXPECT_EQ(internal::ReadReleaseFileExactly(fd, c.expected_size, out), c.ok) << c.expected_size;
        EXPECT_EQ(out, c.ok ? "0123456789" : "");
        ::close(fd);
    }
}

TEST(ReleaseAttachmentExportTest, WritesTheEmbeddedBytes) {
    TempDir dir;
    const std::string text = Text(Attachment("release.jpg", "image/jpeg", kJpeg));
    // The target already exists and is longer than the 14 exported bytes, so a leftover tail would
    // show up in the comparison.
    const fs::path target = dir.File("copy.jpg", "old and longer contents that must be truncated");
    ASSERT_EQ(ExportReleaseAttachment(target, text), "");
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kJpeg);

    EXPECT_EQ(ExportReleaseAttachment(dir.path() / "missing" / "copy.jpg", text),
              "Cannot write the release copy to the selected location.");
    // Refused text must not leave a file behind, so neither of these two calls may create the
    // target.
    EXPECT_EQ(ExportReleaseAttachment(dir.path() / "never.jpg", ""), kMessageNoRelease);
    EXPECT_EQ(ExportReleaseAttachment(dir.path() / "never.jpg", text + "\n"), kMessageUnsupported);
    EXPECT_FALSE(fs::exists(dir.path() / "never.jpg"));
}

TEST(ReleaseAttachmentLabelTest, NamesSizeAndBinding) {
    const std::string short_text = Text(Attachment("release.pdf", "application/pdf", kPdf));
    // A 40-byte name is shown in full. The 45-byte name is cut to 37 bytes plus three dots, which
    // is 40 again.
    const std::string forty = std::string(36, 'f') + ".pdf";
    const std::string forty_five = std::string(41, 'a') + ".pdf";
    // Bytes 36 to 38 hold a three-byte character, so byte 37 continues it and the cut moves to 36.
    const std::string multibyte = std::string(36, 'm') + "\xE2\x82\xAC" + "tail.pdf";
    const std::string size = std::to_string(kPdf.size());
    struct Case {
        ReleaseAttachmentEdit edit;
        std::string expected;
    };
    // Damaged text shows the parse message as the label, but empty text shows a prompt instead of
    // the message parsing would give. A different binding does not hide the attachment; it only
    // changes the second line.
    const Case cases[] = {
        {{"", kBinding, false}, "PDF, JPG or PNG, up to 5 MiB. Saved on Yes; shared with the project."},
        {{"VLRA1\n", kBinding, false}, kMessageCorrupt},
        {{short_text, kBinding, false},
         "release.pdf (" + size + " bytes)\nEmbedded; shared with project. Saved on Yes."},
        {{short_text, kOtherBinding, false},
         "release.pdf (" + size + " bytes)\nAttached for a different source; shared with project."},
        {{Text(Attachment(forty, "application/pdf", kPdf)), kBinding, false},
         forty + " (" + size + " bytes)\nEmbedded; shared with project. Saved on Yes."},
        {{Text(Attachment(forty_five, "application/pdf", kPdf)), kBinding, false},
         std::string(37, 'a') + "... (" + size + " bytes)\nEmbedded; shared with project. Saved on Yes."},
        {{Text(Attachment(multibyte, "application/pdf", kPdf)), kBinding, false},
         std::string(36, 'm') + "... (" + size + " bytes)\nEmbedded; shared with project. Saved on Yes."},
    };
    for (const Case& c : cases) EXPECT_EQ(ReleaseAttachmentLabel(c.edit), c.expected);
}

}  // namespace
}  // namespace velmora::rights
