// A small client for tests of the development cluster: one request with
// the reply parsed as JSON when it is JSON, and watch streams read as events.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devcluster/devcluster.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace devcluster::test_client {

using platform::core::Context;

// A status of 0 means no HTTP reply came back, and text then holds the transport error. A reply
// that is not JSON leaves body null, with the raw bytes in text.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
  platform::http::Response raw;
};

class Api {
 public:
  explicit Api(DevCluster& dc, platform::http::TLSConfig tls = {}, std::string token = "")
      : base_(dc.url()), client_(Options(tls)), token_(std::move(token)) {}

  // Static because the constructor calls it in its initializer list, before the object is
  // complete.
  static platform::http::ClientOptions Options(const platform::http::TLSConfig& tls) {
    platform::http::ClientOptions o;
    o.tls = tls;
    return o;
  }

  // A null body sends neither content nor a Content-Type header. A JSON string is sent as its raw
  // characters, without quotes, which lets a test send malformed JSON or another format under its
  // own content type.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& content_type = "application/json",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers = std::move(headers);
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    if (!body.is_null()) {
      req.body = body.is_string() ? body.get<std::string>() : platform::json::Dump(body);
      req.headers.emplace_back("Content-Type", content_type);
    }
    req.timeout = std::chrono::seconds(10);
    Reply r;
    auto resp = client_.Do(Context::Background(), req);
    if (!resp.ok()) {
      r.text = resp.error().text();
      return r;
    }
    r.status = resp->status;
    r.text = resp->body;
    r.raw = *resp;
    auto parsed = platform::json::Parse(resp->body);
    if (parsed.ok()) r.body = *parsed;
    return r;
  }

  // Reads watch events until `count` arrived or the stream ended.
  std::vector<Json> Watch(const std::string& path, size_t count,
                          std::function<void()> after_start = nullptr) {
    // Chunk borders need not fall on event borders, so bytes collect in the buffer and are cut at
    // newlines. A chunk holding one full line and half of the next yields one event, and the half
    // waits for the next chunk.
    std::vector<Json> events;
    std::string buffer;
    platform::http::Request req;
    req.url = base_ + path;
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    req.timeout = std::chrono::seconds(10);
    // The stream shows nothing until the first event, so writes start after a pause.
    std::jthread writer;
    if (after_start) {
      // The jthread joins when Watch returns, so after_start has finished by then and may safely
      // refer to the caller's locals. Its own copy of the function is captured by value.
      writer = std::jthread([after_start] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after_start();
      });
    }
    platform::http::Response head;
    auto st = client_.Stream(
        Context::Background(), req,
        [&](std::string_view chunk) {
          buffer.append(chunk);
          size_t nl;
          while ((nl = buffer.find('\n')) != std::string::npos) {
            auto ev = platform::json::Parse(buffer.substr(0, nl));
            if (ev.ok()) events.push_back(*ev);
            buffer.erase(0, nl + 1);
          }
          // The count is checked after the whole chunk is consumed, so the result can hold more
          // than count events when several arrive together. Tests should not rely on an exact
          // size.
          return events.size() < count;
        },
        &head);
    // A failed stream marks the test as failed but still returns the events read so far.
    if (!st.ok()) ADD_FAILURE() << st.error().text();
    return events;
  }

 private:
  std::string base_;
  platform::http::Client client_;
  std::string token_;
};

// A namespaced v1 CustomResourceDefinition whose spec takes any fields.
inline Json OpenSpecCRD(const std::string& group, const std::string& plural,
                        const std::string& kind) {
  // Without the preserve flag, pruning would drop the fields under spec, as the schema declares
  // none of them.
  Json open_object = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  Json schema = {{"type", "object"}, {"properties", {{"spec", open_object}}}};
  Json version = {{"name", "v1"},
                  {"served", true},
                  {"storage", true},
                  {"schema", {{"openAPIV3Schema", schema}}}};
  // Kubernetes requires the name to be plural.group, for example "widgets.example.com", and
  // exactly one version to have storage set.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"scope", "Namespaced"},
            {"names", {{"plural", plural}, {"kind", kind}}},
            {"versions", Json::array({version})}}}};
}

}  // namespace devcluster::test_client
