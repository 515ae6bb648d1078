#!/usr/bin/env bash
# scripts/package.sh builds the files git tracks, as they are in the working
# tree, and nothing else: in a repository holding what a user leaves lying
# about (the TLS recipe's key, a wheel, a TSDB, an ignored build tree), the
# tree it stages for dpkg-buildpackage holds exactly the tracked files, a
# tracked file's uncommitted edit and a file added but not committed
# included, a tracked file deleted from the working tree left out. Then the
# same for this source tree, where it is a git checkout.
#
#   stage_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d /tmp/packaging-stage-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The files under a directory, one a line, sorted.
files_under() { (cd "$1" && find . \( -type f -o -type l \) ! -path './.git/*' | sed 's|^\./||' | sort); }

repo=$work/repo
mkdir -p "$repo/scripts" "$repo/docs"
cp "$source_dir/scripts/package.sh" "$repo/scripts/"
printf '/build*/\n' >"$repo/.gitignore"
echo tracked >"$repo/README.md"
echo page >"$repo/docs/page.md"
echo "two words" >"$repo/docs/with space.md"
echo gone >"$repo/deleted.txt"
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=t -c user.email=t@example.invalid commit -q -m tracked
echo edited >>"$repo/README.md"
echo added >"$repo/added.txt"
git -C "$repo" add added.txt
rm "$repo/deleted.txt"
echo 'PRIVATE KEY' >"$repo/ca.key"
echo 'PRIVATE KEY' >"$repo/docs/server.key"
mkdir -p "$repo/dist" "$repo/data/wal" "$repo/build/tools"
echo wheel >"$repo/dist/utilization_monitor-3.1.0-cp311-cp311-linux_x86_64.whl"
echo tsdb >"$repo/data/wal/00000000"
echo built >"$repo/build/tools/utilmon"

"$repo/scripts/package.sh" --stage "$work/staged" >"$work/log" 2>&1 || { cat "$work/log"; fail "--stage"; }
expected=$(printf '%s\n' .gitignore README.md added.txt docs/page.md 'docs/with space.md' scripts/package.sh | sort)
got=$(files_under "$work/staged")
[ "$got" = "$expected" ] || fail "staged:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
grep -qx edited "$work/staged/README.md" || fail "the uncommitted edit of README.md is not staged"
echo "ok: a repository's untracked and deleted files stay out, its edits go in"

if [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$source_dir" ]; then
  "$source_dir/scripts/package.sh" --stage "$work/source" >"$work/log" 2>&1 || { cat "$work/log"; fail "--stage of $source_dir"; }
  tracked=$(cd "$source_dir" && git ls-files | while IFS= read -r f; do [ -e "$f" ] && echo "$f"; done | sort)
  [ "$(files_under "$work/source")" = "$tracked" ] ||
    fail "the stage of $source_dir differs from its tracked files: $(diff <(echo "$tracked") <(files_under "$work/source") | head -n 20)"
  echo "ok: $source_dir stages its $(wc -l <<<"$tracked") tracked files alone"
fi
echo passed
