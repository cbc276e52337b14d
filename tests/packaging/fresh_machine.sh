#!/usr/bin/env bash
# The Debian packages on a fresh machine. Makes the packages from a build,
# checks each with lintian (no error, no warning), makes a minimal Debian 12
# root with debootstrap from the mirror this machine's apt uses, installs the
# packages there with apt-get alone, and there runs the demo host and builds
# the outside example (examples/host) against the installed development
# package, with CMake and with the README's pkg-config line.
#
# tests/packaging/fresh_machine.sh BUILD_DIR     (as root: debootstrap, chroot)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: fresh_machine.sh BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/sayhello-fresh-machine.XXXXXX)
root="$work/root"
cleanup() {
  for mounted in "$root/dev/pts" "$root/proc"; do
    if mountpoint -q "$mounted" 2>/dev/null; then umount "$mounted"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

step "packages"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/debs" >/dev/null
ls "$work"/debs/*.deb

step "lintian --pedantic: no error, no warning"
lintian --pedantic --display-info --fail-on error,warning "$work"/debs/*.deb

step "a minimal Debian 12 root"
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2 == "bookworm" { print $1; exit }')
debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian/}" >"$work/debootstrap.log" ||
  { tail -50 "$work/debootstrap.log"; exit 1; }
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts"
mkdir "$root/fresh"
cp "$work"/debs/*.deb "$root/fresh/"
cp -r "$source_dir/examples" "$root/fresh/"

step "install the packages and use them"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
  /bin/bash -euo pipefail -c '
cd /fresh
apt-get update -qq
apt-get install -y -qq --no-install-recommends ./*.deb >/dev/null

echo "-- the demo host"
answer=$(sayhello-host /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
answer=$(sayhello-host --isolate /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
sayhello-host --version
man_page=/usr/share/man/man1/sayhello-host.1.gz
test -f "$man_page"

# sayhello-inspect, once the sayhello package ships it: every installed
# module is loadable, and --json is what scripts get.
if dpkg -L sayhello | grep -qx /usr/bin/sayhello-inspect; then
  echo "-- sayhello-inspect"
  sayhello-inspect /usr/lib/x86_64-linux-gnu/sayhello/
  sayhello-inspect --json /usr/lib/x86_64-linux-gnu/sayhello/ >/dev/null
fi

echo "-- the outside example, with CMake and with pkg-config"
apt-get install -y -qq --no-install-recommends g++ cmake make pkg-config >/dev/null
cmake -S examples/host -B example-build >/dev/null
cmake --build example-build >/dev/null
example-build/example_host
c++ -std=c++20 examples/host/main.cpp $(pkg-config --cflags --libs sayhello) \
  -Wl,-rpath,$(pkg-config --variable=libdir sayhello) -o example_host_by_pkg_config
./example_host_by_pkg_config /usr/lib/x86_64-linux-gnu/sayhello/plugin.so
'
step "fresh machine: passed"
