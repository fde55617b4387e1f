/*
 * Builds three constant texts from compile-time macros and hands out pointers to them. Two are
 * character arrays fixed at compile time; the runtime contract is assembled on its first call
 * because it includes a digest obtained from a function. SourceRevision and the build capability
 * text use the same macro, so they agree.
 */
#include "plugin/BuildCapabilitiesInternal.h"

#include <string>

#include "core/BuildIdentity.h"
#include "install/ModelIntegrity.h"
#include "plugin/SourceRevisionInternal.h"

#ifndef VELMORA_SOURCE_REVISION
// The macro has to expand to a string literal, because it is joined with the neighbouring literals
// into one array.
#define VELMORA_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

// Alone in its section: the text and its NUL, nothing else.
__attribute__((section("__vlcaps"), used, aligned(1))) const char kBuildCapability[] =
    "velmora-macos-build-capability-v2:"
    "product_version=" VELMORA_PRODUCT_VERSION
    ";"
    "plugin_build_identity=" VELMORA_BUILD_IDENTITY
    ";"
    "source_revision=" VELMORA_SOURCE_REVISION
    ";"
    "configuration=release;"
    "coreml=enabled;"
    "mlx_bridge=enabled;"
    "production_macos_release=enabled;"
    "dev_path_overrides=disabled;"
    "ofx_host_version_minor=" VELMORA_BUILD_NUMBER
    ";"
    "ofx_dev_host_version_minor=none;"
    "source_path_adapter=disabled;"
    "automatic_rights_prompt=enabled;";

// Holds two records back to back, so a reader must expect a second schema header after the first
// record's fields.
const char kAcceleratorCapability[] =
    "velmora-macos-compiled-acceleration-v1:"
    "coreml=enabled;"
    "mlx_bridge=enabled;"
    "velmora-macos-production-capability-v1:"
    "backend=coreml-mlx;"
    "configuration=release;"
    "dev_seams=disabled;"
    "automatic_rights_prompt=enabled;";

}  // namespace

const char* velmora::build::SourceRevision() noexcept { return VELMORA_SOURCE_REVISION; }

// C++ runs the initialisation once even when threads race on the first call, and later calls
// return the same pointer.
extern "C" __attribute__((visibility("default"))) const char* VelmoraCompiledRuntimeContract(void) {
    // The model-set digest is generated with the approved model table, so the text is assembled once.
    static const std::string text = std::string("velmora-compiled-runtime-contract-v1:") +
                                    "product_version=" VELMORA_PRODUCT_VERSION
                                    ";"
                                    "plugin_build_identity=" VELMORA_BUILD_IDENTITY
                                    ";"
                                    "ofx_display_name=Velmora;"
                                    "ofx_grouping=Orrenby;"
                                    "ofx_identifier=com.orrenby.Velmora;"
                                    "onnxruntime_version=1.26.0;"
                                    "model_set_sha256=" +
                                    velmora::inference::CompiledModelSetSha256() + ";";
    return text.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* VelmoraCompiledMacosAcceleratorCapability(void) {
    return kAcceleratorCapability;
}

// Returns the very array that fills the section, so both ways of reading it give the same text.
extern "C" __attribute__((visibility("default"))) const char* VelmoraCompiledMacosBuildCapability(void) {
    return kBuildCapability;
}
