#!/usr/bin/env python3
"""Expands the declarations under schema/ into C++ and Python-binding code.

Outputs, under --out:
  velmora/records/<area>.hpp   structs, enums, JSON reader/writer declarations
  velmora/records/<area>.cpp   JSON readers and writers
  py/<area>_py.cpp             Python classes of the area (records, clients,
                               module functions)
  py/py_records.hpp            converters of every record and enum
  py/registry_py.cpp           class creation in the module's fixed order
  _core.pyi                    the type stub

Standard library only; run by CMake at build time.
"""
import argparse
import importlib.util
import keyword
import os
import sys

# --------------------------------------------------------------------------
# Loading


def load_schema(schema_dir):
    sys.path.insert(0, schema_dir)
    import _dsl  # noqa: E402
    import _classes  # noqa: E402

    areas = []
    for fname in sorted(os.listdir(schema_dir)):
        if not fname.endswith(".py") or fname.startswith("_"):
            continue
        name = fname[:-3]
        _dsl.area(name)
        spec = importlib.util.spec_from_file_location(f"schema_{name}", os.path.join(schema_dir, fname))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        areas.append(_dsl._AREA[0])
    return _dsl, _classes, areas


# --------------------------------------------------------------------------
# Types


class T:
    def __init__(self, kind, inner=None, name=None):
        self.kind = kind  # str bool i32 i64 u64 f64 opt list map rec enum json any cpp
        self.inner = inner
        self.name = name


def parse_type(s, records, enums):
    s = s.strip()
    for k in ("opt", "list", "map"):
        if s.startswith(k + "[") and s.endswith("]"):
            return T(k, parse_type(s[len(k) + 1:-1], records, enums))
    if s in ("str", "bool", "i32", "i64", "u64", "f64", "json", "any", "pyobject"):
        return T(s)
    if s in records:
        return T("rec", name=s)
    if s in enums:
        return T("enum", name=s)
    if s.startswith("::"):
        return T("cpp", name=s)  # a type written by hand
    raise SystemExit(f"unknown type {s!r}")


CPP_PRIM = {
    "str": "std::string",
    "bool": "bool",
    "i32": "std::int32_t",
    "i64": "std::int64_t",
    "u64": "std::uint64_t",
    "f64": "double",
    "json": "::velmora::json::Value",
    "any": "::velmora::py::Object",
    "pyobject": "::velmora::py::Object",
}


def cpp_type(t):
    if t.kind in CPP_PRIM:
        return CPP_PRIM[t.kind]
    if t.kind == "opt":
        return f"std::optional<{cpp_type(t.inner)}>"
    if t.kind == "list":
        return f"std::vector<{cpp_type(t.inner)}>"
    if t.kind == "map":
        return f"std::map<std::string, {cpp_type(t.inner)}>"
    if t.kind == "cpp":
        return t.name
    return f"::velmora::{t.name}"


def ann_out(t):
    if t.kind == "str":
        return "builtins.str"
    if t.kind in ("i32", "i64", "u64"):
        return "builtins.int"
    if t.kind == "f64":
        return "builtins.float"
    if t.kind == "bool":
        return "builtins.bool"
    if t.kind == "opt":
        return f"typing.Optional[{ann_out(t.inner)}]"
    if t.kind == "list":
        return f"builtins.list[{ann_out(t.inner)}]"
    if t.kind == "map":
        return f"builtins.dict[builtins.str, {ann_out(t.inner)}]"
    if t.kind in ("json", "any", "pyobject"):
        return "typing.Any"
    if t.kind == "enum":
        return "builtins.str"
    return t.name


def ann_in(t):
    """The annotation of an argument (a parameter, a constructor's argument).
    A list argument is read from any sequence but a str, a map argument only
    from a dict or a subclass: a Mapping that is not one (a MappingProxyType,
    a ChainMap) raises TypeError, so the stub asks for a dict."""
    if t.kind == "opt":
        return f"typing.Optional[{ann_in(t.inner)}]"
    if t.kind == "list":
        return f"typing.Sequence[{ann_in(t.inner)}]"
    if t.kind == "map":
        return f"builtins.dict[builtins.str, {ann_in(t.inner)}]"
    return ann_out(t)


def hand_written(t):
    """Whether a type names a C++ type written by hand."""
    if t.kind in ("opt", "list", "map"):
        return hand_written(t.inner)
    return t.kind == "cpp"


def refs(t):
    """Record and enum names a type refers to."""
    if t.kind in ("opt", "list", "map"):
        return refs(t.inner)
    if t.kind in ("rec", "enum"):
        return [t.name]
    return []


def c_str(s):
    """A C++ string literal for s (UTF-8, escaped)."""
    if s is None:
        return "nullptr"
    out = ['"']
    for b in s.encode("utf-8"):
        c = chr(b)
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append('\\n')
        elif 0x20 <= b < 0x7F and c != "?":
            out.append(c)
        else:
            out.append('\\%03o' % b)
    out.append('"')
    return "".join(out)


