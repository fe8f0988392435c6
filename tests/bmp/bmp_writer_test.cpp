// SPDX-License-Identifier: MIT
#include <gradient/bmp_writer.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/acl.h"
#include "support/bmp_stream.h"
#include "support/capabilities.h"
#include "support/save_checks.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, int width, int height) {
  const std::optional<gradient::bmp_detail::Layout> layout =
      gradient::bmp_detail::layoutFor(width, height);
  if (!layout) {
    ADD_FAILURE() << "no layout for " << width << " x " << height;
    return {};
  }
  std::ostringstream out;
  writeBMP(out, rgb, *layout);
  const std::string bytes = out.str();
  return {bytes.begin(), bytes.end()};
}

uint32_t le32(const std::vector<uint8_t>& bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

// Distinct bytes everywhere, so that a swapped channel, row or pixel shows.
std::vector<uint8_t> distinctPixels(int width, int height) {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<uint8_t>(i + 1);
  }
  return rgb;
}

TEST(BmpEncoding, HeaderOfThe512SquareImage) {
  const std::vector<uint8_t> bytes = encode(std::vector<uint8_t>(512 * 512 * 3), 512, 512);
  const std::vector<uint8_t> expected = {
      0x42, 0x4D, 0x36, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
      0x28, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00,
      0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(bytes.size(), 786486u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 54), expected);
}

TEST(BmpEncoding, OnePixelIsStoredBlueGreenRedAndPadded) {
  const std::vector<uint8_t> bytes = encode({10, 20, 30}, 1, 1);
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(le32(bytes, 2), 58u);  // file size
  EXPECT_EQ(le32(bytes, 34), 4u);  // image size
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 54, bytes.end()),
            (std::vector<uint8_t>{30, 20, 10, 0}));
}

TEST(BmpEncoding, RowsAreStoredBottomUp) {
  // Top row: pixels {1,2,3} {4,5,6}; bottom row: {7,8,9} {10,11,12}.
  const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<uint8_t> bytes = encode(rgb, 2, 2);
  ASSERT_EQ(bytes.size(), 70u);
  const std::vector<uint8_t> expected = {9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 54, bytes.end()), expected);
}

struct StrideCase {
  int width;
  int stride;
  friend void PrintTo(const StrideCase& c, std::ostream* os) { *os << "width " << c.width; }
};

class RowPadding : public testing::TestWithParam<StrideCase> {};

