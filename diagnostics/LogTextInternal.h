#pragma once

// Texts that come from outside (the host's name and version label, executable paths, page texts,
// image identifiers) must not be able to forge or split a diagnostic line.

#include <string>
#include <string_view>

namespace velmora {

// The text with every ASCII control byte (0x00-0x1F, CR and LF among them, and 0x7F) replaced by a
// blank; all other bytes, UTF-8 sequences included, are kept.
std::string SanitizeLogText(std::string_view text);

}  // namespace velmora
