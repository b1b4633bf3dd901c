// The rating run's amounts held to the double computation they stand for.
// The reference reads each text with read_number, adds the doubles in the
// order the rules add them (the first one taken, the others added) and
// stores general_text(sum, 6) with a put; the run reads each text with
// read_amount, adds the amounts and stores them with put_amount. The value
// must agree bit for bit, and the store in every byte, status, working copy
// and trace: over every hundredth from 0 to 9999.99 in the shapes a table
// stores them in, sums of seeded texts of every shape (whole hundredths,
// longer fractions, exponents, signs, blanks, garbage) into fields of every
// width and number of decimals, and sums that land on or next to a
// rounding tie of the sixth significant digit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rating/numbers.h"
#include "rating/parcel.h"
#include "rating/trace.h"
#include "tests/support/field_desc.h"
#include "tests/support/seeded_cases.h"
#include "tests/support/stored_trace.h"

namespace klv {
namespace {

using Cases = test::SeededCases;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string printed(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string listed(const std::vector<std::string>& texts) {
  std::string s;
  for (const std::string& t : texts) s += "'" + t + "' ";
  return s;
}

// The reference sum and the run's, of the same texts.
struct Sums {
  double reference = 0.0;
  Amount amount;
};
Sums sums_of(const std::vector<std::string>& texts) {
  Sums s;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const double d = read_number(texts[k]);
    const Amount a = read_amount(texts[k]);
    if (k == 0) {
      s.reference = d;
      s.amount = a;
    } else {
      s.reference += d;
      s.amount += a;
    }
  }
  return s;
}

// Two parcels of one layout, CHARGES of the shape under test and then
// WEIGHT (a store that spilled would show): one stored the reference's
// way, one the run's.
class OldAndNew : public ::testing::Test {
 protected:

  void set_shape(char type, int width, int decimals) {
    TableInfo info;
    info.fields = {test::field_desc("CHARGES", type, width, decimals),
                   test::field_desc("WEIGHT", 'N', 3, 0)};
    info.field_count = 2;
    info.data_length = static_cast<std::uint32_t>(width + 3);
    reference_.set_layout(info);
    run_.set_layout(info);
    shape_ = std::string(1, type) + "(" + std::to_string(width) + "," + std::to_string(decimals) + ")";
  }

  // What a store left: status, record, working copy, trace.
  std::string store(Parcel& p, bool by_amount, const Sums& sums) {
    std::memset(p.record().data(), '#', p.record().size());
    p.load();
    p.set_work(Work::CHARGES, "X");
    test::StoredTrace trace;
    p.set_trace(&trace);
    const int status = by_amount ? p.put_amount(Field::CHARGES, sums.amount)
                                 : p.put(Field::CHARGES, general_text(sums.reference, 6), 'l');
    p.set_trace(nullptr);
    return std::to_string(status) + "|" + std::string(p.record().data(), p.record().size()) + "|" +
           std::string(p.work(Work::CHARGES)) + "|" + trace.names;
  }

  // The texts summed both ways and stored both ways agree.
  void expect_same(const std::vector<std::string>& texts) {
    const Sums sums = sums_of(texts);
    ASSERT_TRUE(same_bits(sums.reference, sums.amount.value))
        << listed(texts) << printed(sums.reference) << " vs " << printed(sums.amount.value);
    ASSERT_EQ(store(run_, true, sums), store(reference_, false, sums))
        << listed(texts) << "= " << printed(sums.reference) << " in " << shape_;
  }

