// The parcel's slots and working copies: a working copy is its field as the
// record holds it until a step gives it a text of its own, a put through a
// slot makes it the field again and store leaves it as it was; a field the
// table lacks reads empty and refuses every value; the same value put
// again, on a new parcel, stores what it stored the first time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rating/numbers.h"
#include "rating/parcel.h"
#include "rating/steps.h"
#include "tests/support/field_desc.h"
#include "tests/support/stored_trace.h"

namespace klv {
namespace {

FieldDesc field(const char* name, char type, int length, int decimals = 0) {
  return test::field_desc(name, type, length, decimals);
}

// ZONE, CHARGES, INVOICE and WEIGHT in that order; no SHIPPED.
class ParcelSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    TableInfo info;
    info.fields = {field("ZONE", 'C', 4), field("CHARGES", 'N', 6, 2), field("INVOICE", 'C', 13),
                   field("WEIGHT", 'N', 3)};
    info.field_count = 4;
    info.data_length = 4 + 6 + 13 + 3;
    parcel.set_layout(info);
    next_parcel("  R5" "  1.00" "  INV-1      " " 12");
  }
  void next_parcel(std::string_view bytes) {
    ASSERT_EQ(bytes.size(), parcel.record().size());
    std::memcpy(parcel.record().data(), bytes.data(), bytes.size());
    parcel.load();
  }
  std::string record() const { return {parcel.record().data(), parcel.record().size()}; }

  Parcel parcel;
};

TEST_F(ParcelSlots, WorkingCopiesAreTheFieldsUntilAStepSetsOne) {
  EXPECT_EQ(parcel.work(Work::ZONE), "R5");
  EXPECT_EQ(parcel.work(Work::INVOICE), "INV-1      ");
  EXPECT_EQ(parcel.work(Work::WEIGHT), "12");
  EXPECT_EQ(parcel.get(Field::CHARGES, 6), "1.00");
  EXPECT_EQ(parcel.get(Field::INVOICE, 3), "INV");

  // store changes the field, not the copy; put makes the copy the field.
  EXPECT_EQ(parcel.store(Field::ZONE, " ", 'r'), 0);
  EXPECT_EQ(parcel.work(Work::ZONE), "R5");
  EXPECT_EQ(record().substr(0, 4), "    ");
  EXPECT_EQ(parcel.put(Field::ZONE, "7", 'r'), 0);
  EXPECT_EQ(parcel.work(Work::ZONE), "7");

  parcel.set_work(Work::WEIGHT, "25");
  EXPECT_EQ(parcel.work(Work::WEIGHT), "25");
  EXPECT_EQ(parcel.get(Field::WEIGHT, 3), "12");
  // A new parcel: every copy is its field again.
  next_parcel("  T1" "  2.00" "INV-2        " "  3");
  EXPECT_EQ(parcel.work(Work::WEIGHT), "3");
  EXPECT_EQ(parcel.work(Work::ZONE), "T1");
}

TEST_F(ParcelSlots, AFieldTheTableLacksReadsEmptyAndRefusesEveryValue) {
  const std::string before = record();
  EXPECT_EQ(parcel.work(Work::SHIPPED), "");
  EXPECT_EQ(parcel.get(Field::HZT_SERV1, 1), "");
  EXPECT_EQ(parcel.put(Field::SHIPPED, "ABC"), 1);
  EXPECT_EQ(parcel.put(Field::SHIPPED, "ABC"), 1);
  EXPECT_EQ(parcel.store(Field::HZT_CHARGE, "1.00"), 1);
  EXPECT_EQ(record(), before);
  // By name, the same answers.
  EXPECT_EQ(parcel.put("SHIPPED", "ABC"), 1);
  EXPECT_EQ(parcel.get("SHIPPED", 3), "");
  EXPECT_EQ(record(), before);
}

