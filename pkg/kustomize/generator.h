// The kustomization generator: makes sure a directory holds a kustomization
// file that carries the overlay settings of a Kustomization object, editing
// it in place, and puts the directory back when that fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sourceignore/sourceignore.h"
#include "platform/core/error.h"
#include "platform/json/json.h"

namespace pkg::kustomize {

using platform::core::Error;
using platform::json::Json;

// Recognised kustomization file names, in the order they are tried.
inline constexpr std::string_view kKustomizationFileNames[] = {
    "kustomization.yaml", "kustomization.yml", "Kustomization"};
inline constexpr std::string_view kBackupSuffix = ".original";

enum class Action { kNone, kCreated, kUnchanged };
// "created", "unchanged" or "".
std::string_view ActionText(Action a);

// Runs just before the file is written, with (directory, file path, action).
using SavingOption = std::function<Error(const std::string&, const std::string&, Action)>;

class Generator {
 public:
  // root: when set, the search, the scan and the creation of a new file go
  // through a file system confined to it. object: the Kustomization as JSON.
  static Generator NewGenerator(std::string root, Json object);

  // Extra ignore patterns, one gitignore line per line.
  void set_ignore(std::string ignore) { ignore_ = std::move(ignore); }
  // Filter the resources, components and crds entries through the patterns.
  void set_filter(bool filter) { filter_ = filter; }

  // Completes the kustomization file of dir_path. The action is set also on
  // failure (the action reached so far), except for a non-local component.
  std::pair<Action, Error> WriteFile(const std::string& dir_path,
                                     const std::vector<SavingOption>& hooks = {}) const;

 private:
  struct Generated {
    Action action;
    std::string path;
    Error err;
  };
  Generated GenerateKustomization(const std::string& dir_path,
                                  const std::vector<sourceignore::Pattern>& patterns,
                                  const sourceignore::PathComponents& domain) const;
  // The overlay settings of the object merged into the record. On failure
  // `wrap` names the reader for "unable to get <wrap>" ("" for none) and
  // `no_cleanup` is set for a non-local component.
  Error MergeOverlay(Json& record, const std::string& dir_path, std::string& wrap,
                     bool& no_cleanup) const;

  std::string root_;
  std::string ignore_;
  bool filter_ = false;
  Json object_;
};

// Puts a directory back after a failed WriteFile: restores a ".original"
// backup and, for a created file, removes it.
Error CleanDirectory(const std::string& dir_path, Action action);

// Whether a component path is neither remote nor absolute.
bool IsLocalRelativePath(std::string_view path);

// Checks a manifest file as the build engine's resource reader would.
Error ValidateManifest(std::string_view text);

}  // namespace pkg::kustomize
