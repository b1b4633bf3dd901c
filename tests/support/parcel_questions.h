// Helpers of the tests of klvrate --quote and --explain: running the built
// klvrate with arguments, a strict reader of the JSON it prints, the worlds
// they are asked in (the bundled demo before its run, and the seeded data
// sets of the reliability tests), and the procedures both questions are
// checked by: every parcel asked about and the answers compared with what
// the run then writes, a usage error, a failure the run would meet, and a
// question that reads only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "tests/support/job_support.h"
#include "tests/support/normal_user.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/tree_snapshot.h"

namespace klv::test {

struct ProgramRun {
  std::string out, err;
  int status = -1;
};

// Runs the built klvrate in dir with the arguments (no shell sees them).
inline ProgramRun klvrate_with(const std::string& dir, const std::vector<std::string>& args,
                               const std::string& program = KLV_BINARY_DIR "/klvrate") {
  const ScratchDir scratch("klvq.");
  const std::string out = scratch.file("out");
  const std::string err = scratch.file("err");
  std::string cmd = "cd " + shell_quoted(dir) + " && " + shell_quoted(program);
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  cmd += " </dev/null >" + shell_quoted(out) + " 2>" + shell_quoted(err);
  const int raw = std::system(cmd.c_str());
  ProgramRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Whether python3's json module, strict (no control bytes in strings, no
// NaN or Infinity, no duplicate keys), reads the text as one JSON value.
inline bool python_reads_json(const std::string& text) {
  const ScratchDir scratch("klvq.");
  const std::string in = scratch.file("json");
  spit(in, text);
  const std::string script =
      "import json,sys\n"
      "def pairs(p):\n"
      "    keys=[k for k,_ in p]\n"
      "    assert len(keys)==len(set(keys)), 'duplicate key'\n"
      "    return dict(p)\n"
      "def bad(c): raise ValueError(c)\n"
      "json.loads(open(sys.argv[1],'rb').read().decode('utf-8'), object_pairs_hook=pairs,"
      " parse_constant=bad)\n";
  const std::string cmd = "python3 -c " + shell_quoted(script) + " " + shell_quoted(in) +
                          " 2>/dev/null";
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// A JSON value as the tests need it: objects keep their member order.
struct Json {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  std::string text;  // a string's bytes (\u00XX as the byte XX), a number's digits
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json& operator[](const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return v;
    throw std::runtime_error("no member " + key);
  }
  bool has(const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return true;
    return false;
  }
  // An object of strings as a map.
  std::map<std::string, std::string> strings() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : members) out[k] = v.text;
    return out;
  }
};

class JsonReader {
 public:
  static Json read(const std::string& text) {
    JsonReader r(text);
    Json v = r.value();
    r.space();
    if (r.i_ != text.size()) throw std::runtime_error("text after the value");
    return v;
  }

