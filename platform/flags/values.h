// Values of the flag types the programs use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/flags/value.h"

namespace platform::flags {

std::unique_ptr<Value> NewStringValue(std::string* target);
std::unique_ptr<Value> NewBoolValue(bool* target);
std::unique_ptr<Value> NewIntValue(int* target);
std::unique_ptr<Value> NewUint8Value(uint8_t* target);
std::unique_ptr<Value> NewInt64Value(int64_t* target);
std::unique_ptr<Value> NewUint16Value(uint16_t* target);
std::unique_ptr<Value> NewFloat32Value(float* target);
std::unique_ptr<Value> NewDurationValue(core::Duration* target);
// Comma-separated with CSV quoting; the first use replaces the default,
// later uses append.
std::unique_ptr<Value> NewStringSliceValue(std::vector<std::string>* target);
std::unique_ptr<Value> NewStringArrayValue(std::vector<std::string>* target);
// "k=v,k2=v2"; the first use replaces the default, later uses add keys.
std::unique_ptr<Value> NewStringToStringValue(std::map<std::string, std::string>* target);
// "name=bool,..." with items trimmed and empty items skipped; the first use
// clears the default, later uses add keys.
std::unique_ptr<Value> NewMapStringBoolValue(std::map<std::string, bool>* target);

}  // namespace platform::flags