# --------------------------------------------------------------------------
# Core code: structs, readers, writers

PRESENCE = {
    "required": "Required",
    "optional": "Optional",
    "default": "Default",
    "optional_default": "Default",
}


def topo_records(recs, types):
    by_name = {r.name: r for r in recs}
    done, order = set(), []

    def visit(r, stack=()):
        if r.name in done:
            return
        if r.name in stack:
            raise SystemExit(f"recursive record {r.name}")
        for f in r.fields:
            for n in refs(types[(r.name, f.name)]):
                if n in by_name:
                    visit(by_name[n], stack + (r.name,))
        done.add(r.name)
        order.append(r)

    for r in recs:
        visit(r)
    return order


def writes_inline(r, types):
    """A writer that calls code written by hand for the service (a hand-written
    type's writer, a write_members function) is written inline in the header:
    it is compiled with the service that sends the record, and the records
    library never links against a service."""
    return any(f.write_members or hand_written(types[(r.name, f.name)]) for f in r.fields)


def writer(r, types, prefix):
    """The JSON writer of a record: its fields in declared order, unset
    optional ones left out; a write_members field writes its own members."""
    out = [f"{prefix}void write(json::Writer& w, const {r.name}& v) {{", "  w.begin_object();"]
    for f in r.fields:
        t = types[(r.name, f.name)]
        if f.write_members and t.kind == "opt":
            out.append(f"  if (v.{f.name}) {f.write_members}(w, *v.{f.name});")
        elif f.write_members:
            out.append(f"  {f.write_members}(w, v.{f.name});")
        elif t.kind == "opt":
            out.append(f"  if (v.{f.name}) {{ w.key({c_str(f.key)}); write(w, *v.{f.name}); }}")
        else:
            out.append(f"  w.key({c_str(f.key)}); write(w, v.{f.name});")
    out += ["  w.end_object();", "}"]
    return out


def gen_core(area, recs, enums, types, owner, out_dir):
    name = area["name"]
    hdr = []
    hdr.append("// Generated from schema/%s.py by tools/gen_records.py. Do not edit." % name)
    hdr.append("#pragma once\n")
    hdr.append("#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n#include <vector>\n")
    hdr.append('#include "core/json/reader.hpp"\n#include "core/json/value.hpp"\n#include "core/json/writer.hpp"')
    deps = set()
    for r in recs:
        for f in r.fields:
            for n in refs(types[(r.name, f.name)]):
                if owner[n] != name:
                    deps.add(owner[n])
    for d in sorted(deps):
        hdr.append(f'#include "velmora/records/{d}.hpp"')
    for h in sorted({f.header for r in recs for f in r.fields if f.header}):
        hdr.append(f'#include "{h}"')
    hdr.append("\nnamespace velmora {\n")
    for e in enums:
        hdr.append(f"enum class {e.name} : std::uint8_t {{ {', '.join(v[0] for v in e.values)} }};")
        hdr.append(f"bool read(json::Reader& r, {e.name}& out);")
        hdr.append(f"void write(json::Writer& w, {e.name} v);")
        hdr.append(f"const char* json_name({e.name} v);")
        hdr.append(f"// Index of the value named `s`, or -1.")
        hdr.append(f"int parse_{e.name}(std::string_view s);")
        hdr.append(f"extern const std::string_view {e.name}_names[{len(e.values)}];\n")
    for r in topo_records(recs, types):
        hdr.append(f"struct {r.name} {{")
        for f in r.fields:
            hdr.append(f"  {cpp_type(types[(r.name, f.name)])} {f.name}{{}};")
        hdr.append("};")
        if r.read:
            hdr.append(f"bool read(json::Reader& r, {r.name}& out);")
        if r.write and writes_inline(r, types):
            hdr += writer(r, types, "inline ")
        elif r.write:
            hdr.append(f"void write(json::Writer& w, const {r.name}& v);")
        hdr.append("")
    hdr.append("}  // namespace velmora")

    src = []
    src.append("// Generated from schema/%s.py by tools/gen_records.py. Do not edit." % name)
    src.append(f'#include "velmora/records/{name}.hpp"')
    for h in sorted({f.read_with_header for r in recs for f in r.fields if f.read_with_header}):
        src.append(f'#include "{h}"')
    src.append("")
    src.append("namespace velmora {\n")
    for e in enums:
        names = ", ".join(c_str(v[1]) for v in e.values)
        src.append(f"const std::string_view {e.name}_names[{len(e.values)}] = {{{names}}};")
        src.append(f"bool read(json::Reader& r, {e.name}& out) {{")
        src.append("  std::size_t i = 0;")
        src.append(f"  if (!json::read_enum(r, {e.name}_names, {len(e.values)}, i)) return false;")
        src.append(f"  out = static_cast<{e.name}>(i);\n  return true;\n}}")
        src.append(f"const char* json_name({e.name} v) {{ return {e.name}_names[static_cast<std::size_t>(v)].data(); }}")
        src.append(f"void write(json::Writer& w, {e.name} v) {{ w.string({e.name}_names[static_cast<std::size_t>(v)]); }}")
        src.append(f"int parse_{e.name}(std::string_view s) {{")
        src.append(f"  for (std::size_t i = 0; i < {len(e.values)}; ++i) if ({e.name}_names[i] == s) return static_cast<int>(i);")
        src.append("  return -1;\n}\n")
    for r in recs:
        if r.read:
            n = len(r.fields)
            src.append(f"static bool read_{r.name}_field(void* ctx, json::Reader& r, std::size_t i) {{")
            src.append(f"  auto& v = *static_cast<{r.name}*>(ctx);")
            src.append("  switch (i) {")
            for i, f in enumerate(r.fields):
                src.append(f"    case {i}: return {f.read_with or 'read'}(r, v.{f.name});")
            src.append("  }\n  return false;\n}")
            # Fields start value-initialised, which is every field's default;
            # the hook only resets a field that an array form skipped.
            defaulted = [(i, f) for i, f in enumerate(r.fields) if f.presence in ("default", "optional_default")]
            src.append(f"static void default_{r.name}_field([[maybe_unused]] void* ctx, std::size_t i) {{")
            src.append("  switch (i) {")
            for i, f in defaulted:
                src.append(f"    case {i}: static_cast<{r.name}*>(ctx)->{f.name} = {{}}; break;")
            src.append("    default: break;\n  }\n}")
            specs = ", ".join(f"{{{c_str(f.key)}, json::Presence::{PRESENCE[f.presence]}}}" for f in r.fields)
            src.append(f"bool read(json::Reader& r, {r.name}& out) {{")
            if n:
                src.append(f"  static const json::FieldSpec fields[] = {{{specs}}};")
                src.append(f"  return r.read_record({c_str('struct ' + r.name)}, fields, {n}, &read_{r.name}_field, &default_{r.name}_field, &out);")
            else:
                src.append(f"  return r.read_record({c_str('struct ' + r.name)}, nullptr, 0, &read_{r.name}_field, &default_{r.name}_field, &out);")
            src.append("}\n")
        if r.write and not writes_inline(r, types):
            src += writer(r, types, "") + [""]
    src.append("}  // namespace velmora")
    os.makedirs(os.path.join(out_dir, "velmora", "records"), exist_ok=True)
    write_if_changed(os.path.join(out_dir, "velmora", "records", name + ".hpp"), "\n".join(hdr) + "\n")
    write_if_changed(os.path.join(out_dir, "velmora", "records", name + ".cpp"), "\n".join(src) + "\n")


