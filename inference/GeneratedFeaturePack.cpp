/*
 * Finds the description of the generated-detail model pack, reads it as JSON and checks the model
 * file it names. A folder is chosen first, then the size-limited text is parsed, and the same text
 * is scanned again to confirm the integer byte count. The outcome is a pack with the model's path,
 * size and digest, plus an identity string built from the description's path, its text and the
 * model file's write time. Mode 0 yields an empty pack without file access, and every failure
 * yields an empty pack with a ModelUnavailable status.
 */
#include "inference/GeneratedFeaturePack.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>

#include "install/PlatformDirectories.h"
#include "install/Sha256.h"

namespace velmora::inference {

namespace {

Status PackError(std::string message) { return Status::Error(StatusCode::ModelUnavailable, std::move(message)); }

bool UsableDirectory(const std::filesystem::path& directory) {
    if (directory.empty()) return false;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(directory, error);
    // A missing folder can appear as a not-found status without an error or as one of the two
    // error codes below; either way the answer is false.
    if (!error) return std::filesystem::exists(status);
    // A folder whose status cannot be read is still chosen; reading its "pack.json" reports why.
    return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

// Finds the raw text of the number literals that the description gives for `key` inside the
// top-level object `section`. The image library's JSON reader keeps integers in 32 bits (through a
// C conversion that also accepts octal and hexadecimal forms), so an integer it reports is trusted
// only when its literal says the same. Only plain JSON is walked; anything else finds nothing.
class SectionLiteralScanner {
public:
    // The scanner keeps views, and the literals it returns point into `text`, so the text must
    // outlive both. The read position is not reset, so one instance serves one scan.
    SectionLiteralScanner(std::string_view text, std::string_view section, std::string_view key)
        : text_(text), section_(section), key_(key) {}

    // False when the text is not a JSON object this walker understands.
    bool Scan(std::vector<std::string_view>& literals) {
        SkipSpace();
        return Object(0, literals);
    }

private:
    // Value calls itself for nested arrays and objects; this limit bounds the call stack for
    // deeply nested input, which then fails the scan.
    static constexpr int kMaximumDepth = 64;

    void SkipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

    // A string token; `raw` receives its text between the quotes, escapes untouched.
    bool String(std::string_view& raw) {
        if (!Peek('"')) return false;
        const std::size_t begin = ++at_;
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        // A backslash skips the character after it, so an escaped quote does not end the string. A
        // backslash at the very end moves the position past the text, which this test also treats
        // as an unterminated string.
        if (at_ >= text_.size()) return false;
        raw = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
    }

    // Members of an object at `depth` (0: the top level, 1: inside the section).
    bool Object(int depth, std::vector<std::string_view>& literals) {
        if (!Peek('{')) return false;
        ++at_;
        SkipSpace();
        if (Peek('}')) {
            ++at_;
            return true;
        }
        while (true) {
            SkipSpace();
            std::string_view name;
            if (!String(name)) return false;
            SkipSpace();
            if (!Peek(':')) return false;
            ++at_;
            SkipSpace();
            // Only a top-level member with the section's name is entered at depth 1. The same key
            // at the top level, in another section or nested deeper is skipped by Value and never
            // collected. Names are compared as written, so one spelled with escapes does not
            // match.
            if (depth == 0 && name == section_ && Peek('{')) {
                if (!Object(1, literals)) return false;
            } else {
                std::string_view literal;
                if (!Value(depth + 1, literal)) return false;
                // Repeated keys or sections each add their literal, which lets the caller refuse a
                // description whose duplicates disagree. Strings, arrays and objects leave the
                // literal empty and add nothing.
                if (depth == 1 && name == key_ && !literal.empty()) literals.push_back(literal);
            }
            SkipSpace();
            if (Peek(',')) {
                ++at_;
                // After a comma another quoted name is required, so a trailing comma fails the
                // scan.
                continue;
            }
            if (!Peek('}')) return false;
            ++at_;
            return true;
        }
    }

    // Skips any value; a bare literal (number, true, false, null) is returned in `literal`.
    bool Value(int depth, std::string_view& literal) {
        literal = {};
        if (depth > kMaximumDepth) return false;
        std::string_view ignored;
        if (Peek('"')) return String(ignored);
        if (Peek('{') || Peek('[')) {
            const char close = Peek('{') ? '}' : ']';
            const bool object = close == '}';
            ++at_;
            SkipSpace();
            if (Peek(close)) {
                ++at_;
                return true;
            }
            while (true) {
                SkipSpace();
                if (object) {
                    if (!String(ignored)) return false;
                    SkipSpace();
                    if (!Peek(':')) return false;
                    ++at_;
                    SkipSpace();
                }
                std::string_view inner;
                // Inner literals are dropped here, so a number within an array or nested object is
                // not mistaken for the key's own value.
                if (!Value(depth + 1, inner)) return false;
                SkipSpace();
                if (Peek(',')) {
                    ++at_;
                    continue;
                }
                if (!Peek(close)) return false;
                ++at_;
                return true;
            }
        }
        // The run up to the next delimiter is taken without checking that it is a number;
        // LiteralsHoldExactly does that. An empty run, as after a trailing comma in an array, is
        // an error.
        const std::size_t begin = at_;
        while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
        literal = text_.substr(begin, at_ - begin);
        return !literal.empty();
    }

    std::string_view text_;
    std::string_view section_;
    std::string_view key_;
    std::size_t at_ = 0;
};

// Whether every literal is a plain decimal integer equal to `value`.
bool LiteralsHoldExactly(const std::vector<std::string_view>& literals, long long value) {
    // Finding no literal counts as a mismatch, so an integer that cannot be traced back to the
    // text is refused.
    if (literals.empty()) return false;
    for (std::string_view literal : literals) {
        bool negative = false;
        // from_chars does not accept a leading plus sign, so the sign is taken off by hand.
        if (!literal.empty() && (literal.front() == '-' || literal.front() == '+')) {
            negative = literal.front() == '-';
            literal.remove_prefix(1);
        }
        long long magnitude = 0;
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), magnitude);
        // The whole literal must be consumed: "0x400" stops after the 0 and fails. "010" is 10
        // here, so it fails against a reader that took it as octal 8, and 4294968320 fails against
        // a value cut down to 1024.
        if (literal.empty() || error != std::errc() || end != literal.data() + literal.size() ||
            (negative ? -magnitude : magnitude) != value) {
            return false;
        }
    }
    return true;
}

// The file clock's tick count of the model file's last write, in decimal.
std::string FileClockCountIdentity(const std::filesystem::path& path) {
    // This overload throws when the time cannot be read; the catch in ReadGeneratedFeaturePack
    // turns that into a status.
    const auto count = std::filesystem::last_write_time(path).time_since_epoch().count();
    return std::to_string(count);
}

Status ReadArtifact(const cv::FileNode& section, const char* sectionKey, const char* fileName,
                    const std::filesystem::path& directory, std::string_view text, FeatureModelArtifact& artifact,
                    std::string& identity) {
    const cv::FileNode file = section.isMap() ? section["file"] : cv::FileNode();
    const cv::FileNode digest = section.isMap() ? section["sha256"] : cv::FileNode();
    const cv::FileNode size = section.isMap() ? section["bytes"] : cv::FileNode();
    // The name must equal the expected one, so the description cannot direct the path to a
    // different file. A byte count may be stored as an integer or as a real number.
    if (!section.isMap() || !file.isString() || static_cast<std::string>(file) != fileName || !digest.isString() ||
        !(size.isInt() || size.isReal())) {
        return PackError(std::string("Missing or malformed optional artifact: ") + sectionKey);
    }
    artifact.path = directory / fileName;
    const double bytes = size.isInt() ? static_cast<double>(static_cast<int>(size)) : static_cast<double>(size);
    std::vector<std::string_view> literals;
    // Only integers need the comparison with the text. A real number is held as a double and is
    // tested for being finite and whole below.
    const bool exact = !size.isInt() || (SectionLiteralScanner(text, sectionKey, "bytes").Scan(literals) &&
                                         LiteralsHoldExactly(literals, static_cast<int>(size)));
    // Together these tests make the conversion to uint64_t exact: the value is whole and lies
    // between 1024 and 1073741824 (1 GiB), both included.
    if (!exact || !std::isfinite(bytes) || bytes != std::floor(bytes) || bytes < 1024.0 || bytes > 1073741824.0) {
        return PackError("Invalid optional artifact byte count.");
    }
    artifact.bytes = static_cast<uint64_t>(bytes);
    artifact.sha256 = static_cast<std::string>(digest);
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(artifact.path, error);
    const uint64_t actual = regular ? std::filesystem::file_size(artifact.path, error) : 0;
    // The file on disk must have exactly the stated size. Its contents are not hashed here; the
    // digest is only passed on in the artifact.
    if (!IsLowercaseSha256Hex(artifact.sha256) || !regular || error || actual != artifact.bytes) {
        return PackError(std::string("Optional artifact is missing or has changed: ") + fileName);
    }
    // With the write time included, a model file replaced by another of equal size still changes
    // the identity when its time differs.
    identity += "\n" + FileClockCountIdentity(artifact.path);
    return Status::Success();
}

}  // namespace