 private:
  explicit JsonReader(const std::string& t) : t_(t) {}
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  char peek() {
    space();
    if (i_ >= t_.size()) throw std::runtime_error("unexpected end");
    return t_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  std::string str() {
    expect('"');
    std::string out;
    while (true) {
      if (i_ >= t_.size()) throw std::runtime_error("unterminated string");
      const char c = t_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("control byte in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = t_.at(i_++);
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          const unsigned long code = std::stoul(t_.substr(i_, 4), nullptr, 16);
          i_ += 4;
          if (code > 0xFF) throw std::runtime_error("code point above 0xFF");
          out += static_cast<char>(code);
          break;
        }
        default: throw std::runtime_error("bad escape");
      }
    }
  }
  Json value() {
    Json v;
    const char c = peek();
    if (c == '{') {
      v.kind = Json::object;
      ++i_;
      if (peek() == '}') { ++i_; return v; }
      while (true) {
        std::string key = str();
        expect(':');
        v.members.emplace_back(std::move(key), value());
        if (peek() == ',') { ++i_; continue; }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::array;
      ++i_;
      if (peek() == ']') { ++i_; return v; }
      while (true) {
        v.items.push_back(value());
        if (peek() == ',') { ++i_; continue; }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::string;
      v.text = str();
      return v;
    }
    if (t_.compare(i_, 4, "null") == 0) { i_ += 4; return v; }
    if (t_.compare(i_, 4, "true") == 0) { i_ += 4; v.kind = Json::boolean; v.text = "true"; return v; }
    if (t_.compare(i_, 5, "false") == 0) { i_ += 5; v.kind = Json::boolean; v.text = "false"; return v; }
    v.kind = Json::number;
    while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-')) v.text += t_[i_++];
    if (v.text.empty()) throw std::runtime_error("no value");
    return v;
  }

  const std::string& t_;
  std::size_t i_ = 0;
};

// Each record of a table as field name -> stored text without the blanks
// that pad it, in record order, with its deleted flag.
struct Parcels {
  std::vector<FieldDef> fields;
  std::vector<std::map<std::string, std::string>> records;
  std::vector<std::vector<std::string>> raw;  // each field's stored bytes
  std::vector<bool> deleted;
};

inline std::string without_padding(std::string v) {
  while (!v.empty() && v.back() == ' ') v.pop_back();
  v.erase(0, std::min(v.size(), v.find_first_not_of(' ')));
  return v;
}

inline Parcels read_parcels(const std::string& path) {
  const TableDump t = read_dbf(path);
  Parcels p;
  p.fields = t.fields;
  p.deleted = t.deleted;
  p.raw = t.records;
  for (const auto& rec : t.records) {
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; i < t.fields.size(); ++i)
      fields.emplace(t.fields[i].name, without_padding(rec[i]));
    p.records.push_back(std::move(fields));
  }
  return p;
}

// The FIELD=VALUE words that give record r's fields as the table holds
// them: every field that is not blank, a character field with its leading
// blanks, a number or date without them.
inline std::vector<std::string> quote_words(const Parcels& p, std::size_t r) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < p.fields.size(); ++i) {
    std::string v = p.raw[r][i];
    while (!v.empty() && v.back() == ' ') v.pop_back();
    if (p.fields[i].type != 'C') v = without_padding(v);
    if (!v.empty()) words.push_back(p.fields[i].name + "=" + v);
  }
  return words;
}

// The bundled demo's tables as demo/run.sh makes them, with KLV.DBF as
// imported (before any run) and KLV.NDX built on INVOICE: demo/run.sh runs
// into `work`, then the parcel table is imported again and indexed with
// klvdb. Empty on success, else what failed.
inline std::string prepare_demo_before_run(const std::string& work) {
  const std::string klvdb = KLV_BINARY_DIR "/klvdb";
  const std::string cmd =
      std::string(KLV_SOURCE_DIR "/demo/run.sh ") + KLV_BINARY_DIR + " " + shell_quoted(work) +
      " >/dev/null 2>&1 && cd " + shell_quoted(work) + " && rm -f data/KLV.DBF data/KLV.NDX && " +
      shell_quoted(klvdb) + " import data/KLV.DBF --fields @" KLV_SOURCE_DIR "/demo/fields/KLV.fields " +
      KLV_SOURCE_DIR "/demo/tables/KLV.csv >/dev/null && " + shell_quoted(klvdb) +
      " index data/KLV.DBF data/KLV.NDX --key INVOICE >/dev/null";
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? "" : "demo preparation failed: " + cmd;
}

