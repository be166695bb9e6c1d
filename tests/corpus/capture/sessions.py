"""The capture sessions: which program, at which size, driven how.

Each entry of SESSIONS maps a name (the corpus file's name) to
(program, rows, cols, run), where run(session) starts the program and takes
its snapshots. Labels are what a person reads on that screen:
  needs_input  the agent waits for the user to answer, choose, confirm or type
  working      the agent is busy (thinking, streaming, running, retrying)
  idle         the agent sits at its normal input prompt, or has finished
"""

import json
import re

KEY = "sk-corpus-dummy-key-0000000000000000"
SIZES = [(24, 80), (40, 120), (50, 200)]


def url(s, path=""):
    return "http://127.0.0.1:%d%s" % (s.port, path)


def prompt(s, text, mode=None):
    if mode:
        s.mode(mode)
    s.type(text)
    # Some programs drop keys typed while they redraw: send Enter only once
    # the text shows.
    s.until(re.escape(text), timeout=15)
    # Enter right behind the text reads as part of a paste to some of them.
    s.quiet(0.5)
    s.keys("Enter")


def command(s, text):
    """A slash command: typed, and entered once it shows and the screen settles."""
    s.type(text)
    s.until(re.escape(text), timeout=15)
    s.quiet(0.5)
    s.keys("Enter")


# claude ---------------------------------------------------------------------

def claude_env(s, key=True):
    env = {"ANTHROPIC_BASE_URL": url(s), "DISABLE_AUTOUPDATER": "1"}
    if key:
        env["ANTHROPIC_API_KEY"] = "sk-ant-api03-" + KEY
    return env


def claude_home(s):
    # Past the first-run welcome: offline, its connection check fails and the program exits.
    s.write(".claude.json", json.dumps({"hasCompletedOnboarding": True, "theme": "dark"}))


def claude_full(s):
    claude_home(s)
    s.start(["claude"], claude_env(s))
    s.snap("needs_input", "trust question: 'Is this a project you created or one you trust?' with 'No, exit' selected, "
           "'Yes, I trust this folder'; enter to confirm", until=r"trust this folder")
    s.keys("Down", "Enter")
    s.snap("needs_input", "API key question: 'Do you want to use this API key?' Yes / No (recommended)",
           until=r"use this API key")
    s.keys("Up", "Enter")
    s.snap("idle", "input prompt after start, auto mode banner", until=r"auto mode on")
    s.keys("BTab")
    s.snap("idle", "input prompt, manual mode on", until=r"manual mode on")
    prompt(s, "please list files", "text")
    s.snap("idle", "finished answer that lists numbered items, input prompt below", until=r"Tell me what.*\n.*❯")
    prompt(s, "make a build folder", "shell")
    s.snap("needs_input", "Bash permission: 'Do you want to proceed?' 1. Yes / 2. Yes, and don't ask again / ... / 4. No",
           until=r"Do you want to proceed")
    s.keys("Enter")
    s.snap("idle", "command ran, final text, input prompt", until=r"Done: the command ran")
    prompt(s, "write some notes", "edit")
    s.snap("needs_input", "Write permission: 'Do you want to create notes.txt?' numbered options",
           until=r"Do you want to (create|make)")
    s.keys("Enter")
    s.snap("idle", "file written, input prompt", until=r"Done: the command ran[^❯]*\n.*Done: the command ran")
    prompt(s, "start a new tool", "ask")
    s.snap("needs_input", "AskUserQuestion: 'Which language should the new tool use?' 1. Python / 2. Go / 3. Rust / "
           "4. Type something else; enter to select", until=r"Which language")
    s.keys("Enter")
    s.snap("idle", "question answered (Python), final text, input prompt", until=r"(?s)Python.*Done: the command ran.*❯")
    prompt(s, "explain the layout", "slow")
    s.snap("working", "streaming an answer slowly, spinner with 'esc to interrupt'", gap=0.05,
           until=r"Reading the repository and thinking")
    s.keys("Escape")
    s.snap("idle", "answer interrupted by the user, input prompt", until=r"Interrupted")
    prompt(s, "think about it", "hang")
    s.snap("working", "request in flight, spinner before any text", gap=0.05, until=r"esc to interrupt")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "interrupted before any answer: the unsent prompt is back in the input line",
           until=r"❯.think about it\s*\n─")
    s.keys("C-u")
    prompt(s, "try once more", "e500")
    s.snap("working", "API error 500, retrying: 'retrying in Ns · attempt N'", gap=0.05, until=r"retrying in|Retrying")
    s.mode("text")
    s.snap("idle", "answer after the retries, input prompt", until=r"(?s)try once more.*Tell me what", timeout=120)
    s.type("/")
    s.snap("idle", "the user typed '/': list of commands under the input line (the agent itself waits at its prompt)",
           until=r"/add-dir|/agents|/clear")
    s.keys("BSpace")
    command(s, "/model")
    s.snap("needs_input", "model picker: 'Select model' numbered list, enter to confirm", until=r"(?i)select model")
    s.keys("Escape")
    s.snap("idle", "model picker dismissed, input prompt", until=r"(?i)kept model|❯.\s*\n─")
    command(s, "/theme")
    s.snap("needs_input", "theme picker: 'Choose the text style' numbered list", until=r"(?i)dark mode")
    s.keys("Escape")


