#include "korbal_sdk/json/value.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace korbal::sdk::json {

namespace bj = boost::json;

Kind Node::kind() const {
  switch (v_->kind()) {
    case bj::kind::null:
      return Kind::Null;
    case bj::kind::bool_:
      return Kind::Bool;
    case bj::kind::int64:
      return v_->get_int64() < 0 ? Kind::Int : Kind::UInt;
    case bj::kind::uint64:
      return Kind::UInt;
    case bj::kind::double_:
      return Kind::Float;
    case bj::kind::string:
      return Kind::String;
    case bj::kind::array:
      return Kind::Array;
    case bj::kind::object:
      return Kind::Object;
  }
  return Kind::Null;
}

bool Node::as_bool() const {
  return v_->get_bool();
}

std::uint64_t Node::as_uint() const {
  return v_->is_uint64() ? v_->get_uint64() : static_cast<std::uint64_t>(v_->get_int64());
}

std::int64_t Node::as_int() const {
  return v_->get_int64();
}

double Node::as_float() const {
  switch (v_->kind()) {
    case bj::kind::int64:
      return static_cast<double>(v_->get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v_->get_uint64());
    default:
      return v_->get_double();
  }
}

std::string_view Node::as_string() const {
  const auto& s = v_->get_string();
  return {s.data(), s.size()};
}

std::size_t Node::array_size() const {
  return v_->get_array().size();
}

Node Node::element(std::size_t i) const {
  return Node(v_->get_array()[i]);
}

std::size_t Node::object_size() const {
  return v_->get_object().size();
}

std::pair<std::string_view, Node> Node::entry(std::size_t i) const {
  const auto& kv = v_->get_object().begin()[i];
  return {std::string_view(kv.key().data(), kv.key().size()), Node(kv.value())};
}

const bj::value* Node::find(std::string_view key) const {
  return v_->get_object().if_contains(key);
}

Document::Document() : v_(std::make_unique<bj::value>()) {}
Document::Document(bj::value&& v) : v_(std::make_unique<bj::value>(std::move(v))) {}
Document::Document(const Document& other) : v_(std::make_unique<bj::value>(*other.v_)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document& other) {
  if (this != &other) v_ = std::make_unique<bj::value>(*other.v_);
  return *this;
}
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::string Document::serialize() const {
  return bj::serialize(*v_);
}

Document Document::string(std::string_view text) {
  return Document(bj::value(bj::string(text)));
}
Document Document::unsigned_integer(std::uint64_t v) {
  return Document(bj::value(v));
}
Document Document::signed_integer(std::int64_t v) {
  return Document(bj::value(v));
}
Document Document::boolean(bool v) {
  return Document(bj::value(v));
}
Document Document::object() {
  return Document(bj::value(bj::object()));
}
Document Document::array() {
  return Document(bj::value(bj::array()));
}
void Document::set(std::string_view key, Document value) {
  v_->as_object()[key] = std::move(*value.v_);
}
void Document::push_back(Document value) {
  v_->as_array().push_back(std::move(*value.v_));
}

bool Document::operator==(const Document& other) const {
  return *v_ == *other.v_;
}

namespace {

// Builds the tree like Boost's own parser, except that "-0" (an integer literal with a minus sign
// whose value is zero) becomes the float -0.0: a negative integer literal that is not below zero
// is not a signed integer for the chain readers.
struct TreeHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  bool in_number = false;
  bool number_negative = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (!in_number) {
      in_number = true;
      number_negative = !s.empty() && s.front() == '-';
    }
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    bool negative = in_number ? number_negative : (!s.empty() && s.front() == '-');
    in_number = false;
    if (i == 0 && negative) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    in_number = false;
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    in_number = false;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

std::expected<Document, ParseError> parse(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = max_parse_depth;
  bj::basic_parser<TreeHandler> parser(opts);
  parser.handler().st.reset();
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (ec) return std::unexpected(ParseError{ec.message()});
  return Document(parser.handler().st.release());
}

}  // namespace korbal::sdk::json
