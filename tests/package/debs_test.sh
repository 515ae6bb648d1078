#!/usr/bin/env bash
# The Debian packages built by scripts/package.sh, checked as a user meets
# them. Usage: debs_test.sh DEB_DIR SOURCE_DIR CASE
#
# Cases that install run in a scratch root: an overlay over / whose writes go
# to a tmpfs, entered with chroot in a private mount namespace, so nothing
# reaches this machine's own root.
set -euo pipefail
deb_dir=$(realpath -m "$1")
source_dir=$(realpath -m "$2")
case_name=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

runtime_debs=(libutilization-monitor3_ libutilization-monitor-prometheus1_ utilmon_)
dev_debs=(libutilization-monitor-dev_ libutilization-monitor-prometheus-dev_)
python_debs=(python3-utilization-monitor_)
# The .deb file in DEB_DIR for each package-name prefix given.
debs() {
  local prefix f
  for prefix in "$@"; do
    f=$(ls "$deb_dir/$prefix"*.deb 2>/dev/null | head -n 1)
    [ -n "$f" ] || fail "no $prefix*.deb in $deb_dir"
    echo "$f"
  done
}

# Runs the script on stdin in a scratch root (see scratch_root.sh); the new
# files it leaves behind are listed in $work/left-behind.
in_scratch_root() {
  cat "$here/scratch_prelude.sh" - >"$work/case.sh"
  "$here/scratch_root.sh" "$work" "$deb_dir" "$source_dir" "$work/case.sh"
}

