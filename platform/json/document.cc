// Reading, converting and writing Documents.
#include "platform/json/document.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/json/document_writer.h"
#include "platform/json/tape.h"

namespace platform::json {
namespace {

constexpr uint8_t kNullItem = tape::kNull;

// A tree this large (gigabytes) cannot be held as a Document; going on
// would store a wrong value.
[[noreturn]] void tooLarge() {
  std::fputs("fatal: JSON value too large for a Document\n", stderr);
  std::abort();
}

// The first item of the container whose tag is at `p`, and the byte after
// its last one.
const uint8_t* itemsBegin(const uint8_t* p) { return p + tape::kContainerHeader; }
const uint8_t* itemsEnd(const uint8_t* p) {
  return p + tape::kContainerHeader + tape::LoadU32(p + 1);
}

void writeJson(DocumentWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      w.Null();
      return;
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      w.Float(v.get<double>());
      return;
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      // Never produced by our readers; kept as the string of its bytes, as
      // Dump writes it.
      const auto& bytes = v.get_binary();
      w.String(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case Json::value_t::array: {
      size_t at = w.Open(tape::kArray);
      for (const Json& item : v.get_ref<const Json::array_t&>()) writeJson(w, item);
      if (!w.Close(at, static_cast<uint32_t>(v.size()))) tooLarge();
      return;
    }
    case Json::value_t::object: {
      size_t at = w.Open(tape::kObject);
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        w.Key(key);
        writeJson(w, item);
      }
      if (!w.Close(at, static_cast<uint32_t>(v.size()))) tooLarge();
      return;
    }
  }
}

}  // namespace

// --- DocumentWriter

DocumentWriter::DocumentWriter(size_t capacity) { Reserve(capacity < 16 ? 16 : capacity); }

DocumentWriter::~DocumentWriter() { std::free(buf_); }

uint8_t* DocumentWriter::Reserve(size_t n) {
  if (cap_ - size_ < n) {
    size_t cap = std::max(cap_ * 2, size_ + n);
    auto* p = static_cast<uint8_t*>(std::realloc(buf_, cap));
    if (p == nullptr) throw std::bad_alloc();
    buf_ = p;
    cap_ = cap;
  }
  return buf_ + size_;
}

void DocumentWriter::number(tape::Tag tag, const void* v) {
  uint8_t* p = grow(9);
  p[0] = tag;
  std::memcpy(p + 1, v, 8);
}

void DocumentWriter::Key(std::string_view s) {
  uint8_t* p = Reserve(tape::LengthSize(s.size()) + s.size());
  uint8_t* body = tape::StoreLength(p, s.size());
  if (!s.empty()) std::memcpy(body, s.data(), s.size());
  size_ += static_cast<size_t>(body - p) + s.size();
}

size_t DocumentWriter::Open(tape::Tag tag) {
  size_t at = size_;
  uint8_t* p = grow(tape::kContainerHeader);
  p[0] = tag;
  std::memset(p + 1, 0, tape::kContainerHeader - 1);
  return at;
}

bool DocumentWriter::Close(size_t at, uint32_t count, bool in_order) {
  if (!in_order) sortMembers(at, &count);
  size_t bytes = size_ - at - tape::kContainerHeader;
  if (bytes > std::numeric_limits<uint32_t>::max()) return false;
  tape::StoreU32(buf_ + at + 1, static_cast<uint32_t>(bytes));
  tape::StoreU32(buf_ + at + 5, count);
  return true;
}

