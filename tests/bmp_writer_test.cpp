/*
 * Checks a 24-bit BMP writer from layout arithmetic up to its effect on the file system. Literal
 * headers and small pixel grids pin down the in-memory encoding first; the save tests then use
 * that same encoding, through encode, as the reference for the bytes read back from disk. The
 * remaining cases cover what surrounds the bytes: input refused before the target is touched,
 * failures that leave an old file whole, mode and ownership, symbolic links, and devices or FIFOs
 * written in place. Fixture tests work inside a TempDir, while a few change process-wide state
 * such as the umask or the file-size limit and put it back afterwards.
 */
#include "bmp_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/save_checks.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the layout and stream encoder without a file. ASSERT macros need a void function, so a
// refused size is recorded with ADD_FAILURE and yields an empty vector.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, int width, int height) {
  const std::optional<bmp_detail::Layout> layout = bmp_detail::layoutFor(width, height);
  if (!layout) {
    ADD_FAILURE() << "no layout for " << width << " x " << height;
    return {};
  }
  std::ostringstream out;
  bmp_detail::writeBMP(out, rgb, *layout);
  const std::string bytes = out.str();
  // The braces pick the iterator-range constructor, because string iterators do not convert to
  // uint8_t elements.
  return {bytes.begin(), bytes.end()};
}

// Assembles the value by shifts, so the result does not depend on the host's byte order. Widening
// to uint32_t first keeps the shift by 24 out of signed int. There is no bounds check: callers
// assert the size of the vector before reading a field.
uint32_t le32(const std::vector<uint8_t>& bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

// Distinct bytes everywhere, so that a swapped channel, row or pixel shows.
std::vector<uint8_t> distinctPixels(int width, int height) {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    // The value wraps at 256: index 254 gives 255, index 255 gives 0. Larger images therefore
    // repeat bytes, but rows of 903 bytes are not a multiple of 256, so neighbouring rows still
    // differ.
    rgb[i] = static_cast<uint8_t>(i + 1);
  }
  return rgb;
}

TEST(BmpEncoding, HeaderOfThe512SquareImage) {
  const std::vector<uint8_t> bytes = encode(std::vector<uint8_t>(512 * 512 * 3), 512, 512);
  // Fields are little-endian: 512 is 00 02 00 00, a row takes 512 * 3 = 1536 bytes with no
  // padding, the 786,432 pixel bytes are 00 00 0C 00, and adding 54 header bytes gives the file
  // size 36 00 0C 00.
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
  // One pixel takes 3 bytes, padded to 4, after 54 bytes of headers.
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
  // Each row is 6 pixel bytes plus 2 zeros, so the file has 54 + 2 * 8 = 70 bytes. The bottom row
  // comes first, and the pixels inside a row keep their left-to-right order.
  const std::vector<uint8_t> expected = {9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 54, bytes.end()), expected);
}

// Pairs a width with the expected bytes per stored row, written out by hand so that the test does
// not repeat the writer's rounding formula. Both the brace initialisers and the structured binding
// in the test rely on the field order.
struct StrideCase {
  int width;
  int stride;
  // GoogleTest finds this by argument-dependent lookup and prints it for a failing case in place
  // of a raw byte dump.
  friend void PrintTo(const StrideCase& c, std::ostream* os) { *os << "width " << c.width; }
};

class RowPadding : public testing::TestWithParam<StrideCase> {};

