"""The side-by-side benchmark harness is one Python file, not a package: the
scripts here load it from the path they are given."""
import importlib.util


def load(path):
    spec = importlib.util.spec_from_file_location("harness", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