# After a case that ends in purge_all: only its marker may remain.
nothing_left_behind() {
  grep -qx /etc/scratch-root-marker "$work/left-behind" || fail "the scratch root saw no new files"
  if grep -vx /etc/scratch-root-marker "$work/left-behind"; then fail "purge left the files above"; fi
  echo "ok: purge left nothing behind"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "$case_name" in
  lintian)
    # lintian on the .changes as it lies in DEB_DIR, the way a user runs it:
    # every file it lists is beside it. Errors and warnings fail;
    # information tags do not.
    command -v lintian >/dev/null || skip "lintian is not installed"
    changes=$(ls "$deb_dir"/*.changes) || fail "no .changes in $deb_dir"
    [ "$(wc -l <<<"$changes")" -eq 1 ] || fail "more than one .changes in $deb_dir: $changes"
    listed=$(sed -n '/^Files:/,/^[^ ]/p' "$changes" | awk 'NF == 5 {print $5}')
    [ -n "$listed" ] || fail "$changes lists no files"
    for f in $listed; do
      [ -f "$deb_dir/$f" ] || fail "$(basename "$changes") lists $f, which is not beside it"
    done
    # lintian's scratch files in $work, not /tmp.
    status=0
    TMPDIR=$work lintian --fail-on none "$changes" >"$work/tags" 2>"$work/stderr" || status=$?
    cat "$work/tags" "$work/stderr"
    [ $status -eq 0 ] || fail "lintian exit $status"
    grep -E '^[EW]: ' "$work/tags" && fail "lintian errors or warnings"
    for f in $(debs "${runtime_debs[@]}" "${dev_debs[@]}" "${python_debs[@]}"); do
      grep -qx "$(basename "$f")" <<<"$listed" || fail "$(basename "$changes") does not list $(basename "$f")"
      echo "ok: $(basename "$f")"
    done
    ;;

  build-deps)
    # Every build dependency comes from the package list that
    # scripts/package.sh installs, so a fresh machine can build; and that
    # list holds build dependencies only, no tool of the tests.
    listed=$(sed 's/#.*//' "$source_dir"/scripts/packages/packaging.txt | tr -s ' \t' '\n' | sed '/^$/d')
    needed=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source_dir/debian/control" | sed '$d' |
      sed 's/^Build-Depends://' | tr ',' '\n' |
      sed 's/[(<\[].*//; s/[[:space:]]//g; /^$/d; s/^debhelper-compat$/debhelper/')
    [ -n "$needed" ] || fail "no Build-Depends in debian/control"
    # dpkg-buildpackage also checks for build-essential, implicitly.
    needed=$'build-essential\n'$needed
    for p in $needed; do
      grep -qx "$p" <<<"$listed" || fail "build dependency $p is not in packaging.txt"
      echo "ok: $p"
    done
    for p in $listed; do
      grep -qx "$p" <<<"$needed" || fail "packaging.txt holds $p, which building does not need"
    done
    echo "ok: packaging.txt holds the build dependencies alone"
    ;;

  contents)
    # Each package holds its share and nothing else.
    check() {  # deb, then grep -E patterns every file must match one of
      local deb=$1
      shift
      dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; /\/$/d' >"$work/files"
      local pattern
      for pattern in "$@"; do
        grep -Eq "^$pattern\$" "$work/files" || fail "$(basename "$deb"): nothing matches $pattern"
      done
      local stray
      stray=$(grep -Ev "$(printf '^%s$|' "$@" '/usr/share/doc/[^/]+/(copyright|changelog\.gz)')" "$work/files" || true)
      [ -z "$stray" ] || fail "$(basename "$deb") holds unexpected files: $stray"
      echo "ok: $(basename "$deb"): $(wc -l <"$work/files") files"
    }
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    lib=/usr/lib/$multiarch
    mapfile -t found < <(debs "${runtime_debs[@]}" "${dev_debs[@]}")
    [ ${#found[@]} -eq 5 ] || fail "missing packages"
    core=${found[0]} prom=${found[1]} tool=${found[2]} dev=${found[3]} promdev=${found[4]}
    check "$core" "$lib/libutilization_monitor\.so\.3" "$lib/libutilization_monitor\.so\.3\.[0-9.]+"
    check "$prom" "$lib/libutilization_monitor_prometheus\.so\.1" \
      "$lib/libutilization_monitor_prometheus\.so\.1\.[0-9.]+"
    # utilmon's documentation: the README, every page of docs/ and the
    # example files, uncompressed, as they link to each other by name.
    doc=/usr/share/doc/utilmon
    pages=("$doc/README\.md")
    for page in "$source_dir"/docs/*.md; do pages+=("$doc/docs/$(basename "${page//./\\.}")"); done
    for example in web.yml rules.yml scrape_config.yml scrape_config_https.yml utilmon-tls.conf; do
      pages+=("$doc/examples/${example//./\\.}")
    done
    check "$tool" /usr/bin/utilmon /usr/share/man/man1/utilmon\.1\.gz /etc/default/utilmon \
      /lib/systemd/system/utilmon\.service "$lib/utilmon/utilmon-listen\.so" "${pages[@]}"
    grep -q "$doc/" <(dpkg-deb --fsys-tarfile "$tool" | tar -xO ./etc/default/utilmon) ||
      fail "/etc/default/utilmon does not point to $doc/"
    # The pages read right where they are installed: utilmon on the PATH,
    # not the build tree's, and each example they name where a package of
    # these ships it.
    mkdir "$work/pages"
    dpkg-deb --fsys-tarfile "$tool" | tar -x -C "$work/pages" --wildcards "./usr/share/doc/utilmon/*.md"
    if grep -rn 'build/tools/utilmon' "$work/pages"; then fail "the installed pages name build/tools/utilmon"; fi
    if grep -rnE '(^|[^[:alnum:]_/.-])(\.\./)?examples/(my_service|container_service|print_utilization|prometheus_exporter)\.' \
        "$work/pages"; then
      fail "the installed pages name source-tree examples"
    fi
    for deb in "$deb_dir"/*.deb; do dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|'; done >"$work/shipped"
    named=$(grep -rhoE '/usr/share/doc/[a-z0-9.+-]+/examples/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "$work/pages" | sort -u)
    [ -n "$named" ] || fail "the installed pages name no installed example"
    for path in $named; do
      grep -qxE "$path/?" "$work/shipped" || fail "the installed pages name $path, which no package ships"
    done
    echo "ok: the installed pages name $(wc -l <<<"$named") installed examples, all shipped"
    # The server's libraries are the module's, not utilmon's; civetweb and
    # prometheus-cpp's pull library are neither.
    depends=$(dpkg-deb -f "$tool" Depends)
    echo "utilmon Depends: $depends"
    grep -Eq 'libcivetweb|libprometheus-cpp-pull' <<<"$depends" && fail "utilmon depends on civetweb or the pull library"
    for need in libssl3 libyaml-cpp0 libcrypt1 zlib1g; do
      grep -q "$need" <<<"$depends" || fail "utilmon does not depend on $need"
    done
    # gzip is the server's: the core library does not link zlib.
    grep -q zlib1g <<<"$(dpkg-deb -f "$core" Depends)" && fail "the core library depends on zlib1g"
    # The core's development files and examples; the collector's apart, so
    # that a user of the core or the C API gets no prometheus-cpp.
    check "$dev" /usr/include/utilization_monitor\.hpp /usr/include/utilization_monitor\.h \
      "$lib/libutilization_monitor\.so" "$lib/pkgconfig/utilization_monitor\.pc" \
      "$lib/cmake/UtilizationMonitor/UtilizationMonitor(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake" \
      /usr/share/doc/libutilization-monitor-dev/examples/my_service\.cpp \
      /usr/share/doc/libutilization-monitor-dev/examples/print_utilization\.c \
      '/usr/share/doc/libutilization-monitor-dev/examples/[a-z_]+\.cpp' \
      /usr/share/doc/libutilization-monitor-dev/examples/find-package/CMakeLists\.txt
    check "$promdev" /usr/include/utilization_monitor_prometheus\.hpp \
      "$lib/libutilization_monitor_prometheus\.so" "$lib/pkgconfig/utilization_monitor_prometheus\.pc" \
      "$lib/cmake/UtilizationMonitor/UtilizationMonitorPrometheusTargets(-[a-z]+)?\.cmake" \
      /usr/share/doc/libutilization-monitor-prometheus-dev/examples/prometheus_exporter\.cpp \
      /usr/share/doc/libutilization-monitor-prometheus-dev/examples/find-package-prometheus/CMakeLists\.txt
    for deb in "$core" "$prom" "$dev" "$promdev"; do
      [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
    done
    version=$(dpkg-deb -f "$core" Version)
    depends=$(dpkg-deb -f "$dev" Depends)
    echo "-dev Depends: $depends"
    for need in "libutilization-monitor3 (= $version)" \
        libboost-thread-dev libboost-atomic-dev libboost-chrono-dev libboost-system-dev; do
      grep -qF "$need" <<<"$depends" || fail "-dev does not depend on $need"
    done
    grep -E 'prometheus|curl|civetweb' <<<"$depends" && fail "the core's -dev depends on the collector's"
    depends=$(dpkg-deb -f "$promdev" Depends)
    echo "-prometheus-dev Depends: $depends"
    for need in "libutilization-monitor-dev (= $version)" "libutilization-monitor-prometheus1 (= $version)" \
        prometheus-cpp-dev; do
      grep -qF "$need" <<<"$depends" || fail "-prometheus-dev does not depend on $need"
    done
    # The add-on fills prometheus-cpp's types without calling into its core
    # library, so its tie to that ABI has to be stated.
    dpkg-deb -f "$prom" Depends | grep -q 'libprometheus-cpp-core1\.0' ||
      fail "the add-on does not depend on libprometheus-cpp-core1.0"
    # The Python module: the package directory in Debian's dist-packages,
    # for the python3 it was built for.
    py=$(debs "${python_debs[@]}")
    check "$py" /usr/lib/python3/dist-packages/utilization_monitor/__init__\.pyi? \
      /usr/lib/python3/dist-packages/utilization_monitor/py\.typed \
      '/usr/lib/python3/dist-packages/utilization_monitor/_core\.cpython-3[0-9]+-[a-z0-9_]+-linux-gnu\.so' \
      /usr/share/doc/python3-utilization-monitor/examples/print_utilization\.py \
      /usr/share/doc/python3-utilization-monitor/examples/psutil_beside\.py
    depends=$(dpkg-deb -f "$py" Depends)
    echo "python3-utilization-monitor Depends: $depends"
    for need in "libutilization-monitor3 (>= $version)" "python3 (>= 3." "python3 (<< 3."; do
      grep -qF "$need" <<<"$depends" || fail "the Python module does not depend on $need"
    done
    # The conffile is registered as one, so purge removes it and upgrades keep
    # an operator's edits.
    dpkg-deb --ctrl-tarfile "$tool" | tar -xO ./conffiles | grep -qx /etc/default/utilmon ||
      fail "/etc/default/utilmon is not a conffile"
    ;;

  runtime-closure)
    # Everything apt would install for utilmon on a machine with nothing
    # installed, resolved against the real archive: no -dev package.
    in_scratch_root <<'EOF'
empty=$(mktemp)
apt-get -s -o Dir::State::status="$empty" -o APT::Install-Recommends=true install \
  /debs/libutilization-monitor3_*.deb /debs/libutilization-monitor-prometheus1_*.deb \
  /debs/utilmon_*.deb >/tmp/plan
grep '^Inst ' /tmp/plan | awk '{print $2}' | sort >/tmp/installed
echo "$(wc -l </tmp/installed) packages would be installed"
grep -qx utilmon /tmp/installed || fail "utilmon not in the plan"
grep -qx libc6 /tmp/installed || fail "the plan does not start from nothing"
if grep -E -- '-dev(:[a-z0-9]+)?$' /tmp/installed; then fail "-dev packages above"; fi
grep -E '^(libboost|libprometheus|libcivetweb|libutilization|libssl|libyaml|libcrypt)' /tmp/installed || true
if grep -E '^(libcivetweb|libprometheus-cpp-pull)' /tmp/installed; then fail "civetweb or the pull library in the plan"; fi
# The core's -dev, for a user of the C++ or C API: Boost's development
# packages and the compiler's, nothing of the collector.
apt-get -s -o Dir::State::status="$empty" -o APT::Install-Recommends=true install \
  /debs/libutilization-monitor3_*.deb /debs/libutilization-monitor-dev_*.deb >/tmp/plan
grep '^Inst ' /tmp/plan | awk '{print $2}' | sort >/tmp/installed
echo "$(wc -l </tmp/installed) packages would be installed with libutilization-monitor-dev"
grep -qx libutilization-monitor-dev /tmp/installed || fail "libutilization-monitor-dev not in the plan"
if grep -E '^(prometheus|libprometheus|libutilization-monitor-prometheus|libcurl|libcivetweb|civetweb)' /tmp/installed; then
  fail "the core's -dev pulls in the collector's packages above"
fi
EOF
    ;;

  utilmon)
    # utilmon and its libraries installed, run, then purged without a trace.
    in_scratch_root <<'EOF'
install_debs libutilization-monitor3 libutilization-monitor-prometheus1 utilmon
version=$(dpkg-query -W -f='${Version}' utilmon)
[ "$(utilmon --version)" = "utilmon $version" ] || fail "--version: $(utilmon --version)"
utilmon --count 1 --format csv >/tmp/out || fail "utilmon exit $?"
cat /tmp/out
[ "$(head -n 1 /tmp/out)" = time,smoothed,raw,average_busy,least_busy,highest_mean,pressure_some,cause,wait,wait_source,steal ] && [ "$(wc -l </tmp/out)" -eq 2 ] || fail "csv"
packaged_lib /usr/bin/utilmon
man -w utilmon >/dev/null 2>&1 || [ -e /usr/share/man/man1/utilmon.1.gz ] || fail "no man page"
# Installed, not enabled.
[ -e /lib/systemd/system/utilmon.service ] || fail "no unit"
ls /etc/systemd/system/*.wants/utilmon.service 2>/dev/null && fail "the unit is enabled"
. /etc/default/utilmon
case " $ARGS " in *" --listen "*) ;; *) fail "/etc/default/utilmon: ARGS has no --listen: $ARGS" ;; esac
echo "ok: installed and ran utilmon $version"
purge_all
EOF
    nothing_left_behind
    ;;

  python)
    # The Python module installed with apt, imported and used by Debian's
    # python3 from elsewhere than the source tree, then purged without a
    # trace (the byte-compiled files included).
    in_scratch_root <<'EOF'
install_debs libutilization-monitor3 python3-utilization-monitor
version=$(dpkg-query -W -f='${Version}' python3-utilization-monitor)
cd /
python3 - "$version" <<'PY' || fail "the module"
import os, sys, utilization_monitor as um
assert um.__file__.startswith("/usr/lib/python3/dist-packages/utilization_monitor/"), um.__file__
assert um.__version__ == sys.argv[1].split("-")[0], (um.__version__, sys.argv[1])
with um.Monitor(scope="container") as m:
    assert m.wait_for_new_sample(0, timeout=60)
    # The cgroup's usage may pass 100 % by a tick the kernel charged late.
    assert 0.0 <= m.smoothed <= 101.0, m.smoothed
    assert m.container_figures().allowed_cpus == len(os.sched_getaffinity(0))
assert 0.0 <= um.sample(1) <= 100.0
assert "wait_for_new_sample(seen, timeout=None)" in um.Monitor.wait_for_new_sample.__doc__
print("ok: imported", um.__file__, um.__version__)
PY
packaged_lib /usr/lib/python3/dist-packages/utilization_monitor/_core.*.so
purge_all
EOF
    nothing_left_behind
    ;;

  dev)
    # Host programs built against the installed -dev packages through
    # find_package and through pkg-config, and the examples they ship, run
    # against the runtime libraries: first the core's alone, where asking
    # for the collector fails naming its package, then the collector's.
    in_scratch_root <<'EOF'
install_debs libutilization-monitor3 libutilization-monitor-dev
version=$(dpkg-query -W -f='${Version}' libutilization-monitor-dev)
configure_and_build() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja >/tmp/cmake.log 2>&1 || { cat /tmp/cmake.log; fail "cmake $1"; }
  cmake --build "$2" >/tmp/build.log 2>&1 || { cat /tmp/build.log; fail "build $1"; }
}
echo "== find_package: /src/tests/package/consumer"
configure_and_build /src/tests/package/consumer /tmp/package-build
packaged_lib /tmp/package-build/consumer
/tmp/package-build/consumer >/tmp/out || { cat /tmp/out; fail "package consumer"; }
head -n 3 /tmp/out

echo "== the installed examples"
examples=/usr/share/doc/libutilization-monitor-dev/examples
mkdir /tmp/find-package
cp "$examples"/find-package/CMakeLists.txt "$examples"/my_service.cpp /tmp/find-package/
configure_and_build /tmp/find-package /tmp/find-package-build
packaged_lib /tmp/find-package-build/my_service
/tmp/find-package-build/my_service || fail "the installed my_service.cpp"
# shellcheck disable=SC2046
cc -std=c99 -o /tmp/print_utilization_c "$examples"/print_utilization.c $(pkg-config --cflags --libs utilization_monitor)
/tmp/print_utilization_c 1 host || fail "the installed print_utilization.c"

echo "== COMPONENTS prometheus without the collector's -dev"
if cmake -S /src/tests/prometheus/consumer -B /tmp/no-prometheus -G Ninja >/tmp/cmake.log 2>&1; then
  fail "find_package found the collector without its -dev package"
fi
grep -q 'libutilization-monitor-prometheus-dev' /tmp/cmake.log || { cat /tmp/cmake.log; fail "the failure does not name libutilization-monitor-prometheus-dev"; }
echo "ok: $(grep -m 1 'libutilization-monitor-prometheus-dev' /tmp/cmake.log)"

echo "== pkg-config"
pkg-config --exists --print-errors "utilization_monitor = $version"
# shellcheck disable=SC2046
c++ -std=c++11 -o /tmp/pc-consumer /src/tests/package/consumer/main.cpp \
  $(pkg-config --cflags --libs utilization_monitor)
/tmp/pc-consumer

install_debs libutilization-monitor-prometheus1 libutilization-monitor-prometheus-dev
echo "== find_package: /src/tests/prometheus/consumer"
configure_and_build /src/tests/prometheus/consumer /tmp/prometheus-build
packaged_lib /tmp/prometheus-build/consumer
/tmp/prometheus-build/consumer >/tmp/out || { cat /tmp/out; fail "prometheus consumer"; }
head -n 3 /tmp/out
# Not ldd | grep -q: under pipefail, ldd's SIGPIPE when grep stops early
# would read as a miss.
grep -q 'libutilization_monitor_prometheus\.so\.1 => /' <<<"$(ldd /tmp/prometheus-build/consumer)" ||
  fail "the add-on consumer does not load the add-on"
examples=/usr/share/doc/libutilization-monitor-prometheus-dev/examples
mkdir /tmp/find-package-prometheus
cp "$examples"/find-package-prometheus/CMakeLists.txt /tmp/find-package-prometheus/
cp "$examples"/prometheus_exporter.cpp /tmp/find-package-prometheus/my_service.cpp
configure_and_build /tmp/find-package-prometheus /tmp/find-package-prometheus-build
packaged_lib /tmp/find-package-prometheus-build/my_service
pkg-config --exists --print-errors utilization_monitor_prometheus
# shellcheck disable=SC2046
c++ -std=c++11 -o /tmp/pc-prometheus-consumer /src/tests/prometheus/consumer/main.cpp \
  $(pkg-config --cflags --libs utilization_monitor_prometheus)
/tmp/pc-prometheus-consumer >/tmp/out || { cat /tmp/out; fail "pkg-config add-on consumer"; }
purge_all
EOF
    nothing_left_behind
    ;;

  unit)
    # systemd's own check of the installed unit, with utilmon in place.
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
    in_scratch_root <<'EOF'
install_debs libutilization-monitor3 libutilization-monitor-prometheus1 utilmon
unit=/lib/systemd/system/utilmon.service
# Warnings do not change verify's status, so any word from it fails.
out=$(systemd-analyze verify "$unit" 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "verify: $out"
echo "ok: systemd-analyze verify"
# The sandbox stays tight: systemd rates the unit's exposure OK or better.
systemd-analyze security --offline=yes "$unit" >/tmp/security || true
tail -n 1 /tmp/security
tail -n 1 /tmp/security | grep -Eq ' (OK|SAFE|PERFECT)' || { cat /tmp/security; fail "exposure"; }
exposure=$(tail -n 1 /tmp/security | grep -Eo '[0-9]+\.[0-9]+' | head -n 1)
awk -v e="$exposure" 'BEGIN { exit !(e + 0 <= 1.1) }' ||
  { cat /tmp/security; fail "exposure $exposure above 1.1"; }
# A leak cannot take the host's memory.
grep -Eq '^MemoryMax=[0-9]+M$' "$unit" || fail "no MemoryMax in the unit"
EOF
    ;;

  lifecycle)
    # The maintainer scripts against a stand-in systemctl that records its
    # calls: installing neither enables nor starts the service; once an
    # operator has enabled it, an upgrade restarts it and removal stops it.
    in_scratch_root <<'EOF'
# As on a booted machine: systemd running, no policy-rc.d veto (containers
# often have one), and the stand-in first on the PATH that apt gives dpkg.
mkdir -p /run/systemd/system /usr/local/sbin
[ ! -e /usr/sbin/policy-rc.d ] || mv /usr/sbin/policy-rc.d /tmp/policy-rc.d
echo 'DPkg::Path "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin";' >/etc/apt/apt.conf.d/99scratch-path
cat >/usr/local/sbin/systemctl <<'FAKE'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
case " $* " in
  *" is-enabled "*)
    if [ -L /etc/systemd/system/multi-user.target.wants/utilmon.service ]; then echo enabled
    else echo disabled; exit 1; fi ;;
  *" is-active "*) [ -e /tmp/active ] || exit 3 ;;
esac
exit 0
FAKE
chmod +x /usr/local/sbin/systemctl
acted() { grep -E "(^| )$1 (-- )?utilmon\.service" /tmp/systemctl.log; }

install_debs libutilization-monitor3 libutilization-monitor-prometheus1 utilmon
grep -q daemon-reload /tmp/systemctl.log || fail "the stand-in systemctl was not called"
acted '(start|restart)' && fail "installing started the service"
# With systemd running, deb-systemd-helper enables through systemctl preset.
acted '(enable|preset)' && fail "installing enabled the service"
[ -z "$(ls /etc/systemd/system/*.wants/utilmon.service 2>/dev/null)" ] || fail "a wants link"
echo "ok: installed, neither enabled nor started"

# systemctl enable --now utilmon, as far as the scripts can tell.
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /lib/systemd/system/utilmon.service /etc/systemd/system/multi-user.target.wants/
touch /tmp/active
: >/tmp/systemctl.log
apt-get install -y -q --reinstall /debs/utilmon_*.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail reinstall; }
acted restart >/dev/null || { cat /tmp/systemctl.log; fail "an upgrade did not restart the enabled service"; }
echo "ok: an upgrade restarts the enabled service"

: >/tmp/systemctl.log
apt-get remove -y -q utilmon >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail remove; }
acted stop >/dev/null || { cat /tmp/systemctl.log; fail "removal did not stop the service"; }
echo "ok: removal stops it"
rm -rf /usr/local/sbin/systemctl /run/systemd/system /etc/apt/apt.conf.d/99scratch-path
[ ! -e /tmp/policy-rc.d ] || mv /tmp/policy-rc.d /usr/sbin/policy-rc.d
purge_all
EOF
    nothing_left_behind
    ;;

  service)
    # What systemd would run: ExecStart from the installed unit with ARGS
    # from /etc/default/utilmon, as an unprivileged user without new
    # privileges, on a free port instead of the default one. A real HTTP
    # client scrapes it; SIGTERM stops it cleanly.
    command -v curl >/dev/null || skip "curl is not installed"
    in_scratch_root <<'EOF'
install_debs libutilization-monitor3 libutilization-monitor-prometheus1 utilmon
unit=/lib/systemd/system/utilmon.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = '/usr/bin/utilmon $ARGS' ] || fail "ExecStart: $exec_start"
ARGS=
. /etc/default/utilmon
[ "$ARGS" = "--listen 127.0.0.1:10190" ] || fail "default ARGS: $ARGS"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
args=${ARGS/:10190/:$port}
# shellcheck disable=SC2086
setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
  /usr/bin/utilmon $args >/tmp/stdout 2>/tmp/stderr &
pid=$!
# The smoothed figure appears with the first sample, one interval in.
sample='^utilization_monitor_smoothed_ratio [0-9.e+-]+$'
for _ in $(seq 300); do
  curl -sf --max-time 5 "http://127.0.0.1:$port/metrics" >/tmp/metrics 2>/dev/null &&
    grep -Eq "$sample" /tmp/metrics && break
  kill -0 $pid 2>/dev/null || { cat /tmp/stderr; fail "utilmon exited"; }
  sleep 0.1
done
grep -E "$sample" /tmp/metrics || { kill $pid; cat /tmp/metrics; fail "no utilization sample on port $port"; }
kill -TERM $pid
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { cat /tmp/stderr; fail "exit $status on SIGTERM"; }
[ ! -s /tmp/stdout ] || fail "wrote to stdout: $(head -n 1 /tmp/stdout)"
echo "ok: served /metrics on 127.0.0.1:$port as nobody, stopped on SIGTERM"
EOF
    ;;

  sandbox)
    # systemd cannot run here, so its sandbox is checked against what
    # utilmon does: every system call it makes while serving and stopping is
    # one the unit's SystemCallFilter= allows, its sockets are of the
    # RestrictAddressFamilies= families, it opens no file for writing
    # (ProtectSystem=strict) and maps no memory writable and executable
    # (MemoryDenyWriteExecute=).
    command -v strace >/dev/null || skip "strace is not installed"
    command -v curl >/dev/null || skip "curl is not installed"
    in_scratch_root <<'EOF'
install_debs libutilization-monitor3 libutilization-monitor-prometheus1 utilmon
unit=/lib/systemd/system/utilmon.service
# A group's system calls, nested groups expanded.
expand() {
  local name
  for name in "$@"; do
    case $name in
      @*) expand $(systemd-analyze syscall-filter "$name" | sed '1d; s/#.*//; /^[[:space:]]*$/d') ;;
      *) echo "$name" ;;
    esac
  done
}
: >/tmp/allowed
: >/tmp/denied
while IFS= read -r line; do
  case $line in
    "~"*) expand ${line#\~} >>/tmp/denied ;;
    *) expand $line >>/tmp/allowed ;;
  esac
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s /tmp/allowed ] || fail "no SystemCallFilter= allow list in the unit"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
[ -n "$families" ] || fail "no RestrictAddressFamilies= in the unit"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
strace -f -qq -o /tmp/trace /usr/bin/utilmon --listen 127.0.0.1:$port >/tmp/stdout 2>/tmp/stderr &
tracer=$!
served=
for _ in $(seq 300); do
  curl -sf --max-time 5 "http://127.0.0.1:$port/metrics" 2>/dev/null |
    grep -q '^utilization_monitor_smoothed_ratio ' && { served=1; break; }
  sleep 0.2
