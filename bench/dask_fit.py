"""The Dask fit against the in-memory fit of the same synthetic table.

A table of --rows rows x 20 columns (15 numeric with missing values, 5
categorical) in --partitions partitions, each generated from its own seed, so
the in-memory fit (in a child process, for its peak memory) and the Dask fits
(a two-worker loopback cluster, one thread per worker) read the same rows.
Printed: fit time and peak resident memory of the in-memory fit, of the Dask
fit with the blocks kept in the workers (persist=True; the table is loaded
into the workers before the clock starts, as the in-memory fit's is) and of
the Dask fit that recomputes them from the partitions' source at every pass
(persist=False: the source here is the generator); then, under a per-process
memory limit (--limit-gib, the address-space limit of the in-memory child and
the memory limit of each worker), the largest table each fit completes.

Lines: name  ours_s  baseline_s  ratio  peak_MiB, where ours is the Dask fit,
the baseline the in-memory fit, and ratio = baseline_s / ours_s (below 1:
the Dask fit is slower); peak_MiB is the Dask fit's largest worker peak.
"""

import argparse
import json
import resource
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pandas as pd

from benchkit import header, line

N_NUMERIC, N_CATEGORICAL = 15, 5


def partition(seed, rows):
    """One partition of the table: rows x 20 columns and its labels."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, N_NUMERIC))
    X[rng.random(X.shape) < 0.02] = np.nan
    frame = pd.DataFrame(X, columns=[f"n{j}" for j in range(N_NUMERIC)])
    codes = rng.integers(0, 8, size=(rows, N_CATEGORICAL))
    for j in range(N_CATEGORICAL):
        frame[f"c{j}"] = pd.Categorical.from_codes(codes[:, j], [f"v{k}" for k in range(8)])
    a = np.nan_to_num(X[:, 0])
    logit = a - 0.5 * np.nan_to_num(X[:, 1]) + np.where(a > 0.5, 1.0, -0.3) * np.nan_to_num(X[:, 2]) \
        + (codes[:, 0] == 2) - 0.7 * (codes[:, 1] == 5)
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    return frame, pd.Series(y, name="y")


def sizes(rows, parts):
    base = rows // parts
    return [base + (1 if i < rows % parts else 0) for i in range(parts)]


def in_memory_child(rows, parts, limit_bytes=None):
    """The in-memory fit in a child process: (seconds, peak MiB) or the error text."""
    code = textwrap.dedent(f"""
        import json, resource, sys, time
        sys.path.insert(0, {str(__file__.rsplit('/', 1)[0])!r})
        limit = {limit_bytes!r}
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        import pandas as pd
        from dask_fit import partition, sizes
        from vormik import VORMIKClassifier
        try:
            pieces = [partition(seed, n) for seed, n in enumerate(sizes({rows}, {parts}))]
            X = pd.concat([p[0] for p in pieces], ignore_index=True)
            y = pd.concat([p[1] for p in pieces], ignore_index=True)
            del pieces
            start = time.perf_counter()
            VORMIKClassifier(n_jobs=1).fit(X, y)
            seconds = time.perf_counter() - start
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print(json.dumps({{"seconds": seconds, "peak": peak}}))
        except MemoryError as error:
            print(json.dumps({{"error": "MemoryError " + str(error)[:80]}}))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    lines = [l for l in done.stdout.splitlines() if l.startswith("{")]
    if not lines:
        return {"error": (done.stderr.strip().splitlines() or ["killed"])[-1][:120]}
    return json.loads(lines[-1])


def dask_fit(rows, parts, persist, memory_limit="auto"):
    import dask
    import dask.dataframe as dd
    import distributed
    from distributed import Client, LocalCluster

    from vormik.dask import DaskVORMIKClassifier

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               memory_limit=memory_limit, silence_logs=50)
        client = Client(cluster)
    try:
        pieces = [dask.delayed(partition)(seed, n) for seed, n in enumerate(sizes(rows, parts))]
        meta_X, meta_y = partition(0, 2)
        X = dd.from_delayed([dask.delayed(lambda p: p[0])(p) for p in pieces], meta=meta_X.iloc[:0])
        y = dd.from_delayed([dask.delayed(lambda p: p[1])(p) for p in pieces], meta=meta_y.iloc[:0])
        if persist:
            # The table already in the workers' memory, as the in-memory fit has
            # it in its process before its clock starts.
            X, y = client.persist(X), client.persist(y)
            distributed.wait([X, y])
        start = time.perf_counter()
        try:
            DaskVORMIKClassifier(n_jobs=1, persist=persist).fit(X, y)
        except Exception as error:  # a worker that ran out of memory fails the fit
            return {"error": f"{type(error).__name__}: {str(error)[:80]}"}
        seconds = time.perf_counter() - start
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
        return {"seconds": seconds, "peak": max(peaks.values())}
    finally:
        client.close()
        cluster.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--limit-gib", type=float, default=3.0)
    parser.add_argument("--skip-limit", action="store_true")
    parser.add_argument("--limit-only", action="store_true")
    args = parser.parse_args()

    if not args.limit_only:
        compare(args)
    if not args.skip_limit:
        largest_tables(args)


def compare(args):
    header()
    memory = in_memory_child(args.rows, args.partitions)
    print(f"in-memory fit, {args.rows} rows: {memory}", flush=True)
    for persist in (True, False):
        result = dask_fit(args.rows, args.partitions, persist)
        name = f"dask fit {args.rows // 10**6}M rows persist={persist}"
        if "error" in result or "error" in memory:
            print(name, result, flush=True)
            continue
        line(name, result["seconds"], memory["seconds"], result["peak"],
             extra=f"in-memory peak {memory['peak']:.0f} MiB; worker/in-memory peak "
                   f"{result['peak'] / memory['peak']:.2f}")



def largest_tables(args):
    limit = int(args.limit_gib * 2**30)
    print(f"\nunder a {args.limit_gib} GiB limit per process:", flush=True)
    largest = {"in-memory": 0, "dask persist=False": 0}
    rows = 1_000_000
    while rows <= 64_000_000:
        parts = max(args.partitions, rows // 500_000)
        if largest["in-memory"] == rows // 2 or rows == 1_000_000:
            result = in_memory_child(rows, parts, limit)
            ok = "error" not in result
            print(f"  in-memory {rows:>10} rows: {result}", flush=True)
            if ok:
                largest["in-memory"] = rows
        result = dask_fit(rows, parts, False, memory_limit=limit)
        print(f"  dask (persist=False, {parts} partitions) {rows:>10} rows: {result}", flush=True)
        if "error" in result:
            break
        largest["dask persist=False"] = rows
        if largest["in-memory"] < rows and rows >= 4 * max(largest["in-memory"], 1_000_000):
            break
        rows *= 2
    cluster = largest["dask persist=False"]
    if largest["in-memory"]:
        print(f"largest table fitted: in memory {largest['in-memory']} rows, on the cluster "
              f"{cluster} rows (ratio {cluster / largest['in-memory']:.1f}x)")
    else:
        print(f"largest table fitted: in memory none of the sizes tried (1000000 rows refused), "
              f"on the cluster {cluster} rows")


if __name__ == "__main__":
    main()
