# Sourced by the tests that mount things in a mount namespace of their own.
# private_mounts_unavailable prints why such a namespace cannot be had here
# and returns 0, or returns 1 when it can: its mounts must stay private (so
# that none reaches the machine), and / must be a mount point to be made
# private, which in a chroot of a plain directory it is not.
private_mounts_unavailable() {
  command -v unshare >/dev/null || { echo "unshare is missing"; return 0; }
  if ! unshare -m --propagation private true 2>/dev/null; then
    if command -v mountpoint >/dev/null && ! mountpoint -q /; then
      echo "/ is not a mount point (a chroot?), so no private mount namespace"
    else
      echo "no private mount namespace: $(unshare -m --propagation private true 2>&1)"
    fi
    return 0
  fi
  return 1
}
