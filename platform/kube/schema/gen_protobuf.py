#!/usr/bin/python3
"""Turns the field numbers of the built-in kinds (data/schema.json) into the
protobuf message tables of the Kubernetes wire encoding, as a C++ source file.

Every struct reachable from a kind (and the meta/v1 Status and DeleteOptions,
which any group answers or accepts) becomes one message: its tagged fields
with their number, JSON key, shape (single, pointer, repeated, map) and value
type. The wire type follows from the Go type, as in the generated .proto of
the API: a few tags name another wire type than their field's type has.
Usage:

    gen_protobuf.py <schema.json> <output.cc>
"""
import json
import sys

META = "k8s.io/apimachinery/pkg/apis/meta/v1."
# Types with an encoding of their own (see protobuf_model.h).
SPECIAL = {
    META + "Time": "kTime",
    META + "MicroTime": "kMicroTime",
    META + "Duration": "kDuration",
    META + "FieldsV1": "kRawJson",
    "k8s.io/apimachinery/pkg/api/resource.Quantity": "kQuantity",
    "k8s.io/apimachinery/pkg/api/resource.QuantityValue": "kQuantity",
    "k8s.io/apimachinery/pkg/util/intstr.IntOrString": "kIntOrString",
    "k8s.io/apimachinery/pkg/runtime.RawExtension": "kRawJson",
}
SCALAR = {"string": "kString", "bool": "kBool", "int32": "kInt32", "int64": "kInt64"}
# meta/v1 kinds every group-version uses.
META_KINDS = ["Status", "DeleteOptions"]


class Generator:
    def __init__(self, data):
        self.types = data["types"]
        self.data = data
        self.order = []  # message type ids in table order
        self.index = {}

    def message(self, type_id):
        if type_id not in self.index:
            self.index[type_id] = len(self.order)
            self.order.append(type_id)
        return self.index[type_id]

    def resolve(self, node):
        """Follows references to named types; keeps named slices (messages)."""
        while node["kind"] == "ref" and node["ref"] not in SPECIAL:
            t = self.types[node["ref"]]
            if t["kind"] not in ("named", "alias"):
                break
            if t["resolved"]["kind"] == "slice":
                return {"kind": "items", "elem": t["resolved"]["elem"]}
            node = t["underlying"]
        return node

    def value(self, node, where):
        """(type, message index) of a single value."""
        node = self.resolve(node)
        k = node["kind"]
        if k == "ref":
            if node["ref"] in SPECIAL:
                return SPECIAL[node["ref"]], -1
            return "kMessage", self.message(node["ref"])
        if k == "builtin":
            if node["name"] not in SCALAR:
                raise SystemExit(f"{where}: no protobuf form for {node['name']}")
            return SCALAR[node["name"]], -1
        if k == "bytes":
            return "kBytes", -1
        if k == "items":
            elem = self.resolve(node["elem"])
            if elem != {"kind": "builtin", "name": "string"}:
                raise SystemExit(f"{where}: only lists of strings are wrapped")
            return "kStringList", -1
        raise SystemExit(f"{where}: unexpected type {k}")

    def fields(self, type_id):
        out = []
        for f in self.types[type_id].get("fields", []):
            tag = f.get("protobuf")
            if f.get("skip") or not tag:
                continue
            where = type_id + "." + f["name"]
            node = f["type"]
            shape = "kSingle"
            if node["kind"] == "pointer":
                shape, node = "kPointer", node["elem"]
            node = self.resolve(node)
            if node["kind"] == "slice":
                shape, node = "kRepeated", node["elem"]
            elif node["kind"] == "map":
                shape, node = "kMap", node["elem"]
            vtype, msg = self.value(node, where)
            json_key = None if f["inline"] else f["json"]
            if json_key is None and vtype != "kMessage":
                raise SystemExit(f"{where}: inline field of a non-struct type")
            out.append((tag["number"], json_key, shape, vtype, msg, f["omitempty"]))
        out.sort(key=lambda x: x[0])
        return out

    def run(self):
        kinds = []
        for k in self.data["kinds"]:
            pkg = k["type"].rsplit(".", 1)[0]
            kinds.append((k["group"], k["version"], k["kind"], self.message(k["type"])))
            if k.get("listKind"):
                kinds.append((k["group"], k["version"], k["listKind"],
                              self.message(pkg + "." + k["listKind"])))
        for name in META_KINDS:
            kinds.append(("*", "*", name, self.message(META + name)))
        tables = []
        i = 0
        while i < len(self.order):  # fields() may append more messages
            tables.append(self.fields(self.order[i]))
            i += 1
        return kinds, tables


def cstr(s):
    return "nullptr" if s is None else '"' + s + '"'


def main():
    src, out = sys.argv[1], sys.argv[2]
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    gen = Generator(data)
    kinds, tables = gen.run()
    lines = [
        "// Generated by platform/kube/schema/gen_protobuf.py from data/schema.json. Do not edit.",
        '#include "platform/kube/schema/protobuf_model.h"',
        "",
        "namespace platform::kube::schema::proto {",
        "namespace {",
        "",
    ]
    for i, fields in enumerate(tables):
        if not fields:
            continue
        lines.append(f"// {gen.order[i]}")
        lines.append(f"const Field kFields{i}[] = {{")
        for number, key, shape, vtype, msg, omitempty in fields:
            lines.append(f"    {{{number}, {cstr(key)}, Shape::{shape}, Type::{vtype}, {msg}, "
                         f"{'true' if omitempty else 'false'}}},")
        lines.append("};")
    lines += ["", "}  // namespace", "", "const Message kMessages[] = {"]
    for i, fields in enumerate(tables):
        ptr = f"kFields{i}" if fields else "nullptr"
        lines.append(f'    {{"{gen.order[i]}", {ptr}, {len(fields)}}},')
    lines += ["};", f"const size_t kMessageCount = {len(tables)};", "", "const KindMessage kKinds[] = {"]
    for group, version, kind, msg in kinds:
        lines.append(f'    {{"{group}", "{version}", "{kind}", {msg}}},')
    lines += ["};", f"const size_t kKindCount = {len(kinds)};", "",
              "}  // namespace platform::kube::schema::proto", ""]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
