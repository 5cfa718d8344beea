/*
 * Serves the process's runtime profiles over HTTP under /debug/pprof/. GetHandlers switches on
 * mutex sampling if it is off and hands out a path-to-handler table that is built once. The
 * profile handlers fill a ProfileData from the sampler, the thread stacks or the allocator totals,
 * and SendProfile encodes it as a download; the index, the command line, symbol lookup and the
 * readable thread dump are sent as text or HTML. The handlers keep no state of their own between
 * requests.
 */
#include "pkg/runtime/pprof/pprof.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "pkg/runtime/pprof/profile.h"
#include "pkg/runtime/pprof/sampler.h"
#include "platform/core/files.h"

namespace pkg::runtime::pprof {
namespace {

namespace server = platform::http::server;
using platform::core::Context;

constexpr int kMutexRate = 5;

// An empty `disposition` leaves the header out, so the body is shown in place rather than
// downloaded.
void Send(server::ResponseWriter& w, int status, std::string content_type, std::string body,
          std::string disposition = "") {
  server::Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}, {"X-Content-Type-Options", "nosniff"}};
  if (!disposition.empty())
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + disposition + "\"");
  r.body = std::move(body);
  (void)w.Send(r);
}

void SendProfile(server::ResponseWriter& w, const std::string& name, const ProfileData& p) {
  Send(w, 200, "application/octet-stream", EncodeProfile(p), name);
}

// The first matching key wins, and a missing key looks the same as an empty value.
std::string QueryValue(const server::Request& req, std::string_view key) {
  for (const auto& [k, v] : server::ParseQuery(req.query)) {
    if (k == key) return v;
  }
  return "";
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "seconds" of a profile request: default `def`, at most an hour.
bool Seconds(const server::Request& req, server::ResponseWriter& w, int def, int* out) {
  // On false the 400 has already been sent and the caller must simply return. The whole string has
  // to be a number from 1 to 3600, so "30s", "0" and "3601" are all refused.
  std::string s = QueryValue(req, "seconds");
  *out = def;
  if (s.empty()) return true;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > 3600) {
    Send(w, 400, "text/plain; charset=utf-8", "bad seconds\n");
    return false;
  }
  *out = v;
  return true;
}

