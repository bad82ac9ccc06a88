"""
VORMIKClassifierNative — C++ core extension (pybind11)
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
class TransactionDataCpp:
    """
    C++ counterpart of _TransactionData; holds all training-time artefacts.
    """
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, transactions: collections.abc.Sequence[collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]]], n_items: typing.SupportsInt | typing.SupportsIndex = 0, item_col: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] = []) -> None:
        """
        Build TransactionDataCpp directly from [[(item, utility), ...], ...].
        """
    def memory_usage_bytes(self) -> int:
        """
        Estimate the memory footprint of this object in bytes.
        """
    def riu_thresh(self, k: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        Return the k-th largest RIU value (0.0 when k exceeds list length).
        """
    @property
    def RIU(self) -> list[float]:
        """
        Real item utilities per item (0-indexed).
        """
    @property
    def all_edges(self) -> list[list[float]]:
        """
        Raw bin edges per column.
        """
    @property
    def bkey_stride(self) -> int:
        """
        Stride used in bin-key encoding: bkey(bi, j) = bi * stride + j.
        """
    @property
    def bn2id(self) -> dict[int, int]:
        """
        Bin-key to item-ID mapping (bkey = bi*stride+j).
        """
    @property
    def cat_categories(self) -> list[list[str]]:
        """
        Sorted category labels per categorical column.
        """
    @property
    def col_min(self) -> list[float]:
        """
        Per-column minimum for MinMax scaling.
        """
    @property
    def col_range(self) -> list[float]:
        """
        Per-column range for MinMax scaling.
        """
    @property
    def is_cat_v(self) -> list:
        """
        Boolean mask: True for categorical columns.
        """
    @property
    def is_int_v(self) -> list:
        """
        Boolean mask: True for integer columns.
        """
    @property
    def is_precoded_v(self) -> list:
        """
        Boolean mask: True for pre-coded adaptive-binning columns.
        """
    @property
    def item_col(self) -> list[int]:
        """
        Original source column for each item (0-indexed by item ID - 1).
        """
    @property
    def item_iu(self) -> list[float]:
        """
        Normalized instantaneous utility per item/bin (0-indexed).
        """
    @property
    def item_map(self) -> dict:
        """
        dict {item_id (int) -> label (str)}
        """
    @property
    def item_twu(self) -> list[float]:
        """
        Transaction-Weighted Utility per item (0-indexed).
        """
    @property
    def nb_col(self) -> list[int]:
        """
        Number of bins / categories per column.
        """
    @property
    def transactions(self) -> list:
        """
        Raw transaction list as [(item_id, utility), ...] per row; utilities are reconstructed from item_iu.
        """
class PatternEntry:
    """
    One mined QEV pattern: utility, item IDs, and information gain.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def ig(self) -> float:
        ...
    @property
    def items(self) -> list[int]:
        ...
    @property
    def utility(self) -> float:
        ...
class AugmentedPatternsResult:
    """
    Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) patterns plus a separate IG-ranked list of patterns that touch at least one relaxed interaction-information survivor item. len(patterns) + len(relaxed_patterns) <= K always; relaxed_quota is carved out of K, not added to it.
    """
    @property
    def patterns(self) -> list[PatternEntry]:
        ...
    @property
    def relaxed_patterns(self) -> list[PatternEntry]:
        ...
class ColAdaptResult:
    """
    Per-column result from C++ adaptive B selection.
    """
    @property
    def chosen_b(self) -> int:
        ...
    @property
    def edges(self) -> list[float]:
        ...
    @property
    def ig_scores(self) -> list[float]:
        ...
class AdaptiveBinResult:
    """
    Result of select_adaptive_bins(): per-column metadata + pre-coded X.
    """
    def get_X_codes(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Return pre-coded X as a (n_rows, n_num_cols) int32 array; -1 means missing.
        """
    def get_X_codes_col(self, ci: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int32]:
        """
        Return one pre-coded int32 column; -1 means missing.
        """
    @property
    def cols(self) -> list:
        ...
    @property
    def n_num_cols(self) -> int:
        ...
    @property
    def n_rows(self) -> int:
        ...
    @property
    def num_col_indices(self) -> list[int]:
        ...