TEST_F(ParcelSlots, AValuePutAgainOnANewParcelStoresWhatItStoredBefore) {
  struct Put {
    const char* value;
    char justify;
    int status;
    const char* charges;  // CHARGES afterwards
  };
  const Put puts[] = {
      {"12.5", 'l', 0, " 12.50"},  {"12.5", 'l', 0, " 12.50"}, {"1234.5", 'l', 1, "  1.00"},
      {"1234.5", 'l', 1, "  1.00"}, {"", 'l', 1, "  1.00"},    {"", 'l', 1, "  1.00"},
      {"-.5", 'r', 0, " -0.50"},   {"-.5", 'r', 0, " -0.50"},  {"12.5", 'l', 0, " 12.50"},
      // Values taking turns, and a third one between them.
      {"7", 'l', 0, "  7.00"},     {"12.5", 'l', 0, " 12.50"}, {"7", 'l', 0, "  7.00"},
      {"3", 'l', 0, "  3.00"},     {"12.5", 'l', 0, " 12.50"}, {"7", 'l', 0, "  7.00"},
      {"3", 'l', 0, "  3.00"},     {"1234.5", 'l', 1, "  1.00"}, {"3", 'l', 0, "  3.00"},
  };
  for (const Put& p : puts) {
    SCOPED_TRACE(p.value);
    // Every put is on a new parcel whose CHARGES holds 1.00.
    next_parcel("  R5" "  1.00" "  INV-1      " " 12");
    EXPECT_EQ(parcel.put(Field::CHARGES, p.value, p.justify), p.status);
    EXPECT_EQ(record().substr(4, 6), p.charges);
    EXPECT_EQ(record().substr(0, 4) + record().substr(10), "  R5  INV-1       12");
  }
  // A text field: the same text, left and right.
  next_parcel("  R5" "  1.00" "  INV-1      " " 12");
  EXPECT_EQ(parcel.put(Field::ZONE, "AB", 'r'), 0);
  EXPECT_EQ(record().substr(0, 4), "  AB");
  EXPECT_EQ(parcel.put(Field::ZONE, "AB", 'l'), 0);
  EXPECT_EQ(record().substr(0, 4), "AB  ");
  next_parcel("  R5" "  1.00" "  INV-1      " " 12");
  EXPECT_EQ(parcel.put(Field::ZONE, "AB", 'l'), 0);
  EXPECT_EQ(record().substr(0, 4), "AB  ");
}

// put_amount stores what a put of the amount's general_text stores, with
// the same status and working copy: hundredths that fit, that fill the
// field, that overflow it, other fractions, zero and negative amounts, in a
// field with 2 decimals, a whole-number field and a text field.
TEST_F(ParcelSlots, AnAmountStoresWhatItsTextStores) {
  const double amounts[] = {0.0, -0.0, 0.01, 0.1, 1.0, 14.64, 14.6, 999.99, 1000.0, 9999.99,
                            10000.0, 123456.0, 12.345678, 0.005, -1.25, 1e-9, 3.0 + 0.1 + 0.2};
  const Field fields[] = {Field::CHARGES, Field::WEIGHT, Field::ZONE, Field::SHIPPED};
  for (const double amount : amounts) {
    for (const Field f : fields) {
      const auto run = [&](auto&& put) {
        next_parcel("  R5" "  1.00" "  INV-1      " " 12");
        parcel.set_work(Work::ZONE, "X");
        parcel.set_work(Work::WEIGHT, "X");
        const int status = put();
        return std::string(1, static_cast<char>('0' + status)) + record() + "|" +
               std::string(parcel.work(Work::ZONE)) + "|" + std::string(parcel.work(Work::WEIGHT));
      };
      const std::string by_text = run([&] { return parcel.put(f, general_text(amount, 6), 'l'); });
      const std::string by_amount = run([&] { return parcel.put_amount(f, amount); });
      EXPECT_EQ(by_amount, by_text) << amount;
    }
  }
}

using test::StoredTrace;

// Two layouts of the same fields in other places and sizes, so that a kept
// put made in one is not a copy in the other.
TableInfo first_layout() {
  TableInfo info;
  info.fields = {field("ZONE", 'C', 4), field("CHARGES", 'N', 6, 2), field("INVOICE", 'C', 13),
                 field("WEIGHT", 'N', 3), field("NAME", 'C', 30)};
  info.field_count = 5;
  info.data_length = 4 + 6 + 13 + 3 + 30;
  return info;
}
TableInfo second_layout() {
  TableInfo info;
  info.fields = {field("CHARGES", 'N', 8, 3), field("WEIGHT", 'C', 3), field("ZONE", 'C', 2),
                 field("NAME", 'C', 12), field("INVOICE", 'N', 13, 4)};
  info.field_count = 5;
  info.data_length = 8 + 3 + 2 + 12 + 13;
  return info;
}

