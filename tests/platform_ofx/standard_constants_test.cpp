#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// name -> value as the standard writes it: a C string literal with its quotes, or a number.
std::map<std::string, std::string> StandardConstants() {
    std::map<std::string, std::string> constants;
    std::ifstream in(VELMORA_OFX_STANDARD_CONSTANTS);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("name\t", 0) == 0) continue;
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            ADD_FAILURE() << "malformed line in the standard's list: " << line;
            continue;
        }
        constants[line.substr(0, first)] = line.substr(first + 1, second - first - 1);
    }
    return constants;
}

struct Declaration {
    std::string file;
    std::string name;
    std::string value;  // normalised like the standard's list
};

// The value of a #define as the standard's list writes it: string literals as they are, integer
// forms such as 5, (5) or ((int)5) as the bare number; nothing for anything else.
std::optional<std::string> NormalisedValue(const std::string& text) {
    static const std::regex literal(R"re(^("[^"\\]*")\s*(//.*)?$)re");
    static const std::regex number(R"re(^\(*(?:\(int\))?\s*(-?[0-9]+)\)*\s*(//.*)?$)re");
    std::smatch match;
    if (std::regex_match(text, match, literal)) return match[1].str();
    if (std::regex_match(text, match, number)) return match[1].str();
    return std::nullopt;
}

std::vector<Declaration> OfxDeclarations() {
    static const std::regex define(R"re(^\s*#\s*define\s+(kOfx\w+)\s+(.*?)\s*$)re");
    std::vector<Declaration> declarations;
    for (const fs::directory_entry& entry : fs::directory_iterator(VELMORA_OFX_DECLARATION_DIR)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".h" && extension != ".cpp") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_match(line, match, define)) continue;
            const std::optional<std::string> value = NormalisedValue(match[2].str());
            if (!value) {
                ADD_FAILURE() << entry.path().filename() << ": " << match[1]
                              << " has a value this check cannot read: " << match[2];
                continue;
            }
            declarations.push_back({entry.path().filename().string(), match[1].str(), *value});
        }
    }
    return declarations;
}

// Declarations of our own under the standard's prefix: names the standard spells out only in its
// prose (the per-clip prefixes of the action arguments) or that other hosts add.
struct OwnDeclaration {
    const char* name;
    const char* value;
};
const std::vector<OwnDeclaration> kOwnDeclarations = {
    {"kOfxImageClipPropFrameRangePrefix", "\"OfxImageClipPropFrameRange_\""},
    {"kOfxImageClipPropRoIPrefix", "\"OfxImageClipPropRoI_\""},
    {"kOfxImageClipPropComponentsPrefix", "\"OfxImageClipPropComponents_\""},
    {"kOfxImageClipPropDepthPrefix", "\"OfxImageClipPropDepth_\""},
    {"kOfxImageClipPropPARPrefix", "\"OfxImageClipPropPAR_\""},
    {"kOfxColourspaceSource", "\"OfxColourspace_Source\""},
    {"kOfxImageEffectPropResolvePage", "\"OfxImageEffectPropResolvePage\""},
};

TEST(StandardConstants, EveryDeclarationCarriesTheStandardsValue) {
    const std::map<std::string, std::string> standard = StandardConstants();
    ASSERT_GT(standard.size(), 500u) << "the standard's list was not read";
    std::map<std::string, std::string> own;
    for (const OwnDeclaration& item : kOwnDeclarations) own[item.name] = item.value;

    const std::vector<Declaration> declarations = OfxDeclarations();
    std::set<std::string> seen;
    for (const Declaration& declaration : declarations) {
        seen.insert(declaration.name);
        const auto found = standard.find(declaration.name);
        if (found != standard.end()) {
            EXPECT_EQ(declaration.value, found->second) << declaration.file << ": " << declaration.name;
        } else if (own.count(declaration.name) != 0) {
            EXPECT_EQ(declaration.value, own[declaration.name]) << declaration.file << ": " << declaration.name;
        } else {
            ADD_FAILURE() << declaration.file << ": " << declaration.name << " is not a name of the standard";
        }
    }
    for (const OwnDeclaration& item : kOwnDeclarations) {
        EXPECT_EQ(standard.count(item.name), 0u) << item.name << " is the standard's: check it against the list";
        EXPECT_EQ(seen.count(item.name), 1u) << item.name << " is no longer declared";
    }
    // The ones a host and a plug-in disagreed on before, so the scan cannot miss them silently.
    for (const char* name :
         {"kOfxImageEffectPropSupportsMultipleClipDepths", "kOfxImageUnPreMultiplied", "kOfxImageFieldNone",
          "kOfxImageEffectPropProjectPixelAspectRatio", "kOfxHostNativeOriginBottomLeft", "kOfxStatErrImageFormat"}) {
        EXPECT_EQ(seen.count(name), 1u) << name;
    }
}

}  // namespace
