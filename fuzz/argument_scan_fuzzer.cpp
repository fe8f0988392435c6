// SPDX-License-Identifier: MIT
// The program's entry logic on arbitrary argument vectors. The input is split
// at NUL bytes into the arguments (the first being the program name; an empty
// input is an empty vector). The command must run exactly once, with its
// status passed through, when some argument after the name is exactly
// "--gradient" or "-g"; otherwise the usage text names the program byte for
// byte and the status is 1. The command is a stub, so no image is written.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gradient_command.h"

namespace {

constexpr std::size_t kMaxArguments = 256;

int commandCalls = 0;
int commandStatus = 0;

int stubCommand() {
  ++commandCalls;
  return commandStatus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (args.size() < kMaxArguments) {
      const std::size_t end = bytes.find('\0', start);
      args.push_back(bytes.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);  // argv[argc] is a null pointer, as for main
  const int argc = static_cast<int>(args.size());

  bool selected = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    selected = selected || args[i] == "--gradient" || args[i] == "-g";
  }

  commandCalls = 0;
  commandStatus = static_cast<int>(size % 3) * 21;  // 0, 21 or 42: the status must be passed on
  int status = -1;
  std::string out;
  std::string err;
  {
    const fuzz::CaptureDescriptor captureOut(1);
    const fuzz::CaptureDescriptor captureErr(2);
    status = gradientMain(argc, argv.data(), stubCommand);
    out = captureOut.text();
    err = captureErr.text();
  }

  FUZZ_CHECK(err.empty());
  if (selected) {
    FUZZ_CHECK(commandCalls == 1);
    FUZZ_CHECK(status == commandStatus);
    FUZZ_CHECK(out.empty());
  } else {
    const std::string name = argc > 0 ? args[0] : "gradient";
    FUZZ_CHECK(commandCalls == 0);
    FUZZ_CHECK(status == 1);
    FUZZ_CHECK(out == "Usage: " + name +
                          " --gradient (-g)\n"
                          "Creates a gradient image with red, green, and blue corners\n");
  }
  return 0;
}
