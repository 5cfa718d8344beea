// devcluster: an in-memory Kubernetes API server for development and tests.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "devcluster/devcluster.h"
#include "platform/flags/flag_set.h"

// A flag parse failure exits with the parser's own code and a bad --fault with 2. Failing to open
// the log, start the server or write the kubeconfig exits with 1.
int main(int argc, char** argv) {
  platform::flags::FlagSet flags("devcluster");
  int port = 0;
  std::string bind, kubeconfig_out, crd_dir, request_log;
  bool no_controllers = false, no_flowcontrol = false, insecure_http = false;
  platform::core::Duration job_duration{};
  std::vector<std::string> faults;
  flags.Int("port", &port, 0, "port to listen on (0 picks a free port and prints it)");
  flags.String("bind-address", &bind, "127.0.0.1", "address to listen on");
  flags.String("kubeconfig-out", &kubeconfig_out, "",
               "write a kubeconfig for the admin to this file");
  flags.String("crd-dir", &crd_dir, "",
               "load the CustomResourceDefinitions in this directory at start");
  flags.String("request-log", &request_log, "",
               "write one JSON line per request to this file (\"-\": stderr)");
  flags.Bool("no-controllers", &no_controllers, false, "do not simulate workload controllers");
  flags.Bool("no-flowcontrol-header", &no_flowcontrol, false,
             "omit the X-Kubernetes-PF-* headers from responses");
  flags.Bool("insecure-http", &insecure_http, false,
             "serve plain HTTP; requests without credentials act as the admin (loopback "
             "addresses only)");
  flags.Duration("job-duration", &job_duration, std::chrono::seconds(1),
                 "how long simulated Jobs run");
  flags.StringSlice(
      "fault", &faults, {},
      "inject a fault: "
      "resource=<plural>,verb=<create|update|patch|delete|write>,code=<409|429|500|503>,count=<n>");
  auto outcome = flags.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

  devcluster::DevClusterOptions opts;
  opts.address =
      (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) + ":" + std::to_string(port);
  opts.insecure_http = insecure_http;
  opts.controllers = !no_controllers;
  opts.flowcontrol_headers = !no_flowcontrol;
  opts.crd_dir = crd_dir;
  opts.job_duration = std::chrono::duration_cast<std::chrono::milliseconds>(job_duration);
  // Rules keep their command-line order, and the first one that does not parse ends the run before
  // the log is opened or the server started.
  for (const auto& f : faults) {
    auto rule = devcluster::ParseFaultRule(f);
    if (!rule.ok()) {
      std::cerr << "devcluster: invalid --fault: " << rule.error().text() << "\n";
      return 2;
    }
    opts.faults.push_back(*rule);
  }
  std::FILE* log = nullptr;
  if (request_log == "-") {
    log = stderr;
  } else if (!request_log.empty()) {
    // Append mode keeps the lines of earlier runs.
    log = std::fopen(request_log.c_str(), "a");
    if (!log) {
      std::cerr << "devcluster: cannot open request log " << request_log << "\n";
      return 1;
    }
  }
  opts.request_log = log;

  // Signals are taken synchronously by this thread; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // This must come before Start, because new threads inherit the mask of the thread that creates
  // them. A thread with SIGTERM unblocked could receive it, and the default action would end the
  // process without Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a connection the client has closed returns an error instead
  // of killing the process.
  signal(SIGPIPE, SIG_IGN);

  auto dc = devcluster::DevCluster::Start(opts);
  if (!dc.ok()) {
    std::cerr << "devcluster: " << dc.error().text() << "\n";
    return 1;
  }
  // The kubeconfig is written before the port is printed, so a script that waits for the port
  // finds the file in place.
  if (!kubeconfig_out.empty()) {
    if (auto err = (*dc)->WriteKubeconfig(kubeconfig_out)) {
      std::cerr << "devcluster: " << err.text() << "\n";
      return 1;
    }
  }
  if (port == 0) {
    // The port goes to stdout alone and messages go to stderr, so a script can read the number
    // directly. The flush matters because stdout is buffered when piped and the process now
    // blocks.
    std::printf("%d\n", (*dc)->port());
    std::fflush(stdout);
  }
  std::cerr << "devcluster: serving on " << (*dc)->url() << "\n";
  int sig = 0;
  // A signal that arrived during startup has stayed pending and is taken here at once.
  sigwait(&set, &sig);
  std::cerr << "devcluster: stopping\n";
  (*dc)->Stop();
  // The log stays open until Stop has returned, since the options hold the same pointer; stderr is
  // not ours to close.
  if (log && log != stderr) std::fclose(log);
  return 0;
}
