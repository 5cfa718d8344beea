// List and dictionary functions of the library. Dictionaries are the maps
// of value.h: "set" and "unset" change the dictionary they are given, as
// templates expect; "keys" and "values" come out in sorted key order.
#include <fmt/format.h>

#include <algorithm>

#include "platform/template/convert.h"

namespace platform::tmpl::internal {
namespace {

using core::Error;
using core::Result;
using K = Value::Kind;

// The pointer refers to the map inside v, so v must outlive it. Unlike ToList, this refuses nil
// instead of treating it as empty.
Result<const Value::Map*> Dict(const Value& v, std::string_view name) {
  if (!v.is(K::kMap)) {
    return Error::New(fmt::format("{}: cannot use type {} as a dictionary", name, v.TypeName()));
  }
  return &v.AsMap();
}

// Equality is CompareKeys giving 0, found by a linear scan, so "uniq" and "without" compare each
// element against a whole list.
bool Contains(const Value::List& l, const Value& x) {
  return std::any_of(l.begin(), l.end(), [&](const Value& e) { return CompareKeys(e, x) == 0; });
}

// A list function of one list argument at position `at`.
template <typename F>
Function ListFn(int min, int max, std::string name, size_t at, F f) {
  // ToList returns a list of its own, and a function that takes its List by value gets a further
  // copy, so it may change it without touching the template's list. The minimum count must be
  // greater than "at", because a[at] is read unchecked.
  return Fn(min, max, [name, at, f](const Args& a) -> Result<Value> {
    auto l = ToList(a[at], name);
    if (!l.ok()) return l.error();
    return f(*l, a);
  });
}

// Adds to dst what it lacks; existing entries win, except that two maps under one key are merged
// in turn. Merging {a: 2, b: {y: 2}} into {a: 1, b: {x: 1}} gives {a: 1, b: {x: 1, y: 2}}.
void Merge(Value::Map& dst, const Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it == dst.end()) {
      dst.emplace(k, v);
    } else if (it->second.is(K::kMap) && v.is(K::kMap)) {
      Merge(it->second.MutableMap(), v.AsMap());
    }
  }
}

}  // namespace

