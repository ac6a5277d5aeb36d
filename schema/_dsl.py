"""Declarations of records, client classes and module functions.

Each file schema/<area>.py declares the records of one area of the service
with the functions below. tools/gen_records.py reads every area and writes the
C++ structs with their JSON readers and writers, the Python classes and the
type stub. A record is declared once; nothing of it is written by hand.

Types (strings):
  "str" "bool" "i32" "i64" "u64" "f64"
  "opt[T]"        optional value (Python None when absent)
  "list[T]"       list (C++ std::vector)
  "map[T]"        map from str to T (C++ std::map<std::string, T>)
  "json"          any JSON value (C++ json::Value, Python via plain objects)
  "any"           a Python object the method converts itself (parameters only)
  a record name   nested record (by value)
  an enum name    enumeration declared with enum()
  "::ns::Name"    a C++ type written by hand (core-only records, see field())
"""

RECORDS = []
ENUMS = []
CLIENTS = []
FUNCTIONS = []
PYCLASSES = []
_AREA = [None]


def area(name, includes=(), namespace="velmora"):
    """Starts the declarations of one area (called by the generator)."""
    _AREA[0] = {"name": name, "includes": list(includes), "namespace": namespace}


def includes(*headers):
    """C++ headers the area's generated Python glue needs (core operations)."""
    _AREA[0]["includes"].extend(headers)


class Field:
    def __init__(self, name, type, doc, key, presence, setter, py_name, read_with=None, read_with_header=None,
                 arg=None, write_members=None, header=None):
        self.name = name
        self.type = type
        self.doc = doc
        self.key = key or name
        self.presence = presence
        self.setter = setter
        self.py_name = py_name or name
        self.read_with = read_with
        self.read_with_header = read_with_header
        self.arg = arg or self.py_name
        self.write_members = write_members
        self.header = header


def field(name, type, doc=None, *, key=None, default=False, setter=True, py_name=None,
          read_with=None, read_with_header=None, arg=None, write_members=None, header=None):
    """A record field.

    Presence follows the type: "opt[...]" is optional (absent or null gives
    None), anything else is required. default=True gives the field a default
    for a missing key and for a short array form: an empty list, false, 0,
    an empty string, or None for an optional field.
    read_with: a C++ function `bool f(json::Reader&, T&)` that reads this
    field in place of the generic reader (declared in read_with_header).
    arg: the constructor's parameter name when it differs from the attribute.
    write_members: a C++ function `void f(json::Writer&, const T&)` that
    writes this field's value as members of the enclosing object (its own
    keys, flattened), in place of the field's key and value; an unset
    optional field writes nothing. Only in records without a reader.
    header: the C++ header that declares a hand-written type ("::ns::Name")
    the field names, and its write_members function; the record's header
    includes it. A record with such a field is core-only (py=False) and
    cannot live in the area whose records that header builds on.
    """
    if type.startswith("opt["):
        presence = "optional_default" if default else "optional"
    else:
        presence = "default" if default else "required"
    return Field(name, type, doc, key, presence, setter, py_name, read_with, read_with_header, arg,
                 write_members, header)


class Record:
    def __init__(self, name, doc, fields, ctor, py, read, write, readonly, area, sig):
        self.name = name
        self.doc = doc
        self.fields = fields
        self.ctor = ctor
        self.py = py
        self.read = read
        self.write = write
        self.readonly = readonly
        self.area = area
        self.sig = sig


def record(name, doc="", fields=(), *, ctor=False, py=True, read=True, write=False,
           readonly=False, signature=None):
    """A record.

    ctor: the Python class has a constructor taking the fields in order
          (required ones first as declared; optional ones default to None).
    py: the record has a Python class (False: core-only wire record).
    read / write: generate the JSON reader / writer.
    readonly: the Python attributes have no setters.
    signature: the constructor's text signature when it differs from the
          field list (rare); its parameter names also fix the order in
          which the constructor takes them.
    """
    r = Record(name, doc, list(fields), ctor, py, read, write, readonly, _AREA[0], signature)
    RECORDS.append(r)
    return r


