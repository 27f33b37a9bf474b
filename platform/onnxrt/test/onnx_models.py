"""Small ONNX models for tests and benchmarks: multi-layer perceptrons with
seeded random weights (numpy gives their reference outputs) and echo models
whose output repeats their input."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def _save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def mlp_weights(sizes, seed):
    rng = np.random.default_rng(seed)
    layers = []
    for a, b in zip(sizes[:-1], sizes[1:]):
        w = (rng.standard_normal((b, a)) / np.sqrt(a)).astype(np.float32)
        bias = (rng.standard_normal(b) * 0.1).astype(np.float32)
        layers.append((w, bias))
    return layers


def mlp_forward(layers, x):
    h = np.asarray(x, dtype=np.float32).reshape(1, -1)
    for i, (w, b) in enumerate(layers):
        h = (h @ w.T + b).astype(np.float32)
        if i < len(layers) - 1:
            h = np.where(h > 0, h, np.expm1(h)).astype(np.float32)  # Elu, alpha 1
    return h.reshape(-1)


def mlp(path, sizes, seed=0, in_name="obs", out_name="actions", extra_input=None):
    """Gemm/Elu network; returns its layers for reference evaluation.
    extra_input=(name, n) declares a second, unused graph input."""
    layers = mlp_weights(sizes, seed)
    nodes, inits = [], []
    cur = in_name
    for i, (w, b) in enumerate(layers):
        inits += [numpy_helper.from_array(w, f"W{i}"), numpy_helper.from_array(b, f"B{i}")]
        last = i == len(layers) - 1
        gemm_out = out_name if last else f"g{i}"
        nodes.append(helper.make_node("Gemm", [cur, f"W{i}", f"B{i}"], [gemm_out], transB=1))
        if not last:
            nodes.append(helper.make_node("Elu", [gemm_out], [f"h{i}"]))
            cur = f"h{i}"
    inputs = [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [1, sizes[0]])]
    if extra_input:
        inputs.append(helper.make_tensor_value_info(extra_input[0], TensorProto.FLOAT, [1, extra_input[1]]))
    outputs = [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, sizes[-1]])]
    _save(helper.make_graph(nodes, "mlp", inputs, outputs, inits), path)
    return layers


def echo(path, n, in_name="x", out_name="y"):
    """Output = input, shape [1, n]."""
    inputs = [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [1, n])]
    outputs = [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, n])]
    _save(helper.make_graph([helper.make_node("Identity", [in_name], [out_name])], "echo", inputs, outputs), path)


def symbolic(path, n):
    """Echo whose batch dimension is symbolic."""
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", n])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", n])]
    _save(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "sym", inputs, outputs), path)


def _const(name, values):
    """A Constant node holding int64 values, as exporters write Slice bounds."""
    arr = np.asarray(values, dtype=np.int64)
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(arr, name + "_value"))


def trained_policy_weights(seed):
    rng = np.random.default_rng(seed)

    def dense(a, b):
        w = (rng.standard_normal((a, b)) / np.sqrt(a)).astype(np.float32)
        return w, (rng.standard_normal(b) * 0.1).astype(np.float32)

    return {
        "pick": np.array([3, 7, 11, 2, 40, -1, -3], dtype=np.int64),
        "proprio": dense(30, 16),
        "command": dense(15, 8),
        "trunk": dense(16 + 8 + 7, 32),
        "head": dense(32, 16),
        "out": dense(16, 6),
        "scale": np.float32(0.25),
    }


def trained_policy_forward(w, x):
    """Independent float64 evaluation of trained_policy's graph."""
    x = np.asarray(x, dtype=np.float64).reshape(1, 45)
    f = {k: (np.asarray(v[0], np.float64), np.asarray(v[1], np.float64)) for k, v in w.items()
         if isinstance(v, tuple)}
    proprio = np.tanh(x[:, 0:30] @ f["proprio"][0] + f["proprio"][1])
    command = 1.0 / (1.0 + np.exp(-(x[:, 30:45] @ f["command"][0] + f["command"][1])))
    picked = x[:, w["pick"]]
    h = np.concatenate([proprio, command, picked], axis=1)
    h = np.maximum(h @ f["trunk"][0] + f["trunk"][1], 0.0)
    z = h @ f["head"][0] + f["head"][1]
    h = np.where(z > 0, z, np.expm1(np.minimum(z, 0.0)))
    return ((h @ f["out"][0] + f["out"][1]) * float(w["scale"])).reshape(-1)


