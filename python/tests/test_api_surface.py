"""What editors and help() show: the stubs name what the package exports, with the same
parameters, and every public name has a docstring."""

import ast
import inspect
import pathlib

import kestrawl_vad as kv

STUBS = pathlib.Path(kv.__file__).with_suffix(".pyi")


def stub_functions():
    tree = ast.parse(STUBS.read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = node
        elif isinstance(node, ast.ClassDef):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
    return out


def parameters(node):
    a = node.args
    return [p.arg for p in a.posonlyargs + a.args] + ["*"] + [p.arg for p in a.kwonlyargs]


def runtime_parameters(function):
    plain = [p.name for p in inspect.signature(function).parameters.values() if p.kind != p.KEYWORD_ONLY]
    keyword = [p.name for p in inspect.signature(function).parameters.values() if p.kind == p.KEYWORD_ONLY]
    return plain + ["*"] + keyword


def test_the_stubs_match_the_package():
    stubs = stub_functions()
    for name in kv.__all__:
        assert name in stubs, f"{name} has no stub"
        thing = getattr(kv, name)
        if inspect.isfunction(thing):
            assert parameters(stubs[name]) == runtime_parameters(thing), name
    init = next(n for n in stubs["Detector"].body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    assert parameters(init) == ["self"] + runtime_parameters(kv.Detector.__init__)[1:]


def test_every_public_name_has_a_docstring():
    assert kv.__doc__ and "Threads" in kv.__doc__
    for name in kv.__all__:
        if name.isupper():
            continue  # a constant
        assert inspect.getdoc(getattr(kv, name)), name
    for name, member in vars(kv.Detector).items():
        if not name.startswith("_"):
            assert inspect.getdoc(member), f"Detector.{name}"
    assert "one thread at a time" in kv.Detector.__doc__


def test_file_analysis_starts_without_numpy():
    # A corpus worker that only calls analyze_file and format_result does not pay numpy's import.
    import subprocess
    import sys

    from conftest import DATA

    code = ("import sys, kestrawl_vad as kv; r = kv.analyze_file(sys.argv[1]); kv.format_result(r, 'csv'); "
            "print('numpy' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", code, str(DATA / "speech_16k.wav")], capture_output=True, text=True)
    assert done.stdout.strip() == "False", done.stderr