void DocumentWriter::sortMembers(size_t at, uint32_t* count) {
  members_.clear();
  const uint8_t* p = buf_ + at + tape::kContainerHeader;
  const uint8_t* end = buf_ + size_;
  while (p < end) {
    const uint8_t* value;
    std::string_view key = tape::LoadText(p, &value);
    const uint8_t* next = tape::Skip(value);
    members_.push_back({key, static_cast<size_t>(p - buf_), static_cast<size_t>(next - buf_)});
    p = next;
  }
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  scratch_.clear();
  uint32_t kept = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    // Of equal keys the one read last wins; the stable sort keeps it last.
    if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
    scratch_.insert(scratch_.end(), buf_ + members_[i].begin, buf_ + members_[i].end);
    ++kept;
  }
  std::memcpy(buf_ + at + tape::kContainerHeader, scratch_.data(), scratch_.size());
  size_ = at + tape::kContainerHeader + scratch_.size();
  *count = kept;
}

Document DocumentWriter::Finish() {
  Document doc;
  auto* p = static_cast<uint8_t*>(std::realloc(buf_, size_));
  if (p != nullptr) buf_ = p;  // a failed shrink keeps the larger buffer
  doc.data_.reset(buf_);
  doc.size_ = size_;
  buf_ = nullptr;
  size_ = cap_ = 0;
  return doc;
}

// --- Document

void Document::Free::operator()(uint8_t* p) const { std::free(p); }

Document Document::FromJson(const Json& value) {
  DocumentWriter w;
  writeJson(w, value);
  return w.Finish();
}

View Document::root() const { return View(data_ ? data_.get() : &kNullItem); }

// --- View

Json::value_t View::type() const {
  if (at_ == nullptr) return Json::value_t::null;
  switch (*at_) {
    case tape::kFalse:
    case tape::kTrue:
      return Json::value_t::boolean;
    case tape::kInt:
      return Json::value_t::number_integer;
    case tape::kUint:
      return Json::value_t::number_unsigned;
    case tape::kFloat:
      return Json::value_t::number_float;
    case tape::kString:
      return Json::value_t::string;
    case tape::kArray:
      return Json::value_t::array;
    case tape::kObject:
      return Json::value_t::object;
    default:
      return Json::value_t::null;
  }
}

bool View::is_number() const {
  return at_ != nullptr && (*at_ == tape::kInt || *at_ == tape::kUint || *at_ == tape::kFloat);
}

bool View::is_number_integer() const {
  return at_ != nullptr && (*at_ == tape::kInt || *at_ == tape::kUint);
}

std::string_view View::str() const {
  if (at_ == nullptr || *at_ != tape::kString) return {};
  const uint8_t* next;
  return tape::LoadText(at_ + 1, &next);
}

bool View::boolean() const { return at_ != nullptr && *at_ == tape::kTrue; }

int64_t View::int64() const {
  if (at_ == nullptr) return 0;
  switch (*at_) {
    case tape::kInt:
      return tape::Load<int64_t>(at_ + 1);
    case tape::kUint:
      return static_cast<int64_t>(tape::Load<uint64_t>(at_ + 1));
    case tape::kFloat: {
      double d = tape::Load<double>(at_ + 1);
      // Out of range has no int64 value; 0 rather than undefined behaviour.
      return d > -9.3e18 && d < 9.3e18 ? static_cast<int64_t>(d) : 0;
    }
    default:
      return 0;
  }
}

uint64_t View::uint64() const {
  if (at_ == nullptr) return 0;
  switch (*at_) {
    case tape::kInt:
      return static_cast<uint64_t>(tape::Load<int64_t>(at_ + 1));
    case tape::kUint:
      return tape::Load<uint64_t>(at_ + 1);
    case tape::kFloat: {
      double d = tape::Load<double>(at_ + 1);
      return d >= 0 && d < 1.8e19 ? static_cast<uint64_t>(d) : 0;
    }
    default:
      return 0;
  }
}

double View::number() const {
  if (at_ == nullptr) return 0;
  switch (*at_) {
    case tape::kInt:
      return static_cast<double>(tape::Load<int64_t>(at_ + 1));
    case tape::kUint:
      return static_cast<double>(tape::Load<uint64_t>(at_ + 1));
    case tape::kFloat:
      return tape::Load<double>(at_ + 1);
    default:
      return 0;
  }
}

