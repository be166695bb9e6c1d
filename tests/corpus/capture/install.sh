#!/bin/sh
# Installs the five agent programs from npm into a private prefix outside the
# repository (default ~/.cache/ruk-corpus/npm), where driver.py looks for them.
set -eu
cache=${RUK_CORPUS_CACHE:-$HOME/.cache/ruk-corpus}
mkdir -p "$cache/npm"
npm install --prefix "$cache/npm" --no-audit --no-fund \
    @anthropic-ai/claude-code @openai/codex opencode-ai @mariozechner/pi-coding-agent @vibe-kit/grok-cli
npm ls --prefix "$cache/npm" --depth=0
