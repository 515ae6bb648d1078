#!/usr/bin/env bash
# Every ELF file of the build tree, and of an install of it into a scratch
# prefix, has a RUNPATH (or RPATH) of absolute directories and $ORIGIN-based
# ones only: an empty element or a relative one is a directory the loader
# takes from the working directory, where anyone may have put a library.
#
#   runpath_test.sh build BUILD_DIR
#   runpath_test.sh install BUILD_DIR
set -euo pipefail
mode=$1
build_dir=$2

case $mode in
  build) tree=$build_dir ;;
  install)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" ||
      { cat "$work/install.log"; exit 1; }
    tree=$work/prefix
    ;;
  *) echo "usage: $0 build|install BUILD_DIR"; exit 2 ;;
esac

checked=0
bad=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  checked=$((checked + 1))
  # "Library runpath: [a:b]" and "Library rpath: [a:b]"
  while IFS= read -r path; do
    echo "$file: $path"
    # read drops one trailing empty field: the added colon's, so that an
    # empty last element of the file's own is kept.
    IFS=: read -r -a elements <<<"$path:"
    for element in "${elements[@]}"; do
      case $element in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) echo "FAIL: $file: element '${element}' of [$path] is taken from the working directory"
           bad=$((bad + 1)) ;;
      esac
    done
  done < <(readelf -d "$file" 2>/dev/null | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p')
done < <(find "$tree" -type f -print0)

echo "$checked ELF files checked under $tree"
[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file under $tree"; exit 1; }
[ "$bad" -eq 0 ] || exit 1
