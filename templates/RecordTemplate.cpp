// SPDX-License-Identifier: MIT
#include "templates/RecordTemplate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "src/DateTime.h"
#include "src/Fleet.h"
#include "src/Notification.h"
#include "src/NumberText.h"
#include "src/RandomDraw.h"
#include "src/Utf8.h"
#include "templates/JsonText.h"
#include "templates/TemplateMath.h"

namespace sensornet::templates {
namespace {

// The generator of one Step; the parser picks it from the expression's name, and render switches
// on it to write the value. kLiteral has no value and only ends the record with the bytes after
// the last expression.
enum class Kind : std::uint8_t {
  kLiteral,
  kSeq,
  kNode,
  kTime,
  kEpochMs,
  kConst,
  kInt,
  kUniform,
  kNormal,
  kBool,
  kChoice,
  kWalk,
  kSine,
  kUuid
};

// One step of the compiled record: the literal bytes before a value, then the value of one
// generator (none for the last step, kLiteral, which holds the bytes after the last value).
struct Step {
  Kind kind = Kind::kLiteral;
  bool inText = false;        // inside a longer string: no quotes, string values escaped
  std::int8_t decimals = -1;  // -1: the shortest round-trip text
  bool noise = false;         // sine with a noise term
  // The literal bytes: [literal, literal + literalLength) of ProgramData::bytes.
  std::uint32_t literal = 0;
  std::uint32_t literalLength = 0;
  // kConst and kChoice: choices [offset, offset + length) of ProgramData::choices.
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t walk = 0;  // kWalk: its index in TemplateState::walks
  // Their meaning depends on kind: int and uniform keep the bounds in a and b; normal keeps mean
  // and sd; bool keeps p in a; walk keeps step, min and max; sine keeps amplitude, offset and
  // noise.
  double a = 0, b = 0, c = 0;
  std::int64_t period = 0;  // kSine: milliseconds
};

// The longest text of one value: a sign, the 309 digits of the largest double, the point and
// 17 decimals; numberBound measures the fixed texts in a buffer of kScratch bytes.
constexpr std::size_t kMaxFixedText = 1 + 309 + 1 + 17;
constexpr std::size_t kScratch = 512;
// Both the fixed text of a value and the shortest text must fit in the scratch buffer that
// numberBound writes into.
static_assert(kScratch > kMaxFixedText && kScratch > kShortestNumberCapacity);

// What a parsed template is: RecordTemplate::Program, kept here so that the parser can fill it.
struct ProgramData {
  std::string bytes;  // literal runs and the written choices, back to back
  // Rendered in order; each step copies its literal bytes and then writes its value.
  std::vector<Step> steps;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> choices;  // offset, length in bytes
  // One start value per walk step, indexed by Step::walk; start() seeds each state's walks from
  // it.
  std::vector<double> walkStarts;
  // The sum of every literal byte and every value's widest text, so render can size its buffer
  // once.
  std::size_t maxRecordBytes = 0;
  // Set by time, epoch_ms and sine, the generators that read context.epochMs.
  bool readsInstant = false;
  // The path to the first standalone seq, node, epoch_ms and time value; later ones and those
  // inside longer strings are not kept.
  std::optional<std::vector<json::PathStep>> seqPath, nodePath, epochPath, timePath;
};

// One parsed argument: when text is set only value counts, otherwise number and raw do; raw keeps
// the number's spelling, so const and choice copy it unchanged.
struct Arg {
  bool text = false;
  double number = 0;
  std::string raw;    // a number as written
  std::string value;  // a text, unescaped
};

// Appends `text` escaped for the inside of a JSON string: quote, backslash and control
// characters escaped, everything else (UTF-8 included) as it is.
void appendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kLowerHexDigits[c >> 4];
      out += kLowerHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
}

// Decodes the escapes of a JSON string's inside (as scanString accepted it) into UTF-8.
std::string decodeJson(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // scanString accepted the token, so a byte always follows a backslash.
    const char e = raw[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        std::from_chars(raw.data() + i + 1, raw.data() + i + 5, cp, 16);
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < raw.size() && raw[i + 1] == '\\' &&
            raw[i + 2] == 'u') {
          unsigned low = 0;
          std::from_chars(raw.data() + i + 3, raw.data() + i + 7, low, 16);
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
          }
        }
        // UTF-8 takes one to four bytes, depending on how large the code point is.
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xc0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xe0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
  return out;
}

// Where a byte offset of the document stands, 1-based.
void locate(std::string_view doc, std::size_t offset, TemplateError& error) {
  offset = std::min(offset, doc.size());
  error.line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (doc[i] == '\n') {
      ++error.line;
      lineStart = i + 1;
    }
  }
  error.column = offset - lineStart + 1;
}

// The longest text of a number whose magnitude is at most `bound`, with `decimals` decimals
// (-1: the shortest round-trip text): the fixed text of the bound, a sign and one carried digit.
std::size_t numberBound(double bound, int decimals) {
  // The shortest round-trip text has a fixed capacity, whatever the bound.
  if (decimals < 0) return kShortestNumberCapacity;
  std::array<char, kScratch> buf{};
  // The fixed text of |bound|, plus two bytes. uniform(-5, 12, 2), for example, measures "12.00"
  // at 5 bytes and gets 7, which is room for "-5.00".
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(bound),
                               std::chars_format::fixed, decimals);
  return static_cast<std::size_t>(r.ptr - buf.data()) + 2;
}

