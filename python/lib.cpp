// The extension module: module functions and the Tree class.
//
// Functions and methods are plain CPython method definitions so that their
// docstrings carry the signature block from which Python derives
// `__text_signature__`; nanobind holds the classes and their instances.
// Two idioms remain on purpose: `Event` and its variants, `Live` and `Next`
// are CPython heap types made from a PyType_Spec because they live in the
// C API's slots (a live iterator that ends without an exception, the await
// and async-iteration slots, the collector's traversal of the asyncio
// objects a Live holds, variants that subclass a base with their own
// `__new__`), which nanobind classes would only reach through the same
// slots, at greater length.

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/cli.h"

#include "core/probe/files.h"
#include "core/probe/markers.h"
#include "core/saved/cache.h"
#include "core/scan/scan.h"
#include "core/sys/mounts.h"
#include "core/tree/queries.h"
#include "python/capsule.h"
#include "python/live.h"
#include "python/log_bridge.h"
#include "python/module.h"
#include "python/pyutil.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace tallmap;
using namespace tallmap::py;

namespace tallmap::py {

// Nanoseconds since the Unix epoch from the system clock, the unit every scan time here uses.
int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PyObject* wrap_tree(std::shared_ptr<const Tree> tree, int64_t scanned_ns) {
  // nb::cast makes a new Python Tree holding a PyTree with a copy of the shared pointer; release()
  // passes its reference to the caller.
  nb::object obj = nb::cast(PyTree{std::move(tree), scanned_ns});
  return obj.release().ptr();
}

int64_t scanned_ns_of(PyObject* self) {
  // inst_ready is false for an instance whose C++ PyTree was never constructed; its time reads as
  // 0.
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<PyTree>(self)->scanned_ns;
}

// An unconstructed instance and a PyTree with a null tree both raise the same TypeError; the
// pointer returned points into the instance and is valid only while `self` lives.
static const std::shared_ptr<const Tree>* held_tree(PyObject* self) {
  if (nb::inst_ready(self)) {
    const std::shared_ptr<const Tree>& tree = nb::inst_ptr<PyTree>(self)->tree;
    if (tree) return &tree;
  }
  PyErr_SetString(PyExc_TypeError, "this Tree holds no scan; trees come from scan() and load()");
  return nullptr;
}

const Tree* tree_of(PyObject* self) {
  const std::shared_ptr<const Tree>* held = held_tree(self);
  return held ? held->get() : nullptr;
}

std::shared_ptr<const Tree> tree_ptr_of(PyObject* self) {
  const std::shared_ptr<const Tree>* held = held_tree(self);
  // Copies the shared pointer, so the caller keeps the tree alive on its own, which the methods
  // that release the GIL rely on.
  return held ? *held : nullptr;
}

std::optional<FolderId> folder_arg(const Tree& tree, PyObject* obj) {
  // id_arg refuses negatives, values of 2**32 or more and non-integers; check_ref then checks the
  // id against this tree, so id 7 in a tree of 5 folders raises IndexError "no folder 7".
  std::optional<uint32_t> id = id_arg(obj, "id");
  if (!id) return std::nullopt;
  if (!check_ref(tree, FolderRef{.id = *id}).ok()) {
    PyErr_Format(PyExc_IndexError, "no folder %u", unsigned(*id));
    return std::nullopt;
  }
  return id;
}

}  // namespace tallmap::py

