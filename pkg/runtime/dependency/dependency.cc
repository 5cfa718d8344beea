#include "pkg/runtime/dependency/dependency.h"

#include <map>

namespace pkg::runtime::dependency {
namespace {

enum class Mark { kUnmarked, kTemporary, kPermanent };

}  // namespace

platform::core::Result<std::vector<NamespacedObjectReference>> Sort(
    const std::vector<const Dependent*>& objects) {
  // Vertices are numbered in the order they are first seen.
  std::map<NamespacedObjectReference, size_t> index;
  std::vector<NamespacedObjectReference> vertices;
  std::vector<std::vector<size_t>> edges;
  auto vertex = [&](const NamespacedObjectReference& ref) {
    auto [it, inserted] = index.emplace(ref, vertices.size());
    if (inserted) {
      vertices.push_back(ref);
      edges.emplace_back();
    }
    return it->second;
  };

  std::vector<size_t> inputs;
  for (const Dependent* obj : objects) {
    size_t u = vertex({obj->GetName(), obj->GetNamespace()});
    inputs.push_back(u);
    for (NamespacedObjectReference dep : obj->GetDependsOn()) {
      if (dep.namespace_.empty()) dep.namespace_ = obj->GetNamespace();
      size_t v = vertex(dep);
      edges[u].push_back(v);
    }
  }

  std::vector<Mark> marks(vertices.size(), Mark::kUnmarked);
  std::vector<NamespacedObjectReference> result;
  // An explicit stack of (vertex, next edge) keeps long chains off the call
  // stack.
  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t start : inputs) {
    if (marks[start] != Mark::kUnmarked) continue;
    marks[start] = Mark::kTemporary;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      auto& [u, next] = stack.back();
      if (next == edges[u].size()) {
        marks[u] = Mark::kPermanent;
        result.push_back(vertices[u]);
        stack.pop_back();
        continue;
      }
      size_t v = edges[u][next++];
      if (marks[v] == Mark::kPermanent) continue;
      if (marks[v] == Mark::kTemporary) {
        // The path runs from the first visited vertex down to u, then v again.
        std::string text;
        for (const auto& [w, _] : stack) text += vertices[w].String() + " -> ";
        text += vertices[v].String();
        return platform::core::Error::New("circular dependency detected: " + text);
      }
      marks[v] = Mark::kTemporary;
      stack.push_back({v, 0});
    }
  }
  return result;
}

}  // namespace pkg::runtime::dependency
