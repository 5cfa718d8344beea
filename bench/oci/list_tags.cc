// Lists the tags of one repository with our registry client and prints how
// many there are: the timed side of run.sh's comparison with skopeo. With
// RUNS it lists that many times in one process, each time with a new Client
// as the controller does per scan, and prints the median milliseconds.
//   oci_list_tags 127.0.0.1:5000 team/app [RUNS]
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "platform/oci/client.h"

namespace {

platform::core::Result<size_t> ListOnce(const std::string& registry, const std::string& path) {
  platform::oci::Client client({});
  auto tags = client.ListTags(platform::core::Context::Background(), {registry, path, false});
  if (!tags) return tags.error();
  return tags->size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: oci_list_tags REGISTRY PATH [RUNS]\n";
    return 2;
  }
  const int runs = argc == 4 ? std::max(1, std::stoi(argv[3])) : 0;
  if (runs == 0) {
    auto count = ListOnce(argv[1], argv[2]);
    if (!count) {
      std::cerr << count.error().text() << "\n";
      return 1;
    }
    std::cout << *count << "\n";
    return 0;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto count = ListOnce(argv[1], argv[2]);
    if (!count) {
      std::cerr << count.error().text() << "\n";
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::cout << static_cast<int64_t>(ms[ms.size() / 2]) << "\n";
  return 0;
}
