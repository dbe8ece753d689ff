#!/usr/bin/env python3
"""The command lines of the README and of docs/ against the programs they name.

Every line of a shell block (```sh), and every "$ " line of a transcript, that runs one of the
project's programs is checked against that program's --help: each --option it gives must be
one the program lists, and for als-sensorctl each command too. Then the README's blocks that
only run the build tree's programs and make files in /tmp are run, each command with a
timeout, in folders of their own instead of /tmp: a command that fails, or does not end,
fails the test.

Usage: readme_commands.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

SOURCE, BUILD = sys.argv[1], sys.argv[2]

PROGRAMS = {
    "als-monitor": os.path.join(BUILD, "tools/als-monitor/als-monitor"),
    "als-backlight": os.path.join(BUILD, "tools/als-backlight/als-backlight"),
    "als-dbus": os.path.join(BUILD, "tools/als-dbus/als-dbus"),
    "als-sensord": os.path.join(BUILD, "sensord/als-sensord"),
    "als-sensorctl": os.path.join(BUILD, "sensord/als-sensorctl"),
    "plot-backlight": os.path.join(SOURCE, "scripts/plot-backlight"),
}
# scripts/run hands its arguments to als-monitor.
ALIASES = {"run": "als-monitor"}
# The first words of a command that the README's runnable blocks may hold.
RUNNABLE = {"mkdir", "echo", "export", "kill", "build"}

failures = []


def fail(where, why):
    failures.append(f"{where}: {why}")


help_cache = {}


def help_of(program):
    if program not in help_cache:
        out = subprocess.run([PROGRAMS[program], "--help"], capture_output=True, text=True,
                             timeout=30)
        help_cache[program] = out.stdout + out.stderr
    return help_cache[program]


def blocks(path):
    """(line number, kind, lines) of each fenced block; kind is its info string."""
    found, current, kind, start = [], None, "", 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("```"):
                if current is None:
                    current, kind, start = [], line[3:].strip(), number
                else:
                    found.append((start, kind, current))
                    current = None
            elif current is not None:
                current.append((number, line))
    return found


def commands(kind, lines):
    """(line number, text) of each command of a block, continuation lines joined."""
    out, pending, first = [], "", 0
    for number, line in lines:
        if kind != "sh":
            if not line.startswith("$ "):
                continue
            line = line[2:]
        text = line.split("#", 1)[0] if " #" in line or line.startswith("#") else line
        if not pending:
            first = number
        if text.rstrip().endswith("\\"):
            pending += text.rstrip()[:-1] + " "
            continue
        pending += text
        if pending.strip():
            out.append((first, pending.strip()))
        pending = ""
    return out


def segments(command):
    """The simple commands of a line: split at pipes, lists and background marks."""
    return [s.strip() for s in re.split(r"\|\||&&|[|;&]", command) if s.strip()]


def check_options(where, segment):
    try:
        words = shlex.split(segment)
    except ValueError:
        return
    while words and re.match(r"^[A-Z_]+=", words[0]):
        words = words[1:]
    if not words:
        return
    name = os.path.basename(words[0])
    name = ALIASES.get(name, name) if words[0].startswith("scripts/") else name
    if name not in PROGRAMS:
        return
    text = help_of(name)
    for word in words[1:]:
        if word in (">", "<", "2>") or word.startswith(">"):
            break
        option = re.match(r"^(--[a-z][a-z0-9-]*)", word)
        if option and not re.search(re.escape(option.group(1)) + r"\b", text):
            fail(where, f"{name} has no option {option.group(1)} (\"{segment}\")")
    if name == "als-sensorctl":
        rest = [w for w in words[1:] if not w.startswith("-")]
        if rest and not re.search(r"^\s+" + re.escape(rest[0]) + r"\b", text, re.M):
            fail(where, f"als-sensorctl has no command {rest[0]} (\"{segment}\")")


def runnable(cmds):
    for _, command in cmds:
        for segment in segments(command):
            first = segment.split()[0]
            if first.split("/")[0] not in RUNNABLE:
                return False
    return True


def run_block(where, cmds):
    with tempfile.TemporaryDirectory() as scratch:
        script = ["set -e", f"cd {shlex.quote(SOURCE)}"]
        for _, command in cmds:
            # The build tree is the one under test, and /tmp a folder of this run's own.
            # /tmp first: the build tree may lie under /tmp itself.
            command = command.replace("/tmp/", scratch + "/")
            command = re.sub(r"(?<![\w/])build/", BUILD.rstrip("/") + "/", command)
            first = command.split()[0]
            if command.endswith("&"):
                script.append(command)
                # A program started in the background is given a moment to serve.
                script.append("sleep 0.5")
            elif first in ("export", "kill"):
                script.append(command)
            elif ">" in command:
                script.append(f"timeout 30 {command}")
            else:
                script.append(f"timeout 30 {command} >/dev/null")
        result = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True,
                                text=True, timeout=120)
        if result.returncode != 0:
            fail(where, f"the block did not run (status {result.returncode}): "
                 f"{result.stderr.strip()[-600:]}")


readme = os.path.join(SOURCE, "README.md")
pages = [readme] + sorted(os.path.join(SOURCE, "docs", p) for p in
                          os.listdir(os.path.join(SOURCE, "docs")) if p.endswith(".md"))
checked = ran = 0
for page in pages:
    shown = os.path.relpath(page, SOURCE)
    for start, kind, lines in blocks(page):
        cmds = commands(kind, lines)
        for number, command in cmds:
            for segment in segments(command):
                check_options(f"{shown}:{number}", segment)
                checked += 1
        if page == readme and kind == "sh" and cmds and runnable(cmds):
            run_block(f"{shown}:{start}", cmds)
            ran += 1

if ran == 0:
    fail("README.md", "no block of it could be run")
for failure in failures:
    print("FAILED:", failure)
print(f"{checked} command lines checked, {ran} blocks of README.md run")
sys.exit(1 if failures else 0)