namespace {

// ---- module functions --------------------------------------------------

// How often a waiting scan looks for signals such as Ctrl-C.
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(100);

// What the scanning thread hands back to the waiting one.
struct ScanHandoff {
  std::mutex mu;                                        // guards the rest
  std::condition_variable cv;                           // signals done
  bool done = false;                                    // result is set
  std::optional<Result<std::shared_ptr<Tree>>> result;  // the scan's outcome
};

// Scans on a thread of its own while this one, the thread Python runs
// signal handlers on, wakes every SIGNAL_POLL to run them. A handler that
// raises (Ctrl-C's KeyboardInterrupt) stops the walk through the stop
// check, which reads only an atomic flag and never touches Python; the
// exception stays set and nothing is returned. Called with the GIL held.
std::optional<Result<std::shared_ptr<Tree>>> scan_interruptibly(const std::string& path,
                                                                ScanOptions options) {
  // The flag is shared because the stop function is copied into `options`, and from there into the
  // worker's lambda.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  options.stop = std::make_shared<const std::function<bool()>>(
      [stop] { return stop->load(std::memory_order_relaxed); });
  // Shared by the worker and this thread, so neither outlives the state the other writes.
  auto handoff = std::make_shared<ScanHandoff>();
  std::thread worker;
  try {
    // The lambda copies `path` and `options`, so the worker reads nothing from this frame.
    worker = std::thread([handoff, path, options] {
      Result<std::shared_ptr<Tree>> result = scan_once(path, options);
      std::lock_guard lock(handoff->mu);
      handoff->result.emplace(std::move(result));
      handoff->done = true;
      handoff->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to spare: scan here, deaf to signals until the end.
    nb::gil_scoped_release unlocked;
    // Without a worker the scan runs here with the GIL released; a Ctrl-C is only seen by Python
    // after it returns.
    return scan_once(path, options);
  }
  bool interrupted = false;
  for (;;) {
    bool done = false;
    {
      // The GIL is released only while waiting, and retaken before PyErr_CheckSignals, which needs
      // it; the predicate makes wait_for return true even when the worker signalled before this
      // wait began.
      nb::gil_scoped_release unlocked;
      std::unique_lock lock(handoff->mu);
      done = handoff->cv.wait_for(lock, SIGNAL_POLL, [&] { return handoff->done; });
    }
    if (done) break;
    // Checked once: after a handler raises, its exception stays set and the loop only waits for
    // the worker to notice the flag and return.
    if (!interrupted && PyErr_CheckSignals() < 0) {
      interrupted = true;
      stop->store(true, std::memory_order_relaxed);
    }
  }
  {
    nb::gil_scoped_release unlocked;
    // Joined in every case, including after an interrupt, so the thread never outlives this call.
    worker.join();
  }
  // Whatever the stopped worker returned is discarded; null with the handler's exception set
  // reaches the caller.
  if (interrupted) return std::nullopt;
  return std::move(handoff->result);
}

PyObject* py_scan(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "threads", nullptr};
  PyObject* path_obj;
  PyObject* threads_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:scan", const_cast<char**>(kwlist), &path_obj,
                                   &threads_obj))
    return nullptr;
  std::optional<std::string> path = expanded_path_arg(path_obj);
  if (!path) return nullptr;
  ScanOptions options;
  if (threads_obj != Py_None) {
    if (!PyLong_Check(threads_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'threads': expected int or None, not %s",
                   Py_TYPE(threads_obj)->tp_name);
      return nullptr;
    }
    // The same range check as folder ids: a negative value or one of 2**32 or more raises
    // OverflowError.
    std::optional<uint32_t> n = id_arg(threads_obj, "threads");
    if (!n) return nullptr;
    options.threads = n;  // the scan's plan reads 0 as automatic
  }
  std::optional<Result<std::shared_ptr<Tree>>> result = scan_interruptibly(*path, options);
  if (!result) return nullptr;
  if (!result->ok()) {
    const Error& e = result->error();
    // OS errors become the OSError subclass for their errno with the path as filename; other
    // failures become a plain OSError with the error's text.
    if (e.is_os()) return raise_os_error(e.code, *path);
    PyErr_SetString(PyExc_OSError, e.text.c_str());
    return nullptr;
  }
  // Stamped when the scan has returned, so the tree's time is the end of the scan.
  return wrap_tree(std::move(result->value()), wall_clock_ns());
}

