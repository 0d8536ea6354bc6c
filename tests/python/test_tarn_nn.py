import math
import pickle
import struct

import numpy as np
import pytest

import _lumora

nn = _lumora.tarn.nn
hashing = _lumora.hashing
R = pytest.raises


def write_hash_table(path, num_tables=2, reservoir_size=2, table_range=4, max_rand=3):
    """Writes a table file the way the native saver lays it out: four u64 sizes, then buckets,
    counters and random numbers, each a u64 count followed by u32 values."""

    def u32_vector(values):
        return struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}I", *values)

    slots = num_tables * table_range * reservoir_size
    counters = [(b * 3) % (reservoir_size + 2) for b in range(num_tables * table_range)]
    with open(path, "wb") as out:
        out.write(struct.pack("<4Q", num_tables, reservoir_size, table_range, max_rand))
        out.write(u32_vector([s % 7 for s in range(slots)]))
        out.write(u32_vector(counters))
        out.write(u32_vector([0] + [17 * i for i in range(1, max_rand)]))


def test_wiring_and_guards_of_uncompiled_nodes(tmp_path):
    inp = nn.Input(5)
    fc = nn.FullyConnected(10, "relu")
    assert fc(inp) is fc
    with R(RuntimeError, match="addPredecessor cannot be called twice."):
        fc(inp)
    with R(RuntimeError, match="^Node not in correct state for this operation: Can only get the name"):
        fc.name
    with R(RuntimeError, match="to call setSparsity$"):
        fc.set_sparsity(0.5)
    with R(RuntimeError, match="to call saveParameters."):
        fc.save_parameters(str(tmp_path / "p"))
    assert not (tmp_path / "p").exists()
    with R(RuntimeError, match="to call getWeightsPtr."):
        fc.weights
    with R(RuntimeError, match="have not been set yet$"):
        nn.FullyConnected(3, "relu").weight_gradients
    with R(RuntimeError, match="EmbeddingNode must be in a compiled state to call getWeightsPtr."):
        nn.Embedding(1, 4, 4, "sum").weights
    assert fc.get_dim() == 10 and fc.get_sparsity() == 1.0
    assert nn.FullyConnected(10, 0.25, "Softmax").get_sparsity() == 0.25


@pytest.mark.parametrize("sparsity", [0.0, -1.0, math.nan, 1.5])
def test_sparsity_is_checked_before_tuning(sparsity):
    with R(ValueError, match=r"^Layer sparsity must be in the range \(0\.0, 1\.0\]\.$"):
        nn.FullyConnected(3, sparsity, "relu")


def test_concatenate_and_dlrm_wiring():
    fc = nn.FullyConnected(10, "relu")
    with R(RuntimeError, match="^Error compiling graph: Must concatenate at least two nodes, found 1$"):
        nn.Concatenate()([fc])
    with R(RuntimeError, match="UINT32_MAX"):
        nn.Concatenate()([nn.FullyConnected(2**31, "relu")] * 2)
    concat = nn.Concatenate()
    assert concat([fc, nn.FullyConnected(3, "relu")]) is concat

    d = nn.DlrmAttention()
    with R(RuntimeError, match="must be a multiple"):
        d(nn.FullyConnected(32, "relu"), nn.Embedding(100, 1, 10, "sum"))
    with R(RuntimeError, match="DLRMFeatureInteractionNode is in an invalid internal state"):
        d.name
    with R(RuntimeError, match="^Error compiling graph: "):
        nn.DlrmAttention()(nn.FullyConnected(1, "relu"), nn.Embedding(100000, 1, 10, "sum"))
    ok = nn.DlrmAttention()
    assert ok(nn.FullyConnected(32, "relu"), nn.Embedding(3, 32, 10, "sum")) is ok
    dot = nn.DotProduct()
    assert dot(fc, fc) is dot and dot(fc, fc) is dot


def _fc(dim=32):
    return nn.FullyConnected(dim, "relu")


def _embedding():
    return nn.Embedding(3, 32, 10, "sum")


# (node, the arguments with None in one place, arguments that wire it correctly)
_NONE_WIRINGS = {
    "fc": (lambda: nn.FullyConnected(10, "relu"), lambda: (None,), lambda: (nn.Input(5),)),
    "layer_norm": (nn.LayerNormalization, lambda: (None,), lambda: (_fc(),)),
    "embedding": (_embedding, lambda: (None,), lambda: (nn.TokenInput(100, (1, 3)),)),
    "concat_second": (nn.Concatenate, lambda: ([_fc(), None],), lambda: ([_fc(), _fc(3)],)),
    "concat_first": (nn.Concatenate, lambda: ([None, _fc()],), lambda: ([_fc(), _fc(3)],)),
    "dot_lhs": (nn.DotProduct, lambda: (None, _fc()), lambda: (_fc(), _fc())),
    "dot_rhs": (nn.DotProduct, lambda: (_fc(), None), lambda: (_fc(), _fc())),
    "dlrm_fc": (nn.DlrmAttention, lambda: (None, _embedding()), lambda: (_fc(), _embedding())),
    "dlrm_embedding": (nn.DlrmAttention, lambda: (_fc(), None), lambda: (_fc(), _embedding())),
}


