#!/usr/bin/env bash
# Runs check-layering.sh on small trees: a clean one must pass, and each planted fault (an upward
# include, an upward link, another folder's internal header) must fail naming its file and line.
#   check_layering_test.sh PATH/TO/check-layering.sh
set -uo pipefail
SCRIPT="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

# A clean tree: three ordered folders, includes and links pointing down, internal headers used by
# their own folder and by tests only.
clean_tree() {
    local root="$1"
    mkdir -p "$root/scripts" "$root/core" "$root/render/stages" "$root/plugin" "$root/tests/render"
    cp "$SCRIPT" "$root/scripts/check-layering.sh"
    printf 'velmora_add_library(velmora_core)\n' >"$root/core/CMakeLists.txt"
    printf 'velmora_add_library(velmora_render DEPS velmora_core)\n' >"$root/render/CMakeLists.txt"
    printf 'velmora_add_library(velmora_plugin DEPS velmora_core velmora_render)\n' >"$root/plugin/CMakeLists.txt"
    printf '#pragma once\nstruct Status {};\n' >"$root/core/Status.h"
    printf '#pragma once\n#include "core/Status.h"\n' >"$root/render/Renderer.h"
    printf '#pragma once\n#include "render/Renderer.h"\n' >"$root/render/RendererInternal.h"
    printf '#include "render/RendererInternal.h"\n#include <vector>\n' >"$root/render/stages/Stage.cpp"
    printf '#include "render/Renderer.h"\n#include "core/Status.h"\n' >"$root/plugin/Plugin.cpp"
    # Tests may include anything, the internal headers of the folder they test included.
    printf '#include "render/RendererInternal.h"\n#include "plugin/Plugin.h"\n' >"$root/tests/render/r_test.cpp"
}

# expect NAME CODE TEXT SETUP: builds a clean tree, applies SETUP to it, runs the copied script on
# it and checks the exit code and that the output holds TEXT.
expect() {
    local name="$1" code="$2" text="$3" setup="$4"
    local root="$WORK/$name"
    clean_tree "$root"
    (cd "$root" && eval "$setup")
    local output status
    output="$(bash "$root/scripts/check-layering.sh" 2>&1)"
    status=$?
    if [ "$status" -ne "$code" ]; then
        echo "FAIL $name: exit $status, expected $code"; echo "$output"; failures=$((failures + 1))
    elif ! grep -qF -- "$text" <<<"$output"; then
        echo "FAIL $name: output lacks '$text'"; echo "$output"; failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

expect clean 0 "every include and link points down" ':'
expect planted-upward-include 1 "render/stages/Stage.cpp:3: includes plugin/X.h, but plugin/ is above render/" \
    'printf "#include \"plugin/X.h\"\n" >>render/stages/Stage.cpp'
expect upward-include-in-header 1 "core/Status.h:2: includes render/Renderer.h" \
    'printf "#pragma once\n#include \"render/Renderer.h\"\n" >core/Status.h'
expect upward-link 1 "core/CMakeLists.txt:2: links velmora_plugin, but plugin/ is above core/" \
    'printf "velmora_add_library(velmora_core\n  DEPS velmora_plugin)\n" >core/CMakeLists.txt'
expect internal-header-of-another-folder 1 \
    "plugin/Plugin.cpp:3: includes render/RendererInternal.h, an internal header of render/" \
    'printf "#include \"render/RendererInternal.h\"\n" >>plugin/Plugin.cpp'
expect internal-subfolder-of-another-folder 1 \
    "plugin/Plugin.cpp:3: includes render/internal/Queue.h, an internal header of render/" \
    'printf "#include \"render/internal/Queue.h\"\n" >>plugin/Plugin.cpp'
# Every offence is listed, not only the first.
expect every-offence-listed 1 "2 dependencies point up" \
    'printf "#include \"plugin/A.h\"\n#include \"plugin/B.h\"\n" >>render/Renderer.h'

# Given a root, the script checks that tree in place of its own: the clean one passes and the
# planted one fails.
if bash "$SCRIPT" "$WORK/clean" >/dev/null 2>&1 && ! bash "$SCRIPT" "$WORK/planted-upward-include" >/dev/null 2>&1; then
    echo "ok   root-argument"
else
    echo "FAIL root-argument: the named root was not the tree checked"; failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
