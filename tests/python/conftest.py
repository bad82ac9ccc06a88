import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_isolated():
    """Runs a snippet in a fresh interpreter and returns the completed process.

    Used for inputs that must raise an ordinary exception instead of crashing
    the process, and for settings (environment, thread count) that should not
    leak into other tests.
    """

    def run(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
        import os

        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=300,
        )

    return run
