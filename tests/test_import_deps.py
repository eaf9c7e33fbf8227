"""Modules whose work needs no tensors import without loading the tensor library."""
import os
import subprocess
import sys

import pytest

TENSOR_FREE = [
    "norvex_trakel.config",
    "norvex_trakel.labelspace",
    "norvex_trakel.geometry",
    "norvex_trakel.data.tiling",
    "norvex_trakel.data.geo",
    "norvex_trakel.data.trakel_json",
    "norvex_trakel.evaluation.chamfer_ap",
    "norvex_trakel.evaluation.rasterscore",
    "norvex_trakel.infer.writers.trakel",
    "norvex_trakel.infer.writers.mapfeatures",
    "norvex_trakel.utils.runprofile",
]

# Prints whether torch was imported and whether libtorch is mapped into the
# process after importing the module named by argv[1].
PROBE = """
import importlib, sys
importlib.import_module(sys.argv[1])
with open("/proc/self/maps") as maps:
    mapped = "libtorch" in maps.read()
print("torch" in sys.modules, mapped)
"""


def probe(module):
    """(torch imported, libtorch mapped) after a fresh interpreter imports module."""
    out = subprocess.run([sys.executable, "-c", PROBE, module], capture_output=True, text=True,
                         env=os.environ, check=True).stdout.split()
    return tuple(word == "True" for word in out)


@pytest.mark.parametrize("module", TENSOR_FREE)
def test_module_imports_without_libtorch(module):
    assert probe(module) == (False, False)


def test_probe_sees_libtorch_of_a_tensor_module():
    torch_imported, libtorch_mapped = probe("norvex_trakel.losses.focal")
    assert libtorch_mapped  # the extension links it; torch itself is imported on first use
