/*
 * Checks the capability texts twice: as returned by the functions linked into the test program,
 * and as found in the built Velmora.ofx. ParseRecords turns a text into labelled field lists,
 * which are compared with expected tables. For the module, ReadElf takes in the file's bytes and
 * ElfImage walks its section headers, so section content and exported symbols are checked without
 * running it. The last test loads the module and compares the returned address with that of the
 * section. The linked-in texts are the reference for the module's, so both must come from the same
 * build.
 */
#include "plugin/BuildCapabilitiesInternal.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/BuildIdentity.h"
#include "install/ModelIntegrity.h"
#include "plugin/SourceRevisionInternal.h"

namespace {

// The macro comes from the build and names the bundle folder; the rest is the OFX bundle layout
// for 64-bit Linux.
std::string BundleBinary() { return std::string(VELMORA_PLUGIN_BUNDLE) + "/Contents/Linux-x86-64/Velmora.ofx"; }

// The fields are a list rather than a map, so a changed order or a repeated name makes a
// comparison fail.
struct Record {
    std::string schema;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Splits a capability text into records at each schema label, checking the grammar on the way.
std::vector<Record> ParseRecords(const std::string& text) {
    // Both patterns are anchored to the start of the remaining text, so stray characters between
    // fields are not skipped. For example, "x-v1:a=1;b=2;" gives one record "x-v1" with two
    // fields.
    const std::regex schema("^[a-z][a-z0-9-]*-v[0-9]+:");
    // A value may be empty or contain further equals signs: "a=b=c;" gives the name "a" and the
    // value "b=c".
    const std::regex field("^([a-z][a-z0-9_]*)=([^;\n\r]*);");
    std::vector<Record> records;
    std::string rest = text;
    std::smatch match;
    while (!rest.empty()) {
        if (std::regex_search(rest, match, schema)) {
            // The label is stored without its closing colon.
            records.push_back(Record{match.str().substr(0, match.length() - 1), {}});
            rest = match.suffix();
            continue;
        }
        // A field before the first label is an error too. ADD_FAILURE is used because the ASSERT
        // macros cannot return a value; the records read so far go back to the caller.
        if (records.empty() || !std::regex_search(rest, match, field)) {
            ADD_FAILURE() << "not a capability text at: " << rest;
            return records;
        }
        // Copied before rest is assigned, because match points into rest.
        records.back().fields.emplace_back(match[1].str(), match[2].str());
        rest = match.suffix();
    }
    return records;
}

TEST(BuildCapabilityExports, TextsAreTheDocumentedRecords) {
    const std::string identity = velmora::build::kBuildIdentity;
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* text;
        std::vector<Record> expected;
    };
    // Values that differ between builds are taken from the linked-in sources, the others are
    // spelled out. The accelerator text holds two records one after the other, so their order
    // counts as well.
    const std::vector<Case> cases = {
        {"runtime contract",
         VelmoraCompiledRuntimeContract(),
         {{"velmora-compiled-runtime-contract-v1",
           Fields{{"product_version", "1.0.0"},
                  {"plugin_build_identity", identity},
                  {"ofx_display_name", "Velmora"},
                  {"ofx_grouping", "Orrenby"},
                  {"ofx_identifier", "com.orrenby.Velmora"},
                  {"onnxruntime_version", "1.26.0"},
                  {"model_set_sha256", velmora::inference::CompiledModelSetSha256()}}}}},
        {"accelerator",
         VelmoraCompiledMacosAcceleratorCapability(),
         {{"velmora-macos-compiled-acceleration-v1", Fields{{"coreml", "enabled"}, {"mlx_bridge", "enabled"}}},
          {"velmora-macos-production-capability-v1", Fields{{"backend", "coreml-mlx"},
                                                            {"configuration", "release"},
                                                            {"dev_seams", "disabled"},
                                                            {"automatic_rights_prompt", "enabled"}}}}},
        {"build",
         VelmoraCompiledMacosBuildCapability(),
         {{"velmora-macos-build-capability-v2", Fields{{"product_version", "1.0.0"},
                                                       {"plugin_build_identity", identity},
                                                       {"source_revision", velmora::build::SourceRevision()},
                                                       {"configuration", "release"},
                                                       {"coreml", "enabled"},
                                                       {"mlx_bridge", "enabled"},
                                                       {"production_macos_release", "enabled"},
                                                       {"dev_path_overrides", "disabled"},
                                                       {"ofx_host_version_minor", "136"},
                                                       {"ofx_dev_host_version_minor", "none"},
                                                       {"source_path_adapter", "disabled"},
                                                       {"automatic_rights_prompt", "enabled"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text;
        // Must stop the test here, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), ';') << "the text must end with ';' directly before its NUL";
        const std::vector<Record> records = ParseRecords(text);
        // Fatal on a mismatch, because the loop indexes both lists with the same i.
        ASSERT_EQ(records.size(), c.expected.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].schema, c.expected[i].schema);
            EXPECT_EQ(records[i].fields, c.expected[i].fields);
        }
    }
}

TEST(BuildCapabilityExports, BuildValuesHaveTheirForms) {
    EXPECT_TRUE(std::regex_match(std::string(velmora::build::kBuildIdentity), std::regex(R"(1\.0\.0\.136-[a-z]+)")));
    EXPECT_TRUE(std::regex_match(std::string(velmora::build::SourceRevision()), std::regex("[0-9a-f]{40}")));
    // A SHA-256 digest has 256 bits, four to a hex digit, hence 64 digits; upper-case digits fail.
    EXPECT_TRUE(
        std::regex_match(std::string(velmora::inference::CompiledModelSetSha256()), std::regex("[0-9a-f]{64}")));
}

// These are char pointers, so EXPECT_EQ compares addresses and not characters: an equal text at
// another address would fail.
TEST(BuildCapabilityExports, CallsReturnTheSameStaticText) {
    EXPECT_EQ(VelmoraCompiledRuntimeContract(), VelmoraCompiledRuntimeContract());
    EXPECT_EQ(VelmoraCompiledMacosBuildCapability(), VelmoraCompiledMacosBuildCapability());
    EXPECT_EQ(VelmoraCompiledMacosAcceleratorCapability(), VelmoraCompiledMacosAcceleratorCapability());
}

// ---- The built module ---------------------------------------------------------------------------

struct ElfImage {
    // The pointers handed out below point into this string and are valid only while it is neither
    // changed nor destroyed.
    std::string bytes;
    // Needs bytes that ReadElf has accepted; after a failed read there is no header to look at.
    const Elf64_Ehdr* header() const { return reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
    // Steps by the entry size the file states: with a table at offset 1000 and entries of 64
    // bytes, section 2 starts at 1128.
    const Elf64_Shdr* section(size_t i) const {
        return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header()->e_shoff + i * header()->e_shentsize);
    }
    // A section stores its name as an offset into the string table that e_shstrndx selects; the
    // name ends at the NUL there.
    std::string SectionName(const Elf64_Shdr& s) const {
        const Elf64_Shdr* names = section(header()->e_shstrndx);
        return std::string(bytes.data() + names->sh_offset + s.sh_name);
    }
    // Gives the first section of that name, or null if there is none.
    const Elf64_Shdr* Find(const std::string& name) const {
        for (size_t i = 0; i < header()->e_shnum; ++i) {
            if (SectionName(*section(i)) == name) return section(i);
        }
        return nullptr;
    }
};

// A file that cannot be opened reads as empty and fails like any other non-ELF file. Callers must
// check for empty bytes before they use the image.
ElfImage ReadElf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    ElfImage image{out.str()};
    // The size is tested first, so that memcmp does not read past the end of a short file.
    if (image.bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.bytes.data(), ELFMAG, SELFMAG) != 0) {
        ADD_FAILURE() << path << " is not an ELF file";
        image.bytes.clear();
    }
    return image;
}

TEST(BuildCapabilityExports, CapabilitySectionHoldsExactlyTheBuildText) {
    const ElfImage image = ReadElf(BundleBinary());
    ASSERT_FALSE(image.bytes.empty());
    const Elf64_Shdr* section = image.Find(velmora::build::kBuildCapabilitySection);
    ASSERT_NE(section, nullptr) << "no __vlcaps section in " << BundleBinary();
    // Built with an explicit length, so NUL characters in the section are kept and compared.
    const std::string content(image.bytes.data() + section->sh_offset, section->sh_size);
    // The conversion from a C string drops the terminator, so it is added again; padding or a
    // second text in the section would fail.
    const std::string expected = std::string(VelmoraCompiledMacosBuildCapability()) + '\0';
    EXPECT_EQ(content, expected);
    EXPECT_EQ(section->sh_flags & SHF_WRITE, 0u) << "the section must be read-only";
}

TEST(BuildCapabilityExports, ModuleExportsOnlyTheEntryPointsAndCapabilityFunctions) {
    const ElfImage image = ReadElf(BundleBinary());
    ASSERT_FALSE(image.bytes.empty());
    // The dynamic symbol table is the one the loader uses, so it shows what other modules can bind
    // to.
    const Elf64_Shdr* dynsym = image.Find(".dynsym");
    const Elf64_Shdr* dynstr = image.Find(".dynstr");
    ASSERT_NE(dynsym, nullptr);
    ASSERT_NE(dynstr, nullptr);
    std::set<std::string> exported;
    const size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
        const auto* symbol = reinterpret_cast<const Elf64_Sym*>(image.bytes.data() + dynsym->sh_offset) + i;
        const unsigned binding = ELF64_ST_BIND(symbol->st_info);
        // Undefined entries are imports and local ones cannot be bound from outside. Weak
        // definitions count, as they are visible to other modules like global ones.
        if (symbol->st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
        exported.insert(std::string(image.bytes.data() + dynstr->sh_offset + symbol->st_name));
    }
    // Comparing whole sets catches a missing export as well as an additional one.
    EXPECT_EQ(exported, (std::set<std::string>{
                            "OfxGetNumberOfPlugins", "OfxGetPlugin", "VelmoraCompiledRuntimeContract",
                            "VelmoraCompiledMacosAcceleratorCapability", "VelmoraCompiledMacosBuildCapability"}));
}

TEST(BuildCapabilityExports, LoadedModuleReturnsTheStartOfItsSection) {
    const ElfImage image = ReadElf(BundleBinary());
    ASSERT_FALSE(image.bytes.empty());
    const Elf64_Shdr* section = image.Find(velmora::build::kBuildCapabilitySection);
    ASSERT_NE(section, nullptr);

    // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL keeps
    // the module's symbols out of later lookups by others.
    void* module = dlopen(BundleBinary().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using Function = const char* (*)();
    // Looked up through the module's handle, so this is the module's function and not the one of
    // the same name in the test program.
    auto build = reinterpret_cast<Function>(dlsym(module, "VelmoraCompiledMacosBuildCapability"));
    auto contract = reinterpret_cast<Function>(dlsym(module, "VelmoraCompiledRuntimeContract"));
    ASSERT_NE(build, nullptr);
    ASSERT_NE(contract, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(module, RTLD_DI_LINKMAP, &map), 0);
    const char* text = build();
    // l_addr is the offset between addresses in the file and in memory: a section at 0x2000 in a
    // module loaded with offset 0x7f0000000000 is at 0x7f0000002000.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(text), map->l_addr + section->sh_addr);
    // Compares characters, because the module and the test program each have their own copy of the
    // text.
    EXPECT_STREQ(text, VelmoraCompiledMacosBuildCapability());
    EXPECT_STREQ(contract(), VelmoraCompiledRuntimeContract());
    // Last, since the returned texts lie in the module and may be unmapped with it.
    dlclose(module);
}

}  // namespace