// Whether a JSON number token is too large for a double (as 1e999): from_chars says out of range
// for those and for the ones too small (1e-999, which read as 0 and are kept); the first are at
// least 1 in magnitude, the second below.
bool beyondDouble(std::string_view number) {
  double v = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  // A number inside the range, or one that from_chars reads without fault, is never beyond.
  if (r.ec != std::errc::result_out_of_range) return false;
  // The decimal exponent of the first nonzero digit: digits before the point less one, or minus
  // the zeros after it, plus the exponent part.
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long order = 0;
  bool seen = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') continue;
    const bool beforePoint = number.find('.') == std::string_view::npos || i < number.find('.');
    if (!seen && number[i] != '0') {
      seen = true;
      order = beforePoint ? 0 : -1;
    } else if (seen && beforePoint) {
      ++order;
    } else if (!seen && !beforePoint) {
      --order;
    }
  }
  // Tracing 1e999: the digit 1 makes the order 0, the exponent adds 999, and the result is beyond.
  // For -25e-999 the order 1 plus -999 stays below 0, so it is kept.
  if (i < number.size()) {
    long long exponent = 0;
    const std::size_t from = number[i + 1] == '+' ? i + 2 : i + 1;
    const auto e = std::from_chars(number.data() + from, number.data() + number.size(), exponent);
    // When the exponent itself overflows long long, its sign decides: a huge positive exponent is
    // beyond, a huge negative one is not.
    if (e.ec == std::errc::result_out_of_range) return number[i + 1] != '-';
    order += exponent;
  }
  return order >= 0;
}

// Recursive descent over the document, done once. Tokens go into pending_ as literal bytes, each
// expression becomes a Step that takes those bytes, bound_ sums the widest record, and path_
// follows where the parser stands. The first error goes into error_ through fail, and every caller
// returns false at once.
class Parser {
 public:
  Parser(std::string_view doc, ProgramData& program, TemplateError& error)
      : doc_(doc), p_(program), error_(error) {}

  bool run() {
    // The size is checked before the byte-by-byte UTF-8 check.
    if (doc_.size() > kMaxDocumentBytes) {
      return fail(0, "", "the document is over " + std::to_string(kMaxDocumentBytes) + " bytes");
    }
    if (!isValidUtf8(doc_)) {
      // Steps over each valid sequence by its length, to report the first byte that does not
      // decode.
      std::size_t at = 0;
      while (at < doc_.size() && decodeUtf8(doc_, at)) at += decodeUtf8(doc_, at)->length;
      return fail(at, "", "not JSON: the bytes there are not UTF-8");
    }
    std::size_t at = json::skipSpace(doc_, 0);
    // value advances at past the whole top-level value.
    if (!value(at, 0)) return false;
    at = json::skipSpace(doc_, at);
    if (at != doc_.size()) return fail(at, "", "not JSON: more after the document's value");
    // The bytes after the last expression become the closing kLiteral step before the bound is
    // stored.
    flush();
    p_.maxRecordBytes = bound_;
    return true;
  }

 private:
  bool fail(std::size_t offset, std::string_view expression, std::string reason) {
    locate(doc_, offset, error_);
    error_.expression = std::string(expression);
    error_.reason = std::move(reason);
    return false;
  }

  bool grow(std::size_t bytes, std::size_t offset, std::string_view expression) {
    // Every literal run and every value passes through here, so the bound is checked as it grows
    // and the first byte over the limit is reported.
    bound_ += bytes;
    if (bound_ > kMaxRecordBytes)
      return fail(offset, expression,
                  "the record could be over " + std::to_string(kMaxRecordBytes) + " bytes");
    return true;
  }

  bool literal(std::string_view bytes, std::size_t offset) {
    pending_.append(bytes);
    return grow(bytes.size(), offset, "");
  }

  // Gives the literal bytes gathered since the last value to `s`, the step of the next one.
  void takeLiteral(Step& s) {
    // The run is moved into the program's bytes, and pending_ starts empty for the next value.
    s.literal = static_cast<std::uint32_t>(p_.bytes.size());
    s.literalLength = static_cast<std::uint32_t>(pending_.size());
    p_.bytes.append(pending_);
    pending_.clear();
  }

  // The bytes after the last value.
  void flush() {
    // When a value ends the document, no trailing step is added, so the last step can be a value
    // step.
    if (pending_.empty()) return;
    Step s;
    takeLiteral(s);
    p_.steps.push_back(s);
  }

