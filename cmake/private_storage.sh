#!/bin/sh
# private_storage.sh ROOT COMMAND [ARG...]
#
# Runs COMMAND with a storage root of its own: in a mount namespace of its
# own, an empty folder (made beside ROOT, removed afterwards) is mounted over
# ROOT. What the command and the programs it starts write to the storage
# root's fixed files, nothing outside the namespace sees, so tests that use
# those files can run side by side. Needs the right to make a mount
# namespace; the build checks that once (aet_add_gtest.cmake) and falls back
# to running such tests one at a time.
set -u
root=$1
shift
if [ "${AET_PRIVATE_STORAGE:-}" ]; then
  # Inside the namespace: mounts made here stay in it.
  own=$AET_PRIVATE_STORAGE
  unset AET_PRIVATE_STORAGE
  mount --bind "$own" "$root" || exit 125
  exec "$@"
fi
own=$(mktemp -d "$root.XXXXXX") || exit 125
AET_PRIVATE_STORAGE=$own unshare --mount --propagation private /bin/sh "$0" "$root" "$@"
rc=$?
rm -rf "$own"
exit $rc
