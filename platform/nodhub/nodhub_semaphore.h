// nodhub_semaphore.h: name of the instance semaphore that orders the listener's answer before a
// session's greeting on an inherited socket. Header-only, so test sessions form the same name.
#pragma once

#include <string>

// "/TZE_9.2_<instance>_hubctl_shared_semaphore"; characters other than letters, digits, '.', '_'
// and '-' become '_' so the name stays one valid POSIX name component.
inline std::string nodhub_semaphore_name(const std::string& instance) {
  std::string safe = instance;
  for (char& c : safe) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) c = '_';
  }
  return "/TZE_9.2_" + safe + "_hubctl_shared_semaphore";
}
