// Revealing a file in Explorer. The call opens a window, so only the path checks and the outcome
// are asserted. The shell starts explorer.exe, which outlives the call (under Wine until the test
// script ends the prefix's processes), so the shown case runs in the helper with its output
// discarded.
#include "platform/reveal.h"

#include <gtest/gtest.h>

#include "tests/windows/support.h"

namespace {

TEST(Reveal, AnExistingFileIsShownAndAMissingOneRefusedBeforeTheShellIsAsked) {
  windows_test::TempFolder dir;
  auto missing = platform::reveal_in_folder(dir / "absent.pdf");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("GetFileAttributesW failed")) << missing.error();

  windows_test::write_file(dir / "\u00E9t\u00E9.pdf", "x");
  auto shown = windows_test::run_helper(
      {"reveal", platform::path_to_utf8_lossy(dir / "\u00E9t\u00E9.pdf")}, windows_test::kLongWait,
      {}, windows_test::Child::Output::kDiscarded);
  EXPECT_EQ(shown.status, 0);
  auto relative = windows_test::run_helper({"reveal", "\u00E9t\u00E9.pdf"}, windows_test::kLongWait,
                                           dir.path(), windows_test::Child::Output::kDiscarded);
  EXPECT_EQ(relative.status, 0) << "a relative path is taken from the working directory";
}

}  // namespace
