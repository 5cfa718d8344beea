/*
 * Checks how the conditions of a Job become a status and a message, which kinds the custom Job
 * reader accepts, and how event types are printed. The Jobs are JSON texts passed straight to
 * JobConditions, so no cluster is involved.
 */
#include "pkg/runtime/statusreaders/job.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace {

namespace st = pkg::kstatus::status;

TEST(JobReaderTest, Conditions) {
  struct Case {
    std::string name, job;
    st::Status want_status;
    std::string want_message;
  };
  // The total comes from parallelism when completions is absent: 3 with two failures gives "2/3".
  // With neither set it is 1, and a missing counter reads as 0, hence "0/1". If both Complete and
  // Failed are true, the one listed first wins.
  const std::vector<Case> cases = {
      {"running", R"({"status":{"startTime":"2024-01-01T00:00:00Z","active":1}})", st::kInProgress,
       "Job in progress"},
      {"complete",
       R"({"status":{"succeeded":1,"conditions":[{"type":"Complete","status":"True"}]}})",
       st::kCurrent, "Job Completed. succeeded: 1/1"},
      {"parallelism sets completions",
       R"({"spec":{"parallelism":3},"status":{"failed":2,"conditions":[{"type":"Failed","status":"True"}]}})",
       st::kFailed, "Job Failed. failed: 2/3"},
      {"failed before complete",
       R"({"status":{"conditions":[{"type":"Failed","status":"True"},{"type":"Complete","status":"True"}]}})",
       st::kFailed, "Job Failed. failed: 0/1"},
      {"complete before failed",
       R"({"status":{"conditions":[{"type":"Complete","status":"True"},{"type":"Failed","status":"True"}]}})",
       st::kCurrent, "Job Completed. succeeded: 0/1"},
      {"deleting is still judged by conditions",
       R"({"metadata":{"deletionTimestamp":"2024-01-01T00:00:00Z"},"status":{}})", st::kInProgress,
       "Job in progress"},
  };
  for (const auto& c : cases) {
    auto r = pkg::runtime::statusreaders::JobConditions(platform::json::Json::parse(c.job));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, c.want_status) << c.name;
    EXPECT_EQ(r->message, c.want_message) << c.name;
  }
  // A null mapper will do, as only Supports is called. The group has to match as well as the kind.
  auto reader = pkg::runtime::statusreaders::NewCustomJobStatusReader(nullptr);
  EXPECT_TRUE(reader->Supports({"batch", "Job"}));
  EXPECT_FALSE(reader->Supports({"example.com", "Job"}));
}

TEST(EventTest, TypeTexts) {
  namespace ev = pkg::kstatus::polling::event;
  EXPECT_EQ(ev::TypeString(ev::Type::kSync), "Sync");
  // A value outside the enum is printed with its number.
  EXPECT_EQ(ev::TypeString(static_cast<ev::Type>(7)), "Type(7)");
}

}  // namespace
