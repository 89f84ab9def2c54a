#!/usr/bin/python3
"""Compiles every C and C++ source Android.bp names, module by module, with
clang and the flags Soong gives a device module, so that the handset build
cannot drift from the file: the source lists (srcs globs, exclude_srcs),
cflags, cppflags, cpp_std, include folders, generated headers and libraries
all come from Android.bp itself.

  android_bp.py --bp Android.bp --clang CLANG --clangxx CLANGXX --work DIR
                [--lib NAME=FLAGS]... [--expect MODULE=FILES]... [--jobs N]
  android_bp.py --bp Android.bp --format
                fails on any change `bpfmt -d` or `bpfix -d` would make;
                77 without either

Each --lib gives the compile flags of a library's headers (shlex-split); a
module naming a library with none given fails: the handset has only the
libraries listed. Each --expect gives the sources (space-separated
absolute paths) the host build compiles for a module: Android.bp must name
the same. A genrule a module takes generated headers from is run as
Soong runs it ($(in), $(out), $(genDir)). Exit status 0 when every source
compiles, 1 when not (each failure shown whole), 77 when clang is missing.
A module with arch, target, multilib or product_variables blocks or
defaults is refused rather than half checked. The device target itself is
not modelled: the host's headers stand in for bionic's.
"""

import argparse
import concurrent.futures
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

# What Soong adds to every device module's compile, before the module's own
# flags; C++ has no exceptions and no RTTI unless the module asks.
GLOBAL_FLAGS = ["-DANDROID", "-fPIC", "-Wall", "-Werror", "-Werror=format-security",
                "-Werror=return-type", "-Werror=non-virtual-dtor", "-Werror=address",
                "-Werror=sequence-point"]
VENDOR_FLAGS = ["-D__ANDROID_VNDK__", "-D__ANDROID_VENDOR__"]
DEFAULT_CPP_STD = "gnu++17"
DEFAULT_C_STD = "gnu11"
COMPILED_TYPES = {"cc_library", "cc_library_shared", "cc_library_static", "cc_binary", "cc_test",
                  "cc_object"}
LIBRARY_PROPERTIES = ("shared_libs", "static_libs", "whole_static_libs", "header_libs")
# Properties that would add sources or flags this check does not see.
UNMODELLED_PROPERTIES = ("defaults", "arch", "target", "multilib", "product_variables")


class BlueprintError(Exception):
    pass


TOKEN = re.compile(r"""
    (?P<space>\s+|//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*"|`[^`]*`)
  | (?P<int>-?\d+)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>\+=|[{}\[\]:,=+])
""", re.VERBOSE | re.DOTALL)


def tokens(text):
    pos, line = 0, 1
    out = []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise BlueprintError(f"line {line}: unexpected {text[pos]!r}")
        kind = m.lastgroup
        if kind != "space":
            out.append((kind, m.group(), line))
        line += m.group().count("\n")
        pos = m.end()
    out.append(("end", "", line))
    return out


def unquote(token):
    if token.startswith("`"):
        return token[1:-1]
    # Blueprint takes Go's escapes; these are the ones a build file uses.
    escapes = {"n": "\n", "t": "\t", "\\": "\\", '"': '"'}
    out, i, body = [], 0, token[1:-1]
    while i < len(body):
        if body[i] == "\\":
            if i + 1 >= len(body) or body[i + 1] not in escapes:
                raise BlueprintError(f"unknown escape in {token}")
            out.append(escapes[body[i + 1]])
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


