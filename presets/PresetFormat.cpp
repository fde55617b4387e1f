/*
 * Turns a list of presets into JSON text and back, refusing text that departs from the exact
 * layout of the version it declares. Reading starts at ParseStore: size checks, a hand-written
 * syntax pass, OpenCV's JSON reader, then a key-set comparison and typed reads per preset, with
 * ValidateVelmoraPreset last. SerializeStore writes the current version number alone, driven by
 * the face table and OperationalFields. The key tables are function-local statics, built on first
 * use and shared by later calls. An operational key of the current version appears in three places
 * that have to agree: PresetFields, ParsePreset and OperationalFields.
 */
#include "presets/PresetFormatInternal.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <iomanip>
#include <locale>
#include <set>
#include <sstream>

#include "presets/ParameterSchema.h"

namespace velmora::preset_format {
namespace {

Status Invalid(std::string message) { return Status::Error(StatusCode::InvalidArgument, std::move(message)); }

// ---------------------------------------------------------------------------------------------
// Key sets

// Position of each face value inside VelmoraParameters, in face-table order.
struct FaceField {
    // Borrowed from the id of the schema row, not copied, so the schema table has to outlive this
    // one.
    const char* key;
    std::size_t position;
};

// Joins two tables by index: row i takes its key from FaceParameterSchema and its position selects
// entry i of inference::kFaceControlMembers. Reordering one of them without the other would store
// values under the wrong face control, with no error. kFaceControlCount must not exceed the row
// count of the schema, because the loop indexes the schema by it.
const std::array<FaceField, inference::kFaceControlCount>& FaceFieldTable() {
    static const std::array<FaceField, inference::kFaceControlCount> table = [] {
        std::array<FaceField, inference::kFaceControlCount> rows{};
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {FaceParameterSchema()[i].id, i};
        return rows;
    }();
    return table;
}

using KeySet = std::set<std::string, std::less<>>;

const KeySet& RootFields() {
    static const KeySet keys = {"schema", "version", "presets"};
    return keys;
}

// Derived from the face table, so a new or renamed schema row changes what the reader demands as
// well as what the writer emits. The set carries no version: face objects of older stores are held
// to the same keys.
const KeySet& FaceFields() {
    static const KeySet keys = [] {
        KeySet k;
        for (const FaceField& f : FaceFieldTable()) k.insert(f.key);
        return k;
    }();
    return keys;
}

// Keys of one preset object in each format version; versions 3 and 4 share a set.
const KeySet& PresetFields(int version) {
    // Indexed directly by version number, hence 19 entries for versions 1 to 18; entry 0 stays
    // empty. The array needs an entry for each version up to kCurrentStoreVersion. The lookup has
    // no bounds check and relies on ParseStoreDocument having refused other versions.
    static const std::array<KeySet, 19> sets = [] {
        std::array<KeySet, 19> s;
        // Copies the base set before adding to it, so the sets of earlier versions stay as they
        // were. Published versions build on each other here: adding a key to an early step would
        // also demand it in the later versions that extend that step.
        auto extend = [](const KeySet& base, std::initializer_list<const char*> added) {
            KeySet k = base;
            for (const char* key : added) k.insert(key);
            return k;
        };
        s[1] = extend({}, {"name", "face", "input_encoding", "inference_backend", "gpu_device", "cuda_failure_policy",
                           "mix", "no_face_behavior", "temporal_consistency", "uhd_detail_reprojection",
                           "uhd_detail_temporal_denoise", "uhd_detail_reprojection_blend", "decoded_pixel_cache_mb"});
        s[2] = extend(s[1], {"face_selection", "face_detection_crop_left", "face_detection_crop_right",
                             "face_detection_crop_top", "face_detection_crop_bottom", "show_face_detectable_region"});
        s[3] = extend(s[2], {"preview_policy", "manual_preview_tier"});
        s[4] = s[3];
        s[5] = extend(s[3], {"detail_consistency"});
        s[6] = extend(s[5], {"mask_mode", "mask_expand", "mask_feather", "mask_eye_left", "mask_eye_right",
                             "mask_brows", "mask_nose", "mask_mouth", "mask_cheeks", "mask_jaw", "mask_forehead"});
        s[7] = extend(s[6], {"generated_feature_detail"});
        s[8] = extend(s[7], {"uhd_mouth_pixels", "uhd_eye_pixels"});
        s[9] = extend(s[8], {"mouth_motion_smoothing", "eye_motion_smoothing"});
        s[10] = extend(s[9], {"mask_output"});
        s[11] = extend(s[10], {"motion_blur", "motion_blur_shutter_angle"});
        s[12] = extend(s[11], {"keyframe_stabilizer", "keyframe_interval", "keyframe_offset"});
        s[13] = extend(s[12],
                       {"keyframe_placement", "keyframe_region", "keyframe_region_expand", "keyframe_region_softness"});
        s[14] = extend(s[13], {"legacy_automatic_mouth"});
        s[15] = extend(s[13], {"automatic_mouth_source"});  // the version-14 key is gone again
        s[16] = extend(s[15], {"keyframe_small_faces"});
        s[17] = extend(s[16], {"frame_edge_fill"});
        s[18] = extend(s[17], {"plate_grain_mix", "automatic_placement_softness"});
        return s;
    }();
    return sets[static_cast<std::size_t>(version)];
}

// ---------------------------------------------------------------------------------------------
// Strict syntax pass: a small exact subset of JSON, checked before the JSON reader sees the text.

class StrictJsonSyntaxValidator {
public:
    // Keeps just a pointer and a length, so the text must outlive the validator. It need not end
    // in a zero byte.
    explicit StrictJsonSyntaxValidator(std::string_view text) : data_(text.data()), size_(text.size()) {}

