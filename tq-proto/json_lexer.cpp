// The lexing stage of the strict reader: Boost.JSON's basic_parser with a handler of our own
// that appends tokens to the Document. The parser keeps its nesting on an explicit stack and
// refuses depth beyond kMaxDepth, invalid UTF-8, lone surrogate escapes, comments and trailing
// commas itself.

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>

#include "tq-proto/json.hpp"

namespace tq::proto::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// The exact value of a decimal literal whose significand is at most 2^53 and whose power of
// ten is at most 22: both are exact doubles, so one multiplication or division rounds
// correctly. Other literals return false and take the slower full conversion.
bool fast_decimal(std::string_view lit, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool negative = !lit.empty() && lit[0] == '-';
  if (negative) ++i;
  uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  bool fraction = false;
  for (; i < lit.size(); ++i) {
    const char c = lit[i];
    if (c >= '0' && c <= '9') {
      if (mantissa != 0 || c != '0') ++digits;
      if (digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      if (fraction) --exponent;
    } else if (c == '.') {
      fraction = true;
    } else {
      break;
    }
  }
  if (i < lit.size()) {  // an exponent: e or E, an optional sign, digits
    ++i;
    bool exp_negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) exp_negative = lit[i++] == '-';
    int e = 0;
    for (; i < lit.size(); ++i) {
      e = e * 10 + (lit[i] - '0');
      if (e > 400) return false;
    }
    exponent += exp_negative ? -e : e;
  }
  if (exponent < -22 || exponent > 22 || mantissa > (uint64_t{1} << 53)) return false;
  double v = static_cast<double>(mantissa);
  v = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
  out = negative ? -v : v;
  return true;
}

}  // namespace

class Document::Handler {
 public:
  static constexpr std::size_t max_object_size = 0xffffffffu;
  static constexpr std::size_t max_array_size = 0xffffffffu;
  static constexpr std::size_t max_key_size = 0xffffffffu;
  static constexpr std::size_t max_string_size = 0xffffffffu;

  Document* doc = nullptr;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(TokenKind::kObjectBegin) || refuse(ec); }
  bool on_object_end(std::size_t n, error_code& ec) {
    return close(TokenKind::kObjectEnd, n) || refuse(ec);
  }
  bool on_array_begin(error_code& ec) { return open(TokenKind::kArrayBegin) || refuse(ec); }
  bool on_array_end(std::size_t n, error_code& ec) {
    return close(TokenKind::kArrayEnd, n) || refuse(ec);
  }

  bool on_key_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    return text(TokenKind::kKey, s) || refuse(ec);
  }
  bool on_string_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    return text(TokenKind::kString, s) || refuse(ec);
  }

  bool on_number_part(string_view s, error_code&) {
    doc->number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view s, error_code& ec) {
    Token* pushed = push(TokenKind::kInt, s);
    if (pushed == nullptr) return refuse(ec);
    Token& t = *pushed;
    if (i >= 0) {
      // "-0" is not an integer of 0 or more: keep it as the float -0.0.
      const bool negative =
          doc->number_.empty() ? (!s.empty() && s[0] == '-') : doc->number_[0] == '-';
      if (negative) {
        t.kind = TokenKind::kDouble;
        t.d = -0.0;
      } else {
        t.kind = TokenKind::kUint;
        t.u = static_cast<uint64_t>(i);
      }
    } else {
      t.i = i;
    }
    doc->number_.clear();
    return true;
  }
  bool on_uint64(uint64_t u, string_view s, error_code& ec) {
    Token* t = push(TokenKind::kUint, s);
    if (t == nullptr) return refuse(ec);
    t->u = u;
    doc->number_.clear();
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    // The lexer's own conversion is not always correctly rounded; convert the literal again.
    std::string_view lit(s.data(), s.size());
    if (!doc->number_.empty()) {
      doc->number_.append(s.data(), s.size());
      lit = doc->number_;
    }
    double value = 0;
    if (!fast_decimal(lit, value)) {
      auto [end, err] = std::from_chars(lit.data(), lit.data() + lit.size(), value);
      if (err != std::errc() || end != lit.data() + lit.size()) {
        if (!std::isfinite(d)) return refuse(ec, "number out of range");
        value = d;  // an underflow: the lexer's value is zero or subnormal
      }
    }
    Token* t = push(TokenKind::kDouble, s);
    if (t == nullptr) return refuse(ec);
    t->d = value;
    doc->number_.clear();
    return true;
  }
  bool on_bool(bool b, error_code& ec) {
    return push(b ? TokenKind::kTrue : TokenKind::kFalse, {}) != nullptr || refuse(ec);
  }
  bool on_null(error_code& ec) { return push(TokenKind::kNull, {}) != nullptr || refuse(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool refuse(error_code& ec, std::string_view why = kTooCostly) {
    doc->fault_ = why;
    ec = boost::json::error::exception;
    return false;
  }

  // The next token, or nullptr when it would pass the message's budget. The token list grows
  // by doubling, and the step that would pass the budget goes to the budget's end at once, so
  // the list moves at most once near its limit; its room is charged as it is taken.
  Token* push(TokenKind kind, string_view s) {
    auto& tokens = doc->tokens_;
    if (tokens.size() == tokens.capacity()) {
      const size_t cap = tokens.capacity();
      const size_t most = (doc->budget_ - doc->spent_) / sizeof(Token) + cap;
      const size_t want = std::min(std::max<size_t>(cap * 2, 256), most);
      if (want <= cap) return nullptr;
      tokens.reserve(want);
      doc->spent_ += (tokens.capacity() - cap) * sizeof(Token);
    }
    if (!s.empty() && s.data() >= doc->text_.data() &&
        s.data() + s.size() <= doc->text_.data() + doc->text_.size()) {
      doc->last_offset_ = static_cast<uint32_t>(s.data() + s.size() - doc->text_.data());
    }
    Token& t = tokens.emplace_back();
    t.kind = kind;
    t.offset = doc->last_offset_;
    return &t;
  }

  bool open(TokenKind kind) {
    doc->open_.push_back(static_cast<uint32_t>(doc->tokens_.size()));
    return push(kind, {}) != nullptr;
  }
  bool close(TokenKind kind, std::size_t n) {
    const uint32_t begin = doc->open_.back();
    doc->open_.pop_back();
    const auto end = static_cast<uint32_t>(doc->tokens_.size());
    if (push(kind, {}) == nullptr) return false;
    Token& b = doc->tokens_[begin];
    b.span.a = end;
    b.span.b = static_cast<uint32_t>(n);
    return true;
  }

  bool part(string_view s) {
    if (!doc->part_pending_) {
      doc->part_pending_ = true;
      doc->part_start_ = static_cast<uint32_t>(doc->arena_.size());
    }
    doc->arena_.append(s.data(), s.size());
    return true;
  }

  bool text(TokenKind kind, string_view s) {
    const char* base = doc->text_.data();
    const bool in_text =
        !doc->part_pending_ && s.data() >= base && s.data() + s.size() <= base + doc->text_.size();
    Token* pushed = push(kind, in_text ? s : string_view{});
    if (pushed == nullptr) return false;
    Token& t = *pushed;
    if (in_text) {
      t.span.a = static_cast<uint32_t>(s.data() - base);
      t.span.b = static_cast<uint32_t>(s.size());
      t.offset = t.span.a + t.span.b + 1;  // past the closing quote
      doc->last_offset_ = t.offset;
    } else {
      if (!doc->part_pending_) doc->part_start_ = static_cast<uint32_t>(doc->arena_.size());
      doc->arena_.append(s.data(), s.size());
      t.in_arena = true;
      t.span.a = doc->part_start_;
      t.span.b = static_cast<uint32_t>(doc->arena_.size() - doc->part_start_);
      doc->part_pending_ = false;
    }
    return true;
  }
};

namespace {

boost::json::parse_options lexer_options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

// Line and column (both from 1) of a byte offset.
std::pair<uint32_t, uint32_t> line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<uint32_t>(offset - line_start + 1)};
}

}  // namespace