PyObject* py_load(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:load", const_cast<char**>(kwlist), &path_obj))
    return nullptr;
  std::optional<std::string> path = expanded_path_arg(path_obj);
  if (!path) return nullptr;
  std::optional<Result<std::shared_ptr<Tree>>> loaded;
  int64_t saved_ns = 0;  // the file's age is the scan's: it was written when the scan ended
  {
    nb::gil_scoped_release unlocked;
    loaded.emplace(read_scan_file(*path));
    // stat runs only after a successful read; a failing stat leaves the time 0. Seconds and
    // nanoseconds combine as, e.g., 2 s and 5 ns giving 2000000005.
    struct stat st{};
    if (loaded->ok() && ::stat(path->c_str(), &st) == 0)
      saved_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  if (!loaded->ok()) {
    const Error& e = loaded->error();
    // Running out of memory while reading becomes MemoryError rather than an OSError.
    if (e.is_os() && e.code == ENOMEM) return PyErr_NoMemory();
    // Invalid data becomes ValueError prefixed with the path decoded as text; every other kind
    // goes to raise_error_by_kind.
    if (!e.is_invalid_data()) return raise_error_by_kind(e, *path);
    PyObject* text = text_from_bytes(*path);
    if (!text) return nullptr;
    PyErr_Format(PyExc_ValueError, "%U: %s", text, e.text.c_str());
    Py_DECREF(text);
    return nullptr;
  }
  return wrap_tree(std::move(loaded->value()), saved_ns);
}

PyObject* py_mounts(PyObject*, PyObject*) {
  std::optional<Result<std::vector<Mount>>> listed;
  {
    nb::gil_scoped_release unlocked;
    // The mount list is read without the GIL.
    listed.emplace(list_mounts());
  }
  if (!listed->ok()) return raise_error_by_kind(listed->error());
  try {
    nb::list out;
    // make_mount may throw python_error, which restore() turns back into a set error; on a throw,
    // `out`'s destructor drops the partial list.
    for (const Mount& mount : listed->value()) out.append(make_mount(mount));
    return out.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

// ---- Tree methods ------------------------------------------------------

#define TREE_AND_ID(self, arg)                         \
  const Tree* tree_ = tree_of(self);                   \
  if (!tree_) return nullptr;                          \
  const Tree& tree = *tree_;                           \
  std::optional<FolderId> id_ = folder_arg(tree, arg); \
  if (!id_) return nullptr;                            \
  FolderId id = *id_

PyObject* tree_name(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  // The name comes back as str, while `path` below gives a path object through path_from_bytes.
  return text_from_bytes(name(tree, id));
}

PyObject* tree_path(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  return path_from_bytes(path(tree, id));
}

PyObject* tree_size(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  // Sizes are unsigned 64-bit, so they go through the unsigned conversion.
  return PyLong_FromUnsignedLongLong(size(tree, id));
}

PyObject* tree_own(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  return PyLong_FromUnsignedLongLong(own(tree, id));
}

PyObject* tree_error(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  std::optional<std::string> e = error(tree, id);
  // None means the folder was listed in full; an error text becomes a str of its exact length.
  if (!e) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(e->data(), Py_ssize_t(e->size()));
}

PyObject* tree_partial(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  return PyBool_FromLong(partial(tree, id));
}

PyObject* tree_other_device(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  return PyBool_FromLong(other_device(tree, id));
}

PyObject* tree_children(PyObject* self, PyObject* arg) {
  TREE_AND_ID(self, arg);
  std::span<const FolderId> kids = children(tree, id);
  // Preallocated, so an early failure drops a list whose unfilled slots are still null.
  PyObject* list = PyList_New(Py_ssize_t(kids.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < kids.size(); i++) {
    PyObject* n = PyLong_FromUnsignedLong(kids[i]);
    if (!n) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), n);
  }
  return list;
}

PyObject* tree_find(PyObject* self, PyObject* arg) {
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  std::optional<std::string> p = path_arg(arg);
  if (!p) return nullptr;
  // An unknown path is None, not an exception.
  std::optional<FolderId> id = find(*tree, *p);
  if (!id) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*id);
}

PyObject* tree_files(PyObject* self, PyObject* arg) {
  // The shared pointer keeps the tree alive while the GIL is released below, even if the last
  // Python reference goes away meanwhile.
  std::shared_ptr<const Tree> keep = tree_ptr_of(self);
  if (!keep) return nullptr;
  const Tree& tree = *keep;
  std::optional<FolderId> id = folder_arg(tree, arg);
  if (!id) return nullptr;
  std::optional<Result<std::vector<SizedName>>> listed;
  {
    nb::gil_scoped_release unlocked;
    // The folder is listed from disk now.
    listed.emplace(files(tree, *id));
  }
  // The error names the folder's full path from the tree as filename.
  if (!listed->ok()) return raise_os_error(listed->error().code, path(tree, *id));
  const std::vector<SizedName>& entries = listed->value();
  PyObject* list = PyList_New(Py_ssize_t(entries.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); i++) {
    PyObject* item = Py_BuildValue("(NK)", text_from_bytes(entries[i].name),
                                   (unsigned long long)entries[i].size);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

PyObject* tree_largest_files(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"n", nullptr};
  PyObject* n_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:largest_files", const_cast<char**>(kwlist),
                                   &n_obj))
    return nullptr;
  // Used when `n` is not given.
  size_t n = 100;
  if (n_obj) {
    if (!PyLong_Check(n_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'n': expected int, not %s", Py_TYPE(n_obj)->tp_name);
      return nullptr;
    }
    int overflow = 0;
    // The overflow flag lets a huge positive `n` clamp to SIZE_MAX instead of failing: n = 2**70
    // returns every kept file, while -1 or -2**70 raise OverflowError.
    long long v = PyLong_AsLongLongAndOverflow(n_obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
      PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
      return nullptr;
    }
    n = overflow > 0 ? SIZE_MAX : size_t(v);
  }
  // The tree is checked after the argument, so an argument error is reported first.
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  std::vector<SizedName> files = largest_files(*tree, n);
  PyObject* list = PyList_New(Py_ssize_t(files.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < files.size(); i++) {
    PyObject* item =
        Py_BuildValue("(NK)", path_from_bytes(files[i].name), (unsigned long long)files[i].size);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

PyObject* tree_save(PyObject* self, PyObject* arg) {
  std::shared_ptr<const Tree> keep = tree_ptr_of(self);
  if (!keep) return nullptr;
  std::optional<std::string> path = expanded_path_arg(arg);
  if (!path) return nullptr;
  Result<void> saved;
  {
    nb::gil_scoped_release unlocked;
    // The tree is written from the shared pointer without the GIL.
    saved = write_scan_file(*keep, *path);
  }
  // A failed Result<void> tests false; its error goes out with the path as filename.
  if (!saved) return raise_error_by_kind(saved.error(), *path);
  Py_RETURN_NONE;
}

PyObject* tree_label(PyObject* self, PyObject* arg) {
  std::shared_ptr<const Tree> keep = tree_ptr_of(self);
  if (!keep) return nullptr;
  std::optional<FolderId> id = folder_arg(*keep, arg);
  if (!id) return nullptr;
  std::optional<Label> found;
  {
    nb::gil_scoped_release unlocked;
    // The label may look at the disk, so it is computed without the GIL.
    found = label(*keep, *id);
  }
  if (!found) Py_RETURN_NONE;
  try {
    return make_label(*found).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* tree_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"requested_schema", nullptr};
  PyObject* requested = Py_None;  // accepted and ignored: the schema is fixed
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(kwlist), &requested))
    return nullptr;
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  try {
    // The capsule is built while the GIL is held; a bad_alloc from building the columns becomes
    // MemoryError.
    return tree_stream_capsule(*tree, scanned_ns_of(self)).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* tree_stopped(PyObject* self, PyObject*) {
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  return PyBool_FromLong(tree->stopped());
}

PyObject* tree_repr(PyObject* self) {
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  // Folder 0's path is the root as it was given.
  PyObject* p = text_from_bytes(path(*tree, 0));
  if (!p) return nullptr;
  // Gives, e.g., "<Tree /home 5368709120 bytes>".
  PyObject* r = PyUnicode_FromFormat("<Tree %U %llu bytes>", p, (unsigned long long)size(*tree, 0));
  Py_DECREF(p);
  return r;
}

PyObject* tree_len_method(PyObject* self, PyObject*) {
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  // Ids run from 0 to this count minus one.
  return PyLong_FromUnsignedLong(tree->folder_count());
}

// A Tree never changes, so a copy is the tree itself.
PyObject* tree_copy(PyObject* self, PyObject*) {
  if (!tree_of(self)) return nullptr;
  // The tree_of check makes a Tree with no scan raise TypeError here too; Py_NewRef returns `self`
  // with a new reference.
  return Py_NewRef(self);
}

PyObject* tree_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The memo is accepted by name or position and not used.
  if (!one_arg(args, kwargs, "O:__deepcopy__", "memo")) return nullptr;
  return tree_copy(self, nullptr);
}

// Pickled as the bytes of a saved scan, the root as it was typed and when
// the tree was made: what Tree._from_saved needs to make it again.
PyObject* tree_reduce(PyObject* self, PyObject*) {
  const Tree* tree = tree_of(self);
  if (!tree) return nullptr;
  const RootPath& root = tree->root();
  // An empty canonical root cannot be serialized, so pickling stops here with TypeError.
  if (root.canonical.empty()) {
    PyErr_SetString(PyExc_TypeError,
                    "cannot pickle a Tree whose root could not be resolved when it was scanned");
    return nullptr;
  }
  Result<std::vector<uint8_t>> image =
      serialize_scan(*tree, root.canonical, !tree->reclaimable().empty());
  if (!image) {
    PyErr_SetString(PyExc_ValueError, image.error().text.c_str());
    return nullptr;
  }
  PyObject* from_saved =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_saved");
  if (!from_saved) return nullptr;
  // Folder 0's name is the root as typed, pickled so the rebuilt tree shows the same root.
  std::string_view typed = name(*tree, 0);
  PyObject* image_bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image->data()),
                                                    Py_ssize_t(image->size()));
  PyObject* typed_bytes =
      image_bytes ? PyBytes_FromStringAndSize(typed.data(), Py_ssize_t(typed.size())) : nullptr;
  if (!typed_bytes) {
    Py_XDECREF(image_bytes);
    Py_DECREF(from_saved);
    return nullptr;
  }
  // "N" takes over the three references; pickle stores (Tree._from_saved, (image, root,
  // scanned_ns)) and calls it when loading.
  return Py_BuildValue("(N(NNL))", from_saved, image_bytes, typed_bytes,
                       (long long)scanned_ns_of(self));
}

PyObject* tree_from_saved(PyObject*, PyObject* args) {
  PyObject* image;
  PyObject* typed;
  long long scanned_ns;
  // "S" accepts only bytes objects, and "L" reads the time as a long long.
  if (!PyArg_ParseTuple(args, "SSL:_from_saved", &image, &typed, &scanned_ns)) return nullptr;
  const auto* start = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(image));
  // Copied, because the SavedScan keeps its buffer after the bytes object may be gone.
  std::vector<uint8_t> bytes(start, start + PyBytes_GET_SIZE(image));
  std::optional<SavedScan> scan = SavedScan::from_buffer(
      std::move(bytes), std::string(PyBytes_AS_STRING(typed), size_t(PyBytes_GET_SIZE(typed))));
  if (!scan) {
    PyErr_SetString(PyExc_ValueError, "not a scan saved by this version of tallmap");
    return nullptr;
  }
  // The pickled time is restored, so a tree sent to another process keeps its scan time.
  return wrap_tree(tree_from_scan(*scan), scanned_ns);
}

