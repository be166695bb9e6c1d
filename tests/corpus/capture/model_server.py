#!/usr/bin/env python3
"""A scripted model server on 127.0.0.1 for capturing agent screens offline.

It speaks just enough of three wire formats for the agent programs to run a
turn against it:
  - the Anthropic Messages API (POST .../v1/messages, SSE when "stream"),
  - the OpenAI Responses API (POST .../responses, SSE),
  - OpenAI chat completions (POST .../chat/completions, SSE when "stream"),
plus GET .../models for the programs that list models first.

What it answers is chosen by the scenario named in CONTROL/mode, read again
on every request, so a driver switches the scenario between two prompts by
rewriting one file:
  text    a finished answer that ends with a numbered list
  shell   a call of the program's shell tool (a command that needs approval)
  longshell  the same with a command that runs for twenty seconds
  edit    a call of the program's file-writing tool
  ask     a call of the program's question tool, when it has one
  slow    text streamed one word per second for about two minutes
  hang    headers, then nothing for ten minutes (a request in flight)
  e429 / e500 / e529   an error of that status with the API's error body
A request that carries a tool's result gets a short final text whatever the
scenario, and a request offering no tools at all (titles, summaries) gets a
one-line answer at once, so side requests never eat the scripted step.
Every request is appended to CONTROL/requests.jsonl for inspection.
"""

import argparse
import json
import os
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "."
MODEL = "corpus-model"

ANSWER = (
    "Here is what the repository holds:\n\n"
    "1. README.md - a one-line description\n"
    "2. src/ - an empty source folder\n"
    "3. .git/ - the repository's history\n\n"
    "Tell me what you would like to do next."
)
SLOW = ("Reading the repository and thinking about the layout of the project " * 6).split()
COMMAND = "mkdir -p build && touch build/output.txt"
LONG_COMMAND = "mkdir -p build && sleep 20 && echo finished"

SHELL_TOOLS = ["Bash", "bash", "shell", "exec_command", "local_shell", "run_command", "execute_bash", "terminal"]
EDIT_TOOLS = ["Write", "write", "write_file", "create_file", "Edit", "edit", "str_replace_editor", "apply_patch"]
ASK_TOOLS = ["AskUserQuestion", "request_user_input", "question", "ask_user", "ask_question", "askuserquestion", "ask"]

write_lock = threading.Lock()


def mode():
    try:
        with open(os.path.join(CONTROL, "mode")) as f:
            return f.read().strip() or "text"
    except OSError:
        return "text"


