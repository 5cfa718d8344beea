/*
 * Tests the profiling endpoints end to end: the fixture serves the handler table from an HTTP
 * server on the loopback address, and most tests fetch paths from it with a client. Profile bodies
 * pass through Gunzip and then Decode, a small wire-format reader that shares no code with the
 * encoder, so an encoding mistake cannot cancel itself out. Some tests also call the sampler
 * directly for thread stacks and mutex records. The mutex sampling rate is process-wide, so tests
 * that set it by hand put the earlier value back.
 */
#include "pkg/runtime/pprof/pprof.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "pkg/cache/token_cache.h"
#include "pkg/runtime/pprof/sampler.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/kube/cache/store.h"
#include "platform/kube/workqueue/queue.h"

namespace pkg::runtime::pprof {
namespace {

namespace server = platform::http::server;
using platform::core::Context;

// Inflates in pieces of 64 KiB for as long as zlib reports Z_OK. The window argument 15 + 16
// accepts gzip framing only, and a truncated or empty body ends the loop with a code other than
// Z_STREAM_END, which fails the test.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The top-level fields of a profile.proto message, decoded independently.
struct Decoded {
  // Nested messages are counted, not opened. The string table is kept in wire order, so strings[0]
  // is the entry that index 0 refers to.
  int sample_types = 0, samples = 0, locations = 0, functions = 0;
  std::vector<std::string> strings;
  bool ok = true;
};

// Each byte carries seven bits, lowest group first, and a set top bit means more follow: 0xAC 0x02
// gives 0x2C + (2 << 7) = 300. On success i stands just past the number; input that ends midway,
// or a tenth byte that still asks for more, gives false.
bool Varint(const std::string& b, size_t& i, uint64_t& v) {
  v = 0;
  for (int shift = 0; i < b.size() && shift < 64; shift += 7) {
    uint8_t c = static_cast<uint8_t>(b[i++]);
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

Decoded Decode(const std::string& b) {
  Decoded d;
  for (size_t i = 0; i < b.size();) {
    uint64_t tag, v;
    // The comma operator clears ok before d is copied into the result.
    if (!Varint(b, i, tag)) return d.ok = false, d;
    // The low three bits are the wire type and the rest the field number: 0x32 is field 6, wire
    // type 2. Wire types other than 0 and 2 fail the decode, since the encoder writes only those
    // two.
    int field = int(tag >> 3), wire = int(tag & 7);
    if (wire == 0) {
      if (!Varint(b, i, v)) return d.ok = false, d;
      continue;
    }
    if (wire != 2 || !Varint(b, i, v) || i + v > b.size()) return d.ok = false, d;
    std::string payload = b.substr(i, v);
    i += v;
    switch (field) {
      case 1:
        d.sample_types++;
        break;
      case 2:
        d.samples++;
        break;
      case 4:
        d.locations++;
        break;
      case 5:
        d.functions++;
        break;
      case 6:
        d.strings.push_back(payload);
        break;
      default:
        break;
    }
  }
  return d;
}

class PprofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table must be filled before the server starts, because the request lambda reads it. The
    // call also makes sure that mutex sampling is on for each test.
    handlers_ = GetHandlers();
    auto s = server::Server::Start({}, [this](server::Request& r, server::ResponseWriter& w) {
      // The match is exact. Tests that add a query such as "?seconds=1" depend on r.path holding
      // the path alone.
      auto it = handlers_.find(r.path);
      if (it == handlers_.end()) {
        (void)w.Send({404, {}, "not found"});
        return;
      }
      it->second(r, w);
    });
    ASSERT_TRUE(s.ok());
    srv_ = std::move(*s);
  }
  void TearDown() override { srv_->Stop(); }

  // A failed request is recorded as a test failure and yields a default Response, so the caller
  // carries on with its own checks.
  platform::http::Response Get(const std::string& path, const std::string& method = "GET",
                               std::string body = "") {
    platform::http::Client c;
    platform::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(srv_->port()) + path;
    req.body = std::move(body);
    auto r = c.Do(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << path;
    return r.ok() ? *r : platform::http::Response{};
  }

  Endpoints handlers_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(PprofTest, TableHoldsExactlyTheTenPaths) {
  std::vector<std::string> want = {
      "/debug/pprof/",          "/debug/pprof/block",  "/debug/pprof/cmdline",
      "/debug/pprof/goroutine", "/debug/pprof/heap",   "/debug/pprof/mutex",
      "/debug/pprof/profile",   "/debug/pprof/symbol", "/debug/pprof/threadcreate",
      "/debug/pprof/trace"};
  // A std::map iterates in key order, so the expected list has to stay sorted.
  std::vector<std::string> got;
  for (const auto& [path, h] : EndpointsTable()) got.push_back(path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(SetMutexProfileFraction(-1), 5);  // switched on by GetHandlers
}

TEST_F(PprofTest, RateSetElsewhereIsKept) {
  // The setter returns the rate it replaces, which allows the restore at the end; -1 reads the
  // rate without changing it.
  int previous = SetMutexProfileFraction(3);
  GetHandlers();
  EXPECT_EQ(SetMutexProfileFraction(-1), 3);
  // Zero is the "off" state, the one case in which GetHandlers sets its own rate of 5.
  SetMutexProfileFraction(0);
  GetHandlers();
  EXPECT_EQ(SetMutexProfileFraction(-1), 5);
  SetMutexProfileFraction(previous);
}

TEST_F(PprofTest, ProfilesAreValid) {
  struct Case {
    std::string name;
    std::string path;
    // False means only that the loop's general check is skipped: the CPU profile and the block
    // profile get checks of their own below.
    bool want_samples;
  };
  std::vector<Case> cases = {
      {"goroutine is a thread dump", "/debug/pprof/goroutine", true},
      {"threadcreate counts threads", "/debug/pprof/threadcreate", true},
      {"heap has allocator totals", "/debug/pprof/heap", true},
      {"block is empty", "/debug/pprof/block", false},
      {"cpu profile", "/debug/pprof/profile?seconds=1", false},
      {"trace samples cpu", "/debug/pprof/trace?seconds=1", false},
  };
  // Keep a CPU busy so the CPU profiles have something to sample.
  std::atomic<bool> stop{false};
  // The profiling timer counts CPU time, not wall time, so an idle process would get hardly any
  // samples. The volatile counter keeps the loop doing real work.
  std::jthread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Get(c.path);
    ASSERT_EQ(resp.status, 200);
    Decoded d = Decode(Gunzip(resp.body));
    ASSERT_TRUE(d.ok);
    ASSERT_FALSE(d.strings.empty());
    // The profile format reserves string index 0 for the empty string.
    EXPECT_EQ(d.strings[0], "");
    EXPECT_GE(d.sample_types, 1);
    if (c.want_samples) {
      EXPECT_GT(d.samples, 0);
    }
    // Only the CPU profile's path matches, as "pprof" does not contain "profile".
    if (c.path.find("profile") != std::string::npos) {
      EXPECT_GT(d.samples, 0);
      EXPECT_GT(d.functions, 0);
    }
  }
  stop = true;
  EXPECT_EQ(Decode(Gunzip(Get("/debug/pprof/block").body)).samples, 0);
}

TEST_F(PprofTest, MutexProfileRecordsContention) {
  ProfiledMutex mu;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard lock(mu);
        // Yielding while the lock is held makes it likely that the other three threads run into
        // it.
        std::this_thread::yield();
      }
    });
  }
  // Clearing the vector joins the threads, so all contention is over before the profile is
  // fetched.
  threads.clear();
  Decoded d = Decode(Gunzip(Get("/debug/pprof/mutex").body));
  ASSERT_TRUE(d.ok);
  EXPECT_GT(d.samples, 0);
}

