// SPDX-License-Identifier: MIT
#include "report/Axis.h"

#include <cmath>
#include <cstdio>

#include "report/HtmlText.h"

namespace sensornet::report {

// Example: 0 to 37 with most 5 gives raw 7.4 and power 1. None of 1, 2 or 5 reaches 7.4, so the
// step is 10 and the ticks are 0, 10, 20, 30, 40.
Ticks niceTicks(double low, double high, int most) {
  // Widening keeps raw above 0, where log10 would give minus infinity: 3 becomes [3, 4], and -2
  // becomes [-3, -1].
  if (low == high) {
    if (low < 0) low -= 1;
    high += 1;
  }
  const double raw = (high - low) / most;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // This is the fallback when no multiple of 1, 2 or 5 reaches raw, as 7.4 does not.
  double step = power * 10;
  for (const double m : {1.0, 2.0, 5.0}) {
    if (power * m >= raw) {
      step = power * m;
      break;
    }
  }
  Ticks t;
  t.step = step;
  // The ends snap outward to multiples of step: with step 10, 37 rounds up to 40 and -3 down to
  // -10.
  t.first = std::floor(low / step) * step;
  const double last = std::ceil(high / step) * step;
  // The count from the ends, so that no sum of steps drifts past the last tick.
  const auto n = static_cast<long>(std::llround((last - t.first) / step));
  for (long i = 0; i <= n; ++i) t.values.push_back(t.first + static_cast<double>(i) * step);
  return t;
}

std::string tickLabel(double value, double step) {
  char text[64];
  const double magnitude = std::fabs(value);
  // Suffixes apply only when the step keeps them exact: 1500000 with step 500000 gives "1.5M", and
  // 20000 with step 5000 gives "20k".
  if (magnitude >= 1e6 && std::fmod(step, 1e5) == 0) {
    std::snprintf(text, sizeof text, "%gM", value / 1e6);
  } else if (magnitude >= 1e4 && std::fmod(step, 1e3) == 0) {
    std::snprintf(text, sizeof text, "%gk", value / 1e3);
  } else {
    // The decimals of the step: 0.05 needs two, 2.5 one, 10 none.
    int decimals = 0;
    // Counts the decimals a step needs: 0.05 gives 0.5, then 5, so two decimals. The tolerance
    // scales with the step, and the cap of 9 ends the loop for steps that are never whole.
    for (double s = step; decimals < 9 && std::fabs(s - std::round(s)) > 1e-9 * std::fabs(step);
         s *= 10)
      ++decimals;
    // Since -0.0 == 0, a negative zero prints as "0" rather than "-0".
    std::snprintf(text, sizeof text, "%.*f", decimals, value == 0 ? 0.0 : value);
  }
  return text;
}

std::string coordinate(double pixels) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", pixels);
  return text;
}

double yPixel(const PlotArea& area, const Ticks& y, double value) {
  const double low = y.values.front();
  const double high = y.values.back();
  // SVG y grows downward, so the lowest tick maps to bottom(): with ticks 0 to 40 and the default
  // area, 10 lands at 270 - 0.25 * 220 = 215.
  return area.bottom() - (value - low) / (high - low) * area.height;
}

// Only attribute values are escaped; the tag name and attribute names are written as given.
void appendTag(std::string& svg, std::string_view name, std::initializer_list<Attribute> attributes,
               bool empty) {
  svg += '<';
  svg += name;
  for (const Attribute& a : attributes) {
    svg += ' ';
    svg += a.name;
    svg += "=\"";
    appendEscaped(svg, a.value);
    svg += '"';
  }
  svg += empty ? "/>" : ">";
}

void appendText(std::string& svg, std::initializer_list<Attribute> attributes,
                std::string_view text) {
  appendTag(svg, "text", attributes, false);
  appendEscaped(svg, text);
  svg += "</text>\n";
}

// Closes the <svg> that appendChartFrame opened, so it must come after that call.
void appendNoDataAndClose(std::string& svg, const PlotArea& area) {
  appendText(svg,
             {{"text-anchor", "middle"},
              {"x", coordinate(area.left + area.width / 2)},
              {"y", coordinate(area.top + area.height / 2)}},
             "no data");
  svg += "</svg>";
}

// Leaves the <svg> open after the frame, so the caller can draw its data and then close it.
void appendChartFrame(std::string& svg, const PlotArea& area, const std::string& title,
                      const std::string& xLabel, const std::string& yLabel, const Ticks& y) {
  const std::string width = coordinate(area.svgWidth);
  const std::string height = coordinate(area.svgHeight);
  appendTag(svg, "svg",
            {{"xmlns", "http://www.w3.org/2000/svg"},
             {"role", "img"},
             {"width", width},
             {"height", height},
             {"viewBox", "0 0 " + width + " " + height},
             {"aria-label", title}},
            false);
  svg += "<title>";
  appendEscaped(svg, title);
  svg += "</title>\n";
  appendText(svg, {{"class", "title"}, {"x", coordinate(area.left)}, {"y", "18"}}, title);
  // The y axis's name turned along it, left of its tick labels; the x axis's under its labels.
  const double middle = area.top + area.height / 2;
  // Moves the origin to x 14 at the plot's middle, then turns the text so it reads bottom to top.
  appendText(svg,
             {{"text-anchor", "middle"},
              {"transform", "translate(14 " + coordinate(middle) + ") rotate(-90)"}},
             yLabel);
  appendText(svg,
             {{"text-anchor", "middle"},
              {"x", coordinate(area.left + area.width / 2)},
              {"y", coordinate(area.bottom() + 40)}},
             xLabel);
  for (const double v : y.values) {
    const std::string py = coordinate(yPixel(area, y, v));
    appendTag(svg, "line",
              {{"x1", coordinate(area.left)},
               {"x2", coordinate(area.left + area.width)},
               {"y1", py},
               {"y2", py},
               {"stroke", "#e4e4e4"}},
              true);
    // Each label is right-aligned 6 px left of the plot, lowered 4 px to sit on its grid line.
    appendText(svg,
               {{"text-anchor", "end"}, {"x", coordinate(area.left - 6)}, {"y", py}, {"dy", "4"}},
               tickLabel(v, y.step));
  }
  appendTag(svg, "rect",
            {{"x", coordinate(area.left)},
             {"y", coordinate(area.top)},
             {"width", coordinate(area.width)},
             {"height", coordinate(area.height)},
             {"fill", "none"},
             {"stroke", "#888"}},
            true);
  svg += '\n';
}

}  // namespace sensornet::report
