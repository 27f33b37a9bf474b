"""Writes the models of the policy-model layer's tests and their numpy
reference outputs (reference.json) into the folder given as argument."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_models as m  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
ref = {}

layers = m.mlp(os.path.join(out, "mlp.onnx"), [45, 64, 32, 6], seed=7, in_name="nn_input", out_name="nn_output")
x = np.random.default_rng(3).standard_normal(45).astype(np.float32)
ref["mlp"] = {"input": x.tolist(), "output": m.mlp_forward(layers, x).tolist()}

m.mlp(os.path.join(out, "two_inputs.onnx"), [200, 16, 3], seed=1, in_name="first", out_name="out",
      extra_input=("second", 7))
m.echo(os.path.join(out, "echo.onnx"), 54)
m.picks(os.path.join(out, "picks.onnx"))
m.symbolic(os.path.join(out, "symbolic.onnx"), 4)
# Laid out as a trained policy is exported; the reference is numpy's own
# evaluation of the same graph, in double precision.
w = m.trained_policy(os.path.join(out, "trained_policy.onnx"), seed=5)
xs = np.random.default_rng(11).standard_normal((3, 45)).astype(np.float32) * 2.0
ref["trained_policy"] = [{"input": x.tolist(), "output": m.trained_policy_forward(w, x).tolist()} for x in xs]
# The same with one operator the layer does not run, from the standard set
# and from a custom domain.
m.trained_policy(os.path.join(out, "unsupported_op.onnx"), seed=5, extra_op=("Erf", ""))
m.trained_policy(os.path.join(out, "custom_op.onnx"), seed=5, extra_op=("FastGelu", "com.example"))
with open(os.path.join(out, "truncated.onnx"), "wb") as f:
    f.write(open(os.path.join(out, "trained_policy.onnx"), "rb").read()[:300])
with open(os.path.join(out, "garbage.onnx"), "wb") as f:
    f.write(b"this is not a model\xff\xff\xff")

# Hostile files: shapes that ask for gigabytes, index lists that would turn
# into a million nodes, constants whose data does not match their shape.
m.huge_input(os.path.join(out, "huge_input.onnx"), [1, 2147483648])
m.huge_input(os.path.join(out, "large_input.onnx"), [1, 300000000])
m.huge_input(os.path.join(out, "overflow_input.onnx"), [4294967296, 4294967296, 4])
m.gather_list(os.path.join(out, "gather_1mb.onnx"), 300000, list(range(0, 262144, 2)))
m.gather_list(os.path.join(out, "gather_run.onnx"), 5000, list(range(1000, 4000)) + [7, -2, -1])
m.gather_list(os.path.join(out, "gather_far.onnx"), 10, [0, 2**62])
m.with_constant(os.path.join(out, "constant_no_data.onnx"), [1000, 1000], b"")
m.with_constant(os.path.join(out, "constant_short.onnx"), [4, 4], b"\0" * 8)
m.with_constant(os.path.join(out, "constant_overflow.onnx"), [2**40, 2**40], b"")

with open(os.path.join(out, "reference.json"), "w") as f:
    json.dump(ref, f)