// Every thread answers, all of them within one short wait.
TEST_F(PprofTest, ThreadDumpReachesEveryThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::set<int> parked;
  // Declared after the mutex, the condition variable and the flag, so that the threads are joined
  // before the things they use are destroyed.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      // The kernel's thread id is what /proc/self/task lists, so these ids can be compared with
      // those from AllThreadStacks.
      parked.insert(static_cast<int>(syscall(SYS_gettid)));
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    // A worker inserts its id under the lock and gives the lock up only by waiting, so once 16 ids
    // are seen here all the workers are parked.
    cv.wait(lock, [&] { return parked.size() == 16; });
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<ThreadStack> stacks = AllThreadStacks();
  const auto took = std::chrono::steady_clock::now() - start;
  std::set<int> answered;
  for (const auto& ts : stacks) {
    if (!ts.stack.empty()) answered.insert(ts.tid);
  }
  for (int tid : parked) EXPECT_TRUE(answered.count(tid)) << "thread " << tid;
  // Sixteen separate waits of 500 ms would come to 8 s, far over this limit.
  EXPECT_LT(took, std::chrono::seconds(2));  // not one wait per thread
  Decoded d = Decode(Gunzip(Get("/debug/pprof/goroutine").body));
  // Sixteen parked threads and the test's own make 17, so threads with equal stacks must not be
  // merged into one sample.
  EXPECT_GE(d.samples, 17);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// The names of the functions on the stacks of the mutex profile.
std::string MutexProfileFunctions() {
  std::string names;
  for (const auto& sample : MutexProfile().samples) {
    for (uintptr_t pc : sample.stack) {
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
        names += std::string(info.dli_sname) + "\n";
      }
    }
  }
  return names;
}

