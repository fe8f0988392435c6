// SPDX-License-Identifier: MIT
#include "path_walk.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace gradient::save_detail {

namespace {

constexpr int kMaxLinks = 40;  // the system's own limit on links in one lookup

// The components of a path, the first one last, so that the walk pops them
// off the back and a link's text can be pushed in their place. A trailing
// slash names a directory, which ends the walk at "." (EISDIR).
void pushComponents(const std::string& path, std::vector<std::string>& stack) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      parts.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  if (!path.empty() && path.back() == '/') {
    parts.emplace_back(".");
  }
  stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

std::optional<std::string> linkText(int link, const struct statx& status) {
  std::string text(static_cast<std::size_t>(status.stx_size) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);  // the link reports no size (as in /proc)
  }
}

class Walk {
 public:
  // Looks the path up one component at a time, as the system would.
  std::error_code run(const std::string& path, Target& target) {
    pushComponents(path, rest_);
    if (rest_.empty()) {
      return errorOf(EISDIR);  // "/" itself
    }
    directory_ = openAt(AT_FDCWD, path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY);
    if (!directory_) {
      return lastError();
    }
    while (!rest_.empty()) {
      std::string name = std::move(rest_.back());
      rest_.pop_back();
      const std::error_code error = rest_.empty() ? last(name, target) : step(name);
      if (error) {
        return error;
      }
    }
    target.directory = std::move(directory_);
    return {};
  }

  // As Walked's (path_walk.h).
  Fd reached;
  bool throughProc = false;

 private:
  // A directory on the way.
  std::error_code step(const std::string& name) {
    if (name == ".") {
      return {};
    }
    Fd next = openAt(directory_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (next) {
      directory_ = std::move(next);
      return {};
    }
    if (errno != ENOTDIR && errno != ELOOP) {
      return lastError();
    }
    Fd link = openAt(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    const std::optional<struct statx> status = link ? statusOf(link.get()) : std::nullopt;
    if (!status) {
      return lastError();
    }
    if (!S_ISLNK(status->stx_mode)) {
      return errorOf(ENOTDIR);
    }
    return follow(link, *status);
  }

  // The last component: a link to follow, or the target.
  std::error_code last(const std::string& name, Target& target) {
    if (name == "." || name == "..") {
      return errorOf(EISDIR);
    }
    Fd file = openAt(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!file) {
      if (errno != ENOENT) {
        return lastError();
      }
      target.name = name;
      return {};
    }
    const std::optional<struct statx> status = statusOf(file.get());
    if (!status) {
      return lastError();
    }
    if (S_ISLNK(status->stx_mode)) {
      if (!checkedReach_) {
        checkedReach_ = true;
        reached = openAt(directory_.get(), name.c_str(), O_PATH);
      }
      struct statfs system {};
      throughProc = throughProc || (::fstatfs(directory_.get(), &system) == 0 &&
                                    system.f_type == PROC_SUPER_MAGIC);
      return follow(file, *status);
    }
    target.name = name;
    target.file = std::move(file);
    target.status = status;
    return {};
  }

  // The protected-symlinks rule, then the link's text in its place. Without
  // the rule a link planted in /tmp would let a save by root replace any file
  // the link names.
  std::error_code follow(const Fd& link, const struct statx& status) {
    if (++links_ > kMaxLinks) {
      return errorOf(ELOOP);
    }
    const std::optional<struct statx> dir = statusOf(directory_.get());
    if (!dir) {
      return lastError();
    }
    const bool shared = (dir->stx_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (shared && status.stx_uid != ::geteuid() && status.stx_uid != dir->stx_uid) {
      return errorOf(EACCES);
    }
    const std::optional<std::string> text = linkText(link.get(), status);
    if (!text) {
      return lastError();
    }
    if (text->empty()) {
      return errorOf(ENOENT);
    }
    if (text->front() == '/') {
      directory_ = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
      if (!directory_) {
        return lastError();
      }
    }
    pushComponents(*text, rest_);
    if (rest_.empty()) {
      rest_.emplace_back(".");  // the link names "/"
    }
    return {};
  }

  Fd directory_;
  std::vector<std::string> rest_;
  int links_ = 0;
  bool checkedReach_ = false;
};

}  // namespace

Walked walkPath(const std::string& path) {
  Walked walked;
  Walk walk;
  walked.error = walk.run(path, walked.target);
  walked.reached = std::move(walk.reached);
  walked.throughProc = walk.throughProc;
  return walked;
}

}  // namespace gradient::save_detail
