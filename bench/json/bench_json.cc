// bench_json heap           heap per cached object against its JSON size: in
//                           the informer store (a Document per object plus
//                           the store's entry) and, for reference, as a Json
//                           tree
// bench_json gen MB FILE    writes a Kubernetes List of about MB megabytes
// bench_json read FILE N [json|document]
//                           reads FILE N times with Parse (json, the
//                           default) or Document::Parse, prints the median
//                           seconds
//
// "read" times one parse and the release of the tree it built, the same work
// Python's json.loads does; the file is read into memory first.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/json/objects.h"
#include "platform/json/document.h"
#include "platform/json/json.h"
#include "platform/kube/cache/store.h"

namespace {

using platform::json::Json;

size_t HeapInUse() { return mallinfo2().uordblks; }

void Report(const char* name, const char* form, size_t heap, int count, size_t text_bytes) {
  double per_object = double(heap) / count, json_size = double(text_bytes) / count;
  std::printf("%-28s %-10s heap/object %7.0f B   JSON/object %6.0f B   ratio %5.2f\n", name, form,
              per_object, json_size, per_object / json_size);
}

// Parses `count` texts of `make` and keeps them as the informer store does
// (each parsed, then upserted), and as Json trees for reference.
void Heap(const char* name, int count, const std::function<Json(int)>& make) {
  std::vector<std::string> texts;
  size_t text_bytes = 0;
  for (int i = 0; i < count; ++i) {
    texts.push_back(platform::json::Dump(make(i)));
    text_bytes += texts.back().size();
  }
  {
    platform::kube::cache::Store store;
    malloc_trim(0);
    size_t before = HeapInUse();
    for (const auto& t : texts) store.Upsert(*platform::json::Parse(t));
    malloc_trim(0);
    Report(name, "store", HeapInUse() - before, count, text_bytes);
  }
  {
    std::vector<Json> cache;
    malloc_trim(0);
    size_t before = HeapInUse();
    cache.reserve(count);
    for (const auto& t : texts) cache.push_back(*platform::json::Parse(t));
    Report(name, "Json tree", HeapInUse() - before, count, text_bytes);
  }
}

int Gen(double megabytes, const char* path) {
  Json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", Json::array()}};
  size_t size = 0;
  for (int i = 0; size < megabytes * 1e6; ++i) {
    Json item = i % 3 == 0   ? bench::json::ConfigMap(i)
                : i % 3 == 1 ? bench::json::DeploymentWithStatus(i)
                             : bench::json::Pod(i);
    size += platform::json::Dump(item).size() + 1;
    list["items"].push_back(std::move(item));
  }
  std::ofstream(path, std::ios::binary) << platform::json::Dump(list);
  return 0;
}

// Times Parse ("json") or Document::Parse ("document") on the file.
int Read(const char* path, int iterations, const std::string& form) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  std::vector<double> seconds;
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    platform::core::Error err;
    if (form == "document") {
      auto doc = platform::json::Document::Parse(text);
      if (!doc.ok()) err = doc.error();
    } else {
      auto doc = platform::json::Parse(text);
      if (!doc.ok()) err = doc.error();
    }
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "heap" && argc == 2) {
    Heap("10000 ConfigMaps", 10000, bench::json::ConfigMap);
    Heap("1000 Deployments with status", 1000, bench::json::DeploymentWithStatus);
    return 0;
  }
  if (cmd == "gen" && argc == 4) return Gen(std::stod(argv[2]), argv[3]);
  if (cmd == "read" && (argc == 4 || argc == 5))
    return Read(argv[2], std::stoi(argv[3]), argc == 5 ? argv[4] : "json");
  std::fprintf(stderr, "usage: bench_json heap | gen MB FILE | read FILE N\n");
  return 2;
}