// The macro defines a function: there is no expression to parenthesize.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ONE_ARG(method, impl, keyword)                                    \
  PyObject* impl##_kw(PyObject* self, PyObject* args, PyObject* kwargs) { \
    PyObject* arg = one_arg(args, kwargs, "O:" method, keyword);          \
    return arg ? impl(self, arg) : nullptr;                               \
  }
// NOLINTEND(bugprone-macro-parentheses)
ONE_ARG("name", tree_name, "id")
ONE_ARG("path", tree_path, "id")
ONE_ARG("size", tree_size, "id")
ONE_ARG("own", tree_own, "id")
ONE_ARG("error", tree_error, "id")
ONE_ARG("partial", tree_partial, "id")
ONE_ARG("other_device", tree_other_device, "id")
ONE_ARG("children", tree_children, "id")
ONE_ARG("find", tree_find, "path")
ONE_ARG("files", tree_files, "id")
ONE_ARG("label", tree_label, "id")
ONE_ARG("save", tree_save, "path")
#undef ONE_ARG

PyObject* tree_repr_method(PyObject* self, PyObject*) { return tree_repr(self); }

// The entry with a null name ends add_functions' loop.
PyMethodDef module_functions[] = {
    {"scan", keywords_method<py_scan>(), METH_VARARGS | METH_KEYWORDS,
     "scan(path, threads=None)\n--\n\n"
     "Scans `path` with `threads` threads, or as many as help, with the GIL\n"
     "released.\n\n"
     "Returns a `Tree` of the folders below `path` (`~` expanded) on its\n"
     "device. Ctrl-C stops the walk and raises `KeyboardInterrupt`. Raises\n"
     "`FileNotFoundError` for a path that does not exist or is empty,\n"
     "`NotADirectoryError`, `PermissionError` or another `OSError` when the\n"
     "folder cannot be scanned at all (unreadable folders below it are\n"
     "marked, see `Tree.error`), `ValueError` for a path with a NUL byte,\n"
     "`TypeError` for a path or `threads` of the wrong type."},
    {"load", keywords_method<py_load>(), METH_VARARGS | METH_KEYWORDS,
     "load(path)\n--\n\n"
     "The scan `Tree.save` wrote to `path` (`~` expanded). `ValueError` if\n"
     "the file is not one, or is of another version of tallmap.\n\n"
     "Returns the `Tree`. Raises `FileNotFoundError`, `PermissionError`,\n"
     "`IsADirectoryError` or another `OSError` when the file cannot be read,\n"
     "and `ValueError` for a path with a NUL byte."},
    {"mounts", py_mounts, METH_NOARGS,
     "mounts()\n--\n\n"
     "Every mounted filesystem, with its sizes.\n\n"
     "Returns a list of `Mount`, in the order the system lists them. Raises\n"
     "`OSError` when the list of mounts cannot be read."},
    {nullptr, nullptr, 0, nullptr}};

