"""The type stub describes the runtime module: same classes in the same
order, same attributes in the same order, same method parameters."""
import ast
import inspect
import keyword
from pathlib import Path

import pytest

import velmora_sdk
import velmora_sdk._core as core

STUB = Path(velmora_sdk.__file__).with_name("_core.pyi")


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def runtime_names():
    return [n for n in vars(core) if not n.startswith("__")]


def test_stub_lists_the_module_names_in_order(stub):
    names = [n.name for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))]
    assert names == runtime_names()


def stub_classes(stub):
    return {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}


def test_attributes_and_methods_match(stub):
    for name, node in stub_classes(stub).items():
        cls = getattr(core, name)
        if issubclass(cls, BaseException):
            continue
        attrs = [s.target.id for s in node.body if isinstance(s, ast.AnnAssign)]
        props = [f.name for f in node.body if isinstance(f, ast.FunctionDef)
                 and any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)]
        runtime_attrs = [k for k, v in vars(cls).items()
                         if inspect.isgetsetdescriptor(v) and not keyword.iskeyword(k)]
        assert attrs + props == runtime_attrs, name
        for f in node.body:
            if not isinstance(f, ast.FunctionDef) or f.name in props:
                continue
            if f.name == "__new__":
                sig = cls.__text_signature__
            else:
                sig = getattr(cls, f.name).__text_signature__
            runtime_params = [p.strip().split("=")[0] for p in sig.strip("()").split(",") if p.strip()]
            runtime_params = [p for p in runtime_params if p not in ("$self", "$cls")]
            params = [a.arg for a in f.args.args if a.arg not in ("self", "cls")]
            assert params == runtime_params, f"{name}.{f.name}"
            defaults = len(f.args.defaults)
            assert defaults == sum(1 for p in sig.strip("()").split(",") if p.strip().endswith("=None")), f.name


def test_optional_parameters_default_to_none(stub):
    for node in ast.walk(stub):
        if isinstance(node, ast.FunctionDef):
            for d in node.args.defaults:
                assert isinstance(d, ast.Constant) and d.value is None


def test_map_arguments_are_typed_as_the_dict_the_module_takes(stub):
    # The module reads a map argument from a dict or a subclass only (another
    # Mapping raises TypeError): a parameter typed as a Mapping would let a
    # type checker pass a call that fails at run time.
    typed = {}
    for owner in [stub, *stub_classes(stub).values()]:
        prefix = getattr(owner, "name", None)
        for f in owner.body:
            if isinstance(f, ast.FunctionDef):
                for a in f.args.args + f.args.kwonlyargs:
                    if a.annotation is not None:
                        name = f"{prefix}.{f.name}" if prefix else f.name
                        typed[f"{name}({a.arg})"] = ast.unparse(a.annotation)
    assert [k for k, t in typed.items() if "Mapping" in t] == []
    maps = {k for k, t in typed.items() if "builtins.dict[" in t}
    assert {"HttpConfig.__new__(headers)", "RpcConfig.__new__(networks)", "RpcApiClient.set_networks(networks)",
            "KvStoreApiClient.bulk_sets(add_sets)"} <= maps


def is_final(node: ast.ClassDef) -> bool:
    return any(isinstance(d, ast.Attribute) and d.attr == "final" and isinstance(d.value, ast.Name)
               and d.value.id == "typing" for d in node.decorator_list)


def test_final_marks_exactly_the_classes_that_refuse_a_subclass(stub):
    Py_TPFLAGS_BASETYPE = 1 << 10
    classes = stub_classes(stub)
    subclassable = {name for name in classes if getattr(core, name).__flags__ & Py_TPFLAGS_BASETYPE}
    final = {name for name, node in classes.items() if is_final(node)}
    assert final == set(classes) - subclassable
    # The exceptions are the classes a caller may extend; everything else is final.
    assert subclassable == {n for n in classes if issubclass(getattr(core, n), BaseException)}


def test_package_all_is_a_literal_list_of_the_module_names():
    # Type checkers and stubtest read __all__ without running the package: it
    # must be a plain list of strings, and the same names as the module's.
    tree = ast.parse(Path(velmora_sdk.__file__).read_text(encoding="utf-8"))
    [value] = [s.value for s in tree.body if isinstance(s, ast.Assign)
               and any(isinstance(t, ast.Name) and t.id == "__all__" for t in s.targets)]
    assert isinstance(value, ast.List)
    assert all(isinstance(e, ast.Constant) and isinstance(e.value, str) for e in value.elts)
    public = [n for n in vars(core) if not n.startswith("_")]
    assert [e.value for e in value.elts] == velmora_sdk.__all__ == public
    assert all(getattr(velmora_sdk, n) is getattr(core, n) for n in public)
