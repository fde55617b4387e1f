#pragma once

// Files written so that a reader only ever sees a whole file: the bytes go to a new file beside the
// target, created exclusively and never through a link, every write and the flush to storage are
// checked, and only then is the new file renamed over the target. A failure at any step leaves the
// target as it was and removes what it created.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/Status.h"

namespace velmora::platform {

// A name, in the target's folder, for the file that is to replace the target named `targetName`:
// "<targetName>.tmp.<pid>.<ticks>.<count>", distinct for every call in this process and, by the
// process id, from other processes' names. When that would be longer than `maxNameBytes`, the
// target's name is cut (at a character boundary) so that the whole name fits.
std::string TemporaryNameBeside(const std::string& targetName, size_t maxNameBytes = 255);

// TemporaryNameBeside for `target`, as a path in the target's folder.
std::filesystem::path TemporaryPathBeside(const std::filesystem::path& target);

// Creates `path`, which must not exist yet (O_EXCL | O_NOFOLLOW: never through a link planted there
// and never into a file another writer made), writes every byte, flushes it to stable storage and
// closes it, checking each step. A failure after the file was created removes it. On failure the
// status is StatusCode::Internal and its message is the reason alone ("File too large"), for the
// caller to put after what it was writing.
Status WriteNewFileDurably(const std::filesystem::path& path, std::string_view bytes, unsigned permissions = 0600);

// Picks the temporary file's name in the target's folder from the target's file name.
using TemporaryNameSource = std::function<std::string(const std::string& targetName)>;

// Gives `target` the content `bytes` atomically: writes them as WriteNewFileDurably does to a new
// file in the target's folder, named by `names` (TemporaryNameBeside within the folder's name
// limit when not given), asks `verify` (when given) to accept what reads back from that file, and
// renames it over the target. The folder is opened once and the temporary file is reached from it,
// so a target whose path is within the path limit never fails for the temporary name's length. The
// target's old content stays until the rename; a failure removes the temporary file. The status
// carries the reason alone, as above.
Status ReplaceFileDurably(const std::filesystem::path& target, std::string_view bytes, unsigned permissions = 0600,
                          const std::function<bool(std::string_view readBack)>& verify = {},
                          const TemporaryNameSource& names = {});

// ReplaceFileDurably for the file `name` (a name alone, no path) in the folder open as `folder`,
// which the caller keeps open: the file written is the one in that folder, whatever its path
// comes to name meanwhile.
Status ReplaceFileDurablyAt(int folder, const std::string& name, std::string_view bytes, unsigned permissions = 0600,
                            const std::function<bool(std::string_view readBack)>& verify = {},
                            const TemporaryNameSource& names = {});

}  // namespace velmora::platform
