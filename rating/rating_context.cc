/*
 * Builds the texts that name a parcel, from its INVOICE working copy.
 */
#include "rating/rating_context.h"

namespace klv {

std::string invoice_words(const Parcel& parcel) {
  std::string invoice(parcel.work(Work::INVOICE));
  // For an all-blank invoice, npos + 1 wraps to 0 and everything is erased.
  invoice.erase(invoice.find_last_not_of(' ') + 1);
  return "invoice " + invoice;
}

std::string invoice_message(std::string_view head, const RatingContext& ctx) {
  std::string text(head);
  text += ctx.parcel.work(Work::INVOICE);
  text += "]\n";
  return text;
}

}  // namespace klv
