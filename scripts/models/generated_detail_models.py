"""Synthetic generated-detail pack for the generated feature runtime tests.

generated-detail-v1/realesr-general-x4v3.onnx: input "input" [1, 3, 192, 192] and output "output"
  [1, 3, 768, 768], both float and static: a x4 cubic Resize (coefficient -0.75, half-pixel
  centres), so its output is the plain bicubic upscale of the tile and the enhancement's residual is
  near zero. Metadata pads the file past the pack's 1,024-byte minimum.
generated-detail-v1/pack.json: the pack description with the file's real SHA-256 and size.

Variants, each a folder with its own model and pack.json under generated-detail-variants/<variant>/:
  symbolic-dimensions  input and output [batch, 3, height, width]
  two-outputs          a second output beside "output"
  renamed-input        the input is called "image"
  double-input         the input is double (cast to float inside)
  nan-output           a correctly shaped output that is NaN everywhere, produced at run time
A run-time shape that differs from the declared one cannot be built: ONNX Runtime reports a declared
shape that conflicts with its own inference as -1, which the contract check refuses first.
"""
import hashlib
import json
import os

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import const, save, tensor

PACK = "generated-detail-v1"
VARIANTS = "generated-detail-variants"
MODEL = "realesr-general-x4v3.onnx"
SCHEMA = "velmora.generated-detail.v1"
IN_SIDE = 192
OUT_SIDE = 768
PADDING = {"velmora.padding": "synthetic generated-detail stand-in " * 40}


def _model(folder, input_name="input", input_type=TensorProto.FLOAT, symbolic=False, second_output=False,
           nan_output=False):
    os.makedirs(folder, exist_ok=True)
    in_shape = ["batch", 3, "height", "width"] if symbolic else [1, 3, IN_SIDE, IN_SIDE]
    out_shape = ["batch", 3, "out_height", "out_width"] if symbolic else [1, 3, OUT_SIDE, OUT_SIDE]
    nodes = []
    source = input_name
    if input_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [input_name], ["as_float"], to=TensorProto.FLOAT))
        source = "as_float"
    upscaled = "upscaled" if nan_output else "output"
    nodes.append(helper.make_node("Resize", [source, "", "scales"], [upscaled], mode="cubic", cubic_coeff_a=-0.75,
                                  coordinate_transformation_mode="half_pixel"))
    initializers = [const("scales", np.array([1.0, 1.0, 4.0, 4.0], np.float32))]
    if nan_output:
        # sqrt(-|x| - 1) is NaN for every input, and depends on it, so it is computed at run time.
        nodes += [
            helper.make_node("Abs", ["upscaled"], ["magnitude"]),
            helper.make_node("Neg", ["magnitude"], ["negated"]),
            helper.make_node("Sub", ["negated", "one"], ["below_zero"]),
            helper.make_node("Sqrt", ["below_zero"], ["nan"]),
            helper.make_node("Add", ["upscaled", "nan"], ["output"]),
        ]
        initializers.append(const("one", np.array(1.0, np.float32)))
    outputs = [tensor("output", out_shape)]
    if second_output:
        nodes.append(helper.make_node("Identity", ["output"], ["extra"]))
        outputs.append(tensor("extra", out_shape))
    path = save(folder, MODEL, nodes, [tensor(input_name, in_shape, input_type)], outputs, initializers,
                graph_name="velmora_generated_detail", metadata=PADDING)
    assert os.path.getsize(path) >= 1024
    return path


def _pack(folder, model_path):
    with open(model_path, "rb") as f:
        data = f.read()
    description = {"schema": SCHEMA,
                   "realesrgan": {"file": MODEL, "sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data)}}
    path = os.path.join(folder, "pack.json")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(description, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def generate(out_dir):
    folder = os.path.join(out_dir, PACK)
    _pack(folder, _model(folder))
    variants = {
        "symbolic-dimensions": dict(symbolic=True),
        "two-outputs": dict(second_output=True),
        "renamed-input": dict(input_name="image"),
        "double-input": dict(input_type=TensorProto.DOUBLE),
        "nan-output": dict(nan_output=True),
    }
    for name, options in variants.items():
        variant = os.path.join(out_dir, VARIANTS, name)
        _pack(variant, _model(variant, **options))