TEST_P(RowPadding, PadsEachRowWithZerosToFourBytes) {
  const auto [width, stride] = GetParam();
  constexpr int kHeight = 3;
  const std::vector<uint8_t> rgb = distinctPixels(width, kHeight);
  const std::vector<uint8_t> bytes = encode(rgb, width, kHeight);
  // Must stop the test on a mismatch, since the loops below index bytes without checking.
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(54 + stride * kHeight));
  EXPECT_EQ(le32(bytes, 2), bytes.size());
  EXPECT_EQ(le32(bytes, 18), static_cast<uint32_t>(width));
  EXPECT_EQ(le32(bytes, 22), static_cast<uint32_t>(kHeight));
  EXPECT_EQ(le32(bytes, 34), static_cast<uint32_t>(stride * kHeight));
  for (int fileRow = 0; fileRow < kHeight; ++fileRow) {
    // With height 3, file row 0 holds image row 2. For width 5 that row begins at input byte (2 *
    // 5 + 0) * 3 = 30 and at file byte 54; the next file row begins at 54 + 16 = 70.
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

// The widths cover every padding length: 4 needs none, 1 needs one byte, 2 needs two and 3 needs
// three. Width 33 has 99 pixel bytes, stored as 100.
INSTANTIATE_TEST_SUITE_P(Widths, RowPadding,
                         // From 6 pixels on, rows are converted four pixels at a
                         // time where the processor allows, the last few one by one.
                         testing::Values(StrideCase{1, 4}, StrideCase{2, 8}, StrideCase{3, 12},
                                         StrideCase{4, 12}, StrideCase{5, 16}, StrideCase{6, 20},
                                         StrideCase{7, 24}, StrideCase{9, 28}, StrideCase{10, 32},
                                         StrideCase{33, 100}),
                         [](const testing::TestParamInfo<StrideCase>& row) {
                           // Suite parameter names may hold only letters, digits and underscores
                           // and must be unique, which the distinct widths ensure.
                           return "Width" + std::to_string(row.param.width);
                         });

// The pairs with two negatives or a zero matter because their product is not negative: each
// dimension has to be checked by itself, not just width * height.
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
      {std::numeric_limits<int>::max(), 0},  // even an empty image's row stride overflows
      // stride * height is past even 64 bits: the stride must be rejected first
      {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
  };
  for (const auto& [width, height] : rejected) {
    EXPECT_FALSE(bmp_detail::layoutFor(width, height)) << width << " x " << height;
  }
  // The limit lies between two neighbouring heights. A width of 1 has a 4-byte stride, so
  // 536870898 * 4 + 54 = 2147483646 still fits in int32_t, while one more row gives 2147483650.
  const std::optional<bmp_detail::Layout> largest = bmp_detail::layoutFor(1, 536870898);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->fileSize, std::numeric_limits<int32_t>::max() - 1);
}

class SaveBmp : public testing::Test {
 protected:
  // Declared before target, whose initialiser uses it; members are initialised in declaration
  // order.
  TempDir dir;
  fs::path target = dir / "out.bmp";
};

TEST_F(SaveBmp, WritesTheEncodedBytes) {
  const std::vector<uint8_t> rgb = distinctPixels(5, 3);
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), rgb, 5, 3));
  EXPECT_EQ(readFile(target), encode(rgb, 5, 3));
}

// 301 x 257 makes a 232,382-byte file of 904-byte rows: rows straddle the
// writer's 64 KiB buffer, and the last piece is a partial one.
TEST_F(SaveBmp, WritesAFileLargerThanItsBuffer) {
  const std::vector<uint8_t> rgb = distinctPixels(301, 257);
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), rgb, 301, 257));
  EXPECT_EQ(readFile(target), encode(rgb, 301, 257));
}

// Either dimension may be zero. The header still records the requested width and height, so 0 x 7
// is not collapsed to 0 x 0, and the image size is 0.
TEST_F(SaveBmp, ZeroSizeWritesOnlyTheHeaders) {
  for (const auto& [width, height] : {std::pair{0, 7}, {7, 0}, {0, 0}}) {
    ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {}, width, height));
    const std::vector<uint8_t> bytes = readFile(target);
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(le32(bytes, 2), 54u);
    EXPECT_EQ(le32(bytes, 18), static_cast<uint32_t>(width));
    EXPECT_EQ(le32(bytes, 22), static_cast<uint32_t>(height));
    EXPECT_EQ(le32(bytes, 34), 0u);
  }
}

TEST_F(SaveBmp, TruncatesALongerExistingFile) {
  writeFile(target, std::string(1000, 'x'));
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {10, 20, 30}, 1, 1));
  EXPECT_EQ(fs::file_size(target), 58u);
}