def trained_policy(path, seed=5, in_name="obs", out_name="actions", extra_op=None):
    """A network laid out as a trained locomotion policy is exported: the
    observation split with Slice (bounds from Constant nodes) and Gather, two
    branches (MatMul/Add with Tanh and with Sigmoid), Concat, a Relu and an Elu
    layer, a MatMul/Add head and a Mul by the action scale. Input [1, 45],
    output [1, 6]. extra_op=(op_type, domain) puts one more node of that
    operator on the output path. Returns the weights for trained_policy_forward."""
    w = trained_policy_weights(seed)
    inits = [numpy_helper.from_array(w["pick"], "pick")]
    for k in ("proprio", "command", "trunk", "head", "out"):
        inits += [numpy_helper.from_array(w[k][0], k + "_W"), numpy_helper.from_array(w[k][1], k + "_b")]
    inits.append(numpy_helper.from_array(np.array(w["scale"], dtype=np.float32), "scale"))

    def dense(x, k, act):
        nodes = [helper.make_node("MatMul", [x, k + "_W"], [k + "_mm"]),
                 helper.make_node("Add", [k + "_mm", k + "_b"], [k + "_lin"])]
        if act:
            nodes.append(helper.make_node(act, [k + "_lin"], [k + "_act"]))
        return nodes

    nodes = [_const("s0", [0]), _const("s30", [30]), _const("s45", [45]), _const("ax1", [1]),
             helper.make_node("Slice", [in_name, "s0", "s30", "ax1"], ["proprio_in"]),
             helper.make_node("Slice", [in_name, "s30", "s45", "ax1"], ["command_in"]),
             helper.make_node("Gather", [in_name, "pick"], ["picked"], axis=1)]
    nodes += dense("proprio_in", "proprio", "Tanh")
    nodes += dense("command_in", "command", "Sigmoid")
    nodes.append(helper.make_node("Concat", ["proprio_act", "command_act", "picked"], ["joined"], axis=1))
    nodes += dense("joined", "trunk", "Relu")
    nodes += dense("trunk_act", "head", "Elu")
    nodes += dense("head_act", "out", None)
    last = "scaled" if extra_op else out_name
    nodes.append(helper.make_node("Mul", ["out_lin", "scale"], [last]))
    opsets = [helper.make_opsetid("", OPSET)]
    if extra_op:
        op, domain = extra_op
        nodes.append(helper.make_node(op, [last], [out_name], domain=domain))
        if domain:
            opsets.append(helper.make_opsetid(domain, 1))
    inputs = [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [1, 45])]
    outputs = [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, 6])]
    model = helper.make_model(helper.make_graph(nodes, "actor", inputs, outputs, inits), opset_imports=opsets)
    model.ir_version = 8
    if not extra_op or not extra_op[1]:
        onnx.checker.check_model(model)
    onnx.save(model, path)
    return w


def picks(path):
    """Input [1, 10] -> [1, 3]: entry 5 picked by a one-element index list
    from a Constant node, then entries -1 and 0 by an initializer list."""
    nodes = [_const("one", [5]),
             helper.make_node("Gather", ["x", "one"], ["a"], axis=1),
             helper.make_node("Gather", ["x", "two"], ["b"], axis=1),
             helper.make_node("Concat", ["a", "b"], ["y"], axis=1)]
    inits = [numpy_helper.from_array(np.array([-1, 0], dtype=np.int64), "two")]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 10])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])]
    _save(helper.make_graph(nodes, "picks", inputs, outputs, inits), path)


def huge_input(path, dims):
    """Echo whose input declares `dims` (say [1, 2147483648]): a file of a
    few dozen bytes that asks for gigabytes."""
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, dims)]
    _save(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "huge", inputs, outputs), path)


def gather_list(path, n, indices):
    """Input [1, n] -> [1, len(indices)]: one Gather by a constant list."""
    inits = [numpy_helper.from_array(np.asarray(indices, dtype=np.int64), "idx")]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, n])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, len(indices)])]
    nodes = [helper.make_node("Gather", ["x", "idx"], ["y"], axis=1)]
    _save(helper.make_graph(nodes, "gather", inputs, outputs, inits), path)


def with_constant(path, dims, raw):
    """Echo of [1, 4] plus an unused float constant declaring `dims` that
    holds `raw` bytes (no check: the constant lies about its size)."""
    t = TensorProto()
    t.name = "big"
    t.data_type = TensorProto.FLOAT
    t.dims.extend(dims)
    t.raw_data = raw
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])]
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "const", inputs, outputs, [t])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.save(model, path)
