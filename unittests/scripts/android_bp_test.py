#!/usr/bin/python3
"""cmake/android_bp.py over small Android.bp files of its own: what it reads
from them (globs less exclude_srcs, variables and their sums, escapes,
genrules) and what it refuses.

  android_bp_test.py ANDROID_BP_PY
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

GOOD = "int f() { return 1; }\n"
THROWS = "int f() { try { return 1; } catch (...) { return 0; } }\n"
BAD = "int f() { return x; }\n"

# name, Android.bp, files, extra arguments, status, a line of the output
CASES = [
    ("ExcludedSourcesAreNotCompiled",
     'cc_binary { name: "m", srcs: ["a/*.cpp"], exclude_srcs: ["a/bad.cpp"] }',
     {"a/good.cpp": GOOD, "a/bad.cpp": BAD}, [], 0, "1 of 1 sources compile as Android.bp builds them"),
    ("RecursiveGlobsAndVariableSums",
     'top = ["x.cpp"]\ntop += ["y.cpp"]\ncc_library_shared { name: "m", srcs: top + ["d/**/*.cpp"] }',
     {"x.cpp": GOOD, "y.cpp": "int g() { return 2; }\n", "d/e/f/z.cpp": "int h() { return 3; }\n"}, [], 0,
     "3 of 3 sources compile as Android.bp builds them"),
    ("NoExceptions",
     'cc_binary { name: "m", srcs: ["a.cpp"] }', {"a.cpp": THROWS}, [], 1,
     "cannot use 'try' with exceptions disabled"),
    ("TheModulesCflagsAndEscapes",
     'cc_binary { name: "m", srcs: ["a.cpp"], cflags: ["-DWHERE=\\"/sdcard\\""] }',
     {"a.cpp": 'static_assert(sizeof(WHERE) == 8, "");\n'}, [], 0, "1 of 1 sources compile"),
    ("WarningsAreErrors",
     'cc_binary { name: "m", srcs: ["a.cpp"] }', {"a.cpp": "int f() { int unused; return 1; }\n"}, [], 1,
     "-Werror,-Wunused-variable"),
    ("GeneratedHeaders",
     'genrule { name: "g", srcs: ["v.txt"], out: ["gen/v.h"],\n'
     '    cmd: "(printf \'int v = \'; cat $(in); echo \';\') > $(out)" }\n'
     'cc_binary { name: "m", srcs: ["a.cpp"], generated_headers: ["g"] }',
     {"v.txt": "7", "a.cpp": '#include "gen/v.h"\nint f() { return v; }\n'}, [], 0, "1 of 1 sources compile"),
    ("ALibraryTheHandsetLacks",
     'cc_binary { name: "m", srcs: ["a.cpp"], shared_libs: ["libfftw3"] }', {"a.cpp": GOOD}, [], 1,
     "m: shared_libs names libfftw3, which the handset does not have (it has: liblog)"),
    ("AGlobMatchingNothing",
     'cc_binary { name: "m", srcs: ["a.cpp", "none/*.cpp"] }', {"a.cpp": GOOD}, [], 1,
     "m: none/*.cpp matches no file"),
    ("AnUnmodelledBlock",
     'cc_binary { name: "m", srcs: ["a.cpp"], arch: { arm64: { srcs: ["b.cpp"] } } }', {"a.cpp": GOOD}, [], 1,
     "m: arch is not modelled here"),
    ("ASourceTheHostBuildsAndAndroidBpNot",
     'cc_binary { name: "m", srcs: ["a.cpp"] }', {"a.cpp": GOOD, "b.cpp": GOOD}, ["--expect=m={a} {b}"], 1,
     "m: the host build compiles, Android.bp does not: b.cpp"),
]


class AndroidBp(unittest.TestCase):
    def run_case(self, bp, files, extra):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            with open(os.path.join(root, "Android.bp"), "w") as f:
                f.write(bp + "\n")
            extra = [e.format(a=os.path.join(root, "a.cpp"), b=os.path.join(root, "b.cpp")) for e in extra]
            r = subprocess.run([sys.executable, SCRIPT, "--bp", os.path.join(root, "Android.bp"),
                                "--clang", "clang", "--clangxx", "clang++", "--work", os.path.join(root, "work"),
                                "--lib=liblog="] + extra, capture_output=True, text=True)
            return r.returncode, r.stdout + r.stderr

    def test_cases(self):
        if not shutil.which("clang++"):
            self.skipTest("clang++ is not installed")
        for name, bp, files, extra, status, line in CASES:
            with self.subTest(name):
                got, out = self.run_case(bp, files, extra)
                self.assertEqual(status, got, out)
                self.assertIn(line, out)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
