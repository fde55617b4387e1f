#pragma once

// The text of the adaptive preview profile file "adaptive-preview-profiles-v1.json": a compact JSON
// document written exactly one way (version 3) and read strictly (versions 1 to 3) by a bounded
// reader, so that a damaged or hostile file costs neither much time nor much memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "inference/AdaptivePreviewPolicy.h"

namespace velmora::inference {

inline constexpr size_t kPreviewProfileDocumentByteLimit = 262144;

// The document text, or an empty text when the database holds something the file cannot carry.
std::string SerializePreviewProfileDatabase(const PreviewProfileDatabase& database);

// On success replaces `out` and returns true; otherwise leaves `out` untouched, returns false and
// puts one message into `error` (cleared on entry) when given.
bool ParsePreviewProfileDatabase(std::string_view text, PreviewProfileDatabase& out, std::string* error = nullptr);

}  // namespace velmora::inference
