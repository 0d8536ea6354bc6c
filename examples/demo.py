"""The library's main job on bundled data: so far, featurizing a labelled SVM file into batches
and hashing its vectors; training and prediction join as the engine's Python surface lands."""

import os

import _lumora
from _lumora import dataset, hashing

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sample.svm")


def main():
    print(f"lumora {_lumora.__version__}")
    _lumora.set_seed(42)

    data, labels = dataset.load_tarn_svm_dataset(SAMPLE, 64)
    print(f"{len(data)} batches of up to 64 vectors; first vector {data[0][0].to_string()}")
    print(f"its labels {labels[0][0].to_string()}")

    srp = hashing.SignedRandomProjection(input_dim=64, hashes_per_table=4, num_tables=8)
    print(f"signed random projection: {srp.get_num_tables()} tables of range {srp.get_range()}")


if __name__ == "__main__":
    main()
