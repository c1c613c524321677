// The accounts file: written by hand so that its bytes are exactly ours, read through nlohmann's SAX
// interface so that errors come back as values and the structure is checked as it streams by.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts/store.hpp"
#include "base/utf8.hpp"

namespace accounts {

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string syntax_error_at(std::string_view text, std::size_t position) {
  // nlohmann reports how many bytes it had read; the offending byte is the last of them.
  const std::size_t upto = std::min(position, text.size());
  const std::string_view seen = text.substr(0, upto);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t line_start = seen.rfind('\n') == std::string_view::npos ? 0 : seen.rfind('\n') + 1;
  return fmt::format("JSON syntax error at line {} column {}", line, std::max<std::size_t>(upto - line_start, 1));
}

using json = nlohmann::json;

// Collects `users` from the top-level object and ignores every other member, however deep.
class StoredReader final : public nlohmann::json_sax<json> {
 public:
  explicit StoredReader(std::string_view text) : text_(text) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (in_users()) {
      stored_.users.insert_or_assign(std::move(name_), std::move(value));
      return true;
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && at_users_) {
      users_open_ = true;
    } else if (in_users()) {
      return fail("invalid type: the hash of a user must be a string");
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) at_users_ = users_open_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!container_allowed()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) at_users_ = false;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      at_users_ = k == "users";
      if (at_users_ && seen_users_) return fail("duplicate field `users`");
      seen_users_ = seen_users_ || at_users_;
    } else if (depth_ == 2 && users_open_) {
      name_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return fail(syntax_error_at(text_, position));
  }

  std::expected<Stored, std::string> result(bool parsed) {
    if (!parsed) return std::unexpected(error_);
    if (!seen_users_) return std::unexpected("missing field `users`");
    return std::move(stored_);
  }

 private:
  bool in_users() const { return users_open_ && depth_ == 2; }

  bool container_allowed() {
    if (depth_ == 0) return fail("invalid type: expected an object");
    if (depth_ == 1 && at_users_) return fail("invalid type: `users` must be an object");
    if (in_users()) return fail("invalid type: the hash of a user must be a string");
    return true;
  }
  bool scalar() {
    if (!container_allowed()) return false;
    if (depth_ == 1) at_users_ = false;
    return true;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::string_view text_;
  Stored stored_;
  std::string name_;
  std::string error_;
  int depth_ = 0;
  bool at_users_ = false;    // the current top-level member is `users`
  bool users_open_ = false;  // inside the `users` object
  bool seen_users_ = false;
};

}  // namespace

std::expected<std::string, std::string> serialize_stored(const Stored& stored) {
  std::string out = "{\n  \"users\": {";
  if (stored.users.empty()) {
    out += "}\n}";
    return out;
  }
  bool first = true;
  for (const auto& [name, hash] : stored.users) {
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(hash)) {
      return std::unexpected("a user name or hash is not valid UTF-8");
    }
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, hash);
  }
  out += "\n  }\n}";
  return out;
}

std::expected<Stored, std::string> parse_stored(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected("text is not valid UTF-8");
  // nlohmann would skip a byte-order mark; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(syntax_error_at(text, 1));
  StoredReader reader(text);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
  return reader.result(parsed);
}

}  // namespace accounts
