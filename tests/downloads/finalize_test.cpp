// Finalisation, the zone mark and the stale sweep on the memory double, where every call can fail.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/memory/files_memory.h"
#include "src/downloads/downloads.h"

namespace {

using Mem = platform::MemoryFiles;
using downloads::ZONE_IDENTIFIER_RECORD;
using downloads::ZONE_IDENTIFIER_STREAM;

constexpr downloads::FinalizeSettings kQuick{std::chrono::milliseconds(1)};

// mark_zone_identifier returns nothing, so its failures can only show as an unchanged file. It
// overwrites any earlier Zone.Identifier stream whole, even one with extra lines, and leaves the
// main contents alone. A missing file or a refused stream write ends quietly.
TEST(MarkZoneIdentifier, ReplacesAnEarlierRecordAndNeverFails) {
  Mem files;
  files.add_file("/d/a.pdf", "data");
  ASSERT_TRUE(files.write_stream("/d/a.pdf", ZONE_IDENTIFIER_STREAM, "[ZoneTransfer]\r\nZoneId=4\r\n"
                                                                     "ReferrerUrl=x\r\nmore"));
  downloads::mark_zone_identifier(files, "/d/a.pdf");
  EXPECT_EQ(files.stream("/d/a.pdf", "Zone.Identifier"),
            "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n");
  EXPECT_EQ(files.contents("/d/a.pdf"), "data");

  downloads::mark_zone_identifier(files, "/d/vanished.pdf");  // silent
  // With no count, every later write_stream call fails, so the third mark meets a refused write.
  files.fail(Mem::Op::kWriteStream, platform::kErrorNotSupported);
  downloads::mark_zone_identifier(files, "/d/a.pdf");  // silent
}

// "a.pdf" is taken, so the first create-new fails and the second reserves "a (1).pdf". The partial
// is marked, the empty placeholder is closed, and the partial is renamed over it. Both the older
// file and the written record must survive on their own names.
TEST(FinalizeDownload, TakenNameGetsANumberAndTheRecord) {
  Mem files;
  files.add_file("/d/a.pdf", "older");
  files.add_file("/d/a.pdf.pelmdownload", "new bytes");
  auto done = downloads::finalize_download(files, "/d", "a.pdf", "/d/a.pdf.pelmdownload", kQuick);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::filesystem::path("/d/a (1).pdf"));
  EXPECT_EQ(files.contents("/d/a (1).pdf"), "new bytes");
  EXPECT_EQ(files.stream("/d/a (1).pdf", ZONE_IDENTIFIER_STREAM), std::string(ZONE_IDENTIFIER_RECORD));
  EXPECT_EQ(files.contents("/d/a.pdf"), "older");
  EXPECT_FALSE(files.exists("/d/a.pdf.pelmdownload"));
  // The placeholder's handle must be closed before the rename, or the count would stay at one.
  EXPECT_EQ(files.open_handles(), 0);

  // Mark, reserve, close the placeholder, then rename onto it.
  std::vector<Mem::Op> ops;
  for (const auto& call : files.journal()) ops.push_back(call.op);
  const std::vector<Mem::Op> want = {Mem::Op::kWriteStream, Mem::Op::kCreateNew,
                                     Mem::Op::kCreateNew, Mem::Op::kClose,
                                     Mem::Op::kReplaceRename};
  EXPECT_EQ(ops, want);
  // The mark goes onto the partial before any rename, so the record travels with the bytes to
  // whichever name they get.
  EXPECT_EQ(files.journal()[0].path, "/d/a.pdf.pelmdownload");
}

// This test passes no settings, so the default pause applies. Five failing renames have four
// pauses between them, and the test expects them to add up to at least 800 ms. On giving up, the
// placeholder is deleted once, the partial keeps its bytes and the error carries the rename's
// code.
TEST(FinalizeDownload, FiveFailingRenamesGiveUpAfterFourPauses) {
  Mem files;
  files.add_file("/d/a.pdf.pelmdownload", "bytes");
  files.fail(Mem::Op::kReplaceRename, platform::kErrorSharingViolation);
  auto start = std::chrono::steady_clock::now();
  auto done = downloads::finalize_download(files, "/d", "a.pdf", "/d/a.pdf.pelmdownload");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, platform::kErrorSharingViolation);
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_EQ(files.calls(Mem::Op::kReplaceRename), 5);
  EXPECT_FALSE(files.exists("/d/a.pdf"));  // the placeholder is gone again
  EXPECT_EQ(files.contents("/d/a.pdf.pelmdownload"), "bytes");
  EXPECT_EQ(files.calls(Mem::Op::kDeleteFile), 1);
}

TEST(FinalizeDownload, ALateRenameStillSucceeds) {
  Mem files;
  files.add_file("/d/a.pdf.pelmdownload", "bytes");
  // A count of 4 fails only the first four renames, so the fifth succeeds. The placeholder then
  // holds the bytes and is never deleted.
  files.fail(Mem::Op::kReplaceRename, platform::kErrorAccessDenied, 4);
  auto done = downloads::finalize_download(files, "/d", "a.pdf", "/d/a.pdf.pelmdownload", kQuick);
  ASSERT_TRUE(done);
  EXPECT_EQ(files.contents("/d/a.pdf"), "bytes");
  EXPECT_EQ(files.calls(Mem::Op::kReplaceRename), 5);
  EXPECT_EQ(files.calls(Mem::Op::kDeleteFile), 0);
}

