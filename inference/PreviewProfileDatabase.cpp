/*
 * Turns the preview profile database into a compact JSON document and back. Writing first checks
 * the whole database against the limits the reader applies, then streams it as version 3. Reading
 * goes in two stages: a small bounded parser builds a tree of values, then strict field checks
 * turn that tree into records, accepting versions 1 to 3 and filling in what older ones lack. Both
 * directions are all or nothing: the writer gives an empty string on refusal, and the reader
 * replaces the caller's database only after the last check has passed.
 */
#include "inference/PreviewProfileDatabaseInternal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::inference {

namespace {

constexpr const char* kSchema = "velmora-adaptive-preview-profile";
// Bounds the recursion, and so the stack, on hostile nesting. The root has depth 0 and the deepest
// value of a valid document, a number inside a sample, has depth 5.
constexpr int kMaxDepth = 8;
// Counts containers and scalars but not object keys. A version 3 document needs 5 values, plus 33
// for each profile and 3 for each sample, so raising the profile or sample bounds means checking
// that a full database still fits here, because the writer does not count values.
constexpr size_t kMaxValues = 8192;
constexpr size_t kMaxStringBytes = 320;

// -1.0 is the one value accepted outside 0 to 1; NaN and infinities are refused. Writer and reader
// share this test and the next, so they agree on what a sample may hold.
bool IsValidHeadroom(double value) { return value == -1.0 || (std::isfinite(value) && value >= 0.0 && value <= 1.0); }
bool IsValidLatency(double value) { return std::isfinite(value) && value >= 0.0; }

// ---- Writing ---------------------------------------------------------------------------------

void WriteJsonString(std::ostream& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out << '"';
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative. Without the cast they would
        // compare below 0x20 and be escaped, instead of passing through unchanged as parts of
        // UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\b': out << "\\b"; break;
            case '\t': out << "\\t"; break;
            case '\n': out << "\\n"; break;
            case '\f': out << "\\f"; break;
            case '\r': out << "\\r"; break;
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            default:
                if (byte < 0x20) {
                    out << "\\u00" << kHex[byte >> 4] << kHex[byte & 0x0F];
                } else {
                    out << c;
                }
        }
    }
    out << '"';
}

// Applies the reader's rules before anything is written, so that a database breaking them is
// refused now and not at the next load. A rule changed here must change in ParseProfile or
// ParsePreviewProfileDatabase too.
bool IsWritable(const PreviewProfileDatabase& database) {
    if (database.profiles.size() > kMaxPreviewProfiles) return false;
    if (database.next_use_sequence < 1 || database.next_use_sequence > kMaxExactJsonInteger) return false;
    for (size_t i = 0; i < database.profiles.size(); ++i) {
        const PreviewProfileRecord& record = database.profiles[i];
        if (!ValidatePreviewProfileIdentity(record.identity)) return false;
        if (record.samples.size() > kMaxPreviewSamples) return false;
        // Each use number must lie below the next one to be handed out: with next_use_sequence 5,
        // a record may hold 1 to 4.
        if (record.use_sequence < 1 || record.use_sequence > kMaxExactJsonInteger ||
            record.use_sequence >= database.next_use_sequence) {
            return false;
        }
        // The reader holds every number in a double, which cannot represent all large 64-bit
        // integers, so counters above the exact range are refused before they could come back
        // rounded.
        for (uint64_t counter :
             {record.cache_hits, record.cold_starts, record.incomplete, record.memory_pressure, record.out_of_memory}) {
            if (counter > kMaxExactJsonInteger) return false;
        }
        // The accepted count may run ahead of the stored samples but not fall behind them: 2
        // accepted with 3 stored is refused.
        if (record.accepted_sample_count < record.samples.size() ||
            record.accepted_sample_count > kMaxExactJsonInteger) {
            return false;
        }
        if (record.promotion_not_before_accepted_sample_count > kMaxExactJsonInteger) return false;
        // Comparing each record with all earlier ones is quadratic, but the profile bound checked
        // above limits the work.
        for (size_t j = 0; j < i; ++j) {
            if (database.profiles[j].identity == record.identity) return false;
        }
        for (const ComparablePreviewSample& sample : record.samples) {
            if (!IsValidLatency(sample.neural_latency_ms) || !IsValidHeadroom(sample.headroom)) return false;
        }
    }
    return true;
}

