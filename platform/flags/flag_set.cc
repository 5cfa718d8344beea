/*
 * Registers typed flags that write into the caller's variables, parses a command line into them
 * and lays out the usage text. Every typed registration stores the default in its target and goes
 * through Var, which records the default's text for later usage output. Parse walks the arguments
 * once, handing each "--" argument to ParseLong, which finds the flag and lets its value object
 * convert the text. The first error or help request prints to the output stream and ends the walk,
 * so flags handled before it keep their new values.
 */
#include "platform/flags/flag_set.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/core/strings.h"
#include "platform/flags/values.h"

namespace platform::flags {

// The stream is held by plain pointer and never deleted here, so one given to SetOutput must stay
// alive while parsing can print.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::Var(std::string_view name, std::unique_ptr<Value> value, std::string usage) {
  if (flags_.contains(name)) {
    // Two registrations of one name are a programming error, caught at start-up.
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  Flag flag;
  flag.name = std::string(name);
  flag.usage = std::move(usage);
  // Has to come before the move below, which leaves `value` null. Keeping the text also means that
  // usage printed after some flags are parsed still shows the defaults.
  flag.default_text = value->String();
  flag.value = std::move(value);
  // The map's pair builds its key first, so the name is copied before the flag holding it is
  // moved.
  flags_.emplace(flag.name, std::move(flag));
}

// As in all the typed overloads, the target gets its default first: the value object receives only
// the pointer, and Var asks it for the default text at once.
void FlagSet::String(std::string_view name, std::string* target, std::string def,
                     std::string usage) {
  *target = std::move(def);
  Var(name, NewStringValue(target), std::move(usage));
}

void FlagSet::Bool(std::string_view name, bool* target, bool def, std::string usage) {
  *target = def;
  Var(name, NewBoolValue(target), std::move(usage));
}

void FlagSet::Int(std::string_view name, int* target, int def, std::string usage) {
  *target = def;
  Var(name, NewIntValue(target), std::move(usage));
}

void FlagSet::Uint8(std::string_view name, uint8_t* target, uint8_t def, std::string usage) {
  *target = def;
  Var(name, NewUint8Value(target), std::move(usage));
}

void FlagSet::Uint16(std::string_view name, uint16_t* target, uint16_t def, std::string usage) {
  *target = def;
  Var(name, NewUint16Value(target), std::move(usage));
}

void FlagSet::Int64(std::string_view name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Var(name, NewInt64Value(target), std::move(usage));
}

void FlagSet::Float32(std::string_view name, float* target, float def, std::string usage) {
  *target = def;
  Var(name, NewFloat32Value(target), std::move(usage));
}

void FlagSet::Duration(std::string_view name, core::Duration* target, core::Duration def,
                       std::string usage) {
  *target = def;
  Var(name, NewDurationValue(target), std::move(usage));
}

void FlagSet::StringSlice(std::string_view name, std::vector<std::string>* target,
                          std::vector<std::string> def, std::string usage) {
  *target = std::move(def);
  Var(name, NewStringSliceValue(target), std::move(usage));
}

void FlagSet::StringArray(std::string_view name, std::vector<std::string>* target,
                          std::vector<std::string> def, std::string usage) {
  *target = std::move(def);
  Var(name, NewStringArrayValue(target), std::move(usage));
}

void FlagSet::StringToString(std::string_view name, std::map<std::string, std::string>* target,
                             std::map<std::string, std::string> def, std::string usage) {
  *target = std::move(def);
  Var(name, NewStringToStringValue(target), std::move(usage));
}

void FlagSet::MapStringBool(std::string_view name, std::map<std::string, bool>* target,
                            std::map<std::string, bool> def, std::string usage) {
  *target = std::move(def);
  Var(name, NewMapStringBoolValue(target), std::move(usage));
}

// Returns null for an unknown name. The pointer refers into a map node, so later registrations do
// not invalidate it.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// False both for an unregistered name and for a registered flag that was not given.
bool FlagSet::Changed(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

bool FlagSet::Has(std::string_view name) const { return flags_.contains(name); }

ParseOutcome FlagSet::Fail(std::string message) {
  *out_ << message << "\n" << Usage();
  out_->flush();
  return {ParseOutcome::Status::kError, std::move(message)};
}

ParseOutcome FlagSet::Help() {
  *out_ << Usage();
  out_->flush();
  return {ParseOutcome::Status::kHelp, {}};
}

// Expects an argument of at least two characters, since it drops the leading "--" unchecked; Parse
// calls it only after seeing both dashes. `rest` is Parse's own span, so shortening it here makes
// the loop skip the consumed value.
ParseOutcome FlagSet::ParseLong(const std::string& arg, std::span<const std::string>& rest) {
  std::string_view body = std::string_view(arg).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", arg));
  }
  // Only the first '=' splits: "--label=a=1,b=2" gives the name "label" and the value "a=1,b=2".
  // Without one, substr takes the whole body as the name.
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  Flag* flag = Find(name);
  if (flag == nullptr) {
    // Tested only after the lookup fails, so a program may register its own "help" flag.
    if (name == "help") return Help();
    return Fail(fmt::format("unknown flag: --{}", name));
  }
  std::string value;
  // An '=' settles the value even when nothing follows it: "--name=" sets an empty string and
  // leaves the next argument alone.
  if (eq != std::string_view::npos) {
    value = std::string(body.substr(eq + 1));
  } else if (flag->value->IsBoolFlag()) {
    value = "true";  // "--name false" leaves "false" positional
  } else if (!rest.empty()) {
    // Taken whatever it looks like, so "--name --odd" sets the name to "--odd".
    value = rest.front();
    rest = rest.subspan(1);
  } else {
    return Fail(fmt::format("flag needs an argument: {}", arg));
  }
  if (core::Error err = flag->value->Set(value)) {
    return Fail(fmt::format("invalid argument {} for {} flag: {}", core::Quote(value),
                            core::Quote("--" + flag->name), err.text()));
  }
  // Reached only when Set succeeded; a rejected value does not count as given.
  flag->changed = true;
  return {};
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  // Only the positional list starts afresh; values and changed marks from an earlier call remain.
  args_.clear();
  while (!args.empty()) {
    const std::string& arg = args.front();
    args = args.subspan(1);
    // An empty argument and a lone "-" are too short to be flags and count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      args_.insert(args_.end(), args.begin(), args.end());
      break;
    }
    if (arg[1] == '-') {
      ParseOutcome outcome = ParseLong(arg, args);
      if (!outcome.ok()) return outcome;
      continue;
    }
    // No flag has a one-letter form; only "-h" asks for help.
    if (arg[1] == 'h') return Help();
    return Fail(fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg));
  }
  return {};
}

ParseOutcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(std::span<const std::string>(args));
}

namespace {

// pflag's UnquoteUsage: a back-quoted word names the argument; otherwise the
// type's short name does (none for booleans).
std::pair<std::string, std::string> ArgumentNameAndUsage(std::string_view type,
                                                         const std::string& usage) {
  // For "Path to a `file`." this yields the name "file" and the text "Path to a file."; an opening
  // quote without a partner leaves the text as it is.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  std::string name(type);
  if (type == "bool") name = "";
  if (type == "float64") name = "float";
  if (type == "stringSlice") name = "strings";
  return {name, usage};
}

}  // namespace

std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  // The map iterates in name order, which gives the sorted output. Padding has to wait for a
  // second loop because the widest head is known only after this one.
  for (const auto& [name, flag] : flags_) {
    auto [arg_name, usage] = ArgumentNameAndUsage(flag.value->Type(), flag.usage);
    std::string head = "      --" + name;
    if (!arg_name.empty()) head += " " + arg_name;
    if (!flag.value->IsZeroDefault(flag.default_text)) {
      if (flag.value->Type() == "string") {
        usage += fmt::format(" (default {})", core::Quote(flag.default_text));
      } else {
        usage += fmt::format(" (default {})", flag.default_text);
      }
    }
    width = std::max(width, head.size());
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const Line& line : lines) {
    // Three spaces after the longest head; continuation lines of a
    // multi-line usage align with the first.
    std::string indent(width + 3, ' ');
    std::string usage;
    for (char c : line.usage) {
      usage += c;
      if (c == '\n') usage += indent;
    }
    // `width` is the largest head size, so the subtraction cannot wrap. With a width of 21, a head
    // of 20 characters gets 1 + 3 = 4 spaces.
    out += line.head + std::string(width - line.head.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return fmt::format("Usage of {}:\n{}", name_, FlagUsages()); }

}  // namespace platform::flags
