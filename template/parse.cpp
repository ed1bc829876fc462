// The template expansion: a state machine over the text, with FOR bodies,
// DEF tags, references and the output and nesting limits.
#include "template/parse.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "template/blank_text.h"
#include "template/expansion.h"

namespace vorn::detail {
namespace {

enum class State { Text, TagOpen, ForKeyword, EndKeyword, DefKeyword, ForName, ForMask, DefName, DefValue };
enum class Operator { None, Match, Mismatch };

constexpr std::size_t kMaxName = 63;     // reference, FOR and DEF names
constexpr std::size_t kMaxValue = 4095;  // FOR masks and DEF values

// The state of one expansion call: one pass over the text from a start
// position, as a character-driven state machine. A FOR body is expanded by a
// nested Expansion per selected node.
class Expansion {
 public:
  Expansion(lang_parser& parser, const lang_context& context, expanded_text& output, std::size_t start,
            const expansion_limits& limits, unsigned depth)
      : parser_(parser), source_(&context), output_(output), start_(start), limits_(limits), depth_(depth) {}

  std::size_t run();

 private:
  // Returns true when the character ended this call's FOR body.
  bool step(char c);
  void ordinary(char c);
  void keyword(char c, char want, char next);

  void end_reference();
  void end_definition();
  void start_loop();

  void append_output(const std::string& s);
  void count_written(std::size_t n);
  [[noreturn]] void fail(int code) const { throw zum_lang_err(code, parser_.line); }

  // The context as this call sees it: the caller's, which is never changed,
  // until a DEF sets a variable; from then on a copy of its own. Nothing is
  // copied for a template (or a FOR body) without DEF tags, however large
  // the context.
  const lang_context& local() const { return own_ ? *own_ : *source_; }

  lang_parser& parser_;
  const lang_context* source_;
  std::optional<lang_context> own_;
  expanded_text& output_;
  const std::size_t start_;
  const expansion_limits& limits_;
  const unsigned depth_;
  std::uint32_t open_line_ = 0;  // of the FOR tag whose body this call expands