void AddCollectionFunctions(FuncMap& m) {
  m["list"] = Fn(0, -1, [](const Args& a) -> Result<Value> { return Value::FromList(a); });
  m["first"] = ListFn(1, 1, "first", 0, [](const Value::List& l, const Args&) -> Result<Value> {
    // An empty list gives nil rather than an error, and so does "last".
    return l.empty() ? Value::Nil() : l.front();
  });
  m["last"] = ListFn(1, 1, "last", 0, [](const Value::List& l, const Args&) -> Result<Value> {
    return l.empty() ? Value::Nil() : l.back();
  });
  m["rest"] = ListFn(1, 1, "rest", 0, [](const Value::List& l, const Args&) -> Result<Value> {
    // The empty case must leave early, since begin() + 1 would lie past the end; "initial" has the
    // same guard for end() - 1.
    if (l.empty()) return Value::FromList({});
    return Value::FromList(Value::List(l.begin() + 1, l.end()));
  });
  m["initial"] = ListFn(1, 1, "initial", 0, [](const Value::List& l, const Args&) -> Result<Value> {
    if (l.empty()) return Value::FromList({});
    return Value::FromList(Value::List(l.begin(), l.end() - 1));
  });
  // Returns a new list; the one passed in keeps its length. "push" is a second name for the same
  // function.
  auto append = ListFn(2, 2, "append", 0, [](Value::List l, const Args& a) -> Result<Value> {
    l.push_back(a[1]);
    return Value::FromList(std::move(l));
  });
  m["append"] = append;
  m["push"] = append;
  m["prepend"] = ListFn(2, 2, "prepend", 0, [](Value::List l, const Args& a) -> Result<Value> {
    l.insert(l.begin(), a[1]);
    return Value::FromList(std::move(l));
  });
  m["concat"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    Value::List out;
    for (const Value& v : a) {
      // A nil argument becomes an empty list and adds nothing, but another value that is not a
      // list stops with an error.
      auto l = ToList(v, "concat");
      if (!l.ok()) return l.error();
      out.insert(out.end(), l->begin(), l->end());
    }
    return Value::FromList(std::move(out));
  });
  m["reverse"] = ListFn(1, 1, "reverse", 0, [](Value::List l, const Args&) -> Result<Value> {
    std::reverse(l.begin(), l.end());
    return Value::FromList(std::move(l));
  });
  m["uniq"] = ListFn(1, 1, "uniq", 0, [](const Value::List& l, const Args&) -> Result<Value> {
    Value::List out;
    for (const Value& v : l) {
      // Tested against the output so far, so the first of several equal elements stays and the
      // order is kept.
      if (!Contains(out, v)) out.push_back(v);
    }
    return Value::FromList(std::move(out));
  });
  m["without"] =
      ListFn(1, -1, "without", 0, [](const Value::List& l, const Args& a) -> Result<Value> {
        Value::List drop(a.begin() + 1, a.end()), out;
        for (const Value& v : l) {
          if (!Contains(drop, v)) out.push_back(v);
        }
        return Value::FromList(std::move(out));
      });
  // The list is the second argument, which lets it be piped in: "$l | has 2". "chunk" is arranged
  // the same way.
  m["has"] = ListFn(2, 2, "has", 1, [](const Value::List& l, const Args& a) -> Result<Value> {
    return Value::Bool(Contains(l, a[0]));
  });
  m["compact"] = ListFn(1, 1, "compact", 0, [](const Value::List& l, const Args&) -> Result<Value> {
    Value::List out;
    for (const Value& v : l) {
      // Uses Empty, so 0, false and "" go as well as nil, while records stay.
      if (!Empty(v)) out.push_back(v);
    }
    return Value::FromList(std::move(out));
  });
  m["chunk"] = ListFn(2, 2, "chunk", 1, [](const Value::List& l, const Args& a) -> Result<Value> {
    int64_t size = ToInt(a[0]);
    // Rejecting sizes below 1 also keeps the loop from standing still. ToInt gives 0 for text that
    // is no number, which ends up here too.
    if (size < 1) return Error::New("chunk: size must be positive");
    Value::List out;
    for (size_t i = 0; i < l.size(); i += size) {
      // The last chunk may be short: five elements with size 2 give chunks of 2, 2 and 1.
      size_t end = std::min(l.size(), i + static_cast<size_t>(size));
      out.push_back(Value::FromList(Value::List(l.begin() + i, l.begin() + end)));
    }
    return Value::FromList(std::move(out));
  });

  m["dict"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    Value::Map d;
    for (size_t i = 0; i < a.size(); i += 2) {
      // Keys are stored as text, so 1 and "1" are the same key, and a later duplicate replaces the
      // earlier value. A last key without a value gets "": dict "a" 1 "b" gives {a: 1, b: ""}.
      d.insert_or_assign(Value::String(Str(a[i])), i + 1 < a.size() ? a[i + 1] : Value::String(""));
    }
    return Value::FromMap(std::move(d));
  });
  m["get"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    auto d = Dict(a[0], "get");
    if (!d.ok()) return d.error();
    // The key goes through Str just as "dict" and "set" do, or numeric keys would not be found. A
    // missing key gives "", not nil.
    auto it = (*d)->find(Value::String(Str(a[1])));
    return it == (*d)->end() ? Value::String("") : it->second;
  });
  m["set"] = Fn(3, 3, [](const Args& a) -> Result<Value> {
    // Check the kind before MutableMap is used. The dictionary itself is returned, so calls can be
    // chained.
    if (auto d = Dict(a[0], "set"); !d.ok()) return d.error();
    a[0].MutableMap().insert_or_assign(Value::String(Str(a[1])), a[2]);
    return a[0];
  });
  m["unset"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    if (auto d = Dict(a[0], "unset"); !d.ok()) return d.error();
    a[0].MutableMap().erase(Value::String(Str(a[1])));
    return a[0];
  });
  m["hasKey"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    auto d = Dict(a[0], "hasKey");
    if (!d.ok()) return d.error();
    return Value::Bool((*d)->count(Value::String(Str(a[1]))) > 0);
  });
  m["keys"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    Value::List out;
    for (const Value& v : a) {
      auto d = Dict(v, "keys");
      if (!d.ok()) return d.error();
      // With several dictionaries the keys are appended one dictionary after another: the order is
      // sorted within each, and a key they share appears repeatedly.
      for (const auto& [k, e] : **d) out.push_back(k);
    }
    return Value::FromList(std::move(out));
  });
  m["values"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    auto d = Dict(a[0], "values");
    if (!d.ok()) return d.error();
    Value::List out;
    for (const auto& [k, e] : **d) out.push_back(e);
    return Value::FromList(std::move(out));
  });
  // Builds both functions, which differ only in whether a listed key is kept or dropped. The
  // result is a new map, and names the dictionary lacks are ignored.
  auto pick = [](bool keep) {
    return Fn(1, -1, [keep](const Args& a) -> Result<Value> {
      auto d = Dict(a[0], keep ? "pick" : "omit");
      if (!d.ok()) return d.error();
      Value::List names;
      for (size_t i = 1; i < a.size(); ++i) names.push_back(Value::String(Str(a[i])));
      Value::Map out;
      for (const auto& [k, e] : **d) {
        if (Contains(names, k) == keep) out.emplace(k, e);
      }
      return Value::FromMap(std::move(out));
    });
  };
  m["pick"] = pick(true);
  m["omit"] = pick(false);
  // Changes and returns the first dictionary. Sources are handled from left to right, so among
  // them the earliest value for a key wins.
  m["merge"] = Fn(1, -1, [](const Args& a) -> Result<Value> {
    if (auto d = Dict(a[0], "merge"); !d.ok()) return d.error();
    for (size_t i = 1; i < a.size(); ++i) {
      auto src = Dict(a[i], "merge");
      if (!src.ok()) return src.error();
      Merge(a[0].MutableMap(), **src);
    }
    return a[0];
  });
  m["dig"] = Fn(3, -1, [](const Args& a) -> Result<Value> {
    // dig "a" "b" default dict
    auto d = Dict(a.back(), "dig");
    if (!d.ok()) return d.error();
    const Value* cur = &a.back();
    // The last two arguments are the default and the dictionary, so the path is what comes before:
    // in dig "a" "b" 0 $d there are four arguments and i takes 0 and 1.
    for (size_t i = 0; i + 2 < a.size(); ++i) {
      // A path that runs into something other than a map gives the default, just like a missing
      // key. A nil found at the end of the path is returned as it is.
      if (!cur->is(K::kMap)) return a[a.size() - 2];
      auto it = cur->AsMap().find(Value::String(Str(a[i])));
      if (it == cur->AsMap().end()) return a[a.size() - 2];
      cur = &it->second;
    }
    return *cur;
  });
  m["pluck"] = Fn(1, -1, [](const Args& a) -> Result<Value> {
    Value::List out;
    Value key = Value::String(Str(a[0]));
    for (size_t i = 1; i < a.size(); ++i) {
      auto d = Dict(a[i], "pluck");
      if (!d.ok()) return d.error();
      // Dictionaries without the key are skipped, so the result can be shorter than the input: "a"
      // over {a: 1}, {b: 2}, {a: 3} gives 1 and 3.
      if (auto it = (*d)->find(key); it != (*d)->end()) out.push_back(it->second);
    }
    return Value::FromList(std::move(out));
  });
}

}  // namespace platform::tmpl::internal
