/*
 * Gathers an item's Dublin Core dates, one child element per read() call, then fill() copies them
 * into the entry's unset published and updated fields, so every child must be read before fill.
 */
#include "core/parse/dc_dates.h"

#include "core/parse/date.h"

namespace core::parse {

bool DcDates::read(xml::Tree& tree, const xml::Node* n) {
  std::optional<Instant>* slot = nullptr;
  if (xml::is(n, xml::ns::dc, "date")) slot = &date_;
  else if (xml::is(n, xml::ns::dcterms, "issued")) slot = &issued_;
  else if (xml::is(n, xml::ns::dcterms, "created")) slot = &created_;
  else if (xml::is(n, xml::ns::dcterms, "modified")) slot = &modified_;
  else return false;
  // Only an empty slot is parsed, so a later duplicate never replaces a date that parsed, while a
  // failed parse leaves room for the next.
  if (!*slot) *slot = date::parse(tree.text(n));
  return true;
}

void DcDates::fill(Entry& e) const {
  if (!e.published) e.published = date_ ? date_ : issued_ ? issued_ : created_;
  if (!e.updated) e.updated = modified_;
}

}  // namespace core::parse
