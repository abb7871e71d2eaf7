#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR and checks that it gives exactly
# the expected files, that the man pages format without warnings and render
# with man -l, and that a C++ program builds and runs against the installed
# library and headers through the installed pkg-config file.
# Arguments: build directory, C++ compiler, extra compiler flags (may be
# empty), then every file the install must give, as absolute paths.
set -euo pipefail
build=$1 cxx=$2 flags=$3
shift 3
dest=$(mktemp -d /tmp/vorn-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" >/dev/null
if ! diff -u <(printf '%s\n' "$@" | sort) <(cd "$dest" && find . ! -type d | sed 's/^\.//' | sort)
then
    echo "FAIL: the install gives other files than expected (- expected, + installed)"
    exit 1
fi

status=0
for f in "$@"; do
    case $f in
    */man/man[1-9]/*)
        warnings=$(groff -man -ww -z -Tutf8 "$dest$f" 2>&1)
        if [[ -n $warnings ]]; then
            echo "FAIL: $f: $warnings"
            status=1
        fi
        # As a reader opens it: its NAME section, and the page's own name in
        # its title line.
        page=$(basename "$f")
        if ! rendered=$(MANWIDTH=80 man -l "$dest$f" 2>&1) ||
            ! grep -q '^NAME' <<<"$rendered" ||
            ! grep -qi "^${page%.*}(${page##*.})" <<<"$rendered"; then
            echo "FAIL: man -l $f does not render:"
            head -5 <<<"$rendered"
            status=1
        fi
        ;;
    */pkgconfig/vlib.pc) pcdir=$dest$(dirname "$f") ;;
    esac
done

cat >"$dest/use.cpp" <<'EOF'
#include <vlib.hpp>
int main()
{
    vlib::List list(0);
    return list && VLIBCListPush(list.addr(), "x") == 0 && list.size() == 1 ? 0 : 1;
}
EOF
export PKG_CONFIG_PATH=$pcdir PKG_CONFIG_SYSROOT_DIR=$dest
# shellcheck disable=SC2046,SC2086 # word splitting wanted
if ! "$cxx" -std=c++20 $flags $(pkg-config --cflags vlib) "$dest/use.cpp" -o "$dest/use" \
        $(pkg-config --libs vlib) || ! "$dest/use"; then
    echo "FAIL: a program using <vlib.hpp> does not build or run against the installed library"
    status=1
fi
exit $status