// Validation has to come before any change on disk: a refused save neither creates the target nor
// empties an existing one.
TEST_F(SaveBmp, RejectedInputLeavesTheFileSystemAlone) {
  const std::vector<uint8_t> rgb = distinctPixels(2, 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int width;
    int height;
  };
  // The data size must match exactly, neither shorter nor longer. For -2 x -2 the product -2 * -2
  // * 3 = 12 equals the size of rgb, so comparing sizes alone would accept it.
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
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(BMPWriter::saveBMP(target.string(), c.data, c.width, c.height)) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  writeFile(target, "keep me");
  EXPECT_FALSE(BMPWriter::saveBMP(target.string(), {1, 2}, 1, 1));
  EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

// Two causes: the parent directory does not exist, and the target name is itself a directory.
TEST_F(SaveBmp, ReportsAFileThatCannotBeOpened) {
  EXPECT_FALSE(BMPWriter::saveBMP((dir / "missing" / "out.bmp").string(), {1, 2, 3}, 1, 1));
  fs::create_directory(target);
  EXPECT_FALSE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
}

// Renaming a new file over the target needs write permission on the directory, not on the file. A
// replacing save could therefore succeed here, so the file's own mode has to count as well.
TEST_F(SaveBmp, ReportsAReadOnlyFileAndLeavesItAlone) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root writes to read-only files";
  }
  writeFile(target, "keep me");
  fs::permissions(target, fs::perms::owner_read);
  EXPECT_FALSE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
  EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

// Opening succeeds, writing fails: the failure must not be reported as success.
TEST(SaveBmpToFullDevice, ReportsAFailedWrite) {
  // Without the device, a failed save could merely mean that the path could not be opened.
  ASSERT_TRUE(fs::exists("/dev/full"));
  // The 58-byte file fits in the writer's buffer, so its error can stay hidden until the buffer is
  // flushed. The 512 x 512 file exceeds the buffer and also meets the error with rows still to
  // come.
  EXPECT_FALSE(BMPWriter::saveBMP("/dev/full", {1, 2, 3}, 1, 1));
  EXPECT_FALSE(BMPWriter::saveBMP("/dev/full", std::vector<uint8_t>(512 * 512 * 3), 512, 512));
}

// ---- Streaming and the atomic replacement --------------------------------

const std::vector<uint8_t> kOldBytes = {'o', 'l', 'd', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};

// Rows asked for bottom-up, each once, produce exactly the stream encoder's
// file; the second size has rows longer than the whole file buffer.
TEST_F(SaveBmp, StreamsRowsBottomUpIntoTheEncodersBytes) {
  for (const auto& size : {std::pair{5, 3}, {22000, 3}}) {
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    const int width = size.first;
    const int height = size.second;
    const std::vector<uint8_t> rgb = distinctPixels(width, height);
    std::vector<int> asked;
    const auto rowBytes = static_cast<std::size_t>(width) * 3;
    // The callback receives a top-down image row index and fills width * 3 bytes in blue, green,
    // red order. It writes no padding, so the zeros compared below come from the writer.
    ASSERT_TRUE(BMPWriter::saveBMPRows(target.string(), width, height, [&](int row, uint8_t* bgr) {
      asked.push_back(row);
      bmp_detail::toBgrScalar(rgb.data() + static_cast<std::size_t>(row) * rowBytes, bgr,
                              static_cast<std::size_t>(width));
    }));
    EXPECT_EQ(asked, (std::vector<int>{2, 1, 0})) << width;
    EXPECT_EQ(readFile(target), encode(rgb, width, height)) << width;
  }
}

TEST_F(SaveBmp, ExceptionFromARowRemovesTheNewFileAndPropagates) {
  writeFile(target, std::string(kOldBytes.begin(), kOldBytes.end()));
  // Rows are asked for from 299 down to 0. Failing at 299 stops before any row is complete;
  // failing at 0 comes after 299 * 904 = 270,296 bytes of rows, more than the 64 KiB buffer holds.
  for (const int failingRow : {299, 0}) {  // the first row asked for, and the last
    EXPECT_THROW(static_cast<void>(BMPWriter::saveBMPRows(target.string(), 301, 300,
                                                          [&](int row, uint8_t*) {
                                                            if (row == failingRow) {
                                                              throw std::runtime_error("no row");
                                                            }
                                                          })),
                 std::runtime_error);
    EXPECT_EQ(readFile(target), kOldBytes) << failingRow;
    // The directory listing shows that no partly written file stays behind under another name.
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.bmp"}) << failingRow;
  }
}

