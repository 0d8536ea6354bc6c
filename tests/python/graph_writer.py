"""Writes the saved form of small first-generation graphs byte by byte, apart from the library.

The layout is the binary archive of the graph: polymorphic pointers carry a type id (the high bit
and the registered name at a type's first use) and an object id (the high bit and the object at
its first occurrence, a plain id for a reference); the inputs are pointers to their exact class
(tag 0x40000000 then the object id).
"""
import struct

ACTIVATIONS = {"relu": 0, "softmax": 1, "linear": 2, "tanh": 3, "sigmoid": 4}
NEW = 0x80000000
SAME_TYPE = 0x40000000


class _Writer:
    def __init__(self):
        self.out = bytearray()
        self.type_ids = {}
        self.next_object_id = 1

    def u8(self, value):
        self.out += struct.pack("<B", value)

    def u32(self, value):
        self.out += struct.pack("<I", value)

    def u64(self, value):
        self.out += struct.pack("<Q", value)

    def f32(self, value):
        self.out += struct.pack("<f", value)

    def text(self, value):
        data = value.encode()
        self.u64(len(data))
        self.out += data

    def floats(self, values):
        self.u64(len(values))
        if hasattr(values, "astype"):  # a numpy array: large layers in benchmarks
            self.out += values.astype("<f4").tobytes()
        else:
            self.out += struct.pack(f"<{len(values)}f", *values)

    def type_record(self, name):
        if name in self.type_ids:
            self.u32(self.type_ids[name])
            return
        self.type_ids[name] = len(self.type_ids) + 1
        self.u32(NEW | self.type_ids[name])
        self.text(name)

    def new_object(self):
        object_id = self.next_object_id
        self.next_object_id += 1
        self.u32(NEW | object_id)
        return object_id

    def node_name(self, name):
        self.u8(0)
        self.text(name)


def dense_graph(input_dim, dim, weights, biases, loss="CategoricalCrossEntropyLoss",
                activation="softmax", input_node_dim=None, margins=None, epoch=0, train_steps=0,
                trained_samples=0):
    """Input(input_dim) -> dense FullyConnected(dim, activation) -> loss, as saved bytes.

    `weights` are row-major by neuron (dim x input_dim); `loss` is a class name of
    "lumora::tarn::" or None for an uncompiled graph; `margins` are MarginBCE's (positive,
    negative, bound); `input_node_dim` gives the input node another dimension than the layer's
    input dimension.
    """
    assert len(weights) == dim * input_dim and len(biases) == dim
    w = _Writer()
    w.u64(1)
    w.type_record("lumora::tarn::FullyConnectedNode")
    fc_id = w.new_object()
    w.node_name("fc_1")
    layer_id = w.new_object()
    w.u64(dim), w.u64(input_dim), w.u64(dim), w.f32(1.0), w.u32(ACTIVATIONS[activation])
    w.floats(weights)
    w.floats(biases)
    w.u32(0)  # no neuron index
    for flag in (0, 0, 0, 1):  # frozen, sparse updates disabled, save optimizer, use bias
        w.u8(flag)
    w.u8(1)  # no pending configuration
    w.type_record("lumora::tarn::Input")
    input_id = w.new_object()
    w.node_name("input_1")
    w.u8(1)  # compiled
    w.u32(input_dim if input_node_dim is None else input_node_dim)
    # The output node, a reference to the fully connected node.
    w.type_record("lumora::tarn::FullyConnectedNode")
    w.u32(fc_id)
    w.u64(1)
    w.u32(SAME_TYPE)
    w.u32(input_id)
    w.u64(1)
    w.u32(layer_id)
    if loss is None:
        w.u32(0)
    else:
        w.type_record("lumora::tarn::" + loss)
        w.new_object()
        if loss == "MarginBCE":
            positive, negative, bound = margins
            w.f32(positive), w.f32(negative), w.u8(int(bound))
    w.u32(epoch), w.u32(train_steps), w.u64(trained_samples)
    return bytes(w.out)