    // Good for one call per object, since the position is not rewound. The closing comparison
    // refuses trailing content: "{} x" stops at the x with pos_ short of size_. A top-level array
    // or number passes here and is refused later, when ExactMap asks for an object.
    bool ValidateDocument() {
        SkipWhitespace();
        if (!ParseValue(0)) return false;
        SkipWhitespace();
        return pos_ == size_;
    }

private:
    bool AtEnd() const { return pos_ >= size_; }
    // Must not be called at the end of the text; callers test AtEnd first. The unsigned result
    // keeps bytes from 0x80 up from turning negative and being mistaken for control characters in
    // ParseString.
    unsigned char Peek() const { return static_cast<unsigned char>(data_[pos_]); }

    void SkipWhitespace() {
        while (!AtEnd()) {
            const unsigned char c = Peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Picks the parser from the first byte; true, false and null match no branch and are refused.
    // The depth limit bounds the recursion, and so the stack, on deeply nested input. A normal
    // store has the root at depth 0, the presets array at 1, a preset at 2, its face object at 3
    // and a face value at 4, so kMaxJsonDepth cannot go below 4.
    bool ParseValue(int depth) {
        if (depth > kMaxJsonDepth || AtEnd()) return false;
        const unsigned char c = Peek();
        if (c == '"') return ParseString();
        if (c == '{') return ParseObject(depth);
        if (c == '[') return ParseArray(depth);
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return false;
    }

    // Checks for the end and the opening quote itself because ParseObject calls it for a key
    // without looking first. That check is also what refuses a trailing comma in an object, where
    // '}' stands in place of the next key.
    bool ParseString() {
        if (AtEnd() || Peek() != '"') return false;
        ++pos_;
        while (!AtEnd()) {
            const unsigned char c = Peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control bytes, line breaks and tabs included, must be written as escapes.
            // EscapeJsonString does so for bytes below 0x20, which keeps written names readable by
            // this pass.
            if (c < 0x20) return false;
            if (c == '\\') {
                ++pos_;
                if (AtEnd()) return false;
                const unsigned char e = Peek();
                if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                    ++pos_;
                } else if (e == 'u') {
                    ++pos_;
                    for (int k = 0; k < 4; ++k) {
                        if (AtEnd() || !IsHexDigit(Peek())) return false;
                        ++pos_;
                    }
                } else {
                    return false;
                }
                continue;
            }
            ++pos_;
        }
        return false;
    }

    static bool IsHexDigit(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

    // Advances over one number and reports whether it is acceptable, without returning its value.
    // The caller has already seen a '-' or a digit, so the first Peek is within the text.
    bool ParseNumber() {
        bool negative = false;
        if (Peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (AtEnd() || !IsDigit(Peek())) return false;
        // Integer literals must fit a 32-bit integer: the JSON reader stores integers in an int and
        // would otherwise wrap an out-of-range literal into an unrelated in-range value.
        uint64_t magnitude = 0;
        // Once set, the accumulation stops while the digits are still consumed. Without that stop
        // a very long literal could wrap the 64-bit magnitude back to a small number and pass the
        // range check.
        bool overflow = false;
        if (Peek() == '0') {
            ++pos_;
            // A leading zero must stand alone: 012 is refused, while 0, -0 and 0.5 go on to the
            // checks below.
            if (!AtEnd() && IsDigit(Peek())) return false;
        } else {
            while (!AtEnd() && IsDigit(Peek())) {
                if (!overflow) {
                    magnitude = magnitude * 10 + (Peek() - '0');
                    overflow = magnitude > 2147483648ull;
                }
                ++pos_;
            }
        }
        // A fraction or an exponent turns the range check off, as the literal is then no integer:
        // 3e9 passes and 3000000000 does not.
        bool integer = true;
        if (!AtEnd() && Peek() == '.') {
            integer = false;
            ++pos_;
            if (AtEnd() || !IsDigit(Peek())) return false;
            while (!AtEnd() && IsDigit(Peek())) ++pos_;
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            integer = false;
            ++pos_;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
            if (AtEnd() || !IsDigit(Peek())) return false;
            while (!AtEnd() && IsDigit(Peek())) ++pos_;
        }
        // The limits differ by one because 32-bit integers reach further below zero: -2147483648
        // passes and 2147483648 fails, though both have the same magnitude and neither sets the
        // overflow flag.
        if (integer && (overflow || magnitude > (negative ? 2147483648ull : 2147483647ull))) return false;
        return true;
    }

    bool ParseArray(int depth) {
        ++pos_;  // '['
        SkipWhitespace();
        if (!AtEnd() && Peek() == ']') {
            ++pos_;
            return true;
        }
        // After a comma the loop demands another value, and ParseValue refuses ']', so [1,] fails.
        // The empty array is therefore handled before the loop.
        while (true) {
            SkipWhitespace();
            if (!ParseValue(depth + 1)) return false;
            SkipWhitespace();
            if (AtEnd()) return false;
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            if (Peek() == ']') {
                ++pos_;
                return true;
            }
            return false;
        }
    }

    // Checks the form of keys but not their names: {"a":1,"a":2} passes here, and ExactMap does
    // the looking for duplicates and unknown keys.
    bool ParseObject(int depth) {
        ++pos_;  // '{'
        SkipWhitespace();
        if (!AtEnd() && Peek() == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            SkipWhitespace();
            if (!ParseString()) return false;
            SkipWhitespace();
            if (AtEnd() || Peek() != ':') return false;
            ++pos_;
            SkipWhitespace();
            if (!ParseValue(depth + 1)) return false;
            SkipWhitespace();
            if (AtEnd()) return false;
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            if (Peek() == '}') {
                ++pos_;
                return true;
            }
            return false;
        }
    }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading

Status ExactMap(const cv::FileNode& node, const KeySet& keys, std::string_view label) {
    // Must succeed before fields are read by name, since the later reads count on the key set
    // being right. The loop collects the names found, and a failed insert reveals a repeat, which
    // the set comparison below could not show.
    if (!node.isMap()) return Invalid(std::string(label) + " must be a JSON object");
    KeySet seen;
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
        const std::string name = (*it).name();
        if (!seen.insert(name).second) {
            return Invalid(std::string(label) + " contains a duplicate field: " + name);
        }
    }
    // Equality works both ways, so a missing key fails just like an extra one. A version-5 preset
    // that carries mask_mode is refused, and so is a version-6 preset without it.
    if (seen != keys) return Invalid(std::string(label) + " has missing or unsupported fields");
    return Status::Success();
}

Status ReadInteger(const cv::FileNode& preset, const char* key, int32_t& out) {
    const cv::FileNode node = preset[key];
    // No conversion from real numbers takes place: a value the reader holds as a real is an error
    // here, not rounded. On failure out keeps its former value.
    if (!node.isInt()) return Invalid(std::string("Preset choice must be an integer: ") + key);
    out = static_cast<int32_t>(static_cast<int>(node));
    return Status::Success();
}

Status ReadNumber(const cv::FileNode& preset, const char* key, double& out) {
    const cv::FileNode node = preset[key];
    // Integers are accepted because the writer prints a whole double without a decimal point: 1.0
    // is stored as 1 and comes back as an integer node.
    if (!node.isInt() && !node.isReal()) return Invalid(std::string("Preset value must be numeric: ") + key);
    out = node.isInt() ? static_cast<double>(static_cast<int>(node)) : static_cast<double>(node);
    return Status::Success();
}

// A run of reads; the first failure ends it.
class FieldReader {
public:
    explicit FieldReader(const cv::FileNode& node) : node_(node) {}
    FieldReader& Int(const char* key, int32_t& out) {
        // A call after a failure does nothing, so the status reported is that of the first bad
        // field and the later members keep what they held. The caller has to look at status() at
        // the end of the chain.
        if (status_.ok()) status_ = ReadInteger(node_, key, out);
        return *this;
    }
    FieldReader& Number(const char* key, double& out) {
        if (status_.ok()) status_ = ReadNumber(node_, key, out);
        return *this;
    }
    const Status& status() const { return status_; }

private:
    // A reference, not a copy: the node must live as long as the reader. In ParsePreset it is the
    // caller's node, which outlasts the local reader.
    const cv::FileNode& node_;
    Status status_;
};

// Fills a preset the caller has already set to defaults, which is how keys absent from an old
// version get their values. The version must lie in the supported range. On failure p may be
// partly overwritten, so the caller drops it.
Status ParsePreset(const cv::FileNode& node, int version, VelmoraPreset& p) {
    Status status = ExactMap(node, PresetFields(version == 4 ? 3 : version), "Preset record");
    if (!status.ok()) return status;

    const cv::FileNode name = node["name"];
    if (!name.isString()) return Invalid("Preset name must be a string");
    p.name = static_cast<std::string>(name);

    const cv::FileNode face = node["face"];
    status = ExactMap(face, FaceFields(), "Preset face controls");
    if (!status.ok()) return status;
    for (const FaceField& field : FaceFieldTable()) {
        const cv::FileNode value = face[field.key];
        if (!value.isInt() && !value.isReal()) {
            return Invalid(std::string("Preset face control must be numeric: ") + field.key);
        }
        // The member pointer at this position selects the double to fill, so the face values need
        // no named code here. An integer node is read as an int first and then widened.
        p.face.*inference::kFaceControlMembers[field.position] =
            value.isInt() ? static_cast<double>(static_cast<int>(value)) : static_cast<double>(value);
    }

    // Members a version lacks keep their defaults, except that presets older than the keyframe
    // stabilizer read with it off.
    if (version <= 11) {
        p.keyframe_stabilizer = 0.0;
        p.keyframe_interval = 4;
    }
    // A second exception to the defaults: versions 1 to 6 lack this key and get 0, whatever the
    // default preset holds.
    if (version <= 6) p.generated_feature_detail = 0;

    FieldReader r(node);
    r.Int("input_encoding", p.input_encoding)
        .Int("inference_backend", p.inference_backend)
        .Int("gpu_device", p.gpu_device)
        .Int("cuda_failure_policy", p.cuda_failure_policy)
        .Number("mix", p.mix)
        .Int("no_face_behavior", p.no_face_behavior)
        .Int("temporal_consistency", p.temporal_consistency)
        .Int("uhd_detail_reprojection", p.uhd_detail_reprojection)
        .Int("uhd_detail_temporal_denoise", p.uhd_detail_temporal_denoise)
        .Number("uhd_detail_reprojection_blend", p.uhd_detail_reprojection_blend)
        .Int("decoded_pixel_cache_mb", p.decoded_pixel_cache_mb);
    // The version gates repeat the steps of PresetFields. A gate set too low would ask for a key
    // ExactMap has just ruled out and fail; one set too high would accept the key and silently
    // ignore its value.
    if (version >= 2) {
        r.Int("face_selection", p.face_selection)
            .Number("face_detection_crop_left", p.face_detection_crop_left)
            .Number("face_detection_crop_right", p.face_detection_crop_right)
            .Number("face_detection_crop_top", p.face_detection_crop_top)
            .Number("face_detection_crop_bottom", p.face_detection_crop_bottom)
            .Int("show_face_detectable_region", p.show_face_detectable_region);
    }
    if (version >= 3) {
        r.Int("preview_policy", p.preview_policy).Int("manual_preview_tier", p.manual_preview_tier);
        // Version 3 knew only the Preview and Full tiers; Economy came with version 4.
        if (r.status().ok() && version == 3 && p.manual_preview_tier != 0 && p.manual_preview_tier != 1) {
            // ValidateVelmoraPreset is handed the preset without its version, so a limit that
            // holds for one version alone has to be enforced here.
            return Invalid("Version-3 Manual Preview Tier must be Preview or Full");
        }
    }
    if (version >= 7) {
        r.Int("generated_feature_detail", p.generated_feature_detail);
        // A stored 2 is folded into 1 before validation, in version 7 and later alike, so a preset
        // read with 2 is written back with 1.
        if (r.status().ok() && p.generated_feature_detail == 2) p.generated_feature_detail = 1;
    }
    if (version >= 8) r.Int("uhd_mouth_pixels", p.uhd_mouth_pixels).Int("uhd_eye_pixels", p.uhd_eye_pixels);
    if (version >= 9) {
        r.Number("mouth_motion_smoothing", p.mouth_motion_smoothing)
            .Number("eye_motion_smoothing", p.eye_motion_smoothing);
    }
    if (version >= 5) r.Int("detail_consistency", p.detail_consistency);
    if (version >= 6) {
        r.Int("mask_mode", p.mask.mode)
            .Number("mask_expand", p.mask.expand)
            .Number("mask_feather", p.mask.feather)
            .Int("mask_eye_left", p.mask.eyeLeft)
            .Int("mask_eye_right", p.mask.eyeRight)
            .Int("mask_brows", p.mask.brows)
            .Int("mask_nose", p.mask.nose)
            .Int("mask_mouth", p.mask.mouth)
            .Int("mask_cheeks", p.mask.cheeks)
            .Int("mask_jaw", p.mask.jaw)
            .Int("mask_forehead", p.mask.forehead);
    }
    if (version >= 10) r.Int("mask_output", p.mask.output);
    if (version >= 11) {
        r.Int("motion_blur", p.motion_blur).Number("motion_blur_shutter_angle", p.motion_blur_shutter_angle);
    }
    if (version >= 12) {
        r.Number("keyframe_stabilizer", p.keyframe_stabilizer)
            .Int("keyframe_interval", p.keyframe_interval)
            .Int("keyframe_offset", p.keyframe_offset);
    }
    if (version >= 13) {
        r.Int("keyframe_placement", p.keyframe_placement)
            .Int("keyframe_region", p.keyframe_region)
            .Number("keyframe_region_expand", p.keyframe_region_expand)
            .Number("keyframe_region_softness", p.keyframe_region_softness);
    }
    if (version == 14) {
        // The version-14 key has no member of its own in the preset, so it goes through a local
        // and is translated: 0 becomes source 0 and 1 becomes source 2. Other values are refused
        // here, because validation would see just the translated member.
        int32_t legacy = 0;
        r.Int("legacy_automatic_mouth", legacy);
        if (r.status().ok()) {
            if (legacy == 0) {
                p.automatic_mouth_source = 0;  // Auto
            } else if (legacy == 1) {
                p.automatic_mouth_source = 2;  // Generated (Legacy)
            } else {
                return Invalid("Preset Legacy Automatic Mouth is out of range");
            }
        }
    }
    if (version >= 15) r.Int("automatic_mouth_source", p.automatic_mouth_source);
    if (version >= 16) r.Int("keyframe_small_faces", p.keyframe_small_faces);
    if (version >= 17) r.Int("frame_edge_fill", p.frame_edge_fill);
    if (version >= 18) {
        r.Number("plate_grain_mix", p.plate_grain_mix)
            .Number("automatic_placement_softness", p.automatic_placement_softness);
    }
    if (!r.status().ok()) return r.status();
    // Runs last, on the complete preset with defaults and translations in place; its status
    // becomes the result.
    return ValidateVelmoraPreset(p);
}

// Expects text that has passed the syntax pass, and lets exceptions escape for ParseStore to turn
// into a status.
Status ParseStoreDocument(std::string_view text, std::vector<VelmoraPreset>& out) {
    // The syntax pass accepted the text; leading whitespace is insignificant, but the JSON reader
    // refuses a document that does not start with its opening brace.
    const std::size_t start = text.find_first_not_of(" \t\n\r");
    const std::string document(start == std::string_view::npos ? std::string_view() : text.substr(start));
    // With the MEMORY flag OpenCV takes the first argument as the document itself; without it the
    // string would be treated as a file name.
    cv::FileStorage storage(document, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
    if (!storage.isOpened()) return Invalid("Preset store is not valid JSON");

    const cv::FileNode root = storage.root();
    Status status = ExactMap(root, RootFields(), "Preset store");
    if (!status.ok()) return status;

    const cv::FileNode schema = root["schema"];
    if (!schema.isString()) return Invalid("Preset store schema must be a string");
    if (static_cast<std::string>(schema) != kStoreSchema) return Invalid("Preset store schema is unsupported");

    const cv::FileNode versionNode = root["version"];
    if (!versionNode.isInt()) return Invalid("Preset store version is unsupported");
    const int version = static_cast<int>(versionNode);
    // Also protects the unchecked array lookup in PresetFields, so it has to come before the first
    // ParsePreset call.
    if (version < 1 || version > kCurrentStoreVersion) return Invalid("Preset store version is unsupported");

    const cv::FileNode list = root["presets"];
    if (!list.isSeq()) return Invalid("Preset store presets must be an array");
    if (list.size() > kMaxStoredPresets) return Invalid("Preset store exceeds the 128-preset limit");

    // Presets gather in a local list that replaces out at the very end, so one bad record leaves
    // the caller's list untouched.
    std::vector<VelmoraPreset> presets;
    presets.reserve(list.size());
    std::set<std::string, std::less<>> names;
    for (cv::FileNodeIterator it = list.begin(); it != list.end(); ++it) {
        VelmoraPreset preset = DefaultVelmoraPreset(std::string());
        status = ParsePreset(*it, version, preset);
        if (!status.ok()) return status;
        if (IsBuiltInVelmoraPresetName(preset.name)) return Invalid("Preset store cannot redefine a built-in preset");
        // The name is copied into the set before the preset is moved into the list; after the move
        // it could no longer be relied on.
        if (!names.insert(preset.name).second) return Invalid("Preset store contains a duplicate preset name");
        presets.push_back(std::move(preset));
    }
    // The order in the file carries no meaning: the result is sorted by name, and as names are
    // unique by now, the outcome is fully determined.
    std::sort(presets.begin(), presets.end(),
              [](const VelmoraPreset& a, const VelmoraPreset& b) { return PresetNameLess(a.name, b.name); });
    out = std::move(presets);
    return Status::Success();
}

// ---------------------------------------------------------------------------------------------
// Writing

void WriteDouble(std::ostringstream& os, double value) { os << std::setprecision(17) << value; }

}  // namespace

// Capitals sort before lower case, so "Zoom" precedes "angle", and a name sorts before a longer
// one that starts with it. Equal names give false, as std::sort requires.
bool PresetNameLess(std::string_view a, std::string_view b) noexcept {
    // char_traits<char> compares as unsigned char, so this is byte order.
    return a.compare(b) < 0;
}

// Row order is the order of the keys in a written preset. Together with name and face, the keys
// must equal the current version's set in PresetFields, otherwise ExactMap refuses what
// SerializeStore wrote.
const std::vector<OperationalField>& OperationalFields() {
    using P = VelmoraPreset;
    using M = FaceRegionMaskSettings;
    // The four helpers each fill one of the four member pointers and leave the others null; the
    // second value marks integer rows. IntField and DoubleField depend on that, choosing between
    // preset and mask by which pointer is set.
    auto i = [](const char* key, int32_t P::*m) { return OperationalField{key, true, m, nullptr, nullptr, nullptr}; };
    auto d = [](const char* key, double P::*m) { return OperationalField{key, false, nullptr, m, nullptr, nullptr}; };
    auto mi = [](const char* key, int32_t M::*m) { return OperationalField{key, true, nullptr, nullptr, m, nullptr}; };
    auto md = [](const char* key, double M::*m) { return OperationalField{key, false, nullptr, nullptr, nullptr, m}; };
    static const std::vector<OperationalField> fields = {
        i("input_encoding", &P::input_encoding),
        i("inference_backend", &P::inference_backend),
        i("gpu_device", &P::gpu_device),
        i("cuda_failure_policy", &P::cuda_failure_policy),
        d("mix", &P::mix),
        i("no_face_behavior", &P::no_face_behavior),
        i("temporal_consistency", &P::temporal_consistency),
        i("uhd_detail_reprojection", &P::uhd_detail_reprojection),
        i("uhd_detail_temporal_denoise", &P::uhd_detail_temporal_denoise),
        d("uhd_detail_reprojection_blend", &P::uhd_detail_reprojection_blend),
        i("decoded_pixel_cache_mb", &P::decoded_pixel_cache_mb),
        i("face_selection", &P::face_selection),
        d("face_detection_crop_left", &P::face_detection_crop_left),
        d("face_detection_crop_right", &P::face_detection_crop_right),
        d("face_detection_crop_top", &P::face_detection_crop_top),
        d("face_detection_crop_bottom", &P::face_detection_crop_bottom),
        i("show_face_detectable_region", &P::show_face_detectable_region),
        i("preview_policy", &P::preview_policy),
        i("manual_preview_tier", &P::manual_preview_tier),
        i("detail_consistency", &P::detail_consistency),
        mi("mask_mode", &M::mode),
        md("mask_expand", &M::expand),
        md("mask_feather", &M::feather),
        mi("mask_eye_left", &M::eyeLeft),
        mi("mask_eye_right", &M::eyeRight),
        mi("mask_brows", &M::brows),
        mi("mask_nose", &M::nose),
        mi("mask_mouth", &M::mouth),
        mi("mask_cheeks", &M::cheeks),
        mi("mask_jaw", &M::jaw),
        mi("mask_forehead", &M::forehead),
        i("generated_feature_detail", &P::generated_feature_detail),
        i("uhd_mouth_pixels", &P::uhd_mouth_pixels),
        i("uhd_eye_pixels", &P::uhd_eye_pixels),
        d("mouth_motion_smoothing", &P::mouth_motion_smoothing),
        d("eye_motion_smoothing", &P::eye_motion_smoothing),
        mi("mask_output", &M::output),
        i("motion_blur", &P::motion_blur),
        d("motion_blur_shutter_angle", &P::motion_blur_shutter_angle),
        d("keyframe_stabilizer", &P::keyframe_stabilizer),
        i("keyframe_interval", &P::keyframe_interval),
        i("keyframe_offset", &P::keyframe_offset),
        i("keyframe_placement", &P::keyframe_placement),
        i("keyframe_region", &P::keyframe_region),
        d("keyframe_region_expand", &P::keyframe_region_expand),
        d("keyframe_region_softness", &P::keyframe_region_softness),
        i("automatic_mouth_source", &P::automatic_mouth_source),
        i("keyframe_small_faces", &P::keyframe_small_faces),
        i("frame_edge_fill", &P::frame_edge_fill),
        d("plate_grain_mix", &P::plate_grain_mix),
        d("automatic_placement_softness", &P::automatic_placement_softness),
    };
    return fields;
}

// Valid for integer rows alone. On a double row both integer pointers are null, and going through
// a null member pointer is undefined. The result refers into the preset, so it lasts no longer
// than the preset does.
int32_t& IntField(VelmoraPreset& preset, const OperationalField& field) noexcept {
    return field.intMember != nullptr ? preset.*field.intMember : preset.mask.*field.maskIntMember;
}
int32_t IntField(const VelmoraPreset& preset, const OperationalField& field) noexcept {
    return field.intMember != nullptr ? preset.*field.intMember : preset.mask.*field.maskIntMember;
}
// The counterpart for rows whose integer flag is false, with the same condition the other way
// round.
double& DoubleField(VelmoraPreset& preset, const OperationalField& field) noexcept {
    return field.doubleMember != nullptr ? preset.*field.doubleMember : preset.mask.*field.maskDoubleMember;
}
double DoubleField(const VelmoraPreset& preset, const OperationalField& field) noexcept {
    return field.doubleMember != nullptr ? preset.*field.doubleMember : preset.mask.*field.maskDoubleMember;
}

// Returns the text with its surrounding quotes, so callers add none. Bytes from 0x20 up, other
// than the quote and the backslash, are copied unchanged, which leaves UTF-8 sequences intact.
std::string EscapeJsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative, fall under the 0x20 test
        // below and index kHex out of range; the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Writes the presets in the order given and checks neither their values, their names nor their
// number; the limits are applied when the text is read back.
std::string SerializeStore(const std::vector<VelmoraPreset>& presets) {
    std::ostringstream os;
    // The global locale could otherwise print 0.5 as 0,5 or group digits as in 1,024, and the text
    // would no longer parse as the same JSON numbers.
    os.imbue(std::locale::classic());
    os << "{\n";
    os << "  \"schema\": " << EscapeJsonString(kStoreSchema) << ",\n";
    os << "  \"version\": " << kCurrentStoreVersion << ",\n";
    os << "  \"presets\": [";
    if (presets.empty()) {
        os << "  ]\n";
    } else {
        os << "\n";
        const auto& fields = OperationalFields();
        for (std::size_t n = 0; n < presets.size(); ++n) {
            const VelmoraPreset& p = presets[n];
            os << "    {\n";
            os << "      \"name\": " << EscapeJsonString(p.name) << ",\n";
            os << "      \"face\": {\n";
            const auto& faceFields = FaceFieldTable();
            for (std::size_t k = 0; k < faceFields.size(); ++k) {
                os << "        \"" << faceFields[k].key << "\": ";
                // Seventeen significant digits are enough for a double to return to exactly the
                // same value, so saving and loading repeatedly does not make settings drift.
                WriteDouble(os, p.face.*inference::kFaceControlMembers[faceFields[k].position]);
                os << (k + 1 < faceFields.size() ? ",\n" : "\n");
            }
            os << "      },\n";
            for (std::size_t k = 0; k < fields.size(); ++k) {
                os << "      \"" << fields[k].key << "\": ";
                if (fields[k].integer) {
                    os << IntField(p, fields[k]);
                } else {
                    WriteDouble(os, DoubleField(p, fields[k]));
                }
                // The comma is left out after the last field because the syntax pass refuses a
                // trailing one. The same pattern closes the face object and the preset list.
                os << (k + 1 < fields.size() ? ",\n" : "\n");
            }
            os << (n + 1 < presets.size() ? "    },\n" : "    }\n");
        }
        os << "  ]\n";
    }
    os << "}\n";
    return os.str();
}

// The cheap checks come first, so oversized text is turned away before it is scanned or copied.
// Whichever step fails, presets keeps its former content.
Status ParseStore(std::string_view text, std::vector<VelmoraPreset>& presets) {
    if (text.empty()) return Invalid("Preset store is empty");
    if (text.size() > kMaxStoreBytes) return Invalid("Preset store exceeds the 1 MiB safety limit");
    if (!StrictJsonSyntaxValidator(text).ValidateDocument()) return Invalid("Preset store is not strict JSON");
    try {
        return ParseStoreDocument(text, presets);
    } catch (const cv::Exception&) {
        return Invalid("Preset store is not valid JSON");
    } catch (const std::exception& e) {
        return Status::Error(StatusCode::Internal, std::string("Preset store parsing failed: ") + e.what());
    }
}

}  // namespace velmora::preset_format
