"""Runs the pure C++ unit programs under tests/native/.

Each program names what it needs in its first lines:
    // sources: src/base/utf8.cpp src/base/unicode.cpp
    // libs: -lre2
    // sanitize: thread address     (also built and run under those sanitizers;
                                      "undefined" is UBSan)
    // mark: serial                 (pytest marks of its runs: see tests/conftest.py)
`make native` (and so `make setup` and `make test`) builds them with CMake
(tests/native/CMakeLists.txt) into build/module/native; each must exit 0.
"""
import os
import pathlib
import subprocess

import pytest

from conftest import native_built, native_header

NATIVE = pathlib.Path(__file__).resolve().parent / "native"
SUFFIX = {"thread": ".tsan", "address": ".asan", "undefined": ".ubsan"}
BUILDS = [pytest.param(p.name, p.stem + SUFFIX.get(s, ""), id=p.stem + SUFFIX.get(s, ""),
                       marks=[getattr(pytest.mark, m) for m in native_header(p, "mark")])
          for p in sorted(NATIVE.glob("test_*.cpp")) for s in [""] + native_header(p, "sanitize")]


@pytest.mark.timeout(240)
@pytest.mark.parametrize("source, program", BUILDS)
def test_native(source, program):
    exe = native_built(source, program)
    env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1", ASAN_OPTIONS="detect_leaks=1",
               UBSAN_OPTIONS="print_stacktrace=1",
               LSAN_OPTIONS=f"suppressions={NATIVE / 'lsan.supp'}")
    ran = subprocess.run([str(exe)], capture_output=True, text=True, timeout=180, env=env)
    assert ran.returncode == 0, (ran.stdout + ran.stderr)[-4000:]