std::filesystem::path NormalizeGeneratedFeaturePackPath(const std::filesystem::path& path) { return path; }

// The installed folder wins over the user folder, and the configured path is the last resort. Only
// the folder is tested, not its "pack.json", so a chosen folder without one leads to a read error
// rather than to the next candidate. The configured path is returned as given, because it already
// names the description file.
std::filesystem::path SelectGeneratedFeaturePackPath(const std::filesystem::path& configured,
                                                     const std::filesystem::path& installedDirectory,
                                                     const std::filesystem::path& userDirectory) {
    if (UsableDirectory(installedDirectory)) return installedDirectory / "pack.json";
    if (UsableDirectory(userDirectory)) return userDirectory / "pack.json";
    return configured;
}

Status ReadGeneratedFeaturePack(const std::filesystem::path& packJson, int mode, GeneratedFeaturePack& pack) {
    pack = GeneratedFeaturePack{};
    if (mode == 0) return Status::Success();
    if (mode != 1) return PackError("Invalid generated detail choice.");
    try {
        std::error_code error;
        // Evaluation stops at the first true condition, so the size is only asked of a regular
        // file; an error from that query is caught by the last test.
        if (packJson.empty() || !std::filesystem::is_regular_file(packJson, error) ||
            std::filesystem::file_size(packJson, error) > kMaximumPackDescriptionBytes || error) {
            return PackError("Generated detail model pack is missing or invalid.");
        }
        std::ifstream in(packJson, std::ios::binary);
        if (!in) return PackError("Cannot open the selected Generated Detail Model Pack.");
        // The file may have grown since its size was read: never take in more than one byte over the limit.
        std::string text(kMaximumPackDescriptionBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Reading a shorter file sets the stream's fail state without throwing, so the count of
        // characters received, not the stream state, gives the text's length.
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaximumPackDescriptionBytes) {
            return PackError("Generated detail model pack is missing or invalid.");
        }

        // Byte-order marks some editors put first are not part of the JSON text; the image
        // library's reader skips one itself, the literal scanner would not.
        constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
        while (std::string_view(text).substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) {
            text.erase(0, kUtf8ByteOrderMark.size());
        }

        cv::FileStorage storage;
        try {
            // The MEMORY flag makes the first argument the JSON content itself instead of a file
            // name.
            storage.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
        } catch (const cv::Exception&) {
            return PackError("Unsupported generated detail pack schema.");
        }
        const cv::FileNode schema = storage.isOpened() ? storage["schema"] : cv::FileNode();
        if (!storage.isOpened() || !schema.isString() ||
            static_cast<std::string>(schema) != kGeneratedDetailPackSchema) {
            return PackError("Unsupported generated detail pack schema.");
        }

        // The pack is assembled in a local object and moved out only after the artifact passes, so
        // the caller never sees a half-filled one.
        GeneratedFeaturePack read;
        // Using the canonical path gives the same identity to different spellings of one location.
        // Byte-order marks are already gone from the text, so adding or removing them does not
        // alter this part.
        read.identity = std::filesystem::weakly_canonical(packJson).generic_string() + "\n" + text;
        Status status = ReadArtifact(storage["realesrgan"], "realesrgan", kRealEsrganModelFileName,
                                     packJson.parent_path(), text, read.realesrgan, read.identity);
        if (!status.ok()) return status;
        pack = std::move(read);
        return Status::Success();
    } catch (const std::exception& error) {
        // OpenCV's exceptions derive from std::exception, so this handler also covers node reads
        // and conversions that throw.
        pack = GeneratedFeaturePack{};
        return PackError(std::string("Cannot read generated detail model pack: ") + error.what());
    }
}

Status ReadAvailableGeneratedFeaturePack(const std::filesystem::path& configured, int mode,
                                         GeneratedFeaturePack& pack) {
    // Returning here keeps a disabled feature from looking up any folder. Other invalid modes are
    // refused later by ReadGeneratedFeaturePack.
    if (mode == 0) {
        pack = GeneratedFeaturePack{};
        return Status::Success();
    }
    std::filesystem::path selected;
    try {
        selected = SelectGeneratedFeaturePackPath(NormalizeGeneratedFeaturePackPath(configured),
                                                  InstalledGeneratedDetailDirectory(), UserGeneratedDetailDirectory());
    } catch (const std::exception& error) {
        pack = GeneratedFeaturePack{};
        return PackError(std::string("Cannot locate generated detail models: ") + error.what());
    }
    // The selection is empty only when neither folder was usable and no path was configured.
    if (selected.empty()) {
        pack = GeneratedFeaturePack{};
        return PackError("Generated detail models are not installed. Repair the Velmora model installation.");
    }
    return ReadGeneratedFeaturePack(selected, mode, pack);
}

}  // namespace velmora::inference