// The id a method takes, said once for every docstring.
#define ID_RAISES                                                         \
  "Raises `IndexError` when `id` is not a folder of this tree (ids are\n" \
  "valid only for the tree they came from), `OverflowError` when it is\n" \
  "below 0 or 2**32 or more, `TypeError` when it is not an integer."

// Attached to the nanobind Tree class by add_methods after the class exists; METH_CLASS entries
// become class methods.
PyMethodDef tree_methods[] = {
    {"name", keywords_method<tree_name_kw>(), METH_VARARGS | METH_KEYWORDS,
     "name($self, id)\n--\n\n"
     "Returns the name of folder `id` as a `str`: its last path component,\n"
     "or the root path as it was given for folder 0. Bytes that are not\n"
     "UTF-8 come back as surrogate escapes, as `os.fsdecode` gives them.\n" ID_RAISES},
    {"path", keywords_method<tree_path_kw>(), METH_VARARGS | METH_KEYWORDS,
     "path($self, id)\n--\n\n"
     "Returns the full path of folder `id` as a `pathlib.Path`, starting\n"
     "with the root path as it was given.\n" ID_RAISES},
    {"size", keywords_method<tree_size_kw>(), METH_VARARGS | METH_KEYWORDS,
     "size($self, id)\n--\n\n"
     "Returns the bytes allocated on disk to folder `id` and everything\n"
     "below it, as an `int`; a file with several hard links counts once.\n" ID_RAISES},
    {"own", keywords_method<tree_own_kw>(), METH_VARARGS | METH_KEYWORDS,
     "own($self, id)\n--\n\n"
     "Returns the bytes allocated to folder `id` itself and the files\n"
     "directly in it, not its subfolders, as an `int`.\n" ID_RAISES},
    {"error", keywords_method<tree_error_kw>(), METH_VARARGS | METH_KEYWORDS,
     "error($self, id)\n--\n\n"
     "Returns why folder `id` could not be listed (\"EACCES\", \"EPERM\" or\n"
     "\"errno N\"), or `None` when it was listed in full.\n" ID_RAISES},
    {"partial", keywords_method<tree_partial_kw>(), METH_VARARGS | METH_KEYWORDS,
     "partial($self, id)\n--\n\n"
     "Returns `True` when something below folder `id` could not be listed,\n"
     "so its size is a lower bound.\n" ID_RAISES},
    {"other_device", keywords_method<tree_other_device_kw>(), METH_VARARGS | METH_KEYWORDS,
     "other_device($self, id)\n--\n\n"
     "Returns `True` when folder `id` is on another device than the root\n"
     "(a mount point), so it was not entered and counts only itself.\n" ID_RAISES},
    {"children", keywords_method<tree_children_kw>(), METH_VARARGS | METH_KEYWORDS,
     "children($self, id)\n--\n\n"
     "Returns the ids of the subfolders of folder `id`, largest first, as\n"
     "a list of `int`.\n" ID_RAISES},
    {"find", keywords_method<tree_find_kw>(), METH_VARARGS | METH_KEYWORDS,
     "find($self, path)\n--\n\n"
     "Returns the id of the folder at `path`, or `None` when the tree has\n"
     "no such folder. An absolute `path` must start with the root path; any\n"
     "other is taken from the root, and \"\" or \".\" is the root itself;\n"
     "\"..\" is never followed. Names are compared byte for byte, so a name\n"
     "read back from the Arrow stream, where bytes that are not UTF-8 became\n"
     "U+FFFD, finds nothing: use `name` or `path` for such folders. Raises\n"
     "`ValueError` for a path with a NUL byte, `TypeError` for one that is\n"
     "not a str, bytes or path-like object."},
    {"files", keywords_method<tree_files_kw>(), METH_VARARGS | METH_KEYWORDS,
     "files($self, id)\n--\n\n"
     "Listed from disk now, as the tree keeps only folder totals.\n\n"
     "Returns `(name, bytes)` for every file (not folder) directly in folder\n"
     "`id`, in the order the directory lists them. Raises\n"
     "`FileNotFoundError`, `PermissionError` or another `OSError` when the\n"
     "folder cannot be read now.\n" ID_RAISES},
    {"largest_files", keywords_method<tree_largest_files>(), METH_VARARGS | METH_KEYWORDS,
     "largest_files($self, n=100)\n--\n\n"
     "Returns the `n` largest files the scan met (it keeps 1000) as\n"
     "`(path, bytes)` pairs, largest first, equal sizes by path. Raises\n"
     "`OverflowError` for a negative `n`, `TypeError` when it is not an int."},
    {"label", keywords_method<tree_label_kw>(), METH_VARARGS | METH_KEYWORDS,
     "label($self, id)\n--\n\n"
     "What folder `id` is, if a rule knows it, by its name and a look at\n"
     "the disk now.\n\n"
     "Returns a `Label`, or `None` when no rule knows the folder.\n" ID_RAISES},
    {"save", keywords_method<tree_save_kw>(), METH_VARARGS | METH_KEYWORDS,
     "save($self, path)\n--\n\n"
     "Saves the scan as the file `path` (`~` expanded), over any file\n"
     "there, for `tallmap.load`.\n\n"
     "Returns `None`. The file is written whole under a temporary name and\n"
     "then renamed. Raises `FileNotFoundError` for an empty path or a\n"
     "missing folder, `PermissionError` or another `OSError` when the file\n"
     "cannot be written, `ValueError` for a path with a NUL byte."},
    {"stopped", tree_stopped, METH_NOARGS,
     "stopped($self)\n--\n\n"
     "Returns `True` when the scan that made this tree was stopped before\n"
     "it finished (Ctrl-C, or a snapshot taken while scanning), so sizes\n"
     "are lower bounds."},
    {"__repr__", tree_repr_method, METH_NOARGS, nullptr},
    {"__len__", tree_len_method, METH_NOARGS,
     "__len__($self)\n--\n\n"
     "Returns the number of folders, so ids run from 0 to len(tree) - 1."},
    {"__copy__", tree_copy, METH_NOARGS,
     "__copy__($self)\n--\n\n"
     "Returns the tree itself: a Tree never changes."},
    {"__deepcopy__", keywords_method<tree_deepcopy>(), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo)\n--\n\n"
     "Returns the tree itself: a Tree never changes."},
    {"__reduce__", tree_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Returns how to pickle the tree: as the bytes of a saved scan, so that\n"
     "it can go to another process (multiprocessing, joblib). Raises\n`TypeError` for a\n"
     "tree whose root could not be resolved when it was scanned."},
    {"_from_saved", tree_from_saved, METH_VARARGS | METH_CLASS,
     "_from_saved($type, image, root, scanned_ns, /)\n--\n\n"
     "Returns the Tree that `__reduce__` pickled. Raises `ValueError` when\n"
     "`image` is not a scan saved by this version of tallmap."},
    {"__arrow_c_stream__", keywords_method<tree_arrow_c_stream>(), METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "Every folder as a row, for `pyarrow.table(tree)`, polars, duckdb.\n\n"
     "Returns a PyCapsule of an Arrow C stream with one batch: the columns\n"
     "id, parent (null for the root), name, size, own, denied, partial and\n"
     "other_device. Names that are not UTF-8 have U+FFFD in place of each\n"
     "bad sequence, unlike `Tree.name`. The schema's metadata holds\n"
     "tallmap.root, tallmap.stopped and tallmap.scanned (UTC), so a file\n"
     "written from it keeps where it came from. `requested_schema` is\n"
     "ignored."},
    {nullptr, nullptr, 0, nullptr}};

