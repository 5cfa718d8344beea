/*
 * Drives Recorder end to end against a real HTTP server on loopback and an in-memory Kubernetes
 * sink. Receiver plays back scripted answers and keeps the requests, while Fixture wires a
 * recorder to that server, to a FakeSink and to a log held in memory. Because recording an event
 * returns only after delivery has finished, the tests can inspect all three places right after the
 * call, without waiting.
 */
#include "pkg/runtime/events/recorder.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "pkg/apis/event/event.h"
#include "pkg/runtime/conditions/test_object.h"
#include "platform/http/server/server.h"
#include "platform/json/json.h"

namespace pkg::runtime::events {
namespace {

using namespace std::chrono_literals;
using conditions::testing::TestObject;
using platform::core::Context;
namespace server = platform::http::server;

// An events receiver on loopback that answers from a script and keeps what it
// received with the arrival times.
class Receiver {
 public:
  // The arrival time uses the steady clock, so gaps between hits are not disturbed by changes of
  // the system time.
  struct Hit {
    std::string body, content_type;
    std::chrono::steady_clock::time_point at;
  };
  // Each request consumes one scripted response; once the script is empty, a default-constructed
  // one is sent. A script of one 503 therefore means one failure followed by the default answer.
  explicit Receiver(std::deque<server::Response> script) : script_(std::move(script)) {
    auto s = server::Server::Start({}, [this](server::Request& req, server::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a client that has its answer can rely on the hit
      // being in the list.
      hits_.push_back(
          {req.body, std::string(req.Header("Content-Type")), std::chrono::steady_clock::now()});
      server::Response r;
      if (!script_.empty()) {
        r = script_.front();
        script_.pop_front();
      }
      (void)w.Send(r);
    });
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  // Stops the server before the members are destroyed, since its handler uses the mutex, the
  // script and the hits through this.
  ~Receiver() { server_->Stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  // Returns a copy taken under the lock, so callers can walk it while the server is still running.
  std::vector<Hit> hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  std::mutex mu_;
  std::deque<server::Response> script_;
  std::vector<Hit> hits_;
  std::unique_ptr<server::Server> server_;
};

struct KubeEvent {
  std::string type, reason, message;
  StringMap annotations;
};

// Keeps what the recorder passes on, apart from the object's JSON, so tests can check the type and
// the merged annotations.
class FakeSink : public KubeEventSink {
 public:
  std::vector<KubeEvent> events;
  void Event(const platform::kube::types::Json&, const std::string& type, const std::string& reason,
             const std::string& message, const StringMap& annotations) override {
    events.push_back({type, reason, message, annotations});
  }
};

// The recorder holds a bare pointer to kube. As recorder is declared last, it is destroyed first
// and the pointer stays valid for its whole life.
struct Fixture {
  FakeSink kube;
  std::shared_ptr<platform::log::MemorySink> lines = std::make_shared<platform::log::MemorySink>();
  std::unique_ptr<Recorder> recorder;

  Fixture(const std::string& webhook, PosterOptions posting = {}) {
    platform::log::Config cfg;
    cfg.sink = lines;
    auto r = Recorder::New(&kube, platform::log::New(cfg), webhook, "velmont",
                           Context::Background(), posting);
    EXPECT_TRUE(r.ok());
    recorder = std::move(*r);
    // A fixed name makes reporting_instance predictable and independent of the machine.
    recorder->hostname = [] { return platform::core::Result<std::string>("host-1"); };
  }
};

// One annotation carries the event prefix and one does not, which lets tests see that only the
// first is forwarded. An empty ns stands for a cluster-scoped object.
TestObject Obj(std::string ns = "apps") {
  TestObject o;
  o.meta.name = "podinfo";
  o.meta.namespace_ = std::move(ns);
  o.meta.uid = "uid-1";
  o.meta.annotations = {{"event.belzin/token", "from-object"}, {"other", "x"}};
  return o;
}

// The caller and the object both set the token annotation, with different values, so the result
// shows which side wins in the posted document and in the Kubernetes event.
TEST(EventRecorderTest, PostsDocumentAndKubernetesEvent) {
  Receiver rx({});
  Fixture f(rx.url());
  StringMap given = {{"kustomize.belzin/revision", "main@sha1:1"}, {"event.belzin/token", "given"}};
  f.recorder->AnnotatedEventf(Obj(), &given, "Warning", "ReconciliationFailed", "apply {} failed",
                              "x");
  ASSERT_EQ(rx.hits().size(), 1u);
  auto hit = rx.hits()[0];
  EXPECT_EQ(hit.content_type, "application/json");
  // Keys come in the document's own order.
  EXPECT_LT(hit.body.find("\"involvedObject\""), hit.body.find("\"severity\""));
  // Compared on the raw text, because parsing the body would lose the order of the keys.
  EXPECT_LT(hit.body.find("\"reason\""), hit.body.find("\"metadata\""));
  auto ev = pkg::apis::event::Event::FromJson(platform::json::Json::parse(hit.body));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->severity, "error");
  EXPECT_EQ(ev->message, "apply x failed");
  EXPECT_EQ(ev->reporting_controller, "velmont");
  EXPECT_EQ(ev->reporting_instance, "host-1");
  EXPECT_EQ(ev->involved_object.kind, "TestObject");
  EXPECT_TRUE(ev->HasMetadata("event.belzin/token", "from-object"));  // the object wins
  EXPECT_TRUE(ev->HasMetadata("kustomize.belzin/revision", "main@sha1:1"));
  EXPECT_FALSE(ev->metadata.count("other"));
  EXPECT_EQ(given.at("event.belzin/token"), "given");  // caller's map untouched
  ASSERT_EQ(f.kube.events.size(), 1u);
  EXPECT_EQ(f.kube.events[0].type, "Warning");
  EXPECT_EQ(f.kube.events[0].annotations.at("event.belzin/token"), "from-object");
}

// Each case expects exactly one Kubernetes event, whether or not a document is posted. The Trace
// case arrives there as Normal, and the case without a namespace shows that a refused post is
// logged but does not hold back the sink.
TEST(EventRecorderTest, WhatIsPostedAndWhatIsNot) {
  struct Case {
    std::string name;
    std::string type;
    std::string ns;
    bool webhook;
    size_t want_posts;
    std::string want_kube_type;
    std::string want_log;  // substring, empty: no error line
  };
  const std::vector<Case> cases = {
      {"normal is info", "Normal", "apps", true, 1, "Normal", ""},
      {"trace is never posted", "Trace", "apps", true, 0, "Normal", ""},
      {"cluster-scoped object", "Normal", "", true, 0, "Normal", "failed to get object namespace"},
      {"no receiver", "Warning", "apps", false, 0, "Warning", ""},
  };
  for (const auto& c : cases) {
    Receiver rx({});
    Fixture f(c.webhook ? rx.url() : "");
    f.recorder->Event(Obj(c.ns), c.type, "Progressing", "msg");
    EXPECT_EQ(rx.hits().size(), c.want_posts) << c.name;
    ASSERT_EQ(f.kube.events.size(), 1u) << c.name;
    EXPECT_EQ(f.kube.events[0].type, c.want_kube_type) << c.name;
    std::string text = f.lines->Text();
    if (c.want_log.empty()) {
      // An empty text also depends on the log's level 2 being off, as the recorder would otherwise
      // write a line for the event itself.
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_NE(text.find(c.want_log), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find("unable to record event"), std::string::npos) << c.name;
    }
    if (c.want_posts == 1) {
      auto ev = pkg::apis::event::Event::FromJson(platform::json::Json::parse(rx.hits()[0].body));
      EXPECT_EQ(ev->severity, "info");
    }
  }
}

// Covers both ends of the retry loop: success on the fifth and last attempt, which must leave no
// log line, and five failures, which must leave one naming the attempts.
TEST(EventRecorderTest, RetrySpacingAndGiveUp) {
  server::Response failure;
  failure.status = 500;
  server::Response ok;
  const auto base = 40ms;
  PosterOptions posting;
  posting.base_pause = base;
  {
    Receiver rx({failure, failure, failure, failure, ok});
    Fixture f(rx.url(), posting);
    f.recorder->Event(Obj(), "Normal", "Progressing", "msg");
    auto hits = rx.hits();
    ASSERT_EQ(hits.size(), 5u);
    // With a 40 ms base the gaps must be at least 40, 80, 160 and 320 ms. The lower bound is
    // strict, while the upper one leaves room for a slow machine.
    for (size_t i = 1; i < hits.size(); ++i) {
      auto gap = hits[i].at - hits[i - 1].at;
      auto want = base * (1 << (i - 1));  // 1, 2, 4, 8 times the base
      EXPECT_GE(gap, want) << i;
      EXPECT_LT(gap, want + 600ms) << i;  // late only by scheduling noise
    }
    EXPECT_EQ(f.lines->Text(), "");
  }
  {
    // A sixth request would get the default answer and raise the count, so five hits prove that
    // the loop stopped.
    Receiver rx({failure, failure, failure, failure, failure});
    Fixture f(rx.url(), posting);
    f.recorder->Event(Obj(), "Normal", "Progressing", "msg");
    EXPECT_EQ(rx.hits().size(), 5u);
    EXPECT_NE(f.lines->Text().find("giving up after 5 attempt(s)"), std::string::npos)
        << f.lines->Text();
  }
}

// Sends one scripted status per case and checks two things: whether a second request follows, and
// whether anything is logged. The 429 and 404 cases both stop after one post and differ only in
// the log.
TEST(EventRecorderTest, StatusPolicy) {
  struct Case {
    std::string name;
    server::Response first;
    size_t want_posts;
    bool want_log;
  };
  server::Response r429, r501, r404, r503;
  r429.status = 429;
  r501.status = 501;
  r404.status = 404;
  r503.status = 503;
  r503.headers.push_back({"Retry-After", "0"});
  const std::vector<Case> cases = {
      {"429 drops silently", r429, 1, false},
      {"501 is not retried", r501, 1, false},
      {"404 is logged, not retried", r404, 1, true},
      {"503 honours Retry-After", r503, 2, false},
  };
  for (const auto& c : cases) {
    Receiver rx({c.first});
    PosterOptions posting;
    posting.base_pause = 10s;  // a retry that ignored Retry-After would hang here
    Fixture f(rx.url(), posting);
    f.recorder->Event(Obj(), "Normal", "Progressing", "msg");
    EXPECT_EQ(rx.hits().size(), c.want_posts) << c.name;
    EXPECT_EQ(!f.lines->Text().empty(), c.want_log) << c.name << ": " << f.lines->Text();
  }
}

// The space in the host makes the address unparsable, so New returns the error and no recorder is
// built.
TEST(EventRecorderTest, BadReceiverAddressIsRefused) {
  FakeSink kube;
  auto r = Recorder::New(&kube, platform::log::Logger(), "http://bad host/", "velmont",
                         Context::Background());
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace pkg::runtime::events