// A new identity field has to be added here and to the key list and typed reads in ParseProfile.
// It also needs a new version number, since the reader rejects unknown and missing keys alike.
void WriteIdentity(std::ostream& out, const PreviewProfileIdentity& id) {
    // The table points at the strings inside `id` and copies none of them. It is split in two
    // because the integer device_id goes between the strings; the reader itself accepts the keys
    // in any order.
    const std::pair<const char*, const std::string*> before_device[] = {
        {"policy_version", &id.policy_version},
        {"plugin_build_identity", &id.plugin_build_identity},
        {"platform", &id.platform},
        {"cpu_identity", &id.cpu_identity},
        {"system_memory_class", &id.system_memory_class},
        {"operating_context_identity", &id.operating_context_identity},
        {"provider", &id.provider},
        {"provider_artifact_sha256", &id.provider_artifact_sha256},
        {"provider_configuration_sha256", &id.provider_configuration_sha256},
    };
    const std::pair<const char*, const std::string*> after_device[] = {
        {"device_identity", &id.device_identity},
        {"driver_identity", &id.driver_identity},
        {"device_memory_class", &id.device_memory_class},
        {"runtime_identity", &id.runtime_identity},
        {"model_identity", &id.model_identity},
        {"decoder_descriptor", &id.decoder_descriptor},
        {"precision", &id.precision},
        {"input_dimensions", &id.input_dimensions},
        {"preprocessing_identity", &id.preprocessing_identity},
    };
    out << '{';
    bool first = true;
    for (const auto& [key, value] : before_device) {
        if (!first) out << ',';
        first = false;
        out << '"' << key << "\":";
        WriteJsonString(out, *value);
    }
    out << ",\"device_id\":" << id.device_id;
    for (const auto& [key, value] : after_device) {
        out << ",\"" << key << "\":";
        WriteJsonString(out, *value);
    }
    // The tier is stored as its number, so the numeric values of PreviewTier are part of the file
    // format and renumbering them would change the meaning of stored profiles.
    out << ",\"tier\":" << static_cast<int32_t>(id.tier) << '}';
}

// ---- Reading ---------------------------------------------------------------------------------

struct JsonValue {
    // `kind` says which one of the fields below carries the value; the others keep their defaults.
    // A reader must therefore check the kind first, or a string would pass for the number 0.0.
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    // std::vector may be declared with the still incomplete JsonValue, which lets each value own
    // its children directly and frees the whole tree with the root.
    std::vector<JsonValue> elements;
    std::vector<std::pair<std::string, JsonValue>> members;
};

// A recursive-descent parser with a single cursor, `position_`, that moves only forward. The first
// error ends the parse: each level returns false, and the value built so far is incomplete and
// must be dropped. It only views the text, which has to outlive it, and `error` may be null.
class BoundedJsonParser {
public:
    BoundedJsonParser(std::string_view text, std::string* error) : text_(text), error_(error) {}