#undef ID_RAISES

}  // namespace

namespace tallmap::py {

bool add_functions(PyObject* module, PyMethodDef* defs) {
  // The module name becomes each function's __module__.
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return false;
  for (PyMethodDef* d = defs; d->ml_name; d++) {
    PyObject* f = PyCFunction_NewEx(d, nullptr, modname);
    // PyModule_AddObject takes over `f` only on success, hence Py_XDECREF on failure; functions
    // added before stay in the module.
    if (!f || PyModule_AddObject(module, d->ml_name, f) < 0) {
      Py_XDECREF(f);
      Py_DECREF(modname);
      return false;
    }
  }
  Py_DECREF(modname);
  return true;
}

bool add_methods(PyObject* type, PyMethodDef* defs) {
  for (PyMethodDef* d = defs; d->ml_name; d++) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
    // A class method descriptor passes the type as first argument, which `_from_saved` ignores but
    // receives.
    PyObject* m =
        (d->ml_flags & METH_CLASS) ? PyDescr_NewClassMethod(t, d) : PyDescr_NewMethod(t, d);
    if (!m || PyObject_SetAttrString(type, d->ml_name, m) < 0) {
      Py_XDECREF(m);
      return false;
    }
    // Setting the attribute adds its own reference, so the descriptor's is dropped.
    Py_DECREF(m);
  }
  return true;
}

}  // namespace tallmap::py