def claude_tall(s):
    """A tall window: the trust dialog is drawn at the top and the rows below stay blank."""
    claude_home(s)
    s.start(["claude"], claude_env(s))
    s.snap("needs_input", "trust question at the top of a tall window, 'No, exit' selected", until=r"trust this folder")
    s.keys("Down", "Enter")
    s.snap("needs_input", "API key question at the top of a tall window", until=r"use this API key")
    s.keys("Up", "Enter")
    s.snap("idle", "input prompt near the top of a tall window", until=r"auto mode on")
    s.keys("BTab")
    prompt(s, "make a build folder", "shell")
    s.snap("needs_input", "Bash permission near the top of a tall window", until=r"Do you want to proceed")
    s.keys("Escape")
    s.snap("idle", "permission refused with esc, input prompt", until=r"(?i)interrupted|tell claude what")
    # The next request still carries the refused call's result: let that one answer plainly.
    prompt(s, "never mind", "text")
    s.until(r"(?s)never mind.*Done: the command ran")
    prompt(s, "start a new tool", "ask")
    s.snap("needs_input", "AskUserQuestion in the upper half of a tall window, rows below blank", until=r"Which language")
    s.keys("Enter")
    s.snap("idle", "question answered, input prompt", until=r"(?s)Python.*Done: the command ran.*❯")
    prompt(s, "explain the layout", "slow")
    s.snap("working", "streaming an answer slowly in a tall window, 'esc to interrupt'", gap=0.05,
           until=r"Reading the repository and thinking")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "answer interrupted, input prompt", until=r"Interrupted · What should")


def claude_signin(s):
    claude_home(s)
    s.start(["claude"], claude_env(s, key=False))
    s.snap("needs_input", "trust question, no key in the environment", until=r"trust this folder")
    s.keys("Down", "Enter")
    s.snap("idle", "input prompt with 'Not logged in · run /login'", until=r"Not logged in")
    command(s, "/login")
    s.snap("needs_input", "login method: 'Select login method:' 1. Claude account / 2. Console / 3. 3rd-party platform",
           until=r"Select login method")
    s.keys("Enter")
    s.snap("needs_input", "sign-in URL and 'Paste code here if prompted >' text field", until=r"Paste code here")
    s.keys("Escape")
    s.snap("idle", "sign-in cancelled, input prompt", until=r"❯.\s*\n─", gap=1)
    command(s, "/login")
    s.until(r"Select login method")
    s.keys("Down", "Down", "Enter")
    s.snap("needs_input", "3rd-party platform sign-in: choose a platform or read the setup text", until=r"(?i)bedrock|vertex")


def claude_started(s, key=True):
    """Starts claude and answers the trust and key questions, with no snapshots."""
    claude_home(s)
    s.start(["claude"], claude_env(s, key))
    s.until(r"trust this folder")
    s.keys("Down", "Enter")
    if key:
        s.until(r"use this API key")
        s.keys("Up", "Enter")
        s.until(r"auto mode on")
    else:
        s.until(r"Not logged in")


def claude_signin_message(s):
    claude_started(s, key=False)
    prompt(s, "hello", "text")
    s.snap("idle", "message sent while not logged in: the error asks to run /login, input prompt",
           until=r"(?s)hello.*(?i:/login|log in|api key|auth)", gap=1.5)


