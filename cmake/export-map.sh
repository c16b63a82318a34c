#!/bin/sh
# export-map.sh OUT ARCHIVE...: the linker version script of the shared
# library: every symbol the archives define for good (not the copies of
# inline functions and templates) and the vtables and type information of
# the library's classes, except the platform's internals
# (kxboard::dos::os::, ::posix::, ::common::, ::win::) and the system call
# table the fault tests replace (kxboard::dos::sys::); all else is local.
set -eu
out=$1
shift
# The vtables and type information of the library's classes too (weak
# symbols): a program that derives from one (change_rule, change_hooks)
# needs those of a class whose key function the library defines.
nm -g --defined-only -P "$@" |
  awk 'NF >= 2 && ($2 ~ /^[TDBR]$/ || ($2 == "V" && $1 ~ /^_ZT[VIS]N7kxboard/)) { print $1 }' | sort -u > "$out.names"
c++filt < "$out.names" > "$out.demangled"
{
  echo "KXBOARD_2 {"
  echo "  global:"
  paste "$out.names" "$out.demangled" |
    grep -Ev '	((typeinfo|typeinfo name|vtable) for )?kxboard::dos::(os|posix|common|win|sys)::' | cut -f1 |
    sed 's/.*/    &;/'
  echo "  local: *;"
  echo "};"
} > "$out.tmp"
rm -f "$out.names" "$out.demangled"
mv "$out.tmp" "$out"
