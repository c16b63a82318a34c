#!/bin/sh
# export-map.sh OUT ARCHIVE...: the linker version script of the shared
# library: every symbol the archives define for good (not the copies of
# inline functions and templates), except the platform's internals
# (kxboard::dos::os::, ::posix::, ::common::, ::win::) and the system call
# table the fault tests replace (kxboard::dos::sys::); all else is local.
set -eu
out=$1
shift
nm -g --defined-only -P "$@" | awk 'NF >= 2 && $2 ~ /^[TDBR]$/ { print $1 }' | sort -u > "$out.names"
c++filt < "$out.names" > "$out.demangled"
{
  echo "KXBOARD_2 {"
  echo "  global:"
  paste "$out.names" "$out.demangled" |
    grep -Ev '	kxboard::dos::(os|posix|common|win|sys)::' | cut -f1 | sed 's/.*/    &;/'
  echo "  local: *;"
  echo "};"
} > "$out.tmp"
rm -f "$out.names" "$out.demangled"
mv "$out.tmp" "$out"
