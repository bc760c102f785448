#!/usr/bin/env python3
"""Fails when code or a CMake target uses a layer it must not use.

The layers and what each may use are cmake/layers.json: a folder may use its
own code, the layers it names and everything those may use. Checked here:
  - every #include of a project header, quoted or in angle brackets, in
    src/, tests/, fuzz/ and bench/ (a file belongs to the most specific
    layer folder holding it); an include that climbs with ".." is refused;
  - with --build-dir, every link between the project's own targets in that
    configured build, as `cmake --graphviz` draws it (with the targets a
    target must be built after: a test that runs a program uses it); a
    target belongs to the layer of the folder whose CMakeLists.txt defines
    it (CMake's file API).
The compiler refuses a header whose target is not linked; this catches the
link that should not be there, and the include the link would allow.
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCANNED = ["src", "tests", "fuzz", "bench"]
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]', re.MULTILINE)
FILE_API_CLIENT = "client-zvdice-layers"


class Layers:
    def __init__(self, table: dict):
        self.uses = table["layers"]
        for folder, below in self.uses.items():
            for used in below:
                if used not in self.uses:
                    raise SystemExit(f"cmake/layers.json: {folder} uses {used}, which is no layer")
        self.reach = {folder: self._closure(folder) for folder in self.uses}

    def _closure(self, folder: str) -> set:
        seen, todo = set(), list(self.uses[folder])
        while todo:
            used = todo.pop()
            if used not in seen:
                seen.add(used)
                todo.extend(self.uses[used])
        return seen

    def layer_of(self, relative: str):
        """The most specific layer folder holding a path relative to the root."""
        best = None
        for folder in self.uses:
            if relative == folder or relative.startswith(folder + "/"):
                if best is None or len(folder) > len(best):
                    best = folder
        return best

    def may_use(self, user: str, used: str) -> bool:
        return used == user or used in self.reach[user]


def check_includes(layers: Layers) -> tuple[int, list]:
    faults, checked = [], 0
    for top in SCANNED:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(ROOT).as_posix()
            user = layers.layer_of(relative)
            if user is None:
                faults.append(f"{relative}: in no layer of cmake/layers.json")
                continue
            checked += 1
            text = path.read_text(encoding="utf-8", errors="replace")
            for quote, header in INCLUDE.findall(text):
                shown = f'"{header}"' if quote == '"' else f"<{header}>"
                if ".." in pathlib.PurePosixPath(header).parts:
                    faults.append(f"{relative}: includes {shown}, climbing out of its folder")
                    continue
                # A project header is one of src/'s files; the system's, a
                # library's or a test's own neighbour is none of the layers'.
                if not (ROOT / "src" / header).is_file():
                    continue
                used = layers.layer_of("src/" + header)
                if used is not None and not layers.may_use(user, used):
                    faults.append(f"{relative}: includes {shown} of {used}, which {user} may not use")
    return checked, faults


def read_link_graph(cmake: str, build: pathlib.Path) -> tuple[dict, list]:
    """Each project target's folder, and every link edge of the build."""
    query = build / ".cmake/api/v1/query" / FILE_API_CLIENT
    query.mkdir(parents=True, exist_ok=True)
    (query / "codemodel-v2").touch()
    out = build / "layers"
    out.mkdir(exist_ok=True)
    # Only the whole graph: no file per target beside it.
    (build / "CMakeGraphVizOptions.cmake").write_text(
        "set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
    dot = out / "links.dot"
    run = subprocess.run([cmake, f"--graphviz={dot}", str(build)], capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        raise SystemExit(f"cmake could not configure {build} again")

    reply = build / ".cmake/api/v1/reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    codemodel = index["reply"][FILE_API_CLIENT]["codemodel-v2"]["jsonFile"]
    model = json.loads((reply / codemodel).read_text())
    configuration = model["configurations"][0]
    directories = configuration["directories"]
    folders = {t["name"]: directories[t["directoryIndex"]]["source"] for t in configuration["targets"]}

    graph = dot.read_text()
    labels = dict(re.findall(r'^\s*"(node\d+)" \[ label = "([^"]+)"', graph, re.MULTILINE))
    edges = [(labels[a], labels[b])
             for a, b in re.findall(r'^\s*"(node\d+)" -> "(node\d+)"', graph, re.MULTILINE)]
    return folders, edges


def check_links(layers: Layers, folders: dict, edges: list) -> list:
    faults = []
    drawn = {target for edge in edges for target in edge}
    for target, folder in sorted(folders.items()):
        if target in drawn and layers.layer_of(folder) is None:
            faults.append(f"target {target} ({folder}): in no layer of cmake/layers.json")
    for user, used in sorted(set(edges)):
        if user not in folders or used not in folders:
            continue  # a library from outside the project
        user_layer, used_layer = layers.layer_of(folders[user]), layers.layer_of(folders[used])
        if user_layer and used_layer and not layers.may_use(user_layer, used_layer):
            faults.append(f"target {user} ({user_layer}) links {used} of {used_layer}, "
                          f"which {user_layer} may not use")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, help="a configured build tree whose links to check")
    parser.add_argument("--cmake", default="cmake", help="the cmake that configured it")
    args = parser.parse_args()

    layers = Layers(json.loads((ROOT / "cmake/layers.json").read_text()))
    checked, faults = check_includes(layers)
    links = "links not checked (no --build-dir)"
    if args.build_dir:
        folders, edges = read_link_graph(args.cmake, args.build_dir.resolve())
        faults += check_links(layers, folders, edges)
        links = f"{len(folders)} targets' links checked"
    for fault in faults:
        print(fault)
    print(f"layers: {checked} files checked, {links}, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
