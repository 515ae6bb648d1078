#!/usr/bin/env bash
# The wheel, built offline from a copy of the source tree with Debian's
# tools, installed into a fresh venv and imported there from another
# directory, with no libutilization_monitor installed or on any path.
# "python-wheel" runs docs/python.md's block of that name, as written, to
# do it. Each way, the Debian packages docs/python.md names for the wheel's
# runtime must be those of the libraries the extension loads.
# "foreign-python" builds with an interpreter that lacks the wheel module (a
# venv of PYTHON without its site packages, as pyenv's would be): the build
# must fail naming Debian's python3 and the packages to install.
#
#   wheel_test.sh SOURCE_DIR PYTHON pip|build|foreign-python
#   wheel_test.sh SOURCE_DIR PYTHON python-wheel DOC
set -euo pipefail
source_dir=$(realpath "$1")
python=$2
how=$3
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d /tmp/utilization-monitor-wheel-XXXXXX)
trap 'rm -rf "$work"' EXIT

# What the wheel's build reads, without any build directory in the tree.
mkdir "$work/src"
tar -C "$source_dir" --exclude=build --exclude='*.egg-info' --exclude=dist \
  -cf - CMakeLists.txt LICENSE cmake include src bindings | tar -xf - -C "$work/src"

cd "$work/src"
venv=$work/venv
case $how in
  pip) "$python" -m pip wheel --no-build-isolation --no-deps --no-index \
         -w "$work/dist" bindings/python >"$work/build.log" 2>&1 ;;
  build) "$python" -m build --no-isolation --wheel --outdir "$work/dist" \
           bindings/python >"$work/build.log" 2>&1 ;;
  python-wheel)
    # As a Debian user runs it: python3 is Debian's, ~ a home of its own.
    mkdir "$work/home"
    venv=$work/home/venv
    HOME=$work/home PATH=$(dirname "$python"):$PATH \
      "$python" "$source_dir/tests/readme/readme_check.py" run \
      "${4:-$source_dir/docs/python.md}" "$how" >"$work/build.log" 2>&1 ;;
  foreign-python)
    "$python" -m venv "$work/foreign"
    if "$work/foreign/bin/python" -c 'import wheel' 2>/dev/null; then
      echo "skipped: a venv of $python has the wheel module: no interpreter without it to try"
      exit 77
    fi
    status=0
    "$work/foreign/bin/python" -m pip wheel --no-build-isolation --no-deps --no-index \
      -w "$work/dist" bindings/python >"$work/build.log" 2>&1 || status=$?
    cat "$work/build.log"
    [ $status -ne 0 ] || fail "built with an interpreter that lacks the wheel module"
    for word in "the wheel module" /usr/bin/python3 python3-wheel python3-setuptools python3-dev pybind11-dev; do
      grep -qF -- "$word" "$work/build.log" || fail "the failure does not name $word"
    done
    echo "ok: the build stops naming Debian's python3 and its packages"
    exit 0 ;;
  *) fail "unknown way $how" ;;
esac || { cat "$work/build.log"; fail "the wheel did not build"; }
wheel=$(find "$work/dist" "$work/src" -name 'utilization_monitor-*.whl' 2>/dev/null | head -n 1 || true)
[ -n "$wheel" ] || fail "no wheel"
echo "built $(basename "$wheel")"
if [ "$how" = python-wheel ] && git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  # Where the documented build writes its wheel, git ignores it.
  relative=${wheel#"$work/src/"}
  [ "$relative" != "$wheel" ] || fail "the block wrote its wheel outside the tree: $wheel"
  git -C "$source_dir" check-ignore -q --no-index "$relative" ||
    fail "git does not ignore $relative, where the documented build writes the wheel"
  echo "ok: $relative is ignored by git"
fi

if [ "$how" != python-wheel ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --no-index --no-deps "$wheel" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "pip install"; }
fi

# The Debian packages of the libraries the extension loads, beyond those
# every Debian system has (apt's own dependencies), against the ones
# docs/python.md tells a user to install for the wheel.
core=$(find "$venv" -name '_core*.so' -path '*/utilization_monitor/*' | head -n 1)
[ -n "$core" ] || fail "no extension in $venv"
base=$(dpkg-query -W -f='${Depends},${Pre-Depends}' apt | tr ',|' '\n\n' | sed 's/[(:].*//; s/[[:space:]]//g; /^$/d')
needed=
while read -r library; do
  path=$(ldd "$core" | awk -v l="$library" '$1 == l && $2 == "=>" {print $3}')
  [ -n "$path" ] || fail "the extension's $library is not found"
  package=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
    dpkg -S "/usr$(realpath "$path")" 2>/dev/null) || fail "no Debian package holds $path"
  package=${package%%:*}
  echo "the extension needs $library: $package"
  grep -qx "$package" <<<"$base" || needed="$needed $package"
done < <(readelf -d "$core" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p')
needed=$(tr ' ' '\n' <<<"$needed" | sed '/^$/d' | sort -u | tr '\n' ' ')
documented=$(awk '/^<!-- readme: .*hold this list to what the extension loads/ {on = 1; next}
  on && /^apt install / {sub(/^apt install /, ""); print; exit}' "$source_dir/docs/python.md" |
  tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
[ -n "$documented" ] || fail "docs/python.md has no apt install block for the wheel's runtime"
[ "$needed" = "$documented" ] ||
  fail "docs/python.md names '$documented' for the wheel's runtime; the extension needs '$needed'"
echo "ok: the documented runtime packages are what the extension needs: $needed"

mkdir "$work/elsewhere"
cd "$work/elsewhere"
env -u PYTHONPATH -u LD_LIBRARY_PATH "$venv/bin/python" - "$venv" "$source_dir" <<'PY'
import os, pathlib, re, subprocess, sys
import utilization_monitor as um

venv, source = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
where = pathlib.Path(um.__file__).resolve()
assert venv.resolve() in where.parents, f"imported from {where}"
package = where.parent
assert (package / "py.typed").exists() and (package / "__init__.pyi").exists()
version = re.search(r"project\(UtilizationMonitor VERSION ([0-9.]+)",
                    (source / "CMakeLists.txt").read_text()).group(1)
assert um.__version__ == version, (um.__version__, version)
# The core is inside the extension, not a library it loads.
core = next(package.glob("_core*.so"))
needed = subprocess.run(["readelf", "-d", str(core)], capture_output=True,
                        text=True, check=True).stdout
assert "libutilization_monitor" not in needed, needed
# The cgroup's usage may pass 100 % by the tick (a few ms per CPU) that the
# kernel charged late, as when this runs in a cgroup whose CPUs are all busy.
most = 101.0
with um.Monitor(scope="container") as m:
    assert m.wait_for_new_sample(0, timeout=60)
    assert 0.0 <= m.smoothed <= most, (m.smoothed, m.container_figures())
    assert m.container_figures().allowed_cpus == len(os.sched_getaffinity(0))
# The cycle stop() cut short is in the figures too.
assert 0.0 <= m.smoothed <= most, (m.smoothed, m.container_figures())
print(f"ok: {um.__version__} from {where}, smoothed {m.smoothed:.1f} %")
PY