// Everything a put can change or tell: status, record, the working copies
// of the fields, the trace, and each field's number at its working width.
std::string put_outcome(const Parcel& parcel, const StoredTrace& trace, int status) {
  std::string s(1, static_cast<char>('0' + status));
  s.append(parcel.record().data(), parcel.record().size());
  for (const Work w : {Work::ZONE, Work::CHARGES, Work::INVOICE, Work::WEIGHT, Work::NAME})
    s += "|" + std::string(parcel.work(w));
  s += "|" + trace.names;
  for (const Field f : {Field::ZONE, Field::CHARGES, Field::INVOICE, Field::WEIGHT, Field::NAME,
                        Field::SHIPPED}) {
    const int width = kParcelFieldNames[static_cast<std::size_t>(f)].width;
    s += "|" + general_number(parcel.number(f, width), 17);
  }
  return s;
}

// A kept put stores, returns, sets and tells what the put of its value
// stores, the first time and every time after, on parcels whose fields hold
// other bytes (a refused value leaves them), and after the layout changed
// under it; the number the parcel then knows of the field is what reading
// the field gives. Hand-picked values, then a seeded mix.
TEST(KeptPuts, StoreWhatThePutOfTheirValueStores) {
  struct Case {
    std::string value;
    Field field;
    char justify;
  };
  std::vector<Case> cases;
  const char* const picked[] = {"12.5", "1234.5", "", "-.5", "7", "abc", "  3.25", "12.345",
                                "1e3", ".", "-", "0", "999.999", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"};
  const Field fields[] = {Field::CHARGES, Field::WEIGHT, Field::ZONE, Field::INVOICE, Field::NAME,
                          Field::SHIPPED};
  for (const char* value : picked)
    for (const Field f : fields)
      for (const char justify : {'l', 'r'}) cases.push_back({value, f, justify});
  std::uint64_t seed = 7;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::string_view alphabet = "0123456789.- +eEab";
  for (int n = 0; n < 3000; ++n) {
    std::string value;
    for (unsigned k = next() % 12; k > 0; --k) value += alphabet[next() % alphabet.size()];
    cases.push_back({value, fields[next() % std::size(fields)], next() % 2 ? 'l' : 'r'});
  }
  // Record bytes for each layout and parcel: digits, blanks and letters.
  const auto fill = [&](Parcel& p) {
    const std::string_view bytes = "  1.50 7 A 12.25x";
    for (char& c : p.record()) c = bytes[next() % bytes.size()];
    p.load();
  };

  Parcel by_put, by_kept;
  StoredTrace put_trace, kept_trace;
  by_put.set_trace(&put_trace);
  by_kept.set_trace(&kept_trace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KeptPut kept;
    for (int round = 0; round < 4; ++round) {
      const TableInfo layout = (round == 2) != (next() % 2 == 0) ? first_layout() : second_layout();
      by_put.set_layout(layout);
      by_kept.set_layout(layout);
      fill(by_put);
      std::copy(by_put.record().begin(), by_put.record().end(), by_kept.record().begin());
      by_kept.load();
      by_put.set_work(Work::ZONE, "X");
      by_kept.set_work(Work::ZONE, "X");
      put_trace.names.clear();
      kept_trace.names.clear();
      const int put = by_put.put(c.field, c.value, c.justify);
      const int kept_status = by_kept.put_kept(c.field, c.value, c.justify, kept);
      ASSERT_EQ(put_outcome(by_kept, kept_trace, kept_status), put_outcome(by_put, put_trace, put))
          << "round " << round;
    }
  }
}

// A third layout: NAME too long for a kept put, CHARGES of no decimals.
TableInfo third_layout() {
  TableInfo info;
  info.fields = {field("NAME", 'C', 40), field("ZONE", 'C', 1), field("CHARGES", 'N', 4),
                 field("INVOICE", 'C', 9), field("WEIGHT", 'N', 3, 1)};
  info.field_count = 5;
  info.data_length = 40 + 1 + 4 + 9 + 3;
  return info;
}

// Defaults of the fields of the layouts above at several widths, SHIPPED
// among them though no layout has it.
constexpr std::array<ParcelDefault, 6> kTestDefaults = {{
    {Field::ZONE, 4}, {Field::CHARGES, 6}, {Field::SHIPPED, 3}, {Field::INVOICE, 1},
    {Field::NAME, 30}, {Field::WEIGHT, 3},
}};

// Kept defaults store, set and tell what a put of each value does to a
// field that reads as empty at its width, and leave any other field as it
// is, the first time and every time after, on parcels whose fields hold
// blanks, NULs and text, and after the layout changed under them: values
// stored, refused, too long for the field, for a field too long to keep and
// for a field the table lacks.
TEST(KeptDefaults, PutWhatThePutOfEachValueToAnEmptyFieldPuts) {
  std::uint64_t seed = 13;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::string_view alphabet = "0123456789.- eAB";
  const std::string_view record_bytes("  \0A1.5 ", 8);
  Parcel by_put, by_defaults;
  StoredTrace put_trace, defaults_trace;
  by_put.set_trace(&put_trace);
  by_defaults.set_trace(&defaults_trace);
  for (int n = 0; n < 1500; ++n) {
    std::array<std::string, kTestDefaults.size()> values;
    for (std::string& value : values)
      for (unsigned k = next() % (n % 10 == 0 ? 45 : 9); k > 0; --k)
        value += alphabet[next() % alphabet.size()];
    KeptDefaults<kTestDefaults.size()> kept;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("case " + std::to_string(n) + ", round " + std::to_string(round));
      const unsigned which = next() % 3;
      const TableInfo layout = which == 0 ? first_layout() : which == 1 ? second_layout() : third_layout();
      by_put.set_layout(layout);
      by_defaults.set_layout(layout);
      for (char& c : by_put.record()) c = next() % 2 ? ' ' : record_bytes[next() % record_bytes.size()];
      std::copy(by_put.record().begin(), by_put.record().end(), by_defaults.record().begin());
      by_put.load();
      by_defaults.load();
      by_put.set_work(Work::ZONE, "X");
      by_defaults.set_work(Work::ZONE, "X");
      put_trace.names.clear();
      defaults_trace.names.clear();
      for (std::size_t d = 0; d < kTestDefaults.size(); ++d)
        if (by_put.empty(kTestDefaults[d].field, kTestDefaults[d].width))
          (void)by_put.put(kTestDefaults[d].field, values[d], 'l');
      by_defaults.put_defaults<kTestDefaults>([&](std::size_t d) { return std::string_view(values[d]); },
                                              kept);
      ASSERT_EQ(put_outcome(by_defaults, defaults_trace, 0), put_outcome(by_put, put_trace, 0));
    }
  }
}

