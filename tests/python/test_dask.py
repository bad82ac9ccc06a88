"""DaskVORMIKClassifier on a loopback cluster: the same model as in memory, from
any partitioning, and a fit that survives a worker's death."""

import os
import pickle
import threading
import time
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from vormik import VORMIKClassifier  # noqa: E402
from vormik.dask import DaskVORMIKClassifier  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None)
        client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def _table(n, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "a": rng.normal(size=n),
        "b": rng.lognormal(size=n),
        "c": pd.Series(rng.choice(["x", "y", "z"], n), dtype="category"),
        "d": rng.integers(0, 4, n).astype(float),
    })
    frame.loc[rng.random(n) < 0.05, "a"] = np.nan
    frame.loc[rng.random(n) < 0.05, "c"] = None
    score = frame["a"].fillna(0) + (frame["c"] == "x") - 0.4 * frame["d"] + rng.normal(size=n)
    y = pd.Series(np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])))
    return frame, y


# Sums added in another order move coefficients by a few ulps.
TOLERANCE = 1e-9


@pytest.mark.parametrize("classes,sample_rows", [(2, 100_000), (3, 2_000)])
def test_same_model_as_in_memory_from_any_partitioning(client, classes, sample_rows):
    frame, y = _table(12_000, classes=classes)
    params = dict(sample_rows=sample_rows, n_patterns=300, random_state=1)
    reference = VORMIKClassifier(**params).fit(frame, y)
    expected = reference.predict_proba(frame)
    for parts in (1, 4, 16):
        model = DaskVORMIKClassifier(**params).fit(dd.from_pandas(frame, npartitions=parts),
                                                   dd.from_pandas(y, npartitions=parts))
        assert model.state_["terms"] == reference.state_["terms"], parts
        np.testing.assert_allclose(model.state_["coef"], reference.state_["coef"], rtol=0,
                                   atol=TOLERANCE)
        proba = model.predict_proba(dd.from_pandas(frame, npartitions=parts))
        assert isinstance(proba, da.Array)
        np.testing.assert_allclose(proba.compute(), expected, rtol=0, atol=TOLERANCE)
        np.testing.assert_array_equal(model.predict(frame), model.to_local().predict(frame))


def test_dask_arrays_weights_and_persistence(client, tmp_path):
    frame, y = _table(5_000)
    X = frame[["a", "b", "d"]].to_numpy()
    weight = np.where(np.arange(len(y)) % 5 == 0, 0.0, 1.5)
    reference = VORMIKClassifier(n_patterns=200).fit(X, y, sample_weight=weight)
    model = DaskVORMIKClassifier(n_patterns=200).fit(
        da.from_array(X, chunks=(1_000, 2)), da.from_array(y.to_numpy(), chunks=1_000),
        sample_weight=da.from_array(weight, chunks=1_000))
    np.testing.assert_allclose(model.state_["coef"], reference.state_["coef"], atol=TOLERANCE)
    decision = model.decision_function(da.from_array(X, chunks=(1_000, 3)))
    np.testing.assert_allclose(decision.compute(), reference.decision_function(X), atol=TOLERANCE)
    path = tmp_path / "model.json"
    model.to_json(path)
    for loaded in (DaskVORMIKClassifier.from_json(path), pickle.loads(pickle.dumps(model)),
                   model.to_local()):
        np.testing.assert_array_equal(loaded.predict_proba(X), model.predict_proba(X))


def test_inputs_that_do_not_match_raise(client):
    frame, y = _table(1_000)
    with pytest.raises(ValueError, match="same partitions"):
        DaskVORMIKClassifier().fit(dd.from_pandas(frame, npartitions=2),
                                   da.from_array(y.to_numpy(), chunks=300))
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        DaskVORMIKClassifier().fit(da.from_array(frame[["a", "b"]].to_numpy(), chunks=300),
                                   da.from_array(y.to_numpy()[:-1], chunks=300))
    with pytest.raises(TypeError, match="Dask"):
        DaskVORMIKClassifier().fit(frame, y)
    with pytest.raises(ValueError, match="2 classes"):
        DaskVORMIKClassifier().fit(dd.from_pandas(frame, npartitions=2),
                                   dd.from_pandas(y * 0, npartitions=2))


@pytest.mark.no_asan
def test_a_worker_killed_during_a_fit_is_replaced_and_the_model_is_unchanged(client):
    frame, y = _table(300_000, seed=3)
    X, labels = dd.from_pandas(frame, npartitions=8), dd.from_pandas(y, npartitions=8)
    params = dict(sample_rows=20_000, n_patterns=300)
    expected = DaskVORMIKClassifier(**params).fit(X, labels)
    result = {}

    def fit():
        result["model"] = DaskVORMIKClassifier(**params).fit(X, labels)

    worker = threading.Thread(target=fit)
    worker.start()
    time.sleep(1.0)
    assert worker.is_alive(), "the fit ended before a worker could be killed"
    victim = sorted(client.scheduler_info()["workers"])[0]
    try:
        client.run(os._exit, 1, workers=[victim], wait=False)
    except Exception:  # the worker may drop the connection as it dies
        pass
    worker.join(timeout=300)
    assert not worker.is_alive()
    model = result["model"]
    assert model.state_["terms"] == expected.state_["terms"]
    np.testing.assert_array_equal(model.state_["coef"], expected.state_["coef"])