  bool value(std::size_t& at, std::size_t depth) {
    if (at >= doc_.size())
      return fail(at, "", "not JSON: the document ends where a value should be");
    const char c = doc_[at];
    std::size_t bad = 0;
    // Only tokens go to literal and whitespace is skipped, so the record comes out compact: { "a"
    // : 1 } renders as {"a":1}.
    if (c == '{' || c == '[') {
      // Depth counts open containers, so the 257th nested bracket is refused before the recursion
      // goes deeper.
      if (depth >= json::kMaxDepth)
        return fail(at, "", "not JSON: nested deeper than " + std::to_string(json::kMaxDepth));
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      if (!literal(std::string_view(&doc_[at], 1), at)) return false;
      at = json::skipSpace(doc_, at + 1);
      // An empty container becomes its two brackets and gets no path steps.
      if (at < doc_.size() && doc_[at] == close) {
        ++at;
        return literal(std::string_view(&close, 1), at - 1);
      }
      std::uint32_t index = 0;
      for (;;) {
        // The step for this member or element, with its ordinal index; valueAt later requires the
        // same index and key.
        json::PathStep step;
        step.member = object;
        step.index = index;
        if (object) {
          if (at >= doc_.size() || doc_[at] != '"')
            return fail(at, "", "not JSON: a field name in double quotes should stand here");
          const auto end = json::scanString(doc_, at, bad);
          if (!end) return fail(bad, "", "not JSON: a broken string");
          // The key as written, escapes included, without its quotes.
          const std::string_view key = doc_.substr(at + 1, *end - at - 2);
          if (key.find("{{") != std::string_view::npos) {
            const std::size_t open = at + 1 + key.find("{{");
            return fail(open, key.substr(key.find("{{")),
                        "an expression in a field name: expressions stand in values only");
          }
          if (key.size() > kMaxFieldNameBytes)
            return fail(at, "",
                        "a field name of " + std::to_string(key.size()) + " bytes is over the " +
                            std::to_string(kMaxFieldNameBytes) + " bytes allowed");
          // The key token, quotes and escapes included, is copied as written.
          if (!literal(doc_.substr(at, *end - at), at)) return false;
          step.key = std::string(key);
          at = json::skipSpace(doc_, *end);
          if (at >= doc_.size() || doc_[at] != ':')
            return fail(at, "", "not JSON: a ':' should follow the field name");
          if (!literal(":", at)) return false;
          at = json::skipSpace(doc_, at + 1);
        }
        // path_ holds the step only while its value is parsed, so notePath sees the full path to
        // that value.
        path_.push_back(std::move(step));
        if (!value(at, depth + 1)) return false;
        path_.pop_back();
        ++index;
        at = json::skipSpace(doc_, at);
        if (at >= doc_.size())
          return fail(at, "",
                      std::string("not JSON: the document ends before its '") + close + "'");
        if (doc_[at] == close) {
          ++at;
          return literal(std::string_view(&close, 1), at - 1);
        }
        if (doc_[at] != ',')
          return fail(at, "", std::string("not JSON: a ',' or '") + close + "' should stand here");
        if (!literal(",", at)) return false;
        at = json::skipSpace(doc_, at + 1);
      }
    }
    if (c == '"') {
      const auto end = json::scanString(doc_, at, bad);
      if (!end) return fail(bad, "", "not JSON: a broken string");
      const std::size_t start = at;
      at = *end;
      return string(start, *end);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const auto end = json::scanNumber(doc_, at, bad);
      if (!end) return fail(bad, "", "not JSON: a broken number");
      const std::size_t start = at;
      at = *end;
      const std::string_view number = doc_.substr(start, *end - start);
      // A number token is copied as written, but not one no double can hold.
      if (beyondDouble(number))
        return fail(start, "",
                    "the number " + std::string(number.substr(0, 40)) +
                        (number.size() > 40 ? "..." : "") +
                        " is beyond a double's range, which JSON readers refuse");
      return literal(number, start);
    }
    // substr clamps at the end of the document, so a short tail simply fails to match.
    for (std::string_view word : {"true", "false", "null"}) {
      if (doc_.substr(at, word.size()) == word) {
        const std::size_t start = at;
        at += word.size();
        return literal(word, start);
      }
    }
    return fail(at, "", "not JSON: no value starts here");
  }

  // The string token [start, end): copied as written unless it holds expressions.
  bool string(std::size_t start, std::size_t end) {
    const std::string_view inside = doc_.substr(start + 1, end - start - 2);
    std::size_t open = inside.find("{{");
    // A string with no "{{" is copied whole, quotes and escapes included.
    if (open == std::string_view::npos) return literal(doc_.substr(start, end - start), start);
    // Alone: the whole string is one expression, and gives a value of its own type.
    const std::size_t firstClose = inside.find("}}", open + 2);
    // "{{seq}}" is alone and renders as a bare number. "{{a}}{{b}}", or "{{seq}} " with its
    // trailing space, sits inside a longer string instead.
    if (open == 0 && firstClose != std::string_view::npos && firstClose + 2 == inside.size() &&
        inside.find("{{", 2) == std::string_view::npos) {
      // start + 1 is the offset of "{{", used for error positions.
      return expression(start + 1, inside, false);
    }
    if (!literal("\"", start)) return false;
    std::size_t from = 0;
    while (open != std::string_view::npos) {
      // Text between expressions keeps its JSON escapes as written, since it stays inside the same
      // string.
      if (!literal(inside.substr(from, open - from), start + 1 + from)) return false;
      const std::size_t close = inside.find("}}", open + 2);
      // A second "{{" before the first "}}" means nesting, which is refused.
      const std::size_t nested = inside.find("{{", open + 2);
      if (close == std::string_view::npos)
        return fail(start + 1 + open, inside.substr(open), "a '{{' without its '}}'");
      if (nested != std::string_view::npos && nested < close)
        return fail(start + 1 + open, inside.substr(open, close + 2 - open),
                    "a '{{' inside an expression: expressions do not nest");
      if (!expression(start + 1 + open, inside.substr(open, close + 2 - open), true)) return false;
      // Scanning resumes after "}}"; the text after the last expression closes the string below.
      from = close + 2;
      open = inside.find("{{", from);
    }
    if (!literal(inside.substr(from), start + 1 + from)) return false;
    return literal("\"", end - 1);
  }