TEST_P(RowPadding, PadsEachRowWithZerosToFourBytes) {
  const auto [width, stride] = GetParam();
  constexpr int kHeight = 3;
  const std::vector<uint8_t> rgb = distinctPixels(width, kHeight);
  const std::vector<uint8_t> bytes = encode(rgb, width, kHeight);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(54 + stride * kHeight));
  EXPECT_EQ(le32(bytes, 2), bytes.size());
  EXPECT_EQ(le32(bytes, 18), static_cast<uint32_t>(width));
  EXPECT_EQ(le32(bytes, 22), static_cast<uint32_t>(kHeight));
  EXPECT_EQ(le32(bytes, 34), static_cast<uint32_t>(stride * kHeight));
  for (int fileRow = 0; fileRow < kHeight; ++fileRow) {
    const int imageRow = kHeight - 1 - fileRow;
    const std::size_t start = 54 + static_cast<std::size_t>(fileRow * stride);
    for (int c = 0; c < width; ++c) {
      const auto in = static_cast<std::size_t>((imageRow * width + c) * 3);
      const std::size_t out = start + static_cast<std::size_t>(c * 3);
      EXPECT_EQ(bytes[out], rgb[in + 2]);
      EXPECT_EQ(bytes[out + 1], rgb[in + 1]);
      EXPECT_EQ(bytes[out + 2], rgb[in]);
    }
    for (int pad = width * 3; pad < stride; ++pad) {
      EXPECT_EQ(bytes[start + static_cast<std::size_t>(pad)], 0) << "row " << fileRow;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, RowPadding,
                         // From 6 pixels on, rows are converted four pixels at a
                         // time where the processor allows, the last few one by one.
                         testing::Values(StrideCase{1, 4}, StrideCase{2, 8}, StrideCase{3, 12},
                                         StrideCase{4, 12}, StrideCase{5, 16}, StrideCase{6, 20},
                                         StrideCase{7, 24}, StrideCase{9, 28}, StrideCase{10, 32},
                                         StrideCase{33, 100}),
                         [](const testing::TestParamInfo<StrideCase>& row) {
                           return "Width" + std::to_string(row.param.width);
                         });

TEST(BmpLayout, RejectsDimensionsThatDescribeNoImage) {
  const std::pair<int, int> rejected[] = {
      {-1, 5},
      {5, -1},
      {-2, -3},
      {-1, 0},
      {0, -1},
      {std::numeric_limits<int>::max(), 1},  // width * 3 overflows
      {46341, 46341},                        // the pixel bytes overflow
      {1, 536870899},                        // pixels fit, the padded file does not
      {0, 7},                                // no pixels: image readers refuse such a file
      {7, 0},
      {0, 0},
      {std::numeric_limits<int>::max(), 0},
      // stride * height is past even 64 bits: the stride must be rejected first
      {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
  };
  for (const auto& [width, height] : rejected) {
    EXPECT_FALSE(gradient::bmp_detail::layoutFor(width, height)) << width << " x " << height;
  }
  const std::optional<gradient::bmp_detail::Layout> largest =
      gradient::bmp_detail::layoutFor(1, 536870898);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->fileSize, std::numeric_limits<int32_t>::max() - 1);
}

class SaveBmp : public testing::Test {
 protected:
  TempDir dir;
  fs::path target = dir / "out.bmp";
};

const std::vector<uint8_t> kOldBytes = {'o', 'l', 'd', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
const std::vector<uint8_t> kOnePixel = {1, 2, 3};

std::error_code errorOf(int code) {
  return {code, std::system_category()};
}

std::string readText(const fs::path& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

TEST_F(SaveBmp, WritesTheEncodedBytes) {
  const std::vector<uint8_t> rgb = distinctPixels(5, 3);
  std::error_code error = errorOf(EIO);
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), rgb, 5, 3, error));
  EXPECT_FALSE(error);
  EXPECT_EQ(readFile(target), encode(rgb, 5, 3));
}

// 301 x 257 makes a 232,382-byte file of 904-byte rows: rows straddle the
// writer's 64 KiB buffer, and the last piece is a partial one. 1500 x 1300
// (5.85 MB) gets a larger buffer, which rows straddle as well.
TEST_F(SaveBmp, WritesAFileLargerThanItsBuffer) {
  for (const auto& [width, height] : {std::pair{301, 257}, {1500, 1300}}) {
    const std::vector<uint8_t> rgb = distinctPixels(width, height);
    ASSERT_TRUE(BMPWriter::saveBMP(target.string(), rgb, width, height)) << width;
    EXPECT_EQ(readFile(target), encode(rgb, width, height)) << width;
  }
}

TEST_F(SaveBmp, TruncatesALongerExistingFile) {
  writeFile(target, std::string(1000, 'x'));
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {10, 20, 30}, 1, 1));
  EXPECT_EQ(fs::file_size(target), 58u);
}

