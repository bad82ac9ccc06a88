"""
Fitting on a Dask cluster
=========================

:class:`~vormik.dask.DaskVORMIKClassifier` fits the same model on a Dask DataFrame
whose partitions live in a cluster. Here the cluster is a local one: two worker
processes on this machine, listening on the loopback interface only. The fit's passes
are sums over the partitions, so it chooses the same terms as the in-memory
estimator, and its coefficients differ only by the order of addition.

The cluster's code runs under ``if __name__ == "__main__":``: its worker processes
start by importing the script that made them, and the guard keeps them from starting
clusters of their own when this example is run as a script.
"""

# %%
# A local cluster and a partitioned table
# ---------------------------------------
import dask.dataframe as dd
import numpy as np
from distributed import Client, LocalCluster
from sklearn.datasets import load_breast_cancer

from vormik import VORMIKClassifier
from vormik.dask import DaskVORMIKClassifier

data = load_breast_cancer(as_frame=True)
frame = data.data.assign(target=data.target)

if __name__ == "__main__":
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None)
    client = Client(cluster)
    ddf = dd.from_pandas(frame, npartitions=4)
    X, y = ddf.drop(columns="target"), ddf["target"]

# %%
# Fit on the cluster
# ------------------
# The client started above is used for every pass.
if __name__ == "__main__":
    model = DaskVORMIKClassifier(max_terms=10, random_state=0).fit(X, y)
    print(model)

# %%
# Predictions are Dask arrays, computed partition by partition.
if __name__ == "__main__":
    proba = model.predict_proba(X)
    print(proba)
    print(proba.compute()[:5].round(3))

# %%
# The same model as the in-memory fit
# -----------------------------------
# ``to_local()`` returns an ordinary :class:`~vormik.VORMIKClassifier`, which saves and
# loads like any other. The in-memory fit on the same rows picks the same terms.
if __name__ == "__main__":
    local = model.to_local()
    in_memory = VORMIKClassifier(max_terms=10, random_state=0).fit(
        frame.drop(columns="target"), frame["target"])
    same_terms = [r["term"] for r in local.get_rules()] == \
        [r["term"] for r in in_memory.get_rules()]
    gap = np.abs(local.decision_function(frame.drop(columns="target"))
                 - in_memory.decision_function(frame.drop(columns="target"))).max()
    print(f"same terms: {same_terms}; largest difference in log-odds: {gap:.2e}")

    client.close()
    cluster.close()
