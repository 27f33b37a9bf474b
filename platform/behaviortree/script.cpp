#include "platform/behaviortree/script.h"

#include <cctype>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace BT {

struct Script::Node {
  enum Kind { NUMBER, TEXT, KEY, UNARY, BINARY, ASSIGN } kind;
  std::string op;  // operator, or the key of KEY / ASSIGN
  ScriptValue literal;
  std::unique_ptr<Node> lhs, rhs;
  unsigned depth = 1;  // levels of the subtree this node heads
};

namespace {

// Parsing, evaluating and freeing a script recurse once per level of its
// tree; a bound keeps a hostile tree file from exhausting the stack.
constexpr unsigned kMaxDepth = 256;
// Longer scripts are cut in error messages.
constexpr size_t kMaxQuoted = 120;

std::string quoted(const std::string& code) {
  if (code.size() <= kMaxQuoted) return "[" + code + "]";
  return "[" + code.substr(0, kMaxQuoted) + "...] (" + std::to_string(code.size()) + " bytes)";
}

using NodePtr = std::unique_ptr<Script::Node>;

struct Token {
  enum Kind { END, NUMBER, TEXT, IDENT, OP } kind = END;
  std::string text;
  double number = 0.0;
  size_t pos = 0;
};

class Lexer {
 public:
  explicit Lexer(const std::string& code) : code_(code) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      while (pos_ < code_.size() && std::isspace(static_cast<unsigned char>(code_[pos_]))) ++pos_;
      Token t;
      t.pos = pos_;
      if (pos_ >= code_.size()) {
        tokens.push_back(t);
        return tokens;
      }
      const char c = code_[pos_];
      if (c == '\'' || c == '"') {
        const size_t end = code_.find(c, pos_ + 1);
        if (end == std::string::npos) fail("unterminated text");
        t.kind = Token::TEXT;
        t.text = code_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && pos_ + 1 < code_.size() && std::isdigit(static_cast<unsigned char>(code_[pos_ + 1])))) {
        const char* start = code_.c_str() + pos_;
        char* end = nullptr;
        t.kind = Token::NUMBER;
        t.number = std::strtod(start, &end);
        pos_ += static_cast<size_t>(end - start);
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
        size_t end = pos_ + 1;
        while (end < code_.size() &&
               (std::isalnum(static_cast<unsigned char>(code_[end])) || code_[end] == '_' || code_[end] == '@'))
          ++end;
        t.kind = Token::IDENT;
        t.text = code_.substr(pos_, end - pos_);
        pos_ = end;
      } else {
        static const char* const kOps[] = {":=", "==", "!=", "<=", ">=", "&&", "||", "..", "<",
                                           ">",  "+",  "-",  "!",  "(",  ")",  ";"};
        bool found = false;
        for (const char* op : kOps) {
          const size_t n = std::char_traits<char>::length(op);
          if (code_.compare(pos_, n, op) == 0) {
            t.kind = Token::OP;
            t.text = op;
            pos_ += n;
            found = true;
            break;
          }
        }
        if (!found) fail(std::string("unexpected character '") + c + "'");
      }
      tokens.push_back(t);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw RuntimeError("script error at " + std::to_string(pos_) + ": " + what + " in " + quoted(code_));
  }
  const std::string& code_;
  size_t pos_ = 0;
};

class Parser {
 public:
  Parser(const std::string& code, std::vector<Token> tokens) : code_(code), tokens_(std::move(tokens)) {}

