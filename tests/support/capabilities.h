// SPDX-License-Identifier: MIT
// Giving up one capability in a child process, for the cases about what root
// may do without it.
#ifndef GRADIENT_TESTS_CAPABILITIES_H
#define GRADIENT_TESTS_CAPABILITIES_H

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Clears one capability from the calling process's effective and permitted
// sets, for good.
inline bool dropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  const uint32_t bit = uint32_t{1} << (capability % 32);
  data[capability / 32].effective &= ~bit;
  data[capability / 32].permitted &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

#endif  // GRADIENT_TESTS_CAPABILITIES_H
