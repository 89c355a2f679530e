"""The build's configure step names the Debian package of a missing library
before anything is compiled.

Each case configures the project in a private mount namespace whose
/usr/include lacks one package's headers, as on a machine without that
package: configure must stop with the package named, not start compiling."""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BIN = pathlib.Path(sys.executable).parent
CMAKE = shutil.which("cmake", path=str(BIN)) or shutil.which("cmake")
NINJA = shutil.which("ninja", path=str(BIN)) or shutil.which("ninja")
INCLUDE = pathlib.Path("/usr/include")


def _namespaces_available():
    try:
        done = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs none /mnt"], capture_output=True,
                              timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


pytestmark = pytest.mark.skipif(not (CMAKE and NINJA and _namespaces_available()),
                                reason="needs cmake, ninja and a private mount namespace")


def hiding(paths, scratch):
    """Shell lines that give the namespace a /usr/include without `paths`:
    the real folder stays reachable under `scratch`, and a tmpfs in its
    place links every entry back but the hidden ones."""
    real = scratch / "real-include"
    lines = [f"mkdir -p {real}", f"mount --bind {INCLUDE} {real}", f"mount -t tmpfs none {INCLUDE}"]

    def link_all(rel):
        hidden_here = {p.split("/", 1)[1] for p in paths if p.startswith(rel + "/")} if rel else set(paths)
        for name in sorted(os.listdir(INCLUDE / rel)):
            if name in hidden_here:
                continue
            if any(h.startswith(name + "/") for h in hidden_here):   # a hidden path lies inside
                lines.append(f"mkdir {INCLUDE / rel / name}")
                link_all(f"{rel}/{name}" if rel else name)
            else:
                lines.append(f"ln -s {real / rel / name} {INCLUDE / rel / name}")

    link_all("")
    return lines


CASES = {
    "nothing": ([], None),
    "asio": (["asio.hpp", "asio"], "libasio-dev"),
    "nlohmann-json": (["nlohmann"], "nlohmann-json3-dev"),
    "re2": (["re2"], "libre2-dev"),
    "icu": (["unicode"], "libicu-dev"),
    "curl": (["x86_64-linux-gnu/curl"], "libcurl4-openssl-dev"),
    "openssl": (["openssl", "x86_64-linux-gnu/openssl"], "libssl-dev"),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", CASES)
def test_missing_package_named_at_configure(case, tmp_path):
    hidden, package = CASES[case]
    if any(not (INCLUDE / p).exists() for p in hidden):
        pytest.skip(f"{case} is not where Debian puts it")
    configure = [CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
                 f"-DCMAKE_MAKE_PROGRAM={NINJA}", f"-DPython_EXECUTABLE={sys.executable}"]
    script = hiding(hidden, tmp_path) + [shlex.join(configure)]
    done = subprocess.run(["unshare", "-rm", "sh", "-ec", "\n".join(script)], capture_output=True, text=True,
                          timeout=110)
    out = done.stdout + done.stderr
    if package is None:   # the same namespace with nothing hidden configures
        assert done.returncode == 0, out[-3000:]
        return
    assert done.returncode != 0
    words = " ".join(out.split())   # CMake wraps its messages
    assert (f"tavik_core needs Debian packages that are not installed: {package} "
            f"Install them with: apt-get install {package}") in words, out[-3000:]
    assert not (tmp_path / "build" / "build.ninja").exists()
