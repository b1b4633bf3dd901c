// Helpers of the tests of klvrate --quote and --explain: running the built
// klvrate with arguments, a strict reader of the JSON it prints, the worlds
// they are asked in (the bundled demo before its run, and the seeded data
// sets of the reliability tests), and a snapshot of a directory tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/rating_fixture.h"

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

// Every file under the directory, by path relative to it, with its bytes.
inline std::map<std::string, std::string> tree_snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    files[rel] = e.is_regular_file() ? slurp(e.path().string()) : std::string("<not a file>");
  }
  return files;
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

}  // namespace klv::test
