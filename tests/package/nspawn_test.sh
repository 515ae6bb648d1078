#!/usr/bin/env bash
# The packaged service run for real: the packages installed in an overlay
# over this machine's root (writes go to a tmpfs), booted with
# systemd-nspawn so that systemd is PID 1, and utilmon.service started by it
# with its whole sandbox. The container shares this machine's network, so
# clients on 127.0.0.1 reach the service; it listens on a free port.
#
#   nspawn_test.sh DEB_DIR SOURCE_DIR CASE
#
#   plain       the default configuration, on another port
#   cgroups-mounted-twice
#               the same, with the cgroup hierarchies mounted a second time
#   web-config  --web-config with examples/prometheus/web.yml (TLS, basic
#               auth) and the drop-in utilmon-tls.conf: the private key
#               readable by root only and handed to the dynamic user with
#               LoadCredential=; without it the start fails with exit 2
set -euo pipefail
deb_dir=$(realpath -m "$1")
source_dir=$(realpath -m "$2")
case_name=$3
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

# True in a chroot: / is not PID 1's root; where PID 1's root is out of
# reach (some virtual machines' init), when no mount of a whole file system
# is at /.
in_chroot() {
  if [ -r /proc/1/root/. ]; then
    ! [ / -ef /proc/1/root ]
  else
    ! awk '$4 == "/" && $5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo
  fi
}

