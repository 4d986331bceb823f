#include "convert.h"

#include <pybind11/pybind11.h>

#include <string>

namespace siteshelper_py {
namespace {

namespace py = pybind11;
using siteshelper::utils::Dict;
using siteshelper::utils::List;
using siteshelper::utils::Set;
using siteshelper::utils::Type;
using siteshelper::utils::Value;

constexpr std::size_t kMinMemoSlots = 64;

[[noreturn]] void throw_python_error() { throw py::error_already_set(); }

PyObject* checked(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return object;
}

bool is_container(const Value& v) noexcept {
  switch (v.type()) {
    case Type::kByteArray:
    case Type::kList:
    case Type::kTuple:
    case Type::kSet:
    case Type::kFrozenSet:
    case Type::kDict:
      return true;
    default:
      return false;
  }
}

// The identity of a container: the address of the object behind the Value.
const void* address_of(const Value& v) {
  switch (v.type()) {
    case Type::kByteArray:
      return &v.as_bytearray();
    case Type::kList:
    case Type::kTuple:
      return v.list_ptr();
    case Type::kSet:
    case Type::kFrozenSet:
      return v.set_ptr();
    default:
      return v.dict_ptr();
  }
}

// How many children a container frame walks: items, or a key and a value per entry.
std::size_t child_count(const Value& v) {
  switch (v.type()) {
    case Type::kList:
    case Type::kTuple:
      return v.list_ptr()->size();
    case Type::kSet:
    case Type::kFrozenSet:
      return v.set_ptr()->size();
    case Type::kDict:
      return 2 * v.dict_ptr()->size();
    default:
      return 0;
  }
}

const Value& child_at(const Value& v, std::size_t i) {
  switch (v.type()) {
    case Type::kList:
    case Type::kTuple:
      return static_cast<const List&>(*v.list_ptr())[i];  // the mutable [] refuses tuples
    case Type::kSet:
    case Type::kFrozenSet:
      return v.set_ptr()->items()[i];
    default: {
      const Dict::Entry& e = v.dict_ptr()->entries()[i / 2];
      return i % 2 == 0 ? e.key : e.value;
    }
  }
}

PyObject* import_attribute(const char* module, const char* name) {
  PyObject* mod = checked(PyImport_ImportModule(module));
  PyObject* attribute = PyObject_GetAttrString(mod, name);
  Py_DECREF(mod);
  return checked(attribute);
}

}  // namespace

Mappings parse_mappings(std::string_view word) {
  if (word == "dict") return Mappings::kPlain;
  if (word == "preserve") return Mappings::kPreserve;
  throw py::value_error("mappings must be \"dict\" or \"preserve\", not \"" + std::string(word) +
                        "\"");
}

namespace {

// What the oldest generation's threshold is raised to: no call makes as many collections.
constexpr long kDeferredThreshold = 1L << 30;

}  // namespace

void DeferredFullCollections::build() {
  if (set_threshold_ != nullptr) return;
  PyObject* gc = checked(PyImport_ImportModule("gc"));
  const py::object module = py::reinterpret_steal<py::object>(gc);
  const py::object get =
      py::reinterpret_steal<py::object>(checked(PyObject_GetAttrString(gc, "get_threshold")));
  const py::object set =
      py::reinterpret_steal<py::object>(checked(PyObject_GetAttrString(gc, "set_threshold")));
  py::object saved = py::reinterpret_steal<py::object>(checked(PyObject_CallNoArgs(get.ptr())));
  if (!PyTuple_Check(saved.ptr()) || PyTuple_GET_SIZE(saved.ptr()) != 3) return;
  py::object deferred = py::reinterpret_steal<py::object>(
      checked(Py_BuildValue("(OOl)", PyTuple_GET_ITEM(saved.ptr(), 0),
                            PyTuple_GET_ITEM(saved.ptr(), 1), kDeferredThreshold)));
  Py_DECREF(checked(PyObject_CallObject(set.ptr(), deferred.ptr())));
  set_threshold_ = set.inc_ref().ptr();
  saved_ = saved.release().ptr();
  deferred_ = deferred.release().ptr();
}

DeferredFullCollections::~DeferredFullCollections() {
  if (set_threshold_ == nullptr) return;
  // Whatever error is on its way out stays as it is.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* gc = PyImport_ImportModule("gc");
  PyObject* now = gc == nullptr ? nullptr : PyObject_CallMethod(gc, "get_threshold", nullptr);
  // The host's own thresholds, set meanwhile on another thread, are left as it set them.
  if (now != nullptr && PyObject_RichCompareBool(now, deferred_, Py_EQ) == 1) {
    Py_XDECREF(PyObject_CallObject(set_threshold_, saved_));
  }
  Py_XDECREF(now);
  Py_XDECREF(gc);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  Py_DECREF(set_threshold_);
  Py_DECREF(saved_);
  Py_DECREF(deferred_);
}

ObjectMemo::~ObjectMemo() {
  for (const Slot& s : slots_) Py_XDECREF(s.object);
}

std::size_t ObjectMemo::hash(const void* address) noexcept {
  // Fibonacci hashing: the high bits of the product mix every bit of the address, so nodes
  // laid out at a regular stride (an arena) still spread over the whole table.
  return static_cast<std::size_t>(
      (reinterpret_cast<std::uintptr_t>(address) * UINT64_C(0x9E3779B97F4A7C15)) >> 32);
}

PyObject* ObjectMemo::find(const void* address) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(address) & mask;; i = (i + 1) & mask) {
    if (slots_[i].address == address) return slots_[i].object;
    if (slots_[i].address == nullptr) return nullptr;
  }
}