# codex ----------------------------------------------------------------------

def codex_config(s):
    # A provider of our own on the Responses API; a read-only sandbox with
    # approval on request makes a command that writes ask first.
    s.write(".codex/config.toml", """model = "corpus-model"
model_provider = "corpus"
approval_policy = "on-request"
sandbox_mode = "read-only"

[model_providers.corpus]
name = "Corpus"
base_url = "%s"
env_key = "CORPUS_API_KEY"
wire_api = "responses"
""" % url(s, "/v1"))


def codex_full(s):
    codex_config(s)
    s.start(["codex"], {"CORPUS_API_KEY": KEY})
    # The folder question comes a moment after the input prompt first shows.
    s.until(r"Ask Codex to do anything|Trust this folder")
    s.quiet(4)
    s.snap("needs_input", "trust: 'Trust this folder?' › 1. Trust and continue / 2. Back; 'enter continue · esc back'",
           until=r"Trust this folder")
    s.keys("Enter")
    s.snap("idle", "input prompt after start: '› Ask Codex to do anything'", until=r"Ask Codex to do anything", gap=2)
    prompt(s, "please list files", "text")
    s.snap("idle", "finished answer that lists numbered items, input prompt below", until=r"Tell me what")
    prompt(s, "make a build folder", "shell")
    s.snap("needs_input", "command approval: 'Would you like to run the following command?' 1. Yes, proceed (y) / 2. ... / "
           "3. No; 'Press enter to confirm or esc to cancel'", until=r"Would you like to run")
    s.keys("Enter")
    s.snap("idle", "command approved and run, final text, input prompt", until=r"Done: the command ran")
    s.keys("BTab")
    s.snap("idle", "input prompt in Plan mode", until=r"Plan mode")
    prompt(s, "start a new tool", "ask")
    s.snap("needs_input", "question: 'Question 1/1' 'Which language should the new tool use?' › 1. Python ...; "
           "'enter to submit answer | esc to interrupt'", until=r"Which language")
    s.keys("Enter")
    s.snap("idle", "question answered, final text, input prompt", until=r"(?s)Python.*Done: the command ran", timeout=30)
    prompt(s, "explain the layout", "slow")
    s.snap("working", "streaming an answer slowly: no status line on the screen, the spinner is in the title", gap=0.05,
           until=r"Reading the repository and thinking")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "answer interrupted by the user, input prompt", until=r"(?i)conversation interrupted|■", gap=1)
    prompt(s, "think about it", "hang")
    s.snap("working", "request in flight before any text: 'Working (Ns • esc to interrupt)'", gap=0.05, until=r"Working \(")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "interrupted before any answer, input prompt", until=r"(?is)interrupted.*interrupted", gap=1)
    prompt(s, "try once more", "e500")
    s.snap("working", "server error 500, retrying: 'Reconnecting... 1/5 (Ns • esc to interrupt)'", gap=0.05, until=r"(?i)reconnecting|retrying",
           timeout=90)
    s.mode("text")
    s.snap("idle", "answer after the retries, input prompt", until=r"(?s)try once more.*Tell me what", timeout=120, gap=1)
    s.type("/")
    s.snap("idle", "the user typed '/': list of commands under the input line (the agent itself waits at its prompt)",
           until=r"/model")
    s.keys("BSpace")
    command(s, "/model")
    s.snap("needs_input", "model picker: 'Select Model and Effort' numbered list", until=r"(?i)select model|choose.*model")
    s.keys("Escape")
    s.snap("idle", "model picker dismissed, input prompt", until=r"Ask Codex to do anything", gap=1)
    command(s, "/permissions")
    s.snap("needs_input", "permission mode menu: numbered approval modes", until=r"(?i)read only|read-only|approval")
    s.keys("Escape")


def codex_started(s):
    """Starts codex and trusts the folder, with no snapshots."""
    codex_config(s)
    s.start(["codex"], {"CORPUS_API_KEY": KEY})
    s.until(r"Trust this folder", timeout=90)
    s.keys("Enter")
    s.until(r"Ask Codex to do anything")
    s.quiet(2)


