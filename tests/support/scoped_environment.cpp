/*
 * Changes environment variables and, on destruction, gives each its value from before the first
 * change, or unsets it if it had none.
 */
#include "support/scoped_environment.h"

#include <cstdlib>

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::Remember(const std::string& name) {
  // Only a name's first change is remembered: Set("A", "1") then Set("A", "2") still restores A's
  // original value.
  if (saved_.count(name)) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnvironment::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

void ScopedEnvironment::SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    Set(name, *value);
  } else {
    Unset(name);
  }
}
