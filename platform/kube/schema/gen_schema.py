#!/usr/bin/python3
"""Turns the built-in kind schema (data/schema.json) into a compact model
embedded in a C++ source file.

The model keeps only what the object-semantics library needs: per struct type
its JSON fields (inline fields flattened in place, skipped fields dropped) with
resolved type expressions, list/map/struct merge types, patch strategies, and
the Go names used when values are printed in Go syntax. Usage:

    gen_schema.py <schema.json> <output.cc>
"""
import json
import sys

META = "k8s.io/apimachinery/pkg/apis/meta/v1."
SPECIAL = {
    META + "Time": "time",
    META + "MicroTime": "microtime",
    META + "Duration": "duration",
    META + "GroupVersion": "string",
    META + "FieldsV1": "raw",
    "k8s.io/apimachinery/pkg/api/resource.Quantity": "quantity",
    "k8s.io/apimachinery/pkg/api/resource.QuantityValue": "quantity",
    "k8s.io/apimachinery/pkg/util/intstr.IntOrString": "int-or-string",
    "k8s.io/apimachinery/pkg/runtime.RawExtension": "raw",
    "k8s.io/apimachinery/pkg/runtime.Unknown": "raw",
}
BUILTIN = {
    "string": "string", "bool": "boolean",
    "int": "integer", "int8": "integer", "int16": "integer", "int32": "integer",
    "int64": "integer", "uint": "integer", "uint8": "integer", "uint16": "integer",
    "uint32": "integer", "uint64": "integer", "float32": "number", "float64": "number",
}


def main():
    src, out = sys.argv[1], sys.argv[2]
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    types = data["types"]

    def pkg_name(type_id):
        pkg = type_id.rsplit(".", 1)[0]
        return pkg.rsplit("/", 1)[-1]

    def go_name(node):
        k = node["kind"]
        if k == "builtin":
            return node["name"]
        if k == "pointer":
            return "*" + go_name(node["elem"])
        if k == "slice":
            return "[]" + go_name(node["elem"])
        if k == "bytes":
            return "[]uint8"
        if k == "map":
            return "map[" + go_name(node["key"]) + "]" + go_name(node["elem"])
        if k == "ref":
            return pkg_name(node["ref"]) + "." + node["ref"].rsplit(".", 1)[1]
        if k == "interface":
            return "interface {}"
        return "interface {}"

    def expr(node):
        """Resolved wire type of a type node; pointers are unwrapped."""
        k = node["kind"]
        if k == "pointer":
            return expr(node["elem"])
        if k == "builtin":
            return {"s": BUILTIN.get(node["name"], "string")}
        if k == "bytes":
            return {"s": "bytes"}
        if k == "interface":
            return {"s": "any"}
        if k == "slice":
            return {"l": expr(node["elem"])}
        if k == "map":
            return {"m": expr(node["elem"])}
        if k == "ref":
            ref = node["ref"]
            if ref in SPECIAL:
                return {"s": SPECIAL[ref]}
            t = types[ref]
            if t["kind"] in ("named", "alias"):
                e = expr(t["resolved"])
                if "s" in e and t["kind"] == "named":
                    e = dict(e)
                return e
            if t["kind"] == "interface":
                return {"s": "any"}
            return {"r": ref}
        return {"s": "any"}

    def is_pointer(node):
        if node["kind"] == "pointer":
            return True
        return False

    def flatten(type_id, seen):
        t = types[type_id]
        fields = []
        for f in t.get("fields", []):
            if f.get("skip"):
                continue
            if f["inline"]:
                node = f["type"]
                if node["kind"] == "pointer":
                    node = node["elem"]
                fields.extend(flatten(node["ref"], seen))
                continue
            if f["json"] is None:
                continue
            e = expr(f["type"])
            m = f.get("markers", {})
            ps = f.get("patchStrategy", "")
            pk = f.get("patchMergeKey", "")
            if "l" in e:
                lt = m.get("listType")
                keys = m.get("listMapKey", [])
                if lt is None:
                    if ps in ("merge", "merge,retainKeys"):
                        lt = "map" if pk else "set"
                        keys = [pk] if pk else []
                    else:
                        lt = "atomic"
                e["lt"] = lt
                if lt == "map":
                    e["k"] = keys
            if "m" in e and m.get("mapType") == "atomic":
                e["mt"] = "atomic"
            if e.get("s") == "bytes" and m.get("listType"):
                pass
            out = {"n": f["json"], "g": f["name"], "gt": go_name(f["type"]), "t": e}
            if f["omitempty"]:
                out["o"] = 1
            if is_pointer(f["type"]) or f["type"]["kind"] in ("slice", "map", "bytes", "interface"):
                out["p"] = 1
            if ps:
                out["ps"] = ps
            if pk:
                out["pk"] = pk
            if m.get("structType"):
                out["st"] = m["structType"]
            fields.append(out)
        return fields

    model_types = {}
    for type_id, t in types.items():
        if t["kind"] != "struct" or type_id in SPECIAL:
            continue
        entry = {"go": pkg_name(type_id) + "." + t["name"], "f": flatten(type_id, set())}
        if t.get("markers", {}).get("structType") == "atomic":
            entry["a"] = 1
        model_types[type_id] = entry

    kinds = []
    for k in data["kinds"]:
        kinds.append({
            "g": k["group"], "v": k["version"], "k": k["kind"], "t": k["type"],
            "st": 1 if k["hasStatus"] else 0,
            "cs": 1 if k.get("genclientNonNamespaced") else 0,
            "lk": k.get("listKind") or "",
        })
    model = json.dumps({"types": model_types, "kinds": kinds}, separators=(",", ":"),
                       sort_keys=True)

    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated by platform/kube/schema/gen_schema.py from data/schema.json. Do not edit.\n")
        f.write("#include <string_view>\n\nnamespace platform::kube::schema::internal {\n\n")
        f.write("extern const std::string_view kBuiltinModel;\n")
        f.write("const std::string_view kBuiltinModel =\n")
        step = 8000
        for i in range(0, len(model), step):
            f.write('    R"__model__(' + model[i:i + step] + ')__model__"\n')
        f.write(";\n\n}  // namespace platform::kube::schema::internal\n")


if __name__ == "__main__":
    main()