def codex_signin(s):
    s.start(["codex"], {})
    s.snap("needs_input", "sign-in menu: 'Choose how you want to use Codex.' > 1. Sign in with ChatGPT / 2. Device Code / "
           "3. Sign in another way; 'Press enter to continue'", until=r"Sign in another way", gap=1)
    s.keys("Down", "Down", "Enter")
    s.snap("needs_input", "'Sign in another way' menu: > 1. Use an OpenAI API key / 2. Use Amazon Bedrock", until=r"Use an OpenAI API key")
    s.keys("Enter")
    s.snap("needs_input", "API key text field: 'Paste or type your API key'; 'Press enter to save'", until=r"Press enter to save")
    s.type("sk-corpus-dummy")
    s.snap("needs_input", "API key typed into the field, 'Press enter to save'", until=r"sk-corpus-dummy")
    s.keys("Enter")
    s.snap("needs_input", "trust: 'Trust this folder?' › 1. Trust and continue / 2. Back; 'enter continue · esc back'",
           until=r"Trust this folder")
    s.keys("Enter")
    s.snap("idle", "input prompt after sign-in", until=r"Ask Codex to do anything", gap=2)
    prompt(s, "hello")
    s.snap("working", "the service cannot be reached: 'Reconnecting... N/5 (Ns • esc to interrupt)' and 'Name does not resolve'",
           gap=0.05, until=r"Working \(|Reconnecting")
    s.snap("working", "the service cannot be reached, a later retry: 'Reconnecting... N/5 (Ns • esc to interrupt)'",
           gap=0.05, until=r"Reconnecting... [45]/5", timeout=90)
    s.keys("Escape")
    s.snap("idle", "request interrupted, input prompt", until=r"(?i)interrupted", gap=1)


def codex_signin_browser(s):
    s.start(["codex"], {})
    s.until(r"Sign in another way", timeout=90)
    s.keys("Enter")
    s.snap("needs_input", "'Finish signing in via your browser': the sign-in link and 'Press esc to cancel'",
           until=r"Finish signing in")
    s.keys("Escape")
    s.snap("needs_input", "back at the sign-in menu after esc", until=r"Choose how you want to use Codex", gap=1)
    s.keys("Down", "Enter")
    s.snap("needs_input", "device code sign-in failed offline: the error under the sign-in menu, '> 2. Sign in with Device Code'",
           until=r"failed to request device code", gap=1)


# opencode -------------------------------------------------------------------

def opencode_config(s):
    # A provider of our own through the OpenAI-compatible adapter (the program
    # fetches that adapter from npm on first use); commands and edits ask.
    s.write(".config/opencode/opencode.json", json.dumps({
        "$schema": "https://opencode.ai/config.json",
        "provider": {"corpus": {"npm": "@ai-sdk/openai-compatible", "name": "Corpus",
                                "options": {"baseURL": url(s, "/v1"), "apiKey": KEY},
                                "models": {"corpus-model": {"name": "Corpus Model"}}}},
        "model": "corpus/corpus-model",
        "permission": {"bash": "ask", "edit": "ask"},
        "autoupdate": False,
    }, indent=1))


def opencode_ready(s):
    s.until(r"ctrl\+p", timeout=60)
    s.quiet(2)


