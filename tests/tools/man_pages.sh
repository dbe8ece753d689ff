#!/usr/bin/env bash
# Checks each program's manual page against the program itself: the options that --help lists
# (and, for a program with subcommands, the commands, their options and their arguments) must
# be exactly the ones the page lists, and the page must format without a warning.
#
# Usage: man_pages.sh PROGRAM PAGE [PROGRAM PAGE]...
#
# From --help: every -x and --long at the start of an option entry (an entry is a line indented
# by one to four spaces, so that a wrapped description that starts with an option is not one);
# under "Subcommands:", each command's name, and from "PROGRAM COMMAND --help" its options and
# the names under "Positionals:".
# From the page: only the tags of .TP (and .TQ) entries, and only in the sections OPTIONS and
# COMMANDS, so that an option named in prose or in an example does not count. A COMMANDS tag
# reads as a synopsis: the command's name, then its options and its arguments in capitals, as
# in "set [-h|--help] LUX".
set -uo pipefail

if [ $# -eq 0 ] || [ $(($# % 2)) -ne 0 ]; then
  echo "usage: $0 PROGRAM PAGE [PROGRAM PAGE]..." >&2
  exit 2
fi

# The fewest names each program's --help and page give; fewer means the extraction broke.
min_names() {
  case "$1" in
    als-monitor) echo 18 ;;
    als-backlight) echo 24 ;;
    als-sensord) echo 20 ;;
    als-dbus) echo 13 ;;
    # 3 options, 4 commands, -h and --help of each, set LUX and source SOURCE.
    als-sensorctl) echo 17 ;;
    *) echo "" ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The option names at the start of each option entry of a --help text on stdin.
help_options() {
  awk '
    /^ [ ]?[ ]?[ ]?-/ {
      line = $0
      sub(/^ +/, "", line)
      while (match(line, /^--?[A-Za-z0-9?][-A-Za-z0-9]*/)) {
        print substr(line, 1, RLENGTH)
        line = substr(line, RLENGTH + 1)
        if (line !~ /^, ?-/) break
        sub(/^, ?/, "", line)
      }
    }'
}

# The first word of each entry of the section HEADING ("Subcommands:", "Positionals:").
help_section_names() {
  awk -v heading="$1" '
    $0 == heading { inside = 1; next }
    inside && /^$/ { inside = 0 }
    inside && /^  [^ -]/ { print $1 }
    inside && /^[^ ]/ { inside = 0 }'
}

# Runs PROGRAM ARGS... --help into FILE; fails unless it exits 0 and prints something.
run_help() {
  local file=$1
  shift
  local status=0
  timeout 20 "$@" --help >"$file" 2>"$file.err" || status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$file" ]; then
    fail "'$* --help' exited $status with $(wc -c <"$file") bytes on stdout: $(head -c 300 "$file.err")"
    return 1
  fi
}