  std::size_t pos_ = 0;
  State state_ = State::Text;
  char expected_ = 0;  // 0, 'O', 'R', 'E', 'F', '>', '=', '"', '/' or '%'
  bool escape_ = false;
  bool comment_ = false;
  bool in_value_ = false;  // the reference being read sits in a DEF value
  std::string reference_;
  std::string for_name_;
  std::string for_mask_;
  std::string def_name_;
  expanded_text def_value_;
  Operator operator_ = Operator::None;
  std::size_t written_ = 0;  // characters this call appended itself
};

std::size_t Expansion::run() {
  if (start_ == 0) parser_.line = 1;
  // A tag never spans lines: the body starts on the line of its FOR tag.
  open_line_ = parser_.line;
  const std::string& text = parser_.text;
  const std::size_t end = text.size();
  for (pos_ = start_; pos_ < end; ++pos_) {
    if (step(text[pos_])) return pos_;
  }
  if (limits_.strict) {
    // The expansion drops an unfinished tag or reference and takes the rest
    // of the text as the body of an open FOR; a check names them. The text
    // ending inside a tag reads as the verifier reads it, one line end on.
    if (state_ != State::Text || expected_ != 0) fail(10);
    if (start_ > 0) throw zum_lang_err(kErrUnclosedFor, open_line_);
  }
  return std::max(pos_, end);
}

bool Expansion::step(char c) {
  if (comment_) {
    if (c == '\n') {
      ++parser_.line;
      comment_ = false;
    }
    return false;
  }
  if (escape_) {
    if (c == '\r') return false;
    escape_ = false;
    if (c == '\n') {
      ++parser_.line;  // the two lines are joined
      return false;
    }
    if (expected_ != 0) fail(1);
    ordinary(c);
    return false;
  }

  switch (c) {
    case '\r':
      return false;
    case '\\':
      escape_ = true;
      return false;
    case '\n':
      if (state_ != State::Text || expected_ != 0) fail(10);
      ++parser_.line;
      append_output(parser_.newline);
      return false;
    case ' ':
    case '\t':
      if (state_ == State::Text) {
        ordinary(c);
      } else if (expected_ != 0 && expected_ != '/' && expected_ != '>') {
        fail(7);
      }
      return false;
    case '#':
      comment_ = true;
      return false;
    case '<':
      if (state_ == State::TagOpen) fail(3);
      state_ = State::TagOpen;
      return false;
    case '/':
      if (state_ == State::DefValue) {
        if (expected_ != '/') fail(5);
        expected_ = '>';
      } else if (state_ == State::TagOpen) {
        if (expected_ != 0) fail(5);
        state_ = State::EndKeyword;
        expected_ = 'F';
      } else {
        ordinary(c);
      }
      return false;
    case '!':
      if (state_ == State::ForName) {
        expected_ = '=';
        operator_ = Operator::Mismatch;
      } else {
        ordinary(c);
      }
      return false;
    case '=':
      if (state_ == State::DefName) {
        state_ = State::DefValue;
      } else if (state_ == State::ForName) {
        if (expected_ == 0) {
          expected_ = '=';
          operator_ = Operator::Match;
        } else if (expected_ == '=') {
          state_ = State::ForMask;
          expected_ = 0;
        } else {
          fail(8);
        }
      } else {
        ordinary(c);
      }
      return false;
    case '"':
      if (state_ == State::ForMask || state_ == State::DefValue) {
        if (expected_ == 0)
          expected_ = '"';
        else if (expected_ == '"')
          expected_ = state_ == State::ForMask ? '>' : '/';
        else
          fail(9);
      } else {
        ordinary(c);
      }
      return false;
    case '%':
      if (expected_ == '%') {
        end_reference();
      } else if (state_ == State::DefValue) {
        in_value_ = true;
        if (expected_ != '"') fail(6);
        expected_ = '%';
      } else {
        if (limits_.strict && state_ == State::ForName && expected_ == '=') fail(kErrForOperator);
        expected_ = '%';
      }
      return false;
    case '>':
      if (state_ != State::DefValue && state_ != State::ForMask && state_ != State::EndKeyword) {
        // A FOR tag that ends before its operator and mask.
        if (limits_.strict && state_ == State::ForName && expected_ != '%') fail(kErrForOperator);
        ordinary(c);
        return false;
      }
      if (expected_ != '>') fail(4);
      if (state_ == State::DefValue) {
        end_definition();
      } else if (state_ == State::ForMask) {
        start_loop();
      } else {
        if (start_ == 0) throw zum_lang_err(17, 0);
        return true;
      }
      return false;
    default:
      ordinary(c);
      return false;
  }
}

void Expansion::keyword(char c, char want, char next) {
  if (c != want || expected_ != want) fail(2);
  expected_ = next;
}

void Expansion::ordinary(char c) {
  if (expected_ == '%') {
    reference_ += c;
    if (reference_.size() > kMaxName) fail(11);
    return;
  }
  switch (state_) {
    case State::Text:
      output_.text += c;
      if (limits_.text_seen != nullptr && !is_blank_text(c)) ++*limits_.text_seen;
      if (limits_.lines != nullptr) limits_.lines->add(1, parser_.line);
      if (++written_ >= limits_.max_output) fail(16);
      return;
    case State::TagOpen:
      if (expected_ != 0) fail(2);
      if (c == 'F') {
        state_ = State::ForKeyword;
        expected_ = 'O';
      } else if (c == 'D') {
        state_ = State::DefKeyword;
        expected_ = 'E';
      } else {
        fail(limits_.strict ? kErrUnknownTag : 2);
      }
      return;
    case State::ForKeyword:
      if (c == 'R' && expected_ == 'R') {
        state_ = State::ForName;
        expected_ = 0;
      } else {
        keyword(c, 'O', 'R');
      }
      return;
    case State::EndKeyword:
      if (c == 'F' && expected_ == 'F')
        expected_ = 'O';
      else if (c == 'O' && expected_ == 'O')
        expected_ = 'R';
      else
        keyword(c, 'R', '>');
      return;
    case State::DefKeyword:
      if (c == 'F' && expected_ == 'F') {
        state_ = State::DefName;
        expected_ = 0;
      } else {
        keyword(c, 'E', 'F');
      }
      return;
    case State::ForName:
      // After one "=" (or "!") only a second "=" completes the operator.
      if (limits_.strict && expected_ == '=') fail(kErrForOperator);
      for_name_ += c;
      if (for_name_.size() > kMaxName) fail(12);
      return;
    case State::ForMask:
      for_mask_ += c;
      if (for_mask_.size() > kMaxValue) fail(13);
      return;
    case State::DefName:
      def_name_ += c;
      if (def_name_.size() > kMaxName) fail(14);
      return;
    case State::DefValue:
      if (in_value_) return;
      def_value_.text += c;
      if (def_value_.text.size() > kMaxValue) fail(15);
      return;
  }
}

void Expansion::append_output(const std::string& s) {
  output_.text += s;
  count_written(s.size());
}

void Expansion::count_written(std::size_t n) {
  written_ += n;
  if (written_ >= limits_.max_output) fail(16);
}

void Expansion::end_reference() {
  // A value goes in as it stands, the files of one that holds files beside
  // its text: whatever the text holds, it stays text.
  if (in_value_) {
    local().append_var(reference_, def_value_);
    if (def_value_.text.size() > kMaxValue) fail(15);
  } else {
    const std::size_t before = output_.text.size();
    local().append_var(reference_, output_);
    const std::size_t found = output_.text.size() - before;
    if (limits_.text_seen != nullptr && reference_ != "TAB" && reference_ != "CRLF") ++*limits_.text_seen;
    if (limits_.lines != nullptr) {
      if (reference_ == "CRLF")
        limits_.lines->run = 0;
      else
        limits_.lines->add(found, parser_.line);
    }
    count_written(found);
  }
  reference_.clear();
  expected_ = 0;
  if (in_value_) {
    expected_ = '"';
    in_value_ = false;
  }
}

void Expansion::end_definition() {
  if (!own_) own_.emplace(*source_);
  own_->set(def_name_, std::move(def_value_));
  def_name_.clear();
  def_value_ = expanded_text();
  state_ = State::Text;
  expected_ = 0;
}

void Expansion::start_loop() {
  state_ = State::Text;
  expected_ = 0;
  if (depth_ >= limits_.max_for_depth) throw lang_nesting_error("FOR tags are nested too deeply");

  // The nodes themselves: a body's expansion changes none of them (see local()).
  std::vector<const lang_context*> selected;
  local().select(for_name_, for_mask_, selected, operator_ == Operator::Mismatch);
  const std::size_t body = pos_ + 1;
  const std::uint32_t body_line = parser_.line;
  std::size_t body_end = body;
  if (selected.empty()) {
    // Still read the body once: to find where it ends and to raise its errors.
    expanded_text scratch;
    body_end = expand(parser_, lang_context(), scratch, body, limits_, depth_ + 1);
  } else {
    for (std::size_t k = 0; k < selected.size(); ++k) {
      if (k > 0) parser_.line = body_line;
      expanded_text pass;
      body_end = expand(parser_, *selected[k], pass, body, limits_, depth_ + 1);
      output_.append(pass);
    }
  }
  // The outer loop steps past the body's "</FOR>" (or the end of the text).
  pos_ = body_end;
  operator_ = Operator::None;
  for_name_.clear();
  for_mask_.clear();
}

}  // namespace

std::size_t expand(lang_parser& parser, const lang_context& context, expanded_text& output, std::size_t position,
                   const expansion_limits& limits, unsigned depth) {
  return Expansion(parser, context, output, position, limits, depth).run();
}

}  // namespace vorn::detail

namespace vorn {

unsigned lang_parser::parse(const lang_context& context, expanded_text& output, unsigned position) {
  const std::size_t end = detail::expand(*this, context, output, position, detail::expansion_limits{});
  return static_cast<unsigned>(std::min<std::size_t>(end, UINT_MAX));
}

unsigned lang_parser::parse(const lang_context& context, std::string& output, unsigned position) {
  expanded_text expanded;
  const unsigned end = parse(context, expanded, position);
  output += expanded.text;
  return end;
}

void parse(lang_parser& parser, const lang_context& context, expanded_text& output) {
  parser.parse(context, output, 0);
}

void parse(lang_parser& parser, const lang_context& context, std::string& output) { parser.parse(context, output, 0); }

}  // namespace vorn
