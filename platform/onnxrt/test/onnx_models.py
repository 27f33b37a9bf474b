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
