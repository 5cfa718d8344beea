// libFuzzer target for the Document reader: any input must read exactly as
// Parse reads it (the same refusal and error text, or the same value and the
// same text out), and a Document made from the Json must write the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/document.h"
#include "platform/json/json.h"

using platform::json::Document;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto want = platform::json::Parse(text);
  auto doc = Document::Parse(text);
  if (want.ok() != doc.ok()) std::abort();
  if (!want.ok()) {
    if (want.error().text() != doc.error().text()) std::abort();
    return 0;
  }
  std::string dumped = platform::json::Dump(*want);
  if (platform::json::Dump(*doc) != dumped) std::abort();
  if (doc->ToJson() != *want) std::abort();
  if (platform::json::Dump(Document::FromJson(*want)) != dumped) std::abort();
  return 0;
}