TEST_F(SaveBmp, RejectedInputLeavesTheFileSystemAlone) {
  const std::vector<uint8_t> rgb = distinctPixels(2, 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int width;
    int height;
  };
  const Case cases[] = {
      {"one byte short", {rgb.begin(), rgb.end() - 1}, 2, 2},
      {"one byte long",
       [&] {
         auto v = rgb;
         v.push_back(0);
         return v;
       }(),
       2, 2},
      {"negative width", {}, -1, 4},
      {"both negative with a matching product", rgb, -2, -2},
      {"too large", {}, 46341, 46341},
      {"zero width", {}, 0, 7},
      {"zero height", {}, 7, 0},
      {"zero by zero", {}, 0, 0},
  };
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_FALSE(BMPWriter::saveBMP(target.string(), c.data, c.width, c.height, error)) << c.name;
    EXPECT_EQ(error, std::errc::invalid_argument) << c.name;
    if (!gradient::bmp_detail::layoutFor(c.width, c.height)) {  // the sizes themselves are refused
      EXPECT_FALSE(BMPWriter::saveBMPRows(target.string(), c.width, c.height, [](int, uint8_t*) {
        ADD_FAILURE() << "a row was made";
      })) << c.name;
    }
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  writeFile(target, "keep me");
  EXPECT_FALSE(BMPWriter::saveBMP(target.string(), {1, 2}, 1, 1));
  EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

// Names that cannot be saved to, each with its reason; none leaves a file.
TEST_F(SaveBmp, RefusedNamesSayWhy) {
  fs::create_directory(dir / "a directory");
  writeFile(dir / "a file", "");
  struct Case {
    const char* name;
    std::string path;
    int reason;
  };
  const Case cases[] = {
      {"empty", "", ENOENT},
      {"a NUL byte", target.string() + std::string(1, '\0') + "tail", EINVAL},
      {"in a missing directory", (dir / "missing" / "out.bmp").string(), ENOENT},
      {"a directory", (dir / "a directory").string(), EISDIR},
      {"a trailing slash", (dir / "a directory").string() + "/", EISDIR},
      {"a file as a directory", (dir / "a file" / "out.bmp").string(), ENOTDIR},
  };
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_FALSE(BMPWriter::saveBMP(c.path, kOnePixel, 1, 1, error)) << c.name;
    EXPECT_EQ(error, errorOf(c.reason)) << c.name << ": " << error.message();
  }
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"a directory", "a file"}));
  EXPECT_TRUE(namesIn(dir / "a directory").empty());
}

// Run as nobody, so that root's way past file modes does not hide the
// refusal: a read-only file is not replaced, and a writable file in a
// read-only directory is not rewritten in place.
TEST_F(SaveBmp, ReadOnlyFileOrDirectoryIsLeftAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to nobody";
  }
  const fs::path work = dir / "work";
  for (const ReadOnlyCase& c : kReadOnlyCases) {
    fs::remove_all(work);
    fs::create_directory(work);
    writeFile(work / "out.bmp", std::string(kOldBytes.begin(), kOldBytes.end()));
    giveToNobody(work);
    giveToNobody(work / "out.bmp");
    fs::permissions(work / "out.bmp", c.file);
    fs::permissions(work, c.directory);
    // The child's findings, one bit each: saved, another reason.
    const int findings = runAsNobody([&] {
      std::error_code error;
      const bool saved = BMPWriter::saveBMP((work / "out.bmp").string(), kOnePixel, 1, 1, error);
      return (saved ? 1 : 0) | (error == errorOf(EACCES) ? 0 : 2);
    });
    EXPECT_EQ(findings, 0) << c.name;
    fs::permissions(work, fs::perms::owner_all);
    EXPECT_EQ(readFile(work / "out.bmp"), kOldBytes) << c.name;
    EXPECT_EQ(namesIn(work), std::set<std::string>{"out.bmp"}) << c.name;
  }
}

// Opening succeeds, writing fails: the failure must not be reported as success.
TEST(SaveBmpToFullDevice, ReportsAFailedWrite) {
  ASSERT_TRUE(fs::exists("/dev/full"));
  std::error_code error;
  EXPECT_FALSE(BMPWriter::saveBMP("/dev/full", {1, 2, 3}, 1, 1, error));
  EXPECT_EQ(error, errorOf(ENOSPC));
  EXPECT_FALSE(BMPWriter::saveBMP("/dev/full", std::vector<uint8_t>(512 * 512 * 3), 512, 512));
}

// ---- Streaming and the atomic replacement --------------------------------

// Rows asked for bottom-up, each once, produce exactly the stream encoder's
// file; the second size has rows longer than the whole file buffer.
TEST_F(SaveBmp, StreamsRowsBottomUpIntoTheEncodersBytes) {
  for (const auto& size : {std::pair{5, 3}, {22000, 3}, {400000, 1}}) {
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    const int width = size.first;
    const int height = size.second;
    const std::vector<uint8_t> rgb = distinctPixels(width, height);
    std::vector<int> asked;
    const auto rowBytes = static_cast<std::size_t>(width) * 3;
    ASSERT_TRUE(BMPWriter::saveBMPRows(target.string(), width, height, [&](int row, uint8_t* bgr) {
      asked.push_back(row);
      gradient::bmp_detail::toBgr(rgb.data() + static_cast<std::size_t>(row) * rowBytes, bgr,
                                  static_cast<std::size_t>(width));
    }));
    std::vector<int> bottomUp(static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
      bottomUp[static_cast<std::size_t>(row)] = height - 1 - row;
    }
    EXPECT_EQ(asked, bottomUp) << width;
    EXPECT_EQ(readFile(target), encode(rgb, width, height)) << width;
  }
}

