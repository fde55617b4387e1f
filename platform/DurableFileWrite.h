#pragma once

// Files written so that a reader only ever sees a whole file: the bytes go to a new file beside the
// target, created exclusively and never through a link, every write and the flush to storage are
// checked, and only then is the new file renamed over the target. A failure at any step leaves the
// target as it was and removes what it created.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/Status.h"

namespace velmora::platform {

// A name beside `target` for the file that is to replace it, "<target>.tmp.<pid>.<ticks>.<count>":
// distinct for every call in this process and, by the process id, from other processes' names.
std::filesystem::path TemporaryPathBeside(const std::filesystem::path& target);

// Creates `path`, which must not exist yet (O_EXCL | O_NOFOLLOW: never through a link planted there
// and never into a file another writer made), writes every byte, flushes it to stable storage and
// closes it, checking each step. A failure after the file was created removes it. On failure the
// status is StatusCode::Internal and its message is the reason alone ("File too large"), for the
// caller to put after what it was writing.
Status WriteNewFileDurably(const std::filesystem::path& path, std::string_view bytes, unsigned permissions = 0600);

// Gives `target` the content `bytes` atomically: writes them with WriteNewFileDurably under
// TemporaryPathBeside(target), asks `verify` (when given) to accept the written file, and renames
// it over the target. The target's old content stays until the rename; a failure removes the
// temporary file. The status carries the reason alone, as above.
Status ReplaceFileDurably(const std::filesystem::path& target, std::string_view bytes, unsigned permissions = 0600,
                          const std::function<bool(const std::filesystem::path& written)>& verify = {});

}  // namespace velmora::platform