// The number a kept put leaves known holds only until the field changes:
// another put, a store, a put by name, or a new record read into the buffer.
TEST_F(ParcelSlots, AKnownNumberHoldsUntilTheFieldChanges) {
  KeptPut kept;
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12.5", 'l', kept), 0);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 12.5);
  EXPECT_EQ(parcel.put(Field::CHARGES, "3", 'l'), 0);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 3.0);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12.5", 'l', kept), 0);
  EXPECT_EQ(parcel.store(Field::CHARGES, "4", 'l'), 0);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 4.0);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12.5", 'l', kept), 0);
  EXPECT_EQ(parcel.put("CHARGES", "5", 'l'), 0);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 5.0);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12.5", 'l', kept), 0);
  EXPECT_EQ(parcel.put_amount(Field::CHARGES, 6.0), 0);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 6.0);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12.5", 'l', kept), 0);
  next_parcel("  R5" "  8.25" "  INV-1      " " 12");
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 8.25);
  // A refused value leaves the field, and its number, as they were.
  KeptPut refused;
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12345", 'l', refused), 1);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12345", 'l', refused), 1);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 8.25);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12.5", 'l', kept), 0);
  EXPECT_EQ(parcel.put_kept(Field::CHARGES, "12345", 'l', refused), 1);
  EXPECT_EQ(parcel.number(Field::CHARGES, 6), 12.5);
  // At another width the field is read.
  EXPECT_EQ(parcel.number(Field::CHARGES, 2), 12.0);
}