namespace {

constexpr const char* MODULE_DOC =
    "A read-only disk-usage analyser for Linux.\n\n"
    "`scan(path)` walks a folder with a pool of threads and returns a `Tree`\n"
    "of its folders (allocated bytes, one filesystem); `live(path)` keeps\n"
    "following it; `load` and `Tree.save` keep scans; `mounts()` lists the\n"
    "mounted filesystems. A `Tree` answers queries by folder id and hands\n"
    "its folders to columnar tools through `__arrow_c_stream__`.";

constexpr const char* TREE_DOC =
    "A scanned tree. Every method takes a folder id.\n\n"
    "Folder ids are ints from 0 (the root) to len(tree) - 1, valid only for\n"
    "the tree they came from. A Tree never changes: copies are the tree\n"
    "itself, and it pickles as the bytes of a saved scan. Trees come from\n"
    "`scan`, `load` and the events of `live`; calling `Tree()` raises\n"
    "`TypeError`.";

// The program's version. Asking the installed metadata instead would load
// importlib.metadata and what it needs (email, zipfile, csv...), several
// megabytes and milliseconds on every start of the command line.
nb::object module_version() { return nb::str(PROGRAM_VERSION.data(), PROGRAM_VERSION.size()); }

}  // namespace

// Registration failures throw nb::python_error, which carries the error the failing call set out
// of module initialisation.
NB_MODULE(tallmap, m) {
#ifndef TALLMAP_LEAK_WARNINGS
  // Objects still alive when the interpreter exits (a tree kept by a
  // daemon thread) are no leak of the program's; only the test build,
  // where a real leak must fail, reports them.
  nb::set_leak_warnings(false);
#endif
  m.doc() = MODULE_DOC;
  m.attr("__version__") = module_version();
  if (!add_functions(m.ptr(), module_functions)) throw nb::python_error();
  if (!register_cli(m.ptr())) throw nb::python_error();
  auto tree_cls = nb::class_<PyTree>(m, "Tree", TREE_DOC);
  // The methods can only be added once nanobind has made the class.
  if (!add_methods(tree_cls.ptr(), tree_methods)) throw nb::python_error();
  register_values(m);
  if (!register_live(m.ptr())) throw nb::python_error();
  install_log_bridge();
  nb::list all;
  // Only the names the module actually has go into __all__, so a registration that adds nothing
  // leaves its name out.
  for (const char* n : {"scan", "live", "load", "mounts", "_cli", "Tree", "Mount", "Label", "Tier",
                        "Event", "Reason", "Live"})
    if (nb::hasattr(m, n)) all.append(n);
  m.attr("__all__") = all;
}
