// The pickle writer: the opcodes CPython's pickler writes for the same data, so that
// CPython reads the result back as an equal object.
//
// The value is walked with an explicit task stack. Heap objects that more than one
// reference points at (found by a first walk) are memoized when first written and fetched
// from the memo after, so sharing survives the round trip, and so do cycles, as CPython
// writes them: a list or dict is memoized before its items, so a reference back to it is a
// memo fetch; a tuple is memoized only after its items, so one met again inside itself is
// written a second time there (ending at the list or dict that closes the cycle), and the
// outer one then drops its items and fetches the inner one from the memo.
#include <bit>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "app/utils/data_limits.h"
#include "app/utils/error.h"
#include "app/utils/pickle/opcodes_internal.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/string_utils.h"
#include "app/utils/value/node_internal.h"

namespace siteshelper::utils::pickle {
namespace {

using namespace internal;
using detail::Node;

// Frames are closed once they reach this size, as CPython does.
constexpr std::size_t kFrameTarget = 64 * 1024;
// Items per APPENDS/SETITEMS/ADDITEMS, as CPython batches them.
constexpr std::size_t kBatch = 1000;

class Writer {
 public:
  explicit Writer(int protocol) : protocol_(protocol) {}
  std::string run(const Value& root);

 private:
  struct Task {
    enum Kind { kValue, kOps, kMemoize, kLeave, kTupleEnd } kind;
    const Value* value = nullptr;
    std::string ops;
  };

  [[noreturn]] void fail(const std::string& reason) const {
    throw InvalidArgument("cannot write the value as a pickle stream: " + reason);
  }
  void op(std::uint8_t code) { frame_ += static_cast<char>(code); }
  void raw(std::string_view bytes) { frame_.append(bytes); }
  template <typename T>
  void little(T v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) frame_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void commit_frame(bool last);
  void push_op(std::uint8_t code) {
    tasks_.push_back({Task::kOps, nullptr, std::string(1, static_cast<char>(code))});
  }

  void write_int(std::int64_t v);
  void write_big(const BigInt& v);
  void write_float(double d);
  void write_text(std::string_view s);
  void write_bytes(std::string_view s);
  void write_name(std::string_view module, std::string_view name);
  void write_class(const std::string& class_name);
  void memoize(const Node* n);
  bool write_memo_get(const Node* n);

  void visit(const Value& v);
  void find_shared(const Value& root);
  bool memoized(const Node* n) const;
  void end_tuple(const Value& v);
  void schedule_items(const std::vector<Value>& items, std::uint8_t close, bool batched);
  void schedule_dict(const Dict& d);