// A write that fails half-way (here the file-size limit, with SIGXFSZ
// ignored as the program does) leaves the old file and nothing else.
TEST_F(SaveBmp, FailedWriteLeavesTheOldFileAndNoTemporary) {
  writeFile(target, std::string(kOldBytes.begin(), kOldBytes.end()));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write past the
  // limit fails with an error instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privilege. With 64 KiB
  // pieces, the second spans bytes 65,536 to 131,071.
  small.rlim_cur = 100000;  // inside the second of the 512 x 512 file's writes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved512 =
      BMPWriter::saveBMP(target.string(), std::vector<uint8_t>(512 * 512 * 3), 512, 512);
  // Limit and handler are restored before the checks, so that a failing check cannot leave later
  // tests running under them.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved512);
  EXPECT_EQ(readFile(target), kOldBytes);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.bmp"});
}

TEST_F(SaveBmp, KeepsTheModeOfAReplacedFileAndGivesANewOneTheUmasks) {
  // A new file gets 0666 & ~027 = 0640. The mask stays in force for the replacements, where it
  // would turn 0664 into 0640, so keeping 0664 shows that the old mode is applied explicitly.
  const mode_t oldMask = umask(027);
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
  struct stat created {};
  ASSERT_EQ(stat(target.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0640u);
  for (const mode_t mode : {0600u, 0664u, 0751u}) {
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
    struct stat replaced {};
    ASSERT_EQ(stat(target.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, mode);
  }
  umask(oldMask);
}

// A file newly created by root would belong to root, so the replacement must be given the old
// owner and group.
TEST_F(SaveBmp, RootKeepsTheOwnerOfAnotherUsersFile) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  writeFile(target, "theirs");
  ASSERT_EQ(chown(target.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
  struct stat replaced {};
  ASSERT_EQ(stat(target.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_uid, 4321u);
  EXPECT_EQ(replaced.st_gid, 8765u);
  EXPECT_EQ(readFile(target), encode({1, 2, 3}, 1, 1));
}

// The link stays, and what it names (through relative and absolute links,
// created when missing) is replaced.
TEST_F(SaveBmp, FollowsLinksAndReplacesWhatTheyName) {
  fs::create_directory(dir / "elsewhere");
  const fs::path picture = dir / "elsewhere" / "pic.bmp";
  fs::create_symlink("elsewhere/pic.bmp", dir / "relative");
  // This link names the other link, so saving through it follows a chain of two. The relative one
  // is resolved against the directory that holds it, not the working directory.
  fs::create_symlink(dir / "relative", dir / "absolute");
  const std::vector<uint8_t> expected = encode({1, 2, 3}, 1, 1);
  for (const char* link : {"relative", "absolute"}) {
    fs::remove(picture);
    ASSERT_TRUE(BMPWriter::saveBMP((dir / link).string(), {1, 2, 3}, 1, 1)) << link << " dangling";
    EXPECT_EQ(readFile(picture), expected) << link;
    writeFile(picture, "old");
    ASSERT_TRUE(BMPWriter::saveBMP((dir / link).string(), {1, 2, 3}, 1, 1)) << link;
    EXPECT_EQ(readFile(picture), expected) << link;
    EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_EQ(namesIn(dir / "elsewhere"), std::set<std::string>{"pic.bmp"}) << link;
  }
  // A link to itself never resolves: the save must give up and leave the link in place.
  fs::create_symlink("loop", dir / "loop");
  EXPECT_FALSE(BMPWriter::saveBMP((dir / "loop").string(), {1, 2, 3}, 1, 1));
  EXPECT_TRUE(fs::is_symlink(dir / "loop"));
}

// In a sticky, world-writable directory a link is followed only when its
// owner is the caller or the directory's owner, as the kernel's
// protected-symlinks rule has it, whatever fs.protected_symlinks is set to.
TEST_F(SaveBmp, RefusesALinkPlantedInASharedDirectory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the link and the directory other owners";
  }
  struct Case {
    const char* name;
    uid_t directoryOwner;
    uid_t linkOwner;
    bool followed;
  };
  // The caller is root, uid 0, in every case. The first is refused because link owner 4321 is
  // neither the caller nor the directory's owner 0.
  const Case cases[] = {
      {"link of another user", 0, 4321, false},
      {"link of the caller", 4321, 0, true},
      {"link of the directory's owner", 4321, 4321, true},
  };
  const fs::path shared = dir / "shared";
  const fs::path victim = dir / "victim";
  for (const Case& c : cases) {
    fs::remove_all(shared);
    fs::create_directory(shared);
    // Set explicitly because the umask can strip bits from the mode given at creation.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), c.directoryOwner, 0), 0);
    ASSERT_EQ(symlink(victim.c_str(), (shared / "pic.bmp").c_str()), 0);
    // lchown changes the link itself; chown would follow it to the file it names.
    ASSERT_EQ(lchown((shared / "pic.bmp").c_str(), c.linkOwner, 0), 0);
    writeFile(victim, "victim");
    EXPECT_EQ(BMPWriter::saveBMP((shared / "pic.bmp").string(), {1, 2, 3}, 1, 1), c.followed)
        << c.name;
    EXPECT_EQ(readFile(victim) == encode({1, 2, 3}, 1, 1), c.followed) << c.name;
    EXPECT_TRUE(fs::is_symlink(shared / "pic.bmp")) << c.name;
  }
}

TEST_F(SaveBmp, NameWithANulByteTouchesNothing) {
  // The byte is appended as a counted string because a literal would end at it. System calls also
  // stop there, so an unchecked name would write out.bmp and ignore the tail.
  const std::string name = target.string() + std::string(1, '\0') + "tail";
  EXPECT_FALSE(BMPWriter::saveBMP(name, {1, 2, 3}, 1, 1));
  EXPECT_FALSE(BMPWriter::saveBMP("", {1, 2, 3}, 1, 1));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A plain open for writing waits until a reader appears, which would hang the save. The FIFO must
// also remain, not be replaced by a regular file.
TEST_F(SaveBmp, FifoWithoutAReaderFailsAtOnce) {
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  EXPECT_FALSE(BMPWriter::saveBMP(target.string(), {1, 2, 3}, 1, 1));
  EXPECT_TRUE(fs::is_fifo(target));
}

// A FIFO is written in place through its name, which is looked up again when
// it is opened: a link put there after the check (a planted link replacing
// the FIFO between the two lookups) must fail the save, not redirect it.
TEST_F(SaveBmp, InPlaceTargetSwappedForALinkAfterTheCheckIsNotFollowed) {
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  // Lookup and opening are called separately here so that the name can change between them;
  // saveBMP offers no such gap to a test.
  const std::optional<bmp_detail::Destination> destination =
      bmp_detail::findDestination(target.string());
  ASSERT_TRUE(destination.has_value());
  ASSERT_TRUE(destination->inPlace);

  const fs::path victim = dir / "victim.txt";
  const std::string kept = "must stay";
  writeFile(victim, kept);
  fs::remove(target);
  fs::create_symlink(victim, target);
  bmp_detail::OutputFile file;
  EXPECT_FALSE(file.open(*destination));
  EXPECT_EQ(readFile(victim), std::vector<uint8_t>(kept.begin(), kept.end()));
}

// Devices are written in place: /dev/null takes everything, /dev/full nothing.
TEST(SaveBmpToDevices, WritesThroughCharacterDevices) {
  EXPECT_TRUE(BMPWriter::saveBMP("/dev/null", std::vector<uint8_t>(64 * 64 * 3), 64, 64));
  // The node must still be a device: replacing it by rename would put a regular file in its place.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
