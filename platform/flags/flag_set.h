// A command-line flag set that parses like spf13/pflag: "--name=value" and
// "--name value", booleans as "--name" or "--name=false", "--" ends flags,
// positional arguments kept in order. Errors and usage go to the output
// (standard error by default) in pflag's wording; a program exits 2 on a
// malformed command line and 0 after "--help"/"-h".
//
//   FlagSet fs("velmont");
//   fs.String("log-level", &opts.level, "info", "Log verbosity level.");
//   auto outcome = fs.Parse(argc, argv);
//   if (!outcome.ok()) return outcome.ExitCode();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/flags/value.h"

namespace platform::flags {

struct ParseOutcome {
  enum class Status { kOk, kHelp, kError };
  Status status = Status::kOk;
  // The message printed for kError, such as "unknown flag: --x".
  std::string error;

  bool ok() const { return status == Status::kOk; }
  // The process exit status for an outcome that ends the program: 0 after
  // help, 2 after an error (and 0 for kOk).
  int ExitCode() const { return status == Status::kError ? 2 : 0; }
};

class FlagSet {
 public:
  // `name` is the program name shown in "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each sets *target to the default now and registers the flag. Usage texts
  // may name the argument in back quotes ("path to the `file`").
  void String(std::string_view name, std::string* target, std::string def, std::string usage);
  void Bool(std::string_view name, bool* target, bool def, std::string usage);
  void Int(std::string_view name, int* target, int def, std::string usage);
  void Uint8(std::string_view name, uint8_t* target, uint8_t def, std::string usage);
  void Uint16(std::string_view name, uint16_t* target, uint16_t def, std::string usage);
  void Int64(std::string_view name, int64_t* target, int64_t def, std::string usage);
  void Float32(std::string_view name, float* target, float def, std::string usage);
  void Duration(std::string_view name, core::Duration* target, core::Duration def,
                std::string usage);
  void StringSlice(std::string_view name, std::vector<std::string>* target,
                   std::vector<std::string> def, std::string usage);
  // Like StringSlice, but each occurrence adds its text whole (no comma split).
  void StringArray(std::string_view name, std::vector<std::string>* target,
                   std::vector<std::string> def, std::string usage);
  void StringToString(std::string_view name, std::map<std::string, std::string>* target,
                      std::map<std::string, std::string> def, std::string usage);
  void MapStringBool(std::string_view name, std::map<std::string, bool>* target,
                     std::map<std::string, bool> def, std::string usage);
  // A flag of any other type; its current value is the default.
  void Var(std::string_view name, std::unique_ptr<Value> value, std::string usage);

  // Parses the arguments after the program name. Errors are printed with the
  // usage; "--help" and "-h" print the usage.
  ParseOutcome Parse(std::span<const std::string> args);
  // Parses argv[1..argc).
  ParseOutcome Parse(int argc, const char* const* argv);

  // True when the flag was given on the command line.
  bool Changed(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Positional arguments, in order, including those after "--".
  const std::vector<std::string>& Args() const { return args_; }

  // Where errors and usage go; standard error unless set.
  void SetOutput(std::ostream* out) { out_ = out; }
  // "Usage of <name>:\n" followed by FlagUsages().
  std::string Usage() const;
  // One line per flag, sorted by name, in pflag's layout.
  std::string FlagUsages() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    std::unique_ptr<Value> value;
    bool changed = false;
  };

  Flag* Find(std::string_view name);
  ParseOutcome Fail(std::string message);
  ParseOutcome Help();
  // Parses one "--..." argument; may take the next argument as its value.
  ParseOutcome ParseLong(const std::string& arg, std::span<const std::string>& rest);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::ostream* out_;
};

}  // namespace platform::flags
