// SPDX-License-Identifier: MIT
// A metrics endpoint: records durations like a service's, then serves the
// timing registry over HTTP on the loopback interface for a Prometheus
// server to scrape, in OpenMetrics when the scraper asks for it and in the
// text format otherwise. Plain POSIX sockets, one request per connection;
// a real service would put the same few lines in the handler of the HTTP
// server it already has (see handle()).
//
// The durations recorded under "handle_request" are a fixed sequence, so
// that a test knows them: 97 in 100 from 1 to 5 ms, the others from 20 to
// 40 ms, spread evenly over each range. Each scrape it serves is timed too,
// under "serve_metrics".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gradient/timing_decorator.h>

#include "example_usage.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: prometheus_endpoint [--port N] [--prefix PREFIX] [--service NAME] [--bounded]\n"
    "                           [--first N] [--count N] [--csv FILE]\n"
    "Records COUNT durations (default 10000) of a service's mix under \"handle_request\",\n"
    "from the FIRST-th of its sequence on (default 0), in Bounded storage with --bounded;\n"
    "writes the CSV export to FILE with --csv; then serves GET /metrics on 127.0.0.1:N\n"
    "(default 0: a free port) until SIGINT or SIGTERM, having printed the URL it serves.\n"
    "PREFIX goes before every metric name; NAME is the value of a constant label `service`.\n";

struct Arguments : example::Usage {
  uint16_t port = 0;
  std::string prefix;
  std::string service;
  bool bounded = false;
  uint64_t first = 0;
  uint64_t count = 10000;
  std::string csvPath;
};

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

Arguments parseArguments(int argc, char* argv[]) {
  Arguments parsed;
  for (int i = 1; i < argc && parsed.error.empty(); ++i) {
    const std::string_view option = argv[i];
    if (option == "--help") {
      parsed.help = true;
      continue;
    }
    if (option == "--bounded") {
      parsed.bounded = true;
      continue;
    }
    if (i + 1 == argc) {
      parsed.error = "'" + std::string(option) + "' needs a value, or is unknown";
      break;
    }
    const std::string_view value = argv[++i];
    bool usable = true;
    if (option == "--port") {
      usable = parseNumber(value, parsed.port);
    } else if (option == "--first") {
      usable = parseNumber(value, parsed.first);
    } else if (option == "--count") {
      usable = parseNumber(value, parsed.count);
    } else if (option == "--prefix") {
      parsed.prefix = value;
    } else if (option == "--service") {
      parsed.service = value;
    } else if (option == "--csv") {
      parsed.csvPath = value;
    } else {
      parsed.error = "unknown option '" + std::string(option) + "'";
    }
    if (!usable) {
      parsed.error = "'" + std::string(value) + "' is not a number for " + std::string(option);
    }
  }
  return parsed;
}

// The i-th duration of the mix, in seconds. The fractional parts of i times
// the golden ratio fill [0, 1) evenly, so any long run of the sequence has
// the mix's shape.
double mixDuration(uint64_t i) {
  constexpr double kGoldenFraction = 0.6180339887498949;
  const double u = std::fmod(static_cast<double>(i) * kGoldenFraction, 1.0);
  return i % 100 < 3 ? 20e-3 + 20e-3 * u : 1e-3 + 4e-3 * u;
}

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int /*signal*/) {
  stopRequested = 1;
}

// Writes all of `data`, or fails (a peer that went away, say).
bool sendAll(int socket, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The request's head, up to the blank line; nothing when the peer sends
// none within 8 KiB or 5 seconds.
std::optional<std::string> readHead(int socket) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 8192) {
      return std::nullopt;
    }
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) {
      return std::nullopt;
    }
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

std::string lowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

// The value of the header `name` (lower case), or nothing.
std::string headerValue(const std::string& head, std::string_view name) {
  const std::string lower = lowerCase(head);
  const std::string key = "\r\n" + std::string(name) + ":";
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string response(std::string_view status, std::string_view type, const std::string& body,
                     bool withBody) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: ";
  text += type;
  text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (withBody) {
    text += body;
  }
  return text;
}

