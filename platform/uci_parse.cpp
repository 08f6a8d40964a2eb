// Reading the package text exactly as uci does, quirks included, because a file uci loads must
// load here and a file it refuses must be refused. uci works on one line buffer that it reads a
// line at a time and cuts up in place: a statement keyword is split off at the first blank or
// tab; a word ends at a blank, at '#' (a comment), at ';' or at the line's end; quotes and a
// backslash before the line end may pull the next line into the buffer. Those in-place cuts
// give the rules the golden cases show, e.g. "option o 1;option p 2" loses the second
// statement (the ';' right after a word becomes the word's end, and with it the line's) while
// "option o '1';option p '2'" keeps it. The reader below makes the same cuts on its own buffer.
#include <optional>

#include "platform/uci_tree.h"

namespace tuci {
namespace {

struct Refused {};  // the text is one uci refuses to load

// One out-of-line throw for every refusal, instead of the exception set-up at each.
[[noreturn]] void refuse() { throw Refused{}; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Names: letters, digits, '_' (and '-' in a package name). Types: any printable character
// but the blank.
bool valid_word(std::string_view word, bool name, bool package) {
  if (word.empty()) return false;
  for (char ch : word) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_alnum(ch) || c == '_') continue;
    if (c == '-' && package) continue;
    if (name || c < 33 || c > 126) return false;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Package run() {
    while (next_ < text_.size()) {
      pos_ = 0;
      read_line(0);
      if (at(0)) parse_line();
    }
    return std::move(package_);
  }

 private:
  // ---- the line buffer --------------------------------------------------------------------
  char at(size_t i) const { return i < buf_.size() ? buf_[i] : '\0'; }
  char cur() const { return at(pos_); }
  void put(size_t i, char c) {
    if (i >= buf_.size()) buf_.resize(i + 1, '\0');
    buf_[i] = c;
  }
  // The text from i up to the buffer's next NUL.
  std::string word_at(size_t i) const {
    std::string word;
    for (; at(i); ++i) word += buf_[i];
    return word;
  }

  // The next line of the text, line end included, into the buffer from offset on. uci reads it
  // with fgets into a buffer that starts at 32 bytes and doubles, and counts what it got with
  // strlen: a NUL cuts the piece, and the rest of that piece is lost.
  void read_line(size_t offset) {
    if (offset >= size_ - 1) size_ *= 2;
    size_t ofs = offset;
    for (;;) {
      buf_.resize(ofs);
      if (next_ >= text_.size()) return;
      size_t room = size_ - ofs - 1;
      size_t newline = text_.find('\n', next_);
      size_t piece = newline == std::string_view::npos ? text_.size() - next_
                                                       : newline + 1 - next_;
      if (piece > room) piece = room;
      std::string_view got = text_.substr(next_, piece);
      next_ += piece;
      got = got.substr(0, got.find('\0'));
      if (got.empty()) return;
      buf_.append(got);
      ofs += got.size();
      if (buf_[ofs - 1] == '\n') return;
      if (ofs >= size_ - 1) size_ *= 2;
    }
  }

  // ---- words ---------------------------------------------------------------------------------
  void skip_whitespace() {
    while (cur() && is_space(cur())) ++pos_;
  }

  // After a backslash: at the line's end the next line is joined (false); otherwise the next
  // character is taken as it is (true).
  bool backslash() {
    ++pos_;
    if (!cur() || cur() == '\n' || (cur() == '\r' && at(pos_ + 1) == '\n' && !at(pos_ + 2))) {
      read_line(pos_);
      return false;
    }
    return true;
  }

  void add(size_t& target) { put(target++, buf_[pos_++]); }

  // '…' takes everything literally; "…" also honours backslashes. Either may go on over the
  // next lines; the end of the text before the closing quote is refused.
  void quoted(size_t& target, char quote) {
    ++pos_;
    for (;;) {
      char c = cur();
      if (c == quote) {
        ++pos_;
        return;
      }
      if (c == '\0') {
        read_line(pos_);
        if (!cur()) refuse();
        continue;
      }
      if (quote == '"' && c == '\\' && !backslash()) continue;
      add(target);
    }
  }

  void word(size_t& target) {
    bool step_over = true;
    do {
      char c = cur();
      if (c == '\'' || c == '"') {
        quoted(target, c);
      } else if (c == '#') {
        put(pos_, '\0');
        break;
      } else if (c == '\0') {
        break;
      } else if (c == ';') {
        step_over = false;
        break;
      } else if (c == '\\' && !backslash()) {
        continue;
      } else {
        add(target);
      }
    } while (cur() && !is_space(cur()));
    if (cur() && step_over) ++pos_;
    put(target, '\0');
  }

  // The next argument of the statement (empty at its end); a required one must be there, a
  // name must be valid.
  std::string argument(bool required, bool name, bool package) {
    skip_whitespace();
    size_t start = pos_, target = pos_;
    if (cur() == ';') {
      put(pos_++, '\0');
    } else {
      word(target);
    }
    std::string value = word_at(start);
    if (value.empty()) {
      if (required) refuse();
      return value;
    }
    if (name && !valid_word(value, true, package)) refuse();
    return value;
  }

  void end_of_statement() {
    skip_whitespace();
    if (!argument(false, false, false).empty()) refuse();
  }

  // ---- statements ----------------------------------------------------------------------------
  void parse_line() {
    skip_whitespace();
    for (;;) {
      size_t start = pos_;
      while (at(start) == ' ' || at(start) == '\t') ++start;
      if (!at(start)) return;
      size_t end = start;
      while (at(end) && at(end) != ' ' && at(end) != '\t') ++end;
      if (at(end)) put(end, '\0');
      std::string keyword = word_at(start);
      if (keyword[0] == '#') return;
      pos_ += word_at(pos_).size() + 1;  // past the keyword and the NUL put after it
      if (keyword == "p" || keyword == "package") {
        argument(true, true, true);
        end_of_statement();
      } else if (keyword == "c" || keyword == "config") {
        config();
      } else if (keyword == "o" || keyword == "option") {
        option(false);
      } else if (keyword == "l" || keyword == "list") {
        option(true);
      } else {
        refuse();
      }
    }
  }

  void config() {
    std::string type = argument(true, false, false);
    if (!valid_type(type)) refuse();
    std::string name = argument(false, true, false);
    end_of_statement();
    if (name.empty()) {
      current_ = package_.append_anonymous(type).name;
      return;
    }
    if (Section* existing = package_.find(name)) {
      if (existing->type != type) refuse();
    } else {
      package_.append(name, type, false);
    }
    current_ = name;
  }

  void option(bool list) {
    if (current_.empty()) refuse();
    std::string name = argument(true, true, false);
    std::string value = argument(false, false, false);
    end_of_statement();
    // An option without a value changes nothing; a list item may be empty.
    if (!list && value.empty()) return;
    Change change{list ? ChangeKind::add_list : ChangeKind::set_option, current_,
                  std::move(name), std::move(value)};
    SectionAliases none;
    apply_change(package_, change, none);
  }

  std::string_view text_;
  size_t next_ = 0;  // where the next line of the text starts
  std::string buf_;
  size_t size_ = 32;  // the size uci's buffer has by now
  size_t pos_ = 0;
  Package package_;
  std::string current_;
};

}  // namespace

bool valid_type(std::string_view type) { return valid_word(type, false, false); }
bool valid_package_name(std::string_view package) { return valid_word(package, true, true); }

std::optional<Package> parse_package(std::string_view text) {
  try {
    return Reader(text).run();
  } catch (const Refused&) {
    return std::nullopt;
  }
}

}  // namespace tuci