# --------------------------------------------------------------------------
# Python glue


def text_signature(name, params, self_=False):
    ps = ["$self"] if self_ else []
    for p in params:
        ps.append(p.name + ("=None" if p.optional else ""))
    return f"{name}({', '.join(ps)})"


def ctor_order(r, items, key):
    """Constructor parameters: required ones first, then optional ones, each in
    declared order; a record's `signature` fixes another order by its names."""
    if r.sig:
        names = [n.strip().split("=")[0] for n in r.sig[r.sig.index("(") + 1:r.sig.rindex(")")].split(",")]
        by_name = {key(x)[0]: x for x in items}
        if sorted(names) != sorted(by_name):
            raise SystemExit(f"signature of {r.name} does not name its fields")
        return [by_name[n] for n in names]
    return [x for x in items if not key(x)[1]] + [x for x in items if key(x)[1]]


def ctor_params(r, types):
    class P:
        pass
    out = []
    for f in r.fields:
        p = P()
        p.name = f.arg
        p.field = f
        p.type = types[(r.name, f.name)]
        p.optional = p.type.kind == "opt"
        out.append(p)
    return out


def gen_py_area(area, recs, enums, clients, functions, types, owner, out_dir, dsl):
    name = area["name"]
    s = []
    s.append("// Generated from schema/%s.py by tools/gen_records.py. Do not edit." % name)
    s.append('#include "python/pycore.hpp"')
    s.append('#include "py/py_records.hpp"')
    s.append(f'#include "velmora/records/{name}.hpp"')
    for inc in area["includes"]:
        s.append(f'#include "{inc}"')
    s.append("\nnamespace velmora::py {\n")

    for r in recs:
        if not r.py:
            continue
        R = r.name
        s.append(f"// ---- {R}")
        s.append(f"PyTypeObject* type_{R} = nullptr;")
        s.append(f"namespace {{\nusing Obj_{R} = RecordObject<::velmora::{R}>;")
        for f in r.fields:
            s.append(f"PyObject* get_{R}_{f.name}(PyObject* self, void*) {{")
            s.append(f"  return to_py(reinterpret_cast<Obj_{R}*>(self)->value.{f.name});\n}}")
            if not r.readonly and f.setter:
                s.append(f"int set_{R}_{f.name}(PyObject* self, PyObject* v, void*) {{")
                s.append("  if (v == nullptr) return refuse_delete();")
                s.append(f"  {cpp_type(types[(R, f.name)])} tmp{{}};")
                s.append(f"  if (!from_py_named(v, tmp, {c_str(f.py_name)})) return -1;")
                s.append(f"  reinterpret_cast<Obj_{R}*>(self)->value.{f.name} = std::move(tmp);")
                s.append("  return 0;\n}")
        s.append(f"PyGetSetDef getset_{R}[] = {{")
        for f in r.fields:
            setter = f"&set_{R}_{f.name}" if (not r.readonly and f.setter) else "nullptr"
            s.append(f"  {{{c_str(f.py_name)}, &get_{R}_{f.name}, {setter}, {c_str(f.doc)}, nullptr}},")
        s.append("  {nullptr, nullptr, nullptr, nullptr, nullptr}};")
        if r.ctor:
            ps = ctor_params(r, types)
            nreq = sum(1 for p in ps if not p.optional)
            # Required parameters come first.
            ordered = ctor_order(r, ps, lambda p: (p.name, p.optional))
            pn = ", ".join(c_str(p.name) for p in ordered)
            s.append(f"const char* const params_{R}[] = {{{pn}{', ' if ordered else ''}nullptr}};")
            s.append(f"const ParamSpec spec_{R}{{{c_str(R)}, \"__new__\", params_{R}, {len(ordered)}, {nreq}}};")
            s.append(f"PyObject* new_{R}(PyTypeObject* type, PyObject* args, PyObject* kwargs) {{")
            s.append("  VELMORA_PY_TRY")
            s.append(f"  PyObject* argv[{max(1, len(ordered))}] = {{}};")
            s.append(f"  if (!match_tuple_args(spec_{R}, args, kwargs, argv)) return nullptr;")
            s.append(f"  ::velmora::{R} value{{}};")
            for i, p in enumerate(ordered):
                s.append(f"  if (!arg_from_py(argv[{i}], value.{p.field.name}, {c_str(p.name)})) return nullptr;")
            s.append(f"  return wrap_record<::velmora::{R}>(type, std::move(value));")
            s.append("  VELMORA_PY_CATCH\n}")
        doc = r.doc or ""
        if r.ctor:
            ps = ctor_params(r, types)
            ordered = ctor_order(r, ps, lambda p: (p.name, p.optional))
            sig = r.sig or text_signature(R, ordered)
            doc = sig + "\n--\n\n" + doc
        s.append(f"PyType_Slot slots_{R}[] = {{")
        s.append(f"  {{Py_tp_dealloc, reinterpret_cast<void*>(&record_dealloc<::velmora::{R}>)}},")
        s.append(f"  {{Py_tp_getset, getset_{R}}},")
        if doc:
            s.append(f"  {{Py_tp_doc, const_cast<char*>({c_str(doc)})}},")
        if r.ctor:
            s.append(f"  {{Py_tp_new, reinterpret_cast<void*>(&new_{R})}},")
        s.append("  {0, nullptr}};")
        flags = "Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE"
        if not r.ctor:
            flags += " | Py_TPFLAGS_DISALLOW_INSTANTIATION"
        s.append(f"PyType_Spec spec_type_{R} = {{{c_str('builtins.' + R)}, sizeof(Obj_{R}), 0, {flags}, slots_{R}}};")
        s.append("}  // namespace")
        s.append(f"PyTypeObject* create_type_{R}() {{")
        s.append(f"  if (!type_{R}) type_{R} = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_type_{R}));")
        s.append(f"  return type_{R};\n}}")
        s.append("}  // namespace velmora::py\nnamespace velmora {")
        s.append(f"PyObject* to_py(const {R}& v) {{ return py::wrap_record<{R}>(py::type_{R}, {R}(v)); }}")
        s.append(f"PyObject* to_py({R}&& v) {{ return py::wrap_record<{R}>(py::type_{R}, std::move(v)); }}")
        s.append(f"bool from_py(PyObject* o, {R}& out) {{")
        s.append(f"  if (Py_TYPE(o) != py::type_{R}) return py::cast_error(o, {c_str(R)});")
        s.append(f"  out = reinterpret_cast<py::RecordObject<{R}>*>(o)->value;\n  return true;\n}}")
        s.append("}  // namespace velmora\nnamespace velmora::py {\n")

    for e in enums:
        E = e.name
        s.append("}  // namespace velmora::py\nnamespace velmora {")
        s.append(f"PyObject* to_py({E} v) {{ return py::to_py(std::string(json_name(v))); }}")
        s.append(f"bool from_py(PyObject* o, {E}& out) {{")
        s.append("  std::string text;")
        s.append("  if (!py::from_py(o, text)) return false;")
        s.append(f"  int i = parse_{E}(text);")
        s.append(f"  if (i < 0) return py::enum_value_error(text, {E}_names, {len(e.values)});")
        s.append(f"  out = static_cast<{E}>(i);\n  return true;\n}}")
        s.append("}  // namespace velmora\nnamespace velmora::py {\n")

    for c in clients:
        C = c.name
        s.append(f"// ---- {C}")
        s.append(f"PyTypeObject* type_{C} = nullptr;")
        s.append(f"namespace {{\nusing Obj_{C} = RecordObject<{c.holds}>;")
        for m in c.methods:
            ps = m.params
            nreq = sum(1 for p in ps if not p.optional)
            if ps:
                pn = ", ".join(c_str(p.name) for p in ps)
                s.append(f"const char* const params_{C}_{m.name}[] = {{{pn}, nullptr}};")
                s.append(f"const ParamSpec spec_{C}_{m.name}{{{c_str(C)}, {c_str(m.name)}, params_{C}_{m.name}, {len(ps)}, {nreq}}};")
                s.append(f"PyObject* meth_{C}_{m.name}(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {{")
                s.append("  VELMORA_PY_TRY")
                s.append(f"  PyObject* argv[{len(ps)}] = {{}};")
                s.append(f"  if (!match_fast_args(spec_{C}_{m.name}, args, nargs, kwnames, argv)) return nullptr;")
            else:
                s.append(f"PyObject* meth_{C}_{m.name}(PyObject* self, PyObject*) {{")
                s.append("  VELMORA_PY_TRY")
            # Where each argument is converted to: a local, or a field of the body.
            into = body_targets(m, types, dsl)
            names = []
            if m.body:
                s.append(f"  ::velmora::{m.body} body{{}};")
            for i, p in enumerate(ps):
                if into[i] == f"a{i}":
                    ctype = p.type if p.convert else cpp_type(parse_type(p.type, dsl_records(dsl), dsl_enums(dsl)))
                    s.append(f"  {ctype} a{i}{{}};")
                    names.append(f"std::move(a{i})")
                if not p.convert:
                    s.append(f"  if (!arg_from_py(argv[{i}], {into[i]}, {c_str(p.name)})) return nullptr;")
            # Arguments with their own converter come after all the others.
            for i, p in enumerate(ps):
                if p.convert:
                    s.append(f"  if (!{p.convert}(argv[{i}], {into[i]})) return nullptr;")
            if m.body:
                names.append("std::move(body)")
            call_args = ", ".join([f"reinterpret_cast<Obj_{C}*>(self)->value"] + names)
            if m.kind == "async":
                s.append(f"  return start_async({m.op}({call_args}));")
            else:
                s.append(f"  return finish_sync({m.op}({call_args}));")
            s.append("  VELMORA_PY_CATCH\n}")
        s.append(f"PyMethodDef methods_{C}[] = {{")
        for m in c.methods:
            flags = "METH_FASTCALL | METH_KEYWORDS" if m.params else "METH_NOARGS"
            doc = text_signature(m.name, m.params, self_=True) + "\n--\n\n" + (m.doc or "")
            s.append(f"  {{{c_str(m.name)}, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&meth_{C}_{m.name})), {flags}, {c_str(doc)}}},")
        s.append("  {nullptr, nullptr, 0, nullptr}};")
        s.append(f"PyType_Slot slots_{C}[] = {{")
        s.append(f"  {{Py_tp_dealloc, reinterpret_cast<void*>(&record_dealloc<{c.holds}>)}},")
        s.append(f"  {{Py_tp_methods, methods_{C}}},")
        if c.doc:
            s.append(f"  {{Py_tp_doc, const_cast<char*>({c_str(c.doc)})}},")
        s.append("  {0, nullptr}};")
        s.append(f"PyType_Spec spec_type_{C} = {{{c_str('builtins.' + C)}, sizeof(Obj_{C}), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots_{C}}};")
        s.append("}  // namespace")
        s.append(f"PyTypeObject* create_type_{C}() {{")
        s.append(f"  if (!type_{C}) type_{C} = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_type_{C}));")
        s.append(f"  return type_{C};\n}}")
        s.append(f"PyObject* make_{C}({c.holds} value) {{ return wrap_record<{c.holds}>(type_{C}, std::move(value)); }}\n")

    for fn in functions:
        ps = fn.params
        nreq = sum(1 for p in ps if not p.optional)
        pn = ", ".join(c_str(p.name) for p in ps)
        s.append(f"namespace {{\nconst char* const params_fn_{fn.name}[] = {{{pn}{', ' if ps else ''}nullptr}};")
        s.append(f"const ParamSpec spec_fn_{fn.name}{{nullptr, {c_str(fn.name)}, params_fn_{fn.name}, {len(ps)}, {nreq}}};")
        s.append("}  // namespace")
        s.append(f"PyObject* fn_{fn.name}(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {{")
        s.append("  VELMORA_PY_TRY")
        s.append(f"  PyObject* argv[{max(1, len(ps))}] = {{}};")
        s.append(f"  if (!match_fast_args(spec_fn_{fn.name}, args, nargs, kwnames, argv)) return nullptr;")
        names = []
        for i, p in enumerate(ps):
            t = parse_type(p.type, dsl_records(dsl), dsl_enums(dsl))
            s.append(f"  {cpp_type(t)} a{i}{{}};")
            s.append(f"  if (!arg_from_py(argv[{i}], a{i}, {c_str(p.name)})) return nullptr;")
            names.append(f"std::move(a{i})")
        s.append(f"  return finish_sync({fn.op}({', '.join(names)}));")
        s.append("  VELMORA_PY_CATCH\n}")
        doc = text_signature(fn.name, ps) + "\n--\n\n" + (fn.doc or "")
        s.append(f"PyMethodDef def_fn_{fn.name} = {{{c_str(fn.name)}, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn_{fn.name})), METH_FASTCALL | METH_KEYWORDS, {c_str(doc)}}};\n")

    s.append("}  // namespace velmora::py")
    os.makedirs(os.path.join(out_dir, "py"), exist_ok=True)
    write_if_changed(os.path.join(out_dir, "py", name + "_py.cpp"), "\n".join(s) + "\n")


