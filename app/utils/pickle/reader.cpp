// The data-only pickle reader: the opcode loop, the stack and the containers it builds.
//
// One pass over the stream with an explicit value stack, a mark stack and a memo; nothing
// recurses with the input. Values are built directly as Values. Names go through the
// allow-list in names.cpp and become tokens that only REDUCE and NEWOBJ consume.
//
// Sharing, cycles and limits: the memo hands out the same object again, as in CPython.
// While no container has been handed out twice (through the memo or DUP), the value is a
// tree, and the nesting height of each container is kept up to date as children are added.
// Once one has, the finished value is walked once more (iteratively) for the true height
// and the size with shared parts counted each time (checks.cpp); cycles are allowed.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "app/utils/pickle/reader_internal.h"
#include "app/utils/string_utils.h"

namespace siteshelper::utils::pickle {

PickleError::PickleError(std::size_t offset, std::string opcode, std::string reason)
    : RuntimeError("pickle stream refused at byte " + std::to_string(offset) +
                   (opcode.empty() ? std::string() : " (" + opcode + ")") + ": " + reason),
      offset_(offset),
      opcode_(std::move(opcode)),
      reason_(std::move(reason)) {}

namespace internal {

std::string_view Reader::line() {
  const char* start = data_.data() + pos_;
  const void* nl = std::memchr(start, '\n', limit_ - pos_);
  if (nl == nullptr) {
    fail(in_frame_ ? "the line runs past the end of its frame" : "the stream ends inside a line");
  }
  std::size_t n = static_cast<const char*>(nl) - start;
  pos_ += n + 1;
  return {start, n};
}

// Records that `child` now sits inside `parent`: refuses names, carries the metadata taint
// upwards and keeps the parent's height.
void Reader::note_child(Item& parent, const Item& child) {
  if (child.flags == 0 && child.height < parent.height) return;  // the common case
  if (child.flags & kToken) {
    fail("the name " + quote(static_cast<StrNode*>(ValueAccess::node(child.value))->text) +
         " is used as a value");
  }
  if (child.flags & (kTainted | kMeta)) parent.flags |= kTainted;
  if (child.height >= parent.height) {
    if (child.height >= max_depth_) {
      fail("containers nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    parent.height = static_cast<std::uint16_t>(child.height + 1);
  }
}

void Reader::check_key(const Item& key, const char* what) {
  if (key.flags & kToken) {
    fail("the name " + quote(static_cast<StrNode*>(ValueAccess::node(key.value))->text) +
         " is used as a value");
  }
  check_key(key.value, what);
}

void Reader::check_key(const Value& key, const char* what) {
  if (key.is_str()) return;  // the common case: text is hashable
  if (!key.is_hashable())
    fail(std::string(what) + " of type " + key.type_name() + " is unhashable");
  if (key.is_float() && std::isnan(key.as_float())) {
    fail(std::string(what) + " is NaN, which can never be found again");
  }
}

// Tuples and frozensets are compared by value when used as keys, so their size with
// shared parts counted each time is bounded as they are built: a tuple that repeats one
// part at every level would otherwise make one comparison take for ever.
void Reader::note_immutable(Node* n, const std::vector<Value>& items) {
  std::uint64_t size = 1;
  bool nested = false;
  for (const Value& v : items) {
    Node* c = ValueAccess::node(v);
    if (c != nullptr && (c->type == Type::kTuple || c->type == Type::kFrozenSet)) {
      nested = true;
      auto it = immutable_size_.find(c);
      std::uint64_t child =
          it != immutable_size_.end()
              ? it->second
              : 1 + (c->type == Type::kTuple ? ValueAccess::items(*static_cast<List*>(c)).size()
                                             : ValueAccess::items(*static_cast<Set*>(c)).size());
      size += child;
    } else {
      size += 1;
    }
    if (size > limits_.expansion.max_values) fail_expansion(ExpansionLimit::kValues);
  }
  if (nested) immutable_size_[n] = size;
}

Item Reader::make_tuple(Children c) {
  Item t = std::move(c.scratch);
  t.height = std::max<std::uint16_t>(t.height, 1);
  t.value = ValueAccess::tuple(std::move(c.values));
  Node* n = ValueAccess::node(t.value);
  note_immutable(n, ValueAccess::items(*static_cast<List*>(n)));
  return t;
}

// A set of `items`, which sat in a container whose scratch is `scratch` (the set holds
// them at the same height).
Item Reader::make_set(const std::vector<Value>& items, Item scratch, bool frozen) {
  for (const Value& v : items) check_key(v, "a set element");
  Item s = std::move(scratch);
  if (frozen) {
    s.value = ValueAccess::frozenset(items);
    Node* n = ValueAccess::node(s.value);
    note_immutable(n, ValueAccess::items(*static_cast<Set*>(n)));
    return s;
  }
  s.value = Value::new_set();
  Set& set = s.value.as_set();
  set.reserve(items.size());
  for (const Value& v : items) set.add(v);
  return s;
}

Item Reader::make_list(Children c) {
  Item l = std::move(c.scratch);
  l.value = ValueAccess::new_list(detail::empty_class_name());
  ValueAccess::items(l.value.as_list()) = std::move(c.values);
  return l;
}

Item Reader::make_dict(Children c) {
  std::vector<Value>& items = c.values;
  if (items.size() % 2 != 0) fail("an odd number of items: a key lacks its value");
  for (std::size_t i = 0; i < items.size(); i += 2) check_key(items[i], "a dict key");
  Item d = std::move(c.scratch);
  d.value = ValueAccess::new_dict(detail::empty_class_name());
  Dict& dict = d.value.as_dict();
  dict.reserve(items.size() / 2);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    ValueAccess::set(dict, items[i], items[i + 1]);
  }
  return d;
}

// Room for `more` items, growing at least twofold: protocols 0 and 1 add items one APPEND
// or SETITEM at a time, and growing by exactly one each time would copy for ever.
template <typename T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  ValueAccess::grow(v, v.size() + more);
}

// APPEND(S): the items from stack_[first] on go into the list just below them.
void Reader::append_from(std::size_t first) {
  if (first == 0 || first - 1 < (marks_.empty() ? 0 : marks_.back())) {
    fail("no list below the items to append");
  }
  Item& list = stack_[first - 1];
  Value& target = list.value;
  if (!target.is_list()) fail("cannot append to a value of type " + target.type_name());
  std::vector<Value>& items = ValueAccess::items(target.as_list());
  reserve_more(items, stack_.size() - first);
  for (std::size_t i = first; i < stack_.size(); ++i) {
    note_child(list, stack_[i]);
    items.emplace_back(ValueAccess::raw(stack_[i].value));
  }
  truncate(first);
}

void Reader::set_items_from(std::size_t first) {
  if (first == 0 || first - 1 < (marks_.empty() ? 0 : marks_.back())) {
    fail("no dict below the items to set");
  }
  if ((stack_.size() - first) % 2 != 0) fail("an odd number of items: a key lacks its value");
  Item& dict = stack_[first - 1];
  Value& target = dict.value;
  if (!target.is_dict()) fail("cannot set items in a value of type " + target.type_name());
  if (is_meta(ValueAccess::node(target))) fail("cannot set items in a YAML metadata object");
  Dict& d = target.as_dict();
  reserve_more(ValueAccess::entries(d), (stack_.size() - first) / 2);
  for (std::size_t i = first; i < stack_.size(); i += 2) {
    check_key(stack_[i], "a dict key");
    note_child(dict, stack_[i]);
    note_child(dict, stack_[i + 1]);
    ValueAccess::set(d, stack_[i].value, stack_[i + 1].value);
  }
  truncate(first);
}

void Reader::add_items_from(std::size_t first) {
  if (first == 0 || first - 1 < (marks_.empty() ? 0 : marks_.back())) {
    fail("no set below the items to add");
  }
  Item& set = stack_[first - 1];
  Value& target = set.value;
  if (!target.is_set()) fail("cannot add items to a value of type " + target.type_name());
  Set& s = target.as_set();
  reserve_more(ValueAccess::items(s), stack_.size() - first);
  for (std::size_t i = first; i < stack_.size(); ++i) {
    check_key(stack_[i], "a set element");
    note_child(set, stack_[i]);
    ValueAccess::add(s, stack_[i].value);
  }
  truncate(first);
}

// A container handed out a second time: the value may now share parts or hold cycles.
void Reader::note_alias(const Value& v) {
  Node* n = ValueAccess::node(v);
  if (!is_container(n) || is_meta(n) || !aliased_nodes_.insert(n).second) return;
  shared_ = true;
}

Item Reader::memo_get(std::uint64_t index) {
  const Item* entry = memo_.get(index);
  if (entry == nullptr) fail("the memo has no entry " + std::to_string(index));
  note_alias(entry->value);
  return entry->share();
}

void Reader::memo_put(std::uint64_t index) { memo_.put(index, top()); }

std::uint64_t Reader::index_text() {
  std::string_view s = line();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (!all_digits(s) || ec != std::errc() || end != s.data() + s.size()) {
    fail(quote(s) + " is not a memo index (a decimal number below 2**64)");
  }
  return v;
}

void Reader::load_frame() {
  std::uint64_t n = little<std::uint64_t>(8);
  if (in_frame_) fail("a new frame starts before the current one ends");
  if (n > data_.size() - pos_) {
    fail("a frame of " + std::to_string(n) + " bytes, but only " +
         std::to_string(data_.size() - pos_) + " follow");
  }
  in_frame_ = true;
  limit_ = pos_ + n;
}

// ---- the loop -----------------------------------------------------------------------------

Value Reader::run() {
  try {
    while (true) {
      if (in_frame_ && pos_ == limit_) {
        in_frame_ = false;
        limit_ = data_.size();
      }
      op_pos_ = pos_;
      op_ = 0;
      if (pos_ == limit_) fail("the stream ends without STOP");
      op_ = u8();
      switch (op_) {
        case kProto: {
          int p = u8();
          if (op_pos_ != 0) fail("PROTO is only allowed as the first opcode");
          if (p > kHighestProtocol) fail("unsupported protocol " + std::to_string(p));
          protocol_ = p;
          break;
        }
        case kFrame:
          load_frame();
          break;
        case kStop:
          return finish();

        case kMark:
          marks_.push_back(stack_.size());
          break;
        case kPop:
          if (stack_.size() > fence()) {
            stack_.pop_back();
          } else if (!marks_.empty()) {
            marks_.pop_back();  // as CPython: POP with nothing above the mark drops the mark
          } else {
            fail("the stack is empty");
          }
          break;
        case kPopMark:
          truncate(pop_mark());
          break;
        case kDup: {
          Item copy = top().share();
          note_alias(copy.value);
          push(std::move(copy));
          break;
        }

        case kNone:
          push(Value());
          break;
        case kNewTrue:
          push(Value(true));
          break;
        case kNewFalse:
          push(Value(false));
          break;
        case kInt:
          load_int_text();
          break;
        case kLong:
          load_long_text();
          break;
        case kBinInt:
          push(Value(static_cast<std::int32_t>(little<std::uint32_t>(4))));
          break;
        case kBinInt1:
          push(Value(static_cast<int>(u8())));
          break;
        case kBinInt2:
          push(Value(static_cast<int>(little<std::uint16_t>(2))));
          break;
        case kLong1:
          push(Value(BigInt::from_le_bytes(counted(u8()))));
          break;
        case kLong4: {
          auto n = static_cast<std::int32_t>(little<std::uint32_t>(4));
          if (n < 0) fail("a negative byte count");
          push(Value(BigInt::from_le_bytes(counted(static_cast<std::uint64_t>(n)))));
          break;
        }
        case kFloat:
          load_float_text();
          break;
        case kBinFloat: {
          const auto* p = reinterpret_cast<const unsigned char*>(take(8));
          std::uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];  // big-endian
          push(Value(std::bit_cast<double>(bits)));
          break;
        }

        case kShortBinUnicode:
          load_text(counted(u8()));
          break;
        case kBinUnicode:
          load_text(counted(little<std::uint32_t>(4)));
          break;
        case kBinUnicode8:
          load_text(counted(little<std::uint64_t>(8)));
          break;
        case kUnicode:
          load_unicode_text();
          break;
        case kString:
          load_string_text();
          break;
        case kBinString: {
          auto n = static_cast<std::int32_t>(little<std::uint32_t>(4));
          if (n < 0) fail("a negative byte count");
          load_ascii(counted(static_cast<std::uint64_t>(n)));
          break;
        }
        case kShortBinString:
          load_ascii(counted(u8()));
          break;
        case kShortBinBytes:
          push(text_value(Type::kBytes, counted(u8())));
          break;
        case kBinBytes:
          push(text_value(Type::kBytes, counted(little<std::uint32_t>(4))));
          break;
        case kBinBytes8:
          push(text_value(Type::kBytes, counted(little<std::uint64_t>(8))));
          break;
        case kByteArray8:
          push(Value::bytearray(std::string(counted(little<std::uint64_t>(8)))));
          break;

        case kEmptyList:
          push_container(ValueAccess::new_list(detail::empty_class_name()));
          break;
        case kEmptyDict:
          push_container(ValueAccess::new_dict(detail::empty_class_name()));
          break;
        case kEmptySet:
          push_container(Value::new_set());
          break;
        case kEmptyTuple:
          push(make_tuple({}));
          break;
        case kTuple1:
          push(make_tuple(pop_n(1)));
          break;
        case kTuple2:
          push(make_tuple(pop_n(2)));
          break;
        case kTuple3:
          push(make_tuple(pop_n(3)));
          break;
        case kTuple:
          push(make_tuple(pop_to_mark()));
          break;
        case kFrozenSet: {
          Children c = pop_to_mark();
          push(make_set(c.values, std::move(c.scratch), true));
          break;
        } break;
        case kList:
          push(make_list(pop_to_mark()));
          break;
        case kDict:
          push(make_dict(pop_to_mark()));
          break;
        case kAppend:
          if (stack_.size() < fence() + 2) fail("APPEND needs a list and a value above the MARK");
          append_from(stack_.size() - 1);
          break;
        case kAppends:
          append_from(pop_mark());
          break;
        case kSetItem:
          if (stack_.size() < fence() + 3) fail("SETITEM needs a dict, a key and a value");
          set_items_from(stack_.size() - 2);
          break;
        case kSetItems:
          set_items_from(pop_mark());
          break;
        case kAddItems:
          add_items_from(pop_mark());
          break;

        case kGet:
          push(memo_get(index_text()));
          break;
        case kBinGet:
          push(memo_get(u8()));
          break;
        case kLongBinGet:
          push(memo_get(little<std::uint32_t>(4)));
          break;
        case kPut:
          memo_put(index_text());
          break;
        case kBinPut:
          memo_put(u8());
          break;
        case kLongBinPut:
          memo_put(little<std::uint32_t>(4));
          break;
        case kMemoize:
          memo_put(memo_.size());
          break;

        case kGlobal:
          load_global();
          break;
        case kStackGlobal:
          load_stack_global();
          break;
        case kReduce:
          load_reduce();
          break;
        case kNewObj:
          load_newobj();
          break;
        case kBuild:
          load_build();
          break;

        case kInst:
        case kObj:
        case kNewObjEx:
          fail("builds an instance of a class; only data is read");
        case kPersId:
        case kBinPersId:
          fail("refers to an object outside the stream (persistent id)");
        case kExt1:
        case kExt2:
        case kExt4:
          fail("names an object through the extension registry");
        case kNextBuffer:
        case kReadOnlyBuffer:
          fail("uses an out-of-band buffer");
        default: {
          std::string byte = "0x";
          append_hex(byte, op_, 2);
          op_ = 0;
          fail("unknown opcode " + byte);
        }
      }
    }
  } catch (const TypeError& e) {
    fail(e.what());  // an unhashable value inside a key, and the like
  } catch (const RecursionError& e) {
    fail(e.what());
  } catch (const HashCollisionError& e) {
    fail(e.what());
  } catch (const std::bad_alloc&) {
    fail("not enough memory to build the value");
  } catch (const std::length_error&) {
    fail("a container too large to build");
  }
}

}  // namespace internal

Value loads(std::string_view data, const LoadLimits& limits) {
  internal::Reader reader(data, limits);
  return reader.run();
}

Value loads_plain_dict(std::string_view data, const LoadLimits& limits) {
  Value v = loads(data, limits);
  if (v.is_none()) {
    throw TypeError("top-level object is None; a dict of site definitions is expected");
  }
  if (!v.is_plain_dict()) throw TypeError("top-level object must be a dict, not " + v.type_name());
  return v;
}

}  // namespace siteshelper::utils::pickle
