// Generic JSON values to and from plain Python objects.
//
// A result read as a json::Document becomes Python objects in one walk over
// its nodes: each key text becomes one str shared by every object that has
// it, strings that share an id in the document become one str, ASCII strings
// are copied straight into new str objects, and an object of the shape seen
// last at its depth is copied from a template dict that already holds its
// keys in order (no growth, no re-hashing).
#include <cmath>
#include <cstring>
#include <vector>

#include "core/json/document.hpp"
#include "python/pycore.hpp"

namespace velmora::py {

namespace {

class DocumentConverter {
 public:
  explicit DocumentConverter(const json::Document& d)
      : doc_(d), nodes_(d.nodes()), keys_(d.keys().size()), strings_(d.string_count()) {}
  ~DocumentConverter() {
    for (PyObject* k : keys_) Py_XDECREF(k);
    for (PyObject* s : strings_) Py_XDECREF(s);
    for (Shape& s : shapes_) Py_XDECREF(s.dict);
  }
  DocumentConverter(const DocumentConverter&) = delete;
  DocumentConverter& operator=(const DocumentConverter&) = delete;

  PyObject* root() {
    std::size_t at = 0;
    return value(at, 0);
  }

 private:
  using Tag = json::Document::Tag;
  using Node = json::Document::Node;

  // The keys of the last object at one depth, and (once the shape repeats)
  // a dict holding them in that order, each mapped to None.
  struct Shape {
    std::vector<std::uint32_t> ids;
    PyObject* dict = nullptr;
  };

  // One str for all strings of one id (str is immutable).
  PyObject* string(const Node& n) {
    PyObject*& cached = strings_[n.text.id];
    if (!cached) {
      const char* p = doc_.text().data() + n.text.offset;
      if (n.ascii) {
        cached = PyUnicode_New(static_cast<Py_ssize_t>(n.size), 127);
        if (cached) std::memcpy(PyUnicode_DATA(cached), p, n.size);
      } else {
        cached = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n.size), "strict");
      }
      if (!cached) return nullptr;
    }
    return Py_NewRef(cached);
  }

  PyObject* key(std::size_t id) {
    PyObject*& k = keys_[id];
    if (!k) {
      const std::string& text = doc_.keys()[id];
      k = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    }
    return k;
  }

  // Converts the value starting at node `at` and moves `at` past it.
  PyObject* value(std::size_t& at, std::size_t depth) {
    const Node& n = nodes_[at++];
    switch (n.tag) {
      case Tag::Null: Py_RETURN_NONE;
      case Tag::False: Py_RETURN_FALSE;
      case Tag::True: Py_RETURN_TRUE;
      case Tag::U64: return PyLong_FromUnsignedLongLong(n.u);
      case Tag::I64: return PyLong_FromLongLong(n.i);
      case Tag::F64: return PyFloat_FromDouble(n.f);
      case Tag::BigInt: return PyLong_FromString(doc_.c_str_at(n), nullptr, 10);
      case Tag::String: return string(n);
      case Tag::Array: {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n.size));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < n.size; ++i) {
          PyObject* item = value(at, depth + 1);
          if (!item) {
            Py_DECREF(list);
            return nullptr;
          }
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
      }
      case Tag::Object: return object(n, at, depth);
      case Tag::Key: break;
    }
    PyErr_SetString(PyExc_SystemError, "malformed JSON document");
    return nullptr;
  }

  PyObject* object(const Node& n, std::size_t& at, std::size_t depth) {
    if (shapes_.size() <= depth) shapes_.resize(depth + 1);
    // An object with the key count of the last object at this depth is
    // taken to have its keys (checked key by key as the entries are read)
    // and starts as a copy of the template of that shape, made the first
    // time the shape repeats.
    Shape& shape = shapes_[depth];
    bool same = n.size > 1 && shape.ids.size() == n.size;
    if (same && !shape.dict && !make_template(shape)) return nullptr;
    PyObject* d = same ? PyDict_Copy(shape.dict) : PyDict_New();
    if (!d) return nullptr;
    std::size_t first = ids_.size();
    for (std::size_t i = 0; i < n.size; ++i) {
      std::uint32_t id = nodes_[at++].size;
      ids_.push_back(id);
      if (same && shapes_[depth].ids[i] != id) {
        // Another shape after all: start over with a plain dict holding the
        // entries read so far (a copy of the template would keep its keys).
        same = false;
        PyObject* fresh = PyDict_New();
        if (!fresh || !refill(fresh, d, first)) {
          Py_XDECREF(fresh);
          Py_DECREF(d);
          ids_.resize(first);
          return nullptr;
        }
        Py_DECREF(d);
        d = fresh;
      }
      PyObject* k = key(id);
      PyObject* v = k ? value(at, depth + 1) : nullptr;
      if (!v || PyDict_SetItem(d, k, v) < 0) {
        Py_XDECREF(v);
        Py_DECREF(d);
        ids_.resize(first);
        return nullptr;
      }
      Py_DECREF(v);
    }
    if (!same) {
      // This object's keys are the shape to look for next at this depth.
      Shape& s = shapes_[depth];  // value() may have grown shapes_
      Py_CLEAR(s.dict);
      s.ids.assign(ids_.begin() + static_cast<std::ptrdiff_t>(first), ids_.end());
    }
    ids_.resize(first);
    return d;
  }

  // Copies into `fresh` the entries of `d` whose keys were read so far.
  bool refill(PyObject* fresh, PyObject* d, std::size_t first) {
    for (std::size_t j = first; j + 1 < ids_.size(); ++j) {
      PyObject* k = keys_[ids_[j]];
      PyObject* v = PyDict_GetItemWithError(d, k);
      if (!v || PyDict_SetItem(fresh, k, v) < 0) return false;
    }
    return true;
  }

  // A dict holding the keys of `shape` in order, each mapped to None. The
  // keys exist: the object that set the shape made them.
  bool make_template(Shape& shape) {
    PyObject* t = PyDict_New();
    if (!t) return false;
    for (std::uint32_t id : shape.ids) {
      if (PyDict_SetItem(t, keys_[id], Py_None) < 0) {
        Py_DECREF(t);
        return false;
      }
    }
    shape.dict = t;
    return true;
  }

  const json::Document& doc_;
  const std::vector<Node>& nodes_;
  std::vector<PyObject*> keys_;  // created on first use, shared by all objects
  std::vector<PyObject*> strings_;  // by string id, created on first use
  std::vector<Shape> shapes_;    // per depth
  std::vector<std::uint32_t> ids_;  // a stack: keys of the objects being built
};

}  // namespace

