// SPDX-License-Identifier: MIT
// Runs the built gradient binary in a fresh temporary directory and checks its
// exact output, exit status and file bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/picture_diff.h"
#include "support/run_process.h"
#include "support/save_checks.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = GRADIENT_BINARY;

const std::string kUsage = "Usage: " + kBinary +
                           " --gradient (-g)\n"
                           "Creates a gradient image with red, green, and blue corners\n";

const std::string kReport =
    "Gradient image saved as 'gradient.bmp'\n"
    "Colors: \n"
    "  Top-left: ff0000 (red)\n"
    "  Center: 00ff00 (green)\n"
    "  Bottom-right: 0000ff (blue)\n"
    "  Gradient between ffffff and 000000 throughout\n";

const Nobody kNobody = nobody();

// The failure's two lines: what failed, then why.
std::string failure(const std::string& reason) {
  return "Failed to save gradient image\ngradient: cannot write 'gradient.bmp': " + reason + "\n";
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& p) {
  return os << "{" << p.r << ", " << p.g << ", " << p.b << "}";
}

// The pixel at (column, row), row 0 at the top, of a 512 x 512 24-bit BMP.
Rgb bmpPixel(const std::vector<uint8_t>& bmp, int column, int row) {
  const auto offset = static_cast<std::size_t>(54 + (511 - row) * 1536 + column * 3);
  return {bmp[offset + 2], bmp[offset + 1], bmp[offset]};
}

class Cli : public testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args, Stdout mode = Stdout::Capture) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(kBinary, argv, dir.path(), mode);
  }
  fs::path image() const { return dir / "gradient.bmp"; }

  TempDir dir;
};

TEST_F(Cli, WithoutTheOptionPrintsUsageAndCreatesNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--Gradient"}, {"-G"}, {"--gradient=yes"}, {""}}) {
    const ProcessResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(image()));
  }
}

TEST_F(Cli, UsageShowsTheProgramNameAsInvoked) {
  const ProcessResult result = runProcess(kBinary, {"./some dir/gradient"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "Usage: ./some dir/gradient --gradient (-g)\n"
            "Creates a gradient image with red, green, and blue corners\n");
}

TEST_F(Cli, WritesTheGradientImageAndReports) {
  const ProcessResult result = run({"--gradient"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kReport);
  EXPECT_EQ(result.err, "");

  const std::vector<uint8_t> bmp = readFile(image());
  ASSERT_EQ(bmp.size(), 786486u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  // The lattice corners, with larger y toward the top of the picture.
  EXPECT_EQ(bmpPixel(bmp, 23, 23), (Rgb{255, 0, 0}));    // (-1, 1)
  EXPECT_EQ(bmpPixel(bmp, 488, 23), (Rgb{0, 0, 255}));   // (1, 1)
  EXPECT_EQ(bmpPixel(bmp, 23, 488), (Rgb{255, 0, 0}));   // (-1, -1)
  EXPECT_EQ(bmpPixel(bmp, 488, 488), (Rgb{0, 255, 0}));  // (1, -1)
  EXPECT_EQ(bmpPixel(bmp, 0, 0), (Rgb{0, 0, 0}));        // margin: background
  EXPECT_EQ(bmpPixel(bmp, 511, 511), (Rgb{0, 0, 0}));
  EXPECT_EQ(pinnedPictureMismatch(bmp), "");
}

TEST_F(Cli, OptionAnywhereRunsTheCommandOnce) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verbose", "-g"}, {"-g", "extra"}, {"-g", "--gradient"}}) {
    fs::remove(image());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kReport);
    EXPECT_EQ(fs::file_size(image()), 786486u);
  }
}

TEST_F(Cli, ReplacesAnExistingImage) {
  writeFile(image(), std::string(1 << 20, 'x'));
  ASSERT_EQ(run({"-g"}).status, 0);
  EXPECT_EQ(fs::file_size(image()), 786486u);
}

// Whatever stands in the way, the program says why, in the system's words.
TEST_F(Cli, ReportsAnImageThatCannotBeSavedAndWhy) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& image, const fs::path& root);
    const char* reason;
  };
  const Case cases[] = {
      {"a directory in the way",
       [](const fs::path& image, const fs::path&) { fs::create_directory(image); },
       "Is a directory"},
      {"a device that is always full",
       [](const fs::path& image, const fs::path&) { fs::create_symlink("/dev/full", image); },
       "No space left on device"},
      {"a link into a directory that does not exist",
       [](const fs::path& image, const fs::path& root) {
         fs::create_symlink(root / "missing" / "gradient.bmp", image);
       },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(image());
    c.plant(image(), dir.path());
    const ProcessResult result = run({"-g"});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, failure(c.reason)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Run as nobody, so that root's way past file modes does not hide the
// refusal: a read-only picture stays, and so does one in a read-only directory.
TEST_F(Cli, ReportsAReadOnlyImageOrDirectory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as nobody";
  }
  giveToNobody(dir.path());
  for (const ReadOnlyCase& c : kReadOnlyCases) {
    fs::permissions(dir.path(), fs::perms::owner_all);
    fs::remove_all(image());
    writeFile(image(), "keep me");
    giveToNobody(image());
    fs::permissions(image(), c.file);
    fs::permissions(dir.path(), c.directory);
    const ProcessResult result = runProcess(kBinary, {kBinary, "-g"}, dir.path(), Stdout::Capture,
                                            [] { return becomeNobody(kNobody); });
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, failure("Permission denied")) << c.name;
    EXPECT_EQ(readFile(image()), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}))
        << c.name;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << c.name;
  }
}

// The report is best effort: standard output closed or full must not crash or
// hang the program, and the status still says whether the image was saved.
TEST_F(Cli, UnwritableStandardOutputLeavesTheOutcomeAlone) {
  for (const Stdout mode : {Stdout::Closed, Stdout::DevFull}) {
    const char* label = mode == Stdout::Closed ? "stdout closed" : "stdout full";
    fs::remove_all(image());
    ProcessResult result = run({"-g"}, mode);
    EXPECT_EQ(result.status, 0) << label;
    EXPECT_EQ(result.err, "") << label;
    // Complete and unchanged, even when the file took the closed stdout's descriptor.
    EXPECT_EQ(pinnedPictureMismatch(readFile(image())), "") << label;

    result = run({}, mode);
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.err, "") << label;

    fs::remove(image());
    fs::create_directory(image());
    result = run({"-g"}, mode);
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.err, failure("Is a directory")) << label;
  }
}

}  // namespace