def body_targets(m, types, dsl):
    """For each parameter of a method, where the binding converts it: `a<i>`
    (a local passed to the operation) or `body.<field>` when the method has a
    body record with a field of that name and C++ type."""
    fields = {}
    if m.body:
        if m.body not in dsl_records(dsl):
            raise SystemExit(f"method {m.name}: unknown body record {m.body}")
        body = next(r for r in dsl.RECORDS if r.name == m.body)
        fields = {f.name: cpp_type(types[(body.name, f.name)]) for f in body.fields}
    out = []
    for i, p in enumerate(m.params):
        ctype = p.type if p.convert else cpp_type(parse_type(p.type, dsl_records(dsl), dsl_enums(dsl)))
        out.append(f"body.{p.name}" if fields.get(p.name) == ctype else f"a{i}")
    return out


def dsl_records(dsl):
    return {r.name for r in dsl.RECORDS}


def dsl_enums(dsl):
    return {e.name for e in dsl.ENUMS}


def gen_py_common(dsl, classes, areas, out_dir):
    h = ["// Generated by tools/gen_records.py. Do not edit.", "#pragma once", '#include "python/pycore.hpp"']
    for a in areas:
        h.append(f'#include "velmora/records/{a["name"]}.hpp"')
    for c in list(dsl.CLIENTS) + list(dsl.PYCLASSES):
        for inc in c.area["includes"]:
            h.append(f'#include "{inc}"')
    h.append("\n// Converters live beside the records so that argument-dependent lookup")
    h.append("// finds them from the generic converters of python/pycore.hpp.")
    h.append("namespace velmora {")
    for r in dsl.RECORDS:
        if r.py:
            h.append(f"PyObject* to_py(const {r.name}& v);")
            h.append(f"PyObject* to_py({r.name}&& v);")
            h.append(f"bool from_py(PyObject* o, {r.name}& out);")
    for e in dsl.ENUMS:
        h.append(f"PyObject* to_py({e.name} v);")
        h.append(f"bool from_py(PyObject* o, {e.name}& out);")
    h.append("}  // namespace velmora")
    h.append("\nnamespace velmora::py {")
    h.append("// The class of a record's C++ type (nullptr before the module made it).")
    h.append("template <class R> PyTypeObject* type_of();")
    for r in dsl.RECORDS:
        if r.py:
            h.append(f"extern PyTypeObject* type_{r.name};")
            h.append(f"PyTypeObject* create_type_{r.name}();")
            h.append(f"template <> inline PyTypeObject* type_of<::velmora::{r.name}>() {{ return type_{r.name}; }}")
    for c in dsl.CLIENTS:
        h.append(f"extern PyTypeObject* type_{c.name};")
        h.append(f"PyTypeObject* create_type_{c.name}();")
        h.append(f"PyObject* make_{c.name}({c.holds} value);")
        h.append(f"#define VELMORA_HAS_{c.name} 1")
    for f in dsl.FUNCTIONS:
        h.append(f"extern PyMethodDef def_fn_{f.name};")
    h.append("}  // namespace velmora::py")
    write_if_changed(os.path.join(out_dir, "py", "py_records.hpp"), "\n".join(h) + "\n")

    declared = ({r.name for r in dsl.RECORDS if r.py} | {c.name for c in dsl.CLIENTS} |
                {c.name for c in dsl.PYCLASSES} | HAND_WRITTEN)
    s = ["// Generated by tools/gen_records.py. Do not edit.", '#include "py/py_records.hpp"',
         '#include "python/handwritten.hpp"', "", "namespace velmora::py {", ""]
    s.append("// The classes in the module's fixed order; only those built so far.")
    s.append("const ClassEntry kClassOrder[] = {")
    n = 0
    for name in classes.CLASS_ORDER:
        if name in declared:
            s.append(f"  {{{c_str(name)}, &create_type_{name}}},")
            n += 1
    s.append("  {nullptr, nullptr}};")
    s.append(f"const std::size_t kClassCount = {n};")
    fn = [f for f in dsl.FUNCTIONS]
    s.append("PyMethodDef* const kFunctions[] = {" + "".join(f"&def_fn_{f.name}, " for f in fn) + "nullptr};")
    s.append("}  // namespace velmora::py")
    write_if_changed(os.path.join(out_dir, "py", "registry_py.cpp"), "\n".join(s) + "\n")


