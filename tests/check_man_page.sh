#!/bin/sh
# Fails when the manual page gives any warning, from groff or from man, while
# it is formatted for a UTF-8 terminal (its examples show the editor's Chinese
# messages).
set -u
page="$1"
warnings="$(groff -k -ww -z -man -Tutf8 "$page" 2>&1)"
warnings="$warnings$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
