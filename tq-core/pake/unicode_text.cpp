/*
 * Fields are found in one byte-wise pass and returned as views into text, so the caller must keep
 * it alive; lower-casing goes through ICU's UTF-16 string and back.
 */
#include "tq-core/pake/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tq-base/text.hpp"

namespace tq::core {
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    const size_t n = base::white_space_prefix(text.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) fields.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) fields.push_back(text.substr(start));
  return fields;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps language-specific mappings, such as the Turkish dotless i, out of the
  // result.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tq::core
