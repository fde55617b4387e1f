#!/usr/bin/python3
"""Writes the synthetic ONNX models used by the tests and the headless demo.

Every other module in this folder that defines generate(out_dir) contributes its models.
The models are tiny stand-ins with the input and output names and shapes the program expects;
they carry no trained weights.
"""
import argparse
import importlib.util
import os
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    for name in sorted(os.listdir(here)):
        if not name.endswith(".py") or name in ("generate.py", "onnx_helpers.py"):
            continue
        spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(here, name))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        if hasattr(module, "generate"):
            module.generate(args.out)


if __name__ == "__main__":
    main()
