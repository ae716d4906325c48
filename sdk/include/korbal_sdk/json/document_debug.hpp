#pragma once
// The debug form of a raw JSON value (a member that holds whatever JSON it was given): its
// compact JSON text.

#include <string>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/stored_value.hpp"
#include "korbal_sdk/json/value.hpp"

template <>
struct korbal::sdk::debug::Debug<korbal::sdk::json::Document> {
  static void write(std::string& out, const korbal::sdk::json::Document& value) {
    out.append(value.serialize());
  }
};

template <>
struct korbal::sdk::debug::Debug<korbal::sdk::json::StoredValue> {
  static void write(std::string& out, const korbal::sdk::json::StoredValue& value) {
    out.append(value.serialize());
  }
};