// One request: GET (or HEAD) /metrics gets the export.
void handle(int socket, const FunctionTimer::PrometheusOptions& options) {
  const std::optional<std::string> head = readHead(socket);
  if (!head) {
    return;
  }
  const std::string requestLine = head->substr(0, head->find("\r\n"));
  const bool isHead = requestLine.starts_with("HEAD ");
  if (!requestLine.starts_with("GET ") && !isHead) {
    sendAll(socket, response("405 Method Not Allowed", "text/plain", "GET /metrics only\n", true));
    return;
  }
  const std::size_t pathStart = requestLine.find(' ') + 1;
  const std::string path =
      requestLine.substr(pathStart, requestLine.find(' ', pathStart) - pathStart);
  if (path != "/metrics") {
    sendAll(socket, response("404 Not Found", "text/plain", "GET /metrics only\n", !isHead));
    return;
  }
  // Prometheus names OpenMetrics first in its Accept header; a scraper that
  // does not name it gets the text format, which every scraper reads.
  const bool openMetrics =
      lowerCase(headerValue(*head, "accept")).find("application/openmetrics-text") !=
      std::string::npos;
  const auto format = openMetrics ? FunctionTimer::PrometheusFormat::OpenMetrics
                                  : FunctionTimer::PrometheusFormat::Text;
  std::ostringstream body;
  {
    const gradient::ScopedTimer timer("serve_metrics");
    FunctionTimer::writePrometheus(body, options, format);
  }
  sendAll(socket,
          response("200 OK", FunctionTimer::prometheusContentType(format), body.str(), !isHead));
}

// A listening socket on 127.0.0.1:port, or -1 with a message.
int listenOnLoopback(uint16_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    std::cerr << "prometheus_endpoint: socket: " << std::strerror(errno) << "\n";
    return -1;
  }
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::cerr << "prometheus_endpoint: cannot listen on 127.0.0.1:" << port << ": "
              << std::strerror(errno) << "\n";
    close(listener);
    return -1;
  }
  return listener;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Arguments arguments = parseArguments(argc, argv);
  if (const std::optional<int> status =
          example::answerUsage("prometheus_endpoint", kUsage, arguments)) {
    return *status;
  }
  // Chosen once, at start-up: a bad prefix or label is refused here.
  std::optional<FunctionTimer::PrometheusOptions> options;
  try {
    std::vector<std::pair<std::string, std::string>> labels;
    if (!arguments.service.empty()) {
      labels.emplace_back("service", arguments.service);
    }
    options.emplace(arguments.prefix, std::move(labels));
  } catch (const std::invalid_argument& error) {
    std::cerr << "prometheus_endpoint: " << error.what() << "\n";
    return example::kUsageError;
  }

  if (arguments.bounded) {
    FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  }
  for (uint64_t i = arguments.first; i < arguments.first + arguments.count; ++i) {
    FunctionTimer::recordTiming("handle_request", mixDuration(i));
  }
  if (!arguments.csvPath.empty()) {
    std::ofstream csv(arguments.csvPath, std::ios::binary);
    FunctionTimer::writeCsv(csv);
    csv.close();
    if (!csv) {
      std::cerr << "prometheus_endpoint: cannot write " << arguments.csvPath << "\n";
      return 1;
    }
  }

  struct sigaction stop {};
  stop.sa_handler = requestStop;  // no SA_RESTART: poll() returns at once
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  const int listener = listenOnLoopback(arguments.port);
  if (listener < 0) {
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  std::cout << "serving http://127.0.0.1:" << ntohs(bound.sin_port) << "/metrics" << std::endl;

  while (stopRequested == 0) {
    // A bounded wait, so that a signal between the check and the wait
    // delays the exit by no more than this.
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) {
      continue;
    }
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    handle(connection, *options);
    close(connection);
  }
  close(listener);
  return 0;
}