    // Skips whitespace before the value but not after it, so each caller skips again before it
    // looks for a comma, a bracket or the end. Depth 8 still passes and depth 9 fails.
    bool ParseValue(JsonValue& value, int depth) {
        if (depth > kMaxDepth) return Fail("JSON nesting is too deep");
        if (++values_ > kMaxValues) return Fail("JSON has too many values");
        SkipWhitespace();
        if (AtEnd()) return Fail("unexpected end of JSON");
        const char c = text_[position_];
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            return ParseString(value.string);
        }
        if (c == '[') return ParseArray(value, depth);
        if (c == '{') return ParseObject(value, depth);
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(value);
        // Only the prefix is compared: "truex" yields true and leaves the cursor on the x, which
        // the caller then rejects as a missing comma or trailing data.
        if (Consume("true")) {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = true;
            return true;
        }
        if (Consume("false")) {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = false;
            return true;
        }
        if (Consume("null")) {
            value.kind = JsonValue::Kind::Null;
            return true;
        }
        return Fail("unsupported JSON token");
    }

    // Serves values and object keys alike. The whitespace skip matters for keys, which ParseObject
    // reads straight after a brace or comma. `out` receives the decoded text without quotes.
    bool ParseString(std::string& out) {
        SkipWhitespace();
        if (AtEnd() || text_[position_] != '"') return Fail("expected a JSON string");
        ++position_;
        out.clear();
        for (;;) {
            if (AtEnd()) return Fail("unterminated JSON string");
            const char c = text_[position_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return Fail("unescaped JSON control character");
            if (c == '\\') {
                if (AtEnd()) return Fail("truncated JSON escape");
                switch (text_[position_++]) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    default: return Fail("unsupported JSON escape");
                }
            } else {
                out.push_back(c);
            }
            // Checked after each added byte, so memory stays bounded even when the closing quote
            // never comes. The limit applies to decoded bytes: an escape such as \n counts as one,
            // and byte 321 fails.
            if (out.size() > kMaxStringBytes) return Fail("JSON string is too long");
        }
    }

    void SkipWhitespace() {
        while (!AtEnd()) {
            const char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++position_;
        }
    }

    bool AtEnd() const { return position_ >= text_.size(); }

private:
    // substr throws when the start lies beyond the end, so the cursor must not exceed the text
    // size; a remainder shorter than the word simply compares unequal.
    bool Consume(std::string_view word) {
        if (text_.substr(position_, word.size()) != word) return false;
        position_ += word.size();
        return true;
    }

    bool Fail(const char* message) {
        if (error_ != nullptr) *error_ = message;
        return false;
    }

    // Entered with the cursor on the opening bracket. The empty array is handled apart because the
    // loop demands a value after each comma, which also makes a trailing comma, as in [1,], an
    // error.
    bool ParseArray(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::Array;
        ++position_;
        SkipWhitespace();
        if (!AtEnd() && text_[position_] == ']') {
            ++position_;
            return true;
        }
        for (;;) {
            // The element is appended first and filled in place. The reference from back() stays
            // valid because the nested call grows only the element's own vectors, not this one.
            value.elements.emplace_back();
            if (!ParseValue(value.elements.back(), depth + 1)) return false;
            SkipWhitespace();
            if (!AtEnd() && text_[position_] == ']') {
                ++position_;
                return true;
            }
            if (AtEnd() || text_[position_] != ',') return Fail("JSON array is missing a comma");
            ++position_;
        }
    }

    bool ParseObject(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::Object;
        ++position_;
        SkipWhitespace();
        if (!AtEnd() && text_[position_] == '}') {
            ++position_;
            return true;
        }
        // Repeated keys are refused at every level, so Member's first match is also the only one.
        std::unordered_set<std::string> keys;
        for (;;) {
            std::string key;
            if (!ParseString(key)) return false;
            if (!keys.insert(key).second) return Fail("duplicate JSON object key");
            SkipWhitespace();
            if (AtEnd() || text_[position_] != ':') return Fail("JSON object is missing a colon");
            ++position_;
            // The set took its own copy of the key above, so moving the string out here leaves the
            // duplicate check intact.
            value.members.emplace_back(std::move(key), JsonValue{});
            if (!ParseValue(value.members.back().second, depth + 1)) return false;
            SkipWhitespace();
            if (!AtEnd() && text_[position_] == '}') {
                ++position_;
                return true;
            }
            if (AtEnd() || text_[position_] != ',') return Fail("JSON object is missing a comma");
            ++position_;
        }
    }

    bool IsDigitAt(size_t position) const {
        return position < text_.size() && text_[position] >= '0' && text_[position] <= '9';
    }

    // Walks the strict JSON grammar first and converts afterwards, because from_chars alone is
    // more lenient and takes, for instance, leading zeros. For -1.5e+3 the cursor passes sign,
    // digits, fraction and exponent, and all seven characters are converted to -1500.
    bool ParseNumber(JsonValue& value) {
        const size_t start = position_;
        if (text_[position_] == '-') {
            ++position_;
            if (AtEnd()) return Fail("truncated JSON number");
            if (!IsDigitAt(position_)) return Fail("invalid JSON number");
        }
        // A leading zero ends the integer part: for 012 only the 0 is taken, and the caller then
        // stumbles over the 1 where it expects a comma or an end.
        if (text_[position_] == '0') {
            ++position_;
        } else {
            while (IsDigitAt(position_)) ++position_;
        }
        if (!AtEnd() && text_[position_] == '.') {
            ++position_;
            if (!IsDigitAt(position_)) return Fail("invalid JSON number fraction");
            while (IsDigitAt(position_)) ++position_;
        }
        if (!AtEnd() && (text_[position_] == 'e' || text_[position_] == 'E')) {
            ++position_;
            if (!AtEnd() && (text_[position_] == '+' || text_[position_] == '-')) ++position_;
            if (!IsDigitAt(position_)) return Fail("invalid JSON number exponent");
            while (IsDigitAt(position_)) ++position_;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + position_;
        double number = 0.0;
        // from_chars ignores the locale, so the decimal point is a dot everywhere. A value such as
        // 1e999 reports an out-of-range status, and comparing `end` with `last` ensures that the
        // whole checked text was used.
        const auto [end, status] = std::from_chars(first, last, number);
        if (status != std::errc() || end != last || !std::isfinite(number)) return Fail("JSON number is out of range");
        value.kind = JsonValue::Kind::Number;
        value.number = number;
        return true;
    }

    std::string_view text_;
    size_t position_ = 0;
    size_t values_ = 0;
    std::string* error_;
};