  // `text` is "{{ ... }}" as written in the document at byte `offset`.
  bool expression(std::size_t offset, std::string_view text, bool inText) {
    // The expression sits inside a JSON string, so its escapes are decoded first.
    // "{{choice(\"on\", \"off\")}}" in the document reads as choice("on", "off").
    const std::string source = decodeJson(text.substr(2, text.size() - 4));
    std::size_t i = 0;
    const auto space = [&] {
      while (i < source.size() &&
             (source[i] == ' ' || source[i] == '\t' || source[i] == '\n' || source[i] == '\r'))
        ++i;
    };
    space();
    const std::size_t nameStart = i;
    // A name is lowercase letters, '_' and digits, with no digit first; an upper-case letter ends
    // the name, and the rest then fails as more after the expression.
    while (i < source.size() && ((source[i] >= 'a' && source[i] <= 'z') || source[i] == '_' ||
                                 (i > nameStart && source[i] >= '0' && source[i] <= '9')))
      ++i;
    const std::string name = source.substr(nameStart, i - nameStart);
    if (name.empty()) return fail(offset, text, "no generator named");
    space();
    std::vector<Arg> args;
    // The list is optional, so "seq" and "seq()" parse alike.
    if (i < source.size() && source[i] == '(') {
      ++i;
      space();
      if (i < source.size() && source[i] == ')') {
        ++i;
      } else {
        for (;;) {
          Arg arg;
          if (i >= source.size()) return fail(offset, text, "the argument list has no ')'");
          const char q = source[i];
          // Either quote kind opens a text argument, and the same kind closes it.
          if (q == '"' || q == '\'') {
            arg.text = true;
            ++i;
            bool closed = false;
            while (i < source.size()) {
              if (source[i] == q) {
                closed = true;
                ++i;
                break;
              }
              if (source[i] == '\\') {
                if (i + 1 >= source.size()) break;
                const char e = source[i + 1];
                if (e != '\\' && e != '"' && e != '\'')
                  return fail(offset, text,
                              R"(an unknown escape in a text argument (\\, \" and \' only))");
                arg.value += e;
                i += 2;
                continue;
              }
              arg.value += source[i++];
            }
            if (!closed) return fail(offset, text, "a text argument without its closing quote");
          } else {
            std::size_t bad = 0;
            // Numbers follow JSON's number grammar, so "+1" and ".5" are refused.
            const auto end = json::scanNumber(source, i, bad);
            if (!end)
              return fail(offset, text,
                          "an argument that is neither a number nor a text in quotes");
            arg.raw = source.substr(i, *end - i);
            const auto r =
                std::from_chars(arg.raw.data(), arg.raw.data() + arg.raw.size(), arg.number);
            // A number that reads out of range, such as 1e400, is refused here with its spelling.
            if (r.ec != std::errc() || !std::isfinite(arg.number))
              return fail(offset, text, "the number " + arg.raw + " is beyond a double's range");
            i = *end;
          }
          args.push_back(std::move(arg));
          space();
          if (i < source.size() && source[i] == ',') {
            ++i;
            space();
            continue;
          }
          if (i < source.size() && source[i] == ')') {
            ++i;
            break;
          }
          return fail(offset, text, "a ',' or ')' should follow an argument");
        }
      }
      space();
    }
    // Nothing but whitespace may follow the name and its argument list.
    if (i != source.size()) return fail(offset, text, "more after the expression");
    return generator(offset, text, name, args, inText);
  }

