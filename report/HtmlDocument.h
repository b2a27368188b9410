// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_HTMLDOCUMENT_H_
#define SENSORNET_REPORT_HTMLDOCUMENT_H_

#include <string>
#include <string_view>
#include <vector>

namespace sensornet::report {

// One figure of a report: shown as "label: value", kept in the page as
// <td data-figure="key">value</td>, so that a reader (or a test) finds it by its key.
struct Figure {
  std::string key;
  std::string label;
  std::string value;
};

// A self-contained HTML document built in order: a title, then headings, paragraphs, tables of
// figures and charts. It loads nothing: its Content-Security-Policy forbids every fetch (no
// script, style sheet, font, image or frame from anywhere, no form target, no base), allowing
// only its own inline <style>, and its charts are inline SVG. Every text given is escaped
// (appendEscaped); only appendSvg() takes markup.
class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view title);

  void heading(std::string_view text);  // <h2>
  void paragraph(std::string_view text);
  // The verdict at the top of a report: green for ok, red otherwise, each line its own.
  void verdict(bool ok, const std::vector<std::string>& lines);
  void figures(const std::vector<Figure>& figures);
  // A table with a header row; each row has as many cells as `header`.
  void table(const std::vector<std::string>& header,
             const std::vector<std::vector<std::string>>& rows);
  // REQUIRES: `svg` is one <svg> element made by this library's charts (their texts escaped).
  void appendSvg(std::string_view svg);

  // The whole document; the object is empty afterwards.
  std::string finish();

  // The policy of the page's <meta http-equiv="Content-Security-Policy">.
  static constexpr std::string_view kPolicy =
      "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

 private:
  std::string html_;
};

}  // namespace sensornet::report

#endif  // SENSORNET_REPORT_HTMLDOCUMENT_H_