if [ "${NSPAWN_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
  for tool in systemd-nspawn nsenter unshare curl openssl python3; do
    command -v $tool >/dev/null || skip "$tool is not installed"
  done
  [ -x /lib/systemd/systemd ] || skip "no systemd on this machine to boot"
  # From a chroot (as Debian's builders run test suites) the container's
  # systemd does not come up: only the machine's own root boots one.
  in_chroot && skip "in a chroot: systemd-nspawn boots no container from here"
  # shellcheck source=private_mounts.sh
  . "$(dirname "$0")/private_mounts.sh"
  if why=$(private_mounts_unavailable); then skip "$why"; fi
  NSPAWN_TEST_INSIDE=1 exec unshare -m "$0" "$@"
fi

work=$(mktemp -d /tmp/nspawn-test-XXXXXX)
nspawn_pid=
leader=
# nspawn --keep-unit makes its payload and supervisor cgroups inside the one
# it is started in: start it in cgroups of this test's own (v2 and systemd's
# named hierarchy, where mounted), so that removing them removes all it made.
cgroups=()
remove_cgroups() {
  local cg pid pids
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] || continue
    # Whatever the container left behind, then the tree, deepest first.
    for _ in $(seq 50); do
      pids=$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [ -z "$pids" ] && break
      for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
      sleep 0.1
    done
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
    if [ -d "$cg" ]; then echo "warning: could not remove $cg"; fi
  done
}
cleanup() {
  local status=$?
  if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  if [ -n "$nspawn_pid" ]; then
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  remove_cgroups
  if [ "$status" -ne 0 ] && [ -f "$work/console" ]; then
    echo "---- container console (last lines)"
    tail -n 40 "$work/console"
  fi
  # The mounts go with this mount namespace; the directory with them.
  umount -R "$work/layers" 2>/dev/null || true
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT

mount --make-rprivate /
mkdir "$work/layers"
mount -t tmpfs tmpfs "$work/layers"
mkdir "$work/layers/upper" "$work/layers/work" "$work/layers/root"
if [ "$case_name" = cgroups-mounted-twice ]; then
  # In this mount namespace only, under the tmpfs that goes at the end.
  mkdir -p "$work/layers/again/v2" "$work/layers/again/systemd"
  if findmnt -rn -t cgroup2 >/dev/null; then
    mount -t cgroup2 cgroup2 "$work/layers/again/v2" || fail "cannot mount cgroup2 again"
  fi
  if findmnt -rn -t cgroup -o OPTIONS | grep -Eq '(^|,)name=systemd(,|$)'; then
    mount -t cgroup -o none,name=systemd cgroup "$work/layers/again/systemd" ||
      fail "cannot mount the name=systemd hierarchy again"
  fi
fi
# A hierarchy mounted at several places (one superblock: one major:minor)
# is one tree, where the cgroup can be made once: one mount of each.
while read -r mount; do
  cgroups+=("$mount/utilmon-nspawn-test-$$")
done < <(findmnt -rn -t cgroup2,cgroup -o TARGET,MAJ:MIN,FSTYPE,OPTIONS |
  awk '($3 == "cgroup2" || $4 ~ /(^|,)name=systemd(,|$)/) && !seen[$2]++ { print $1 }')
root=$work/layers/root
mount -t overlay overlay -o lowerdir=/,upperdir="$work/layers/upper",workdir="$work/layers/work" "$root"
# Its own machine: a machine id of its own, no leftovers of this one's run.
systemd-id128 new >"$root/etc/machine-id"
rm -rf "${root:?}/run/"* "$root/tmp/"* 2>/dev/null || true
mkdir -p "$root/debs"
cp "$deb_dir"/libutilization-monitor[0-9]_*.deb "$deb_dir"/libutilization-monitor-prometheus1_*.deb \
  "$deb_dir"/utilmon_*.deb "$root/debs/"

in_root() {
  mount -t proc proc "$root/proc"
  local status=0
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    bash -euo pipefail -c "$1" || status=$?
  umount "$root/proc"
  return $status
}
# The packages as built, not a copy this machine may have installed.
cp "$source_dir/tests/package/purge_ours.sh" "$root/debs/"
in_root '/debs/purge_ours.sh && apt-get install -y -q --no-install-recommends /debs/*.deb >/tmp/apt.log 2>&1 ||
  { cat /tmp/apt.log; exit 1; }' || fail "installing the packages"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scheme=http
curl_args=()
case "$case_name" in
  plain | cgroups-mounted-twice)
    sed -i "s/127.0.0.1:10190/127.0.0.1:$port/" "$root/etc/default/utilmon"
    grep -q "^ARGS=\"--listen 127.0.0.1:$port\"" "$root/etc/default/utilmon" ||
      fail "no ARGS line to point at port $port in /etc/default/utilmon"
    ;;
  web-config)
    (
      cd "$work"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
        -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key \
        -out tls.csr -subj /CN=127.0.0.1 2>/dev/null
      echo "subjectAltName=IP:127.0.0.1" >san.ext
      openssl x509 -req -in tls.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -out tls.crt -extfile san.ext 2>/dev/null
    )
    # The README's files as they are: examples/prometheus/web.yml (its user
    # "prometheus" with the password "change-me") and the drop-in that hands
    # the root-only key to the dynamic user.
    install -d -m 0755 "$root/etc/utilmon"
    install -m 0644 "$work/tls.crt" "$root/etc/utilmon/tls.crt"
    install -m 0600 -o root -g root "$work/tls.key" "$root/etc/utilmon/tls.key"
    install -m 0644 "$source_dir/examples/prometheus/web.yml" "$root/etc/utilmon/web.yml"
    echo "ARGS=\"--listen 127.0.0.1:$port --web-config /etc/utilmon/web.yml\"" >"$root/etc/default/utilmon"
    install -d "$root/etc/systemd/system/utilmon.service.d"
    install -m 0644 "$source_dir/examples/prometheus/utilmon-tls.conf" \
      "$root/etc/systemd/system/utilmon.service.d/tls.conf"
    scheme=https
    curl_args=(--cacert "$work/ca.crt" -u prometheus:change-me)
    ;;
  *) fail "unknown case $case_name" ;;
esac
in_root 'systemctl enable utilmon.service >/dev/null 2>&1' || fail "systemctl enable"

mkdir "${cgroups[@]}" || fail "cannot make the test's cgroups"
# shellcheck disable=SC2016
sh -c 'n=$1; shift; while [ "$n" -gt 0 ]; do echo $$ >"$1/cgroup.procs" || exit 1; shift; n=$((n - 1)); done
    exec systemd-nspawn "$@"' sh "${#cgroups[@]}" "${cgroups[@]}" \
  -q -b -D "$root" --register=no --keep-unit --link-journal=no \
  --console=pipe >"$work/console" 2>&1 </dev/null &
