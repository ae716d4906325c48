#include "korbal_sdk/json/value.hpp"

#include "arena.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace korbal::sdk::json {

namespace bj = boost::json;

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
// is not a signed integer for the chain readers. Floats are converted again from their literal
// with correct rounding (Boost's own conversion may be off by one unit in the last place).
struct TreeHandler {
  explicit TreeHandler(bj::storage_ptr stack_storage) : st(std::move(stack_storage)) {}

  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  bool in_number = false;
  bool number_negative = false;
  std::string number_text;  // the parts of a number literal split across input buffers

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
      number_text.clear();
    }
    number_text.append(s.data(), s.size());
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
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    std::string_view text(s.data(), s.size());
    if (in_number) {
      number_text.append(text);
      text = number_text;
    }
    in_number = false;
    double exact = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // A literal beyond the float range keeps Boost's value.
    st.push_double(ec == std::errc() && end == text.data() + text.size() ? exact : d);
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
  return parse(text, max_parse_depth);
}

std::size_t max_tree_bytes(std::size_t text_size) {
  return tree_bytes_floor + tree_bytes_per_text_byte * text_size;
}

std::expected<Document, ParseError> parse(std::string_view text, std::size_t max_depth) {
  bj::parse_options opts;
  opts.max_depth = max_depth;
  // The tree and the parser's stack together take at most max_tree_bytes: text of a pathological
  // shape (millions of empty arrays, say) fails here rather than taking many times its size.
  auto budget = std::make_shared<detail::ParseBudget>(max_tree_bytes(text.size()));
  bj::basic_parser<TreeHandler> parser(opts, bj::make_shared_resource<detail::BudgetedHeap>(budget));
  // The tree lives in one growing arena shared by every value of it (reference-counted, so a value
  // moved out of the document keeps it alive): allocation is a pointer bump and freeing the tree
  // gives whole blocks back. Blocks stop growing at 1 MB, so a large tree takes heap memory that
  // earlier trees gave back rather than fresh pages, and wastes at most one block. Copies made
  // into other values (a raw JSON member) use their own storage and do not hold the arena.
  parser.handler().st.reset(bj::make_shared_resource<detail::Arena>(1024, std::size_t{1} << 20, budget));
  bj::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const detail::ParseBudget::TooLarge&) {
    return std::unexpected(
        ParseError{fmt::format("the JSON text would take more than {} bytes as a tree", budget->limit())});
  }
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (ec) return std::unexpected(ParseError{ec.message()});
  Document out(parser.handler().st.release());
  // The document outlives the parse; later changes to it are not counted.
  budget->close();
  return out;
}

}  // namespace korbal::sdk::json
