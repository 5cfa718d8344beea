// Leader-election options and the identity (lease name) derived from them.
#pragma once

#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/flags/flag_set.h"

namespace pkg::runtime::leaderelection {

using platform::core::Duration;

struct Options {
  bool Enable = false;
  bool ReleaseOnCancel = true;
  Duration LeaseDuration = std::chrono::seconds(35);
  Duration RenewDeadline = std::chrono::seconds(30);
  Duration RetryPeriod = std::chrono::seconds(5);

  void BindFlags(platform::flags::FlagSet& fs);
};

// The base unchanged when it or the additions are empty; otherwise the base,
// "-" and the first 8 hexadecimal digits of the SHA-256 of the additions
// written one after another.
std::string GenerateID(const std::string& base, const std::vector<std::string>& additions);

}  // namespace pkg::runtime::leaderelection
