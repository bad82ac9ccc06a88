"""Builds a small transaction database with the factory and prints its statistics."""

import _vormik_core as vc


def main() -> None:
    rows = [
        [(1, 0.5), (3, 1.0)],
        [(2, 0.25), (3, 1.0)],
        [(-1, 0.0)],
        [(1, 0.5), (2, 0.25), (3, 1.0)],
    ]
    td = vc.TransactionDataCpp(rows)
    print(vc.__doc__)
    print("transactions:", len(td.transactions))
    print("items:", len(td.item_iu))
    print("item_iu:", td.item_iu)
    print("item_twu:", td.item_twu)
    print("RIU:", td.RIU)
    print("riu_thresh(2):", td.riu_thresh(2))
    print("memory_usage_bytes:", td.memory_usage_bytes())
    print("OpenMP threads:", vc.openmp_get_max_threads())


if __name__ == "__main__":
    main()