TEST_F(SaveBmp, ExceptionFromARowRemovesTheNewFileAndPropagates) {
  writeFile(target, std::string(kOldBytes.begin(), kOldBytes.end()));
  for (const int failingRow : {299, 0}) {  // the first row asked for, and the last
    EXPECT_THROW(static_cast<void>(BMPWriter::saveBMPRows(target.string(), 301, 300,
                                                          [&](int row, uint8_t*) {
                                                            if (row == failingRow) {
                                                              throw std::runtime_error("no row");
                                                            }
                                                          })),
                 std::runtime_error);
    EXPECT_EQ(readFile(target), kOldBytes) << failingRow;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.bmp"}) << failingRow;
  }
}

// The signals a failed write raises (SIGXFSZ past the file-size limit, SIGPIPE
// into a FIFO whose reader left) would end a caller that handles neither:
// the save fails with the reason instead, takes back what it raised and
// leaves the caller's signal mask as it was. A regression ends this test's
// process with the signal.
TEST_F(SaveBmp, SignalsOfFailedWritesDoNotReachTheCaller) {
  struct Case {
    const char* name;
    int reason;
  };
  const Case cases[] = {{"past the file-size limit", EFBIG},
                        {"into a FIFO whose reader left", EPIPE}};
  for (const Case& c : cases) {
    fs::remove(target);
    const bool fifo = c.reason == EPIPE;
    int reader = -1;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (fifo) {
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
      reader = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      writeFile(target, std::string(kOldBytes.begin(), kOldBytes.end()));
      rlimit small = saved;
      small.rlim_cur = 100000;  // inside the second of the 512 x 512 file's writes
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    sigset_t maskBefore;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);
    std::error_code error;
    const bool saved512 = BMPWriter::saveBMPRows(
        target.string(), 512, 512,
        [&](int, uint8_t* bgr) {
          std::memset(bgr, 0, 512 * 3);
          if (reader >= 0) {
            close(std::exchange(reader, -1));  // the reader leaves before the first write
          }
        },
        error);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(saved512) << c.name;
    EXPECT_EQ(error, errorOf(c.reason)) << c.name << ": " << error.message();
    sigset_t maskAfter;
    sigset_t pending;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
    ASSERT_EQ(sigpending(&pending), 0);
    for (const int signal : {SIGPIPE, SIGXFSZ}) {
      EXPECT_EQ(sigismember(&maskAfter, signal), sigismember(&maskBefore, signal)) << c.name;
      EXPECT_EQ(sigismember(&pending, signal), 0) << c.name;
    }
    if (!fifo) {
      EXPECT_EQ(readFile(target), kOldBytes) << c.name;
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.bmp"}) << c.name;
  }
}

// Sets the process's umask for as long as it lives, and puts it back even
// when an assertion ends the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : before_(umask(mask)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { umask(before_); }

 private:
  mode_t before_;
};

