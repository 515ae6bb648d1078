# shellcheck shell=bash
# Sourced by the tests that run the build as another user, or as root
# without CAP_DAC_OVERRIDE. Such a process must search every directory above
# the build, and a clone in a home of mode 0700 (Debian 12's default) or
# under `mktemp -d` lets nobody else in: the loader then cannot open the
# build's libraries (exit 127), and nothing of the build's is tested.
#
# copy_for_others PROGRAM copies PROGRAM and the libraries it loads from
# outside the system's directories into a new directory of /tmp (or
# $TMPDIR) that everyone may enter, and sets for_others_dir to it and
# for_others to the command that runs the copy (the libraries found
# through LD_LIBRARY_PATH, searched before the build's RUNPATH). The caller
# removes for_others_dir. It fails, saying why, where that directory cannot
# be reached either.
copy_for_others() {
  local program=$1 name path
  for_others_dir=$(mktemp -d) || return 1
  chmod 0755 "$for_others_dir" || return 1
  cp "$program" "$for_others_dir/" || return 1
  # "libfoo.so.3 => /path/libfoo.so.3 (0x...)": the build's own, or any
  # other from outside the system's library directories.
  while read -r name _ path _; do
    case $path in
      /*) ;;
      *) continue ;;
    esac
    case $path in
      /lib/* | /lib64/* | /usr/lib/* | /usr/lib64/*) continue ;;
    esac
    cp -L "$path" "$for_others_dir/$name" || return 1
  done < <(ldd "$program")
  chmod -R a+rX "$for_others_dir" || return 1
  # shellcheck disable=SC2034
  for_others=(env "LD_LIBRARY_PATH=$for_others_dir" "$for_others_dir/$(basename "$program")")
  local dir=$for_others_dir
  while [ "$dir" != / ]; do
    # Every directory above needs search permission for others.
    [ "$(( 0$(stat -c %a "$dir") & 01 ))" -ne 0 ] || {
      echo "copy_for_others: $dir is not searchable by other users; set TMPDIR to a directory they can enter"
      return 1
    }
    dir=$(dirname "$dir")
  done
}
