/*
 * These tests cover the naming rules for downloads. sanitize_file_name turns an incoming name into
 * a single usable leaf or rejects it. split_extension and is_blocked_extension judge a name by its
 * last extension. CandidateNames builds the plain name and its numbered forms " (n)", cutting each
 * one into a byte limit. create_unique_file walks those candidates with create-new on the
 * in-memory files until one is free, and stops at once on any other error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/memory/files_memory.h"
#include "src/downloads/downloads.h"

namespace {

using downloads::sanitize_file_name;
using Mem = platform::MemoryFiles;

// Repeats s n times; a count of zero or less gives an empty string.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A want of nullopt means sanitize_file_name must reject the input outright.
struct SanitizeRow {
  const char* what;
  std::string input;
  std::optional<std::string> want;
};

// Worked limits from the table. "a"×120 + ".pdf" keeps the extension of up to 16 letters and cuts
// the stem to 96, for 100 characters. A 17-letter extension is instead cut as plain text to the
// first 100 characters. For "a"×99 + "." + "e"×20, that cut ends in a dot, which is then trimmed,
// leaving 99 characters. The device prefix "_" is added after cutting, so "con." + "e"×120 becomes
// "_con." + "e"×96, which is 101 characters.
TEST(SanitizeFileName, Examples) {
  const std::string a100 = rep("a", 100);
  const SanitizeRow rows[] = {
      {"folders are dropped", "a/b\\c.txt", "c.txt"},
      {"trailing separator", "folder/", std::nullopt},
      {"trailing backslash", "folder\\", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks and dots only", "  .. . ", std::nullopt},
      {"question mark", "report?.pdf", "report_.pdf"},
      {"tab inside", "a\tb.txt", "a_b.txt"},
      {"tab at the start is replaced before trimming", "\tname.txt", "_name.txt"},
      {"right-to-left override removed", "x\u202E" "exe.txt", "xexe.txt"},
      {"leading dots", "..hidden", "hidden"},
      {"trailing dots and blanks", "name. . .", "name"},
      {"no-break space uncovered by step 4 stays", ". \u00A0" "a", "\u00A0" "a"},
      {"white space at both ends", "\u3000name.txt\u2029", "name.txt"},
      {"NEL is a control character first", "\u0085" "a", "_a"},
      {"exactly 100", a100, a100},
      {"101 letters", rep("a", 101), a100},
      {"short extension kept", rep("a", 120) + ".pdf", rep("a", 96) + ".pdf"},
      {"16-letter extension kept", rep("a", 120) + "." + rep("e", 16),
       rep("a", 83) + "." + rep("e", 16)},
      {"17-letter extension cut", rep("a", 120) + "." + rep("e", 17), a100},
      {"white space before the kept extension", rep("a", 95) + " " + rep("b", 10) + ".txt",
       rep("a", 95) + ".txt"},
      {"a cut leaving a trailing dot", rep("a", 99) + "." + rep("e", 20), rep("a", 99)},
      {"characters, not bytes", rep("\u00E9", 100), rep("\u00E9", 100)},
      {"101 two-byte characters", rep("\u00E9", 101), rep("\u00E9", 100)},
      {"three-byte stem cut by characters", rep("\u65E5", 120) + ".pdf", rep("\u65E5", 96) + ".pdf"},
      {"con", "con", "_con"},
      {"Con.txt", "Con.txt", "_Con.txt"},
      {"blank before the dot", "CON .txt", "_CON .txt"},
      {"nul with a trailing dot", "nul.", "_nul"},
      {"clock$", "clock$", "_clock$"},
      {"conin$ and conout$", "CONIN$.log", "_CONIN$.log"},
      {"com0", "com0", "_com0"},
      {"lpt9", "LPT9.txt", "_LPT9.txt"},
      {"superscript one", "lpt\u00B9", "_lpt\u00B9"},
      {"superscript three", "COM\u00B3.txt", "_COM\u00B3.txt"},
      {"full upper-casing: dotless i", "con\u0131n$", "_con\u0131n$"},
      {"no-break space before the dot", "aux\u00A0.txt", "_aux\u00A0.txt"},
      {"COM10", "COM10", "COM10"},
      {"CONSOLE", "CONSOLE", "CONSOLE"},
      {"con2.txt", "con2.txt", "con2.txt"},
      {"superscript four is no digit here", "COM\u2074", "COM\u2074"},
      {"CON.exe", "CON.exe", "_CON.exe"},
      {"judged before the first dot", "con.tar.gz", "_con.tar.gz"},
      {"before the first dot, not the last", "aux.x.txt", "_aux.x.txt"},
      {"a device name between dots does not count", "x.con.txt", "x.con.txt"},
      {"device name after shortening reaches 101", "con." + rep("e", 120),
       "_con." + rep("e", 96)},
      {"ill-formed UTF-8 read as U+FFFD", "a\xFF.txt", "a\uFFFD.txt"},
  };
  for (const auto& row : rows) {
    // The message names the failing row, since the loop would otherwise report only the index-free
    // comparison.
    EXPECT_EQ(sanitize_file_name(row.input), row.want) << row.what;
  }
}

// Removed marks vanish and leave their neighbours joined. The second list holds characters next to
// the removed ranges, and they pass through unchanged; U+2029 is among them, so it survives in the
// middle of a name while it is trimmed at the ends. The last loop checks every code point up to
// U+009F: C0 and C1 controls, DEL and the characters "*:<>?| must each become "_".
TEST(SanitizeFileName, RemovedAndReplacedSetsAreExact) {
  // Each removed mark disappears; the characters right beside each range pass unchanged.
  for (char32_t c : {0x061C, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                     0x202D, 0x202E, 0x2060, 0x2064, 0x2069, 0xFEFF}) {
    std::string in = "a";
    base::append_utf8(in, c);
    in += "b";
    EXPECT_EQ(sanitize_file_name(in), "ab") << std::hex << unsigned(c);
  }
  for (char32_t c : {0x061B, 0x061D, 0x2010, 0x2029, 0x202F, 0x205F, 0x206A, 0xFEFE, 0xFF00, 0xA0,
                     0x2000, 0x60, 0x7E, 0xA1}) {
    std::string in = "a";
    base::append_utf8(in, c);
    in += "b";
    EXPECT_EQ(sanitize_file_name(in), in) << std::hex << unsigned(c);
  }
  for (char32_t c = 0; c <= 0x9F; ++c) {
    bool replaced = c <= 0x1F || c >= 0x7F || std::u32string_view(U"\"*:<>?|").find(c) !=
                                                   std::u32string_view::npos;
    // Slash and backslash are skipped here because they separate folders and are dropped with
    // everything before them, not replaced.
    if (c == '/' || c == '\\' || !replaced) continue;
    std::string in = "a";
    base::append_utf8(in, c);
    in += "b";
    EXPECT_EQ(sanitize_file_name(in), "a_b") << std::hex << unsigned(c);
  }
}

// The split happens at the last dot, except that a dot at the very start does not begin an
// extension. So ".bashrc" has none, while "..x" splits into "." and ".x", and a trailing dot alone
// is an extension.
TEST(SplitExtension, Cases) {
  struct Row {
    const char* name;
    const char* stem;
    const char* extension;
  } rows[] = {
      {"a.txt", "a", ".txt"},          {"archive.tar.gz", "archive.tar", ".gz"},
      {".bashrc", ".bashrc", ""},      {"..x", ".", ".x"},
      {"notes", "notes", ""},          {"", "", ""},
      {"a.", "a", "."},                {"x.pdf.pelmdownload", "x.pdf", ".pelmdownload"},
  };
  for (const auto& row : rows) {
    auto split = downloads::split_extension(row.name);
    EXPECT_EQ(split.stem, row.stem) << row.name;
    EXPECT_EQ(split.extension, row.extension) << row.name;
  }
}

// Only the last extension is compared, and case is folded for ASCII letters only. "x.msİ" passes
// because İ does not fold to "i". ".exe" passes because a leading dot gives no extension.
TEST(BlockedExtension, Cases) {
  struct Row {
    const char* name;
    bool blocked;
  } rows[] = {
      {"Setup.EXE", true},         {"a.Ps1", true},           {"_CON.exe", true},
      {"report.txt.exe", true},    {"x.settingcontent-ms", true}, {"x.APPREF-MS", true},
      {"x.xbap", true},            {"x.appinstaller", true},  {"archive.tar.gz", false},
      {"notes", false},            {"setup.exe.txt", false},  {".exe", false},
      {"x.ex", false},             {"x.exee", false},         {"x.msİ", false},
      {"x.", false},               {"x.ps", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(downloads::is_blocked_extension(row.name), row.blocked) << row.name;
  }
  // The 63 refused types, held here and not taken from the product: each is refused in any ASCII
  // case, and only as the last extension.
  const std::vector<std::string_view> refused = {
      "appinstaller", "application", "appref-ms", "appx", "appxbundle", "bat", "chm", "cmd",
      "com", "command", "cpl", "diagcab", "dll", "dmg", "exe", "gadget", "hta", "img", "inf",
      "iso", "jar", "jnlp", "js", "jse", "library-ms", "lnk", "mpkg", "msc", "msh", "msh1",
      "msh2", "mshxml", "msi", "msix", "msixbundle", "msp", "pif", "pkg", "ps1", "ps1xml", "ps2",
      "ps2xml", "psc1", "psc2", "psm1", "reg", "scf", "scr", "settingcontent-ms", "sh", "sys",
      "url", "vb", "vbe", "vbs", "vhd", "vhdx", "website", "ws", "wsc", "wsf", "wsh", "xbap"};
  ASSERT_EQ(refused.size(), 63u);
  // The comparison is element by element, so the product's list must hold exactly these 63 entries
  // in this order.
  EXPECT_EQ(std::vector<std::string_view>(downloads::BLOCKED_EXTENSIONS.begin(),
                                          downloads::BLOCKED_EXTENSIONS.end()),
            refused)
      << "the product's list, in ascending order";
  for (std::string_view ext : refused) {
    std::string upper(ext);
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(downloads::is_blocked_extension("f." + std::string(ext))) << ext;
    EXPECT_TRUE(downloads::is_blocked_extension("f." + upper)) << ext;
    // With ".txt" after it, the refused type is no longer the last extension and must pass.
    EXPECT_FALSE(downloads::is_blocked_extension("f." + std::string(ext) + ".txt")) << ext;
  }
}

// The number goes before the last extension, or at the end when there is none, as in "README (1)"
// and ".bashrc (1)". The lowest free candidate wins, so a gap at (1) is filled even when (2)
// exists. The new file is empty and open, and taken files keep their contents.
TEST(CreateUniqueFile, NumbersTakenNames) {
  struct Row {
    const char* name;
    std::vector<const char*> taken;
    const char* want;
  } rows[] = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
      {"README", {"README"}, "README (1)"},
      {"x.pdf.pelmdownload", {"x.pdf.pelmdownload"}, "x.pdf (1).pelmdownload"},
      {".bashrc", {".bashrc"}, ".bashrc (1)"},
      {"a.txt", {"a.txt", "a (2).txt"}, "a (1).txt"},
  };
  for (const auto& row : rows) {
    Mem files;
    files.add_folder("/d");
    for (const char* t : row.taken) files.add_file(std::string("/d/") + t, "old");
    auto created = downloads::create_unique_file(files, "/d", row.name);
    ASSERT_TRUE(created) << row.name;
    EXPECT_EQ(created->path, std::filesystem::path("/d") / row.want) << row.name;
    EXPECT_TRUE(created->handle.is_open());
    EXPECT_EQ(files.contents(created->path), "") << row.name;
    for (const char* t : row.taken) EXPECT_EQ(files.contents(std::string("/d/") + t), "old");
  }
}

// Hangul syllables are three bytes each, so 100 of them are within the naming rule's 100
// characters but beyond a 255-byte file system limit.
const std::string kHan = "\uD55C";
const std::string kSmile = "\U0001F600";  // four bytes

// Each candidate is fitted on its own: whole when it fits, otherwise its stem is cut just enough
// for its own number, so a name that fits is never shortened for the sake of " (999)".
TEST(CandidateNames, FitEachCandidateIntoTheByteLimitOnItsOwn) {
  struct Row {
    const char* what;
    std::string name;
    std::vector<std::pair<int, std::string>> want;  // candidate number, name
  } rows[] = {
      {"short names are only numbered",
       "a.txt",
       {{0, "a.txt"}, {1, "a (1).txt"}, {999, "a (999).txt"}}},
      {"a long stem keeps its extension",
       rep(kHan, 96) + ".pdf",
       {{0, rep(kHan, 83) + ".pdf"},
        {1, rep(kHan, 82) + " (1).pdf"},
        {99, rep(kHan, 82) + " (99).pdf"},
        {100, rep(kHan, 81) + " (100).pdf"},
        {999, rep(kHan, 81) + " (999).pdf"}}},
      {"a partial name keeps its extension and the suffix",
       rep(kHan, 96) + ".pdf.pelmdownload",
       {{0, rep(kHan, 79) + ".pdf.pelmdownload"},
        {1, rep(kHan, 78) + ".pdf (1).pelmdownload"},
        {10, rep(kHan, 77) + ".pdf (10).pelmdownload"},
        {999, rep(kHan, 77) + ".pdf (999).pelmdownload"}}},
      {"249 bytes: whole up to number 999",
       rep(kHan, 81) + "ab.pdf",
       {{0, rep(kHan, 81) + "ab.pdf"},
        {1, rep(kHan, 81) + "ab (1).pdf"},
        {999, rep(kHan, 81) + "ab (999).pdf"}}},
      {"250 bytes: whole until the number does not fit beside it",
       rep(kHan, 81) + "abc.pdf",
       {{0, rep(kHan, 81) + "abc.pdf"},
        {1, rep(kHan, 81) + "abc (1).pdf"},
        {99, rep(kHan, 81) + "abc (99).pdf"},
        {100, rep(kHan, 81) + "ab (100).pdf"},
        {999, rep(kHan, 81) + "ab (999).pdf"}}},
      {"82 syllables and .pdf (250 bytes)",
       rep(kHan, 82) + ".pdf",
       {{0, rep(kHan, 82) + ".pdf"},
        {10, rep(kHan, 82) + " (10).pdf"},
        {99, rep(kHan, 82) + " (99).pdf"},
        {100, rep(kHan, 81) + " (100).pdf"}}},
      {"255 bytes",
       rep(kHan, 83) + "ab.pdf",
       {{0, rep(kHan, 83) + "ab.pdf"},
        {1, rep(kHan, 82) + " (1).pdf"},
        {999, rep(kHan, 81) + " (999).pdf"}}},
      {"256 bytes: the name itself is cut as well",
       rep(kHan, 84) + ".pdf",
       {{0, rep(kHan, 83) + ".pdf"}, {1, rep(kHan, 82) + " (1).pdf"}}},
      {"the cut never splits a character",
       "a" + rep(kHan, 96) + ".pdf",
       {{0, "a" + rep(kHan, 83) + ".pdf"},
        {1, "a" + rep(kHan, 82) + " (1).pdf"},
        {999, "a" + rep(kHan, 81) + " (999).pdf"}}},
      {"four-byte characters",
       rep(kSmile, 62) + ".txt",
       {{0, rep(kSmile, 62) + ".txt"},
        {1, rep(kSmile, 61) + " (1).txt"},
        {999, rep(kSmile, 61) + " (999).txt"}}},
      {"a 16-letter extension is kept",
       rep(kHan, 80) + "." + rep(kHan, 16),
       {{0, rep(kHan, 68) + "." + rep(kHan, 16)},
        {1, rep(kHan, 67) + " (1)." + rep(kHan, 16)},
        {999, rep(kHan, 66) + " (999)." + rep(kHan, 16)}}},
      {"a 17-letter extension is cut as stem",
       rep(kHan, 70) + "." + rep(kHan, 20),
       {{0, rep(kHan, 70) + "." + rep(kHan, 14)},
        {1, rep(kHan, 70) + "." + rep(kHan, 13) + " (1)"},
        {999, rep(kHan, 70) + "." + rep(kHan, 12) + " (999)"}}},
      {"a partial name's long extension is cut as stem",
       rep(kHan, 70) + "." + rep(kHan, 20) + ".pelmdownload",
       {{0, rep(kHan, 70) + "." + rep(kHan, 10) + ".pelmdownload"},
        {1, rep(kHan, 70) + "." + rep(kHan, 9) + " (1).pelmdownload"},
        {999, rep(kHan, 70) + "." + rep(kHan, 8) + " (999).pelmdownload"}}},
      {"a long extension of a name that fits stays an extension",
       rep(kHan, 50) + "." + rep(kHan, 20),
       {{0, rep(kHan, 50) + "." + rep(kHan, 20)},
        {999, rep(kHan, 50) + " (999)." + rep(kHan, 20)}}},
      {"no extension",
       rep(kHan, 90),
       {{0, rep(kHan, 85)}, {1, rep(kHan, 83) + " (1)"}, {999, rep(kHan, 83) + " (999)"}}},
      {"a name that is only the suffix",
       ".pelmdownload",
       {{0, ".pelmdownload"}, {1, ".pelmdownload (1)"}, {999, ".pelmdownload (999)"}}},
  };
  // A limit of 0 means no cutting. It serves as the reference for the rule that a candidate which
  // already fits is returned untouched.
  for (const auto& row : rows) {
    const downloads::CandidateNames candidates(row.name, 255);
    const downloads::CandidateNames unlimited(row.name, 0);
    for (const auto& [i, want] : row.want) EXPECT_EQ(candidates(i), want) << row.what << " " << i;
    // Every candidate the search can reach must fit the limit and stay valid UTF-8, since a cut
    // inside a multi-byte character would break it.
    for (int i = 0; i < downloads::UNIQUE_NAME_CANDIDATES; ++i) {
      const std::string name = candidates(i);
      ASSERT_LE(name.size(), 255u) << row.what << " " << i;
      ASSERT_TRUE(base::is_valid_utf8(name)) << row.what << " " << i;
      // A candidate that fits is never touched.
      if (unlimited(i).size() <= 255) ASSERT_EQ(name, unlimited(i)) << row.what << " " << i;
    }
  }
  // Without a byte limit nothing is shortened.
  const std::string long_name = rep(kHan, 96) + ".pdf";
  EXPECT_EQ(downloads::CandidateNames(long_name, 0)(0), long_name);
  EXPECT_EQ(downloads::CandidateNames(long_name, 0)(999), rep(kHan, 96) + " (999).pdf");
}

// On a byte-counting system, candidate 0 is already cut to 83 syllables. That is a different name
// from the taken 96-syllable file, so the first call gets it without a number and only the second
// is numbered.
TEST(CreateUniqueFile, LongNamesFitThisSystemsLimit) {
  const std::string name = rep(kHan, 96) + ".pdf";
  auto in_d = [](const std::string& n) {
    return std::filesystem::path("/d") / platform::path_from_utf8(n);
  };
  Mem files;
  files.add_folder("/d");
  files.add_file(in_d(name));
  auto first = downloads::create_unique_file(files, "/d", name);
  auto second = downloads::create_unique_file(files, "/d", name);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
#ifdef _WIN32
  // Windows counts UTF-16 units: the name is kept as it is.
  EXPECT_EQ(first->path, in_d(rep(kHan, 96) + " (1).pdf"));
  EXPECT_EQ(second->path, in_d(rep(kHan, 96) + " (2).pdf"));
#else
  // Linux counts bytes: each candidate keeps as many syllables as fit beside its own number.
  EXPECT_EQ(first->path, in_d(rep(kHan, 83) + ".pdf"));
  EXPECT_EQ(second->path, in_d(rep(kHan, 82) + " (1).pdf"));
#endif
}

// The missing folder ends after a single create-new. The refused create adds exactly one more call
// rather than moving on to "a (1).txt".
TEST(CreateUniqueFile, OtherErrorsEndAtOnce) {
  Mem files;
  auto missing = downloads::create_unique_file(files, "/nowhere", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.code, platform::kErrorPathNotFound);
  EXPECT_EQ(files.calls(Mem::Op::kCreateNew), 1);

  files.add_folder("/d");
  files.add_file("/d/a.txt");
  files.fail(Mem::Op::kCreateNew, platform::kErrorAccessDenied);
  auto denied = downloads::create_unique_file(files, "/d", "a.txt");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().error.code, platform::kErrorAccessDenied);
  EXPECT_EQ(files.calls(Mem::Op::kCreateNew), 2);
}

// With every create refused as taken, the search makes exactly 1000 attempts, for candidates 0
// through 999. It then reports the last code with its own text.
TEST(CreateUniqueFile, GivesUpAfterTheThousandthCandidate) {
  Mem files;
  files.add_folder("/d");
  // ERROR_ALREADY_EXISTS counts as a taken name just like ERROR_FILE_EXISTS.
  files.fail(Mem::Op::kCreateNew, platform::kErrorAlreadyExists);
  auto created = downloads::create_unique_file(files, "/d", "a.txt");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error.code, platform::kErrorAlreadyExists);
  EXPECT_EQ(created.error().text, "too many files with this name");
  auto journal = files.journal();
  ASSERT_EQ(journal.size(), 1000u);
  EXPECT_EQ(journal.front().path, "/d/a.txt");
  EXPECT_EQ(journal[1].path, "/d/a (1).txt");
  EXPECT_EQ(journal.back().path, "/d/a (999).txt");
}

// Unlike sanitize_file_name, create_unique_file strips nothing. A name that is empty, a dot entry
// or contains a separator is refused before any file is touched.
TEST(CreateUniqueFile, RefusesNamesThatLeaveTheFolder) {
  Mem files;
  files.add_folder("/d");
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    auto created = downloads::create_unique_file(files, "/d", name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().error.code, platform::kErrorInvalidName) << name;
  }
  EXPECT_EQ(files.calls(Mem::Op::kCreateNew), 0);
}

}  // namespace