@pytest.mark.parametrize("case", sorted(_NONE_WIRINGS))
def test_none_is_refused_as_a_predecessor_and_changes_nothing(case):
    make, with_none, good = _NONE_WIRINGS[case]
    node = make()
    with R(TypeError):
        node(*with_none())
    assert node(*good()) is node


def test_layer_norm_and_its_config():
    fc = nn.FullyConnected(10, "relu")
    ln = nn.LayerNormalization(nn.LayerNormConfig.make().center(0.5))
    assert ln(fc) is ln
    with R(RuntimeError, match=r"already been set for this Normalization Layer\. $"):
        ln(fc)
    base = nn.LayerNormConfig.make()
    both = base.center(0.5).scale(2.0)
    assert nn.LayerNormalization(both)(fc) is not None
    assert nn.LayerNormalization()(fc) is not None


def test_argument_types_are_refused_by_the_bindings():
    fc = nn.FullyConnected(10, "relu")
    for bad in (lambda: nn.TokenInput(100, (1, 2, 3)), lambda: nn.Embedding(1, 4, 4, "sum")(fc),
                nn.HashTable):
        with R(TypeError):
            bad()
    assert isinstance(nn.TokenInput(100, [1, 5]), nn.Input)
    emb = nn.Embedding(2, 4, 4, "concat", num_tokens_per_input=3)
    assert emb(nn.TokenInput(100, (1, 3))) is emb


def test_hash_table_file_pickle_and_guard(tmp_path):
    fixture = tmp_path / "table"
    write_hash_table(fixture)
    t = nn.HashTable.load(str(fixture))
    assert t.__getstate__() == open(fixture, "rb").read() == pickle.loads(pickle.dumps(t)).__getstate__()
    t.save(str(tmp_path / "copy"))
    assert (tmp_path / "copy").read_bytes() == fixture.read_bytes()
    (tmp_path / "short").write_bytes(fixture.read_bytes()[:-9])
    with R(RuntimeError, match="Unable to load SampledHashTable"):
        nn.HashTable.load(str(tmp_path / "short"))
    fc = nn.FullyConnected(10, "relu")
    with R(RuntimeError, match="to call setHashTable."):
        fc.set_hash_table(hashing.SignedRandomProjection(5, 2, 2), t)
    with R(RuntimeError, match="to call getHashTable."):
        fc.get_hash_table()


def _dragon(n, seed, idx, val):
    return np.frombuffer(
        struct.pack(f"<4I{len(idx)}II{len(val)}f", 0, n, seed, len(idx), *idx, len(val), *val),
        np.int8)


# One count sketch of length 3 over 10 values, seeds 7.
_SKETCH = np.frombuffer(struct.pack("<5I", 1, 10, 1, 1, 7) + struct.pack("<II", 1, 7)
                        + struct.pack("<I3f", 3, 0, 0, 0), np.int8)


def test_parameter_reference_concat_of_compressed_vectors():
    PR = nn.ParameterReference
    out = PR.concat([_dragon(10, 1, [2], [1.0]), _dragon(10, 1, [2], [2.0])])
    assert out.dtype == np.int8 and out.ndim == 1
    assert out.tobytes() == struct.pack("<4I2II2f", 0, 10, 1, 2, 2, 2, 2, 1.0, 2.0)
    sketches = PR.concat([_SKETCH, _SKETCH])
    assert struct.unpack_from("<3I", sketches.tobytes()) == (1, 10, 2)

    with pytest.raises(ValueError, match="^Cannot extend a DragonVector with a CountSketch$"):
        PR.concat([_dragon(10, 1, [2], [1.0]), _SKETCH])
    with pytest.raises(ValueError, match="^Cannot extend a CountSketch with a DragonVector$"):
        PR.concat([_SKETCH, _dragon(10, 1, [2], [1.0])])
    with pytest.raises(RuntimeError, match="^No compressed vectors provided for concatenating.$"):
        PR.concat([])
    with pytest.raises(ValueError, match="^Compression Scheme not supported. Only supports "
                                         "dragon and count_sketch$"):
        PR.concat([np.frombuffer(struct.pack("<I", 2), np.int8)])


@pytest.mark.parametrize("bad", [
    [_dragon(10, 1, [2], [1.0])[:-4]],                          # truncated
    [_dragon(10, 1, [99], [1.0])],                              # index past the size
    [_SKETCH[:3]],                                              # no whole kind word
    [np.concatenate([_SKETCH, _SKETCH[:1]])],                   # trailing byte
    [_dragon(10, 1, [2], [1.0]), _dragon(12, 1, [2], [1.0])],   # different sizes
])
def test_parameter_reference_concat_refuses_bad_buffers(bad):
    with pytest.raises(ValueError):
        nn.ParameterReference.concat(bad)


def test_parameter_reference_set_overloads_in_order():
    doc = nn.ParameterReference.set.__doc__
    assert doc.index("numpy.int8") < doc.index("numpy.float32")
    assert "compression_scheme" in nn.ParameterReference.compress.__doc__
