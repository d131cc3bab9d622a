// Binding layer: `Event` and its variants `Scanning`, `Ready`, `Changed`
// and `Missed`.
//
// Each variant is a plain CPython heap type whose instance owns one C++
// record: the tree is shared with whoever else holds it, and the changes
// and the path stay raw bytes until an attribute is read, so an event that
// nobody looks at costs no Python objects. The class docstring of each
// variant is its constructor's signature block, from which Python derives
// the signature `inspect` shows.

#include "python/events.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "python/module.h"
#include "python/pyutil.h"
#include "python/values.h"

namespace nb = nanobind;

namespace tallmap::py {

namespace {

// What one Python event holds; which fields mean something depends on the
// variant.
struct EventData {
  std::shared_ptr<const Tree> tree;  // Scanning, Ready, Changed
  std::vector<Change> changes;       // Changed: per folder, in the order given
  PyObject* reason = nullptr;        // Missed: a Python Reason (owned reference)
  std::string path;                  // Missed: raw path bytes
  int64_t scanned_ns = 0;            // when the tree was made, as its Tree tells it
};

// The layout of every variant's instances.
struct EventObject {
  PyObject ob_base;  // the object header every Python object starts with
  EventData* data;   // owned; never null once __new__ returned
};

// All null until register_events has run; alloc_event, event_object and the variant factories
// dereference them, so registration must come first.
PyTypeObject* event_type = nullptr;     // Event, the base
PyTypeObject* scanning_type = nullptr;  // Event.Scanning
PyTypeObject* ready_type = nullptr;     // Event.Ready
PyTypeObject* changed_type = nullptr;   // Event.Changed
PyTypeObject* missed_type = nullptr;    // Event.Missed

// Valid only for an instance of one of these types whose __new__ returned it, since only then is
// `data` set.
EventData& data_of(PyObject* self) { return *reinterpret_cast<EventObject*>(self)->data; }

// A new, empty instance of `type`.
PyObject* alloc_event(PyTypeObject* type) {
  // tp_alloc zero-fills the instance, so `data` starts null; if the EventData allocation throws,
  // the Py_DECREF below reaches event_dealloc, which sees the null and skips the delete.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  try {
    reinterpret_cast<EventObject*>(self)->data = new EventData();
  } catch (std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// The Python reason is the only reference EventData holds; the shared tree and the byte strings go
// with the delete.
void event_dealloc(PyObject* self) {
  EventData* d = reinterpret_cast<EventObject*>(self)->data;
  if (d) {
    Py_XDECREF(d->reason);
    delete d;
  }
  // The type is read before tp_free because the object's memory cannot be touched afterwards;
  // heap-type instances hold a reference to their type, which is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The shared tree of a Python Tree argument; null with TypeError set.
std::shared_ptr<const Tree> tree_argument(PyObject* obj) {
  // Rejects anything but a nanobind Tree here; tree_ptr_of then raises TypeError for a Tree that
  // holds no scan, so both failures return null with an error set.
  if (!nb::isinstance<PyTree>(nb::handle(obj))) {
    PyErr_Format(PyExc_TypeError, "argument 'tree': expected Tree, not %s", Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return tree_ptr_of(obj);
}

// Change records from a sequence of (path, int) pairs; false with a Python
// error set.
bool changes_argument(PyObject* obj, std::vector<Change>& out) {
  // A str would pass PySequence_Check, so it is refused by name first.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'changes': expected a sequence of (path, int), not %s",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  PyObject* seq = PySequence_Fast(obj, "argument 'changes': expected a sequence");
  if (!seq) return false;
  bool ok = true;
  // Stops at the first bad item; entries already pushed stay in `out`, and callers drop `out` when
  // this returns false.
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "argument 'changes': item %zd is not a (path, int) pair", i);
      ok = false;
      break;
    }
    std::optional<std::string> path = path_arg(PyTuple_GET_ITEM(item, 0));
    if (!path) {
      ok = false;
      break;
    }
    // PyLong_AsLongLong returns -1 both for a real -1 and for a failure (TypeError for a non-int,
    // OverflowError past 64 bits), so PyErr_Occurred tells them apart; a pair like (b"/x", -1) is
    // kept as a shrink of one byte.
    long long bytes = PyLong_AsLongLong(PyTuple_GET_ITEM(item, 1));
    if (bytes == -1 && PyErr_Occurred()) {
      ok = false;
      break;
    }
    out.push_back(Change{.path = std::move(*path), .bytes = int64_t(bytes)});
  }
  Py_DECREF(seq);
  return ok;
}

// A Python Reason argument, as a new reference; null with TypeError set.
PyObject* reason_argument(PyObject* obj) {
  try {
    // The Reason type is taken from a freshly made member; any member would give the same type,
    // and make_reason's Python errors come back as a set error.
    nb::object probe = make_reason(Reason::Dropped);
    if (!PyObject_TypeCheck(obj, Py_TYPE(probe.ptr()))) {
      PyErr_Format(PyExc_TypeError, "argument 'reason': expected Reason, not %s",
                   Py_TYPE(obj)->tp_name);
      return nullptr;
    }
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
  // The caller receives its own reference, which EventData.reason then owns until event_dealloc.
  Py_INCREF(obj);
  return obj;
}

// Scanning(tree) and Ready(tree).
PyObject* tree_event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Scanning and Ready share this __new__; the `type` passed in decides which variant comes out.
  static const char* kwlist[] = {"tree", nullptr};
  PyObject* tree_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &tree_obj))
    return nullptr;
  // Arguments are converted before an instance exists, so a bad argument never leaves a half-built
  // event.
  std::shared_ptr<const Tree> tree = tree_argument(tree_obj);
  if (!tree) return nullptr;
  PyObject* self = alloc_event(type);
  if (!self) return nullptr;
  data_of(self).tree = std::move(tree);
  // The time is copied from the Python Tree given, so `Event.Ready(t).tree` reports the same scan
  // time as `t`.
  data_of(self).scanned_ns = scanned_ns_of(tree_obj);
  return self;
}

PyObject* changed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"tree", "changes", nullptr};
  PyObject* tree_obj;
  PyObject* changes_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &tree_obj,
                                   &changes_obj))
    return nullptr;
  std::shared_ptr<const Tree> tree = tree_argument(tree_obj);
  if (!tree) return nullptr;
  std::vector<Change> changes;
  if (!changes_argument(changes_obj, changes)) return nullptr;
  PyObject* self = alloc_event(type);
  if (!self) return nullptr;
  data_of(self).tree = std::move(tree);
  data_of(self).scanned_ns = scanned_ns_of(tree_obj);
  data_of(self).changes = std::move(changes);
  return self;
}