TEST_F(SaveBmp, KeepsTheModeOfAReplacedFileAndGivesANewOneTheUmasks) {
  const UmaskGuard mask(027);
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
  struct stat created {};
  ASSERT_EQ(stat(target.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0640u);
  for (const mode_t mode : {0600u, 0664u, 0751u, 0444u}) {
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    if (mode == 0444u && geteuid() != 0) {
      break;  // a read-only file is the caller's to keep (ReadOnlyFileOrDirectoryIsLeftAlone)
    }
    ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
    struct stat replaced {};
    ASSERT_EQ(stat(target.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, mode);
  }
}

// Root keeps another user's picture theirs, with its mode, also without
// CAP_FOWNER, where a chown before the chmod would forbid the chmod (and,
// with fs.protected_hardlinks, the link).
TEST_F(SaveBmp, RootKeepsTheOwnerAndModeOfAnotherUsersFile) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  for (const bool withFowner : {true, false}) {
    const char* label = withFowner ? "root" : "root without CAP_FOWNER";
    writeFile(target, "theirs");
    ASSERT_EQ(chown(target.c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const int status = runAsChild([&] {
      if (!withFowner && !dropCapability(CAP_FOWNER)) {
        return 2;
      }
      std::error_code error;
      return BMPWriter::saveBMP(target.string(), kOnePixel, 1, 1, error) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << label;
    struct stat replaced {};
    ASSERT_EQ(stat(target.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_uid, 4321u) << label;
    EXPECT_EQ(replaced.st_gid, 8765u) << label;
    EXPECT_EQ(replaced.st_mode & 07777, 0640u) << label;
    EXPECT_EQ(readFile(target), encode(kOnePixel, 1, 1)) << label;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.bmp"}) << label;
  }
}

std::optional<std::string> attribute(const fs::path& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
  if (size < 0) {
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// What the old file allowed through its ACL stays allowed and nothing more:
// the mask in the group bits of the mode must not become the group's own
// permission. A replacement does not take up the directory's default ACL
// either, which would give access the old file did not.
TEST_F(SaveBmp, KeepsTheAclAndExtendedAttributesWithoutWideningAccess) {
  const uint32_t someone = 65534;
  // group r--, user someone rw-, mask rw-: the mode shows group rw-.
  const std::string acl = aclBytes({{kUserObj, 6, kNoId},
                                    {kUser, 6, someone},
                                    {kGroupObj, 4, kNoId},
                                    {kMask, 6, kNoId},
                                    {kOther, 4, kNoId}});
  writeFile(target, "old");
  if (setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      setxattr(target.c_str(), "user.comment", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "the file system under " << dir.path() << " takes no ACLs or user attributes";
  }
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), kOnePixel, 1, 1));
  EXPECT_EQ(attribute(target, "system.posix_acl_access"), acl);
  EXPECT_EQ(attribute(target, "user.comment"), "kept");
  struct stat replaced {};
  ASSERT_EQ(stat(target.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 0777, 0664u);

  const fs::path plain = dir / "plain.bmp";
  writeFile(plain, "old");
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  const std::string inherited = aclBytes({{kUserObj, 7, kNoId},
                                          {kUser, 7, someone},
                                          {kGroupObj, 5, kNoId},
                                          {kMask, 7, kNoId},
                                          {kOther, 5, kNoId}});
  ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", inherited.data(),
                     inherited.size(), 0),
            0);
  ASSERT_TRUE(BMPWriter::saveBMP(plain.string(), kOnePixel, 1, 1));
  EXPECT_EQ(attribute(plain, "system.posix_acl_access"), std::nullopt);
  ASSERT_EQ(stat(plain.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 0777, 0640u);
}

// The link stays, and what it names (through relative and absolute links,
// created when missing) is replaced.
TEST_F(SaveBmp, FollowsLinksAndReplacesWhatTheyName) {
  fs::create_directory(dir / "elsewhere");
  const fs::path picture = dir / "elsewhere" / "pic.bmp";
  fs::create_symlink("elsewhere/pic.bmp", dir / "relative");
  fs::create_symlink(dir / "relative", dir / "absolute");
  fs::create_symlink("elsewhere", dir / "directory");
  const std::vector<uint8_t> expected = encode({1, 2, 3}, 1, 1);
  for (const char* link : {"relative", "absolute", "directory/pic.bmp"}) {
    fs::remove(picture);
    ASSERT_TRUE(BMPWriter::saveBMP((dir / link).string(), {1, 2, 3}, 1, 1)) << link << " dangling";
    EXPECT_EQ(readFile(picture), expected) << link;
    writeFile(picture, "old");
    ASSERT_TRUE(BMPWriter::saveBMP((dir / link).string(), {1, 2, 3}, 1, 1)) << link;
    EXPECT_EQ(readFile(picture), expected) << link;
    EXPECT_EQ(namesIn(dir / "elsewhere"), std::set<std::string>{"pic.bmp"}) << link;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "relative"));
  EXPECT_TRUE(fs::is_symlink(dir / "absolute"));
  fs::create_symlink("loop", dir / "loop");
  std::error_code error;
  EXPECT_FALSE(BMPWriter::saveBMP((dir / "loop").string(), {1, 2, 3}, 1, 1, error));
  EXPECT_EQ(error, errorOf(ELOOP));
  EXPECT_TRUE(fs::is_symlink(dir / "loop"));
}

// In a sticky, world-writable directory a link is followed only when its
// owner is the caller or the directory's owner, as the kernel's
// protected-symlinks rule has it, whatever fs.protected_symlinks is set to,
// and wherever on the path the link is.
TEST_F(SaveBmp, RefusesALinkPlantedInASharedDirectory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the link and the directory other owners";
  }
  struct Case {
    const char* name;
    uid_t directoryOwner;
    uid_t linkOwner;
    bool linksTheDirectory;  // shared/link/pic.bmp, the link naming a directory
    bool followed;
  };
  const Case cases[] = {
      {"link of another user", 0, 4321, false, false},
      {"link of the caller", 4321, 0, false, true},
      {"link of the directory's owner", 4321, 4321, false, true},
      {"directory link of another user", 0, 4321, true, false},
      {"directory link of the directory's owner", 4321, 4321, true, true},
  };
  const fs::path shared = dir / "shared";
  const fs::path victims = dir / "victims";
  const fs::path victim = victims / "pic.bmp";
  fs::create_directory(victims);
  for (const Case& c : cases) {
    fs::remove_all(shared);
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), c.directoryOwner, 0), 0);
    const fs::path link = shared / (c.linksTheDirectory ? "dir" : "pic.bmp");
    ASSERT_EQ(symlink(c.linksTheDirectory ? victims.c_str() : victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, 0), 0);
    writeFile(victim, "victim");
    std::error_code error;
    const fs::path name = c.linksTheDirectory ? link / "pic.bmp" : link;
    EXPECT_EQ(BMPWriter::saveBMP(name.string(), {1, 2, 3}, 1, 1, error), c.followed) << c.name;
    EXPECT_EQ(error, c.followed ? std::error_code() : errorOf(EACCES)) << c.name;
    EXPECT_EQ(readFile(victim) == encode({1, 2, 3}, 1, 1), c.followed) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
  }
}

// Sets the working directory for as long as it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& path) : before_(fs::current_path()) {
    fs::current_path(path);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::current_path(before_, ignored);
  }

 private:
  fs::path before_;
};