# The attributes that python/errors.cpp sets on an exception instance, in the
# order it sets them (classes not named here carry none).
_OPT_STR = "typing.Optional[builtins.str]"
EXCEPTION_ATTRS = {
    "ApiError": [
        ("status", "builtins.int", "The HTTP status code of the response."),
        ("body", "builtins.str", "The whole response text."),
    ],
    "DecodeError": [
        ("body", "builtins.str", "The response text that failed to decode."),
    ],
    "RpcError": [
        ("code", "builtins.int", "The JSON-RPC error code."),
        ("message", "builtins.str", "The JSON-RPC error message."),
        ("data", "typing.Any", "The error's `data` member converted as results are; None when absent."),
    ],
    "PaymentRejectedError": [
        ("status", "builtins.int", "The gateway's HTTP status code."),
        ("body", "builtins.str", "The gateway's response text."),
    ],
    "PaymentIndeterminateError": [
        ("channel_id", _OPT_STR, "The channel of a channel open or top-up; None for other payments."),
        ("channel", "typing.Optional[typing.Dict[builtins.str, typing.Any]]",
         "For a channel open: the channel dict `mpp_open` would have returned; None otherwise."),
        ("amount", _OPT_STR,
         "For a channel open or top-up: the deposit the request may have moved, in base units; None otherwise."),
    ],
}


