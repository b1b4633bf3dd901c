// The parcel's slots and working copies: a working copy is its field as the
// record holds it until a step gives it a text of its own, a put through a
// slot makes it the field again and store leaves it as it was; a field the
// table lacks reads empty and refuses every value; the same value put
// again, on a new parcel, stores what it stored the first time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "rating/numbers.h"
#include "rating/parcel.h"

namespace klv {
namespace {

FieldDesc field(const char* name, char type, int length, int decimals = 0) {
  FieldDesc f;
  std::strncpy(f.name, name, sizeof f.name - 1);
  f.type = type;
  f.length = static_cast<std::uint8_t>(length);
  f.decimals = static_cast<std::uint8_t>(decimals);
  return f;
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

}  // namespace
}  // namespace klv
