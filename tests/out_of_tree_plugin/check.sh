#!/bin/sh
# Checks that a plug-in can be built against an installed nubo alone:
# installs the project built in BUILD_DIR into a temporary prefix, builds the
# plug-in in this folder against that prefix with the same compiler, CMake
# and generator, and checks that the plug-in exports only create_manager and
# nubo_abi_version.
#
# The install goes through DESTDIR into a temporary folder, so that nothing
# is written outside it even if an install rule has an absolute destination;
# such a rule makes the check fail, since the package would then not be
# relocatable to the prefix.
#
# Usage: check.sh BUILD_DIR
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")" && pwd)
cache="$build_dir/CMakeCache.txt"
if [ ! -f "$cache" ]; then
    echo "$0: $build_dir is not a CMake build folder" >&2
    exit 2
fi

# Value of a CMakeCache.txt entry, e.g. "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++".
cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1
}

cmake=$(cache_value CMAKE_COMMAND)
cxx=$(cache_value CMAKE_CXX_COMPILER)
generator=$(cache_value CMAKE_GENERATOR)
make_program=$(cache_value CMAKE_MAKE_PROGRAM)
: "${cmake:=cmake}"

work=$(mktemp -d "${TMPDIR:-/tmp}/nubo-out-of-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

stage="$work/stage"
prefix="$stage/nubo-prefix"
DESTDIR="$stage" "$cmake" --install "$build_dir" --prefix /nubo-prefix >"$work/install.log" || {
    cat "$work/install.log" >&2
    exit 1
}

config=$(find "$prefix" -name nuboConfig.cmake 2>/dev/null | head -n 1)
if [ -z "$config" ]; then
    echo "$0: 'cmake --install $build_dir --prefix P' put no nuboConfig.cmake under P;" >&2
    echo "installed files (DESTDIR=$stage):" >&2
    (cd "$stage" && find . -type f | sed 's/^\./  /') >&2
    exit 1
fi

set -- -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release
if [ -n "$generator" ]; then
    set -- "$@" -G "$generator"
fi
if [ -n "$make_program" ]; then
    set -- "$@" -DCMAKE_MAKE_PROGRAM="$make_program"
fi
"$cmake" "$@" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    exit 1
}

# The package and the headers must be the ones just installed.
found_dir=$(sed -n 's/^nubo_DIR:[A-Z]*=//p' "$work/build/CMakeCache.txt")
case "$found_dir" in
    "$prefix"/*) ;;
    *)
        echo "$0: found the nubo package in '$found_dir', not under $prefix" >&2
        exit 1
        ;;
esac
if ! grep -q -- "$prefix/include" "$work/build/compile_commands.json"; then
    echo "$0: the plug-in is not compiled with the installed headers ($prefix/include)" >&2
    exit 1
fi

"$cmake" --build "$work/build" >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    exit 1
}

plugin="$work/build/libnubo_out_of_tree_plugin.so"
if [ ! -f "$plugin" ]; then
    echo "$0: the plug-in was not built: $plugin" >&2
    exit 1
fi
exports=$(nm -D --defined-only "$plugin" | awk '{ print $NF }' | sort | tr '\n' ' ')
if [ "$exports" != "create_manager nubo_abi_version " ]; then
    echo "$0: $plugin exports '$exports', not just create_manager and nubo_abi_version" >&2
    exit 1
fi
echo "out-of-tree plug-in built against $prefix exports only create_manager and nubo_abi_version"