size_t View::size() const {
  if (at_ == nullptr || (*at_ != tape::kArray && *at_ != tape::kObject)) return 0;
  return tape::LoadU32(at_ + 5);
}

View View::find(std::string_view key) const {
  if (at_ == nullptr || *at_ != tape::kObject) return View();
  const uint8_t* p = itemsBegin(at_);
  const uint8_t* end = itemsEnd(at_);
  while (p < end) {
    const uint8_t* value;
    std::string_view k = tape::LoadText(p, &value);
    int c = k.compare(key);
    if (c == 0) return View(value);
    if (c > 0) break;  // keys are sorted: it is not there
    p = tape::Skip(value);
  }
  return View();
}

View View::operator[](std::string_view key) const {
  View v = find(key);
  return v ? v : View(&kNullItem);
}

View::Range<View::ElementIterator> View::elements() const {
  if (at_ == nullptr || *at_ != tape::kArray) return {};
  return {ElementIterator(itemsBegin(at_)), ElementIterator(itemsEnd(at_))};
}

View::Range<View::MemberIterator> View::members() const {
  if (at_ == nullptr || *at_ != tape::kObject) return {};
  return {MemberIterator(itemsBegin(at_)), MemberIterator(itemsEnd(at_))};
}

View::ElementIterator& View::ElementIterator::operator++() {
  at_ = tape::Skip(at_);
  return *this;
}

View::Member View::MemberIterator::operator*() const {
  const uint8_t* value;
  std::string_view key = tape::LoadText(at_, &value);
  return {key, View(value)};
}

View::MemberIterator& View::MemberIterator::operator++() {
  const uint8_t* value;
  tape::LoadText(at_, &value);
  at_ = tape::Skip(value);
  return *this;
}

Json View::ToJson() const {
  switch (type()) {
    case Json::value_t::boolean:
      return boolean();
    case Json::value_t::number_integer:
      return tape::Load<int64_t>(at_ + 1);
    case Json::value_t::number_unsigned:
      return tape::Load<uint64_t>(at_ + 1);
    case Json::value_t::number_float:
      return tape::Load<double>(at_ + 1);
    case Json::value_t::string:
      return std::string(str());
    case Json::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(size());
      for (View e : elements()) items.push_back(e.ToJson());
      return out;
    }
    case Json::value_t::object: {
      std::vector<Json::object_t::value_type> members;
      members.reserve(size());
      for (auto [key, value] : this->members())
        members.emplace_back(std::string(key), value.ToJson());
      Json out = Json::object();
      out.get_ref<Json::object_t&>() = Json::object_t::FromSorted(members);
      return out;
    }
    default:
      return nullptr;
  }
}

// --- Text

void AppendDump(std::string& out, View value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.boolean() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(tape::Load<int64_t>(value.at_ + 1));
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(tape::Load<uint64_t>(value.at_ + 1));
      return;
    case Json::value_t::number_float:
      out += FormatFloat(tape::Load<double>(value.at_ + 1));
      return;
    case Json::value_t::string:
      AppendQuoted(out, value.str());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (View e : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        AppendDump(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto [key, item] : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, key);
        out.push_back(':');
        AppendDump(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

std::string Dump(const Document& doc) {
  std::string out;
  out.reserve(doc.bytes());
  AppendDump(out, doc.root());
  return out;
}

// --- Fields

std::string StringField(View obj, std::string_view key, std::string_view def) {
  View v = obj.find(key);
  return std::string(v.is_string() ? v.str() : def);
}

bool BoolField(View obj, std::string_view key, bool def) {
  View v = obj.find(key);
  return v.is_bool() ? v.boolean() : def;
}

int64_t IntField(View obj, std::string_view key, int64_t def) {
  View v = obj.find(key);
  if (v.is_number_unsigned()) {
    uint64_t u = v.uint64();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : def;
  }
  return v.type() == Json::value_t::number_integer ? v.int64() : def;
}

}  // namespace platform::json
