#!/usr/bin/env bash
# The catalogs of the library's report (po/LANG.po) against the messages its code says: every
# literal given to say() or message_id() in tar32/src and tar32/codec.
#   catalog.sh check   fails when a catalog lacks one of those messages, leaves it untranslated
#                      or fuzzy, keeps one that the code no longer says, or translates one with
#                      other placeholders (%1, %2, ...) than the message has (the test's command)
#   catalog.sh update  merges the code's messages into every catalog: new ones come in
#                      untranslated, for a translator to fill in, and those gone are dropped
set -eu
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$top"
# Every message is a qt-format string for gettext's tools: numbered placeholders, which msgfmt
# --check then compares between a message and its translation.
xgettext --language=C++ --qt --from-code=UTF-8 --keyword= --keyword=say:1 --keyword=message_id:1 \
    --flag=say:1:qt-format --flag=message_id:1:qt-format --no-wrap --no-location \
    --package-name=tar32 -o "$work/tar32.pot" tar32/src/*.cpp tar32/src/*.h tar32/codec/*.cpp \
    tar32/codec/*.h

case ${1:-check} in
update)
    for po in "$here"/*.po; do
        msgmerge --quiet --update --backup=none --no-fuzzy-matching --no-wrap --no-location \
            "$po" "$work/tar32.pot"
        msgattrib --no-obsolete --no-wrap -o "$po" "$po"
    done
    ;;
check)
    status=0
    messages=$(grep -c '^msgid ' "$work/tar32.pot")
    for po in "$here"/*.po; do
        name=${po#"$top"/}
        # Each message of the code, translated (msgcmp counts no untranslated or fuzzy entry).
        msgcmp "$po" "$work/tar32.pot" || status=1
        # No message that the code no longer says.
        msgcmp --use-untranslated --use-fuzzy "$work/tar32.pot" "$po" || status=1
        # The placeholders of each translation, with the flags the code's messages carry.
        msgmerge --quiet --no-fuzzy-matching -o "$work/merged.po" "$po" "$work/tar32.pot"
        msgfmt --check -o /dev/null "$work/merged.po" || status=1
        [ $status = 0 ] && echo "$name: the $((messages - 1)) messages of the code, translated"
    done
    exit $status
    ;;
*)
    echo "usage: $0 check|update" >&2
    exit 2
    ;;
esac
