#pragma once

// The signed release that the user may attach while certifying (a PDF, JPEG or PNG of at most
// 5 MiB), embedded in the project as one self-describing VLRA1 text. Every operation returns an
// English error sentence for the user, empty on success.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::rights {

inline constexpr std::size_t kMaxReleaseAttachmentBytes = 5242880;      // 5 MiB of content
inline constexpr std::size_t kMaxReleaseAttachmentTextBytes = 6992556;  // the whole VLRA1 text
inline constexpr std::size_t kMaxReleaseAttachmentNameBytes = 240;
inline constexpr std::string_view kReleaseAttachmentMagic = "VLRA1";

struct ReleaseAttachment {
    std::string file_name;       // last path component of the imported file
    std::string mime_type;       // "application/pdf", "image/png" or "image/jpeg"
    std::string sha256;          // SHA-256 of content, lower-case hex
    std::string source_binding;  // 64 lower-case hex: the source it was attached for
    std::string attached_at;     // seconds since 1970 in decimal, 1 to 12 digits
    std::string content;         // the file's bytes

    bool operator==(const ReleaseAttachment&) const = default;
};

// The attachment state the certification dialog edits.
struct ReleaseAttachmentEdit {
    std::string text;            // VLRA1 text, empty when there is none
    std::string source_binding;  // binding of the current source
    bool changed = false;        // the dialog altered the attachment and it must be stored
};

// Validates and writes the VLRA1 text; `out` is written only on success.
std::string SerializeReleaseAttachment(const ReleaseAttachment& attachment, std::string& out);
// Reads and validates a VLRA1 text; the record is replaced only on success.
std::string ParseReleaseAttachment(std::string_view text, ReleaseAttachment& attachment);
// Builds an attachment from a file; on success stores its text in the edit and sets `changed`.
// The edit is untouched on failure.
std::string ImportReleaseAttachment(const std::filesystem::path& path, ReleaseAttachmentEdit& edit);
// Writes the embedded file's bytes to `path`.
std::string ExportReleaseAttachment(const std::filesystem::path& path, std::string_view text);
// The dialog's label for the edit; never empty.
std::string ReleaseAttachmentLabel(const ReleaseAttachmentEdit& edit);

namespace internal {

// Reads exactly `expected_size` bytes from an open descriptor and proves that nothing follows.
bool ReadReleaseFileExactly(int fd, std::size_t expected_size, std::string& out);

}  // namespace internal

}  // namespace velmora::rights