void ObjectMemo::insert(const void* address, PyObject* object) {
  // Keep the table at most half full, so probe runs stay short.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash(address) & mask;
  while (slots_[i].address != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{address, object};
  ++used_;
}

void ObjectMemo::grow() {
  std::vector<Slot> old(slots_.empty() ? kMinMemoSlots : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.address == nullptr) continue;
    std::size_t i = hash(s.address) & mask;
    while (slots_[i].address != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

PyObject* int_to_python(const Value& v) {
  if (!v.is_big_int()) return checked(PyLong_FromLongLong(v.as_int()));
  const std::string bytes = v.as_big_int().to_le_bytes();
  return checked(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), /*little_endian=*/1, /*is_signed=*/1));
}

Converter::Converter(Mappings mappings) : mappings_(mappings) {
  if (mappings_ != Mappings::kPreserve) return;
  ordered_dict_ = import_attribute("collections", "OrderedDict");
  // ruamel.yaml is optional: without it its types are read as plain dict and list.
  PyObject* comments = PyImport_ImportModule("ruamel.yaml.comments");
  if (comments == nullptr) {
    PyErr_Clear();
    return;
  }
  commented_map_ = PyObject_GetAttrString(comments, "CommentedMap");
  commented_seq_ = PyObject_GetAttrString(comments, "CommentedSeq");
  Py_DECREF(comments);
  if (commented_map_ == nullptr || commented_seq_ == nullptr) throw_python_error();
}

Converter::~Converter() {
  Py_XDECREF(ordered_dict_);
  Py_XDECREF(commented_map_);
  Py_XDECREF(commented_seq_);
}

PyObject* scalar_to_python(const Value& v) {
  switch (v.type()) {
    case Type::kNone:
      Py_RETURN_NONE;
    case Type::kBool:
      return PyBool_FromLong(v.as_bool() ? 1 : 0);
    case Type::kInt:
      return int_to_python(v);
    case Type::kFloat:
      return checked(PyFloat_FromDouble(v.as_float()));
    case Type::kStr: {
      // The reader refuses lone surrogates, so strict decoding cannot fail on its text.
      const std::string& text = v.as_str();
      return checked(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    }
    case Type::kBytes: {
      const std::string& data = v.as_bytes();
      return checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    }
    default:
      throw py::type_error("not a scalar value: " + v.type_name());
  }
}

PyObject* Converter::text(const std::string& text) {
  // The reader shares short texts (dict keys above all) by content, so one Python str can
  // serve every place that holds the node; long texts are rarely repeated.
  if (text.size() > kMaxSharedText) {
    return checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  }
  if (PyObject* known = texts_.find(&text)) return Py_NewRef(known);
  PyObject* made =
      checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  texts_.insert(&text, Py_NewRef(made));
  return made;
}

PyObject* Converter::make_shell(const Value& v) {
  const std::string& name = v.class_name();
  switch (v.type()) {
    case Type::kByteArray: {
      const std::string& data = v.as_bytearray();
      return checked(
          PyByteArray_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    }
    case Type::kList:
      if (commented_seq_ != nullptr && name == "ruamel.yaml.comments.CommentedSeq") {
        return checked(PyObject_CallNoArgs(commented_seq_));
      }
      // Items are set as they are converted; until then the slots are empty.
      return checked(PyList_New(static_cast<Py_ssize_t>(v.list_ptr()->size())));
    case Type::kTuple:
      return checked(PyTuple_New(static_cast<Py_ssize_t>(v.list_ptr()->size())));
    case Type::kSet:
      return checked(PySet_New(nullptr));
    case Type::kFrozenSet:
      return checked(PyFrozenSet_New(nullptr));
    default:
      if (mappings_ == Mappings::kPreserve && !name.empty()) {
        if (name == "collections.OrderedDict") return checked(PyObject_CallNoArgs(ordered_dict_));
        if (commented_map_ != nullptr && name == "ruamel.yaml.comments.CommentedMap") {
          return checked(PyObject_CallNoArgs(commented_map_));
        }
      }
      return checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(v.dict_ptr()->size())));
  }
}

void Converter::place(Frame& frame, PyObject* child) {
  // Takes the reference to `child`, also when it fails.
  const py::object owned = py::reinterpret_steal<py::object>(child);
  PyObject* object = frame.object;
  const std::size_t index = frame.next - 1;
  switch (frame.value->type()) {
    case Type::kList:
      if (PyList_CheckExact(object)) {
        PyList_SET_ITEM(object, static_cast<Py_ssize_t>(index), Py_NewRef(child));
      } else if (PyList_Append(object, child) != 0) {
        throw_python_error();
      }
      return;
    case Type::kTuple:
      PyTuple_SET_ITEM(object, static_cast<Py_ssize_t>(index), Py_NewRef(child));
      return;
    case Type::kSet:
    case Type::kFrozenSet:
      if (PySet_Add(object, child) != 0) throw_python_error();
      return;
    default: {
      if (index % 2 == 0) {
        frame.key = Py_NewRef(child);
        return;
      }
      const py::object key = py::reinterpret_steal<py::object>(frame.key);
      frame.key = nullptr;
      const int rc = PyDict_CheckExact(object) ? PyDict_SetItem(object, key.ptr(), child)
                                               : PyObject_SetItem(object, key.ptr(), child);
      if (rc != 0) throw_python_error();
      return;
    }
  }
}

bool Converter::step(std::vector<Frame>& work) {
  Frame& top = work.back();
  if (top.pending != nullptr) {  // the child pushed last is complete now
    PyObject* done = top.pending;
    top.pending = nullptr;
    place(top, Py_NewRef(done));
  }
  const std::size_t count = child_count(*top.value);
  while (top.next < count) {
    const Value& c = child_at(*top.value, top.next++);
    if (c.is_str()) {
      place(top, text(c.as_str()));
    } else if (!is_container(c)) {
      place(top, scalar_to_python(c));
    } else if (PyObject* known = memo_.find(address_of(c))) {
      place(top, Py_NewRef(known));
    } else {
      PyObject* shell = make_shell(c);
      memo_.insert(address_of(c), shell);
      if (c.type() == Type::kByteArray) {  // complete as made
        place(top, Py_NewRef(shell));
        continue;
      }
      top.pending = shell;
      work.push_back(Frame{&c, shell, 0, nullptr, nullptr});  // `top` may move now
      return true;
    }
  }
  return false;
}

PyObject* Converter::convert(const Value& v) {
  if (v.is_str()) return text(v.as_str());
  if (!is_container(v)) return scalar_to_python(v);
  const void* address = address_of(v);
  if (PyObject* known = memo_.find(address)) return Py_NewRef(known);
  PyObject* root = make_shell(v);
  memo_.insert(address, root);
  if (v.type() == Type::kByteArray) return Py_NewRef(root);
  // Depth-first, one child at a time: a container is placed into its parent only once it is
  // complete, so a hashed key or set item is always whole. A child already in the memo is
  // either complete or an ancestor on this path (a cycle), which only a list, a tuple or a
  // dict value can hold, since a value that contains itself is unhashable.
  std::vector<Frame> work{Frame{&v, root, 0, nullptr, nullptr}};
  try {
    while (!work.empty()) {
      if (!step(work)) work.pop_back();
    }
  } catch (...) {
    for (const Frame& f : work) Py_XDECREF(f.key);
    throw;
  }
  return Py_NewRef(root);
}

PyObject* to_python(const Value& v, Mappings mappings) {
  Converter converter(mappings);
  return converter.convert(v);
}

}  // namespace siteshelper_py
