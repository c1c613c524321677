#include "sas/sas_prev.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace agent::sas {

namespace {

using Json = nlohmann::json;

// Looks only at the top level: the object's members or the array's elements; anything nested is skipped.
class PrevReader final : public nlohmann::json_sax<Json> {
 public:
  enum class Shape { None, Object, Array, Scalar };
  struct Member {
    int count = 0;
    bool bad = false;
  };

  bool null() override { return scalar({}, {}); }
  bool boolean(bool b) override { return scalar(b, {}); }
  bool number_integer(number_integer_t) override { return scalar({}, {}); }  // only negative ones come here
  bool number_unsigned(number_unsigned_t v) override { return scalar({}, v); }
  bool number_float(number_float_t, const string_t&) override { return scalar({}, {}); }
  bool string(string_t&) override { return scalar({}, {}); }
  bool binary(binary_t&) override { return scalar({}, {}); }
  bool start_object(std::size_t) override { return open(Shape::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Shape::Array); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error_ = true;
    return false;
  }

  std::expected<SasPrev, std::string> result() const {
    auto bad = [](std::string_view why) { return std::unexpected(fmt::format(fmt::runtime(SAS_PREV_MALFORMED), why)); };
    if (syntax_error_) return bad("JSON 이 아님");
    if (shape_ == Shape::Array) {
      if (elements_ != 2) return bad("[existed, value] 는 값 두 개");
    } else if (shape_ != Shape::Object) {
      return bad("객체나 배열이 아님");
    }
    if (existed_.count != 1) return bad("\"existed\" 가 한 번 있어야 함");
    if (value_.count != 1) return bad("\"value\" 가 한 번 있어야 함");
    if (existed_.bad) return bad("\"existed\" 가 bool 이 아님");
    if (value_.bad) return bad("\"value\" 가 32비트 부호 없는 정수가 아님");
    return SasPrev{existed_flag_, static_cast<std::uint32_t>(value_number_)};
  }

 private:
  // One value at the top level of the container (a nested container counts as one value of neither kind).
  void member(std::optional<bool> flag, std::optional<std::uint64_t> number) {
    int slot = -1;  // 0 existed, 1 value
    if (shape_ == Shape::Object) {
      slot = key_ == "existed" ? 0 : key_ == "value" ? 1 : -1;
    } else {
      slot = elements_ < 2 ? elements_ : -1;
      ++elements_;
    }
    if (slot == 0) {
      ++existed_.count;
      existed_.bad = existed_.bad || !flag;
      existed_flag_ = flag.value_or(false);
    } else if (slot == 1) {
      ++value_.count;
      value_.bad = value_.bad || !number || *number > UINT32_MAX;
      value_number_ = number.value_or(0);
    }
  }
  bool scalar(std::optional<bool> flag, std::optional<std::uint64_t> number) {
    if (depth_ == 0) {
      shape_ = Shape::Scalar;
    } else if (depth_ == 1) {
      member(flag, number);
    }
    return true;
  }
  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      member({}, {});
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Shape shape_ = Shape::None;
  int depth_ = 0;
  int elements_ = 0;
  std::string key_;
  Member existed_;
  Member value_;
  bool existed_flag_ = false;
  std::uint64_t value_number_ = 0;
  bool syntax_error_ = false;
};

}  // namespace

std::string encode_sas_prev(const SasPrev& prev) {
  return fmt::format(R"({{"existed":{},"value":{}}})", prev.existed ? "true" : "false", prev.value);
}

std::expected<SasPrev, std::string> decode_sas_prev(std::string_view text) {
  PrevReader reader;
  (void)Json::sax_parse(text, &reader, Json::input_format_t::json, true);  // the reader keeps what went wrong
  return reader.result();
}

}  // namespace agent::sas
