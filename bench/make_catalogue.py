#!/usr/bin/env python3
"""Writes a synthetic catalogue of indexer definitions as a pickle stream.

The catalogue is a plain dict from site id to definition; a definition describes how one
site is searched (paths, parameters, categories, result selectors) and carries the kinds
of values real ones do: nested mappings and lists, ints, floats, bools, None, non-ASCII
text, bytes and a tuple.

  make_catalogue.py --count 10000 --out catalogue.pkl
  make_catalogue.py --count 10000 --mapping yaml --out catalogue-yaml.pkl

--mapping dict         plain dicts and lists (default)
--mapping ordereddict  collections.OrderedDict for every definition mapping
--mapping yaml         each definition written as YAML and read back with ruamel.yaml's
                       round-trip loader (CommentedMap/CommentedSeq with comments and
                       positions), as definitions kept in YAML files are
"""
import argparse
import collections
import pickle
import random
import sys

CATEGORIES = ["Movies", "TV", "Documentary", "Animation", "Music", "Sports", "Other", "Games"]
WORDS = ["alpha", "bravo", "cedar", "delta", "ember", "fjord", "gale", "harbor", "iris",
         "juniper", "kestrel", "lumen", "meadow", "nova", "orchid", "pine", "quartz"]
ENCODINGS = ["UTF-8", "UTF-8", "UTF-8", "GBK", "Big5", "ISO-8859-1"]
FIELDS = ["title", "details", "download", "size", "seeders", "leechers", "grabs", "date",
          "free", "hr"]
NOTES = ["中文站点", "站点说明", "Сайт", "サイト", "sitio público", "plain notes"]


def make_definition(rng, index):
    site = f"site{index:05d}"
    tld = rng.choice(["com", "org", "net", "io", "cc"])
    fields = {}
    for n, name in enumerate(rng.sample(FIELDS, rng.randint(5, len(FIELDS)))):
        field = {
            "selector": f'table.torrents tr td:nth-child({n + 1}) a[href*="{name}"]',
            "attribute": rng.choice(["text", "href", "title"]),
        }
        if rng.random() < 0.5:
            field["filters"] = [{"name": "re_search", "args": [r"(\d+)", 1]}]
        else:
            field["filters"] = []
        if rng.random() < 0.2:
            field["default"] = None
        fields[name] = field
    categories = {
        "movie": [{"id": 400 + i, "cat": rng.choice(CATEGORIES), "desc": f"{rng.choice(WORDS)} {i}"}
                  for i in range(rng.randint(3, 10))],
        "tv": [{"id": 500 + i, "cat": "TV", "desc": f"series {i}"}
               for i in range(rng.randint(1, 8))],
    }
    return {
        "id": site,
        "name": f"{rng.choice(WORDS).title()} {rng.choice(WORDS).title()} {index}",
        "domain": f"{rng.choice(['https', 'http'])}://{site}.example.{tld}/",
        "encoding": rng.choice(ENCODINGS),
        "public": rng.random() < 0.4,
        "proxy": rng.random() < 0.1,
        "timeout": rng.choice([10, 15, 20, 30, 60]),
        "level": rng.randint(1, 3),
        "search": {
            "paths": [{"path": f"torrents{i}.php", "method": rng.choice(["get", "get", "post"])}
                      for i in range(rng.randint(1, 4))],
            "params": {"search": "{keyword}", "page": "{page}", "area": rng.randint(0, 2)},
            "batch": {"delimiter": " ", "space_replace": "_"},
        },
        "category": categories,
        "torrents": {
            "list": {"selector": 'table.torrents > tr:has("table.torrentname")'},
            "fields": fields,
        },
        "price": {"free": rng.random() < 0.2, "ratio": round(rng.uniform(0.5, 5.0), 3)},
        "seeding_ids": [rng.randint(1, 999999) for _ in range(rng.randint(0, 6))],
        "tags": tuple(rng.sample(WORDS, 3)),
        "notes": f"{rng.choice(NOTES)} {rng.choice(WORDS)}",
        "signature": bytes(rng.getrandbits(8) for _ in range(16)),
    }


def as_ordereddict(value):
    if isinstance(value, dict):
        return collections.OrderedDict((k, as_ordereddict(v)) for k, v in value.items())
    if isinstance(value, list):
        return [as_ordereddict(v) for v in value]
    return value


def as_yaml(definitions):
    """Round-trips each definition through YAML text, the way definition files are kept."""
    import io
    from ruamel.yaml import YAML

    yaml = YAML()  # round-trip: keeps order, comments, styles and positions
    out = {}
    for key, definition in definitions.items():
        text = io.StringIO()
        text.write(f"# {key}: {definition['name']}\n")
        yaml.dump(definition, text)
        out[key] = yaml.load(text.getvalue())
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--protocol", type=int, default=4, choices=range(0, 6))
    parser.add_argument("--mapping", choices=["dict", "ordereddict", "yaml"], default="dict")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    definitions = {f"site{i:05d}": make_definition(rng, i) for i in range(args.count)}
    if args.mapping == "ordereddict":
        definitions = {k: as_ordereddict(v) for k, v in definitions.items()}
    elif args.mapping == "yaml":
        for d in definitions.values():  # YAML has no tuples
            d["tags"] = list(d["tags"])
        definitions = as_yaml(definitions)
    data = pickle.dumps(definitions, protocol=args.protocol)
    with open(args.out, "wb") as f:
        f.write(data)
    print(f"{args.count} definitions, {args.mapping}, protocol {args.protocol}: "
          f"{len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
