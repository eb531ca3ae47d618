// Text that tries to leave the place it is put in an HTML page, an SVG document or a script:
// closing tags in every letter case, comment and CDATA markers, the line separators that end a
// line in older script parsers, and a lone surrogate (as the bytes a careless encoder writes,
// which are not UTF-8). One table for every embedding, and the checks a page that embeds JSON
// in a script element must pass whatever the JSON holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace orvex::test {

struct HostileText {
  std::string name;
  std::string text;
};

inline const std::vector<HostileText>& hostile_texts() {
  static const std::vector<HostileText> table = {
      {"upper-case closer", "</SCRIPT><script>document.title='pwned'</SCRIPT>"},
      {"mixed-case closer", "</ScRiPt ><img src=x onerror=\"document.title='pwned'\">"},
      {"style and title closers", "</Style></TITLE><script>alert(1)</script>"},
      {"comment opener", "<!--<script>"},
      {"script opener", "<script>alert(1)</script>"},
      {"CDATA closer", "]]><script>alert(1)</script>"},
      {"line separators", "a\u2028b\u2029c"},
      {"lone surrogate", "x\xED\xA0\x80y"},
      {"quotes and entities", "\"'&amp;&lt;x&gt;"},
  };
  return table;
}

/// How often `needle` (ASCII) occurs in `text`, in any letter case.
inline std::size_t count_any_case(std::string_view text, std::string_view needle) {
  const std::string hay = ascii_lower(text);
  const std::string lower = ascii_lower(needle);
  std::size_t count = 0;
  for (std::size_t at = hay.find(lower); at != std::string::npos; at = hay.find(lower, at + 1)) ++count;
  return count;
}

/// Checks `page`, which embeds `data` after `open_tag` in a script element: the element holds
/// no "<", ">" or raw line separator and reads back as `data` (as the writer wrote it), the page
/// has no more script tags or comment and CDATA markers than `benign` (the same page with
/// harmless data) and is UTF-8.
inline void expect_script_data_contained(const std::string& page, const std::string& benign, std::string_view open_tag,
                                         const nlohmann::json& data, const std::string& name) {
  SCOPED_TRACE(name);
  const std::size_t open = page.find(open_tag);
  ASSERT_NE(open, std::string::npos);
  const std::size_t begin = open + open_tag.size();
  const std::size_t end = page.find("</script>", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string embedded = page.substr(begin, end - begin);
  EXPECT_EQ(embedded.find_first_of("<>"), std::string::npos) << embedded;
  EXPECT_EQ(embedded.find("\u2028"), std::string::npos);
  EXPECT_EQ(embedded.find("\u2029"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(embedded), nlohmann::json::parse(json::dump_compact(data)));
  for (std::string_view marker : {"<script", "</script", "</style", "</title", "<!--", "]]>", "<img"}) {
    EXPECT_EQ(count_any_case(page, marker), count_any_case(benign, marker)) << marker;
  }
  EXPECT_TRUE(is_valid_utf8(page));
}

}  // namespace orvex::test