// Builds KLV.NDX on INVOICE for a parcel table with klvdb.
inline bool index_parcels(const std::string& table, const std::string& index) {
  const std::string cmd = shell_quoted(KLV_BINARY_DIR "/klvdb") + " index " + shell_quoted(table) +
                          " " + shell_quoted(index) + " --key INVOICE >/dev/null 2>&1";
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// The words with more words after them.
inline std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// The two questions klvrate answers without running the job: --quote, the
// fields of a parcel given by its values, and --explain, the way a parcel of
// the table (found through KLV.NDX by its invoice) is rated.
enum class Question { quote, explain };

// The arguments that ask about record r of the table: --quote and the words
// of its fields, or --explain and its invoice.
inline std::vector<std::string> asking_about(Question q, const Parcels& p, std::size_t r) {
  if (q == Question::explain) return {"--explain", p.records[r].at("INVOICE")};
  return with({"--quote"}, quote_words(p, r));
}

// The order the steps run in; an explanation's steps are a part of it, in
// order.
inline bool in_step_order(const Json& steps) {
  static const std::vector<std::string> order = {
      "carrier", "settings", "weight", "defaults", "manifest",     "oversize", "zone",
      "limits",  "price",    "extras", "defaults", "accessorials", "totals"};
  std::size_t at = 0;
  for (const Json& s : steps.items) {
    while (at < order.size() && order[at] != s["step"].text) ++at;
    if (at == order.size()) return false;
    ++at;
  }
  return true;
}

// Each question of an explanation's steps names a record that holds its
// key: the record's bytes (all fields back to back) contain the key exactly
// as searched.
inline void expect_records_hold_keys(const std::string& dir, const Json& steps) {
  for (const Json& s : steps.items) {
    if (!s.has("file") || s["record"].kind == Json::null) continue;
    const TableDump t = read_dbf(dir + "/" + s["file"].text);
    const std::size_t recno = std::stoul(s["record"].text);
    ASSERT_GE(recno, 1u);
    ASSERT_LE(recno, t.records.size()) << s["file"].text;
    if (s["key"].kind == Json::null) continue;
    std::string bytes;
    for (const std::string& f : t.records[recno - 1]) bytes += f;
    EXPECT_NE(bytes.find(s["key"].text), std::string::npos)
        << s["step"].text << ": " << s["file"].text << " record " << recno << " lacks key '"
        << s["key"].text << "'";
  }
}

// Asks about every parcel of the table before a run (a quote of each record
// the run rates; an explanation of the first record of each invoice, the one
// --explain finds), runs the job, and compares each answer with the record
// after the run: a field the answer lists holds the listed text, every other
// field is as it was; an explanation lists every field, and an already rated
// or deleted parcel stands as it was. Returns how many answers were of each
// outcome.
inline std::map<std::string, int> answers_agree_with_the_run(Question q, const std::string& dir,
                                                             const std::string& table) {
  const Parcels before = read_parcels(table);
  std::vector<Json> answers(before.records.size());
  std::map<std::string, int> outcomes;
  std::set<std::string> invoices;
  for (std::size_t r = 0; r < before.records.size(); ++r) {
    const std::string invoice = before.records[r].at("INVOICE");
    if (q == Question::quote ? static_cast<bool>(before.deleted[r]) : !invoices.insert(invoice).second)
      continue;
    const ProgramRun a = klvrate_with(dir, with(asking_about(q, before, r), {"--format", "json"}));
    EXPECT_EQ(a.status, 0) << "record " << r + 1 << " (" << invoice << "): " << a.out << a.err;
    if (a.status != 0) return outcomes;
    // A quote says nothing else; an explanation may name the other records
    // of a shared invoice.
    if (q == Question::quote) {
      EXPECT_EQ(a.err, "");
    }
    // python3 takes longer to start than klvrate to answer: every 16th.
    if (r % 16 == 0) {
      EXPECT_TRUE(python_reads_json(a.out)) << a.out;
    }
    answers[r] = JsonReader::read(a.out);
    const Json& j = answers[r];
    ++outcomes[j["outcome"].text];
    if (q == Question::explain) {
      EXPECT_EQ(j["invoice"].text, invoice);
      EXPECT_EQ(j["record"].text, std::to_string(r + 1));
      EXPECT_TRUE(in_step_order(j["steps"])) << a.out;
      expect_records_hold_keys(dir, j["steps"]);
      if (j["outcome"].text == "deleted") {
        EXPECT_TRUE(before.deleted[r]);
        EXPECT_TRUE(j["steps"].items.empty());
      }
    }
  }
  const ProgramRun run = klvrate_with(dir, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const Parcels after = read_parcels(table);
  EXPECT_EQ(after.records.size(), before.records.size());
  for (std::size_t r = 0; r < before.records.size() && r < after.records.size(); ++r) {
    if (answers[r].kind != Json::object) continue;
    SCOPED_TRACE("record " + std::to_string(r + 1) + " (" + before.records[r].at("INVOICE") + ")");
    const std::map<std::string, std::string> listed = answers[r]["fields"].strings();
    for (const auto& [field, value] : after.records[r]) {
      SCOPED_TRACE("field " + field);
      const auto l = listed.find(field);
      if (l != listed.end()) {
        EXPECT_EQ(value, l->second);
      } else {
        EXPECT_EQ(value, before.records[r].at(field)) << "a field the answer does not list";
      }
    }
    for (const auto& [field, value] : listed) EXPECT_TRUE(after.records[r].count(field)) << field;
    if (q == Question::explain) {
      EXPECT_EQ(listed, after.records[r]) << "an explanation lists every field";
      if (answers[r]["outcome"].text == "already rated" || before.deleted[r]) {
        EXPECT_EQ(listed, before.records[r]) << "left as it stands";
      }
    }
  }
  return outcomes;
}

// The arguments are refused as a usage error: status 2, nothing on standard
// output, a short diagnostic naming `names` (when given) and pointing to
// --help, and no file under dir changed or made.
inline void expect_usage_error(const std::string& dir, const std::vector<std::string>& args,
                               const std::string& names) {
  std::string shown;
  for (const auto& a : args) shown += a + " ";
  SCOPED_TRACE(shown);
  const auto before = tree_snapshot(dir);
  const ProgramRun r = klvrate_with(dir, args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("klvrate: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(names), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Try 'klvrate --help'."), std::string::npos) << r.err;
  EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_EQ(tree_snapshot(dir), before);
}

// A question about a parcel the run fails on gives the run's own message:
// status 1, a diagnostic on standard error, no progress line and no closing
// message (`expected`, when given, is the whole output), and for a quote no
// record number, a quoted parcel being no record; as JSON, one object
// holding that message and the same diagnostic. Afterwards the run over `table` (written by write_table, which
// makes the table that holds just this parcel when it is not there yet)
// ends its output with the answer's text and the closing error message.
inline void expect_the_runs_own_failure(Question question, const std::string& dir,
                                        const std::vector<std::string>& asking,
                                        const std::string& expected,
                                        const std::function<void()>& write_table) {
  const ProgramRun q = klvrate_with(dir, asking);
  EXPECT_EQ(q.status, 1) << q.out;
  EXPECT_FALSE(q.out.empty());
  if (!expected.empty()) {
    EXPECT_EQ(q.out, expected);
  }
  EXPECT_EQ(q.err.rfind("klvrate: ", 0), 0u) << q.err;
  EXPECT_EQ(q.out.find("Working on"), std::string::npos) << "no progress line";
  EXPECT_EQ(q.out.find("Error Processing Data"), std::string::npos);
  if (question == Question::quote) {
    EXPECT_EQ(q.err.find("record "), std::string::npos) << "a quoted parcel is no record: " << q.err;
  }
  const ProgramRun j = klvrate_with(dir, with(asking, {"--format=json"}));
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, q.err);
  EXPECT_TRUE(python_reads_json(j.out)) << j.out;
  const Json object = JsonReader::read(j.out);
  EXPECT_EQ(object["outcome"].text, "failed") << j.out;
  EXPECT_EQ(object["status"].text, "1") << j.out;
  std::string message = q.out.substr(std::min(q.out.size(), q.out.find_first_not_of('\n')));
  message.erase(message.find_last_not_of('\n') + 1);
  EXPECT_EQ(object["message"].text, message) << j.out;
  if (!expected.empty()) {
    EXPECT_EQ(j.out, "{\"outcome\": \"failed\", \"message\": \"" + message + "\", \"status\": 1}\n");
  }

  write_table();
  const ProgramRun run = klvrate_with(dir, {});
  EXPECT_EQ(run.status, 1);
  const std::string tail = q.out + kError;
  ASSERT_GE(run.out.size(), tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
}

// The question reads only: while another process holds the run's lock on
// DATA/KLV.DBF it answers as without (where the run is refused), and a
// normal user who may write nothing in the directory gets the same answer;
// no file is changed or made. dir is left open to that user.
inline void expect_a_question_that_reads_only(const std::string& dir, const std::vector<std::string>& args) {
  ASSERT_TRUE(open_to_normal_user(dir));
  const ProgramRun free = klvrate_with(dir, args);
  ASSERT_EQ(free.status, 0) << free.out << free.err;
  const auto before = tree_snapshot(dir);

  platform::File::Lock result = platform::File::Lock::failed;
  platform::File held = platform::lock_existing(dir + "/DATA/KLV.DBF", result);
  ASSERT_EQ(result, platform::File::Lock::locked);
  const ProgramRun locked = klvrate_with(dir, args);
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out, free.out);
  const ProgramRun job = klvrate_with(dir, {});
  EXPECT_NE(job.out.find("in use by another run"), std::string::npos) << job.out;
  EXPECT_TRUE(held.close());

  ASSERT_TRUE(set_mode(dir, 0755));
  ASSERT_TRUE(set_mode(dir + "/DATA", 0755));
  std::string cmd = "cd " + shell_quoted(dir) + " && " + shell_quoted(program_for_normal_user("klvrate"));
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  const RunOutput user = run_shell_as_normal_user(cmd + " 2>/dev/null");
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.out, free.out);

  EXPECT_EQ(tree_snapshot(dir), before) << "no file changed or made";
  ASSERT_TRUE(open_to_normal_user(dir));
}

}  // namespace klv::test
