// Reading the package text exactly as uci does: statements of unquoted, '…' or "…" tokens,
// ended by a newline outside quotes or by ';'; '#' starts a comment; a backslash escapes the
// next character outside single quotes, and before a newline it joins the lines.
#include <optional>

#include "platform/uci_tree.h"

namespace tuci {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  bool failed() const { return failed_; }

  // The next token of the current statement; nullopt at its end (or on an unclosed quote).
  std::optional<std::string> next_token() {
    skip_blanks();
    if (at_end() || peek() == '\n' || peek() == ';') return std::nullopt;
    if (peek() == '#') {
      skip_comment();
      return std::nullopt;
    }
    std::string token;
    while (!at_end() && !ends_token(peek())) {
      if (!read_piece(token)) return std::nullopt;
    }
    return token;
  }

  // Steps over the rest of a finished statement's terminator.
  void end_statement() {
    skip_blanks();
    if (!at_end() && peek() == '#') skip_comment();
    if (!at_end() && (peek() == '\n' || peek() == ';')) ++pos_;
  }

 private:
  char peek() const { return text_[pos_]; }
  bool continuation() const {
    return pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == '\n';
  }
  static bool ends_token(char c) { return is_blank(c) || c == '\n' || c == ';' || c == '#'; }

  void skip_blanks() {
    while (!at_end() && (is_blank(peek()) || continuation())) pos_ += continuation() ? 2 : 1;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  bool read_piece(std::string& token) {
    char c = text_[pos_++];
    if (c == '\'') return read_single_quoted(token);
    if (c == '"') return read_double_quoted(token);
    if (c == '\\') {
      read_escape(token);
      return true;
    }
    token += c;
    return true;
  }

  // After a backslash: a newline joins the lines, anything else is kept as it is.
  void read_escape(std::string& token) {
    if (at_end()) return;
    char c = text_[pos_++];
    if (c != '\n') token += c;
  }

  bool read_single_quoted(std::string& token) {
    size_t close = text_.find('\'', pos_);
    if (close == std::string_view::npos) return fail();
    token.append(text_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return true;
  }

  bool read_double_quoted(std::string& token) {
    while (!at_end()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\')
        read_escape(token);
      else
        token += c;
    }
    return fail();
  }

  bool fail() {
    failed_ = true;
    pos_ = text_.size();
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  std::optional<Package> run() {
    while (!lexer_.at_end()) {
      if (!statement() || lexer_.failed()) return std::nullopt;
      lexer_.end_statement();
    }
    return std::move(package_);
  }

 private:
  bool statement() {
    std::vector<std::string> words;
    while (auto token = lexer_.next_token()) words.push_back(std::move(*token));
    if (lexer_.failed()) return false;
    if (words.empty()) return true;
    const std::string& keyword = words[0];
    if (keyword == "package") return words.size() == 2;
    if (keyword == "config") return config(words);
    if (keyword == "option") return option(words, false);
    if (keyword == "list") return option(words, true);
    return false;
  }

  bool config(const std::vector<std::string>& words) {
    if (words.size() < 2 || words.size() > 3 || !valid_type(words[1])) return false;
    const std::string& type = words[1];
    if (words.size() == 2 || words[2].empty()) {
      current_ = package_.append_anonymous(type).name;
      return true;
    }
    const std::string& name = words[2];
    if (!valid_name(name)) return false;
    if (Section* existing = package_.find(name)) {
      // A section named twice is one section, provided the type agrees.
      if (existing->type != type) return false;
    } else {
      package_.append(name, type, false);
    }
    current_ = name;
    return true;
  }

  bool option(const std::vector<std::string>& words, bool list) {
    if (current_.empty() || words.size() < 2 || words.size() > 3 || !valid_name(words[1]))
      return false;
    std::string value = words.size() == 3 ? words[2] : std::string();
    Change change{list ? ChangeKind::add_list : ChangeKind::set_option, current_, words[1],
                  std::move(value)};
    SectionAliases none;
    apply_change(package_, change, none);
    return true;
  }

  Lexer lexer_;
  Package package_;
  std::string current_;
};

}  // namespace

std::optional<Package> parse_package(std::string_view text) { return Parser(text).run(); }

}  // namespace tuci
