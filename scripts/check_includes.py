#!/usr/bin/env python3
"""Checks the include structure of the native code.

- Only the composition root (src/app, its tests and benchmarks) includes "app/...": every
  subsystem sits below it.
- The subsystems' includes form no cycle: a subsystem never includes, directly or through others,
  one that includes it.
Prints each violation and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/[^"]+"', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
APP_ROOTS = [ROOT / "src/app", ROOT / "tests/native/app", ROOT / "bench/app"]


def sources(folder):
    return [p for p in sorted(folder.rglob("*")) if p.suffix in SOURCE_SUFFIXES and p.is_file()]


def included_rooms(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def main():
    problems = []
    for top in ("src", "tests/native", "bench"):
        for path in sources(ROOT / top):
            if any(path.is_relative_to(root) for root in APP_ROOTS):
                continue
            if "app" in included_rooms(path):
                problems.append(f"{path.relative_to(ROOT)}: includes app/, which only the program's top may include")

    rooms = sorted(p.name for p in (ROOT / "src").iterdir() if p.is_dir())
    graph = {room: set() for room in rooms}
    for room in rooms:
        for path in sources(ROOT / "src" / room):
            graph[room].update(r for r in included_rooms(path) if r in graph and r != room)

    # Depth-first search for a cycle; reports the first one found from each starting room.
    state = {}
    def visit(room, trail):
        state[room] = "open"
        for nxt in sorted(graph[room]):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt]
                problems.append("include cycle between subsystems: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[room] = "done"
    for room in rooms:
        if room not in state:
            visit(room, [room])

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"includes: {len(rooms)} subsystems, app/ included only by the program's top, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
