// Reading the installation identifier's value from the user's registry (or what stands in for
// it); the manager's own part is in analytics_manager.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/registry.h"

// A failed registry call: the message names the call site, code is the call's status.
class RegistryError : public std::runtime_error {
 public:
  RegistryError(const char* message, int32_t code) : std::runtime_error(message), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// The text value `value_name` under `key_path`; throws RegistryError "Cannot read string from
// registry" when it is missing, unreadable or not text.
std::wstring ReadRegistryString(RegistryHive hive, const std::wstring& key_path,
                                const std::wstring& value_name);
