/*
 * Parses HTML as a body fragment with gumbo and walks the tree depth-first on an explicit stack
 * until the first finding. It reports comments, template nodes, elements outside the HTML
 * namespace, listed or unknown elements, attributes outside an allow-list, and link or source
 * values with schemes not allowed. The gumbo output is freed before returning.
 */
#pragma once
// An independent check of sanitised HTML: parse it the way a page would (an HTML5 fragment
// in a body) and look for anything live. Shared by the sanitiser's tests and its fuzzer.
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace html_check {

// Empty when nothing forbidden is found, else a description of the first finding.
inline std::string forbidden_in(std::string_view html) {
  // An allow-list: any attribute not named here is a finding.
  static constexpr std::array<std::string_view, 15> kAttributes{
      "href", "src", "alt", "title", "width", "height", "colspan", "rowspan",
      "span", "start", "cite", "datetime", "value", "lang", "dir"};
  // A deny-list: elements named here are findings wherever they appear.
  static constexpr std::array<std::string_view, 33> kElements{
      "script", "style", "template", "iframe", "frame", "frameset", "object", "embed",
      "applet", "param", "form", "input", "button", "select", "textarea", "option",
      "svg", "math", "noscript", "base", "meta", "link", "head", "title", "video",
      "audio", "source", "track", "noembed", "noframes", "keygen", "isindex", "area"};
  auto starts = [](std::string_view v, std::string_view p) { return v.substr(0, p.size()) == p; };

  GumboOptions options = kGumboDefaultOptions;
  // A body context makes gumbo apply the body's insertion rules, as a page would to inserted
  // content.
  options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string problem;
  std::vector<const GumboNode*> todo{out->root};
  // Within one node later checks overwrite earlier ones, so the last matching check names the
  // finding.
  while (!todo.empty() && problem.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type == GUMBO_NODE_COMMENT) problem = "comment";
    if (n->type == GUMBO_NODE_TEMPLATE) problem = "template";
    // Text and whitespace nodes are fine, and only elements have their children walked.
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    // Unknown tags have no normalised name, so their spelling from the source is used.
    std::string name = e.tag == GUMBO_TAG_UNKNOWN
                           ? std::string(e.original_tag.data, e.original_tag.length)
                           : gumbo_normalized_tagname(e.tag);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) problem = "foreign element " + name;
    if (std::find(kElements.begin(), kElements.end(), name) != kElements.end())
      problem = "element " + name;
    // The root is exempt from the unknown-element check.
    if (e.tag == GUMBO_TAG_UNKNOWN && n != out->root) problem = "unknown element " + name;
    for (unsigned i = 0; i < e.attributes.length && problem.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string_view an = a->name, v = a->value;
      if (std::find(kAttributes.begin(), kAttributes.end(), an) == kAttributes.end())
        problem = "attribute " + std::string(an);
      else if (an == "href" && !starts(v, "http://") && !starts(v, "https://") &&
               !starts(v, "mailto:"))
        problem = "link " + std::string(v);
      else if ((an == "src" || an == "cite") && !starts(v, "http://") && !starts(v, "https://"))
        problem = "source " + std::string(v);
    }
    // Children are pushed in order and popped last first, so siblings are checked right to left;
    // this only decides which finding is reported.
    for (unsigned i = 0; i < e.children.length; ++i)
      todo.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  // The output is freed on every path, including after a finding.
  gumbo_destroy_output(&options, out);
  return problem;
}

}  // namespace html_check