  // Checks the arguments for one generator, fills its Step, and measures the widest text it can
  // write; that width goes into the record bound.
  bool generator(std::size_t offset, std::string_view text, const std::string& name,
                 const std::vector<Arg>& args, bool inText) {
    Step s;
    s.inText = inText;
    const auto fault = [&](const std::string& why) { return fail(offset, text, why); };
    // int with three arguments, for example, reports "int takes 2 arguments (int(a, b)), not 3".
    const auto count = [&](std::size_t least, std::size_t most, const char* form) {
      if (args.size() >= least && args.size() <= most) return true;
      std::string why = name + " takes ";
      why += least == most ? std::to_string(least)
                           : std::to_string(least) + " to " + std::to_string(most);
      why += least == 1 && most == 1 ? " argument" : " arguments";
      why += std::string(" (") + form + "), not " + std::to_string(args.size());
      fault(why);
      return false;
    };
    // Only the first n arguments must be numbers; count has already refused lists that are too
    // short or too long.
    const auto numbers = [&](std::size_t n) {
      for (std::size_t k = 0; k < n && k < args.size(); ++k) {
        if (args[k].text) {
          fault("argument " + std::to_string(k + 1) + " of " + name + " must be a number");
          return false;
        }
      }
      return true;
    };
    // The optional decimals at argument `k`: a whole number from 0 to 17.
    const auto decimals = [&](std::size_t k) {
      // A missing decimals argument leaves -1, the shortest round-trip text.
      if (args.size() <= k) return true;
      const double d = args[k].number;
      if (args[k].text || d != std::floor(d) || d < 0 || d > 17) {
        fault("the decimals of " + name + " (argument " + std::to_string(k + 1) +
              ") must be a whole number from 0 to 17");
        return false;
      }
      s.decimals = static_cast<std::int8_t>(d);
      return true;
    };
    constexpr double kMax = std::numeric_limits<double>::max();
    std::size_t width = 0;  // the most bytes the value takes
    // The context generators read the record's context and take no arguments.
    if (name == "seq" || name == "node" || name == "time" || name == "epoch_ms" || name == "uuid") {
      if (!args.empty())
        return fault(name + " takes no arguments, not " + std::to_string(args.size()));
      if (name == "seq") {
        s.kind = Kind::kSeq;
        width = 20;
      } else if (name == "node") {
        s.kind = Kind::kNode;
        width = 13;
      } else if (name == "time") {
        s.kind = Kind::kTime;
        width = DateTime::kIso8601Capacity + 2;
        // Like epoch_ms and sine, this value depends on context.epochMs.
        p_.readsInstant = true;
      } else if (name == "epoch_ms") {
        s.kind = Kind::kEpochMs;
        width = 20;
        p_.readsInstant = true;
      } else {
        s.kind = Kind::kUuid;
        width = 38;
      }
    } else if (name == "const") {
      if (!count(1, 1, "const(x)")) return false;
      s.kind = Kind::kConst;
      // const is a choice of one: it takes the next slot in choices, and its width is its exact
      // length.
      s.offset = static_cast<std::uint32_t>(p_.choices.size());
      s.length = 1;
      width = addChoice(args[0], inText);
    } else if (name == "choice") {
      // Any count of one or more; the upper bound only keeps the count within Step::length.
      if (!count(1, std::numeric_limits<std::uint32_t>::max(), "choice(x, y, ...)")) return false;
      s.kind = Kind::kChoice;
      s.offset = static_cast<std::uint32_t>(p_.choices.size());
      s.length = static_cast<std::uint32_t>(args.size());
      // The widest choice bounds the value.
      for (const Arg& arg : args) width = std::max(width, addChoice(arg, inText));
    } else if (name == "int") {
      if (!count(2, 2, "int(a, b)") || !numbers(2)) return false;
      // Both bounds must be whole numbers inside the int32 range, so render's cast to int32 is
      // exact.
      for (std::size_t k = 0; k < 2; ++k) {
        const double v = args[k].number;
        if (v != std::floor(v) || v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
          return fault("argument " + std::to_string(k + 1) +
                       " of int must be a whole number from -2147483648 to 2147483647");
      }
      if (args[0].number > args[1].number) return fault("int(a, b) needs a <= b");
      s.kind = Kind::kInt;
      s.a = args[0].number;
      s.b = args[1].number;
      // "-2147483648", the longest int32 text, is 11 bytes.
      width = 11;
    } else if (name == "uniform") {
      if (!count(2, 3, "uniform(a, b[, decimals])") || !numbers(2) || !decimals(2)) return false;
      if (args[0].number > args[1].number) return fault("uniform(a, b) needs a <= b");
      // uniform(-1e308, 1e308) is refused, because b - a would be 2e308, which is infinite.
      if (!std::isfinite(args[1].number - args[0].number))
        return fault("uniform(a, b): b - a is beyond a double's range");
      s.kind = Kind::kUniform;
      s.a = args[0].number;
      s.b = args[1].number;
      // The value stays between a and b, so the larger magnitude bounds its text.
      width = numberBound(std::max(std::fabs(s.a), std::fabs(s.b)), s.decimals);
    } else if (name == "normal") {
      if (!count(2, 3, "normal(mean, sd[, decimals])") || !numbers(2) || !decimals(2)) return false;
      s.a = args[0].number;
      s.b = args[1].number;
      // |z| <= sqrt(-2 ln 2^-53) < 8.6, so |value| <= |mean| + 9 sd.
      if (s.b < 0) return fault("normal(mean, sd) needs sd >= 0");
      // sd at most (max - |mean|) / 9 keeps |mean| + 9 sd finite.
      if (s.b > (kMax - std::fabs(s.a)) / 9.0)
        return fault("normal(mean, sd): mean + 9 sd is beyond a double's range");
      s.kind = Kind::kNormal;
      width = numberBound(std::fabs(s.a) + 9.0 * s.b, s.decimals);
    } else if (name == "bool") {
      if (!count(1, 1, "bool(p)") || !numbers(1)) return false;
      if (args[0].number < 0 || args[0].number > 1) return fault("bool(p) needs 0 <= p <= 1");
      s.kind = Kind::kBool;
      s.a = args[0].number;
      // "false" is the longer of the two words.
      width = 5;
    } else if (name == "walk") {
      if (!count(4, 5, "walk(start, step, min, max[, decimals])") || !numbers(4) || !decimals(4))
        return false;
      const double start = args[0].number, step = args[1].number;
      const double lo = args[2].number, hi = args[3].number;
      if (lo > hi) return fault("walk(start, step, min, max) needs min <= max");
      if (start < lo || start > hi)
        return fault("walk(start, step, min, max) needs min <= start <= max");
      if (step < 0) return fault("walk(start, step, min, max) needs step >= 0");
      // A draw spans from -step to step, so 2 step must be finite.
      if (step > kMax / 2)
        return fault("walk(start, step, min, max): 2 step is beyond a double's range");
      s.kind = Kind::kWalk;
      s.a = step;
      s.b = lo;
      s.c = hi;
      // The walk's running value lives in TemplateState::walks at this index, not in the Step, so
      // each state walks on its own.
      s.walk = static_cast<std::uint32_t>(p_.walkStarts.size());
      p_.walkStarts.push_back(start);
      // render clamps the walk to [min, max], so those bounds measure its text.
      width = numberBound(std::max(std::fabs(lo), std::fabs(hi)), s.decimals);
    } else if (name == "sine") {
      // numbers(4) checks the noise too when it is given; decimals, the fifth argument, is
      // argument index 4.
      if (!count(3, 5, "sine(period_s, amplitude, offset[, noise[, decimals]])") || !numbers(4) ||
          !decimals(4))
        return false;
      const double period = args[0].number;
      // The period is rounded to whole milliseconds: 1.5 s gives 1500, and 0.0004 s gives 0, which
      // is refused. The negated test also refuses NaN. The upper limit is 2^53, so the period
      // stays exact as a double.
      const double periodMs = std::nearbyint(period * 1000.0);
      if (!(periodMs >= 1.0) || periodMs > 9007199254740992.0)
        return fault("sine: the period must be from 0.001 to 9007199254740.992 seconds");
      s.kind = Kind::kSine;
      s.period = static_cast<std::int64_t>(periodMs);
      s.a = args[1].number;
      s.b = args[2].number;
      if (args.size() > 3) {
        s.c = args[3].number;
        if (s.c < 0) return fault("sine: the noise must be >= 0");
        // Zero noise skips the draw, so a noiseless sine uses no random numbers.
        s.noise = s.c > 0;
      }
      // |offset| + |amplitude| + noise bounds every value the sine can take.
      const double reach = std::fabs(s.b) + std::fabs(s.a) + s.c;
      if (!std::isfinite(reach) || s.c > kMax / 2)
        return fault("sine: |offset| + |amplitude| + noise is beyond a double's range");
      p_.readsInstant = true;
      width = numberBound(reach, s.decimals);
    } else {
      return fault("unknown generator '" + name + "'");
    }
    // Only standalone values get a path: seqOf and its kin read them back as whole tokens.
    if (!inText) notePath(s.kind);
    // Adds two bytes for the quotes render writes around node, time and uuid values when they
    // stand alone.
    if (s.kind == Kind::kNode || s.kind == Kind::kTime || s.kind == Kind::kUuid) width += 2;
    // The literal bytes gathered since the last value go before this one.
    takeLiteral(s);
    p_.steps.push_back(s);
    return grow(width, offset, text);
  }

  // Writes a const or choice value as the record shows it; returns its length.
  std::size_t addChoice(const Arg& arg, bool inText) {
    const auto offset = static_cast<std::uint32_t>(p_.bytes.size());
    if (arg.text) {
      if (!inText) p_.bytes += '"';
      appendEscaped(p_.bytes, arg.value);
      if (!inText) p_.bytes += '"';
    } else {
      p_.bytes += arg.raw;
    }
    const auto length = static_cast<std::uint32_t>(p_.bytes.size() - offset);
    p_.choices.emplace_back(offset, length);
    return length;
  }

  void notePath(Kind kind) {
    std::optional<std::vector<json::PathStep>>* slot = nullptr;
    if (kind == Kind::kSeq) slot = &p_.seqPath;
    if (kind == Kind::kNode) slot = &p_.nodePath;
    if (kind == Kind::kEpochMs) slot = &p_.epochPath;
    if (kind == Kind::kTime) slot = &p_.timePath;
    // Only the first standalone value of each kind sets its path.
    if (slot != nullptr && !*slot) *slot = path_;
  }

  std::string_view doc_;
  ProgramData& p_;
  TemplateError& error_;
  // Literal bytes not yet given to a step.
  std::string pending_;
  // The running sum of literal bytes and value widths.
  std::size_t bound_ = 0;
  // The steps from the document's root to the value being parsed.
  std::vector<json::PathStep> path_;
};

// A decimal whole number as render writes it: digits, no sign, no leading zero.
std::optional<std::uint64_t> plainWhole(std::string_view text) {
  // "0" is accepted, but "007", "-1" and an empty text are not; a value past 64 bits fails in
  // from_chars.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

DateTime stampOf(std::int64_t epochMs) {
  // DateTime names 1970 to 2106 local and clamps beyond; clamping here first keeps the
  // nanoseconds of the clock reading inside 64 bits.
  constexpr std::int64_t kReach = 5000000000000;
  // Clamps to the range given in the comment above before constructing the DateTime.
  epochMs = std::clamp(epochMs, -kReach, kReach);
  return {std::chrono::milliseconds(epochMs), Notification::kTimeZoneHours};
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the year before, so the leap day falls at
  // the end of a year. 2000-03-01 gives era 5, yoe 0, doy 0, and so 11017.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year, counted from March 1.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Walks a rendered record down to the innermost value that holds byte `offset`. It reads any
// bytes without fault (a fuzzer gives it garbage), naming the value it reached when the syntax
// breaks, and it advances at least one byte a step, so it always ends.
struct PathFinder {
  // The rendered record, and the byte whose value is sought.
  std::string_view text;
  std::size_t offset;
  // Grows as the walk descends; the caller's vector receives the result.
  std::vector<json::PathStep>& path;

  // One token: a string with its escapes, or the bytes up to the next delimiter.
  std::size_t skipScalar(std::size_t i) const {
    // Inside a string a backslash skips two bytes; an unclosed string ends at the end of the text.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      return std::min(i + 1, text.size());
    }
    // On a delimiter this returns i unchanged; value then moves one byte, so the walk always
    // advances.
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != ':' && !json::isSpace(text[i]))
      ++i;
    return i;
  }

  // Whether the value at `at` (at <= offset) holds `offset`; `path` then leads to it. Otherwise
  // `at` is past the value and `path` as it was.
  bool value(std::size_t& at, std::size_t depth) {
    const char c = text[at];
    // A container nested past kMaxDepth is read as a scalar, which keeps the recursion bounded.
    if ((c == '{' || c == '[') && depth < json::kMaxDepth) {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++at;
      for (std::uint32_t index = 0;; ++index) {
        at = json::skipSpace(text, at);
        // When the offset falls in whitespace or past the text, the path names the current
        // container.
        if (at >= text.size() || at > offset) return true;
        if (text[at] == close) {
          // An offset on the closing bracket names the container itself.
          if (at == offset) return true;
          ++at;
          return false;
        }
        if (object) {
          const std::size_t keyStart = at;
          at = skipScalar(at);
          std::string key;
          // An unquoted or broken key gives an empty key.
          if (text[keyStart] == '"' && at >= keyStart + 2)
            key = std::string(text.substr(keyStart + 1, at - keyStart - 2));
          // The member is pushed before the offset is tested, so an offset inside the key names
          // the member.
          path.push_back({true, index, std::move(key)});
          if (offset < at) return true;
          at = json::skipSpace(text, at);
          if (at < text.size() && text[at] == ':') {
            // The colon belongs to its member.
            if (at == offset) return true;
            ++at;
          }
          at = json::skipSpace(text, at);
        } else {
          path.push_back({false, index, std::string()});
        }
        if (at >= text.size() || at > offset) return true;
        if (value(at, depth + 1)) return true;
        // The offset lies beyond this value, so its step comes off and the walk moves on.
        path.pop_back();
        at = json::skipSpace(text, at);
        if (at >= text.size() || at > offset) return true;
        if (text[at] == ',') {
          if (at == offset) return true;
          ++at;
          continue;
        }
        if (text[at] == close) {
          if (at == offset) return true;
          ++at;
          return false;
        }
        // Any other byte means the syntax is broken, so the walk stops at the value it reached.
        return true;
      }
    }
    std::size_t end = skipScalar(at);
    // A delimiter in place of a value is taken as one byte, so at always advances.
    if (end == at) end = at + 1;
    at = end;
    return offset < end;
  }
};

}  // namespace

