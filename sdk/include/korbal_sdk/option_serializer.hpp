#pragma once
// A three-state optional of the status metadata: `Present` (a value), `Null` (the key held JSON
// null) and `Absent` (the key did not occur). Which state an absent key gives is the member's
// default: a default-constructed OptionSerializer is `Null`; construct it from `option_absent`
// for the keys whose absence reads as `Absent`.
//
// Reading: JSON null gives `Null`, any other value is read as T and gives `Present` (T's error is
// the error). Debug form: `Present(value)`, `Null`, `Absent`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/reader.hpp"

namespace korbal::sdk {

enum class OptionState : std::uint8_t { Present, Null, Absent };

struct OptionAbsent {};
inline constexpr OptionAbsent option_absent{};

template <class T>
class OptionSerializer {
 public:
  OptionSerializer() = default;
  constexpr OptionSerializer(OptionAbsent) : state_(OptionState::Absent) {}  // NOLINT: tag
  explicit OptionSerializer(T value) : value_(std::move(value)), state_(OptionState::Present) {}

  static OptionSerializer null() { return {}; }
  static OptionSerializer absent() { return {option_absent}; }

  OptionState state() const { return state_; }
  bool is_present() const { return state_ == OptionState::Present; }
  bool is_null() const { return state_ == OptionState::Null; }
  bool is_absent() const { return state_ == OptionState::Absent; }

  // The value when present, else null.
  const T* get() const { return value_ ? &*value_ : nullptr; }
  T* get() { return value_ ? &*value_ : nullptr; }

  T& emplace() {
    state_ = OptionState::Present;
    return value_.emplace();
  }
  void set_null() {
    value_.reset();
    state_ = OptionState::Null;
  }

  bool operator==(const OptionSerializer&) const = default;

 private:
  std::optional<T> value_;
  OptionState state_ = OptionState::Null;
};

template <class T>
struct json::Reader<OptionSerializer<T>> {
  template <class N>
  static Status read(N value, OptionSerializer<T>& out) {
    if (value.is_null()) {
      out.set_null();
      return {};
    }
    return json::read(value, out.emplace());
  }
};

template <class T>
struct debug::Debug<OptionSerializer<T>> {
  static void write(std::string& out, const OptionSerializer<T>& v) {
    switch (v.state()) {
      case OptionState::Present:
        out.append("Present(");
        debug::write(out, *v.get());
        out.push_back(')');
        return;
      case OptionState::Null:
        out.append("Null");
        return;
      case OptionState::Absent:
        out.append("Absent");
        return;
    }
  }
};

}  // namespace korbal::sdk