// The result points into `object` and is valid only while that tree lives unchanged; null means
// the key is absent.
const JsonValue* Member(const JsonValue& object, std::string_view key) {
    for (const auto& [name, value] : object.members) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Equal counts plus the presence of every listed key rule out extra keys, provided the list has no
// repeats. After a true result Member cannot return null for a listed key, and the callers
// dereference it on that ground.
bool HasExactlyKeys(const JsonValue& value, std::initializer_list<std::string_view> keys) {
    if (value.kind != JsonValue::Kind::Object || value.members.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (Member(value, key) == nullptr) return false;
    }
    return true;
}

bool ReadString(const JsonValue& object, std::string_view key, std::string& out) {
    const JsonValue* value = Member(object, key);
    if (value == nullptr || value->kind != JsonValue::Kind::String) return false;
    out = value->string;
    return true;
}

// Judges the value, not the spelling: 3, 3.0 and 3e0 all pass as 3, while 3.5 fails. The range
// test must come before the callers' casts, since converting an out-of-range double to an integer
// is undefined.
bool IsWholeNumberIn(const JsonValue* value, double low, double high) {
    return value != nullptr && value->kind == JsonValue::Kind::Number && std::isfinite(value->number) &&
           std::floor(value->number) == value->number && value->number >= low && value->number <= high;
}

bool ReadInt(const JsonValue& object, std::string_view key, int32_t& out) {
    const JsonValue* value = Member(object, key);
    if (!IsWholeNumberIn(value, -2147483648.0, 2147483647.0)) return false;
    out = static_cast<int32_t>(value->number);
    return true;
}

// The upper bound is the one IsWritable applies to counters, so whatever is read here can be
// written again without rounding.
bool ReadUint64(const JsonValue& object, std::string_view key, uint64_t& out) {
    const JsonValue* value = Member(object, key);
    if (!IsWholeNumberIn(value, 0.0, static_cast<double>(kMaxExactJsonInteger))) return false;
    out = static_cast<uint64_t>(value->number);
    return true;
}

// Always returns false, so a check can store its reason and fail in one statement.
bool Refuse(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
}

// Appends to `record.samples`, so it needs a fresh record, and on failure leaves it partly filled
// for the caller to discard. Version 1 has no sample counts, version 2 added them, and version 3
// added the operating context; each version must have exactly its own set of keys.
bool ParseProfile(const JsonValue& value, int version, PreviewProfileRecord& record, std::string* error) {
    const bool counted = version >= 2;
    const bool ok_keys =
        counted ? HasExactlyKeys(value, {"identity", "samples", "excluded", "events", "accepted_sample_count",
                                         "promotion_not_before_accepted_sample_count", "use_sequence"})
                : HasExactlyKeys(value, {"identity", "samples", "excluded", "events", "use_sequence"});
    if (!ok_keys) return Refuse(error, "profile has an unknown or missing field");

    const JsonValue& identity = *Member(value, "identity");
    const bool has_context = version >= 3;
    const bool identity_keys =
        has_context ? HasExactlyKeys(identity, {"policy_version",
                                                "plugin_build_identity",
                                                "platform",
                                                "cpu_identity",
                                                "system_memory_class",
                                                "operating_context_identity",
                                                "provider",
                                                "provider_artifact_sha256",
                                                "provider_configuration_sha256",
                                                "device_id",
                                                "device_identity",
                                                "driver_identity",
                                                "device_memory_class",
                                                "runtime_identity",
                                                "model_identity",
                                                "decoder_descriptor",
                                                "precision",
                                                "input_dimensions",
                                                "preprocessing_identity",
                                                "tier"})
                    : HasExactlyKeys(
                          identity, {"policy_version", "plugin_build_identity", "platform", "cpu_identity",
                                     "system_memory_class", "provider", "provider_artifact_sha256",
                                     "provider_configuration_sha256", "device_id", "device_identity", "driver_identity",
                                     "device_memory_class", "runtime_identity", "model_identity", "decoder_descriptor",
                                     "precision", "input_dimensions", "preprocessing_identity", "tier"});
    if (!identity_keys) return Refuse(error, "profile identity has an unknown or missing field");

    PreviewProfileIdentity& id = record.identity;
    int32_t tier = 0;
    // The chain stops at the first field of the wrong type. The operating context is read only for
    // version 3; older identities skip that link.
    bool typed =
        ReadString(identity, "policy_version", id.policy_version) &&
        ReadString(identity, "plugin_build_identity", id.plugin_build_identity) &&
        ReadString(identity, "platform", id.platform) && ReadString(identity, "cpu_identity", id.cpu_identity) &&
        ReadString(identity, "system_memory_class", id.system_memory_class) &&
        (!has_context || ReadString(identity, "operating_context_identity", id.operating_context_identity)) &&
        ReadString(identity, "provider", id.provider) &&
        ReadString(identity, "provider_artifact_sha256", id.provider_artifact_sha256) &&
        ReadString(identity, "provider_configuration_sha256", id.provider_configuration_sha256) &&
        ReadInt(identity, "device_id", id.device_id) && ReadString(identity, "device_identity", id.device_identity) &&
        ReadString(identity, "driver_identity", id.driver_identity) &&
        ReadString(identity, "device_memory_class", id.device_memory_class) &&
        ReadString(identity, "runtime_identity", id.runtime_identity) &&
        ReadString(identity, "model_identity", id.model_identity) &&
        ReadString(identity, "decoder_descriptor", id.decoder_descriptor) &&
        ReadString(identity, "precision", id.precision) &&
        ReadString(identity, "input_dimensions", id.input_dimensions) &&
        ReadString(identity, "preprocessing_identity", id.preprocessing_identity) && ReadInt(identity, "tier", tier);
    if (!typed) return Refuse(error, "profile identity field has the wrong JSON type");
    id.tier = static_cast<PreviewTier>(tier);
    // Must run before the validation below and before the caller's duplicate search, both of which
    // take the complete identity. All profiles from versions 1 and 2 share this value and keep it
    // when saved as version 3.
    if (!has_context) id.operating_context_identity = "operating-unknown";
    std::string reason;
    if (!ValidatePreviewProfileIdentity(id, &reason)) return Refuse(error, reason);

    const JsonValue& samples = *Member(value, "samples");
    if (samples.kind != JsonValue::Kind::Array || samples.elements.size() > kMaxPreviewSamples) {
        return Refuse(error, "profile samples are missing or exceed the rolling bound");
    }
    for (const JsonValue& element : samples.elements) {
        if (!HasExactlyKeys(element, {"neural_latency_ms", "headroom"})) {
            return Refuse(error, "profile sample has an unknown or missing field");
        }
        const JsonValue* latency = Member(element, "neural_latency_ms");
        const JsonValue* headroom = Member(element, "headroom");
        // The kinds are tested before the numbers because a non-number still holds 0.0, which
        // would pass both range checks.
        if (latency->kind != JsonValue::Kind::Number || headroom->kind != JsonValue::Kind::Number ||
            !IsValidLatency(latency->number) || !IsValidHeadroom(headroom->number)) {
            return Refuse(error, "profile sample is invalid");
        }
        record.samples.push_back(ComparablePreviewSample{latency->number, headroom->number});
    }

    if (counted) {
        if (!ReadUint64(value, "accepted_sample_count", record.accepted_sample_count) ||
            record.accepted_sample_count < record.samples.size() ||
            !ReadUint64(value, "promotion_not_before_accepted_sample_count",
                        record.promotion_not_before_accepted_sample_count)) {
            return Refuse(error, "profile accepted sample count is invalid");
        }
    } else {
        // Version 1 stored no total, so the stored samples are taken as the whole history: 3
        // samples give a count of 3, the smallest that satisfies the rule for counted versions.
        record.accepted_sample_count = record.samples.size();
        record.promotion_not_before_accepted_sample_count = 0;
    }

    const JsonValue& excluded = *Member(value, "excluded");
    if (!HasExactlyKeys(excluded, {"cache_hits", "cold_starts", "incomplete"}) ||
        !ReadUint64(excluded, "cache_hits", record.cache_hits) ||
        !ReadUint64(excluded, "cold_starts", record.cold_starts) ||
        !ReadUint64(excluded, "incomplete", record.incomplete)) {
        return Refuse(error, "profile exclusion counters are invalid");
    }
    const JsonValue& events = *Member(value, "events");
    if (!HasExactlyKeys(events, {"memory_pressure", "out_of_memory"}) ||
        !ReadUint64(events, "memory_pressure", record.memory_pressure) ||
        !ReadUint64(events, "out_of_memory", record.out_of_memory)) {
        return Refuse(error, "profile event counters are invalid");
    }
    if (!ReadUint64(value, "use_sequence", record.use_sequence))
        return Refuse(error, "profile use sequence is invalid");
    return true;
}

}  // namespace

