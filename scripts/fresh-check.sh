#!/usr/bin/env bash
# scripts/fresh-check.sh: the README's two commands, each run first on a
# fresh Debian 12 root of its own, as a newcomer would run them.
#
# One minimal root is made with mmdebstrap (minbase plus git, make and
# ca-certificates, from the host's apt sources), and each command gets a
# copy of it: `make test` with ../shared copied beside the clone, `make
# demo` without it. The project is cloned from this checkout's HEAD, so what
# is checked is what was committed. Inside, via chroot, with /proc, /sys and
# /dev bind-mounted, the command runs as root with a clean environment.
# Each command's status, wall time and last lines are printed; the roots
# are removed afterwards. The demo's root may then hold at most
# DEMO_PACKAGE_LIMIT packages (the minimal base's included).
#
# The roots share one apt download cache: that changes what is downloaded,
# not what is installed. FRESH_CHECK_CACHE=DIR keeps it in DIR across runs.
# Each command's whole output stays in build/fresh-check/NAME.log, and the
# tests a run skipped are listed: a package missing from the install steps
# shows there as a test skipped for want of its program.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
logs=$top/build/fresh-check
shared=$(cd "$top/.." && pwd)/shared
# Where the clone goes inside a root (../shared beside it).
inside=/srv/aet
limit=${DEMO_PACKAGE_LIMIT:-250}
tail_lines=${FRESH_CHECK_TAIL:-15}
# Each command's bound: a run past it counts as failed.
seconds=${FRESH_CHECK_TIMEOUT:-2400}

say() { printf 'fresh-check: %s\n' "$*"; }
if [[ $(id -u) != 0 ]] || ! command -v mmdebstrap >/dev/null || ! command -v chroot >/dev/null; then
  say "needs root with mmdebstrap and chroot (Debian's mmdebstrap; make installs it as root)" >&2
  exit 1
fi

# Every mount below is made in a mount namespace of the check's own, with
# private propagation: none reaches the host's mounts, and all of them go
# with the namespace.
if [[ -z ${FRESH_CHECK_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env FRESH_CHECK_NAMESPACE=1 "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fresh-check.XXXXXX")
rm -rf "$logs"
mkdir -p "$logs"
cache=${FRESH_CHECK_CACHE:-$work/apt-archives}
mkdir -p "$cache"

# What a root has mounted: /proc, /sys and /dev (each with what lies under
# it) and the apt cache. A root is removed only once none is mounted, so
# that removing it can never reach into the host's files.
root_mounts() { printf '%s\n' "$1/proc" "$1/sys" "$1/dev" "$1/var/cache/apt/archives"; }
# Stops whatever still runs inside root $1, then unmounts what it mounted;
# false when something stayed mounted.
release_root() {
  local root=$1 pid m left=0
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    if [[ $(readlink "/proc/$pid/root" 2>/dev/null) == "$root" ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  while read -r m; do
    mountpoint -q "$m" || continue
    umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || true
    mountpoint -q "$m" && left=1
  done < <(root_mounts "$root")
  return $left
}
# Removes root $1 once nothing is mounted in it.
remove_root() {
  if release_root "$1"; then
    # --one-file-system: never into a mount that escaped the check above.
    rm -rf --one-file-system "$1"
  else
    say "mounts remain in $1; it is left in place" >&2
    return 1
  fi
}
cleanup() {
  local root kept=0
  for root in "$work"/root-*; do
    [[ -d $root ]] && { remove_root "$root" || kept=1; }
  done
  [[ $kept == 0 ]] && rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# An interrupt stops the command running in a root (timeout runs it in a
# process group of its own, which the terminal's signal does not reach).
child=""
trap '[[ -n $child ]] && kill -TERM "$child" 2>/dev/null; exit 130' INT TERM

sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $f ]] && sources+=("$f")
done
[[ ${#sources[@]} -gt 0 ]] || sources=(http://deb.debian.org/debian)
say "making a minimal Debian 12 root (mmdebstrap --variant=minbase)"
t0=$(date +%s)
if ! mmdebstrap --quiet --mode=root --variant=minbase --include=git,make,ca-certificates \
       bookworm "$work/base" "${sources[@]}" </dev/null >"$logs/mmdebstrap.log" 2>&1; then
  tail -n "$tail_lines" "$logs/mmdebstrap.log"
  say "mmdebstrap failed"
  exit 1
fi
say "the root took $(($(date +%s) - t0)) s: $(chroot "$work/base" dpkg-query -W | wc -l) packages"

# run NAME COMMAND WITH_SHARED: COMMAND in a copy of the base root of its
# own; sets $status.
run() {
  local name=$1 command=$2 with_shared=$3 root=$work/root-$1 d
  cp -a "$work/base" "$root"
  git clone --quiet "$top" "$root$inside/main"
  if [[ $with_shared == yes ]]; then
    [[ -d $shared ]] || { say "no $shared beside the checkout to copy"; status=1; return; }
    cp -r "$shared" "$root$inside/shared"
  fi
  # The root's own file, never one a link there points to.
  rm -f "$root/etc/resolv.conf"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  for d in proc sys dev; do
    mount --rbind "/$d" "$root/$d"
    mount --make-rslave "$root/$d"
  done
  mount --bind "$cache" "$root/var/cache/apt/archives"

  say "$name: $command, in a fresh root$([[ $with_shared == yes ]] && echo ", ../shared beside the clone")"
  local t0
  t0=$(date +%s)
  status=0
  timeout --kill-after=30 "$seconds" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd $inside/main && $command" </dev/null >"$logs/$name.log" 2>&1 &
  child=$!
  wait "$child" || status=$?
  child=""
  local took=$(($(date +%s) - t0))
  tail -n "$tail_lines" "$logs/$name.log" | sed 's/^/  | /'
  local skipped
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$logs/$name.log" | sort | uniq -c |
            awk '{ printf "%s%s%s", sep, $2, ($1 > 1 ? " (x" $1 ")" : ""); sep = ", " }')
  [[ -n $skipped ]] && say "$name: skipped: $skipped"
  packages=$(chroot "$root" dpkg-query -W | wc -l)
  say "$name: $command: $([[ $status == 0 ]] && echo passed || echo "FAILED (status $status)") in $took s; the root holds $packages packages"
  remove_root "$root" || status=1
}

failed=0
run test "make test" yes
[[ $status == 0 ]] || failed=1
run demo "make demo" no
[[ $status == 0 ]] || failed=1
if [[ $packages -gt $limit ]]; then
  say "demo: the root holds $packages packages, more than $limit"
  failed=1
fi
[[ $failed == 0 ]] && say "both commands passed on fresh roots" || say "FAILED"
exit $failed