struct RecordTemplate::Program : ProgramData {
  // Kept only after a successful parse, so document() returns the accepted text.
  std::string document;  // as parsed, byte for byte
};

// The clock reading is read in the notification time zone and given as milliseconds since the
// epoch.
std::int64_t instantMs(DateTime::ClockReading reading) {
  return DateTime(reading, Notification::kTimeZoneHours)
      .epochMilliseconds(Notification::kTimeZoneHours);
}

std::string TemplateError::message() const {
  std::string text;
  if (line != 0)
    text = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  if (!expression.empty()) text += "`" + expression + "`: ";
  return text + reason;
}

RecordTemplate::RecordTemplate(std::unique_ptr<Program> program) : program_(std::move(program)) {}
RecordTemplate::RecordTemplate(RecordTemplate&&) noexcept = default;
RecordTemplate& RecordTemplate::operator=(RecordTemplate&&) noexcept = default;
// A moved-from template has no program; its copy has none either.
RecordTemplate::RecordTemplate(const RecordTemplate& other)
    : program_(other.program_ ? std::make_unique<Program>(*other.program_) : nullptr) {}
RecordTemplate& RecordTemplate::operator=(const RecordTemplate& other) {
  if (this != &other)
    program_ = other.program_ ? std::make_unique<Program>(*other.program_) : nullptr;
  return *this;
}
RecordTemplate::~RecordTemplate() = default;

