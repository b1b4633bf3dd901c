// The manual page of klvrate lists every message of the README's table of
// messages, so that a message added to the job and to the README is not
// missing from the page a user reads with man(1).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/rating_fixture.h"

namespace {

using klv::test::slurp;

// The messages of the README's table: the first column of each row of the
// table under "## Messages", every `...` text in it.
std::vector<std::string> readme_messages() {
  const std::string readme = slurp(KLV_SOURCE_DIR "/README.md");
  const auto start = readme.find("\n## Messages");
  const auto end = readme.find("\n### ", start);
  std::vector<std::string> messages;
  if (start == std::string::npos) return messages;
  const std::string section = readme.substr(start, end - start);
  static const std::regex kRow(R"(\n\| ([^|]*) \|)");
  static const std::regex kCode("`([^`]+)`");
  for (auto row = std::sregex_iterator(section.begin(), section.end(), kRow);
       row != std::sregex_iterator(); ++row) {
    const std::string cell = (*row)[1];
    for (auto m = std::sregex_iterator(cell.begin(), cell.end(), kCode); m != std::sregex_iterator(); ++m)
      messages.push_back((*m)[1]);
  }
  return messages;
}

// The page's text with roff's font changes and escapes taken out.
std::string page_text(const std::string& page) {
  std::string text = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
  return text;
}

TEST(ManualPages, KlvrateListsEveryMessageOfTheReadme) {
  const std::vector<std::string> messages = readme_messages();
  ASSERT_GT(messages.size(), 30u);
  // The tags of the page's tagged paragraphs: the line after each .TP.
  const std::string page = page_text(slurp(KLV_SOURCE_DIR "/man/klvrate.1"));
  std::vector<std::string> tags;
  for (std::size_t at = page.find(".TP\n"); at != std::string::npos; at = page.find(".TP\n", at + 1)) {
    const std::size_t from = at + 4;
    tags.push_back(page.substr(from, page.find('\n', from) - from));
  }
  for (const std::string& m : messages) {
    bool listed = false;
    for (const std::string& tag : tags) listed = listed || tag.find(m) != std::string::npos;
    EXPECT_TRUE(listed) << "missing from man/klvrate.1: " << m;
  }
}

}  // namespace
