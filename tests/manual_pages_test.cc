// The manual page of klvrate lists every message of the README's table of
// messages, so that a message added to the job and to the README is not
// missing from the page a user reads with man(1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// Every option the usage of the built klvrate names is described in the
// manual page's OPTIONS and in the README, so that an option the program
// takes is not missing from what a user reads.
TEST(ManualPages, KlvrateDescribesEveryOptionOfItsUsage) {
  const std::string out = std::string(KLV_BINARY_DIR) + "/klvrate-usage.txt";
  ASSERT_EQ(std::system(("'" KLV_BINARY_DIR "/klvrate' --help >'" + out + "'").c_str()), 0);
  const std::string usage = slurp(out);
  std::vector<std::string> options;
  static const std::regex kOption(R"((^|[ \[|])(--?[a-z]+(-[a-z]+)*))");
  for (std::size_t at = 0; usage.compare(at, 7, "Usage: ") == 0 || usage.compare(at, 7, "       ") == 0;) {
    const std::size_t end = usage.find('\n', at);
    const std::string line = usage.substr(at, end - at);
    for (auto m = std::sregex_iterator(line.begin(), line.end(), kOption); m != std::sregex_iterator(); ++m)
      options.push_back((*m)[2]);
    at = end + 1;
  }
  ASSERT_GE(options.size(), 5u) << usage;
  const std::string page = page_text(slurp(KLV_SOURCE_DIR "/man/klvrate.1"));
  const std::size_t from = page.find(".SH OPTIONS");
  const std::string section = page.substr(from, page.find(".SH", from + 1) - from);
  const std::string readme = slurp(KLV_SOURCE_DIR "/README.md");
  for (const std::string& o : options) {
    EXPECT_NE(section.find(o), std::string::npos) << "missing from OPTIONS of man/klvrate.1: " << o;
    EXPECT_TRUE(std::regex_search(readme, std::regex("[ `(]" + o + "[^a-z-]")))
        << "missing from README.md: " << o;
  }
}

}  // namespace

namespace {

using klv::test::slurp;

// Installed, a page has no source tree beside it: it sends the reader to
// no file of one, and names where the installed documentation lies.
TEST(ManualPages, EachPageStandsWithoutTheSourceTree) {
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string page = page_text(slurp(std::string(KLV_SOURCE_DIR "/man/") + program + ".1"));
    for (const char* words : {"the README", "demo/", "make install", "source tree", "the project"})
      EXPECT_EQ(page.find(words), std::string::npos) << words;
    EXPECT_NE(page.find("/usr/share/doc/klvrate/examples"), std::string::npos);
    EXPECT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
    EXPECT_NE(page.find(".SH EXAMPLES"), std::string::npos);
  }
}

// The page of klvrate names every field of every table the job reads, as
// the examples' field lists lay them out; "SRV1_USED ... SRV4_USED" names
// the four.
TEST(ManualPages, KlvrateNamesEveryFieldOfTheTablesTheJobReads) {
  std::string page = page_text(slurp(KLV_SOURCE_DIR "/man/klvrate.1"));
  static const std::regex kRange(R"(([A-Z_]+)1([A-Z_]*) *\.\.\. *\1[4]\2)");
  std::string ranges;
  for (auto m = std::sregex_iterator(page.begin(), page.end(), kRange); m != std::sregex_iterator(); ++m)
    for (const char* n : {"1", "2", "3", "4"}) ranges += " " + (*m)[1].str() + n + (*m)[2].str() + " ";
  page += ranges;
  std::size_t lists = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KLV_SOURCE_DIR "/demo/fields")) {
    ++lists;
    SCOPED_TRACE(entry.path().filename().string());
    std::istringstream lines(slurp(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const std::string name = line.substr(0, line.find(':'));
      EXPECT_TRUE(std::regex_search(page, std::regex("[^A-Z0-9_]" + name + "[^A-Z0-9_]"))) << name;
    }
  }
  EXPECT_GE(lists, 8u);
}

}  // namespace
