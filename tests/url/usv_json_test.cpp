#include "tools/urlparse/usv_json.h"

#include <gtest/gtest.h>

namespace {

TEST(UsvJson, OnlyUnpairedSurrogateEscapesAreReplaced) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"lone lead", R"(["a\uD800b"])", R"(["a\uFFFDb"])"},
      {"lone trail", R"(["\uDFFF"])", R"(["\uFFFD"])"},
      {"lead at end", R"("\udbff")", R"("\uFFFD")"},
      {"pair kept", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {"trail then lead", R"("\uDC00\uD800")", R"("\uFFFD\uFFFD")"},
      {"lead then non-trail", R"("\uD800\u0041")", R"("\uFFFD\u0041")"},
      {"escaped backslash before u", R"("\\uD800")", R"("\\uD800")"},
      {"ordinary escapes", R"("\u00e9\n\"")", R"("\u00e9\n\"")"},
      {"truncated escape", R"("\uD8)", R"("\uD8)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(urlparse::replace_lone_surrogate_escapes(r.in), r.out) << r.name;
  }
}

}  // namespace
