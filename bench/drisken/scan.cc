// One full ImageRepository scan, timed: listing, exclusion filter, sort,
// store in the tag database and the status write, through the reconciler
// against an in-memory API client and a real registry.
//   drisken_scan REGISTRY REPO DB-DIR [RUNS]
// Prints the median milliseconds of RUNS scans (default 5) and the tag count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "drisken/api/v1/image.h"
#include "drisken/internal/controller/reconciler.h"
#include "drisken/internal/database/database.h"
#include "pkg/runtime/patch/client.h"
#include "platform/kube/testing/fake_client.h"

namespace v1 = drisken::api::v1;
using platform::kube::Json;

// Exits with 2 on wrong usage and with 1 when the database, the seeding or a timed scan fails, in
// which case no median is printed.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: drisken_scan REGISTRY REPO DB-DIR [RUNS]\n");
    return 2;
  }
  const std::string image = std::string(argv[1]) + "/" + argv[2];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  auto db = drisken::database::TagDatabase::Open(argv[3], 1 << 28);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return 1;
  }
  auto client_ptr = std::make_shared<platform::kube::testing::FakeClient>(
      std::vector<platform::kube::RESTMapping>{platform::kube::RESTMapping{
          {v1::kGroup, v1::kVersion, "imagerepositories"}, v1::ImageRepositoryKind(), true}});
  // The reconciler below gets plain pointers to this client, the scheme, the writer and the
  // options. They are declared before it and so outlive it.
  platform::kube::testing::FakeClient& client = *client_ptr;
  platform::kube::types::Scheme scheme;
  (void)v1::AddToScheme(scheme);
  pkg::runtime::patch::KubeClient writer(client);
  drisken::registry::AuthOptionsGetter options(client_ptr, client, std::nullopt);
  drisken::controller::ImageRepositoryReconciler rec;
  // One in-memory client serves as both client and reader and sits behind the status writer, so
  // what one pass writes is what the next one reads.
  rec.shared.Client = &client;
  rec.shared.APIReader = &client;
  rec.shared.StatusWriter = &writer;
  rec.shared.Scheme = &scheme;
  rec.shared.AuthOptionsGetter = &options;
  rec.Database = db->get();

  std::vector<double> ms;
  const auto ctx = platform::core::Context::Background();
  for (int i = 0; i < runs; ++i) {
    // A new object for each run, so no timed scan finds the result of an earlier one in its
    // status. All of them name the same image.
    const std::string name = "app-" + std::to_string(i);
    Json obj = {{"apiVersion", "image.belzin/v1"},
                {"kind", "ImageRepository"},
                {"metadata", {{"name", name}, {"namespace", "bench"}, {"generation", 1}}},
                {"spec", {{"image", image}, {"interval", "1h"}}}};
    if (auto e = client.Seed(obj)) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
    // The first pass only adds the finalizer.
    (void)rec.Reconcile(ctx, {"bench", name});
    // Seeding and the finalizer pass are done by now, so the time covers a single Reconcile call.
    auto start = std::chrono::steady_clock::now();
    auto r = rec.Reconcile(ctx, {"bench", name});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
  }
  // The first object is enough for the tag count, as every run scanned the same repository.
  auto got = client.Get(ctx, v1::ImageRepositoryKind(), "bench", "app-0");
  std::sort(ms.begin(), ms.end());
  // With 5 runs this is index 2, the middle one; with 4 it is the slower of the two middle runs.
  std::printf("%.0f %s\n", ms[ms.size() / 2],
              got.ok() ? (*got)["status"]["lastScanResult"]["tagCount"].dump().c_str() : "?");
  return 0;
}
