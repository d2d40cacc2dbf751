#pragma once
// The Dublin Core dates of an RSS 2.0 or RSS 1.0 item, read where the format's own date is
// missing: dc:date, and dcterms:issued, created and modified.
#include <optional>

#include "core/parse.h"
#include "core/parse/xml.h"
#include "core/time.h"

namespace core::parse {

class DcDates {
 public:
  // Reads `n` when it is one of these dates (the first of each kind that parses counts);
  // whether it was one.
  bool read(xml::Tree& tree, const xml::Node* n);
  // What the entry's own dates leave open: published from dc:date, else issued, else
  // created; updated from modified.
  void fill(Entry& e) const;

 private:
  std::optional<Instant> date_, issued_, created_, modified_;
};

}  // namespace core::parse
