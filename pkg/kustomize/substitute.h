// Post-build variable substitution: ${...} expressions in a built resource's
// text are replaced by values from spec.postBuild.substitute and the
// ConfigMaps and Secrets of spec.postBuild.substituteFrom, and the result is
// read back as YAML 1.1, so a value may become a number or a boolean.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kustomize/build.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::kustomize {

using platform::json::Json;

// Reads ConfigMaps and Secrets. A missing object is an error of kind
// kNotFound (the API's own text, e.g. `secrets "vars" not found`).
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // kind is "ConfigMap" or "Secret"; the answer is the object's JSON form.
  virtual platform::core::Result<Json> Get(const platform::core::Context& ctx,
                                           std::string_view kind, const std::string& ns,
                                           const std::string& name) = 0;
};

inline constexpr std::string_view kSubstituteKey = "kustomize.belzin/substitute";
inline constexpr std::string_view kSubstituteDisabled = "disabled";
inline constexpr std::string_view kVarNamePattern = "^[_[:alpha:]][_[:alpha:][:digit:]]*$";

struct SubstituteOptions {
  bool dry_run = false;
  bool strict = false;
};
using SubstituteOption = std::function<void(SubstituteOptions&)>;
SubstituteOption SubstituteWithStrict(bool strict);

struct SubstituteReference {
  std::string kind;
  std::string name;
  bool optional = false;
};

using Variables = std::map<std::string, std::string>;

// Substitutes one built resource. Returns nothing when the resource opts
// out; otherwise the resource, with its object replaced when substituted.
platform::core::Result<std::optional<BuiltResource>> SubstituteVariables(
    const platform::core::Context& ctx, ObjectReader& client, const Json& kustomization,
    const BuiltResource& resource, const std::vector<SubstituteOption>& options = {});

// The variables of spec.postBuild.substituteFrom, later references winning.
platform::core::Result<Variables> LoadVariables(const platform::core::Context& ctx,
                                                ObjectReader& client, const Json& kustomization);

// The substituteFrom references; entries that cannot be read are listed
// anyway and their failures joined.
platform::core::Result<std::vector<SubstituteReference>> GetSubstituteFrom(
    const Json& kustomization);

// Substitutes text and reads the result as JSON; ends with ctx's error when
// ctx ends first.
platform::core::Result<Json> VarSubstitution(const platform::core::Context& ctx,
                                             std::string_view yaml_text, const Variables& vars,
                                             bool strict);

}  // namespace pkg::kustomize
