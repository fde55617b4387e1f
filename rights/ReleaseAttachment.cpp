/*
 * Moves a signed release between a file on disk, an in-memory record and one line-based text.
 * Import reads the file, fills in type, binding, time and digest, and serializes; export and the
 * label parse the stored text again. Both directions pass through the same validation, so a text
 * that would not be accepted on reading is not written either. Failures travel as user sentences,
 * and an empty string means success. The functions keep no state between calls; results go to the
 * caller's record or edit once everything has succeeded.
 */
#include "rights/ReleaseAttachment.h"

#include "rights/RightsCertification.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::rights {

namespace {

// Generous on purpose: the longest line a valid attachment produces is the encoded name, 240 bytes
// becoming 320 characters.
constexpr std::size_t kMaxHeaderLineBytes = 1024;
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

// The 5 MiB named here and in the dialog label repeats kMaxReleaseAttachmentBytes by hand, so a
// new limit means changing these texts too.
constexpr const char* kMessageSize = "Choose a non-empty PDF, JPG or PNG no larger than 5 MiB.";
constexpr const char* kMessageFileName = "The attachment filename is invalid or too long.";
constexpr const char* kMessageType = "Choose a PDF, JPG or PNG whose contents match its file extension.";
constexpr const char* kMessageSourceOrDate = "The attachment source or date is invalid.";
constexpr const char* kMessageIntegrity =
    "The embedded release failed its integrity check. Attach the original file again.";
constexpr const char* kMessageNoRelease = "No valid embedded release is available.";
constexpr const char* kMessageCorrupt = "The embedded release is corrupt.";
constexpr const char* kMessageUnsupported = "The embedded release is corrupt or unsupported.";
constexpr const char* kMessageNotRegular = "Choose a regular PDF, JPG or PNG file.";
constexpr const char* kMessageIncomplete = "The release could not be read completely. Try again.";
constexpr const char* kMessageCannotVerify = "Cannot verify the release file.";
constexpr const char* kMessageCannotRead = "Cannot read the release file.";
constexpr const char* kMessageCannotWrite = "Cannot write the release copy to the selected location.";
constexpr const char* kMessageCannotExport = "Cannot export the release copy.";

// These strings are stored in the text and compared again when it is read, so changing one makes
// already embedded releases of that type unreadable.
constexpr std::string_view kMimePdf = "application/pdf";
constexpr std::string_view kMimePng = "image/png";
constexpr std::string_view kMimeJpeg = "image/jpeg";

// Judges by the leading signature bytes alone; the rest of the content is not examined. Shorter or
// unknown content gives no type.
std::optional<std::string_view> Type(std::string_view content) {
    if (content.size() >= 5 && content.substr(0, 5) == "%PDF-") return kMimePdf;
    if (content.size() >= 8 && content.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return kMimePng;
    if (content.size() >= 3 && content.substr(0, 3) == "\xFF\xD8\xFF") return kMimeJpeg;
    return std::nullopt;
}

bool IsValidFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxReleaseAttachmentNameBytes || name == "." || name == "..") return false;
    // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
    // would compare below 0x20 and be refused.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') return false;
    }
    return true;
}