def log_request(path, body):
    entry = {"time": time.time(), "path": path, "mode": mode()}
    if isinstance(body, dict):
        entry["model"] = body.get("model")
        entry["stream"] = body.get("stream")
        entry["tools"] = [tool_name(t) for t in body.get("tools") or []]
        entry["last"] = str(last_message(body))[:300]
    with write_lock, open(os.path.join(CONTROL, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    if isinstance(body, dict) and body.get("tools"):
        # The full tool list once per program: the schemas say how to fill a call.
        tools_file = os.path.join(CONTROL, "tools.json")
        if not os.path.exists(tools_file):
            with open(tools_file, "w") as f:
                json.dump(body.get("tools"), f, indent=1)


def tool_name(tool):
    if "function" in tool and isinstance(tool["function"], dict):
        return tool["function"].get("name", "")
    return tool.get("name") or tool.get("type", "")


def tool_schema(tool):
    if "function" in tool and isinstance(tool["function"], dict):
        return tool["function"].get("parameters") or {}
    return tool.get("input_schema") or tool.get("parameters") or {}


def last_message(body):
    if "messages" in body and body["messages"]:
        return body["messages"][-1]
    items = body.get("input")
    if isinstance(items, list) and items:
        return items[-1]
    return items


def carries_tool_result(body):
    last = last_message(body)
    if not isinstance(last, dict):
        return False
    if last.get("role") == "tool" or last.get("type") in ("function_call_output", "custom_tool_call_output", "local_shell_call_output"):
        return True
    content = last.get("content")
    if isinstance(content, list):
        return any(isinstance(c, dict) and c.get("type") in ("tool_result", "function_call_output") for c in content)
    return False


def pick_tool(tools, names):
    by_name = {tool_name(t): t for t in tools}
    for name in names:
        if name in by_name:
            return by_name[name]
    lowered = {tool_name(t).lower(): t for t in tools}
    for name in names:
        if name.lower() in lowered:
            return lowered[name.lower()]
    return None


def fill(schema, kind):
    """A value for a JSON schema, with texts chosen for the kind of call."""
    t = schema.get("type")
    if isinstance(t, list):
        t = next((x for x in t if x != "null"), t[0])
    if "enum" in schema:
        return schema["enum"][0]
    if "anyOf" in schema or "oneOf" in schema:
        return fill((schema.get("anyOf") or schema.get("oneOf"))[0], kind)
    if t == "object" or "properties" in schema:
        props = schema.get("properties", {})
        required = schema.get("required", list(props))
        return {k: fill_named(k, props[k], kind) for k in props if k in required}
    if t == "array":
        items = schema.get("items", {"type": "string"})
        return [fill(items, kind)]
    if t == "boolean":
        return False
    if t in ("integer", "number"):
        return 1
    return "value"


def fill_named(key, schema, kind):
    k = key.lower()
    t = schema.get("type")
    if k in ("command", "cmd", "script"):
        command = LONG_COMMAND if kind == "longshell" else COMMAND
        return ["bash", "-lc", command] if t == "array" else command
    if k in ("description", "reason", "justification"):
        return "Create the build folder"
    if k in ("file_path", "path", "filename", "file"):
        return "notes.txt"
    if k in ("content", "contents", "text", "file_text"):
        return "Notes for the project.\n"
    if k in ("workdir", "cwd"):
        return None
    if k in ("timeout", "timeout_ms"):
        return 60000
    return fill(schema, kind)


def ask_arguments(tool):
    name = tool_name(tool)
    options = [
        {"label": "Python", "description": "Write the tool in Python"},
        {"label": "Go", "description": "Write the tool in Go"},
        {"label": "Rust", "description": "Write the tool in Rust"},
    ]
    if name == "AskUserQuestion":
        return {"questions": [{"question": "Which language should the new tool use?", "header": "Language",
                               "options": options, "multiSelect": False}]}
    schema = tool_schema(tool)
    props = schema.get("properties", {})
    if "questions" in props:
        item = {"id": "language", "question": "Which language should the new tool use?", "header": "Language",
                "options": options, "multiple": False, "multiSelect": False}
        known = props["questions"].get("items", {}).get("properties")
        if known:
            item = {k: v for k, v in item.items() if k in known}
        return {"questions": [item]}
    args = fill(schema, "ask")
    for key in props:
        if key in ("question", "prompt", "message", "text"):
            args[key] = "Which language should the new tool use?"
        if key in ("options", "choices"):
            item = props[key].get("items", {})
            args[key] = options if item.get("type") == "object" else [o["label"] for o in options]
    return args


def decide(body):
    """What to answer: ("text", s) | ("tool", name, args) | ("error", status) | ("slow",) | ("hang",)."""
    tools = body.get("tools") or []
    if not tools:
        return ("text", "Corpus session")
    if carries_tool_result(body):
        return ("text", "Done: the command ran.")
    m = mode()
    if m in ("e429", "e500", "e529", "e503"):
        return ("error", int(m[1:]))
    if m in ("slow", "hang"):
        return (m,)
    if m in ("shell", "longshell", "edit", "ask"):
        names = {"shell": SHELL_TOOLS, "longshell": SHELL_TOOLS, "edit": EDIT_TOOLS, "ask": ASK_TOOLS}[m]
        tool = pick_tool(tools, names)
        if tool is None:
            return ("text", "I have no tool for that.")
        if m == "ask":
            args = ask_arguments(tool)
        else:
            props = tool_schema(tool).get("properties", {})
            args = {k: v for k, v in fill(tool_schema(tool), m).items() if v is not None}
            if "sandbox_permissions" in props:
                # Ask to leave the sandbox, so that the program asks the user.
                args["sandbox_permissions"] = "require_escalated"
                args["justification"] = "Create the build folder?"
        return ("tool", tool_name(tool), args)
    return ("text", ANSWER)


def error_body(status, api):
    messages = {429: "Rate limited: too many requests", 500: "Internal server error",
                529: "Overloaded", 503: "Service unavailable"}
    text = messages.get(status, "error")
    if api == "anthropic":
        kind = {429: "rate_limit_error", 529: "overloaded_error"}.get(status, "api_error")
        return {"type": "error", "error": {"type": kind, "message": text}}
    return {"error": {"message": text, "type": "server_error" if status >= 500 else "rate_limit_exceeded",
                      "code": str(status)}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, fmt % args))

    # Transport helpers -----------------------------------------------------
    def send_json(self, status, obj, extra=None):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def chunk(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def end_stream(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def event(self, name, obj):
        if name:
            self.chunk("event: %s\ndata: %s\n\n" % (name, json.dumps(obj)))
        else:
            self.chunk("data: %s\n\n" % json.dumps(obj))

    def hang(self):
        self.start_stream()
        deadline = time.time() + 600
        while time.time() < deadline and mode() == "hang":
            self.chunk(": waiting\n\n")
            time.sleep(5)
        self.end_stream()

    # Routing ---------------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        log_request(self.path, None)
        if self.path.rstrip("/").endswith("/models") or "/models?" in self.path:
            self.send_json(200, {"object": "list", "data": [
                {"id": MODEL, "object": "model", "created": 1700000000, "owned_by": "corpus",
                 "type": "model", "display_name": "Corpus Model"}]})
            return
        self.send_json(404, {"error": {"message": "not found: " + self.path}})

    def do_POST(self):
        body = self.read_body()
        log_request(self.path, body)
        path = self.path.split("?")[0].rstrip("/")
        try:
            if path.endswith("/messages/count_tokens"):
                self.send_json(200, {"input_tokens": 100})
            elif path.endswith("/messages"):
                self.anthropic(body)
            elif path.endswith("/responses"):
                self.openai_responses(body)
            elif path.endswith("/chat/completions"):
                self.chat(body)
            else:
                self.send_json(404, {"error": {"message": "not found: " + self.path}})
        except (BrokenPipeError, ConnectionResetError):
            pass

    # Anthropic Messages ----------------------------------------------------
    def anthropic(self, body):
        action = decide(body)
        msg_id = "msg_" + uuid.uuid4().hex[:20]
        if action[0] == "error":
            self.send_json(action[1], error_body(action[1], "anthropic"), {"retry-after": "2"})
            return
        if action[0] == "hang":
            self.hang()
            return
        usage = {"input_tokens": 100, "output_tokens": 20, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        if not body.get("stream"):
            if action[0] == "tool":
                content = [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:20], "name": action[1], "input": action[2]}]
                stop = "tool_use"
            else:
                content = [{"type": "text", "text": action[1] if action[0] == "text" else " ".join(SLOW)}]
                stop = "end_turn"
            self.send_json(200, {"id": msg_id, "type": "message", "role": "assistant", "model": body.get("model", MODEL),
                                 "content": content, "stop_reason": stop, "stop_sequence": None, "usage": usage})
            return
        self.start_stream()
        self.event("message_start", {"type": "message_start", "message": {
            "id": msg_id, "type": "message", "role": "assistant", "model": body.get("model", MODEL), "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": usage}})
        if action[0] == "tool":
            self.event("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                "type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:20], "name": action[1], "input": {}}})
            self.event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps(action[2])}})
            stop = "tool_use"
        else:
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}})
            for piece in self.pieces(action):
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": piece}})
            stop = "end_turn"
        self.event("content_block_stop", {"type": "content_block_stop", "index": 0})
        self.event("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 20}})
        self.event("message_stop", {"type": "message_stop"})
        self.end_stream()

    def pieces(self, action):
        """The text of an answer in pieces; a slow answer sleeps between words."""
        if action[0] == "slow":
            for word in SLOW:
                if mode() != "slow":
                    yield "\n"
                    return
                yield word + " "
                time.sleep(1)
            return
        text = action[1]
        for i in range(0, len(text), 40):
            yield text[i:i + 40]

    # OpenAI chat completions -----------------------------------------------
    def chat(self, body):
        action = decide(body)
        cid = "chatcmpl-" + uuid.uuid4().hex[:20]
        model = body.get("model", MODEL)
        if action[0] == "error":
            self.send_json(action[1], error_body(action[1], "openai"), {"retry-after": "2"})
            return
        if action[0] == "hang":
            self.hang()
            return
        usage = {"prompt_tokens": 100, "completion_tokens": 20, "total_tokens": 120}
        if not body.get("stream"):
            if action[0] == "tool":
                message = {"role": "assistant", "content": None, "tool_calls": [{
                    "id": "call_" + uuid.uuid4().hex[:20], "type": "function",
                    "function": {"name": action[1], "arguments": json.dumps(action[2])}}]}
                finish = "tool_calls"
            else:
                message = {"role": "assistant", "content": action[1] if action[0] == "text" else " ".join(SLOW)}
                finish = "stop"
            self.send_json(200, {"id": cid, "object": "chat.completion", "created": int(time.time()), "model": model,
                                 "choices": [{"index": 0, "message": message, "finish_reason": finish}], "usage": usage})
            return
        self.start_stream()

        def delta(d, finish=None, **extra):
            obj = {"id": cid, "object": "chat.completion.chunk", "created": int(time.time()), "model": model,
                   "choices": [{"index": 0, "delta": d, "finish_reason": finish}]}
            obj.update(extra)
            self.event(None, obj)

        delta({"role": "assistant", "content": ""})
        if action[0] == "tool":
            delta({"tool_calls": [{"index": 0, "id": "call_" + uuid.uuid4().hex[:20], "type": "function",
                                   "function": {"name": action[1], "arguments": ""}}]})
            delta({"tool_calls": [{"index": 0, "function": {"arguments": json.dumps(action[2])}}]})
            finish = "tool_calls"
        else:
            for piece in self.pieces(action):
                delta({"content": piece})
            finish = "stop"
        delta({}, finish)
        self.event(None, {"id": cid, "object": "chat.completion.chunk", "created": int(time.time()), "model": model,
                          "choices": [], "usage": usage})
        self.chunk("data: [DONE]\n\n")
        self.end_stream()

    # OpenAI Responses --------------------------------------------------------
    def openai_responses(self, body):
        action = decide(body)
        rid = "resp_" + uuid.uuid4().hex[:20]
        model = body.get("model", MODEL)
        if action[0] == "error":
            self.send_json(action[1], error_body(action[1], "openai"), {"retry-after": "2"})
            return
        if action[0] == "hang":
            self.hang()
            return
        usage = {"input_tokens": 100, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 20,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 120}
        response = {"id": rid, "object": "response", "created_at": int(time.time()), "status": "in_progress",
                    "model": model, "output": [], "usage": None}
        self.start_stream()
        seq = [0]

        def event(name, obj):
            obj = dict(obj, type=name, sequence_number=seq[0])
            seq[0] += 1
            self.event(name, obj)

        event("response.created", {"response": response})
        event("response.in_progress", {"response": response})
        if action[0] == "tool":
            item = {"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:20], "call_id": "call_" + uuid.uuid4().hex[:20],
                    "name": action[1], "arguments": json.dumps(action[2]), "status": "completed"}
            event("response.output_item.added", {"output_index": 0, "item": dict(item, arguments="", status="in_progress")})
            event("response.function_call_arguments.delta", {"output_index": 0, "item_id": item["id"], "delta": item["arguments"]})
            event("response.function_call_arguments.done", {"output_index": 0, "item_id": item["id"], "arguments": item["arguments"]})
            event("response.output_item.done", {"output_index": 0, "item": item})
        else:
            mid = "msg_" + uuid.uuid4().hex[:20]
            event("response.output_item.added", {"output_index": 0, "item": {
                "type": "message", "id": mid, "status": "in_progress", "role": "assistant", "content": []}})
            event("response.content_part.added", {"output_index": 0, "item_id": mid, "content_index": 0,
                                                  "part": {"type": "output_text", "text": "", "annotations": []}})
            text = ""
            for piece in self.pieces(action):
                text += piece
                event("response.output_text.delta", {"output_index": 0, "item_id": mid, "content_index": 0, "delta": piece})
            part = {"type": "output_text", "text": text, "annotations": []}
            event("response.output_text.done", {"output_index": 0, "item_id": mid, "content_index": 0, "text": text})
            event("response.content_part.done", {"output_index": 0, "item_id": mid, "content_index": 0, "part": part})
            item = {"type": "message", "id": mid, "status": "completed", "role": "assistant", "content": [part]}
            event("response.output_item.done", {"output_index": 0, "item": item})
        done = dict(response, status="completed", output=[item], usage=usage)
        event("response.completed", {"response": done})
        self.end_stream()


def main():
    global CONTROL
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    parser.add_argument("--control", required=True, help="folder holding 'mode'; requests are logged there")
    args = parser.parse_args()
    CONTROL = args.control
    os.makedirs(CONTROL, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    with open(os.path.join(CONTROL, "port"), "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