class Parser:
    """Blueprint's grammar: variable assignments and modules of properties,
    values being strings, integers, booleans, lists, maps, variables and
    their sums."""

    def __init__(self, text):
        self.toks = tokens(text)
        self.i = 0
        self.variables = {}
        self.modules = []  # (type, properties, line)

    def peek(self):
        return self.toks[self.i]

    def take(self, value=None, kind=None):
        tok = self.toks[self.i]
        if (value is not None and tok[1] != value) or (kind is not None and tok[0] != kind):
            raise BlueprintError(f"line {tok[2]}: expected {value or kind}, found {tok[1]!r}")
        self.i += 1
        return tok

    def parse(self):
        while self.peek()[0] != "end":
            kind, name, line = self.take(kind="ident")
            nxt = self.peek()[1]
            if nxt in ("=", "+="):
                self.take()
                value = self.expression()
                self.variables[name] = add(self.variables[name], value) if nxt == "+=" else value
            else:
                self.take("{")
                self.modules.append((name, self.properties("}"), line))
        return self

    def properties(self, close):
        props = {}
        while self.peek()[1] != close:
            _, name, line = self.take(kind="ident")
            self.take(":")
            if name in props:
                raise BlueprintError(f"line {line}: {name} given twice")
            props[name] = self.expression()
            if self.peek()[1] != close:
                self.take(",")
        self.take(close)
        return props

    def expression(self):
        value = self.operand()
        while self.peek()[1] == "+":
            self.take()
            value = add(value, self.operand())
        return value

    def operand(self):
        kind, text, line = self.take()
        if kind == "string":
            return unquote(text)
        if kind == "int":
            return int(text)
        if kind == "ident":
            if text in ("true", "false"):
                return text == "true"
            if text not in self.variables:
                raise BlueprintError(f"line {line}: no variable {text}")
            return self.variables[text]
        if text == "[":
            items = []
            while self.peek()[1] != "]":
                items.append(self.expression())
                if self.peek()[1] != "]":
                    self.take(",")
            self.take("]")
            return items
        if text == "{":
            return self.properties("}")
        raise BlueprintError(f"line {line}: unexpected {text!r}")


def add(a, b):
    if type(a) is not type(b) or isinstance(a, bool):
        raise BlueprintError(f"cannot add {a!r} and {b!r}")
    if isinstance(a, dict):
        return {**a, **{k: add(a[k], v) if k in a else v for k, v in b.items()}}
    return a + b


def expand(root, patterns, what):
    """The files `patterns` name under `root`, as Soong's globs match them."""
    files = []
    for p in patterns:
        if any(c in p for c in "*?["):
            found = sorted(glob.glob(p, root_dir=root, recursive=True))
            if not found:
                raise BlueprintError(f"{what}: {p} matches no file")
            files += found
        elif os.path.exists(os.path.join(root, p)):
            files.append(p)
        else:
            raise BlueprintError(f"{what}: {p}: no such file")
    return files


def run_genrule(root, work, name, props):
    """Runs genrule `name` as Soong would; returns its genDir."""
    gen_dir = os.path.join(work, "gen", name)
    shutil.rmtree(gen_dir, ignore_errors=True)
    outs = [os.path.join(gen_dir, o) for o in props.get("out", [])]
    for o in outs:
        os.makedirs(os.path.dirname(o), exist_ok=True)
    ins = [os.path.join(root, f) for f in expand(root, props.get("srcs", []), name)]
    cmd = props.get("cmd", "")
    cmd = cmd.replace("$(in)", " ".join(map(shlex.quote, ins)))
    cmd = cmd.replace("$(out)", " ".join(map(shlex.quote, outs)))
    cmd = cmd.replace("$(genDir)", shlex.quote(gen_dir))
    r = subprocess.run(["/bin/sh", "-c", cmd], capture_output=True, text=True)
    missing = [o for o in outs if not os.path.isfile(o)]
    if r.returncode != 0 or missing:
        raise BlueprintError(f"genrule {name}: {cmd}\n{r.stdout}{r.stderr}"
                             + "".join(f"\nno {o}" for o in missing))
    return gen_dir


