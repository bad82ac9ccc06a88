import _vormik_core as vc
import pytest


def test_module_attributes():
    assert vc.__doc__ == "VORMIKClassifierNative \u2014 C++ core extension (pybind11)"
    assert vc.csr_index_bits_max == 64
    assert vc.mining_row_count_max == 2147483646


def test_openmp_controls(run_isolated):
    assert vc.openmp_available() is True
    assert vc.openmp_get_max_threads() >= 1
    for bad in (0, -3):
        with pytest.raises(ValueError, match=f"^Thread count must be >= 1, got {bad}$"):
            vc.openmp_set_num_threads(bad)
    # The setting is process-wide, so it is changed in a child interpreter.
    proc = run_isolated(
        """
        import _vormik_core as vc
        vc.openmp_set_num_threads(1)
        print(vc.openmp_get_max_threads())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "1"


def test_docstrings():
    assert vc.openmp_available.__doc__.strip().endswith(
        "Returns True if the extension was compiled with OpenMP support."
    )
    assert vc.openmp_get_max_threads.__doc__.strip().endswith(
        "Return the maximum number of OpenMP threads."
    )
    assert vc.openmp_set_num_threads.__doc__.strip().endswith(
        "Set the number of OpenMP threads for matrix construction."
    )