ERROR_DOC = "Error message when the request did not succeed."


def envelope(name, doc, data_type, data_doc, *, default=False, **kwargs):
    """The data/error envelope of most responses: `data` (the payload) and
    `error` (the service's message, never inspected)."""
    return record(name, doc, [
        field("data", data_type, data_doc, default=default),
        field("error", "opt[str]", ERROR_DOC),
    ], **kwargs)


class Enum:
    def __init__(self, name, values, doc, area):
        self.name = name
        self.values = values  # [(CppName, "json name")]
        self.doc = doc
        self.area = area


def enum(name, values, doc=""):
    """An enumeration carried as its JSON name; values = [(CppName, "json")]."""
    e = Enum(name, list(values), doc, _AREA[0])
    ENUMS.append(e)
    return e


class Param:
    def __init__(self, name, type, annotation, convert=None, optional=None):
        self.name = name
        self.type = type
        self.annotation = annotation
        self.convert = convert
        self._optional = optional

    @property
    def optional(self):
        if self._optional is not None:
            return self._optional
        return self.type.startswith("opt[")


def param(name, type, *, annotation=None, convert=None, optional=None):
    """A parameter; "opt[...]" parameters are optional and default to None.

    convert: a C++ function `bool f(PyObject*, T&)` that converts this
    argument itself, after every other argument of the call; its exception
    is raised unchanged (no "argument '...'" prefix). `type` is then the C++
    type T, and `annotation` gives the stub's type. The function receives
    nullptr for an omitted argument; optional=True makes such a parameter
    optional (default None).
    """
    return Param(name, type, annotation, convert, optional)


class Method:
    def __init__(self, name, params, returns, doc, op, kind, returns_annotation, body=None):
        self.name = name
        self.params = params
        self.returns = returns
        self.doc = doc
        self.op = op
        self.kind = kind
        self.returns_annotation = returns_annotation
        self.body = body


def method(name, params=(), returns=None, doc="", *, op, kind="async", returns_annotation=None,
           body=None):
    """A client method.

    op: the C++ function called with the client's core value followed by
        the converted arguments. For kind="async" it returns
        Task<Result<R>>; for kind="sync" it returns Result<R>.
    returns: None (Python None), a record name, "json" or "pyobject".
    body: a record the operation receives filled in: each parameter that is
        named like one of its fields and has the field's C++ type is
        converted straight into that field (in the usual order). `op` then
        takes the other arguments in order, followed by the record.
    """
    return Method(name, list(params), returns, doc, op, kind, returns_annotation, body)


class Client:
    def __init__(self, name, doc, holds, methods, area):
        self.name = name
        self.doc = doc
        self.holds = holds
        self.methods = methods
        self.area = area


def client(name, methods=(), *, holds="velmora::SdkConfig", doc=None):
    """A client class: no constructor; holds one core value (`holds`)."""
    c = Client(name, doc, holds, list(methods), _AREA[0])
    CLIENTS.append(c)
    return c


class Function:
    def __init__(self, name, params, returns, doc, op, area):
        self.name = name
        self.params = params
        self.returns = returns
        self.doc = doc
        self.op = op
        self.area = area


def function(name, params=(), returns=None, doc="", *, op):
    """A synchronous module function; op returns Result<R>."""
    f = Function(name, list(params), returns, doc, op, _AREA[0])
    FUNCTIONS.append(f)
    return f


class PyClass:
    def __init__(self, name, attrs, doc, area):
        self.name = name
        self.attrs = attrs
        self.doc = doc
        self.area = area


def pyclass(name, attrs=(), doc=None):
    """A Python class written by hand in python/: the generator only places it
    in the module's class order and writes its stub entry.

    Its `PyTypeObject* create_type_<name>()` (namespace velmora::py) is
    declared in a header that the area names with includes().
    attrs: (name, stub annotation) pairs, in the class's attribute order.
    """
    c = PyClass(name, list(attrs), doc, _AREA[0])
    PYCLASSES.append(c)
    return c
