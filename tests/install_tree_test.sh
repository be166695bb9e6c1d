#!/usr/bin/env bash
# Installs the build tree given as $1 into a temporary prefix and checks what
# a user gets: the program stripped, the manual page rendered by man without
# complaint and saying what `ruk help` says, and the completion scripts.
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=$dest/usr/local
fail() { echo "install_tree: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/ruk share/man/man1/ruk.1 share/bash-completion/completions/ruk \
            share/zsh/site-functions/_ruk share/fish/vendor_completions.d/ruk.fish; do
  [ -f "$prefix/$file" ] || fail "missing $file"
done
if readelf -S "$prefix/bin/ruk" | grep -q '\.symtab'; then fail "bin/ruk is not stripped"; fi

# The page renders, groff has nothing to warn about, and every command and
# key line of the help is in it.
page=$(LC_ALL=C MANWIDTH=100 man --warnings -l "$prefix/share/man/man1/ruk.1" 2>"$dest/warnings")
[ ! -s "$dest/warnings" ] || fail "man warns: $(cat "$dest/warnings")"
help=$(XDG_CONFIG_HOME=$dest/none RUK_PREFIX= "$prefix/bin/ruk" help)
while IFS= read -r line; do
  line=${line#"${line%%[![:space:]]*}"}
  [ -z "$line" ] || [ "$line" = "usage: ruk [command]" ] && continue
  grep -qF -- "$line" <<<"$page" || fail "the page lacks: $line"
done <<<"$help"

# bash completes command words through the installed ruk; zsh and fish
# scripts at least parse where those shells are installed.
got=$(PATH="$prefix/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(ruk sw); COMP_CWORD=1; _ruk; printf "%s," "${COMPREPLY[@]}"
  COMP_WORDS=(ruk notify ""); COMP_CWORD=2; _ruk; printf "%s," "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/ruk")
[ "$got" = "swap-window,on,off,test," ] || fail "bash completion gave: $got"
if command -v zsh >/dev/null; then zsh -n "$prefix/share/zsh/site-functions/_ruk" || fail "zsh script does not parse"; fi
if command -v fish >/dev/null; then fish -n "$prefix/share/fish/vendor_completions.d/ruk.fish" || fail "fish script does not parse"; fi
echo "install_tree: ok"