// An empty string means refusal, either for a database that breaks a rule or for a text over the
// size limit; a written document is never empty, so callers can tell the two apart.
std::string SerializePreviewProfileDatabase(const PreviewProfileDatabase& database) {
    if (!IsWritable(database)) return {};
    std::ostringstream out;
    // With the global locale, numbers could gain grouping marks or a decimal comma, and the text
    // would no longer be valid JSON.
    out.imbue(std::locale::classic());
    // Seventeen significant digits bring every double back bit for bit; 0.1 is written as
    // 0.10000000000000001.
    out << std::setprecision(17);
    out << "{\"schema\":\"" << kSchema << "\",\"version\":3,\"next_use_sequence\":" << database.next_use_sequence
        << ",\"profiles\":[";
    bool first_profile = true;
    for (const PreviewProfileRecord& record : database.profiles) {
        if (!first_profile) out << ',';
        first_profile = false;
        out << "{\"identity\":";
        WriteIdentity(out, record.identity);
        out << ",\"samples\":[";
        bool first_sample = true;
        for (const ComparablePreviewSample& sample : record.samples) {
            if (!first_sample) out << ',';
            first_sample = false;
            out << "{\"neural_latency_ms\":" << sample.neural_latency_ms << ",\"headroom\":" << sample.headroom << '}';
        }
        out << "],\"excluded\":{\"cache_hits\":" << record.cache_hits << ",\"cold_starts\":" << record.cold_starts
            << ",\"incomplete\":" << record.incomplete << "},\"events\":{\"memory_pressure\":" << record.memory_pressure
            << ",\"out_of_memory\":" << record.out_of_memory
            << "},\"accepted_sample_count\":" << record.accepted_sample_count
            << ",\"promotion_not_before_accepted_sample_count\":" << record.promotion_not_before_accepted_sample_count
            << ",\"use_sequence\":" << record.use_sequence << '}';
    }
    out << "]}";
    std::string text = out.str();
    // The reader refuses longer documents, so one is not handed out. The size is known only once
    // the text is complete.
    if (text.size() > kPreviewProfileDocumentByteLimit) return {};
    return text;
}

