#include "platform/stavro/json_reader.h"

namespace stavro {

namespace {

// The library's own tree builder, stopped at the first array or object
// beyond the limit (returning false ends the parse).
class DepthLimitedBuilder
    : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  DepthLimitedBuilder(nlohmann::json* result, int max_depth)
      : Base(*result, /*allow_exceptions_=*/false), max_depth_(max_depth) {}

  bool start_object(std::size_t elements) {
    return ++depth_ <= max_depth_ && Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    return ++depth_ <= max_depth_ && Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  const int max_depth_;
  int depth_ = 0;
};

}  // namespace

nlohmann::json ParseJson(std::string_view text, int max_depth) {
  nlohmann::json result;
  DepthLimitedBuilder builder(&result, max_depth);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder) ||
      builder.is_errored()) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return result;
}

nlohmann::json ParseJson(const std::vector<uint8_t>& bytes, int max_depth) {
  return ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()),
                   max_depth);
}

}  // namespace stavro
