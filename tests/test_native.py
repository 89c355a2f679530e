"""Runs the pure C++ unit programs under tests/native/.

Each program names what it needs in its first lines:
    // sources: src/base/utf8.cpp src/base/unicode.cpp
    // libs: -lre2
It is compiled with the same flags as the module and must exit 0.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE = ROOT / "tests" / "native"
PROGRAMS = sorted(NATIVE.glob("test_*.cpp"))
CXX = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


def _header(path, key):
    words = []
    for line in path.read_text().splitlines()[:10]:
        m = re.match(rf"\s*//\s*{key}:(.*)", line)
        if m:
            words += m.group(1).split()
    return words


@pytest.mark.timeout(240)
@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("program", PROGRAMS, ids=[p.stem for p in PROGRAMS])
def test_native(program, tmp_path):
    exe = tmp_path / program.stem
    cmd = [CXX, "-std=c++20", "-O1", "-Wall", "-Wextra", "-ffp-contract=off",
           "-DASIO_STANDALONE", "-I", str(ROOT / "src"), "-I", str(NATIVE),
           "-I/usr/include/re2", str(program)]
    cmd += [str(ROOT / s) for s in _header(program, "sources")]
    cmd += ["-o", str(exe), "-pthread"] + _header(program, "libs")
    built = subprocess.run(cmd, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr[-4000:]
    ran = subprocess.run([str(exe)], capture_output=True, text=True, timeout=180)
    assert ran.returncode == 0, (ran.stdout + ran.stderr)[-4000:]
