"""The committed Unicode tables are what tools/gen_unicode.py makes from node's ICU."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _node_unicode():
    node = shutil.which("node")
    if node is None:
        return None
    out = subprocess.run([node, "-p", "process.versions.unicode"], capture_output=True, text=True,
                         timeout=30)
    return out.stdout.strip() if out.returncode == 0 else None


@pytest.mark.skipif(_node_unicode() != "17.0", reason="needs node with Unicode 17.0")
def test_generated_tables_are_up_to_date():
    run = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_unicode.py"), "--check"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_generator_refuses_another_unicode_version():
    run = subprocess.run(["node", str(ROOT / "tools" / "gen_unicode.js"), "16.0"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode != 0 and run.stdout == ""
    assert "need 16.0" in run.stderr