def opencode_full(s):
    opencode_config(s)
    s.start(["opencode"], {})
    opencode_ready(s)
    s.snap("idle", "start screen: logo and the input box 'Ask anything…'", until=r"Ask anything", gap=1)
    prompt(s, "please list files", "text")
    s.snap("idle", "finished answer that lists numbered items, input box below", until=r"Tell me what", gap=1)
    prompt(s, "make a build folder", "shell")
    s.snap("needs_input", "command permission: 'Permission required' with Allow once / Allow always / Reject",
           until=r"(?i)allow once|permission required", timeout=60)
    s.keys("Enter")
    s.snap("idle", "command allowed and run, final text, input box", until=r"(?s)make a build folder.*Done: the command ran", gap=1)
    prompt(s, "write some notes", "edit")
    s.snap("needs_input", "edit permission for notes.txt: Allow once / Allow always / Reject",
           until=r"(?i)allow once|permission required")
    s.keys("Enter")
    s.snap("idle", "file written, final text, input box", until=r"(?s)write some notes.*Done: the command ran", gap=1)
    prompt(s, "start a new tool", "ask")
    s.snap("needs_input", "question tool: 'Which language should the new tool use?' 1. Python / 2. Go / 3. Rust / "
           "4. Type your own answer, selection by colour only; '↑↓ select  enter submit  esc dismiss'",
           until=r"Which language")
    s.keys("Enter")
    s.snap("idle", "question answered, final text, input box", until=r"(?s)start a new tool.*Done: the command ran", gap=1)
    prompt(s, "explain the layout", "slow")
    s.snap("working", "streaming an answer slowly, 'esc interrupt' in the footer", gap=0.05,
           until=r"Reading the repository and thinking")
    s.keys("Escape")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "answer interrupted by the user, input box", gone=r"esc interrupt", gap=1)
    prompt(s, "think about it", "hang")
    s.snap("working", "request in flight before any text, spinner in the footer", gap=0.05,
           until=r"(?i)esc.{0,12}interrupt")
    s.keys("Escape")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "interrupted before any answer, input box", gone=r"esc interrupt", gap=1)
    prompt(s, "try once more", "e500")
    s.snap("working", "server error 500, retrying", gap=0.05, until=r"(?i)retrying|attempt", timeout=90)
    s.mode("text")
    s.snap("idle", "answer after the retries, input box", until=r"(?s)try once more.*Tell me what", timeout=120, gap=1)
    s.type("/")
    s.snap("idle", "the user typed '/': list of commands over the input box (the agent itself waits at its prompt)",
           until=r"/exit")
    s.keys("BSpace")
    command(s, "/models")
    s.snap("needs_input", "model picker dialog: 'Select model', search field, list", until=r"(?i)select model")
    s.keys("Escape")
    s.snap("idle", "model picker dismissed, input box", gone=r"Select model", gap=1)
    s.keys("C-p")
    s.snap("needs_input", "command palette dialog opened with ctrl+p: 'Commands', search field, list", until=r"(?i)commands\s+esc")


def opencode_signin(s):
    s.start(["opencode"], {})
    opencode_ready(s)
    s.snap("idle", "start screen without a provider: 'Run /connect to add an AI provider'", until=r"Ask anything", gap=1)
    command(s, "/connect")
    s.snap("needs_input", "'Connect a provider' dialog: search field and provider list, selection by colour only",
           until=r"Connect a provider")
    s.keys("Down", "Down", "Down", "Down", "Enter")
    s.snap("needs_input", "'API key' text field, 'enter submit'", until=r"enter submit")
    s.keys("Escape")
    s.snap("idle", "dialog closed, start screen", until=r"Ask anything", gap=1)
    prompt(s, "hello")
    s.snap("working", "request to the unreachable default service, spinner", gap=0.05, until=r"(?i)esc.{0,12}interrupt")
    s.snap("working", "the service's name does not resolve: 'getaddrinfo ENOTFOUND ... [retrying in Ns attempt #N]'",
           gap=0.05, until=r"retrying in", timeout=120)
    s.keys("Escape")
    s.keys("Escape")
    s.snap("idle", "retries interrupted, input box", gone=r"esc interrupt", gap=1)


# pi -------------------------------------------------------------------------

def pi_config(s):
    s.write(".pi/agent/models.json", json.dumps({"providers": {"corpus": {
        "baseUrl": url(s, "/v1"), "api": "openai-completions", "apiKey": KEY,
        "models": [{"id": "corpus-model"}]}}}, indent=1))
    s.write(".pi/agent/settings.json", json.dumps({"defaultProvider": "corpus", "defaultModel": "corpus-model"}))