nspawn_pid=$!
# Where no container boots (a chroot of a root whose / is an overlay or
# another mount, as Debian's builders have, seen from a pid namespace of its
# own so that it does not look like a chroot), nspawn gives up or the
# container's systemd never answers: this machine's limit, said as the skip's
# reason. Once its manager answers, whatever the service does counts.
# (The console's last lines follow, from cleanup.)
no_boot() { skip "no container boots here ($1)"; }
# The container's PID 1 is nspawn's child once it has booted far enough.
for _ in $(seq 300); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || no_boot "systemd-nspawn exited before a systemd ran"
  sleep 0.1
done
[ -n "$leader" ] || no_boot "no systemd in the container after 30 s"
inside() { nsenter -t "$leader" -a "$@"; }
system_state=
for _ in $(seq 300); do
  system_state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $system_state in '' | offline | unknown) ;; *) break ;; esac
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
case $system_state in
  '' | offline | unknown) no_boot "its systemd does not answer: ${system_state:-no state}" ;;
esac
# The service's start is what counts, not the rest of the boot.
unit_state=
for _ in $(seq 300); do
  unit_state=$(inside systemctl is-active utilmon.service 2>/dev/null || true)
  case $unit_state in active|failed) break ;; esac
  sleep 0.2
done
echo "container: $(inside systemctl is-system-running 2>/dev/null || true); utilmon.service: $unit_state"

url="$scheme://127.0.0.1:$port/metrics"
sample='^utilization_monitor_smoothed_ratio [0-9.e+-]+$'
for _ in $(seq 150); do
  curl -sf --max-time 5 "${curl_args[@]}" "$url" >"$work/metrics" 2>/dev/null &&
    grep -Eq "$sample" "$work/metrics" && break
  sleep 0.2
done
if ! grep -Eq "$sample" "$work/metrics" 2>/dev/null; then
  inside systemctl status --no-pager utilmon.service || true
  inside journalctl --no-pager -u utilmon.service | tail -n 20 || true
  fail "no sample from the service at $url"
fi
echo "ok: utilmon.service under systemd serves $url"
inside systemctl show -p User,DynamicUser,MainPID utilmon.service | tr '\n' ' '
echo

# The sandbox as systemd rates it, on the unit as it runs.
score=$(inside systemd-analyze security --no-pager utilmon.service | tail -n 1)
echo "$score"
exposure=$(echo "$score" | grep -Eo '[0-9]+\.[0-9]+' | head -n 1)
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 1.5 else 1)" "$exposure" ||
  fail "exposure $exposure above 1.5"

if [ "$case_name" = web-config ]; then
  code=$(curl -s --max-time 5 --cacert "$work/ca.crt" -o /dev/null -w '%{http_code}' "$url")
  [ "$code" = 401 ] || fail "no credentials: HTTP $code, expected 401"
  echo "ok: 401 without credentials"
  # The dynamic user cannot read the root-only key itself: without the
  # credential the start fails, as a bad configuration (exit 2, no retry).
  sed -i 's|/run/credentials/utilmon.service/tls.key|/etc/utilmon/tls.key|' "$root/etc/utilmon/web.yml"
  rm "$root/etc/systemd/system/utilmon.service.d/tls.conf"
  inside systemctl daemon-reload
  inside systemctl restart utilmon.service 2>/dev/null || true
  for _ in $(seq 100); do
    [ "$(inside systemctl show -p ActiveState --value utilmon.service)" = failed ] && break
    sleep 0.1
  done
  result=$(inside systemctl show -p Result,ExecMainStatus utilmon.service | tr '\n' ' ')
  echo "$result"
  case $result in *ExecMainStatus=2*) ;; *) fail "without the credential: $result" ;; esac
  inside journalctl --no-pager -u utilmon.service | grep -F 'tls.key' | tail -n 1
  echo "ok: the key file itself is out of the dynamic user's reach (exit 2)"
fi
inside systemctl stop utilmon.service
echo "ok: stopped"
