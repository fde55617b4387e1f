/*
 * Blanks control bytes in a same-length copy, comparing them unsigned so that UTF-8 bytes never
 * test below 0x20.
 */
#include "diagnostics/LogTextInternal.h"

namespace velmora {

std::string SanitizeLogText(std::string_view text) {
    std::string clean(text);
    for (char& c : clean) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return clean;
}

}  // namespace velmora