  Parcel reference_, run_;
  std::string shape_;
};

// The text of c hundredths as a table stores or a user types it.
std::string hundredths_text(std::int64_t c) {
  const bool negative = c < 0;
  const std::int64_t m = negative ? -c : c;
  char text[40];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", negative ? "-" : "",
                static_cast<long long>(m / 100), static_cast<long long>(m % 100));
  return text;
}

// Every hundredth below 10^4, read in the shapes a table holds it ("12.50",
// " 12.50", "12.5", "12", "-12.50", "012.50") and stored alone: into a
// field of 6 with 2 decimals (those above 999.99 refused) everywhere, into
// other shapes at a stride.
TEST_F(OldAndNew, EveryHundredthReadAndStoredAsByTheDoubles) {
  struct Shape {
    char type;
    int width, decimals, stride;
  };
  const Shape shapes[] = {{'N', 6, 2, 1},  {'N', 8, 2, 3},  {'N', 5, 1, 7}, {'N', 7, 0, 7},
                          {'N', 12, 3, 7}, {'N', 4, 2, 11}, {'C', 6, 0, 13}};
  for (const Shape& shape : shapes) {
    set_shape(shape.type, shape.width, shape.decimals);
    for (std::int64_t c = 0; c < 1000000; c += shape.stride) {
      std::string text = hundredths_text(c);
      if (shape.stride == 1) {
        std::string trimmed = text;
        while (trimmed.back() == '0') trimmed.pop_back();
        if (trimmed.back() == '.') trimmed.pop_back();
        for (const std::string& form : {text, " " + text, trimmed, "-" + text, "0" + text}) {
          const double want = read_number(form);
          const Amount got = read_amount(form);
          ASSERT_TRUE(same_bits(want, got.value)) << "'" << form << "'";
          // A text of whole hundredths carries them.
          ASSERT_EQ(got.cents, form[0] == '-' ? -c : c) << "'" << form << "'";
        }
      }
      expect_same({text});
      if (c % 97 == 0) expect_same({"-" + text});
    }
  }
}

// A number text of any shape: mostly whole hundredths as tables hold them,
// then longer fractions, exponents, signs, blanks and other characters.
std::string any_text(Cases& cases) {
  switch (cases.below(10)) {
    case 0: {
      static constexpr char kAlphabet[] = {' ', '0', '1', '5', '9', '.', '-', '+', 'e', 'E', 'x'};
      std::string t;
      for (int i = cases.below(9); i > 0; --i) t += kAlphabet[cases.below(sizeof kAlphabet)];
      return t;
    }
    case 1: {
      static const char* const kTexts[] = {"", " ", "-0", "0", "-", ".", "1e2", "1E-2", "12.345",
                                           "0.005", "0.0049", "-.5", "+5", ".5", "5.", "12.5x",
                                           "\t5", "999999", "9999.995", "0.333", "1e400",
                                           "12.500", "  -0.00", "1234567.89"};
      return kTexts[cases.below(sizeof kTexts / sizeof *kTexts)];
    }
    case 2: {  // a fraction of up to 6 digits
      std::string t = std::to_string(cases.below(cases.one_in(3) ? 10 : 10000)) + ".";
      for (int i = cases.below(6) + 1; i > 0; --i) t += cases.digit();
      return t;
    }
    case 3: {  // whole hundredths and a little: a few zeros, then a digit or two
      std::string t = hundredths_text(cases.below(cases.one_in(2) ? 100 : 1000000));
      t.append(static_cast<std::size_t>(cases.below(8)), '0');
      t += cases.digit();
      if (cases.one_in(2)) t += cases.digit();
      return t;
    }
    default: {  // whole hundredths, sometimes negative, sometimes large
      std::int64_t c = cases.below(cases.one_in(4) ? 1000000 : 20000);
      if (cases.one_in(8)) c = -c;
      if (cases.one_in(20)) c *= 1000;
      std::string t = hundredths_text(c);
      if (cases.one_in(3)) t.insert(0, static_cast<std::size_t>(cases.below(3)), ' ');
      return t;
    }
  }
}

// Sums of one to seven texts of any shape, as the base price, the extras
// and the accessorials add them, stored into fields of every width and
// number of decimals, numeric and text.
TEST_F(OldAndNew, SumsOfTextsOfEveryShapeAsByTheDoubles) {
  Cases cases(20270105);
  for (int width = 1; width <= 19; ++width) {
    for (int decimals = 0; decimals <= 15 && decimals <= width; ++decimals) {
      set_shape('N', width, decimals);
      for (int k = 0; k < 1500; ++k) {
        std::vector<std::string> texts(static_cast<std::size_t>(1 + cases.below(7)));
        for (std::string& t : texts) t = any_text(cases);
        expect_same(texts);
      }
    }
  }
  set_shape('C', 8, 0);
  for (int k = 0; k < 20000; ++k) {
    std::vector<std::string> texts(static_cast<std::size_t>(1 + cases.below(7)));
    for (std::string& t : texts) t = any_text(cases);
    expect_same(texts);
  }
}

// Sums that land on or beside a tie of the sixth significant digit, or on a
// power of ten: a price and an addend of a thousandth, ten-thousandth or
// hundred-thousandth of 5; hundredths of 10^4 and more, whose sixth digit
// is their tenths (the tie at their hundredth 5 decided by the double); and
// sums that cancel to zero or to a hundredth.
TEST_F(OldAndNew, SumsNearARoundingTieAsByTheDoubles) {
  Cases cases(4242);
  const int shapes[][2] = {{6, 2}, {8, 2}, {9, 3}, {8, 1}, {7, 0}, {16, 2}, {10, 5}};
  for (const auto& s : shapes) {
    set_shape('N', s[0], s[1]);
    for (int k = 0; k < 20000; ++k) {
      const std::int64_t c = cases.below(1000000);
      static const char* const kHalves[] = {"0.005", "0.0005", "0.00005", "-0.005", "0.015", "0.004999"};
      expect_same({hundredths_text(c), kHalves[cases.below(6)]});
      // Hundredths of 10^4 to 10^6, summed from two parts.
      const std::int64_t big = 1000000 + cases.below(99000000);
      const std::int64_t part = cases.below(static_cast<int>(big / 2));
      expect_same({hundredths_text(big - part), hundredths_text(part)});
      expect_same({hundredths_text(big - part), hundredths_text(part), "0.1", "0.2"});
      // Sums that cancel: exactly, to a hundredth, or to a rounding error.
      expect_same({hundredths_text(c), hundredths_text(-c)});
      expect_same({hundredths_text(c), hundredths_text(1 - c)});
      expect_same({"0.1", "0.2", "-0.3"});
      expect_same({hundredths_text(c), "0.1", "0.2", hundredths_text(-c - 30)});
    }
    // Up to and across the powers of ten.
    for (const std::int64_t p : {1, 10, 100, 1000, 10000, 100000, 1000000}) {
      for (std::int64_t d = -3; d <= 3; ++d) {
        expect_same({hundredths_text(p + d)});
        expect_same({hundredths_text(p + d - 7), "0.07"});
        expect_same({hundredths_text(p + d - 30), "0.1", "0.2"});
      }
    }
  }
}

// What a kept put knows of the amount it stored is what reading the field
// gives, and holds only while the field holds what it stored.
TEST_F(OldAndNew, AKnownAmountIsWhatTheFieldReadsAs) {
  Cases cases(77);
  for (int width = 1; width <= 19; ++width) {
    for (int decimals = 0; decimals <= 4 && decimals <= width; ++decimals) {
      set_shape(cases.one_in(5) ? 'C' : 'N', width, decimals);
      for (int k = 0; k < 300; ++k) {
        const std::string text = any_text(cases);
        KeptPut kept;
        KnownAmount known;
        for (int round = 0; round < 3; ++round) {
          // The field holds some number or other before the put.
          const std::string before = hundredths_text(cases.below(100000));
          (void)run_.put(Field::CHARGES, before, 'l');
          const int status = run_.put_kept_amount(Field::CHARGES, text, 'l', kept, known);
          if (round == 2) (void)run_.put(Field::CHARGES, any_text(cases), 'l');
          const double want = read_number(run_.get(Field::CHARGES, 6));
          const Amount got = run_.amount(Field::CHARGES, known);
          ASSERT_TRUE(same_bits(want, got.value))
              << "'" << text << "' status " << status << " round " << round << " in " << shape_;
        }
      }
    }
  }
}

}  // namespace
}  // namespace klv
