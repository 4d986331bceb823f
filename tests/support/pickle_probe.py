"""CPython's side of the pickle tests.

  pickle_probe.py cases    one JSON line per (value, protocol): the stream CPython writes
                           (hex) and the value's canonical rendering; for values that
                           contain themselves, also their repr
  pickle_probe.py reload   reads hex streams, one per line, loads each with pickle.loads and
                           prints its canonical rendering (or "error: ...")

The canonical rendering is the one tests/support/canonical.h describes. ruamel.yaml's
scalar subclasses render as their plain values, as the C++ reader builds them.
"""
import collections
import json
import math
import pickle
import struct
import sys


def esc(s):
    out = []
    for ch in s:
        cp = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= cp <= 0x7E:
            out.append(ch)
        elif cp > 0xFFFF:
            cp -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)))
        else:
            out.append("\\u%04x" % cp)
    return '"' + "".join(out) + '"'


def class_name(obj):
    return type(obj).__module__ + "." + type(obj).__qualname__


def render(value):
    counts = {}

    def mutable(v):
        return isinstance(v, (list, dict, set, bytearray))

    def count(v):
        if mutable(v):
            counts[id(v)] = counts.get(id(v), 0) + 1
            if counts[id(v)] > 1:
                return
        if isinstance(v, (list, tuple)):
            for item in v:
                count(item)
        elif isinstance(v, dict):
            for item in v.values():
                count(item)

    numbers = {}

    def emit(v):
        if not mutable(v) or counts.get(id(v), 0) < 2:
            return body(v)
        if id(v) in numbers:
            return '["ref",%d]' % numbers[id(v)]
        numbers[id(v)] = len(numbers) + 1
        return '["def",%d,%s]' % (numbers[id(v)], body(v))

    def body(v):
        name = type(v).__name__
        if v is None:
            return '["none"]'
        if isinstance(v, bool) or name == "ScalarBoolean":
            return '["bool",%s]' % ("true" if v else "false")
        if isinstance(v, int):
            return '["int","%d"]' % int(v)
        if isinstance(v, float):
            return '["float","%s"]' % struct.pack(">d", v).hex()
        if isinstance(v, str):
            return '["str",%s]' % esc(str(v))
        if isinstance(v, bytearray):
            return '["bytearray","%s"]' % bytes(v).hex()
        if isinstance(v, bytes):
            return '["bytes","%s"]' % v.hex()
        if isinstance(v, tuple):
            return '["tuple",[%s]]' % ",".join(emit(x) for x in v)
        if isinstance(v, list):
            items = ",".join(emit(x) for x in v)
            if type(v) is list:
                return '["list",[%s]]' % items
            return '["sequence",%s,[%s]]' % (esc(class_name(v)), items)
        if isinstance(v, dict):
            items = ",".join("[%s,%s]" % (body(k), emit(x)) for k, x in v.items())
            if type(v) is dict:
                return '["dict",[%s]]' % items
            return '["mapping",%s,[%s]]' % (esc(class_name(v)), items)
        if isinstance(v, (set, frozenset)):
            kind = "set" if isinstance(v, set) else "frozenset"
            return '["%s",[%s]]' % (kind, ",".join(sorted(body(x) for x in v)))
        raise TypeError("cannot render " + class_name(v))

    count(value)
    return emit(value)


YAML_DOC = """\
# a definition as kept in a YAML file
id: site01  # trailing comment
name: "Quoted Name"
domain: 'https://site01.example.org/'
notes: |
  literal
  block
public: true
level: 0x1F
ratio: 1.50
ids: [1, 2, 3]
search:
  paths:
  - {path: torrents.php, method: get}
  params: &p
    page: '{page}'
  again: *p
"""


def cyclic_values():
    """Values that contain themselves, as Python builds them."""
    itself = []
    itself.append(itself)
    mapping = {}
    mapping["self"] = mapping
    through_tuple = []
    through_tuple.append((through_tuple, 1))
    tuple_root = ([],)
    tuple_root[0].append(tuple_root)
    deep = {"a": {"b": {"c": []}}, "d": "end"}
    deep["a"]["b"]["c"].append(deep)
    twice = [1]
    twice.append({"l": twice, "again": twice})
    ordered = collections.OrderedDict(k=1)
    ordered["self"] = ordered
    return {"cycle_list": itself, "cycle_dict": mapping, "cycle_via_tuple": through_tuple,
            "cycle_tuple_root": tuple_root, "cycle_deep": deep, "cycle_twice": twice,
            "cycle_ordered": ordered}


def cases():
    shared = [1, 2]
    values = {
        "scalars": [None, True, False, 0, 1, -1, 255, 256, 65535, 65536, -2**31, 2**31 - 1,
                    2**31, 2**63 - 1, -2**63, 2**64, -2**100, 1.5, -0.0, math.inf, -math.inf],
        "text": ["", "a", "é", "中文", "😀", "\x00\n\\'\"", "x" * 300],
        "bytes": [b"", b"\x00\xff", b"a" * 300, bytearray(b"ab\x00\xff")],
        "containers": {"t": (), "t1": (1,), "t4": (1, 2, 3, 4), "s": {1, "a"}, "fs": frozenset({2}),
                       "es": set(), "l": list(range(2500)), "nested": {"a": [{"b": ({"c": 1},)}]}},
        "keys": {1: "int", 2.5: "float", "s": "str", b"b": "bytes", (1, "t"): "tuple",
                 None: "none", frozenset({1}): "frozenset", True: "replaced 1"},
        "shared": {"x": shared, "y": shared, "z": [shared]},
        "ordered": collections.OrderedDict([("b", 1), ("a", collections.OrderedDict(c=2))]),
        "big": {f"k{i}": i for i in range(3000)},
    }
    try:
        from ruamel.yaml import YAML
        values["yaml"] = {"site01": YAML().load(YAML_DOC)}
    except ImportError:
        pass
    values.update(cyclic_values())
    for name, value in values.items():
        rendering = render(value)
        for protocol in range(0, 6):
            if name == "yaml" and protocol < 2:
                continue  # ruamel.yaml's types need protocol 2
            data = pickle.dumps(value, protocol=protocol)
            case = {"name": name, "protocol": protocol, "hex": data.hex(), "canonical": rendering}
            # OrderedDict's repr differs across Python versions; the reader prints the newer.
            if name.startswith("cycle") and name != "cycle_ordered":
                case["repr"] = repr(value)
            print(json.dumps(case))


def reload():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            print(render(pickle.loads(bytes.fromhex(line))))
        except Exception as e:  # reported to the C++ test, which fails on it
            print("error: %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    {"cases": cases, "reload": reload}[sys.argv[1]]()