// The target's directory is opened once: swapping a directory on the path
// for a link to another one, or changing the working directory under a
// relative save, while the rows are made does not send the file elsewhere.
TEST_F(SaveBmp, DirectoryChangedDuringTheSaveDoesNotRedirectIt) {
  struct Case {
    const char* name;
    const char* path;  // saved to: under `dir`, or relative to dir/attacker
    bool relative;
    const char* written;  // where the picture must land
    void (*change)(const fs::path& root);
  };
  const Case cases[] = {
      {"directory replaced by a link", "attacker/sub/pic.bmp", false, "attacker/moved/pic.bmp",
       [](const fs::path& root) {
         fs::rename(root / "attacker" / "sub", root / "attacker" / "moved");
         fs::create_symlink(root / "protected", root / "attacker" / "sub");
       }},
      {"working directory changed", "sub/pic.bmp", true, "attacker/sub/pic.bmp",
       [](const fs::path& root) { fs::current_path(root / "protected"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "attacker");
    fs::remove_all(dir / "protected");
    fs::create_directories(dir / "attacker" / "sub");
    fs::create_directories(dir / "protected" / "sub");
    writeFile(dir / "protected" / "pic.bmp", "protected");
    writeFile(dir / "protected" / "sub" / "pic.bmp", "protected");
    const WorkingDirectory working(dir / "attacker");
    const std::string path = c.relative ? c.path : (dir / c.path).string();
    bool changed = false;
    ASSERT_TRUE(BMPWriter::saveBMPRows(path, 1, 1, [&](int, uint8_t* bgr) {
      if (!std::exchange(changed, true)) {
        c.change(dir.path());
      }
      std::memcpy(bgr, "\3\2\1", 3);
    })) << c.name;
    EXPECT_EQ(readFile(dir / c.written), encode(kOnePixel, 1, 1)) << c.name;
    EXPECT_EQ(readText(dir / "protected" / "pic.bmp"), "protected") << c.name;
    EXPECT_EQ(readText(dir / "protected" / "sub" / "pic.bmp"), "protected") << c.name;
  }
}

// The temporary's name is made relative to the directory, so a target path
// just short of PATH_MAX saves like any other.
TEST_F(SaveBmp, SavesToAPathNearTheSystemsLimit) {
  constexpr std::size_t kLength = 4090;
  fs::path deep = dir.path();
  const std::string name = "pic.bmp";
  while (deep.string().size() + 1 + 200 + 1 + name.size() < kLength) {
    deep /= std::string(200, 'd');
  }
  deep /= std::string(kLength - deep.string().size() - 2 - name.size(), 'e');
  fs::create_directories(deep);
  const fs::path path = deep / name;
  ASSERT_EQ(path.string().size(), kLength);
  for (const char* round : {"new", "replacing"}) {
    std::error_code error;
    EXPECT_TRUE(BMPWriter::saveBMP(path.string(), kOnePixel, 1, 1, error))
        << round << ": " << error.message();
    EXPECT_EQ(readFile(path), encode(kOnePixel, 1, 1)) << round;
  }
  EXPECT_EQ(namesIn(deep), std::set<std::string>{name});
}

// Sets the append-only flag (chattr +a) on a directory for as long as it
// lives; clear() tells whether the file system and the caller allow it.
class AppendOnly {
 public:
  explicit AppendOnly(const fs::path& path)
      : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    set_ = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_APPEND_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  ~AppendOnly() {
    int flags = 0;
    if (set_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// In an append-only directory names can be made but never removed: a missing
// picture is created there, an existing one is refused, and neither leaves a
// temporary that nothing could remove.
TEST_F(SaveBmp, AppendOnlyDirectoryGetsANewFileAndKeepsAnOldOne) {
  const fs::path work = dir / "append-only";
  fs::create_directory(work);
  writeFile(work / "old.bmp", std::string(kOldBytes.begin(), kOldBytes.end()));
  const AppendOnly flag(work);
  if (!flag.set()) {
    GTEST_SKIP() << "cannot make " << work << " append-only (needs root and a file system "
                 << "with chattr +a, such as ext4; tmpfs has none)";
  }
  std::error_code error;
  EXPECT_FALSE(BMPWriter::saveBMP((work / "old.bmp").string(), kOnePixel, 1, 1, error));
  EXPECT_EQ(error, errorOf(EPERM)) << error.message();
  EXPECT_EQ(readFile(work / "old.bmp"), kOldBytes);
  EXPECT_THROW(static_cast<void>(BMPWriter::saveBMPRows(
                   (work / "failed.bmp").string(), 1, 1,
                   [](int, uint8_t*) { throw std::runtime_error("no row"); })),
               std::runtime_error);
  EXPECT_TRUE(BMPWriter::saveBMP((work / "new.bmp").string(), kOnePixel, 1, 1, error))
      << error.message();
  EXPECT_EQ(readFile(work / "new.bmp"), encode(kOnePixel, 1, 1));
  EXPECT_EQ(namesIn(work), (std::set<std::string>{"new.bmp", "old.bmp"}));
}

// A file bind-mounted on the name (a single-file container volume) cannot be
// renamed over: it is written in place. The mount is made in a child's own
// mount namespace, so nothing outlives the test.
TEST_F(SaveBmp, BindMountedTargetIsWrittenInPlace) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mount --bind needs root";
  }
  const fs::path source = dir / "volume";
  writeFile(source, std::string(kOldBytes.begin(), kOldBytes.end()));
  writeFile(target, "under the mount");
  const int status = runAsChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    std::error_code error;
    return BMPWriter::saveBMP(target.string(), kOnePixel, 1, 1, error) ? 0 : 1;
  });
  if (status == 77) {
    GTEST_SKIP() << "cannot bind-mount here (no mount namespace)";
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(source), encode(kOnePixel, 1, 1));
  EXPECT_EQ(readText(target), "under the mount");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.bmp", "volume"}));
}

TEST_F(SaveBmp, FifoWithoutAReaderFailsAtOnce) {
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  std::error_code error;
  EXPECT_FALSE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1, error));
  EXPECT_EQ(error, errorOf(ENXIO));
  EXPECT_TRUE(fs::is_fifo(target));
}

// Devices are written in place: /dev/null takes everything, /dev/full nothing.
TEST(SaveBmpToDevices, WritesThroughCharacterDevices) {
  EXPECT_TRUE(BMPWriter::saveBMP("/dev/null", std::vector<uint8_t>(64 * 64 * 3), 64, 64));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