def compile_commands(root, work, modules, libs, clang, clangxx):
    """(module, source, command) for every source of every compiled module."""
    by_name = {p.get("name"): (t, p) for t, p, _ in modules}
    gen_dirs = {}
    commands = []
    for mtype, props, line in modules:
        if mtype not in COMPILED_TYPES:
            continue
        name = props.get("name", f"(line {line})")
        for prop in UNMODELLED_PROPERTIES:
            if prop in props:
                raise BlueprintError(f"{name}: {prop} is not modelled here: extend {sys.argv[0]}")
        includes = [root] if props.get("include_build_directory", True) else []
        includes += [os.path.join(root, d) for d in
                     props.get("local_include_dirs", []) + props.get("export_include_dirs", [])]
        lib_flags = []
        for prop in LIBRARY_PROPERTIES:
            for lib in props.get(prop, []):
                if lib in libs:
                    lib_flags += libs[lib]
                elif lib in by_name and by_name[lib][0] in COMPILED_TYPES | {"cc_library_headers"}:
                    includes += [os.path.join(root, d) for d in by_name[lib][1].get("export_include_dirs", [])]
                else:
                    raise BlueprintError(f"{name}: {prop} names {lib}, which the handset does not have "
                                         f"(it has: {', '.join(sorted(libs))})")
        for gen in props.get("generated_headers", []):
            if gen not in by_name or by_name[gen][0] != "genrule":
                raise BlueprintError(f"{name}: generated_headers names {gen}, which is no genrule here")
            if gen not in gen_dirs:
                gen_dirs[gen] = run_genrule(root, work, gen, by_name[gen][1])
            includes.append(gen_dirs[gen])
        for f in props.get("required", []):
            if f not in by_name and f not in libs:
                raise BlueprintError(f"{name}: required names {f}, which is no module here")
        if "version_script" in props:
            expand(root, [props["version_script"]], name)
        excluded = set(expand(root, props.get("exclude_srcs", []), name))
        flags = GLOBAL_FLAGS + (VENDOR_FLAGS if props.get("vendor") else [])
        flags += props.get("cflags", [])
        for src in expand(root, props.get("srcs", []), name):
            if src in excluded:
                continue
            if src.endswith((".cpp", ".cc", ".cxx")):
                lang = [clangxx, "-std=" + props.get("cpp_std", DEFAULT_CPP_STD),
                        "-fno-exceptions" if not props.get("cpp_exceptions") else "-fexceptions",
                        "-frtti" if props.get("rtti") else "-fno-rtti"] + props.get("cppflags", [])
            elif src.endswith(".c"):
                lang = [clang, "-std=" + props.get("c_std", DEFAULT_C_STD)] + props.get("conlyflags", [])
            else:
                continue
            command = lang + flags + ["-I" + d for d in includes] + lib_flags + [
                "-fsyntax-only", os.path.join(root, src)]
            commands.append((name, src, command))
    return commands


FORMAT_TOOLS = (("bpfmt", "blueprint-tools"), ("bpfix", "soong"))  # and their Debian packages


def check_format(bp):
    for tool, package in FORMAT_TOOLS:
        if not shutil.which(tool):
            print(f"android_bp: {tool} not found, Android.bp's form is not checked (apt-get install {package})")
            return 77
    failed = False
    for tool, _ in FORMAT_TOOLS:
        r = subprocess.run([tool, "-d", bp], capture_output=True, text=True)
        if r.returncode != 0 or r.stdout or r.stderr:
            failed = True
            print(f"{tool} -d {bp} (status {r.returncode}):\n{r.stdout}{r.stderr}")
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bp", required=True)
    ap.add_argument("--format", action="store_true")
    ap.add_argument("--clang")
    ap.add_argument("--clangxx")
    ap.add_argument("--work")
    ap.add_argument("--lib", action="append", default=[])
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    if args.format:
        return check_format(args.bp)
    if not (args.clang and args.clangxx and args.work):
        ap.error("--clang, --clangxx and --work are needed")
    for tool in (args.clang, args.clangxx):
        if not shutil.which(tool):
            print(f"android_bp: {tool} not found, the handset build is not checked "
                  "(apt-get install clang)")
            return 77
    libs = {}
    for given in args.lib:
        name, _, flags = given.partition("=")
        libs[name] = shlex.split(flags)
    root = os.path.dirname(os.path.abspath(args.bp))
    try:
        with open(args.bp) as f:
            modules = Parser(f.read()).parse().modules
        commands = compile_commands(root, os.path.abspath(args.work), modules, libs,
                                    args.clang, args.clangxx)
    except BlueprintError as e:
        print(f"{args.bp}: {e}")
        return 1
    if not commands:
        print(f"{args.bp}: no module compiles any source")
        return 1
    drift = False
    for given in args.expect:
        module, _, files = given.partition("=")
        host = {os.path.normpath(f) for f in files.split()}
        handset = {os.path.normpath(os.path.join(root, src)) for m, src, _ in commands if m == module}
        for what, extra in (("Android.bp compiles, the host build does not", handset - host),
                            ("the host build compiles, Android.bp does not", host - handset)):
            for f in sorted(extra):
                drift = True
                print(f"{module}: {what}: {os.path.relpath(f, root)}")

    def run(c):
        return c, subprocess.run(c[2], capture_output=True, text=True)

    failed = 0
    counts = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for (module, src, command), r in pool.map(run, commands):
            counts[module] = counts.get(module, 0) + 1
            if r.returncode != 0:
                failed += 1
                print(f"{module}: {src} does not compile:\n  {shlex.join(command)}\n{r.stdout}{r.stderr}")
    for module, n in counts.items():
        print(f"{module}: {n} sources")
    print(f"{len(commands) - failed} of {len(commands)} sources compile as Android.bp builds them")
    return 1 if failed or drift else 0


if __name__ == "__main__":
    sys.exit(main())
