// Lists the tags of one repository with our registry client and prints how
// many there are: the timed side of run.sh's comparison with skopeo.
//   oci_list_tags 127.0.0.1:5000 team/app
#include <iostream>

#include "platform/oci/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: oci_list_tags REGISTRY PATH\n";
    return 2;
  }
  platform::oci::Client client({});
  auto tags = client.ListTags(platform::core::Context::Background(), {argv[1], argv[2], false});
  if (!tags) {
    std::cerr << tags.error().text() << "\n";
    return 1;
  }
  std::cout << tags->size() << "\n";
  return 0;
}
