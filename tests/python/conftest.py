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


@pytest.fixture
def thread_count():
    """The OpenMP thread-count setter, for tests that run on a given number of
    threads; the count the test found is put back afterwards."""
    import _vormik_core as vc

    before = vc.openmp_get_max_threads()
    yield vc.openmp_set_num_threads
    vc.openmp_set_num_threads(before)


@pytest.fixture
def two_threads(thread_count):
    """Runs the test on two OpenMP threads (the count it found is put back)."""
    thread_count(2)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "no_asan: the test cannot run under AddressSanitizer (address-space limits, heap "
        "counters); skipped when VORMIK_SANITIZED=1",
    )


def pytest_collection_modifyitems(config, items):
    import os

    if os.environ.get("VORMIK_SANITIZED") != "1":
        return
    skip = pytest.mark.skip(reason="does not run under AddressSanitizer")
    for item in items:
        if "no_asan" in item.keywords:
            item.add_marker(skip)