  int protocol_;
  std::string body_;   // committed output (frames)
  std::string frame_;  // the frame being filled
  std::vector<Task> tasks_;
  std::unordered_map<const Node*, std::uint32_t> memo_;
  std::unordered_set<const Node*> shared_;  // reached through more than one reference
  bool cyclic_ = false;                     // the value contains itself
  std::size_t depth_ = 0;                   // containers being written
  std::uint32_t next_memo_ = 0;
};

void Writer::commit_frame(bool last) {
  if (frame_.empty() || (!last && frame_.size() < kFrameTarget)) return;
  if (protocol_ >= 4) {
    body_ += static_cast<char>(kFrame);
    std::uint64_t n = frame_.size();
    for (int i = 0; i < 8; ++i) body_ += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  body_ += frame_;
  frame_.clear();
}

void Writer::write_int(std::int64_t v) {
  if (v >= 0 && v < 0x100) {
    op(kBinInt1);
    little(v, 1);
  } else if (v >= 0 && v < 0x10000) {
    op(kBinInt2);
    little(v, 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    op(kBinInt);
    little(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
  } else {
    write_big(BigInt(v));
  }
}

void Writer::write_big(const BigInt& v) {
  std::string bytes = v.to_le_bytes();
  if (bytes.size() < 0x100) {
    op(kLong1);
    little(bytes.size(), 1);
  } else {
    if (bytes.size() > INT32_MAX) fail("an integer too large for a pickle stream");
    op(kLong4);
    little(bytes.size(), 4);
  }
  raw(bytes);
}

void Writer::write_float(double d) {
  op(kBinFloat);
  auto bits = std::bit_cast<std::uint64_t>(d);
  for (int shift = 56; shift >= 0; shift -= 8) frame_ += static_cast<char>((bits >> shift) & 0xff);
}

void Writer::write_text(std::string_view s) {
  if (!utils::is_valid_utf8(s)) fail("a str that is not valid UTF-8: " + Value(s).repr(80));
  if (protocol_ >= 4 && s.size() < 0x100) {
    op(kShortBinUnicode);
    little(s.size(), 1);
  } else if (s.size() <= UINT32_MAX) {
    op(kBinUnicode);
    little(s.size(), 4);
  } else if (protocol_ >= 4) {
    op(kBinUnicode8);
    little(s.size(), 8);
  } else {
    fail("a str over 4 GiB needs protocol 4");
  }
  raw(s);
}

// Latin-1 text of the bytes, how protocol 2 carries bytes through _codecs.encode.
std::string latin1_text(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

void Writer::write_bytes(std::string_view s) {
  if (protocol_ < 3) {
    if (s.empty()) {
      write_name("__builtin__", "bytes");
      op(kEmptyTuple);
    } else {
      write_name("_codecs", "encode");
      write_text(latin1_text(s));
      write_text("latin1");
      op(kTuple2);
    }
    op(kReduce);
    return;
  }
  if (s.size() < 0x100) {
    op(kShortBinBytes);
    little(s.size(), 1);
  } else if (s.size() <= UINT32_MAX) {
    op(kBinBytes);
    little(s.size(), 4);
  } else if (protocol_ >= 4) {
    op(kBinBytes8);
    little(s.size(), 8);
  } else {
    fail("bytes over 4 GiB need protocol 4");
  }
  raw(s);
}

void Writer::write_name(std::string_view module, std::string_view name) {
  if (protocol_ >= 4) {
    write_text(module);
    write_text(name);
    op(kStackGlobal);
    return;
  }
  op(kGlobal);
  raw(module);
  raw("\n");
  raw(name);
  raw("\n");
}

void Writer::write_class(const std::string& class_name) {
  std::size_t dot = class_name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == class_name.size() ||
      class_name.find('\n') != std::string::npos) {
    fail("the class name " + Value(class_name).repr(80) + " is not of the form module.name");
  }
  write_name(std::string_view(class_name).substr(0, dot),
             std::string_view(class_name).substr(dot + 1));
}

void Writer::memoize(const Node* n) {
  if (protocol_ >= 4) {
    op(kMemoize);
  } else if (next_memo_ < 0x100) {
    op(kBinPut);
    little(next_memo_, 1);
  } else {
    op(kLongBinPut);
    little(next_memo_, 4);
  }
  memo_.emplace(n, next_memo_++);
}

bool Writer::write_memo_get(const Node* n) {
  auto it = memo_.find(n);
  if (it == memo_.end()) return false;
  if (it->second < 0x100) {
    op(kBinGet);
    little(it->second, 1);
  } else {
    op(kLongBinGet);
    little(it->second, 4);
  }
  return true;
}

// Tasks run last-pushed first, so each helper pushes its parts in reverse.
void Writer::schedule_items(const std::vector<Value>& items, std::uint8_t close, bool batched) {
  std::size_t n = items.size();
  if (!batched) {
    for (std::size_t i = n; i-- > 0;) tasks_.push_back({Task::kValue, &items[i], {}});
    return;
  }
  // Batches of kBatch between MARK and `close`; a batch of one uses the single-item form.
  std::size_t batches = (n + kBatch - 1) / kBatch;
  for (std::size_t b = batches; b-- > 0;) {
    std::size_t first = b * kBatch, last = std::min(n, first + kBatch);
    bool single = last - first == 1 && close == kAppends;
    push_op(single ? std::uint8_t{kAppend} : close);
    for (std::size_t i = last; i-- > first;) tasks_.push_back({Task::kValue, &items[i], {}});
    if (!single) push_op(kMark);
  }
}

void Writer::schedule_dict(const Dict& d) {
  const auto& entries = d.entries();
  std::size_t n = entries.size();
  std::size_t batches = (n + kBatch - 1) / kBatch;
  for (std::size_t b = batches; b-- > 0;) {
    std::size_t first = b * kBatch, last = std::min(n, first + kBatch);
    bool single = last - first == 1;
    push_op(single ? kSetItem : kSetItems);
    for (std::size_t i = last; i-- > first;) {
      tasks_.push_back({Task::kValue, &entries[i].value, {}});
      tasks_.push_back({Task::kValue, &entries[i].key, {}});
    }
    if (!single) push_op(kMark);
  }
}

void Writer::visit(const Value& v) {
  switch (v.type()) {
    case Type::kNone:
      op(kNone);
      return;
    case Type::kBool:
      op(v.as_bool() ? kNewTrue : kNewFalse);
      return;
    case Type::kInt:
      if (v.is_big_int()) {
        write_big(v.as_big_int());
      } else {
        write_int(v.as_int());
      }
      return;
    case Type::kFloat:
      write_float(v.as_float());
      return;
    default:
      break;
  }
  Node* n = ValueAccess::node(v);
  if (write_memo_get(n)) return;
  // Only objects with other references can be met again; the rest need no memo entry.
  bool shared = memoized(n);
  switch (v.type()) {
    case Type::kStr:
      write_text(v.as_str());
      if (shared) memoize(n);
      return;
    case Type::kBytes:
      write_bytes(v.as_bytes());
      if (shared) memoize(n);
      return;
    case Type::kByteArray: {
      const std::string& b = v.as_bytes();
      if (protocol_ >= 5) {
        op(kByteArray8);
        little(b.size(), 8);
        raw(b);
      } else if (protocol_ >= 3) {
        write_name("builtins", "bytearray");
        write_bytes(b);
        op(kTuple1);
        op(kReduce);
      } else {
        write_name("__builtin__", "bytearray");
        write_text(latin1_text(b));
        write_text("latin-1");
        op(kTuple2);
        op(kReduce);
      }
      if (shared) memoize(n);
      return;
    }
    default:
      break;
  }
  if (depth_ >= kMaxNestingDepth) {
    fail("containers nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
  }
  ++depth_;
  tasks_.push_back({Task::kLeave, &v, {}});
  switch (v.type()) {
    case Type::kList: {
      const List& l = v.as_list();
      if (l.class_name().empty()) {
        op(kEmptyList);
      } else {
        write_class(l.class_name());
        op(kEmptyTuple);
        op(kNewObj);
      }
      if (shared) memoize(n);
      schedule_items(l.items(), kAppends, true);
      return;
    }
    case Type::kDict: {
      const Dict& d = v.as_dict();
      if (d.class_name().empty()) {
        op(kEmptyDict);
      } else {
        write_class(d.class_name());
        op(kEmptyTuple);
        op(kReduce);
      }
      if (shared) memoize(n);
      schedule_dict(d);
      return;
    }
    case Type::kTuple: {
      // Elements first, then the tuple opcode, then the memo entry.
      const List& t = v.as_list();
      tasks_.push_back({Task::kTupleEnd, &v, {}});
      schedule_items(t.items(), 0, false);
      if (t.size() > 3) push_op(kMark);
      return;
    }
    case Type::kSet:
    case Type::kFrozenSet: {
      const Set& s = v.as_set();
      bool frozen = v.is_frozenset();
      if (protocol_ >= 4) {
        if (!frozen) {
          op(kEmptySet);
          if (shared) memoize(n);
          if (!s.empty()) {
            push_op(kAddItems);
            schedule_items(s.items(), 0, false);
            push_op(kMark);
          }
          return;
        }
        if (shared) tasks_.push_back({Task::kMemoize, &v, {}});
        push_op(kFrozenSet);
        schedule_items(s.items(), 0, false);
        push_op(kMark);
        return;
      }
      // Protocols 2 and 3: set([items]) / frozenset([items]), as CPython writes them.
      if (shared) tasks_.push_back({Task::kMemoize, &v, {}});
      push_op(kReduce);
      push_op(kTuple1);
      schedule_items(s.items(), kAppends, true);
      push_op(kEmptyList);
      write_name(protocol_ < 3 ? "__builtin__" : "builtins", frozen ? "frozenset" : "set");
      return;
    }
    default:
      return;
  }
}

// Finds the heap objects reached through more than one reference (each object's own
// visited once, depth first) and whether the value contains itself. When it does, every
// container is memoized, as CPython does: a tuple written again inside itself must meet
// the list or dict that closes the cycle in the memo, whatever else refers to that.
void Writer::find_shared(const Value& root) {
  std::unordered_map<const Node*, bool> seen;  // true while on the current path
  struct Frame {
    const Node* node;
    std::size_t next = 0;
  };
  std::vector<Frame> path;
  auto reach = [&](const Value& v) {
    const Node* n = ValueAccess::node(v);
    if (n == nullptr) return;
    auto [it, fresh] = seen.emplace(n, true);
    if (!fresh) {
      shared_.insert(n);
      if (it->second) cyclic_ = true;
      return;
    }
    if (n->type >= Type::kList) {
      path.push_back({n});
    } else {
      it->second = false;
    }
  };
  auto child = [](const Node* n, std::size_t i) -> const Value* {
    if (n->type == Type::kDict) {
      const auto& entries = static_cast<const Dict*>(n)->entries();
      if (i / 2 >= entries.size()) return nullptr;
      return i % 2 == 0 ? &entries[i / 2].key : &entries[i / 2].value;
    }
    const auto& items = n->type == Type::kSet || n->type == Type::kFrozenSet
                            ? static_cast<const Set*>(n)->items()
                            : static_cast<const List*>(n)->items();
    return i < items.size() ? &items[i] : nullptr;
  };
  reach(root);
  while (!path.empty()) {
    Frame& f = path.back();
    const Value* c = child(f.node, f.next++);
    if (c == nullptr) {
      seen[f.node] = false;
      path.pop_back();
      continue;
    }
    reach(*c);
  }
}

bool Writer::memoized(const Node* n) const { return cyclic_ || shared_.count(n) != 0; }

// After a tuple's items: the tuple opcode, or, when the tuple was written again among its
// own items (see the top of this file), the items dropped and that copy fetched.
void Writer::end_tuple(const Value& v) {
  const Node* n = ValueAccess::node(v);
  std::size_t size = v.as_list().size();
  if (memo_.count(n) != 0) {
    if (size > 3) {
      op(kPopMark);
    } else {
      for (std::size_t i = 0; i < size; ++i) op(kPop);
    }
    write_memo_get(n);
    return;
  }
  static const std::uint8_t kSmall[] = {kEmptyTuple, kTuple1, kTuple2, kTuple3};
  op(size <= 3 ? kSmall[size] : std::uint8_t{kTuple});
  if (memoized(n)) memoize(n);
}

std::string Writer::run(const Value& root) {
  find_shared(root);
  body_ += static_cast<char>(kProto);
  body_ += static_cast<char>(protocol_);
  tasks_.push_back({Task::kValue, &root, {}});
  while (!tasks_.empty()) {
    Task t = std::move(tasks_.back());
    tasks_.pop_back();
    switch (t.kind) {
      case Task::kValue:
        visit(*t.value);
        break;
      case Task::kOps:
        raw(t.ops);
        break;
      case Task::kMemoize:
        memoize(ValueAccess::node(*t.value));
        break;
      case Task::kLeave:
        --depth_;
        break;
      case Task::kTupleEnd:
        end_tuple(*t.value);
        break;
    }
    commit_frame(false);
  }
  op(kStop);
  commit_frame(true);
  return std::move(body_);
}

}  // namespace

std::string dumps(const Value& v, int protocol) {
  if (protocol < 2 || protocol > 5) {
    throw InvalidArgument("pickle protocol " + std::to_string(protocol) +
                          " is not supported for writing (2 to 5 are)");
  }
  Writer w(protocol);
  return w.run(v);
}

}  // namespace siteshelper::utils::pickle
