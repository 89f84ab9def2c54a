#!/usr/bin/env bash
# scripts/deps.sh TARGET PACKAGE...: installs the Debian packages that the
# make target TARGET needs and that are missing, or, when not run as root,
# prints the one line that would.
#
# A bare NAME is the host's package: it counts as installed only when its
# native or "all" instance is. A multi-arch package can be installed for a
# foreign architecture alone (libgtest-dev:arm64, say), which builds nothing
# for the host, and dpkg-query NAME would still report that instance.
# NAME:ARCH is that architecture's instance (or an "all" one); ARCH is added
# as a foreign architecture first when dpkg does not know it yet.
set -euo pipefail

target=$1
shift
native=$(dpkg --print-architecture)
foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "

# "NAME ARCH" of every package installed, one line each.
installed=$(dpkg-query -W -f='${db:Status-Status} ${Package} ${Architecture}\n' |
            sed -n 's/^installed //p')
have() { grep -qxF -e "$1 $2" -e "$1 all" <<<"$installed"; }

missing=() arches=()
for want in "$@"; do
  name=${want%%:*} arch=$native
  [[ $want == *:* ]] && arch=${want#*:}
  have "$name" "$arch" && continue
  missing+=("$want")
  if [[ $arch != "$native" && $foreign != *" $arch "* && " ${arches[*]} " != *" $arch "* ]]; then
    arches+=("$arch")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) != 0 ]]; then
  line=""
  for a in "${arches[@]}"; do line+="sudo dpkg --add-architecture $a && "; done
  [[ ${#arches[@]} -gt 0 ]] && line+="sudo apt-get update && "
  echo "make $target: missing Debian packages; run: ${line}sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "make $target: installing ${missing[*]}"
for a in "${arches[@]}"; do dpkg --add-architecture "$a"; done
# Another apt run (a second make, unattended upgrades) may hold the lock.
apt=(apt-get -o DPkg::Lock::Timeout=600 -o APT::Get::Show-Versions=false)
"${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
