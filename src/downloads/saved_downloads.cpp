// The paths this process saved, and the path equality that decides whether a path is one of them.
#include <vector>

#include "src/downloads/downloads.h"

namespace downloads {

void SavedDownloads::record_saved_download(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(std::move(path));
  while (paths_.size() > MAX_SAVED_DOWNLOADS) paths_.pop_front();
}

bool SavedDownloads::is_saved_download(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& saved : paths_) {
    if (same_path(saved, path)) return true;
  }
  return false;
}

namespace {

template <class C>
using View = std::basic_string_view<C>;

// What a path is made of, for comparison: its prefix, whether it has a root, its components.
template <class C>
struct PathParts {
  enum class Prefix { kNone, kDisk, kUnc, kVerbatim, kVerbatimDisk, kVerbatimUnc, kDevice };
  Prefix prefix = Prefix::kNone;
  C drive = 0;            // upper case, for the disk prefixes
  View<C> first, second;  // server and share, or the verbatim / device name
  bool root = false;
  std::vector<View<C>> components;

  bool operator==(const PathParts&) const = default;
};

template <class C>
bool is_ascii_letter(C c) {
  return (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z'));
}

template <class C>
C ascii_upper(C c) {
  return (c >= C('a') && c <= C('z')) ? C(c - C('a') + C('A')) : c;
}

// The text from `i` up to the next separator; `i` moves onto that separator.
template <class C, class Sep>
View<C> take_until_separator(View<C> s, std::size_t& i, Sep is_sep) {
  std::size_t start = i;
  while (i < s.size() && !is_sep(s[i])) ++i;
  return s.substr(start, i - start);
}

template <class C, class Sep>
void skip_separator(View<C> s, std::size_t& i, Sep is_sep) {
  if (i < s.size() && is_sep(s[i])) ++i;
}

// Components from `i` on: empty ones never count, "." only as the first of a path without root.
template <class C, class Sep>
void split_components(View<C> s, std::size_t i, bool keep_dots, Sep is_sep, PathParts<C>& out) {
  while (i <= s.size()) {
    View<C> part = take_until_separator(s, i, is_sep);
    ++i;
    if (part.empty()) continue;
    bool dot = part.size() == 1 && part[0] == C('.');
    if (dot && !keep_dots && !(out.components.empty() && !out.root)) continue;
    out.components.push_back(part);
  }
}

template <class C>
PathParts<C> parse_windows(View<C> s) {
  using Prefix = typename PathParts<C>::Prefix;
  auto any_sep = [](C c) { return c == C('\\') || c == C('/'); };
  auto backslash = [](C c) { return c == C('\\'); };
  PathParts<C> p;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : C(0); };

  // Verbatim paths (\\?\...) are taken literally: only "\" separates and "." is a name.
  if (at(0) == C('\\') && at(1) == C('\\') && at(2) == C('?') && at(3) == C('\\')) {
    i = 4;
    if (ascii_upper(at(4)) == C('U') && ascii_upper(at(5)) == C('N') &&
        ascii_upper(at(6)) == C('C') && at(7) == C('\\')) {
      i = 8;
      p.prefix = Prefix::kVerbatimUnc;
      p.first = take_until_separator(s, i, backslash);
      skip_separator(s, i, backslash);
      p.second = take_until_separator(s, i, backslash);
      p.root = true;
    } else if (is_ascii_letter(at(4)) && at(5) == C(':')) {
      p.prefix = Prefix::kVerbatimDisk;
      p.drive = ascii_upper(at(4));
      i = 6;
      p.root = at(6) == C('\\');
    } else {
      p.prefix = Prefix::kVerbatim;
      p.first = take_until_separator(s, i, backslash);
      p.root = true;
    }
    split_components(s, i, true, backslash, p);
    return p;
  }

  if (any_sep(at(0)) && any_sep(at(1)) && at(2) == C('.') && any_sep(at(3))) {
    i = 4;
    p.prefix = Prefix::kDevice;
    p.first = take_until_separator(s, i, any_sep);
    p.root = true;
  } else if (any_sep(at(0)) && any_sep(at(1))) {
    i = 2;
    p.prefix = Prefix::kUnc;
    p.first = take_until_separator(s, i, any_sep);
    skip_separator(s, i, any_sep);
    p.second = take_until_separator(s, i, any_sep);
    p.root = true;
  } else if (is_ascii_letter(at(0)) && at(1) == C(':')) {
    p.prefix = Prefix::kDisk;
    p.drive = ascii_upper(at(0));
    i = 2;
    p.root = any_sep(at(2));
  } else {
    p.root = any_sep(at(0));
  }
  split_components(s, i, false, any_sep, p);
  return p;
}

template <class C>
PathParts<C> parse_posix(View<C> s) {
  auto slash = [](C c) { return c == C('/'); };
  PathParts<C> p;
  p.root = !s.empty() && s[0] == C('/');
  split_components(s, 0, false, slash, p);
  return p;
}

}  // namespace

bool windows_paths_equal(std::string_view a, std::string_view b) {
  return parse_windows(a) == parse_windows(b);
}

bool windows_paths_equal(std::wstring_view a, std::wstring_view b) {
  return parse_windows(a) == parse_windows(b);
}

bool posix_paths_equal(std::string_view a, std::string_view b) {
  return parse_posix(a) == parse_posix(b);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
  return windows_paths_equal(std::wstring_view(a.native()), std::wstring_view(b.native()));
#else
  return posix_paths_equal(a.native(), b.native());
#endif
}

}  // namespace downloads
