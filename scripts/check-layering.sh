#!/usr/bin/env bash
# Checks the library order: every `#include "folder/..."` in a source folder and every library in a
# folder's velmora_add_library DEPS must point to the folder itself or to one below it, and no folder
# includes another folder's internal header (`...Internal.h`, or anything in an `internal/`
# subfolder). Tests are not checked: a folder's tests may include its internal headers. Prints each
# offending file and line and fails when there is any. The order is the README's Layout table,
# bottom first; keep the two in step.
#   check-layering.sh [ROOT]   (default: this checkout)
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
ORDER="core mlx_bridge platform platform/ui platform/ofx install diagnostics image presets runtime tracking
       motion detail inference rights render plugin host"
exec /usr/bin/env python3 - "$ROOT" $ORDER <<'PY'
import os, re, sys

root = sys.argv[1]
order = sys.argv[2:]
rank = {folder: i for i, folder in enumerate(order)}
# Library target names of the folders.
library = {"velmora_" + f.replace("platform/", "platform_") if f not in ("platform/ofx",) else "velmora_ofx": f
           for f in order}
library["velmora_ofx"] = "platform/ofx"

def folder_of(path):
    """The ordered folder a project path belongs to (the longest matching prefix)."""
    best = None
    for f in order:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best

def is_internal(path):
    """Whether a header is meant only for its own folder."""
    parts = path.split("/")
    return os.path.splitext(parts[-1])[0].endswith("Internal") or "internal" in parts[:-1]

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
problems = []
for folder in order:
    base = os.path.join(root, folder)
    if not os.path.isdir(base):
        continue
    for name in sorted(os.listdir(base)):
        path = os.path.join(base, name)
        if os.path.isdir(path):
            # Subfolders that are not ordered folders of their own (internal/, stages/, app/ ...) belong
            # to this folder.
            if os.path.join(folder, name) in rank:
                continue
            files = [os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs]
        else:
            files = [path]
        for file in files:
            rel = os.path.relpath(file, root)
            if rel.endswith((".h", ".hpp", ".c", ".cc", ".cpp", ".mm")):
                with open(file, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        m = include.match(line)
                        if not m:
                            continue
                        target = folder_of(m.group(1))
                        if target is None or target == folder:
                            continue
                        if rank[target] > rank[folder]:
                            problems.append(f"{rel}:{number}: includes {m.group(1)}, but {target}/ is above {folder}/")
                        elif is_internal(m.group(1)):
                            problems.append(f"{rel}:{number}: includes {m.group(1)}, an internal header of {target}/")
            elif os.path.basename(rel) == "CMakeLists.txt":
                with open(file, encoding="utf-8") as text:
                    content = text.read()
                for call in re.finditer(r"velmora_add_library\(\s*(\w+)([^)]*)\)", content):
                    for dep in re.finditer(r"\bvelmora_\w+", call.group(2)):
                        target = library.get(dep.group(0))
                        if target is None or target == folder:
                            continue
                        if rank[target] > rank[folder]:
                            line = content.count("\n", 0, call.start(2) + dep.start()) + 1
                            problems.append(f"{rel}:{line}: links {dep.group(0)}, but {target}/ is above {folder}/")
for p in problems:
    print(p)
if problems:
    print(f"check-layering: {len(problems)} dependencies point up the library order or into another folder")
    sys.exit(1)
print(f"check-layering: {len(order)} folders, every include and link points down to an interface")
PY
