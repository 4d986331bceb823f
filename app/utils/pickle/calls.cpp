// Names and the calls a stream may make through them: GLOBAL and STACK_GLOBAL look a name
// up in the allow-list, REDUCE, NEWOBJ and BUILD accept exactly the shapes CPython writes.
#include <span>

#include "app/utils/pickle/reader_internal.h"

namespace siteshelper::utils::pickle::internal {

namespace {

// The allow-list entry a token stands for; nullptr when the item is no token.
const AllowedName* token_entry(const Item& item) {
  if (!(item.flags & kToken)) return nullptr;
  return &allowed_names()[item.token];
}

bool is_plain_list(const Value& v) { return v.is_list() && v.class_name().empty(); }

const std::string* interned(const AllowedName& a) {
  // One interned name per table entry; filled on first use, then read without a lock.
  static const std::vector<const std::string*> names = [] {
    std::vector<const std::string*> out;
    for (const AllowedName& e : allowed_names()) {
      out.push_back(detail::intern_class_name(std::string(e.module) + "." + std::string(e.name)));
    }
    return out;
  }();
  return names[static_cast<std::size_t>(&a - allowed_names().data())];
}

}  // namespace

void Reader::push_name(std::string_view module, std::string_view name) {
  std::span<const AllowedName> table = allowed_names();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const AllowedName& a = table[i];
    if (a.module == module && a.name == name && (!a.legacy || protocol_ < 3)) {
      Item token(ValueAccess::str_of(Type::kBytes, std::string(module) + "." + std::string(name)),
                 false);
      token.flags = kToken;
      token.token = static_cast<std::uint16_t>(i);
      push(std::move(token));
      return;
    }
  }
  std::string full = std::string(module) + "." + std::string(name);
  fail(quote(full) + " is not an allowed name");
}

void Reader::load_global() {
  std::string_view module = line();
  std::string_view name = line();
  push_name(module, name);
}

void Reader::load_stack_global() {
  Value name = pop();
  Value module = pop();
  if (!name.is_str() || !module.is_str()) fail("module and name must both be str");
  push_name(module.as_str(), name.as_str());
}

// The callable and its argument tuple of REDUCE or NEWOBJ, taken off the stack.
struct Reader::Call {
  const AllowedName& entry;
  std::string name;  // module.name, for messages
  Value args;
  Item scratch;  // of the argument tuple
  const List& arguments() const { return args.as_list(); }
  // What a container made of the items of a container among the arguments is to know:
  // `levels` below the tuple, at the same height as that container.
  Item inner(std::uint16_t levels) const {
    Item i;
    i.flags = scratch.flags & kTainted;
    i.height = static_cast<std::uint16_t>(std::max(1, scratch.height - levels));
    return i;
  }
};

Reader::Call Reader::pop_call() {
  Item args = pop_item();
  Item callable = pop_item();
  const AllowedName* entry = token_entry(callable);
  if (entry == nullptr) {
    fail("only an allowed name can be called, not a value of type " + callable.value.type_name());
  }
  std::string name = static_cast<StrNode*>(ValueAccess::node(callable.value))->text;
  if (!args.value.is_tuple()) fail(quote(name) + " called with arguments that are no tuple");
  Value v = std::move(args.value);
  return Call{*entry, std::move(name), std::move(v), std::move(args)};
}