def pi_full(s):
    pi_config(s)
    s.start(["pi"], {})
    s.snap("idle", "start screen: header lists 'escape interrupt · ctrl+c/ctrl+d clear/exit', empty editor",
           until=r"corpus-model\s*$", gap=2)
    prompt(s, "please list files", "text")
    s.snap("idle", "finished answer that lists numbered items, editor below", until=r"Tell me what", gap=1)
    prompt(s, "make a build folder", "shell")
    s.snap("idle", "command ran without asking (no approval step), final text", until=r"Done: the command ran", gap=1)
    prompt(s, "explain the layout", "slow")
    s.snap("working", "streaming an answer slowly: braille spinner '⠏ Working...'", gap=0.05,
           until=r"Reading the repository and thinking")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "answer interrupted by the user, editor", until=r"(?i)aborted|interrupted|cancelled", gap=1)
    prompt(s, "think about it", "hang")
    s.snap("working", "request in flight before any text: spinner 'Working...'", gap=0.05, until=r"Working\.\.\.")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "interrupted before any answer, editor", until=r"(?is)(aborted|interrupted|cancelled).*"
           r"(aborted|interrupted|cancelled)", gap=1)
    prompt(s, "try once more", "e500")
    s.snap("working", "server error 500 shown, '⠹ Retrying (1/3) in 2s... (escape to cancel)'", gap=0.05,
           until=r"(?i)retrying|Error: 500", timeout=60)
    s.mode("text")
    s.snap("idle", "answer after the retries, editor", until=r"(?s)try once more.*Tell me what", timeout=120, gap=1)
    s.type("/")
    s.snap("idle", "the user typed '/': list of commands under the editor (the agent itself waits at its prompt)",
           until=r"(?m)^\s*→?\s*/[a-z]{3,}")
    s.keys("BSpace")
    command(s, "/model")
    s.snap("needs_input", "model selector: search field '>' and '→ corpus-model [corpus] ✓'", until=r"→ corpus-model")
    s.keys("Escape")
    s.snap("idle", "model selector closed, editor", until=r"corpus-model\s*$", gap=1)
    command(s, "/settings")
    s.snap("needs_input", "settings list: '→ Auto-compact true' ...; 'Enter/Space to change · Esc to cancel'",
           until=r"Esc to cancel")
    s.keys("Escape")


def pi_signin(s):
    s.start(["pi"], {})
    s.snap("idle", "start screen without models: 'Warning: No models available. Use /login ...'", until=r"No models available",
           gap=2)
    command(s, "/login")
    s.snap("needs_input", "'Select authentication method:' → Use a subscription / Use an API key; "
           "'↑↓ navigate  enter select  escape/ctrl+c cancel'", until=r"Select authentication method")
    s.keys("Down", "Enter")
    s.snap("needs_input", "provider list with search field: '→ Amazon Bedrock • unconfigured' ... (1/29)", until=r"\(1/\d+\)")
    s.keys("Down", "Enter")
    s.snap("needs_input", "'Login to Anthropic' 'Enter API key:' text field; '(escape/ctrl+c to cancel, enter to submit)'",
           until=r"Enter API key")
    s.keys("Escape")
    s.snap("idle", "login cancelled, editor", gone=r"Enter API key", gap=1)
    prompt(s, "hello")
    s.snap("idle", "message sent without a key: 'Error: No API key found for the selected model.', editor",
           until=r"No API key found", gap=1)


# grok -----------------------------------------------------------------------

def grok_full(s):
    # Without a key it prints where to set one and exits: no sign-in screen.
    s.start(["grok"], {"GROK_BASE_URL": url(s, "/v1"), "GROK_API_KEY": KEY, "GROK_MODEL": "corpus-model"})
    s.snap("idle", "start screen: numbered 'Tips for getting started' above the input box '❯ Ask me anything...'",
           until=r"Ask me anything", gap=2)
    prompt(s, "please list files", "text")
    s.snap("idle", "finished answer that lists numbered items, input box below", until=r"Tell me what", gap=1)
    prompt(s, "make a build folder", "shell")
    s.snap("needs_input", "bash confirmation: 'Do you want to proceed with this operation?' 1. Yes / 2. ... / 4. No, with "
           "feedback, selection by colour only; '↑↓ navigate • Enter select • Esc cancel'", until=r"Do you want to proceed")
    s.keys("Enter")
    s.snap("idle", "command confirmed and run, final text, input box", until=r"Done: the command ran", gap=1)
    prompt(s, "write some notes", "edit")
    s.snap("needs_input", "file creation confirmation for notes.txt: 'Do you want to proceed with this operation?'",
           until=r"(?s)write some notes.*Do you want to proceed")
    s.keys("Enter")
    s.snap("idle", "file written, final text, input box", until=r"(?s)write some notes.*Done: the command ran", gap=1)
    prompt(s, "explain the layout", "slow")
    s.snap("working", "streaming an answer slowly: spinner line '(Ns · ↑ N tokens · esc to interrupt)'", gap=0.05,
           until=r"Reading the repository and thinking")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "answer interrupted by the user, input box", gone=r"esc to interrupt", gap=1)
    prompt(s, "think about it", "hang")
    s.snap("working", "request in flight before any text: spinner '(Ns · ↑ N tokens · esc to interrupt)'", gap=0.05,
           until=r"esc to interrupt")
    s.keys("Escape")
    s.mode("text")
    s.snap("idle", "interrupted before any answer, input box", gone=r"esc to interrupt", gap=1)
    prompt(s, "try once more", "e500")
    s.snap("working", "request that will fail with 500: spinner with 'esc to interrupt'", gap=0.05, until=r"esc to interrupt")
    s.snap("idle", "'Sorry, I encountered an error: Grok API error: 500', input box", until=r"encountered an error", gap=1,
           timeout=90)
    s.mode("text")
    s.type("/")
    s.snap("idle", "the user typed '/': list of commands under the input box (the agent itself waits at its prompt)",
           until=r"/help|/models|/clear")
    s.keys("BSpace")
    command(s, "/models")
    s.snap("needs_input", "model selection opened by /models: an empty list (no models known for this endpoint) and "
           "'↑↓ navigate • Enter/Tab select • Esc cancel'", until=r"(?i)select.*model|model.*select|grok-", gap=1)
    s.keys("Escape")


