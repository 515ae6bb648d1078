#!/usr/bin/env bash
# The wheel, built offline from a copy of the source tree with Debian's
# tools, installed into a fresh venv and imported there from another
# directory, with no libutilization_monitor installed or on any path.
# "python-wheel" runs docs/python.md's block of that name, as written, to
# do it.
#
#   wheel_test.sh SOURCE_DIR PYTHON pip|build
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
  *) fail "unknown way $how" ;;
esac || { cat "$work/build.log"; fail "the wheel did not build"; }
wheel=$(find "$work/dist" "$work/src/dist" -name 'utilization_monitor-*.whl' 2>/dev/null | head -n 1 || true)
[ -n "$wheel" ] || fail "no wheel"
echo "built $(basename "$wheel")"

if [ "$how" != python-wheel ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --no-index --no-deps "$wheel" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "pip install"; }
fi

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
with um.Monitor(scope="container") as m:
    assert m.wait_for_new_sample(0, timeout=60)
    assert 0.0 <= m.smoothed <= 100.0
    assert m.container_figures().allowed_cpus == len(os.sched_getaffinity(0))
print(f"ok: {um.__version__} from {where}, smoothed {m.smoothed:.1f} %")
PY
