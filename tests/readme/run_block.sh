#!/usr/bin/env bash
# Runs the README's block NAME (readme_check.py run) in a scratch directory
# that it removes, with the given directories ahead on PATH.
#
#   run_block.sh README NAME [DIR...]
set -euo pipefail
readme=$(realpath "$1")
name=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for dir in "$@"; do PATH=$(realpath "$dir"):$PATH; done
export PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ "$name" = listen ] && (exec 3<>/dev/tcp/127.0.0.1/10190) 2>/dev/null; then
  echo "skipped: 127.0.0.1:10190, the port the README shows, is in use"
  exit 77
fi
"$here/readme_check.py" run "$readme" "$name"
