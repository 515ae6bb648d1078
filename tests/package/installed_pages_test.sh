#!/usr/bin/env bash
# debian/installed-pages, which rewrites the copies of the README and docs/
# that the utilmon package installs: first a table of lines and what each
# becomes, then the real pages, laid out as in /usr/share/doc/utilmon/.
#
#   installed_pages_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d /tmp/packaging-pages-XXXXXX)
trap 'rm -rf "$work"' EXIT
rewrite="$source_dir/debian/installed-pages"
dev=/usr/share/doc/libutilization-monitor-dev/examples
prom=/usr/share/doc/libutilization-monitor-prometheus-dev/examples

# Each case: a line of a page, then the line it must become, split by " => ".
cases=(
  '$ build/tools/utilmon --count 1 => $ utilmon --count 1'
  'run `build/tools/utilmon`, with `--listen` => run `utilmon`, with `--listen`'
  'mybuild/tools/utilmon and build/tools/utilmonx => mybuild/tools/utilmon and build/tools/utilmonx'
  "(\`examples/my_service.cpp\`, built => (\`$dev/my_service.cpp\`, built"
  "[examples/print_utilization.c](../examples/print_utilization.c): => [$dev/print_utilization.c]($dev/print_utilization.c):"
  "in \`examples/consumers/find-package/\`, => in \`$dev/find-package/\`,"
  "(\`examples/consumers/find-package-prometheus/\`, => (\`$prom/find-package-prometheus/\`,"
  "c++ -o e examples/prometheus_exporter.cpp \$(pkg-config) => c++ -o e $prom/prometheus_exporter.cpp \$(pkg-config)"
  'examples/prometheus/web.yml. => /usr/share/doc/utilmon/examples/web.yml.'
  'exec python3 examples/python/psutil_beside.py => exec python3 /usr/share/doc/python3-utilization-monitor/examples/psutil_beside.py'
  'examples/consumers/subproject/ and examples/my_service.cppx => examples/consumers/subproject/ and examples/my_service.cppx'
  'scripts/package.sh and tests/readme/ => scripts/package.sh and tests/readme/'
  '| [CHANGELOG.md](CHANGELOG.md) | what changed | => | CHANGELOG.md | what changed |'
  'see [the page](page.md#a-page), ![a plot](../bench/plot.png) => see [the page](page.md#a-page), a plot'
  '[exporter.md](https://example.invalid/x.md) => [exporter.md](https://example.invalid/x.md)'
)
mkdir "$work/table"
{ echo "# A page"; echo; for c in "${cases[@]}"; do echo "${c%% => *}"; done; } >"$work/table/page.md"
"$rewrite" "$source_dir/debian" "$work/table" || fail "installed-pages on the table"
mapfile -t got <"$work/table/page.md"
[ "${got[0]}" = "# A page" ] || fail "the title: ${got[0]}"
grep -q '^> Installed copy: ' <<<"${got[2]}" || fail "no note under the title: ${got[2]}"
i=4
for c in "${cases[@]}"; do
  want=${c#* => }
  [ "${got[$i]}" = "$want" ] || fail "'${c%% => *}' became '${got[$i]}', not '$want'"
  i=$((i + 1))
done
echo "ok: ${#cases[@]} lines rewritten as expected"

# The real pages: utilmon on the PATH, every shipped example where its
# package puts it, the links between pages unchanged and still resolving.
pages=$work/doc
mkdir "$pages"
# As debian/utilmon.docs installs them.
while read -r doc; do cp -r "$source_dir/$doc" "$pages/"; done <"$source_dir/debian/utilmon.docs"
"$rewrite" "$source_dir/debian" "$pages" || fail "installed-pages on the pages"
if grep -rn 'build/tools/utilmon' "$pages"; then fail "build/tools/utilmon above"; fi
for listing in "$source_dir"/debian/*.examples; do
  package=$(basename "$listing" .examples)
  while read -r example; do
    [ -n "$example" ] || continue
    if grep -rnE "(^|[^[:alnum:]_/.-])(\.\./)?${example//./\\.}([^[:alnum:]_.-]|\.([^[:alnum:]]|$)|$)" "$pages"; then
      fail "$example is named by its source path above"
    fi
    if grep -rqF "$example" "$source_dir/README.md" "$source_dir/docs"; then
      grep -rqF "/usr/share/doc/$package/examples/$(basename "$example")" "$pages" ||
        fail "$example is not named where $package installs it"
    fi
  done <"$listing"
done
for page in "$pages/README.md" "$pages"/docs/*.md; do
  grep -q '^> Installed copy: ' "$page" || fail "$page has no note"
  for link in $(grep -oE '\]\([^)#:]+\.md(#[^)]*)?\)' "$page" | sed 's/^](//; s/)$//; s/#.*//'); do
    [ -e "$(dirname "$page")/$link" ] || fail "$(basename "$page") links to $link, which is not installed beside it"
  done
done
echo "ok: the installed pages name utilmon and the installed examples, and link to each other"
echo passed