void Reader::load_reduce() {
  Call call = pop_call();
  const AllowedName& a = call.entry;
  const std::string& name = call.name;
  const List& t = call.arguments();
  auto bad_args = [&]() { fail(quote(name) + " called with arguments " + call.args.repr(200)); };
  switch (a.form) {
    case Form::kSet:
    case Form::kFrozenSet: {
      if (t.size() != 1 || !is_plain_list(t[0])) bad_args();
      push(make_set(t[0].as_list().items(), call.inner(1), a.form == Form::kFrozenSet));
      return;
    }
    case Form::kBytes:
      if (!t.empty()) bad_args();
      push(Value::bytes({}));
      return;
    case Form::kEncode:
    case Form::kByteArray: {
      if (a.form == Form::kByteArray && t.empty()) {
        push(Value::bytearray({}));
        return;
      }
      if (a.form == Form::kByteArray && t.size() == 1 && t[0].is_bytes()) {
        push(Value::bytearray(t[0].as_bytes()));
        return;
      }
      // text and encoding: every code point must be one Latin-1 byte
      std::string_view encoding = a.form == Form::kEncode ? "latin1" : "latin-1";
      if (t.size() != 2 || !t[0].is_str() || !t[1].is_str() || t[1].as_str() != encoding) {
        bad_args();
      }
      std::string out;
      const std::string& text = t[0].as_str();
      for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size()) {
          out += static_cast<char>(((c & 0x1f) << 6) | (text[++i] & 0x3f));
        } else {
          fail(quote(name) + ": the text has code points beyond Latin-1");
        }
      }
      push(a.form == Form::kEncode ? Value::bytes(std::move(out))
                                   : Value::bytearray(std::move(out)));
      return;
    }
    case Form::kOrderedMap:
    case Form::kYamlMap: {
      Value d = ValueAccess::new_dict(interned(a));
      if (t.empty()) {
        push_container(std::move(d), a.form == Form::kYamlMap);
        return;
      }
      // Python 2 wrote OrderedDict([[k, v], ...]).
      if (a.form != Form::kOrderedMap || t.size() != 1 || !is_plain_list(t[0])) bad_args();
      for (const Value& pair : t[0].as_list()) {
        const List* p = pair.list_ptr();
        if (p == nullptr || p->size() != 2) bad_args();
        check_key((*p)[0], "a dict key");
        d.as_dict().set((*p)[0], (*p)[1]);
      }
      Item item = call.inner(2);
      item.value = std::move(d);
      push(std::move(item));
      return;
    }
    default:
      fail(quote(name) + " is not built with REDUCE");
  }
}

void Reader::load_newobj() {
  Call call = pop_call();
  const AllowedName& a = call.entry;
  const std::string& name = call.name;
  const List& t = call.arguments();
  auto bad_args = [&]() { fail(quote(name) + " given arguments " + call.args.repr(200)); };
  switch (a.form) {
    case Form::kYamlSeq:
      if (!t.empty()) bad_args();
      push_container(ValueAccess::new_list(interned(a)), true);
      return;
    case Form::kYamlMetadata: {
      // Records are dropped with the state they sit in, so one shared stand-in serves for
      // all of them: it is never filled (SETITEMS and the like refuse it) and never kept.
      if (!t.empty()) bad_args();
      if (meta_.is_none()) {
        meta_ = ValueAccess::new_dict(detail::intern_class_name("ruamel.yaml formatting record"));
        ValueAccess::borrow(meta_);
      }
      Item meta(meta_, true);
      meta.flags = kMeta;
      meta.height = 1;
      push(std::move(meta));
      return;
    }
    case Form::kYamlStr:
      if (t.size() != 1 || !t[0].is_str()) bad_args();
      push(t[0], true);
      return;
    case Form::kYamlInt:
      if (t.size() != 1 || !t[0].is_int()) bad_args();
      push(t[0], true);
      return;
    case Form::kYamlFloat:
      if (t.size() != 1 || !t[0].is_float()) bad_args();
      push(t[0], true);
      return;
    case Form::kYamlBool:
      if (t.size() != 1 || !(t[0].is_bool() || (t[0].is_int() && !t[0].is_big_int() &&
                                                (t[0].as_int() == 0 || t[0].as_int() == 1)))) {
        bad_args();
      }
      push(Value(t[0].truthy()), true);
      return;
    default:
      fail(quote(name) + " is not built with NEWOBJ");
  }
}

// BUILD sets an object's state. The data reader only accepts it on the YAML objects whose
// state is formatting (comments, styles, positions, anchors) and drops that state.
void Reader::load_build() {
  Item state = pop_item();
  Item& target = top();
  if (!target.buildable) {
    fail("BUILD would set the state of a value of type " + target.value.type_name() +
         "; only YAML round-trip objects take (and drop) a state");
  }
  if (state.flags & kToken) fail("a name used as a state");
  target.buildable = false;
}

}  // namespace siteshelper::utils::pickle::internal
