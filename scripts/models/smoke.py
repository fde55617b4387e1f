"""A one-node model for the runtime smoke test: y = 2 x + 1 over a 1 x 4 float tensor."""
import numpy as np
from onnx import helper

from onnx_helpers import const, save, tensor


def generate(out_dir):
    nodes = [
        helper.make_node("Mul", ["x", "two"], ["x2"]),
        helper.make_node("Add", ["x2", "one"], ["y"]),
    ]
    save(out_dir, "smoke-affine.onnx", nodes, [tensor("x", [1, 4])], [tensor("y", [1, 4])],
         [const("two", np.full((1, 4), 2.0, "float32")), const("one", np.ones((1, 4), "float32"))])
