// What the apply fuzz target runs on each input, kept in a library so that
// the fuzz build takes it and everything it links.
#pragma once

#include <string_view>

namespace test::ssa::fuzz {

// Reads `text` as manifests and applies what the reader keeps, then every
// document as it is, twice through the apply engine against the in-memory
// API server stand-in. Outside input may make an object fail, never throw.
void ReadAndApply(std::string_view text);

}  // namespace test::ssa::fuzz
