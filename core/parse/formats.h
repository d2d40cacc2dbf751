#pragma once
// The format readers. Each turns one kind of document into a `Document` whose links are
// resolved against `base`; ids that the document lacks are filled in by `read`.
#include <string_view>

#include "core/parse.h"
#include "core/parse/xml.h"
#include "core/result.h"
#include "core/url.h"

namespace core::parse {

// Any supported document: JSON Feed when it is a JSON object, else one of the XML formats
// by its root element.
Result<Document, ParseError> read(std::string_view bytes, const url::Url& base);

Document read_rss(xml::Tree& tree, const url::Url& base);   // <rss>, RSS 0.9x and 2.0
Document read_rdf(xml::Tree& tree, const url::Url& base);   // <rdf:RDF>, RSS 0.90 and 1.0
Document read_atom(xml::Tree& tree, const url::Url& base);  // <feed>, Atom 1.0
Result<Document, ParseError> read_json(std::string_view bytes, const url::Url& base);

}  // namespace core::parse