std::optional<RecordTemplate> RecordTemplate::parse(std::string_view document,
                                                    TemplateError& error) {
  auto program = std::make_unique<Program>();
  // error is reset first, so after a success it holds no stale reason.
  error = TemplateError{};
  if (!Parser(document, *program, error).run()) return std::nullopt;
  program->document = std::string(document);
  return RecordTemplate(std::move(program));
}

// Reads program_ without a check, so it needs a template that holds a program.
std::string_view RecordTemplate::document() const { return program_->document; }

TemplateState RecordTemplate::start(std::uint32_t ownSeed) const {
  // The engine is seeded with ownSeed, and the walks begin at the parsed start values, so equal
  // seeds give equal record sequences.
  TemplateState state{Mt19937(ownSeed), program_->walkStarts};
  return state;
}

void RecordTemplate::render(std::string& out, TemplateState& state,
                            const RecordContext& context) const {
  const ProgramData& p = *program_;
  // Every value is written in place: maxRecordBytes bounds the record (the parser's sum of the
  // literal bytes and each value's longest text), so the buffer is sized to it once and cut to
  // the record at the end; a later render only fills what the last one cut.
  if (out.capacity() < p.maxRecordBytes) out.reserve(p.maxRecordBytes);
  if (out.size() < p.maxRecordBytes) out.resize(p.maxRecordBytes);
  char* const begin = out.data();
  char* const end = begin + out.size();
  char* at = begin;
  Mt19937& rng = state.engine;
  const char* const bytes = p.bytes.data();
  // Decimals below zero choose the shortest round-trip text; otherwise the fixed text with that
  // many decimals.
  const auto number = [&](double v, std::int8_t decimals) {
    at = decimals < 0 ? writeShortest(at, v)
                      : std::to_chars(at, end, v, std::chars_format::fixed, decimals).ptr;
  };
  const auto copy = [&](std::uint32_t offset, std::uint32_t length) {
    std::memcpy(at, bytes + offset, length);
    at += length;
  };
  for (const Step& s : p.steps) {
    copy(s.literal, s.literalLength);
    // A value inside a longer string is written without its own quotes.
    const bool quoted = !s.inText;
    switch (s.kind) {
      case Kind::kLiteral:
        break;
      case Kind::kSeq:
        at = std::to_chars(at, end, context.seq).ptr;
        break;
      case Kind::kNode:
        if (quoted) *at++ = '"';
        at = fleet::writeNodeName(at, context.node);
        if (quoted) *at++ = '"';
        break;
      case Kind::kTime:
        if (quoted) *at++ = '"';
        at = stampOf(context.epochMs).writeIso8601(at, Notification::kTimeZoneHours);
        if (quoted) *at++ = '"';
        break;
      case Kind::kEpochMs:
        at = std::to_chars(at, end, context.epochMs).ptr;
        break;
      case Kind::kConst: {
        const auto& [offset, length] = p.choices[s.offset];
        copy(offset, length);
        break;
      }
      case Kind::kChoice: {
        // An index from 0 to length - 1; parsing requires at least one choice.
        const auto k = drawInteger<std::uint32_t>(rng, 0, s.length - 1);
        const auto& [offset, length] = p.choices[s.offset + k];
        copy(offset, length);
        break;
      }
      case Kind::kInt: {
        // a and b hold whole int32 values, so the casts are exact.
        const auto v = drawInteger<std::int32_t>(rng, static_cast<std::int32_t>(s.a),
                                                 static_cast<std::int32_t>(s.b));
        at = std::to_chars(at, end, v).ptr;
        break;
      }
      case Kind::kUniform:
        number(drawReal(rng, s.a, s.b), s.decimals);
        break;
      case Kind::kNormal: {
        // Box-Muller, one value per pair: u1, u2 uniform in [0, 1); 1 - u1 is in (0, 1].
        const double u1 = drawReal(rng, 0.0, 1.0);
        const double u2 = drawReal(rng, 0.0, 1.0);
        const double r = std::sqrt(-2.0 * naturalLog(1.0 - u1));
        // The angle is given as a fraction of a full turn.
        const double z = r * cosineOfTurns(u2);
        number(s.a + s.b * z, s.decimals);
        break;
      }
      case Kind::kBool: {
        // true with probability p: p = 0 never gives true, and p = 1 always does.
        const bool v = drawReal(rng, 0.0, 1.0) < s.a;
        const std::string_view text = v ? "true" : "false";
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        break;
      }
      case Kind::kWalk: {
        // The value carries over from render to render in the state. From 20.8 with max 21, a draw
        // of 0.4 reaches 21.2 and is clamped to 21.
        double& v = state.walks[s.walk];
        v = std::clamp(v + drawReal(rng, -s.a, s.a), s.b, s.c);
        number(v, s.decimals);
        break;
      }
      case Kind::kSine: {
        // % keeps the dividend's sign, so a negative phase is moved up: with epochMs -250 and a
        // period of 1000, the phase is 750 and the value is taken at 0.75 turns.
        std::int64_t phase = context.epochMs % s.period;
        if (phase < 0) phase += s.period;
        const double turns = static_cast<double>(phase) / static_cast<double>(s.period);
        double v = s.b + s.a * sineOfTurns(turns);
        if (s.noise) v = v + drawReal(rng, -s.c, s.c);
        number(v, s.decimals);
        break;
      }
      case Kind::kUuid: {
        std::array<unsigned char, 16> id{};
        for (std::size_t w = 0; w < 4; ++w) {
          // Four 32-bit draws fill the 16 bytes, most significant byte first.
          const auto x = static_cast<std::uint32_t>(rng());
          for (std::size_t k = 0; k < 4; ++k)
            id[w * 4 + k] = static_cast<unsigned char>(x >> (24 - 8 * k));
        }
        // Sets the version nibble to 4 and the two variant bits to 10, as the RFC 4122 random form
        // has them.
        id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);
        id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
        if (quoted) *at++ = '"';
        for (std::size_t k = 0; k < 16; ++k) {
          // Dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12.
          if (k == 4 || k == 6 || k == 8 || k == 10) *at++ = '-';
          *at++ = kLowerHexDigits[id[k] >> 4];
          *at++ = kLowerHexDigits[id[k] & 15];
        }
        if (quoted) *at++ = '"';
        break;
      }
    }
  }
  // The buffer is cut back to the bytes written.
  out.resize(static_cast<std::size_t>(at - begin));
}