struct Document::Lexer {
  boost::json::basic_parser<Document::Handler> parser{lexer_options()};
};

Document::Document() : lexer_(std::make_unique<Lexer>()) {}
Document::~Document() = default;

std::string ReadError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

tq::Result<void, ReadError> Document::parse(std::string_view text) {
  tokens_.clear();
  open_.clear();
  arena_.clear();
  number_.clear();
  fault_.clear();
  text_ = text;
  last_offset_ = 0;
  part_pending_ = false;
  if (text.size() >= 0xffffffffu) return tq::Unexpected(error_at_offset("message too long", 0));
  // Room kept warm from earlier messages (at most what a lease keeps) is not charged again.
  budget_ = kCostPerByte * text.size() + kCostBase;
  spent_ = 0;

  auto& parser = lexer_->parser;
  parser.reset();
  parser.handler().doc = this;
  error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string why;
    if (!fault_.empty()) {
      why = fault_;
    } else if (ec == boost::json::error::too_deep) {
      why = "recursion limit exceeded";
    } else if (ec == boost::json::error::incomplete) {
      why = "EOF while parsing a value";
    } else {
      why = ec.message();
    }
    return tq::Unexpected(error_at_offset(std::move(why), used));
  }
  if (used != text.size()) return tq::Unexpected(error_at_offset("trailing characters", used));
  if (tokens_.empty()) return tq::Unexpected(error_at_offset("EOF while parsing a value", used));
  return {};
}

Value Document::root() const { return Value(this, 0, false); }

ReadError Document::error_at_offset(std::string text, size_t offset) const {
  auto [line, column] = line_column(text_, offset);
  return ReadError(std::move(text), line, column);
}

ReadError Document::error_at(std::string text, uint32_t token_index) const {
  const size_t offset = token_index < tokens_.size() ? tokens_[token_index].offset : text_.size();
  return error_at_offset(std::move(text), offset);
}

namespace {
thread_local std::vector<std::unique_ptr<Document>> t_free_documents;
}

DocumentLease::DocumentLease() {
  if (!t_free_documents.empty()) {
    doc_ = std::move(t_free_documents.back());
    t_free_documents.pop_back();
  } else {
    doc_ = std::make_unique<Document>();
  }
}

DocumentLease::~DocumentLease() {
  // Keep a few documents warm, but not the buffers of one huge message.
  if (t_free_documents.size() < 4 && doc_->arena_.capacity() < (1u << 20) &&
      doc_->tokens_.capacity() < (1u << 16)) {
    doc_->text_ = {};
    t_free_documents.push_back(std::move(doc_));
  }
}

}  // namespace tq::proto::json
