#!/usr/bin/env bash
# The Debian package of klvrate from a build tree in which klvrate and klvdb
# are built: package/deb.sh BUILD_DIR [OUT_DIR] writes
# OUT_DIR/NAME_VERSION_ARCH.deb (OUT_DIR defaults to BUILD_DIR) and prints
# its path. What goes in is what cmake --install --strip installs under /usr
# (the programs, manual pages, bash completions, README and examples), as
# Debian lays a package out: manual pages and larger documents compressed,
# the copyright and changelog in /usr/share/doc/NAME, the control file's
# Depends computed from the programs by dpkg-shlibdeps, every file owned by
# root. Needs dpkg-dev (dpkg-shlibdeps, dpkg-deb) and binutils (strip).
set -euo pipefail
# Sorting, dates and numbers as the C locale has them.
export LC_ALL=C

here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: package/deb.sh BUILD_DIR [OUT_DIR]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
out="$(mkdir -p "${2:-$1}" && cd "${2:-$1}" && pwd)"
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture strip gzip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package/deb.sh: $tool is not installed (apt-get install dpkg-dev binutils gzip)" >&2
    exit 1
  fi
done
if [ ! -x "$build/klvrate" ] || [ ! -x "$build/klvdb" ] || [ ! -f "$build/package/project.vars" ]; then
  echo "package/deb.sh: $build holds no built klvrate and klvdb (run make package from the top of the tree)" >&2
  exit 1
fi
# name, version, summary, docdir: from project() in CMakeLists.txt.
. "$build/package/project.vars"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
# Dates in the package are those of the source: the last commit's, when the
# tree is a git checkout, else now.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$here/.." log -1 --format=%ct 2>/dev/null || date +%s)"
fi
export SOURCE_DATE_EPOCH

# The staging tree is debian/NAME under a scratch directory of its own, as
# dpkg-shlibdeps expects to find a package's files.
work="$(mktemp -d "$out/.deb-XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/debian/$name"
mkdir -p "$root"
DESTDIR="$root" cmake --install "$build" --strip --prefix /usr >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }

# Sections that only tell how the program was built go too, as dh_strip
# removes them.
for program in "$root"/usr/bin/*; do
  strip --remove-section=.comment --remove-section=.note "$program"
done

doc="$root/usr/$docdir"
install -m 0644 "$here/copyright" "$doc/copyright"
{
  printf '%s (%s) unstable; urgency=medium\n\n' "$name" "$version"
  printf '  * %s %s.\n\n' "$name" "$version"
  printf ' -- klvrate maintainers <maintainers@users.noreply.c-seed-2fd24302.example>  %s\n' \
    "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$doc/changelog"
# Manual pages, the changelog and documents above 4 kB (not the examples,
# which run as they are) are compressed, without a name or time inside.
gzip -9n "$root"/usr/share/man/man1/*.1 "$doc/changelog"
find "$doc" -maxdepth 1 -type f -size +4k ! -name copyright -exec gzip -9n {} +

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod go-w {} +
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$root/DEBIAN" "$work/debian"
: >"$work/debian/control"
depends="$(cd "$work" && dpkg-shlibdeps -O "$root"/usr/bin/* | sed -n 's/^shlibs:Depends=//p')"
installed_size="$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: klvrate maintainers <maintainers@users.noreply.c-seed-2fd24302.example>
Installed-Size: $installed_size
Depends: $depends
Section: misc
Priority: optional
Description: $summary
 klvrate walks the parcel table KLV.DBF (dBASE III) in the order of its
 invoice index KLV.NDX and fills in what each parcel costs: carrier, zone,
 base charge and cost, optional services, a carrier's extra charges, totals
 and a cleared manifest. Its settings and lookup tables are dBASE III tables
 and .NDX indexes in the working directory; every file it writes stays a
 plain dBASE III table or index.
 .
 klvdb makes, lists, checks and converts those tables and indexes: CSV in
 and out, JSON and SQL out, index builds and checks, recovery after an
 interrupted run.
 .
 The examples in /usr/share/doc/$name/examples build a demo working
 directory and rate its parcels.
CONTROL
(cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.part" >/dev/null
mv "$deb.part" "$deb"
echo "$deb"
