/*
 * Table tests of the pure decisions behind a download. plan_parts splits a size into ranged parts.
 * judge_ranged_heads turns the heads of those part requests into a verdict or an error.
 * judge_whole_file checks the status and stated length of a single unranged answer. Each test
 * compares fixed rows against what the function returns and tags any mismatch with the row's size,
 * name or status.
 */
#include <gtest/gtest.h>

#include "src/fetch/transfer.h"

namespace {

using fetch::DownloadErrorKind;
using fetch::DownloadPart;
using fetch::RangedHead;
using fetch::RangedVerdict;

// Below 4'194'304 bytes there is one part covering everything. From there on, 3 or 4 parts are
// made, with the last one taking the remainder: 10'000'000 gives 3 × 2'621'440 = 7'864'320, plus
// 2'135'680.
TEST(PlanParts, SizesAroundTheRangedMinimum) {
  struct Row {
    std::uint64_t size;
    std::vector<DownloadPart> parts;
  } rows[] = {
      {0, {{0, 0}}},
      {4'194'303, {{0, 4'194'303}}},
      {4'194'304, {{0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 1'048'576}, {3'145'728, 1'048'576}}},
      {4'194'305, {{0, 1'572'864}, {1'572'864, 1'572'864}, {3'145'728, 1'048'577}}},
      {5'242'880, {{0, 1'572'864}, {1'572'864, 1'572'864}, {3'145'728, 1'572'864}, {4'718'592, 524'288}}},
      {10'000'000, {{0, 2'621'440}, {2'621'440, 2'621'440}, {5'242'880, 2'621'440}, {7'864'320, 2'135'680}}},
  };
  for (const auto& r : rows) EXPECT_EQ(fetch::plan_parts(r.size), r.parts) << r.size;

  // Any size: contiguous, covering, aligned but for the last, 3 or 4 parts.
  for (std::uint64_t size : {4'194'304ull, 6'291'457ull, 104'857'600ull, 18'446'744'073'709'551'615ull}) {
    auto parts = fetch::plan_parts(size);
    ASSERT_GE(parts.size(), 3u) << size;
    ASSERT_LE(parts.size(), 4u) << size;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].offset, next) << size;
      if (i + 1 < parts.size()) {
        // Only the last part may be unaligned. In the 4'194'305 row, 1'572'864 is aligned and the
        // last part is 1'048'577.
        EXPECT_EQ(parts[i].length % fetch::PART_ALIGNMENT, 0u) << size;
      }
      next += parts[i].length;
    }
    // The parts must end exactly at the size, including for the largest uint64 value, where an
    // off-by-one or wrapped sum would show.
    EXPECT_EQ(next, size);
  }
}

TEST(JudgeRangedHeads, StatusesFirstThenRanges) {
  const std::uint64_t size = 4'194'304;
  const auto plan = fetch::plan_parts(size);
  auto honoured = [&](std::size_t i) {
    const auto& p = plan[i];
    // A 206 whose inclusive Content-Range is exactly part i: for part 1 that is 1'048'576 to
    // 2'097'151 of 4'194'304.
    return RangedHead{206, p.length, quic::ContentRange{p.offset, p.offset + p.length - 1, size}};
  };
  auto all_honoured = [&] {
    std::vector<RangedHead> heads;
    for (std::size_t i = 0; i < plan.size(); ++i) heads.push_back(honoured(i));
    return heads;
  };
  // The range is right, but the total differs from the size. Alone, this head would count as the
  // range being ignored.
  const RangedHead wrong_range{206, 1'048'576, quic::ContentRange{0, 1'048'575, size + 1}};
  const RangedHead not_found{404, 9, std::nullopt};

  struct Row {
    const char* name;
    std::vector<RangedHead> heads;
    base::Result<RangedVerdict, DownloadErrorKind> want;
  };
  std::vector<Row> rows;
  rows.push_back({"all honoured", all_honoured(), RangedVerdict::kHonoured});
  {
    auto h = all_honoured();
    h[2].content_length.reset();  // an absent length is fine
    rows.push_back({"length absent", h, RangedVerdict::kHonoured});
  }
  {
    auto h = all_honoured();
    h[1] = {200, size, std::nullopt};
    rows.push_back({"200 to a range", h, RangedVerdict::kRangeIgnored});
  }
  {
    auto h = all_honoured();
    h[3].content_range.reset();
    rows.push_back({"206 without Content-Range", h, RangedVerdict::kRangeIgnored});
  }
  {
    auto h = all_honoured();
    h[0].content_length = 1;
    rows.push_back({"206 whose length differs", h, RangedVerdict::kRangeIgnored});
  }
  {
    // The right bytes of a file that is no longer the size asked for (it grew on the server).
    auto h = all_honoured();
    h[3].content_range->total = size + 1;
    rows.push_back({"206 with the right bytes of another total", h, RangedVerdict::kRangeIgnored});
  }
  {
    auto h = all_honoured();
    // In either order the 404 wins over the wrong range, because statuses are judged across all
    // heads before any range is.
    h[0] = wrong_range;
    h[1] = not_found;
    rows.push_back({"wrong range, then 404", h, base::unexpected(DownloadErrorKind::NotFound)});
  }
  {
    auto h = all_honoured();
    h[0] = not_found;
    h[1] = wrong_range;
    rows.push_back({"404, then wrong range", h, base::unexpected(DownloadErrorKind::NotFound)});
  }
  {
    auto h = all_honoured();
    // The 401 comes at an earlier part than the 500, so it decides the result as Expired.
    h[2].status = 401;
    h[3].status = 500;
    rows.push_back({"first bad status decides", h, base::unexpected(DownloadErrorKind::Expired)});
  }
  {
    auto h = all_honoured();
    h[3].status = 416;
    rows.push_back({"other status", h, base::unexpected(DownloadErrorKind::http(416))});
  }
  for (const auto& row : rows) {
    auto got = fetch::judge_ranged_heads(plan, row.heads, size);
    // The ok flags are compared first, so the value or the error is read only from a result that
    // has one.
    ASSERT_EQ(got.ok(), row.want.ok()) << row.name;
    if (got.ok()) {
      EXPECT_EQ(*got, *row.want) << row.name;
    } else {
      EXPECT_EQ(got.error(), row.want.error()) << row.name;
    }
  }
}

// Each row is judged against an expected size of 10. A 200 is accepted when its length matches or
// is absent. A 206 to an unranged request, or any other status, maps to an error kind.
TEST(JudgeWholeFile, StatusesAndStatedLength) {
  struct Row {
    unsigned status;
    std::optional<std::uint64_t> length;
    std::optional<DownloadErrorKind> error;
  } rows[] = {
      {200, 10, std::nullopt},
      {200, std::nullopt, std::nullopt},  // a length not stated exactly is accepted
      {200, 11, DownloadErrorKind::SizeMismatch},
      {206, 10, DownloadErrorKind::http(206)},
      {302, std::nullopt, DownloadErrorKind::http(302)},
      {401, 10, DownloadErrorKind::Expired},
      {404, 10, DownloadErrorKind::NotFound},
      {500, 10, DownloadErrorKind::http(500)},
  };
  for (const auto& r : rows) {
    auto got = fetch::judge_whole_file(r.status, r.length, 10);
    // The result is ok exactly when the row expects no error.
    ASSERT_EQ(got.ok(), !r.error) << r.status;
    if (r.error) {
      EXPECT_EQ(got.error(), *r.error) << r.status;
    }
  }
}

}  // namespace
