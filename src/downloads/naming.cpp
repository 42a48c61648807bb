// Safe file names for the Downloads folder: an ordered pipeline over Unicode scalar values, and the
// refused types. Pure; no file-system call.
#include <algorithm>
#include <string>

#include "base/unicode.h"
#include "base/utf8.h"
#include "src/downloads/downloads.h"

namespace downloads {

constexpr std::array<std::string_view, 63> BLOCKED_EXTENSIONS = {
#include "src/downloads/blocked_extensions.inc"
};
static_assert(std::is_sorted(BLOCKED_EXTENSIONS.begin(), BLOCKED_EXTENSIONS.end()),
              "BLOCKED_EXTENSIONS must stay in ascending order for the binary search");

namespace {

// Device names that Windows resolves in every folder, whatever the extension (CON.txt opens the
// console). COM and LPT with one digit or superscript digit are matched by rule below.
constexpr std::array<std::u32string_view, 7> RESERVED_DEVICE_NAMES = {
    U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$", U"CLOCK$"};

// Invisible and bidirectional marks: they can make "x\u202Eexe.txt" display as "xtxt.exe".
bool is_removed(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Control characters and the characters Windows refuses in names.
bool is_replaced(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Windows drops trailing dots and blanks, so "a.exe. " would open as "a.exe".
bool is_dot_or_blank(char32_t c) { return c == '.' || c == ' '; }

template <class Pred>
void trim_end(std::u32string& s, Pred pred) {
  while (!s.empty() && pred(s.back())) s.pop_back();
}

template <class Pred>
void trim_start(std::u32string& s, Pred pred) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  s.erase(0, n);
}

// Where the extension starts: the last ".", unless it is the first character; npos when none.
template <class C>
std::size_t extension_start(std::basic_string_view<C> name) {
  std::size_t dot = name.rfind(C('.'));
  return (dot == std::basic_string_view<C>::npos || dot == 0) ? std::basic_string_view<C>::npos
                                                              : dot;
}

bool is_reserved_device_name(std::u32string base) {
  trim_end(base, base::is_white_space);
  std::u32string upper = base::to_upper(base);
  if (std::find(RESERVED_DEVICE_NAMES.begin(), RESERVED_DEVICE_NAMES.end(), upper) !=
      RESERVED_DEVICE_NAMES.end()) {
    return true;
  }
  if (upper.size() != 4) return false;
  std::u32string_view head(upper.data(), 3);
  char32_t last = upper[3];
  bool digit = (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
  return digit && (head == U"COM" || head == U"LPT");
}

}  // namespace

std::optional<std::string> sanitize_file_name(std::string_view name) {
  // 1. Only the text behind the last folder separator: the page names a file, never a place.
  std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);

  // 2. Drop the invisible marks, replace refused characters with "_".
  std::u32string text;
  for (char32_t c : base::decode_utf8_lossy(name)) {
    if (is_removed(c)) continue;
    text.push_back(is_replaced(c) ? U'_' : c);
  }

  // 3. White space at either end; 4. dots and blanks at the end, then at the start.
  trim_end(text, base::is_white_space);
  trim_start(text, base::is_white_space);
  trim_end(text, is_dot_or_blank);
  trim_start(text, is_dot_or_blank);

  // 5.
  if (text.empty()) return std::nullopt;

  // 6. Shorten, keeping a short extension whole so the type survives.
  if (text.size() > MAX_NAME_CHARS) {
    std::size_t ext = extension_start(std::u32string_view(text));
    std::size_t ext_chars = ext == std::u32string::npos ? 0 : text.size() - ext;
    if (ext_chars >= 2 && ext_chars <= 17) {
      std::u32string kept = text.substr(0, MAX_NAME_CHARS - ext_chars);
      trim_end(kept, base::is_white_space);
      kept.append(text, ext, std::u32string::npos);
      text = std::move(kept);
    } else {
      text.resize(MAX_NAME_CHARS);
    }
  }

  // 7. A cut may have left a dot or a blank at the end.
  trim_end(text, is_dot_or_blank);

  // 8. Device names, after shortening: such a name may reach 101 characters.
  std::size_t first_dot = text.find(U'.');
  if (is_reserved_device_name(text.substr(0, first_dot))) text.insert(text.begin(), U'_');
  return base::encode_utf8(text);
}

SplitName split_extension(std::string_view name) {
  std::size_t ext = extension_start(name);
  if (ext == std::string_view::npos) return {name, {}};
  return {name.substr(0, ext), name.substr(ext)};
}

bool is_blocked_extension(std::string_view name) {
  std::string_view ext = split_extension(name).extension;
  if (ext.empty()) return false;
  std::string lower = base::ascii_lower(ext.substr(1));
  return std::binary_search(BLOCKED_EXTENSIONS.begin(), BLOCKED_EXTENSIONS.end(), lower);
}

namespace {

// An extension that the shortening keeps whole: a dot and 1 to 16 characters.
bool is_short_extension(std::string_view extension) {
  std::size_t chars = base::count_scalars(extension);
  return chars >= 2 && chars <= 17;
}

// The longest start of `text` of at most `max_bytes` bytes that ends at a character boundary.
std::string cut_at_character(std::string_view text, std::size_t max_bytes) {
  std::size_t end = std::min(max_bytes, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// What candidate `i` puts between the name and its extension: nothing for the name itself.
std::string number_text(int i) {
  return i == 0 ? std::string() : " (" + std::to_string(i) + ")";
}

}  // namespace

CandidateNames::CandidateNames(std::string_view name, std::size_t max_bytes)
    : max_bytes_(max_bytes) {
  const SplitName split = split_extension(name);
  const SplitName own = split.extension == PARTIAL_SUFFIX ? split_extension(split.stem)
                                                          : SplitName{split.stem, {}};
  stem_ = own.stem;
  extension_ = own.extension;
  tail_ = split.extension;
}

std::string CandidateNames::operator()(int i) const {
  const std::string number = number_text(i);
  if (max_bytes_ == 0 ||
      stem_.size() + extension_.size() + number.size() + tail_.size() <= max_bytes_) {
    return stem_ + extension_ + number + tail_;
  }
  // Too long for this candidate only: its own stem gives way, as little as this number needs.
  // The type of the file survives in a short extension; a long one is cut as stem.
  std::string stem = stem_;
  std::string extension = extension_;
  std::string tail = tail_;
  std::string& type = tail_ == PARTIAL_SUFFIX ? extension : tail;
  if (!is_short_extension(type)) {
    stem += type;
    type.clear();
  }
  const std::size_t whole = extension.size() + number.size() + tail.size();
  stem = cut_at_character(stem, max_bytes_ > whole ? max_bytes_ - whole : 0);
  return stem + extension + number + tail;
}

std::string numbered_name(const SplitName& name, int i) {
  std::string out(name.stem);
  out += number_text(i);
  out += name.extension;
  return out;
}

}  // namespace downloads