PyObject* missed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"reason", "path", nullptr};
  PyObject* reason_obj;
  PyObject* path_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &reason_obj,
                                   &path_obj))
    return nullptr;
  // From here `reason` is a new reference: each later failure must drop it until EventData takes
  // it over.
  PyObject* reason = reason_argument(reason_obj);
  if (!reason) return nullptr;
  std::optional<std::string> path = path_arg(path_obj);
  if (!path) {
    Py_DECREF(reason);
    return nullptr;
  }
  PyObject* self = alloc_event(type);
  if (!self) {
    Py_DECREF(reason);
    return nullptr;
  }
  data_of(self).reason = reason;
  data_of(self).path = std::move(*path);
  return self;
}

// Each read wraps the shared C++ tree in a fresh Python Tree with the stored time; reading it
// twice gives two objects over one tree.
PyObject* get_tree(PyObject* self, void*) {
  return wrap_tree(data_of(self).tree, data_of(self).scanned_ns);
}

PyObject* get_changes(PyObject* self, void*) {
  const std::vector<Change>& changes = data_of(self).changes;
  // The list is built anew on every read from the raw bytes; Py_BuildValue's "N" takes over
  // path_from_bytes's reference, and a null there makes Py_BuildValue return null with that error
  // still set.
  PyObject* list = PyList_New(Py_ssize_t(changes.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < changes.size(); i++) {
    PyObject* item =
        Py_BuildValue("(NL)", path_from_bytes(changes[i].path), (long long)changes[i].bytes);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_New leaves every slot null, so dropping the list after an early failure only frees
    // the items already stored; SET_ITEM takes over `item`'s reference.
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

PyObject* get_reason(PyObject* self, void*) {
  // Only Missed has this getter, and missed_new and event_object set `reason` before returning an
  // instance, so it is not null here.
  PyObject* r = data_of(self).reason;
  Py_INCREF(r);
  return r;
}

PyObject* get_path(PyObject* self, void*) { return path_from_bytes(data_of(self).path); }

// "Event.Changed(tree=..., changes=...)": the fields named by __match_args__.
PyObject* event_repr(PyObject* self) {
  // Reading __match_args__ through the instance finds the variant's tuple, so the repr lists the
  // same fields `match` uses, in constructor order, e.g. "Event.Missed(reason=..., path=...)".
  PyObject* names = PyObject_GetAttrString(self, "__match_args__");
  if (!names) return nullptr;
  PyObject* parts = PyList_New(0);
  PyObject* out = nullptr;
  if (parts) {
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(names); i++) {
      PyObject* name = PyTuple_GET_ITEM(names, i);
      PyObject* value = PyObject_GetAttr(self, name);
      // %R calls repr on each value, so a tree field shows the Tree repr, such as "<Tree /home
      // 4096 bytes>".
      PyObject* part = value ? PyUnicode_FromFormat("%U=%R", name, value) : nullptr;
      Py_XDECREF(value);
      ok = part && PyList_Append(parts, part) == 0;
      Py_XDECREF(part);
    }
    // Each step runs only if the one before succeeded; on any failure `out` stays null and the
    // error set by the failing call is what the caller sees.
    PyObject* sep = ok ? PyUnicode_FromString(", ") : nullptr;
    PyObject* joined = sep ? PyUnicode_Join(sep, parts) : nullptr;
    Py_XDECREF(sep);
    // make_variant sets __qualname__ to "Event.<name>", which gives the prefix.
    PyObject* qualname =
        joined ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__qualname__")
               : nullptr;
    if (qualname) out = PyUnicode_FromFormat("%U(%U)", qualname, joined);
    Py_XDECREF(qualname);
    Py_XDECREF(joined);
    Py_DECREF(parts);
  }
  Py_DECREF(names);
  return out;
}

PyGetSetDef tree_getset[] = {
    {"tree", get_tree, nullptr, "The tree: a snapshot while scanning, else the latest.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef changed_getset[] = {
    {"tree", get_tree, nullptr, "The new latest tree.", nullptr},
    {"changes", get_changes, nullptr,
     "Per folder whose total moved, its path and the change in bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef missed_getset[] = {
    {"reason", get_reason, nullptr, "Why changes may have been missed.", nullptr},
    {"path", get_path, nullptr, "The folder below which they may have been.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// With no __new__ and DISALLOW_INSTANTIATION, `Event()` raises TypeError; BASETYPE lets the
// variants subclass it and share its repr.
PyType_Slot event_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("What a live scan reports: one of `Event.Scanning` (a snapshot while\n"
                       "scanning), `Event.Ready` (the scan is done), `Event.Changed` (the disk\n"
                       "changed: the new tree and how much each folder grew or shrank) and\n"
                       "`Event.Missed` (changes may have been missed below a path). Each\n"
                       "works in `match`; `Event()` itself raises `TypeError`.")},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {0, nullptr}};

// The base uses the same instance size as the variants, so all of them share the EventObject
// layout.
PyType_Spec event_spec = {
    "tallmap.Event", int(sizeof(EventObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, event_slots};

// One variant: its PyType_Spec and what `register_events` makes of it.
struct Variant {
  const char* name;           // attribute of Event
  const char* doc;            // the constructor's signature block
  newfunc make;               // __new__
  PyGetSetDef* getset;        // its fields
  // At most three names; unused trailing entries are null, and make_variant counts up to the first
  // null.
  const char* match_args[3];  // field names, in constructor order
  PyTypeObject** type;        // where the made type is kept
};

// Each doc starts with "Name(args)\n--\n\n", the form from which CPython takes the constructor's
// signature.
Variant variants[] = {
    {"Scanning",
     "Scanning(tree)\n--\n\nA snapshot of the tree while the scan runs; its sizes are "
     "lower\nbounds. Raises `TypeError` when `tree` is not a `Tree`.",
     tree_event_new,
     tree_getset,
     {"tree"},
     &scanning_type},
    {"Ready",
     "Ready(tree)\n--\n\nThe tree of the finished scan; changes follow as `Changed`. "
     "Raises\n`TypeError` when `tree` is not a `Tree`.",
     tree_event_new,
     tree_getset,
     {"tree"},
     &ready_type},
    {"Changed",
     "Changed(tree, changes)\n--\n\nThe new tree after the disk changed, and `(path, bytes)` for "
     "each\nfolder whose size moved, sorted by path. Raises `TypeError` for a\n`tree` that is not "
     "a `Tree` or `changes` that are not (path, int)\npairs.",
     changed_new,
     changed_getset,
     {"tree", "changes"},
     &changed_type},
    {"Missed",
     "Missed(reason, path)\n--\n\nChanges below `path` may have been missed, for `reason`; "
     "`relist`\nor `rescan` the folders there. Raises `TypeError` for a `reason`\nthat is not a "
     "`Reason`.",
     missed_new,
     missed_getset,
     {"reason", "path"},
     &missed_type},
};

bool make_variant(Variant& v, PyObject* base) {
  std::string spec_name = std::string("tallmap.") + v.name;
  // The slots live on this frame; PyType_FromSpecWithBases reads them during the call.
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(v.doc)},
                         {Py_tp_new, reinterpret_cast<void*>(v.make)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
                         {Py_tp_getset, v.getset},
                         {0, nullptr}};
  PyType_Spec type_shape = {spec_name.c_str(), int(sizeof(EventObject)), 0, Py_TPFLAGS_DEFAULT,
                            slots};
  // A single class is accepted in place of a tuple of bases.
  PyObject* type = PyType_FromSpecWithBases(&type_shape, base);
  if (!type) return false;
  Py_ssize_t n = 0;
  while (n < 3 && v.match_args[n]) n++;
  PyObject* match = PyTuple_New(n);
  bool ok = match != nullptr;
  for (Py_ssize_t i = 0; ok && i < n; i++) {
    PyObject* s = PyUnicode_FromString(v.match_args[i]);
    ok = s != nullptr;
    // SET_ITEM takes over `s`; a tuple left partly filled after a failure has null slots, which
    // Py_XDECREF(match) handles.
    if (ok) PyTuple_SET_ITEM(match, i, s);
  }
  std::string qualname = std::string("Event.") + v.name;
  PyObject* qual = ok ? PyUnicode_FromString(qualname.c_str()) : nullptr;
  // The spec name gives the type the short name "Changed"; setting __qualname__ makes reprs show
  // "Event.Changed", and setting it on `base` makes `Event.Changed` reachable.
  ok = qual && PyObject_SetAttrString(type, "__match_args__", match) == 0 &&
       PyObject_SetAttrString(type, "__qualname__", qual) == 0 &&
       PyObject_SetAttrString(base, v.name, type) == 0;
  Py_XDECREF(qual);
  Py_XDECREF(match);
  if (!ok) {
    // Variants made before this one stay attributes of `base` and are freed with it when the
    // caller drops `base`.
    Py_DECREF(type);
    return false;
  }
  *v.type = reinterpret_cast<PyTypeObject*>(type);  // the module keeps it alive through Event
  return true;
}

// A new variant instance holding `tree` made at `at_ns` (and nothing else
// yet).
PyObject* with_tree(PyTypeObject* type, std::shared_ptr<const Tree> tree, int64_t at_ns) {
  // The Python-facing __new__ functions share alloc_event with this, so instances from Python and
  // from a live scan have the same layout.
  PyObject* self = alloc_event(type);
  if (!self) return nullptr;
  data_of(self).tree = std::move(tree);
  data_of(self).scanned_ns = at_ns;
  return self;
}

}  // namespace

bool register_events(PyObject* module) {
  // The base comes first because every variant subclasses it and hangs off it as an attribute; the
  // module's single reference to `base` keeps all five types alive.
  PyObject* base = PyType_FromSpec(&event_spec);
  if (!base) return false;
  for (Variant& v : variants) {
    if (!make_variant(v, base)) {
      Py_DECREF(base);
      return false;
    }
  }
  event_type = reinterpret_cast<PyTypeObject*>(base);
  // PyModule_AddObject takes over the reference only on success, so the failure path drops `base`
  // itself.
  if (PyModule_AddObject(module, "Event", base) < 0) {
    Py_DECREF(base);
    return false;
  }
  return true;
}

// The event is taken by value so that its tree and changes are moved into the instance; Missed
// does not use `at_ns`.
PyObject* event_object(Event event, int64_t at_ns) {
  if (auto* e = std::get_if<Scanning>(&event))
    return with_tree(scanning_type, std::move(e->tree), at_ns);
  if (auto* e = std::get_if<Ready>(&event)) return with_tree(ready_type, std::move(e->tree), at_ns);
  if (auto* e = std::get_if<Changed>(&event)) {
    PyObject* self = with_tree(changed_type, std::move(e->tree), at_ns);
    if (self) data_of(self).changes = std::move(e->changes);
    return self;
  }
  // The remaining alternative of the variant.
  auto& m = std::get<Missed>(event);
  PyObject* reason;
  try {
    // release() hands nanobind's reference to the raw pointer, which is dropped if the instance
    // cannot be made and otherwise owned by EventData.
    reason = make_reason(m.reason).release().ptr();
  } catch (nb::python_error& err) {
    err.restore();
    return nullptr;
  }
  PyObject* self = alloc_event(missed_type);
  if (!self) {
    Py_DECREF(reason);
    return nullptr;
  }
  data_of(self).reason = reason;
  data_of(self).path = std::move(m.path);
  return self;
}

}  // namespace tallmap::py