// `out` keeps its old content on every failure. `error` may be null; otherwise it is cleared first
// and receives the reason for a refusal.
bool ParsePreviewProfileDatabase(std::string_view text, PreviewProfileDatabase& out, std::string* error) {
    if (error != nullptr) error->clear();
    try {
        if (text.empty() || text.size() > kPreviewProfileDocumentByteLimit) {
            return Refuse(error, "adaptive preview profile JSON is empty or too large");
        }
        BoundedJsonParser parser(text, error);
        JsonValue root;
        parser.SkipWhitespace();
        // The parser has already stored its own message, so nothing is added here.
        if (!parser.ParseValue(root, 0)) return false;
        parser.SkipWhitespace();
        // ParseValue stops after one complete value, so without this test a document followed by
        // other text would be accepted.
        if (!parser.AtEnd()) return Refuse(error, "trailing JSON data");
        if (!HasExactlyKeys(root, {"schema", "version", "next_use_sequence", "profiles"})) {
            return Refuse(error, "adaptive preview profile has an unknown or missing field");
        }
        std::string schema;
        int32_t version = 0;
        PreviewProfileDatabase database;
        // The order matters: `version` is compared only after ReadInt has filled it, and the
        // profiles below depend on it to choose their key sets.
        if (!ReadString(root, "schema", schema) || schema != kSchema || !ReadInt(root, "version", version) ||
            version < 1 || version > 3 || !ReadUint64(root, "next_use_sequence", database.next_use_sequence) ||
            database.next_use_sequence < 1) {
            return Refuse(error, "adaptive preview profile schema or version is invalid");
        }
        const JsonValue& profiles = *Member(root, "profiles");
        if (profiles.kind != JsonValue::Kind::Array || profiles.elements.size() > kMaxPreviewProfiles) {
            return Refuse(error, "adaptive preview profile count exceeds its bound");
        }
        uint64_t largest_use = 0;
        for (const JsonValue& element : profiles.elements) {
            PreviewProfileRecord record;
            if (!ParseProfile(element, version, record, error)) return false;
            // ReadUint64 accepts 0, but use numbers start at 1, as in IsWritable.
            if (record.use_sequence == 0)
                return Refuse(error, "adaptive preview profile use sequence must be positive");
            // Searches only the profiles accepted so far, which is enough because each one is
            // checked before it is added.
            if (FindPreviewProfile(database, record.identity) != nullptr) {
                return Refuse(error, "adaptive preview profile contains a duplicate identity");
            }
            largest_use = std::max(largest_use, record.use_sequence);
            database.profiles.push_back(std::move(record));
        }
        // The same rule as in IsWritable, tested once against the maximum: if the largest use
        // number is 7, the next one must be at least 8.
        if (!database.profiles.empty() && largest_use >= database.next_use_sequence) {
            return Refuse(error, "adaptive preview next-use sequence must exceed all profiles");
        }
        out = std::move(database);
        return true;
    } catch (const std::bad_alloc&) {
        // Unwinding has already freed the value tree and the partial database, and `out` has not
        // been touched.
        return Refuse(error, "adaptive preview profile could not be read into memory");
    }
}

}  // namespace velmora::inference