# The names a page lists, from the tags of its OPTIONS and COMMANDS sections.
page_names() {
  awk '
    function plain(text) {
      sub(/^\.[A-Za-z]+[ \t]*/, "", text)
      gsub(/\\f(\[[^]]*\]|\(..|.)/, "", text)
      gsub(/\\-/, "-", text)
      gsub(/\\[%&|^]/, "", text)
      gsub(/"/, "", text)
      return text
    }
    /^\.SH/ {
      section = $0
      sub(/^\.SH[ \t]+/, "", section)
      gsub(/"/, "", section)
      tag = 0
      next
    }
    /^\.\\"/ { next }
    /^\.T[PQ]([ \t]|$)/ { tag = 1; next }
    tag {
      tag = 0
      text = plain($0)
      if (section == "OPTIONS") {
        gsub(/[],[|]/, " ", text)
        n = split(text, words, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          if (words[i] ~ /^--?[A-Za-z0-9?]/) {
            sub(/=.*/, "", words[i])
            print words[i]
          }
        }
      } else if (section == "COMMANDS") {
        gsub(/[],[|]/, " ", text)
        n = split(text, words, /[ \t]+/)
        command = ""
        for (i = 1; i <= n; i++) {
          if (words[i] == "") continue
          if (command == "") {
            command = words[i]
            print command
          } else if (words[i] ~ /^--?[A-Za-z0-9?]/ || words[i] ~ /^[A-Z][A-Z0-9_]*$/) {
            print command " " words[i]
          }
        }
      }
    }' "$1"
}

# Options written with a plain hyphen, which formats as a hyphen rather than a minus sign.
plain_hyphens() {
  awk '
    /^\.\\"/ { next }
    {
      text = $0
      gsub(/\\f(\[[^]]*\]|\(..|.)/, "", text)
      gsub(/\\[%&]/, "", text)
      if (text ~ /(^|[ \t[(|"])-+[A-Za-z]/) print FILENAME ":" FNR ": " $0
    }' "$1"
}

if command -v man >/dev/null 2>&1; then
  have_man=1
else
  have_man=0
  echo "man is not installed: the formatting check of the pages is skipped"
fi

while [ $# -gt 0 ]; do
  program=$1
  page=$2
  shift 2
  name=$(basename "$program")
  echo "== $name: $page"
  if [ ! -x "$program" ]; then
    fail "$name: $program is not an executable"
    continue
  fi
  if [ ! -s "$page" ]; then
    fail "$name: no page at $page"
    continue
  fi
  minimum=$(min_names "$name")
  if [ -z "$minimum" ]; then
    fail "$name: no smallest count of names is known for it; add it to min_names"
    continue
  fi

  # The page is this program's, in the section its file name says.
  section=${page##*.}
  upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
  if ! grep -Eq "^\.TH \"?$upper\"? \"?$section\"? " "$page"; then
    fail "$name: $page has no '.TH $upper $section ...' line"
  fi
  if ! awk -v name="$name" '
      found { ok = index($0, name " \\- ") == 1; exit }
      /^\.SH "?NAME"?$/ { found = 1 }
      END { exit !ok }' "$page"; then
    fail "$name: the NAME section of $page does not start with '$name \\- '"
  fi

  # What --help lists.
  help=$work/$name.help
  run_help "$help" "$program" || continue
  help_options <"$help" >"$work/$name.from-help"
  help_section_names "Subcommands:" <"$help" >"$work/$name.commands"
  while read -r command; do
    echo "$command" >>"$work/$name.from-help"
    run_help "$help.$command" "$program" "$command" || continue
    help_options <"$help.$command" | sed "s/^/$command /" >>"$work/$name.from-help"
    help_section_names "Positionals:" <"$help.$command" | sed "s/^/$command /" \
      >>"$work/$name.from-help"
  done <"$work/$name.commands"

  # What the page lists.
  page_names "$page" >"$work/$name.from-page"

  for side in help page; do
    list=$work/$name.from-$side
    duplicates=$(sort "$list" | uniq -d | tr '\n' ' ')
    [ -z "$duplicates" ] || fail "$name: the $side lists more than once: $duplicates"
    count=$(sort -u "$list" | wc -l)
    if [ "$count" -lt "$minimum" ]; then
      fail "$name: only $count names found in the $side (at least $minimum expected): $(sort -u "$list" | tr '\n' ' ')"
    fi
    for needed in -h --help; do
      grep -qx -- "$needed" "$list" || fail "$name: the $side does not list $needed"
    done
  done

  sort -u "$work/$name.from-help" >"$work/help.sorted"
  sort -u "$work/$name.from-page" >"$work/page.sorted"
  while read -r missing; do
    fail "$name: '$missing' is in --help but not in the OPTIONS or COMMANDS of $page"
  done < <(comm -23 "$work/help.sorted" "$work/page.sorted")
  while read -r extra; do
    fail "$name: '$extra' is in the OPTIONS or COMMANDS of $page but not in --help"
  done < <(comm -13 "$work/help.sorted" "$work/page.sorted")
  echo "$(wc -l <"$work/help.sorted") names in --help, $(wc -l <"$work/page.sorted") in the page"

  # How the page formats, as Debian's lintian checks it.
  hyphens=$(plain_hyphens "$page")
  [ -z "$hyphens" ] || fail "$name: options written with '-' instead of '\\-':"$'\n'"$hyphens"
  if [ "$have_man" -eq 1 ]; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
      man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$name: man --warnings on $page:"$'\n'"$warnings"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "every page agrees with its program"
