"""Python SDK for the Velmora blockchain-infrastructure platform.

Everything lives in the native module ``velmora_sdk._core``; this package
re-exports it.
"""
from velmora_sdk._core import *  # noqa: F401,F403
from velmora_sdk import _core

__all__ = [name for name in dir(_core) if not name.startswith("_")]