// Whether the template has a standalone value of the kind, which the matching reader can find.
bool RecordTemplate::carriesSeq() const { return program_->seqPath.has_value(); }
bool RecordTemplate::carriesNode() const { return program_->nodePath.has_value(); }
bool RecordTemplate::carriesInstant() const {
  return program_->epochPath.has_value() || program_->timePath.has_value();
}
// Whether render reads context.epochMs.
bool RecordTemplate::readsInstant() const { return program_->readsInstant; }

std::optional<std::uint64_t> RecordTemplate::seqOf(std::string_view record) const {
  if (!program_->seqPath) return std::nullopt;
  // Only a value at the exact recorded path counts: same indices and same keys.
  const auto raw = json::valueAt(record, *program_->seqPath);
  if (!raw) return std::nullopt;
  return plainWhole(*raw);
}

std::optional<std::uint32_t> RecordTemplate::nodeOf(std::string_view record) const {
  if (!program_->nodePath) return std::nullopt;
  const auto raw = json::valueAt(record, *program_->nodePath);
  // Accepts only a quoted "N" followed by plain digits: "N12" in quotes gives 12. At least 4 bytes
  // means at least one digit, and the node must run from 1 to fleet::kMaxNode.
  if (!raw || raw->size() < 4 || !raw->starts_with("\"N")) return std::nullopt;
  const auto j = plainWhole(raw->substr(2, raw->size() - 3));
  if (!j || *j == 0 || *j > fleet::kMaxNode) return std::nullopt;
  return static_cast<std::uint32_t>(*j);
}

std::optional<std::int64_t> RecordTemplate::epochMsOf(std::string_view record) const {
  const Program& p = *program_;
  // When the template has both, epoch_ms is read in preference to time.
  if (p.epochPath) {
    const auto raw = json::valueAt(record, *p.epochPath);
    if (!raw) return std::nullopt;
    const bool negative = raw->starts_with('-');
    const auto v = plainWhole(raw->substr(negative ? 1 : 0));
    if (!v) return std::nullopt;
    if (!negative && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*v);
    // The magnitude may reach 2^63, so the lowest int64 value reads back. "-0" is refused, since
    // render never writes it.
    if (negative && *v != 0 &&
        *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return static_cast<std::int64_t>(0 - *v);
    return std::nullopt;
  }
  if (!p.timePath) return std::nullopt;
  const auto raw = json::valueAt(record, *p.timePath);
  // "YYYY-MM-DDTHH:MM:SS.mmm+03:00" in quotes: 31 bytes.
  if (!raw || raw->size() != 31 || raw->front() != '"') return std::nullopt;
  // The stamp without its quotes.
  const std::string_view t = raw->substr(1, 29);
  // A non-digit gives -1, which the range checks below refuse. The separators are not checked
  // here, but the comparison with the rewritten stamp covers them.
  const auto field = [&](std::size_t at, std::size_t n) -> std::int64_t {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const std::int64_t year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const std::int64_t hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  const std::int64_t milli = field(20, 3);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || milli < 0)
    return std::nullopt;
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Milliseconds as read on the local clock; the zone offset is taken off below to get epoch time.
  const std::int64_t local = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
  const std::int64_t offsetMs =
      std::int64_t{3600000} * static_cast<std::int64_t>(Notification::kTimeZoneHours);
  const std::int64_t epochMs = local - offsetMs;
  // Only a text that render writes for that instant is one: anything else (another offset, a
  // day 31 of a shorter month, an instant the stamp clamps) gives none.
  std::array<char, DateTime::kIso8601Capacity> buf{};
  const char* end = stampOf(epochMs).writeIso8601(buf.data(), Notification::kTimeZoneHours);
  if (std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())) != t)
    return std::nullopt;
  return epochMs;
}

std::string RecordTemplate::pathAt(std::string_view rendered, std::size_t offset) {
  // An offset past the record names the root.
  if (offset >= rendered.size()) return "$";
  std::vector<json::PathStep> path;
  std::size_t at = json::skipSpace(rendered, 0);
  // An offset in the leading whitespace leaves the path empty, which also gives "$".
  if (at <= offset) PathFinder{rendered, offset, path}.value(at, 0);
  return json::pathText(path);
}

std::optional<RecordTemplate> readTemplateFile(const std::string& path, TemplateError& error) {
  error = TemplateError{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error.reason = std::string("cannot read it: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string document;
  // The file is read in 64 KiB chunks and abandoned once it passes kMaxDocumentBytes, so a huge
  // file is never read whole.
  std::array<char, 65536> chunk{};
  while (in) {
    in.read(chunk.data(), chunk.size());
    document.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (document.size() > kMaxDocumentBytes) {
      error.reason = "the document is over " + std::to_string(kMaxDocumentBytes) + " bytes";
      return std::nullopt;
    }
  }
  // The loop ends on end of file or failure; only bad() marks a read error, and a short last chunk
  // is normal.
  if (in.bad()) {
    error.reason = std::string("cannot read it: ") + std::strerror(errno);
    return std::nullopt;
  }
  // parse checks the size again and, on failure, fills in the error's line and column.
  return RecordTemplate::parse(document, error);
}

}  // namespace sensornet::templates
