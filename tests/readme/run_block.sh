#!/usr/bin/env bash
# Runs blocks of a page (readme_check.py run), one after the other, in a
# scratch directory that it removes, where "build" is the build tree, as in
# a clone after the quick start. Each block sees what the ones before it
# left, the same free ports, and starts in the directory the one before it
# ended in, as blocks pasted in order into one shell would.
#
#   run_block.sh PAGE BUILD_DIR NAME...
#
# RUN_BLOCK_NEEDS: commands the blocks run besides the build's; without
# one of them the test is skipped (exit 77), saying which.
set -euo pipefail
page=$(realpath "$1")
build_dir=$(realpath "$2")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for need in ${RUN_BLOCK_NEEDS:-}; do
  command -v "$need" >/dev/null || { echo "skipped: $need is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$build_dir" build
export README_CWD_FILE=$work/.readme-cwd
for name in "$@"; do
  "$here/readme_check.py" run "$page" "$name"
done