void CPUProfile(server::Request& req, server::ResponseWriter& w, int def_seconds) {
  int seconds;
  if (!Seconds(req, w, def_seconds, &seconds)) return;
  // The profile ends early when the client goes away.
  auto ctx = Context::WithCancel(Context::Background());
  // Declared after `ctx`, which it captures by reference, so it is destroyed first; its destructor
  // waits for a callback running on another thread, and none can touch a dead context.
  std::stop_callback on_gone(w.DoneToken(), [&] { ctx.cancel(); });
  ProfileData p;
  if (!CollectCPUProfile(ctx.ctx, std::chrono::seconds(seconds), &p)) {
    Send(w, 500, "text/plain; charset=utf-8",
         "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  SendProfile(w, "profile", p);
}

void Index(server::Request&, server::ResponseWriter& w) {
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>Types of profiles "
      "available:"
      "<table><thead><td>Count</td><td>Profile</td></thead>";
  auto threads = AllThreadStacks().size();
  // The links are relative and resolve against the trailing slash of the index path. Block and
  // heap show fixed counts that match their handlers: no samples and one sample.
  for (auto [name, count] : {std::pair<const char*, size_t>{"block", 0},
                             {"goroutine", threads},
                             {"heap", 1},
                             {"mutex", MutexProfile().samples.size()},
                             {"threadcreate", threads}}) {
    body +=
        fmt::format("<tr><td>{}</td><td><a href='{}?debug=1'>{}</a></td></tr>", count, name, name);
  }
  body +=
      "</table><a href=\"cmdline\">cmdline</a><br><a href=\"profile\">profile</a><br><a "
      "href=\"symbol\">symbol</a>"
      "<br><a href=\"trace\">trace</a><br></body></html>";
  Send(w, 200, "text/html; charset=utf-8", body);
}

void Cmdline(server::Request&, server::ResponseWriter& w) {
  // An unreadable file gives an empty answer rather than an error.
  std::string args = platform::core::ReadFile("/proc/self/cmdline").value_or("");
  if (!args.empty() && args.back() == '\0') args.pop_back();  // arguments joined by NUL
  Send(w, 200, "text/plain; charset=utf-8", args);
}

void Symbol(server::Request& req, server::ResponseWriter& w) {
  // Addresses come from the body of a POST, otherwise from the query string; a GET without a query
  // gets just the num_symbols line.
  std::string input = req.method == "POST" ? req.body : req.query;
  std::string out = "num_symbols: 1\n";
  if (req.method == "POST" || !input.empty()) {
    out.clear();
    for (size_t pos = 0; pos < input.size();) {
      // Words are separated by "+", so "0x4010+0x4020" yields two lookups.
      size_t end = input.find_first_of("+", pos);
      if (end == std::string::npos) end = input.size();
      std::string word = input.substr(pos, end - pos);
      pos = end + 1;
      // from_chars does not accept a 0x prefix in base 16, so it is cut off first.
      if (word.rfind("0x", 0) == 0) word = word.substr(2);
      uintptr_t pc = 0;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
      if (ec != std::errc() || pc == 0) continue;
      std::string sym = Symbolize(pc);
      if (sym.rfind("0x", 0) == 0) continue;  // unknown address
      // Cuts the offset after the last "+", so "run+0x1a" becomes "run"; a name without "+" is
      // kept whole.
      out += fmt::format("0x{:x} {}\n", pc, sym.substr(0, sym.rfind('+')));
    }
  }
  Send(w, 200, "text/plain; charset=utf-8", out);
}

// Backs both the goroutine and the threadcreate endpoints with the live threads. The debug value
// is honoured only for the former; the latter always sends the encoded profile.
void Threads(server::Request& req, server::ResponseWriter& w, bool creation) {
  auto stacks = AllThreadStacks();
  std::string debug = QueryValue(req, "debug");
  if (!creation && (debug == "1" || debug == "2")) {
    // A readable thread dump.
    std::string out;
    for (const auto& t : stacks) {
      out += fmt::format("thread {} [{}]:\n", t.tid, t.name);
      for (uintptr_t pc : t.stack) out += fmt::format("\t{}\n", Symbolize(pc));
      out += "\n";
    }
    Send(w, 200, "text/plain; charset=utf-8", out);
    return;
  }
  ProfileData p;
  p.sample_types = {{creation ? "threadcreate" : "goroutine", "count"}};
  p.period_type = p.sample_types[0];
  p.period = 1;
  p.time_nanos = NowNanos();
  for (auto& t : stacks) {
    // Where a thread was created is not recorded; the creation profile
    // counts the live threads by name.
    Stack stack = creation ? Stack{} : std::move(t.stack);
    // Each thread is its own sample of value 1, so the profile's total is the number of live
    // threads.
    p.samples.push_back({std::move(stack), {1}, {{"thread", t.name}}});
  }
  SendProfile(w, creation ? "threadcreate" : "goroutine", p);
}

void Heap(server::Request&, server::ResponseWriter& w) {
  // Without a profiling allocator only the allocator's totals are known:
  // one sample without a stack.
  struct mallinfo2 mi = mallinfo2();
  // Adds the bytes in use on the heap to those in separately mapped blocks, which glibc counts
  // apart.
  int64_t in_use = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  ProfileData p;
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.period = 524288;
  p.time_nanos = NowNanos();
  // Values follow the order of sample_types. The object counts are sent as 0 because only byte
  // totals are known.
  p.samples.push_back({{}, {0, in_use, 0, in_use}, {{"source", "mallinfo2"}}});
  SendProfile(w, "heap", p);
}

// Contention on blocking calls is not sampled, so this is a valid profile with types but no
// samples.
void Block(server::Request&, server::ResponseWriter& w) {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  SendProfile(w, "block", p);
}

void Mutex(server::Request&, server::ResponseWriter& w) {
  ProfileData p = MutexProfile();
  p.time_nanos = NowNanos();
  SendProfile(w, "mutex", p);
}

Endpoints Build() {
  return {
      {"/debug/pprof/", Index},
      {"/debug/pprof/cmdline", Cmdline},
      {"/debug/pprof/profile",
       [](server::Request& r, server::ResponseWriter& w) { CPUProfile(r, w, 30); }},
      {"/debug/pprof/symbol", Symbol},
      // An execution trace in the Go sense does not exist here; the trace
      // endpoint samples the CPU over the period asked for (default 1 s).
      {"/debug/pprof/trace",
       [](server::Request& r, server::ResponseWriter& w) { CPUProfile(r, w, 1); }},
      {"/debug/pprof/heap", Heap},
      {"/debug/pprof/goroutine",
       [](server::Request& r, server::ResponseWriter& w) { Threads(r, w, false); }},
      {"/debug/pprof/threadcreate",
       [](server::Request& r, server::ResponseWriter& w) { Threads(r, w, true); }},
      {"/debug/pprof/block", Block},
      {"/debug/pprof/mutex", Mutex},
  };
}

}  // namespace

const Endpoints& EndpointsTable() {
  // Built on first use; C++ guarantees one initialization even when several threads arrive
  // together.
  static const Endpoints table = Build();
  return table;
}

Endpoints GetHandlers() {
  // The call with -1 serves to ask for the current rate, so a rate that was set earlier is left as
  // it is.
  if (SetMutexProfileFraction(-1) == 0) SetMutexProfileFraction(kMutexRate);
  return EndpointsTable();
}

}  // namespace pkg::runtime::pprof
