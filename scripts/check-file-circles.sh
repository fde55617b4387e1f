#!/usr/bin/env bash
# Checks that no two source files of one folder call each other: for every static library of an
# ordered folder it reads the built objects' symbols, pairs each symbol one object uses with the
# object that defines it, and lists every pair of files that use each other's symbols directly, with
# the symbols each side takes from the other. Such a pair can neither be read nor changed one file at
# a time; one side should own the shared piece, or the lower file declare an interface the other
# implements. Symbols several objects define alike (inline functions, templates, vtables of classes
# without a key function) belong to a header, not to a file, and are not counted. Needs a build: the
# objects are read from BUILD/<folder>/CMakeFiles/<library>.dir/.
#   check-file-circles.sh [BUILD]   (default: the build/ folder of this checkout)
set -euo pipefail
BUILD="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
ORDER="core mlx_bridge platform platform/ui platform/ofx install diagnostics image presets runtime tracking
       motion detail inference rights render plugin host"
NM="${NM:-nm}"
AR="${AR:-ar}"
exec /usr/bin/env python3 - "$BUILD" "$NM" "$AR" $ORDER <<'PY'
import collections, glob, os, subprocess, sys

build, nm, ar = sys.argv[1:4]
order = sys.argv[4:]
if not os.path.isdir(build):
    print(f"check-file-circles: {build} is not a build folder")
    sys.exit(2)

def symbols(objects, *flags):
    """{object: [(type, demangled name)]} of the symbols nm lists for the objects with the flags."""
    out = subprocess.run([nm, "-C", "-A", *flags, *objects], check=True, capture_output=True, text=True).stdout
    result = {o: [] for o in objects}
    for line in out.splitlines():
        # "FILE.o:ADDRESS TYPE NAME", the address blank for an undefined symbol.
        cut = line.find(".o:")
        if cut < 0:
            continue
        obj, rest = line[: cut + 2], line[cut + 3 :]
        parts = rest.lstrip().split(" ", 1) if rest[:1] == " " else rest.split(" ", 2)[1:]
        if obj in result and len(parts) == 2:
            result[obj].append((parts[0], parts[1]))
    return result

def libraries(folder):
    """(object folder, object files) of each static library built for an ordered folder. Only the
    objects the archive holds count: one left behind by a removed or renamed source is not part of
    the library any more."""
    base = os.path.join(build, folder)
    found = []
    for archive in sorted(glob.glob(os.path.join(base, "lib*.a"))):
        name = os.path.basename(archive)[3:-2]
        objects = os.path.join(base, "CMakeFiles", name + ".dir")
        if not os.path.isdir(objects):
            continue
        members = set(subprocess.run([ar, "t", archive], check=True, capture_output=True, text=True).stdout.split())
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(objects) for f in fs if f in members)
        found.append((objects, files))
    return found

circles = []
scanned = 0
for folder in order:
    for objects, files in libraries(folder):
        scanned += 1
        if not files:
            continue
        source = {o: folder + "/" + os.path.relpath(o, objects)[:-2] for o in files}
        definers = collections.defaultdict(set)
        for o, listed in symbols(files, "--defined-only").items():
            # Global definitions only: a local one cannot be used from another object.
            for kind, name in listed:
                if kind.isupper() or kind == "u":
                    definers[name].add(o)
        uses = {o: {name for _, name in listed} for o, listed in symbols(files, "--undefined-only").items()}
        # takes[(a, b)]: the symbols object a uses that only object b defines.
        takes = collections.defaultdict(set)
        for o in files:
            for name in uses[o]:
                owner = definers.get(name)
                if owner and len(owner) == 1:
                    (b,) = owner
                    if b != o:
                        takes[(o, b)].add(name)
        for (a, b), names in sorted(takes.items()):
            if a < b and (b, a) in takes:
                circles.append((source[a], source[b], sorted(names), sorted(takes[(b, a)])))

for a, b, a_uses, b_uses in circles:
    print(f"{a} <-> {b}")
    for name in a_uses:
        print(f"    {os.path.basename(a)} uses {name}")
    for name in b_uses:
        print(f"    {os.path.basename(b)} uses {name}")
if scanned == 0:
    print(f"check-file-circles: no library objects under {build}; build the libraries first")
    sys.exit(2)
if circles:
    print(f"check-file-circles: {len(circles)} pair(s) of files use each other")
    sys.exit(1)
print(f"check-file-circles: {scanned} libraries, no two files of one folder use each other")
PY