// A reservation refused for a reason other than a taken name ends the call at once. No rename or
// deletion is tried, and the partial is left as it was.
TEST(FinalizeDownload, RefusedReservationTriesNoRename) {
  Mem files;
  files.add_file("/d/a.pdf.pelmdownload", "bytes");
  files.fail(Mem::Op::kCreateNew, platform::kErrorAccessDenied);
  auto done = downloads::finalize_download(files, "/d", "a.pdf", "/d/a.pdf.pelmdownload", kQuick);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, platform::kErrorAccessDenied);
  EXPECT_EQ(files.calls(Mem::Op::kReplaceRename), 0);
  EXPECT_EQ(files.calls(Mem::Op::kDeleteFile), 0);
  EXPECT_EQ(files.contents("/d/a.pdf.pelmdownload"), "bytes");
}

// Neither a refused mark nor a failed close of the placeholder stops the rename. The handle count
// still ends at zero.
TEST(FinalizeDownload, AFailedMarkDoesNotStopIt) {
  Mem files;
  files.add_file("/d/a.pdf.pelmdownload", "bytes");
  files.fail(Mem::Op::kWriteStream, platform::kErrorNotSupported);
  files.fail(Mem::Op::kClose, platform::kErrorGenFailure);  // closing the placeholder, ignored
  auto done = downloads::finalize_download(files, "/d", "a.pdf", "/d/a.pdf.pelmdownload", kQuick);
  ASSERT_TRUE(done);
  EXPECT_EQ(files.contents("/d/a.pdf"), "bytes");
  EXPECT_EQ(files.open_handles(), 0);
}

// The sweep's clock and ages on the double, to the unit.
TEST(RemoveStalePartials, AgeBoundaries) {
  Mem files;
  const platform::FileTime now = 150'000'000'000'000'000;
  files.set_time(now);
  const auto day = downloads::STALE_PARTIAL_AGE;
  files.add_file("/d/exactly.pelmdownload", "", now - day);
  files.add_file("/d/almost.pelmdownload", "", now - day + 1);
  files.add_file("/d/now.pelmdownload", "", now);
  files.add_file("/d/future.pelmdownload", "", now + 1);
  files.add_file("/d/ancient.pelmdownload", "", 0);
  files.add_file("/d/.pelmdownload", "", now - day);
  downloads::remove_stale_partials(files, "/d");
  EXPECT_EQ(files.names("/d"),
            (std::vector<std::string>{"almost.pelmdownload", "future.pelmdownload",
                                      "now.pelmdownload"}));
}

// Only plain files whose name ends in the exact lower-case suffix are deleted. That excludes the
// folder, the file inside it (no recursion), the link, the name with the suffix in the middle, the
// upper-case suffix and the entry that cannot be read. A refused deletion does not end the sweep.
TEST(RemoveStalePartials, SkipsWhatItMustAndGoesOnAfterFailures) {
  Mem files;
  const platform::FileTime old = 0;
  files.add_folder("/d/dir.pelmdownload");
  files.add_file("/d/dir.pelmdownload/inner.pelmdownload", "", old);
  files.add_link("/d/link.pelmdownload", old);
  files.add_file("/d/x.pelmdownload.txt", "", old);
  files.add_file("/d/x.PELMDOWNLOAD", "", old);
  files.add_unreadable_entry("/d/b-broken.pelmdownload", platform::kErrorAccessDenied);
  files.add_file("/d/c1.pelmdownload", "", old);
  files.add_file("/d/c2.pelmdownload", "", old);
  files.add_file("/d/.pelmdownload", "", old);
  // The listing comes in name order: the first deletion (".pelmdownload") is refused.
  files.fail(Mem::Op::kDeleteFile, platform::kErrorSharingViolation, 1);
  downloads::remove_stale_partials(files, "/d");
  EXPECT_EQ(files.names("/d"),
            (std::vector<std::string>{".pelmdownload", "b-broken.pelmdownload",
                                      "dir.pelmdownload", "link.pelmdownload", "x.PELMDOWNLOAD",
                                      "x.pelmdownload.txt"}));
  EXPECT_TRUE(files.exists("/d/dir.pelmdownload/inner.pelmdownload"));
  EXPECT_EQ(files.calls(Mem::Op::kDeleteFile), 3);  // .pelmdownload (refused), c1, c2
}

// Both a folder that does not exist and a listing that fails end the sweep without any deletion.
TEST(RemoveStalePartials, UnlistableFolderEndsQuietly) {
  Mem files;
  downloads::remove_stale_partials(files, "/missing");
  files.add_folder("/d");
  files.add_file("/d/a.pelmdownload", "", 0);
  files.fail(Mem::Op::kListFolder, platform::kErrorAccessDenied);
  downloads::remove_stale_partials(files, "/d");
  EXPECT_TRUE(files.exists("/d/a.pelmdownload"));
  EXPECT_EQ(files.calls(Mem::Op::kDeleteFile), 0);
}

}  // namespace