class L1FitResult:
    """
    Result of the fused L=1 hot path: td, patterns, and COO arrays.
    """
    def get_coo(self) -> tuple[numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.int32]]:
        """
        Return (rows, cols) COO arrays for the sparse training matrix.
        """
    def get_csr(self, n_rows: typing.SupportsInt | typing.SupportsIndex, n_cols: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        """
        Return (indptr, indices) CSR structure directly, avoiding Python COO arrays.
        """
    @property
    def adaptive_cols(self) -> list:
        ...
    @property
    def adaptive_num_col_indices(self) -> list[int]:
        ...
    @property
    def original_feature_names(self) -> list[str]:
        ...
    @property
    def original_feature_scores(self) -> list[float]:
        ...
    @property
    def patterns(self) -> list:
        ...
    @property
    def td(self) -> TransactionDataCpp:
        ...
class AugmentedPairCache:
    def __init__(self) -> None:
        ...
    def clear(self) -> None:
        ...
    def score_pair_candidates(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, col_names: collections.abc.Sequence[str], top_k: typing.SupportsInt | typing.SupportsIndex = -1) -> typing.Any:
        """
        Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.
        """
    def select_interaction_information_features(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, col_names: collections.abc.Sequence[str], aug_feature_size: typing.SupportsInt | typing.SupportsIndex, ii_partner_size: typing.Any = None) -> typing.Any:
        """
        Dataset/fold-scoped native cache for interaction-information source selection.
        """
    def stats(self) -> dict:
        ...
def build_test_matrix(X_raw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], td: TransactionDataCpp, X_cat_raw: typing.Any, patterns: collections.abc.Sequence[PatternEntry]) -> tuple:
    """
    Apply training bins to test data and build pattern matrix in one pass.
    """
def build_test_matrix_csr(X_raw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], td: TransactionDataCpp, X_cat_raw: typing.Any, patterns: collections.abc.Sequence[PatternEntry]) -> tuple:
    """
    Apply training bins to test data and build CSR (indptr, indices) arrays.
    """
def build_train_matrix(td: TransactionDataCpp, patterns: collections.abc.Sequence[PatternEntry]) -> tuple:
    """
    Build COO (rows, cols) arrays for the training binary pattern matrix.
    """
def build_train_matrix_csr(td: TransactionDataCpp, patterns: collections.abc.Sequence[PatternEntry]) -> tuple:
    """
    Build CSR (indptr, indices) arrays for the training binary pattern matrix.
    """
