#!/usr/bin/env bash
# Runs check-file-circles.sh on small build trees compiled here: files that call one way pass, and
# each planted circle (two files of a folder, one in a subfolder) fails naming both files and the
# symbols each takes from the other; a symbol several objects define, a file-local symbol, an object
# the archive no longer holds and a pair split over two folders are not circles.
#   check_file_circles_test.sh PATH/TO/check-file-circles.sh C++-COMPILER
set -uo pipefail
SCRIPT="$1"
CXX="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

# library BUILD FOLDER NAME FILE=SOURCE...: compiles each source to
# BUILD/FOLDER/CMakeFiles/NAME.dir/FILE.o and archives them as BUILD/FOLDER/libNAME.a.
library() {
    local build="$1" folder="$2" name="$3"
    shift 3
    local dir="$build/$folder/CMakeFiles/$name.dir" objects=()
    for spec in "$@"; do
        local file="${spec%%=*}"
        mkdir -p "$(dirname "$dir/$file")"
        printf '%s\n' "${spec#*=}" >"$dir/$file.src.cpp"
        "$CXX" -std=c++20 -O0 -c -x c++ "$dir/$file.src.cpp" -o "$dir/$file.o" || exit 2
        rm "$dir/$file.src.cpp"
        objects+=("$dir/$file.o")
    done
    ar qc "$build/$folder/lib$name.a" "${objects[@]}"
}

# expect NAME CODE SETUP TEXT...: builds a tree with SETUP (run with $B as the build folder), runs the
# script on it and checks the exit code and that the output holds each TEXT.
expect() {
    local name="$1" code="$2" setup="$3"
    shift 3
    B="$WORK/$name"
    mkdir -p "$B"
    eval "$setup"
    local output status
    output="$(bash "$SCRIPT" "$B" 2>&1)"
    status=$?
    local problem=""
    if [ "$status" -ne "$code" ]; then
        problem="exit $status, expected $code"
    else
        for text in "$@"; do
            grep -qF -- "$text" <<<"$output" || { problem="output lacks '$text'"; break; }
        done
    fi
    if [ -n "$problem" ]; then
        echo "FAIL $name: $problem"; echo "$output"; failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

expect one-way 0 'library "$B" core velmora_core \
    "Caller.cpp=int Leaf(int); int Caller() { return Leaf(1); }" \
    "Leaf.cpp=int Leaf(int v) { return v + 1; }"' \
    "1 libraries, no two files of one folder use each other"

expect planted-circle 1 'library "$B" core velmora_core \
    "Caller.cpp=int Leaf(int); int Caller() { return Leaf(1); } int Back() { return 2; }" \
    "Leaf.cpp=int Back(); int Leaf(int v) { return v + Back(); }" \
    "Other.cpp=int Leaf(int); int Other() { return Leaf(3); }"' \
    "core/Caller.cpp <-> core/Leaf.cpp" "Caller.cpp uses Leaf(int)" "Leaf.cpp uses Back()" \
    "1 pair(s) of files use each other"

# Objects below the library's folder are named by their path, under the ordered folder that
# holds them (platform/ui is a folder of its own).
expect circle-in-subfolder 1 'library "$B" platform/ui velmora_platform_ui \
    "Queue.cpp=namespace q { int Record(); int Post() { return Record(); } }" \
    "stages/Record.cpp=namespace q { int Post(); int Record() { return 0; } int Pump() { return Post(); } }"' \
    "platform/ui/Queue.cpp <-> platform/ui/stages/Record.cpp" "Record.cpp uses q::Post()"

# Shared is an inline function two objects define alike: it belongs to a header, so Use.cpp's call
# of it is no use of Def.cpp, and Def.cpp's call of Use() alone is no circle.
expect shared-header-symbol 0 'library "$B" core velmora_core \
    "Def.cpp=inline int Shared() { return 4; } int Use(); int Def() { return Shared() + Use(); }" \
    "Twin.cpp=inline int Shared() { return 4; } int Twin() { return Shared(); }" \
    "Use.cpp=int Shared(); int Use() { return Shared(); }"' \
    "no two files of one folder use each other"

# Helper is file-local in Local.cpp: Other.cpp's Helper() is someone else's, not Local.cpp's.
expect file-local-symbol 0 'library "$B" core velmora_core \
    "Local.cpp=static int Helper() { return 1; } int Other(); int Local() { return Helper() + Other(); }" \
    "Other.cpp=int Helper(); int Other() { return Helper(); }"' \
    "no two files of one folder use each other"

# Stale.cpp.o was left by a source that is gone: the archive does not hold it, so its calls of
# Leaf.cpp (which calls it) are not counted.
expect stale-object 0 'library "$B" core velmora_core \
    "Caller.cpp=int Leaf(int); int Caller() { return Leaf(1); }" \
    "Leaf.cpp=int Stale(); int Leaf(int v) { return v + Stale(); }"
    "$CXX" -std=c++20 -c -x c++ - -o "$B/core/CMakeFiles/velmora_core.dir/Stale.cpp.o" \
        <<<"int Leaf(int); int Stale() { return Leaf(0); }"' \
    "no two files of one folder use each other"

# Calls between folders are the layering check's business, not a circle of files.
expect across-folders 0 'library "$B" core velmora_core "Low.cpp=int High(); int Low() { return High(); }"
    library "$B" render velmora_render "High.cpp=int Low(); int High() { return 0; } int Up() { return Low(); }"' \
    "2 libraries"

expect no-build 2 'rm -rf "$B"' "is not a build folder"
expect nothing-built 2 'mkdir -p "$B/core"' "no library objects"

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