done
# Else the trace would hold start-up alone, and no request served.
[ -n "$served" ] || fail "utilmon did not serve a sample under strace"
curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$port/no-such-page" || true
pid=$(pgrep -P $tracer -x utilmon) || fail "utilmon is not running under strace"
kill -TERM "$pid"
status=0
wait $tracer || status=$?
[ $status -eq 0 ] || { cat /tmp/stderr; fail "exit $status on SIGTERM"; }

sed -E 's/^[0-9]+ +//' /tmp/trace | grep -oE '^[a-z0-9_]+\(' | tr -d '(' | sort -u >/tmp/called
echo "$(wc -l </tmp/called) distinct system calls"
bad=$(while read -r call; do
  grep -qx "$call" /tmp/allowed && ! grep -qx "$call" /tmp/denied || echo "$call"
done </tmp/called)
[ -z "$bad" ] || fail "system calls the unit forbids: $bad"
for family in $(grep -oE 'socket\(AF_[A-Z0-9]+' /tmp/trace | sed 's/socket(//' | sort -u); do
  [[ " $families " == *" $family "* ]] || fail "a socket of family $family"
done
if grep -E 'open(at)?\(.*O_(WRONLY|RDWR|CREAT)' /tmp/trace; then fail "opened a file for writing"; fi
if grep -E 'PROT_(WRITE\|PROT_EXEC|EXEC\|PROT_WRITE)' /tmp/trace; then fail "writable and executable memory"; fi
echo "ok: within the unit's system call filter, address families and read-only file system"
EOF
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