# Classes written by hand in python/ (they appear in the fixed order too).
HAND_WRITTEN = {"VelmoraSdk"}


# --------------------------------------------------------------------------
# Stub


def gen_stub(dsl, classes, out_dir):
    recs = dsl_records(dsl)
    enums = dsl_enums(dsl)
    by_name = {r.name: r for r in dsl.RECORDS if r.py}
    clients = {c.name: c for c in dsl.CLIENTS}
    pyclasses = {c.name: c for c in dsl.PYCLASSES}
    out = ["# Generated by tools/gen_records.py. Do not edit.", "", "import asyncio", "import builtins",
           "import typing", ""]

    def doc_lines(doc, indent):
        if not doc:
            return []
        return [indent + '"""' + doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"') + '"""']

    for e in classes.EXCEPTIONS:
        base = {"VelmoraError": "Exception", "TimeoutError": "HttpError", "ConnectionError": "HttpError",
                "PaymentUnsupportedError": "PaymentError", "PaymentRejectedError": "PaymentError",
                "PaymentIndeterminateError": "PaymentError"}.get(e, "VelmoraError")
        attrs = EXCEPTION_ATTRS.get(e)
        if not attrs:
            out.append(f"class {e}({base}): ...")
            continue
        out.append(f"class {e}({base}):")
        for attr, annotation, doc in attrs:
            out.append(f"    {attr}: {annotation}")
            out += doc_lines(doc, "    ")
    out.append("")
    for f in dsl.FUNCTIONS:
        ps = ", ".join(p.name + ": " + (p.annotation or ann_in(parse_type(p.type, recs, enums))) +
                       (" = None" if p.optional else "") for p in f.params)
        if f.returns in ("json", "pyobject"):
            ret = "typing.Any"
        elif f.returns:
            ret = ann_out(parse_type(f.returns, recs, enums)) if f.returns in recs or f.returns in CPP_PRIM else f.returns
        else:
            ret = "None"
        out.append(f"def {f.name}({ps}) -> {ret}:")
        out += doc_lines(f.doc, "    ") or []
        out.append("    ...")
        out.append("")
    # Every class of CLASS_ORDER (records, clients, the hand-written classes
    # and the facade) is made without Py_TPFLAGS_BASETYPE: the runtime refuses
    # a subclass, so the stub marks each one final. The exceptions above can be
    # subclassed and are not.
    for name in classes.CLASS_ORDER:
        out.append("@typing.final")
        if name in by_name:
            r = by_name[name]
            out.append(f"class {name}:")
            out += doc_lines(r.doc, "    ")
            for f in r.fields:
                t = parse_type(f.type, recs, enums)
                if keyword.iskeyword(f.py_name):
                    # Not expressible in a class body; reachable with getattr().
                    out.append(f"    # {f.py_name}: {ann_out(t)}")
                    continue
                out.append(f"    {f.py_name}: {ann_out(t)}")
                out += doc_lines(f.doc, "    ")
            if r.ctor:
                fields = [(f, parse_type(f.type, recs, enums)) for f in r.fields]
                ordered = ctor_order(r, fields, lambda x: (x[0].arg, x[1].kind == "opt"))
                ps = ", ".join(f"{f.arg}: {ann_in(t)}" + (" = None" if t.kind == "opt" else "") for f, t in ordered)
                out.append(f"    def __new__(cls, {ps}) -> {name}: ..." if ps else f"    def __new__(cls) -> {name}: ...")
            out.append("    ...")
            out.append("")
        elif name in clients:
            c = clients[name]
            out.append(f"class {name}:")
            out += doc_lines(c.doc, "    ")
            for m in c.methods:
                ps = "".join(", " + p.name + ": " + (p.annotation or ann_in(parse_type(p.type, recs, enums))) +
                             (" = None" if p.optional else "") for p in m.params)
                if m.returns_annotation:
                    inner = m.returns_annotation
                elif m.returns in ("json", "pyobject"):
                    inner = "typing.Any"
                elif m.returns and (m.returns in recs or m.returns in enums or m.returns in CPP_PRIM or "[" in m.returns):
                    inner = ann_out(parse_type(m.returns, recs, enums))
                elif m.returns:
                    inner = m.returns  # a class written by hand
                else:
                    inner = "None"
                # An asynchronous method hands back the future itself (it is not a
                # coroutine: asyncio.create_task() refuses it, asyncio.ensure_future()
                # and await take it).
                ret = f"asyncio.Future[{inner}]" if m.kind == "async" else inner
                out.append(f"    def {m.name}(self{ps}) -> {ret}:")
                out += doc_lines(m.doc, "        ")
                out.append("        ...")
            out.append("    ...")
            out.append("")
        elif name in pyclasses:
            c = pyclasses[name]
            out.append(f"class {name}:")
            out += doc_lines(c.doc, "    ")
            for attr, annotation in c.attrs:
                out.append(f"    {attr}: {annotation}")
            out.append("    ...")
            out.append("")
        elif name == "VelmoraSdk":
            out.append("class VelmoraSdk:")
            for attr, cls in (("admin", "AdminApiClient"), ("streams", "StreamsApiClient"),
                              ("webhooks", "WebhooksApiClient"), ("kvstore", "KvStoreApiClient"),
                              ("sql", "SqlApiClient"), ("rpc", "RpcApiClient")):
                if cls in clients:
                    out.append(f"    @property\n    def {attr}(self) -> {cls}: ...")
            out.append("    def __new__(cls, config: SdkFullConfig) -> VelmoraSdk:")
            out.append('        """Creates a new SDK instance from an explicit configuration."""')
            out.append("        ...")
            out.append("    @staticmethod\n    def from_env() -> VelmoraSdk:")
            out.append('        """Creates a new SDK instance using configuration from environment variables."""')
            out.append("        ...")
            out.append("")
        else:
            raise SystemExit(f"CLASS_ORDER names {name}, which no record, client or class declares")
    write_if_changed(os.path.join(out_dir, "_core.pyi"), "\n".join(out) + "\n")


# --------------------------------------------------------------------------


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schema", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    dsl, classes, areas = load_schema(args.schema)

    rec_names = dsl_records(dsl)
    enum_names = dsl_enums(dsl)
    owner = {}
    for r in dsl.RECORDS:
        if r.name in owner:
            raise SystemExit(f"record {r.name} declared twice")
        owner[r.name] = r.area["name"]
    for e in dsl.ENUMS:
        owner[e.name] = e.area["name"]
    types = {}
    for r in dsl.RECORDS:
        for f in r.fields:
            types[(r.name, f.name)] = parse_type(f.type, rec_names, enum_names)
    for r in dsl.RECORDS:
        for f in r.fields:
            if (f.write_members or hand_written(types[(r.name, f.name)])) and r.py:
                raise SystemExit(f"record {r.name}: field {f.name} is written by hand; the record must be py=False")
            if f.write_members and r.read:
                raise SystemExit(f"record {r.name}: field {f.name} writes its own members; the record must be read=False")
        if r.py and r.name not in classes.CLASS_ORDER:
            raise SystemExit(f"record {r.name} has a Python class but is not in CLASS_ORDER")

    for a in areas:
        recs = [r for r in dsl.RECORDS if r.area is a]
        enums = [e for e in dsl.ENUMS if e.area is a]
        clients = [c for c in dsl.CLIENTS if c.area is a]
        funcs = [f for f in dsl.FUNCTIONS if f.area is a]
        gen_core(a, recs, enums, types, owner, args.out)
        gen_py_area(a, recs, enums, clients, funcs, types, owner, args.out, dsl)
    gen_py_common(dsl, classes, areas, args.out)
    gen_stub(dsl, classes, args.out)


if __name__ == "__main__":
    main()