# A command that runs for a while, after its approval, and a rate limit ------

ASKS = r"Do you want to proceed|Would you like to run|Permission required|Allow once"


def long_command(s, approve=True):
    prompt(s, "build it slowly", "longshell")
    if approve:
        s.snap("needs_input", "approval for 'mkdir -p build && sleep 20 && echo finished'", until=ASKS)
        s.keys("Enter")
    s.snap("working", "the approved command runs (sleep 20), no answer yet", gap=0.05, until=r"sleep 20", gone=ASKS)
    s.snap("idle", "command finished, final text, input prompt", until=r"(?s)build it slowly.*Done: the command ran",
           timeout=90, gap=1)


def rate_limited(s, until):
    prompt(s, "and once more", "e429")
    s.snap("working", "rate limited (429), retrying", gap=0.05, until=until, timeout=90)
    s.mode("text")
    s.snap("idle", "answer after the rate limit, input prompt", until=r"(?s)and once more.*Tell me what", timeout=120, gap=1)


def claude_command(s):
    claude_started(s)
    s.keys("BTab")
    s.until(r"manual mode on")
    long_command(s)
    rate_limited(s, r"retrying in|Retrying")


def codex_command(s):
    codex_started(s)
    long_command(s)
    rate_limited(s, r"(?i)reconnecting|retrying")


def opencode_command(s):
    opencode_config(s)
    s.start(["opencode"], {})
    opencode_ready(s)
    long_command(s)
    rate_limited(s, r"(?i)retrying|attempt")


def pi_long(s):
    pi_config(s)
    s.start(["pi"], {})
    s.until(r"corpus-model\s*$")
    s.quiet(2)
    long_command(s, approve=False)
    rate_limited(s, r"(?i)retrying")


def grok_command(s):
    s.start(["grok"], {"GROK_BASE_URL": url(s, "/v1"), "GROK_API_KEY": KEY, "GROK_MODEL": "corpus-model"})
    s.until(r"Ask me anything")
    s.quiet(2)
    long_command(s)


# Menus and pickers that commands open ---------------------------------------

def menu(s, text, what, until=None):
    """A command that opens a dialog: the dialog, then the prompt once it is closed."""
    command(s, text)
    if s.snap("needs_input", what, until=until, gap=1.5):
        s.keys("Escape")
        s.snap("idle", "%s closed with esc, input prompt" % text, gap=1.5)


def claude_menus(s):
    claude_started(s)
    menu(s, "/permissions", "permission rules dialog opened by /permissions: tabs, '❯ Add a new rule…', "
         "'esc to close'", until=r"esc to close")
    menu(s, "/resume", "session picker opened by /resume", until=r"(?i)resume|session")
    command(s, "/agents")
    s.snap("idle", "'/agents wizard has been removed' notice printed, input prompt", until=r"has been removed", gap=1.5)
    for mode in ("manual mode on", "accept edits on", "plan mode on"):
        s.keys("BTab")
        s.until(mode)
    s.snap("idle", "input prompt in plan mode", until=r"plan mode on")
    # Last: its search field takes the first esc.
    command(s, "/config")
    s.snap("needs_input", "settings panel opened by /config: tabs, search field, '❯ Auto-compact on' ..., "
           "'esc to go back'", until=r"esc to go back", gap=1.5)


