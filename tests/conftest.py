import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter; returns the CompletedProcess.

    Proxy variables point at a closed local port so that nothing can reach
    the network, and HOME is left as the caller's environment gives it."""

    def run(code, env=None, timeout=60):
        full_env = dict(os.environ)
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            full_env[k] = "http://127.0.0.1:9"
        full_env.pop("NO_PROXY", None)
        full_env.pop("no_proxy", None)
        full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        if env:
            full_env.update(env)
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=full_env, timeout=timeout)

    return run
