#!/usr/bin/env bash
# SayHello on fresh machines, two of them, each a minimal Debian 12 root made
# with debootstrap from the mirror this machine's apt uses, with only git
# installed.
#
# The Debian packages: builds them with dpkg-buildpackage from a clean clone
# of the committed sources (HEAD of this repository), checks what each holds
# and checks them with lintian (no error, no warning), installs them on the
# first root with apt-get alone, and there runs the demo host and builds the
# outside example (examples/host) against the installed development package,
# with CMake and with the pkg-config line of docs/packaging.md; then runs the
# Python package's tests and a Python and a C host there.
#
# The README: on the second root, clones the committed sources (HEAD of this
# repository) with the root's own git, runs the README's first command (the
# small set of prerequisites, the build, the demo), then its test command (the
# developer set, then every test of the default preset), and reports the
# megabytes of packages each installed and the time each took.
#
# tests/packaging/fresh_machine.sh     (as root: debootstrap, chroot)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sayhello-fresh-machine.XXXXXX)
packages_root="$work/packages-root"
readme_root="$work/readme-root"
cleanup() {
  for root in "$packages_root" "$readme_root"; do
    for mounted in "$root/dev/pts" "$root/proc"; do
      if mountpoint -q "$mounted" 2>/dev/null; then umount "$mounted"; fi
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

# in_root ROOT SCRIPT: runs SCRIPT with bash in ROOT, with a clean environment.
in_root() {
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
    /bin/bash -euo pipefail -c "$2"
}
# The installed size of every package in ROOT, in KiB.
installed_kib() {
  in_root "$1" "dpkg-query -W -f='\${Installed-Size}\n' | awk '{ kib += \$1 } END { print kib }'"
}

step "packages: dpkg-buildpackage -us -uc -b in a clean clone"
# dpkg-buildpackage writes the packages beside the source folder: $work/debs.
mkdir "$work/debs"
git clone --quiet "$source_dir" "$work/debs/sayhello"
started=$SECONDS
(cd "$work/debs/sayhello" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$work/package-build.log" 2>&1 || { tail -100 "$work/package-build.log"; exit 1; }
grep -E '^(100% tests passed|Total Test time)' "$work/package-build.log"
echo "built in $((SECONDS - started)) s"
ls "$work"/debs/*.deb
cmake -DDEBS_DIR="$work/debs" -P "$source_dir/tests/packaging/debian_package.cmake"

step "lintian --pedantic: no error, no warning"
lintian --pedantic --display-info --fail-on error,warning "$work"/debs/*.changes

step "two minimal Debian 12 roots with git"
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2 == "bookworm" { print $1; exit }')
debootstrap --variant=minbase --include=git bookworm "$packages_root" "${mirror:-http://deb.debian.org/debian/}" \
  >"$work/debootstrap.log" || { tail -50 "$work/debootstrap.log"; exit 1; }
cp -a "$packages_root" "$readme_root"
for root in "$packages_root" "$readme_root"; do
  mount -t proc proc "$root/proc"
  mount -t devpts devpts "$root/dev/pts"
done

step "install the packages and use them"
mkdir "$packages_root/fresh"
cp "$work"/debs/*.deb "$packages_root/fresh/"
cp -r "$source_dir/examples" "$packages_root/fresh/"
in_root "$packages_root" '
cd /fresh
apt-get update -qq
apt-get install -y -qq --no-install-recommends ./*.deb >/dev/null

echo "-- the demo host"
answer=$(sayhello-host /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
answer=$(sayhello-host --isolate /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
answer=$(sayhello-host --sandbox /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
sayhello-host --version
man_page=/usr/share/man/man1/sayhello-host.1.gz
test -f "$man_page"

echo "-- sayhello-inspect: every installed module is loadable; --json is what scripts get"
sayhello-inspect /usr/lib/x86_64-linux-gnu/sayhello/
sayhello-inspect --json /usr/lib/x86_64-linux-gnu/sayhello/ >/dev/null

echo "-- the outside example, with CMake (its module checked by sayhello-check-module) and with pkg-config"
apt-get install -y -qq --no-install-recommends g++ cmake make pkg-config >/dev/null
cmake -S examples/host -B example-build >/dev/null
built=$(cmake --build example-build --verbose)
grep -q "/usr/libexec/sayhello/sayhello-check-module --remove-refused" <<<"$built"
example-build/example_host
pkg-config --cflags --libs sayhello
c++ -std=c++20 examples/host/main.cpp $(pkg-config --cflags --libs sayhello) -o example_host_by_pkg_config
./example_host_by_pkg_config "$(pkg-config --variable=moduledir sayhello)/plugin.so"

echo "-- plain pkg-config files and no search path into system folders"
grep -q "^prefix=/usr$" /usr/lib/x86_64-linux-gnu/pkgconfig/sayhello.pc
if grep -E "//|\.\.|pcfiledir" /usr/lib/x86_64-linux-gnu/pkgconfig/*.pc; then exit 1; fi
if LC_ALL=C readelf --dynamic example_host_by_pkg_config example-build/example_host | grep -E "R(UN)?PATH"; then
  exit 1
fi
'

step "hosts in Python and in C, on the installed packages"
# python3-sayhello came with the packages above. The Python package's tests
# run on it as installed; those that need the build's fixture modules or
# minisign are skipped.
cp -r "$source_dir/tests/python" "$packages_root/fresh/python-tests"
in_root "$packages_root" '
cd /fresh
apt-get install -y -qq --no-install-recommends python3-pytest >/dev/null

echo "-- the greeter from Python"
answer=$(python3 -c "import sayhello; print(sayhello.load(\"/usr/lib/x86_64-linux-gnu/sayhello/plugin.so\").call_me(\"World\"))")
test "$answer" = "I am plugin"
test "$(python3 examples/python/greet.py)" = "I am plugin"

echo "-- the Python package's tests"
SAYHELLO_TEST_SOURCE_DIR=/fresh python3 -m pytest -q -p no:cacheprovider python-tests

echo "-- a host in C, compiled as C with pkg-config, which links the loader alone"
cc -std=c99 examples/c-host/main.c $(pkg-config --cflags --libs sayhello-loader) -o c_host
test "$(./c_host /usr/lib/x86_64-linux-gnu/sayhello/plugin.so)" = "I am plugin"
if LC_ALL=C readelf --dynamic c_host | grep -q libsayhello-stdlog; then exit 1; fi
'

step "the README's commands"
# The README's two commands are its two lines that start by installing the
# prerequisites: the first command, then the test command.
mapfile -t commands < <(sed -n 's/^    \(scripts\/install-prerequisites .*\)$/\1/p' "$source_dir/README.md")
if [ "${#commands[@]}" -ne 2 ]; then
  echo "the README should have two commands that install the prerequisites, has ${#commands[@]}" >&2
  exit 1
fi
git clone --quiet --bare "$source_dir" "$readme_root/srv/sayhello.git"
in_root "$readme_root" 'git clone --quiet /srv/sayhello.git /root/sayhello'
report=()
for at in 0 1; do
  command=${commands[$at]}
  printf -- '-- %s\n' "$command"
  before=$(installed_kib "$readme_root")
  started=$SECONDS
  in_root "$readme_root" "cd /root/sayhello && $command" >"$work/command-$at.log" 2>&1 ||
    { tail -100 "$work/command-$at.log"; echo "failed: $command" >&2; exit 1; }
  after=$(installed_kib "$readme_root")
  report+=("$(printf '%4d MB installed, %4d s: %s' $(((after - before) / 1024)) $((SECONDS - started)) "$command")")
  if [ "$at" -eq 0 ]; then
    # Without the developer set the tests and the benchmarks are left out,
    # one line each saying so; the demo's answer comes last.
    grep -E '^-- (Tests|Benchmarks) off: ' "$work/command-$at.log"
    test "$(grep -cE '^-- (Tests|Benchmarks) off: ' "$work/command-$at.log")" -eq 2
    tail -3 "$work/command-$at.log"
    test "$(tail -1 "$work/command-$at.log")" = "I am plugin"
  else
    grep -E '^(100% tests passed|Total Test time)' "$work/command-$at.log"
  fi
done
printf '%s\n' "${report[@]}"

step "fresh machines: passed"