PyObject* to_py(const json::Document& d) {
  // The cyclic collector would run every few hundred containers made here
  // and walk them again and again; none of them can be part of a cycle yet.
  // It is paused for the walk (no Python code runs meanwhile, and the lock
  // is not released, so no other thread can see it paused) and counts the
  // new containers at its next run as usual.
  int was_enabled = PyGC_Disable();
  PyObject* r;
  {
    DocumentConverter convert(d);
    r = convert.root();
  }
  if (was_enabled) PyGC_Enable();
  return r;
}

PyObject* to_py(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      Py_RETURN_NONE;
    case K::Bool:
      return PyBool_FromLong(*v.if_bool() ? 1 : 0);
    case K::U64:
      return PyLong_FromUnsignedLongLong(*v.if_u64());
    case K::I64:
      return PyLong_FromLongLong(*v.if_i64());
    case K::F64:
      return PyFloat_FromDouble(*v.if_f64());
    case K::String:
      return to_py(*v.if_string());
    case K::Array: {
      const auto& a = *v.if_array();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PyObject* item = to_py(a[i]);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case K::Object: {
      PyObject* d = PyDict_New();
      if (!d) return nullptr;
      for (const auto& [k, val] : *v.if_object()) {
        Object key = Object::steal(to_py(k));
        Object value = Object::steal(to_py(val));
        if (!key || !value || PyDict_SetItem(d, key.get(), value.get()) < 0) {
          Py_DECREF(d);
          return nullptr;
        }
      }
      return d;
    }
  }
  Py_RETURN_NONE;
}

namespace {

bool value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  return false;
}

// A collections.abc.Sequence other than text or bytes (range, array-like
// sequences, user classes registered with the ABC). With an exception set
// when the check itself failed.
bool abc_sequence(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
  static PyObject* sequence = nullptr;
  if (!sequence) {
    Object abc = Object::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return true;
    sequence = PyObject_GetAttrString(abc.get(), "Sequence");
    if (!sequence) return true;
  }
  int r = PyObject_IsInstance(o, sequence);
  return r != 0;  // -1: the error is pending
}

bool to_json(PyObject* o, json::Value& out, int depth) {
  if (depth > 128) return value_error("recursion limit exceeded");
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(o)) {
    out = json::Value(o == Py_True);
    return true;
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return false;
      out = json::Value(static_cast<std::int64_t>(v));
      return true;
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = json::Value(static_cast<std::uint64_t>(u));
        return true;
      }
      PyErr_Clear();
    }
    return value_error("integer out of range for JSON");
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) {
      out = nullptr;  // as JSON writers do: no NaN or infinity in JSON
      return true;
    }
    out = json::Value(d);
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!from_py(o, s)) return false;
    out = json::Value(std::move(s));
    return true;
  }
  if (PyDict_Check(o)) {
    json::Value::Object obj;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) return value_error("key must be a string");
      std::string key;
      if (!from_py(k, key)) return false;
      json::Value val;
      if (!to_json(v, val, depth + 1)) return false;
      obj.insert_or_assign(std::move(key), std::move(val));
    }
    out = json::Value(std::move(obj));
    return true;
  }
  if (PyList_Check(o) || PyTuple_Check(o) || abc_sequence(o)) {
    if (PyErr_Occurred()) return false;
    // Any other sequence is taken in its iteration order.
    Object seq = Object::steal(PySequence_Fast(o, "expected a sequence"));
    if (!seq) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    json::Value::Array arr;
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      json::Value item;
      if (!to_json(PySequence_Fast_GET_ITEM(seq.get(), i), item, depth + 1)) return false;
      arr.push_back(std::move(item));
    }
    out = json::Value(std::move(arr));
    return true;
  }
  Object qual = Object::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!qual) return false;
  PyErr_Format(PyExc_ValueError, "unsupported type: %U", qual.get());
  return false;
}

}  // namespace

bool from_py(PyObject* o, json::Value& out) { return to_json(o, out, 0); }

}  // namespace velmora::py
