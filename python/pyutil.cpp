// Conversions at the binding's edge. Paths cross it as raw bytes, never
// re-encoded: arguments through os.fspath and the filesystem encoding, and
// results back as text that is UTF-8 when the bytes are valid UTF-8 (by the
// codec every other reader of names uses) and surrogate escapes otherwise,
// so that a name goes back to the same bytes. Errors become the OSError
// subclass that Python itself would raise for the same errno.
#include "python/pyutil.h"

#include <cerrno>
#include <cstring>

#include "core/sys/utf8.h"

namespace tallmap::py {

PyObject* module_attr(const char* module, const char* name) {
  PyObject* mod = PyImport_ImportModule(module);
  if (!mod) return nullptr;
  PyObject* attr = PyObject_GetAttrString(mod, name);
  Py_DECREF(mod);
  return attr;
}

namespace {

// Raises OSError(*args), which picks the subclass for the errno in args[0]
// as Python does; steals `args` (null: an error is already set). Returns
// nullptr for `return raise_os_error_with(...)`.
PyObject* raise_os_error_with(PyObject* args) {
  if (!args) return nullptr;
  PyObject* exc = PyObject_Call(PyExc_OSError, args, nullptr);
  Py_DECREF(args);
  if (!exc) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

// The bytes of `fs`, a str or bytes from os.fspath; a NUL inside is the
// ValueError the os module raises for it.
std::optional<std::string> fs_bytes(PyObject* fs) {
  PyObject* bytes = nullptr;
  if (PyBytes_Check(fs)) {
    bytes = Py_NewRef(fs);
  } else {
    bytes = PyUnicode_EncodeFSDefault(fs);
    if (!bytes) return std::nullopt;
  }
  std::string out(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> path_arg(PyObject* obj) {
  PyObject* fs = PyOS_FSPath(obj);
  if (!fs) return std::nullopt;
  std::optional<std::string> out = fs_bytes(fs);
  Py_DECREF(fs);
  return out;
}

std::optional<std::string> expanded_path_arg(PyObject* obj) {
  PyObject* fs = PyOS_FSPath(obj);
  if (!fs) return std::nullopt;
  std::optional<std::string> raw = fs_bytes(fs);
  if (raw && raw->empty()) {
    // pathlib would read "" as "."; the os module finds no such file.
    raise_os_error_with(Py_BuildValue("(isO)", ENOENT, std::strerror(ENOENT), fs));
    raw.reset();
  }
  if (!raw) {
    Py_DECREF(fs);
    return std::nullopt;
  }
  PyObject* path_cls = module_attr("pathlib", "Path");
  if (!path_cls) {
    Py_DECREF(fs);
    return std::nullopt;
  }
  // pathlib.Path refuses bytes; those go to expanduser as they are.
  PyObject* p = PyBytes_Check(fs) ? (Py_INCREF(fs), fs) : PyObject_CallOneArg(path_cls, fs);
  Py_DECREF(fs);
  Py_DECREF(path_cls);
  if (!p) return std::nullopt;
  PyObject* expand = module_attr("os.path", "expanduser");
  if (!expand) {
    Py_DECREF(p);
    return std::nullopt;
  }
  PyObject* expanded = PyObject_CallOneArg(expand, p);
  Py_DECREF(expand);
  Py_DECREF(p);
  if (!expanded) return std::nullopt;
  auto out = path_arg(expanded);
  Py_DECREF(expanded);
  return out;
}

PyObject* text_from_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes))
    return PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
  return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), Py_ssize_t(bytes.size()));
}

PyObject* path_from_bytes(std::string_view bytes) {
  PyObject* text = text_from_bytes(bytes);
  if (!text) return nullptr;
  PyObject* path_cls = module_attr("pathlib", "Path");
  if (!path_cls) {
    Py_DECREF(text);
    return nullptr;
  }
  PyObject* p = PyObject_CallOneArg(path_cls, text);
  Py_DECREF(path_cls);
  Py_DECREF(text);
  return p;
}

PyObject* raise_os_error(int errnum, std::string_view path) {
  return raise_error_by_kind(
      Error{.kind = Error::Kind::Os, .code = errnum, .text = std::strerror(errnum)}, path);
}

PyObject* raise_error_by_kind(const Error& e) {
  if (e.code == 0) {
    PyErr_SetString(PyExc_OSError, e.text.c_str());
    return nullptr;
  }
  // OSError(errno, text) maps the number to its subclass; the message
  // stays the error's own text.
  return raise_os_error_with(Py_BuildValue("(is)", e.code, e.text.c_str()));
}

PyObject* raise_error_by_kind(const Error& e, std::string_view path) {
  if (e.code == 0) return raise_error_by_kind(e);
  PyObject* p = path_from_bytes(path);
  if (!p) return nullptr;
  return raise_os_error_with(Py_BuildValue("(isN)", e.code, e.text.c_str(), p));
}

std::optional<uint32_t> id_arg(PyObject* obj, const char* argname) {
  // Integers only: a float, a str or bytes is a mistake, not an id.
  PyObject* n = PyNumber_Index(obj);
  if (!n) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyObject* msg = value ? PyObject_Str(value) : nullptr;
      if (msg)
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", argname, msg);
      else
        PyErr_Format(PyExc_TypeError, "argument '%s': not an integer", argname);
      Py_XDECREF(msg);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
    }
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
  Py_DECREF(n);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return std::nullopt;
  }
  if (overflow > 0 || v > 0xFFFFFFFFll) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return std::nullopt;
  }
  return uint32_t(v);
}

PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* format, const char* keyword) {
  const char* kwlist[] = {keyword, nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &arg))
    return nullptr;
  return arg;  // borrowed from args or kwargs
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

}  // namespace tallmap::py
