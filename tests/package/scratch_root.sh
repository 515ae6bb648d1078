#!/usr/bin/env bash
# Runs CASE_SCRIPT as root in a scratch root: an overlay over / whose writes
# go to a tmpfs, entered with chroot in a private mount namespace, so nothing
# reaches this machine's own root. DEB_DIR is at /debs and SOURCE_DIR (the
# project) at /src, both read-only. Afterwards, WORK/left-behind lists the files the
# script created that this machine does not have, leaving out the package
# manager's state, caches and logs, which purging rightly keeps.
#
#   scratch_root.sh WORK DEB_DIR SOURCE_DIR CASE_SCRIPT
set -euo pipefail
if [ "${SCRATCH_ROOT_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: a scratch root needs root"; exit 77; }
  # shellcheck source=private_mounts.sh
  . "$(dirname "$0")/private_mounts.sh"
  if why=$(private_mounts_unavailable); then echo "skipped: $why"; exit 77; fi
  SCRATCH_ROOT_INSIDE=1 exec unshare -m "$0" "$@"
fi
work=$1 deb_dir=$2 source_dir=$3 case_script=$4
tests_in_root=/src/tests/package

mount --make-rprivate /
layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
root=$layers/root
mount -t overlay overlay -o lowerdir=/,upperdir="$layers/upper",workdir="$layers/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/debs" "$root/src"
mount --bind -o ro "$deb_dir" "$root/debs"
mount --bind -o ro "$source_dir" "$root/src"
cp "$case_script" "$root/tmp/scratch-case.sh"
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive bash -euo pipefail "$@"
}

# The case starts where a user starts: none of this project's packages
# installed, even on a machine that has them (purged in the scratch root
# only; the files they leave out are whiteouts, not files left behind).
in_root "$tests_in_root/purge_ours.sh" </dev/null || { echo "FAIL: cannot purge this machine's copies"; exit 1; }

status=0
in_root /tmp/scratch-case.sh || status=$?
# A case that failed half-way may leave its daemon running: end whatever
# still runs in this root, so that the test ends.
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
done

# Whiteouts (character devices) are files the script removed; the rest of
# the upper layer is what it wrote.
(cd "$layers/upper" && find . -mindepth 1 \
  \( -path ./tmp -o -path ./run -o -path ./root -o -path ./debs -o -path ./src \
     -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) -prune \
  -o ! -type c -print |
  while IFS= read -r f; do
    f=/${f#./}
    [ -e "$f" ] || [ -L "$f" ] || echo "$f"
  done | sort) >"$work/left-behind"
exit $status
