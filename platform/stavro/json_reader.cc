#include "platform/stavro/json_reader.h"

namespace stavro {

namespace {

// The library's own tree builder, stopped at the first array or object
// beyond the depth limit, or the first value beyond the count (returning
// false ends the parse).
class DepthLimitedBuilder
    : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  DepthLimitedBuilder(nlohmann::json* result, int max_depth, size_t max_values)
      : Base(*result, /*allow_exceptions_=*/false),
        max_depth_(max_depth),
        values_left_(max_values) {}

  bool null() { return Count() && Base::null(); }
  bool boolean(bool value) { return Count() && Base::boolean(value); }
  bool number_integer(number_integer_t value) {
    return Count() && Base::number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    return Count() && Base::number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& text) {
    return Count() && Base::number_float(value, text);
  }
  bool string(string_t& value) { return Count() && Base::string(value); }
  bool binary(binary_t& value) { return Count() && Base::binary(value); }
  bool start_object(std::size_t elements) {
    return Count() && ++depth_ <= max_depth_ && Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    return Count() && ++depth_ <= max_depth_ && Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool Count() {
    if (values_left_ == 0) return false;
    --values_left_;
    return true;
  }

  const int max_depth_;
  int depth_ = 0;
  size_t values_left_;
};

}  // namespace

nlohmann::json ParseJson(std::string_view text, int max_depth,
                         size_t max_values) {
  nlohmann::json result;
  DepthLimitedBuilder builder(&result, max_depth, max_values);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder) ||
      builder.is_errored()) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return result;
}

nlohmann::json ParseJson(const std::vector<uint8_t>& bytes, int max_depth,
                         size_t max_values) {
  return ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()),
                   max_depth, max_values);
}

}  // namespace stavro
