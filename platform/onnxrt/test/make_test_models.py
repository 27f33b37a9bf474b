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
m.symbolic(os.path.join(out, "symbolic.onnx"), 4)
with open(os.path.join(out, "garbage.onnx"), "wb") as f:
    f.write(b"this is not a model\xff\xff\xff")

with open(os.path.join(out, "reference.json"), "w") as f:
    json.dump(ref, f)
