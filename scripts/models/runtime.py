"""Models for the runtime tests: a graph that is slow to run and one that is slow to load.

runtime-slow-loop.onnx: y = tanh(y @ W) repeated "trips" times over a 256 x 256 tensor (Loop); a
  run of a few thousand trips takes about a second, long enough to be terminated mid-run.
runtime-slow-load.onnx: a chain of 3000 Add + Relu pairs over a 1 x 8 tensor; small on disk, but
  building and optimising its graph takes the runtime well over a second, long enough for a load
  to be cancelled while it runs.
"""
import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import const, save, tensor

LOOP_SIDE = 256
LOAD_PAIRS = 3000


def _slow_loop(out_dir):
    side = LOOP_SIDE
    body = helper.make_graph(
        [
            helper.make_node("MatMul", ["y_in", "W"], ["m"]),
            helper.make_node("Tanh", ["m"], ["y_out"]),
            helper.make_node("Identity", ["cond_in"], ["cond_out"]),
        ],
        "slow_loop_body",
        [tensor("iter", [], TensorProto.INT64), tensor("cond_in", [], TensorProto.BOOL),
         tensor("y_in", [side, side])],
        [tensor("cond_out", [], TensorProto.BOOL), tensor("y_out", [side, side])],
    )
    nodes = [
        helper.make_node("Constant", [], ["cond"],
                         value=helper.make_tensor("cond_value", TensorProto.BOOL, [], [True])),
        helper.make_node("Loop", ["trips", "cond", "x"], ["y"], body=body),
    ]
    save(out_dir, "runtime-slow-loop.onnx", nodes,
         [tensor("trips", [], TensorProto.INT64), tensor("x", [side, side])],
         [tensor("y", [side, side])],
         [const("W", np.eye(side, dtype=np.float32) * 0.5)])


def _slow_load(out_dir):
    nodes = []
    initializers = []
    previous = "x"
    for i in range(LOAD_PAIRS):
        initializers.append(const(f"c{i}", np.full((1, 8), (i % 7) * 0.001, np.float32)))
        nodes.append(helper.make_node("Add", [previous, f"c{i}"], [f"a{i}"]))
        nodes.append(helper.make_node("Relu", [f"a{i}"], [f"r{i}"]))
        previous = f"r{i}"
    nodes.append(helper.make_node("Identity", [previous], ["y"]))
    save(out_dir, "runtime-slow-load.onnx", nodes, [tensor("x", [1, 8])], [tensor("y", [1, 8])], initializers)


def generate(out_dir):
    _slow_loop(out_dir)
    _slow_load(out_dir)