def mine_patterns(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, L: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> list[PatternEntry]:
    """
    Run top-K HUI mining; returns list of PatternEntry.
    
    timeout_s: wall-clock seconds before mining is aborted gracefully
    (0 = no limit; partial results are returned on timeout).
    """
def mine_patterns_generic(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, L: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> list[PatternEntry]:
    """
    Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.
    """
def mine_patterns_l2(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> list[PatternEntry]:
    """
    Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.
    """
def mine_patterns_l2_augmented_patterns(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, relaxed_cols: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], relaxed_quota: typing.SupportsInt | typing.SupportsIndex = 0, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> AugmentedPatternsResult:
    """
    Extended: L=2 hot path where items whose source column is in relaxed_cols bypass G-based and RIU/TWU-seed gates so interaction-information survivors are mined even below G, without generating any augmented-pair operator features.
    
    relaxed_quota is a CARVE-OUT of K, not an addition: ordinary patterns are capped at K - relaxed_quota (utility-ranked, same as mine_patterns_l2) and relaxed-survivor patterns are capped at relaxed_quota (IG-ranked, since utility-based ranking would crowd them out). len(patterns) + len(relaxed_patterns) <= K always. A pattern touching a relaxed item is routed only to relaxed_patterns, never both. relaxed_quota=0 with empty relaxed_cols is exactly output-equivalent to mine_patterns_l2. Returns an AugmentedPatternsResult with .patterns and .relaxed_patterns.
    """
def mine_patterns_l2_augmented_patterns_v2(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, relaxed_cols: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> list[PatternEntry]:
    """
    Extended v2: like mine_patterns_l2_augmented_patterns but with no relaxed_quota parameter. The ordinary (utility-ranked) heap and the relaxed-survivor (IG-ranked) heap each run at full capacity K, producing up to 2K raw candidates; the union is then re-ranked globally by IG and truncated to the final top-K. Returns a plain list[PatternEntry] of length <= K (no .patterns/.relaxed_patterns split, since the final selection is a single IG-sorted list).
    """
def mine_patterns_l3(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> list[PatternEntry]:
    """
    Run the L=3 top-K HUI hot path; intended for regression tests/benchmarks.
    """
def mine_patterns_relaxed(td: TransactionDataCpp, ytrain: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex, L: typing.SupportsInt | typing.SupportsIndex, G: typing.SupportsFloat | typing.SupportsIndex, relaxed_cols: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> list[PatternEntry]:
    """
    interaction_relaxed_mining for supported L values (dispatches to the L2 hotpath's v2 relaxed variant when L==2, otherwise to the generic recursive path). Items whose source column is in relaxed_cols are admitted as depth-0 (root) candidates even if they fail the ordinary TWU/RIU seed filter -- this is the ONLY relaxation applied; every gate at depth 1+ (G checks, pair construction) is unmodified, so a relaxed item can only ever anchor a pattern as its root, never appear spliced in deeper. Ordinary and relaxed-root patterns are tracked in independent K-sized pools (utility-ranked and IG-ranked respectively), then merged and globally re-ranked by IG, truncated to the final top-K. With relaxed_cols empty this is output-equivalent to mine_patterns. Returns a plain list[PatternEntry] of length <= K.
    """
def openmp_available() -> bool:
    """
    Returns True if the extension was compiled with OpenMP support.
    """
def openmp_get_max_threads() -> int:
    """
    Return the maximum number of OpenMP threads.
    """
def openmp_set_num_threads(n: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Set the number of OpenMP threads for matrix construction.
    """
def prepare_and_mine_l1(X_num: numpy.ndarray, y: typing.Any, B: typing.SupportsInt | typing.SupportsIndex, col_names: typing.Any, is_cat: typing.Any, is_int: typing.Any, X_cat_raw: typing.Any, is_precoded: typing.Any = None, K: typing.SupportsInt | typing.SupportsIndex = 200, G: typing.SupportsFloat | typing.SupportsIndex = 0.0, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0, compute_original_scores: bool = False) -> L1FitResult:
    """
    Fused L=1 hot path: Phase-1 column stats + single fused scan
    (no TransList) + IG + top-K heap + direct COO build.
    
    Returns L1FitResult with td (Phase-1 artefacts; td.transactions empty),
    patterns (PatternEntry list), and coo rows/cols accessible via get_coo().
    """
def prepare_and_mine_l1_adaptive(X_num: numpy.ndarray, y: typing.Any, col_names: typing.Any, is_cat: typing.Any, is_int: typing.Any, X_cat_raw: typing.Any, candidates: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], ratio: typing.SupportsFloat | typing.SupportsIndex, K: typing.SupportsInt | typing.SupportsIndex = 200, G: typing.SupportsFloat | typing.SupportsIndex = 0.0, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0, compute_original_scores: bool = False, adaptive_binning_sample_frac: typing.SupportsFloat | typing.SupportsIndex = 1.0, adaptive_binning_sample_random_state: typing.SupportsInt | typing.SupportsIndex = 42) -> L1FitResult:
    """
    Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1
    without materialising X_codes_flat or a Python pre-binned DataFrame.
    """
def prepare_and_mine_l1_fixed_numeric(X_num: numpy.ndarray, y: typing.Any, B: typing.SupportsInt | typing.SupportsIndex, col_names: typing.Any, is_int: typing.Any, K: typing.SupportsInt | typing.SupportsIndex = 200, G: typing.SupportsFloat | typing.SupportsIndex = 0.0, timeout_s: typing.SupportsFloat | typing.SupportsIndex = 0.0, compute_original_scores: bool = False) -> L1FitResult:
    """
    Fast fixed-B dense numeric L=1 hot path.
    """
def prepare_transactions(X_num: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, B: typing.SupportsInt | typing.SupportsIndex, col_names: typing.Any, is_cat: typing.Any, is_int: typing.Any, X_cat_raw: typing.Any, is_precoded: typing.Any = None, eu_pair_left: typing.Any = None, eu_pair_right: typing.Any = None) -> TransactionDataCpp:
    """
    Build utility-annotated TransactionDataCpp from training data.
    
    is_precoded: optional uint8 array of length p. When is_precoded[j]=1,
    column j contains pre-computed 0-indexed bin codes; the C++ layer skips
    re-discretisation and uses the codes directly as bin indices.
    
    eu_pair_left, eu_pair_right: optional equal-length int32 arrays of
    column indices identifying interaction-survivor pairs (e.g. from
    interaction_relaxed_mining). For each pair, the native layer computes
    the correlation between the mean-centred PRODUCT of the two columns
    and y, and uses it as a shared external-utility floor for both
    columns -- bypassing the per-column marginal-correlation admission
    gate, which is blind to purely interactive signal by construction.
    """
def rpte_apply_tree(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], tree: dict) -> numpy.typing.NDArray[numpy.int64]:
    """
    Assigns each row of X to a leaf of a previously fitted tree (as returned by rpte_grow_tree), reconstructing any synthesized columns the tree committed to.
    """
def rpte_binomial_deviance(y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], p: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], eps: typing.SupportsFloat | typing.SupportsIndex = 1e-12) -> float:
    """
    Mean binomial deviance for binary y and predicted probabilities p.
    """
def rpte_grow_tree(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], labels: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], grow_rows: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], probe_rows: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], eligible_columns: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], raw_indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], roots: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], owner_by_column: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], max_depth: typing.SupportsInt | typing.SupportsIndex, max_leaf_nodes: typing.SupportsInt | typing.SupportsIndex, min_samples_leaf: typing.SupportsInt | typing.SupportsIndex, min_probe_leaf: typing.SupportsInt | typing.SupportsIndex, random_state: typing.SupportsInt | typing.SupportsIndex, greedy_stall_probe_ig: typing.SupportsFloat | typing.SupportsIndex, lookahead_min_probe_ig: typing.SupportsFloat | typing.SupportsIndex, lookahead_min_increment: typing.SupportsFloat | typing.SupportsIndex, lookahead_beam_width: typing.SupportsInt | typing.SupportsIndex, lookahead_child_mode_shared: bool, lookahead_ops: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], max_root_thresholds: typing.SupportsInt | typing.SupportsIndex, min_weighted_probe_gain: typing.SupportsFloat | typing.SupportsIndex, raw_pair_fallback: bool, raw_pair_max_candidates: typing.SupportsInt | typing.SupportsIndex, aug_child_enabled: bool, aug_child_max_candidates: typing.SupportsInt | typing.SupportsIndex, use_statistical_acceptance: bool, significance_alpha: typing.SupportsFloat | typing.SupportsIndex) -> dict:
    """
    Grows one leaf-wise bounded-lookahead tree natively. Returns a plain dict describing the fitted tree structure (picklable as-is), including this round's leaf assignment over X.
    """
def rpte_newton_leaf_values(leaf_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], r: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], w: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ridge: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> dict:
    """
    Exact per-leaf Newton step sum(r)/(sum(w)+ridge) for each distinct leaf id.
    """
def rpte_partition_ig_bits(codes: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], y: typing.Annotated[numpy.typing.ArrayLike, numpy.int8]) -> float:
    """
    Information gain in bits of a partition (arbitrary integer cell ids) against binary y.
    """
def rpte_raw_pair_root_search(Xg: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], yg: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], raw_col_positions: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], raw_thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], raw_is_binary: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], Cg_pool: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], ops: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], max_root_thresholds: typing.SupportsInt | typing.SupportsIndex, min_samples_leaf: typing.SupportsInt | typing.SupportsIndex, max_pairs: typing.SupportsInt | typing.SupportsIndex, top_children_per_candidate: typing.SupportsInt | typing.SupportsIndex = 3, seed: typing.SupportsInt | typing.SupportsIndex = 0) -> dict:
    """
    Native fused hot loop for the raw-pair lookahead root-candidate search: for many candidate raw-feature pairs x operations x thresholds, scores every combination against a precomputed child-candidate pool.
    """
def rpte_shared_child_scores(root_bit: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], child_bits: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], y: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], min_samples_leaf: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
    """
    Native 4-cell (root x child) partition-IG scoring for every candidate child column at once, given a fixed root split.
    """
def rpte_shared_extension_scores(base_codes: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], n_base_cells: typing.SupportsInt | typing.SupportsIndex, child_bits: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], y: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], min_samples_leaf: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
    """
    Native extension-IG scoring: adds one more shared bit to an existing n_base_cells-cell partition for every candidate column at once.
    """
def score_pair_candidates(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, col_names: collections.abc.Sequence[str]) -> list:
    """
    Score product/absolute-difference/sum/signed-difference pair candidates on observed source pairs with adaptive-binned IG.
    """
def score_pair_candidates_bounded(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, col_names: collections.abc.Sequence[str], top_k: typing.SupportsInt | typing.SupportsIndex = -1) -> tuple:
    """
    Score pair candidates natively and return (candidates, total_candidate_count). When top_k >= 0, every candidate is still scored exactly, but only the same sorted top-k candidates are materialized as Python dictionaries.
    """
def select_adaptive_bins(X_num: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, n_cls: typing.SupportsInt | typing.SupportsIndex, col_names: typing.Any, is_cat: typing.Any, candidates: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], ratio: typing.SupportsFloat | typing.SupportsIndex, adaptive_binning_sample_frac: typing.SupportsFloat | typing.SupportsIndex = 1.0, adaptive_binning_sample_random_state: typing.SupportsInt | typing.SupportsIndex = 42) -> AdaptiveBinResult:
    """
    C++ adaptive B selection.  Returns AdaptiveBinResult with per-column
    metadata (chosen_b, edges, ig_scores) and the pre-coded X matrix.
    """
def select_interaction_information_features(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, col_names: collections.abc.Sequence[str], aug_feature_size: typing.SupportsInt | typing.SupportsIndex, ii_partner_size: typing.Any = None) -> list:
    """
    Select source features for augmented pair generation using native interaction-information scoring.
    """
def select_pair_aware_adaptive_bins(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], y: typing.Any, col_names: collections.abc.Sequence[str], candidate_bins: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], pair_indices: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]], min_marginal_gain_ratio: typing.SupportsFloat | typing.SupportsIndex, pair_aware_threshold_ratio: typing.SupportsFloat | typing.SupportsIndex, pair_aware_max_bins: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores candidate bin counts per column by joint information against its known best-partner column(s) instead of purely marginal information against the target.
    """
def strict_topk_filter_csc(data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], indptr: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], n_rows: typing.SupportsInt | typing.SupportsIndex, n_cols: typing.SupportsInt | typing.SupportsIndex, y: typing.Any, discrete_mask: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], top_k: typing.SupportsInt | typing.SupportsIndex, max_bins: typing.SupportsInt | typing.SupportsIndex) -> tuple:
    """
    Score final downstream CSC columns by IG and return scores plus a topK mask.
    """
def strict_topk_filter_csc64(data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], indptr: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], n_rows: typing.SupportsInt | typing.SupportsIndex, n_cols: typing.SupportsInt | typing.SupportsIndex, y: typing.Any, discrete_mask: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], top_k: typing.SupportsInt | typing.SupportsIndex, max_bins: typing.SupportsInt | typing.SupportsIndex) -> tuple:
    """
    Score final downstream CSC columns by IG and return scores plus a topK mask.
    """
def strict_topk_filter_dense(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], y: typing.Any, discrete_mask: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], top_k: typing.SupportsInt | typing.SupportsIndex, max_bins: typing.SupportsInt | typing.SupportsIndex) -> tuple:
    """
    Score dense downstream columns by IG and return scores plus a topK mask.
    """
def transform_pair_features(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], left_indices: typing.Any, right_indices: typing.Any, op_codes: typing.Any, reference_values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], means: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], scales: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.float32]:
    """
    Generate standardized augmented pair features natively; unavailable pairs use per-pair reference values.
    """
csr_index_bits_max: int = 64
mining_row_count_max: int = 2147483646