// Compares the last extension with ASCII-only lower-casing: "Scan.PDF" counts as ".pdf" and
// "a.pdf.png" as ".png". A name without a dot leaves the extension empty, which matches no type.
bool ExtensionMatches(std::string_view file_name, std::string_view mime_type) {
    const std::size_t dot = file_name.rfind('.');
    std::string extension;
    if (dot != std::string_view::npos) {
        for (char c : file_name.substr(dot)) extension.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    if (mime_type == kMimePdf) return extension == ".pdf";
    if (mime_type == kMimePng) return extension == ".png";
    if (mime_type == kMimeJpeg) return extension == ".jpg" || extension == ".jpeg";
    return false;
}

bool IsDecimalOfUpTo12Digits(std::string_view text) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Returns the sentence for the first rule broken, or an empty string. The order decides which
// message the user sees, and the digest comes last because it has to read the whole content.
std::string Validate(const ReleaseAttachment& attachment) {
    if (attachment.content.empty() || attachment.content.size() > kMaxReleaseAttachmentBytes) return kMessageSize;
    if (!IsValidFileName(attachment.file_name)) return kMessageFileName;
    const std::optional<std::string_view> sniffed = Type(attachment.content);
    // Signature, declared type and extension must all agree: PNG bytes named "release.pdf" are
    // refused even when the declared type is image/png.
    if (!sniffed || attachment.mime_type != *sniffed || !ExtensionMatches(attachment.file_name, *sniffed)) {
        return kMessageType;
    }
    if (!internal::IsLowerHexDigest(attachment.source_binding) || !IsDecimalOfUpTo12Digits(attachment.attached_at)) {
        return kMessageSourceOrDate;
    }
    std::string digest;
    // A hash that cannot be computed is reported like a wrong one, so content whose digest was not
    // confirmed does not pass.
    if (Sha256Hex(attachment.content, digest) != ReceiptStatus::Ok || digest != attachment.sha256) {
        return kMessageIntegrity;
    }
    return {};
}

std::string Encode(std::string_view bytes) {
    // The macro counts the terminating NUL: 3 bytes need 4 characters plus 1, so the buffer is 5
    // long and is cut to 4 below.
    const std::size_t encoded_size = sodium_base64_ENCODED_LEN(bytes.size(), kBase64Variant);
    std::string encoded(encoded_size, '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), kBase64Variant);
    encoded.resize(encoded_size - 1);  // the encoder's terminator
    return encoded;
}

// Strict decoding: the canonical padded encoding of at most `maximum` bytes and nothing else.
bool Decode(std::string_view text, std::size_t maximum, std::string& out) {
    out.clear();
    // Bounds the work before anything is allocated: a limit of 240 bytes allows at most 4 * 80 =
    // 320 characters.
    if (text.size() > 4 * ((maximum + 2) / 3)) return false;
    if (sodium_init() < 0) return false;
    // The buffer never exceeds the limit, so the decoder itself fails when the text holds more
    // bytes than allowed.
    std::string decoded(std::min(maximum, text.size() / 4 * 3 + 3), '\0');
    std::size_t decoded_size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                          nullptr, &decoded_size, &end, kBase64Variant) != 0) {
        return false;
    }
    // The decoder stops at the first character outside the alphabet and may still report success,
    // so a trailing newline would slip through without this test.
    if (end != text.data() + text.size()) return false;
    decoded.resize(decoded_size);
    // Encoding the result again admits a single spelling per value: the byte "M" is "TQ==" and
    // nothing else.
    if (Encode(decoded) != text) return false;
    out = std::move(decoded);
    return true;
}

// Writes five header lines after the magic-first layout that ParseReleaseAttachment reads by
// position, so both must change together. The name is encoded to keep the header plain ASCII, and
// the content runs to the end without a final newline.
std::string WriteText(const ReleaseAttachment& attachment) {
    std::string text(kReleaseAttachmentMagic);
    text.push_back('\n');
    for (const std::string& line : {Encode(attachment.file_name), attachment.mime_type, attachment.sha256,
                                    attachment.source_binding, attachment.attached_at}) {
        text += line;
        text.push_back('\n');
    }
    text += Encode(attachment.content);
    return text;
}