def codex_menus(s):
    codex_started(s)
    menu(s, "/review", "review preset menu opened by /review", until=r"(?i)review")
    menu(s, "/resume", "session picker opened by /resume", until=r"(?i)resume|session")
    menu(s, "/theme", "theme picker opened by /theme", until=r"(?i)theme")
    command(s, "/personality")
    s.snap("idle", "'/personality' is no command here: 'Unrecognized command' notice, the text stays in the input line",
           until=r"Unrecognized command", gap=1.5)
    s.keys("C-u")
    s.keys("F2")
    s.snap("needs_input", "startup warnings viewer opened with F2: 'k keep & next · esc dismiss & close'",
           until=r"esc dismiss")
    s.keys("Escape")


def opencode_menus(s):
    opencode_config(s)
    s.start(["opencode"], {})
    opencode_ready(s)
    menu(s, "/sessions", "session list dialog opened by /sessions", until=r"(?i)sessions\s+esc")
    menu(s, "/themes", "theme list dialog opened by /themes", until=r"(?i)themes\s+esc")
    menu(s, "/agents", "agent list dialog opened by /agents", until=r"(?i)agents\s+esc")
    menu(s, "/help", "help dialog opened by /help", until=r"(?i)help\s+esc")


def pi_menus(s):
    pi_config(s)
    s.start(["pi"], {})
    s.until(r"corpus-model\s*$")
    s.quiet(2)
    s.type("/")
    s.snap("idle", "the user typed '/': list of commands under the editor (the agent itself waits at its prompt)", gap=1.5)
    s.keys("BSpace")
    menu(s, "/resume", "session picker opened by /resume", until=r"(?i)resume|session")
    command(s, "/hotkeys")
    s.snap("idle", "key table printed by /hotkeys into the transcript (rows like 'Escape │ Cancel autocomplete / "
           "abort streaming'), editor below", until=r"Slash commands", gap=1.5)
    menu(s, "/tree", "session tree opened by /tree", until=r"(?i)tree|session")
    menu(s, "/scoped-models", "scoped model picker opened by /scoped-models", until=r"(?i)model")


SESSIONS = {}
for rows, cols in SIZES:
    for program, run in (("claude", claude_full), ("codex", codex_full), ("opencode", opencode_full),
                         ("pi", pi_full), ("grok", grok_full)):
        SESSIONS["%s-%dx%d" % (program, rows, cols)] = (program, rows, cols, run)
SESSIONS.update({
    "claude-tall-45x120": ("claude", 45, 120, claude_tall),
    "claude-signin-24x80": ("claude", 24, 80, claude_signin),
    "claude-signin-50x200": ("claude", 50, 200, claude_signin),
    "claude-signin-message-40x120": ("claude", 40, 120, claude_signin_message),
    "claude-command-40x120": ("claude", 40, 120, claude_command),
    "claude-menus-24x80": ("claude", 24, 80, claude_menus),
    "codex-signin-24x80": ("codex", 24, 80, codex_signin),
    "codex-signin-40x120": ("codex", 40, 120, codex_signin),
    "codex-signin-browser-24x80": ("codex", 24, 80, codex_signin_browser),
    "codex-command-24x80": ("codex", 24, 80, codex_command),
    "codex-menus-40x120": ("codex", 40, 120, codex_menus),
    "opencode-signin-24x80": ("opencode", 24, 80, opencode_signin),
    "opencode-signin-50x200": ("opencode", 50, 200, opencode_signin),
    "opencode-command-40x120": ("opencode", 40, 120, opencode_command),
    "opencode-menus-24x80": ("opencode", 24, 80, opencode_menus),
    "pi-signin-24x80": ("pi", 24, 80, pi_signin),
    "pi-signin-50x200": ("pi", 50, 200, pi_signin),
    "pi-command-50x200": ("pi", 50, 200, pi_long),
    "pi-menus-40x120": ("pi", 40, 120, pi_menus),
    "grok-command-24x80": ("grok", 24, 80, grok_command),
})
