// tinyproxy with basic auth on a free loopback port, for the proxy paths of
// the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "platform/oci/testing/registry.h"
#include "platform/process/process.h"
#include "test/testing/process.h"

namespace test::oci {

namespace fs = std::filesystem;
using platform::core::Context;
using platform::oci::testing::FreePort;
using platform::oci::testing::WaitForPort;
using platform::oci::testing::WriteFile;

// tinyproxy in the foreground, stopped with the object.
class Tinyproxy {
 public:
  // The configuration is written before the thread starts, since tinyproxy reads it on starting.
  // The constructor returns once the port answers, so a test can use the proxy at once.
  Tinyproxy(const fs::path& dir, const std::string& user, const std::string& pass)
      : port_(FreePort()), log_(dir / "tinyproxy.log") {
    WriteFile(dir / "tinyproxy.conf",
              "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                  log_.string() + "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " +
                  user + " " + pass + "\n");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The context and the path are captured by value, because `dir` belongs to the caller and the
    // thread outlives this call.
    thread_ = std::jthread([ctx, conf = (dir / "tinyproxy.conf").string()] {
      platform::process::Command cmd;
      cmd.argv = {"tinyproxy", "-d", "-c", conf};
      (void)platform::process::Run(ctx, cmd);
    });
    // A constructor cannot use the ASSERT macros, so the failure is recorded and construction goes
    // on.
    if (!WaitForPort(port_)) ADD_FAILURE() << "tinyproxy did not start";
  }
  // Cancelling ends the process and with it Run. The members are then destroyed in reverse order,
  // so thread_ joins first; without the cancel that join would wait on a running proxy.
  ~Tinyproxy() { cancel_(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return test::testing::ReadFile(log_.string()); }

 private:
  int port_;
  fs::path log_;
  platform::core::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace test::oci
