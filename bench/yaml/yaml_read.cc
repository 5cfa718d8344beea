// Reads a file with the project's JSON or YAML reader and prints how many
// top-level values it held; the benchmark times this whole process.
//
//   yaml_read yaml FILE   every document of a YAML stream
//   yaml_read json FILE   one JSON text
//   yaml_read emit FILE   read the YAML stream, then write it back as YAML
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: yaml_read yaml|json|emit FILE\n";
    return 2;
  }
  std::string mode = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[2] << "\n";
    return 1;
  }
  std::string text;
  in.seekg(0, std::ios::end);
  text.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0, std::ios::beg);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));

  if (mode == "json") {
    auto v = platform::json::Parse(text);
    if (!v.ok()) {
      std::cerr << v.error().text() << "\n";
      return 1;
    }
    std::cout << v->size() << "\n";
    return 0;
  }
  auto docs = platform::yaml::ParseDocuments(text);
  if (!docs.ok()) {
    std::cerr << docs.error().text() << "\n";
    return 1;
  }
  if (mode == "emit") {
    std::string out = platform::yaml::EmitDocuments(*docs);
    std::cout << out.size() << "\n";
    return 0;
  }
  std::cout << docs->size() << "\n";
  return 0;
}