// Owns one descriptor and closes it on every return path. Close exists beside the destructor
// because a destructor cannot report a failure.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether closing succeeded.
    bool Close() {
        // Clearing the member first keeps the destructor from closing the same number again, which
        // might by then belong to another file.
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

namespace internal {

// Gathers partial reads until the expected size is reached, then probes for one more byte. `out`
// stays empty on failure.
bool ReadReleaseFileExactly(int fd, std::size_t expected_size, std::string& out) {
    out.clear();
    std::string bytes(expected_size, '\0');
    std::size_t total = 0;
    while (total < expected_size) {
        const ssize_t count = ::read(fd, bytes.data() + total, expected_size - total);
        if (count < 0 && errno == EINTR) continue;
        // Zero means the file ended early, so it is now shorter than expected.
        if (count <= 0) return false;
        total += static_cast<std::size_t>(count);
    }
    for (;;) {
        char extra = 0;
        const ssize_t count = ::read(fd, &extra, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count != 0) return false;  // the file grew, or the read failed
        break;
    }
    out = std::move(bytes);
    return true;
}

}  // namespace internal

std::string SerializeReleaseAttachment(const ReleaseAttachment& attachment, std::string& out) {
    std::string message = Validate(attachment);
    if (!message.empty()) return message;
    out = WriteText(attachment);
    return {};
}

std::string ParseReleaseAttachment(std::string_view text, ReleaseAttachment& attachment) {
    // Content at its limit takes 6990508 characters, which leaves 2048 for the header; a valid
    // header needs at most 486.
    if (text.empty() || text.size() > kMaxReleaseAttachmentTextBytes) return kMessageNoRelease;

    std::string_view lines[6];
    std::size_t offset = 0;
    for (std::string_view& line : lines) {
        const std::size_t lf = text.find('\n', offset);
        if (lf == std::string_view::npos || lf - offset > kMaxHeaderLineBytes) return kMessageCorrupt;
        line = text.substr(offset, lf - offset);
        offset = lf + 1;
    }

    ReleaseAttachment parsed;
    // Everything after the sixth LF is content. Decoding goes into a local record, so a failure at
    // this point leaves the caller's record as it was.
    if (lines[0] != kReleaseAttachmentMagic || !Decode(lines[1], kMaxReleaseAttachmentNameBytes, parsed.file_name) ||
        !Decode(text.substr(offset), kMaxReleaseAttachmentBytes, parsed.content)) {
        return kMessageUnsupported;
    }
    parsed.mime_type.assign(lines[2]);
    parsed.sha256.assign(lines[3]);
    parsed.source_binding.assign(lines[4]);
    parsed.attached_at.assign(lines[5]);
    // The four plain header fields were copied unchecked; this tests them and compares the stored
    // digest with the decoded content.
    std::string message = Validate(parsed);
    if (!message.empty()) return message;
    attachment = std::move(parsed);
    return {};
}

std::string ImportReleaseAttachment(const std::filesystem::path& path, ReleaseAttachmentEdit& edit) {
    try {
        std::error_code error;
        // status follows symbolic links, so a link to a regular file is accepted.
        if (!std::filesystem::is_regular_file(std::filesystem::status(path, error)) || error) return kMessageNotRegular;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error || size == 0 || size > kMaxReleaseAttachmentBytes) return kMessageSize;

        ReleaseAttachment attachment;
        attachment.file_name = path.filename().string();

        // The checks above looked at the path; the bytes come from the descriptor, which must still
        // be the same regular file of the same size. Non-blocking, so that a special file swapped
        // in meanwhile cannot stall the dialog.
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (file.get() < 0) return kMessageIncomplete;
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            static_cast<std::uintmax_t>(opened.st_size) != size) {
            return kMessageIncomplete;
        }
        if (!internal::ReadReleaseFileExactly(file.get(), static_cast<std::size_t>(size), attachment.content)) {
            return kMessageIncomplete;
        }
        file.Close();

        // Unrecognised content leaves the type empty, and validation then refuses it with the
        // message about types.
        if (const std::optional<std::string_view> type = Type(attachment.content)) attachment.mime_type.assign(*type);
        // Ties the attachment to the source current at import; ReleaseAttachmentLabel later
        // compares this value to notice a different source.
        attachment.source_binding = edit.source_binding;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        attachment.attached_at = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
        if (Sha256Hex(attachment.content, attachment.sha256) != ReceiptStatus::Ok) return kMessageCannotVerify;

        std::string text;
        std::string message = SerializeReleaseAttachment(attachment, text);
        if (!message.empty()) return message;
        // The edit is first touched here, after the last step that can fail.
        edit.text = std::move(text);
        edit.changed = true;
        return {};
    } catch (...) {
        return kMessageCannotRead;
    }
}

std::string ExportReleaseAttachment(const std::filesystem::path& path, std::string_view text) {
    try {
        ReleaseAttachment attachment;
        // Parsing comes before opening because O_TRUNC empties an existing file; a corrupt text
        // must not cost the user that file.
        std::string message = ParseReleaseAttachment(text, attachment);
        if (!message.empty()) return message;

        FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (file.get() < 0) return kMessageCannotWrite;
        std::size_t written = 0;
        while (written < attachment.content.size()) {
            const ssize_t count =
                ::write(file.get(), attachment.content.data() + written, attachment.content.size() - written);
            if (count < 0 && errno == EINTR) continue;
            // A zero count is treated as failure, since retrying it could loop forever.
            if (count <= 0) return kMessageCannotWrite;
            written += static_cast<std::size_t>(count);
        }
        // Some file systems report a delayed write error only at close, so its result decides
        // success.
        if (!file.Close()) return kMessageCannotWrite;
        return {};
    } catch (...) {
        return kMessageCannotExport;
    }
}

// Parses the text in full on each call, including decoding and hashing, and shows the error
// sentence as the label when that fails.
std::string ReleaseAttachmentLabel(const ReleaseAttachmentEdit& edit) {
    if (edit.text.empty()) return "PDF, JPG or PNG, up to 5 MiB. Saved on Yes; shared with the project.";
    ReleaseAttachment attachment;
    std::string message = ParseReleaseAttachment(edit.text, attachment);
    if (!message.empty()) return message;

    std::string display = attachment.file_name;
    if (display.size() > 40) {
        // 37 bytes plus three dots make 40. The cut moves back while it points at a UTF-8
        // continuation byte: if a two-byte character occupies bytes 36 and 37, the cut becomes 36
        // and the character is dropped whole.
        std::size_t cut = 37;
        while (cut > 0 && (static_cast<unsigned char>(display[cut]) & 0xC0) == 0x80) --cut;
        display = display.substr(0, cut) + "...";
    }
    std::string label = display + " (" + std::to_string(attachment.content.size()) + " bytes)\n";
    label += attachment.source_binding == edit.source_binding ? "Embedded; shared with project. Saved on Yes."
                                                              : "Attached for a different source; shared with project.";
    return label;
}

}  // namespace velmora::rights