def test_streaming_partitions_give_the_same_model(client):
    frame, y = _table(6_000, seed=5)
    X, labels = dd.from_pandas(frame, npartitions=4), dd.from_pandas(y, npartitions=4)
    kept = DaskVORMIKClassifier(n_patterns=200).fit(X, labels)
    streamed = DaskVORMIKClassifier(n_patterns=200, persist=False).fit(X, labels)
    assert streamed.state_["terms"] == kept.state_["terms"]
    np.testing.assert_array_equal(streamed.state_["coef"], kept.state_["coef"])
    assert "persist" not in streamed.to_local().get_params()


def _in_memory_and_dask(X_local, y_local, w_local, X, y, w, **params):
    params = dict(n_patterns=200, **params)
    reference = VORMIKClassifier(**params).fit(X_local, y_local, sample_weight=w_local)
    model = DaskVORMIKClassifier(**params).fit(X, y, sample_weight=w)
    assert model.state_["terms"] == reference.state_["terms"]
    np.testing.assert_allclose(model.state_["coef"], reference.state_["coef"], rtol=0,
                               atol=TOLERANCE)
    return reference, model


def test_labels_and_weights_partitioned_otherwise_than_X_are_aligned(client):
    frame, y = _table(600, seed=2)
    X = frame[["a", "b", "d"]].to_numpy()
    weight = np.where(np.arange(600) % 3 == 0, 0.5, 2.0)
    # Arrays: the labels' and weights' chunks are cut again along X's rows.
    _in_memory_and_dask(X, y, weight, da.from_array(X, chunks=(150, 3)),
                        da.from_array(y.to_numpy(), chunks=((100, 150, 150, 200),)),
                        da.from_array(weight, chunks=((100, 150, 150, 200),)))
    # Frames: aligned by their index.
    _in_memory_and_dask(frame, y, weight, dd.from_pandas(frame, npartitions=4),
                        dd.from_pandas(y, npartitions=2),
                        dd.from_pandas(pd.Series(weight), npartitions=3))


def test_a_parquet_folder_fits_and_predicts_as_the_readme_shows(client, tmp_path):
    frame, y = _table(2_000, seed=4)
    table = frame.assign(y=y)
    folder = tmp_path / "table"
    folder.mkdir()
    for k, part in enumerate(np.array_split(np.arange(len(table)), 4)):
        table.iloc[part].to_parquet(folder / f"part{k}.parquet")
    ddf = dd.read_parquet(str(folder))
    reference, model = _in_memory_and_dask(frame, y, None, ddf.drop(columns="y"), ddf["y"],
                                           None)
    proba = model.predict_proba(ddf.drop(columns="y"))
    np.testing.assert_allclose(proba.compute(), reference.predict_proba(frame), rtol=0,
                               atol=TOLERANCE)


def test_empty_partitions_are_accepted_at_fit_and_predict(client):
    frame, y = _table(1_200, seed=6)
    X, labels = dd.from_pandas(frame, npartitions=4), dd.from_pandas(y, npartitions=4)
    # A filter that empties the second and the last partitions.
    keep = (frame.index < 300) | ((frame.index >= 600) & (frame.index < 900))

    def kept(part):
        return part[(part.index < 300) | ((part.index >= 600) & (part.index < 900))]

    filtered = X.map_partitions(kept)
    reference, model = _in_memory_and_dask(frame[keep], y[keep], None, filtered,
                                           labels.map_partitions(kept), None)
    np.testing.assert_allclose(model.predict_proba(filtered).compute(),
                               reference.predict_proba(frame[keep]), rtol=0, atol=TOLERANCE)
    assert len(model.predict(X[X["a"] > 1e9]).compute()) == 0


def test_each_partition_is_read_once_and_progress_is_shown(caplog):
    import dask

    frame, y = _table(800, seed=7)
    table = frame.assign(y=y)
    reads = []

    def part(k):
        reads.append(k)
        return table.iloc[k * 200:(k + 1) * 200]

    ddf = dd.from_map(part, [0, 1, 2, 3], meta=table.iloc[:0], enforce_metadata=False)
    with dask.config.set(scheduler="synchronous"), caplog.at_level("INFO", logger="vormik"):
        DaskVORMIKClassifier(n_patterns=100, verbose=1).fit(ddf.drop(columns="y"), ddf["y"])
    assert sorted(reads) == [0, 1, 2, 3]
    text = caplog.text
    assert "read 800 rows in 4 partitions" in text and "coded 4 features" in text


def test_predictions_keep_the_input_chunks_and_to_local_copies_every_fitted_attribute(client):
    frame, y = _table(1_000, seed=8, classes=3)
    X = frame[["a", "b", "d"]].to_numpy()
    model = DaskVORMIKClassifier(n_patterns=100).fit(da.from_array(X, chunks=(250, 3)),
                                                    da.from_array(y.to_numpy(), chunks=250))
    local = model.to_local()
    assert {k for k in vars(local) if k.endswith("_")} == {k for k in vars(model)
                                                         if k.endswith("_")}
    X_dask = da.from_array(X, chunks=((100, 400, 500), (1, 2)))
    for method, shape in (("predict", (1_000,)), ("predict_proba", (1_000, 3)),
                          ("decision_function", (1_000, 3))):
        result = getattr(model, method)(X_dask)
        assert result.chunks[0] == (100, 400, 500) and result.shape == shape
        np.testing.assert_array_equal(result.compute(), getattr(local, method)(X))