  std::vector<NodePtr> run() {
    std::vector<NodePtr> statements;
    while (peek().kind != Token::END) {
      if (isOp(";")) {
        ++pos_;
        continue;
      }
      statements.push_back(statement());
      if (peek().kind != Token::END && !isOp(";")) fail("expected ';'");
    }
    if (statements.empty()) fail("empty script");
    return statements;
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  bool isOp(const char* op, size_t ahead = 0) const {
    return peek(ahead).kind == Token::OP && peek(ahead).text == op;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw RuntimeError("script error at " + std::to_string(peek().pos) + ": " + what + " in " + quoted(code_));
  }

  NodePtr statement() {
    if (peek().kind == Token::IDENT && isOp(":=", 1)) {
      auto n = std::make_unique<Script::Node>();
      n->kind = Script::Node::ASSIGN;
      n->op = peek().text;
      pos_ += 2;
      n->rhs = expression();
      setDepth(*n);
      return n;
    }
    return expression();
  }

  // Left-associative chains ("a + b + c ...") deepen the tree without
  // deepening the parser, so depth is checked per node as well.
  void setDepth(Script::Node& n) {
    n.depth = 1 + std::max(n.lhs ? n.lhs->depth : 0u, n.rhs ? n.rhs->depth : 0u);
    if (n.depth > kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  NodePtr binary(NodePtr lhs, const std::string& op, NodePtr rhs) {
    auto n = std::make_unique<Script::Node>();
    n->kind = Script::Node::BINARY;
    n->op = op;
    n->lhs = std::move(lhs);
    n->rhs = std::move(rhs);
    setDepth(*n);
    return n;
  }

  NodePtr expression() {
    NodePtr lhs = conjunction();
    while (isOp("||")) {
      ++pos_;
      lhs = binary(std::move(lhs), "||", conjunction());
    }
    return lhs;
  }
  NodePtr conjunction() {
    NodePtr lhs = comparison();
    while (isOp("&&")) {
      ++pos_;
      lhs = binary(std::move(lhs), "&&", comparison());
    }
    return lhs;
  }
  NodePtr comparison() {
    NodePtr lhs = join();
    for (const char* op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (isOp(op)) {
        ++pos_;
        return binary(std::move(lhs), op, join());
      }
    }
    return lhs;
  }
  NodePtr join() {
    NodePtr lhs = sum();
    while (isOp("..")) {
      ++pos_;
      lhs = binary(std::move(lhs), "..", sum());
    }
    return lhs;
  }
  NodePtr sum() {
    NodePtr lhs = unary();
    while (isOp("+") || isOp("-")) {
      const std::string op = peek().text;
      ++pos_;
      lhs = binary(std::move(lhs), op, unary());
    }
    return lhs;
  }
  // Every deeper recursion (operator, parenthesis) passes through here.
  NodePtr unary() {
    struct Level {
      unsigned& n;
      ~Level() { --n; }
    } level{++nesting_};
    if (nesting_ > kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (isOp("!") || isOp("-")) {
      auto n = std::make_unique<Script::Node>();
      n->kind = Script::Node::UNARY;
      n->op = peek().text;
      ++pos_;
      n->lhs = unary();
      setDepth(*n);
      return n;
    }
    return primary();
  }
  NodePtr primary() {
    const Token& t = peek();
    auto n = std::make_unique<Script::Node>();
    switch (t.kind) {
      case Token::NUMBER:
        n->kind = Script::Node::NUMBER;
        n->literal.number = t.number;
        break;
      case Token::TEXT:
        n->kind = Script::Node::TEXT;
        n->literal.is_string = true;
        n->literal.text = t.text;
        break;
      case Token::IDENT:
        if (t.text == "true" || t.text == "false") {
          n->kind = Script::Node::NUMBER;
          n->literal.number = t.text == "true" ? 1.0 : 0.0;
        } else {
          n->kind = Script::Node::KEY;
          n->op = t.text;
        }
        break;
      case Token::OP:
        if (t.text == "(") {
          ++pos_;
          NodePtr inner = expression();
          if (!isOp(")")) fail("expected ')'");
          ++pos_;
          return inner;
        }
        fail("unexpected '" + t.text + "'");
      case Token::END:
        fail("unexpected end");
    }
    ++pos_;
    return n;
  }

  const std::string& code_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  unsigned nesting_ = 0;
};

[[noreturn]] void evalFail(const std::string& what, const std::string& code) {
  throw RuntimeError("script " + quoted(code) + ": " + what);
}

std::string numberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

ScriptValue readKey(const Blackboard& bb, const std::string& key, const std::string& code) {
  std::any any;
  if (!bb.getAny(key, any)) evalFail("blackboard entry [" + key + "] not found", code);
  ScriptValue v;
  if (const std::string* s = std::any_cast<std::string>(&any)) {
    v.is_string = true;
    v.text = *s;
  } else if (const int* i = std::any_cast<int>(&any)) {
    v.number = *i;
  } else if (const double* d = std::any_cast<double>(&any)) {
    v.number = *d;
  } else if (const bool* b = std::any_cast<bool>(&any)) {
    v.number = *b ? 1.0 : 0.0;
  } else {
    evalFail("blackboard entry [" + key + "] has a type scripts cannot read", code);
  }
  return v;
}

void writeKey(Blackboard& bb, const std::string& key, const ScriptValue& v, const std::string& code) {
  std::any old;
  if (bb.getAny(key, old)) {
    if (old.type() == typeid(std::string)) {
      if (!v.is_string) evalFail("[" + key + "] holds text, cannot take a number", code);
      bb.setAny(key, std::any(v.text));
      return;
    }
    if (v.is_string) evalFail("[" + key + "] holds a number, cannot take text", code);
    if (old.type() == typeid(int)) {
      // Whole numbers in the range of an int only (NaN and infinities are not).
      if (!(v.number == std::floor(v.number) && v.number >= INT_MIN && v.number <= INT_MAX))
        evalFail("[" + key + "] holds an int", code);
      bb.setAny(key, std::any(static_cast<int>(v.number)));
    } else if (old.type() == typeid(bool)) {
      bb.setAny(key, std::any(v.number != 0.0));
    } else if (old.type() == typeid(double)) {
      bb.setAny(key, std::any(v.number));
    } else {
      evalFail("[" + key + "] has a type scripts cannot write", code);
    }
    return;
  }
  bb.setAny(key, v.is_string ? std::any(v.text) : std::any(v.number));
}

ScriptValue eval(const Script::Node& n, Blackboard& bb, const std::string& code) {
  switch (n.kind) {
    case Script::Node::NUMBER:
    case Script::Node::TEXT:
      return n.literal;
    case Script::Node::KEY:
      return readKey(bb, n.op, code);
    case Script::Node::ASSIGN: {
      ScriptValue v = eval(*n.rhs, bb, code);
      writeKey(bb, n.op, v, code);
      return v;
    }
    case Script::Node::UNARY: {
      ScriptValue v = eval(*n.lhs, bb, code);
      ScriptValue r;
      if (n.op == "!") {
        r.number = v.truthy() ? 0.0 : 1.0;
      } else {
        if (v.is_string) evalFail("'-' needs a number", code);
        r.number = -v.number;
      }
      return r;
    }
    case Script::Node::BINARY:
      break;
  }
  ScriptValue r;
  if (n.op == "&&" || n.op == "||") {
    const bool lhs = eval(*n.lhs, bb, code).truthy();
    if (n.op == "&&" ? !lhs : lhs) {
      r.number = lhs ? 1.0 : 0.0;
      return r;
    }
    r.number = eval(*n.rhs, bb, code).truthy() ? 1.0 : 0.0;
    return r;
  }
  const ScriptValue a = eval(*n.lhs, bb, code);
  const ScriptValue b = eval(*n.rhs, bb, code);
  if (n.op == "..") {
    r.is_string = true;
    r.text = (a.is_string ? a.text : numberText(a.number)) + (b.is_string ? b.text : numberText(b.number));
    return r;
  }
  if (n.op == "+" || n.op == "-") {
    if (a.is_string || b.is_string) evalFail("'" + n.op + "' needs numbers", code);
    r.number = n.op == "+" ? a.number + b.number : a.number - b.number;
    return r;
  }
  // Comparisons: texts with texts, numbers with numbers.
  if (a.is_string != b.is_string) evalFail("'" + n.op + "' compares text with a number", code);
  int cmp;
  if (a.is_string) cmp = a.text.compare(b.text);
  else cmp = a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
  bool result;
  if (n.op == "==") result = cmp == 0;
  else if (n.op == "!=") result = cmp != 0;
  else if (n.op == "<") result = cmp < 0;
  else if (n.op == "<=") result = cmp <= 0;
  else if (n.op == ">") result = cmp > 0;
  else result = cmp >= 0;
  r.number = result ? 1.0 : 0.0;
  return r;
}

}  // namespace

Script::Script(const std::string& code) : code_(code) {
  statements_ = Parser(code_, Lexer(code_).run()).run();
}
Script::~Script() = default;
Script::Script(Script&&) noexcept = default;
Script& Script::operator=(Script&&) noexcept = default;

ScriptValue Script::run(Blackboard& blackboard) const {
  ScriptValue last;
  for (const auto& s : statements_) last = eval(*s, blackboard, code_);
  return last;
}

}  // namespace BT
