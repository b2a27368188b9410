// SPDX-License-Identifier: MIT
#include "report/HtmlDocument.h"

#include <utility>

#include "report/HtmlText.h"

namespace sensornet::report {

namespace {

// System fonts only: a web font would be a fetch.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:24px;max-width:1140px;color:#222}"
    "h1{font-size:22px;margin:0 0 12px}h2{font-size:18px;margin:28px 0 8px}"
    ".verdict{padding:10px 14px;border-radius:4px;font-weight:bold;margin:0 0 16px}"
    ".verdict p{margin:2px 0}.verdict p+p{font-weight:normal}"
    ".ok{background:#dff3df;border:1px solid #2e7d32}"
    ".failed{background:#fbe3e3;border:1px solid #c62828}"
    "table{border-collapse:collapse;margin:4px 0 8px}"
    "th,td{border:1px solid #ccc;padding:3px 8px;text-align:left;font-size:14px}"
    "td{font-variant-numeric:tabular-nums}th{background:#f3f3f3}"
    "svg{display:block;margin:4px 0 12px}"
    "svg text{font-family:sans-serif;font-size:12px;fill:#222}"
    "svg .title{font-size:14px;font-weight:bold}";

}  // namespace

// Writes the head (charset, the kPolicy Content-Security-Policy, the inline style) and opens the
// body with the escaped title as h1. Each later method appends to html_ in call order until
// finish.
HtmlDocument::HtmlDocument(std::string_view title) {
  html_ = "<!DOCTYPE html>\n";
  html_ += R"(<html lang="en"><head><meta charset="utf-8">)";
  html_ += R"(<meta http-equiv="Content-Security-Policy" content=")";
  html_ += kPolicy;
  html_ += R"("><meta name="viewport" content="width=device-width">)";
  html_ += "\n<title>";
  appendEscaped(html_, title);
  html_ += "</title>\n<style>";
  html_ += kStyle;
  html_ += "</style></head>\n<body>\n<h1>";
  appendEscaped(html_, title);
  html_ += "</h1>\n";
}

void HtmlDocument::heading(std::string_view text) {
  html_ += "<h2>";
  appendEscaped(html_, text);
  html_ += "</h2>\n";
}

void HtmlDocument::paragraph(std::string_view text) {
  html_ += "<p>";
  appendEscaped(html_, text);
  html_ += "</p>\n";
}

void HtmlDocument::verdict(bool ok, const std::vector<std::string>& lines) {
  // The class picks the green or red styles in kStyle. There, the first line is bold and the
  // following lines are normal weight.
  html_ += ok ? R"(<div class="verdict ok" id="verdict">)"
              : R"(<div class="verdict failed" id="verdict">)";
  for (const std::string& line : lines) {
    html_ += "<p>";
    appendEscaped(html_, line);
    html_ += "</p>";
  }
  html_ += "</div>\n";
}

void HtmlDocument::figures(const std::vector<Figure>& figures) {
  html_ += "<table>\n";
  for (const Figure& f : figures) {
    html_ += "<tr><th>";
    appendEscaped(html_, f.label);
    // The key is escaped like every other text, since it sits inside a quoted attribute.
    html_ += R"(</th><td data-figure=")";
    appendEscaped(html_, f.key);
    html_ += R"(">)";
    appendEscaped(html_, f.value);
    html_ += "</td></tr>\n";
  }
  html_ += "</table>\n";
}

void HtmlDocument::table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  html_ += "<table>\n<tr>";
  for (const std::string& h : header) {
    html_ += "<th>";
    appendEscaped(html_, h);
    html_ += "</th>";
  }
  html_ += "</tr>\n";
  for (const auto& row : rows) {
    html_ += "<tr>";
    // Rows may hold any number of cells; nothing compares them with the header.
    for (const std::string& cell : row) {
      html_ += "<td>";
      appendEscaped(html_, cell);
      html_ += "</td>";
    }
    html_ += "</tr>\n";
  }
  html_ += "</table>\n";
}

void HtmlDocument::appendSvg(std::string_view svg) {
  // Appended unescaped, so the text must already be escaped markup, such as barChartSvg's output.
  html_ += svg;
  html_ += '\n';
}

std::string HtmlDocument::finish() {
  html_ += "</body></html>\n";
  // Moves html_ out, so finish belongs last and once: later appends would go to a moved-from
  // string.
  return std::move(html_);
}

}  // namespace sensornet::report
