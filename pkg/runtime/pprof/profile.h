// Building profiles in the pprof wire format (gzip-compressed
// profile.proto) from stacks of program counters, symbolised with the
// dynamic symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pkg::runtime::pprof {

using Stack = std::vector<uintptr_t>;

struct Sample {
  Stack stack;
  std::vector<int64_t> values;
  std::vector<std::pair<std::string, std::string>> labels;
};

struct ProfileData {
  std::vector<std::pair<std::string, std::string>> sample_types;  // (type, unit)
  std::vector<Sample> samples;
  std::pair<std::string, std::string> period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;
  int64_t duration_nanos = 0;
};

// The serialised, gzip-compressed profile.
std::string EncodeProfile(const ProfileData& p);

// "name+0x1f" for a program counter, or its address in hexadecimal.
std::string Symbolize(uintptr_t pc);

}  // namespace pkg::runtime::pprof
