# Helpers for the scripts that debs_test.sh runs in a scratch root.
fail() { echo "FAIL: $*"; exit 1; }

# Installs the named packages from /debs with apt, as a user would.
install_debs() {
  local p debs=()
  for p in "$@"; do debs+=(/debs/"$p"_*.deb); done
  apt-get install -y -q --no-install-recommends "${debs[@]}" >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; fail "apt-get install $*"; }
}

# Purges every package built here, and what apt pulled in for them, then
# drops a marker so that the caller can tell its file check saw this root.
purge_all() {
  local ours
  ours=$(dpkg-query -W -f='${Package}\n' 'libutilization-monitor*' utilmon python3-utilization-monitor 2>/dev/null || true)
  # shellcheck disable=SC2086
  apt-get purge -y -q --autoremove $ours >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get purge"; }
  if dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null |
      grep -E '^.[^n].? (utilmon|libutilization|python3-utilization)'; then
    fail "still known to dpkg"
  fi
  touch /etc/scratch-root-marker
}

# The library a program loads must be the one the package installed.
packaged_lib() {
  local found
  found=$(ldd "$1" | awk '/libutilization_monitor\.so\.3 / {print $3}')
  [ -n "$found" ] &&
    [ "$(realpath "$found")" = "$(realpath "$(dpkg -L libutilization-monitor3 | grep 'so\.3$')")" ] ||
    fail "$1 loads ${found:-no libutilization_monitor.so.3}, not the packaged library"
}
