#!/bin/sh
# deps_test.sh DEPS_SCRIPT: scripts/deps.sh over stand-ins for dpkg,
# dpkg-query, apt-get and id, on a machine whose packages each case sets.
# Prints one line per failed check and exits 1 when any failed.
set -u
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
fails=0

# The stand-ins read the machine from $work: its architectures, its
# packages ("STATUS NAME ARCH" lines) and the user; apt-get and dpkg
# --add-architecture append what they were asked to $work/calls.
cat >"$work/bin/dpkg" <<'EOS'
#!/bin/sh
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$FAKE/foreign" ;;
  --add-architecture) echo "dpkg --add-architecture $2" >>"$FAKE/calls" ;;
esac
EOS
cat >"$work/bin/dpkg-query" <<'EOS'
#!/bin/sh
cat "$FAKE/packages"
EOS
cat >"$work/bin/apt-get" <<'EOS'
#!/bin/sh
echo "apt-get $*" >>"$FAKE/calls"
EOS
cat >"$work/bin/id" <<'EOS'
#!/bin/sh
cat "$FAKE/uid"
EOS
chmod +x "$work/bin/"*

# check NAME UID FOREIGN PACKAGES WANTED EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_CALLS
check() {
  name=$1
  echo "$2" >"$work/uid"
  printf '%s' "$3" >"$work/foreign"
  printf '%s' "$4" >"$work/packages"
  : >"$work/calls"
  out=$(FAKE=$work PATH="$work/bin:$PATH" bash "$deps" test $5 2>&1)
  status=$?
  calls=$(cat "$work/calls")
  [ "$status" = "$6" ] || { echo "$name: status $status, expected $6 ($out)"; fails=1; }
  [ "$out" = "$7" ] || { echo "$name: printed \"$out\", expected \"$7\""; fails=1; }
  [ "$calls" = "$8" ] || { echo "$name: ran \"$calls\", expected \"$8\""; fails=1; }
}

installed='installed libgtest-dev arm64
installed libgtest-dev armhf
installed cmake amd64
installed python3-numpy all
config-files sox amd64
'
apt='apt-get -o DPkg::Lock::Timeout=600 -o APT::Get::Show-Versions=false'

check "a foreign instance is not the host's" 1000 'arm64
armhf
' "$installed" 'cmake libgtest-dev python3-numpy' 1 \
  'make test: missing Debian packages; run: sudo apt-get install -y libgtest-dev' ''

check "a removed package's leftovers are not installed" 1000 '' "$installed" 'sox' 1 \
  'make test: missing Debian packages; run: sudo apt-get install -y sox' ''

check "a cross package counts for its own architecture only" 1000 'arm64
' "$installed" 'libgtest-dev:arm64 libfftw3-dev:armhf cmake:arm64 python3-numpy:arm64' 1 \
  'make test: missing Debian packages; run: sudo dpkg --add-architecture armhf && sudo apt-get update && sudo apt-get install -y libfftw3-dev:armhf cmake:arm64' ''

check "everything installed: nothing to do" 0 '' "$installed" 'cmake python3-numpy libgtest-dev:arm64' 0 '' ''

check "root installs what is missing, architectures first" 0 '' "$installed" \
  'cmake libgtest-dev libc6:riscv64 libc6-dev:riscv64' 0 \
  'make test: installing libgtest-dev libc6:riscv64 libc6-dev:riscv64' \
  "dpkg --add-architecture riscv64
$apt update -qq
$apt install -y -qq --no-install-recommends libgtest-dev libc6:riscv64 libc6-dev:riscv64"

exit $fails
