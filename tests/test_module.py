"""The module as Python sees it: names and their order, import rules,
exception hierarchy, class rules."""
import importlib
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

import velmora_sdk._core as core

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "schema"))
from _classes import CLASS_ORDER, EXCEPTIONS  # noqa: E402

STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_names_follow_the_fixed_order():
    names = [n for n in vars(core) if n not in STANDARD]
    assert names == EXCEPTIONS + ["generate_payment_wallet"] + CLASS_ORDER
    assert len(names) == 235 and names[13] == "VelmoraSdk" and names[-1] == "ColumnSchema"


def test_module_docstring_is_empty():
    assert core.__doc__ == ""


def test_reimport_returns_the_same_module():
    first = sys.modules["velmora_sdk._core"]
    err = first.VelmoraError
    del sys.modules["velmora_sdk._core"]
    try:
        again = importlib.import_module("velmora_sdk._core")
        assert again is first
        assert again.VelmoraError is err
    finally:
        sys.modules["velmora_sdk._core"] = first


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import velmora_sdk._core
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        iid = interpreters.create()
        script = (
            "try:\\n"
            "    import velmora_sdk._core\\n"
            "    print('imported')\\n"
            "except ImportError as exc:\\n"
            "    print('ImportError', exc)\\n"
        )
        run = getattr(interpreters, "run_string", None) or getattr(interpreters, "exec")
        run(iid, script)
        """
    )
    # Run away from the source tree so that both interpreters load one file.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         cwd=tempfile.gettempdir(), env=env)
    assert "ImportError" in out.stdout, out.stdout + out.stderr
    assert "subinterpreters" in out.stdout


@pytest.mark.parametrize(
    "child,parent",
    [
        ("VelmoraError", Exception),
        ("ConfigError", "VelmoraError"),
        ("HttpError", "VelmoraError"),
        ("TimeoutError", "HttpError"),
        ("ConnectionError", "HttpError"),
        ("ApiError", "VelmoraError"),
        ("DecodeError", "VelmoraError"),
        ("RpcError", "VelmoraError"),
        ("PaymentError", "VelmoraError"),
        ("PaymentUnsupportedError", "PaymentError"),
        ("PaymentRejectedError", "PaymentError"),
        ("PaymentIndeterminateError", "PaymentError"),
    ],
)
def test_exception_hierarchy(child, parent):
    cls = getattr(core, child)
    base = getattr(core, parent) if isinstance(parent, str) else parent
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "_core"
    assert cls.__name__ == child


def test_own_timeout_and_connection_errors_are_not_the_builtins():
    assert core.TimeoutError is not TimeoutError
    assert core.ConnectionError is not ConnectionError


@pytest.mark.parametrize("name", [n for n in CLASS_ORDER if hasattr(core, n)])
def test_classes_cannot_be_subclassed(name):
    cls = getattr(core, name)
    assert cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