// A known number is the field's only while every one of its bytes is the
// kept put's: a record whose field agrees with them in the first bytes but
// not the last (a stored "  0.25" beside a remembered "  0.00") is read.
TEST_F(ParcelSlots, AKnownNumberHoldsOnlyWhileEveryByteOfTheFieldAgrees) {
  struct Case {
    const char* kept;    // the value put through the kept put
    const char* stored;  // CHARGES (N 6.2) of the next record
    double read;
  } cases[] = {
      {"0.00", "  0.25", 0.25}, {"0", "  0.01", 0.01}, {"12.5", " 12.55", 12.55}, {"3.1", "  3.19", 3.19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    KeptPut kept;
    ASSERT_EQ(parcel.put_kept(Field::CHARGES, c.kept, 'l', kept), 0);
    next_parcel(std::string("  R5") + c.stored + "  INV-1      " + " 12");
    EXPECT_EQ(parcel.number(Field::CHARGES, 6), c.read);
  }
}

std::span<const char> parcel_bytes(const Parcel& parcel) { return parcel.record(); }

// get() and work() read what the table engine's field_view reads, and
// empty() and work_empty() say whether get() and work() give an empty text:
// fields of blanks, NULs and text at every width, fields the table lacks,
// and working copies with texts of their own.
TEST(ParcelReading, IsTheTableEnginesAndEmptyIsWhetherTheTextIsEmpty) {
  std::uint64_t seed = 11;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::string_view bytes("  \0A1", 5);
  Parcel parcel;
  for (int n = 0; n < 2000; ++n) {
    parcel.set_layout(n % 2 == 0 ? first_layout() : second_layout());
    for (char& c : parcel.record()) c = bytes[next() % bytes.size()];
    // Runs of blanks, so that blank fields are common.
    for (char& c : parcel.record())
      if (next() % 3 != 0) c = ' ';
    parcel.load();
    if (next() % 4 == 0) parcel.set_work(Work::NAME, next() % 2 ? "" : "X");
    for (int f = 0; f < kParcelFields; ++f) {
      const auto field = static_cast<Field>(f);
      for (int width = -1; width <= 32; ++width) {
        // The parcel's own reading of its slots is the table engine's.
        const std::string_view text = parcel.get(field, width);
        ASSERT_EQ(text, field_view(parcel.slot(field), width, parcel_bytes(parcel)))
            << f << " " << width;
        ASSERT_EQ(parcel.empty(field, width), text.empty()) << f << " " << width;
      }
      if (f < kWorkingCopies) {
        ASSERT_EQ(parcel.work_empty(field), parcel.work(field).empty()) << f;
      }
    }
  }
}

// number_of reads what read_number reads, to the sign of a zero: hand-picked
// texts of zeros, points and signs, then a seeded mix.
TEST(ParcelNumbers, AreReadNumbersValues) {
  std::vector<std::string> texts = {"", "0", "00", "0.00", ".0", "0.", ".", "..", "0..0", "-0",
                                    "+0", "0 ", " 0", "0e5", "0.0.0", "00.00", "1", "0.01", "10",
                                    "007", "150", "999999999999999", "9999999999999999",
                                    "12345678901234567", "12 ", "1-"};
  std::uint64_t seed = 5;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::string_view alphabet = "000.. -+1e";
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (unsigned k = next() % 8; k > 0; --k) text += alphabet[next() % alphabet.size()];
    texts.push_back(text);
  }
  // Whole numbers of 1 to 18 digits, and the same with one other character.
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    for (unsigned k = 1 + next() % 18; k > 0; --k) text += static_cast<char>('0' + next() % 10);
    texts.push_back(text);
    text.insert(next() % (text.size() + 1), 1, "0.. -+e"[next() % 7]);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const double got = Parcel::number_of(text);
    const double want = read_number(text);
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "'" << text << "'";
  }
}

// The zone key is the zone right-justified by right_justify_into: zones
// with and without blanks and white space, shorter and longer than 4.
TEST(ZoneKeys, AreTheZoneRightJustified) {
  std::vector<std::string> zones = {"", "7", "R5", "  5", "5  ", "ABCD", "ABCDE", "\t5", "5\xA0",
                                    "\x89", "R 5", "~", "\x7F"};
  std::uint64_t seed = 3;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::string_view alphabet("R7 \t\xA0\x8B~\x7F\x01a", 10);
  for (int n = 0; n < 5000; ++n) {
    std::string zone;
    for (unsigned k = next() % 7; k > 0; --k) zone += alphabet[next() % alphabet.size()];
    zones.push_back(zone);
  }
  for (const std::string& zone : zones) {
    char key[4];
    char want[4];
    zone_key_into(zone, key);
    right_justify_into(zone, want);
    ASSERT_EQ(std::string_view(key, 4), std::string_view(want, 4)) << "'" << zone << "'";
  }
}

}  // namespace
}  // namespace klv