// Runs fn on four threads at once, many times.
void Contend(const std::function<void(int)>& fn) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) fn(t * 100000 + i);
    });
  }
}

// The locks that matter in a controller feed the mutex profile.
TEST_F(PprofTest, MutexProfileSeesTheProgramsLocks) {
  const int previous = SetMutexProfileFraction(1);
  platform::kube::workqueue::Queue queue(
      std::make_shared<platform::kube::workqueue::ItemExponentialFailureRateLimiter>(
          std::chrono::milliseconds(5), std::chrono::seconds(1)));
  Contend([&](int i) {
    queue.Add(std::to_string(i % 64));
    (void)queue.Len();
  });
  platform::kube::cache::Store store;
  auto obj = std::make_shared<const platform::json::Json>(
      platform::json::Json::parse(R"({"metadata":{"name":"a","namespace":"n"}})"));
  Contend([&](int i) {
    // Odd and even numbers alternate, so each thread both writes and reads the same object.
    if (i % 2) {
      store.Upsert(*obj);
    } else {
      (void)store.Get("n/a");
    }
  });
  auto tokens = pkg::cache::TokenCache::New(16);
  ASSERT_TRUE(tokens.ok());
  struct Forever : pkg::cache::Token {
    pkg::cache::Duration GetDuration() const override { return std::chrono::hours(1); }
  };
  Contend([&](int i) {
    (void)tokens->GetOrSet(Context::Background(), std::to_string(i % 32),
                           [](const Context&) -> platform::core::Result<pkg::cache::TokenPtr> {
                             return pkg::cache::TokenPtr(std::make_shared<Forever>());
                           });
  });
  // Restoring the rate first does no harm: it only affects how counts are scaled, and just the
  // function names are read below.
  SetMutexProfileFraction(previous);
  const std::string names = MutexProfileFunctions();
  // Mangled names put the length before each identifier, hence "5Queue" and "10TokenCache".
  for (const char* want : {"workqueue5Queue", "cache5Store", "cache10TokenCache"}) {
    EXPECT_NE(names.find(want), std::string::npos) << want << " not in:\n" << names;
  }
}

TEST_F(PprofTest, TextEndpoints) {
  auto index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("goroutine"), std::string::npos);
  auto cmdline = Get("/debug/pprof/cmdline");
  EXPECT_NE(cmdline.body.find("pkg_runtime_pprof_test"), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  // The address of a function known to this program is posted in hexadecimal, and its name must
  // come back.
  auto addr = reinterpret_cast<uintptr_t>(&GetHandlers);
  auto sym = Get("/debug/pprof/symbol", "POST", fmt::format("0x{:x}", addr));
  EXPECT_NE(sym.body.find("GetHandlers"), std::string::npos) << sym.body;
  auto dump = Get("/debug/pprof/goroutine?debug=2");
  EXPECT_NE(dump.body.find("thread "), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=-1").status, 400);
}

}  // namespace
}  // namespace pkg::runtime::pprof
